// The shortcuts' switch, their checks' settings and failure report, the
// comparisons the checks (and the tests) make, and the checks' scratch
// objects.
#include "ssr_filter/kx_shortcuts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_filter_ids_internal.h"
#include "kx_gnss_tables.h"
#include "kx_shortcuts_internal.h"
#include "ssr_filter/kx_filter.h"
#include "ssr_filter/kx_states.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen_collect.h"

#ifndef MIRVO_VERIFY_SHORTCUTS
// Shortcut verification starts off unless the build defines this as non-zero.
#define MIRVO_VERIFY_SHORTCUTS 0
#endif

namespace {

// Process-wide switches use relaxed order because they guard no other data; only each flag's own
// value matters.
std::atomic<int> shortcuts_on{1};
std::atomic<int> verifying{MIRVO_VERIFY_SHORTCUTS ? 1 : 0};
// While null, a failed check prints its report and aborts.
std::atomic<KXShortcutsFailureHandler> failure_handler{nullptr};

// Differences noted one by one, the first few kept.
class Diff {
public:
    // Differences beyond this many are counted but not written out.
    static constexpr int kMost = 8;

    // count_ grows on every note so str can say how many were dropped. For example, ten notes keep
    // eight texts and end with "; and 2 more".
    void note(const std::string& what) {
        if (count_++ < kMost) text_ += (text_.empty() ? "" : "; ") + what;
    }
    // The names are made only for a difference (what: a string or text).
    template <typename N, typename T>
    void num(const N& what, T a, T b) {
        if (a != b) note(std::string(what) + " " + text(a) + " != " + text(b));
    }
    // Doubles compared by their bits (a NaN equals itself, -0 differs from 0).
    template <typename N>
    void real(const N& what, double a, double b) {
        if (std::memcmp(&a, &b, sizeof a) != 0) note(std::string(what) + " " + text(a) + " != " + text(b));
    }
    template <typename N>
    void ptr(const N& what, const void* a, const void* b, bool presence) {
        // With presence, only set versus null is compared, so two different allocations count as
        // equal. Without it the addresses must match, and two different non-null pointers are
        // marked "(another)".
        if (presence ? (a == nullptr) != (b == nullptr) : a != b)
            note(std::string(what) + " " + (a ? "set" : "null") + " != " + (b ? "set" : "null") +
                 (a && b ? " (another)" : ""));
    }
    // Empty exactly when nothing was noted, which KXShortcutsCheck treats as a pass.
    std::string str() const {
        return count_ > kMost ? text_ + "; and " + std::to_string(count_ - kMost) + " more" : text_;
    }

