// Pole tide: the displacement of a station (north, east, up, metres) caused
// by the rotational deformation of polar motion, from the pole offsets m1, m2
// of an Earth-orientation record (conventional formula with 0.009 m and
// 0.033 m per arcsecond and the linear mean pole of 2003).
//
// A per-station context keeps the station terms and the last result; the
// record interpolates the offsets from a table of daily pole coordinates and
// counts its updates, so that a context recomputes only when the record has
// moved on. Nothing is locked: a context and its record belong to one thread
// at a time.
#pragma once

#include <cstdint>

// Result codes.
enum : int {
    POLETIDE_NO_MEMORY = 44002,  // no context could be allocated
    POLETIDE_UPDATED = 44003,    // the record was (or needs to be) brought to a new MJD
    POLETIDE_NO_EOP = 44004,     // no record, no table, or the MJD outside the table
    POLETIDE_COMPUTED = 44005,   // a new displacement was computed
};

struct poletide_ctx {
    double north, east, up;  // last result (m)
    double lat, lon, hgt;    // station of the station terms (rad, rad, m); 99.999 when created
    double cos_lon, sin_lon, cos_lat;
    double north_factor;   // 0.009 cos(2 lat)
    double up_factor;      // 0.033 sin(2 lat)
    double east_factor;    // 0.009 sin(lat)
    int32_t counter_seen;  // the record's update counter at the last computation
};

// One day of the Earth-orientation table.
struct poletide_eop_entry {
    double mjd;
    float xp, yp;  // pole coordinates (arcseconds)
};

// Earth-orientation record, owned by whoever supplies it. Entries are one per
// day, ascending by consecutive MJD.
struct poletide_eop {
    uint32_t count;
    const poletide_eop_entry* table;
    int32_t current_index;    // entry that starts the interval last used
    double x_slope, y_slope;  // arcseconds per day of that interval
    double last_update_mjd;
    double xp, yp;            // interpolated pole at the last update (arcseconds)
    double mean_xp, mean_yp;  // mean pole at the last update (arcseconds)
    double m1, m2;            // pole offsets xp - mean xp, yp - mean yp (arcseconds)
    int32_t update_counter;   // incremented at each update
};

// Displacement of the station (latitude, longitude in radians, height in m)
// into out (north, east, up; may be null). The context is created at the
// first call. With recheck set, a move of more than 0.004 rad recomputes the
// station terms. 0: the stored result is still valid; 44005: computed anew;
// 44004: no record (nothing written, no context created); 44002: no memory
// (the handle stays null).
int poletide_displacement(poletide_ctx** ctx, const poletide_eop* eop, const double& lat, const double& lon,
                          const double& hgt, const int& recheck, double* out);
// Frees the context (if any) and nulls the handle.
void poletide_free(poletide_ctx** ctx);
// Brings m1, m2 to the MJD: 44003 updated; 0 the last update is at most
// 0.25 day away; 44004 no record, no table, or the MJD outside the usable
// range of the table (the record then keeps its values).
int poletide_update_eop(poletide_eop* eop, const double& mjd);
// 44004 no record; 44003 the last update is more than 0.25 day from the MJD;
// 0 otherwise.
int poletide_check_eop(const poletide_eop* eop, const double& mjd);
// Linear mean pole (arcseconds) at the MJD; 0.
int poletide_mean_pole(double& mean_xp, double& mean_yp, const double& mjd);
