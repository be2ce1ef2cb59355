// MSM readers and decoders: the header and body readers bounded by the
// readable length, the conversion of the fields into physical values, the
// message-number map and the 49 per-message decoders with their dispatcher.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_msm.h"

namespace {

// Turns one MSM frame into an RTCM_MSM record in three steps. read_header fills the fixed header
// and the satellite, signal and cell masks, then lays out one Sat slot per set satellite bit and
// one Cell slot per set signal bit. RTCM_MsmGetBody reads the satellite and cell fields into those
// slots, and RTCM_MsmToPhysical scales them into seconds, metres, m/s and dB-Hz. Each reader
// checks the bits left against the frame length before reading, so a short frame stops with an
// error code. The per-message decoders and RTCM_1xxx_TO_MSM check the preamble and message number,
// then run both readers from the cursor just past the message number.
constexpr double kMsRange = GNSS_SPEED_OF_LIGHT / 1000.0;
// Channel left in a GLONASS slot when no channel table is given; RTCM_MsmToPhysical keeps a
// channel only inside GLO_CHN_MIN..GLO_CHN_MAX and otherwise sets GLO_CHN_UNKNOWN, unless extended
// satellite info supplies one.
constexpr int16_t kChannelPlaceholder = 1000;

// Bits still readable from the cursor (byte byte_pos, bit bit_pos within it) to the end of len
// bytes, negative once past the end: len 10 at byte 4, bit 4 leaves 80 - 36 = 44.
int64_t bits_left(int64_t byte_pos, int32_t bit_pos, int64_t len) { return len * 8 - (byte_pos * 8 + bit_pos); }

// Milliseconds of the week; for GLONASS the milliseconds of the day below the
// day of week (any day, 7 meaning unknown).
bool epoch_field_in_range(const RTCM_MSM* msm) {
    // GLONASS keeps the day of week in bits 29..27, so only the low 27 bits are compared with one
    // day's milliseconds; the day value itself is not checked.
    if (msm->System == 1) return (msm->EpochTimeField & 0x7FFFFFFu) < GNSS_DAY_SECONDS * 1000.0;
    return msm->EpochTimeField < GNSS_MS_PER_WEEK;
}

// Reads the header fields that follow the 12-bit message number, leaves the cursor at the first
// body bit and prepares msm->Sat for the body reader. msm->System must already be set, since it
// selects the GLONASS channel lookup, the signal bands and the phase shifts. The first check fails
// before anything is read; later errors leave the fields already read in msm.
int read_header(const uint8_t* f, int64_t* bp, int32_t* bi, RTCM_MSM* msm, int64_t len, const uint64_t* glo_table) {
    // The fixed part must be present in full; RTCM_MSM_HEADER_BITS also counts the 12-bit message
    // number, which the caller has already consumed.
    if (bits_left(*bp, *bi, len) < RTCM_MSM_HEADER_BITS - 12) return RTCM_ERR_MSM_SHORT;
    msm->ReferenceStationID = static_cast<uint16_t>(RTCM_GetBits(f, bp, bi, 12));
    msm->EpochTimeField = RTCM_GetBits(f, bp, bi, 30);
    msm->MultipleMessageBit = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 1));
    msm->IssueOfDataStation = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 3));
    // Seven reserved bits are skipped; the record always holds zero there.
    RTCM_GetBits(f, bp, bi, 7);
    msm->Reserved = 0;
    msm->ClockSteeringIndicator = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 2));
    msm->ExternalClockIndicator = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 2));
    msm->DivFreeSmoothingIndicator = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 1));
    msm->SmoothingInterval = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 3));
    msm->SatelliteMask = RTCM_GetBits64(f, bp, bi, 64);
    msm->NoOfSatellites = static_cast<uint8_t>(__builtin_popcountll(msm->SatelliteMask));
    msm->SignalMask = RTCM_GetBits(f, bp, bi, 32);
    msm->NoOfSignals = static_cast<uint8_t>(__builtin_popcount(msm->SignalMask));

    const int nsat = msm->NoOfSatellites;
    const int nsig = msm->NoOfSignals;
    // Example: 3 satellites and 2 signals give a 6-bit cell mask, one 2-bit row per satellite.
    const int x = nsat * nsig;
    // More than 64 cells is no valid message: refused rather than read on.
    if (x > RTCM_MSM_MAX_CELLS) return RTCM_ERR_MSM_NO_CELLMASK;
    // The cell mask's length is the satellite-by-signal product, so it gets its own length check.
    if (bits_left(*bp, *bi, len) < x) return RTCM_ERR_MSM_NO_CELLMASK;
    // With no satellites or no signals the mask is empty and nothing is read.
    msm->CellMask = x ? RTCM_GetBits64(f, bp, bi, x) : 0;
    msm->NoOfCellFields = static_cast<uint8_t>(x);

    // Slots are filled in ascending satellite id, so Sat[k] is the k-th set bit of the satellite
    // mask; the zeroing clears whatever an earlier message left in the record.
    std::memset(msm->Sat, 0, sizeof(msm->Sat));
    int k = 0;
    for (int id = 1; id <= RTCM_MSM_MAX_SATS; ++id) {
        if (!(msm->SatelliteMask & RTCM_MsmSatMaskBit(id))) continue;
        RTCM_MSM_SAT& s = msm->Sat[k++];
        s.SatId = static_cast<uint8_t>(id);
        if (msm->System == 1) {
            const int prn = RTCM_MsmSatIdToPrn(1, id);
            // The channel is the low 16 bits of the table entry for this PRN; without a table the
            // placeholder stays until RTCM_MsmToPhysical.
            s.GloChannel = glo_table ? static_cast<int16_t>(glo_table[prn + 34] & 0xFFFF) : kChannelPlaceholder;
        }
    }
    // A system index outside the table gets zero phase shifts instead of an RTCM_MsmSignalTable
    // lookup.
    const bool sys_ok = msm->System < GNSS_SYS_COUNT;
    for (k = 0; k < nsat; ++k) {
        RTCM_MSM_SAT& s = msm->Sat[k];
        int j = 0;
        for (int id = 1; id <= RTCM_MSM_MAX_SIGS; ++id) {
            if (!(msm->SignalMask & RTCM_MsmSignalMaskBit(id))) continue;
            // Cell[j] is the j-th set signal for every satellite, whether or not the cell mask
            // holds that cell; Valid starts cleared and only the body reader sets it.
            RTCM_MSM_CELL& c = s.Cell[j++];
            c.SignalId = static_cast<uint8_t>(id);
            c.Valid = 0;
            c.Band = static_cast<uint8_t>(RTCM_MsmSignalBand(msm->System, id));
            c.PhaseShift = sys_ok ? RTCM_MsmSignalTable[msm->System][id - 1].PhaseShift : 0.0;
        }
        // Rows are satellite-major with the first satellite in the top bits: with 2 satellites and
        // 3 signals, Sat[0] takes bits 5..3 and Sat[1] takes bits 2..0.
        const uint32_t row = static_cast<uint32_t>((msm->CellMask >> ((nsat - 1 - k) * nsig)) &
                                                   (nsig >= 32 ? 0xFFFFFFFFull : ((1ull << nsig) - 1ull)));
        s.NoOfCells = static_cast<uint8_t>(__builtin_popcount(row));
    }
    // A time beyond the week (or the day) is refused once the header is read,
    // rather than taken for an epoch days away.
    return epoch_field_in_range(msm) ? RTCM_OK : RTCM_ERR_TIME;
}

