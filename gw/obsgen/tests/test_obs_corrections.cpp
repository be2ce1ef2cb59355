// Station and satellite corrections of an observation epoch over synthetic
// satellite states (no ephemeris evaluation): geometry, troposphere model,
// model range, ocean loading with the BLQ distance test, relativity,
// displacement projection, antenna values, phase wind-up and the fixed
// sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "antenna_fixture.h"
#include "ephemeris_atx/kx_eph_sv_atx.h"
#include "ephemeris_testing/eph_test_util.h"
#include "ephemeris_testing/precise_products.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obsgen/obs_corrections.h"
#include "obsgen_testing/blq_block.h"
#include "ol/ol_station.h"
#include "rinex_files/kx_rx_antex.h"
#include "tropolibcpp/tropolib.h"

namespace {

constexpr int kWeek = 1590;
constexpr double kSec = 354600.0;
constexpr double kOnsaLat = 57.3958 * GNSS_DEG_TO_RAD, kOnsaLon = 11.9264 * GNSS_DEG_TO_RAD;

struct SatDef {
    int sys, slot;
    double pos[3];
    double yaw = 0.0;  // rad, body axes turned about the nadir axis
    bool state = true;
    double clk = 0.0;  // s
};

void unit(double v[3]) {
    const double n = gnss::norm3(v);
    for (int k = 0; k < 3; ++k) v[k] /= n;
}

// A satellite state at pos with nominal body axes turned by yaw.
void fill_state(Eph_SvState& st, const double pos[3], double yaw, double clk) {
    st = Eph_SvState{};
    for (int k = 0; k < 3; ++k) st.pos[k] = pos[k];
    st.radius = gnss::norm3(pos);
    st.clk_bias = clk;
    st.clk_drift = 1e-11;
    double z[3] = {-pos[0], -pos[1], -pos[2]};
    unit(z);
    const double pole[3] = {0, 0, 1}, xaxis[3] = {1, 0, 0};
    double y0[3];
    gnss::cross3(z, std::fabs(z[2]) < 0.9 ? pole : xaxis, y0);
    unit(y0);
    double x0[3];
    gnss::cross3(y0, z, x0);
    for (int k = 0; k < 3; ++k) {
        st.e_x[k] = std::cos(yaw) * x0[k] + std::sin(yaw) * y0[k];
        st.e_y[k] = -std::sin(yaw) * x0[k] + std::cos(yaw) * y0[k];
        st.e_z[k] = z[k];
    }
}

// Position of a satellite at 20200 km height straight above a station.
void zenith_of(const StaPos* sta, double out[3]) {
    const double up[3] = {sta->rot[6], sta->rot[7], sta->rot[8]};
    for (int k = 0; k < 3; ++k) out[k] = sta->xyz[k] + 20200e3 * up[k];
}

class Corr : public ::testing::Test {
public:
    ObsCtl* ctl = nullptr;
    AntennaRec* sv_ant[GNSS_SYS_COUNT][GNSS_MAX_SAT] = {};