    // %.17g prints enough digits to round-trip a double, so distinct finite values never print
    // alike.
    static std::string text(double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.17g", v);
        return b;
    }
    template <typename T>
    static std::string text(T v) {
        return std::to_string(v);
    }

private:
    int count_ = 0;
    std::string text_;
};

// Same bitwise rule as Diff::real, so the quick tests and the named comparisons agree on NaN and
// −0.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first byte where two buffers differ, or -1.
int64_t first_difference(const void* a, const void* b, size_t n) {
    // With n 0 the result is -1.
    const auto* p = static_cast<const uint8_t*>(a);
    const auto* q = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return int64_t(i);
    return -1;
}

// System letter plus a two-digit PRN, the slot plus the system's first PRN. An out-of-range system
// prints '?' and the bare slot.
std::string sat_name(int g, int slot) {
    char b[16];
    std::snprintf(b, sizeof b, "%c%02d", g >= 0 && g < GNSS_SYS_COUNT ? GNSS_SYS_LETTER[g] : '?',
                  g >= 0 && g < GNSS_SYS_COUNT ? slot + GNSS_FIRST_PRN[g] : slot);
    return b;
}

std::string signal_name(int g, int f, int s) { return std::string(GNSS_FRQ_NAME[g][f]) + "/" + GNSS_SIG_CODE[g][f][s]; }

// The set whose states hold X index k (0-based), or 0.
uint32_t set_of_state(const KXStates* s, uint64_t k) {
    // Links are 1-based set numbers and 0 ends the list. A set with first 5 and 3 states holds
    // 0-based indices 4 to 6; a set with first 0 holds none.
    for (uint32_t j = s->pool->used_head; j; j = s->sets[j - 1].next) {
        const KXStateSet& r = s->sets[j - 1];
        if (r.first > 0 && k + 1 >= uint64_t(r.first) && k + 1 < uint64_t(r.first) + r.states) return j;
    }
    return 0;
}

// Field by field, padding aside: the quick test before the named one.
bool same_record(const KXStateSet& x, const KXStateSet& y) {
    return x.created_week == y.created_week && same_bits(x.created_seconds, y.created_seconds) && x.week == y.week &&
           same_bits(x.seconds, y.seconds) && x.definition == y.definition && x.id_count == y.id_count &&
           std::memcmp(x.ids, y.ids, sizeof x.ids) == 0 && x.duplicate == y.duplicate && x.states == y.states &&
           x.first == y.first && x.value == y.value && x.block_a_length == y.block_a_length &&
           x.block_a_offset == y.block_a_offset && x.block_b_length == y.block_b_length &&
           x.block_b_offset == y.block_b_offset;
}

bool same_extras(const KXStateSetExtra& x, const KXStateSetExtra& y) {
    // Pointers are compared by address.
    return x.priv == y.priv && x.user == y.user && x.model == y.model && x.mean == y.mean && x.in_use == y.in_use;
}

// Runs only after the quick tests failed; each unequal field becomes one note, and the doubles use
// the same bitwise rule as same_record.
void record_diff(Diff& d, const std::string& at, const KXStateSet& x, const KXStateSet& y) {
    d.num(at + "created week", x.created_week, y.created_week);
    d.real(at + "created seconds", x.created_seconds, y.created_seconds);
    d.num(at + "week", x.week, y.week);
    d.real(at + "seconds", x.seconds, y.seconds);
    d.num(at + "definition", x.definition, y.definition);
    d.num(at + "identifier count", x.id_count, y.id_count);
    for (int k = 0; k < KX_MAX_SET_IDS; ++k) d.num(at + "identifier " + std::to_string(k), x.ids[k], y.ids[k]);
    d.num(at + "duplicate", x.duplicate, y.duplicate);
    d.num(at + "states", x.states, y.states);
    d.num(at + "first", x.first, y.first);
    d.num(at + "value", x.value, y.value);
    d.num(at + "block A length", x.block_a_length, y.block_a_length);
    d.num(at + "block A offset", x.block_a_offset, y.block_a_offset);
    d.num(at + "block B length", x.block_b_length, y.block_b_length);
    d.num(at + "block B offset", x.block_b_offset, y.block_b_offset);
}

// Week, seconds and the first block are always compared. Epochs, the first epoch and the remaining
// blocks are compared only for a whole comparison, the remaining blocks in one memcmp starting at
// block[1].
void statistics_diff(Diff& d, const KXStatesStatistics& x, const KXStatesStatistics& y, bool whole) {
    d.num("statistics week", x.week, y.week);
    d.real("statistics seconds", x.seconds, y.seconds);
    if (std::memcmp(x.block[0], y.block[0], sizeof x.block[0]) != 0) d.note("statistics totals");
    if (!whole) return;
    d.num("statistics epochs", x.epochs, y.epochs);
    d.num("statistics first week", x.first_week, y.first_week);
    d.real("statistics first seconds", x.first_seconds, y.first_seconds);
    if (std::memcmp(x.block[1], y.block[1], sizeof x.block - sizeof x.block[0]) != 0)
        d.note("statistics of the further blocks");
}

// Unequal counts give one count note, equal non-zero counts give the first differing byte, and
// empty arrays give nothing.
void bytes_diff(Diff& d, const char* what, const uint8_t* a, const uint8_t* b) {
    const uint32_t na = DynArrCount(a), nb = DynArrCount(b);
    if (na != nb) d.num(std::string(what) + " count", na, nb);
    if (na != nb || !na) return;
    const int64_t at = first_difference(a, b, na);
    if (at >= 0) d.note(std::string(what) + " byte " + std::to_string(at));
}

}  // namespace

// Switch and settings ---------------------------------------------------------

int KXShortcutsOn() { return shortcuts_on.load(std::memory_order_relaxed); }
// Any non-zero value stores 1.
void KXShortcutsSet(int on) { shortcuts_on.store(on ? 1 : 0, std::memory_order_relaxed); }
int KXShortcutsVerifying() { return verifying.load(std::memory_order_relaxed); }
void KXShortcutsSetVerifying(int on) { verifying.store(on ? 1 : 0, std::memory_order_relaxed); }

// Returns the replaced handler so the caller can restore it afterwards.
KXShortcutsFailureHandler KXShortcutsSetFailureHandler(KXShortcutsFailureHandler handler) {
    return failure_handler.exchange(handler);
}

