// Quality indicators ZM008: satellite bits, values of both types, the tags of
// its metadata, round trips and truncated messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "satmsg_fixture.h"
#include "tesk/tesk_stats.h"
#include "tesk_test_util.h"

using namespace tesk_test;

namespace {

// Frees every state allocation when the test scope ends.
struct States {
    TLW_TESK_USE_STATES s{};
    ~States() { tesk_states_free_all(&s); }
};

// Decodes from a copy of the bytes through a BITBUF limited to nbits. Empty input goes in as a
// null buffer, and a failed attach returns -1 whatever its cause.
int decode_bits(TLW_TESK_USE_STATES* st, TESK_HANDLE* h, const std::vector<uint8_t>& bytes, int nbits) {
    std::vector<uint8_t> copy(bytes);
    BITBUF b{};
    int zero = 0;
    if (copy.empty() || nbits <= 0) return tesk_dataz2qix(st, h, 0, nullptr);
    if (bitbuf_attach(copy.data(), &zero, &zero, &b, nbits)) return -1;
    return tesk_dataz2qix(st, h, 0, &b);
}

}  // namespace

TEST_F(SatMsgHandles, QualitySatelliteBitsAndValues) {
    // Metadata of tag 2 with code-bias quality only: GPS 1C, resolution 0.001, k = 2.
    ASSERT_EQ(tesk_meta_new_qix(dec->meta, 0), 0);
    TESK_META_QIX* q = dec->meta->qix.slots[0];
    q->cb_on = 1;
    q->qix_cb = static_cast<TESK_QIX_BLOCK*>(std::calloc(1, sizeof(TESK_QIX_BLOCK)));
    q->qix_cb->count = 1;
    q->qix_cb->entries = static_cast<TESK_QIX_ENTRY*>(std::calloc(1, sizeof(TESK_QIX_ENTRY)));
    q->qix_cb->entries[0].signals[GNSS_SYS_GPS] = 1;
    // Resolution 1e-3 and Rice parameter 2, so the values 0.005 and 0.002 are 5 and 2 steps.
    q->qix_cb->entries[0].params = {1e-3, 2};
    dec->meta->qix.current = q;
    // ZM008, no inline metadata, GPS, count 5, bits 10010, then the array
    // (exponent 0, offset 0) of 0.005 and 0.002.
    const std::string head = "11100 0 1000000000000000 0000101";
    struct Case {
        std::string bits;
        int rc;
    };
    const std::string full = head + "10010" + "00 00" + "01001" + "0010";
    // Besides the full message, these cases have no system bits, a satellite count of 0, a refused
    // satellite field, and a different message number that is refused with -46000.
    for (const Case& c :
         {Case{full, static_cast<int>(strip(full).size())}, Case{head.substr(0, 5) + " 0 0000000000000000", 0},
          Case{"11100 0 1000000000000000 0000000", 0}, Case{"11100 0 1000000000000000 1000001", TESK_ERR_GROUP_PRN},
          Case{"11000 0", -46000}}) {
        std::vector<uint8_t> bytes;
        const int n = pack(c.bits, bytes);
        States st;
        EXPECT_EQ(decode_bits(&st.s, dec, bytes, n), c.rc) << c.bits;
        if (c.bits != full) continue;
        // The satellite bits 10010 are read first bit lowest, which sets mask bits 0 and 3 (0x9),
        // and the two values go to items 0 and 3.
        EXPECT_EQ(st.s.qix.masks[GNSS_SYS_GPS], 0x9u);
        EXPECT_FLOAT_EQ(st.s.qix.item(GNSS_SYS_GPS, 0)->q[0][0], 0.005f);
        EXPECT_FLOAT_EQ(st.s.qix.item(GNSS_SYS_GPS, 3)->q[0][0], 0.002f);
        // Only code-bias quality announced: the phase-bias quality is 0.
        EXPECT_EQ(st.s.qix.item(GNSS_SYS_GPS, 3)->sig_mask[1], 1u);
        EXPECT_FLOAT_EQ(st.s.qix.item(GNSS_SYS_GPS, 3)->q[1][0], 0.0f);
    }
    // Tag 1 metadata sets neither kind: the message is read up to its satellite bits.
    q->cb_on = 0;
    q->tag = 1;
    std::vector<uint8_t> bytes;
    const int n = pack(head + "10010", bytes);
    States st;
    EXPECT_EQ(decode_bits(&st.s, dec, bytes, n), n);
    EXPECT_FALSE(st.s.qix.present);
}

