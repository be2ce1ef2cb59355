// Input channel: lifecycle, callbacks, the connect/read/reconnect loop and
// the rover position report to a caster.
#include "mirvo/mirvo_input.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ephemeris/kx_ephdb.h"
#include "gnss_base/tlw_leapsec.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "mirvo_input_internal.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

namespace {

// Stack size, in bytes, handed to TLWLibBeginThread for the input thread.
constexpr uint32_t kThreadStackBytes = 1048576;
// One hour in milliseconds; the constructor backdates both tick stamps by this much, so the
// unsigned difference now minus stamp is already large on the first loop pass.
constexpr uint32_t kHourMs = 3600000;
constexpr int kReadBufferBytes = 2048;
constexpr int kReadTimeoutMs = 1500;
// Maximum age, in seconds, of the rover position that RunLoop accepts before it holds the source
// connection closed.
constexpr double kRoverMaxAgeSec = 180.0;
// Degrees per radian (180/pi); BuildGpgga is given latitude and longitude in degrees while the
// rover record holds radians.
constexpr double kRadToDeg = 57.29577951308232;

// Trampoline for TLWLibBeginThread: the thread argument is the Rtcm3InputThread passed by Launch,
// and a null argument ends the thread with 1.
int thread_entry(void* arg) {
    auto* self = static_cast<Rtcm3InputThread*>(arg);
    return self ? self->ThreadFuncApi() : 1;
}

// Reconnect wait after a refusal with this HTTP/NTRIP status.
int32_t wait_after_status(int status) {
    // Waits are in milliseconds and land in reconnectWaitMs, which Connect compares with the time
    // since the last attempt: 401 holds off two minutes, 404 one minute, 501 fifteen minutes, and
    // any other refusal 15 seconds.
    switch (status) {
        case 401: return 120000;
        case 404: return 60000;
        case 501: return 900000;
        default: return 15000;
    }
}

}  // namespace

