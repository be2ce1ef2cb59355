// SSR generation store of one correction input: SSR groups (one update
// interval and time offset each) with a ring of three epoch slots, and per
// slot the corrections of one epoch by component (orbit, clocks, biases,
// reference ambiguities, ionosphere, troposphere, datum).
//
// The bridge of the TESK codec fills slots item by item; the output side
// collects the slots of one time into a merged epoch and turns it into state
// sets of the control's filter (ssr_filter/ssr_gen_collect.h).
//
// Items, tables and value arrays are allocated once and reused in place:
// clearing a slot touches only masks, signal masks, site bitmaps and present
// flags, so a steady flow of the same satellites, signals and sites
// allocates nothing. Satellites are given as system index (0..6) and
// satellite number (slot + the system's first number), signals as frequency
// index and signal in frequency. Results: 0, 22xxx or 27xxx.
//
// Lock: the control takes no lock of its own for its groups and rings, its
// grid list, its filter with the filter's store and its track-fix set. Every
// caller of the functions that read or write them (the group, epoch and item
// functions below, GnssrSSRGenSetGrid, the merge and the refresh of
// ssr_filter/ssr_gen_collect.h, the snapshot KXMVOGen2UseStEx) holds the
// owner's lock of the control: in the service the generator's control mutex
// (MirvoSsrGenCtl::GetMutex), which the owner names with
// GnssrSSRGenSetOwnerLock so that the verifying build checks it (in the group
// and epoch functions, GnssrSSRGenSetGrid, the merge, the refresh and the
// snapshot).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_trackfix.h"
#include "system/tlw_sys_sync.h"

enum : int {
    SSRGEN_NO_MEMORY = 22001,
    SSRGEN_NULL_CONTROL = 22017,
    SSRGEN_NULL_GROUP = 22018,
    SSRGEN_ALLOC_FAILED = 27001,
    SSRGEN_NO_SLOT = 27003,          // block intake found no epoch slot
    SSRGEN_EMPTY_BODY = 27005,       // component block of 2 bytes or less
    SSRGEN_BAD_GROUP_DEF = 27008,    // no definition, or an update interval of 0
    SSRGEN_SHORT_BLOCK = 27010,      // block or header shorter than its fixed part
    SSRGEN_NOT_A_HEADER = 27011,     // no block sequence in progress and byte 0 not 0
    SSRGEN_BLOCK_ORDER = 27012,      // block out of order; the sequence is dropped
    SSRGEN_BAD_BODY = 27013,         // block contents that do not fit its length or range
    SSRGEN_TOO_MANY_BLOCKS = 27014,  // header announcing more than 14 components
    SSRGEN_NO_FILTER = 27015,
    SSRGEN_INCOMPLETE = 27016,
    SSRGEN_TOO_MANY_GROUPS = 27021,
    SSRGEN_BAD_SITE = 27022,       // site index not below the site count, or a count beyond 65536
    SSRGEN_BAD_SATELLITE = 27023,  // system or satellite number outside the tables
    SSRGEN_BAD_SIGNAL = 27024,     // frequency or signal outside the system's tables
    SSRGEN_BAD_GROUP = 27025,      // item key naming a group the control does not have
};

constexpr int SSRGEN_SYS = 7;
constexpr uint32_t SSRGEN_WEEK_SECONDS = 604800;
constexpr uint32_t SSRGEN_MAX_SITES = 65536;

// Key at the head of every item: the epoch number and 0-based group index of
// the slot it was made for.
struct GnssrSSRGenKey {
    uint32_t epoch;
    uint8_t group;
    uint8_t spare[3];
};
static_assert(sizeof(GnssrSSRGenKey) == 8, "item key is 8 bytes");

