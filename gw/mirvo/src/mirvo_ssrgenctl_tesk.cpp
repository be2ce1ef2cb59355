// TESK generator control: state types and SSR groups of each message kind,
// group timings by group bits, grid and region, introduced metadata
// versions, metadata into the filter through the codec's bridge, and grid
// enabling for the state intake.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "cpplib/run_watch.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "tesk/tesk_bridge_atmo.h"
#include "tesk/tesk_idbits.h"
#include "tesk_bits/tesk_result.h"

namespace mirvo {

namespace {

// Sets up the SSR groups and their timings for each TESK message kind from a codec handle, keeping
// timings both by group bits and by grid or region id. It also records which metadata version each
// kind has shown, runs the codec's metadata bridges under the control lock, and enables iono and
// tropo grids for the state intake. Group bits map to small slot numbers, with slot 0 meaning no
// bits, and timings sit in vectors indexed by message kind, id minus one and slot. The grid-type
// init calls set the flags tested by EnableGrid and by the intake's grid screening, so they must
// run before states of those kinds arrive.
constexpr int kMetaKinds = 26;

// The codec list starts with its count, followed by that many ids; a null bits pointer or list
// gives an empty span.
std::span<const uint16_t> id_list(TESK_BITS* bits) {
    const uint16_t* l = bits ? tesk_bits_get_list1(bits) : nullptr;
    if (!l) return {};
    return {l + 1, l[0]};
}

}  // namespace

const char* TeskMsgKindName(int kind) {
    static const char* const kNames[TeskMsgKinds] = {"TeskLowrateMsgIdx",   "TeskIonogridMsgIdx", "TeskTropogridMsgIdx",
                                                     "TeskRegSvIonoMsgIdx", "TeskGloIonoMsgIdx",  "TeskRegTropoMsgIdx",
                                                     "TeskQixMsgIdx"};
    // The names follow the seven message kinds in order; any other value gives "?".
    return kind >= 0 && kind < TeskMsgKinds ? kNames[kind] : "?";
}

const TeskStateBridges& TeskStateBridges::Default() {
    // The table is built once, on first use, and every control constructed afterwards starts from
    // it.
    static const TeskStateBridges b = [] {
        TeskStateBridges t;
        t.hrClocks = &GnssrSSR_TESK2HrClocks;
        t.clocks = &GnssrSSR_TESK2Clocks;
        t.orbits = &GnssrSSR_TESK2Orbits;
        t.cbs = &GnssrSSR_TESK2Cbs;
        t.pbs = &GnssrSSR_TESK2Pbs;
        t.grdSvIono = &GnssrSSR_TESK2GrdSvIono;
        t.grdTropo = &GnssrSSR_TESK2GrdTropo;
        t.gloIono = &GnssrSSR_TESK2GloIono;
        t.regSvIono = &GnssrSSR_TESK2RegSvIono;
        t.regTropo = &GnssrSSR_TESK2RegTropo;
        t.gridMeta = &GnssrSSR_GridMetaTESK2SsrGenCtl;
        t.gloIonoMeta = &GnssrSSR_GloIonoMetaTESK2SsrGenCtl;
        t.siteTropoMeta = &GnssrSSR_SiteTropoMetaTESK2SsrGenCtl;
        t.regSvIonoMeta = &GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl;
        t.regTropoMeta = &GnssrSSR_RegTropoMetaTESK2SsrGenCtl;
        t.atxPcvMode = &GnssrSSR_AtxPcvMetaTESK_GetMode;
        return t;
    }();
    return b;
}

TeskSsrGenCtl::TeskSsrGenCtl()
    : timings_(TeskMsgKinds), metaVersions_(kMetaKinds), bridges_(TeskStateBridges::Default()) {
    // The deleter first frees what the codec attached to the control, then the zero-initialised
    // struct itself.
    pbCtl_ = std::shared_ptr<TLW_TESK_PB_CTL>(new TLW_TESK_PB_CTL{}, [](TLW_TESK_PB_CTL* p) {
        GnssrSSR_FreePbCtl(p);
        delete p;
    });
}

TeskSsrGenCtl::~TeskSsrGenCtl() = default;

// ------------------------------------------------------------ timings

int TeskSsrGenCtl::SlotOf(std::map<uint32_t, int32_t>& slots, uint32_t groupBits) {
    // Bits 0 always map to slot 0 and never enter the map. New bits get the map size plus one, so
    // the first distinct bits get 1 and the second get 2, and no slot is ever reused.
    if (groupBits == 0) return 0;
    auto it = slots.find(groupBits);
    if (it != slots.end()) return it->second;
    const int32_t slot = static_cast<int32_t>(slots.size()) + 1;
    slots.emplace(groupBits, slot);
    return slot;
}

int TeskSsrGenCtl::StoreMsgTiming(int kind, const TeskGroupTiming& timing, uint32_t groupBits,
                                  std::span<const uint16_t> ids) {
    if (kind < 0 || kind >= TeskMsgKinds) return -1;
    // The slot map is shared by every kind except high rate, so group bits seen for one kind keep
    // their slot for all kinds.
    const size_t slot = static_cast<size_t>(SlotOf(grpBitsSlots_, groupBits));
    if (timings_.empty()) timings_.resize(TeskMsgKinds);
    auto& perId = timings_[static_cast<size_t>(kind)];
    auto put = [&](std::vector<TeskGroupTiming>& v) {
        if (v.size() < slot + 1) v.resize(slot + 1);
        v[slot] = timing;
    };
    // Per-id storage is indexed by id minus one and sized to the largest id, so ids {3, 1} fill
    // entries 2 and 0 of a three-entry vector, and id 0 is skipped. Without ids the timing lands
    // in entry 0, which lookups reach with index 1.
    if (!ids.empty()) {
        const uint16_t top = *std::max_element(ids.begin(), ids.end());
        if (perId.size() < top) perId.resize(top);
        for (uint16_t id : ids)
            if (id > 0) put(perId[id - 1u]);
    } else {
        if (perId.empty()) perId.resize(1);
        put(perId[0]);
    }
    return 0;
}

int TeskSsrGenCtl::StoreTeskHighrateTiming(const TeskGroupTiming& timing, uint32_t groupBits) {
    // High-rate bits use their own slot map, so their slots do not depend on the other kinds.
    const size_t slot = static_cast<size_t>(SlotOf(hrGrpBitsSlots_, groupBits));
    if (hrTimings_.size() < slot + 1) hrTimings_.resize(slot + 1);
    hrTimings_[slot] = timing;
    return 0;
}

namespace {

// Slot of the bits, else of the first stored value holding every one of
// them; -1 when none.
int find_slot(const std::map<uint32_t, int32_t>& slots, uint32_t bits) {
    auto it = slots.find(bits);
    if (it != slots.end()) return it->second;
    // An exact match wins; otherwise the map runs in ascending bit order. With 0x3 at slot 1 and
    // 0x5 at slot 2, bits 0x4 give slot 2 and bits 0x1 give slot 1.
    for (const auto& kv : slots)
        if ((kv.first & bits) == bits) return kv.second;
    return -1;
}

}  // namespace

const TeskGroupTiming* TeskSsrGenCtl::GetTeskGroupTiming(int kind, uint32_t groupBits, int index) const {
    // index is one-based, and bits 0 read slot 0 directly. An out-of-range kind, index or slot
    // gives null.
    const int slot = groupBits == 0 ? 0 : find_slot(grpBitsSlots_, groupBits);
    if (slot < 0 || kind < 0 || static_cast<size_t>(kind) >= timings_.size() || index < 1) return nullptr;
    const auto& perId = timings_[static_cast<size_t>(kind)];
    if (perId.size() < static_cast<size_t>(index)) return nullptr;
    const auto& v = perId[static_cast<size_t>(index) - 1];
    if (static_cast<size_t>(slot) >= v.size()) return nullptr;
    return &v[static_cast<size_t>(slot)];
}

const TeskGroupTiming* TeskSsrGenCtl::GetTeskHighrateTiming(uint32_t groupBits) const {
    // Bits 0 are never in the map, so find_slot returns the slot of the lowest stored bits, or -1
    // when nothing is stored. Slot 0 is not read directly here.
    const int slot = find_slot(hrGrpBitsSlots_, groupBits);
    if (slot < 0 || static_cast<size_t>(slot) >= hrTimings_.size()) return nullptr;
    return &hrTimings_[static_cast<size_t>(slot)];
}

int TeskSsrGenCtl::SetIdTimings(int msgNo, std::span<const uint16_t> ids, const TeskGroupTiming& timing) {
    // The grid selector receives its own copy of the ids.
    return grids_.SetIdTimings(msgNo, std::vector<uint16_t>(ids.begin(), ids.end()), timing);
}

int TeskSsrGenCtl::AddGridToSelector(const std::shared_ptr<MirvoTeskGrid>& grid) {
    return grids_.AddGridToSelector(grid);
}

// ------------------------------------------------------------ group types

int TeskSsrGenCtl::GetTeskMsgNumber(int kind) { return kind >= 0 && kind < TeskMsgKinds ? kind + 2 : 0; }

int TeskSsrGenCtl::AddGroupLocked(uint32_t interval, uint32_t offset, std::span<const uint32_t> types) {
    // The control lock is taken separately for each group added.
    ControlLock lock(*mutex_);
    return AddGroup(interval, offset, 0, types);
}

int TeskSsrGenCtl::InitMsgGroups(TESK_HANDLE* h, int kind, std::span<const uint32_t> types) {
    // Message numbers are kind plus two, and handle n sits at msg_handles[n - 1]. So n 2 is low
    // rate, 3 iono grid, 4 tropo grid, 5 regional sv iono, 6 glo iono, 7 regional tropo and 8 Qix.
    const int n = GetTeskMsgNumber(kind);
    if (n < 1 || kind > 6 || !h) return -1;
    const TESK_MSG_HANDLE* mh = h->msg_handles[n - 1];
    if (!mh) return -1;
    const char* name = TeskMsgKindName(kind);
    // Tropo grid, glo iono, regional tropo and Qix carry one timing in the message handle, stored
    // with no group bits and no ids.
    if (n == 4 || n == 6 || n == 7 || n == 8) {
        const TeskGroupTiming t{static_cast<uint32_t>(mh->interval), static_cast<uint32_t>(mh->offset), 0};
        StoreMsgTiming(kind, t, 0, {});
        static const uint16_t kIdZero[1] = {0};
        // For tropo grid and regional tropo, the same timing is also registered with the selector
        // as grid or region id 0.
        if (n == 4) {
            if (grids_.tropoGridsById) std::fputs("ERROR, BUG: v346256\n", stderr);
            SetIdTimings(4, kIdZero, t);
        } else if (n == 7) {
            if (grids_.regTropoPerRegion) std::fputs("ERROR, BUG: vwdfb25\n", stderr);
            SetIdTimings(7, kIdZero, t);
        }
        const int rc = AddGroupLocked(t.interval, t.offset, types);
        if (rc != 0) return rc;
        if (debugFlags_) std::fprintf(stderr, "DBG: initialized %s msg with i=%u, o=%u\n", name, t.interval, t.offset);
        return 0;
    }
    // Low rate, iono grid and regional sv iono carry one entry per satellite group, each with its
    // own group mask, timing and SSR group.
    const int count = mh->entries ? mh->NoOfSvMsgHdl : 0;
    for (int i = 0; i < count; ++i) {
        const TESK_SV_MSG_HANDLE& e = mh->entries[i];
        const TeskGroupTiming t{static_cast<uint32_t>(e.interval), static_cast<uint32_t>(e.offset), e.group_mask};
        StoreMsgTiming(kind, t, e.group_mask, {});
        const int rc = AddGroupLocked(t.interval, t.offset, types);
        if (rc != 0) return rc;
        if (debugFlags_)
            std::fprintf(stderr, "DBG: initialized %s msg%d types with i=%u, o=%u\n", name, i, t.interval, t.offset);
        // Each entry's timing is set as id 0, so when there are several entries the last one
        // stays.
        if (n == 3 || n == 5) {
            if (i > 0)
                std::fputs(n == 3 ? "ERROR: GriddedSvIono SV groups are not supported!\n"
                                  : "ERROR: RegSvIono SV groups are not supported!\n",
                           stderr);
            if (n == 3 ? grids_.ionoGridsById : grids_.regSvIonoPerRegion)
                std::fputs(n == 3 ? "ERROR, BUG: z73523\n" : "ERROR, BUG: z73934\n", stderr);
            static const uint16_t kIdZero[1] = {0};
            SetIdTimings(n, kIdZero, t);
        }
    }
    return 0;
}

int TeskSsrGenCtl::InitMsgGroupsPerId(TESK_HANDLE* h, int kind, std::span<const uint32_t> types) {
    const int n = GetTeskMsgNumber(kind);
    if (n < 1 || kind > 6 || !h) return -1;
    // Per-id timings come from the current metadata, which must be present.
    if (!h->meta) return -80;
    const TESK_META* m = h->meta;
    TESK_TIMING_LIST* list = nullptr;
    switch (n) {
        case 3:
            // No group bits, like the other per-id timings: bits 1 would
            // take a slot of the shared group-bits map and hide the
            // low-rate groups' timings from the lookups of group 0.
            if (m->ionogrid.current) list = m->ionogrid.current->timing;
            break;
        case 4:
            if (m->tropo.current) list = m->tropo.current->timing_grid;
            break;
        case 5:
            if (m->regsviono.current) list = m->regsviono.current->timing;
            break;
        case 7:
            if (m->tropo.current) list = m->tropo.current->timing_reg;
            break;
        default: std::fputs("ERROR: not implemented, 235212\n", stderr); return -81;
    }
    if (!list) {
        std::fputs("ERROR: tparms=0\n", stderr);
        return -82;
    }
    const char* name = TeskMsgKindName(kind);
    // At most TESK_TIMING_MAX sets are read, whatever the count says.
    const int count = std::min<int>(list->count, TESK_TIMING_MAX);
    for (int i = 0; i < count; ++i) {
        TESK_TIMING_SET* set = list->sets[i];
        // A missing set stops with -83, and the timings and groups of earlier sets stay stored.
        if (!set) return -83;
        // Grid kinds take grid ids and region kinds take region ids.
        const std::span<const uint16_t> ids = id_list(n == 3 || n == 4 ? set->grids : set->regions);
        if (ids.empty()) {
            std::fputs("ERROR: empty id_list, 23583\n", stderr);
            continue;
        }
        const TeskGroupTiming t{set->interval, set->offset, 0};
        StoreMsgTiming(kind, t, 0, ids);
        const int rc = AddGroupLocked(t.interval, t.offset, types);
        if (rc != 0) return rc;
        if (debugFlags_)
            std::fprintf(stderr, "DBG: initialized %s msg with i=%u, o=%u, #grids/regions=%zu\n", name, t.interval,
                         t.offset, ids.size());
        SetIdTimings(n, ids, t);
    }
    return 0;
}

int TeskSsrGenCtl::InitTeskGridGroupTypes(TESK_HANDLE* h, int kind, std::span<const uint32_t> types) {
    return InitMsgGroupsPerId(h, kind, types);
}

int TeskSsrGenCtl::InitTeskRegionGroupTypes(TESK_HANDLE* h, int kind, std::span<const uint32_t> types) {
    return InitMsgGroupsPerId(h, kind, types);
}

int TeskSsrGenCtl::InitTeskHighrateGroupTypes(TESK_HANDLE* h) {
    // High rate uses message handle 1, which lies below the numbering of GetTeskMsgNumber.
    const TESK_MSG_HANDLE* mh = h ? h->msg_handles[0] : nullptr;
    if (!mh) return -1;
    const int count = mh->entries ? mh->NoOfSvMsgHdl : 0;
    // The vector is sized to the entry count before slots are filled, and it grows if a slot lands
    // beyond that size.
    hrTimings_.resize(static_cast<size_t>(count));
    static const uint32_t kTypes[] = {SSR_ST_HR_CLOCK};
    for (int i = 0; i < count; ++i) {
        const TESK_SV_MSG_HANDLE& e = mh->entries[i];
        const TeskGroupTiming t{static_cast<uint32_t>(e.interval), static_cast<uint32_t>(e.offset), e.group_mask};
        StoreTeskHighrateTiming(t, e.group_mask);
        const int rc = AddGroupLocked(t.interval, t.offset, kTypes);
        if (rc != 0) {
            std::fprintf(stderr, "ERROR: InitTeskHighrateGroupTypes() failed, rc=%d\n", rc);
            return rc;
        }
        if (debugFlags_)
            std::fprintf(stderr, "DBG: initialized TESK highrate msg%d types with i=%u, o=%u\n", i, t.interval,
                         t.offset);
    }
    // One timing per slot is expected: slot 0 plus one for each distinct set of bits. Masks {1, 2}
    // fill slots 1 and 2 of a three-entry vector against two map entries and pass. Masks {1, 1, 1}
    // leave three entries against one map entry and give -120, as does having no entries while no
    // bits are mapped.
    if (hrTimings_.size() != hrGrpBitsSlots_.size() + 1) {
        std::fputs("ERROR: invalid _highrate_grp_bits[]\n", stderr);
        return -120;
    }
    return 0;
}

int TeskSsrGenCtl::InitTeskLowrateGroupTypes(TESK_HANDLE* h, int iodIdx) {
    const TESK_META_LOWRATE* lr = nullptr;
    // iodIdx selects one of the metadata's low-rate slots.
    if (h && h->meta && h->meta->lowrate.slots && iodIdx >= 0 && iodIdx < TESK_IOD_SLOTS)
        lr = h->meta->lowrate.slots[iodIdx];
    if (!lr) {
        std::fputs("ERROR: invalid teskHdl->meta->lowrate[]\n", stderr);
        return 137;
    }
    uint32_t types[6] = {SSR_ST_CLOCK, SSR_ST_ORBIT, SSR_ST_CODE_BIAS, SSR_ST_PHASE_BIAS, SSR_ST_REF_AMBIGUITY, 0};
    size_t n = 5;
    // SV glo iono joins the types only when the low-rate metadata carries it.
    if (lr->sv_iono) types[n++] = SSR_ST_SV_GLO_IONO;
    const int rc = InitMsgGroups(h, TeskLowrateMsgIdx, std::span<const uint32_t>(types, n));
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: InitTeskLowrateGroupTypes() failed, rc=%d\n", rc);
        return rc;
    }
    // Without any low-rate timing stored there is nothing to compare with.
    const auto& perId = timings_[TeskLowrateMsgIdx];
    // The map size also counts bits stored earlier by iono grid and regional sv iono entries,
    // because the map is shared.
    if (perId.empty() || perId[0].size() != grpBitsSlots_.size() + 1) {
        std::fputs("ERROR: invalid _lowrate_grp_bits[]\n", stderr);
        return 136;
    }
    return 0;
}

