// Tchebycheff representation: fit workspaces, the builders that refit a
// broadcast set as Chebyshev series, and the evaluator of such sets.
#include "ephemeris/kx_eph_tcb.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_check.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_sys_data.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"

namespace {

using gnss::dot3;
using gnss::norm3;

// Factor of the r·v relativity term. build() uses it to split the sampled clock into a clock
// series and a REL residual. kx_eph_tcb_eval uses it to rebuild rel_clk and its two rates from the
// fitted orbit.
constexpr double TWO_OVER_C2 = 2.2253001121072367e-17;
// Tolerance at the edges of the accepted span, and the rounding allowance
// that keeps a time exactly on the edge inside.
constexpr double EDGE_TOL = 0.2;
constexpr double EDGE_ROUNDING = 1e-6;

// Offsets of the coefficient arrays by kind (bytes from the record start):
// X, Y, Z, REL (0 = none), record size.
struct Layout {
    // Byte offsets of each series. rel is 0 when the kind has no REL array, and at() turns that
    // into a null pointer.
    int x, y, z, rel, size;
};
// Indexed by KIND (0..6). Each gap divided by 8 gives the coefficient slots of one series, which
// must hold order + 1 values. For GPS: clock (216-192)/8 = 3 slots for clock degree 2, each axis
// (328-216)/8 = 14 slots for orbit degree 13, and REL (592-552)/8 = 5 slots for degree 4.
constexpr Layout kLayout[7] = {
    {216, 328, 440, 552, 592},  // GPS
    {216, 280, 344, 0, 416},    // GLONASS
    {224, 328, 432, 0, 536},    // precise polynomial sets
    {216, 336, 456, 576, 616},  // Galileo
    {216, 312, 408, 504, 544},  // QZSS
    {216, 312, 408, 504, 544},  // BeiDou
    {216, 312, 408, 504, 544},  // NavIC
};
constexpr int kFixed = 192;  // clock coefficients start here
// Every layout starts its clock series at kFixed. If a change to Eph_TcbSet moves coef, this fails
// at compile time instead of silently shifting every series.
static_assert(offsetof(Eph_TcbSet, coef) == kFixed);

// Returns the address off bytes into the set, or null for offset 0. S may be const, because the
// pointer is cast to a non-const Eph_TcbSet before the offset is added.
template <typename S, typename D>
D* at(S* s, int off) {
    return off ? reinterpret_cast<D*>(reinterpret_cast<unsigned char*>(const_cast<Eph_TcbSet*>(s)) + off) : nullptr;
}

// Degrees of the orbit, clock and REL series (REL 0 means no REL fit), the sample count, and the
// span and overlap in seconds.
struct WsParams {
    int orbit, clock, rel;
    unsigned nodes;
    double span, overlap;
};
// The sample step is (span + 2·overlap)/(nodes - 1): GPS (14400 + 600)/28 ≈ 535.7 s, QZSS 7800/24
// = 325 s, Galileo 11400/40 = 285 s, GLONASS 2400/14 ≈ 171.4 s.
constexpr WsParams kGpsWs = {13, 2, 4, 29, 14400, 300};
constexpr WsParams kQzssWs = {11, 2, 4, 25, 7200, 300};
constexpr WsParams kGalWs = {14, 2, 4, 41, 10800, 300};
constexpr WsParams kGloWs = {7, 2, 0, 15, 1800, 300};

// Replaces whatever *ws held. calloc leaves left_out at 0 and every array pointer null, so arrays
// setup never fills (second matrices without quantising, REL arrays at degree 0) stay null for
// kx_eph_fitws_free. *ws is set before setup so that setup's failure path frees the workspace and
// leaves *ws null.
int new_ws(Eph_FitWs** ws, const WsParams& p) {
    if (!ws) return KX_EPH_MISSING_ARG;
    kx_eph_fitws_free(ws);
    auto* w = static_cast<Eph_FitWs*>(std::calloc(1, sizeof(Eph_FitWs)));
    if (!w) return KX_EPH_NO_MEMORY;
    w->orbit_degree = p.orbit;
    w->clock_degree = p.clock;
    w->rel_degree = p.rel;
    w->nodes = p.nodes;
    w->span = p.span;
    w->overlap = p.overlap;
    // Half width of the sampled interval, e.g. GPS 14400/2 + 300 = 7500 s. The evaluator divides
    // its time offset by this value, stored as T_HALF.
    w->half_span = p.span / 2 + p.overlap;
    *ws = w;
    return kx_eph_fitws_setup(ws, 0, 0.0, 0.0);
}

// Folds sow into [0, GNSS_WEEK_SECONDS) and moves week by the same number of weeks. The loops
// handle offsets of several weeks, e.g. sow -1000 becomes week - 1 with sow one week minus 1000 s.
void norm(int32_t* week, double* sow) {
    while (*sow < 0.0) {
        *sow += GNSS_WEEK_SECONDS;
        --*week;
    }
    while (*sow >= GNSS_WEEK_SECONDS) {
        *sow -= GNSS_WEEK_SECONDS;
        ++*week;
    }
}

// Header values of a set to build.
struct TcbHeader {
    int32_t prn;
    int32_t week;
    double time;
    uint32_t iode, iodc;
    char sys;
    uint8_t kind;
    uint8_t flags;
    int8_t freq;
    float ura;
    int health;
};

// Samples the broadcast evaluator over the span and fits the series.
int build(Eph_Control* ctl, void* rec, EphEval eval, Eph_FitWs** pws, const WsParams& p, const TcbHeader& h,
          uint32_t iods, Eph_TcbSet* out) {
    // The workspace is made only when missing; an existing one is used as it is. Its degrees,
    // nodes and spans, not p, go into the set, so it must suit the layout of h.kind.
    if (!*pws) {
        if (const int rc = new_ws(pws, p)) return rc;
    }
    Eph_FitWs* ws = *pws;
    // Zeroing first keeps coefficient slots past each order at 0, and also the REL fields of kinds
    // without REL.
    std::memset(out, 0, sizeof *out);
    out->PRN = static_cast<uint32_t>(h.prn);
    out->WEEK = h.week;
    out->TIME = h.time;
    out->IODE = h.iode;
    out->IODC = h.iodc;
    out->IODS = iods;
    out->SYS = h.sys;
    out->KIND = h.kind;
    out->FLAGS = h.flags;
    out->FREQ_NUMBER = h.freq;
    out->T_SPAN = ws->span;
    out->T_OVERLAP = ws->overlap;
    out->T_HALF = ws->half_span;
    out->URA = h.ura;
    out->CLOCK_ORDER = ws->clock_degree;
    out->ORBIT_ORDER = ws->orbit_degree;
    out->REL_ORDER = ws->rel_degree;

    const int n = static_cast<int>(ws->nodes);
    // Nodes are evenly spaced from -half_span to +half_span, both ends included. For GPS the first
    // node is 7500 s before the centre and the last lands at +7500 s.
    const double step = (ws->span + 2 * ws->overlap) / (n - 1);
    int32_t week = h.week;
    // Sampling starts half_span before the centre time, normalised so the broadcast evaluator gets
    // a time within a week.
    double sow = h.time - ws->half_span;
    norm(&week, &sow);
    // Offset of the current node from the centre time. It is passed to earth_rot_pos, so each
    // sampled position is rotated by its own distance from the centre; the evaluator passes its dt
    // to earth_rot_pva the same way.
    double tr = -ws->half_span;
    for (int k = 0; k < n; ++k) {
        Eph_SvState st;
        std::memset(&st, 0, sizeof st);
        // Any evaluator failure stops the build with that evaluator's code. out is then left with
        // only the header filled and HEALTH at 0.
        if (const int rc = eval(ctl, week, 0, rec, &st, nullptr, sow)) return rc;
        // The clock series holds the bias without rel_clk. The evaluator adds rel_clk back,
        // rebuilt from the fitted orbit.
        ws->clk[k] = st.clk_bias - st.rel_clk;
        // REL samples the gap between -TWO_OVER_C2·(r·v) and the broadcast rel_clk. The
        // evaluator's same formula minus this series then gives back rel_clk.
        if (ws->rel_degree) ws->rel[k] = -TWO_OVER_C2 * dot3(st.pos, st.vel) - st.rel_clk;
        double pos[3] = {st.pos[0], st.pos[1], st.pos[2]};
        earth_rot_pos(pos, tr);
        ws->x[k] = pos[0];
        ws->y[k] = pos[1];
        ws->z[k] = pos[2];
        sow += step;
        // Steps are positive, so only an upward week crossing can occur.
        if (sow >= GNSS_WEEK_SECONDS) {
            sow -= GNSS_WEEK_SECONDS;
            ++week;
        }
        tr += step;
    }
    double* axes[3] = {kx_eph_tcb_axis(out, 0), kx_eph_tcb_axis(out, 1), kx_eph_tcb_axis(out, 2)};
    double* samples[3] = {ws->x, ws->y, ws->z};
    double* sig[3] = {&out->S_X, &out->S_Y, &out->S_Z};
    // Each axis uses the same orbit matrices prepared by kx_eph_fitws_setup, and its sigma goes to
    // S_X, S_Y or S_Z. orbit_step is the quantisation step, which is 0 unless setup was called
    // with quantise.
    for (int a = 0; a < 3; ++a) {
        const int rc = cheb_fit(ws->orbit_degree, n, ws->left_out, 1, ws->orbit_normal, ws->orbit_design, 1.0,
                                ws->orbit_step, samples[a], axes[a], sig[a], nullptr, nullptr, ws->orbit_second);
        if (rc) return rc;
    }
    int rc = cheb_fit(ws->clock_degree, n, ws->left_out, 1, ws->clock_normal, ws->clock_design, 1.0, ws->clock_step,
                      ws->clk, kx_eph_tcb_clk(out), &out->S_CLOCK, nullptr, nullptr, ws->clock_second);
    if (rc) return rc;
    if (ws->rel_degree) {
        // The REL fit gets step 0.0 and no second matrix, so it is never quantised.
        rc = cheb_fit(ws->rel_degree, n, ws->left_out, 1, ws->rel_normal, ws->rel_design, 1.0, 0.0, ws->rel,
                      kx_eph_tcb_rel(out), &out->S_REL, nullptr, nullptr, nullptr);
        if (rc) return rc;
    }
    // HEALTH is written only when every fit succeeded.
    out->HEALTH = h.health;
    return 0;
}

}  // namespace

