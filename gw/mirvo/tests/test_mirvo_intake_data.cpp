// The intake on real recordings: the Hiroshima 2022 stream through a
// channel stores every ephemeris of its enabled systems and completes one
// "IONO" epoch per epoch that Debian's convbin writes to RINEX, at the same
// times; the STEC of each satellite changes along its arc as the
// geometry-free combination of convbin's phases does. The GMSD7 stream
// resolves its epochs across the GPS week rollover 1709 -> 1710. Skipped
// without the recordings or convbin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/gnss_stec.h"
#include "gnss_obsctl/obs_ctl.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "system/tlw_sys_clock.h"

namespace fs = std::filesystem;
using mirvo::GpsTime;

namespace {

using Bytes = std::vector<uint8_t>;

bool read_file(const fs::path& p, Bytes* out) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    // Reading through istreambuf_iterator in binary mode keeps every byte up to end of file,
    // whitespace included, which a framed binary stream needs.
    out->assign(std::istreambuf_iterator<char>(f), {});
    return true;
}

fs::path recording(const char* name) { return fs::path(MIRVO_SHARED_TESTDATA) / "rtcm3" / name; }

// std::system returns zero only when the shell command exits with status 0, that is when `command
// -v` finds convbin on PATH.
bool have_convbin() { return std::system("command -v convbin >/dev/null 2>&1") == 0; }

// Message numbers of the CRC-valid frames of a stream.
std::vector<int> frame_numbers(const Bytes& s) {
    // Scans byte by byte for an RTCM 3 preamble. On a CRC match it jumps past the whole frame;
    // otherwise it advances one byte, so a false 0xD3 inside a payload cannot hide a real frame
    // that starts right after it.
    std::vector<int> out;
    size_t i = 0;
    while (i + 6 <= s.size()) {
        if (s[i] == 0xD3 && (s[i + 1] & 0xFC) == 0) {
            // The 10-bit payload length is the low 2 bits of byte 1 and all of byte 2, e.g. 0x01,
            // 0x2C gives 300.
            const size_t n = static_cast<size_t>((s[i + 1] & 3) << 8 | s[i + 2]);
            // A frame needs 3 header bytes, n payload bytes and 3 CRC bytes. A frame cut off at
            // the end of the stream is not counted.
            if (i + 6 + n <= s.size()) {
                uint32_t crc = 0;
                // CRC-24Q over the header and payload (3 + n bytes), bit by bit with the
                // polynomial 0x1864CFB.
                for (size_t k = i; k < i + 3 + n; ++k) {
                    crc ^= static_cast<uint32_t>(s[k]) << 16;
                    for (int b = 0; b < 8; ++b) {
                        crc <<= 1;
                        if (crc & 0x1000000) crc ^= 0x1864CFB;
                    }
                }
                const uint32_t got = static_cast<uint32_t>(s[i + 3 + n] << 16 | s[i + 4 + n] << 8 | s[i + 5 + n]);
                // n >= 2 makes sure the two bytes read for the message number lie inside the
                // payload.
                if ((crc & 0xFFFFFF) == got && n >= 2) {
                    // The message number is the first 12 payload bits, e.g. 0x3F, 0xB0 gives 0x3FB
                    // = 1019.
                    out.push_back(s[i + 3] << 4 | s[i + 4] >> 4);
                    i += n + 6;
                    continue;
                }
            }
        }
        ++i;
    }
    return out;
}

int64_t days_from_civil(int y, int m, int d) {
    // January and February are counted as months 11 and 12 of the previous year, so a leap day
    // falls at the end of the counted year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Shifts the count so that 1970-01-01 gives 0. Callers only use differences of two results.
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// Phases of one RINEX 3 observation file: per epoch (GPS week, seconds) and
// satellite (system, slot) the phase in cycles of each (frequency, signal).
struct RinexObs {
    struct Epoch {
        GpsTime t;
        std::map<std::pair<int, int>, std::map<std::pair<int, int>, double>> phases;
    };
    std::vector<Epoch> epochs;
    std::map<int, int> gloChannel;  // slot -> channel
};

int sys_of(char c) {
    const char* p = std::strchr(GNSS_SYS_LETTER, c);
    // strchr also matches the terminating NUL, so c == 0 must be rejected separately.
    return p && c ? static_cast<int>(p - GNSS_SYS_LETTER) : -1;
}

bool find_signal(int sys, const std::string& code, int* frq, int* sig) {
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f)
        for (int g = 0; g < GNSS_SIG_COUNT[sys][f]; ++g)
            if (code == GNSS_SIG_CODE[sys][f][g]) {
                *frq = f;
                *sig = g;
                return true;
            }
    return false;
}

