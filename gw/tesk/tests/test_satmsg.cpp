// Low-rate corrections ZM002 and high-rate clocks ZM001: hand-made messages
// for the phase-bias gap codes and the time check, round trips of the whole
// satellite set, truncated messages and the metadata refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "satmsg_fixture.h"
#include "ssr_filter/kx_models.h"
#include "tesk/tesk_msg_log.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_stats.h"
#include "tesk_test_util.h"

using namespace tesk_test;

namespace {

struct States {
    TLW_TESK_USE_STATES s{};
    ~States() { tesk_states_free_all(&s); }
};

int decode_lowrate(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const std::vector<uint8_t>& bytes) {
    int bp = 0, bit = 0;
    return tesk_dataz2lowrate(st, h, nullptr, bytes.data(), static_cast<int>(bytes.size()), &bp, &bit);
}

int decode_highrate(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const std::vector<uint8_t>& bytes) {
    return tesk_dataz2highrate(st, h, nullptr, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
}

// The encoder's low-rate metadata (tag 1) read into a fresh handle: the
// reader's result, and the bits it stopped at in *end.
int reread_lowrate_meta(TESK_HANDLE* enc, int* end) {
    Buf body;
    if (tesk_meta_lowrate2dataz(enc, 1, &body.b) <= 0) return -1;
    const std::vector<uint8_t> bytes = body.data();
    TESK_HANDLE* h = nullptr;
    if (tesk_handle_malloc_handle(&h) || tesk_handle_malloc_meta(h)) return -1;
    h->meta->groups_b_current = enc->meta->groups_b_current;  // borrowed for the message handle block
    int bp = 0, bit = 0;
    const int rc = tesk_meta_dataz2lowrate(h, 1, 0, bytes.data(), static_cast<int>(bytes.size()), &bp, &bit);
    *end = bp * 8 + bit;
    h->meta->groups_b_current = nullptr;
    tesk_handle_free_handle(&h);
    return rc;
}

}  // namespace

TEST(SignalSlots, EveryListedSlotHasItsOwnSignal) {
    // clang-format off
    struct Case { int sys, slot, frq, sig; };
    const Case cases[] = {
        {GNSS_SYS_GPS, 0, 0, 0}, {GNSS_SYS_GPS, 6, 1, 9}, {GNSS_SYS_GPS, 11, 1, 2}, {GNSS_SYS_GPS, 19, 0, 8},
        {GNSS_SYS_GLO, 4, 1, 2}, {GNSS_SYS_GLO, 12, 2, 2}, {GNSS_SYS_GAL, 18, 1, 4}, {GNSS_SYS_SBAS, 3, 1, 2},
        {GNSS_SYS_QZSS, 12, 0, 3}, {GNSS_SYS_BDS, 22, 3, 2}, {GNSS_SYS_IRNSS, 7, 1, 3},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(tesk_sig_slot_bit(c.sys, c.slot), tesk_sig_bit(c.sys, c.frq, c.sig)) << c.sys;
    const int listed[GNSS_SYS_COUNT] = {16, 8, 19, 4, 13, 23, 8};
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        uint32_t seen = 0;
        int n = 0;
        for (int k = 0; k < 32; ++k) {
            const int b = tesk_sig_slot_bit(s, k);
            if (b < 0) continue;
            ++n;
            EXPECT_FALSE(seen >> b & 1) << s << " " << k;
            seen |= 1u << b;
            EXPECT_EQ(tesk_sig_slot_of(s, b), k);
        }
        EXPECT_EQ(n, listed[s]) << s;
    }
    EXPECT_EQ(tesk_sig_slot_bit(GNSS_SYS_GPS, 3), -1);
}

TEST_F(SatMsgHandles, PhaseBiasGapCodes) {
    // Metadata of phase biases only, for GPS 1C with B = 10 and W = 10.
    TESK_META_LOWRATE* lr = enc->meta->lowrate.current;
    tesk_rice_block_free(&lr->clock);
    tesk_rice_block_free(&lr->orbit);
    tesk_rice_block_free(&lr->orbit_rate);
    lr->bias->ncb = 0;
    std::memset(lr->bias->cb_ref, 0, sizeof lr->bias->cb_ref);
    std::memset(lr->bias->pb_signals, 0, sizeof lr->bias->pb_signals);
    lr->bias->pb_signals[GNSS_SYS_GPS] = 1;
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    struct Case {
        int code;
        int gap;
    };
    for (const Case& c : {Case{0, 256}, Case{8, 1}, Case{9, 0}, Case{12, 0}}) {
        // Header (ZM002, IOD 0, flag 0, 120 s), one group, GPS satellite 0 of
        // the 140 group satellites, its 8-bit IODE, then its phase bias.
        const std::string bits = "01 00 0" + ubits(10, 120) + "1" + "1" + std::string(139, '0') + ubits(8, 5) + "1" +
                                 ubits(10, 77) + std::string(static_cast<size_t>(c.code), '1') + "0";
        std::vector<uint8_t> bytes;
        const int n = pack(bits, bytes);
        bytes.resize(static_cast<size_t>((n + 7) / 8));
        States st;
        ASSERT_EQ(decode_lowrate(&st.s, dec, bytes), n) << c.code;
        const TESK_PB_ITEM* it = st.s.phase_bias.item(GNSS_SYS_GPS, 0);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->pb[0].gap, c.gap) << c.code;
        EXPECT_EQ(it->pb[0].n, 77);
        EXPECT_EQ(it->pb[0].width, 10);
        EXPECT_DOUBLE_EQ(it->pb[0].scale, 1.0 / 1024);
        EXPECT_EQ(st.s.orbit.item(GNSS_SYS_GPS, 0)->iod, 5);
        // Selected without values: IODE stored, orbit mask clear.
        EXPECT_FALSE(st.s.orbit.has(GNSS_SYS_GPS, 0));
    }
}

