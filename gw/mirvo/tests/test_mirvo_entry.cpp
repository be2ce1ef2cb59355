// The service program: exit codes with their exact lines (the program run as
// a child process, the keyboard-thread and worker failures in process through
// the entry's hooks), passwords masked in every echo, the stop during the
// start-up delay, while running and by the external stop request, an ignored
// SIGINT, the keyboard on a console, and the hourly log files.
#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cpplib/cpp_kx_fio.h"
#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/tlw_leapsec.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_cmdline.h"
#include "mirvo/mirvo_entry.h"
#include "mirvo/mirvo_kxmvo.h"
#include "mirvo/mirvo_runtime.h"
#include "net_test_util.h"
#include "program_test_util.h"
#include "rover_lines.h"
#include "rtcm3/rtcm3_frame.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_kxstop.h"
#include "system/tlw_sys_sync.h"

namespace mirvo {
namespace {

using progtest::Child;

// Used wherever the service needs a -z or -i address that nothing answers: a loopback port from
// nettest::FreePort that the test itself never listens on, so each run fails to reach its output
// or input instead of talking to a real peer.
std::string ClosedAddress() { return "127.0.0.1:" + std::to_string(nettest::FreePort()); }

// A private directory for the test, removed with its files.
struct TempDir {
    std::string path;
    // mkdtemp replaces the XXXXXX in the template in place and returns it, so path is the
    // directory that was actually created under /tmp.
    TempDir() {
        char t[] = "/tmp/mirvo_entry_XXXXXX";
        path = mkdtemp(t);
    }
    // The directory goes with everything in it; the path is single-quoted for the shell.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Only the password of an -N option is masked: everything after the first colon that follows the
// comma becomes ***, even a further colon as in user:pw:x. An -N without a colon after the comma,
// and other options whose values hold colons (-z, -i), come back unchanged.
TEST(ProgramEntry, MaskArgumentHidesNtripPasswords) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"-N0=MP,u:secret",   "-N0=MP,u:***"},
        {"-NE=MP,user:pw:x",  "-NE=MP,user:***"},
        {"-N12MP,u:secret",   "-N12MP,u:***"},
        {"-N=MP,user",        "-N=MP,user"},
        {"-N=MP",             "-N=MP"},
        {"-z=host:2101",      "-z=host:2101"},
        {"-i=a,b:c",          "-i=a,b:c"},
    };
    // clang-format on
    for (const auto& [arg, shown] : cases) EXPECT_EQ(MaskArgument(arg), shown) << arg;
}

