// Atmosphere messages of the TESK codec: global VTEC ionosphere ZM006,
// regional troposphere ZM007 and regional satellite ionosphere ZM005, with
// their metadata kinds 6, 7 and 5 and the region models that ZM015 region
// definitions carry.
#pragma once

#include "ssr_filter/kx_model_params.h"
#include "tesk/tesk_msg_log.h"
#include "tesk/tesk_types.h"

// Readers of metadata blocks take the table's raw cursor (bounded by size
// bytes), return the bits consumed or a failure code and move the cursor only
// on success; every one refuses a metadata slot above 3 (TESK_ERR_META_IOD).
// Message readers work on a BITBUF at its cursor. Writers return the bits
// written or a failure code.

// ------------------------------------------------------------------ ZM006

// Bits consumed, 1 for a message without coefficients, or a failure code.
int tesk_dataz2globaliono(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf);
int tesk_meta_dataz2globaliono(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                               int* bit_pos);
// layer_mask: the layers to send (tag 4).
// The message log, when given, receives the tag, the time and the bits.
int tesk_globaliono2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, uint16_t layer_mask, BITBUF* buf,
                          int exponent, TESK_MSG_LOG* log = nullptr);
// Values that cannot be coded (beyond sm(16), or a Rice code beyond its
// limits) are sent as a model without data; a buffer too small for them
// gives -24003.
int tesk_globaliono_values2dataz(const TLW_TESK_USE_STATES* states, const TESK_META_GLOIONO* meta, BITBUF* buf);
int tesk_meta_globaliono2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
// The filter's model-parameter record of the global ionosphere (category 2,
// 1, 0) from a model description; the description gets its lists from its
// model when it has none. 0 or the filter library's code.
int tesk_CopyFltGloIono(KXFIntFloatModel** out, KXFIntFloatModel* desc);
int tesk_meta_new_globaliono(TESK_META* meta, int slot);
// Appends a block to a layer; TESK_ERR_META_GLO_IONO for a layer above 15.
int tesk_meta_add_globaliono_block(TESK_META_GLOIONO* rec, int layer, const TESK_GLOIONO_BLOCK* block);
int tesk_meta_free_globaliono(TESK_META_GLOIONO** rec);
int tesk_meta_free_globaliono_all(TESK_META* meta);
int tesk_globaliono_layer_count(const TESK_META_GLOIONO* rec, int* count);
// -1 for a layer beyond the model.
int tesk_globaliono_coeff_count(const TESK_META_GLOIONO* rec, int layer, int* count);

// ------------------------------------------------------------------ ZM005

// Header: tag of the metadata, region id (default 1), region IOD (default 0),
// time and the group bits; 0 or a failure code.
int tesk_dataz2reg_sv_iono_header(TESK_HANDLE* handle, BITBUF* buf, int* tag, int* region_id, int* region_iod,
                                  TESK_TIME* t, uint32_t* group_bits);
// One ZM005 read through a window of payload_bits from the cursor.
int tesk_dataz2reg_sv_iono(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const uint8_t* data, int* byte_pos,
                           int* bit_pos, int payload_bits);
int tesk_dataz2reg_sv_iono_body(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf);
// Coefficient blocks for the message satellites of the handle: per entry of
// the degree-selection list one Rice-coded array; each satellite with a value
// gets its list of ncoeff coefficients (those not sent 0.0). A list that names
// a coefficient beyond ncoeff, or ncoeff above 64: TESK_ERR_META_REG_SV_IONO.
// Bits consumed (the cursor moves) or a failure code.
int tesk_dataz2reg_sv_iono_coeffs(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const TESK_DEGREE_LIST* degrees,
                                  int ncoeff, const uint8_t* data, int size, int* byte_pos, int* bit_pos);
// Region part of tags 2 and 3: per region its id (tag 3 also its IOD), the
// coefficients and the residual spreads, while the closing flag is 1.
int tesk_dataz2reg_sv_iono_regions(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, const TESK_META_REGSVIONO* rec,
                                   int tag, BITBUF* buf);
