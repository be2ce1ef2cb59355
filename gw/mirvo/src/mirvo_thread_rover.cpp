// The worker's rover time and position: NMEA GGA and ZDA lines from the rover
// input, the dating of a GGA time of day, the update queue of the programming
// interface, and the rover speed with its limit test.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/tlw_leapsec.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_thread.h"
#include "mirvo_log_text.h"
#include "mirvo_median_filt.h"
#include "mirvo_thread_internal.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {

namespace {

// A ZDA dates GGA times only for two minutes after it was read.
constexpr uint32_t kZdaMaxAgeMs = 120000;
// A ZDA date must lie within the 16-bit GPS weeks of the leap-second table,
// with a week to spare at each end for the carry of the GPS-UTC seconds.
constexpr int32_t kFirstDatableMjd = TLW_MJD_GPS_EPOCH - 7 * 32767;
constexpr int32_t kLastDatableMjd = TLW_MJD_GPS_EPOCH + 7 * 32767;
// The tolerance also takes up the GPS-UTC difference, since the ZDA time is already GPS while a
// GGA time of day is UTC.
constexpr double kZdaMaxOffsetSec = 270.0;
constexpr double kSystemClockMaxOffsetSec = 10800.0;
// Both are just under half a day and half a week, so the nearest day or week is unique.
constexpr double kTimeOfDayMaxOffsetSec = 43000.0;
constexpr double kSecondsOfWeekMaxOffsetSec = 300000.0;
constexpr uint32_t kLeapWarningIntervalMs = 3600000;
constexpr size_t kSpeedFilterWindow = 5;
constexpr double kSpeedMaxAgeSec = 65.0;
// Over a shorter step, a small position change would read as a high speed.
constexpr double kMinSpeedStepSec = 0.1;

void sleep_rest(int timeoutMs, int32_t elapsedMs) {
    const int rest = timeoutMs - elapsedMs;
    if (rest > 0) TLWClockSleep(static_cast<uint32_t>(rest));
}

// Moves t to the day nearest to `near` that has the time of day tod, when
// that day's tod lies within maxOffset of `near`: 0, else -1.
int date_time_of_day(double tod, const GpsTime& near, double maxOffset, GpsTime* t) {
    // d is the time tod of week -1 minus near; rounding it to whole days finds the shift that
    // brings tod nearest to near.
    const double d = (-1.0 - near.week) * GNSS_WEEK_SECONDS + (tod - near.sec);
    const int64_t days = std::llround(d / GNSS_DAY_SECONDS);
    // Example: near week 2000, 259210 s and tod 5 give days -14010 and a rest of -5 s, well within
    // 270.
    if (std::fabs(d - days * GNSS_DAY_SECONDS) > maxOffset) return -1;
    // Division and remainder truncate toward zero, so for the example the week is -1 + 2001 = 2000
    // and sec is 5 + 3·86400 = 259205, near minus 5 s.
    t->week = static_cast<int32_t>(-1 - days / 7);
    t->sec = tod - (days % 7) * GNSS_DAY_SECONDS;
    t->Normalise();
    return 0;
}

// The current UTC date of the service clock as GPS time (week -1 on failure).
GpsTime clock_utc_to_gps() {
    GpsTime s;
    TLWDateTime dt{};
    TLWGpsTime g{};
    if (TLWClockUtcDateTime(&dt) == 0 && TLWLeapSec_UtcToGpsRc(&dt, &g) == 0) {
        s.week = g.week;
        s.sec = g.sec;
    }
    return s;
}

// A rover line whose field no receiver can have: one line that says why and
// shows the line (escaped, so it cannot forge log lines).
void refused_line(const char* kind, const NmeaRangeError& e, const std::string& line) {
    const std::string why = escape_for_log(e.what(), std::strlen(e.what()));
    std::fprintf(stderr, "WARNING: rover %s refused, %s: %s\n", kind, why.c_str(),
                 escape_for_log(line.data(), line.size()).c_str());
}

}  // namespace

