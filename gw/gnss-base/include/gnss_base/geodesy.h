// Geodetic base: ellipsoids, Cartesian <-> ellipsoidal coordinates, the local
// north/east/up frame, small dense and packed-triangular matrix kernels, and
// the station position record StaPos. The default ellipsoid is GRS80.
//
// Matrices are stored by columns. A packed triangular or symmetric matrix of
// order n keeps its upper triangle by columns: (i, j), i <= j, at j(j+1)/2 + i.
#pragma once

#include <cstdint>

struct Ellipsoid {
    double a;    // semi-major axis (m)
    double b;    // semi-minor axis (m)
    double e;    // first eccentricity
    double e2;   // e^2
    double ep;   // second eccentricity
    double ep2;  // e'^2 = e^2 / (1 - e^2)
    double f;    // flattening 1 - b/a
    double c;    // polar radius of curvature a / sqrt(1 - e^2)
    double n;    // (a - b) / (a + b)
    double ab2;  // (a^2 - b^2) / (a^2 + b^2)
    double ba;   // b/a = sqrt(1 - e^2)
};

extern const Ellipsoid GRS80_ELLIPSOID;

enum : int {
    ELL_SEL_SEMI_MINOR = 1,    // second parameter is b
    ELL_SEL_ECCENTRICITY = 2,  // e
    ELL_SEL_ECC_SQUARED = 3,   // e^2
    ELL_SEL_FLATTENING = 4,    // f
};

// 0; -1 for an unknown selector (message on standard error).
int c_inell(int selector, Ellipsoid* ell, double a, double second);
double c_radnormal(const Ellipsoid* ell, double lat);  // N
double c_radmerid(const Ellipsoid* ell, double lat);   // M

// Ellipsoidal position: latitude, longitude (rad), height (m). Cartesian: X, Y, Z (m).
void c_ellxyz(const double ell_pos[3], double xyz[3], const Ellipsoid* ell);
void c_xyzell(const double xyz[3], double ell_pos[3], const Ellipsoid* ell);
void c_xyzell_grs80(const double xyz[3], double ell_pos[3]);
// Rotation north/east/up -> XYZ (3x3 by columns: north, east, up) and the radii
// (M + h, (N + h) cos(lat), 1); either output may be null.
void c_neumat(const double ell_pos[3], double rot[9], double radii[3], const Ellipsoid* ell);
void StaEll2Xyz(const double ell_pos[3], double xyz[3]);
void StaXyz2Ell(const double xyz[3], double ell_pos[3]);
void StaNeuRot(const double ell_pos[3], double rot[9], double radii[3]);

// Dense kernels (column-major).
void c_matadd(int m, int n, const double* A, const double* B, double* C);
void c_matsub(int m, int n, const double* A, const double* B, double* C);
void c_matcopy(int m, int n, const double* src, double* dst);
void c_matzero(int m, int n, double* M);
void c_mat3vec(const double R[9], const double v[3], double w[3]);
// C (m x k) = A (m x n) * B (n x k); nothing when k < 1.
void c_matmul(int m, int n, int k, const double* A, const double* B, double* C);
// C (m x k) = A^T * B with A (n x m), B (n x k); nothing when k < 1.
void c_mattmul(int m, int n, int k, const double* A, const double* B, double* C);
// Packed upper-triangular R = U * Q (order n).
void c_trimul(int n, const double* U, const double* Q, double* R);
// One column j of c_trimul.
void c_trimulrow(int n, int j, const double* U, const double* Q, double* R);
// P <- A P A^T, A the identity with rows/columns first..first+m-1 (1-based)
// replaced by T (m x m); work holds m doubles. Null P: nothing.
void c_packsymtrans(int n, double* P, int first, int m, const double* T, double* work);

// Station position record.
enum : uint8_t {
    STAPOS_XYZ = 1,
    STAPOS_ELL = 2,
    STAPOS_VEL = 8,
};

struct StaPos {
    uint8_t reserved[16];  // cleared by StaPosSet, not used here
    uint8_t flags;         // STAPOS_*
    double xyz[3];         // m
    double radius;         // |xyz| (m)
    double vel_xyz[3];     // m per day
    double ell[3];         // lat, lon (rad), height (m)
    double vel_neu[3];     // m per day
    double rot[9];         // north/east/up -> XYZ
    double radii[3];
    double ref_mjd;  // reference epoch of the position
};

constexpr int STAPOS_NO_MEMORY = 23001;
constexpr int STAPOS_NULL = 23021;

int StaPosNew(StaPos** sp);  // allocates when *sp is null (not cleared)
void StaPosClear(StaPos* sp);
// Ellipsoidal position first, else XYZ (both optional; GRS80).
int StaPosSet(StaPos** sp, const double* ell_pos, const double* xyz);
int StaPosShift(StaPos* sp, const double d_xyz[3]);
int StaPosSetVelocity(StaPos* sp, const double* vel_neu, const double* vel_xyz, double ref_mjd);
void StaPosFree(StaPos** sp);
