// Model functions of the filter's state kinds, looked up by name: the
// initialisation and time-update pairs and the design-row functions (with
// the re-reference functions of the satellite ionosphere kinds) that the
// model setup puts into the descriptors of a store. Every name has its
// functions; a value outside the lists gives null ones.
#pragma once

#include "ssr_filter/kx_states.h"

enum KXModelPair : int {
    KXPAIR_GAUSS_MARKOV = 0,
    KXPAIR_PLAIN,
    KXPAIR_GAUSS_MARKOV_PAIRS,
    KXPAIR_RANDOM_WALK,
    KXPAIR_RANDOM_WALK_HOLD,
};

enum KXModelRow : int {
    KXROW_GLOBAL_IONO = 0,
    KXROW_REGIONAL_TROPO_POLY,
    KXROW_REGIONAL_TROPO,
    KXROW_SAT_TYPE_ANTENNA,
    KXROW_ORBIT_ALT,
    KXROW_ORBIT,
    KXROW_SAT_CLOCK,
    KXROW_SAT_BIAS_POLY,
    KXROW_SAT_BIAS,
    KXROW_AMBIGUITY,
    KXROW_SAT_BIAS_PAIR,
    KXROW_SAT_GLOBAL_IONO,
    KXROW_SAT_REGIONAL_IONO,
    KXROW_TYPE_PHASE_BIAS_1,
    KXROW_TYPE_PHASE_BIAS_2,
    KXROW_TYPE_CODE_BIAS,
    KXROW_RECEIVER_CLOCK,
    KXROW_RECEIVER_BIAS,
    KXROW_RECEIVER_GPS_BIAS,
    KXROW_RECEIVER_SAT_BIAS,
    KXROW_RECEIVER_IFB,
    KXROW_SITE_POS,
    KXROW_SITE_TROPO,
    KXROW_SITE_IONO,
    KXROW_SITE_SAT_IONO,
    KXROW_ANTENNA,
    KXROW_DATUM,
    KXROW_COUNT,
};

struct KXModelPairFuncs {
    KXModelInitFunc init;
    KXModelTimeFunc time_update;
};

struct KXModelRowFuncs {
    KXModelRowFunc row;
    KXModelRerefFunc reref;  // satellite ionosphere kinds only
};

KXModelPairFuncs KXModelPairOf(KXModelPair pair);
KXModelRowFuncs KXModelRowOf(KXModelRow row);
