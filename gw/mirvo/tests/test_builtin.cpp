// Built-in files: build-time framing, streaming decoder, extraction.
#include <gtest/gtest.h>

#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include "ephemeris_atx/kx_eph_sv_atx.h"
#include "mirvo/mirvo_builtin.h"
#include "obsgen_antenna/antenna.h"

namespace mirvo {
// The frame is compared byte for byte with the fixture, so its decoded contents must equal
// sv_only_fixture.atx exactly.
extern const unsigned char TestSvAtxFrame[];
extern const uint32_t TestSvAtxFrameSize;
}  // namespace mirvo

using namespace mirvo;

namespace {

// A file that cannot be opened gives an empty string, which is why the tests assert the fixture is
// not empty before using it.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Fixture() { return ReadAll(MIRVO_TEST_DIR "/sv_only_fixture.atx"); }

// A frame made at run time with the library's frame API.
std::vector<uint8_t> Frame(const std::string& text) {
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    // The content checksum lets the decoder detect a flipped data byte, which
    // CorruptAndTruncatedFramesLeaveNoFile relies on.
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    // compressFrameBound gives the worst-case size, so a single compressFrame call always fits;
    // the vector is then shrunk to the n bytes actually written.
    std::vector<uint8_t> out(LZ4F_compressFrameBound(text.size(), &prefs));
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), text.data(), text.size(), &prefs);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_FALSE(LZ4F_isError(n));
    out.resize(n);
    return out;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in this array in place, so the name is copied into path
        // before the array goes out of scope.
        char t[] = "/tmp/mirvo-builtin-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        // Removes the whole tree, including planted links (rm removes a link, not its target) and
        // the read-only subdirectory.
        const std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    bool Exists(const std::string& name) const {
        struct stat st;
        // lstat rather than stat, so a symlink counts as existing even when its target is missing,
        // and it is never followed.
        return lstat((path + "/" + name).c_str(), &st) == 0;
    }
};

std::string DecodeToString(const std::vector<uint8_t>& frame, size_t piece, std::vector<int>* results) {
    std::FILE* f = std::tmpfile();
    LZ4Decompress dec;
    dec.SetOutput(f);
    // The last piece is whatever remains: for a 20-byte frame and piece 7 the calls get 7, 7 and 6
    // bytes. Each Feed result is recorded for the caller to check.
    for (size_t off = 0; off < frame.size(); off += piece)
        results->push_back(dec.Feed(frame.data() + off, std::min(piece, frame.size() - off)));
    // The tmpfile starts empty, so the write position equals the number of decoded bytes.
    std::string out(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

}  // namespace

TEST(Builtin, BuildTimeFramingExtractsTheFixture) {
    const std::string fixture = Fixture();
    ASSERT_FALSE(fixture.empty());
    TempDir dir;
    BuiltinFiles files(TestSvAtxFrame, TestSvAtxFrameSize);
    ASSERT_TRUE(files.HasSvAtx());
    const std::string path = dir.path + "/sv.atx";
    EXPECT_EQ(files.Extract(path, true), 0);
    EXPECT_EQ(ReadAll(path), fixture);
    // A successful extraction must not leave the temporary .part name behind.
    EXPECT_FALSE(dir.Exists("sv.atx.part"));
    // Extracting again replaces the file with the same bytes.
    EXPECT_EQ(files.Extract(path, true), 0);
    EXPECT_EQ(ReadAll(path), fixture);
    // The frame carries a content checksum (FLG bit 2).
    ASSERT_GT(TestSvAtxFrameSize, 5u);
    // Byte 4 is the FLG byte that follows the 4-byte magic number of the LZ4 frame format.
    EXPECT_NE(TestSvAtxFrame[4] & 0x04, 0);
}

TEST(Builtin, ExtractedFixtureFillsTheSatelliteAntennaTable) {
    TempDir dir;
    BuiltinFiles files(TestSvAtxFrame, TestSvAtxFrameSize);
    const std::string path = dir.path + "/sv.atx";
    ASSERT_EQ(files.Extract(path, true), 0);
    // Zero-initialized, so every slot the loader does not fill stays null and is not counted.
    AntennaRec* table[EPH_NGNSS][GNSS_MAX_SAT] = {};
    EXPECT_EQ(kx_eph_gnss_load_sv_atx(table, path.c_str(), KX_EPH_SV_ATX_SHIFT_REF, 58849.0), 0);  // 2020-01-01
    int filled = 0;
    for (auto& row : table)
        for (AntennaRec*& rec : row) {
            filled += rec != nullptr;
            AntennaRecFree(&rec);
        }
    EXPECT_EQ(filled, 3);  // G04, E12, C19
}

TEST(Builtin, FeedInPiecesAndStreamEnds) {
    const std::string fixture = Fixture();
    const std::vector<uint8_t> frame = Frame(fixture);
    // Pieces of 1, 7 and 1000 bytes, then the whole frame, cover byte-at-a-time input, splits at
    // odd offsets and a single call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, frame.size()}) {
        std::vector<int> results;
        EXPECT_EQ(DecodeToString(frame, piece, &results), fixture) << piece;
        EXPECT_EQ(results.back(), 0);
        // Feed answers with a positive value while it expects more input and 0 once the frame is
        // complete, so only the final result is 0.
        for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_GT(results[i], 0) << piece << " " << i;
    }
    LZ4Decompress dec;
    EXPECT_EQ(dec.Feed(frame.data(), frame.size()), 0);
    EXPECT_EQ(dec.Feed(nullptr, 0), 0);  // after a completed frame
    // Half a frame leaves the decoder mid-frame; the empty Feed after it marks end of input, which
    // fails with -10.
    EXPECT_GT(dec.Feed(frame.data(), frame.size() / 2), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dec.Feed(nullptr, 0), -10);  // inside a frame
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: LZ4F decompression failed at EOF: "),
              std::string::npos);
    // Extra bytes after a frame are reported and left alone.
    std::vector<uint8_t> extra = frame;
    extra.insert(extra.end(), {1, 2, 3});
    testing::internal::CaptureStderr();
    // The same decoder is reused after that failure, and it still decodes a whole frame.
    EXPECT_EQ(dec.Feed(extra.data(), extra.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: LZ4F_decompress() excess input, 3\n");
}

TEST(Builtin, CorruptAndTruncatedFramesLeaveNoFile) {
    const std::string fixture = Fixture();
    const std::vector<uint8_t> good = Frame(fixture);
    std::vector<uint8_t> corrupt = good;
    // A byte in the middle lies inside the compressed data, so decoding proceeds and only the
    // checksum comparison fails.
    corrupt[corrupt.size() / 2] ^= 0x55;  // inside the data: the content checksum fails
    std::vector<uint8_t> badSum = good;
    badSum[badSum.size() - 1] ^= 0x01;  // the content checksum itself
    // Half the frame: the decoder still wants more input, so Extract returns its positive hint.
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    TempDir dir;
    struct Case {
        const std::vector<uint8_t>* frame;
        bool positive;  // a truncated frame answers the decoder's hint
    } cases[] = {{&corrupt, false}, {&badSum, false}, {&truncated, true}};
    for (const auto& c : cases) {
        BuiltinFiles files(c.frame->data(), c.frame->size());
        testing::internal::CaptureStderr();
        const int rc = files.Extract(dir.path + "/sv.atx", true);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.positive) {
            EXPECT_GT(rc, 0);
        } else {
            EXPECT_EQ(rc, -12);
            EXPECT_NE(err.find("WARNING: LZ4F_decompress() fail: "), std::string::npos);
        }
        EXPECT_NE(err.find("ERROR: lz4dec(IGS20SvOnlyAtxData) failed, rc="), std::string::npos);
        // On any failure neither the final nor the temporary file may remain.
        EXPECT_FALSE(dir.Exists("sv.atx"));
        EXPECT_FALSE(dir.Exists("sv.atx.part"));
    }
}

