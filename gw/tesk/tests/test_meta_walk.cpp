// Metadata message ZM012: the walk with its skips and logs, the metadata tag
// record, the block writer and the round trip of kinds 1, 2, 8, 11 and 25.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "satmsg_fixture.h"
#include "tesk/tesk_fields.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_owned.h"
#include "tesk_test_util.h"

using namespace tesk_test;

namespace {

// A ZM012 from a bit string, decoded into h.
int walk_bits(TESK_HANDLE* h, const std::string& bits, uint8_t* decoded, uint8_t* failed, std::string* out,
              int* used = nullptr) {
    // Tests the ZM012 metadata walk, which reads blocks one after another. Each block starts with
    // an 8-bit tag, an 8-bit kind and a 13-bit stated length; a tag byte of 0 ends the walk. Every
    // block is logged as decoded or failed at index kind × 16 + tag, and a block that fails or
    // disagrees with its stated length is skipped by that length and leaves the earlier record in
    // place. Messages are built as bit strings and run through walk_bits. The SatMsgHandles tests
    // pair an encoder handle enc with a decoder dec, and the round trip writes the decoded handle
    // back to the same bytes. Component blocks, the message-handle block and model descriptions
    // are also checked on their own, including truncation.
    std::vector<uint8_t> bytes;
    const int n = pack(bits, bytes);
    Buf in(static_cast<int>(bytes.size()));
    std::memcpy(in.bytes.data(), bytes.data(), bytes.size());
    // Capacity counts bits, so a read past the last written bit fails instead of reading the zero
    // padding of the last byte.
    in.b.capacity = n;
    testing::internal::CaptureStdout();
    // Either log pointer may be null. stdout is captured so callers can search the DBG and WARNING
    // lines.
    const int rc = tesk_meta_tag_dataz2metadata(h, &in.b, nullptr, decoded, failed);
    *out = testing::internal::GetCapturedStdout();
    // used is the read position after the walk, which callers compare with rc.
    if (used) *used = in.bits();
    return rc;
}

const std::string kZM012 = "11 111 0001 00";  // number 12 (esc(2, +1, 5) of 11), IOD 0

}  // namespace

TEST(MetaHeader, IodAboveThreeIsRefusedWhereItIsRead) {
    // IOD 5 as esc(2, +2, 0): a full 2-bit group (3), then a 4-bit group (2).
    Buf b;
    ASSERT_EQ(tesk_esc_put(&b.b, 5, 2, 2, 0), 0);
    EXPECT_EQ(unpack(b.bytes.data(), b.bits()), "110010");

    struct Case {
        const char* bits;
        int rc;
    };
    // Four cases: IOD 5 refused, IOD 3 accepted and stored, a header of a different form refused
    // with the code shown, and a header cut inside the IOD out of space.
    for (const Case& c : {Case{"111110001 110010", TESK_ERR_META_IOD}, Case{"111110001 110000", 0},
                          Case{"10 00", -46000}, Case{"111110001 1", BITBUF_ERR_SPACE}}) {
        std::vector<uint8_t> bytes;
        const int n = pack(c.bits, bytes);
        Buf in(static_cast<int>(bytes.size()));
        std::memcpy(in.bytes.data(), bytes.data(), bytes.size());
        in.b.capacity = n;
        // iod starts at 9, so a value left unchanged would show.
        uint8_t iod = 9;
        EXPECT_EQ(tesk_meta_dataz2ZM012_header(&iod, &in.b), c.rc) << c.bits << " " << n;
        if (c.rc == 0) {
            EXPECT_EQ(iod, 3);
        }
    }
    // The same IOD in a ZM002 header.
    std::vector<uint8_t> bytes;
    // A ZM002 low-rate header with the same 110010 group is refused with the same IOD error.
    const int n = pack("01 110010 0 0000000000", bytes);
    int bp = 0, bit = 0;
    EXPECT_EQ(tesk_dataz2lowrate_header(nullptr, nullptr, nullptr, bytes.data(), (n + 7) / 8, &bp, &bit),
              TESK_ERR_META_IOD);
}

