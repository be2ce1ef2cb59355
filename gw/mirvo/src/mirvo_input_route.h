// Classification of one frame by protocol, message number and, for message
// 4090, sub-type and container content type; L-band frames by frame type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpplib/tlw_msg_parser.h"

namespace mirvo {

struct FrameRoute {
    enum Kind { kNothing, kTesk, kEphemeris, kMsm };
    Kind kind = kNothing;
    bool debugLine = false;  // message 4090 or an L-band TESK frame: the 4090 debug line
    int subType = -1;        // as routed (a plain TESK message in a container shows as 7)
    int second = 0;          // second number of the 4090 debug line
    int teskId = -1;         // 1..26, -1 when the frame is too short for it, -2 (L-band) none read
    int container = 0;
    int payloadOnly = 0;  // L-band frame: the record holds the TESK message alone
    int gnss = -1;        // ephemeris: system index
    int ephSubType = -1;
    int ephSubSubType = -1;
    int unsupportedContent = 0;     // non-zero: the number of the content-type warning
    bool unsupportedLBand = false;  // an L-band frame of a type not handled
};

// TESK message id coded from byte byteIndex of bytes[0, size): 1..26, or -1
// when the bytes end before it.
int TeskIdAt(const uint8_t* bytes, size_t size, size_t byteIndex);

FrameRoute ClassifyFrame(const tlwcpplib::RcvrMsg& msg);

}  // namespace mirvo
