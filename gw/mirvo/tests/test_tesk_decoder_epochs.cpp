// End to end from the synthetic test stream to the SSR epochs of the
// registered generator control: the stream served on loopback TCP (or
// through rtklib's str2str as NTRIP caster) to an input channel with the
// program's TESK decoder, stepped second by second on the service clock.
// The complete epochs follow the stream's intervals, what the control
// collects at each of them is the generator's input within each field's
// resolution, late messages leave the newest complete epoch alone and a
// changed stream id stops the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ephemeris/kx_eph_state.h"
#include "gnss_base/gnss_tables.h"
#include "mirvo/mirvo_tesk_grid.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "str2str_caster.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_stream.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"
#include "tesk_stream_run.h"
#include "tesk_teststream/real_products.h"

using tesktest::StreamRun;
using tesktest::without_message;

namespace {

constexpr double kLowRateInterval = 5.0;  // s, ZM002 of the test stream

// The ZM010 of provider and stream as a 4090.7 frame.
std::vector<uint8_t> zm010_frame(int provider, int stream) {
    std::vector<uint8_t> tesk(32), frame(64);
    BITBUF t{}, f{};
    int zero = 0;
    bitbuf_attach(tesk.data(), &zero, &zero, &t, 256);
    bitbuf_attach(frame.data(), &zero, &zero, &f, 512);
    if (tesk_streamId2dataz(&t, provider, stream, 1) < 0) return {};
    bitbuf_update_used(&t);
    const int n = RTCM_TESK_TO_4090_7(&t, &f);
    if (n <= 0) return {};
    frame.resize(static_cast<size_t>(n));
    return frame;
}

// Largest difference of the collected epoch to the generator's input, per
// field, and the number of satellites compared.
struct Worst {
    double orbit[3] = {}, rate[3] = {}, clock[3] = {}, hrClock = 0, code = 0;
    double phase = 0;  // cycles
    int sats = 0, codes = 0, phases = 0, hrClocks = 0;
    std::set<int> missing;  // satellite keys without an item

