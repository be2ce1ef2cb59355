// The worker's loop: when an output epoch is due after a rover time and which
// time it carries, the one-write RTCM output, and the conversion on request
// of the programming interface with its output queue.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cpplib/run_watch.h"
#include "gnss_base/gnss_consts.h"
#include "mirvo/condev_io.h"
#include "mirvo/condev_ss.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"
#include "mirvo_thread_internal.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {

namespace {

// Dates the last input an hour back, so the input age starts past the default 60 s time-out and
// OutputLoop converts no epoch until rover input arrives.
constexpr uint32_t kNoInputAgeMs = 3600000u;
constexpr int kInitialReadTimeoutMs = 100;
constexpr int kConnectRetryMs = 200;
constexpr int kFanOutTimeoutMs = 800;

// Difference a minus b in seconds, with whole weeks carried through GNSS_WEEK_SECONDS, so times on
// either side of a week rollover compare right.
double seconds_between(const GpsTime& a, const GpsTime& b) {
    return (a.week - b.week) * GNSS_WEEK_SECONDS + (a.sec - b.sec);
}

// True when the epoch at t is to be skipped: it is not after the last one
// converted.
bool stays_behind(OutputState& s, const GpsTime& t) {
    // A week below 1 means no epoch has been converted yet, or the last one was dropped below, so
    // any time passes. Equal times count as behind.
    if (s.lastEpoch.week < 1 || seconds_between(t, s.lastEpoch) > 0.0) {
        s.behind = false;
        return false;
    }
    // A receiver takes an epoch older than the one before for a clock jump.
    // A rover clock that stays behind for the input time-out went back for
    // good (corrected, restarted): then the output follows it, as after a
    // pause of the rover input.
    const uint32_t now = TLWClockTickMs();
    // Only the first behind epoch starts the clock, so the span covers the whole run.
    if (!s.behind) {
        s.behind = true;
        s.behindSinceTick = now;
    }
    // The unsigned tick difference stays right across a counter wraparound. With the default 60 s
    // time-out, an epoch 59 s into the run is still skipped, and one at 60 s restarts the output.
    if (static_cast<uint32_t>(now - s.behindSinceTick) * 0.001 < s.inputTimeout) return true;
    std::fprintf(stderr, "WARNING: rover time behind the last epoch %d,%.3f for %.0f s, output goes on from %d,%.3f\n",
                 s.lastEpoch.week, s.lastEpoch.sec, s.inputTimeout, t.week, t.sec);
    // With lastEpoch cleared, the next check passes at once, so output resumes from the rover's
    // earlier time.
    s.lastEpoch = GpsTime();
    s.behind = false;
    return false;
}

}  // namespace

int MirvoThread::ThreadFunc() {
    if (RunSetup() != 0) return 1;
    const MirvoOpts& o = *opts_;
    OutputState s;
    s.lastInputTick = TLWClockTickMs() - kNoInputAgeMs;
    s.epochOffset = o.ro;
    // In the programming interface the allowed age of the last update comes from the options.
    s.inputTimeout = o.apiMode ? o.apiTimeout : 60.0;
    s.readTimeoutMs = kInitialReadTimeoutMs;
    // With a fixed reference and the system clock allowed, the reference is placed before any
    // rover input, so it exists for the first epoch.
    if (o.rfixSet && o.systemTime) {
        GpsTime now;
        if (GetSystemUtcAsGpsTimeRc(&now) == 0) {
            now.UtcToGps(true);
            UpdateVirtualRefPos(now, false, 0.0, 0.0, 0.0);
        }
    }
    // Each pass connects, converts the epochs due, then reads rover input. The read waits no
    // longer than the readTimeoutMs that OutputLoop left, so it returns in time for the next
    // epoch.
    while (KeepRunning()) {
        bool newClient = false;
        const int rc = ConnectIo(&newClient);
        if (rc != 0) {
            if (dbgEpoch_) std::fprintf(stderr, "DBG: waiting for connect success (%d)...\n", rc);
            TLWClockSleep(kConnectRetryMs);
            // A rover time from before the outage must not produce epochs once connected again.
            s.lastInputTick = TLWClockTickMs() - kNoInputAgeMs;
            continue;
        }
        if (newClient) {
            if (dbgEpoch_) std::fputs("DBG: new RTCM client connected\n", stderr);
            // Without a fixed reference, a new client makes UpdateVirtualRefPos place the
            // reference afresh at the next rover position, however little the rover moved.
            if (!o.rfixSet) refPosSet_ = false;
        }
        OutputLoop(s);
        ReadRoverInput(s);
    }
    DisconnectIo();
    if (_ss_rtcm) _ss_rtcm->DisconnectClients();
    return 0;
}

