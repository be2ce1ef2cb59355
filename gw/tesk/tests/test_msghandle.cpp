// Satellite message handles, group and satellite selection and the current
// low-rate set.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

namespace {

// A handle with low-rate metadata in slot 0 and low-rate groups:
// group 0 = GPS slots 0..3, group 1 = Galileo slots 0..1, group 2 = QZSS slot 0,
// group 3 = no satellites.
struct Stream {
    // Owned by the Stream: the constructor fills it and the destructor frees it, so copying a
    // Stream would free the same handle twice.
    TESK_HANDLE* h = nullptr;
    // Builds the handle, its metadata, its satellite metadata and low-rate metadata for slot 0. It
    // then adds the first ngroups rows of the table below to both the low-rate and the high-rate
    // group lists of slot 0, so ngroups ranges from 0 to 4, the size of the table.
    explicit Stream(int ngroups = 4) {
        tesk_handle_malloc_handle(&h);
        tesk_handle_malloc_meta(h);
        tesk_handle_malloc_sv_meta(h);
        tesk_meta_malloc_lowrate(h->meta, 0);
        // Each row gives a system index and the satellite mask of its group. Every group declares
        // 4 satellites for its system, so group 3 has a count of 4 but a mask of 0.
        const struct {
            int sys;
            uint64_t mask;
        } g[] = {{0, 0xF}, {2, 0x3}, {4, 0x1}, {1, 0}};
        for (int i = 0; i < ngroups; ++i) {
            TESK_SVGROUP grp{};
            grp.index = static_cast<uint8_t>(i);
            grp.counts[g[i].sys] = 4;
            grp.masks[g[i].sys] = g[i].mask;
            tesk_meta_add_lr_svgroup(h->meta, 0, &grp, nullptr);
            tesk_meta_add_hr_svgroup(h->meta, 0, &grp, nullptr);
        }
        // Makes list 0 current for both kinds. The tests reach groups through these pointers:
        // groups_b_current for the low-rate selection and groups_a_current for the high-rate one.
        h->meta->groups_b_current = h->meta->groups_b[0];
        h->meta->groups_a_current = h->meta->groups_a[0];
    }
    ~Stream() { tesk_handle_free_handle(&h); }
    TESK_SV_META* sv() const { return h->sv_meta; }
};

// One message handle entry as handle_block writes it: update interval, offset and a bitmask of
// group indices.
struct Entry {
    int interval, offset;
    uint32_t groups;
};

// Message handle block of the group form.
std::vector<uint8_t> handle_block(int width, const std::vector<Entry>& entries, int* bits) {
    // Layout: 5 bits of width-1, 5 bits of entry count-1, then per entry a 6-bit interval, a 6-bit
    // offset and a width-bit group mask. Width and count therefore run 1..32, and interval and
    // offset run 0..63. Two entries at width 4 take 10 + 2*16 = 42 bits, stored in 6 bytes, and
    // *bits gets the exact bit count.
    BITBUF* b = nullptr;
    bitbuf_malloc(&b, 64);
    bitbuf_put_uint(b, 5, static_cast<uint32_t>(width - 1));
    bitbuf_put_uint(b, 5, static_cast<uint32_t>(entries.size() - 1));
    for (const auto& e : entries) {
        bitbuf_put_uint(b, 6, static_cast<uint32_t>(e.interval));
        bitbuf_put_uint(b, 6, static_cast<uint32_t>(e.offset));
        bitbuf_put_uint(b, width, e.groups);
    }
    *bits = b->used;
    // Only the bytes touched by used bits are copied, so the last byte may hold padding bits past
    // the block.
    std::vector<uint8_t> out(b->data, b->data + (b->used + 7) / 8);
    bitbuf_free(&b);
    return out;
}

// Reads a block for the given message kind in slot 0, starting at bit 0. It returns the reader's
// result: the bit count consumed, or a negative code.
int read_block(Stream& s, int kind, const std::vector<uint8_t>& d) {
    int b = 0, bit = 0;
    return tesk_meta_dataz2sv_msg_handles(s.h, kind, 0, d.data(), int(d.size()), &b, &bit);
}

// Times built here always carry week 0.
TESK_TIME at(double sec) { return TESK_TIME{0, sec}; }

}  // namespace

