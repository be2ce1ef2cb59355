// Abstract faces of a message parser and of one received message, as the
// input threads hold them.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace tlwcpplib {

// One received frame. The data members are read directly by the input threads.
class RcvrMsg {
public:
    int32_t protocol_id = -1;
    int32_t msg_no = 0;
    int32_t sub_id = 0;
    int32_t frame_len = 0;
    const uint8_t* frame = nullptr;  // whole frame, sync bytes and check included

    virtual ~RcvrMsg() = default;
    virtual std::string IdString() const { return std::string(); }
};

// A byte-stream parser that hands out complete frames.
class MsgParser {
public:
    virtual ~MsgParser() = default;
    virtual int StartProtocol(int32_t /*protocol_id*/) { return 1; }
    virtual void StopProtocol(int32_t /*protocol_id*/) {}
    virtual int FeedInput(const uint8_t* /*bytes*/, uint32_t /*count*/, int32_t /*wait_ms*/) { return 1; }
    virtual int32_t MsgCount() { return 0; }
    virtual int MsgFlush() { return 0; }
    virtual int MsgGet(boost::shared_ptr<RcvrMsg>& msg, const int32_t* /*wait_ms*/) {
        msg.reset();
        return 1;
    }
};

}  // namespace tlwcpplib
