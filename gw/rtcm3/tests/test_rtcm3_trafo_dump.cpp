// Transformation dumps: goldens of every dump and form, the code tables, the
// dispatcher's table and messages, recorded frames, and frames of exactly
// their stated size with arbitrary bodies for every number.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_trafo_dump.h"
#include "rtcm3_test_util.h"
#include "rtcm3_trafo_test_util.h"

namespace {

using rtcm3_test::BitWriter;
using rtcm3_test::Bytes;

constexpr double kArcsec = 1.0 / 206264.80624709636;
constexpr double kDeg = 1.0 / 57.29577951308232;

using rtcm3_test::capture_dump;

std::string trafo(const Bytes& frame, const char* header = nullptr) {
    // The frame in a buffer of exactly its size.
    return capture_dump([&](FILE* fp) { RTCM_PrintTrafo(fp, frame.data(), header, 0.0); });
}

RTCM_TRAFO7P made_7p(int computation) {
    RTCM_TRAFO7P t{};
    std::strcpy(t.source_name, "ETRF89");
    std::strcpy(t.target_name, "DHDN");
    t.sys_ident = 5;
    t.utilized_msgs = 0x225;  // 1023, 1025, 1028's bit 5, bit 9
    t.plate_number = 7;
    t.computation_ind = static_cast<uint8_t>(computation);
    t.height_ind = 1;
    t.lat_origin = 170000 * kArcsec;
    t.lon_origin = -20000 * kArcsec;
    t.lat_extension = 7200 * kArcsec;
    t.lon_extension = 10800 * kArcsec;
    t.rot_point[0] = 4027893.7;
    t.rot_point[1] = 307045.6;
    t.rot_point[2] = 4919475.2;
    t.translation[0] = 598.1;
    t.translation[1] = 73.7;
    t.translation[2] = 418.2;
    t.rotation[0] = 0.202 * kArcsec;
    t.rotation[1] = 0.045 * kArcsec;
    t.rotation[2] = -2.455 * kArcsec;
    t.scale_ppm = 6.7;
    t.source_major = 6377397.155;
    t.source_minor = 6356078.963;
    t.target_major = 6378137.0;
    t.target_minor = 6356752.314;
    t.horiz_quality = 3;
    t.vert_quality = 9;
    return t;
}

TEST(RtcmTrafoDump, SevenParameterSet) {
    const RTCM_TRAFO7P t = made_7p(3);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintTrafo7P(fp, &t, "Type %d", 1022); }),
              R"x(RTCM 3 - 7P Transformation Set <Type 1022>
 SourceName              : <ETRF89>
 TargetName              : <DHDN>
 SystemIdentNo         []: <5>
 InvolvedMessages      []: <0x225> (msgs: 1023 1025 ???? ????)
 PlateNumber           []: <7> ("EURA - Eurasia")
 ComputationIndicator  []: <3> (Molodenski-Badekas)
 HeightIndicator       []: <1> (Physical height results (from hTarget))
 Validity LatLonOrigin["]: <+170000,-20000> (+47.222222,-5.555556 deg)
 Validity LatLonExtens["]: <7200,10800> (2.000000,3.000000 deg)
 RotPointXYZ          [m]: <4027893.700,307045.600,4919475.200>
 Translations         [m]: <598.100,73.700,418.200>
 Rotations            ["]: <0.20200,0.04500,-2.45500>
 Scale              [ppm]: <6.70000>
 SourceMajorAxis      [m]: < 7397.155> (+6370km=6377397.155m)
 SourceMinorAxis      [m]: < 6078.963> (+6350km=6356078.963m)
 TargetMajorAxis      [m]: < 8137.000> (+6370km=6378137.000m)
 TargetMinorAxis      [m]: < 6752.314> (+6350km=6356752.314m)
 HorizontQuality       []: <3> (51..200mm)
 VerticalQuality       []: <9> (illegal quality indicator)
)x");
    // Computation indicator 2: no rotation point line; no header.
    const RTCM_TRAFO7P u = made_7p(2);
    const std::string s = capture_dump([&](FILE* fp) { RTCM_PrintTrafo7P(fp, &u, nullptr); });
    EXPECT_EQ(s.substr(0, s.find('\n')), "RTCM 3 - 7P Transformation Set");
    EXPECT_EQ(s.find("RotPoint"), std::string::npos);
    EXPECT_NE(s.find(" ComputationIndicator  []: <2> (Molodenski, abridged)\n"), std::string::npos);
}

TEST(RtcmTrafoDump, FifteenParameterSet) {
    RTCM_TRAFO15P t{};
    std::strcpy(t.source_name, "ITRF2014");
    std::strcpy(t.target_name, "ETRF2000");
    t.sys_ident = 2;
    t.utilized_msgs = 0x3FF;
    t.mjd = 61776;
    t.translation[0] = 0.054;
    t.translation[1] = 0.051;
    t.translation[2] = -0.048;
    t.rotation[0] = 0.0009 * kArcsec;
    t.rotation[1] = -0.02 * kArcsec;
    t.rotation[2] = 0.04 * kArcsec;
    t.scale_ppm = 0.0014;
    t.translation_rate[0] = 0.0001;
    t.translation_rate[1] = -0.00012;
    t.translation_rate[2] = 0.00014;
    t.rotation_rate[0] = 0.000084 * kArcsec;
    t.rotation_rate[1] = 0.00011 * kArcsec;
    t.rotation_rate[2] = -0.000188 * kArcsec;
    t.scale_rate_ppm = -0.000011;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintTrafo15P(fp, &t, "%s", "1301"); }),
              R"x(RTCM 3 - 15P Transformation Set <1301>
 SourceName                : <ITRF2014>
 TargetName                : <ETRF2000>
 SystemIdentNo           []: <2>
 UtilizedMessages        []: <0x3ff> (msgs: 1023 1024 1025 1026 1027 ???? ???? ???? ???? ????)
 Epoch Source CRS t0 [days]: <17532> (MJD:61776 = 2028-01-06)
 Translations           [m]: <+0.054,+0.051,-0.048>
 Rotations              ["]: <+0.00090,-0.02000,+0.04000>
 Scale                [ppm]: <+0.00140>
 TranslationRates    [m/yr]: <+0.00010,-0.00012,+0.00014>
 RotationRates       ["/yr]: <+0.0000840,+0.0001100,-0.0001880>
 ScaleRate         [ppm/yr]: <-0.0000110>
)x");
}

