// Spatial interpolator: a sequential weighted least-squares fit of a small
// surface (constant, plane or quadratic) through values known at scattered
// stations, on a local plane around a target point. Each station is one
// observation row added with a closed-form update of the packed covariance;
// several values per station share that covariance because the design row
// depends only on the station's position. Surplus terms are constrained to
// zero when the fit is completed, so too few stations give a lower order.
//
// Calling order: New, SetTarget (and SetMode), AddStation per station, then
// Solve or Run once. New with the same order and count keeps the object.
#pragma once

#include <cmath>
#include <cstdint>

#include "gnss_base/gnss_consts.h"

struct SpatialInterp {
    uint32_t order;       // 0, 1 or 2
    int32_t power;        // distance exponent of the observation variance
    int32_t count;        // values per station N
    double weight_scale;  // variance factor of stations added without one
    double max_dist_km;
    // One block: packed upper triangle of the P x P covariance (column by
    // column, (r, c) at c(c+1)/2 + r), N parameter-vector pointers, the N
    // parameter vectors (P doubles each), then S and nu (N doubles each).
    void* block;
    double* cov;
    double** x;
    double* wss;            // weighted sums of squared innovations S_j
    double* redu;           // redundancies nu_j
    double target[3];       // latitude, longitude (rad), height (m, not used)
    double cos_target_lat;  // cos(target[0]), set with the target
    double min_dist_km;
    uint32_t res_mode;
    int32_t res_power;
    double* history;  // DynArr of records: dN, dE, d (km), then N values
};

// Number of parameters of an order: 1, 3 or 6.
int SpatialInterpParams(uint32_t order);

// Creates the interpolator at *handle, or keeps the one held there when its
// order and count match (only power, weight scale and maximum distance are
// replaced). An order other than 0 and 1 is taken as 2; a weight scale that is
// not positive as 1.0. 0; -1 object not allocated; -2 buffers not allocated
// or count below 1 (the handle is empty).
int SpatialInterpNew(SpatialInterp** handle, uint32_t order, int32_t count, int32_t power, double weightScale,
                     double maxDistanceKm);
// Frees the interpolator and empties the handle; an empty handle is accepted.
void SpatialInterpFree(SpatialInterp** handle);
// Switches the station history on or off (residualPower stored when on).
// Returns the previous mode; 0 for a null interpolator.
uint32_t SpatialInterpSetMode(SpatialInterp* si, uint32_t on, int32_t residualPower);
// Sets the target (latitude, longitude in rad, height in m), empties the
// history and resets the normal equations.
void SpatialInterpSetTarget(SpatialInterp* si, const double position[3]);
// Adds a station with N values. distanceOut (may be null) receives its
// distance in km. 0 used; -1 beyond the maximum distance (fit unchanged);
// -2 history cannot grow (fit unchanged).
int SpatialInterpAddStation(SpatialInterp* si, const double position[3], const double* values, double* distanceOut,
                            double varianceFactor);
