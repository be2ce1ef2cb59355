// Level-generic selection and iteration over a four-level container (the
// observation epoch or the signal-tracking container): system, satellite,
// frequency, signal.
#pragma once

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_obs_track.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/gnss_treeidx.h"

namespace gnss_obs_detail {

// Result codes per level.
inline constexpr int kAbsent[4] = {GNSS_OBS_NO_SYS, GNSS_OBS_NO_SAT, GNSS_OBS_NO_FRQ, GNSS_OBS_NO_FRQ};
// The tracking container reports a missing signal with its own code.
inline constexpr int kTrackAbsent[4] = {GNSS_OBS_NO_SYS, GNSS_OBS_NO_SAT, GNSS_OBS_NO_FRQ, GNSS_OBS_NO_TRACK_SIG};
inline constexpr int kFull[4] = {GNSS_OBS_SYS_FULL, GNSS_OBS_SAT_FULL, GNSS_OBS_FRQ_FULL, GNSS_OBS_SIG_FULL};
inline constexpr int kRange[4] = {GNSS_OBS_BAD_SYS, GNSS_OBS_BAD_SAT, GNSS_OBS_BAD_FRQ, GNSS_OBS_BAD_SIG};
inline constexpr int kInsBit[4] = {GNSS_OBS_INS_SYS, GNSS_OBS_INS_SAT, GNSS_OBS_INS_FRQ, GNSS_OBS_INS_SIG};

// Number of elements of a level (its parent's child capacity), given the
// system and the frequency above it.
inline int level_size(int lvl, int sys, int frq) {
    // At level 3 an invalid frequency key gives size 0, so every signal is out of range.
    switch (lvl) {
        case 0: return GNSS_SYS_COUNT;
        case 1: return GNSS_SAT_COUNT[sys];
        case 2: return GNSS_FRQ_COUNT[sys];
        default: return (frq >= 0 && frq < GNSS_FRQ_COUNT[sys]) ? GNSS_SIG_COUNT[sys][frq] : 0;
    }
}

// Child capacity of a node of the level with the given element.
inline uint8_t child_capacity(int lvl, int sys, int element) {
    // Capacity a new node reserves for children: a system node one slot per satellite, a satellite
    // node one per frequency, a frequency node one per signal, signal nodes none.
    switch (lvl) {
        case 0: return static_cast<uint8_t>(GNSS_SAT_COUNT[element]);
        case 1: return static_cast<uint8_t>(GNSS_FRQ_COUNT[sys]);
        case 2: return static_cast<uint8_t>(GNSS_SIG_COUNT[sys][element]);
        default: return 0;
    }
}

inline void clear_below(GnssObsPos* p, int lvl) {
    for (int l = lvl + 1; l < 4; ++l) {
        p->node[l] = 0;
        p->rec[l] = 0;
        p->key[l] = -1;
    }
}

template <typename T>
int append_zero(T** arr) {
    return DynArrAppendT(arr, static_cast<const T*>(nullptr));
}
inline int append_signal(GnssObsEpoch* e) { return append_zero(&e->sig); }
// Tracking signal records start with last_lock all ones instead of zero.
inline int append_signal(GnssObsTrackSet* t) {
    GnssObsTrackSigRec r{};
    r.last_lock = 0xFFFFFFFFu;
    return DynArrAppendT(&t->sig, &r);
}
inline const int* absent_codes(const GnssObsEpoch*) { return kAbsent; }
inline const int* absent_codes(const GnssObsTrackSet*) { return kTrackAbsent; }

// Record arrays of a container (the epoch or the tracking container).
template <typename C>
struct LevelArrays {
    C* c;
    TreeIdx* Index() const { return c->index; }
    const int* Absent() const { return absent_codes(c); }
    uint32_t Count(int lvl) const {
        switch (lvl) {
            case 0: return DynArrCount(c->sys);
            case 1: return DynArrCount(c->sat);
            case 2: return DynArrCount(c->frq);
            default: return DynArrCount(c->sig);
        }
    }
    // Append and Drop act on the same level array so a failed tree insert can be rolled back.
    int Append(int lvl) const {
        switch (lvl) {
            case 0: return append_zero(&c->sys);
            case 1: return append_zero(&c->sat);
            case 2: return append_zero(&c->frq);
            default: return append_signal(c);
        }
    }
    void Drop(int lvl) const {
        switch (lvl) {
            case 0: DynArrDropLast(c->sys); break;
            case 1: DynArrDropLast(c->sat); break;
            case 2: DynArrDropLast(c->frq); break;
            default: DynArrDropLast(c->sig); break;
        }
    }
};
using EpochArrays = LevelArrays<GnssObsEpoch>;
using TrackArrays = LevelArrays<GnssObsTrackSet>;

// Selects (and with insert bit 0 inserts) the element on one level below the
// positioned parent. *inserted tells whether a record was appended.
template <typename Arrays>
int level_select(const Arrays& a, GnssObsPos* p, int lvl, int insert, int element, bool* inserted) {
    *inserted = false;
    // Level 0 hangs under root node 0; deeper levels need their parent positioned, otherwise a
    // range error.
    const uint16_t parent = lvl ? p->node[lvl - 1] : 0;
    if (lvl && !parent) return kRange[lvl];
    // Already on this element: returns without clearing deeper levels, so a repeated select keeps
    // the positions below.
    if (p->node[lvl] && p->key[lvl] == element) return 0;
    // For level 0 the element is the system itself.
    const int sys = lvl ? p->key[0] : element;
    if (element < 0 || element >= level_size(lvl, sys, p->key[2])) return kRange[lvl];
    int16_t value = 0;
    // Negative means an index error, 0 means absent, otherwise the node with its record number in
    // value.
    int node = TreeIdxFind(a.Index(), parent, element, &value);
    if (node < 0) return kRange[lvl];
    if (node == 0) {
        if (!(insert & 1)) return a.Absent()[lvl];
        // Record numbers are 1-based and must fit int16, hence the 32767 limit; the record is
        // appended before its tree entry.
        const uint32_t recno = a.Count(lvl) + 1;
        if (recno > 32767u || a.Append(lvl)) return GNSS_OBS_NO_MEMORY;
        node = TreeIdxInsert(a.Index(), parent, static_cast<uint8_t>(element), static_cast<int16_t>(recno),
                             child_capacity(lvl, sys, element));
        // The appended record is dropped again so arrays and tree stay in step.
        if (node <= 0) {
            a.Drop(lvl);
            if (node == TREEIDX_NODE_FULL) return kFull[lvl];
            if (node == TREEIDX_NO_MEMORY) return GNSS_OBS_NO_MEMORY;
            return kRange[lvl];
        }
        value = static_cast<int16_t>(recno);
        *inserted = true;
    }
    p->node[lvl] = static_cast<uint16_t>(node);
    p->rec[lvl] = static_cast<uint16_t>(value);
    p->key[lvl] = static_cast<int8_t>(element);
    // Deeper positions belonged to the previous element and are cleared.
    clear_below(p, lvl);
    return 0;
}

// Next element after prev on one level below the positioned parent, or -1.
inline int level_next(TreeIdx* index, GnssObsPos* p, int lvl, int prev) {
    // Deeper levels are cleared first, and at the end this level too, so the cursor never keeps a
    // stale position.
    clear_below(p, lvl);
    const uint16_t parent = lvl ? p->node[lvl - 1] : 0;
    // Any negative prev starts at the first element.
    int16_t e = static_cast<int16_t>(prev < 0 ? -1 : prev);
    int16_t v = 0;
    const int node = (lvl && !parent) ? 0 : TreeIdxNext(index, parent, &e, &v);
    if (node <= 0) {
        p->node[lvl] = 0;
        p->rec[lvl] = 0;
        p->key[lvl] = -1;
        return -1;
    }
    p->node[lvl] = static_cast<uint16_t>(node);
    p->rec[lvl] = static_cast<uint16_t>(v);
    p->key[lvl] = static_cast<int8_t>(e);
    return e;
}

}  // namespace gnss_obs_detail
