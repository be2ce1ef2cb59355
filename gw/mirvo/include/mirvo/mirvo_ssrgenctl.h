// SSR generator control of one TESK correction stream: the SSR generation
// store with its groups and epoch rings, the completeness decision and the
// newest complete epoch, input times, per-stream flags the worker reads when
// it picks a control, network residuals per region, grid selection and
// timings (MirvoSsrGenCtl); and what only TESK knows (TeskSsrGenCtl): the
// state types and groups of each message kind, the group timings by group
// bits, grid and region, the introduced metadata versions, grid enabling and
// the intake of decoded states.
//
// Two mutexes: the control mutex guards the generation store and the time
// fields (input side around each store call, worker for its snapshot); the
// grid mutex guards the grid selector, the timing maps and the nearest-point
// cache. No operation holds both. The flags the worker reads without a lock
// are atomics. The control mutex is the generation store's owner lock
// (ssr_filter/ssr_gen.h): the store's rings, grid list, filter and track-fix
// set are guarded by it alone, and the verifying build checks that the store's
// functions that read and write them are called with it held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_gridsel.h"
#include "mirvo/mirvo_time.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_bridge_sat.h"
#include "tesk/tesk_types.h"

struct Eph_Gnss_Ctls;

namespace mirvo {

// Where a message's items go: epoch number within the week and 0-based group
// index; every stored item is stamped with it.
struct SsrGroupEpochRef {
    int32_t epoch = 0;
    int32_t group = 0;
};

// Network residuals of one region.
class SsrNetResidualsSet {
public:
    struct SatResidual {
        uint8_t valid = 0;
        GpsTime time;
        double variance = 0.0;  // m^2
    };
    struct TropoResidual {
        uint8_t valid = 0;
        GpsTime time;
        double variance = 0.0;  // m^2
        double value = 0.0;     // m
    };

    SsrNetResidualsSet() : tropo(3) {}
    virtual ~SsrNetResidualsSet() = default;
    // The satellite's entry, or null.
    virtual SatResidual* Find(int sys, int slot);
    // Tropo entry 0..2; null for any other index.
    virtual TropoResidual* At(int index);
    virtual void Clear();
    virtual void ClearSatResiduals();
    virtual void ClearTropoResiduals();

    static uint32_t SatKey(int sys, int slot) {
        return (static_cast<uint32_t>(sys) << 8) | static_cast<uint32_t>(slot);
    }

    int32_t regionId = 0;
    std::map<uint32_t, SatResidual> sats;  // key SatKey(system, slot)
    std::vector<TropoResidual> tropo;      // exactly three
};

// The control mutex: a mutex that knows the thread holding it, for the
// store's check of its callers. Locked as any mutex (ControlLock).
class ControlMutex {
public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    boost::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};
using ControlLock = boost::unique_lock<ControlMutex>;

class MirvoSsrGenCtl : public MirvoSsrGenCtlApi {
public:
    // Throws boost::thread_resource_error (mutexes) or std::runtime_error
    // (store, filter, track-fix set); nothing half-built survives.
    MirvoSsrGenCtl();
    ~MirvoSsrGenCtl() override;
    MirvoSsrGenCtl(const MirvoSsrGenCtl&) = delete;
    MirvoSsrGenCtl& operator=(const MirvoSsrGenCtl&) = delete;

