// Pseudo-terminal pair standing in for a serial line in the tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace condev_test {

class Pty {
public:
    Pty() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) name_ = name;
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    int master() const { return master_; }
    // Terminal settings as the device left them.
    termios Attr() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    void Write(const std::string& s) const { (void)!write(master_, s.data(), s.size()); }
    // The modem goes away: the line hangs up under the device.
    void HangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }
    // Reads what arrives on the peer side within ms.
    std::string Read(size_t want, int ms) const {
        std::string out;
        while (out.size() < want) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) break;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

}  // namespace condev_test