// Each case runs the program as a child process. It checks the exit code, finds the expected line
// in standard output and standard error together, makes sure "secret" never shows up, and makes
// sure standard error begins with the banner. Codes seen here: 0 for help, 1 for option and set-up
// errors, 6 when no built-in antenna file or temporary path exists, and 5 when extraction fails.
TEST(ProgramEntry, ExitCodesAndLines) {
    const std::string z = "-z=" + ClosedAddress();
    TempDir tmp;
    // A regular file, so that a -tmp path beneath it cannot be created as a directory; this drives
    // the extraction failure case.
    const std::string regular = tmp.path + "/file";
    std::ofstream(regular) << "x";
    struct Case {
        bool fixture;  // the program with a built-in antenna file
        std::vector<std::string> args;
        int code;
        std::string line;  // expected on stdout or stderr
    };
    // clang-format off
    const Case cases[] = {
        {false, {},                                  0, "USAGE MIRVO [options]\n"},
        {false, {"-?"},                              0, "USAGE MIRVO [options]\n"},
        {false, {"-?", "-bogus"},                    0, "USAGE MIRVO [options]\n"},
        {false, {"-glo=?"},                          0, "MIRVO "},
        {false, {"-uci"},                            1, "ERROR: -uci option not avaiable\n"},
        {false, {"-uci=1"},                          1, "ERROR: -uci option not avaiable\n"},
        {false, {"-zephra"},                         1, "usage error: option '-zephra' unsupported\n"},
        {false, {"-mode=BAD"},                       1, "usage error: option '-mode=BAD' unsupported\n"},
        {false, {"-bogus", "-?"},                    1, "Invalid Option <-bogus> (ignored). Use -? for help.\n"},
        {false, {"-ri=abc"},                         1, "ERROR: argument '-ri=abc': convToDouble(\"abc\")\n"},
        {false, {"-N0MP,u:secret"},                  1, "ERROR: errorneous option: -N0MP,u:***\n"},
        {false, {"-ri=1"},                           1, "ERROR: improper usage, cmdline option '-z' required. Use -? for help.\n"},
        {false, {z},                                 1, "ERROR: observation worker not constructed: ERROR: illegal arguments: neither '-i' nor '-gpsd' given !\n"},
        {false, {z, "-atx_sv"},                      6, "ERROR: no builtin default SV ATX file available or metadata path unset\n"},
        {true,  {z, "-atx_sv", "-tmp=NONE"},          6, "ERROR: no builtin default SV ATX file available or metadata path unset\n"},
        {true,  {z, "-atx_sv", "-tmp=" + regular + "/sub"}, 5, "ERROR: failed to extract builtin SV ATX, rc=-30\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Cases marked as fixtures run the build that carries a built-in SV antenna file; all
        // others run the plain program.
        Child p(c.fixture ? MIRVO_SV_FIXTURE_BIN : MIRVO_BIN, c.args);
        const int code = p.Wait(20000);
        const std::string both = p.out() + p.err();
        // Only the first argument labels a failure; the whole output follows it.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(code, c.code) << shown << "\n" << both;
        EXPECT_NE(both.find(c.line), std::string::npos) << shown << "\n" << both;
        // This also covers the case whose error message echoes the malformed -N0MP option: the
        // echo has to be masked too.
        EXPECT_EQ(both.find("secret"), std::string::npos) << shown;
        // rfind with position 0 is a prefix test: the banner has to come before any other line on
        // standard error.
        EXPECT_EQ(p.err().rfind("MIRVO ", 0), 0u) << "banner first: " << shown;
    }
}

TEST(ProgramEntry, BuiltinAntennaFileIsExtractedIntoTheTemporaryDirectory) {
    // With a -tmp directory that exists, the extraction succeeds. The run still ends with 1
    // because no -i is given.
    TempDir tmp;
    Child p(MIRVO_SV_FIXTURE_BIN, {"-z=" + ClosedAddress(), "-atx_sv", "-tmp=" + tmp.path});
    // The worker is not constructed without a rover input, after the extraction.
    EXPECT_EQ(p.Wait(20000), 1) << p.err();
    // The extracted file's name begins with mirvo- inside the given directory.
    EXPECT_NE(p.err().find("INFO: using temporary SV ATX file '" + tmp.path + "/mirvo-"), std::string::npos) << p.err();
}

TEST(ProgramEntry, SigtermDuringTheStartupDelay) {
    // The delay is far longer than any wait here: an exit at all shows the
    // request cut it short, however slowly a loaded machine runs the child.
    Child p(MIRVO_BIN, {"-z=" + ClosedAddress(), "-dly=600"});
    // The child prints "DGB" exactly as the test expects it. Waiting for this line makes sure the
    // signal arrives during the delay and not before it.
    ASSERT_TRUE(p.WaitForStderr("DGB: waiting 600.0 seconds before starting service\n", 20000)) << p.err();
    const auto t0 = progtest::Clock::now();
    kill(p.pid(), SIGTERM);
    // Even while still in the delay, a SIGTERM ends the program with 0.
    EXPECT_EQ(p.Wait(20000), 0) << p.err();
    EXPECT_LT(Child::MsSince(t0), 20000);
    EXPECT_NE(p.err().find("Terminated during startup delay\n"), std::string::npos) << p.err();
    // The runtime is never created when the delay is cut short.
    EXPECT_EQ(p.err().find("new MirvoRuntime"), std::string::npos) << "nothing created: " << p.err();
}

TEST(ProgramEntry, SignalsStopTheRunningServiceInOrder) {
    // Both signals must lead to the same orderly stop.
    for (int sig : {SIGTERM, SIGINT}) {
        Child p(MIRVO_BIN, {"-z=" + ClosedAddress(), "-i=" + ClosedAddress()});
        ASSERT_TRUE(p.WaitForStderr("DBG: launched Mirvo thread", 10000)) << p.err();
        const auto t0 = progtest::Clock::now();
        kill(p.pid(), sig);
        EXPECT_EQ(p.Wait(5000), 0) << p.err();
        // The stop must take less than 2 s, well inside the 5 s wait.
        EXPECT_LT(Child::MsSince(t0), 2000);
        const std::string& e = p.err();
        const size_t got = e.find("\nDBG: received termination request by signal\n");
        const size_t kb = e.find("KeyboardThreadFunc() finished\n");
        const size_t wk = e.find("ThreadFuncApi() finished MVO");
        ASSERT_NE(got, std::string::npos) << e;
        // The termination line must come before both threads report that they finished. Both
        // reports must come before the final Exit line.
        EXPECT_LT(got, kb) << e;
        EXPECT_LT(got, wk) << e;
        EXPECT_NE(kb, std::string::npos) << e;
        EXPECT_NE(wk, std::string::npos) << e;
        const size_t exit = e.find("\nExit ...\n");
        ASSERT_NE(exit, std::string::npos) << e;
        EXPECT_LT(kb, exit) << e;
        EXPECT_LT(wk, exit) << e;
    }
}

TEST(ProgramEntry, PreIgnoredSigintStaysIgnored) {
    // The third argument, true, starts the child with SIGINT ignored. The test then checks that
    // the program does not install its own handler over that.
    Child p(MIRVO_BIN, {"-z=" + ClosedAddress(), "-i=" + ClosedAddress()}, true);
    ASSERT_TRUE(p.WaitForStderr("DBG: launched Mirvo thread", 10000)) << p.err();
    kill(p.pid(), SIGINT);
    // For 300 ms after SIGINT, no termination line may appear.
    EXPECT_FALSE(p.WaitForStderr("received termination request", 300)) << p.err();
    kill(p.pid(), SIGTERM);
    // SIGTERM still stops the program, and only then does the termination line appear.
    EXPECT_EQ(p.Wait(5000), 0) << p.err();
    EXPECT_NE(p.err().find("received termination request by signal"), std::string::npos);
}

std::string ReadFile(const std::string& path) {
    // The whole file as bytes. A file that cannot be opened yields an empty string.
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The files of a directory whose names end with `suffix`.
std::vector<std::string> FilesEndingWith(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The name must be strictly longer than the suffix, so an entry named just ".err" is
            // not counted. The order of the results is the directory's own order.
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(dir + "/" + n);
        }
        // A directory that cannot be opened yields an empty list.
        closedir(d);
    }
    return out;
}

