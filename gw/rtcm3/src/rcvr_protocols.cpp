// The protocols rcvr_in knows: start operation and id formatter by id. The
// other receiver protocols join with their step tables.
#include "rcvr_machine.h"

namespace {

const KXRCVR_START_FN kStartOps[KXRCVR_PROTO_MAX + 1] = {
    nullptr,  // 0: no protocol
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 1-7
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,             // 8-13
    kxrcvr_start_rtcm3,  // 14: RTCM 3
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 15-18
};

const KXRCVR_FMT_FN kFormatters[KXRCVR_PROTO_MAX + 1] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, kxrcvr_format_rtcm3,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

KXRCVR_START_FN kxrcvr_start_op(int protocol_id) {
    if (protocol_id < KXRCVR_PROTO_MIN || protocol_id > KXRCVR_PROTO_MAX) return nullptr;
    return kStartOps[protocol_id];
}

KXRCVR_FMT_FN kxrcvr_formatter(int protocol_id) {
    if (protocol_id < KXRCVR_PROTO_MIN || protocol_id > KXRCVR_PROTO_MAX) return nullptr;
    return kFormatters[protocol_id];
}