TEST_F(SatMsgHandles, LowRateRoundTripOfFourSystems) {
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    States in, out;
    Buf buf;
    const int w = write_zm002(&in.s, 120, &buf);
    ASSERT_GT(w, 0);
    TESK_SV_MSG_HANDLE got{};
    const std::vector<uint8_t> bytes = buf.data();
    int bp = 0, bit = 0;
    ASSERT_EQ(tesk_dataz2lowrate(&out.s, dec, &got, bytes.data(), static_cast<int>(bytes.size()), &bp, &bit), w);
    EXPECT_EQ(got.group_mask, 1u);
    EXPECT_DOUBLE_EQ(out.s.time.sec, 120);
    const TESK_LR_BIAS* b = enc->meta->lowrate.current->bias;
    for (int i = 0; i < 4; ++i) {
        const int s = kSys[i];
        EXPECT_EQ(out.s.orbit.masks[s], (1ull << kSats) - 1);
        for (int k = 0; k < kSats; ++k) {
            const TESK_ORBIT_ITEM* oi = in.s.orbit.item(s, k);
            const TESK_ORBIT_ITEM* oo = out.s.orbit.item(s, k);
            ASSERT_NE(oo, nullptr);
            EXPECT_EQ(oo->iod, s == GNSS_SYS_GLO ? 0 : oi->iod);
            const double orb_res[3] = {1e-4, 4e-4, 4e-4};
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(oo->orbit[c], oi->orbit[c], orb_res[c] / 2 + 1e-12);
                EXPECT_NEAR(oo->rate[c], oi->rate[c], 0.5e-6 + 1e-12);
            }
            const double clk_res[3] = {1e-4, 1e-5, 1e-6};
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(out.s.clock.item(s, k)->clock[c], in.s.clock.item(s, k)->clock[c], clk_res[c] / 2 + 1e-12);
            const TESK_CB_ITEM* ci = in.s.code_bias.item(s, k);
            const TESK_CB_ITEM* co = out.s.code_bias.item(s, k);
            const TESK_PB_ITEM* pi = in.s.phase_bias.item(s, k);
            const TESK_PB_ITEM* po = out.s.phase_bias.item(s, k);
            for (int j = 0; j < 3; ++j) {
                const int sb = sig_bit(i, j);
                ASSERT_TRUE(co->sig_mask >> sb & 1);
                // The reference signal of GPS and Galileo is 0 by definition.
                const double expect = (b->cb_ref[s] >> sb & 1) ? 0.0 : ci->bias[sb];
                EXPECT_NEAR(co->bias[sb], expect, 0.005 + 1e-12) << s << " " << k << " " << j;
                EXPECT_EQ(po->pb[sb].n, pi->pb[sb].n);
                EXPECT_EQ(po->pb[sb].gap, pi->pb[sb].gap);
            }
        }
    }
    // The working record keeps the clock copies rounded to the resolutions.
    EXPECT_TRUE(dec->sv_meta->lr_clock.has(GNSS_SYS_BDS, 34));
    EXPECT_EQ(dec->sv_meta->lr_masks[GNSS_SYS_GAL], (1ull << kSats) - 1);
}

