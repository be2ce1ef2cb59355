// Helpers of the rtcm3 tests: frame building, reading recordings, a simple
// reference frame scanner and feeding a byte stream through an input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rcvr_in.h"
#include "rtcm3_scan.h"

namespace rtcm3_test {

using Bytes = std::vector<uint8_t>;

// A complete frame around the payload; reserved bits in the top 6 header bits.
inline Bytes make_frame(const Bytes& payload, unsigned reserved = 0) {
    Bytes f(payload.size() + 6);
    f[0] = 0xD3;
    f[1] = static_cast<uint8_t>((reserved << 2) | ((payload.size() >> 8) & 0x03));
    f[2] = static_cast<uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    crc24q_append(f.data(), static_cast<int>(payload.size() + 3));
    return f;
}

// Payload whose first 12 bits are the message number; the rest filled by a
// simple generator.
inline Bytes make_payload(int msg, size_t n, uint32_t seed) {
    Bytes p(n < 2 ? 2 : n);
    for (size_t i = 0; i < p.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(seed >> 16);
    }
    p[0] = static_cast<uint8_t>(msg >> 4);
    p[1] = static_cast<uint8_t>(((msg & 0x0F) << 4) | (p[1] & 0x0F));
    return p;
}

// What a dump writes, read back from a memory stream.
inline std::string capture_dump(const std::function<void(FILE*)>& dump) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&buf, &size);
    dump(fp);
    std::fclose(fp);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

inline std::string testdata_path(const std::string& name) {
    return std::string(MIRVO_SHARED_TESTDATA) + "/rtcm3/" + name;
}

inline bool read_file(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

struct Frame {
    int32_t protocol_id;
    int32_t msg_no;
    int32_t sub_id;
    Bytes bytes;
};

// Takes every queued frame of the input.
inline void drain(int32_t h, std::vector<Frame>* out) {
    for (;;) {
        KXRCVR_MSG m;
        int32_t wait = 0;
        if (KXRCVR_MsgGet(h, &m, &wait) != 0) break;
        out->push_back(Frame{m.protocol_id, m.msg_no, m.sub_id, Bytes(m.frame, m.frame + m.frame_len)});
        KXRCVR_MsgRelease(h, &m);
    }
}

// An input with RTCM 3 (or the given protocols) started and an unlimited
// queue.
class Rtcm3Input {
public:
    explicit Rtcm3Input(const std::vector<int>& protocols = {KXRCVR_PROTO_RTCM3}) {
        EXPECT_EQ(KXRCVR_CreateInput(&h_), 0);
        for (int p : protocols) EXPECT_EQ(KXRCVR_StartProtocol(h_, p), 0);
        EXPECT_EQ(KXRCVR_SetMaxMsgs(h_, -1), 0);
    }
    ~Rtcm3Input() { KXRCVR_ReleaseInput(&h_); }
    Rtcm3Input(const Rtcm3Input&) = delete;
    Rtcm3Input& operator=(const Rtcm3Input&) = delete;

    int32_t handle() const { return h_; }

    // Feeds the stream cut at the given points and returns every frame.
    std::vector<Frame> feed(const Bytes& s, const std::vector<size_t>& cuts) {
        std::vector<Frame> out;
        size_t from = 0;
        std::vector<size_t> all(cuts);
        all.push_back(s.size());
        for (size_t to : all) {
            if (to > from) {
                EXPECT_EQ(KXRCVR_FeedInput(h_, s.data() + from, static_cast<int64_t>(to - from), 0), 0);
            }
            from = to > from ? to : from;
            drain(h_, &out);
        }
        return out;
    }
    std::vector<Frame> feed_blocks(const Bytes& s, size_t block) {
        std::vector<size_t> cuts;
        for (size_t k = block; k < s.size(); k += block) cuts.push_back(k);
        return feed(s, cuts);
    }

private:
    int32_t h_ = -1;
};

inline std::vector<Bytes> frame_bytes(const std::vector<Frame>& frames) {
    std::vector<Bytes> out;
    for (const Frame& f : frames) out.push_back(f.bytes);
    return out;
}

}  // namespace rtcm3_test