TEST_F(SatMsgHandles, UnknownKindsAreSkippedByTheirLengthIntoTheFailedLog) {
    uint8_t decoded[TESK_META_LOG_SIZE] = {}, failed[TESK_META_LOG_SIZE] = {};
    const std::string body40 = "1010101010 1111111111 0000000000 1100110011";
    // Kinds 9 and 23 (tag 1, 40 bits), then a message mask (kind 25, tag 1), then the end.
    const std::string mask = "1" + std::string(23, '0') + "1";
    const std::string bits = kZM012 + "00000001" + ubits(8, 9) + ubits(13, 40) + body40 + "00000001" + ubits(8, 23) +
                             ubits(13, 40) + body40 + "00000001" + ubits(8, 25) + ubits(13, 25) + mask + "00000000";
    std::string out;
    int used = 0;
    const int rc = walk_bits(dec, bits, decoded, failed, &out, &used);
    // The walk returns the full length even though two blocks failed, because each failed block is
    // skipped by its stated length.
    EXPECT_EQ(rc, static_cast<int>(strip(bits).size()));
    EXPECT_EQ(used, rc);
    // Log index: 9 × 16 + 1 = 145.
    EXPECT_EQ(failed[9 * 16 + 1], 1);
    EXPECT_EQ(failed[23 * 16 + 1], 1);
    EXPECT_EQ(decoded[9 * 16 + 1], 0);
    // The block after the skipped ones starts right after their 40 bits.
    EXPECT_EQ(dec->msg_masks[0], 1ull | 1ull << 24);
    EXPECT_NE(out.find("DBG: failed meta message tag 9,1\n"), std::string::npos);
    EXPECT_NE(out.find("DBG: failed meta message tag 23,1\n"), std::string::npos);
    EXPECT_NE(out.find("DBG: decoded meta message tag 25,1\n"), std::string::npos);
    // The tag record is kept only for decoded blocks, so kind 9 reads 0.
    EXPECT_EQ(tesk_meta_get_tag(dec, 25, 0), 1);
    EXPECT_EQ(tesk_meta_get_tag(dec, 9, 0), 0);
}

TEST_F(SatMsgHandles, BlockShorterThanItsStatedLengthLeavesTheSlotAsItWas) {
    // Quality metadata (kind 8, tag 2) of 38 bits in a block stated as 40:
    // both kinds on, a code-bias block of one entry without systems, a
    // phase-bias block without entries.
    const std::string body38 =
        "1 1"
        "0000001 01" +
        std::string(16, '0') +
        "00"
        "0000001 00";
    ASSERT_EQ(strip(body38).size(), 38u);
    dec->meta->groups_b_current = enc->meta->groups_b_current;  // borrowed: kind 8 needs a group list
    // A prior record with tag 1 that the failing cases must leave untouched.
    ASSERT_EQ(tesk_meta_new_qix(dec->meta, 0), 0);
    TESK_META_QIX* before = dec->meta->qix.slots[0];
    before->tag = 1;
    struct Case {
        int stated;
        bool kept;
    };
    // Stated lengths 40 and 36 disagree with the 38-bit body, so both fail; only 38 is read.
    for (const Case& c : {Case{40, false}, Case{36, false}, Case{38, true}}) {
        uint8_t decoded[TESK_META_LOG_SIZE] = {}, failed[TESK_META_LOG_SIZE] = {};
        std::string body = strip(body38);
        // Pads with zeros or cuts the body to the stated length, so at 36 the body loses its last
        // two bits.
        body.resize(static_cast<size_t>(c.stated), '0');
        const std::string bits =
            kZM012 + "00000010" + ubits(8, 8) + ubits(13, static_cast<uint32_t>(c.stated)) + body + "00000000";
        std::string out;
        const int rc = walk_bits(dec, bits, decoded, failed, &out);
        // Whatever happens to the block, the walk consumes the whole message.
        EXPECT_EQ(rc, static_cast<int>(strip(bits).size())) << c.stated;
        if (c.kept) {
            EXPECT_EQ(decoded[8 * 16 + 2], 1);
            ASSERT_NE(dec->meta->qix.slots[0], nullptr);
            EXPECT_EQ(dec->meta->qix.slots[0]->cb_on, 1);
            EXPECT_EQ(dec->meta->qix.slots[0]->qix_cb->count, 1);
            EXPECT_EQ(dec->meta->qix.slots[0]->qix_pb->count, 0);
            EXPECT_EQ(tesk_meta_get_tag(dec, 8, 0), 2);
        } else {
            EXPECT_EQ(failed[8 * 16 + 2], 1);
            // The same pointer, the same tag and no code-bias block: nothing was swapped in or
            // half-filled.
            EXPECT_EQ(dec->meta->qix.slots[0], before) << c.stated;
            EXPECT_EQ(before->tag, 1);
            EXPECT_EQ(before->qix_cb, nullptr);
            EXPECT_TRUE(tesk_meta_have_qix(dec->meta, 0));
            if (c.stated == 40) {
                EXPECT_NE(out.find("WARNING: TESK Mismatch decoded (38) and stated bit length (40). Skip metadata for "
                                   "MSG ID 8\n"),
                          std::string::npos);
            }
        }
    }
    // Clears the borrowed pointer so dec no longer holds enc's group list.
    dec->meta->groups_b_current = nullptr;
}

