// Block intake of the SSR generation store: the block sequence and the
// bounded body readers. Each body is read twice with the same reader: once
// to check that everything it announces lies inside the block, then to add
// the items to the slot.
#include "ssr_filter/ssr_gen_blocks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "kx_gnss_tables.h"
#include "system/tlw_sys_guard.h"

namespace {

constexpr size_t kHeaderFixed = 19;

// Bounded reader over one body; every read fails past the end.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
    template <typename T>
    bool get(T* out) {
        if (left_ < sizeof(T)) return false;
        std::memcpy(out, p_, sizeof(T));
        advance(sizeof(T));
        return true;
    }
    bool bytes(void* out, size_t n) {
        if (left_ < n) return false;
        std::memcpy(out, p_, n);
        advance(n);
        return true;
    }
    bool skip(size_t n) {
        if (left_ < n) return false;
        advance(n);
        return true;
    }
    size_t left() const { return left_; }

private:
    void advance(size_t n) {
        p_ += n;
        left_ -= n;
    }
    const uint8_t* p_;
    size_t left_;
};

// One pass over a body: checking (nothing added) or adding to the slot.
struct Pass {
    GnssrSSRGenControl* c;
    GnssrSSRGenEpoch* e;  // null while checking
    uint32_t layout;
    std::vector<double>* scratch;
    int rc = 0;  // first add refusal

    // Records an add result; false when the reading must end (no memory).
    bool took(int r) {
        if (r != 0 && rc == 0) rc = r;
        return r != SSRGEN_ALLOC_FAILED;
    }
};

bool read_key(Reader& r, GnssrSSRGenKey* key) { return r.bytes(key, sizeof *key); }

// Value list: key, count, 4 bytes, count doubles. On success *out points to
// the doubles copied into the pass's scratch.
bool read_list(Reader& r, Pass& p, GnssrSSRGenValueList* out) {
    *out = GnssrSSRGenValueList{};
    uint32_t count = 0;
    if (!read_key(r, &out->key) || !r.get(&count) || !r.skip(4)) return false;
    if (r.left() / sizeof(double) < count) return false;
    out->count = count;
    if (!p.e) return r.skip(size_t(count) * sizeof(double));
    p.scratch->resize(count ? count : 1);
    out->values = p.scratch->data();
    return r.bytes(out->values, size_t(count) * sizeof(double));
}

// Seven satellite masks; false when one names a slot beyond its system.
bool read_masks(Reader& r, uint64_t* masks) {
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        if (!r.get(&masks[g])) return false;
        if (GNSS_SAT_COUNT[g] < 64 && masks[g] >> GNSS_SAT_COUNT[g]) return false;
    }
    return true;
}

// Calls fn(g, sat) for each listed satellite, systems in order and slots
// ascending; false as soon as fn does.
template <typename Fn>
bool each_sat(const uint64_t* masks, Fn&& fn) {
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (uint64_t m = masks[g]; m; m &= m - 1)
            if (!fn(g, __builtin_ctzll(m) + GNSS_FIRST_PRN[g])) return false;
    return true;
}

// A signal mask whose every bit names a signal of the system.
bool read_signal_mask(Reader& r, int g, uint32_t* mask) {
    if (!r.get(mask)) return false;
    int f = 0;
    int s = 0;
    for (uint32_t m = *mask; m; m &= m - 1)
        if (!kxgnss::sig_of_bit(g, __builtin_ctz(m), &f, &s)) return false;
    return true;
}

// Per listed satellite a signal mask and one value per set bit.
template <typename ReadValue>
bool read_signals(Reader& r, int g, ReadValue&& read_value) {
    uint32_t mask = 0;
    if (!read_signal_mask(r, g, &mask)) return false;
    for (uint32_t m = mask; m; m &= m - 1) {
        int f = 0;
        int s = 0;
        kxgnss::sig_of_bit(g, __builtin_ctz(m), &f, &s);
        if (!read_value(f, s)) return false;
    }
    return true;
}

// Site count and bitmap groups; fn(site, count) reads the item of each set
// bit. Counts below 0 or beyond the store's limit and bits at or past the
// count do not fit.
template <typename Fn>
bool read_sites(Reader& r, Fn&& fn) {
    int32_t count = 0;
    if (!r.get(&count) || count < 0 || uint32_t(count) > SSRGEN_MAX_SITES) return false;
    const uint32_t n = uint32_t(count);
    for (uint32_t w = 0; w < (n + 63) / 64; ++w) {
        uint64_t word = 0;
        if (!r.get(&word)) return false;
        for (uint64_t m = word; m; m &= m - 1) {
            const uint32_t site = 64 * w + uint32_t(__builtin_ctzll(m));
            if (site >= n || !fn(site, n)) return false;
        }
    }
    return true;
}

