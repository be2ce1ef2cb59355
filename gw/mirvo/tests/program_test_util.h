// Runs a program as a child process with its standard streams on pipes, for
// the tests of the service program: exit code, output, and signals sent
// while it runs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace progtest {

using Clock = std::chrono::steady_clock;

class Child {
public:
    // Starts `bin` with `args`; standard input is `stdinFd` (/dev/null when
    // negative). With
    // `ignoreSigint` the child starts with SIGINT ignored (as a shell does for
    // background jobs). `env` entries "NAME=value" are added.
    Child(const std::string& bin, const std::vector<std::string>& args, bool ignoreSigint = false,
          const std::vector<std::string>& env = {}, int stdinFd = -1) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
            dup2(stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY), 0);
            signal(SIGINT, ignoreSigint ? SIG_IGN : SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(bin.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) close(outFd_);
        if (errFd_ >= 0) close(errFd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Collects output until `text` appears on standard error or ms pass.
    bool WaitForStderr(const std::string& text, int ms) {
        const auto t0 = Clock::now();
        while (err_.find(text) == std::string::npos) {
            const int left = ms - static_cast<int>(MsSince(t0));
            if (left <= 0 || !Pump(left)) return err_.find(text) != std::string::npos;
        }
        return true;
    }
    // Collects the output to its end and reaps the child; the exit code, -1
    // when it did not end within ms (it is then killed), 128 + n for a signal.
    int Wait(int ms) {
        const auto t0 = Clock::now();
        for (;;) {
            const int left = ms - static_cast<int>(MsSince(t0));
            if (left <= 0) return -1;
            if (!Pump(left)) break;
        }
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (MsSince(t0) > ms) return -1;
            usleep(1000);
        }
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -2;
    }
    static int64_t MsSince(Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }

private:
    // Reads what arrived within ms; false once both streams have ended.
    bool Pump(int ms) {
        pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (outFd_ < 0 && errFd_ < 0) return false;
        if (poll(p, 2, ms) <= 0) return true;
        char buf[4096];
        int* fds[2] = {&outFd_, &errFd_};
        std::string* texts[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(*fds[i], buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
        return outFd_ >= 0 || errFd_ >= 0;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    std::string out_;
    std::string err_;
};

// The pid of the process whose arguments include `arg` (0: none).
inline pid_t FindProcessWithArg(const std::string& arg) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        const std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t start = 0;
        for (size_t i = 0; i <= cmd.size() && !found; ++i) {
            if (i == cmd.size() || cmd[i] == '\0') {
                if (cmd.compare(start, i - start, arg) == 0) found = pid;
                start = i + 1;
            }
        }
        if (found) break;
    }
    closedir(d);
    return found;
}

// True once the process has ended (gone or a zombie) within ms.
inline bool ProcessEnds(pid_t pid, int ms) {
    const auto t0 = Clock::now();
    for (;;) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t paren = stat.rfind(')');
        if (!f || stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
            return true;
        if (Child::MsSince(t0) > ms) return false;
        usleep(10000);
    }
}

}  // namespace progtest
