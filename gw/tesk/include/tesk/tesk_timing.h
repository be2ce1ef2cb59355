// Time tags, the time-tag message ZM009, and timing parameter sets with their
// lists, their coding in metadata and their place in the metadata record.
#pragma once

#include <cstdio>

#include "tesk/tesk_types.h"

constexpr int TESK_TIME_TAG_TYPES = 8;  // 0..6 with a field, 7 without

// Readers are bounded by size (bytes of the payload) and leave the cursor
// unchanged on failure.
int tesk_get_time_tag(int type, TESK_TIME* out, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_get_time_tag_buf(int type, TESK_TIME* out, BITBUF* buf);
// Unbounded raw writer; tesk_put_time_tag_buf checks the space first.
int tesk_put_time_tag(int type, const TESK_TIME* t, uint8_t* data, int* byte_pos, int* bit_pos);
int tesk_put_time_tag_buf(int type, const TESK_TIME* t, BITBUF* buf);
// Bits of the time field of a type (type 6 with its week); -1 above 7.
int tesk_time_tag_bits(int type);

// ZM009: bits consumed / written or a failure code. A missing byte or bit
// cursor starts at 0.
int tesk_dataz2time_tag(TESK_TIME* out, TESK_HANDLE* handle, const uint8_t* data, int size, int* byte_pos,
                        int* bit_pos);
int tesk_time_tag2dataz(const TESK_TIME* t, int type, BITBUF* buf);

int tesk_LookupTimingParameters(const TESK_TIMING_LIST* list, const TESK_TIMING_SET* key);
int tesk_timing_add_or_merge(TESK_TIMING_LIST* list, const TESK_TIMING_SET* key, FILE* dbg);
int tesk_AddTimingParametersX(TESK_TIMING_LIST** list, const TESK_TIMING_SET* key, FILE* dbg);
void tesk_timing_set_free(TESK_TIMING_SET** set);
void tesk_timing_list_free(TESK_TIMING_LIST** list);
int tesk_timing_list_copy(TESK_TIMING_LIST** dst, const TESK_TIMING_LIST* src);
int tesk_meta_add_timing(TESK_META* meta, int kind, int slot, const TESK_TIMING_SET* key, FILE* dbg);
TESK_TIMING_LIST* tesk_meta_get_timing(const TESK_META* meta, int slot, int kind);
bool tesk_timing_has_region(const TESK_TIMING_LIST* list, int region_id);

// Timing parameter block of metadata, type 0, 1 or 2.
int tesk_get_timing_block(TESK_TIMING_LIST** list, int type, BITBUF* buf);
int tesk_put_timing_block(const TESK_TIMING_LIST* list, int type, int width, BITBUF* buf);
// Twin on a raw cursor: a view from the cursor to the end of the payload
// (size bytes); the cursor moves only on success.
int tesk_get_timing_block_raw(TESK_TIMING_LIST** list, int type, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos);

// Address of the seven satellite masks of group number (1-based) of a set.
int tesk_group_list_get_sv_masks(const TESK_SVGROUP_SET* set, int number, const uint64_t** masks);
