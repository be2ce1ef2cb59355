// Runtime registry: singleton, threads, instances, observation controls,
// ephemeris collections, GPS time, rover position, sequence numbers, storage
// callback dispatch, leap-second file and the built-in antenna file.
#include <gtest/gtest.h>

#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/tlw_leapsec.h"
#include "leap_table_keeper.h"
#include "mirvo/mirvo_builtin.h"
#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_runtime.h"
#include "system/tlw_sys_thread.h"

using namespace mirvo;

namespace {

// Tick value the runtime reads once a test installs FakeTick through SetTickSource. Tests set it
// directly, so elapsed time is exact. The tests treat 3600000 ticks as an hour and 180000 as 180
// s, so one tick is one millisecond.
std::atomic<uint32_t> g_tick{1000000};
uint32_t FakeTick() { return g_tick.load(); }

// The runtime of one test: created through the singleton and released after.
struct RuntimeFixture : testing::Test {
    // The fixture's own reference to the singleton. SingletonHolder shows that a held copy keeps
    // the runtime alive after ReleaseInstance, so TearDown drops this reference before releasing.
    std::shared_ptr<MirvoRuntime> rt;
    void SetUp() override {
        // Creation and release print debug lines such as "DBG: new MirvoRuntime()". Capturing
        // stderr around them keeps that text out of the tests that compare stderr exactly.
        testing::internal::CaptureStderr();
        rt = MirvoRuntime::GetInstance(true);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        testing::internal::CaptureStderr();
        rt.reset();
        MirvoRuntime::ReleaseInstance();
        testing::internal::GetCapturedStderr();
    }
};

// A storage callback whose answers the test chooses.
struct FakeCb : MirvoNVRamCbApi {
    // Shared record of calls, one "tag:call" entry each, so tests can check the order in which the
    // runtime visits registered objects.
    std::string tag;
    std::vector<std::string>* log;
    int flags = 0;
    bool throwOnFlags = false;
    // Stored contents keyed as "area/name", for example "mvometa/leap-seconds.list".
    std::map<std::string, std::string> files;
    // Results the next call returns. Writes and commits succeed by default; Coalesce answers -1,
    // which DispatchOrderAndResults shows the runtime does not count as a failure.
    int writeResult = 0, commitResult = 0, coalesceResult = -1;
    int reads = 0;
    // When set, Release raises this flag before deleting the object. Tests use it to see that the
    // runtime released an object it created.
    bool* released = nullptr;
    // Flag byte of the most recent WriteFile; 0xFF until a write arrives.
    uint8_t lastFlag = 0xFF;

    FakeCb(std::string t, std::vector<std::string>* l) : tag(std::move(t)), log(l) {}
    // Deletes itself, so the object must be heap-allocated and must not be touched after Release.
    void Release() override {
        if (released) *released = true;
        delete this;
    }
    int GetApiVersion() override { return 1; }
    int GetFlags() override {
        if (throwOnFlags) throw std::runtime_error("flags");
        return flags;
    }
    // Follows the read contract the runtime relies on. A missing file returns 0 with length 0. A
    // buffer too small returns -1 but still reports the full size. So a query with a null buffer
    // and size 0 for the 11-byte "newer-data!" gives -1 with *length 11.
    int ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) override {
        ++reads;
        log->push_back(tag + ":read");
        *length = 0;
        auto it = files.find(std::string(area) + "/" + name);
        if (it == files.end()) return 0;
        *length = static_cast<int32_t>(it->second.size());
        if (it->second.size() > size) return -1;
        std::memcpy(buffer, it->second.data(), it->second.size());
        return 0;
    }
    // Stores the data only when writeResult is 0, so a failing write leaves the stored file
    // unchanged.
    int WriteFile(const char* area, const char* name, const void* data, uint32_t size, uint8_t flag) override {
        log->push_back(tag + ":write");
        lastFlag = flag;
        if (writeResult == 0) files[std::string(area) + "/" + name] = std::string(static_cast<const char*>(data), size);
        return writeResult;
    }
    int Commit(const char*, const char*) override {
        log->push_back(tag + ":commit");
        return commitResult;
    }
    int Coalesce(const char*, const char*, uint32_t, const char*) override {
        log->push_back(tag + ":coalesce");
        return coalesceResult;
    }
};

