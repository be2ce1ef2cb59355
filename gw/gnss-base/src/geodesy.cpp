// Ellipsoid, coordinate conversions, matrix kernels and StaPos.
#include "gnss_base/geodesy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "gnss_base/gnss_consts.h"

// Fixed values of a and of the quantities c_inell derives from it, so the GRS80 wrappers below
// need no setup call.
const Ellipsoid GRS80_ELLIPSOID = {GNSS_WGS84_A,         6356752.314140356,   0.08181919104281579,
                                   0.006694380022900787, 0.08209443815191719, 0.006739496775478957,
                                   0.003352810681182317, 6399593.625864023,   0.001679220394628721,
                                   0.003358431319216165, 0.9966471893188177};

// Every selector is reduced to the squared eccentricity e2, from the semi-minor axis, e, e2 itself
// or the flattening, and every other field follows from e2. An unknown selector prints to standard
// error and returns -1 without touching ell. A null ell only checks the selector and returns 0.
int c_inell(int selector, Ellipsoid* ell, double a, double second) {
    double e2;
    switch (selector) {
        case ELL_SEL_SEMI_MINOR: e2 = (a * a - second * second) / (a * a); break;
        case ELL_SEL_ECCENTRICITY: e2 = second * second; break;
        case ELL_SEL_ECC_SQUARED: e2 = second; break;
        case ELL_SEL_FLATTENING: e2 = 2.0 * second - second * second; break;
        default:
            std::fprintf(stderr, "Error: c_inell(%i) illegal paramter\n", selector);
            std::fflush(stderr);
            return -1;
    }
    if (!ell) return 0;
    ell->a = a;
    ell->e2 = e2;
    ell->e = std::sqrt(e2);
    ell->ba = std::sqrt(1.0 - e2);
    ell->b = a * ell->ba;
    ell->ep2 = e2 / (1.0 - e2);
    ell->ep = std::sqrt(ell->ep2);
    ell->f = 1.0 - ell->b / a;
    ell->c = a / ell->ba;
    ell->n = (a - ell->b) / (a + ell->b);
    ell->ab2 = (a * a - ell->b * ell->b) / (a * a + ell->b * ell->b);
    return 0;
}

double c_radnormal(const Ellipsoid* ell, double lat) {
    const double s = std::sin(lat);
    return ell->a / std::sqrt(1.0 - ell->e2 * s * s);
}

// Meridian radius a(1-e2)/W^3 with W = sqrt(1 - e2 sin^2 lat). Here w = W/ba, so c/w^3 = (a/ba)
// ba^3/W^3 = a ba^2/W^3.
double c_radmerid(const Ellipsoid* ell, double lat) {
    const double s = std::sin(lat);
    const double w = std::sqrt(1.0 - ell->e2 * s * s) / ell->ba;
    return ell->c / (w * w * w);
}

void c_ellxyz(const double p[3], double xyz[3], const Ellipsoid* ell) {
    const double n = c_radnormal(ell, p[0]);
    const double cl = std::cos(p[0]);
    xyz[0] = (n + p[2]) * cl * std::cos(p[1]);
    xyz[1] = (n + p[2]) * cl * std::sin(p[1]);
    xyz[2] = ((1.0 - ell->e2) * n + p[2]) * std::sin(p[0]);
}

void c_xyzell(const double xyz[3], double out[3], const Ellipsoid* ell) {
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double p = std::sqrt(x * x + y * y);
    // The geocentre has no direction, so latitude and longitude 0 and height -a are returned
    // without entering the loop.
    if (p < 1e-5 && std::fabs(z) < 1e-5) {
        out[0] = 0.0;
        out[1] = 0.0;
        out[2] = -ell->a;
        return;
    }
    const double e2 = ell->e2;
    // The start latitude is exact for a point on the ellipsoid surface. Each pass then updates h
    // and the latitude until they change by at most 1e-14 rad and 1e-7 m, or until 21 passes are
    // done.
    double lat = std::atan2(z, p * (1.0 - e2));
    double h_prev = 0.0, lat_new = lat, h = 0.0;
    for (int i = 0; i < 21; ++i) {
        const double n = c_radnormal(ell, lat);
        // Height is divided out by the larger of cos(lat) and sin(lat): p/cos near the equator,
        // and z/sin near the poles, where cos(lat) tends to zero.
        h = (p > std::fabs(z)) ? p / std::cos(lat) - n : z / std::sin(lat) - (1.0 - e2) * n;
        lat_new = std::atan2(z, (1.0 - e2 * n / (n + h)) * p);
        if (std::fabs(lat_new - lat) <= 1e-14 && std::fabs(h - h_prev) <= 1e-7) break;
        lat = lat_new;
        h_prev = h;
    }
    out[0] = lat_new;
    out[1] = p > 0.0 ? std::atan2(y, x) : 0.0;
    out[2] = h;
}

