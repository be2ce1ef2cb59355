/*
 * Keeps, for a rover position, the nearest point among the grids held in a selector and turns that
 * point's grid id into the requested iono and tropo grid ids. AddGridToSelector stores a grid and
 * gives stamp_ a new value. FindNearestGridPoint then drops any cache whose stamp differs, so a
 * newly added grid always forces a full scan. LookupSelectGrids passes the found id to Activate,
 * which first needs a timing recorded for it through SetIdTimings, unless told to skip that check.
 * gridMutex_ guards the selector, the stamp, the nearest-point cache and the timing maps.
 */
#include "mirvo/mirvo_tesk_gridsel.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "system/tlw_sys_clock.h"

namespace mirvo {

using Lock = boost::unique_lock<boost::mutex>;

// Stored as 0 or 1; while it is 0, FindNearestGridPoint returns at once with every output zeroed.
int TeskGridSelection::EnableGridSelection(bool on) {
    enabled_ = on ? 1 : 0;
    return 0;
}

// Returns 0 in every case and reports through the optional outputs. Distances are great-circle
// angles; the debug print turns them into metres with kTeskEarthRadius. threshold must therefore
// be an angle as well.
int TeskGridSelection::FindNearestGridPoint(const RoverPosRecord& pos, uint32_t* gridId, uint32_t* pointNo,
                                            double* dist, double threshold) {
    if (gridId) *gridId = 0;
    if (pointNo) *pointNo = 0;
    if (dist) *dist = 0.0;
    if (!enabled_) return 0;

    bool search = true;
    {
        Lock lock(gridMutex_);
        // A cache built before the latest selector change is swapped for a fresh, invalid one, so
        // the check below does not keep it and a scan runs.
        if (cache_ && cache_->stamp != stamp_) cache_ = std::make_shared<GridPointFinderCache>();
        if (cache_ && cache_->valid) {
            const GridPointFinderCache& c = *cache_;
            // Example with angles: cached dist 0.0010, second 0.0050, threshold 0.0002. The limits
            // are 0.0012 and 0.0022, so the cached point is kept until d reaches 0.0022. Without a
            // second point (valid2 0) the cache is kept for any d.
            const double d = GreatCircleAngle(pos.lat, pos.lon, c.lat, c.lon);
            // Stay with the cached point while the rover is nearer to it than
            // threshold beyond its distance at the search, or than threshold
            // beyond half the gap to the second-nearest point.
            search = !(d < threshold + c.dist || !c.valid2 || d < threshold + std::fabs(c.dist - c.dist2) / 2.0);
        }
    }

    if (search) {
        Lock lock(gridMutex_);
        GridPointFinderCache found;
        found.stamp = stamp_;
        // 1e9 exceeds any angle, so the first point becomes the nearest and the first point
        // farther than it becomes the second.
        found.dist = found.dist2 = 1e9;
        for (const auto& [id, grid] : selector_) {
            if (!grid) continue;
            for (const SsrGridPoint& p : grid->points) {
                const double d = GreatCircleAngle(pos.lat, pos.lon, p.lat, p.lon);
                // A new nearest point pushes the old nearest into the second slot; a point at
                // exactly the nearest distance goes to the second slot. Points at 3, 1, 2: nearest
                // 3; then nearest 1, second 3; then second 2.
                if (d < found.dist) {
                    found.valid2 = found.valid;
                    found.dist2 = found.dist;
                    found.lat2 = found.lat;
                    found.lon2 = found.lon;
                    found.hgt2 = found.hgt;
                    found.valid = 1;
                    found.gridId = id;
                    found.pointNo = p.number;
                    found.dist = d;
                    found.lat = p.lat;
                    found.lon = p.lon;
                    found.hgt = p.hgt;
                } else if (d < found.dist2) {
                    found.valid2 = 1;
                    found.dist2 = d;
                    found.lat2 = p.lat;
                    found.lon2 = p.lon;
                    found.hgt2 = p.hgt;
                }
            }
        }
        // When no grid holds any point, found stays invalid and cache_ is left as it was.
        if (found.valid) {
            if (!quiet_)
                std::fprintf(stderr, "DBG: nearest grid point %u:%u, dist=%.0fm at %.5f %.5f\n", found.gridId,
                             found.pointNo, found.dist * kTeskEarthRadius, found.lat * kTeskRadToDeg,
                             found.lon * kTeskRadToDeg);
            // The result is assigned through the pointer, so a caller holding the pointer from
            // GetGridPointCache sees the new values.
            if (!cache_) cache_ = std::make_shared<GridPointFinderCache>();
            *cache_ = found;
        }
    }

    Lock lock(gridMutex_);
    if (cache_) {
        if (gridId) *gridId = cache_->gridId;
        if (pointNo) *pointNo = cache_->pointNo;
        // dist is recomputed from the current position, not taken from the search, so it changes
        // while the cache is kept.
        if (dist) *dist = cache_->valid ? GreatCircleAngle(pos.lat, pos.lon, cache_->lat, cache_->lon) : 0.0;
    }
    return 0;
}

// Returns 0 whatever happens; failures from Activate are only printed.
int TeskGridSelection::LookupSelectGrids(const RoverPosRecord& pos, double threshold) {
    uint32_t id = 0, point = 0;
    double dist = 0.0;
    FindNearestGridPoint(pos, &id, &point, &dist, threshold);
    bool skip = false;
    // Id 0 means no nearest point was found (or selection is disabled). Grid 1 is then requested
    // with skip set, so its timing is not checked.
    if (id == 0) {
        id = 1;
        skip = true;
    }
    int rc = ActivateIonoGrid(id, skip);
    // rc 1 (already enabled or already requested) is not printed.
    if (rc < 0 || (rc == 0 && debug_))
        std::fprintf(stderr, "%s: ActivateIonoGrid(%u), rc=%i\n", rc < 0 ? "ERROR" : "DBG", id, rc);
    rc = ActivateTropoGrid(id, skip);
    if (rc < 0 || (rc == 0 && debug_))
        std::fprintf(stderr, "%s: ActivateTropoGrid(%u), rc=%i\n", rc < 0 ? "ERROR" : "DBG", id, rc);
    return 0;
}

// Returns -10 when the id has no recorded timing; out is left untouched then.
int TeskGridSelection::GetTiming(const TimingMap& map, uint32_t id, TeskGroupTiming* out) {
    Lock lock(gridMutex_);
    const auto it = map.find(id);
    if (it == map.end()) return -10;
    if (out) *out = it->second;
    return 0;
}

int TeskGridSelection::GetIonoGridTiming(uint32_t id, TeskGroupTiming* out) {
    return GetTiming(ionoGridTimings_, id, out);
}
int TeskGridSelection::GetTropoGridTiming(uint32_t id, TeskGroupTiming* out) {
    return GetTiming(tropoGridTimings_, id, out);
}
int TeskGridSelection::GetRegSvIonoTiming(uint32_t id, TeskGroupTiming* out) {
    return GetTiming(regSvIonoTimings_, id, out);
}
int TeskGridSelection::GetRegTropoTiming(uint32_t id, TeskGroupTiming* out) {
    return GetTiming(regTropoTimings_, id, out);
}

// Message numbers 3, 4, 5 and 7 pick a map; any other number is ignored and still returns 0. A
// later timing for the same id overwrites the earlier one.
int TeskGridSelection::SetIdTimings(int msgNo, const std::vector<uint16_t>& ids, const TeskGroupTiming& timing) {
    TimingMap* map = msgNo == 3   ? &ionoGridTimings_
                     : msgNo == 4 ? &tropoGridTimings_
                     : msgNo == 5 ? &regSvIonoTimings_
                     : msgNo == 7 ? &regTropoTimings_
                                  : nullptr;
    if (!map) return 0;
    Lock lock(gridMutex_);
    for (uint16_t id : ids) (*map)[id] = timing;
    return 0;
}

bool TeskGridSelection::HasSelectorGrid(uint32_t id, uint32_t iod) {
    Lock lock(gridMutex_);
    const auto it = selector_.find(id);
    // True only when a non-null grid under that id has the same iod.
    return it != selector_.end() && it->second && it->second->iod == iod;
}

// Returns 1 when the id is already enabled or already requested, 0 after recording a new request,
// or the code from the timing lookup.
int TeskGridSelection::Activate(uint32_t id, bool skip, bool tropo) {
    if (id == (tropo ? enTropo_ : enIono_)) return 1;
    if (!skip) {
        // When grids are not looked up by id, the timing is looked up under id 0, so one entry
        // covers every grid.
        const uint32_t lookup = (tropo ? tropoGridsById : ionoGridsById) ? id : 0;
        TeskGroupTiming t;
        const int rc = tropo ? GetTropoGridTiming(lookup, &t) : GetIonoGridTiming(lookup, &t);
        if (rc != 0) {
            std::cerr << "ERROR: missing timing for requested grid id " << id << "\n";
            return rc;
        }
    }
    uint32_t& requested = tropo ? reqTropo_ : reqIono_;
    if (id == requested) return 1;
    requested = id;
    return 0;
}

int TeskGridSelection::ActivateIonoGrid(uint32_t id, bool skip) { return Activate(id, skip, false); }
int TeskGridSelection::ActivateTropoGrid(uint32_t id, bool skip) { return Activate(id, skip, true); }

// Returns 1 for a stored grid. It returns 0 for a null grid or for a grid already present with the
// same iod and point count, -22 when the iod differs and -23 when the point count differs. In the
// last three cases the held grid stays.
int TeskGridSelection::AddGridToSelector(const std::shared_ptr<MirvoTeskGrid>& grid) {
    if (!grid) return 0;
    {
        Lock lock(gridMutex_);
        auto& slot = selector_[grid->id];
        if (slot) {
            if (slot->iod != grid->iod) return -22;
            if (slot->points.size() != grid->points.size()) return -23;
            return 0;
        }
        slot = grid;
        // The stamp must change with every change of the selector, also
        // within one tick, or the nearest-point cache would outlive it.
        const uint32_t t = TLWClockTickMs();
        // Example: tick 5000 while stamp_ is already 5000 gives 5001.
        stamp_ = t == stamp_ ? t + 1 : t;
    }
    if (debug_) std::cerr << "DBG: added new grid id=" << grid->id << " to selector\n";
    return 1;
}

uint32_t TeskGridSelection::GetSelectorStamp() {
    Lock lock(gridMutex_);
    return stamp_;
}

// Null until the first search that finds a point.
std::shared_ptr<GridPointFinderCache> TeskGridSelection::GetGridPointCache() {
    Lock lock(gridMutex_);
    return cache_;
}

}  // namespace mirvo