void MirvoThread::OutputLoop(OutputState& s) {
    const MirvoOpts& o = *opts_;
    const double ri = o.ri;
    // Seconds since the last rover input.
    double f = static_cast<uint32_t>(TLWClockTickMs() - s.lastInputTick) * 0.001;
    // Once the input is older than the time-out the loop ends and leaves readTimeoutMs as it was.
    while (f < s.inputTimeout) {
        double h = s.epochIndex * ri + s.epochOffset;
        // An epoch whose slot ended a whole interval ago is dropped, not sent late. With ri 1,
        // offset 0.2 and f 3.5, indices 0 to 2 are skipped and index 3, due at 3.2, is converted.
        while (f >= h + ri) {
            ++s.epochIndex;
            h += ri;
            if (!o.quiet) std::fputs("DBG: skipped epoch out\n", stderr);
        }
        if (f < h) {
            // Not due yet: the rover read may wait until h, but at least 1 ms.
            s.readTimeoutMs = std::max(1, static_cast<int>((h - f) * 1000.0));
            return;
        }
        GpsTime t = s.roverTime;
        // Example: rover 100.0 s, index 2, ri 1 and re 0.4 give 102.4, which rounds to 102.
        t.sec = s.epochIndex * ri + o.re + s.roverTime.sec;
        // Normalised before rounding so sec lies within the week, and again after, because
        // 604799.6 rounds up to a full week that belongs to the next one.
        t.Normalise();
        t.sec = ri * std::round(t.sec / ri);
        t.Normalise();
        // The index is counted even for an epoch skipped below, so the next pass moves on.
        ++s.epochIndex;
        if (t.week == s.lastEpoch.week && t.sec == s.lastEpoch.sec) {
            std::fprintf(stderr, "DBG: skip duplicate epoch %d,%.3f\n", t.week, t.sec);
        } else if (s.roverTime.week < 1 || t.week < 1) {
            std::fputs("WARNING: absolute time needed, skip epoch\n", stderr);
        } else if (stays_behind(s, t)) {
            std::fprintf(stderr, "DBG: skip epoch %d,%.3f, not after the last epoch %d,%.3f\n", t.week, t.sec,
                         s.lastEpoch.week, s.lastEpoch.sec);
        } else {
            std::shared_ptr<RtcmEpoch> epoch;
            const int rc = ThreadFuncDoConv(t, epoch);
            // lastEpoch advances on every successful conversion, even one that gives nothing to
            // send.
            if (rc == 0) {
                s.lastEpoch = t;
                if (epoch) {
                    if (o.debugMask & 128) epoch->SetDebugPrint(1);
                    if (epoch->stationId == 0) epoch->stationId = o.rtcmStationId;
                    const int orc = ThreadFuncDoRtcmOut(epoch);
                    if (orc != 0) std::fprintf(stderr, "DBG: ThreadFuncDoRtcmOut() failed, rc%d\n", orc);
                }
            } else if (!o.quiet) {
                std::fprintf(stderr, "WARNING: ThreadFuncDoConv() failed, rc=%d\n", rc);
            }
        }
        // Conversion and output take time, so the age is measured again before the next epoch.
        f = static_cast<uint32_t>(TLWClockTickMs() - s.lastInputTick) * 0.001;
        if (!KeepRunning()) {
            // Zero keeps the rover read from waiting while the thread stops.
            s.readTimeoutMs = 0;
            return;
        }
    }
}

