// Fuzz target: ANTEX and extended ANTEX files, and the file-type detection on
// the same bytes. Any bytes give records or status codes without a read or
// write past a buffer. The first byte chooses the form: raw bytes, or the
// bytes as the body of an entry behind a sound standard or extended header
// (so that random inputs reach the block readers).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obsgen_antenna/antenna.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_filetype.h"

namespace {

const char kStd[] =
    "     1.4            M                                       ANTEX VERSION / SYST\n"
    "A                                                           PCV TYPE / REFANT\n"
    "                                                            END OF HEADER\n"
    "                                                            START OF ANTENNA\n"
    "BLOCK IIA           G01                 G032      1992-079A TYPE / SERIAL NO\n"
    "    10.0                                                    DAZI\n"
    "     0.0  10.0   5.0                                        ZEN1 / ZEN2 / DZEN\n";

const char kExt[] =
    "     1.4            M                                       TLW ANTEX VERSION\n"
    "                                                            END OF HEADER\n"
    "                                                            START OF ANTENNA\n"
    "BLOCK IIA           G01                 G032      1992-079A TYPE / SERIAL NO\n"
    "    90.0                                                    DAZI\n"
    "     0.0  10.0   5.0                                        ZEN1 / ZEN2 / DZEN\n";

void check_record(const AntennaRec* r) {
    const char* fields[] = {r->type, r->serial, r->method, r->agency, r->date, r->svn, r->cospar, r->sinex};
    for (const char* f : fields)
        if (std::strlen(f) > 20) std::abort();
    for (uint16_t i = 0; i < r->n_blocks; ++i)
        if (!r->blocks[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("antex", 0);
    if (fd < 0) return 0;
    std::string text;
    if (size > 0 && data[0] % 3 == 1) text = kStd;
    if (size > 0 && data[0] % 3 == 2) text = kExt;
    if (size > 0) text.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    int type = 0, version = 0;
    char file_type = 0, system = 0;
    KX_RX_FileType(path, &type, &file_type, &system, &version);

    KX_RX_Antex* h = nullptr;
    if (KX_RX_OpenAntex(path, &h) == 0) {
        AntennaRec* rec = nullptr;
        for (int n = 0; n < 64; ++n) {
            const int rc = KX_RX_ReadAntexAntenna(h, &rec, nullptr, n % 2 ? "*" : nullptr, -1.0);
            if (rec) check_record(rec);
            AntennaRecFree(&rec);
            if (rc == KX_RX_NO_MORE_ANTENNA) break;
        }
    }
    KX_RX_CloseAntex(&h);
    return 0;
}
