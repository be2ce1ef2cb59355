// Satellite correction messages: low-rate corrections ZM002 with their
// metadata (kind 2), high-rate clocks ZM001 with theirs (kind 1), the signal
// slots and signal-mask sets, and the Rice-coded component values that both
// messages share.
//
// Readers on a raw cursor are bounded by size (payload bytes), return the
// bits consumed or a failure code and move the cursor only on success; a
// Rice-coded array that runs past the payload fails the message with the bit
// buffer's code. Writers return the bits written or a failure code.
#pragma once

#include "tesk/tesk_types.h"

struct TESK_MSG_LOG;

// Signal slots of the wire: slot 0..31 of a system -> signal bit; -1 for an
// unlisted slot. tesk_sig_slot_of is the inverse (-1 for a signal without slot).
int tesk_sig_slot_bit(int sys, int slot);
int tesk_sig_slot_of(int sys, int sig_bit);

// Signal-mask set: 16-bit system mask, then 32 slot bits per announced system.
int tesk_get_signal_masks(uint32_t* masks, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_put_signal_masks(const uint32_t* masks, BITBUF* buf);

// Rice-coded arrays of one component block for the message satellite set into
// the working record's value table; bits consumed or the first failure.
int tesk_get_component_values(TESK_SV_META* sv, const TESK_RICE_BLOCK* block, const uint8_t* data, int size,
                              int* byte_pos, int* bit_pos);

// ------------------------------------------------------------------ ZM002

// Metadata IODs above 3 fail with TESK_ERR_META_IOD.
int tesk_dataz2lowrate_header(uint8_t* iod, TESK_TIME* t, uint8_t* flag, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos);
int tesk_dataz2lowrate_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, int iod,
                            const TESK_TIME* t, int flag, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
// Header and body in one call; a missing byte or bit cursor starts at 0.
int tesk_dataz2lowrate(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                       int size, int* byte_pos, int* bit_pos);
int tesk_meta_dataz2lowrate(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                            int* bit_pos);

// Resolution exponents of the writer.
enum : int {
    TESK_EXP_CLOCK,
    TESK_EXP_ORBIT,
    TESK_EXP_ORBIT_RATE,
    TESK_EXP_CODE_BIAS,
    TESK_EXP_SV_IONO,
    TESK_EXP_COUNT
};
// The writers record what they wrote in the handle's statistics part of
// their kind when it exists and in the message log when given. A selection
// whose group count is not that of the current low-rate list is refused
// with -46013 before anything is written.
int tesk_lowrate2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                       const int* exponents, TESK_MSG_LOG* log = nullptr);
int tesk_meta_lowrate2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);

// Satellite ionosphere coefficients of ZM002 and their part of the low-rate
// metadata.
int tesk_dataz2lowrate_sv_iono(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const uint8_t* data, int size,
                               int* byte_pos, int* bit_pos);
int tesk_meta_dataz2lowrate_sv_iono(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size,
                                    int* byte_pos, int* bit_pos);
// `stats`, when given, receives the Rice statistics of each degree entry's
// array (TESK_STATS_RICE places at most).
int tesk_lowrate_sv_iono2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf, int exponent,
                               TESK_RICE_STATS* stats = nullptr);
// One bit 0 when the current metadata has no satellite ionosphere record.
int tesk_meta_lowrate_sv_iono2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
bool tesk_lowrate_has_sv_iono(const TESK_HANDLE* handle);
// The satellite ionosphere record of a slot: a new empty one (an old one is
// freed), -1 without metadata, TESK_ERR_META_IOD, TESK_ERR_NO_MEMORY; freers
// of one slot and of all four.
int tesk_meta_new_lowrate_sv_iono(TESK_META* meta, int slot);
int tesk_meta_free_lowrate_sv_iono(TESK_META* meta, int slot);
int tesk_meta_free_lowrate_sv_iono_all(TESK_META* meta);

// ------------------------------------------------------------------ ZM001

int tesk_dataz2highrate(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, const uint8_t* data,
                        int size, int* byte_pos, int* bit_pos);
// 1 when t lies within the low-rate update interval after the slot's
// low-rate time, 0 otherwise.
int tesk_highrate_time_matches(int slot, const TESK_HANDLE* handle, const TESK_TIME* t, int modulo);
// 0, TESK_ERR_META_HR_CLOCK without the clock block, or an array's failure.
int tesk_dataz2highrate_values(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const uint8_t* data, int size,
                               int* byte_pos, int* bit_pos);
int tesk_meta_dataz2highrate(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                             int* bit_pos);
// ZM001 writer: the satellites of the selected groups of the high-rate list
// in the current low-rate set, as the reader takes them; -46013 before
// anything is written when the selection's group count is not that of the
// high-rate list.
int tesk_highrate2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                        int exponent, TESK_MSG_LOG* log = nullptr);
int tesk_meta_highrate2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
