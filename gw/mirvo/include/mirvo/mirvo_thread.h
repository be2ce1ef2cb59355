// The observation worker base: the object that owns one worker thread, the
// rover input connection, the RTCM output (a connection or the one-way fan-out
// server), the queues of the programming interface, the callback set and the
// virtual reference position. A derived worker computes the epochs.
//
// Lifetime: the creator holds a shared pointer, passes a copy to SetSelfRef,
// then calls LaunchThread, which gives the running thread its own reference;
// Release drops the self reference, so the object lives until the thread has
// dropped its reference too (or is deleted at once when no thread runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "mirvo/mirvo_rtcm_epoch.h"
#include "mirvo/mirvo_time.h"
#include "mirvo/mirvo_virt_rcvr.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

class MirvoOpts;
class MirvoRuntime;
class CondevIOBase;
class CondevSSBase;
class MirvoThreadInternal;
struct OutputState;

// One rover update of the programming interface (angles in degrees).
struct MVOTimePosUpd {
    int32_t week = 0;
    double sec = 0.0;
    bool posValid = false;
    double lat = 0.0;
    double lon = 0.0;
    double hgt = 0.0;
};

// The rover position log ("+dPOS"): the program plugs its hourly file writer
// in through SetPosLogWriterFactory; tests plug in a fake.
class PosLogWriter {
public:
    virtual ~PosLogWriter() = default;
    // 1..99 new file opened; 0 and below: no change; above 99: error.
    virtual int OpenByTime(int32_t week, double sow) = 0;
    virtual void Write(const std::string& text) = 0;
    virtual void Flush() = 0;
};
using PosLogWriterFactory =
    std::function<std::shared_ptr<PosLogWriter>(const std::string& name, const std::string& suffix, int minutes)>;
// Replaces the process-wide factory (empty: no log is written).
void SetPosLogWriterFactory(PosLogWriterFactory factory);

// A source of rover fixes other than NMEA lines; nothing creates one yet.
class GpsdFixSource {
public:
    virtual ~GpsdFixSource() = default;
};

// Notifications for an embedding application; every operation has an empty
// default. OnEpochInfo answering 2 makes the caller fall back to OnEpochValue.
class MirvoThreadCbApi {
public:
    virtual ~MirvoThreadCbApi() = default;
    virtual int OnEpochInfo(double& value, int32_t a, int32_t b) {
        (void)value;
        (void)a;
        (void)b;
        return 2;
    }
    virtual void OnStatesTime(int32_t week, uint32_t flags, double sec) {
        (void)week;
        (void)flags;
        (void)sec;
    }
    virtual void OnConvStart(int code) { (void)code; }
    virtual void OnConvResult(int rc) { (void)rc; }
    virtual void OnEpochOut(uint32_t count) { (void)count; }
    virtual void OnEpochDone(unsigned satCount) { (void)satCount; }
    virtual void OnEpochValue(int32_t a, int32_t b, double value) {
        (void)a;
        (void)b;
        (void)value;
    }
};

// The operations an embedding application calls.
class MirvoThreadPublicApi {
public:
    virtual ~MirvoThreadPublicApi() = default;
    virtual bool ReleaseSelfRef() = 0;
    virtual void Release() = 0;
    virtual int LaunchThread() = 0;
    virtual int ThreadFuncApi() = 0;
    virtual int StopThreadApi() = 0;
    virtual int PushTimePosGps(bool noWait, int32_t week, double sec, uint32_t flags, const double* llh) = 0;
    virtual int PopRtcmOutput(uint8_t* buf, int capacity, int* length, int* kind, int* last, int timeoutMs) = 0;
    virtual int RegisterThreadCb(MirvoThreadCbApi* cb) = 0;
    virtual int UnregisterThreadCb(MirvoThreadCbApi* cb) = 0;
    virtual int ConvSsrToOsrRtcm(int week, double sec) = 0;
    virtual int PushTimePos(bool noWait, const GpsTime& t, uint32_t flags, const double* llh) = 0;
};

class MirvoThreadApi : public MirvoThreadPublicApi {};

class GGARecord;

class MirvoThread : public MirvoThreadApi {
public:
    // Throws std::runtime_error when an address, the output sink, the serial
    // parameters or the rover input (outside API mode) are wrong.
    MirvoThread(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts);
    ~MirvoThread() override;
    MirvoThread(const MirvoThread&) = delete;
    MirvoThread& operator=(const MirvoThread&) = delete;

    bool ReleaseSelfRef() override;
    void Release() override;
    // 0 started, -5 not started.
    int LaunchThread() override;
    // 0 normal end; 10 ended by a std::exception, 11 by any other exception,
    // 12 set-up failed. Every end but the normal one clears the runtime's run
    // flag, so the service stops instead of running on without output.
    int ThreadFuncApi() override;
    int StopThreadApi() override;
    int PushTimePosGps(bool noWait, int32_t week, double sec, uint32_t flags, const double* llh) override;
    int PopRtcmOutput(uint8_t* buf, int capacity, int* length, int* kind, int* last, int timeoutMs) override;
    // -1 null, else 0 (a pointer already registered is not added twice).
    int RegisterThreadCb(MirvoThreadCbApi* cb) override;
    // -1 null, -2 not registered, else 0.
    int UnregisterThreadCb(MirvoThreadCbApi* cb) override;
    int ConvSsrToOsrRtcm(int week, double sec) override;
    int PushTimePos(bool noWait, const GpsTime& t, uint32_t flags, const double* llh) override;

