// Merge of the groups' slots for one time, the collection options, states
// from the merged epoch and the bias signal masks.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_gnss_tables.h"
#include "kx_shortcuts_internal.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "system/tlw_sys_guard.h"

namespace {

inline int sat_number(int g, int slot) { return slot + GNSS_FIRST_PRN[g]; }

inline bool listed(int count, const int* list, int d) {
    for (int i = 0; list && i < count; ++i)
        if (list[i] == d) return true;
    return false;
}

// Whole seconds of a collection time; the 0.01 s lets 1234.995 count as 1235.
inline uint32_t whole_seconds(double seconds) {
    const double t = std::floor(seconds + 0.01);
    if (!(t > 0.0)) return 0;
    return t >= double(SSRGEN_WEEK_SECONDS) ? SSRGEN_WEEK_SECONDS - 1 : uint32_t(t);
}

// Calls fn(g, slot) for every satellite listed in the masks whose table
// entry exists, systems in order and slots ascending.
template <typename T, typename Fn>
void for_each_sat(const uint64_t* masks, T*** tab, Fn&& fn) {
    if (!tab) return;
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (uint64_t m = masks[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            if (slot < GNSS_SAT_COUNT[g] && tab[g][slot]) fn(g, slot, tab[g][slot]);
        }
}

// Merges one slot; the site-satellite ionosphere only when `site_iono`, the
// biases only when `biases`.
void merge_slot(GnssrSSRGenControl* c, GnssrSSRGenEpoch* dst, const GnssrSSRGenEpoch& src, bool site_iono,
                bool biases) {
    for_each_sat(src.orbit_mask, src.orbits,
                 [&](int g, int s, GnssrSSRGenOrbit* it) { GnssrSSRGenAddOrbit(c, dst, g, sat_number(g, s), it); });
    for_each_sat(src.clock_mask, src.clocks,
                 [&](int g, int s, GnssrSSRGenClock* it) { GnssrSSRGenAddClock(c, dst, g, sat_number(g, s), it); });
    for_each_sat(src.hr_clock_mask, src.hr_clocks,
                 [&](int g, int s, GnssrSSRGenHrClock* it) { GnssrSSRGenAddHrClock(c, dst, g, sat_number(g, s), it); });
    if (biases) {
        for_each_sat(src.code_bias_mask, src.code_biases, [&](int g, int s, GnssrSSRGenSatBias* b) {
            GnssrSSRGenAddSatCodeBiases(c, dst, g, sat_number(g, s), b);
        });
        for_each_sat(src.phase_bias_mask, src.phase_biases, [&](int g, int s, GnssrSSRGenSatBias* b) {
            GnssrSSRGenAddSatPhaseBiases(c, dst, g, sat_number(g, s), b);
        });
        for_each_sat(src.ra_mask, src.ras,
                     [&](int g, int s, GnssrSSRGenSatBias* b) { GnssrSSRGenAddSatRas(dst, g, sat_number(g, s), b); });
    }
    if (src.global_iono && src.global_iono_present) GnssrSSRGenSetGlobalIono(c, dst, src.global_iono);
    for_each_sat(src.sv_global_iono_mask, src.sv_global_iono, [&](int g, int s, GnssrSSRGenValueList* l) {
        GnssrSSRGenAddSvGlobalIono(c, dst, g, sat_number(g, s), l);
    });
    for_each_sat(src.sv_regional_iono_mask, src.sv_regional_iono, [&](int g, int s, GnssrSSRGenValueList* l) {
        GnssrSSRGenAddSvRegionalIono(c, dst, g, sat_number(g, s), l);
    });
    if (site_iono)
        for_each_sat(src.site_sv_iono_mask, src.site_sv_iono, [&](int g, int s, GnssrSSRGenSiteTable* t) {
            GnssrSSRGenAddSatSiteSvIono(dst, g, sat_number(g, s), t);
        });
    if (src.global_tropo && src.global_tropo_present) GnssrSSRGenSetGlobalTropo(c, dst, src.global_tropo);
    if (src.regional_tropo && src.regional_tropo_present) GnssrSSRGenSetRegionalTropo(c, dst, src.regional_tropo);
    if (src.site_tropo && src.site_tropo_present) GnssrSSRGenCopySiteTropo(dst, src.site_tropo);
    if (src.regional_datum && src.regional_datum_present) GnssrSSRGenSetRegionalDatum(c, dst, src.regional_datum);
}

// Whether the merge of the slot visits site-satellite ionosphere tables.
bool has_site_iono(const GnssrSSRGenEpoch& src) {
    if (!src.site_sv_iono) return false;
    for (int g = 0; g < SSRGEN_SYS; ++g)
        if (src.site_sv_iono_mask[g]) return true;
    return false;
}

bool same_source(const GnssrSSRGenSiteIonoSources::Source& r, const GnssrSSRGenEpoch& src) {
    return r.stamp && r.stamp == src.site_sv_iono_stamp &&
           std::memcmp(r.masks, src.site_sv_iono_mask, sizeof r.masks) == 0;
}

// The slots of one merge: the groups taken, each with its slot of the time.
struct MergeSlots {
    GnssrSSRGenControl* c;
    int exclude_count;
    const int* exclude;
    int include_count;
    const int* include;
    uint16_t week;
    uint32_t t;

    template <typename Fn>
    void each(Fn&& fn) const {
        for (uint32_t d = 0; d < GnssrSSRGenGroupCount(c); ++d) {
            if (exclude_count > 0) {
                if (listed(exclude_count, exclude, int(d))) continue;
            } else if (include_count > 0 && !listed(include_count, include, int(d))) {
                continue;
            }
            GnssrSSRGenEpoch* slot = nullptr;
            if (GnssrSSRGenGetEpoch(c, d, &slot, week, t) < 0) continue;
            fn(*slot);
        }
    }

    // Whether the slots that `has` picks are `count`, each the same as the
    // record's entry of its place says.
    template <typename Has, typename Same>
    bool same_sources(uint32_t count, Has has, Same same_at) const {
        uint32_t n = 0;
        bool same = true;
        each([&](const GnssrSSRGenEpoch& src) {
            if (!same || !has(src)) return;
            same = n < count && same_at(n, src);
            ++n;
        });
        return same && n == count;
    }
};

// Whether the epoch's site-satellite ionosphere tables are those a copy from
// the slots would give: the recorded slots, in order and unchanged, and the
// epoch unchanged since the copy.
bool site_iono_kept(const GnssrSSRGenSiteIonoSources& r, const GnssrSSRGenEpoch& e, const MergeSlots& slots) {
    return r.valid && r.stamp == e.site_sv_iono_stamp &&
           slots.same_sources(r.count, has_site_iono,
                              [&](uint32_t n, const GnssrSSRGenEpoch& src) { return same_source(r.source[n], src); });
}

// The bias masks of an epoch (code, phase, reference ambiguity), and whether
// a slot's merge visits bias records.
struct BiasMasks {
    uint64_t m[3][SSRGEN_SYS];
};

BiasMasks bias_masks(const GnssrSSRGenEpoch& e) {
    BiasMasks b;
    std::memcpy(b.m[0], e.code_bias_mask, sizeof b.m[0]);
    std::memcpy(b.m[1], e.phase_bias_mask, sizeof b.m[1]);
    std::memcpy(b.m[2], e.ra_mask, sizeof b.m[2]);
    return b;
}

bool has_biases(const GnssrSSRGenEpoch& src) {
    if (!src.code_biases && !src.phase_biases && !src.ras) return false;
    for (int g = 0; g < SSRGEN_SYS; ++g)
        if (src.code_bias_mask[g] | src.phase_bias_mask[g] | src.ra_mask[g]) return true;
    return false;
}

// Whether the epoch's bias tables are those a copy from the slots would
// give: the recorded slots, in order and unchanged (change number and
// masks), and the epoch's tables unchanged since the copy.
bool biases_kept(const GnssrSSRGenBiasSources& r, const GnssrSSRGenEpoch& e, const MergeSlots& slots) {
    return r.valid && r.stamp == e.bias_stamp &&
           slots.same_sources(r.count, has_biases, [&](uint32_t n, const GnssrSSRGenEpoch& src) {
               const BiasMasks m = bias_masks(src);
               return r.source[n].stamp && r.source[n].stamp == src.bias_stamp &&
                      std::memcmp(r.source[n].masks, m.m, sizeof m.m) == 0;
           });
}

template <bool Net>
int sats_with_fixed_ra(GnssrSSRGenCollectOptions* o, const GnssrSSRGenEpoch* e) {
    if (!o || !e || !e->ra_present) return 0;
    uint64_t* out = Net ? o->net_fixed_sats : o->integrator_fixed_sats;
    std::memset(out, 0, sizeof(uint64_t) * SSRGEN_SYS);
    for_each_sat(e->ra_mask, e->ras, [&](int g, int slot, const GnssrSSRGenSatBias* b) {
        for (uint32_t m = b->values ? b->mask : 0; m; m &= m - 1) {
            int f = 0;
            int s = 0;
            if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &f, &s)) continue;
            const auto* v = static_cast<const GnssrSSRGenRa*>(b->values[f][s]);
            if (v && (Net ? v->net_fixed : v->integrator_fixed)) {
                out[g] |= uint64_t(1) << slot;
                break;
            }
        }
    });
    return 0;
}