struct GnssrSSRGenOrbit {
    GnssrSSRGenKey key;
    uint32_t iod;
    double v[6];  // radial, along, cross, then their rates
};
struct GnssrSSRGenClock {
    GnssrSSRGenKey key;
    uint32_t iod;
    double c[3];  // polynomial
};
struct GnssrSSRGenHrClock {
    GnssrSSRGenKey key;
    double c;
};
struct GnssrSSRGenCodeBias {
    GnssrSSRGenKey key;
    double bias;  // m
};
struct GnssrSSRGenPhaseBias {
    GnssrSSRGenKey key;
    uint8_t indicators[16];
    double bias;  // m
};
struct GnssrSSRGenRa {
    GnssrSSRGenKey key;
    uint32_t sequence;
    uint8_t net_fixed;
    uint8_t integrator_fixed;
    uint8_t net_tracked;
    uint8_t spare;
    double value;
    double value2;  // second ambiguity term, 0 from the bridge
};
// Biases of one satellite: signal mask and per-signal values in the signal
// rows of its system ([frequency][signal], pointers to the value records).
struct GnssrSSRGenSatBias {
    uint32_t mask;
    void*** values;
};
struct GnssrSSRGenValueList {
    GnssrSSRGenKey key;
    uint32_t count;
    double* values;
    uint32_t capacity;  // doubles allocated at values
};
struct GnssrSSRGenSiteIono {
    GnssrSSRGenKey key;
    double value;
};
// Sites of one component: bit k of the bitmap = site k has an item. Items
// are GnssrSSRGenSiteIono (site-satellite ionosphere) or
// GnssrSSRGenValueList (site troposphere).
struct GnssrSSRGenSiteTable {
    uint32_t count;
    uint64_t* bitmap;
    void** items;
    uint32_t capacity;  // sites the bitmap and the item array have room for
};

using GnssrSSRGenMasks = uint64_t[SSRGEN_SYS];

struct GnssrSSRGenEpoch {
    uint16_t week;
    double seconds;
    uint8_t orbit_present;
    GnssrSSRGenMasks orbit_mask;
    GnssrSSRGenOrbit*** orbits;  // [system][slot]
    uint8_t clock_present;
    GnssrSSRGenMasks clock_mask;
    GnssrSSRGenClock*** clocks;
    uint8_t hr_clock_present;
    GnssrSSRGenMasks hr_clock_mask;
    GnssrSSRGenHrClock*** hr_clocks;
    uint8_t code_bias_present;
    GnssrSSRGenMasks code_bias_mask;
    GnssrSSRGenSatBias*** code_biases;
    uint8_t phase_bias_present;
    GnssrSSRGenMasks phase_bias_mask;
    GnssrSSRGenSatBias*** phase_biases;
    uint8_t ra_present;
    GnssrSSRGenMasks ra_mask;
    GnssrSSRGenSatBias*** ras;
    uint8_t global_iono_present;
    GnssrSSRGenValueList* global_iono;
    uint8_t sv_global_iono_present;
    GnssrSSRGenMasks sv_global_iono_mask;
    GnssrSSRGenValueList*** sv_global_iono;
    uint8_t sv_regional_iono_present;
    GnssrSSRGenMasks sv_regional_iono_mask;
    GnssrSSRGenValueList*** sv_regional_iono;
    GnssrSSRGenMasks site_sv_iono_mask;
    uint8_t site_sv_iono_present;
    GnssrSSRGenSiteTable*** site_sv_iono;
    uint8_t global_tropo_present;
    GnssrSSRGenValueList* global_tropo;
    uint8_t regional_tropo_present;
    GnssrSSRGenValueList* regional_tropo;
    uint8_t site_tropo_present;
    GnssrSSRGenSiteTable* site_tropo;
    uint8_t regional_datum_present;
    GnssrSSRGenValueList* regional_datum;
    // Change number of the site-satellite ionosphere (mask, tables, items):
    // a fresh number, unique in the process, at every change made through
    // the functions below; 0 = never changed. The merge keeps its copy of a
    // slot's tables while the number and the slot's masks stay the same.
    uint64_t site_sv_iono_stamp;
    // Change number of the code-bias, phase-bias and reference-ambiguity
    // tables (masks, records, values) in the same way: fresh at every change
    // made through the functions below; whoever writes them otherwise calls
    // GnssrSSRGenBiasesChanged. The merge keeps its copy of the biases while
    // its slots' numbers and masks stay the same.
    uint64_t bias_stamp;
};

