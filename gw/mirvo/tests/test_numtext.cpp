// Fixed-decimal number text and angle text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "mirvo/mirvo_numtext.h"

using mirvo::DmsFormat;
using mirvo::FormatDouble;
using mirvo::FormatInt;

TEST(NumText, FormatDoubleLayouts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Arguments follow FormatDouble's order: a decimals of -1 selects a general form with an
        // exponent, and a width of -1 or 0 adds no padding.
        int decimals, width;
        bool zeros, plus;
        double value;
        const char* text;
    } cases[] = {
        {2, -1, false, false, 0.9, "0.90"},
        {3, 9, true, false, -7.5, "-0007.500"},
        {0, 2, true, false, 7, "07"},
        {-1, -1, false, false, 0.5, "0.5"},
        {-1, -1, false, false, 1234567.0, "1.23457e+06"},
        {1, 6, false, true, 2.25, "  +2.2"},
        {1, 6, true, true, 2.5, "+002.5"},
        {1, -1, false, true, 2.5, "+2.5"},
        {2, 7, false, false, -3.14159, "  -3.14"},
        {1, 2, true, false, -123.0, "-123.0"},  // wider than the width
        {2, 5, false, false, nan, "  nan"},
        {2, 0, false, false, nan, "nan"},
        {2, -1, false, false, -inf, "-inf"},
        {2, 5, true, false, inf, "  inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDouble(c.decimals, c.width, c.zeros, c.plus, c.value), c.text) << c.value << " w=" << c.width;
}

TEST(NumText, FormatIntLayouts) {
    // A width of 2 with zeros pads 5 to "05"; without zeros, plus gives " +7", plus is not added
    // to a negative number, and INT_MIN is written in full.
    EXPECT_EQ(FormatInt(5, 9, 2, true, false), "05");
    EXPECT_EQ(FormatInt(2002, 0, 4, true, false), "2002");
    EXPECT_EQ(FormatInt(7, 0, 3, false, true), " +7");
    EXPECT_EQ(FormatInt(-7, 0, 4, true, false), "-007");
    EXPECT_EQ(FormatInt(-7, 0, -1, true, true), "-7");
    EXPECT_EQ(FormatInt(std::numeric_limits<int>::min(), 0, -1, false, false), "-2147483648");
}

TEST(NumText, DmsGoldens) {
    struct Case {
        int decimals;
        unsigned flags;
        double value;
        // flags selects hemisphere letters, separators, field widths and where the sign goes; the
        // cases fix the exact text for each combination used.
        const char* text;
    } cases[] = {
        {6, 0x6C5, 48.1173, "N4807.038000"},
        {6, 0x6C9, 11.516666, "E01130.999960"},
        {6, 0x6C9, -11.25, "W01115.000000"},
        {6, 0x6C5, -0.5, "S0030.000000"},
        {6, 0x6C9, 190, "W17000.000000"},
        {6, 0x6C9, -180, "E18000.000000"},
        {6, 0x6C9, -179.99999999999, "E18000.000000"},  // carry reaches 180: east
        {3, 0x2C7, 12.58875, "123519.500"},
        {2, 0x1CB, 12.5,
         "012\xC2\xB0"
         "30'00.00\""},
        {6, 0x6C5, 10.9999999999, "N1100.000000"},
        {3, 0x2C7, 23.9999999, "240000.000"},  // seconds carry into minutes and hours
        {3, 0x2C7, 1.0 / 3.0, "002000.000"},   // whole minutes do not leave 60 seconds
        // Without separators: one blank between the parts.
        {2, 0x001, 12.5, "12 30.00"},
        {1, 0x003, -12.5, "-12 30 00.0"},
        {1, 0x003, -0.5, "0 -30 00.0"},
        {1, 0x803, -0.5, "-0 30 00.0"},
        {1, 0x083, 12.5, "12d30m00.0s"},
        {1, 0x0A3, 12.5, "12d30m0.0s"},
        {3, 0x000, -2.5, "-2.500"},
        {3, 0x044, 2.5, "02.500"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DmsFormat::Enc(c.decimals, c.flags, c.value), c.text) << c.value << " flags=" << std::hex << c.flags;
    EXPECT_EQ(DmsFormat::Enc(3, 0x6C5, std::nan("")), "nan");
    EXPECT_EQ(DmsFormat::Enc(3, 0x6C5, -std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumText, DmsMinutesNeverReachSixty) {
    // Every latitude just below a whole degree rounds up into the degree.
    for (int d = 0; d < 90; ++d) {
        // Minutes come to 59.9999999994, which rounds to 60.000000 at six decimals and must carry,
        // so the minutes read "00" and the degrees go up by one, up to "N9000.000000" when d is
        // 89.
        const std::string t = DmsFormat::Enc(6, 0x6C5, d + 0.99999999999);
        // After the hemisphere letter, characters 1–2 are the degrees and 3–4 the whole minutes.
        EXPECT_EQ(t.substr(3, 2), "00") << t;
        EXPECT_EQ(std::stoi(t.substr(1, 2)), d + 1) << t;
    }
}
