// MSM record, signal table, encoders, readers and decoders: table lookups,
// frame lengths, invalid codes, values that do not fit their fields, refused
// frames, random round trips of every system and type, and the recordings.
#include <random>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_msm.h"
#include "rtcm3_msm_test_util.h"

namespace {

using namespace rtcm3_test;

// Speed of light in m/s; one millisecond of range is kC/1000 metres.
constexpr double kC = 299792458.0;

TEST(MsmSignalTable, Lookups) {
    // Signal id 33 lies outside the table and system 7 outside the systems, and both give band 0.
    EXPECT_EQ(RTCM_MsmSignalBand(0, 33), 0);
    EXPECT_EQ(RTCM_MsmSignalBand(7, 2), 0);
    EXPECT_EQ(RTCM_MsmSignalBand(2, 15), 7);

    // Each case gives system, signal id, expected return and the frequency and signal indices
    // written back; an unknown signal returns -1 with signal index -1.
    struct Case {
        int sys, id, rc, frq, sig;
    } cases[] = {{0, 1, -1, 0, -1}, {0, 2, 1, 0, 0}, {4, 30, 1, 0, 78}, {5, 32, 1, 5, 2}, {6, 22, 1, 1, 0}};
    for (const Case& c : cases) {
        int f = 99, s = 99;
        EXPECT_EQ(RTCM_MsmSignalIndices(c.sys, c.id, &f, &s), c.rc) << c.sys << "/" << c.id;
        EXPECT_EQ(f, c.frq);
        EXPECT_EQ(s, c.sig);
    }
    // For system 7 the call returns 0 and leaves the frequency output untouched, and a null signal
    // pointer is accepted.
    int f = 99;
    EXPECT_EQ(RTCM_MsmSignalIndices(7, 2, &f, nullptr), 0);
    EXPECT_EQ(f, 99);

    // RTCM_MsmSignalIdOf maps frequency and signal indices back to an id, or -1 when there is
    // none.
    EXPECT_EQ(RTCM_MsmSignalIdOf(0, 1, 6), 15);
    EXPECT_EQ(RTCM_MsmSignalIdOf(4, 0, 1), -1);
    EXPECT_EQ(RTCM_MsmSignalIdOf(0, -1, -1), 25);
    EXPECT_EQ(RTCM_MsmSignalIdOf(7, 0, 0), 0);
    EXPECT_STREQ(RTCM_MsmSignalTable[2][14].Code, "7Q");
    EXPECT_EQ(RTCM_MsmSignalTable[2][14].PhaseShift, 0.25);
    EXPECT_STREQ(RTCM_MsmSignalTable[1][4].Description, "reserved");
    EXPECT_STREQ(RTCM_MsmSignalTable[1][26].Description, "Reserved");
    EXPECT_STREQ(RTCM_MsmSignalTable[0][12].Description, "L2 reserved");
    EXPECT_EQ(RTCM_MsmSignalTable[0][12].FreqIndex, 1);

    // Content masks 23, 95, 55, 127 and 1 give MSM types 4, 5, 6, 7 and 1; masks 0, 4, 7 and 63
    // give -1.
    const int types[][2] = {{23, 4}, {95, 5}, {55, 6}, {127, 7}, {1, 1}, {0, -1}, {4, -1}, {7, -1}, {63, -1}};
    for (const auto& t : types) EXPECT_EQ(RTCM_MsmContentToType(t[0]), t[1]) << t[0];

    // Satellite id 1 is the top bit of the 64-bit mask and 64 the bottom bit; ids 0 and 65 give no
    // bit.
    EXPECT_EQ(RTCM_MsmSatMaskBit(1), 1ull << 63);
    EXPECT_EQ(RTCM_MsmSatMaskBit(64), 1ull);
    EXPECT_EQ(RTCM_MsmSatMaskBit(0), 0ull);
    EXPECT_EQ(RTCM_MsmSatMaskBit(65), 0ull);
    EXPECT_EQ(RTCM_MsmSignalMaskBit(32), 1u);
    // Systems 3 and 4 offset their PRNs, so 120 and 193 both become satellite id 1, while system 0
    // uses the PRN itself.
    EXPECT_EQ(RTCM_MsmPrnToSatId(3, 120), 1);
    EXPECT_EQ(RTCM_MsmPrnToSatId(4, 193), 1);
    EXPECT_EQ(RTCM_MsmPrnToSatId(0, 5), 5);
    EXPECT_EQ(RTCM_MsmSatIdToPrn(3, 1), 120);
    EXPECT_EQ(RTCM_MsmSatIdToPrn(4, 1), 193);

    // Bits are counted from the least significant end: 0xF0 has bits 4 to 7 set, so a window from
    // 4 counts four and one from 0 counts none; 0xFF from 6 counts only bits 6 and 7.
    EXPECT_EQ(RTCM_CountBits32(0xF0, 4, 4), 4);
    EXPECT_EQ(RTCM_CountBits32(0xF0, 0, 4), 0);
    EXPECT_EQ(RTCM_CountBits32(0xFF, 6, 8), 2);
    EXPECT_EQ(RTCM_CountBits32(0xFFFFFFFF, 36, 3), 3);
    EXPECT_EQ(RTCM_CountBits64(~0ull, 0, 0), 0);
    EXPECT_EQ(RTCM_CountBits64(~0ull, 0, 64), 64);
}

TEST(MsmSignalTable, LockTimeIndicators) {
    // Indicator i of the 4-bit scale begins at 2^(i+4): 32 gives 1, 64 gives 2, and from 524288 on
    // it stays at 15.
    const uint32_t four[][2] = {{31, 0}, {32, 1}, {63, 1}, {64, 2}, {524287, 14}, {524288, 15}, {0xFFFFFFFFu, 15}};
    for (const auto& c : four) EXPECT_EQ(RTCM_MsmLockTimeIndicator4(c[0]), static_cast<int>(c[1])) << c[0];
    // The 10-bit indicator equals the lock time below 64, then coarsens. From 64 it steps by 2 (65
    // → 64, 127 → 95), from 128 by 4, and it stays at 704 from 67108864 on.
    const uint32_t ten[][2] = {{63, 63},  {64, 64},        {65, 64},        {127, 95},
                               {128, 96}, {67108863, 703}, {67108864, 704}, {0xFFFFFFFFu, 704}};
    for (const auto& c : ten) EXPECT_EQ(RTCM_MsmLockTimeIndicator10(c[0]), static_cast<int>(c[1])) << c[0];
    const uint32_t back4[][2] = {{0, 0}, {1, 32}, {15, 524288}};
    for (const auto& c : back4) EXPECT_EQ(RTCM_MsmLockTimeFrom4(static_cast<int>(c[0])), c[1]);
    // The From functions give the lock time at which each indicator begins: 100 gives 128 + 4·4 =
    // 144, and 705, beyond the scale, gives 0.
    const uint32_t back10[][2] = {{63, 63}, {64, 64}, {100, 144}, {704, 67108864}, {705, 0}};
    for (const auto& c : back10) EXPECT_EQ(RTCM_MsmLockTimeFrom10(static_cast<int>(c[0])), c[1]);
    // Every indicator maps back onto itself.
    for (int i = 0; i <= 704; ++i) EXPECT_EQ(RTCM_MsmLockTimeIndicator10(RTCM_MsmLockTimeFrom10(i)), i);
    for (int i = 0; i <= 15; ++i) EXPECT_EQ(RTCM_MsmLockTimeIndicator4(RTCM_MsmLockTimeFrom4(i)), i);
}

// 604795 s + 3 h - 18 s = 615577 s, which is past the 604800 s week, so the result is week 2001 at
// 10777 s. TimeFrame becomes 1, so a second call changes nothing.
TEST(MsmSignalTable, GpsToSystemTime) {
    auto m = new_msm();
    m->System = 1;
    m->EpochWeek = 2000;
    m->EpochTime = 604795;
    RTCM_MsmGpsToSystemTime(m.get());
    EXPECT_EQ(m->TimeFrame, 1);
    EXPECT_EQ(m->EpochWeek, 2001);
    EXPECT_DOUBLE_EQ(m->EpochTime, 10777);  // GPS-UTC 18
    RTCM_MsmGpsToSystemTime(m.get());       // converted once only
    EXPECT_DOUBLE_EQ(m->EpochTime, 10777);

    m = new_msm();
    // System 5 takes off 14 s: 5 s - 14 s wraps into week 1999 at 604791 s.
    m->System = 5;
    m->EpochWeek = 2000;
    m->EpochTime = 5;
    RTCM_MsmGpsToSystemTime(m.get());
    EXPECT_EQ(m->EpochWeek, 1999);
    EXPECT_DOUBLE_EQ(m->EpochTime, 604791);
}

// One satellite of a packed record for encoding.
void add_sat(RTCM_MSM* m, int prn, double rough, double rate, std::initializer_list<int> sig_ids) {
    // Satellites must be added in ascending id order, because finish_masks lays their rows out in
    // array order. Cells get only a signal id here; the callers set validity and values.
    RTCM_MSM_SAT& s = m->Sat[m->NoOfSatellites++];
    s.Prn = static_cast<uint8_t>(prn);
    s.RoughRange = rough;
    s.RoughRangeRate = rate;
    m->SatelliteMask |= RTCM_MsmSatMaskBit(RTCM_MsmPrnToSatId(m->System, prn));
    for (int id : sig_ids) {
        RTCM_MSM_CELL& c = s.Cell[s.NoOfCells++];
        c.SignalId = static_cast<uint8_t>(id);
        m->SignalMask |= RTCM_MsmSignalMaskBit(id);
    }
}

// Signal count, cell mask and rows of a packed record (satellites in mask order).
void finish_masks(RTCM_MSM* m) {
    // Example: signals {2, 15} make two signals. A satellite with both has row 0b11, one with only
    // 15 has 0b01, and with two satellites the CellMask is the first row shifted up by NoOfSignals
    // above the second.
    m->NoOfSignals = static_cast<uint8_t>(__builtin_popcount(m->SignalMask));
    m->NoOfCellFields = static_cast<uint8_t>(m->NoOfSatellites * m->NoOfSignals);
    m->CellMask = 0;
    for (int k = 0; k < m->NoOfSatellites; ++k) {
        uint32_t row = 0;
        int pos = 0;
        // Positions count the masked signals from the lowest id, and position pos lands on row bit
        // NoOfSignals - pos, so the lowest signal is the row's top bit.
        for (int id = 1; id <= 32; ++id) {
            if (!(m->SignalMask & RTCM_MsmSignalMaskBit(id))) continue;
            ++pos;
            for (int c = 0; c < m->Sat[k].NoOfCells; ++c)
                if (m->Sat[k].Cell[c].SignalId == id) row |= 1u << (m->NoOfSignals - pos);
        }
        m->Sat[k].CellRow = row;
        m->CellMask |= static_cast<uint64_t>(row) << ((m->NoOfSatellites - 1 - k) * m->NoOfSignals);
    }
}

int encode(RTCM_MSM* m, Bytes* out) {
    // Filling with 0xEE makes unwritten bytes visible. On failure the buffer keeps its full size,
    // so callers check the returned n.
    out->assign(RTCM3_MAX_FRAME, 0xEE);
    // RTCM_MsmToInteger must run before the frame is written: it quantises the record in place,
    // and the tests below read the rounded rough range, the raw fields and the cleared validity
    // bits it leaves.
    RTCM_MsmToInteger(m);
    const int n = RTCM_MSM_TO_1xxx(m, out->data());
    if (n > 0) out->resize(static_cast<size_t>(n));
    return n;
}

TEST(MsmEncoder, FrameLengths) {
    // Type, satellites, signals per satellite and expected frame bytes; an MSM7 with no satellites
    // is 28 bytes.
    struct Case {
        int type, nsat, nsig, len;
    } cases[] = {{7, 0, 0, 28}, {4, 1, 2, 42}, {7, 10, 2, 275}, {7, 32, 2, 820}};
    for (const Case& c : cases) {
        auto m = new_msm();
        m->ContentMask = RTCM_MSM_CONTENT[c.type - 1];
        m->TimeFrame = 0;
        for (int k = 0; k < c.nsat; ++k) {
            if (c.nsig == 2) add_sat(m.get(), k + 1, 2.2e7, 10, {2, 15});
        }
        finish_masks(m.get());
        Bytes f;
        EXPECT_EQ(encode(m.get(), &f), c.len) << c.type << " " << c.nsat;
        // A CRC-24Q over the whole frame, its three CRC bytes included, comes out zero.
        EXPECT_EQ(crc24q(f.data(), f.size()), 0);
    }
}

TEST(MsmEncoder, WrongRecordsAndDispatch) {
    auto m = new_msm();
    m->System = 2;
    m->ContentMask = 127;
    uint8_t buf[RTCM3_MAX_FRAME];
    // The 1077 entry refuses a system-2 record by returning 0, while the dispatcher picks the
    // number for that system and type, 1097.
    EXPECT_EQ(RTCM_MSM_TO_1077(m.get(), buf), 0);
    const int n = RTCM_MSM_TO_1xxx(m.get(), buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(RTCM_PeekMsgNumber(buf), 1097);
    // Masks 0 and 63 name no MSM type, and system 7 has no message numbers, so the dispatcher
    // refuses all three.
    m->ContentMask = 0;
    EXPECT_EQ(RTCM_MSM_TO_1xxx(m.get(), buf), RTCM_ERR_TYPE);
    m->ContentMask = 63;
    EXPECT_EQ(RTCM_MSM_TO_1xxx(m.get(), buf), RTCM_ERR_TYPE);
    m->ContentMask = 127;
    m->System = 7;
    EXPECT_EQ(RTCM_MSM_TO_1xxx(m.get(), buf), RTCM_ERR_TYPE);

    // Cell counts that contradict the cell mask, and more than 64 cells.
    m = new_msm();
    m->ContentMask = 23;
    add_sat(m.get(), 1, 2e7, 0, {2, 15});
    finish_masks(m.get());
    // The cell mask says two cells but the count says one, so the record is refused.
    m->Sat[0].NoOfCells = 1;
    EXPECT_EQ(RTCM_MSM_TO_1xxx(m.get(), buf), RTCM_ERR_LENGTH);
    m = new_msm();
    m->ContentMask = 23;
    // 22 satellites of 3 signals make 66 cells, more than the 64 a cell mask can hold.
    for (int k = 1; k <= 22; ++k) add_sat(m.get(), k, 2e7, 0, {2, 15, 22});
    finish_masks(m.get());
    EXPECT_EQ(RTCM_MSM_TO_1xxx(m.get(), buf), RTCM_ERR_LENGTH);
}

TEST(MsmEncoder, QuantisationExamples) {
    auto m = new_msm();
    m->ContentMask = 127;
    // 20 000 000 m is 66.7128 ms: 66 whole milliseconds, and 0.7128 × 1024 = 729.9 rounds to 730.
    // The rough range is rewritten as (66 + 730/1024) ms · c = 20 000 021.46 m.
    add_sat(m.get(), 3, 20000000.0, 0, {2});
    finish_masks(m.get());
    RTCM_MsmToInteger(m.get());
    EXPECT_EQ(m->Sat[0].IntegerMs, 66);
    EXPECT_EQ(m->Sat[0].RoughRangeMod1ms, 730);
    EXPECT_NEAR(m->Sat[0].RoughRange, 20000021.46, 0.01);

    // The GLONASS field puts the day in bits 29-27 above the ms of the day. 3600.0004 s rounds
    // down to 3600000 ms of day 2, and 86399.9996 s rounds up to a whole day, which carries into
    // day 1 at 0 ms.
    struct Glo {
        double t;
        uint32_t field;
    } glo[] = {{2 * 86400 + 3600.0004, (2u << 27) | 3600000u}, {86399.9996, (1u << 27) | 0u}};
    for (const Glo& g : glo) {
        m = new_msm();
        m->System = 1;
        m->TimeFrame = 1;
        m->ContentMask = 127;
        m->EpochTime = g.t;
        RTCM_MsmToInteger(m.get());
        EXPECT_EQ(m->EpochTimeField, g.field) << g.t;
    }

    // Channels -7..6 are written as channel + 7 (-7 → 0, 6 → 13); 7 and -128 both give 15.
    const int chans[][2] = {{-7, 0}, {6, 13}, {7, 15}, {-128, 15}};
    for (const auto& c : chans) {
        m = new_msm();
        m->System = 1;
        m->TimeFrame = 1;
        m->ContentMask = 95;
        add_sat(m.get(), 1, 2e7, 0, {2});
        m->Sat[0].GloChannel = static_cast<int16_t>(c[0]);
        finish_masks(m.get());
        RTCM_MsmToInteger(m.get());
        EXPECT_EQ(m->Sat[0].ExtSatInfo, c[1]) << c[0];
    }
}

// Reads one cell's fields of an MSM7 frame with one satellite and one cell.
struct Msm7Cell {
    // Raw fine code and phase, lock indicator, half-cycle bit, C/N0 and fine rate, in fields of
    // 20, 24, 10, 1, 10 and 15 bits; the three signed ones are sign-extended.
    int32_t pr, ph;
    uint32_t lock, half, cnr;
    int32_t rate;
};
Msm7Cell read_msm7_cell(const Bytes& f) {
    int64_t bp = 3;
    int32_t bi = 0;
    // Starts behind the 3-byte frame header and skips 169 + 1 + 36 bits in reads of at most 32.
    // These are the header with its satellite and signal masks, the one-bit cell mask of one
    // satellite and one signal, and the MSM7 satellite fields.
    for (int skip = 169 + 1 + 36; skip > 0; skip -= 32) RTCM_GetBits(f.data(), &bp, &bi, skip > 32 ? 32 : skip);
    Msm7Cell c;
    c.pr = RTCM_SignExtend(RTCM_GetBits(f.data(), &bp, &bi, 20), 20);
    c.ph = RTCM_SignExtend(RTCM_GetBits(f.data(), &bp, &bi, 24), 24);
    c.lock = RTCM_GetBits(f.data(), &bp, &bi, 10);
    c.half = RTCM_GetBits(f.data(), &bp, &bi, 1);
    c.cnr = RTCM_GetBits(f.data(), &bp, &bi, 10);
    c.rate = RTCM_SignExtend(RTCM_GetBits(f.data(), &bp, &bi, 15), 15);
    return c;
}

TEST(MsmEncoder, InvalidCodesAndValuesThatDoNotFit) {
    // Validity bits: 1 code, 2 phase, 4 rate, 8 C/N0; a value that does not fit loses its bit, so
    // 0x0F becomes 0x0E when the code is too far. The limits are half of each fine field: 2^19 ·
    // 2^-29 ms ≈ 292.8 m of code, 2^23 · 2^-31 ms ≈ 1171 m of phase, 2^14 · 0.0001 ≈ 1.64 m/s.
    // C/N0 counts 1/16 dB-Hz: 45.3 → 725, held to 0..1023.
    struct Case {
        const char* what;
        uint8_t valid;
        double dpr, dph, rate, cnr;
        uint8_t valid_after;
        uint32_t cnr_field;
    } cases[] = {
        {"nothing valid", 0, 0, 0, 0, 0, 0, 0},
        {"all fit", 0x0F, 100, -100, 10.5, 45.3, 0x0F, 725},
        {"code beyond 292 m", 0x0F, 300, 0, 10, 45, 0x0E, 720},
        {"phase beyond 1171 m", 0x0F, 0, -1200, 10, 45, 0x0D, 720},
        {"fine rate beyond 1.6 m/s", 0x0F, 0, 0, 12, 45, 0x0B, 720},
        {"code of 2^31 units", 0x01, 2e9, 0, 0, 0, 0x00, 0},
        {"not a number", 0x03, NAN, NAN, 0, 0, 0x00, 0},
        {"C/N0 above the field", 0x08, 0, 0, 0, 200, 0x08, 1023},
        {"negative C/N0", 0x08, 0, 0, 0, -5, 0x08, 0},
    };
    for (const Case& c : cases) {
        auto m = new_msm();
        m->ContentMask = 127;
        // A rough range the message carries exactly.
        const double rough = std::floor(2.1e7 / (kC / 1024000)) * (kC / 1024000);
        add_sat(m.get(), 7, rough, 10, {2});
        finish_masks(m.get());
        RTCM_MSM_CELL& cell = m->Sat[0].Cell[0];
        cell.Valid = c.valid;
        cell.PseudoRange = rough + c.dpr;
        cell.PhaseRange = rough + c.dph;
        cell.PhaseRangeRate = c.rate;
        cell.Cnr = c.cnr;
        cell.LockTime = 1000;
        Bytes f;
        ASSERT_GT(encode(m.get(), &f), 0) << c.what;
        EXPECT_EQ(cell.Valid, c.valid_after) << c.what;
        const Msm7Cell w = read_msm7_cell(f);
        // Fields without validity carry the invalid codes -2^19, -2^23 and -2^14. Without phase
        // the lock indicator is 0; with it, lock time 1000 gives 190.
        EXPECT_EQ(w.pr, (c.valid_after & 1) ? cell.FinePseudoRange : -524288) << c.what;
        EXPECT_EQ(w.ph, (c.valid_after & 2) ? cell.FinePhaseRange : -8388608) << c.what;
        EXPECT_EQ(w.lock, (c.valid_after & 2) ? 190u : 0u) << c.what;
        EXPECT_EQ(w.cnr, c.cnr_field) << c.what;
        EXPECT_EQ(w.rate, (c.valid_after & 4) ? cell.FinePhaseRangeRate : -16384) << c.what;

        auto d = new_msm();
        ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0) << c.what;
        // Decoding restores the validity after encoding, except that a C/N0 field of 0 reads as no
        // C/N0.
        EXPECT_EQ(d->Sat[0].Cell[0].Valid, c.valid_after & (c.cnr_field ? 0x0F : 0x07)) << c.what;
    }
}

TEST(MsmEncoder, RoughValuesThatDoNotFit) {
    // 255 ms or more of range, or a negative range: integer milliseconds 255,
    // and the cells carry no code or phase. A rough rate beyond 14 bits: its
    // invalid code, and no fine rates.
    for (double rough : {255.2 * kC / 1000, -500.0}) {
        auto m = new_msm();
        m->ContentMask = 127;
        add_sat(m.get(), 7, rough, 9000, {2});
        finish_masks(m.get());
        RTCM_MSM_CELL& cell = m->Sat[0].Cell[0];
        cell.Valid = 0x0F;
        cell.PseudoRange = cell.PhaseRange = rough;
        cell.PhaseRangeRate = 9000;
        cell.Cnr = 40;
        Bytes f;
        ASSERT_GT(encode(m.get(), &f), 0);
        EXPECT_EQ(m->Sat[0].IntegerMs, 255);
        EXPECT_EQ(m->Sat[0].RoughRangeRateRaw, -8192);
        EXPECT_EQ(cell.Valid, 0x08);
        auto d = new_msm();
        ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0);
        EXPECT_EQ(d->Sat[0].Cell[0].Valid, 0x08);
        EXPECT_EQ(d->Sat[0].RoughRange, 0.0);
    }
}

