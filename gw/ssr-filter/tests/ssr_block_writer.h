// Test support of block intake: a writer of block sequences from an epoch
// slot (the producer's side of the format, host byte order) and an
// item-by-item comparison of two slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "ssr_filter/ssr_gen.h"

namespace ssrblocks {

using Bytes = std::vector<uint8_t>;

// Appends the raw bytes of `v` in host byte order, padding bytes of a struct included.
template <typename T>
void put(Bytes& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
}
inline void put_key(Bytes& b, const GnssrSSRGenKey& k) { put(b, k); }
inline void zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

// Layout: a 0 byte, the group, the week in two bytes, six zero bytes, the seconds as a double, a
// one-byte count of types and then the type bytes. For example, two types give 21 bytes.
inline Bytes header(uint8_t group, uint16_t week, double seconds, const Bytes& types) {
    Bytes b = {0, group};
    put(b, week);
    zeros(b, 6);
    put(b, seconds);
    b.push_back(uint8_t(types.size()));
    b.insert(b.end(), types.begin(), types.end());
    return b;
}

inline Bytes end_block() { return {0xFF, 0xFF}; }

// A list is its key, a four-byte count, four zero bytes and then `count` doubles, so `values` must
// be non-null whenever `count` is nonzero.
inline void put_list(Bytes& b, const GnssrSSRGenValueList& l) {
    put_key(b, l.key);
    put(b, l.count);
    zeros(b, 4);
    for (uint32_t i = 0; i < l.count; ++i) put(b, l.values[i]);
}

// Finds the frequency whose signal range holds the flat bit and sets `*s` to the position within
// it, or returns −1. For example, if frequency 0 covered bits 0–2 and frequency 1 started at 3,
// bit 4 would give frequency 1, signal 1.
inline int sig_frq(int g, int bit, int* s) {
    for (int f = 0; f < GNSS_FRQ_COUNT[g]; ++f)
        if (bit >= GNSS_SIG_OFFSET[g][f] && bit < GNSS_SIG_OFFSET[g][f] + GNSS_SIG_COUNT[g][f]) {
            *s = bit - GNSS_SIG_OFFSET[g][f];
            return f;
        }
    return -1;
}

// Per listed satellite of the masks (systems in order, slots ascending).
template <typename Fn>
void each_sat(const uint64_t* masks, Fn&& fn) {
    // `m &= m - 1` clears the lowest set bit and `__builtin_ctzll` gives its index. For example,
    // mask 0b1010 visits slot 1 and then slot 3.
    for (int g = 0; g < SSRGEN_SYS; ++g)
        for (uint64_t m = masks[g]; m; m &= m - 1) fn(g, __builtin_ctzll(m));
}

template <typename V, typename PutValue>
void put_biases(Bytes& b, const uint64_t* masks, GnssrSSRGenSatBias*** tab, PutValue&& put_value) {
    // Per satellite, the signal mask is followed by one value per set bit, in ascending bit order.
    // Every set bit must map to a frequency, since `f` indexes `values`.
    each_sat(masks, [&](int g, int slot) {
        const GnssrSSRGenSatBias* r = tab[g][slot];
        put(b, r->mask);
        for (uint32_t m = r->mask; m; m &= m - 1) {
            int s = 0;
            const int f = sig_frq(g, __builtin_ctz(m), &s);
            put_value(*static_cast<const V*>(r->values[f][s]));
        }
    });
}

template <typename Item>
void put_sites(Bytes& b, const GnssrSSRGenSiteTable* t, Item&& item) {
    // The site count comes first as an int32. Each 64-bit bitmap word is then followed straight
    // away by the items of its set bits, rather than all words coming first. For example, a count
    // of 70 gives two words.
    put(b, int32_t(t->count));
    for (uint32_t w = 0; w < (t->count + 63) / 64; ++w) {
        put(b, t->bitmap[w]);
        for (uint64_t m = t->bitmap[w]; m; m &= m - 1) item(t->items[64 * w + uint32_t(__builtin_ctzll(m))]);
    }
}

// The component block of one type from the epoch's items.
inline Bytes component(const GnssrSSRGenEpoch& e, uint8_t type, uint32_t layout) {
    // The block opens with its type and a zero byte. A type not listed below yields just those two
    // bytes. These type numbers are the block format's own, not the state categories.
    Bytes b = {type, 0};
    auto masks = [&](const uint64_t* m) {
        // Per-satellite types begin with one 64-bit mask per system, in system order, before any
        // item.
        for (int g = 0; g < SSRGEN_SYS; ++g) put(b, m[g]);
    };
    switch (type) {
        case 1: put_list(b, *e.global_iono); break;
        case 2: put_list(b, *e.global_tropo); break;
        case 12: put_list(b, *e.regional_tropo); break;
        case 3:
            masks(e.orbit_mask);
            each_sat(e.orbit_mask, [&](int g, int s) {
                const GnssrSSRGenOrbit& o = *e.orbits[g][s];
                put_key(b, o.key);
                // Each orbit or clock entry is its key, its issue of data and four zero bytes,
                // then its six or three doubles.
                put(b, o.iod);
                zeros(b, 4);
                for (double v : o.v) put(b, v);
            });
            break;
        case 4:
            masks(e.clock_mask);
            each_sat(e.clock_mask, [&](int g, int s) {
                const GnssrSSRGenClock& k = *e.clocks[g][s];
                put_key(b, k.key);
                put(b, k.iod);
                zeros(b, 4);
                for (double v : k.c) put(b, v);
            });
            break;
        case 6:
            masks(e.code_bias_mask);
            put_biases<GnssrSSRGenCodeBias>(b, e.code_bias_mask, e.code_biases, [&](const GnssrSSRGenCodeBias& v) {
                put_key(b, v.key);
                put(b, v.bias);
            });
            break;
        case 7:
            masks(e.phase_bias_mask);
            put_biases<GnssrSSRGenPhaseBias>(b, e.phase_bias_mask, e.phase_biases, [&](const GnssrSSRGenPhaseBias& v) {
                put_key(b, v.key);
                // A phase bias carries 16 indicator bytes between its key and its value.
                b.insert(b.end(), v.indicators, v.indicators + 16);
                put(b, v.bias);
            });
            break;
        case 8:
            masks(e.ra_mask);
            put_biases<GnssrSSRGenRa>(b, e.ra_mask, e.ras, [&](const GnssrSSRGenRa& v) {
                put_key(b, v.key);
                put(b, v.sequence);
                put(b, v.net_fixed);
                put(b, v.integrator_fixed);
                // Layout versions above 1 carry `net_tracked` and the spare field; earlier ones
                // have two zero bytes in their place. `value2` is never written.
                if (layout > 1) {
                    put(b, v.net_tracked);
                    put(b, v.spare);
                } else {
                    zeros(b, 2);
                }
                put(b, v.value);
            });
            break;
        case 9:
        case 10: {
            const uint64_t* m = type == 9 ? e.sv_global_iono_mask : e.sv_regional_iono_mask;
            masks(m);
            // Types 9 and 10 share one layout and differ only in which mask and table they read.
            each_sat(m, [&](int g, int s) { put_list(b, *(type == 9 ? e.sv_global_iono : e.sv_regional_iono)[g][s]); });
            break;
        }
        case 11:
            masks(e.site_sv_iono_mask);
            each_sat(e.site_sv_iono_mask, [&](int g, int s) {
                put_sites(b, e.site_sv_iono[g][s], [&](const void* it) {
                    const auto* si = static_cast<const GnssrSSRGenSiteIono*>(it);
                    put_key(b, si->key);
                    put(b, si->value);
                });
            });
            break;
        case 13:
            put_sites(b, e.site_tropo,
                      [&](const void* it) { put_list(b, *static_cast<const GnssrSSRGenValueList*>(it)); });
            break;
        default: break;
    }
    return b;
}

inline bool same_key(const GnssrSSRGenKey& a, const GnssrSSRGenKey& b) {
    // Keys are compared on epoch and group only; any other key field is ignored.
    return a.epoch == b.epoch && a.group == b.group;
}

inline void expect_list(const GnssrSSRGenValueList* a, const GnssrSSRGenValueList* b, const std::string& where) {
    // An ASSERT failure returns from this helper only. The count check stops the comparison before
    // values of unequal length are indexed.
    ASSERT_TRUE(a && b) << where;
    EXPECT_TRUE(same_key(a->key, b->key)) << where;
    ASSERT_EQ(a->count, b->count) << where;
    for (uint32_t i = 0; i < a->count; ++i) EXPECT_EQ(a->values[i], b->values[i]) << where << " value " << i;
}

// Expects equal satellite masks and, per listed satellite, an item in both
// slots; fn(a, b, g, where) compares the two items.
template <typename T, typename Fn>
void expect_sats(const uint64_t* ma, T*** ta, const uint64_t* mb, T*** tb, const std::string& what, Fn&& fn) {
    for (int g = 0; g < SSRGEN_SYS; ++g) {
        EXPECT_EQ(ma[g], mb[g]) << what << " mask of system " << g;
        // Only satellites listed in both masks are compared item by item; a bit present on one
        // side only is reported by the mask check above.
        for (uint64_t m = ma[g] & mb[g]; m; m &= m - 1) {
            const int s = __builtin_ctzll(m);
            // The label gives the system letter and the satellite number, which is the slot plus
            // the system's first number.
            const std::string where = what + " " + GNSS_SYS_LETTER[g] + std::to_string(s + GNSS_FIRST_PRN[g]);
            ASSERT_TRUE(ta && tb && ta[g][s] && tb[g][s]) << where << ": a satellite bit without its item";
            fn(*ta[g][s], *tb[g][s], g, where);
        }
    }
}

// Bias records: equal signal masks and fn(a, b, where) on each value pair.
template <typename V, typename Fn>
void expect_biases(const uint64_t* ma, GnssrSSRGenSatBias*** ta, const uint64_t* mb, GnssrSSRGenSatBias*** tb,
                   const std::string& what, Fn&& fn) {
    expect_sats(ma, ta, mb, tb, what,
                [&](const GnssrSSRGenSatBias& a, const GnssrSSRGenSatBias& b, int g, const std::string& where) {
                    EXPECT_EQ(a.mask, b.mask) << where << " signal mask";
                    for (uint32_t m = a.mask & b.mask; m; m &= m - 1) {
                        int s = 0;
                        const int f = sig_frq(g, __builtin_ctz(m), &s);
                        const std::string at = where + " " + GNSS_SIG_CODE[g][f][s];
                        ASSERT_TRUE(f >= 0 && a.values[f][s] && b.values[f][s])
                            << at << ": a signal bit without its value";
                        fn(*static_cast<const V*>(a.values[f][s]), *static_cast<const V*>(b.values[f][s]), at);
                    }
                });
}

template <typename T>
void expect_sites(const GnssrSSRGenSiteTable* a, const GnssrSSRGenSiteTable* b, const std::string& where, T&& fn) {
    ASSERT_TRUE(a && b) << where;
    // Counts must agree before the bitmaps are walked, so both tables have the same number of
    // words.
    ASSERT_EQ(a->count, b->count) << where;
    for (uint32_t w = 0; w < (a->count + 63) / 64; ++w) {
        EXPECT_EQ(a->bitmap[w], b->bitmap[w]) << where << " bitmap word " << w;
        for (uint64_t m = a->bitmap[w] & b->bitmap[w]; m; m &= m - 1) {
            // The site index here is 0-based, whereas `site_item` in the fix code takes 1-based
            // site numbers.
            const uint32_t k = 64 * w + uint32_t(__builtin_ctzll(m));
            ASSERT_TRUE(a->items[k] && b->items[k]) << where << " site " << k << ": a site bit without its item";
            fn(a->items[k], b->items[k], where + " site " + std::to_string(k));
        }
    }
}

// The slot read back (b) holds every item of the source (a) and nothing
// else. Reference ambiguities carry net_tracked and the spare byte only
// with layout versions above 1, and never the second ambiguity term.
inline void expect_same_slot(const GnssrSSRGenEpoch& a, const GnssrSSRGenEpoch& b, uint32_t layout) {
    // Adapts `expect_list` to the per-satellite comparison shape, ignoring the system argument.
    auto lists = [](const GnssrSSRGenValueList& x, const GnssrSSRGenValueList& y, int, const std::string& w) {
        expect_list(&x, &y, w);
    };
    expect_sats(a.orbit_mask, a.orbits, b.orbit_mask, b.orbits, "orbit",
                [](const GnssrSSRGenOrbit& x, const GnssrSSRGenOrbit& y, int, const std::string& w) {
                    EXPECT_TRUE(same_key(x.key, y.key)) << w;
                    EXPECT_EQ(x.iod, y.iod) << w;
                    for (int i = 0; i < 6; ++i) EXPECT_EQ(x.v[i], y.v[i]) << w;
                });
    expect_sats(a.clock_mask, a.clocks, b.clock_mask, b.clocks, "clock",
                [](const GnssrSSRGenClock& x, const GnssrSSRGenClock& y, int, const std::string& w) {
                    EXPECT_TRUE(same_key(x.key, y.key)) << w;
                    EXPECT_EQ(x.iod, y.iod) << w;
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(x.c[i], y.c[i]) << w;
                });
    expect_biases<GnssrSSRGenCodeBias>(
        a.code_bias_mask, a.code_biases, b.code_bias_mask, b.code_biases, "code bias",
        [](const GnssrSSRGenCodeBias& x, const GnssrSSRGenCodeBias& y, const std::string& w) {
            EXPECT_TRUE(same_key(x.key, y.key)) << w;
            EXPECT_EQ(x.bias, y.bias) << w;
        });
    expect_biases<GnssrSSRGenPhaseBias>(
        a.phase_bias_mask, a.phase_biases, b.phase_bias_mask, b.phase_biases, "phase bias",
        [](const GnssrSSRGenPhaseBias& x, const GnssrSSRGenPhaseBias& y, const std::string& w) {
            EXPECT_TRUE(same_key(x.key, y.key)) << w;
            EXPECT_EQ(std::memcmp(x.indicators, y.indicators, 16), 0) << w;
            EXPECT_EQ(x.bias, y.bias) << w;
        });
    expect_biases<GnssrSSRGenRa>(a.ra_mask, a.ras, b.ra_mask, b.ras, "reference ambiguity",
                                 [&](const GnssrSSRGenRa& x, const GnssrSSRGenRa& y, const std::string& w) {
                                     EXPECT_TRUE(same_key(x.key, y.key)) << w;
                                     EXPECT_EQ(x.sequence, y.sequence) << w;
                                     EXPECT_EQ(x.net_fixed, y.net_fixed) << w;
                                     EXPECT_EQ(x.integrator_fixed, y.integrator_fixed) << w;
                                     // At layout 1 or below the writer put zeros in these fields,
                                     // so the slot read back must hold 0 whatever the source held.
                                     EXPECT_EQ(layout > 1 ? x.net_tracked : 0, y.net_tracked) << w;
                                     EXPECT_EQ(layout > 1 ? x.spare : 0, y.spare) << w;
                                     EXPECT_EQ(x.value, y.value) << w;
                                     // The writer never sends the second term, so it must read
                                     // back as zero.
                                     EXPECT_EQ(y.value2, 0.0) << w;
                                 });
    expect_sats(a.sv_global_iono_mask, a.sv_global_iono, b.sv_global_iono_mask, b.sv_global_iono,
                "satellite global ionosphere", lists);
    expect_sats(a.sv_regional_iono_mask, a.sv_regional_iono, b.sv_regional_iono_mask, b.sv_regional_iono,
                "regional satellite ionosphere", lists);
    expect_sats(a.site_sv_iono_mask, a.site_sv_iono, b.site_sv_iono_mask, b.site_sv_iono, "site-satellite ionosphere",
                [](const GnssrSSRGenSiteTable& x, const GnssrSSRGenSiteTable& y, int, const std::string& w) {
                    expect_sites(&x, &y, w, [](const void* p, const void* q, const std::string& at) {
                        const auto* u = static_cast<const GnssrSSRGenSiteIono*>(p);
                        const auto* v = static_cast<const GnssrSSRGenSiteIono*>(q);
                        EXPECT_TRUE(same_key(u->key, v->key)) << at;
                        EXPECT_EQ(u->value, v->value) << at;
                    });
                });
    // clang-format off
    const struct { const char* what; uint8_t pa, pb; const GnssrSSRGenValueList *la, *lb; } singles[] = {
        {"global ionosphere", a.global_iono_present, b.global_iono_present, a.global_iono, b.global_iono},
        {"global troposphere", a.global_tropo_present, b.global_tropo_present, a.global_tropo, b.global_tropo},
        {"regional troposphere", a.regional_tropo_present, b.regional_tropo_present, a.regional_tropo, b.regional_tropo},
    };
    // clang-format on
    for (const auto& k : singles) {
        // Presence flags must agree, but the lists are compared only when both sides are present.
        EXPECT_EQ(k.pa, k.pb) << k.what;
        if (k.pa && k.pb) expect_list(k.la, k.lb, k.what);
    }
    EXPECT_EQ(a.site_tropo_present, b.site_tropo_present);
    if (a.site_tropo_present && b.site_tropo_present)
        expect_sites(a.site_tropo, b.site_tropo, "site troposphere",
                     [](const void* p, const void* q, const std::string& at) {
                         expect_list(static_cast<const GnssrSSRGenValueList*>(p),
                                     static_cast<const GnssrSSRGenValueList*>(q), at);
                     });
    // clang-format off
    const uint8_t present_a[] = {a.orbit_present, a.clock_present, a.code_bias_present, a.phase_bias_present,
                                 a.ra_present, a.sv_global_iono_present, a.sv_regional_iono_present, a.site_sv_iono_present};
    // The flags are compared position by position, so both arrays must list the kinds in the same
    // order.
    const uint8_t present_b[] = {b.orbit_present, b.clock_present, b.code_bias_present, b.phase_bias_present,
                                 b.ra_present, b.sv_global_iono_present, b.sv_regional_iono_present, b.site_sv_iono_present};
    // clang-format on
    for (size_t i = 0; i < sizeof present_a; ++i) EXPECT_EQ(present_a[i], present_b[i]) << "present flag " << i;
}

}  // namespace ssrblocks