// Log and release flag for the wrapper that MakeWrapper builds. They are globals because the
// factory signature passes nothing but the object being wrapped.
std::vector<std::string>* g_wrapLog = nullptr;
bool g_wrapperReleased = false;
// Wrapper factory given to SetNVRamWrapperFactory. It ignores its argument and returns a new
// "wrap" object with flags 1, which logs to g_wrapLog and sets g_wrapperReleased on Release.
MirvoNVRamCbApi* MakeWrapper(MirvoNVRamCbApi*) {
    auto* w = new FakeCb("wrap", g_wrapLog);
    w->flags = 1;
    w->released = &g_wrapperReleased;
    return w;
}

// Hand-off between the test and one worker. The worker waits for registered, so its RemoveThread
// never runs before the test's AddThread for the same thread.
struct ThreadArg {
    MirvoRuntime* rt;
    std::atomic<bool> registered{false};
};

// Worker loop. It waits until registered, spins while the runtime is running, then unregisters its
// own thread id. JoinWaitThreads ends the running state, which lets the workers finish and be
// joined.
int WorkerBody(void* p) {
    auto* a = static_cast<ThreadArg*>(p);
    while (!a->registered.load()) TLWSleep(1);
    while (a->rt->IsRunning()) TLWSleep(2);
    a->rt->RemoveThread(TLWGetThreadId());
    return 0;
}

}  // namespace

// GetInstance(false) never creates a runtime; only GetInstance(true) does. ReleaseInstance drops
// the singleton's own reference, and the object lives on until the last copy goes.
TEST(Runtime, SingletonHolder) {
    EXPECT_FALSE(MirvoRuntime::GetInstance(false));
    testing::internal::CaptureStderr();
    auto a = MirvoRuntime::GetInstance(true);
    auto b = MirvoRuntime::GetInstance(false);
    EXPECT_EQ(a, b);
    MirvoRuntime::ReleaseInstance();
    EXPECT_FALSE(MirvoRuntime::GetInstance(false));
    EXPECT_TRUE(a->IsRunning());  // alive while a copy is held
    a.reset();
    b.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DBG: new MirvoRuntime()\n"), std::string::npos);
    EXPECT_NE(err.find("DBG: MirvoRuntime::ReleaseInstance()\n"), std::string::npos);
    EXPECT_NE(err.find("DBG: MirvoRuntime::~MirvoRuntime()\n"), std::string::npos);
}

