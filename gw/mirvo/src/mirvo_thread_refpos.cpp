// The worker's virtual reference position: fixed, or placed a set distance
// north of the rover and moved only when the rover has gone far enough (and,
// if asked, enough time has passed); the rover's movement feeds the speed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"

namespace mirvo {

namespace {

// Earth radius of the small-distance formulas.
constexpr double kEarthRadius = 6370000.0;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRefGridStep = 0.001;
// Distance in m the rover must move from the reference before it is placed again, unless a
// moving-reference distance is set.
constexpr double kDefaultPlacementDist = 200.0;
// Positions further apart in time than this give no speed.
constexpr double kMaxSpeedStepSec = 300.0;

double seconds_between(const GpsTime& a, const GpsTime& b) {
    return (a.week - b.week) * GNSS_WEEK_SECONDS + (a.sec - b.sec);
}

// Distance in m between two nearby positions, east scaled at latitude lat.
double small_distance(double lat, double dLat, double dLon) {
    // All arguments are in radians, and the east difference shrinks with the cosine: 0.001 rad of
    // longitude at 60° is 6370000·0.5·0.001 = 3185 m.
    const double c = std::cos(lat);
    return kEarthRadius * std::sqrt(c * c * dLon * dLon + dLat * dLat);
}

std::string time_text(const GpsTime& t) {
    std::ostringstream os;
    os << t;
    return os.str();
}

}  // namespace

void RoundPositionToGrid(double pos[3], double step) {
    double xyz[3];
    StaEll2Xyz(pos, xyz);
    // Each Cartesian coordinate goes to the nearest multiple of step, so nearby inputs give the
    // same reference bit for bit.
    for (double& c : xyz) c = step * std::floor(c / step + 0.5);
    StaXyz2Ell(xyz, pos);
}

int MirvoThread::UpdateVirtualRefPos(GpsTime t, bool posValid, double latDeg, double lonDeg, double hgt) {
    const MirvoOpts& o = *opts_;
    // The fixed reference is placed from the options' degrees once, and again after a new client
    // clears refPosSet_.
    if (!refPosSet_ && o.rfixSet) {
        double ref[3] = {o.rfixPos[0] / kDegPerRad, o.rfixPos[1] / kDegPerRad, o.rfixPos[2]};
        RoundPositionToGrid(ref, kRefGridStep);
        refLat_ = ref[0];
        refLon_ = ref[1];
        refHgt_ = ref[2];
        refPosSet_ = true;
        refTime_ = t;
        if (runtime_) refSeqNo_ = runtime_->NextMsgSeqNo();
        if (dbgEpoch_) std::fprintf(stderr, "DBG: using fixed virtual ref pos at %s\n", time_text(refTime_).c_str());
        const RoverPosRecord pos{refLat_, refLon_, refHgt_};
        if (runtime_) runtime_->SetRoverPosition(&refTime_, &pos);
    }
    // Without a valid position, only the fixed reference can be set.
    if (!posValid) return 0;

    double lat = latDeg / kDegPerRad;
    double lon = lonDeg / kDegPerRad;
    if (runtime_) runtime_->TouchRoverPosition();
    const double c = std::cos(lat);
    if (o.moveSpeed > 0) {
        // A test aid: the rover circles with radius 100 m per km/h.
        const double radius = o.moveSpeed / 10.0 * 1000.0;
        const double a = (t.week * GNSS_WEEK_SECONDS + t.sec) / 360.0;
        lat += std::cos(a) * radius / kEarthRadius;
        lon += std::sin(a) * radius / kEarthRadius / std::max(c, 0.01);
    }
    const double moved = small_distance(lat, lat - roverLat_, lon - roverLon_);
    roverLat_ = lat;
    roverLon_ = lon;
    roverHgt_ = hgt;
    const GpsTime previous = roverTime_;
    roverTime_ = t;

    // A moving reference is reconsidered when none is placed, or, with rupd 0 or more, at least
    // rupd seconds after the last placement. A negative rupd never re-places it.
    if (!o.rfixSet && (!refPosSet_ || (o.rupd >= 0 && std::fabs(seconds_between(t, refTime_)) >= o.rupd))) {
        const double ds = small_distance(lat, lat - refLat_, lon - refLon_);
        double candidate[3] = {lat + o.rdist / kEarthRadius, lon, hgt};
        RoundPositionToGrid(candidate, kRefGridStep);
        // The reference is kept while the rover is within the threshold. With the 200 m default, a
        // rover 150 m away keeps it, and one 250 m away moves it to rdist north of the rover.
        const double threshold = o.teskInput && o.movingVrsDist >= 0 ? o.movingVrsDist : kDefaultPlacementDist;
        if (refPosSet_ && ds < threshold) {
            if (dbgEpoch_) {
                std::ostringstream os;
                os << ds;
                std::fprintf(stderr, "DBG: keeping virtual ref position, ds_old= %s\n", os.str().c_str());
            }
        } else {
            refPosSet_ = true;
            refLat_ = candidate[0];
            refLon_ = candidate[1];
            refHgt_ = candidate[2];
            refTime_ = t;
            // The sequence number stays the same when teskInput is set with a negative
            // movingVrsDist.
            if (runtime_ && !(o.teskInput && o.movingVrsDist < 0)) refSeqNo_ = runtime_->NextMsgSeqNo();
            if (dbgEpoch_)
                std::fprintf(stderr, "INFO: updated virtual ref position at %s, by %.1fm\n",
                             time_text(refTime_).c_str(), ds);
            const RoverPosRecord pos{refLat_, refLon_, refHgt_};
            if (runtime_) runtime_->SetRoverPosition(&refTime_, &pos);
        }
    }

    const double dt = std::fabs(seconds_between(t, previous));
    // Undated times and gaps of 300 s or more give no speed.
    if (t.week >= 0 && dt < kMaxSpeedStepSec) RoverVelocity(t, dt, moved);
    return 0;
}

}  // namespace mirvo
