// Observation epochs to and from MSM and legacy records: the 64-cell split,
// time tags, rough ranges, GLONASS channels, round trips within the
// resolution of each message, and the recordings through an epoch.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rtcm3_eph_test_util.h"
#include "rtcm3_msm_test_util.h"

namespace {

using namespace rtcm3_test;

// Exercises the conversion of observation epochs into MSM and legacy 1004/1012 records and back,
// through encoded frames. Each test fills an Epoch fixture and builds a record with
// RTCM_KXOBS_TO_RTCM3MSM or RTCM_KXOBS_TO_RTCMOBS. It encodes the record with RTCM_MSM_TO_1xxx or
// RTCM_OBS_TO_10xx and decodes it again. It then feeds the result into a fresh epoch with
// RTCM_MSM_TO_KXOBS and compares against tolerances derived from each message's resolution.
// Decoded MSM records must pass through to_gps_time first, because RTCM_MSM_TO_KXOBS rejects a
// record whose TimeFrame is 1. The recording tests skip themselves when their data files are
// absent.
constexpr double kC = 299792458.0;
// GPS week given to every fixture by default and to to_gps_time when looking up the GPS-UTC leap
// seconds.
constexpr int kWeek = 2240;

// One epoch with its cursor.
struct Epoch {
    // Cursor into the one epoch slot this fixture owns; the constructor sets its epoch and time
    // pointers.
    GnssObsIter it{};
    // The epoch is reset before its time is written, so the time set here is the one the epoch
    // keeps.
    Epoch(int week = kWeek, double sec = 345600.0) {
        GnssObsNewIter(&it, nullptr, nullptr, nullptr);
        EXPECT_EQ(ObsResetEpoch(&it), 0);
        GnssObsSetEpochTime(static_cast<int16_t>(week), sec, it.epoch->time);
    }
    // Copying is deleted so the slot is freed exactly once, by the one owner.
    ~Epoch() { ObsFreeEpochSlot(&it, nullptr); }
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;

    // Selects with a create flag of 1, so a missing signal is added, and returns nullptr if
    // selection fails. It marks the satellite with GNSS_OBS_SAT_REF_RANGE and stores the GLONASS
    // channel only for system 1; every other system gets 0.
    GnssObsSigRec* sig(int sys, int slot, int frq, int sig, int glo_chn = 0) {
        if (GnssObsSelectSig(&it, 1, sys, slot, frq, sig) != 0) return nullptr;
        GnssObsSatRec* s = GnssObsSatObs(&it);
        s->flags |= GNSS_OBS_SAT_REF_RANGE;
        s->glo_chn = static_cast<int8_t>(sys == 1 ? glo_chn : 0);
        return GnssObsSigObs(&it);
    }
    // A full signal: code, phase (m), Doppler, C/N0.
    void full(int sys, int slot, int frq, int sg, double range, int glo_chn = 0) {
        GnssObsSigRec* o = sig(sys, slot, frq, sg, glo_chn);
        ASSERT_NE(o, nullptr);
        o->code = range;
        o->phase = range + 3.1 * (frq + 1);
        o->doppler = static_cast<float>(-812.34567 + slot);
        o->cno = 44.3125f;
        o->lock_time = 100000 + 1000 * static_cast<uint32_t>(slot);
        o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER | GNSS_OBS_SIG_CNO;
    }
    // Uses a create flag of 0, so it only looks up and never adds a signal.
    GnssObsSigRec* find(int sys, int slot, int frq, int sg) {
        return GnssObsSelectSig(&it, 0, sys, slot, frq, sg) == 0 ? GnssObsSigObs(&it) : nullptr;
    }
};

// Starts from a zeroed buffer of the largest frame size and shrinks it to the encoded length only
// on success. On failure the full buffer stays and the negative or zero code is returned.
int encode(RTCM_MSM* m, Bytes* out) {
    out->assign(RTCM3_MAX_FRAME, 0);
    const int n = RTCM_MSM_TO_1xxx(m, out->data());
    if (n > 0) out->resize(static_cast<size_t>(n));
    return n;
}

// Example: with GNSS_FIRST_PRN[sys] equal to 1, PRN 22 maps to slot 21.
int slot_index(int sys, int prn) { return prn - GNSS_FIRST_PRN[sys]; }

// A decoded record's epoch from its system's time into GPS time.
void to_gps_time(RTCM_MSM* m, int gps_week) {
    double t = m->EpochTime;
    if (m->System == 1) t = t - 10800.0 + TLWLeapSec_GetGpsUtc(gps_week, t);
    if (m->System == 5) t += 14.0;
    int w = gps_week;
    // Folds in both directions. A BeiDou tag of 604795 becomes 604809, so n = 1, the week grows by
    // one and t = 9. A tag of -5 gives n = -1, week - 1 and t = 604795.
    if (t < 0 || t >= 604800.0) {
        const double n = std::floor(t / 604800.0);
        w += static_cast<int>(n);
        t -= n * 604800.0;
    }
    m->EpochWeek = static_cast<uint16_t>(w);
    m->EpochTime = t;
    m->TimeFrame = 0;
}

// 22 satellites with 3 signals each make 66 cells, over the 64-cell MSM limit. The first record
// takes 21 satellites (63 cells) and sets the multiple-message bit; the counter then carries the
// remaining satellite into the next call.
TEST(MsmEpoch, SixtyFourCellSplit) {
    Epoch e;
    // Frequency 2 uses signal 1 and the other frequencies signal 0, giving three distinct signals
    // per satellite.
    for (int s = 0; s < 22; ++s)
        for (int f = 0; f < 3; ++f) e.full(0, s, f, f == 2 ? 1 : 0, 2.0e7 + 1e5 * s);
    auto m = new_msm();
    int counter = 0;
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, 0, nullptr, 2, 23, 0, 1, 0, 0x2, 0x4000, &counter), 0);
    EXPECT_EQ(m->NoOfSatellites, 21);
    EXPECT_EQ(m->NoOfSignals, 3);
    EXPECT_EQ(m->MultipleMessageBit, 1);
    EXPECT_EQ(counter, 21);
    EXPECT_EQ(m->Sat[20].Prn, 21);
    Bytes f;
    EXPECT_GT(encode(m.get(), &f), 0);
    // The same counter is passed again, so this call resumes at PRN 22, sends it as the last
    // record of the epoch and resets the counter to 0.
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, 0, nullptr, 2, 23, 0, 1, 0, 0x2, 0x4000, &counter), 0);
    EXPECT_EQ(m->NoOfSatellites, 1);
    EXPECT_EQ(m->Sat[0].Prn, 22);
    EXPECT_EQ(m->MultipleMessageBit, 0);
    EXPECT_EQ(counter, 0);
    EXPECT_GT(encode(m.get(), &f), 0);

    // Without a counter: 21 satellites and -10; the record stays encodable.
    EXPECT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, 0, nullptr, 2, 127, 0, 1, 0, 0x2, 0x4000, nullptr),
              RTCM_MSM_REDUCED);
    EXPECT_EQ(m->NoOfSatellites, 21);
    EXPECT_EQ(__builtin_popcountll(m->SatelliteMask), 21);
    EXPECT_GT(encode(m.get(), &f), 0);

    // The reduction report.
    testing::internal::CaptureStdout();
    counter = 0;
    // The report goes to stdout and must match the text exactly, naming the skipped satellite as
    // G22.
    KXObs2MSM(m.get(), &e.it, 0, nullptr, 2, 23, 0, 1, 0, 0x2, 0x4000, &counter, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out,
        "KXObs2MSM: too many SVs*SIGs (22*3>64) for MSM, reducing GPS NoOfSatellites from 22 to 21, skipping SVs: "
        "G22 for another MSM\n");
}