TEST(TeskMsgHandle, MetadataBlock) {
    // Only two groups exist here, so a mask naming group 2 must be refused.
    Stream s(2);
    int bits = 0;
    // Width 3 naming group 2 of a list of two groups.
    EXPECT_EQ(read_block(s, 2, handle_block(3, {{30, 0, 0b100}}, &bits)), TESK_ERR_META_GROUP);
    // An update interval of 0 is refused.
    EXPECT_EQ(read_block(s, 2, handle_block(3, {{0, 0, 0b001}}, &bits)), TESK_ERR_TIMING);

    Stream t;
    // Width 4: entry 0 names groups 0 and 1 with interval 30 and offset 0, and entry 1 names group
    // 2 with interval 60 and offset 10, 42 bits in all.
    const auto blk = handle_block(4, {{30, 0, 0b0011}, {60, 10, 0b0100}}, &bits);
    ASSERT_EQ(read_block(t, 2, blk), bits);
    // Kind 2 lands in msg_handles[1], and the handle interval matches entry 0's 30.
    const TESK_MSG_HANDLE* mh = t.h->msg_handles[1];
    ASSERT_NE(mh, nullptr);
    ASSERT_EQ(mh->NoOfSvMsgHdl, 2);
    EXPECT_EQ(mh->interval, 30);
    // Entry masks are the union of their groups' masks: groups 0 and 1 give GPS 0xF and Galileo
    // 0x3, and group 2 gives QZSS 0x1. Entry 1 keeps its own interval of 60 as its validity.
    EXPECT_EQ(mh->entries[0].sv_mask[0], 0xFu);
    EXPECT_EQ(mh->entries[0].sv_mask[2], 0x3u);
    EXPECT_EQ(mh->entries[1].sv_mask[4], 0x1u);
    EXPECT_EQ(mh->entries[1].validity, 60);
    // The timing list for slot 0 and kind 2 holds one record per entry.
    const TESK_TIMING_LIST* tl = tesk_meta_get_timing(t.h->meta, 0, 2);
    ASSERT_NE(tl, nullptr);
    EXPECT_EQ(tl->count, 2);
    // Truncated blocks fail cleanly.
    for (size_t cut = 0; cut < blk.size(); ++cut) {
        // Every prefix shorter than the whole block, including the empty one, must give a negative
        // result.
        std::vector<uint8_t> part(blk.begin(), blk.begin() + long(cut));
        EXPECT_LT(read_block(t, 2, part), 0);
    }

    // Short form of another kind.
    const uint8_t short_form[2] = {0b00111100, 0b00010000};  // interval 15, offset 1
    // The short form is two 6-bit fields: 001111 = 15 and 000001 = 1. So 12 bits are consumed, and
    // interval2 repeats the interval.
    int b = 0, bit = 0;
    ASSERT_EQ(tesk_meta_dataz2sv_msg_handles(t.h, 4, 0, short_form, 2, &b, &bit), 12);
    EXPECT_EQ(t.h->msg_handles[3]->interval, 15);
    EXPECT_EQ(t.h->msg_handles[3]->offset, 1);
    EXPECT_EQ(t.h->msg_handles[3]->interval2, 15);
}

