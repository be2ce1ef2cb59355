// Control of the observation core: life cycle, options printout, satellite
// antenna table, debug file helpers.
#include "obsgen/kxmvo_ctl.h"

#include <fcntl.h>

#include <cstdlib>

#include "ephemeris/kx_eph_ctl.h"
#include "obsgen/kxmvo_sigcopy.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen_antenna/antenna.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "tropolibcpp/tropolib.h"

namespace {

// Frees only the three allocations, not the lock, the event or anything attached later.
void free_parts(KXMVO_Control* c) {
    std::free(c->rx);
    std::free(c->options);
    std::free(c);
}

}  // namespace

// Frees any control already in the slot, allocates zeroed options and rx setup, and sets the rx
// defaults. It then creates the read-write lock and event unless told not to, and fills the
// default options. Each failure undoes what was made before it and returns that error.
int KXMVONewCtl(KXMVO_Control** ctl, int no_lock, int no_event) {
    if (!ctl) return KXMVO_NO_CONTROL;
    KXMVOFreeCtl(ctl);
    auto* c = static_cast<KXMVO_Control*>(std::calloc(1, sizeof(KXMVO_Control)));
    if (!c) return KXMVO_NO_MEMORY;
    c->options = static_cast<KXMVO_Options*>(std::calloc(1, sizeof(KXMVO_Options)));
    c->rx = static_cast<KXMVO_RxSetup*>(std::calloc(1, sizeof(KXMVO_RxSetup)));
    if (!c->options || !c->rx) {
        free_parts(c);
        return KXMVO_NO_MEMORY;
    }
    c->rx->version = 303;
    c->rx->lrx = 1;
    c->cur_idx = -1;
    if (!no_lock) {
        const int rc = TLWCreateRWLock(nullptr, &c->rwlock);
        if (rc) {
            free_parts(c);
            return rc;
        }
    }
    if (!no_event) {
        const int rc = TLWCreateEvent(nullptr, &c->event);
        if (rc) {
            // The lock created just before is closed when the event cannot be made.
            if (c->rwlock) TLWCloseRWLock(&c->rwlock);
            free_parts(c);
            return rc;
        }
    }
    KXMVOInitCtlOptions(c);
    *ctl = c;
    return 0;
}

// Both lock and event are created.
int KXMVONewDefaultCtl(KXMVO_Control** ctl) { return KXMVONewCtl(ctl, 0, 0); }

// The control's tropo context, ephemeris controls, snapshot slots, signal copy and merged epoch
// are all freed here. The event is closed before the slots are freed and the lock after them.
int KXMVOFreeCtl(KXMVO_Control** ctl) {
    if (!ctl || !*ctl) return 0;
    KXMVO_Control* c = *ctl;
    if (c->tropo) tropolib_free_ctx(&c->tropo);
    if (c->eph) kx_eph_gnss_free_ctls(&c->eph);
    if (c->event) TLWCloseEvent(&c->event);
    if (c->slots) {
        // Only min(n_snapshots, ring_size) slots are freed. For example, ring 8 after 3 snapshots
        // frees 3.
        const uint32_t n = c->n_snapshots < c->ring_size ? c->n_snapshots : c->ring_size;
        for (uint32_t i = 0; i < n; ++i) KXMVOFreeUseState(&c->slots[i]);
        std::free(c->slots);
    }
    if (c->rwlock) TLWCloseRWLock(&c->rwlock);
    KXMVOFreeSigCopy(c);
    GnssrSSRGenFreeMergedEpoch(&c->merged);
    free_parts(c);
    *ctl = nullptr;
    return 0;
}

int KXMVOInitCtlOptions(KXMVO_Control* ctl) {
    if (!ctl || !ctl->options) return KXMVO_NO_CONTROL;
    return KXMVOInitOptions(ctl->options);
}