// A selection writes one group bit per group it counts and the reader takes
// one per group of the current list (low-rate for ZM002, high-rate for
// ZM001): a selection counting another number of groups would write a
// message that reads back shifted. The writers refuse it with -46013 before
// writing a bit; the selection of the list's one group is written.
TEST_F(SatMsgHandles, SelectionCountingAnotherListIsRefused) {
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    ASSERT_EQ(enc->meta->groups_b_current->count, 1);
    ASSERT_EQ(enc->meta->groups_a_current->count, 1);
    States in;
    SatMsgSetup::fill_states(&in.s, 120);
    const int exps[TESK_EXP_COUNT] = {0, 0, 0, 0, 0};
    struct Case {
        int message;
        uint8_t count;
        int result;  // 1: bits written
    };
    // clang-format off
    const Case cases[] = {
        {2, 1, 1}, {2, 2, TESK_ERR_META_GROUP}, {2, 0, TESK_ERR_META_GROUP},
        {1, 1, 1}, {1, 3, TESK_ERR_META_GROUP}, {1, 0, TESK_ERR_META_GROUP},
    };
    // clang-format on
    for (const Case& c : cases) {
        TESK_SV_MSG_HANDLE sel = selection();
        sel.count = c.count;
        Buf buf;
        const int rc = c.message == 2 ? tesk_lowrate2dataz(&in.s, enc, &sel, &buf.b, exps)
                                      : tesk_highrate2dataz(&in.s, enc, &sel, &buf.b, 0);
        if (c.result == 1) {
            EXPECT_GT(rc, 0) << c.message << " " << int(c.count);
            continue;
        }
        EXPECT_EQ(rc, c.result) << c.message << " " << int(c.count);
        bitbuf_update_used(&buf.b);
        EXPECT_EQ(buf.b.used, 0) << c.message << " " << int(c.count);
    }
}

// A selection whose satellite masks no longer match its groups (a
// satellite missing, one beyond the groups): ZM002 and ZM001 carry the
// satellites of the selected groups of the list, the ones the reader takes,
// and read back whole.
TEST_F(SatMsgHandles, StaleSelectionMasksFollowTheList) {
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    const int exps[TESK_EXP_COUNT] = {0, 0, 0, 0, 0};
    for (const uint64_t gps : {((1ull << kSats) - 1) & ~(1ull << 3), ((1ull << kSats) - 1) | 1ull << 40}) {
        States in, lr, hr;
        SatMsgSetup::fill_states(&in.s, 120);
        TESK_SV_MSG_HANDLE sel = selection();
        sel.sv_mask[GNSS_SYS_GPS] = gps;
        Buf zm002, zm001;
        const int w2 = tesk_lowrate2dataz(&in.s, enc, &sel, &zm002.b, exps);
        ASSERT_GT(w2, 0);
        EXPECT_EQ(decode_lowrate(&lr.s, dec, zm002.data()), w2) << gps;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(lr.s.orbit.masks[kSys[i]], (1ull << kSats) - 1) << gps << " " << i;
        const int w1 = tesk_highrate2dataz(&in.s, enc, &sel, &zm001.b, 0);
        ASSERT_GT(w1, 0);
        EXPECT_EQ(decode_highrate(&hr.s, dec, zm001.data()), w1) << gps;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < kSats; ++k) ASSERT_TRUE(hr.s.highrate.has(kSys[i], k)) << gps << " " << i << " " << k;
        EXPECT_NEAR(hr.s.highrate.item(GNSS_SYS_GPS, 3)->values[0], in.s.highrate.item(GNSS_SYS_GPS, 3)->values[0],
                    0.5e-4 + 1e-12);
    }
}