// Returns the bytes a set of that kind occupies, or 0 for a kind outside 0..6.
int kx_eph_tcb_size(int kind) { return kind >= 0 && kind <= 6 ? kLayout[kind].size : 0; }

// Checks a raw buffer by copying it into a zeroed local, so a buffer shorter than Eph_TcbSet reads
// as zeros past its end. At least kFixed bytes are needed to reach KIND and the scalars, and the
// kind's full layout size must be present.
bool kx_eph_tcb_set_in_range(const void* set, size_t bytes) {
    if (!set || bytes < static_cast<size_t>(kFixed)) return false;
    Eph_TcbSet s{};
    std::memcpy(&s, set, bytes < sizeof s ? bytes : sizeof s);
    // KIND indexes kLayout, so it is range-checked before l is taken.
    if (s.KIND > 6 || static_cast<size_t>(kLayout[s.KIND].size) > bytes) return false;
    const Layout& l = kLayout[s.KIND];
    const double scalars[] = {s.TIME, s.T_SPAN, s.T_OVERLAP, s.T_HALF, s.URA, s.S_CLOCK, s.S_X, s.S_Y, s.S_Z, s.S_REL};
    for (const double v : scalars)
        if (!std::isfinite(v)) return false;
    // Times and spans within a week or two: the set's window is made from
    // them in whole weeks.
    constexpr double week = GNSS_WEEK_SECONDS;
    // Written as !(T_HALF > 0.0), the test rejects 0 as well as negative values. T_HALF is the
    // divisor of the evaluator's tau.
    if (!(s.T_HALF > 0.0) || s.T_HALF > week || std::fabs(s.TIME) > 2 * week || s.T_SPAN < 0.0 || s.T_SPAN > week ||
        std::fabs(s.T_OVERLAP) > week)
        return false;
    // A series of order n has n + 1 coefficients from its offset up to the
    // next array; each of them must be finite.
    auto series_ok = [&](int order, int from, int to) {
        // GPS orbit example: (328 - 216)/8 = 14 slots, so orders 0..13 pass and 14 fails. int64_t
        // keeps order + 1 from overflowing, and from <= 0 rejects a missing array.
        if (order < 0 || from <= 0 || int64_t{order} + 1 > (to - from) / 8) return false;
        const double* c = at<Eph_TcbSet, double>(&s, from);
        for (int k = 0; k <= order; ++k)
            if (!std::isfinite(c[k])) return false;
        return true;
    };
    // The clock series runs from kFixed up to the X array. The Z array ends at REL when the kind
    // has one, else at the record size.
    if (!series_ok(s.CLOCK_ORDER, kFixed, l.x)) return false;
    if (!series_ok(s.ORBIT_ORDER, l.x, l.y) || !series_ok(s.ORBIT_ORDER, l.y, l.z) ||
        !series_ok(s.ORBIT_ORDER, l.z, l.rel ? l.rel : l.size))
        return false;
    // REL is checked only when REL_ORDER is set and the layout has a REL array. For kinds without
    // one, kx_eph_tcb_rel gives null and the evaluator leaves the REL series out.
    if (s.REL_ORDER != 0 && l.rel && !series_ok(s.REL_ORDER, l.rel, l.size)) return false;
    // Catches a negative REL_ORDER in the cases where the test above is skipped.
    return s.REL_ORDER >= 0;
}