void c_xyzell_grs80(const double xyz[3], double ell_pos[3]) { c_xyzell(xyz, ell_pos, &GRS80_ELLIPSOID); }

// rot is column-major with columns north, east and up expressed in XYZ, so rot times an NEU vector
// gives XYZ. radii turns radians into metres: meridian radius plus height for latitude, (N + h)
// cos lat for longitude, and 1 for height.
void c_neumat(const double p[3], double rot[9], double radii[3], const Ellipsoid* ell) {
    const double sp = std::sin(p[0]), cp = std::cos(p[0]);
    const double sl = std::sin(p[1]), cl = std::cos(p[1]);
    if (rot) {
        const double r[9] = {-sp * cl, -sp * sl, cp, -sl, cl, 0.0, cp * cl, cp * sl, sp};
        std::memcpy(rot, r, sizeof r);
    }
    if (radii) {
        radii[0] = c_radmerid(ell, p[0]) + p[2];
        radii[1] = (c_radnormal(ell, p[0]) + p[2]) * cp;
        radii[2] = 1.0;
    }
}

void StaEll2Xyz(const double ell_pos[3], double xyz[3]) { c_ellxyz(ell_pos, xyz, &GRS80_ELLIPSOID); }
void StaXyz2Ell(const double xyz[3], double ell_pos[3]) { c_xyzell(xyz, ell_pos, &GRS80_ELLIPSOID); }
void StaNeuRot(const double ell_pos[3], double rot[9], double radii[3]) {
    c_neumat(ell_pos, rot, radii, &GRS80_ELLIPSOID);
}

// All matrices in these kernels are column-major: element (r, c) of an m-row matrix is at c*m + r.
void c_matadd(int m, int n, const double* A, const double* B, double* C) {
    for (int i = 0; i < m * n; ++i) C[i] = A[i] + B[i];
}
void c_matsub(int m, int n, const double* A, const double* B, double* C) {
    for (int i = 0; i < m * n; ++i) C[i] = A[i] - B[i];
}
void c_matcopy(int m, int n, const double* src, double* dst) {
    if (m > 0 && n > 0) std::memmove(dst, src, sizeof(double) * m * n);
}
void c_matzero(int m, int n, double* M) {
    for (int i = 0; i < m * n; ++i) M[i] = 0.0;
}
void c_mat3vec(const double R[9], const double v[3], double w[3]) {
    const double r[3] = {R[0] * v[0] + R[3] * v[1] + R[6] * v[2], R[1] * v[0] + R[4] * v[1] + R[7] * v[2],
                         R[2] * v[0] + R[5] * v[1] + R[8] * v[2]};
    w[0] = r[0];
    w[1] = r[1];
    w[2] = r[2];
}

// C (m x k) = A (m x n) times B (n x k). C must not share storage with A or B, because C is
// written while A and B are still being read.
void c_matmul(int m, int n, int k, const double* A, const double* B, double* C) {
    if (k < 1) return;
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < m; ++r) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) s += A[i * m + r] * B[c * n + i];
            C[c * m + r] = s;
        }
}

// C (m x k) = A^T B, where A is stored as an n x m matrix. StaPosSetVelocity uses it with k = 1 as
// a transposed matrix-vector product.
void c_mattmul(int m, int n, int k, const double* A, const double* B, double* C) {
    if (k < 1) return;
    for (int c = 0; c < k; ++c)
        for (int r = 0; r < m; ++r) {
            double s = 0.0;
            for (int i = 0; i < n; ++i) s += A[r * n + i] * B[c * n + i];
            C[c * m + r] = s;
        }
}

namespace {
// Upper triangle packed by columns: (i, j) with i <= j sits at j(j+1)/2 + i, e.g. (0,0)=0,
// (0,1)=1, (1,1)=2, (0,2)=3.
inline int pk(int i, int j) { return j * (j + 1) / 2 + i; }
}  // namespace

void c_trimulrow(int n, int j, const double* U, const double* Q, double* R) {
    (void)n;
    // R(i, j) = sum over i <= l <= j of U(i, l) Q(l, j); rows 0..j of column j.
    for (int i = 0; i <= j; ++i) {
        double s = 0.0;
        for (int l = i; l <= j; ++l) s += U[pk(i, l)] * Q[pk(l, j)];
        R[pk(i, j)] = s;
    }
}

// U, Q and R are n x n upper-triangular in pk packing, and R = U Q. Column j of R reads only
// column j of Q and U(i, l) with l <= j, and writes only entries (i, j). Going from the last
// column down therefore also lets R share storage with U, which poly_shift_packed relies on.
void c_trimul(int n, const double* U, const double* Q, double* R) {
    // From the last column, so that R may be Q.
    for (int j = n - 1; j >= 0; --j) c_trimulrow(n, j, U, Q, R);
}