// Three joinable workers with 128 KiB stacks are each registered before being let go.
// JoinWaitThreads(-1) must clear the running flag, join them all and print nothing containing
// "error".
TEST_F(RuntimeFixture, ThreadsRegisteredAndJoined) {
    std::vector<std::unique_ptr<ThreadArg>> args;
    for (int i = 0; i < 3; ++i) {
        args.push_back(std::make_unique<ThreadArg>());
        args.back()->rt = rt.get();
        const TLWThreadHandle h = TLWLibBeginThread(TLW_THREAD_JOINABLE, WorkerBody, 128 * 1024, args.back().get());
        ASSERT_NE(h, 0u);
        rt->AddThread(h, h, 1);
        args.back()->registered = true;
    }
    EXPECT_TRUE(rt->SetRunning(true));
    testing::internal::CaptureStderr();
    // The first line printed must be the join banner, which is why the position 0 is checked.
    EXPECT_EQ(rt->JoinWaitThreads(-1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("DBG: MirvoRuntime::JoinWaitThreads() ...\n"), 0u);
    EXPECT_FALSE(rt->IsRunning());
    EXPECT_EQ(err.find("error"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    // An unknown id is only reported as a warning on stderr; the call does not fail.
    rt->RemoveThread(424242);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: warning, bug, RemoveThread() on nonexistent tid 424242\n");
}

// A thread cannot join itself. While the caller's own entry holds a count of 1, JoinWaitThreads(0)
// returns 1; once RemoveThread drops the count to 0, it returns 0.
TEST_F(RuntimeFixture, JoinSkipsTheCallersOwnEntry) {
    const uint64_t self = TLWGetThreadId();
    rt->AddThread(self, self, 1);
    rt->AddThread(self, self, 1);  // again: the count stays 1
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->JoinWaitThreads(0), 1);
    testing::internal::GetCapturedStderr();
    rt->RemoveThread(self);  // keeps the entry with its handle, count 0
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->JoinWaitThreads(0), 0);
    testing::internal::GetCapturedStderr();
}

// Adding obj twice leaves two entries and gives it the later id. The ids run 1 and 2 for obj, then
// 3 for other. The null add makes no entry, since the returned list holds only obj and other.
TEST_F(RuntimeFixture, InstancesAndObservationControls) {
    auto obj = std::make_shared<MirvoInstanceObj>();
    auto other = std::make_shared<MirvoInstanceObj>();
    rt->AddInstance(obj);
    rt->AddInstance(obj);
    rt->AddInstance(other);
    rt->AddInstance(nullptr);
    EXPECT_EQ(obj->GetId(), 2);
    EXPECT_EQ(other->GetId(), 3);
    rt->RemoveInstance(obj);  // only the entry with id 1
    std::vector<std::shared_ptr<MirvoInstanceObj>> list{other};
    // GetInstanceList replaces the vector's earlier contents instead of appending to them: the
    // pre-filled {other} is gone and only the two registered entries come back.
    EXPECT_EQ(rt->GetInstanceList(&list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], obj);
    EXPECT_EQ(list[1], other);

    // With no controls registered a lookup yields null. A null name matches the control named "",
    // and an unregistered name yields null.
    EXPECT_FALSE(rt->FindObsCtl(nullptr));
    rt->AddObsCtl(std::make_shared<MirvoObsCtl>(0, 2, nullptr, nullptr, "b"));
    rt->AddObsCtl(std::make_shared<MirvoObsCtl>(0, 2, nullptr, nullptr, "a"));
    rt->AddObsCtl(std::make_shared<MirvoObsCtl>(0, 2, nullptr, nullptr, ""));
    EXPECT_EQ(rt->FindObsCtl(nullptr)->GetName(), "");
    EXPECT_EQ(rt->FindObsCtl("b")->GetName(), "b");
    EXPECT_FALSE(rt->FindObsCtl("c"));
}

// Each collection is created on first request and the same pointer is returned after. The
// runtime's own collection keeps 2 sets and the shared one keeps 4; the two are distinct objects.
TEST_F(RuntimeFixture, EphemerisCollectionsCreatedOnce) {
    Eph_Gnss_Ctls* own = rt->GetEphCtls();
    Eph_Gnss_Ctls* shared = rt->GetSharedEphCtls();
    ASSERT_TRUE(own);
    ASSERT_TRUE(shared);
    EXPECT_NE(own, shared);
    EXPECT_EQ(rt->GetEphCtls(), own);
    EXPECT_EQ(own->sets_kept, 2);
    EXPECT_EQ(shared->sets_kept, 4);
    EXPECT_STREQ(own->originator_proc, "mirvo");
}

// Worked case: the time is set at tick 0xFFFFFF00 to week 2300, second 604799.5. 1000 ticks later
// the tick has wrapped past zero, yet the elapsed 1000 ms still gives 604800.5 s, which normalises
// to week 2301, second 0.5. The stamp stays valid for 3600000 ticks inclusive.
TEST_F(RuntimeFixture, CurrentGpsTimeCarriedForwardAndVoidAfterAnHour) {
    rt->SetTickSource(FakeTick);
    GpsTime out;
    // Before any time has been set, the call fails and reports week -1.
    EXPECT_EQ(rt->GetCurrentGpsTime(&out), -1);
    EXPECT_EQ(out.week, -1);
    // t0 + 1000 overflows uint32 to 0x2E8. The runtime's age must be taken modulo 2^32 for this
    // test to pass.
    const uint32_t t0 = 0xFFFFFF00u;  // across the wrap of the tick
    g_tick = t0;
    const GpsTime set{2300, 604799.5};
    rt->SetCurrentGpsTime(&set);
    g_tick = t0 + 1000;
    ASSERT_EQ(rt->GetCurrentGpsTime(&out), 0);
    EXPECT_EQ(out.week, 2301);
    EXPECT_DOUBLE_EQ(out.sec, 0.5);
    const GpsTime none{-1, 5.0};
    rt->SetCurrentGpsTime(&none);  // ignored: the stamp stays
    g_tick = t0 + 3600000;
    EXPECT_EQ(rt->GetCurrentGpsTime(&out), 0);
    // One tick past the hour the stamp is void, and it stays void as more ticks pass.
    g_tick = t0 + 3600001;
    EXPECT_EQ(rt->GetCurrentGpsTime(&out), -1);
    g_tick = t0 + 3600002;
    EXPECT_EQ(rt->GetCurrentGpsTime(&out), -1);
    const GpsTime next{2400, 10.0};
    // A new valid time restores the stamp after it has gone void.
    rt->SetCurrentGpsTime(&next);
    EXPECT_EQ(rt->GetCurrentGpsTime(&out), 0);
    EXPECT_EQ(out.week, 2400);
}

TEST_F(RuntimeFixture, RoverPositionAndFreshness) {
    rt->SetTickSource(FakeTick);
    g_tick = 5000;
    GpsTime t;
    RoverPosRecord p;
    // Touching before any position has been set creates none: GetRoverPosition returns 1 and the
    // position is not fresh, even with no age limit.
    rt->TouchRoverPosition();
    EXPECT_EQ(rt->GetRoverPosition(&t, &p), 1);
    EXPECT_FALSE(rt->IsRoverPositionFresh(0));
    const GpsTime when{2300, 100.0};
    const RoverPosRecord where{0.8, 0.2, 300.0};
    rt->SetRoverPosition(&when, &where);
    ASSERT_EQ(rt->GetRoverPosition(&t, &p), 0);
    EXPECT_EQ(t.sec, 100.0);
    EXPECT_EQ(p.hgt, 300.0);
    // Freshness counts milliseconds since the last set or touch. 180000 ticks is exactly 180 s and
    // still fresh; 180001 is not.
    g_tick = 5000 + 180000;
    EXPECT_TRUE(rt->IsRoverPositionFresh(180));
    g_tick = 5000 + 180001;
    EXPECT_FALSE(rt->IsRoverPositionFresh(180));
    // A maximum age of 0 disables the age check once a position exists.
    EXPECT_TRUE(rt->IsRoverPositionFresh(0));
    // Touching restarts the age without a new position, so the 180 s window opens again.
    rt->TouchRoverPosition();
    EXPECT_TRUE(rt->IsRoverPositionFresh(180));
    EXPECT_EQ(rt->GetRoverPositionRc(), -1);
}

TEST_F(RuntimeFixture, SequenceNumbersWrap) {
    // Sequence numbers start at 1 and run to 4095, then restart at 1; 0 is never issued.
    for (int i = 1; i <= 4095; ++i) ASSERT_EQ(rt->NextMsgSeqNo(), i);
    EXPECT_EQ(rt->NextMsgSeqNo(), 1);
    EXPECT_EQ(rt->NextMsgSeqNo(), 2);
}

// With nothing registered, a read succeeds as an empty file and a write fails with -99. Commit and
// coalesce succeed as no-ops. Registering or unregistering a null object returns -1.
TEST_F(RuntimeFixture, DispatchWithoutCallbacks) {
    char buf[8];
    int32_t len = 7;
    EXPECT_EQ(rt->NVRamRead(0, "a", "n", buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(rt->NVRamWrite(0, "a", "n", "x", 1, 0), -99);
    EXPECT_EQ(rt->NVRamCommit(0, "a", "n"), 0);
    EXPECT_EQ(rt->NVRamCoalesce(0, "a", "", 100, "p"), 0);
    // Clearing reports the write's failure.
    testing::internal::CaptureStderr();
    // Null area and name default to the leap-second file, as the printed name shows.
    EXPECT_EQ(rt->ClearFile(nullptr, nullptr), -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: cleared file 'leap-seconds.list', rc=-99\n");
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, nullptr, nullptr, 0), -1);
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(nullptr), -1);
}

TEST_F(RuntimeFixture, DispatchOrderAndResults) {
    std::vector<std::string> log;
    auto* older = new FakeCb("older", &log);
    auto* newer = new FakeCb("newer", &log);
    older->files["mvometa/f"] = "older-data";
    testing::internal::CaptureStderr();
    // Each registration loads the leap-second file through the new object. newer registered twice
    // is counted once and read once.
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, older, nullptr, 0), 0);
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, newer, nullptr, 0), 0);
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, newer, nullptr, 0), 0);  // once only
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(newer->reads, 1);  // one leap-second load, not two
    EXPECT_EQ(rt->CountNVRamCbs(1), 2);

    // The newer object lacks the file; the older one answers.
    log.clear();
    char buf[64];
    int32_t len = 0;
    // Objects are asked newest first. An object that reports length 0 passes the request on to
    // older ones.
    EXPECT_EQ(rt->NVRamRead(0, "mvometa", "f", buf, sizeof buf, &len), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "older-data");
    EXPECT_EQ(log, (std::vector<std::string>{"newer:read", "older:read"}));
    // A size query with a null buffer; a too small buffer stops the search.
    newer->files["mvometa/f"] = "newer-data!";
    // newer now holds the 11-byte file and answers first. Its -1 for the missing buffer ends the
    // search with length 11 instead of falling through to older.
    EXPECT_EQ(rt->NVRamRead(0, "mvometa", "f", nullptr, 0, &len), -1);
    EXPECT_EQ(len, 11);
    // The first object that takes a write wins; otherwise the last failure.
    log.clear();
    newer->writeResult = -4;
    // Write with mode 1: newer fails with -4, older accepts, so the result is 0. With mode 0 and
    // both failing, the last failure, older's -20, is returned.
    EXPECT_EQ(rt->NVRamWrite(1, "mvometa", "w", "x", 1, 0), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"newer:write", "older:write"}));
    older->writeResult = -20;
    EXPECT_EQ(rt->NVRamWrite(0, "mvometa", "w", "x", 1, 0), -20);
    // Mode 2 gives the same -99 as a runtime with no callbacks at all.
    EXPECT_EQ(rt->NVRamWrite(2, "mvometa", "w", "x", 1, 0), -99);
    // Commits only reach objects that take part in them.
    log.clear();
    // Commit reaches neither of these objects and still returns 0.
    EXPECT_EQ(rt->NVRamCommit(0, "mvometa", "p"), 0);
    EXPECT_TRUE(log.empty());
    // Coalescing: -1 is no failure; another code is.
    EXPECT_EQ(rt->NVRamCoalesce(0, "mvometa", "", 100, "p"), 0);
    older->coalesceResult = -5;
    EXPECT_EQ(rt->NVRamCoalesce(0, "mvometa", "", 100, "p"), -5);

    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(newer), 0);
    // A second unregister of the same object returns -2 and prints the warning.
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(newer), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: UnregisterNVRamCbInterface() invalid arg\n");
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(older), 0);
    EXPECT_EQ(rt->CountNVRamCbs(0), 0);
    delete newer;
    delete older;
}