// An empty diff passes. Otherwise the report goes to the installed handler and execution
// continues, or, with no handler, to standard error followed by abort.
void KXShortcutsCheck(const char* shortcut, const std::string& diff) {
    if (diff.empty()) return;
    const std::string report = std::string(shortcut) + ": " + diff;
    if (const KXShortcutsFailureHandler h = failure_handler.load()) {
        // The report's text lives only for the duration of this call.
        h(report.c_str());
        return;
    }
    std::fprintf(stderr, "ERROR: shortcut check failed: %s\n", report.c_str());
    std::fflush(stderr);
    std::abort();
}

// Comparisons -----------------------------------------------------------------

std::string KXStatesDiff(const KXStates* a, const KXStates* b, unsigned what) {
    // A store without a pool counts as missing: two missing stores are equal, and one missing
    // store is a difference.
    if (!a || !b || !a->pool || !b->pool) return (!a || !a->pool) == (!b || !b->pool) ? "" : "one store missing";
    Diff d;
    // Bits of what: capacities, presence-only pointer checks, change counters and whole
    // statistics.
    const bool capacities = what & KXSTATES_DIFF_CAPACITIES;
    const bool presence = what & KXSTATES_DIFF_PRESENCE;
    const uint32_t ca = a->config->set_capacity, cb = b->config->set_capacity;
    const KXStatesPool& pa = *a->pool;
    const KXStatesPool& pb = *b->pool;
    d.num("used head", pa.used_head, pb.used_head);
    d.num("used tail", pa.used_tail, pb.used_tail);
    // The free list's ends: where a store is full its head is 0 and a
    // larger one's is not, its tail is its capacity.
    if (capacities || ca == cb) {
        d.num("free head", pa.free_head, pb.free_head);
        d.num("free tail", pa.free_tail, pb.free_tail);
    }
    d.num("taken span", a->taken_span, b->taken_span);
    d.num("last linked", a->last_linked, b->last_linked);
    d.num("state count", a->config->n, b->config->n);
    d.num("values only", a->values_only, b->values_only);
    // Capacities are compared only when asked for, so stores of different sizes can still match.
    if (capacities) {
        d.num("set capacity", ca, cb);
        d.num("parameter capacity", a->config->param_capacity, b->config->param_capacity);
        d.num("block A capacity", DynArrCapacity(a->block_a), DynArrCapacity(b->block_a));
        d.num("block B capacity", DynArrCapacity(a->block_b), DynArrCapacity(b->block_b));
    }
    if (what & KXSTATES_DIFF_COUNTERS) {
        const KXStatesChanges& x = a->layout_changes;
        const KXStatesChanges& y = b->layout_changes;
        d.num("layout count", x.layout, y.layout);
        d.num("reshape count", x.reshape, y.reshape);
        d.num("content count", x.content, y.content);
        d.num("content change start", x.content_from, y.content_from);
    }
    // Statistics are compared only when both stores keep them.
    if (a->stats && b->stats) statistics_diff(d, *a->stats, *b->stats, what & KXSTATES_DIFF_STATISTICS);
    // The free list beyond the smaller capacity is the larger store's own.
    const uint32_t cap = std::min(ca, cb);
    for (uint32_t i = 0; i < cap; ++i) {
        const KXStateSet& x = a->sets[i];
        const KXStateSet& y = b->sets[i];
        const KXStateSetExtra& ex = a->extras[i];
        const KXStateSetExtra& ey = b->extras[i];
        // Most sets agree whole (padding aside): the fields only when not.
        const bool last_next = i + 1 == cap && ca != cb;
        // A set is skipped only when its links, extras and (if in use) record agree. With presence
        // the fields are always named, because ptr compares pointers differently from same_extras.
        if (x.prev == y.prev && (last_next || x.next == y.next) && !presence && same_extras(ex, ey) &&
            (!ex.in_use || same_record(x, y)))
            continue;
        const std::string at = "set " + std::to_string(i + 1) + ": ";
        d.num(at + "prev", x.prev, y.prev);
        if (!last_next) d.num(at + "next", x.next, y.next);
        d.num(at + "in use", ex.in_use, ey.in_use);
        d.ptr(at + "extras private data", ex.priv, ey.priv, presence);
        d.ptr(at + "extras user pointer", ex.user, ey.user, presence);
        d.ptr(at + "extras model", ex.model, ey.model, presence);
        // The mean pointer is always compared by address, even with presence.
        d.ptr(at + "extras mean", ex.mean, ey.mean, false);
        // Records are compared only when the set is in use on both sides.
        if (ex.in_use && ey.in_use) record_diff(d, at, x, y);
    }
    const uint32_t n = a->config->n;
    // X and P are compared only for equal state counts.
    if (n == b->config->n) {
        for (uint64_t k = 0; k < n; ++k) {
            if (std::memcmp(&a->X[k], &b->X[k], sizeof(double)) == 0) continue;
            const uint32_t set = set_of_state(a, k);
            // Names the set and the 0-based state within it; for example, k 6 in a set with first
            // 5 is state 2. A state outside every set shows set 0 and state k.
            const int64_t first = set ? a->sets[set - 1].first : 1;
            d.real("X[" + std::to_string(k) + "] (set " + std::to_string(set) + " state " +
                       std::to_string(int64_t(k) + 1 - first) + ")",
                   a->X[k], b->X[k]);
        }
        d.num("covariance", a->P != nullptr, b->P != nullptr);
        if (a->P && b->P) {
            // The covariance is a packed triangle of n(n+1)/2 doubles; only its first differing
            // element is named, the byte offset divided by the size of a double.
            const size_t m = size_t(n) * (n + 1) / 2;
            const int64_t at = first_difference(a->P, b->P, sizeof(double) * m);
            if (at >= 0) d.note("P[" + std::to_string(at / int64_t(sizeof(double))) + "]");
        }
    }
    bytes_diff(d, "block A", a->block_a, b->block_a);
    bytes_diff(d, "block B", a->block_b, b->block_b);
    return d.str();
}