// P is a symmetric n x n matrix held as its pk-packed upper triangle. A equals the identity except
// for the column-major m x m block T at rows and columns first..first+m-1 (1-based), and P is
// replaced by A P A^T in place. work needs m doubles. Invalid arguments leave P unchanged.
void c_packsymtrans(int n, double* P, int first, int m, const double* T, double* work) {
    if (!P || !T || !work || m < 1 || first < 1 || first - 1 + m > n) return;
    const int f = first - 1;
    auto at = [P](int i, int j) -> double& { return i <= j ? P[pk(i, j)] : P[pk(j, i)]; };
    // Off-diagonal block rows: (A P)(block, c) = T P(block, c) for c outside the block.
    for (int c = 0; c < n; ++c) {
        if (c >= f && c < f + m) continue;
        for (int r = 0; r < m; ++r) {
            double s = 0.0;
            for (int l = 0; l < m; ++l) s += T[l * m + r] * at(f + l, c);
            work[r] = s;
        }
        for (int r = 0; r < m; ++r) at(f + r, c) = work[r];
    }
    // Diagonal block B <- T B T^T.
    std::vector<double> tb(static_cast<size_t>(m) * m);
    for (int c = 0; c < m; ++c)
        for (int r = 0; r < m; ++r) {
            double s = 0.0;
            for (int l = 0; l < m; ++l) s += T[l * m + r] * at(f + l, f + c);
            tb[static_cast<size_t>(c) * m + r] = s;
        }
    for (int c = 0; c < m; ++c)
        for (int r = 0; r <= c; ++r) {
            double s = 0.0;
            for (int l = 0; l < m; ++l) s += tb[static_cast<size_t>(l) * m + r] * T[l * m + c];
            at(f + r, f + c) = s;
        }
}

// Allocates only when *sp is null and keeps an existing record as it is. A new record is
// uninitialised, which StaPosSet handles by clearing it.
int StaPosNew(StaPos** sp) {
    if (!sp) return STAPOS_NO_MEMORY;
    if (*sp) return 0;
    *sp = static_cast<StaPos*>(std::malloc(sizeof(StaPos)));
    return *sp ? 0 : STAPOS_NO_MEMORY;
}

void StaPosClear(StaPos* sp) {
    if (sp) std::memset(sp, 0, sizeof *sp);
}

namespace {
void derive(StaPos* sp) {
    sp->radius = std::sqrt(sp->xyz[0] * sp->xyz[0] + sp->xyz[1] * sp->xyz[1] + sp->xyz[2] * sp->xyz[2]);
    StaNeuRot(sp->ell, sp->rot, sp->radii);
}
}  // namespace

// ell_pos takes precedence when both are given. With neither, the record stays cleared with no
// position flags, and derive still runs on the zero position.
int StaPosSet(StaPos** sp, const double* ell_pos, const double* xyz) {
    if (!sp) return STAPOS_NO_MEMORY;
    if (StaPosNew(sp) != 0) return STAPOS_NO_MEMORY;
    StaPos* s = *sp;
    StaPosClear(s);
    if (ell_pos) {
        std::memcpy(s->ell, ell_pos, sizeof s->ell);
        StaEll2Xyz(s->ell, s->xyz);
        s->flags |= STAPOS_ELL | STAPOS_XYZ;
    } else if (xyz) {
        std::memcpy(s->xyz, xyz, sizeof s->xyz);
        StaXyz2Ell(s->xyz, s->ell);
        s->flags |= STAPOS_ELL | STAPOS_XYZ;
    }
    derive(s);
    return 0;
}

// Velocity fields and flags keep their values; only the position, radius and rotation are
// recomputed. Null input returns 0.
int StaPosShift(StaPos* sp, const double d[3]) {
    if (!sp || !d) return 0;
    for (int i = 0; i < 3; ++i) sp->xyz[i] += d[i];
    StaXyz2Ell(sp->xyz, sp->ell);
    derive(sp);
    return 0;
}

// One velocity frame is taken, NEU first, and the other is derived through rot, so the position
// must already be set. When both inputs are null it returns 0 with nothing changed; only a null sp
// is an error.
int StaPosSetVelocity(StaPos* sp, const double* vel_neu, const double* vel_xyz, double ref_mjd) {
    if (!sp) return STAPOS_NULL;
    if (vel_neu) {
        std::memcpy(sp->vel_neu, vel_neu, sizeof sp->vel_neu);
        c_mat3vec(sp->rot, sp->vel_neu, sp->vel_xyz);
    } else if (vel_xyz) {
        std::memcpy(sp->vel_xyz, vel_xyz, sizeof sp->vel_xyz);
        c_mattmul(3, 3, 1, sp->rot, sp->vel_xyz, sp->vel_neu);
    } else {
        return 0;
    }
    sp->flags |= STAPOS_VEL;
    sp->ref_mjd = ref_mjd;
    return 0;
}

void StaPosFree(StaPos** sp) {
    if (!sp) return;
    std::free(*sp);
    *sp = nullptr;
}
