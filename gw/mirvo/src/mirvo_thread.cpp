// The observation worker base: construction from the options, the thread's
// start and end with the references that keep the object alive, callbacks,
// the datum entries, destruction.
#include "mirvo/mirvo_thread.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/thread/locks.hpp>

#include "ephemeris/kx_ephdb.h"
#include "mirvo/condev_io.h"
#include "mirvo/condev_ss.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo_thread_internal.h"
#include "system/tlw_sys_clock.h"

namespace mirvo {

namespace {

// A function-local static, built on first use. SetPosLogWriterFactory replaces it, and while it is
// empty the constructor creates no position log writer.
PosLogWriterFactory& pos_log_factory() {
    static PosLogWriterFactory factory;
    return factory;
}

constexpr uint32_t kThreadStackBytes = 1048576;
constexpr uint32_t kOutputQueueCapacity = 32;
constexpr int kFanOutMaxClients = 100;
// Sent ahead of the data to RTCM clients when fakeNtripServer is set. The fan-out server receives
// it without the terminating NUL, via sizeof - 1.
const char kIcyHelo[] = "ICY 200 OK\r\n\r\n";

// Throwing makes the MirvoThread constructor fail instead of keeping an unusable device.
std::unique_ptr<CondevIOBase> create_device(const std::string& address) {
    auto io = std::make_unique<CondevIOBase>();
    if (io->CreateDevice(address) != 0) throw std::runtime_error("illegal condev device name: " + address);
    return io;
}

}  // namespace

void SetPosLogWriterFactory(PosLogWriterFactory factory) { pos_log_factory() = std::move(factory); }

// zdaTick starts one hour (3600000 ms) behind the current tick. The input queue is built with
// argument 0 and the output queue with capacity 32.
MirvoThreadInternal::MirvoThreadInternal()
    : zdaTick(TLWClockTickMs() - 3600000u),
      inputQueue(std::make_shared<tlwcpplib::RtMsgQueue<MVOTimePosUpd>>(0)),
      outputQueue(kOutputQueueCapacity) {}

MirvoThreadInternal::~MirvoThreadInternal() {
    if (inputQueue) inputQueue->Kill();
}

bool MirvoThreadInternal::IsRunning() {
    // runMutex guards the flag because StopThreadApi may clear it from another thread while the
    // worker reads it through KeepRunning.
    boost::lock_guard<boost::mutex> g(runMutex);
    return running;
}

void MirvoThreadInternal::SetRunning(bool value) {
    boost::lock_guard<boost::mutex> g(runMutex);
    running = value;
}

MirvoThread::MirvoThread(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts)
    : runtime_(runtime), in_(std::make_unique<MirvoThreadInternal>()) {
    // The options are copied, so later changes to the caller's object do not reach this thread.
    opts_ = std::make_shared<MirvoOpts>(opts);
    const MirvoOpts& o = *opts_;
    // Debug mask bits 1, 64 and 256 switch on epoch, GGA and gpsd debug output respectively.
    if (o.debugMask & 1) {
        dbgEpoch_ = 1;
        std::fputs("INFO: MirvoDbg_Epoch enabled\n", stderr);
    }
    if (o.debugMask & 64) {
        dbgGga_ = 1;
        std::fputs("INFO: MirvoDbg_GGA enabled\n", stderr);
    }
    if (o.debugMask & 256) {
        dbgGpsd_ = 1;
        std::fputs("INFO: MirvoDbg_Gpsd enabled\n", stderr);
    }
    if (!o.ggaInputAddr.empty()) {
        ggaIo_ = create_device(o.ggaInputAddr);
        std::fprintf(stderr, "INFO: reading GGA, ZDA from %s\n", o.ggaInputAddr.c_str());
    }
    if (o.rtcmEnabled) {
        // "-", or the same address as the GGA input, writes RTCM back over the GGA device.
        // sharedOutput_ then stops ConnectIo and DisconnectIo from handling that device a second
        // time.
        if (o.rtcmOutputAddr == "-" || (!o.rtcmOutputAddr.empty() && o.rtcmOutputAddr == o.ggaInputAddr)) {
            if (!ggaIo_) throw std::runtime_error("usage error: no RTCM output sink");
            // _cdio_rtcm never owns its device; it points into either ggaIo_ or rtcmIoOwned_.
            _cdio_rtcm = ggaIo_.get();
            sharedOutput_ = true;
        } else if (!o.rtcmOutputAddr.empty()) {
            rtcmIoOwned_ = create_device(o.rtcmOutputAddr);
            _cdio_rtcm = rtcmIoOwned_.get();
            std::fprintf(stderr, "INFO: writing RTCM to %s\n", o.rtcmOutputAddr.c_str());
        }
        if (_cdio_rtcm && o.fakeNtripServer) _cdio_rtcm->SetHelo(kIcyHelo);
        // Serial parameters are set only on a serial device, and a failure aborts construction.
        if (_cdio_rtcm && _cdio_rtcm->IsSerial() && _cdio_rtcm->SetSerialParams(o.baud, o.serialFraming, o.rtsCts) != 0)
            throw std::runtime_error("cannot set serial port parameters");
        // The fan-out server on ossPort, for up to 100 clients, is created only for a positive
        // port.
        if (o.ossPort > 0) _ss_rtcm = std::make_unique<CondevSSBase>("", o.ossPort, kFanOutMaxClients);
        if (_ss_rtcm && o.fakeNtripServer) _ss_rtcm->AddConstantData(kIcyHelo, sizeof kIcyHelo - 1);
    }
    if (!o.posLogName.empty()) {
        if (pos_log_factory()) in_->ggaLog = pos_log_factory()(o.posLogName, "log", 60);
        std::fputs("INFO: will write rover position/GGA log\n", stderr);
    }
    if (!ggaIo_ && !gpsd_ && !o.apiMode)
        throw std::runtime_error("ERROR: illegal arguments: neither '-i' nor '-gpsd' given !");
    if (o.rtcmEnabled) {
        in_->virtRcvr = std::make_shared<VirtRcvrAnt>();
        in_->virtRcvr->SetGloBiasClass(o.gloBiasClass);
        in_->virtRcvr->SetRcvrDescriptor(o.rcvrDescriptor, 1);
    }
    // sharedEph selects the runtime's shared ephemeris controls instead of its own.
    if (runtime_) in_->ephCtls = o.sharedEph ? runtime_->GetSharedEphCtls() : runtime_->GetEphCtls();
    if (!o.ephDbPath.empty()) {
        // A failure to open the ephemeris database is only logged; construction continues.
        const int rc = KXEPHDB_NewDbCtl(&in_->ephDb, o.ephDbPath.c_str(), 0);
        if (rc != 0)
            std::fprintf(stderr, "ERROR: KXEPHDB_NewDbCtl(%s) failed, rc %d\n", o.ephDbPath.c_str(), rc);
        else
            std::fprintf(stderr, "INFO: gnss_eph_db enabled with path: %s\n", o.ephDbPath.c_str());
    }
    if (!o.datumDefFile.empty()) {
        // A failed datum file is only a warning; the thread is still built.
        const int rc = ReadDatumFileEntries(o.datumDefFile, in_->datumFrom, in_->datumTo);
        if (rc != 0) {
            std::fprintf(stderr, "WARNING: ReadDatumFileEntries() failed, rc=%d\n", rc);
        } else if (o.debugMask != 0) {
            std::fputs("DBG: possible Datum transformations:\n", stderr);
            for (size_t i = 0; i < in_->datumFrom.size(); ++i)
                std::fprintf(stderr, "DBG: %s --> %s\n", in_->datumTo[i].c_str(), in_->datumFrom[i].c_str());
        }
    }
}

// Devices go before in_, and the owning references and runtime go last.
MirvoThread::~MirvoThread() {
    if (dbgEpoch_) std::fputs("DBG: ~MirvoThread() ...\n", stderr);
    ggaIo_.reset();
    gpsd_.reset();
    _cdio_rtcm = nullptr;
    rtcmIoOwned_.reset();
    _ss_rtcm.reset();
    if (in_ && in_->ephDb) KXEPHDB_FreeDbCtl(&in_->ephDb);
    in_.reset();
    if (dbgEpoch_) std::fputs("DBG: ~MirvoThread() done\n", stderr);
    runRef_.reset();
    selfRef_.reset();
    runtime_.reset();
    opts_.reset();
}

void MirvoThread::SetSelfRef(const std::shared_ptr<MirvoThread>& self) {
    boost::lock_guard<boost::mutex> g(objMutex_);
    // Only the first call takes effect; later calls keep the reference already stored.
    if (!selfRef_) selfRef_ = self;
}

bool MirvoThread::ReleaseSelfRef() {
    // dropped is declared before the lock, so the mutex is released before dropping the last
    // reference can destroy this object.
    std::shared_ptr<MirvoThread> dropped;
    boost::lock_guard<boost::mutex> g(objMutex_);
    if (!selfRef_ && !runRef_) return false;
    dropped.swap(selfRef_);
    return true;
}

void MirvoThread::Release() {
    // When no shared reference is held, the object is not shared-owned and is deleted directly.
    if (!ReleaseSelfRef()) delete this;
}

bool MirvoThread::IsReferenced() {
    boost::lock_guard<boost::mutex> g(objMutex_);
    return selfRef_ || runRef_;
}

int MirvoThread::LaunchThread() {
    // The flag is set before the thread starts, so KeepRunning is already true when it runs.
    in_->SetRunning(true);
    {
        boost::lock_guard<boost::mutex> g(objMutex_);
        // runRef_ keeps the object alive while the thread runs, even after the caller releases its
        // own reference.
        runRef_ = selfRef_;
    }
    // launchMutex_ stays held until AddThread has run, so ThreadFuncApi cannot remove the thread
    // before it is registered.
    boost::unique_lock<boost::mutex> launch(launchMutex_);
    const TLWThreadHandle h = TLWLibBeginThread(TLW_THREAD_JOINABLE, GetThreadEntry(), kThreadStackBytes, this);
    if (h == 0) {
        // Unlock before dropping runRef_, because that may destroy this object and its mutex.
        launch.unlock();
        std::shared_ptr<MirvoThread> dropped;
        {
            boost::lock_guard<boost::mutex> g(objMutex_);
            dropped.swap(runRef_);
        }
        std::fputs("ERROR: failed to launch Mirvo thread\n", stderr);
        return -5;
    }
    if (runtime_) runtime_->AddThread(h, h, 1);
    std::fprintf(stderr, "DBG: launched Mirvo thread, tid=%llu\n", static_cast<unsigned long long>(h));
    return 0;
}

int MirvoThread::ThreadFuncApi() {
    // quiet and runtime are copied locally because dropping runRef_ below may destroy this object.
    // Results are 12 for a failed ThreadFunc, 10 for a std::exception and 11 for any other
    // exception.
    const bool quiet = opts_->quiet != 0;
    int rc = 0;
    try {
        if (ThreadFunc() != 0) rc = 12;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\nERROR: MirvoThread() finished by exception:%s\n", e.what());
        rc = 10;
    } catch (...) {
        std::fputs("ERROR: MirvoThread() finished by exception\n", stderr);
        rc = 11;
    }
    const TLWThreadHandle tid = TLWGetThreadId();
    std::shared_ptr<MirvoRuntime> runtime = runtime_;
    // An abnormal end stops the whole runtime, not just this thread.
    if (rc != 0 && runtime) runtime->SetRunning(false);
    {
        // Wait until the starter has registered this thread.
        boost::lock_guard<boost::mutex> launch(launchMutex_);
    }
    if (runtime) runtime->RemoveThread(tid);
    std::shared_ptr<MirvoThread> last;
    {
        boost::lock_guard<boost::mutex> g(objMutex_);
        last.swap(runRef_);
    }
    last.reset();  // may destroy this object: nothing of it is touched below
    if (!quiet) std::fprintf(stderr, "ThreadFuncApi() finished MVO, tid=%llu\n", static_cast<unsigned long long>(tid));
    return rc;
}

int MirvoThread::StopThreadApi() {
    if (!opts_->quiet) std::fputs("MirvoThread::StopThreadApi()\n", stderr);
    in_->SetRunning(false);
    return 0;
}

// Both this thread's flag and, if present, the runtime's flag must be set.
bool MirvoThread::KeepRunning() { return in_->IsRunning() && (!runtime_ || runtime_->IsRunning()); }

int MirvoThread::RunSetup() {
    boost::lock_guard<boost::mutex> g(in_->apiMutex);
    // Setup runs once under apiMutex and its result is kept: 1 on success, a negative rc as is,
    // and a positive rc as -1. Later calls return 0 or -65 without retrying.
    if (in_->setupState == 0) {
        const int rc = ThreadFuncSetup();
        if (rc != 0) std::fprintf(stderr, "ERROR: MirvoThread::ThreadFuncSetup() failed, rc=%d\n", rc);
        in_->setupState = rc == 0 ? 1 : (rc < 0 ? rc : -1);
    }
    return in_->setupState == 1 ? 0 : -65;
}

int MirvoThread::RegisterThreadCb(MirvoThreadCbApi* cb) {
    if (!cb) return -1;
    // The pointer is stored, not owned, and is called from the Notify methods, so it must stay
    // valid until unregistered.
    in_->callbacks.insert(cb);
    return 0;
}

int MirvoThread::UnregisterThreadCb(MirvoThreadCbApi* cb) {
    if (!cb) return -1;
    if (in_->callbacks.erase(cb) == 0) {
        std::fputs("WARNING: UnregisterThreadCb() invalid arg\n", stderr);
        return -2;
    }
    return 0;
}

void MirvoThread::NotifyStatesTime(int32_t week, uint32_t flags, double sec) {
    for (MirvoThreadCbApi* cb : in_->callbacks) cb->OnStatesTime(week, flags, sec);
}

void MirvoThread::NotifyConvStart(int code) {
    for (MirvoThreadCbApi* cb : in_->callbacks) cb->OnConvStart(code);
}

void MirvoThread::NotifyConvResult(int rc) {
    for (MirvoThreadCbApi* cb : in_->callbacks) cb->OnConvResult(rc);
}

void MirvoThread::NotifyEpochInfo(int32_t a, int32_t b, double value) {
    for (MirvoThreadCbApi* cb : in_->callbacks) {
        // A fresh copy per callback keeps whatever OnEpochInfo does with v from reaching later
        // callbacks. A return of 2 calls OnEpochValue with the original value.
        double v = value;
        if (cb->OnEpochInfo(v, a, b) == 2) cb->OnEpochValue(a, b, value);
    }
}

void MirvoThread::NotifyEpochOut(uint32_t count) {
    for (MirvoThreadCbApi* cb : in_->callbacks) cb->OnEpochOut(count);
}

void MirvoThread::NotifyEpochDone(unsigned satCount) {
    for (MirvoThreadCbApi* cb : in_->callbacks) cb->OnEpochDone(satCount);
}

int MirvoThread::GetDatumTransformations(std::vector<std::string>& out) {
    out.clear();
    // Entries read "To:From", so FROM=A TO=B yields "B:A".
    for (size_t i = 0; i < in_->datumFrom.size(); ++i) out.push_back(in_->datumTo[i] + ":" + in_->datumFrom[i]);
    return 0;
}

int MirvoThread::ConnectIo(bool* newRtcmClient) {
    *newRtcmClient = false;
    bool ggaConnected = false;
    if (ggaIo_ && !ggaIo_->IsConnected()) {
        const int rc = ggaIo_->Connect();
        if (rc != 0) {
            if (dbgGga_) std::fprintf(stderr, "DBG: GGA input connect failed %d\n", rc);
            return rc;
        }
        ggaConnected = true;
    }
    if (_cdio_rtcm && !sharedOutput_ && !_cdio_rtcm->IsConnected()) {
        const int rc = _cdio_rtcm->Connect();
        if (rc != 0) {
            if (dbgEpoch_) std::fprintf(stderr, "DBG: RTCM output connect failed %d\n", rc);
            return rc;
        }
        *newRtcmClient = true;
    }
    // With shared output, a newly connected GGA device counts as a new RTCM client.
    if (sharedOutput_ && ggaConnected) *newRtcmClient = true;
    return 0;
}

void MirvoThread::DisconnectIo() {
    // A shared RTCM device is left to the GGA disconnect below.
    if (_cdio_rtcm && !sharedOutput_ && _cdio_rtcm->IsConnected()) _cdio_rtcm->Disconnect();
    if (ggaIo_ && ggaIo_->IsConnected()) ggaIo_->Disconnect();
}

// Each line that is not blank or starting with '#' must read "FROM=<name> TO=<name> T0=<number>".
// Malformed lines are logged and skipped, and T0 is parsed but not kept. Returns -220 if the file
// cannot be opened, -221 if reading stopped before end of file, and 0 otherwise; from and to stay
// parallel.
int ReadDatumFileEntries(const std::string& file, std::vector<std::string>& from, std::vector<std::string>& to) {
    from.clear();
    to.clear();
    std::ifstream in(file);
    if (!in) return -220;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t start = line.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string::npos || line[start] == '#') continue;
        char f[64] = {};
        char t[64] = {};
        double t0 = 0.0;
        // %63s keeps each name within its 64-byte buffer, including the terminating NUL.
        if (std::sscanf(line.c_str() + start, "FROM=%63s TO=%63s T0=%lf", f, t, &t0) == 3 && f[0] && t[0]) {
            from.emplace_back(f);
            to.emplace_back(t);
        } else {
            std::fprintf(stderr, "ERROR: in datum file <%s> line %d (line ignored)\n", file.c_str(), number);
        }
    }
    return in.eof() ? 0 : -221;
}

}  // namespace mirvo
