// Spatial interpolator: sequential weighted least squares on a local plane.
#include "obsgen/spatial_interp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"

namespace {

constexpr double kPriorVariance = 1000000.0;
// Distances below this (km) are floored in the observation variance, so a
// station at the target still enters with a positive variance.
constexpr double kMinVarDistKm = 0.001;
constexpr double kRefStationKm = 0.1;

constexpr int packed_size(int p) { return p * (p + 1) / 2; }
constexpr int packed_index(int r, int c) { return r <= c ? c * (c + 1) / 2 + r : r * (r + 1) / 2 + c; }

size_t history_record_size(int32_t n) { return (3 + size_t(n)) * sizeof(double); }

// Record k of the history, records of rec_size bytes.
const double* history_record(const SpatialInterp* si, size_t rec_size, uint32_t k) {
    return reinterpret_cast<const double*>(reinterpret_cast<const char*>(si->history) + k * rec_size);
}

// The first p (1, 3 or 6) terms of the surface's design row.
void design_row(double dn, double de, int p, double h[6]) {
    h[0] = 1.0;
    if (p < 3) return;
    h[1] = dn;
    h[2] = de;
    if (p < 6) return;
    h[3] = dn * dn;
    h[4] = dn * de;
    h[5] = de * de;
}

// h'x for a design row of P terms. The row's first term is the constant 1,
// so its product is x[0] itself (the same value, one multiplication fewer).
template <int P>
double row_dot(const double* h, const double* x) {
    double v = 0.0 + x[0];
    for (int r = 1; r < P; ++r) v += h[r] * x[r];
    return v;
}

// One value's parameters x, weighted sum of squares wss and redundancy redu
// follow its innovation z - h'x (inv = 1/s, u = Q h).
template <int P>
[[gnu::always_inline]] inline void update_value(const double* h, const double* u, double inv, double z, double* x,
                                                double* wss, double* redu) {
    double e = z - x[0];
    for (int r = 1; r < P; ++r) e -= h[r] * x[r];
    const double f = e * inv;
    for (int r = 0; r < P; ++r) x[r] += u[r] * f;
    *wss += e * e * inv;
    *redu += 1.0;
}

// The parts of the fit a row updates, read once for a run of rows.
struct FitState {
    double* cov;
    double** x;
    double* wss;
    double* redu;
    int32_t count;
};

FitState fit_state(SpatialInterp* si) { return {si->cov, si->x, si->wss, si->redu, si->count}; }

// One observation row h with variance sigma2 and values z: Q -= u u'/s with
// u = Q h, s = h'Q h + sigma2; every value's parameters follow its innovation.
// The loops run over the fixed P, so the packed indices are constants.
template <int P>
[[gnu::always_inline]] inline void add_row(const FitState& si, const double* h, double sigma2, const double* z) {
    double* q = si.cov;
    double u[P];
    for (int r = 0; r < P; ++r) {
        double sum = 0.0 + q[packed_index(r, 0)];
        for (int c = 1; c < P; ++c) sum += q[packed_index(r, c)] * h[c];
        u[r] = sum;
    }
    double s = sigma2 + u[0];
    for (int r = 1; r < P; ++r) s += h[r] * u[r];
    if (!(s > 0.0)) return;
    const double inv = 1.0 / s;
    for (int c = 0; c < P; ++c)
        for (int r = 0; r <= c; ++r) q[packed_index(r, c)] -= u[r] * u[c] * inv;
    if (si.count == 1) {
        // The usual single value per station.
        update_value<P>(h, u, inv, z[0], si.x[0], si.wss, si.redu);
        return;
    }
    for (int32_t j = 0; j < si.count; ++j) update_value<P>(h, u, inv, z[j], si.x[j], si.wss + j, si.redu + j);
}

// A station's row: the design terms of a fit with P parameters.
template <int P>
[[gnu::always_inline]] inline void add_station_row(const FitState& si, double dn, double de, double sigma2,
                                                   const double* z) {
    double h[6];
    design_row(dn, de, P, h);
    add_row<P>(si, h, sigma2, z);
}

// The observation variance v q^power, multiplied out in the same order for
// the usual small powers as the loop does for any.
[[gnu::always_inline]] inline double variance(double v, double q, int32_t power) {
    switch (power) {
        case 1: return v * q;
        case 2: return v * q * q;
        case 3: return v * q * q * q;
        case 4: return v * q * q * q * q;
        default: break;
    }
    for (int32_t i = 0; i < power; ++i) v *= q;
    return v;
}

// Exact observation "parameter k = 0". A pivot that is not positive (the
// parameter already fixed) is skipped.
template <int P>
void constrain_zero(SpatialInterp* si, int k) {
    double* q = si->cov;
    const double c = q[packed_index(k, k)];
    if (!(c > 0.0)) return;
    double g[P];
    for (int r = 0; r < P; ++r) g[r] = q[packed_index(r, k)];
    const double inv = 1.0 / c;
    for (int cc = 0; cc < P; ++cc)
        for (int r = 0; r <= cc; ++r) q[packed_index(r, cc)] -= g[r] * g[cc] * inv;
    for (int32_t j = 0; j < si->count; ++j) {
        double* x = si->x[j];
        const double xk = x[k];
        for (int r = 0; r < P; ++r) x[r] -= g[r] * inv * xk;
        si->wss[j] += xk * xk * inv;
        si->redu[j] += 1.0;
    }
}

void complete_fit(SpatialInterp* si) {
    bool linear = si->order == 1;
    if (si->order == 2 && si->redu[0] < 0.0) {
        constrain_zero<6>(si, 5);
        constrain_zero<6>(si, 4);
        constrain_zero<6>(si, 3);
        if (si->redu[0] < 0.0) {
            constrain_zero<6>(si, 2);
            constrain_zero<6>(si, 1);
        }
        return;
    }
    if (linear && si->redu[0] < 0.0) {
        constrain_zero<3>(si, 2);
        constrain_zero<3>(si, 1);
    }
}

void reset_normal_equations(SpatialInterp* si) {
    const int p = SpatialInterpParams(si->order);
    std::memset(si->cov, 0, sizeof(double) * packed_size(p));
    for (int r = 0; r < p; ++r) si->cov[packed_index(r, r)] = kPriorVariance;
    for (int32_t j = 0; j < si->count; ++j) {
        std::memset(si->x[j], 0, sizeof(double) * p);
        si->wss[j] = 0.0;
        si->redu[j] = -double(p);
    }
}

// Appends a history record, left for the caller to fill (capacity doubled
// when full, kept across targets); null when the history cannot grow.
double* append_history(SpatialInterp* si) {
    const size_t rec_size = history_record_size(si->count);
    if (!si->history && DynArrNewT(&si->history, 0) != 0) return nullptr;
    void* p = si->history;
    const uint32_t cap = DynArrCapacity(p);
    if (DynArrCount(p) == cap) {
        const int rc = DynArrReserve(&p, rec_size, cap < 16 ? 16 : cap);
        si->history = static_cast<double*>(p);
        if (rc != 0) return nullptr;
    }
    // There is room; the caller writes the whole record.
    DynArrHeader* h = DynArrHdr(p);
    double* rec = reinterpret_cast<double*>(static_cast<char*>(p) + size_t(h->count) * rec_size);
    ++h->count;
    return rec;
}

template <int P>
double surface_at(const double* x, double dn, double de) {
    double h[6];
    design_row(dn, de, P, h);
    return row_dot<P>(h, x);
}

// The per-km residual of value j over the history's records, each against
// the reference station ref (none when negative) when there is one.
template <int P>
double value_residual(const SpatialInterp* si, size_t j, uint32_t records, int64_t ref) {
    const size_t rec_size = history_record_size(si->count);
    auto record = [si, rec_size](uint32_t k) { return history_record(si, rec_size, k); };
    const double* x = si->x[j];
    double sum = 0.0, wsum = 0.0;
    for (uint32_t k = 0; k < records; ++k) {
        if (int64_t(k) == ref) continue;
        const double* rk = record(k);
        const double dk = rk[2];
        // A further station at the target has no per-km residual.
        if (dk < kMinVarDistKm) continue;
        const double surf = surface_at<P>(x, rk[0], rk[1]);
        double r = rk[3 + j] - surf;
        if (ref >= 0) r = (rk[3 + j] - record(uint32_t(ref))[3 + j]) - (surf - x[0]);
        // pow(x, -0) is 1 for every x: no call for the usual power 0.
        const double w = si->res_power == 0 ? 1.0 : std::pow(dk / 100.0, -double(si->res_power));
        sum += w * (r / dk) * (r / dk);
        wsum += w;
    }
    return wsum > 0.0 ? std::sqrt(std::max(sum / wsum, 0.0)) : 0.0;
}

}  // namespace

