// Record helpers shared by the MSM tests and the MSM fuzz target: moving
// reader-placed cells into the encoder's packed placement and comparing the
// physical values of two decoded records. No test framework here.
#pragma once

#include <cmath>
#include <string>

#include "rtcm3/rtcm3_msm.h"

namespace rtcm3_test {

// True when every satellite has a cell on every signal.
inline bool full_cells(const RTCM_MSM& m) {
    const int x = m.NoOfCellFields;
    return x == 0 || m.CellMask == (x >= 64 ? ~0ull : ((1ull << x) - 1ull));
}

// Reader placement (slot j = j-th signal) to packed placement (k-th set bit
// of the row in slot k).
inline void pack_cells(RTCM_MSM* m) {
    for (int k = 0; k < m->NoOfSatellites; ++k) {
        RTCM_MSM_SAT& s = m->Sat[k];
        int n = 0;
        for (int j = 0; j < m->NoOfSignals; ++j) {
            if (!(s.CellRow & (1u << (m->NoOfSignals - 1 - j)))) continue;
            if (n != j) s.Cell[n] = s.Cell[j];
            ++n;
        }
        s.NoOfCells = static_cast<uint8_t>(n);
    }
}

// Physical values of two reader-filled records agree (both are quantised
// values, so only rounding noise of the unit conversion is allowed).
inline bool same_physical(const RTCM_MSM& a, const RTCM_MSM& b, std::string* why) {
    auto fail = [&](const std::string& w) {
        *why = w;
        return false;
    };
    if (a.SatelliteMask != b.SatelliteMask || a.SignalMask != b.SignalMask || a.CellMask != b.CellMask)
        return fail("masks");
    if (a.EpochTime != b.EpochTime) return fail("epoch");
    for (int k = 0; k < a.NoOfSatellites; ++k) {
        const RTCM_MSM_SAT& s = a.Sat[k];
        const RTCM_MSM_SAT& t = b.Sat[k];
        const std::string sat = "sat " + std::to_string(s.Prn);
        if (s.Prn != t.Prn || s.GloChannel != t.GloChannel) return fail(sat + " number or channel");
        for (int j = 0; j < a.NoOfSignals; ++j) {
            const RTCM_MSM_CELL& c = s.Cell[j];
            const RTCM_MSM_CELL& d = t.Cell[j];
            const std::string w = sat + " sig " + std::to_string(c.SignalId);
            if (c.Valid != d.Valid) return fail(w + " valid");
            if (std::fabs(c.PseudoRange - d.PseudoRange) > 1e-6) return fail(w + " code");
            if (std::fabs(c.PhaseRange - d.PhaseRange) > 1e-6) return fail(w + " phase");
            if (std::fabs(c.PhaseRangeRate - d.PhaseRangeRate) > 1e-9) return fail(w + " rate");
            if (c.Cnr != d.Cnr || c.LockTime != d.LockTime || c.HalfCycle != d.HalfCycle)
                return fail(w + " cnr, lock or half cycle");
        }
    }
    return true;
}

}  // namespace rtcm3_test