// Model object of a record for a set's user pointer.
struct SetModel {
    void* user = nullptr;
    KXMDL_Model* shared = nullptr;  // when the record owns its model
};

SetModel model_of(const KXFIntFloatModel* rec) {
    SetModel m;
    if (!rec) return m;
    m.user = rec->model;
    m.shared = KXFilterModelObject(rec);
    return m;
}

SetModel sat_model_of(const KXFilterModelParameters* p, int slot) {
    return (p && p->sat) ? model_of(p->sat[slot]) : SetModel{};
}

// Scratch of initial values, kept per thread so that a steady flow does not
// allocate.
double* initial_values(uint32_t n) {
    thread_local std::vector<double> scratch;
    if (scratch.size() < n) scratch.resize(n);
    return scratch.data();
}

// Store definition of definition-index entry `entry` (0 when there is none)
// and its state count.
uint32_t definition_of(const KXFilter* f, const KXStates* s, int entry, uint32_t* N) {
    const int32_t def = f->def_index ? f->def_index->entry[entry] : 0;
    *N = 0;
    if (def <= 0) return 0;
    if (uint32_t(def) <= DynArrCount(s->defs)) {
        const KXStateDef& d = s->defs[def - 1];
        *N = d.states_per_block * (d.extra_blocks + 1);
    }
    return uint32_t(def);
}

struct Conversion {
    GnssrSSRGenControl* c;
    KXFilter* f;
    KXStates* s;
    uint32_t week;
    uint32_t tsec;
    double seconds;

    // Adds one set of the kind recorded at definition-index entry `entry`
    // with the item's values (at most as many as the item holds, the rest
    // 0) and sets its epoch to the item's.
    int add(int entry, uint32_t nids, const uint16_t* ids, const double* vals, uint32_t nvals, const void* blk,
            uint32_t blen, const SetModel& model, const GnssrSSRGenKey& key, uint32_t* out) {
        *out = 0;
        uint32_t N = 0;
        const uint32_t def = definition(entry, &N);
        // The item's own values when it holds enough, else a padded copy.
        const double* init = vals;
        if (nvals < N || !vals) {
            double* pad = initial_values(N ? N : 1);
            const uint32_t k = nvals < N ? nvals : N;
            if (k) std::memcpy(pad, vals, sizeof(double) * k);
            if (N > k) std::memset(pad + k, 0, sizeof(double) * (N - k));
            init = pad;
        }
        int rc = KXStatesAddSet(s, def, nids, ids, int(week), init, seconds, nullptr, blen, blk, 0, nullptr, 0, out,
                                model.user, 0, 1);
        if (rc != 0) return rc;
        if (model.shared) KXStatesSetSetModel(s, *out, model.shared);
        uint32_t iw = 0;
        double is = 0.0;
        if (item_epoch(key, &iw, &is)) KXStatesSetSetEpoch(s, *out, int(iw), is);
        return 0;
    }

    uint32_t definition(int entry, uint32_t* N) const { return definition_of(f, s, entry, N); }

    // Item epochs of the last key asked for: the items of one group share it.
    bool item_epoch(const GnssrSSRGenKey& key, uint32_t* w, double* sec) {
        if (!have_last || key.epoch != last_key.epoch || key.group != last_key.group) {
            have_last = GnssrSSRGenItemEpoch(c, &key, week, tsec, &last_week, &last_seconds) == 0;
            last_key = key;
            if (!have_last) return false;
        }
        *w = last_week;
        *sec = last_seconds;
        return true;
    }
    // The item's epoch as the set's own, for a set just added (in use): what
    // KXStatesSetSetEpoch does, without its check.
    void added_set_epoch(uint32_t set, const GnssrSSRGenKey& key) {
        uint32_t iw = 0;
        double is = 0.0;
        if (!item_epoch(key, &iw, &is)) return;
        KXStateSet& p = s->sets[set - 1];
        p.week = uint16_t(iw);
        p.seconds = is;
    }
    GnssrSSRGenKey last_key{};
    bool have_last = false;
    uint32_t last_week = 0;
    double last_seconds = 0.0;
};

// Block B of orbit and clock sets: the issue of data at bytes 16..19.
uint32_t iod_block(uint8_t (&blk)[24], uint32_t iod) {
    std::memset(blk, 0, sizeof blk);
    const int32_t v = int32_t(iod);
    std::memcpy(blk + 16, &v, 4);
    return 24;
}

// Values and block B of the per-satellite items.
const double* item_values(const GnssrSSRGenOrbit& o) { return o.v; }
const double* item_values(const GnssrSSRGenClock& c) { return c.c; }
const double* item_values(const GnssrSSRGenHrClock& h) { return &h.c; }
uint32_t item_count(const GnssrSSRGenOrbit&) { return 6; }
uint32_t item_count(const GnssrSSRGenClock&) { return 3; }
uint32_t item_count(const GnssrSSRGenHrClock&) { return 1; }
uint32_t item_block(const GnssrSSRGenOrbit& o, uint8_t (&b)[24]) { return iod_block(b, o.iod); }
uint32_t item_block(const GnssrSSRGenClock& c, uint8_t (&b)[24]) { return iod_block(b, c.iod); }
uint32_t item_block(const GnssrSSRGenHrClock&, uint8_t (&)[24]) { return 0; }

void ra_block(uint8_t (&blk)[24], const GnssrSSRGenRa& ra) {
    std::memset(blk, 0, sizeof blk);
    const int32_t fixed = ra.net_fixed;
    const int32_t tracked = ra.net_tracked;
    std::memcpy(blk, &ra.sequence, 4);
    std::memcpy(blk + 4, &fixed, 4);
    std::memcpy(blk + 20, &tracked, 4);
}

// Calls fn(g, slot, fr, sg, value) for each value of a bias table, per
// satellite its signals in ascending bit order, until fn returns false.
template <typename V, typename Fn>
void for_each_bias(const uint64_t* masks, GnssrSSRGenSatBias*** tab, Fn&& fn) {
    bool go = true;
    for_each_sat(masks, tab, [&](int g, int slot, const GnssrSSRGenSatBias* b) {
        for (uint32_t m = b->values ? b->mask : 0; go && m; m &= m - 1) {
            int fr = 0;
            int sg = 0;
            if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &fr, &sg)) continue;
            const auto* v = static_cast<const V*>(b->values[fr][sg]);
            if (v) go = fn(g, slot, fr, sg, v);
        }
    });
}

// Bias sets without blocks gathered for one run of additions, kept per
// thread so that a steady flow does not allocate.
struct BiasRun {
    struct Sig {
        int g, slot, fr, sg;
        const GnssrSSRGenKey* key;
    };
    std::vector<uint16_t> ids;
    std::vector<double> values;
    std::vector<Sig> sigs;
    std::vector<uint32_t> sets;
};

