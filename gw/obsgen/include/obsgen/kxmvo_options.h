// Options record of the observation generator: network interpolation of the
// troposphere and ionosphere, prediction limit, FKP/MAC switches. The service's
// option object owns one block and the generator's control copies it.
#pragma once

#include <cstdint>

struct KXMVO_Options {
    double tropo_weight_scale;       // "-TI,WS="
    double tropo_max_dist;           // m, "-TI,MD=" (km), "+md"
    int32_t tropo_weight_power;      // "-TI,WP=", >= 1
    int32_t tropo_res_weight_power;  // residual weight exponent
    int32_t tropo_order;             // 0 constant, 1 linear, 2 quadratic
    int32_t tropo_min_fixed_sv;      // per station, "-TI,MS=", "-ms"
    double iono_weight_scale;        // "-II,WS="
    double iono_max_dist;            // m, "-II,MD=" (km)
    int32_t iono_weight_power;       // "-II,WP="
    int32_t iono_res_weight_power;   // residual weight exponent
    int32_t iono_order;              // "-II,O="
    int32_t iono_model;              // 0..1, not read by the generator
    int32_t iono_min_fixed_sv;       // per station, 0 = not checked
    int32_t iono_min_fixed_sig;      // per receiver and satellite
    double tropo_max_nearest_dist;   // m, 0 = not checked
    double iono_max_nearest_dist;    // m, 0 = not checked
    int32_t tropo_min_stations;      // 0 means 3
    int32_t iono_min_stations;       // 0 means 3
    double max_prediction;           // s
    int32_t fkp_model;               // "-FKPM"
    int32_t residual_correction;     // "-RC"
    int32_t network_residuals;       // "-FKPR"/"-MACR" clear it
    int32_t mac_mode;                // "-MACM"
    int32_t mac_aux_count;           // "-MACN=", 1..32
    double mac_max_dist;             // m, "-MACD=" (km)
    int32_t iono_aiding;             // bit 1: aiding on; bit 2: mode has bit value 4
    int32_t reserved[2];
    int32_t moving_station;  // 1 when a moving VRS distance is set
};

// Writes the defaults: 1.0, 500000, 3, 0, 1, 4, 1.0, 500000, 3, 0, 1, 0, 0, 2,
// 100000, 100000, 0, 0, 5.0, 0, 0, 1, 0, 0, 0.0 and zero for the rest. 0.
int KXMVOInitOptions(KXMVO_Options* opt);
