// Object face of one rcvr_in input for the input threads: TlwParserLib owns
// the input; each frame it hands out is a TlwRcvrMsg in a shared pointer,
// which may outlive the parser object.
#pragma once

#include <cstdint>
#include <string>

#include "cpplib/tlw_msg_parser.h"
#include "rtcm3/rcvr_in.h"

namespace tlwparser_cpp {

class TlwRcvrMsg : public tlwcpplib::RcvrMsg {
public:
    // Takes over the frame held by the record (the record is left empty).
    explicit TlwRcvrMsg(KXRCVR_MSG& msg);
    ~TlwRcvrMsg() override;
    TlwRcvrMsg(const TlwRcvrMsg&) = delete;
    TlwRcvrMsg& operator=(const TlwRcvrMsg&) = delete;

    // Message id text; the message number and sub-id joined by a colon
    // for protocols without an id formatter.
    std::string IdString() const override;

private:
    KXRCVR_MSG msg_;
};

class TlwParserLib : public tlwcpplib::MsgParser {
public:
    // Queue limit of the input. The input threads feed blocks of up to 2048
    // bytes without waiting and take every frame before the next block; such
    // a block holds at most 342 frames (341 of the shortest, 6 bytes, and one
    // begun in an earlier block), so a well-formed stream never finds the
    // queue full, while a block of any size holds at most this many frames
    // (about 6.5 MB of frame buffers).
    static constexpr int32_t kMaxQueuedMsgs = 512;

    // Creates the input with a queue of kMaxQueuedMsgs frames; throws
    // std::runtime_error.
    TlwParserLib();
    ~TlwParserLib() override;
    TlwParserLib(const TlwParserLib&) = delete;
    TlwParserLib& operator=(const TlwParserLib&) = delete;

    int StartProtocol(int32_t protocol_id) override;  // 0, or 1 after its message
    void StopProtocol(int32_t protocol_id) override;
    int FeedInput(const uint8_t* bytes, uint32_t count, int32_t wait_ms) override;
    int32_t MsgCount() override;  // throws on failure
    int MsgFlush() override;      // throws on failure
    // 0 with a message; 1 when none came in time. wait_ms null: wait as long
    // as it takes. Throws on any other failure.
    int MsgGet(boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const int32_t* wait_ms) override;

private:
    int32_t handle_ = -1;  // the rcvr_in input this object owns
};

}  // namespace tlwparser_cpp