// Clock coefficients sit at kFixed for every kind; the result is null only for a kind outside
// 0..6.
double* kx_eph_tcb_clk(Eph_TcbSet* s) { return s->KIND <= 6 ? s->coef : nullptr; }
const double* kx_eph_tcb_clk(const Eph_TcbSet* s) { return s->KIND <= 6 ? s->coef : nullptr; }
// Returns null for an unknown kind or for an axis outside 0..2.
double* kx_eph_tcb_axis(Eph_TcbSet* s, int axis) {
    if (s->KIND > 6 || axis < 0 || axis > 2) return nullptr;
    const Layout& l = kLayout[s->KIND];
    return at<Eph_TcbSet, double>(s, axis == 0 ? l.x : (axis == 1 ? l.y : l.z));
}
const double* kx_eph_tcb_axis(const Eph_TcbSet* s, int axis) {
    return kx_eph_tcb_axis(const_cast<Eph_TcbSet*>(s), axis);
}
// Also null for GLONASS and precise kinds, whose layouts have REL offset 0.
double* kx_eph_tcb_rel(Eph_TcbSet* s) {
    return s->KIND > 6 ? nullptr : at<Eph_TcbSet, double>(s, kLayout[s->KIND].rel);
}
const double* kx_eph_tcb_rel(const Eph_TcbSet* s) { return kx_eph_tcb_rel(const_cast<Eph_TcbSet*>(s)); }