    void Add(double* w, double a, double b) { *w = std::max(*w, std::fabs(a - b)); }
};

// The corrections of a fixture at a time.
using Truth = std::function<int(double sow, std::vector<teststream::SatTruth>*)>;

// The control's collected epoch at (week, sow) against the stream's
// corrections at sow; ephs: the stream's broadcast sets (GLONASS channels).
void compare(mirvo::TeskSsrGenCtl& ctl, const Truth& corrections, Eph_Gnss_Ctls* ephs, int32_t week, double sow,
             bool hr, Worst* w) {
    std::vector<teststream::SatTruth> truth;
    ASSERT_EQ(corrections(sow, &truth), 0);
    GnssrSSRGenMergedEpoch* merged = nullptr;
    {
        mirvo::ControlLock lock(ctl.GetMutex());
        ASSERT_EQ(GnssrSSRGenCollectEpoch(ctl.GetSsrGenControl(), 0, nullptr, 0, nullptr, static_cast<uint32_t>(week),
                                          sow, &merged, nullptr),
                  0);
    }
    ASSERT_NE(merged, nullptr);
    const GnssrSSRGenEpoch* e = merged->epoch;
    for (const teststream::SatTruth& s : truth) {
        const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
        const int key = s.sys * 100 + s.prn;
        const bool haveOrbit = e->orbits && e->orbits[s.sys] && e->orbits[s.sys][slot];
        const bool haveClock = e->clocks && e->clocks[s.sys] && e->clocks[s.sys][slot];
        if (!haveOrbit || !haveClock) {
            w->missing.insert(key);
            continue;
        }
        const GnssrSSRGenOrbit* o = e->orbits[s.sys][slot];
        const GnssrSSRGenClock* c = e->clocks[s.sys][slot];
        EXPECT_EQ(o->iod, s.iod) << key;
        for (int k = 0; k < 3; ++k) {
            w->Add(&w->orbit[k], o->v[k], s.orbit[k]);
            w->Add(&w->rate[k], o->v[3 + k], s.orbit_rate[k]);
            w->Add(&w->clock[k], c->c[k], s.clock[k]);
        }
        ++w->sats;
        if (hr) {
            if (e->hr_clocks && e->hr_clocks[s.sys] && e->hr_clocks[s.sys][slot]) {
                w->Add(&w->hrClock, e->hr_clocks[s.sys][slot]->c, s.hr_clock);
                ++w->hrClocks;
            } else {
                w->missing.insert(key);
            }
        }
        for (int k = 0; k < s.signals; ++k) {
            const teststream::SignalTruth& sig = s.signal[k];
            const GnssrSSRGenSatBias* cb =
                e->code_biases && e->code_biases[s.sys] ? e->code_biases[s.sys][slot] : nullptr;
            const GnssrSSRGenSatBias* pb =
                e->phase_biases && e->phase_biases[s.sys] ? e->phase_biases[s.sys][slot] : nullptr;
            const auto* cv =
                cb ? static_cast<const GnssrSSRGenCodeBias*>(GnssrSSRGenSatBiasValue(cb, sig.frq, sig.sig)) : nullptr;
            const auto* pv =
                pb ? static_cast<const GnssrSSRGenPhaseBias*>(GnssrSSRGenSatBiasValue(pb, sig.frq, sig.sig)) : nullptr;
            if (cv) {
                w->Add(&w->code, cv->bias, sig.code_bias);
                ++w->codes;
            } else {
                w->missing.insert(key);
            }
            if (pv) {
                // The encoder sends the phase bias less half the reference
                // ambiguity in cycles, modulo whole cycles (their count goes
                // with the integer sequence): compare the cycle fractions.
                const int chn = s.sys == GNSS_SYS_GLO ? kx_eph_gnss_get_glo_frq(ephs, s.prn) : 0;
                const double wl = GnssWavelength(s.sys, sig.frq, chn);
                const double cycles = (pv->bias - sig.phase_bias + 0.5 * sig.ambiguity * wl) / wl;
                w->Add(&w->phase, cycles, std::round(cycles));
                ++w->phases;
            } else {
                w->missing.insert(key);
            }
        }
    }
    GnssrSSRGenFreeMergedEpoch(&merged);
}

Truth synthetic(StreamRun& run) {
    return [&run](double sow, std::vector<teststream::SatTruth>* out) { return run.syn->Corrections(sow, out); };
}

}  // namespace

// Every ZM002 (5 s) and ZM001 (1 s) reaches the control: the complete epoch
// moves on by a second with each high-rate clock, never back, and each
// low-rate time is complete. What the control collects there is the
// generator's input (orbit, its rate, clock polynomial, high-rate clock,
// code and phase biases on three signals of every satellite) within half a
// step of each field's resolution.
TEST(TeskDecoderEpochs, CollectedEpochsAreTheGeneratorInput) {
    tesktest::StreamRunConfig c;
    c.span = 600.0;  // one metadata IOD
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run.Start());
    run.SetRover(49.0, 10.0);
    std::vector<double> complete;  // newest complete epoch after each step
    Worst w;
    int compared = 0;
    for (int k = 0; k < 40; ++k) {
        ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
        const double t = run.CompleteTime();
        if (t < 0) continue;
        complete.push_back(t);
        if (k > 5 && std::fmod(t, kLowRateInterval) == 0.0) {
            compare(*run.Control(), synthetic(run), run.syn->ephemerides(), run.week(), t, true, &w);
            ++compared;
        }
    }
    const double last = run.stream->Now();
    const std::string err = run.Finish();
    EXPECT_TRUE(run.ended);
    ASSERT_GE(complete.size(), 30u) << err.substr(0, 3000);
    for (size_t i = 1; i < complete.size(); ++i) EXPECT_EQ(complete[i], complete[i - 1] + 1.0) << i;
    EXPECT_EQ(complete.back(), last);
    EXPECT_GE(compared, 6);
    EXPECT_EQ(w.sats, 35 * compared);
    EXPECT_EQ(w.hrClocks, w.sats);
    EXPECT_EQ(w.codes, 3 * w.sats);
    EXPECT_EQ(w.phases, 3 * w.sats);
    EXPECT_TRUE(w.missing.empty()) << *w.missing.begin();
    // Half a step of the stream's resolutions (orbit 0.1, 0.4, 0.4 mm, rates
    // 1 um/s, clock 0.1 mm, 10 um/s, 1 um/s^2, code bias 1 cm).
    const double orbit[3] = {1e-4, 4e-4, 4e-4}, clock[3] = {1e-4, 1e-5, 1e-6};
    for (int k = 0; k < 3; ++k) {
        EXPECT_LE(w.orbit[k], 0.5 * orbit[k] + 1e-9) << k;
        EXPECT_LE(w.rate[k], 0.5e-6 + 1e-12) << k;
        EXPECT_LE(w.clock[k], 0.5 * clock[k] + 1e-12) << k;
    }
    EXPECT_LE(w.hrClock, 0.5e-4 + 1e-9);
    EXPECT_LE(w.code, 0.5e-2 + 1e-9);
    EXPECT_LE(w.phase, 0.5 / 1024 + 1e-9) << "cycles";
    EXPECT_EQ(err.find("TESK decoding failed"), std::string::npos) << err.substr(0, 3000);
}