TEST_F(SatMsgHandles, QualityRoundTripWithBothTags) {
    States in;
    SatMsgSetup::fill_states(&in.s, 120);
    TESK_SV_MSG_HANDLE sel = selection();
    dec->meta->groups_b_current = enc->meta->groups_b_current;  // borrowed: the metadata reader needs a group list
    for (int tag : {1, 2}) {
        TESK_META_QIX* q = enc->meta->qix.current;
        q->tag = static_cast<uint8_t>(tag);
        // Both kinds of quality are switched on only for tag 2.
        q->cb_on = q->pb_on = tag == 2;
        Buf buf;
        const int w = tesk_qix2dataz(&in.s, enc, &sel, &buf.b);
        ASSERT_GT(w, 0) << tag;
        States out;
        const std::vector<uint8_t> bytes = buf.data();
        ASSERT_EQ(decode_bits(&out.s, dec, bytes, w), w) << tag;
        const TESK_META_QIX* dq = dec->meta->qix.current;
        ASSERT_NE(dq, nullptr);
        EXPECT_EQ(dq->tag, tag);
        ASSERT_NE(dq->qix_pb, nullptr);
        // Even for tag 1 the phase-bias block is read, with all signals of system 2 for Galileo.
        EXPECT_EQ(dq->qix_pb->union_signals[GNSS_SYS_GAL], all_sig_mask(2));
        if (tag == 1) {
            EXPECT_FALSE(out.s.qix.present);
            continue;
        }
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < kSats; ++k)
                for (int type = 0; type < 2; ++type)
                    for (int j = 0; j < 3; ++j) {
                        const int sb = sig_bit(i, j);
                        // The tolerance is half of the 1e-3 step, plus a small margin for
                        // rounding.
                        EXPECT_NEAR(out.s.qix.item(kSys[i], k)->q[type][sb], in.s.qix.item(kSys[i], k)->q[type][sb],
                                    0.5e-3 + 1e-6);
                    }
        // Every shorter message fails, and the states keep nothing of it.
        for (int n = 0; n < w; ++n) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (n + 7) / 8);
            cut.shrink_to_fit();
            States t;
            tesk_states_set_qix(&t.s, 0, 0, 0, 0, 0, 1.0f);
            EXPECT_LT(decode_bits(&t.s, dec, cut, n), 0) << n;
            EXPECT_FALSE(t.s.qix.present) << n;
        }
    }
    // Off, or no satellite left: nothing is written.
    Buf empty;
    // With no satellites selected the writer returns 0.
    TESK_SV_MSG_HANDLE none{};
    EXPECT_EQ(tesk_qix2dataz(&in.s, enc, &none, &empty.b), 0);
    enc->meta->qix.current->off = 1;
    EXPECT_EQ(tesk_qix2dataz(&in.s, enc, &sel, &empty.b), 0);
    EXPECT_EQ(empty.bits(), 0);
    // Cleared so that the decoder no longer refers to the encoder's group list.
    dec->meta->groups_b_current = nullptr;
}

