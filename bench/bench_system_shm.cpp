// Costs of shared memory: a look-up in a shared hash list of 1000 entries,
// and the shared message ring: a write plus a read in one process, and the
// same across two processes (a forked child echoes every message from one
// ring into another, so one iteration is two writes and two reads with a
// wake-up of the other process each).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "system/tlw_sys_named.h"
#include "system/tlw_sys_ring.h"
#include "system/tlw_sys_shmlist.h"

namespace {

// Payload size in bytes of every ring message in both ring benchmarks.
constexpr uint32_t kMsg = 64;

void remove_ring(const std::string& base) {
    char name[256];
    for (const char* suffix : {".ctl", ".shm.0"}) {
        TLWMakeShmName((base + suffix).c_str(), name, sizeof name);
        shm_unlink(name);
    }
}

void BM_ShmListGet(benchmark::State& state) {
    // The process id in the name keeps simultaneous runs from opening each other's list.
    const std::string base = "bench_list_" + std::to_string(getpid());
    TLWShmList* l = nullptr;
    if (TLWShmListOpen(base.c_str(), "bench", 0, nullptr, &l, 1, 256, 32, 16, nullptr, 0) != 0)
        return state.SkipWithError("list not made");
    for (int i = 0; i < 1000; ++i) {
        // Names use multiples of 7919 (entry-0, entry-7919, entry-15838, ...). The lookups rebuild
        // the same strings.
        const std::string name = "entry-" + std::to_string(i * 7919);
        TLWShmListPut(l, name.c_str(), 8, "12345678", 0, nullptr);
    }
    char buf[16];
    uint32_t len = 0;
    int i = 0;
    for (auto _ : state) {
        // Building the name string is part of each timed lookup. i % 1000 cycles through every
        // inserted entry.
        const std::string name = "entry-" + std::to_string((i++ % 1000) * 7919);
        if (TLWShmListGet(l, name.c_str(), sizeof buf, &len, buf, nullptr) != 0) {
            state.SkipWithError("look-up failed");
            break;
        }
    }
    // The segment count is read while the list is still open. The cleanup below unlinks base.shm
    // plus one base_k.shm name for each segment k.
    const uint32_t segments = TLWShmListSegments(l);
    TLWShmListClose(&l);
    char name[256];
    TLWMakeShmName((base + ".shm").c_str(), name, sizeof name);
    shm_unlink(name);
    for (uint32_t k = 0; k < segments; ++k) {
        TLWMakeShmName((base + "_" + std::to_string(k) + ".shm").c_str(), name, sizeof name);
        shm_unlink(name);
    }
}
BENCHMARK(BM_ShmListGet);

void BM_RingWriteReadOneProcess(benchmark::State& state) {
    TLWRing* r = nullptr;
    // The ring gets no name and is 1 << 16 in size. No shared names are unlinked after this
    // benchmark.
    if (TLWRingCreate(nullptr, &r, 0, 1 << 16) != 0) return state.SkipWithError("ring not made");
    char msg[kMsg] = {};
    void* buf = nullptr;
    uint32_t size = 0, len = 0;
    for (auto _ : state) {
        TLWRingWrite(r, kMsg, msg);
        // The timeout is 0 because the message was written just before. buf and size are carried
        // from one read to the next and freed once after the loop.
        if (TLWRingRead(r, 0, &size, &len, &buf, nullptr) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    std::free(buf);
    TLWRingClose(&r);
}
BENCHMARK(BM_RingWriteReadOneProcess);

void BM_RingWriteReadAcrossProcesses(benchmark::State& state) {
    const std::string there = "bench_ring_a_" + std::to_string(getpid());
    const std::string back = "bench_ring_b_" + std::to_string(getpid());
    TLWRing *out = nullptr, *in = nullptr;
    if (TLWRingCreate(there.c_str(), &out, 0, 1 << 16) != 0 || TLWRingCreate(back.c_str(), &in, 0, 1 << 16) != 0)
        return state.SkipWithError("rings not made");
    // Both rings exist before the fork. The child opens them by name: it reads from there and
    // writes into back.
    const pid_t child = fork();
    if (child == 0) {
        // Echo until a message of one byte arrives.
        TLWRing *rd = nullptr, *wr = nullptr;
        // _exit leaves the child without running the parent's exit handlers or benchmark teardown.
        if (TLWRingOpen(there.c_str(), &rd) != 0 || TLWRingOpen(back.c_str(), &wr) != 0) _exit(1);
        void* buf = nullptr;
        uint32_t size = 0, len = 0;
        while (TLWRingRead(rd, 10000, &size, &len, &buf, nullptr) == 0 && len != 1) TLWRingWrite(wr, len, buf);
        _exit(0);
    }
    char msg[kMsg] = {};
    void* buf = nullptr;
    uint32_t size = 0, len = 0;
    for (auto _ : state) {
        TLWRingWrite(out, kMsg, msg);
        if (TLWRingRead(in, 10000, &size, &len, &buf, nullptr) != 0) {
            state.SkipWithError("no echo");
            break;
        }
    }
    // The one-byte message ends the child's loop. waitpid then reaps the child before the rings
    // are closed and unlinked.
    TLWRingWrite(out, 1, msg);
    waitpid(child, nullptr, 0);
    std::free(buf);
    TLWRingClose(&out);
    TLWRingClose(&in);
    remove_ring(there);
    remove_ring(back);
}
// Real time is used because half of each round trip runs in the child, which the parent's CPU time
// does not count.
BENCHMARK(BM_RingWriteReadAcrossProcesses)->UseRealTime();

}  // namespace
