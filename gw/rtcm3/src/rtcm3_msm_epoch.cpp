// Observation epochs to MSM and legacy records, and decoded MSM records into
// an epoch.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_records/eph_records.h"
#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_msm_epoch.h"

namespace {

// Metres covered by light in one millisecond; whole milliseconds of range are turned into metres
// with this on decoding.
constexpr double kMsRange = GNSS_SPEED_OF_LIGHT / 1000.0;  // metres per millisecond of range
// Indexed by the system number used throughout this code (0 "GPS", 1 "GLO", 2 "GAL" and so on);
// only the reduction report uses it.
const char* const kSysName[GNSS_SYS_COUNT] = {"GPS", "GLO", "GAL", "SBAS", "QZSS", "BDS", "IRNSS"};

// A satellite passes only if its check bits lie wholly inside allow, every bit of req is set in
// its flags and no bit of forbid is; with allow 0 only satellites with no check bits at all pass.
bool sat_taken(const GnssObsSatRec* s, uint16_t allow, uint16_t req, uint16_t forbid) {
    return (s->check & static_cast<uint16_t>(~allow)) == 0 && (s->flags & req) == req && (s->flags & forbid) == 0;
}

// Rough range of a satellite as the message codes it (units of 2^-10 ms).
// The whole milliseconds are not wrapped into 8 bits here: a range of 255 ms
// or more must reach the quantisation as it is, which marks it invalid
// instead of sending a valid-looking shorter range.
double coded_rough(double range) {
    // Range in units of 2^-10 ms, rounded to nearest: 20 000 000 m is 66.7128 ms, times 1024 gives
    // 68313.93, so j is 68314.
    const double j = std::trunc(range / GNSS_SPEED_OF_LIGHT * 1024000.0 + 0.5);
    // The test is written negated so that a NaN fails it as well; the 4e9 bound keeps j within
    // uint32_t for the cast below.
    if (!(j >= 0 && j < 4.0e9)) return range;  // left to the quantisation to refuse
    const uint32_t g = static_cast<uint32_t>(j);
    // Splits the count into whole milliseconds (g / 1024) and the fraction (g % 1024 of 1024ths),
    // then goes back to metres; 68314 gives 66 ms plus 730/1024 ms.
    return ((g % 1024) * (1.0 / 1024.0) + g / 1024) * GNSS_SPEED_OF_LIGHT / 1000.0;
}

// Turns a GPS week and second of week into the record's time tag in the scale of system sys, and
// records that scale in TimeFrame; systems other than 1, 2 and 5 keep GPS week and seconds.
void set_time_tag(RTCM_MSM* m, int sys, int week, double t) {
    double et = t;
    int ew = week;
    if (sys == 1) {
        // System 1 seconds are GPS seconds plus 10800 s minus the GPS-UTC leap seconds, looked up
        // for the GPS time.
        et = t + 10800.0 - TLWLeapSec_GetGpsUtc(week, t);
    } else if (sys == 2) {
        // System 2 keeps GPS seconds and only shifts its week count by 1024 weeks.
        ew = week - 1024;
    } else if (sys == 5) {
        // System 5 counts weeks 1356 fewer than GPS and runs 14 s behind.
        ew = week - 1356;
        et = t - 14.0;
    }
    // Brings a shifted time back into one week: 10 s of GPS week w with 18 leap seconds gives
    // 10792 s for system 1, but system 5 gets -4 s, so n = -1, the week drops by one and the time
    // becomes 604796 s.
    if ((sys == 1 || sys == 2 || sys == 5) && (et < 0 || et >= GNSS_WEEK_SECONDS)) {
        const double n = std::floor(et / GNSS_WEEK_SECONDS);
        ew += static_cast<int>(n);
        et -= n * GNSS_WEEK_SECONDS;
    }
    m->EpochWeek = static_cast<uint16_t>(ew);
    m->EpochTime = et;
    m->TimeFrame = static_cast<uint8_t>(sys);
}

// Clears a satellite entry but its cell slots (each cell is cleared when
// it is made, the unused slots below the signal count at the end).
void clear_entry(RTCM_MSM_SAT* e) {
    e->Prn = 0;
    e->GloChannel = 0;
    e->RoughRange = e->RoughRangeRate = 0;
    e->NoOfCells = 0;
    e->CellRow = 0;
    e->SatId = e->IntegerMs = 0;
    e->RoughRangeMod1ms = 0;
    e->RoughRangeRateRaw = 0;
    e->ExtSatInfo = 0;
}

}  // namespace

