// Collection of an SSR generation store for one output time: the merge of
// the groups' slots into one epoch, the collection options (fixed-ambiguity
// filters, due groups only, filling bias signals), the conversion of the
// merged epoch into state sets of the control's filter, and the bias signal
// masks per satellite.
#pragma once

#include <cstdint>

#include "ssr_filter/ssr_gen.h"

// Owned by the caller, made by the merge on first use and reused; free it
// with GnssrSSRGenFreeMergedEpoch. Its epoch is the merge's output: change
// it through the functions of ssr_gen.h only (the merge keeps its copy of
// the site-satellite ionosphere tables while their change number stays).
// The merge's record of the slots its site-satellite ionosphere tables came
// from: while the same slots, unchanged (change number and masks), are
// merged into an epoch unchanged since, the copy stays and is not redone.
struct GnssrSSRGenSiteIonoSources {
    static constexpr int kMax = 4;
    struct Source {
        uint64_t stamp;
        uint64_t masks[SSRGEN_SYS];
    };
    Source source[kMax];
    uint32_t count;              // slots with site-satellite ionosphere, in merge order
    uint8_t valid;               // the record describes the epoch's tables
    uint8_t present;             // the epoch's flag after the copy
    uint64_t stamp;              // the epoch's change number after the copy
    uint64_t masks[SSRGEN_SYS];  // the epoch's masks after the copy
};

// The same for the bias tables (code bias, phase bias, reference ambiguity).
struct GnssrSSRGenBiasSources {
    static constexpr int kMax = 4;
    struct Source {
        uint64_t stamp;
        uint64_t masks[3][SSRGEN_SYS];
    };
    Source source[kMax];
    uint32_t count;                 // slots with biases, in merge order
    uint8_t valid;                  // the record describes the epoch's tables
    uint8_t present[3];             // the epoch's flags after the copy
    uint64_t stamp;                 // the epoch's change number after the copy
    uint64_t masks[3][SSRGEN_SYS];  // the epoch's masks after the copy
};

struct GnssrSSRGenMergedEpoch {
    uint32_t week;
    int32_t seconds;
    GnssrSSRGenEpoch* epoch;
    GnssrSSRGenSiteIonoSources site_iono;
    GnssrSSRGenBiasSources biases;
};

struct GnssrSSRGenCollectOptions {
    uint8_t integrator_fixed;  // keep only satellites with an integrator-fixed reference ambiguity
    uint8_t net_fixed;         // keep only satellites with a net-fixed reference ambiguity
    uint8_t due_groups_only;   // merge only the groups whose epoch grid holds the time
    uint8_t fill_signals;      // complete the bias signals of each satellite
    uint64_t integrator_fixed_sats[SSRGEN_SYS];
    uint64_t net_fixed_sats[SSRGEN_SYS];
    uint32_t allowed_signals[SSRGEN_SYS];
};

// Orbit and clock issue of data of one satellite (GnssSatTable element).
struct GnssrSSRGenIods {
    uint16_t orbit;
    uint16_t clock;
};

// The merge of the groups' slots of the time (the caller holds the control's
// owner lock, ssr_filter/ssr_gen.h, which guards the rings it reads; the
// locked variant takes the control's own lock besides, against another merge).
int GnssrSSRGenMergeGroupEpochs(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count,
                                const int* include, uint32_t week, double seconds, GnssrSSRGenMergedEpoch** merged);
int GnssrSSRGenMergeGroupEpochsNoLock(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count,
                                      const int* include, uint32_t week, double seconds,
                                      GnssrSSRGenMergedEpoch** merged);
int GnssrSSRGenCollectEpoch(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count,
                            const int* include, uint32_t week, double seconds, GnssrSSRGenMergedEpoch** merged,
                            GnssrSSRGenCollectOptions* options);
// Frees the merged record with every component of its epoch; nulls it.
void GnssrSSRGenFreeMergedEpoch(GnssrSSRGenMergedEpoch** merged);

// Refills the filter's state store from the merged epoch and rebuilds its
// filter-ID index. iods: GnssSatTable of GnssrSSRGenIods (may be null);
// clock_masks: seven satellite masks (may be null). The caller holds the
// control's owner lock (ssr_filter/ssr_gen.h), which guards the filter, its
// store and the track-fix set written here.
// The sets of the site-satellite ionosphere the last refresh added stay in
// place while the merged epoch's tables and the store are unchanged since
// (KXStatesClearHead); so whoever writes the store between two refreshes uses
// the store's operations, or counts values written straight into X with
// KXStatesValuesWritten.
int GnssrSSRGenStatesFromEpoch(GnssrSSRGenControl* c, uint32_t week, const GnssrSSRGenMergedEpoch* merged,
                               GnssrSSRGenIods** iods, KXTrackFixSet** trackfix, uint64_t* clock_masks, double seconds);
// code and phase: GnssSatTable of uint32 signal masks.
int GnssrSSRGenGetBiasSignalMasks(GnssrSSRGenControl* c, const GnssrSSRGenMergedEpoch* merged, uint32_t** code,
                                  uint32_t** phase, const uint64_t* sats);
// Epoch of an item: its group's grid time of the key's epoch number, in the
// week of the collection time or a neighbouring one.
int GnssrSSRGenItemEpoch(const GnssrSSRGenControl* c, const GnssrSSRGenKey* key, uint32_t week, uint32_t seconds,
                         uint32_t* out_week, double* out_seconds);
int GnssrSSRGenSatsWithIntegratorFixedRa(GnssrSSRGenCollectOptions* o, const GnssrSSRGenEpoch* e);
int GnssrSSRGenSatsWithNetFixedRa(GnssrSSRGenCollectOptions* o, const GnssrSSRGenEpoch* e);
int GnssrSSRGenAndSatMasks(GnssrSSRGenEpoch* e, const uint64_t* masks);
int GnssrSSRGenAndSysSatMasks(GnssrSSRGenEpoch* e, int g, uint64_t mask);
int GnssrSSRGenFillSignals(const GnssrSSRGenCollectOptions* o, GnssrSSRGenControl* c, GnssrSSRGenEpoch* e);