TEST_F(SatMsgHandles, MismatchedHighRateBlockKeepsRecordAndMessageHandle) {
    // The decoder learns the stream, then gets a kind-1 block whose stated
    // length is two bits more than its body: the high-rate record and the
    // ZM001 message handle stay as they were.
    ASSERT_GT(decode_zm012(dec, zm012()), 0);
    const TESK_META_HIGHRATE* before = dec->meta->highrate.slots[0];
    ASSERT_NE(before, nullptr);
    enc->msg_handles[0]->entries[0].interval = 10;  // the new block would change it
    Buf body;
    // n is the bit length of enc's kind-1 body.
    const int n = tesk_meta_highrate2dataz(enc, 1, &body.b);
    ASSERT_GT(n, 0);
    // The stated length is n + 2, padded with two zeros. The body ends 2 bits short of the
    // statement, so the block fails even though its contents are valid.
    const std::string bits = kZM012 + "00000001" + ubits(8, 1) + ubits(13, static_cast<uint32_t>(n + 2)) +
                             unpack(body.bytes.data(), n) + "00" + "00000000";
    uint8_t failed[TESK_META_LOG_SIZE] = {};
    std::string out;
    EXPECT_EQ(walk_bits(dec, bits, nullptr, failed, &out), static_cast<int>(strip(bits).size()));
    EXPECT_EQ(failed[1 * 16 + 1], 1);
    EXPECT_EQ(dec->meta->highrate.slots[0], before);
    // The interval stays at the earlier 5 instead of becoming enc's 10.
    EXPECT_EQ(dec->msg_handles[0]->entries[0].interval, 5);
    // Stated with its own length, the same body is kept.
    const std::string exact = kZM012 + "00000001" + ubits(8, 1) + ubits(13, static_cast<uint32_t>(n)) +
                              unpack(body.bytes.data(), n) + "00000000";
    uint8_t decoded[TESK_META_LOG_SIZE] = {};
    EXPECT_EQ(walk_bits(dec, exact, decoded, nullptr, &out), static_cast<int>(strip(exact).size()));
    EXPECT_EQ(decoded[1 * 16 + 1], 1);
    // The exact block does replace the interval with 10.
    EXPECT_EQ(dec->msg_handles[0]->entries[0].interval, 10);
}