struct GnssrSSRGenTiming {
    uint32_t interval;  // s
    uint32_t offset;    // s
    uint64_t reserved;
    uint32_t epochs_per_week;  // 604800 / interval
};

struct GnssrSSRGenSlotTime {
    uint16_t week;
    double seconds;
};

struct GnssrSSRGenRing {
    uint32_t counter;  // epochs started; 0 = empty
    uint32_t epoch[3];
    GnssrSSRGenSlotTime time[3];
    GnssrSSRGenEpoch slot[3];
};

struct GnssrSSRGenStateType {
    uint8_t category;
    uint8_t sub_category;
    uint8_t sub_sub_category;
    uint8_t spare;
};

struct GnssrSSRGenGroup {
    GnssrSSRGenStateType** state_types;  // DynArr of owned entries, in order of declaration
    GnssrSSRGenTiming* timing;
    GnssrSSRGenRing* ring;
    uint8_t key;
    TLWHandle* lock;
    uint16_t iono_age;  // s
};

// Group definition of the stream's metadata; the count names how many of
// the state types are declared.
struct GnssrSSRGenGroupDef {
    uint16_t interval;
    uint16_t offset;
    uint8_t key;
    uint8_t count;
    GnssrSSRGenStateType types[255];
};

// Grid point of a network (264 bytes, compared and copied as a whole).
struct GnssrSSRGenGridPoint {
    char name[32];
    double lat;
    double lon;
    double height;
    uint16_t site;  // 0-based, indexes the grid point list
    uint8_t rest[206];
};
static_assert(sizeof(GnssrSSRGenGridPoint) == 264, "grid point record is 264 bytes");

// Issue-of-data change functions of conditional fixing
// (ssr_filter/ssr_gen_fix.h): the change of the orbit (six doubles) and of
// the clock (three doubles) between two issues of data of a satellite, at
// the state store's week and seconds; 0 on success. `user` is the
// control's user data of the function, `call_user` that of the call.
typedef int (*GnssrSSRGenOrbitIodChangeFunc)(void* user, int week, int g, int sat, uint32_t old_iod, uint32_t new_iod,
                                             double seconds, double* orbit_change, double* clock_change,
                                             void* call_user);
typedef int (*GnssrSSRGenClockIodChangeFunc)(void* user, int week, int g, int sat, uint32_t old_iod, uint32_t new_iod,
                                             double seconds, double* clock_change, void* call_user);

struct GnssrSSRGenControl {
    TLWHandle* lock;
    GnssrSSRGenGroup** groups;  // DynArr; position = group index
    GnssrSSRGenOrbitIodChangeFunc orbit_iod_change;
    void* orbit_iod_user;
    GnssrSSRGenClockIodChangeFunc clock_iod_change;
    void* clock_iod_user;
    KXTrackFixSet* trackfix;      // the owner's
    KXFilter* filter;             // the owner's
    GnssrSSRGenGridPoint** grid;  // DynArr indexed by site number, owned
    uint32_t block_layout;
    uint64_t eph_context;
    int32_t code_bias_ref;            // nonzero: a code bias also adds its system's reference signal
    int32_t ref_signals[SSRGEN_SYS];  // signal bit of each system's reference signal, negative = none
    uint32_t grid_changes;
    int32_t phase_bias_ref;
    // Process-unique stamp of the grid list, new on every change of it (a list
    // made, a point made or its content changed; GnssrSSRGenSetGrid takes it).
    // 0 = unknown: whoever writes `grid` other than through the setter sets 0.
    // A copy holding the current stamp is a copy of the current list.
    uint64_t grid_stamp;
    // The owner's lock of the control (see the head of this file):
    // owner_lock_held(owner_lock) is non-zero while the calling thread holds
    // it. Null: not named, not checked.
    int (*owner_lock_held)(const void* lock);
    const void* owner_lock;
};