// Without the high-rate clocks the complete epoch is each low-rate time: it
// moves on by the low-rate interval, and what is collected there is the
// generator's input.
TEST(TeskDecoderEpochs, WithoutHighRateClocksTheCompleteEpochMovesByTheLowRateInterval) {
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    run.filter = [](const std::vector<uint8_t>& b) { return without_message(b, 1); };
    ASSERT_TRUE(run.Start());
    std::vector<double> complete;  // each newest complete epoch once
    Worst w;
    for (int k = 0; k < 40; ++k) {
        ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
        const double t = run.CompleteTime();
        if (t < 0 || (!complete.empty() && complete.back() == t)) continue;
        complete.push_back(t);
        compare(*run.Control(), synthetic(run), run.syn->ephemerides(), run.week(), t, false, &w);
    }
    const double last = run.stream->Now();
    const std::string err = run.Finish();
    ASSERT_GE(complete.size(), 7u) << err.substr(0, 3000);
    for (size_t i = 1; i < complete.size(); ++i) EXPECT_EQ(complete[i], complete[i - 1] + kLowRateInterval) << i;
    EXPECT_EQ(std::fmod(complete.back(), kLowRateInterval), 0.0);
    EXPECT_GE(complete.back(), last - kLowRateInterval);
    EXPECT_EQ(w.sats, 35 * static_cast<int>(complete.size()));
    EXPECT_TRUE(w.missing.empty());
    EXPECT_LE(w.clock[0], 0.5e-4 + 1e-12);
    EXPECT_LE(w.orbit[1], 2e-4 + 1e-9);
}

// Epochs of the last 15 s sent again after the newest: those still held in
// their group's ring take their states again and complete once more, the
// older ones are refused rather than evict a newer epoch. The newest
// complete epoch stays where it was, with all its states.
TEST(TeskDecoderEpochs, LateMessagesLeaveTheNewestCompleteEpochAlone) {
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    run.opts.debugMask = 2;  // the control's lines
    ASSERT_TRUE(run.Start());
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
    auto ctl = run.Control();
    ASSERT_NE(ctl, nullptr);
    mirvo::GpsTime newest;
    ctl->GetCompleteEpochTime(&newest);
    ASSERT_EQ(newest.sec, run.stream->Now());
    const double late = newest.sec - 3 * kLowRateInterval;
    for (double t = late; t < newest.sec; t += 1.0) ASSERT_TRUE(run.Send(run.sentAt.at(t)));
    mirvo::GpsTime after;
    ctl->GetCompleteEpochTime(&after);
    EXPECT_EQ(after.week, newest.week);
    EXPECT_EQ(after.sec, newest.sec);
    Worst w;
    compare(*ctl, synthetic(run), run.syn->ephemerides(), run.week(), newest.sec, true, &w);
    EXPECT_EQ(w.sats, 35) << "the newest complete epoch keeps its states";
    EXPECT_TRUE(w.missing.empty());
    EXPECT_LE(w.clock[0], 0.5e-4 + 1e-12);
    // The stream goes on. The late ZM002 is the decoder's latest low-rate
    // message, so the high-rate clocks of the next seconds, which refer to
    // the newest one, do not match it and are dropped until the next ZM002.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(run.Step());
    ctl->GetCompleteEpochTime(&after);
    EXPECT_EQ(after.sec, newest.sec + kLowRateInterval);
    const std::string err = run.Finish();
    const std::string lowrate = "itime=" + std::to_string(static_cast<int>(late));
    size_t taken = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        taken += line.starts_with("DBG: AddTeskLowrateStates(), group_idx=0,") && line.ends_with(lowrate);
    EXPECT_EQ(taken, 1u) << "taken in time only";
    EXPECT_EQ(tesktest::count_of(err, "DBG: late epoch 2400," + std::to_string(static_cast<int>(late)) +
                                          " of group 0 refused, its slot holds 2400," +
                                          std::to_string(static_cast<int>(late + kLowRateInterval)) + "\n"),
              1u);
    EXPECT_EQ(tesktest::count_of(err, "WARNING: TESK decoding failed, lrc=-46008\n"), 4u);
    const std::string completeLine = "DBG: new complete epoch: 2400," + std::to_string(static_cast<int>(late)) + ".000";
    EXPECT_EQ(tesktest::count_of(err, completeLine), 1u) << "only in time";
}

