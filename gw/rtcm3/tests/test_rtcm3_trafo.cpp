// Transformation message decoders: frames written from field tables with
// known codes decode to the scaled values, a length one byte off is refused,
// the edge cases of each message, and real captures checked against a small
// independent field reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rtcm3/rtcm3_trafo.h"
#include "rtcm3_test_util.h"
#include "rtcm3_trafo_test_util.h"

namespace {

using rtcm3_test::BitReader;
using rtcm3_test::BitWriter;
using rtcm3_test::Bytes;

// Radians per arcsecond. The decoders store angles in radians, so each expected angle is its
// arcsecond value times this factor.
constexpr double kArcsec = 1.0 / 206264.80624709636;  // rad
// Radians per degree, used the same way for the projection angles and the local rotation.
constexpr double kDeg = 1.0 / 57.29577951308232;      // rad

// The common head of 1021 and 1022 up to the names.
BitWriter head_7p(int msg) {
    BitWriter w;
    // The names add 10 character bytes, each name led by a 5-bit count. The length check in
    // SevenParameterSets counts these bytes apart from the 52 or 65 bytes of other fields.
    w.put(12, msg).text("ETRF89").text("DHDN");
    // sys, utilized, plate, computation, height, validity area
    w.put(8, 5).put(10, 0x21).put(5, 7).put(4, msg == 1022 ? 3 : 1).put(2, 2);
    // The validity area is in 2-arcsecond units: latitude -1234 becomes -2468", longitude 5678
    // becomes 11356", and extensions 100 and 200 become 200" and 400".
    w.put(19, -1234).put(20, 5678).put(14, 100).put(14, 200);
    // Translations are in millimetres: 12345 decodes to 12.345 m and -23456 to -23.456 m.
    w.put(23, 12345).put(23, -23456).put(23, 345);
    // Rotations are in 0.00002" steps (-1000000 gives -20", 30 gives 0.0006"). The 25-bit scale is
    // in 0.00001 ppm (-123456 gives -1.23456 ppm).
    w.put(32, -1000000).put(32, 2000000).put(32, 30).put(25, -123456);
    // Only 1022 carries the rotation point, as three 35-bit millimetre codes (4027893700 gives
    // 4027893.7 m). For 1021 the test expects rot_point to stay zero.
    if (msg == 1022) w.put(35, 4027893700).put(35, 307045600).put(35, -4919475200);
    // Ellipsoid axes are millimetre offsets. Major 8137000 gives 6370000 + 8137.000 = 6378137.0 m,
    // and minor 6752314 gives 6350000 + 6752.314 m. The final two 3-bit codes are horizontal and
    // vertical quality.
    w.put(24, 8137000).put(25, 6752314).put(24, 8137000).put(25, 6752314).put(3, 2).put(3, 5);
    return w;
}

TEST(RtcmTrafo, SevenParameterSets) {
    for (int msg : {1021, 1022}) {
        SCOPED_TRACE(msg);
        const BitWriter w = head_7p(msg);
        // Both decoders fill the same RTCM_TRAFO7P, so one loop body checks them through a
        // function pointer.
        auto dec = msg == 1021 ? RTCM_1021_TO_TRAFO7P : RTCM_1022_TO_TRAFO7P;
        RTCM_TRAFO7P t{};
        // 0 means success. The refusals in this file are -100 for a bad preamble, -200 for a
        // length that does not match the fields, and -300 for a wrong message number or an empty
        // payload.
        ASSERT_EQ(dec(&t, w.frame().data()), 0);
        EXPECT_STREQ(t.source_name, "ETRF89");
        EXPECT_STREQ(t.target_name, "DHDN");
        EXPECT_EQ(t.sys_ident, 5);
        EXPECT_EQ(t.utilized_msgs, 0x21);
        EXPECT_EQ(t.plate_number, 7);
        EXPECT_EQ(t.computation_ind, msg == 1022 ? 3 : 1);
        EXPECT_EQ(t.height_ind, 2);
        EXPECT_DOUBLE_EQ(t.lat_origin, -2468 * kArcsec);
        EXPECT_DOUBLE_EQ(t.lon_origin, 11356 * kArcsec);
        EXPECT_DOUBLE_EQ(t.lat_extension, 200 * kArcsec);
        EXPECT_DOUBLE_EQ(t.lon_extension, 400 * kArcsec);
        EXPECT_DOUBLE_EQ(t.translation[0], 12.345);
        EXPECT_DOUBLE_EQ(t.translation[1], -23.456);
        EXPECT_DOUBLE_EQ(t.translation[2], 0.345);
        EXPECT_DOUBLE_EQ(t.rotation[0], -20.0 * kArcsec);
        EXPECT_DOUBLE_EQ(t.rotation[1], 40.0 * kArcsec);
        EXPECT_DOUBLE_EQ(t.rotation[2], 0.0006 * kArcsec);
        EXPECT_DOUBLE_EQ(t.scale_ppm, -1.23456);
        EXPECT_DOUBLE_EQ(t.rot_point[0], msg == 1022 ? 4027893.7 : 0.0);
        EXPECT_DOUBLE_EQ(t.rot_point[2], msg == 1022 ? -4919475.2 : 0.0);
        EXPECT_DOUBLE_EQ(t.source_major, 6378137.0);
        EXPECT_NEAR(t.target_minor, 6356752.314, 1e-9);
        EXPECT_EQ(t.horiz_quality, 2);
        EXPECT_EQ(t.vert_quality, 5);
        // Names + 52 (1021) or + 65 (1022) bytes; one byte off either way.
        EXPECT_EQ(w.frame()[2], 10 + (msg == 1021 ? 52 : 65));
        // Both directions give -200, so the stated length must match the fields exactly; being
        // long enough is not sufficient.
        EXPECT_EQ(dec(&t, w.frame(1).data()), -200);
        EXPECT_EQ(dec(&t, w.frame(-1).data()), -200);
    }
}

BitWriter residuals(int msg, int mean_h, int mean_n) {
    // 1024 describes a planar grid in metres and 1023 an ellipsoidal one in arcseconds. Only the
    // head fields differ in width.
    const bool plane = msg == 1024;
    BitWriter w;
    // System ident 8, followed by the horizontal and vertical shift indicators, both set.
    w.put(12, msg).put(8, 8).put(1, 1).put(1, 1);
    // Planar head: origin in 10 m steps (-500000 gives -5000000 m), extensions in 10 m (60 gives
    // 600 m), mean shifts in 0.01 m (-5 gives -0.05 m). Ellipsoidal head: origin and extensions in
    // 0.5" (346135 gives 173067.5", 100 gives 50"), mean shifts in 0.001" (-5 gives -0.005").
    if (plane)
        w.put(25, -500000).put(26, 3000000).put(12, 50).put(12, 60).put(10, mean_n).put(10, 100);
    else
        w.put(21, 346135).put(22, 114769).put(12, 100).put(12, 200).put(8, mean_n).put(8, 7);
    // The 15-bit mean height code is in centimetres and decodes with its sign reversed, so 100
    // gives -1.0 m.
    w.put(15, mean_h);
    // Sixteen points of three 9-bit codes each. Point 15 carries 7, 14 and 25, which decode to
    // 0.007 m (or 7 × 0.00003"), 0.014 m, and -0.025 m in height after the sign reversal.
    for (int i = 0; i < 16; ++i) w.put(9, i - 8).put(9, 2 * i - 16).put(9, 3 * i - 20);
    // Two 2-bit interpolation methods, two 3-bit qualities, then the 16-bit MJD, which the decoder
    // keeps as the raw day number.
    w.put(2, 1).put(2, 2).put(3, 3).put(3, 4).put(16, 60000);
    return w;
}

TEST(RtcmTrafo, ResidualGrids) {
    for (int msg : {1023, 1024}) {
        SCOPED_TRACE(msg);
        const bool plane = msg == 1024;
        // Both decoders fill RTCM_TRAFORES, and grid_kind tells the two apart afterwards.
        auto dec = plane ? RTCM_1024_TO_TRAFORES : RTCM_1023_TO_TRAFORES;
        const BitWriter w = residuals(msg, 100, -5);
        RTCM_TRAFORES r{};
        ASSERT_EQ(dec(&r, w.frame().data()), 0);
        EXPECT_EQ(r.grid_kind, plane ? 1 : 0);
        EXPECT_EQ(r.sys_ident, 8);
        EXPECT_EQ(r.horiz_shift_ind, 1);
        EXPECT_EQ(r.vert_shift_ind, 1);
        EXPECT_EQ(r.horiz_interp, 1);
        EXPECT_EQ(r.vert_interp, 2);
        EXPECT_EQ(r.horiz_quality, 3);
        EXPECT_EQ(r.vert_quality, 4);
        EXPECT_EQ(r.mjd, 60000u);
        // Mean height shift +1.00 m in the message is stored as -1.00.
        EXPECT_DOUBLE_EQ(r.mean_height_shift, -1.0);
        if (plane) {
            EXPECT_DOUBLE_EQ(r.origin[0], -5000000.0);
            EXPECT_DOUBLE_EQ(r.origin[1], 30000000.0);
            EXPECT_DOUBLE_EQ(r.extension[1], 600.0);
            EXPECT_DOUBLE_EQ(r.mean_shift[0], -0.05);
            EXPECT_DOUBLE_EQ(r.mean_shift[1], 1.0);
            EXPECT_DOUBLE_EQ(r.points[15][0], 0.007);
            EXPECT_DOUBLE_EQ(r.points[15][1], 0.014);
        } else {
            EXPECT_DOUBLE_EQ(r.origin[0], 173067.5 * kArcsec);
            EXPECT_DOUBLE_EQ(r.origin[1], 57384.5 * kArcsec);
            EXPECT_DOUBLE_EQ(r.extension[0], 50 * kArcsec);
            EXPECT_DOUBLE_EQ(r.mean_shift[0], -0.005);
            EXPECT_DOUBLE_EQ(r.mean_shift[1], 0.007);
            EXPECT_DOUBLE_EQ(r.points[15][0], 7 * 0.00003);
            EXPECT_DOUBLE_EQ(r.points[15][1], 14 * 0.00003);
        }
        EXPECT_DOUBLE_EQ(r.points[0][2], 0.020);  // code -20, sign reversed
        EXPECT_DOUBLE_EQ(r.points[15][2], -0.025);
        // 1023 takes 578 bits and 1024 takes 590 bits, which round up to 73 and 74 bytes.
        EXPECT_EQ(w.frame()[2], plane ? 74 : 73);
        EXPECT_EQ(dec(&r, w.frame(1).data()), -200);
        EXPECT_EQ(dec(&r, w.frame(-1).data()), -200);
    }
}

BitWriter proj_1025(int type) {
    BitWriter w;
    // Angles are in 1.1e-8 degree steps (-1000000000 gives -11°). The 30-bit scale is 0.993 + code
    // × 1e-11, so 700000000 gives 1.0. Easting and northing are in millimetres. The total of 196
    // bits rounds to 25 bytes.
    w.put(12, 1025).put(8, 3).put(6, type).put(34, 4363636364).put(35, -1000000000);
    w.put(30, 700000000).put(36, 500000000).put(35, -1000);
    return w;
}
// Type 4 is the one the 1026 decoder accepts in these tests. Type 7 is refused in
// ProjectionTypeTheMessageDoesNotCarry.
BitWriter proj_1026(int type = 4) {
    BitWriter w;
    // False origin and two standard parallels, all in 1.1e-8°: 4000000000 gives 44°, 900000000
    // gives 9.9°, 4100000000 gives 45.1°, 4200000000 gives 46.2°. The 234 bits round to 30 bytes.
    w.put(12, 1026).put(8, 4).put(6, type).put(34, 4000000000).put(35, 900000000).put(34, 4100000000);
    w.put(34, 4200000000).put(36, 600000000).put(35, 200000);
    return w;
}
BitWriter proj_1027() {
    BitWriter w;
    // Type 7 with the rectification flag set, then centre latitude and longitude (1000000000 gives
    // 11°).
    w.put(12, 1027).put(8, 5).put(6, 7).put(1, 1).put(34, 4363636364).put(35, 1000000000);
    // Azimuth -2000000000 gives -22°. The 26-bit skew 30000000 gives 0.33°. Scale is 0.993 +
    // 699600000 × 1e-11 = 0.999996. The centre is 700000 m and -5 m. The 258 bits round to 33
    // bytes.
    w.put(35, -2000000000).put(26, 30000000).put(30, 699600000).put(36, 700000000).put(35, -5000);
    return w;
}

TEST(RtcmTrafo, Projections) {
    RTCM_PROJECTION p{};
    ASSERT_EQ(RTCM_1025_TO_PROJECTION(&p, proj_1025(1).frame().data()), 0);
    EXPECT_EQ(p.sys_ident, 3);
    EXPECT_EQ(p.type, 1);
    EXPECT_DOUBLE_EQ(p.lat_origin, 4363636364 * 1.1e-8 * kDeg);
    EXPECT_DOUBLE_EQ(p.lon_origin, -11.0 * kDeg);
    EXPECT_DOUBLE_EQ(p.scale, 1.0);
    EXPECT_DOUBLE_EQ(p.easting, 500000.0);
    EXPECT_DOUBLE_EQ(p.northing, -1.0);

    RTCM_PROJECTION q{};
    ASSERT_EQ(RTCM_1026_TO_PROJECTION(&q, proj_1026().frame().data()), 0);
    EXPECT_EQ(q.type, 4);
    EXPECT_DOUBLE_EQ(q.lat_false_origin, 44.0 * kDeg);
    EXPECT_DOUBLE_EQ(q.lon_false_origin, 9.9 * kDeg);
    EXPECT_DOUBLE_EQ(q.lat_sp1, 45.1 * kDeg);
    EXPECT_DOUBLE_EQ(q.lat_sp2, 46.2 * kDeg);
    EXPECT_DOUBLE_EQ(q.easting, 600000.0);
    EXPECT_DOUBLE_EQ(q.northing, 200.0);

    RTCM_PROJECTION o{};
    ASSERT_EQ(RTCM_1027_TO_PROJECTION(&o, proj_1027().frame().data()), 0);
    EXPECT_EQ(o.type, 7);
    EXPECT_EQ(o.rectification, 1);
    EXPECT_DOUBLE_EQ(o.azimuth, -22.0 * kDeg);
    EXPECT_DOUBLE_EQ(o.skew_angle, 0.33 * kDeg);
    EXPECT_DOUBLE_EQ(o.scale, 0.993 + 699600000 * 1e-11);
    EXPECT_DOUBLE_EQ(o.easting_centre, 700000.0);
    EXPECT_DOUBLE_EQ(o.northing_centre, -5.0);

    // Lengths 25, 30 and 33 bytes; one off either way.
    struct Case {
        BitWriter w;
        // All three projection decoders share this signature, so one table drives the length
        // checks.
        int (*dec)(RTCM_PROJECTION*, const uint8_t*);
        int len;
    };
    const Case cases[] = {{proj_1025(1), RTCM_1025_TO_PROJECTION, 25},
                          {proj_1026(), RTCM_1026_TO_PROJECTION, 30},
                          {proj_1027(), RTCM_1027_TO_PROJECTION, 33}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.w.frame()[2], c.len);
        EXPECT_EQ(c.dec(&p, c.w.frame(1).data()), -200);
        EXPECT_EQ(c.dec(&p, c.w.frame(-1).data()), -200);
    }
}

