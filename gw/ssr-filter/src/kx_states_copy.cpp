// Snapshot copy of a state store and its text listing.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "kx_shortcuts_internal.h"
#include "kx_states_internal.h"
#include "ssr_filter/kx_models.h"
#include "ssr_filter/kx_shortcuts.h"
#include "ssr_filter/kx_states.h"
#include "system/tlw_sys_guard.h"

namespace {

inline KXStateSet* set_at(KXStates* s, uint32_t idx) { return &s->sets[idx - 1]; }
inline bool with_states(const KXStateSet* set) { return set->first != 0 && set->states > 0; }

// Packed symmetric element (i, j), 1-based.
inline size_t packed(int64_t i, int64_t j) {
    if (i > j) std::swap(i, j);
    return size_t(j * (j - 1) / 2 + i - 1);
}

bool key_matches(const uint8_t* key, const KXStateDef& d) {
    return key[0] == d.category && key[1] == d.sub_category && (key[2] == 255 || key[2] == d.sub_sub_category) &&
           (key[3] == 255 || key[3] == d.sequence);
}

bool listed(int count, const uint8_t* list, const KXStateDef& d) {
    for (int i = 0; list && i < count; ++i)
        if (key_matches(list + 4 * i, d)) return true;
    return false;
}

double epoch_diff(int week_a, double sec_a, int week_b, double sec_b) {
    return double(week_a - week_b) * GNSS_WEEK_SECONDS + sec_a - sec_b;
}

const char kLetters[] = "GRESJCI";

char letter_of(int g) { return g >= 0 && g < GNSS_SYS_COUNT ? kLetters[g] : '?'; }

int number_of(int g, int sat) { return g >= 0 && g < GNSS_SYS_COUNT ? sat - GNSS_NUM_OFFSET[g] : sat; }

const char* signal_of(int g, int f, int sig) {
    if (g < 0 || g >= GNSS_SYS_COUNT || f < 0 || f >= GNSS_FRQ_COUNT[g] || sig < 0 || sig >= GNSS_SIG_COUNT[g][f])
        return "??";
    return GNSS_SIG_CODE[g][f][sig];
}

struct Line {
    FILE* out;
    const KXStateSet* set;
    uint32_t used = 0;  // identifiers printed so far

    int id(uint32_t k) {  // 0-based word, counted as printed
        if (k + 1 > used) used = k + 1;
        return k < set->id_count ? set->ids[k] : 0;
    }
    void sat(uint32_t k) {
        const int g = id(k);
        std::fprintf(out, "%c%2.2d", letter_of(g), number_of(g, id(k + 1)));
    }
    void sig(int g, uint32_t k, char kind) { std::fprintf(out, "%c%s", kind, signal_of(g, id(k), id(k + 1))); }
};

// Kind code and the identifiers it names.
void print_ids(Line& ln, const KXStateDef& d, const uint8_t* blk, uint32_t blen, int extra) {
    FILE* o = ln.out;
    const uint8_t c = d.category;
    const uint8_t sc = d.sub_category;
    const uint8_t ssc = d.sub_sub_category;
    auto blk_int = [&](uint32_t off) {
        int32_t v = 0;
        if (blk && blen >= off + 4) std::memcpy(&v, blk + off, 4);
        return v;
    };
    auto site_line = [&](const char* code) {  // first identifier, site, satellite
        std::fprintf(o, "%s %3d %3d ", code, ln.id(0), ln.id(1));
        ln.sat(2);
    };
    if (c == 2 && sc == 1) {
        std::fputs("GI : ", o);
    } else if (c == 2 && sc == 2) {
        std::fputs("GT : ", o);
    } else if (c == 3 && sc == 2) {
        std::fputs("RT : ", o);
    } else if (c == 7 && ((sc == 6 && (ssc == 1 || ssc == 2)) || (sc == 5 && ssc == 3))) {
        std::fprintf(o, "%s %4d %c-", sc == 5 ? "CBA: " : (ssc == 1 ? "PBA: " : "PBB: "), ln.id(0),
                     letter_of(ln.id(1)));
        ln.sig(ln.id(1), 2, sc == 5 ? 'C' : 'L');
    } else if (c == 11) {
        const char* code = sc == 1    ? "SGI: "
                           : sc == 3  ? "SO : "
                           : sc == 4  ? "SC : "
                           : sc == 5  ? "SCB: "
                           : sc == 6  ? "SPB: "
                           : sc == 9  ? "SRA: "
                           : sc == 15 ? "SSB: "
                                      : "";
        std::fputs(code, o);
        if (sc == 9) {
            std::fprintf(o, "%3d ", ln.id(0));
            ln.sat(1);
            std::fputc(' ', o);
            ln.sig(ln.id(1), 3, 'L');
            return;
        }
        if (sc == 15 && ln.id(0) == 4 && ln.id(1) <= 192)
            std::fprintf(o, "J%2.2d", ln.id(1));
        else
            ln.sat(0);
        if (sc == 5 || sc == 6 || sc == 15) {
            std::fputc(' ', o);
            ln.sig(ln.id(0), 2, sc == 6 ? 'L' : 'C');
        }
        if (extra && sc == 1) {
            double u[3] = {0.0, 0.0, 0.0};
            if (blk && blen >= sizeof u) std::memcpy(u, blk, sizeof u);
            const double z = std::fmax(-1.0, std::fmin(1.0, u[2]));
            double lon = std::atan2(u[1], u[0]) * 180.0 / GNSS_PI;
            if (lon < 0.0) lon += 360.0;
            std::fprintf(o, " LL: %6.1lf %6.1lf", std::asin(z) * 180.0 / GNSS_PI, lon);
        }
        if (extra && sc == 3) std::fprintf(o, " IODE: %3d", blk_int(16));
        if (extra && sc == 4) std::fprintf(o, " IODC: %3d", blk_int(16));
    } else if (c == 12 && sc == 1) {
        std::fprintf(o, "SRI:  %3d ", ln.id(0));
        ln.sat(1);
    } else if (c == 15 && (sc == 10 || sc == 17 || sc == 1 || sc == 2)) {
        std::fprintf(o, "%s %3d %4d",
                     sc == 10   ? "POS: "
                     : sc == 17 ? "CNV: "
                     : sc == 1  ? "SI : "
                                : "ST : ",
                     ln.id(0), ln.id(1));
    } else if (c == 17 && sc == 4) {
        std::fprintf(o, "%s %3d %3d %c", ssc == 2 ? "RSB: " : "RC : ", ln.id(0), ln.id(1), letter_of(ln.id(2)));
    } else if (c == 17 && (sc == 5 || sc == 6 || sc == 9)) {
        const char* code = sc == 5 ? (ssc == 1 ? "LCB: " : "RCB: ") : sc == 6 ? "RPB: " : "RRA: ";
        const int g = (sc == 5 && ssc == 1) ? 1 : ln.id(2);
        std::fprintf(o, "%s %3d %3d %c-", code, ln.id(0), ln.id(1), letter_of(g));
        ln.sig(g, 3, sc == 5 ? 'C' : 'L');
    } else if (c >= 20 && c <= 22) {
        if (sc == 1) {
            site_line("RSI: ");
        } else if (sc == 12) {
            site_line(ssc == 0 ? "CMP: " : "PMP: ");
            std::fputc(' ', o);
            ln.sig(ln.id(2), 4, ssc == 0 ? 'C' : 'L');
        } else if (sc == 5) {
            site_line("RSCB: ");
            std::fputc(' ', o);
            ln.sig(ln.id(2), 4, 'C');
        } else if (sc == 13) {
            site_line("AMB: ");
            std::fputc(' ', o);
            ln.sig(ln.id(2), 4, 'L');
        } else {
            std::fprintf(o, " %3d %3d ", ln.id(0), ln.id(1));
            ln.sat(2);
        }
    }
}

// Whether the destination owns a table of the source's count and bytes.
template <typename T>
bool same_table(const KXStates* dst, const KXStates* src, T* KXStates::*table, uint32_t owned) {
    const T* a = dst->*table;
    const T* b = src->*table;
    if (!owned || dst->shared || !a || !b || DynArrCount(a) != DynArrCount(b)) return false;
    return std::memcmp(a, b, sizeof(T) * DynArrCount(a)) == 0;
}

// Elements appended to a buffer in runs: elements that lie back to back in
// the source go in one copy.
template <typename T>
struct Runs {
    T* dst;
    const T* src;
    uint64_t count = 0;  // elements appended so far
    uint64_t from = 0;   // source start of the pending run
    uint64_t len = 0;    // its length

