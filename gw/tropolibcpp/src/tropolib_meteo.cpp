// Surface meteorology, humidity, zenith delays and the coarse geoid.
#include <algorithm>
#include <cmath>

#include "tropolib_state.h"
#include "tropolibcpp/tropolib_models.h"

namespace tropolib {

namespace {

// Single-precision constants of the seasonal models and of esat.
const double kEsatExp = static_cast<double>(-5.3f);
// Coefficient of the latitude cosine in the gravity of mobswthr and mobswthr2.
const double kGravCos = static_cast<double>(0.00265f);
constexpr double kYearRate = 0.017202423838958467;  // 2 pi / 365.25 per day

// Copies the Niell tables into the state and marks them filled; state() runs it once when creating
// the state, so hmf and wmf read their tables without a first-call check.
void fill_niell(tropolib_state& st) {
    st.hmf_tab = kNiellHydro;  // blockdata_hmfblk
    st.blockdata_hmfblk_save = true;
    st.wmf_tab = kNiellWet;  // blockdata_wmfblk
    st.blockdata_wmfblk_save = true;
}

// The ten table quantities at |latitude| L: P0 T0 e0 beta0 lambda0 and their
// amplitudes. Below 15 and above 75 the end columns; in between linear
// interpolation in the interval (lat[i], lat[i+1]].
struct SeasonalRow {
    double p0, t0, e0, beta0, lambda0, dp, dt, de, dbeta, dlambda;
};

SeasonalRow seasonal_row(const SeasonalTable& tb, double L) {
    auto col = [&](int i) {
        return SeasonalRow{tb.p0[i], tb.t0[i], tb.e0[i], tb.beta0[i], tb.lambda0[i],
                           tb.dp[i], tb.dt[i], tb.de[i], tb.dbeta[i], tb.dlambda[i]};
    };
    // The negated test sends NaN, which fails every comparison, to the first column.
    if (!(L > tb.lat[0])) return col(0);  // also NaN
    if (L >= tb.lat[4]) return col(4);
    // Leaves i with lat[i] < L <= lat[i+1]; an L midway between two table latitudes gives f = 0.5,
    // the mean of the two columns.
    int i = 0;
    while (L > tb.lat[i + 1]) ++i;
    const double f = (L - tb.lat[i]) / (tb.lat[i + 1] - tb.lat[i]);
    auto lin = [&](const double* v) { return v[i] + (v[i + 1] - v[i]) * f; };
    return SeasonalRow{lin(tb.p0), lin(tb.t0), lin(tb.e0), lin(tb.beta0), lin(tb.lambda0),
                       lin(tb.dp), lin(tb.dt), lin(tb.de), lin(tb.dbeta), lin(tb.dlambda)};
}

double season_cos(double lat, double doy) {
    // The seasonal minimum falls on day 28 north of the equator and day 211 otherwise, so latitude
    // 0 and NaN take the southern date; c is 1 on that day and -1 half a year later.
    const double dmin = lat > 0.0 ? 28.0 : 211.0;
    return std::cos((doy - dmin) * kYearRate);
}

enum class SeasonalKind { kMobswthr, kMobswthr2, kVariant3, kVariant4 };

// Common body of the seasonal models; lat in the unit of the routine.
MeteoVec seasonal_meteo(const SeasonalTable& tb, SeasonalKind kind, double lat, double h, double doy,
                        double* sealevel) {
    const double c = season_cos(lat, doy);
    const SeasonalRow r = seasonal_row(tb, std::fabs(lat));
    const double ps = r.p0 - r.dp * c;
    const double ts = r.t0 - r.dt * c;
    const double es = r.e0 - r.de * c;
    double beta, lambda, g;
    if (kind == SeasonalKind::kMobswthr || kind == SeasonalKind::kMobswthr2) {
        beta = (r.beta0 + r.dbeta * c) / 1000.0;
        lambda = r.lambda0 + r.dlambda * c;
        // Gravity with the cosine of the latitude value as given (radians for
        // mobswthr, degrees taken as radians for mobswthr2).
        g = 9.8062 * (1.0 - kGravCos * std::cos(lat) - 3.1e-7 * h);
    } else {
        // Variant 4 takes a tenth of the beta amplitude; both variants subtract the beta and
        // lambda amplitudes, where the mobswthr pair adds them.
        const double dbeta = kind == SeasonalKind::kVariant3 ? r.dbeta : r.dbeta / 10.0;
        beta = (r.beta0 - dbeta * c) / 1000.0;
        lambda = r.lambda0 - r.dlambda * c;
        g = tb.g;
    }
    // After the division by 1000, beta is in K per metre, so T falls linearly with h; pressure and
    // humidity follow T/ts raised to powers built on g/(rd beta).
    const double T = ts - beta * h;
    const double x = T / ts;
    const double gexp = g / (tb.rd * beta);
    MeteoVec m;
    m.T = T;
    m.P = ps * std::pow(x, gexp);
    if (kind == SeasonalKind::kMobswthr) {
        m.e = es * std::pow(x, (lambda - 1.0) * gexp);
    } else {
        // Only mobswthr leaves the humidity uncapped; the others limit it to saturation at T.
        const double lam = kind == SeasonalKind::kMobswthr2 ? lambda - 1.0 : lambda + 1.0;
        m.e = std::min(es * std::pow(x, lam * gexp), esat(T - 273.15));
    }
    // sealevel receives the sea-level values, with beta already in K per metre.
    if (sealevel) {
        sealevel[0] = ps;
        sealevel[1] = ts;
        sealevel[2] = es;
        sealevel[3] = beta;
        sealevel[4] = lambda;
    }
    return m;
}

}  // namespace

// The initializer of a function-local static runs once, so the Niell tables are filled once; the
// per-routine slots start null and are set by each routine's first call.
tropolib_state& state() {
    static tropolib_state st = [] {
        tropolib_state s;
        fill_niell(s);
        return s;
    }();
    return st;
}

MeteoVec sthwth(double h) {
    tropolib_state& st = state();
    if (!st.sthwth_save) st.sthwth_save = &kStdAtmosphere;
    const StdAtmosphere& a = *st.sthwth_save;
    MeteoVec m;
    m.T = a.t_surf - a.lapse * h;
    m.P = a.p_surf * std::pow(m.T / a.t_surf, a.p_exp);
    // With h_e1 at 6000 m and h_e2 at 20000 m, a height of 6000 m gives 10^-1.3, about 5 % of the
    // surface vapour pressure.
    m.e = a.e_surf * std::pow(10.0, -(h / a.h_e1) * (1.0 + h / a.h_e2));
    return m;
}

MeteoVec mobswthr(double lat_rad, double h, double doy) {
    tropolib_state& st = state();
    if (!st.mobswthr_save) st.mobswthr_save = &kSeasonal;
    return seasonal_meteo(*st.mobswthr_save, SeasonalKind::kMobswthr, lat_rad, h, doy, nullptr);
}

MeteoVec mobswthr2(double lat_deg, double h, double doy) {
    tropolib_state& st = state();
    if (!st.mobswthr2_save) st.mobswthr2_save = &kSeasonal;
    return seasonal_meteo(*st.mobswthr2_save, SeasonalKind::kMobswthr2, lat_deg, h, doy, nullptr);
}

MeteoVec mobswthr4parm(double lat_deg, double h, double doy, int variant, double sealevel[5]) {
    tropolib_state& st = state();
    if (!st.mobswthr4parm_save) st.mobswthr4parm_save = &kSeasonal4parm;
    const SeasonalKind kind = variant == 3 ? SeasonalKind::kVariant3 : SeasonalKind::kVariant4;
    return seasonal_meteo(*st.mobswthr4parm_save, kind, lat_deg, h, doy, sealevel);
}

double geoidwgs(double lat, double lon) {
    tropolib_state& st = state();
    if (!st.geoidwgs_save) st.geoidwgs_save = &kGeoid;
    const GeoidGrid& g = *st.geoidwgs_save;
    if (!std::isfinite(lat) || !std::isfinite(lon)) return 0.0;

    // x counts 10-degree columns, wrapped into [0, 36); the second check catches a tiny negative
    // that rounds to 36 once 36 is added. Longitude -5 degrees gives x = 35.5, j = 35, j1 wrapping
    // to 0 and fx = 0.5.
    double x = std::fmod(lon * g.deg_per_rad / 10.0, 36.0);
    if (x < 0.0) x += 36.0;
    if (x >= 36.0) x -= 36.0;
    const int j = static_cast<int>(x);
    const int j1 = j == 35 ? 0 : j + 1;
    const double fx = x - j;

    const double y = lat * g.deg_per_rad / 10.0;
    const int s = y >= 0.0 ? 1 : -1;
    // r truncates toward zero and is capped at 8 rows; row1 lies one row further from the equator
    // and is weighted by |y - r|. Latitude -23 degrees gives y = -2.3, rows 7 and 6 and weight
    // 0.3; at the pole y = 9 gives rows 17 and 18 and weight 1.
    const int r = s * static_cast<int>(std::min(std::fabs(y), 8.0));
    const int row0 = r + 9;
    const int row1 = r + s + 9;
    const double v0 = g.n[row0][j] + fx * (g.n[row0][j1] - g.n[row0][j]);
    const double v1 = g.n[row1][j] + fx * (g.n[row1][j1] - g.n[row1][j]);
    return v0 + std::fabs(y - r) * (v1 - v0);
}

double esat(double t) {
    const double T = t + 273.15;
    // Saturation vapour pressure in hPa for t in degrees Celsius: 6.11 at t = 0.
    return 6.11 * std::pow(T / 273.15, kEsatExp) * std::exp(25.2 * t / T);
}

double vapour_from_rh(double t, double rh) { return rh * esat(t); }

double relhum(double t, double e) { return e / esat(t); }

// Equals 1 at 45 degrees latitude and height 0.
double gravity_factor(double lat, double h) { return 1.0 - 0.00266 * std::cos(2.0 * lat) - 2.8e-7 * h; }

// P = 1013.25 hPa with a factor of 1 gives about 2.307 m.
double saastamoinen_zhd(double P, double lat, double h) { return 0.0022768 * P / gravity_factor(lat, h); }

double saastamoinen_zwd(int selector, const MeteoVec& m, double rh, double lat, double h) {
    const double k = 0.0022768 * (1255.0 / m.T + 0.05);
    // Selector 0 or below multiplies by rh as well as dividing by gravity, 1 divides by gravity
    // only, and larger values do neither.
    if (selector <= 0) return k * rh * m.e / gravity_factor(lat, h);
    if (selector == 1) return k * m.e / gravity_factor(lat, h);
    return k * m.e;
}

HopfieldParams hopfield_params(const MeteoVec& m) {
    HopfieldParams hp;
    // hd is 40152 m at 0 degrees Celsius and grows by 147.95 m per kelvin.
    hp.hd = 40152.0 + 147.95 * (m.T - 273.15);
    hp.hw = 10000.0;
    hp.dry_zen = 77.6 * m.P / m.T * 1e-6 * hp.hd / 5.0;
    hp.wet_zen = 373000.0 * m.e / (m.T * m.T) * 1e-6 * 10000.0 / 5.0;
    return hp;
}

}  // namespace tropolib
