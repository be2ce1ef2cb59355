// Stream identification ZM010, leap-second announcement ZM024 and the
// satellite antenna mode of metadata kind 23.
#include <gtest/gtest.h>

#include "atmo_test_util.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_stream.h"
#include "tesk_bits/tesk_result.h"

using namespace tesk_test;

namespace {

// ZM010 of provider 7 and stream 300, version 1: number 9, version, esc(8)
// of 7, esc(8) of 300 (groups 255 and 45): 32 bits.
const std::string kZM010Head = "11 110 000 00000111 11111111 00101101";

}  // namespace

TEST(StreamId, ReadsIdsAndSkipsExtensionBlocks) {
    struct Case {
        const char* what;
        std::string bits;
        int rc;
        int consumed;  // bits, -1 when failing
    };
    // The length field 0 is followed by 16 payload bits, so a length value of n skips n + 2 bytes.
    const std::string one_ext = kZM010Head + "1 00000000" + "1010101011001100" + "0";
    const Case cases[] = {
        {"no extension", kZM010Head + "0", 0, 33},
        {"length field 0 skips 2 bytes", one_ext, 0, 32 + 1 + 8 + 16 + 1},
        {"two blocks", kZM010Head + "1 00000001" + std::string(24, '1') + "1 00000000" + std::string(16, '0') + "0", 0,
         32 + 9 + 24 + 9 + 16 + 1},
        {"extension past the message", kZM010Head + "1 00000011" + std::string(16, '0') + "0", BITBUF_ERR_SPACE, -1},
        {"another message number", "11 111 0000 000 00000111 00000001 0", TESK_ERR_MSG_ID, -1},
    };
    for (const Case& c : cases) {
        RView v(c.bits);
        uint16_t provider = 0, stream = 0;
        uint8_t version = 0;
        EXPECT_EQ(tesk_dataz2streamId(&v.b, &provider, &stream, &version), c.rc) << c.what;
        // On failure the reader puts the buffer back at bit 0, so a failing case expects position
        // 0.
        EXPECT_EQ(v.pos(), c.consumed < 0 ? 0 : c.consumed) << c.what;
        if (c.rc) continue;
        EXPECT_EQ(provider, 7) << c.what;
        EXPECT_EQ(stream, 300) << c.what;
        EXPECT_EQ(version, 1) << c.what;
    }
    EXPECT_EQ(tesk_dataz2streamId(nullptr, nullptr, nullptr, nullptr), TESK_ERR_BUFFER);
    RView v(one_ext);
    // Output pointers may be null, and each truncated copy must fail without moving the buffer off
    // bit 0.
    expect_truncations_fail(v.copy, static_cast<int>(strip(one_ext).size()), [](BITBUF* b) {
        const int rc = tesk_dataz2streamId(b, nullptr, nullptr, nullptr);
        EXPECT_EQ(b->byte_pos * 8 + b->bit_pos, 0);
        return rc;
    });
}

TEST(StreamId, WriterAndHandleRecord) {
    WBuf w;
    ASSERT_EQ(tesk_streamId2dataz(w.b, 7, 300, 1), 0);
    // The 33 message bits are padded with zeros to whole bytes (40 bits), which is why the handle
    // reader later returns bits() - 7.
    EXPECT_EQ(w.str(), strip(kZM010Head + "00000000"));
    // Version 0 is refused with -1.
    EXPECT_EQ(tesk_streamId2dataz(w.b, 7, 300, 0), -1);
    EXPECT_EQ(tesk_streamId2dataz(nullptr, 7, 300, 1), TESK_ERR_BUFFER);

    Handle h;
    // A fresh handle has no stream record to write from.
    EXPECT_EQ(tesk_streamId2dataz_handle(w.b, h.h), TESK_ERR_STREAM_ID_HANDLE);
    EXPECT_EQ(tesk_streamId2dataz_handle(w.b, nullptr), TESK_ERR_HANDLE);
    RView v(w.b->data, w.bits());
    // The handle reader returns the 33 consumed bits and creates the handle's stream record.
    EXPECT_EQ(tesk_dataz2streamId_handle(&v.b, h.h), 33);
    ASSERT_NE(h.h->stream_id, nullptr);
    EXPECT_EQ(h.h->stream_id->provider_id, 7);
    EXPECT_EQ(h.h->stream_id->stream_id, 300);
    EXPECT_EQ(tesk_dataz2streamId_handle(&v.b, nullptr), TESK_ERR_HANDLE);

    // Version 5 written, the handle's writer always says 1.
    WBuf w5;
    ASSERT_EQ(tesk_streamId2dataz(w5.b, 65535, 0, 5), 0);
    RView v5(w5.b->data, w5.bits());
    // The record is overwritten with the new provider, stream and version.
    ASSERT_EQ(tesk_dataz2streamId_handle(&v5.b, h.h), w5.bits() - 7);
    EXPECT_EQ(h.h->stream_id->version, 5);
    EXPECT_EQ(h.h->stream_id->provider_id, 65535);
    WBuf again;
    const int written = tesk_streamId2dataz_handle(again.b, h.h);
    // The handle writer returns the number of bits it put into the buffer.
    EXPECT_EQ(written, again.bits());
    RView va(again.b->data, again.bits());
    // s starts at 1, so reading 0 proves the field is written.
    uint16_t p = 0, s = 1;
    uint8_t ver = 0;
    ASSERT_EQ(tesk_dataz2streamId(&va.b, &p, &s, &ver), 0);
    EXPECT_EQ(p, 65535);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(ver, 1);
}

