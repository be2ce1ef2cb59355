// The remote-control relay ("+rctl"): a child process that connects out to a
// remote-control peer, announces itself with one proprietary NMEA sentence on
// every new connection, echoes one received block back and disconnects, and
// reconnects for ever (at most one attempt per 5 s).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace mirvo {

class CondevIOBase;

class RControl {
public:
    explicit RControl(bool verbose);
    ~RControl();
    RControl(const RControl&) = delete;
    RControl& operator=(const RControl&) = delete;

    // Stores the address and creates the device: 0, or -2 when the address is
    // refused. Certificate and host-name checks stay on unless `insecure`.
    int SetAddress(const std::string& address, bool insecure);
    // 1 connected, 0 not yet (the last attempt is under 5 s old), negative:
    // the attempt failed. *isNew tells whether this call connected.
    int Attempt(bool* isNew);
    // One pass of the relay loop (attempt, hello, read, echo).
    void Step();
    // Runs passes until *stop is set (never when stop is null).
    void Run(const std::atomic<bool>* stop);

    // The hello sentence sent on every new connection.
    static std::string Hello();

private:
    bool verbose_;
    std::string address_;
    std::unique_ptr<CondevIOBase> io_;
    uint32_t lastAttempt_ = 0;
};

// Starts the relay in a child process: 0 in the parent after the fork (the
// child's pid in *child when given), -2 refused address, the negative fork
// result when the fork fails. The child never returns.
int RunRControl(const std::string& address, bool insecure, pid_t* child = nullptr);

}  // namespace mirvo