// A ZM010 with another stream id under the same provider stops the decoder:
// the change is reported, every later message is discarded, the control
// (still the same one) gets no more input and its newest complete epoch
// stays; the channel does not build a new decoder.
TEST(TeskDecoderEpochs, ChangedStreamIdStopsTheDecoder) {
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run.Start());
    for (int k = 0; k < 15; ++k) ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
    auto ctl = run.Control();
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->GetStreamId(), 1);
    const std::vector<uint8_t> change = zm010_frame(1, 2);
    ASSERT_FALSE(change.empty());
    ASSERT_TRUE(run.Send(change));
    mirvo::GpsTime input, complete;
    ctl->GetInputTime(&input, false);
    ctl->GetCompleteEpochTime(&complete);
    for (int k = 0; k < 15; ++k) ASSERT_TRUE(run.Step());
    mirvo::GpsTime input2, complete2;
    ctl->GetInputTime(&input2, false);
    ctl->GetCompleteEpochTime(&complete2);
    EXPECT_EQ(input2.sec, input.sec);
    EXPECT_EQ(complete2.sec, complete.sec);
    EXPECT_EQ(ctl->GetStreamId(), 1) << "the changed ids are not taken";
    auto now = run.Control();
    EXPECT_EQ(now, ctl) << "no new decoder";
    const std::string err = run.Finish();
    EXPECT_EQ(tesktest::count_of(err, "ERROR: received changed stream IDs!1:2\n"), 1u) << err.substr(0, 3000);
    // Every message of the 15 s after the change (at least ZM001 and ZM002).
    EXPECT_GE(tesktest::count_of(err, "DBG: discarding TESK message, stopped_decoder=1\n"), 18u);
}