TEST(MsmEpoch, SelectionRoughRangesAndChannels) {
    // An epoch 5 s before the end of the week makes the GLONASS and BeiDou time tags cross the
    // week boundary.
    Epoch e(kWeek, 604795.0);
    e.full(0, 4, 0, 0, 2.1e7);
    // A satellite whose only signal has phase but no code.
    GnssObsSigRec* o = e.sig(0, 6, 1, 6);
    o->phase = 2.2e7 + 0.5;
    o->flags = GNSS_OBS_SIG_PHASE;
    // A satellite with only a signal without MSM id ("1N"), one excluded
    // by its status, one by the exclusion record.
    e.sig(0, 8, 0, 5)->flags = GNSS_OBS_SIG_CODE;
    e.full(0, 9, 0, 0, 2.3e7);
    GnssObsSatObs(&e.it)->flags |= GNSS_OBS_SAT_EXCLUDED;
    e.full(0, 10, 0, 0, 2.3e7);
    GnssObsExclusionMasks ex{};
    ex.sat[0] = 1ull << 10;

    auto m = new_msm();
    // Three satellites remain: PRN 5, PRN 7 (phase only) and PRN 9. PRN 9 stays with no cells
    // because its only signal has no MSM id. PRN 10 is dropped by its status flag and PRN 11 by
    // bit 10 of the exclusion record.
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, 0, &ex, 2, 127, 1, 1, 0, 0x2, 0x4000, nullptr), 0);
    ASSERT_EQ(m->NoOfSatellites, 3);
    EXPECT_EQ(m->Sat[1].Prn, 7);
    // With no code, the rough range must come from the phase, within 150 m of it.
    EXPECT_NEAR(m->Sat[1].RoughRange, 2.2e7, 150);
    EXPECT_EQ(m->Sat[1].Cell[0].Valid, RTCM_MSM_VALID_PHASE);
    EXPECT_EQ(m->Sat[2].Prn, 9);
    EXPECT_EQ(m->Sat[2].NoOfCells, 0);
    EXPECT_EQ(m->DivFreeSmoothingIndicator, 1);
    EXPECT_EQ(m->SmoothingInterval, 7);
    Bytes f;
    ASSERT_GT(encode(m.get(), &f), 0);
    auto d = new_msm();
    ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0);
    EXPECT_NEAR(d->Sat[1].Cell[1].PhaseRange, 2.2e7 + 0.5, 1e-3);  // not against a rough range of 0

    // Time tags of GLONASS and BeiDou.
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, 1, nullptr, 2, 127, 1, 1, 0, 0x2, 0x4000, nullptr), 0);
    EXPECT_EQ(m->TimeFrame, 1);
    EXPECT_EQ(m->EpochWeek, kWeek + 1);
    EXPECT_DOUBLE_EQ(m->EpochTime, 10777.0);
    Epoch b(kWeek, 5.0);
    // BeiDou time is 5 - 14 = -9 s, which folds back one week to 604791. The week number is also
    // moved by the 1356-week offset the expectation uses.
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &b.it, 5, nullptr, 2, 127, 1, 1, 0, 0x2, 0x4000, nullptr), 0);
    EXPECT_EQ(m->EpochWeek, kWeek - 1356 - 1);
    EXPECT_DOUBLE_EQ(m->EpochTime, 604791.0);

    // GLONASS phase in cycles with the channel unknown: code, C/N0, lock.
    Epoch g;
    // With the channel unknown, a phase in cycles cannot be turned into metres. Phase and the
    // Doppler rate are therefore left invalid, while code, C/N0 and lock time still go out.
    o = g.sig(1, 2, 0, 0, GLO_CHN_UNKNOWN);
    o->code = 2.0e7;
    o->phase = 1.0e8;
    o->doppler = 1000;
    o->cno = 40;
    o->lock_time = 5000;
    o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER | GNSS_OBS_SIG_CNO | GNSS_OBS_SIG_CYCLES;
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &g.it, 1, nullptr, 2, 127, 1, 1, 0, 0x2, 0x4000, nullptr), 0);
    EXPECT_EQ(m->Sat[0].Cell[0].Valid, RTCM_MSM_VALID_CODE | RTCM_MSM_VALID_CNR);
    EXPECT_EQ(m->Sat[0].Cell[0].LockTime, 5000u);
    EXPECT_EQ(m->Sat[0].ExtSatInfo, 15);

    // A range of 255 ms or more is sent as invalid, not wrapped into a
    // shorter valid-looking one. So is a rough rate beyond 14 bits, with the fine rates.
    Epoch far;
    // 266 ms of range is about 7.97e7 m, beyond the 255 ms the whole-millisecond field allows.
    far.full(0, 3, 0, 0, 266.0 * kC / 1000);
    far.find(0, 3, 0, 0)->doppler = 70000.0f;
    ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &far.it, 0, nullptr, 2, 127, 0, 1, 0, 0x2, 0x4000, nullptr), 0);
    ASSERT_GT(encode(m.get(), &f), 0);
    d = new_msm();
    ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0);
    EXPECT_EQ(d->Sat[0].IntegerMs, RTCM_MSM_INVALID_INTMS);
    EXPECT_EQ(d->Sat[0].Cell[0].Valid & (RTCM_MSM_VALID_CODE | RTCM_MSM_VALID_PHASE | RTCM_MSM_VALID_RATE), 0);
    EXPECT_EQ(d->Sat[0].RoughRangeRateRaw, RTCM_MSM_INVALID_ROUGH_RATE);
}