// Epoch number of a time in whole seconds of week for a group grid.
uint32_t GnssrSSRGenEpochNumber(uint32_t seconds, uint32_t interval, uint32_t offset);

// Control, groups and rings -------------------------------------------------

int GnssrSSRGenNewControl(GnssrSSRGenControl** c);
int GnssrSSRGenFreeControl(GnssrSSRGenControl** c);
// Finds or creates the group of the definition (same key, interval and
// offset) and declares its state types, setting the filter's flags of new
// ones. *number is the 1-based group number, *created 1 for a new group.
int GnssrSSRGenAddGroup(GnssrSSRGenControl* c, const GnssrSSRGenGroupDef* def, KXFilterStateFlags* flags,
                        uint32_t* number, int* created);
int GnssrSSRGenSetGroupIonoAge(GnssrSSRGenGroup* g, uint16_t seconds);
// Timing of the group named by the key; SSRGEN_BAD_GROUP for an index the
// control does not have (the outputs are then 0).
int GnssrSSRGenGetGroupTiming(const GnssrSSRGenControl* c, const GnssrSSRGenKey* key, uint32_t* interval,
                              uint32_t* offset, uint16_t* iono_age);
// Starts the next slot of the group's ring; its index 0..2, or -1 for a
// group index the control does not have.
int GnssrSSRGenNewEpoch(GnssrSSRGenControl* c, GnssrSSRGenEpoch** slot, uint32_t group, uint16_t week,
                        uint32_t seconds);
// Slot 0..2 of the ring whose epoch number is that of the seconds, or -1.
int GnssrSSRGenGetEpoch(GnssrSSRGenControl* c, uint32_t group, GnssrSSRGenEpoch** slot, uint16_t week,
                        uint32_t seconds);
int GnssrSSRGenCheckGroupsForCompleteness(GnssrSSRGenControl* c, uint16_t week, uint32_t seconds, uint32_t* groups,
                                          uint32_t* required);
int GnssrSSRGenCheckDueGroups(GnssrSSRGenControl* c, uint16_t week, uint32_t seconds, uint32_t* groups);
// Puts the point at its site number in the grid list (the caller holds the
// owner's lock); a change gives the list a new stamp.
int GnssrSSRGenSetGrid(GnssrSSRGenControl* c, const GnssrSSRGenGridPoint* point);
// Names the owner's lock of the control and how to tell that the calling
// thread holds it.
void GnssrSSRGenSetOwnerLock(GnssrSSRGenControl* c, int (*held)(const void* lock), const void* lock);
// In the verifying build (ssr_filter/kx_shortcuts.h), reports a caller named
// `caller` that does not hold the named owner's lock.
void GnssrSSRGenCheckOwnerLock(const GnssrSSRGenControl* c, const char* caller);
int GnssrSSRGenFlagsFromGroups(GnssrSSRGenControl* c, KXFilter* f);

int GnssrSSRGenNewGroup(GnssrSSRGenGroup** g);
void GnssrSSRGenFreeGroup(GnssrSSRGenGroup** g);
int GnssrSSRGenAppendGroup(GnssrSSRGenControl* c, GnssrSSRGenGroup* g);
uint32_t GnssrSSRGenFindGroup(const GnssrSSRGenControl* c, uint8_t key, uint32_t interval, uint32_t offset);
uint32_t GnssrSSRGenGroupCount(const GnssrSSRGenControl* c);
GnssrSSRGenGroup* GnssrSSRGenGetGroup(const GnssrSSRGenControl* c, uint32_t number);
GnssrSSRGenTiming* GnssrSSRGenGetGroupKey(const GnssrSSRGenControl* c, uint32_t number);
uint32_t GnssrSSRGenFindStateType(const GnssrSSRGenGroup* g, const GnssrSSRGenStateType* t);
int GnssrSSRGenAppendStateType(GnssrSSRGenGroup* g, GnssrSSRGenStateType** out);
int GnssrSSRGenSetGroupKey(GnssrSSRGenGroup* g, uint8_t key);
void GnssrSSRGenFreeRing(GnssrSSRGenRing* r);

// Epoch components ----------------------------------------------------------

