// Interoperability with an independent NTRIP client and RINEX converter
// (Debian's rtklib): str2str asks the worker, serving as a one-client NTRIP
// server on its rover connection, for a stream and sends a GGA every second;
// convbin turns what it stored into one RINEX epoch per output epoch at the
// epoch's time. Runs in real time (str2str paces its GGA by the system clock),
// at most about 12 s; skipped when rtklib is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_iter.h"
#include "gnss_base/tlw_leapsec.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_thread.h"
#include "net_test_util.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rtcm3/rtcm3_station.h"
#include "worker_fixture.h"

extern char** environ;

namespace mirvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSats = 6;
constexpr uint16_t kStation = 7;

bool have_rtklib() {
    return std::system("command -v str2str >/dev/null 2>&1 && command -v convbin >/dev/null 2>&1") == 0;
}

std::shared_ptr<RtcmEpoch::MsgBuf> frame_buf(const uint8_t* frame, int n, bool last) {
    auto b = std::make_shared<RtcmEpoch::MsgBuf>();
    if (n > 0) b->data.assign(frame, frame + n);
    b->last = last;
    return b;
}

// The station message 1006 and a GPS MSM4 of kSats satellites at time t.
std::shared_ptr<RtcmEpoch> encode_epoch(const GpsTime& t) {
    auto e = std::make_shared<RtcmEpoch>();
    e->time = t;
    uint8_t buf[RTCM3_MAX_FRAME];
    RTCM_ARP_ECEF arp{};
    arp.station_id = kStation;
    arp.gps_ind = 1;
    arp.ref_station_ind = 1;
    arp.x = 4177000.123;
    arp.y = 855000.456;
    arp.z = 4727000.789;
    e->msgs.push_back(frame_buf(buf, RTCM_ARP_TO_1006(&arp, buf), false));

    GnssObsIter it{};
    GnssObsNewIter(&it, nullptr, nullptr, nullptr);
    if (ObsResetEpoch(&it) != 0) return e;
    GnssObsSetEpochTime(static_cast<int16_t>(t.week), t.sec, it.epoch->time);
    for (int slot = 0; slot < kSats; ++slot)
        for (int frq = 0; frq < 2; ++frq) {
            if (GnssObsSelectSig(&it, 1, 0, slot, frq, frq == 0 ? 0 : 2) != 0) continue;
            GnssObsSatObs(&it)->flags |= GNSS_OBS_SAT_REF_RANGE;
            GnssObsSigRec* o = GnssObsSigObs(&it);
            o->code = 2.1e7 + 1.234567e5 * slot + 3.5 * frq;
            o->phase = o->code + 0.75;
            o->cno = 45.0f;
            o->lock_time = 600000;
            o->flags = GNSS_OBS_SIG_CODE | GNSS_OBS_SIG_PHASE | GNSS_OBS_SIG_CNO;
        }
    auto msm = std::make_unique<RTCM_MSM>();
    if (RTCM_KXOBS_TO_RTCM3MSM(msm.get(), &it, 0, nullptr, kStation, RTCM_MSM_CONTENT[3], 0, 0, 0, 0x2, 0x4000,
                               nullptr) == 0)
        e->msgs.push_back(frame_buf(buf, RTCM_MSM_TO_1xxx(msm.get(), buf), true));
    ObsFreeEpochSlot(&it, nullptr);
    return e;
}

// A worker whose conversion encodes 1006 and an MSM4 epoch at the asked time
// and records that time.
class EncodingWorker : public MirvoThread {
public:
    using MirvoThread::MirvoThread;
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override {
        out = encode_epoch(t);
        std::lock_guard<std::mutex> g(mutex_);
        times_.push_back(t);
        return 0;
    }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }
    std::vector<GpsTime> Times() {
        std::lock_guard<std::mutex> g(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<GpsTime> times_;
};

// A child process of the test, ended by its own id.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool ok() const { return pid_ > 0; }
    // Asks the process to end, then forces it after 3 s.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/mirvo-interop-XXXXXX";
        if (const char* p = mkdtemp(tmpl)) path = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The epoch times of a RINEX 3 observation file as GPS week and seconds.
std::vector<GpsTime> rinex_epochs(const fs::path& file) {
    std::vector<GpsTime> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '>') continue;
        std::istringstream ss(line.substr(1));
        int y = 0, mo = 0, d = 0, h = 0, mi = 0;
        double s = 0.0;
        if (!(ss >> y >> mo >> d >> h >> mi >> s)) continue;
        int32_t mjd = 0;
        TLWLeapSec_YmdToMjd(y, mo, d, &mjd);
        int16_t week = 0;
        double sow = 0.0;
        TLWLeapSec_MjdToGps(mjd, (h * 3600.0 + mi * 60.0 + s) / 86400.0, &week, &sow);
        GpsTime t;
        t.week = week;
        t.sec = sow;
        out.push_back(t);
    }
    return out;
}

