// Stream identification ZM010, leap-second announcement ZM024 and the
// satellite antenna mode of metadata kind 23.
//
// Readers work on a BITBUF at its cursor, are bounded by the buffer and leave
// the cursor where it was when they fail.
#pragma once

#include "tesk/tesk_types.h"

// Next change of GPS-UTC as announced by the stream.
struct TLW_TESK_LEAPSEC_ANNOUNCE {
    int32_t year;
    int32_t month;         // 1..16
    int32_t leap_seconds;  // GPS-UTC after the announced date
    int32_t change;        // -1, 0 or +1; 2: drop the stored table (read only, never written)
};

// ZM010. Extension blocks are skipped; one whose length runs past the buffer
// fails with the space code. 0, TESK_ERR_BUFFER for a null buffer,
// TESK_ERR_MSG_ID for another message number, or a bit-buffer code.
int tesk_dataz2streamId(BITBUF* buf, uint16_t* provider_id, uint16_t* stream_id, uint8_t* version);
// Reads ZM010 into a new stream identification record of the handle; bits consumed.
int tesk_dataz2streamId_handle(BITBUF* buf, TESK_HANDLE* handle);
// Writes ZM010 without extension blocks; 0, TESK_ERR_BUFFER, -1 for version 0.
int tesk_streamId2dataz(BITBUF* buf, int provider_id, int stream_id, int version);
// The handle's record with version 1; bits written, TESK_ERR_STREAM_ID_HANDLE without one.
int tesk_streamId2dataz_handle(BITBUF* buf, TESK_HANDLE* handle);
// A zeroed record (an old one freed first); TESK_ERR_STREAM_ID_HANDLE, TESK_ERR_NO_MEMORY.
int tesk_stream_id_malloc(TESK_STREAM_ID** sid);

// ZM024; bits consumed, TESK_ERR_GENERIC for another message number,
// TESK_ERR_TAG_LEAPSEC for a tag other than 1. The record changes only on
// success.
int tesk_dataz2leapsec(TLW_TESK_LEAPSEC_ANNOUNCE* out, BITBUF* buf);
// Writes ZM024 with tag 1; the buffer's used bits or the first failure.
int tesk_leapsec2dataz(const TLW_TESK_LEAPSEC_ANNOUNCE* in, BITBUF* buf);

// Kind-23 block (tag 1) into the record of the slot, the table grown to
// slot + 1 entries when shorter; bits consumed, TESK_ERR_HANDLE,
// TESK_ERR_META, TESK_ERR_META_TAG, TESK_ERR_META_IOD, TESK_ERR_NO_MEMORY.
int tesk_meta_dataz2sv_atc_mode(TESK_HANDLE* handle, int tag, int slot, BITBUF* buf);
// Writes the kind-23 block body (tag 1) of the current slot; bits written,
// TESK_ERR_HANDLE, TESK_ERR_META, TESK_ERR_META_TAG, TESK_ERR_ATX_MODE when
// the slot has no antenna mode, or a space code.
int tesk_meta_sv_atc_mode2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