TEST(RtcmTrafo, ProjectionTypeTheMessageDoesNotCarry) {
    // 1025 refuses types 4, 7 and above 11 with the system and type stored.
    for (int type : {4, 7, 12}) {
        RTCM_PROJECTION p{};
        // The refusal uses the same -300 as a wrong message number. sys_ident and type are already
        // written when the type is refused, while the angles keep their zeroed start.
        EXPECT_EQ(RTCM_1025_TO_PROJECTION(&p, proj_1025(type).frame().data()), -300) << type;
        EXPECT_EQ(p.sys_ident, 3);
        EXPECT_EQ(p.type, type);
        EXPECT_EQ(p.lat_origin, 0.0);
    }
    // Types 0 and 11 are the ends of the range the 1025 decoder accepts.
    for (int type : {0, 11}) {
        RTCM_PROJECTION p{};
        EXPECT_EQ(RTCM_1025_TO_PROJECTION(&p, proj_1025(type).frame().data()), 0) << type;
    }
    RTCM_PROJECTION p{};
    // A 1026 frame with type 7 is refused the same way, and the type is still left in the record.
    EXPECT_EQ(RTCM_1026_TO_PROJECTION(&p, proj_1026(7).frame().data()), -300);
    EXPECT_EQ(p.type, 7);
    EXPECT_EQ(RTCM_1027_TO_PROJECTION(&p, proj_1025(1).frame().data()), -300);  // other number
}

