// Model setup of a filter's store, the filter-ID rebuild from its sets and
// the removal of old sets.
#include "ssr_filter/kx_filter_setup.h"

#include <cmath>
#include <cstring>
#include <string>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_filter_ids_internal.h"
#include "kx_shortcuts_internal.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_model_rows.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_shortcuts.h"
#include "system/tlw_sys_guard.h"

namespace {

enum Model : uint8_t {
    M_NONE,
    M_GLOBAL_IONO,
    M_REGIONAL_TROPO,
    M_SATTYPE_0,
    M_SATTYPE_1,
    M_SATTYPE_2,
    M_SAT_IONO,
    M_REGION_SAT_IONO,
    M_SITE_TROPO,
    M_SITE_IONO,
    M_ANT_PCV,
    M_ANT_PCV_2,
    M_ANT_GDV,
    M_ANT_CNV,
    M_DATUM,
};

// Rows whose layout depends on the holder beyond their model slot.
enum Special : uint8_t { S_NONE, S_REGIONAL_TROPO, S_ORBIT, S_CODE_BIAS, S_PHASE_BIAS, S_SITE_SAT_IONO };

constexpr uint32_t types(std::initializer_list<int> t) {
    uint32_t m = 0;
    for (int v : t) m |= 1u << v;
    return m;
}

struct Row {
    int flag;  // -1: always
    uint8_t c, sc, ssc;
    Model model;
    uint32_t accepted;  // model types taken, 0 = any
    uint8_t ids;
    int8_t blk;  // -1: the record's first integer
    uint8_t kind;
    uint8_t width;
    KXModelPair pair;
    KXModelRow row;
    bool user;  // the model object is the design row's user data
    bool per_set;
    uint8_t entry;
    Special special;
};

constexpr auto GM = KXPAIR_GAUSS_MARKOV;
constexpr auto PL = KXPAIR_PLAIN;

// clang-format off
const Row kRows[] = {
    {0,  2, 1, 0,  M_GLOBAL_IONO,     types({4}),          0, -1, 4, 16, GM, KXROW_GLOBAL_IONO,         true,  false, 10, S_NONE},
    {4,  3, 2, 0,  M_REGIONAL_TROPO,  types({2, 3, 4}),    1, -1, 4, 16, GM, KXROW_REGIONAL_TROPO_POLY, false, true,  12, S_REGIONAL_TROPO},
    {8,  5, 8, 0,  M_SATTYPE_0,       0,                   3, -1, 1, 8,  PL, KXROW_SAT_TYPE_ANTENNA,    true,  false, 41, S_NONE},
    {7,  5, 7, 0,  M_SATTYPE_1,       0,                   3, -1, 1, 8,  PL, KXROW_SAT_TYPE_ANTENNA,    true,  false, 42, S_NONE},
    {10, 5, 7, 1,  M_SATTYPE_2,       0,                   2, -1, 1, 8,  PL, KXROW_SAT_TYPE_ANTENNA,    true,  false, 43, S_NONE},
    {12, 11, 3, 0, M_NONE,            0,                   2, 3,  4, 16, GM, KXROW_ORBIT,               false, false, 1,  S_ORBIT},
    {13, 11, 4, 0, M_NONE,            0,                   2, 1,  4, 16, GM, KXROW_SAT_CLOCK,           false, false, 2,  S_NONE},
    {14, 11, 4, 1, M_NONE,            0,                   2, 1,  4, 16, GM, KXROW_SAT_CLOCK,           false, false, 3,  S_NONE},
    {17, 11, 5, 0, M_NONE,            0,                   4, 1,  4, 16, GM, KXROW_SAT_BIAS,            false, false, 4,  S_CODE_BIAS},
    {18, 11, 5, 1, M_NONE,            0,                   4, 1,  1, 8,  PL, KXROW_SAT_BIAS,            false, false, 5,  S_NONE},
    {19, 11, 6, 0, M_NONE,            0,                   4, 1,  4, 16, GM, KXROW_SAT_BIAS,            false, false, 6,  S_PHASE_BIAS},
    {-1, 11, 9, 0, M_NONE,            0,                   5, 1,  1, 8,  PL, KXROW_AMBIGUITY,           false, false, 9,  S_NONE},
    {20, 11, 6, 1, M_NONE,            0,                   4, 2, 12, 16, KXPAIR_GAUSS_MARKOV_PAIRS, KXROW_SAT_BIAS_PAIR, false, true, 7, S_NONE},
    {15, 11, 1, 0, M_SAT_IONO,        0,                   2, -1, 4, 16, GM, KXROW_SAT_GLOBAL_IONO,     true,  true,  13, S_NONE},
    {16, 12, 1, 0, M_REGION_SAT_IONO, 0,                   3, -1, 4, 16, GM, KXROW_SAT_REGIONAL_IONO,   true,  true,  14, S_NONE},
    {51, 7, 6, 1,  M_NONE,            0,                   4, 1,  1, 8,  PL, KXROW_TYPE_PHASE_BIAS_1,   false, false, 48, S_NONE},
    {53, 7, 6, 2,  M_NONE,            0,                   4, 1,  1, 8,  PL, KXROW_TYPE_PHASE_BIAS_2,   false, false, 49, S_NONE},
    {50, 7, 5, 3,  M_NONE,            0,                   4, 1,  1, 8,  PL, KXROW_TYPE_CODE_BIAS,      false, false, 50, S_NONE},
    {58, 17, 4, 0, M_NONE,            0,                   2, 1,  7, 16, KXPAIR_RANDOM_WALK, KXROW_RECEIVER_CLOCK, false, false, 15, S_NONE},
    {59, 17, 4, 2, M_NONE,            0,                   3, 1,  7, 16, KXPAIR_RANDOM_WALK, KXROW_RECEIVER_CLOCK, false, false, 16, S_NONE},
    {61, 17, 5, 0, M_NONE,            0,                   5, 1,  7, 16, KXPAIR_RANDOM_WALK, KXROW_RECEIVER_BIAS,  false, false, 25, S_NONE},
    {63, 17, 6, 0, M_NONE,            0,                   5, 1,  7, 16, KXPAIR_RANDOM_WALK, KXROW_RECEIVER_BIAS,  false, false, 27, S_NONE},
    {62, 17, 5, 2, M_NONE,            0,                   5, 1,  1, 8,  PL, KXROW_RECEIVER_GPS_BIAS,   false, false, 26, S_NONE},
    {60, 17, 9, 0, M_NONE,            0,                   5, 1,  1, 8,  PL, KXROW_AMBIGUITY,           false, false, 19, S_NONE},
    {69, 22, 12, 0, M_NONE,           0,                   6, 1,  4, 16, GM, KXROW_RECEIVER_SAT_BIAS,   false, false, 35, S_NONE},
    {70, 22, 12, 1, M_NONE,           0,                   6, 1,  4, 16, GM, KXROW_RECEIVER_SAT_BIAS,   false, false, 36, S_NONE},
    {67, 22, 5, 0, M_NONE,            0,                   6, 1,  1, 8,  PL, KXROW_RECEIVER_SAT_BIAS,   false, false, 38, S_NONE},
    {68, 22, 6, 0, M_NONE,            0,                   6, 1,  1, 8,  PL, KXROW_RECEIVER_SAT_BIAS,   false, false, 39, S_NONE},
    {72, 17, 5, 1, M_NONE,            0,                   4, 1,  1, 8,  PL, KXROW_RECEIVER_IFB,        false, false, 40, S_NONE},
    {43, 15, 10, 4, M_NONE,           0,                   2, 3,  7, 16, KXPAIR_RANDOM_WALK_HOLD, KXROW_SITE_POS, false, false, 23, S_NONE},
    {43, 15, 10, 3, M_NONE,           0,                   2, 3,  1, 8,  PL, KXROW_SITE_POS,            false, false, 22, S_NONE},
    {43, 15, 10, 2, M_NONE,           0,                   2, 3,  4, 16, GM, KXROW_SITE_POS,            false, false, 20, S_NONE},
    {43, 15, 10, 1, M_NONE,           0,                   2, 3,  1, 8,  PL, KXROW_SITE_POS,            false, false, 21, S_NONE},
    {64, 22, 13, 0, M_NONE,           0,                   6, 1,  1, 8,  PL, KXROW_AMBIGUITY,           false, false, 18, S_NONE},
    {45, 15, 2, 0, M_SITE_TROPO,      types({0, 1, 3, 6, 7}), 2, -1, 4, 16, GM, KXROW_SITE_TROPO,       false, false, 24, S_NONE},
    {47, 15, 1, 0, M_SITE_IONO,       types({1, 2}),       2, -1, 4, 16, GM, KXROW_SITE_IONO,           true,  false, 45, S_NONE},
    {46, 20, 1, 0, M_NONE,            0,                   4, 1,  4, 16, GM, KXROW_SITE_SAT_IONO,       false, false, 17, S_SITE_SAT_IONO},
    {46, 20, 1, 1, M_NONE,            0,                   4, 1,  4, 16, GM, KXROW_SITE_SAT_IONO,       false, false, 46, S_SITE_SAT_IONO},
    {26, 16, 7, 0, M_ANT_PCV,         0,                   3, -1, 1, 8,  PL, KXROW_ANTENNA,             true,  false, 32, S_NONE},
    {27, 16, 7, 1, M_ANT_PCV_2,       0,                   3, -1, 1, 8,  PL, KXROW_ANTENNA,             true,  false, 33, S_NONE},
    {28, 16, 8, 0, M_ANT_GDV,         0,                   3, -1, 1, 8,  PL, KXROW_ANTENNA,             true,  false, 31, S_NONE},
    {29, 16, 17, 0, M_ANT_CNV,        0,                   3, -1, 1, 8,  PL, KXROW_ANTENNA,             true,  false, 34, S_NONE},
    {2,  3, 14, 0, M_DATUM,           0,                   1, -1, 1, 8,  PL, KXROW_DATUM,               false, false, 30, S_NONE},
};
// clang-format on

const KXFIntFloatModel* record_of(const KXFilterModelParameters* p, Model m) {
    if (!p) return nullptr;
    auto sat = [&](int slot) { return p->sat ? p->sat[slot] : nullptr; };
    auto sat_type = [&](int slot) { return p->sat_type ? p->sat_type[slot] : nullptr; };
    switch (m) {
        case M_GLOBAL_IONO: return p->global_iono;
        case M_REGIONAL_TROPO: return p->regional_tropo;
        case M_SATTYPE_0: return sat_type(0);
        case M_SATTYPE_1: return sat_type(1);
        case M_SATTYPE_2: return sat_type(2);
        case M_SAT_IONO: return sat(KXF_SATMODEL_IONO);
        case M_REGION_SAT_IONO: return sat(KXF_SATMODEL_REGION_IONO);
        case M_SITE_TROPO: return p->site_tropo;
        case M_SITE_IONO: return p->site_iono;
        case M_ANT_PCV: return p->ant_pcv;
        case M_ANT_PCV_2: return p->ant_pcv_2;
        case M_ANT_GDV: return p->ant_gdv;
        case M_ANT_CNV: return p->ant_cnv;
        case M_DATUM: return p->regional_datum;
        default: return nullptr;
    }
}

uint32_t model_type_of(const KXFIntFloatModel* rec) {
    const KXMDL_Model* m = KXFilterModelObject(rec);
    return m ? m->type : rec->model_type;
}

// Count carried by a satellite bias model object (its third 32-bit word).
uint32_t bias_object_count(const KXFIntFloatModel* rec) {
    uint32_t n = 0;
    std::memcpy(&n, static_cast<const uint8_t*>(rec->model) + 8, sizeof n);
    return n;
}

int register_row(KXFilter* f, const Row& r, uint8_t** scratch) {
    KXStates* s = f->states;
    const KXFilterModelParameters* p = f->model_params;
    Row row = r;
    const KXFIntFloatModel* rec = record_of(p, r.model);
    if (r.model != M_NONE) {
        if (!rec) return 0;
        const uint32_t type = model_type_of(rec);
        if (r.accepted && (type > 31 || !(r.accepted >> type & 1))) return KXMDL_BAD_TYPE;
        row.blk = int8_t(0);
    }
    uint32_t blk = row.blk >= 0 ? uint32_t(row.blk) : 0;
    if (rec) blk = (rec->int_count && rec->ints && rec->ints[0] > 0) ? uint32_t(rec->ints[0]) : 0;
    bool attach = rec != nullptr;
    const KXFIntFloatModel* sat_rec = nullptr;
    switch (r.special) {
        case S_REGIONAL_TROPO:
            if (model_type_of(rec) == 4) row.row = KXROW_REGIONAL_TROPO;
            break;
        case S_ORBIT:
            sat_rec = p && p->sat ? p->sat[KXF_SATMODEL_ORBIT] : nullptr;
            if (sat_rec && sat_rec->model_type != 0) row.row = KXROW_ORBIT_ALT;
            break;
        case S_CODE_BIAS:
        case S_PHASE_BIAS:
            sat_rec = p && p->sat ? p->sat[r.special == S_CODE_BIAS ? KXF_SATMODEL_CODE_BIAS : KXF_SATMODEL_PHASE_BIAS]
                                  : nullptr;
            if (sat_rec && sat_rec->model && !sat_rec->model_owned) {
                blk = bias_object_count(sat_rec) + 1;
                row.kind = 1;
                row.width = 8;
                row.pair = PL;
                row.row = KXROW_SAT_BIAS_POLY;
                row.per_set = r.special == S_PHASE_BIAS;
            } else {
                row.per_set = false;
            }
            break;
        case S_SITE_SAT_IONO: row.kind = (p && p->site_sat_iono && p->site_sat_iono->model_type != 0) ? 7 : 4; break;
        default: break;
    }

    const KXModelPairFuncs pair = KXModelPairOf(row.pair);
    const KXModelRowFuncs fn = KXModelRowOf(row.row);
    KXModelFuncs desc{};
    desc.init = pair.init;
    desc.time_update = pair.time_update;
    desc.design_row = fn.row;
    if (row.user && rec) {
        desc.row_user = rec->model;
        desc.model = KXFilterModelObject(rec);
        if (row.row == KXROW_SAT_GLOBAL_IONO || row.row == KXROW_SAT_REGIONAL_IONO) {
            desc.reref = fn.reref;
            desc.reref_user = rec->model;
        }
    }
    uint32_t func = 0;
    int rc = KXStatesAddModelFunc(s, &desc, &func);
    if (rc != 0) return rc;
    uint32_t len = 0;
    if (attach) {
        rc = KXFilterSerializeIntFloatModel(rec, scratch);
        if (rc != 0) return rc;
        len = DynArrCount(*scratch);
    }
    uint32_t def = 0;
    rc = KXStatesAddDefinitionX(s, r.c, r.sc, r.ssc, r.ids, blk, 0, 0, 0, row.kind, len, len ? *scratch : nullptr,
                                row.width, func, &def, row.per_set ? 1u : 0u);
    if (rc != 0) return rc;
    f->def_index->entry[r.entry] = int32_t(def);
    return 0;
}

inline bool sat_ok(int g, int sat) {
    return g >= 0 && g < GNSS_SYS_COUNT && sat >= GNSS_FIRST_PRN[g] && sat - GNSS_FIRST_PRN[g] < GNSS_SAT_COUNT[g];
}

// Only for a satellite that sat_ok accepted.
inline int slot_of(int g, int sat) { return sat - GNSS_FIRST_PRN[(g >= 0 && g < GNSS_SYS_COUNT) ? g : 0]; }

void progress_to(int32_t* progress, int32_t v) {
    if (progress) *progress = v;
}

// The clear's settings of what it keeps, as the rebuild source holds them.
void keep_settings(const KXFilter* f, uint32_t* keep) {
    keep[0] = f->sat_keep_level;
    keep[1] = f->kind_b_keep;
    keep[2] = f->kind_b_sat_keep;
}

// Whether a rebuild from the store now would make the index the filter
// holds: the last rebuild read this store's sets 1 .. count straight from a
// one-pass copy; since then the store was only added to (no set released or
// changed, no table replaced) up to a one-pass copy of as many sets, each
// record keeping its definition and identifiers, and nothing after that copy;
// the index was not changed since and would be cleared the same way. The
// rebuild reads nothing of the store but its list and each set's definition
// and identifiers (the definitions are the same: replacing them counts as a
// reshape), and clearing and filling the index it made again gives the same
// index. The list is checked once more as the copy leaves it.
bool index_current(const KXFilter* f, const KXStates* s) {
    const KXFilterIdsSource& v = f->ids_source;
    const KXStatesChanges& c = s->layout_changes;
    if (v.store != s || !v.count || v.serial != c.serial || v.ids_changes != f->ids_changes) return false;
    if (c.copied.count != v.count || !c.copied.same || c.copied.layout != c.layout ||
        c.copied.reshape_before != v.reshape)
        return false;
    if (s->pool->used_head != 1 || s->pool->used_tail != v.count || s->taken_span != v.count) return false;
    uint32_t keep[3];
    keep_settings(f, keep);
    return keep[0] == v.keep[0] && keep[1] == v.keep[1] && keep[2] == v.keep[2];
}

// The source of an index just made from the store (every entry made): kept
// when the store is as a one-pass copy left it, else none.
void note_source(KXFilter* f, const KXStates* s) {
    const KXStatesChanges& c = s->layout_changes;
    f->ids_source = KXFilterIdsSource{};
    if (!c.copied.count || c.copied.layout != c.layout) return;
    KXFilterIdsSource& v = f->ids_source;
    v.store = s;
    v.serial = c.serial;
    v.reshape = c.reshape;
    v.ids_changes = f->ids_changes;
    v.count = c.copied.count;
    keep_settings(f, v.keep);
}

// Index entry of a set's kind and identifiers, without creating anything;
// null when the index has none.
int32_t* entry_of(KXFilter* f, const KXStateDef& d, const KXStateSet& set) {
    KXFilterIDs* ids = f->ids;
    if (!ids) return nullptr;
    const uint8_t c = d.category;
    const uint8_t sc = d.sub_category;
    if (c == 2) {
        if (!ids->global) return nullptr;
        return sc == 1 ? &ids->global->iono : sc == 2 ? &ids->global->tropo : nullptr;
    }
    if (c == 3) {
        if (!ids->regional) return nullptr;
        return sc == 1    ? &ids->regional->iono
               : sc == 2  ? &ids->regional->tropo
               : sc == 14 ? &ids->regional->datum
                          : nullptr;
    }
    if (c != 11 && c != 12) return nullptr;
    // Satellite words: (1, 2), or (2, 3) for reference ambiguities and the
    // region-satellite ionosphere.
    const bool shifted = c == 12 || sc == 9;
    const uint32_t w = shifted ? 1 : 0;
    if (set.id_count < w + 2) return nullptr;
    const int g = set.ids[w];
    const int sat = set.ids[w + 1];
    if (!sat_ok(g, sat) || !ids->sats || !ids->sats->table) return nullptr;
    KXFilterSatIds* r = ids->sats->table[g][slot_of(g, sat)];
    if (!r) return nullptr;
    if (c == 12) return sc == 1 ? &r->reg_iono : nullptr;
    auto sig = [&](int32_t** rows, uint32_t fw) -> int32_t* {
        if (!rows || set.id_count < fw + 2) return nullptr;
        const int fr = set.ids[fw];
        const int sg = set.ids[fw + 1];
        return kxgnss::valid_sig(g, fr, sg) ? &rows[fr][sg] : nullptr;
    };
    auto frq = [&](int32_t* row) -> int32_t* {
        if (!row || set.id_count < 3) return nullptr;
        const int fr = set.ids[2];
        return fr < GNSS_FRQ_COUNT[g] ? &row[fr] : nullptr;
    };
    switch (sc) {
        case 1: return &r->sat_iono;
        case 3: return &r->orbit;
        case 4: return d.sub_sub_category == 0 ? &r->clock : d.sub_sub_category == 1 ? &r->hr_clock : nullptr;
        case 5: return sig(d.sub_sub_category == 0 ? r->code_bias : r->code_bias2, 2);
        case 6: return sig(d.sub_sub_category == 0 ? r->phase_bias : r->phase_bias2, 2);
        case 7: return frq(r->frq_pcv);
        case 8: return frq(r->frq_gdv);
        case 9: return sig(r->ref_amb, 3);
        default: return nullptr;
    }
}

// The index a skipped rebuild kept against one rebuilt in full on the side
// from the same store. Only for a filter whose clear keeps nothing (see
// kxshortcuts::index_from_store): else the rebuild's index holds what the
// filter's history left, which the twin has not.
void check_index(const KXFilter* f) {
    if (!kxshortcuts::index_from_store(f)) return;
    KXFilter*& twin = kxshortcuts::index_twin();
    if (!twin && KXFilterNewFilterX(&twin, "check", nullptr, 1) != 0) {
        KXShortcutsCheck("filter-ID index", "no twin filter to rebuild the index on");
        return;
    }
    KXStates* own = twin->states;
    twin->states = f->states;  // borrowed for the rebuild
    twin->sat_keep_level = f->sat_keep_level;
    twin->kind_b_keep = f->kind_b_keep;
    twin->kind_b_sat_keep = f->kind_b_sat_keep;
    twin->ids_source = KXFilterIdsSource{};
    const int rc = KXFilterFilterIDsFromStatesX(twin, 1, nullptr);
    twin->ids_source = KXFilterIdsSource{};
    twin->states = own;
    KXShortcutsCheck("filter-ID index",
                     rc != 0 ? "the general way failed: " + std::to_string(rc) : KXFilterIdsDiff(f, twin));
}

}  // namespace

