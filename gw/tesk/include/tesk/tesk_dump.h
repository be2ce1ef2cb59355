// Text dumps of a TESK decoder handle: the metadata of every message kind and
// the decoded states of each message kind as aligned tables, the dispatch of
// one message to its dump, and the one-line log of an encoded message. Every
// dump writes to out (standard output when null) and begins each line with
// the caller's prefix; missing handle or states print nothing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tesk/tesk_grids.h"
#include "tesk/tesk_types.h"

// Vocabulary and small tables.
void tesk_dump_meta_colhdr(FILE* out, const char* prefix);
void tesk_dump_meta_rowhdr(FILE* out, const char* prefix, const TESK_HANDLE* handle, int kind, const char* name);
void tesk_dump_hr_rowhdr(FILE* out, const char* prefix, const TESK_HANDLE* handle, const char* name);
void tesk_dump_lr_rowhdr(FILE* out, const char* prefix, const TESK_HANDLE* handle, const char* name);
void tesk_dump_gvi_rowhdr(FILE* out, const char* prefix, int iod, int tag);
void tesk_dump_meta_groups(FILE* out, const char* prefix, const TESK_HANDLE* handle, int kind);
void tesk_dump_sat_masks(FILE* out, const char* prefix, const uint64_t* masks);
void tesk_dump_sys_bits(FILE* out, uint16_t systems);
void tesk_dump_sig_masks(FILE* out, const uint32_t* masks);

// Metadata of kinds 1 to 7, each kind only when present.
void tesk_dump_metadata(FILE* out, const char* prefix, const TESK_HANDLE* handle);

// State tables.
void tesk_dump_hr_clock(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_biases(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_gri(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle,
                   const TESK_GRID_DEF* grid);
void tesk_dump_gri_sat(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle,
                       int sys, int slot, const TESK_GRID_DEF* grid);
void tesk_dump_grid_points(FILE* out, const char* prefix, const TESK_GRID_DEF* grid, int tag);
void tesk_dump_rsi(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_gsi(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_lr(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_gvi(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_timetag(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_grt(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle,
                   const TESK_GRID_DEF* grid);
void tesk_dump_grt_parts(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle,
                         const TESK_GRID_DEF* grid);
void tesk_dump_rt(FILE* out, const char* prefix, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle);
void tesk_dump_groups(FILE* out, const char* prefix, const TESK_HANDLE* handle);

// The content of one message through its dump, labelled as decoded
// (direction 1) or as about to be encoded (0); comp limits the gridded
// troposphere to one component (negative: all). Other numbers print nothing.
void tesk_dump_msg(int direction, const TLW_TESK_USE_STATES* states, const TESK_HANDLE* handle, int number,
                   const TESK_GRID_DEF* grid, int comp, FILE* out);

// One line (without its end) on an encoded message of bits bits with the
// given framing bits (TESK_FRAME_*); the instance parameters are not used.
void tesk_log_msg_line(FILE* out, int number, int32_t framing, const TESK_HANDLE* handle, int index, const void* params,
                       int bits);
