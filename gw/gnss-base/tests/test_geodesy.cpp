/*
 * Checks the geodesy kernels. c_inell builds an Ellipsoid record from a semi-major axis plus one
 * shape parameter, and its derived fields are compared with the GRS80_ELLIPSOID constant.
 * Cartesian and ellipsoidal conversions are tested on GRS80 over a global grid up to GNSS orbit
 * height. The tests also cover the local north/east/up frame and the heap StaPos record, where
 * call order matters: StaPosSet fills the record through a double pointer, velocity and shift
 * calls read its rot and ell, and StaPosFree nulls the pointer. Column-major dense and
 * packed-triangular matrix helpers are checked against hand or dense results.
 */
#include "gnss_base/geodesy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// With the flattening selector and 1/298.257222101, every derived field must match the GRS80
// constant, with tolerances scaled to each field: about 1e-8 m for lengths and 1e-16 to 1e-17 for
// the dimensionless ratios.
TEST(Geodesy, Grs80RecordFromFlattening) {
    Ellipsoid e{};
    ASSERT_EQ(c_inell(ELL_SEL_FLATTENING, &e, 6378137.0, 1.0 / 298.257222101), 0);
    const Ellipsoid& g = GRS80_ELLIPSOID;
    EXPECT_EQ(g.a, 6378137.0);
    EXPECT_NEAR(e.b, g.b, 1e-8);
    EXPECT_NEAR(e.e, g.e, 1e-16);
    EXPECT_NEAR(e.e2, g.e2, 1e-17);
    EXPECT_NEAR(e.ep, g.ep, 1e-16);
    EXPECT_NEAR(e.ep2, g.ep2, 1e-17);
    EXPECT_NEAR(e.f, g.f, 1e-16);
    EXPECT_NEAR(e.c, g.c, 1e-8);
    EXPECT_NEAR(e.n, g.n, 1e-16);
    EXPECT_NEAR(e.ab2, g.ab2, 1e-16);
    EXPECT_NEAR(e.ba, g.ba, 1e-16);

    // The other selectors give the same ellipsoid.
    Ellipsoid o{};
    // Each pair is a selector and the GRS80 value it expects, so every input path must reach the
    // same e2 and b; b is given 1e-6 m of room.
    const std::pair<int, double> sels[] = {
        {ELL_SEL_SEMI_MINOR, g.b}, {ELL_SEL_ECCENTRICITY, g.e}, {ELL_SEL_ECC_SQUARED, g.e2}};
    for (auto [sel, v] : sels) {
        ASSERT_EQ(c_inell(sel, &o, g.a, v), 0);
        EXPECT_NEAR(o.e2, g.e2, 1e-15) << sel;
        EXPECT_NEAR(o.b, g.b, 1e-6) << sel;
    }
    ::testing::internal::CaptureStderr();
    // Selector 5 is outside the accepted set, so the call returns -1 and prints a message on
    // stderr; the expected text must match the printed one byte for byte.
    EXPECT_EQ(c_inell(5, &o, g.a, 0.0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: c_inell(5) illegal paramter\n");

    // At the equator the prime-vertical radius is a and the meridian radius a(1 - e2); at the pole
    // both meet in the value held in field c.
    EXPECT_NEAR(c_radnormal(&g, 0.0), g.a, 1e-9);
    EXPECT_NEAR(c_radmerid(&g, 0.0), g.a * (1 - g.e2), 1e-6);
    EXPECT_NEAR(c_radmerid(&g, kPi / 2), g.c, 1e-6);
    EXPECT_NEAR(c_radnormal(&g, kPi / 2), g.c, 1e-6);
}

TEST(Geodesy, KnownPoints) {
    double ell[3];
    const double eq[3] = {6378137.0, 0.0, 0.0};
    c_xyzell_grs80(eq, ell);
    EXPECT_EQ(ell[0], 0.0);
    EXPECT_EQ(ell[1], 0.0);
    EXPECT_NEAR(ell[2], 0.0, 1e-9);
    // A z equal to the GRS80 polar semi-axis puts the point on the surface at the north pole, so
    // its height is near 0.
    const double pole[3] = {0.0, 0.0, 6356752.314140356};
    c_xyzell_grs80(pole, ell);
    EXPECT_NEAR(ell[0], kPi / 2, 1e-14);
    EXPECT_EQ(ell[1], 0.0);
    EXPECT_NEAR(ell[2], 0.0, 1e-7);
    // The south point is 100 m farther out than the polar semi-axis, so its height is 100.
    const double south[3] = {0.0, 0.0, -6356852.314140356};
    c_xyzell_grs80(south, ell);
    EXPECT_NEAR(ell[0], -kPi / 2, 1e-14);
    EXPECT_NEAR(ell[2], 100.0, 1e-7);
    const double origin[3] = {0.0, 0.0, 0.0};
    // The Earth's centre comes back with height exactly -a, the distance to the equatorial
    // surface.
    StaXyz2Ell(origin, ell);
    EXPECT_EQ(ell[2], -6378137.0);
}

// Latitudes run every 7.5 degrees and longitudes every 15 degrees, 25 values each, at four heights
// from below sea level to orbit altitude. That gives 2500 cases, and the final EXPECT_GT guards
// against the loops being skipped.
TEST(Geodesy, RoundTripsOverTheGlobe) {
    const double heights[] = {-400.0, 0.0, 1234.5, 20200e3};
    int n = 0;
    for (double lat_deg = -90.0; lat_deg <= 90.0; lat_deg += 7.5)
        for (double lon_deg = -180.0; lon_deg <= 180.0; lon_deg += 15.0)
            for (double h : heights) {
                const double ell[3] = {lat_deg * kPi / 180, lon_deg * kPi / 180, h};
                double xyz[3], back[3], xyz2[3];
                // The ell to xyz to ell to xyz chain checks both directions: the Cartesian results
                // agree within 0.1 mm, latitude within 1e-12 rad and height within 0.1 mm.
                StaEll2Xyz(ell, xyz);
                StaXyz2Ell(xyz, back);
                StaEll2Xyz(back, xyz2);
                for (int i = 0; i < 3; ++i) ASSERT_NEAR(xyz2[i], xyz[i], 1e-4) << lat_deg << " " << lon_deg << " " << h;
                ASSERT_NEAR(back[0], ell[0], 1e-12);
                ASSERT_NEAR(back[2], ell[2], 1e-4);
                // Longitude is undefined at the poles, so it is checked only off them.
                // std::remainder folds the difference near zero, so -180 and +180 count as equal.
                if (std::fabs(lat_deg) < 90.0) {
                    // Longitude within (-pi, pi]; the antimeridian may come back as +pi.
                    double dl = std::remainder(back[1] - ell[1], 2 * kPi);
                    ASSERT_NEAR(dl, 0.0, 1e-12);
                }
                ++n;
            }
    EXPECT_GT(n, 1000);
    // Just beside the antimeridian on both sides and next to a pole.
    for (double lon : {kPi - 1e-12, -kPi + 1e-12, kPi}) {
        const double ell[3] = {0.3, lon, 55.0};
        double xyz[3], back[3];
        StaEll2Xyz(ell, xyz);
        StaXyz2Ell(xyz, back);
        EXPECT_NEAR(std::remainder(back[1] - lon, 2 * kPi), 0.0, 1e-12);
    }
    // A point millimetres off the axis and 10 m above the north pole exercises the near-polar
    // path. Only the Cartesian round trip is checked, since the longitude there rests on
    // millimetres.
    const double near_pole[3] = {1e-3, -2e-3, 6356752.314140356 + 10.0};
    double ell[3], xyz[3];
    StaXyz2Ell(near_pole, ell);
    StaEll2Xyz(ell, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], near_pole[i], 1e-4);
}

TEST(Geodesy, LocalFrameAndStation) {
    const double ell[3] = {0.0, 0.0, 0.0};
    double rot[9], radii[3];
    // At latitude and longitude 0, rot holds the north, east and up unit vectors as three columns
    // in XYZ. radii holds the meridian radius a(1 - e2), the normal radius a and 1.
    StaNeuRot(ell, rot, radii);
    const double expect[9] = {0, 0, 1, 0, 1, 0, 1, 0, 0};  // north, east, up
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rot[i], expect[i], 1e-15) << i;
    EXPECT_NEAR(radii[0], 6378137.0 * (1 - GRS80_ELLIPSOID.e2), 1e-6);
    EXPECT_NEAR(radii[1], 6378137.0, 1e-6);
    EXPECT_EQ(radii[2], 1.0);

    // With *sp null, StaPosSet fills sp. Given only ellipsoidal coordinates it derives XYZ as
    // well, so both flags are set and xyz[0] and radius equal a here.
    StaPos* sp = nullptr;
    ASSERT_EQ(StaPosSet(&sp, ell, nullptr), 0);
    EXPECT_EQ(sp->flags, STAPOS_XYZ | STAPOS_ELL);
    EXPECT_NEAR(sp->xyz[0], 6378137.0, 1e-9);
    EXPECT_NEAR(sp->radius, 6378137.0, 1e-9);
    const double up[3] = {0.0, 0.0, 1.0};
    // An up velocity of 1 at this place maps to +1 along X. STAPOS_VEL is raised and ref_mjd keeps
    // the epoch passed in.
    ASSERT_EQ(StaPosSetVelocity(sp, up, nullptr, 58244.0), 0);
    EXPECT_NEAR(sp->vel_xyz[0], 1.0, 1e-15);
    EXPECT_NEAR(sp->vel_xyz[1], 0.0, 1e-15);
    EXPECT_EQ(sp->flags & STAPOS_VEL, STAPOS_VEL);
    EXPECT_EQ(sp->ref_mjd, 58244.0);

    // Shift 100 m east at (0, 0): longitude grows by 100 / a.
    const double east[3] = {0.0, 100.0, 0.0};
    // The new longitude is atan2(100, a), so the shift is taken in the tangent plane rather than
    // along the arc. rot is rebuilt too, and rot[3], the first entry of the east column, follows
    // as -sin(lon).
    ASSERT_EQ(StaPosShift(sp, east), 0);
    EXPECT_NEAR(sp->ell[1], std::atan2(100.0, 6378137.0), 1e-15);
    EXPECT_NEAR(sp->rot[3], -std::sin(sp->ell[1]), 1e-15);

    // XYZ velocity back to north/east/up at a general place.
    const double xyz[3] = {4027893.6719, 307045.9064, 4919475.1704};
    // Passing only XYZ refills the same record. The up vector is turned into XYZ through rot and
    // handed in as an XYZ velocity, which must come back as pure up in vel_neu.
    ASSERT_EQ(StaPosSet(&sp, nullptr, xyz), 0);
    double v_xyz[3];
    c_mat3vec(sp->rot, up, v_xyz);
    ASSERT_EQ(StaPosSetVelocity(sp, nullptr, v_xyz, 1.0), 0);
    EXPECT_NEAR(sp->vel_neu[0], 0.0, 1e-15);
    EXPECT_NEAR(sp->vel_neu[2], 1.0, 1e-15);
    // With neither velocity given the call still returns 0 but leaves the record, epoch included,
    // unchanged; a null record gives STAPOS_NULL.
    EXPECT_EQ(StaPosSetVelocity(sp, nullptr, nullptr, 2.0), 0);
    EXPECT_EQ(sp->ref_mjd, 1.0);  // nothing changes
    EXPECT_EQ(StaPosSetVelocity(nullptr, up, nullptr, 0.0), STAPOS_NULL);
    // StaPosFree releases the record and nulls the pointer, so the second call on the null pointer
    // must be harmless.
    StaPosFree(&sp);
    EXPECT_EQ(sp, nullptr);
    StaPosFree(&sp);
}