int MirvoThread::ReadGgaZda(int timeoutMs, int32_t* elapsedMs, GGARecord* out) {
    int32_t waited = 0;
    if (elapsedMs) *elapsedMs = 0;
    if (!ggaIo_) {
        sleep_rest(timeoutMs, 0);
        return -1;
    }
    std::string& line = in_->roverLine;
    // Returns 0 with a GGA record and -1 for no line or a read failure. Returns 1 on a read
    // failure of a device where IsDevType104 holds, without waiting. Returns -2 for anything else,
    // every ZDA line included.
    const int rc = ggaIo_->ReadLine(timeoutMs, line, &waited);
    if (elapsedMs) *elapsedMs = waited;
    if (rc < 0) {
        if (ggaIo_->IsDevType104()) return 1;
        // Other read failures wait out the rest of the time-out, at least 1 ms, so the caller does
        // not spin.
        TLWClockSleep(static_cast<uint32_t>(std::max(1, timeoutMs - waited)));
        return -1;
    }
    if (rc == 0 || line.empty()) return -1;
    // At least six characters, so the sentence type after '$' and a two-letter talker can be
    // compared, as in $GPGGA.
    if (line.size() < 6 || line[0] != '$') return -2;
    const bool gga = line.compare(3, 3, "GGA") == 0;
    const bool zda = line.compare(3, 3, "ZDA") == 0;
    if (!gga && !zda) return -2;
    std::vector<std::string>& fields = in_->roverFields;
    if (NmeaSplitFields(line, ',', &fields) != 0) return -2;
    if (gga) {
        GGARecord rec;
        try {
            GGARecord::Parse(fields, &rec);
            rec.Compute();
        } catch (const NmeaRangeError& e) {
            // Never taken for the rover's position or time: a reference
            // placed there would stay there.
            refused_line("GGA", e, line);
            return -2;
        } catch (const std::exception&) {
            return -2;
        }
        // A receiver without a fix reports all-zero coordinates.
        if (rec.latitude == 0.0 && rec.longitude == 0.0 && rec.height == 0.0) return -2;
        if (out) *out = rec;
        if (dbgGga_) {
            std::ostringstream os;
            GGARecord::Write(os, rec);
            std::fprintf(stderr, "DBG: got NMEA,GGA: %s\n", os.str().c_str());
        }
        return 0;
    }
    ZDARecord rec;
    TLWGpsTime g{};
    try {
        ZDARecord::Parse(fields, &rec);
        rec.Compute();
        // The seconds within the minute, taken from the decimal time of day.
        const double secs = rec.timeOfDay - rec.hours * 3600.0 - rec.minutes * 60.0;
        // A day the month does not have, or a date beyond the GPS weeks the
        // service can hold, gives no time.
        int32_t mjd = 0;
        // secs below 61 still lets a leap second 60 through.
        if (rec.year < 0 || rec.year > 32767 || rec.month < 1 || rec.month > 12 || rec.day < 1 || rec.day > 31 ||
            rec.hours < 0 || rec.hours > 23 || rec.minutes < 0 || rec.minutes > 59 || !(secs >= 0.0 && secs < 61.0) ||
            TLWLeapSec_YmdToMjd(rec.year, rec.month, rec.day, &mjd) != 0 || mjd <= kFirstDatableMjd ||
            mjd >= kLastDatableMjd)
            throw NmeaRangeError("date out of range (" + std::to_string(rec.year) + "-" + std::to_string(rec.month) +
                                 "-" + std::to_string(rec.day) + ")");
        TLWDateTime dt{};
        dt.year = static_cast<int16_t>(rec.year);
        dt.month = static_cast<uint8_t>(rec.month);
        dt.day = static_cast<uint8_t>(rec.day);
        dt.hour = static_cast<uint8_t>(rec.hours);
        dt.minute = static_cast<uint8_t>(rec.minutes);
        // Whole seconds are truncated: 59.25 gives second 59 and fraction 0.25.
        dt.second = static_cast<uint8_t>(secs);
        dt.fraction = secs - dt.second;
        if (TLWLeapSec_UtcToGpsRc(&dt, &g) != 0) return -2;
    } catch (const NmeaRangeError& e) {
        refused_line("ZDA", e, line);
        return -2;
    } catch (const std::exception&) {
        return -2;
    }
    in_->zda = rec;
    in_->zdaTime.week = g.week;
    in_->zdaTime.sec = g.sec;
    // The tick of reading lets DateRoverTime check the ZDA's age.
    in_->zdaTick = TLWClockTickMs();
    if (dbgGga_) {
        std::ostringstream os;
        os << in_->zdaTime << ": ";
        ZDARecord::Write(os, rec);
        std::fprintf(stderr, "DBG: got NMEA,ZDA: %s\n", os.str().c_str());
    }
    // A good ZDA also gives -2, as it carries no rover position.
    return -2;
}