TEST(ProgramEntry, DaemonWritesHourlyLogsWithoutThePassword) {
    TempDir dir;
    // The numbered -z0 form makes this argument unique, so that the daemon's process can be found
    // by it later.
    const std::string z = "-z0=" + ClosedAddress();
    const std::vector<std::string> args = {"-daemon", "+dLS=MV",         "+dLE=MV",
                                           z,         "-N0=MP,u:secret", "-i=" + ClosedAddress()};
    // KX_DATA gives the directory for the hourly log files. KX_STOP_GUARDED=0 lets the named stop
    // event reach the daemon.
    Child p(MIRVO_BIN, args, false, {"KX_DATA=" + dir.path + "/", "KX_STOP_GUARDED=0"});
    // This is the exit code of the foreground process. The daemon carries on in the background.
    EXPECT_EQ(p.Wait(10000), 0) << p.err();
    EXPECT_NE(p.err().find("DGB: daemonizing\n"), std::string::npos) << p.err();
    std::vector<std::string> errFiles;
    const auto t0 = progtest::Clock::now();
    // The log file fills in asynchronously. The loop polls every 20 ms, for up to 10 s, until
    // exactly one .err file holds the launch line.
    while (Child::MsSince(t0) < 10000) {
        errFiles = FilesEndingWith(dir.path, ".err");
        if (errFiles.size() == 1 && ReadFile(errFiles[0]).find("DBG: launched Mirvo thread") != std::string::npos)
            break;
        usleep(20000);
    }
    ASSERT_EQ(errFiles.size(), 1u);
    // The daemon's pid is not returned to the test, so it is looked up by its unique argument.
    const pid_t daemonPid = progtest::FindProcessWithArg(z);
    ASSERT_GT(daemonPid, 0);
    // The external stop request (the daemon runs without the guard).
    // The event calls print to standard output: captured, and released
    // before any check so that a failure is reported, not swallowed.
    testing::internal::CaptureStdout();
    TLWHandle* stop = nullptr;
    const int created = TLWCreateEvent(KXSTOP_EVENT_NAME, &stop);
    const int set = created == 0 ? TLWSetEvent(stop) : -1;
    // The wait for the daemon's end only happens if the event was created and set.
    const bool ended = set == 0 && progtest::ProcessEnds(daemonPid, 5000);
    if (stop) {
        // The event is reset and closed before the checks, so that no later process started with
        // the guard off finds it still set.
        TLWResetEvent(stop);
        TLWCloseEvent(&stop);
    }
    const std::string eventOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(created, 0) << eventOut;
    ASSERT_EQ(set, 0) << eventOut;
    EXPECT_TRUE(ended) << eventOut;

    const std::vector<std::string> outFiles = FilesEndingWith(dir.path, ".out");
    ASSERT_EQ(outFiles.size(), 1u);
    std::string cmdline = "INFO: " + std::string(MIRVO_BIN);
    // The expected command line uses the same masking as the program, so the password shows only
    // as ***.
    for (const std::string& a : args) cmdline += " " + MaskArgument(a);
    for (const std::string& f : {outFiles[0], errFiles[0]}) {
        const std::string text = ReadFile(f);
        // Both hourly files have to begin with the banner line followed by the masked command
        // line.
        EXPECT_EQ(text.rfind("INFO: " + Banner() + "\n" + cmdline + "\n", 0), 0u) << f << ":\n" << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << f;
    }
    const std::string err = ReadFile(errFiles[0]);
    EXPECT_NE(err.find("Termination Request from KXSTOP !\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nExit ...\n"), std::string::npos) << err;
}

