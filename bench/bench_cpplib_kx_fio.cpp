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

// The writer in a temporary directory with the file of kTen open; false
// (the benchmark failed) when it could not be opened.
bool open_writer(benchmark::State& state, const TempDir& dir, tlwcpplib::CppKxFioWriter& w) {
    w.SetPath(dir.path.c_str());
    const int rc = w.OpenByTime(kWeek, kTen);
    if (rc < 0 || rc >= 100) state.SkipWithError("file not opened");
    return rc >= 0 && rc < 100;
}

void BM_OpenByTimeWithinHour(benchmark::State& state) {
    TempDir dir;
    tlwcpplib::CppKxFioWriter w("bench", "log", 60);
    if (!open_writer(state, dir, w)) return;
    double sow = kTen;
    bool failed = false;
    for (auto _ : state) {
        sow += 0.001;
        if (sow > kTen + 3500.0) sow = kTen;
        failed |= w.OpenByTime(kWeek, sow) != 0;  // the open file stays
    }
    if (failed) state.SkipWithError("a time within the hour did not keep the file");
}
BENCHMARK(BM_OpenByTimeWithinHour);

void BM_WriterStream(benchmark::State& state) {
    TempDir dir;
    tlwcpplib::CppKxFioWriter w("bench", "log", 60);
    if (!open_writer(state, dir, w)) return;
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
    if (w.Flush() != 0 || !out) state.SkipWithError("a line was not written");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriterStream)->Arg(100)->Arg(4096);

void BM_WriterPrintf(benchmark::State& state) {
    TempDir dir;
    tlwcpplib::CppKxFioWriter w("bench", "log", 60);
    if (!open_writer(state, dir, w)) return;
    const std::string line(99, 'x');
    bool failed = false;
    for (auto _ : state) failed |= w.Printf("%s\n", line.c_str()) != 100;
    if (w.Flush() != 0 || failed) state.SkipWithError("a line was not written");
    state.SetBytesProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WriterPrintf);

}  // namespace