// Fills one MSM record for system sys from the iterator's epoch: each satellite with a code or
// phase signal gets an entry, each signal one cell. With counter set, *counter holds how many such
// satellites earlier messages already carried; they are skipped, and the counter advances by what
// this message keeps or returns to 0 when all the rest fit. Returns 0, or RTCM_MSM_REDUCED when
// satellites were dropped without a counter.
int KXObs2MSM(RTCM_MSM* m, GnssObsIter* it, int sys, const GnssObsExclusionMasks* excl, uint16_t station_id,
              uint8_t content_mask, int multiple, int smoothing, uint16_t allow, uint16_t req, uint16_t forbid,
              int* counter, int report_level) {
    // Only the header is cleared here; each satellite entry is cleared when
    // it is made (an entry is 2.5 KiB, the record 64 of them).
    std::memset(m, 0, offsetof(RTCM_MSM, Sat));
    m->ReferenceStationID = station_id;
    m->System = static_cast<uint8_t>(sys);
    m->ContentMask = content_mask;
    m->MultipleMessageBit = multiple > 0 ? 1 : 0;
    m->DivFreeSmoothingIndicator = smoothing ? 1 : 0;
    m->SmoothingInterval = smoothing ? 7 : 0;
    // Read before the argument checks, so even an early return leaves *counter untouched.
    const int done = counter ? *counter : 0;
    // On a bad system or an empty iterator the record keeps only its header fields, with no
    // satellites, and 0 is returned.
    if (sys < 0 || sys >= GNSS_SYS_COUNT || !it || !it->epoch) return 0;
    set_time_tag(m, sys, it->epoch->time->week, it->epoch->time->seconds);

    // Per entry: rough range taken from a code, rough range taken from anything, rough rate taken.
    bool rough_from_code[RTCM_MSM_MAX_SATS] = {};
    bool rough_set[RTCM_MSM_MAX_SATS] = {};
    bool rate_set[RTCM_MSM_MAX_SATS] = {};
    int nent = 0;
    if (GnssObsSelectSys(it, 0, sys) == 0) {
        int j = 0;  // satellites with a usable signal, in epoch order
        for (int slot = GnssObsNextSat(it, -1); slot >= 0; slot = GnssObsNextSat(it, slot)) {
            const GnssObsSatRec* sr = GnssObsSatObs(it);
            // Excluded slots never count towards j, so they do not shift the counter of a
            // multi-message set.
            if (excl && (excl->sat[sys] >> slot) & 1) continue;
            if (!sat_taken(sr, allow, req, forbid)) continue;
            const int prn = slot + GNSS_FIRST_PRN[sys];
            const int glo = sys == 1 ? sr->glo_chn : 0;
            int entry = -1;
            bool usable = false;
            for (int frq = GnssObsNextFrq(it, -1); frq >= 0; frq = GnssObsNextFrq(it, frq)) {
                if (excl && (excl->frq[sys] >> frq) & 1) continue;
                for (int sig = GnssObsNextSig(it, -1); sig >= 0; sig = GnssObsNextSig(it, sig)) {
                    if (excl && (excl->sig[sys] >> (GNSS_SIG_OFFSET[sys][frq] + sig)) & 1) continue;
                    const GnssObsSigRec* o = GnssObsSigObs(it);
                    if (!(o->flags & (GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE))) continue;
                    if (!usable) {
                        usable = true;
                        ++j;
                    }
                    // j also counts satellites that are skipped, so with done = 16 the first 16
                    // usable satellites are passed over and the 17th becomes this record's first
                    // entry.
                    if (j - 1 < done) continue;  // sent in an earlier message
                    if (entry < 0) {
                        // A satellite id outside the mask (bit 0) or a full record drops the whole
                        // satellite; j has already counted it.
                        const uint64_t bit = RTCM_MsmSatMaskBit(RTCM_MsmPrnToSatId(sys, prn));
                        if (!bit || nent >= RTCM_MSM_MAX_SATS) goto next_sat;
                        entry = nent++;
                        RTCM_MSM_SAT& e = m->Sat[entry];
                        clear_entry(&e);
                        e.Prn = static_cast<uint8_t>(prn);
                        e.GloChannel = static_cast<int16_t>(glo);
                        m->NoOfSatellites++;
                        m->SatelliteMask |= bit;
                    }
                    RTCM_MSM_SAT& e = m->Sat[entry];
                    const int id = RTCM_MsmSignalIdOf(sys, frq, sig);
                    // A signal without an MSM id (0 or -1) gets no cell, though its satellite
                    // entry is already made.
                    if (id <= 0) continue;
                    bool dup = false;
                    // Two epoch signals mapping to the same MSM id: the first one met keeps the
                    // cell.
                    for (int c = 0; c < e.NoOfCells; ++c) dup |= e.Cell[c].SignalId == id;
                    if (dup || e.NoOfCells >= RTCM_MSM_MAX_SIGS) continue;
                    RTCM_MSM_CELL& c = e.Cell[e.NoOfCells++];
                    std::memset(&c, 0, sizeof c);
                    c.SignalId = static_cast<uint8_t>(id);
                    const bool cycles = (o->flags & GNSS_OBS_SIG_CYCLES) != 0;
                    // Phase and Doppler given in cycles are scaled to metres by the wavelength;
                    // values already in metres use 1. A non-positive wavelength drops cycle-based
                    // phase and Doppler for the cell.
                    const double wl = cycles ? GnssWavelength(sys, frq, glo) : 1.0;
                    if (o->flags & GNSS_OBS_SIG_CODE) {
                        c.Valid |= RTCM_MSM_VALID_CODE;
                        c.PseudoRange = o->code;
                        // The first code of the satellite sets the rough range even if a phase set
                        // it before, so a code-based rough range is preferred.
                        if (!rough_from_code[entry]) {
                            e.RoughRange = coded_rough(o->code);
                            rough_from_code[entry] = rough_set[entry] = true;
                        }
                    }
                    if ((o->flags & GNSS_OBS_SIG_PHASE) && wl > 0) {
                        c.Valid |= RTCM_MSM_VALID_PHASE;
                        c.PhaseRange = o->phase * wl;
                        c.HalfCycle = (o->flags & GNSS_OBS_SIG_HALF_CYCLE) ? 1 : 0;
                        // Without any code so far the phase gives the rough range,
                        // so phases are not sent against a rough range of 0.
                        if (!rough_set[entry]) {
                            e.RoughRange = coded_rough(c.PhaseRange);
                            rough_set[entry] = true;
                        }
                    }
                    if ((o->flags & GNSS_OBS_SIG_DOPPLER) && wl > 0) {
                        c.Valid |= RTCM_MSM_VALID_RATE;
                        // Range rate in metres per second.
                        c.PhaseRangeRate = o->doppler * wl;
                        if (!rate_set[entry]) {
                            // The nearest whole m/s (halves upwards), so that the
                            // satellite's other signals within the fine field of
                            // it keep their Doppler; a rate beyond the field
                            // reaches the quantisation as it is and is refused
                            // there rather than wrapped.
                            const double rr = std::floor(c.PhaseRangeRate + 0.5);
                            e.RoughRangeRate = rr;
                            // Halves go upwards: -2.5 m/s gives -2. The raw integer is kept only
                            // below 8192 m/s in size; beyond it 0 is stored while RoughRangeRate
                            // keeps the full value.
                            e.RoughRangeRateRaw = static_cast<int16_t>(std::fabs(rr) < 8192.0 ? rr : 0.0);
                            rate_set[entry] = true;
                        }
                    }
                    if (o->flags & GNSS_OBS_SIG_CNO) {
                        c.Valid |= RTCM_MSM_VALID_CNR;
                        c.Cnr = o->cno;
                    }
                    // Lock time is copied unchanged; the band comes from the signal table row of
                    // the id.
                    c.LockTime = o->lock_time;
                    c.Band = static_cast<uint8_t>(RTCM_MsmSignalBand(sys, id));
                }
            }
        next_sat:;
        }
    }

    // Signal mask; cells of each satellite in ascending signal id.
    for (int k = 0; k < nent; ++k) {
        RTCM_MSM_SAT& e = m->Sat[k];
        // The record's signal mask is the union of all satellites' signal ids; id 1 is the highest
        // bit.
        for (int c = 0; c < e.NoOfCells; ++c) m->SignalMask |= RTCM_MsmSignalMaskBit(e.Cell[c].SignalId);
        // Insertion sort by signal id; cells usually arrive in ascending order already, so the
        // shifting loop seldom runs.
        for (int a = 1; a < e.NoOfCells; ++a) {
            if (e.Cell[a].SignalId >= e.Cell[a - 1].SignalId) continue;
            const RTCM_MSM_CELL t = e.Cell[a];
            int b = a;
            for (; b > 0 && e.Cell[b - 1].SignalId > t.SignalId; --b) e.Cell[b] = e.Cell[b - 1];
            e.Cell[b] = t;
        }
    }
    // Every satellite is described with NoOfSignals cells, one per set mask bit, whether or not it
    // tracks that signal.
    m->NoOfSignals = static_cast<uint8_t>(RTCM_CountBits32(m->SignalMask, 0, 32));
    // Cells past a satellite's own count, up to NoOfSignals, are zeroed so no stale cell data
    // remains there.
    for (int k = 0; k < nent; ++k)
        for (int c = m->Sat[k].NoOfCells; c < m->NoOfSignals; ++c)
            std::memset(&m->Sat[k].Cell[c], 0, sizeof(RTCM_MSM_CELL));

    int rc = 0;
    const int nsig = m->NoOfSignals;
    // With a 64-cell limit, 20 satellites on 4 signals (80 cells) are cut to 64 / 4 = 16
    // satellites.
    if (nsig > 0 && m->NoOfSatellites * nsig > RTCM_MSM_MAX_CELLS) {
        const int keep = RTCM_MSM_MAX_CELLS / nsig;
        // Reported only above level 2; the dropped satellites listed are those after the kept ones
        // in epoch order.
        if (report_level > 2) {
            std::printf(
                "KXObs2MSM: too many SVs*SIGs (%d*%d>64) for MSM, reducing %s NoOfSatellites from %d to %d, "
                "skipping SVs:",
                m->NoOfSatellites, nsig, kSysName[sys], m->NoOfSatellites, keep);
            for (int k = keep; k < nent; ++k) std::printf(" %c%02d", GNSS_SYS_LETTER[sys], m->Sat[k].Prn);
            std::printf("%s\n", counter ? " for another MSM" : "");
        }
        // The dropped entries are the last ones in epoch order, as sorting by number happens only
        // afterwards; their mask bits are cleared, while the signal mask stays as built from all
        // entries.
        for (int k = keep; k < nent; ++k)
            m->SatelliteMask &= ~RTCM_MsmSatMaskBit(RTCM_MsmPrnToSatId(sys, m->Sat[k].Prn));
        nent = keep;
        m->NoOfSatellites = static_cast<uint8_t>(keep);
        // The next call with the same counter skips the satellites kept here; the multiple-message
        // bit marks that more records follow.
        if (counter) {
            *counter += keep;
            m->MultipleMessageBit = 1;
        } else {
            rc = RTCM_MSM_REDUCED;
        }
    } else if (counter) {
        *counter = 0;
    }

    // Satellites in ascending number (epoch order is ascending already, so
    // entries are moved only when it is not).
    for (int a = 1; a < nent; ++a) {
        if (m->Sat[a].Prn >= m->Sat[a - 1].Prn) continue;
        // Entries are moved whole with memcpy, cells included.
        RTCM_MSM_SAT t;
        std::memcpy(&t, &m->Sat[a], sizeof t);
        int b = a;
        for (; b > 0 && m->Sat[b - 1].Prn > t.Prn; --b) std::memcpy(&m->Sat[b], &m->Sat[b - 1], sizeof t);
        std::memcpy(&m->Sat[b], &t, sizeof t);
    }

    // Cell mask: the first satellite's first signal is the highest bit.
    m->NoOfCellFields = static_cast<uint8_t>(m->NoOfSatellites * nsig);
    // Each satellite's row has one bit per signal of the mask, the first mask signal highest: with
    // mask signals 2, 8 and 15 and a satellite tracking 2 and 15, the row is binary 101.
    for (int k = 0; k < nent; ++k) {
        RTCM_MSM_SAT& e = m->Sat[k];
        uint32_t row = 0;
        int n = 0, c = 0;
        // Stops once all of the satellite's cells are placed; cells are ascending, so each is
        // matched in order.
        for (int id = 1; id <= RTCM_MSM_MAX_SIGS && c < e.NoOfCells; ++id) {
            if (!((m->SignalMask >> (32 - id)) & 1u)) continue;
            ++n;
            if (e.Cell[c].SignalId == id) {
                row |= 1u << (nsig - n);
                ++c;
            }
        }
        e.CellRow = row;
        // Rows are stacked with the first satellite on top: with 2 satellites and 3 signals the
        // first row is shifted by 3 and the second by 0.
        m->CellMask |= static_cast<uint64_t>(row) << ((m->NoOfSatellites - 1 - k) * nsig);
    }
    RTCM_MsmToInteger(m);
    return rc;
}

