// Ephemeris frames of real recordings through decoder and intake: every
// record passes the checks and enters the collection, and the Tchebycheff
// set derived from each stored broadcast set follows the broadcast orbit
// and clock within its fit sigma over its whole span.
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kx_eph_intake.h"
#include "kx_eph_result.h"
#include "kx_eph_tcb.h"
#include "rtcm3_eph.h"
#include "rtcm3_eph_test_util.h"
#include "rtcm3_test_util.h"

using namespace rtcm3_eph_test;

namespace {

// Owns one collection per test. The constructor creates it with 8 as its last argument and reports
// a nonzero return through EXPECT_EQ. The destructor frees the fit workspace first, then the
// collection.
struct Collection {
    Collection() { EXPECT_EQ(kx_eph_gnss_new_ctls(&c, 0, "test", "rcv", 8), 0); }
    ~Collection() {
        kx_eph_gnss_free_fit_ws(c);
        kx_eph_gnss_free_ctls(&c);
    }
    Eph_Gnss_Ctls* c = nullptr;
};

// Index of the system letter in "GRESJCI", e.g. 'C' gives 5; the letter must be one of these
// seven.
int gnss_of(char letter) { return static_cast<int>(std::strchr("GRESJCI", letter) - "GRESJCI"); }

// Worst position and clock difference between each stored broadcast set and
// the Tchebycheff set of the same issue, relative to the fit sigmas.
int check_representations(Eph_Gnss_Ctls* c, int gnss, const std::string& what) {
    int compared = 0;
    Eph_Control* rep = c->be_rep_ctl[gnss];
    Eph_Control* be = c->be_ctl[gnss];
    // A system lacking either list contributes no comparisons.
    if (!rep || !be) return 0;
    for (int sv = 0; sv < rep->hdr->max_sv; ++sv) {
        for (Eph_Set* n = kx_eph_node(rep, sv, rep->hdr->sv[sv].newest); n; n = kx_eph_node(rep, sv, n->older)) {
            Eph_TcbSet t{};
            // The stored Tchebycheff set is copied byte for byte, using the list's own set size.
            std::memcpy(&t, n->set, rep->hdr->sz_of_set);
            // The broadcast set with that issue of data.
            Eph_Set* b = nullptr;
            // Pairs sets by issue of data, searching the same satellite's broadcast list from
            // newest to older.
            for (Eph_Set* m = kx_eph_node(be, sv, be->hdr->sv[sv].newest); m && !b; m = kx_eph_node(be, sv, m->older))
                if (be->m.get_iode(m->set) == t.IODE) b = m;
            if (!b) continue;  // the broadcast list keeps fewer sets
            ++compared;
            const double sig = std::fmax(t.S_X, std::fmax(t.S_Y, t.S_Z));
            // Both sets are evaluated every 15 s over half the span plus the overlap on each side;
            // e.g. T_SPAN 7200 and T_OVERLAP 600 give 4200 s each side, 561 epochs.
            const double half = t.T_SPAN / 2 + t.T_OVERLAP;
            double worst = 0, worst_clk = 0;
            for (double dt = -half; dt <= half; dt += 15.0) {
                int32_t w = t.WEEK;
                double s = t.TIME + dt;
                // Times before the week start move into the previous week by adding 604800 s.
                if (s < 0) {
                    s += 604800;
                    --w;
                }
                Eph_SvState x{}, y{};
                if (be->m.eval(be, w, 0, b->set, &x, nullptr, s) != 0 ||
                    kx_eph_tcb_eval(rep, w, 0, &t, &y, nullptr, s) != 0) {
                    ADD_FAILURE() << what << " sv " << sv + 1 << " not evaluated at " << s;
                    return compared;
                }
                double d2 = 0;
                for (int i = 0; i < 3; ++i) d2 += (x.pos[i] - y.pos[i]) * (x.pos[i] - y.pos[i]);
                worst = std::fmax(worst, std::sqrt(d2));
                worst_clk = std::fmax(worst_clk, std::fabs(x.clk_bias - y.clk_bias));
            }
            // Position must stay within 4 times the largest axis sigma plus 1e-3, and clock within
            // 4 times the sum of the clock and relativity sigmas.
            EXPECT_LE(worst, 4 * sig + 1e-3) << what << " sv " << sv + 1 << " sigma " << sig;
            EXPECT_LE(worst_clk, 4 * (t.S_CLOCK + t.S_REL) + 1e-12) << what << " sv " << sv + 1;
        }
    }
    return compared;
}

TEST(EphIntake, RecordingsEnterTheCollection) {
    int files = 0, compared = 0;
    for (const auto& r : kRecordings) {
        rtcm3_test::Bytes data;
        // A recording that cannot be read is skipped and adds nothing to either total.
        if (!rtcm3_test::read_file(rtcm3_test::testdata_path(r.file), &data)) continue;
        ++files;
        Collection col;
        std::map<int, int> stored, again;
        for (const auto& f : rtcm3_test::scan_frames(data)) {
            const int msg = RTCM_PeekMsgNumber(f.data());
            if (!is_eph_msg(msg)) continue;
            SCOPED_TRACE(std::string(r.file) + " message " + std::to_string(msg));
            AnyEph rec;
            char letter;
            int be;
            ASSERT_EQ(decode_any(msg, f.data(), &rec, &letter, &be), 0);
            // The PRN is read as the first int32 of the decoded record.
            const int32_t prn = *reinterpret_cast<const int32_t*>(rec.raw);
            // counter goes in as 2000 and must come back unchanged for every newly stored set.
            int counter = 2000;
            const int rc = kx_eph_gnss_add_eph_set_x_xxx(col.c, letter, 1, static_cast<uint8_t>(be), prn, rec.raw,
                                                         r.sow, r.week, 0, 0, nullptr, nullptr, nullptr, &counter);
            // A set already in the collection returns KX_EPH_ALREADY_STORED, which is accepted.
            ASSERT_TRUE(rc == 0 || rc == KX_EPH_ALREADY_STORED) << "rc " << rc << " prn " << prn;
            (rc == 0 ? stored : again)[msg]++;
            if (rc == 0) {
                EXPECT_EQ(counter, 2000);
            }
        }
        EXPECT_FALSE(stored.empty()) << r.file;
        for (const char l : std::string("GRECJ")) compared += check_representations(col.c, gnss_of(l), std::string(r.file) + " " + l);
    }
    // Skips only when no recording was found; otherwise more than 50 comparisons are required
    // across all files.
    if (files == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    EXPECT_GT(compared, 50);
}

}  // namespace