bool read_rinex(const fs::path& p, RinexObs* out) {
    std::ifstream in(p);
    if (!in) return false;
    std::map<int, std::vector<std::string>> types;
    std::string line;
    int lastSys = -1;
    while (std::getline(in, line)) {
        const std::string label = line.size() > 60 ? line.substr(60) : "";
        // Header records carry their label from column 60 on. Lines shorter than that have an
        // empty label and are ignored.
        if (label.rfind("END OF HEADER", 0) == 0) break;
        if (label.rfind("SYS / # / OBS TYPES", 0) == 0) {
            // A continuation line starts with a blank and keeps the system of the line before it.
            if (line[0] != ' ') lastSys = sys_of(line[0]);
            // The observation types sit in columns 7 to 59. Lines of an unknown system (lastSys <
            // 0) add no types.
            std::istringstream ss(line.substr(7, 53));
            std::string t;
            while (lastSys >= 0 && ss >> t) types[lastSys].push_back(t);
        } else if (label.rfind("GLONASS SLOT / FRQ #", 0) == 0) {
            // Slot/channel entries are 7 characters wide and start at column 4. The PRN digits
            // become a zero-based slot, and the rest becomes the frequency channel.
            for (size_t k = 4; k + 7 <= 60; k += 7) {
                const std::string e = line.substr(k, 7);
                if (e[0] != 'R') continue;
                out->gloChannel[std::atoi(e.substr(1, 2).c_str()) - 1] = std::atoi(e.substr(3).c_str());
            }
        }
    }
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '>') continue;
        int y, mo, d, h, mi, flag, n;
        double s;
        // An epoch line without all eight fields makes the whole read fail rather than skipping
        // the epoch.
        if (std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf %d %d", &y, &mo, &d, &h, &mi, &s, &flag, &n) != 8)
            return false;
        RinexObs::Epoch e;
        // The calendar time is counted from 1980-01-06 with no leap seconds added, so it is read
        // as already on the GPS time scale.
        const double secs = static_cast<double>(days_from_civil(y, mo, d) - days_from_civil(1980, 1, 6)) * 86400.0 +
                            h * 3600.0 + mi * 60.0 + s;
        // E.g. 2022-12-13 01:09:18 gives week 2240 and sec 2·86400 + 4158 = 176958.
        e.t.week = static_cast<int32_t>(std::floor(secs / 604800.0));
        e.t.sec = secs - e.t.week * 604800.0;
        // Exactly n satellite lines belong to the epoch. Lines of systems without types are still
        // consumed, so the next '>' line stays aligned.
        for (int k = 0; k < n && std::getline(in, line); ++k) {
            const int sys = sys_of(line[0]);
            if (sys < 0 || !types.count(sys)) continue;
            const int slot = std::atoi(line.substr(1, 2).c_str()) + GNSS_NUM_OFFSET[sys] - GNSS_FIRST_PRN[sys];
            const auto& ty = types[sys];
            for (size_t j = 0; j < ty.size(); ++j) {
                // Each observation is 16 characters from column 3: a 14-character value, then the
                // loss-of-lock and strength digits.
                const size_t at = 3 + 16 * j;
                // Only phase types are kept. Trailing empty observations may be trimmed from the
                // line, so short lines are skipped.
                if (ty[j][0] != 'L' || line.size() < at + 14) continue;
                const std::string field = line.substr(at, 14);
                if (field.find_first_not_of(' ') == std::string::npos) continue;
                int frq, sig;
                // Codes with no entry in the signal tables are dropped.
                if (!find_signal(sys, ty[j].substr(1, 2), &frq, &sig)) continue;
                e.phases[{sys, slot}][{frq, sig}] = std::atof(field.c_str());
            }
        }
        out->epochs.push_back(std::move(e));
    }
    return true;
}

// STEC (TECU) from the first signal of the first and of the last frequency
// with a phase, as the rover picks them; false without two frequencies.
bool rinex_stec(int sys, int slot, const std::map<std::pair<int, int>, double>& ph, const RinexObs& r, double* stec) {
    if (ph.size() < 2) return false;
    // The map is ordered by (frequency, signal), so begin() is the first signal of the lowest
    // frequency present.
    const auto first = ph.begin();
    auto last = ph.end();
    --last;
    const int lastFrq = last->first.first;
    while (last != ph.begin() && std::prev(last)->first.first == lastFrq) --last;
    // With a single frequency no geometry-free combination exists.
    if (first->first.first == lastFrq) return false;
    int chn = 0;
    // For system 1 the wavelength depends on the frequency channel from the header's slot table. A
    // satellite missing there is not used.
    if (sys == 1) {
        auto it = r.gloChannel.find(slot);
        if (it == r.gloChannel.end()) return false;
        chn = it->second;
    }
    const int f1 = first->first.first, f2 = lastFrq;
    const double p1 = first->second * GnssWavelength(sys, f1, chn);
    const double p2 = last->second * GnssWavelength(sys, f2, chn);
    *stec = -(p2 - p1) / (GnssIonoFactor(sys, f2, chn) - GnssIonoFactor(sys, f1, chn));
    return true;
}