// Sets of one bias table: per satellite its signals in ascending bit order.
// Without blocks they go into the store as one run, as the single additions
// would add them: each with the item's value (the rest of its states 0) and
// the item's epoch, then its filter ID.
template <typename V, typename Values, typename Ids, typename Index>
int add_bias_sets(Conversion& cv, const uint64_t* masks, GnssrSSRGenSatBias*** tab, int entry, uint32_t nids,
                  bool blocks, Values&& values, Ids&& make_ids, Index&& index) {
    int rc = 0;
    uint32_t N = 0;
    const uint32_t def = cv.definition(entry, &N);
    if (!blocks && def && N && cv.s->defs[def - 1].id_count == nids && nids <= KX_MAX_SET_IDS) {
        thread_local BiasRun run;
        run.ids.clear();
        run.values.clear();
        run.sigs.clear();
        for_each_bias<V>(masks, tab, [&](int g, int slot, int fr, int sg, const V* v) {
            uint16_t ids[KX_MAX_SET_IDS];
            make_ids(ids, g, slot, fr, sg);
            run.ids.insert(run.ids.end(), ids, ids + nids);
            uint8_t blk[24];
            uint32_t blen = 0;
            double val = 0.0;
            values(*v, &val, blk, &blen);
            run.values.push_back(val);
            run.values.resize(run.values.size() + N - 1, 0.0);
            run.sigs.push_back({g, slot, fr, sg, &v->key});
            return true;
        });
        const uint32_t n = uint32_t(run.sigs.size());
        if (!n) return 0;
        if (run.sets.size() < n) run.sets.resize(n);
        rc = KXStatesAddSetRun(cv.s, def, n, run.ids.data(), int(cv.week), run.values.data(), cv.seconds,
                               run.sets.data(), 1);
        for (uint32_t i = 0; i < n && run.sets[i]; ++i) {
            const BiasRun::Sig& q = run.sigs[i];
            cv.added_set_epoch(run.sets[i], *q.key);
            const int irc = index(q.g, q.slot, q.fr, q.sg, run.sets[i]);
            if (irc != 0) return irc;
        }
        return rc;
    }
    for_each_bias<V>(masks, tab, [&](int g, int slot, int fr, int sg, const V* v) {
        uint16_t ids[KX_MAX_SET_IDS];
        make_ids(ids, g, slot, fr, sg);
        uint32_t set = 0;
        uint8_t blk[24];
        uint32_t blen = 0;
        double val = 0.0;
        values(*v, &val, blk, &blen);
        rc = cv.add(entry, nids, ids, &val, 1, blen ? blk : nullptr, blen, SetModel{}, v->key, &set);
        if (rc == 0) rc = index(g, slot, fr, sg, set);
        return rc == 0;
    });
    return rc;
}

// The site-satellite ionosphere items in store order (sites outer,
// satellites inner) with their set indices; kept per thread so that a steady
// flow does not allocate.
struct SiteIonoRun {
    struct Sat {
        int g;
        int slot;
        const GnssrSSRGenSiteTable* table;
    };
    std::vector<Sat> sats;       // satellites with a site table
    std::vector<uint32_t> ends;  // per site: end of its items
    std::vector<uint16_t> ids;   // 4 words a set
    std::vector<double> values;
    std::vector<const GnssrSSRGenSiteIono*> items;
    std::vector<uint32_t> sets;
    std::vector<uint64_t> site_masks;  // per site its items' slot masks, one word a system
    // What the arrays were gathered from: the epoch while its site-satellite
    // ionosphere kept its change number and masks, and the site and state
    // counts. The same gather again is skipped.
    struct Source {
        const GnssrSSRGenEpoch* epoch = nullptr;
        uint64_t stamp = 0;
        uint64_t masks[SSRGEN_SYS] = {};
        uint32_t sites = 0;
        uint32_t N = 0;
        bool same(const GnssrSSRGenEpoch& e, uint32_t s, uint32_t n) const {
            return epoch == &e && stamp && stamp == e.site_sv_iono_stamp && sites == s && N == n &&
                   std::memcmp(masks, e.site_sv_iono_mask, sizeof masks) == 0;
        }
    } source;
    uint32_t n = 0;
    const GnssrSSRGenKey* key = nullptr;
    uint32_t key_diff = 0;
};

// The site-satellite ionosphere items of the first `sites` sites in store
// order with their ids, values (N states a set), per-site ends and slot
// masks, and the first item's key with the bits in which the others differ.
void gather_site_iono(SiteIonoRun& run, const GnssrSSRGenEpoch& e, uint32_t sites, uint32_t N) {
    run.sats.clear();
    for_each_sat(e.site_sv_iono_mask, e.site_sv_iono, [&](int g, int slot, const GnssrSSRGenSiteTable* t) {
        if (t->bitmap && t->items) run.sats.push_back({g, slot, t});
    });
    const uint32_t stride = N ? N : 1;  // one value an item, the rest of a set's states 0
    const size_t most = size_t(sites) * run.sats.size();
    if (run.items.size() < most) {
        run.items.resize(most);
        run.ids.resize(most * 4);
        run.sets.resize(most);
    }
    if (run.values.size() < most * stride) run.values.resize(most * stride);
    run.ends.resize(sites);
    if (run.site_masks.size() < size_t(sites) * SSRGEN_SYS) run.site_masks.resize(size_t(sites) * SSRGEN_SYS);
    // The arrays by their own pointers: stores through them then need no
    // reload of the vectors'.
    uint16_t* id_words = run.ids.data();
    double* values = run.values.data();
    const GnssrSSRGenSiteIono** items = run.items.data();
    const SiteIonoRun::Sat* const sats_begin = run.sats.data();
    const SiteIonoRun::Sat* const sats_end = sats_begin + run.sats.size();
    uint32_t n = 0;
    const GnssrSSRGenKey* key = nullptr;  // the first item's
    uint32_t key_epoch = 0;
    uint32_t key_group = 0;
    uint32_t key_diff = 0;  // bits in which an item's epoch or group differs from the first one's
    for (uint32_t k = 0; k < sites; ++k) {
        uint64_t* masks = &run.site_masks[size_t(k) * SSRGEN_SYS];
        for (int g = 0; g < SSRGEN_SYS; ++g) masks[g] = 0;
        const uint32_t word = k / 64;
        const uint64_t site_bit = uint64_t(1) << (k % 64);
        for (const SiteIonoRun::Sat* sat = sats_begin; sat != sats_end; ++sat) {
            const GnssrSSRGenSiteTable* t = sat->table;
            if (k >= t->count || !(t->bitmap[word] & site_bit) || !t->items[k]) continue;
            const auto* it = static_cast<const GnssrSSRGenSiteIono*>(t->items[k]);
            uint16_t* w = id_words + size_t(n) * 4;
            w[0] = 1;
            w[1] = uint16_t(k + 1);
            w[2] = uint16_t(sat->g);
            w[3] = uint16_t(sat_number(sat->g, sat->slot));
            masks[sat->g] |= uint64_t(1) << sat->slot;
            double* v = values + size_t(n) * stride;
            v[0] = it->value;
            for (uint32_t i = 1; i < N; ++i) v[i] = 0.0;
            if (!key) [[unlikely]] {
                key = &it->key;
                key_epoch = key->epoch;
                key_group = key->group;
            }
            key_diff |= (it->key.epoch ^ key_epoch) | (it->key.group ^ key_group);
            items[n++] = it;
        }
        run.ends[k] = n;
    }
    run.n = n;
    run.key = key;
    run.key_diff = key_diff;
}

// Bitwise equality of two epochs.
bool same_epoch(uint16_t wa, double sa, uint16_t wb, double sb) {
    return wa == wb && std::memcmp(&sa, &sb, sizeof sa) == 0;
}