void MirvoThread::ReadRoverInput(OutputState& s) {
    const MirvoOpts& o = *opts_;
    // The rover input's share of the worker, its waits included.
    cRunWatch watch("ReadRoverInput");
    if (o.apiMode) {
        MVOTimePosUpd u;
        // On a time-out, or an update without a date, the epoch schedule stays as it was.
        if (PopTimePos(s.readTimeoutMs, nullptr, &u) != 0) return;
        GpsTime t;
        t.week = u.week;
        t.sec = u.sec;
        // A new rover time restarts the epochs from index 0.
        s.lastInputTick = TLWClockTickMs();
        s.epochIndex = 0;
        if (runtime_) runtime_->SetCurrentGpsTime(&t);
        GpsTime grid = t;
        // The time is snapped to the nearest point of the grid ro + k·ri. With ro 0.2, ri 1 and
        // sec 100.7, 100.5 rounds to 101, the grid point is 101.2, and the first epoch is due 0.5
        // s after this input.
        grid.sec = o.ro + o.ri * std::round((t.sec - o.ro) / o.ri);
        grid.Normalise();
        s.epochOffset = seconds_between(grid, t);
        GpsTime ref = grid;
        // Taking ro off gives 101.0 in the example, a whole multiple of ri, from which OutputLoop
        // counts.
        ref.sec -= o.ro;
        ref.Normalise();
        s.roverTime = ref;
        if (dbgGga_) std::fprintf(stderr, "DBG: out_epo_offset=%g at %d,%.3f\n", s.epochOffset, ref.week, ref.sec);
        if (in_->ggaLog && ref.week > 1000) {
            char line[160];
            std::snprintf(line, sizeof line, "%d,%.3f %.3f %.3f %.3f\n", ref.week, ref.sec, u.lat, u.lon, u.hgt);
            WritePosLog(ref, line);
        }
        UpdateVirtualRefPos(ref, u.posValid, u.lat, u.lon, u.hgt);
        return;
    }
    GGARecord rec;
    int rc = -1;
    if (ggaIo_)
        rc = ReadGgaZda(s.readTimeoutMs, nullptr, &rec);
    else if (gpsd_)
        rc = ReadGpsd(s.readTimeoutMs, nullptr, &rec);
    else
        TLWClockSleep(static_cast<uint32_t>(std::max(0, s.readTimeoutMs)));
    // A ZDA line also returns non-zero here: it only stores the date for later GGA lines and does
    // not count as input.
    if (rc != 0) return;
    s.lastInputTick = TLWClockTickMs();
    s.epochIndex = 0;
    GpsTime t;
    const int drc = DateRoverTime(rec.timeOfDay, &t);
    // Stored even when undated (week -1), so OutputLoop warns and skips instead of reusing an
    // older rover time.
    s.roverTime = t;
    if (drc == 0) {
        if (runtime_) runtime_->SetCurrentGpsTime(&t);
        if (in_->ggaLog && t.week > 1000) {
            std::ostringstream os;
            GGARecord::Write(os, rec);
            os << '\n';
            WritePosLog(t, os.str());
        }
    }
    // An undated time leaves the reference and the speed unchanged.
    if (t.week >= 0) UpdateVirtualRefPos(t, true, rec.latitude, rec.longitude, rec.height);
}

void MirvoThread::WritePosLog(const GpsTime& t, const std::string& line) {
    const int rc = in_->ggaLog->OpenByTime(t.week, t.sec);
    // Above 99 there is no file to write; from 1 to 99 a new file was started for this time.
    if (rc > 99) return;
    if (rc >= 1) std::fprintf(stderr, "DBG: openend next GGA logfile '%s'\n", opts_->posLogName.c_str());
    in_->ggaLog->Write(line);
}