// A random packed record of one system and type.
std::unique_ptr<RTCM_MSM> random_record(int sys, int type, std::mt19937& rng) {
    auto m = new_msm();
    m->System = static_cast<uint8_t>(sys);
    m->TimeFrame = static_cast<uint8_t>(sys);
    m->ContentMask = RTCM_MSM_CONTENT[type - 1];
    m->ReferenceStationID = static_cast<uint16_t>(rng() % 4096);
    // Whole milliseconds only, so the epoch field holds it exactly: for GLONASS a day 0..6 plus ms
    // of day, for the others ms of week.
    m->EpochTime = sys == 1 ? (rng() % 7) * 86400.0 + (rng() % 86400000) * 0.001 : (rng() % 604800000) * 0.001;
    m->MultipleMessageBit = rng() % 2;
    m->IssueOfDataStation = rng() % 8;
    m->ClockSteeringIndicator = rng() % 4;
    m->ExternalClockIndicator = rng() % 4;
    m->DivFreeSmoothingIndicator = rng() % 2;
    m->SmoothingInterval = rng() % 8;
    std::uniform_real_distribution<double> u(-1, 1);
    // nsat ≤ 64 / nsig keeps satellites × signals within the 64 cells of a cell mask; 3 signals,
    // for example, allow at most 21 satellites.
    const int nsig = 1 + static_cast<int>(rng() % 4);
    const int nsat = 1 + static_cast<int>(rng() % (64 / nsig));
    std::vector<int> ids;
    while (static_cast<int>(ids.size()) < nsig) {
        const int id = 1 + static_cast<int>(rng() % 32);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<int> sats;
    // Satellite ids are drawn from 1..10 for system 4, 1..39 for system 3 and 1..64 otherwise, and
    // duplicates are redrawn.
    const int max_id = sys == 4 ? 10 : sys == 3 ? 39 : 64;
    while (static_cast<int>(sats.size()) < nsat && static_cast<int>(sats.size()) < max_id) {
        const int id = 1 + static_cast<int>(rng() % max_id);
        if (std::find(sats.begin(), sats.end(), id) == sats.end()) sats.push_back(id);
    }
    std::sort(sats.begin(), sats.end());
    for (int id : sats) {
        // Rough ranges of 19 000 to 59 000 km (at most about 197 ms, under the 255 ms mark) and
        // rough rates in whole m/s within ±4000.
        const double rough = 1.9e7 + 2e7 * (u(rng) + 1);
        const double rate = std::trunc(4000 * u(rng));
        RTCM_MSM_SAT& s = m->Sat[m->NoOfSatellites++];
        s.Prn = static_cast<uint8_t>(RTCM_MsmSatIdToPrn(sys, id));
        s.RoughRange = rough;
        s.RoughRangeRate = rate;
        s.GloChannel = static_cast<int16_t>(sys == 1 ? -7 + static_cast<int>(rng() % 14) : 0);
        m->SatelliteMask |= RTCM_MsmSatMaskBit(id);
        for (int sid : ids) {
            // About a quarter of the cells are left out, so cell rows have gaps. Offsets stay
            // inside the fine fields (±250 m code, ±1000 m phase, ±1.5 m/s rate), and validity is
            // never 0.
            if (rng() % 4 == 0) continue;
            RTCM_MSM_CELL& c = s.Cell[s.NoOfCells++];
            c.SignalId = static_cast<uint8_t>(sid);
            c.Valid = static_cast<uint8_t>(1 + rng() % 15);
            c.PseudoRange = rough + 250 * u(rng);
            c.PhaseRange = rough + 1000 * u(rng);
            c.PhaseRangeRate = rate + 1.5 * u(rng);
            c.Cnr = 40 + 20 * u(rng);
            c.LockTime = rng() % 2000000;
            c.HalfCycle = rng() % 2;
        }
        m->SignalMask = 0;
    }
    // The signal mask comes from the drawn ids, so a signal every satellite skipped still takes a
    // position.
    for (int sid : ids) m->SignalMask |= RTCM_MsmSignalMaskBit(sid);
    finish_masks(m.get());
    return m;
}

TEST(MsmRoundTrip, EverySystemAndTypeWithinResolution) {
    // A fixed seed gives the same 7 × 7 × 8 = 392 records on every run.
    std::mt19937 rng(1234);
    for (int sys = 0; sys < 7; ++sys) {
        for (int type = 1; type <= 7; ++type) {
            for (int rep = 0; rep < 8; ++rep) {
                auto m = random_record(sys, type, rng);
                // orig is copied before encode because encode quantises m in place. Afterwards m
                // holds the validity the quantisation left, and orig holds the values as given.
                auto orig = std::make_unique<RTCM_MSM>(*m);
                Bytes f;
                const int n = encode(m.get(), &f);
                const std::string what = std::to_string(sys) + "/" + std::to_string(type);
                ASSERT_GT(n, 0) << what;
                int32_t s = -1, t = -1;
                ASSERT_EQ(RTCM_PeekMsmType(f.data(), &s, &t), 0);
                EXPECT_EQ(s, sys);
                EXPECT_EQ(t, type);
                auto d = new_msm();
                ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0) << what;
                EXPECT_EQ(d->ReferenceStationID, orig->ReferenceStationID);
                EXPECT_NEAR(d->EpochTime, orig->EpochTime, 0.0005) << what;
                EXPECT_EQ(d->MultipleMessageBit, orig->MultipleMessageBit);
                EXPECT_EQ(d->SmoothingInterval, orig->SmoothingInterval);
                ASSERT_EQ(d->NoOfSatellites, orig->NoOfSatellites);
                const uint8_t cm = orig->ContentMask;
                const bool ext = cm & 0x20;
                // Tolerances are half a unit of the fine fields: 2^-24 ms of code becomes 2^-25
                // (2^-29 → 2^-30 with content bit 0x20), and 2^-29 ms of phase becomes 2^-30
                // (2^-31 → 2^-32), plus 1e-6 m.
                const double pr_tol = (ext ? std::ldexp(1.0, -30) : std::ldexp(1.0, -25)) * kC / 1000 + 1e-6;
                const double ph_tol = (ext ? std::ldexp(1.0, -32) : std::ldexp(1.0, -30)) * kC / 1000 + 1e-6;
                for (int k = 0; k < orig->NoOfSatellites; ++k) {
                    // Validity as the quantisation left it, values as given.
                    const RTCM_MSM_SAT& a = m->Sat[k];
                    const RTCM_MSM_SAT& b = d->Sat[k];
                    EXPECT_EQ(a.Prn, b.Prn);
                    if (sys == 1) {
                        // Without content bit 0x40 no channel is carried, and the decoder gives
                        // -128.
                        EXPECT_EQ(b.GloChannel, (cm & 0x40) ? a.GloChannel : -128);
                    }
                    EXPECT_EQ(a.NoOfCells, b.NoOfCells);
                    // The decoded cells stand at their signal positions.
                    int slot = 0;
                    for (int j = 0; j < d->NoOfSignals; ++j) {
                        // Decoded cells sit at their signal position j, while encoded cells are
                        // packed, so slot steps through them only at set row bits.
                        if (!(b.CellRow & (1u << (d->NoOfSignals - 1 - j)))) {
                            EXPECT_EQ(b.Cell[j].Valid, 0);
                            continue;
                        }
                        const RTCM_MSM_CELL& x = a.Cell[slot++];
                        const RTCM_MSM_CELL& y = b.Cell[j];
                        ASSERT_EQ(x.SignalId, y.SignalId);
                        uint8_t want = 0;
                        // Content bits 1, 2, 8 and 4 carry code, phase, rate and C/N0 (validity
                        // bits 1, 2, 4, 8); C/N0 also needs a nonzero raw field.
                        if ((cm & 1) && (x.Valid & 1)) want |= 1;
                        if ((cm & 2) && (x.Valid & 2)) want |= 2;
                        if ((cm & 8) && (x.Valid & 4)) want |= 4;
                        if ((cm & 4) && (x.Valid & 8) && y.CnrRaw > 0) want |= 8;
                        ASSERT_EQ(y.Valid, want) << what;
                        // MSM1-3 carry no integer milliseconds: the range is
                        // known modulo one millisecond.
                        const double ms = (cm & 0x10) ? 0 : std::floor(a.RoughRange / (kC / 1000)) * (kC / 1000);
                        if (want & 1) {
                            EXPECT_NEAR(y.PseudoRange + ms, x.PseudoRange, pr_tol) << what;
                        }
                        if (want & 2) {
                            EXPECT_NEAR(y.PhaseRange + ms, x.PhaseRange, ph_tol) << what;
                            EXPECT_EQ(y.HalfCycle, x.HalfCycle);
                            // A decoded lock time is the start of its indicator, so it is never
                            // above the original and gives the same 4- or 10-bit indicator.
                            EXPECT_LE(y.LockTime, x.LockTime);
                            if (ext)
                                EXPECT_EQ(RTCM_MsmLockTimeIndicator10(y.LockTime),
                                          RTCM_MsmLockTimeIndicator10(x.LockTime));
                            else
                                EXPECT_EQ(RTCM_MsmLockTimeIndicator4(y.LockTime),
                                          RTCM_MsmLockTimeIndicator4(x.LockTime));
                        }
                        if (want & 4) {
                            // Within half of the 0.0001 m/s rate unit.
                            EXPECT_NEAR(y.PhaseRangeRate, x.PhaseRangeRate, 0.00005 + 1e-9) << what;
                        }
                        if (want & 8) {
                            // Within half of 1/16 dB-Hz with the extended content, otherwise half
                            // of 1 dB-Hz.
                            EXPECT_NEAR(y.Cnr, x.Cnr, ext ? 1.0 / 32 : 0.5) << what;
                        }
                    }
                }
            }
        }
    }
}