TEST(RtcmTrafoDump, CrsRecords) {
    RTCM_SERVICECRS s{};
    std::strcpy(s.name, "ETRF2000");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintServiceCrs(fp, &s, nullptr); }),
              R"x(RTCM 3 - Service-CRS Transformation
 Service-CRS-Name        : <ETRF2000>
 Coordinate Epoch        : <0>   (0=current epoch)
)x");
    s.coord_epoch = 2020.0;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintServiceCrs(fp, &s, "1300"); }),
              R"x(RTCM 3 - Service-CRS Transformation <1300>
 Service-CRS-Name        : <ETRF2000>
 Coordinate Epoch        : <12000>   (2020.00)
)x");

    RTCM_RTCMCRS c{};
    std::strcpy(c.name, "ETRF2000(R05)");
    c.anchor = 1;
    c.plate_number = 7;
    c.num_links = 3;
    std::strcpy(c.links[0], "EPSG:");
    std::strcpy(c.links[2], "EPSG:7931 ok");
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintRtcmCrs(fp, &c, "0035"); }),
              R"x(RTCM 3 - RTCM-CRS Transformation <0035>
 RTCM-CRS-Name    : <ETRF2000(R05)>
 Anchor           : <1> (plate-fixed)
 Plate number     : <7> (EURA - Eurasia)
 num_db_links     : <3>
 Database link(s) : <EPSG:> <> <EPSG:7931 ok>
)x");
}

// Lines before the grid of both residual records below.
const std::string kResidualHead = R"x( SystemIdentNo        : <8>
 Modified Julian Day  : <60000> (2023-02-25)
 HorizontShiftInd     : <1> (yes)
 VerticalShiftInd     : <0> (no)
 HorizontIntpMeth     : <3> (reserved)
 VerticalIntpMeth     : <2> (bi-spline)
 HorizontQuality      : <1> (0..10mm)
 VerticalQuality      : <7> (>501mm)
)x";