    void SetUp() override {
        ASSERT_EQ(ObsNewCtl(&ctl, nullptr, "op", "rcv", "ant", "sw", nullptr, 0, 3, OBS_API_MAGIC, OBS_API_VERSION,
                            OBS_API_MODE),
                  0);
        std::strcpy(ctl->params.station, "ONSA");
        SetStation(kOnsaLat, kOnsaLon, 45.0);
    }
    void TearDown() override {
        ObsFreeCtl(&ctl);
        for (auto& row : sv_ant)
            for (AntennaRec*& a : row) AntennaRecFree(&a);
        for (const std::string& f : temp_files) std::remove(f.c_str());
    }
    std::vector<std::string> temp_files;
    void SetStation(double lat, double lon, double hgt) {
        const double ell[3] = {lat, lon, hgt};
        ASSERT_EQ(StaPosSet(&ctl->station, ell, nullptr), 0);
    }
    // Opens and completes an epoch with a code (10 + f m) and phase (20 + f
    // m) on the first frqs frequencies f of every satellite, then gives the
    // satellites their states.
    void Epoch(double sec, const std::vector<SatDef>& sats, uint32_t hdr_flags = GNSS_OBS_HDR_EPHEMERIS, int frqs = 2) {
        ASSERT_EQ(ObsNextEpoch(ctl, 0, 0), 0);
        GnssObsSetEpochTime(int16_t(kWeek), sec, ctl->open->epoch->time);
        for (const SatDef& d : sats)
            for (int f = 0; f < std::min(frqs, GNSS_FRQ_COUNT[d.sys]); ++f) {
                ASSERT_EQ(GnssObsSelectSig(ctl->open, 1, d.sys, d.slot, f, 0), 0);
                GnssObsSigRec* s = GnssObsSigObs(ctl->open);
                s->code = 10.0 + f;
                s->phase = 20.0 + f;
                s->doppler = 1.0f;
                s->flags |= GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER;
            }
        ASSERT_EQ(ObsCompleteEpoch(ctl, 0, 0), 0);
        ctl->cur->epoch->header->flags |= hdr_flags;
        for (const SatDef& d : sats) {
            GnssObsSatRec* s = Sat(d.sys, d.slot);
            ASSERT_NE(s, nullptr);
            fill_state(s->state, d.pos, d.yaw, d.clk);
            if (d.state) s->flags |= GNSS_OBS_SAT_STATE;
        }
    }
    GnssObsSatRec* Sat(int sys, int slot) {
        GnssObsIter it = *ctl->cur;
        if (GnssObsSelectSys(&it, 0, sys) != 0) return nullptr;
        return GnssObsSelectSat(&it, 0, sys, slot) == 0 ? GnssObsSatObs(&it) : nullptr;
    }
    GnssObsSigRec* Sig(int sys, int slot, int frq) {
        GnssObsIter it = *ctl->cur;
        return GnssObsSelectSig(&it, 0, sys, slot, frq, 0) == 0 ? GnssObsSigObs(&it) : nullptr;
    }
    GnssObsFrqRec* Frq(int sys, int slot, int frq) {
        GnssObsIter it = *ctl->cur;
        return GnssObsSelectSig(&it, 0, sys, slot, frq, 0) == 0 ? GnssObsFrqObs(&it) : nullptr;
    }
    GnssObsHeader* Hdr() { return ctl->cur->epoch->header; }
    std::string Blq(const char* name, double lat_deg, double lon_deg) {
        // Named per process: the tests of this file run side by side.
        const std::string path = ::testing::TempDir() + "om_corr_" + name + "_" + std::to_string(getpid()) + ".blq";
        temp_files.push_back(path);
        std::ofstream(path) << obsgen_testing::OnsalaBlqFile(name, lat_deg, lon_deg);
        return path;
    }
    // Receiver antenna with constant PCV per frequency and a satellite
    // antenna for G05 with its own offsets.
    void Antennas() {
        ASSERT_EQ(AntennaRecNew(&ctl->antenna), 0);
        for (int f = 0; f < 2; ++f) {
            AntennaFreq* b = ant_block(ANT_KIND_PCV, 0, f);
            ant_fill(b, [f](int, int c) { return 0.001 * (f + 1) * c; });
            b->offset[2] = 0.09 + 0.01 * f;
            ant_add(ctl->antenna, b);
        }
        ASSERT_EQ(AntennaBuildIndex(ctl->antenna, 1), 0);
        AntennaRec*& sv = sv_ant[0][4];
        ASSERT_EQ(AntennaRecNew(&sv), 0);
        ant_set_names(sv, "BLOCK IIR-M", "G05");
        for (int f = 0; f < 2; ++f) {
            AntennaFreq* b = ant_block(ANT_KIND_PCV, 0, f, 1.0, 0.0, 14.0);
            ant_fill(b, [f](int, int c) { return 0.0005 * (f + 1) * c; });
            b->offset[2] = 1.0 + 0.2 * f;
            ant_add(sv, b);
        }
        ASSERT_EQ(AntennaBuildIndexRc(sv), 0);
    }
};

double sat_pos_off_zenith(const StaPos* sta, double north_km, double east_km, int k) {
    double p[3];
    zenith_of(sta, p);
    return p[k] + north_km * 1e3 * sta->rot[k] + east_km * 1e3 * sta->rot[3 + k];
}

SatDef sat_at(const StaPos* sta, int sys, int slot, double north_km, double east_km) {
    SatDef d{sys, slot, {0, 0, 0}};
    for (int k = 0; k < 3; ++k) d.pos[k] = sat_pos_off_zenith(sta, north_km, east_km, k);
    return d;
}

TEST_F(Corr, GeometryOnlyForValidStatesAndNoStationIs23021) {
    SatDef lost = sat_at(ctl->station, 0, 7, 3000, 0);
    lost.state = false;
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0), lost});
    ASSERT_EQ(ObsCorrectEpoch(ctl, sv_ant), 0);
    const GnssObsSatRec* good = Sat(0, 4);
    const GnssObsSatRec* bad = Sat(0, 7);
    EXPECT_TRUE(good->flags & GNSS_OBS_SAT_GEOMETRY);
    EXPECT_NEAR(good->geom.elev, GNSS_PI / 2, 1e-5);
    EXPECT_NEAR(good->relativity, shapiro_delay(ctl->station->radius, good->state.radius, good->geom.range), 0.0);
    // The satellite without a state gets no geometry and no term of any step.
    EXPECT_EQ(bad->flags & (GNSS_OBS_SAT_GEOMETRY | GNSS_OBS_SAT_RELATIVITY | GNSS_OBS_SAT_DISPL), 0);
    EXPECT_EQ(bad->windup, 0.0);
    EXPECT_EQ(bad->relativity, 0.0);
    EXPECT_EQ(bad->displacement_corr, 0.0);
}