TEST_F(SatMsgHandles, EmptyMetadataAndBlockEndingPastThePayload) {
    std::string out;
    // 11 header bits plus the 8-bit end tag give 19.
    EXPECT_EQ(walk_bits(dec, kZM012 + "00000000", nullptr, nullptr, &out), 19);
    // A block whose stated length runs past the message ends the walk.
    EXPECT_EQ(walk_bits(dec, kZM012 + "00000001" + ubits(8, 25) + ubits(13, 25) + "1010", nullptr, nullptr, &out),
              BITBUF_ERR_SPACE);
    // Kind 25 with tag 2 clears the slot's mask and reads nothing.
    dec->msg_masks[0] = 7;
    // Header 11 + tag 8 + kind 8 + length 13 + end 8 = 48 bits, with no body.
    EXPECT_EQ(walk_bits(dec, kZM012 + "00000010" + ubits(8, 25) + ubits(13, 0) + "00000000", nullptr, nullptr, &out),
              48);
    EXPECT_EQ(dec->msg_masks[0], 0u);
}

TEST_F(SatMsgHandles, TagRecord) {
    testing::internal::CaptureStdout();
    // Arguments are kind, tag and IOD slot, as the get_tag checks below read them back.
    EXPECT_EQ(tesk_handle_AddMetadataTagX(dec, 6, 4, 2), 0);
    EXPECT_EQ(tesk_handle_AddMetadataTagX(dec, 2, 1, 3), 0);
    EXPECT_EQ(tesk_handle_AddMetadataTagX(dec, 8, 2, 1), 0);
    EXPECT_EQ(tesk_handle_AddMetadataTagX(dec, 6, 1, 4), TESK_ERR_META_IOD);
    EXPECT_EQ(tesk_handle_AddMetadataTagX(dec, 26, 1, 0), TESK_ERR_MSG_ID);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DBG: tesk_handle_AddMetadataTagX(6,4,2)\n"), std::string::npos);
    // Kind 6 with tag 4 for slot 2: an empty global ionosphere record of tag 4.
    ASSERT_TRUE(tesk_meta_have_glo_iono(dec->meta, 2));
    EXPECT_EQ(dec->meta->gloiono.slots[2]->tag, 4);
    EXPECT_EQ(dec->meta->gloiono.slots[2]->model, nullptr);
    EXPECT_EQ(tesk_meta_get_tag(dec, 6, 2), 4);
    EXPECT_EQ(tesk_meta_get_tag(dec, 6, 1), 0);
    EXPECT_EQ(tesk_meta_get_tag(dec, 8, 1), 2);
    // Kind 2, given for slot 3, answers tag 1 in all four slots.
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(tesk_meta_get_tag(dec, 2, slot), 1);
    EXPECT_EQ(tesk_handle_free_trans(nullptr), TESK_ERR_TRANS);
    EXPECT_EQ(tesk_handle_free_trans(&dec->trans), 0);
    EXPECT_EQ(dec->trans, nullptr);
    // Once trans is freed, kind 2 reads tag 0.
    EXPECT_EQ(tesk_meta_get_tag(dec, 2, 0), 0);
}

