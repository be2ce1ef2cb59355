// Runs the helper program of the shared-memory tests (fork and exec) and
// removes the segments a test made under its private base name.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/tlw_sys_named.h"

// A started helper with its standard output on a pipe.
struct ShmHelper {
    pid_t pid = -1;
    int out = -1;

    explicit ShmHelper(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv{const_cast<char*>(SHM_HELPER)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(SHM_HELPER, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~ShmHelper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    ShmHelper(const ShmHelper&) = delete;
    ShmHelper& operator=(const ShmHelper&) = delete;

    // The next line of output, waiting at most ms; "" at the end or time-out.
    std::string Line(int ms = 10000) {
        std::string line;
        char c;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0 || read(out, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }
    // Exit code, or 128 + signal number.
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() { kill(pid, SIGKILL); }
};

inline int RunHelper(const std::vector<std::string>& args) { return ShmHelper(args).Wait(); }

inline std::string ShmSysName(const std::string& base) {
    char name[256];
    TLWMakeShmName(base.c_str(), name, sizeof name);
    return name;
}

// A private base name per test; the block's segments go at the start (left by
// a killed earlier process with this id) and at the end.
struct ShmName {
    std::string base;
    explicit ShmName(const char* what) {
        static int serial = 0;
        base = std::string("m43") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        Remove();
    }
    ~ShmName() { Remove(); }
    void Remove() const {
        for (const char* suffix : {".ctl", ".shm"}) shm_unlink(ShmSysName(base + suffix).c_str());
        for (int k = 0; k < 8; ++k) shm_unlink(ShmSysName(base + ".shm." + std::to_string(k)).c_str());
    }
    bool Exists(const std::string& suffix) const {
        return access(("/dev/shm" + ShmSysName(base + suffix)).c_str(), F_OK) == 0;
    }
};