    // Appends src[at .. at + n); returns where they go.
    uint64_t put(uint64_t at, uint64_t n) {
        if (at != from + len) {
            flush();
            from = at;
        }
        len += n;
        count += n;
        return count - n;
    }
    void flush() {
        if (len) std::memcpy(dst + (count - len), src + from, sizeof(T) * len);
        len = 0;
    }
};

// Identifier words of a set, the words beyond its count zero.
struct IdWords {
    uint64_t w03 = 0;  // words 0-3 as they lie in memory
    uint32_t w45 = 0;

    IdWords() = default;
    IdWords(const KXStateSet& s, uint64_t mask03, uint32_t mask45) {
        std::memcpy(&w03, s.ids, sizeof w03);
        std::memcpy(&w45, s.ids + 4, sizeof w45);
        w03 &= mask03;
        w45 &= mask45;
    }
    void store(KXStateSet& s) const {
        std::memcpy(s.ids, &w03, sizeof w03);
        std::memcpy(s.ids + 4, &w45, sizeof w45);
    }
    // Order against another's words: negative, 0 or positive, the first
    // word most significant.
    int compare(const IdWords& o) const {
        uint64_t d = w03 ^ o.w03;
        uint64_t mine = w03, theirs = o.w03;
        if (!d) {
            d = w45 ^ o.w45;
            mine = w45;
            theirs = o.w45;
            if (!d) return 0;
        }
        const int shift = __builtin_ctzll(d) & ~15;  // the first word that differs
        return ((mine >> shift) & 0xFFFF) < ((theirs >> shift) & 0xFFFF) ? -1 : 1;
    }
};

// What the direct appends know of the sets in hand.
struct DirectState {
    uint32_t k = 0;  // sets appended
    // The definition of the sets in hand and what it fixes of them.
    uint32_t def = UINT32_MAX;
    uint32_t id_count = 0;
    uint32_t def_states = 0;
    bool own_count = false;
    uint64_t mask03 = 0;
    uint32_t mask45 = 0;
    IdWords last_ids;  // of the set appended last
};

// The copy's extras of a source set: its user pointer, or its model with a
// reference of the copy's own.
inline KXStateSetExtra copied_extra(const KXStateSetExtra& ex) {
    KXStateSetExtra e{nullptr, ex.user, nullptr, nullptr, 1};
    if (ex.model) {
        e.user = ex.model;
        e.model = KXMDL_Retain(ex.model);
    }
    return e;
}

// Where the copy's X and block buffers stand, and their room.
struct Fill {
    uint64_t x, a, b;
    uint64_t x_cap, a_cap, b_cap;
};

// Appends the sets from source set j on that already lie in the source as
// they will lie in the copy, at most `limit`: set j is the copy's next index
// (k + 1), each set follows the one before it in both lists, its kind is
// the last set's, its states and block bytes sit where the copy's next ones
// go (and there is room for them) and its identifiers are in order behind
// the last set's. Such a record is the source's but for its links, creation
// epoch, value, duplicate number and any identifier word beyond the count:
// it is copied whole and those written over. The values and block bytes
// are left to the caller (the counts in *f move on). Returns the sets
// appended; *next gets the source set behind them. Out of line: its loop
// keeps its values in registers.
__attribute__((noinline)) uint32_t append_in_place(KXStates* dst, const KXStates* src, uint32_t j, uint32_t limit,
                                                   DirectState& st, Fill* f, int week, double seconds, uint32_t* next) {
    const KXStateSet* from = src->sets;
    const KXStateSetExtra* from_ex = src->extras;
    KXStateSet* to = dst->sets;
    KXStateSetExtra* to_ex = dst->extras;
    // States per set: the definition's, or any count above 0 when it is the
    // set's own. Sets of a definition without states go one by one.
    const uint32_t lo = st.own_count ? 1 : st.def_states;
    const uint32_t span = st.own_count ? UINT32_MAX - 1 : 0;
    if (!lo) return 0;
    const uint32_t kind = st.def | st.id_count << 16;  // definition and identifier count as they lie
    const uint32_t k = st.k;
    uint64_t x = f->x, a = f->a, b = f->b;
    IdWords last = st.last_ids;
    uint32_t last_dup = to[k - 1].duplicate;
    const KXStateSet* r = &from[j - 1];
    KXStateSet* set = &to[k];
    uint32_t m = 0;
    uint32_t at = 0;    // the source set behind the run
    bool left = false;  // the source's list left the index order (or ended) behind the run
    for (; m < limit; ++r, ++set) {
        uint32_t r_kind;
        std::memcpy(&r_kind, &r->definition, sizeof r_kind);
        const uint32_t n = r->states;
        if (r_kind != kind || n - lo > span || uint64_t(r->first) != x + 1) break;
        const uint32_t al = r->block_a_length;
        const uint32_t bl = r->block_b_length;
        // Most sets hold no block bytes: lengths and offsets all 0.
        if ((al | bl | r->block_a_offset | r->block_b_offset) &&
            (r->block_a_offset != (al ? a : 0) || r->block_b_offset != (bl ? b : 0)))
            break;
        const IdWords ids(*r, st.mask03, st.mask45);
        const int c = ids.compare(last);
        if (c < 0) break;
        const uint32_t dup = c == 0 ? last_dup + 1 : 0;
        std::memcpy(set, r, sizeof *set);
        ids.store(*set);
        set->duplicate = dup;
        set->prev = k + m;
        set->next = k + m + 2;
        set->created_week = uint16_t(week);
        set->created_seconds = seconds;
        set->value = int32_t(r->first);
        x += n;
        a += al;
        b += bl;
        last = ids;
        last_dup = dup;
        ++m;
        if (r->next != j + m) {
            at = r->next;
            left = true;
            break;
        }
    }
    if (!left) at = j + m;
    if (x > f->x_cap || a > f->a_cap || b > f->b_cap) {
        // X or a block buffer has no room for the whole run: it ends before
        // the first set that does not fit, and the sets written behind that
        // go back to the free list as the clear left them.
        uint32_t fit = 0;
        x = f->x;
        a = f->a;
        b = f->b;
        for (; fit < m; ++fit) {
            const KXStateSet& set = to[k + fit];
            if (x + set.states > f->x_cap || a + set.block_a_length > f->a_cap || b + set.block_b_length > f->b_cap)
                break;
            x += set.states;
            a += set.block_a_length;
            b += set.block_b_length;
        }
        const uint32_t cap = dst->config->set_capacity;
        for (uint32_t idx = k + fit + 1; idx <= k + m; ++idx) {
            to[idx - 1].prev = idx - 1;
            to[idx - 1].next = idx < cap ? idx + 1 : 0;
        }
        m = fit;
        at = j + fit;
    }
    const KXStateSetExtra* ex = &from_ex[j - 1];
    for (uint32_t i = 0; i < m; ++i) to_ex[k + i] = copied_extra(ex[i]);
    if (m) {
        st.k = k + m;
        st.last_ids = last;
        f->x = x;
        f->a = a;
        f->b = b;
    }
    *next = at;
    return m;
}

// What the one-pass snapshot knows of the kind of the sets in hand.
struct OrderedKind {
    uint32_t kind = UINT32_MAX;  // definition and identifier count as they lie in a record
    uint32_t lo = 0;             // states per set: lo .. lo + span
    uint32_t span = 0;
    uint64_t mask03 = 0;
    uint32_t mask45 = 0;
};

// Where the one-pass snapshot stands: X values and block bytes so far, the
// last set's identifier words and duplicate number.
struct OrderedRun {
    uint64_t x = 0, a = 0, b = 0;
    IdWords last;
    uint32_t last_dup = 0;
    uint64_t changed = 0;  // non-zero once a record's kind or identifiers differ from the old one's
};

// Takes the kind of source record r, the copy's set i + 1 (set i the one
// before it, 0: none): its definition must exist with r's identifier count
// and give each set states. *c gets r's order against set i as the store
// sorts them (0 for the first set). False where the general path must go on.
__attribute__((noinline)) bool next_kind(const KXStates* dst, const KXStateSet& r, uint32_t i, OrderedKind& k, int* c) {
    if (r.definition >= DynArrCount(dst->defs)) return false;
    const KXStateDef& d = dst->defs[r.definition];
    if (d.id_count > KX_MAX_SET_IDS || r.id_count != d.id_count) return false;
    const bool own_count = d.flags & 1;
    k.lo = own_count ? 1 : d.states_per_block * (d.extra_blocks + 1);
    k.span = own_count ? UINT32_MAX - 1 : 0;
    if (!k.lo) return false;
    k.kind = uint32_t(r.definition) | uint32_t(r.id_count) << 16;
    const uint32_t bits = 16 * d.id_count;
    k.mask03 = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    k.mask45 = bits <= 64 ? 0u : uint32_t((1ull << (bits - 64)) - 1);
    *c = i ? -kxstates::set_order(dst, &dst->sets[i - 1], &r) : 0;
    return true;
}

// Gives back what a set's extras hold, as a clear does (the caller writes
// them over or zeroes them).
inline void release_extra(KXStateSetExtra& ex) {
    if (ex.priv || ex.model) [[unlikely]] {
        std::free(ex.priv);
        KXMDL_Release(&ex.model);
    }
}

static_assert(offsetof(KXStateSet, block_b_offset) == offsetof(KXStateSet, block_a_length) + 12,
              "the block lengths and offsets lie together");

constexpr int kCompare = 2;  // no order given: the set's words against the last set's

// Sets of four identifier words and the definition's state count: the
// site-satellite ionosphere, most of a store.
enum Shape { kAnyShape, kFourWords };

// Copies source sets i, i + 1, .. (before `end`) of kind k as the copy
// holds them, for as long as each lies as the copy will: its states and
// block bytes packed behind the last set's, its list link to the next index,
// its identifiers in order behind the last set's. `order` is set i's order
// against the last set when its kind is new. Returns the set where it
// stopped. kFew: the sets whose extras (old or new) hold references, the
// first set and the list's last are left to the !kFew call, which takes
// one set; so the run's loop calls nothing and keeps its values in
// registers.
template <bool kFew, Shape kShape>
__attribute__((noinline)) uint32_t ordered_sets(KXStates* dst, const KXStates* src, uint32_t i, uint32_t end,
                                                const OrderedKind& k, int order, OrderedRun& run, int week,
                                                double seconds) {
    const KXStateSet* r = src->sets + i;
    const KXStateSetExtra* ex = src->extras + i;
    KXStateSet* set = dst->sets + i;
    KXStateSetExtra* old = dst->extras + i;
    const uint32_t kind = k.kind, lo = k.lo, span = kShape == kFourWords ? 0 : k.span;
    const uint64_t mask03 = kShape == kFourWords ? ~0ull : k.mask03;
    const uint32_t mask45 = kShape == kFourWords ? 0 : k.mask45;
    uint64_t first = run.x + 1;  // where the next set's states go
    IdWords last = run.last;
    uint32_t last_dup = run.last_dup;
    uint64_t changed = run.changed;
    for (; i < end; ++i, ++r, ++ex, ++set, ++old) {
        uint32_t r_kind;
        std::memcpy(&r_kind, &r->definition, sizeof r_kind);
        const uint32_t n = r->states;
        if (r_kind != kind || n - lo > span || uint64_t(r->first) != first) break;
        // The run's loop ends before the last set, which the !kFew call takes.
        if (r->next != i + 2 && (kFew || r->next || i + 1 != src->pool->used_tail)) break;
        // Most sets hold no block bytes: lengths and offsets all 0.
        uint64_t blocks[2];
        std::memcpy(blocks, &r->block_a_length, sizeof blocks);
        const bool with_blocks = blocks[0] | blocks[1];
        if (with_blocks && (r->block_a_offset != (r->block_a_length ? run.a : 0) ||
                            r->block_b_offset != (r->block_b_length ? run.b : 0)))
            break;
        const IdWords ids(*r, mask03, mask45);
        int c;
        if (!kFew && order != kCompare)
            c = order;
        else if (kShape == kFourWords)  // words 4 and 5 zero in both
            c = ids.w03 == last.w03 ? 0 : ids.compare(last);
        else
            c = ids.compare(last);
        if (c < 0) break;
        if (kFew) {  // (never the first set: no kind is in hand before it)
            if (uintptr_t(old->priv) | uintptr_t(old->model) | uintptr_t(ex->model)) break;
        } else {
            release_extra(*old);
        }
        const uint32_t dup = c == 0 && (kFew || i) ? last_dup + 1 : 0;
        // What the record held: its kind and its identifier words within
        // the count.
        uint32_t old_kind;
        std::memcpy(&old_kind, &set->definition, sizeof old_kind);
        const IdWords old_ids(*set, mask03, mask45);
        changed |= (old_kind ^ kind) | (old_ids.w03 ^ ids.w03) | (old_ids.w45 ^ ids.w45);
        // The record but for the links, creation epoch, identifier words,
        // duplicate number and value, which the copy sets.
        constexpr size_t kKept = offsetof(KXStateSet, week);
        std::memcpy(reinterpret_cast<char*>(set) + kKept, reinterpret_cast<const char*>(r) + kKept,
                    sizeof *set - kKept);
        set->prev = i;
        set->next = i + 2;
        set->created_week = uint16_t(week);
        set->created_seconds = seconds;
        ids.store(*set);
        set->duplicate = dup;
        set->value = int32_t(first);
        if (kFew)
            *old = KXStateSetExtra{nullptr, ex->user, nullptr, nullptr, 1};
        else
            *old = copied_extra(*ex);
        first += n;
        if (with_blocks) [[unlikely]] {
            run.a += r->block_a_length;
            run.b += r->block_b_length;
        }
        last = ids;
        last_dup = dup;
    }
    run.x = first - 1;
    run.last = last;
    run.last_dup = last_dup;
    run.changed = changed;
    return i;
}

}  // namespace