    virtual GnssrSSRGenControl* GetSsrGenControl();
    // Returns the previous flags.
    virtual uint32_t SetDebugFlags(uint32_t flags);
    virtual int SetQuiet(bool quiet);
    virtual int AddTrackFix(bool mark);
    virtual int AddFilter();
    // Caller holds the control mutex.
    virtual int AddGroup(uint32_t interval, uint32_t offset, uint8_t key, std::span<const uint32_t> types);
    virtual int SetEphCtls(Eph_Gnss_Ctls* ctls);
    virtual int SetLastInputTimeLocked(const GpsTime& t, int maxGap);
    // Caller holds the control mutex.
    virtual int SetLastInputTime(const GpsTime& t, int maxGap);
    // A control that takes over a stream from `previous` (a new decoder at a
    // metadata IOD change): its first input continues that control's input,
    // so that it counts as continuous at once.
    void ContinueInput(MirvoSsrGenCtl& previous);
    virtual int EnableGridSelection(bool on);
    // Grid selection by rover position (latitude, longitude in radians;
    // thresholds as great-circle angles).
    virtual int FindNearestGridPoint(const RoverPosRecord& pos, uint32_t* gridId, uint32_t* pointNo, double* dist,
                                     double threshold);
    virtual int LookupSelectGrids(const RoverPosRecord& pos, double threshold = TeskGridSelection::kDefaultThreshold);
    // 0, or -10 (output unchanged) when the map has no entry for the id.
    virtual int GetIonoGridTiming(uint32_t gridId, TeskGroupTiming* out);
    virtual int GetTropoGridTiming(uint32_t gridId, TeskGroupTiming* out);
    virtual bool HasSelectorGrid(uint32_t gridId, uint32_t iod);
    virtual int ActivateIonoGrid(uint32_t gridId, bool skipTimingCheck);
    virtual int ActivateTropoGrid(uint32_t gridId, bool skipTimingCheck);
    // Read by the worker without a lock.
    virtual bool HasUsableStates();
    virtual bool IsDegraded();
    virtual bool UsesRegSvIono();
    // Worker, under the control mutex.
    virtual SsrNetResidualsSet* GetNetResidualsSet(uint32_t regionId);
    virtual int32_t GetCurrentRegionId();
    virtual int32_t GetRequiredAtxSvMode();
    virtual int SetRequiredAtxSvMode(int32_t mode);
    // Caller holds the control mutex (these three).
    virtual int GetGroupIdx(uint32_t interval, int32_t* issueTime, int32_t* groupIdx, GnssrSSRGenGroup** group,
                            SsrGroupEpochRef* ref, double t);
    virtual int GetEpoch(int32_t time, int32_t week, int32_t groupIdx, GnssrSSRGenEpoch** epoch, int32_t* ringSlot);
    virtual int CheckGroupsComplete(int32_t seconds, int32_t week, bool* complete, bool* singleGroup,
                                    int32_t* groupsFilled, uint32_t* required);

    ControlMutex& GetMutex() { return *mutex_; }
    void GetCompleteEpochTime(GpsTime* out) override;
    void GetInputTime(GpsTime* out, bool continuous);
    // The completeness rule; caller holds the control mutex.
    void CheckEpochComplete(const GpsTime& t, bool check);
    void SetForcedDegraded(bool on);

