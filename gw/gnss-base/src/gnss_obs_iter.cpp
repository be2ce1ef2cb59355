/*
 * Moves a cursor through the epoch's four-level tree of system, satellite, frequency and signal.
 * The Next functions step one level under the parent the cursor holds; the combined ones keep the
 * keys in caller variables and walk depth-first. The Select functions position one element and,
 * with insert bit 0 set, create it. A level can be selected only while the cursor stands on its
 * parent. mark_inserted stamps each new record and reflects it in the header and parent masks.
 */
#include "gnss_base/gnss_obs_iter.h"

#include "gnss_obs_level.h"

using namespace gnss_obs_detail;

namespace {

// Masks of the epoch after a record was inserted on a level.
void mark_inserted(GnssObsIter* it, int lvl) {
    // Runs after level_select has moved the cursor onto the new element, so pos.key holds the
    // inserted keys.
    GnssObsEpoch* e = it->epoch;
    const GnssObsPos& p = it->pos;
    const int sys = p.key[0];
    switch (lvl) {
        case 0: e->header->sys_mask |= uint16_t(1u << sys); break;
        case 1: {
            GnssObsSatRec* s = GnssObsSatObs(it);
            s->sys = static_cast<uint8_t>(sys);
            s->slot = static_cast<uint8_t>(p.key[1]);
            // New satellite records start with an unknown channel for GLONASS and 0 for other
            // systems.
            s->glo_chn = static_cast<int8_t>(sys == GNSS_SYS_GLO ? GLO_CHN_UNKNOWN : 0);
            GnssObsSysObs(it)->sat_set |= uint64_t(1) << p.key[1];
            ++e->header->sat_count;
            break;
        }
        case 2: {
            const uint16_t bit = uint16_t(1u << p.key[2]);
            GnssObsSatObs(it)->frq_mask |= bit;
            GnssObsSysObs(it)->frq_mask |= bit;
            break;
        }
        default: {
            // Signals get one bit in a per-system numbering: with offset 3 for the frequency and
            // signal 2 the bit is 5.
            const uint32_t bit = uint32_t(1) << (GNSS_SIG_OFFSET[sys][p.key[2]] + p.key[3]);
            GnssObsSatObs(it)->sig_mask |= bit;
            GnssObsSysObs(it)->sig_mask |= bit;
            break;
        }
    }
}

int select_level(GnssObsIter* it, int lvl, int insert, int element, int* ins) {
    bool inserted = false;
    const int rc = level_select(EpochArrays{it->epoch}, &it->pos, lvl, insert, element, &inserted);
    if (inserted) {
        mark_inserted(it, lvl);
        if (ins) *ins |= kInsBit[lvl];
    }
    return rc;
}

// True when the cursor stands on the given elements of levels 0..lvl.
bool cursor_on(const GnssObsIter* it, int lvl, const int* keys) {
    for (int l = 0; l <= lvl; ++l)
        if (!it->pos.node[l] || it->pos.key[l] != keys[l]) return false;
    return true;
}

bool usable(const GnssObsIter* it) { return it && it->epoch && it->epoch->index; }

}  // namespace

void GnssObsClearPos(GnssObsPos* pos) {
    // Key −1 with node 0 marks a level as not positioned.
    for (int l = 0; l < 4; ++l) {
        pos->key[l] = -1;
        pos->node[l] = 0;
        pos->rec[l] = 0;
    }
}

void GnssObsNewIter(GnssObsIter* it, GnssObsEpoch* epoch, GnssObsTrackSet* track, GnssObsCtlParams* control) {
    if (!it) return;
    *it = GnssObsIter{};
    it->epoch = epoch;
    it->track = track;
    it->control = control;
    GnssObsClearPos(&it->pos);
    GnssObsClearPos(&it->track_pos);
}

int GnssObsNextSys(GnssObsIter* it, int prev) {
    return usable(it) ? level_next(it->epoch->index, &it->pos, 0, prev) : -1;
}
int GnssObsNextSat(GnssObsIter* it, int prev) {
    return usable(it) ? level_next(it->epoch->index, &it->pos, 1, prev) : -1;
}
int GnssObsNextFrq(GnssObsIter* it, int prev) {
    return usable(it) ? level_next(it->epoch->index, &it->pos, 2, prev) : -1;
}
int GnssObsNextSig(GnssObsIter* it, int prev) {
    return usable(it) ? level_next(it->epoch->index, &it->pos, 3, prev) : -1;
}