int TeskSsrGenCtl::InitTeskIonogridGroupTypes(TESK_HANDLE* h) {
    uint32_t types[4] = {SSR_ST_GRD_SV_IONO};
    size_t n = 1;
    int rc;
    // By-id mode builds one group per timing set of the grid metadata and adds at most three extra
    // iono types, which the four-entry array holds.
    if (grids_.ionoGridsById) {
        const TESK_META* m = h ? h->meta : nullptr;
        if (m && (m->iono_stage_bits & TLW_TESK_IONO_STAGE_BITS_REG_SV_IONO)) {
            std::fputs("DBG: adding extra REG_SV_IONO timings\n", stderr);
            types[n++] = SSR_ST_REG_SV_IONO;
        }
        if (m && m->iono_stage_glo) {
            std::fputs("DBG: adding extra GLO_IONO timings\n", stderr);
            types[n++] = SSR_ST_GLO_IONO;
        }
        if (m && m->iono_stage_svglo) {
            std::fputs("DBG: adding extra GLO_SV_IONO timings\n", stderr);
            types[n++] = SSR_ST_SV_GLO_IONO;
        }
        std::fputs("DBG: adding GRD_SV_IONO timings\n", stderr);
        rc = InitTeskGridGroupTypes(h, TeskIonogridMsgIdx, std::span<const uint32_t>(types, n));
    } else {
        rc = InitMsgGroups(h, TeskIonogridMsgIdx, std::span<const uint32_t>(types, n));
    }
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: InitTeskIonogridGroupTypes() failed, rc=%d\n", rc);
        return rc;
    }
    // The flag is set only after a successful init; from then on EnableGrid and the intake's grid
    // screening act on iono grids.
    ionoGridTypesInit_ = 1;
    return 0;
}