// Same conversion with report level 1, so the reduction report is never printed.
int RTCM_KXOBS_TO_RTCM3MSM(RTCM_MSM* msm, GnssObsIter* epoch, int sys, const GnssObsExclusionMasks* excl,
                           uint16_t station_id, uint8_t content_mask, int multiple, int smoothing, uint16_t allow,
                           uint16_t req, uint16_t forbid, int* counter) {
    return KXObs2MSM(msm, epoch, sys, excl, station_id, content_mask, multiple, smoothing, allow, req, forbid, counter,
                     1);
}

// ---------------------------------------------------------------- legacy

int RTCM_KXOBS_TO_RTCMOBS(RTCM_OBS* obs, GnssObsIter* it, int sys, const GnssObsExclusionMasks* excl,
                          const uint8_t* const* frq_masks, const uint32_t* const* sig_masks, uint16_t station_id,
                          int rounding, int smoothing_indicator, int sync, uint16_t allow, uint16_t req,
                          uint16_t forbid) {
    // Only systems 0 and 1 are accepted; for others obs is left unchanged and 0 is returned.
    if (sys < 0 || sys > 1) return 0;
    std::memset(obs, 0, sizeof *obs);
    obs->system = static_cast<uint8_t>(sys);
    obs->station_id = station_id;
    obs->smoothing_indicator = static_cast<uint8_t>(smoothing_indicator);
    obs->smoothing_interval = 0xFFFF;
    obs->sync_flag = sync ? 1 : 0;
    if (!it || !it->epoch) return 0;

    const int w = it->epoch->time->week;
    const double t = it->epoch->time->seconds;
    // Nearest millisecond: 100.0004 s becomes 100.000 s.
    const double rounded = std::trunc(t / 0.001 + 0.5) * 0.001;
    const double base = rounding ? rounded : t;
    // Without rounding the tag stays exact and clk, the step to the nearest millisecond in metres
    // (here -0.0004 s, about -119917 m), is added to every code and phase.
    const double clk = rounding ? 0.0 : (rounded - t) * GNSS_SPEED_OF_LIGHT;
    obs->week = static_cast<uint16_t>(w);
    obs->time = base;
    if (sys == 1) {
        // System 1 uses GPS time minus the leap seconds, borrowing a week when that goes below 0;
        // with 18 leap seconds, 5 s of week w becomes 604787 s of week w - 1.
        obs->time = base - TLWLeapSec_GetGpsUtc(w, t);
        if (obs->time < 0) {
            obs->time += GNSS_WEEK_SECONDS;
            obs->week = static_cast<uint16_t>(w - 1);
        }
    }

    int s = -1, slot = -1, frq = -1, sig = -1;
    // Walks every system, satellite, frequency and signal of the epoch; only the requested system
    // is used.
    while (GnssObsNextSysSatFrqSig(it, &s, &slot, &frq, &sig) == 0) {
        if (s != sys) continue;
        if (excl) {
            if ((excl->sys_mask >> s) & 1) continue;
            if ((excl->sat[s] >> slot) & 1) continue;
            if ((excl->frq[s] >> frq) & 1) continue;
            if ((excl->sig[s] >> (GNSS_SIG_OFFSET[s][frq] + sig)) & 1) continue;
        } else {
            // Built-in selection: GPS L1 only "1C", L2 not the L2C signals;
            // GLONASS G1 only "1C", G2 not "2C".
            if (frq == 0 && sig != 0) continue;
            if (sys == 0 && frq == 1 && sig >= 6 && sig <= 8) continue;
            if (sys == 1 && frq == 1 && sig == 0) continue;
        }
        // Per-slot masks from the caller: a set bit excludes that frequency or signal of that
        // satellite.
        if (frq_masks && frq_masks[s] && ((frq_masks[s][slot] >> frq) & 1)) continue;
        if (sig_masks && sig_masks[s] && ((sig_masks[s][slot] >> (GNSS_SIG_OFFSET[s][frq] + sig)) & 1)) continue;
        const GnssObsSatRec* sr = GnssObsSatObs(it);
        if (!sat_taken(sr, allow, req, forbid)) continue;
        // Satellite numbers are limited to 32 slots and 16 entries.
        if (slot > 31) continue;

        const int number = slot + GNSS_FIRST_PRN[sys];
        RTCM_OBS_SAT* e = nullptr;
        // Signals of one satellite arrive separately, so the entry is looked up by number before a
        // new one is made.
        for (int i = 0; i < obs->num_sats; ++i)
            if (obs->sats[i].sat == number) e = &obs->sats[i];
        if (!e) {
            if (obs->num_sats >= 16) continue;
            e = &obs->sats[obs->num_sats++];
            e->sat = static_cast<uint8_t>(number);
            e->glo_channel = static_cast<int16_t>(sys == 1 ? sr->glo_chn : 0);
        }
        const GnssObsSigRec* o = GnssObsSigObs(it);
        // Only signals with a code are kept, and only on the first two frequencies.
        if (!(o->flags & GNSS_OBS_SIG_CODE)) continue;
        if (frq > 1) continue;

        uint8_t* flags = frq == 0 ? &e->l1_flags : &e->l2_flags;
        // Once a band holds a signal, the listed signals never replace it; any other accepted
        // signal overwrites the whole band.
        if (*flags) {
            // Later signals of the band do not replace the preferred ones.
            if (sys == 0 && frq == 0 && (sig == 1 || sig == 2)) continue;
            if (sys == 0 && frq == 1 && sig >= 6 && sig <= 8) continue;
            if (sys == 1 && frq == 0 && sig == 1) continue;
            if (sys == 1 && frq == 1 && sig == 0) continue;
        }
        int ind = -1;
        // Code indicator per band from the epoch signal index; GPS L1 maps C/A and sigs 6 to 8 to
        // 0, sigs 1 and 2 to 1, sig 9 to 2; unmapped signals give -1 and are skipped.
        if (sys == 0 && frq == 0)
            ind = sig == 0 ? 0 : (sig == 1 || sig == 2) ? 1 : (sig >= 6 && sig <= 8) ? 0 : sig == 9 ? 2 : -1;
        if (sys == 0 && frq == 1)
            ind = (sig == 0 || (sig >= 6 && sig <= 8)) ? 0 : sig == 1 ? 1 : sig == 2 ? 3 : sig == 9 ? 2 : -1;
        if (sys == 1) ind = sig == 0 ? 0 : sig == 1 ? 1 : -1;
        if (ind < 0) continue;

        const bool cycles = (o->flags & GNSS_OBS_SIG_CYCLES) != 0;
        const double wl = GnssWavelength(sys, frq, sys == 1 ? e->glo_channel : 0);
        uint8_t f = RTCM_OBS_PR;
        double phase = 0, dop = 0;
        uint16_t lock = 0;
        int16_t aux = 0;
        if (o->flags & GNSS_OBS_SIG_PHASE) {
            // Phase already in metres is taken as is, with lock time turned from ms into whole
            // seconds capped at 65535 and aux from the arc; phase in cycles is scaled by the
            // wavelength and keeps lock time and aux at 0.
            if (!cycles) {
                phase = o->phase + clk;
                f |= RTCM_OBS_PHASE;
                const double sec = o->lock_time * 0.001;
                lock = static_cast<uint16_t>(sec > 65535 ? 65535 : sec);
                aux = static_cast<int16_t>(o->arc);
            } else if (wl > 0) {
                phase = o->phase * wl + clk;
                f |= RTCM_OBS_PHASE;
            }
        }
        if (o->flags & GNSS_OBS_SIG_DOPPLER) {
            if (!cycles) {
                dop = o->doppler;
                f |= RTCM_OBS_DOPPLER;
            } else if (wl > 0) {
                dop = o->doppler * wl;
                f |= RTCM_OBS_DOPPLER;
            }
        }
        // A C/N0 of 0 counts as absent, so no CNR flag is set for it.
        const double cnr = (o->flags & GNSS_OBS_SIG_CNO) ? o->cno : 0.0;
        if (cnr != 0) f |= RTCM_OBS_CNR;
        *flags = f;
        if (frq == 0) {
            e->l1_code_ind = static_cast<uint8_t>(ind);
            e->l1_pseudorange = o->code + clk;
            e->l1_phase = phase;
            e->l1_lock_time = lock;
            e->l1_aux = aux;
            e->l1_cnr = cnr;
            e->l1_doppler = dop;
        } else {
            e->l2_code_ind = static_cast<uint8_t>(ind);
            e->l2_pseudorange = o->code + clk;
            e->l2_phase = phase;
            e->l2_lock_time = lock;
            e->l2_aux = aux;
            e->l2_cnr = cnr;
            e->l2_doppler = dop;
        }
    }
    // The count of satellite entries, including ones whose bands stayed empty.
    return obs->num_sats;
}

