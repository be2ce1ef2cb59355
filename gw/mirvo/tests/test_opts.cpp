// Option object, command-line table, usage text and interpolation options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "mirvo/mirvo_cmdline.h"
#include "mirvo/mirvo_interp_opts.h"
#include "mirvo/mirvo_opts.h"

using namespace mirvo;

namespace {

// Runs fn against an in-memory stream and returns what it wrote. open_memstream updates buf and
// len when the stream is closed, so fclose must come before the string is built, and the buffer it
// allocated is released with free.
std::string Capture(const std::function<void(std::FILE*)>& fn) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    fn(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Runs one option pass over args as a command line. It keeps the parsed options, the main
// settings, the return code and everything printed on stdout and stderr.
struct ArgRun {
    MirvoOpts opts;
    MainSettings main;
    int rc = 0;
    std::string out, err;
    explicit ArgRun(std::vector<std::string> args) {
        // The program name goes in front, so callers list only the options under test.
        args.insert(args.begin(), "mirvo");
        // tmpDir is preset so that a rejected -tmp can be shown to leave it at /tmp.
        main.tmpDir = "/tmp";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The tables below expect -1 when the pass finished and the program goes on, 0 after help
        // was shown and 1 after a bad argument.
        rc = RunOptionPass(args, opts, main);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST(Opts, DefaultsAndAdjustedGeneratorBlock) {
    MirvoOpts o;
    EXPECT_EQ(o.sdbName, "tlwssrdb.sdb");
    EXPECT_EQ(o.rcvrDescriptor, "Tallwick ORVANE");
    EXPECT_EQ(o.gloBiasClass, "TLW");
    EXPECT_EQ(o.modeName, "GENERIC");
    EXPECT_EQ(o.creq, 0xCF);
    EXPECT_EQ(o.ri, 1.0);
    EXPECT_EQ(o.ro, 0.8);
    EXPECT_EQ(o.minaNeg, 5.0);
    EXPECT_EQ(o.tropoModel, 45);
    EXPECT_EQ(o.baud, 115200);
    EXPECT_EQ(o.serialFraming, "8N1");
    EXPECT_EQ(o.apiValueB, 8000);
    EXPECT_EQ(o.apiValueE, -1);
    EXPECT_EQ(o.ionoObsCtlName, "IONO");
    EXPECT_EQ(o.reconnectInterval, 4.0);
    // GPS, GLONASS, Galileo, BeiDou on; SBAS, QZSS, NavIC off; others off.
    const bool off[] = {false, false, false, true, true, false, true};
    // Indices 0, 1, 2 and 5 are on by default. -1 and 7 fall outside the table and count as
    // disabled.
    for (int g = 0; g < 7; ++g) EXPECT_EQ(o.IsSystemDisabled(g), off[g]) << g;
    EXPECT_TRUE(o.IsSystemDisabled(-1));
    EXPECT_TRUE(o.IsSystemDisabled(7));
    // The generator block belongs to the options object. Its nearest-station limits of 500000 m
    // differ from the 100 km that the interpolation help shows as the generator's own default.
    ASSERT_TRUE(o.kxmvoOptions);
    EXPECT_EQ(o.kxmvoOptions->tropo_max_nearest_dist, 500000.0);
    EXPECT_EQ(o.kxmvoOptions->iono_max_nearest_dist, 500000.0);
    EXPECT_EQ(o.kxmvoOptions->max_prediction, 120.0);
    EXPECT_EQ(o.kxmvoOptions->tropo_order, 1);
}

TEST(Opts, DeepCopyAndSelfAssignment) {
    MirvoOpts master;
    master.SetTropoOrder(2);
    master.SetMaxPrediction(33.0);
    master.SetSrcUser("joe");
    // Copy construction gives the copy its own generator block holding the same values, so
    // changing one side's block leaves the other alone.
    MirvoOpts copy(master);
    EXPECT_NE(copy.kxmvoOptions.get(), master.kxmvoOptions.get());
    EXPECT_EQ(copy.kxmvoOptions->tropo_order, 2);
    EXPECT_EQ(copy.kxmvoOptions->max_prediction, 33.0);
    // SetMaxPrediction writes both the generator block and maxa, and the copy carries both.
    EXPECT_EQ(copy.maxa, 33.0);
    EXPECT_EQ(copy.srcUser, "joe");
    copy.SetTropoOrder(0);
    EXPECT_EQ(master.kxmvoOptions->tropo_order, 2);

    MirvoOpts assigned;
    // Assignment also copies the block values into a separate block, like the copy constructor.
    assigned = master;
    EXPECT_EQ(assigned.kxmvoOptions->tropo_order, 2);
    KXMVO_Options* block = assigned.kxmvoOptions.get();
    MirvoOpts& self = assigned;
    // Self-assignment must keep the same block, not free and reallocate it, and must leave the
    // other fields intact.
    assigned = self;
    EXPECT_EQ(assigned.kxmvoOptions.get(), block);
    EXPECT_EQ(assigned.srcUser, "joe");
}

TEST(Opts, SetterInterface) {
    // The object is used only through its public interface and is freed with Release, not delete.
    MirvoOpts* o = new MirvoOpts;
    MirvoOptsPublicApi* api = o;
    EXPECT_EQ(api->GetSelf(), api);
    // SetDebugMask returns the previous mask: 0 at first, then the 64 just set.
    EXPECT_EQ(api->SetDebugMask(64), 0);
    EXPECT_EQ(api->SetDebugMask(1), 64);
    // SetRefused(5) is rejected with -1 while SetIgnored(5) is accepted with 0. Provider mode 0
    // succeeds and 1 fails with -1.
    EXPECT_EQ(api->SetRefused(5), -1);
    EXPECT_EQ(api->SetIgnored(5), 0);
    EXPECT_EQ(api->SetProviderMode(0), 0);
    EXPECT_EQ(api->SetProviderMode(1), -1);
    EXPECT_EQ(api->SetProviderModeAlt(0x102), -2);
    const double llh[3] = {52.5, 13.4, 40.0};
    EXPECT_EQ(api->SetRfixPos(llh), 0);
    EXPECT_EQ(o->rfixPos[2], 40.0);
    EXPECT_EQ(api->SetReconnectInterval(7), 0);
    EXPECT_EQ(o->reconnectInterval, 7.0);
    // A null GGA address is accepted and stored as empty.
    EXPECT_EQ(api->SetGgaInputAddr(nullptr), 0);
    EXPECT_EQ(o->ggaInputAddr, "");
    // Mode selector.
    EXPECT_EQ(api->SetMode(nullptr), -1);
    // SetMode rejects null and the two named modes with -1 and an unknown name with -10. The mode
    // name stays GENERIC in those cases, and an empty name is accepted and stored.
    EXPECT_EQ(api->SetMode("ZEPHRA"), -1);
    EXPECT_EQ(api->SetMode("HALDRIC_NET"), -1);
    EXPECT_EQ(api->SetMode("other"), -10);
    EXPECT_STREQ(api->GetModeName(), "GENERIC");
    EXPECT_EQ(api->SetMode(""), 0);
    EXPECT_STREQ(api->GetModeName(), "");
    // Release ends the object's life, so neither o nor api may be used afterwards.
    api->Release();
}

// One row per option row: the argument, the exit code (-1: go on), a check.
TEST(CmdLine, OptionTable) {
    using Check = std::function<bool(const MirvoOpts&, const MainSettings&)>;
    // A row holds the arguments, the expected return code, an optional check of the parsed state
    // and a text that stderr must contain.
    struct Case {
        std::vector<std::string> args;
        int rc;
        Check check;
        const char* stderrHas;
    };
    // Indexed sources grow their list to index + 1 with earlier entries empty, so -z12 gives 13.
    // Channels above 99 are rejected with nothing stored. Numbers that are not whole or do not fit
    // an int end the pass with 1. -mina stores its value negated. +move turns 2.5 into 3, -3 into
    // 0 and 1e300 into 2147483647.
    const std::vector<Case> cases = {
        {{"-H"}, -1, [](auto&, auto& m) { return !m.installSignalHandlers; }, ""},
        {{"-pid=12", "-sid7"}, -1, [](auto& o, auto&) { return o.pid == 12 && o.sid == 7; }, ""},
        {{"-IA=2"}, -1, [](auto& o, auto&) { return o.ionoAiding == 2; }, "DBG: iono-ading enabled, mode 2\n"},
        {{"-IPF=1"}, -1, [](auto& o, auto&) { return o.ionoFilter == 1; }, "DBG: iono filter enabled, mode 1\n"},
        {{"-insecure"}, -1, [](auto& o, auto&) { return o.insecure == 1 && o.ggaInputAddr.empty(); }, ""},
        {{"-ixyz"}, -1, [](auto& o, auto&) { return o.ggaInputAddr == "xyz"; }, "DBG: GGA source is xyz\n"},
        {{"-baud=9600", "-rtscts"}, -1, [](auto& o, auto&) { return o.baud == 9600 && o.rtsCts == 2; }, ""},
        {{"-zid=STREAM"}, -1, [](auto& o, auto&) { return o.streamName == "STREAM"; }, ""},
        {{"-meta_dr", "-meta_dw", "-meta_dis", "-meta_co", "-meta_ns"},
         -1,
         [](auto& o, auto&) {
             // The five -meta_ switches set their own flags and leave metaEnabled off.
             return o.metaNoRead && o.metaNoWrite && o.metaDiscard && o.metaCoalesce && o.metaGeneralOnly &&
                    !o.metaEnabled;
         },
         "DBG: disabling writinig TESK metadata to file storage\n"},
        {{"-meta"}, -1, [](auto& o, auto& m) { return o.metaEnabled && m.metaDir.empty(); }, ""},
        {{"-meta=/var/x"}, -1, [](auto& o, auto& m) { return o.metaEnabled && m.metaDir == "/var/x"; }, ""},
        {{"-metax"}, -1, [](auto& o, auto&) { return !o.metaEnabled; }, "ERROR: errorneous '-meta' option: -metax\n"},
        {{"-tmp=/t"}, -1, [](auto&, auto& m) { return m.tmpDir == "/t"; }, ""},
        {{"-tmp"}, -1, [](auto&, auto& m) { return m.tmpDir == "/tmp"; }, "ERROR: errorneous '-tmp' option: -tmp\n"},
        {{"-zephra", "-zephrassr3"}, -1, [](auto& o, auto&) { return o.zephraSsr3 && !o.teskInput; }, ""},
        {{"-z=host:2101", "-z1=host2:2102"},
         -1,
         [](auto& o, auto& m) {
             // -z without an index fills source 0 and -z1 fills source 1, giving two entries.
             return o.teskInput && m.teskSources.size() == 2 && m.teskSources[1].address == "host2:2102";
         },
         "DBG: TESK source #1 is host2:2102\n"},
        {{"-z12=host3:2103"},
         -1,
         [](auto&, auto& m) {
             // Only source 12 was given, so entries 0 to 11 exist with empty addresses.
             return m.teskSources.size() == 13 && m.teskSources[0].address.empty() &&
                    m.teskSources[12].address == "host3:2103";
         },
         ""},
        {{"-z"}, -1, [](auto& o, auto& m) { return o.teskInput && m.teskSources.empty(); }, ""},
        {{"-z3x"}, -1, [](auto& o, auto&) { return !o.teskInput; }, "ERROR: errorneous '-z' option: -z3x\n"},
        // Channels are limited to 0..99.
        {{"-z4000000000=h:1"},
         -1,
         [](auto& o, auto& m) { return !o.teskInput && m.teskSources.empty(); },
         "ERROR: errorneous '-z' option: -z4000000000=h:1\n"},
        {{"-z99=h:1"}, -1, [](auto&, auto& m) { return m.teskSources.size() == 100; }, ""},
        {{"-eph=e:1", "-eph2=e:2"},
         -1,
         [](auto&, auto& m) { return m.ephSources.size() == 3 && m.ephSources[2].address == "e:2"; },
         "DBG: Ephemeris source #2 is e:2\n"},
        {{"-eph"}, -1, [](auto&, auto& m) { return m.ephSources.empty(); }, "ERROR: errorneous '-eph' option: -eph\n"},
        {{"-eph100=x"},
         -1,
         [](auto&, auto& m) { return m.ephSources.empty(); },
         "ERROR: errorneous '-eph' option: -eph100=x\n"},
        {{"-nv=1"}, -1, [](auto& o, auto&) { return o.ntripVersion == 1; }, ""},
        {{"-N=MOUNT"},
         -1,
         [](auto&, auto& m) {
             // -N without an index describes TESK source 0. A mountpoint with no comma leaves user
             // and password empty.
             auto& s = m.teskSources[0];
             return s.mountpoint == "MOUNT" && s.user.empty() && s.password.empty();
         },
         "DBG: TESK NTRIP #0 mp:MOUNT, u:\n"},
        {{"-N=MOUNT,joe"},
         -1,
         [](auto&, auto& m) { return m.teskSources[0].user == "joe" && m.teskSources[0].password.empty(); },
         ""},
        {{"-N1=MOUNT,:pw"},
         -1,
         [](auto&, auto& m) {
             // After the comma, the text before the colon is the user and the text after it the
             // password, so ",:pw" gives an empty user.
             auto& s = m.teskSources[1];
             return s.user.empty() && s.password == "pw";
         },
         ""},
        {{"-NE2=EPH,u:p:q"},
         -1,
         [](auto&, auto& m) {
             // The split is at the first colon, so "u:p:q" yields user "u" and password "p:q". -NE
             // fills an ephemeris source, not a TESK source.
             auto& s = m.ephSources[2];
             return s.mountpoint == "EPH" && s.user == "u" && s.password == "p:q";
         },
         "DBG: Ephemeris NTRIP mp:EPH, u:u\n"},
        {{"-NX"}, -1, [](auto&, auto& m) { return m.teskSources.empty(); }, "ERROR: errorneous option: -NX\n"},
        {{"-N123=M"}, -1, [](auto&, auto& m) { return m.teskSources.empty(); }, "ERROR: errorneous option: -N123=M\n"},
        {{"-MC1=239.1.1.1,10.0.0.1"},
         -1,
         [](auto&, auto& m) {
             return m.teskSources[1].mcGroup == "239.1.1.1" && m.teskSources[1].mcInterface == "10.0.0.1";
         },
         "DBG: will join Multicast Group 239.1.1.1\n     on interface 10.0.0.1\n"},
        {{"-MC=239.1.1.1,"}, -1, [](auto&, auto& m) { return m.teskSources[0].mcInterface.empty(); }, ""},
        {{"-MC"}, -1, [](auto&, auto&) { return true; }, "ERROR: errorneous '-MC' option: -MC\n"},
        {{"-edb=/db"},
         -1,
         [](auto& o, auto&) { return o.ephDbPath == "/db"; },
         "DBG: kx_eph_db database path is /db\n"},
        {{"-dbcz=2.5", "-dbce3"}, -1, [](auto& o, auto&) { return o.dbcz == 2.5 && o.dbce == 3.0; }, ""},
        {{"-glo=ABC"},
         -1,
         [](auto& o, auto&) { return o.gloBiasClass == "ABC"; },
         "INFO: will adjust output for GLONASS bias class: 'ABC'\n"},
        {{"-glo=?", "-bogus"}, 0, nullptr, ""},
        {{"-g", "-dis-GPS", "-dis-BDS", "-dis-GAL"},
         -1,
         [](auto& o, auto&) { return o.disGlo && o.disGps && o.disBds && o.disGal; },
         ""},
        {{"-dis-GLO", "-en-QZSS"}, -1, [](auto& o, auto&) { return o.disGlo && !o.disQzs; }, ""},
        {{"-dis-IG=3", "-dis-TG"},
         -1,
         [](auto& o, auto&) { return o.disIGId == 3 && !o.disIG && o.disTG && o.disTGId == -1; },
         ""},
        {{"-onoff=60", "-ont", "-oss=2102"},
         -1,
         [](auto& o, auto&) {
             // Together these three leave RTCM output enabled with no output address. The
             // precedence table shows that -onoff or -ont alone does not enable it.
             return o.onoffPeriod == 60 && o.fakeNtripServer && o.ossPort == 2102 && o.rtcmEnabled &&
                    o.rtcmOutputAddr.empty();
         },
         ""},
        {{"-o=-"}, -1, [](auto& o, auto&) { return o.rtcmOutputAddr == "-" && o.rtcmEnabled; }, ""},
        {{"+syst", "-sn=db.sdb"},
         -1,
         [](auto& o, auto&) { return o.systemTime && o.sdbName == "db.sdb" && !o.sdbNameIsDefault; },
         ""},
        {{"-dly"}, -1, [](auto&, auto& m) { return m.startDelay == 0.0; }, ""},
        {{"-dly=2.55", "-uptime=30"},
         -1,
         [](auto&, auto& m) { return m.startDelay == 2.55 && m.uptimeWait == 30.0; },
         ""},
        {{"-daemon", "+dLS=X", "+dLE", "+rctl=h:1", "-uci", "-mode=GENERIC"},
         -1,
         [](auto&, auto&) { return true; },
         ""},
        {{"-debug=64", "-quiet"}, -1, [](auto& o, auto&) { return o.debugMask == 64 && o.quiet; }, ""},
        {{"-debug=1.5"}, 1, nullptr, "ERROR: argument '-debug=1.5': convToInt(\"1.5\")\n"},
        {{"-pid=99999999999"}, 1, nullptr, "ERROR: argument '-pid=99999999999': convToInt(\"99999999999\")\n"},
        {{"-dis-TG=5", "-dis-IG"},
         -1,
         [](auto& o, auto&) { return o.disTGId == 5 && !o.disTG && o.disIG && o.disIGId == -1; },
         ""},
        {{"-dgp=VRS1"}, -1, [](auto& o, auto&) { return o.dgpName == "VRS1" && o.dgpEnabled; }, ""},
        {{"-dgp"}, 1, nullptr, "usage error: option '-dgp' requires NAME argument\n"},
        {{"-sm", "-nokxip", "-C"},
         -1,
         [](auto& o, auto&) { return o.sharedEph && !o.kxIpEnabled && !o.connectMain; },
         ""},
        {{"-rtcm", "-rtcmid=12", "-rtcmres"},
         -1,
         [](auto& o, auto&) { return o.rtcmEnabled && !o.rtcmMsm && o.rtcmStationId == 12 && o.rtcmResiduals; },
         ""},
        {{"-rtcmmsm"}, -1, [](auto& o, auto&) { return o.rtcmEnabled && o.rtcmMsm; }, ""},
        {{"-1029dbg=3"}, -1, [](auto& o, auto&) { return o.dbg1029 == 3; }, ""},
        {{"-ssrdatum=ITRF2020", "-refdatum=ETRF2000", "-datumdef=d.txt"},
         -1,
         [](auto& o, auto&) {
             // Setting the reference datum also raises refDatumSet.
             return o.ssrDatum == "ITRF2020" && o.refDatum == "ETRF2000" && o.refDatumSet && o.datumDefFile == "d.txt";
         },
         ""},
        {{"-ssrdatum"}, 1, nullptr, "usage error: option '-ssrdatum' requires NAME argument\n"},
        {{"-refdatum="}, 1, nullptr, "usage error: option '-refdatum' requires NAME argument\n"},
        {{"-datumdef"}, 1, nullptr, "usage error: option '-datumdef' requires filename argument\n"},
        {{"-OL=/data/coast.blq"}, -1, [](auto& o, auto&) { return o.oceanLoadingFile == "/data/coast.blq"; }, ""},
        {{"-OL"}, 1, nullptr, "usage error: option '-OL' requires filename argument\n"},
        {{"-OL=" + std::string(512, 'x')},
         1,
         nullptr,
         "usage error: option '-OL' file name longer than 511 characters\n"},
        {{"-atx_sv_0=a.atx"}, -1, [](auto& o, auto&) { return o.svAtxMode == 1 && o.svAtxFile == "a.atx"; }, ""},
        {{"-ATX_SV"}, -1, [](auto& o, auto&) { return o.svAtxMode == 2 && o.svAtxFile.empty(); }, ""},
        {{"-atx_svx"}, 1, nullptr, "usage error: option '-atx_sv'\n"},
        {{"-atx_sv_0x"}, 1, nullptr, "usage error: option '-atx_sv_0'\n"},
        {{"-rfix=52.5,13.4,40"},
         -1,
         [](auto& o, auto&) {
             // Exactly three comma-separated numbers are required, and two or four end the pass
             // with 1.
             return o.rfixSet && o.rfixPos[0] == 52.5 && o.rfixPos[1] == 13.4 && o.rfixPos[2] == 40.0;
         },
         ""},
        {{"-rfix=52.5,13.4"}, 1, nullptr, "usage error: option '-rfix' requires lat,lon,hgt args\n"},
        {{"-rfix=52.5,13.4,40,1"}, 1, nullptr, "usage error: option '-rfix' requires lat,lon,hgt args\n"},
        {{"-ri=0.5", "-ro0.3", "-re=2"},
         -1,
         [](auto& o, auto&) { return o.ri == 0.5 && o.ro == 0.3 && o.re == 2.0; },
         ""},
        {{"-ri0.5"}, -1, [](auto& o, auto&) { return o.ri == 0.5; }, ""},
        {{"-ri=abc"}, 1, nullptr, "ERROR: argument '-ri=abc': convToDouble(\"abc\")\n"},
        {{"-ri=1.5x"}, 1, nullptr, "ERROR: argument '-ri=1.5x': convToDouble(\"1.5x\")\n"},
        {{"-ri"}, 1, nullptr, "ERROR: argument '-ri': convToDouble(\"\")\n"},
        {{"-maxa=60", "-mina=2", "-minsv=4"},
         -1,
         [](auto& o, auto&) { return o.maxa == 60.0 && o.minaNeg == -2.0 && o.minsv == 4; },
         ""},
        {{"-rdist=50", "-rupd=30", "-VRS=500"},
         -1,
         [](auto& o, auto&) { return o.rdist == 50.0 && o.rupd == 30.0 && o.movingVrsDist == 500.0; },
         ""},
        {{"-dnb", "-unfix_sv", "-always_ph", "-prof"},
         -1,
         [](auto& o, auto&) { return o.dnb && o.unfixSv && o.alwaysPhase && o.prof; },
         ""},
        {{"-creq"}, 1, nullptr, "usage error: option '-creq' requires integer argument > 0\n"},
        {{"-creq="}, 1, nullptr, "usage error: option '-creq' requires integer argument > 0\n"},
        {{"-cdis"}, 1, nullptr, "usage error: option '-cdis' requires integer argument > 0\n"},
        {{"-creq=0x10"}, 1, nullptr, "ERROR: argument '-creq=0x10': convToInt(\"0x10\")\n"},
        {{"-creq=16", "-cdis=255"}, -1, [](auto& o, auto&) { return o.creq == 16 && o.cdis == 255; }, ""},
        {{"-ptides=1", "-tropo=3"}, -1, [](auto& o, auto&) { return o.ptides == 1 && o.tropoModel == 3; }, ""},
        {{"-ptides"}, 1, nullptr, "usage error: option '-ptides' requires integer argument\n"},
        {{"-tropo="}, 1, nullptr, "usage error: option '-tropo' requires integer argument\n"},
        {{"-n=RX1"}, -1, [](auto& o, auto&) { return o.rcvrId == "RX1"; }, ""},
        {{"+dPOS"}, -1, [](auto& o, auto&) { return o.posLogName == "MIRV"; }, ""},
        {{"+dPOS=ROV"}, -1, [](auto& o, auto&) { return o.posLogName == "ROV"; }, ""},
        {{"+move=-3"}, -1, [](auto& o, auto&) { return o.moveSpeed == 0; }, ""},
        {{"+move=2.5"}, -1, [](auto& o, auto&) { return o.moveSpeed == 3; }, ""},
        {{"+move=1e300"}, -1, [](auto& o, auto&) { return o.moveSpeed == 2147483647; }, ""},
        // Interpolation options reach the generator block.
        {{"-TI,O=2", "-ms7", "+md=30"},
         -1,
         [](auto& o, auto&) {
             // The main table has no row for these, so they reach the interpolation parser. It
             // sets order 2, seven minimum fixed satellites and a 30 km limit stored as 30000 m.
             return o.kxmvoOptions->tropo_order == 2 && o.kxmvoOptions->tropo_min_fixed_sv == 7 &&
                    o.kxmvoOptions->tropo_max_dist == 30000.0;
         },
         ""},
        {{"-msx"}, -1, [](auto&, auto&) { return true; }, "Invalid -ms Option: -msx (ignored!)\n"},
    };
    // Each row parses on a fresh ArgRun, so nothing carries between rows.
    for (const auto& c : cases) {
        ArgRun r(c.args);
        // On failure the first argument and both captured streams are shown.
        EXPECT_EQ(r.rc, c.rc) << c.args[0] << "\n" << r.err << r.out;
        if (c.check) {
            EXPECT_TRUE(c.check(r.opts, r.main)) << c.args[0];
        }
        // An empty stderrHas is found at position 0 of any string, so such rows place no demand on
        // stderr.
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

// Arguments that more than one option text could take: the first row in the
// table's order wins, a whole-argument row takes only its exact text, and
// what no row takes goes to the interpolation options.
TEST(CmdLine, PrecedenceOfOverlappingOptions) {
    using Check = std::function<bool(const MirvoOpts&, const MainSettings&)>;
    // A single argument is parsed alone, to show which option claims it.
    struct Case {
        const char* arg;
        int rc;
        Check sets;  // what the argument set, and that its rivals stayed untouched
        const char* stderrHas;
    };
    // The check lambdas compare against these default-constructed options to show that a rival
    // field kept its default.
    const MirvoOpts d;  // defaults
    // A prefix-only match hands the rest to a shorter option. "-insecurex" is not the exact
    // "-insecure", so -i takes "nsecurex" as GGA address. Likewise "-nokxipx" gives receiver id
    // "okxipx", "-ontx" output address "ntx" and "-glox" bias class "x". When no shorter option
    // takes the text, as with "-gx", "-smx" or "-rtcmx", the pass ends with 1.
    const std::vector<Case> cases = {
        {"-insecure", -1, [](auto& o, auto&) { return o.insecure == 1 && o.ggaInputAddr.empty(); }, ""},
        {"-insecurex", -1, [](auto& o, auto&) { return o.ggaInputAddr == "nsecurex" && !o.insecure; }, ""},
        {"-IPF=1", -1, [](auto& o, auto&) { return o.ionoFilter == 1 && !o.ionoAiding; }, ""},
        {"-II,O=2", -1, [](auto& o, auto&) { return o.kxmvoOptions->iono_order == 2 && o.ggaInputAddr.empty(); }, ""},
        {"-Hx", 1, [](auto&, auto& m) { return m.installSignalHandlers; }, ""},
        {"-zid=S", -1, [](auto& o, auto&) { return o.streamName == "S" && !o.teskInput; }, ""},
        {"-zidx", -1, [](auto& o, auto&) { return o.streamName.empty() && !o.teskInput; },
         "ERROR: errorneous '-z' option: -zidx\n"},
        {"-zephra", -1, [](auto& o, auto&) { return !o.teskInput && !o.zephraSsr3; }, ""},
        {"-zephrassr3", -1, [](auto& o, auto&) { return o.zephraSsr3 && !o.teskInput; }, ""},
        {"-zephrax", -1, [](auto& o, auto&) { return !o.teskInput && !o.zephraSsr3; },
         "ERROR: errorneous '-z' option: -zephrax\n"},
        {"-meta_dr", -1, [](auto& o, auto&) { return o.metaNoRead && !o.metaEnabled; }, ""},
        {"-meta_drx", -1, [](auto& o, auto&) { return !o.metaNoRead && !o.metaEnabled; },
         "ERROR: errorneous '-meta' option: -meta_drx\n"},
        {"-nv=1", -1, [](auto& o, auto& m) { return o.ntripVersion == 1 && o.rcvrId.empty() && m.teskSources.empty(); },
         ""},
        {"-nokxip", -1, [](auto& o, auto&) { return !o.kxIpEnabled && o.rcvrId.empty(); }, ""},
        {"-nokxipx", -1, [](auto& o, auto&) { return o.kxIpEnabled && o.rcvrId == "okxipx"; }, ""},
        {"-NE=EPH", -1,
         [](auto&, auto& m) {
             // -NE fills ephemeris source 0 and leaves the TESK list empty, although both options
             // start with -N.
             return m.ephSources.size() == 1 && m.ephSources[0].mountpoint == "EPH" && m.teskSources.empty();
         },
         ""},
        {"-N=M", -1,
         [](auto& o, auto& m) { return m.teskSources.size() == 1 && m.ephSources.empty() && o.ntripVersion == 0; }, ""},
        {"-MACN=32", -1, [](auto& o, auto& m) { return o.kxmvoOptions->mac_aux_count == 32 && m.teskSources.empty(); },
         ""},
        {"-edb=/x", -1, [](auto& o, auto& m) { return o.ephDbPath == "/x" && m.ephSources.empty(); }, ""},
        {"-en-QZSS", -1, [](auto& o, auto& m) { return !o.disQzs && m.ephSources.empty(); }, ""},
        {"-g", -1, [&d](auto& o, auto&) { return o.disGlo && o.gloBiasClass == d.gloBiasClass; }, ""},
        {"-glox", -1, [](auto& o, auto&) { return o.gloBiasClass == "x" && !o.disGlo; }, ""},
        {"-gx", 1, [](auto& o, auto&) { return !o.disGlo; }, ""},
        {"-dis-GLOx", 1, [](auto& o, auto&) { return !o.disGlo; }, ""},
        {"-dis-IG5", -1, [](auto& o, auto&) { return o.disIG && o.disIGId == -1; }, ""},
        {"-onoff=5", -1,
         [](auto& o, auto&) { return o.onoffPeriod == 5 && o.rtcmOutputAddr.empty() && !o.rtcmEnabled; }, ""},
        {"-oss=2101", -1, [](auto& o, auto&) { return o.ossPort == 2101 && o.rtcmOutputAddr.empty(); }, ""},
        {"-ont", -1, [](auto& o, auto&) { return o.fakeNtripServer && !o.rtcmEnabled; }, ""},
        {"-ontx", -1, [](auto& o, auto&) { return o.rtcmOutputAddr == "ntx" && !o.fakeNtripServer; }, ""},
        {"-sm", -1, [&d](auto& o, auto&) { return o.sharedEph && o.sdbName == d.sdbName; }, ""},
        {"-smx", 1, [](auto& o, auto&) { return !o.sharedEph && o.sdbNameIsDefault; }, ""},
        {"-sn=x", -1, [](auto& o, auto&) { return o.sdbName == "x" && !o.sharedEph && !o.sdbNameIsDefault; }, ""},
        {"-daemon", -1, [](auto&, auto& m) { return m.startDelay == -1.0; }, ""},
        {"-debug=3", -1, [](auto& o, auto&) { return o.debugMask == 3 && o.dbcz == 0.0; }, ""},
        {"-dgp=X", -1, [](auto& o, auto&) { return o.dgpName == "X" && o.debugMask == 0; }, ""},
        {"-uci", -1, [](auto&, auto& m) { return m.uptimeWait == 0.0; }, ""},
        {"-uptime=3", -1, [](auto&, auto& m) { return m.uptimeWait == 3.0; }, ""},
        {"+dLEx", -1, [](auto& o, auto&) { return o.posLogName.empty(); }, ""},
        {"+dPOS=P", -1, [](auto& o, auto&) { return o.posLogName == "P"; }, ""},
        {"-rtcm", -1, [](auto& o, auto&) { return o.rtcmEnabled && !o.rtcmMsm && !o.rtcmResiduals; }, ""},
        {"-rtcmx", 1, [](auto& o, auto&) { return !o.rtcmEnabled; }, ""},
        {"-rtcmid=3", -1, [](auto& o, auto&) { return o.rtcmStationId == 3 && !o.rtcmEnabled; }, ""},
        {"-rtcmres", -1, [](auto& o, auto&) { return o.rtcmResiduals && !o.rtcmEnabled; }, ""},
        {"-mode=GENERIC", -1, [&d](auto& o, auto&) { return o.modeName == d.modeName; }, ""},
        {"-modex", 1, [](auto&, auto&) { return true; }, ""},
        {"-refdatum=R", -1, [&d](auto& o, auto&) { return o.refDatum == "R" && o.re == d.re; }, ""},
        {"-re=2", -1, [](auto& o, auto&) { return o.re == 2.0 && o.refDatum.empty(); }, ""},
        {"-atx_sv_0=f", -1, [](auto& o, auto&) { return o.svAtxMode == 1 && o.svAtxFile == "f"; }, ""},
        {"-atx_sv=f", -1, [](auto& o, auto&) { return o.svAtxMode == 2 && o.svAtxFile == "f"; }, ""},
        {"-atx_sv_1", 1, [](auto& o, auto&) { return o.svAtxMode == 0; }, "usage error: option '-atx_sv'\n"},
        {"-mina=2", -1, [&d](auto& o, auto&) { return o.minaNeg == -2.0 && o.minsv == d.minsv; }, ""},
        {"-minsv=3", -1, [&d](auto& o, auto&) { return o.minsv == 3 && o.minaNeg == d.minaNeg; }, ""},
        {"-ms7", -1, [&d](auto& o, auto&) { return o.kxmvoOptions->tropo_min_fixed_sv == 7 && o.minsv == d.minsv; },
         ""},
        {"-C", -1, [&d](auto& o, auto&) { return !o.connectMain && o.cdis == d.cdis; }, ""},
        {"-Cx", 1, [](auto& o, auto&) { return o.connectMain; }, ""},
        {"-pid=4", -1, [&d](auto& o, auto&) { return o.pid == 4 && o.ptides == d.ptides; }, ""},
        {"-prof", -1, [](auto& o, auto&) { return o.prof && o.pid == -1; }, ""},
        {"-tropo=3", -1, [](auto& o, auto& m) { return o.tropoModel == 3 && m.tmpDir == "/tmp"; }, ""},
    };
    // Every check runs even when the return code differs, so a wrong field shows alongside a wrong
    // code.
    for (const auto& c : cases) {
        ArgRun r({c.arg});
        EXPECT_EQ(r.rc, c.rc) << c.arg << "\n" << r.err << r.out;
        EXPECT_TRUE(c.sets(r.opts, r.main)) << c.arg;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.arg << ": " << r.err;
    }
}

TEST(CmdLine, UnknownAndRefusedArguments) {
    // These include unknown text, an interpolation option that parser rejects ("-TI,O=3", code 14)
    // and options it does not take at all ("-TI,WPR=2", "-II,M=1").
    for (const char* arg : {"-bogus", "-TI,O=3", "-TI,WPR=2", "-II,M=1"}) {
        ArgRun r({"-ri=2", arg, "-ro=5"});
        // A refused argument ends the pass with 1 and a message on stdout, not stderr.
        EXPECT_EQ(r.rc, 1) << arg;
        EXPECT_EQ(r.out, std::string("Invalid Option <") + arg + "> (ignored). Use -? for help.\n");
        EXPECT_EQ(r.opts.ri, 2.0);
        // -ri before the bad argument keeps its effect.
        EXPECT_EQ(r.opts.ro, 0.8);  // parsing stopped at the bad argument
    }
    ArgRun sr({"-creq=16", "-mina=2"});
    // -creq prints its mask in hexadecimal, so 16 shows as 10.
    EXPECT_EQ(sr.out, "SSR types required bitmask set to: 10\n");
}

TEST(CmdLine, UsageTextByteForByte) {
    // The golden usage text is read as raw bytes, and an empty read fails the test rather than
    // comparing against nothing.
    std::ifstream f(MIRVO_TEST_DIR "/usage_default.txt", std::ios::binary);
    std::stringstream golden;
    golden << f.rdbuf();
    ASSERT_FALSE(golden.str().empty());
    // "-?" prints usage and returns 0 at once, so the "-bogus" after it is never parsed.
    ArgRun r({"-?", "-bogus"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, golden.str());
    // Current values are shown; "-mina=2" shows 2.0.
    ArgRun v({"-ri=0.5", "-mina=2", "-IA=1", "-tmp=/var/tmp", "-?"});
    EXPECT_NE(v.out.find("  -ri=x.x      - output interval [0.5]\n"), std::string::npos);
    EXPECT_NE(v.out.find("validity) [2.0]\n"), std::string::npos);
    EXPECT_NE(v.out.find("mode [0|1|2], default is 1\n"), std::string::npos);
    EXPECT_NE(v.out.find("default is '/var/tmp'\n"), std::string::npos);
}

TEST(InterpOpts, CodesAndFields) {
    // taken counts the arguments the parser consumed (1 or 0). code is 0 on success, otherwise an
    // error number for that option.
    struct Case {
        const char* arg;
        int taken, code;
        std::function<bool(const KXMVO_Options&)> check;
    };
    // An out-of-range value sets a code and leaves the field at its default, so -TI,O=3 keeps
    // order 1. Kilometres are stored as metres: -MACD=2.5 gives 2500. -ms and +md never set a
    // code; bad input prints a report and keeps the default, while "-ms= 6x" reads 6.
    const std::vector<Case> cases = {
        {"-FKPM", 1, 0, [](auto& o) { return o.fkp_model == 1; }},
        {"-MACN=32", 1, 0, [](auto& o) { return o.mac_aux_count == 32; }},
        {"-MACN=33", 1, 36, [](auto& o) { return o.mac_aux_count == 0; }},
        {"-MACN=0", 1, 36, nullptr},
        // Beyond int: refused, not cut to 32 bits (4294967297 would read as 1).
        {"-MACN=4294967297", 1, 36, [](auto& o) { return o.mac_aux_count == 0; }},
        {"-TI,O=4294967297", 1, 14, [](auto& o) { return o.tropo_order == 1; }},
        {"-TI,WP=2147483648", 1, 18, [](auto& o) { return o.tropo_weight_power == 3; }},
        {"-TI,MB=-4294967295", 1, 27, [](auto& o) { return o.tropo_min_stations == 0; }},
        {"-II,MS=2147483647", 1, 0, [](auto& o) { return o.iono_min_fixed_sv == 2147483647; }},
        {"-MACD=2.5", 1, 0, [](auto& o) { return o.mac_max_dist == 2500.0; }},
        {"-MACD=0", 1, 37, nullptr},
        {"-MACM", 1, 0, [](auto& o) { return o.mac_mode == 1; }},
        {"-FKPR", 1, 0, [](auto& o) { return o.network_residuals == 0; }},
        {"-MACR", 1, 0, [](auto& o) { return o.network_residuals == 0; }},
        {"-TI,O=0", 1, 0, [](auto& o) { return o.tropo_order == 0; }},
        {"-TI,O=3", 1, 14, [](auto& o) { return o.tropo_order == 1; }},
        {"-TI,O=-1", 1, 14, nullptr},
        {"-II,O=2", 1, 0, [](auto& o) { return o.iono_order == 2; }},
        {"-II,O=5", 1, 15, nullptr},
        {"-TI,WS=0.5", 1, 0, [](auto& o) { return o.tropo_weight_scale == 0.5; }},
        {"-TI,WS=0", 1, 16, nullptr},
        {"-II,WS=-1", 1, 17, nullptr},
        {"-TI,WP=0", 1, 18, nullptr},
        {"-II,WP=2", 1, 0, [](auto& o) { return o.iono_weight_power == 2; }},
        {"-II,WP=0", 1, 19, nullptr},
        {"-TI,MS=0", 1, 20, nullptr},
        {"-II,MS=0", 1, 21, nullptr},
        {"-II,MS=3", 1, 0, [](auto& o) { return o.iono_min_fixed_sv == 3; }},
        {"-TI,MD=0", 1, 22, [](auto& o) { return o.tropo_max_dist == 500000.0; }},
        {"-TI,MD=25.5", 1, 0, [](auto& o) { return o.tropo_max_dist == 25500.0; }},
        {"-II,MD=0", 1, 23, nullptr},
        {"-TI,ND=0", 1, 24, nullptr},
        {"-II,ND=50", 1, 0, [](auto& o) { return o.iono_max_nearest_dist == 50000.0; }},
        {"-II,ND=-2", 1, 25, nullptr},
        {"-II,MR=0", 1, 26, [](auto& o) { return o.iono_min_fixed_sig == 2; }},
        {"-TI,MB=0", 1, 0, [](auto& o) { return o.tropo_min_stations == 0; }},
        {"-TI,MB=-1", 1, 27, nullptr},
        {"-II,MB=-1", 1, 28, nullptr},
        {"-ET,P=30", 1, 0, [](auto& o) { return o.max_prediction == 30.0; }},
        {"-ET,P=0", 1, 29, nullptr},
        {"-ms=7", 1, 0, [](auto& o) { return o.tropo_min_fixed_sv == 7; }},
        {"-ms7", 1, 0, [](auto& o) { return o.tropo_min_fixed_sv == 7; }},
        {"-msx", 1, 0, [](auto& o) { return o.tropo_min_fixed_sv == 4; }},
        {"-ms=4294967301", 1, 0, [](auto& o) { return o.tropo_min_fixed_sv == 4; }},
        {"-ms= 6x", 1, 0, [](auto& o) { return o.tropo_min_fixed_sv == 6; }},
        {"+md=30", 1, 0, [](auto& o) { return o.tropo_max_dist == 30000.0; }},
        {"+mdq", 1, 0, [](auto& o) { return o.tropo_max_dist == 500000.0; }},
        {"-RC", 1, 0, [](auto& o) { return o.residual_correction == 1; }},
        {"-TI,WPR=2", 0, 0, nullptr},
        {"-II,M=1", 0, 0, nullptr},
        {"-RCX", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        KXMVO_Options o;
        // Each row starts from the generator's own defaults, not from the options object's
        // adjusted block.
        KXMVOInitOptions(&o);
        // No row expects -5, so each row proves that the parser wrote code, even when it took
        // nothing.
        int code = -5;
        std::string report = Capture([&](std::FILE* f) {
            // The parser writes its reports to the stream it is given, and Capture collects them
            // for the -ms and +md checks.
            EXPECT_EQ(InterpolationOptionsParse(&o, "mirvo", 1, c.arg, &code, f), c.taken) << c.arg;
        });
        EXPECT_EQ(code, c.code) << c.arg;
        if (c.check) {
            EXPECT_TRUE(c.check(o)) << c.arg;
        }
        // A bad -ms value is still taken with code 0 and is only reported.
        if (std::string(c.arg) == "-msx") {
            EXPECT_EQ(report, "Invalid -ms Option: -msx (ignored!)\n");
        }
        // 4294967301 is refused and reported, not wrapped to 5, so the default 4 stays.
        if (std::string(c.arg) == "-ms=4294967301") {
            EXPECT_EQ(report, "Invalid -ms Option: -ms=4294967301 (ignored!)\n");
        }
        if (std::string(c.arg) == "+mdq") {
            EXPECT_EQ(report, "Invalid +md Option: +mdq (ignored!)\n");
        }
    }
}

TEST(InterpOpts, HelpShowsGeneratorDefaults) {
    const std::string help = Capture([](std::FILE* f) { EXPECT_EQ(InterpolationOptionsHelp(f, " "), 0); });
    // rfind from position 0 tests that the help text begins with this line.
    EXPECT_EQ(help.rfind("  -TI,O=n    - set Tropo Interpolation Order to n (0<=n<=2) [1]\n", 0), 0u);
    // The help shows generator defaults: 500 km for maximum station distance and 100 km for
    // nearest station distance.
    EXPECT_NE(help.find("max station distance [km] [500.000000]\n"), std::string::npos);
    EXPECT_NE(help.find("max nearest station distance [km] [100.000000]\n"), std::string::npos);
    // The help text must come to exactly 18 lines.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 18);
}
