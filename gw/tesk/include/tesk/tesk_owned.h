// Records that the decoder handle and the metadata own and free, filled by
// the readers of their messages and metadata blocks.
#pragma once

#include "tesk/tesk_types.h"

// Which metadata blocks (kind and tag) were decoded and which failed.
struct TESK_META_LOG {
    uint16_t decoded_tag[32];
    uint8_t failed[32];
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

// Partner framing: routing id, source id, per message number 1..24 a
// message byte and a priority byte, and the frame sequence counter.
constexpr int TESK_FRAMING_MSGS = 24;

// Framing bits of the transmission settings (the encoder's framing and the
// message log line).
enum : int32_t {
    TESK_FRAME_NONE = 1 << 0,
    TESK_FRAME_4090_7 = 1 << 1,
    TESK_FRAME_4090_9 = 1 << 2,
    TESK_FRAME_CONTAINER = 1 << 3,
    TESK_FRAME_LBPF = 1 << 5,
};

struct TESK_FRAMING {
    uint8_t routing_id;
    uint8_t source_id;
    uint8_t msg_byte[TESK_FRAMING_MSGS];  // index message number - 1
    uint8_t priority[TESK_FRAMING_MSGS];
    uint16_t sequence;
};

// Grid definitions by IOD slot and id, the definition in force per id, and
// one point numbering over all current grids (tesk/tesk_grids.h).
struct TESK_GRID_DEF;
struct NamedPosList;
constexpr int TESK_GRID_IODS = 8;
constexpr int TESK_GRID_IDS = 1024;
struct TESK_GRID_STORE {
    TESK_GRID_DEF** defs;  // TESK_GRID_IODS x TESK_GRID_IDS, by IOD and id - 1
    TESK_BITS* ids[TESK_GRID_IODS];
    TESK_GRID_DEF** current;  // TESK_GRID_IDS, by id - 1
    TESK_BITS* current_ids;
    uint32_t total_points;
    NamedPosList* positions;
    double res_default_m;
    double res_common;
    double dist_default_m;
    double res_height_default;
};

// Region polygon of ZM015: latitude and longitude in degrees per point.
struct TESK_REGION_POINT {
    double lat;
    double lon;
};

struct TESK_REGION_POLYGON {
    int32_t region_id;
    int32_t region_iod;
    uint32_t count;
    TESK_REGION_POINT* points;
};

// Content bits of a region definition.
enum : uint8_t {
    TESK_REGION_POLYGON_ONLY = 0,  // both polygons equal, no metadata
    TESK_REGION_BOTH = 1,          // regional satellite ionosphere and troposphere metadata
    TESK_REGION_IONO = 2,          // regional satellite ionosphere metadata only
    TESK_REGION_TROPO = 4,         // regional troposphere metadata only
};

// Region definition of ZM015: the regions of the regional satellite
// ionosphere and of the regional troposphere metadata.
struct TESK_REGION_DEF {
    TESK_REGION_POLYGON* iono;
    TESK_REGION_POLYGON* tropo;
    uint8_t content;
};

// Satellite antenna mode of one IOD slot (metadata kind 23).
struct TESK_ATX_MODE {
    uint8_t mode;
    uint8_t flag;
    uint32_t second_mode;  // the 8-bit value of the wire
    uint8_t last_value;
};
