// Fixture of the named handle area tests: every test gets an area of its own
// (a base name with the process id and a counter), removed again at the end,
// and can run a function in a child process with its output in a string.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "system/tlw_sys_named.h"
#include "system/tlw_sys_testing.h"

class NamedAreaTest : public testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        base_ = "TLWT_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        TLWMakeShmName(base_.c_str(), shm_name_, sizeof(shm_name_));
        TLWMakeShmName((base_ + "_SEM").c_str(), sem_name_, sizeof(sem_name_));
        shm_unlink(shm_name_);  // left by a killed earlier process with this id
        sem_unlink(sem_name_);
        TLWTestHandlesShmBase(base_.c_str(), kWaitMs);
    }
    void TearDown() override {
        // Detach and remove whatever the test left, also after a failure.
        TLWTestHandlesShmBase(nullptr, 5000);
        shm_unlink(shm_name_);
        sem_unlink(sem_name_);
    }

    // Runs fn in a child process attached to this test's area (not to the
    // parent's mapping); its exit code and what it wrote to stdout/stderr.
    struct Child {
        int code;
        std::string out;
    };
    Child in_child(const std::function<int()>& fn) {
        char path[] = "/tmp/named_area_child_XXXXXX";
        const int fd = mkstemp(path);
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            TLWTestHandlesShmBase(base_.c_str(), kWaitMs);
            const int code = fn();
            fflush(stdout);
            fflush(stderr);
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(fd);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        unlink(path);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
    }

    bool area_exists() const {
        const int fd = shm_open(shm_name_, O_RDONLY, 0);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }

    static constexpr uint32_t kWaitMs = 150;
    std::string base_;
    char shm_name_[128] = {0};
    char sem_name_[128] = {0};
};