int TeskSsrGenCtl::InitTeskTropogridGroupTypes(TESK_HANDLE* h) {
    static const uint32_t kTypes[] = {SSR_ST_GRD_TROPO};
    int rc;
    if (grids_.tropoGridsById) {
        std::fputs("DBG: adding GRD_TROPO timings\n", stderr);
        rc = InitTeskGridGroupTypes(h, TeskTropogridMsgIdx, kTypes);
    } else {
        rc = InitMsgGroups(h, TeskTropogridMsgIdx, kTypes);
    }
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: InitTeskTropogridGroupTypes() failed, rc=%d\n", rc);
        return rc;
    }
    // The same gate for tropo grids, set only on success.
    tropoGridTypesInit_ = 1;
    return 0;
}

int TeskSsrGenCtl::InitTeskRegSvIonoGroupTypes(TESK_HANDLE* h) {
    static const uint32_t kTypes[] = {SSR_ST_REG_SV_IONO};
    int rc;
    // Per-region timings come from the metadata's timing sets; otherwise the message handle's
    // group entries are used.
    if (grids_.regSvIonoPerRegion) {
        if (debugFlags_) std::fputs("DBG: adding REG_SV_IONO timings per region\n", stderr);
        rc = InitTeskRegionGroupTypes(h, TeskRegSvIonoMsgIdx, kTypes);
    } else {
        rc = InitMsgGroups(h, TeskRegSvIonoMsgIdx, kTypes);
    }
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: InitTeskRegSvIonoGroupTypes() failed, rc=%d\n", rc);
        return rc;
    }
    return 0;
}

