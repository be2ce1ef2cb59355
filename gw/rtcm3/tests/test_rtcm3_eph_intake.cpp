// Ephemeris frames of real recordings through decoder and intake: every
// record passes the checks and enters the collection, the Tchebycheff set
// derived from each stored broadcast set follows the broadcast orbit and
// clock within its fit sigma over its whole span, a frame offered again is
// refused as already stored without new derived sets, and every stored set
// encodes through its control's rtcm_encode slot into the frame it came from.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "rtcm3/rtcm3_4090.h"
#include "rtcm3/rtcm3_eph.h"
#include "rtcm3_eph_test_util.h"
#include "rtcm3_test_util.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_testing.h"

using namespace rtcm3_eph_test;

namespace {

struct Collection {
    Collection() { EXPECT_EQ(kx_eph_gnss_new_ctls(&c, 0, "test", "rcv", 8), 0); }
    ~Collection() {
        kx_eph_gnss_free_fit_ws(c);
        kx_eph_gnss_free_ctls(&c);
    }
    Eph_Gnss_Ctls* c = nullptr;
};

int gnss_of(char letter) { return static_cast<int>(std::strchr("GRESJCI", letter) - "GRESJCI"); }

// Worst position and clock difference between each stored broadcast set and
// the Tchebycheff set of the same issue, relative to the fit sigmas.
int check_representations(Eph_Gnss_Ctls* c, int gnss, const std::string& what) {
    int compared = 0;
    Eph_Control* rep = c->be_rep_ctl[gnss];
    Eph_Control* be = c->be_ctl[gnss];
    if (!rep || !be) return 0;
    for (int sv = 0; sv < rep->hdr->max_sv; ++sv) {
        for (Eph_Set* n = kx_eph_node(rep, sv, rep->hdr->sv[sv].newest); n; n = kx_eph_node(rep, sv, n->older)) {
            Eph_TcbSet t{};
            std::memcpy(&t, n->set, rep->hdr->sz_of_set);
            // The broadcast set with that issue of data.
            Eph_Set* b = nullptr;
            for (Eph_Set* m = kx_eph_node(be, sv, be->hdr->sv[sv].newest); m && !b; m = kx_eph_node(be, sv, m->older))
                if (be->m.get_iode(m->set) == t.IODE) b = m;
            if (!b) continue;  // the broadcast list keeps fewer sets
            const double sig = std::fmax(t.S_X, std::fmax(t.S_Y, t.S_Z));
            if (sig > 1.0) {
                // No GNSS orbit: the unhealthy NavIC set of the 2022 recording
                // carries a placeholder (sqrt A 2730 m^0.5, e 0.17, a period of
                // 6400 s) that no Chebyshev series over the span follows. Its
                // representation says so by its sigma and its health.
                EXPECT_EQ(t.HEALTH, -1) << what << " sv " << sv + 1 << " sigma " << sig;
                continue;
            }
            ++compared;
            const double half = t.T_SPAN / 2 + t.T_OVERLAP;
            double worst = 0, worst_clk = 0;
            for (double dt = -half; dt <= half; dt += 15.0) {
                int32_t w = t.WEEK;
                double s = t.TIME + dt;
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
            const int32_t prn = *reinterpret_cast<const int32_t*>(rec.raw);
            int counter = 2000;
            const int rc = kx_eph_gnss_add_eph_set_x_xxx(col.c, letter, 1, static_cast<uint8_t>(be), prn, rec.raw,
                                                         r.sow, r.week, 0, 0, nullptr, nullptr, nullptr, &counter);
            ASSERT_TRUE(rc == 0 || rc == KX_EPH_ALREADY_STORED) << "rc " << rc << " prn " << prn;
            (rc == 0 ? stored : again)[msg]++;
            if (rc == 0) {
                EXPECT_EQ(counter, 2000);
            }
        }
        EXPECT_FALSE(stored.empty()) << r.file;
        for (const char l : std::string("GRECJI"))
            compared += check_representations(col.c, gnss_of(l), std::string(r.file) + " " + l);
    }
    if (files == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    EXPECT_GT(compared, 50);
}

// The ephemeris frames of one recording with the record each decodes to.
struct Frame {
    int msg;
    Bytes bytes;
};
std::vector<Frame> eph_frames(const rtcm3_test::Bytes& data) {
    std::vector<Frame> out;
    for (const auto& f : rtcm3_test::scan_frames(data)) {
        const int msg = RTCM_PeekMsgNumber(f.data());
        if (is_eph_msg(msg)) out.push_back({msg, Bytes(f.begin(), f.end())});
    }
    return out;
}

// Offers one frame to the intake as the ephemeris input does.
int offer(Eph_Gnss_Ctls* c, const Frame& f, const Recording& r) {
    AnyEph rec;
    char letter;
    int be;
    if (const int rc = decode_any(f.msg, f.bytes.data(), &rec, &letter, &be)) return rc;
    const int32_t prn = *reinterpret_cast<const int32_t*>(rec.raw);
    return kx_eph_gnss_add_eph_set_x_xxx(c, letter, 1, static_cast<uint8_t>(be), prn, rec.raw, r.sow, r.week, 0, 0,
                                         nullptr, nullptr, nullptr, nullptr);
}

// Sets added so far to the derived (almanac and representation) controls.
uint32_t derived_added(const Eph_Gnss_Ctls* c) {
    uint32_t n = 0;
    for (int g = 0; g < EPH_NGNSS; ++g) {
        if (c->alm_ctl[g]) n += c->alm_ctl[g]->hdr->n_added;
        if (c->be_rep_ctl[g]) n += c->be_rep_ctl[g]->hdr->n_added;
    }
    return n;
}

// Every system's intake: a frame offered a second time returns 15009 and
// derives nothing; each system of the recordings stored sets, and derived an
// almanac and (except SBAS and Galileo F/NAV) a representation from them.
TEST(EphIntake, RepeatedFramesAreAlreadyStoredPerSystem) {
    int files = 0;
    std::set<char> systems;
    for (const auto& r : kRecordings) {
        rtcm3_test::Bytes data;
        if (!rtcm3_test::read_file(rtcm3_test::testdata_path(r.file), &data)) continue;
        ++files;
        Collection col;
        const auto frames = eph_frames(data);
        for (const auto& f : frames) {
            const int rc = offer(col.c, f, r);
            ASSERT_TRUE(rc == 0 || rc == KX_EPH_ALREADY_STORED) << r.file << " " << f.msg << " rc " << rc;
        }
        const uint32_t derived = derived_added(col.c);
        for (const auto& f : frames) EXPECT_EQ(offer(col.c, f, r), KX_EPH_ALREADY_STORED) << r.file << " " << f.msg;
        EXPECT_EQ(derived_added(col.c), derived) << r.file;
        for (int g = 0; g < EPH_NGNSS; ++g) {
            Eph_Control* be = col.c->be_ctl[g];
            if (!be || be->hdr->n_added == 0) continue;
            systems.insert("GRESJCI"[g]);
            ASSERT_NE(col.c->alm_ctl[g], nullptr) << r.file << " " << g;
            EXPECT_GT(col.c->alm_ctl[g]->hdr->n_added, 0u) << r.file << " " << g;
            if (g == 3) {
                EXPECT_EQ(col.c->be_rep_ctl[g], nullptr);
            } else {
                ASSERT_NE(col.c->be_rep_ctl[g], nullptr) << r.file << " " << g;
                EXPECT_EQ(col.c->be_rep_ctl[g]->hdr->n_added, be->hdr->n_added) << r.file << " " << g;
            }
        }
        // F/NAV sets are stored, but derive nothing.
        if (Eph_Control* fnav = col.c->be_type_ctl[1][2]) {
            EXPECT_GT(fnav->hdr->n_added, 0u);
        }
    }
    if (files == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
    EXPECT_EQ(systems, (std::set<char>{'G', 'R', 'E', 'J', 'C', 'I'}));
}

// Completion fills what a received GLONASS frame may lack (the day number
// NT when it was 0, N4 from the reception time) and the encoder writes tau c
// and N4 while it announces no additional data, so GLONASS frames are
// compared without tau c and N4 (the decode and re-encode test covers
// them), and a received NT of 0 matches any. A GPS set whose toe is the
// start of its week is written with the week before, in which it is
// broadcast; a receiver may have sent it with the new week.
Bytes comparable(int msg, Bytes f, bool any_nt = false) {
    if (msg == 1020) {
        put_bits(f, 293, 37, 0);
        if (any_nt) put_bits(f, 268, 11, 0);
        fix_crc(f);
    }
    return f;
}
std::vector<Bytes> stored_forms(const Frame& f) {
    Bytes x = comparable(f.msg, expected_reencoding(f.msg, f.bytes));
    std::vector<Bytes> out{x};
    if (f.msg == 1019 && get_bits(x, 288, 16) == 0) {
        put_bits(x, 18, 10, (get_bits(x, 18, 10) + 1023) % 1024);
        fix_crc(x);
        out.push_back(x);
    }
    return out;
}
bool received(const std::set<Bytes>& sent, const Bytes& f) {
    const int msg = RTCM_PeekMsgNumber(f.data());
    return sent.count(comparable(msg, f)) || (msg == 1020 && sent.count(comparable(msg, f, true)));
}

// The process-wide encoder registration as a test wants it, cleared again
// at the end so that no test depends on the order the tests run in.
struct EncoderRegistration {
    explicit EncoderRegistration(bool on) {
        if (on)
            RTCM_RegisterEphEncoders();
        else
            kx_eph_set_rtcm_encoders(nullptr, nullptr);
    }
    ~EncoderRegistration() { kx_eph_set_rtcm_encoders(nullptr, nullptr); }
};

// Encodes every stored broadcast set through its control's rtcm_encode slot
// and checks that the frame is one received; derived controls have no
// encoder.
void encode_stored_sets(Eph_Gnss_Ctls* c, const std::set<Bytes>& sent, const std::string& what, std::set<int>* messages,
                        int* encoded) {
    for (uint32_t i = 0; i < c->n_ctls; ++i) {
        Eph_Control* ctl = c->ctls[i];
        const uint32_t id = ctl->hdr->id;
        if (((id >> 8) & 0xff) != EPH_TYPE_BE || (id >> 24) != EPH_REP_ORG) {
            EXPECT_EQ(ctl->m.rtcm_encode, nullptr) << what << " " << ctl->hdr->name;
            EXPECT_EQ(ctl->rtcm_encode_rep, nullptr) << what << " " << ctl->hdr->name;
            continue;
        }
        ASSERT_NE(ctl->m.rtcm_encode, nullptr) << what << " " << ctl->hdr->name;
        for (int sv = 0; sv < ctl->hdr->max_sv; ++sv)
            for (Eph_Set* n = kx_eph_node(ctl, sv, ctl->hdr->sv[sv].newest); n; n = kx_eph_node(ctl, sv, n->older)) {
                uint8_t* buf = nullptr;
                int len = -1;
                ASSERT_EQ(ctl->m.rtcm_encode(n->set, &len, &buf), 0) << what << " " << ctl->hdr->name;
                const Bytes f(buf, buf + len);
                std::free(buf);
                EXPECT_TRUE(received(sent, f)) << what << " " << ctl->hdr->name << " sv " << sv;
                messages->insert(RTCM_PeekMsgNumber(f.data()));
                ++*encoded;
            }
    }
}

// The encoder slots are filled from this library: each stored broadcast set
// encodes through its control into the frame it was received in (as the
// encoders write it back, see expected_reencoding), whether the controls
// were created by the intake after the registration or existed before and
// were attached; precise controls get the 4090.8.2 member, derived controls
// no encoder.
TEST(EphIntake, StoredSetsEncodeThroughTheirControls) {
    int files = 0;
    for (const bool registered_first : {true, false}) {
        SCOPED_TRACE(registered_first ? "registered before the intake" : "attached after the intake");
        int encoded = 0;
        std::set<int> messages;
        for (const auto& r : kRecordings) {
            rtcm3_test::Bytes data;
            if (!rtcm3_test::read_file(rtcm3_test::testdata_path(r.file), &data)) continue;
            ++files;
            EncoderRegistration reg(registered_first);
            Collection col;
            std::set<Bytes> sent;
            for (const auto& f : eph_frames(data)) {
                const int rc = offer(col.c, f, r);
                ASSERT_TRUE(rc == 0 || rc == KX_EPH_ALREADY_STORED) << rc;
                for (const auto& x : stored_forms(f)) sent.insert(x);
            }
            if (!registered_first) {
                for (uint32_t i = 0; i < col.c->n_ctls; ++i)
                    EXPECT_EQ(col.c->ctls[i]->m.rtcm_encode, nullptr) << col.c->ctls[i]->hdr->name;
                ASSERT_EQ(RTCM_AttachEphEncodersAll(col.c), 0);
            }
            encode_stored_sets(col.c, sent, r.file, &messages, &encoded);
        }
        if (files == 0) GTEST_SKIP() << "recordings absent under " << MIRVO_SHARED_TESTDATA;
        EXPECT_EQ(messages, (std::set<int>{1019, 1020, 1041, 1042, 1044, 1045, 1046}));
        EXPECT_GT(encoded, 100);
    }
}

// Precise controls: the 4090.8.2 member when created after the
// registration, or attached to one created before; the registered
// broadcast members by system and sub-type; a missing control is refused.
TEST(EphIntake, PreciseControlsAndRegisteredMembers) {
    Collection col;
    Eph_Control* pe = nullptr;
    {
        EncoderRegistration reg(false);
        ASSERT_EQ(kx_eph_new_ctl(col.c, &pe, 2, EPH_TYPE_PE, EPH_REP_TCB, 1, "ORB", 1, "ITRF", 36, 4, 0), 0);
        EXPECT_EQ(pe->rtcm_encode_rep, nullptr);
        ASSERT_EQ(RTCM_AttachEphEncoders(pe), 0);
        EXPECT_EQ(pe->rtcm_encode_rep, kx_eph_tcb_rtcm_encode_rep);
        EXPECT_EQ(pe->m.rtcm_encode, nullptr);
        kx_eph_free_ctl(&pe);
    }
    {
        EncoderRegistration reg(true);
        ASSERT_EQ(kx_eph_new_ctl(col.c, &pe, 2, EPH_TYPE_PEP, EPH_REP_TCB, 1, "ORB", 1, "ITRF", 36, 4, 0), 0);
        EXPECT_EQ(pe->rtcm_encode_rep, kx_eph_tcb_rtcm_encode_rep);
        EXPECT_EQ(pe->m.rtcm_encode, nullptr);
        kx_eph_free_ctl(&pe);
        const EphRtcmEncode be[EPH_NGNSS] = {kx_eph_gps_rtcm_encode,  kx_eph_glo_rtcm_encode,  kx_eph_gal_rtcm_encode,
                                             kx_eph_sbas_rtcm_encode, kx_eph_qzss_rtcm_encode, kx_eph_bds_rtcm_encode,
                                             kx_eph_irnss_rtcm_encode};
        for (uint8_t g = 0; g < EPH_NGNSS; ++g) EXPECT_EQ(kx_eph_be_rtcm_encoder(g, EPH_TYPE_BE, 0), be[g]) << +g;
        EXPECT_EQ(kx_eph_be_rtcm_encoder(2, EPH_TYPE_BE, 1), kx_eph_gal_rtcm_encode);
        EXPECT_EQ(kx_eph_be_rtcm_encoder(0, EPH_TYPE_BE, 1), nullptr);
    }
    EXPECT_EQ(kx_eph_be_rtcm_encoder(0, EPH_TYPE_BE, 0), nullptr);
    EXPECT_EQ(RTCM_AttachEphEncoders(nullptr), KX_EPH_MISSING_ARG);
    EXPECT_EQ(RTCM_AttachEphEncodersAll(nullptr), KX_EPH_MISSING_ARG);
}

// Attaching to every control of a collection whose lock cannot be taken
// reports it, attaches nothing and leaves the lock free, so the next call
// attaches.
TEST(EphIntake, AttachToAllReportsALockItCannotTake) {
    Collection col;
    EncoderRegistration reg(false);
    ASSERT_EQ(kx_eph_gnss_add_eph_set(col.c, 'R', 1, 0, 0, nullptr, 464718.0, 2348, 0, 0, nullptr), 0);
    Eph_Control* glo = kx_eph_gnss_get_be_ctl(col.c, 'R', 0);
    ASSERT_NE(glo, nullptr);
    ASSERT_EQ(glo->m.rtcm_encode, nullptr);
    TLWTestFailLocks(col.c->rwlock, 1);
    EXPECT_EQ(RTCM_AttachEphEncodersAll(col.c), KX_EPH_LOCK_FAILED);
    TLWTestFailLocks(nullptr, 0);
    EXPECT_EQ(glo->m.rtcm_encode, nullptr);
    ASSERT_EQ(TLWWriteLockTimeout(col.c->rwlock, 0), 0);
    TLWWriteUnlock(col.c->rwlock);
    ASSERT_EQ(RTCM_AttachEphEncodersAll(col.c), 0);
    EXPECT_EQ(glo->m.rtcm_encode, kx_eph_glo_rtcm_encode);
}

}  // namespace