// Reads an n-bit field for every item, or fails when the frame ends first.
bool have(int64_t bp, int32_t bi, int64_t len, int64_t need) { return bits_left(bp, bi, len) >= need; }

}  // namespace

int RTCM_MsmGetHeader(const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, RTCM_MSM* msm, int64_t len,
                      const uint64_t* glo_channel_table) {
    return read_header(frame, byte_pos, bit_pos, msm, len, glo_channel_table);
}

// Same read with no channel table; its status code is dropped, so the caller gets no error from
// it.
void RTCM_MsmGetHeaderNoFcn(const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, RTCM_MSM* msm, int64_t len) {
    read_header(frame, byte_pos, bit_pos, msm, len, nullptr);
}

// Reads the body from the cursor the header reader left, using that reader's counts, cell mask and
// slots plus ContentMask, which picks the fields and widths. Values come block by block, one per
// satellite or one per cell, in the order below; on success RTCM_MsmToPhysical converts them.
int RTCM_MsmGetBody(const uint8_t* f, int64_t* bp, int32_t* bi, RTCM_MSM* msm, int64_t len) {
    const int nsat = msm->NoOfSatellites;
    const int nsig = msm->NoOfSignals;
    // Refuses counts that were not set together by the header reader, so the rows below stay
    // inside the cell mask.
    if (nsat * nsig > RTCM_MSM_MAX_CELLS || nsat * nsig != msm->NoOfCellFields) return RTCM_ERR_MSM_NO_CELLMASK;
    const uint8_t cm = msm->ContentMask;
    const bool ext = (cm & RTCM_MSM_CM_EXTENDED) != 0;
    // Keeps the low nsig bits; the 32 case avoids a shift by the full width of a 32-bit value.
    const uint32_t sigmask = nsig >= 32 ? 0xFFFFFFFFu : ((1u << nsig) - 1u);

    // Same rows the header reader lays out: NoOfCellFields equals nsat * nsig here, so the shift
    // is (nsat - 1 - k) * nsig.
    for (int k = 0; k < nsat; ++k)
        msm->Sat[k].CellRow = static_cast<uint32_t>(msm->CellMask >> (msm->NoOfCellFields - nsig * (k + 1))) & sigmask;

    // Each satellite block is length-checked as a whole before any of it is read.
    if (cm & RTCM_MSM_CM_INTMS) {
        if (!have(*bp, *bi, len, nsat * 8)) return RTCM_ERR_MSM_SHORT;
        for (int k = 0; k < nsat; ++k) msm->Sat[k].IntegerMs = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 8));
    }
    if (cm & RTCM_MSM_CM_EXTINFO) {
        if (!have(*bp, *bi, len, nsat * 4)) return RTCM_ERR_MSM_SHORT;
        for (int k = 0; k < nsat; ++k) msm->Sat[k].ExtSatInfo = static_cast<uint8_t>(RTCM_GetBits(f, bp, bi, 4));
    }
    // The rough range modulo 1 ms is in every MSM type, so no content bit guards it.
    if (!have(*bp, *bi, len, nsat * 10)) return RTCM_ERR_MSM_SHORT;
    for (int k = 0; k < nsat; ++k) msm->Sat[k].RoughRangeMod1ms = static_cast<uint16_t>(RTCM_GetBits(f, bp, bi, 10));
    if (cm & RTCM_MSM_CM_RATE) {
        if (!have(*bp, *bi, len, nsat * 14)) return RTCM_ERR_MSM_SHORT;
        for (int k = 0; k < nsat; ++k)
            msm->Sat[k].RoughRangeRateRaw = static_cast<int16_t>(RTCM_SignExtend(RTCM_GetBits(f, bp, bi, 14), 14));
    }

    // Cells in message order, each at the slot of its signal position.
    RTCM_MSM_CELL* cells[RTCM_MSM_MAX_CELLS];
    // Row bit nsig-1 is the first signal and matches Cell[0]; n ends as the number of set
    // cell-mask bits, at most RTCM_MSM_MAX_CELLS.
    int n = 0;
    for (int k = 0; k < nsat; ++k) {
        const uint32_t row = msm->Sat[k].CellRow;
        for (int j = 0; j < nsig; ++j)
            if (row & (1u << (nsig - 1 - j))) cells[n++] = &msm->Sat[k].Cell[j];
    }

    // Reads one w-bit value per listed cell in order and passes it to store; a frame ending part
    // way returns false, with the earlier cells already stored.
    auto field = [&](int w, auto&& store) -> bool {
        for (int i = 0; i < n; ++i) {
            if (!have(*bp, *bi, len, w)) return false;
            store(cells[i], RTCM_GetBits(f, bp, bi, w));
        }
        return true;
    };

    if (cm & RTCM_MSM_CM_CODE) {
        // Extended messages carry a 20-bit fine pseudorange instead of 15 bits; the invalid code
        // of that width leaves VALID_CODE clear.
        const int w = ext ? 20 : 15;
        const int32_t inv = ext ? RTCM_MSM_INVALID_FINE_PR_EXT : RTCM_MSM_INVALID_FINE_PR;
        if (!field(w, [&](RTCM_MSM_CELL* c, uint32_t v) {
                c->FinePseudoRange = RTCM_SignExtend(v, w);
                if (c->FinePseudoRange != inv) c->Valid |= RTCM_MSM_VALID_CODE;
            }))
            return RTCM_ERR_MSM_SHORT;
    }
    if (cm & RTCM_MSM_CM_PHASE) {
        // Phase, lock time and half-cycle are three consecutive blocks over all cells, not
        // interleaved per cell.
        const int w = ext ? 24 : 22;
        const int32_t inv = ext ? RTCM_MSM_INVALID_FINE_PH_EXT : RTCM_MSM_INVALID_FINE_PH;
        if (!field(w, [&](RTCM_MSM_CELL* c, uint32_t v) {
                c->FinePhaseRange = RTCM_SignExtend(v, w);
                if (c->FinePhaseRange != inv) c->Valid |= RTCM_MSM_VALID_PHASE;
            }))
            return RTCM_ERR_MSM_SHORT;
        if (!field(ext ? 10 : 4, [](RTCM_MSM_CELL* c, uint32_t v) { c->LockTimeIndicator = static_cast<uint16_t>(v); }))
            return RTCM_ERR_MSM_SHORT;
        if (!field(1, [](RTCM_MSM_CELL* c, uint32_t v) { c->HalfCycle = static_cast<uint8_t>(v); }))
            return RTCM_ERR_MSM_SHORT;
    }
    if (cm & RTCM_MSM_CM_CNR) {
        // A raw CNR of zero means not measured, so only positive values set VALID_CNR.
        if (!field(ext ? 10 : 6, [](RTCM_MSM_CELL* c, uint32_t v) {
                c->CnrRaw = static_cast<int16_t>(v);
                if (v > 0) c->Valid |= RTCM_MSM_VALID_CNR;
            }))
            return RTCM_ERR_MSM_SHORT;
    }
    if (cm & RTCM_MSM_CM_RATE) {
        if (!field(15, [](RTCM_MSM_CELL* c, uint32_t v) {
                c->FinePhaseRangeRate = RTCM_SignExtend(v, 15);
                if (c->FinePhaseRangeRate != RTCM_MSM_INVALID_FINE_RATE) c->Valid |= RTCM_MSM_VALID_RATE;
            }))
            return RTCM_ERR_MSM_SHORT;
    }
    // Physical values are derived only after the whole body is read; an early return leaves them
    // as they were.
    RTCM_MsmToPhysical(msm);
    return RTCM_OK;
}

