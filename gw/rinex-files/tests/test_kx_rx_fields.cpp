/*
 * Checks the fixed-width field readers and the line helpers against tables of cases. Each case
 * gives a field string, the width to read, the expected return code (0 or -1) and, on success, the
 * value. Before each call the output is set to a -777 sentinel, so each case also shows whether
 * the reader leaves the output alone when it rejects a field. The cases cover blank fields, a sign
 * apart from its digits, strings that end before the width, trailing CR/LF, D and E exponents, and
 * integer or floating overflow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rinex_files/kx_rx_fields.h"

namespace {

// One table row; integer cases keep their value as a double and cast it back, and value is only
// compared when rc is 0.
struct FieldCase {
    const char* field;
    int width;
    int rc;
    double value;
};

TEST(KxRxFields, IntegerFields) {
    // clang-format off
    const FieldCase cases[] = {
        {"   -12",        6,  0, -12},
        {"  - 12",        6,  0, -12},
        {"    12  ",      8,  0, 12},
        {"  1 2 ",        6, -1, 0},
        {"     -",        6, -1, 0},
        {"      ",        6,  0, 0},
        {"  +7",          6,  0, 7},           // string end inside the field
        {"   42\r\n",     8,  0, 42},
        {"  12x",         6, -1, 0},
        {"  ab",          6, -1, 0},
        {"123456",        3,  0, 123},         // only width characters count
        {"2147483647",   10,  0, 2147483647.0},
        {"-2147483648",  11,  0, -2147483648.0},
        {"2147483648",   10, -1, 0},           // overflow is malformed
        {"99999999999999999999", 20, -1, 0},
    };
    // clang-format on
    for (const FieldCase& c : cases) {
        int v = -777;
        EXPECT_EQ(KX_RX_ReadIntField(c.field, c.width, &v), c.rc) << "[" << c.field << "]";
        // On failure the expected value is still the sentinel, so a reader that stored a partial
        // result before rejecting the field fails this check.
        EXPECT_EQ(v, c.rc == 0 ? static_cast<int>(c.value) : -777) << "[" << c.field << "]";
    }
}

TEST(KxRxFields, FloatFields) {
    // clang-format off
    const FieldCase cases[] = {
        {"  3.10",     6,  0, 3.1},
        {" 1.5D+02",   8,  0, 150},
        {"  -.5",      5,  0, -0.5},
        {"   1.E",     6, -1, 0},
        {"     -",     6,  0, 0},
        {"  0.0E5",    7,  0, 0},
        {"  2.5",      8,  0, 2.5},       // string end inside the field
        {" 1.25e-2",   8,  0, 0.0125},
        {"  1.0 x",    7, -1, 0},
        {"  - 4.0",    7,  0, -4},
        {" 1e999",     6, -1, 0},         // overflows to infinity: malformed
        {" nan",       4, -1, 0},
        {" inf",       4, -1, 0},
        {"   12.5000  ", 12, 0, 12.5},
    };
    // clang-format on
    for (const FieldCase& c : cases) {
        double v = -777;
        EXPECT_EQ(KX_RX_ReadFloatField(c.field, c.width, &v), c.rc) << "[" << c.field << "]";
        // EXPECT_DOUBLE_EQ allows a few ulps, so a value such as 3.1 parsed from text can match
        // the literal.
        EXPECT_DOUBLE_EQ(v, c.rc == 0 ? c.value : -777) << "[" << c.field << "]";
    }
}

TEST(KxRxFields, StripAndCut) {
    char line[] = "   G01     END OF HEADER   \r\n";
    KX_RX_StripLine(line);
    EXPECT_STREQ(line, "   G01     END OF HEADER");
    char tab[] = "ab\t  \n";
    KX_RX_StripLine(tab);
    EXPECT_STREQ(tab, "ab\t");
    char empty[] = "";
    KX_RX_StripLine(empty);
    EXPECT_STREQ(empty, "");
    char field[] = "BLOCK IIA   G01";
    // Width 12 keeps "BLOCK IIA   ", and the expected result also has the trailing blanks removed.
    KX_RX_CutField(field, 12);
    EXPECT_STREQ(field, "BLOCK IIA");
}

}  // namespace