// Whether the refresh may keep the site-satellite ionosphere block the last
// one left (KXFilterSiteSatBlock): the store and the index unchanged since,
// and the block's source the same merged epoch with the same change number,
// masks, site count, definition and state count.
bool block_kept(const KXFilterSiteSatBlock& b, const KXFilter* f, const GnssrSSRGenEpoch& e, uint32_t sites) {
    const KXStates* s = f->states;
    if (!b.valid || !s || !e.site_sv_iono_stamp) return false;
    const KXStatesChanges& ch = s->layout_changes;
    if (b.serial != ch.serial || b.layout != ch.layout || b.reshape != ch.reshape || b.content != ch.content ||
        b.ids_changes != f->ids_changes)
        return false;
    if (b.epoch != &e || b.stamp != e.site_sv_iono_stamp || b.site_count != sites ||
        std::memcmp(b.masks, e.site_sv_iono_mask, sizeof b.masks) != 0)
        return false;
    uint32_t N = 0;
    return definition_of(f, s, 17, &N) == b.definition && N == b.states;
}

// Sets of the site-satellite ionosphere of the first `sites` sites, added as
// one run at the end of the list with their epochs, then per site the
// filter IDs, and the track-fix marks of every site's satellites. With
// `kept` (the block the last refresh left, kept in place by
// KXStatesClearHead and KXFilterResetFilterIDsX) the block is put back with
// the epochs that move when the sets before it came out as before, else
// dropped and added again. *made gets the block's description when a later
// refresh may keep it (valid 1; its counters are the caller's), *fresh
// whether any of its records changed (else it was kept with its epoch).
int site_iono_sets(Conversion& cv, const GnssrSSRGenEpoch& e, uint32_t sites, KXTrackFixSet* tf,
                   const KXFilterSiteSatBlock* kept, KXFilterSiteSatBlock* made, bool* fresh, bool shortcuts,
                   bool* gathered_kept) {
    *fresh = true;
    static_assert(SSRGEN_SYS == GNSS_SYS_COUNT);
    thread_local SiteIonoRun run;
    uint32_t N = 0;
    const uint32_t def = cv.definition(17, &N);
    *gathered_kept = shortcuts && run.source.same(e, sites, N);
    if (!*gathered_kept) {
        run.source = {};
        gather_site_iono(run, e, sites, N);
        if (e.site_sv_iono_stamp) {
            run.source.epoch = &e;
            run.source.stamp = e.site_sv_iono_stamp;
            std::memcpy(run.source.masks, e.site_sv_iono_mask, sizeof run.source.masks);
            run.source.sites = sites;
            run.source.N = N;
        }
    }
    const uint32_t n = run.n;
    const GnssrSSRGenKey* key = run.key;
    const bool one_epoch = run.key_diff == 0;  // every item of the first one's epoch and group
    // Items of one epoch give every set the same one: the run writes it.
    uint32_t iw = 0;
    double is = 0.0;
    const bool own = n && one_epoch && cv.item_epoch(*key, &iw, &is);
    // The own epoch the sets get: the items' or else their creation epoch.
    const uint16_t own_week = uint16_t(own ? iw : cv.week);
    const double own_seconds = own ? is : cv.seconds;
    if (kept) {
        KXStates* s = cv.s;
        // The own epoch is written whether it moved or not: a write through
        // a set's record (its own epoch may be written so) is undone as a
        // refresh the general way undoes it.
        const bool moved = !same_epoch(own_week, own_seconds, kept->own_week, kept->own_seconds);
        if (n == kept->count && one_epoch && run.source.stamp &&
            KXStatesKeepTail(s, kept->head, kept->count, int(cv.week), cv.seconds, 1, own_week, own_seconds, 1) == 0) {
            // The IDs stayed; the index counts the changes their setting
            // would (one a site: the site records exist).
            cv.f->ids_changes += kept->id_calls;
            if (tf && (tf->flags & 1) && kept->sites) {
                KXTrackFixAddSitesSatsFixed(tf, kept->sites, run.site_masks.data(), 2);
                tf->flags |= 2;
            }
            *made = *kept;
            made->own_week = own_week;
            made->own_seconds = own_seconds;
            made->kept = 1;
            *fresh = moved;
            return 0;
        }
        KXStatesDropTail(s, kept->head, kept->count);
        KXFilterDropSiteSatIonoIds(cv.f);
    }
    if (!n) return 0;
    // What tells whether a later refresh may keep the block: the sets taken
    // in one run behind the others, in index order.
    const KXStates* s = cv.s;
    const uint32_t head = s->taken_span;
    const bool head_in_order = s->pool->free_head == head + 1 && s->pool->used_tail == head;
    const uint64_t layout = s->layout_changes.layout;
    const int rc = own ? KXStatesAddSetRunOwnEpoch(cv.s, def, n, run.ids.data(), int(cv.week), run.values.data(),
                                                   cv.seconds, int(iw), is, run.sets.data(), 1)
                       : KXStatesAddSetRun(cv.s, def, n, run.ids.data(), int(cv.week), run.values.data(), cv.seconds,
                                           run.sets.data(), 1);
    // Set indices as filter IDs (the same numbers).
    const int32_t* ids = reinterpret_cast<const int32_t*>(run.sets.data());
    uint32_t i = 0;
    uint32_t marked = 0;  // sites 0 .. marked - 1 get their track-fix marks
    uint32_t calls = 0;
    int irc = 0;
    for (uint32_t k = 0; k < sites && i < n && run.sets[i]; ++k) {
        const uint32_t first = i;
        const uint32_t end = run.ends[k];
        if (end == first) continue;
        uint64_t* masks = &run.site_masks[size_t(k) * SSRGEN_SYS];
        if (run.sets[end - 1]) {
            i = end;
        } else {
            // The run stopped within the site: the satellites whose sets
            // were added (the gathered masks are gone).
            run.source = {};
            std::memset(masks, 0, sizeof(uint64_t) * SSRGEN_SYS);
            for (; run.sets[i]; ++i) {
                const uint16_t* w = &run.ids[size_t(i) * 4];
                masks[w[2]] |= uint64_t(1) << (w[3] - GNSS_FIRST_PRN[w[2]]);
            }
        }
        if (!one_epoch)
            for (uint32_t j = first; j < i; ++j) cv.added_set_epoch(run.sets[j], run.items[j]->key);
        marked = k + 1;
        ++calls;
        irc = KXFilterSetSiteSatIonoIds(cv.f, int(k), masks, ids + first);
        if (irc != 0) break;
    }
    // The marks of every site at once: the network's share per satellite
    // is made once for all its sites.
    if (tf && (tf->flags & 1) && marked) {
        KXTrackFixAddSitesSatsFixed(tf, marked, run.site_masks.data(), 2);
        tf->flags |= 2;
    }
    if (rc == 0 && irc == 0 && one_epoch && run.source.stamp && head_in_order &&
        s->layout_changes.layout == layout + 1 && s->taken_span == head + n && s->pool->used_tail == head + n) {
        bool in_order = true;
        for (uint32_t j = 0; j < n && in_order; ++j) in_order = run.sets[j] == head + 1 + j;
        if (in_order) {
            *made = KXFilterSiteSatBlock{};
            made->valid = 1;
            made->head = head;
            made->count = n;
            made->sites = marked;
            made->definition = def;
            made->states = N;
            made->id_calls = calls;
            made->own_week = own_week;
            made->own_seconds = own_seconds;
            made->epoch = &e;
            made->stamp = e.site_sv_iono_stamp;
            std::memcpy(made->masks, e.site_sv_iono_mask, sizeof made->masks);
            made->site_count = sites;
        }
    }
    return irc != 0 ? irc : rc;
}

