// Where the benchmarks find the shared recordings: MIRVO_SHARED_TESTDATA, or
// the folder next to the repository (set by the build, so it holds whatever
// path the compiler was given for the sources).
#pragma once

#include <cstdlib>
#include <string>

inline std::string testdata_dir() {
    if (const char* env = std::getenv("MIRVO_SHARED_TESTDATA")) return env;
    return MIRVO_BENCH_TESTDATA;
}
