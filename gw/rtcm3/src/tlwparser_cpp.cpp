// TlwParserLib and TlwRcvrMsg over rcvr_in.
#include "tlwparser_cpp.h"

#include <iostream>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "tlw_sys_result.h"

namespace tlwparser_cpp {

namespace {

void report(const char* what, int rc) {
    std::cerr << "ERROR: " << what << "() failed, rc=" << rc << std::endl;
}

[[noreturn]] void fail(const char* what, int rc) {
    report(what, rc);
    throw std::runtime_error(std::string(what) + "() failed");
}

}  // namespace

TlwRcvrMsg::TlwRcvrMsg(KXRCVR_MSG& msg) : msg_(msg) {
    msg = KXRCVR_MSG{};
    protocol_id = msg_.protocol_id;
    msg_no = msg_.msg_no;
    sub_id = msg_.sub_id;
    frame_len = msg_.frame_len;
    frame = msg_.frame;
}

TlwRcvrMsg::~TlwRcvrMsg() { KXRCVR_MsgRelease(-1, &msg_); }

std::string TlwRcvrMsg::IdString() const {
    char buf[128];
    if (KXRCVR_MsgIdString(&msg_, buf, sizeof buf) == 0) return buf;
    return boost::lexical_cast<std::string>(msg_no) + ":" + boost::lexical_cast<std::string>(sub_id);
}

TlwParserLib::TlwParserLib() : handle_(new int32_t(-1)) {
    const int rc = KXRCVR_CreateInput(handle_);
    if (rc != 0) {
        delete handle_;
        fail("KXRCVR_CreateInput", rc);
    }
    KXRCVR_SetMaxMsgs(*handle_, -1);
}

TlwParserLib::~TlwParserLib() {
    if (*handle_ != -1) KXRCVR_ReleaseInput(handle_);
    delete handle_;
}

int TlwParserLib::StartProtocol(int32_t protocol_id) {
    const int rc = KXRCVR_StartProtocol(*handle_, protocol_id);
    if (rc == 0) return 0;
    report("KXRCVR_StartProtocol", rc);
    return 1;
}

void TlwParserLib::StopProtocol(int32_t protocol_id) { KXRCVR_StopProtocol(*handle_, protocol_id); }

int TlwParserLib::FeedInput(const uint8_t* bytes, uint32_t count, int32_t wait_ms) {
    const int rc = KXRCVR_FeedInput(*handle_, bytes, count, wait_ms);
    if (rc != 0) report("KXRCVR_FeedInput", rc);
    return rc;
}

int32_t TlwParserLib::MsgCount() {
    int32_t n = 0;
    const int rc = KXRCVR_MsgCount(*handle_, &n, 0);
    if (rc != 0) fail("KXRCVR_MsgCount", rc);
    return n < 0 ? 0 : n;
}

int TlwParserLib::MsgFlush() {
    const int rc = KXRCVR_MsgFlush(*handle_);
    if (rc != 0) fail("KXRCVR_MsgFlush", rc);
    return 0;
}

int TlwParserLib::MsgGet(boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const int32_t* wait_ms) {
    msg.reset();
    int32_t wait = wait_ms ? *wait_ms : -1;
    KXRCVR_MSG rec;
    const int rc = KXRCVR_MsgGet(*handle_, &rec, &wait);
    if (rc == TLW_SYS_TIMEOUT) return 1;
    if (rc != 0) fail("KXRCVR_MsgGet", rc);
    try {
        msg = boost::make_shared<TlwRcvrMsg>(rec);
    } catch (...) {
        KXRCVR_MsgRelease(-1, &rec);  // no memory for the message object
        throw;
    }
    return 0;
}

}  // namespace tlwparser_cpp