// Derives EpochTime, PRNs, GLONASS channels and per-cell metres, m/s, lock time and dB-Hz from the
// integer fields, and clears a cell's validity bits when its satellite's rough range or rate is
// marked invalid. Slots outside the CellRow are not touched.
void RTCM_MsmToPhysical(RTCM_MSM* msm) {
    if (msm->System == 1) {
        // Example: a GLONASS field with day 2 and 3,600,000 in the low 27 bits gives 3600 s plus
        // two days; day 7 adds nothing.
        const uint32_t d = (msm->EpochTimeField >> 27) & 7u;
        msm->EpochTime = (msm->EpochTimeField & 0x7FFFFFFu) * 0.001 + (d <= 6 ? d * GNSS_DAY_SECONDS : 0.0);
    } else {
        msm->EpochTime = msm->EpochTimeField * 0.001;
    }
    // TimeFrame equal to System marks the epoch as the system's own time; the encoder converts
    // from GPS time only when TimeFrame is 0 and System is not.
    msm->TimeFrame = msm->System;

    const int nsat = std::min<int>(msm->NoOfSatellites, RTCM_MSM_MAX_SATS);
    const int nsig = std::min<int>(msm->NoOfSignals, RTCM_MSM_MAX_SIGS);
    const uint8_t cm = msm->ContentMask;
    const bool ext = (cm & RTCM_MSM_CM_EXTENDED) != 0;
    // Fine values are fractions of a millisecond of range: 2^-24 ms for pseudorange and 2^-29 ms
    // for phase, or 2^-29 and 2^-31 when extended; kMsRange turns one millisecond into metres.
    const double pr_unit = kMsRange * (ext ? std::ldexp(1.0, -29) : std::ldexp(1.0, -24));
    const double ph_unit = kMsRange * (ext ? std::ldexp(1.0, -31) : std::ldexp(1.0, -29));

    for (int k = 0; k < nsat; ++k) {
        RTCM_MSM_SAT& s = msm->Sat[k];
        s.Prn = static_cast<uint8_t>(RTCM_MsmSatIdToPrn(msm->System, s.SatId));
        // Integer milliseconds 255 mark a satellite whose range is not known.
        const bool range_ok = !(cm & RTCM_MSM_CM_INTMS) || s.IntegerMs != RTCM_MSM_INVALID_INTMS;
        const bool rate_ok = !(cm & RTCM_MSM_CM_RATE) || s.RoughRangeRateRaw != RTCM_MSM_INVALID_ROUGH_RATE;
        // Rough range is (IntegerMs + RoughRangeMod1ms / 1024) ms of light travel: 70 and 512 give
        // 70.5 ms, about 21,135 km.
        s.RoughRange =
            range_ok ? (s.IntegerMs * 1024.0 + s.RoughRangeMod1ms) * GNSS_SPEED_OF_LIGHT * std::ldexp(1.0, -10) / 1000.0
                     : 0.0;
        s.RoughRangeRate = s.RoughRangeRateRaw;
        if (msm->System == 1) {
            // Extended info 0..13 carries channel -7..6 and takes precedence over the table;
            // larger values keep the header's channel only if it is in range.
            if ((cm & RTCM_MSM_CM_EXTINFO) && s.ExtSatInfo < 14)
                s.GloChannel = static_cast<int16_t>(s.ExtSatInfo - 7);
            else if (s.GloChannel < GLO_CHN_MIN || s.GloChannel > GLO_CHN_MAX)
                s.GloChannel = GLO_CHN_UNKNOWN;  // the placeholder, or no table entry
        } else {
            s.GloChannel = 0;
        }
        for (int j = 0; j < nsig; ++j) {
            // Slot j is used only when row bit nsig-1-j is set, the slot the body reader stored
            // into.
            if (!(s.CellRow & (1u << (nsig - 1 - j)))) continue;
            RTCM_MSM_CELL& c = s.Cell[j];
            // An invalid rough range or rate voids the fine values built on it, so those outputs
            // become 0 rather than offsets from nothing.
            if (!range_ok) c.Valid &= static_cast<uint8_t>(~(RTCM_MSM_VALID_CODE | RTCM_MSM_VALID_PHASE));
            if (!rate_ok) c.Valid &= static_cast<uint8_t>(~RTCM_MSM_VALID_RATE);
            c.PseudoRange = (c.Valid & RTCM_MSM_VALID_CODE) ? c.FinePseudoRange * pr_unit + s.RoughRange : 0.0;
            c.PhaseRange = (c.Valid & RTCM_MSM_VALID_PHASE) ? c.FinePhaseRange * ph_unit + s.RoughRange : 0.0;
            if (c.Valid & RTCM_MSM_VALID_PHASE)
                c.LockTime =
                    ext ? RTCM_MsmLockTimeFrom10(c.LockTimeIndicator) : RTCM_MsmLockTimeFrom4(c.LockTimeIndicator);
            else
                c.LockTime = 0;
            // Fine rate counts 0.0001 m/s steps added to the whole-m/s rough rate; CNR is 1 dB-Hz
            // per unit, or 1/16 dB-Hz when extended.
            c.PhaseRangeRate = (c.Valid & RTCM_MSM_VALID_RATE) ? c.FinePhaseRangeRate * 0.0001 + s.RoughRangeRate : 0.0;
            c.Cnr = (c.Valid & RTCM_MSM_VALID_CNR) ? (ext ? c.CnrRaw * 0.0625 : c.CnrRaw) : 0.0;
        }
    }
}

