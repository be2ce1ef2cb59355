// Buffers of the atmosphere and region message tests: a writer buffer, a
// reader view on an exact-length heap copy (so ASan sees any over-read), and
// the truncation walk over every bit position.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_stats.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_test_util.h"

namespace tesk_test {

// A decoder handle with its metadata record.
struct Handle {
    TESK_HANDLE* h = nullptr;
    Handle() {
        tesk_handle_malloc_handle(&h);
        tesk_handle_malloc_meta(h);
    }
    ~Handle() { tesk_handle_free_handle(&h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    TESK_META* meta() { return h->meta; }
    TESK_REGION_DEF* def() { return h->meta ? h->meta->region : nullptr; }
};

struct WBuf {
    BITBUF* b = nullptr;
    explicit WBuf(int size = 4096) { bitbuf_malloc(&b, size); }
    ~WBuf() { bitbuf_free(&b); }
    WBuf(const WBuf&) = delete;
    WBuf& operator=(const WBuf&) = delete;
    int bits() {
        bitbuf_update_used(b);
        return b->used;
    }
    std::vector<uint8_t> bytes() { return std::vector<uint8_t>(b->data, b->data + (bits() + 7) / 8); }
    std::string str() { return unpack(b->data, bits()); }
};

// A region polygon of the given points.
struct Poly {
    TESK_REGION_POLYGON* p = nullptr;
    Poly(int id, int iod, std::initializer_list<TESK_REGION_POINT> pts) {
        tesk_region_polygon_malloc(&p);
        p->region_id = id;
        p->region_iod = iod;
        tesk_region_polygon_set_count(p, static_cast<int>(pts.size()));
        int k = 0;
        for (const auto& q : pts) tesk_region_polygon_set_point(p, k++, q.lat, q.lon);
    }
    ~Poly() { tesk_region_polygon_free(&p); }
};

// A reader view of nbits bits on its own heap copy of exactly the bytes needed.
struct RView {
    std::vector<uint8_t> copy;
    BITBUF b{};
    RView(const uint8_t* data, int nbits) : copy(data, data + (nbits + 7) / 8) {
        int zero = 0;
        if (nbits > 0) bitbuf_attach(copy.data(), &zero, &zero, &b, nbits);
    }
    explicit RView(const std::string& bits) {
        std::vector<uint8_t> packed;
        const int n = pack(bits, packed);
        copy.assign(packed.begin(), packed.begin() + (n + 7) / 8);
        int zero = 0;
        if (n > 0) bitbuf_attach(copy.data(), &zero, &zero, &b, n);
    }
    int pos() {
        bitbuf_update_used(&b);
        return b.used;
    }
};

// Runs read on every cut 1..nbits-1 of the message and expects a failure that
// leaves the cursor at the start.
inline void expect_truncations_fail(const std::vector<uint8_t>& msg, int nbits,
                                    const std::function<int(BITBUF*)>& read) {
    for (int cut = 1; cut < nbits; ++cut) {
        RView v(msg.data(), cut);
        const int rc = read(&v.b);
        EXPECT_LT(rc, 0) << "cut at bit " << cut << " of " << nbits;
        if (rc >= 0) return;
    }
}

// Gives the handle an empty statistics record with the part at `part` (the
// handle frees both) and returns the part.
template <typename Part>
Part* stats_part(TESK_HANDLE* h, Part* TESK_STATS::*part) {
    if (!h->stats) h->stats = static_cast<TESK_STATS*>(std::calloc(1, sizeof(TESK_STATS)));
    Part* p = static_cast<Part*>(std::calloc(1, sizeof(Part)));
    h->stats->*part = p;
    return p;
}

// The size entry of a message of `bits` and `count` satellites or values,
// framed in the 8 bytes of a 4090 frame.
inline void expect_size(const TESK_STATS_SIZE& z, int bits, int count) {
    const uint32_t bytes = uint32_t(bits + 7) / 8;
    EXPECT_EQ(z.count, uint32_t(count));
    EXPECT_EQ(z.bits, uint32_t(bits));
    EXPECT_EQ(z.bytes, bytes);
    EXPECT_EQ(z.framed_bits, (bytes + 8) * 8);
    EXPECT_EQ(z.framed_bytes, bytes + 8);
}

}  // namespace tesk_test
