// Satellite states at signal transmission for one output epoch: 40
// satellites of GPS, GLONASS, Galileo, BeiDou (two of them geostationary),
// QZSS and NavIC, each through the light-time iteration, epochs 1 s apart.
// Tchebycheff sets: one fit of a GPS set, and one evaluation of a fitted
// GPS or GLONASS set against one of the broadcast set it follows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_eval.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"

namespace {

// Full GPS week passed to every control and evaluation call; each set's own WEEK field is derived
// from it per system below.
constexpr int32_t kWeek = 2348;
constexpr double kT0 = 465318.0;  // GPS seconds of the GLONASS reference time

// Fills the Keplerian and clock fields shared by the GPS, Galileo, BeiDou, QZSS and NavIC sets, so
// any set type with these field names works. k spreads the satellites along and around their
// orbits, and std::remainder keeps M0 and OMEGA0 within [-pi, pi]: k = 3 gives OMEGA0 = 3.9 - 2pi
// = -2.383.
template <typename T>
void kepler(T& e, int prn, double roota, double incl, double k) {
    e.PRN = prn;
    e.E = 0.004;
    e.ROOTA = roota;
    e.I0 = incl;
    e.M0 = std::remainder(0.7 * k, 2 * M_PI);
    e.OMEGA0 = std::remainder(1.3 * k, 2 * M_PI);
    e.OMEGA = 0.5;
    e.DN = 4.5e-9;
    e.OMEGADOT = -8.0e-9;
    e.CUC = 1e-6;
    e.CUS = 6e-6;
    e.CRC = 250;
    e.CRS = 20;
    e.AF0 = 1e-4;
    e.AF1 = 1e-12;
}

// A satellite as kx_eph_gnss_sv_state_rcv takes it: the system index that be() is given, and the
// PRN or slot number.
struct Sv {
    int gnss, prn;
};

struct Setup {
    Eph_Gnss_Ctls* ctls = nullptr;
    std::vector<Sv> svs;

    // Returns the broadcast control of a system and creates it on first use. Later calls for the
    // same index return the cached control, so each system gets one control however many sets are
    // added. The new control is also appended to ctls->ctls, so ctls must already come from
    // kx_eph_gnss_new_ctls, as the constructor does first.
    Eph_Control* be(int gnss) {
        if (ctls->be_ctl[gnss]) return ctls->be_ctl[gnss];
        Eph_Control* c = nullptr;
        kx_eph_new_ctl(ctls, &c, static_cast<uint8_t>(gnss), EPH_TYPE_BE, EPH_REP_ORG, 1, "BE", 1, "ITRF", 0,
                       ctls->sets_kept, 0);
        ctls->ctls[ctls->n_ctls++] = c;
        ctls->be_ctl[gnss] = c;
        ctls->be_type_ctl[0][gnss] = c;
        return c;
    }