// Which streams go into which hourly files: a bare +dLE joins standard error
// to the .out files, and does nothing without +dLS.
TEST(ProgramEntry, LogRedirectionChoices) {
    struct Case {
        std::vector<std::string> logArgs;
        size_t outFiles, errFiles;
        bool stderrInOut;  // the service's diagnostics are in the .out file
    };
    // clang-format off
    const Case cases[] = {
        {{"+dLS=MV", "+dLE"},    1, 0, true},
        {{"+dLS=MV", "+dLE=MV"}, 1, 1, false},
        {{"+dLE"},               0, 0, false},
        {{"+dLE=MV"},            0, 1, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"-z=" + ClosedAddress(), "-i=" + ClosedAddress()};
        args.insert(args.end(), c.logArgs.begin(), c.logArgs.end());
        // Labels failures with the log options of the case.
        const std::string shown = c.logArgs[0] + (c.logArgs.size() > 1 ? " " + c.logArgs[1] : "");
        // Each case gets a fresh log directory, so the file counts belong to that case alone.
        Child p(MIRVO_BIN, args, false, {"KX_DATA=" + dir.path + "/"});
        // Started: the worker's launch line is in a file or on the pipe.
        const auto t0 = progtest::Clock::now();
        // Looks for the worker's launch line in every hourly file.
        auto launched = [&] {
            for (const char* suffix : {".out", ".err"})
                for (const std::string& f : FilesEndingWith(dir.path, suffix))
                    if (ReadFile(f).find("DBG: launched Mirvo thread") != std::string::npos) return true;
            return false;
        };
        // The body is empty because the 20 ms WaitForStderr paces the loop. The loop ends when the
        // line shows up in a file or on the pipe, or after 10 s.
        while (!launched() && !p.WaitForStderr("DBG: launched Mirvo thread", 20) && Child::MsSince(t0) < 10000) {
        }
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.Wait(5000), 0) << shown;
        const auto outs = FilesEndingWith(dir.path, ".out"), errs = FilesEndingWith(dir.path, ".err");
        EXPECT_EQ(outs.size(), c.outFiles) << shown;
        EXPECT_EQ(errs.size(), c.errFiles) << shown;
        // A .out file holds the diagnostics only when a bare +dLE joins standard error to it.
        if (outs.size() == 1) {
            EXPECT_EQ(ReadFile(outs[0]).find("DBG: launched Mirvo thread") != std::string::npos, c.stderrInOut)
                << shown;
        }
        if (errs.size() == 1) {
            EXPECT_NE(ReadFile(errs[0]).find("DBG: launched Mirvo thread"), std::string::npos) << shown;
        }
        // With no hourly files at all, the diagnostics stay on the child's standard error pipe.
        if (c.outFiles + c.errFiles == 0) {
            EXPECT_NE(p.err().find("DBG: launched Mirvo thread"), std::string::npos) << shown;
        }
    }
}

