// Frames for the intake tests, the fuzz target and the benchmark: MSM
// frames of any system made through the codec's encoder (epoch in the
// system's own time frame, optionally with a raw epoch field of its own),
// and a GPS ephemeris frame. Free of gtest, so the fuzz target and the
// benchmark use them too.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rtcm3/rtcm3_frame.h"
#include "rtcm3/rtcm3_msm.h"

namespace intaketest {

using Bytes = std::vector<uint8_t>;

// Writes n bits of v at payload bit `from` and renews the CRC.
inline void PatchPayloadBits(Bytes& f, int from, int n, uint32_t v) {
    for (int k = 0; k < n; ++k) {
        const int b = from + k;
        const size_t byte = 3 + static_cast<size_t>(b / 8);
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
        if ((v >> (n - 1 - k)) & 1u)
            f[byte] |= mask;
        else
            f[byte] = static_cast<uint8_t>(f[byte] & ~mask);
    }
    crc24q_append(f.data(), static_cast<int>(f.size()) - 3);
}

// The two lowest signal ids of the system on different frequencies.
inline void TwoSignals(int sys, int ids[2]) {
    int n = 0, frq0 = -1;
    for (int id = 1; id <= 32 && n < 2; ++id) {
        int frq = -1, sig = -1;
        if (RTCM_MsmSignalIndices(sys, id, &frq, &sig) != 1) continue;
        if (n == 1 && frq == frq0) continue;
        frq0 = frq;
        ids[n++] = id;
    }
}

// An MSM frame (type 4..7) of the system with the satellites, two signals
// each: code and phase differ by `iono` metres between the signals. The
// epoch is in the system's own time frame; rawEpoch (when not ~0u) replaces
// the header's epoch field.
inline Bytes MsmFrame(int sys, int type, double epoch, int multiple, const std::vector<int>& prns,
                      uint32_t rawEpoch = ~0u, double iono = 0.0) {
    auto m = std::make_unique<RTCM_MSM>();
    std::memset(m.get(), 0, sizeof(RTCM_MSM));
    m->System = static_cast<uint8_t>(sys);
    m->ContentMask = RTCM_MSM_CONTENT[type - 1];
    m->TimeFrame = static_cast<uint8_t>(sys);
    m->EpochTime = epoch;
    m->ReferenceStationID = 7;
    m->MultipleMessageBit = static_cast<uint8_t>(multiple);
    int ids[2] = {0, 0};
    TwoSignals(sys, ids);
    m->NoOfSignals = 2;
    m->SignalMask = RTCM_MsmSignalMaskBit(ids[0]) | RTCM_MsmSignalMaskBit(ids[1]);
    m->NoOfSatellites = static_cast<uint8_t>(prns.size());
    m->NoOfCellFields = static_cast<uint8_t>(2 * prns.size());
    m->CellMask = prns.empty() ? 0 : (~0ull >> (64 - 2 * prns.size()));
    for (size_t k = 0; k < prns.size(); ++k) {
        RTCM_MSM_SAT& s = m->Sat[k];
        s.Prn = static_cast<uint8_t>(prns[k]);
        m->SatelliteMask |= RTCM_MsmSatMaskBit(RTCM_MsmPrnToSatId(sys, prns[k]));
        s.GloChannel = sys == 1 ? static_cast<int16_t>(prns[k] % 7 - 3) : 0;
        s.RoughRange = 2.1e7 + 1000.0 * static_cast<double>(k);
        s.NoOfCells = 2;
        for (int j = 0; j < 2; ++j) {
            RTCM_MSM_CELL& c = s.Cell[j];
            c.SignalId = static_cast<uint8_t>(ids[j]);
            c.Valid = RTCM_MSM_VALID_CODE | RTCM_MSM_VALID_PHASE | RTCM_MSM_VALID_CNR;
            c.PseudoRange = s.RoughRange + 1.0 + (j ? iono : 0.0);
            c.PhaseRange = s.RoughRange + 1.5 - (j ? iono : 0.0);
            c.LockTime = 600000;
            c.Cnr = 45.0;
        }
    }
    RTCM_MsmToInteger(m.get());
    Bytes f(RTCM3_MAX_FRAME);
    const int n = RTCM_MSM_TO_1xxx(m.get(), f.data());
    f.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && rawEpoch != ~0u) PatchPayloadBits(f, 24, 30, rawEpoch);
    return f;
}

inline Bytes FromHex(const std::string& h) {
    Bytes b(h.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

// GPS 1019 of satellite 2 (week 2240, toe 179984 s) from a public reference
// station recording of 2022-12-13.
inline Bytes Gps1019() {
    return FromHex(
        "d3003d3fb08c004185152bf1000011acfd6415032f335be10dd10803080a48e36b0615a10d85ef2bf1ff7fd2fa14a200072763b1f8"
        "2975c8d2f75fffa169da00985348");
}

}  // namespace intaketest
