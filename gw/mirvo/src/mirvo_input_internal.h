// Private part of an input channel.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/thread/mutex.hpp>

#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_time.h"
#include "mirvo_log_text.h"
#include "rtcm3/tlwparser_cpp.h"

struct Eph_Gnss_Ctls;
struct KXEPHDB_Ctl;

namespace mirvo {

class MirvoObsCtl;

class Rtcm3InputInternal {
public:
    explicit Rtcm3InputInternal(uint32_t now);
    virtual ~Rtcm3InputInternal();

    std::unique_ptr<tlwparser_cpp::TlwParserLib> parser;
    std::shared_ptr<TeskDecoderApi> decoder;
    std::shared_ptr<MirvoSsrGenCtlApi> ssrGenCtl;
    Eph_Gnss_Ctls* ephCtls = nullptr;
    KXEPHDB_Ctl* ephDb = nullptr;
    // Guarded by cbMutex: registration may come from any thread.
    std::set<SsrInThreadCbApi*> callbacks;
    boost::mutex cbMutex;
    uint32_t teskBytes = 0;
    uint32_t ssrEpochs = 0;
    uint32_t ephBytes = 0;
    uint32_t ephStored = 0;
    GpsTime lastSsrEpoch;
    boost::mutex feedMutex;
    int32_t setupState = 0;  // 0 not yet, 1 set up, negative failed
    std::shared_ptr<MirvoObsCtl> ionoObsCtl;
    int32_t obsCtlFailed = 0;
    GpsTime lastMsmEpoch;
    GpsTime offUntil;  // week -1: no off period pending
    uint32_t lastGgaTick;
    uint32_t lastConnectTick;
    int32_t reconnectWaitMs = 4000;
    uint8_t run = 1;
    boost::mutex runMutex;
    std::shared_ptr<Rtcm3InputParts> parts;
    int32_t httpStatus = 0;  // of the current connection: 0 not yet known
};

// The epoch of an MSM message (seconds in its system's time frame: 1
// GLONASS, 5 BeiDou, else GPS; rawEpoch the header's epoch field) in GPS
// time nearest to now: 0, or -15 when the day, the week or the leap seconds
// cannot be resolved (the reason is printed).
int ResolveMsmEpoch(double epochSec, int timeFrame, uint32_t rawEpoch, const GpsTime& now, GpsTime* out);

}  // namespace mirvo