TEST_F(Corr, HorizonAndCnoMasksAreMarkedOnly) {
    // A polygon along 60 degrees elevation all around; a one-row map of 40 dB-Hz.
    const double v[4][2] = {
        {GNSS_PI / 3, 0.0}, {GNSS_PI / 3, GNSS_PI / 2}, {GNSS_PI / 3, GNSS_PI}, {GNSS_PI / 3, 3 * GNSS_PI / 2}};
    const MaskPolygon poly{4, v};
    const HorizonMask horizon{1, &poly};
    const CnoMapRow rows[2] = {{1, 0, 360.0f}, {1, 1, 360.0f}};
    const float weight[2] = {1, 1}, mean[2] = {40, 40}, mean_sq[2] = {1600, 1600};
    CnoMap map{};
    map.el_step = 90.0f;
    map.last_row = 1;
    map.rows = rows;
    map.weight = weight;
    map.mean = mean;
    map.mean_sq = mean_sq;
    ObsCnoCheck check{&map, 45.0};
    ctl->horizon = &horizon;
    ctl->cno_check = &check;
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0), sat_at(ctl->station, 0, 9, 0, 30000)});
    ASSERT_EQ(ObsCorrectEpoch(ctl, nullptr), 0);
    // The profile polygon holds the sky above it.
    EXPECT_EQ(Sat(0, 4)->mask, GNSS_OBS_MASK_HORIZON | GNSS_OBS_MASK_CNO);
    EXPECT_EQ(Sat(0, 9)->mask, GNSS_OBS_MASK_CNO) << Sat(0, 9)->geom.elev;
    // Masked satellites still get every term.
    EXPECT_TRUE(Sat(0, 9)->flags & GNSS_OBS_SAT_RELATIVITY);
    EXPECT_EQ(ObsCheckCnoMap(&check, 1.0, 0.5), 23101);
    check.min_cno = 40.0;
    EXPECT_EQ(ObsCheckCnoMap(&check, 1.0, 0.5), 0);
    EXPECT_EQ(ObsCheckCnoMap(nullptr, 1.0, 0.5), 23101);
    Epoch(kSec + 1, {sat_at(ctl->station, 0, 9, 0, 30000)});
    ASSERT_EQ(ObsCorrectEpoch(ctl, nullptr), 0);
    EXPECT_EQ(Sat(0, 9)->mask, 0);
    ctl->horizon = nullptr;
    ctl->cno_check = nullptr;
}

TEST_F(Corr, MissingStationAndMissingSettings) {
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0)});
    StaPos* keep = ctl->station;
    ctl->station = nullptr;
    EXPECT_EQ(ObsEpochGeometry(ctl->cur, nullptr), 23021);
    EXPECT_EQ(ObsCorrectEpoch(ctl, sv_ant), 23021);
    EXPECT_EQ(ObsTropoModel(ctl, nullptr), 23021);
    EXPECT_EQ(ObsWindupCorrection(ctl), 23021);
    EXPECT_EQ(ObsRelativityCorrection(ctl, nullptr), 23021);
    EXPECT_FALSE(Hdr()->flags & GNSS_OBS_HDR_GEOMETRY);
    ctl->station = keep;
    // Ocean loading and antenna steps without their settings.
    EXPECT_EQ(ObsOceanLoadingCorrection(ctl, nullptr), 23031);
    EXPECT_EQ(ObsRcvrPcvCorrection(ctl), 23042);
    EXPECT_EQ(ObsSvPcvCorrection(ctl, sv_ant), 23042);
    EXPECT_EQ(Hdr()->flags & (GNSS_OBS_HDR_OCEAN_LOADING | GNSS_OBS_HDR_RCV_ANTENNA | GNSS_OBS_HDR_SAT_ANTENNA), 0u);
}

TEST_F(Corr, TroposphereModelZeroMeansModel46) {
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0), sat_at(ctl->station, 0, 9, 12000, 5000)});
    ctl->tropo_model = 0;
    ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
    ASSERT_EQ(ObsTropoModel(ctl, nullptr), 0);
    EXPECT_EQ(Hdr()->tropo_model, 46);
    EXPECT_TRUE(Hdr()->flags & GNSS_OBS_HDR_TROPO);
    tropolib_ctx* own = nullptr;
    tropolib_update(&own, 46, ctl->station->ell[0], ctl->station->ell[1], ctl->station->ell[2], kWeek, kSec);
    ASSERT_NE(own, nullptr);
    for (int slot : {4, 9}) {
        const GnssObsSatRec* s = Sat(0, slot);
        ASSERT_TRUE(s->flags & GNSS_OBS_SAT_TROPO);
        const double want =
            tropolib_slant_delay(own, kWeek, nullptr, nullptr, nullptr, nullptr, s->geom.elev, kSec, nullptr, nullptr);
        EXPECT_EQ(s->tropo_total, want) << slot;
        EXPECT_GT(s->tropo_total, 2.0);
        EXPECT_NEAR(s->tropo_dry + s->tropo_wet, s->tropo_total, 1e-9);
    }
    tropolib_free_ctx(&own);
}

