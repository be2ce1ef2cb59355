// Core control, use state and receiver of the observation-model tests and
// benchmark: the GPS broadcast orbits of 2010-07-01 (synthetic GLONASS sets
// on request), a values-only state store with its filter, and a receiver at
// 50 S, 160 E, 500 m, where the six satellites of those orbits all stand
// above the horizon at kSec. The caller adds definitions (`definition`), sets
// and satellites.
#pragma once

#include <cmath>
#include <cstring>

#include "ephemeris_testing/brdc1820_gps.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_consts.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_states.h"

namespace obsmodel_scene {

constexpr double kLat = 48.0 * GNSS_DEG_TO_RAD, kLon = 11.0 * GNSS_DEG_TO_RAD, kHgt = 500.0;
// The receiver: at kSec satellites 2, 5, 7, 15, 24 and 29 stand 1.3, 38,
// 1.8, 31, 1.5 and 65 degrees high there (at 48 N, 11 E all are below the
// horizon, and no place sees all six much higher).
constexpr double kRcvLat = -50.0 * GNSS_DEG_TO_RAD, kRcvLon = 160.0 * GNSS_DEG_TO_RAD;
constexpr int kWeek = 1590;
constexpr double kSec = 354600.0;  // 02:30, the 02:00 sets are current

// One coefficient 1 per state: the set's value enters as it is.
inline int unit_row(KXStates* s, uint32_t set, const KXObsContext*, int* count, double* coefs, void*) {
    const KXStateSet* p = KXStatesGetSet(s, set);
    *count = p ? int(p->states) : 0;
    for (int i = 0; i < *count; ++i) coefs[i] = 1.0;
    return 0;
}

// The GPS broadcast sets of 2010-07-01 into a collection.
inline void add_gps_sets(EphTestCollection& eph) {
    for (const NavRow& r : kBrdc1820Gps) {
        GPS_KXEPH e = gps_from_row(r);
        kx_eph_ctl_add_set_chk(eph.gps(), &e, kWeek, "t", "t", 0, r.toe - 30.0, nullptr);
    }
}

struct Base {
    EphTestCollection eph;
    KXMVO_Control* ctl = nullptr;
    KXMVO_UseState* us = nullptr;
    KXMVO_RcvrState rs{};
    KXMVO_RcvrRec rcv{};

    Base() {
        add_gps_sets(eph);
        KXMVONewCtl(&ctl, 1, 1);
        ctl->eph = eph.ctls;
        KXMVONewUseState(&us, 1);
        KXStatesNew(&us->states);
        KXStatesSetValuesOnly(us->states);
        KXFilterNewFilterX(&us->filter, "obsmodel", us->states, 1);
        rcv.pos[0] = kRcvLat;
        rcv.pos[1] = kRcvLon;
        rcv.pos[2] = kHgt;
        std::strcpy(rcv.name, "ROVE");
    }
    ~Base() {
        KXMVOFreeRcvrState(&rs, nullptr);
        ctl->eph = nullptr;
        KXMVOFreeUseState(&us);
        KXMVOFreeCtl(&ctl);
    }
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // Synthetic GLONASS broadcast sets of slots 1..count, channels -7..+6 in
    // turn: one orbit turned about the Earth's axis by slot, with reference
    // times at the odd quarter hours before and after kSec (GLONASS time is
    // UTC + 3 h, GPS - UTC 15 s in 2010), so every slot has its channel and a
    // set in force around kSec. 0 or the first refused set's code.
    int AddGlonassSets(int count) {
        const double glo_sec = std::fmod(kSec - 15.0 + 3 * 3600.0, 86400.0);
        const double before = (2.0 * std::floor((glo_sec / 900.0 - 1.0) / 2.0) + 1.0) * 900.0;
        for (int i = 0; i < count; ++i)
            for (const double tb : {before, before + 1800.0}) {
                GLO_KXEPH e = glo_slot9_record();
                e.SV_NUMBER = i + 1;
                e.FREQ_NUMBER = i % 14 - 7;
                e.T_B = e.T_K = int32_t(tb);
                const double a = 2.0 * GNSS_PI * i / count, ca = std::cos(a), sa = std::sin(a);
                const double x = e.X, y = e.Y, vx = e.XDOT, vy = e.YDOT;
                e.X = ca * x - sa * y, e.Y = sa * x + ca * y;
                e.XDOT = ca * vx - sa * vy, e.YDOT = sa * vx + ca * vy;
                const double received = kSec + (tb - glo_sec) - 900.0;
                kx_eph_glo_complete_set(&e, kWeek, received);
                const int rc = kx_eph_ctl_add_set_simple(eph.be(GNSS_SYS_GLO), &e, kWeek, "t", "t", received);
                if (rc != 0) return rc;
            }
        return 0;
    }
    // A satellite definition (category 11, sub-category sub) of n states with
    // the given design row (null: no model); its 1-based index.
    uint32_t definition(uint8_t sub, int n, KXModelRowFunc row) {
        uint32_t fi = 0, def = 0;
        if (row) {
            KXModelFuncs f{};
            f.design_row = row;
            KXStatesAddModelFunc(us->states, &f, &fi);
        }
        KXStatesAddDefinition(us->states, 11, sub, 0, 4, uint32_t(n), 0, 1, 0, 0, 0, nullptr, 8, fi, &def);
        return def;
    }
    // A set of definition def with identifiers (g, slot + 1, kind, extra) at
    // (kWeek, sec); its index.
    uint32_t add(uint32_t def, int g, int slot, uint16_t kind, uint16_t extra, const double* v, double sec = kSec) {
        const uint16_t ids[4] = {uint16_t(g), uint16_t(slot + 1), kind, extra};
        uint32_t idx = 0;
        KXStatesAddSet(us->states, def, 4, ids, kWeek, v, sec, nullptr, 0, nullptr, 0, nullptr, 0, &idx, nullptr, 0, 1);
        return idx;
    }
};

}  // namespace obsmodel_scene