TEST(ProgramEntry, KeyboardOnAConsole) {
    int master = -1, slave = -1;
    // Machines without pseudo-terminals skip this test instead of failing it.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
    // The pseudo-terminal's slave end becomes the child's console.
    Child p(MIRVO_BIN, {"-z=" + ClosedAddress(), "-i=" + ClosedAddress()}, false, {}, slave);
    // Keys are typed once the keyboard thread has switched to key-by-key input.
    termios t{};
    const auto t0 = progtest::Clock::now();
    while (tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) && Child::MsSince(t0) < 10000) usleep(10000);
    ASSERT_FALSE(t.c_lflag & ICANON) << p.err();
    ASSERT_EQ(write(master, "x", 1), 1);
    // 120 is the character code of 'x'. An unknown key prints it, followed by the list of known
    // commands.
    EXPECT_TRUE(p.WaitForStderr("unknown keyboard command: 120\nrecognized keyboard commands:\n   q,Q   quit\n", 5000))
        << p.err();
    ASSERT_EQ(write(master, "q", 1), 1);
    EXPECT_EQ(p.Wait(5000), 0) << p.err();
    EXPECT_NE(p.err().find("QUIT received from keyboard\n"), std::string::npos) << p.err();
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // After the child ends, canonical mode is on again: the keyboard thread restored the terminal
    // it changed.
    EXPECT_TRUE(t.c_lflag & ICANON) << "terminal restored";
    close(master);
    close(slave);
}

TEST(ProgramEntry, InputOptionsPerSlot) {
    MirvoOpts opts;
    opts.onoffPeriod = 60;
    // Slot 1 of the TESK list is left empty on purpose. The cases read only slots 0 and 2.
    std::vector<InputSourceSpec> tesk(3), eph(1);
    tesk[0] = {"a:1", "M0", "u0", "p0", "239.1.1.1", "eth0"};
    tesk[2] = {"c:3", "M2", "u2", "p2", "", ""};
    eph[0] = {"e:4", "ME", "ue", "pe", "239.9.9.9", "eth9"};
    struct Case {
        const std::vector<InputSourceSpec>* list;
        size_t slot;
        int kind;
        const char* name;
        const char* addr;
        const char* password;
        const char* group;
        int period;
        int phase;
    };
    // clang-format off
    const Case cases[] = {
        {&tesk, 0, 0, "0", "a:1", "p0", "239.1.1.1", 60, 0},
        {&tesk, 2, 0, "2", "c:3", "p2", "",          60, 30},
        {&eph,  0, 1, "0", "e:4", "pe", "",          0,  0},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The checks show the source's address, password and name taken from the slot, with the
        // name being the slot index. The TESK kind keeps the on/off period and gives slot 2 a
        // phase of 30. The ephemeris kind gets period 0 and no multicast group, even though its
        // spec names one. Every result has decoder setting 0.
        const MirvoOpts o = InputOptions(opts, *c.list, c.slot, c.kind);
        EXPECT_EQ(o.inputName, c.name);
        EXPECT_EQ(o.srcAddr, c.addr);
        EXPECT_EQ(o.srcPassword, c.password);
        EXPECT_EQ(o.mcGroup, c.group);
        EXPECT_EQ(o.onoffPeriod, c.period) << c.addr;
        EXPECT_EQ(o.onoffPhase, c.phase) << c.addr;
        EXPECT_EQ(o.teskDecoderSetting, 0);
    }
}

TEST(LogFiles, NewHourlyFileUnderTheServiceClock) {
    TempDir dir;
    // The log writer puts its files under KX_DATA, which here is the test's directory.
    setenv("KX_DATA", (dir.path + "/").c_str(), 1);
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // tm_mon counts from 0, so 11 is December. The clock starts at 10:59:59 UTC, one second before
    // the hour changes.
    tm.tm_mon = 11;
    tm.tm_mday = 12;
    tm.tm_hour = 10;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    TLWManualClock clock(1000, {timegm(&tm), 0});
    // For the scope's lifetime, the service clock is this manual clock.
    TLWClockScope scope(&clock);
    const std::vector<std::string> args = {"mirvo", "-N=MP,u:secret"};
    const std::string head = "INFO: MIRVO test\nINFO: mirvo -N=MP,u:***\n";
    auto w = std::make_shared<tlwcpplib::CppKxFioWriter>("MV", "out", 60);
    // Flushing before the redirect keeps earlier buffered output out of the log file.
    std::fflush(stdout);
    // A copy of the real standard output, put back after the checks' captures.
    const int saved = dup(1);
    ASSERT_EQ(w->RedirectStdout(), 0);
    testing::internal::CaptureStderr();
    LogWriterMaintenance(w, args, "MIRVO test");
    std::printf("first hour\n");
    std::fflush(stdout);
    // Called a second time within the same hour, the maintenance neither opens a file nor writes a
    // header.
    LogWriterMaintenance(w, args, "MIRVO test");  // same hour: no change
    // The advance carries the clock past 11:00. The next call then opens the file of hour l and
    // leaves a redirection line in the file of hour k.
    clock.Advance(1000);
    LogWriterMaintenance(w, args, "MIRVO test");
    std::printf("second hour\n");
    std::fflush(stdout);
    const std::string err = testing::internal::GetCapturedStderr();
    dup2(saved, 1);
    close(saved);
    // Releasing the writer closes its file, so the reads below see everything written.
    w.reset();
    unsetenv("KX_DATA");

    // Day 346 of 2026, hours k (10) and l (11).
    const std::string k = dir.path + "/MV346k.out", l = dir.path + "/MV346l.out";
    // Each hourly file starts with the banner and the masked arguments. The old file ends with the
    // name of the file that follows it.
    EXPECT_EQ(ReadFile(k), head + "first hour\nInfo: output redirection into '" + l + "'\n");
    EXPECT_EQ(ReadFile(l), head + "second hour\n");
    EXPECT_EQ(err, "DBG: opened next file '" + k + "'\nDBG: opened next file '" + l + "'\n");
}