// Epoch -> MSM record -> frame -> record -> epoch, per MSM type 4-7.
TEST(MsmEpoch, RoundTripWithinResolution) {
    for (int type = 4; type <= 7; ++type) {
        for (int sys : {0, 1, 2, 4, 5, 6}) {
            Epoch e(kWeek, 345600.123);
            // At most two frequencies per system, so every system yields a comparable number of
            // cells.
            const int nfrq = GNSS_FRQ_COUNT[sys] > 2 ? 2 : GNSS_FRQ_COUNT[sys];
            for (int s = 0; s < 8; ++s)
                for (int f = 0; f < nfrq; ++f) {
                    int sg = 0;
                    while (sg < GNSS_MAX_SIG && RTCM_MsmSignalIdOf(sys, f, sg) <= 0) ++sg;
                    if (sg == GNSS_MAX_SIG) continue;
                    // GLONASS channels run from -7 for slot 0 to 0 for slot 7, so the channel
                    // check below can recompute them from the slot.
                    e.full(sys, s, f, sg, 2.0e7 + 1.234567e5 * s + 0.3 * f, sys == 1 ? s - 7 : 0);
                }
            auto m = new_msm();
            ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, sys, nullptr, 2, RTCM_MSM_CONTENT[type - 1], 0, 1, 0, 0x2,
                                             0x4000, nullptr),
                      0);
            Bytes f;
            ASSERT_GT(encode(m.get(), &f), 0);
            auto d = new_msm();
            ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0);
            to_gps_time(d.get(), kWeek);
            // The time of 0 is overwritten by the decoded record; the check below expects
            // 345600.123 again.
            Epoch back(kWeek, 0);
            ASSERT_EQ(RTCM_MSM_TO_KXOBS(d.get(), &back.it, 1, nullptr, nullptr), 0);
            EXPECT_NEAR(back.it.epoch->time->seconds, 345600.123, 0.0005) << sys << "/" << type;
            const bool ext = type >= 6;
            // The tolerance is half the fine-range step. For MSM4/5: 2^-25 ms × c/1000 ≈ 0.0089 m.
            // For MSM6/7: 2^-30 ms ≈ 0.00028 m.
            const double pr_tol = (ext ? std::ldexp(1.0, -30) : std::ldexp(1.0, -25)) * kC / 1000 + 1e-6;
            // For phase, half the step: 2^-30 ms ≈ 0.00028 m for MSM4/5 and 2^-32 ms ≈ 0.00007 m
            // for MSM6/7.
            const double ph_tol = (ext ? std::ldexp(1.0, -32) : std::ldexp(1.0, -30)) * kC / 1000 + 1e-6;
            int cells = 0;
            int s = -1, v = -1, fq = -1, sg = -1;
            while (GnssObsNextSysSatFrqSig(&e.it, &s, &v, &fq, &sg) == 0) {
                const GnssObsSigRec a = *GnssObsSigObs(&e.it);
                const GnssObsSigRec* b = back.find(s, v, fq, sg);
                ASSERT_NE(b, nullptr) << sys << "/" << type << " sat " << v;
                ++cells;
                const std::string w = std::to_string(sys) + "/" + std::to_string(type);
                EXPECT_NEAR(b->code, a.code, pr_tol) << w;
                EXPECT_NEAR(b->phase, a.phase, ph_tol) << w;
                // Only MSM5 and MSM7 carry fine Doppler, so only they are expected to bring it
                // back.
                if (type == 5 || type == 7) {
                    EXPECT_NEAR(b->doppler, a.doppler, 0.00005 + 1e-4) << w;  // the epoch holds floats
                    EXPECT_TRUE(b->flags & GNSS_OBS_SIG_DOPPLER);
                }
                // C/N0 was set to 44.3125. The 1 dB-Hz step of MSM4/5 rounds it by 0.3125, within
                // 0.5; MSM6/7 keep it within 1/32.
                EXPECT_NEAR(b->cno, a.cno, ext ? 1.0 / 32 : 0.5) << w;
                // Lock time is sent as an indicator that never exceeds the true time. The 2.1 and
                // 1.1 factors bound how coarse that indicator may be for each message kind.
                EXPECT_LE(b->lock_time, a.lock_time);
                EXPECT_GE(b->lock_time * (ext ? 1.1 : 2.1), a.lock_time) << w;
                // The channel only comes back where extended satellite information is sent, in
                // MSM5 and MSM7.
                if (sys == 1 && (type == 5 || type == 7)) {
                    EXPECT_EQ(GnssObsSatObs(&back.it)->glo_chn, v - 7);
                }
            }
            // More than 7 cells means every one of the 8 satellites contributed at least one cell.
            EXPECT_GT(cells, 7) << sys << "/" << type;
        }
    }
}

