// Track-fix sets.
#include "ssr_filter/kx_trackfix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "kx_gnss_tables.h"
#include "system/tlw_sys_guard.h"

using namespace kxgnss;

namespace {

constexpr double kRadToCentiDeg = GNSS_RAD_TO_DEG * 100.0;
constexpr double kRadToCentiArcmin = GNSS_RAD_TO_DEG * 60.0 * 100.0;

inline uint64_t bit64(int i) { return uint64_t(1) << i; }

// Bits set in a signal mask, without a library call on targets without a
// population-count instruction.
inline int popcount32(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return int((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

template <typename T>
void free_entries(T*** table) {
    if (!table) return;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (int s = 0; s < GNSS_SAT_COUNT[g]; ++s) std::free(table[g][s]);
    std::free(table);
}

KXTrackFixSite* new_site() {
    auto* s = static_cast<KXTrackFixSite*>(std::calloc(1, sizeof(KXTrackFixSite)));
    if (!s) return nullptr;
    s->entries = new_sat_table<KXTrackFixSiteEntry*>();
    if (!s->entries) {
        std::free(s);
        return nullptr;
    }
    return s;
}

void free_site(KXTrackFixSite* s) {
    if (!s) return;
    free_entries(s->entries);
    std::free(s);
}

// Grows the bitmap and the site list to m sites.
int grow_to(KXTrackFixSet* set, uint32_t m) {
    if (m <= set->site_count) return 0;
    const uint32_t oldWords = (set->site_count + 63) / 64;
    const uint32_t words = (m + 63) / 64;
    if (words > oldWords) {
        void* p = std::realloc(set->bitmap, sizeof(uint64_t) * words);
        if (!p) return KXTRACKFIX_NO_MEMORY;
        set->bitmap = static_cast<uint64_t*>(p);
        std::memset(set->bitmap + oldWords, 0, sizeof(uint64_t) * (words - oldWords));
    }
    const uint32_t have = DynArrCount(set->sites);
    if (have < m && DynArrReserveT(&set->sites, m - have)) return KXTRACKFIX_NO_MEMORY;
    for (uint32_t i = have; i < m; ++i) {
        KXTrackFixSite* s = new_site();
        if (!s) return KXTRACKFIX_NO_MEMORY;
        (void)DynArrAppendT(&set->sites, &s);  // room reserved above
    }
    set->site_count = m;
    return 0;
}

inline void dec8(uint8_t& c) {
    if (c) --c;
}
inline void dec16(uint16_t& c) {
    if (c) --c;
}
inline void inc8(uint8_t& c) {
    if (c < 255) ++c;
}
inline void inc16(uint16_t& c) {
    if (c < 65535) ++c;
}

void count(KXTrackFixSite* s, int g, int which, int delta) {
    if (delta > 0) {
        inc8(s->counters[g][which]);
        inc16(s->totals[which]);
    } else {
        dec8(s->counters[g][which]);
        dec16(s->totals[which]);
    }
}

struct Where {
    KXTrackFixSite* site = nullptr;
    KXTrackFixSiteEntry* entry = nullptr;
    int slot = 0;
    bool seen = false;  // satellite already marked at the site this epoch
};

// Grows the set when needed, marks the site as touched and allocates the
// site entry of the satellite.
int touch(KXTrackFixSet* set, uint32_t site, int g, int sat, Where* w) {
    if (!set) return KXTRACKFIX_NO_SET;
    if (g < 0 || g >= GNSS_SYS_COUNT) return KXTRACKFIX_BAD_SATELLITE;
    w->slot = sat - GNSS_FIRST_PRN[g];
    if (!valid_sat(g, w->slot)) return KXTRACKFIX_BAD_SATELLITE;
    if (site >= set->site_count) {
        const int rc = KXTrackFixGrowSet(set, site);
        if (rc != 0) return rc;
    }
    set->bitmap[site / 64] |= bit64(int(site % 64));
    w->site = set->sites[site];
    w->site->clean[g] &= ~bit64(w->slot);  // the caller writes the entry
    KXTrackFixSiteEntry*& e = w->site->entries[g][w->slot];
    if (!e && !(e = static_cast<KXTrackFixSiteEntry*>(std::calloc(1, sizeof(KXTrackFixSiteEntry)))))
        return KXTRACKFIX_NO_MEMORY;
    w->entry = e;
    w->seen = (w->site->sats[g] & bit64(w->slot)) != 0;
    return 0;
}

void mark_at_site(KXTrackFixSite* s, int g, int slot) {
    s->sats[g] |= bit64(slot);
    s->sats2[g] |= bit64(slot);
}

KXTrackFixNetEntry* net_entry(const KXTrackFixSet* set, int g, int slot) {
    return set->network && set->network->entries ? set->network->entries[g][slot] : nullptr;
}

int16_t mean16(int16_t mean, int n, double x) { return int16_t(std::floor((double(mean) * n + x) / (n + 1) + 0.5)); }

// Running mean of azimuths in 0.01 degree (x in 0..36000), averaged across
// north when the new value and the mean lie on both sides of it.
uint16_t mean_azimuth(uint16_t azimuth, int n, double x) {
    const double mean = azimuth;
    double m;
    if (n == 0) {
        m = std::floor(x);
    } else if (std::fabs(x - mean) > 18000.0) {
        const double a = mean < x ? mean + 36000.0 : mean;
        const double b = mean < x ? x : x + 36000.0;
        m = std::floor((a * n + b) / (n + 1) + 0.5);
        if (m > 36000.0) m -= 36000.0;
    } else {
        m = std::floor((mean * n + x) / (n + 1) + 0.5);
    }
    return uint16_t(m);
}

}  // namespace

int KXTrackFixNewSetX(KXTrackFixSet** out, uint32_t site_count, int no_lock) {
    KXTrackFixFreeSet(out);
    auto* set = static_cast<KXTrackFixSet*>(std::calloc(1, sizeof(KXTrackFixSet)));
    if (!set) return KXTRACKFIX_NO_MEMORY;
    if (!no_lock) {
        const int rc = TLWCreateRWLock(nullptr, &set->lock);
        if (rc != 0) {
            KXTrackFixFreeSet(&set);
            return rc;
        }
    }
    set->network = static_cast<KXTrackFixNetwork*>(std::calloc(1, sizeof(KXTrackFixNetwork)));
    // The site list grows by 4 entries (growth field 3).
    if (!set->network || !(set->network->entries = new_sat_table<KXTrackFixNetEntry*>()) ||
        DynArrNewT(&set->sites, 3) || grow_to(set, site_count > 1 ? site_count : 1) != 0) {
        KXTrackFixFreeSet(&set);
        return KXTRACKFIX_NO_MEMORY;
    }
    set->ready = 1;
    *out = set;
    return 0;
}

int KXTrackFixNewSet(KXTrackFixSet** set, uint32_t site_count) { return KXTrackFixNewSetX(set, site_count, 0); }

int KXTrackFixFreeSet(KXTrackFixSet** pset) {
    if (!pset || !*pset) return 0;
    KXTrackFixSet* set = *pset;
    for (uint32_t i = 0; i < DynArrCount(set->sites); ++i) free_site(set->sites[i]);
    DynArrFreeT(&set->sites);
    std::free(set->bitmap);
    if (set->network) {
        free_entries(set->network->entries);
        std::free(set->network);
    }
    if (set->lock) TLWCloseRWLock(&set->lock);
    std::free(set);
    *pset = nullptr;
    return 0;
}

int KXTrackFixGrowSet(KXTrackFixSet* set, uint32_t site) {
    if (!set) return KXTRACKFIX_NO_SET;
    if (site == 0xFFFFFFFFu) return KXTRACKFIX_NO_MEMORY;
    return grow_to(set, site + 1);
}

namespace {

// A site's marks and counts of the epoch cleared (its entries stay).
void reset_site(KXTrackFixSite* s) {
    std::memset(s->sats, 0, sizeof s->sats);
    std::memset(s->sats2, 0, sizeof s->sats2);
    std::memset(s->counters, 0, sizeof s->counters);
    std::memset(s->totals, 0, sizeof s->totals);
}

// KXTrackFixResetSet of the epoch, the flags and the network, with the sites
// from `first` on; the caller gives the sites before it their fields.
void reset_from(KXTrackFixSet* set, int32_t week, double seconds, uint32_t first) {
    set->week = week;
    set->seconds = seconds;
    set->flags &= uint16_t(~6u);
    for (uint32_t i = first; i < DynArrCount(set->sites); ++i) reset_site(set->sites[i]);
    std::memset(set->network->sats, 0, sizeof set->network->sats);
    std::memset(set->network->sats2, 0, sizeof set->network->sats2);
}

}  // namespace

int KXTrackFixResetSet(KXTrackFixSet* set, int32_t week, double seconds) {
    if (!set) return KXTRACKFIX_NO_SET;
    std::memset(set->bitmap, 0, sizeof(uint64_t) * ((set->site_count + 63) / 64));
    reset_from(set, week, seconds, 0);
    return 0;
}

namespace {

// The marks of KXTrackFixAddSat, KXTrackFixSetTracked and KXTrackFixSetFixed
// at the place touch found.
int add_sat_at(KXTrackFixSet* set, const Where& w, int g, double elevation, double azimuth, double angle1,
               double angle2) {
    if (!w.seen) {
        *w.entry = KXTrackFixSiteEntry{};
        count(w.site, g, 0, +1);
    }
    mark_at_site(w.site, g, w.slot);
    const double el = elevation * kRadToCentiDeg;
    const double az = azimuth * kRadToCentiDeg;
    const double a1 = angle1 * kRadToCentiArcmin;
    const double a2 = angle2 * kRadToCentiArcmin;
    w.entry->elevation = int16_t(std::floor(el + 0.5));
    w.entry->azimuth = uint16_t(int32_t(std::floor(az + 0.5)));
    w.entry->angle1 = int16_t(std::floor(a1 + 0.5));
    w.entry->angle2 = int16_t(std::floor(a2 + 0.5));

    KXTrackFixNetEntry*& ne = set->network->entries[g][w.slot];
    if (!ne && !(ne = static_cast<KXTrackFixNetEntry*>(std::calloc(1, sizeof(KXTrackFixNetEntry)))))
        return KXTRACKFIX_NO_MEMORY;
    if (!(set->network->sats[g] & bit64(w.slot))) *ne = KXTrackFixNetEntry{};
    set->network->sats[g] |= bit64(w.slot);
    set->network->sats2[g] |= bit64(w.slot);

    const int n = ne->samples;
    ne->elevation = mean16(ne->elevation, n, el);
    ne->angle1 = mean16(ne->angle1, n, a1);
    ne->angle2 = mean16(ne->angle2, n, a2);
    ne->azimuth = mean_azimuth(ne->azimuth, n, az < 0.0 ? az + 36000.0 : az);
    if (ne->samples < 65535) ++ne->samples;
    return 0;
}

// A site's tracked mark of signal bit b in the network entry (null when it
// could not be made): a second site tracking it marks it as multi-site.
void mark_net_tracked(KXTrackFixNetEntry* ne, uint32_t b, bool dualUp) {
    if (!ne) return;
    if (dualUp) ++ne->sites_dual;
    if (!(ne->tracked & b))
        ne->tracked |= b;
    else
        ne->tracked2 |= b;
}

void set_tracked_at(KXTrackFixSet* set, const Where& w, int g, uint32_t b, int flag) {
    KXTrackFixNetEntry* ne = net_entry(set, g, w.slot);
    bool dualUp = false;
    if (!w.seen) {
        *w.entry = KXTrackFixSiteEntry{};
        count(w.site, g, 0, +1);
        mark_at_site(w.site, g, w.slot);
        if (!flag) return;
        w.entry->tracked |= b;
    } else {
        const int f0 = frequencies_of(g, w.entry->tracked);
        if (flag)
            w.entry->tracked |= b;
        else
            w.entry->tracked &= ~b;
        const int f1 = frequencies_of(g, w.entry->tracked);
        if (!flag) {
            if (f0 == 2 && f1 == 1) {
                count(w.site, g, 1, -1);
                if (ne && ne->sites_dual > 0) --ne->sites_dual;
            }
            return;
        }
        if (f0 == 1 && f1 == 2) {
            count(w.site, g, 1, +1);
            dualUp = true;
        }
    }
    mark_net_tracked(ne, b, dualUp);
}

void set_fixed_at(KXTrackFixSet* set, const Where& w, int g, uint32_t b, int flag) {
    if (!w.seen) {
        *w.entry = KXTrackFixSiteEntry{};
        mark_at_site(w.site, g, w.slot);
    }
    KXTrackFixNetEntry* ne = net_entry(set, g, w.slot);
    const int f0 = frequencies_of(g, w.entry->fixed);
    if (flag) {
        w.entry->fixed |= b;
        const int f1 = frequencies_of(g, w.entry->fixed);
        if (f0 == 0) {
            count(w.site, g, 2, +1);
            if (ne) ++ne->sites_fixed;
        }
        if (f0 == 1 && f1 == 2) {
            count(w.site, g, 3, +1);
            if (ne) ++ne->sites_fixed_dual;
        }
        if (ne) ne->fixed |= b;
    } else {
        w.entry->fixed &= ~b;
        const int f1 = frequencies_of(g, w.entry->fixed);
        if (f0 == 2 && f1 == 1) {
            count(w.site, g, 3, -1);
            if (ne && ne->sites_fixed_dual > 0) --ne->sites_fixed_dual;
        }
        if (f0 == 1 && f1 == 0) {
            count(w.site, g, 2, -1);
            if (ne && ne->sites_fixed > 0) --ne->sites_fixed;
        }
    }
}

// A signal's tracked or fixed mark, with the checks of the public calls.
template <void (*Mark)(KXTrackFixSet*, const Where&, int, uint32_t, int)>
int mark_signal(KXTrackFixSet* set, uint32_t site, int g, int sat, int frq, int sig, int flag) {
    if (set && g >= 0 && g < GNSS_SYS_COUNT && !valid_sig(g, frq, sig)) return KXTRACKFIX_BAD_SATELLITE;
    Where w;
    const int rc = touch(set, site, g, sat, &w);
    if (rc != 0) return rc;
    Mark(set, w, g, 1u << sig_bit(g, frq, sig), flag);
    return 0;
}

}  // namespace

int KXTrackFixAddSat(KXTrackFixSet* set, uint32_t site, int g, int sat, double elevation, double azimuth, double angle1,
                     double angle2) {
    Where w;
    const int rc = touch(set, site, g, sat, &w);
    return rc != 0 ? rc : add_sat_at(set, w, g, elevation, azimuth, angle1, angle2);
}

int KXTrackFixSetTracked(KXTrackFixSet* set, uint32_t site, int g, int sat, int frq, int sig, int flag) {
    return mark_signal<set_tracked_at>(set, site, g, sat, frq, sig, flag);
}

int KXTrackFixSetFixed(KXTrackFixSet* set, uint32_t site, int g, int sat, int frq, int sig, int flag) {
    return mark_signal<set_fixed_at>(set, site, g, sat, frq, sig, flag);
}

namespace {

// A mean of zero angles stays zero: the marks without angles then skip the
// division (same result bit for bit).
int16_t mean16_of_zero(int16_t mean, int n) { return mean ? mean16(mean, n, 0.0) : int16_t(0); }

// The satellite's network entry, made when missing and started afresh by
// the epoch's first mark; null when it could not be made.
KXTrackFixNetEntry* net_entry_marked(KXTrackFixSet* set, int g, int slot) {
    KXTrackFixNetwork* net = set->network;
    KXTrackFixNetEntry*& ne = net->entries[g][slot];
    if (!ne && !(ne = static_cast<KXTrackFixNetEntry*>(std::calloc(1, sizeof(KXTrackFixNetEntry))))) return nullptr;
    if (!(net->sats[g] & bit64(slot))) *ne = KXTrackFixNetEntry{};
    net->sats[g] |= bit64(slot);
    net->sats2[g] |= bit64(slot);
    return ne;
}

// The means and sample count of `marks` marks with zero angles. Each mark
// moves the means the same way, so marks of several sites may come in any
// order. Means of zero angles stay zero: once they are, the marks only
// count (saturating as one by one).
void net_zero_angle_marks(KXTrackFixNetEntry* ne, uint32_t marks) {
    for (; marks && (ne->elevation | ne->angle1 | ne->angle2 | ne->azimuth); --marks) {
        const int n = ne->samples;
        ne->elevation = mean16_of_zero(ne->elevation, n);
        ne->angle1 = mean16_of_zero(ne->angle1, n);
        ne->angle2 = mean16_of_zero(ne->angle2, n);
        ne->azimuth = ne->azimuth ? mean_azimuth(ne->azimuth, n, 0.0) : uint16_t(0);
        if (ne->samples < 65535) ++ne->samples;
    }
    ne->samples = uint16_t(std::min<uint64_t>(uint64_t(ne->samples) + marks, 65535));
}

// The network entry's part of KXTrackFixAddSat with zero angles; null when
// the entry could not be made.
KXTrackFixNetEntry* net_mark_without_angles(KXTrackFixSet* set, int g, int slot) {
    KXTrackFixNetEntry* ne = net_entry_marked(set, g, slot);
    if (ne) net_zero_angle_marks(ne, 1);
    return ne;
}

// KXTrackFixAddSat with zero angles followed by set_tracked_at and
// set_fixed_at of the first signal of each of the first `frequencies`
// frequencies, at the place touch found. The frequency counts of the
// entry's masks are kept as the marks go instead of being counted again
// for each mark. `ne` is the satellite's network entry after
// net_mark_without_angles, null when it could not be made.
int add_sat_fixed_with(const Where& w, int g, int frequencies, KXTrackFixNetEntry* ne) {
    KXTrackFixSiteEntry* e = w.entry;
    if (!w.seen) {
        *e = KXTrackFixSiteEntry{};
        count(w.site, g, 0, +1);
    }
    mark_at_site(w.site, g, w.slot);
    e->elevation = 0;
    e->azimuth = 0;
    e->angle1 = 0;
    e->angle2 = 0;

    int rc = ne ? 0 : KXTRACKFIX_NO_MEMORY;
    const FrequencyMasks& masks = frequency_masks();
    const uint32_t* bits = masks.bits[g];
    int tracked = w.seen ? frequencies_of(g, e->tracked) : 0;
    int fixed = w.seen ? frequencies_of(g, e->fixed) : 0;
    for (int fr = 0; fr < frequencies; ++fr) {
        const uint32_t b = fr < GNSS_FRQ_COUNT[g] ? masks.first[g][fr] : 0;
        if (!b) {
            rc = KXTRACKFIX_BAD_SATELLITE;
            continue;
        }
        const bool newTracked = !(e->tracked & bits[fr]);
        e->tracked |= b;
        const bool dualUp = newTracked && tracked == 1;
        if (dualUp) count(w.site, g, 1, +1);
        tracked += newTracked;
        mark_net_tracked(ne, b, dualUp);
        const bool newFixed = !(e->fixed & bits[fr]);
        e->fixed |= b;
        if (fixed == 0) {
            count(w.site, g, 2, +1);
            if (ne) ++ne->sites_fixed;
        }
        if (newFixed && fixed == 1) {
            count(w.site, g, 3, +1);
            if (ne) ++ne->sites_fixed_dual;
        }
        fixed += newFixed;
        if (ne) ne->fixed |= b;
    }
    return rc;
}

// Signals add_sat_fixed_with marks for a satellite not yet seen at the site
// when every one of its marks is new: the first signal of each of the first
// `frequencies` (at least one) frequencies, each outside the frequencies
// before it. 0 when that is not so.
uint32_t new_sat_fixed_signals(int g, int frequencies) {
    if (frequencies < 1 || frequencies > GNSS_FRQ_COUNT[g]) return 0;
    const FrequencyMasks& masks = frequency_masks();
    uint32_t all = 0;
    for (int fr = 0; fr < frequencies; ++fr) {
        const uint32_t b = masks.first[g][fr];
        if (!b || (masks.bits[g][fr] & all)) return 0;
        all |= b;
    }
    return all;
}

// Counter `which` of a site raised k times, as k calls of count(+1).
void count_up(KXTrackFixSite* s, int g, int which, uint32_t k) {
    s->counters[g][which] = uint8_t(std::min<uint32_t>(s->counters[g][which] + k, 255));
    s->totals[which] = uint16_t(std::min<uint32_t>(s->totals[which] + k, 65535));
}

// The counters of `fresh` satellites new at a site with every mark new:
// each is seen and fixed, and with two or more frequencies tracked and fixed
// on two.
void count_new_sats(KXTrackFixSite* s, int g, uint32_t fresh, int frequencies) {
    count_up(s, g, 0, fresh);
    count_up(s, g, 2, fresh);
    if (frequencies > 1) {
        count_up(s, g, 1, fresh);
        count_up(s, g, 3, fresh);
    }
}

}  // namespace

int KXTrackFixAddSatFixed(KXTrackFixSet* set, uint32_t site, int g, int sat, int frequencies) {
    Where w;
    const int rc = touch(set, site, g, sat, &w);
    return rc != 0 ? rc : add_sat_fixed_with(w, g, frequencies, net_mark_without_angles(set, g, w.slot));
}

int KXTrackFixAddSatsFixed(KXTrackFixSet* set, uint32_t site, const uint64_t* masks, int frequencies) {
    int first = 0;
    for (int g = 0; masks && g < GNSS_SYS_COUNT; ++g) {
        // The satellites new at the site get their marks directly and their
        // counts all at once: each mark is new, each count goes up once.
        const uint32_t all = new_sat_fixed_signals(g, frequencies);
        const uint32_t* signals = frequency_masks().first[g];
        uint32_t fresh = 0;
        KXTrackFixSite* at_site = nullptr;
        for (uint64_t m = masks[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            Where w;
            int rc = touch(set, site, g, slot + GNSS_FIRST_PRN[g], &w);
            KXTrackFixNetEntry* ne = rc == 0 ? net_mark_without_angles(set, g, slot) : nullptr;
            if (ne && all && !w.seen) {
                *w.entry = KXTrackFixSiteEntry{};
                w.entry->tracked = w.entry->fixed = all;
                mark_at_site(w.site, g, slot);
                for (int fr = 0; fr < frequencies; ++fr) mark_net_tracked(ne, signals[fr], fr == 1);
                ++ne->sites_fixed;
                if (frequencies > 1) ++ne->sites_fixed_dual;
                ne->fixed |= all;
                at_site = w.site;
                ++fresh;
            } else if (rc == 0) {
                rc = add_sat_fixed_with(w, g, frequencies, ne);
            }
            if (rc != 0 && first == 0) first = rc;
        }
        if (fresh) count_new_sats(at_site, g, fresh, frequencies);
    }
    return first;
}

namespace {

// The network entry's share of `sites` marks of a satellite new at each of
// those sites (the direct marks of KXTrackFixAddSatsFixed), counted once:
// each site raises the same counters by one, and a signal tracked at a
// second site, or at one site besides an earlier mark, is multi-site.
void net_new_site_marks(KXTrackFixNetEntry* ne, const uint32_t* signals, int frequencies, uint32_t all,
                        uint32_t sites) {
    for (int fr = 0; fr < frequencies; ++fr) {
        const uint32_t b = signals[fr];
        if ((ne->tracked & b) || sites > 1) ne->tracked2 |= b;
        ne->tracked |= b;
    }
    // int16 counters wrap as the single increments do.
    const auto raise = [sites](int16_t& c) { c = int16_t(uint16_t(uint16_t(c) + uint16_t(sites))); };
    if (frequencies > 1) {
        raise(ne->sites_dual);
        raise(ne->sites_fixed_dual);
    }
    raise(ne->sites_fixed);
    ne->fixed |= all;
}

// Whether the marks of sites 0 .. sites - 1 can take the batched path: every
// satellite within its system, each marked system's signals new for a
// satellite (new_sat_fixed_signals), every marked site within the set and
// every network entry there. `any` gets the satellites marked at some
// site, `all` the signals per system.
bool sites_batchable(KXTrackFixSet* set, uint32_t sites, const uint64_t* masks, int frequencies, uint64_t* any,
                     uint32_t* all) {
    if (!set || !masks || !set->network || !set->network->entries) return false;
    uint32_t last = 0;
    for (uint32_t k = 0; k < sites; ++k) {
        uint64_t used = 0;
        for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
            const uint64_t m = masks[size_t(k) * GNSS_SYS_COUNT + g];
            any[g] |= m;
            used |= m;
        }
        if (used) last = k + 1;
    }
    if (last > set->site_count) return false;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        all[g] = 0;
        if (!any[g]) continue;
        if (GNSS_SAT_COUNT[g] < 64 && (any[g] >> GNSS_SAT_COUNT[g])) return false;
        if (!(all[g] = new_sat_fixed_signals(g, frequencies))) return false;
        KXTrackFixNetEntry** row = set->network->entries[g];
        for (uint64_t m = any[g]; m; m &= m - 1) {
            KXTrackFixNetEntry*& ne = row[__builtin_ctzll(m)];
            if (!ne && !(ne = static_cast<KXTrackFixNetEntry*>(std::calloc(1, sizeof(KXTrackFixNetEntry)))))
                return false;
        }
    }
    return true;
}

}  // namespace

int KXTrackFixAddSitesSatsFixed(KXTrackFixSet* set, uint32_t sites, const uint64_t* masks, int frequencies) {
    uint64_t any[GNSS_SYS_COUNT] = {};
    uint32_t all[GNSS_SYS_COUNT];
    if (!sites_batchable(set, sites, masks, frequencies, any, all)) {
        int first = 0;
        for (uint32_t k = 0; masks && k < sites; ++k) {
            const int rc = KXTrackFixAddSatsFixed(set, k, masks + size_t(k) * GNSS_SYS_COUNT, frequencies);
            if (rc != 0 && first == 0) first = rc;
        }
        return first;
    }
    // Per site the site's own marks; the network entries' shares of the
    // satellites new at a site are counted and made once per satellite.
    uint32_t fresh_at[GNSS_SYS_COUNT][64];
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (uint64_t m = any[g]; m; m &= m - 1) fresh_at[g][__builtin_ctzll(m)] = 0;
    int first = 0;
    for (uint32_t k = 0; k < sites; ++k) {
        const uint64_t* mk = masks + size_t(k) * GNSS_SYS_COUNT;
        KXTrackFixSite* s = nullptr;
        for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
            if (!mk[g]) continue;
            if (!s) {
                set->bitmap[k / 64] |= bit64(int(k % 64));
                s = set->sites[k];
                if (s->clean_frequencies != frequencies) {
                    std::memset(s->clean, 0, sizeof s->clean);
                    s->clean_frequencies = frequencies;
                }
            }
            const uint64_t seen = mk[g] & s->sats[g];  // marked at the site before
            KXTrackFixSiteEntry fresh_entry{};
            fresh_entry.tracked = fresh_entry.fixed = all[g];
            uint64_t fresh = mk[g] & ~seen;
            // Entries that hold the mark already are not touched.
            const uint64_t held = fresh & s->clean[g];
            uint32_t fresh_count = 0;
            for (uint64_t m = held; m; m &= m - 1) ++fresh_at[g][__builtin_ctzll(m)];
            fresh_count += uint32_t(__builtin_popcountll(held));
            KXTrackFixSiteEntry** row = (mk[g] & ~held) ? s->entries[g] : nullptr;
            for (uint64_t m = mk[g] & ~held; m; m &= m - 1) {
                const int slot = __builtin_ctzll(m);
                KXTrackFixSiteEntry*& e = row[slot];
                if (!e && !(e = static_cast<KXTrackFixSiteEntry*>(std::calloc(1, sizeof(KXTrackFixSiteEntry))))) {
                    if (first == 0) first = KXTRACKFIX_NO_MEMORY;
                    fresh &= ~bit64(slot);
                    continue;
                }
                if (seen & bit64(slot)) {
                    // The marks one by one.
                    s->clean[g] &= ~bit64(slot);
                    const Where w{s, e, slot, true};
                    const int rc = add_sat_fixed_with(w, g, frequencies, net_mark_without_angles(set, g, slot));
                    if (rc != 0 && first == 0) first = rc;
                    continue;
                }
                *e = fresh_entry;
                s->clean[g] |= bit64(slot);
                ++fresh_at[g][slot];
                ++fresh_count;
            }
            if (fresh_count) {
                s->sats[g] |= fresh;
                s->sats2[g] |= fresh;
                count_new_sats(s, g, fresh_count, frequencies);
            }
        }
    }
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        const uint32_t* signals = frequency_masks().first[g];
        for (uint64_t m = any[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            const uint32_t n = fresh_at[g][slot];
            if (!n) continue;
            KXTrackFixNetEntry* ne = net_entry_marked(set, g, slot);  // made by sites_batchable
            net_zero_angle_marks(ne, n);
            net_new_site_marks(ne, signals, frequencies, all[g], n);
        }
    }
    return first;
}

int KXTrackFixGetSatStatus(const KXTrackFixSet* set, uint32_t site, int g, int sat, uint32_t* tracked, uint32_t* fixed,
                           int* n_tracked, int* n_fixed, int* n_tracked_multi) {
    uint32_t t = 0, fx = 0;
    const KXTrackFixSiteEntry* e = nullptr;
    int slot = -1;
    if (set && g >= 0 && g < GNSS_SYS_COUNT && site < set->site_count &&
        (set->bitmap[site / 64] & bit64(int(site % 64)))) {
        slot = sat - GNSS_FIRST_PRN[g];
        if (slot >= 0 && slot < GNSS_SAT_COUNT[g] && (e = set->sites[site]->entries[g][slot])) {
            t = e->tracked;
            fx = e->fixed;
        }
    }
    if (tracked) *tracked = t;
    if (fixed) *fixed = fx;
    if (n_tracked) *n_tracked = popcount32(t);
    if (n_fixed) *n_fixed = popcount32(fx);
    if (n_tracked_multi) {
        const KXTrackFixNetEntry* ne = e ? net_entry(set, g, slot) : nullptr;
        *n_tracked_multi = ne ? popcount32(t & ne->tracked2) : 0;
    }
    return 0;
}

int KXTrackFixGetSatFixedCount(const KXTrackFixSet* set, uint32_t site, int g, int slot) {
    if (!set || g < 0 || g >= GNSS_SYS_COUNT || site >= set->site_count ||
        !(set->bitmap[site / 64] & bit64(int(site % 64))) || slot < 0 || slot >= GNSS_SAT_COUNT[g])
        return 0;
    return KXTrackFixSiteSatFixedCount(set->sites[site], g, slot);
}

int KXTrackFixGetSiteStatus(const KXTrackFixSet* set, uint32_t site, int g, uint8_t* sats, uint8_t* dual_tracked,
                            uint8_t* fixed, uint8_t* dual_fixed) {
    if (!set) return KXTRACKFIX_NO_SET;
    if (site >= set->site_count) return KXTRACKFIX_BAD_SITE;
    if (!set->ready) return KXTRACKFIX_NOT_READY;
    if (!(set->bitmap[site / 64] & bit64(int(site % 64)))) return KXTRACKFIX_SITE_NOT_TOUCHED;
    const KXTrackFixSite* s = set->sites[site];
    // Only the counters asked for are read.
    uint8_t* const out[4] = {sats, dual_tracked, fixed, dual_fixed};
    const bool one = g >= 0 && g < GNSS_SYS_COUNT;
    for (int k = 0; k < 4; ++k)
        if (out[k]) *out[k] = one ? s->counters[g][k] : uint8_t(s->totals[k] > 255 ? 255 : s->totals[k]);
    return 0;
}

namespace {

// Copies the entries of the satellites in masks, visiting only their bits (a
// site holds a few dozen of the 291 slots); false when memory runs out.
template <typename T>
bool copy_entries(T*** dst, T* const* const* src, const uint64_t* masks) {
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        const uint64_t m = GNSS_SAT_COUNT[g] < 64 ? masks[g] & ((uint64_t(1) << GNSS_SAT_COUNT[g]) - 1) : masks[g];
        if (!m) continue;
        T* const* from = src[g];
        T** to = dst[g];
        for (uint64_t b = m; b; b &= b - 1) {
            const int s = __builtin_ctzll(b);
            if (!from[s]) continue;
            if (!to[s] && !(to[s] = static_cast<T*>(std::calloc(1, sizeof(T))))) return false;
            *to[s] = *from[s];
        }
    }
    return true;
}

// copy_entries of a site's marked satellites, but for the entries that hold
// the same batched mark at both ends; the destination's clean marks follow.
bool copy_site_entries(KXTrackFixSite* d, const KXTrackFixSite* s) {
    if (d->clean_frequencies != s->clean_frequencies) {
        std::memset(d->clean, 0, sizeof d->clean);
        d->clean_frequencies = s->clean_frequencies;
    }
    uint64_t rest[GNSS_SYS_COUNT];
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        rest[g] = s->sats[g] & ~(s->clean[g] & d->clean[g]);
        // The copied entries are clean where the source's are.
        d->clean[g] = (d->clean[g] & ~rest[g]) | (s->clean[g] & rest[g]);
    }
    if (copy_entries(d->entries, s->entries, rest)) return true;
    std::memset(d->clean, 0, sizeof d->clean);  // some entries were not copied
    return false;
}

}  // namespace

