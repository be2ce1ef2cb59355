// Costs of the hourly file writer: OpenByTime for a time within the current
// hour (asked before every log line), and writing lines through the stream
// and through Printf into the rotating file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cpplib/cpp_kx_fio.h"

namespace {

// 2024-05-02 10:00 GPS.
constexpr int64_t kWeek = 2312;
constexpr double kTen = 345600.0 + 10 * 3600.0;

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "benchkxfio_XXXXXX").string();
        path = mkdtemp(t.data()) ? t : std::string(".");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void BM_OpenByTimeWithinHour(benchmark::State& state) {
    TempDir dir;
    tlwcpplib::CppKxFioWriter w("bench", "log", 60);
    w.SetPath(dir.path.c_str());
    w.OpenByTime(kWeek, kTen);
    double sow = kTen;
    for (auto _ : state) {
        sow += 0.001;
        if (sow > kTen + 3500.0) sow = kTen;
        benchmark::DoNotOptimize(w.OpenByTime(kWeek, sow));
    }
}
BENCHMARK(BM_OpenByTimeWithinHour);

void BM_WriterStream(benchmark::State& state) {
    TempDir dir;
    tlwcpplib::CppKxFioWriter w("bench", "log", 60);
    w.SetPath(dir.path.c_str());
    w.OpenByTime(kWeek, kTen);
    const std::string line(state.range(0) - 1, 'x');
    std::ostream& out = w.GetStream();
    int64_t n = 0;
    for (auto _ : state) {
        out << line << '\n';
        if (++n % 100000 == 0) {  // keep the file small: start it again
            w.Flush();
            state.PauseTiming();
            std::filesystem::resize_file(w.GetName(), 0);
            state.ResumeTiming();
        }
    }
    w.Flush();
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriterStream)->Arg(100)->Arg(4096);

void BM_WriterPrintf(benchmark::State& state) {
    TempDir dir;
    tlwcpplib::CppKxFioWriter w("bench", "log", 60);
    w.SetPath(dir.path.c_str());
    w.OpenByTime(kWeek, kTen);
    const std::string line(99, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(w.Printf("%s\n", line.c_str()));
    w.Flush();
    state.SetBytesProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WriterPrintf);

}  // namespace
