// Quality indicators ZM008 and their metadata (kind 8): per satellite and
// signal one quality value of the code biases (type 0) and of the phase
// biases (type 1).
#pragma once

#include "tesk/tesk_types.h"

// Decodes one ZM008 at the buffer's cursor with the metadata of the slot;
// bits consumed, 0 for a message without satellites, or a failure code.
// Satellite counts above the system's slots fail with TESK_ERR_GROUP_PRN.
int tesk_dataz2qix(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int slot, BITBUF* buf);
// Values of one type for the satellites of masks; bits consumed or a failure.
int tesk_dataz2qix_values(TLW_TESK_USE_STATES* states, const uint64_t* masks, const TESK_META_QIX* meta, int type,
                          const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_meta_dataz2qix(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                        int* bit_pos);
// *block is replaced; null when the block is absent (resolution 0).
int tesk_meta_dataz2qix_block(TESK_QIX_BLOCK** block, const uint8_t* data, int size, int* byte_pos, int* bit_pos);

// Writes one ZM008 of the states' satellites in the selection; 0 when the
// metadata is off or no satellite is left (nothing written). With the
// handle's quality statistics part, the epoch, the size entry (count: the
// satellites sent) and the Rice statistics of the code- and phase-bias
// quality arrays (one per block entry) are recorded.
int tesk_qix2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const TESK_SV_MSG_HANDLE* sel, BITBUF* buf);
// Values of one type; `stats`, when given, holds one Rice statistics record
// per entry of the type's block.
int tesk_qix_values2dataz(const TLW_TESK_USE_STATES* states, const uint64_t* masks, const TESK_META_QIX* meta, int type,
                          BITBUF* buf, TESK_RICE_STATS* stats = nullptr);
int tesk_meta_qix2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
int tesk_meta_qix_block2dataz(const TESK_QIX_BLOCK* block, BITBUF* buf);

// Replaces the slot's record with an empty one; TESK_ERR_NO_MEMORY.
int tesk_meta_new_qix(TESK_META* meta, int slot);
