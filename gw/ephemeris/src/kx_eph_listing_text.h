// Bounded text of the ephemeris listings: each line is formatted into what is
// left of the buffer, and a listing that would overflow is cut, never written
// past the end.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "ephemeris/kx_eph_print.h"

namespace kx_eph_listing {

struct Text {
    char* buf;
    int len = 0;
    int size = KX_EPH_LISTING_SIZE;
    __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
        if (len >= size - 1) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, ap);
        va_end(ap);
        if (n > 0) len = len + n < size - 1 ? len + n : size - 1;
    }
};

// The caller's caption, an empty text when none is given.
inline const char* caption_text(const char* c) { return c ? c : ""; }

}  // namespace kx_eph_listing
