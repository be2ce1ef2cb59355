// NMEA GGA and ZDA records: splitting, parsing, checksums, writing.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>

#include "mirvo/mirvo_conv.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo_nmea_fields.h"

using namespace mirvo;

namespace {

// kGga splits into 15 fields; the last, "*77", holds the empty station id followed by the
// checksum. Both sentences verify, as checked below.
const char kGga[] = "$GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*77";
const char kZda[] = "$GPZDA,201530.00,04,07,2002,00,00*60";

// The split's return code is dropped; only the fields matter to the helpers.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> f;
    NmeaSplitFields(line, ',', &f);
    return f;
}

// Replaces the text between the commas of field i and fixes the checksum.
std::string WithField(const std::string& sentence, size_t i, const std::string& value) {
    // Cuts at '*' so the old checksum is not a field, then pads with empty fields when i lies past
    // the end.
    auto f = Split(sentence.substr(0, sentence.find('*')));
    f.resize(std::max(f.size(), i + 1));
    f[i] = value;
    std::string s;
    for (size_t k = 0; k < f.size(); ++k) s += (k ? "," : "") + f[k];
    // Appends a fresh "*hh\r\n", so the result ends in CRLF. For example, WithField(kGga, 3, "S")
    // turns N into S with a matching checksum.
    NmeaChecksum(s);
    return s;
}

// Compute derives the signed degrees and the height from the parsed text fields.
GGARecord ParseGga(const std::string& line) {
    GGARecord r;
    GGARecord::Parse(Split(line), &r);
    r.Compute();
    return r;
}

}  // namespace

// Return codes: 1 for blank or empty input, which clears the vector; 2 for a comment line, kept as
// one field without its leading blanks; 0 otherwise. A trailing empty field is kept, trailing
// whitespace and CRLF are stripped, '#' after text is plain data, and a space separator merges
// runs of spaces.
TEST(Nmea, SplitFields) {
    std::vector<std::string> f{"old"};
    EXPECT_EQ(NmeaSplitFields("   ", ',', &f), 1);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(NmeaSplitFields("", ',', &f), 1);
    EXPECT_EQ(NmeaSplitFields("  # comment", ',', &f), 2);
    EXPECT_EQ(f, std::vector<std::string>({"# comment"}));
    EXPECT_EQ(NmeaSplitFields("a,,b,", ',', &f), 0);
    EXPECT_EQ(f, std::vector<std::string>({"a", "", "b", ""}));
    EXPECT_EQ(NmeaSplitFields("  x,y#z \r\n", ',', &f), 0);
    EXPECT_EQ(f, std::vector<std::string>({"x", "y#z"}));
    EXPECT_EQ(NmeaSplitFields("a   b c", ' ', &f), 0);
    EXPECT_EQ(f, std::vector<std::string>({"a", "b", "c"}));
    EXPECT_EQ(NmeaSplitFields(kGga, ',', &f), 0);
    EXPECT_EQ(f.size(), 15u);
}

// The checksum covers what follows '$', so "$" alone gives 00.
TEST(Nmea, ChecksumAppendAndVerify) {
    std::string s = "$GPGGA";
    NmeaChecksum(s);
    EXPECT_EQ(s, "$GPGGA*56\r\n");
    std::string one = "$";
    NmeaChecksum(one);
    EXPECT_EQ(one, "$*00\r\n");
    // Cross-check: every sentence built here verifies, with either hex case.
    EXPECT_EQ(NmeaVerifyChecksum(s), 0);
    EXPECT_EQ(NmeaVerifyChecksum(kGga), 0);
    EXPECT_EQ(NmeaVerifyChecksum(kZda), 0);
    EXPECT_EQ(NmeaVerifyChecksum("$GPXYZ,a*5f"), NmeaVerifyChecksum("$GPXYZ,a*5F"));
    // Verification returns 0 for a match in either hex case and also when there is no checksum. It
    // returns -1 for a wrong digit, a single digit, a non-hex digit, three digits, or a line that
    // is only the checksum.
    EXPECT_EQ(NmeaVerifyChecksum("$GPGGA,1"), 0);  // no checksum: nothing to verify
    for (const char* bad : {"$GPGGA*57", "$GPGGA*5", "$GPGGA*5G", "$GPGGA*560", "*56"})
        EXPECT_EQ(NmeaVerifyChecksum(bad), -1) << bad;
}