// The merge; with shortcuts it keeps the tables its record shows unchanged
// (*kept_site_iono, *kept_biases: whether it did).
int merge(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count, const int* include,
          uint32_t week, double seconds, GnssrSSRGenMergedEpoch** merged, bool shortcuts, bool* kept_site_iono,
          bool* kept_biases) {
    if (!*merged) {
        auto* m = static_cast<GnssrSSRGenMergedEpoch*>(std::calloc(1, sizeof(GnssrSSRGenMergedEpoch)));
        if (!m) return SSRGEN_ALLOC_FAILED;
        m->epoch = static_cast<GnssrSSRGenEpoch*>(std::calloc(1, sizeof(GnssrSSRGenEpoch)));
        if (!m->epoch) {
            std::free(m);
            return SSRGEN_ALLOC_FAILED;
        }
        *merged = m;
    }
    GnssrSSRGenMergedEpoch* m = *merged;
    GnssrSSRGenEpoch* e = m->epoch;
    GnssrSSRGenSiteIonoSources& r = m->site_iono;
    const MergeSlots slots{c, exclude_count, exclude, include_count, include, uint16_t(week), whole_seconds(seconds)};
    // The site-satellite ionosphere tables, the bulk of the epoch, change
    // only when a group's gridded message arrives: while their slots stay
    // unchanged the copy of the last merge stays.
    const bool keep = shortcuts && site_iono_kept(r, *e, slots);
    // So do the bias tables, which arrive with the slower groups.
    GnssrSSRGenBiasSources& b = m->biases;
    const bool keep_biases = shortcuts && biases_kept(b, *e, slots);
    *kept_site_iono = keep;
    *kept_biases = keep_biases;
    if (keep_biases)
        GnssrSSRGenClearEpochKeepBiases(e, keep);
    else if (keep)
        GnssrSSRGenClearEpochKeepSiteSvIono(e);
    else
        GnssrSSRGenClearEpoch(e);
    if (!keep) r.count = 0;
    if (!keep_biases) b.count = 0;
    bool recordable = true;
    bool biases_recordable = true;
    slots.each([&](const GnssrSSRGenEpoch& src) {
        merge_slot(c, e, src, !keep, !keep_biases);
        if (!keep && has_site_iono(src)) {
            if (r.count < GnssrSSRGenSiteIonoSources::kMax && src.site_sv_iono_stamp) {
                GnssrSSRGenSiteIonoSources::Source& q = r.source[r.count++];
                q.stamp = src.site_sv_iono_stamp;
                std::memcpy(q.masks, src.site_sv_iono_mask, sizeof q.masks);
            } else {
                recordable = false;
            }
        }
        if (!keep_biases && has_biases(src)) {
            if (b.count < GnssrSSRGenBiasSources::kMax && src.bias_stamp) {
                GnssrSSRGenBiasSources::Source& q = b.source[b.count++];
                q.stamp = src.bias_stamp;
                const BiasMasks bm = bias_masks(src);
                std::memcpy(q.masks, bm.m, sizeof q.masks);
            } else {
                biases_recordable = false;
            }
        }
    });
    if (keep) {
        std::memcpy(e->site_sv_iono_mask, r.masks, sizeof r.masks);
        e->site_sv_iono_present = r.present;
    } else {
        r.valid = recordable;
        r.stamp = e->site_sv_iono_stamp;
        std::memcpy(r.masks, e->site_sv_iono_mask, sizeof r.masks);
        r.present = e->site_sv_iono_present;
    }
    uint64_t* const epoch_masks[3] = {e->code_bias_mask, e->phase_bias_mask, e->ra_mask};
    uint8_t* const epoch_present[3] = {&e->code_bias_present, &e->phase_bias_present, &e->ra_present};
    for (int k = 0; k < 3; ++k) {
        // A later narrowing of the epoch's masks (fixed-ambiguity filters)
        // is undone as a new copy would.
        if (keep_biases) {
            std::memcpy(epoch_masks[k], b.masks[k], sizeof b.masks[k]);
            *epoch_present[k] = b.present[k];
        } else {
            std::memcpy(b.masks[k], epoch_masks[k], sizeof b.masks[k]);
            b.present[k] = *epoch_present[k];
        }
    }
    if (!keep_biases) {
        b.valid = biases_recordable;
        b.stamp = e->bias_stamp;
    }
    m->week = week;
    m->seconds = int32_t(seconds);
    return 0;
}

}  // namespace

void GnssrSSRGenFreeMergedEpoch(GnssrSSRGenMergedEpoch** pm) {
    if (!pm || !*pm) return;
    GnssrSSRGenFreeEpochComponents((*pm)->epoch);
    std::free((*pm)->epoch);
    std::free(*pm);
    *pm = nullptr;
}

int GnssrSSRGenMergeGroupEpochsNoLock(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count,
                                      const int* include, uint32_t week, double seconds,
                                      GnssrSSRGenMergedEpoch** merged) {
    if (!c) return SSRGEN_NULL_CONTROL;
    if (!merged) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenCheckOwnerLock(c, "the merge");
    bool kept_site_iono = false;
    bool kept_biases = false;
    const int rc = merge(c, exclude_count, exclude, include_count, include, week, seconds, merged, KXShortcutsOn() != 0,
                         &kept_site_iono, &kept_biases);
    if (rc != 0 || !(kept_site_iono || kept_biases) || !KXShortcutsVerifying()) return rc;
    // The same merge the general way, its kept tables compared.
    bool unused[2];
    GnssrSSRGenMergedEpoch*& twin = kxshortcuts::merge_twin();
    const int general =
        merge(c, exclude_count, exclude, include_count, include, week, seconds, &twin, false, &unused[0], &unused[1]);
    KXShortcutsCheck("merge", general != 0 ? "the general way failed: " + std::to_string(general)
                                           : GnssrSSRGenKeptTablesDiff(*(*merged)->epoch, *twin->epoch,
                                                                       kept_site_iono ? 1 : 0, kept_biases ? 1 : 0));
    return rc;
}

int GnssrSSRGenMergeGroupEpochs(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count,
                                const int* include, uint32_t week, double seconds, GnssrSSRGenMergedEpoch** merged) {
    if (!c) return SSRGEN_NULL_CONTROL;
    TLWWriteGuard lock(c->lock, kTLWDeferLock);
    if (c->lock) (void)lock.lock();
    return GnssrSSRGenMergeGroupEpochsNoLock(c, exclude_count, exclude, include_count, include, week, seconds, merged);
}

int GnssrSSRGenCollectEpoch(GnssrSSRGenControl* c, int exclude_count, const int* exclude, int include_count,
                            const int* include, uint32_t week, double seconds, GnssrSSRGenMergedEpoch** merged,
                            GnssrSSRGenCollectOptions* o) {
    if (!o)
        return GnssrSSRGenMergeGroupEpochs(c, exclude_count, exclude, include_count, include, week, seconds, merged);
    int rc = 0;
    if (!o->due_groups_only) {
        rc = GnssrSSRGenMergeGroupEpochs(c, exclude_count, exclude, include_count, include, week, seconds, merged);
    } else {
        const uint32_t n = GnssrSSRGenGroupCount(c);
        if (n > 32) return SSRGEN_TOO_MANY_GROUPS;
        int due[32];
        int count = 0;
        const uint32_t t = seconds > 0.0 ? uint32_t(seconds) : 0;
        for (uint32_t d = 0; d < n; ++d) {
            const GnssrSSRGenTiming* tm = c->groups[d] ? c->groups[d]->timing : nullptr;
            if (tm && tm->interval && t % tm->interval == tm->offset) due[count++] = int(d);
        }
        rc = GnssrSSRGenMergeGroupEpochs(c, exclude_count, exclude, count, due, week, seconds, merged);
    }
    if (rc != 0) return rc;
    if (!merged || !*merged) return 0;
    GnssrSSRGenEpoch* e = (*merged)->epoch;
    if (o->integrator_fixed) {
        GnssrSSRGenSatsWithIntegratorFixedRa(o, e);
        GnssrSSRGenAndSatMasks(e, o->integrator_fixed_sats);
    }
    if (o->net_fixed) {
        GnssrSSRGenSatsWithNetFixedRa(o, e);
        GnssrSSRGenAndSatMasks(e, o->net_fixed_sats);
    }
    if (o->fill_signals) return GnssrSSRGenFillSignals(o, c, e);
    return 0;
}

int GnssrSSRGenSatsWithIntegratorFixedRa(GnssrSSRGenCollectOptions* o, const GnssrSSRGenEpoch* e) {
    return sats_with_fixed_ra<false>(o, e);
}

int GnssrSSRGenSatsWithNetFixedRa(GnssrSSRGenCollectOptions* o, const GnssrSSRGenEpoch* e) {
    return sats_with_fixed_ra<true>(o, e);
}

