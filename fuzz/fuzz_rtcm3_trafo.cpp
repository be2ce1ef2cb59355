// Fuzz target of the transformation message dispatcher: the first input byte
// picks one of its message numbers, the rest becomes the payload behind that
// number, in a frame held in a buffer of exactly its stated size (payload and
// CRC), so any read past the frame is caught. The dump goes to a memory
// stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_trafo_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int kNumbers[] = {35, 99, 100, 1021, 1022, 1023, 1024, 1025, 1026, 1027, 1028, 1300, 1301, 1302, 4090};
    if (size < 1) return 0;
    const int msg = kNumbers[data[0] % (sizeof(kNumbers) / sizeof(kNumbers[0]))];
    // Payload: the 12-bit number, the low nibble of the second input byte,
    // then the input from its third byte.
    const size_t n = size < 2 ? 2 : (size > static_cast<size_t>(RTCM3_MAX_PAYLOAD) ? RTCM3_MAX_PAYLOAD : size);
    std::vector<uint8_t> frame(n + RTCM3_HEADER_LEN + RTCM3_CRC_LEN);
    frame[0] = RTCM3_PREAMBLE;
    frame[1] = static_cast<uint8_t>(n >> 8);
    frame[2] = static_cast<uint8_t>(n & 0xFF);
    frame[3] = static_cast<uint8_t>(msg >> 4);
    frame[4] = static_cast<uint8_t>(((msg & 0x0F) << 4) | (size > 1 ? data[1] & 0x0F : 0));
    for (size_t i = 2; i < n; ++i) frame[3 + i] = data[i];
    crc24q_append(frame.data(), static_cast<int>(n + RTCM3_HEADER_LEN));

    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    if (!fp) return 0;
    RTCM_PrintTrafo(fp, frame.data(), size % 2 ? "fuzz" : nullptr, 0.0);
    std::fclose(fp);
    std::free(buf);
    return 0;
}