    // The worker's loop; non-zero when it ended because the set-up failed.
    virtual int ThreadFunc();
    // Stores the self reference once; a second call does nothing.
    virtual void SetSelfRef(const std::shared_ptr<MirvoThread>& self);
    virtual bool IsReferenced();
    // 0; one "TO:FROM" string per datum entry.
    virtual int GetDatumTransformations(std::vector<std::string>& out);
    virtual int ThreadFuncSetup() { return 0; }
    virtual int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) = 0;
    virtual int ThreadFuncDoRtcmOut(std::shared_ptr<RtcmEpoch> epoch);
    // The static entry function; it calls ThreadFuncApi on its argument.
    virtual TLWThreadFunc GetThreadEntry() = 0;
    virtual int PopTimePos(int timeoutMs, int32_t* elapsedMs, MVOTimePosUpd* out);
    virtual int PopTimePosLatest(MVOTimePosUpd* out);
    virtual int ReadGgaZda(int timeoutMs, int32_t* elapsedMs, GGARecord* out);
    virtual int ReadGpsd(int timeoutMs, int32_t* elapsedMs, GGARecord* out);
    virtual int UpdateVirtualRefPos(GpsTime t, bool posValid, double latDeg, double lonDeg, double hgt);
    virtual void RoverVelocity(GpsTime t, double dt, double dist);
    virtual int CheckSpeedLimit(GpsTime t, bool* within, double limitKmh);
    virtual int CheckSpeedLimit2(GpsTime t, bool* within, double limitKmh) {
        return CheckSpeedLimit(t, within, limitKmh);
    }

    void NotifyStatesTime(int32_t week, uint32_t flags, double sec);
    void NotifyConvStart(int code);
    void NotifyConvResult(int rc);
    void NotifyEpochInfo(int32_t a, int32_t b, double value);
    void NotifyEpochOut(uint32_t count);
    void NotifyEpochDone(unsigned satCount);

    // 0, or the error of the first connection that failed to connect.
    int ConnectIo(bool* newRtcmClient);
    void DisconnectIo();

    // Whether the worker's own run flag and the runtime's run flag are set.
    bool KeepRunning();

    // Dates a GGA time of day (UTC) with the recent ZDA or, with "+syst", the
    // system clock, and converts it to GPS time: 0 dated; -1 or -2 mismatch,
    // -10 no recent ZDA (the time stays undated, week -1). With an expired
    // leap-second table the last GPS-UTC of the table is used.
    int DateRoverTime(double tod, GpsTime* out);

protected:
    // Produces every epoch due since the last rover time and sets the time-out
    // of the next read so that it returns when the next epoch falls due.
    void OutputLoop(OutputState& s);
    // Reads the rover input once; a new rover time restarts the epoch count.
    void ReadRoverInput(OutputState& s);

    std::shared_ptr<MirvoOpts> opts_;
    std::shared_ptr<MirvoRuntime> runtime_;
    std::unique_ptr<MirvoThreadInternal> in_;

private:
    // Set-up once: 0 done, -65 failed (for good; the failure is printed once).
    int RunSetup();
    void WritePosLog(const GpsTime& t, const std::string& line);
    // Counts an output epoch and tells the callback objects.
    void CountEpochOut(RtcmEpoch& epoch);

    boost::mutex objMutex_;
    std::shared_ptr<MirvoThread> selfRef_;
    std::shared_ptr<MirvoThread> runRef_;
    // Held while the thread is started and registered, so that a thread
    // ending at once is removed from the runtime after it was added.
    boost::mutex launchMutex_;

protected:
    double refLat_ = 0.0;
    double refLon_ = 0.0;
    double refHgt_ = 0.0;
    bool refPosSet_ = false;
    GpsTime refTime_;
    double roverLat_ = 0.0;
    double roverLon_ = 0.0;
    double roverHgt_ = 0.0;
    GpsTime roverTime_;
    GpsTime velTime_;
    double roverSpeed_ = 0.0;
    int32_t refSeqNo_ = 0;
    int32_t dbgEpoch_ = 0;
    int32_t dbgGga_ = 0;
    int32_t dbgGpsd_ = 0;
    std::unique_ptr<CondevIOBase> ggaIo_;
    std::unique_ptr<GpsdFixSource> gpsd_;
    // The RTCM output: the GGA input connection when shared, else the owned one.
    CondevIOBase* _cdio_rtcm = nullptr;
    std::unique_ptr<CondevIOBase> rtcmIoOwned_;
    bool sharedOutput_ = false;
    std::unique_ptr<CondevSSBase> _ss_rtcm;
};

// Rounds an ellipsoidal position (radians, m) in place so that each Cartesian
// coordinate is a whole multiple of step (m).
void RoundPositionToGrid(double pos[3], double step);

// 0 read to the end, -220 cannot open, -221 reading stopped before the end.
int ReadDatumFileEntries(const std::string& file, std::vector<std::string>& from, std::vector<std::string>& to);

}  // namespace mirvo
