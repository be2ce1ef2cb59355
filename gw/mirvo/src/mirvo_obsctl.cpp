// The ionosphere-aiding observation control with its STEC rover.
#include "mirvo/mirvo_obsctl.h"

#include <cstdio>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>

#include "gnss_obsctl/gnss_stec.h"
#include "gnss_obsctl/obs_ctl.h"

namespace mirvo {

// Creates the observation control from the three names, which are kept in members so their c_str
// pointers outlive the call. When creation or the mutex pair fails, the control is freed and
// runtime_error is thrown.
MirvoObsCtl::MirvoObsCtl(int shared, int ring, const char* first, const char* second, const char* third) {
    if (first) first_ = first;
    if (second) second_ = second;
    if (third) third_ = third;
    const uint32_t flags = static_cast<uint32_t>(shared) * 2u;
    // A zero or negative ring size becomes 0.
    const uint32_t ringLen = ring > 0 ? static_cast<uint32_t>(ring) : 0u;
    const int rc = ObsNewCtl(&ctl_, nullptr, nullptr, first_.c_str(), second_.c_str(), third_.c_str(), nullptr, flags,
                             ringLen, OBS_API_MAGIC, OBS_API_VERSION, OBS_API_MODE);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: new MirvoObsCtl(%s,%s,%s) failed, rc=%d\n", first_.c_str(), second_.c_str(),
                     third_.c_str(), rc);
        ObsFreeCtl(&ctl_);
        throw std::runtime_error("MirvoObsCtl() failed");
    }
    try {
        pair_ = std::make_unique<MutexPair>();
    } catch (...) {
        ObsFreeCtl(&ctl_);
        throw std::runtime_error("boost:: mutex constructor failed in pthread_mutex_init");
    }
}

// Frees the control first, then the STEC rover if one was made.
MirvoObsCtl::~MirvoObsCtl() {
    ObsFreeCtl(&ctl_);
    if (pair_) GnssObsFreeSTECRover(&pair_->rover);
}

ObsCtl* MirvoObsCtl::GetObsCtl() { return ctl_; }

// Swaps in the new value and returns the old one, without taking a lock.
int32_t MirvoObsCtl::ExchangeValue(int32_t value) {
    const int32_t old = value_;
    value_ = value;
    return old;
}

int MirvoObsCtl::SetEphCtls(Eph_Gnss_Ctls* ctls) {
    eph_ = ctls;
    return ObsSetEphCtl(ctl_, ctls);
}

int MirvoObsCtl::CalcEpochSatValues() {
    // pair_ is always set once the constructor has returned. Locks are taken outer, then inner;
    // callers that take both through GetMutex and GetLock should keep that order.
    if (!pair_->rover) return 0;
    boost::lock_guard<boost::mutex> outer(pair_->outer);
    if (!ctl_ || !ctl_->cur) return 0;
    boost::lock_guard<boost::mutex> inner(pair_->inner);
    const int rc = GnssObsCalcEpoSatValuesSTECRover(ctl_->cur, &pair_->rover);
    // A failure is only logged; the method returns 0 either way.
    if (rc != 0) std::fprintf(stderr, "ERROR: GnssObsCalcEpoSatValuesSTECRover() failed, rc=%d\n", rc);
    return 0;
}

int MirvoObsCtl::NewStecRover(int32_t interval) {
    // Does nothing when a rover already exists, so the first interval stays.
    if (pair_->rover) return 0;
    // The interval is clamped to the uint16 range: below 1 gives 60, and 70000 gives 65535.
    const int rc = GnssObsNewSTECRover(static_cast<uint16_t>(interval < 1 ? 60 : (interval > 65535 ? 65535 : interval)),
                                       &pair_->rover);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: GnssObsNewSTECRover() failed, rc=%d\n", rc);
        return -85;
    }
    return 0;
}

GnssObsSTECRover* MirvoObsCtl::GetStecRover() { return pair_->rover; }

boost::mutex* MirvoObsCtl::GetMutex() { return pair_ ? &pair_->outer : nullptr; }

boost::mutex* MirvoObsCtl::GetLock() { return pair_ ? &pair_->inner : nullptr; }

}  // namespace mirvo
