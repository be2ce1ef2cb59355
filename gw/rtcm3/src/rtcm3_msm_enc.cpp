// MSM encoders: quantisation of a record's physical values into the message
// fields, the header and body writers and the 49 per-message encoders with
// their dispatcher.
#include <algorithm>
#include <cmath>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_msm.h"

namespace {

// Builds MSM frames from an RTCM_MSM record. RTCM_MsmToInteger first turns the record's seconds,
// metres, m/s and dB-Hz into integer fields and clears a cell's validity bit wherever a value does
// not fit. The header and body writers then emit only those integer fields and validity bits
// through BitWriter, so physical values changed after the conversion are not sent. encode_msm
// checks the record against the requested system and type, sizes the payload from kBits before
// writing, then writes preamble, length, number, header and body and appends the CRC; every
// per-message encoder and RTCM_MSM_TO_1xxx goes through it.
constexpr double kMsRange = GNSS_SPEED_OF_LIGHT / 1000.0;  // metres per millisecond of range
constexpr double kMsPerDay = GNSS_DAY_SECONDS * 1000.0;
constexpr double kMsPerWeek = static_cast<double>(GNSS_MS_PER_WEEK);

// Bits one MSM type spends per satellite and per cell, used to size the payload before anything is
// written.
struct MsmBits {
    int sat;
    int cell;
};
// Bits per satellite and per cell of MSM1..7.
constexpr MsmBits kBits[7] = {{10, 15}, {10, 27}, {10, 42}, {18, 48}, {36, 63}, {18, 65}, {36, 80}};

// round(x) = floor(x + 0.5) into a signed field of n bits whose most negative
// code marks "invalid": false when the value does not fit.
bool fit_signed(double x, int n, int32_t* out) {
    // lim is 2^(n-1) - 1, so the invalid code is never produced: with n = 15, -16383.4 rounds to
    // -16383 and fits, while -16383.6 rounds to -16384 and is refused.
    const double lim = static_cast<double>((int64_t{1} << (n - 1)) - 1);
    // Keeps the later cast to int32_t inside its range.
    if (!(std::fabs(x) < 2147483647.0)) return false;  // also NaN
    const double r = std::floor(x + 0.5);
    if (r > lim || r < -lim) return false;
    *out = static_cast<int32_t>(r);
    return true;
}

// Writer of consecutive fields from a cursor: gathers bits in a register
// and stores whole bytes; the same bits as RTCM_PutBits field by field.
struct BitWriter {
    uint8_t* buf;
    int64_t* bp_out;
    int32_t* bi_out;
    // Byte being filled; n counts the pending bits in acc, below 8 between calls, and only acc's
    // low n bits are still unwritten.
    int64_t bp;
    uint64_t acc = 0;
    int n = 0;