int GnssObsNextSysSat(GnssObsIter* it, int* sys, int* sat) {
    if (!usable(it) || !sys || !sat) return GNSS_OBS_END;
    for (;;) {
        // Starting with *sys < 0 begins the walk; systems without satellites are passed over, and
        // at the end both keys become −1. The cursor must be as the previous call left it.
        if (*sys >= 0 && it->pos.node[0]) {
            const int e = GnssObsNextSat(it, *sat);
            if (e >= 0) {
                *sat = e;
                return 0;
            }
        }
        const int s = GnssObsNextSys(it, *sys);
        if (s < 0) {
            *sys = *sat = -1;
            return GNSS_OBS_END;
        }
        *sys = s;
        *sat = -1;
    }
}

int GnssObsNextSysSatFrq(GnssObsIter* it, int* sys, int* sat, int* frq) {
    if (!usable(it) || !sys || !sat || !frq) return GNSS_OBS_END;
    for (;;) {
        if (*sat >= 0 && it->pos.node[1]) {
            const int e = GnssObsNextFrq(it, *frq);
            if (e >= 0) {
                *frq = e;
                return 0;
            }
        }
        if (GnssObsNextSysSat(it, sys, sat)) {
            *frq = -1;
            return GNSS_OBS_END;
        }
        *frq = -1;
    }
}

int GnssObsNextSysSatFrqSig(GnssObsIter* it, int* sys, int* sat, int* frq, int* sig) {
    if (!usable(it) || !sys || !sat || !frq || !sig) return GNSS_OBS_END;
    for (;;) {
        if (*frq >= 0 && it->pos.node[2]) {
            const int e = GnssObsNextSig(it, *sig);
            if (e >= 0) {
                *sig = e;
                return 0;
            }
        }
        if (GnssObsNextSysSatFrq(it, sys, sat, frq)) {
            *sig = -1;
            return GNSS_OBS_END;
        }
        *sig = -1;
    }
}

// Values are 1-based record numbers; the result is b's sort_key minus a's.
double GnssObsCmpSatSortKey(void* epoch, int, int value_a, int, int value_b) {
    const GnssObsSatRec* s = static_cast<GnssObsEpoch*>(epoch)->sat;
    return s[value_b - 1].sort_key - s[value_a - 1].sort_key;
}

int GnssObsSelectSys(GnssObsIter* it, int insert, int sys, int* ins) {
    // Cleared first so *ins reports only this call's insertions.
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    return select_level(it, 0, insert, sys, ins);
}

int GnssObsSelectSat(GnssObsIter* it, int insert, int sys, int slot, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    const int keys[] = {sys};
    if (!cursor_on(it, 0, keys)) return GNSS_OBS_BAD_SAT;
    return select_level(it, 1, insert, slot, ins);
}

int GnssObsSelectFrq(GnssObsIter* it, int insert, int sys, int frq, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    // Only the system key is compared with the cursor, not the satellite slot.
    if (!it->pos.node[1] || it->pos.key[0] != sys) return GNSS_OBS_BAD_FRQ;
    return select_level(it, 2, insert, frq, ins);
}

int GnssObsSelectSigOfFrq(GnssObsIter* it, int insert, int sys, int frq, int sig, int* ins) {
    if (ins) *ins = 0;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    if (!it->pos.node[2] || it->pos.key[0] != sys || it->pos.key[2] != frq) return GNSS_OBS_BAD_SIG;
    return select_level(it, 3, insert, sig, ins);
}

int GnssObsSelectSig(GnssObsIter* it, int insert, int sys, int slot, int frq, int sig, int* ins) {
    if (ins) *ins = 0;
    if (sys < 0 || sys >= GNSS_SYS_COUNT) return GNSS_OBS_BAD_SYS;
    if (sys == GNSS_SYS_SBAS) return GNSS_OBS_SBAS_REFUSED;
    if (!usable(it)) return GNSS_OBS_NO_CURSOR;
    const int keys[4] = {sys, slot, frq, sig};
    // Keeps the longest prefix the cursor already stands on and selects the rest top-down; e.g. a
    // cursor on {sys, slot, frq, other signal} reselects only the signal. The first error stops
    // with the cursor on the deepest level reached.
    int lvl = 0;
    while (lvl < 4 && cursor_on(it, lvl, keys)) ++lvl;
    for (; lvl < 4; ++lvl) {
        const int rc = select_level(it, lvl, insert, keys[lvl], ins);
        if (rc) return rc;
    }
    return 0;
}
