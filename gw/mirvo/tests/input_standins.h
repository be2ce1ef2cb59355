// Stand-ins for the parts an input channel takes from elsewhere: a TESK
// decoder that records every call and can answer -71, a generator control
// whose complete-epoch time the test sets, an input channel that counts its
// ephemeris and MSM intake calls, and a frame builder. Free of gtest, so the
// fuzz target and the benchmark use them too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpplib/tlw_msg_parser.h"
#include "gnss_base/gnss_crc.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_time.h"
#include "system/tlw_sys_clock.h"

namespace inputtest {

// A manual clock that also yields a little real time at every sleep, so a
// channel waiting on it neither spins nor runs far ahead of its peer.
// A test can hold every sleeper at the start of its next sleep, so the
// service clock stands still while the test changes the world around it.
class PacedClock : public TLWManualClock {
public:
    using TLWManualClock::TLWManualClock;
    void SleepMs(uint32_t ms) override {
        {
            std::unique_lock<std::mutex> g(holdMutex_);
            if (held_) {
                ++parked_;
                holdCv_.notify_all();
                holdCv_.wait(g, [&] { return !held_; });
                --parked_;
            }
        }
        TLWManualClock::SleepMs(ms);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Holds the sleepers; true once `sleepers` of them wait (bounded by real time).
    bool HoldUntilParked(int sleepers = 1, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> g(holdMutex_);
        held_ = true;
        return holdCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return parked_ >= sleepers; });
    }
    void Release() {
        std::lock_guard<std::mutex> g(holdMutex_);
        held_ = false;
        holdCv_.notify_all();
    }

private:
    std::mutex holdMutex_;
    std::condition_variable holdCv_;
    bool held_ = false;
    int parked_ = 0;
};

using Bytes = std::vector<uint8_t>;

// A complete RTCM 3 frame around the payload.
inline Bytes Frame(const Bytes& payload) {
    Bytes f(payload.size() + 6);
    f[0] = 0xD3;
    f[1] = static_cast<uint8_t>((payload.size() >> 8) & 0x03);
    f[2] = static_cast<uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    crc24q_append(f.data(), static_cast<int>(payload.size() + 3));
    return f;
}

