/*
 * Checks the site-information block. The default image from ObsInitSiteBlock is compared byte for
 * byte with a layout built by hand, then indexed with ObsIndexSiteBlock. ObsSetSiteInfoMsg is then
 * fed three kinds of message: malformed ones, which must be refused and leave the control's block
 * as it was; a directory of sub-records, which updates the station name, marker position, signal
 * biases and receiver record; and a whole block, which switches the station mode. The helpers
 * message and Payload build the 12-byte message header and the directory-plus-records payload that
 * ObsSetSiteInfoMsg parses.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "gnss_obsctl/obs_ctl.h"
#include "gnss_obsctl/obs_site.h"
#include "obs_ctl_fixture.h"

namespace {

TEST(ObsSiteBlock, LayoutByteForByte) {
    ObsSiteInfo info;
    // Filling with 0xAB first shows that ObsInitSiteBlock writes every byte, gaps included, since
    // the expected image is all zero outside the headers and directory.
    std::memset(info.bytes, 0xAB, sizeof info.bytes);
    ObsInitSiteBlock(&info);
    // The expected image, built independently from the published layout.
    uint8_t want[3600] = {};
    // Little-endian: the low byte goes first, so 284 (0x011C) becomes 0x1C then 0x01.
    auto put16 = [&](size_t off, uint16_t v) {
        want[off] = uint8_t(v);
        want[off + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) want[off + i] = uint8_t(v >> (8 * i));
    };
    // clang-format off
    const struct { uint32_t off; uint16_t type, version, size; } recs[] = {
        {0, 24, 100, 104},    {104, 23, 100, 284},   {392, 21, 101, 264},  {656, 22, 101, 248},
        {904, 2, 100, 148},   {1052, 3, 100, 102},   {1160, 5, 100, 104},  {1264, 20, 100, 1952},
        {3216, 17, 100, 144}, {3360, 18, 100, 102},  {3464, 19, 100, 136},
    };
    // clang-format on
    uint32_t total = 0;
    // Each sub-record header holds type at +0, version at +2 and size at +4. The directory entry
    // for record i sits at 12 + 4*i, so the 11 offsets fill bytes 12 to 55, inside the first
    // record.
    for (size_t i = 0; i < 11; ++i) {
        put16(recs[i].off, recs[i].type);
        put16(recs[i].off + 2, recs[i].version);
        put16(recs[i].off + 4, recs[i].size);
        put32(12 + 4 * i, recs[i].off);
        total += recs[i].size;
    }
    // The record count at byte 8 comes just before the directory.
    put32(8, 11);
    // The gaps at 388, 1154 and 3462 add 12 bytes, so the records reach exactly 3600, the size of
    // the image.
    EXPECT_EQ(total, 3588u);  // the gaps between sub-records stay 0
    for (size_t i = 0; i < sizeof want; ++i) ASSERT_EQ(info.bytes[i], want[i]) << "byte " << i;

    ObsSiteIndex idx{};
    // ObsIndexSiteBlock returns 0 on success and records the summed record sizes, not the
    // 3600-byte buffer length.
    ASSERT_EQ(ObsIndexSiteBlock(&idx, info.bytes, sizeof info.bytes), 0);
    EXPECT_EQ(idx.size, 3588u);
    // ObsSiteRec finds a record by type and returns a pointer into the indexed buffer; type 7 is
    // not in the directory, so it yields null.
    for (const auto& r : recs) EXPECT_EQ(ObsSiteRec(&idx, r.type), info.bytes + r.off) << r.type;
    EXPECT_EQ(ObsSiteRec(&idx, 7), nullptr);
}

// A site-information message around a payload.
std::vector<uint8_t> message(const std::vector<uint8_t>& payload, uint8_t kind = 1) {
    // The header is 12 bytes, all zero except the kind at byte 2 and the payload length at bytes 4
    // to 7, copied in host byte order.
    std::vector<uint8_t> m(12 + payload.size());
    m[2] = kind;
    const uint32_t len = uint32_t(payload.size());
    std::memcpy(&m[4], &len, 4);
    std::copy(payload.begin(), payload.end(), m.begin() + 12);
    return m;
}

// A payload with a directory of the given sub-records: (type, size) each,
// laid out back to back after the directory.
struct Payload {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> offsets;
    explicit Payload(std::vector<std::pair<uint16_t, uint16_t>> recs) {
        // The directory ends at 12 + 4n and the records follow it; one record of 284 bytes gives a
        // directory end of 16 and a 300-byte payload.
        const uint32_t dir = 12 + 4 * uint32_t(recs.size());
        uint32_t off = dir;
        for (auto& r : recs) off += r.second;
        bytes.assign(off, 0);
        ObsSitePutU32(bytes.data(), 8, uint32_t(recs.size()));
        off = dir;
        for (size_t i = 0; i < recs.size(); ++i) {
            ObsSitePutU32(bytes.data(), 12 + 4 * i, off);
            // Only type and size are written; the version at +2 stays 0.
            ObsSitePutU16(bytes.data(), off, recs[i].first);
            ObsSitePutU16(bytes.data(), off + 4, recs[i].second);
            offsets.push_back(off);
            off += recs[i].second;
        }
    }
    // The pointer is into this object's own vector, so on a copied Payload it points into the
    // copy.
    uint8_t* rec(size_t i) { return bytes.data() + offsets[i]; }
};

TEST(ObsSiteMsg, MalformedMessagesAreRefused) {
    CtlFixture f;
    Payload good({{23, 284}});
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than the header", std::vector<uint8_t>(11, 0)});
    cases.push_back({"wrong kind", message(good.bytes, 2)});
    auto longer = message(good.bytes);
    // The declared length is one byte more than the message carries.
    ObsSitePutU32(longer.data(), 4, uint32_t(good.bytes.size() + 1));
    cases.push_back({"length beyond the message", longer});
    // Ten bytes cannot hold the payload header, whose record count sits at byte 8.
    cases.push_back({"payload without a whole header", message(std::vector<uint8_t>(10, 0))});
    Payload many = good;
    // 0x40000000 entries of 4 bytes is 2^32, which wraps to 0 in 32-bit arithmetic; the message
    // must still be refused.
    ObsSitePutU32(many.bytes.data(), 8, 0x40000000u);
    cases.push_back({"directory beyond the payload", message(many.bytes)});
    Payload off = good;
    // Offset 298 of a 300-byte payload leaves only 2 bytes, less than a sub-record header.
    ObsSitePutU32(off.bytes.data(), 12, uint32_t(off.bytes.size() - 2));
    cases.push_back({"offset beyond the payload", message(off.bytes)});
    Payload big = good;
    // 285 is one byte more than the 284 the payload holds after the directory.
    ObsSitePutU16(big.rec(0), 4, 285);
    cases.push_back({"sub-record beyond the payload", message(big.bytes)});
    Payload tiny = good;
    // A size of 3 cannot cover the 6-byte type, version and size header.
    ObsSitePutU16(tiny.rec(0), 4, 3);
    cases.push_back({"sub-record shorter than its header", message(tiny.bytes)});
    ObsSiteInfo before;
    // The snapshot lets every refused case be checked to leave the block untouched.
    std::memcpy(before.bytes, f.ctl->site->block, sizeof before.bytes);
    for (const Case& c : cases) {
        EXPECT_EQ(ObsSetSiteInfoMsg(f.ctl, c.msg.data(), c.msg.size()), 23094) << c.what;
        EXPECT_EQ(std::memcmp(before.bytes, f.ctl->site->block, sizeof before.bytes), 0) << c.what;
    }
    // A null message of length 0 gets the same refusal as one that is too short.
    EXPECT_EQ(ObsSetSiteInfoMsg(f.ctl, nullptr, 0), 23094);
    const auto empty = message({});
    // An empty payload is accepted with 0 and must leave the block as it was.
    EXPECT_EQ(ObsSetSiteInfoMsg(f.ctl, empty.data(), empty.size()), 0);  // nothing to change
    EXPECT_EQ(std::memcmp(before.bytes, f.ctl->site->block, sizeof before.bytes), 0);
}

TEST(ObsSiteMsg, SubRecordsUpdateStationNamesAndBiases) {
    CtlFixture f;
    // With site_change allocated, the call also records the changed names, position and a change
    // count there.
    f.ctl->site_change = static_cast<ObsSiteChange*>(calloc(1, sizeof(ObsSiteChange)));
    // Station record (new name, counter moved on), marker position, a bias
    // list, an unknown type, and an over-long receiver record.
    Payload p({{23, 284}, {19, 136}, {20, 1952}, {77, 40}, {2, 200}});
    uint8_t* sta = p.rec(0);
    // The station name lives at offset 198 of the station record; the zeroed payload terminates
    // it.
    std::memcpy(sta + 198, "MYSTA", 5);
    // The counter at 280 is set to 7; sending the same counter again at the end changes nothing.
    ObsSitePutU32(sta, 280, 7);
    uint8_t* mrk = p.rec(1);
    ObsSitePutF64(mrk, 112, 0.8);
    ObsSitePutF64(mrk, 120, 0.2);
    // The third double of the marker record, 250.0, is read back later as station->ell[2] and
    // site_change->ell[2].
    ObsSitePutF64(mrk, 128, 250.0);
    uint8_t* b = p.rec(2);
    // clang-format off
    const struct { uint8_t sys, frq, sig, kind; float v; } entries[] = {
        {0, 1, 0, 1, 0.5f}, {0, 1, 0, 3, 1.0f}, {0, 1, 0, 2, 0.01f},
        {1, 0, 0, 4, 0.2f}, {9, 0, 0, 1, 1.0f}, {0, 0, 0, 5, 1.0f}, {0, 7, 0, 1, 1.0f},
    };
    // clang-format on
    ObsSitePutU16(b, 6, uint16_t(std::size(entries)));
    // Bias entries are 8 bytes from offset 8 (system, frequency, signal, kind, float value), with
    // their count at offset 6. For (0,1,0), kinds 1, 3 and 2 fill value[0], value[2] and value[1],
    // and flags becomes 7. The entries with system 9, frequency 7 or kind 5 leave (0,0,0) without
    // a record.
    for (size_t i = 0; i < std::size(entries); ++i) {
        uint8_t* e = b + 8 + 8 * i;
        e[0] = entries[i].sys;
        e[1] = entries[i].frq;
        e[2] = entries[i].sig;
        e[3] = entries[i].kind;
        std::memcpy(e + 4, &entries[i].v, 4);
    }
    // The 200-byte type-2 record is longer than the 148 bytes the block reserves for the receiver
    // record.
    std::memset(p.rec(4) + 6, 'R', 100);
    const auto msg = message(p.bytes);
    ASSERT_EQ(ObsSetSiteInfoMsg(f.ctl, msg.data(), msg.size()), 0);

    const uint8_t* own = ObsSiteRec(f.ctl->site, OBS_SITE_STATION);
    EXPECT_STREQ(reinterpret_cast<const char*>(own + 198), "MYSTA");
    // The new name is also copied into the control's parameters.
    EXPECT_STREQ(f.ctl->params.station, "MYSTA");
    // Station mode 0: the station record comes from the marker position.
    ASSERT_NE(f.ctl->station, nullptr);
    EXPECT_EQ(f.ctl->station->ell[2], 250.0);
    ASSERT_NE(f.ctl->biases, nullptr);
    // The bias table is indexed [system][frequency][signal].
    const ObsSigBias* l2 = f.ctl->biases[0][1][0];
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(l2->value[0], 0.5f);
    EXPECT_EQ(l2->value[1], 0.01f);
    EXPECT_EQ(l2->value[2], 1.0f);
    EXPECT_EQ(l2->flags, 7);
    EXPECT_EQ(f.ctl->biases[1][0][0]->value[3], 0.2f);
    EXPECT_EQ(f.ctl->biases[0][0][0], nullptr);  // kind 5 is not a value
    EXPECT_EQ(f.ctl->quarter_count, 1);
    // The receiver record keeps its own size; its name stays terminated.
    const uint8_t* rcv = ObsSiteRec(f.ctl->site, OBS_SITE_RECEIVER);
    // Only the block's own 148 bytes are taken, so the name bytes from offset 6 still read 'R' up
    // to index 105.
    EXPECT_EQ(rcv[6 + 99], 'R');
    // Byte 1052 starts the type-3 record, directly after the receiver record, and its type is
    // still intact.
    EXPECT_EQ(ObsSiteGetU16(f.ctl->site->block + 1052, 0), 3);  // the next record is untouched
    // The stored receiver name is cut to 31 characters.
    EXPECT_EQ(std::string(f.ctl->site_change->names[1]), std::string(31, 'R'));
    EXPECT_NEAR(f.ctl->site_change->ell[2], 250.0, 1e-9);
    EXPECT_EQ(f.ctl->site_change->changes, 1u);

    // The same message again changes no counter: nothing is redone.
    f.ctl->site_change->ell[2] = 0;
    // The counter is still 7, so even the cleared ell[2] is not restored and the change count
    // stays 1.
    ASSERT_EQ(ObsSetSiteInfoMsg(f.ctl, msg.data(), msg.size()), 0);
    EXPECT_EQ(f.ctl->site_change->changes, 1u);
}

TEST(ObsSiteMsg, WholeBlockReplacesTheSiteInformation) {
    CtlFixture f;
    // The block itself serves as the payload, since it carries its own count and directory.
    std::vector<uint8_t> img(f.ctl->site->size);
    std::memcpy(img.data(), f.ctl->site->block, img.size());
    uint8_t* sta = img.data() + 104;
    // Byte 263 of the station record holds the station mode.
    sta[263] = 2;  // station mode 2
    // A new counter value, 9, so the update is applied.
    ObsSitePutU32(sta, 280, 9);
    // The type-22 record at 656 gets a name at offset 38 and the number text "42" at offset 102,
    // which ObsGetSiteNumber returns as 42.
    std::memcpy(img.data() + 656 + 38, "VRS1", 4);
    std::memcpy(img.data() + 656 + 102, "42", 2);
    const auto msg = message(img);
    ASSERT_EQ(ObsSetSiteInfoMsg(f.ctl, msg.data(), msg.size()), 0);
    EXPECT_EQ(ObsGetStaMode(f.ctl), 2);
    EXPECT_EQ(f.ctl->station, nullptr);  // station mode 2 keeps no station from the marker
    // Station mode 2: every completed epoch carries the station block.
    ASSERT_NE(f.Open(2370, 10.0), nullptr);
    EXPECT_EQ(ObsCompleteNextEpoch(f.ctl, 0, 0), 0);
    int32_t number = 0;
    EXPECT_EQ(ObsGetSiteNumber(f.ctl->cur, &number), 0);
    EXPECT_EQ(number, 42);
    ObsStationMode2 info{};
    EXPECT_EQ(ObsGetSiteInfo(f.ctl->cur, &info), 0);
    EXPECT_EQ(std::string(info.name, 4), "VRS1");
    EXPECT_EQ(info.site_valid, 1);

    // A fresh control in the default station mode has no site data in its epochs, so both getters
    // return 23115.
    CtlFixture plain;
    ASSERT_NE(plain.Open(2370, 10.0), nullptr);
    plain.Current();
    EXPECT_EQ(ObsGetSiteNumber(plain.ctl->cur, &number), 23115);
    EXPECT_EQ(ObsGetSiteInfo(plain.ctl->cur, &info), 23115);
}

}  // namespace