// ---- workspaces --------------------------------------------------------

int kx_eph_fitws_new_gps(Eph_FitWs** ws) { return new_ws(ws, kGpsWs); }
int kx_eph_fitws_new_qzss(Eph_FitWs** ws) { return new_ws(ws, kQzssWs); }
// IRNSS and BeiDou use the QZSS parameters. Their layouts give (312-216)/8 = 12 slots per axis,
// enough for orbit degree 11.
int kx_eph_fitws_new_irnss(Eph_FitWs** ws) { return new_ws(ws, kQzssWs); }
int kx_eph_fitws_new_bds(Eph_FitWs** ws) { return new_ws(ws, kQzssWs); }
int kx_eph_fitws_new_gal(Eph_FitWs** ws) { return new_ws(ws, kGalWs); }
int kx_eph_fitws_new_glo(Eph_FitWs** ws) { return new_ws(ws, kGloWs); }

// Fills a workspace's matrices and sample arrays from its degrees and node count. With quantise
// nonzero, the given steps are kept and each series also gets an m×m second matrix; otherwise both
// steps are 0. On any failed allocation the whole workspace is freed and *pws becomes null.
int kx_eph_fitws_setup(Eph_FitWs** pws, int quantise, double orbit_step, double clock_step) {
    if (!pws || !*pws) return KX_EPH_MISSING_ARG;
    Eph_FitWs* w = *pws;
    const int n = static_cast<int>(w->nodes);
    // The design matrix has one row per node not left out.
    const int used = n - w->left_out;
    w->quantise = quantise ? 1 : 0;
    w->orbit_step = quantise ? orbit_step : 0.0;
    w->clock_step = quantise ? clock_step : 0.0;
    bool ok = true;
    auto alloc = [&](size_t count) {
        // A zero count still allocates one element, so a null result always means an allocation
        // failure.
        auto* p = static_cast<double*>(std::calloc(count ? count : 1, sizeof(double)));
        // ok is sticky. After the first failure, later series skip cheb_fit_normals, and the check
        // after the sample arrays frees everything.
        ok = ok && p != nullptr;
        return p;
    };
    auto series = [&](int deg, double** design, double** normal, double** second) {
        // The normal matrix is stored in m(m+1)/2 values: degree 13 gives m = 14 and 105 doubles.
        const size_t m = static_cast<size_t>(deg) + 1;
        *design = alloc(m * static_cast<size_t>(used));
        *normal = alloc(m * (m + 1) / 2);
        if (quantise) *second = alloc(m * m);
        if (ok) cheb_fit_normals(deg, n, w->left_out, 1, *normal, *design, 1.0, quantise ? *second : nullptr);
    };
    series(w->orbit_degree, &w->orbit_design, &w->orbit_normal, &w->orbit_second);
    series(w->clock_degree, &w->clock_design, &w->clock_normal, &w->clock_second);
    if (w->rel_degree) series(w->rel_degree, &w->rel_design, &w->rel_normal, &w->rel_second);
    w->x = alloc(static_cast<size_t>(n));
    w->y = alloc(static_cast<size_t>(n));
    w->z = alloc(static_cast<size_t>(n));
    w->clk = alloc(static_cast<size_t>(n));
    if (w->rel_degree) w->rel = alloc(static_cast<size_t>(n));
    if (!ok) {
        kx_eph_fitws_free(pws);
        return KX_EPH_NO_MEMORY;
    }
    return 0;
}

