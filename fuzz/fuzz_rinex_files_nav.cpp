// Fuzz target: the navigation reader on arbitrary text (header and records),
// with every record read written back out; no read past a line, no crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rinex_files/kx_rx_nav.h"

// Reads up to 200 records from the input bytes as a navigation file and writes each decoded record
// back out as text, aborting on an unknown system letter or an over-long text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    static KX_RX_NavHandle h;
    // The handle is static, so it is zeroed on every run to keep no state from the previous input.
    std::memset(&h, 0, sizeof h);
    h.file = f;
    // An odd first byte reads the stream as version 211 and an even one as 304, so both reader
    // paths are exercised.
    h.version = size > 0 && (data[0] & 1) ? 211 : 304;
    h.system = 'G';
    KX_RX_NavRecord rec;
    for (int i = 0; i < 200; ++i) {
        char sys = 0;
        int prn = 0;
        int64_t week = 0;
        double sow = 0;
        const int rc = KX_RX_ReadNavFile(&h, &sys, &prn, &rec, &week, &sow);
        // Either end code stops the loop; any other nonzero code only skips to the next read.
        if (rc == KX_RX_NAV_EOF || rc == KX_RX_NAV_HEADER_EOF) break;
        if (rc != 0) continue;
        if (!std::strchr("GCEIJRS", sys)) std::abort();
        char* text = nullptr;
        // clang-format off
        switch (sys) {
        case 'G': KX_RX_WriteNavRecordG(&rec.gps, &text, 304); break;
        case 'J': KX_RX_WriteNavRecordJ(&rec.gps, &text, 304); break;
        case 'E': KX_RX_WriteNavRecordE(&rec.gal, &text, 304); break;
        case 'C': KX_RX_WriteNavRecordC(&rec.bds, &text, 304); break;
        case 'I': KX_RX_WriteNavRecordI(&rec.irnss, &text, 304); break;
        case 'R': KX_RX_WriteNavRecordR(&rec.glo, &text, 305); break;
        default:  KX_RX_WriteNavRecordS(&rec.sbas, &text, 304); break;
        }
        // clang-format on
        if (text && std::strlen(text) >= KX_RX_NAV_TEXT_SIZE) std::abort();
        KX_RX_FreeNavText(text);
    }
    if (h.file) std::fclose(h.file);
    return 0;
}
