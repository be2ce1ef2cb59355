// Text from a peer in a log line.
#pragma once

#include <cstddef>
#include <string>

namespace mirvo {

// Bytes of the stream in a log line: printable ASCII as is, everything else
// escaped (\r, \n, \t, \xNN), so a peer cannot forge or hide log lines.
std::string escape_for_log(const char* data, size_t n);

}  // namespace mirvo
