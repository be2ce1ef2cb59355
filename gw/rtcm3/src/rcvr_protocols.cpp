// The protocols rcvr_in knows: start operation and id formatter by id.
#include "rcvr_machine.h"

namespace {

// clang-format off
const KXRCVR_START_FN kStartOps[KXRCVR_PROTO_MAX + 1] = {
    nullptr,            // 0: no protocol
    kxrcvr_start_p1,  kxrcvr_start_p2,  kxrcvr_start_p3,  kxrcvr_start_p4,  kxrcvr_start_p5,
    kxrcvr_start_p6,  kxrcvr_start_p7,  kxrcvr_start_p8,  kxrcvr_start_p9,  kxrcvr_start_p10,
    kxrcvr_start_p11, kxrcvr_start_p12, kxrcvr_start_p13, kxrcvr_start_rtcm3, kxrcvr_start_p15,
    kxrcvr_start_p16, kxrcvr_start_p17, kxrcvr_start_p18,
};

// Formatters are indexed by the same protocol id as kStartOps. A nullptr entry means that protocol
// has no id formatter, so kxrcvr_formatter returns nullptr for it, just as it does for an id out
// of range.
const KXRCVR_FMT_FN kFormatters[KXRCVR_PROTO_MAX + 1] = {
    nullptr,            // 0: no protocol
    nullptr,            kxrcvr_format_p2,  nullptr, nullptr, nullptr,             // 1-5
    kxrcvr_format_p6,   nullptr,           nullptr, nullptr, nullptr,             // 6-10
    kxrcvr_format_p11,  nullptr,           nullptr, kxrcvr_format_rtcm3,          // 11-14
    kxrcvr_format_p6,   nullptr,           nullptr, nullptr,                      // 15-18
};
// clang-format on

}  // namespace

KXRCVR_START_FN kxrcvr_start_op(int protocol_id) {
    // The range check comes before the table read, so an id below KXRCVR_PROTO_MIN or above
    // KXRCVR_PROTO_MAX gives nullptr instead of indexing past the array. A valid id whose entry is
    // nullptr also gives nullptr, so callers must test the result either way.
    if (protocol_id < KXRCVR_PROTO_MIN || protocol_id > KXRCVR_PROTO_MAX) return nullptr;
    return kStartOps[protocol_id];
}

KXRCVR_FMT_FN kxrcvr_formatter(int protocol_id) {
    // This is the same bounds rule as kxrcvr_start_op. It also yields nullptr for in-range ids
    // that have no formatter entry.
    if (protocol_id < KXRCVR_PROTO_MIN || protocol_id > KXRCVR_PROTO_MAX) return nullptr;
    return kFormatters[protocol_id];
}