RTCM_TRAFORES made_residuals(bool plane) {
    RTCM_TRAFORES r{};
    r.grid_kind = plane ? 1 : 0;
    r.sys_ident = 8;
    r.mjd = 60000;
    r.horiz_shift_ind = 1;
    r.vert_interp = 2;
    r.horiz_interp = 3;
    r.horiz_quality = 1;
    r.vert_quality = 7;
    if (plane) {
        r.origin[0] = 5320000;
        r.origin[1] = 32450000;
        r.extension[0] = 20000;
        r.extension[1] = 30000;
        r.mean_shift[0] = 0.12;
        r.mean_shift[1] = -0.34;
    } else {
        r.origin[0] = 173067.5 * kArcsec;
        r.origin[1] = 57384.5 * kArcsec;
        r.extension[0] = 1800 * kArcsec;
        r.extension[1] = 2700 * kArcsec;
        r.mean_shift[0] = -0.005;
        r.mean_shift[1] = 0.007;
    }
    r.mean_height_shift = -1.0;
    const double res = plane ? 0.001 : 0.00003;
    for (int i = 0; i < 16; ++i) {
        r.points[i][0] = (i - 8) * res;
        r.points[i][1] = (2 * i - 16) * res;
        r.points[i][2] = -(3 * i - 20) * 0.001;
    }
    return r;
}

