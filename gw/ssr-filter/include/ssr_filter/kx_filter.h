// Filter object of the SSR state space: one state store with its state-type
// flags, filter parameters, definition index and the filter-ID index that
// maps models, satellites, signals and sites to state sets. Parameter blocks.
// Results: 0 or a 25xxx code (or the system layer's lock codes).
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_state_types.h"
#include "ssr_filter/kx_states.h"
#include "system/tlw_sys_sync.h"

enum : int {
    KXFILTER_NO_MEMORY = 25002,
    KXFILTER_NO_BLOCK = 25004,
    KXFILTER_BAD_BLOCK_TYPE = 25022,
    KXFILTER_HANDED_OVER = 25038,
    KXFILTER_NOT_IN_REF_LIST = 25039,
};

struct KXFilterIDs;
struct KXFilterModelParameters;

// Parameter block: header of four uint16 (code, type, count, element size),
// then count zeroed elements. Types 1 and 4: one double per element; 2, 5
// and 6: (variance, time constant) pairs.
struct KXFilterParamBlock {
    uint16_t code;
    uint16_t type;
    uint16_t count;
    uint16_t size;
};
// The elements follow the head directly, so doubles among them stay aligned.
static_assert(sizeof(KXFilterParamBlock) == 8, "parameter block head is 8 bytes");
inline void* KXFilterParamBlockData(KXFilterParamBlock* b) { return b + 1; }

int KXFilterNewParamBlock(KXFilterParamBlock** b, uint16_t code, uint16_t type, uint16_t count, uint16_t size);
void KXFilterFreeParamBlock(KXFilterParamBlock** b);
// Variances of the block's elements into the DynArr of doubles at *arr
// (created when null).
int KXFilterParamBlockToArray(const KXFilterParamBlock* b, double** arr);
int KXFilterParamBlockFirst(const KXFilterParamBlock* b, double* out);

struct KXFilterSatFilterParameters {
    uint64_t reg_iono;
    KXFilterParamBlock* blocks[6];
};
struct KXFilterParamRecord {
    KXFilterParamBlock* blocks[4];  // the lists' records own 1, 4 and 3 blocks
};

struct KXFilterFilterParameters {
    TLWHandle* lock;
    KXFilterSatFilterParameters*** sats;  // 8 rows: row 0 of one element, row g+1 per satellite number
    KXFilterParamBlock* blocks[5];
    KXFilterParamRecord** lists[3];  // DynArrs of owned records (growth step 4), null while empty
};

// What the last rebuild of the filter-ID index from the store read, when
// the store's sets were 1 .. count in list order straight from a one-pass
// snapshot copy (KXStatesCopyProof) and every entry could be made; zero
// otherwise. A later rebuild whose store was since only added to, then
// copied again with each record's definition and identifiers kept, and
// whose index was not changed since, would make the same index.
struct KXFilterIdsSource {
    const KXStates* store;
    uint64_t serial;       // the store's (KXStatesChanges)
    uint64_t reshape;      // the store's reshape count after the rebuild
    uint64_t ids_changes;  // the filter's after the rebuild
    uint32_t count;
    uint32_t keep[3];  // sat_keep_level, kind_b_keep and kind_b_sat_keep it cleared with
};

// The site-satellite ionosphere block a generator refresh left at the end
// of the filter's store (sets head + 1 .. head + count, their filter IDs set),
// with what it was made from, while a later refresh from the same source may
// keep it in place (KXStatesClearHead); zero when none may be kept.
struct KXFilterSiteSatBlock {
    uint32_t valid;
    uint32_t head;   // sets before the block
    uint32_t count;  // sets of the block
    uint32_t sites;  // sites whose IDs and track-fix marks it gave
    uint32_t definition;
    uint32_t states;    // per set
    uint32_t id_calls;  // index changes its IDs counted
    uint16_t own_week;  // the own epoch its sets hold
    double own_seconds;
    const void* epoch;  // merged epoch and change number of its source
    uint64_t stamp;
    uint64_t masks[GNSS_SYS_COUNT];
    uint32_t site_count;  // sites of the source
    // The store's and index's counters when the refresh ended.
    uint64_t serial;
    uint64_t layout;
    uint64_t reshape;
    uint64_t content;
    uint64_t ids_changes;
    uint64_t kept;  // refreshes that kept it
};

constexpr int KX_DEF_INDEX_COUNT = 51;
struct KXFilterDefIndex {
    int32_t entry[KX_DEF_INDEX_COUNT];  // 0: completed model setups; 1..50 definition per state type
};

struct KXFilter {
    TLWHandle* lock;
    char* name;
    KXFilterStateFlags* flags;
    KXFilterModelParameters* model_params;
    KXFilterFilterParameters* filter_params;
    KXStates* states;
    KXFilterIDs* ids;
    void* amb_links;  // optional ambiguity-link registry; nothing here creates it
    KXFilterDefIndex* def_index;
    uint32_t nondisp_capacity;
    uint32_t iono_capacity;
    uint32_t obs_term_capacity;
    uint32_t kind_b_keep;
    uint32_t kind_b_sat_keep;
    uint32_t sat_keep_level;
    uint32_t borrowed_obs_arrays;
    // Counts every change of the filter-ID index by its setters, clear
    // operations and the getters that hand out writable parts of it.
    uint64_t ids_changes;
    KXFilterIdsSource ids_source;
    uint64_t ids_rebuilds_skipped;  // rebuilds that found the index already made
    KXFilterSiteSatBlock site_sat_block;
};

