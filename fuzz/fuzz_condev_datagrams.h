// Helpers of the fuzz targets of the UDP protocols: the records of an input,
// and standard output held away while the device prints its buffering lines.
// The other side is the tests' plain datagram socket.
//
// Input layout: records of [control byte][length byte][length bytes]; the
// last record may be cut short.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "condev_udp_peer.h"

namespace fuzz_udp {

using Raw = condev_test::UdpPeer;

// Drops whatever waits on a socket.
inline void Drain(int fd) {
    uint8_t b[1];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) {
    }
}

// One record of the input at a time.
struct Records {
    const uint8_t* p;
    size_t n;
    bool Next(uint8_t* control, const uint8_t** bytes, size_t* len) {
        if (n < 2) return false;
        *control = p[0];
        *len = p[1] <= n - 2 ? p[1] : n - 2;
        *bytes = p + 2;
        p += 2 + *len;
        n -= 2 + *len;
        return true;
    }
};

// Sends standard output to /dev/null for its lifetime.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace fuzz_udp