TEST(LeapSecond, AnnouncementsRoundTripAndRefusals) {
    struct Case {
        TLW_TESK_LEAPSEC_ANNOUNCE a;
        std::string leap_bits;  // sign and esc(3) magnitude
    };
    for (const Case& c : {Case{{2025, 7, 19, 1}, "0 001"}, Case{{2026, 1, 17, -1}, "1 001"},
                          Case{{2024, 12, 18, 0}, "0 000"}, Case{{2040, 16, 30, 0}, "0 111 101"}}) {
        WBuf w;
        const int bits = tesk_leapsec2dataz(&c.a, w.b);
        ASSERT_GT(bits, 0);
        EXPECT_EQ(bits, w.bits());
        // number 23 (11 111 1111 00000 is 25: 23 is 11 111 1101), tag 1, year, month.
        const std::string s = w.str();
        const std::string head = strip("11 111 1101 00000001");
        EXPECT_EQ(s.substr(0, head.size()), head);
        // The sign and magnitude must appear somewhere after the fixed header.
        EXPECT_NE(s.find(strip(c.leap_bits), head.size()), std::string::npos);
        TLW_TESK_LEAPSEC_ANNOUNCE r{};
        RView v(w.b->data, bits);
        EXPECT_EQ(tesk_dataz2leapsec(&r, &v.b), bits);
        EXPECT_EQ(r.year, c.a.year);
        EXPECT_EQ(r.month, c.a.month);
        EXPECT_EQ(r.leap_seconds, c.a.leap_seconds);
        EXPECT_EQ(r.change, c.a.change);
        RView t(w.b->data, bits);
        expect_truncations_fail(t.copy, bits, [](BITBUF* b) {
            TLW_TESK_LEAPSEC_ANNOUNCE x{1, 2, 3, 4};
            const int rc = tesk_dataz2leapsec(&x, b);
            // A truncated read must leave the output record untouched.
            EXPECT_EQ(x.year, 1);
            return rc;
        });
    }
    // 2025-07 with 19 and +1: year esc(5) 2, month 0110, leap 0 001, change 01.
    WBuf w;
    const TLW_TESK_LEAPSEC_ANNOUNCE a{2025, 7, 19, 1};
    tesk_leapsec2dataz(&a, w.b);
    // The whole 32-bit message for the first case is fixed bit for bit.
    EXPECT_EQ(w.str(), strip("11 111 1101 00000001 00010 0110 0 001 01"));

    struct Bad {
        std::string bits;
        int rc;
    };
    for (const Bad& b : {Bad{"11 111 1101 00000010 00010 0110 0 001 01", TESK_ERR_TAG_LEAPSEC},
                         Bad{"11 111 1110 00000001 00010 0110 0 001 01", TESK_ERR_GENERIC}}) {
        TLW_TESK_LEAPSEC_ANNOUNCE r{1, 2, 3, 4};
        RView v(b.bits);
        EXPECT_EQ(tesk_dataz2leapsec(&r, &v.b), b.rc) << b.bits;
        EXPECT_EQ(r.year, 1);
        EXPECT_EQ(r.change, 4);
        EXPECT_EQ(v.pos(), 0);
    }
    // Change code 2 (drop the stored table) reads as 2, never as a step.
    TLW_TESK_LEAPSEC_ANNOUNCE r{};
    RView v("11 111 1101 00000001 00010 0110 0 001 10");
    // The whole 32-bit message is consumed and the change code is stored as read.
    EXPECT_EQ(tesk_dataz2leapsec(&r, &v.b), 32);
    EXPECT_EQ(r.change, 2);
    EXPECT_EQ(r.leap_seconds, 19);
}

