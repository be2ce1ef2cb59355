// The epoch's shortcuts and their checks.
//
// An epoch keeps what did not change since the last one: the merge keeps its
// copy of the site-satellite ionosphere and bias tables (ssr_gen_collect.h),
// the generator's refresh keeps its site-satellite ionosphere block in place
// and the gathered items it was made from (KXStatesClearHead), a snapshot into
// a slot writes only the moving fields of a block the slot holds
// (KXStatesTail), the slot's grid copy is skipped by the grid stamp
// (kxmvo_usestate.h) and the filter-ID index rebuild is skipped while the
// store is as it left it (KXFilterIdsSource). Each rests on rules stated in
// the headers of what it keeps ("whoever writes X calls Y").
//
// Switch: KXShortcutsSet(0) turns every one of them off at once: each epoch is
// then built the general way, from its sources. The service sets it from the
// environment variable KX_NO_SHORTCUTS, for diagnosing a service in the field.
//
// Verifying: after each shortcut taken, the general way builds the same result
// on the side and the two are compared record by record; a difference is
// reported with the shortcut, the set (or record) and the field that differ,
// through the failure handler (by default to standard error, then abort). On
// in a build with MIRVO_VERIFY_SHORTCUTS (the sanitizer build and the soak),
// else off; tests may switch it.
//
// The comparisons give "" when the two agree, else what differs (the first
// few differences, "; " between them).
#pragma once

#include <cstdint>
#include <string>

struct KXStates;
struct KXFilter;
struct KXTrackFixSet;
struct GnssrSSRGenEpoch;

// 1 while the shortcuts are on (the default), 0 once switched off.
int KXShortcutsOn();
void KXShortcutsSet(int on);

// 1 while every shortcut taken is checked against the general way.
int KXShortcutsVerifying();
void KXShortcutsSetVerifying(int on);

// Receives the report of a check that failed: "<shortcut>: <differences>".
// Null restores the default (the report on standard error, then abort).
// Returns the handler it replaces.
typedef void (*KXShortcutsFailureHandler)(const char* report);
KXShortcutsFailureHandler KXShortcutsSetFailureHandler(KXShortcutsFailureHandler handler);
// Reports a failed check of `shortcut` (nothing when diff is empty).
void KXShortcutsCheck(const char* shortcut, const std::string& diff);

// Field-by-field differences of two stores: the used list (head, tail, taken
// span, last linked set, state count) and every record on it, the free list
// (its ends where the capacities agree, the links as far as both reach), every set's extras, X, P and
// the block bytes, the statistics' epoch and totals: what a refresh or a
// snapshot makes of a store whatever its history. The flags add what an
// operation carries over from earlier ones: capacities (and the free list's
// ends), change counters, the rest of the statistics; with PRESENCE the
// extras' user and model pointers are compared by presence only (the stores
// of two filters).
enum : unsigned {
    KXSTATES_DIFF_CAPACITIES = 1,
    KXSTATES_DIFF_COUNTERS = 2,
    KXSTATES_DIFF_STATISTICS = 4,
    KXSTATES_DIFF_HISTORY = 7,
    KXSTATES_DIFF_PRESENCE = 8,
};
std::string KXStatesDiff(const KXStates* a, const KXStates* b, unsigned what = 0);

// Differences of two filter-ID indexes by their entries (a record the one
// index lacks counts as all zero): global, regional, per satellite its
// entries, signal rows and masks, per site its entries, satellites and masks.
std::string KXFilterIdsDiff(const KXFilter* a, const KXFilter* b);

// Differences of two track-fix sets' marks: epoch and flags, touched sites
// (a site beyond a set's count is untouched), per site its satellite masks,
// counters and each marked satellite's status, and the network's satellites
// and entries.
std::string KXTrackFixMarksDiff(const KXTrackFixSet* a, const KXTrackFixSet* b);

// Differences of the tables a merge may keep of two merged epochs: with
// site_iono the site-satellite ionosphere (flag, masks, per satellite of the
// masks its sites and items), with biases the code-bias, phase-bias and
// reference-ambiguity tables (flags, masks, and every satellite's record with
// the values its signal mask names; a record absent counts as empty).
std::string GnssrSSRGenKeptTablesDiff(const GnssrSSRGenEpoch& a, const GnssrSSRGenEpoch& b, int site_iono, int biases);