// ------------------------------------------------------------ MSM -> epoch

namespace {

// Satellite numbers an MSM record may carry per system: from the first
// number of the system on; GPS and BeiDou up to 63, GLONASS 24 and Galileo
// 52, the other systems their whole slot range.
constexpr int last_of_slots(int sys) { return GNSS_FIRST_PRN[sys] + GNSS_SAT_COUNT[sys] - 1; }
constexpr int kLastNumber[GNSS_SYS_COUNT] = {
    63, 24, 52, last_of_slots(GNSS_SYS_SBAS), last_of_slots(GNSS_SYS_QZSS), 63, last_of_slots(GNSS_SYS_IRNSS)};

bool number_in_system(int sys, int prn) { return prn >= GNSS_FIRST_PRN[sys] && prn <= kLastNumber[sys]; }

// Epoch slot of a satellite number; SBAS and QZSS satellites are also taken
// by the numbers 1 to 39. -1 for a number outside its system.
int slot_of(int sys, int prn) {
    if (sys < 0 || sys >= GNSS_SYS_COUNT) return -1;
    // SBAS and QZSS also take numbers 1 to 39 as slots: number 5 gives slot 4.
    if ((sys == GNSS_SYS_SBAS || sys == GNSS_SYS_QZSS) && prn >= 1 && prn <= 39) return prn - 1;
    return number_in_system(sys, prn) ? prn - GNSS_FIRST_PRN[sys] : -1;
}

// GLONASS frequency channel of a satellite from the ephemeris store; when no 'R' control exists,
// an empty set is added and the lookup is tried once more. Values outside GLO_CHN_MIN to
// GLO_CHN_MAX give GLO_CHN_UNKNOWN.
int glo_channel_from(Eph_Gnss_Ctls* eph, int prn, double sow, int week) {
    if (!eph) return GLO_CHN_UNKNOWN;
    Eph_Control* ctl = kx_eph_gnss_get_be_ctl(eph, 'R', 0);
    if (!ctl) {
        kx_eph_gnss_add_eph_set(eph, 'R', 1, 0, 0, nullptr, sow, static_cast<uint16_t>(week), 0, 0, nullptr);
        ctl = kx_eph_gnss_get_be_ctl(eph, 'R', 0);
    }
    if (!ctl) return GLO_CHN_UNKNOWN;
    const int ch = kx_eph_ctl_get_glo_frq(ctl, prn);
    return (ch >= GLO_CHN_MIN && ch <= GLO_CHN_MAX) ? ch : GLO_CHN_UNKNOWN;
}

}  // namespace