TEST_F(RuntimeFixture, WrapperEntryAndFailingQueries) {
    std::vector<std::string> log;
    // Without a factory of its own the runtime wraps into the write-back layer.
    auto* alone = new FakeCb("alone", &log);
    testing::internal::CaptureStderr();
    // Registering with last argument 1 and no factory installed counts the object under both modes
    // 1 and 2 and prints no warning.
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, alone, nullptr, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("WARNING"), std::string::npos);
    EXPECT_EQ(rt->CountNVRamCbs(1), 1);
    EXPECT_EQ(rt->CountNVRamCbs(2), 1);
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(alone), 0);
    EXPECT_EQ(rt->CountNVRamCbs(0), 0);
    delete alone;

    g_wrapLog = &log;
    g_wrapperReleased = false;
    rt->SetNVRamWrapperFactory(MakeWrapper);
    auto* plain = new FakeCb("plain", &log);
    plain->commitResult = -3;
    testing::internal::CaptureStderr();
    // With the factory installed, the wrapper and plain form two entries: count(0) is 2 while
    // modes 1 and 2 each count one. Reads go to the wrapper first, then to plain.
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, plain, nullptr, 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt->CountNVRamCbs(2), 1);
    EXPECT_EQ(rt->CountNVRamCbs(1), 1);
    EXPECT_EQ(rt->CountNVRamCbs(0), 2);
    log.clear();
    int32_t len = 0;
    char buf[4];
    rt->NVRamRead(0, "a", "n", buf, sizeof buf, &len);
    EXPECT_EQ(log, (std::vector<std::string>{"wrap:read", "plain:read"}));
    log.clear();
    // plain's commit would return -3, but only the wrapper is asked, so the result is 0.
    EXPECT_EQ(rt->NVRamCommit(0, "a", "p"), 0);  // only the wrapper commits
    EXPECT_EQ(log, (std::vector<std::string>{"wrap:commit"}));
    // An object that asks for the wrapper by its flags gets one too.
    auto* asks = new FakeCb("asks", &log);
    asks->flags = MirvoNVRamCbApi::kFlagWrapMe;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, asks, nullptr, 0), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt->CountNVRamCbs(2), 2);
    // Unregistering an object removes its wrapper with it.
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(plain), 0);
    EXPECT_TRUE(g_wrapperReleased);
    EXPECT_EQ(rt->CountNVRamCbs(0), 2);
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(asks), 0);
    EXPECT_EQ(rt->CountNVRamCbs(0), 0);
    delete plain;
    delete asks;

    auto* broken = new FakeCb("broken", &log);
    broken->throwOnFlags = true;
    testing::internal::CaptureStderr();
    // An exception from GetFlags is caught during registration. The call returns -98, prints the
    // error line and leaves no entry behind.
    EXPECT_EQ(rt->RegisterNVRamCbInterface(1, broken, nullptr, 0), -98);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: MirvoNVRamCbApi callback failed with exception\n");
    EXPECT_EQ(rt->CountNVRamCbs(0), 0);
    delete broken;
    g_wrapLog = nullptr;
}

