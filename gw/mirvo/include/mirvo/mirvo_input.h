// Input channel: one correction (TESK) or ephemeris source of the service.
// Rtcm3InputThread owns the connection to the source, runs on a thread of its
// own, cuts the byte stream into RTCM 3 frames and routes each frame: TESK
// messages to the channel's TESK decoder (created at the first one and
// registered with the runtime by its generator control), ephemerides and MSM
// observations to the intake. It reconnects by itself after a loss, a
// time-out, a refusal of the caster or a broken connection, spacing its
// attempts by the reconnect wait.
//
// Lifetime: the creator holds a shared pointer, passes a copy to SetSelfRef,
// sets the kind and calls Launch; the running thread holds its own reference.
// StopThreadApi (or the runtime's run flag) ends the loop within one read
// time-out; the thread then removes itself from the runtime. Release drops
// the self reference.
//
// An embedding application may instead feed bytes with ProcessRawInput.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "mirvo/mirvo_time.h"

namespace tlwcpplib {
class RcvrMsg;
}

namespace mirvo {

class CondevIOBase;
class MirvoOpts;
class MirvoRuntime;
class Rtcm3InputParts;
class TeskDecoderApi;
class Rtcm3InputInternal;

// Notifications for an embedding application; the defaults do nothing.
class SsrInThreadCbApi {
public:
    virtual ~SsrInThreadCbApi() = default;
    virtual void ReservedCb2() {}
    virtual void ReservedCb3() {}
    virtual void OnSsrBytes(uint32_t count) { (void)count; }
    virtual void OnSsrEpoch(uint32_t count) { (void)count; }
    virtual void OnEphBytes(uint32_t count) { (void)count; }
    virtual void OnEphStored(uint32_t count) { (void)count; }
};

class SsrInThreadPublicApi {
public:
    virtual ~SsrInThreadPublicApi() = default;
    // True when a self or thread reference was held (the self reference is
    // dropped); false when the object holds none.
    virtual bool ReleaseSelfRef() = 0;
    // ReleaseSelfRef, or deletes the object when it holds no reference.
    virtual void Release() = 0;
    // 0 started and registered with the runtime; -5 not started.
    virtual int Launch() = 0;
    // The thread body: 0, 10 ended by a std::exception, 11 by another one.
    virtual int ThreadFuncApi() = 0;
    // Clears the run flag; 0.
    virtual int StopThreadApi() = 0;
    virtual int ApiReserved7() { return 0; }
    // Feeds bytes read by the caller: 0; -65 the parser could not be set up;
    // otherwise the block intake's code.
    virtual int ProcessRawInput(const uint8_t* bytes, uint32_t length) = 0;
    // -1 null, else 0 (registered once).
    virtual int RegisterThreadCb(SsrInThreadCbApi* cb) = 0;
    // -1 null, -2 not registered, else 0.
    virtual int UnregisterThreadCb(SsrInThreadCbApi* cb) = 0;
    virtual int ApiReserved11() { return 0; }
    virtual int ApiReserved12() { return 0; }
};

class SsrInCtlApi : public SsrInThreadPublicApi {};

class Rtcm3InputThread : public SsrInCtlApi {
public:
    // Copies the options. parts null: the default factory. Throws
    // std::runtime_error when the frame parser cannot be made.
    Rtcm3InputThread(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts,
                     std::shared_ptr<Rtcm3InputParts> parts = nullptr);
    ~Rtcm3InputThread() override;
    Rtcm3InputThread(const Rtcm3InputThread&) = delete;
    Rtcm3InputThread& operator=(const Rtcm3InputThread&) = delete;

    bool ReleaseSelfRef() override;
    void Release() override;
    int Launch() override;
    int ThreadFuncApi() override;
    int StopThreadApi() override;
    int ProcessRawInput(const uint8_t* bytes, uint32_t length) override;
    int RegisterThreadCb(SsrInThreadCbApi* cb) override;
    int UnregisterThreadCb(SsrInThreadCbApi* cb) override;

    // The connect/read/reconnect loop.
    virtual void ThreadFunc();
    // Stores the self reference once; later calls do nothing.
    virtual void SetSelfRef(const std::shared_ptr<Rtcm3InputThread>& self);
    virtual bool IsLaunched();
    // 0 correction input, 1 ephemeris input.
    virtual void SetInputKind(int kind);
    virtual void SetDebugFlags(uint32_t mask);
    // Starts the RTCM 3 parser: 0, or -20.
    virtual int ThreadFuncSetup();
    virtual int ProcessInput(const uint8_t* bytes, uint32_t length);
    // Block intake: 0; -2 no parser; -35 the parser refused the bytes.
    virtual int ProcessRawInputInt(const uint8_t* bytes, uint32_t length);
    // Routes one frame; always 0.
    virtual int ProcessRtcmMessage(const GpsTime& now, const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, int flag);
    // >0 open (reconnected set when this call opened it); 0 not now
    // (switched off or waiting); <0 the attempt failed.
    virtual int Connect(bool* reconnected);
    // True when an open connection was closed.
    virtual bool CloseInput();
    // A new decoder with its control; with `previous` (the decoder it
    // replaces) the new one continues that decoder's stream. Always 0.
    virtual int CreateNewTeskDecoder(TeskDecoderApi* previous = nullptr);
    // 0, or -10 without an ephemeris collection.
    virtual int AttachEphCtls();
    // The ephemeris and MSM intake.
    virtual int SetupEphCtls();
    virtual int DecodeStoreRtcm3Ephem(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now, int msgNo,
                                      int subType, int subSubType);
    virtual int NewIonoObsCtl();
    virtual int DecodeStoreRtcm3Meas(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now, int msgNo);
    virtual bool IsSystemUnwanted(uint32_t gnss);
    virtual void NotifySsrBytes(uint32_t value);
    virtual void NotifySsrEpoch(uint32_t value);
    virtual void NotifyEphBytes(uint32_t value);
    virtual void NotifyEphStored(uint32_t value);
    // Writes the rover position as a GGA sentence to the source: 0; -1 when
    // the runtime holds no rover position.
    virtual int SendRoverGga();

    // Read-only views for an embedding application and tests.
    int GetInputKind() const { return kind_; }
    const MirvoOpts& GetOpts() const { return *opts_; }

protected:
    boost::mutex stateMutex_;
    std::shared_ptr<Rtcm3InputThread> selfRef_;
    std::shared_ptr<Rtcm3InputThread> threadRef_;
    std::unique_ptr<Rtcm3InputInternal> in_;
    std::shared_ptr<MirvoOpts> opts_;
    std::shared_ptr<MirvoRuntime> runtime_;
    int32_t debug_ = 0;
    uint8_t kind_ = 0;
    std::unique_ptr<CondevIOBase> conn_;

private:
    bool IsRunFlagSet();
    // The loop's body after a successful set-up and device creation.
    void RunLoop(bool quiet);
    // Takes the caster's answer status: true for 200; otherwise sets the
    // reconnect wait of the status and returns false.
    bool TakeHttpStatus();
    // Held while the thread is started and registered, so that a thread
    // ending at once is removed from the runtime after it was added.
    boost::mutex launchMutex_;
};

}  // namespace mirvo