struct IntakeData : testing::Test {
    std::shared_ptr<mirvo::MirvoRuntime> rt;
    // The manual clock is installed for the whole test, and SetUp makes it the runtime's tick
    // source.
    TLWManualClock clock{5000000};
    TLWClockScope scope{&clock};
    void SetUp() override {
        // Stderr is captured only to keep the runtime's startup and shutdown output out of the
        // test log.
        testing::internal::CaptureStderr();
        rt = mirvo::MirvoRuntime::GetInstance(true);
        rt->SetTickSource(&TLWClockTickMs);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        rt->SetTickSource(nullptr);
        rt.reset();
        mirvo::MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
    // Feeds the stream in blocks of 2048 bytes; returns what it printed.
    static std::string FeedAll(mirvo::Rtcm3InputThread& ch, const Bytes& s) {
        testing::internal::CaptureStderr();
        for (size_t i = 0; i < s.size(); i += 2048) {
            // The last block is shorter, e.g. 5000 bytes go in as 2048, 2048 and 904.
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(2048, s.size() - i));
            EXPECT_EQ(ch.ProcessRawInput(s.data() + i, n), 0);
        }
        return testing::internal::GetCapturedStderr();
    }
};

struct EphCount : mirvo::SsrInThreadCbApi {
    uint32_t stored = 0;
    // Keeps only the latest count reported, so after feeding it holds the final number of stored
    // ephemerides.
    void OnEphStored(uint32_t n) override { stored = n; }
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(IntakeData, HiroshimaAgainstConvbin) {
    Bytes s;
    if (!read_file(recording("hiroshima-20221213-010900.rtcm"), &s)) GTEST_SKIP() << "recording absent";
    if (!have_convbin()) GTEST_SKIP() << "convbin not installed";
    char tmpl[] = "/tmp/mirvo-intake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path obs = dir / "h.obs";
    // `-tr` gives convbin the approximate time it needs to resolve the stream's week.
    const std::string cmd = "convbin -r rtcm3 -tr 2022/12/13 01:09:00 -v 3.04 -o '" + obs.string() + "' '" +
                            recording("hiroshima-20221213-010900.rtcm").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    RinexObs rnx;
    ASSERT_TRUE(read_rinex(obs, &rnx));
    // The directory is removed once parsed, before any later assertion can end the test.
    fs::remove_all(dir);
    ASSERT_GT(rnx.epochs.size(), 50u);

    mirvo::MirvoOpts opts;
    opts.quiet = 1;
    opts.ionoAiding = 1;
    opts.disQzs = opts.disNavic = 0;
    GpsTime now;
    now.week = 2240;
    now.sec = 2 * 86400.0 + 4140.0 + 18.0;  // 2022-12-13 01:09:00 UTC
    rt->SetCurrentGpsTime(&now);
    mirvo::Rtcm3InputThread ch(rt, opts);
    EphCount eph;
    ch.RegisterThreadCb(&eph);
    const std::string out = FeedAll(ch, s);
    ch.UnregisterThreadCb(&eph);

    // Ephemerides: every frame of an enabled system stored or already known;
    // NavIC comes only as 4090.8.1, so its 1041 frames are not taken.
    size_t ephFrames = 0, navic1041 = 0;
    for (int m : frame_numbers(s)) {
        // Counts the ephemeris frames of all systems enabled by these options.
        if (m == 1019 || m == 1020 || m == 1042 || m == 1044 || m == 1045 || m == 1046) ++ephFrames;
        if (m == 1041) ++navic1041;
    }
    EXPECT_GT(ephFrames, 40u);
    EXPECT_EQ(eph.stored, ephFrames);
    // Together with the next check, this requires every ephemeris failure to be rc=-9 and one per
    // 1041 frame.
    EXPECT_EQ(count_of(out, "DecodeStoreRtcm3Ephem() failed, rc=-9\n"), navic1041) << out;
    EXPECT_EQ(count_of(out, "DecodeStoreRtcm3Ephem() failed"), navic1041) << out;
    EXPECT_EQ(count_of(out, "DecodeStoreRtcm3Meas() failed"), 0u) << out;
    EXPECT_EQ(out.find("ObsCompleteNextEpoch("), std::string::npos) << out;

    // One completed epoch per RINEX epoch, at the same times.
    auto io = rt->FindObsCtl("IONO");
    ASSERT_TRUE(io);
    const GnssObsSTECRover* r = io->GetStecRover();
    ASSERT_NE(r, nullptr);
    // The rover must hold exactly one entry per RINEX epoch, none dropped or added.
    ASSERT_EQ(static_cast<size_t>(r->filled), rnx.epochs.size());
    std::vector<const GnssObsSTECRoverEpoch*> ring(r->ring, r->ring + r->filled);
    for (size_t k = 0; k < ring.size(); ++k) {
        EXPECT_EQ(ring[k]->week, rnx.epochs[k].t.week) << k;
        EXPECT_NEAR(ring[k]->seconds, rnx.epochs[k].t.sec, 1e-6) << k;
    }

    // STEC changes along each arc equal those of convbin's phases.
    struct Ref {
        double ours = 0, theirs = 0;
        size_t epoch = 0;
        bool set = false;
    };
    std::map<std::pair<int, int>, Ref> refs;
    size_t compared = 0;
    double worst = 0;
    int systemsSeen = 0;
    for (size_t k = 0; k < ring.size(); ++k) {
        for (const auto& [sat, ph] : rnx.epochs[k].phases) {
            const auto [sys, slot] = sat;
            // sats[sys] is a bit mask with one bit per slot. A satellite the rover did not
            // complete in this epoch is skipped.
            if (!(ring[k]->sats[sys] >> slot & 1u)) continue;
            double theirs = 0;
            if (!rinex_stec(sys, slot, ph, rnx, &theirs)) continue;
            const GnssObsSTECValue* v = ring[k]->values[sys][slot];
            Ref& ref = refs[sat];
            // A new reference starts at a satellite's first sighting, at a continuity of 0, or
            // after a missed epoch, since the ambiguity may differ from then on.
            if (!ref.set || v->continuity_ms == 0 || ref.epoch + 1 != k) {
                ref = Ref{v->stec, theirs, k, true};
                continue;
            }
            // Comparing changes cancels each side's constant offset. E.g. ours 12.30→12.45 and
            // theirs 40.10→40.25 give d = 0.
            const double d = (v->stec - ref.ours) - (theirs - ref.theirs);
            worst = std::max(worst, std::fabs(d));
            EXPECT_NEAR(d, 0.0, 0.01) << GNSS_SYS_LETTER[sys] << slot + GNSS_FIRST_PRN[sys] << " epoch " << k;
            systemsSeen |= 1 << sys;
            // Only the epoch moves on while the reference values stay, so each check measures the
            // change since the arc began.
            ref.epoch = k;
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000u);
    // Bits 0, 1, 2 and 5 must all have been compared.
    EXPECT_EQ(systemsSeen & 0x27, 0x27) << "GPS, GLONASS, Galileo and BeiDou compared";
    std::printf("compared %zu STEC changes, largest difference %.5f TECU\n", compared, worst);
}

TEST_F(IntakeData, Gmsd7AcrossTheWeekRollover) {
    Bytes s;
    if (!read_file(recording("gmsd7-20121014.rtcm3"), &s)) GTEST_SKIP() << "recording absent";
    mirvo::MirvoOpts opts;
    opts.quiet = 1;
    opts.ionoAiding = 1;
    opts.disQzs = 0;
    GpsTime now;
    now.week = 1709;
    // Starts 100 s before the end of week 1709, so the stream's time-of-week must be resolved into
    // week 1710 as it passes 604800.
    now.sec = 604700.0;
    rt->SetCurrentGpsTime(&now);
    mirvo::Rtcm3InputThread ch(rt, opts);
    // The completed epochs, read after each block.
    std::vector<double> t;
    std::string out;
    // Small blocks let the current epoch be sampled often, so no completed epoch is missed between
    // reads.
    for (size_t i = 0; i < s.size(); i += 512) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(512, s.size() - i));
        testing::internal::CaptureStderr();
        EXPECT_EQ(ch.ProcessRawInput(s.data() + i, n), 0);
        out += testing::internal::GetCapturedStderr();
        auto io = rt->FindObsCtl("IONO");
        const ObsCtl* c = io ? io->GetObsCtl() : nullptr;
        if (!c || !c->cur) continue;
        // Week·604800 + seconds gives one scale on which epochs of both weeks compare.
        const double e = c->cur->epoch->time->week * 604800.0 + c->cur->epoch->time->seconds;
        if (t.empty() || e != t.back()) t.push_back(e);
    }
    EXPECT_EQ(count_of(out, "DecodeStoreRtcm3Meas() failed"), 0u) << out;
    ASSERT_GT(t.size(), 10u);
    size_t before = 0, after = 0;
    for (size_t k = 0; k < t.size(); ++k) {
        if (k) {
            EXPECT_GT(t[k], t[k - 1]) << k;
        }
        // Every epoch must lie within an hour of the boundary, which a wrongly resolved week would
        // miss by 604800 s.
        EXPECT_NEAR(t[k], 1710 * 604800.0, 3600.0) << k;
        (t[k] < 1710 * 604800.0 ? before : after) += 1;
    }
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
}

}  // namespace
