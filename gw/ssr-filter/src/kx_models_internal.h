// Shared pieces of the model library: object creation and destruction by
// kind, IntFloat output vectors, record checks and noise blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssr_filter/kx_models.h"

namespace kxmdl {

// 180/pi: IntFloat degrees to body radians and back.
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kShellRadius = 6370.0;

// Releases the object at *m, then makes a header of the kind and type with
// one reference and, when body_size > 0, a zeroed body. 32001 leaves *m null.
int new_model(KXMDL_Model** m, uint32_t kind, uint32_t type, size_t body_size);

// Body destruction of each kind (the header stays).
void destroy_global_iono(KXMDL_Model* m);
void destroy_global_sv_iono(KXMDL_Model* m);
void destroy_regional_sv_iono(KXMDL_Model* m);
void destroy_regional_tropo(KXMDL_Model* m);
void destroy_site_tropo(KXMDL_Model* m);
void destroy_regional_datum(KXMDL_Model* m);

// Makes the DynArrs hold exactly these values. 25002.
int put_vectors(int32_t** ints, const int32_t* iv, uint32_t ni, double** dbls, const double* dv, uint32_t nd);

// Output of a to-IntFloat conversion: the vectors (put_vectors), then the
// model's type bytes and the two counts. 25002.
struct IntFloatOut {
    uint8_t* type;
    uint8_t* byte;
    uint32_t* int_count;
    int32_t** ints;
    uint32_t* dbl_count;
    double** dbls;
};
int put_record(const KXMDL_Model* m, const IntFloatOut& out, const int32_t* iv, uint32_t ni, const double* dv,
               uint32_t nd);

// The record's integer / double at 1-based position i (the caller checked
// the counts with has_counts).
inline int32_t rec_int(const KXFIntFloatModel* r, int i) { return r->ints[i - 1]; }
inline double rec_dbl(const KXFIntFloatModel* r, int i) { return r->dbls[i - 1]; }
inline bool has_counts(const KXFIntFloatModel* r, int ni, int nd) {
    return r->int_count >= ni && r->dbl_count >= nd && (ni == 0 || r->ints) && (nd == 0 || r->dbls);
}

// Replaces the record's model with a new one of the record's type (the old
// one dropped, never a caller's object released) and attaches it, or keeps
// the attached model when reuse is set and it is the record's own of the
// same kind and type. The create function's code (the header it leaves is
// attached all the same); *out is the attached model.
using NewFn = int (*)(KXMDL_Model**, uint32_t);
int model_for_record(KXFIntFloatModel* rec, uint32_t kind, NewFn make, bool reuse, KXMDL_Model** out);

// Parameter block of type 2 with count (variance, time constant) pairs.
// 25002 when count exceeds the block's 16-bit count or memory runs out.
int new_pair_block(KXFilterParamBlock** b, size_t count);
inline double* pair_data(KXFilterParamBlock* b) { return static_cast<double*>(KXFilterParamBlockData(b)); }

// Noise of a polynomial of the given degree: rows i = 0..degree of i + 1
// coefficients. Stored in *dst; also returned through out when given.
int poly_noise_block(int degree, const KXMDL_PolyNoise* noise, KXFilterParamBlock** dst, KXFilterParamBlock** out);

// Noise profile f0 = 1, f1 = (L - x) / L, f2 = exp(-x / L) by mode.
double noise_profile(int mode, double x, double length);

}  // namespace kxmdl
