// One output epoch of the service: the RTCM records that describe it and,
// after Serialize, the encoded frames in wire order: 1029 (status text),
// 1006, 1008, 1033, 1230 (unless GLONASS is off), then either the network
// residual messages and the MSM messages by system, or 1012 and 1004.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mirvo/mirvo_time.h"

struct RTCM_OBS;
struct RTCM_MSM;
struct RTCM_ARP_ECEF;
struct RTCM_ANTENNA;
struct RTCM_RCVANT_DESC;
struct RTCM_UTF8_DATA;
struct RTCM_GLO_CPBIAS;
struct RTCM_GNSS_NETWORK_RESIDUALS;

namespace mirvo {

class RtcmEpoch {
public:
    // The bytes of one complete frame and the last-message flag.
    struct MsgBuf {
        std::vector<uint8_t> data;
        uint8_t last = 0;
    };
    static constexpr int kSystems = 7;

    RtcmEpoch();
    explicit RtcmEpoch(const GpsTime& t);
    virtual ~RtcmEpoch();

    // Low 16 bits of stationId into every record that exists; 0.
    virtual int SetStationIdAll();
    // Encodes the records into message buffers; a message that fails is
    // reported and left out. 0.
    virtual int Serialize();
    // Satellites of all MSM records (MSM form) or of both legacy records.
    virtual unsigned SatCount() const;
    // Each replaces the record by a copy of the argument; 0.
    virtual int SetAntenna(const RTCM_ANTENNA& rec);
    virtual int SetRcvAntDesc(const RTCM_RCVANT_DESC& rec);
    virtual int SetGloCpBias(const RTCM_GLO_CPBIAS& rec);
    virtual int SetArpEcef(const RTCM_ARP_ECEF& rec);
    virtual int SetStatus(int status);
    // "SSR_BASED_VRS, status=<n>" as the 1029 text record; 0.
    virtual int BuildStatusText();
    // Non-zero: Serialize prints every record before encoding it.
    virtual int SetDebugPrint(int flag);
    virtual size_t MsgCount() const { return msgs.size(); }
    virtual std::shared_ptr<MsgBuf>& MsgAt(size_t index) { return msgs.at(index); }

    // The record, created cleared when absent and create is set.
    std::shared_ptr<RTCM_OBS> GetObsGps(bool create);
    std::shared_ptr<RTCM_OBS> GetObsGlo(bool create);
    // The first MSM record of a system (null outside 0..6).
    std::shared_ptr<RTCM_MSM> GetMsm(bool create, int sys);
    // A further MSM record of a system, sent after the ones it already has
    // (for the satellites beyond one message); null outside 0..6.
    std::shared_ptr<RTCM_MSM> AddMsm(int sys);
    // MSM records of a system in wire order.
    const std::vector<std::shared_ptr<RTCM_MSM>>& MsmList(int sys) const;
    std::shared_ptr<RTCM_GNSS_NETWORK_RESIDUALS> GetNetResiduals(bool create, int sys);

    const std::shared_ptr<RTCM_ARP_ECEF>& ArpEcef() const { return arp_; }
    const std::shared_ptr<RTCM_ANTENNA>& Antenna() const { return antenna_; }
    const std::shared_ptr<RTCM_RCVANT_DESC>& RcvAntDesc() const { return rcvAnt_; }
    const std::shared_ptr<RTCM_GLO_CPBIAS>& GloCpBias() const { return gloBias_; }
    const std::shared_ptr<RTCM_UTF8_DATA>& Text() const { return text_; }
    const std::string& StatusText() const { return statusText_; }

    GpsTime time;
    int32_t stationId = 0;  // 0: not yet set
    uint8_t msmForm = 0;    // set by the MSM conversion
    bool no1230 = false;    // GLONASS off: no message 1230
    int debugPrint = 0;
    std::vector<std::shared_ptr<MsgBuf>> msgs;

private:
    std::shared_ptr<RTCM_OBS> obsGps_, obsGlo_;
    std::shared_ptr<RTCM_ANTENNA> antenna_;
    std::shared_ptr<RTCM_RCVANT_DESC> rcvAnt_;
    std::shared_ptr<RTCM_GLO_CPBIAS> gloBias_;
    std::shared_ptr<RTCM_ARP_ECEF> arp_;
    std::shared_ptr<RTCM_UTF8_DATA> text_;
    std::vector<std::shared_ptr<RTCM_MSM>> msm_[kSystems];
    std::shared_ptr<RTCM_GNSS_NETWORK_RESIDUALS> netRes_[kSystems];
    int status_ = 0;
    std::string statusText_;

    void SerializeMsm();
    void SerializeLegacy();
};

}  // namespace mirvo