int TeskSsrGenCtl::InitTeskGloIonoGroupTypes(TESK_HANDLE* h) {
    static const uint32_t kTypes[] = {SSR_ST_GLO_IONO};
    const int rc = InitMsgGroups(h, TeskGloIonoMsgIdx, kTypes);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: InitTeskGloIonoGroupTypes() failed, rc=%d\n", rc);
        return rc;
    }
    return 0;
}

int TeskSsrGenCtl::InitTeskRegTropoGroupTypes(TESK_HANDLE* h) {
    static const uint32_t kTypes[] = {SSR_ST_REG_TROPO};
    int rc;
    if (grids_.regTropoPerRegion) {
        if (debugFlags_) std::fputs("DBG: adding REG_TROPO timings per region\n", stderr);
        rc = InitTeskRegionGroupTypes(h, TeskRegTropoMsgIdx, kTypes);
    } else {
        rc = InitMsgGroups(h, TeskRegTropoMsgIdx, kTypes);
    }
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: InitTeskRegTropoGroupTypes() failed, rc=%d\n", rc);
        return rc;
    }
    return 0;
}

// ------------------------------------------------------------ metadata versions

int TeskSsrGenCtl::GetTeskMetaVersion(int kind, const MetaPresence& presence) {
    // clang-format off
    static const int k1[]  = {1};
    // Each list gives the tags to try for a kind, preferred first; kind 7 with tags 3 and 4
    // present returns 4.
    static const int k3[]  = {2, 1};
    static const int k5[]  = {3, 2, 1};
    static const int k4[]  = {3, 2};
    static const int k7[]  = {5, 4, 3, 2};
    static const int k13[] = {3};
    // clang-format on
    std::span<const int> tags;
    switch (kind) {
        case 1:
        case 2:
        case 8:
        case 23: tags = k1; break;
        case 3:
        case 6: tags = k3; break;
        case 5:
        case 11: tags = k5; break;
        case 4: tags = k4; break;
        case 7: tags = k7; break;
        case 13: tags = k13; break;
        // Kinds without a list give 0, and so do kinds with none of their listed tags present.
        default: return 0;
    }
    for (int t : tags)
        if (presence[static_cast<size_t>(t)]) return t;
    return 0;
}