int MirvoThread::ThreadFuncDoRtcmOut(std::shared_ptr<RtcmEpoch> epoch) {
    const MirvoOpts& o = *opts_;
    // Always returns 0: the failures below are only reported, so the worker goes on with the next
    // epoch.
    if (!o.rtcmEnabled || !epoch) return 0;
    cRunWatch watch("ThreadFuncDoRtcmOut");
    if (o.debugMask & 128) epoch->SetDebugPrint(1);
    if (o.dbg1029 != 0) epoch->BuildStatusText();
    epoch->no1230 = o.disGlo != 0;
    epoch->SetStationIdAll();
    int rc;
    {
        cRunWatch serialize("ThreadFuncDoRtcmOut:Serialize");
        rc = epoch->Serialize();
    }
    if (rc != 0) {
        std::fprintf(stderr, "DBG: rtcm->Serialize failed, rc%d\n", rc);
        return 0;
    }
    // The first pass sums the message sizes so the reused buffer is resized once. The second
    // copies the messages in order, so the whole epoch goes out in one write.
    const size_t count = epoch->MsgCount();
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
        if (epoch->MsgAt(i)) n += epoch->MsgAt(i)->data.size();
    if (n == 0) return 0;
    std::vector<uint8_t>& out = in_->rtcmOut;
    out.resize(n);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::shared_ptr<RtcmEpoch::MsgBuf>& m = epoch->MsgAt(i);
        if (!m || m->data.empty()) continue;
        std::memcpy(out.data() + at, m->data.data(), m->data.size());
        at += m->data.size();
    }
    if (dbgEpoch_) {
        char line[96];
        std::snprintf(line, sizeof line, "DBG: RTCM EPOCH OUT %d,%.3f,%zu\n", epoch->time.week, epoch->time.sec, n);
        std::fputs(line, stderr);
    }
    const int len = static_cast<int>(n);
    if (_cdio_rtcm) {
        // Three quarters of the interval in whole ms: ri 1 gives 1000/4·3 = 750, and ri 0.5 gives
        // 375, so the write gives up before the next epoch is due.
        const int timeoutMs = static_cast<int>(1000.0 * o.ri) / 4 * 3;
        const int wrc = _cdio_rtcm->WriteTimeout(timeoutMs, out.data(), len);
        if (wrc < 0) std::fprintf(stderr, "DBG: WARNING, _cdio_rtcm->WriteTimeout() failed, rc=%d\n", wrc);
    }
    if (_ss_rtcm) {
        const int src = _ss_rtcm->SendSimplexServer(out.data(), len, kFanOutTimeoutMs);
        if (src < 0) std::fprintf(stderr, "DBG: WARNING, _ss_rtcm->SendSimplexServer() failed, rc=%d\n", src);
    }
    // Counted once handed to the sinks present, whether or not their writes succeeded.
    CountEpochOut(*epoch);
    return 0;
}

void MirvoThread::CountEpochOut(RtcmEpoch& epoch) {
    NotifyEpochOut(++in_->epochCount);
    NotifyEpochDone(epoch.SatCount());
}