int SpatialInterpParams(uint32_t order) { return order == 0 ? 1 : order == 1 ? 3 : 6; }

int SpatialInterpNew(SpatialInterp** handle, uint32_t order, int32_t count, int32_t power, double weightScale,
                     double maxDistanceKm) {
    if (!handle) return -1;
    if (order > 1) order = 2;
    SpatialInterp* si = *handle;
    if (si && (si->order != order || si->count != count)) {
        SpatialInterpFree(handle);
        si = nullptr;
    }
    if (!si) {
        if (count < 1) return -2;
        si = static_cast<SpatialInterp*>(std::calloc(1, sizeof(SpatialInterp)));
        if (!si) return -1;
        const int p = SpatialInterpParams(order);
        const size_t n = size_t(count);
        const size_t bytes =
            sizeof(double) * packed_size(p) + sizeof(double*) * n + sizeof(double) * n * p + 2 * sizeof(double) * n;
        si->block = std::calloc(1, bytes);
        if (!si->block) {
            std::free(si);
            return -2;
        }
        char* b = static_cast<char*>(si->block);
        si->cov = reinterpret_cast<double*>(b);
        b += sizeof(double) * packed_size(p);
        si->x = reinterpret_cast<double**>(b);
        b += sizeof(double*) * n;
        for (size_t j = 0; j < n; ++j) si->x[j] = reinterpret_cast<double*>(b) + j * p;
        b += sizeof(double) * n * p;
        si->wss = reinterpret_cast<double*>(b);
        si->redu = si->wss + n;
        si->order = order;
        si->count = count;
        si->cos_target_lat = 1.0;  // the target at latitude 0 until one is set
        reset_normal_equations(si);
        *handle = si;
    }
    si->power = power;
    si->weight_scale = weightScale > 0.0 ? weightScale : 1.0;
    si->max_dist_km = maxDistanceKm;
    return 0;
}

