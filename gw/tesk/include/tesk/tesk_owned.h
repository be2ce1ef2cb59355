// Records that the decoder handle and the metadata own and free, filled by
// the readers of their messages and metadata blocks.
#pragma once

#include "tesk/tesk_types.h"

// Which metadata blocks (kind and tag) were decoded and which failed.
struct TESK_META_LOG {
    uint16_t decoded_tag[32];
    uint8_t failed[32];
};

// Encoder statistics per message kind, group and component.
struct TESK_STATS {
    TESK_RICE_STATS s[TESK_MSG_SLOTS][TESK_MAX_GROUPS][3];
};

// Transmission record: the tag of the last decoded metadata block per kind,
// which the writers use as their layout.
constexpr int TESK_TAG_KINDS = 25;
struct TESK_TRANS {
    uint16_t* tags;  // TESK_TAG_KINDS entries (index kind - 1), made on first use
};

// Provider id and stream id of ZM010.
struct TESK_STREAM_ID {
    uint8_t version;
    uint16_t provider_id;
    uint16_t stream_id;
};

// Partner framing: routing id, source id, per-message priority and sequence.
struct TESK_FRAMING {
    uint32_t routing_id;
    uint32_t source_id;
    uint8_t priority[TESK_MSG_SLOTS];
    uint32_t sequence;
};

// Grid definitions by IOD and id.
struct TESK_GRID_STORE {
    TESK_BITS* ids;
};

// Region definition of ZM015.
struct TESK_REGION_DEF {
    uint16_t region_iod;
    TESK_BITS* ids;
};

// Satellite antenna mode of one IOD slot (metadata kind 23).
struct TESK_ATX_MODE {
    uint8_t mode;
};