    // Starting mid-byte, the bits already in that byte are loaded into acc so the first flush
    // writes them back unchanged.
    BitWriter(uint8_t* b, int64_t* bp_, int32_t* bi_) : buf(b), bp_out(bp_), bi_out(bi_), bp(*bp_) {
        if (*bi_) {
            n = *bi_;
            acc = static_cast<uint64_t>(buf[bp] >> (8 - n));
        }
    }
    // The cursor is handed back only here, when the writer goes out of scope; a partial byte is
    // stored with its pending bits on top and zeros below.
    ~BitWriter() {
        if (n > 0) buf[bp] = static_cast<uint8_t>(acc << (8 - n));
        *bp_out = bp;
        *bi_out = n;
    }
    // Copying is deleted because each copy's destructor would store the partial byte and cursor
    // again.
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    // w <= 32 bits.
    void put(int w, uint32_t v) {
        if (w <= 0) return;
        // Only the low w bits of v are taken; with fewer than 8 bits pending, older bits shifted
        // out of the top are already stored.
        acc = (acc << w) | (w >= 32 ? v : (v & ((1u << w) - 1u)));
        n += w;
        // Whole bytes leave most significant bit first: 3 pending bits plus w = 10 store one byte
        // and leave 5.
        while (n >= 8) {
            n -= 8;
            buf[bp++] = static_cast<uint8_t>(acc >> n);
        }
    }
    void put64(int w, uint64_t v) {
        // Wider fields go high part first, so a 64-bit mask comes out as two 32-bit puts in
        // message bit order.
        if (w > 32) {
            put(w - 32, static_cast<uint32_t>(v >> 32));
            w = 32;
        }
        put(w, static_cast<uint32_t>(v));
    }
};

// Row k of the cell mask, first satellite in the top bits, as the decoder lays it out; counts or
// an index out of range give an empty row instead of an oversized shift.
uint32_t cell_row(const RTCM_MSM* msm, int k) {
    const int nsat = msm->NoOfSatellites;
    const int nsig = msm->NoOfSignals;
    if (nsig <= 0 || nsig > 32 || k >= nsat) return 0;
    const int shift = (nsat - 1 - k) * nsig;
    if (shift >= 64) return 0;
    const uint64_t mask = nsig >= 32 ? 0xFFFFFFFFull : ((1ull << nsig) - 1ull);
    return static_cast<uint32_t>((msm->CellMask >> shift) & mask);
}

// Epoch seconds rounded to the millisecond for the 30-bit field; an infinite or NaN time gives 0.
uint32_t epoch_field(RTCM_MSM* msm) {
    double t = msm->EpochTime;
    if (!std::isfinite(t)) return 0;
    if (msm->System == 1) {
        // Day of week in bits 29-27, milliseconds of the Moscow day below.
        const double day = std::fmod(std::floor((t + 0.0005) / GNSS_DAY_SECONDS), 7.0);
        const int d = static_cast<int>(day < 0 ? day + 7 : day);
        double ms = std::fmod(t * 1000.0 + 0.5, kMsPerDay);
        if (ms < 0) ms += kMsPerDay;
        return (static_cast<uint32_t>(d) << 27) | static_cast<uint32_t>(std::trunc(ms));
    }
    // Milliseconds of the week; a time outside the week is brought into it.
    double ms = std::fmod(std::trunc(t * 1000.0 + 0.5), kMsPerWeek);
    // fmod keeps the sign of t, so a negative time is raised by one week: -1 ms becomes the week's
    // last millisecond.
    if (ms < 0) ms += kMsPerWeek;
    return static_cast<uint32_t>(ms);
}

}  // namespace

