// Restart of a TESK stream with the metadata store: a process sets up the
// metadata directory as the runtime does, decodes the stream's metadata
// message with "-meta" (or "-meta_co") and is killed once its files are
// stored; a new process decodes the stream's first low-rate message from the
// files alone, before any metadata message arrives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../../../fuzz/tesk_sat_stream.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_wbcoalesce.h"

namespace {

using mirvo::GpsTime;

constexpr int kWeek = 2400;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One decoder of a fresh runtime over the metadata directory; runs in a
// child process. Before: the metadata message three times (the store
// commits after the third), then the child kills itself. After: only the
// stream ids and a low-rate message.
[[noreturn]] void run_child(const std::string& dir, bool coalesce, bool before, const std::string& log) {
    if (!std::freopen(log.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout)) _exit(90);
    teskstream::SatStream stream;
    if (!stream.Ok()) _exit(91);
    auto rt = mirvo::MirvoRuntime::GetInstance(true);
    if (rt->SetMetaDataDir(dir.c_str(), coalesce ? 1 : 0) != 0) _exit(92);
    auto opts = std::make_shared<mirvo::MirvoOpts>();
    opts->quiet = 1;
    opts->metaEnabled = 1;
    opts->metaCoalesce = coalesce ? 1 : 0;
    opts->debugMask = 2048;  // TESK_decode: the decoder prints its metadata reads
    auto dec = std::make_unique<mirvo::TeskDecoder>(rt, opts);
    const GpsTime t0{kWeek, 0.0};
    teskstream::Feed(*dec, stream.StreamIds(3, 12), 10, t0);
    if (before) {
        const teskstream::Bytes meta = stream.Metadata();
        for (int i = 0; i < 3; ++i) teskstream::Feed(*dec, meta, 12, t0);
        std::fflush(stderr);
        raise(SIGKILL);
    }
    teskstream::Feed(*dec, stream.Lowrate(0.0), 2, t0);
    std::fflush(stderr);
    _exit(0);
}

int run(const std::string& dir, bool coalesce, bool before, const std::string& log) {
    const pid_t child = fork();
    if (child == 0) run_child(dir, coalesce, before, log);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace

TEST(TeskMetaRestart, SecondProcessDecodesFromTheFiles) {
    for (const bool coalesce : {false, true}) {
        char tmpl[] = "/tmp/mirvo-meta-restart-XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string log1 = dir + "/first.log", log2 = dir + "/second.log";
        ASSERT_EQ(run(dir, coalesce, true, log1), 1000 + SIGKILL) << slurp(log1).substr(0, 2000);
        const std::string first = slurp(log1);
        if (coalesce) {
            EXPECT_NE(first.find("DBG CommitMetaStore, rc=0"), std::string::npos) << first.substr(0, 3000);
            // Committed before the kill: the combined file is whole JSON.
            const std::string wbcj = slurp(dir + "/mvometa/P3S12_Z.wbcj");
            ASSERT_FALSE(wbcj.empty()) << first.substr(0, 3000);
            EXPECT_EQ(wbcj.front(), '{');
            EXPECT_EQ(wbcj.back(), '}');
            EXPECT_NE(wbcj.find("P3S12_ZMB011_0_"), std::string::npos);
        } else {
            const std::string ls = dir + "/mvometa";
            FILE* p = popen(("ls '" + ls + "'").c_str(), "r");
            ASSERT_NE(p, nullptr);
            char name[256];
            int files = 0;
            while (std::fgets(name, sizeof name, p)) {
                std::string n(name);
                n.pop_back();
                const std::string text = slurp(ls + "/" + n);
                ++files;
                // No file is torn: each one compact object, as written.
                EXPECT_EQ(text.front(), '{') << n;
                EXPECT_EQ(text.back(), '}') << n;
            }
            pclose(p);
            EXPECT_GT(files, 1) << first.substr(0, 3000);
        }
        ASSERT_EQ(run(dir, coalesce, false, log2), 0) << slurp(log2).substr(0, 3000);
        const std::string second = slurp(log2);
        EXPECT_NE(second.find("DBG: GetZMB011() rc=0, "), std::string::npos)
            << (coalesce ? "-meta_co\n" : "-meta\n") << second.substr(0, 4000);
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
}