TEST(MsmDecoder, NumbersAndPeek) {
    int32_t s = -1, t = -1;
    // A number in a system's range that is not an MSM type still writes the system (1078 → 0, 1130
    // → 6). 24 alone gives system 6, MSM4. 1140 fits no system and leaves s untouched.
    EXPECT_EQ(RTCM_MsmNumberToType(1078, &s, &t), RTCM_ERR_TYPE);
    EXPECT_EQ(s, 0);
    s = -1;
    EXPECT_EQ(RTCM_MsmNumberToType(1130, &s, &t), RTCM_ERR_TYPE);
    EXPECT_EQ(s, 6);
    EXPECT_EQ(RTCM_MsmNumberToType(24, &s, &t), 0);
    EXPECT_EQ(s, 6);
    EXPECT_EQ(t, 4);
    s = t = -1;
    EXPECT_EQ(RTCM_MsmNumberToType(1140, &s, &t), RTCM_ERR_TYPE);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(RTCM_MsmNumberToType(1127, &s, &t), 0);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(t, 7);

    // A frame with an empty payload names no MSM type; changing the 0xD3 preamble gives the
    // preamble error instead.
    Bytes zero = make_frame({});
    EXPECT_EQ(RTCM_PeekMsmType(zero.data(), nullptr, nullptr), RTCM_ERR_TYPE);
    zero[0] = 0xD2;
    EXPECT_EQ(RTCM_PeekMsmType(zero.data(), nullptr, nullptr), RTCM_ERR_PREAMBLE);

    // A 1075 frame given to the 1074 entry: refused, record untouched.
    auto m = new_msm();
    m->ContentMask = 95;
    Bytes f;
    ASSERT_GT(encode(m.get(), &f), 0);
    auto d = new_msm();
    d->ReferenceStationID = 77;
    // The 1074 entry refuses the 1075 frame before writing anything, so station 77 stays, and the
    // 1075 entry then takes it.
    EXPECT_EQ(RTCM_1074_TO_MSM(d.get(), f.data()), RTCM_ERR_TYPE);
    EXPECT_EQ(d->ReferenceStationID, 77);
    EXPECT_EQ(RTCM_1075_TO_MSM(d.get(), f.data()), 0);

    // NavIC under number 21 is MSM1.
    m = new_msm();
    m->System = 6;
    m->TimeFrame = 6;
    m->ContentMask = 1;
    ASSERT_GT(encode(m.get(), &f), 0);
    // Rewrites the 12-bit message number (the first payload byte and the high nibble of the next)
    // to 0x015 = 21, which the 1131 entry accepts as system 6, MSM1.
    f[3] = 0x01;
    f[4] = static_cast<uint8_t>((5 << 4) | (f[4] & 0x0F));
    EXPECT_EQ(RTCM_1131_TO_MSM(d.get(), f.data()), 0);
    EXPECT_EQ(d->System, 6);
    EXPECT_EQ(d->ContentMask, 1);
}