TEST(RtcmTrafoDump, ResidualsPlane) {
    RTCM_TRAFORES r = made_residuals(true);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintTrafoResiduals(fp, &r, "1024"); }),
              R"x(RTCM 3 - Transformation Residual Set <1024>
)x" + kResidualHead +
                  R"x( NEOrigin        [m,m]: <+5320000,+32450000>
 NEExtension     [m,m]: <20000,30000>
 MeanShift     [m,m,m]: <+0.12 ,-0.34 ,  -1.00 >
 P01 Shift     [m,m,m]: <-0.008,-0.016,  -0.020>   (total:+0.112,-0.356,  +0.980)
 P02 Shift     [m,m,m]: <-0.007,-0.014,  -0.017>   (total:+0.113,-0.354,  +0.983)
 P03 Shift     [m,m,m]: <-0.006,-0.012,  -0.014>   (total:+0.114,-0.352,  +0.986)
 P04 Shift     [m,m,m]: <-0.005,-0.010,  -0.011>   (total:+0.115,-0.350,  +0.989)
 P05 Shift     [m,m,m]: <-0.004,-0.008,  -0.008>   (total:+0.116,-0.348,  +0.992)
 P06 Shift     [m,m,m]: <-0.003,-0.006,  -0.005>   (total:+0.117,-0.346,  +0.995)
 P07 Shift     [m,m,m]: <-0.002,-0.004,  -0.002>   (total:+0.118,-0.344,  +0.998)
 P08 Shift     [m,m,m]: <-0.001,-0.002,  +0.001>   (total:+0.119,-0.342,  +1.001)
 P09 Shift     [m,m,m]: <+0.000,+0.000,  +0.004>   (total:+0.120,-0.340,  +1.004)
 P10 Shift     [m,m,m]: <+0.001,+0.002,  +0.007>   (total:+0.121,-0.338,  +1.007)
 P11 Shift     [m,m,m]: <+0.002,+0.004,  +0.010>   (total:+0.122,-0.336,  +1.010)
 P12 Shift     [m,m,m]: <+0.003,+0.006,  +0.013>   (total:+0.123,-0.334,  +1.013)
 P13 Shift     [m,m,m]: <+0.004,+0.008,  +0.016>   (total:+0.124,-0.332,  +1.016)
 P14 Shift     [m,m,m]: <+0.005,+0.010,  +0.019>   (total:+0.125,-0.330,  +1.019)
 P15 Shift     [m,m,m]: <+0.006,+0.012,  +0.022>   (total:+0.126,-0.328,  +1.022)
 P16 Shift     [m,m,m]: <+0.007,+0.014,  +0.025>   (total:+0.127,-0.326,  +1.025)
)x");
    // Not-available codes: mean north -512 x 0.01, mean height -16384 x 0.01
    // (stored sign-reversed); points -256 x 0.001 and height code -256.
    r.mean_shift[0] = -512 * 0.01;
    r.points[0][1] = -256 * 0.001;
    r.points[1][2] = 0.256;
    std::string s = capture_dump([&](FILE* fp) { RTCM_PrintTrafoResiduals(fp, &r, nullptr); });
    EXPECT_NE(s.find(" MeanShift     [m,m,m]: <-5.12 ,-0.34 ,  -1.00 > invalid!\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" P01 Shift     [m,m,m]: <-0.008,-0.256,  -0.020> invalid!\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" P02 Shift     [m,m,m]: <-0.007,-0.014,  -0.256> invalid!\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" P03 Shift     [m,m,m]: <-0.006,-0.012,  -0.014>   (total:"), std::string::npos) << s;
    r = made_residuals(true);
    r.mean_height_shift = 16384 * 0.01;
    s = capture_dump([&](FILE* fp) { RTCM_PrintTrafoResiduals(fp, &r, nullptr); });
    EXPECT_NE(s.find("+163.84 > invalid!\n"), std::string::npos) << s;
}

TEST(RtcmTrafoDump, ResidualsEllipsoidal) {
    RTCM_TRAFORES r = made_residuals(false);
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintTrafoResiduals(fp, &r, "1023"); }),
              R"x(RTCM 3 - Transformation Residual Set <1023>
)x" + kResidualHead +
                  R"x( LatLonOrigin    [","]: <+173067.5,+57384.5> (+48.074305556,+15.940138889 deg)
 LatLonExtension [","]: <1800.0,2700.0> (0.500000000,0.750000000 deg)
 MeanShift    [",",m]: <-0.005 ,+0.007 ,  +1.00 >
 P01 Shift    [",",m]: <-0.00024,-0.00048,  +0.020>   (total:-0.00524,+0.00652,  +0.980)
 P02 Shift    [",",m]: <-0.00021,-0.00042,  +0.017>   (total:-0.00521,+0.00658,  +0.983)
 P03 Shift    [",",m]: <-0.00018,-0.00036,  +0.014>   (total:-0.00518,+0.00664,  +0.986)
 P04 Shift    [",",m]: <-0.00015,-0.00030,  +0.011>   (total:-0.00515,+0.00670,  +0.989)
 P05 Shift    [",",m]: <-0.00012,-0.00024,  +0.008>   (total:-0.00512,+0.00676,  +0.992)
 P06 Shift    [",",m]: <-0.00009,-0.00018,  +0.005>   (total:-0.00509,+0.00682,  +0.995)
 P07 Shift    [",",m]: <-0.00006,-0.00012,  +0.002>   (total:-0.00506,+0.00688,  +0.998)
 P08 Shift    [",",m]: <-0.00003,-0.00006,  -0.001>   (total:-0.00503,+0.00694,  +1.001)
 P09 Shift    [",",m]: <+0.00000,+0.00000,  -0.004>   (total:-0.00500,+0.00700,  +1.004)
 P10 Shift    [",",m]: <+0.00003,+0.00006,  -0.007>   (total:-0.00497,+0.00706,  +1.007)
 P11 Shift    [",",m]: <+0.00006,+0.00012,  -0.010>   (total:-0.00494,+0.00712,  +1.010)
 P12 Shift    [",",m]: <+0.00009,+0.00018,  -0.013>   (total:-0.00491,+0.00718,  +1.013)
 P13 Shift    [",",m]: <+0.00012,+0.00024,  -0.016>   (total:-0.00488,+0.00724,  +1.016)
 P14 Shift    [",",m]: <+0.00015,+0.00030,  -0.019>   (total:-0.00485,+0.00730,  +1.019)
 P15 Shift    [",",m]: <+0.00018,+0.00036,  -0.022>   (total:-0.00482,+0.00736,  +1.022)
 P16 Shift    [",",m]: <+0.00021,+0.00042,  -0.025>   (total:-0.00479,+0.00742,  +1.025)
)x");
    // Mean angular code -128 x 0.001 marks the mean (its suffix on every
    // point line); point codes -256 x 0.00003 and height -256 x 0.001.
    r.mean_shift[1] = -128 * 0.001;
    r.points[2][0] = -256 * 0.00003;
    r.points[3][2] = 0.256;
    const std::string s = capture_dump([&](FILE* fp) { RTCM_PrintTrafoResiduals(fp, &r, nullptr); });
    EXPECT_NE(s.find("  +1.00 > invalid!\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" P01 Shift    [\",\",m]: <-0.00024,-0.00048,  +0.020> invalid!   (total:"), std::string::npos)
        << s;
    EXPECT_NE(s.find(" P03 Shift    [\",\",m]: <-0.00768,-0.00036,  +0.014> invalid! invalid!\n"), std::string::npos)
        << s;
    EXPECT_NE(s.find(" P04 Shift    [\",\",m]: <-0.00015,-0.00030,  +0.256> invalid! invalid!\n"), std::string::npos)
        << s;
    // A real mean height of 0.13 m is no marker.
    r = made_residuals(false);
    r.mean_height_shift = 0.13;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintTrafoResiduals(fp, &r, nullptr); }).find("invalid"),
              std::string::npos);  // The mean height's own code (-16384 x 0.01, stored sign-reversed) is.
    r.mean_height_shift = 16384 * 0.01;
    EXPECT_NE(capture_dump([&](FILE* fp) {
                  RTCM_PrintTrafoResiduals(fp, &r, nullptr);
              }).find(" MeanShift    [\",\",m]: <-0.005 ,+0.007 ,-163.84 > invalid!\n"),
              std::string::npos);
}