TEST(RtcmTrafo, LocalTransformation) {
    BitWriter w;
    // Shifts are in millimetres (-1234567 gives -1234.567 m). Rotation is in 5e-8° steps
    // (-36000000 gives -1.8°). Scale is 0.00001 ppm added to 1 (1500000 gives 15 ppm, so
    // 1.000015). The 140 bits give 18 bytes.
    w.put(12, 1028).put(8, 11).put(31, -1234567).put(31, 7654321).put(33, -36000000).put(25, 1500000);
    RTCM_LOCALTRAFO t{};
    ASSERT_EQ(RTCM_1028_TO_LOCALTRAFO(&t, w.frame().data()), 0);
    EXPECT_EQ(t.sys_ident, 11);
    EXPECT_DOUBLE_EQ(t.north_shift, -1234.567);
    EXPECT_DOUBLE_EQ(t.east_shift, 7654.321);
    EXPECT_DOUBLE_EQ(t.rotation, -1.8 * kDeg);
    EXPECT_DOUBLE_EQ(t.scale, 1.000015);
    EXPECT_EQ(w.frame()[2], 18);
    EXPECT_EQ(RTCM_1028_TO_LOCALTRAFO(&t, w.frame(1).data()), -200);
    EXPECT_EQ(RTCM_1028_TO_LOCALTRAFO(&t, w.frame(-1).data()), -200);
}

