// Grid selection of one TESK correction stream: the grids known to the
// selector, the timings of the gridded and regional messages by grid or
// region id, the grids requested by the rover position and enabled by the
// states, and the nearest-grid-point cache. Everything here is guarded by
// the grid mutex; the SSR generator control of the stream holds one of these
// and never holds its control mutex while calling in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_grid.h"

namespace mirvo {

// Update interval and time offset (seconds) of an SSR group with the group
// bits of the metadata entry that announced it (0 where none).
struct TeskGroupTiming {
    uint32_t interval = 0;
    uint32_t offset = 0;
    uint32_t key = 0;
};

class TeskGridSelection {
public:
    // 1000 m as a great-circle angle: the default distance by which the rover
    // may move from the cached nearest point before a new search.
    static constexpr double kDefaultThreshold = 1000.0 / kTeskEarthRadius;

    TeskGridSelection() = default;
    virtual ~TeskGridSelection() = default;
    TeskGridSelection(const TeskGridSelection&) = delete;
    TeskGridSelection& operator=(const TeskGridSelection&) = delete;

    // Non-zero flags print the "DBG: " lines; quiet suppresses the
    // nearest-grid-point line.
    void SetGridDebugFlags(uint32_t flags) { debug_ = flags; }
    void SetGridQuiet(bool quiet) { quiet_ = quiet; }

    virtual int EnableGridSelection(bool on);
    bool IsGridSelectionEnabled() const { return enabled_ != 0; }

    // Grid id and point number of the point nearest to pos and its distance
    // (radians); all 0 while selection is disabled or no point is known.
    // The cached point stays while pos is within threshold of it (see the
    // source for the two-point bound). Result 0.
    virtual int FindNearestGridPoint(const RoverPosRecord& pos, uint32_t* gridId, uint32_t* pointNo, double* dist,
                                     double threshold);
    // Requests the iono and tropo grid of the nearest point (grid 1 without a
    // timing check while no point is known). Result 0.
    virtual int LookupSelectGrids(const RoverPosRecord& pos, double threshold = kDefaultThreshold);

    // 0 with *out set, -10 (out unchanged) when the map has no entry for id.
    virtual int GetIonoGridTiming(uint32_t id, TeskGroupTiming* out);
    virtual int GetTropoGridTiming(uint32_t id, TeskGroupTiming* out);
    int GetRegSvIonoTiming(uint32_t id, TeskGroupTiming* out);
    int GetRegTropoTiming(uint32_t id, TeskGroupTiming* out);
    // Sets the timing of each id in the map of message 3, 4, 5 or 7; others
    // do nothing. Result 0.
    int SetIdTimings(int msgNo, const std::vector<uint16_t>& ids, const TeskGroupTiming& timing);

    virtual bool HasSelectorGrid(uint32_t id, uint32_t iod);
    // 1 when id is enabled or already requested, 0 when it is requested now,
    // -10 when its timing is missing (unless skip).
    virtual int ActivateIonoGrid(uint32_t id, bool skip);
    virtual int ActivateTropoGrid(uint32_t id, bool skip);

    // 1 added (the selector stamp changes), 0 the same grid is there, -22
    // another IOD is there, -23 another number of points is there.
    int AddGridToSelector(const std::shared_ptr<MirvoTeskGrid>& grid);

    uint32_t GetSelectorStamp();
    std::shared_ptr<GridPointFinderCache> GetGridPointCache();

    // Requested and enabled grids; the state intake enables the requested
    // grid with the first states it takes in. Input thread only.
    uint32_t RequestedIonoGridId() const { return reqIono_; }
    uint32_t EnabledIonoGridId() const { return enIono_; }
    uint32_t RequestedTropoGridId() const { return reqTropo_; }
    uint32_t EnabledTropoGridId() const { return enTropo_; }
    void SetEnabledIonoGridId(uint32_t id) { enIono_ = id; }
    void SetEnabledTropoGridId(uint32_t id) { enTropo_ = id; }

    // Set from the metadata versions: timings per grid or region id instead
    // of one timing for all.
    uint8_t ionoGridsById = 0;
    uint8_t tropoGridsById = 0;
    uint8_t regSvIonoPerRegion = 0;
    uint8_t regTropoPerRegion = 0;

private:
    using TimingMap = std::map<uint32_t, TeskGroupTiming>;
    int GetTiming(const TimingMap& map, uint32_t id, TeskGroupTiming* out);
    int Activate(uint32_t id, bool skip, bool tropo);

    boost::mutex gridMutex_;
    uint32_t stamp_ = 0;
    std::map<uint32_t, std::shared_ptr<MirvoTeskGrid>> selector_;
    uint8_t enabled_ = 0;
    TimingMap ionoGridTimings_, tropoGridTimings_, regSvIonoTimings_, regTropoTimings_;
    uint32_t reqIono_ = 0, enIono_ = 0, reqTropo_ = 0, enTropo_ = 0;
    std::shared_ptr<GridPointFinderCache> cache_;
    uint32_t debug_ = 0;
    bool quiet_ = false;
};

}  // namespace mirvo
