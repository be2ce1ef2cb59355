// Debug output of the observation model: time stamps, CSV header and signal
// lines, the per-satellite trace lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gnss_base/tlw_leapsec_testing.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_debug.h"
#include "system/tlw_sys_clock.h"

namespace {

// 2020-01-04 23:59:54.5 UTC = GPS week 2087, 12.5 s (GPS - UTC = 18 s).
constexpr TLWUtcTime kUtc{1578182394, 500000000};

struct DebugFixture : ::testing::Test {
    // Members are built in the order they are declared and torn down in the reverse order.
    TLWLeapSecTableKeeper keep;
    TLWManualClock clock{0, kUtc};
    // Declared after clock, so it is built after and destroyed before the clock it points to. The
    // service clock then reads 12.5 s of GPS time, stamped as T000012.5.
    TLWClockScope scope{&clock};
    KXMVO_Control* ctl = nullptr;
    KXMVO_CsvSet* set = nullptr;
    void SetUp() override {
        ASSERT_EQ(KXMVONewCtl(&ctl, 1, 1), 0);
        // A temporary file lets Written read back exactly what was logged.
        ctl->debug = std::tmpfile();
        ASSERT_NE(ctl->debug, nullptr);
        ASSERT_EQ(KXMVONewCsvSet(&set), 0);
    }
    void TearDown() override {
        KXMVOFreeCsvSet(&set);
        KXMVOFclose(ctl->debug);
        // Nulled after closing, so the control holds no closed stream when it is freed.
        ctl->debug = nullptr;
        KXMVOFreeCtl(&ctl);
    }
    std::string Written() {
        // Buffered output has to reach the file, and rewind switches the update stream from
        // writing to reading.
        std::fflush(ctl->debug);
        std::rewind(ctl->debug);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, ctl->debug)) > 0) out.append(buf, n);
        // Rewinding again lets a later read start from the beginning.
        std::rewind(ctl->debug);
        return out;
    }
    // A GPS satellite record with every value of one signal line set.
    KXMVO_CsvRec* Rec(int sys, int slot) {
        // A reference into the set, so the new record is stored in its slot.
        KXMVO_CsvRec*& r = set->recs[sys][slot];
        EXPECT_EQ(KXMVONewCsvRec(&r), 0);
        // The mask bit marks the slot as present. 1ull keeps the shift valid for slots up to 63;
        // slot 35 is used below.
        set->masks[sys] |= 1ull << slot;
        r->week = 2087;
        r->sec = 12.5;
        r->sys = static_cast<uint8_t>(sys);
        r->slot = static_cast<uint8_t>(slot);
        r->azimuth = 123.456789;
        r->elevation = 45.5;
        r->range = 21000000.125;
        r->state.pos[0] = 15000000.0;
        r->state.pos[1] = -20000000.0;
        r->state.pos[2] = 5000000.0;
        r->clock = 1.23456;
        r->hr_clock = 0.01;
        r->orbit = -0.5;
        r->iono[0] = 21.5;
        r->iono[1] = 20.0;
        r->iono[2] = 1.0;
        r->iono[3] = 0.5;
        r->tropo = 2.5;
        r->rt = 0.1;
        r->grt = 0.05;
        r->ztd_dry = 2.3;
        r->ztd_wet = 0.1;
        r->std_dry = 2.2;
        r->std_wet = 0.15;
        r->windup = 0.25;
        r->relativity = 0.001;
        return r;
    }
};

TEST_F(DebugFixture, StampFromTheServiceClockAndHeaderLine) {
    // A null stream and mutex write nothing and still return 0.
    EXPECT_EQ(KXMVOLog(nullptr, nullptr, "nothing %d\n", 1), 0);
    // "%.3lf" prints 12.5 as 12.500 after the stamp.
    KXMVOLog(ctl->log_mutex, ctl->debug, "Gen2UseSt: %d-%.3lf\n", 2087, 12.5);
    KXMVODebugCsvHeader(set, ctl);
    EXPECT_EQ(Written(),
              "T000012.5: Gen2UseSt: 2087-12.500\n"
              "T000012.5: SSI,week,time,SAT,signal,wavelength(m),azimuth(deg),elevation(deg),range(m),X(m),Y(m),Z(m),"
              "LowRate clock (m),HighRate clock(m),orbit(m),CodeBias(m),PhaseBias(m),STEC total(m),STEC total(TECU),"
              "STEC GVI(TECU),STEC GSI(TECU),STEC RSI(TECU),STEC GRI(TECU),tropo(m),GT(m),RT(m),GRT(m),"
              "modelZTDdry(m),modelZTDwet(m),modelSTDdry(m),modelSTDwet(m),windup(cyc),relativity(m),"
              "solidEarthTide dN(m),solidEarthTide dE(m),solidEarthTide dU(m),solidEarthTide dX(m),"
              "solidEarthTide dY(m),solidEarthTide dZ(m),oceanLoading dN(m),oceanLoading dE(m),oceanLoading dU(m),"
              "oceanLoading dX(m),oceanLoading dY(m),oceanLoading dZ(m)\n");
}