// In process: the steps whose failure cannot be caused from outside.
struct EntryInProcess : testing::Test {
    // -quiet and two unanswered addresses: a run that gets past start-up would wait for the rover
    // and the caster.
    std::vector<std::string> args{"mirvo", "-H", "-quiet", "-z=" + ClosedAddress(), "-i=" + ClosedAddress()};
    // Puts the default keyboard back, so a test's fake keys do not reach the next test.
    void TearDown() override { SetKeyboardIo({}); }
    int Run(const EntryHooks& hooks, std::string* err) {
        std::vector<char*> argv;
        // argv points into args, so args must stay unchanged until MirvoMain returns.
        for (std::string& a : args) argv.push_back(a.data());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int rc = MirvoMain(static_cast<int>(argv.size()), argv.data(), hooks);
        testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        // After each run the runtime must be released, because GetInstance(false) then finds none.
        EXPECT_FALSE(MirvoRuntime::GetInstance(false)) << "runtime released";
        return rc;
    }
};

// A worker whose set-up fails: its loop ends on its own.
struct FailingWorker : MirvoThreadKXMVO {
    using MirvoThreadKXMVO::MirvoThreadKXMVO;
    // Set-up fails at once, so the worker's loop ends without being asked.
    int ThreadFuncSetup() override { return -1; }
};

TEST_F(EntryInProcess, KeyboardThreadNotStarted) {
    EntryHooks hooks;
    // A null thread handle stands for a failed launch, and the run ends with 2.
    hooks.beginKeyboardThread = [](int, TLWThreadFunc, uint32_t, void*) -> TLWThreadHandle { return 0; };
    std::string err;
    EXPECT_EQ(Run(hooks, &err), 2);
    EXPECT_NE(err.find("ERROR: failed to launch KeyboardThread\n"), std::string::npos) << err;
}

// The start-up delays under the service clock; the keyboard thread is made to
// fail so that the run ends right after them (2).
TEST_F(EntryInProcess, StartupDelaysUnderTheServiceClock) {
    struct Case {
        std::vector<std::string> extra;
        int64_t utc;  // the clock's UTC time at the start
        uint64_t sleeps, sleptMs;
        std::string line;
    };
    // Two seconds before 2024 begins, so that +syst has a year change to wait for.
    const int64_t lastSecondsOf2023 = unix_seconds(2023, 12, 31, 23, 59, 58);
    const int64_t in2026 = unix_seconds(2026, 12, 12, 10, 0, 0);
    // clang-format off
    const Case cases[] = {
        {{"-dly=2.55"},        in2026,            25, 2500, "DGB: waiting 2.5 seconds before starting service\n"},
        {{"-dly", "+syst"},    lastSecondsOf2023, 2,  2000, "DGB: waiting for plausbile system time\nDGB: it's 2024-01-01 00:00 UTC\n"},
        {{"+syst"},            lastSecondsOf2023, 0,  0,    "DBG: new MirvoRuntime()\n"},
        {{"-uptime=1"},        in2026,            1,  100,  "DGB: awaiting 1.0 seconds system uptime\n"},
    };
    // clang-format on
    EntryHooks hooks;
    hooks.beginKeyboardThread = [](int, TLWThreadFunc, uint32_t, void*) -> TLWThreadHandle { return 0; };
    const std::vector<std::string> base = {"mirvo", "-H", "-z=" + ClosedAddress()};
    for (const Case& c : cases) {
        // A fresh clock for each case, so its sleep count and total cover that case alone.
        TLWManualClock clock(1000, {c.utc, 0});
        TLWClockScope scope(&clock);
        args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string err;
        EXPECT_EQ(Run(hooks, &err), 2) << c.extra[0] << "\n" << err;
        EXPECT_EQ(clock.SleepCount(), c.sleeps) << c.extra[0];
        EXPECT_EQ(clock.SleptMs(), c.sleptMs) << c.extra[0];
        EXPECT_NE(err.find(c.line), std::string::npos) << c.extra[0] << "\n" << err;
    }
}

