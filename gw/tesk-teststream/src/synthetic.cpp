/*
 * Builds a deterministic synthetic GNSS scenario from a config and a seed. The constructor clamps
 * the satellite counts and lays out a site grid. It then loads one broadcast set per GPS, Galileo
 * and BeiDou satellite, plus a GLONASS set every 30 minutes, into an ephemeris collection. The
 * const queries derive per-epoch truth from that collection and from hashed noise: Corrections
 * reports only satellites with a set in force, Atmosphere takes the satellites Corrections
 * returned, and EphemerisFrames encodes the sets in force as RTCM 3 frames. Every random-looking
 * value comes from the seed hash, so the same config and epoch repeat the same output.
 */
#include "tesk_teststream/synthetic.h"

#include <cmath>

#include "ephemeris/kx_eph_accuracy.h"
#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_eph.h"
#include "rtcm3/rtcm3_frame.h"

namespace teststream {

namespace {

constexpr double kTwoPi = 2.0 * GNSS_PI;
// Index k of the per-system count arrays maps to these system numbers; 5 also selects the BeiDou
// PRN offset and the frame encoder's default case.
constexpr int kSystems[4] = {0, 1, 2, 5};  // GPS, GLONASS, Galileo, BeiDou
constexpr int kFirstBdsPrn = 19;           // medium orbits only
// Cap on the sum of all four counts, applied in the constructor in system order.
constexpr int kMaxSats = 70;

// splitmix64: the stream's only source of numbers.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Uniform number in [-1, 1) of (seed, a, b, c).
double draw(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
    // Chaining the hash over each argument gives every (seed, a, b, c) tuple its own value;
    // callers use distinct tag values per quantity so draws don't repeat across quantities.
    const uint64_t h = mix(mix(mix(mix(seed) ^ a) ^ b) ^ c);
    // The top 53 bits times 2/2^53 lie in [0, 2); subtracting 1 gives [-1, 1).
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Smooth value: two slow sines (periods 20 min to 3 h) of amplitude amp.
double smooth(uint64_t seed, uint64_t a, uint64_t b, uint64_t c, double amp, double t) {
    double v = 0.0;
    for (uint64_t k = 0; k < 2; ++k) {
        // Term k draws from slots c*8 + k*3 + 0..2, so c=0 uses slots 0 to 5 and c=1 starts at 8
        // with no overlap. With a draw in [-1, 1) the period lies in [1200, 9600) s.
        const double period = 1200.0 + 4200.0 * (1.0 + draw(seed, a, b, c * 8 + k * 3));
        const double phase = GNSS_PI * draw(seed, a, b, c * 8 + k * 3 + 1);
        // The weight lies in [0.5, 1), so the two terms together stay below 2*amp in magnitude.
        const double w = 0.5 * (1.5 + draw(seed, a, b, c * 8 + k * 3 + 2) * 0.5);
        v += amp * w * std::sin(kTwoPi * t / period + phase);
    }
    return v;
}

// Keplerian set of a medium orbit: plane and position along it from the
// satellite's index.
void kepler(int index, int planes, double roota, double inc, double t0, GPS_KXEPH* e) {
    e->ROOTA = roota;
    // Eccentricity cycles through 0.002, 0.003 and 0.004.
    e->E = 0.002 + 0.001 * (index % 3);
    e->I0 = inc;
    // Consecutive indices go to different planes: with 6 planes, index 7 sits in plane 1 with its
    // node at 60 degrees.
    e->OMEGA0 = std::remainder(kTwoPi * (index % planes) / planes, kTwoPi);
    // index / planes is integer division: index 7 with 6 planes gets a quarter turn plus 2.8 rad,
    // wrapped by remainder into [-pi, pi].
    e->M0 = std::remainder(kTwoPi * (index / planes) / 4.0 + 0.4 * index, kTwoPi);
    e->OMEGA = std::remainder(0.3 * index, kTwoPi);
    e->OMEGADOT = -8.0e-9;
    e->DN = 4.5e-9;
    // Both reference times are t0 truncated to whole seconds.
    e->T0E = e->T0C = static_cast<int32_t>(t0);
}

// The orbit elements and reference times of a Galileo or BeiDou record from
// those of a Keplerian set.
template <typename Rec>
void copy_kepler(const GPS_KXEPH& k, Rec* e) {
    // Fields are copied by name, so Rec only needs members named like those of the Keplerian set.
    e->T0E = e->T0C = k.T0E;
    e->ROOTA = k.ROOTA, e->E = k.E, e->I0 = k.I0, e->OMEGA0 = k.OMEGA0, e->M0 = k.M0, e->OMEGA = k.OMEGA;
    e->OMEGADOT = k.OMEGADOT, e->DN = k.DN;
}

}  // namespace

// Holds the ephemeris collection that the constructor fills and every query reads.
struct Synthetic::Internal {
    EphTestCollection eph{4};
};

Synthetic::Synthetic(const SyntheticConfig& cfg) : in_(std::make_unique<Internal>()), cfg_(cfg) {
    int counts[4] = {cfg.gps, cfg.glo, cfg.gal, cfg.bds};
    int total = 0;
    for (int& n : counts) {
        // Counts are clamped in GPS, GLONASS, Galileo, BeiDou order so their sum stays at most
        // kMaxSats, and negatives become 0. For example, 40, 30, 20, 10 become 40, 30, 0, 0.
        n = std::max(0, std::min(n, kMaxSats - total));
        total += n;
    }
    // From here on the loops use the clamped cfg_ counts; cfg still holds the requested ones.
    cfg_.gps = counts[0], cfg_.glo = counts[1], cfg_.gal = counts[2], cfg_.bds = counts[3];
    // The third value runs from 300 to 800 in steps of 50: r=1, c=2 gives (7+6)%11 = 2, so 400.
    for (int r = 0; r < cfg.grid_rows; ++r)
        for (int c = 0; c < cfg.grid_cols; ++c)
            grid_.push_back({cfg.grid_lat + r * cfg.grid_step, cfg.grid_lon + c * cfg.grid_step,
                             300.0 + 50.0 * ((r * 7 + c * 3) % 11)});
    // Sets of the start's even hour, in force for the whole stream.
    const double toe = std::floor(cfg.start / 7200.0) * 7200.0;
    // Sets are added as received one minute before the stream's start.
    const double received = cfg.start - 60.0;
    for (int i = 0; i < cfg_.gps; ++i) {
        GPS_KXEPH e;
        kx_eph_init_gps_set(&e);
        e.PRN = i + 1;
        kepler(i, 6, 5153.7, 0.96, toe, &e);
        e.WEEK = cfg.week % 1024;
        e.IODE = e.IODC = 10 + i;
        e.AF0 = 1e-5 * draw(cfg.seed, 0, i, 1);
        e.AF1 = 1e-12 * draw(cfg.seed, 0, i, 2);
        e.URA = 0;
        e.HEALTH = 0;
        // A failed add only sets status_ to -1; construction continues with the remaining
        // satellites.
        if (kx_eph_ctl_add_set_chk(in_->eph.gps(), &e, static_cast<uint16_t>(cfg.week), "syn", "syn", 0, received,
                                   nullptr) != 0)
            status_ = -1;
    }
    // GLONASS sets hold for 15 min around their reference time: one every
    // 30 min from the odd quarter hour nearest the start to past the end of
    // the span (broadcast reference times are odd quarter hours of the day;
    // receivers refuse others). GLONASS time is UTC + 3 h; GPS - UTC is 18 s
    // in the stream's era.
    const double glo_start = std::fmod(cfg.start - 18.0 + 3 * 3600.0, 86400.0);
    // Rounds to the nearest odd multiple of 900 s: glo_start 24382 gives 27.09, (27.09-1)/2 rounds
    // to 13, and 2*13+1 = 27 gives 24300.
    const double glo_first = (2.0 * std::round((glo_start / 900.0 - 1.0) / 2.0) + 1.0) * 900.0;
    for (int i = 0; i < cfg_.glo; ++i) {
        for (double tb = glo_first; tb <= glo_start + cfg.span + 900.0; tb += 1800.0) {
            GLO_KXEPH e;
            kx_eph_init_glo_set(&e);
            e.SV_NUMBER = i + 1;
            // Frequency numbers cycle from -7 to 6.
            e.FREQ_NUMBER = (i % 14) - 7;
            // fmod keeps T_B within the day once tb passes midnight.
            e.T_B = static_cast<int32_t>(std::fmod(tb, 86400.0));
            e.T_K = e.T_B;
            set_glo_test_state(&e);
            // The same orbit turned about the Earth's axis: another valid state.
            const double a = kTwoPi * i / std::max(1, cfg_.glo);
            const double ca = std::cos(a), sa = std::sin(a);
            const double x = e.X, y = e.Y, vx = e.XDOT, vy = e.YDOT;
            // Rotation about z of both position and velocity; Z and ZDOT stay unchanged.
            e.X = ca * x - sa * y, e.Y = sa * x + ca * y;
            e.XDOT = ca * vx - sa * vy, e.YDOT = sa * vx + ca * vy;
            e.TAU = 1e-5 * draw(cfg.seed, 1, i, 1);
            e.FT = 0;
            // Reception time in GPS seconds, 900 s before tb measured from the start: start 100000
            // with glo_start 24382 and tb 24300 gives 100000 - 82 - 900 = 99018.
            const double at = cfg.start + (tb - glo_start) - 900.0;
            kx_eph_glo_complete_set(&e, cfg.week, at);
            if (kx_eph_ctl_add_set_simple(in_->eph.be(1), &e, static_cast<uint16_t>(cfg.week), "syn", "syn", at) != 0)
                status_ = -1;
        }
    }
    for (int i = 0; i < cfg_.gal; ++i) {
        GPS_KXEPH k;
        kx_eph_init_gps_set(&k);
        kepler(i, 3, 5440.6, 0.977, toe, &k);
        GAL_KXEPH e;
        kx_eph_init_gal_set(&e);
        e.PRN = i + 1;
        e.WEEK = cfg.week - 1024;
        copy_kepler(k, &e);
        e.IODNAV = 20 + i;
        e.DATA_SOURCE = 517;
        e.AF0 = 1e-5 * draw(cfg.seed, 2, i, 1);
        e.SISA = 107;
        e.HEALTH = 0;
        if (kx_eph_ctl_add_set_chk(in_->eph.be(2), &e, static_cast<uint16_t>(cfg.week), "syn", "syn", 0, received,
                                   nullptr) != 0)
            status_ = -1;
    }
    for (int i = 0; i < cfg_.bds; ++i) {
        GPS_KXEPH k;
        kx_eph_init_gps_set(&k);
        // Reference time on the same round hour, in BeiDou time (GPS - 14 s,
        // weeks counted from 1356 GPS weeks later).
        kepler(i, 3, 5282.6, 0.96, toe, &k);
        BDS_KXEPH e;
        kx_eph_init_bds_set(&e);
        // BeiDou PRNs start at kFirstBdsPrn; Corrections and EphemerisFrames apply the same offset
        // when they look sets up.
        e.PRN = kFirstBdsPrn + i;
        e.WEEK = cfg.week - 1356;
        copy_kepler(k, &e);
        e.AODE = e.AODC = 1;
        e.AF0 = 1e-5 * draw(cfg.seed, 5, i, 1);
        e.URA = 0;
        e.HEALTH = 0;
        if (kx_eph_ctl_add_set_chk(in_->eph.be(5), &e, static_cast<uint16_t>(cfg.week), "syn", "syn", 0, received,
                                   nullptr) != 0)
            status_ = -1;
    }
}

Synthetic::~Synthetic() = default;

Eph_Gnss_Ctls* Synthetic::ephemerides() { return in_->eph.ctls; }

// The flag flips halfway through the span: start 1000 and span 3600 give 0 before 2800 and 1 from
// 2800 on.
int Synthetic::MetadataIod(double sow) const { return sow < cfg_.start + 0.5 * cfg_.span ? 0 : 1; }

int Synthetic::Corrections(double sow, std::vector<SatTruth>* out) const {
    // out is rebuilt on each call.
    out->clear();
    const int counts[4] = {cfg_.gps, cfg_.glo, cfg_.gal, cfg_.bds};
    const uint64_t seed = cfg_.seed;
    for (int k = 0; k < 4; ++k) {
        const int sys = kSystems[k];
        for (int i = 0; i < counts[k]; ++i) {
            SatTruth s;
            s.sys = sys;
            s.prn = sys == 5 ? kFirstBdsPrn + i : i + 1;
            Eph_SvState st{};
            // A satellite without a set in force at sow is left out, so out may hold fewer than
            // the configured count.
            if (kx_eph_gnss_sv_state(in_->eph.ctls, sys, s.prn, cfg_.week, 0, &st, sow) != 0) continue;
            s.iod = st.iode;
            // The seed tag is unique per satellite while prn stays below 100: G05 gives 5 and C19
            // gives 519.
            const uint64_t id = static_cast<uint64_t>(sys) * 100 + static_cast<uint64_t>(s.prn);
            const double amp[3] = {0.4, 1.2, 0.8};
            for (int c = 0; c < 3; ++c) {
                s.orbit[c] = smooth(seed, id, 1, c, amp[c], sow);
                s.orbit_rate[c] = 0.0;
            }
            s.clock[0] = smooth(seed, id, 2, 0, 2.0, sow);
            s.hr_clock = smooth(seed, id, 3, 0, 0.02, sow);
            // The signal count is capped by both kMaxSignals and the system's frequency count.
            s.signals = std::min(kMaxSignals, GNSS_FRQ_COUNT[sys]);
            for (int f = 0; f < s.signals; ++f) {
                SignalTruth& g = s.signal[f];
                g.frq = f;
                g.sig = GNSS_DEF_SIG[sys][f];
                // Each bias is a constant offset from draw plus a slow wander; tags 4 to 8 keep
                // each quantity's draws apart.
                g.code_bias = 3.0 * draw(seed, id, 4, f) + smooth(seed, id, 5, f, 0.01, sow);
                g.phase_bias = 0.05 * draw(seed, id, 6, f) + smooth(seed, id, 7, f, 0.002, sow);
                g.sequence = 1;
                g.net_fixed = 12;
                g.net_tracked = 12;
                // Integer ambiguity in [-20, 20].
                g.ambiguity = std::round(20.0 * draw(seed, id, 8, f));
            }
            out->push_back(s);
        }
    }
    return 0;
}

void Synthetic::Atmosphere(double sow, const std::vector<SatTruth>& sats, AtmoTruth* out) const {
    const uint64_t seed = cfg_.seed;
    const std::size_t n = grid_.size();
    out->site_tropo.resize(n);
    // Zenith value of site k: 0.12, plus up to 0.05 scaled by the cosine of latitude, plus its own
    // slow wander.
    for (std::size_t k = 0; k < n; ++k)
        out->site_tropo[k] =
            0.12 + 0.05 * std::cos(grid_[k].lat * GNSS_PI / 180.0) + smooth(seed, 900, k, 0, 0.01, sow);
    // site_iono[i][k] pairs satellite i of sats with grid site k.
    out->site_iono.assign(sats.size(), std::vector<double>(n));
    for (std::size_t i = 0; i < sats.size(); ++i) {
        const uint64_t id = static_cast<uint64_t>(sats[i].sys) * 100 + static_cast<uint64_t>(sats[i].prn);
        const double base = 15.0 + 10.0 * draw(seed, id, 9, 0);
        // Linear gradient from the grid origin, plus a wander whose seed repeats every 7 sites (k
        // % 7).
        for (std::size_t k = 0; k < n; ++k)
            out->site_iono[i][k] = base + 0.8 * (grid_[k].lat - cfg_.grid_lat) - 0.3 * (grid_[k].lon - cfg_.grid_lon) +
                                   smooth(seed, id, 10, k % 7, 0.5, sow);
    }
    const int d = cfg_.global_iono_degree;
    // (d+1)^2 coefficients, so degree 2 gives 9; coefficient 0 is near 20 and coefficient j near
    // 4/(1+j), each scaled by up to 10%.
    out->global_iono.resize(static_cast<std::size_t>((d + 1) * (d + 1)));
    for (std::size_t j = 0; j < out->global_iono.size(); ++j)
        out->global_iono[j] =
            (j == 0 ? 20.0 : 4.0 / (1.0 + static_cast<double>(j))) * (1.0 + 0.1 * draw(seed, 11, j, 0)) +
            smooth(seed, 12, j, 0, 0.05, sow);
    out->regional_tropo.resize(6);
    for (std::size_t j = 0; j < 6; ++j)
        out->regional_tropo[j] = (j == 0 ? 0.1 : 0.01) * draw(seed, 13, j, 0) + smooth(seed, 14, j, 0, 0.002, sow);
    // Six values per satellite; the first of each group (i % 6 == 0) gets the larger spread.
    out->regional_iono_degree2.resize(sats.size() * 6);
    for (std::size_t i = 0; i < out->regional_iono_degree2.size(); ++i)
        out->regional_iono_degree2[i] =
            (i % 6 == 0 ? 10.0 : 0.5) * draw(seed, 15, i, 0) + smooth(seed, 16, i, 0, 0.1, sow);
}

int Synthetic::EphemerisFrames(double sow, std::vector<uint8_t>* out) const {
    const int counts[4] = {cfg_.gps, cfg_.glo, cfg_.gal, cfg_.bds};
    int n = 0;
    uint8_t frame[RTCM3_MAX_FRAME];
    for (int k = 0; k < 4; ++k) {
        const int sys = kSystems[k];
        // be(sys) is indexed by system number, matching the collections filled in the constructor.
        Eph_Control* ctl = in_->eph.be(sys);
        for (int i = 0; i < counts[k]; ++i) {
            void* rec = nullptr;
            const int prn = sys == 5 ? kFirstBdsPrn + i : i + 1;
            // Skips satellites with no set in force at sow or with a null record.
            if (kx_eph_ctl_get_set(ctl, prn, cfg_.week, &rec, nullptr, sow) != 0 || !rec) continue;
            int len = 0;
            switch (sys) {
                case 0: len = RTCM_GPS_KXEPH_TO_1019(static_cast<const GPS_KXEPH*>(rec), frame); break;
                case 1: len = RTCM_GLO_KXEPH_TO_1020(static_cast<const GLO_KXEPH*>(rec), frame); break;
                case 2: len = RTCM_GAL_KXEPH_TO_1046(static_cast<const GAL_KXEPH*>(rec), frame); break;
                // The default case encodes BeiDou, system 5, the only remaining entry of kSystems.
                default: len = RTCM_BDS_KXEPH_TO_1042(static_cast<const BDS_KXEPH*>(rec), frame); break;
            }
            if (len <= 0) continue;
            // out is appended to, not cleared; n counts only the frames actually written.
            out->insert(out->end(), frame, frame + len);
            ++n;
        }
    }
    return n;
}

}  // namespace teststream