int tesk_meta_dataz2reg_sv_iono(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                int* bit_pos);
// One region model (tag 2 and ZM015) into the record.
int tesk_meta_dataz2reg_sv_iono_model(BITBUF* buf, TESK_META_REGSVIONO* rec);
// sel: the group selection to send (its sv_mask and group bits).
// The message log, when given, receives the tag, the time, the group bits,
// the bits and the region (tags 2 and 3).
int tesk_reg_sv_iono2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, TESK_SV_MSG_HANDLE* sel, BITBUF* buf,
                           int exponent, TESK_MSG_LOG* log = nullptr);
// The coefficient blocks of the message satellites (-9999.0 for a missing
// coefficient) with the caller's exponent. The log's group part, when there
// is one, receives the satellite count and the count of those with values.
int tesk_reg_sv_iono_coeffs2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf,
                                  const TESK_META_REGSVIONO* rec, int exponent, TESK_MSG_LOG* log = nullptr);
int tesk_meta_reg_sv_iono2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
int tesk_AddMetaRegSvIonoToRegionDefinition_tag2(BITBUF* buf, TESK_META_REGSVIONO* rec);
TESK_META_REGSVIONO* tesk_meta_get_reg_sv_iono(TESK_HANDLE* handle, int slot);
int tesk_meta_new_reg_sv_iono(TESK_META* meta, int slot);
int tesk_meta_free_reg_sv_iono(TESK_META* meta, int slot);
int tesk_meta_free_reg_sv_iono_all(TESK_META* meta);

// Region model of the current troposphere record, as a tag-2 region
// definition embeds it (tag 0: the record's tag; residual scales with 4, 5).
int tesk_AddMetaRegTropoToRegionDefinition_tag2(BITBUF* buf, int tag, TESK_HANDLE* handle);

// ------------------------------------------------------------------ ZM007

// Components of the regional part of a slot's troposphere metadata (0 without).
uint16_t tesk_reg_tropo_comp_mask(const TESK_META* meta, int slot);
// The component record when the slot is present and the component's bit set.
TESK_REG_TROPO_COMP* tesk_reg_tropo_component(TESK_HANDLE* handle, int slot, int comp);
// Creates the slot's record when missing and replaces the component record.
int tesk_meta_new_reg_tropo_component(TESK_META* meta, int slot, int comp);
int tesk_meta_free_reg_tropo_component(TESK_META* meta, int slot, int comp);
// Header: tag of the metadata, region id (default 1), region IOD (default 0)
// and time; 0 or a failure code.
int tesk_dataz2reg_tropo_header(TESK_HANDLE* handle, BITBUF* buf, int* tag, int* region_id, int* region_iod,
                                TESK_TIME* t);
// The whole message from its start: bits consumed or a failure code.
int tesk_dataz2regionaltropo(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf);
// One component's blocks; the stored list has the component's full
// coefficient count, coefficients not sent 0.0.
int tesk_dataz2reg_tropo_component(TLW_TESK_USE_STATES* states, const TESK_REG_TROPO_COMP* c, int comp, BITBUF* buf);
// Region part of tags 3..5: regions with their components and residuals.
int tesk_dataz2reg_tropo_regions(TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, int slot, int tag, int* region_id,
                                 BITBUF* buf);
// The message log, when given, receives the tag, the time, the bits and the
// region id and IOD (tags 3 to 5).
int tesk_regionaltropo2dataz(const TLW_TESK_USE_STATES* states, TESK_HANDLE* handle, BITBUF* buf, int exponent,
                             TESK_MSG_LOG* log = nullptr);
// Kind-7 metadata block (tags 2..5) of an IOD slot. A block replaces the
// regional part of the slot's record only when it is complete; tag 5 renews
// only the timing. Bits consumed or a failure code.
int tesk_meta_dataz2regionaltropo(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                  int* bit_pos);
// One region model (tags 3..5) into the slot's regional part.
int tesk_meta_dataz2reg_tropo_model(TESK_HANDLE* handle, int slot, int tag, BITBUF* buf);
// Kind-7 block of the current record; 0 when it has no components.
int tesk_meta_regionaltropo2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf);
// The same on a byte array from a cursor; the cursor moves on success.
int tesk_meta_regionaltropo2dataz_buf(TESK_HANDLE* handle, int tag, uint8_t* data, int size, int* byte_pos,
                                      int* bit_pos);
int tesk_reg_tropo_component2dataz(const TESK_COUNTED_LIST* list, const TESK_REG_TROPO_COMP* c, BITBUF* buf,
                                   int exponent);
