// Defaults of the observation generator's options.
#include "obsgen/kxmvo_options.h"

#include <cstring>

// Zeroes the whole struct first, so any field not set below reads as zero; the zero assignments
// only restate that. The troposphere and ionosphere sides start with the same weighting: scale
// 1.0, power 3, residual power 0 and order 1. Returns 0 in every case, a null pointer included.
int KXMVOInitOptions(KXMVO_Options* opt) {
    if (!opt) return 0;
    std::memset(opt, 0, sizeof *opt);
    opt->tropo_weight_scale = 1.0;
    opt->tropo_max_dist = 500000.0;
    opt->tropo_weight_power = 3;
    opt->tropo_res_weight_power = 0;
    opt->tropo_order = 1;
    opt->tropo_min_fixed_sv = 4;
    opt->iono_weight_scale = 1.0;
    opt->iono_max_dist = 500000.0;
    opt->iono_weight_power = 3;
    opt->iono_res_weight_power = 0;
    opt->iono_order = 1;
    opt->iono_model = 0;
    opt->iono_min_fixed_sv = 0;
    opt->iono_min_fixed_sig = 2;
    opt->tropo_max_nearest_dist = 100000.0;
    opt->iono_max_nearest_dist = 100000.0;
    opt->tropo_min_stations = 0;
    opt->iono_min_stations = 0;
    opt->max_prediction = 5.0;
    opt->fkp_model = 0;
    opt->residual_correction = 0;
    opt->network_residuals = 1;
    opt->mac_mode = 0;
    opt->mac_aux_count = 0;
    opt->mac_max_dist = 0.0;
    return 0;
}
