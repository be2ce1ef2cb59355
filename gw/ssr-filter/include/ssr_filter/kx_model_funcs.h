// Model functions of the state kinds: time updates that carry a set's states
// and covariance to a new epoch, and design rows that give, for one
// observation (KXObsContext), the coefficient of each state of a set. The
// model setup installs them per state type into the store's descriptors; the
// observation generator calls the rows through KXStatesCallModel.
//
// No function takes a lock: the caller holds the store's. Time updates return
// 0 or a 22xxx code; design rows cannot fail and write count 0 where the set
// does not enter the observation. A row writes at most the set's state count.
#pragma once

#include <cstdint>

#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_obs_context.h"
#include "ssr_filter/kx_states.h"

// Frees *buf and nulls it.
void KXFreeBuffer(void** buf);

// Time updates --------------------------------------------------------------
// Block A of random-walk sets: per state (limit, rate); of Gauss-Markov sets:
// per state, or per pair, (variance, time constant). dt is the absolute step.

int KXTimeInitPlain(KXStates* s, uint32_t set, int week, void* user, double seconds);
int KXTimeUpdatePlain(KXStates* s, uint32_t set, int week, double seconds);
// 22023 for a step below the store's minimum step.
int KXTimeUpdateStepLimited(KXStates* s, uint32_t set, int week, double seconds);
int KXTimeUpdateRandomWalk(KXStates* s, uint32_t set, int week, double seconds);
// As the random walk, except that a set whose block B holds kind 2 and flag
// 0 (KXHoldBlock) only moves its epoch.
int KXTimeUpdateRandomWalkHold(KXStates* s, uint32_t set, int week, double seconds);
int KXTimeInitGaussMarkov(KXStates* s, uint32_t set, int week, void* user, double seconds);
int KXTimeInitGaussMarkovPairs(KXStates* s, uint32_t set, int week, void* user, double seconds);
int KXTimeUpdateGaussMarkov(KXStates* s, uint32_t set, int week, double seconds);
int KXTimeUpdateGaussMarkovPairs(KXStates* s, uint32_t set, int week, double seconds);
// Fills the factor cache of a Gauss-Markov set (cache: dt, then (f, q) per
// entry) for step dt from the set's block A, entries pairs apart.
void KXGaussMarkovFactors(KXStates* s, uint32_t set, double* cache, uint32_t entries, double dt);

// Head of block B that holds a random-walk set.
struct KXHoldBlock {
    uint8_t kind;
    uint8_t flag;
};

// Head of block B of a set with a reference epoch (satellite and site
// ionosphere, bias polynomials): week 0 = no reference yet.
struct KXRefBlock {
    uint16_t week;
    double seconds;
    double unit[3];  // reference unit vector (satellite ionosphere)
};
static_assert(sizeof(KXRefBlock) == 40, "reference block is 40 bytes");

// Design rows of clocks, biases, orbit, receiver, ambiguity and datum -------