BitWriter trafo_15p(int msg) {
    BitWriter w;
    // Two 8-character names. The 16-bit epoch is a day count that decodes to an MJD by adding
    // 44244 (17532 gives 61776).
    w.put(12, msg).text("ITRF2014").text("ETRF2000").put(8, 2).put(10, 0x3FF).put(16, 17532);
    // Translations are in millimetres (54 gives 0.054 m). Rotations are in 0.00002" (45 gives
    // 0.0009", -1000 gives -0.02"). Scale is in 0.00001 ppm (140 gives 0.0014 ppm).
    w.put(23, 54).put(23, 51).put(23, -48).put(32, 45).put(32, -1000).put(32, 2000).put(25, 140);
    // Rates: translation in 0.00002 m/yr (-6 gives -0.00012), rotation in 0.0000004"/yr (210 gives
    // 0.000084"), 14-bit scale rate in 0.0000002 ppm/yr (-55 gives -0.000011). The 362 fixed bits
    // plus 16 name bytes give 62 bytes.
    w.put(17, 5).put(17, -6).put(17, 7).put(17, 210).put(17, 275).put(17, -470).put(14, -55);
    return w;
}

TEST(RtcmTrafo, FifteenParameterSet) {
    // The 1301 decoder also accepts number 100 and fills the same record from it.
    for (int msg : {1301, 100}) {
        SCOPED_TRACE(msg);
        const BitWriter w = trafo_15p(msg);
        RTCM_TRAFO15P t{};
        ASSERT_EQ(RTCM_1301_TO_TRAFO15P(&t, w.frame().data()), 0);
        EXPECT_STREQ(t.source_name, "ITRF2014");
        EXPECT_STREQ(t.target_name, "ETRF2000");
        EXPECT_EQ(t.sys_ident, 2);
        EXPECT_EQ(t.utilized_msgs, 0x3FF);
        EXPECT_EQ(t.mjd, 17532u + 44244u);
        EXPECT_DOUBLE_EQ(t.translation[0], 0.054);
        EXPECT_DOUBLE_EQ(t.translation[2], -0.048);
        EXPECT_DOUBLE_EQ(t.rotation[0], 0.0009 * kArcsec);
        EXPECT_DOUBLE_EQ(t.rotation[1], -0.02 * kArcsec);
        EXPECT_DOUBLE_EQ(t.scale_ppm, 0.0014);
        EXPECT_DOUBLE_EQ(t.translation_rate[1], -0.00012);
        EXPECT_DOUBLE_EQ(t.rotation_rate[0], 210 * 0.0000004 * kArcsec);
        EXPECT_DOUBLE_EQ(t.rotation_rate[2], -470 * 0.0000004 * kArcsec);
        EXPECT_DOUBLE_EQ(t.scale_rate_ppm, -0.000011);
        EXPECT_EQ(w.frame()[2], 16 + 46);
        EXPECT_EQ(RTCM_1301_TO_TRAFO15P(&t, w.frame(1).data()), -200);
        EXPECT_EQ(RTCM_1301_TO_TRAFO15P(&t, w.frame(-1).data()), -200);
    }
}

