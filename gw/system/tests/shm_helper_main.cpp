// Helper program of the shared-memory tests: a second process that opens the
// test's blocks, rings and stores by name. One command per run:
//   block-grow NAME SIZE      grows a versioned block, writes "GROWN" at SIZE-8
//   block-wait NAME MS        prints "waiting", waits for a post, prints the result
//   block-hold NAME           takes the block's lock, prints "locked", sleeps
//   ring-write NAME FIRST N   writes the messages "msg-FIRST" .. "msg-(FIRST+N-1)"
//   ring-hold NAME / mc-hold NAME   takes the lock, prints "locked", sleeps
//   ring-die NAME STEP MSG    writes MSG and is killed at the STEP-th seam
//   mc-write NAME CHANNEL FIRST N   as ring-write into a store channel
//   mc-die NAME STEP CHANNEL MSG
// Exit code 0 on success, else the failing result code & 0x7F (and 100 for
// a bad command line).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shm_test_layout.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_ring.h"
#include "system/tlw_sys_shm.h"
#include "system/tlw_sys_testing.h"

namespace {

int g_stop_at = 0;
int g_steps = 0;

void die_at_step(const char*) {
    if (++g_steps == g_stop_at) raise(SIGKILL);
}

int code(int rc) { return rc == 0 ? 0 : (rc & 0x7F) | 1; }

void hold() {
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) pause();
}

TLWMc* open_store(const char* name) {
    TLWMcChannelDef* defs = ShmTestStoreDefs();
    TLWMc* mc = nullptr;
    const int rc = TLWMcCreate(name, &mc, 2, defs, 0);
    TLWMcFreeChannelDefs(&defs, 2);
    return rc == 0 || rc == TLW_SYS_ALREADY_EXISTS ? mc : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string cmd = argv[1];
    const char* name = argv[2];
    const auto arg = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
    if (cmd.rfind("block-", 0) == 0) {
        TLWShmBlock* b = nullptr;
        int rc = TLWShmBlockOpen(name, &b, 0, 0, TLW_SHM_VERSIONED, 1);
        if (rc != TLW_SYS_NOT_LOCKED) return code(rc);
        if (cmd == "block-hold") {
            if (TLWShmBlockLock(b) != 0) return 2;
            hold();
        }
        if (cmd == "block-grow") {
            const size_t size = static_cast<size_t>(arg(3));
            rc = TLWShmBlockResize(b, size, 0, 0);
            if (rc == 0) std::memcpy(static_cast<char*>(TLWShmBlockData(b)) + size - 8, "GROWN", 6);
        } else {
            std::printf("waiting\n");
            std::fflush(stdout);
            rc = TLWShmBlockWait(b, static_cast<uint32_t>(arg(3)), 1, 0);
            std::printf("%d\n", rc);
        }
        TLWShmBlockClose(&b);
        return code(rc);
    }
    if (cmd.rfind("ring-", 0) == 0) {
        TLWRing* r = nullptr;
        int rc = TLWRingOpen(name, &r);
        if (rc != 0) return code(rc);
        if (cmd == "ring-hold") {
            if (TLWShmBlockLock(r->block) != 0) return 2;
            hold();
        }
        if (cmd == "ring-die") {
            g_stop_at = arg(3);
            TLWTestShmSeam(die_at_step);
            rc = TLWRingWrite(r, static_cast<uint32_t>(std::strlen(argv[4])), argv[4]);
        } else if (cmd == "ring-write") {
            for (int i = arg(3); rc == 0 && i < arg(3) + arg(4); ++i) {
                const std::string m = "msg-" + std::to_string(i);
                rc = TLWRingWrite(r, static_cast<uint32_t>(m.size()), m.data());
            }
        } else {
            return 100;
        }
        TLWRingClose(&r);
        return code(rc);
    }
    if (cmd.rfind("mc-", 0) == 0) {
        TLWMc* mc = open_store(name);
        if (!mc) return 3;
        int rc = 0;
        if (cmd == "mc-hold") {
            if (TLWShmBlockLock(mc->block) != 0) return 2;
            hold();
        }
        if (cmd == "mc-die") {
            g_stop_at = arg(3);
            TLWTestShmSeam(die_at_step);
            rc = TLWMcWrite(mc, static_cast<uint32_t>(arg(4)), static_cast<uint32_t>(std::strlen(argv[5])), argv[5],
                            nullptr, nullptr, nullptr);
        } else if (cmd == "mc-write") {
            for (int i = arg(4); rc == 0 && i < arg(4) + arg(5); ++i) {
                const std::string m = "msg-" + std::to_string(i);
                rc = TLWMcWrite(mc, static_cast<uint32_t>(arg(3)), static_cast<uint32_t>(m.size()), m.data(), nullptr,
                                nullptr, nullptr);
            }
        } else {
            return 100;
        }
        TLWMcClose(&mc);
        return code(rc);
    }
    return 100;
}
