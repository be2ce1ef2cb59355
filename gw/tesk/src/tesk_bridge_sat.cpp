// Bridge of satellite corrections into the SSR generation store.
#include "tesk/tesk_bridge_sat.h"

#include <cstring>

#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_sys.h"
#include "tesk_bridge_internal.h"

using tesk_detail::each_sat;
using tesk_detail::satellite_number;

namespace {

// Visits the set bits of a signal mask from lowest to highest. A bit that GnssSigOfBit cannot map
// to a frequency and signal index is skipped, so f only sees mapped bits.
template <typename F>
void each_signal(int sys, uint32_t mask, F f) {
    while (mask) {
        // ctz picks the lowest set bit and the next line clears it, so the loop runs once per set
        // bit; mask 0b1010 yields bit 1, then bit 3.
        const int bit = __builtin_ctz(mask);
        mask &= mask - 1;
        int frq = 0, sig = 0;
        if (GnssSigOfBit(sys, bit, &frq, &sig)) f(bit, frq, sig);
    }
}

// Further signals of the same frequency from the quality record: each gets
// the previous value plus its own offset.
template <typename F>
void further_signals(const TLW_TESK_USE_STATES* st, int type, int sys, int slot, int frq, int sig, double value,
                     F add) {
    // Without a quality section and its table there are no further signals, and only the primary
    // value is emitted.
    if (!st->qix.present || !st->qix.table) return;
    const TESK_QIX_ITEM* q = st->qix.item(sys, slot);
    if (!q) return;  // no quality record for this satellite
    // Offsets accumulate in increasing bit order. With a base of 1.0 and offsets 0.2 and 0.3 for
    // two more signals on the same frequency, the values added are 1.2, then 1.5. The base signal
    // itself and signals of other frequencies are skipped.
    each_signal(sys, q->sig_mask[type], [&](int bit, int f2, int s2) {
        if (f2 != frq || s2 == sig) return;
        value += static_cast<double>(q->q[type][bit]);
        add(f2, s2, value);
    });
}

// Continuous integer of a phase-bias record at the key's epoch.
int32_t unwrap(TLW_TESK_PB_ENTRY* en, const TESK_PB_RECORD& rec, uint32_t epoch, uint32_t epochs_per_week) {
    // d is the number of epochs since the stored record. When epochs_per_week is set, d is reduced
    // modulo the week so a rollover still gives a small forward gap: with 10 epochs per week, a
    // stored epoch of 9 and a new epoch of 1, d = ((-8 % 10) + 10) % 10 = 2.
    int64_t d = static_cast<int64_t>(epoch) - en->epoch;
    if (epochs_per_week) d = ((d % epochs_per_week) + epochs_per_week) % epochs_per_week;
    const int w = rec.width;
    // A same or older epoch, a gap beyond rec.gap, or a width outside 1..31 starts a new integer
    // run. The wrap count is cleared and resets is bumped; the caller later sends resets as the
    // reference ambiguity sequence.
    if (d <= 0 || d > rec.gap || w < 1 || w > 31) {
        en->wraps = 0;
        ++en->resets;
    } else {
        // r is the shortest signed step between the old and new w-bit values. For w = 4, last 14
        // and n 1: diff & 15 = 3, so r = 3. sdiff is -13, so r > 0 with sdiff < 0 means the
        // counter wrapped upward and wraps becomes 1.
        const uint32_t diff = static_cast<uint32_t>(rec.n) - static_cast<uint32_t>(en->last);
        const uint32_t m = (uint32_t{1} << w) - 1;
        int32_t r = static_cast<int32_t>(diff & m);
        if (r >= static_cast<int32_t>(uint32_t{1} << (w - 1))) r -= static_cast<int32_t>(uint32_t{1} << w);
        const int64_t sdiff = static_cast<int64_t>(rec.n) - en->last;
        if (r > 0 && sdiff < 0)
            ++en->wraps;
        else if (r < 0 && sdiff > 0)
            --en->wraps;
    }
    en->last = rec.n;
    en->epoch = static_cast<int32_t>(epoch);
    // An unusable width returns the raw integer without unwrapping.
    if (w < 1 || w > 31) return rec.n;
    // The result is n + wraps * 2^w, computed in unsigned arithmetic so it wraps modulo 2^32.
    // Continuing the example, 1 + 1 * 16 = 17.
    return static_cast<int32_t>(static_cast<uint32_t>(rec.n) + static_cast<uint32_t>(en->wraps) * (uint32_t{1} << w));
}

}  // namespace

