// Station and satellite corrections of an observation epoch over synthetic
// satellite states (no ephemeris evaluation): geometry, troposphere model,
// model range, ocean loading with the BLQ distance test, relativity,
// displacement projection, antenna values, phase wind-up and the fixed
// sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "antenna_fixture.h"
#include "ephemeris_testing/eph_test_util.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_steps.h"
#include "obsgen/obs_corrections.h"
#include "obsgen_testing/blq_block.h"
#include "ol/ol_station.h"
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
    // Opens and completes an epoch with a code and phase on frequencies 0 and
    // 1 of every satellite, then gives the satellites their states.
    void Epoch(double sec, const std::vector<SatDef>& sats, uint32_t hdr_flags = GNSS_OBS_HDR_EPHEMERIS) {
        ASSERT_EQ(ObsNextEpoch(ctl, 0, 0), 0);
        GnssObsSetEpochTime(int16_t(kWeek), sec, ctl->open->epoch->time);
        for (const SatDef& d : sats)
            for (int f = 0; f < 2; ++f) {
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