TEST_F(SatMsgHandles, MetadataRoundTripOfKinds1_2_8_11_25) {
    const std::vector<uint8_t> bytes = zm012();
    uint8_t decoded[TESK_META_LOG_SIZE] = {}, failed[TESK_META_LOG_SIZE] = {};
    Buf in(static_cast<int>(bytes.size()));
    std::memcpy(in.bytes.data(), bytes.data(), bytes.size());
    testing::internal::CaptureStdout();
    const int rc = tesk_meta_tag_dataz2metadata(dec, &in.b, nullptr, decoded, failed);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GT(rc, 0) << out;
    // rc is the bit count, which rounds up to the message's byte count.
    EXPECT_EQ((rc + 7) / 8, static_cast<int>(bytes.size()));
    for (int kind : {1, 2, 11}) EXPECT_EQ(decoded[kind * 16 + 1], 1) << kind;
    EXPECT_EQ(decoded[8 * 16 + 2], 1);
    EXPECT_EQ(std::count(failed, failed + TESK_META_LOG_SIZE, 1), 0) << out;
    EXPECT_EQ(dec->msg_masks[0], enc->msg_masks[0]);

    TESK_META* m = dec->meta;
    // Selects before comparing the current records of both handles.
    ASSERT_EQ(tesk_meta_select_iod(dec), 0);
    const TESK_META_LOWRATE* a = enc->meta->lowrate.current;
    const TESK_META_LOWRATE* b = m->lowrate.current;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(a->iode_bits, b->iode_bits, sizeof a->iode_bits), 0);
    EXPECT_EQ(b->lr_esc, 1);
    // A pointer to member lets one set of checks cover all three Rice blocks.
    for (auto blk : {&TESK_META_LOWRATE::clock, &TESK_META_LOWRATE::orbit, &TESK_META_LOWRATE::orbit_rate}) {
        ASSERT_NE(b->*blk, nullptr);
        EXPECT_EQ((b->*blk)->ncomp, 3);
        EXPECT_EQ((b->*blk)->sysgrps[0].systems, systems);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR((b->*blk)->resolution[c], (a->*blk)->resolution[c], 1e-12);
            EXPECT_EQ((b->*blk)->sysgrps[0].params[c].rice_k, 2);
        }
    }
    ASSERT_NE(b->bias, nullptr);
    EXPECT_NEAR(b->bias->cb_resolution, 0.01, 1e-12);
    ASSERT_EQ(b->bias->ncb, 2);
    EXPECT_EQ(std::memcmp(b->bias->cb[0].signals, a->bias->cb[0].signals, sizeof a->bias->cb[0].signals), 0);
    EXPECT_EQ(b->bias->cb[0].params.rice_k, 3);
    EXPECT_EQ(std::memcmp(b->bias->cb_ref, a->bias->cb_ref, sizeof a->bias->cb_ref), 0);
    EXPECT_EQ(std::memcmp(b->bias->pb_signals, a->bias->pb_signals, sizeof a->bias->pb_signals), 0);
    EXPECT_EQ(b->bias->pb_bits, 10);
    EXPECT_EQ(b->bias->pb_gap, 10);
    EXPECT_DOUBLE_EQ(b->bias->pb_scale, 1.0 / 1024);
    ASSERT_NE(m->highrate.current, nullptr);
    EXPECT_NEAR(m->highrate.current->hr_clock->resolution[0], 1e-4, 1e-12);
    EXPECT_EQ(m->highrate.current->hr_second, nullptr);
    ASSERT_NE(m->qix.current, nullptr);
    EXPECT_EQ(m->qix.current->tag, 2);
    EXPECT_EQ(m->qix.current->qix_pb->entries[0].signals[GNSS_SYS_BDS], all_sig_mask(3));
    ASSERT_NE(m->groups_b_current, nullptr);
    EXPECT_EQ(m->groups_b_current->union_masks[GNSS_SYS_GAL], (1ull << kSats) - 1);
    ASSERT_NE(dec->msg_handles[1], nullptr);
    EXPECT_EQ(dec->msg_handles[1]->entries[0].interval, 30);
    EXPECT_EQ(dec->msg_handles[0]->entries[0].interval, 5);
    for (int kind : {1, 2, 11, 25}) EXPECT_EQ(tesk_meta_get_tag(dec, kind, 0), 1);

    // Written again from the decoded handle, the message is the same.
    Buf again;
    // Bit k - 1 selects kind k, so this mask selects kinds 1, 2, 8, 11 and 25.
    const uint64_t kinds = 1u << 0 | 1u << 1 | 1u << 7 | 1u << 10 | 1u << 24;
    testing::internal::CaptureStdout();
    // The rewrite must produce the same bit count and the same bytes.
    EXPECT_EQ(tesk_meta2dataz_ZM012(dec, &kinds, &again.b, nullptr), rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.data(), bytes);
}