TEST(RtcmTrafoDump, Projections) {
    RTCM_PROJECTION p{};
    p.sys_ident = 4;
    p.type = 4;
    p.lat_false_origin = 44.0 * kDeg;
    p.lon_false_origin = 9.9 * kDeg;
    p.lat_sp1 = 45.1 * kDeg;
    p.lat_sp2 = 46.2 * kDeg;
    p.easting = 600000.0;
    p.northing = 200.0;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintProjection(fp, &p, "1026"); }), R"x(RTCM 3 - Projection Set <1026>
 SystemIdentNo         : <4>
 ProjectionType        : <4> ("LCC2SP - Lambert Conic Conformal (2 Standard Parallels)")
 Lat FalseOrigin  [deg]: <44.000000000>
 Lon FalseOrigin  [deg]: <9.900000000>
 Lat SP1          [deg]: <45.100000000>
 Lat SP2          [deg]: <46.200000000>
 E FalseOrigin      [m]: <600000.000>
 N FalseOrigin      [m]: <200.000>
)x");
    RTCM_PROJECTION o{};
    o.sys_ident = 5;
    o.type = 7;
    o.rectification = 1;
    o.lat_origin = 48.0 * kDeg;
    o.lon_origin = 11.0 * kDeg;
    o.azimuth = -22.0 * kDeg;
    o.skew_angle = 0.33 * kDeg;
    o.scale = 0.999996;
    o.easting_centre = 700000.0;
    o.northing_centre = -5.0;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintProjection(fp, &o, "1027"); }), R"x(RTCM 3 - Projection Set <1027>
 SystemIdentNo         : <5>
 ProjectionType        : <7> ("OM - Oblique Mercator")
 Lat ProjCenter   [deg]: <48.000000000>
 Lon ProjCenter   [deg]: <11.000000000>
 rectification flag    : <1>
 AzIL             [deg]: <-22.000000000>
 DiffARSG         [deg]: <0.330000000>
 Scale (AddSIL)   [ppm]: <6996.00000> (+0.993000=0.999996000=>-4.000ppm)
 E ProjCenter       [m]: <700000.000>
 N ProjCenter       [m]: <-5.000>
)x");
    RTCM_PROJECTION m{};
    m.sys_ident = 3;
    m.type = 1;
    m.lat_origin = 0.0;
    m.lon_origin = -9.0 * kDeg;
    m.scale = 0.9996;
    m.easting = 500000.0;
    m.northing = -1.0;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintProjection(fp, &m, "1025"); }), R"x(RTCM 3 - Projection Set <1025>
 SystemIdentNo         : <3>
 ProjectionType        : <1> ("TM - Transverse Mercator")
 Lat NatOrigin    [deg]: <  +0.000000000>
 Lon NatOrigin    [deg]: <  -9.000000000>
 Scale (AddSNO)   [ppm]: <6600.00000> (+0.993000=0.999600000=>-400.000ppm)
 False Easting      [m]: <500000.000>
 False Northing     [m]: <-1.000>
)x");
}

TEST(RtcmTrafoDump, LocalTransformation) {
    RTCM_LOCALTRAFO t{};
    t.sys_ident = 11;
    t.north_shift = -1234.567;
    t.east_shift = 7654.321;
    t.rotation = -1.8 * kDeg;
    t.scale = 1.000015;
    EXPECT_EQ(capture_dump([&](FILE* fp) { RTCM_PrintLocalTrafo(fp, &t, "1028"); }),
              R"x(RTCM 3 - Local Transformation Set <1028>
 SystemIdentNo        : <11>
 dNorthEast        [m]: <-1234.567,7654.321>
 Rotation        [deg]: <-1.80000000>
 Scale,SaclePPM[][ppm]: <1.000015000,15.00000>
)x");
}

Bytes delta_trafo_frame() {
    BitWriter w;
    w.put(12, 4090).put(4, 1).put(8, 17).put(32, 0x80000001);
    w.put(34, 4363636364).put(35, 1000000000).put(25, 512345).put(20, -1000).put(20, 2000).put(26, -1234);
    return w.frame();
}

