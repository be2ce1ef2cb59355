// Fuzz target: expansion of packed calibration grids from untrusted bytes,
// then the lookup index and one evaluation of the record that holds the block.
// Input: byte 0 kind (low 2 bits) and GNSS (bits 2..4), byte 1 NZEN (% 40),
// byte 2 NAZI (% 80), byte 3 length of the packed RMS at the end (bit 7 set:
// low 7 bits), bytes 4-5 elevation and azimuth in degrees; the rest the packed values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "obsgen_antenna/antenna.h"

namespace {

uint8_t* copy_exact(const uint8_t* p, size_t n) {
    if (n == 0) return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(n));  // exact size: any read past it is caught
    if (out) std::memcpy(out, p, n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    AntennaRec* rec = nullptr;
    AntennaFreq* b = nullptr;
    if (AntennaRecNew(&rec) || AntennaFreqNew(&b)) {
        AntennaRecFree(&rec);
        return 0;
    }
    b->kind = data[0] & 3;
    b->sys = static_cast<uint8_t>((data[0] >> 2) & 7);
    b->frq = 0;
    b->nzen = data[1] % 40;
    b->nazi = data[2] % 80;
    b->zen1 = 0.0;
    b->dzen = b->nzen > 1 ? 90.0 / (b->nzen - 1) : 5.0;
    b->zen2 = b->zen1 + b->dzen * (b->nzen > 0 ? b->nzen - 1 : 0);
    b->az2 = 360.0;
    b->dazi = b->nazi > 1 ? 360.0 / (b->nazi - 1) : 0.0;
    const double el = (static_cast<int>(data[4]) - 100) / 57.29577951308232;
    const double az = data[5] * 2.0 / 57.29577951308232;
    size_t rest = size - 6;
    const uint8_t* p = data + 6;
    const size_t rms_len = (data[3] & 0x80) ? std::min<size_t>(data[3] & 0x7F, rest) : 0;
    b->packed_size = static_cast<int32_t>(rest - rms_len);
    b->packed = copy_exact(p, rest - rms_len);
    b->packed_rms_size = static_cast<int32_t>(rms_len);
    b->packed_rms = copy_exact(p + rest - rms_len, rms_len);

    const int rc = AntennaUnpackPcv(rec, b);
    if (rc == 0 && (!b->values || (b->packed_rms && !b->rms))) std::abort();
    if (rc == 0)
        for (int i = 0; i < (b->nazi + 1) * b->nzen; ++i)
            if (!std::isfinite(b->values[i])) std::abort();
    if (rc != 0 && rc != ANT_BAD_KIND && rc != ANT_NO_PACKED && rc != ANT_BAD_PACKED) std::abort();

    rec->blocks = static_cast<AntennaFreq**>(std::malloc(sizeof(AntennaFreq*)));
    if (!rec->blocks) {
        AntennaFreqFree(&b);
        AntennaRecFree(&rec);
        return 0;
    }
    rec->blocks[0] = b;
    rec->n_blocks = 1;
    if (rc == ANT_BAD_KIND || !b->values) {
        b->nzen = 0;
        b->nazi = 0;
    }
    AntennaBuildIndex(rec, 1);
    AntennaPcvResult res;
    const int ev = AntennaPcvEval(rec, b->sys, &res, el, az);
    if (ev < -2 || ev > 0) std::abort();
    AntennaRecFree(&rec);
    return 0;
}