// Rewrites the record in place before encoding: SatId from Prn, EpochTimeField and every integer
// satellite and cell field, possibly clearing Valid bits. Slots 0..nsig-1 are converted whatever
// the cell mask holds.
void RTCM_MsmToInteger(RTCM_MSM* msm) {
    // A record holding GPS time (TimeFrame 0) is first moved into the system's own time.
    if (msm->TimeFrame == 0 && msm->System != 0) RTCM_MsmGpsToSystemTime(msm);
    msm->EpochTimeField = epoch_field(msm);

    const int nsat = std::min<int>(msm->NoOfSatellites, RTCM_MSM_MAX_SATS);
    const int nsig = std::min<int>(msm->NoOfSignals, RTCM_MSM_MAX_SIGS);
    const bool ext = (msm->ContentMask & RTCM_MSM_CM_EXTENDED) != 0;
    const bool intms = (msm->ContentMask & RTCM_MSM_CM_INTMS) != 0;
    const double pr_unit = kMsRange * (ext ? std::ldexp(1.0, -29) : std::ldexp(1.0, -24));
    const double ph_unit = kMsRange * (ext ? std::ldexp(1.0, -31) : std::ldexp(1.0, -29));
    const int pr_bits = ext ? 20 : 15;
    const int ph_bits = ext ? 24 : 22;

    for (int k = 0; k < nsat; ++k) {
        RTCM_MSM_SAT& s = msm->Sat[k];
        s.SatId = static_cast<uint8_t>(RTCM_MsmPrnToSatId(msm->System, s.Prn));

        // Rough range in units of 2^-10 ms. A range the message cannot carry
        // (negative, not a number, 255 ms or more with integer milliseconds)
        // marks the satellite's range invalid: its cells lose code and phase.
        bool range_ok = false;
        // Range in units of 2^-10 ms plus 0.5, so the truncation below rounds: 70.5 ms of range
        // gives g = 72192, IntegerMs 70 and RoughRangeMod1ms 512.
        const double gx = s.RoughRange / GNSS_SPEED_OF_LIGHT * 1024000.0 + 0.5;
        // The upper bound keeps the cast inside uint32_t; a negative or NaN range fails the test.
        if (gx >= 0.0 && gx < 4.0e9) {
            const uint32_t g = static_cast<uint32_t>(std::trunc(gx));
            if (!intms || g / 1024 < RTCM_MSM_INVALID_INTMS) {
                range_ok = true;
                s.RoughRangeMod1ms = static_cast<uint16_t>(g % 1024);
                s.IntegerMs = intms ? static_cast<uint8_t>(g / 1024) : 0;
                // RoughRange is replaced by its quantised value, so the fine residuals below are
                // measured from what the receiver rebuilds.
                s.RoughRange =
                    (s.RoughRangeMod1ms * (1.0 / 1024.0) + ((g / 1024) % 256)) * GNSS_SPEED_OF_LIGHT / 1000.0;
            }
        }
        if (!range_ok) {
            s.RoughRangeMod1ms = 0;
            s.IntegerMs = intms ? RTCM_MSM_INVALID_INTMS : 0;
        }

        // Rough phase range rate in whole m/s (14 bits signed).
        bool rate_ok = false;
        // A magnitude below 8192 fits the 14-bit signed field; the fraction is dropped, not
        // rounded, and the cells carry it in their fine rates.
        if (std::fabs(s.RoughRangeRate) < 8192.0) {
            s.RoughRangeRateRaw = static_cast<int16_t>(std::trunc(s.RoughRangeRate));
            rate_ok = true;
        } else {
            s.RoughRangeRateRaw = RTCM_MSM_INVALID_ROUGH_RATE;
        }

        // Channels -7..6 go out as 0..13 and any other channel as 15.
        if ((msm->ContentMask & RTCM_MSM_CM_EXTINFO) && msm->System == 1)
            s.ExtSatInfo = (s.GloChannel >= -7 && s.GloChannel <= 6) ? static_cast<uint8_t>(s.GloChannel + 7) : 15;
        else
            s.ExtSatInfo = 0;

        // A field whose residual does not fit loses its validity bit and is later written as the
        // invalid code.
        for (int j = 0; j < nsig; ++j) {
            RTCM_MSM_CELL& c = s.Cell[j];
            if (c.Valid & RTCM_MSM_VALID_CODE) {
                if (!range_ok || !fit_signed((c.PseudoRange - s.RoughRange) / pr_unit, pr_bits, &c.FinePseudoRange))
                    c.Valid &= static_cast<uint8_t>(~RTCM_MSM_VALID_CODE);
            }
            if (c.Valid & RTCM_MSM_VALID_PHASE) {
                if (!range_ok || !fit_signed((c.PhaseRange - s.RoughRange) / ph_unit, ph_bits, &c.FinePhaseRange))
                    c.Valid &= static_cast<uint8_t>(~RTCM_MSM_VALID_PHASE);
                else
                    c.LockTimeIndicator = static_cast<uint16_t>(ext ? RTCM_MsmLockTimeIndicator10(c.LockTime)
                                                                    : RTCM_MsmLockTimeIndicator4(c.LockTime));
            }
            if (c.Valid & RTCM_MSM_VALID_RATE) {
                // Against the coded rough rate, which the receiver adds back.
                if (!rate_ok ||
                    !fit_signed((c.PhaseRangeRate - s.RoughRangeRateRaw) / 0.0001, 15, &c.FinePhaseRangeRate))
                    c.Valid &= static_cast<uint8_t>(~RTCM_MSM_VALID_RATE);
            }
            if (c.Valid & RTCM_MSM_VALID_CNR) {
                // Clamped into the field: 0..63 dB-Hz, extended 0..1023/16.
                const double v = ext ? c.Cnr * 16.0 : c.Cnr;
                const double top = ext ? 1023.0 : 63.0;
                // NaN gives 0; other values are rounded to the nearest unit and then clamped.
                double r = std::isnan(v) ? 0.0 : std::floor(v + 0.5);
                if (r < 0) r = 0;
                if (r > top) r = top;
                c.CnrRaw = static_cast<int16_t>(r);
            }
        }
    }
}

