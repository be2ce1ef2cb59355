// The form every RTCM 3 dump shares: the title line with an optional
// printf-formatted header in angle brackets.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace rtcm3_dump {

inline void print_title(FILE* fp, const char* title, const char* header, va_list ap) {
    std::fputs(title, fp);
    if (header) {
        std::fputs(" <", fp);
        std::vfprintf(fp, header, ap);
        std::fputc('>', fp);
    }
    std::fputc('\n', fp);
}

}  // namespace rtcm3_dump

// Title line of a dump whose header format is the function's `header`
// parameter, followed by its printf arguments.
#define RTCM3_DUMP_TITLE(fp, title)                      \
    do {                                                 \
        va_list ap_;                                     \
        va_start(ap_, header);                           \
        rtcm3_dump::print_title(fp, title, header, ap_); \
        va_end(ap_);                                     \
    } while (0)
