// Texts of the system layer's result codes.
#include <gtest/gtest.h>

#include <string>

#include "system/tlw_sys_result.h"

namespace {

// One expected pairing of a result code passed to TLWGetErrorText with the exact text it must give
// back.
struct CodeText {
    int code;
    const char* text;
};

// The rows run 0 and 3001 through 3072 one by one, then probe the fallbacks: 3500 and 3999 must
// read "other TLW_SYS error", like 3072. 3000, 4000, 1, -1 and both int extremes must read
// "unknown error". A new code needs its row here, and the fallback rows may then have to move.
constexpr CodeText kTable[] = {
    {0, "OK"},
    {3001, "TLW_SYS error"},
    {3002, "not enough memory"},
    {3003, "invalid parameter"},
    {3004, "invalid name"},
    {3005, "too many handles"},
    {3006, "too many opens"},
    {3007, "invalid handle"},
    {3008, "event busy"},
    {3009, "interrupt"},
    {3010, "timeout"},
    {3011, "owner died"},
    {3012, "too many requests"},
    {3013, "not owner"},
    {3014, "too many posts"},
    {3015, "not locked"},
    {3016, "insufficient rights, access denied"},
    {3017, "please retry"},
    {3018, "time not set"},
    {3019, "not found"},
    {3020, "SHM list corrupted"},
    {3021, "SHM list duplicate entry"},
    {3022, "SHM list object too large"},
    {3023, "SHM list name too large"},
    {3024, "SHM list entry not found"},
    {3025, "SHM list no more entries"},
    {3026, "SHM list empty"},
    {3027, "SHM list entry changed"},
    {3028, "SHM list entry deleted"},
    {3029, "SHM list changed"},
    {3030, "UPD broken"},
    {3031, "no UUID"},
    {3032, "TLW not initialized"},
    {3033, "TLW proc not found"},
    {3034, "TLW no message found"},
    {3035, "TLW request not found"},
    {3036, "could not open file"},
    {3037, "could not start process"},
    {3038, "thread not found"},
    {3039, "wait abandoned"},
    {3040, "wait failed"},
    {3041, "disc space not accessible"},
    {3042, "tlw ip no debug file"},
    {3043, "shm remote list changed"},
    {3044, "shm local and remote list changed"},
    {3045, "message corrupted"},
    {3046, "TLS memory error"},
    {3047, "heap bad begin"},
    {3048, "heap bad ptr"},
    {3049, "heap badnode"},
    {3050, "heap badunknown"},
    {3051, "already exists"},
    {3052, "buffered block too big"},
    {3053, "not enough memory for buffered block"},
    {3054, "invalid MC channel"},
    {3055, "MC block too big"},
    {3056, "shared list not found"},
    {3057, "release semaphore"},
    {3058, "MC no more channel entries"},
    {3059, "already exists not opened"},
    {3060, "invalid calling sequence"},
    {3061, "lock already released"},
    {3062, "MC corrupted"},
    {3063, "out of TLS slots"},
    {3064, "invalid TLS index"},
    {3065, "cannot create heap"},
    {3066, "cannot enter proc lock"},
    {3067, "proc lock call out of sequence"},
    {3068, "proc lock invalid parm type"},
    {3069, "proc lock entry check failed"},
    {3070, "type not found"},
    {3071, "invalid thread priority"},
    {3072, "other TLW_SYS error"},
    {3500, "other TLW_SYS error"},
    {3999, "other TLW_SYS error"},
    {4000, "unknown error"},
    {3000, "unknown error"},
    {1, "unknown error"},
    {-1, "unknown error"},
    {-2147483647 - 1, "unknown error"},
    {2147483647, "unknown error"},
};

// ASSERT_NE stops at a null text, because building a std::string from it would be undefined. A
// wrong text only records a failure, so the loop goes on and one run lists every mismatched code.
TEST(ErrorText, EveryCodeHasItsText) {
    for (const CodeText& c : kTable) {
        const char* text = TLWGetErrorText(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        // Streaming the code names the failing row, since the texts alone repeat, for example the
        // fallback rows.
        EXPECT_EQ(std::string(text), c.text) << "code " << c.code;
    }
}

}  // namespace