// The approximate GPS time for convbin ("Y/M/D" and "h:m:s").
std::vector<std::string> approx_time(const GpsTime& t) {
    int32_t mjd = 0;
    double frac = 0.0;
    TLWLeapSec_GpsToMjd(static_cast<int16_t>(t.week), t.sec, &mjd, &frac);
    int16_t y = 0;
    uint8_t mo = 0, d = 0, h = 0, mi = 0;
    double dayFrac = 0.0, s = 0.0;
    TLWLeapSec_MjdToYmd(mjd, &y, &mo, &d, &dayFrac);
    TLWLeapSec_DayFracToHms(frac, &h, &mi, &s);
    char date[32], time[32];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d", y, mo, d);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", h, mi, static_cast<int>(s));
    return {date, time};
}

using RtklibInteropRealTime = WorkerFixture<EncodingWorker>;

TEST_F(RtklibInteropRealTime, Str2strStoresOneRinexEpochPerOutputEpoch) {
    if (!have_rtklib()) GTEST_SKIP() << "str2str or convbin not installed";
    // A leap-second list valid long after today, so the dating of the
    // client's GGA does not depend on the built-in table's expiry.
    LeapTableKeeper keeper;
    {
        std::vector<char> text(16384);
        size_t len = 0;
        ASSERT_EQ(TLWLeapSec_ExportLsList(text.data(), text.size(), &len), 0);
        LeapTable t{};
        ASSERT_EQ(TLWLeapSec_ParseLsList(&t, text.data(), len), 0);
        int32_t mjd = 0;
        TLWLeapSec_YmdToMjd(2100, 6, 28, &mjd);
        t.expiry_ntp = (mjd - 15020) * int64_t{86400};
        ASSERT_EQ(TLWLeapSec_WriteLsList(&t, text.data(), text.size(), &len), 0);
        TLWLeapSec_FreeTable(&t);
        testing::internal::CaptureStderr();
        EXPECT_EQ(TLWLeapSec_UpdateFromLsList(text.data(), len), 0);
        ReloadLeapSecExpiry();
        testing::internal::GetCapturedStderr();
    }

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path stream = dir.path / "out.rtcm3";
    const fs::path rinex = dir.path / "out.obs";
    const int port = nettest::FreePort();
    ASSERT_GT(port, 0);
    opts.apiMode = 0;
    opts.ggaInputAddr = std::to_string(port);  // "-i=PORT"
    opts.rtcmOutputAddr = "-";                 // "-o=-"
    opts.fakeNtripServer = 1;                  // "-ont"
    opts.systemTime = 1;                       // "+syst"
    opts.rtcmEnabled = 1;
    EncodingWorker& w = Make();
    // The rover connection listens before str2str is started (its first
    // connect would otherwise retry only after the reconnect interval).
    bool fresh = false;
    ASSERT_NE(w.ConnectIo(&fresh), 0);  // listening, no client yet
    std::vector<GpsTime> times;
    {
        std::thread loop([&w] { w.ThreadFunc(); });
        Child str2str({"str2str", "-in", "ntrip://u:p@127.0.0.1:" + std::to_string(port) + "/MP", "-out",
                       "file://" + stream.string(), "-p", "48.1", "11.5", "500", "-n", "1000", "-r", "1000"});
        EXPECT_TRUE(str2str.ok());
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (str2str.ok() && w.Times().size() < 5 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        w.StopThreadApi();
        loop.join();
        // str2str stores the last epoch some time after it arrives (later on a
        // busy machine): wait until the file stops growing.
        std::error_code ec;
        uintmax_t last = 0;
        int stable = 0;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (stable < 5 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            const uintmax_t now = fs::exists(stream, ec) ? fs::file_size(stream, ec) : 0;
            stable = (now == last && now > 0) ? stable + 1 : 0;
            last = now;
        }
        str2str.Stop();
        times = w.Times();
    }
    ASSERT_GE(times.size(), 2u) << "str2str got no GGA through to the worker";
    ASSERT_LE(times.size(), 10u);
    ASSERT_TRUE(fs::exists(stream));

    const std::vector<std::string> tr = approx_time(times.front());
    const std::string cmd = "convbin -r rtcm3 -tr " + tr[0] + " " + tr[1] + " -v 3.04 -o '" + rinex.string() + "' '" +
                            stream.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<GpsTime> got = rinex_epochs(rinex);
    ASSERT_EQ(got.size(), times.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].week, times[i].week) << i;
        EXPECT_NEAR(got[i].sec, times[i].sec, 1e-3) << i;
        if (i > 0) {
            EXPECT_GT(times[i].sec + 604800.0 * (times[i].week - times[i - 1].week), times[i - 1].sec) << i;
        }
    }
}

}  // namespace
}  // namespace mirvo
