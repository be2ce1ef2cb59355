// The service's observation worker: the worker base with the observation
// computation of the virtual reference station. For every due epoch it
// chooses the SSR generator control, takes a snapshot of its newest complete
// states when they changed, computes the observations (optionally aided by
// the rover's ionosphere and smoothed by the STEC post-filter), labels the
// station with a receiver descriptor and identifier and converts the epoch
// into RTCM records.
#pragma once

#include <atomic>
#include <memory>

#include "mirvo/mirvo_thread.h"
#include "mirvo/mirvo_time.h"

struct Eph_Gnss_Ctls;
struct GnssObsSTECPostfilter;
struct ObsCtl;
namespace tlwcpplib {
class CppKxFioWriter;
}

namespace mirvo {

class KXMVOCtl;
class GnssObsCtlConv;
class GnssObs2Rtcm;
class MirvoObsCtl;
class MirvoSsrGenCtl;

// What the selection reports of the chosen control.
struct SsrGenCtlInfo {
    uint8_t lband = 0;
    int32_t providerId = -1;
    int32_t streamId = -1;
    uint8_t degraded = 0;
    uint8_t forcedDegraded = 0;
};

// The worker's private part.
class MirvoThreadInternalKXMVO {
public:
    virtual ~MirvoThreadInternalKXMVO();

    std::shared_ptr<KXMVOCtl> kxmvo;
    std::shared_ptr<GnssObs2Rtcm> conv;
    std::shared_ptr<MirvoObsCtl> ionoObs;
    GnssObsSTECPostfilter* stecFilter = nullptr;  // owned
    GpsTime snapshot;                             // week -1: no snapshot yet
    std::shared_ptr<tlwcpplib::CppKxFioWriter> ssiWriter;
};

class MirvoThreadKXMVO : public MirvoThread {
public:
    // Copies the options; throws std::runtime_error as the base does, or when
    // the observation core cannot be set up.
    MirvoThreadKXMVO(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts& opts);
    ~MirvoThreadKXMVO() override;

    // Datum set-up: 0, or -49 when the datum definition cannot be loaded.
    int ThreadFuncSetup() override;
    // 0 (epoch set, or none with RTCM output off), 1 no usable control, -2
    // no observation control object, -20 outside the age window, -80..-82,
    // or the code of the snapshot, the observations or the conversion.
    int ThreadFuncDoConv(GpsTime t, std::shared_ptr<RtcmEpoch>& out) override;
    TLWThreadFunc GetThreadEntry() override;
    // Marks an end of the loop that nobody asked for (see EndedOnItsOwn).
    int ThreadFunc() override;

    virtual void SetSsrGenCtl(const std::shared_ptr<MirvoSsrGenCtl>& ctl, double maxPrediction);
    virtual void ReleaseSsrGenCtl();
    // The receiver descriptor for the station type (1 complete, 2 without
    // grid ionosphere, 3 degraded) given to the virtual receiver; returns the
    // identifier base (0, 1000, 1100, 2000, 2100).
    virtual int BuildStationDescriptor(int type, bool lband, bool extrapolated);
    virtual int BuildStationDescriptorZephra(int type, bool lband, bool extrapolated);
    virtual void SetEphCtls(Eph_Gnss_Ctls* eph);
    // 0 chosen (info filled), 1 none usable.
    virtual int SelectSsrGenCtl(int currentId, GpsTime t, SsrGenCtlInfo* info);
    // 0 the rover's ionosphere control is at hand, 1 missing.
    virtual int FindIonoAidingObsCtl();

    // True once the worker's loop has ended while the service was still
    // running (set-up failure, exception, loop left on its own).
    bool EndedOnItsOwn() const { return endedOnItsOwn_; }

    // For tests and the benchmark.
    MirvoThreadInternalKXMVO* Internal() { return kx_.get(); }
    const std::shared_ptr<MirvoSsrGenCtl>& ChosenSsrGenCtl() const { return chosen_; }
    double MaxPrediction() const { return maxPrediction_; }
    int32_t SequenceNumber() const { return refSeqNo_; }
    void SetSequenceNumber(int32_t n) { refSeqNo_ = n; }

    // Reference station identifier of descriptor code k and sequence number s.
    static int StationIdentifier(int k, int32_t s);
    // Whether a station of the type marks its states of this age (s) as
    // extrapolated.
    static bool IsExtrapolated(int type, double age);
    // Whether states of the given age (s, negative: the epoch lies before
    // them) may serve an epoch.
    static bool InAgeWindow(double age, double maxPrediction, double minAge);
    // Whether the ionosphere aiding failed: an error, or more than 6
    // satellites with at most 4 of them aided.
    static bool IonoAidingFailed(int rc, int aided, int visited);

private:
    static int Entry(void* arg);
    int BuildDescriptor(const char* prefix, const char* extText, int type, bool lband, bool extrapolated);
    void RunIonoAiding(ObsCtl* obs, GpsTime s);

    std::unique_ptr<MirvoThreadInternalKXMVO> kx_;
    std::shared_ptr<MirvoSsrGenCtl> chosen_;
    int32_t lastCtlId_ = 0;
    double maxPrediction_ = 0.0;
    GpsTime ionoFail_;
    std::atomic<bool> endedOnItsOwn_{false};
};

}  // namespace mirvo