int GnssrSSRGenAndSysSatMasks(GnssrSSRGenEpoch* e, int g, uint64_t mask) {
    if (!e || g < 0 || g >= SSRGEN_SYS) return 0;
    e->orbit_mask[g] &= mask;
    e->clock_mask[g] &= mask;
    e->hr_clock_mask[g] &= mask;
    e->code_bias_mask[g] &= mask;
    e->phase_bias_mask[g] &= mask;
    e->ra_mask[g] &= mask;
    e->sv_global_iono_mask[g] &= mask;
    e->sv_regional_iono_mask[g] &= mask;
    if (e->site_sv_iono_mask[g] & ~mask) {
        e->site_sv_iono_mask[g] &= mask;
        GnssrSSRGenSiteSvIonoChanged(e);
    }
    return 0;
}

int GnssrSSRGenAndSatMasks(GnssrSSRGenEpoch* e, const uint64_t* masks) {
    if (!e || !masks) return 0;
    for (int g = 0; g < SSRGEN_SYS; ++g) GnssrSSRGenAndSysSatMasks(e, g, masks[g]);
    return 0;
}

int GnssrSSRGenFillSignals(const GnssrSSRGenCollectOptions* o, GnssrSSRGenControl* c, GnssrSSRGenEpoch* e) {
    if (!o || !e || !e->phase_biases) return 0;
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        if (!e->phase_bias_mask[g] || !o->allowed_signals[g]) continue;
        for (uint64_t sm = e->phase_bias_mask[g]; sm; sm &= sm - 1) {
            const int slot = __builtin_ctzll(sm);
            const int sat = sat_number(g, slot);
            const GnssrSSRGenSatBias* pb = e->phase_biases[g][slot];
            if (!pb || !pb->values || !pb->mask) continue;
            const uint64_t bit = uint64_t(1) << slot;
            const GnssrSSRGenSatBias* cb =
                (e->code_biases && (e->code_bias_mask[g] & bit)) ? e->code_biases[g][slot] : nullptr;
            const uint32_t h = (cb && cb->values) ? pb->mask & cb->mask : 0;
            const GnssrSSRGenSatBias* ra = (e->ras && (e->ra_mask[g] & bit)) ? e->ras[g][slot] : nullptr;
            if (!ra || !ra->values) continue;
            const uint32_t have = h & ra->mask;
            if (!have) continue;
            int tf = 0;
            int ts = 0;
            if (!kxgnss::sig_of_bit(g, __builtin_ctz(have), &tf, &ts)) continue;
            const auto* tc = static_cast<const GnssrSSRGenCodeBias*>(cb->values[tf][ts]);
            const auto* tp = static_cast<const GnssrSSRGenPhaseBias*>(pb->values[tf][ts]);
            const auto* tr = static_cast<const GnssrSSRGenRa*>(ra->values[tf][ts]);
            if (!tc || !tp || !tr) continue;
            // Copies: the adders may write into the records the templates live in.
            const GnssrSSRGenCodeBias vc = *tc;
            const GnssrSSRGenPhaseBias vp = *tp;
            const GnssrSSRGenRa vr = *tr;
            for (uint32_t m = o->allowed_signals[g] & ~have; m; m &= m - 1) {
                int f = 0;
                int s = 0;
                if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &f, &s)) continue;
                int rc = GnssrSSRGenAddCodeBias(c, e, g, sat, f, s, &vc);
                if (rc == 0) rc = GnssrSSRGenAddPhaseBias(c, e, g, sat, f, s, &vp);
                if (rc == 0) rc = GnssrSSRGenAddRa(c, e, g, sat, f, s, &vr);
                if (rc != 0) return rc;
            }
        }
    }
    return 0;
}

int GnssrSSRGenItemEpoch(const GnssrSSRGenControl* c, const GnssrSSRGenKey* key, uint32_t week, uint32_t seconds,
                         uint32_t* out_week, double* out_seconds) {
    uint32_t interval = 0;
    uint32_t offset = 0;
    const int rc = GnssrSSRGenGetGroupTiming(c, key, &interval, &offset, nullptr);
    if (rc != 0 || interval == 0) return rc != 0 ? rc : SSRGEN_BAD_GROUP;
    // Epoch numbers before the offset count from the previous week's grid.
    int64_t w = int64_t(week) - (seconds % SSRGEN_WEEK_SECONDS < offset ? 1 : 0);
    const int64_t n = GnssrSSRGenEpochNumber(seconds % SSRGEN_WEEK_SECONDS, interval, offset);
    const GnssrSSRGenTiming* tm = GnssrSSRGenGetGroupKey(c, uint32_t(key->group) + 1);
    const int64_t per_week = tm->epochs_per_week ? tm->epochs_per_week : SSRGEN_WEEK_SECONDS / interval;
    const int64_t d = int64_t(key->epoch) - n;
    if (d > per_week / 2)
        --w;
    else if (d < -(per_week / 2))
        ++w;
    const uint64_t t = uint64_t(key->epoch) * interval + offset;
    w += int64_t(t / SSRGEN_WEEK_SECONDS);
    if (out_week) *out_week = w > 0 ? uint32_t(w) : 0;
    if (out_seconds) *out_seconds = double(t % SSRGEN_WEEK_SECONDS);
    return 0;
}