// Payload: 12-bit message number, 4-bit sub-type, then the given bytes.
inline Bytes Payload(int msgNo, int subType, const Bytes& rest) {
    Bytes p{static_cast<uint8_t>(msgNo >> 4), static_cast<uint8_t>(((msgNo & 0x0F) << 4) | (subType & 0x0F))};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

inline Bytes Msg(int msgNo, int subType, const Bytes& rest) { return Frame(Payload(msgNo, subType, rest)); }

class SettableCtl : public mirvo::MirvoSsrGenCtlApi {
public:
    void GetCompleteEpochTime(mirvo::GpsTime* out) override {
        std::lock_guard<std::mutex> g(m);
        if (complete.week >= 0) *out = complete;
    }
    void Set(int32_t week, double sec) {
        std::lock_guard<std::mutex> g(m);
        complete.week = week;
        complete.sec = sec;
    }
    std::mutex m;
    mirvo::GpsTime complete;
};

// One call of DecodeAddTeskMsg.
struct DecodeCall {
    int msgNo;
    int subType;
    mirvo::GpsTime now;
    int teskId;
    int payloadOnly;
    int extraBytes;
    bool ctlRegistered;  // the control had its id from the runtime by then
};

class RecordingDecoder : public mirvo::TeskDecoderApi {
public:
    RecordingDecoder() : ctl(std::make_shared<SettableCtl>()) {}
    int DecodeAddTeskMsg(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const mirvo::GpsTime& now, int teskId,
                         int contentType, int flag, int payloadOnly, int extraBytes) override {
        (void)contentType;
        (void)flag;
        std::lock_guard<std::mutex> g(m);
        calls.push_back(DecodeCall{msg->msg_no, static_cast<int>(msg->sub_id & 0x0F), now, teskId, payloadOnly,
                                   extraBytes, ctl->GetId() != 0});
        const int rc = answer;
        answer = 0;
        return rc;
    }
    int SetEphCtls(Eph_Gnss_Ctls* c) override {
        ephCtls = c;
        return 0;
    }
    std::shared_ptr<mirvo::MirvoSsrGenCtlApi> GetSsrGenCtl() override { return ctl; }
    void SetLBandInput(int f) override { lband = f; }
    void SetForcedDegraded(int f) override { degraded = f; }
    void ContinueStream(mirvo::TeskDecoderApi& previous) override { continues = &previous; }

    std::mutex m;
    std::vector<DecodeCall> calls;
    int answer = 0;  // the result of the next call (then 0 again)
    std::shared_ptr<SettableCtl> ctl;
    Eph_Gnss_Ctls* ephCtls = nullptr;
    int lband = 0;
    int degraded = 0;
    mirvo::TeskDecoderApi* continues = nullptr;  // the decoder this one replaced
};

// Gives recording decoders (keeping each) and, when set, a connection made
// by the test's function.
class StandinParts : public mirvo::Rtcm3InputParts {
public:
    std::shared_ptr<mirvo::TeskDecoderApi> NewTeskDecoder(const std::shared_ptr<mirvo::MirvoRuntime>&,
                                                          const std::shared_ptr<mirvo::MirvoOpts>&) override {
        auto d = std::make_shared<RecordingDecoder>();
        std::lock_guard<std::mutex> g(m);
        decoders.push_back(d);
        return d;
    }
    std::unique_ptr<mirvo::CondevIOBase> NewConnection() override {
        if (makeConnection) return makeConnection();
        return Rtcm3InputParts::NewConnection();
    }
    std::shared_ptr<RecordingDecoder> Decoder(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return i < decoders.size() ? decoders[i] : nullptr;
    }
    size_t DecoderCount() {
        std::lock_guard<std::mutex> g(m);
        return decoders.size();
    }

    std::mutex m;
    std::vector<std::shared_ptr<RecordingDecoder>> decoders;
    std::function<std::unique_ptr<mirvo::CondevIOBase>()> makeConnection;
};

// One intake call: message number, sub-type, sub-sub-type, time.
struct IntakeCall {
    int msgNo;
    int subType;
    int subSubType;
    mirvo::GpsTime now;
};

// An input channel whose ephemeris and MSM intake only count and record.
class CountingInput : public mirvo::Rtcm3InputThread {
public:
    using Rtcm3InputThread::Rtcm3InputThread;
    int DecodeStoreRtcm3Ephem(const boost::shared_ptr<tlwcpplib::RcvrMsg>&, const mirvo::GpsTime& now, int msgNo,
                              int subType, int subSubType) override {
        std::lock_guard<std::mutex> g(m);
        eph.push_back(IntakeCall{msgNo, subType, subSubType, now});
        return ephAnswer;
    }
    int NewIonoObsCtl() override {
        std::lock_guard<std::mutex> g(m);
        ++ionoCtlCalls;
        return 0;
    }
    int DecodeStoreRtcm3Meas(const boost::shared_ptr<tlwcpplib::RcvrMsg>&, const mirvo::GpsTime& now,
                             int msgNo) override {
        std::lock_guard<std::mutex> g(m);
        msm.push_back(IntakeCall{msgNo, -1, -1, now});
        return 0;
    }
    std::vector<int> EphMsgNos() {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> v;
        for (const auto& c : eph) v.push_back(c.msgNo);
        return v;
    }
    std::vector<int> MsmMsgNos() {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> v;
        for (const auto& c : msm) v.push_back(c.msgNo);
        return v;
    }

    std::mutex m;
    std::vector<IntakeCall> eph;
    std::vector<IntakeCall> msm;
    int ionoCtlCalls = 0;
    int ephAnswer = 0;
};

}  // namespace inputtest
