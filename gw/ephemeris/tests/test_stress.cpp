// Readers evaluating satellite states while an intake thread adds sets:
// several threads, bounded in iterations, checked under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris_testing/eph_test_util.h"

namespace {

// Builds a GLONASS set for a slot: frequency number slot - 8, T_B advancing 1800 s per step from
// 44100, completed at week 2348, second 464718 + 1800 k.
GLO_KXEPH glo(int slot, int k) {
    GLO_KXEPH e;
    kx_eph_init_glo_set(&e);
    e.SV_NUMBER = slot;
    e.FREQ_NUMBER = slot - 8;
    // For k < 20 this reaches at most 44100 + 19 * 1800 = 78300 s, below the 86400 s of a day.
    e.T_B = 44100 + 1800 * k;
    set_glo_test_state(&e);
    kx_eph_glo_complete_set(&e, 2348, 464718.0 + 1800 * k);
    return e;
}

TEST(Stress, ReadersWhileIntakeAddsSets) {
    EphTestCollection col(2);
    Eph_Control* gps = col.gps();
    Eph_Control* gl = col.be(1);
    constexpr int kSteps = 60;
    // Stays -1 until the first batch is in; the readers wait for it.
    std::atomic<int> step{-1};  // newest complete batch
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, unexpected{0};
    // Time of the newest set, GPS week 2348.
    auto gps_time = [](int k) { return 7200.0 * k + 3600.0; };
    // GLONASS sets stop after step 19, so their time stays at that of step 19.
    auto glo_time = [](int k) { return 465318.0 + 1800.0 * (k < 20 ? k : 19); };

    std::thread intake([&] {
        for (int k = 0; k < kSteps; ++k) {
            for (int prn = 1; prn <= 8; ++prn) {
                GPS_KXEPH e = gps_from_row(kNavG05);
                e.PRN = prn;
                // One continuous orbit per satellite: the elements move with
                // the reference time.
                e.T0E = e.T0C = static_cast<int>(gps_time(k));
                // The elements are propagated from 352800 s by (n + DN) dt so that each step
                // continues the same orbit; an extra 0.3 rad per PRN spreads the satellites apart.
                const double dt = e.T0E - 352800.0;
                const double a = e.ROOTA * e.ROOTA;
                e.M0 += 0.3 * prn + (std::sqrt(3.986005e14 / (a * a * a)) + e.DN) * dt;
                e.M0 = std::remainder(e.M0, 2 * M_PI);
                e.OMEGA0 = std::remainder(e.OMEGA0 + e.OMEGADOT * dt, 2 * M_PI);
                e.I0 += e.IDOT * dt;
                // IODE and IODC wrap at 256, so step k always differs from step k - 1.
                e.IODE = e.IODC = k % 256;
                // The set holds the broadcast week 2348 - 2048 = 300, while the add call gets the
                // full week.
                e.WEEK = 2348 - 2048;
                if (kx_eph_ctl_add_set_chk(gps, &e, 2348, "in", "r", 1, e.T0E, nullptr) != 0) ++unexpected;
            }
            for (int slot = 1; slot <= 4 && k < 20; ++slot) {  // T_B stays within the day
                GLO_KXEPH g = glo(slot, k);
                if (kx_eph_ctl_add_set_simple(gl, &g, 2348, "in", "r", glo_time(k)) != 0) ++unexpected;
            }
            // The step is published only after the whole batch is in.
            step.store(k);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            const double rcv[3] = {-3.9e6, 3.4e6, 3.7e6};
            while (step.load() < 0) std::this_thread::yield();
            // At least 100 rounds, and on while the intake runs (bounded).
            for (int i = 0; i < 5000 && (i < 100 || !done); ++i) {
                const int k = step.load();
                Eph_SvState st{};
                const int prn = 1 + (i + r) % 8;
                // Asks for times up to 60 s past the newest set's reference time.
                const int rc = kx_eph_gnss_sv_state_rcv(col.ctls, 0, prn, 2348, rcv, &st, gps_time(k) + (i % 7) * 10.0);
                if (rc == 0) {
                    ++ok;
                    // Any returned state must lie within 100 km of the 26560 km GPS radius.
                    if (!(std::fabs(std::hypot(st.pos[0], st.pos[1], st.pos[2]) - 26.56e6) < 1e5)) ++unexpected;
                } else if (rc != 15011) {
                    ++unexpected;
                }
                const int slot = 1 + (i + r) % 4;
                const int rc2 = kx_eph_gnss_sv_state(col.ctls, 1, slot, 2348, 0, &st, glo_time(k) + (i % 5) * 3.0);
                if (rc2 == 0)
                    ++ok;
                else if (rc2 != 15011)
                    ++unexpected;
                const int ch = kx_eph_gnss_get_glo_frq(col.ctls, slot);
                // -128 means the channel is not known yet; otherwise it must be slot - 8, as set
                // by glo().
                if (ch != -128 && ch != slot - 8) ++unexpected;
            }
        });
    intake.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(ok.load(), 100);
    // 60 sets went in for PRN 1, but only 2 are held.
    EXPECT_EQ(gps->hdr->sv[0].n_sets, 2u);
    EXPECT_EQ(gps->hdr->sv[0].n_inserted, static_cast<uint32_t>(kSteps));
}

// Readers that start on an empty collection while the intake creates the
// broadcast, almanac and Tchebycheff controls: a control a reader finds is
// one it can use (run under the thread sanitizer, the publication itself).
TEST(Stress, ReadersWhileIntakeCreatesControls) {
    EphTestCollection col(4);
    // started lets the intake begin only once a reader is running.
    std::atomic<bool> started{false}, done{false};
    std::atomic<int> unexpected{0}, ok{0};
    std::thread intake([&] {
        while (!started) std::this_thread::yield();
        for (int k = 0; k < 3; ++k) {
            GPS_KXEPH e = gps_from_row(kNavG05);
            e.IODE = e.IODC = 10 + k;
            e.T0E = e.T0C = 352800 + 7200 * k;
            // Added through the collection, which creates each control on demand.
            const int rc = kx_eph_gnss_add_eph_set(col.ctls, 'G', 1, 0, 5, &e, e.T0E - 600.0, 1590, 0, 0, nullptr);
            if (rc != 0) ++unexpected;
            GLO_KXEPH g = glo(3, k);
            if (kx_eph_gnss_add_eph_set(col.ctls, 'R', 1, 0, 3, &g, 464718.0 + 1800 * k, 2348, 0, 0, nullptr) != 0)
                ++unexpected;
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            started = true;
            for (int i = 0; i < 20000 && (i < 200 || !done); ++i) {
                Eph_SvState st{};
                const int rc = kx_eph_gnss_sv_state(col.ctls, 0, 5, 1590, 0, &st, 352800.0 + (i % 3) * 7200.0);
                if (rc == 0)
                    ++ok;
                else if (rc != 15011)
                    ++unexpected;
                const int ch = kx_eph_gnss_get_glo_frq(col.ctls, 3);
                // glo(3, k) gives frequency number 3 - 8 = -5.
                if (ch != -128 && ch != -5) ++unexpected;
            }
        });
    intake.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    Eph_SvState st{};
    EXPECT_EQ(kx_eph_gnss_sv_state(col.ctls, 0, 5, 1590, 0, &st, 352800.0), 0);  // from the Tchebycheff set
}

}  // namespace