int TeskSsrGenCtl::TeskCheckNeedMetaTags(int kind) {
    if (debugFlags_) std::fprintf(stderr, "DBG: TeskCheckNeedMetaTags(%d)\n", kind);
    // Only versions 1 to 15 count, so a recorded 0 still leaves the kind in need of tags.
    for (int v = 1; v <= 15; ++v)
        if (HasTeskMetaTag(kind, v)) return 0;
    return 1;
}

bool TeskSsrGenCtl::HasTeskMetaTag(int kind, int version) {
    if (kind < 0 || kind >= kMetaKinds) return false;
    return metaVersions_[static_cast<size_t>(kind)].count(version) != 0;
}

int TeskSsrGenCtl::RecordVersion(int kind, const MetaPresence& presence) {
    // Version 0 is recorded too, while kinds outside the range are ignored and still return 0.
    if (kind >= 0 && kind < kMetaKinds)
        metaVersions_[static_cast<size_t>(kind)].insert(GetTeskMetaVersion(kind, presence));
    return 0;
}

int TeskSsrGenCtl::AddTeskMetaSatGroups(TESK_HANDLE*, const MetaPresence& p) { return RecordVersion(11, p); }
int TeskSsrGenCtl::AddTeskMetaHighrate(TESK_HANDLE*, const MetaPresence& p) { return RecordVersion(1, p); }
int TeskSsrGenCtl::AddTeskMetaLowrate(TESK_HANDLE*, const MetaPresence& p) { return RecordVersion(2, p); }
int TeskSsrGenCtl::AddTeskMetaIonogrid(TESK_HANDLE*, const MetaPresence& p) { return RecordVersion(3, p); }
int TeskSsrGenCtl::AddTeskMetaQix(TESK_HANDLE*, const MetaPresence& p) { return RecordVersion(8, p); }