    Setup() {
        kx_eph_gnss_new_ctls(&ctls, 0, "mirvo", "xxxx", 2);
        const int toe = 464400;  // 2025-01-10 09:00 GPS, a multiple of 16 and of 60
        for (int k = 0; k < 12; ++k) {
            GPS_KXEPH e;
            kx_eph_init_gps_set(&e);
            kepler(e, k + 1, 5153.7, 0.96, k);
            // The set carries 2348 % 1024 = 300, while the full week goes separately to
            // kx_eph_ctl_add_set_chk.
            e.WEEK = kWeek % 1024;
            e.T0E = e.T0C = toe;
            e.IODE = e.IODC = 10;
            kx_eph_ctl_add_set_chk(be(0), &e, kWeek, "", "", 0, toe, nullptr);
            svs.push_back({0, k + 1});
        }
        for (int k = 0; k < 8; ++k) {
            GAL_KXEPH e{};
            kepler(e, k + 1, 5440.6, 0.977, k + 0.5);
            // Galileo sets carry 2348 - 1024 = 1324; the BeiDou sets below carry 2348 - 1356 =
            // 992.
            e.WEEK = kWeek - 1024;
            e.T0E = e.T0C = toe;
            e.IODNAV = 20;
            e.SISA = 107;
            kx_eph_ctl_add_set_chk(be(2), &e, kWeek, "", "", 0, toe, nullptr);
            svs.push_back({2, k + 1});
        }
        for (int k = 0; k < 8; ++k) {
            BDS_KXEPH e{};
            // The first two BeiDou satellites, PRN 1 and 2, get the larger root semi-major axis
            // and an inclination near zero; the other six are PRN 20 to 25.
            const bool geo = k < 2;
            kepler(e, geo ? k + 1 : k + 20, geo ? 6493.4 : 5282.6, geo ? 0.01 : 0.96, k + 0.25);
            e.WEEK = kWeek - 1356;
            e.T0E = e.T0C = toe;
            kx_eph_ctl_add_set_chk(be(5), &e, kWeek, "", "", 0, toe, nullptr);
            // kepler has already set e.PRN, so the pushed number matches the PRN chosen above.
            svs.push_back({5, e.PRN});
        }
        for (int k = 0; k < 2; ++k) {
            QZSS_KXEPH e;
            kx_eph_init_qzss_set(&e);
            kepler(e, 193 + k, 6493.4, 0.72, k + 0.1);
            // Set after kepler, which would otherwise leave its 0.004.
            e.E = 0.075;
            e.WEEK = kWeek % 1024;
            e.T0E = e.T0C = toe;
            kx_eph_ctl_add_set_chk(be(4), &e, kWeek, "", "", 0, toe, nullptr);
            svs.push_back({4, 193 + k});
        }
        for (int k = 0; k < 2; ++k) {
            IRNSS_KXEPH e{};
            kepler(e, 2 + k, 6493.4, 0.5, k + 0.3);
            // (2348 - 1024) % 1024 = 300.
            e.WEEK = (kWeek - 1024) % 1024;
            e.T0E = e.T0C = toe;
            kx_eph_ctl_add_set_chk(be(6), &e, kWeek, "", "", 0, toe, nullptr);
            svs.push_back({6, 2 + k});
        }
        for (int k = 0; k < 8; ++k) {
            // One broadcast state turned about the Earth's axis (the
            // equations of motion are symmetric about it).
            const double a = k * M_PI / 4, c = std::cos(a), s = std::sin(a);
            GLO_KXEPH e;
            kx_eph_init_glo_set(&e);
            e.SV_NUMBER = k + 1;
            // Frequency numbers -7 to 0, one per slot.
            e.FREQ_NUMBER = k - 7;
            e.T_B = 44100;
            e.X = c * 7003.0087890625 - s * -12206.626953125;
            e.Y = s * 7003.0087890625 + c * -12206.626953125;
            e.Z = 21280.765625;
            e.XDOT = c * 0.7835416793823242 - s * 2.804253101348877;
            e.YDOT = s * 0.7835416793823242 + c * 2.804253101348877;
            e.ZDOT = 1.352514982223511;
            kx_eph_ctl_add_set_chk(be(1), &e, kWeek, "", "", 0, 464718.0, nullptr);
            svs.push_back({1, k + 1});
        }
    }
    ~Setup() { kx_eph_gnss_free_ctls(&ctls); }
};

void BM_StatesAtTransmission40(benchmark::State& state) {
    Setup s;
    // Fixed receiver position for the light-time iteration, the same for every satellite and
    // epoch.
    const double rcv[3] = {-3947762.0, 3364399.0, 3699428.0};
    int64_t epoch = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        // Epochs 1 s apart within the GLONASS window (+-15 min).
        const double t = kT0 - 800.0 + static_cast<double>(epoch++ % 1600);
        for (const Sv& sv : s.svs) {
            Eph_SvState st;
            // Failures are counted rather than stopping the loop, so each iteration costs all 40
            // satellites; any failure marks the run as an error afterwards.
            if (kx_eph_gnss_sv_state_rcv(s.ctls, sv.gnss, sv.prn, kWeek, rcv, &st, t) != 0) ++failed;
            benchmark::DoNotOptimize(st.pos[0]);
        }
    }
    if (failed) state.SkipWithError("a satellite state failed");
    // 12 + 8 + 8 + 2 + 2 + 8 = 40 satellites.
    state.counters["sats"] = static_cast<double>(s.svs.size());
}
BENCHMARK(BM_StatesAtTransmission40)->Unit(benchmark::kMicrosecond);