// A name plus a 16-bit epoch code. The decoder maps the code in 0.01-year steps (12000 gives
// 2020.0, 11500 gives 2015.0), and 0 stays 0.0.
BitWriter service_crs(int msg, int epoch, const std::string& name = "ETRF2000") {
    BitWriter w;
    w.put(12, msg).text(name).put(16, epoch);
    return w;
}

BitWriter rtcm_crs(int msg, const std::vector<std::string>& links) {
    BitWriter w;
    // Anchor takes 1 bit and plate 5 bits. The 3-bit link count allows at most seven links, each
    // written with its own length counter.
    w.put(12, msg).text("ETRF2000(R05)").put(1, 1).put(5, 7).put(3, static_cast<int64_t>(links.size()));
    for (const auto& l : links) w.text(l);
    return w;
}

TEST(RtcmTrafo, CrsMessages) {
    RTCM_SERVICECRS s{};
    // Number 99 decodes exactly as 1300 does.
    for (int msg : {1300, 99}) {
        ASSERT_EQ(RTCM_1300_TO_SERVICECRS(&s, service_crs(msg, 12000).frame().data()), 0) << msg;
        EXPECT_STREQ(s.name, "ETRF2000");
        EXPECT_DOUBLE_EQ(s.coord_epoch, 2020.0);
    }
    ASSERT_EQ(RTCM_1300_TO_SERVICECRS(&s, service_crs(1300, 0).frame().data()), 0);
    EXPECT_EQ(s.coord_epoch, 0.0);  // the current epoch
    // 8 name bytes plus 12 + 5 + 16 = 33 bits, which rounds to 5 bytes.
    EXPECT_EQ(service_crs(1300, 0).frame()[2], 8 + 5);
    EXPECT_EQ(RTCM_1300_TO_SERVICECRS(&s, service_crs(1300, 1).frame(1).data()), -200);
    EXPECT_EQ(RTCM_1300_TO_SERVICECRS(&s, service_crs(1300, 1).frame(-1).data()), -200);

    RTCM_RTCMCRS c{};
    // The links include an empty one, so zero-length text is decoded too.
    for (int msg : {1302, 35}) {
        const BitWriter w = rtcm_crs(msg, {"EPSG:", "", "EPSG:7931 ok"});
        ASSERT_EQ(RTCM_1302_TO_RTCMCRS(&c, w.frame().data()), 0) << msg;
        EXPECT_STREQ(c.name, "ETRF2000(R05)");
        EXPECT_EQ(c.anchor, 1);
        EXPECT_EQ(c.plate_number, 7);
        ASSERT_EQ(c.num_links, 3);
        EXPECT_STREQ(c.links[0], "EPSG:");
        EXPECT_STREQ(c.links[1], "");
        EXPECT_STREQ(c.links[2], "EPSG:7931 ok");
        // An excess byte is refused with the record filled; a missing one too.
        RTCM_RTCMCRS e{};
        EXPECT_EQ(RTCM_1302_TO_RTCMCRS(&e, w.frame(1).data()), -200);
        EXPECT_EQ(e.num_links, 3);
        EXPECT_EQ(RTCM_1302_TO_RTCMCRS(&e, w.frame(-1).data()), -200);
        EXPECT_EQ(e.num_links, 2);  // only the links read
    }
}