int TeskSsrGenCtl::AddAtmoMeta(TESK_HANDLE* h, TeskStateBridges::MetaFn fn, const char* name, int kind,
                               const MetaPresence& presence) {
    // The lock covers only the bridge call, and the version is recorded, unlocked, only after the
    // call succeeds.
    if (!h) return -1;
    int rc;
    {
        ControlLock lock(*mutex_);
        cRunWatch watch(name);
        rc = fn ? fn(h, genCtl_) : TESK_ERR_MODEL;
    }
    if (rc != 0) {
        std::fprintf(stderr, "WARNING: %s() failed, lrc=%d\n", name, rc);
        return rc;
    }
    return RecordVersion(kind, presence);
}

int TeskSsrGenCtl::AddTeskMetaGloIono(TESK_HANDLE* h, const MetaPresence& p) {
    return AddAtmoMeta(h, bridges_.gloIonoMeta, "GnssrSSR_GloIonoMetaTESK2SsrGenCtl", 6, p);
}
int TeskSsrGenCtl::AddTeskMetaTropoGrid(TESK_HANDLE* h, const MetaPresence& p) {
    return AddAtmoMeta(h, bridges_.siteTropoMeta, "GnssrSSR_SiteTropoMetaTESK2SsrGenCtl", 4, p);
}
int TeskSsrGenCtl::AddTeskMetaRegSvIono(TESK_HANDLE* h, const MetaPresence& p) {
    return AddAtmoMeta(h, bridges_.regSvIonoMeta, "GnssrSSR_RegSvIonoMetaTESK2SsrGenCtl", 5, p);
}
int TeskSsrGenCtl::AddTeskMetaRegTropo(TESK_HANDLE* h, const MetaPresence& p) {
    return AddAtmoMeta(h, bridges_.regTropoMeta, "GnssrSSR_RegTropoMetaTESK2SsrGenCtl", 7, p);
}