TEST_F(Corr, ModelRangeNeedsAKnownChannel) {
    // GPS channel 0 gets the range; GLONASS with an unknown channel does not
    // (neither without a collection nor when the collection does not know it).
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0), sat_at(ctl->station, 1, 2, 2000, 0)},
          GNSS_OBS_HDR_EPHEMERIS | GNSS_OBS_HDR_EPH_BY_IOD);
    Sat(0, 4)->state.clk_bias = 1e-4;
    Sat(0, 4)->flags |= GNSS_OBS_SAT_RANGE_PENDING;
    Sat(1, 2)->flags |= GNSS_OBS_SAT_RANGE_PENDING;
    ASSERT_EQ(Sat(0, 4)->glo_chn, 0);
    ASSERT_EQ(Sat(1, 2)->glo_chn, GLO_CHN_UNKNOWN);
    Hdr()->range_offset = 0.5;
    Hdr()->range_rate_offset = 0.25;
    {
        GnssObsIter it = *ctl->cur;
        ASSERT_EQ(GnssObsSelectSys(&it, 0, 0), 0);
        GnssObsSysObs(&it)->range_offset = 0.125;
    }
    ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
    ASSERT_EQ(ObsTropoCorrection(ctl->cur), 0);
    EXPECT_FALSE(Hdr()->flags & GNSS_OBS_HDR_EPH_BY_IOD);
    const GnssObsSatRec* g = Sat(0, 4);
    const double model = g->geom.range - GNSS_SPEED_OF_LIGHT * 1e-4 + 0.5 + 0.125 + g->tropo_total;
    EXPECT_NEAR(Sig(0, 4, 0)->code, 10.0 + model, 1e-9);
    EXPECT_NEAR(Sig(0, 4, 1)->phase, 21.0 + model, 1e-9);
    const float dop = float(float(float(1.0f + g->geom.range_rate) - GNSS_SPEED_OF_LIGHT * 1e-11) + 0.25);
    EXPECT_EQ(Sig(0, 4, 0)->doppler, float(dop + g->tropo_d_elev * g->geom.elev_rate));
    EXPECT_FALSE(g->flags & GNSS_OBS_SAT_RANGE_PENDING);
    EXPECT_EQ(Sig(1, 2, 0)->code, 10.0);
    EXPECT_TRUE(Sat(1, 2)->flags & GNSS_OBS_SAT_RANGE_PENDING);
    // A second call adds nothing.
    ASSERT_EQ(ObsTropoCorrection(ctl->cur), 0);
    EXPECT_NEAR(Sig(0, 4, 0)->code, 10.0 + model, 1e-9);

    EphTestCollection eph;
    ctl->eph = eph.ctls;
    Epoch(kSec + 1, {sat_at(ctl->station, 1, 2, 2000, 0)}, GNSS_OBS_HDR_EPHEMERIS | GNSS_OBS_HDR_EPH_BY_IOD);
    Sat(1, 2)->flags |= GNSS_OBS_SAT_RANGE_PENDING;
    ASSERT_EQ(ObsTropoCorrection(ctl->cur), 0);
    EXPECT_EQ(Sat(1, 2)->glo_chn, GLO_CHN_UNKNOWN);
    EXPECT_EQ(Sig(1, 2, 0)->code, 10.0);
    ctl->eph = nullptr;
}

struct BlqCase {
    const char* what;
    double distance;  // m north of the BLQ station
    int want;
};

TEST_F(Corr, OceanLoadingDistanceTestAndFailures) {
    const std::string path = Blq("ONSA", 57.3958, 11.9264);
    // clang-format off
    const BlqCase cases[] = {
        {"at the limit", 10000.0 - 1e-6, 0},
        {"beyond",       10001.0,        23041},
    };
    // clang-format on
    double t = kSec;
    for (const BlqCase& c : cases) {
        SCOPED_TRACE(c.what);
        ol_free_station(&ctl->ocean);
        SetStation(kOnsaLat + c.distance / 6378137.0, kOnsaLon, 45.0);
        ASSERT_TRUE(ctl->station->flags & OBS_STA_BLQ_CHECK);
        Epoch(t += 1, {sat_at(ctl->station, 0, 4, 0, 0)});
        std::strcpy(ctl->blq_file, path.c_str());
        EXPECT_EQ(ObsOceanLoadingCorrection(ctl, nullptr), c.want);
        EXPECT_EQ((Hdr()->flags & GNSS_OBS_HDR_OCEAN_LOADING) != 0, c.want == 0);
    }
    // The test is made once per loaded station: after a pass a far station
    // is no longer refused.
    ol_free_station(&ctl->ocean);
    SetStation(kOnsaLat, kOnsaLon, 45.0);
    Epoch(kSec + 10, {sat_at(ctl->station, 0, 4, 0, 0)});
    ASSERT_EQ(ObsOceanLoadingCorrection(ctl, nullptr), 0);
    double neu[3];
    ASSERT_EQ(ol_displacement_neu(ctl->ocean, kWeek, neu, kSec + 10), 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Hdr()->ocean_loading[k], neu[k]);
        EXPECT_EQ(Hdr()->total_displacement[k], neu[k]);
    }
    double xyz[3];
    c_matmul(3, 3, 1, ctl->station->rot, neu, xyz);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(Hdr()->ocean_loading[3 + k], xyz[k], 1e-15);
    SetStation(kOnsaLat + 20000.0 / 6378137.0, kOnsaLon, 45.0);
    Epoch(kSec + 20, {sat_at(ctl->station, 0, 4, 0, 0)});
    EXPECT_EQ(ObsOceanLoadingCorrection(ctl, nullptr), 0);

    // Load failures, refusal and the alternative name.
    struct Fail {
        const char* file;
        const char* name;
        const char* alt;
        int refuse;
        int want;
    };
    // clang-format off
    const Fail fails[] = {
        {"",                           "ONSA", "",     0, 23031},
        {path.c_str(),                 "ONSA", "",     1, 23108},
        {"/nonexistent/dir/x.blq",     "ONSA", "",     0, 23038},
        {path.c_str(),                 "WXYZ", "",     0, 23040},
        {path.c_str(),                 "",     "",     0, 23036},
        {path.c_str(),                 "WXYZ", "ONSA", 0, 0},
    };
    // clang-format on
    SetStation(kOnsaLat, kOnsaLon, 45.0);
    for (const Fail& f : fails) {
        SCOPED_TRACE(std::string(f.file) + "/" + f.name + "/" + f.alt);
        ol_free_station(&ctl->ocean);
        Epoch(t += 100, {sat_at(ctl->station, 0, 4, 0, 0)});
        std::strcpy(ctl->blq_file, f.file);
        std::strcpy(ctl->params.station, f.name);
        std::strcpy(ctl->corr_site.alt_name, f.alt);
        ctl->ocean_refusal = f.refuse;
        EXPECT_EQ(ObsOceanLoadingCorrection(ctl, nullptr), f.want);
        EXPECT_EQ((Hdr()->flags & GNSS_OBS_HDR_OCEAN_LOADING) != 0, f.want == 0);
    }
}

