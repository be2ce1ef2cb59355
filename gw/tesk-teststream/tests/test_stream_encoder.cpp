#include "tesk_teststream/stream_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_4090.h"
#include "stream_frames.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_states.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/synthetic.h"

using teststream::SatTruth;
using teststream::Stream;
using teststream::Synthetic;
using teststream::SyntheticConfig;
using teststream::SyntheticSource;

// Ten minutes of the synthetic stream across a 900 s period (fast time),
// encoded by the converter with its decoding check on: every message it
// sends decodes; ZM002 clocks and orbits read back within half a step of
// their resolution; the stream cut by the RTCM framing gives every frame
// once (CRC-valid) and the configured mix: broadcast sets first and every
// minute, ZM012, ZM013 (the grid of the sites), ZM015, ZM010, ZM011, ZM024
// and ZM009 first and every minute (ZM012
// also at the metadata IOD change), ZM002 every 5 s, ZM001 every second, the
// global ionosphere ZM006, the regional satellite ionosphere ZM005 and the
// regional troposphere ZM007 every 30 s, their 256, 35 x 6 and 2 x 3
// coefficients read back within half a step.
TEST(StreamEncoder, TenMinutesOfTheSyntheticStream) {
    SyntheticConfig cfg;
    cfg.start = 35700.0;  // 36000 is a multiple of 900 s
    cfg.span = 600.0;
    Synthetic syn(cfg);
    SyntheticSource src(syn);
    std::vector<SatTruth> sats;
    ASSERT_EQ(syn.Corrections(cfg.start, &sats), 0);
    testing::internal::CaptureStdout();
    std::vector<std::array<double, 3>> sites;
    for (const teststream::GridSite& g : syn.grid()) sites.push_back({g.lat, g.lon, g.height});
    teststream::SatelliteStreamEncoder enc(
        sats, [&](double t) { return syn.MetadataIod(t); }, syn.ephemerides(), nullptr, sites);
    if (enc.status() != 0) FAIL() << enc.status() << testing::internal::GetCapturedStdout().substr(0, 2000);
    double worst_clock = 0.0, worst_along = 0.0, worst_vtec = 0.0, worst_regional = 0.0, worst_tropo = 0.0;
    int checked = 0, vtec_checked = 0, regional_checked = 0, tropo_checked = 0;
    Stream stream(src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) {
        const int before = enc.sent(2), vtec_before = enc.sent(6), regional_before = enc.sent(5);
        const int tropo_before = enc.sent(7);
        const int rc = enc.Encode(e, sow, out);
        if (rc == 0 && enc.sent(7) > tropo_before) {
            const TLW_TESK_USE_STATES& a = enc.encoded();
            const TLW_TESK_USE_STATES& d = enc.decoded();
            for (int c = 0; c < 2; ++c) {
                const TESK_COUNTED_LIST* x = a.reg_tropo[c];
                const TESK_COUNTED_LIST* y = d.reg_tropo[c];
                if (!x || !y || x->count != 3 || y->count != 3) continue;
                for (int j = 0; j < 3; ++j) worst_tropo = std::max(worst_tropo, std::fabs(y->values[j] - x->values[j]));
                ++tropo_checked;
            }
        }
        if (rc == 0 && enc.sent(5) > regional_before) {
            const TLW_TESK_USE_STATES& a = enc.encoded();
            const TLW_TESK_USE_STATES& d = enc.decoded();
            for (const SatTruth& s : sats) {
                const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
                const TESK_COUNTED_LIST* x = a.reg_sv_iono.item(s.sys, slot);
                const TESK_COUNTED_LIST* y = d.reg_sv_iono.item(s.sys, slot);
                if (!x || !y || x->count != 6 || y->count != 6) continue;
                for (int j = 0; j < 6; ++j)
                    worst_regional = std::max(worst_regional, std::fabs(y->values[j] - x->values[j]));
                ++regional_checked;
            }
        }
        if (rc == 0 && enc.sent(6) > vtec_before) {
            const TLW_TESK_USE_STATES& a = enc.encoded();
            const TLW_TESK_USE_STATES& d = enc.decoded();
            if (a.glo_iono && d.glo_iono && a.glo_iono->count == 256 && d.glo_iono->count == 256) {
                for (int j = 0; j < 256; ++j)
                    worst_vtec = std::max(worst_vtec, std::fabs(d.glo_iono->values[j] - a.glo_iono->values[j]));
                ++vtec_checked;
            }
        }
        if (rc == 0 && enc.sent(2) > before) {
            const TLW_TESK_USE_STATES& a = enc.encoded();
            const TLW_TESK_USE_STATES& d = enc.decoded();
            for (const SatTruth& s : sats) {
                const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
                if (!a.clock.has(s.sys, slot) || !d.clock.has(s.sys, slot)) continue;
                const double diff =
                    std::fabs(d.clock.item(s.sys, slot)->clock[0] - a.clock.item(s.sys, slot)->clock[0]);
                worst_clock = std::max(worst_clock, diff);
                worst_along = std::max(
                    worst_along, std::fabs(d.orbit.item(s.sys, slot)->orbit[1] - a.orbit.item(s.sys, slot)->orbit[1]));
                ++checked;
            }
        }
        return rc;
    });
    std::vector<uint8_t> bytes;
    int rc = 0;
    for (int k = 0; k < 600 && rc == 0; ++k) rc = stream.Epoch(cfg.start + k, &bytes);
    const std::string text = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(text.find("SSRM2T ERROR"), std::string::npos) << text.substr(0, 2000);
    EXPECT_GT(checked, 0);
    RecordProperty("worst_clock_um", static_cast<int>(worst_clock * 1e6));
    // Half a step of the finest level (every ZM002 fits there: no warning).
    EXPECT_LE(worst_clock, 0.5e-4 + 1e-12);
    EXPECT_LE(worst_along, 2e-4 + 1e-12);
    EXPECT_EQ(vtec_checked, enc.sent(6));
    EXPECT_LE(worst_vtec, 0.5e-3 + 1e-12);
    EXPECT_EQ(regional_checked, 35 * enc.sent(5));
    EXPECT_LE(worst_regional, 0.5 * 0.002 + 1e-12);
    EXPECT_EQ(tropo_checked, 2 * enc.sent(7));
    EXPECT_LE(worst_tropo, 0.5e-4 + 1e-12);
    EXPECT_EQ(text.find("too large"), std::string::npos);
    const std::vector<CutFrame> frames = cut_frames(bytes);
    std::size_t total = 0;
    std::map<int, int> numbers;
    for (const CutFrame& f : frames) {
        total += f.bytes.size();
        ++numbers[f.number];
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(numbers[1019], 10 * 10);
    EXPECT_EQ(enc.sent(12), 10);  // every minute from 35700; the IOD change at 36000 falls on one
    EXPECT_EQ(enc.sent(2), 120);
    EXPECT_EQ(enc.sent(1), 600);
    for (int m : {13, 15, 10, 11, 24, 9}) EXPECT_EQ(enc.sent(m), 10) << m;
    // The receiver knows grid 1 with the 100 sites.
    const TESK_HANDLE* dec = enc.decoder();
    ASSERT_TRUE(dec && dec->meta && dec->meta->grids && dec->meta->grids->current[0]);
    EXPECT_EQ(dec->meta->grids->current[0]->npoints, 100);
    EXPECT_EQ(enc.sent(6), 20);
    EXPECT_EQ(enc.sent(5), 20);
    EXPECT_EQ(enc.sent(7), 20);
    int messages = 0;
    for (int m = 1; m <= SSRM2T_MSG_MAX; ++m) messages += enc.sent(m);
    EXPECT_EQ(numbers[4090], messages);
}
