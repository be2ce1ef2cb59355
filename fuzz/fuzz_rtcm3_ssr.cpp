// Fuzz target of the RTCM-SSR decoders. Byte 0 picks the message (kind x 6 +
// system, modulo 42), byte 1 the options: bits 0-1 the layout version asked
// of GPS and GLONASS decoders (5, 4, 3, 2), bit 2 a GLONASS channel table,
// bit 3 a sweep of every payload length up to 96 bytes. The rest is the
// payload; its first 12 bits become the message number. Each frame lives in
// a buffer of exactly its stated size, so any read past it is caught.
//
// Oracle: a frame that decodes must encode again (in the version the
// decoder settled on), decode to the same record, and encode to the same
// bytes; the dispatcher entry must agree with the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_ssr.h"
// Record helpers the library tests use.
#include "../gw/rtcm3/tests/rtcm3_ssr_test_util.h"

using namespace rtcm3_ssr_test;

namespace {

void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "fuzz_rtcm3_ssr: %s %s\n", what, why.c_str());
    std::abort();
}

int dispatch(int kind, SsrRecords* r, const uint8_t* f) {
    switch (kind) {
        case RTCM_SSR_KIND_ORBIT: return RTCM_1xxx_TO_SSR_ORBIT(&r->orbit, f);
        case RTCM_SSR_KIND_CLOCK: return RTCM_1xxx_TO_SSR_CLOCK(&r->clock, f);
        case RTCM_SSR_KIND_CODE_BIAS: return RTCM_1xxx_TO_SSR_CODE_BIAS(&r->code_bias, f);
        case RTCM_SSR_KIND_ORBIT_CLOCK: return RTCM_1xxx_TO_SSR_ORBIT_CLOCK(&r->orbit, &r->clock, f);
        case RTCM_SSR_KIND_URA: return RTCM_1xxx_TO_SSR_URA(&r->ura, f);
        case RTCM_SSR_KIND_HR_CLOCK: return RTCM_1xxx_TO_SSR_HR_CLOCK(&r->hr_clock, f);
        default: return RTCM_1xxx_TO_SSR_PHASE_BIAS(&r->phase_bias, f);
    }
}

// Older orbit layouts share their header size: a version-4 frame read as
// version 3 keeps the 5 bits of the older header field, of which version 4
// writes back 4.
void mask_switched_header(int kind, int asked, SsrRecords* r) {
    if (kind != RTCM_SSR_KIND_ORBIT && kind != RTCM_SSR_KIND_ORBIT_CLOCK) return;
    if (asked <= 3 && r->orbit.version == 4) {
        r->orbit.legacy_field &= 0x0F;
        r->clock.legacy_field &= 0x0F;
    }
}

// The combined encoder pairs each orbit entry with the last clock entry of
// the same satellite: a frame that repeats a satellite comes back with that
// entry's clock terms in every repeat.
void pair_clocks_by_satellite(int kind, SsrRecords* r) {
    if (kind != RTCM_SSR_KIND_ORBIT_CLOCK) return;
    const int n = r->clock.num_sats;
    for (int i = 0; i < n; ++i)
        for (int k = n - 1; k > i; --k)
            if (r->clock.sats[k].sat == r->clock.sats[i].sat) {
                r->clock.sats[i].c0 = r->clock.sats[k].c0;
                r->clock.sats[i].c1 = r->clock.sats[k].c1;
                r->clock.sats[i].c2 = r->clock.sats[k].c2;
                break;
            }
}

void check_frame(int kind, int sys, int asked, const int16_t* glo, const std::vector<uint8_t>& frame) {
    auto r = make_records();
    const int rc = ssr_decode(kind, sys, asked, r.get(), frame.data(), glo);
    if (rc != 0 && rc != RTCM_ERR_LENGTH && rc != RTCM_ERR_TYPE) fail("decoder result", std::to_string(rc));
    // The dispatchers read the message number of any frame (of one payload
    // byte, half of it from the CRC); the decoders refuse such a frame as short.
    const bool plain = (sys != 0 && sys != 1) || (asked == 5 && (sys == 0 || !glo));
    if (plain && frame.size() > 7) {
        auto d = make_records();
        const int drc = dispatch(kind, d.get(), frame.data());
        if (drc != rc) fail("dispatcher disagrees", std::to_string(drc) + " vs " + std::to_string(rc));
    }
    if (rc != 0) return;
    const int settled = header_of(kind, *r).version;
    const int version = (sys == 0 || sys == 1) && kind != RTCM_SSR_KIND_PHASE_BIAS ? settled : 5;
    std::vector<uint8_t> f2(RTCM3_MAX_FRAME);
    const int n2 = ssr_encode(kind, sys, version, *r, f2.data());
    if (n2 <= 0) fail("re-encoding refused", std::to_string(n2));
    f2.resize(static_cast<size_t>(n2));
    auto r2 = make_records();
    const int rc2 = ssr_decode(kind, sys, asked, r2.get(), f2.data(), glo);
    if (rc2 != 0) fail("re-encoded frame refused", std::to_string(rc2));
    mask_switched_header(kind, asked, r.get());
    pair_clocks_by_satellite(kind, r.get());
    SsrCompare cmp(0.0, sys == 1 ? 86400.0 : 604800.0);
    const std::string why = cmp.diff(kind, *r, *r2);
    if (!why.empty()) fail("records differ", why);
    std::vector<uint8_t> f3(RTCM3_MAX_FRAME);
    const int n3 = ssr_encode(kind, sys, version, *r2, f3.data());
    f3.resize(n3 > 0 ? static_cast<size_t>(n3) : 0);
    if (f3 != f2) fail("second encoding differs", std::to_string(n3));
}

std::vector<uint8_t> make_frame(int msg, const uint8_t* body, size_t len) {
    std::vector<uint8_t> f(len + 6);
    f[0] = 0xD3;
    f[1] = static_cast<uint8_t>((len >> 8) & 0x03);
    f[2] = static_cast<uint8_t>(len & 0xFF);
    for (size_t i = 0; i < len; ++i) f[3 + i] = body[i];
    if (len >= 1) f[3] = static_cast<uint8_t>(msg >> 4);
    if (len >= 2) f[4] = static_cast<uint8_t>(((msg & 0x0F) << 4) | (body[1] & 0x0F));
    crc24q_append(f.data(), static_cast<int>(len + 3));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int pick = data[0] % 42;
    const int kind = pick / 6;
    const int sys = pick % 6;
    const int asked = 5 - (data[1] & 3);
    int16_t table[32];
    for (int i = 0; i < 32; ++i) table[i] = static_cast<int16_t>(i % 20 - 7);
    const int16_t* glo = (data[1] & 4) ? table : nullptr;
    const int msg = RTCM_SSR_MSG_NUMBERS[kind][sys];
    const uint8_t* body = data + 2;
    size_t len = size - 2;
    if (len > 1023) len = 1023;
    if (data[1] & 8) {
        if (len > 96) len = 96;
        for (size_t l = 1; l <= len; ++l) check_frame(kind, sys, asked, glo, make_frame(msg, body, l));
    } else if (len > 0) {
        check_frame(kind, sys, asked, glo, make_frame(msg, body, len));
    }
    return 0;
}