// Accepts a null workspace. Every pointer is freed whether or not it was allocated, which relies
// on the calloc zeroing in new_ws.
int kx_eph_fitws_free(Eph_FitWs** pws) {
    if (!pws || !*pws) return 0;
    Eph_FitWs* w = *pws;
    double* arrays[] = {w->orbit_design,
                        w->orbit_normal,
                        w->orbit_second,
                        w->clock_design,
                        w->clock_normal,
                        w->clock_second,
                        w->rel_design,
                        w->rel_normal,
                        w->rel_second,
                        w->x,
                        w->y,
                        w->z,
                        w->clk,
                        w->rel};
    for (double* a : arrays) std::free(a);
    std::free(w);
    *pws = nullptr;
    return 0;
}

// ---- builders ----------------------------------------------------------

int kx_eph_gps_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out) {
    const auto* e = static_cast<const GPS_KXEPH*>(rec);
    // GPS: the set centre is T0E plus iods whole spans, so iods = 0 is centred on T0E and iods = 1
    // on T0E + 14400 s. norm then moves the centre into the right week.
    TcbHeader h{e->PRN,
                e->WEEK,
                e->T0E + iods * kGpsWs.span,
                static_cast<uint32_t>(e->IODE),
                static_cast<uint32_t>(e->IODC),
                'G',
                EPH_TCB_KIND_GPS,
                EPH_TCB_HAS_CLOCK,
                0,
                static_cast<float>(e->DURA),
                kx_eph_gps_health(e)};
    norm(&h.week, &h.time);
    return build(ctl, rec, kx_eph_gps_eval, ws, kGpsWs, h, iods, out);
}

