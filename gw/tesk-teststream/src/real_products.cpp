/*
 * Loads the hour's broadcast sets, SP3 orbits, clock file and ANTEX satellite blocks, and produces
 * for each GPS satellite the precise-minus-broadcast correction. Load must succeed before any
 * other call. Corrections takes each healthy set in force, builds its broadcast state with yaw
 * axes through Broadcast, places the IGS phase centre with PrecisePhaseCentre, reads PreciseClock,
 * and projects the difference onto the broadcast radial, along and cross axes. EphemerisFrames
 * encodes the loaded set whose IODE matches the one in force.
 */
#include "tesk_teststream/real_products.h"

#include <cmath>
#include <fstream>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_eph.h"

namespace teststream {

namespace {

// PRNs 1 to 32 are scanned by Corrections and EphemerisFrames.
constexpr int kGpsSats = 32;
// Sets of the day that can be in force during the hour: reference times up
// to two hours after its end.
constexpr double kLastToe = RealProducts::kEnd + 7200.0;

// Absolute GPS seconds, as the SP3 and clock lookups expect; sow 345600 gives 1590 * 604800 +
// 345600.
double gps_seconds(double sow) { return RealProducts::kWeek * GNSS_WEEK_SECONDS + sow; }

}  // namespace

// The raw sets are kept beside the collection because the 1019 frames are encoded from them; the
// sun cache is freed by the destructor.
struct RealProducts::Internal {
    EphTestCollection eph{8};
    std::vector<GPS_KXEPH> sets;  // as loaded, for the frames
    SunCache* sun = nullptr;
    ~Internal() { kx_eph_sun_cache_free(&sun); }
};

RealProducts::RealProducts() : in_(std::make_unique<Internal>()) {}
RealProducts::~RealProducts() = default;

Eph_Gnss_Ctls* RealProducts::ephemerides() { return in_->eph.ctls; }

bool RealProducts::Load(const std::string& rinex_dir, const std::string& antex, std::string* err) {
    // All four files are opened before any parsing, so one missing file fails with a single
    // message.
    std::ifstream nav(rinex_dir + "/brdc1820.10n"), sp3(rinex_dir + "/igs15904.sp3"), clk(rinex_dir + "/igs15904.clk"),
        atx(antex);
    if (!nav || !sp3 || !clk || !atx) {
        *err = "missing one of brdc1820.10n, igs15904.sp3, igs15904.clk in " + rinex_dir + " or " + antex;
        return false;
    }
    std::string e;
    if (ephtest::sp3_read(sp3, &sp3_, &e) != 0) {
        *err = "igs15904.sp3: " + e;
        return false;
    }
    if (ephtest::clk_read(clk, &clk_, &e) != 0) {
        *err = "igs15904.clk: " + e;
        return false;
    }
    if (ephtest::atx_sat_read(atx, &atx_, &e) != 0) {
        *err = antex + ": " + e;
        return false;
    }
    // The collection and sun cache must exist before sets are entered or Broadcast can look up the
    // Sun.
    if (!in_->eph.gps() || kx_eph_sun_cache_new(&in_->sun) != 0) {
        *err = "no ephemeris collection";
        return false;
    }
    for (const NavRow& r : read_rinex2_gps_nav(nav)) {
        // week10 + 1024 must equal 1590, so a row of week 566 is kept; reference times from two
        // hours before kStart up to kLastToe.
        if (r.week10 + 1024 != kWeek || r.toe < kStart - 7200 || r.toe > kLastToe) continue;
        GPS_KXEPH set = gps_from_row(r);
        // A set the collection rejects is skipped and is not kept for frames either.
        if (kx_eph_ctl_add_set_chk(in_->eph.gps(), &set, kWeek, "t", "t", 0, r.toe - 30.0, nullptr) != 0) continue;
        in_->sets.push_back(set);
    }
    if (in_->sets.empty()) {
        *err = "brdc1820.10n: no sets of the hour";
        return false;
    }
    return true;
}

bool RealProducts::Broadcast(int prn, uint32_t iode, double sow, Eph_SvState* st) {
    if (kx_eph_gnss_sv_state_iode(in_->eph.ctls, 0, prn, iode, kWeek, 0, sow, st) != 0) return false;
    // The attitude flags are cleared so that the next two calls set the attitude and yaw axes
    // afresh.
    st->valid &= ~(EPH_SV_VALID_ATTITUDE | EPH_SV_VALID_ATT_VAR1 | EPH_SV_VALID_ATT_VAR2);
    kx_eph_sv_attitude(st);
    Eph_SunPos sun{};
    if (kx_eph_sun_pos_cached(&in_->sun, kWeek, &sun, sow) != 0) return false;
    kx_eph_sv_yaw(st, &sun);
    return true;
}

bool RealProducts::PrecisePhaseCentre(int prn, double sow, const Eph_SvState& st, double apc[3]) const {
    const ephtest::SatName name = ephtest::sat_name('G', prn);
    double com[3];
    if (!ephtest::sp3_position(sp3_, name, gps_seconds(sow), com)) return false;
    const ephtest::AtxSatAntenna* a = ephtest::atx_sat_find(atx_, name, gps_seconds(sow));
    // G01 is the GPS L1 entry of the ANTEX block; neu_m[0..2] are applied along the yaw-steering
    // x, y and z axes.
    const ephtest::AtxFreqOffset* o = a ? a->offset("G01") : nullptr;
    if (!o) return false;
    for (int i = 0; i < 3; ++i)
        apc[i] = com[i] + o->neu_m[0] * st.e_x_sun[i] + o->neu_m[1] * st.e_y_sun[i] + o->neu_m[2] * st.e_z[i];
    return true;
}

bool RealProducts::PreciseClock(int prn, double sow, double* clk) const {
    const ephtest::SatName name = ephtest::sat_name('G', prn);
    const double t = gps_seconds(sow);
    if (ephtest::clk_bias(clk_, name, t, clk)) return true;
    // After the clock file: from its last sample towards the next SP3 clock.
    const int k = clk_.sat_index(name);
    if (k < 0 || clk_.samples[k].empty() || t < clk_.samples[k].back().first) return false;
    const auto [t0, c0] = clk_.samples[k].back();
    // The next SP3 epoch at or after t; if t falls exactly on an SP3 epoch, t1 equals t.
    const double t1 = std::ceil(t / sp3_.interval) * sp3_.interval;
    double c1 = 0.0;
    if (!ephtest::sp3_clock(sp3_, name, t1, &c1)) return false;
    *clk = t1 > t0 ? c0 + (t - t0) / (t1 - t0) * (c1 - c0) : c1;
    return true;
}

int RealProducts::Corrections(double sow, std::vector<SatTruth>* out) {
    out->clear();
    for (int prn = 1; prn <= kGpsSats; ++prn) {
        Eph_SvState chosen{};
        // Unhealthy satellites and satellites without a set in force are left out.
        if (kx_eph_gnss_sv_state(in_->eph.ctls, 0, prn, kWeek, 0, &chosen, sow) != 0 || chosen.health != 0) continue;
        Eph_SvState st{};
        double apc[3], dt = 0.0;
        if (!Broadcast(prn, chosen.iode, sow, &st) || !PrecisePhaseCentre(prn, sow, st, apc) ||
            !PreciseClock(prn, sow, &dt))
            continue;
        SatTruth s;
        s.sys = 0;
        s.prn = prn;
        s.iod = st.iode;
        const double d[3] = {apc[0] - st.pos[0], apc[1] - st.pos[1], apc[2] - st.pos[2]};
        s.orbit[0] = gnss::dot3(d, st.e_radial);
        s.orbit[1] = gnss::dot3(d, st.e_along);
        s.orbit[2] = gnss::dot3(d, st.e_cross);
        // Removing rel_clk from clk_bias matches the IGS clock, which has no relativistic term.
        s.clock[0] = GNSS_SPEED_OF_LIGHT * (dt - (st.clk_bias - st.rel_clk));
        // The rest as a synthetic stream has it: constant biases on three
        // signals, reference ambiguities fixed at every network station, no
        // high-rate part.
        s.signals = kMaxSignals;
        for (int f = 0; f < kMaxSignals; ++f) {
            SignalTruth& g = s.signal[f];
            g.frq = f;
            g.sig = GNSS_DEF_SIG[0][f];
            // For example f = 0 and prn 5 give 0.3 - 0.05 = 0.25.
            g.code_bias = 0.3 * (f + 1) - 0.01 * prn;
            g.phase_bias = 0.01 * f + 0.001 * prn;
            g.sequence = 1;
            g.net_fixed = g.net_tracked = 12;
            g.ambiguity = f;
        }
        out->push_back(s);
    }
    return 0;
}

int RealProducts::EphemerisFrames(double sow, std::vector<uint8_t>* out) {
    int n = 0;
    for (int prn = 1; prn <= kGpsSats; ++prn) {
        Eph_SvState chosen{};
        if (kx_eph_gnss_sv_state(in_->eph.ctls, 0, prn, kWeek, 0, &chosen, sow) != 0) continue;
        for (const GPS_KXEPH& set : in_->sets) {
            // Only the first loaded set with this PRN and IODE is encoded; the break ends the
            // search even if encoding fails.
            if (set.PRN != prn || static_cast<uint32_t>(set.IODE) != chosen.iode) continue;
            uint8_t frame[RTCM_1019_FRAME_LEN];
            const int len = RTCM_GPS_KXEPH_TO_1019(&set, frame);
            if (len > 0) {
                out->insert(out->end(), frame, frame + len);
                ++n;
            }
            break;
        }
    }
    return n;
}

}  // namespace teststream