int MirvoThread::ConvSsrToOsrRtcm(int week, double sec) {
    const MirvoOpts& o = *opts_;
    // Returns -65 when setup fails, -5 for an undated time, and the conversion code when
    // conversion fails; otherwise it returns the serialisation code.
    if (RunSetup() != 0) return -65;
    MVOTimePosUpd u;
    // Only the newest queued update sets the rover time and position; older ones are discarded.
    if (PopTimePosLatest(&u) == 0 && u.week >= 1) {
        GpsTime ut;
        ut.week = u.week;
        ut.sec = u.sec;
        if (runtime_) runtime_->SetCurrentGpsTime(&ut);
        UpdateVirtualRefPos(ut, u.posValid, u.lat, u.lon, u.hgt);
    }
    cRunWatch watch("ConvSsrToOsrRtcm");
    GpsTime t;
    t.week = week;
    t.sec = sec;
    t.Normalise();
    if (t.week < 1) return -5;
    std::shared_ptr<RtcmEpoch> epoch;
    const int crc = ThreadFuncDoConv(t, epoch);
    if (crc != 0) {
        std::fprintf(stderr, "INFO: ThreadFuncDoConv() failed, rc=%d\n", crc);
        return crc;
    }
    if (!o.rtcmEnabled || !epoch) return 0;
    int rc;
    {
        cRunWatch serialize("ConvSsrToOsrRtcm:Serialize");
        if (o.debugMask & 128) epoch->SetDebugPrint(1);
        if (o.dbg1029 != 0) epoch->BuildStatusText();
        if (epoch->stationId == 0) epoch->stationId = o.rtcmStationId;
        epoch->SetStationIdAll();
        rc = epoch->Serialize();
        if (rc != 0 || epoch->MsgCount() == 0)
            std::fprintf(stderr, "ERROR: rtcm->Serialize failed, rc:%d, #buf:%zu\n", rc, epoch->MsgCount());
    }
    // Counted even when serialisation failed, and before the messages are queued.
    CountEpochOut(*epoch);
    std::vector<std::shared_ptr<RtcmEpoch::MsgBuf>> bufs;
    for (size_t i = 0; i < epoch->MsgCount(); ++i)
        if (epoch->MsgAt(i) && !epoch->MsgAt(i)->data.empty()) bufs.push_back(epoch->MsgAt(i));
    auto& queue = in_->outputQueue;
    // An epoch is queued whole or not at all: a receiver of part of an epoch
    // would wait for messages that never come.
    if (bufs.size() > queue.Capacity()) {
        std::fprintf(stderr, "WARNING: epoch of %zu messages exceeds the output queue, dropped\n", bufs.size());
        return rc;
    }
    // If the epoch does not fit beside what is queued, all older messages are discarded. With
    // capacity 10, 7 queued and 4 new, the queue is cleared and then holds only the 4.
    if (queue.IsFull() || queue.Count() + bufs.size() > queue.Capacity()) {
        queue.Clear();
        std::fputs("WARNING: obs queue full ==> flush()\n", stderr);
    }
    for (std::shared_ptr<RtcmEpoch::MsgBuf>& b : bufs) queue.Push(std::move(b));
    return rc;
}

int MirvoThread::PopRtcmOutput(uint8_t* buf, int capacity, int* length, int* kind, int* last, int timeoutMs) {
    // Returns 1 with a message copied, and 0 when timeoutMs is 0 and nothing is queued. Returns -1
    // when capacity is below the message size, which length then gives. Returns -2 for bad
    // arguments, a failed wait or an empty entry.
    if (!buf || !length) return -2;
    *length = 0;
    if (kind) *kind = 0;
    if (last) *last = 0;
    auto& queue = in_->outputQueue;
    std::shared_ptr<RtcmEpoch::MsgBuf> m;
    if (timeoutMs == 0) {
        if (!queue.TryPop(m)) return 0;
    } else {
        // A negative timeout becomes a zero wait through Pop, so it returns -2, not 0, when the
        // queue is empty.
        const int wait = std::max(0, timeoutMs);
        const uint32_t start = TLWClockTickMs();
        if (queue.Pop(m, std::chrono::milliseconds(wait)) !=
            tlwcpplib::RtMsgQueue<std::shared_ptr<RtcmEpoch::MsgBuf>>::PopResult::kItem) {
            const int spent = static_cast<int>(TLWClockTickMs() - start);
            // A wait that ended early, as on a killed queue, is filled up to the full time-out, so
            // a polling caller does not spin.
            if (spent < wait) TLWClockSleep(static_cast<uint32_t>(wait - spent));
            return -2;
        }
    }
    if (!m) return -2;
    const int size = static_cast<int>(m->data.size());
    *length = size;
    if (capacity < size) {
        // Capacity 0 only asks the size: the message goes back to the front and is fetched next.
        // Any other capacity that is too small discards it.
        if (capacity == 0) queue.PushFront(std::move(m));
        return -1;
    }
    std::memcpy(buf, m->data.data(), m->data.size());
    if (last) *last = m->last;
    if (kind) *kind = 2;
    return 1;
}

}  // namespace mirvo