bool read_orbit(Reader& r, GnssrSSRGenOrbit* o) {
    *o = GnssrSSRGenOrbit{};
    return read_key(r, &o->key) && r.get(&o->iod) && r.skip(4) && r.bytes(o->v, sizeof o->v);
}

bool read_clock(Reader& r, GnssrSSRGenClock* k) {
    *k = GnssrSSRGenClock{};
    return read_key(r, &k->key) && r.get(&k->iod) && r.skip(4) && r.bytes(k->c, sizeof k->c);
}

bool read_ra(Reader& r, uint32_t layout, GnssrSSRGenRa* a) {
    *a = GnssrSSRGenRa{};
    if (!read_key(r, &a->key) || !r.get(&a->sequence) || !r.get(&a->net_fixed) || !r.get(&a->integrator_fixed))
        return false;
    if (layout > 1) {
        if (!r.get(&a->net_tracked) || !r.get(&a->spare)) return false;
    } else if (!r.skip(2)) {
        return false;
    }
    return r.get(&a->value);
}

// Satellite masks of the component of a masked body type, or null.
uint64_t* component_masks(GnssrSSRGenEpoch* e, uint8_t type) {
    switch (type) {
        case 3: return e->orbit_mask;
        case 4: return e->clock_mask;
        case 6: return e->code_bias_mask;
        case 7: return e->phase_bias_mask;
        case 8: return e->ra_mask;
        case 9: return e->sv_global_iono_mask;
        case 10: return e->sv_regional_iono_mask;
        case 11: return e->site_sv_iono_mask;
        default: return nullptr;
    }
}

// Drops the component's satellites before a body replaces them: masks, and
// the signal masks or site bitmaps the records keep.
void clear_component_sats(GnssrSSRGenEpoch* e, uint8_t type) {
    uint64_t* masks = component_masks(e, type);
    if (!masks) return;
    GnssrSSRGenSatBias*** const bias = type == 6   ? e->code_biases
                                       : type == 7 ? e->phase_biases
                                       : type == 8 ? e->ras
                                                   : nullptr;
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        for (uint64_t m = masks[g]; m; m &= m - 1) {
            const int slot = __builtin_ctzll(m);
            if (bias && bias[g][slot]) bias[g][slot]->mask = 0;
            if (type == 11 && e->site_sv_iono && e->site_sv_iono[g][slot]) {
                GnssrSSRGenSiteTable* t = e->site_sv_iono[g][slot];
                if (t->bitmap) std::memset(t->bitmap, 0, sizeof(uint64_t) * ((t->capacity + 63) / 64));
            }
        }
        masks[g] = 0;
    }
    // The merge keeps its copies of these tables while their change numbers stay.
    if (type == 11) GnssrSSRGenSiteSvIonoChanged(e);
    if (bias) GnssrSSRGenBiasesChanged(e);
}

