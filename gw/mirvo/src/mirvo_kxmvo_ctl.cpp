/*
 * Owns the core KXMVO control for one thread, together with its debug FILE, datum, per-receiver
 * states and a copy of the network residuals. Gen2UseSt, holding the generator's lock, turns
 * generator states into the current use-state slot, copies the residuals and checks whether the
 * required satellite antenna (ATX) mode changed. After the lock is released it prepares the slot's
 * filter and judges the ATX load. UseSt2Obs then computes one receiver's observations from that
 * slot, disables satellites whose terms are incomplete and adds network residuals. ATX progress is
 * kept in atxStatus and atxLoadedMode: a mode switch resets them, and JudgeSvAtx loads when the
 * status is kAtxNone.
 */
#include "mirvo/mirvo_kxmvo_ctl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <boost/thread/locks.hpp>

#include "cpplib/run_watch.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris_atx/kx_eph_sv_atx.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_obs_model.h"

// The antenna table filled by kx_eph_gnss_load_sv_atx is the core's sv_ants, so both libraries
// must agree on its system and slot dimensions, or the build fails.
static_assert(EPH_NGNSS == KXMVO_SV_SYS && GNSS_MAX_SAT == KXMVO_SV_SLOTS, "satellite antenna table shapes differ");

namespace mirvo {

namespace {

// Either name means no satellite PCV file is to be read.
bool is_null_pcv_name(const std::string& name) { return name == "NONE" || name == "IGNORE"; }

// Calls f(iterator on the satellite, system, slot) for every satellite of the
// receiver state's current epoch, in tree order.
template <typename F>
void for_each_epoch_sat(KXMVO_RcvrState* rs, F&& f) {
    if (!rs || !rs->obs || !rs->obs->cur || !rs->obs->cur->epoch) return;
    // The walk uses a copy with a cleared position, so it starts at the first satellite and leaves
    // obs->cur where it was.
    GnssObsIter it = *rs->obs->cur;
    GnssObsClearPos(&it.pos);
    int sys = -1, sat = -1;
    while (GnssObsNextSysSat(&it, &sys, &sat) == 0) f(it, sys, sat);
}

// Both indices are range-checked before the per-system table is read.
bool vrs_has_sat(const KXMVO_RcvrState* rs, int sys, int slot) {
    return rs->vrs && rs->vrs->sats && sys >= 0 && sys < KXMVO_SV_SYS && rs->vrs->sats[sys] && slot >= 0 &&
           slot < GNSS_SAT_COUNT[sys] && rs->vrs->sats[sys][slot];
}

}  // namespace

// Borrowed links (ephemeris DB, datum, ephemeris controls, debug FILE) are cut before KXMVOFreeCtl
// so the core does not release what it does not own. Receiver states were calloc'd, so they are
// freed with std::free after their contents are released.
KXMVOCtl::~KXMVOCtl() {
    if (ctl) {
        ctl->ephdb = nullptr;
        if (datum && ctl->rx) ctl->rx->datum = nullptr;
        datum.reset();
        KXMVOSetEphCtls(ctl, nullptr);
        KXMVOFreeSvAnts(ctl);
        ctl->debug = nullptr;
        KXMVOFreeCtl(&ctl);
    }
    if (debugFile) {
        std::fclose(debugFile);
        debugFile = nullptr;
        std::cerr << "DBG: closed _mvo_fp_dbg\n";
    }
    for (KXMVO_RcvrState*& rs : rcvrStates) {
        KXMVOFreeRcvrState(rs, nullptr);
        std::free(rs);
        rs = nullptr;
    }
    rcvrStates.clear();
    fetcher.reset();
    residuals.reset();
}

// Takes ownership of f, which may be null. The core's link is cleared before the old file is
// closed, and set again only after the new one is stored.
void KXMVOCtl::SetDebugFile(std::FILE* f) {
    if (ctl) ctl->debug = nullptr;
    if (debugFile) std::fclose(debugFile);
    debugFile = f;
    if (ctl) ctl->debug = f;
}

void KXMVOCtl::CloseDebugFile() { SetDebugFile(nullptr); }

// Returns -1 without a core control or when allocation fails; any earlier table is freed first.
int KXMVOCtl::ReallocSvAnts() {
    if (!ctl) return -1;
    KXMVOFreeSvAnts(ctl);
    if (KXMVOAllocSvAnts(ctl) != 0 || !ctl->sv_ants) return -1;
    return 0;
}

// atxLoadedMode starts as -mode, so a failed or missing load leaves the requested mode negated;
// JudgeSvAtx relies on this. The built-in file is fetched only once: a fetched path is stored in
// the fetcher, and a failed fetch keeps its nonzero result and yields an empty name.
int KXMVOCtl::LoadSvAtx(GpsTime t, int mode) {
    atxLoadedMode = -mode;
    if (mode == 0) {
        atxStatus = kAtxLoaded;
        return 0;
    }
    std::string name;
    if (fetcher) {
        name = fetcher->fileName;
        if (name.empty() && fetcher->fetchResult == 0 && fetcher->runtime) {
            std::string path;
            fetcher->fetchResult = fetcher->runtime->GetBuiltinSvAtxFile(&path, fetcher->quiet != 0);
            if (fetcher->fetchResult == 0) fetcher->fileName = path;
        }
        name = fetcher->fetchResult != 0 ? std::string() : fetcher->fileName;
        // builtinAtx is 1 when the user gave no file name; JudgeSvAtx then lets a failed load
        // pass.
        builtinAtx = fetcher->nameGiven ? 0 : 1;
    }
    // Mode 1 counts as loaded with no file or a null name.
    if (mode == 1 && (name.empty() || is_null_pcv_name(name))) {
        atxLoadedMode = 1;
        atxStatus = kAtxLoaded;
        if (!quiet) std::cerr << "DBG: PCV0 mode without SV ATX file\n";
        return 0;
    }
    // Mode 2 with a null name is accepted with null-PCV status, while mode 2 with no name at all
    // falls through to kAtxNoFile.
    if (mode == 2 && is_null_pcv_name(name)) {
        atxLoadedMode = 2;
        atxStatus = kAtxNullPcv;
        if (!quiet) std::cerr << "DBG: ATX PCV mode with null-PCV active\n";
        return 0;
    }
    if (name.empty()) {
        atxStatus = kAtxNoFile;
        return -1;
    }
    double mjd = 0.0;
    // A negative week, as JudgeSvAtx passes, leaves the MJD at 0.
    if (t.week >= 0) {
        int32_t day = 0;
        double frac = 0.0;
        t.ToMjd(&day, &frac);
        mjd = day + frac;
    }
    if (!quiet) std::cerr << "DBG: loading SV ATX file: '" << name << "' flags=" << (mode == 1 ? 1 : 0) << "\n";
    const int rc =
        ctl ? kx_eph_gnss_load_sv_atx(ctl->sv_ants, name.c_str(), mode == 1 ? KX_EPH_SV_ATX_SHIFT_REF : 0u, mjd)
            : KX_EPH_SV_ATX_NO_TABLE;
    if (rc == 0) {
        atxLoadedMode = mode;
        atxStatus = kAtxLoaded;
        return 0;
    }
    std::cerr << "ERROR: SV ATX file: " << name << " load failed, rc=" << rc << "\n";
    // Load codes below 3 become status -2 and others become -rc, so every failure leaves a
    // negative status.
    atxStatus = rc < 3 ? -2 : -rc;
    return rc;
}

// The generator's lock is held for the state conversion, the residual copy and the ATX mode check;
// filter work and ATX judging run after it is released. Returns -2 or -3 for a missing generator
// or control. On success the result comes from JudgeSvAtx.
int KXMVOCtl::Gen2UseSt(GpsTime s, const std::shared_ptr<MirvoSsrGenCtl>& gen, bool reset) {
    if (!gen) return -2;
    int rc = 0;
    int required = 0;
    {
        ControlLock lock(gen->GetMutex());
        GnssrSSRGenControl* core = gen->GetSsrGenControl();
        if (!core) return -3;
        if (reset && (debugLevel != 0 || !quiet)) std::cerr << "DBG: KXMVOGen2UseSt(reset)\n";
        cRunWatch watch("KXMVOGen2UseSt");
        uint32_t progress = 1000;
        rc = KXMVOGen2UseSt(ctl, core, s.week, &progress, debugFile, s.sec);

        // The current region's residuals are copied so UseSt2Obs can use them after the lock is
        // released. An existing copy is overwritten in place, and the copy is dropped when the
        // region has none.
        SsrNetResidualsSet* set = gen->GetNetResidualsSet(static_cast<uint32_t>(gen->GetCurrentRegionId()));
        if (set) {
            if (residuals)
                *residuals = *set;
            else
                residuals = std::make_shared<SsrNetResidualsSet>(*set);
        } else {
            residuals.reset();
        }

        // A negative required mode is treated as 0.
        required = std::max(0, static_cast<int>(gen->GetRequiredAtxSvMode()));
        CheckAtxModeSwitch(required);
    }
    if (rc != 0) return rc;

    if (!ctl || ctl->cur_idx < 0 || !ctl->slots || !ctl->slots[ctl->cur_idx]) return KXMVO_NO_STATES;
    KXMVO_UseState* us = ctl->slots[ctl->cur_idx];
    // Each slot gets a filter once, and later snapshots reuse it.
    if (!us->filter) {
        rc = KXFilterNewFilterX(&us->filter, nullptr, us->states, 1);
        if (rc != 0) {
            std::cerr << "ERROR: KXFilterNewFilterX() failed, rc=" << rc << "\n";
            return rc;
        }
        if (debugLevel != 0) std::cerr << "DBG: created new filter\n";
    }
    rc = KXFilterFilterIDsFromStatesX(us->filter, 1, nullptr);
    if (rc != 0) {
        std::cerr << "ERROR: KXFilterFilterIDsFromStatesX() failed, rc=" << rc << "\n";
        return rc;
    }
    if (debugLevel != 0) std::cerr << "DBG: extracting Filt IDs\n";

    return JudgeSvAtx(required);
}

// Status and loaded mode are reset when a successful load's mode differs from the required one, or
// when a failure's negated mode differs from it. For example, a failed mode-2 load leaves -2:
// required 2 gives a sum of 0, so nothing is retried, while required 1 resets and JudgeSvAtx
// reloads.
void KXMVOCtl::CheckAtxModeSwitch(int required) {
    if ((atxStatus > 0 && required != atxLoadedMode) || (atxStatus < 0 && required + atxLoadedMode != 0)) {
        ReallocSvAnts();
        atxLoadedMode = 0;
        atxStatus = kAtxNone;
        if (!quiet) std::cerr << "DBG: AtxSvMode switch to " << required << " required\n";
    }
}

// Returns kAtxModeFailed after a failed mode-2 load and kAtxFileFailed after other failures with a
// user-given file. With the built-in file a failure returns 0; any mode mismatch is only warned
// about.
int KXMVOCtl::JudgeSvAtx(int required) {
    // The first snapshot loads the file; its outcome is judged as that of
    // every later snapshot, so a failed load is never passed over silently.
    if (atxStatus == kAtxNone) LoadSvAtx(GpsTime{-1, 0.0}, required);
    if (required != atxLoadedMode) {
        char line[96];
        std::snprintf(line, sizeof line, "WARNING: degraded bcs. wrong SV ATX PCV mode, %i != %i\n", atxLoadedMode,
                      required);
        std::cerr << line;
    }
    if (atxStatus < 0) {
        if (atxLoadedMode == -2) return kAtxModeFailed;
        if (!builtinAtx) return kAtxFileFailed;
    }
    return 0;
}

// Returns -3 without a core control, for a negative receiver index, or when the current slot lies
// outside the ring or is empty. Receiver states are calloc'd up to index n on first use; if an
// allocation fails, KXMVO_NO_MEMORY is returned and the states already made are kept.
int KXMVOCtl::UseSt2Obs(GpsTime e, const double pos[3], int n, uint32_t* termFlags, bool residualsOn) {
    if (!ctl || n < 0) return -3;
    KXMVO_RcvrRec rec{};
    // rec is zero-initialised and at most size-1 bytes are copied, so the name stays terminated.
    std::strncpy(rec.name, rcvrName.c_str(), sizeof rec.name - 1);
    for (int i = 0; i < 3; ++i) rec.pos[i] = pos[i];
    const int idx = ctl->cur_idx;
    const uint32_t ring = ctl->ring_size ? ctl->ring_size : KXMVO_DEFAULT_RING;
    if (idx < 0 || static_cast<uint32_t>(idx) >= ring || !ctl->slots || !ctl->slots[idx]) return -3;
    KXMVO_UseState* us = ctl->slots[idx];

    cRunWatch watch("KXMVOUseSt2Obs");
    while (rcvrStates.size() <= static_cast<size_t>(n)) {
        auto* rs = static_cast<KXMVO_RcvrState*>(std::calloc(1, sizeof(KXMVO_RcvrState)));
        if (!rs) return KXMVO_NO_MEMORY;
        rcvrStates.push_back(rs);
    }
    KXMVO_RcvrState* rs = rcvrStates[static_cast<size_t>(n)];
    KXFilterObsModel* model = nullptr;
    uint32_t progress = 2000;
    uint32_t flags = 0;
    const int rc =
        KXMVOUseSt2Obs(ctl, us, e.week, &rec, static_cast<uint16_t>(n), rs, e.sec, &model, &progress, &flags);
    // The observation model returned by the core is freed on every call.
    if (model) KXFilterFreeObsModel(us->filter, &model);
    if (termFlags) *termFlags = flags;

    int removed = 0;
    // Runs whatever the core returned, with the term flags as the required mask.
    DisableIncompleteSvs(rs, flags, &removed);
    if (debugLevel != 0 && removed != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "DBG: removed %i incomplete SVs from epoch\n", removed);
        std::cerr << line;
    }
    // A residual is added only for a term the grid did not model: iono when the grid iono flag is
    // absent, tropo when the grid tropo flag is absent.
    const bool iono = !(flags & KXMVO_TERM_GRID_IONO), tropo = !(flags & KXMVO_TERM_GRID_TROPO);
    if (residualsOn && residuals && (iono || tropo)) {
        char line[80];
        ClearNetResiduals(rs);
        if (iono) {
            const int r = FillIonoResidual2Obs(residuals.get(), rs);
            if (r != 0) {
                std::snprintf(line, sizeof line, "WARNING: FillIonoResidual2Obs() failed, rc=%i\n", r);
                std::cerr << line;
            }
        }
        if (tropo) {
            const int r = FillTropoResidual2Obs(residuals.get(), rs, true);
            if (r != 0) {
                std::snprintf(line, sizeof line, "WARNING: FillTropoResidual2Obs() failed, rc=%i\n", r);
                std::cerr << line;
            }
        }
    }
    // Nothing loaded, or a failed load that lets the epochs go on.
    if (atxStatus <= 0) {
        char line[64];
        std::snprintf(line, sizeof line, "WARNING: degraded bcs. SV ATX PCV missing, %i\n", atxStatus);
        std::cerr << line;
    }
    return rc;
}

