#include "tesk_teststream/stream_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "rtcm3/rtcm3_4090.h"
#include "stream_frames.h"
#include "tesk/tesk_gridmsg.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_sys.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_teststream/stream.h"
#include "tesk_teststream/stream_meta.h"
#include "tesk_teststream/synthetic.h"

using teststream::AtmoTruth;
using teststream::SatTruth;
using teststream::Stream;
using teststream::Synthetic;
using teststream::SyntheticConfig;
using teststream::SyntheticSource;

namespace {

// Index of the site nearest to a point (latitude, longitude in radians).
int nearest_site(const std::vector<teststream::GridSite>& sites, const double* x) {
    int best = -1;
    double best_d = 1e300;
    for (std::size_t k = 0; k < sites.size(); ++k) {
        const double dlat = sites[k].lat * GNSS_PI / 180.0 - x[0];
        const double dlon = (sites[k].lon * GNSS_PI / 180.0 - x[1]) * std::cos(x[0]);
        if (dlat * dlat + dlon * dlon < best_d) {
            best_d = dlat * dlat + dlon * dlon;
            best = static_cast<int>(k);
        }
    }
    return best;
}

// Value of point p of an item of the gridded sections, or NaN.
template <class Item>
double point_value(const Item* it, int p) {
    if (!it || p >= it->npoints || !it->bitmap || !(it->bitmap[p / 64] >> (p % 64) & 1) || !it->points[p] ||
        !it->points[p]->values || !it->points[p]->nvalues)
        return std::nan("");
    return it->points[p]->values[0];
}

// What a receiver reads of the gridded messages of one epoch: each ZM003
// and ZM004 frame of the bytes decoded with the receiving handle, its values
// compared with the generator's site values at the site of each grid point
// (the site nearest to the point the receiver rebuilt from the grid
// definition). Counts satellites (ZM003) and components (ZM004) read and
// keeps the worst differences. Also reads the ZM024 frames, which the
// converter's own check does not decode.
struct GridCheck {
    int messages[2] = {};  // ZM003, ZM004 frames read
    int leap_seconds = 0;  // ZM024 frames read with the announcement sent
    int satellites = 0;    // ZM003 satellites with all 100 points
    int tropo_points = 0;  // ZM004 points with a value
    double worst_iono = 0.0, worst_tropo = 0.0;
    std::vector<int> fails;