namespace {

// The refresh of filter f; with shortcuts it keeps the block and the gathered
// items it finds unchanged (*took: whether it kept either).
int states_from_epoch(GnssrSSRGenControl* c, KXFilter* f, uint32_t week, const GnssrSSRGenMergedEpoch* merged,
                      GnssrSSRGenIods** iods, KXTrackFixSet* tf, uint64_t* clock_masks, double seconds, bool shortcuts,
                      bool* took) {
    *took = false;
    if (tf) KXTrackFixResetSet(tf, int32_t(week), seconds);
    if (!f) return SSRGEN_NO_FILTER;
    // Sites of the site-satellite ionosphere.
    const GnssrSSRGenEpoch* ep = merged ? merged->epoch : nullptr;
    uint32_t sites = 0;
    if (ep && ep->site_sv_iono_present)
        for_each_sat(ep->site_sv_iono_mask, ep->site_sv_iono, [&](int, int, const GnssrSSRGenSiteTable* t) {
            if (t->bitmap && t->items && t->count > sites) sites = t->count;
        });
    // The site-satellite ionosphere block of the last refresh stays in place
    // (with its IDs) while its source and the store are unchanged: cleared
    // and added again it would come out the same but for its epochs.
    const KXFilterSiteSatBlock kept = f->site_sat_block;
    bool keep = shortcuts && ep && sites && block_kept(kept, f, *ep, sites);
    *took = keep;
    f->site_sat_block.valid = 0;
    int rc = KXFilterResetFilterIDsX(f, keep ? 1 : 0);
    if (keep && (rc != 0 || KXStatesClearHead(f->states, kept.head, kept.count, 0) != 0)) {
        KXFilterDropSiteSatIonoIds(f);  // as the reset leaves them
        keep = false;
    }
    if (rc != 0) return rc;
    if (keep) {
        // Cleared but for the block.
    } else if (f->states) {
        rc = KXStatesClear(f->states, 0);
    } else if ((rc = KXStatesNewMode(&f->states, 0)) == 0) {
        KXStatesSetValuesOnly(f->states);
    }
    if (rc != 0) return rc;
    if (!merged || !merged->epoch) return 0;
    const GnssrSSRGenEpoch& e = *merged->epoch;
    KXFilterLock(f);
    if (clock_masks) std::memset(clock_masks, 0, sizeof(uint64_t) * SSRGEN_SYS);
    Conversion cv{c, f, f->states, week, whole_seconds(seconds), seconds, {}, false, 0, 0.0};
    const KXFilterModelParameters* mp = f->model_params;
    uint32_t set = 0;
    uint16_t ids[KX_MAX_SET_IDS] = {};
    uint8_t blk[40] = {};

    // In the store's order of kinds, so that every set goes to the end of
    // its list.
    auto list_set = [&](const GnssrSSRGenValueList* l, int entry, uint32_t nids, const SetModel& m) {
        ids[0] = 1;
        return cv.add(entry, nids, ids, l->values, l->count, nullptr, 0, m, l->key, &set);
    };
    if (e.global_iono_present && e.global_iono) {
        rc = list_set(e.global_iono, 10, 0, model_of(mp ? mp->global_iono : nullptr));
        if (rc == 0) rc = KXFilterSetGlobalIonoId(f, int32_t(set));
    }
    if (rc == 0 && e.regional_tropo_present && e.regional_tropo) {
        rc = list_set(e.regional_tropo, 12, 1, model_of(mp ? mp->regional_tropo : nullptr));
        if (rc == 0) rc = KXFilterSetRegionalTropoId(f, int32_t(set));
    }
    if (rc == 0 && e.regional_datum_present && e.regional_datum) {
        rc = list_set(e.regional_datum, 30, 1, model_of(mp ? mp->regional_datum : nullptr));
        if (rc == 0) rc = KXFilterSetRegionalDatumId(f, int32_t(set));
    }
    // Satellite ionosphere sets, re-referenced to their item epoch less the
    // group's ionosphere age.
    auto iono_sets = [&](const uint64_t* masks, GnssrSSRGenValueList*** tab, int entry, bool regional) {
        if (rc != 0) return;
        for_each_sat(masks, tab, [&](int g, int slot, const GnssrSSRGenValueList* l) {
            if (rc != 0) return;
            uint32_t n = 0;
            if (regional) ids[n++] = 0;
            ids[n++] = uint16_t(g);
            ids[n++] = uint16_t(sat_number(g, slot));
            std::memset(blk, 0, sizeof blk);
            rc = cv.add(entry, n, ids, l->values, l->count, blk, 40, SetModel{}, l->key, &set);
            if (rc == 0)
                rc = regional ? KXFilterSetSatRegionalIonoId(f, g, slot, int32_t(set))
                              : KXFilterSetSatGlobalIonoId(f, g, slot, int32_t(set));
            if (rc != 0) return;
            uint32_t iv = 0;
            uint32_t off = 0;
            uint16_t age = 0;
            uint32_t iw = 0;
            double is = 0.0;
            if (GnssrSSRGenGetGroupTiming(c, &l->key, &iv, &off, &age) != 0 || !cv.item_epoch(l->key, &iw, &is)) return;
            if (age) is -= age;
            const KXStateSet* ss = KXStatesGetSet(cv.s, set);
            const KXStateDef& d = cv.s->defs[ss->definition];
            if (d.model_func && d.model_func <= DynArrCount(cv.s->funcs)) {
                const KXModelFuncs& fn = cv.s->funcs[d.model_func - 1];
                // The ephemeris collection the owner handed over; rounding for
                // groups of an interval below 2 s.
                KXReRefParams params{reinterpret_cast<Eph_Gnss_Ctls*>(c->eph_context), iv < 2 ? 1 : 0};
                if (fn.reref) fn.reref(cv.s, set, int(iw), &params, fn.reref_user, is);
            }
        });
    };
    iono_sets(e.sv_global_iono_mask, e.sv_global_iono_present ? e.sv_global_iono : nullptr, 13, false);

    // Orbit, clock and high-rate clock sets; the first two carry their
    // issue of data in block B.
    auto item_sets = [&](uint8_t present, const uint64_t* masks, auto*** tab, int entry, int model_slot, auto set_id) {
        if (rc != 0 || !present) return;
        const SetModel mdl = sat_model_of(mp, model_slot);
        for_each_sat(masks, tab, [&](int g, int slot, const auto* it) {
            if (rc != 0) return;
            ids[0] = uint16_t(g);
            ids[1] = uint16_t(sat_number(g, slot));
            uint8_t b[24];
            const uint32_t blen = item_block(*it, b);
            rc = cv.add(entry, 2, ids, item_values(*it), item_count(*it), blen ? b : nullptr, blen, mdl, it->key, &set);
            if (rc == 0) rc = set_id(f, g, slot, int32_t(set));
        });
    };
    item_sets(e.orbit_present, e.orbit_mask, e.orbits, 1, KXF_SATMODEL_ORBIT, KXFilterSetSatOrbitId);
    item_sets(e.clock_present, e.clock_mask, e.clocks, 2, KXF_SATMODEL_CLOCK, KXFilterSetSatClockId);
    item_sets(e.hr_clock_present, e.hr_clock_mask, e.hr_clocks, 3, KXF_SATMODEL_HR_CLOCK, KXFilterSetSatHrClockId);
    auto sig_ids = [](uint16_t* out, int g, int slot, int fr, int sg) {
        out[0] = uint16_t(g);
        out[1] = uint16_t(sat_number(g, slot));
        out[2] = uint16_t(fr);
        out[3] = uint16_t(sg);
    };
    if (rc == 0 && e.code_bias_present)
        rc = add_bias_sets<GnssrSSRGenCodeBias>(
            cv, e.code_bias_mask, e.code_biases, 4, 4, false,
            [](const GnssrSSRGenCodeBias& v, double* val, uint8_t(&)[24], uint32_t* blen) {
                *val = v.bias;
                *blen = 0;
            },
            sig_ids,
            [&](int g, int slot, int fr, int sg, uint32_t s) {
                return KXFilterSetSatCodeBiasId(f, g, slot, fr, sg, int32_t(s));
            });
    if (rc == 0 && e.phase_bias_present)
        rc = add_bias_sets<GnssrSSRGenPhaseBias>(
            cv, e.phase_bias_mask, e.phase_biases, 6, 4, false,
            [](const GnssrSSRGenPhaseBias& v, double* val, uint8_t(&)[24], uint32_t* blen) {
                *val = v.bias;
                *blen = 0;
            },
            sig_ids,
            [&](int g, int slot, int fr, int sg, uint32_t s) {
                return KXFilterSetSatPhaseBiasId(f, g, slot, fr, sg, int32_t(s));
            });
    if (rc == 0 && e.ra_present)
        rc = add_bias_sets<GnssrSSRGenRa>(
            cv, e.ra_mask, e.ras, 9, 5, true,
            [](const GnssrSSRGenRa& v, double* val, uint8_t(&b)[24], uint32_t* blen) {
                *val = v.value;
                ra_block(b, v);
                *blen = 24;
            },
            [](uint16_t* out, int g, int slot, int fr, int sg) {
                out[0] = 1;
                out[1] = uint16_t(g);
                out[2] = uint16_t(sat_number(g, slot));
                out[3] = uint16_t(fr);
                out[4] = uint16_t(sg);
            },
            [&](int g, int slot, int fr, int sg, uint32_t s) {
                return KXFilterSetSatRaId(f, g, slot, fr, sg, int32_t(s));
            });
    iono_sets(e.sv_regional_iono_mask, e.sv_regional_iono_present ? e.sv_regional_iono : nullptr, 14, true);

    const GnssrSSRGenSiteTable* st = e.site_tropo_present ? e.site_tropo : nullptr;
    if (rc == 0 && st && st->bitmap && st->items) {
        const SetModel m = model_of(mp ? mp->site_tropo : nullptr);
        for (uint32_t k = 0; rc == 0 && k < st->count; ++k) {
            const auto* l = static_cast<const GnssrSSRGenValueList*>(st->items[k]);
            if (!(st->bitmap[k / 64] >> (k % 64) & 1) || !l) continue;
            ids[0] = 1;
            ids[1] = uint16_t(k + 1);
            rc = cv.add(24, 2, ids, l->values, l->count, nullptr, 0, m, l->key, &set);
            if (rc == 0) rc = KXFilterSetSiteTropoId(f, int(k), int32_t(set));
        }
    }
    // Site-satellite ionosphere: sites outer, satellites inner (store order).
    KXFilterSiteSatBlock made{};
    bool fresh = true;
    if (rc == 0 && sites) {
        bool gathered_kept = false;
        rc = site_iono_sets(cv, e, sites, tf, keep ? &kept : nullptr, &made, &fresh, shortcuts, &gathered_kept);
        *took = *took || gathered_kept;
    } else if (keep) {
        KXStatesDropTail(f->states, kept.head, kept.count);
        KXFilterDropSiteSatIonoIds(f);
    }
    // Phase-bias marks of the site troposphere, when no site-satellite
    // ionosphere marked the sites.
    if (rc == 0 && st && tf && (tf->flags & 1) && !(tf->flags & 2) && e.phase_bias_present && st->bitmap && st->items) {
        for (uint32_t k = 0; k < st->count; ++k) {
            if (!(st->bitmap[k / 64] >> (k % 64) & 1) || !st->items[k]) continue;
            for_each_sat(e.phase_bias_mask, e.phase_biases, [&](int g, int slot, const GnssrSSRGenSatBias* b) {
                const int sat = sat_number(g, slot);
                tf->flags |= 4;
                KXTrackFixAddSat(tf, k, g, sat, 0.0, 0.0, 0.0, 0.0);
                for (uint32_t m = b->mask; m; m &= m - 1) {
                    int fr = 0;
                    int sg = 0;
                    if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &fr, &sg)) continue;
                    KXTrackFixSetTracked(tf, k, g, sat, fr, sg, 1);
                    KXTrackFixSetFixed(tf, k, g, sat, fr, sg, 1);
                }
            });
        }
    }
    if (rc == 0 && iods) {
        if (e.orbit_present)
            for_each_sat(e.orbit_mask, e.orbits,
                         [&](int g, int slot, const GnssrSSRGenOrbit* it) { iods[g][slot].orbit = uint16_t(it->iod); });
        if (e.clock_present)
            for_each_sat(e.clock_mask, e.clocks, [&](int g, int slot, const GnssrSSRGenClock* it) {
                iods[g][slot].clock = uint16_t(it->iod);
                if (!e.orbit_present || !(e.orbit_mask[g] >> slot & 1))
                    iods[g][slot].orbit = uint16_t(g == 0 ? (it->iod & 0xFF) : it->iod);
            });
    }
    if (rc == 0 && clock_masks && e.clock_present)
        for (int g = 0; g < SSRGEN_SYS; ++g)
            if (e.clock_mask[g]) clock_masks[g] = e.clock_mask[g];
    // The block as the next refresh may keep it, with the counters it ends
    // at, marked in the store for its snapshots.
    made.kept += kept.kept;
    if (rc == 0 && made.valid) {
        KXStatesMarkTail(f->states, made.head, made.count, fresh ? 1 : 0);
        const KXStatesChanges& ch = f->states->layout_changes;
        made.serial = ch.serial;
        made.layout = ch.layout;
        made.reshape = ch.reshape;
        made.content = ch.content;
        made.ids_changes = f->ids_changes;
    } else {
        made.valid = 0;
        KXStatesMarkTail(f->states, 0, 0, 0);
    }
    f->site_sat_block = made;
    KXFilterUnlock(f);
    return rc;
}

