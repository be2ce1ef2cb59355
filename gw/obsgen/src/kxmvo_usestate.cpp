// Use-state slots of the core control's ring.
#include "obsgen/kxmvo_usestate.h"

#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "obsgen/kxmvo_ctl.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"

namespace {

void free_grids(void*** grids) {
    if (!*grids) return;
    for (uint32_t i = 0; i < DynArrCount(*grids); ++i) std::free((*grids)[i]);
    DynArrFree(reinterpret_cast<void**>(grids));
}

}  // namespace

int KXMVONewUseState(KXMVO_UseState** slot, int no_lock) {
    if (!slot) return KXMVO_NO_CONTROL;
    KXMVOFreeUseState(slot);
    auto* u = static_cast<KXMVO_UseState*>(std::calloc(1, sizeof(KXMVO_UseState)));
    if (!u) return KXMVO_NO_MEMORY;
    int rc = GnssTabNewSatTable(reinterpret_cast<void**>(&u->iod), sizeof(uint32_t), nullptr);
    if (!rc) rc = GnssTabNewSatTable(reinterpret_cast<void**>(&u->code_masks), sizeof(uint32_t), nullptr);
    if (!rc) rc = GnssTabNewSatTable(reinterpret_cast<void**>(&u->phase_masks), sizeof(uint32_t), nullptr);
    if (!rc && !no_lock) rc = TLWCreateRWLock(nullptr, &u->rwlock);
    *slot = u;
    if (rc) KXMVOFreeUseState(slot);
    return rc;
}

int KXMVOFreeUseState(KXMVO_UseState** slot) {
    if (!slot || !*slot) return 0;
    KXMVO_UseState* u = *slot;
    if (u->rwlock) TLWCloseRWLock(&u->rwlock);
    GnssTabFree(reinterpret_cast<void**>(&u->phase_masks));
    GnssTabFree(reinterpret_cast<void**>(&u->code_masks));
    GnssTabFree(reinterpret_cast<void**>(&u->iod));
    KXTrackFixFreeSet(&u->trackfix);
    if (u->filter) {
        u->filter->states = nullptr;  // the store belongs to the slot
        KXFilterFreeFilter(&u->filter);
    }
    KXStatesFree(&u->states);
    free_grids(&u->grids);
    std::free(u);
    *slot = nullptr;
    return 0;
}

int KXMVOCopyGrids(void*** dst, void* const* src) {
    if (!dst) return KXMVO_NO_CONTROL;
    const uint32_t n = DynArrCount(src);
    if (!*dst && DynArrNew(reinterpret_cast<void**>(dst), 0)) return KXMVO_NO_MEMORY;
    if (DynArrCount(*dst) < n) {
        if (DynArrReserve(reinterpret_cast<void**>(dst), sizeof(void*), n - DynArrCount(*dst))) return KXMVO_NO_MEMORY;
        while (DynArrCount(*dst) < n) DynArrAppend(reinterpret_cast<void**>(dst), sizeof(void*), nullptr);
    }
    int rc = 0;
    for (uint32_t i = 0; i < n; ++i) {
        void*& d = (*dst)[i];
        if (!src[i]) {
            std::free(d);
            d = nullptr;
            continue;
        }
        if (!d) d = std::malloc(KXMVO_GRID_DEF_SIZE);
        if (!d) {
            rc = KXMVO_NO_MEMORY;
            continue;
        }
        std::memcpy(d, src[i], KXMVO_GRID_DEF_SIZE);
    }
    return rc;
}