// Printable ASCII passes unchanged, a backslash is doubled, CR, LF and TAB become two-character
// escapes, and every other byte becomes a four-character hex escape; for example the bytes 'A',
// CR, 0x01 give the text A\r\x01. The reserve is only a lower bound because escapes grow the
// output.
std::string escape_for_log(const char* data, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 32 && c < 127 && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // Five bytes hold a backslash, 'x', two hex digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Backdating by an hour makes the first rover GGA due at once and lets the first connect attempt
// pass any reconnect wait shorter than an hour.
Rtcm3InputInternal::Rtcm3InputInternal(uint32_t now) : lastGgaTick(now - kHourMs), lastConnectTick(now - kHourMs) {}

Rtcm3InputInternal::~Rtcm3InputInternal() = default;

// Default factory: a plain CondevIOBase; the transport is only configured later, by CreateDevice
// in ThreadFunc.
std::unique_ptr<CondevIOBase> Rtcm3InputParts::NewConnection() { return std::make_unique<CondevIOBase>(); }

std::shared_ptr<TeskDecoderApi> Rtcm3InputParts::NewTeskDecoder(const std::shared_ptr<MirvoRuntime>& runtime,
                                                                const std::shared_ptr<MirvoOpts>& opts) {
    return std::make_shared<TeskDecoder>(runtime, opts);
}

namespace {
// Process-wide default parts, guarded by g_parts_mutex and created lazily on the first Get.
boost::mutex g_parts_mutex;
std::shared_ptr<Rtcm3InputParts> g_parts;
}  // namespace

// Affects only threads constructed afterwards; each thread keeps its own shared_ptr to the parts
// it got in its constructor.
void SetDefaultRtcm3InputParts(std::shared_ptr<Rtcm3InputParts> parts) {
    boost::lock_guard<boost::mutex> g(g_parts_mutex);
    g_parts = std::move(parts);
}

std::shared_ptr<Rtcm3InputParts> GetDefaultRtcm3InputParts() {
    boost::lock_guard<boost::mutex> g(g_parts_mutex);
    if (!g_parts) g_parts = std::make_shared<Rtcm3InputParts>();
    return g_parts;
}

// in_ is built first because its parts supply the connection. The options are copied into a
// private shared_ptr, so TakeHttpStatus can lower ntripVersion without touching the caller's
// object. A parser library failure is logged and rethrown as std::runtime_error.
Rtcm3InputThread::Rtcm3InputThread(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts,
                                   std::shared_ptr<Rtcm3InputParts> parts)
    : runtime_(runtime) {
    in_ = std::make_unique<Rtcm3InputInternal>(TLWClockTickMs());
    in_->parts = parts ? std::move(parts) : GetDefaultRtcm3InputParts();
    opts_ = std::make_shared<MirvoOpts>(opts);
    try {
        in_->parser = std::make_unique<tlwparser_cpp::TlwParserLib>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: exception from tlwparser library: %s\n", e.what());
        throw std::runtime_error("Rtcm3InputThread() constructor failed");
    }
    conn_ = in_->parts->NewConnection();
}

// Teardown order: decoder and generator control first, then the connection, then the ephemeris
// database through its own free function, and only then the internal state that held them.
Rtcm3InputThread::~Rtcm3InputThread() {
    if (debug_) std::fputs("DBG: ~Rtcm3InputThread() ...\n", stderr);
    if (in_) {
        in_->decoder.reset();
        in_->ssrGenCtl.reset();
    }
    conn_.reset();
    if (in_ && in_->ephDb) KXEPHDB_FreeDbCtl(&in_->ephDb);
    in_.reset();
    if (debug_) std::fputs("DBG: ~Rtcm3InputThread() done\n", stderr);
    runtime_.reset();
    opts_.reset();
    threadRef_.reset();
    selfRef_.reset();
}

void Rtcm3InputThread::SetInputKind(int kind) { kind_ = static_cast<uint8_t>(kind); }

// Only the first call takes effect; the self reference keeps the object alive until Release drops
// it.
void Rtcm3InputThread::SetSelfRef(const std::shared_ptr<Rtcm3InputThread>& self) {
    boost::lock_guard<boost::mutex> g(stateMutex_);
    if (!selfRef_) selfRef_ = self;
}

bool Rtcm3InputThread::IsLaunched() {
    boost::lock_guard<boost::mutex> g(stateMutex_);
    return selfRef_ || threadRef_;
}

// dropped is declared before the guard, so it is destroyed after the guard unlocks; if it held the
// last reference, the object and its stateMutex_ are destroyed outside the lock. Returns false
// when neither reference is held.
bool Rtcm3InputThread::ReleaseSelfRef() {
    std::shared_ptr<Rtcm3InputThread> dropped;  // released after the lock
    boost::lock_guard<boost::mutex> g(stateMutex_);
    if (!selfRef_ && !threadRef_) return false;
    dropped.swap(selfRef_);
    return true;
}

// With no self or thread reference, nothing else owns the object, so it is deleted here; otherwise
// the object dies when the last shared reference goes, possibly at the end of ThreadFuncApi.
void Rtcm3InputThread::Release() {
    if (!ReleaseSelfRef()) delete this;
}

bool Rtcm3InputThread::IsRunFlagSet() {
    boost::lock_guard<boost::mutex> g(in_->runMutex);
    return in_->run != 0;
}

// The run flag is set before the thread starts, so RunLoop does not exit on its first check.
// threadRef_ copies selfRef_ to keep the object alive while the thread runs; it stays null if
// SetSelfRef was never called.
int Rtcm3InputThread::Launch() {
    {
        boost::lock_guard<boost::mutex> g(in_->runMutex);
        in_->run = 1;
    }
    SetDebugFlags(static_cast<uint32_t>(opts_->debugMask));
    {
        boost::lock_guard<boost::mutex> g(stateMutex_);
        threadRef_ = selfRef_;
    }
    // launchMutex_ is held across thread creation and AddThread; ThreadFuncApi locks it before
    // RemoveThread, so the thread is never removed before it was added.
    boost::unique_lock<boost::mutex> launch(launchMutex_);
    const TLWThreadHandle h = TLWLibBeginThread(TLW_THREAD_JOINABLE, thread_entry, kThreadStackBytes, this);
    if (h == 0) {
        // On failure the launch lock is released first, and the thread reference is dropped
        // outside stateMutex_ for the same reason as in ReleaseSelfRef; the return value is -5.
        launch.unlock();
        std::shared_ptr<Rtcm3InputThread> dropped;
        {
            boost::lock_guard<boost::mutex> g(stateMutex_);
            dropped.swap(threadRef_);
        }
        std::fputs("ERROR: failed to launch Rtcm3InputThread thread\n", stderr);
        return -5;
    }
    const TLWThreadHandle tid = TLWThreadHandleToId(h);
    if (runtime_) runtime_->AddThread(tid, h, 1);
    std::fprintf(stderr, "DBG: launched Rtcm3InputThread thread, tid=%llu\n", static_cast<unsigned long long>(tid));
    return 0;
}

int Rtcm3InputThread::ThreadFuncApi() {
    // quiet and the runtime are copied up front because dropping threadRef_ below can destroy this
    // object.
    const bool quiet = opts_->quiet != 0;
    int rc = 0;
    try {
        ThreadFunc();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\nERROR: Rtcm3InputThread() finished by exception:%s\n", e.what());
        // 10 means a std::exception ended the thread, 11 any other exception.
        rc = 10;
    } catch (...) {
        std::fputs("ERROR: Rtcm3InputThread() finished by exception\n", stderr);
        rc = 11;
    }
    const TLWThreadHandle tid = TLWGetThreadId();
    std::shared_ptr<MirvoRuntime> runtime = runtime_;
    {
        // Wait until the starter has registered this thread.
        boost::lock_guard<boost::mutex> launch(launchMutex_);
    }
    if (runtime) runtime->RemoveThread(tid);
    std::shared_ptr<Rtcm3InputThread> last;
    {
        boost::lock_guard<boost::mutex> g(stateMutex_);
        last.swap(threadRef_);
    }
    last.reset();  // may destroy this object: nothing of it is touched below
    if (!quiet) std::fprintf(stderr, "ThreadFuncApi() finished R3I, tid=%llu\n", static_cast<unsigned long long>(tid));
    return rc;
}

// Only clears the run flag; the loop sees it at its next pass, which can come after a read that
// waits up to kReadTimeoutMs. The thread is not joined here.
int Rtcm3InputThread::StopThreadApi() {
    std::fputs("Rtcm3InputThread::StopThreadApi()\n", stderr);
    boost::lock_guard<boost::mutex> g(in_->runMutex);
    in_->run = 0;
    return 0;
}

// Kind 0 checks bit 1024 of the mask and kind 1 bit 4; any other kind leaves debug off.
// SetInputKind must come before Launch, which is where this is called.
void Rtcm3InputThread::SetDebugFlags(uint32_t mask) {
    debug_ = 0;
    if (kind_ == 0 && (mask & 1024u)) {
        std::fputs("INFO: MirvoDbg_RTCM3IN enabled\n", stderr);
        debug_ = 1;
    } else if (kind_ == 1 && (mask & 4u)) {
        std::fputs("INFO: MirvoDbg_Ephem enabled\n", stderr);
        debug_ = 1;
    }
}

// A null callback is rejected with -1.
int Rtcm3InputThread::RegisterThreadCb(SsrInThreadCbApi* cb) {
    if (!cb) return -1;
    boost::lock_guard<boost::mutex> g(in_->cbMutex);
    in_->callbacks.insert(cb);
    return 0;
}

// Returns -2 when the callback was not registered.
int Rtcm3InputThread::UnregisterThreadCb(SsrInThreadCbApi* cb) {
    if (!cb) return -1;
    boost::lock_guard<boost::mutex> g(in_->cbMutex);
    if (in_->callbacks.erase(cb) == 0) {
        std::fputs("WARNING: UnregisterThreadCb() invalid arg\n", stderr);
        return -2;
    }
    return 0;
}

// Callbacks run with cbMutex held, so a callback must not register or unregister on this thread;
// boost::mutex is not recursive.
void Rtcm3InputThread::NotifySsrBytes(uint32_t value) {
    boost::lock_guard<boost::mutex> g(in_->cbMutex);
    for (SsrInThreadCbApi* cb : in_->callbacks) cb->OnSsrBytes(value);
}

void Rtcm3InputThread::NotifySsrEpoch(uint32_t value) {
    boost::lock_guard<boost::mutex> g(in_->cbMutex);
    for (SsrInThreadCbApi* cb : in_->callbacks) cb->OnSsrEpoch(value);
}

void Rtcm3InputThread::NotifyEphBytes(uint32_t value) {
    boost::lock_guard<boost::mutex> g(in_->cbMutex);
    for (SsrInThreadCbApi* cb : in_->callbacks) cb->OnEphBytes(value);
}

void Rtcm3InputThread::NotifyEphStored(uint32_t value) {
    boost::lock_guard<boost::mutex> g(in_->cbMutex);
    for (SsrInThreadCbApi* cb : in_->callbacks) cb->OnEphStored(value);
}

// Returns true only when a live connection was closed; RunLoop uses this to log the rover-timeout
// disconnect once.
bool Rtcm3InputThread::CloseInput() {
    if (conn_ && conn_->IsConnected()) {
        conn_->Disconnect();
        return true;
    }
    return false;
}

// Returns 1 when connected (already, or just now), 0 while an off period or reconnect wait lasts,
// and a negative value when the connect fails. reconnected is true only after a fresh connect.
int Rtcm3InputThread::Connect(bool* reconnected) {
    if (reconnected) *reconnected = false;
    if (!conn_ || conn_->IsConnected()) return 1;
    const MirvoOpts& o = *opts_;
    // A week of 0 or more marks an active off period set by RunLoop; once it has passed, the
    // period is cleared and input resumes.
    if (in_->offUntil.week >= 0) {
        GpsTime now;
        GetSystemUtcAsGpsTime(&now);
        const double diff =
            static_cast<double>(now.week - in_->offUntil.week) * 604800.0 + (now.sec - in_->offUntil.sec);
        if (diff < 0.0) return 0;
        in_->offUntil = GpsTime();
        std::fprintf(stderr, "INFO: Input ON %s\n", o.srcMountpoint.c_str());
    }
    const uint32_t now = TLWClockTickMs();
    // The stamp is taken before the attempt, so failed attempts are rate-limited too. The wait
    // then resets to reconnectInterval; for example, 5.0 gives 5000 ms, until TakeHttpStatus
    // replaces it after a refusal.
    if (static_cast<int64_t>(now - in_->lastConnectTick) < in_->reconnectWaitMs) return 0;
    in_->lastConnectTick = now;
    in_->reconnectWaitMs = static_cast<int32_t>(1000.0 * o.reconnectInterval);
    if (debug_) std::fputs("DBG: RTCM3 trying to connect\n", stderr);
    const int rc = conn_->Connect();
    if (rc != 0) {
        if (debug_) std::fprintf(stderr, "DBG: RTCM3 input connect failed %d\n", rc);
        return -std::abs(rc);
    }
    if (!o.srcMountpoint.empty()) {
        NtripRequestParams p;
        p.server = 0;
        // A version of 1 or a negative version sends an NTRIP 1 request; any other version sends
        // version 2, which also carries the Host field.
        const bool v1 = o.ntripVersion == 1 || o.ntripVersion < 0;
        p.major = v1 ? 1 : 2;
        p.minor = 0;
        p.text1 = o.srcMountpoint;
        p.text2 = o.srcUser;
        p.text3 = o.srcPassword;
        p.agent = "NTRIP MIRVO/2.0";
        if (!v1) p.host = o.srcAddr;
        conn_->SetHttpMode(1);
        conn_->SendNtripRequest(p);  // a refused request shows in the answer
    }
    if (reconnected) *reconnected = true;
    return 1;
}

// Returns -1 without a runtime or a rover position. Subtracting leap seconds turns GPS seconds
// into UTC seconds; a negative result wraps by a day, so t.sec 10 with 18 leap seconds gives
// 86392.
int Rtcm3InputThread::SendRoverGga() {
    GpsTime t;
    RoverPosRecord pos;
    if (!runtime_ || runtime_->GetRoverPosition(&t, &pos) != 0) return -1;
    int leap = 0;
    // Past the expiry of the leap-second table its last GPS-UTC holds.
    if (t.GetLeapSeconds(&leap) != 0) leap = TLWLeapSec_GetGpsUtc(t.week, t.sec);
    double sec = t.sec - leap;
    if (sec < 0.0) sec += 86400.0;
    std::string gga;
    BuildGpgga(&gga, 4, 6, sec, pos.lat * kRadToDeg, pos.lon * kRadToDeg, pos.hgt, 45.0, 2.0);
    if (debug_) std::fprintf(stderr, "DBG: sending %s", gga.c_str());
    // The write has a 500 ms timeout, and its result is not checked.
    if (conn_) conn_->WriteTimeout(500, gga.data(), static_cast<int>(gga.size()));
    return 0;
}

void Rtcm3InputThread::ThreadFunc() {
    const MirvoOpts& o = *opts_;
    const bool quiet = o.quiet != 0;
    bool loop = true;
    {
        boost::lock_guard<boost::mutex> g(in_->feedMutex);
        // Setup runs once per object under feedMutex, the lock ProcessInput also takes. setupState
        // is set even after a failure, so a failed setup is not retried and only suppresses the
        // loop.
        if (in_->setupState == 0) {
            const int rc = ThreadFuncSetup();
            if (rc != 0) {
                std::fprintf(stderr, "ERROR: Rtcm3InputThread::ThreadFuncSetup() failed, rc=%d\n", rc);
                loop = false;
            }
            in_->setupState = 1;
        }
    }
    if (debug_) std::fputs("DBG: Rtcm3InputThread::ThreadFunc() begin\n", stderr);
    // The device is created from srcAddr; a failure skips the loop but still runs the cleanup
    // below.
    const int created = conn_ ? conn_->CreateDevice(o.srcAddr) : -1;
    if (conn_ && o.insecure != 0) conn_->SetSslNoCertCheck(o.insecure);
    if (created != 0) {
        std::fprintf(stderr, "ERROR: Rtcm3InputThread failed to create Condev '%s', rc=%d\n", o.srcAddr.c_str(),
                     created);
        loop = false;
    }
    // Multicast is configured only for kind 0; its failure is logged and does not stop the loop.
    if (kind_ == 0 && !o.mcGroup.empty() && conn_) {
        const int rc = conn_->SetMulticast(o.mcGroup.c_str(), o.mcInterface.c_str());
        if (rc != 0) std::fprintf(stderr, "ERROR: Rtcm3InputThread failed to set Multicast address, rc=%d\n", rc);
    }
    if (!quiet && !o.rfixSet && !(runtime_ && runtime_->IsRoverPositionFresh(-1.0)))
        std::fputs("INFO: waiting for first rover GGA before connecting TESK/Ephemeris input\n", stderr);
    // 0 means the response status of the current connection has not yet been taken.
    in_->httpStatus = 0;
    if (loop) RunLoop(quiet);
    CloseInput();
    in_->ssrGenCtl.reset();
    in_->decoder.reset();
    if (debug_) std::fputs("DBG: Rtcm3InputThread::ThreadFunc() end\n", stderr);
}

// A missing status code is stored as -1, so httpStatus is non-zero after any take and RunLoop does
// not take it again. An NTRIP 1 answer pins ntripVersion to 1 for later requests. Returns true
// only for 200; any other status sets the wait of that status.
bool Rtcm3InputThread::TakeHttpStatus() {
    int status = conn_->HttpStatusCode();
    if (status == 0) status = -1;
    in_->httpStatus = status;
    const std::string text = conn_->HttpStatusText();
    std::fprintf(stderr, "DBG: HTTP/NTRIP response: %d, %s\n", status,
                 escape_for_log(text.data(), text.size()).c_str());
    if (conn_->HttpIsNtrip1()) opts_->ntripVersion = 1;
    if (debug_) {
        std::vector<std::string> values;
        if (conn_->HttpGetHeader("Server", values) == 0 && !values.empty())
            std::fprintf(stderr, "DBG: NTRIP Server is '%s'\n",
                         escape_for_log(values[0].data(), values[0].size()).c_str());
    }
    if (status == 200) return true;
    in_->reconnectWaitMs = wait_after_status(status);
    return false;
}

// Order of each pass: stop checks, rover gate, connect, on/off period, read, HTTP handling, close
// on error, rover GGA, then processing or keep-alive.
void Rtcm3InputThread::RunLoop(bool quiet) {
    const MirvoOpts& o = *opts_;
    std::vector<uint8_t> buffer(kReadBufferBytes);
    uint8_t* buf = buffer.data();
    for (;;) {
        if (!IsRunFlagSet()) break;
        if (runtime_ && !runtime_->IsRunning()) break;
        // Rover gate: no source traffic without a recent rover position.
        if (!o.rfixSet && !(runtime_ && runtime_->IsRoverPositionFresh(kRoverMaxAgeSec))) {
            if (CloseInput() && !quiet)
                std::fputs("INFO: TESK/Ephemeris input disconnected, Rover GGA timeout\n", stderr);
            TLWClockSleep(500);
            continue;
        }
        bool reconnected = false;
        const int crc = Connect(&reconnected);
        if (debug_) {
            if (crc < 0) std::fprintf(stderr, "DBG: Rtcm3InputThread reconnect failed, rc=%d\n", crc);
            if (reconnected) std::fputs("DBG: Rtcm3InputThread reconnected\n", stderr);
        }
        // A wait (0) or a failure (negative) retries after 250 ms; Connect itself enforces the
        // longer reconnect waits.
        if (crc <= 0 || !conn_) {
            TLWClockSleep(250);
            continue;
        }
        // A fresh connection gets a fresh response, so its status must be taken again.
        if (reconnected) in_->httpStatus = 0;

        // Input is off in the first half of each period and on in the second. Example: period 60,
        // phase 0, whole second 125 gives phase 5 < 30, so input is off until 125 + 25 + 1 = 151.
        // This is checked only while no off period is active.
        const int32_t period = o.onoffPeriod;
        if (period != 0 && in_->offUntil.week < 0) {
            GpsTime now;
            GetSystemUtcAsGpsTime(&now);
            const int64_t whole = static_cast<int64_t>(std::floor(now.sec));
            const int64_t phase = (whole + o.onoffPhase) % period;
            const int64_t half = period / 2;
            if (now.week >= 0 && phase < half) {
                GpsTime until;
                until.week = now.week;
                until.sec = static_cast<double>(whole + (half - phase) + 1);
                until.Normalise();
                in_->offUntil = until;
                CloseInput();
                std::fprintf(stderr, "INFO: Input OFF %s\n", o.srcMountpoint.c_str());
                TLWClockSleep(500);
                continue;
            }
        }

        uint64_t waited = 0;
        int32_t err = 0;
        // waited reports the time the read spent waiting; err reports a transport error.
        int len = conn_->Read(kReadTimeoutMs, buf, kReadBufferBytes, &waited, &err);
        bool failed = false;
        if (len < 0 || err != 0) {
            if (conn_->IsHttp()) {
                // A refusal whose header ends with the connection (the status
                // line alone) still sets the wait of its status.
                if (in_->httpStatus == 0 && !conn_->HttpHeadersComplete() && conn_->HttpStatusComplete())
                    TakeHttpStatus();
                int32_t herr = 0;
                if (conn_->FinishHttp(&herr) != 0 || herr != 0) {
                    in_->httpStatus = -1;
                    if (debug_) std::fprintf(stderr, "DBG: Rtcm3InputThread input HTTP error: %d\n", herr);
                }
            }
            // A failed read that returned early is padded to 250 in total, so a dead connection
            // does not spin.
            if (waited <= 249) TLWClockSleep(static_cast<uint32_t>(250 - waited));
            failed = true;
            len = 0;
        }
        bool close = failed;
        if (conn_->IsHttp()) {
            int32_t herr = 0;
            // ReadHttp runs even with len 0 after a failure, consuming header bytes and returning
            // the count of payload bytes left in buf.
            const int n = conn_->ReadHttp(buf, len, &herr);
            if (n < 0 || herr != 0) {
                if (debug_) std::fprintf(stderr, "DBG: Rtcm3InputThread input HTTP error: %d\n", herr);
                // -2 marks a broken HTTP stream; the connection closes and the next attempt waits
                // a minute.
                in_->httpStatus = -2;
                in_->reconnectWaitMs = 60000;
                close = true;
                len = 0;
            } else {
                len = n;
                // The status is taken once, as soon as the headers are complete; a non-200 answer
                // closes the connection.
                if (in_->httpStatus == 0 && conn_->HttpHeadersComplete() && !TakeHttpStatus()) close = true;
            }
        }
        if (close) {
            if (debug_) std::fprintf(stderr, "DBG: Rtcm3InputThread input disconnecting upon error %d\n", err);
            CloseInput();
            continue;
        }
        // The rover GGA goes only to a mountpoint with either provider flag, at most once per 4.5
        // s (more than 4499 ms since the last), and only on a connection that survived this pass.
        if (!o.srcMountpoint.empty() && (o.providerFlagA || o.providerFlagC) &&
            TLWClockTickMs() - in_->lastGgaTick > 4499) {
            in_->lastGgaTick = TLWClockTickMs();
            SendRoverGga();
        }
        if (len > 0) {
            int rc;
            {
                // feedMutex serialises decoding with the one-time setup in ThreadFunc.
                boost::lock_guard<boost::mutex> g(in_->feedMutex);
                rc = ProcessInput(buf, static_cast<uint32_t>(len));
            }
            if (rc != 0) std::fprintf(stderr, "ERROR: Rtcm3InputThread, ProcessRawInputInt() failed, rc=%d\n", rc);
        } else {
            if (debug_) std::fputs("DBG: Rtcm3InputThread read timeout\n", stderr);
            // Keep-alive: kind 0 uses dbcz and other kinds dbce. Once a socket has been idle
            // longer than this many seconds, a bare CRLF is written and the idle count restarts.
            const double limit = kind_ == 0 ? o.dbcz : o.dbce;
            if (limit > 0.0 && conn_->GetIdleSeconds() > limit && conn_->IsSocket()) {
                conn_->WriteTimeout(0, "\r\n", 2);
                conn_->ResetIdleSeconds();
            }
        }
    }
}

}  // namespace mirvo
