// Admittance interpolation over the tidal bands, Doodson arguments and the
// cosine-sum recursion.
#include <cmath>
#include <cstdlib>

#include "gnss_base/gnss_calendar.h"
#include "ol/ol_iers.h"
#include "ol_hardisp_table.h"
#include "ol_internal.h"

namespace ol_iers {

namespace detail {

// tdfrph reads ET-UTC only through g_etutc, which starts at this wrapper around etutc; assigning
// another function to g_etutc changes the time argument of every later recomputation of the
// Doodson arguments.
double etutc_from_table(int mjd) {
    double d = 0.0;
    etutc(mjd, d);
    return d;
}

EtUtcFn g_etutc = etutc_from_table;

}  // namespace detail

namespace {

// Degree-to-radian factor of the admittance, single precision as published.
constexpr double kDtr = static_cast<double>(0.01745329252f);

// Rounds through single precision, so the rate coefficients of tdfrph carry the same float
// rounding as kDtr.
constexpr double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

double poly4(double t, double c0, double c1, double c2, double c3, double c4) {
    return c0 + t * (c1 + t * (c2 + t * (c3 + t * c4)));
}

}  // namespace

// TAI-UTC of the day from the leap-second table, plus the fixed 32.184 s between TAI and ET.
void etutc(const int& mjd, double& delta) { delta = static_cast<double>(tai_utc_by_mjd(mjd)) + 32.184; }

// (year % 4 + 3) / 4 is 0 only for multiples of 4, so l starts at 1 there; centuries not divisible
// by 400 then drop to 0. Example: 2010 gives 0, 1900 gives 0, 2000 gives 1.
int leap(const int& year) {
    int l = 1 - (year % 4 + 3) / 4;
    if (year % 100 == 0 && year % 400 != 0) l = 0;
    return l;
}

// Integer division truncates, so (m - 14) / 12 is -1 for January and February and 0 after.
// Example: m = 3 in 2010 gives 367 / 12 + 29 = 59; m = 1 gives 365 % 365 = 0. (9 + m) / 12 adds
// the leap day from March on.
int mday(const int& year, const int& m) {
    return ((367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 + 29) % 365 + leap(year) * ((9 + m) / 12);
}

// Advances m while the day of year lies beyond the days before month m + 1. Example: day 182 of
// 2010 passes mday(7) = 181 but not mday(8) = 212, so July, day 182 - 181 = 1.
void toymd(const int it1[2], int it2[3]) {
    it2[0] = it1[0];
    int m = 1;
    while (m < 12 && it1[1] > mday(it1[0], m + 1)) ++m;
    it2[1] = m;
    it2[2] = it1[1] - mday(it1[0], m);
}

// Integer arithmetic throughout. Example: 2010-07-01 gives 2487352 + 152 - 51 + 1 - 32075 =
// 2455379.
int juldat(const int it[3]) {
    const int y = it[0], m = it[1], d = it[2];
    return (1461 * (y + 4800 + (m - 14) / 12)) / 4 + (367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 -
           (3 * ((y + 4900 + (m - 14) / 12) / 100)) / 4 + d - 32075;
}

// The caller sets st.itm; d and dd are recomputed only when it differs from itm_saved, so
// constituents of one time share one evaluation.
void tdfrph(const int idood[6], double& freq, double& phase, TdfrphState& st) {
    bool changed = false;
    for (int i = 0; i < 5; ++i) changed = changed || st.itm[i] != st.itm_saved[i];
    if (changed) {
        for (int i = 0; i < 5; ++i) st.itm_saved[i] = st.itm[i];
        const int ydoy[2] = {st.itm[0], st.itm[1]};
        int ymd[3];
        toymd(ydoy, ymd);
        const int jd = juldat(ymd);
        const double dayfr = st.itm[2] / 24.0 + st.itm[3] / 1440.0 + st.itm[4] / 86400.0;
        // jd is the day number at noon, so jd - 2400001 is the MJD of that UTC day.
        const double delta = detail::g_etutc(jd - 2400001);
        // Julian centuries from J2000 in ephemeris time: jd + dayfr - 0.5 is the Julian date of
        // the UTC time, then ET-UTC is added in days.
        const double t = ((jd + dayfr - 2451545.5) + delta / 86400.0) / 36525.0;

        // Five angles (degrees) as quartic polynomials in t, combined below into the six Doodson
        // arguments.
        const double f1 = poly4(t, 134.9634025100, 477198.8675605000, 0.0088553333, 0.0000143431, -0.0000000680);
        const double f2 = poly4(t, 357.5291091806, 35999.0502911389, -0.0001536667, 0.0000000378, -0.0000000032);
        const double f3 = poly4(t, 93.2720906200, 483202.0174577222, -0.0035420000, -0.0000002881, 0.0000000012);
        const double f4 = poly4(t, 297.8501954694, 445267.1114469445, -0.0017696111, 0.0000018314, -0.0000000088);
        const double f5 = poly4(t, 125.0445550100, -1934.1362619722, 0.0020756111, 0.0000021394, -0.0000000165);
        st.d[0] = 360.0 * dayfr - f4;
        st.d[1] = f3 + f5;
        st.d[2] = st.d[1] - f4;
        st.d[3] = st.d[1] - f1;
        st.d[4] = -f5;
        st.d[5] = st.d[2] - f2;

        // The matching rates in cycles per day; dd[0] = 1 - fd4 makes the first argument advance
        // one cycle per day less the rate of f4.
        const double fd1 = f32(0.0362916471) + f32(0.0000000013) * t;
        const double fd2 = f32(0.0027377786);
        const double fd3 = f32(0.0367481951) - f32(0.0000000005) * t;
        const double fd4 = f32(0.0338631920) - f32(0.0000000003) * t;
        const double fd5 = f32(-0.0001470938) + f32(0.0000000003) * t;
        st.dd[0] = 1.0 - fd4;
        st.dd[1] = fd3 + fd5;
        st.dd[2] = st.dd[1] - fd4;
        st.dd[3] = st.dd[1] - fd1;
        st.dd[4] = -fd5;
        st.dd[5] = st.dd[2] - fd2;
    }
    freq = 0.0;
    phase = 0.0;
    for (int i = 0; i < 6; ++i) {
        freq += idood[i] * st.dd[i];
        phase += idood[i] * st.d[i];
    }
    // fmod keeps the sign of its argument, so negative phases are lifted into [0, 360).
    phase = std::fmod(phase, 360.0);
    if (phase < 0.0) phase += 360.0;
}

// Halves the gap each round and repeats passes at that gap until none exchanges; equal values are
// never swapped. n of 0 or 1 does nothing.
void shells(double x[], int k[], const int& n) {
    int igap = n;
    while (igap > 1) {
        igap /= 2;
        const int imax = n - igap;
        int iex;
        do {
            iex = 0;
            for (int i = 0; i < imax; ++i) {
                const int ipi = i + igap;
                if (x[i] <= x[ipi]) continue;
                const double sv = x[i];
                x[i] = x[ipi];
                x[ipi] = sv;
                const int ik = k[i];
                k[i] = k[ipi];
                k[ipi] = ik;
                ++iex;
            }
        } while (iex > 0);
    }
}

// For n <= 3 all second derivatives are 0, so eval interpolates linearly. Otherwise it builds a
// tridiagonal system with parabola end slopes, eliminates forward in a and s, then substitutes
// back.
void spline(const int& nn, const double x[], const double u[], double s[], double a[]) {
    const int n = std::abs(nn);
    if (n <= 3) {
        for (int i = 0; i < n; ++i) s[i] = 0.0;
        return;
    }
    // Slope at the reference point of the parabola through it and two others.
    auto q = [](double u1, double x1, double u2, double x2) {
        return (u1 / (x1 * x1) - u2 / (x2 * x2)) / (1.0 / x1 - 1.0 / x2);
    };
    const double q1 = q(u[1] - u[0], x[1] - x[0], u[2] - u[0], x[2] - x[0]);
    const double qn = q(u[n - 2] - u[n - 1], x[n - 2] - x[n - 1], u[n - 3] - u[n - 1], x[n - 3] - x[n - 1]);
    s[0] = 6.0 * ((u[1] - u[0]) / (x[1] - x[0]) - q1);
    for (int i = 1; i < n - 1; ++i) {
        s[i] = (u[i - 1] / (x[i] - x[i - 1]) - u[i] * (1.0 / (x[i] - x[i - 1]) + 1.0 / (x[i + 1] - x[i])) +
                u[i + 1] / (x[i + 1] - x[i])) *
               6.0;
    }
    s[n - 1] = 6.0 * (qn + (u[n - 2] - u[n - 1]) / (x[n - 1] - x[n - 2]));
    a[0] = 2.0 * (x[1] - x[0]);
    a[1] = 1.5 * (x[1] - x[0]) + 2.0 * (x[2] - x[1]);
    s[1] -= 0.5 * s[0];
    for (int i = 2; i < n - 1; ++i) {
        const double c = (x[i] - x[i - 1]) / a[i - 1];
        a[i] = 2.0 * (x[i + 1] - x[i - 1]) - c * (x[i] - x[i - 1]);
        s[i] -= c * s[i - 1];
    }
    const double c = (x[n - 1] - x[n - 2]) / a[n - 2];
    a[n - 1] = (2.0 - c) * (x[n - 1] - x[n - 2]);
    s[n - 1] -= c * s[n - 2];
    s[n - 1] /= a[n - 1];
    // Back substitution; s then holds the second derivatives eval needs.
    for (int i = n - 2; i >= 0; --i) s[i] = (s[i] - (x[i + 1] - x[i]) * s[i + 1]) / a[i];
}

// Finds k2 with x[k2 - 1] < y <= x[k2] by linear search, then evaluates the cubic of that
// interval.
double eval(const double& y, const int& nn, const double x[], const double u[], const double s[]) {
    const int n = std::abs(nn);
    if (n < 1) return 0.0;
    if (n == 1 || y <= x[0]) return u[0];
    if (y >= x[n - 1]) return u[n - 1];
    int k2 = 1;
    while (k2 < n - 1 && !(x[k2 - 1] < y && x[k2] >= y)) ++k2;
    const int k1 = k2 - 1;
    const double dy = x[k2] - y;
    const double dy1 = y - x[k1];
    const double dk = x[k2] - x[k1];
    const double deli = 1.0 / (6.0 * dk);
    const double f1 = (s[k1] * dy * dy * dy + s[k2] * dy1 * dy1 * dy1) * deli;
    const double f2 = dy1 * (u[k2] / dk - s[k2] * dk / 6.0);
    const double f3 = dy * (u[k1] / dk - s[k1] * dk / 6.0);
    return f1 + f2 + f3;
}

// Inputs whose Doodson numbers match no table entry are skipped, and at most MAX_MATCH are used.
// The admittance (input over table amplitude) is split into bands by frequency, and each band's
// splines give the admittance of every table constituent.
void admint(const double ampin[], const int idtin[][6], const double phin[], double amp[], double f[], double p[],
            const int& nin, int& nout, TdfrphState& st) {
    using ol_iers::detail::kConstituents;
    double rl[MAX_MATCH], aim[MAX_MATCH], rf[MAX_MATCH], scr[MAX_MATCH];
    double zdr[MAX_MATCH], zdi[MAX_MATCH], dr[MAX_MATCH], di[MAX_MATCH];
    double sdr[MAX_MATCH], sdi[MAX_MATCH];
    int key[MAX_MATCH];
    int k = 0, nlp = 0, ndi = 0, nsd = 0;

    // Admittance of each input constituent found in the table, scaled by the
    // table amplitude.
    for (int ll = 0; ll < nin && k < MAX_MATCH; ++ll) {
        int kk = 0;
        for (; kk < NT; ++kk) {
            int diff = 0;
            for (int i = 0; i < 6; ++i) diff += std::abs(kConstituents[kk].dood[i] - idtin[ll][i]);
            if (diff == 0) break;
        }
        if (kk == NT) continue;
        const double tamp = std::fabs(static_cast<double>(kConstituents[kk].amp));
        rl[k] = ampin[ll] * std::cos(kDtr * phin[ll]) / tamp;
        aim[k] = ampin[ll] * std::sin(kDtr * phin[ll]) / tamp;
        double fr = 0.0, pr = 0.0;
        tdfrph(kConstituents[kk].dood, fr, pr, st);
        rf[k] = fr;
        key[k] = k;
        if (fr < 0.5) ++nlp;
        if (fr < 1.5 && fr > 0.5) ++ndi;
        if (fr < 2.5 && fr > 1.5) ++nsd;
        ++k;
    }

    // Sort by frequency and carry the admittances along.
    shells(rf, key, k);
    // scr only reorders here; the spline calls below reuse it as work space, which needs at most k
    // doubles.
    for (int i = 0; i < k; ++i) scr[i] = rl[key[i]];
    for (int i = 0; i < k; ++i) {
        rl[i] = scr[i];
        scr[i] = aim[key[i]];
    }
    for (int i = 0; i < k; ++i) aim[i] = scr[i];

    // Splines of the real and imaginary parts per band.
    const int o_di = nlp, o_sd = nlp + ndi;
    // The long-period band is optional. With no diurnal or semidiurnal match, spline writes
    // nothing and eval returns 0, so that band's outputs get zero amplitude.
    if (nlp != 0) {
        spline(nlp, rf, rl, zdr, scr);
        spline(nlp, rf, aim, zdi, scr);
    }
    spline(ndi, rf + o_di, rl + o_di, dr, scr);
    spline(ndi, rf + o_di, aim + o_di, di, scr);
    spline(nsd, rf + o_sd, rl + o_sd, sdr, scr);
    spline(nsd, rf + o_sd, aim + o_sd, sdi, scr);

    int j = 0;
    for (int i = 0; i < NT; ++i) {
        const int band = kConstituents[i].dood[0];
        // Table band comes from the first Doodson number, not from the frequency used for the
        // inputs.
        if (band == 0 && nlp == 0) continue;
        tdfrph(kConstituents[i].dood, f[j], p[j], st);
        if (band == 0) p[j] += 180.0;
        if (band == 1) p[j] += 90.0;
        const double sf = f[j];
        double re = 0.0, am = 0.0;
        if (band == 0) {
            re = eval(sf, nlp, rf, rl, zdr);
            am = eval(sf, nlp, rf, aim, zdi);
        } else if (band == 1) {
            re = eval(sf, ndi, rf + o_di, rl + o_di, dr);
            am = eval(sf, ndi, rf + o_di, aim + o_di, di);
        } else {
            re = eval(sf, nsd, rf + o_sd, rl + o_sd, sdr);
            am = eval(sf, nsd, rf + o_sd, aim + o_sd, sdi);
        }
        amp[j] = static_cast<double>(kConstituents[i].amp) * std::sqrt(re * re + am * am);
        // Adds the admittance argument in degrees, then wraps phases above 180 down by 360.
        p[j] += std::atan2(am, re) / kDtr;
        if (p[j] > 180.0) p[j] -= 360.0;
        ++j;
    }
    nout = j;
}

// Per constituent, scr holds the value at step 0 (hc[2i]), the value at step -1 (hc cos om - hs
// sin om) and 2 cos om.
void recurs_setup(const double hc[], const int& nf, const double om[], double scr[]) {
    for (int i = 0; i < nf; ++i) {
        scr[3 * i] = hc[2 * i];
        scr[3 * i + 1] = hc[2 * i] * std::cos(om[i]) - hc[2 * i + 1] * std::sin(om[i]);
        scr[3 * i + 2] = 2.0 * std::cos(om[i]);
    }
}

// Returns the sum at the current step, then advances each constituent by y(n+1) = 2 cos om * y(n)
// - y(n-1), one multiply-subtract each.
double recurs_step(const int& nf, double scr[]) {
    double x = 0.0;
    for (int j = 0; j < nf; ++j) {
        const double sc = scr[3 * j];
        x += sc;
        scr[3 * j] = scr[3 * j + 2] * sc - scr[3 * j + 1];
        scr[3 * j + 1] = sc;
    }
    return x;
}

}  // namespace ol_iers