// One body (the block after its two leading bytes). Returns false when it
// does not fit; the adds' results go to the pass.
bool read_body(Pass& p, uint8_t type, Reader r) {
    GnssrSSRGenControl* c = p.c;
    GnssrSSRGenEpoch* e = p.e;
    GnssrSSRGenValueList list{};
    auto value_list = [&](int (*set)(GnssrSSRGenControl*, GnssrSSRGenEpoch*, const GnssrSSRGenValueList*)) {
        if (!read_list(r, p, &list)) return false;
        return !e || p.took(set(c, e, &list));
    };
    uint64_t masks[SSRGEN_SYS] = {};
    if (type == 3 || type == 4 || (type >= 6 && type <= 11))
        if (!read_masks(r, masks)) return false;

    switch (type) {
        case 1: return value_list(GnssrSSRGenSetGlobalIono);
        case 2: return value_list(GnssrSSRGenSetGlobalTropo);
        case 12: return value_list(GnssrSSRGenSetRegionalTropo);
        case 3:
            return each_sat(masks, [&](int g, int sat) {
                GnssrSSRGenOrbit o;
                return read_orbit(r, &o) && (!e || p.took(GnssrSSRGenAddOrbit(c, e, g, sat, &o)));
            });
        case 4:
            return each_sat(masks, [&](int g, int sat) {
                GnssrSSRGenClock k;
                return read_clock(r, &k) && (!e || p.took(GnssrSSRGenAddClock(c, e, g, sat, &k)));
            });
        case 6:
            return each_sat(masks, [&](int g, int sat) {
                return read_signals(r, g, [&](int f, int s) {
                    GnssrSSRGenCodeBias b{};
                    return read_key(r, &b.key) && r.get(&b.bias) &&
                           (!e || p.took(GnssrSSRGenAddCodeBias(c, e, g, sat, f, s, &b)));
                });
            });
        case 7:
            return each_sat(masks, [&](int g, int sat) {
                return read_signals(r, g, [&](int f, int s) {
                    GnssrSSRGenPhaseBias b{};
                    return read_key(r, &b.key) && r.bytes(b.indicators, sizeof b.indicators) && r.get(&b.bias) &&
                           (!e || p.took(GnssrSSRGenAddPhaseBias(c, e, g, sat, f, s, &b)));
                });
            });
        case 8:
            return each_sat(masks, [&](int g, int sat) {
                return read_signals(r, g, [&](int f, int s) {
                    GnssrSSRGenRa a;
                    return read_ra(r, p.layout, &a) && (!e || p.took(GnssrSSRGenAddRa(c, e, g, sat, f, s, &a)));
                });
            });
        case 9:
        case 10:
            return each_sat(masks, [&](int g, int sat) {
                if (!read_list(r, p, &list)) return false;
                if (!e) return true;
                return p.took(type == 9 ? GnssrSSRGenAddSvGlobalIono(c, e, g, sat, &list)
                                        : GnssrSSRGenAddSvRegionalIono(c, e, g, sat, &list));
            });
        case 11:
            return each_sat(masks, [&](int g, int sat) {
                return read_sites(r, [&](uint32_t site, uint32_t n) {
                    GnssrSSRGenSiteIono it{};
                    return read_key(r, &it.key) && r.get(&it.value) &&
                           (!e || p.took(GnssrSSRGenAddSiteSvIono(c, e, g, sat, site, n, &it)));
                });
            });
        case 13:
            return read_sites(r, [&](uint32_t site, uint32_t n) {
                return read_list(r, p, &list) && (!e || p.took(GnssrSSRGenAddSiteTropo(c, e, site, n, &list)));
            });
        default: return true;  // accepted, nothing to store
    }
}

// Reads one stored component block into the slot; its result.
int read_component(GnssrSSRGenControl* c, GnssrSSRGenEpoch* slot, const uint8_t* block, uint32_t length,
                   std::vector<double>* scratch) {
    if (length <= 2) return SSRGEN_EMPTY_BODY;
    const uint8_t type = block[0];
    Pass check{c, nullptr, c->block_layout, scratch};
    if (!read_body(check, type, Reader(block + 2, length - 2))) return SSRGEN_BAD_BODY;
    clear_component_sats(slot, type);
    Pass add{c, slot, c->block_layout, scratch};
    read_body(add, type, Reader(block + 2, length - 2));
    return add.rc;
}

int new_state(GnssrSSRGenBlockState** out) {
    auto* st = static_cast<GnssrSSRGenBlockState*>(std::calloc(1, sizeof(GnssrSSRGenBlockState)));
    if (!st) return SSRGEN_ALLOC_FAILED;
    if (DynArrNewT(&st->blocks, 0)) {
        std::free(st);
        return SSRGEN_ALLOC_FAILED;
    }
    *out = st;
    return 0;
}

int read_header(GnssrSSRGenControl* c, GnssrSSRGenBlockState* st, uint32_t length, const uint8_t* b) {
    if (b[0] != 0) return SSRGEN_NOT_A_HEADER;
    if (length < kHeaderFixed) return SSRGEN_SHORT_BLOCK;
    const uint8_t n = b[18];
    if (n > SSRGEN_MAX_BLOCKS) return SSRGEN_TOO_MANY_BLOCKS;
    if (length < kHeaderFixed + n) return SSRGEN_SHORT_BLOCK;
    if (b[1] >= GnssrSSRGenGroupCount(c)) return SSRGEN_BAD_GROUP;
    double seconds = 0.0;
    std::memcpy(&seconds, b + 10, sizeof seconds);
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= double(SSRGEN_WEEK_SECONDS)) return SSRGEN_BAD_BODY;
    const uint32_t have = DynArrCount(st->blocks);
    if (n > have) {
        if (DynArrReserveT(&st->blocks, n - have)) return SSRGEN_ALLOC_FAILED;
        for (uint32_t i = have; i < n; ++i) st->blocks[i] = nullptr;
        DynArrHdr(st->blocks)->count = n;
    }
    st->group = b[1];
    std::memcpy(&st->week, b + 2, sizeof st->week);
    st->seconds = seconds;
    st->count = n;
    std::memcpy(st->types, b + kHeaderFixed, n);
    st->position = 1;
    return 1;
}

