#include "gnss_base/datum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const std::string kDefs = std::string(MIRVO_TEST_DIR) + "/datum_defs.txt";

std::string TempFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(Datum, ReadsThePairAndConvertsUnits) {
    GLOBAL_DATUM d{};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(read_datum_file(&d, kDefs.c_str(), "ITRF2014", "ETRF2000"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // found before the broken line
    EXPECT_STREQ(d.from, "ITRF2014");
    EXPECT_STREQ(d.to, "ETRF2000");
    EXPECT_EQ(d.t0, 2010.0);  // the first line of the pair only
    EXPECT_DOUBLE_EQ(d.dx, 0.0547);
    EXPECT_DOUBLE_EQ(d.dz, -0.0741);
    EXPECT_DOUBLE_EQ(d.rz, -16.632 * 4.8481368110953594e-9);
    EXPECT_DOUBLE_EQ(d.s, 0.212e-8);
    EXPECT_EQ(d.has_rates, 1);
    EXPECT_DOUBLE_EQ(d.dzdot, -0.0019);
    EXPECT_DOUBLE_EQ(d.rydot, 0.531 * 4.8481368110953594e-9);
    EXPECT_DOUBLE_EQ(d.sdot, 0.011e-8);

    ASSERT_EQ(read_datum_file(&d, kDefs.c_str(), "SHIFT", "LOCAL"), 0);
    EXPECT_EQ(d.has_rates, 0);
    EXPECT_EQ(d.dxdot, 0.0);
}

TEST(Datum, RefusedRequestsAndBadLines) {
    GLOBAL_DATUM d{};
    EXPECT_EQ(read_datum_file(&d, "/nonexistent/datum.txt", "A", "B"), -1);
    // Names compare case-sensitively: the lower-case line does not answer.
    ASSERT_EQ(read_datum_file(&d, kDefs.c_str(), "TURN", "LOCAL"), 0);
    EXPECT_EQ(d.rz, 1000 * 4.8481368110953594e-9);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_datum_file(&d, kDefs.c_str(), "NONE", "LOCAL"), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "error in datum file <" + kDefs + "> line 9 (line ignored)\n");

    // A name the 32-character record cannot hold is refused, never copied.
    ::testing::internal::CaptureStdout();
    const int long_from = read_datum_file(&d, kDefs.c_str(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "LOCAL");
    const int long_to = read_datum_file(&d, kDefs.c_str(), "ITRF2014", std::string(32, 'E').c_str());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(long_from, -2);
    EXPECT_EQ(long_to, -2);

    // Only line lacks S=: message with its number, then -2.
    const std::string path = TempFile("datum_no_s.txt", "# x\nFROM=A TO=B T0=2020 DX=1 DY=2 DZ=3 RX=0 RY=0 RZ=0\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_datum_file(&d, path.c_str(), "A", "B"), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "error in datum file <" + path + "> line 2 (line ignored)\n");

    // Numbers that are not finite make the line an error, never a NaN position.
    const std::string path_nan =
        TempFile("datum_nan.txt", "FROM=A TO=B T0=2020 DX=nan DY=1e400 DZ=3 RX=0 RY=0 RZ=0 S=0\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_datum_file(&d, path_nan.c_str(), "A", "B"), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error in datum file <" + path_nan + "> line 1 (line ignored)\n");

    // Overlong lines, a 63-character name and binary bytes are read safely.
    std::string text = std::string(5000, 'x') + "\n" + "FROM=" + std::string(63, 'N') +
                       "Z TO=B T0=1 DX=1 DY=1 DZ=1 RX=1 RY=1 RZ=1 S=1\n";
    text += std::string("\x01\xff\x00garbage\n", 11);
    text += "FROM=A TO=B T0=2020 DX=1 DY=2 DZ=3 RX=0 RY=0 RZ=0 S=0\n";
    const std::string path2 = TempFile("datum_noise.txt", text);
    ::testing::internal::CaptureStdout();
    const int rc = read_datum_file(&d, path2.c_str(), "A", "B");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_DOUBLE_EQ(d.dz, 0.03);
    std::remove(path.c_str());
    std::remove(path2.c_str());
}

TEST(Datum, HelmertSimpleCases) {
    GLOBAL_DATUM d{};
    d.dx = 1.0;  // DX=100 cm
    const double p[3] = {4027893.6719, 307045.9064, 4919475.1704};
    double out[3], shift[3];
    EXPECT_EQ(datum_helmert(&d, p, out, shift, 2020.0), 0);
    EXPECT_DOUBLE_EQ(out[0], p[0] + 1.0);
    EXPECT_EQ(out[1], p[1]);
    EXPECT_EQ(shift[0], 1.0);

    GLOBAL_DATUM r{};
    r.rz = 1000 * DATUM_MAS_TO_RAD;
    const double eq[3] = {6378137.0, 0.0, 0.0};
    datum_helmert(&r, eq, out, nullptr, 2020.0);
    EXPECT_NEAR(out[1], 30.92, 0.005);
    EXPECT_NEAR(out[0], eq[0], 1e-9);

    // Rates: none at T0; one year's worth at T0 + 1.
    GLOBAL_DATUM w{};
    w.t0 = 2010.0;
    w.has_rates = 1;
    w.dx = 0.01;
    w.dxdot = 0.002;
    w.sdot = 1e-9;
    datum_helmert(&w, eq, nullptr, shift, 2010.0);
    EXPECT_DOUBLE_EQ(shift[0], 0.01);
    datum_helmert(&w, eq, nullptr, shift, 2011.0);
    EXPECT_DOUBLE_EQ(shift[0], 0.012 + 1e-9 * eq[0]);
    w.has_rates = 0;
    datum_helmert(&w, eq, nullptr, shift, 2011.0);
    EXPECT_DOUBLE_EQ(shift[0], 0.01);
}

TEST(Datum, HelmertMatchesIndependentComputation) {
    // Goldens from an independent 14-parameter Helmert transformation (position-vector
    // convention, full rotation matrices, parameters grown to epoch 2024.5); they agree
    // with the small-angle form to well below a micrometre.
    GLOBAL_DATUM d{};
    ASSERT_EQ(read_datum_file(&d, kDefs.c_str(), "ITRF2014", "ETRF2000"), 0);
    struct Case {
        double in[3], out[3];
    };
    const Case cases[] = {
        {{4027893.6719, 307045.9064, 4919475.1704}, {4027894.213447, 307045.348212, 4919474.740098}},
        {{-2353614.128, -4641385.447, 3676976.500}, {-2353614.385394, -4641385.145905, 3676976.551272}},
        {{6378137.0, 0.0, 0.0}, {6378137.079845, -0.806091, -0.657923}},
    };
    for (const Case& c : cases) {
        double out[3];
        datum_helmert(&d, c.in, out, nullptr, 2024.5);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.out[i], 2e-6) << i;
    }
}

}  // namespace