// ------------------------------------------------------------------ decoders

int RTCM_MsmNumberToType(int msg_no, int32_t* sys, int32_t* type) {
    // Maps a message number to a system index and MSM type: 1085 gives system 1, type 5; 1131
    // gives (1131 - 1070) / 10 = 6, type 1; 21..27 give system 6. *sys is written before the type
    // check, so it may be set on a type error.
    int s;
    if (msg_no >= 21 && msg_no <= 27)
        s = 6;
    else if (msg_no >= 1070 && msg_no <= 1139)
        s = (msg_no - 1070) / 10;
    else
        return RTCM_ERR_TYPE;
    if (sys) *sys = s;
    const int t = msg_no % 10;
    // Last digits 0, 8 and 9 have no MSM type, so 1080 or 1089 fail.
    if (t == 0 || t == 8 || t == 9) return RTCM_ERR_TYPE;
    if (type) *type = t;
    return RTCM_OK;
}

int RTCM_PeekMsmType(const uint8_t* frame, int32_t* sys, int32_t* type) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    // A zero length from RTCM_FrameLength is treated as no message.
    if (RTCM_FrameLength(frame) == 0) return RTCM_ERR_TYPE;
    // The 12-bit message number follows the preamble and the 16 bits of reserved bits and length:
    // all of byte 3 and the top nibble of byte 4.
    const int msg = (frame[3] << 4) | (frame[4] >> 4);
    return RTCM_MsmNumberToType(msg, sys, type);
}

