// Metadata message ZM012 and its blocks: the block headers, the walk that
// decodes a whole ZM012 into the handle, the metadata tag record, the table
// of the metadata kinds, the elements shared by several kinds (component
// blocks, scaled escape fields, the message handle block writer, the message
// mask) and the writers of blocks and of ZM012.
//
// Readers on a raw cursor are bounded by size (payload bytes), return the
// bits consumed or a failure code and move the cursor only on success.
// Writers return the bits written or a failure code.
#pragma once

#include <cstdio>

#include "ssr_filter/kx_model_params.h"
#include "tesk/tesk_types.h"

// ------------------------------------------------------- metadata tag record

// Records the tag of a decoded block of kind 1..25 (and, for kinds 6 and 8,
// in the slot's record, made when missing); 0, TESK_ERR_NO_MEMORY,
// TESK_ERR_MSG_ID for another kind, TESK_ERR_META_IOD for a slot above 3.
int tesk_handle_AddMetadataTagX(TESK_HANDLE* handle, int kind, int tag, int slot);
// The tag in use for a kind (kinds 6, 7 and 8: that of the slot's record); 0 when none.
int tesk_meta_get_tag(const TESK_HANDLE* handle, int kind, int slot);
// TESK_ERR_TRANS for a null pointer.
int tesk_handle_free_trans(TESK_TRANS** trans);

// ------------------------------------------------------------ kind table

using tesk_meta_reader_fn = int (*)(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size,
                                    int* byte_pos, int* bit_pos);
using tesk_meta_writer_fn = int (*)(TESK_HANDLE* handle, int tag, BITBUF* buf);

// Codec of one metadata kind. A kind without a reader is skipped by the walk
// like an unknown kind; a kind without a writer is left out of ZM012.
struct TESK_META_KIND_CODEC {
    tesk_meta_reader_fn read;
    tesk_meta_writer_fn write;
    int absent[2];  // writer codes meaning "no metadata of this kind": the block is left out
};

// Entry of kinds 1..25; null for any other kind.
const TESK_META_KIND_CODEC* tesk_meta_kind_codec(int kind);

// ------------------------------------------------------------------- walk

struct TESK_BLOCK_HEADER {
    uint8_t kind;  // kinds above 255 read as 255 (unknown)
    uint16_t tag;  // tags above 65535 read as 65535 (unknown)
    uint16_t length;
};

constexpr int TESK_META_LOG_SIZE = 25 * 16;  // block logs, entry [kind * 16 + tag]

// Number and IOD; 0, TESK_ERR_GENERIC when the number is not 12,
// TESK_ERR_META_IOD for an IOD above 3, or a bit-buffer code.
int tesk_meta_dataz2ZM012_header(uint8_t* iod, BITBUF* buf);
// Tag, kind and length; for tag 0 only the tag is read and hdr->tag is 0.
int tesk_meta_dataz2block_header(TESK_BLOCK_HEADER* hdr, BITBUF* buf);
// Decodes a whole ZM012 into the handle; bits consumed or a failure code.
// decoded and failed, when given, hold TESK_META_LOG_SIZE bytes.
int tesk_meta_tag_dataz2metadata(TESK_HANDLE* handle, BITBUF* buf, uint8_t* iod, uint8_t* decoded, uint8_t* failed);
// One block body of the stated length, decoded in a window of that length.
// The handle changes only when the body decodes to exactly the stated length;
// the decoder's result otherwise (a count other than length means a mismatch).
// The cursor moves by length bits whenever the window fits the payload.
int tesk_meta_decode_block(TESK_HANDLE* handle, int kind, int tag, int slot, int length, const uint8_t* data, int size,
                           int* byte_pos, int* bit_pos);

// ------------------------------------------------------- shared elements

// Kind 25, the message mask of the slot.
int tesk_meta_dataz2msg_mask(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                             int* bit_pos);
int tesk_meta_msg_mask2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);

// Component block with per-component units and widths (three each); *block is
// replaced (null when the block announces nothing).
int tesk_meta_dataz2rice_block(TESK_RICE_BLOCK** block, const double* units, const int* widths, const uint8_t* data,
                               int size, int* byte_pos, int* bit_pos);
int tesk_meta_rice_block2dataz(const TESK_RICE_BLOCK* block, const double* units, const int* widths, BITBUF* buf);

// esc(w) x unit; 0 or a failure code.
int tesk_get_scaled_esc(int w, const uint8_t* data, int size, int* byte_pos, int* bit_pos, double unit, double* value);
// Unbounded raw writer of esc(w) of the value quantised to the unit; returns
// the quantised value.
double tesk_put_scaled_esc(int w, uint8_t* data, int* byte_pos, int* bit_pos, double value, double unit);
int tesk_put_scaled_esc_buf(int w, BITBUF* buf, double value, double unit);

// Model description (an IntFloat model record without its category bytes):
// u(8) model type, u(8) second model byte, u(8) integer count, the integers
// (32-bit two's complement), u(8) value count, the values (32-bit floats).
// The reader reuses a vector whose count is unchanged; bits consumed or
// written, TESK_ERR_NO_MEMORY, or a bit-buffer code.
int tesk_dataz2model(KXFIntFloatModel* model, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
int tesk_model2dataz(const KXFIntFloatModel* model, BITBUF* buf);
// Copies vectors, counts, model type and second model byte; 0, -1 without a
// record, TESK_ERR_NO_MEMORY.
int tesk_model_copy(const KXFIntFloatModel* src, KXFIntFloatModel* dst);

// Message handle block of a kind (group form for kinds 1, 2, 3 and 5).
int tesk_meta_svmsghdl2dataz(TESK_HANDLE* handle, int kind, BITBUF* buf);

int tesk_handle_free_meta_log(TESK_HANDLE* handle);

// ---------------------------------------------------------------- writers

// Block header and body of a kind with its recorded tag; 0 when the kind has
// no metadata or tag 0. A body that does not fit the 1021-byte block area
// fails with BITBUF_ERR_SPACE.
int tesk_meta_block2dataz(TESK_HANDLE* handle, int kind, BITBUF* buf);
// The same for the gridded kinds 3 and 4 through a temporary buffer of the
// room left in buf (at most what a 13-bit length states); the kind is
// written as esc(8).
int tesk_meta_grid_block2dataz(TESK_HANDLE* handle, int kind, BITBUF* buf);
// ZM012 with the blocks of the kinds whose bit (kind - 1) is set in *kinds;
// TESK_ERR_MSG_HANDLE without the mask.
int tesk_meta2dataz_ZM012(TESK_HANDLE* handle, const uint64_t* kinds, BITBUF* buf, FILE* text);