// Sentences are checked in place up to a length and as a rebuilt line
// beyond it: on both sides a right checksum passes and a wrong one refuses.
TEST(Nmea, ChecksumOfShortAndLongSentences) {
    // The lengths include the neighbours 179 and 180 and values well below and above them.
    for (const size_t idLength : {size_t{0}, size_t{150}, size_t{179}, size_t{180}, size_t{400}}) {
        std::string body =
            "$GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," + std::string(idLength, '5');
        NmeaChecksum(body);
        // Drops the CRLF added by NmeaChecksum, so good ends in the two hex digits.
        const std::string good = body.substr(0, body.size() - 2);
        GGARecord r;
        EXPECT_NO_THROW(GGARecord::Parse(Split(good), &r)) << idLength;
        EXPECT_EQ(r.refStationId, std::string(idLength, '5'));
        std::string bad = good;
        // Replaces the last hex digit with a different digit, making the checksum wrong.
        bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
        EXPECT_ANY_THROW(GGARecord::Parse(Split(bad), &r)) << idLength;
        // A checksum cut to one digit must be refused at every length.
        std::string noDigits = good.substr(0, good.size() - 1);
        EXPECT_ANY_THROW(GGARecord::Parse(Split(noDigits), &r)) << idLength;
    }
}

TEST(Nmea, GgaGolden) {
    const GGARecord r = ParseGga(kGga);
    EXPECT_EQ(r.tag, "$GNGGA");
    // 12:35:19 is 12*3600 + 35*60 + 19 = 45319 s. Latitude 4807.038 is 48 + 7.038/60 = 48.1173.
    // Height is 545.4 + 46.9 = 592.3.
    EXPECT_DOUBLE_EQ(r.timeOfDay, 45319.0);
    EXPECT_NEAR(r.latitude, 48.1173, 1e-12);
    EXPECT_NEAR(r.longitude, 11.0 + 31.0 / 60.0, 1e-12);
    EXPECT_NEAR(r.height, 592.3, 1e-9);
    EXPECT_EQ(r.quality, 1);
    EXPECT_EQ(r.satellites, 8);
    EXPECT_DOUBLE_EQ(r.hdop, 0.9);
    EXPECT_EQ(r.refStationId, "");
    EXPECT_EQ(r.checksum, "*77");

    // Both S and a lower-case w flip the sign.
    const GGARecord sw = ParseGga(WithField(WithField(kGga, 3, "S"), 5, "w"));
    EXPECT_LT(sw.latitude, 0);
    EXPECT_LT(sw.longitude, 0);
}

