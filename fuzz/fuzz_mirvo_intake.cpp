// Fuzz target: the ephemeris and MSM intake of input channels. The input
// after byte 0 is a list of records, each a frame of one of the intake's
// message numbers with a body of the fuzzer's bytes, made CRC-valid and fed
// through a channel's block intake, so every frame reaches the ephemeris
// decoders and the collection, or the MSM decoder, the epoch resolution, the
// shared "IONO" control and its STEC rover. Two channels share the control.
//   byte 0: bit 0 "-dis-GLO", bit 1 debug lines, bit 2 QZSS/SBAS/NavIC on,
//           bit 3 every frame to the second channel too, bits 4-5 the frame
//           time (2022-12-13, 2012-10-14 at the week rollover, 2019-05-29,
//           none)
//   record: message pick (index into the intake's message list), body
//           length (2 bytes, big-endian, cut to what is left), body (the
//           bits after the 12-bit message number)
// Oracle: no crash, no sanitizer report, ProcessRawInput answers 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../gw/mirvo/tests/intake_frames.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_time.h"
#include "system/tlw_sys_clock.h"

namespace {

// The message numbers the intake takes (4090 with sub-types 8.1 and 8.2),
// and a few neighbours it refuses.
const std::vector<int>& intake_messages() {
    static const std::vector<int> list = [] {
        std::vector<int> v = {1019, 1020, 1041, 1042, 1043, 1044, 1045, 1046, 40901, 40902};
        for (int sys = 0; sys < 7; ++sys)
            for (int k = 1; k <= 7; ++k) v.push_back(1070 + 10 * sys + k);
        return v;
    }();
    return list;
}

intaketest::Bytes frame_of(int pick, const uint8_t* body, size_t n) {
    const int m = intake_messages()[static_cast<size_t>(pick) % intake_messages().size()];
    const int msgNo = m > 9999 ? 4090 : m;
    // 12-bit message number, then the body shifted in behind it.
    intaketest::Bytes payload;
    uint32_t acc = static_cast<uint32_t>(msgNo);
    int bits = 12;
    if (m > 9999) {
        acc = (acc << 8) | 0x80u | static_cast<uint32_t>(m % 10);  // sub-type 8, sub-sub-type
        bits += 8;
    }
    auto flush = [&] {
        while (bits >= 8) {
            payload.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
    };
    flush();
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | body[i];
        bits += 8;
        flush();
    }
    if (bits > 0) payload.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    if (payload.size() > 1023) payload.resize(1023);
    intaketest::Bytes f(payload.size() + 6);
    f[0] = 0xD3;
    f[1] = static_cast<uint8_t>(payload.size() >> 8);
    f[2] = static_cast<uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.end(), f.begin() + 3);
    crc24q_append(f.data(), static_cast<int>(payload.size() + 3));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    TLWManualClock clock(1000000);
    TLWClockScope scope(&clock);
    auto rt = mirvo::MirvoRuntime::GetInstance(true);
    rt->SetTickSource(&TLWClockTickMs);
    // clang-format off
    static const mirvo::GpsTime kTimes[4] = {{2240, 176958.0}, {1709, 604790.0}, {2055, 259218.0}, {-1, 0.0}};
    // clang-format on
    mirvo::GpsTime now = kTimes[(mode >> 4) & 3];
    if (now.week >= 0) rt->SetCurrentGpsTime(&now);
    {
        mirvo::MirvoOpts opts;
        opts.quiet = 1;
        opts.ionoAiding = 1;
        opts.disGlo = mode & 1;
        if (mode & 4) opts.disQzs = opts.disSbas = opts.disNavic = 0;
        mirvo::Rtcm3InputThread a(rt, opts), b(rt, opts);
        a.SetDebugFlags((mode & 2) ? 1024 : 0);
        intaketest::Bytes block;
        size_t i = 1;
        while (i + 3 <= size) {
            const int pick = data[i];
            size_t n = static_cast<size_t>(data[i + 1]) << 8 | data[i + 2];
            i += 3;
            if (n > size - i) n = size - i;
            const intaketest::Bytes f = frame_of(pick, data + i, n);
            i += n;
            block.insert(block.end(), f.begin(), f.end());
            if (mode & 8) {
                if (b.ProcessRawInput(f.data(), static_cast<uint32_t>(f.size())) != 0) std::abort();
            }
        }
        if (!block.empty() && a.ProcessRawInput(block.data(), static_cast<uint32_t>(block.size())) != 0) std::abort();
    }
    rt->SetTickSource(nullptr);
    rt.reset();
    mirvo::MirvoRuntime::ReleaseInstance();
    return 0;
}