TEST_F(DebugFixture, SignalLinesCodeAndPhaseOrPhaseOnly) {
    KXMVO_CsvRec* r = Rec(0, 4);
    // Bit 0 prints as 1C for GPS and as 1A for Galileo (see the E36 line).
    r->code_mask = r->phase_mask = 1u << 0;  // 1C
    r->wavelength[0] = 0.190293673;
    r->code_bias[0] = 0.25;
    r->phase_bias[0] = -0.125;
    r->stec_m[0] = 3.5;
    // Bit 14 prints as 2W. Having no code bit, its line leaves the code-bias field empty and
    // prints STEC as 0.000000.
    r->phase_mask |= 1u << 14;  // a phase-only signal
    r->wavelength[14] = 0.25;
    r->phase_bias[14] = 0.5;
    r->stec_m[14] = 9.0;  // not printed without a code term
    // Each line ends with 12 epoch columns of nine decimals: 0.01, ten zeros, then -0.002.
    set->epoch[0] = 0.01;
    set->epoch[11] = -0.002;
    // A GLONASS satellite skipped for its channel: a record, no signal lines.
    KXMVO_CsvRec* glo = Rec(1, 2);
    // Without code or phase bits the GLONASS record yields no line.
    glo->code_mask = glo->phase_mask = 0;
    KXMVODebugCsvWrite(set, ctl);
    std::string epoch_cols = ",0.010000000";
    for (int i = 0; i < 10; ++i) epoch_cols += ",0.000000000";
    epoch_cols += ",-0.002000000\n";
    // Slot 4 of GPS is printed as G05, the slot plus one.
    const std::string common_a = "T000012.5: SSI,2087,12.5,G05,";
    const std::string common_b =
        ",123.456789000,45.500000000,21000000.125000000,15000000.000000000,-20000000.000000000,5000000.000000000,"
        "  1.23456,0.01000,-0.50000,  ";
    const std::string terms =
        ",21.500000,20.000000,1.000000,0.500000,0.000000  ,2.500000,0.000000,0.100000,0.050000  ,2.300000,0.100000,"
        "2.200000,0.150000  ,0.250000000,0.001000000";
    const std::string want = common_a + "1C,0.190293673" + common_b + "0.250000,-0.125000  ,3.500000" + terms +
                             epoch_cols + common_a + "2W,0.250000000" + common_b + ",0.500000  ,0.000000" + terms +
                             epoch_cols;
    EXPECT_EQ(Written(), want);
}

TEST_F(DebugFixture, LinesOfAbsurdValuesAreCutInsideTheBuffer) {
    KXMVO_CsvRec* r = Rec(2, 35);
    r->code_mask = 1u << 0;
    r->range = 1e300;
    r->state.pos[0] = -1e300;
    r->orbit = 1e300;
    r->tropo = 1e300;
    for (double& v : set->epoch) v = 1e300;
    char small[64];
    // The line is cut to fit 64 bytes. The length returned matches the terminated string, so it is
    // at most 62.
    const int n = KXMVODebugCsvLine(r, 0, small, sizeof small);
    EXPECT_LE(n, 62);
    EXPECT_EQ(std::string(small).size(), static_cast<size_t>(n));
    // Signal 5 is in neither mask, so no line is written and the result is 0.
    EXPECT_EQ(KXMVODebugCsvLine(r, 5, small, sizeof small), 0);  // not in a mask
    KXMVODebugCsvWrite(set, ctl);
    const std::string out = Written();
    // The 11 characters of "T000012.5: " are followed by a line filling the buffer except for its
    // terminator, with the newline as its last character.
    EXPECT_EQ(out.size(), 11 + KXMVO_CSV_LINE_SIZE - 1);  // stamp, then the cut line with its newline
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.rfind("T000012.5: SSI,2087,12.5,E36,1A,", 0), 0u);
}

TEST_F(DebugFixture, SatelliteTraceLines) {
    Eph_SvState st{};
    st.iode = 45;
    st.iodc = 301;
    st.clk_bias = 1e-4;
    st.pos[0] = 1.0;
    st.vel[2] = -2.5;
    st.acc[1] = 0.125;
    const double iono[5] = {12.3456, 10.0, 1.0, 1.2, 0.1456};
    // System 1, slot 9 is R10. The IOD is printed IODC first (301,45). TXYZ begins with the clock
    // bias in metres: 1e-4 s × 299792458 m/s = 29979.2458.
    KXMVOLogSvx(ctl, 2087, 12.5, 1, 1, 9, &st);
    KXMVOLogElazr(ctl, 2087, 12.5, 1, 1, 9, 45.25, 270.5, 2.1e7);
    KXMVOLogTropo(ctl, 2087, 12.5, 1, 1, 9, 2.5, 2.3, 0.2);
    // Values are rounded to the printed decimals, for example 12.3456 to 12.346 and 0.1456 to
    // 0.146. The later arguments fill GEOM, O, the two C values and the three T values in order.
    KXMVOLogTerms(ctl, 2087, 12.5, 1, 1, 9, iono, 0.5, -0.25, 1.5, 0.01, 0.0, 0.1, 0.05);
    EXPECT_EQ(
        Written(),
        "T000012.5: SVX 2087-12.500 for Rcvr: <1> Sat: R10 IOD: 301,45 TXYZ     29979.2458         1.0000         "
        "0.0000         0.0000     0.0000     0.0000     0.0000    -2.5000   0.0000   0.0000   0.1250   0.0000\n"
        "T000012.5: ELAZR 2087-12.500 for Rcvr: <1> Sat: R10 ELAZR   45.250000  270.500000  21000000.0000\n"
        "T000012.5: TRP Tropo Corr 2087-12.500 for Rcvr: <1> Sat: R10 TD: 2.5000 DD: 2.3000 WD: 0.2000\n"
        "T000012.5: X 2087-12.500 for Rcvr: <1> Sat: R10 IONO:     12.346     10.000     1.000     1.200    0.146 "
        "GEOM:    0.500 O:   -0.250 C:    1.500    0.010 T:    0.000    0.100    0.050\n");
}

}  // namespace