// The twin filter as f is for a refresh: its store's definitions,
// descriptors and modes, the state-type flags, definition index and index
// settings; nothing of a block it may keep.
bool mirror_filter(KXFilter* twin, const KXFilter* f) {
    KXStates* t = twin->states;
    const KXStates* s = f->states;
    if (!t || !s || !twin->flags || !f->flags || !twin->def_index || !f->def_index) return false;
    if (s->values_only)
        KXStatesSetValuesOnly(t);
    else
        KXStatesClearValuesOnly(t);
    t->mode = uint8_t((t->mode & ~2u) | (s->mode & 2u));
    t->keep_initial = s->keep_initial;
    // Copied again only when they changed (the checks of a steady flow
    // allocate nothing for them).
    auto same = [](const auto* a, const auto* b) {
        const uint32_t n = DynArrCount(a);
        return n == DynArrCount(b) && (!n || std::memcmp(a, b, sizeof *a * n) == 0);
    };
    if ((!t->defs_owned || t->shared || !same(t->defs, s->defs) || !same(t->def_data, s->def_data)) &&
        KXStatesCopyDefinitions(t, s) != 0)
        return false;
    if ((!t->funcs_owned || t->shared || !same(t->funcs, s->funcs)) && KXStatesCopyModelFuncs(t, s) != 0) return false;
    *twin->flags = *f->flags;
    *twin->def_index = *f->def_index;
    twin->nondisp_capacity = f->nondisp_capacity;
    twin->iono_capacity = f->iono_capacity;
    twin->obs_term_capacity = f->obs_term_capacity;
    twin->kind_b_keep = f->kind_b_keep;
    twin->kind_b_sat_keep = f->kind_b_sat_keep;
    twin->sat_keep_level = f->sat_keep_level;
    twin->site_sat_block = KXFilterSiteSatBlock{};
    twin->ids_source = KXFilterIdsSource{};
    return true;
}

// The refresh just made with a shortcut against the same refresh the general
// way on the side (marks: the track-fix set as it was before the refresh).
void check_refresh(GnssrSSRGenControl* c, uint32_t week, const GnssrSSRGenMergedEpoch* merged, KXTrackFixSet* tf,
                   KXTrackFixSet* marks, double seconds, int rc) {
    const KXFilter* f = c->filter;
    KXFilter*& twin = kxshortcuts::refresh_twin();
    if ((!twin && KXFilterNewFilterX(&twin, "check", nullptr, 1) != 0) || !mirror_filter(twin, f)) {
        KXShortcutsCheck("generator refresh", "no twin filter to refresh the general way");
        return;
    }
    twin->model_params = f->model_params;  // borrowed: the sets' models are the generator's
    bool took = false;
    const int general = states_from_epoch(c, twin, week, merged, nullptr, marks, nullptr, seconds, false, &took);
    twin->model_params = nullptr;
    std::string diff;
    auto add = [&](const char* part, const std::string& d) {
        if (!d.empty()) diff += (diff.empty() ? "" : "; ") + std::string(part) + d;
    };
    if (general != rc) add("result ", std::to_string(rc) + " != " + std::to_string(general));
    add("store: ", KXStatesDiff(f->states, twin->states));
    if (kxshortcuts::index_from_store(f)) add("index: ", KXFilterIdsDiff(f, twin));
    if (tf && marks) add("track-fix marks: ", KXTrackFixMarksDiff(tf, marks));
    KXShortcutsCheck("generator refresh", diff);
}

}  // namespace

int GnssrSSRGenStatesFromEpoch(GnssrSSRGenControl* c, uint32_t week, const GnssrSSRGenMergedEpoch* merged,
                               GnssrSSRGenIods** iods, KXTrackFixSet** trackfix, uint64_t* clock_masks,
                               double seconds) {
    if (!c) return SSRGEN_NULL_CONTROL;
    GnssrSSRGenCheckOwnerLock(c, "the generator's refresh");
    KXTrackFixSet* tf = trackfix ? *trackfix : nullptr;
    const bool shortcuts = KXShortcutsOn() != 0;
    const bool verify = shortcuts && KXShortcutsVerifying() && c->filter && c->filter->states;
    // The marks before the refresh, for the general way on the side.
    KXTrackFixSet* marks = nullptr;
    if (verify && tf) {
        marks = kxshortcuts::marks_twin();
        if (KXTrackFixCopySet(&marks, tf) == 0) {
            marks->flags = tf->flags;
            marks->ready = tf->ready;
        }
        kxshortcuts::marks_twin() = marks;
    }
    bool took = false;
    const int rc = states_from_epoch(c, c->filter, week, merged, iods, tf, clock_masks, seconds, shortcuts, &took);
    if (verify && took) check_refresh(c, week, merged, tf, marks, seconds, rc);
    return rc;
}

int GnssrSSRGenGetBiasSignalMasks(GnssrSSRGenControl*, const GnssrSSRGenMergedEpoch* merged, uint32_t** code,
                                  uint32_t** phase, const uint64_t* sats) {
    if (!merged || !merged->epoch || !code || !phase || !sats) return 0;
    const GnssrSSRGenEpoch& e = *merged->epoch;
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (uint64_t m = sats[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            if (slot >= GNSS_SAT_COUNT[g]) continue;
            code[g][slot] = 0;
            phase[g][slot] = 0;
            if (e.code_bias_present && e.code_biases && e.code_biases[g][slot])
                code[g][slot] = e.code_biases[g][slot]->mask;
            if (e.phase_bias_present && e.phase_biases && e.phase_biases[g][slot])
                phase[g][slot] = e.phase_biases[g][slot]->mask;
        }
    return 0;
}
