/*
 * Tests cover the observation worker's control: loading satellite antenna files for each required
 * PCV mode through JudgeSvAtx and CheckAtxModeSwitch, and the per-epoch warning while those
 * antennas are missing. They also cover writing network residuals into a virtual station's
 * observations, disabling satellites that lack required terms, the error codes of
 * GetCurrentObsCtl, and snapshot calls made without a control. Ctl builds a KXMVOCtl with a new
 * control, an allocated antenna table and a built-in fetcher set up per case. ResidualEpoch wires
 * three GPS satellites to station records and term rows through the one receiver state that the
 * residual and disabling calls read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "mirvo/mirvo_kxmvo_ctl.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_obsmodel.h"
#include "obsgen/kxmvo_usestate.h"
#include "obsgen/kxmvo_vrs.h"
#include "vrs_epoch_fixture.h"

namespace mirvo {
namespace {

// This fixture holds satellite antennas only; kMissing names a file that does not exist.
const std::string kFixture = MIRVO_TEST_DIR "/sv_only_fixture.atx";
const std::string kMissing = MIRVO_TEST_DIR "/no_such_antenna_file.atx";

struct Ctl {
    KXMVOCtl k;
    Ctl(const std::string& name, bool given, int fetchResult = 0) {
        KXMVONewCtl(&k.ctl, 1, 1);
        // The antenna table is allocated before any load, so table_entries can count it even when
        // nothing was loaded.
        k.ReallocSvAnts();
        k.fetcher = std::make_shared<BuiltinAtxFileFetcher>();
        k.fetcher->fileName = name;
        k.fetcher->nameGiven = given ? 1 : 0;
        k.fetcher->fetchResult = fetchResult;
    }
    // This counts the non-null antenna slots over every system. It is positive after a successful
    // load and 0 right after a re-allocation.
    int table_entries() const {
        int n = 0;
        for (int g = 0; g < KXMVO_SV_SYS; ++g)
            for (int i = 0; i < KXMVO_SV_SLOTS; ++i) n += k.ctl->sv_ants[g][i] != nullptr;
        return n;
    }
};

// In a case, a status of 0 stands for "any negative status". A loaded mode of -1 or -2 marks a
// failed load for mode 1 or 2, and line is a substring expected on standard error, with nullptr
// meaning none is checked.
struct AtxCase {
    const char* what;
    std::string file;
    bool given;
    int fetchResult;
    int mode;
    int first;   // the first snapshot's judgement
    int later;   // every later one
    int status;  // antenna status after the load
    int loaded;  // loaded mode after the load
    const char* line;
};

// Reading the failures: a given file that is missing is judged -77 in mode 2 and -88 in mode 1,
// with loaded modes -2 and -1. A failing built-in file in mode 1 is still judged 0, so epochs go
// on. Mode 2 with no name and a fetch result of -1 gives -77 and status -1.
TEST(KxmvoCtlAtx, AntennaModes) {
    // clang-format off
    const AtxCase cases[] = {
        {"mode 0 reads nothing",          kMissing, true,  0,  0, 0,   0,   1,   0,  nullptr},
        {"mode 1, failed built-in",       "",       false, -1, 1, 0,   0,   1,   1,  "DBG: PCV0 mode without SV ATX file\n"},
        {"mode 1, NONE",                  "NONE",   true,  0,  1, 0,   0,   1,   1,  "DBG: PCV0 mode without SV ATX file\n"},
        {"mode 2, NONE",                  "NONE",   true,  0,  2, 0,   0,   2,   2,  "DBG: ATX PCV mode with null-PCV active\n"},
        {"mode 2, IGNORE",                "IGNORE", true,  0,  2, 0,   0,   2,   2,  "DBG: ATX PCV mode with null-PCV active\n"},
        {"mode 2, file",                  kFixture, true,  0,  2, 0,   0,   1,   2,  nullptr},
        {"mode 1, file",                  kFixture, true,  0,  1, 0,   0,   1,   1,  nullptr},
        {"mode 2, file that fails",       kMissing, true,  0,  2, -77, -77, 0,  -2,  "WARNING: degraded bcs. wrong SV ATX PCV mode, -2 != 2\n"},
        {"mode 1, file that fails",       kMissing, true,  0,  1, -88, -88, 0,  -1,  "WARNING: degraded bcs. wrong SV ATX PCV mode, -1 != 1\n"},
        {"mode 1, built-in that fails",   kMissing, false, 0,  1, 0,   0,   0,  -1,  "load failed, rc="},
        {"mode 2, no file at all",        "",       false, -1, 2, -77, -77, -1, -2,  nullptr},
    };
    // clang-format on
    for (const AtxCase& c : cases) {
        Ctl t(c.file, c.given, c.fetchResult);
        t.k.quiet = 0;
        testing::internal::CaptureStderr();
        const int first = t.k.JudgeSvAtx(c.mode);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(first, c.first) << c.what;
        // Here 0 in the table means the status must only be negative, which is checked next.
        if (c.status != 0) {
            EXPECT_EQ(t.k.atxStatus, c.status) << c.what;
        }
        if (c.status == 0) {
            EXPECT_LT(t.k.atxStatus, 0) << c.what;
        }
        EXPECT_EQ(t.k.atxLoadedMode, c.loaded) << c.what;
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
        }
        // Only a successful load of the fixture must fill the table.
        if (c.file == kFixture) {
            EXPECT_GT(t.table_entries(), 0) << c.what;
        }
        // Mode 0 needs no file, so nothing may be loaded.
        if (c.mode == 0) {
            EXPECT_EQ(err.find("loading"), std::string::npos) << c.what;
        }
        // The same required mode: no reload, the same judgement.
        testing::internal::CaptureStderr();
        t.k.CheckAtxModeSwitch(c.mode);
        EXPECT_EQ(t.k.JudgeSvAtx(c.mode), c.later) << c.what;
        const std::string again = testing::internal::GetCapturedStderr();
        EXPECT_EQ(again.find("loading"), std::string::npos) << c.what;
        EXPECT_EQ(again.find("switch"), std::string::npos) << c.what;
    }
}

// After loading for mode 1, a switch to mode 2 resets the status to 0 and re-allocates an empty
// table. The next JudgeSvAtx(2) then reloads at once instead of waiting for another snapshot.
TEST(KxmvoCtlAtx, ModeSwitchReloadsAtTheSameSnapshot) {
    Ctl t(kFixture, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.k.JudgeSvAtx(1), 0);
    t.k.CheckAtxModeSwitch(2);
    EXPECT_EQ(t.k.atxStatus, 0);
    EXPECT_EQ(t.table_entries(), 0);  // table re-allocated
    EXPECT_EQ(t.k.JudgeSvAtx(2), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DBG: AtxSvMode switch to 2 required\n"), std::string::npos) << err;
    EXPECT_NE(err.find("flags=0"), std::string::npos) << err;
    EXPECT_EQ(t.k.atxLoadedMode, 2);
    EXPECT_GT(t.table_entries(), 0);

    // A failed load is retried only when the required mode changes.
    Ctl f(kMissing, true);
    // The same mode 2 keeps the failed status. The switch to mode 0 ends it: the next judgement is
    // 0, and the status is 1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.k.JudgeSvAtx(2), -77);
    f.k.CheckAtxModeSwitch(2);
    EXPECT_LT(f.k.atxStatus, 0);
    f.k.CheckAtxModeSwitch(0);
    EXPECT_EQ(f.k.JudgeSvAtx(0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.k.atxStatus, 1);
}

// After each epoch's observations the worker warns while the satellite
// antennas are missing: before anything was loaded, and after a failed load
// of the built-in file, which lets the epochs go on; never after a load, nor
// in mode 0, which needs no file.
TEST(KxmvoCtlAtx, EpochWarnsWhileTheSatelliteAntennasAreMissing) {
    // clang-format off
    const struct { const char* what; std::string file; bool given; int mode; bool warned; } rows[] = {
        {"nothing loaded yet",              kFixture, true,  -1, true},
        {"built-in that fails, epochs on",  kMissing, false, 1,  true},
        {"file loaded",                     kFixture, true,  1,  false},
        {"mode 0",                          kMissing, true,  0,  false},
    };
    // clang-format on
    for (const auto& r : rows) {
        Ctl t(r.file, r.given);
        testing::internal::CaptureStderr();
        if (r.mode >= 0) {
            EXPECT_EQ(t.k.JudgeSvAtx(r.mode), 0) << r.what;
        }
        testing::internal::GetCapturedStderr();
        // A use state in the current slot: the epoch itself finds no states.
        t.k.ctl->ring_size = KXMVO_DEFAULT_RING;
        t.k.ctl->slots = static_cast<KXMVO_UseState**>(std::calloc(KXMVO_DEFAULT_RING, sizeof(KXMVO_UseState*)));
        ASSERT_NE(t.k.ctl->slots, nullptr);
        ASSERT_EQ(KXMVONewUseState(&t.k.ctl->slots[0], 1), 0);
        t.k.ctl->n_snapshots = 1;
        t.k.ctl->cur_idx = 0;
        const double pos[3] = {0.84, 0.2, 500.0};
        uint32_t flags = 0;
        testing::internal::CaptureStderr();
        // Only the -3 case is ruled out; the other return codes do not matter here.
        EXPECT_NE(t.k.UseSt2Obs(GpsTime{2200, 0.0}, pos, 0, &flags, false), -3) << r.what;
        const std::string err = testing::internal::GetCapturedStderr();
        // The warning carries the current atxStatus. The looser search on the next check also
        // ensures no warning is printed with some other status.
        const std::string line = "WARNING: degraded bcs. SV ATX PCV missing, " + std::to_string(t.k.atxStatus) + "\n";
        EXPECT_EQ(err.find(line) != std::string::npos, r.warned) << r.what << ": " << err;
        EXPECT_EQ(err.find("SV ATX PCV missing") != std::string::npos, r.warned) << r.what << ": " << err;
    }
}

// The virtual station's epoch with satellites G01, G02, G03; the station
// holds records for G01 and G02 only.
struct ResidualEpoch {
    VrsEpoch ve{2200, 345600.0};
    // There are only two station records, so slot 2's row entry stays null and that satellite has
    // no station record.
    KXMVO_VrsSat sat[2]{};
    KXMVO_VrsSat* gpsRow[64]{};
    KXMVO_VrsSat** rows[7]{};
    KXMVO_VrsStation vrs{};
    KXMVO_SatTerms terms[3]{};
    KXMVO_SatTerms* gpsTerms[64]{};
    KXMVO_SatTerms** termRows[7]{};
    KXMVO_RcvrState rs{};

    ResidualEpoch() {
        for (int i = 0; i < 3; ++i) ve.AddSat(GNSS_SYS_GPS, i);
        for (int i = 0; i < 2; ++i) {
            sat[i].tropo.hydro = 2.0 + i;
            sat[i].tropo.wet = 0.1 + i;
            // The totals are G01 2.0 + 0.1 = 2.1 and G02 3.0 + 1.1 = 4.1.
            sat[i].tropo.t0 = sat[i].tropo.hydro + sat[i].tropo.wet;
            gpsRow[i] = &sat[i];
        }
        rows[GNSS_SYS_GPS] = gpsRow;
        vrs.sats = rows;
        for (int i = 0; i < 3; ++i) gpsTerms[i] = &terms[i];
        termRows[GNSS_SYS_GPS] = gpsTerms;
        rs.vrs = &vrs;
        rs.terms = termRows;
        rs.obs = &ve.ctl;
    }
    // A copy of the iterator is used, so selecting never moves ve.it; nullptr is returned when the
    // slot cannot be selected.
    GnssObsSatRec* Sat(int slot) {
        GnssObsIter it = ve.it;
        return GnssObsSelectSat(&it, 0, GNSS_SYS_GPS, slot) == 0 ? GnssObsSatObs(&it) : nullptr;
    }
    // k indexes the GPS signal list from vrs_signals, and its frequency and signal pick the code
    // observation.
    double Code(int slot, int k) {
        const std::vector<VrsSignal> s = vrs_signals(GNSS_SYS_GPS);
        GnssObsIter it = ve.it;
        GnssObsSelectSig(&it, 0, GNSS_SYS_GPS, slot, s[size_t(k)].frq, s[size_t(k)].sig);
        return GnssObsSigObs(&it)->code;
    }
};

TEST(KxmvoCtlResiduals, FillsKeepEachOthersValues) {
    ResidualEpoch r;
    SsrNetResidualsSet set;
    // G01 and G03 get ionosphere entries; G02 gets none.
    set.sats[SsrNetResidualsSet::SatKey(GNSS_SYS_GPS, 0)] = {1, {}, 0.04};
    set.sats[SsrNetResidualsSet::SatKey(GNSS_SYS_GPS, 2)] = {1, {}, 0.09};  // no station record
    set.tropo[0] = {1, {}, 0.0001, 0.05};
    set.tropo[2] = {1, {}, 0.0004, -0.02};
    // This stale value must be wiped by ClearNetResiduals, since G02 is later expected to hold 0
    // there.
    r.Sat(1)->net_residuals[2] = 9.0f;  // left over from an earlier epoch
    r.Sat(1)->flags |= KXMVO_SAT_NET_RESIDUALS;
    const double code0 = r.Code(0, 0);

    KXMVOCtl k;
    k.ClearNetResiduals(&r.rs);
    EXPECT_EQ(k.FillIonoResidual2Obs(&set, &r.rs), 0);
    EXPECT_EQ(k.FillTropoResidual2Obs(&set, &r.rs, true), 0);

    const GnssObsSatRec* g1 = r.Sat(0);
    EXPECT_TRUE(g1->flags & KXMVO_SAT_NET_RESIDUALS);
    EXPECT_FLOAT_EQ(g1->net_residuals[2], 0.2f);  // the ionosphere survives the troposphere fill
    const double dry = 2.0, total = 2.1;
    // The expected value for G01 is hypot(0.01 × 2.0, 0.02 × 2.1) = hypot(0.02, 0.042) ≈ 0.0465.
    // The code shifts by 0.05 × 2.0 − 0.02 × 2.1 = 0.058, and the ionosphere entry 0.04 appears as
    // 0.2.
    EXPECT_FLOAT_EQ(g1->net_residuals[0], float(std::hypot(0.01 * dry, 0.02 * total)));
    EXPECT_NEAR(r.Code(0, 0) - code0, 0.05 * dry - 0.02 * total, 1e-7);

    const GnssObsSatRec* g2 = r.Sat(1);  // troposphere only
    EXPECT_TRUE(g2->flags & KXMVO_SAT_NET_RESIDUALS);
    EXPECT_FLOAT_EQ(g2->net_residuals[2], 0.0f);
    EXPECT_GT(g2->net_residuals[0], 0.0f);

    // G03 has an ionosphere entry but no station record, so neither fill writes to it.
    const GnssObsSatRec* g3 = r.Sat(2);  // no station record: nothing
    EXPECT_FALSE(g3->flags & KXMVO_SAT_NET_RESIDUALS);
    EXPECT_FLOAT_EQ(g3->net_residuals[0], 0.0f);
    EXPECT_FLOAT_EQ(g3->net_residuals[2], 0.0f);

    // Without apply the observations stay.
    const double before = r.Code(1, 1);
    // With apply false, the code observation must stay as it was.
    k.FillTropoResidual2Obs(&set, &r.rs, false);
    EXPECT_EQ(r.Code(1, 1), before);
}

TEST(KxmvoCtlEpoch, IncompleteSatellitesAndCurrentControl) {
    ResidualEpoch r;
    const uint32_t all = KXMVO_TERM_ORBIT | KXMVO_TERM_CLOCK | KXMVO_TERM_PHASE_BIAS;
    // G01 has every required term, G02 lacks the phase bias, and G03 has an extra one. Against the
    // required set, only G02 is disabled and n is 1.
    r.terms[0].flags = all;
    r.terms[1].flags = all & ~KXMVO_TERM_PHASE_BIAS;
    r.terms[2].flags = all | KXMVO_TERM_GRID_IONO;
    KXMVOCtl k;
    k.debugLevel = 2;
    int n = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(k.DisableIncompleteSvs(&r.rs, all, &n), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(r.Sat(0)->flags & KXMVO_SAT_DISABLED);
    EXPECT_TRUE(r.Sat(1)->flags & KXMVO_SAT_DISABLED);
    EXPECT_FALSE(r.Sat(2)->flags & KXMVO_SAT_DISABLED);
    EXPECT_NE(err.find("DBG: disabled incomplete G02 flt_flags=0003/0013\n"), std::string::npos) << err;

    ObsCtl* out = &r.ve.ctl;
    // The error codes come in order: -1 for a null output pointer, -80 with the output cleared
    // when there are no receiver states, -81 for a state without observations, -82 for an empty
    // control, and 0 with the pointer set once the state holds the epoch's control.
    EXPECT_EQ(k.GetCurrentObsCtl(0, nullptr), -1);
    EXPECT_EQ(k.GetCurrentObsCtl(0, &out), -80);
    EXPECT_EQ(out, nullptr);
    auto* rs = static_cast<KXMVO_RcvrState*>(std::calloc(1, sizeof(KXMVO_RcvrState)));
    k.rcvrStates.push_back(rs);
    EXPECT_EQ(k.GetCurrentObsCtl(0, &out), -81);
    ObsCtl empty{};
    rs->obs = &empty;
    EXPECT_EQ(k.GetCurrentObsCtl(0, &out), -82);
    rs->obs = &r.ve.ctl;
    EXPECT_EQ(k.GetCurrentObsCtl(0, &out), 0);
    EXPECT_EQ(out, &r.ve.ctl);
    rs->obs = nullptr;  // not the control's to free
}

// This KXMVOCtl never gets a control from KXMVONewCtl, so Gen2UseSt returns -2 and UseSt2Obs
// returns -3.
TEST(KxmvoCtlEpoch, SnapshotWithoutControl) {
    KXMVOCtl k;
    EXPECT_EQ(k.Gen2UseSt(GpsTime{2200, 0.0}, nullptr, true), -2);
    const double pos[3] = {0.8, 0.1, 300.0};
    uint32_t f = 0;
    EXPECT_EQ(k.UseSt2Obs(GpsTime{2200, 0.0}, pos, 0, &f, false), -3);
}

}  // namespace
}  // namespace mirvo