int KXTrackFixCopySet(KXTrackFixSet** pdst, KXTrackFixSet* src) {
    if (!src) return KXTRACKFIX_NO_SOURCE;
    if (!pdst) return KXTRACKFIX_NO_SET;
    // A set made without a lock has nothing to take; a lock that exists but
    // cannot be taken fails the copy with the system layer's code.
    TLWReadGuard src_lock(src->lock, kTLWDeferLock);
    if (src->lock) {
        if (const int lrc = src_lock.lock(); lrc != 0) return lrc;
    }
    int rc = 0;
    if (!*pdst) rc = KXTrackFixNewSet(pdst, src->site_count);
    if (rc != 0) return rc;
    KXTrackFixSet* dst = *pdst;
    TLWWriteGuard dst_lock(dst->lock, kTLWDeferLock);
    if (dst->lock) {
        if (const int lrc = dst_lock.lock(); lrc != 0) return lrc;
    }
    rc = grow_to(dst, src->site_count);
    if (rc == 0) {
        // The source's sites get every field reset would clear from the
        // copy; only the destination's further sites are reset.
        const uint32_t words = (src->site_count + 63) / 64;
        std::memcpy(dst->bitmap, src->bitmap, sizeof(uint64_t) * words);
        std::memset(dst->bitmap + words, 0, sizeof(uint64_t) * ((dst->site_count + 63) / 64 - words));
        reset_from(dst, src->week, src->seconds, src->site_count);
        for (uint32_t i = 0; i < src->site_count; ++i) {
            const KXTrackFixSite* s = src->sites[i];
            KXTrackFixSite* d = dst->sites[i];
            if (rc != 0) {  // memory ran out: the rest as reset leaves them
                reset_site(d);
                continue;
            }
            std::memcpy(d->sats, s->sats, sizeof d->sats);
            std::memcpy(d->sats2, s->sats2, sizeof d->sats2);
            std::memcpy(d->counters, s->counters, sizeof d->counters);
            std::memcpy(d->totals, s->totals, sizeof d->totals);
            if (!copy_site_entries(d, s)) rc = KXTRACKFIX_NO_MEMORY;
        }
        if (rc == 0) {
            std::memcpy(dst->network->sats, src->network->sats, sizeof dst->network->sats);
            std::memcpy(dst->network->sats2, src->network->sats2, sizeof dst->network->sats2);
            if (!copy_entries(dst->network->entries, src->network->entries, src->network->sats))
                rc = KXTRACKFIX_NO_MEMORY;
        }
    }
    return rc;
}

const KXTrackFixSite* KXTrackFixTouchedSite(const KXTrackFixSet* set, uint32_t site) {
    if (!set || site >= set->site_count || !(set->bitmap[site / 64] & bit64(int(site % 64)))) return nullptr;
    return set->sites[site];
}

int KXTrackFixSiteSatFixedCount(const KXTrackFixSite* site, int g, int slot) {
    if (!site || g < 0 || g >= GNSS_SYS_COUNT || slot < 0 || slot >= GNSS_SAT_COUNT[g]) return 0;
    // An entry holding the batched mark has one fixed signal a frequency:
    // the entry itself is not read.
    if (site->clean[g] & bit64(slot)) return site->clean_frequencies;
    const KXTrackFixSiteEntry* e = site->entries[g][slot];
    return e ? popcount32(e->fixed) : 0;
}