TEST(MsmEpoch, RoughRateIsTheNearestWholeMetrePerSecond) {
    // The first Doppler of a satellite gives its rough rate, to the nearest
    // whole m/s; every other signal within the fine field (+-1.6383 m/s) of
    // it keeps its Doppler through MSM5 and MSM7 and back.
    struct Case {
        double first;
        int rough;
    } const cases[] = {{-259.37, -259}, {-216.66, -217}, {-0.6, -1}, {-0.4, 0}, {259.37, 259}, {216.66, 217}};
    // Offsets from the rough rate, all within the fine-field span of ±1.6383 m/s.
    const double spread[] = {-1.5, -0.6498, 0.75, 1.5};
    for (int type : {5, 7}) {
        for (int sys : {0, 5}) {
            for (const Case& c : cases) {
                const std::string w =
                    std::to_string(sys) + "/MSM" + std::to_string(type) + " first " + std::to_string(c.first);
                Epoch e;
                int n = 0;
                // Up to five signals of slot 3, taken across frequencies in signal order. Only
                // those with an MSM id are used.
                for (int f = 0; f < GNSS_FRQ_COUNT[sys] && n < 5; ++f)
                    for (int sg = 0; sg < GNSS_MAX_SIG && n < 5; ++sg) {
                        if (RTCM_MsmSignalIdOf(sys, f, sg) <= 0) continue;
                        GnssObsSigRec* o = e.sig(sys, 3, f, sg);
                        ASSERT_NE(o, nullptr) << w;
                        o->code = 2.2e7 + f;
                        o->phase = 2.2e7 + 0.5 * f;
                        // The first signal sets the rough rate; the others sit at rough + spread.
                        // For first = -259.37, rough -259 gives -260.5, -259.6498, -258.25 and
                        // -257.5.
                        o->doppler = static_cast<float>(n == 0 ? c.first : c.rough + spread[n - 1]);
                        o->cno = 40.0f;
                        o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_DOPPLER | GNSS_OBS_SIG_CNO;
                        ++n;
                    }
                ASSERT_EQ(n, 5) << w;
                auto m = new_msm();
                ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, sys, nullptr, 2, RTCM_MSM_CONTENT[type - 1], 0, 1, 0,
                                                 0x2, 0x4000, nullptr),
                          0);
                EXPECT_EQ(m->Sat[0].RoughRangeRateRaw, c.rough) << w;
                Bytes f;
                ASSERT_GT(encode(m.get(), &f), 0) << w;
                auto d = new_msm();
                ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), f.data(), nullptr), 0) << w;
                to_gps_time(d.get(), kWeek);
                Epoch back(kWeek, 0);
                ASSERT_EQ(RTCM_MSM_TO_KXOBS(d.get(), &back.it, 1, nullptr, nullptr), 0) << w;
                int s = -1, v = -1, fq = -1, sg = -1;
                while (GnssObsNextSysSatFrqSig(&e.it, &s, &v, &fq, &sg) == 0) {
                    const GnssObsSigRec a = *GnssObsSigObs(&e.it);
                    const GnssObsSigRec* b = back.find(s, v, fq, sg);
                    ASSERT_NE(b, nullptr) << w;
                    EXPECT_TRUE(b->flags & GNSS_OBS_SIG_DOPPLER) << w << " doppler " << a.doppler;
                    EXPECT_NEAR(b->doppler, a.doppler, 0.00005 + 1e-4) << w;
                }
            }
        }
    }
}