int RTCM_1xxx_TO_MSM_HEADER(RTCM_MSM* msm, const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, int64_t len,
                            const uint64_t* glo_channel_table) {
    return RTCM_MsmGetHeader(frame, byte_pos, bit_pos, msm, len, glo_channel_table);
}

int RTCM_1xxx_TO_MSM_DATA(RTCM_MSM* msm, const uint8_t* frame, int64_t* byte_pos, int32_t* bit_pos, int64_t len) {
    return RTCM_MsmGetBody(frame, byte_pos, bit_pos, msm, len);
}

namespace {

// One whole frame of (sys, type), read no further than its stated payload.
int decode_msm(RTCM_MSM* msm, const uint8_t* frame, int sys, int type, const uint64_t* glo_table) {
    if (frame[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    const int n = RTCM_FrameLength(frame);
    if (n == 0) return RTCM_ERR_TYPE;
    const int msg = (frame[3] << 4) | (frame[4] >> 4);
    // Expected number, as the encoder builds it: system 2, type 4 gives 1094; system 6 also
    // accepts 21..27.
    const int own = sys == 6 ? 1130 + type : 1070 + 10 * sys + type;
    if (msg != own && !(sys == 6 && msg == 20 + type)) return RTCM_ERR_TYPE;
    msm->System = static_cast<uint8_t>(sys);
    msm->ContentMask = RTCM_MSM_CONTENT[type - 1];
    // len ends at the end of the payload, so no field is read from the CRC bytes.
    const int64_t len = RTCM3_HEADER_LEN + n;
    // Cursor at byte 4, bit 4, right after the message number.
    int64_t bp = 4;
    int32_t bi = 4;
    // Only GLONASS gets the channel table; other systems never read it.
    int rc = RTCM_MsmGetHeader(frame, &bp, &bi, msm, len, sys == 1 ? glo_table : nullptr);
    if (rc != RTCM_OK) return rc;
    return RTCM_MsmGetBody(frame, &bp, &bi, msm, len);
}

}  // namespace

// Each expands to one public decoder RTCM_<number>_TO_MSM with a fixed system and type; the
// GLONASS form also takes the channel table.
#define RTCM_MSM_DECODER_DEF(n, sys, type) \
    int RTCM_##n##_TO_MSM(RTCM_MSM* msm, const uint8_t* frame) { return decode_msm(msm, frame, sys, type, nullptr); }
#define RTCM_MSM_DECODER_DEF_GLO(n, sys, type)                                                      \
    int RTCM_##n##_TO_MSM(RTCM_MSM* msm, const uint8_t* frame, const uint64_t* glo_channel_table) { \
        return decode_msm(msm, frame, sys, type, glo_channel_table);                                \
    }
// Seven decoders for one system, types 1..7 in argument order, so the numbers must be listed in
// that order.
#define RTCM_MSM_DECODER_DEF7(M, s, a, b, c, d, e, f, g) \
    M(a, s, 1) M(b, s, 2) M(c, s, 3) M(d, s, 4) M(e, s, 5) M(f, s, 6) M(g, s, 7)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF, 0, 1071, 1072, 1073, 1074, 1075, 1076, 1077)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF_GLO, 1, 1081, 1082, 1083, 1084, 1085, 1086, 1087)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF, 2, 1091, 1092, 1093, 1094, 1095, 1096, 1097)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF, 3, 1101, 1102, 1103, 1104, 1105, 1106, 1107)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF, 4, 1111, 1112, 1113, 1114, 1115, 1116, 1117)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF, 5, 1121, 1122, 1123, 1124, 1125, 1126, 1127)
RTCM_MSM_DECODER_DEF7(RTCM_MSM_DECODER_DEF, 6, 1131, 1132, 1133, 1134, 1135, 1136, 1137)
#undef RTCM_MSM_DECODER_DEF7
#undef RTCM_MSM_DECODER_DEF_GLO
#undef RTCM_MSM_DECODER_DEF

int RTCM_1xxx_TO_MSM(RTCM_MSM* msm, const uint8_t* frame, const uint64_t* glo_channel_table) {
    // System and type come from the frame itself; decode_msm checks the number again before
    // reading.
    int32_t sys = 0, type = 0;
    const int rc = RTCM_PeekMsmType(frame, &sys, &type);
    if (rc != RTCM_OK) return rc;
    return decode_msm(msm, frame, sys, type, glo_channel_table);
}