// A cleared store takes its sets from the free list in index order and links
// each behind the last: set k is the k-th appended, its states and block
// bytes follow the previous set's. So each set is written in place, and the
// values and block bytes are copied in runs. Whatever the general path would
// do otherwise (grow the pool, X or a block buffer, or link a set before the
// tail of an unsorted list) is left to it from that set on.
//
// A source filled in order (the usual one) holds most sets already as the
// copy does: those records are copied in runs and only their links, creation
// epoch and value written over.
uint32_t kxstates::append_copies_direct(KXStates* dst, const KXStates* src, int week, double seconds) {
    uint32_t j = src->pool->used_head;
    KXStatesPool* pool = dst->pool;
    const uint32_t cap = dst->config->set_capacity;
    if (dst->P || pool->used_head || dst->taken_span || dst->config->n || pool->free_head != (cap ? 1u : 0u) ||
        DynArrCount(dst->block_a) || DynArrCount(dst->block_b))
        return j;
    const KXStateDef* defs = dst->defs;
    const uint32_t def_count = DynArrCount(defs);
    const uint64_t x_cap = dst->config->param_capacity;
    const uint64_t a_cap = DynArrCapacity(dst->block_a);
    const uint64_t b_cap = DynArrCapacity(dst->block_b);
    Runs<double> x{dst->X, src->X};
    Runs<uint8_t> a{dst->block_a, src->block_a};
    Runs<uint8_t> b{dst->block_b, src->block_b};
    KXStateSet* sets = dst->sets;
    KXStateSetExtra* extras = dst->extras;
    DirectState st;
    uint32_t& k = st.k;
    while (j) {
        if (k && j == k + 1 && k < cap) {
            Fill f{x.count, a.count, b.count, x_cap, a_cap, b_cap};
            uint32_t next = 0;
            if (append_in_place(dst, src, j, cap - k, st, &f, week, seconds, &next)) {
                if (f.x > x.count) x.put(x.count, f.x - x.count);
                if (f.a > a.count) a.put(a.count, f.a - a.count);
                if (f.b > b.count) b.put(b.count, f.b - b.count);
                j = next;
                continue;
            }
        }
        KXStateSet set;  // a copy: the writes below cannot change it
        std::memcpy(&set, &src->sets[j - 1], sizeof set);
        const uint32_t src_index = j;
        if (!with_states(&set)) {
            j = set.next;
            continue;
        }
        if (k == cap) break;
        const bool new_def = set.definition != st.def;
        if (new_def) {
            if (set.definition >= def_count) break;
            const KXStateDef& d = defs[set.definition];
            if (d.id_count > KX_MAX_SET_IDS) break;
            st.def = set.definition;
            st.id_count = d.id_count;
            st.def_states = d.states_per_block * (d.extra_blocks + 1);
            st.own_count = d.flags & 1;
            const uint32_t bits = 16 * st.id_count;
            st.mask03 = bits >= 64 ? ~0ull : (1ull << bits) - 1;
            st.mask45 = bits <= 64 ? 0u : uint32_t((1ull << (bits - 64)) - 1);
        }
        if (set.id_count != st.id_count) break;
        const uint32_t N = st.own_count ? set.states : st.def_states;
        if (x.count + N > x_cap || a.count + set.block_a_length > a_cap || b.count + set.block_b_length > b_cap) break;
        const IdWords ids(set, st.mask03, st.mask45);
        uint32_t dup = 0;
        if (k) {
            const KXStateSet& last = sets[k - 1];
            const int c = new_def ? -set_order(dst, &last, &set) : ids.compare(st.last_ids);
            if (c < 0) break;
            if (c == 0) dup = last.duplicate + 1;
        }
        st.last_ids = ids;
        const int64_t first = set.first;
        j = set.next;
        set.prev = k;
        set.next = k + 2;
        set.created_week = uint16_t(week);
        set.created_seconds = seconds;
        ids.store(set);
        set.duplicate = dup;
        set.states = N;
        set.first = N ? int64_t(x.put(uint64_t(first - 1), N)) + 1 : 0;
        set.value = int32_t(first);
        set.block_a_offset = set.block_a_length ? uint32_t(a.put(set.block_a_offset, set.block_a_length)) : 0;
        set.block_b_offset = set.block_b_length ? uint32_t(b.put(set.block_b_offset, set.block_b_length)) : 0;
        std::memcpy(&sets[k], &set, sizeof set);
        extras[k] = copied_extra(src->extras[src_index - 1]);
        ++k;
    }
    if (!k) return j;
    x.flush();
    a.flush();
    b.flush();
    sets[k - 1].next = 0;
    pool->used_head = 1;
    pool->used_tail = k;
    if (k < cap) {
        pool->free_head = k + 1;
        sets[k].prev = 0;
    } else {
        pool->free_head = pool->free_tail = 0;
    }
    dst->taken_span = k;
    dst->last_linked = k;
    dst->config->n = uint32_t(x.count);
    DynArrHdr(dst->block_a)->count = uint32_t(a.count);
    DynArrHdr(dst->block_b)->count = uint32_t(b.count);
    return j;
}