TEST_F(Corr, ProjectionAndRelativityAtTheZenith) {
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0)});
    ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
    // Station displaced 1 m towards the satellite.
    for (int k = 0; k < 3; ++k) Hdr()->total_displacement[3 + k] = ctl->station->rot[6 + k];
    ASSERT_EQ(ObsDisplacementCorrection(ctl, nullptr), 0);
    const GnssObsSatRec* s = Sat(0, 4);
    EXPECT_NEAR(s->displacement_corr, -1.0, 1e-9);
    EXPECT_TRUE(s->flags & GNSS_OBS_SAT_DISPL);
    // The projection also computed the relativistic delay: 2 GM / c^2 ln(...)
    // from the positions themselves.
    ASSERT_TRUE(Hdr()->flags & GNSS_OBS_HDR_RELATIVITY);
    const double gm = 3.986005e14, c = 299792458.0;
    const double rr = gnss::norm3(ctl->station->xyz), rs = gnss::norm3(s->state.pos);
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = s->geom.sv_pos[k] - ctl->station->xyz[k];
    const double rho = gnss::norm3(d);
    EXPECT_NEAR(s->relativity, 2 * gm / (c * c) * std::log((rs + rr + rho) / (rs + rr - rho)), 1e-12);
    EXPECT_GT(s->relativity, 0.01);
}

TEST_F(Corr, AntennaValuesByModeAndModeThreeIsZero) {
    Antennas();
    EphTestCollection eph;
    ctl->eph = eph.ctls;
    for (int mode : {0, 3}) {
        SCOPED_TRACE(mode);
        ctl->rcv_pcv_mode = ctl->sv_pcv_mode = mode;
        Epoch(kSec + mode, {sat_at(ctl->station, 0, 4, 5000, 3000)});
        ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
        ASSERT_EQ(ObsRcvrPcvCorrection(ctl), 0);
        ASSERT_EQ(ObsSvPcvCorrection(ctl, sv_ant), 0);
        const GnssObsSatRec* s = Sat(0, 4);
        AntennaPcvResult r{}, sv{};
        AntennaPcvEval(ctl->antenna, 0, &r, s->geom.elev, s->geom.azim);
        AntennaPcvEval(sv_ant[0][4], 0, &sv, GNSS_PI / 2 - s->geom.nadir, s->geom.azim_body);
        for (int f = 0; f < 2; ++f) {
            const GnssObsFrqRec* fr = Frq(0, 4, f);
            EXPECT_TRUE(fr->flags & GNSS_OBS_FRQ_RCV_PCV);
            EXPECT_TRUE(fr->flags & GNSS_OBS_FRQ_SV_PCV);
            if (mode == 3) {
                EXPECT_EQ(fr->rcv_pcv, 0.0f);
                EXPECT_EQ(fr->rcv_gdv, 0.0f);
                EXPECT_EQ(fr->sv_pcv, 0.0f);
                EXPECT_EQ(fr->sv_gdv, 0.0f);
            } else {
                EXPECT_EQ(fr->rcv_pcv, float(r.res[0][f][0] + r.res[0][f][2]));
                EXPECT_EQ(fr->sv_pcv, float(sv.res[0][f][1] + sv.res[0][f][3] - sv.res[0][0][3]));
                EXPECT_NE(fr->rcv_pcv, 0.0f);
            }
        }
    }
    ctl->eph = nullptr;
}

// Where an antenna has a delay-variation calibration the codes take it;
// where it has none (as in the IGS files) they take its phase values.
TEST_F(Corr, CodesTakeTheDelayVariationElseThePhaseValues) {
    Antennas();
    AntennaFreq* g = ant_block(ANT_KIND_GDV, 0, 0);
    ant_fill(g, [](int, int c) { return -0.002 * c; });
    g->offset[2] = 0.05;
    ant_add(ctl->antenna, g);
    ASSERT_EQ(AntennaBuildIndex(ctl->antenna, 1), 0);
    EphTestCollection eph;
    ctl->eph = eph.ctls;
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 5000, 3000)});
    ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
    ASSERT_EQ(ObsRcvrPcvCorrection(ctl), 0);
    ASSERT_EQ(ObsSvPcvCorrection(ctl, sv_ant), 0);
    const GnssObsSatRec* s = Sat(0, 4);
    AntennaPcvResult r{};
    AntennaPcvEval(ctl->antenna, 0, &r, s->geom.elev, s->geom.azim);
    for (int f = 0; f < 2; ++f) {
        const GnssObsFrqRec* fr = Frq(0, 4, f);
        // The receiver's L2 has no block of its own: the lookup gives it L1's.
        EXPECT_EQ(fr->rcv_gdv, float(r.res[ANT_KIND_GDV][f][0] + r.res[ANT_KIND_GDV][f][2])) << f;
        EXPECT_NE(fr->rcv_gdv, fr->rcv_pcv) << f;
        EXPECT_EQ(fr->sv_gdv, fr->sv_pcv) << f;
        EXPECT_NE(fr->sv_gdv, 0.0f) << f;
    }
    ctl->eph = nullptr;
}

