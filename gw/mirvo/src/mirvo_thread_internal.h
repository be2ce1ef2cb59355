// The private part of the observation worker base.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "cpplib/rt_msg_queue.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_thread.h"
#include "system/tlw_sys_thread.h"

struct Eph_Gnss_Ctls;
struct KXEPHDB_Ctl;

namespace mirvo {

template <typename T>
class MedianFiltSimple;

// The state of the worker's loop, kept by its thread alone.
struct OutputState {
    uint32_t lastInputTick = 0;    // an hour back: no rover time yet
    GpsTime roverTime;             // base of the epoch times
    double epochOffset = 0.0;      // s after the last input tick at which epoch 0 is due
    int epochIndex = 0;            // next epoch, counted from the last rover time
    GpsTime lastEpoch;             // time of the last converted epoch
    bool behind = false;           // the epochs due lie before lastEpoch ...
    uint32_t behindSinceTick = 0;  // ... since this tick
    double inputTimeout = 60.0;    // s; no epochs when the rover time is older
    int readTimeoutMs = 100;
};

class MirvoThreadInternal {
public:
    MirvoThreadInternal();
    // Kills the input queue first, so that a thread blocked in a push or pop returns.
    virtual ~MirvoThreadInternal();

    bool IsRunning();
    void SetRunning(bool value);

    ZDARecord zda;
    GpsTime zdaTime;
    uint32_t zdaTick;
    std::shared_ptr<PosLogWriter> ggaLog;
    std::shared_ptr<VirtRcvrAnt> virtRcvr;
    Eph_Gnss_Ctls* ephCtls = nullptr;
    KXEPHDB_Ctl* ephDb = nullptr;
    std::shared_ptr<tlwcpplib::RtMsgQueue<MVOTimePosUpd>> inputQueue;
    std::set<MirvoThreadCbApi*> callbacks;
    boost::mutex apiMutex;
    int32_t setupState = 0;  // 0 not done, 1 done, negative: failed for good
    uint32_t epochCount = 0;
    tlwcpplib::RtMsgQueue<std::shared_ptr<RtcmEpoch::MsgBuf>> outputQueue;
    std::shared_ptr<MedianFiltSimple<double>> speedFilter;
    // When the expired leap-second table was last reported.
    bool leapWarned = false;
    uint32_t leapWarnTick = 0;
    std::vector<std::string> datumFrom;
    std::vector<std::string> datumTo;
    // Buffers of the worker's loop, kept so that a rover line and an output
    // epoch need no allocation once they have grown.
    std::string roverLine;
    std::vector<std::string> roverFields;
    std::vector<uint8_t> rtcmOut;

private:
    bool running = true;
    boost::mutex runMutex;
};

}  // namespace mirvo
