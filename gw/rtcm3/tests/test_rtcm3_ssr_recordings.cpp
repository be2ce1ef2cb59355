// RTCM-SSR codec against real recordings and an independent field reader.
//
// The reader below is written from the message field tables alone (widths,
// signs and resolutions in message order) and shares no code with the
// decoders: it turns a frame into named values, which must agree with the
// decoded records of the recordings, and with made records that our
// encoders wrote.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtcm3/rtcm3_ssr.h"
#include "rtcm3_scan.h"
#include "rtcm3_ssr_test_util.h"
#include "rtcm3_test_util.h"

using namespace rtcm3_ssr_test;

namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::map<std::string, double>;

// ------------------------------------------------------------ independent reader

class Bits {
public:
    // The frame length is the low 2 bits of byte 1 followed by byte 2. end_ = 8 × (3 + length) is
    // the first bit after the payload, so reads never reach the CRC bytes. For example, bytes 0x00
    // 0x2A give length 42 and end_ 360.
    explicit Bits(const Bytes& frame)
        : f_(frame), end_(8 * (3 + static_cast<size_t>(((frame[1] & 3) << 8) | frame[2]))) {}
    bool ok() const { return ok_; }
    // Reads n bits from pos_, most significant first. Once a read would cross end_, it sets ok_
    // false and returns 0. pos_ then stays at or past end_, so every later read fails too, and
    // callers need to check ok() only once.
    uint64_t u(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            if (pos_ >= end_) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((f_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        }
        return v;
    }
    // Two's-complement sign extension: with n = 8, a raw 253 has its top bit set and becomes 253 −
    // 256 = −3.
    int64_t s(int n) {
        const uint64_t v = u(n);
        return (v & (uint64_t{1} << (n - 1))) ? static_cast<int64_t>(v) - (int64_t{1} << n) : static_cast<int64_t>(v);
    }

private:
    const Bytes& f_;
    size_t end_;
    // Starts after the 24 bits of preamble, reserved bits and length, at the 12-bit message
    // number.
    size_t pos_ = 24;
    bool ok_ = true;
};

// Message numbers of each kind in the order GPS, GLONASS, Galileo, SBAS, QZSS, BeiDou.
const int kNumbers[7][6] = {{1057, 1063, 1240, 1252, 1246, 1258}, {1058, 1064, 1241, 1253, 1247, 1259},
                            {1059, 1065, 1242, 1254, 1248, 1260}, {1060, 1066, 1243, 1255, 1249, 1261},
                            {1061, 1067, 1244, 1256, 1250, 1262}, {1062, 1068, 1245, 1257, 1251, 1263},
                            {1265, 1266, 1267, 1269, 1268, 1270}};
// Satellite-field widths per system column: 5 bits for GLONASS, 4 for QZSS, 6 for the rest.
const int kSatWidth[6] = {6, 5, 6, 6, 4, 6};

// Builds keys such as "sat0.radial" or "sat1.bias0.value". Both sides build keys the same way, so
// compare can match values by name.
std::string key(int i, const char* name) { return "sat" + std::to_string(i) + "." + name; }

// Named values of a frame; GPS and GLONASS messages other than phase bias
// in the asked layout version (5 current; 4: one 5-bit header field, orbit
// messages a datum bit and a 4-bit field; 3: as 4 but orbit entries carry
// three more terms, a flag and the datum, URA a 4-bit scale class). False
// when it is not an SSR message or its fields run past the frame.
bool reference_read(const Bytes& frame, Values* out, int version = 5) {
    Bits b(frame);
    // The message number is looked up in kNumbers. The row gives the kind and the column the
    // system. As the reads below show, the kinds are 0 orbit, 1 clock, 2 code bias, 3 orbit+clock,
    // 4 URA, 5 HR clock and 6 phase bias.
    const int msg = static_cast<int>(b.u(12));
    int kind = -1, sys = -1;
    for (int k = 0; k < 7; ++k)
        for (int s = 0; s < 6; ++s)
            if (kNumbers[k][s] == msg) kind = k, sys = s;
    if (kind < 0) return false;
    Values& v = *out;
    const bool orbit = kind == 0 || kind == 3;
    // Older layouts are read only for GPS and GLONASS outside phase bias, so any other request is
    // read as version 5.
    if (kind == 6 || sys > 1) version = 5;
    // The epoch field is 17 bits for GLONASS and 20 bits for every other system.
    v["epoch"] = static_cast<double>(b.u(sys == 1 ? 17 : 20));
    v["interval_code"] = static_cast<double>(b.u(4));
    v["mmi"] = static_cast<double>(b.u(1));
    if (version >= 5) {
        if (orbit) v["datum"] = static_cast<double>(b.u(1));
        v["iod_ssr"] = static_cast<double>(b.u(4));
        v["provider"] = static_cast<double>(b.u(16));
        v["solution"] = static_cast<double>(b.u(4));
    } else if (version == 4 && orbit) {
        v["datum"] = static_cast<double>(b.u(1));
        v["legacy"] = static_cast<double>(b.u(4));
    } else {
        v["legacy"] = static_cast<double>(b.u(5));
    }
    if (kind == 6) {
        v["disp"] = static_cast<double>(b.u(1));
        v["mw"] = static_cast<double>(b.u(1));
    }
    // The loop stops at the first overrun, and the final b.ok() reports it as false.
    const int n = static_cast<int>(b.u(6));
    v["nsat"] = n;
    for (int i = 0; i < n && b.ok(); ++i) {
        v[key(i, "sat")] = static_cast<double>(b.u(kSatWidth[sys]));
        if (orbit) {
            // SBAS orbit entries carry a 9-bit IOD plus a 24-bit CRC, and BeiDou a 10-bit toe
            // before an 8-bit IOD. Galileo has a 10-bit IOD, and the other systems an 8-bit one.
            if (sys == 3) {
                v[key(i, "iod")] = static_cast<double>(b.u(9));
                v[key(i, "iodcrc")] = static_cast<double>(b.u(24));
            } else if (sys == 5) {
                v[key(i, "toe")] = static_cast<double>(b.u(10));
                v[key(i, "iod")] = static_cast<double>(b.u(8));
            } else {
                v[key(i, "iod")] = static_cast<double>(b.u(sys == 2 ? 10 : 8));
            }
            // Each value is a signed step count times its resolution. Radial, for example, is 22
            // bits in steps of 0.1 mm, so 12345 steps read as 1.2345 m.
            v[key(i, "radial")] = b.s(22) * 0.1e-3;
            v[key(i, "along")] = b.s(20) * 0.4e-3;
            v[key(i, "cross")] = b.s(20) * 0.4e-3;
            v[key(i, "dradial")] = b.s(21) * 0.001e-3;
            v[key(i, "dalong")] = b.s(19) * 0.004e-3;
            v[key(i, "dcross")] = b.s(19) * 0.004e-3;
            if (version <= 3) {
                v[key(i, "lradial")] = b.s(27) * 2e-8;
                v[key(i, "lalong")] = b.s(25) * 8e-8;
                v[key(i, "lcross")] = b.s(25) * 8e-8;
                v[key(i, "lflag")] = static_cast<double>(b.u(1));
                // In version 3 the datum bit sits in each satellite entry, and the header key
                // keeps the last satellite's value.
                v["datum"] = static_cast<double>(b.u(1));
            }
        }
        if (kind == 1 || kind == 3) {
            v[key(i, "c0")] = b.s(22) * 0.1e-3;
            v[key(i, "c1")] = b.s(21) * 0.001e-3;
            v[key(i, "c2")] = b.s(27) * 0.00002e-3;
        }
        if (kind == 2 || kind == 6) {
            const int nb = static_cast<int>(b.u(5));
            v[key(i, "nbias")] = nb;
            if (kind == 6) {
                // Yaw is 9 bits in units of π/256 rad, so 10 reads as 10π/256. Yaw rate is 8
                // signed bits in units of π/8192 rad/s.
                v[key(i, "yaw")] = static_cast<double>(b.u(9)) / 256.0 * M_PI;
                v[key(i, "yaw_rate")] = static_cast<double>(b.s(8)) / 8192.0 * M_PI;
            }
            for (int j = 0; j < nb && b.ok(); ++j) {
                const std::string p = "bias" + std::to_string(j) + ".";
                v[key(i, (p + "signal").c_str())] = static_cast<double>(b.u(5));
                if (kind == 2) {
                    v[key(i, (p + "value").c_str())] = b.s(14) * 0.01;
                } else {
                    v[key(i, (p + "int").c_str())] = static_cast<double>(b.u(1));
                    v[key(i, (p + "wl").c_str())] = static_cast<double>(b.u(2));
                    v[key(i, (p + "disc").c_str())] = static_cast<double>(b.u(4));
                    v[key(i, (p + "value").c_str())] = b.s(20) * 0.1e-3;
                }
            }
        }
        if (kind == 4 && version <= 3) {
            // Legacy URA is 2^code × 0.1 mm.
            v[key(i, "ura")] = std::pow(2.0, static_cast<double>(b.u(4))) * 0.1e-3;
        } else if (kind == 4) {
            // Current URA: class = code >> 3 and value = code & 7, giving (3^class × (1 + value/4)
            // − 1) mm. Code 20 gives 9 × 2 − 1 = 17 mm, and code 0 maps to 0.
            const int code = static_cast<int>(b.u(6));
            const double c = std::pow(3.0, code >> 3), val = code & 7;
            v[key(i, "ura")] = code == 0 ? 0.0 : (c * (1 + val / 4) - 1) * 1e-3;
        }
        if (kind == 5) v[key(i, "hr")] = b.s(22) * 0.1e-3;
    }
    return b.ok();
}

// ------------------------------------------------------------ our records, named alike

void put_header(Values* v, const RTCM_SSR_HEADER& h, bool current) {
    (*v)["epoch"] = h.system == 1 ? std::fmod(h.epoch_time + 10800.0, 86400.0) : h.epoch_time;
    (*v)["interval_code"] = RTCM_SsrIntervalToCode(h.update_interval);
    (*v)["mmi"] = h.multiple_msg;
    // A GLONASS record holds its epoch 3 h behind the field, which is (epoch_time + 10800) mod
    // 86400; for example, 43210 gives 54010. The flag then picks either the version-5
    // IOD/provider/solution keys or the single legacy key, matching the reader.
    if (current) {
        (*v)["iod_ssr"] = h.iod_ssr;
        (*v)["provider"] = h.provider_id;
        (*v)["solution"] = h.solution_id;
    } else {
        (*v)["legacy"] = h.legacy_field;
    }
    (*v)["nsat"] = h.num_sats;
}

// QZSS records number satellites from 193 and the field from 1, so 193 becomes 1. Other systems
// carry the number unchanged.
double sat_field(int sys, int sat) { return sys == 4 ? sat - 192 : sat; }

// Builds the reader's view of decoded or made records. It uses the same keys and the same forced
// version 5, so a correct pair of maps has identical key sets.
Values named(int kind, int sys, const SsrRecords& r, int version = 5) {
    Values v;
    if (kind == 6 || sys > 1) version = 5;
    put_header(&v, header_of(kind, r), version >= 5);
    const int n = header_of(kind, r).num_sats;
    // Orbit kinds always carry a datum key. In versions 4 and 5 the reader takes it from the
    // header bit, in version 3 from the last satellite entry.
    if (kind == 0 || kind == 3) v["datum"] = r.orbit.ref_datum;
    if (kind == 6) {
        v["disp"] = r.phase_bias.disp_bias_ind;
        v["mw"] = r.phase_bias.mw_ind;
    }
    for (int i = 0; i < n; ++i) {
        if (kind == 0 || kind == 3) {
            const auto& e = r.orbit.sats[i];
            v[key(i, "sat")] = sat_field(sys, e.sat);
            if (sys == 3) {
                // SBAS keeps the 9-bit IOD above bit 24 and the 24-bit CRC below it, so (0x5A <<
                // 24) | 0xBEEF splits into 0x5A and 0xBEEF.
                v[key(i, "iod")] = e.iod >> 24;
                v[key(i, "iodcrc")] = e.iod & 0xFFFFFF;
            } else {
                v[key(i, "iod")] = e.iod;
            }
            if (sys == 5) v[key(i, "toe")] = e.bds_toe_mod;
            v[key(i, "radial")] = e.radial;
            v[key(i, "along")] = e.along;
            v[key(i, "cross")] = e.cross;
            v[key(i, "dradial")] = e.dot_radial;
            v[key(i, "dalong")] = e.dot_along;
            v[key(i, "dcross")] = e.dot_cross;
            if (version <= 3) {
                v[key(i, "lradial")] = e.legacy_radial;
                v[key(i, "lalong")] = e.legacy_along;
                v[key(i, "lcross")] = e.legacy_cross;
                v[key(i, "lflag")] = e.legacy_flag;
            }
        }
        // For orbit+clock, the clock record writes sat again, overwriting the orbit record's value
        // under the same key.
        if (kind == 1 || kind == 3) {
            const auto& e = r.clock.sats[i];
            v[key(i, "sat")] = sat_field(sys, e.sat);
            v[key(i, "c0")] = e.c0;
            v[key(i, "c1")] = e.c1;
            v[key(i, "c2")] = e.c2;
        }
        if (kind == 2) {
            const auto& e = r.code_bias.sats[i];
            v[key(i, "sat")] = sat_field(sys, e.sat);
            v[key(i, "nbias")] = e.num_biases;
            for (int j = 0; j < e.num_biases; ++j) {
                const std::string p = "bias" + std::to_string(j) + ".";
                v[key(i, (p + "signal").c_str())] = e.biases[j].signal_id;
                v[key(i, (p + "value").c_str())] = e.biases[j].bias;
            }
        }
        // URA and HR clock entries share the sat/value shape, so one branch serves both.
        if (kind == 4 || kind == 5) {
            const auto& e = kind == 4 ? r.ura.sats[i] : r.hr_clock.sats[i];
            v[key(i, "sat")] = sat_field(sys, e.sat);
            v[key(i, kind == 4 ? "ura" : "hr")] = e.value;
        }
        if (kind == 6) {
            const auto& e = r.phase_bias.sats[i];
            v[key(i, "sat")] = sat_field(sys, e.sat);
            v[key(i, "nbias")] = e.num_biases;
            v[key(i, "yaw")] = e.yaw;
            v[key(i, "yaw_rate")] = e.yaw_rate;
            for (int j = 0; j < e.num_biases; ++j) {
                const std::string p = "bias" + std::to_string(j) + ".";
                v[key(i, (p + "signal").c_str())] = e.biases[j].signal_id;
                v[key(i, (p + "int").c_str())] = e.biases[j].integer_ind;
                v[key(i, (p + "wl").c_str())] = e.biases[j].wl_integer_ind;
                v[key(i, (p + "disc").c_str())] = e.biases[j].discontinuity;
                v[key(i, (p + "value").c_str())] = e.biases[j].bias;
            }
        }
    }
    return v;
}

// Values agree within half the finest field resolution (0.01 mm covers
// every metre field, a rounding of the yaw and the URA table values).
std::string compare(const Values& ref, const Values& ours, double tol) {
    // Differing sizes mean a key exists on only one side, and this is reported before any value.
    // The negated <= also fails on NaN. An empty result means agreement, so EXPECT_EQ shows the
    // first mismatch.
    if (ref.size() != ours.size())
        return "field count " + std::to_string(ref.size()) + " vs " + std::to_string(ours.size());
    for (const auto& [k, x] : ref) {
        auto it = ours.find(k);
        if (it == ours.end()) return "missing " + k;
        if (!(std::fabs(it->second - x) <= tol))
            return k + ": " + std::to_string(x) + " vs " + std::to_string(it->second);
    }
    return "";
}

// ------------------------------------------------------------ recordings

Bytes read_recording(const std::string& name, bool* ok) {
    Bytes b;
    *ok = rtcm3_test::read_file(std::string(MIRVO_SHARED_TESTDATA) + "/rtcm-ssr/" + name, &b);
    return b;
}

// Counts frames per recording. A frame that fails to decode bumps no counter; it shows up as a
// failed expectation instead.
struct Tally {
    int decoded = 0;     // decoded and re-encoded byte for byte
    int qzss_short = 0;  // QZSS frames of the 4-bit satellite count: -200
    int other = 0;       // other messages: -300 from every dispatcher
};

// Runs all seven decoders on a frame that is not an SSR message. Codes other than RTCM_ERR_TYPE
// are kept, the last one winning, and a kept 0 is also returned as RTCM_ERR_TYPE.
int dispatch_all(const Bytes& f) {
    auto r = make_records();
    int worst = 0;
    for (int rc :
         {RTCM_1xxx_TO_SSR_ORBIT(&r->orbit, f.data()), RTCM_1xxx_TO_SSR_CLOCK(&r->clock, f.data()),
          RTCM_1xxx_TO_SSR_CODE_BIAS(&r->code_bias, f.data()),
          RTCM_1xxx_TO_SSR_ORBIT_CLOCK(&r->orbit, &r->clock, f.data()), RTCM_1xxx_TO_SSR_URA(&r->ura, f.data()),
          RTCM_1xxx_TO_SSR_HR_CLOCK(&r->hr_clock, f.data()), RTCM_1xxx_TO_SSR_PHASE_BIAS(&r->phase_bias, f.data())})
        if (rc != RTCM_ERR_TYPE) worst = rc;
    return worst == 0 ? RTCM_ERR_TYPE : worst;
}

// Each frame takes one of three paths. Non-SSR frames must be rejected by every decoder. QZSS
// frames failing with RTCM_ERR_LENGTH are only counted. All others must decode at version 5,
// re-encode to the same bytes, and agree with the reader to 1e-9. A recording that cannot be read
// gives an all-zero tally.
Tally run_recording(const std::string& name, std::map<int, Bytes>* first_of_each = nullptr) {
    bool ok = false;
    const Bytes data = read_recording(name, &ok);
    Tally t;
    if (!ok) return t;
    for (const Bytes& f : rtcm3_test::scan_frames(data)) {
        const int msg = RTCM_PeekMsgNumber(f.data());
        int kind = 0, sys = 0;
        if (!ssr_kind_system(msg, &kind, &sys)) {
            EXPECT_EQ(dispatch_all(f), RTCM_ERR_TYPE) << name << " " << msg;
            ++t.other;
            continue;
        }
        auto r = make_records();
        const int rc = ssr_decode(kind, sys, 5, r.get(), f.data());
        if (sys == 4 && rc == RTCM_ERR_LENGTH) {
            ++t.qzss_short;
            continue;
        }
        EXPECT_EQ(rc, 0) << name << " " << msg;
        if (rc != 0) continue;
        // The buffer is sized for the largest frame and then cut to the returned length. A
        // non-positive return leaves it empty, so the byte comparison fails cleanly.
        Bytes g(RTCM3_MAX_FRAME);
        const int n = ssr_encode(kind, sys, 5, *r, g.data());
        g.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(g, f) << name << " " << msg;
        Values ref;
        EXPECT_TRUE(reference_read(f, &ref)) << name << " " << msg;
        EXPECT_EQ(compare(ref, named(kind, sys, *r), 1e-9), "") << name << " " << msg;
        // When a map is given, it collects the first decoded frame of each message number.
        if (first_of_each && !first_of_each->count(msg)) (*first_of_each)[msg] = f;
        ++t.decoded;
    }
    return t;
}

// The do/while(0) makes the macro a single statement. GTEST_SKIP returns from the function it is
// in, so this works only directly in a test body.
#define SKIP_WITHOUT(name)                                                              \
    do {                                                                                \
        bool ok_ = false;                                                               \
        read_recording(name, &ok_);                                                     \
        if (!ok_) GTEST_SKIP() << "recording " << name << " absent in shared testdata"; \
    } while (0)

TEST(RtcmSsrRecordings, MadocaFramesDecodeAndReencode) {
    SKIP_WITHOUT("madoca-20210101.rtcm");
    const Tally t = run_recording("madoca-20210101.rtcm");
    EXPECT_EQ(t.decoded, 374);
    EXPECT_EQ(t.qzss_short, 125);  // 1246, 1247, 1250, 1251 with a 4-bit satellite count
    EXPECT_EQ(t.other, 0);
}

TEST(RtcmSsrRecordings, PyrtcmFramesDecodeAndReencode) {
    SKIP_WITHOUT("pyrtcm-NTRIP-1300-1302.log");
    const Tally a = run_recording("pyrtcm-NTRIP-1300-1302.log");
    EXPECT_EQ(a.decoded, 60);
    EXPECT_EQ(a.other, 12);  // 1300 and 1302
    const Tally b = run_recording("pyrtcm-1240-1264.log");
    EXPECT_EQ(b.decoded, 12);
    EXPECT_EQ(b.other, 1);  // 1264
    // This recording holds only message 4076, so nothing decodes and all 11 frames count as other.
    const Tally c = run_recording("pyrtcm-NTRIP-4076.log");
    EXPECT_EQ(c.decoded, 0);
    EXPECT_EQ(c.other, 11);  // 4076
}

TEST(RtcmSsrRecordings, BeidouOrbitCarriesItsToeField) {
    SKIP_WITHOUT("pyrtcm-1240-1264.log");
    bool ok = false;
    for (const Bytes& f : rtcm3_test::scan_frames(read_recording("pyrtcm-1240-1264.log", &ok))) {
        // 1258 is the BeiDou orbit message, row 0 and last column of kNumbers. Only the first such
        // frame is checked, because the test returns after it.
        if (RTCM_PeekMsgNumber(f.data()) != 1258) continue;
        auto r = make_records();
        ASSERT_EQ(RTCM_1258_TO_SSR_ORBIT(&r->orbit, f.data()), 0);
        ASSERT_GT(r->orbit.num_sats, 0);
        // 316 is the 10-bit toe field of the first satellite, which the BeiDou orbit layout reads
        // before the IOD.
        EXPECT_EQ(r->orbit.sats[0].bds_toe_mod, 316);
        return;
    }
    FAIL() << "no 1258 frame";
}

// ------------------------------------------------------------ made records through the reader

TEST(RtcmSsrIndependentReader, ReadsWhatOurEncodersWrite) {
    // Covers every kind and system at version 5, plus versions 4 and 3 for GPS and GLONASS outside
    // phase bias. That gives 42 + 2 × 6 × 2 = 66 frames.
    int frames = 0;
    for (int kind = 0; kind < RTCM_SSR_KINDS; ++kind)
        for (int sys = 0; sys < RTCM_SSR_SYSTEMS; ++sys)
            for (int version : {5, 4, 3}) {
                if (version != 5 && (sys > 1 || kind == RTCM_SSR_KIND_PHASE_BIAS)) continue;
                SCOPED_TRACE(testing::Message() << "kind " << kind << " sys " << sys << " version " << version);
                const bool orbit = kind == RTCM_SSR_KIND_ORBIT || kind == RTCM_SSR_KIND_ORBIT_CLOCK;
                auto r = make_records();
                RTCM_SSR_HEADER h{};
                h.system = static_cast<uint8_t>(sys);
                // The GLONASS epoch 43210 becomes 54010 in its 17-bit field. 345678 fits the
                // 20-bit field of the other systems.
                h.epoch_time = sys == 1 ? 43210 : 345678;
                h.update_interval = 30;
                h.multiple_msg = 1;
                if (version >= 5) {
                    h.iod_ssr = 9;
                    h.provider_id = 4321;
                    h.solution_id = 3;
                } else {
                    // Version-4 orbit messages have a 4-bit legacy field, hence 11. The 5-bit
                    // field of the other old layouts takes 21.
                    h.legacy_field = version == 4 && orbit ? 11 : 21;
                }
                h.num_sats = 3;
                for (RTCM_SSR_HEADER* x :
                     {static_cast<RTCM_SSR_HEADER*>(&r->orbit), static_cast<RTCM_SSR_HEADER*>(&r->clock),
                      static_cast<RTCM_SSR_HEADER*>(&r->code_bias), static_cast<RTCM_SSR_HEADER*>(&r->ura),
                      static_cast<RTCM_SSR_HEADER*>(&r->hr_clock), static_cast<RTCM_SSR_HEADER*>(&r->phase_bias)})
                    *x = h;
                r->orbit.ref_datum = 1;
                r->phase_bias.disp_bias_ind = 1;
                const bool legacy = version <= 3;
                for (int i = 0; i < 3; ++i) {
                    // QZSS uses satellites 193, 196 and 199, whose fields are 1, 4 and 7. Other
                    // systems use 2, 5 and 8.
                    const uint8_t sat = static_cast<uint8_t>((sys == 4 ? 193 : 2) + i * 3);
                    auto& o = r->orbit.sats[i];
                    o.sat = sat;
                    // SBAS packs IOD 0x5A above CRC 0xBEEF. Other systems use IODs 100, 101 and
                    // 102.
                    o.iod = sys == 3 ? (0x5Au << 24) | 0xBEEF : 100u + i;
                    o.bds_toe_mod = static_cast<uint16_t>(sys == 5 ? 316 : 0);
                    o.radial = 1.2345;
                    o.along = -0.4;
                    o.cross = 0.8;
                    o.dot_radial = 0.000123;
                    o.dot_along = -0.000456;
                    o.dot_cross = 0.000789;
                    if (legacy) {
                        o.legacy_radial = 0.5;
                        o.legacy_along = -0.25;
                        o.legacy_cross = 1.0;
                        o.legacy_flag = static_cast<uint8_t>(i & 1);
                    }
                    r->clock.sats[i] = {sat, 0, 0, -12.3456, 0.000321, 0.00000004};
                    auto& cb = r->code_bias.sats[i];
                    cb.sat = sat;
                    cb.num_biases = 2;
                    cb.biases[0] = {0, 1.23};
                    cb.biases[1] = {static_cast<uint8_t>(5 + i), -4.56};
                    // URA values come from the scale-class or code tables, so they land exactly on
                    // values the field can hold.
                    const double ura = legacy ? RTCM_SsrScaleClassValue(5 + i) : RTCM_SsrCodeToUra(20 + i);
                    r->ura.sats[i] = {sat, 0, ura};
                    r->hr_clock.sats[i] = {sat, 0, -0.0123};
                    auto& pb = r->phase_bias.sats[i];
                    pb.sat = sat;
                    pb.num_biases = 1;
                    // 10 yaw steps of π/256 and −3 rate steps of π/8192 are exact field values, so
                    // only rounding stays within the tolerance.
                    pb.yaw = 10 * M_PI / 256;
                    pb.yaw_rate = -3 * M_PI / 8192;
                    pb.biases[0] = {2, 1, 2, 7, 0.4321};
                }
                Bytes f(RTCM3_MAX_FRAME);
                // The encoder returns the frame length, which trims the buffer before the reader
                // sees it.
                const int n = ssr_encode(kind, sys, version, *r, f.data());
                ASSERT_GT(n, 0);
                f.resize(static_cast<size_t>(n));
                Values ref;
                ASSERT_TRUE(reference_read(f, &ref, version));
                // The reader sees the made values within half a resolution step.
                EXPECT_EQ(compare(ref, named(kind, sys, *r, version), 0.5 * 0.1e-3 + 1e-12), "");
                ++frames;
            }
    // The total shows that the version filter is the only thing skipping combinations.
    EXPECT_EQ(frames, 42 + 2 * 6 * 2);
}

}  // namespace
