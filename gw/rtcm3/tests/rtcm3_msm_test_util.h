// Helpers of the MSM tests: hex frames, records on the heap, the recordings'
// MSM frames, moving reader-placed cells into the encoder's packed placement
// and comparing two records' physical values.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_msm.h"
#include "rtcm3_msm_compare.h"
#include "rtcm3_scan.h"
#include "rtcm3_test_util.h"

namespace rtcm3_test {

inline Bytes from_hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::unique_ptr<RTCM_MSM> new_msm() {
    auto m = std::make_unique<RTCM_MSM>();
    std::memset(m.get(), 0, sizeof(RTCM_MSM));
    return m;
}

// Every MSM frame of the recordings (whole frames, CRC checked); empty when
// the recordings are absent.
inline std::vector<Bytes> recorded_msm_frames() {
    std::vector<Bytes> out;
    for (const char* name : {"hiroshima-20221213-010900.rtcm", "hiroshima-20190529.rtcm", "gmsd7-20121014.rtcm3",
                             "pyrtcm-NTRIP-USCL00CHL0.log", "pyrtcm-RTCMMSM3.log"}) {
        Bytes s;
        if (!read_file(testdata_path(name), &s)) continue;
        for (Bytes& f : scan_frames(s))
            if (RTCM_PeekMsmType(f.data(), nullptr, nullptr) == 0) out.push_back(std::move(f));
    }
    return out;
}

}  // namespace rtcm3_test
