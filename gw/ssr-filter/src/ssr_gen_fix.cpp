// Conditional fixing of a state store on an epoch slot: the match of each
// set against the epoch by kind, the issue-of-data changes of orbits and
// clocks, and the fix or drop.
#include "ssr_filter/ssr_gen_fix.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "kx_gnss_tables.h"
#include "system/tlw_sys_guard.h"

namespace {

enum class Kind {
    GlobalIono,
    GlobalTropo,
    RegionalTropo,
    RegionalDatum,
    SvGlobalIono,
    Orbit,
    Clock,
    HrClock,
    CodeBias,
    PhaseBias,
    Ra,
    SvRegionalIono,
    SiteTropo,
    SiteSvIono,
};

// What a set matched in the epoch.
struct Match {
    Kind kind{};
    const double* values = nullptr;
    uint32_t count = 0;  // doubles at values
    double single = 0.0;
    const GnssrSSRGenKey* key = nullptr;
    int g = 0;
    int sat = 0;
    int frq = 0;
    int sig = 0;
    int site = 0;  // 1-based
    uint32_t iod = 0;
    const GnssrSSRGenRa* ra = nullptr;

    void list(const GnssrSSRGenValueList* l) {
        values = l->values ? l->values : &single;
        count = l->values ? l->count : 0;
        key = &l->key;
    }
    void one(double v, const GnssrSSRGenKey* k) {
        single = v;
        values = &single;
        count = 1;
        key = k;
    }
};

// Satellite named by identifier words at..at+1; false outside the tables.
bool sat_ids(const KXStateSet& set, uint32_t at, Match* m, int* slot) {
    // Identifier word `at` holds the system index and word `at + 1` the satellite number, so two
    // words from `at` must exist. On any failure `m` is left untouched.
    if (set.id_count < at + 2) return false;
    const int g = set.ids[at];
    if (g >= SSRGEN_SYS) return false;
    const int sat = set.ids[at + 1];
    // The slot is the satellite number less the system's first number. For example, if a system's
    // first number were 1, satellite 5 would sit in slot 4. The table check runs before `m` or
    // `*slot` is written.
    if (!kxgnss::valid_sat(g, sat - GNSS_FIRST_PRN[g])) return false;
    m->g = g;
    m->sat = sat;
    *slot = sat - GNSS_FIRST_PRN[g];
    return true;
}

// Bit `slot` of system `g`'s 64-bit mask. The shift is defined only for a slot below 64.
bool listed(const uint64_t* masks, int g, int slot) { return masks[g] >> slot & 1; }

// Item of a satellite table when the satellite is listed.
template <typename T>
const T* sat_item(const uint64_t* masks, T*** tab, int g, int slot) {
    // A missing table gives null, as does an unlisted satellite. For a listed satellite the stored
    // pointer is returned as is, so it can still be null.
    return (tab && listed(masks, g, slot)) ? tab[g][slot] : nullptr;
}

// Bias value of satellite and signal words at..at+3.
template <typename V>
const V* bias_value(const KXStateSet& set, uint32_t at, const uint64_t* masks, GnssrSSRGenSatBias*** tab, Match* m) {
    int slot = 0;
    // Four words are needed: system, satellite, frequency and signal. `sat_ids` fills `m->g` and
    // `m->sat` before the signal check can fail.
    if (set.id_count < at + 4 || !sat_ids(set, at, m, &slot)) return nullptr;
    const int f = set.ids[at + 2];
    const int s = set.ids[at + 3];
    // The frequency and signal are checked against the tables before they index the record's mask
    // bit or its values.
    if (!kxgnss::valid_sig(m->g, f, s)) return nullptr;
    m->frq = f;
    m->sig = s;
    const GnssrSSRGenSatBias* b = sat_item(masks, tab, m->g, slot);
    // The record's mask has one bit per signal, at the position `sig_bit` gives. A record whose
    // bit is clear yields no value, so the set does not match.
    if (!b || !(b->mask >> kxgnss::sig_bit(m->g, f, s) & 1)) return nullptr;
    // One bias record type serves code biases, phase biases and reference ambiguities; the table
    // passed in decides which value type `V` the stored pointer holds.
    return static_cast<const V*>(GnssrSSRGenSatBiasValue(b, f, s));
}

// Site item k (1-based) of a site table.
const void* site_item(const GnssrSSRGenSiteTable* t, int k) {
    // `k` is 1-based, so 0, negatives and anything above `count` are rejected before indexing.
    if (!t || !t->bitmap || !t->items || k < 1 || uint32_t(k) > t->count) return nullptr;
    const uint32_t i = uint32_t(k) - 1;
    // Item i's presence bit is bit i % 64 of word i / 64. For example, k = 70 gives i = 69, which
    // is word 1, bit 5.
    return (t->bitmap[i / 64] >> (i % 64) & 1) ? t->items[i] : nullptr;
}

// Block B of a set, or null when it is shorter than `need` bytes.
uint8_t* block_b(KXStates* s, const KXStateSet& set, uint32_t need) {
    // `need` is compared with the set's own block length, not with the whole area. The result
    // points at the set's offset within the store's shared block B.
    if (!s->block_b || set.block_b_length < need) return nullptr;
    return s->block_b + set.block_b_offset;
}

// The epoch's values for the set; false when nothing matches.
bool match(KXStates* s, const KXStateSet& set, const KXStateDef& d, const GnssrSSRGenEpoch& e, Match* m) {
    int slot = 0;
    // Used by the single-list kinds: the epoch's presence flag and a non-null list are both
    // required.
    auto global = [&](Kind k, uint8_t present, const GnssrSSRGenValueList* l) {
        if (!present || !l) return false;
        m->kind = k;
        m->list(l);
        return true;
    };
    switch (d.category) {
        case 2:
            if (d.sub_category == 1) return global(Kind::GlobalIono, e.global_iono_present, e.global_iono);
            if (d.sub_category == 2) return global(Kind::GlobalTropo, e.global_tropo_present, e.global_tropo);
            return false;
        case 3:
            if (d.sub_category == 2) return global(Kind::RegionalTropo, e.regional_tropo_present, e.regional_tropo);
            if (d.sub_category == 14) return global(Kind::RegionalDatum, e.regional_datum_present, e.regional_datum);
            return false;
        case 11:
            switch (d.sub_category) {
                case 1: {
                    // The ternary evaluates `sat_ids` first, so `m->g` is already set when
                    // `sat_item` reads it.
                    const GnssrSSRGenValueList* l = sat_ids(set, 0, m, &slot)
                                                        ? sat_item(e.sv_global_iono_mask, e.sv_global_iono, m->g, slot)
                                                        : nullptr;
                    if (!l) return false;
                    m->kind = Kind::SvGlobalIono;
                    m->list(l);
                    return true;
                }
                case 3: {
                    const GnssrSSRGenOrbit* o =
                        sat_ids(set, 0, m, &slot) ? sat_item(e.orbit_mask, e.orbits, m->g, slot) : nullptr;
                    if (!o) return false;
                    m->kind = Kind::Orbit;
                    // `values` points straight into the epoch's orbit item, with a fixed six
                    // values, and the issue of data is carried to `follow_iod`.
                    m->values = o->v;
                    m->count = 6;
                    m->key = &o->key;
                    m->iod = o->iod;
                    return true;
                }
                case 4:
                    if (!sat_ids(set, 0, m, &slot)) return false;
                    // Sub-sub-category 0 selects the three-term clock and 1 the single high-rate
                    // clock term; any other value does not match.
                    if (d.sub_sub_category == 0) {
                        const GnssrSSRGenClock* k = sat_item(e.clock_mask, e.clocks, m->g, slot);
                        if (!k) return false;
                        m->kind = Kind::Clock;
                        m->values = k->c;
                        m->count = 3;
                        m->key = &k->key;
                        m->iod = k->iod;
                        return true;
                    }
                    if (d.sub_sub_category == 1) {
                        const GnssrSSRGenHrClock* h = sat_item(e.hr_clock_mask, e.hr_clocks, m->g, slot);
                        if (!h) return false;
                        m->kind = Kind::HrClock;
                        m->one(h->c, &h->key);
                        return true;
                    }
                    return false;
                case 5: {
                    const auto* v = bias_value<GnssrSSRGenCodeBias>(set, 0, e.code_bias_mask, e.code_biases, m);
                    if (!v) return false;
                    m->kind = Kind::CodeBias;
                    m->one(v->bias, &v->key);
                    return true;
                }
                case 6: {
                    const auto* v = bias_value<GnssrSSRGenPhaseBias>(set, 0, e.phase_bias_mask, e.phase_biases, m);
                    if (!v) return false;
                    m->kind = Kind::PhaseBias;
                    m->one(v->bias, &v->key);
                    return true;
                }
                case 9: {
                    // For this kind the satellite words start at word 1, not word 0.
                    const auto* v = bias_value<GnssrSSRGenRa>(set, 1, e.ra_mask, e.ras, m);
                    // Block B is looked up even when no value matched; both are needed before the
                    // sequence check.
                    const uint8_t* b = block_b(s, set, 4);
                    if (!v || !b) return false;
                    uint32_t sequence = 0;
                    // The set's stored sequence is its first four bytes of block B, copied out
                    // with memcpy so no aligned read is needed.
                    std::memcpy(&sequence, b, sizeof sequence);
                    // The item applies only to a set carrying the same sequence. Otherwise the set
                    // is skipped this epoch.
                    if (sequence != v->sequence) return false;
                    m->kind = Kind::Ra;
                    // The fix value is the sum of the two ambiguity terms. `ra` is kept only so
                    // the set callback receives the item.
                    m->one(v->value + v->value2, &v->key);
                    m->ra = v;
                    return true;
                }
                default: return false;
            }
        case 12: {
            if (d.sub_category != 1) return false;
            const GnssrSSRGenValueList* l =
                sat_ids(set, 1, m, &slot) ? sat_item(e.sv_regional_iono_mask, e.sv_regional_iono, m->g, slot) : nullptr;
            if (!l) return false;
            m->kind = Kind::SvRegionalIono;
            m->list(l);
            return true;
        }
        case 15: {
            // Word 1 holds the 1-based site number, so two identifier words are needed. No
            // satellite is involved.
            if (d.sub_category != 2 || set.id_count < 2 || !e.site_tropo_present) return false;
            m->site = set.ids[1];
            const auto* l = static_cast<const GnssrSSRGenValueList*>(site_item(e.site_tropo, m->site));
            if (!l) return false;
            m->kind = Kind::SiteTropo;
            m->list(l);
            return true;
        }
        case 20:
        case 21: {
            // Words 2 and 3 name the satellite and word 1 the site. The satellite's site table may
            // be null, which `site_item` turns into no match.
            if (d.sub_category != 1 || !sat_ids(set, 2, m, &slot)) return false;
            m->site = set.ids[1];
            const GnssrSSRGenSiteTable* t = sat_item(e.site_sv_iono_mask, e.site_sv_iono, m->g, slot);
            const auto* it = static_cast<const GnssrSSRGenSiteIono*>(site_item(t, m->site));
            if (!it) return false;
            m->kind = Kind::SiteSvIono;
            m->one(it->value, &it->key);
            return true;
        }
        default: return false;
    }
}

// Only the ionosphere and troposphere kinds have a drop bit. For every other kind the result is 0,
// so the `drop` mask cannot remove them; only `fix == 0` does.
uint8_t drop_bit(Kind k) {
    switch (k) {
        case Kind::GlobalIono: return SSRGEN_DROP_GLOBAL_IONO;
        case Kind::SvGlobalIono: return SSRGEN_DROP_SV_GLOBAL_IONO;
        case Kind::SvRegionalIono: return SSRGEN_DROP_SV_REGIONAL_IONO;
        case Kind::SiteSvIono: return SSRGEN_DROP_SITE_SV_IONO;
        case Kind::GlobalTropo: return SSRGEN_DROP_GLOBAL_TROPO;
        case Kind::RegionalTropo: return SSRGEN_DROP_REGIONAL_TROPO;
        case Kind::SiteTropo: return SSRGEN_DROP_SITE_TROPO;
        default: return 0;
    }
}

// Age factor of an item at the given seconds of week: its distance in time
// from the item's epoch, across the week boundary when nearer that way.
bool age_factor(const GnssrSSRGenControl* c, const GnssrSSRGenKey& key, double seconds, double* factor) {
    uint32_t interval = 0;
    uint32_t offset = 0;
    // The key's group supplies the interval and offset. When the group is unknown the call fails,
    // and the caller skips the set.
    if (GnssrSSRGenGetGroupTiming(c, &key, &interval, &offset, nullptr) != 0) return false;
    // The item's time of week is epoch × interval + offset. For example, epoch 10, interval 5 and
    // offset 2 give 52 s, so at 60 s the age is 8.
    double age = seconds - (double(key.epoch) * interval + offset);
    // 302400 s is half of a 604800 s week. For example, at 100 s an item stamped 604700 gives
    // −604600, which becomes 200 after the week is added.
    if (age <= -302400.0) age += double(SSRGEN_WEEK_SECONDS);
    *factor = age > 302400.0 ? std::fabs(age - double(SSRGEN_WEEK_SECONDS)) : std::fabs(age);
    return true;
}

// Subtracts a change from a set's values; `change` is padded with zeros to
// the set's state count.
void subtract(KXStates* s, KXStateSet* set, const double* change, uint32_t n) {
    // The buffer is at least `states` long, so a change shorter than the set is padded with zeros.
    // Adding with factor −1.0 subtracts it.
    std::vector<double> v(set->states > n ? set->states : n, 0.0);
    std::memcpy(v.data(), change, sizeof(double) * n);
    KXStatesAddToSetValues(s, set, v.data(), 1, -1.0);
}

// Holds the control and store for one conditional fix. `seconds` here is the store's own time from
// its stats, or 0 without stats; it goes to the issue-of-data callbacks and failure messages,
// while age uses the caller's `seconds`.
struct Fixing {
    GnssrSSRGenControl* c;
    KXStates* s;
    int week;
    double seconds;  // of the store
    void* user;