TEST_F(EntryInProcess, WorkerEndingOnItsOwnStopsTheServiceWithThree) {
    EntryHooks hooks;
    hooks.makeWorker = [](const std::shared_ptr<MirvoRuntime>& rt, const MirvoOpts& o) {
        return std::make_shared<FailingWorker>(rt, o);
    };
    std::string err;
    // When the worker ends on its own, the exit code is 3, and the run still passes through its
    // Exit line.
    EXPECT_EQ(Run(hooks, &err), 3);
    EXPECT_NE(err.find("ERROR: the observation worker ended on its own, stopping the service\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Exit ...\n"), std::string::npos) << err;
}

TEST_F(EntryInProcess, WorkerConstructorExceptionStopsStartedThreads) {
    EntryHooks hooks;
    hooks.makeWorker = [](const std::shared_ptr<MirvoRuntime>&, const MirvoOpts&) -> std::shared_ptr<MirvoThreadKXMVO> {
        throw std::runtime_error("no output");
    };
    std::string err;
    // The exception's message ends up in the error line, and the exit code is 1.
    EXPECT_EQ(Run(hooks, &err), 1);
    EXPECT_NE(err.find("ERROR: observation worker not constructed: no output\n"), std::string::npos) << err;
}

TEST_F(EntryInProcess, QuitKeyEndsTheRunWithZero) {
    KeyboardIo io;
    // A key is always waiting and it is always q, so the first read of the keyboard thread ends
    // the run.
    io.kbhit = [] { return 1; };
    io.getch = [] { return 'q'; };
    SetKeyboardIo(io);
    std::string err;
    EXPECT_EQ(Run({}, &err), 0);
    const size_t quit = err.find("QUIT received from keyboard\n");
    ASSERT_NE(quit, std::string::npos) << err;
    EXPECT_LT(quit, err.find("Exit ...\n")) << err;
}

}  // namespace
}  // namespace mirvo

namespace mirvo {
namespace {

// Start-up end to end: the rover's ZDA and GGA on -i, the correction input's
// NTRIP request at a loopback caster once the rover position is known, the
// metadata store's leap-second list loaded, the rover position log in its
// hourly file, and the ephemeris encoders registered before the runtime's
// collection is used.
TEST_F(EntryInProcess, StartUpEndToEnd) {
    // Held for the test's whole length, because the run below loads the process-wide leap-second
    // list from the metadata file.
    const LeapTableKeeper keep;
    TempDir meta;
    ASSERT_EQ(mkdir((meta.path + "/mvometa").c_str(), 0700), 0);
    // A list that expires in 2101. Reading that year back afterwards proves the file was loaded,
    // not some built-in list.
    const std::string later = LeapSecListExpiringOn(2101, 6, 28);
    ASSERT_FALSE(later.empty());
    std::ofstream(meta.path + "/mvometa/leap-seconds.list") << later;
    int casterPort = 0, roverPort = 0;
    nettest::Socket caster = nettest::Socket::Listen(&casterPort);
    nettest::Socket roverListener = nettest::Socket::Listen(&roverPort);
    ASSERT_TRUE(caster.ok() && roverListener.ok());
    args = {"mirvo",
            "-H",
            "-z=127.0.0.1:" + std::to_string(casterPort),
            "-N=MP,u:pw",
            "-i=127.0.0.1:" + std::to_string(roverPort),
            "-meta=" + meta.path,
            "-zid=S1",
            "+dPOS=POS"};
    TempDir logs;
    setenv("KX_DATA", (logs.path + "/").c_str(), 1);
    KeyboardIo io;  // no console, no stop request
    // Without a console and without a stop request: each check sleeps on the service clock and
    // reports no stop, so only SetRunning(false) below ends the run.
    io.stopReceived = [](uint32_t ms) {
        TLWClockSleep(ms);
        return false;
    };
    io.kbhit = [] { return 0; };
    SetKeyboardIo(io);

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int rc = -1;
    // Runs with the default hooks in a thread, so the test can act as rover and caster meanwhile.
    std::thread service([&] { rc = MirvoMain(static_cast<int>(argv.size()), argv.data()); });

    // The rover: ZDA and GGA of the current second.
    nettest::Socket rover = roverListener.Accept(10000);
    bool roverOk = rover.ok();
    if (roverOk) {
        TLWUtcTime now{};
        TLWClockUtc(&now);
        const time_t sec = static_cast<time_t>(now.sec);
        std::tm tm{};
        gmtime_r(&sec, &tm);
        // Seconds of the UTC day for the GGA. Both sentences carry the service clock's current
        // second.
        const double tod = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        roverOk =
            rover.SendAll(zda_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) +
                          "\r\n" + gga_line("GP", tod) + "\r\n");
    }
    // This waits longer than the rover does, because the correction input sends its request only
    // once it knows the rover position.
    nettest::Socket input = caster.Accept(15000);
    std::string request;
    // Reads one byte at a time until the blank line that ends the HTTP header. A 3 s silence or a
    // closed socket stops it early.
    while (input.ok() && request.find("\r\n\r\n") == std::string::npos) {
        const std::string part = input.Receive(1, 3000);
        if (part.empty()) break;
        request += part;
    }

