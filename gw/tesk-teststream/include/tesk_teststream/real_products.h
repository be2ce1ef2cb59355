// Real-products fixture: the GPS corrections of 2010-07-01 00:00-01:00 (GPS
// time) from that day's broadcast file and the IGS final orbits and clocks.
//
// Conventions of the corrections it makes:
// - Frame: radial, along-track and cross-track axes of the broadcast state
//   (along the Earth-fixed velocity, cross = unit(r x v), radial = along x
//   cross), as the broadcast evaluation gives them.
// - Sign: precise = broadcast + correction. The precise phase centre is
//   X_brdc + dr e_radial + da e_along + dc e_cross; the precise clock is
//   c dt = c clk_bias + A0. The broadcast clk_bias includes the relativistic
//   term and IGS clocks do not, so A0 = c (dt_IGS - (clk_bias - rel_clk)).
//   Group delays are left out on both sides.
// - Reference time: the value at the SSR epoch t, both sides taken at GPS
//   time t with the broadcast set the collection has in force at t (its
//   IODE goes with the corrections); rates are sent as zero.
// - Reference point: the antenna phase centre of the first frequency. The
//   IGS centre of mass moves by the L1 offset of the satellite's ANTEX block
//   along the yaw-steering axes (x, y, z) of the broadcast state.
//
// - Satellite antenna: the IGS clocks go with the antenna file's full
//   pattern (its value at the nadir included), so the stream announces
//   antenna mode 2 (kSvAntennaMode): a service applies the file's pattern.
//
// Biases and reference ambiguities are synthetic (constant, on three
// signals); there is no high-rate clock part.
//
// Orbits come from the 15 min SP3 epochs by interpolation; clocks from the
// 5 min clock file up to its last sample (00:55), after it linearly towards
// the SP3 clock of the next orbit epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ephemeris_records/eph_records.h"
#include "ephemeris_testing/precise_products.h"
#include "tesk_teststream/gen_epoch.h"

struct Eph_Gnss_Ctls;

namespace teststream {

class RealProducts {
public:
    static constexpr int32_t kWeek = 1590;
    static constexpr double kStart = 345600.0;  // 2010-07-01 00:00 GPS, seconds of week
    static constexpr double kEnd = kStart + 3600.0;
    static constexpr uint8_t kSvAntennaMode = 2;

    RealProducts();
    ~RealProducts();
    RealProducts(const RealProducts&) = delete;
    RealProducts& operator=(const RealProducts&) = delete;

    // Reads brdc1820.10n, igs15904.sp3 and igs15904.clk of rinex_dir and the
    // satellite blocks of the ANTEX file. false with a text in err.
    bool Load(const std::string& rinex_dir, const std::string& antex, std::string* err);

    // The collection with the day's GPS broadcast sets.
    Eph_Gnss_Ctls* ephemerides();

    // Corrections at seconds of week sow of every GPS satellite with a
    // healthy broadcast set in force and a precise orbit and clock, by
    // satellite number.
    int Corrections(double sow, std::vector<SatTruth>* out);

    // The broadcast state (with attitude and yaw-steering axes) of the set
    // with the given issue of data at sow; false without one.
    bool Broadcast(int prn, uint32_t iode, double sow, Eph_SvState* st);
    // IGS centre of mass moved to the L1 phase centre along the axes of st.
    bool PrecisePhaseCentre(int prn, double sow, const Eph_SvState& st, double apc[3]) const;
    // IGS clock (s) at sow.
    bool PreciseClock(int prn, double sow, double* clk) const;

    // RTCM 1019 frames of the sets in force at sow (one per satellite with a
    // set), appended to out.
    int EphemerisFrames(double sow, std::vector<uint8_t>* out);

    const ephtest::Sp3Products& sp3() const { return sp3_; }
    const ephtest::ClkProducts& clk() const { return clk_; }

private:
    struct Internal;
    std::unique_ptr<Internal> in_;
    ephtest::Sp3Products sp3_;
    ephtest::ClkProducts clk_;
    std::vector<ephtest::AtxSatAntenna> atx_;
};

}  // namespace teststream