int keep_component(GnssrSSRGenBlockState* st, uint32_t length, const uint8_t* b) {
    const uint32_t k = st->position - 1u;
    if (b[0] != st->types[k]) {
        st->position = 0;
        return SSRGEN_BLOCK_ORDER;
    }
    uint8_t*& buf = st->blocks[k];
    if (!buf && DynArrNewT(&buf, 255)) return SSRGEN_ALLOC_FAILED;
    DynArrClear(buf);
    if (DynArrReserveT(&buf, length)) return SSRGEN_ALLOC_FAILED;
    std::memcpy(buf, b, length);
    DynArrHdr(buf)->count = length;
    ++st->position;
    return 2;
}

int store_sequence(GnssrSSRGenControl* c, GnssrSSRGenBlockState* st, uint32_t* flags) {
    // Whole seconds of the header time: 1229.95 is the epoch of 1230; the
    // last tenth of the week belongs to the next week's second 0.
    uint32_t t = uint32_t(std::floor(st->seconds + 0.1));
    uint16_t week = st->week;
    if (t >= SSRGEN_WEEK_SECONDS) {
        t -= SSRGEN_WEEK_SECONDS;
        ++week;
    }
    TLWWriteGuard lock(c->lock, kTLWDeferLock);
    if (c->lock) (void)lock.lock();
    GnssrSSRGenEpoch* slot = nullptr;
    if (GnssrSSRGenGetEpoch(c, st->group, &slot, week, t) < 0 && GnssrSSRGenNewEpoch(c, &slot, st->group, week, t) >= 0)
        GnssrSSRGenClearEpoch(slot);
    int rc = 0;
    if (!slot) {
        rc = SSRGEN_NO_SLOT;
    } else {
        thread_local std::vector<double> scratch;
        for (uint32_t i = 0; i < st->count; ++i) {
            const uint8_t* b = st->blocks[i];
            const int r = read_component(c, slot, b, DynArrCount(b), &scratch);
            if (r == SSRGEN_ALLOC_FAILED) {
                rc = r;
                break;
            }
            if (rc == 0) rc = r;
        }
    }
    if (flags) {
        uint32_t due = 0;
        if (GnssrSSRGenCheckDueGroups(c, week, t, &due) == 0) {
            *flags |= SSRGEN_BLOCK_ALL_DUE;
            if (due == 1) *flags |= SSRGEN_BLOCK_ONE_DUE;
        }
    }
    return rc;
}

}  // namespace

int GnssrSSRGenAddBlock(GnssrSSRGenControl* c, GnssrSSRGenBlockState** state, uint32_t length, const uint8_t* block,
                        uint32_t* flags) {
    if (flags) *flags = 0;
    if (!c) return SSRGEN_NULL_CONTROL;
    if (length < 2 || !block) return SSRGEN_SHORT_BLOCK;
    if (!state) return SSRGEN_ALLOC_FAILED;
    if (!*state && new_state(state) != 0) return SSRGEN_ALLOC_FAILED;
    GnssrSSRGenBlockState* st = *state;
    if (st->position == 0) return read_header(c, st, length, block);
    if (st->position <= st->count) return keep_component(st, length, block);
    st->position = 0;
    if (block[0] != 0xFF || block[1] != 0xFF) return SSRGEN_BLOCK_ORDER;  // the components are dropped
    return store_sequence(c, st, flags);
}

void GnssrSSRGenFreeBlockState(GnssrSSRGenBlockState** state) {
    if (!state || !*state) return;
    GnssrSSRGenBlockState* st = *state;
    for (uint32_t i = 0; i < DynArrCount(st->blocks); ++i) DynArrFreeT(&st->blocks[i]);
    DynArrFreeT(&st->blocks);
    std::free(st);
    *state = nullptr;
}