int kx_eph_qzss_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out) {
    const auto* e = static_cast<const QZSS_KXEPH*>(rec);
    TcbHeader h{e->PRN,
                e->WEEK,
                e->T0E + iods * kQzssWs.span,
                static_cast<uint32_t>(e->IODE),
                static_cast<uint32_t>(e->IODC),
                'J',
                EPH_TCB_KIND_QZSS,
                EPH_TCB_HAS_CLOCK,
                0,
                static_cast<float>(e->DURA),
                kx_eph_qzss_health(e)};
    norm(&h.week, &h.time);
    return build(ctl, rec, kx_eph_qzss_eval, ws, kQzssWs, h, iods, out);
}

int kx_eph_irnss_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out) {
    const auto* e = static_cast<const IRNSS_KXEPH*>(rec);
    // IRNSS adds 1024 to the week and puts the centre half a span after T0E: iods = 0 gives T0E +
    // 3600 s.
    TcbHeader h{e->PRN,
                e->WEEK + 1024,
                e->T0E + kQzssWs.span / 2 + iods * kQzssWs.span,
                static_cast<uint32_t>(e->IODEC),
                static_cast<uint32_t>(e->IODEC_C),
                'I',
                EPH_TCB_KIND_IRNSS,
                EPH_TCB_HAS_CLOCK,
                0,
                static_cast<float>(e->DURA),
                kx_eph_irnss_health(e)};
    norm(&h.week, &h.time);
    return build(ctl, rec, kx_eph_irnss_eval, ws, kQzssWs, h, iods, out);
}

int kx_eph_gal_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out) {
    const auto* e = static_cast<const GAL_KXEPH*>(rec);
    // Galileo's centre is always T0E + 5400 s; iods only goes into IODS, not into the time.
    TcbHeader h{e->PRN,
                e->WEEK + 1024,
                e->T0E + kGalWs.span / 2,
                static_cast<uint32_t>(e->IODNAV),
                static_cast<uint32_t>(e->IODNAV),
                'E',
                EPH_TCB_KIND_GAL,
                EPH_TCB_HAS_CLOCK,
                0,
                static_cast<float>(e->DSISA),
                kx_eph_gal_health(e)};
    norm(&h.week, &h.time);
    return build(ctl, rec, kx_eph_gal_eval, ws, kGalWs, h, iods, out);
}

int kx_eph_bds_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out) {
    const auto* e = static_cast<const BDS_KXEPH*>(rec);
    // BeiDou week and T0E are shifted by fixed offsets and normalised before the span is added, so
    // the second norm only has to absorb the span offset.
    int32_t week = e->WEEK + 1356;
    double t = e->T0E + 14.0;
    norm(&week, &t);
    TcbHeader h{e->PRN,
                week,
                t + kQzssWs.span / 2 + iods * kQzssWs.span,
                static_cast<uint32_t>(e->IOD),
                static_cast<uint32_t>(e->IOD),
                'C',
                EPH_TCB_KIND_BDS,
                EPH_TCB_HAS_CLOCK,
                0,
                static_cast<float>(e->DURA),
                kx_eph_bds_health(e)};
    norm(&h.week, &h.time);
    return build(ctl, rec, kx_eph_bds_eval, ws, kQzssWs, h, iods, out);
}

int kx_eph_glo_make_tcb(Eph_Control* ctl, void* rec, Eph_FitWs** ws, uint32_t iods, Eph_TcbSet* out) {
    const auto* e = static_cast<const GLO_KXEPH*>(rec);
    // T_B in 900 s units serves as both IODE and IODC. GLONASS sets carry EPH_TCB_NO_REL and
    // kGloWs has REL degree 0, so no REL series is fitted or applied.
    const uint32_t iod = static_cast<uint32_t>(e->T_B / 900);
    TcbHeader h{e->SV_NUMBER,
                e->WEEK,
                e->TOEC + iods * kGloWs.span,
                iod,
                iod,
                'R',
                EPH_TCB_KIND_GLO,
                EPH_TCB_HAS_CLOCK | EPH_TCB_NO_REL,
                static_cast<int8_t>(e->FREQ_NUMBER),
                static_cast<float>(e->DFT),
                kx_eph_glo_health(e)};
    norm(&h.week, &h.time);
    return build(ctl, rec, kx_eph_glo_eval, ws, kGloWs, h, iods, out);
}