TEST_F(SatMsgHandles, QualityWriterFillsStatistics) {
    States in;
    SatMsgSetup::fill_states(&in.s, 120);
    TESK_SV_MSG_HANDLE sel = selection();
    Buf plain, again;
    // A first write without statistics gives the reference output.
    const int w = tesk_qix2dataz(&in.s, enc, &sel, &plain.b);
    ASSERT_GT(w, 0);
    enc->stats = static_cast<TESK_STATS*>(calloc(1, sizeof(TESK_STATS)));
    enc->stats->quality = static_cast<TESK_STATS_QUALITY*>(calloc(1, sizeof(TESK_STATS_QUALITY)));
    // With statistics attached, the writer must produce the same bits and also fill the record.
    ASSERT_EQ(tesk_qix2dataz(&in.s, enc, &sel, &again.b), w);
    EXPECT_EQ(again.data(), plain.data());
    const TESK_STATS_QUALITY* q = enc->stats->quality;
    EXPECT_DOUBLE_EQ(q->epoch.sec, 120);
    EXPECT_EQ(q->size.bits, static_cast<uint32_t>(w));
    // The framed size is the message rounded up to whole bytes plus 8: for w = 100 that is 13 + 8
    // = 21.
    EXPECT_EQ(q->size.framed_bytes, static_cast<uint32_t>((w + 7) / 8 + 8));
    EXPECT_EQ(q->size.count, 4u * kSats);
    // One record per block entry of each type, over every satellite and signal.
    for (const TESK_STATS_LIST* l : {q->code_bias, q->phase_bias}) {
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->count, 1);
        const auto* rs = static_cast<const TESK_RICE_STATS*>(l->data);
        // There are three signals for each of four systems and kSats satellites.
        EXPECT_EQ(rs->count, 3 * 4 * kSats);
        EXPECT_DOUBLE_EQ(rs->step, 1e-3);
    }
    // Without phase-bias quality its list keeps the last message's record.
    enc->meta->qix.current->pb_on = 0;
    in.s.time.sec = 125;
    Buf cb_only;
    const int w2 = tesk_qix2dataz(&in.s, enc, &sel, &cb_only.b);
    ASSERT_GT(w2, 0);
    EXPECT_LT(w2, w);
    EXPECT_DOUBLE_EQ(q->epoch.sec, 125);
    EXPECT_EQ(q->size.bits, static_cast<uint32_t>(w2));
}

TEST_F(SatMsgHandles, QualityMetadataBlocks) {
    // Tag 1: a code-bias block of resolution code 0 reads nothing more; the
    // phase-bias block follows right after its seven bits.
    const std::string bits =
        "0000000"
        "0000010 00";
    std::vector<uint8_t> bytes;
    const int n = pack(bits, bytes);
    int bp = 0, bit = 0;
    // Without a group list the read is refused. bp and bit are not reset before the next call, so
    // this failure must leave them at 0.
    EXPECT_EQ(tesk_meta_dataz2qix(dec, 1, 0, bytes.data(), (n + 7) / 8, &bp, &bit), TESK_ERR_QIX_GROUPS);
    dec->meta->groups_b_current = enc->meta->groups_b_current;
    EXPECT_EQ(tesk_meta_dataz2qix(dec, 1, 0, bytes.data(), (n + 7) / 8, &bp, &bit), n);
    const TESK_META_QIX* q = dec->meta->qix.slots[0];
    EXPECT_EQ(q->qix_cb, nullptr);
    ASSERT_NE(q->qix_pb, nullptr);
    // The phase-bias block has resolution 2e-5 and no entries.
    EXPECT_DOUBLE_EQ(q->qix_pb->resolution, 2e-5);
    EXPECT_EQ(q->qix_pb->count, 0);
    bp = bit = 0;
    // Tag 3 is refused and tag 0 reads nothing; 4 in the third argument is refused with
    // TESK_ERR_META_IOD.
    EXPECT_EQ(tesk_meta_dataz2qix(dec, 3, 0, bytes.data(), (n + 7) / 8, &bp, &bit), TESK_ERR_TAG);
    EXPECT_EQ(tesk_meta_dataz2qix(dec, 0, 0, bytes.data(), (n + 7) / 8, &bp, &bit), 0);
    EXPECT_EQ(tesk_meta_dataz2qix(dec, 1, 4, bytes.data(), (n + 7) / 8, &bp, &bit), TESK_ERR_META_IOD);
    dec->meta->groups_b_current = nullptr;
    // The writer without quality metadata.
    Buf buf;
    EXPECT_EQ(tesk_meta_qix2dataz(dec, 1, &buf.b), TESK_ERR_META_QIX);
}
