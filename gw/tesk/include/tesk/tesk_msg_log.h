// Message log of the encoder side: one record describes the TESK message
// being encoded (number, epoch, size, and the satellite group, grid or
// region it covers) and prints as one comma-separated line.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int TESK_MSG_LOG_NAME = 128;

struct TESK_MSG_LOG_SVGROUP {
    int32_t mask;  // group bits of the message's satellite selection
    int32_t reserved;
    int32_t nsat;   // satellites of the selection
    int32_t nsent;  // satellites whose values were sent
};

struct TESK_MSG_LOG_GRID {
    int16_t grid_id;
    uint8_t grid_iod;
    int32_t grid_points;
    int32_t grid_values;
};

struct TESK_MSG_LOG_REGION {
    int32_t region_id;
    int32_t region_iod;
};

struct TESK_MSG_LOG {
    char name[TESK_MSG_LOG_NAME];  // not terminated when full
    uint8_t msg_number;
    int16_t msg_tag;
    uint8_t msg_sub;
    int16_t epoch_week;
    double epoch_sec;
    int16_t log_week;
    double log_sec;
    int32_t bits;
    int32_t bytes;
    TESK_MSG_LOG_SVGROUP* svgroup;
    TESK_MSG_LOG_GRID* grid;
    TESK_MSG_LOG_REGION* region;
};

// Framing option bits that add to the bytes on the wire.
enum : int32_t {
    TESK_MSG_LOG_4090_7 = 1 << 1,
    TESK_MSG_LOG_4090_9 = 1 << 2,
    TESK_MSG_LOG_CONTAINER = 1 << 3,
    TESK_MSG_LOG_BYTE4 = 1 << 4,
};

int tesk_msg_log_new(TESK_MSG_LOG** log, uint8_t msg_number, const char* name);
int tesk_msg_log_free(TESK_MSG_LOG** log);
int tesk_msg_log_reset(TESK_MSG_LOG* log);
int tesk_msg_log_set_grid(TESK_MSG_LOG* log, int16_t grid_id, uint8_t grid_iod);
int tesk_msg_log_set_bytes(TESK_MSG_LOG* log, int32_t framing);
// What a writer records of the message it wrote: tag, epoch and bits.
int tesk_msg_log_note(TESK_MSG_LOG* log, int tag, uint16_t week, double sec, int32_t bits);
int tesk_msg_log_set_region(TESK_MSG_LOG* log, int32_t region_id, int32_t region_iod);
// Prints the line ("DBG_MSG_LOG" when the prefix is absent) to out
// (standard output when absent); the options are not used.
int tesk_msg_log_print(const TESK_MSG_LOG* log, FILE* out, int32_t options, const char* prefix);

int tesk_msg_log_svgroup_new(TESK_MSG_LOG_SVGROUP** part);
int tesk_msg_log_grid_new(TESK_MSG_LOG_GRID** part);
int tesk_msg_log_region_new(TESK_MSG_LOG_REGION** part);
int tesk_msg_log_svgroup_free(TESK_MSG_LOG_SVGROUP** part);
int tesk_msg_log_grid_free(TESK_MSG_LOG_GRID** part);
int tesk_msg_log_region_free(TESK_MSG_LOG_REGION** part);