void SpatialInterpFree(SpatialInterp** handle) {
    if (!handle || !*handle) return;
    SpatialInterp* si = *handle;
    DynArrFreeT(&si->history);
    std::free(si->block);
    std::free(si);
    *handle = nullptr;
}

uint32_t SpatialInterpSetMode(SpatialInterp* si, uint32_t on, int32_t residualPower) {
    if (!si) return 0;
    const uint32_t prev = si->res_mode;
    si->res_mode = on ? 1u : 0u;
    if (on)
        si->res_power = residualPower;
    else
        DynArrFreeT(&si->history);
    return prev;
}

void SpatialInterpSetTarget(SpatialInterp* si, const double position[3]) {
    if (!si || !position) return;
    std::memcpy(si->target, position, sizeof(si->target));
    si->cos_target_lat = std::cos(si->target[0]);
    if (si->history) DynArrClear(si->history);
    si->min_dist_km = 2.0 * si->max_dist_km;
    reset_normal_equations(si);
}

namespace {

// Writes a placed station's history record.
[[gnu::always_inline]] inline void write_record(double* rec, const SpatialInterpPlace& place, const double* values,
                                                int32_t count) {
    rec[0] = place.dn;
    rec[1] = place.de;
    rec[2] = place.d;
    if (count == 1)
        rec[3] = values[0];  // the usual single value, without a call
    else
        std::memcpy(rec + 3, values, sizeof(double) * size_t(count));
}

// A placed station's row in a fit with P parameters: its observation
// variance from its distance (v the variance factor), the nearest distance
// kept in *min_d.
template <int P>
[[gnu::always_inline]] inline void add_placed_row(const FitState& fs, int32_t power, double v,
                                                  const SpatialInterpPlace& place, const double* values,
                                                  double* min_d) {
    const double d = place.d;
    if (d < *min_d) *min_d = d;
    const double sigma2 = variance(v, std::max(d, kMinVarDistKm) / 100.0, power);
    add_station_row<P>(fs, place.dn, place.de, sigma2, values);
}

// The history's room for records of rec_size bytes: the next record and how
// many more fit.
struct HistoryRoom {
    char* next = nullptr;
    uint32_t left = 0;
};

HistoryRoom history_room(const SpatialInterp* si, size_t rec_size) {
    if (!si->history) return {};
    const DynArrHeader* h = DynArrHdr(si->history);
    return {reinterpret_cast<char*>(si->history) + size_t(h->count) * rec_size, h->capacity - h->count};
}

// The run's stations into the fit fs (its arrays possibly copies held by
// the caller), each with its history record when the history is on.
template <int P>
[[gnu::always_inline]] inline uint32_t add_placed_rows(SpatialInterp* si, const FitState& fs,
                                                       const SpatialInterpPlace* places, const double* const* values,
                                                       uint32_t n, double v) {
    const int32_t power = si->power;
    const bool history = si->res_mode != 0;
    const size_t rec_size = history_record_size(si->count);
    HistoryRoom room = history ? history_room(si, rec_size) : HistoryRoom{};
    uint32_t taken = 0;  // records written into room and not yet counted
    double min_d = si->min_dist_km;
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double* z = values[i];
        if (!z) continue;
        if (history) {
            double* rec = nullptr;
            if (room.left) {
                rec = reinterpret_cast<double*>(room.next);
                room.next += rec_size;
                --room.left;
                ++taken;
            } else {
                // Full: the records so far are counted and the history grows.
                if (taken) DynArrHdr(si->history)->count += taken;
                taken = 0;
                if (!(rec = append_history(si))) continue;
                room = history_room(si, rec_size);
            }
            write_record(rec, places[i], z, fs.count);
        }
        add_placed_row<P>(fs, power, v, places[i], z, &min_d);
        ++used;
    }
    if (taken) DynArrHdr(si->history)->count += taken;
    si->min_dist_km = min_d;
    return used;
}