// What the test computes itself of a satellite at pos seen from the
// station: the unit line of sight in north, east and up, the zenith angle
// at the station and the nadir angle at the satellite (deg).
struct Sight {
    double neu[3];
    double zenith, nadir;
};

Sight sight_of(const StaPos* sta, const double pos[3]) {
    Sight v{};
    double los[3], down[3];
    for (int k = 0; k < 3; ++k) {
        los[k] = pos[k] - sta->xyz[k];
        down[k] = -pos[k];
    }
    const double d = gnss::norm3(los), r = gnss::norm3(pos);
    for (int i = 0; i < 3; ++i) v.neu[i] = gnss::dot3(los, sta->rot + 3 * i) / d;
    v.zenith = std::acos(v.neu[2]) / GNSS_DEG_TO_RAD;
    v.nadir = std::acos(-gnss::dot3(los, down) / (d * r)) / GNSS_DEG_TO_RAD;
    return v;
}

// A satellite 20200 km from the station at zenith angle zen and azimuth az
// (deg).
SatDef sat_towards(const StaPos* sta, int sys, int slot, double zen, double az) {
    SatDef d{sys, slot, {0, 0, 0}};
    const double z = zen * GNSS_DEG_TO_RAD, a = az * GNSS_DEG_TO_RAD;
    const double dir[3] = {std::sin(z) * std::cos(a), std::sin(z) * std::sin(a), std::cos(z)};
    for (int k = 0; k < 3; ++k)
        d.pos[k] = sta->xyz[k] + 20200e3 * (dir[0] * sta->rot[k] + dir[1] * sta->rot[3 + k] + dir[2] * sta->rot[6 + k]);
    return d;
}

// The antenna values of a file in the observations, against what its text
// says (ANTEX: observed = geometric distance to the mean phase centre +
// variation), read by the tests' own reader. Code and phase of every
// frequency start at 10 + f and 20 + f m; after the antenna step and the
// final combination each must have moved by the expected shift. Satellite
// antennas go through the service's loading (flags as there: 0 keeps the
// file's pattern, the shift moves every frequency onto the reference offset
// and zeroes the nadir value) and sit at nadir angles of 0, 4.8 and 8.2 deg;
// receiver antennas through the reader, with satellites at zenith angles 0,
// 35 and 70 deg of every system. Counts the values compared and the largest
// expected shift.
class AntexSign : public Corr {
public:
    int compared = 0;
    double largest = 0.0, largest_pattern = 0.0;  // m: shift, the file's pattern