TEST(RtcmTrafoDump, DeltaTransformationThroughTheDispatcher) {
    EXPECT_EQ(trafo(delta_trafo_frame()), R"x(VURA3RE - DeltaTrafo Message <4092.1>
 ProviderId           :     <17>
 Flags                :     <0x80000001>
 LatLonH  [deg,deg,m] :     <+48.000000004,+11.000000000,+512.3450>
 dLatLonH     [",",m] :     <-0.03000,+0.06000,-1.2340>
)x");
}

struct TableRow {
    const char* (*table)(int);
    int value;
    const char* text;
};

TEST(RtcmTrafoDump, CodeTables) {
    // clang-format off
    const TableRow rows[] = {
        {RTCM_PlateName, 0, "unknown plate"},           {RTCM_PlateName, 1, "AFRC - Africa"},
        {RTCM_PlateName, 2, "ANTA - Antarctica"},       {RTCM_PlateName, 3, "ARAB - Arabia"},
        {RTCM_PlateName, 4, "AUST - Australia"},        {RTCM_PlateName, 5, "CARB - Caribbea"},
        {RTCM_PlateName, 6, "COCO - Cococ"},            {RTCM_PlateName, 7, "EURA - Eurasia"},
        {RTCM_PlateName, 8, "INDI - India"},            {RTCM_PlateName, 9, "NOAM - North America"},
        {RTCM_PlateName, 10, "NAZC - Nasca"},           {RTCM_PlateName, 11, "PCFC - Pacific"},
        {RTCM_PlateName, 12, "SOAM - South America"},   {RTCM_PlateName, 13, "JUFU - Juan de Fuca"},
        {RTCM_PlateName, 14, "PHIL - Philippine"},      {RTCM_PlateName, 15, "RIVR - Rivera"},
        {RTCM_PlateName, 16, "SCOT - Scotia"},          {RTCM_PlateName, 17, "reserved"},
        {RTCM_PlateName, 31, "reserved"},               {RTCM_PlateName, 32, "illegal plate number"},
        {RTCM_PlateName, 40, "illegal plate number"},   {RTCM_PlateName, -1, "illegal plate number"},
        {RTCM_TrafoComputationName, 0, "standard 7P, lin.approximation"},
        {RTCM_TrafoComputationName, 1, "standard 7P, strict formula"},
        {RTCM_TrafoComputationName, 2, "Molodenski, abridged"},
        {RTCM_TrafoComputationName, 3, "Molodenski-Badekas"},
        {RTCM_TrafoComputationName, 4, "Reserved"},     {RTCM_TrafoComputationName, 15, "Reserved"},
        {RTCM_TrafoComputationName, 16, "illegal computation indicator"},
        {RTCM_TrafoHeightName, 0, "Geometric height results"},
        {RTCM_TrafoHeightName, 1, "Physical height results (from hTarget)"},
        {RTCM_TrafoHeightName, 2, "Physical height results (from hSource)"},
        {RTCM_TrafoHeightName, 3, "Reserved"},          {RTCM_TrafoHeightName, 4, "illegal height indicator"},
        {RTCM_TrafoQualityName, 0, "unknown quality"},  {RTCM_TrafoQualityName, 1, "<21mm"},
        {RTCM_TrafoQualityName, 2, "21..50mm"},         {RTCM_TrafoQualityName, 3, "51..200mm"},
        {RTCM_TrafoQualityName, 4, "201..500mm"},       {RTCM_TrafoQualityName, 5, "501..2000mm"},
        {RTCM_TrafoQualityName, 6, "2001..5000mm"},     {RTCM_TrafoQualityName, 7, ">5001mm"},
        {RTCM_TrafoQualityName, 8, "illegal quality indicator"},
        {RTCM_TrafoInterpolationName, 0, "bi-linear"},  {RTCM_TrafoInterpolationName, 1, "bi-quadratic"},
        {RTCM_TrafoInterpolationName, 2, "bi-spline"},  {RTCM_TrafoInterpolationName, 3, "reserved"},
        {RTCM_TrafoInterpolationName, 4, "illegal method indicator"},
        {RTCM_TrafoResidualQualityName, 0, "unknown quality"}, {RTCM_TrafoResidualQualityName, 1, "0..10mm"},
        {RTCM_TrafoResidualQualityName, 2, "11..20mm"},   {RTCM_TrafoResidualQualityName, 3, "21..50mm"},
        {RTCM_TrafoResidualQualityName, 4, "51..100mm"},  {RTCM_TrafoResidualQualityName, 5, "101..200mm"},
        {RTCM_TrafoResidualQualityName, 6, "201..500mm"}, {RTCM_TrafoResidualQualityName, 7, ">501mm"},
        {RTCM_TrafoResidualQualityName, 8, "illegal quality indicator"},
        {RTCM_ProjectionName, 0, "unknown projection type"},
        {RTCM_ProjectionName, 1, "TM - Transverse Mercator"},
        {RTCM_ProjectionName, 2, "TMS - Transverse Mercator (South Oriented)"},
        {RTCM_ProjectionName, 3, "LCC1SP - Lambert Conic Conformal (1 Standard Parallel)"},
        {RTCM_ProjectionName, 4, "LCC2SP - Lambert Conic Conformal (2 Standard Parallels)"},
        {RTCM_ProjectionName, 5, "LCCW - Lambert Conic Conformal (West Oriented)"},
        {RTCM_ProjectionName, 6, "CS - Cassini-Soldner"},
        {RTCM_ProjectionName, 7, "OM - Oblique Mercator"},
        {RTCM_ProjectionName, 8, "OS - Oblique Stereographic"},
        {RTCM_ProjectionName, 9, "MC - Mercator"},
        {RTCM_ProjectionName, 10, "PS - Polar Stereographic"},
        {RTCM_ProjectionName, 11, "DS - Double Stereographic"},
        {RTCM_ProjectionName, 12, "reserved"},          {RTCM_ProjectionName, 63, "reserved"},
        {RTCM_ProjectionName, 64, "illegal projection type"},
    };
    // clang-format on
    for (const TableRow& r : rows) EXPECT_STREQ(r.table(r.value), r.text) << r.value;
}

