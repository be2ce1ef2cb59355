#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mirvo/mirvo_virt_rcvr.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_station.h"

namespace mirvo {
namespace {

// User bias classes are read once per process, on the first lookup: this
// one is in place before any test runs. Its code-minus-phase bias of 700 m
// is more than message 1230 can carry.
const bool kUserClassSet = setenv("KX_ADD_GLOBIAS_CLASS_97", "ZZBIG,too large,700.0,0.0,0.0,0.0", 1) == 0;

std::string receiver(VirtRcvrAnt& v) {
    std::shared_ptr<RTCM_RCVANT_DESC> d;
    v.GetRcvAntDesc(d);
    EXPECT_EQ(std::strlen(d->receiver), d->receiver_len);
    return std::string(d->receiver, d->receiver_len);
}

RTCM_GLO_CPBIAS bias(VirtRcvrAnt& v) {
    std::shared_ptr<RTCM_GLO_CPBIAS> b;
    v.GetGloCpBias(b);
    return *b;
}

TEST(VirtRcvrAnt, FreshIdentity) {
    VirtRcvrAnt v;
    std::shared_ptr<RTCM_ANTENNA> a;
    v.GetAntenna(a);
    EXPECT_STREQ(a->descriptor, "TLWNULLANTENNA");
    EXPECT_EQ(a->descriptor_len, 14);
    EXPECT_EQ(a->serial_len, 0);
    std::shared_ptr<RTCM_RCVANT_DESC> d;
    v.GetRcvAntDesc(d);
    EXPECT_STREQ(d->antenna, "TLWNULLANTENNA");
    EXPECT_EQ(d->antenna_len, 14);
    EXPECT_EQ(receiver(v), "Tallwick ORVANE (GLO=TLW)");
    EXPECT_EQ(d->receiver_len, 25);
    EXPECT_EQ(v.GloBiasClass(), "TLW");
    // TLW biases are zero; "SEP1" has code-minus-phase 3.7 m (L1) and -0.7 m (L2).
    const RTCM_GLO_CPBIAS b = bias(v);
    EXPECT_EQ(b.fdma_mask, 9);
    EXPECT_NEAR(b.bias[0], -3.7, 1e-9);
    EXPECT_NEAR(b.bias[3], 0.7, 1e-9);
    EXPECT_EQ(b.bias[1], 0.0);
    EXPECT_EQ(b.bias[2], 0.0);
    // The records handed out are the object's own.
    std::shared_ptr<RTCM_ANTENNA> again;
    v.GetAntenna(again);
    EXPECT_EQ(a.get(), again.get());
    double code[3], phase[3];
    EXPECT_EQ(v.GetGloBiases(code, phase), 0);
    EXPECT_EQ(code[0], 0.0);
    EXPECT_EQ(v.GetGloBiases(nullptr, nullptr), 0);
}

TEST(VirtRcvrAnt, ReferenceClassAndStationId) {
    VirtRcvrAnt v;
    ASSERT_EQ(v.SetGloBiasClass("SEP1"), 0);
    const RTCM_GLO_CPBIAS b = bias(v);
    EXPECT_EQ(b.fdma_mask, 15);
    for (double x : b.bias) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(receiver(v), "Tallwick ORVANE (GLO=SEP1)");
    EXPECT_EQ(v.SetStationId(70000), 0);
    std::shared_ptr<RTCM_ANTENNA> a;
    std::shared_ptr<RTCM_RCVANT_DESC> d;
    v.GetAntenna(a);
    v.GetRcvAntDesc(d);
    EXPECT_EQ(a->station_id, 4464);
    EXPECT_EQ(d->station_id, 4464);
    EXPECT_EQ(bias(v).station_id, 4464);
    // A class change keeps the station id in the rebuilt bias record.
    ASSERT_EQ(v.SetGloBiasClass("TLW"), 0);
    EXPECT_EQ(bias(v).station_id, 4464);
}

TEST(VirtRcvrAnt, SameClassTwiceChangesNothing) {
    VirtRcvrAnt v;
    ASSERT_EQ(v.SetRcvrDescriptor("Plain receiver", 0), 0);
    EXPECT_EQ(receiver(v), "Plain receiver");
    EXPECT_EQ(v.SetGloBiasClass("TLW"), 0);
    EXPECT_EQ(receiver(v), "Plain receiver");
    // Another class rebuilds the descriptor with the suffix.
    EXPECT_EQ(v.SetGloBiasClass("SEP1"), 0);
    EXPECT_EQ(receiver(v), "Plain receiver (GLO=SEP1)");
}

TEST(VirtRcvrAnt, DescriptorLengthRules) {
    const std::string t19(19, 'a'), t20(20, 'b'), t28(28, 'c'), t31(31, 'd');
    VirtRcvrAnt v;
    EXPECT_EQ(v.SetRcvrDescriptor(t20, 1), -2);
    EXPECT_EQ(receiver(v), "Tallwick ORVANE (GLO=TLW)");
    EXPECT_EQ(v.SetRcvrDescriptor(t31, 0), -2);
    EXPECT_EQ(v.SetRcvrDescriptor(t20, 0), 0);
    EXPECT_EQ(receiver(v), t20);

    VirtRcvrAnt w;
    ASSERT_EQ(w.SetRcvrDescriptor(t19, 1), 0);
    ASSERT_EQ(w.SetGloBiasClass("SEP1"), 0);
    EXPECT_EQ(receiver(w), t19 + " (GLO=SEP1)");
    EXPECT_EQ(receiver(w).size(), 30u);

    VirtRcvrAnt x;
    ASSERT_EQ(x.SetRcvrDescriptor(t28, 0), 0);
    EXPECT_EQ(receiver(x), t28);
    ASSERT_EQ(x.SetGloBiasClass("SEP1"), 0);
    EXPECT_EQ(receiver(x), (t28 + " (GLO=SEP1)").substr(0, 30));
}

// An unknown class, and a class whose biases message 1230 cannot carry,
// are refused with the previous class left in force.
TEST(VirtRcvrAnt, RefusedClasses) {
    ASSERT_TRUE(kUserClassSet);
    VirtRcvrAnt v;
    const RTCM_GLO_CPBIAS before = bias(v);
    for (const char* name : {"NOSUCHCLASS", "ZZBIG"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(v.SetGloBiasClass(name), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(std::string("ERROR: SetGloBiasClass(") + name + ") invalid", 0), 0u) << err;
        EXPECT_EQ(v.GloBiasClass(), "TLW");
        EXPECT_EQ(receiver(v), "Tallwick ORVANE (GLO=TLW)");
        const RTCM_GLO_CPBIAS after = bias(v);
        EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(v.SetGloBiasClass("NOSUCHCLASS"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: SetGloBiasClass(NOSUCHCLASS) invalid\n");
}

}  // namespace
}  // namespace mirvo