    static std::vector<ephtest::AtxSatAntenna> Text(const std::string& path) {
        std::ifstream in(path);
        std::vector<ephtest::AtxSatAntenna> out;
        std::string err;
        EXPECT_EQ(ephtest::atx_read_all(in, &out, &err), 0) << path << ": " << err;
        return out;
    }
    // System and frequency index of an ANTEX frequency ("G01"): its band
    // numbers are the system's RINEX ones. false outside the tables.
    static bool Index(const std::string& code, int* sys, int* frq) {
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f)
                if (GNSS_SYS_LETTER[s] == code[0] && GNSS_FRQ_RNX_NUM[s][f] == std::atoi(code.c_str() + 1)) {
                    *sys = s;
                    *frq = f;
                    return true;
                }
        return false;
    }
    static std::string Code(int sys, int frq) {
        char c[8];
        std::snprintf(c, sizeof c, "%c%02d", GNSS_SYS_LETTER[sys], GNSS_FRQ_RNX_NUM[sys][frq]);
        return c;
    }
    double Pattern(const ephtest::AtxSatAntenna& a, const std::string& code, double deg) {
        double mm = NAN;
        EXPECT_TRUE(ephtest::atx_pattern(a, code.c_str(), deg, &mm)) << a.type << " " << code << " " << deg;
        largest_pattern = std::max(largest_pattern, 1e-3 * std::fabs(mm));
        return 1e-3 * mm;
    }

    // Phase and code of (sys, slot, f) moved by want (m).
    void Expect(int sys, int slot, int f, double want, const std::string& what) {
        const GnssObsSigRec* s = Sig(sys, slot, f);
        ASSERT_NE(s, nullptr) << what;
        EXPECT_NEAR(s->phase - (20.0 + f), want, 1e-5) << what << " phase";
        EXPECT_NEAR(s->code - (10.0 + f), want, 1e-5) << what << " code";
        largest = std::max(largest, std::fabs(want));
        ++compared;
    }
    void Combine() {
        GnssObsIter it = *ctl->cur;
        ASSERT_EQ(GnssObsApplySatFrqCorrections(&it), 0);
    }

    void Satellites(const std::string& path, unsigned flags) {
        for (auto& row : sv_ant)
            for (AntennaRec*& a : row) AntennaRecFree(&a);
        ASSERT_EQ(kx_eph_gnss_load_sv_atx(sv_ant, path.c_str(), flags, 0.0), 0);
        const std::vector<ephtest::AtxSatAntenna> text = Text(path);
        EphTestCollection eph;
        ctl->eph = eph.ctls;
        int placement = 0;
        for (double zen : {0.0, 20.0, 35.0}) {
            std::vector<SatDef> sats;
            for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
                for (int slot = 0; slot < GNSS_MAX_SAT; ++slot)
                    if (sv_ant[sys][slot]) sats.push_back(sat_towards(ctl->station, sys, slot, zen, 40.0));
            Epoch(kSec + placement++, sats, GNSS_OBS_HDR_EPHEMERIS, GNSS_MAX_FRQ);
            ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
            ASSERT_EQ(ObsSvPcvCorrection(ctl, sv_ant), 0);
            Combine();
            for (const SatDef& d : sats) {
                // The file's current calibration of the satellite: no end
                // of validity (loaded without a time, as here).
                const ephtest::SatName name = ephtest::sat_name(GNSS_SYS_LETTER[d.sys], d.slot + 1);
                const ephtest::AtxSatAntenna* a = ephtest::atx_sat_find(text, name, 1e11);
                ASSERT_NE(a, nullptr) << name.data();
                const double n = sight_of(ctl->station, d.pos).nadir, cn = std::cos(n * GNSS_DEG_TO_RAD);
                // Offsets count from the one the orbits refer to: the first
                // frequency's, or with the shift the loading's reference.
                const int ref = flags && d.sys == GNSS_SYS_IRNSS ? 1 : 0;
                const ephtest::AtxFreqOffset* r = a->offset(Code(d.sys, ref).c_str());
                ASSERT_NE(r, nullptr) << name.data();
                for (const ephtest::AtxFreqOffset& b : a->offsets) {
                    int sys = -1, f = -1;
                    ASSERT_TRUE(Index(b.freq, &sys, &f)) << name.data() << " " << b.freq;
                    ASSERT_EQ(sys, d.sys) << name.data();
                    const double up = b.neu_m[2] - r->neu_m[2];
                    const double want = flags ? Pattern(*a, b.freq, n) - Pattern(*a, b.freq, a->zen1) - up * (cn - 1.0)
                                              : Pattern(*a, b.freq, n) - up * cn;
                    Expect(d.sys, d.slot, f, want, std::string(name.data()) + " " + b.freq);
                }
            }
        }
        ctl->eph = nullptr;
    }

    void Receivers(const std::string& path, const std::vector<int>& modes) {
        const std::vector<ephtest::AtxSatAntenna> text = Text(path);
        KX_RX_Antex* h = nullptr;
        ASSERT_EQ(KX_RX_OpenAntex(path.c_str(), &h), 0);
        AntennaRec* rec = nullptr;
        size_t k = 0;
        int placement = 0;
        while (KX_RX_ReadAntexAntenna(h, &rec, nullptr, nullptr, -1.0) == 0) {
            ASSERT_LT(k, text.size());
            const ephtest::AtxSatAntenna& a = text[k++];
            ASSERT_EQ(a.type, rec->type);
            if (AntennaSvSystem(rec) != 0) continue;
            AntennaRecFree(&ctl->antenna);
            std::swap(ctl->antenna, rec);
            for (int mode : modes) {
                ctl->rcv_pcv_mode = mode;
                // Slots 0, 1, 2 of every system at the three zenith angles.
                std::vector<SatDef> sats;
                for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
                    for (int slot = 0; slot < 3; ++slot)
                        if (sys != GNSS_SYS_SBAS)
                            sats.push_back(sat_towards(ctl->station, sys, slot, 35.0 * slot, 75.0));
                Epoch(kSec + placement++, sats, GNSS_OBS_HDR_EPHEMERIS, GNSS_MAX_FRQ);
                ASSERT_EQ(ObsEnsureGeometry(ctl->cur, nullptr), 0);
                ASSERT_EQ(ObsRcvrPcvCorrection(ctl), 0);
                Combine();
                for (const ephtest::AtxFreqOffset& b : a.offsets) {
                    int sys = -1, f = -1;
                    if (!Index(b.freq, &sys, &f) || sys == GNSS_SYS_SBAS) continue;
                    for (int slot = 0; slot < 3; ++slot) {
                        const Sight v =
                            sight_of(ctl->station, sat_towards(ctl->station, sys, slot, 35.0 * slot, 75.0).pos);
                        const double pco = b.neu_m[0] * v.neu[0] + b.neu_m[1] * v.neu[1] + b.neu_m[2] * v.neu[2];
                        Expect(sys, slot, f, Pattern(a, b.freq, v.zenith) - pco,
                               a.type + " mode " + std::to_string(mode) + " " + b.freq + " zenith " +
                                   std::to_string(v.zenith));
                    }
                }
            }
        }
        AntennaRecFree(&rec);
        KX_RX_CloseAntex(&h);
    }
};

const std::string kSignAtx = MIRVO_TEST_DIR "/antenna_sign.atx";

// The hand-made file: a satellite antenna of every system but SBAS, with
// offsets that differ by frequency, and a receiver antenna calibrated on
// frequencies of every such system (its azimuth rows equal its non-azimuth
// row, so both receiver modes that use a pattern give it).
TEST_F(AntexSign, HandMadeFileGivesItsPatternsWithTheAntexSign) {
    for (unsigned flags : {0u, KX_EPH_SV_ATX_SHIFT_REF}) {
        SCOPED_TRACE(flags);
        Satellites(kSignAtx, flags);
    }
    EXPECT_EQ(compared, 2 * 3 * (3 + 2 + 5 + 4 + 6 + 2));
    Receivers(kSignAtx, {0, 1});
    EXPECT_EQ(compared, 2 * 3 * 22 + 2 * 3 * 17);
    EXPECT_GT(largest, 0.05);
    EXPECT_GT(largest_pattern, 0.005);
}

