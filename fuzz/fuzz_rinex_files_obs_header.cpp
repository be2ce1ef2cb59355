// Fuzz target: RINEX observation headers. Any bytes read as a file give a
// header record or a status code without a read or write past a buffer, and
// whatever was read can be written out again. The first byte chooses the
// form: raw bytes, or the bytes behind a sound version line of 2.11 or 3.04
// (so that random inputs reach the label readers).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rinex_files/kx_rx_obs.h"

namespace {

const char kV211[] = "     2.11           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n";
const char kV304[] = "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("rxo", 0);
    if (fd < 0) return 0;
    std::string text;
    if (size > 0 && data[0] % 3 == 1) text = kV211;
    if (size > 0 && data[0] % 3 == 2) text = kV304;
    if (size > 0) text.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    KX_RX_ObsOut* h = nullptr;
    const int rc = KX_RX_ReadObsHeader(path, &h, nullptr);
    if (!h) return 0;
    KX_RX_CloseFile(h);
    const KX_RX_ObsHeader* hdr = h->header;
    if (hdr->n_v2 > KX_RX_MAX_V2_TYPES) std::abort();
    for (int s = 0; s < 7; ++s)
        if (hdr->n_v3[s] > KX_RX_MAX_V3_TYPES) std::abort();
    if (rc == 0) {
        h->file = std::fopen("/dev/null", "w");
        if (h->file) KX_RX_WriteObsHeader(h);
        KX_RX_CloseFile(h);
    }
    KX_RX_FreeObsOut(&h);
    return 0;
}
