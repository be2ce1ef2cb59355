// Fuzz target: file-type detection from the first line of any bytes, and the
// ANTEX line helpers on the same text. Results stay in their ranges, no read
// past the line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_filetype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("filetype", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int type = 0, version = 0;
    char file_type = 0, system = 0;
    const int rc = KX_RX_FileType(path, &type, &file_type, &system, &version);
    if (rc != 0 && rc != KX_RX_EMPTY_FILE && rc != KX_RX_BAD_FILE_TYPE) std::abort();
    if (type < 0 || type > 12) std::abort();

    const std::string line(reinterpret_cast<const char*>(data), size);
    const int label = KX_RX_AntexLabelId(line.c_str());
    if (label < 0 || label >= KX_RX_AL_COUNT) std::abort();
    int16_t v = 0;
    char sys = 0;
    KX_RX_ReadVersionLine(line.c_str(), &v, &sys);
    int y, mo, d, hh, mi;
    double s;
    if (KX_RX_ReadAntexDate(line.c_str(), &y, &mo, &d, &hh, &mi, &s) == 0 && (mo < 1 || mo > 12 || !(s < 61)))
        std::abort();
    const size_t half = line.size() / 2;
    KX_RX_WildcardMatch(line.substr(0, half).c_str(), line.substr(half).c_str());
    return 0;
}