// Returns -1 only for a null state, epoch or key. An absent clock section returns 0 with nothing
// added. Each listed, non-excluded satellite with a record adds one clock item carrying the key,
// the IOD and every clock coefficient.
int GnssrSSR_TESK2Clocks(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                         const GnssrSSRGenKey* key, const uint64_t* excl) {
    if (!st || !e || !key) return -1;
    if (!st->clock.present) return 0;
    each_sat(st->clock, excl, [&](int sys, int slot, const TESK_CLOCK_ITEM& it) {
        GnssrSSRGenClock item{};
        item.key = *key;
        item.iod = static_cast<uint32_t>(it.iod);
        std::memcpy(item.c, it.clock, sizeof item.c);
        GnssrSSRGenAddClock(c, e, sys, satellite_number(sys, slot), &item);
    });
    return 0;
}

// Same contract as the clock bridge: -1 on a null state, epoch or key, and 0 otherwise.
int GnssrSSR_TESK2Orbits(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                         const GnssrSSRGenKey* key, const uint64_t* excl) {
    if (!st || !e || !key) return -1;
    if (!st->orbit.present) return 0;
    each_sat(st->orbit, excl, [&](int sys, int slot, const TESK_ORBIT_ITEM& it) {
        GnssrSSRGenOrbit item{};
        item.key = *key;
        item.iod = static_cast<uint32_t>(it.iod);
        // Only sizeof it.orbit bytes are copied, and the rest of item.v keeps the zeros from
        // item{}.
        std::memcpy(item.v, it.orbit, sizeof it.orbit);  // rates stay 0
        GnssrSSRGenAddOrbit(c, e, sys, satellite_number(sys, slot), &item);
    });
    return 0;
}

// Unlike the clock and orbit bridges, null arguments return 0 here rather than -1. Only the first
// high-rate value is forwarded.
int GnssrSSR_TESK2HrClocks(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                           const GnssrSSRGenKey* key, const uint64_t* excl) {
    if (!st || !e || !key || !st->highrate.present || !st->highrate.table) return 0;
    each_sat(st->highrate, excl, [&](int sys, int slot, const TESK_HR_ITEM& it) {
        GnssrSSRGenHrClock item{};
        item.key = *key;
        item.c = it.values[0];
        GnssrSSRGenAddHrClock(c, e, sys, satellite_number(sys, slot), &item);
    });
    return 0;
}

// Adds one code bias per mapped signal, then the further signals of quality type 0 for the same
// frequency, each with its running sum.
int GnssrSSR_TESK2Cbs(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                      const GnssrSSRGenKey* key, const uint64_t* excl) {
    if (!st || !e || !key || !st->code_bias.present) return 0;
    each_sat(st->code_bias, excl, [&](int sys, int slot, const TESK_CB_ITEM& it) {
        const int sat = satellite_number(sys, slot);
        each_signal(sys, it.sig_mask, [&](int bit, int frq, int sig) {
            GnssrSSRGenCodeBias item{};
            item.key = *key;
            item.bias = it.bias[bit];
            GnssrSSRGenAddCodeBias(c, e, sys, sat, frq, sig, &item);
            further_signals(st, 0, sys, slot, frq, sig, item.bias, [&](int f2, int s2, double v) {
                item.bias = v;
                GnssrSSRGenAddCodeBias(c, e, sys, sat, f2, s2, &item);
            });
        });
    });
    return 0;
}