TEST_F(RuntimeFixture, LeapSecondFileLoadedAndStored) {
    const LeapTableKeeper keep;
    std::vector<std::string> log;
    auto* store = new FakeCb("store", &log);
    // The table in use, exported, is not newer: success without a change.
    std::vector<char> text(4096);
    size_t len = 0;
    ASSERT_EQ(TLWLeapSec_ExportLsList(text.data(), text.size(), &len), 0);
    store->files["mvometa/leap-seconds.list"] = std::string(text.data(), len);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rt->RegisterNVRamCbInterface(1, store, nullptr, 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_NE(err.find("DBG: leapsecs from file not newer than table in use\n"), std::string::npos);

    // A list that expires later is installed on load.
    const std::string later = LeapSecListExpiringOn(2101, 6, 28);
    ASSERT_FALSE(later.empty());
    store->files["mvometa/leap-seconds.list"] = later;
    // Entry built by hand so that LoadLeapSecFile reads straight through store.
    MirvoRuntime::NVRamEntry entry{1, 1, 0, store, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->LoadLeapSecFile(&entry, nullptr, ""), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DBG: updated leapsecs from file\n"), std::string::npos) << err;
    int y = 0, m = 0, d = 0;
    TLWLeapSec_ExpiryDate(&y, &m, &d);
    EXPECT_EQ(y, 2101);

    // Stored back through the plain store with the caller's flag byte.
    store->files.clear();
    testing::internal::CaptureStderr();
    // The flag 0x101 arrives at the store as the byte 1: only the low 8 bits reach WriteFile's
    // uint8_t flag.
    EXPECT_EQ(rt->StoreLeapSecFile("", nullptr, 0x101), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DBG: writing file 'leap-seconds.list', rc=0\n");
    EXPECT_EQ(store->files["mvometa/leap-seconds.list"], later);
    EXPECT_EQ(store->lastFlag, 1);

    // Damaged text is reported, whatever its length up to 64 KiB; a longer
    // file is not read.
    for (const std::string& damaged : {std::string("#$ 1\n#@ 2\n"), std::string(5000, '#'), std::string(65536, '#')}) {
        store->files["mvometa/leap-seconds.list"] = damaged;
        testing::internal::CaptureStderr();
        EXPECT_NE(rt->LoadLeapSecFile(&entry, nullptr, nullptr), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: TLWLeapSec_UpdateFromLsList(), rc="),
                  std::string::npos)
            << damaged.size();
    }
    // The valid list is padded with '#' to exactly 65537 bytes. That is one byte over the limit,
    // so the file is refused with -1 before any parsing.
    store->files["mvometa/leap-seconds.list"] = later + std::string(65537 - later.size(), '#');
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->LoadLeapSecFile(&entry, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: leapsec file too large (65537 bytes, at most 65536), not read\n");

    // Clearing leaves an empty file.
    testing::internal::CaptureStderr();
    // Clearing writes empty contents rather than deleting the file.
    EXPECT_EQ(rt->ClearFile("mvometa", "leap-seconds.list"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->files["mvometa/leap-seconds.list"], "");
    EXPECT_EQ(rt->UnregisterNVRamCbInterfaceLocked(store), 0);
    delete store;
}

// The standard list as the IERS publishes it, with all its comments (more
// than 4 KiB; newer than the built-in table, its hash made anew), installs
// from the metadata directory.
TEST_F(RuntimeFixture, StandardLeapSecondListInstallsFromMetadataDirectory) {
    const LeapTableKeeper keep;
    // The list is read from the test data directory and must exceed 4096 bytes.
    std::ifstream in(std::string(MIRVO_TEST_DIR) + "/leap-seconds-2027.list", std::ios::binary);
    const std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(list.size(), 4096u);
    char tmpl[] = "/tmp/mirvo-leap-test-XXXXXX";
    // mkdtemp gives a private directory. The list is placed at meta/mvometa/leap-seconds.list,
    // where SetMetaDataDir loads it.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = std::filesystem::path(tmpl) / "meta";
    std::filesystem::create_directories(dir / "mvometa");
    std::ofstream(dir / "mvometa" / "leap-seconds.list", std::ios::binary) << list;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt->SetMetaDataDir(dir.c_str(), 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DBG: updated leapsecs from file\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    int y = 0, m = 0, d = 0;
    TLWLeapSec_ExpiryDate(&y, &m, &d);
    // The expiry date is packed as y*10000+m*100+d: 2027*10000 + 12*100 + 28 = 20271228.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20271228);
    // GPS minus UTC at week 2400 comes from the installed table.
    EXPECT_EQ(TLWLeapSec_GetGpsUtc(2400, 0.0), 18);
    std::filesystem::remove_all(tmpl);
}

TEST_F(RuntimeFixture, MetadataDirectoryWithPlainFiles) {
    char tmpl[] = "/tmp/mirvo-meta-test-XXXXXX";
    const std::string base = mkdtemp(tmpl);
    const std::string dir = base + "/meta";
    testing::internal::CaptureStderr();
    // The meta directory does not exist yet. SetMetaDataDir creates it with its mvometa and
    // .mvoprivate subdirectories and registers one file-system store under mode 1.
    EXPECT_EQ(rt->SetMetaDataDir(dir.c_str(), 0), 0);
    EXPECT_EQ(rt->SetMetaDataDir("/elsewhere", 0), 0);  // already set: nothing changes
    testing::internal::GetCapturedStderr();
    struct stat st;
    EXPECT_EQ(stat((dir + "/mvometa").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/.mvoprivate").c_str(), &st), 0);
    EXPECT_EQ(rt->CountNVRamCbs(1), 1);
    EXPECT_EQ(rt->NVRamWrite(1, "mvometa", "x.json", "{}", 2, 0), 0);
    char buf[8];
    int32_t len = 0;
    EXPECT_EQ(rt->NVRamRead(0, "mvometa", "x.json", buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, 2);
    // Names that would leave the directory are refused.
    EXPECT_NE(rt->NVRamWrite(1, "mvometa", "../../escape", "x", 1, 0), 0);
    EXPECT_NE(rt->NVRamWrite(1, "/tmp", "abs", "x", 1, 0), 0);
    EXPECT_NE(stat((dir + "/../escape").c_str(), &st), 0);
    // The runtime is released here, before the directory is removed, so TearDown's own reset has
    // nothing left to drop.
    rt.reset();
    testing::internal::CaptureStderr();
    MirvoRuntime::ReleaseInstance();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
}

TEST(PlainFiles, ReadWriteContract) {
    char tmpl[] = "/tmp/mirvo-nvram-test-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    MirvoNVRamFilesysImpl fs;
    testing::internal::CaptureStderr();
    // A missing directory gives -5 from SetPath while the warning prints rc=-10.
    EXPECT_EQ(fs.SetPath((dir + "/missing").c_str()), -5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: MirvoNVRamFilesysImpl::SetPath(" + dir + "/missing), rc=-10\n");
    EXPECT_EQ(fs.SetPath(dir.c_str()), 0);
    std::string path;
    EXPECT_TRUE(fs.BuildPath("mvometa", "x", &path));
    EXPECT_EQ(path, dir + "/mvometa/x");
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
    const std::string full(4096, 'z');
    // A file of exactly the buffer size, 4096 bytes, reads back whole.
    EXPECT_EQ(fs.WriteFile("a", "f", full.data(), 4096, 0), 0);
    std::vector<char> buf(4096);
    int32_t len = 0;
    EXPECT_EQ(fs.ReadFile("a", "f", buf.data(), 4096, &len), 0);
    EXPECT_EQ(len, 4096);
    const std::string more(4097, 'y');
    EXPECT_EQ(fs.WriteFile("a", "f", more.data(), 4097, 0), 0);
    // 4097 bytes do not fit the 4096-byte buffer. The call returns -1 with the full length and
    // leaves the buffer as it was.
    EXPECT_EQ(fs.ReadFile("a", "f", buf.data(), 4096, &len), -1);
    EXPECT_EQ(len, 4097);
    EXPECT_EQ(buf[0], 'z');  // untouched
    EXPECT_EQ(fs.ReadFile("a", "missing", buf.data(), 4096, &len), 0);
    EXPECT_EQ(len, 0);
    // A zero-length write with null data is accepted and reads back as length 0.
    EXPECT_EQ(fs.WriteFile("a", "f", nullptr, 0, 1), 0);
    EXPECT_EQ(fs.ReadFile("a", "f", nullptr, 0, &len), 0);
    EXPECT_EQ(len, 0);
    // An empty name or a climbing name fails a write with -1; a ".." area fails a read with -3.
    EXPECT_EQ(fs.WriteFile("a", "", "x", 1, 0), -1);
    EXPECT_EQ(fs.WriteFile("a", "../../x", "x", 1, 0), -1);
    EXPECT_EQ(fs.ReadFile("..", "x", buf.data(), 4096, &len), -3);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(RuntimeFixture, BuiltinFileExtractedOnceUnderTwoThreads) {
    std::string path = "x";
    // With no temporary directory set, the built-in file is reported as not available: return 0
    // with an empty path, not an error.
    EXPECT_EQ(rt->GetBuiltinSvAtxFile(&path), 0);  // no temporary directory
    EXPECT_EQ(path, "");

    std::ifstream fx(MIRVO_TEST_DIR "/sv_only_fixture.atx", std::ios::binary);
    std::stringstream ss;
    ss << fx.rdbuf();
    const std::string fixture = ss.str();
    // Sized to LZ4's worst-case bound, then shrunk to the bytes the compressor actually wrote.
    std::vector<uint8_t> frame(LZ4F_compressFrameBound(fixture.size(), nullptr));
    frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), fixture.data(), fixture.size(), nullptr));
    rt->SetBuiltinFiles(std::make_unique<BuiltinFiles>(frame.data(), frame.size()));

    char tmpl[] = "/tmp/mirvo-rt-builtin-XXXXXX";
    const std::string tmp = mkdtemp(tmpl);
    rt->SetTmpPath(tmp);
    std::string a, b;
    int ra = -5, rb = -5;
    // Two threads ask at the same time. Both must succeed and get the same path, so extraction
    // happens once.
    std::thread t1([&] { ra = rt->GetBuiltinSvAtxFile(&a); });
    std::thread t2([&] { rb = rt->GetBuiltinSvAtxFile(&b); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(a, b);
    ASSERT_FALSE(a.empty());
    // A private directory of the process, not a fixed name in the shared one.
    const std::string dir = a.substr(0, a.rfind('/'));
    EXPECT_EQ(dir.rfind(tmp + "/mirvo-", 0), 0u);
    EXPECT_EQ(a.substr(a.rfind('/') + 1), "igs20_sv_only_builtin.atx");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The extraction directory must be readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream out(a, std::ios::binary);
    std::stringstream os;
    os << out.rdbuf();
    EXPECT_EQ(os.str(), fixture);
    // The extraction goes with the runtime.
    rt.reset();
    testing::internal::CaptureStderr();
    MirvoRuntime::ReleaseInstance();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(stat(a.c_str(), &st), 0);
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(rmdir(tmp.c_str()), 0);
}

TEST_F(RuntimeFixture, BuiltinFileFailureIsKept) {
    // 64 bytes of 0xAB are not a valid frame, so extraction fails.
    const std::vector<uint8_t> junk(64, 0xAB);
    rt->SetBuiltinFiles(std::make_unique<BuiltinFiles>(junk.data(), junk.size()));
    char tmpl[] = "/tmp/mirvo-rt-builtin-XXXXXX";
    const std::string tmp = mkdtemp(tmpl);
    rt->SetTmpPath(tmp);
    std::string path;
    testing::internal::CaptureStderr();
    const int first = rt->GetBuiltinSvAtxFile(&path);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(first, 0);
    // The first failure is remembered: later calls return -1 without trying again and clear the
    // path.
    EXPECT_EQ(rt->GetBuiltinSvAtxFile(&path), -1);
    EXPECT_EQ(path, "");
    EXPECT_EQ(rmdir(tmp.c_str()), 0);  // nothing left behind
}

TEST_F(RuntimeFixture, NoBuiltinFileMeansNotAvailable) {
    // No built-in data counts as not available, the same as having no temporary directory: 0 with
    // an empty path.
    rt->SetBuiltinFiles(std::make_unique<BuiltinFiles>(nullptr, 0));
    rt->SetTmpPath("/tmp");
    std::string path = "x";
    EXPECT_EQ(rt->GetBuiltinSvAtxFile(&path), 0);
    EXPECT_EQ(path, "");
}