int KXFilterSetupModels(KXFilter* f) {
    if (!f || !f->flags || !f->def_index) return KXFILTER_NO_STATES;
    if (!f->states) {
        const int rc = KXStatesNewMode(&f->states, 0);
        if (rc != 0) return rc;
    }
    uint8_t* scratch = nullptr;
    int rc = 0;
    for (const Row& r : kRows) {
        if (r.flag >= 0 && !f->flags->flag[r.flag]) continue;
        if (KXStatesFindDefinition(f->states->defs, r.c, r.sc, r.ssc, 0, nullptr)) continue;
        if ((rc = register_row(f, r, &scratch)) != 0) break;
    }
    DynArrFreeT(&scratch);
    if (rc != 0) return rc;
    ++f->def_index->entry[0];
    return 0;
}

int KXFilterFilterIDsFromStatesX(KXFilter* f, int locked, int32_t* progress) {
    if (!f || !f->states || !f->states->pool) return KXFILTER_NO_STATES;
    progress_to(progress, 102000);
    KXStates* s = f->states;
    TLWWriteGuard flock(f->lock, kTLWDeferLock);
    TLWReadGuard slock(s->lock, kTLWDeferLock);
    if (!locked) {
        if (f->lock) (void)flock.lock();
        progress_to(progress, 102001);
        if (s->lock) (void)slock.lock();
    }
    progress_to(progress, 102002);
    if (KXShortcutsOn() && index_current(f, s)) {
        note_source(f, s);
        ++f->ids_rebuilds_skipped;
        if (!locked) {
            slock.unlock();
            flock.unlock();
        }
        progress_to(progress, 102802);
        if (KXShortcutsVerifying()) check_index(f);
        return 0;
    }
    KXFilterResetFilterIDs(f);
    progress_to(progress, 102100);
    // An entry not made for want of memory leaves the index without a
    // source; a signal outside the tables is refused by every rebuild alike.
    bool failed = false;
    const auto made = [&](int rc) { failed |= rc != 0; };
    const auto made_sig = [&](int rc, int g, int fr, int sg) { failed |= rc != 0 && kxgnss::valid_sig(g, fr, sg); };
    // The site-satellite ionosphere sets come site by site, and within a
    // site system by system: the record of the last site is kept for the
    // next set of the same site, with the row of its last system and the
    // slots marked in it, added to the site's mask when the system or site
    // changes.
    int lastSite = -1;
    KXFilterSiteIds* lastRec = nullptr;
    int lastG = -1;
    uint32_t site_g = UINT32_MAX;  // identifier words 1 and 2 of the last site and system
    int32_t* row = nullptr;        // their row
    uint64_t marked = 0;           // slots marked in it since
    int first_prn = 0;             // the system's satellites (none once the marks are added)
    uint32_t sat_count = 0;
    auto flush_marks = [&] {
        if (lastG >= 0) lastRec->masks[lastG] |= marked;
        lastG = -1;
        site_g = UINT32_MAX;
        sat_count = 0;
        marked = 0;
    };
    auto site_sat_iono = [&](const KXStateSet& set, int32_t idx) {
        if (set.id_count < 4 || set.ids[1] < 1) return;
        const int site = int(set.ids[1]) - 1;
        const int g = set.ids[2];
        const int sat = set.ids[3];
        if (!sat_ok(g, sat)) return;
        const int slot = slot_of(g, sat);
        flush_marks();
        if (site != lastSite) {
            if (KXFilterSetSiteSatIonoId(f, site, g, slot, idx) != 0) {
                failed = true;
                return;
            }
            lastSite = site;
            lastRec = f->ids->sites[site];
        } else {
            // What KXFilterSetSiteSatIonoId does on a site whose table exists.
            lastRec->sat[g][slot] = idx;
            lastRec->masks[g] |= uint64_t(1) << slot;
        }
        lastG = g;
        site_g = uint32_t(site + 1) | uint32_t(g) << 16;
        row = lastRec->sat[g];
        first_prn = GNSS_FIRST_PRN[g];
        sat_count = uint32_t(GNSS_SAT_COUNT[g]);
    };
    const KXStateSet* sets = s->sets;
    for (uint32_t j = s->pool->used_head; j; j = sets[j - 1].next) {
        const KXStateSet& set = sets[j - 1];
        const KXStateDef& d = s->defs[set.definition];
        const uint8_t c = d.category;
        const uint8_t sc = d.sub_category;
        const int32_t idx = int32_t(j);
        auto w = [&](uint32_t k) { return k >= 1 && k <= set.id_count ? int(set.ids[k - 1]) : -1; };
        if (c > 20) continue;
        switch (c) {
            case 1: progress_to(progress, 102200); break;
            case 2:
                progress_to(progress, 102300);
                if (sc == 1) made(KXFilterSetGlobalIonoId(f, idx));
                if (sc == 2) made(KXFilterSetGlobalTropoId(f, idx));
                break;
            case 3:
                progress_to(progress, 102300);
                if (sc == 2) made(KXFilterSetRegionalTropoId(f, idx));
                break;
            case 11: {
                progress_to(progress, 102400);
                const bool ra = sc == 9;
                const int g = ra ? w(2) : w(1);
                const int sat = ra ? w(3) : w(2);
                if (!sat_ok(g, sat)) break;
                const int slot = slot_of(g, sat);
                if (sc == 1) made(KXFilterSetSatGlobalIonoId(f, g, slot, idx));
                if (sc == 3) made(KXFilterSetSatOrbitId(f, g, slot, idx));
                if (sc == 4 && d.sub_sub_category == 0) made(KXFilterSetSatClockId(f, g, slot, idx));
                if (sc == 4 && d.sub_sub_category == 1) made(KXFilterSetSatHrClockId(f, g, slot, idx));
                if (sc == 5) made_sig(KXFilterSetSatCodeBiasId(f, g, slot, w(3), w(4), idx), g, w(3), w(4));
                if (sc == 6) made_sig(KXFilterSetSatPhaseBiasId(f, g, slot, w(3), w(4), idx), g, w(3), w(4));
                if (ra) made_sig(KXFilterSetSatRaId(f, g, slot, w(4), w(5), idx), g, w(4), w(5));
                break;
            }
            case 12:
                progress_to(progress, 102500);
                if (sc == 1 && sat_ok(w(2), w(3)))
                    made(KXFilterSetSatRegionalIonoId(f, w(2), slot_of(w(2), w(3)), idx));
                break;
            case 15:
                progress_to(progress, 102600);
                if (sc == 2 && w(2) >= 1) made(KXFilterSetSiteTropoId(f, w(2) - 1, idx));
                break;
            case 20: {
                progress_to(progress, 102700);
                if (sc != 1) break;
                // The sets of a definition follow one another in the list
                // (thousands of these): the run is taken here, without the
                // look at each set's definition, and the walk goes on behind it.
                // A set of the last site and system takes its row and mark.
                const uint16_t def = set.definition;
                const bool four = set.id_count >= 4;  // the definition's count: every set of the run has it
                uint32_t i = j;
                for (;;) {
                    const KXStateSet& r = sets[i - 1];
                    uint64_t words;
                    std::memcpy(&words, r.ids, sizeof words);
                    const uint32_t slot = uint32_t(int(words >> 48) - first_prn);
                    if (four && uint32_t(words >> 16) == site_g && slot < sat_count) {
                        row[slot] = int32_t(i);
                        marked |= uint64_t(1) << slot;
                    } else {
                        site_sat_iono(r, int32_t(i));
                    }
                    const uint32_t next = r.next;
                    if (!next || sets[next - 1].definition != def) break;
                    i = next;
                }
                flush_marks();
                j = i;
                break;
            }
            default: break;
        }
    }
    if (failed)
        f->ids_source = KXFilterIdsSource{};
    else
        note_source(f, s);
    progress_to(progress, 102800);
    if (!locked) {
        slock.unlock();
        progress_to(progress, 102801);
        flock.unlock();
    }
    progress_to(progress, 102802);
    return 0;
}

