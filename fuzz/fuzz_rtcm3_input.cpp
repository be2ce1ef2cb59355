// Fuzz target of the receiver-stream input with RTCM 3: arbitrary bytes, or
// a stream built from the input with valid frames between raw bytes, fed in
// blocks cut where the input says. Every delivered frame must be CRC-valid
// and consistent with its header; no frame of the stream may be lost and none
// delivered more often than it occurs. When no valid frame begins inside
// another, the frames must be exactly those a plain scanner finds, once and
// in order, whatever the cuts. (A valid frame nested in another one's payload
// also comes out on its own when a block boundary falls inside the outer
// frame before it: the hypothesis behind the boundary completes first.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rcvr_in.h"
#include "rtcm3/rtcm3_frame.h"
// The reference scanner the library tests use.
#include "../gw/rtcm3/tests/rtcm3_scan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Control byte c: top bit set wraps the next (c & 0x3F) bytes, times 16 when
// bit 6 is set, into a valid frame; otherwise copies (c & 0x7F) raw bytes.
Bytes build(const uint8_t* d, size_t n) {
    Bytes s;
    size_t i = 0;
    while (i < n) {
        const uint8_t c = d[i++];
        size_t len = c & 0x3F;
        if (c & 0x80) {
            if (c & 0x40) len *= 16;
            len = std::min(len, n - i);
            const size_t at = s.size();
            s.resize(at + len + 6);
            s[at] = 0xD3;
            s[at + 1] = static_cast<uint8_t>((len >> 8) & 0x03);
            s[at + 2] = static_cast<uint8_t>(len & 0xFF);
            if (len) std::memcpy(&s[at + 3], d + i, len);
            crc24q_append(&s[at], static_cast<int>(len + 3));
        } else {
            len = std::min<size_t>(c & 0x7F, n - i);
            s.insert(s.end(), d + i, d + i + len);
        }
        i += len;
    }
    return s;
}

// Every valid frame of the stream, at whatever position, and whether one
// begins inside another.
std::vector<Bytes> all_frames(const Bytes& s, bool* nested) {
    std::vector<Bytes> out;
    size_t covered_to = 0;
    *nested = false;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] != 0xD3) continue;
        const size_t n = ((s[i + 1] & 0x03u) << 8) | s[i + 2];
        if (i + n + 6 > s.size() || crc24q(s.data() + i, n + 6) != 0) continue;
        if (i < covered_to) *nested = true;
        covered_to = std::max(covered_to, i + n + 6);
        out.emplace_back(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + n + 6));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// a is contained in b as a multiset.
bool included(std::vector<Bytes> a, const std::vector<Bytes>& sorted_b) {
    std::sort(a.begin(), a.end());
    return std::includes(sorted_b.begin(), sorted_b.end(), a.begin(), a.end());
}

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<Bytes> feed(const Bytes& s, uint32_t seed, int mode) {
    int32_t h = -1;
    check(KXRCVR_CreateInput(&h) == 0);
    check(KXRCVR_StartProtocol(h, KXRCVR_PROTO_RTCM3) == 0);
    KXRCVR_SetMaxMsgs(h, -1);
    std::vector<Bytes> out;
    size_t off = 0;
    while (off < s.size()) {
        size_t len;
        if (mode == 0) {
            len = s.size();
        } else {
            seed = seed * 1103515245u + 12345u;
            len = 1 + (seed >> 16) % (mode == 1 ? 8 : 1500);
        }
        len = std::min(len, s.size() - off);
        check(KXRCVR_FeedInput(h, s.data() + off, static_cast<int64_t>(len), 0) == 0);
        off += len;
        for (;;) {
            KXRCVR_MSG m;
            int32_t wait = 0;
            if (KXRCVR_MsgGet(h, &m, &wait) != 0) break;
            check(m.protocol_id == KXRCVR_PROTO_RTCM3);
            check(m.frame_len >= 6 && m.frame[0] == 0xD3);
            check(RTCM_FrameLength(m.frame) + 6 == m.frame_len);
            check(crc24q(m.frame, static_cast<size_t>(m.frame_len)) == 0);
            check(m.msg_no == RTCM_PeekMsgNumber(m.frame) || RTCM_FrameLength(m.frame) < 2);
            char text[16];
            KXRCVR_MsgIdString(&m, text, sizeof text);
            out.emplace_back(m.frame, m.frame + m.frame_len);
            KXRCVR_MsgRelease(h, &m);
        }
    }
    KXRCVR_ReleaseInput(&h);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool built = data[0] & 1;
    const uint32_t seed = data[1];
    const Bytes s = built ? build(data + 2, size - 2) : Bytes(data + 2, data + size);
    const std::vector<Bytes> want = rtcm3_test::scan_frames(s);
    bool nested = false;
    const std::vector<Bytes> all = all_frames(s, &nested);
    for (int mode = 0; mode < 3; ++mode) {
        const std::vector<Bytes> got = feed(s, seed, mode);
        if (!nested) {
            check(got == want);
        } else {
            check(included(got, all));
            std::vector<Bytes> sorted_got(got);
            std::sort(sorted_got.begin(), sorted_got.end());
            check(included(want, sorted_got));
        }
    }
    return 0;
}
