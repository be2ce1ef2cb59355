// Building blocks of the per-type method members shared by the broadcast,
// almanac, Tchebycheff and precise controls: satellite index of a system's
// satellite numbers, week normalisation and validity windows.
#pragma once

#include <cmath>
#include <cstdint>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"

namespace kx_eph_members {

// Satellite index of a satellite number of system G (-1 outside its range).
template <int G>
int sv_of_prn(int prn) {
    constexpr int first = GNSS_FIRST_PRN[G], count = GNSS_SAT_COUNT[G];
    return prn >= first && prn < first + count ? prn - first : -1;
}
template <int G>
int prn_of_sv(int sv) {
    constexpr unsigned count = GNSS_SAT_COUNT[G];
    return static_cast<unsigned>(sv) < count ? sv + GNSS_FIRST_PRN[G] : -1;
}
// Satellite index of a record whose first field is its 32-bit satellite number.
template <int G>
int sv_of_set(const void* rec) {
    return sv_of_prn<G>(*static_cast<const int32_t*>(rec));
}

// Week and time of week with the time in [0, 604800).
inline void norm_week(int64_t& week, double& tow) {
    const double n = std::floor(tow / GNSS_WEEK_SECONDS);
    tow -= n * GNSS_WEEK_SECONDS;
    week += static_cast<int64_t>(n);
}

// Validity window from start to end (each of its own week); the start is
// widened by 0.1 s so a time on the edge is inside.
inline int window(double start, int64_t week0, double end, int64_t week1, int16_t* wf, double* tf, int16_t* wt,
                  double* tt) {
    norm_week(week0, start);
    norm_week(week1, end);
    *wf = static_cast<int16_t>(week0);
    *tf = start - 0.1;
    *wt = static_cast<int16_t>(week1);
    *tt = end;
    return 0;
}

}  // namespace kx_eph_members
