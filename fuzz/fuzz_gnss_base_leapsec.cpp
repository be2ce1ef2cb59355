// Fuzz target: leap-seconds.list texts. Any bytes parse into an error code or
// a table without reading past the text; a table written from arbitrary
// values parses back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/tlw_leapsec.h"

namespace {

int64_t Read64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Raw text, in an exact-size copy so that a read past it is caught.
    std::vector<char> text(data, data + size);
    LeapTable parsed{};
    const int rc = TLWLeapSec_ParseLsList(&parsed, text.data(), text.size());
    if (rc != 0 && parsed.entries) std::abort();
    TLWLeapSec_FreeTable(&parsed);

    // A table from the bytes: header values, then (NTP, TAI-UTC) pairs.
    if (size < 16) return 0;
    LeapTable t{};
    t.update_ntp = Read64(data) % 10000000000LL;
    t.expiry_ntp = Read64(data + 8) % 10000000000LL;
    std::vector<LeapEntry> entries;
    for (size_t off = 16; off + 12 <= size && entries.size() < 64; off += 12) {
        LeapEntry e{};
        e.ntp = Read64(data + off) % 100000000000LL;
        int32_t tai;
        std::memcpy(&tai, data + off + 8, sizeof tai);
        e.tai_utc = tai % 100000;
        const int64_t days = e.ntp / 86400 - 29224;
        if (e.ntp <= 0 || days < 0) continue;
        e.week = static_cast<int32_t>(days / 7);
        e.sec = static_cast<double>((days % 7) * 86400 + e.ntp % 86400 + e.tai_utc - 19);
        entries.push_back(e);
    }
    for (size_t i = 0; i < entries.size(); ++i) entries[i].next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    t.entries = entries.empty() ? nullptr : &entries[0];

    std::vector<char> out(8192);
    size_t len = 0;
    if (TLWLeapSec_WriteLsList(&t, out.data(), out.size(), &len) != 0) return 0;
    LeapTable back{};
    const int rc2 = TLWLeapSec_ParseLsList(&back, out.data(), len);
    if (t.update_ntp > 0 && t.expiry_ntp > 0) {
        if (rc2 != 0) std::abort();
        const LeapEntry* b = back.entries;
        for (const LeapEntry& e : entries) {
            if (!b || b->ntp != e.ntp || b->tai_utc != e.tai_utc) std::abort();
            b = b->next;
        }
        if (b) std::abort();
    }
    TLWLeapSec_FreeTable(&back);
    return 0;
}