// The same stream through Debian's rtklib str2str as NTRIP caster (the
// channel asks for its mount point): the complete epochs and what the
// control collects are the same as on a direct connection.
TEST(TeskDecoderEpochs, ThroughStr2strAsNtripCaster) {
    if (!nettest::FindProgram("str2str")) GTEST_SKIP() << "str2str (rtklib) is not installed";
    const int port = nettest::FreePort();
    ASSERT_GT(port, 0);
    nettest::Caster caster(port, "TESK", "user:pwd");
    ASSERT_TRUE(caster.ok());
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    run.opts.srcMountpoint = "TESK";
    run.opts.srcUser = "user";
    run.opts.srcPassword = "pwd";
    run.send = [&](const std::vector<uint8_t>& b) { return caster.Feed(std::string(b.begin(), b.end())); };
    ASSERT_TRUE(run.Start("127.0.0.1:" + std::to_string(port)));
    // The caster relays only to clients it has answered: two broadcast sets
    // of the first epoch bring the channel in and the byte count in line.
    std::vector<uint8_t> first;
    testing::internal::CaptureStdout();  // the encoder's report
    const int polled = run.stream->Poll(&first);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(polled, 0);
    run.SetRoverTime(run.stream->Now());
    std::vector<uint8_t> probe, marker;
    for (const std::vector<uint8_t>& f : tesktest::frames_of(first)) {
        if (f.size() < 5 || ((f[3] << 4) | (f[4] >> 4)) == 4090) continue;
        if (probe.empty())
            probe = f;
        else if (marker.empty() && f.size() % probe.size() != 0)
            marker = f;
    }
    ASSERT_FALSE(marker.empty()) << "two broadcast sets of different lengths";
    ASSERT_TRUE(run.SyncRelay(probe, marker, 15000)) << run.Finish().substr(0, 3000);
    ASSERT_TRUE(run.Send(first)) << run.Finish().substr(0, 3000);
    std::vector<double> complete;
    Worst w;
    for (int k = 0; k < 30; ++k) {
        ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
        const double t = run.CompleteTime();
        if (t < 0) continue;
        complete.push_back(t);
        if (std::fmod(t, kLowRateInterval) == 0.0)
            compare(*run.Control(), synthetic(run), run.syn->ephemerides(), run.week(), t, true, &w);
    }
    const double last = run.stream->Now();
    const std::string err = run.Finish();
    caster.Stop();
    ASSERT_GE(complete.size(), 25u) << err.substr(0, 3000);
    // While the channel connected, the stream's clock may have moved on by
    // more than a second; after that one complete epoch per second.
    for (size_t i = 3; i < complete.size(); ++i) EXPECT_EQ(complete[i], complete[i - 1] + 1.0) << i;
    EXPECT_EQ(complete.back(), last);
    EXPECT_GE(w.sats, 35 * 5);
    EXPECT_TRUE(w.missing.empty());
    EXPECT_LE(w.clock[0], 0.5e-4 + 1e-12);
    EXPECT_LE(w.hrClock, 0.5e-4 + 1e-9);
    EXPECT_LE(w.code, 0.5e-2 + 1e-9);
}

// The real-products stream (GPS orbits and clocks of 2010-07-01 from the IGS
// products over the day's broadcast sets): what the control collects at
// each low-rate time is the orbit and clock the stream encoded.
TEST(TeskDecoderEpochs, RealProductsGiveTheOrbitsAndClocksTheyEncoded) {
    const std::string rinex = std::string(MIRVO_SHARED_TESTDATA) + "/rinex";
    const std::string antex = std::string(MIRVO_SHARED_TESTDATA) + "/antex/igs05.atx";
    if (!std::filesystem::exists(rinex)) GTEST_SKIP() << rinex << " absent";
    teststream::RealProducts rp;
    std::string why;
    if (!rp.Load(rinex, antex, &why)) GTEST_SKIP() << why;
    teststream::RealProductsSource src(rp);
    StreamRun run(src, rp.ephemerides(), 15);
    ASSERT_TRUE(run.ok());
    std::vector<teststream::SatTruth> first;
    ASSERT_EQ(rp.Corrections(teststream::RealProducts::kStart, &first), 0);
    std::set<int> encoded;  // the satellites of the stream's metadata
    for (const teststream::SatTruth& s : first) encoded.insert(s.prn);
    const Truth truth = [&](double sow, std::vector<teststream::SatTruth>* out) {
        std::vector<teststream::SatTruth> all;
        const int rc = rp.Corrections(sow, &all);
        for (const teststream::SatTruth& s : all)
            if (encoded.count(s.prn)) out->push_back(s);
        return rc;
    };
    ASSERT_TRUE(run.Start());
    Worst w;
    int compared = 0;
    for (int k = 0; k < 30; ++k) {
        ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
        const double t = run.stream->Now();
        if (k < 6 || std::fmod(t, kLowRateInterval) != 0.0 || !run.Control()) continue;
        compare(*run.Control(), truth, rp.ephemerides(), run.week(), t, false, &w);
        ++compared;
    }
    const std::string err = run.Finish();
    EXPECT_GE(compared, 4) << err.substr(0, 3000);
    EXPECT_GE(w.sats, 8 * compared);
    EXPECT_TRUE(w.missing.empty()) << *w.missing.begin();
    EXPECT_LE(w.orbit[0], 0.5e-4 + 1e-9);
    EXPECT_LE(w.orbit[1], 2e-4 + 1e-9);
    EXPECT_LE(w.orbit[2], 2e-4 + 1e-9);
    EXPECT_LE(w.clock[0], 0.5e-4 + 1e-9);
}