// Results of frames each decoder must refuse, before or after its number.
TEST(RtcmTrafo, RefusedFrames) {
    RTCM_TRAFO15P t{};
    RTCM_SERVICECRS s{};
    RTCM_RTCMCRS c{};
    RTCM_TRAFO7P p{};
    RTCM_LOCALTRAFO l{};
    // These 1005 frames are too short for the decoder that receives each one. The length check
    // refuses them with -200 before any number is compared.
    BitWriter other30;
    other30.put(12, 1005).put(4, 0);
    for (int i = 0; i < 29; ++i) other30.put(8, 0);
    BitWriter other4;
    other4.put(12, 1005).put(20, 0);
    BitWriter other3;
    other3.put(12, 1005).put(12, 0);
    BitWriter short1300;  // 4 bytes of a real 1300 number: the length test comes first
    short1300.put(12, 1300).put(20, 0);
    // The same valid frame with its first byte altered, which must give -100.
    Bytes bad_preamble = service_crs(1300, 1).frame();
    bad_preamble[0] = 0xD2;
    // An empty payload has no number to read, so the 1028 and 1301 decoders answer -300, not -200.
    const Bytes empty = rtcm3_test::make_frame({});
    // clang-format off
    struct Case { const char* what; int got; int want; };
    const Case cases[] = {
        {"1301 given a 30-byte frame of 1005",   RTCM_1301_TO_TRAFO15P(&t, other30.frame().data()),  -200},
        {"1301 given 1300",                      RTCM_1301_TO_TRAFO15P(&t, trafo_15p(1300).frame().data()), -300},
        {"1300 given a 4-byte 1300",             RTCM_1300_TO_SERVICECRS(&s, short1300.frame().data()), -200},
        {"1300 given a 4-byte 1005",             RTCM_1300_TO_SERVICECRS(&s, other4.frame().data()), -200},
        {"1300 given 1302",                      RTCM_1300_TO_SERVICECRS(&s, rtcm_crs(1302, {}).frame().data()), -300},
        {"1302 given a 3-byte frame",            RTCM_1302_TO_RTCMCRS(&c, other3.frame().data()),     -200},
        {"1302 given 1300",                      RTCM_1302_TO_RTCMCRS(&c, service_crs(1300, 1).frame().data()), -300},
        {"1021 given 1022",                      RTCM_1021_TO_TRAFO7P(&p, head_7p(1022).frame().data()), -300},
        {"1028 with length 0",                   RTCM_1028_TO_LOCALTRAFO(&l, empty.data()),          -300},
        {"1301 with length 0",                   RTCM_1301_TO_TRAFO15P(&t, empty.data()),            -300},
        {"1300 with a wrong preamble",           RTCM_1300_TO_SERVICECRS(&s, bad_preamble.data()),   -100},
    };
    // clang-format on
    for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

// A name counter that claims more characters than the frame holds is refused
// without reading them (ASan checks the frame is read no further).
TEST(RtcmTrafo, NamesBeyondThePayload) {
    BitWriter w;
    w.put(12, 1021).put(5, 31);  // 31 characters announced, 10 present
    for (int i = 0; i < 10; ++i) w.put(8, 'x');
    const Bytes f = w.frame();
    // exact holds only the frame's bytes. A read toward the announced but absent characters
    // therefore leaves the allocation, and ASan reports it.
    std::vector<uint8_t> exact(f.begin(), f.end());
    RTCM_TRAFO7P t{};
    EXPECT_EQ(RTCM_1021_TO_TRAFO7P(&t, exact.data()), -200);
    RTCM_RTCMCRS c{};
    BitWriter l;
    // The count announces seven links. The first, "ab", is whole; the second's counter claims 20
    // characters and none follow. Decoding stops at -200 with one link stored.
    l.put(12, 1302).text("X").put(1, 0).put(5, 0).put(3, 7).text("ab").put(5, 20);  // second link cut
    EXPECT_EQ(RTCM_1302_TO_RTCMCRS(&c, l.frame().data()), -200);
    EXPECT_EQ(c.num_links, 1);
}

// Returns every frame of the capture carrying msg, or nothing if the file cannot be read. The
// callers turn an empty result into a skip.
std::vector<Bytes> capture_frames(const std::string& path, int msg) {
    Bytes data;
    if (!rtcm3_test::read_file(path, &data)) return {};
    std::vector<Bytes> out;
    for (auto& f : rtcm3_test::scan_frames(data))
        if (((f[3] << 4) | (f[4] >> 4)) == msg) out.push_back(f);
    return out;
}

TEST(RtcmTrafo, RecordedCrsMessages) {
    const std::string path = std::string(MIRVO_SHARED_TESTDATA) + "/rtcm-ssr/pyrtcm-NTRIP-1300-1302.log";
    const auto f1300 = capture_frames(path, 1300);
    const auto f1302 = capture_frames(path, 1302);
    if (f1300.empty()) GTEST_SKIP() << "recording absent: " << path;
    ASSERT_EQ(f1300.size(), 6u);
    for (const Bytes& f : f1300) {
        RTCM_SERVICECRS s{};
        ASSERT_EQ(RTCM_1300_TO_SERVICECRS(&s, f.data()), 0);
        BitReader r{f};
        EXPECT_EQ(r.u(12), 1300u);
        const std::string name = r.text();
        // The recorded name field is 31 characters: ETRF2000 padded with 23 NULs. The decoded name
        // ends at the first NUL, so STREQ sees only ETRF2000.
        EXPECT_EQ(name, std::string("ETRF2000") + std::string(23, '\0'));
        EXPECT_STREQ(s.name, "ETRF2000");
        const uint64_t epoch = r.u(16);
        EXPECT_EQ(epoch, 11500u);
        // The recorded epoch code 11500 maps to 2015.0 by the same 0.01-year step as the built
        // frames.
        EXPECT_DOUBLE_EQ(s.coord_epoch, 2015.0);
    }
    // These 1302 frames carry six 4-character links without link counters:
    // outside the message layout, refused without reading past the frame.
    ASSERT_EQ(f1302.size(), 6u);
    for (const Bytes& f : f1302) {
        // The frame is copied to its exact size, as in NamesBeyondThePayload, so ASan would catch
        // a read past the last byte.
        std::vector<uint8_t> exact(f.begin(), f.end());
        RTCM_RTCMCRS c{};
        EXPECT_EQ(RTCM_1302_TO_RTCMCRS(&c, exact.data()), -200);
    }
}

TEST(RtcmTrafo, RecordedResidualGrid) {
    const auto frames = capture_frames(rtcm3_test::testdata_path("pyrtcm-MT1023.log"), 1023);
    if (frames.empty()) GTEST_SKIP() << "recording absent: pyrtcm-MT1023.log";
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& f = frames[0];
    RTCM_TRAFORES r{};
    ASSERT_EQ(RTCM_1023_TO_TRAFORES(&r, f.data()), 0);
    // The reader walks the same frame field by field in message order. Each expectation pairs a
    // decoded value with the raw code times the scale the decoder must apply.
    BitReader b{f};
    EXPECT_EQ(b.u(12), 1023u);
    EXPECT_EQ(r.sys_ident, b.u(8));
    EXPECT_EQ(r.sys_ident, 8);
    EXPECT_EQ(r.horiz_shift_ind, b.u(1));
    EXPECT_EQ(r.vert_shift_ind, b.u(1));
    EXPECT_EQ(r.horiz_shift_ind + r.vert_shift_ind, 2);
    EXPECT_DOUBLE_EQ(r.origin[0], b.s(21) * 0.5 * kArcsec);
    EXPECT_DOUBLE_EQ(r.origin[1], b.s(22) * 0.5 * kArcsec);
    // The origin lies near latitude 48.0743° and longitude 15.9401°, within 5e-5°.
    EXPECT_NEAR(r.origin[0] / kDeg, 48.0743, 5e-5);
    EXPECT_NEAR(r.origin[1] / kDeg, 15.9401, 5e-5);
    EXPECT_DOUBLE_EQ(r.extension[0], static_cast<double>(b.u(12)) * 0.5 * kArcsec);
    EXPECT_DOUBLE_EQ(r.extension[1], static_cast<double>(b.u(12)) * 0.5 * kArcsec);
    EXPECT_DOUBLE_EQ(r.mean_shift[0], b.s(8) * 0.001);
    EXPECT_DOUBLE_EQ(r.mean_shift[1], b.s(8) * 0.001);
    // The recorded mean height also comes out sign-reversed, in centimetre steps.
    EXPECT_DOUBLE_EQ(r.mean_height_shift, -b.s(15) * 0.01);
    for (int i = 0; i < 16; ++i) {
        EXPECT_DOUBLE_EQ(r.points[i][0], b.s(9) * 0.00003) << i;
        EXPECT_DOUBLE_EQ(r.points[i][1], b.s(9) * 0.00003) << i;
        // Point heights are millimetre codes negated, as with the built grid.
        EXPECT_DOUBLE_EQ(r.points[i][2], -b.s(9) * 0.001) << i;
    }
    EXPECT_EQ(r.horiz_interp, b.u(2));
    EXPECT_EQ(r.vert_interp, b.u(2));
    EXPECT_EQ(r.horiz_quality, b.u(3));
    EXPECT_EQ(r.vert_quality, b.u(3));
    // The MJD is compared as the raw code, with no offset or scale.
    EXPECT_EQ(r.mjd, b.u(16));
}

}  // namespace