// Writes the header after the message number in the order read_header reads it; the cell mask goes
// out as its low NoOfCellFields bits, at most 64.
void RTCM_PutMsmHeader(uint8_t* buf, int64_t* bp, int32_t* bi, const RTCM_MSM* msm) {
    BitWriter w(buf, bp, bi);
    w.put(12, msm->ReferenceStationID);
    w.put(30, msm->EpochTimeField);
    w.put(1, msm->MultipleMessageBit);
    w.put(3, msm->IssueOfDataStation);
    // Seven reserved bits, always zero; the record's Reserved field is not used.
    w.put(7, 0);
    w.put(2, msm->ClockSteeringIndicator);
    w.put(2, msm->ExternalClockIndicator);
    w.put(1, msm->DivFreeSmoothingIndicator);
    w.put(3, msm->SmoothingInterval);
    w.put64(64, msm->SatelliteMask);
    w.put(32, msm->SignalMask);
    const int x = std::min<int>(msm->NoOfCellFields, RTCM_MSM_MAX_CELLS);
    w.put64(x, msm->CellMask);
}

// Mirrors RTCM_MsmGetBody's block order: each satellite block over all satellites, then each cell
// block over all cells. Cells without the matching validity bit get the invalid code, lock time 0
// or CNR 0.
void RTCM_PutMsmBody(uint8_t* buf, int64_t* bp, int32_t* bi, const RTCM_MSM* msm) {
    const int nsat = std::min<int>(msm->NoOfSatellites, RTCM_MSM_MAX_SATS);
    const int nsig = std::min<int>(msm->NoOfSignals, RTCM_MSM_MAX_SIGS);
    const uint8_t cm = msm->ContentMask;
    const bool ext = (cm & RTCM_MSM_CM_EXTENDED) != 0;
    BitWriter w(buf, bp, bi);

    if (cm & RTCM_MSM_CM_INTMS)
        for (int k = 0; k < nsat; ++k) w.put(8, msm->Sat[k].IntegerMs);
    if (cm & RTCM_MSM_CM_EXTINFO)
        for (int k = 0; k < nsat; ++k) w.put(4, msm->Sat[k].ExtSatInfo);
    for (int k = 0; k < nsat; ++k) w.put(10, msm->Sat[k].RoughRangeMod1ms);
    if (cm & RTCM_MSM_CM_RATE)
        for (int k = 0; k < nsat; ++k) w.put(14, static_cast<uint32_t>(msm->Sat[k].RoughRangeRateRaw));

    // Cells in message order: satellite by satellite, the row's set bits from
    // the first signal on, each taken from the satellite's next slot.
    const RTCM_MSM_CELL* cells[RTCM_MSM_MAX_CELLS];
    int n = 0;
    for (int k = 0; k < nsat; ++k) {
        const uint32_t row = cell_row(msm, k);
        int slot = 0;
        // Row bit nsig-1 is the first signal; listing stops at RTCM_MSM_MAX_CELLS cells or 32
        // slots, so the pointer array cannot overflow.
        for (int j = nsig - 1; j >= 0 && n < RTCM_MSM_MAX_CELLS; --j) {
            if (!(row & (1u << j))) continue;
            if (slot >= 32) break;
            cells[n++] = &msm->Sat[k].Cell[slot++];
        }
    }

    auto valid = [](const RTCM_MSM_CELL* c, uint8_t bit) { return (c->Valid & bit) != 0; };
    if (cm & RTCM_MSM_CM_CODE) {
        const int width = ext ? 20 : 15;
        const int32_t inv = ext ? RTCM_MSM_INVALID_FINE_PR_EXT : RTCM_MSM_INVALID_FINE_PR;
        for (int i = 0; i < n; ++i)
            w.put(width, static_cast<uint32_t>(valid(cells[i], RTCM_MSM_VALID_CODE) ? cells[i]->FinePseudoRange : inv));
    }
    if (cm & RTCM_MSM_CM_PHASE) {
        const int width = ext ? 24 : 22;
        const int32_t inv = ext ? RTCM_MSM_INVALID_FINE_PH_EXT : RTCM_MSM_INVALID_FINE_PH;
        for (int i = 0; i < n; ++i)
            w.put(width, static_cast<uint32_t>(valid(cells[i], RTCM_MSM_VALID_PHASE) ? cells[i]->FinePhaseRange : inv));
        for (int i = 0; i < n; ++i)
            w.put(ext ? 10 : 4, valid(cells[i], RTCM_MSM_VALID_PHASE) ? cells[i]->LockTimeIndicator : 0u);
        // Half-cycle bits go out for every cell, whether its phase is valid or not.
        for (int i = 0; i < n; ++i) w.put(1, cells[i]->HalfCycle);
    }
    if (cm & RTCM_MSM_CM_CNR) {
        for (int i = 0; i < n; ++i)
            w.put(ext ? 10 : 6, valid(cells[i], RTCM_MSM_VALID_CNR) ? static_cast<uint32_t>(cells[i]->CnrRaw) : 0u);
    }
    if (cm & RTCM_MSM_CM_RATE) {
        for (int i = 0; i < n; ++i)
            w.put(15, static_cast<uint32_t>(valid(cells[i], RTCM_MSM_VALID_RATE) ? cells[i]->FinePhaseRangeRate
                                                                                 : RTCM_MSM_INVALID_FINE_RATE));
    }
}