// With the grid of the synthetic sites (ZM013, gridded tropo ZM004) the
// grid selection follows the rover from one grid point to another: the
// nearest-point cache holds the point the rover stands at after each
// low-rate message, and grid 1 is requested and enabled for the tropo.
TEST(TeskDecoderEpochs, GridSelectionFollowsAMovingRover) {
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    c.sites = true;
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    ASSERT_GE(run.syn->grid().size(), 100u);
    const teststream::GridSite legs[2] = {run.syn->grid()[11], run.syn->grid()[88]};
    ASSERT_TRUE(run.Start());
    for (const teststream::GridSite& at : legs) {
        SCOPED_TRACE(std::to_string(at.lat) + " " + std::to_string(at.lon));
        for (int k = 0; k < 40; ++k) {
            run.SetRover(at.lat, at.lon, at.height);
            ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
        }
        auto ctl = run.Control();
        ASSERT_NE(ctl, nullptr);
        const auto cache = ctl->GridSelection().GetGridPointCache();
        ASSERT_NE(cache, nullptr);
        ASSERT_TRUE(cache->valid);
        EXPECT_EQ(cache->gridId, 1u);
        const double metres =
            mirvo::GreatCircleAngle(cache->lat, cache->lon, at.lat * M_PI / 180.0, at.lon * M_PI / 180.0) * 6370000.0;
        EXPECT_LT(metres, 5.0) << "the grid point at the rover";
        EXPECT_EQ(ctl->GetRequestedTropoGrid(), 1u);
        EXPECT_EQ(ctl->GetEnabledTropoGrid(), 1u);
    }
    const std::string err = run.Finish();
    EXPECT_EQ(err.find("TESK decoding failed"), std::string::npos) << err.substr(0, 3000);
}

// The grid is requested at the stream's first low-rate message, so the
// gridded values of the first atmosphere epoch are taken (early activation)
// in either order of the atmosphere messages: every second from the first on
// is a complete epoch, none waits for the next atmosphere epoch.
TEST(TeskDecoderEpochs, FirstAtmosphereEpochIsCompleteWithItsGriddedValues) {
    for (const bool gridsFirst : {false, true}) {
        SCOPED_TRACE(gridsFirst ? "grids first" : "atmosphere first");
        tesktest::StreamRunConfig c;
        c.span = 600.0;
        c.sites = true;
        StreamRun run(c);
        ASSERT_TRUE(run.ok());
        run.enc->SetGridsFirst(gridsFirst);
        const teststream::GridSite at = run.syn->grid()[44];
        ASSERT_TRUE(run.Start());
        std::vector<double> late;  // stream seconds whose epoch was not complete
        for (int k = 0; k < 8; ++k) {
            run.SetRover(at.lat, at.lon, at.height);
            ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
            if (run.CompleteTime() != run.stream->Now()) late.push_back(run.stream->Now() - c.start);
        }
        auto ctl = run.Control();
        ASSERT_NE(ctl, nullptr);
        EXPECT_EQ(ctl->GetRequestedIonoGrid(), 1u);
        const std::string err = run.Finish();
        EXPECT_TRUE(late.empty()) << testing::PrintToString(late) << err.substr(0, 3000);
        EXPECT_NE(err.find("DBG: early Ionogrid activation! ID=1"), std::string::npos) << err.substr(0, 3000);
        EXPECT_EQ(err.find("not fully activated"), std::string::npos) << err.substr(0, 3000);
    }
}

