// Code-timing profiler: named scopes that accumulate, process-wide and from
// every thread, the number of calls and the thread CPU time and wall time
// spent in them (total and longest single call), written as a table on
// request (the service does so at exit when profiling was switched on).
//
//     { cRunWatch watch("ThreadFuncDoRtcmOut"); ... }
//
// Switched off (the default) a scope costs one relaxed atomic load. A scope
// measures only when profiling was on at its opening. Names are copied into
// the scope, so a scope name may be a temporary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

class cRunWatch {
public:
    // Accumulated figures of one named scope; times in seconds.
    struct Stats {
        std::string name;
        uint64_t calls = 0;
        double cpu_total = 0.0;
        double cpu_max = 0.0;
        double wall_total = 0.0;
        double wall_max = 0.0;
    };

    explicit cRunWatch(std::string_view name);
    ~cRunWatch();

    cRunWatch(const cRunWatch&) = delete;
    cRunWatch& operator=(const cRunWatch&) = delete;

    static void SetEnabled(bool on);
    static bool IsEnabled();

    // Every scope seen so far, sorted by name.
    static std::vector<Stats> Snapshot();
    // Writes the table (one line per scope, times in milliseconds).
    static void Report(FILE* out);
    // Forgets every scope.
    static void Reset();

private:
    std::string name_;
    bool active_ = false;
    timespec cpu_start_{};
    timespec wall_start_{};
};