TEST(MsmDecoder, HeaderFieldsAndPlacement) {
    // GLONASS MSM5 channels from the extended information; day 7 gives the
    // time of day; a satellite without its second cell keeps slot 1 empty.
    auto m = new_msm();
    m->System = 1;
    m->TimeFrame = 1;
    m->ContentMask = 95;
    m->EpochTime = 3 * 86400 + 1.0;
    // With signals {2, 3, 8}, satellite 2 lacks signal 3, so its decoded cells stand at positions
    // 0 and 2, and position 1 is empty but still names signal 3. Satellite 3's -128 goes out as 15
    // and comes back as -128.
    add_sat(m.get(), 1, 2e7, 0, {2, 3, 8});
    add_sat(m.get(), 2, 2e7, 0, {2, 8});
    add_sat(m.get(), 3, 2e7, 0, {2});
    m->Sat[0].GloChannel = -7;
    m->Sat[1].GloChannel = 6;
    m->Sat[2].GloChannel = -128;
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < m->Sat[k].NoOfCells; ++c) m->Sat[k].Cell[c].Valid = 1, m->Sat[k].Cell[c].PseudoRange = 2e7;
    finish_masks(m.get());
    Bytes f;
    ASSERT_GT(encode(m.get(), &f), 0);
    auto d = new_msm();
    ASSERT_EQ(RTCM_1085_TO_MSM(d.get(), f.data(), nullptr), 0);
    EXPECT_DOUBLE_EQ(d->EpochTime, 3 * 86400 + 1.0);
    EXPECT_EQ(d->Sat[0].GloChannel, -7);
    EXPECT_EQ(d->Sat[1].GloChannel, 6);
    EXPECT_EQ(d->Sat[2].GloChannel, -128);
    EXPECT_EQ(d->Sat[0].NoOfCells, 3);
    EXPECT_EQ(d->Sat[1].NoOfCells, 2);
    EXPECT_EQ(d->Sat[1].Cell[1].Valid, 0);
    EXPECT_EQ(d->Sat[1].Cell[1].SignalId, 3);
    EXPECT_EQ(d->Sat[1].Cell[2].Valid, 1);
    EXPECT_EQ(d->Sat[1].Cell[2].SignalId, 8);
    EXPECT_EQ(d->Sat[0].Cell[2].Band, 2);
    EXPECT_EQ(d->Sat[0].Cell[2].PhaseShift, 0.25);

    // Day 7 (unknown) gives the time of day alone; a channel table gives
    // the channels of an MSM4 (no extended information).
    m->ContentMask = 23;
    m->EpochTime = 1.0;
    ASSERT_GT(encode(m.get(), &f), 0);
    int64_t bp = 6;
    int32_t bi = 0;
    RTCM_PutBits(f.data(), &bp, &bi, 3, 7);  // day 7 in the top bits of the epoch field
    uint64_t table[100] = {};
    // The table holds the channel as a 16-bit two's complement value, read back as -3. Satellite
    // 2's zero entry gives channel 0, and decoding without a table gives -128.
    table[1 + 34] = static_cast<uint64_t>(static_cast<uint16_t>(-3));
    d = new_msm();
    ASSERT_EQ(RTCM_1084_TO_MSM(d.get(), f.data(), table), 0);
    EXPECT_DOUBLE_EQ(d->EpochTime, 1.0);
    EXPECT_EQ(d->Sat[0].GloChannel, -3);
    EXPECT_EQ(d->Sat[1].GloChannel, 0);
    d = new_msm();
    ASSERT_EQ(RTCM_1084_TO_MSM(d.get(), f.data(), nullptr), 0);
    EXPECT_EQ(d->Sat[0].GloChannel, -128);
}