// The clear and the direct appends in one pass, for a source that holds its
// sets as the copy will (the usual one): set k at index k in list order, X
// and the block bytes packed in list order. Each record is copied whole with
// its extras, the fields the copy sets itself (links, creation epoch, value,
// duplicate number, identifier words beyond the count) written over; the old
// extras are given back on the way, and only the free sets the old content
// reached are relinked. Where the source is not so, the sets written so far
// count as taken, so that a clear gives the cleared store.
bool kxstates::copy_ordered(KXStates* dst, const KXStates* src, int week, double seconds, bool* same,
                            const KXStatesTail* kept, bool* in_part) {
    if (in_part) *in_part = false;
    const uint32_t N = src->pool->used_tail;
    const uint32_t cap = dst->config->set_capacity;
    if (!N || src->pool->used_head != 1 || N > cap || N > src->config->set_capacity || !dst->values_only || dst->P ||
        !dst->block_a || !dst->block_b)
        return false;
    const KXStateSet* from = src->sets;
    KXStateSet* to = dst->sets;
    KXStateSetExtra* to_ex = dst->extras;
    OrderedKind k;
    OrderedRun run;
    // The sets before a kept run the usual way; the run itself below.
    const uint32_t H = kept && kept->count && kept->head + kept->count == N ? kept->head : N;
    uint32_t i = 0;
    while (i < H) {
        // Runs of a kind; a set of a new kind or with references, and the
        // last set, alone.
        if (k.kind >> 16 == 4 && !k.span)
            i = ordered_sets<true, kFourWords>(dst, src, i, H - 1, k, kCompare, run, week, seconds);
        else
            i = ordered_sets<true, kAnyShape>(dst, src, i, H - 1, k, kCompare, run, week, seconds);
        if (i == H) break;
        int order = kCompare;
        const uint32_t r_kind = uint32_t(from[i].definition) | uint32_t(from[i].id_count) << 16;
        if (r_kind != k.kind && !next_kind(dst, from[i], i, k, &order)) break;
        const uint32_t at = ordered_sets<false, kAnyShape>(dst, src, i, i + 1, k, order, run, week, seconds);
        if (at == i) break;
        i = at;
    }
    if (i == H && H < N) {
        // The kept run: its states follow the sets before it, its first set
        // sorts behind the last of them (no duplicate number); each record
        // but for the fields below is the source's already. The own epoch,
        // which a writer may change through a record of the destination
        // uncounted, is the run's again: one for all its sets (KXStatesTail).
        const KXStateSet& r = from[H];
        const uint32_t n = r.states;
        if (r.first == int64_t(run.x) + 1 && r.duplicate == 0 && n && to[H].states == n &&
            (!H || kxstates::set_order(dst, &to[H - 1], &r) < 0)) {
            int64_t first = int64_t(run.x) + 1;
            const uint16_t own_week = r.week;
            const double own_seconds = r.seconds;
            for (KXStateSet *set = to + H, *end = to + N; set != end; ++set, first += n) {
                const uint32_t idx = uint32_t(set - to);
                set->prev = idx;
                set->next = idx + 2;
                set->created_week = uint16_t(week);
                set->created_seconds = seconds;
                set->week = own_week;
                set->seconds = own_seconds;
                set->first = first;
                set->value = int32_t(first);
            }
            run.x += uint64_t(n) * (N - H);
            i = N;
            if (in_part) *in_part = true;
        }
    }
    const uint64_t x = run.x, a = run.a, b = run.b;
    if (i < N || x > dst->config->param_capacity || a > DynArrCapacity(dst->block_a) ||
        b > DynArrCapacity(dst->block_b)) {
        if (dst->taken_span < i) dst->taken_span = i;
        return false;
    }
    // The old content's sets behind the copy go back to the free list as the
    // clear and the takes from its head leave them.
    const uint32_t span = dst->taken_span < cap ? dst->taken_span : cap;
    for (uint32_t j = N; j < span; ++j) {
        release_extra(to_ex[j]);
        to_ex[j] = KXStateSetExtra{};
    }
    const uint32_t upto = span < cap ? span + 1 : cap;
    for (uint32_t idx = N + 1; idx <= upto; ++idx) {
        to[idx - 1].prev = idx - 1;
        to[idx - 1].next = idx + 1;
    }
    to[cap - 1].next = 0;
    to[N - 1].next = 0;
    if (N < cap) to[N].prev = 0;
    std::memcpy(dst->X, src->X, sizeof(double) * x);
    if (a) std::memcpy(dst->block_a, src->block_a, a);
    if (b) std::memcpy(dst->block_b, src->block_b, b);
    *dst->pool = KXStatesPool{1, N, N < cap ? N + 1 : 0, N < cap ? cap : 0};
    dst->taken_span = N;
    dst->last_linked = N;
    dst->config->n = uint32_t(x);
    DynArrHdr(dst->block_a)->count = uint32_t(a);
    DynArrHdr(dst->block_b)->count = uint32_t(b);
    *same = run.changed == 0;
    return true;
}