// The gridded ionosphere of the stream (ZM003 of grid 1 every 30 s, timed
// per grid by its kind-3 tag-2 metadata) reaches the control's epochs: at
// each 30 s epoch every satellite has a value at every grid site, the
// stream's site value within half its step (0.01 TECU), and grid 1 is
// requested and enabled for the ionosphere.
TEST(TeskDecoderEpochs, GriddedIonosphereReachesTheEpochs) {
    tesktest::StreamRunConfig c;
    c.span = 600.0;
    c.sites = true;
    StreamRun run(c);
    ASSERT_TRUE(run.ok());
    const std::vector<teststream::GridSite>& grid = run.syn->grid();
    ASSERT_GE(grid.size(), 100u);
    ASSERT_TRUE(run.Start());
    std::vector<size_t> siteOf;  // store point number -> site
    int epochs = 0;
    size_t values = 0;
    double worst = 0.0;
    std::set<int> missing;  // satellite keys without a value at some site
    for (int k = 0; k < 70; ++k) {
        run.SetRover(grid[44].lat, grid[44].lon, grid[44].height);
        ASSERT_TRUE(run.Step()) << run.Finish().substr(0, 3000);
        const double t = run.CompleteTime();
        if (k < 30 || t < 0 || std::fmod(t, 30.0) != 0.0) continue;
        if (siteOf.empty()) {
            // The grid's points (as the stream's own check decoder holds them)
            // at the sites they were placed on.
            const TESK_HANDLE* check = run.enc->decoder();
            ASSERT_TRUE(check && check->meta && check->meta->grids && check->meta->grids->current[0]);
            const TESK_GRID_DEF* def = check->meta->grids->current[0];
            siteOf.assign(def->point_offset + def->npoints, grid.size());
            for (int r = 0, n = 0; r < def->nrows; ++r)
                for (int i = 0; i < def->rows[r].npoints; ++i, ++n) {
                    const double* pos = def->rows[r].points[i].position;
                    double best = 1e9;
                    for (size_t q = 0; q < grid.size(); ++q) {
                        const double d =
                            std::hypot(pos[0] * 180.0 / M_PI - grid[q].lat, pos[1] * 180.0 / M_PI - grid[q].lon);
                        if (d < best) best = d, siteOf[def->point_offset + n] = q;
                    }
                }
        }
        auto ctl = run.Control();
        ASSERT_NE(ctl, nullptr);
        std::vector<teststream::SatTruth> sats;
        ASSERT_EQ(run.syn->Corrections(t, &sats), 0);
        teststream::AtmoTruth atmo;
        run.syn->Atmosphere(t, sats, &atmo);
        ASSERT_EQ(atmo.site_iono.size(), sats.size());
        GnssrSSRGenMergedEpoch* merged = nullptr;
        {
            mirvo::ControlLock lock(ctl->GetMutex());
            ASSERT_EQ(GnssrSSRGenCollectEpoch(ctl->GetSsrGenControl(), 0, nullptr, 0, nullptr,
                                              static_cast<uint32_t>(run.week()), t, &merged, nullptr),
                      0);
        }
        ASSERT_NE(merged, nullptr);
        const GnssrSSRGenEpoch* e = merged->epoch;
        for (size_t i = 0; i < sats.size(); ++i) {
            const int sys = sats[i].sys, slot = sats[i].prn - GNSS_FIRST_PRN[sys];
            const GnssrSSRGenSiteTable* table =
                e->site_sv_iono && e->site_sv_iono[sys] && (e->site_sv_iono_mask[sys] >> slot & 1)
                    ? e->site_sv_iono[sys][slot]
                    : nullptr;
            for (size_t p = 0; p < siteOf.size(); ++p) {
                const size_t site = siteOf[p];
                if (site >= grid.size()) continue;
                const bool have =
                    table && p < table->capacity && (table->bitmap[p / 64] >> (p % 64) & 1) && table->items[p];
                if (!have) {
                    missing.insert(sys * 100 + sats[i].prn);
                    continue;
                }
                const double got = static_cast<const GnssrSSRGenSiteIono*>(table->items[p])->value;
                worst = std::max(worst, std::fabs(got - atmo.site_iono[i][site]));
                ++values;
            }
        }
        GnssrSSRGenFreeMergedEpoch(&merged);
        ++epochs;
    }
    auto ctl = run.Control();
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->GetRequestedIonoGrid(), 1u);
    EXPECT_EQ(ctl->GetEnabledIonoGrid(), 1u);
    const std::string err = run.Finish();
    EXPECT_GE(epochs, 1) << err.substr(0, 3000);
    EXPECT_TRUE(missing.empty()) << *missing.begin();
    EXPECT_GE(values, 35 * grid.size());
    EXPECT_LE(worst, 0.005 + 1e-9) << "TECU";
    EXPECT_EQ(err.find("IONOGRID timing unknown"), std::string::npos) << err.substr(0, 3000);
    EXPECT_EQ(err.find("TESK decoding failed"), std::string::npos) << err.substr(0, 3000);
}