TEST(AntennaMode, BlockFillsItsSlotOnly) {
    // mode esc(2) 1, flag 1, second mode esc(1, +7, 8) 5 (1 + 4), last value
    // esc(1, +2, 4) 2 (1 + 1).
    const std::string block = "01 1 1 00000100 1 001";
    Handle h;
    RView v(block);
    // The tag is 1 and the slot is 2, and the return value is the 16 consumed bits.
    ASSERT_EQ(tesk_meta_dataz2sv_atc_mode(h.h, 1, 2, &v.b), 16);
    TESK_META* m = h.h->meta;
    // The table grows to slot + 1 entries, leaving the lower slots null.
    ASSERT_EQ(m->atx_modes_count, 3);
    EXPECT_EQ(m->atx_modes[0], nullptr);
    EXPECT_EQ(m->atx_modes[1], nullptr);
    ASSERT_NE(m->atx_modes[2], nullptr);
    EXPECT_EQ(m->atx_modes[2]->mode, 1);
    EXPECT_EQ(m->atx_modes[2]->flag, 1);
    EXPECT_EQ(m->atx_modes[2]->second_mode, 5u);
    EXPECT_EQ(m->atx_modes[2]->last_value, 2);
    EXPECT_TRUE(tesk_meta_have_sv_atc_mode(m, 2));
    EXPECT_FALSE(tesk_meta_have_sv_atc_mode(m, 0));

    // A later block for slot 0 keeps the table; a block for slot 2 replaces its record.
    RView v0("00 0 0 0");
    // This block is only 5 bits long, and slot 0 fits inside the existing 3 entries, so the count
    // stays 3.
    ASSERT_EQ(tesk_meta_dataz2sv_atc_mode(h.h, 1, 0, &v0.b), 5);
    EXPECT_EQ(m->atx_modes_count, 3);
    EXPECT_EQ(m->atx_modes[0]->mode, 0);
    EXPECT_EQ(m->atx_modes[2]->mode, 1);

    struct Bad {
        TESK_HANDLE* h;
        int tag, slot, rc;
    };
    Handle bare;
    tesk_handle_free_meta(bare.h);
    // Tag 2 gives TESK_ERR_META_TAG and slot 4 gives TESK_ERR_META_IOD; a null handle and a handle
    // whose meta was freed each have their own error.
    for (const Bad& b : {Bad{h.h, 2, 0, TESK_ERR_META_TAG}, Bad{h.h, 1, 4, TESK_ERR_META_IOD},
                         Bad{nullptr, 1, 0, TESK_ERR_HANDLE}, Bad{bare.h, 1, 0, TESK_ERR_META}}) {
        RView r(block);
        EXPECT_EQ(tesk_meta_dataz2sv_atc_mode(b.h, b.tag, b.slot, &r.b), b.rc);
        // Every refused call leaves the buffer at bit 0.
        EXPECT_EQ(r.pos(), 0);
    }
    EXPECT_EQ(m->atx_modes_count, 3);
    RView t(block);
    // Truncated blocks for slot 3 must fail without growing the table past 3.
    expect_truncations_fail(t.copy, 16, [&](BITBUF* b) { return tesk_meta_dataz2sv_atc_mode(h.h, 1, 3, b); });
    EXPECT_EQ(m->atx_modes_count, 3);
}

// The writer gives the block of the current slot back bit for bit; a slot
// without a mode has no block.
TEST(AntennaMode, WriterGivesTheBlockOfTheCurrentSlot) {
    const std::string block = "01 1 1 00000100 1 001";
    Handle h;
    RView v(block);
    ASSERT_EQ(tesk_meta_dataz2sv_atc_mode(h.h, 1, 2, &v.b), 16);
    // The writer takes its slot from meta->iod, so 2 selects the record stored above.
    h.h->meta->iod = 2;
    WBuf w;
    ASSERT_EQ(tesk_meta_sv_atc_mode2dataz(h.h, 1, w.b), 16);
    EXPECT_EQ(w.str(), strip(block));
    Handle bare;
    tesk_handle_free_meta(bare.h);
    struct Bad {
        TESK_HANDLE* h;
        int iod, tag, rc;
    };
    for (const Bad& b : {Bad{h.h, 1, 1, TESK_ERR_ATX_MODE}, Bad{h.h, 2, 2, TESK_ERR_META_TAG},
                         Bad{nullptr, 2, 1, TESK_ERR_HANDLE}, Bad{bare.h, 2, 1, TESK_ERR_META}}) {
        // The iod is set only when a meta exists; with iod 1 the slot has no mode, which gives
        // TESK_ERR_ATX_MODE.
        if (b.h && b.h->meta) b.h->meta->iod = static_cast<uint8_t>(b.iod);
        WBuf e;
        EXPECT_EQ(tesk_meta_sv_atc_mode2dataz(b.h, b.tag, e.b), b.rc);
        // A refused write leaves the buffer empty.
        EXPECT_EQ(e.bits(), 0);
    }
}