    void Epoch(const TESK_HANDLE* receiver, const std::vector<uint8_t>& bytes, const std::vector<SatTruth>& sats,
               const AtmoTruth& truth, const std::vector<teststream::GridSite>& sites) {
        auto* h = const_cast<TESK_HANDLE*>(receiver);
        const TESK_GRID_DEF* g = h && h->meta && h->meta->grids ? h->meta->grids->current[0] : nullptr;
        std::vector<int> site_of;
        for (int r = 0; g && r < g->nrows; ++r)
            for (int i = 0; i < g->rows[r].npoints; ++i)
                site_of.push_back(nearest_site(sites, g->rows[r].points[i].position));
        for (const CutFrame& f : cut_frames(bytes)) {
            if (f.number != 4090) continue;
            for (int m : {3, 4, 24}) {
                if (m != 24 && !g) continue;
                BITBUF* frame = nullptr;
                BITBUF* msg = nullptr;
                const int n = static_cast<int>(f.bytes.size());
                if (bitbuf_malloc(&frame, n + 8) != 0 || bitbuf_malloc(&msg, n + 8) != 0) {
                    bitbuf_free(&frame);
                    continue;
                }
                std::memcpy(frame->data, f.bytes.data(), f.bytes.size());
                frame->used = n * 8;
                frame->byte_pos = n;
                frame->bit_pos = 0;
                const int unwrapped = RTCM_4090_7_TO_TESK(msg, frame, m);
                bitbuf_update_used(msg);
                const int size = (msg->used + 7) / 8;
                if (unwrapped == 0 && m == 24) {
                    msg->capacity = msg->used;
                    msg->byte_pos = msg->bit_pos = msg->used = 0;
                    TLW_TESK_LEAPSEC_ANNOUNCE ls{};
                    const int rc = tesk_dataz2leapsec(&ls, msg);
                    if (rc > 0 && ls.year == 2024 && ls.month == 12 && ls.leap_seconds == 18 && ls.change == 0)
                        ++leap_seconds;
                    else
                        fails.push_back(rc);
                }
                int bp = 0, bb = 0, id = 0;
                TLW_TESK_USE_STATES st{};
                const int rc = unwrapped != 0 || m == 24 ? 0
                               : m == 3 ? tesk_dataz2ionogrid(&st, h, nullptr, &id, msg->data, size, &bp, &bb)
                                        : tesk_dataz2tropogrid(&st, h, &id, msg->data, size, &bp, &bb);
                if (unwrapped == 0 && m != 24 && rc <= 0) fails.push_back(rc);
                if (unwrapped == 0 && rc > 0) {
                    ++messages[m - 3];
                    if (m == 3) Iono(st, *g, site_of, sats, truth);
                    if (m == 4) Tropo(st, *g, site_of, truth);
                }
                tesk_states_free_all(&st);
                bitbuf_free(&frame);
                bitbuf_free(&msg);
            }
        }
    }
    void Iono(const TLW_TESK_USE_STATES& st, const TESK_GRID_DEF& g, const std::vector<int>& site_of,
              const std::vector<SatTruth>& sats, const AtmoTruth& truth) {
        for (std::size_t i = 0; i < sats.size(); ++i) {
            const int slot = sats[i].prn - GNSS_FIRST_PRN[sats[i].sys];
            if (!st.grid_iono.has(sats[i].sys, slot)) continue;
            const TESK_GRID_IONO_ITEM* it = st.grid_iono.item(sats[i].sys, slot);
            int points = 0;
            for (int p = 0; p < g.npoints; ++p) {
                const double v = point_value(it, g.point_offset + p);
                if (std::isnan(v)) continue;
                worst_iono = std::max(worst_iono, std::fabs(v - truth.site_iono[i][site_of[p]]));
                ++points;
            }
            if (points == g.npoints) ++satellites;
        }
    }
    void Tropo(const TLW_TESK_USE_STATES& st, const TESK_GRID_DEF& g, const std::vector<int>& site_of,
               const AtmoTruth& truth) {
        const TESK_GRID_TROPO_COMP* wet = st.grid_tropo_bits >> 1 & 1 ? st.grid_tropo[1] : nullptr;
        for (int p = 0; p < g.npoints; ++p) {
            const double v = point_value(wet, g.point_offset + p);
            if (std::isnan(v)) continue;
            worst_tropo = std::max(worst_tropo, std::fabs(v - truth.site_tropo[site_of[p]]));
            ++tropo_points;
        }
    }
};

}  // namespace