int MirvoThread::DateRoverTime(double tod, GpsTime* out) {
    GpsTime t;
    t.sec = tod;
    // -10 stays when neither the ZDA nor the system clock was tried.
    int status = -10;
    // A ZDA older than two minutes is not used. A mismatch falls through to the system clock when
    // that is allowed.
    if (TLWTickDiffMs(in_->zdaTick, TLWClockTickMs()) <= kZdaMaxAgeMs) {
        if (in_->zdaTime.week < 0)
            status = -2;
        else
            status = date_time_of_day(tod, in_->zdaTime, kZdaMaxOffsetSec, &t);
        if (status != 0) std::fputs("DBG: WARNING, GGA <--> ZDA times mismatch\n", stderr);
    }
    if (status != 0 && opts_->systemTime) {
        const GpsTime s = clock_utc_to_gps();
        if (s.week < 0)
            status = -2;
        else
            status = date_time_of_day(tod, s, kSystemClockMaxOffsetSec, &t);
        if (status != 0) std::fputs("DBG: WARNING, system time not set correctly\n", stderr);
        if (dbgGga_) std::fprintf(stderr, "DBG: system GPS time at GGA input: %d:%f\n", s.week, s.sec);
    }
    if (status != 0) {
        *out = GpsTime{-1, tod};
        return status;
    }
    // Up to here the date and time are UTC.
    if (t.UtcToGps(false) != 0) {
        // The table in use has expired: keep producing with its last GPS-UTC,
        // which stays right until a leap second is announced, and remind the
        // operator once an hour.
        const uint32_t now = TLWClockTickMs();
        if (!in_->leapWarned || TLWTickDiffMs(in_->leapWarnTick, now) >= kLeapWarningIntervalMs) {
            std::fputs("DBG: ERROR, Please update TLW_LEAPSEC.DLL or update leapseconds.list\n", stderr);
            in_->leapWarned = true;
            in_->leapWarnTick = now;
        }
        t.UtcToGps(true);
    }
    if (dbgGga_) {
        std::ostringstream os;
        os << t;
        std::fprintf(stderr, "DBG: fixed GGA time %f to %s\n", tod, os.str().c_str());
    }
    *out = t;
    return 0;
}

int MirvoThread::ReadGpsd(int timeoutMs, int32_t* elapsedMs, GGARecord* out) {
    (void)out;
    if (elapsedMs) *elapsedMs = 0;
    // No fix source is ever created; its hook answers "nothing".
    const int wait = std::max(0, timeoutMs);
    TLWClockSleep(static_cast<uint32_t>(wait));
    if (elapsedMs) *elapsedMs = wait;
    return -1;
}

int MirvoThread::PushTimePosGps(bool noWait, int32_t week, double sec, uint32_t flags, const double* llh) {
    GpsTime t{week, sec};
    t.Normalise();
    return PushTimePos(noWait, t, flags, llh);
}

int MirvoThread::PushTimePos(bool noWait, const GpsTime& time, uint32_t flags, const double* llh) {
    const auto queue = in_->inputQueue;
    if (!queue) return -2;
    GpsTime t = time;
    // Flags above 1 use the system clock. Flag 8 replaces the time with it; otherwise flag 2
    // completes a time of day from it, else flag 4 completes a second of week.
    if (flags > 1) {
        GpsTime s;
        GetSystemUtcAsGpsTime(&s);
        if (flags & 8) {
            t = s;
        } else if (flags & 2) {
            if (s.week < 0) return -4;
            const double d = (t.week - s.week) * GNSS_WEEK_SECONDS + (t.sec - s.sec);
            const int64_t h = std::llround(d / GNSS_DAY_SECONDS);
            // The nearest day must lie within 43000 s, else the push fails with -4.
            if (std::fabs(d - h * GNSS_DAY_SECONDS) > kTimeOfDayMaxOffsetSec) return -4;
            t.week = static_cast<int32_t>(t.week - h / 7);
            t.sec -= (h % 7) * GNSS_DAY_SECONDS;
            t.Normalise();
        } else if (flags & 4) {
            if (s.week < 0) return -5;
            const double e = (t.week - s.week) * GNSS_WEEK_SECONDS + (t.sec - s.sec);
            const int64_t g = std::llround(e / GNSS_WEEK_SECONDS);
            // Example: system week 2300, 2000 s and a pushed week 0, 1000 s give g -2300, a rest
            // of -1000 s, and week 2300.
            if (std::fabs(e - g * GNSS_WEEK_SECONDS) > kSecondsOfWeekMaxOffsetSec) return -5;
            t.week = static_cast<int32_t>(t.week - g);
        }
    }
    // Flag 1 marks the time as UTC, and flag 8's system time is UTC as well. Both are converted to
    // GPS, failing with -6 when the leap seconds are unknown.
    if ((flags > 1 && (flags & 8)) || (flags & 1)) {
        if (t.UtcToGps(false) != 0) {
            std::fputs("DBG: ERROR, don't know current leap seconds. Please update TLW_LEAPSEC.DLL\n", stderr);
            return -6;
        }
    }
    MVOTimePosUpd u;
    u.week = t.week;
    u.sec = t.sec;
    if (llh) {
        u.posValid = true;
        u.lat = llh[0];
        u.lon = llh[1];
        u.hgt = llh[2];
    }
    // Returns 0 once queued, 1 when the queue is full and noWait is set, and -110 when the queue
    // was killed.
    switch (queue->PushWait(u, noWait)) {
        case tlwcpplib::RtMsgQueue<MVOTimePosUpd>::PushResult::kFull: return 1;
        case tlwcpplib::RtMsgQueue<MVOTimePosUpd>::PushResult::kKilled: return -110;
        default: return 0;
    }
}