template <int P>
uint32_t add_placed_run(SpatialInterp* si, const SpatialInterpPlace* places, const double* const* values, uint32_t n,
                        double v) {
    if (si->count != 1) return add_placed_rows<P>(si, fit_state(si), places, values, n, v);
    // The usual single value: the covariance, the parameters and the
    // statistics are worked on as copies the compiler can hold in registers
    // (the same operations in the same order), then stored.
    constexpr int kQ = packed_size(P);
    double q[kQ], x[P], wss = *si->wss, redu = *si->redu;
    std::memcpy(q, si->cov, sizeof q);
    std::memcpy(x, si->x[0], sizeof x);
    double* xs[1] = {x};
    const FitState local{q, xs, &wss, &redu, 1};
    const uint32_t used = add_placed_rows<P>(si, local, places, values, n, v);
    std::memcpy(si->cov, q, sizeof q);
    std::memcpy(si->x[0], x, sizeof x);
    *si->wss = wss;
    *si->redu = redu;
    return used;
}

double variance_factor(const SpatialInterp* si, double varianceFactor) {
    return varianceFactor > 0.0 ? varianceFactor : si->weight_scale;
}

}  // namespace

int SpatialInterpAddPlaced(SpatialInterp* si, const SpatialInterpPlace* place, const double* values,
                           double* distanceOut, double varianceFactor) {
    if (!si || !place || !values) return -1;
    const double v = variance_factor(si, varianceFactor);
    if (si->res_mode) {
        double* rec = append_history(si);
        if (!rec) return -2;
        write_record(rec, *place, values, si->count);
    }
    if (distanceOut) *distanceOut = place->d;
    const FitState fs = fit_state(si);
    switch (si->order) {
        case 0: add_placed_row<1>(fs, si->power, v, *place, values, &si->min_dist_km); break;
        case 1: add_placed_row<3>(fs, si->power, v, *place, values, &si->min_dist_km); break;
        default: add_placed_row<6>(fs, si->power, v, *place, values, &si->min_dist_km); break;
    }
    return 0;
}