TEST(MsmEpoch, DecodedRecordsIntoTheEpoch) {
    auto m = new_msm();
    m->TimeFrame = 1;
    Epoch e;
    // TimeFrame 1 is refused before the iterator is used, since it is refused even with a null
    // iterator.
    EXPECT_EQ(RTCM_MSM_TO_KXOBS(m.get(), &e.it, 1, nullptr, nullptr), RTCM_ERR_TIMEFRAME);
    EXPECT_EQ(RTCM_MSM_TO_KXOBS(m.get(), nullptr, 1, nullptr, nullptr), RTCM_ERR_TIMEFRAME);
    m->TimeFrame = 0;
    // With TimeFrame 0, an empty record and a null iterator succeed.
    EXPECT_EQ(RTCM_MSM_TO_KXOBS(m.get(), nullptr, 1, nullptr, nullptr), 0);

    // BeiDou 64 and SBAS satellites are left out; MSM1-3 without
    // ephemerides too.
    for (int sys : {5, 3}) {
        m = new_msm();
        m->System = static_cast<uint8_t>(sys);
        m->ContentMask = 23;
        m->NoOfSatellites = 1;
        m->NoOfSignals = 1;
        // BeiDou PRN 64 and SBAS PRN 120 are the satellites expected to be left out, so no system
        // bit may appear.
        m->Sat[0].Prn = static_cast<uint8_t>(sys == 5 ? 64 : 120);
        m->Sat[0].Cell[0].SignalId = sys == 5 ? 2 : 2;
        m->Sat[0].Cell[0].Valid = 1;
        m->Sat[0].Cell[0].PseudoRange = 2e7;
        Epoch x;
        EXPECT_EQ(RTCM_MSM_TO_KXOBS(m.get(), &x.it, 1, nullptr, nullptr), 0);
        EXPECT_EQ(x.it.epoch->header->sys_mask, 0);
        // A content mask of 3 with no ephemeris collection, for the MSM1-3 case the comment names,
        // must also leave the epoch without any system.
        m->ContentMask = 3;
        m->System = 0;
        m->Sat[0].Prn = 5;
        EXPECT_EQ(RTCM_MSM_TO_KXOBS(m.get(), &x.it, 1, nullptr, nullptr), 0);
        EXPECT_EQ(x.it.epoch->header->sys_mask, 0);
    }
}

// Each case puts L1 signal 0 (1C) and/or signal 2 (1W) on GPS slot 4. It then checks which one
// feeds the L1 field and its code indicator.
TEST(LegacyEpoch, SelectionAndClockTerm) {
    struct Case {
        const char* what;
        bool with_excl;
        std::vector<int> l1_sigs;
        int want_ind;
    } cases[] = {
        {"built-in: only 1C on L1", false, {0, 2}, 0},
        {"1C and 1W let through: 1C first", true, {0, 2}, 0},
        {"1W alone", true, {2}, 1},
    };
    for (const Case& c : cases) {
        // An epoch time 0.4 ms past a whole second is what the clock term below is measured
        // against.
        Epoch e(kWeek, 100.0004);
        for (int sg : c.l1_sigs) e.full(0, 4, 0, sg, 2.1e7 + sg);
        GnssObsExclusionMasks ex{};
        RTCM_OBS o{};
        ASSERT_EQ(RTCM_KXOBS_TO_RTCMOBS(&o, &e.it, 0, c.with_excl ? &ex : nullptr, nullptr, nullptr, 1, 0, 0, 1, 0, 0x2,
                                        0x4000),
                  1)
            << c.what;
        EXPECT_EQ(o.sats[0].l1_code_ind, c.want_ind) << c.what;
        EXPECT_DOUBLE_EQ(o.time, 100.0004);
        // The expected range moves by (100.0 - 100.0004) s × c ≈ -119.9 m. This clock term is
        // worked out from 100.0 s, while the record time still holds 100.0004.
        const double clk = (100.0 - 100.0004) * kC;
        EXPECT_NEAR(o.sats[0].l1_pseudorange, 2.1e7 + c.l1_sigs[0] + clk, 1e-6) << c.what;
    }
    // A null record and a null iterator give a count of 0 rather than a failure.
    EXPECT_EQ(RTCM_KXOBS_TO_RTCMOBS(nullptr, nullptr, 2, nullptr, nullptr, nullptr, 1, 0, 0, 1, 0, 0, 0), 0);

    // A lock time beyond the 16-bit seconds stays at the top, not wrapped.
    Epoch e(kWeek, 100.0);
    e.full(0, 4, 0, 0, 2.1e7);
    e.find(0, 4, 0, 0)->lock_time = 100000000;  // 100000 s
    RTCM_OBS o{};
    ASSERT_EQ(RTCM_KXOBS_TO_RTCMOBS(&o, &e.it, 0, nullptr, nullptr, nullptr, 1, 1, 0, 1, 0, 0x2, 0x4000), 1);
    // 65535 is the top of the 16-bit field.
    EXPECT_EQ(o.sats[0].l1_lock_time, 65535);
}

