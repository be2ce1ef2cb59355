// Interoperability: the MSM7 epochs of a recording, decoded by the RTCM
// converters into an observation control and written here as RINEX 3.04,
// equal what Debian's convbin makes of the same file in epochs, satellites,
// observation codes and values. Skipped without convbin or the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "rinex_files/kx_rx_obs.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_msm_epoch.h"
#include "rx_obs_fixture.h"

namespace {

using namespace rxtest;

const std::string kFile = std::string(MIRVO_SHARED_TESTDATA) + "/rtcm3/hiroshima-20221213-010900.rtcm";
constexpr int kWeek2240 = 2240;  // GPS week of 2022-12-13

// (epoch line, satellite, type) -> value of a RINEX 3 file.
using Values = std::map<std::string, std::map<std::string, std::map<std::string, double>>>;

Values ReadRinex3(const std::string& path) {
    Values out;
    std::ifstream f(path);
    std::string line, epoch;
    std::map<char, std::vector<std::string>> types;
    char cur = 0;
    bool body = false;
    int skip = 0;
    // Type lists of the header and of type events (a system's first line starts its list anew).
    auto take_types = [&](const std::string& l) {
        if (l.find("SYS / # / OBS TYPES") == std::string::npos) return;
        if (l[0] != ' ') {
            cur = l[0];
            types[cur].clear();
        }
        std::istringstream ss(l.substr(7, 53));
        std::string t;
        while (ss >> t) types[cur].push_back(t);
    };
    while (std::getline(f, line)) {
        if (!body) {
            take_types(line);
            body = line.find("END OF HEADER") != std::string::npos;
            continue;
        }
        if (line.empty()) continue;
        if (skip > 0) {
            take_types(line);
            --skip;
            continue;
        }
        if (line[0] == '>' && line.size() >= 35 && line[31] != '0') {
            skip = std::atoi(line.substr(32, 3).c_str());  // an event and its records
            continue;
        }
        if (line[0] == '>') {
            // The epoch as numbers: the fields are zero-padded by some writers.
            std::istringstream ss(line.substr(1, 29));
            int y = 0, mo = 0, d = 0, hh = 0, mi = 0;
            double sec = 0;
            ss >> y >> mo >> d >> hh >> mi >> sec;
            char key[64];
            std::snprintf(key, sizeof key, "%04d-%02d-%02d %02d:%02d:%010.7f", y, mo, d, hh, mi, sec);
            epoch = key;
            continue;
        }
        const std::string sat = line.substr(0, 3);
        const auto& ts = types[sat[0]];
        for (size_t k = 0; k < ts.size(); ++k) {
            const size_t at = 3 + 16 * k;
            if (at + 14 > line.size()) break;
            const std::string v = line.substr(at, 14);
            if (v.find_first_not_of(' ') == std::string::npos) continue;
            out[epoch][sat][ts[k]] = std::atof(v.c_str());
        }
    }
    return out;
}

// GPS seconds of week of a decoded MSM epoch in its system's time.
double GpsSow(const RTCM_MSM& m, double near) {
    double t = 0.001 * (m.EpochTimeField & 0x3FFFFFFFu);
    if (m.System == GNSS_SYS_GLO) {
        const uint32_t day = (m.EpochTimeField >> 27) & 7u;
        t = 0.001 * (m.EpochTimeField & 0x7FFFFFFu) - 3 * 3600.0 + 18.0 + (day < 7 ? 86400.0 * day : 0.0);
    } else if (m.System == GNSS_SYS_BDS) {
        t += 14.0;
    }
    while (t - near > 302400) t -= 604800;
    while (near - t > 302400) t += 604800;
    return t;
}

TEST(RxObsInterop, Msm7RecordingAsConvbinWritesIt) {
    if (std::system("command -v convbin >/dev/null 2>&1") != 0) GTEST_SKIP() << "convbin not installed";
    std::ifstream in(kFile, std::ios::binary);
    if (!in) GTEST_SKIP() << kFile << " absent";
    const std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HeaderEnv env;
    TempDir dir;
    RxCtl rx;
    KX_RX_ObsOut* h = NewOut(rx.ctl, 304, dir / "ours.obs");
    KX_RX_ObsOut* h2 = NewOut(rx.ctl, 211, dir / "ours211.obs");
    auto msm = std::make_unique<RTCM_MSM>();
    double epoch_sow = -1, near = 2 * 86400.0 + 3600.0;
    int epochs = 0;
    auto finish = [&]() {
        if (epoch_sow < 0) return;
        ASSERT_EQ(ObsCompleteEpoch(rx.ctl, 0, 0), 0);
        ASSERT_EQ(GnssObsRegisterEpoch(rx.ctl->cur), 0);
        for (KX_RX_ObsOut* out : {h, h2}) {
            KX_RX_SetEpochSource(out, rx.ctl->cur->epoch);
            ASSERT_EQ(KX_RX_WriteObsEpoch(out), 0);
        }
        ++epochs;
        epoch_sow = -1;
    };
    for (size_t i = 0; i + 6 <= s.size();) {
        const size_t n = ((s[i + 1] & 0x03u) << 8) | s[i + 2];
        if (s[i] != 0xD3 || i + n + 6 > s.size() || crc24q(s.data() + i, n + 6) != 0) {
            ++i;
            continue;
        }
        const uint8_t* f = s.data() + i;
        i += n + 6;
        int32_t sys = 0, type = 0;
        if (RTCM_PeekMsmType(f, &sys, &type) != 0 || type != 7) continue;
        *msm = RTCM_MSM{};
        if (RTCM_1xxx_TO_MSM(msm.get(), f, nullptr) != 0) continue;
        const double sow = GpsSow(*msm, near);
        near = sow;
        if (epoch_sow >= 0 && std::fabs(sow - epoch_sow) > 1e-4) finish();
        const bool open = epoch_sow < 0;
        if (open) {
            ASSERT_EQ(ObsNextEpoch(rx.ctl, 0, 0), 0);
            epoch_sow = sow;
        }
        msm->EpochWeek = kWeek2240;
        msm->EpochTime = sow;
        msm->TimeFrame = 0;
        ASSERT_EQ(RTCM_MSM_TO_KXOBS(msm.get(), rx.ctl->open, open ? 1 : 0, nullptr, nullptr), 0);
    }
    finish();
    KX_RX_CloseFile(h);
    KX_RX_CloseFile(h2);
    ASSERT_GT(epochs, 10);

    const std::string rtcm = dir / "in.rtcm3", theirs = dir / "theirs.obs";
    std::ofstream(rtcm, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
    ASSERT_EQ(std::system(("convbin -r rtcm3 -tr 2022/12/13 01:09:00 -v 3.04 -o '" + theirs + "' -n '" + (dir / "nav") +
                           "' '" + rtcm + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const Values a = ReadRinex3(dir / "ours.obs"), b = ReadRinex3(theirs);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.size(), b.size()) << "epochs";
    for (const auto& [epoch, sats] : a)
        if (!b.count(epoch)) ADD_FAILURE() << "epoch " << epoch << " not in convbin's file";
    int compared = 0, shown = 0;
    for (const auto& [epoch, sats] : b) {
        auto ea = a.find(epoch);
        if (ea == a.end()) {
            ADD_FAILURE() << "epoch " << epoch << " missing";
            continue;
        }
        EXPECT_EQ(ea->second.size(), sats.size()) << epoch;
        for (const auto& [sat, types] : sats) {
            auto sa = ea->second.find(sat);
            if (sa == ea->second.end()) {
                if (shown++ < 10) ADD_FAILURE() << epoch << " " << sat << " missing";
                continue;
            }
            for (const auto& [type, v] : types) {
                auto ta = sa->second.find(type);
                if (ta == sa->second.end()) {
                    if (shown++ < 10) ADD_FAILURE() << epoch << " " << sat << " " << type << " missing";
                    continue;
                }
                ++compared;
                if (std::fabs(ta->second - v) > 0.001 && shown++ < 10)
                    ADD_FAILURE() << epoch << " " << sat << " " << type << ": " << ta->second << " vs " << v;
            }
        }
    }
    std::printf("%d epochs written, %d values compared with convbin's\n", epochs, compared);
    EXPECT_GT(compared, 1000);

    // Single-point solutions of rnx2rtkp from our 3.04 and 2.11 files and
    // from convbin's, with the navigation data convbin took from the stream.
    if (std::system("command -v rnx2rtkp >/dev/null 2>&1") == 0) {
        std::ofstream(dir / "spp.conf") << "pos1-posmode =single\npos1-navsys =1\nout-solformat =xyz\n";
        auto spp = [&](const std::string& obs) {
            const std::string pos = obs + ".pos";
            std::system(("rnx2rtkp -k '" + dir / "spp.conf" + "' -o '" + pos + "' '" + obs + "' '" + dir / "nav" +
                         "' >/dev/null 2>&1")
                            .c_str());
            std::map<std::string, std::vector<double>> out;
            std::ifstream f(pos);
            std::string line;
            while (std::getline(f, line)) {
                if (line.empty() || line[0] == '%') continue;
                std::istringstream ss(line);
                std::string d, t;
                double x = 0, y = 0, z = 0;
                if (ss >> d >> t >> x >> y >> z) out[d + " " + t] = {x, y, z};
            }
            return out;
        };
        const auto ref = spp(theirs);
        ASSERT_GT(ref.size(), 50u);
        for (const std::string& mine : {dir / "ours.obs", dir / "ours211.obs"}) {
            const auto got = spp(mine);
            // rtklib passes over the RINEX 2 epoch that follows a type event
            // (the second epoch, where GPS joins the stream).
            const bool v2 = mine.find("211") != std::string::npos;
            EXPECT_GE(got.size() + (v2 ? 1 : 0), ref.size()) << mine;
            double worst = 0;
            for (const auto& [t, x] : ref) {
                auto g = got.find(t);
                if (g == got.end()) continue;
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(g->second[k] - x[k]));
            }
            std::printf("%s: %zu single-point solutions, worst difference to convbin's %.4f m\n", mine.c_str(),
                        got.size(), worst);
            EXPECT_LE(worst, 0.01) << mine;
        }
    }
    KX_RX_FreeObsOut(&h);
    KX_RX_FreeObsOut(&h2);
}

}  // namespace
