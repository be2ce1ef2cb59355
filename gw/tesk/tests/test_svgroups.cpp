// Id bit sets and satellite groups (ZM011).
#include <gtest/gtest.h>

#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_svgroups.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

using tesk_test::pack;
using tesk_test::strip;
using tesk_test::unpack;

// The test expects malloc to refuse a zero size and a null out pointer, and set to refuse bit 1024
// of a 1024-bit set. For that bit, test answers false rather than failing.
TEST(TeskBits, SetTestListsAndGrow) {
    TESK_BITS* b = nullptr;
    EXPECT_EQ(tesk_bits_malloc(&b, 0), TESK_ERR_BITS);
    EXPECT_EQ(tesk_bits_malloc(nullptr, 4), TESK_ERR_BITS);
    ASSERT_EQ(tesk_bits_malloc(&b, 1024), 0);
    EXPECT_EQ(tesk_bits_set(b, 0), 0);
    EXPECT_EQ(tesk_bits_set(b, 5), 0);
    EXPECT_EQ(tesk_bits_set(b, 1024), TESK_ERR_VALUE_OUT_OF_BITS);
    EXPECT_FALSE(tesk_bits_test(b, 1024));
    EXPECT_TRUE(tesk_bits_test(b, 5));
    const uint16_t* l1 = tesk_bits_get_list1(b);
    ASSERT_NE(l1, nullptr);
    // list1 is the count followed by each set bit plus one, so bits 0 and 5 give 2, 1, 6. list0
    // below has the same count with the bits as they are: 2, 0, 5.
    EXPECT_EQ(std::vector<uint16_t>(l1, l1 + 3), (std::vector<uint16_t>{2, 1, 6}));
    const uint16_t* l0 = tesk_bits_get_list0(b);
    EXPECT_EQ(std::vector<uint16_t>(l0, l0 + 3), (std::vector<uint16_t>{2, 0, 5}));
    EXPECT_EQ(tesk_bits_clear(b, 5), 0);
    EXPECT_FALSE(tesk_bits_test(b, 5));
    EXPECT_EQ(tesk_bits_zero(b), 0);
    EXPECT_FALSE(tesk_bits_test(b, 0));

    ASSERT_EQ(tesk_bits_malloc(&b, 64), 0);  // frees the old set
    // With last argument 0, id 70 does not fit the 64-bit set and is refused. With 1, the set
    // grows to 70 bits and id 70 lands on bit 69, so ids count from 1 and id 0 is refused.
    EXPECT_EQ(tesk_bits_add_id(b, 70, 0), TESK_ERR_ID);
    EXPECT_EQ(tesk_bits_add_id(b, 0, 1), TESK_ERR_ID);
    ASSERT_EQ(tesk_bits_add_id(b, 70, 1), 0);
    EXPECT_EQ(b->nbits, 70);
    EXPECT_TRUE(tesk_bits_test(b, 69));
    // Shrinking drops the bits above the new count.
    ASSERT_EQ(tesk_bits_resize(b, 65), 0);
    EXPECT_FALSE(tesk_bits_test(b, 69));
    // Free nulls the caller's pointer, so a second free of the same variable returns 0; only a
    // null address of the pointer is an error.
    EXPECT_EQ(tesk_bits_free(&b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(tesk_bits_free(&b), 0);
    EXPECT_EQ(tesk_bits_free(nullptr), TESK_ERR_BITS);
}

namespace {

// Packs a string of '0' and '1' into bytes and decodes one group from bit 0. The result is the
// number of bits read, or a negative code.
int read_group(const std::string& bits, TESK_SVGROUP* g) {
    std::vector<uint8_t> in;
    pack(bits, in);
    int b = 0, bit = 0;
    return tesk_dataz2svgroup(g, in.data(), int(in.size()), &b, &bit);
}

}  // namespace

TEST(TeskSvGroups, GroupCodesAndModes) {
    // GPS and QZSS: system bits 1 0 0 1 0 0 0 + nine 0, GPS count before QZSS count.
    TESK_SVGROUP g{};
    g.mode = 0;
    g.counts[0] = 4;
    g.counts[4] = 2;
    g.masks[0] = 0b1010;
    g.masks[4] = 0b01;
    BITBUF* buf = nullptr;
    ASSERT_EQ(bitbuf_malloc(&buf, 16), 0);
    // 40 bits in all: 16 system bits, then a 7-bit count for each present system (4, then 2), then
    // the 4-bit mode. For mode 0 each system's mask follows with slot 0 first, so 0b1010 is
    // written 0101 and 0b01 is written 10.
    const std::string want = strip("1001000 000000000 0000100 0000010 0000 0101 10");
    ASSERT_EQ(tesk_svgroup2dataz(&g, buf), int(want.size()));
    EXPECT_EQ(unpack(buf->data, buf->used), want);
    TESK_SVGROUP r{};
    ASSERT_EQ(read_group(want, &r), int(want.size()));
    EXPECT_EQ(r.masks[0], 0b1010u);
    EXPECT_EQ(r.masks[4], 0b01u);
    EXPECT_EQ(r.counts[4], 2);
    bitbuf_free(&buf);

    // Each case reads a GPS-only group whose mode is a fixed pattern, defined by the expected
    // masks. For example, mode 1 with 5 slots sets 1 and 3, mode 2 sets 0, 2 and 4, and mode 6
    // sets every slot.
    struct Case {
        int mode;
        int count;
        uint64_t mask;
    };
    const Case cases[] = {
        {6, 32, 0xFFFFFFFFull},
        {3, 10, (1u << 2) | (1u << 5) | (1u << 8)},
        {5, 12, (1u << 0) | (1u << 4) | (1u << 6) | (1u << 10)},
        {1, 5, (1u << 1) | (1u << 3)},
        {2, 5, (1u << 0) | (1u << 2) | (1u << 4)},
        {4, 8, (1u << 1) | (1u << 4) | (1u << 7)},
        {9, 10, 0},  // no pattern: no satellites, reading goes on
    };
    for (const auto& c : cases) {
        std::string bits = "1000000000000000";
        // Count in 7 bits and mode in 4, most significant first; count 32 with mode 6 appends
        // 0100000 0110.
        for (int k = 6; k >= 0; --k) bits += (c.count >> k & 1) ? '1' : '0';
        for (int k = 3; k >= 0; --k) bits += (c.mode >> k & 1) ? '1' : '0';
        TESK_SVGROUP x{};
        // 27 = 16 + 7 + 4: pattern modes carry no mask bits, so the read stops right after the
        // mode.
        ASSERT_EQ(read_group(bits, &x), 27) << c.mode;
        EXPECT_EQ(x.masks[0], c.mask) << c.mode;
    }
    // A count beyond the system's slots is refused (Galileo has 36).
    TESK_SVGROUP x{};
    // The count field 0100101 is 37, with mode 6. The same group with 36 reads all 27 bits and
    // sets slots 0 to 35.
    EXPECT_EQ(read_group("0010000000000000 0100101 0110", &x), -46072);
    EXPECT_EQ(read_group("0010000000000000 0100100 0110", &x), 27);
    EXPECT_EQ(x.masks[2], (1ull << 36) - 1);
}

// Tag 4 is refused before any bit is consumed; tag 0 with no output reads nothing and returns 0.
TEST(TeskSvGroups, TagsAndImport) {
    std::vector<uint8_t> in;
    pack("00000 00000", in);
    int b = 0, bit = 0;
    EXPECT_EQ(tesk_meta_dataz2svgroupsX(4, 0, in.data(), int(in.size()), &b, &bit, nullptr), TESK_ERR_TAG);
    EXPECT_EQ(b + bit, 0);
    EXPECT_EQ(tesk_meta_dataz2svgroupsX(0, 0, in.data(), int(in.size()), &b, &bit, nullptr), 0);

    // Tag 1 with no low-rate groups: the current list stays as it was.
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    TESK_SVGROUPS g{};
    // Tag 1 reads all ten zero bits of the input and yields a set with no low-rate groups.
    ASSERT_EQ(tesk_meta_dataz2svgroupsX(1, 0, in.data(), int(in.size()), &b, &bit, &g), 10);
    EXPECT_EQ(g.lr_count, 0);
    ASSERT_EQ(tesk_meta_import_svgroups(h, &g), 0);
    EXPECT_EQ(h->meta->groups_b_current, nullptr);
    EXPECT_EQ(tesk_meta_have_svgroups(h->meta, 0), 0);
    // The lists of g belong to the caller and are freed here, after the import.
    tesk_svgroups_free_lists(&g);

    // Groups added out of order are refused.
    TESK_SVGROUP later{};
    later.index = 2;
    // With no groups yet, a group of index 2 cannot be added; the same group under slot argument
    // 64 is refused too.
    EXPECT_EQ(tesk_meta_add_lr_svgroup(h->meta, 0, &later, nullptr), TESK_ERR_META_GROUP);
    EXPECT_EQ(tesk_meta_add_lr_svgroup(h->meta, 64, &later, nullptr), TESK_ERR_META_GROUP);
    tesk_handle_free_handle(&h);
}

namespace {

// Fills only the count and mask of system sys; every other system stays zero.
TESK_SVGROUP make_group(int index, int mode, int sys, int count, uint64_t mask) {
    TESK_SVGROUP g{};
    g.index = static_cast<uint8_t>(index);
    g.mode = static_cast<uint8_t>(mode);
    g.counts[sys] = static_cast<uint8_t>(count);
    g.masks[sys] = mask;
    return g;
}

}  // namespace

TEST(TeskSvGroups, Zm011RoundTrip) {
    TESK_HANDLE* enc = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&enc), 0);
    ASSERT_EQ(tesk_handle_malloc_meta(enc), 0);
    const TESK_SVGROUP lr[] = {make_group(0, 6, 0, 32, 0xFFFFFFFFull), make_group(1, 0, 4, 7, 0b1010011),
                               make_group(2, 2, 2, 36, 0x555555555ull)};
    const TESK_SVGROUP hr[] = {make_group(0, 0, 3, 39, 1ull << 38), make_group(1, 6, 5, 64, ~0ull)};
    for (const auto& g : lr) ASSERT_EQ(tesk_meta_add_lr_svgroup(enc->meta, 0, &g, nullptr), 0);
    for (const auto& g : hr) ASSERT_EQ(tesk_meta_add_hr_svgroup(enc->meta, 0, &g, nullptr), 0);

    for (int tag = 1; tag <= 3; ++tag) {
        SCOPED_TRACE(tag);
        // The encoder is given message handle 10 carrying the tag under test. The decoder stores
        // the tag it reads in its own handle 10.
        enc->msg_handles[10] = static_cast<TESK_MSG_HANDLE*>(calloc(1, sizeof(TESK_MSG_HANDLE)));
        enc->msg_handles[10]->tag = tag;
        enc->stream_iod = 2;
        BITBUF* buf = nullptr;
        ASSERT_EQ(bitbuf_malloc(&buf, 256), 0);
        const int bits = tesk_groups2dataz(enc, buf, nullptr);
        ASSERT_GT(bits, 0);
        tesk_handle_free_msg_handle(enc, 10);

        TESK_HANDLE* dec = nullptr;
        ASSERT_EQ(tesk_handle_malloc_handle(&dec), 0);
        // Bits are rounded up to whole bytes, e.g. 83 bits need 11 bytes; the decoder must still
        // report exactly the encoded bit count.
        const int size = (bits + 7) / 8;
        int b = 0, bit = 0;
        ASSERT_EQ(tesk_meta_dataz2groups_msg(dec, buf->data, size, &b, &bit), bits);
        // Tags 1 and 2 record the groups in slot 0, tag 3 in slot 2.
        const int slot = tag > 2 ? 2 : 0;
        EXPECT_EQ(tesk_meta_have_svgroups(dec->meta, slot), 1);
        EXPECT_EQ(dec->msg_handles[10]->tag, tag);
        // The low-rate groups come back as list b and the high-rate ones as list a, in the order
        // they were added.
        const TESK_SVGROUP_SET* l = dec->meta->groups_b_current;
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->count, 3);
        for (int i = 0; i < 3; ++i)
            for (int s = 0; s < GNSS_SYS_COUNT; ++s) EXPECT_EQ(l->groups[i]->masks[s], lr[i].masks[s]);
        const TESK_SVGROUP_SET* hl = dec->meta->groups_a_current;
        ASSERT_NE(hl, nullptr);
        ASSERT_EQ(hl->count, 2);
        EXPECT_EQ(hl->union_masks[3], 1ull << 38);
        EXPECT_EQ(hl->union_masks[5], ~0ull);
        // One bit per system used by the high-rate groups, here systems 3 and 5.
        EXPECT_EQ(hl->systems, (1u << 3) | (1u << 5));

        // Every truncation of the message fails cleanly and leaves the cursor.
        for (int cut = 0; cut < size; ++cut) {
            TESK_HANDLE* t = nullptr;
            ASSERT_EQ(tesk_handle_malloc_handle(&t), 0);
            // cut stops below size, so even dropping only the last byte must fail, and the cursor
            // must stay at 0.
            std::vector<uint8_t> part(buf->data, buf->data + cut);
            int tb = 0, tbit = 0;
            EXPECT_LT(tesk_meta_dataz2groups_msg(t, part.data(), cut, &tb, &tbit), 0) << cut;
            EXPECT_EQ(tb + tbit, 0);
            tesk_handle_free_handle(&t);
        }
        tesk_handle_free_handle(&dec);
        bitbuf_free(&buf);
    }
    tesk_handle_free_handle(&enc);
}
