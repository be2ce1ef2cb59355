// Long runs of the whole service under faults, in fast time: the schedule of
// the faults for a run of a given length, the output epochs read from the
// rover connection, the gaps between them with the fault that explains
// each, and the process's resources read from /proc.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator keeps its own count (g++ installs no
// header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gnss_base/gnss_crc.h"

namespace mirvo::soak {

constexpr int64_t kWeekSec = 604800;

// What the process holds at one moment: resident memory (kB), open
// descriptors and threads.
struct ProcSample {
    int64_t at = 0;  // s since the start of the run
    long rssKb = 0;
    // Allocated and not freed, by the allocator's count. Unlike the resident
    // memory it leaves out the freed blocks the allocator keeps for reuse.
    long heapKb = 0;
    int fds = 0;       // without the ephemeris day files
    int dayFiles = 0;  // open ephemeris day files (the service keeps a few days open)
    int threads = 0;
    int64_t clients = -1;  // of the fan-out server
};

inline ProcSample proc_sample(int64_t at) {
    ProcSample s;
    s.at = at;
#if defined(__SANITIZE_ADDRESS__)
    s.heapKb = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 mi = mallinfo2();
    s.heapKb = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
#endif
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[512];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (t.size() > 4 && t.compare(t.size() - 4, 4, ".edb") == 0)
                ++s.dayFiles;
            else
                ++s.fds;
        }
        closedir(d);
        --s.fds;  // the directory's own descriptor
    }
    return s;
}

// Reads RTCM 3 frames across chunks and notes which seconds of the run
// (GPS s since the GPS epoch, from `first` on, `count` of them) have a GPS
// MSM message (1071..1077), its 30-bit epoch time resolved to the week of
// the reader's current time. The memory is fixed at construction, so that
// a day of accounting does not count as the service's growth.
class OutputEpochs {
public:
    OutputEpochs(int64_t first, int64_t count) : first_(first), seen_(static_cast<size_t>(count), false) {
        stations_.reserve(1024);
    }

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
            if (type >= 1071 && type <= 1077) Epoch(p, now);
            i += len + 6;
        }
        buf_.erase(0, i);
    }
    bool Has(int64_t t) const {
        return t >= first_ && t - first_ < static_cast<int64_t>(seen_.size()) && seen_[t - first_];
    }
    // The first second from t on with an epoch; -1 when none.
    int64_t FirstFrom(int64_t t) const {
        for (int64_t k = std::max<int64_t>(t, first_); k - first_ < static_cast<int64_t>(seen_.size()); ++k)
            if (seen_[k - first_]) return k;
        return -1;
    }
    size_t count() const { return count_; }
    size_t frames() const { return frames_; }
    // The first backward step of the epoch times (ms of week before and
    // after it): the week boundary; -1 when none came.
    int64_t wrapFrom() const { return wrapFrom_; }
    int64_t wrapTo() const { return wrapTo_; }
    // The reference station identifier of the epochs whenever it changed:
    // (GPS s, identifier).
    const std::vector<std::pair<int64_t, int>>& stations() const { return stations_; }

private:
    void Epoch(const uint8_t* p, int64_t now) {
        // type 12, station 12, epoch time 30 bits (ms of week)
        const int station = ((p[1] & 0x0F) << 8) | p[2];
        const uint32_t tow =
            ((uint32_t{p[3]} << 22) | (uint32_t{p[4]} << 14) | (uint32_t{p[5]} << 6) | (uint32_t{p[6]} >> 2)) &
            0x3FFFFFFFu;
        int64_t t = (now / kWeekSec) * kWeekSec + tow / 1000;
        if (t - now > kWeekSec / 2) t -= kWeekSec;
        if (now - t > kWeekSec / 2) t += kWeekSec;
        if (t >= first_ && t - first_ < static_cast<int64_t>(seen_.size()) && !seen_[t - first_]) {
            seen_[t - first_] = true;
            ++count_;
        }
        if (lastTow_ >= 0 && tow < lastTow_ && wrapFrom_ < 0) {
            wrapFrom_ = lastTow_;
            wrapTo_ = tow;
        }
        lastTow_ = tow;
        if ((stations_.empty() || stations_.back().second != station) && stations_.size() < stations_.capacity())
            stations_.emplace_back(t, station);
    }

    std::string buf_;
    int64_t first_;
    std::vector<bool> seen_;
    size_t count_ = 0;
    size_t frames_ = 0;
    int64_t lastTow_ = -1, wrapFrom_ = -1, wrapTo_ = -1;
    std::vector<std::pair<int64_t, int>> stations_;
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

// The runs of seconds in [begin, end) without an output epoch (t0 the GPS
// time of second 0), each with the reason of the excuse that covers it
// whole.
inline std::vector<Gap> gaps_of(const OutputEpochs& epochs, int64_t t0, int64_t begin, int64_t end,
                                const std::vector<Excuse>& excuses) {
    std::vector<Gap> out;
    for (int64_t s = begin; s < end; ++s) {
        if (epochs.Has(t0 + s)) continue;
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
