// Satellite message handles and satellite selection: the message handle
// records of a TESK_HANDLE, their metadata block, the group and satellite bits
// of the satellite messages, and the current low-rate set.
#pragma once

#include "tesk/tesk_types.h"

constexpr int TESK_LOWRATE_MODULO = 900;

// Readers are bounded by size (payload bytes) and keep the cursor on failure.
int tesk_meta_dataz2sv_msg_handles(TESK_HANDLE* handle, int kind, int slot, const uint8_t* data, int size,
                                   int* byte_pos, int* bit_pos);
int tesk_handle_set_msg_timing(TESK_HANDLE* handle, int slot, const TESK_MSG_HANDLE* src);
int tesk_handle_set_teskSvMsgHdl(TESK_HANDLE* handle, int slot, int c, const TESK_SV_MSG_HANDLE* entry);

// Group bits: returns group_mask (>= 0) or a failure code (< 0 as int64).
int64_t tesk_get_group_bits(TESK_SV_MSG_HANDLE* sel, const TESK_SVGROUP_SET* list, const uint8_t* data, int size,
                            int* byte_pos, int* bit_pos);
int tesk_put_group_bits(const TESK_SV_MSG_HANDLE* sel, BITBUF* buf);
int tesk_get_satellite_bits(const TESK_SV_MSG_HANDLE* sel, uint64_t* masks, const uint8_t* data, int size,
                            int* byte_pos, int* bit_pos);
int tesk_put_satellite_bits(const uint64_t* send, const TESK_SV_MSG_HANDLE* sel, BITBUF* buf);

int tesk_lowrate_timing_update(const TESK_TIME* t, TESK_HANDLE* handle, int modulo, int activate);
int tesk_lowrate_merge_selection(const TESK_TIME* t, TESK_HANDLE* handle, const TESK_SV_MSG_HANDLE* sel);
int tesk_lowrate_selection_get(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                               int size, int* byte_pos, int* bit_pos);
// Writer: 'states' gives the satellites with an orbit and a clock. The
// satellite bits cover the selected groups of the current low-rate list, as
// the reader takes them, whatever masks the selection carries.
int tesk_lowrate_selection_put(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel,
                               const TLW_TESK_USE_STATES* states, BITBUF* buf);
int tesk_highrate_select_satellites(const TESK_SV_MSG_HANDLE* sel, const TESK_SVGROUP_SET* list, TESK_SV_META* sv);
int tesk_group_selection_get(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                             int size, int* byte_pos, int* bit_pos);
// ZM003/ZM005 writer: the satellites of the selected groups of the current
// low-rate list; -46013 when the selection's group count is not the list's.
int tesk_group_selection_put(const TESK_TIME* t, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf);