    // An ephemeris control added now gets the registered encoder.
    std::shared_ptr<MirvoRuntime> rt = MirvoRuntime::GetInstance(false);
    // GetInstance(false) returns the running instance, or null if the service has already failed.
    Eph_Gnss_Ctls* ctls = rt ? rt->GetEphCtls() : nullptr;
    Eph_Control* ctl = nullptr;
    int encodeRc = -1, msg = 0;
    // A non-null rtcm_encode on the new control shows that the runtime's encoder was registered
    // before the control was added.
    if (ctls && kx_eph_new_ctl(ctls, &ctl, 0, EPH_TYPE_BE, EPH_REP_ORG, 1, "GPS_TEST", 1, "ITRF", 0, 1, 0) == 0 &&
        ctl->m.rtcm_encode) {
        // A zeroed GPS record of the control's set size; its first field is the PRN.
        std::vector<uint64_t> rec(ctl->hdr->sz_of_set / sizeof(uint64_t) + 1, 0);
        const int32_t prn = 7;
        std::memcpy(rec.data(), &prn, sizeof prn);
        uint8_t* buf = nullptr;
        int len = 0;
        encodeRc = ctl->m.rtcm_encode(rec.data(), &len, &buf);
        // The message number is read only from a frame long enough to hold it.
        if (encodeRc == 0 && buf && len > 5) msg = RTCM_PeekMsgNumber(buf);
        std::free(buf);
    }
    if (ctl) kx_eph_free_ctl(&ctl);
    int expiryYear = 0, m = 0, d = 0;
    TLWLeapSec_ExpiryDate(&expiryYear, &m, &d);
    // The rover and caster sockets are closed, the runtime is told to stop, and the test's own
    // reference is dropped. Only then can MirvoMain return and release the singleton before the
    // join.
    input.Close();  // the input's read ends at once
    rover.Close();
    if (rt) rt->SetRunning(false);
    rt.reset();
    service.join();
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KX_DATA");

    EXPECT_EQ(rc, 0) << err;
    EXPECT_TRUE(roverOk) << err;
    // The rover position log of +dPOS went into an hourly file.
    const std::vector<std::string> posLogs = FilesEndingWith(logs.path, ".log");
    ASSERT_EQ(posLogs.size(), 1u) << err;
    EXPECT_EQ(posLogs[0].rfind(logs.path + "/POS", 0), 0u);
    // The GGA's position as it appears in the rover position log written for +dPOS.
    EXPECT_NE(ReadFile(posLogs[0]).find(",4806.000000,N,01130.000000,E,"), std::string::npos) << ReadFile(posLogs[0]);
    // The request asks the caster for mountpoint MP, as given by -N.
    EXPECT_EQ(request.rfind("GET /MP HTTP/1.", 0), 0u) << request << err;
    EXPECT_NE(request.find("Authorization: Basic dTpwdw==\r\n"), std::string::npos) << request;
    EXPECT_EQ(expiryYear, 2101) << err;
    EXPECT_NE(err.find("DBG: updated leapsecs from file\n"), std::string::npos) << err;
    EXPECT_EQ(encodeRc, 0);
    // 1019 is the RTCM 3 message for GPS ephemerides.
    EXPECT_EQ(msg, 1019);
}

}  // namespace
}  // namespace mirvo
