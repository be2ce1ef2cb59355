// The runtime registry: run flag, threads, instances, observation controls,
// ephemeris collections, current GPS time, rover position, sequence numbers.
#include "mirvo/mirvo_runtime.h"

#include <cstdio>
#include <map>

#include "ephemeris/kx_eph_ctl.h"
#include "gnss_base/gnss_consts.h"
#include "mirvo/mirvo_builtin.h"
#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo_runtime_internal.h"
#include "system/tlw_sys_thread.h"

namespace mirvo {

namespace {

constexpr uint32_t kHourMs = 3600000;

// Function-local holder of the single runtime. GetInstance makes it lazily and ReleaseInstance
// drops this reference, so the object lives on while other shared_ptr copies remain.
std::shared_ptr<MirvoRuntime>& runtime_holder() {
    static std::shared_ptr<MirvoRuntime> holder;
    return holder;
}

}  // namespace

std::shared_ptr<MirvoRuntime> MirvoRuntime::GetInstance(bool create) {
    std::shared_ptr<MirvoRuntime>& h = runtime_holder();
    if (!h && create) h.reset(new MirvoRuntime());
    return h;
}

void MirvoRuntime::ReleaseInstance() {
    std::shared_ptr<MirvoRuntime>& h = runtime_holder();
    if (!h) return;
    std::fputs("DBG: MirvoRuntime::ReleaseInstance()\n", stderr);
    h.reset();
}

MirvoRuntime::MirvoRuntime() : in_(std::make_unique<MirvoRuntimeInternal>()) {
    in_->builtin = std::make_unique<BuiltinFiles>();
    const uint32_t now = Tick();
    // Both stamps start an hour back, so they already look an hour old until a GPS time or rover
    // position is set.
    in_->gpsTimeStamp = now - kHourMs;
    in_->roverStamp = now - kHourMs;
    std::fputs("DBG: new MirvoRuntime()\n", stderr);
}

// Unregisters the NVRAM callback before anything it could reach is freed. It then releases the
// shared and own ephemeris collections, the builtin extraction and the wrappers, and frees the
// internals last.
MirvoRuntime::~MirvoRuntime() {
    if (in_->metaStore) {
        UnregisterNVRamCbInterface(in_->metaStore.get());
        in_->metaStore.reset();
    }
    sharedEph_.reset();
    ownEph_.reset();
    RemoveBuiltinExtraction();
    // Wrappers belong to the runtime; the objects of callers are never freed.
    in_->ownedWrappers.clear();
    in_.reset();
    std::fputs("DBG: MirvoRuntime::~MirvoRuntime()\n", stderr);
}

// Uses the injected tick source when one is set, else the system millisecond tick. Ages are uint32
// differences, so now minus stamp stays right across a tick wrap.
uint32_t MirvoRuntime::Tick() const { return in_->tick ? in_->tick() : TLWGetTickMs(); }

void MirvoRuntime::SetTickSource(TickSource tick) {
    std::lock_guard<std::mutex> g(in_->lock);
    in_->tick = tick;
}

bool MirvoRuntime::IsRunning() {
    std::lock_guard<std::mutex> g(in_->lock);
    return in_->running;
}

bool MirvoRuntime::SetRunning(bool running) {
    std::lock_guard<std::mutex> g(in_->lock);
    const bool previous = in_->running;
    in_->running = running;
    return previous;
}

// A new id raises runningCount, while a repeated id only updates its handle. Threads that are not
// joinable are stored with handle 0.
void MirvoRuntime::AddThread(uint64_t id, uint64_t handle, int joinable) {
    std::lock_guard<std::mutex> g(in_->lock);
    auto it = in_->threads.find(id);
    if (it == in_->threads.end()) {
        ++in_->runningCount;
        in_->threads[id] = joinable ? handle : 0;
    } else {
        it->second = joinable ? handle : 0;
    }
}

void MirvoRuntime::RemoveThread(uint64_t id) {
    std::lock_guard<std::mutex> g(in_->lock);
    auto it = in_->threads.find(id);
    if (it == in_->threads.end()) {
        std::fprintf(stderr, "DBG: warning, bug, RemoveThread() on nonexistent tid %llu\n",
                     static_cast<unsigned long long>(id));
        return;
    }
    // Joinable entries stay in the map after the thread ends, so JoinWaitThreads can still join
    // them; only entries with handle 0 are erased.
    if (it->second == 0) in_->threads.erase(it);
    --in_->runningCount;
}

// Clears the run flag, then joins the joinable threads, waiting up to 500 ms per try. Afterwards
// it polls runningCount every 500 ms until it reaches zero or timeoutMs has passed, and returns
// the count still running.
int MirvoRuntime::JoinWaitThreads(int timeoutMs) {
    std::fputs("DBG: MirvoRuntime::JoinWaitThreads() ...\n", stderr);
    std::map<uint64_t, uint64_t> copy;
    {
        std::lock_guard<std::mutex> g(in_->lock);
        in_->running = false;
        copy = in_->threads;
    }
    const int step = timeoutMs < 500 ? timeoutMs : 500;
    const uint32_t start = Tick();
    const uint64_t own = TLWGetThreadId();
    auto erase = [this](uint64_t id) {
        std::lock_guard<std::mutex> g(in_->lock);
        in_->threads.erase(id);
    };
    while (!copy.empty()) {
        bool handled = false;
        for (const auto& [id, handle] : copy) {
            // Handle 0 cannot be joined, and a join on the calling thread would never return.
            if (handle == 0 || id == own) continue;
            int rc = TLWTryJoinThread(handle, nullptr);
            if (rc == TLW_SYS_RETRY) {
                rc = TLWJoinThreadTimeout(handle, step, nullptr);
                if (rc == TLW_SYS_RETRY) {
                    std::fprintf(stderr, "DBG: join thread timeout, tid=%llu\n", static_cast<unsigned long long>(id));
                    // A timed-out thread counts as handled, so the loop tries again on the next
                    // round.
                    handled = true;
                    continue;
                }
            }
            if (rc != 0)
                std::fprintf(stderr, "DBG: join thread error, tid=%llu, rc=%d\n", static_cast<unsigned long long>(id),
                             rc);
            // The entry is erased after a join error too, so it is not tried again.
            erase(id);
            handled = true;
        }
        const uint32_t elapsed = Tick() - start;
        // Ends when no thread was tried this round or the time is up; otherwise the map is re-read
        // to catch threads added meanwhile.
        if (!handled || elapsed > static_cast<uint32_t>(timeoutMs)) break;
        std::lock_guard<std::mutex> g(in_->lock);
        copy = in_->threads;
    }
    auto count = [this] {
        std::lock_guard<std::mutex> g(in_->lock);
        return in_->runningCount;
    };
    int n = count();
    while (n > 0) {
        if (Tick() - start > static_cast<uint32_t>(timeoutMs)) break;
        std::fputs("DBG: still waiting for threads to finish ...\n", stderr);
        TLWSleep(500);
        n = count();
    }
    return n;
}

void MirvoRuntime::AddInstance(const std::shared_ptr<MirvoInstanceObj>& obj) {
    if (!obj) return;
    std::lock_guard<std::mutex> g(in_->lock);
    // Ids start at 1 and count up under the lock; they are never reused.
    const uint32_t id = ++in_->lastInstanceId;
    obj->SetId(static_cast<int32_t>(id));
    in_->instances[id] = obj;
}

void MirvoRuntime::RemoveInstance(const std::shared_ptr<MirvoInstanceObj>& obj) {
    std::lock_guard<std::mutex> g(in_->lock);
    for (auto it = in_->instances.begin(); it != in_->instances.end(); ++it) {
        if (it->second == obj) {
            in_->instances.erase(it);
            return;
        }
    }
}

int MirvoRuntime::GetInstanceList(std::vector<std::shared_ptr<MirvoInstanceObj>>* out) {
    out->clear();
    std::lock_guard<std::mutex> g(in_->lock);
    for (const auto& [id, obj] : in_->instances) out->push_back(obj);
    return 0;
}

void MirvoRuntime::AddObsCtl(const std::shared_ptr<MirvoObsCtl>& ctl) {
    if (!ctl) return;
    std::lock_guard<std::mutex> g(in_->lock);
    // A control with the same name replaces the earlier one.
    in_->obsCtls[ctl->GetName()] = ctl;
}

std::shared_ptr<MirvoObsCtl> MirvoRuntime::FindObsCtl(const char* name) {
    std::lock_guard<std::mutex> g(in_->lock);
    // A null name returns the first control the container holds, or null when there are none.
    if (!name) return in_->obsCtls.empty() ? nullptr : in_->obsCtls.begin()->second;
    auto it = in_->obsCtls.find(name);
    return it == in_->obsCtls.end() ? nullptr : it->second;
}

void MirvoRuntime::EphCtlsFree::operator()(Eph_Gnss_Ctls* ctls) const {
    try {
        // Exceptions are caught here because this runs as a deleter, where one escaping a
        // destructor ends the process.
        kx_eph_gnss_free_ctls(&ctls);
    } catch (...) {
        std::fputs("ERROR: kx_eph_gnss_free_ctls() exception\n", stderr);
    }
}

Eph_Gnss_Ctls* MirvoRuntime::CreateEphCtls(EphCtlsPtr& slot, uint8_t mode) {
    std::lock_guard<std::mutex> g(ephLock_);
    Eph_Gnss_Ctls* made = nullptr;
    // Creates the collection once, under ephLock_. A failed creation leaves the slot empty and
    // returns null, and the next call tries again.
    if (!slot && kx_eph_gnss_new_ctls(&made, mode, "mirvo", "xxxx", 2) == 0) slot.reset(made);
    return slot.get();
}

Eph_Gnss_Ctls* MirvoRuntime::GetEphCtls() { return CreateEphCtls(ownEph_, 0); }

Eph_Gnss_Ctls* MirvoRuntime::GetSharedEphCtls() { return CreateEphCtls(sharedEph_, 1); }

void MirvoRuntime::SetCurrentGpsTime(const GpsTime* t) {
    // A null time or a negative week is ignored, and the old time is kept.
    if (!t || t->week < 0) return;
    const uint32_t now = Tick();
    std::lock_guard<std::mutex> g(in_->lock);
    in_->gpsTime = *t;
    in_->gpsTimeStamp = now;
}

int MirvoRuntime::GetCurrentGpsTime(GpsTime* out) {
    GpsTime result;
    const uint32_t now = Tick();
    {
        std::lock_guard<std::mutex> g(in_->lock);
        if (in_->gpsTime.week < 0) {
            if (out) *out = result;
            return -1;
        }
        // The stored time is advanced by its tick age: sec 100.0 stored 2500 ms ago reads 102.5.
        // After an hour the stored time is cleared and -1 returned.
        const uint32_t age = now - in_->gpsTimeStamp;
        if (age > kHourMs) {
            in_->gpsTime = GpsTime();
            if (out) *out = result;
            return -1;
        }
        result.week = in_->gpsTime.week;
        result.sec = in_->gpsTime.sec + age / 1000.0;
    }
    // Seconds that are not a number stay as they are.
    if (result.sec < 0 || result.sec >= GNSS_WEEK_SECONDS) result.Normalise();
    if (out) *out = result;
    return 0;
}

// time and pos must not be null; the stamp is taken before the lock.
void MirvoRuntime::SetRoverPosition(const GpsTime* time, const RoverPosRecord* pos) {
    const uint32_t now = Tick();
    std::lock_guard<std::mutex> g(in_->lock);
    in_->roverTime = *time;
    in_->roverPos = *pos;
    in_->roverStamp = now;
}

// Refreshes the stamp without changing the position, so IsRoverPositionFresh stays true.
void MirvoRuntime::TouchRoverPosition() {
    const uint32_t now = Tick();
    std::lock_guard<std::mutex> g(in_->lock);
    in_->roverStamp = now;
}

int MirvoRuntime::GetRoverPosition(GpsTime* time, RoverPosRecord* pos) {
    std::lock_guard<std::mutex> g(in_->lock);
    // Returns 1 when no position was ever set, leaving the outputs untouched.
    if (in_->roverTime.week < 0) return 1;
    if (time) *time = in_->roverTime;
    if (pos) *pos = in_->roverPos;
    return 0;
}

bool MirvoRuntime::IsRoverPositionFresh(double maxAgeSec) {
    const uint32_t now = Tick();
    std::lock_guard<std::mutex> g(in_->lock);
    if (in_->roverTime.week < 0) return false;
    // A maxAgeSec of 0 or less accepts any known position; 2.5 gives a limit of 2500 ms.
    if (maxAgeSec <= 0) return true;
    const double limit = std::trunc(maxAgeSec * 1000.0);
    return static_cast<double>(now - in_->roverStamp) <= limit;
}

int MirvoRuntime::GetRoverPositionRc() {
    std::lock_guard<std::mutex> g(in_->lock);
    (void)in_->roverPos;
    return -1;
}

int MirvoRuntime::NextMsgSeqNo() {
    std::lock_guard<std::mutex> g(in_->lock);
    // The counter stays in 0..4094 and the result in 1..4095: a counter of 4094 returns 4095 and
    // wraps to 0, so the next call returns 1.
    const int n = in_->seqCounter % 4095 + 1;
    in_->seqCounter = n % 4095;  // kept below 4095: the sequence never drifts
    return n;
}

}  // namespace mirvo
