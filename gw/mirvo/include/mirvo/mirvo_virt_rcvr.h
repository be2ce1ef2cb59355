// The identity the virtual reference station shows to the rover: the
// antenna descriptor (1008), the antenna and receiver descriptors (1033) and
// the GLONASS code-phase biases (1230) of a GLONASS bias class, relative to
// the reference class "SEP1".
#pragma once

#include <memory>
#include <string>

struct RTCM_ANTENNA;
struct RTCM_RCVANT_DESC;
struct RTCM_GLO_CPBIAS;

namespace mirvo {

class VirtRcvrAnt {
public:
    // Antenna "TLWNULLANTENNA", receiver "Tallwick ORVANE", class "TLW";
    // throws std::runtime_error when the reference class is unknown.
    VirtRcvrAnt();
    virtual ~VirtRcvrAnt();
    // Low 16 bits into the station id of all three records; 0.
    virtual int SetStationId(int id);
    // The object's own records (not copies); 0.
    virtual int GetAntenna(std::shared_ptr<RTCM_ANTENNA>& out);
    virtual int GetRcvAntDesc(std::shared_ptr<RTCM_RCVANT_DESC>& out);
    virtual int GetGloCpBias(std::shared_ptr<RTCM_GLO_CPBIAS>& out);
    // The selected class's three code and three phase biases (m); 0.
    virtual int GetGloBiases(double* code, double* phase);
    // 0; -1 for an unknown class or one whose biases message 1230 cannot
    // carry (the previous class stays in force).
    virtual int SetGloBiasClass(const std::string& name);
    // withClass: the text gets the class suffix (at most 19 characters),
    // else at most 30; -2 for a longer text, nothing changed; 0.
    virtual int SetRcvrDescriptor(const std::string& text, int withClass);
    // base + " (GLO=<class>)" when the class is given and not empty, cut to
    // 30 characters, as receiver type descriptor; 0.
    virtual int BuildRcvrDescriptor(const std::string& base, const char* className);

    const std::string& GloBiasClass() const { return className_; }

private:
    std::shared_ptr<RTCM_ANTENNA> antenna_;
    std::shared_ptr<RTCM_RCVANT_DESC> rcvAnt_;
    std::shared_ptr<RTCM_GLO_CPBIAS> gloBias_;
    int classIdx_ = 0;
    double code_[3] = {};
    double phase_[3] = {};
    int refIdx_ = 0;
    double refCode_[3] = {};
    double refPhase_[3] = {};
    std::string className_;
    std::string rcvrBase_;
};

// The GLONASS bias class table on standard output.
void PrintGloBiasClasses();

}  // namespace mirvo