TEST(Builtin, ExtractRefusals) {
    const std::vector<uint8_t> frame = Frame(Fixture());
    BuiltinFiles files(frame.data(), frame.size());
    EXPECT_EQ(files.Extract("", true), -1);
    BuiltinFiles none(nullptr, 0);
    EXPECT_FALSE(none.HasSvAtx());
    TempDir dir;
    // A file set built from a null frame has nothing to extract and is refused before any file is
    // touched.
    EXPECT_EQ(none.Extract(dir.path + "/x.atx", true), -1);
    // Missing directory: -30 with the open error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(files.Extract(dir.path + "/missing/sv.atx", true), -30);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: open_wtrunc_file("), std::string::npos);
    // A link planted at the temporary name is never followed or replaced.
    const std::string target = dir.path + "/victim";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), (dir.path + "/sv.atx.part").c_str()), 0);
    testing::internal::CaptureStderr();
    // Unlike the missing directory, this refusal writes nothing to stderr.
    EXPECT_EQ(files.Extract(dir.path + "/sv.atx", false), -30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadAll(target), "keep");
    EXPECT_FALSE(dir.Exists("sv.atx"));
    // Without write permission: -20 and no message (root ignores permissions).
    if (geteuid() != 0) {
        const std::string ro = dir.path + "/ro";
        // Mode 0500 gives the owner read and search but no write, so creating a file inside fails.
        ASSERT_EQ(mkdir(ro.c_str(), 0500), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(files.Extract(ro + "/sv.atx", true), -20);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(Builtin, EmbeddedFileOfThisBuild) {
    // The default constructor uses the file embedded in this build, if there is one.
    BuiltinFiles files;
    if (!files.HasSvAtx()) GTEST_SKIP() << "this build embeds no satellite antenna file (MIRVO_BUILTIN_SV_ATX)";
    TempDir dir;
    ASSERT_EQ(files.Extract(dir.path + "/sv.atx", true), 0);
    const std::string text = ReadAll(dir.path + "/sv.atx");
    ASSERT_GT(text.size(), 80u);
    // ANTEX header labels occupy columns 61 to 80 of a line, so index 60, length 20 of the first
    // line holds the version label.
    EXPECT_EQ(text.substr(60, 20), "ANTEX VERSION / SYST");
}