    // Stream fields (written by the input thread, read by the worker).
    bool IsDegradedForced() const { return degradedForced_.load(std::memory_order_relaxed) != 0; }
    bool IsLBandInput() const { return lbandInput_.load(std::memory_order_relaxed) != 0; }
    void SetLBandInput(bool on) { lbandInput_.store(on ? 1 : 0, std::memory_order_relaxed); }
    int32_t GetProviderId() const { return providerId_.load(std::memory_order_relaxed); }
    int32_t GetStreamId() const { return streamId_.load(std::memory_order_relaxed); }
    void SetStreamIds(int32_t provider, int32_t stream) {
        providerId_.store(provider, std::memory_order_relaxed);
        streamId_.store(stream, std::memory_order_relaxed);
    }
    uint32_t GetDebugFlags() const { return debugFlags_; }
    bool IsQuiet() const { return quiet_ != 0; }
    // Examined epoch time (caller holds the control mutex).
    GpsTime GetExaminedEpochTime() const { return examined_; }
    // The grid selector, timing maps, grid ids and nearest-point cache, under
    // the grid mutex.
    TeskGridSelection& GridSelection() { return grids_; }

protected:
    ControlMutex* mutex_ = nullptr;
    uint32_t debugFlags_ = 0;
    uint8_t quiet_ = 0;
    Eph_Gnss_Ctls* ephCtls_ = nullptr;
    GnssrSSRGenControl* genCtl_ = nullptr;
    GpsTime examined_;
    GpsTime complete_;
    GpsTime latestInput_;
    GpsTime previousInput_;
    GpsTime continuousInput_;
    uint32_t requiredMask_ = 0;
    std::atomic<uint8_t> grdSvIonoRequired_{0};
    std::atomic<uint8_t> regSvIonoRequired_{0};
    std::atomic<uint8_t> grdTropoRequired_{0};
    std::atomic<uint8_t> regTropoRequired_{0};
    int32_t currentRegionId_ = 0;
    std::map<uint32_t, SsrNetResidualsSet> netResiduals_;
    TeskGridSelection grids_;
    TeskGroupTiming ionoStatesTiming_;
    TeskGroupTiming tropoStatesTiming_;
    std::atomic<uint8_t> lbandInput_{0};
    std::atomic<int32_t> providerId_{-1};
    std::atomic<int32_t> streamId_{-1};
    std::atomic<uint8_t> degraded_{0};
    std::atomic<uint8_t> degradedForced_{0};
    std::atomic<int32_t> requiredAtxSvMode_{-1};

private:
    void Release();
};

// Message kind index of the TESK correction messages (first index of the
// group timing table).
enum TeskMsgKind : int {
    TeskLowrateMsgIdx = 0,
    TeskIonogridMsgIdx = 1,
    TeskTropogridMsgIdx = 2,
    TeskRegSvIonoMsgIdx = 3,
    TeskGloIonoMsgIdx = 4,
    TeskRegTropoMsgIdx = 5,
    TeskQixMsgIdx = 6,
    TeskMsgKinds = 7,
};
const char* TeskMsgKindName(int kind);

// SSR state types (category, sub-category, sub-sub-category, 0 from the
// least significant byte).
// clang-format off
enum : uint32_t {
    SSR_ST_CLOCK          = 0x40B,
    SSR_ST_HR_CLOCK       = 0x1040B,
    SSR_ST_ORBIT          = 0x30B,
    SSR_ST_CODE_BIAS      = 0x50B,
    SSR_ST_PHASE_BIAS     = 0x60B,
    SSR_ST_REF_AMBIGUITY  = 0x90B,
    SSR_ST_SV_GLO_IONO    = 0x10B,
    SSR_ST_GLO_IONO       = 0x102,
    SSR_ST_REG_SV_IONO    = 0x10C,
    SSR_ST_GRD_SV_IONO    = 0x114,
    SSR_ST_GRD_TROPO      = 0x20F,
    SSR_ST_REG_TROPO      = 0x203,
};
// clang-format on

// The codec routines that carry decoded states and metadata into the store
// (the bridges of the TESK codec by default; tests give others). A routine
// that is null answers TESK_ERR_MODEL.
struct TeskStateBridges {
    using SatFn = int (*)(const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch*, GnssrSSRGenControl*, const GnssrSSRGenKey*,
                          const uint64_t*);
    using PbsFn = int (*)(const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch*, GnssrSSRGenControl*, const GnssrSSRGenKey*,
                          Eph_Gnss_Ctls*, TLW_TESK_PB_SAT****, int, const uint64_t*);
    using GrdTropoFn = int (*)(const TLW_TESK_USE_STATES*, TESK_HANDLE*, GnssrSSRGenEpoch*, GnssrSSRGenControl*,
                               const GnssrSSRGenKey*);
    using GloIonoFn = int (*)(const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch*, GnssrSSRGenControl*,
                              const GnssrSSRGenKey*);
    using RegSvIonoFn = int (*)(const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch*, GnssrSSRGenControl*,
                                const GnssrSSRGenKey*, TESK_HANDLE*, const uint64_t*);
    using RegTropoFn = int (*)(const TLW_TESK_USE_STATES*, GnssrSSRGenEpoch*, GnssrSSRGenControl*,
                               const GnssrSSRGenKey*, TESK_HANDLE*);
    using MetaFn = int (*)(TESK_HANDLE*, GnssrSSRGenControl*);
    using AtxModeFn = int (*)(TESK_HANDLE*, int*, uint32_t*);