// The real files: every current satellite antenna (igs05: GPS and GLONASS;
// igs20-small: BeiDou, QZSS, NavIC) and every receiver antenna, the latter
// with the non-azimuth row (mode 1).
TEST_F(AntexSign, RealFilesGiveTheirPatternsWithTheAntexSign) {
    const std::string dir = std::string(MIRVO_SHARED_TESTDATA) + "/antex/";
    for (const char* name : {"igs05.atx", "igs20-small.atx"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + name;
        if (!std::ifstream(path)) GTEST_SKIP() << path << " absent";
        Satellites(path, 0);
        Receivers(path, {1});
    }
    std::printf("%d values compared, largest shift %.4f m, largest pattern %.4f m\n", compared, largest,
                largest_pattern);
    EXPECT_GT(compared, 1000);
    EXPECT_GT(largest_pattern, 0.005);
}

TEST_F(Corr, CorrectEpochTwiceChangesNothing) {
    Antennas();
    std::strcpy(ctl->blq_file, Blq("ONSA", 57.3958, 11.9264).c_str());
    Epoch(kSec, {sat_at(ctl->station, 0, 4, 0, 0), sat_at(ctl->station, 0, 9, 9000, -4000),
                 sat_at(ctl->station, 2, 11, -7000, 8000)});
    ASSERT_EQ(ObsCorrectEpoch(ctl, sv_ant), 0);
    // clang-format off
    const uint32_t bits = GNSS_OBS_HDR_GEOMETRY | GNSS_OBS_HDR_SOLID_TIDE | GNSS_OBS_HDR_OCEAN_LOADING |
                          GNSS_OBS_HDR_RELATIVITY | GNSS_OBS_HDR_DISPL_PROJECTED | GNSS_OBS_HDR_RCV_ANTENNA |
                          GNSS_OBS_HDR_WINDUP;
    // clang-format on
    EXPECT_EQ(Hdr()->flags & bits, bits);
    EXPECT_NE(Sat(0, 9)->displacement_corr, 0.0);
    const GnssObsEpoch* e = ctl->cur->epoch;
    const GnssObsHeader hdr = *e->header;
    std::vector<GnssObsSatRec> sats;
    std::vector<GnssObsFrqRec> frqs;
    std::vector<GnssObsSigRec> sigs;
    for (auto [sys, slot] : {std::pair{0, 4}, {0, 9}, {2, 11}}) {
        sats.push_back(*Sat(sys, slot));
        for (int f = 0; f < 2; ++f) {
            frqs.push_back(*Frq(sys, slot, f));
            sigs.push_back(*Sig(sys, slot, f));
        }
    }
    ASSERT_EQ(ObsCorrectEpoch(ctl, sv_ant), 0);
    EXPECT_EQ(std::memcmp(&hdr, e->header, sizeof hdr), 0);
    size_t i = 0, j = 0;
    for (auto [sys, slot] : {std::pair{0, 4}, {0, 9}, {2, 11}}) {
        EXPECT_EQ(std::memcmp(&sats[i++], Sat(sys, slot), sizeof(GnssObsSatRec)), 0);
        for (int f = 0; f < 2; ++f, ++j) {
            EXPECT_EQ(std::memcmp(&frqs[j], Frq(sys, slot, f), sizeof(GnssObsFrqRec)), 0);
            EXPECT_EQ(std::memcmp(&sigs[j], Sig(sys, slot, f), sizeof(GnssObsSigRec)), 0);
        }
    }
}

// A satellite whose body turns by 0.1 rad per second: its wind-up changes
// by several cycles over the pass.
TEST_F(Corr, WindupIsContinuousOverAPassAndRestartsAfterAGap) {
    const double rate = 0.1;
    auto run = [&](double t) {
        SatDef d = sat_at(ctl->station, 0, 4, 3000 + 2 * t, 1000 - t);
        d.yaw = rate * t;
        Epoch(kSec + t, {d});
        EXPECT_EQ(ObsCorrectEpoch(ctl, nullptr), 0);
        return Sat(0, 4)->windup;
    };
    double ref = 0.0, prev_wrapped = 0.0;
    for (int t = 0; t <= 300; ++t) {
        const double w = run(t);
        // Unwrapped reference from the values within half a cycle of 0.
        const GnssObsSatRec* s = Sat(0, 4);
        double north[3], west[3];
        for (int k = 0; k < 3; ++k) {
            north[k] = ctl->station->rot[k];
            west[k] = -ctl->station->rot[3 + k];
        }
        const double wrapped =
            phase_windup(s->state.pos, s->state.e_y, s->state.e_x, ctl->station->xyz, north, west, 0);
        ASSERT_LE(std::fabs(wrapped), 0.5);
        if (t == 0)
            ref = wrapped;
        else
            ref += wrapped - prev_wrapped - std::round(wrapped - prev_wrapped);
        prev_wrapped = wrapped;
        ASSERT_NEAR(w, ref, 1e-9) << t;
    }
    EXPECT_GT(std::fabs(ref), 2.0);  // crossed several cycle boundaries
    // After a gap of 120 s the wind-up starts anew within half a cycle of 0.
    const double w = run(420);
    EXPECT_LE(std::fabs(w), 0.5);
}

}  // namespace
