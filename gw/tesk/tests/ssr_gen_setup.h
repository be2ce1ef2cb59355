// SSR generation store of the bridge tests: a control with one group of a
// 5 s interval declaring one state type, and the epoch slot of week 2300,
// 500 s.
#pragma once

#include <gtest/gtest.h>

#include "ssr_filter/ssr_gen.h"

namespace tesk_test {

inline void ssr_gen_one_group(GnssrSSRGenControl** c, GnssrSSRGenEpoch** e, KXFilterStateFlags* flags,
                              GnssrSSRGenStateType type) {
    ASSERT_EQ(GnssrSSRGenNewControl(c), 0);
    GnssrSSRGenGroupDef d{};
    d.interval = 5;
    d.key = 1;
    d.count = 1;
    d.types[0] = type;
    uint32_t n = 0;
    int created = 0;
    ASSERT_EQ(GnssrSSRGenAddGroup(*c, &d, flags, &n, &created), 0);
    ASSERT_EQ(n, 1u);
    ASSERT_GE(GnssrSSRGenNewEpoch(*c, e, 0, 2300, 500), 0);
}

}  // namespace tesk_test
