// TESK grids and regions as the service keeps them: a grid with its decoded
// definition and its points, a region with its polygon, bounding box and the
// raw bits it was defined by (so the metadata store can keep and rebuild it),
// and the cache of the grid point nearest to the rover.
//
// Positions are latitude and longitude in radians, heights in metres.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

struct TESK_GRID_DEF;
struct TESK_REGION_POLYGON;

namespace mirvo {

// Radius that turns great-circle angles into metres.
constexpr double kTeskEarthRadius = 6370000.0;
constexpr double kTeskRadToDeg = 57.29577951308232;

struct SsrGridPoint {
    virtual ~SsrGridPoint() = default;
    uint32_t number = 0;  // 1-based position in its grid
    double lat = 0.0;
    double lon = 0.0;
    double hgt = 0.0;
};

class SsrGridInfo {
public:
    virtual ~SsrGridInfo() = default;
    uint32_t iod = 0;
    uint32_t id = 0;
    std::vector<SsrGridPoint> points;
};

class MirvoTeskGridInternal {
public:
    virtual ~MirvoTeskGridInternal() = default;
};

// Scoped access to a decoded record under its owner's mutex.
template <typename Record>
class TeskRecordAccess {
public:
    TeskRecordAccess(boost::mutex& m, Record* rec) : lock_(m), rec_(rec) {}
    Record* get() const { return rec_; }
    Record* operator->() const { return rec_; }
    void release() { lock_.unlock(); }

private:
    boost::unique_lock<boost::mutex> lock_;
    Record* rec_;
};

class MirvoTeskGrid : public SsrGridInfo {
public:
    // Throws std::runtime_error("out of memory") when the record cannot be made.
    MirvoTeskGrid(uint32_t gridId, uint32_t iod);
    ~MirvoTeskGrid() override;
    MirvoTeskGrid(const MirvoTeskGrid&) = delete;
    MirvoTeskGrid& operator=(const MirvoTeskGrid&) = delete;

    // Points, id and IOD from the definition record; -20 when it has no points.
    virtual int RebuildPoints(bool print);
    TeskRecordAccess<TESK_GRID_DEF> LockDefinition() { return {mutex_, def_}; }

private:
    boost::mutex mutex_;
    std::unique_ptr<MirvoTeskGridInternal> internal_;
    TESK_GRID_DEF* def_ = nullptr;
};

struct SsrRegionPoint {
    double lat = 0.0;
    double lon = 0.0;
};

class SsrRegionInfo {
public:
    virtual ~SsrRegionInfo() = default;

    // Appends p; a longitude within the tolerance of the previous point's is
    // moved one tolerance away from it, so no edge runs along a meridian.
    void AddPoint(const SsrRegionPoint& p);
    // The same for the closing edge (last to first point) and, with three or
    // more points, the first edge.
    void CloseLongitudes();
    // Crossing test along the meridian of p.
    bool IsInside(const SsrRegionPoint& p) const;
    // -1 inside, 0 for an empty polygon, else the smallest plane distance (radians) to an edge.
    double Distance(const SsrRegionPoint& p) const;
    void PrintPolygon() const;

    uint32_t iod = 0;
    uint32_t id = 0;
    double tolerance = 1.0 / kTeskEarthRadius;  // 1 m
    std::vector<SsrRegionPoint> polygon;
    double minLat = 0.0, minLon = 0.0, maxLat = 0.0, maxLon = 0.0;
};

class MirvoTeskRegionInternal {
public:
    virtual ~MirvoTeskRegionInternal() = default;
};

class MirvoTeskRegion : public SsrRegionInfo {
public:
    // Throws std::runtime_error("out of memory") when the record cannot be made.
    MirvoTeskRegion(uint32_t regionId, uint32_t iod, uint32_t tag);
    ~MirvoTeskRegion() override;
    MirvoTeskRegion(const MirvoTeskRegion&) = delete;
    MirvoTeskRegion& operator=(const MirvoTeskRegion&) = delete;

    // Polygon, id and IOD from the record (degrees); -1 when it has no points.
    virtual int RebuildPolygon(bool print);
    TeskRecordAccess<TESK_REGION_POLYGON> LockDefinition() { return {mutex_, poly_}; }

    // Keep n bits of src from bit offset on. srcBits is the number of bits
    // src holds: a range beyond it is refused (-1) before anything is
    // allocated or copied. 0 on success.
    int SetPolygonBits(const uint8_t* src, uint64_t srcBits, uint64_t offset, uint32_t n);
    // The two metadata blocks, ionoLen then tropoLen bits, which must add up
    // to n; -1 (nothing changed) when they do not or the range lies beyond srcBits.
    int SetMetaBits(uint32_t ionoLen, uint32_t tropoLen, const uint8_t* src, uint64_t srcBits, uint64_t offset,
                    uint32_t n);

    uint32_t tag = 0;
    std::vector<uint8_t> polygonBits;
    uint32_t ionoMetaLen = 0;   // bits
    uint32_t tropoMetaLen = 0;  // bits
    std::vector<uint8_t> metaBits;

private:
    boost::mutex mutex_;
    std::unique_ptr<MirvoTeskRegionInternal> internal_;
    TESK_REGION_POLYGON* poly_ = nullptr;
};

// Nearest and second-nearest grid point to the last searched position, valid
// while the grid selector keeps the stamp it was made with.
struct GridPointFinderCache {
    uint32_t stamp = 0;
    uint32_t gridId = 0;
    uint32_t pointNo = 0;
    uint8_t valid = 0;
    double dist = 0.0;
    double lat = 0.0, lon = 0.0, hgt = 0.0;
    uint8_t valid2 = 0;
    double dist2 = 0.0;
    double lat2 = 0.0, lon2 = 0.0, hgt2 = 0.0;
};

// Great-circle angle between two positions (haversine).
double GreatCircleAngle(double lat1, double lon1, double lat2, double lon2);

}  // namespace mirvo
