// Records of the filter-ID index (state-set numbers by model, satellite,
// signal, site and the further record kinds). Every part is created on first
// use; a set number of 0 means no set.
#pragma once

#include <cstdint>

#include "kx_gnss_tables.h"
#include "ssr_filter/kx_states.h"

struct KXFilterGlobalIds {
    int32_t iono;
    int32_t tropo;
};

struct KXFilterRegionalIds {
    int32_t datum;
    int32_t iono;
    int32_t tropo;
};

struct KXFilterSatIds {
    int32_t orbit;
    int32_t clock;
    int32_t hr_clock;
    int32_t sat_iono;
    int32_t reg_iono;
    int32_t sixth;
    int32_t** code_bias;  // signal rows of the system
    int32_t** code_bias2;
    int32_t** phase_bias;
    int32_t** phase_bias2;
    int32_t** ref_amb;
    int32_t* frq_pcv;  // one per frequency
    int32_t* frq_gdv;
    uint32_t sig_mask;
    int32_t** sixth_sig;
};

struct KXFilterSatRecord {
    uint64_t masks[GNSS_SYS_COUNT];
    KXFilterSatIds*** table;  // [system][slot]
};

struct KXFilterSiteIds {
    int32_t ids[4];  // the third is the site troposphere
    int32_t** sat;   // [system][slot]: site-satellite ionosphere
    uint64_t masks[GNSS_SYS_COUNT];
};

// Per-satellite tables of a kind-A or kind-B record, indexed [system][slot]
// and holding the signal rows of that satellite.
struct KXFilterSatSigTable {
    int32_t*** rows[GNSS_SYS_COUNT];  // rows[g][slot] -> signal rows, or null
};

struct KXFilterKindAIds {
    int32_t gnss[GNSS_SYS_COUNT];
    uint64_t sat_masks[GNSS_SYS_COUNT];
    uint32_t sig_masks[GNSS_SYS_COUNT];
    int32_t** sig[4][GNSS_SYS_COUNT];  // four tables by (system, frequency, signal)
    KXFilterSatSigTable sat_sig[2];    // two tables by (system, slot, frequency, signal)
};

struct KXFilterKindBIds {
    int32_t entry;
    int32_t gnss[GNSS_SYS_COUNT];
    uint64_t sat_masks[GNSS_SYS_COUNT];
    uint32_t sig_masks[GNSS_SYS_COUNT];
    int32_t** sig[4][GNSS_SYS_COUNT];
    KXFilterSatSigTable sat_sig[4];
    int32_t glo[2][3];
};

struct KXFilterKindCIds {
    int32_t entry;
    int32_t* frq[4][GNSS_SYS_COUNT];  // four tables by (system, frequency)
};

struct KXFilterGroupIds {
    int32_t* arrays[3];  // indexed by the set bits of mask, in bit order
    int32_t entries[2];
    uint8_t mask;
};

struct KXFilterIDs {
    KXFilterGlobalIds* global;
    KXFilterRegionalIds* regional;
    KXFilterSatRecord* sats;
    // DynArrs of owned record pointers, null until first used; sites is
    // indexed by the 0-based site number.
    KXFilterKindAIds** kind_a;
    KXFilterKindBIds** kind_b;
    KXFilterSiteIds** sites;
    KXFilterKindCIds** kind_c;
    uint64_t group_masks[GNSS_SYS_COUNT];
    KXFilterGroupIds*** groups;  // [system][group]
};

struct KXFilter;

// Parts of the index created on demand: 0, or 25002 when memory runs out
// or the satellite or site is outside the tables.
int KXFilterGetSatIds(KXFilter* f, int g, int slot, KXFilterSatIds** out);
int KXFilterGetSatCodeBiasIds(KXFilter* f, int g, int slot, int32_t*** out);
int KXFilterGetSatPhaseBiasIds(KXFilter* f, int g, int slot, int32_t*** out);
int KXFilterGetSatRaIds(KXFilter* f, int g, int slot, int32_t*** out);
int KXFilterGetSiteIds(KXFilter* f, int site, KXFilterSiteIds** out);
int KXFilterGetSiteSatIds(KXFilter* f, int site, KXFilterSiteIds** out);

// Free one per-satellite record with its signal tables, or one group record
// with its three arrays, and null the pointer; 0.
int KXFilterFreeSatIds(KXFilterSatIds** rec);
int KXFilterFreeGroupIds(KXFilterGroupIds** rec);
