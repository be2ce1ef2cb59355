// RINEX navigation files: reading the GPS broadcast file of a whole day
// (2010-07-01, from the shared recordings) from memory, and writing its
// records again as RINEX 3.04 text; with the day's record count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_testdata.h"
#include "rinex_files/kx_rx_nav.h"

namespace {

std::string brdc_text() {
    std::ifstream in(testdata_dir() + "/rinex/brdc1820.10n", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every record of the file; the count, or -1 when the file does not end well.
int read_all(const std::string& text, std::vector<KX_RX_NavRecord>* out) {
    KX_RX_NavHandle h{};
    h.file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    h.version = 211;
    h.system = 'G';
    KX_RX_NavRecord r;
    char sys = 0;
    int prn = 0, n = 0, rc = 0;
    int64_t week = 0;
    double sow = 0;
    while ((rc = KX_RX_ReadNavFile(&h, &sys, &prn, &r, &week, &sow)) == 0) {
        ++n;
        if (out) out->push_back(r);
    }
    std::fclose(h.file);
    return rc == KX_RX_NAV_EOF ? n : -1;
}

void BM_ReadBrdcDay(benchmark::State& state) {
    const std::string text = brdc_text();
    if (text.empty()) {
        state.SkipWithError("no shared rinex/brdc1820.10n");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        n = read_all(text, nullptr);
        benchmark::DoNotOptimize(n);
    }
    if (n < 0) state.SkipWithError("file did not read to its end");
    state.counters["records"] = n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBrdcDay)->Unit(benchmark::kMillisecond);

void BM_WriteBrdcDayV304(benchmark::State& state) {
    std::vector<KX_RX_NavRecord> recs;
    if (read_all(brdc_text(), &recs) <= 0) {
        state.SkipWithError("no shared rinex/brdc1820.10n");
        return;
    }
    char* text = nullptr;  // one buffer for every record
    size_t bytes = 0;
    int failed = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const KX_RX_NavRecord& r : recs) {
            const int rc = KX_RX_WriteNavRecordG(&r.gps, &text, 304);
            failed |= rc;
            if (rc == 0) bytes += std::char_traits<char>::length(text);
        }
        benchmark::DoNotOptimize(bytes);
    }
    if (failed) state.SkipWithError("a record was not written");
    KX_RX_FreeNavText(text);
    state.counters["records"] = static_cast<double>(recs.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteBrdcDayV304)->Unit(benchmark::kMillisecond);

}  // namespace