int KXRowSatClock(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSatBias(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSatBiasPair(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSatBiasPoly(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowOrbit(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowOrbitAlt(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowReceiverClock(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowReceiverBias(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowReceiverSatBias(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowReceiverIfb(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowReceiverGpsBias(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowAmbiguity(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// Receiver-type biases: rcv_type_phase / 1e6, rcv_type[1] and
// 60 x rcv_type[0] of the context.
int KXRowTypePhaseBias1(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowTypePhaseBias2(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowTypeCodeBias(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// user: the datum model (KXMDL_Model).
int KXRowDatum(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);

// Ionosphere rows (user: the model, KXMDL_Model) -----------------------------

int KXRowGlobalIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSatGlobalIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSatRegionalIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSiteSatIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// Site ionosphere: per layer the power series of the pierce point about the
// site (coordinates in units of 0.3 rad) times the slant factor. The layers
// are fixed to the Sun: when the context epoch is more than 0.01 s from the
// set's (block B, KXSiteRefBlock), the coefficients (X and P) are first
// shifted by the site's move in that time and block B takes the context
// epoch; a block B of week 0 only takes the epoch.
int KXRowSiteIono(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);

// Head of block B of a site ionosphere set: the epoch its coefficients are
// centred on (week 0 = none yet).
struct KXSiteRefBlock {
    uint16_t week;
    double seconds;
};

// Basis of degree n in (x, y): per total degree k = 0..n the terms j = 0..k,
// power y^(k-j) x^j or Chebyshev T_(k-j)(y) T_j(x), times scale.
void KXBasisPower(int n, double x, double y, double scale, double* out);
void KXBasisChebyshev(int n, double x, double y, double scale, double* out);

// Parameter record of the re-reference functions.
struct KXReRefParams {
    Eph_Gnss_Ctls* ephs;
    int rounding;  // 1: epochs rounded to the model's update interval
};

// Reference of a satellite ionosphere set at (week, seconds): 0, or -1 when
// the satellite has no ephemeris.
int KXSatGlobalIonoRef(Eph_Gnss_Ctls* ephs, int gnss, int slot, const KXMDL_Model* m, int week, double seconds,
                       KXRefBlock* out);
int KXSatRegionalIonoRef(Eph_Gnss_Ctls* ephs, int gnss, int slot, const KXMDL_Model* m, int week, double seconds,
                         KXRefBlock* out);
// Re-reference (params: KXReRefParams; model: KXMDL_Model). The set's first
// two identifiers are the system and the satellite slot.
int KXSatGlobalIonoReRef(KXStates* s, uint32_t set, int week, void* params, void* model, double seconds);
int KXSatRegionalIonoReRef(KXStates* s, uint32_t set, int week, void* params, void* model, double seconds);

// Linear maps of polynomial coefficients on X and P together; first is the
// 1-based position of the polynomial's first state in X.
void KXShiftAxis1(KXStates* s, int64_t first, int n, double u);
void KXShiftAxis2(KXStates* s, int64_t first, int n, double v);
void KXChebyshevToPower(KXStates* s, int64_t first, int n);
void KXPowerToChebyshev(KXStates* s, int64_t first, int n);
void KXRotatePolynomial(KXStates* s, int64_t first, int n, double theta);

// Troposphere and site rows ---------------------------------------------------

double KXCotElevation(double el);
double KXTropoGradientMap(int type, double el, double a, double b, double c, const tropolib_ctx* t);
// user: the site troposphere model.
int KXRowSiteTropo(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
int KXRowSitePos(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// user: the regional troposphere model (type 4).
int KXRowRegionalTropo(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// user: the regional troposphere model of the older layout (types 2 and 3).
// Model values 2 and 3 are the hydrostatic horizontal scale (m) and height
// scale, values 4 and 5 the wet ones.
int KXRowRegionalTropoPoly(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// user: the satellite-type antenna model. N coefficients (the model's node
// count), all 0 but the clamped cubic B-spline weights of the nodes at the
// geometry's nadir angle; weights of nodes beyond the last are dropped.
int KXRowSatTypeAntenna(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// user: the receiver antenna model. By the set's kind: phase-centre
// variation (16, 7, 0) the model's phase-centre pattern values; its second
// form (16, 7, x > 0) the second pattern's values times (fk - f0) / 10^8,
// fk and f0 the first band's carriers of the context's frequency channel and
// of channel 0 (0 for a system without channels; count 0 for a GLONASS
// channel outside -7..+12); group-delay variation (16, 8, 0) the
// delay-variation values. Count 0 for other kinds, a pattern the model does
// not give, or one longer than the set.
int KXRowAntenna(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs, void* user);
// Point on a sphere reached from (lat, lon) (radians) after a great-circle
// distance d (m) along azimuth az.
void KXSphereDestination(double lat, double lon, double d, double az, double* lat_out, double* lon_out);