TEST_F(SatMsgHandles, MetadataTruncatedAtEveryBitFailsCleanly) {
    const std::vector<uint8_t> bytes = zm012();
    Buf full(static_cast<int>(bytes.size()));
    std::memcpy(full.bytes.data(), bytes.data(), bytes.size());
    std::string out;
    const int total = decode_zm012(dec, bytes, &out);
    ASSERT_GT(total, 0);
    for (int n = 0; n < total; ++n) {
        // An exact-size copy: a read past it is caught by the address sanitizer.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (n + 7) / 8);
        TESK_HANDLE* h = nullptr;
        ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
        BITBUF b{};
        int zero = 0;
        // An empty cut has no buffer to attach, so n 0 is not decoded.
        const int rc = cut.empty() ? BITBUF_ERR_SPACE : bitbuf_attach(cut.data(), &zero, &zero, &b, n);
        if (rc == 0) {
            testing::internal::CaptureStdout();
            // Every prefix shorter than the full message must fail with a negative code.
            EXPECT_LT(tesk_meta_tag_dataz2metadata(h, &b, nullptr, nullptr, nullptr), 0) << n;
            testing::internal::GetCapturedStdout();
        }
        tesk_handle_free_handle(&h);
    }
}

TEST_F(SatMsgHandles, BlockWriterKeepsBodiesWithinItsArea) {
    // Kind 2 metadata with 40 code-bias entries of all seven systems does not
    // fit the 1021-byte block area.
    TESK_LR_BIAS* b = enc->meta->lowrate.current->bias;
    std::free(b->cb);
    b->ncb = 40;
    b->cb = static_cast<TESK_LR_BIAS::Entry*>(std::calloc(40, sizeof(TESK_LR_BIAS::Entry)));
    for (int e = 0; e < 40; ++e)
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) b->cb[e].signals[s] = 1u << tesk_sig_slot_bit(s, 0);
    Buf out;
    // The oversize body is refused and nothing is written.
    EXPECT_EQ(tesk_meta_block2dataz(enc, 2, &out.b), BITBUF_ERR_SPACE);
    EXPECT_EQ(out.bits(), 0);
    // Kinds without metadata or without a writer are left out.
    EXPECT_EQ(tesk_meta_block2dataz(dec, 2, &out.b), 0);
    EXPECT_EQ(tesk_meta_block2dataz(enc, 6, &out.b), 0);
    // Kind 26 is out of range for both the block writer and the tag record.
    EXPECT_EQ(tesk_meta_block2dataz(enc, 26, &out.b), TESK_ERR_MSG_ID);
    EXPECT_EQ(tesk_meta_grid_block2dataz(enc, 3, &out.b), 0);
    EXPECT_EQ(tesk_meta_grid_block2dataz(enc, 5, &out.b), TESK_ERR_MSG_ID);
    EXPECT_EQ(tesk_meta2dataz_ZM012(enc, nullptr, &out.b, nullptr), TESK_ERR_MSG_HANDLE);
    // An unknown tag is reported with its line.
    testing::internal::CaptureStdout();
    // Tag 7 is recorded for kind 1, but the block writer has no case for it.
    ASSERT_EQ(tesk_handle_AddMetadataTagX(enc, 1, 7, 0), 0);
    EXPECT_EQ(tesk_meta_block2dataz(enc, 1, &out.b), TESK_ERR_TAG);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("TESK ERROR Invalid MSG ID (1) and TAG (7) combintation\n"),
              std::string::npos);
}

TEST(MetaElements, ComponentBlocksAndMessageHandleBlock) {
    // ncomp 0 is the two bits 00 and no record.
    Buf b;
    const double units[3] = {1e-4, 1e-4, 1e-4};
    const int widths[3] = {10, 8, 8};
    // A null block writes only the two-bit count 00.
    ASSERT_EQ(tesk_meta_rice_block2dataz(nullptr, units, widths, &b.b), 2);
    EXPECT_EQ(unpack(b.bytes.data(), 2), "00");
    TESK_RICE_BLOCK* blk = nullptr;
    int bp = 0, bit = 0;
    // Reads those 2 bits and leaves blk null.
    EXPECT_EQ(tesk_meta_dataz2rice_block(&blk, units, widths, b.bytes.data(), 1, &bp, &bit), 0);
    EXPECT_EQ(blk, nullptr);
    EXPECT_EQ(bit, 2);
    // nsysgrp 0 drops the resolutions.
    std::vector<uint8_t> bytes;
    const int n = pack("01 0000000101 00", bytes);
    bp = bit = 0;
    // The block reads to its end yet yields no record.
    EXPECT_EQ(tesk_meta_dataz2rice_block(&blk, units, widths, bytes.data(), (n + 7) / 8, &bp, &bit), 0);
    EXPECT_EQ(blk, nullptr);
    EXPECT_EQ(bp * 8 + bit, n);
    // The message handle of a kind must exist.
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    // No message handle exists for kind 2 yet.
    EXPECT_EQ(tesk_meta_svmsghdl2dataz(h, 2, &b.b), TESK_ERR_MSG_HANDLE);
    TESK_MSG_HANDLE src{};
    src.interval = 10;
    src.offset = 3;
    // Timing set at index 6 is what the writer reads for kind 7.
    ASSERT_EQ(tesk_handle_set_msg_timing(h, 6, &src), 0);
    Buf c;
    EXPECT_EQ(tesk_meta_svmsghdl2dataz(h, 7, &c.b), 12);
    EXPECT_EQ(unpack(c.bytes.data(), 12), "001010000011");
    tesk_handle_free_handle(&h);
}