int TeskSsrGenCtl::AddTeskMetaAtxPcv(TESK_HANDLE* h, const MetaPresence& p) {
    if (!h) return -1;
    int mode = 0;
    uint32_t second = 0;
    // A failed mode lookup only warns; mode keeps its initial 0 and is still handed on under the
    // lock.
    const int lrc = bridges_.atxPcvMode ? bridges_.atxPcvMode(h, &mode, &second) : TESK_ERR_MODEL;
    if (lrc != 0) std::fprintf(stderr, "WARNING: GnssrSSR_AtxPcvMetaTESK_GetMode() failed, lrc=%d\n", lrc);
    int rc;
    {
        ControlLock lock(*mutex_);
        rc = SetRequiredAtxSvMode(mode);
    }
    if (rc != 0) {
        std::fprintf(stderr, "WARNING: SetRequiredAtxSvMode() failed, rc=%d\n", rc);
        return rc;
    }
    return RecordVersion(23, p);
}

int TeskSsrGenCtl::UpdateSsrGenCtlGrids(TESK_HANDLE* h) {
    if (!h) return -1;
    int rc;
    {
        ControlLock lock(*mutex_);
        cRunWatch watch("GnssrSSR_GridMetaTESK2SsrGenCtl");
        // The lock and the watch cover only the bridge call; the error message is printed after
        // the lock is released.
        rc = bridges_.gridMeta ? bridges_.gridMeta(h, genCtl_) : TESK_ERR_MODEL;
    }
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: GnssrSSR_GridMetaTESK2SsrGenCtl() failed, lrc=%d\n", rc);
        return rc;
    }
    if (debugFlags_) std::fputs("DBG: UpdateSsrGenCtlGrids()\n", stderr);
    return 0;
}