// Valid frames of the field-table tests reach their dump with the default
// header; the given header replaces it.
Bytes frame_of(int msg) {
    BitWriter w;
    w.put(12, msg);
    switch (msg) {
        case 35:
        case 1302: w.text("ETRF2000").put(1, 0).put(5, 7).put(3, 1).text("EPSG:7931"); break;
        case 99:
        case 1300: w.text("ETRF2000").put(16, 11500); break;
        case 100:
        case 1301:
            w.text("A").text("B");
            for (int i = 0; i < 340; ++i) w.put(1, 0);
            break;
        case 1021:
        case 1022:
            w.text("A").text("B");
            for (int i = 0; i < (msg == 1021 ? 390 : 495); ++i) w.put(1, 0);
            break;
        case 1023:
        case 1024:
            for (int i = 0; i < (msg == 1023 ? 566 : 578); ++i) w.put(1, 0);
            break;
        case 1025: w.put(8, 0).put(6, 1).put(64, 0).put(64, 0).put(42, 0); break;
        case 1026: w.put(8, 0).put(6, 4).put(64, 0).put(64, 0).put(64, 0).put(16, 0); break;
        case 1027: w.put(8, 0).put(6, 7).put(64, 0).put(64, 0).put(64, 0).put(40, 0); break;
        case 1028: w.put(8, 0).put(64, 0).put(56, 0); break;
        default: break;
    }
    return w.frame();
}