TEST(LegacyEpoch, RoundTripThrough1004And1012) {
    Epoch e(kWeek, 345600.0);
    for (int s = 0; s < 10; ++s) {
        e.full(0, s, 0, 0, 2.0e7 + 1.1e5 * s);
        e.full(0, s, 1, 2, 2.0e7 + 1.1e5 * s + 3.7);
        e.full(1, s, 0, 0, 2.0e7 + 1.3e5 * s, s - 7);
        e.full(1, s, 1, 1, 2.0e7 + 1.3e5 * s + 2.9, s - 7);
    }
    for (int sys : {0, 1}) {
        RTCM_OBS o{};
        // The return value is the number of satellites written, here all 10 of the system.
        ASSERT_EQ(RTCM_KXOBS_TO_RTCMOBS(&o, &e.it, sys, nullptr, nullptr, nullptr, 1, 1, 0, 1, 0, 0x2, 0x4000), 10);
        uint8_t buf[RTCM3_MAX_FRAME];
        ASSERT_GT(sys == 0 ? RTCM_OBS_TO_1004(&o, buf) : RTCM_OBS_TO_1012(&o, buf), 0);
        RTCM_OBS d{};
        ASSERT_EQ(RTCM_10xx_TO_OBS(&d, buf), 0);
        for (int i = 0; i < 10; ++i) {
            const GnssObsSigRec* l1 = e.find(sys, i, 0, 0);
            const GnssObsSigRec* l2 = e.find(sys, i, 1, sys == 0 ? 2 : 1);
            // 0.02 m is the L1 pseudorange step of the legacy messages, so half of it bounds the
            // error.
            EXPECT_NEAR(d.sats[i].l1_pseudorange, l1->code, 0.01 + 1e-6);
            EXPECT_NEAR(d.sats[i].l1_phase, l1->phase, 0.0005 + 0.01);
            EXPECT_NEAR(d.sats[i].l2_pseudorange, l2->code, 0.03);
            EXPECT_NEAR(d.sats[i].l2_phase, l2->phase, 0.0005 + 0.01);
            // 44.3125 dB-Hz comes back as 44.25 on the 0.25 dB-Hz grid.
            EXPECT_NEAR(d.sats[i].l1_cnr, 44.25, 0.001);
            // The expected L2 code indicators follow from signal 2 on GPS L2 and signal 1 on
            // GLONASS L2.
            EXPECT_EQ(d.sats[i].l2_code_ind, sys == 0 ? 3 : 1);
        }
    }
}

// Every MSM4-7 frame of the recordings through an epoch and back: the
// values that reach the epoch come back as they were decoded.
TEST(MsmEpochRecordings, DecodeEpochEncodeDecode) {
    const std::vector<Bytes> frames = recorded_msm_frames();
    if (frames.empty()) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    int checked = 0, glo_no_day = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto d = new_msm();
        ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), frames[i].data(), nullptr), 0);
        // MSM1-3 need ephemerides (below, through broadcast orbits). A
        // GLONASS epoch without its day (7) is taken as day 0.
        if (!(d->ContentMask & RTCM_MSM_CM_INTMS)) continue;
        const int sys = d->System;
        const uint8_t cm = d->ContentMask;
        const double sys_time = d->EpochTime;
        // The copy is converted to GPS time while d keeps the system time tag and cells for
        // comparison.
        auto g = std::make_unique<RTCM_MSM>(*d);
        to_gps_time(g.get(), kWeek);
        Epoch e(0, 0);
        ASSERT_EQ(RTCM_MSM_TO_KXOBS(g.get(), &e.it, 1, nullptr, nullptr), 0);
        auto m = new_msm();
        const int rc =
            RTCM_KXOBS_TO_RTCM3MSM(m.get(), &e.it, sys, nullptr, d->ReferenceStationID, cm, 0, 0, 0, 0, 0, nullptr);
        ASSERT_EQ(rc, 0);
        Bytes f;
        ASSERT_GT(encode(m.get(), &f), 0) << i;
        auto d2 = new_msm();
        ASSERT_EQ(RTCM_1xxx_TO_MSM(d2.get(), f.data(), nullptr), 0);
        // After the GPS-time detour, the time tag must come back in the system's own time exactly.
        EXPECT_DOUBLE_EQ(d2->EpochTime, sys_time) << i;
        // Every cell of the second decoding equals the first one's.
        int cells = 0;
        for (int k = 0; k < d2->NoOfSatellites; ++k) {
            const RTCM_MSM_SAT& b = d2->Sat[k];
            const RTCM_MSM_SAT* a = nullptr;
            for (int q = 0; q < d->NoOfSatellites; ++q)
                if (d->Sat[q].Prn == b.Prn) a = &d->Sat[q];
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(b.GloChannel, a->GloChannel);
            for (int j = 0; j < d2->NoOfSignals; ++j) {
                const RTCM_MSM_CELL& y = b.Cell[j];
                // CellRow holds the first signal in its highest bit. With 3 signals, j = 0 tests
                // bit 2 and j = 2 tests bit 0.
                if (!(b.CellRow & (1u << (d2->NoOfSignals - 1 - j)))) continue;
                const RTCM_MSM_CELL* x = nullptr;
                for (int q = 0; q < d->NoOfSignals; ++q)
                    if (a->Cell[q].SignalId == y.SignalId) x = &a->Cell[q];
                ASSERT_NE(x, nullptr);
                ++cells;
                const std::string w = "frame " + std::to_string(i) + " sat " + std::to_string(b.Prn) + " sig " +
                                      std::to_string(y.SignalId);
                ASSERT_EQ(y.Valid, x->Valid) << w;
                EXPECT_NEAR(y.PseudoRange, x->PseudoRange, 1e-6) << w;
                EXPECT_NEAR(y.PhaseRange, x->PhaseRange, 1e-6) << w;
                // The epoch keeps Doppler in single precision, which still
                // resolves 0.0001 m/s below 1024 m/s.
                EXPECT_NEAR(y.PhaseRangeRate, x->PhaseRangeRate, std::fabs(x->PhaseRangeRate) < 1024 ? 1e-6 : 1.5e-4)
                    << w;
                EXPECT_EQ(y.Cnr, x->Cnr) << w;
                EXPECT_EQ(y.LockTime, x->LockTime) << w;
                EXPECT_EQ(y.HalfCycle, x->HalfCycle) << w;
            }
        }
        // Cells lost on the way are only those the epoch cannot hold.
        int expected = 0;
        for (int k = 0; k < d->NoOfSatellites; ++k)
            for (int j = 0; j < d->NoOfSignals; ++j) {
                const RTCM_MSM_CELL& x = d->Sat[k].Cell[j];
                int fq, sg;
                if ((x.Valid & 3) && RTCM_MsmSignalIndices(sys, x.SignalId, &fq, &sg) == 1 &&
                    e.find(sys, slot_index(sys, d->Sat[k].Prn), fq, sg))
                    ++expected;
            }
        EXPECT_EQ(cells, expected) << i;
        ++checked;
        // A GLONASS day field of 7 marks a tag without its day.
        glo_no_day += d->System == 1 && (d->EpochTimeField >> 27) == 7;
    }
    std::printf("%d MSM4-7 frames through an epoch (%d GLONASS without day)\n", checked, glo_no_day);
    // More than 1000 frames guards against recordings that quietly yield almost nothing.
    EXPECT_GT(checked, 1000);
}

