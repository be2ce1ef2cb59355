// The observation control of the ionosphere aiding: an observation control
// of one real receiver (the MSM stream of a reference station) coupled with
// the slant-TEC rover object that follows its satellites' ionosphere.
// Registered with the runtime under its third name ("IONO") and shared by
// every input channel with MSM input and by the observation worker.
//
// Locks: the outer mutex (GetMutex) guards the control's epoch ring while an
// epoch is filled and completed, and the STEC computation; the inner mutex
// (GetLock) guards the STEC rover and is taken inside the outer one by
// CalcEpochSatValues and alone by the worker when it reads the rover.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

struct ObsCtl;
struct Eph_Gnss_Ctls;
struct GnssObsSTECRover;

namespace mirvo {

class MirvoObsCtl {
public:
    // Names may be null (the default name stays). Throws std::runtime_error
    // "MirvoObsCtl() failed" when the observation control cannot be made.
    MirvoObsCtl(int shared, int ring, const char* first, const char* second, const char* third);
    virtual ~MirvoObsCtl();
    MirvoObsCtl(const MirvoObsCtl&) = delete;
    MirvoObsCtl& operator=(const MirvoObsCtl&) = delete;

    virtual ObsCtl* GetObsCtl();
    // Stores the value and returns the previous one.
    virtual int32_t ExchangeValue(int32_t value);
    // Remembers the collection (not owned) and attaches it to the control.
    virtual int SetEphCtls(Eph_Gnss_Ctls* ctls);
    // The rover's STEC values of the control's current epoch; 0 always
    // (failures are printed).
    virtual int CalcEpochSatValues();
    // Creates the rover when none exists (interval below 1: 60): 0, or -85.
    // Takes no lock: call it before the object is shared or under the
    // caller's own serialisation.
    virtual int NewStecRover(int32_t interval);
    virtual GnssObsSTECRover* GetStecRover();

    boost::mutex* GetMutex();
    boost::mutex* GetLock();

    const std::string& GetFirstName() const { return first_; }
    const std::string& GetSecondName() const { return second_; }
    // The registry key.
    const std::string& GetName() const { return third_; }

private:
    struct MutexPair {
        boost::mutex outer;
        GnssObsSTECRover* rover = nullptr;
        boost::mutex inner;
    };

    std::string first_ = "mirvo";
    std::string second_ = "yyyy";
    std::string third_ = "zzzz";
    std::unique_ptr<MutexPair> pair_;
    int32_t value_ = 0;
    ObsCtl* ctl_ = nullptr;
    Eph_Gnss_Ctls* eph_ = nullptr;
};

}  // namespace mirvo
