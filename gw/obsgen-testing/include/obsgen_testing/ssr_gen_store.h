// An SSR generation store filled as a correction input fills it (groups of
// the stream's metadata, one epoch slot per group and time, the store's
// setters, the completeness check), and the observation worker's snapshot
// of it into the core control's ring of use states. Tests that want
// corrections to reach the core by the live path, without a codec, use it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ssr_filter/ssr_gen.h"

struct Eph_Gnss_Ctls;
struct KXMVO_Control;
struct KXMVO_UseState;

namespace obsgen_testing {

class SsrGenStore {
public:
    // Control with its filter (values only) and track-fix set; eph (may be
    // null, kept by reference) is the collection the ionosphere sets are
    // re-referenced with.
    explicit SsrGenStore(Eph_Gnss_Ctls* eph);
    ~SsrGenStore();
    SsrGenStore(const SsrGenStore&) = delete;
    SsrGenStore& operator=(const SsrGenStore&) = delete;

    // False when the control, filter or track-fix set could not be made.
    bool ok() const { return ok_; }

    // Model of the satellite global ionosphere sets: a polynomial of the
    // given degree over a shell at height_km. Call before declaring groups
    // that carry the kind. 0 or the failing step's code.
    int SetSatIonoModel(int degree, int update_interval, double height_km);

    // Declares a group (interval and offset in s) with its state types and
    // registers the kinds in the filter; its 0-based index, or -1.
    int AddGroup(uint16_t interval, uint16_t offset, uint8_t key, std::initializer_list<GnssrSSRGenStateType> types);

    // The group's slot of (week, whole seconds), started and cleared when
    // the ring has none for that time; key receives the items' key. Null for
    // an unknown group.
    GnssrSSRGenEpoch* Slot(uint32_t group, uint16_t week, uint32_t seconds, GnssrSSRGenKey* key);

    // The completeness check of the input after a message at the time;
    // true when every kind the groups declare is present.
    bool Complete(uint16_t week, uint32_t seconds);

    GnssrSSRGenControl* control() { return c_; }

    // The worker's snapshot at (week, sec): the next use state of ctl's ring
    // from the store's newest states, wrapped in a filter whose ID index is
    // rebuilt from the copied states. 0 and *us, or the first failing
    // step's code.
    int Snapshot(KXMVO_Control* ctl, int week, double sec, KXMVO_UseState** us);

private:
    GnssrSSRGenControl* c_ = nullptr;
    KXFilter* f_ = nullptr;
    KXTrackFixSet* tf_ = nullptr;
    bool ok_ = false;
};

}  // namespace obsgen_testing
