/*
 * Turns TESK grid and region definitions into point lists and polygons used for geometry tests.
 * MirvoTeskGrid and MirvoTeskRegion each own a C-side structure that is allocated in the
 * constructor and freed in the destructor. Once that structure is filled, RebuildPoints or
 * RebuildPolygon copies it under the object's mutex into points or polygon, and refreshes id and
 * iod from it. Region vertices are held in radians, with neighbouring longitudes kept at least a
 * tolerance apart and a bounding box kept alongside them, and this feeds the crossing test in
 * IsInside and the edge distance in Distance. Raw polygon and metadata bits are kept as copies of
 * a bit range.
 */
#include "mirvo/mirvo_tesk_grid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "mirvo/mirvo_copybits.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_region.h"

namespace mirvo {

// Central angle in radians by the haversine formula; atan2 keeps it accurate near 0 and π.
double GreatCircleAngle(double lat1, double lon1, double lat2, double lon2) {
    const double sl = std::sin((lat2 - lat1) / 2.0);
    const double so = std::sin((lon2 - lon1) / 2.0);
    const double h = sl * sl + std::cos(lat1) * std::cos(lat2) * so * so;
    return 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

MirvoTeskGrid::MirvoTeskGrid(uint32_t gridId, uint32_t iod_)
    : internal_(std::make_unique<MirvoTeskGridInternal>()),
      def_(static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)))) {
    id = gridId;
    iod = iod_;
    // calloc zeroes every other field, so rows stays null and RebuildPoints returns -20 until the
    // definition is filled.
    if (!def_) throw std::runtime_error("out of memory");
    // The id is narrowed to 16 bits and the iod to 8 bits in the C definition.
    def_->id = static_cast<uint16_t>(gridId);
    def_->iod = static_cast<uint8_t>(iod_);
}

MirvoTeskGrid::~MirvoTeskGrid() { tesk_grid_free_definition(&def_); }

int MirvoTeskGrid::RebuildPoints(bool print) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (!def_->rows || def_->npoints == 0) return -20;
    id = def_->id;
    iod = def_->iod;
    points.resize(def_->npoints);
    uint32_t i = 0;
    // Points are numbered from 1 in row order; rows holding more points than npoints are cut off
    // at that count.
    for (int32_t r = 0; r < def_->nrows && i < points.size(); ++r) {
        const TESK_GRID_ROW& row = def_->rows[r];
        for (int k = 0; k < row.npoints && row.points && i < points.size(); ++k, ++i) {
            const double* pos = row.points[k].position;
            if (print)
                std::fprintf(stderr, "DBG: GP %2u:%u:%02u %.5f %.5f %.1f\n", id, iod, i, pos[0] * kTeskRadToDeg,
                             pos[1] * kTeskRadToDeg, pos[2]);
            points[i].number = i + 1;
            points[i].lat = pos[0];
            points[i].lon = pos[1];
            points[i].hgt = pos[2];
        }
    }
    // Rows holding fewer points than the count leave the rest at the origin
    // rather than at stale values.
    for (; i < points.size(); ++i) points[i] = SsrGridPoint{};
    return 0;
}

// A longitude within tolerance of the previous vertex is pushed to exactly tolerance away on its
// own side; with a previous value of 0.5, a tolerance of 0.01 and a new value of 0.505, it becomes
// 0.51. An equal longitude goes below, to 0.49. The bounding box grows with each point.
void SsrRegionInfo::AddPoint(const SsrRegionPoint& p0) {
    SsrRegionPoint p = p0;
    if (!polygon.empty()) {
        const double diff = p.lon - polygon.back().lon;
        if (std::fabs(diff) < tolerance)
            p.lon = diff > 0 ? polygon.back().lon + tolerance : polygon.back().lon - tolerance;
    }
    polygon.push_back(p);
    if (polygon.size() == 1) {
        minLat = maxLat = p.lat;
        minLon = maxLon = p.lon;
    } else {
        minLat = std::min(minLat, p.lat);
        maxLat = std::max(maxLat, p.lat);
        minLon = std::min(minLon, p.lon);
        maxLon = std::max(maxLon, p.lon);
    }
}

// Applies the same spacing to the closing edge by moving the first vertex. With three or more
// vertices, the first vertex is moved one more tolerance, in the same direction, if it came too
// close to the second.
void SsrRegionInfo::CloseLongitudes() {
    if (polygon.size() < 2) return;
    SsrRegionPoint& first = polygon.front();
    const SsrRegionPoint& last = polygon.back();
    const double d = first.lon - last.lon;
    bool down = false;
    if (std::fabs(d) < tolerance) {
        down = d <= 0;
        first.lon = d > 0 ? last.lon + tolerance : last.lon - tolerance;
    }
    if (polygon.size() >= 3 && std::fabs(first.lon - polygon[1].lon) < tolerance)
        first.lon += down ? -tolerance : tolerance;
}

