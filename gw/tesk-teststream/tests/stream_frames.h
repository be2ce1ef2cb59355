// Cuts a byte stream into RTCM 3 frames with the service's stream framing
// (the rcvr_in input), as a receiving rover would.
#pragma once

#include <cstdint>
#include <vector>

#include "rtcm3/rcvr_in.h"

// number is the message number the input reports; bytes is a copy of the whole frame.
struct CutFrame {
    int number;
    std::vector<uint8_t> bytes;
};

inline std::vector<CutFrame> cut_frames(const std::vector<uint8_t>& s) {
    std::vector<CutFrame> out;
    int32_t h = -1;
    if (KXRCVR_CreateInput(&h) != 0) return out;
    KXRCVR_SetMaxMsgs(h, 0);
    KXRCVR_StartProtocol(h, KXRCVR_PROTO_RTCM3);
    // Feeds chunks of at most 2048 bytes (5000 bytes go in as 2048, 2048 and 904) and drains every
    // pending message after each chunk.
    for (std::size_t off = 0; off < s.size(); off += 2048) {
        const std::size_t n = s.size() - off < 2048 ? s.size() - off : 2048;
        KXRCVR_FeedInput(h, s.data() + off, static_cast<int64_t>(n), 0);
        for (;;) {
            int32_t count = 0;
            if (KXRCVR_MsgCount(h, &count, 0) != 0 || count == 0) break;
            KXRCVR_MSG m;
            int32_t wait = 0;
            if (KXRCVR_MsgGet(h, &m, &wait) != 0) break;
            out.push_back({m.msg_no, std::vector<uint8_t>(m.frame, m.frame + m.frame_len)});
            // Each message is released once its frame has been copied.
            KXRCVR_MsgRelease(h, &m);
        }
    }
    // Once created, the input is released whether or not any frames were cut.
    KXRCVR_ReleaseInput(&h);
    return out;
}
