// Meteorology, zenith delays, geoid and mapping functions of the tropospheric
// delay library. Angles in radians unless a name says degrees, temperatures
// T in kelvin (t in degrees Celsius), pressures in hectopascal, heights in
// metres. The routines keep their constants in one process-wide state object;
// the table computation calls them under the library lock.
#pragma once

#include "tropolibcpp/tropolib.h"

namespace tropolib {

// Surface meteorology: temperature (K), water vapour pressure (hPa),
// pressure (hPa).
struct MeteoVec {
    double T;
    double e;
    double P;
};

// Hopfield-form zenith parameters of the elevation model trrco1.
struct HopfieldParams {
    double hd;       // dry height, m
    double hw;       // wet height, m
    double dry_zen;  // dry zenith term, m
    double wet_zen;  // wet zenith term, m
};

struct DelayPair {
    double dry;
    double wet;
};

// ---- meteorology ------------------------------------------------------
MeteoVec sthwth(double h);  // standard atmosphere
// Seasonal latitude models at orthometric height h and fractional day of
// year doy. mobswthr takes the latitude in radians but compares it with the
// table's degrees (always the 15-degree column); the others take degrees.
MeteoVec mobswthr(double lat_rad, double h, double doy);
MeteoVec mobswthr2(double lat_deg, double h, double doy);
// variant 3 or 4 (4 scales the seasonal lapse-rate amplitude by 1/10).
// sealevel (may be null) receives P, T, e, beta (K/m), lambda at sea level.
MeteoVec mobswthr4parm(double lat_deg, double h, double doy, int variant, double sealevel[5] = nullptr);

// Geoid undulation (m) from a 10-degree grid.
double geoidwgs(double lat, double lon);

// ---- humidity and zenith delays --------------------------------------
double esat(double t);  // saturation vapour pressure, hPa
double vapour_from_rh(double t, double rh);
double relhum(double t, double e);
double gravity_factor(double lat, double h);  // 1 - 0.00266 cos 2lat - 2.8e-7 h
double saastamoinen_zhd(double P, double lat, double h);
// Wet zenith delay by meteorology selector 0, 1, 2 (and above).
double saastamoinen_zwd(int selector, const MeteoVec& m, double rh, double lat, double h);
HopfieldParams hopfield_params(const MeteoVec& m);

// ---- mapping functions ----------------------------------------------
// Elevation model: dry and wet slant delay at geocentric radius r.
DelayPair trrco1(double r, double elev, const MeteoVec& m, const HopfieldParams& hp);
double cfa22(double P, double rh, double t, double elev);
double chao(double elev);
double hmf(double doy, double lat_deg, double h_orth, double elev);  // Niell hydrostatic
double wmf(double lat_deg, double elev);                             // Niell wet
// Global Mapping Function: hydrostatic (dry) and wet mapping values at
// zenith angle z; the annual phase is (doy - 28) / 365.25 * 2 pi.
DelayPair gmf_gw(double doy, double lat, double lon, double h_ell, double z);
// gmf_gw in two steps, for many zenith angles at one site and day.
struct GmfCoeffs {
    double ah, bh, ch;  // hydrostatic continued-fraction coefficients
    double aw, bw, cw;  // wet
};
GmfCoeffs gmf_coeffs(double doy, double lat, double lon);
DelayPair gmf_map(const GmfCoeffs& g, double h_ell, double z);

// ---- elevation tables ----------------------------------------------
struct ElevTables {
    double dry[TROPOLIB_NELEV];
    double wet[TROPOLIB_NELEV];
    double dry_off[TROPOLIB_NELEV];
    double wet_off[TROPOLIB_NELEV];
};

// Fills the four tables for mapping digit units (1, 3..6) at the site with
// the meteorology m. targ is the day of year (units 5, 6) or the geocentric
// radius of the site (units 1, 3, 4).
void elevtab(int units, double lat, double lon, double h, double targ, const MeteoVec& m, int selector,
             ElevTables* out);

}  // namespace tropolib
