// Track-fix sets: per epoch, which satellites are seen at which sites of a
// network, on which signals they are tracked and have their ambiguities
// fixed, with per-site counts and a network-wide summary per satellite.
//
// Angles are given in radians and kept as 16-bit integers: elevation and
// azimuth in 0.01 degree, the two further angles in 0.01 arc-minute.
// Satellites are given by system index and satellite number; signals by
// frequency index and signal in frequency. Results: 0 or a 33xxx code.
#pragma once

#include <cstdint>

#include "ssr_filter/kx_states.h"
#include "system/tlw_sys_sync.h"

enum : int {
    KXTRACKFIX_NO_MEMORY = 33001,
    KXTRACKFIX_BAD_SITE = 33004,
    KXTRACKFIX_NOT_READY = 33005,
    KXTRACKFIX_SITE_NOT_TOUCHED = 33006,
    KXTRACKFIX_NO_SOURCE = 33007,
    KXTRACKFIX_NO_SET = 33012,
    KXTRACKFIX_BAD_SATELLITE = 33013,  // satellite or signal outside the tables
};

struct KXTrackFixSiteEntry {
    int16_t elevation;
    int16_t angle1;
    uint16_t azimuth;
    int16_t angle2;
    uint32_t tracked;
    uint32_t fixed;
    uint16_t word;  // cleared when the entry is (re)started
};

struct KXTrackFixNetEntry {
    int16_t elevation;  // running means
    int16_t angle1;
    uint16_t azimuth;  // 0..36000
    int16_t angle2;
    uint32_t tracked;  // at one or more sites
    uint32_t fixed;    // at one or more sites
    uint16_t samples;
    uint32_t tracked2;         // at two or more sites
    int16_t sites_dual;        // sites tracking it on two or more frequencies
    int16_t sites_fixed;       // sites with it fixed on at least one frequency
    int16_t sites_fixed_dual;  // sites with it fixed on two or more frequencies
};

// Counter order per system: satellites, tracked on two or more frequencies,
// fixed on at least one, fixed on two or more.
struct KXTrackFixSite {
    uint64_t sats[7];
    uint64_t sats2[7];
    KXTrackFixSiteEntry*** entries;  // [system][slot], kept across epochs
    uint8_t counters[7][4];
    uint16_t totals[4];  // over all systems; saturated to 255 only on output
    // Satellites whose entry holds just the batched mark of
    // `clean_frequencies` frequencies (KXTrackFixAddSitesSatsFixed: no
    // angles, the first signal of each frequency tracked and fixed, word 0)
    // and was written by nothing else since. The same batched mark, and a
    // copy between two such entries, leave the entry untouched. Kept by the
    // functions below; write entries through them only.
    uint64_t clean[7];
    int32_t clean_frequencies;
};

struct KXTrackFixNetwork {
    uint64_t sats[7];
    uint64_t sats2[7];
    KXTrackFixNetEntry*** entries;  // [system][slot]
};

struct KXTrackFixSet {
    int32_t week;
    double seconds;
    uint32_t site_count;
    uint64_t* bitmap;        // bit k: site k touched this epoch
    KXTrackFixSite** sites;  // DynArr, growth step 4: one record per site
    KXTrackFixNetwork* network;
    uint16_t ready;
    uint16_t flags;  // bit 0 owner asks for marks; bit 1 site-satellite ionosphere marks; bit 2 phase-bias marks
    TLWHandle* lock;
};

int KXTrackFixNewSetX(KXTrackFixSet** set, uint32_t site_count, int no_lock);
int KXTrackFixNewSet(KXTrackFixSet** set, uint32_t site_count);
int KXTrackFixFreeSet(KXTrackFixSet** set);
int KXTrackFixGrowSet(KXTrackFixSet* set, uint32_t site);
int KXTrackFixResetSet(KXTrackFixSet* set, int32_t week, double seconds);
int KXTrackFixAddSat(KXTrackFixSet* set, uint32_t site, int g, int sat, double elevation, double azimuth, double angle1,
                     double angle2);
int KXTrackFixSetTracked(KXTrackFixSet* set, uint32_t site, int g, int sat, int frq, int sig, int flag);
int KXTrackFixSetFixed(KXTrackFixSet* set, uint32_t site, int g, int sat, int frq, int sig, int flag);
// KXTrackFixAddSat without angles, then the first signal of each of the first
// `frequencies` frequencies tracked and fixed, in frequency order: what a
// site's satellite of the network is marked with, in one lookup.
int KXTrackFixAddSatFixed(KXTrackFixSet* set, uint32_t site, int g, int sat, int frequencies);
// KXTrackFixAddSatFixed for every satellite of the slot masks (one per
// system) at one site, systems in order and slots ascending; the first
// error, the other satellites marked all the same.
int KXTrackFixAddSatsFixed(KXTrackFixSet* set, uint32_t site, const uint64_t* masks, int frequencies);
int KXTrackFixGetSatStatus(const KXTrackFixSet* set, uint32_t site, int g, int sat, uint32_t* tracked, uint32_t* fixed,
                           int* n_tracked, int* n_fixed, int* n_tracked_multi);
// KXTrackFixGetSatStatus's count of fixed signals alone, the satellite given
// by its slot in the system (satellite number less the system's first).
int KXTrackFixGetSatFixedCount(const KXTrackFixSet* set, uint32_t site, int g, int slot);
// g above 6 gives the totals over all systems.
int KXTrackFixGetSiteStatus(const KXTrackFixSet* set, uint32_t site, int g, uint8_t* sats, uint8_t* dual_tracked,
                            uint8_t* fixed, uint8_t* dual_fixed);
int KXTrackFixCopySet(KXTrackFixSet** dst, KXTrackFixSet* src);

// KXTrackFixAddSatsFixed for sites 0 .. sites - 1 in order, site k with the
// slot masks masks[k * GNSS_SYS_COUNT ..] (a site without satellites stays
// untouched): the same set and the first error of those calls. The network
// entry of a satellite is updated once for all its sites.
int KXTrackFixAddSitesSatsFixed(KXTrackFixSet* set, uint32_t sites, const uint64_t* masks, int frequencies);

// Readers that look up many satellites of one site: the site's record when
// the site was touched this epoch (else null), and the count of fixed signals
// of one of its satellites by slot. KXTrackFixSiteSatFixedCount(
// KXTrackFixTouchedSite(set, site), g, slot) is KXTrackFixGetSatFixedCount(
// set, site, g, slot); a null site gives 0.
const KXTrackFixSite* KXTrackFixTouchedSite(const KXTrackFixSet* set, uint32_t site);
int KXTrackFixSiteSatFixedCount(const KXTrackFixSite* site, int g, int slot);