// The group timing of the key gives the epochs per week. A zero interval gives 0, which turns off
// week wrapping in unwrap.
int GnssrSSR_TESK2Pbs(const TLW_TESK_USE_STATES* st, GnssrSSRGenEpoch* e, GnssrSSRGenControl* c,
                      const GnssrSSRGenKey* key, Eph_Gnss_Ctls* ephs, TLW_TESK_PB_SAT**** table, int ref_amb,
                      const uint64_t* excl) {
    if (!st || !e || !key || !st->phase_bias.present) return 0;
    uint32_t interval = 0, offset = 0;
    uint16_t age = 0;
    GnssrSSRGenGetGroupTiming(c, key, &interval, &offset, &age);
    const uint32_t epochs_per_week = interval ? SSRGEN_WEEK_SECONDS / interval : 0;
    each_sat(st->phase_bias, excl, [&](int sys, int slot, const TESK_PB_ITEM& it) {
        const int sat = satellite_number(sys, slot);
        int chn = 0;
        // System 1 needs the frequency channel from the ephemeris for its wavelength. Without
        // ephs, or with an unknown or out-of-range channel, the whole satellite is skipped. Other
        // systems keep chn at 0.
        if (sys == 1) {
            if (!ephs) return;
            chn = kx_eph_gnss_get_glo_frq(ephs, sat);
            if (chn == GLO_CHN_UNKNOWN || chn < GLO_CHN_MIN || chn > GLO_CHN_MAX) return;
        }
        each_signal(sys, it.sig_mask, [&](int bit, int frq, int sig) {
            const TESK_PB_RECORD& rec = it.pb[bit];
            int32_t n = rec.n;
            int32_t sequence = 0;
            // With a table, n is unwrapped against the state kept per system, slot, frequency and
            // signal, and sequence is that entry's reset count. Without a table, the raw n and
            // sequence 0 are used. If no entry can be had, only this signal is dropped.
            if (table) {
                TLW_TESK_PB_SAT* holder = nullptr;
                TLW_TESK_PB_ENTRY* en = nullptr;
                if (GnssrSSR_GetPbCtlEntry(table, sys, slot, frq, sig, &holder, &en) != 0) return;
                n = unwrap(en, rec, key->epoch, epochs_per_week);
                sequence = en->resets;
            }
            GnssrSSRGenPhaseBias item{};
            item.key = *key;
            std::memcpy(item.indicators, rec.item_words, sizeof item.indicators);
            // The metric bias is wavelength × scale × the integer.
            item.bias = GnssWavelength(sys, frq, chn) * rec.scale * n;
            GnssrSSRGenAddPhaseBias(c, e, sys, sat, frq, sig, &item);
            // Further signals copy the primary item, so they keep its key and indicators, and only
            // the bias changes.
            further_signals(st, 1, sys, slot, frq, sig, item.bias, [&](int f2, int s2, double v) {
                GnssrSSRGenPhaseBias more = item;
                more.bias = v;
                GnssrSSRGenAddPhaseBias(c, e, sys, sat, f2, s2, &more);
            });
            // At most one reference ambiguity is sent per primary signal, with fixed constant
            // fields. Further signals get none.
            if (ref_amb) {
                GnssrSSRGenRa ra{};
                ra.key = *key;
                ra.sequence = static_cast<uint32_t>(sequence);
                ra.net_fixed = 3;
                ra.integrator_fixed = 0;
                ra.net_tracked = 3;
                ra.value = 0.0;
                GnssrSSRGenAddRa(c, e, sys, sat, frq, sig, &ra);
            }
        });
    });
    return 0;
}

// Builds the phase-bias state lazily: the outer satellite table, a holder per satellite, its
// frequency × signal rows, then the entry, each new object zero-initialised. The parameter bit
// indexes the satellite slot. Out-of-range indices or an allocation failure return -1 with both
// outputs null; objects made before a failure stay in place.
int GnssrSSR_GetPbCtlEntry(TLW_TESK_PB_SAT**** table, int sys, int bit, int frq, int sig, TLW_TESK_PB_SAT** holder,
                           TLW_TESK_PB_ENTRY** entry) {
    if (holder) *holder = nullptr;
    if (entry) *entry = nullptr;
    if (!table || sys < 0 || sys >= GNSS_SYS_COUNT || bit < 0 || bit >= GNSS_SAT_COUNT[sys] || frq < 0 ||
        frq >= GNSS_FRQ_COUNT[sys] || sig < 0 || sig >= GNSS_SIG_COUNT[sys][frq])
        return -1;
    if (!*table && GnssTabNewSatTable(reinterpret_cast<void**>(table), sizeof(TLW_TESK_PB_SAT*), nullptr) != 0)
        return -1;
    TLW_TESK_PB_SAT*& h = (*table)[sys][bit];
    if (!h) {
        h = new (std::nothrow) TLW_TESK_PB_SAT{};
        if (!h) return -1;
    }
    if (!h->rows &&
        GnssTabNewSysSigRows(reinterpret_cast<void**>(&h->rows), sys, sizeof(TLW_TESK_PB_ENTRY*), nullptr) != 0)
        return -1;
    TLW_TESK_PB_ENTRY*& en = h->rows[frq][sig];
    if (!en) {
        en = new (std::nothrow) TLW_TESK_PB_ENTRY{};
        if (!en) return -1;
    }
    if (holder) *holder = h;
    if (entry) *entry = en;
    return 0;
}

// Releases in reverse of GnssrSSR_GetPbCtlEntry: entries, each holder's rows, the holder, and last
// the outer table. Rows must go before their holder, whose pointer owns them.
void GnssrSSR_FreePbCtl(TLW_TESK_PB_CTL* ctl) {
    if (!ctl || !ctl->sats) return;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
        for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) {
            TLW_TESK_PB_SAT*& h = ctl->sats[sys][slot];
            if (!h) continue;
            if (h->rows)
                for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f)
                    for (int s = 0; s < GNSS_SIG_COUNT[sys][f]; ++s) delete h->rows[f][s];
            GnssTabFree(reinterpret_cast<void**>(&h->rows));
            delete h;
            h = nullptr;
        }
    GnssTabFree(reinterpret_cast<void**>(&ctl->sats));
}
