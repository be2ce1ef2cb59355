// Epoch sort of the observation control: systems, frequencies and signals
// in table order, reference codes, C/N0 marks, satellites by their range
// above the system's nominal range, BeiDou satellites at geostationary
// distance, and range outliers.
#include <cmath>
#include <cstring>

#include "gnss_obsctl/obs_ctl.h"
#include "obs_internal.h"

namespace {

constexpr double kNoRange = 999999999.0;
constexpr double kCodeSpread = 5000.0;  // m, code off its satellite's reference
constexpr double kGap = 8000000.0;      // m, range gap of an outlier
constexpr double kBdsMeo = 2836000.0;
constexpr double kBdsGeo = 17094000.0;
constexpr int kBdsGeoSlots = 5;
constexpr int kSysBds = 5;

struct SatNode {
    int slot;
    GnssObsSatRec* rec;
};

// Satellites of the positioned system in sibling order.
int collect_sats(GnssObsIter* it, SatNode out[GNSS_MAX_SAT]) {
    int n = 0;
    for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot))
        out[n++] = {slot, GnssObsSatObs(it)};
    return n;
}

void report_outlier(const ObsCtl* c, const GnssObsIter* it, int sys, int slot) {
    if (!c || !c->params.reset_enabled || !c->params.reset_func) return;
    GnssObsPhaseEvent ev{};
    ev.event = 512;
    ev.sys = uint8_t(sys);
    ev.sys_letter = GNSS_SYS_LETTER[sys];
    ev.week = uint16_t(it->epoch->time->week);
    ev.seconds = it->epoch->time->seconds;
    std::memcpy(ev.station, c->params.station, sizeof ev.station);
    ev.sat_number = uint16_t(slot + GNSS_FIRST_PRN[sys]);
    ev.limit = kGap;
    c->params.reset_func(c->params.reset_user, &ev);
}

// References and marks of one satellite's signals (frequencies and signals
// sorted first).
void sort_satellite(GnssObsIter* it, int sys, int site_kind, const ObsCnoTable* cno) {
    TreeIdx* index = it->epoch->index;
    GnssObsSatRec* sat = GnssObsSatObs(it);
    uint8_t rank[GNSS_MAX_FRQ];
    for (int f = 0; f < GNSS_MAX_FRQ; ++f) rank[f] = uint8_t(GNSS_FRQ_RANK[sys][f]);
    TreeIdxSortByTable(index, it->pos.node[1], rank);
    bool have_ref = false;
    double ref = 0;
    for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq)) {
        GnssObsFrqRec* fr = GnssObsFrqObs(it);
        TreeIdxSortByKey(index, it->pos.node[2]);
        bool frq_ref = false;
        for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
            GnssObsSigRec* s = GnssObsSigObs(it);
            if (s->flags & GNSS_OBS_SIG_CODE) {
                if (!frq_ref) {
                    fr->ref_code = s->code;
                    fr->flags |= GNSS_OBS_FRQ_REF_CODE;
                    frq_ref = true;
                }
                if (!have_ref) {
                    ref = s->code;
                    have_ref = true;
                }
                if (site_kind == 0 && std::fabs(s->code - ref) > kCodeSpread) sat->check |= 3;
            }
            if (cno && (s->flags & GNSS_OBS_SIG_CNO) && s->cno < ObsCnoThreshold(cno, sys, frq, sig, nullptr))
                s->flags |= GNSS_OBS_SIG_LOW_CNO;
        }
    }
    if (have_ref) {
        ++it->epoch->header->sat_count;
        sat->ref_range = ref;
        sat->flags |= GNSS_OBS_SAT_REF_RANGE;
        sat->sort_key = ref - ObsSatNominalRange(sys, it->pos.key[1]);
        return;
    }
    sat->ref_range = sat->sort_key = kNoRange;
    for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq))
        for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig))
            GnssObsSigObs(it)->flags &= ~uint32_t(GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER);
}

// Orders the satellites of the positioned system by sort key; equal keys
// keep their order. The sorted order is applied with one exchange per
// satellite out of place.
int sort_by_key(GnssObsIter* it, SatNode sats[GNSS_MAX_SAT]) {
    const int n = collect_sats(it, sats);
    uint8_t order[GNSS_MAX_SAT], where[GNSS_MAX_SAT];
    for (int i = 0; i < n; ++i) {
        order[i] = uint8_t(sats[i].slot);
        where[sats[i].slot] = uint8_t(i);
    }
    // Insertion sort: stable and free of heap buffers, which matters as this
    // runs for every system of every epoch (at most GNSS_MAX_SAT entries).
    for (int i = 1; i < n; ++i) {
        const SatNode x = sats[i];
        int j = i;
        for (; j > 0 && x.rec->sort_key < sats[j - 1].rec->sort_key; --j) sats[j] = sats[j - 1];
        sats[j] = x;
    }
    for (int i = 0; i < n; ++i) {
        const uint8_t want = uint8_t(sats[i].slot);
        if (order[i] == want) continue;
        const int j = where[want];
        TreeIdxSwap(it->epoch->index, it->pos.node[0], order[i], want);
        order[j] = order[i];
        where[order[j]] = uint8_t(j);
        order[i] = want;
        where[want] = uint8_t(i);
    }
    return n;
}

}  // namespace

double ObsSatNominalRange(int sys, int slot) {
    // Only differences within one system matter, so the other systems need
    // no offset.
    if (sys == kSysBds) return slot < kBdsGeoSlots ? kBdsGeo : kBdsMeo;
    return 0.0;
}

int ObsSortEpoch(GnssObsIter* it) {
    if (!it || !it->epoch) return GNSS_OBS_NO_CURSOR;
    GnssObsEpoch* e = it->epoch;
    if (e->header->flags & GNSS_OBS_HDR_SORTED) return 0;
    const ObsCtl* c = obs_ctl_of(it);
    const uint8_t* sta = c ? ObsSiteRec(c->site, OBS_SITE_STATION) : nullptr;
    const int site_kind = sta ? sta[OBS_SITE_STA_KIND] : 0;
    const ObsCnoTable* cno = c ? c->cno : nullptr;
    e->header->sat_count = 0;
    TreeIdxSortByKey(e->index, 0);
    for (int sys = GnssObsNextSys(it, -1); sys >= 0; sys = GnssObsNextSys(it, sys)) {
        for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot))
            sort_satellite(it, sys, site_kind, cno);
        SatNode sats[GNSS_MAX_SAT];
        int n = sort_by_key(it, sats);
        if (sys == kSysBds) {
            bool far = false;
            for (int i = 1; i < n; ++i) {
                if (!far && sats[i].rec->sort_key - sats[i - 1].rec->sort_key > kGap) far = true;
                if (far) {
                    sats[i].rec->bds_range_mark = 1;
                    sats[i].rec->sort_key = sats[i].rec->ref_range - kBdsGeo;
                }
            }
            if (far) n = sort_by_key(it, sats);
        }
        if (n >= 2 && sats[1].rec->sort_key - sats[0].rec->sort_key > kGap) {
            sats[0].rec->check |= 2;
            report_outlier(c, it, sys, sats[0].slot);
        }
        if (n >= 2 && sats[n - 1].rec->sort_key - sats[n - 2].rec->sort_key > kGap) {
            sats[n - 1].rec->check |= 2;
            report_outlier(c, it, sys, sats[n - 1].slot);
        }
    }
    e->header->flags |= GNSS_OBS_HDR_SORTED;
    return 0;
}