    SatFn hrClocks = nullptr;
    SatFn clocks = nullptr;
    SatFn orbits = nullptr;
    SatFn cbs = nullptr;
    PbsFn pbs = nullptr;
    SatFn grdSvIono = nullptr;
    GrdTropoFn grdTropo = nullptr;
    GloIonoFn gloIono = nullptr;
    RegSvIonoFn regSvIono = nullptr;
    RegTropoFn regTropo = nullptr;
    MetaFn gridMeta = nullptr;
    MetaFn gloIonoMeta = nullptr;
    MetaFn siteTropoMeta = nullptr;
    MetaFn regSvIonoMeta = nullptr;
    MetaFn regTropoMeta = nullptr;
    AtxModeFn atxPcvMode = nullptr;

    static const TeskStateBridges& Default();
};

class TeskSsrGenCtl : public MirvoSsrGenCtl {
public:
    // Presence record of a metadata kind: byte v non-zero when tag v is
    // present (tags 0..15).
    using MetaPresence = std::array<uint8_t, 16>;

    TeskSsrGenCtl();
    ~TeskSsrGenCtl() override;

    virtual int InitTeskHighrateGroupTypes(TESK_HANDLE* h);
    virtual int GetTeskMsgNumber(int kind);
    virtual int InitMsgGroups(TESK_HANDLE* h, int kind, std::span<const uint32_t> types);
    virtual int InitTeskGridGroupTypes(TESK_HANDLE* h, int kind, std::span<const uint32_t> types);
    virtual int InitTeskRegionGroupTypes(TESK_HANDLE* h, int kind, std::span<const uint32_t> types);
    // 0; 137 without low-rate metadata for the IOD index; 136 when the
    // low-rate timings do not match the group-bits slots.
    virtual int InitTeskLowrateGroupTypes(TESK_HANDLE* h, int iodIdx);
    virtual int InitTeskIonogridGroupTypes(TESK_HANDLE* h);
    virtual int InitTeskTropogridGroupTypes(TESK_HANDLE* h);
    virtual int InitTeskRegSvIonoGroupTypes(TESK_HANDLE* h);
    virtual int InitTeskGloIonoGroupTypes(TESK_HANDLE* h);
    virtual int InitTeskRegTropoGroupTypes(TESK_HANDLE* h);