// ------------------------------------------------------------ grid enabling

int TeskSsrGenCtl::EnableGrid(bool iono, int interval, int* ionoAge) {
    // The age output is zeroed on every call, and nothing here sets it to anything else.
    if (ionoAge) *ionoAge = 0;
    // Before the grid types are set up there is nothing to enable, and the intake goes on with 0.
    if (!(iono ? ionoGridTypesInit_ : tropoGridTypesInit_)) return 0;
    const uint32_t requested = iono ? grids_.RequestedIonoGridId() : grids_.RequestedTropoGridId();
    const uint32_t enabled = iono ? grids_.EnabledIonoGridId() : grids_.EnabledTropoGridId();
    uint32_t lookup = 0;
    // By-id mode looks up the requested grid's timing; otherwise the id-0 timing registered at
    // init is used.
    if (iono ? grids_.ionoGridsById : grids_.tropoGridsById) {
        if (requested == 0 && enabled == 0) return 0;
        lookup = requested;
    }
    TeskGroupTiming t;
    const int rc = iono ? GetIonoGridTiming(lookup, &t) : GetTropoGridTiming(lookup, &t);
    if (rc != 0 || t.interval == 0) {
        std::fprintf(stderr,
                     iono ? "WARNING: missing grid %u timing for global Iono states!\n"
                          : "WARNING: missing grid %u timing for regional Tropo states!\n",
                     lookup);
        return -49;
    }
    // The requested grid becomes enabled before the interval check, so a -50 return still leaves
    // it enabled.
    if (requested != enabled) {
        std::fprintf(stderr,
                     iono ? "DBG: actually enabling Iono Grid ID %u\n" : "DBG: actually enabling Tropo Grid ID %u\n",
                     requested);
        if (iono)
            grids_.SetEnabledIonoGridId(requested);
        else
            grids_.SetEnabledTropoGridId(requested);
    }
    // The state interval must be a whole multiple of the grid interval: 60 against 30 passes,
    // while 45 against 30 gives -50.
    if (static_cast<int64_t>(interval) % static_cast<int64_t>(t.interval) == 0) return 0;
    std::fprintf(stderr,
                 iono ? "ERROR: fatal, %d Iono interval not multiple of %d\n"
                      : "ERROR: fatal, %d Tropo interval not multiple of %d\n",
                 interval, static_cast<int>(t.interval));
    return -50;
}

int TeskSsrGenCtl::EnableIonoGrid(int interval, int* ionoAge) { return EnableGrid(true, interval, ionoAge); }
int TeskSsrGenCtl::EnableTropoGrid(int interval, int* ionoAge) { return EnableGrid(false, interval, ionoAge); }

int TeskSsrGenCtl::SetExcludedSats(int sys, uint64_t mask) {
    // Masks accumulate: setting ORs bits into the system's mask, clearing removes only the given
    // bits, and systems outside 0-15 are ignored.
    if (sys >= 0 && sys < 16) excluded_[sys] |= mask;
    return 0;
}

int TeskSsrGenCtl::ClearExcludedSats(int sys, uint64_t mask) {
    if (sys >= 0 && sys < 16) excluded_[sys] &= ~mask;
    return 0;
}

}  // namespace mirvo
