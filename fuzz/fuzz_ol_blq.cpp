// Fuzz target: BLQ ocean loading coefficient text. Any bytes give blocks or
// error codes without a read past the text, with terminated names and
// finite numbers. Odd first bytes feed the raw bytes; even ones make a few
// edits to a sound block, so that random inputs also reach the coordinates
// and values lines.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ol/ol_station.h"

namespace {

const char kBlock[] =
    "$$ header\n"
    "  ONSA\n"
    "$$ CSR4.0_f_PP ID: 2009-06-25\n"
    "$$ Computed by OLMPP\n"
    "$$ ONSA,   RADI TANG  lon/lat:   11.9264   57.3958    0.0000\n"
    "  .00352 .00123 .00080 .00032 .00187 .00112 .00063 .00003 .00082 .00044 .00037\n"
    "  .00144 .00035 .00035 .00008 .00053 .00049 .00018 .00009 .00012 .00005 .00006\n"
    "  .00086 .00023 .00023 .00006 .00029 .00028 .00010 .00007 .00004 .00002 .00001\n"
    "   -64.7  -52.0  -96.2  -55.2  -58.8 -151.4  -65.6 -138.1    8.4    5.2    2.1\n"
    "    85.5  114.5   56.5  113.6   99.4   19.1   94.1  -10.4 -167.4 -170.0 -177.7\n"
    "   109.5  147.0   92.7  148.8   50.5  -55.1   36.4 -170.4  -15.0    2.3    5.2\n";

void check_block(const ol_station* st) {
    if (!std::memchr(st->name, '\0', sizeof st->name)) std::abort();
    if (!std::memchr(st->model, '\0', sizeof st->model)) std::abort();
    const double* values[] = {st->amp_radial, st->ph_radial, st->amp_west, st->ph_west, st->amp_south, st->ph_south};
    for (const double* row : values)
        for (int i = 0; i < OL_NIN; ++i)
            if (!std::isfinite(row[i])) std::abort();
    if (!(std::fabs(st->lat) <= M_PI / 2) || !(std::fabs(st->lon) <= 2 * M_PI) || st->lon > M_PI) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text;
    if (size > 0 && (data[0] & 1) == 0) {
        text = kBlock;
        // A few edits (the count from the first byte), each a position and a byte.
        const size_t edits = (data[0] >> 1) % 8;
        for (size_t e = 0, i = 1; e < edits && i + 2 < size; ++e, i += 3) {
            const size_t pos = (data[i] | (data[i + 1] << 8)) % text.size();
            text[pos] = static_cast<char>(data[i + 2]);
        }
    } else {
        text.assign(reinterpret_cast<const char*>(data), size);
    }
    if (text.empty()) return 0;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    ol_station* st = nullptr;
    if (ol_new_station(&st) != 0) std::abort();
    int line = 0;
    for (int n = 0; n <= static_cast<int>(text.size()); ++n) {
        const int rc = ol_blq_read_station(f, st, &line);
        if (rc == OL_BLQ_END) break;
        if (rc == OL_BLQ_BLOCK) {
            check_block(st);
        } else if (rc > -3 || rc < -21 || rc == -9) {
            std::abort();
        }
        if (line > static_cast<int>(text.size())) std::abort();
    }
    ol_free_station(&st);
    std::fclose(f);
    return 0;
}
