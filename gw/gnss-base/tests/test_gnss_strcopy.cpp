/*
 * Tests strncpy_term: for n ≥ 1 it copies at most n−1 characters, ends the destination with a
 * terminator, returns the destination and leaves bytes from index n on untouched.
 */
#include "gnss_base/gnss_strcopy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(StrncpyTerm, CopiesAtMostNMinusOneAndTerminates) {
    struct Case {
        const char* src;
        size_t n;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"ABCDEF", 4, "ABC"},
        {"ABC",    4, "ABC"},
        {"AB",     4, "AB"},
        {"ABCDEF", 1, ""},
        {nullptr,  4, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        char dst[8];
        // Filling with 'x' lets the dst[n] check catch any write past the limit; n is at most 4,
        // so dst[n] stays inside the 8-byte buffer.
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(strncpy_term(dst, c.src, c.n), dst);
        EXPECT_STREQ(dst, c.want) << (c.src ? c.src : "(null)") << " n=" << c.n;
        EXPECT_EQ(dst[c.n], 'x') << "wrote past n";
    }
}

TEST(StrncpyTerm, ZeroSizeAndNullDestinationWriteNothing) {
    char dst[2] = {'x', 'y'};
    // With n = 0 there is no room even for the terminator, so dst[0] must keep its 'x'.
    strncpy_term(dst, "A", 0);
    EXPECT_EQ(dst[0], 'x');
    EXPECT_EQ(strncpy_term(nullptr, "A", 4), nullptr);
}

}  // namespace
