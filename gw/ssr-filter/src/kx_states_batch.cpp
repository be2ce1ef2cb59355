// Batched additions of sets: each set linked as a single addition links it,
// then X and the first indices of the sets behind them moved once for all.
#include <cstring>

#include "kx_states_internal.h"
#include "ssr_filter/kx_states.h"
#include "system/tlw_sys_guard.h"

namespace {

// Sets placed together; a longer batch goes in several rounds.
constexpr uint32_t kRound = 64;

// A linked set waiting for its states. `anchor` is the first index of the
// next set with states behind it in the list (n + 1 when none): its states go
// in front of the anchor's. Sets of one anchor are told apart by `steps`, their
// distance in the list to the anchor (the farther one lies in front).
struct Unplaced {
    uint32_t idx;
    uint32_t states;
    const double* values;
    int64_t anchor;
    uint32_t steps;
};

bool has_states(const KXStateSet& set) { return set.first != 0 && set.states > 0; }

bool before(const Unplaced& a, const Unplaced& b) {
    return a.anchor != b.anchor ? a.anchor < b.anchor : a.steps > b.steps;
}

// Gives the waiting sets their states: X's values move behind the new ones,
// every other set's first index by the states put in front of it. The result
// is the store the additions one by one give, which keep X in list order.
void place(KXStates* s, Unplaced* u, uint32_t count) {
    if (!count) return;
    KXStateSet* sets = s->sets;
    const int64_t n = s->config->n;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t steps = 0;
        uint32_t j = sets[u[k].idx - 1].next;
        while (j && !has_states(sets[j - 1])) {
            j = sets[j - 1].next;
            ++steps;
        }
        u[k].anchor = j ? sets[j - 1].first : n + 1;
        u[k].steps = steps;
    }
    // X order: by anchor, then list order.
    for (uint32_t k = 1; k < count; ++k) {
        const Unplaced v = u[k];
        uint32_t i = k;
        for (; i > 0 && before(v, u[i - 1]); --i) u[i] = u[i - 1];
        u[i] = v;
    }
    int64_t total = 0;
    for (uint32_t k = 0; k < count; ++k) total += u[k].states;

    // The sets waiting have first index 0 and so keep it here; sets beyond
    // the taken span are free. Each set moves by the states put in front of
    // the anchors at or before its first index.
    if (u[0].anchor <= n) {
        int64_t anchor[kRound], moved[kRound];
        uint32_t m = 0;
        for (uint32_t k = 0; k < count; ++k) {
            if (m && anchor[m - 1] == u[k].anchor) {
                moved[m - 1] += u[k].states;
                continue;
            }
            anchor[m] = u[k].anchor;
            moved[m] = (m ? moved[m - 1] : 0) + u[k].states;
            ++m;
        }
        const uint32_t span = s->taken_span;
        const int64_t lo = anchor[0], hi = anchor[m - 1];
        if (m == 1) {
            for (uint32_t i = 0; i < span; ++i)
                if (sets[i].first >= lo) sets[i].first += total;
        } else {
            // Mostly sets behind the last anchor.
            for (uint32_t i = 0; i < span; ++i) {
                const int64_t f = sets[i].first;
                if (f < lo) continue;
                uint32_t k = m - 1;
                if (f < hi)
                    while (anchor[k] > f) --k;
                sets[i].first = f + moved[k];
            }
        }
    }

    // From the back: the old values from each anchor on move behind the
    // states still to come in front of them.
    double* X = s->X;
    int64_t end = n;  // old values [0, end) not moved yet
    int64_t shift = total;
    for (uint32_t k = count; k-- > 0;) {
        const int64_t at = u[k].anchor - 1;
        if (end > at) std::memmove(X + at + shift, X + at, sizeof(double) * size_t(end - at));
        end = at;
        shift -= u[k].states;
        double* x = X + at + shift;
        const uint32_t N = u[k].states;
        if (u[k].values)
            for (uint32_t i = 0; i < N; ++i) x[i] = u[k].values[i];
        else
            for (uint32_t i = 0; i < N; ++i) x[i] = 0.0;
        KXStateSet& set = sets[u[k].idx - 1];
        set.first = at + shift + 1;
        set.states = N;
    }
    s->config->n = uint32_t(n + total);
}

// The sets one by one: a store with a covariance.
int add_each(KXStates* s, uint32_t count, const KXStatesSetSpec* sets, uint32_t* out_index, int locked) {
    for (uint32_t i = 0; i < count; ++i) {
        const KXStatesSetSpec& p = sets[i];
        uint32_t idx = 0;
        const int rc = KXStatesAddSet(s, p.definition, p.id_count, p.ids, p.week, p.values, p.seconds, nullptr, 0,
                                      nullptr, 0, nullptr, p.value, &idx, p.user, 0, locked);
        if (rc != 0) return rc;
        if (out_index) out_index[i] = idx;
    }
    return 0;
}

}  // namespace

int KXStatesAddSets(KXStates* s, uint32_t count, const KXStatesSetSpec* sets, uint32_t* out_index, int locked) {
    if (!s || !s->pool) return KXSTATES_NO_SET;
    if (count && !sets) return KXSTATES_NO_SET;
    // With a covariance an addition also initialises the set's model and
    // rows of P: those go one by one.
    if (!s->values_only) return add_each(s, count, sets, out_index, locked);
    TLWWriteGuard lock(s->lock, kTLWDeferLock);
    if (!locked && s->lock) (void)lock.lock();
    Unplaced u[kRound];
    for (uint32_t done = 0; done < count;) {
        const uint32_t end = count - done < kRound ? count : done + kRound;
        uint32_t waiting = 0;
        int64_t pending = 0;
        int rc = 0;
        for (; done < end; ++done) {
            const KXStatesSetSpec& p = sets[done];
            // The checks, epoch, state count and statistics of KXStatesAddSetX.
            if ((rc = kxstates::check_addition(s, p.definition, p.id_count, p.ids)) != 0) break;
            const KXStateDef& def = s->defs[p.definition - 1];
            kxstates::move_epoch(s, p.week, p.seconds);
            const uint32_t N = def.states_per_block * (def.extra_blocks + 1);
            const double* init = ((def.init_values || s->keep_initial) && p.values) ? p.values : nullptr;
            uint32_t idx = 0;
            rc = kxstates::link_unplaced(s, p, uint64_t(s->config->n) + uint64_t(pending) + N, &idx);
            if (rc != 0) break;
            if (out_index) out_index[done] = idx;
            if (N > 0) {
                u[waiting++] = Unplaced{idx, N, init, 0, 0};
                pending += N;
            }
            KXStatesAddStatistics(s, -int(N), 1, 0.0);
        }
        place(s, u, waiting);
        if (rc != 0) return rc;
    }
    return 0;
}