int KXMVOSetEphCtls(KXMVO_Control* ctl, Eph_Gnss_Ctls* eph) {
    if (!ctl) return KXMVO_NO_CONTROL;
    // The previous pointer is replaced without being freed. KXMVOFreeCtl frees whatever is stored,
    // so the control takes charge of it.
    ctl->eph = eph;
    return 0;
}

int KXMVOAllocSvAnts(KXMVO_Control* ctl) {
    if (!ctl) return KXMVO_NO_CONTROL;
    KXMVOFreeSvAnts(ctl);
    // KXMVO_SV_SYS rows of KXMVO_SV_SLOTS record pointers, all null after calloc; any earlier
    // table is freed first.
    ctl->sv_ants = static_cast<AntennaRec*(*)[KXMVO_SV_SLOTS]>(std::calloc(KXMVO_SV_SYS, sizeof(*ctl->sv_ants)));
    return ctl->sv_ants ? 0 : KXMVO_NO_MEMORY;
}

void KXMVOFreeSvAnts(KXMVO_Control* ctl) {
    if (!ctl || !ctl->sv_ants) return;
    for (int s = 0; s < KXMVO_SV_SYS; ++s)
        for (int i = 0; i < KXMVO_SV_SLOTS; ++i) AntennaRecFree(&ctl->sv_ants[s][i]);
    std::free(ctl->sv_ants);
    ctl->sv_ants = nullptr;
}

int KXMVOPrintOptions(KXMVO_Control* ctl) {
    if (!ctl || !ctl->options) return 0;
    // Writes to stderr when its descriptor is open, otherwise to stdout.
    std::FILE* out = fcntl(fileno(stderr), F_GETFD) != -1 ? stderr : stdout;
    const KXMVO_Options* o = ctl->options;
    std::fprintf(out, "using following MIRVO options:\n");
    // clang-format off
    std::fprintf(out, " Tropo interpolation maximum dist [km]:                %.1f\n", o->tropo_max_dist / 1000.0);
    std::fprintf(out, " Tropo interpolation type:                             %d      (0=Constant, 1=Linear, 2=Quadratic)\n", o->tropo_order);
    std::fprintf(out, " Tropo interpolation weight scale:                     %.2f\n", o->tropo_weight_scale);
    std::fprintf(out, " Tropo interpolation weight power:                     %d\n", o->tropo_weight_power);
    std::fprintf(out, " Tropo interpolation min fixed #SVs:                   %d\n", o->tropo_min_fixed_sv);
    std::fprintf(out, " Tropo interpolation maximum shortest distance [km]:   %.1f    (0.0=not checked)\n", o->tropo_max_nearest_dist / 1000.0);
    std::fprintf(out, " Tropo interpolation min number of stations:           %d\n", o->tropo_min_stations);
    std::fprintf(out, " Iono interpolation maximum dist [km]:                 %.1f\n", o->iono_max_dist / 1000.0);
    std::fprintf(out, " Iono interpolation type:                              %d      (0=Constant, 1=Linear, 2=Quadratic)\n", o->iono_order);
    std::fprintf(out, " Iono interpolation weight scale:                      %.2f\n", o->iono_weight_scale);
    std::fprintf(out, " Iono interpolation weight power:                      %d\n", o->iono_weight_power);
    std::fprintf(out, " Iono interpolation min fixed #SVs:                    %d\n", o->iono_min_fixed_sv);
    std::fprintf(out, " Iono interpolation min fixed #SV/RCVs:                %d\n", o->iono_min_fixed_sig);
    std::fprintf(out, " Iono interpolation maximum shortest distance [km]:    %.1f    (0.0=not checked)\n", o->iono_max_nearest_dist / 1000.0);
    std::fprintf(out, " Iono interpolation min number of stations:            %d\n", o->iono_min_stations);
    // clang-format on
    std::fflush(out);
    return 0;
}

std::FILE* KXMVOFdopen(int fd, const char* mode) { return fdopen(fd, mode); }

// A null stream returns 0 without a call.
int KXMVOFclose(std::FILE* f) { return f ? std::fclose(f) : 0; }
