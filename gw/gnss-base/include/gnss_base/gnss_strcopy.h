// Bounded string copy for the fixed-size text fields of the ephemeris,
// RTCM and RINEX records.
#pragma once

#include <cstddef>

// Copies at most n characters and always terminates at position n - 1 (so at
// most n - 1 characters remain). A null source copies the empty text; a null
// destination or n of 0 does nothing.
char* strncpy_term(char* dst, const char* src, size_t n);