namespace {

// Null at any level means no record for that satellite.
const KXFilterSatIds* sat_ids(const KXFilterIDs* ids, int g, int slot) {
    return ids && ids->sats && ids->sats->table ? ids->sats->table[g][slot] : nullptr;
}

// A missing row table reads as zeros.
int32_t row_entry(int32_t** rows, int f, int s) { return rows ? rows[f][s] : 0; }

// Covers only the frequencies and signals of system g.
bool same_rows(int32_t** x, int32_t** y, int g) {
    for (int f = 0; f < GNSS_FRQ_COUNT[g]; ++f)
        for (int s = 0; s < GNSS_SIG_COUNT[g][f]; ++s)
            if (row_entry(x, f, s) != row_entry(y, f, s)) return false;
    return true;
}

bool same_frq(const int32_t* x, const int32_t* y, int g) {
    for (int f = 0; f < GNSS_FRQ_COUNT[g]; ++f)
        if ((x ? x[f] : 0) != (y ? y[f] : 0)) return false;
    return true;
}

// Quick test over the same fields that sat_ids_diff names.
bool same_sat_ids(const KXFilterSatIds& x, const KXFilterSatIds& y, int g) {
    return x.orbit == y.orbit && x.clock == y.clock && x.hr_clock == y.hr_clock && x.sat_iono == y.sat_iono &&
           x.reg_iono == y.reg_iono && x.sixth == y.sixth && x.sig_mask == y.sig_mask &&
           same_rows(x.code_bias, y.code_bias, g) && same_rows(x.code_bias2, y.code_bias2, g) &&
           same_rows(x.phase_bias, y.phase_bias, g) && same_rows(x.phase_bias2, y.phase_bias2, g) &&
           same_rows(x.ref_amb, y.ref_amb, g) && same_rows(x.sixth_sig, y.sixth_sig, g) &&
           same_frq(x.frq_pcv, y.frq_pcv, g) && same_frq(x.frq_gdv, y.frq_gdv, g);
}

// A missing record stands in as all-zero, so a record present on one side differs only where it
// holds non-zero ids. Two missing records are equal.
void sat_ids_diff(Diff& d, int g, int slot, const KXFilterSatIds* x, const KXFilterSatIds* y) {
    static const KXFilterSatIds none{};
    if (!x && !y) return;
    if (!x) x = &none;
    if (!y) y = &none;
    if (same_sat_ids(*x, *y, g)) return;
    const std::string at = "satellite " + sat_name(g, slot) + ": ";
    d.num(at + "orbit", x->orbit, y->orbit);
    d.num(at + "clock", x->clock, y->clock);
    d.num(at + "high-rate clock", x->hr_clock, y->hr_clock);
    d.num(at + "ionosphere", x->sat_iono, y->sat_iono);
    d.num(at + "regional ionosphere", x->reg_iono, y->reg_iono);
    d.num(at + "sixth", x->sixth, y->sixth);
    d.num(at + "signal mask", x->sig_mask, y->sig_mask);
    // Member pointers let the six per-signal tables share one loop.
    const struct {
        const char* name;
        int32_t** KXFilterSatIds::*rows;
    } kinds[] = {{"code bias", &KXFilterSatIds::code_bias},         {"code bias 2", &KXFilterSatIds::code_bias2},
                 {"phase bias", &KXFilterSatIds::phase_bias},       {"phase bias 2", &KXFilterSatIds::phase_bias2},
                 {"reference ambiguity", &KXFilterSatIds::ref_amb}, {"sixth", &KXFilterSatIds::sixth_sig}};
    for (const auto& k : kinds)
        for (int f = 0; f < GNSS_FRQ_COUNT[g]; ++f)
            for (int s = 0; s < GNSS_SIG_COUNT[g][f]; ++s)
                d.num(at + k.name + " " + signal_name(g, f, s), row_entry(x->*k.rows, f, s),
                      row_entry(y->*k.rows, f, s));
    for (int f = 0; f < GNSS_FRQ_COUNT[g]; ++f) {
        d.num(at + "frequency PCV " + std::to_string(f), x->frq_pcv ? x->frq_pcv[f] : 0,
              y->frq_pcv ? y->frq_pcv[f] : 0);
        d.num(at + "frequency GDV " + std::to_string(f), x->frq_gdv ? x->frq_gdv[f] : 0,
              y->frq_gdv ? y->frq_gdv[f] : 0);
    }
}

}  // namespace