// MSM1-3 carry no whole milliseconds: the epoch takes them from the
// broadcast orbit and clock and the station position. The recorded MSM7
// observations of the Hiroshima station go through MSM1, MSM2 and MSM3 and
// come back within the resolution of each, with the recording's own
// ephemerides and its 1005 station position.
TEST(MsmEpochRecordings, Msm1To3ThroughBroadcastOrbits) {
    const rtcm3_eph_test::Recording& rec = rtcm3_eph_test::kRecordings[0];
    Bytes data;
    if (!read_file(testdata_path(rec.file), &data)) GTEST_SKIP() << rec.file << " absent";
    // The destructor frees the fit workspace and then the collection, even when an assertion
    // returns early.
    struct Collection {
        Eph_Gnss_Ctls* c = nullptr;
        ~Collection() {
            kx_eph_gnss_free_fit_ws(c);
            kx_eph_gnss_free_ctls(&c);
        }
    } owner;
    ASSERT_EQ(kx_eph_gnss_new_ctls(&owner.c, 0, "test", "rcv", 8), 0);
    Eph_Gnss_Ctls* col = owner.c;
    double sta[3] = {};
    std::vector<Bytes> msm7;
    for (const Bytes& f : scan_frames(data)) {
        const int msg = RTCM_PeekMsgNumber(f.data());
        int32_t sys = 0, type = 0;
        if (msg == 1005) {
            // Antenna reference point: X, Y, Z (38 bits, 0.1 mm) behind 34 bits.
            int64_t bp = 3;
            int32_t bi = 0;
            RTCM_GetBits64(f.data(), &bp, &bi, 34);
            for (int i = 0; i < 3; ++i) {
                sta[i] = RTCM_SignExtend64(RTCM_GetBits64(f.data(), &bp, &bi, 38), 38) * 1e-4;
                RTCM_GetBits(f.data(), &bp, &bi, 2);
            }
        } else if (rtcm3_eph_test::is_eph_msg(msg)) {
            rtcm3_eph_test::AnyEph e;
            char letter;
            int be;
            ASSERT_EQ(rtcm3_eph_test::decode_any(msg, f.data(), &e, &letter, &be), 0);
            // The PRN is read from the first 32-bit word of the decoded ephemeris.
            const int32_t prn = *reinterpret_cast<const int32_t*>(e.raw);
            const int rc = kx_eph_gnss_add_eph_set_x_xxx(col, letter, 1, static_cast<uint8_t>(be), prn, e.raw, rec.sow,
                                                         rec.week, 0, 0, nullptr, nullptr, nullptr, nullptr);
            // An ephemeris already stored, as repeated broadcasts give, is accepted like a new
            // one.
            ASSERT_TRUE(rc == 0 || rc == KX_EPH_ALREADY_STORED) << msg << " rc " << rc;
        } else if (RTCM_PeekMsmType(f.data(), &sys, &type) == 0 && type == 7) {
            msm7.push_back(f);
        }
    }
    // A position more than 6.3e6 m from the Earth's centre shows that a 1005 record was found and
    // read.
    ASSERT_GT(std::sqrt(sta[0] * sta[0] + sta[1] * sta[1] + sta[2] * sta[2]), 6.3e6);

    int compared = 0, skipped = 0, glo_channels = 0;
    for (size_t i = 0; i < msm7.size(); ++i) {
        auto d = new_msm();
        ASSERT_EQ(RTCM_1xxx_TO_MSM(d.get(), msm7[i].data(), nullptr), 0);
        const int sys = d->System;
        to_gps_time(d.get(), rec.week);
        Epoch a(0, 0);
        // Epoch a holds the MSM7 values, which each MSM1-3 round trip is compared against.
        ASSERT_EQ(RTCM_MSM_TO_KXOBS(d.get(), &a.it, 1, nullptr, nullptr), 0);
        for (int type = 1; type <= 3; ++type) {
            const std::string what =
                "frame " + std::to_string(i) + " MSM" + std::to_string(type) + " sys " + std::to_string(sys);
            auto m = new_msm();
            ASSERT_EQ(RTCM_KXOBS_TO_RTCM3MSM(m.get(), &a.it, sys, nullptr, 1, RTCM_MSM_CONTENT[type - 1], 0, 0, 0, 0, 0,
                                             nullptr),
                      0)
                << what;
            Bytes f;
            ASSERT_GT(encode(m.get(), &f), 0) << what;
            auto d2 = new_msm();
            ASSERT_EQ(RTCM_1xxx_TO_MSM(d2.get(), f.data(), nullptr), 0) << what;
            to_gps_time(d2.get(), rec.week);
            Epoch b(0, 0);
            // Only this step gets the collection and station position, from which the missing
            // whole milliseconds are rebuilt.
            ASSERT_EQ(RTCM_MSM_TO_KXOBS(d2.get(), &b.it, 1, col, sta), 0) << what;
            EXPECT_DOUBLE_EQ(b.it.epoch->time->seconds, a.it.epoch->time->seconds) << what;

            // The tolerance is half the 2^-24 ms range step and half the 2^-29 ms phase step of
            // MSM1-3.
            const double pr_tol = std::ldexp(1.0, -25) * kC / 1000 + 1e-6;
            const double ph_tol = std::ldexp(1.0, -30) * kC / 1000 + 1e-6;
            int s = -1, v = -1, fq = -1, sg = -1;
            while (GnssObsNextSysSatFrqSig(&a.it, &s, &v, &fq, &sg) == 0) {
                const GnssObsSigRec x = *GnssObsSigObs(&a.it);
                const int8_t chn = GnssObsSatObs(&a.it)->glo_chn;
                const int prn = v + GNSS_FIRST_PRN[s];
                // The cell as the MSM carried it.
                const RTCM_MSM_CELL* c = nullptr;
                for (int k = 0; k < d2->NoOfSatellites; ++k)
                    if (d2->Sat[k].Prn == prn)
                        for (int j = 0; j < d2->NoOfSignals; ++j)
                            if (d2->Sat[k].Cell[j].SignalId == RTCM_MsmSignalIdOf(s, fq, sg)) c = &d2->Sat[k].Cell[j];
                ASSERT_NE(c, nullptr) << what << " sat " << prn;
                Eph_SvState st{};
                // Cells with neither code nor phase, or satellites with no broadcast state at the
                // epoch, cannot be rebuilt and are only counted.
                if (!(c->Valid & 3) || kx_eph_gnss_sv_state(col, s, prn, d2->EpochWeek, 1, &st, d2->EpochTime) != 0) {
                    ++skipped;
                    continue;
                }
                const GnssObsSigRec* y = b.find(s, v, fq, sg);
                ASSERT_NE(y, nullptr) << what << " sat " << prn;
                ++compared;
                // The two low signal flags must match the cell's code and phase validity bits.
                EXPECT_EQ(y->flags & 3, c->Valid & 3) << what;
                if (c->Valid & RTCM_MSM_VALID_CODE) {
                    EXPECT_NEAR(y->code, x.code, pr_tol) << what << " sat " << prn;
                }
                if (c->Valid & RTCM_MSM_VALID_PHASE) {
                    EXPECT_NEAR(y->phase, x.phase, ph_tol) << what << " sat " << prn;
                }
                // Expected lock time is the MSM7 lock time sent through the 4-bit indicator and
                // back. It is 0 when the cell has no phase.
                const uint32_t lock = (c->Valid & RTCM_MSM_VALID_PHASE)
                                          ? RTCM_MsmLockTimeFrom4(RTCM_MsmLockTimeIndicator4(x.lock_time))
                                          : 0;
                EXPECT_EQ(y->lock_time, lock) << what;
                // Without extended satellite information the channel comes from the collection.
                if (s == 1 && chn != GLO_CHN_UNKNOWN) {
                    EXPECT_EQ(GnssObsSatObs(&b.it)->glo_chn, chn) << what;
                    ++glo_channels;
                }
            }
        }
    }
    std::printf("MSM1-3 through broadcast orbits: %d cells compared, %d without ephemeris or range\n", compared,
                skipped);
    // Skipped cells must stay under a tenth of those compared. The GLONASS check needs more than
    // 100 channels taken from the collection.
    EXPECT_GT(compared, 10 * skipped);
    EXPECT_GT(glo_channels, 100);
}

}  // namespace
