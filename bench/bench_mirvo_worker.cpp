// The observation worker's own cost per output epoch: the pass of its loop
// (connection check, due-time decision, rover read), concatenating an epoch
// of 17 encoded messages and writing it in one piece to a loopback TCP
// client. The conversion hands back a prepared epoch, and a manual service
// clock lets the loop run from epoch to epoch without waiting. CPU time is
// the worker thread's; a second thread drains the client.
// And the rover input of one second: a ZDA and a GGA line read from a
// loopback rover connection and parsed, the worker thread's CPU time; back to
// back, and paced as in the service (a pause before each second, so that the
// reads run with cold caches).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"
#include "system/tlw_sys_clock.h"

namespace {

// Sizes of a typical epoch: station and descriptor messages, GLONASS biases,
// and MSM7 of four systems split into several messages.
constexpr size_t kMsgSizes[17] = {25, 64, 16, 24, 310, 290, 280, 260, 240, 230, 220, 210, 200, 150, 120, 90, 60};

constexpr int64_t epoch_bytes() {
    int64_t n = 0;
    for (size_t s : kMsgSizes) n += static_cast<int64_t>(s);
    return n;
}

class BenchWorker : public mirvo::MirvoThread {
public:
    BenchWorker(const std::shared_ptr<mirvo::MirvoRuntime>& rt, const mirvo::MirvoOpts& o, benchmark::State& state)
        : MirvoThread(rt, o), state_(state), epoch_(std::make_shared<mirvo::RtcmEpoch>()) {
        uint8_t fill = 0;
        for (size_t n : kMsgSizes) {
            auto b = std::make_shared<mirvo::RtcmEpoch::MsgBuf>();
            b->data.assign(n, ++fill);
            epoch_->msgs.push_back(b);
        }
        epoch_->msgs.back()->last = 1;
    }
    // One benchmark iteration per epoch; the loop ends with the benchmark.
    int ThreadFuncDoConv(mirvo::GpsTime t, std::shared_ptr<mirvo::RtcmEpoch>& out) override {
        if (!state_.KeepRunning()) {
            StopThreadApi();
            return 0;
        }
        epoch_->time = t;
        out = epoch_;
        return 0;
    }
    // One rover update at the start; later reads wait on the manual clock.
    int PopTimePos(int timeoutMs, int32_t*, mirvo::MVOTimePosUpd* out) override {
        if (!updated_) {
            updated_ = true;
            out->week = 2300;
            out->sec = 1000.0;
            return 0;
        }
        TLWClockSleep(static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 0));
        return -1;
    }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }

private:
    benchmark::State& state_;
    std::shared_ptr<mirvo::RtcmEpoch> epoch_;
    bool updated_ = false;
};

// A loopback listener that takes one client and reads everything it sends
// (the bytes count).
class Drain {
public:
    Drain() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // The client connects within the benchmark's first epoch; a
            // bounded wait, so that a worker that never connects ends it.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) bytes_ += n;
            close(c);
        });
    }
    ~Drain() {
        Wait();
        close(fd_);
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    int port() const { return port_; }
    // Bytes read once the client has closed.
    int64_t Wait() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int64_t bytes_ = 0;
    std::thread thread_;
};

}  // namespace

static void BM_WorkerEpochOut(benchmark::State& state) {
    Drain drain;
    if (drain.port() == 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    TLWManualClock clock(1000000);
    TLWClockScope scope(&clock);
    auto rt = mirvo::MirvoRuntime::GetInstance(true);
    mirvo::MirvoOpts o;
    o.apiMode = 1;
    o.apiTimeout = 1e9;  // the single rover update stays fresh
    o.quiet = 1;
    o.rtcmEnabled = 1;
    o.rtcmOutputAddr = "127.0.0.1:" + std::to_string(drain.port());
    int rc = 0;
    {
        BenchWorker w(rt, o, state);
        rc = w.ThreadFunc();  // ends its output connection, so the drain ends too
    }
    // Every epoch reached the client whole.
    if (rc != 0 || drain.Wait() != static_cast<int64_t>(state.iterations()) * epoch_bytes())
        state.SkipWithError("the loop failed or an epoch did not reach the client");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * epoch_bytes());
    rt.reset();
    mirvo::MirvoRuntime::ReleaseInstance();
}
BENCHMARK(BM_WorkerEpochOut);

namespace {

class RoverBenchWorker : public mirvo::MirvoThread {
public:
    using MirvoThread::MirvoThread;
    int ThreadFuncDoConv(mirvo::GpsTime, std::shared_ptr<mirvo::RtcmEpoch>&) override { return 0; }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The ZDA and GGA lines a rover sends each second (second s of the day).
std::string rover_second(int s) {
    char zda[64];
    std::snprintf(zda, sizeof zda, "$GPZDA,%02d%02d%02d.00,04,01,2026,00,00", s / 3600, s / 60 % 60, s % 60);
    std::string z = zda;
    mirvo::NmeaChecksum(z);
    std::string g;
    mirvo::BuildGpgga(&g, 1, 8, s, 48.1, 11.5, 500.0, 0.0, 1.0);
    return z + g;
}

}  // namespace

static void BM_WorkerRoverLines(benchmark::State& state) {
    const int lsock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (lsock < 0 || bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsock, 1) != 0 ||
        getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (lsock >= 0) close(lsock);
        state.SkipWithError("no loopback listener");
        return;
    }
    auto rt = mirvo::MirvoRuntime::GetInstance(true);
    mirvo::MirvoOpts o;
    o.quiet = 1;
    o.ggaInputAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    bool ok = true;
    {
        RoverBenchWorker w(rt, o);
        bool fresh = false;
        pollfd p{lsock, POLLIN, 0};
        const int rover = w.ConnectIo(&fresh) == 0 && poll(&p, 1, 5000) == 1 ? accept(lsock, nullptr, nullptr) : -1;
        int second = 36000;
        const int pauseMs = static_cast<int>(state.range(0));
        for (auto _ : state) {
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            const std::string lines = rover_second(second++);
            if (rover < 0 ||
                send(rover, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size()))
                ok = false;
            mirvo::GGARecord rec;
            const double c0 = thread_cpu_seconds();
            const int zrc = w.ReadGgaZda(1000, nullptr, nullptr);
            const int grc = w.ReadGgaZda(1000, nullptr, &rec);
            state.SetIterationTime(thread_cpu_seconds() - c0);
            // The ZDA dates, the GGA gives the rover's position and time.
            if (zrc != -2 || grc != 0 || std::fabs(rec.latitude - 48.1) > 1e-6 || rec.timeOfDay != second - 1)
                ok = false;
        }
        if (rover >= 0) close(rover);
    }
    close(lsock);
    if (!ok) state.SkipWithError("a rover line was not read or not taken");
    rt.reset();
    mirvo::MirvoRuntime::ReleaseInstance();
}
BENCHMARK(BM_WorkerRoverLines)->Arg(0)->UseManualTime();
BENCHMARK(BM_WorkerRoverLines)->Arg(100)->Iterations(60)->UseManualTime();
