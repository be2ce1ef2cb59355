// Gridded ionosphere ZM003 and gridded troposphere ZM004: message readers
// and writers, and their metadata (ZM012 block kinds 3 and 4).
//
// Readers on a raw cursor are bounded by size (payload bytes), return the
// bits consumed or a failure code and move the cursor only on success.
// Writers return the bits written (0 for a message left out) or a code.
#pragma once

#include <cstdint>

#include "tesk/tesk_msg_log.h"
#include "tesk/tesk_types.h"

// Grid id (esc(4) + 1) and grid IOD (u(3)) of the gridded messages.
int tesk_get_grid_id(int* id, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_get_grid_iod(int* iod, const uint8_t* data, int size, int* byte_pos, int* bit_pos);

// ZM003: header (TESK_ERR_GENERIC for another message number), body and both
// in one call. The body fills the gridded ionosphere section of the states
// under the store's point numbers; a failed body leaves the section empty.
int tesk_dataz2ionogrid_header(int* id, int* iod, TESK_TIME* t, const uint8_t* data, int size, int* byte_pos,
                               int* bit_pos);
int tesk_dataz2ionogrid_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int id, int iod,
                             const TESK_TIME* t, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_dataz2ionogrid(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int* id,
                        const uint8_t* data, int size, int* byte_pos, int* bit_pos);

// ZM004: the same for the gridded troposphere section. A value that the
// states refuse does not stop the message: its code is returned at the end.
int tesk_dataz2tropogrid_header(int* id, int* iod, TESK_TIME* t, const uint8_t* data, int size, int* byte_pos,
                                int* bit_pos);
int tesk_dataz2tropogrid_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int id, int iod, const TESK_TIME* t,
                              const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_dataz2tropogrid(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int* id, const uint8_t* data, int size,
                         int* byte_pos, int* bit_pos);

// Metadata kinds 3 and 4 of a slot. The group-entry lists of kind-3 tag 2
// and kind-4 tag 3 carry one bit per group of the current low-rate group list.
int tesk_meta_dataz2ionogrid(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                             int* bit_pos);
int tesk_meta_dataz2tropogrid(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos);
int tesk_meta_ionogrid2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
int tesk_meta_tropogrid2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
// Removes one gridded component of a slot's troposphere record (its record
// and its component bit), or every one with the group-entry list.
int tesk_meta_free_tropogrid_comp(TESK_META* meta, int slot, int comp);
int tesk_meta_free_tropogrid_comps(TESK_META* meta, int slot);

// Writers of ZM003 and ZM004 for the current definition of grid_id at the
// states' time. ZM003 sends the satellites that sel selects among the current
// low-rate set, ZM004 every gridded component of the metadata. With
// drop_empty a message without any value is left out (0, buffer unchanged).
// The log, when given, receives the grid and the number of values sent.
int tesk_ionogrid2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int grid_id,
                        BITBUF* buf, int exponent, int drop_empty, TESK_MSG_LOG* log = nullptr);
int tesk_tropogrid2dataz(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int grid_id, BITBUF* buf, int exponent,
                         int drop_empty, TESK_MSG_LOG* log = nullptr);
