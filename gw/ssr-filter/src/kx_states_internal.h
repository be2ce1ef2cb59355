// State store internals shared by the store's own sources.
#pragma once

#include "ssr_filter/kx_states.h"

namespace kxstates {

// Appends the source's sets with states, in list order from source set
// `from` (0: none) on, to a destination just cleared or filled so far by
// these functions, each as KXStatesAddSetX adds it with the source's values
// and model reference and the set's own epoch (creation epoch week/seconds).
// The destination's statistics are left for the caller. Only for a
// destination whose additions call no model initialisation.
int append_copies(KXStates* dst, const KXStates* src, uint32_t from, int week, double seconds);

// The same appends from the head of the source's list by direct writes,
// into a values-only destination just cleared, for as long as its pool, X
// and block buffers have room and the source's list is in order. Returns
// the source set where append_copies must go on (0: every set appended).
uint32_t append_copies_direct(KXStates* dst, const KXStates* src, int week, double seconds);

// Order of two sets in the used list: negative, 0 (equal keys) or positive.
int set_order(const KXStates* s, const KXStateSet* a, const KXStateSet* b);

// Links sets 1 to `upto` (at most the capacity) as a cleared store's free
// list holds them, each between its neighbours in index order, and ends the
// list at the last set. With `upto` the capacity: the whole free list.
void relink_free(KXStates* s, uint32_t upto);

// The clear of a values-only destination without covariance and the appends
// of every source set in one pass, when the source holds its sets as the
// copy will: the used list is sets 1 to N in index order, X and the block
// bytes packed in that order, and the destination has room for them. The
// destination's tables must be the source's. Gives the store that
// KXStatesClear and the appends give (statistics left to the caller) and
// returns true; false where the source is not so, leaving the destination
// for KXStatesClear (and the general path after it). *same gets whether each
// of the destination's records 1 to N kept its definition, identifier count
// and identifier words within the count.
// With `kept` (the source's marked run, which the destination holds as the
// last snapshot of it left it, but for links, first indices and the sets
// added behind or before it since) the run's records get only the fields
// the copy sets itself (*in_part: whether it was so).
bool copy_ordered(KXStates* dst, const KXStates* src, int week, double seconds, bool* same,
                  const KXStatesTail* kept = nullptr, bool* in_part = nullptr);

// The change counters of a layout change (KXStatesChanges): an addition of
// sets taken from the free list, or any other change.
inline void count_addition(KXStates* s) { ++s->layout_changes.layout; }
inline void count_reshape(KXStates* s) {
    ++s->layout_changes.layout;
    ++s->layout_changes.reshape;
}
// A content change of set idx (KXStatesChanges::content).
inline void count_content(KXStates* s, uint32_t idx) {
    KXStatesChanges& c = s->layout_changes;
    ++c.content;
    if (!c.content_from || idx < c.content_from) c.content_from = idx;
}

}  // namespace kxstates

namespace kxstates {

// An addition whose states the caller places: room in X for `reserve`
// parameters in all (grown as KXStatesAddSetX grows it), then the set taken,
// filled, linked at its sorted place with first index 0 and no states. The
// definition and identifiers are checked, the epoch, statistics and states
// left to the caller.
int link_unplaced(KXStates* s, const KXStatesSetSpec& p, uint64_t reserve, uint32_t* out_index);

// The checks of an addition made before anything changes: the definition
// exists and the identifiers are its count. 0 or the refusal's code.
int check_addition(const KXStates* s, uint32_t definition, uint32_t id_count, const uint16_t* ids);

// Moves the statistics epoch to the addition's, unless it is there already.
void move_epoch(KXStates* s, int week, double seconds);

}  // namespace kxstates