// Writes the cells of a decoded MSM record into the iterator's epoch, in metres for code and phase
// and m/s for Doppler. The record must be tagged in GPS time (TimeFrame 0), otherwise
// RTCM_ERR_TIMEFRAME is returned; every other path returns 0.
int RTCM_MSM_TO_KXOBS(const RTCM_MSM* m, GnssObsIter* it, int open_new, Eph_Gnss_Ctls* eph, const double* sta_xyz) {
    if (m->TimeFrame != 0) return RTCM_ERR_TIMEFRAME;
    if (!it || !it->epoch) return 0;
    const int sys = m->System;
    if (sys >= GNSS_SYS_COUNT) return 0;
    // open_new starts a new epoch at the record time; without it the signals are added to the
    // current epoch, as for the further records of one epoch.
    if (open_new) {
        ObsResetEpoch(it);
        GnssObsSetEpochTime(static_cast<int16_t>(m->EpochWeek), m->EpochTime, it->epoch->time);
        if (it->control) GnssObsSetEpochMode(it->control, 4);
    }
    const bool intms = (m->ContentMask & RTCM_MSM_CM_INTMS) != 0;
    // The station position passed in takes precedence over the iterator's station.
    const double* sta = sta_xyz ? sta_xyz : (it->station ? it->station->xyz : nullptr);
    const int nsat = std::min<int>(m->NoOfSatellites, RTCM_MSM_MAX_SATS);
    const int nsig = std::min<int>(m->NoOfSignals, RTCM_MSM_MAX_SIGS);

    for (int k = 0; k < nsat; ++k) {
        const RTCM_MSM_SAT& s = m->Sat[k];
        double n_ms = 0;
        if (!intms) {
            // The whole milliseconds come from the geometric range.
            if (!eph || !sta || !number_in_system(sys, s.Prn)) continue;
            Eph_SvState st{};
            if (kx_eph_gnss_sv_state(eph, sys, s.Prn, m->EpochWeek, 1, &st, m->EpochTime) != 0) continue;
            const double d[3] = {st.pos[0] - sta[0], st.pos[1] - sta[1], st.pos[2] - sta[2]};
            const double rho = gnss::norm3(d);
            // Whole milliseconds from the geometric range less the satellite clock: a range of 21
            // 000 000 m with a rough range of 15 000 m and no clock bias gives 20 985 000 / 299
            // 792.458 = 69.998, so 70 ms.
            n_ms = std::floor((rho - s.RoughRange - GNSS_SPEED_OF_LIGHT * st.clk_bias) / kMsRange + 0.5);
            // A result of 0 ms is taken as unusable and the satellite is dropped.
            if (n_ms == 0) continue;
        }
        const int slot = slot_of(sys, s.Prn);
        for (int j = 0; j < nsig; ++j) {
            const RTCM_MSM_CELL& c = s.Cell[j];
            if (!(c.Valid & (RTCM_MSM_VALID_CODE | RTCM_MSM_VALID_PHASE))) continue;
            // A negative slot only gets this far with integer milliseconds, as the range path
            // already checks the number.
            if (slot < 0) continue;
            int frq = -1, sig = -1;
            // Reserved rows give -1 and out-of-table ids 0, so only fully mapped signals are
            // written.
            if (RTCM_MsmSignalIndices(sys, c.SignalId, &frq, &sig) != 1) continue;
            int ins = 0;
            // The signal record is created if needed; ins reports whether the satellite itself was
            // new.
            if (GnssObsSelectSig(it, 1, sys, slot, frq, sig, &ins) != 0) continue;
            GnssObsSatRec* sr = GnssObsSatObs(it);
            // A GLONASS channel is filled in for a new satellite or one still unknown, from the
            // record if in range, else from ephemeris.
            if (sys == 1 && ((ins & GNSS_OBS_INS_SAT) || sr->glo_chn == GLO_CHN_UNKNOWN)) {
                int ch = GLO_CHN_UNKNOWN;
                if (s.GloChannel >= GLO_CHN_MIN && s.GloChannel <= GLO_CHN_MAX)
                    ch = s.GloChannel;
                else
                    ch = glo_channel_from(eph, s.Prn, m->EpochTime, m->EpochWeek);
                sr->glo_chn = static_cast<int8_t>(ch);
            }
            GnssObsSigRec* o = GnssObsSigObs(it);
            // Every field is reset first, so values left from an earlier message do not survive
            // when a flag is absent.
            o->flags = 0;
            o->code = o->phase = 0;
            o->doppler = o->cno = 0;
            if (c.Valid & RTCM_MSM_VALID_CODE) {
                o->code = c.PseudoRange + n_ms * kMsRange;
                o->flags |= GNSS_OBS_SIG_CODE;
            }
            if (c.Valid & RTCM_MSM_VALID_PHASE) {
                // Phase is stored in metres and the cycles flag is not set, so readers take it as
                // metres.
                o->phase = c.PhaseRange + n_ms * kMsRange;
                o->flags |= GNSS_OBS_SIG_PHASE;
                if (c.HalfCycle) o->flags |= GNSS_OBS_SIG_HALF_CYCLE;
            }
            o->lock_time = c.LockTime;
            if (c.Valid & RTCM_MSM_VALID_CNR) {
                o->cno = static_cast<float>(c.Cnr);
                o->flags |= GNSS_OBS_SIG_CNO;
            }
            if (c.Valid & RTCM_MSM_VALID_RATE) {
                o->doppler = static_cast<float>(c.PhaseRangeRate);
                o->flags |= GNSS_OBS_SIG_DOPPLER;
            }
        }
    }
    return 0;
}
