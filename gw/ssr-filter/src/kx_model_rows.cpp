// Lookup of the model functions by name.
#include "ssr_filter/kx_model_rows.h"

#include "ssr_filter/kx_model_funcs.h"

// Maps a pair to its time-init and time-update functions. The plain pair and both random-walk
// pairs share KXTimeInitPlain and differ only in the update function.
KXModelPairFuncs KXModelPairOf(KXModelPair pair) {
    switch (pair) {
        case KXPAIR_GAUSS_MARKOV: return {KXTimeInitGaussMarkov, KXTimeUpdateGaussMarkov};
        case KXPAIR_PLAIN: return {KXTimeInitPlain, KXTimeUpdateStepLimited};
        case KXPAIR_GAUSS_MARKOV_PAIRS: return {KXTimeInitGaussMarkovPairs, KXTimeUpdateGaussMarkovPairs};
        case KXPAIR_RANDOM_WALK: return {KXTimeInitPlain, KXTimeUpdateRandomWalk};
        case KXPAIR_RANDOM_WALK_HOLD: return {KXTimeInitPlain, KXTimeUpdateRandomWalkHold};
    }
    // Reached only for a value no case names, since the switch has no default; callers get two
    // null pointers and must check them.
    return {nullptr, nullptr};
}

// The second member is set only for the two satellite ionosphere rows, which carry a re-reference
// function; every other row has null there, and an unknown row gives two nulls.
KXModelRowFuncs KXModelRowOf(KXModelRow row) {
    switch (row) {
        case KXROW_GLOBAL_IONO: return {KXRowGlobalIono, nullptr};
        case KXROW_REGIONAL_TROPO_POLY: return {KXRowRegionalTropoPoly, nullptr};
        case KXROW_REGIONAL_TROPO: return {KXRowRegionalTropo, nullptr};
        case KXROW_SAT_TYPE_ANTENNA: return {KXRowSatTypeAntenna, nullptr};
        case KXROW_ORBIT_ALT: return {KXRowOrbitAlt, nullptr};
        case KXROW_ORBIT: return {KXRowOrbit, nullptr};
        case KXROW_SAT_CLOCK: return {KXRowSatClock, nullptr};
        case KXROW_SAT_BIAS_POLY: return {KXRowSatBiasPoly, nullptr};
        case KXROW_SAT_BIAS: return {KXRowSatBias, nullptr};
        case KXROW_AMBIGUITY: return {KXRowAmbiguity, nullptr};
        case KXROW_SAT_BIAS_PAIR: return {KXRowSatBiasPair, nullptr};
        case KXROW_SAT_GLOBAL_IONO: return {KXRowSatGlobalIono, KXSatGlobalIonoReRef};
        case KXROW_SAT_REGIONAL_IONO: return {KXRowSatRegionalIono, KXSatRegionalIonoReRef};
        case KXROW_TYPE_PHASE_BIAS_1: return {KXRowTypePhaseBias1, nullptr};
        case KXROW_TYPE_PHASE_BIAS_2: return {KXRowTypePhaseBias2, nullptr};
        case KXROW_TYPE_CODE_BIAS: return {KXRowTypeCodeBias, nullptr};
        case KXROW_RECEIVER_CLOCK: return {KXRowReceiverClock, nullptr};
        case KXROW_RECEIVER_BIAS: return {KXRowReceiverBias, nullptr};
        case KXROW_RECEIVER_GPS_BIAS: return {KXRowReceiverGpsBias, nullptr};
        case KXROW_RECEIVER_SAT_BIAS: return {KXRowReceiverSatBias, nullptr};
        case KXROW_RECEIVER_IFB: return {KXRowReceiverIfb, nullptr};
        case KXROW_SITE_POS: return {KXRowSitePos, nullptr};
        case KXROW_SITE_TROPO: return {KXRowSiteTropo, nullptr};
        case KXROW_SITE_IONO: return {KXRowSiteIono, nullptr};
        case KXROW_SITE_SAT_IONO: return {KXRowSiteSatIono, nullptr};
        case KXROW_ANTENNA: return {KXRowAntenna, nullptr};
        case KXROW_DATUM: return {KXRowDatum, nullptr};
        default: return {nullptr, nullptr};
    }
}
