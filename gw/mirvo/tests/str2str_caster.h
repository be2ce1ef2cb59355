// Debian's rtklib str2str as an NTRIP caster on loopback for the interop
// tests: it serves what the test writes into its standard input.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net_test_util.h"

extern char** environ;

namespace nettest {

inline bool FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        const std::string f = dirs.substr(pos, end - pos) + "/" + name;
        if (access(f.c_str(), X_OK) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// str2str as an NTRIP caster on a port (user:password as given); its input
// is a pipe the test feeds.
class Caster {
public:
    Caster(int port, const std::string& mount, const std::string& credentials = "user:pass") {
        int p[2];
        if (pipe(p) != 0) return;
        fcntl(p[1], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // Nothing else of the test process (the sockets of an in-process
        // service among them) stays open in the caster.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const std::string out = "ntripc://" + credentials + "@:" + std::to_string(port) + "/" + mount;
        char* argv[] = {const_cast<char*>("str2str"), const_cast<char*>("-out"), const_cast<char*>(out.c_str()),
                        nullptr};
        if (posix_spawnp(&pid_, "str2str", &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in_ = p[1];
    }
    ~Caster() { Stop(); }
    bool ok() const { return pid_ > 0 && in_ >= 0; }
    bool Feed(const std::string& data) const {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(in_, data.data() + done, data.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Ends the caster: SIGTERM, then SIGKILL when it has not gone in 3 s.
    void Stop() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto t0 = Clock::now();
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (MsSince(t0) > 3000) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            usleep(10000);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
};

}  // namespace nettest
