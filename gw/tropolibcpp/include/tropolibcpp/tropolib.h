// Tropospheric slant delay per site from elevation tables.
//
// A context holds, for one site, the dry and wet slant delay over 361
// elevations (0 to 90 degrees in quarter-degree steps) with their change per
// day, per metre of site displacement and two offset tables. tropolib_update
// computes the tables when the site, the day or the model code changes;
// tropolib_slant_delay interpolates in them. Table computations of all
// contexts are serialised by one process-wide lock; a single context must be
// used by one thread at a time.
//
// Model code: tens digit = meteorology, units digit = mapping function.
//   units 1  elevation model trrco1 with its own zenith delays
//         3  CfA-2.2 hydrostatic / Chao wet mapping, Saastamoinen zenith delays
//         4  Niell mapping with day of year 100, Saastamoinen
//         5  Niell mapping with the epoch's day of year, Saastamoinen
//         6  Global Mapping Function, Saastamoinen
//   tens  0  standard atmosphere at the ellipsoidal height
//         1  seasonal model mobswthr, 2 mobswthr2, 3 mobswthr4parm variant 3,
//         4 and above mobswthr4parm variant 4 (orthometric height)
#pragma once

#include <cstdint>

enum : int {
    TROPOLIB_OK = 0,
    TROPOLIB_ALREADY_FREE = 1,   // tropolib_free_ctx on a null pointer
    TROPOLIB_BAD_MODEL = 100,    // units digit not 1, 3, 4, 5 or 6
    TROPOLIB_NO_MEMORY = 101,    // context could not be allocated
    TROPOLIB_LOCK_FAILED = 102,  // library lock not obtained; tables unchanged
};

constexpr int TROPOLIB_DEFAULT_MODEL = 46;
constexpr int TROPOLIB_NELEV = 361;  // entries per table, 0.25 degree apart

struct tropolib_ctx {
    int32_t model;                      // code of the last table computation
    int32_t time_dep;                   // 1: tables change with the day (daily tables valid)
    double doy;                         // fractional day of year of the tables (codes > 4)
    int64_t week;                       // GPS week of the tables
    double sec;                         // seconds of that week
    double lat;                         // site latitude, radians
    double lon;                         // site longitude, radians
    double hgt;                         // ellipsoidal height, metres, limited to -450..9000
    double dry[TROPOLIB_NELEV];         // dry slant delay, m
    double wet[TROPOLIB_NELEV];         // wet slant delay, m
    double dry_daily[TROPOLIB_NELEV];   // dry change per day, m/day
    double wet_daily[TROPOLIB_NELEV];   // wet change per day, m/day
    double dry_off[TROPOLIB_NELEV];     // (z - acos(1/m_dry)) * 6378137, m
    double wet_off[TROPOLIB_NELEV];     // same with the wet mapping, m
    double partial[3][TROPOLIB_NELEV];  // total delay change per m north, east, up
    double zen_dry_change[3];           // dry zenith delay change per m north, east, up
    double zen_wet_change[3];           // wet zenith delay change per m north, east, up
};

// Allocates a zero-filled context (height -1000 m) into *pctx, freeing a
// context *pctx already holds. 0 or 101.
int tropolib_new_ctx(tropolib_ctx** pctx);
// Frees *pctx and nulls it. 0, or 1 when it was already null.
int tropolib_free_ctx(tropolib_ctx** pctx);

// Creates the context when *pctx is null, then computes the tables when the
// site moved (more than 10 m horizontally or 1 m in height), the model code
// changed, or, for codes above 4, more than a day passed. 0, 100, 101 or 102.
int tropolib_update(tropolib_ctx** pctx, int model, double lat, double lon, double hgt, int64_t week, double sec);

// Computes the tables of ctx for the site and epoch unconditionally.
// 0, 100 (context unchanged) or 102 (context unchanged).
int tropolib_compute_tables(tropolib_ctx* ctx, int model, double lat, double lon, double hgt, int64_t week, double sec);

// Total slant delay (dry + wet, metres) at elevation elev (radians) and the
// epoch (week, sec). Outputs (each may be null): dry and wet slant delay,
// dry and wet offset, partials[4] = total delay change per metre north, east,
// up and per radian of elevation, deriv[2] = dry and wet change per radian of
// elevation. Daily changes are applied to dry and wet only.
double tropolib_slant_delay(const tropolib_ctx* ctx, int64_t week, double* dry, double* wet, double* dry_off,
                            double* wet_off, double elev, double sec, double partials[4], double deriv[2]);
