// Fuzz target of the ephemeris and 4090 decoders. The first input byte picks
// the decoder; the rest becomes the payload of a frame held in a buffer of
// exactly its size, so any read past the frame is caught. A record that
// decodes must re-encode into a frame that decodes and re-encodes to the
// same bytes after one round (quantisation is idempotent). TESK carriers are unwrapped from
// a bit buffer of exactly the frame's size and wrapped again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_eph.h"
#include "rtcm3/rtcm3_frame.h"

namespace {

struct Any {
    alignas(8) unsigned char raw[sizeof(GLO_KXEPH)];
};

using Dec = int (*)(void*, const uint8_t*);
using Enc = int (*)(const void*, uint8_t*);

template <typename T, int (*F)(T*, const uint8_t*)>
int dec(void* r, const uint8_t* f) {
    return F(static_cast<T*>(r), f);
}
template <typename T, int (*F)(const T*, uint8_t*)>
int enc(const void* r, uint8_t* f) {
    return F(static_cast<const T*>(r), f);
}

struct Pair {
    Dec d;
    Enc e;  // null: no encoder of that message
};
const Pair kPairs[] = {
    {dec<GPS_KXEPH, RTCM_1019_TO_GPS_KXEPH>, enc<GPS_KXEPH, RTCM_GPS_KXEPH_TO_1019>},
    {dec<GLO_KXEPH, RTCM_1020_TO_GLO_KXEPH>, enc<GLO_KXEPH, RTCM_GLO_KXEPH_TO_1020>},
    {dec<BDS_KXEPH, RTCM_1042_TO_BDS_KXEPH>, enc<BDS_KXEPH, RTCM_BDS_KXEPH_TO_1042>},
    {dec<SBAS_KXEPH, RTCM_1043_TO_SBAS_KXEPH>, enc<SBAS_KXEPH, RTCM_SBAS_KXEPH_TO_1043>},
    {dec<QZSS_KXEPH, RTCM_1044_TO_QZSS_KXEPH>, enc<QZSS_KXEPH, RTCM_QZSS_KXEPH_TO_1044>},
    {dec<GAL_KXEPH, RTCM_1045_TO_GAL_KXEPH>, enc<GAL_KXEPH, RTCM_GAL_KXEPH_TO_1045>},
    {dec<GAL_KXEPH, RTCM_1046_TO_GAL_KXEPH>, enc<GAL_KXEPH, RTCM_GAL_KXEPH_TO_1046>},
    {dec<IRNSS_KXEPH, RTCM_4090_8_01_TO_IRNSS_KXEPH>, nullptr},
};

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_rtcm3_eph: %s\n", what);
    std::abort();
}

void eph(const Pair& p, const std::vector<uint8_t>& frame) {
    Any a{};
    if (p.d(a.raw, frame.data()) != 0 || !p.e) return;
    std::vector<uint8_t> f1(RTCM3_MAX_FRAME), f2(RTCM3_MAX_FRAME);
    const int n1 = p.e(a.raw, f1.data());
    if (n1 <= 0) fail("decoded record not encoded");
    // The first round drops what no record holds (GLONASS additional data,
    // negative zeros); from then on frame and record stay the same.
    Any b{}, c{};
    if (p.d(b.raw, f1.data()) != 0) fail("own frame not decoded");
    const int n2 = p.e(b.raw, f2.data());
    if (n2 != n1 || p.d(c.raw, f2.data()) != 0) fail("second round failed");
    std::vector<uint8_t> f3(RTCM3_MAX_FRAME);
    const int n3 = p.e(c.raw, f3.data());
    if (n3 != n2 || std::memcmp(f2.data(), f3.data(), static_cast<size_t>(n2)) != 0) fail("not idempotent");
}

void tesk(const std::vector<uint8_t>& frame, int expected) {
    std::vector<uint8_t> in(frame), out(RTCM3_MAX_FRAME), again(RTCM3_MAX_FRAME);
    BITBUF f{in.data(),
             static_cast<int32_t>(in.size()),
             static_cast<int32_t>(in.size() * 8),
             static_cast<int32_t>(in.size() * 8),
             0,
             0};
    BITBUF o{out.data(), static_cast<int32_t>(out.size()), static_cast<int32_t>(out.size() * 8), 0, 0, 0};
    BITBUF w{again.data(), static_cast<int32_t>(again.size()), static_cast<int32_t>(again.size() * 8), 0, 0, 0};
    int st = -1;
    RTCM_Get4090SubType(frame.data(), &st);
    if (RTCM_4090_7_TO_TESK(&o, &f, expected) == 0 && RTCM_TESK_TO_4090_7(&o, &w) <= 0) fail("4090.7 not rewrapped");
    if (RTCM_4090_9_TO_TESK(&o, &f, expected) == 0 && RTCM_TESK_TO_4090_9(&o, &w) <= 0) fail("4090.9 not rewrapped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t n = size - 1 > static_cast<size_t>(RTCM3_MAX_PAYLOAD) ? RTCM3_MAX_PAYLOAD : size - 1;
    std::vector<uint8_t> frame(n + 6);
    frame[0] = RTCM3_PREAMBLE;
    frame[1] = static_cast<uint8_t>(n >> 8);
    frame[2] = static_cast<uint8_t>(n & 0xFF);
    if (n) std::memcpy(frame.data() + 3, data + 1, n);
    crc24q_append(frame.data(), static_cast<int>(n + 3));
    const unsigned pick = data[0];
    if (pick < sizeof kPairs / sizeof kPairs[0])
        eph(kPairs[pick], frame);
    else
        tesk(frame, static_cast<int>(pick % 27));
    return 0;
}