TEST(Nmea, GgaRefusals) {
    // The checksum in the sentence is verified; "*47" is wrong for this line.
    std::string wrong = kGga;
    wrong.replace(wrong.size() - 2, 2, "47");
    EXPECT_ANY_THROW(ParseGga(wrong));
    // A hemisphere that is a wrong letter, empty or two letters is refused.
    for (const char* hemi : {"X", "", "NN"}) EXPECT_ANY_THROW(ParseGga(WithField(kGga, 3, hemi))) << hemi;
    // An empty altitude is specifically a BadConversion.
    EXPECT_THROW(ParseGga(WithField(kGga, 9, "")), BadConversion);  // empty altitude
    // The tag must be exactly a GGA tag; a longer tag or another sentence type is refused.
    EXPECT_ANY_THROW(ParseGga(WithField(kGga, 0, "$GPGGAX")));
    EXPECT_ANY_THROW(ParseGga(WithField(kGga, 0, "$GPGSA")));
    // A time, latitude or longitude too short for its hhmmss, ddmm or dddmm layout is refused.
    EXPECT_ANY_THROW(ParseGga(WithField(kGga, 1, "12351")));
    EXPECT_ANY_THROW(ParseGga(WithField(kGga, 2, "480")));
    EXPECT_ANY_THROW(ParseGga(WithField(kGga, 4, "0113")));
    // 14 fields fail; a sixteenth field is ignored.
    auto f = Split(kGga);
    // Removing the last field leaves 14, which is refused.
    f.pop_back();
    GGARecord r;
    EXPECT_ANY_THROW(GGARecord::Parse(f, &r));
    // The sixteenth field is ignored, which leaves field 14 as "0042" with no '*', so it splits as
    // in the sentence below.
    EXPECT_EQ(ParseGga(WithField(WithField(kGga, 14, "0042"), 15, "extra")).refStationId, "0");
    // Without a checksum: a last field of three characters or more is taken.
    const GGARecord plain = ParseGga("$GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,0000");
    EXPECT_EQ(plain.refStationId, "0");
    EXPECT_EQ(plain.checksum, "000");
    // An empty last field is too short to hold a checksum and is refused.
    EXPECT_ANY_THROW(ParseGga("$GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    // Empty optional fields.
    const GGARecord sparse = ParseGga(WithField(WithField(WithField(WithField(kGga, 6, ""), 7, ""), 8, ""), 11, ""));
    // Empty quality, satellite and HDOP fields read as -1. An empty geoid separation leaves the
    // height equal to the altitude.
    EXPECT_EQ(sparse.quality, -1);
    EXPECT_EQ(sparse.satellites, -1);
    EXPECT_EQ(sparse.hdop, -1.0);
    EXPECT_NEAR(sparse.height, 545.4, 1e-9);
}

// Positions at and beyond the limits of the globe and of a rover's height:
// each beyond one is refused with what is wrong, so that it can never place
// the reference station.
TEST(Nmea, GgaPositionLimits) {
    struct Case {
        std::vector<std::pair<size_t, const char*>> fields;  // replaced in kGga
        const char* refusal;                                 // nullptr: accepted
        double lat, lon, height;                             // when accepted
    };
    const double lat0 = 48.1173, lon0 = 11.0 + 31.0 / 60.0, h0 = 592.3;
    // Height is altitude plus separation: 19990 + 10 is accepted, 19990 + 10.5 is refused, and
    // 1e308 + 1e308 overflows to inf even though each part is finite.
    const std::vector<Case> cases = {
        // Latitude: degrees up to 90, minutes below 60, at most 90 in all.
        {{{2, "9000.0000"}}, nullptr, 90.0, lon0, h0},
        {{{2, "9000.0000"}, {3, "S"}}, nullptr, -90.0, lon0, h0},
        {{{2, "8959.9999"}}, nullptr, 89.0 + 59.9999 / 60.0, lon0, h0},
        {{{2, "0059.9999"}}, nullptr, 59.9999 / 60.0, lon0, h0},
        {{{2, "9000.0001"}}, "latitude out of range (90 deg 00.0001 min)", 0, 0, 0},
        {{{2, "9100.0000"}}, "latitude out of range (91 deg 00.0000 min)", 0, 0, 0},
        {{{2, "99999999.9999"}}, "latitude out of range (99 deg 999999.9999 min)", 0, 0, 0},
        {{{2, "4860.0000"}}, "latitude out of range (48 deg 60.0000 min)", 0, 0, 0},
        {{{2, "48-0.5"}}, "latitude out of range (48 deg -0.5 min)", 0, 0, 0},
        {{{2, "-107.0"}}, "latitude out of range (-1 deg 07.0 min)", 0, 0, 0},
        {{{2, "48nan"}}, "latitude not finite (nan)", 0, 0, 0},
        {{{2, "481e999"}}, "latitude not finite (1e999)", 0, 0, 0},
        // Longitude: degrees up to 180, minutes below 60, at most 180 in all.
        {{{4, "18000.0000"}, {5, "W"}}, nullptr, lat0, -180.0, h0},
        {{{4, "17959.9999"}}, nullptr, lat0, 179.0 + 59.9999 / 60.0, h0},
        {{{4, "18000.0001"}}, "longitude out of range (180 deg 00.0001 min)", 0, 0, 0},
        {{{4, "18100.0000"}}, "longitude out of range (181 deg 00.0000 min)", 0, 0, 0},
        {{{4, "01160.0000"}}, "longitude out of range (11 deg 60.0000 min)", 0, 0, 0},
        {{{4, "011inf"}}, "longitude not finite (inf)", 0, 0, 0},
        // Height (altitude plus geoid separation): -1000 m to 20000 m.
        {{{9, "20000"}, {11, ""}}, nullptr, lat0, lon0, 20000.0},
        {{{9, "19990"}, {11, "10"}}, nullptr, lat0, lon0, 20000.0},
        {{{9, "-1000"}, {11, ""}}, nullptr, lat0, lon0, -1000.0},
        {{{9, "20000.01"}, {11, ""}}, "height out of range (20000.010 m)", 0, 0, 0},
        {{{9, "19990"}, {11, "10.5"}}, "height out of range (20000.500 m)", 0, 0, 0},
        {{{9, "-1000.01"}, {11, ""}}, "height out of range (-1000.010 m)", 0, 0, 0},
        {{{9, "1e308"}, {11, "1e308"}}, "height out of range (inf m)", 0, 0, 0},
        {{{9, "nan"}}, "altitude not finite (nan)", 0, 0, 0},
        {{{9, "-inf"}}, "altitude not finite (-inf)", 0, 0, 0},
        {{{9, "1e400"}}, "altitude not finite (1e400)", 0, 0, 0},
        {{{11, "infinity"}}, "geoid separation not finite (infinity)", 0, 0, 0},
    };
    // Accepted cases are compared with their values. A refused case must throw NmeaRangeError with
    // exactly the expected text; any other exception fails the test, and no exception at all is
    // reported as acceptance.
    for (const Case& c : cases) {
        std::string line = kGga;
        for (const auto& [i, v] : c.fields) line = WithField(line, i, v);
        if (!c.refusal) {
            const GGARecord r = ParseGga(line);
            EXPECT_NEAR(r.latitude, c.lat, 1e-12) << line;
            EXPECT_NEAR(r.longitude, c.lon, 1e-12) << line;
            EXPECT_NEAR(r.height, c.height, 1e-9) << line;
            continue;
        }
        try {
            ParseGga(line);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const NmeaRangeError& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal) << line;
        }
    }
    // Text that is no number at all stays a plain conversion failure.
    EXPECT_THROW(ParseGga(WithField(kGga, 9, "1.2.3")), BadConversion);
    EXPECT_THROW(ParseGga(WithField(kGga, 2, "48ab")), BadConversion);
}

TEST(Nmea, ZdaGoldenAndRefusals) {
    ZDARecord z;
    ZDARecord::Parse(Split(kZda), &z);
    z.Compute();
    EXPECT_EQ(z.day, 4);
    EXPECT_EQ(z.month, 7);
    EXPECT_EQ(z.year, 2002);
    EXPECT_EQ(z.zoneHours, 0);
    EXPECT_EQ(z.zoneMinutes, 0);
    // 20:15:30 is 20*3600 + 15*60 + 30 = 72930 s.
    EXPECT_DOUBLE_EQ(z.timeOfDay, 72930.0);  // 20:15:30

    ZDARecord e;
    // The "00,00" and "," parts XOR to the same value, so *60 still matches with the zone fields
    // emptied; empty zones read as -1.
    ZDARecord::Parse(Split("$GPZDA,201530.00,04,07,2002,,*60"), &e);
    e.Compute();
    EXPECT_EQ(e.zoneHours, -1);
    EXPECT_EQ(e.zoneMinutes, -1);

    // A wrong checksum, an empty day, too few fields and the wrong tag are each refused.
    EXPECT_ANY_THROW(ZDARecord::Parse(Split("$GPZDA,201530.00,04,07,2002,00,00*61"), &e));
    EXPECT_THROW(ZDARecord::Parse(Split(WithField(kZda, 2, "")), &e), BadConversion);
    EXPECT_ANY_THROW(ZDARecord::Parse(Split("$GPZDA,201530.00,04,07,2002,00"), &e));
    EXPECT_ANY_THROW(ZDARecord::Parse(Split(WithField(kZda, 0, "$GPGGA")), &e));
}

TEST(Nmea, WriteRoundTrips) {
    for (const std::string& line : {std::string(kGga), WithField(WithField(kGga, 3, "S"), 14, "0042"),
                                    std::string("$GPGGA,000000,0000.0000,N,00000.0000,E,0,,,0,M,,M,,*6D")}) {
        std::vector<std::string> f = Split(line);
        GGARecord r;
        GGARecord::Parse(f, &r);
        std::ostringstream os;
        GGARecord::Write(os, r);
        std::string expect = line.substr(0, line.find('*'));
        NmeaChecksum(expect);
        // NmeaChecksum already ends expect in CRLF, so Write is expected to emit two line endings;
        // the ZDA check below expects the same.
        EXPECT_EQ(os.str(), expect + "\r\n") << line;
        // The written sentence parses again into the same record.
        GGARecord again;
        GGARecord::Parse(Split(os.str()), &again);
        EXPECT_EQ(again.refStationId, r.refStationId);
        // After re-parsing, only the station id and the latitude minutes are compared.
        EXPECT_EQ(again.latMinutes, r.latMinutes);
    }
    ZDARecord z;
    ZDARecord::Parse(Split(kZda), &z);
    std::ostringstream os;
    ZDARecord::Write(os, z);
    EXPECT_EQ(os.str(), std::string(kZda) + "\r\n\r\n");
}

TEST(Nmea, BuildGpgga) {
    std::string s = "old";
    BuildGpgga(&s, 4, 6, 45319.5, 48.5, -11.25, 100.0, 45.0, 2.0);
    // Quality 4, 6 satellites, and 45319.5 s written as 123519.500. The latitude 48.5 becomes
    // 4830.000000 N and -11.25 becomes 01115.000000 W. The height argument is written as the
    // altitude field and 45 as the separation. The old contents of s are replaced.
    EXPECT_EQ(s, "$GPGGA,123519.500,4830.000000,N,01115.000000,W,4,6,2.00,100.000,M,45.000,M,,*4C\r\n");
    // The time of day is taken modulo one day; the sentence parses back.
    BuildGpgga(&s, 1, 12, 86400.0 + 3723.25, -33.8688, 151.2093, 58.0, 22.0, 0.8);
    // 86400 + 3723.25 wraps to 3723.25 s, which is 01:02:03.250.
    EXPECT_EQ(s.substr(0, 18), "$GPGGA,010203.250,");
    const GGARecord r = ParseGga(s);
    EXPECT_NEAR(r.latitude, -33.8688, 1e-8);
    EXPECT_NEAR(r.longitude, 151.2093, 1e-8);
    // The parsed height adds the separation back: 58 + 22 = 80.
    EXPECT_NEAR(r.height, 80.0, 1e-9);
    EXPECT_EQ(r.satellites, 12);
}

// The direct reading of field numbers against the stream conversions: the
// same value to the bit, or the same refusal, for the plain texts it takes
// and the texts it hands on.
template <typename T, typename Fast, typename General>
void ExpectSameReading(const std::string& text, Fast fast, General general) {
    // Both readings always run, so each side's refusal can be compared.
    bool fastRefused = false;
    bool generalRefused = false;
    T a{};
    T b{};
    try {
        a = fast(text);
    } catch (const BadConversion&) {
        fastRefused = true;
    }
    try {
        b = general(text);
    } catch (const BadConversion&) {
        generalRefused = true;
    }
    // Both must refuse, or neither.
    ASSERT_EQ(fastRefused, generalRefused) << "'" << text << "'";
    // Doubles are compared by bit pattern, so 0.0 against -0.0 counts as a difference and two
    // identical NaNs count as equal, which a floating-point comparison would not do.
    if constexpr (std::is_same_v<T, double>)
        EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << "'" << text << "'";
    else
        EXPECT_EQ(a, b) << "'" << text << "'";
}

TEST(Nmea, FieldNumbersReadAsTheStreamConversions) {
    const auto fastInt = [](const std::string& t) { return NmeaFieldInt(t); };
    const auto generalInt = [](const std::string& t) { return convToInt(t); };
    const auto fastNumber = [](const std::string& t) { return NmeaFieldNumber(t); };
    const auto generalNumber = [](const std::string& t) { return convToDouble(t); };
    // The texts cover the int limits and one past them, signs alone, embedded or surrounding
    // whitespace, hex, exponents, inf and nan, overlong mantissas, and 9007199254740993, which is
    // 2^53 + 1 and not exactly representable.
    const char* const texts[] = {"",
                                 "0",
                                 "7",
                                 "08",
                                 "12",
                                 "-0",
                                 "+5",
                                 "-17",
                                 "999999999",
                                 "-999999999",
                                 "1000000000",
                                 "2147483647",
                                 "2147483648",
                                 "-2147483648",
                                 "99999999999",
                                 "00000000012",
                                 "+",
                                 "-",
                                 "1a",
                                 "a1",
                                 " 12",
                                 "12 ",
                                 "1 2",
                                 "0x1A",
                                 "1.5",
                                 "-1.",
                                 "5.",
                                 ".5",
                                 "-.5",
                                 "+.5",
                                 "0.0",
                                 "-0.0",
                                 "4807.038",
                                 "01131.000",
                                 "545.4",
                                 "-46.9",
                                 "0.9",
                                 "00.00",
                                 "59.999999999999999",
                                 "1e3",
                                 "1E-3",
                                 "inf",
                                 "nan",
                                 "1e999",
                                 "+-1",
                                 "--1",
                                 "1..2",
                                 "1.2.3",
                                 "\t3.25",
                                 "3.25\r",
                                 "12,5",
                                 "0.000000000000000000000000000001",
                                 "123456789012345678901234567890123.5",
                                 "9007199254740993",
                                 "9007199254740993.0",
                                 "0.1000000000000000055511151231257827"};
    for (const char* t : texts) {
        ExpectSameReading<int>(t, fastInt, generalInt);
        ExpectSameReading<double>(t, fastNumber, generalNumber);
    }
    // Coordinates, heights and times as receivers write them, many digits.
    std::mt19937_64 rng(54);
    std::uniform_real_distribution<double> value(-20000.0, 20000.0);
    std::uniform_int_distribution<int> decimals(0, 12);
    for (int i = 0; i < 20000; ++i) {
        char text[64];
        // Between 0 and 12 decimals for values in ±20000.
        std::snprintf(text, sizeof text, "%.*f", decimals(rng), value(rng));
        ExpectSameReading<double>(text, fastNumber, generalNumber);
        // rng() % 2000000001 lies in 0 to 2e9, so after subtracting 1e9 the integer is from -1e9
        // to 1e9.
        std::snprintf(text, sizeof text, "%d", static_cast<int>(rng() % 2000000001) - 1000000000);
        ExpectSameReading<int>(text, fastInt, generalInt);
    }
}