int KXFilterFilterIDsFromStates(KXFilter* f, int locked) { return KXFilterFilterIDsFromStatesX(f, locked, nullptr); }

int KXFilterRemoveOldStates(KXFilter* f, uint32_t week, uint32_t max_age_ms, double seconds) {
    if (!f || !f->states || !f->states->pool) return 0;
    KXStates* s = f->states;
    KXFilterLock(f);
    int first_failure = 0;
    for (uint32_t j = s->pool->used_head; j;) {
        const KXStateSet set = s->sets[j - 1];
        const uint32_t idx = j;
        j = set.next;
        double dt = seconds - set.seconds;
        if (week != set.week) dt += (double(week) - double(set.week)) * GNSS_WEEK_SECONDS;
        const uint32_t age = uint32_t(int64_t(std::floor(dt * 1000.0 + 0.5)));
        if (age <= max_age_ms) continue;
        int32_t* entry = entry_of(f, s->defs[set.definition], set);
        if (!entry || *entry != int32_t(idx)) continue;
        const int rc = KXStatesRemoveSetByIndex(s, idx, 1);
        if (rc == 0) {
            *entry = 0;
            ++f->ids_changes;
        } else if (first_failure == 0) {
            first_failure = rc;
        }
    }
    KXFilterUnlock(f);
    return first_failure;
}