TEST(MsmDecoder, ShortFramesAndTooManyCellsAreRefused) {
    std::mt19937 rng(99);
    auto m = random_record(0, 7, rng);
    Bytes f;
    ASSERT_GT(encode(m.get(), &f), 0);
    const int len = static_cast<int>(f.size()) - 3;
    // The service's entry points with every shorter readable length: no
    // success before the whole payload, never a read beyond it (ASan).
    for (int cut = 4; cut < len; ++cut) {
        Bytes part(f.begin(), f.begin() + cut);
        auto d = new_msm();
        d->System = 0;
        d->ContentMask = 127;
        // Byte 4 bit 4 lies just behind the 12-bit message number, where the header entry begins.
        int64_t bp = 4;
        int32_t bi = 4;
        int rc = RTCM_1xxx_TO_MSM_HEADER(d.get(), part.data(), &bp, &bi, cut, nullptr);
        if (rc == 0) rc = RTCM_1xxx_TO_MSM_DATA(d.get(), part.data(), &bp, &bi, cut);
        EXPECT_LT(rc, 0) << cut;
    }
    // A frame whose stated length is shorter than its masks ask for.
    Bytes shortf(f.begin(), f.begin() + 40);
    // The stated 37 bytes match the 40 kept minus the header, but the masks read from them ask for
    // a longer body.
    RTCM_SetFrameLength(shortf.data(), 37);
    auto d = new_msm();
    EXPECT_EQ(RTCM_1xxx_TO_MSM(d.get(), shortf.data(), nullptr), RTCM_ERR_MSM_SHORT);

    // 22 satellites x 3 signals = 66 cells: refused at the cell mask.
    Bytes big(64, 0);
    big[0] = 0xD3;
    int64_t bp = 1;
    int32_t bi = 0;
    RTCM_PutBits(big.data(), &bp, &bi, 6, 0);
    // 55 bytes of body: 12 bits of number, 64 zero bits of header fields, then 64 bits of
    // satellite mask and 32 of signal mask, 172 bits in all; the rest stays zero.
    RTCM_PutBits(big.data(), &bp, &bi, 10, 55);
    RTCM_PutBits(big.data(), &bp, &bi, 12, 1074);
    RTCM_PutBits64(big.data(), &bp, &bi, 64, 0);
    // ~0 shifted up by 42 leaves the top 22 bits set, and 0xE0000000 sets the top 3 signal bits.
    RTCM_PutBits64(big.data(), &bp, &bi, 64, ~0ull << 42);  // 22 satellites
    RTCM_PutBits(big.data(), &bp, &bi, 32, 0xE0000000u);    // 3 signals
    // The CRC covers 3 + 55 = 58 bytes and is written from byte 58 on, inside the 64-byte buffer.
    crc24q_append(big.data(), 58);
    d = new_msm();
    EXPECT_EQ(RTCM_1xxx_TO_MSM(d.get(), big.data(), nullptr), RTCM_ERR_MSM_NO_CELLMASK);
    d = new_msm();
    d->ContentMask = 23;
    bp = 4, bi = 4;
    // The header reader alone, given the same 58 bytes, refuses the frame the same way.
    EXPECT_EQ(RTCM_MsmGetHeader(big.data(), &bp, &bi, d.get(), 58, nullptr), RTCM_ERR_MSM_NO_CELLMASK);
    // Header with no satellites: empty cell mask, body reads nothing.
    auto e = new_msm();
    // With no satellites the cell mask has zero bits and nothing follows the header.
    e->ContentMask = 127;
    ASSERT_GT(encode(e.get(), &f), 0);
    d = new_msm();
    ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0);
    EXPECT_EQ(d->CellMask, 0u);
    EXPECT_EQ(d->NoOfCellFields, 0);
}