int GnssrSSRGenAddOrbit(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenOrbit* item);
int GnssrSSRGenAddClock(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenClock* item);
int GnssrSSRGenAddHrClock(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenHrClock* item);
int GnssrSSRGenAddCodeBias(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, int frq, int sig,
                           const GnssrSSRGenCodeBias* v);
int GnssrSSRGenAddPhaseBias(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, int frq, int sig,
                            const GnssrSSRGenPhaseBias* v);
int GnssrSSRGenAddRa(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, int frq, int sig,
                     const GnssrSSRGenRa* v);
int GnssrSSRGenAddSvGlobalIono(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat,
                               const GnssrSSRGenValueList* item);
int GnssrSSRGenAddSvRegionalIono(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat,
                                 const GnssrSSRGenValueList* item);
int GnssrSSRGenAddSiteSvIono(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat, uint32_t site,
                             uint32_t site_count, const GnssrSSRGenSiteIono* item);
int GnssrSSRGenAddSiteTropo(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, uint32_t site, uint32_t site_count,
                            const GnssrSSRGenValueList* item);
int GnssrSSRGenSetGlobalIono(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item);
int GnssrSSRGenSetGlobalTropo(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item);
int GnssrSSRGenSetRegionalTropo(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item);
int GnssrSSRGenSetRegionalDatum(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, const GnssrSSRGenValueList* item);

// Whole satellites from a record of another slot (the merge).
int GnssrSSRGenAddSatCodeBiases(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat,
                                const GnssrSSRGenSatBias* src);
int GnssrSSRGenAddSatPhaseBiases(GnssrSSRGenControl* c, GnssrSSRGenEpoch* e, int g, int sat,
                                 const GnssrSSRGenSatBias* src);
int GnssrSSRGenAddSatRas(GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenSatBias* src);
int GnssrSSRGenAddSatSiteSvIono(GnssrSSRGenEpoch* e, int g, int sat, const GnssrSSRGenSiteTable* src);
int GnssrSSRGenCopySiteTropo(GnssrSSRGenEpoch* e, const GnssrSSRGenSiteTable* src);

// Each frees one component with everything it owns; masks and flags stay.
void GnssrSSRGenFreeOrbits(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeClocks(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeHrClocks(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeCodeBiases(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreePhaseBiases(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeRas(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeSvGlobalIono(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeSvRegionalIono(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeSiteSvIono(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeGlobalIono(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeGlobalTropo(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeRegionalTropo(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeSiteTropo(GnssrSSRGenEpoch* e);
void GnssrSSRGenFreeRegionalDatum(GnssrSSRGenEpoch* e);
// All fourteen of the above.
void GnssrSSRGenFreeEpochComponents(GnssrSSRGenEpoch* e);

// Clears masks, signal masks, site bitmaps and present flags; everything
// allocated stays for reuse.
int GnssrSSRGenClearEpoch(GnssrSSRGenEpoch* e);
// The same with the site-satellite ionosphere left as it is (its masks,
// tables, flag and change number): the merge's clearing of an epoch whose
// copy of those tables stays valid.
int GnssrSSRGenClearEpochKeepSiteSvIono(GnssrSSRGenEpoch* e);
// Gives the epoch's site-satellite ionosphere a fresh change number; every
// writer of its masks, tables or items calls it.
void GnssrSSRGenSiteSvIonoChanged(GnssrSSRGenEpoch* e);
// The merge's clearing of an epoch whose copy of the bias tables stays
// valid: the biases (masks, records, flags, change number) left as they
// are, and the site-satellite ionosphere too when keep_site_sv_iono.
int GnssrSSRGenClearEpochKeepBiases(GnssrSSRGenEpoch* e, int keep_site_sv_iono);
// Gives the epoch's bias tables a fresh change number.
void GnssrSSRGenBiasesChanged(GnssrSSRGenEpoch* e);

// Value record of one signal of a bias record, or null.
const void* GnssrSSRGenSatBiasValue(const GnssrSSRGenSatBias* b, int frq, int sig);
