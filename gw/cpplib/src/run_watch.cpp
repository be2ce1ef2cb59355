/*
 * Times named code scopes and totals the results per name. The constructor reads the monotonic
 * wall clock and the thread's CPU clock, but only while the global switch is on. The destructor
 * turns both readings into elapsed seconds and merges them into a process-wide map keyed by name,
 * holding a mutex. Snapshot copies that map out in name order, Report prints the copy as a table,
 * and Reset empties it. The switch is read only at construction, so a watch built while disabled
 * records nothing even if timing is enabled before it closes.
 */
#include "cpplib/run_watch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace {

// Relaxed ordering is enough here: the flag only gates new watches and orders no other data.
std::atomic<bool> g_enabled{false};

struct Registry {
    std::mutex mutex;
    // The map is ordered by name, so Snapshot and Report list scopes alphabetically.
    std::map<std::string, cRunWatch::Stats, std::less<>> scopes;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: scopes may close during exit
    return *r;
}

double seconds_between(const timespec& from, const timespec& to) {
    // Seconds and nanoseconds are subtracted separately and summed, so a negative nanosecond part
    // needs no borrow: from {1 s, 900000000 ns} to {2 s, 100000000 ns} gives 1 + (-0.8) = 0.2 s.
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

}  // namespace

cRunWatch::cRunWatch(std::string_view name) {
    if (!g_enabled.load(std::memory_order_relaxed)) return;
    name_.assign(name);
    active_ = true;
    // Wall is read before CPU here and after CPU in the destructor, so the CPU interval lies
    // inside the wall interval.
    clock_gettime(CLOCK_MONOTONIC, &wall_start_);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start_);
}

cRunWatch::~cRunWatch() {
    if (!active_) return;
    timespec cpu_end{};
    timespec wall_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    clock_gettime(CLOCK_MONOTONIC, &wall_end);
    // Clamping keeps a negative difference out of the totals and maxima.
    const double cpu = std::max(0.0, seconds_between(cpu_start_, cpu_end));
    const double wall = std::max(0.0, seconds_between(wall_start_, wall_end));

    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.scopes.find(name_);
    // The first close of a name inserts zeroed Stats and copies the name into it, so Snapshot
    // entries carry their own name.
    if (it == r.scopes.end()) {
        it = r.scopes.emplace(name_, Stats{}).first;
        it->second.name = name_;
    }
    Stats& s = it->second;
    // Two closes of 2 ms and 5 ms CPU leave calls 2, cpu_total 0.007 s and cpu_max 0.005 s.
    ++s.calls;
    s.cpu_total += cpu;
    s.cpu_max = std::max(s.cpu_max, cpu);
    s.wall_total += wall;
    s.wall_max = std::max(s.wall_max, wall);
}

void cRunWatch::SetEnabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

bool cRunWatch::IsEnabled() { return g_enabled.load(std::memory_order_relaxed); }

std::vector<cRunWatch::Stats> cRunWatch::Snapshot() {
    Registry& r = registry();
    // The copy is taken under the lock, so Report formats and writes without holding the mutex.
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<Stats> out;
    out.reserve(r.scopes.size());
    for (const auto& [name, stats] : r.scopes) out.push_back(stats);
    return out;
}

void cRunWatch::Report(FILE* out) {
    if (out == nullptr) return;
    const std::vector<Stats> all = Snapshot();
    // The column is never narrower than its header word, and it widens to the longest scope name.
    int width = 5;  // "scope"
    for (const Stats& s : all) width = std::max(width, static_cast<int>(s.name.size()));
    std::fprintf(out, "%-*s %10s %12s %10s %10s %12s %10s\n", width, "scope", "calls", "cpu ms", "cpu avg", "cpu max",
                 "wall ms", "wall max");
    for (const Stats& s : all) {
        const double calls = static_cast<double>(s.calls);
        // Seconds are printed as milliseconds. Average CPU is total over calls, guarded for zero
        // calls: cpu_total 0.007 with 2 calls prints 3.500.
        std::fprintf(out, "%-*s %10llu %12.3f %10.3f %10.3f %12.3f %10.3f\n", width, s.name.c_str(),
                     static_cast<unsigned long long>(s.calls), s.cpu_total * 1e3,
                     s.calls > 0 ? s.cpu_total * 1e3 / calls : 0.0, s.cpu_max * 1e3, s.wall_total * 1e3,
                     s.wall_max * 1e3);
    }
    std::fflush(out);
}

void cRunWatch::Reset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Watches still open when this runs add their names back when they close.
    r.scopes.clear();
}