// ---- evaluator ---------------------------------------------------------

int kx_eph_tcb_eval(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                    double sow) {
    const auto* s = static_cast<const Eph_TcbSet*>(rec);
    if (trace) *trace = 0;
    // Seconds from the set's centre, across weeks. Example: set at week W with TIME 600000, query
    // at week W+1 sow 1000 gives dt = 604800 + 1000 - 600000 = 5800.
    double dt = (static_cast<double>(week) - s->WEEK) * GNSS_WEEK_SECONDS + sow - s->TIME;
    // Accepts |dt| up to half the span plus the overlap plus the edge allowances, e.g. GPS 7200 +
    // 300 + 0.2 + 1e-6 s. Outside that it returns -1 before st is touched.
    if (std::fabs(dt) > s->T_SPAN / 2 + s->T_OVERLAP + EDGE_TOL + EDGE_ROUNDING) return -1;
    st->week = week;
    st->tow = sow;
    st->iode = 0;
    st->valid = 0;
    st->ura = s->URA;
    // SYS 0 is excluded because strchr would match the string's terminator.
    const char* p = s->SYS ? std::strchr(GNSS_SYS_LETTER, s->SYS) : nullptr;
    // A blank system letter counts as GPS; a letter not in GNSS_SYS_LETTER gives index 255.
    const int gnss = s->SYS == ' ' ? GNSS_SYS_GPS : (p ? static_cast<int>(p - GNSS_SYS_LETTER) : 255);
    // The high byte holds the letter and the low byte the system index.
    st->sys = static_cast<uint16_t>((static_cast<uint8_t>(s->SYS) << 8) | gnss);
    st->prn = static_cast<uint16_t>(s->PRN);
    // Unknown kinds return -3 with the header fields of st already written.
    if (s->KIND > 6) return -3;
    // Normalised time: dt = 3750 with T_HALF = 7500 gives tau = 0.5. The edge tolerance can put
    // tau slightly past ±1.
    double tau = dt / s->T_HALF;
    const double* clk = kx_eph_tcb_clk(s);
    const double* rel = s->REL_ORDER ? kx_eph_tcb_rel(s) : nullptr;
    double p0 = 0.0, p1 = 0.0, p2 = 0.0;
    const bool has_clock = (s->FLAGS & EPH_TCB_HAS_CLOCK) != 0;
    if (has_clock) {
        cheb_eval_1(s->CLOCK_ORDER, clk, &st->clk_bias, &st->clk_drift, &st->clk_drift_rate, tau, s->T_HALF);
        if (rel) cheb_eval_1(s->REL_ORDER, rel, &p0, &p1, &p2, tau, s->T_HALF);
        // Without clk_flag, only precise sets mark the clock valid.
        if (s->KIND == EPH_TCB_KIND_PRECISE) st->valid |= EPH_SV_VALID_CLOCK;
        if (clk_flag) {
            // Reduces the time by the clock bias, scaled by 1 - (drift + ½·bias·drift rate), and
            // evaluates the clock again at that time. tau and dt keep the corrected time for the
            // orbit and Earth rotation below.
            const double t = sow - (1.0 - (0.5 * st->clk_bias * st->clk_drift_rate + st->clk_drift)) * st->clk_bias;
            st->tow = t;
            dt = (static_cast<double>(week) - s->WEEK) * GNSS_WEEK_SECONDS + t - s->TIME;
            tau = dt / s->T_HALF;
            cheb_eval_1(s->CLOCK_ORDER, clk, &st->clk_bias, &st->clk_drift, &st->clk_drift_rate, tau, s->T_HALF);
            st->valid |= EPH_SV_VALID_CLOCK;
        }
    }
    const double* xyz[3] = {kx_eph_tcb_axis(s, 0), kx_eph_tcb_axis(s, 1), kx_eph_tcb_axis(s, 2)};
    cheb_eval_xyz(s->ORBIT_ORDER, xyz, st->pos, st->vel, tau, s->T_HALF, st->acc);
    st->iode = s->IODE;
    st->iodc = s->IODC;
    st->valid |= EPH_SV_VALID_POS_VEL | EPH_SV_VALID_ACC;
    st->health = s->HEALTH;
    st->speed_inertial = norm3(st->vel);
    st->acc_norm = norm3(st->acc);
    // A zero velocity gives rate 0 instead of a division by zero.
    st->orbit_rate = st->speed_inertial > 0 ? st->acc_norm / st->speed_inertial : 0.0;
    // Runs after the norms, so speed_inertial and acc_norm come from the unrotated state.
    earth_rot_pva(st->pos, st->vel, st->acc, dt);
    kx_eph_sv_attitude(st);
    if (ctl) {
        Eph_SunPos sun;
        // Yaw is set only when ctl is given and the cached Sun position is found.
        if (kx_eph_sun_pos_cached(&ctl->sun_cache, week, &sun, sow) == 0) kx_eph_sv_yaw(st, &sun);
    }
    if (s->KIND == EPH_TCB_KIND_PRECISE && ctl && ctl->sys_data && ctl->m.sv_of_set) {
        const int sv = ctl->m.sv_of_set(rec);
        // Without the lock the set is evaluated without antenna offsets.
        TLWReadGuard hold(ctl->sys_rwlock, kTLWDeferLock);
        if (sv >= 0 && hold.lock() == 0) {
            const Eph_PeSvAntenna* ant = kx_eph_pe_antenna(ctl->sys_data, sv);
            // sv < max_sv is tested before ant->known is read.
            const bool present = sv < ctl->hdr->max_sv && ant->known != 0;
            double d[3] = {0, 0, 0};
            if (present) std::memcpy(d, ant->offset, sizeof d);
            // The offset components go along e_x_sun, e_y_sun and e_z. Velocity and acceleration
            // are scaled by 1 - d_z/radius, and attitude is recomputed for the moved position.
            if (present) {
                for (int i = 0; i < 3; ++i)
                    st->pos[i] += d[0] * st->e_x_sun[i] + d[1] * st->e_y_sun[i] + d[2] * st->e_z[i];
                const double f = st->radius > 0 ? 1.0 - d[2] / st->radius : 1.0;
                for (int i = 0; i < 3; ++i) {
                    st->vel[i] *= f;
                    st->acc[i] *= f;
                }
                kx_eph_sv_attitude(st);
            }
        }
    }
    // Sets without a clock report all clock and REL terms as 0.
    if (!has_clock) {
        st->clk_bias = st->clk_drift = st->clk_drift_rate = 0.0;
        st->rel_clk = st->rel_clk_rate = st->rel_clk_rate2 = 0.0;
    } else if (!(s->FLAGS & EPH_TCB_NO_REL)) {
        // rel_clk comes from the final position and velocity minus the fitted REL residual p0. The
        // rates use d/dt(r·v) = v·v + r·a and, for the second, 3(v·a) with the r·(da/dt) term left
        // out; each subtracts the matching REL derivative.
        st->rel_clk = -TWO_OVER_C2 * dot3(st->pos, st->vel) - p0;
        st->rel_clk_rate = -TWO_OVER_C2 * (dot3(st->vel, st->vel) + dot3(st->pos, st->acc)) - p1;
        st->rel_clk_rate2 = -TWO_OVER_C2 * 3.0 * dot3(st->vel, st->acc) - p2;
        st->clk_bias += st->rel_clk;
        st->clk_drift += st->rel_clk_rate;
        st->clk_drift_rate += st->rel_clk_rate2;
    } else {
        st->rel_clk = st->rel_clk_rate = st->rel_clk_rate2 = 0.0;
    }
    return 0;
}
