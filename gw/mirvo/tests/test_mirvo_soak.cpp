// Hours of service in fast time under the faults of a day: caster restarts,
// stream switches, a rover that jumps, falls silent and sends broken lines,
// a GPS week boundary with 00:00 UTC, and a stop by SIGTERM with a new start
// on the same metadata store. Every second must bring an output epoch or
// fall in a gap a fault explains; descriptors and threads must come back to
// their values and memory must stay flat. Run by scripts/soak (hours in
// MIRVO_SOAK_HOURS, default 24); not part of the regular suite.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirvo/mirvo_keyboard.h"
#include "rover_lines.h"
#include "service_e2e.h"
#include "soak_run.h"

namespace mirvo {
namespace {

using soak::Excuse;
using soak::Gap;
using soak::ProcSample;
using soak::Schedule;

class ServiceSoak : public ServiceEndToEnd {
protected:
    // The service with its real worker (nothing recorded: a day of epochs
    // would be the test's memory, not the service's).
    void StartPlain(const std::vector<std::string>& args) {
        stop_ = false;
        ended_ = false;
        args_ = args;
        argv_.clear();
        for (std::string& a : args_) argv_.push_back(a.data());
        service_ = std::thread([this] {
            rc_ = MirvoMain(static_cast<int>(argv_.size()), argv_.data());
            ended_ = true;
        });
    }
    // SIGTERM to the process: the service's handler asks it to stop; the
    // clock runs on until it has (up to 30 s of real time).
    bool Terminate() {
        raise(SIGTERM);
        const auto t0 = std::chrono::steady_clock::now();
        while (!ended_ && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
            clock_.Advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!ended_) return false;
        service_.join();
        ClearTerminationRequest();
        return true;
    }
};

double soak_hours() {
    const char* h = std::getenv("MIRVO_SOAK_HOURS");
    const double v = h ? std::atof(h) : 24.0;
    return v > 0.0 ? v : 24.0;
}

std::string rover_lines(int64_t utc, const RoverPosition& pos, bool gga) {
    const time_t sec = static_cast<time_t>(utc);
    std::tm tm{};
    gmtime_r(&sec, &tm);
    std::string s = zda_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) + "\r\n";
    if (gga) s += gga_line("GP", tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, pos.lat, pos.lon, pos.hgt) + "\r\n";
    return s;
}

TEST_F(ServiceSoak, DISABLED_HoursOfServiceUnderFaults) {
    const Schedule sc(soak_hours());
    // The run starts so that the week boundary falls where the schedule has it.
    const int64_t t0 = int64_t{2400} * soak::kWeekSec - sc.weekAt;  // GPS s of second 0
    const int64_t leap = 18;
    clock_.SetUtc({kGpsToUnix + t0 - leap, 0});
    TLWClockScope scope(&clock_);

    SimRover rover;
    ASSERT_TRUE(rover.listening());
    int ports[2] = {0, 0};
    nettest::Socket casters[2], tesk[2];
    for (int k = 0; k < 2; ++k) casters[k] = nettest::Socket::Listen(&ports[k]);
    ASSERT_TRUE(casters[0].ok() && casters[1].ok());

    // Without "-H": the service installs its SIGTERM handler, as the program does.
    const std::vector<std::string> args = {"mirvo",
                                           "-i=" + rover.address(),
                                           "-o=-",
                                           "-rtcm",
                                           "-rtcmmsm",
                                           "-meta=" + (dir_.path / "meta").string(),
                                           "-zid=SOAK",  // names the store's files
                                           "-tmp=" + dir_.path.string(),
                                           "-z=127.0.0.1:" + std::to_string(ports[0]),
                                           "-z1=127.0.0.1:" + std::to_string(ports[1])};
    std::unique_ptr<SyntheticStream> stream;
    int active = 0;  // the channel the current stream is served on
    std::string pending;
    const auto new_stream = [&](int64_t at) {
        const int64_t gps = t0 + at;
        // The metadata issue changes at half the span: after the stream's end.
        teststream::SyntheticConfig c = SyntheticStream::Config(1, static_cast<double>(gps % soak::kWeekSec),
                                                                static_cast<double>(2 * sc.switchEvery + 120));
        c.week = static_cast<int32_t>(gps / soak::kWeekSec);
        stream = std::make_unique<SyntheticStream>(c);
        pending.clear();
        if (stream->ok()) stream->stream->Start(1.0);
    };

    std::vector<Excuse> excuses;
    std::vector<ProcSample> samples;
    std::vector<std::string> problems;
    soak::OutputEpochs out;
    RoverPosition pos;
    int64_t casterUpAt = -1;  // the caster's listener comes back
    size_t epochsAtFeed = 0;
    bool expecting = false;
    int pollFailures = 0;
    int64_t restartedAt = -1;

    // A day of the service's lines goes nowhere (MIRVO_SOAK_VERBOSE keeps them).
    std::unique_ptr<StdQuiet> quiet;
    if (!std::getenv("MIRVO_SOAK_VERBOSE")) quiet = std::make_unique<StdQuiet>();
    StartPlain(args);
    ASSERT_TRUE(rover.Accept(10000));
    new_stream(0);
    ASSERT_TRUE(stream->ok());
    excuses.push_back({0, 60, "start: no complete SSR epoch yet"});

    const auto wall0 = std::chrono::steady_clock::now();
    int64_t sec = -1;  // the second last fed
    const uint32_t stepMs = 200;
    while (sec < sc.length) {
        clock_.Advance(stepMs);
        const int64_t now = (clock_.UtcSec() + leap - kGpsToUnix) - t0;
        if (now > sec) {
            sec = now;
            if (sec > 0 && sec % sc.casterEvery == 0 && sec % sc.switchEvery != 0) {
                // The caster restarts on the same port: a new listener.
                const bool longOne = sec % sc.casterLongEvery == sc.casterLongAt;
                tesk[active].Close();
                casters[active].Close();
                casterUpAt = sec + (longOne ? sc.casterLongDown : 1);
                excuses.push_back({sec, casterUpAt + 4 + 5 + 2, longOne ? "caster down 10 s" : "caster restart"});
            }
            if (casterUpAt == sec) {
                casters[active] = nettest::Socket::ListenAt(ports[active], &ports[active]);
                if (!casters[active].ok()) problems.push_back("caster port not free again at " + std::to_string(sec));
                casterUpAt = -1;
            }
            if (sec > 0 && sec % sc.switchEvery == 0 && sec < sc.length) {
                // The stream stops; another takes over on the other channel.
                tesk[active].Close();
                active ^= 1;
                new_stream(sec);
                if (!stream->ok()) problems.push_back("stream not made at " + std::to_string(sec));
                excuses.push_back({sec, sec + 15, "stream switch: no complete SSR epoch of the new stream yet"});
            }
            if (sec == sc.jump1 || sec == sc.jump2) {
                pos.lat += sec == sc.jump1 ? 2.7 : -2.7;  // 300 km
                excuses.push_back({sec, sec + 5, "rover jumped 300 km: new reference station"});
            }
            if (sec == sc.dropAt) excuses.push_back({sec, sec + sc.dropFor + 5, "rover GGA silent 90 s"});
            if (sec == sc.restartAt) {
                ASSERT_TRUE(Terminate()) << "the service did not stop on SIGTERM";
                EXPECT_EQ(rc_, 0);
                tesk[0].Close();
                tesk[1].Close();
                StartPlain(args);
                ASSERT_TRUE(rover.Reconnect(10000));
                restartedAt = sec;
                // (how soon the first epoch comes is checked on its own below)
                excuses.push_back({sec, sec + 75, "service stopped by SIGTERM and started again"});
            }
            const bool gga = sec < sc.dropAt || sec >= sc.dropAt + sc.dropFor;
            rover.Send(rover_lines(t0 + sec - leap + kGpsToUnix, pos, gga));
            if (sec % sc.malformedEvery == 0) rover.Send("$GPGGA,12x,4807.0,N,01130.0,E,1,08,0.9,500.0,M,,,,*00\r\n");
            // Wait (bounded) for this second's epoch, as the end-to-end runs do.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (expecting && std::chrono::steady_clock::now() < until) {
                out.Add(rover.Drain(), t0 + sec);
                if (out.epochs().size() > epochsAtFeed) break;
                rover.Collect(5);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rover.Collect(0);
            out.Add(rover.Drain(), t0 + sec);
            expecting = out.epochs().size() > epochsAtFeed;
            epochsAtFeed = out.epochs().size();
            if (sec % 600 == 300) samples.push_back(soak::proc_sample(sec));
        }
        for (int k = 0; k < 2; ++k)
            if (!tesk[k].ok() && casters[k].ok()) tesk[k] = casters[k].Accept(0);
        if (stream && stream->ok()) {
            std::vector<uint8_t> bytes;
            const int prc = stream->stream->Poll(&bytes);
            if (prc < 0 && pollFailures++ == 0)
                problems.push_back("stream Poll " + std::to_string(prc) + " at " + std::to_string(sec));
            pending.append(bytes.begin(), bytes.end());
            if (tesk[active].ok() && !pending.empty()) {
                if (tesk[active].SendAll(pending))
                    pending.clear();
                else
                    tesk[active].Close();
            }
        }
        rover.Collect(2);
        out.Add(rover.Drain(), t0 + sec);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const bool stopped = Terminate();
    quiet.reset();

    // The accounting.
    const std::vector<Gap> gaps = soak::gaps_of(out.epochs(), t0, 0, sc.length, excuses);
    std::map<int64_t, std::vector<const Gap*>> gapsPerHour;
    for (const Gap& g : gaps) gapsPerHour[g.from / 3600].push_back(&g);
    std::string table = "hour  RSS kB   fds threads gaps\n";
    for (int64_t h = 0; h * 3600 < sc.length; ++h) {
        const ProcSample* s = nullptr;
        for (const ProcSample& p : samples)
            if (p.at / 3600 == h) s = &p;  // the hour's last sample
        char row[96];
        std::snprintf(row, sizeof row, "%4lld %8ld %5d %7d ", static_cast<long long>(h), s ? s->rssKb : 0L,
                      s ? s->fds : 0, s ? s->threads : 0);
        table += row;
        for (const Gap* g : gapsPerHour[h])
            table += "[" + std::to_string(g->from) + ".." + std::to_string(g->to) + " " +
                     (g->reason.empty() ? "NO REASON" : g->reason) + "] ";
        table += "\n";
    }
    std::printf("soak: %.2f simulated h in %.0f s wall, %zu output epochs, %zu frames, %d stream poll failures\n%s",
                static_cast<double>(sc.length) / 3600.0, wall, out.epochs().size(), out.frames(), pollFailures,
                table.c_str());
    std::printf("samples (s, RSS kB, fds, threads):");
    for (const ProcSample& p : samples)
        std::printf(" %lld/%ld/%d/%d", static_cast<long long>(p.at), p.rssKb, p.fds, p.threads);
    std::printf("\n");

    EXPECT_TRUE(stopped) << "the service did not stop at the end";
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    EXPECT_EQ(pollFailures, 0);
    for (const Gap& g : gaps) EXPECT_FALSE(g.reason.empty()) << "gap without a reason: " << g.from << ".." << g.to;
    // Descriptors and threads come back to the values of the first sample
    // after each caster restart and stream switch.
    ASSERT_FALSE(samples.empty());
    for (const ProcSample& p : samples) {
        EXPECT_EQ(p.fds, samples.front().fds) << "descriptors at " << p.at;
        EXPECT_EQ(p.threads, samples.front().threads) << "threads at " << p.at;
    }
    // Memory stays flat after the first hour (runs of three hours and more).
    if (sc.length >= 3 * 3600) {
        long first = 0, last = 0;
        for (const ProcSample& p : samples)
            if (p.at >= 3600 && first == 0) first = p.rssKb;
        last = samples.back().rssKb;
        EXPECT_LT(last - first, 1024) << "RSS grew from " << first << " kB to " << last << " kB";
    }
    // After the restart the first epoch comes within one correction interval
    // of the stream's first complete epoch (it sends one every second).
    if (restartedAt >= 0) {
        const auto it = out.epochs().lower_bound(t0 + restartedAt);
        ASSERT_NE(it, out.epochs().end()) << "no output after the restart";
        EXPECT_LE(*it - (t0 + restartedAt), 15) << "first epoch after the restart";
    }
    // Epoch times wrap at the week: the last epoch before the boundary is at
    // the end of the week, the next at its start.
    const auto& tows = out.towMs();
    const auto wrap = std::adjacent_find(tows.begin(), tows.end(), [](uint32_t a, uint32_t b) { return b < a; });
    if (sc.weekAt > 0 && sc.weekAt < sc.length) {
        ASSERT_NE(wrap, tows.end()) << "no week boundary in the output";
        EXPECT_GE(*wrap, 604790000u);
        EXPECT_LE(*(wrap + 1), 10000u);
    }
}

}  // namespace
}  // namespace mirvo