int MirvoThread::PopTimePos(int timeoutMs, int32_t* elapsedMs, MVOTimePosUpd* out) {
    MVOTimePosUpd none;
    none.week = -1;
    if (out) *out = none;
    if (elapsedMs) *elapsedMs = 0;
    const auto queue = in_->inputQueue;
    if (!queue) {
        sleep_rest(timeoutMs, 0);
        return -1;
    }
    const uint32_t start = TLWClockTickMs();
    const int wait = std::max(0, timeoutMs);
    MVOTimePosUpd u;
    const auto rc = queue->Pop(u, std::chrono::milliseconds(wait));
    int32_t elapsed = static_cast<int32_t>(TLWTickDiffMs(start, TLWClockTickMs()));
    if (rc == tlwcpplib::RtMsgQueue<MVOTimePosUpd>::PopResult::kItem) {
        if (out) *out = u;
        if (elapsedMs) *elapsedMs = elapsed;
        // An undated update returns -2, but it is still copied out.
        return u.week >= 1 ? 0 : -2;
    }
    // A wait that ended early is made up, so a caller looping on -1 does not spin; a killed queue
    // then gives -101.
    sleep_rest(wait, elapsed);
    elapsed = static_cast<int32_t>(TLWTickDiffMs(start, TLWClockTickMs()));
    if (elapsedMs) *elapsedMs = elapsed;
    return rc == tlwcpplib::RtMsgQueue<MVOTimePosUpd>::PopResult::kKilled ? -101 : -1;
}

int MirvoThread::PopTimePosLatest(MVOTimePosUpd* out) {
    MVOTimePosUpd latest;
    latest.week = -1;
    if (out) *out = latest;
    const auto queue = in_->inputQueue;
    if (!queue) return -1;
    MVOTimePosUpd u;
    while (queue->TryPop(u)) latest = u;
    if (out) *out = latest;
    return latest.week >= 1 ? 0 : -1;
}

void MirvoThread::RoverVelocity(GpsTime t, double dt, double dist) {
    if (dt < kMinSpeedStepSec) return;
    if (!in_->speedFilter) {
        in_->speedFilter = std::make_shared<MedianFiltSimple<double>>(kSpeedFilterWindow);
        // The new filter is seeded with a speed of 0 before the first value.
        in_->speedFilter->Add(0.0);
    }
    // Metres over seconds give m/s; the reported speed is the filter's median over its window of
    // 5.
    in_->speedFilter->Add(dist / dt);
    velTime_ = t;
    roverSpeed_ = in_->speedFilter->Median();
    if (dbgEpoch_) std::fprintf(stderr, "DBG: rover vel %.1f km/h\n", roverSpeed_ * 3.6);
}

int MirvoThread::CheckSpeedLimit(GpsTime t, bool* within, double limitKmh) {
    if (within) *within = true;
    // Returns -1 while no speed exists and -2 when it is older than 65 s; within stays true in
    // both cases.
    if (velTime_.week < 0) return -1;
    if (std::fabs((t.week - velTime_.week) * GNSS_WEEK_SECONDS + t.sec - velTime_.sec) > kSpeedMaxAgeSec) return -2;
    // 5 % tolerance above the limit.
    if (limitKmh > 0 && roverSpeed_ * 3.6 > limitKmh * 1.05 && within) *within = false;
    return 0;
}

}  // namespace mirvo