    // Intake of decoded states. interval: the message's update interval (s);
    // offset: the expected time offset (s), -1 = not tested. The caller must
    // not hold the control mutex.
    virtual int AddTeskHighrateStates(const TLW_TESK_USE_STATES* st, int interval, int offset);
    virtual int AddTeskLowrateStates(const TLW_TESK_USE_STATES* st, int interval, int offset);
    virtual int AddTeskIonogridStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t gridId);
    virtual int AddTeskTropogridStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t gridId,
                                       TESK_HANDLE* h);
    virtual int AddTeskRegSvIonoStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t regionId,
                                       TESK_HANDLE* h);
    virtual int AddTeskGloIonoStates(const TLW_TESK_USE_STATES* st, int interval, int offset);
    virtual int AddTeskRegTropoStates(const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t regionId,
                                      TESK_HANDLE* h);

    virtual int GetTeskMetaVersion(int kind, const MetaPresence& presence);
    virtual int TeskCheckNeedMetaTags(int kind);
    virtual bool HasTeskMetaTag(int kind, int version);
    // 1 new grid, 0 known grid, -22 other IOD, -23 other point count.
    virtual int AddGridToSelector(const std::shared_ptr<MirvoTeskGrid>& grid);
    virtual int UpdateSsrGenCtlGrids(TESK_HANDLE* h);
    virtual int AddTeskMetaSatGroups(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaHighrate(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaLowrate(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaIonogrid(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaQix(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaAtxPcv(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaTropoGrid(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaRegSvIono(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaGloIono(TESK_HANDLE* h, const MetaPresence& presence);
    virtual int AddTeskMetaRegTropo(TESK_HANDLE* h, const MetaPresence& presence);
    // msgNo 3, 4, 5 or 7 (gridded iono, gridded tropo, regional SV iono,
    // regional tropo timings); others do nothing.
    virtual int SetIdTimings(int msgNo, std::span<const uint16_t> ids, const TeskGroupTiming& timing);
    // ionoAge (may be null) is set to 0. 0, -49 no grid timing, -50 interval
    // not a multiple of the grid's.
    virtual int EnableIonoGrid(int interval, int* ionoAge);
    virtual int EnableTropoGrid(int interval, int* ionoAge);
    virtual int SetExcludedSats(int sys, uint64_t mask);
    virtual int ClearExcludedSats(int sys, uint64_t mask);
    virtual int InitMsgGroupsPerId(TESK_HANDLE* h, int kind, std::span<const uint32_t> types);

    // index is 1-based (satellite group, grid id or region id).
    const TeskGroupTiming* GetTeskGroupTiming(int kind, uint32_t groupBits, int index) const;
    const TeskGroupTiming* GetTeskHighrateTiming(uint32_t groupBits) const;

    // Set from the metadata versions by the metadata introduction.
    void SetIonoGridsById(bool on) { grids_.ionoGridsById = on ? 1 : 0; }
    void SetTropoGridsById(bool on) { grids_.tropoGridsById = on ? 1 : 0; }
    void SetRegSvIonoPerRegion(bool on) { grids_.regSvIonoPerRegion = on ? 1 : 0; }
    void SetRegTropoPerRegion(bool on) { grids_.regTropoPerRegion = on ? 1 : 0; }
    bool IonoGridTypesInitialised() const { return ionoGridTypesInit_ != 0; }
    bool TropoGridTypesInitialised() const { return tropoGridTypesInit_ != 0; }
    uint64_t GetExcludedSats(int sys) const { return sys >= 0 && sys < 16 ? excluded_[sys] : 0; }
    uint32_t GetRequestedIonoGrid() const { return grids_.RequestedIonoGridId(); }
    uint32_t GetEnabledIonoGrid() const { return grids_.EnabledIonoGridId(); }
    uint32_t GetRequestedTropoGrid() const { return grids_.RequestedTropoGridId(); }
    uint32_t GetEnabledTropoGrid() const { return grids_.EnabledTropoGridId(); }
    TLW_TESK_PB_CTL* GetPbCtl() { return pbCtl_.get(); }
    // Replaces the codec routines (tests); the table is copied.
    void SetStateBridges(const TeskStateBridges& b) { bridges_ = b; }

private:
    int StoreMsgTiming(int kind, const TeskGroupTiming& timing, uint32_t groupBits, std::span<const uint16_t> ids);
    int StoreTeskHighrateTiming(const TeskGroupTiming& timing, uint32_t groupBits);
    int SlotOf(std::map<uint32_t, int32_t>& slots, uint32_t groupBits);
    int AddGroupLocked(uint32_t interval, uint32_t offset, std::span<const uint32_t> types);
    int RecordVersion(int kind, const MetaPresence& presence);
    int EnableGrid(bool iono, int interval, int* ionoAge);
    int AddAtmoMeta(TESK_HANDLE* h, TeskStateBridges::MetaFn fn, const char* name, int kind,
                    const MetaPresence& presence);
    int AcceptGridStates(bool iono, uint32_t gridId);
    int Intake(int kind, const TLW_TESK_USE_STATES* st, int interval, int offset, uint32_t id, TESK_HANDLE* h);
    void TakeRegionalResiduals(int kind, const TLW_TESK_USE_STATES* st, uint32_t regionId, const GpsTime& t);
    void StatesTimingTest(TeskGroupTiming* stored, int interval, int offset, const char* text);
    SsrNetResidualsSet& RegionSet(uint32_t regionId);

    std::map<uint32_t, int32_t> grpBitsSlots_;
    std::map<uint32_t, int32_t> hrGrpBitsSlots_;
    std::vector<std::vector<std::vector<TeskGroupTiming>>> timings_;
    std::vector<TeskGroupTiming> hrTimings_;
    std::shared_ptr<TLW_TESK_PB_CTL> pbCtl_;
    std::vector<std::set<int>> metaVersions_;
    uint8_t ionoGridTypesInit_ = 0;
    uint8_t tropoGridTypesInit_ = 0;
    uint64_t excluded_[16] = {};
    TeskStateBridges bridges_;
};

}  // namespace mirvo
