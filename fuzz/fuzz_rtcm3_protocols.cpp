// Fuzz target of the receiver-stream input over all eighteen protocols.
// Byte 0 picks the protocols (value % 19: 0 all eighteen, else that one) and
// whether the rest is the stream itself or a recipe for one (value / 19 odd);
// byte 1 says where blocks are cut. Recipe: a control byte with the top bit
// set, followed by a size byte, inserts a valid frame of protocol
// (c & 0x7F) % 18 + 1; otherwise the next (c & 0x7F) bytes are copied raw.
// Oracle: every delivered frame is of a started protocol, fits the frame
// buffer, is a contiguous run of the stream and passes its protocol's
// independent check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rcvr_in.h"
// The frame writers and checks the library tests use.
#include "../gw/rtcm3/tests/rcvr_proto_frames.h"

namespace {

using namespace rcvr_test;

void check(bool ok) {
    if (!ok) std::abort();
}

Bytes rtcm3_frame(size_t n, uint32_t seed) {
    Bytes f = {0xD3, static_cast<uint8_t>(n >> 8 & 3), static_cast<uint8_t>(n & 0xFF)};
    const Bytes p = filler(n, seed);
    f.insert(f.end(), p.begin(), p.end());
    f.resize(f.size() + 3);
    crc24q_append(f.data(), static_cast<int>(n + 3));
    return f;
}

// A valid frame of the protocol, its shape chosen by s.
Bytes frame_of(int proto, uint8_t s, uint32_t seed) {
    static const char* const p7_ids[] = {"ALM", "SAL", "SNW", "MBN", "MCA", "MCL", "MP1", "MP2",
                                         "MPC", "PBN", "SAG", "SNG", "SAW", "SNV", "RPC"};
    static const size_t p7_b[] = {70, 70, 70, 42, 37, 49, 66, 66, 95, 56, 44, 44, 38, 132, 0};
    static const uint8_t p16_ids[] = {0xAF, 0xA7, 0xB1, 0xB3, 0xB5, 0xB7, 0xBC, 0xBD, 0xD1, 0xD2, 0xBE, 0xBF, 0x90,
                                      0x91, 0x92, 0x93, 0x94, 0xA5, 0xA6, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0xAD, 0xAE};
    static const char* const heads[] = {"JP", "~~", "GT", "rE", "rM", "AB"};
    const std::string digits = std::to_string(seed % 100000) + "," + std::to_string(s);
    switch (proto) {
        case 1: return p1_frame(s, s * 4u, 28 + s % 3, seed);
        case 2: return headed_frame(heads[s % 6], s, s % 6 == 3 || s % 6 == 4, s % 7 == 0, seed);
        case 3: return s % 5 == 0 ? Bytes{0x06} : p3_frame(s % 2 ? 0x40 : 0x77, filler(s, seed));
        case 4: return p4_frame(s % 3 ? s : 250, s * 2u, seed);
        case 5: {
            Bytes f = {'%'};
            const Bytes h = headed_frame(s % 2 ? "rM" : "GE", s, s % 2 == 1, false, seed);
            f.insert(f.end(), h.begin(), h.end());
            return f;
        }
        case 6: return sentence("GPGGA," + digits);
        case 7: {
            const size_t k = s % 15;
            if (s % 16 == 15) return sentence("PASHR,POS," + digits);
            return p7_binary(p7_ids[k], p7_b[k] ? p7_b[k] : 1 + s, k >= 4 && k <= 8, seed);
        }
        case 8: {
            static const char types[] = {'+', 'W', 'r', 'h', 'i', 'x'};
            static const size_t lens[] = {1, 35, 35, 17, 79, 37};
            if (s % 7 == 6) return sentence("DGGPS," + digits);
            return p8_binary(types[s % 6], lens[s % 6], seed);
        }
        case 9: return p9_frame(s, s * 8u, seed);
        case 10: return p10_frame(s, 1, {4 + s % 20, 5, 4 + s % 7}, 2, seed);
        case 11: return sentence("PTLWABC," + digits, s % 2 == 1, s % 3 ? "\r\n" : "\n");
        case 12: return p12_frame(s % 2 ? 0x41 : 0x6F, s, static_cast<uint8_t>(s + 0x0D), filler(s % 40, seed));
        case 13: return p13_frame(s % 2 ? 0xFF : 0x01, s, s * 2u, s % 3 == 0, seed);
        case 14: return rtcm3_frame(s * 3u, seed);
        case 15: return sentence("GNRMC," + digits, s % 2 == 1, s % 3 ? "\r\n" : "\n");
        case 16: {
            Bytes f = p16_frame(p16_ids[s % 26], seed);
            if (s % 4 == 0) f.insert(f.begin(), {'\r', '\n'});
            return f;
        }
        case 17: return p17_frame(seed);
        default: return p18_frame(s, s * 3u, seed);
    }
}

Bytes build(const uint8_t* d, size_t n) {
    Bytes s;
    size_t i = 0;
    while (i < n) {
        const uint8_t c = d[i++];
        if (c & 0x80) {
            const uint8_t size = i < n ? d[i++] : 0;
            const Bytes f = frame_of((c & 0x7F) % 18 + 1, size, static_cast<uint32_t>(i));
            s.insert(s.end(), f.begin(), f.end());
        } else {
            const size_t len = std::min<size_t>(c & 0x7F, n - i);
            s.insert(s.end(), d + i, d + i + len);
            i += len;
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Protocol 18 writes a line for every sync candidate.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 2) return 0;
    const int pick = data[0] % 19;
    const bool built = (data[0] / 19) & 1;
    uint32_t cut_seed = data[1];
    const Bytes s = built ? build(data + 2, size - 2) : Bytes(data + 2, data + size);

    int32_t h = -1;
    check(KXRCVR_CreateInput(&h) == 0);
    for (int p = KXRCVR_PROTO_MIN; p <= KXRCVR_PROTO_MAX; ++p)
        if (pick == 0 || pick == p) check(KXRCVR_StartProtocol(h, p) == 0);
    KXRCVR_SetMaxMsgs(h, -1);
    size_t off = 0;
    while (off < s.size()) {
        cut_seed = cut_seed * 1103515245u + 12345u;
        const size_t len = std::min<size_t>(1 + (cut_seed >> 16) % (cut_seed & 1 ? 16 : 2048), s.size() - off);
        check(KXRCVR_FeedInput(h, s.data() + off, static_cast<int64_t>(len), 0) == 0);
        off += len;
        for (;;) {
            KXRCVR_MSG m;
            int32_t wait = 0;
            if (KXRCVR_MsgGet(h, &m, &wait) != 0) break;
            check(pick == 0 || m.protocol_id == pick);
            check(m.frame_len >= 1 && m.frame_len <= 12288);
            check(memmem(s.data(), s.size(), m.frame, static_cast<size_t>(m.frame_len)) != nullptr);
            check(frame_ok(m.protocol_id, Bytes(m.frame, m.frame + m.frame_len)));
            char text[16];
            KXRCVR_MsgIdString(&m, text, sizeof text);
            KXRCVR_MsgRelease(h, &m);
        }
    }
    KXRCVR_ReleaseInput(&h);
    return 0;
}
