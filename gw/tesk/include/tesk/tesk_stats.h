// Encoder statistics of a TESK handle: what each message writer did (Rice
// statistics of its arrays, group bits, epoch and message sizes), per
// message kind, and the order in which the record is released.
#pragma once

#include <cstdint>

#include "tesk/tesk_types.h"

// Sizes of one written message; the framed sizes add the 8 bytes of the
// 4090 frame.
struct TESK_STATS_SIZE {
    uint32_t count;  // satellites or values of the message
    uint32_t bits;
    uint32_t bytes;
    uint32_t framed_bits;
    uint32_t framed_bytes;
};

// A counted list whose second word is its owned buffer.
struct TESK_STATS_LIST {
    int32_t count;
    void* data;
};

constexpr int TESK_STATS_CB_ENTRIES = 32;
// Rice statistics of one array block: components x system groups (up to 3 x 255).
constexpr int TESK_STATS_RICE = 3 * 256;

struct TESK_STATS_LOWRATE {
    TESK_RICE_STATS clock[TESK_STATS_RICE];
    TESK_RICE_STATS orbit[TESK_STATS_RICE];
    TESK_RICE_STATS orbit_rate[TESK_STATS_RICE];
    TESK_RICE_STATS sv_iono[TESK_STATS_RICE];
    TESK_STATS_LIST* code_bias[TESK_STATS_CB_ENTRIES];  // one block per entry
    int32_t pb_count;                                   // phase biases sent
    int32_t pb_absent;                                  // phase-bias places without value
    uint32_t group_bits;
    TESK_TIME epoch;
    TESK_TIME epoch_msg;
    TESK_STATS_SIZE size;
};

struct TESK_STATS_HIGHRATE {
    TESK_RICE_STATS clock[TESK_STATS_RICE];
    uint32_t group_bits;
    TESK_TIME epoch;
    TESK_TIME epoch_msg;
    TESK_STATS_SIZE size;
};

// Gridded part: per system and satellite one list (a table of the
// per-system satellite counts). Its size entry is that of the last regional
// satellite ionosphere message (ZM005) written, counting its satellites.
struct TESK_STATS_GRID {
    TESK_STATS_LIST*** lists;  // one-block per-system satellite table, or none
    int32_t count;
    TESK_STATS_SIZE size;
};

// Component parts. The size entry of comp_a is that of the last regional
// troposphere message (ZM007) written, counting the values of the components
// it sent; that of comp_b the last global ionosphere message (ZM006),
// counting the values of the states' list.
constexpr int TESK_STATS_COMPONENTS = 16;
struct TESK_STATS_COMP {
    TESK_STATS_LIST* comp[TESK_STATS_COMPONENTS];
    TESK_STATS_LIST* extra;
    int32_t count;
    TESK_STATS_SIZE size;
};

struct TESK_STATS_QUALITY {
    TESK_TIME epoch;
    TESK_STATS_LIST* code_bias;
    TESK_STATS_LIST* phase_bias;
    TESK_STATS_SIZE size;
};

struct TESK_STATS {
    TESK_STATS_LOWRATE* lowrate;
    TESK_STATS_HIGHRATE* highrate;
    TESK_STATS_GRID* grid;
    TESK_STATS_COMP* comp_a;
    TESK_STATS_COMP* comp_b;
    TESK_STATS_QUALITY* quality;
    void* buffer_a;
    void* buffer_b;
    void* buffer_c;
};

struct TESK_MSG_LOG;

// Records a written satellite message: the part's group bits, epoch and size
// entry (part fields may be null), and the log's satellite-group part with
// the selection's and the sent satellite counts. 0, or -46048.
int tesk_stats_note_satmsg(uint32_t* group_bits, TESK_TIME* epoch, TESK_TIME* epoch_msg, TESK_STATS_SIZE* size,
                           TESK_MSG_LOG* log, const TESK_TIME* t, uint32_t groups, int bits, int nsat, int nsent);

// Sets the count and the four sizes from the message bits; 0, -1 without an
// entry.
int tesk_stats_set_size(TESK_STATS_SIZE* size, int32_t bits, uint16_t count);
void tesk_stats_free_list(TESK_STATS_LIST** list);
// Makes *list a list of `count` zeroed Rice statistics (one per array a
// writer sends), creating or resizing it; the buffer, or null without a list
// pointer, for a count below 1 or without memory.
TESK_RICE_STATS* tesk_stats_list_rice(TESK_STATS_LIST** list, int count);
// Freers of one part with its lists: -1 without a record, 0 otherwise.
int tesk_stats_free_lowrate(TESK_STATS* stats);
int tesk_stats_free_highrate(TESK_STATS* stats);
int tesk_stats_free_grid(TESK_STATS* stats);
int tesk_stats_free_comp_a(TESK_STATS* stats);
int tesk_stats_free_comp_b(TESK_STATS* stats);
int tesk_stats_free_quality(TESK_STATS* stats);
void tesk_stats_free_grid_lists(TESK_STATS_GRID* grid);
int tesk_stats_free_buffer_a(TESK_STATS* stats);
int tesk_stats_free_buffer_b(TESK_STATS* stats);
int tesk_stats_free_buffer_c(TESK_STATS* stats);