// Missing filters, ids, global or regional parts compare as zero records, so a filter without ids
// equals one whose ids are all zero.
std::string KXFilterIdsDiff(const KXFilter* fa, const KXFilter* fb) {
    const KXFilterIDs* x = fa ? fa->ids : nullptr;
    const KXFilterIDs* y = fb ? fb->ids : nullptr;
    Diff d;
    const KXFilterGlobalIds none_g{};
    const KXFilterRegionalIds none_r{};
    const KXFilterGlobalIds& gx = x && x->global ? *x->global : none_g;
    const KXFilterGlobalIds& gy = y && y->global ? *y->global : none_g;
    d.num("global ionosphere", gx.iono, gy.iono);
    d.num("global troposphere", gx.tropo, gy.tropo);
    const KXFilterRegionalIds& rx = x && x->regional ? *x->regional : none_r;
    const KXFilterRegionalIds& ry = y && y->regional ? *y->regional : none_r;
    d.num("regional datum", rx.datum, ry.datum);
    d.num("regional ionosphere", rx.iono, ry.iono);
    d.num("regional troposphere", rx.tropo, ry.tropo);
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        const uint64_t mx = x && x->sats ? x->sats->masks[g] : 0, my = y && y->sats ? y->sats->masks[g] : 0;
        if (mx != my) d.num(std::string("satellite mask of ") + GNSS_SYS_LETTER[g], mx, my);
        const uint64_t gx = x ? x->group_masks[g] : 0, gy = y ? y->group_masks[g] : 0;
        if (gx != gy) d.num(std::string("group mask of ") + GNSS_SYS_LETTER[g], gx, gy);
        // Every slot of every system is compared, not only those in the masks.
        for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot)
            sat_ids_diff(d, g, slot, sat_ids(x, g, slot), sat_ids(y, g, slot));
    }
    // Sites are compared up to the larger count, and a missing or null site reads as the zero
    // record.
    const uint32_t sites = std::max(DynArrCount(x ? x->sites : nullptr), DynArrCount(y ? y->sites : nullptr));
    static const KXFilterSiteIds none_s{};
    for (uint32_t k = 0; k < sites; ++k) {
        const KXFilterSiteIds* sx = x && k < DynArrCount(x->sites) && x->sites[k] ? x->sites[k] : &none_s;
        const KXFilterSiteIds* sy = y && k < DynArrCount(y->sites) && y->sites[k] ? y->sites[k] : &none_s;
        // Quick test over entries, masks and per-satellite values before the named comparison.
        bool same = std::memcmp(sx->ids, sy->ids, sizeof sx->ids) == 0 &&
                    std::memcmp(sx->masks, sy->masks, sizeof sx->masks) == 0;
        for (int g = 0; same && g < GNSS_SYS_COUNT; ++g)
            for (int slot = 0; same && slot < GNSS_SAT_COUNT[g]; ++slot)
                same = (sx->sat ? sx->sat[g][slot] : 0) == (sy->sat ? sy->sat[g][slot] : 0);
        if (same) continue;
        const std::string at = "site " + std::to_string(k) + ": ";
        for (int i = 0; i < 4; ++i) d.num(at + "entry " + std::to_string(i), sx->ids[i], sy->ids[i]);
        for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
            d.num(at + "mask of " + GNSS_SYS_LETTER[g], sx->masks[g], sy->masks[g]);
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot)
                d.num(at + "satellite " + sat_name(g, slot), sx->sat ? sx->sat[g][slot] : 0,
                      sy->sat ? sy->sat[g][slot] : 0);
        }
    }
    return d.str();
}

