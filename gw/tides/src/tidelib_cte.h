// The two harmonic developments of the tide-generating potential used by the
// harmonic tide model and the tidal-potential model (origin and licence in
// tidelib_cte_tables.cpp). Constant tables: amplitudes in single precision.
#pragma once

#include <cstdint>

namespace tidelib::detail {

constexpr int CTE505_COUNT = 505;
constexpr int CTE486_COUNT = 486;

// One wave of the Doodson-normalised catalogue; the wave number is the
// position + 1.
struct Cte505Wave {
    int8_t degree;  // 2 or 3
    int8_t phase;   // the argument gets 90 degrees times this code
    int8_t k[6];    // multipliers of tau, s, h, p, N', p_s; k[0] is the order
    float amp[3];   // amplitude (m) at the epochs 1870, 1924 and 1960
};

// One harmonic of the Cartwright-Tayler-normalised catalogue.
struct Cte486Harmonic {
    int8_t k[5];  // multipliers of s, h, p, N', p_s
    float amp;    // signed amplitude (m)
};

// Positions (0-based, half-open) of the degree and order groups of kCte486;
// the multiple of tau is the order. Position 0 is the constant term.
struct Cte486Group {
    int degree, order, first, end;
};
// clang-format off
inline constexpr Cte486Group CTE486_GROUPS[7] = {
    {2, 0,   0, 106}, {2, 1, 106, 268}, {2, 2, 268, 387},
    {3, 0, 387, 404}, {3, 1, 404, 439}, {3, 2, 439, 470}, {3, 3, 470, 486},
};
// clang-format on

extern const Cte505Wave kCte505[CTE505_COUNT];
extern const Cte486Harmonic kCte486[CTE486_COUNT];

}  // namespace tidelib::detail
