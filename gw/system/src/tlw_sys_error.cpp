// Texts of the system layer's result codes.
#include "system/tlw_sys_result.h"

namespace {

// Code c has its text at kTexts[c - kFirstCode]: 3010 gives index 9, "timeout".
constexpr int kFirstCode = 3001;
// Texts stand in code order with no gaps, so inserting or removing one shifts every later code;
// the trailing numbers are only notes, and the static_assert below checks just the table length,
// not which text sits where.
constexpr const char* kTexts[] = {
    "TLW_SYS error",                         // 3001
    "not enough memory",                     // 3002
    "invalid parameter",                     // 3003
    "invalid name",                          // 3004
    "too many handles",                      // 3005
    "too many opens",                        // 3006
    "invalid handle",                        // 3007
    "event busy",                            // 3008
    "interrupt",                             // 3009
    "timeout",                               // 3010
    "owner died",                            // 3011
    "too many requests",                     // 3012
    "not owner",                             // 3013
    "too many posts",                        // 3014
    "not locked",                            // 3015
    "insufficient rights, access denied",    // 3016
    "please retry",                          // 3017
    "time not set",                          // 3018
    "not found",                             // 3019
    "SHM list corrupted",                    // 3020
    "SHM list duplicate entry",              // 3021
    "SHM list object too large",             // 3022
    "SHM list name too large",               // 3023
    "SHM list entry not found",              // 3024
    "SHM list no more entries",              // 3025
    "SHM list empty",                        // 3026
    "SHM list entry changed",                // 3027
    "SHM list entry deleted",                // 3028
    "SHM list changed",                      // 3029
    "UPD broken",                            // 3030
    "no UUID",                               // 3031
    "TLW not initialized",                   // 3032
    "TLW proc not found",                    // 3033
    "TLW no message found",                  // 3034
    "TLW request not found",                 // 3035
    "could not open file",                   // 3036
    "could not start process",               // 3037
    "thread not found",                      // 3038
    "wait abandoned",                        // 3039
    "wait failed",                           // 3040
    "disc space not accessible",             // 3041
    "tlw ip no debug file",                  // 3042
    "shm remote list changed",               // 3043
    "shm local and remote list changed",     // 3044
    "message corrupted",                     // 3045
    "TLS memory error",                      // 3046
    "heap bad begin",                        // 3047
    "heap bad ptr",                          // 3048
    "heap badnode",                          // 3049
    "heap badunknown",                       // 3050
    "already exists",                        // 3051
    "buffered block too big",                // 3052
    "not enough memory for buffered block",  // 3053
    "invalid MC channel",                    // 3054
    "MC block too big",                      // 3055
    "shared list not found",                 // 3056
    "release semaphore",                     // 3057
    "MC no more channel entries",            // 3058
    "already exists not opened",             // 3059
    "invalid calling sequence",              // 3060
    "lock already released",                 // 3061
    "MC corrupted",                          // 3062
    "out of TLS slots",                      // 3063
    "invalid TLS index",                     // 3064
    "cannot create heap",                    // 3065
    "cannot enter proc lock",                // 3066
    "proc lock call out of sequence",        // 3067
    "proc lock invalid parm type",           // 3068
    "proc lock entry check failed",          // 3069
    "type not found",                        // 3070
    "invalid thread priority",               // 3071
};
// Derived from the table size, so the lookup bound follows the table as it grows or shrinks.
constexpr int kLastCode = kFirstCode + static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0])) - 1;
// Fails the build unless the table holds exactly 71 texts, one per code 3001 through 3071.
static_assert(kLastCode == 3071, "one text per code 3001..3071");

}  // namespace

const char* TLWGetErrorText(int code) {
    if (code == TLW_SYS_OK) return "OK";
    if (code >= kFirstCode && code <= kLastCode) return kTexts[code - kFirstCode];
    if (code > kLastCode && code <= 3999) return "other TLW_SYS error";
    return "unknown error";
}
