// TESK decoder handle and metadata store: the handle of one correction
// stream, the metadata record with its per-kind IOD slots, presence tests,
// IOD selection, and the records shared by the per-kind metadata.
#pragma once

#include "tesk/tesk_types.h"

int tesk_handle_malloc_handle(TESK_HANDLE** handle);
int tesk_handle_free_handle(TESK_HANDLE** handle);
int tesk_handle_malloc_meta(TESK_HANDLE* handle);
int tesk_handle_free_meta(TESK_HANDLE* handle);
int tesk_handle_malloc_sv_meta(TESK_HANDLE* handle);
int tesk_handle_free_sv_meta(TESK_HANDLE* handle);
int tesk_handle_free_stats(TESK_HANDLE* handle);
int tesk_handle_free_msg_handle(TESK_HANDLE* handle, int slot);

// IOD of the current low-rate metadata; -3 no low-rate block, -2 no slot
// introduced, -1 no current record.
int tesk_meta_get_iod(const TESK_META* meta);
bool tesk_meta_have_highrate(const TESK_META* meta, int slot);
bool tesk_meta_have_lowrate(const TESK_META* meta, int slot);
bool tesk_meta_have_ionogrid(const TESK_META* meta, int slot);
bool tesk_meta_have_tropogrid(const TESK_META* meta, int slot);
bool tesk_meta_have_reg_sv_iono(const TESK_META* meta, int slot);
bool tesk_meta_have_glo_iono(const TESK_META* meta, int slot);
bool tesk_meta_have_regionaltropo(const TESK_META* meta, int slot);
bool tesk_meta_have_qix(const TESK_META* meta, int slot);
bool tesk_meta_have_sv_atc_mode(const TESK_META* meta, int slot);
// Makes the records of slot meta->iod current; TESK_ERR_META_IOD for an IOD
// above 3 (nothing changes), -1 without handle or metadata.
int tesk_meta_select_iod(TESK_HANDLE* handle);

// Slot allocators: a zeroed record in the slot (an old one is freed) and the
// slot's mask bit; -1 null record, TESK_ERR_META_IOD slot above 3,
// TESK_ERR_NO_MEMORY. Slot freers release a record with what it owns.
int tesk_meta_malloc_lowrate(TESK_META* meta, int slot);
int tesk_meta_malloc_highrate(TESK_META* meta, int slot);
int tesk_meta_malloc_ionogrid(TESK_META* meta, int slot);
int tesk_meta_malloc_gloiono(TESK_META* meta, int slot);
int tesk_meta_malloc_svgloiono(TESK_META* meta, int slot);
int tesk_meta_malloc_regsviono(TESK_META* meta, int slot);
int tesk_meta_malloc_tropo(TESK_META* meta, int slot);
int tesk_meta_malloc_qix(TESK_META* meta, int slot);
int tesk_meta_free_lowrate(TESK_META* meta, int slot);
int tesk_meta_free_highrate(TESK_META* meta, int slot);
int tesk_meta_free_ionogrid(TESK_META* meta, int slot);
int tesk_meta_free_gloiono(TESK_META* meta, int slot);
int tesk_meta_free_svgloiono(TESK_META* meta, int slot);
int tesk_meta_free_regsviono(TESK_META* meta, int slot);
int tesk_meta_free_tropo(TESK_META* meta, int slot);
int tesk_meta_free_qix(TESK_META* meta, int slot);

int tesk_group_list_malloc(TESK_GROUP_LIST** list, int tag, int count);
int tesk_group_list_append(TESK_GROUP_LIST* list, int tag, const TESK_GROUP_ENTRY* entry);
void tesk_group_list_free(TESK_GROUP_LIST** list);
void tesk_rice_block_free(TESK_RICE_BLOCK** block);
// Fails with TESK_ERR_GENERIC ("ERROR flt->model still there") while a
// filter model is attached; the record is then kept.
int tesk_model_record_free(TESK_MODEL_RECORD** model);

// Records owned by the handle or the metadata whose content other codec
// units fill; each freer accepts a null record.
int tesk_meta_log_free(TESK_META_LOG** log);
int tesk_trans_free(TESK_TRANS** trans);
int tesk_stream_id_free(TESK_STREAM_ID** sid);
int tesk_framing_free(TESK_FRAMING** framing);
int tesk_grid_store_free(TESK_GRID_STORE** store);
int tesk_region_free(TESK_REGION_DEF** region);
int tesk_atx_mode_free(TESK_ATX_MODE** mode);
