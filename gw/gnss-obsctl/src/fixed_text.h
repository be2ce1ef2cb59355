// Fixed-decimal text of doubles, byte for byte what printf's "%.<d>f"
// writes, without printf's multi-precision path for the common case: lines
// printed per satellite and epoch stay cheap.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace gnss_obsctl_detail {

// Writes v with d (0..9) decimals at p, at most cap bytes with the
// terminating zero; returns the number of characters written (as snprintf,
// clipped to cap - 1).
inline int put_fixed(char* p, int cap, double v, int d) {
    static constexpr double kPow10[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    static constexpr uint64_t kIPow10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    const double w = std::fabs(v) * kPow10[d];
    // w carries the rounding error of the product; close to a half the
    // rounding direction is left to printf, as are large and non-finite values.
    const double fl = std::floor(w);
    const double frac = w - fl;
    if (!(w < 1e15) || std::fabs(frac - 0.5) <= w * 4e-16 + 1e-12) {
        const int n = std::snprintf(p, size_t(cap), "%.*f", d, v);
        return n < cap ? n : cap - 1;
    }
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const uint64_t n = uint64_t(fl) + (frac > 0.5 ? 1 : 0);
    uint64_t ip = n / kIPow10[d];
    uint64_t fp = n % kIPow10[d];
    char tmp[32];  // reversed
    int len = 0;
    int i = 0;
    for (; i + 1 < d; i += 2, fp /= 100) {
        const char* two = kPairs + 2 * (fp % 100);
        tmp[len++] = two[1];
        tmp[len++] = two[0];
    }
    if (i < d) tmp[len++] = char('0' + fp % 10);
    if (d) tmp[len++] = '.';
    for (; ip >= 100; ip /= 100) {
        const char* two = kPairs + 2 * (ip % 100);
        tmp[len++] = two[1];
        tmp[len++] = two[0];
    }
    if (ip >= 10) {
        tmp[len++] = char('0' + ip % 10);
        ip /= 10;
    }
    tmp[len++] = char('0' + ip);
    if (std::signbit(v)) tmp[len++] = '-';
    int out = 0;
    while (len && out < cap - 1) p[out++] = tmp[--len];
    p[out] = 0;
    return out;
}

}  // namespace gnss_obsctl_detail