uint32_t SpatialInterpAddPlacedRun(SpatialInterp* si, const SpatialInterpPlace* places, const double* const* values,
                                   uint32_t n, double varianceFactor) {
    if (!si || !places || !values) return 0;
    const double v = variance_factor(si, varianceFactor);
    switch (si->order) {
        case 0: return add_placed_run<1>(si, places, values, n, v);
        case 1: return add_placed_run<3>(si, places, values, n, v);
        default: return add_placed_run<6>(si, places, values, n, v);
    }
}

int SpatialInterpAddStation(SpatialInterp* si, const double position[3], const double* values, double* distanceOut,
                            double varianceFactor) {
    if (!si || !position || !values) return -1;
    SpatialInterpPlace place;
    if (SpatialInterpPlaceStation(si, position, &place) != 0) {
        if (distanceOut) *distanceOut = place.d;
        return -1;
    }
    return SpatialInterpAddPlaced(si, &place, values, distanceOut, varianceFactor);
}

void SpatialInterpSolve(SpatialInterp* si, double* valuesOut) {
    if (!si) return;
    complete_fit(si);
    if (valuesOut)
        for (int32_t j = 0; j < si->count; ++j) valuesOut[j] = si->x[j][0];
}

int SpatialInterpRun(SpatialInterp* si, double* valuesOut, double*** parametersOut, double** unitSigmaOut,
                     double** residualOut) {
    if (!si) return -1;
    SpatialInterpSolve(si, valuesOut);
    if (!parametersOut) return 0;
    const int p = SpatialInterpParams(si->order);
    const size_t n = size_t(si->count);
    if (!*parametersOut) {
        double** params = static_cast<double**>(std::calloc(n, sizeof(double*)));
        if (!params) return -1;
        for (size_t j = 0; j < n; ++j) {
            params[j] = static_cast<double*>(std::calloc(size_t(p), sizeof(double)));
            if (!params[j]) {
                SpatialInterpFreeRunOutputs(&params, nullptr, nullptr, si->count);
                return -1;
            }
        }
        *parametersOut = params;
        if (unitSigmaOut && !*unitSigmaOut) {
            *unitSigmaOut = static_cast<double*>(std::calloc(n, sizeof(double)));
            if (!*unitSigmaOut) return -1;
        }
        if (residualOut && !*residualOut) {
            *residualOut = static_cast<double*>(std::calloc(n, sizeof(double)));
            if (!*residualOut) return -1;
        }
    }
    double* sigma = unitSigmaOut ? *unitSigmaOut : nullptr;
    double* resid = residualOut ? *residualOut : nullptr;
    for (size_t j = 0; j < n; ++j) {
        std::memcpy((*parametersOut)[j], si->x[j], sizeof(double) * size_t(p));
        if (sigma) sigma[j] = si->redu[j] > 0.0 ? std::sqrt(std::max(si->wss[j] / si->redu[j], 0.0)) : 1.0;
    }
    const uint32_t records = DynArrCount(si->history);
    if (!resid || records == 0) return 0;

    const size_t rec_size = history_record_size(si->count);
    auto record = [si, rec_size](uint32_t k) { return history_record(si, rec_size, k); };
    int64_t ref = -1;
    double ref_d = 0.0;
    for (uint32_t k = 0; k < records; ++k)
        if (ref < 0 || record(k)[2] < ref_d) {
            ref = k;
            ref_d = record(k)[2];
        }
    if (!(ref_d < kRefStationKm)) ref = -1;
    for (size_t j = 0; j < n; ++j) switch (si->order) {
            case 0: resid[j] = value_residual<1>(si, j, records, ref); break;
            case 1: resid[j] = value_residual<3>(si, j, records, ref); break;
            default: resid[j] = value_residual<6>(si, j, records, ref); break;
        }
    return 0;
}

void SpatialInterpFreeRunOutputs(double*** parameters, double** unitSigma, double** residual, int32_t count) {
    if (parameters && *parameters) {
        for (int32_t j = 0; j < count; ++j) std::free((*parameters)[j]);
        std::free(*parameters);
        *parameters = nullptr;
    }
    if (unitSigma) {
        std::free(*unitSigma);
        *unitSigma = nullptr;
    }
    if (residual) {
        std::free(*residual);
        *residual = nullptr;
    }
}