TEST(ModelDescription, RoundTripReuseCopyAndTruncation) {
    const int32_t ints[3] = {256, -1, 70000};
    const double dbls[2] = {50400.0, 0.125};
    KXFIntFloatModel* src = nullptr;
    ASSERT_EQ(KXFilterNewIntFloatModel(&src, 2, 1, 0, 0, 4, 9, 3, ints, 2, dbls, nullptr), 0);
    Buf b;
    ASSERT_EQ(tesk_model2dataz(src, &b.b), 32 * 6);
    const std::vector<uint8_t> bytes = b.data();
    EXPECT_EQ(unpack(bytes.data(), 24), "000001000000100100000011");  // type 4, byte 9, 3 integers

    // A filled record keeps a vector whose count is unchanged.
    KXFIntFloatModel rec{};
    rec.int_count = 3;
    rec.ints = static_cast<int32_t*>(std::calloc(3, sizeof(int32_t)));
    int32_t* kept = rec.ints;
    int bp = 0, bit = 0;
    ASSERT_EQ(tesk_dataz2model(&rec, bytes.data(), static_cast<int>(bytes.size()), &bp, &bit), 32 * 6);
    // The count is unchanged, so the existing vector is reused rather than replaced.
    EXPECT_EQ(rec.ints, kept);
    EXPECT_EQ(rec.model_type, 4);
    EXPECT_EQ(rec.model_byte, 9);
    EXPECT_EQ(rec.ints[2], 70000);
    EXPECT_EQ(rec.ints[1], -1);
    ASSERT_EQ(rec.dbl_count, 2);
    EXPECT_DOUBLE_EQ(rec.dbls[0], 50400.0);

    KXFIntFloatModel copy{};
    ASSERT_EQ(tesk_model_copy(&rec, &copy), 0);
    EXPECT_EQ(copy.int_count, 3);
    EXPECT_EQ(copy.ints[0], 256);
    EXPECT_DOUBLE_EQ(copy.dbls[1], 0.125);
    // A null source returns -1.
    EXPECT_EQ(tesk_model_copy(nullptr, &copy), -1);

    // Every shorter description fails and leaves the record as it was.
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        // Requests a capacity of exactly n bytes, so a read past the cut lands outside the
        // allocation.
        cut.shrink_to_fit();
        bp = bit = 0;
        // Zero bytes gives the no-data error, and every other cut gives out of space.
        EXPECT_EQ(tesk_dataz2model(&copy, cut.data(), static_cast<int>(n), &bp, &bit),
                  n == 0 ? BITBUF_ERR_NODATA : BITBUF_ERR_SPACE)
            << n;
        EXPECT_EQ(bp * 8 + bit, 0);
        // The record keeps its earlier contents after each failed read.
        EXPECT_EQ(copy.int_count, 3);
        EXPECT_EQ(copy.ints[2], 70000);
    }
    tesk_model_block_free(&rec);
    tesk_model_block_free(&copy);
    KXFilterFreeIntFloatModel(&src);
}