namespace {

// One satellite's status at one site, as KXTrackFixGetSatStatus reports it.
struct SatStatus {
    uint32_t tracked = 0, fixed = 0;
    int n[3] = {};
    bool operator==(const SatStatus& o) const {
        return tracked == o.tracked && fixed == o.fixed && std::memcmp(n, o.n, sizeof n) == 0;
    }
};

SatStatus sat_status(const KXTrackFixSet* s, uint32_t site, int g, int slot) {
    SatStatus st;
    // The slot becomes a PRN by adding the system's first PRN.
    KXTrackFixGetSatStatus(s, site, g, slot + GNSS_FIRST_PRN[g], &st.tracked, &st.fixed, &st.n[0], &st.n[1], &st.n[2]);
    return st;
}

// The quick test of a site touched in both sets before the named one.
bool same_site_marks(const KXTrackFixSet* a, const KXTrackFixSet* b, uint32_t k, const KXTrackFixSite& x,
                     const KXTrackFixSite& y) {
    // Once the masks agree, x.sats equals y's, so the status loop below covers both sides.
    if (std::memcmp(x.sats, y.sats, sizeof x.sats) || std::memcmp(x.sats2, y.sats2, sizeof x.sats2) ||
        std::memcmp(x.counters, y.counters, sizeof x.counters) || std::memcmp(x.totals, y.totals, sizeof x.totals))
        return false;
    for (int g = 0; g < GNSS_SYS_COUNT; ++g)
        for (uint64_t m = x.sats[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            if (!(sat_status(a, k, g, slot) == sat_status(b, k, g, slot))) return false;
        }
    return true;
}

}  // namespace

// Compares week, seconds and flags, then each site touched on either side, then the network masks
// and entries; two null sets are equal.
std::string KXTrackFixMarksDiff(const KXTrackFixSet* a, const KXTrackFixSet* b) {
    if (!a || !b) return (a == nullptr) == (b == nullptr) ? "" : "one set missing";
    Diff d;
    d.num("week", a->week, b->week);
    d.real("seconds", a->seconds, b->seconds);
    d.num("flags", a->flags, b->flags);
    // A site beyond a set's count counts as untouched.
    const uint32_t sites = std::max(a->site_count, b->site_count);
    for (uint32_t k = 0; k < sites; ++k) {
        // Site k's touched bit is bit k%64 of word k/64; for example, site 70 is bit 6 of word 1.
        const bool tx = k < a->site_count && (a->bitmap[k / 64] >> (k % 64) & 1);
        const bool ty = k < b->site_count && (b->bitmap[k / 64] >> (k % 64) & 1);
        if (!tx && !ty) continue;
        const KXTrackFixSite* x = a->sites[k];
        const KXTrackFixSite* y = b->sites[k];
        if (tx && ty && same_site_marks(a, b, k, *x, *y)) continue;
        const std::string at = "site " + std::to_string(k) + ": ";
        // A site touched on one side only gets just this note.
        d.num(at + "touched", int(tx), int(ty));
        if (!tx || !ty) continue;
        for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
            d.num(at + "satellites of " + GNSS_SYS_LETTER[g], x->sats[g], y->sats[g]);
            d.num(at + "dual satellites of " + GNSS_SYS_LETTER[g], x->sats2[g], y->sats2[g]);
            if (std::memcmp(x->counters[g], y->counters[g], sizeof x->counters[g]) != 0)
                d.note(at + "counters of " + GNSS_SYS_LETTER[g]);
            // Statuses are compared only for satellites both sides mark.
            for (uint64_t m = x->sats[g] & y->sats[g]; m; m &= m - 1) {
                const int slot = __builtin_ctzll(m);
                const SatStatus p = sat_status(a, k, g, slot), q = sat_status(b, k, g, slot);
                if (p == q) continue;
                const std::string s = at + sat_name(g, slot) + " ";
                d.num(s + "tracked", p.tracked, q.tracked);
                d.num(s + "fixed", p.fixed, q.fixed);
                if (std::memcmp(p.n, q.n, sizeof p.n) != 0) d.note(s + "counts");
            }
        }
        if (std::memcmp(x->totals, y->totals, sizeof x->totals) != 0) d.note(at + "totals");
    }
    for (int g = 0; g < GNSS_SYS_COUNT; ++g) {
        if (a->network->sats[g] != b->network->sats[g])
            d.num(std::string("network satellites of ") + GNSS_SYS_LETTER[g], a->network->sats[g], b->network->sats[g]);
        if (a->network->sats2[g] != b->network->sats2[g])
            d.num(std::string("network dual satellites of ") + GNSS_SYS_LETTER[g], a->network->sats2[g],
                  b->network->sats2[g]);
        for (uint64_t m = a->network->sats[g] & b->network->sats[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            const KXTrackFixNetEntry* x = a->network->entries[g][slot];
            const KXTrackFixNetEntry* y = b->network->entries[g][slot];
            // An entry missing on either side is a difference; otherwise entries are compared byte
            // for byte.
            if (!x || !y || std::memcmp(x, y, sizeof *x) != 0) d.note("network entry of " + sat_name(g, slot));
        }
    }
    return d.str();
}

namespace {

// For each satellite in both masks, compares the site counts, each site's presence bit, then key
// and value for sites present on both sides.
void site_iono_diff(Diff& d, const GnssrSSRGenEpoch& a, const GnssrSSRGenEpoch& b) {
    d.num("site-satellite ionosphere flag", a.site_sv_iono_present, b.site_sv_iono_present);
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        if (a.site_sv_iono_mask[g] != b.site_sv_iono_mask[g])
            d.num(std::string("site-satellite ionosphere mask of ") + GNSS_SYS_LETTER[g], a.site_sv_iono_mask[g],
                  b.site_sv_iono_mask[g]);
        for (uint64_t m = a.site_sv_iono_mask[g] & b.site_sv_iono_mask[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            // Names are built by lambdas, only when a difference is noted.
            auto at = [&] { return "site-satellite ionosphere " + sat_name(g, slot); };
            const GnssrSSRGenSiteTable* x = a.site_sv_iono ? a.site_sv_iono[g][slot] : nullptr;
            const GnssrSSRGenSiteTable* y = b.site_sv_iono ? b.site_sv_iono[g][slot] : nullptr;
            // A table without a bitmap counts as having no sites.
            const uint32_t nx = x && x->bitmap ? x->count : 0, ny = y && y->bitmap ? y->count : 0;
            if (nx != ny) d.note(at() + " sites " + Diff::text(nx) + " != " + Diff::text(ny));
            // Only sites below both counts are compared; the count difference was already noted.
            for (uint32_t k = 0; k < std::min(nx, ny); ++k) {
                const bool hx = x->bitmap[k / 64] >> (k % 64) & 1;
                const bool hy = y->bitmap[k / 64] >> (k % 64) & 1;
                auto site = [&] { return at() + " site " + std::to_string(k); };
                if (hx != hy) d.note(site() + (hx ? " present != absent" : " absent != present"));
                if (!hx || !hy) continue;
                const auto* p = static_cast<const GnssrSSRGenSiteIono*>(x->items ? x->items[k] : nullptr);
                const auto* q = static_cast<const GnssrSSRGenSiteIono*>(y->items ? y->items[k] : nullptr);
                if (!p || !q) {
                    d.ptr(site() + " item", p, q, true);
                    continue;
                }
                if (p->key.epoch == q->key.epoch && p->key.group == q->key.group &&
                    std::memcmp(&p->value, &q->value, sizeof p->value) == 0)
                    continue;
                d.num(site() + " epoch", p->key.epoch, q->key.epoch);
                d.num(site() + " group", p->key.group, q->key.group);
                d.real(site() + " value", p->value, q->value);
            }
        }
    }
}

// Code biases, phase biases and reference ambiguities: flags, per-system masks, then each
// satellite's signal mask and, for signals in both masks, the first differing byte of the record.
// size gives each kind's record length.
void biases_diff(Diff& d, const GnssrSSRGenEpoch& a, const GnssrSSRGenEpoch& b) {
    d.num("code-bias flag", a.code_bias_present, b.code_bias_present);
    d.num("phase-bias flag", a.phase_bias_present, b.phase_bias_present);
    d.num("reference-ambiguity flag", a.ra_present, b.ra_present);
    const struct {
        const char* name;
        const uint64_t *ma, *mb;
        GnssrSSRGenSatBias ***ta, ***tb;
        size_t size;
    } kinds[] = {
        {"code bias", a.code_bias_mask, b.code_bias_mask, a.code_biases, b.code_biases, sizeof(GnssrSSRGenCodeBias)},
        {"phase bias", a.phase_bias_mask, b.phase_bias_mask, a.phase_biases, b.phase_biases,
         sizeof(GnssrSSRGenPhaseBias)},
        {"reference ambiguity", a.ra_mask, b.ra_mask, a.ras, b.ras, sizeof(GnssrSSRGenRa)},
    };
    for (const auto& k : kinds)
        for (int g = 0; g < SSRGEN_SYS; ++g) {
            if (k.ma[g] != k.mb[g]) d.num(std::string(k.name) + " mask of " + GNSS_SYS_LETTER[g], k.ma[g], k.mb[g]);
            // Every satellite's record, outside the masks too: the bias signal
            // masks read them for each satellite of the snapshot.
            for (int slot = 0; slot < GNSS_SAT_COUNT[g]; ++slot) {
                const GnssrSSRGenSatBias* x = k.ta ? k.ta[g][slot] : nullptr;
                const GnssrSSRGenSatBias* y = k.tb ? k.tb[g][slot] : nullptr;
                const uint32_t mx = x ? x->mask : 0, my = y ? y->mask : 0;
                auto at = [&] { return std::string(k.name) + " " + sat_name(g, slot); };
                if (mx != my) d.note(at() + " signal mask " + Diff::text(mx) + " != " + Diff::text(my));
                for (uint32_t m = mx & my; m; m &= m - 1) {
                    int f = 0, s = 0;
                    // Signal bits with no frequency and signal for system g are skipped.
                    if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &f, &s)) continue;
                    const void* p = GnssrSSRGenSatBiasValue(x, f, s);
                    const void* q = GnssrSSRGenSatBiasValue(y, f, s);
                    if (!p || !q)
                        d.ptr(at() + " " + signal_name(g, f, s) + " value", p, q, true);
                    else if (const int64_t byte = first_difference(p, q, k.size); byte >= 0)
                        d.note(at() + " " + signal_name(g, f, s) + " record byte " + std::to_string(byte));
                }
            }
        }
}

}  // namespace

