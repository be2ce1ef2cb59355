/*
 * Builds the station description of a virtual receiver for RTCM output: an antenna record, a
 * receiver-and-antenna descriptor and a GLONASS code-phase bias record. All three are allocated
 * once in the constructor and handed out as shared pointers; setters change them in place, so
 * every holder sees later changes. The constructor first loads the biases of a reference class,
 * then sets station 0 and a default class. Each change of class recomputes the sent biases
 * relative to that reference and rebuilds the receiver text, which may carry the class name.
 */
#include "mirvo/mirvo_virt_rcvr.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_globias.h"
#include "rtcm3/rtcm3_station.h"

namespace mirvo {

namespace {

// Longest receiver descriptor text written into the record.
constexpr size_t kRcvrDescMax = 30;
// Base text limit when the class is appended: " (GLO=" plus ")" adds 7 characters, so a
// 19-character base leaves 4 for the class name within 30.
constexpr size_t kBaseMaxWithClass = 19;

}  // namespace

VirtRcvrAnt::VirtRcvrAnt()
    : antenna_(std::make_shared<RTCM_ANTENNA>()),
      rcvAnt_(std::make_shared<RTCM_RCVANT_DESC>()),
      gloBias_(std::make_shared<RTCM_GLO_CPBIAS>()),
      rcvrBase_("Tallwick ORVANE") {
    static const char kAntenna[] = "TLWNULLANTENNA";
    strncpy_term(antenna_->descriptor, kAntenna, sizeof antenna_->descriptor);
    antenna_->descriptor_len = static_cast<uint8_t>(std::strlen(kAntenna));
    rcvAnt_->antenna_len = antenna_->descriptor_len;
    std::memcpy(rcvAnt_->antenna, antenna_->descriptor, sizeof rcvAnt_->antenna);
    // The reference biases must be loaded before SetGloBiasClass runs, because every class bias is
    // taken as a difference from them.
    refIdx_ = get_glo_bias_class_biases("SEP1", refCode_, refPhase_);
    if (refIdx_ <= 0) {
        std::fputs("ERROR: get_glo_bias_class_biases(SEP1) failed\n", stderr);
        throw std::runtime_error("ERROR: get_glo_bias_class_biases(\"SEP1\") failed");
    }
    // Station id is set before the class, since SetGloBiasClass copies it from the antenna record
    // into the rebuilt bias record.
    SetStationId(0);
    SetGloBiasClass("TLW");
}

VirtRcvrAnt::~VirtRcvrAnt() = default;

int VirtRcvrAnt::SetStationId(int id) {
    // Only the low 16 bits are kept, e.g. 70000 becomes 4464; the same id goes into all three
    // records.
    const uint16_t sid = static_cast<uint16_t>(id & 0xFFFF);
    antenna_->station_id = rcvAnt_->station_id = gloBias_->station_id = sid;
    return 0;
}

int VirtRcvrAnt::GetAntenna(std::shared_ptr<RTCM_ANTENNA>& out) {
    out = antenna_;
    return 0;
}

int VirtRcvrAnt::GetRcvAntDesc(std::shared_ptr<RTCM_RCVANT_DESC>& out) {
    out = rcvAnt_;
    return 0;
}

int VirtRcvrAnt::GetGloCpBias(std::shared_ptr<RTCM_GLO_CPBIAS>& out) {
    out = gloBias_;
    return 0;
}

// Copies as many bytes as the code_ and phase_ members hold, so non-null arrays must be at least
// that large; a null pointer skips that copy.
int VirtRcvrAnt::GetGloBiases(double* code, double* phase) {
    if (code) std::memcpy(code, code_, sizeof code_);
    if (phase) std::memcpy(phase, phase_, sizeof phase_);
    return 0;
}

int VirtRcvrAnt::SetGloBiasClass(const std::string& name) {
    double code[3] = {}, phase[3] = {};
    const int idx = get_glo_bias_class_biases(name.c_str(), code, phase);
    if (idx <= 0) {
        std::fprintf(stderr, "ERROR: SetGloBiasClass(%s) invalid\n", name.c_str());
        return -1;
    }
    // Selecting the class already in use changes nothing and still succeeds.
    if (idx == classIdx_) return 0;
    // Each bias is the class's code-minus-phase difference less the reference's, e.g. code 2.0,
    // phase 0.5 against reference 1.0, 0.0 gives 0.5 m; the reference class itself gives 0.
    const double l1 = (code[0] - phase[0]) - (refCode_[0] - refPhase_[0]);
    const double l2 = (code[1] - phase[1]) - (refCode_[1] - refPhase_[1]);
    // A class from the environment may hold biases that message 1230 cannot
    // carry; sent wrapped they would mislead the rover.
    int32_t q = 0;
    // Every member is updated only after both biases pass, so a rejected class leaves the previous
    // one fully in place.
    if (!RTCM_GloCpBiasCode(l1, &q) || !RTCM_GloCpBiasCode(l2, &q)) {
        std::fprintf(stderr, "ERROR: SetGloBiasClass(%s) invalid, biases %.2f %.2f m exceed %.2f m\n", name.c_str(), l1,
                     l2, RTCM_1230_MAX_BIAS);
        return -1;
    }
    classIdx_ = idx;
    std::memcpy(code_, code, sizeof code_);
    std::memcpy(phase_, phase, sizeof phase_);
    className_ = name;
    // A class change always appends the class name to the receiver text again, even if
    // SetRcvrDescriptor last built it without.
    BuildRcvrDescriptor(rcvrBase_, className_.c_str());
    const uint16_t sid = antenna_->station_id;
    *gloBias_ = RTCM_GLO_CPBIAS{};
    gloBias_->station_id = sid;
    gloBias_->fdma_mask = RTCM_GLO_CPB_L1CA | RTCM_GLO_CPB_L2P;
    gloBias_->bias[0] = l1;
    gloBias_->bias[3] = l2;
    // For the reference class the mask is set to 15 and every bias slot is zeroed.
    if (idx == refIdx_) {
        gloBias_->fdma_mask = 15;
        for (double& b : gloBias_->bias) b = 0;
    }
    return 0;
}

int VirtRcvrAnt::SetRcvrDescriptor(const std::string& text, int withClass) {
    // Text over the limit returns -2 and leaves the previous base and descriptor unchanged.
    if (text.size() > (withClass ? kBaseMaxWithClass : kRcvrDescMax)) return -2;
    rcvrBase_ = text;
    return BuildRcvrDescriptor(rcvrBase_, withClass ? className_.c_str() : nullptr);
}

// The combined text is cut to 30 characters; the receiver field is cleared first so no bytes of a
// longer earlier text remain.
int VirtRcvrAnt::BuildRcvrDescriptor(const std::string& base, const char* className) {
    std::string d = base;
    if (className && *className) d += std::string(" (GLO=") + className + ")";
    if (d.size() > kRcvrDescMax) d.resize(kRcvrDescMax);
    std::memset(rcvAnt_->receiver, 0, sizeof rcvAnt_->receiver);
    std::memcpy(rcvAnt_->receiver, d.data(), d.size());
    rcvAnt_->receiver_len = static_cast<uint8_t>(d.size());
    return 0;
}

void PrintGloBiasClasses() { print_glo_bias_classes(stdout); }

}  // namespace mirvo