int KXStatesCopyValues(KXStates* dst, const KXStates* src, const double* X, const double* P) {
    if (!dst || !src || !dst->pool) return KXSTATES_NO_SET;
    kxstates::count_content(dst, 1);
    for (uint32_t j = dst->pool->used_head; j; j = set_at(dst, j)->next) {
        const KXStateSet* a = set_at(dst, j);
        if (a->value <= 0 || !with_states(a)) continue;
        const int64_t sa = a->value;
        if (X)
            for (uint32_t k = 0; k < a->states; ++k) dst->X[a->first - 1 + k] = X[sa - 1 + k];
        if (!P || !dst->P) continue;
        // Its own block and its blocks with every earlier set.
        for (uint32_t i = dst->pool->used_head;; i = set_at(dst, i)->next) {
            const KXStateSet* b = set_at(dst, i);
            if (b->value > 0 && with_states(b))
                for (uint32_t p = 0; p < b->states; ++p)
                    for (uint32_t q = 0; q < a->states; ++q)
                        dst->P[packed(b->first + p, a->first + q)] = P[packed(b->value + p, sa + q)];
            if (i == j) break;
        }
    }
    if (dst->stats && src->stats) *dst->stats = *src->stats;
    return 0;
}

namespace {

// The snapshot; with shortcuts it writes only the moving fields of a marked
// run the destination holds (*tail_kept: whether it did).
int copy_store(KXStates** pdst, KXStates* src, int exclude_count, const uint8_t* exclude, int include_count,
               const uint8_t* include, uint32_t max_age_ms, int deep, bool shortcuts, bool* tail_kept) {
    *tail_kept = false;
    if (!*pdst) {
        const int rc = KXStatesNew(pdst);
        if (rc != 0) return rc;
        KXStatesSetNoModelInit(*pdst);
    }
    KXStates* dst = *pdst;
    TLWReadGuard src_lock(src->lock, kTLWDeferLock);
    if (src->lock) (void)src_lock.lock();
    TLWWriteGuard dst_lock(dst->lock, kTLWDeferLock);
    if (dst->lock) (void)dst_lock.lock();
    KXStatesChanges& changes = dst->layout_changes;
    const uint64_t reshape_before = changes.reshape;
    changes.copied = KXStatesCopyProof{};
    // Counted before anything changes, and again where sets are added
    // directly (as an addition: the clear counted itself).
    kxstates::count_reshape(dst);
    const bool whole = exclude_count <= 0 && include_count <= 0 && max_age_ms == 0;
    // The usual snapshot: a deep copy made again from the same source (its
    // tables already the source's) into a values-only store, from a source
    // without covariance: the clear goes with the copy.
    if (whole && deep && !src->P && dst->values_only && !dst->P &&
        same_table(dst, src, &KXStates::defs, dst->defs_owned) &&
        same_table(dst, src, &KXStates::def_data, dst->defs_owned) &&
        same_table(dst, src, &KXStates::funcs, dst->funcs_owned)) {
        KXStatesSetValuesOnly(dst);
        bool same = false;
        // The source's marked run, held by the destination as its last
        // snapshot of it left it when nothing but additions and content
        // changes behind the run came since.
        const KXStatesTail& t = src->tail;
        const KXStatesChanges& sc = src->layout_changes;
        const bool marked = t.version && t.layout == sc.layout && t.reshape == sc.reshape && t.content == sc.content;
        const KXStatesTail& held = dst->copied_tail;
        const bool kept = shortcuts && marked && held.version == t.version && held.head == t.head &&
                          held.count == t.count && held.reshape == reshape_before &&
                          (!changes.content_from || changes.content_from > t.head + t.count);
        bool in_part = false;
        if (kxstates::copy_ordered(dst, src, src->stats->week, src->stats->seconds, &same, kept ? &t : nullptr,
                                   &in_part)) {
            *dst->stats = *src->stats;
            changes.copied = KXStatesCopyProof{changes.layout, reshape_before, dst->pool->used_tail,
                                               uint32_t(same ? 1 : 0), uint32_t(in_part ? 1 : 0)};
            dst->copied_tail =
                marked ? KXStatesTail{t.version, t.head, t.count, changes.layout, changes.reshape, changes.content}
                       : KXStatesTail{};
            changes.content_from = 0;
            *tail_kept = in_part;
            return 0;
        }
    }
    dst->copied_tail = KXStatesTail{};
    KXStatesClear(dst, 1);
    if (src->P)
        KXStatesClearValuesOnly(dst);
    else
        KXStatesSetValuesOnly(dst);
    int rc = 0;
    if (deep) {
        // A copy made again from the same source mostly holds its tables
        // already: new copies would be the same bytes (and references to
        // the same models).
        if (!same_table(dst, src, &KXStates::defs, dst->defs_owned) ||
            !same_table(dst, src, &KXStates::def_data, dst->defs_owned))
            rc = KXStatesCopyDefinitions(dst, src);
        if (rc == 0 && !same_table(dst, src, &KXStates::funcs, dst->funcs_owned)) rc = KXStatesCopyModelFuncs(dst, src);
    } else {
        rc = KXStatesShareDefinitions(dst, src);
    }
    if (rc != 0) return KXSTATES_NO_MEMORY;
    dst->stats->week = src->stats->week;
    dst->stats->seconds = src->stats->seconds;
    const int week = src->stats->week;
    const double seconds = src->stats->seconds;

    // Every set of a sorted list goes to the end of the copy's: appended
    // directly with its values, unless a model initialisation must see each
    // addition. The statistics are the source's in the end either way.
    if (whole && ((dst->mode & 2) || dst->values_only)) {
        kxstates::count_addition(dst);
        rc = kxstates::append_copies(dst, src, kxstates::append_copies_direct(dst, src, week, seconds), week, seconds);
        if (rc != 0) return rc;
        if (src->P && dst->P) return KXStatesCopyValues(dst, src, src->X, src->P);
        *dst->stats = *src->stats;
        return 0;
    }

    int last_def = -1;
    bool keep = false;
    for (uint32_t j = src->pool->used_head; j; j = set_at(src, j)->next) {
        const KXStateSet* set = set_at(src, j);
        if (!with_states(set)) continue;
        if (set->definition != last_def) {
            last_def = set->definition;
            const KXStateDef& d = src->defs[set->definition];
            if (exclude_count > 0)
                keep = !listed(exclude_count, exclude, d);
            else if (include_count > 0)
                keep = listed(include_count, include, d);
            else
                keep = true;
        }
        if (!keep) continue;
        if (max_age_ms) {
            const double age = std::floor(epoch_diff(week, seconds, set->week, set->seconds) * 1000.0 + 0.5);
            if (std::fabs(age) > double(max_age_ms)) continue;
        }
        const KXStateSetExtra& ex = src->extras[j - 1];
        uint32_t idx = 0;
        rc = KXStatesAddSetX(dst, uint32_t(set->definition) + 1, set->id_count, set->ids, week, nullptr, seconds,
                             nullptr, set->block_b_length,
                             set->block_b_length ? src->block_b + set->block_b_offset : nullptr, set->block_a_length,
                             set->block_a_length ? src->block_a + set->block_a_offset : nullptr, int32_t(set->first),
                             &idx, ex.user, 0, 1, set->states);
        if (rc != 0) return rc;
        if (ex.model) KXStatesSetSetModel(dst, idx, ex.model);
        KXStatesSetSetEpoch(dst, idx, set->week, set->seconds);
    }
    return KXStatesCopyValues(dst, src, src->X, src->P);
}

}  // namespace

