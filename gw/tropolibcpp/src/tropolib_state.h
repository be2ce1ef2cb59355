// Process-wide state of the tropospheric routines: the Niell coefficient
// tables and one slot per routine for its constants, filled at the routine's
// first call. Used under the library lock.
#pragma once

#include <cstdint>

namespace tropolib {

constexpr int kNiellRows = 5;  // latitudes 15, 30, 45, 60, 75 degrees

struct NiellHydroTable {
    double lat[kNiellRows];
    double a_avg[kNiellRows], b_avg[kNiellRows], c_avg[kNiellRows];
    double a_amp[kNiellRows], b_amp[kNiellRows], c_amp[kNiellRows];
};

struct NiellWetTable {
    double lat[kNiellRows];
    double a[kNiellRows], b[kNiellRows], c[kNiellRows];
};

// Seasonal latitude table: average (suffix 0) and amplitude (prefix d) per
// table latitude; beta in K/km.
struct SeasonalTable {
    double lat[5];
    double p0[5], t0[5], e0[5], beta0[5], lambda0[5];
    double dp[5], dt[5], de[5], dbeta[5], dlambda[5];
    double rd;  // gas constant of dry air
    double g;   // standard gravity (mobswthr4parm only; 0 elsewhere)
};

struct StdAtmosphere {
    double h_e1;    // 6000 m
    double h_e2;    // 20000 m
    double lapse;   // K/m
    double e_surf;  // hPa
    double p_exp;
    double p_surf;  // hPa
    double t_surf;  // K
};

struct GeoidGrid {
    int8_t n[19][36];  // row r: latitude (r - 9) * 10 deg; column j: longitude j * 10 deg
    double deg_per_rad;
};

struct Trrco1Consts {
    double deg_per_rad;
};

struct GmfConsts {
    const double (*coef)[55];  // 8 rows: ah/bh mean, ah/bh amp, aw/bw mean, aw/bw amp
};

struct tropolib_state {
    NiellHydroTable hmf_tab;
    NiellWetTable wmf_tab;
    bool blockdata_hmfblk_save = false;
    bool blockdata_wmfblk_save = false;
    const StdAtmosphere* sthwth_save = nullptr;
    const SeasonalTable* mobswthr_save = nullptr;
    const SeasonalTable* mobswthr2_save = nullptr;
    const SeasonalTable* mobswthr4parm_save = nullptr;
    const Trrco1Consts* trrco1_save = nullptr;
    const GeoidGrid* geoidwgs_save = nullptr;
    const GmfConsts* gmf_gw_save = nullptr;
};

// The state object, created with its Niell tables on first use.
tropolib_state& state();

// Constant tables (tropolib_coeffs.cpp).
extern const NiellHydroTable kNiellHydro;
extern const NiellWetTable kNiellWet;
extern const SeasonalTable kSeasonal;
extern const SeasonalTable kSeasonal4parm;
extern const StdAtmosphere kStdAtmosphere;
extern const GeoidGrid kGeoid;
extern const Trrco1Consts kTrrco1;
extern const GmfConsts kGmf;

}  // namespace tropolib
