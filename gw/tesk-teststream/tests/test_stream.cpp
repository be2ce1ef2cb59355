#include "tesk_teststream/stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "stream_frames.h"
#include "system/tlw_sys_clock.h"
#include "tesk_teststream/stream_encoder.h"
#include "tesk_teststream/synthetic.h"

using teststream::SatTruth;
using teststream::Stream;
using teststream::Synthetic;
using teststream::SyntheticConfig;
using teststream::SyntheticSource;

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string temp_path(const char* name) { return testing::TempDir() + "/" + name + "_" + std::to_string(getpid()); }

// Message numbers of the frames of a stream, with counts.
std::map<int, int> count_numbers(const std::vector<CutFrame>& frames) {
    std::map<int, int> n;
    for (const CutFrame& f : frames) ++n[f.number];
    return n;
}

}  // namespace

// In process under a manual clock: each epoch comes out once the clock has
// reached its time, the ephemerides first and again at every full minute
// of absolute time, every epoch once.
TEST(Stream, StepsWithTheServiceClock) {
    TLWManualClock clock(1000000);
    TLWClockScope scope(&clock);
    SyntheticConfig cfg;
    cfg.start = 36045.0;  // the first full minute comes 15 s in
    Synthetic syn(cfg);
    SyntheticSource src(syn);
    std::vector<std::pair<double, std::string>> seen;
    Stream stream(src, [&](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) {
        seen.push_back({sow, std::to_string(e->week) + "/" + std::to_string(e->seconds)});
        out->push_back(0);  // one byte per epoch marks the encoder's part
        return 0;
    });
    stream.Start();
    // clang-format off
    struct Step { uint64_t advance_ms; int epochs; bool ephemerides; };
    const Step steps[] = {
        {0,     1, true },  // the first epoch, with the sets
        {999,   0, false},
        {1,     1, false},
        {13000, 13, false},
        {1000,  1, true },  // 36060: a full minute
        {59000, 59, false}, // up to 36119, with 36120 not yet
        {1000,  1, true },
    };
    // clang-format on
    for (const Step& s : steps) {
        clock.Advance(s.advance_ms);
        std::vector<uint8_t> out;
        ASSERT_EQ(stream.Poll(&out), s.epochs) << s.advance_ms;
        const std::size_t eph = out.size() - static_cast<std::size_t>(s.epochs);
        EXPECT_EQ(cut_frames(std::vector<uint8_t>(out.begin(), out.begin() + eph)).size(), s.ephemerides ? 35u : 0u);
    }
    ASSERT_EQ(seen.size(), 76u);
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k].first, cfg.start + k);
    EXPECT_EQ(seen[15].second, "2400/36060.000000");
}

// A file of ten minutes with every message of the stream (across the
// metadata change halfway), gridded values included: the frames are CRC-valid and each found once by the
// stream framing, the broadcast sets come first and every minute, and the
// same seed and clock give the same file byte for byte.
TEST(Stream, FileIsReproducible) {
    SyntheticConfig cfg;
    Synthetic a(cfg), b(cfg);
    SyntheticSource sa(a), sb(b);
    std::vector<SatTruth> sats;
    ASSERT_EQ(a.Corrections(cfg.start, &sats), 0);
    // The whole mix, with the grid of the sites and its gridded values.
    std::vector<std::array<double, 3>> sites;
    for (const teststream::GridSite& g : a.grid()) sites.push_back({g.lat, g.lon, g.height});
    testing::internal::CaptureStdout();
    teststream::SatelliteStreamEncoder ea(
        sats, [&](double t) { return a.MetadataIod(t); }, a.ephemerides(), nullptr, sites);
    teststream::SatelliteStreamEncoder eb(
        sats, [&](double t) { return b.MetadataIod(t); }, b.ephemerides(), nullptr, sites);
    auto hook = [](teststream::SatelliteStreamEncoder& e) {
        return [&e](GnssrSSRGenEpoch* ep, double sow, std::vector<uint8_t>* out) { return e.Encode(ep, sow, out); };
    };
    const std::string p1 = temp_path("stream1"), p2 = temp_path("stream2");
    const int r1 = Stream(sa, hook(ea)).WriteFile(p1, 600);
    const int r2 = Stream(sb, hook(eb)).WriteFile(p2, 600);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r1, 0);
    ASSERT_EQ(r2, 0);
    const std::vector<uint8_t> f1 = read_file(p1), f2 = read_file(p2);
    ASSERT_FALSE(f1.empty());
    EXPECT_EQ(f1, f2);
    const std::vector<CutFrame> frames = cut_frames(f1);
    std::size_t total = 0;
    for (const CutFrame& f : frames) total += f.bytes.size();
    EXPECT_EQ(total, f1.size());
    // The sets every minute; GLONASS once more when the sets of 13:15
    // GLONASS time become current (13:00, 18 s after the start).
    EXPECT_EQ(count_numbers(frames),
              (std::map<int, int>{
                  {1019, 100}, {1020, 80 + 8}, {1042, 80}, {1046, 90}, {4090, 7 * 10 + (3 + 7 + 1) * 20 + 120 + 600}}));
    unlink(p1.c_str());
    unlink(p2.c_str());
}

