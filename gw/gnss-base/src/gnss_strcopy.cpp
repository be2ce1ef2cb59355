/*
 * Bounded string copy that always zero-terminates at dst[n-1]; a null source copies as empty.
 */
#include "gnss_base/gnss_strcopy.h"

#include <cstring>

char* strncpy_term(char* dst, const char* src, size_t n) {
    if (!dst || n == 0) return dst;
    std::strncpy(dst, src ? src : "", n);
    dst[n - 1] = 0;
    return dst;
}
