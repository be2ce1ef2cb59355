// TlwParserLib and TlwRcvrMsg over rcvr_in.
#include "rtcm3/tlwparser_cpp.h"

#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include "system/tlw_sys_result.h"

namespace tlwparser_cpp {

namespace {

// Writes the failed call and its return code to standard error. It is used alone where the caller
// can carry on.
void report(const char* what, int rc) { std::cerr << "ERROR: " << what << "() failed, rc=" << rc << std::endl; }

// Reports the failure, then throws, for failures the caller cannot continue past.
[[noreturn]] void fail(const char* what, int rc) {
    report(what, rc);
    throw std::runtime_error(std::string(what) + "() failed");
}

// Recycles the blocks of the shared message objects (one block size: the
// object with its reference counts), so that taking frames in a steady
// stream allocates nothing.
class MsgBlockCache {
public:
    // Hands out a cached block only for the size fixed by the first accepted give. Any other size,
    // or an empty list, returns nullptr, so the allocator falls back to operator new.
    static void* take(size_t size) {
        std::lock_guard<std::mutex> g(mutex_);
        if (size != size_ || !free_) return nullptr;
        Node* n = free_;
        free_ = n->next;
        --count_;
        return n;
    }
    // False when the block does not belong in the cache.
    static bool give(void* p, size_t size) {
        std::lock_guard<std::mutex> g(mutex_);
        // The first block large enough to hold a Node fixes the single size the cache serves;
        // smaller blocks never fix it.
        if (size_ == 0 && size >= sizeof(Node)) size_ = size;
        // At most kMax (256) blocks are kept; any further block goes back to operator delete.
        if (size != size_ || count_ >= kMax) return false;
        // The freed block's own memory holds the list link, which is why it must be at least
        // sizeof(Node).
        free_ = new (p) Node{free_};
        ++count_;
        return true;
    }

private:
    struct Node {
        Node* next;
    };
    static constexpr int kMax = 256;
    static inline std::mutex mutex_;
    static inline Node* free_ = nullptr;
    static inline size_t size_ = 0;
    static inline int count_ = 0;
};

// Stateless allocator for allocate_shared. Single-object allocations go through MsgBlockCache and
// others go straight to the global heap. Having no state, every instance compares equal.
template <class T>
struct MsgAllocator {
    using value_type = T;
    MsgAllocator() = default;
    template <class U>
    MsgAllocator(const MsgAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n == 1)
            if (void* p = MsgBlockCache::take(sizeof(T))) return static_cast<T*>(p);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n == 1 && MsgBlockCache::give(p, sizeof(T))) return;
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const MsgAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const MsgAllocator<U>&) const {
        return false;
    }
};

}  // namespace

// Takes over the message: its contents are copied into msg_ and the caller's record is zeroed, so
// only this object releases it, in the destructor. The public fields mirror msg_, and frame points
// into its buffer.
TlwRcvrMsg::TlwRcvrMsg(KXRCVR_MSG& msg) : msg_(msg) {
    msg = KXRCVR_MSG{};
    protocol_id = msg_.protocol_id;
    msg_no = msg_.msg_no;
    sub_id = msg_.sub_id;
    frame_len = msg_.frame_len;
    frame = msg_.frame;
}

TlwRcvrMsg::~TlwRcvrMsg() { KXRCVR_MsgRelease(-1, &msg_); }

std::string TlwRcvrMsg::IdString() const {
    char buf[128];
    if (KXRCVR_MsgIdString(&msg_, buf, sizeof buf) == 0) return buf;
    // When the library cannot name the message, the id falls back to "msg_no:sub_id", e.g.
    // "1005:0".
    return boost::lexical_cast<std::string>(msg_no) + ":" + boost::lexical_cast<std::string>(sub_id);
}

// Construction throws if the input cannot be created; otherwise the queue is capped at
// kMaxQueuedMsgs.
TlwParserLib::TlwParserLib() {
    const int rc = KXRCVR_CreateInput(&handle_);
    if (rc != 0) fail("KXRCVR_CreateInput", rc);
    KXRCVR_SetMaxMsgs(handle_, kMaxQueuedMsgs);
}

TlwParserLib::~TlwParserLib() {
    if (handle_ != -1) KXRCVR_ReleaseInput(&handle_);
}

int TlwParserLib::StartProtocol(int32_t protocol_id) {
    const int rc = KXRCVR_StartProtocol(handle_, protocol_id);
    if (rc == 0) return 0;
    report("KXRCVR_StartProtocol", rc);
    // A failure is reported and returned as 1, not thrown.
    return 1;
}

void TlwParserLib::StopProtocol(int32_t protocol_id) { KXRCVR_StopProtocol(handle_, protocol_id); }

int TlwParserLib::FeedInput(const uint8_t* bytes, uint32_t count, int32_t wait_ms) {
    const int rc = KXRCVR_FeedInput(handle_, bytes, count, wait_ms);
    if (rc != 0) report("KXRCVR_FeedInput", rc);
    return rc;
}

int32_t TlwParserLib::MsgCount() {
    int32_t n = 0;
    const int rc = KXRCVR_MsgCount(handle_, &n, 0);
    if (rc != 0) fail("KXRCVR_MsgCount", rc);
    // A negative count from the library reads as 0.
    return n < 0 ? 0 : n;
}

int TlwParserLib::MsgFlush() {
    const int rc = KXRCVR_MsgFlush(handle_);
    if (rc != 0) fail("KXRCVR_MsgFlush", rc);
    return 0;
}

int TlwParserLib::MsgGet(boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const int32_t* wait_ms) {
    msg.reset();
    // A null wait pointer passes -1 as the wait.
    int32_t wait = wait_ms ? *wait_ms : -1;
    KXRCVR_MSG rec;
    const int rc = KXRCVR_MsgGet(handle_, &rec, &wait);
    // A timeout returns 1 with msg left empty; any other failure throws.
    if (rc == TLW_SYS_TIMEOUT) return 1;
    if (rc != 0) fail("KXRCVR_MsgGet", rc);
    try {
        msg = boost::allocate_shared<TlwRcvrMsg>(MsgAllocator<TlwRcvrMsg>(), rec);
    } catch (...) {
        // Allocation failed before any TlwRcvrMsg took ownership, so rec is still held here and is
        // released before rethrowing.
        KXRCVR_MsgRelease(-1, &rec);  // no memory for the message object
        throw;
    }
    return 0;
}

}  // namespace tlwparser_cpp
