// Fixture of the encoder conversions: a generator control with one 5 s
// group, the epoch slot being filled, and an encoding handle with low-rate
// metadata whose bias block selects phase biases (W = 8, scale 0.01 cycles,
// at least 3 fixed stations, ratio 0.6).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "gnss_base/gnss_tables.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_states.h"
#include "tesk_encoder/tesk_ssrgen2tesk.h"

namespace tesk_enc_test {

// A generator control with one 5 s group (key 1); false when a step fails.
inline bool new_control(GnssrSSRGenControl** c, KXFilterStateFlags* flags) {
    if (GnssrSSRGenNewControl(c) != 0) return false;
    GnssrSSRGenGroupDef d{};
    d.interval = 5;
    d.key = 1;
    d.count = 1;
    // Groups are made with one type entry. The count n and created outputs are not checked.
    d.types[0] = {11, 6, 0, 0};
    uint32_t n = 0;
    int created = 0;
    return GnssrSSRGenAddGroup(*c, &d, flags, &n, &created) == 0;
}

class EncEpoch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(new_control(&c, &flags));
        // The epoch is at week 2300, second 500. The add_* helpers stamp records with the key set
        // here.
        new_epoch(500);
        ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
        ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
        ASSERT_EQ(tesk_handle_malloc_sv_meta(h), 0);
        ASSERT_EQ(tesk_meta_malloc_lowrate(h->meta, 0), 0);
        TESK_META_LOWRATE* lr = h->meta->lowrate.slots[0];
        // Zeroed allocation leaves every other bias field at 0. pb_gap must be non-zero for the
        // phase-bias validation to pass.
        lr->bias = static_cast<TESK_LR_BIAS*>(std::calloc(1, sizeof(TESK_LR_BIAS)));
        // With 8 bits, half is 128, so an integer jump of 128 or more restarts the sequence.
        lr->bias->pb_bits = 8;
        lr->bias->pb_gap = 10;
        lr->bias->pb_scale = 0.01;
        lr->bias->pb_min_fixed = 3;
        // With these values, 3 fixed of 4 tracked passes (2.4 < 3), while 3 of 5 fails.
        lr->bias->pb_min_ratio = 0.6;
        // GnssrSSR_GetLrBiasMeta reads the bias block through this current record.
        h->meta->lowrate.current = lr;
    }
    void TearDown() override {
        // Resources are released in reverse order of creation: states, then handle, then control.
        tesk_states_free_all(&st);
        tesk_handle_free_handle(&h);
        GnssrSSRGenFreeControl(&c);
    }
    void new_epoch(uint32_t seconds) {
        ASSERT_GE(GnssrSSRGenNewEpoch(c, &e, 0, 2300, seconds), 0);
        // The epoch number uses the 5 s group interval. Call new_epoch before adding records to a
        // new epoch.
        key = GnssrSSRGenKey{GnssrSSRGenEpochNumber(seconds, 5, 0), 0, {0, 0, 0}};
    }
    // Orbit and clock of a satellite (number prn).
    void add_orbit_clock(int sys, int prn, double clock0 = 0.5) {
        GnssrSSRGenOrbit o{};
        o.key = key;
        o.iod = 42;
        o.v[0] = 0.1;
        o.v[1] = -0.2;
        o.v[2] = 0.3;
        GnssrSSRGenClock k{};
        k.key = key;
        k.iod = 42;
        k.c[0] = clock0;
        ASSERT_EQ(GnssrSSRGenAddOrbit(c, e, sys, prn, &o), 0);
        ASSERT_EQ(GnssrSSRGenAddClock(c, e, sys, prn, &k), 0);
    }
    // Defaults are sequence 7 and ambiguity value 0, so bias_m equals the phase bias in metres.
    void add_ra(int sys, int prn, int frq, int sig, uint8_t fixed, uint8_t tracked, uint8_t integ, uint32_t seq = 7,
                double value = 0.0) {
        GnssrSSRGenRa r{};
        r.key = key;
        r.sequence = seq;
        r.net_fixed = fixed;
        r.net_tracked = tracked;
        r.integrator_fixed = integ;
        r.value = value;
        ASSERT_EQ(GnssrSSRGenAddRa(c, e, sys, prn, frq, sig, &r), 0);
    }
    void add_pb(int sys, int prn, int frq, int sig, double metres) {
        GnssrSSRGenPhaseBias p{};
        p.key = key;
        p.bias = metres;
        ASSERT_EQ(GnssrSSRGenAddPhaseBias(c, e, sys, prn, frq, sig, &p), 0);
    }
    void add_cb(int sys, int prn, int frq, int sig, double metres) {
        GnssrSSRGenCodeBias b{};
        b.key = key;
        b.bias = metres;
        ASSERT_EQ(GnssrSSRGenAddCodeBias(c, e, sys, prn, frq, sig, &b), 0);
    }
    TESK_LR_BIAS* bias() { return h->meta->lowrate.current->bias; }
    const TESK_PB_RECORD* pb_of(int sys, int slot, int bit) {
        // Returns null unless the phase-bias section holds the satellite and the signal bit is set
        // in its mask.
        if (!st.phase_bias.has(sys, slot)) return nullptr;
        const TESK_PB_ITEM* it = st.phase_bias.item(sys, slot);
        return it && (it->sig_mask >> bit & 1) ? &it->pb[bit] : nullptr;
    }

    GnssrSSRGenControl* c = nullptr;
    GnssrSSRGenEpoch* e = nullptr;
    GnssrSSRGenKey key{};
    KXFilterStateFlags flags{};
    TESK_HANDLE* h = nullptr;
    TLW_TESK_USE_STATES st{};
};

}  // namespace tesk_enc_test