// Dense n x n from a packed upper triangle (lower part zero or mirrored).
std::vector<double> Unpack(int n, const double* p, bool symmetric) {
    // Packed column j holds rows 0..j starting at j(j+1)/2, and the dense result is column-major
    // at j*n+i. For n = 4, element (row 1, column 3) comes from packed index 3*4/2 + 1 = 7.
    std::vector<double> m(n * n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i) {
            m[j * n + i] = p[j * (j + 1) / 2 + i];
            if (symmetric) m[i * n + j] = p[j * (j + 1) / 2 + i];
        }
    return m;
}

// All dense matrices are column-major, so A's columns are (1,4), (2,5) and (3,6). The first cell
// of A*B is then 1*7 + 2*9 + 3*11 = 58.
TEST(Geodesy, MatrixKernels) {
    // A (2x3) * B (3x2), column-major.
    const double A[6] = {1, 4, 2, 5, 3, 6};
    const double B[6] = {7, 9, 11, 8, 10, 12};
    double C[4];
    c_matmul(2, 3, 2, A, B, C);
    EXPECT_EQ(C[0], 58);
    EXPECT_EQ(C[1], 139);
    EXPECT_EQ(C[2], 64);
    EXPECT_EQ(C[3], 154);
    // c_mattmul takes its left operand stored transposed. Prefilling D with -1 shows that every
    // output cell was written.
    const double At[6] = {1, 2, 3, 4, 5, 6};  // A^T stored as 3x2
    double D[4] = {-1, -1, -1, -1};
    c_mattmul(2, 3, 2, At, B, D);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(D[i], C[i]);
    // With k = 0 the product has no columns, so D keeps 58 from the previous call.
    c_matmul(2, 3, 0, A, B, D);  // k < 1: nothing
    EXPECT_EQ(D[0], 58);
    double S[6];
    // Computing A + A into S and then S - A in place checks that the output may alias an input.
    // c_matcopy of a 1x2 block then copies only the values 1 and 4 into the zeroed S.
    c_matadd(2, 3, A, A, S);
    c_matsub(2, 3, S, A, S);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(S[i], A[i]);
    c_matzero(2, 3, S);
    c_matcopy(1, 2, A, S);
    EXPECT_EQ(S[1], 4);
    EXPECT_EQ(S[2], 0);

    // Packed triangular product against the dense one, also in place.
    const int n = 4;
    // U and Q are packed upper triangles of order 4 with 10 entries each. Their packed product
    // must equal the dense product of the unpacked forms, and the call with R aliasing Q must give
    // identical bits.
    double U[10], Q[10], R[10];
    for (int i = 0; i < 10; ++i) {
        U[i] = 1.0 + i;
        Q[i] = 0.5 * i - 2.0;
    }
    c_trimul(n, U, Q, R);
    const auto du = Unpack(n, U, false), dq = Unpack(n, Q, false), dr = Unpack(n, R, false);
    std::vector<double> dp(n * n);
    c_matmul(n, n, n, du.data(), dq.data(), dp.data());
    for (int i = 0; i < n * n; ++i) EXPECT_NEAR(dr[i], dp[i], 1e-12);
    c_trimul(n, U, Q, Q);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Q[i], R[i]);

    // P <- A P A^T with a 2x2 block at rows 2..3 (1-based) of order 4.
    double P[10];
    // P is an arbitrary packed symmetric matrix. T is a 2x2 rotation built from 0.8 and 0.6 and
    // embedded in an identity at rows and columns 2..3, and the reference A P A^T is formed
    // densely.
    for (int i = 0; i < 10; ++i) P[i] = (i % 4 == 0) ? 5.0 + i : 0.3 * i;
    const auto dP = Unpack(n, P, true);
    const double T[4] = {0.8, -0.6, 0.6, 0.8};
    std::vector<double> Afull(n * n, 0.0);
    for (int i = 0; i < n; ++i) Afull[i * n + i] = 1.0;
    for (int c = 0; c < 2; ++c)
        for (int r = 0; r < 2; ++r) Afull[(1 + c) * n + 1 + r] = T[c * 2 + r];
    std::vector<double> AP(n * n), APAt(n * n), At2(n * n);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) At2[c * n + r] = Afull[r * n + c];
    c_matmul(n, n, n, Afull.data(), dP.data(), AP.data());
    c_matmul(n, n, n, AP.data(), At2.data(), APAt.data());
    double work[2];
    // c_packsymtrans overwrites P in place with the help of a two-value work array. The later call
    // with a null P is only required not to fail.
    c_packsymtrans(n, P, 2, 2, T, work);
    const auto got = Unpack(n, P, true);
    for (int i = 0; i < n * n; ++i) EXPECT_NEAR(got[i], APAt[i], 1e-12) << i;
    c_packsymtrans(n, nullptr, 2, 2, T, work);
}

}  // namespace