// A station's place seen from the target: north and east offsets and distance
// (km). AddStation in two steps, so that a caller can skip a station out of
// reach before it checks anything else of it.
struct SpatialInterpPlace {
    double dn, de, d;
};
// Radius (km) of the sphere the local plane is laid on.
inline constexpr double SPATIAL_INTERP_RADIUS_KM = 6378.137;
// Places a position: 0 within the maximum distance, -1 beyond it, not a
// number, or missing arguments. Inline: a network fit places every site of
// every satellite, and most of them are refused.
inline int SpatialInterpPlaceStation(const SpatialInterp* si, const double position[3], SpatialInterpPlace* place) {
    if (!si || !position || !place) return -1;
    double dlon = position[1] - si->target[1];
    if (dlon > GNSS_PI) dlon -= 2.0 * GNSS_PI;
    if (dlon < -GNSS_PI) dlon += 2.0 * GNSS_PI;
    place->dn = (position[0] - si->target[0]) * SPATIAL_INTERP_RADIUS_KM;
    place->de = si->cos_target_lat * dlon * SPATIAL_INTERP_RADIUS_KM;
    place->d = std::sqrt(place->dn * place->dn + place->de * place->de);
    // Also refuses a distance that is not a number.
    return place->d <= si->max_dist_km ? 0 : -1;
}
// Reach of a position under moves along an azimuth: latitude by j cos(az),
// longitude by j sin(az) / cos(latitude) (j in rad, either sign), as a site
// is moved towards a satellite. Made once per position for the current
// target; the test then costs a few operations per move.
struct SpatialInterpReach {
    double span_per_rad;  // least plane span (km) per radian of move, less a margin
    double reach_d;       // the unmoved distance (km) and a margin
    double max_move;      // largest |j| that keeps the longitude gap below pi
};
// cosLat: cos(position[0]).
inline SpatialInterpReach SpatialInterpReachOf(const SpatialInterp* si, const double position[3], double cosLat) {
    SpatialInterpPlace p0;
    SpatialInterpPlaceStation(si, position, &p0);  // refused or not, d is the distance
    const double sec_lat = cosLat > 0.0 ? 1.0 / cosLat : HUGE_VAL;
    const double ratio = si->cos_target_lat * sec_lat;
    SpatialInterpReach r;
    // The plane spans a move by at least R |j| min(1, cos(target lat) / cos(lat)).
    r.span_per_rad = SPATIAL_INTERP_RADIUS_KM * (ratio < 1.0 ? ratio : 1.0) * (1.0 - 1e-9);
    r.reach_d = p0.d * (1.0 + 1e-9) + 2e-6;
    r.max_move = (GNSS_PI - 1e-6 - std::fabs(position[1] - si->target[1])) / (sec_lat * (1.0 + 1e-9));
    return r;
}
// True only where PlaceStation refuses the position moved by |j| <= move
// along any azimuth, rounding included: the moved distance is at least the
// move's span on the plane less the unmoved distance (no longitude wrap
// within max_move), with margins far above the rounding of both. False for
// values that are not numbers.
inline bool SpatialInterpMovedBeyondReach(const SpatialInterp* si, const SpatialInterpReach& r, double move) {
    return move < r.max_move && move * r.span_per_rad - r.reach_d > si->max_dist_km * (1.0 + 1e-9);
}
// Adds a station placed for the current target: exactly as AddStation with
// that position (0 used; -2 history cannot grow, fit unchanged; -1 missing
// arguments).
int SpatialInterpAddPlaced(SpatialInterp* si, const SpatialInterpPlace* place, const double* values,
                           double* distanceOut, double varianceFactor);
// Adds n placed stations in order (values[i] the N values of places[i]):
// exactly as AddPlaced for each in turn, without distances handed out, with
// the interpolator's state kept at hand over the run. Returns the number
// used (a station without values or whose history record cannot be made
// leaves the fit unchanged, as with AddPlaced); 0 for missing arguments.
uint32_t SpatialInterpAddPlacedRun(SpatialInterp* si, const SpatialInterpPlace* places, const double* const* values,
                                   uint32_t n, double varianceFactor);
// Completes the fit and writes the N values at the target.
void SpatialInterpSolve(SpatialInterp* si, double* valuesOut);
// Like Solve; with parametersOut also hands out the parameter vectors, the
// unit-weight standard deviations and the per-km residuals. Arrays already
// held by the caller are reused (they must have been made for the same N);
// missing ones are allocated (release them with SpatialInterpFreeRunOutputs).
// 0, or -1 when an output array cannot be allocated.
int SpatialInterpRun(SpatialInterp* si, double* valuesOut, double*** parametersOut, double** unitSigmaOut,
                     double** residualOut);
// Releases output arrays of SpatialInterpRun made for count values and nulls
// the caller's pointers; null pointers are accepted.
void SpatialInterpFreeRunOutputs(double*** parameters, double** unitSigma, double** residual, int32_t count);
