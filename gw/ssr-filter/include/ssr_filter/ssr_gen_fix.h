// Conditional fixing: conditions a filter state store whose sets were built
// from SSR corrections on the newer values of an epoch slot. Every set whose
// correction is present in the epoch is either fixed to the epoch's values
// by pseudo-observations (the covariance carries the fix into correlated
// states; the set leaves the store) or dropped.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ssr_filter/kx_states.h"
#include "ssr_filter/ssr_gen.h"

// Drop bits: a kind whose bit is set is dropped instead of fixed.
enum : uint8_t {
    SSRGEN_DROP_GLOBAL_IONO = 0x01,
    SSRGEN_DROP_SV_GLOBAL_IONO = 0x02,
    SSRGEN_DROP_SV_REGIONAL_IONO = 0x04,
    SSRGEN_DROP_SITE_SV_IONO = 0x08,
    SSRGEN_DROP_GLOBAL_TROPO = 0x10,
    SSRGEN_DROP_REGIONAL_TROPO = 0x20,
    SSRGEN_DROP_SITE_TROPO = 0x40,
};

// Sees every matched set before it is fixed or dropped: the set's
// definition (category, sub-category, sub-sub-category, sequence), its
// identifiers, its number of states and the values it will be fixed to, the
// call's user data, two zeros, and for reference ambiguities the epoch's
// value (else null).
typedef void (*GnssrSSRGenFixSetFunc)(uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                                      uint8_t sequence, uint32_t id_count, const uint16_t* ids, uint32_t states,
                                      const double* values, void* user, int, int, const GnssrSSRGenRa* ra);

// Works under the control's and the store's write locks. Orbit and clock
// sets whose issue of data changed are first moved by the control's change
// functions (and the satellite's clock set with the orbit); without a
// function, or when it fails, they stay as they are. A rate above 0 makes
// the fix of its kind relative, with the factor item age x rate. A failed
// fix prints one line starting with `prefix` on `out` (when given).
// Returns 0 when every fix succeeded, else the code of the first failed fix;
// 0 at once for a null epoch.
int GnssrSSRGenConditionalFix(GnssrSSRGenControl* c, KXStates* s, const GnssrSSRGenEpoch* e, kf_parallel* ctx,
                              GnssrSSRGenFixSetFunc set_func, double seconds, double sv_regional_iono_rate,
                              double site_sv_iono_rate, double site_tropo_rate, void* user, int fix, uint8_t drop,
                              FILE* out, const char* prefix);