TEST_F(SatMsgHandles, HighRateTimeCheckAndWarning) {
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    States lr, hr;
    SatMsgSetup::fill_states(&lr.s, 890);
    // Two clocks around the warning limit.
    const double a[3] = {0.8, 0, 0}, b[3] = {0.8001, 0, 0};
    tesk_states_set_highrate(&lr.s, GNSS_SYS_GPS, 0, a);
    tesk_states_set_highrate(&lr.s, GNSS_SYS_GPS, 1, b);
    TESK_SV_MSG_HANDLE sel = selection();
    Buf zm002;
    const int exps[TESK_EXP_COUNT] = {0, 0, 0, 0, 0};
    ASSERT_GT(tesk_lowrate2dataz(&lr.s, enc, &sel, &zm002.b, exps), 0);
    ASSERT_GT(decode_lowrate(&hr.s, dec, zm002.data()), 0);
    // One ZM001 written at 5 s; the other times are patched into its time field.
    lr.s.time = {0, 5};
    Buf zm001;
    testing::internal::CaptureStdout();
    const int w = tesk_highrate2dataz(&lr.s, enc, &sel, &zm001.b, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: high HR Clock state: 0.8001\n");
    ASSERT_GT(w, 0);
    struct Case {
        int t;
        int match;
    };
    for (const Case& c : {Case{5, 1}, Case{895, 1}, Case{20, 0}, Case{889, 0}}) {
        const TESK_TIME t{0, static_cast<double>(c.t)};
        EXPECT_EQ(tesk_highrate_time_matches(0, dec, &t, 900), c.match) << c.t;
        std::vector<uint8_t> bytes = zm001.data();
        for (int i = 0; i < 10; ++i) {  // the time field follows the message number 00
            const uint8_t m = static_cast<uint8_t>(0x80 >> ((2 + i) % 8));
            uint8_t& byte = bytes[static_cast<size_t>((2 + i) / 8)];
            byte = (c.t >> (9 - i) & 1) ? byte | m : byte & ~m;
        }
        testing::internal::CaptureStdout();
        const int rc = decode_highrate(&hr.s, dec, bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!c.match) {
            EXPECT_EQ(rc, TESK_ERR_HR_TIME) << c.t;
            EXPECT_FALSE(hr.s.highrate.present);
            continue;
        }
        ASSERT_EQ(rc, w) << c.t;
        EXPECT_DOUBLE_EQ(hr.s.time.sec, c.t);
        EXPECT_EQ(out, "WARNING: high HR Clock state: 0.8001\n");
        EXPECT_NEAR(hr.s.highrate.item(GNSS_SYS_GPS, 0)->values[0], 0.8, 0.5e-4);
        EXPECT_NEAR(hr.s.highrate.item(GNSS_SYS_GPS, 1)->values[0], 0.8001, 0.5e-4);
        for (int i = 0; i < 4; ++i)
            for (int k = 2; k < kSats; ++k)
                EXPECT_NEAR(hr.s.highrate.item(kSys[i], k)->values[0], lr.s.highrate.item(kSys[i], k)->values[0],
                            0.5e-4 + 1e-12);
    }
    // Without a low-rate time of its IOD the check fails.
    for (auto& t : dec->meta->lr_time) t.week = TESK_WEEK_NONE;
    const TESK_TIME t5{0, 5};
    EXPECT_EQ(tesk_highrate_time_matches(0, dec, &t5, 900), 0);
}

// The writers record sizes, group bits, epoch and Rice statistics in the
// handle's statistics parts and the satellite counts in the message log.
TEST_F(SatMsgHandles, WritersFillStatisticsAndLog) {
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    States in;
    SatMsgSetup::fill_states(&in.s, 120);
    TESK_SV_MSG_HANDLE sel = selection();
    Buf zm002, zm001;
    const int exps[TESK_EXP_COUNT] = {0, 0, 0, 0, 0};
    // Without statistics record or log nothing is recorded.
    const int plain = tesk_lowrate2dataz(&in.s, enc, &sel, &zm002.b, exps);
    ASSERT_GT(plain, 0);

    enc->stats = static_cast<TESK_STATS*>(calloc(1, sizeof(TESK_STATS)));
    enc->stats->lowrate = static_cast<TESK_STATS_LOWRATE*>(calloc(1, sizeof(TESK_STATS_LOWRATE)));
    enc->stats->highrate = static_cast<TESK_STATS_HIGHRATE*>(calloc(1, sizeof(TESK_STATS_HIGHRATE)));
    TESK_MSG_LOG* log = nullptr;
    ASSERT_EQ(tesk_msg_log_new(&log, 2, "enc"), 0);
    Buf again;
    const int lr_bits = tesk_lowrate2dataz(&in.s, enc, &sel, &again.b, exps, log);
    ASSERT_EQ(lr_bits, plain);
    EXPECT_EQ(again.data(), zm002.data());
    const TESK_STATS_LOWRATE* lr = enc->stats->lowrate;
    EXPECT_EQ(lr->size.bits, static_cast<uint32_t>(lr_bits));
    EXPECT_EQ(lr->size.bytes, static_cast<uint32_t>((lr_bits + 7) / 8));
    EXPECT_EQ(lr->size.count, 4u * kSats);
    EXPECT_EQ(lr->group_bits, 1u);
    EXPECT_DOUBLE_EQ(lr->epoch.sec, 120);
    EXPECT_GT(lr->clock[0].count, 0);
    // One Rice record per code-bias entry, counting that entry's places (two
    // signals in entry 0, one in entry 1), and the phase-bias counters.
    for (int e = 0; e < 2; ++e) {
        ASSERT_NE(lr->code_bias[e], nullptr) << e;
        ASSERT_EQ(lr->code_bias[e]->count, 1) << e;
        const auto* rs = static_cast<const TESK_RICE_STATS*>(lr->code_bias[e]->data);
        EXPECT_EQ(rs->count, (e == 0 ? 2 : 1) * 4 * kSats) << e;
        EXPECT_DOUBLE_EQ(rs->step, 0.01) << e;
    }
    EXPECT_EQ(lr->code_bias[2], nullptr);
    EXPECT_EQ(lr->pb_count, 3 * 4 * kSats);
    EXPECT_EQ(lr->pb_absent, 0);
    ASSERT_NE(log->svgroup, nullptr);
    EXPECT_EQ(log->svgroup->mask, 1);
    EXPECT_EQ(log->svgroup->nsat, 4 * kSats);
    EXPECT_EQ(log->svgroup->nsent, 4 * kSats);

    // High rate: the sent count is the satellites with a clock value.
    tesk_states_reset_highrate(&in.s);
    const double v[3] = {0.1, 0, 0};
    for (int k = 0; k < 5; ++k) tesk_states_set_highrate(&in.s, GNSS_SYS_GAL, k, v);
    in.s.time.sec = 125;
    const int hr_bits = tesk_highrate2dataz(&in.s, enc, &sel, &zm001.b, 0, log);
    ASSERT_GT(hr_bits, 0);
    const TESK_STATS_HIGHRATE* hr = enc->stats->highrate;
    EXPECT_EQ(hr->size.bits, static_cast<uint32_t>(hr_bits));
    EXPECT_EQ(hr->size.count, 4u * kSats);
    EXPECT_DOUBLE_EQ(hr->epoch.sec, 125);
    EXPECT_EQ(log->svgroup->nsat, 4 * kSats);
    EXPECT_EQ(log->svgroup->nsent, 5);
    EXPECT_EQ(tesk_msg_log_free(&log), 0);
}

TEST_F(SatMsgHandles, TruncatedMessagesFailAndLeaveNoValues) {
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    States in, out;
    SatMsgSetup::fill_states(&in.s, 120);
    TESK_SV_MSG_HANDLE sel = selection();
    Buf zm002, zm001;
    const int exps[TESK_EXP_COUNT] = {0, 0, 0, 0, 0};
    ASSERT_GT(tesk_lowrate2dataz(&in.s, enc, &sel, &zm002.b, exps), 0);
    in.s.time.sec = 125;
    ASSERT_GT(tesk_highrate2dataz(&in.s, enc, &sel, &zm001.b, 0), 0);
    const std::vector<uint8_t> lr = zm002.data(), hr = zm001.data();
    ASSERT_GT(decode_lowrate(&out.s, dec, lr), 0);
    for (size_t n = 0; n < lr.size(); ++n) {
        // Exact-size copies: a read past them is caught by the address sanitizer.
        std::vector<uint8_t> cut(lr.begin(), lr.begin() + static_cast<long>(n));
        cut.shrink_to_fit();
        // The bit buffer's code, wherever the message ends.
        const int rc = decode_lowrate(&out.s, dec, cut);
        EXPECT_TRUE(rc == BITBUF_ERR_SPACE || (n == 0 && rc == BITBUF_ERR_NODATA)) << n << " " << rc;
        EXPECT_FALSE(out.s.clock.present || out.s.orbit.present || out.s.code_bias.present || out.s.phase_bias.present)
            << n;
    }
    ASSERT_GT(decode_lowrate(&out.s, dec, lr), 0);
    ASSERT_GT(decode_highrate(&out.s, dec, hr), 0);
    for (size_t n = 0; n < hr.size(); ++n) {
        std::vector<uint8_t> cut(hr.begin(), hr.begin() + static_cast<long>(n));
        cut.shrink_to_fit();
        const int rc = decode_highrate(&out.s, dec, cut);
        EXPECT_TRUE(rc == BITBUF_ERR_SPACE || (n == 0 && rc == BITBUF_ERR_NODATA)) << n << " " << rc;
        EXPECT_FALSE(out.s.highrate.present) << n;
    }

    // Every bit position: the message starts `lead` bits into an exact-size
    // buffer (the reader's bit cursor), so the buffer ends after any number of
    // its bits. The lead bits are ones, which a reader must not take for data.
    using Reader = int (*)(TLW_TESK_USE_STATES*, TESK_HANDLE*, TESK_SV_MSG_HANDLE*, const uint8_t*, int, int*, int*);
    auto cut_at_every_bit = [&](const char* what, Reader read, const std::vector<uint8_t>& msg, auto has_values) {
        int bits = 0;
        {
            int byte_pos = 0, bit_pos = 0;
            bits = read(&out.s, dec, nullptr, msg.data(), static_cast<int>(msg.size()), &byte_pos, &bit_pos);
        }
        ASSERT_GT(bits, 0) << what;
        for (int lead = 0; lead < 8; ++lead) {
            std::vector<uint8_t> moved(msg.size() + 1, 0);
            moved[0] = static_cast<uint8_t>(0xFF00 >> lead);
            for (size_t i = 0; i < msg.size(); ++i) {
                moved[i] |= static_cast<uint8_t>(msg[i] >> lead);
                moved[i + 1] |= static_cast<uint8_t>(msg[i] << (8 - lead));
            }
            int byte_pos = 0, bit_pos = lead;
            ASSERT_EQ(read(&out.s, dec, nullptr, moved.data(), static_cast<int>(moved.size()), &byte_pos, &bit_pos),
                      bits)
                << what << " lead " << lead;
            ASSERT_TRUE(has_values()) << what << " lead " << lead;
            // size bytes hold 8 * size - lead message bits: over the eight
            // leads every count below the message's length comes once.
            for (int size = lead ? 1 : 0; 8 * size - lead < bits; ++size) {
                const int avail = 8 * size - lead;
                std::vector<uint8_t> cut(moved.begin(), moved.begin() + size);
                cut.shrink_to_fit();
                byte_pos = 0;
                bit_pos = lead;
                const int rc =
                    read(&out.s, dec, nullptr, cut.data(), static_cast<int>(cut.size()), &byte_pos, &bit_pos);
                EXPECT_LT(rc, 0) << what << " lead " << lead << " bits " << avail;
                EXPECT_FALSE(has_values()) << what << " lead " << lead << " bits " << avail;
            }
        }
    };
    cut_at_every_bit("ZM002", tesk_dataz2lowrate, lr, [&] {
        return out.s.clock.present || out.s.orbit.present || out.s.code_bias.present || out.s.phase_bias.present;
    });
    ASSERT_GT(decode_lowrate(&out.s, dec, lr), 0);
    cut_at_every_bit("ZM001", tesk_dataz2highrate, hr, [&] { return static_cast<bool>(out.s.highrate.present); });
}

TEST_F(SatMsgHandles, LowRateMetadataRefusals) {
    TESK_LR_BIAS* b = enc->meta->lowrate.current->bias;
    struct Case {
        const char* what;
        int pb_bits;
        int pb_gap;
        int rc;
    };
    for (const Case& c :
         {Case{"W 0", 0, 10, TESK_ERR_VALUE_OUT_OF_BITS}, Case{"W 32", 32, 10, TESK_ERR_VALUE_OUT_OF_BITS},
          Case{"B 40", 10, 40, TESK_ERR_VALUE_OUT_OF_BITS}, Case{"W 31", 31, 32, 0}}) {
        b->pb_bits = static_cast<uint8_t>(c.pb_bits);
        b->pb_gap = static_cast<uint8_t>(c.pb_gap);
        int end = 0;
        const int rc = reread_lowrate_meta(enc, &end);
        if (c.rc)
            EXPECT_EQ(rc, c.rc) << c.what;
        else
            EXPECT_GT(rc, 0) << c.what;
    }
    // Unknown tags, IOD slots above 3.
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
    const uint8_t zeros[64] = {};
    int bp = 0, bit = 0;
    EXPECT_EQ(tesk_meta_dataz2lowrate(h, 3, 0, zeros, 64, &bp, &bit), TESK_ERR_TAG);
    EXPECT_EQ(tesk_meta_dataz2lowrate(h, 1, 4, zeros, 64, &bp, &bit), TESK_ERR_META_IOD);
    EXPECT_EQ(tesk_meta_dataz2highrate(h, 1, 4, zeros, 64, &bp, &bit), TESK_ERR_META_IOD);
    EXPECT_EQ(tesk_meta_dataz2highrate(h, 5, 0, zeros, 64, &bp, &bit), TESK_ERR_TAG);
    EXPECT_EQ(tesk_meta_dataz2highrate(h, 0, 2, zeros, 64, &bp, &bit), 0);
    EXPECT_TRUE(tesk_meta_have_highrate(h->meta, 2));
    tesk_handle_free_handle(&h);
}

TEST_F(SatMsgHandles, SatelliteIonosphereRoundTrip) {
    ASSERT_TRUE(add_sv_iono(6));
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    const TESK_MODEL_RECORD* rec = dec->meta->svgloiono.slots[0];
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->desc, nullptr);
    EXPECT_EQ(rec->desc->ints[0], 6);
    EXPECT_DOUBLE_EQ(rec->desc->dbls[0], 450.0);
    // The description became a model of the record, degree 2.
    ASSERT_NE(KXMDL_GlobalSVIonoOf(KXFilterModelObject(rec->desc)), nullptr);
    EXPECT_EQ(KXMDL_GlobalSVIonoOf(KXFilterModelObject(rec->desc))->degree, 2);
    ASSERT_EQ(rec->degrees.count, 2);
    EXPECT_EQ(rec->degrees.entries[1].coeff_mask, 0x3Eu);
    EXPECT_DOUBLE_EQ(rec->degrees.entries[1].params.resolution, 0.002);
    EXPECT_EQ(dec->meta->iono_stage_svglo, 2);

    States in, out;
    Buf buf;
    const int w = write_zm002(&in.s, 120, &buf);
    ASSERT_GT(w, 0);
    ASSERT_EQ(decode_lowrate(&out.s, dec, buf.data()), w);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < kSats; ++k) {
            const TESK_COUNTED_LIST* a = in.s.sv_glo_iono.item(kSys[i], k);
            const TESK_COUNTED_LIST* b = out.s.sv_glo_iono.item(kSys[i], k);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(b->count, 6);
            for (int c = 0; c < 6; ++c) EXPECT_NEAR(b->values[c], a->values[c], 0.001 + 1e-12) << k << " " << c;
        }
}

