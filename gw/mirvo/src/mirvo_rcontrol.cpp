/*
 * Runs a remote-control relay that keeps trying to connect to one address. It greets each new
 * connection with a fixed NMEA-style hello line, then reads once, writes what it read back to the
 * peer and drops the connection. Attempt spaces connection tries at least 5 s apart, Step does one
 * round of connect, greet and read, and Run repeats Step until a stop flag is set. RunRControl
 * forks a detached child that runs the relay with no stop flag.
 */
#include "mirvo/mirvo_rcontrol.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "mirvo/condev_io.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {

namespace {

constexpr uint32_t kAttemptSpacingMs = 5000;
constexpr uint32_t kRetryPauseMs = 500;
constexpr int kWriteTimeoutMs = 2000;
constexpr int kReadTimeoutMs = 1500;
constexpr uint32_t kErrorPauseMs = 250;
constexpr int kReadBuffer = 2048;
constexpr int kHelloBuffer = 1024;
// Identifies this relay to the remote-control peer.
constexpr int kRelayId = 47211;

}  // namespace

RControl::RControl(bool verbose) : verbose_(verbose), io_(std::make_unique<CondevIOBase>()) {}

RControl::~RControl() = default;

std::string RControl::Hello() {
    char buf[kHelloBuffer];
    // The relay id is zero-padded to five digits; a failed snprintf yields an empty string.
    const int n = std::snprintf(buf, sizeof buf, "$PTLWRCI,1,MVORC,%05d,%d\r\n", kRelayId, 999);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

int RControl::SetAddress(const std::string& address, bool insecure) {
    address_ = address;
    if (address.empty() || io_->CreateDevice(address) != 0) {
        std::cerr << "ERROR: invalid rc address\n";
        return -2;
    }
    if (insecure) io_->SetSslNoCertCheck(1);
    return 0;
}

// Returns 1 when connected, 0 when the last try was under 5000 ms ago, or the negated magnitude of
// the connect error.
int RControl::Attempt(bool* isNew) {
    *isNew = false;
    if (io_->IsConnected()) return 1;
    if (TLWTickDiffMs(lastAttempt_, TLWClockTickMs()) < kAttemptSpacingMs) return 0;
    lastAttempt_ = TLWClockTickMs();
    if (verbose_) std::cerr << "DBG: RControl trying to connect\n";
    const int rc = io_->Connect();
    if (rc != 0) {
        if (verbose_) std::cerr << "DBG: RControl input connect failed " << rc << "\n";
        return -std::abs(rc);
    }
    *isNew = true;
    return 1;
}

void RControl::Step() {
    bool isNew = false;
    const int rc = Attempt(&isNew);
    if (verbose_) {
        if (rc < 0) std::cerr << "DBG: RControl reconnect failed, rc=" << rc << "\n";
        if (isNew) std::cerr << "DBG: RControl reconnected\n";
    }
    // When not connected, pauses 500 ms so the loop does not spin.
    if (rc <= 0) {
        TLWClockSleep(kRetryPauseMs);
        return;
    }
    if (isNew) {
        const std::string hello = Hello();
        if (io_->WriteTimeout(kWriteTimeoutMs, hello.data(), static_cast<int>(hello.size())) <= 0) {
            TLWClockSleep(kRetryPauseMs);
            return;
        }
    }
    std::vector<char> buf(kReadBuffer);
    uint64_t elapsed = 0;
    int32_t err = 0;
    const int n = io_->Read(kReadTimeoutMs, buf.data(), kReadBuffer, &elapsed, &err);
    // On error, disconnects and pads the round to 250 ms: a read that failed after 100 ms sleeps
    // 150 ms more.
    if (n < 0 || err != 0) {
        if (verbose_) std::cerr << "DBG: RControl input disconnected upon error " << err << "\n";
        io_->Disconnect();
        if (elapsed < kErrorPauseMs) TLWClockSleep(static_cast<uint32_t>(kErrorPauseMs - elapsed));
    } else if (n > 0) {
        io_->WriteTimeout(kWriteTimeoutMs, buf.data(), n);
        io_->Disconnect();
    }
}

void RControl::Run(const std::atomic<bool>* stop) {
    while (!stop || !stop->load()) Step();
}

int RunRControl(const std::string& address, bool insecure, pid_t* child) {
    auto relay = std::make_unique<RControl>(true);
    if (relay->SetAddress(address, insecure) != 0) return -2;
    // Flushes stdio so buffered output is not written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::cerr << "ERROR: rc fork failed, err=" << pid << "\n";
        return pid;
    }
    if (pid > 0) {
        if (child) *child = pid;
        return 0;
    }
    // The child keeps standard error (verbose) and leaves the terminal.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    setsid();
    relay->Run(nullptr);
    // _exit keeps the child from running the parent's atexit handlers and static destructors.
    _exit(0);
}

}  // namespace mirvo
