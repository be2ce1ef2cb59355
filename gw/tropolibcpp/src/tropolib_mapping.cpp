// Tropospheric mapping functions: elevation model trrco1, CfA-2.2, Chao,
// Niell hydrostatic and wet, Global Mapping Function.
#include <algorithm>
#include <cmath>

#include "gnss_base/gnss_consts.h"
#include "tropolib_state.h"
#include "tropolibcpp/tropolib_models.h"

namespace tropolib {

namespace {

constexpr double kYearRate = 0.017202423838958467;  // 2 pi / 365.25 per day

// Height correction coefficients of the Niell hydrostatic function and GMF.
constexpr double kHtA = 2.53e-5;
constexpr double kHtB = 5.49e-3;
constexpr double kHtC = 1.14e-3;

// Normalised continued fraction (1 + a/(1 + b/(1 + c))) / F(a, b, c, s)
// with F(a, b, c, x) = x + a / (x + b / (x + c)).
double marini(double a, double b, double c, double s) {
    const double beta = b / (s + c);
    const double gamma = a / (s + beta);
    const double topcon = 1.0 + a / (1.0 + b / (1.0 + c));
    return topcon / (s + gamma);
}

// Smallest sine the height term takes: that of 0.25 degrees, the lowest table
// elevation above the horizon, less a hair so that 0.25 degrees reached
// through a zenith angle (a few units in the last place lower) is not moved.
// Below it the term would grow as 1/s, to tens of thousands of kilometres of
// delay at 1e-6 degrees for a site 500 m up.
const double kHeightTermMinSine = std::sin(0.25 * GNSS_DEG_TO_RAD) * (1.0 - 1e-9);

// Per kilometre of height: 1/s minus the height-coefficient fraction.
double height_coef(double s) {
    s = std::max(s, kHeightTermMinSine);
    return 1.0 / s - marini(kHtA, kHtB, kHtC, s);
}

// Whole degree nearest to |lat|; NaN and beyond the pole count as 90.
int whole_lat(double lat_deg) {
    const double al = std::fabs(lat_deg);
    return al < 90.5 ? static_cast<int>(al + 0.5) : 90;
}

// Niell coefficient at a whole-degree latitude: the 15 and 75 degree rows
// outside the grid, linear interpolation inside.
double niell_value(const double* lat, int ilat, const double* v) {
    if (ilat <= 15) return v[0];
    if (ilat >= 75) return v[kNiellRows - 1];
    const int i = (ilat - 15) / 15;
    return v[i] + (v[i + 1] - v[i]) * ((ilat - lat[i]) / (lat[i + 1] - lat[i]));
}

}  // namespace

DelayPair trrco1(double r, double elev, const MeteoVec& m, const HopfieldParams& hp) {
    tropolib_state& st = state();
    if (!st.trrco1_save) st.trrco1_save = &kTrrco1;
    const double k = 0.167 - (0.076 + 1.5e-4 * (m.T - 273.15)) * std::exp(-0.3 * elev);
    const double ed = elev * st.trrco1_save->deg_per_rad;
    const double q = 1.92 / (ed * ed + 0.6);
    const double ce = std::cos(elev);
    const double xd = ce / (1.0 + k * hp.hd / r);
    const double xw = ce / (1.0 + k * hp.hw / r);
    const double md = 1.0 / std::sqrt(1.0 - xd * xd) - q;
    const double mw = 1.0 / std::sqrt(1.0 - xw * xw) - q;
    return DelayPair{md * hp.dry_zen, mw * hp.wet_zen};
}

double cfa22(double P, double rh, double t, double elev) {
    const double e = vapour_from_rh(t, rh);
    const double a = 0.001185 * (1.0 + 6.071e-5 * (P - 1000.0) - 1.471e-4 * e + 3.072e-3 * (t - 20.0));
    const double b = 0.001144 * (1.0 + 1.164e-5 * (P - 1000.0) + 2.795e-4 * e + 3.109e-3 * (t - 20.0));
    const double s = std::sin(elev);
    return 1.0 / (s + a / (std::tan(elev) + b / (s - 0.009)));
}

double chao(double elev) { return 1.0 / (std::sin(elev) + 0.00035 / (std::tan(elev) + 0.017)); }

double hmf(double doy, double lat_deg, double h_orth, double elev) {
    const NiellHydroTable& tb = state().hmf_tab;
    const int ilat = whole_lat(lat_deg);
    const double d = lat_deg < 0.0 ? doy + 182.625 : doy;
    const double c = std::cos((d - 28.0) * kYearRate);
    // The 15-degree amplitudes are zero: no seasonal term at or below 15.
    const double a = niell_value(tb.lat, ilat, tb.a_avg) - niell_value(tb.lat, ilat, tb.a_amp) * c;
    const double b = niell_value(tb.lat, ilat, tb.b_avg) - niell_value(tb.lat, ilat, tb.b_amp) * c;
    const double cc = niell_value(tb.lat, ilat, tb.c_avg) - niell_value(tb.lat, ilat, tb.c_amp) * c;
    const double s = std::sin(elev);
    return marini(a, b, cc, s) + height_coef(s) * h_orth / 1000.0;
}

double wmf(double lat_deg, double elev) {
    const NiellWetTable& tb = state().wmf_tab;
    const int ilat = whole_lat(lat_deg);
    return marini(niell_value(tb.lat, ilat, tb.a), niell_value(tb.lat, ilat, tb.b), niell_value(tb.lat, ilat, tb.c),
                  std::sin(elev));
}

GmfCoeffs gmf_coeffs(double doy, double lat, double lon) {
    tropolib_state& st = state();
    if (!st.gmf_gw_save) st.gmf_gw_save = &kGmf;
    const double(*coef)[55] = st.gmf_gw_save->coef;

    const double phase = (doy - 28.0) / 365.25 * (2.0 * GNSS_PI);

    // Unnormalised associated Legendre functions of sin(lat), degree and
    // order 0..9, in factorial-sum form.
    double fac[20];
    fac[0] = 1.0;
    for (int i = 1; i < 20; ++i) fac[i] = fac[i - 1] * i;
    const double t = std::sin(lat);
    double ap[55], bp[55];
    int idx = 0;
    for (int n = 0; n <= 9; ++n) {
        for (int m = 0; m <= n; ++m) {
            double sum = 0.0;
            for (int k = 0; k <= (n - m) / 2; ++k) {
                sum += (k % 2 ? -1.0 : 1.0) * fac[2 * n - 2 * k] / fac[k] / fac[n - k] / fac[n - m - 2 * k] *
                       std::pow(t, n - m - 2 * k);
            }
            const double p = 1.0 / static_cast<double>(1 << n) * std::sqrt(std::pow(1.0 - t * t, m)) * sum;
            ap[idx] = p * std::cos(m * lon);
            bp[idx] = p * std::sin(m * lon);
            ++idx;
        }
    }

    // Constants of the published routine are single-precision values.
    GmfCoeffs g;
    g.bh = static_cast<double>(0.0029f);
    const double c0h = static_cast<double>(0.062f);
    double phh, c11h, c10h;
    if (lat < 0.0) {
        phh = GNSS_PI;
        c11h = static_cast<double>(0.007f);
        c10h = static_cast<double>(0.002f);
    } else {
        phh = 0.0;
        c11h = static_cast<double>(0.005f);
        c10h = static_cast<double>(0.001f);
    }
    g.ch = c0h + ((std::cos(phase + phh) + 1.0) * c11h / 2.0 + c10h) * (1.0 - std::cos(lat));

    double ahm = 0.0, aht = 0.0, awm = 0.0, awt = 0.0;
    for (int i = 0; i < 55; ++i) {
        ahm += (coef[0][i] * ap[i] + coef[1][i] * bp[i]) * 1e-5;
        aht += (coef[2][i] * ap[i] + coef[3][i] * bp[i]) * 1e-5;
        awm += (coef[4][i] * ap[i] + coef[5][i] * bp[i]) * 1e-5;
        awt += (coef[6][i] * ap[i] + coef[7][i] * bp[i]) * 1e-5;
    }
    g.ah = ahm + aht * std::cos(phase);
    g.aw = awm + awt * std::cos(phase);
    g.bw = static_cast<double>(0.00146f);
    g.cw = static_cast<double>(0.04391f);
    return g;
}

DelayPair gmf_map(const GmfCoeffs& g, double h_ell, double z) {
    const double s = std::sin(GNSS_PI / 2.0 - z);
    DelayPair mf;
    mf.dry = marini(g.ah, g.bh, g.ch, s) + height_coef(s) * (h_ell / 1000.0);
    mf.wet = marini(g.aw, g.bw, g.cw, s);
    return mf;
}

DelayPair gmf_gw(double doy, double lat, double lon, double h_ell, double z) {
    return gmf_map(gmf_coeffs(doy, lat, lon), h_ell, z);
}

}  // namespace tropolib
