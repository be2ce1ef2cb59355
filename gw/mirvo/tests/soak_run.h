// Long runs of the whole service under faults, in fast time: the schedule of
// the faults for a run of a given length, the output epochs read from the
// rover connection, the gaps between them with the fault that explains
// each, and the process's resources read from /proc.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"

namespace mirvo::soak {

constexpr int64_t kWeekSec = 604800;

// What the process holds at one moment: resident memory (kB), open
// descriptors and threads.
struct ProcSample {
    int64_t at = 0;  // s since the start of the run
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
};

inline ProcSample proc_sample(int64_t at) {
    ProcSample s;
    s.at = at;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        closedir(d);
        --s.fds;  // the directory's own descriptor
    }
    return s;
}

// Reads RTCM 3 frames across chunks and keeps the epoch time of every GPS
// MSM message (1071..1077) as GPS seconds since the GPS epoch, resolved to
// the week of the reader's current time.
class OutputEpochs {
public:
    // Frames in bytes (which may end mid-frame); now is the GPS time (s) of
    // reception.
    void Add(const std::string& bytes, int64_t now) {
        buf_ += bytes;
        const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
        size_t i = 0;
        while (i + 6 <= buf_.size()) {
            if (b[i] != 0xD3) {
                ++i;
                continue;
            }
            const size_t len = (static_cast<size_t>(b[i + 1] & 3) << 8) | b[i + 2];
            if (i + len + 6 > buf_.size()) break;  // the rest comes later
            const uint32_t crc = (uint32_t{b[i + len + 3]} << 16) | (uint32_t{b[i + len + 4]} << 8) | b[i + len + 5];
            if (len < 7 || static_cast<uint32_t>(crc24q(b + i, len + 3)) != crc) {
                ++i;
                continue;
            }
            ++frames_;
            const uint8_t* p = b + i + 3;
            const int type = (p[0] << 4) | (p[1] >> 4);
            if (type >= 1071 && type <= 1077) {
                // type 12, station 12, epoch time 30 bits (ms of week)
                const uint32_t tow =
                    ((uint32_t{p[3]} << 22) | (uint32_t{p[4]} << 14) | (uint32_t{p[5]} << 6) | (uint32_t{p[6]} >> 2)) &
                    0x3FFFFFFFu;
                int64_t t = (now / kWeekSec) * kWeekSec + tow / 1000;
                if (t - now > kWeekSec / 2) t -= kWeekSec;
                if (now - t > kWeekSec / 2) t += kWeekSec;
                epochs_.insert(t);
                towMs_.push_back(tow);
            }
            i += len + 6;
        }
        buf_.erase(0, i);
    }
    const std::set<int64_t>& epochs() const { return epochs_; }
    const std::vector<uint32_t>& towMs() const { return towMs_; }
    size_t frames() const { return frames_; }

private:
    std::string buf_;
    std::set<int64_t> epochs_;
    std::vector<uint32_t> towMs_;
    size_t frames_ = 0;
};

// A fault of the run and the seconds (since the start) in which it may keep
// output away.
struct Excuse {
    int64_t from = 0, to = 0;
    std::string reason;
};

struct Gap {
    int64_t from = 0, to = 0;  // missing seconds [from, to]
    std::string reason;        // empty: nothing explains it
};

// The runs of seconds in [begin, end) without an output epoch (epochs in
// GPS seconds, t0 the GPS time of second 0), each with the reason of the
// excuse that covers it whole.
inline std::vector<Gap> gaps_of(const std::set<int64_t>& epochs, int64_t t0, int64_t begin, int64_t end,
                                const std::vector<Excuse>& excuses) {
    std::vector<Gap> out;
    for (int64_t s = begin; s < end; ++s) {
        if (epochs.count(t0 + s)) continue;
        if (!out.empty() && out.back().to == s - 1)
            out.back().to = s;
        else
            out.push_back({s, s, ""});
    }
    for (Gap& g : out)
        for (const Excuse& e : excuses)
            if (e.from <= g.from && g.to <= e.to) {
                g.reason = e.reason;
                break;
            }
    return out;
}

// When the faults of a run of `hours` come (s since the start). A day has
// them at the hours of a day of service; shorter runs keep their order at
// the same fractions of the run.
struct Schedule {
    int64_t length = 0;
    int64_t casterEvery = 600;  // the caster restarts
    int64_t casterLongEvery = 3600;
    int64_t casterLongAt = 1800;       // within each hour: the long outage
    int64_t casterLongDown = 10;       // s, beyond the input's reconnect wait
    int64_t switchEvery = 3600;        // the stream switch
    int64_t weekAt = 0;                // the GPS week boundary (00:00 UTC 18 s later)
    int64_t jump1 = 0, jump2 = 0;      // the rover jumps 300 km (and back)
    int64_t dropAt = 0, dropFor = 90;  // the rover's GGA stops
    int64_t restartAt = 0;             // SIGTERM and a new start on the same store
    int64_t malformedEvery = 500;      // one line in a thousand (two a second)

    explicit Schedule(double hours) {
        length = static_cast<int64_t>(hours * 3600.0);
        if (length < 7200) switchEvery = 1800;
        if (length < 3600) switchEvery = 600;
        weekAt = switchEvery * ((length / 2) / switchEvery);
        const auto at = [&](double f) { return static_cast<int64_t>(f * static_cast<double>(length)) / 60 * 60 + 17; };
        jump1 = at(0.25);
        jump2 = at(0.6);
        dropAt = at(0.4) + 20;
        // 5 s after a full minute (second 0 is one): the stream's atmosphere
        // comes 25 s later, its metadata and ephemerides only 55 s later.
        restartAt = static_cast<int64_t>(0.75 * static_cast<double>(length)) / 60 * 60 + 65;
    }
};

}  // namespace mirvo::soak