TEST(TeskMsgHandle, EntryStoreRules) {
    // Index 0 creates the handle and index 1 appends to it. Index 2, with only one entry present,
    // is refused with the BUG message on stderr.
    Stream s;
    TESK_SV_MSG_HANDLE e{};
    e.interval = 30;
    e.group_mask = 1;
    ASSERT_EQ(tesk_handle_set_teskSvMsgHdl(s.h, 1, 0, &e), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tesk_handle_set_teskSvMsgHdl(s.h, 1, 2, &e), TESK_ERR_NO_MEMORY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR, BUG in tesk_handle_set_teskSvMsgHdl()\n");
    // A validity above the interval is cut to the interval, so 45 becomes 30, while a smaller one
    // such as 10 is kept.
    e.validity = 45;  // above the interval
    ASSERT_EQ(tesk_handle_set_teskSvMsgHdl(s.h, 1, 1, &e), 0);
    EXPECT_EQ(s.h->msg_handles[1]->NoOfSvMsgHdl, 2);
    EXPECT_EQ(s.h->msg_handles[1]->entries[1].validity, 30);
    e.validity = 10;
    ASSERT_EQ(tesk_handle_set_teskSvMsgHdl(s.h, 1, 1, &e), 0);
    EXPECT_EQ(s.h->msg_handles[1]->entries[1].validity, 10);
}

namespace {

// ZM002 selection written by one stream and read by another.
struct Zm002 {
    // enc writes selections and dec reads them. Both have the same groups, and st holds the orbit
    // and clock states the writer consults.
    Stream enc, dec;
    TLW_TESK_USE_STATES st{};
    ~Zm002() { tesk_states_free_all(&st); }

    // Zero orbit and clock values are enough for the writer to count the satellite as having
    // states.
    void have_orbit_clock(int sys, int slot) {
        const double v[3] = {0, 0, 0};
        tesk_states_set_orbit(&st, sys, slot, v, v);
        tesk_states_set_clock(&st, sys, slot, v);
    }

    // Sends the groups of group_mask at time t; returns the bits.
    int send(uint32_t group_mask, double t) {
        // Builds the selection the writer expects: the current group count, the group mask and the
        // union of the chosen groups' satellite masks. group_mask may set only bits below the
        // group count, because groups[j] is dereferenced for each set bit.
        TESK_SV_MSG_HANDLE sel{};
        sel.count = enc.h->meta->groups_b_current->count;
        sel.group_mask = group_mask;
        for (int j = 0; j < 32; ++j)
            if (group_mask >> j & 1)
                for (int s = 0; s < GNSS_SYS_COUNT; ++s)
                    sel.sv_mask[s] |= enc.h->meta->groups_b_current->groups[j]->masks[s];
        BITBUF* b = nullptr;
        bitbuf_malloc(&b, 32);
        const TESK_TIME tt = at(t);
        // Writes at time t and decodes the same bytes in dec. The reader must consume exactly the
        // written bit count and recover the group mask.
        EXPECT_EQ(tesk_lowrate_selection_put(&tt, enc.h, &sel, &st, b), 0);
        const int bits = b->used;
        TESK_SV_MSG_HANDLE got{};
        int bp = 0, bit = 0;
        EXPECT_EQ(tesk_lowrate_selection_get(&tt, dec.h, &got, b->data, (bits + 7) / 8, &bp, &bit), 0);
        EXPECT_EQ(bp * 8 + bit, bits);
        EXPECT_EQ(got.group_mask, group_mask);
        bitbuf_free(&b);
        return bits;
    }
};

}  // namespace

TEST(TeskMsgHandle, Zm002SelectionRoundTrip) {
    Zm002 z;
    // Group 0 holds 4 GPS slots and group 1 holds 2 Galileo slots, so sending 0b0011 takes 4 + 4 +
    // 2 = 10 bits. GPS slot 9 belongs to no group and never reaches the low-rate set.
    z.have_orbit_clock(0, 0);
    z.have_orbit_clock(0, 2);
    z.have_orbit_clock(2, 1);
    z.have_orbit_clock(4, 0);
    z.have_orbit_clock(0, 9);  // not in any group
    // Four groups cost four bits, plus one bit per satellite of the groups sent.
    EXPECT_EQ(z.send(0b0011, 0), 4 + 4 + 2);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        EXPECT_EQ(z.dec.sv()->msg_masks[s], z.enc.sv()->msg_masks[s]) << s;
        EXPECT_EQ(z.dec.sv()->lr_masks[s], z.enc.sv()->lr_masks[s]) << s;
    }
    // Only satellites with states enter the low-rate set: GPS slots 0 and 2 give 0b101, and
    // Galileo slot 1 gives 0b10, three satellites in all.
    EXPECT_EQ(z.dec.sv()->lr_masks[0], 0b101u);
    EXPECT_EQ(z.dec.sv()->lr_masks[2], 0b10u);
    EXPECT_EQ(z.dec.sv()->msg_count, 3);
    EXPECT_EQ(z.dec.sv()->lr_present, 1);
    // An empty group still costs its selection bit.
    EXPECT_EQ(z.send(0b1100, 0), 4 + 1);
    // Groups 2 and 3 add QZSS slot 0, and the GPS set survives because group 0 was not part of
    // this selection.
    EXPECT_EQ(z.dec.sv()->lr_masks[4], 1u);
    EXPECT_EQ(z.dec.sv()->lr_masks[0], 0b101u);

    // Sending group 0 without any of its satellites removes them.
    tesk_states_free_all(&z.st);
    // With every state cleared, the next send of group 0 drops its GPS slots, while Galileo,
    // outside the selection, keeps its slot.
    z.st = TLW_TESK_USE_STATES{};
    z.send(0b0001, 0);
    EXPECT_EQ(z.dec.sv()->lr_masks[0], 0u);
    EXPECT_EQ(z.dec.sv()->lr_masks[2], 0b10u);
}