// Ten minutes of the synthetic stream across a 900 s period (fast time),
// encoded by the converter with its decoding check on: every message it
// sends decodes, and reads back within half a step of its resolution:
// ZM002 clocks, the three orbit components, code biases and phase-bias
// integers (their low bits) and gaps (their power of two) of every
// satellite, ZM001 high-rate clocks, the 256, 35 x 6 and 2 x 3
// coefficients of ZM006, ZM005 and ZM007, and the gridded values of grid 1
// (ZM003 per group of five satellites, ZM004 wet) at every point, against
// the generator's value at the point's site; ZM024, which the converter's
// check does not decode, is read by the test. The stream cut by the RTCM
// framing gives every frame once (CRC-valid) and the configured mix:
// broadcast sets first and every minute; ZM012, ZM013 (the grid of the
// sites), ZM015, ZM010, ZM011, ZM024 and ZM009 first and every minute
// (ZM012 also at the metadata IOD change); ZM002 every 5 s; ZM001 every
// second; ZM006, ZM005, ZM007, seven ZM003 and ZM004 every 30 s.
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
    double worst_clock = 0.0, worst_orbit[3] = {}, worst_cb = 0.0, worst_hr = 0.0, worst_vtec = 0.0,
           worst_regional = 0.0, worst_tropo = 0.0;
    int checked = 0, hr_checked = 0, bias_missing = 0, pb_differ = 0, vtec_checked = 0, regional_checked = 0,
        tropo_checked = 0;
    GridCheck grids;
    Stream stream(src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) {
        const int before = enc.sent(2), vtec_before = enc.sent(6), regional_before = enc.sent(5);
        const int tropo_before = enc.sent(7), grids_before = enc.sent(3) + enc.sent(4) + enc.sent(24);
        const int hr_before = enc.sent(1);
        const std::size_t size_before = out->size();
        const int rc = enc.Encode(e, sow, out);
        if (rc == 0 && enc.sent(3) + enc.sent(4) + enc.sent(24) > grids_before) {
            std::vector<SatTruth> now;
            AtmoTruth truth;
            if (syn.Corrections(sow, &now) == 0) {
                syn.Atmosphere(sow, now, &truth);
                grids.Epoch(enc.decoder(),
                            std::vector<uint8_t>(out->begin() + static_cast<std::ptrdiff_t>(size_before), out->end()),
                            now, truth, syn.grid());
            }
        }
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
        if (rc == 0 && enc.sent(1) > hr_before) {
            const TLW_TESK_USE_STATES& a = enc.encoded();
            const TLW_TESK_USE_STATES& d = enc.decoded();
            for (const SatTruth& s : sats) {
                const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
                if (!a.highrate.has(s.sys, slot) || !d.highrate.has(s.sys, slot)) continue;
                worst_hr = std::max(worst_hr, std::fabs(d.highrate.item(s.sys, slot)->values[0] -
                                                        a.highrate.item(s.sys, slot)->values[0]));
                ++hr_checked;
            }
        }
        if (rc == 0 && enc.sent(2) > before) {
            const TLW_TESK_USE_STATES& a = enc.encoded();
            const TLW_TESK_USE_STATES& d = enc.decoded();
            const TESK_LR_BIAS* bias = enc.decoder()->meta->lowrate.current->bias;
            for (const SatTruth& s : sats) {
                const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
                if (!a.clock.has(s.sys, slot) || !d.clock.has(s.sys, slot)) continue;
                const double diff =
                    std::fabs(d.clock.item(s.sys, slot)->clock[0] - a.clock.item(s.sys, slot)->clock[0]);
                worst_clock = std::max(worst_clock, diff);
                for (int c = 0; c < 3; ++c)
                    worst_orbit[c] = std::max(worst_orbit[c], std::fabs(d.orbit.item(s.sys, slot)->orbit[c] -
                                                                        a.orbit.item(s.sys, slot)->orbit[c]));
                // Code biases (the system's reference signal reads as 0) and
                // phase-bias integers (their low W bits) and gaps of the
                // three signals.
                const TESK_CB_ITEM* ca = a.code_bias.item(s.sys, slot);
                const TESK_CB_ITEM* cd = d.code_bias.item(s.sys, slot);
                const TESK_PB_ITEM* pa = a.phase_bias.item(s.sys, slot);
                const TESK_PB_ITEM* pd = d.phase_bias.item(s.sys, slot);
                for (int k = 0; k < s.signals; ++k) {
                    const int sb = tesk_sig_bit(s.sys, s.signal[k].frq, s.signal[k].sig);
                    if (!ca || !cd || !(cd->sig_mask >> sb & 1) || !pa || !pd || !(pd->sig_mask >> sb & 1)) {
                        ++bias_missing;
                        continue;
                    }
                    const double want = (bias->cb_ref[s.sys] >> sb & 1) ? 0.0 : ca->bias[sb];
                    worst_cb = std::max(worst_cb, std::fabs(cd->bias[sb] - want));
                    // The integer goes as its low W bits, the gap as the
                    // power of two at or below it (at most 2^(B - 2)).
                    const TESK_PB_RECORD& x = pa->pb[sb];
                    const TESK_PB_RECORD& y = pd->pb[sb];
                    const int32_t mod = int32_t{1} << y.width;
                    const int32_t gap =
                        x.gap < 1 ? 0 : std::min(1 << (31 - __builtin_clz(x.gap)), 1 << (bias->pb_gap - 2));
                    if (y.width < 1 || y.width > 30 || ((x.n % mod) + mod) % mod != y.n || y.gap != gap) ++pb_differ;
                }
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
    EXPECT_LE(worst_orbit[0], 0.5e-4 + 1e-12);
    EXPECT_LE(worst_orbit[1], 2e-4 + 1e-12);
    EXPECT_LE(worst_orbit[2], 2e-4 + 1e-12);
    EXPECT_EQ(checked, 35 * enc.sent(2));
    EXPECT_EQ(bias_missing, 0);
    EXPECT_LE(worst_cb, 0.005 + 1e-12);
    EXPECT_EQ(pb_differ, 0);
    EXPECT_EQ(hr_checked, 35 * enc.sent(1));
    EXPECT_LE(worst_hr, 0.5e-4 + 1e-12);
    EXPECT_EQ(grids.leap_seconds, enc.sent(24));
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
    // The gridded values: seven ZM003 of five satellites each (the low-rate
    // groups after group 0) and one ZM004 every 30 s, each read back by the
    // receiver at every point of grid 1 within half a step of the site
    // value of the point's site.
    EXPECT_EQ(enc.sent(3), 7 * 20);
    EXPECT_EQ(enc.sent(4), 20);
    EXPECT_EQ(grids.messages[0], enc.sent(3));
    EXPECT_EQ(grids.messages[1], enc.sent(4));
    EXPECT_TRUE(grids.fails.empty()) << grids.fails.front();
    EXPECT_EQ(grids.satellites, 35 * 20);
    EXPECT_EQ(grids.tropo_points, 100 * 20);
    RecordProperty("worst_grid_iono_mtecu", static_cast<int>(grids.worst_iono * 1e3));
    RecordProperty("worst_grid_tropo_um", static_cast<int>(grids.worst_tropo * 1e6));
    EXPECT_LE(grids.worst_iono, 0.5 * 0.01 + 1e-9);
    EXPECT_LE(grids.worst_tropo, 0.5e-4 + 1e-9);
    int messages = 0;
    for (int m = 1; m <= SSRM2T_MSG_MAX; ++m) messages += enc.sent(m);
    EXPECT_EQ(numbers[4090], messages);
}

namespace {

// A receiver that joins the stream at its first byte: a handle of its own
// that learns only what the frames carry, each 4090 frame unwrapped and read
// with the reader of its message number. Counts the messages read by number
// and keeps the codes of those that failed.
struct JoiningReceiver {
    TESK_HANDLE* handle = nullptr;
    TLW_TESK_USE_STATES states{};
    SSRM2T_CONTEXT ctx{};
    std::map<int, int> read;
    std::vector<int> order;                  // message numbers as read
    std::vector<std::pair<int, int>> fails;  // message number, code

    JoiningReceiver() {
        tesk_handle_malloc_handle(&handle);
        ctx.dec_handle = handle;
        ctx.dec_states = &states;
    }
    ~JoiningReceiver() {
        tesk_states_free_all(&states);
        tesk_handle_free_handle(&handle);
    }
    JoiningReceiver(const JoiningReceiver&) = delete;
    JoiningReceiver& operator=(const JoiningReceiver&) = delete;

    void Read(const std::vector<uint8_t>& bytes) {
        for (const CutFrame& f : cut_frames(bytes)) {
            if (f.number != 4090) continue;
            const int n = static_cast<int>(f.bytes.size());
            BITBUF* frame = nullptr;
            BITBUF* scratch = nullptr;
            if (bitbuf_malloc(&frame, n + 8) != 0 || bitbuf_malloc(&scratch, n + 8) != 0) {
                bitbuf_free(&frame);
                fails.push_back({0, TESK_ERR_NO_MEMORY});
                continue;
            }
            std::memcpy(frame->data, f.bytes.data(), f.bytes.size());
            frame->used = n * 8;
            frame->byte_pos = n;
            int m = 0;
            for (int k = 1; k <= 24 && m == 0; ++k)
                if (RTCM_4090_7_TO_TESK(scratch, frame, k) == 0) m = k;
            // ZM024 has no reader in the converter's check (the ten-minute
            // test reads it).
            const int rc = m == 0 ? -1 : m == 24 ? 0 : ssrm2t_DecodeTeskMsg(&ctx, m, frame);
            if (rc == 0) {
                ++read[m];
                order.push_back(m);
            } else
                fails.push_back({m, rc});
            bitbuf_free(&frame);
            bitbuf_free(&scratch);
        }
    }
};

}  // namespace

// A synthetic stream with its grid sites and its encoder, as the stream
// command makes it (the encoder reports on standard output).
struct GridStream {
    Synthetic syn;
    SyntheticSource src{syn};
    std::vector<SatTruth> sats;
    std::unique_ptr<teststream::SatelliteStreamEncoder> enc;
    std::unique_ptr<Stream> stream;

    explicit GridStream(const SyntheticConfig& cfg) : syn(cfg) {
        if (syn.status() != 0 || syn.Corrections(cfg.start, &sats) != 0) return;
        std::vector<std::array<double, 3>> sites;
        for (const teststream::GridSite& g : syn.grid()) sites.push_back({g.lat, g.lon, g.height});
        enc = std::make_unique<teststream::SatelliteStreamEncoder>(
            sats, [this](double t) { return syn.MetadataIod(t); }, syn.ephemerides(), nullptr, sites);
        stream = std::make_unique<Stream>(src, [this](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) {
            return enc->Encode(e, sow, out);
        });
    }
    bool ok() const { return stream != nullptr; }
};

// A stream started off a full minute (and off a whole second): the metadata,
// satellite groups, grid and region definitions, stream identification and
// time tag go out with the first epoch, so a receiver joining at the first
// byte decodes the corrections from their first due epoch (ZM002 at the
// next multiple of 5 s with ZM001 from then on, the atmosphere at the next
// multiple of 30 s), and the low-rate clocks it reads are the encoded ones
// within half a step. The repeated messages and the broadcast sets then go
// again at the next full minute of absolute time, once; ZM012 also at a
// metadata IOD change, after which the high-rate clocks wait for the ZM002
// of the new IOD.
TEST(StreamEncoder, StreamStartedOffAFullMinuteSendsCorrectionsAtOnce) {
    // clang-format off
    // Counts of the 60 epochs: the repeated messages, ZM012, ZM001.
    struct Case { double start, span; int repeats, metadata, highrate; };
    const Case cases[] = {
        {36000.0, 600.0, 1, 1, 60},  // on a full minute
        {36000.0, 60.0,  1, 2, 60},  // a new IOD at 36030, with a ZM002
        {36017.0, 600.0, 2, 2, 57},
        {36017.5, 600.0, 2, 2, 57},  // 36060.5 is the first epoch of the next minute
        {36059.0, 600.0, 2, 2, 59},
        {36017.0, 90.0,  2, 3, 54},  // a new IOD at 36062: no ZM001 until 36065
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " span " + std::to_string(c.span));
        SyntheticConfig cfg;
        cfg.start = c.start;
        cfg.span = c.span;
        testing::internal::CaptureStdout();
        GridStream g(cfg);
        ASSERT_TRUE(g.ok());
        Synthetic& syn = g.syn;
        const std::vector<SatTruth>& sats = g.sats;
        teststream::SatelliteStreamEncoder& enc = *g.enc;
        Stream& stream = *g.stream;
        JoiningReceiver rx;
        int lowrate_due = 0, atmo_due = 0, clocks_checked = 0, first_epoch_reads = 0, iod = 0;
        double worst_clock = 0.0;
        std::map<int, int> numbers;
        int rc = enc.status();
        for (int k = 0; k < 60 && rc == 0; ++k) {
            const double sow = cfg.start + k;
            std::vector<uint8_t> bytes;
            rc = stream.Epoch(sow, &bytes);
            const int lowrate_before = rx.read[2], metadata_before = rx.read[12];
            rx.Read(bytes);
            // The receiver takes the IOD its new metadata names.
            if (rx.read[12] > metadata_before && syn.MetadataIod(sow) != iod) {
                iod = syn.MetadataIod(sow);
                ASSERT_EQ(teststream::select_metadata_iod(rx.handle, iod), 0);
            }
            for (const CutFrame& f : cut_frames(bytes)) ++numbers[f.number];
            const auto whole = static_cast<uint64_t>(sow + 0.05);
            lowrate_due += whole % 5 == 0;
            atmo_due += whole % 30 == 0;
            if (k == 0)
                for (const auto& [m, n] : rx.read) first_epoch_reads += n;
            if (rx.read[2] == lowrate_before) continue;
            for (const SatTruth& s : sats) {
                const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
                const TLW_TESK_USE_STATES& a = enc.encoded();
                if (!a.clock.has(s.sys, slot) || !rx.states.clock.has(s.sys, slot)) continue;
                worst_clock = std::max(worst_clock, std::fabs(rx.states.clock.item(s.sys, slot)->clock[0] -
                                                              a.clock.item(s.sys, slot)->clock[0]));
                ++clocks_checked;
            }
        }
        const std::string text = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        EXPECT_TRUE(rx.fails.empty()) << "ZM" << rx.fails.front().first << " rc=" << rx.fails.front().second;
        // The first epoch: the seven repeated messages, and ZM002 with ZM001
        // and the eleven atmosphere messages when due.
        const auto first = static_cast<uint64_t>(c.start + 0.05);
        EXPECT_EQ(first_epoch_reads, 7 + 2 * (first % 5 == 0) + 11 * (first % 30 == 0));
        EXPECT_EQ(rx.read[12], c.metadata);
        for (int m : {13, 15, 10, 11, 24, 9}) EXPECT_EQ(rx.read[m], c.repeats) << m;
        EXPECT_EQ(numbers[1019], 10 * c.repeats);
        EXPECT_EQ(rx.read[2], lowrate_due);
        EXPECT_EQ(clocks_checked, 35 * lowrate_due);
        EXPECT_LE(worst_clock, 0.5e-4 + 1e-12);
        EXPECT_EQ(rx.read[1], c.highrate);
        for (int m : {6, 5, 7, 4}) EXPECT_EQ(rx.read[m], atmo_due) << m;
        EXPECT_EQ(rx.read[3], 7 * atmo_due);
        EXPECT_EQ(text.find("SSRM2T ERROR"), std::string::npos);
    }
}

// An epoch's global and regional atmosphere messages (ZM006, ZM005, ZM007)
// go before its gridded values (ZM003, ZM004), or with SetGridsFirst after
// them; SetStreamId names the stream in ZM010.
TEST(StreamEncoder, AtmosphereOrderAndStreamId) {
    for (const bool gridsFirst : {false, true}) {
        SCOPED_TRACE(gridsFirst ? "grids first" : "atmosphere first");
        SyntheticConfig cfg;
        cfg.start = 36000.0;
        testing::internal::CaptureStdout();
        GridStream g(cfg);
        ASSERT_TRUE(g.ok());
        g.enc->SetGridsFirst(gridsFirst);
        const uint16_t streamId = gridsFirst ? 2 : 7;
        g.enc->SetStreamId(streamId);
        std::vector<uint8_t> bytes;
        const int rc = g.stream->Epoch(cfg.start, &bytes);
        JoiningReceiver rx;
        rx.Read(bytes);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(rx.fails.empty());
        std::vector<size_t> atmo, grids;
        for (size_t i = 0; i < rx.order.size(); ++i) {
            if (rx.order[i] >= 5 && rx.order[i] <= 7) atmo.push_back(i);
            if (rx.order[i] == 3 || rx.order[i] == 4) grids.push_back(i);
        }
        ASSERT_EQ(atmo.size(), 3u);
        ASSERT_GE(grids.size(), 2u);
        if (gridsFirst)
            EXPECT_LT(grids.back(), atmo.front());
        else
            EXPECT_LT(atmo.back(), grids.front());
        ASSERT_NE(rx.handle->stream_id, nullptr);
        EXPECT_EQ(rx.handle->stream_id->stream_id, streamId);
    }
}

// Streams larger than one frame per message allows: more satellites than a
// ZM002 holds go as one ZM002 per low-rate group, a larger grid as smaller
// groups (one ZM003 each) with its definition in ZM013 alone; what still
// fits no frame fails the stream (it would never reach a receiver) instead
// of going out without its metadata. Each case's first epoch (a full
// minute: every message due) read by a receiver that joins at its first
// byte: every message reads back, and the receiver holds every satellite.
TEST(StreamEncoder, LargeStreamsKeepEachMessageToAFrame) {
    // clang-format off
    struct Case { int gps, glo, gal, bds, side; int status, encode, lowrate, gridded; };
    const Case cases[] = {
        {20, 16, 18, 16, 10, 0, 0, 14, 14},                              // 70 satellites: a ZM002 per group of 5
        {10,  8,  9,  8, 14, 0, 0,  1, 18},                              // 196 points: groups of 2
        {20, 16, 18, 16, 13, 0, 0, 24, 24},                              // both: groups of 3
        {10,  8,  9,  8, 15, 0, BITBUF_ERR_SPACE, 0, 0},                 // 225 points: no ZM013 fits
        {20, 16, 18, 16, 14, TESK_ERR_META_LR_GROUPS, 0, 0, 0},          // 35 groups of 2: more than a list holds
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gps + c.glo + c.gal + c.bds) + " satellites, side " + std::to_string(c.side));
        SyntheticConfig cfg;
        cfg.gps = c.gps, cfg.glo = c.glo, cfg.gal = c.gal, cfg.bds = c.bds;
        cfg.grid_rows = cfg.grid_cols = c.side;
        cfg.grid_step = 0.5 * 9.0 / (c.side - 1);
        testing::internal::CaptureStdout();
        GridStream g(cfg);
        ASSERT_NE(g.enc, nullptr);
        const int status = g.enc->status();
        std::vector<uint8_t> bytes;
        const int rc = status == 0 ? g.stream->Epoch(cfg.start, &bytes) : status;
        JoiningReceiver rx;
        rx.Read(bytes);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(rc, c.status ? c.status : c.encode) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        if (rc != 0) continue;
        EXPECT_TRUE(rx.fails.empty()) << "ZM" << rx.fails.front().first << " rc=" << rx.fails.front().second;
        EXPECT_EQ(rx.read[12], 1);
        EXPECT_EQ(rx.read[13], 1);
        EXPECT_EQ(rx.read[2], c.lowrate);
        EXPECT_EQ(rx.read[3], c.gridded);
        for (const CutFrame& f : cut_frames(bytes)) EXPECT_LE(f.bytes.size(), 1023u + 6u);
        int held = 0;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) held += __builtin_popcountll(rx.handle->sv_meta->lr_masks[s]);
        EXPECT_EQ(held, c.gps + c.glo + c.gal + c.bds);
        EXPECT_EQ(text.find("too large"), std::string::npos);
    }
}