namespace {

// Message number of a system and type: system 2, type 7 gives 1097; system 6 uses 1131..1137.
int msm_number(int sys, int type) { return sys == 6 ? 1130 + type : 1070 + 10 * sys + type; }

// Writes one whole frame into buf, which must hold the payload plus frame header and CRC. A record
// of another system or content mask yields 0 with nothing written; inconsistent counts yield
// RTCM_ERR_LENGTH.
int encode_msm(const RTCM_MSM* msm, uint8_t* buf, int sys, int type) {
    if (msm->System != sys || msm->ContentMask != RTCM_MSM_CONTENT[type - 1]) return 0;
    const int nsat = msm->NoOfSatellites;
    const int nsig = msm->NoOfSignals;
    // A record that does not describe a valid message is refused before any
    // byte is written past the preamble.
    if (nsat > RTCM_MSM_MAX_SATS || nsig > RTCM_MSM_MAX_SIGS || nsat * nsig != msm->NoOfCellFields ||
        nsat * nsig > RTCM_MSM_MAX_CELLS)
        return RTCM_ERR_LENGTH;
    const int x = msm->NoOfCellFields;
    // Only the low NoOfCellFields bits form the cell mask; their set bits must equal the sum of
    // the satellites' NoOfCells, which sizes the payload.
    const uint64_t cm = x >= 64 ? msm->CellMask : (msm->CellMask & ((1ull << x) - 1ull));
    int ncells = 0;
    for (int k = 0; k < nsat; ++k) {
        if (msm->Sat[k].NoOfCells > RTCM_MSM_MAX_SIGS) return RTCM_ERR_LENGTH;
        ncells += msm->Sat[k].NoOfCells;
    }
    if (ncells != __builtin_popcountll(cm)) return RTCM_ERR_LENGTH;

    const MsmBits& b = kBits[type - 1];
    // Example: MSM4 with 8 satellites, 2 signals and 16 cells needs 16 * 48 + 8 * 18 + 8 * 2 = 928
    // body bits, the last term being the cell mask.
    const int64_t bits = static_cast<int64_t>(ncells) * b.cell + static_cast<int64_t>(nsat) * b.sat + nsig * nsat;
    const int64_t payload = (RTCM_MSM_HEADER_BITS + bits + 7) / 8;
    // The length is checked against RTCM3_MAX_PAYLOAD before the first byte is written.
    if (payload > RTCM3_MAX_PAYLOAD) return RTCM_ERR_LENGTH;

    buf[0] = RTCM3_PREAMBLE;
    int64_t bp = 1;
    int32_t bi = 0;
    // Six reserved zero bits, then the 10-bit payload length and the 12-bit number fill bytes 1..3
    // and the top nibble of byte 4.
    RTCM_PutBits(buf, &bp, &bi, 6, 0);
    RTCM_PutBits(buf, &bp, &bi, 10, static_cast<uint32_t>(payload));
    RTCM_PutBits(buf, &bp, &bi, 12, static_cast<uint32_t>(msm_number(sys, type)));
    RTCM_PutMsmHeader(buf, &bp, &bi, msm);
    RTCM_PutMsmBody(buf, &bp, &bi, msm);
    // The cursor must land right after the 24 frame-header bits, the header including its message
    // number, and the computed body; otherwise the length field would not describe what was
    // written.
    if (bp * 8 + bi != bits + 24 + RTCM_MSM_HEADER_BITS) return RTCM_ERR_LENGTH;
    // Zero padding up to the byte boundary (PutBits cleared the byte).
    return crc24q_append(buf, static_cast<int>(bp + (bi ? 1 : 0)));
}

}  // namespace