GPS_KXEPH gps_set() {
    GPS_KXEPH e;
    kx_eph_init_gps_set(&e);
    kepler(e, 5, 5153.6, 0.96, 1.0);
    e.WEEK = kWeek;
    e.T0E = e.T0C = 464400;
    return e;
}

void BM_TcbBuildGps(benchmark::State& state) {
    GPS_KXEPH e = gps_set();
    Eph_FitWs* ws = nullptr;
    Eph_TcbSet t{};
    // An untimed first fit checks that the set can be fitted at all. ws starts null and is passed
    // by address, so the same workspace serves every timed fit and is released once after the
    // loop.
    if (kx_eph_gps_make_tcb(nullptr, &e, &ws, 0, &t) != 0) state.SkipWithError("no fit");
    int failed = 0;
    for (auto _ : state) {
        failed |= kx_eph_gps_make_tcb(nullptr, &e, &ws, 0, &t);
        benchmark::DoNotOptimize(t.S_X);
    }
    if (failed) state.SkipWithError("a fit failed");
    kx_eph_fitws_free(&ws);
}
BENCHMARK(BM_TcbBuildGps)->Unit(benchmark::kMicrosecond);

// Arg 0: the broadcast set, 1: its Tchebycheff set; times 1 s apart over
// the span.
void BM_GpsEval(benchmark::State& state) {
    GPS_KXEPH e = gps_set();
    Eph_FitWs* ws = nullptr;
    Eph_TcbSet t{};
    if (kx_eph_gps_make_tcb(nullptr, &e, &ws, 0, &t) != 0) state.SkipWithError("no fit");
    kx_eph_fitws_free(&ws);
    const bool tcb = state.range(0) != 0;
    int64_t k = 0;
    int failed = 0;
    for (auto _ : state) {
        // Times run from t.TIME - 7000 to t.TIME + 6999 and then repeat, so both arguments
        // evaluate the same sequence of times.
        const double sow = t.TIME - 7000.0 + static_cast<double>(k++ % 14000);
        Eph_SvState st;
        failed |= tcb ? kx_eph_tcb_eval(nullptr, kWeek, 0, &t, &st, nullptr, sow)
                      : kx_eph_gps_eval(nullptr, kWeek, 0, &e, &st, nullptr, sow);
        benchmark::DoNotOptimize(st.pos[0]);
    }
    if (failed) state.SkipWithError("an evaluation failed");
}
BENCHMARK(BM_GpsEval)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// The same for GLONASS, whose broadcast state is integrated from its
// reference time: times 1 s apart over the +-15 min of the set's span.
void BM_GloEval(benchmark::State& state) {
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.SV_NUMBER = 3;
    e.T_B = 44100;
    e.X = 7003.0087890625;
    e.Y = -12206.626953125;
    e.Z = 21280.765625;
    e.XDOT = 0.7835416793823242;
    e.YDOT = 2.804253101348877;
    e.ZDOT = 1.352514982223511;
    // The set is completed with the week and a time before it is fitted; both branches then
    // evaluate in t.WEEK, taken from the fitted set.
    kx_eph_glo_complete_set(&e, kWeek, 464718.0);
    Eph_FitWs* ws = nullptr;
    Eph_TcbSet t{};
    if (kx_eph_glo_make_tcb(nullptr, &e, &ws, 0, &t) != 0) state.SkipWithError("no fit");
    kx_eph_fitws_free(&ws);
    const bool tcb = state.range(0) != 0;
    int64_t k = 0;
    int failed = 0;
    for (auto _ : state) {
        // 1800 times from t.TIME - 900 to t.TIME + 899.
        const double sow = t.TIME - 900.0 + static_cast<double>(k++ % 1800);
        Eph_SvState st;
        failed |= tcb ? kx_eph_tcb_eval(nullptr, t.WEEK, 0, &t, &st, nullptr, sow)
                      : kx_eph_glo_eval(nullptr, t.WEEK, 0, &e, &st, nullptr, sow);
        benchmark::DoNotOptimize(st.pos[0]);
    }
    if (failed) state.SkipWithError("an evaluation failed");
}
BENCHMARK(BM_GloEval)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
