// Fuzz target: the worker's rover-line intake. The input after the first byte
// is split into lines that a fake rover connection hands to ReadGgaZda one per
// read; every GGA it accepts is dated with DateRoverTime. The service clock is
// a manual one, so the dating never depends on today. Byte 0 chooses:
//   bit 0     "+syst" (date by the system clock as well as by ZDA)
//   bit 1     debug output of the read and dated lines
//   bit 2     clock in 2031 (built-in leap-second table expired) instead of 2025
//   bits 3-7  seconds the clock advances after each line (0..31)
// Oracle: no crash, no sanitizer report, only the documented results, and a
// dated time lies within its week.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "gnss_base/gnss_consts.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"
#include "mirvo/mirvo_time.h"
#include "system/tlw_sys_clock.h"

namespace {

// Unix seconds of 2025-06-01 and 2031-06-01, 12:00 UTC.
constexpr int64_t kUtc2025 = 1748779200;
constexpr int64_t kUtc2031 = 1938081600;
// The longest line the rover connection hands out.
constexpr size_t kLineLimit = 4096;

// Rover lines handed out one per read; an empty script reads as an error.
class FakeRoverLines : public mirvo::CondevIOBase {
public:
    int ReadLine(int, std::string& line, int32_t* waited_ms) override {
        if (waited_ms) *waited_ms = 0;
        if (lines.empty()) return -2;
        line = std::move(lines.front());
        lines.pop_front();
        return 1;
    }

    std::deque<std::string> lines;
};

class RoverWorker : public mirvo::MirvoThread {
public:
    using MirvoThread::MirvoThread;
    int ThreadFuncDoConv(mirvo::GpsTime, std::shared_ptr<mirvo::RtcmEpoch>&) override { return 0; }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }
    FakeRoverLines* UseFake(bool debug) {
        auto io = std::make_unique<FakeRoverLines>();
        FakeRoverLines* p = io.get();
        ggaIo_ = std::move(io);
        dbgGga_ = debug ? 1 : 0;
        return p;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

TLWManualClock& service_clock() {
    static TLWManualClock clock{1000000};
    static TLWClockScope scope{&clock};
    return clock;
}

std::shared_ptr<mirvo::MirvoRuntime>& runtime() {
    static std::shared_ptr<mirvo::MirvoRuntime> rt = [] {
        auto r = mirvo::MirvoRuntime::GetInstance(true);
        mirvo::LoadLeapSecExpiry();
        return r;
    }();
    return rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TLWManualClock& clock = service_clock();
    const uint8_t mode = data[0];
    clock.SetUtc({(mode & 4) ? kUtc2031 : kUtc2025, 0});
    const uint64_t stepMs = (mode >> 3) * uint64_t{1000};

    mirvo::MirvoOpts opts;
    opts.apiMode = 1;
    opts.quiet = 1;
    opts.systemTime = (mode & 1) ? 1 : 0;
    RoverWorker worker(runtime(), opts);
    FakeRoverLines* fake = worker.UseFake((mode & 2) != 0);

    // Lines as the connection hands them out: up to the LF, cut at the last CR,
    // over-long ones dropped (the last line needs no LF here).
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() <= kLineLimit) fake->lines.push_back(line.substr(0, line.rfind('\r')));
        start = end + 1;
    }

    while (!fake->lines.empty()) {
        mirvo::GGARecord rec;
        int32_t elapsed = -1;
        const int rc = worker.ReadGgaZda(100, &elapsed, &rec);
        check(rc == 0 || rc == -1 || rc == -2);
        check(elapsed == 0);
        if (rc == 0) {
            mirvo::GpsTime t;
            const int dated = worker.DateRoverTime(rec.timeOfDay, &t);
            check(dated == 0 || dated == -1 || dated == -2 || dated == -10);
            if (dated == 0)
                check(t.week >= 0 && t.sec >= 0.0 && t.sec < GNSS_WEEK_SECONDS);
            else
                check(t.week == -1);
        }
        clock.Advance(stepMs);
    }
    // The ended script: a read error waits out the time-out on the service clock.
    const uint64_t before = clock.ClockMs();
    check(worker.ReadGgaZda(100, nullptr, nullptr) == -1);
    check(clock.ClockMs() - before == 100);
    return 0;
}