    // The clock set of the orbit's satellite among the sets after it: the
    // search stops at another category, at a clock of another kind, and at
    // another sub-category once clock sets have been passed.
    KXStateSet* clock_after(const KXStateSet& orbit, int g, int sat) {
        bool in_clocks = false;
        // Sets form a list of 1-based indices through `next`, where 0 ends the list, so only sets
        // after the orbit are searched.
        for (uint32_t k = orbit.next; k; k = s->sets[k - 1].next) {
            KXStateSet& set = s->sets[k - 1];
            const KXStateDef& d = s->defs[set.definition];
            if (d.category != 11) return nullptr;
            if (d.sub_category != 4) {
                if (in_clocks) return nullptr;
                continue;
            }
            // A category-11 sub-category 4 set with a nonzero sub-sub-category is a high-rate
            // clock, and meeting one ends the search.
            if (d.sub_sub_category != 0) return nullptr;
            in_clocks = true;
            // A clock is identified by identifier word 0 (system) and word 1 (satellite number),
            // the same words `sat_ids` reads from word 0.
            if (set.id_count >= 2 && set.ids[0] == g && set.ids[1] == sat) return &set;
        }
        return nullptr;
    }

    // Brings an orbit or clock set to the epoch item's issue of data; false
    // when the set is to be left alone.
    bool follow_iod(KXStateSet* set, const Match& m) {
        // The stored issue of data is an int32 at byte 16 of block B, so at least 20 bytes are
        // required.
        const uint8_t* b = block_b(s, *set, 20);
        if (!b) return true;  // no issue of data to compare
        int32_t old = 0;
        std::memcpy(&old, b + 16, sizeof old);
        // When the issue of data is unchanged there is nothing to correct, and the set is fixed as
        // usual.
        if (uint32_t(old) == m.iod) return true;
        double orbit[6] = {};
        double clock[3] = {};
        if (m.kind == Kind::Orbit) {
            // A missing callback or a nonzero return leaves the set untouched. The caller then
            // neither fixes nor drops it this epoch.
            if (!c->orbit_iod_change || c->orbit_iod_change(c->orbit_iod_user, week, m.g, m.sat, uint32_t(old), m.iod,
                                                            seconds, orbit, clock, user) != 0)
                return false;
            subtract(s, set, orbit, 6);
            // The callback also yields a clock change. It goes to the satellite's clock set that
            // follows in the list, when one exists.
            if (KXStateSet* k = clock_after(*set, m.g, m.sat)) {
                if (uint8_t* kb = block_b(s, *k, 20)) {
                    const int32_t iod = int32_t(m.iod);
                    // The new issue of data is written into the clock set's block. When that set
                    // is reached later and its epoch clock item carries the same issue of data,
                    // `follow_iod` returns early and the clock change is not applied a second
                    // time.
                    std::memcpy(kb + 16, &iod, sizeof iod);
                }
                subtract(s, k, clock, 3);
            }
            return true;
        }
        // A clock set on its own asks only for a three-term clock change.
        if (!c->clock_iod_change ||
            c->clock_iod_change(c->clock_iod_user, week, m.g, m.sat, uint32_t(old), m.iod, seconds, clock, user) != 0)
            return false;
        subtract(s, set, clock, 3);
        return true;
    }
};

// 'C' for code bias, 'L' for phase bias and 'A' for the reference ambiguity, printed before the
// signal code.
char bias_letter(Kind k) { return k == Kind::CodeBias ? 'C' : k == Kind::PhaseBias ? 'L' : 'A'; }

void print_failure(FILE* out, const char* prefix, int week, double seconds, const Match& m, bool relative) {
    const char letter = GNSS_SYS_LETTER[m.g];
    // The printed satellite number is the stored number less the system's display offset.
    const int num = m.sat - GNSS_NUM_OFFSET[m.g];
    switch (m.kind) {
        case Kind::GlobalIono:
            std::fprintf(out, "%s Failed to conditional fix global iono %d-%.1lf\n", prefix, week, seconds);
            break;
        case Kind::GlobalTropo:
            std::fprintf(out, "%s Failed to conditional fix global tropo %d-%.1lf\n", prefix, week, seconds);
            break;
        case Kind::RegionalTropo:
            std::fprintf(out, "%s Failed to conditional fix regional tropo %d-%.1lf\n", prefix, week, seconds);
            break;
        case Kind::RegionalDatum:
            std::fprintf(out, "%s Failed to conditional fix regional datum %d-%.1lf\n", prefix, week, seconds);
            break;
        case Kind::SvGlobalIono:
            std::fprintf(out, "%s Failed to conditional fix sv global ono %d-%.1lf %c%2d\n", prefix, week, seconds,
                         letter, num);
            break;
        case Kind::Orbit:
            std::fprintf(out, "%s Failed to conditional fix orbit %d-%.1lf %c%2d\n", prefix, week, seconds, letter,
                         num);
            break;
        case Kind::Clock:
        case Kind::HrClock:
            std::fprintf(out, "%s Failed to conditional fix sv clock %d-%.1lf %c%2d\n", prefix, week, seconds, letter,
                         num);
            break;
        case Kind::CodeBias:
        case Kind::PhaseBias:
        case Kind::Ra: {
            const char* what = m.kind == Kind::CodeBias ? "CB" : m.kind == Kind::PhaseBias ? "PB" : "RA";
            std::fprintf(out, "%s Failed to conditional fix SV %s %d-%.1lf %c%2d %c%s\n", prefix, what, week, seconds,
                         letter, num, bias_letter(m.kind), GNSS_SIG_CODE[m.g][m.frq][m.sig]);
            break;
        }
        case Kind::SvRegionalIono:
            if (relative)
                std::fprintf(out, "%s Failed to conditional fix sv reginal iono (1) %d-%.1lf %c%2d\n", prefix, week,
                             seconds, letter, num);
            else
                std::fprintf(out, "%s Failed to conditional fix sv regional iono %d-%.1lf %c%2d\n", prefix, week,
                             seconds, letter, num);
            break;
        case Kind::SiteTropo:
            // Site troposphere failures print (1) for a relative fix and (2) for an absolute one.
            std::fprintf(out, "%s Failed to conditional fix site-tropo (%d) %d-%.1lf site %d\n", prefix,
                         relative ? 1 : 2, week, seconds, m.site);
            break;
        case Kind::SiteSvIono:
            if (relative)
                std::fprintf(out, "%s Failed to conditional fix site-sv iono (1) %d-%.1lf site %d %c%2d\n", prefix,
                             week, seconds, m.site, letter, num);
            else
                std::fprintf(out, "%s Failed to conditional fix site-sv iono %d-%.1lf site %d %c%2d\n", prefix, week,
                             seconds, m.site, letter, num);
            break;
    }
}

}  // namespace