TEST_F(SatMsgHandles, SatelliteIonosphereMetadataRefusals) {
    struct Case {
        const char* what;
        int coeffs;
        int type;
        int rc;
    };
    // clang-format off
    for (const Case& c : {Case{"masks beyond 3 coefficients", 3, 1, TESK_ERR_VALUE_OUT_OF_BITS},
                          Case{"more coefficients than the model", 7, 1, TESK_ERR_MODEL},
                          Case{"model type 2", 6, 2, TESK_ERR_MODEL},
                          Case{"six coefficients", 6, 1, 0}}) {
        // clang-format on
        ASSERT_TRUE(add_sv_iono(c.coeffs, c.type)) << c.what;
        int end = 0;
        const int rc = reread_lowrate_meta(enc, &end);
        if (c.rc)
            EXPECT_EQ(rc, c.rc) << c.what;
        else
            EXPECT_EQ(rc, end) << c.what;
    }
    // A degree-selection list of count 0 fails the metadata with -1.
    std::vector<uint8_t> bytes;
    const int n = pack("00", bytes);
    TESK_MODEL_RECORD rec{};
    rec.a = rec.b = 2;
    int bp = 0, bit = 0;
    EXPECT_EQ(tesk_dataz2degree_list(&rec, bytes.data(), (n + 7) / 8, &bp, &bit), -1);
}