// A satellite is disabled when its terms lack any bit of required: required 0x3 with flags 0x1
// disables it. Satellites without terms are left untouched. Always returns 0.
int KXMVOCtl::DisableIncompleteSvs(KXMVO_RcvrState* rs, uint32_t required, int* count) {
    int n = 0;
    for_each_epoch_sat(rs, [&](GnssObsIter& it, int sys, int slot) {
        if (!rs->terms || sys < 0 || sys >= KXMVO_SV_SYS || !rs->terms[sys]) return;
        const KXMVO_SatTerms* t = rs->terms[sys][slot];
        if (!t || (t->flags & required) == required) return;
        GnssObsSatObs(&it)->flags |= KXMVO_SAT_DISABLED;
        ++n;
        if (debugLevel > 1) {
            char line[96];
            std::snprintf(line, sizeof line, "DBG: disabled incomplete %1c%02d flt_flags=%04X/%04X\n",
                          GNSS_SYS_LETTER[sys], slot + 1, t->flags, required);
            std::cerr << line;
        }
    });
    if (count) *count = n;
    return 0;
}

// Both fills share the flag and the record: ClearNetResiduals empties them
// once per epoch, then each fill sets only its own value and ORs the flag.
int KXMVOCtl::ClearNetResiduals(KXMVO_RcvrState* rs) {
    for_each_epoch_sat(rs, [&](GnssObsIter& it, int, int) {
        GnssObsSatRec* s = GnssObsSatObs(&it);
        s->flags &= static_cast<uint16_t>(~KXMVO_SAT_NET_RESIDUALS);
        std::fill(std::begin(s->net_residuals), std::end(s->net_residuals), 0.0f);
    });
    return 0;
}

