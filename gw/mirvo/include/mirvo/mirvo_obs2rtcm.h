// Turns the current observation epoch of the virtual reference station into
// the RTCM records of one output epoch (MSM form or the legacy 1004/1012
// form), with the station reference point and the virtual receiver's
// antenna, receiver and GLONASS bias records. Nothing is encoded here.
#pragma once

#include <memory>

struct ObsCtl;
struct Eph_Gnss_Ctls;

namespace mirvo {

class MirvoOpts;
class RtcmEpoch;
class VirtRcvrAnt;
class GnssObs2RtcmInternal;

class GnssObs2Rtcm {
public:
    // Takes "-rtcmres" and the system switches from the options.
    explicit GnssObs2Rtcm(const MirvoOpts& opts);
    virtual ~GnssObs2Rtcm();
    // The control whose current epoch is converted (not owned).
    virtual void SetObsCtl(ObsCtl* ctl);
    // 0 and a new epoch in out; else out stays empty: -10 no control, -11
    // no current epoch, -15 a converter failed.
    virtual int ConvToRtcmEpoch(std::shared_ptr<RtcmEpoch>& out);
    // As above in MSM form; -14 no MSM record.
    virtual int ConvToRtcmMsmEpoch(std::shared_ptr<RtcmEpoch>& out, Eph_Gnss_Ctls* eph);
    virtual void SetVirtRcvrAnt(std::shared_ptr<VirtRcvrAnt> rcvr);
    virtual VirtRcvrAnt* GetVirtRcvrAnt();
    virtual bool IsGnssEnabled(int sys) const;

private:
    GnssObs2RtcmInternal* in_;
    std::shared_ptr<GnssObs2RtcmInternal> owner_;
};

}  // namespace mirvo