TEST(MsmDecoder, EpochFieldOutsideItsRangeIsRefused) {
    // Milliseconds of the week (0..604 799 999); for GLONASS the day in bits
    // 29-27 (7: unknown) over the milliseconds of the day (0..86 399 999).
    // A field beyond them is refused rather than read as an epoch days away.
    struct Case {
        int sys;
        uint32_t field;
        int rc;
    } const cases[] = {
        {0, 0, RTCM_OK},
        {0, 604799999u, RTCM_OK},
        {0, 604800000u, RTCM_ERR_TIME},
        {2, (1u << 30) - 1, RTCM_ERR_TIME},
        {3, 604800000u, RTCM_ERR_TIME},
        {4, 700000000u, RTCM_ERR_TIME},
        {5, 604799999u, RTCM_OK},
        {5, (1u << 30) - 14000, RTCM_ERR_TIME},  // -14 s written at a week change
        {6, 604800000u, RTCM_ERR_TIME},
        {1, (6u << 27) | 86399999u, RTCM_OK},
        {1, (7u << 27) | 1000u, RTCM_OK},
        {1, (2u << 27) | 86400000u, RTCM_ERR_TIME},
        {1, (7u << 27) | 0x7FFFFFFu, RTCM_ERR_TIME},
    };
    for (const Case& c : cases) {
        const std::string w = "system " + std::to_string(c.sys) + " field " + std::to_string(c.field);
        auto m = new_msm();
        m->System = static_cast<uint8_t>(c.sys);
        m->TimeFrame = static_cast<uint8_t>(c.sys);
        m->ContentMask = RTCM_MSM_CONTENT[6];
        // One satellite (id 1 of its system) with one valid code cell, so only the epoch field
        // decides the outcome.
        add_sat(m.get(), RTCM_MsmSatIdToPrn(c.sys, 1), 2e7, -300.0, {2});
        m->Sat[0].Cell[0].Valid = RTCM_MSM_VALID_CODE;
        m->Sat[0].Cell[0].PseudoRange = 2e7;
        finish_masks(m.get());
        Bytes f;
        ASSERT_GT(encode(m.get(), &f), 0) << w;
        int64_t bp = 6;
        int32_t bi = 0;
        // Overwrites the whole 30-bit epoch field at byte 6 and recomputes the CRC, so the frame
        // is otherwise sound.
        RTCM_PutBits(f.data(), &bp, &bi, 30, c.field);
        const int len = static_cast<int>(f.size()) - 3;
        crc24q_append(f.data(), len);

        auto d = new_msm();
        EXPECT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), c.rc) << w;
        if (c.rc == RTCM_OK) {
            const uint32_t day = c.field >> 27;
            // Example: (6 << 27) | 86399999 gives 6 · 86400 + 86399.999 = 604799.999 s; day 7
            // gives the 1 s of day alone.
            const double ms = c.sys != 1 ? c.field : (c.field & 0x7FFFFFFu) + (day < 7 ? day * 86400000.0 : 0.0);
            EXPECT_DOUBLE_EQ(d->EpochTime, ms * 0.001) << w;
        }
        // The measurement input's header entry refuses it too.
        d = new_msm();
        d->System = m->System;
        d->ContentMask = m->ContentMask;
        bp = 4, bi = 4;
        // The header entry starts behind the message number and is given the body length.
        EXPECT_EQ(RTCM_1xxx_TO_MSM_HEADER(d.get(), f.data(), &bp, &bi, len, nullptr), c.rc) << w;
    }
}