TEST(RtcmTrafoDump, Dispatcher) {
    // clang-format off
    struct Case { int msg; const char* title; };
    const Case cases[] = {
        {35,   "RTCM 3 - RTCM-CRS Transformation <0035>"},
        {1302, "RTCM 3 - RTCM-CRS Transformation <1302>"},
        {99,   "RTCM 3 - Service-CRS Transformation <1300>"},
        {1300, "RTCM 3 - Service-CRS Transformation <1300>"},
        {100,  "RTCM 3 - 15P Transformation Set <1301>"},
        {1301, "RTCM 3 - 15P Transformation Set <1301>"},
        {1021, "RTCM 3 - 7P Transformation Set <1021>"},
        {1022, "RTCM 3 - 7P Transformation Set <1022>"},
        {1023, "RTCM 3 - Transformation Residual Set <1023>"},
        {1024, "RTCM 3 - Transformation Residual Set <1024>"},
        {1025, "RTCM 3 - Projection Set <1025>"},
        {1026, "RTCM 3 - Projection Set <1026>"},
        {1027, "RTCM 3 - Projection Set <1027>"},
        {1028, "RTCM 3 - Local Transformation Set <1028>"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::string s = trafo(frame_of(c.msg));
        EXPECT_EQ(s.substr(0, s.find('\n')), c.title) << c.msg;
        // A given header (plain text, even with a percent sign) replaces the number.
        const std::string h = trafo(frame_of(c.msg), "caster 5%");
        EXPECT_NE(h.find(" <caster 5%>\n"), std::string::npos) << c.msg;
        // One byte more than the fields need.
        Bytes longer = frame_of(c.msg);
        BitWriter w;
        w.b.assign(longer.begin() + 3, longer.end() - 3);
        char want[40];
        std::snprintf(want, sizeof(want), "error decoding msg %4.4d\n", c.msg);
        EXPECT_EQ(trafo(w.frame(1)), want);
    }
    EXPECT_EQ(trafo(frame_of(1029)), "cannot print non trafo msg 1029\n");
    BitWriter sub7;
    sub7.put(12, 4090).put(4, 7).put(16, 0);
    EXPECT_EQ(trafo(sub7.frame()), "cannot print non trafo msg 4090.7\n");
    // 4090 with an escaped sub-type whose escape lies behind the payload.
    EXPECT_EQ(trafo(rtcm3_test::make_frame({0xFF, 0xAF})), "cannot determine msg 4090 subtype\n");
}

std::vector<Bytes> recorded(const std::string& path, int msg) {
    Bytes data;
    if (!rtcm3_test::read_file(path, &data)) return {};
    std::vector<Bytes> out;
    for (auto& f : rtcm3_test::scan_frames(data))
        if (RTCM_PeekMsgNumber(f.data()) == msg) out.push_back(f);
    return out;
}

TEST(RtcmTrafoDump, RecordedFrames) {
    const std::string crs = std::string(MIRVO_SHARED_TESTDATA) + "/rtcm-ssr/pyrtcm-NTRIP-1300-1302.log";
    const auto f1300 = recorded(crs, 1300);
    const auto f1302 = recorded(crs, 1302);
    const auto f1023 = recorded(rtcm3_test::testdata_path("pyrtcm-MT1023.log"), 1023);
    if (f1300.empty() || f1023.empty()) GTEST_SKIP() << "recordings absent: " << crs << ", pyrtcm-MT1023.log";
    ASSERT_EQ(f1300.size(), 6u);
    for (const Bytes& f : f1300)
        EXPECT_EQ(trafo(f),
                  "RTCM 3 - Service-CRS Transformation <1300>\n"
                  " Service-CRS-Name        : <ETRF2000>\n"
                  " Coordinate Epoch        : <11500>   (2015.00)\n");
    // Six links without counters: outside the layout, not decoded.
    ASSERT_EQ(f1302.size(), 6u);
    for (const Bytes& f : f1302) EXPECT_EQ(trafo(f), "error decoding msg 1302\n");
    ASSERT_EQ(f1023.size(), 1u);
    const std::string s = trafo(f1023[0]);
    EXPECT_EQ(s.substr(0, s.find('\n')), "RTCM 3 - Transformation Residual Set <1023>");
    EXPECT_NE(s.find(" SystemIdentNo        : <8>\n"), std::string::npos) << s;
    EXPECT_NE(s.find(" HorizontShiftInd     : <1> (yes)\n VerticalShiftInd     : <1> (yes)\n"), std::string::npos);
}

// Frames of exactly their stated size with arbitrary bodies, for every number
// of the dispatcher: nothing is read past the frame (ASan) and something is
// always printed.
TEST(RtcmTrafoDump, ExactSizeFramesOfEveryNumber) {
    const int numbers[] = {35, 99, 100, 1021, 1022, 1023, 1024, 1025, 1026, 1027, 1028, 1300, 1301, 1302, 4090};
    std::mt19937 rng(41);
    for (int msg : numbers) {
        for (size_t n = 1; n <= 90; ++n) {
            for (int round = 0; round < 3; ++round) {
                Bytes payload(n < 2 ? 2 : n);
                for (auto& b : payload) b = static_cast<uint8_t>(rng());
                payload[0] = static_cast<uint8_t>(msg >> 4);
                payload[1] = static_cast<uint8_t>(((msg & 0x0F) << 4) | (payload[1] & 0x0F));
                if (n < 2) payload.resize(n);
                const Bytes f = rtcm3_test::make_frame(payload);
                EXPECT_FALSE(trafo(f).empty()) << msg << " " << n;
            }
        }
    }
}

}  // namespace