// Each expands to a public encoder RTCM_MSM_TO_<number> with a fixed system and type.
#define RTCM_MSM_ENCODER_DEF(n, sys, type) \
    int RTCM_MSM_TO_##n(const RTCM_MSM* msm, uint8_t* buf) { return encode_msm(msm, buf, sys, type); }
// clang-format off
#define RTCM_MSM_ENCODER_DEF7(s, a, b, c, d, e, f, g)                                                     \
    RTCM_MSM_ENCODER_DEF(a, s, 1) RTCM_MSM_ENCODER_DEF(b, s, 2) RTCM_MSM_ENCODER_DEF(c, s, 3)            \
    RTCM_MSM_ENCODER_DEF(d, s, 4) RTCM_MSM_ENCODER_DEF(e, s, 5) RTCM_MSM_ENCODER_DEF(f, s, 6)            \
    RTCM_MSM_ENCODER_DEF(g, s, 7)
// clang-format on
RTCM_MSM_ENCODER_DEF7(0, 1071, 1072, 1073, 1074, 1075, 1076, 1077)
RTCM_MSM_ENCODER_DEF7(1, 1081, 1082, 1083, 1084, 1085, 1086, 1087)
RTCM_MSM_ENCODER_DEF7(2, 1091, 1092, 1093, 1094, 1095, 1096, 1097)
RTCM_MSM_ENCODER_DEF7(3, 1101, 1102, 1103, 1104, 1105, 1106, 1107)
RTCM_MSM_ENCODER_DEF7(4, 1111, 1112, 1113, 1114, 1115, 1116, 1117)
RTCM_MSM_ENCODER_DEF7(5, 1121, 1122, 1123, 1124, 1125, 1126, 1127)
RTCM_MSM_ENCODER_DEF7(6, 1131, 1132, 1133, 1134, 1135, 1136, 1137)
#undef RTCM_MSM_ENCODER_DEF7
#undef RTCM_MSM_ENCODER_DEF

int RTCM_MSM_TO_1xxx(const RTCM_MSM* msm, uint8_t* buf) {
    // Type comes from the content mask and system from the record; encode_msm checks both against
    // the record again, so the frame's number matches the record.
    const int type = RTCM_MsmContentToType(msm->ContentMask);
    if (type < 0 || msm->System >= GNSS_SYS_COUNT) return RTCM_ERR_TYPE;
    return encode_msm(msm, buf, msm->System, type);
}