int KXStatesCopy(KXStates** pdst, KXStates* src, int exclude_count, const uint8_t* exclude, int include_count,
                 const uint8_t* include, uint32_t max_age_ms, int deep) {
    if (!pdst || !src || !src->pool) return KXSTATES_NO_SET;
    if (*pdst == src) return KXSTATES_NO_SET;
    bool tail_kept = false;
    const int rc = copy_store(pdst, src, exclude_count, exclude, include_count, include, max_age_ms, deep,
                              KXShortcutsOn() != 0, &tail_kept);
    if (rc != 0 || !tail_kept || !KXShortcutsVerifying()) return rc;
    // The same snapshot the general way (the twin holds no run), compared.
    KXStates*& twin = kxshortcuts::copy_twin();
    if (twin) twin->copied_tail = KXStatesTail{};
    bool unused = false;
    const int general =
        copy_store(&twin, src, exclude_count, exclude, include_count, include, max_age_ms, deep, false, &unused);
    KXShortcutsCheck("snapshot copy",
                     general != 0 ? "the general way failed: " + std::to_string(general) : KXStatesDiff(*pdst, twin));
    return rc;
}

int KXStatesPrintX(KXStatesOutput* out, KXStates* s, const char* title, const char* trailer, const char* prefix,
                   int extra, int epoch) {
    if (!out || !out->stream || out->suppress || !s || !s->pool) return 0;
    TLWReadGuard lock(s->lock, kTLWDeferLock);
    if (s->lock) (void)lock.lock();
    FILE* o = out->stream;
    const char* pre = prefix ? prefix : "";
    const KXStatPair& tot = s->stats->block[0][0];
    const double s0 = tot.count > 0.0 && tot.sum >= 0.0 ? std::sqrt(tot.sum / tot.count) : 0.0;
    std::fprintf(o, "%s%sStates Epoch:  %d %.3lf VTPV: %.3lf NFREE: %.3lf S0: %.3lf NUM: %d\n", pre, title ? title : "",
                 s->stats->week, s->stats->seconds, tot.sum, tot.count, s0, int(*s->n));
    int last_def = -1;
    for (uint32_t j = s->pool->used_head; j; j = set_at(s, j)->next) {
        const KXStateSet* set = set_at(s, j);
        const KXStateDef& d = s->defs[set->definition];
        if (set->definition != last_def) {
            last_def = set->definition;
            const char* cn = KXStateCategoryName(d.category);
            const char* sn = KXStateSubCategoryName(d.sub_category);
            std::fprintf(o, "%sState Epoch:  %d %.3lf Type: %d Cat: <%-20s> Sub_Cat: <%-14s> Sub_Sub_Cat: <%d>\n", pre,
                         s->stats->week, s->stats->seconds, int(set->definition), cn ? cn : "", sn ? sn : "",
                         d.sub_sub_category);
        }
        const uint8_t* blk = set->block_b_length ? s->block_b + set->block_b_offset : nullptr;
        std::fputs(pre, o);
        Line ln{o, set};
        if (epoch) std::fprintf(o, "%d %08.1lf ", s->stats->week, s->stats->seconds);
        print_ids(ln, d, blk, set->block_b_length, extra);
        for (uint32_t k = ln.used; k < set->id_count; ++k) std::fprintf(o, " %3d", set->ids[k]);
        const double age = epoch_diff(s->stats->week, s->stats->seconds, set->week, set->seconds);
        std::fprintf(o, " Set: %5d AGE: %.1lf", int(j), age);
        std::fprintf(o, " N: %2d", int(with_states(set) ? set->states : 0));
        std::fputs(" X SX: ", o);
        if (with_states(set)) {
            for (uint32_t k = 0; k < set->states; ++k) {
                const int64_t i = set->first + k;
                double sx = 0.0;
                if (s->P) {
                    const double v = s->P[packed(i, i)];
                    sx = v < 0.0 ? -std::sqrt(-v) : std::sqrt(v);
                }
                std::fprintf(o, " %12.8lf %12.8lf", s->X[i - 1], sx);
            }
        } else {
            const uint32_t n = d.states_per_block * (d.extra_blocks + 1);
            for (uint32_t k = 0; k < n; ++k) {
                double first = 0.0;
                if (extra && k == 0 && d.category == 11 && d.sub_category == 9 && blk && set->block_b_length >= 24) {
                    int32_t v = 0;
                    std::memcpy(&v, blk + 20, 4);
                    first = v;
                }
                std::fprintf(o, extra ? " %14.8lf %14.8lf" : " %12.8lf %12.8lf", first, 0.0);
            }
        }
        std::fputc('\n', o);
    }
    if (trailer) std::fprintf(o, "%s%s", pre, trailer);
    std::fflush(o);
    return 0;
}

int KXStatesPrintFlags(KXStates* s, FILE* out, const char* title, const char* trailer, const char* prefix, int extra,
                       int epoch) {
    KXStatesOutput o{out, 0};
    return KXStatesPrintX(&o, s, title, trailer, prefix, extra, epoch);
}

int KXStatesPrint(KXStates* s, FILE* out, const char* title, const char* trailer, const char* prefix) {
    return KXStatesPrintFlags(s, out, title, trailer, prefix, 0, 0);
}