namespace {

// Reads from a TCP connection to 127.0.0.1:port until the peer closes it
// (bounded by a 5 s receive time-out).
std::vector<uint8_t> receive_all(int port) {
    std::vector<uint8_t> got;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return got;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    }
    close(fd);
    return got;
}

// The synthetic stream with its satellite messages.
struct FullStream {
    SyntheticConfig cfg;
    Synthetic syn{cfg};
    SyntheticSource src{syn};
    std::vector<SatTruth> sats = [this] {
        std::vector<SatTruth> v;
        syn.Corrections(cfg.start, &v);
        return v;
    }();
    teststream::SatelliteStreamEncoder enc{sats, [this](double t) { return syn.MetadataIod(t); }, syn.ephemerides()};
    Stream stream{
        src, [this](GnssrSSRGenEpoch* e, double sow, std::vector<uint8_t>* out) { return enc.Encode(e, sow, out); }};
};

// Serves one minute in fast time (600 stream seconds per second) to one
// client started once the port is known.
template <typename Client>
int serve_minute(Client client) {
    FullStream full;
    Stream& stream = full.stream;
    std::atomic<int> port{0};
    int rc = 1;
    std::thread server([&] { rc = stream.Serve(0, 60, 600.0, 10000, [&](int p) { port = p; }); });
    for (int i = 0; i < 500 && port == 0; ++i) usleep(10000);
    client(port.load());
    server.join();
    return rc;
}

}  // namespace

// Served on loopback in fast time: a TCP client receives the same bytes as
// the file of the same minute (broadcast sets, ZM012, ZM015, ZM010, ZM011, ZM024,
// ZM009, ZM002, ZM001, ZM006, ZM005, ZM007); and so
// does Debian's str2str as TCP client, recording to a file (skipped without
// it).
TEST(Stream, ServedBytesEqualTheFile) {
    testing::internal::CaptureStdout();
    const std::string path = temp_path("stream_file");
    {
        FullStream full;
        ASSERT_EQ(full.stream.WriteFile(path, 60), 0);
    }
    const std::vector<uint8_t> file = read_file(path);
    unlink(path.c_str());
    ASSERT_FALSE(file.empty());

    std::vector<uint8_t> got;
    ASSERT_EQ(serve_minute([&](int port) {
                  std::thread reader([&] { got = receive_all(port); });
                  reader.join();
              }),
              0);
    EXPECT_EQ(got, file);
    // Sets (GLONASS twice: its next sets become current 18 s in), the six
    // minute messages, ZM002, ZM001 and two of ZM006, ZM005, ZM007.
    EXPECT_EQ(cut_frames(file).size(), 35u + 8 + 6 + 12 + 60 + 3 * 2);

    if (access("/usr/bin/str2str", X_OK) != 0) {
        testing::internal::GetCapturedStdout();
        GTEST_SKIP() << "str2str not installed";
    }
    const std::string out = temp_path("str2str_out");
    pid_t child = -1;
    ASSERT_EQ(serve_minute([&](int port) {
                  const std::string in = "tcpcli://127.0.0.1:" + std::to_string(port);
                  const std::string to = "file://" + out;
                  child = fork();
                  if (child == 0) {
                      const int devnull = open("/dev/null", O_WRONLY);
                      dup2(devnull, 1);
                      dup2(devnull, 2);
                      execl("/usr/bin/str2str", "str2str", "-in", in.c_str(), "-out", to.c_str(),
                            static_cast<char*>(nullptr));
                      _exit(127);
                  }
              }),
              0);
    ASSERT_GT(child, 0);
    // str2str writes what it received within its buffer period; wait for the
    // whole minute (bounded), then stop it.
    for (int i = 0; i < 500 && read_file(out).size() < file.size(); ++i) usleep(10000);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(out), file);
    unlink(out.c_str());
}