// Counts the edges that cross the meridian of p north of it; an odd count means inside. Fewer than
// three vertices, or a point outside the bounding box, is never inside. An edge of equal
// longitudes counts zero.
bool SsrRegionInfo::IsInside(const SsrRegionPoint& p) const {
    const size_t n = polygon.size();
    if (n < 3) return false;
    if (p.lat < minLat || p.lat > maxLat || p.lon < minLon || p.lon > maxLon) return false;
    auto crosses = [&p](const SsrRegionPoint& a, const SsrRegionPoint& b) -> int {
        if (a.lon == b.lon) return 0;
        const double x = a.lat + (p.lon - a.lon) / (b.lon - a.lon) * (b.lat - a.lat);
        return x > p.lat ? 1 : 0;
    };
    // east records which side of p the previous vertex lies on; i % n brings the last edge back to
    // vertex 0.
    bool east = p.lon > polygon[0].lon;
    int crossings = 0;
    for (size_t i = 1; i <= n; ++i) {
        const SsrRegionPoint& cur = polygon[i % n];
        const SsrRegionPoint& prev = polygon[i - 1];
        if (p.lon > cur.lon) {
            if (!east) {
                crossings += crosses(cur, prev);
                east = true;
            }
        } else if (east) {
            crossings += crosses(prev, cur);
            east = false;
        }
    }
    return (crossings & 1) != 0;
}

// Returns 0 for an empty polygon and -1 inside. Otherwise it returns the smallest planar lat/lon
// distance, in radians, to a vertex or to the foot of the perpendicular on an edge.
double SsrRegionInfo::Distance(const SsrRegionPoint& p) const {
    const size_t n = polygon.size();
    if (n == 0) return 0.0;
    if (IsInside(p)) return -1.0;
    if (n == 1) return std::hypot(p.lat - polygon[0].lat, p.lon - polygon[0].lon);
    double best = INFINITY;
    for (size_t i = 0; i < n; ++i) {
        const SsrRegionPoint& a = polygon[i];
        const SsrRegionPoint& b = polygon[(i + 1) % n];
        const double ex = b.lat - a.lat, ey = b.lon - a.lon;
        const double px = p.lat - a.lat, py = p.lon - a.lon;
        const double len2 = ex * ex + ey * ey;
        // t is where p projects onto the edge; a zero-length edge falls back to the distance to a.
        const double t = len2 > 0 ? (px * ex + py * ey) / len2 : -1.0;
        double d;
        if (t < 0)
            d = std::hypot(px, py);
        else if (t <= 1)
            d = std::fabs(px * ey - py * ex) / std::sqrt(len2);
        else
            continue;  // the next edge starts at b
        best = std::min(best, d);
    }
    return best;
}

void SsrRegionInfo::PrintPolygon() const {
    for (size_t i = 0; i < polygon.size(); ++i)
        std::fprintf(stderr, "DBG: PP %2u:%u:%02u %.6f %.6f\n", id, iod, static_cast<unsigned>(i),
                     polygon[i].lat * kTeskRadToDeg, polygon[i].lon * kTeskRadToDeg);
}

// Throws if the polygon cannot be allocated, so a constructed region always has poly_.
MirvoTeskRegion::MirvoTeskRegion(uint32_t regionId, uint32_t iod_, uint32_t tag_)
    : tag(tag_), internal_(std::make_unique<MirvoTeskRegionInternal>()) {
    id = regionId;
    iod = iod_;
    if (tesk_region_polygon_malloc(&poly_) != 0 || !poly_) throw std::runtime_error("out of memory");
    poly_->region_id = static_cast<int32_t>(regionId);
    poly_->region_iod = static_cast<int32_t>(iod_);
}

MirvoTeskRegion::~MirvoTeskRegion() { tesk_region_polygon_free(&poly_); }

// Returns -1 while the polygon is empty. The degrees are divided into radians, each point passes
// through AddPoint's spacing, and CloseLongitudes then fixes the closing edge.
int MirvoTeskRegion::RebuildPolygon(bool print) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (poly_->count == 0 || !poly_->points) return -1;
    id = static_cast<uint32_t>(poly_->region_id);
    iod = static_cast<uint32_t>(poly_->region_iod);
    polygon.clear();
    polygon.reserve(poly_->count);
    for (uint32_t i = 0; i < poly_->count; ++i)
        AddPoint({poly_->points[i].lat / kTeskRadToDeg, poly_->points[i].lon / kTeskRadToDeg});
    CloseLongitudes();
    if (print) PrintPolygon();
    return 0;
}

namespace {

// Tests offset + n <= srcBits without overflow, subtracting only once offset <= srcBits is known.
bool range_fits(uint64_t srcBits, uint64_t offset, uint32_t n) { return offset <= srcBits && n <= srcBits - offset; }

// The buffer is sized to n bits rounded up to bytes and zeroed before the copy.
void keep_bits(std::vector<uint8_t>& out, const uint8_t* src, uint64_t offset, uint32_t n) {
    out.assign((static_cast<size_t>(n) + 7) / 8, 0);
    CopyBits(out.data(), src, offset, n);
}

}  // namespace

// n = 0 returns 0 and keeps the previous polygonBits.
int MirvoTeskRegion::SetPolygonBits(const uint8_t* src, uint64_t srcBits, uint64_t offset, uint32_t n) {
    if (n == 0) return 0;
    if (!src || !range_fits(srcBits, offset, n)) return -1;
    keep_bits(polygonBits, src, offset, n);
    return 0;
}

// The two lengths must add up to n. With n = 0, the lengths are stored but the previous metaBits
// are kept.
int MirvoTeskRegion::SetMetaBits(uint32_t ionoLen, uint32_t tropoLen, const uint8_t* src, uint64_t srcBits,
                                 uint64_t offset, uint32_t n) {
    if (static_cast<uint64_t>(ionoLen) + tropoLen != n) return -1;
    if (n != 0 && (!src || !range_fits(srcBits, offset, n))) return -1;
    ionoMetaLen = ionoLen;
    tropoMetaLen = tropoLen;
    if (n == 0) return 0;
    keep_bits(metaBits, src, offset, n);
    return 0;
}

}  // namespace mirvo
