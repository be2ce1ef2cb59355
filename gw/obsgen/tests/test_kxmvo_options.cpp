// Defaults of the observation generator's options.
#include <gtest/gtest.h>

#include <cstring>

#include "obsgen/kxmvo_options.h"

TEST(KxmvoOptions, Defaults) {
    KXMVO_Options o;
    // Every byte is set to 0x5A first, so a field the initializer skips shows up as a nonzero
    // pattern instead of passing by chance as zero.
    std::memset(&o, 0x5A, sizeof o);
    EXPECT_EQ(KXMVOInitOptions(&o), 0);
    const double d[] = {o.tropo_weight_scale,     o.tropo_max_dist,        o.iono_weight_scale, o.iono_max_dist,
                        o.tropo_max_nearest_dist, o.iono_max_nearest_dist, o.max_prediction,    o.mac_max_dist};
    // Expected values in the same order as d; the streamed index names the field that differs.
    const double dx[] = {1.0, 500000, 1.0, 500000, 100000, 100000, 5.0, 0.0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i], dx[i]) << i;
    const int32_t n[] = {o.tropo_weight_power, o.tropo_res_weight_power,
                         o.tropo_order,        o.tropo_min_fixed_sv,
                         o.iono_weight_power,  o.iono_res_weight_power,
                         o.iono_order,         o.iono_model,
                         o.iono_min_fixed_sv,  o.iono_min_fixed_sig,
                         o.tropo_min_stations, o.iono_min_stations,
                         o.fkp_model,          o.residual_correction,
                         o.network_residuals,  o.mac_mode,
                         o.mac_aux_count,      o.iono_aiding,
                         o.reserved[0],        o.reserved[1],
                         o.moving_station};
    // Twenty-one expected integers matched position by position with n, including both reserved
    // words, which must come back as zero.
    const int32_t nx[] = {3, 0, 1, 4, 3, 0, 1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 21; ++i) EXPECT_EQ(n[i], nx[i]) << i;
}