TEST(TeskMsgHandle, LowRateSetExpiresAfterTheInterval) {
    // Starting at 870 puts the later times past 900, where fmod wraps them; for example, 910
    // becomes 10.
    for (const double start : {0.0, 870.0}) {
        SCOPED_TRACE(start);
        Zm002 z;
        int bits = 0;
        // Both streams load one kind 2 entry: interval 30, offset 0, group 0.
        const auto blk = handle_block(4, {{30, 0, 0b0001}}, &bits);
        int b = 0, bit = 0;
        ASSERT_EQ(tesk_meta_dataz2sv_msg_handles(z.dec.h, 2, 0, blk.data(), int(blk.size()), &b, &bit), bits);
        b = bit = 0;
        ASSERT_EQ(tesk_meta_dataz2sv_msg_handles(z.enc.h, 2, 0, blk.data(), int(blk.size()), &b, &bit), bits);
        z.have_orbit_clock(0, 1);
        z.send(0b0001, start);
        // Sending group 0 while GPS slot 1 has states activates the entry and puts that slot in
        // the low-rate set.
        EXPECT_EQ(z.dec.h->msg_handles[1]->entries[0].active, 1);
        EXPECT_EQ(z.dec.sv()->lr_masks[0], 0b10u);

        // Group selections of other messages check the timing without activating.
        const double later[] = {start + 29, start + 40};
        TESK_SV_MSG_HANDLE sel{};
        const uint8_t bits1[1] = {0x80};  // group 0 sent
        // At 29 s the set is still inside the 30 s interval, but at 40 s it has expired. The read
        // then returns 0 and clears the set, lr_present and the entry's active flag. The 29 s
        // result is checked only for start 0.
        for (int k = 0; k < 2; ++k) {
            const TESK_TIME t = at(std::fmod(later[k], 900.0));
            int bp = 0, bt = 0;
            const int n = tesk_group_selection_get(&t, z.dec.h, &sel, bits1, 1, &bp, &bt);
            if (k == 0 && start == 0.0) {
                EXPECT_EQ(n, 1);
                EXPECT_EQ(z.dec.sv()->lr_masks[0], 0b10u);
            }
            if (k == 1) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(z.dec.sv()->lr_masks[0], 0u);
                EXPECT_EQ(z.dec.sv()->lr_present, 0);
                EXPECT_EQ(z.dec.h->msg_handles[1]->entries[0].active, 0);
            }
        }
        // The writer of ZM003/ZM005 refuses an empty selection before writing.
        BITBUF* out = nullptr;
        bitbuf_malloc(&out, 4);
        const TESK_TIME t = at(std::fmod(start + 41, 900.0));
        EXPECT_EQ(tesk_group_selection_put(&t, z.dec.h, &sel, out), TESK_ERR_MISSING_LOWRATE);
        EXPECT_EQ(out->used, 0);
        bitbuf_free(&out);
    }
}

TEST(TeskMsgHandle, HighRateSelectionIsRestrictedToTheLowRateSet) {
    Stream s;
    // The low-rate set is planted directly: GPS slots 0 and 2, and Galileo slot 0.
    s.sv()->lr_masks[0] = 0b0101;
    s.sv()->lr_masks[2] = 0b1;
    const uint8_t bits[1] = {0xC0};  // groups 0 and 1
    TESK_SV_MSG_HANDLE sel{};
    int b = 0, bit = 0;
    // Against four groups the reader takes 4 bits, 1100, giving groups 0 and 1 as 0b11.
    ASSERT_EQ(tesk_get_group_bits(&sel, s.h->meta->groups_a_current, bits, 1, &b, &bit), 0b11);
    EXPECT_EQ(b * 8 + bit, 4);
    // Each chosen group's mask is restricted to the low-rate set: GPS 0xF becomes 0b0101 and
    // Galileo 0x3 becomes 0b1, three satellites in all.
    ASSERT_EQ(tesk_highrate_select_satellites(&sel, s.h->meta->groups_a_current, s.sv()), 0);
    EXPECT_EQ(s.sv()->msg_masks[0], 0b0101u);
    EXPECT_EQ(s.sv()->msg_masks[2], 0b1u);
    EXPECT_EQ(s.sv()->msg_count, 3);
    // Not enough bits for the group list.
    b = bit = 0;
    // A data size of 0 leaves no room for the 4 group bits.
    EXPECT_EQ(tesk_get_group_bits(&sel, s.h->meta->groups_a_current, bits, 0, &b, &bit), BITBUF_ERR_SPACE);
}
