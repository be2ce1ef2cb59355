// Satellite groups (ZM011 and metadata block kind 11) and their sets in the
// metadata record.
#pragma once

#include <cstdio>

#include "tesk/tesk_types.h"

// ZM011 header: tag and slot; bits consumed or a failure code. Readers are
// bounded by size (payload bytes) and keep the cursor on failure.
int tesk_meta_dataz2groups(uint16_t* tag, uint8_t* slot, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
// ZMB011 body of tag 1..3; 0 for tag 0; without out the lists are freed.
int tesk_meta_dataz2svgroupsX(int tag, int slot, const uint8_t* data, int size, int* byte_pos, int* bit_pos,
                              TESK_SVGROUPS* out);
// One group code; a count above the system's satellite slots fails with -46072.
int tesk_dataz2svgroup(TESK_SVGROUP* group, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_svgroup_expand_mode(TESK_SVGROUP* group);
int tesk_meta_import_svgroups(TESK_HANDLE* handle, const TESK_SVGROUPS* groups);
int tesk_meta_tag_dataz2svgroups(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                 int* bit_pos);
int tesk_meta_dataz2groups_msg(TESK_HANDLE* handle, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_meta_have_svgroups(const TESK_META* meta, int slot);
void tesk_svgroups_free_lists(TESK_SVGROUPS* groups);
int tesk_meta_add_lr_svgroup(TESK_META* meta, int slot, const TESK_SVGROUP* group, FILE* text);
int tesk_meta_add_hr_svgroup(TESK_META* meta, int slot, const TESK_SVGROUP* group, FILE* text);
int tesk_svgroupset_add(TESK_SVGROUP_SET*** sets, int slot, const TESK_SVGROUP* group, FILE* text);
void tesk_svgroupsets_free(TESK_SVGROUP_SET*** sets);

// Writers (bounded by the buffer): bits written or a failure code.
int tesk_svgroup2dataz(const TESK_SVGROUP* group, BITBUF* buf);
int tesk_svgroups2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
int tesk_groups2dataz(TESK_HANDLE* handle, BITBUF* buf, FILE* text);