// Small recorded frames kept here so that something runs without the
// recordings: SBAS MSM7 (not every cell), GLONASS MSM3 and BeiDou MSM7
// (every cell, so they come back byte for byte).
const char* const kGoldens[] = {
    "d3003d4530004c0adba20000000800000100000020000100740bd8073084000000a15657930780d78884890304bd8882ce9f58"
    "0db41628d996b901220053f3486722e5",
    "d3006a43b00b223a9e2200202041f00000000000208000007ffe380876abf84cc95e083280ccdb1f37a913702b139b7b45679d"
    "1f7a0456c99d0be61cba045627f2f57edd557bf454186a387c355ed9aefca40003c920195d01cb7288fd08104a785ccdd99fff"
    "ffffffffe000003c9fe2",
    "d3002e4670002a300c8200000000000000000010208000006f61337ffe6a4385d034197c201b210d3acea6396979a4f314c0b636",
};

// Decode; a record whose satellites have every cell re-encodes byte for
// byte; any record, packed and re-encoded, decodes to the same values.
void check_frame(const Bytes& f, const std::string& what, int* byte_exact) {
    auto d = new_msm();
    ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0) << what;
    Bytes again;
    // Satellites marked with integer milliseconds 255 carry no range: their
    // cells decode without code and phase, and such a frame cannot come
    // back byte for byte.
    bool range_marked = false;
    // The 255 mark counts only with content bit 0x10, which carries integer milliseconds.
    for (int k = 0; k < d->NoOfSatellites; ++k) range_marked |= (d->ContentMask & 0x10) && d->Sat[k].IntegerMs == 255;
    if (full_cells(*d) && !range_marked) {
        auto e = std::make_unique<RTCM_MSM>(*d);
        // The re-encoded length must match even when the reserved bits differ.
        ASSERT_EQ(encode(e.get(), &again), static_cast<int>(f.size())) << what;
        // The reserved header bits are written as zeros.
        Bytes want = f;
        int64_t bp = 10;
        int32_t bi = 2;  // behind station id, epoch, multiple message bit and IODS
        // Bit offset 24 + 12 + 12 + 30 + 1 + 3 = 82 is byte 10, bit 2.
        uint32_t reserved = RTCM_GetBits(f.data(), &bp, &bi, 7);
        if (reserved == 0) {
            EXPECT_EQ(again, want) << what;
            ++*byte_exact;
        }
    }
    auto p = std::make_unique<RTCM_MSM>(*d);
    pack_cells(p.get());
    // The packed copy has the form the encoder takes, so records with gaps are still checked, by
    // decoded value rather than by bytes.
    ASSERT_GT(encode(p.get(), &again), 0) << what;
    auto d2 = new_msm();
    ASSERT_EQ(RTCM_1xxx_TO_MSM(d2.get(), again.data(), nullptr), 0) << what;
    std::string why;
    EXPECT_TRUE(same_physical(*d, *d2, &why)) << what << ": " << why;
}

TEST(MsmRecordings, GoldenFrames) {
    int exact = 0;
    for (const char* h : kGoldens) check_frame(from_hex(h), h, &exact);
    // One golden frame does not have every cell, so only the other two can come back byte for
    // byte.
    EXPECT_EQ(exact, 2);
}

TEST(MsmRecordings, EveryMsmFrameDecodesAndReencodes) {
    const std::vector<Bytes> frames = recorded_msm_frames();
    // When no recorded MSM frame is found, the test is skipped rather than failed.
    if (frames.empty()) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    int exact = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        check_frame(frames[i],
                    "frame " + std::to_string(i) + " msg " + std::to_string(RTCM_PeekMsgNumber(frames[i].data())),
                    &exact);
    // At least one recorded frame must come back byte for byte, and the count is printed with the
    // total.
    EXPECT_GT(exact, 0);
    std::printf("%zu MSM frames, %d re-encoded byte for byte\n", frames.size(), exact);
}

}  // namespace