// Only satellites with a valid entry in the set that are also in the VRS get a value: the
// residual's standard deviation, sqrt(variance) with negative variances taken as 0, stored in slot
// 2.
int KXMVOCtl::FillIonoResidual2Obs(SsrNetResidualsSet* set, KXMVO_RcvrState* rs) {
    for_each_epoch_sat(rs, [&](GnssObsIter& it, int sys, int slot) {
        GnssObsSatRec* s = GnssObsSatObs(&it);
        if (!set) return;
        const SsrNetResidualsSet::SatResidual* r = set->Find(sys, slot);
        if (!r || !r->valid || !vrs_has_sat(rs, sys, slot)) return;
        s->flags |= KXMVO_SAT_NET_RESIDUALS;
        s->net_residuals[2] = static_cast<float>(std::sqrt(std::max(0.0, r->variance)));
    });
    return 0;
}

// Entries 0, 1 and 2 are scaled by the hydrostatic, wet and t0 mapping values and combined as a
// root sum of squares. Sigmas 0.01 and 0.02 with mappings 2 and 2.5 give sqrt(0.02² + 0.05²) ≈
// 0.054, stored in slot 0. With apply, each valid entry's mapped value is added to the code and
// phase of every signal.
int KXMVOCtl::FillTropoResidual2Obs(SsrNetResidualsSet* set, KXMVO_RcvrState* rs, bool apply) {
    for_each_epoch_sat(rs, [&](GnssObsIter& it, int sys, int slot) {
        GnssObsSatRec* s = GnssObsSatObs(&it);
        if (!set || !vrs_has_sat(rs, sys, slot)) return;
        const KXObsTropo& tr = rs->vrs->sats[sys][slot]->tropo;
        double resid = 0.0;
        bool any = false;
        for (int j = 0; j < 3; ++j) {
            const SsrNetResidualsSet::TropoResidual* e = set->At(j);
            if (!e || !e->valid) continue;
            const double m = j == 0 ? tr.hydro : j == 1 ? tr.wet : tr.t0;
            const double sigma = std::sqrt(std::max(0.0, e->variance));
            resid = std::sqrt(resid * resid + (sigma * m) * (sigma * m));
            any = true;
            if (!apply) continue;
            GnssObsIter f = it;
            // The iterator is copied at each level so the outer frequency and satellite positions
            // survive the inner walks.
            for (int frq = GnssObsNextFrq(&f, -1); frq >= 0; frq = GnssObsNextFrq(&f, frq)) {
                GnssObsIter g = f;
                for (int sig = GnssObsNextSig(&g, -1); sig >= 0; sig = GnssObsNextSig(&g, sig)) {
                    // Signals without a record position are skipped with an error message.
                    if (g.pos.rec[3] <= 0) {
                        std::cerr << "ERROR: BUG, GnssObsSigObs() ret NULL\n";
                        continue;
                    }
                    GnssObsSigRec* r = GnssObsSigObs(&g);
                    r->code += m * e->value;
                    r->phase += m * e->value;
                }
            }
        }
        if (!any) return;
        s->flags |= KXMVO_SAT_NET_RESIDUALS;
        s->net_residuals[0] = static_cast<float>(resid);
    });
    return 0;
}

// Returns -1 for a null out, -80 for an unknown receiver, -81 without observations and -82 without
// a current epoch; *out is null on every failure.
int KXMVOCtl::GetCurrentObsCtl(int n, ObsCtl** out) {
    if (!out) return -1;
    *out = nullptr;
    if (n < 0 || static_cast<size_t>(n) >= rcvrStates.size() || !rcvrStates[static_cast<size_t>(n)]) return -80;
    ObsCtl* obs = rcvrStates[static_cast<size_t>(n)]->obs;
    if (!obs) return -81;
    if (!obs->cur || !obs->cur->epoch) return -82;
    *out = obs;
    return 0;
}

void KXMVOCtl::SetEphCtls(Eph_Gnss_Ctls* e) {
    eph = e;
    if (ctl) KXMVOSetEphCtls(ctl, e);
}

void KXMVOCtl::SetEphDb(KXEPHDB_Ctl* db) {
    // There is no stored copy, so a database set before a core control exists is not kept.
    if (ctl) ctl->ephdb = db;
}

}  // namespace mirvo