int GnssrSSRGenConditionalFix(GnssrSSRGenControl* c, KXStates* s, const GnssrSSRGenEpoch* e, kf_parallel* ctx,
                              GnssrSSRGenFixSetFunc set_func, double seconds, double sv_regional_iono_rate,
                              double site_sv_iono_rate, double site_tropo_rate, void* user, int fix, uint8_t drop,
                              FILE* out, const char* prefix) {
    // A missing epoch is not an error: nothing is done and 0 is returned, even with a null
    // control.
    if (!e) return 0;
    if (!c) return SSRGEN_NULL_CONTROL;
    if (!s || !s->pool || !s->sets) return KXSTATES_NO_SET;
    TLWWriteGuard control_lock(c->lock, kTLWDeferLock);
    // Each guard is created deferred and locked only when its lock exists. The control is locked
    // before the store, and both stay held until return.
    if (c->lock) (void)control_lock.lock();
    TLWWriteGuard store_lock(s->lock, kTLWDeferLock);
    if (s->lock) (void)store_lock.lock();
    Fixing fx{c, s, s->stats ? int(s->stats->week) : 0, s->stats ? s->stats->seconds : 0.0, user};
    if (!prefix) prefix = "";
    int result = 0;
    uint32_t next = 0;
    // The loop walks the store's used-set list, whose indices are 1-based.
    for (uint32_t j = s->pool->used_head; j; j = next) {
        KXStateSet* set = &s->sets[j - 1];
        // `next` is read before the body because the set may be removed below.
        next = set->next;
        const KXStateDef& d = s->defs[set->definition];
        Match m;
        // A set with more states than the item has values is skipped, and a list with no values
        // has count 0. Fewer states than values is allowed.
        if (!match(s, *set, d, *e, &m) || set->states > m.count) continue;
        // The issue-of-data step runs before the drop decision, so a set that is about to be
        // dropped still passes its clock change to the following clock set.
        if ((m.kind == Kind::Orbit || m.kind == Kind::Clock) && !fx.follow_iod(set, m)) continue;
        // `fix == 0` drops every matched set; otherwise only kinds whose bit is set in `drop` are
        // dropped.
        const bool dropped = !fix || (drop & drop_bit(m.kind));
        // Only the three site and regional satellite kinds have a rate. Every other kind is fixed
        // absolutely.
        const double rate = m.kind == Kind::SvRegionalIono ? sv_regional_iono_rate
                            : m.kind == Kind::SiteSvIono   ? site_sv_iono_rate
                            : m.kind == Kind::SiteTropo    ? site_tropo_rate
                                                           : 0.0;
        const bool relative = !dropped && rate > 0.0;
        double age = 0.0;
        if (relative && !age_factor(c, *m.key, seconds, &age)) continue;  // a key of no group: no age
        // The callback sees every set that reaches this point, whether it is dropped or fixed,
        // with the item's values. `m.ra` is null except for reference ambiguities.
        if (set_func)
            set_func(d.category, d.sub_category, d.sub_sub_category, d.sequence, set->id_count, set->ids, set->states,
                     m.values, user, 0, 0, m.ra);
        if (dropped) {
            KXStatesRemoveSet(s, set, 1);
            continue;
        }
        // A relative fix passes age × rate. For example, an age of 30 s with rate 0.01 gives 0.3.
        const int rc = relative ? KXStatesFixSetRel(s, set, m.values, 1, ctx, age * rate)
                                : KXStatesFixSetValues(s, set, m.values, 1, ctx);
        if (rc == 0) continue;
        // Only the first failing code is returned, but every failure is printed and later sets are
        // still processed.
        if (result == 0) result = rc;
        if (out) print_failure(out, prefix, fx.week, fx.seconds, m, relative);
    }
    return result;
}