int KXFilterNewFilterX(KXFilter** f, const char* name, KXStates* states, int no_lock);
int KXFilterFreeFilter(KXFilter** f);
int KXFilterLock(KXFilter* f);
int KXFilterUnlock(KXFilter* f);
int64_t KXFilterGpsTimeToMs(uint32_t week, double seconds, double resolution);
// Frees a model-parameter holder with every record it holds (and the
// records' references to their attached models) and nulls the handle; 0.
int KXFilterFreeModelParameters(KXFilterModelParameters** p);

int KXFilterNewFilterParameters(KXFilterFilterParameters** p);
int KXFilterFreeFilterParameters(KXFilterFilterParameters** p);
int KXFilterNewSatFilterParameters(KXFilterFilterParameters* p, int row, int column);
int KXFilterSetSatRegionalIonoFilterParameters(KXFilterFilterParameters* p, int row, int column, uint64_t value);

// Filter-ID index. Satellites as system (0..6) and 0-based slot, signals as
// frequency index and signal in frequency, sites as 0-based numbers.
// Setters: 0 or 25002; getters: the set number, 0 when anything is absent.
int KXFilterSetGlobalIonoId(KXFilter* f, int32_t set);
int KXFilterSetGlobalTropoId(KXFilter* f, int32_t set);
int KXFilterSetRegionalTropoId(KXFilter* f, int32_t set);
int KXFilterSetRegionalDatumId(KXFilter* f, int32_t set);
int32_t KXFilterGetGlobalIonoId(const KXFilter* f);
int32_t KXFilterGetGlobalTropoId(const KXFilter* f);
int32_t KXFilterGetRegionalTropoId(const KXFilter* f);

int KXFilterSetSatOrbitId(KXFilter* f, int g, int slot, int32_t set);
int KXFilterSetSatClockId(KXFilter* f, int g, int slot, int32_t set);
int KXFilterSetSatHrClockId(KXFilter* f, int g, int slot, int32_t set);
int KXFilterSetSatGlobalIonoId(KXFilter* f, int g, int slot, int32_t set);
int KXFilterSetSatRegionalIonoId(KXFilter* f, int g, int slot, int32_t set);
int32_t KXFilterGetSatOrbitId(const KXFilter* f, int g, int slot);
int32_t KXFilterGetSatClockId(const KXFilter* f, int g, int slot);
int32_t KXFilterGetSatHrClockId(const KXFilter* f, int g, int slot);
int32_t KXFilterGetSatGlobalIonoId(const KXFilter* f, int g, int slot);
int32_t KXFilterGetSatRegionalIonoId(const KXFilter* f, int g, int slot);

int KXFilterSetSatCodeBiasId(KXFilter* f, int g, int slot, int frq, int sig, int32_t set);
int KXFilterSetSatPhaseBiasId(KXFilter* f, int g, int slot, int frq, int sig, int32_t set);
int KXFilterSetSatRaId(KXFilter* f, int g, int slot, int frq, int sig, int32_t set);
int32_t KXFilterGetSatCodeBiasId(const KXFilter* f, int g, int slot, int frq, int sig);
int32_t KXFilterGetSatPhaseBiasId(const KXFilter* f, int g, int slot, int frq, int sig);
int32_t KXFilterGetSatRaId(const KXFilter* f, int g, int slot, int frq, int sig);

int KXFilterSetSiteTropoId(KXFilter* f, int site, int32_t set);
int KXFilterSetSiteSatIonoId(KXFilter* f, int site, int g, int slot, int32_t set);
// KXFilterSetSiteSatIonoId for each satellite of the slot masks (one per
// system) at one site, systems in order and slots ascending, with the next
// of `sets`; stops at the first error.
int KXFilterSetSiteSatIonoIds(KXFilter* f, int site, const uint64_t* masks, const int32_t* sets);

int KXFilterFreeFilterIDs(KXFilter* f);

// Clearing the index; with remove != 0 the referenced sets are removed from
// the store too (the caller holds the store's lock). The variants for all
// records of a kind clear without removing sets.
int KXFilterResetFilterIDs(KXFilter* f);
// KXFilterResetFilterIDs that keeps the site-satellite ionosphere entries
// when keep_site_sats; KXFilterDropSiteSatIonoIds clears them afterwards as
// the reset would have (counted with it).
int KXFilterResetFilterIDsX(KXFilter* f, int keep_site_sats);
void KXFilterDropSiteSatIonoIds(KXFilter* f);
int KXFilterClearGlobalIds(KXFilter* f, int remove);
int KXFilterClearRegionalIds(KXFilter* f, int remove);
int KXFilterClearSatIds(KXFilter* f, int g, int slot, int remove, int force);
int KXFilterClearGnssSatIds(KXFilter* f, int g);
int KXFilterClearAllSatIds(KXFilter* f);
int KXFilterClearSiteIds(KXFilter* f, int site, int remove);
int KXFilterClearAllSiteIds(KXFilter* f);
int KXFilterClearSiteSatIonoId(KXFilter* f, int site, int g, int slot, int remove);
int KXFilterClearGroupIds(KXFilter* f, int g, int group, int remove);
int KXFilterClearGnssGroupIds(KXFilter* f, int g);
int KXFilterClearAllGroupIds(KXFilter* f);
int KXFilterClearKindAIds(KXFilter* f, int record, int remove, int* progress);
int KXFilterClearKindASatIds(KXFilter* f, int record, int g, int slot, int remove);
int KXFilterClearAllKindAIds(KXFilter* f);
int KXFilterClearKindBIds(KXFilter* f, int record, int remove, int* progress, int force);
int KXFilterClearKindBSatIds(KXFilter* f, int record, int g, int slot, int remove, int force);
int KXFilterClearAllKindBIds(KXFilter* f);
int KXFilterClearKindCIds(KXFilter* f, int record, int remove);
int KXFilterClearAllKindCIds(KXFilter* f);