// site_iono and biases select the parts compared; with neither, the result is empty.
std::string GnssrSSRGenKeptTablesDiff(const GnssrSSRGenEpoch& a, const GnssrSSRGenEpoch& b, int site_iono, int biases) {
    Diff d;
    if (site_iono) site_iono_diff(d, a, b);
    if (biases) biases_diff(d, a, b);
    return d.str();
}

// Scratch objects of the checks ------------------------------------------------

namespace {

// Per-thread twins that the checks reuse across calls; the destructor releases each through its
// library's free function when the thread ends.
struct Scratch {
    KXStates* copy = nullptr;
    KXFilter* refresh = nullptr;
    KXTrackFixSet* marks = nullptr;
    KXFilter* index = nullptr;
    GnssrSSRGenMergedEpoch* merge = nullptr;
    ~Scratch() {
        KXStatesFree(&copy);
        KXFilterFreeFilter(&refresh);
        KXTrackFixFreeSet(&marks);
        KXFilterFreeFilter(&index);
        GnssrSSRGenFreeMergedEpoch(&merge);
    }
};

Scratch& scratch() {
    // thread_local gives each thread its own objects, created on first use.
    thread_local Scratch s;
    return s;
}

}  // namespace

// Returning references lets a check allocate into a slot and keep it for the next call, while the
// thread's Scratch keeps ownership.
KXStates*& kxshortcuts::copy_twin() { return scratch().copy; }
KXFilter*& kxshortcuts::refresh_twin() { return scratch().refresh; }
KXTrackFixSet*& kxshortcuts::marks_twin() { return scratch().marks; }
KXFilter*& kxshortcuts::index_twin() { return scratch().index; }
GnssrSSRGenMergedEpoch*& kxshortcuts::merge_twin() { return scratch().merge; }

// True only for a non-null filter whose three keep settings are all zero.
bool kxshortcuts::index_from_store(const KXFilter* f) {
    return f && !f->sat_keep_level && !f->kind_b_keep && !f->kind_b_sat_keep;
}
