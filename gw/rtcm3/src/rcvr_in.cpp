// rcvr_in inputs: the process-wide handle table, the two parser lists, the
// frame queue with its limit and events, and the feeding algorithm that keeps
// several frame hypotheses of a protocol alive at once.
//
// Every sync candidate a hunting parser finds starts a hypothesis, and a new
// hunting parser searches on right behind it, so a false sync costs nothing:
// when the hypothesis fails, the bytes behind its sync have been searched. The
// first hypothesis that completes a valid frame drops the hunting parsers and
// later hypotheses of its protocol and searches on behind its frame.
//
// Frames are never copied: the context that received a frame becomes the
// queue entry's and then the taker's, and the parser gets a fresh context.
// Contexts and entries are recycled through a small process-wide cache, so a
// steady stream needs no allocation per frame.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>

#include "rcvr_in_testing.h"
#include "rcvr_machine.h"
#include "system/kxm_heap.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

struct KXRCVR_PARSER {
    KXRCVR_CTX* ctx;     // null until first needed
    int64_t resume;      // offset in the current block to continue from
    int64_t proto_word;  // protocol id * 256
    KXRCVR_PARSER* next;
};

namespace {

constexpr int32_t kFirstHandle = 2000;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kUnlimited = 2147483647;
constexpr uint32_t kLongWaitMs = 2147483647u;

struct ParserList {
    KXRCVR_PARSER* head = nullptr;
    KXRCVR_PARSER* tail = nullptr;
};

struct Input {
    TLWLocalMutex lock;
    TLWHandle* frame_event = nullptr;
    TLWHandle* space_event = nullptr;
    ParserList hunting;                   // searching for a frame start
    ParserList in_frame;                  // inside, or behind, a frame
    KXRCVR_PARSER queue_head{};           // dummy head of the frame queue
    KXRCVR_PARSER* queue_tail = nullptr;  // == &queue_head when empty
    int64_t queue_count = 0;
    int64_t limit = kDefaultLimit;
    int64_t refused = 0;  // frames completed while the queue was full
    int feeder_waiting = 0;
    // Phase-2 position of a feeding call: the next hunting parser to run.
    bool phase2 = false;
    KXRCVR_PARSER* phase2_next = nullptr;
};

// Cache of free contexts and entries -------------------------------------

constexpr int kCtxCache = 64;
constexpr int kEntryCache = 256;

struct Cache {
    std::mutex mutex;
    KXRCVR_CTX* ctx[kCtxCache];
    int n_ctx = 0;
    KXRCVR_PARSER* entries = nullptr;
    int n_entries = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // lives until exit; never destroyed while in use
    return *c;
}

KXRCVR_CTX* ctx_new(KXRCVR_START_FN start) {
    KXRCVR_CTX* ctx = nullptr;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.n_ctx > 0) ctx = c.ctx[--c.n_ctx];
    }
    if (!ctx) ctx = static_cast<KXRCVR_CTX*>(std::malloc(sizeof(KXRCVR_CTX)));
    if (ctx) kxrcvr_ctx_init(ctx, start);
    return ctx;
}

void ctx_free(KXRCVR_CTX* ctx) {
    if (!ctx) return;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.n_ctx < kCtxCache) {
            c.ctx[c.n_ctx++] = ctx;
            return;
        }
    }
    std::free(ctx);
}

KXRCVR_PARSER* entry_new(int64_t proto_word, KXRCVR_CTX* ctx, int64_t resume) {
    KXRCVR_PARSER* e = nullptr;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.entries) {
            e = c.entries;
            c.entries = e->next;
            --c.n_entries;
        }
    }
    if (!e) e = static_cast<KXRCVR_PARSER*>(kxm_malloc(sizeof(KXRCVR_PARSER)));
    if (e) *e = KXRCVR_PARSER{ctx, resume, proto_word, nullptr};
    return e;
}

void entry_free(KXRCVR_PARSER* e) {
    if (!e) return;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.n_entries < kEntryCache) {
            e->next = c.entries;
            c.entries = e;
            ++c.n_entries;
            return;
        }
    }
    kxm_free_private(e);
}

void parser_free(KXRCVR_PARSER* p) {
    ctx_free(p->ctx);
    entry_free(p);
}

int protocol_of(int64_t word) { return static_cast<int>((word >> 8) & 0xFF); }

KXRCVR_START_FN start_of(int64_t word) { return kxrcvr_start_op(protocol_of(word)); }

// Test seam: called before each wait of a taker (rcvr_in_testing.h).
std::atomic<kxrcvr_wait_hook> g_wait_hook{nullptr};

// Handle table -------------------------------------------------------------

kxm_htab g_inputs;
int g_inputs_rc = 0;
std::once_flag g_inputs_once;

int table_init() {
    std::call_once(g_inputs_once, [] {
        g_inputs_rc = kxm_htab_create(&g_inputs, kFirstHandle);
        if (g_inputs_rc != 0)
            std::fprintf(stderr, "Fatal Error: failed to initialize handle table in rcvr_in library !\n");
    });
    return g_inputs_rc;
}

Input* lookup(int32_t handle) {
    if (table_init() != 0 || handle == -1) return nullptr;
    void* data = nullptr;
    if (kxm_htab_find(&g_inputs, handle, &data) != 0) return nullptr;
    return static_cast<Input*>(data);
}

// Lists --------------------------------------------------------------------

void list_append(ParserList& l, KXRCVR_PARSER* p) {
    p->next = nullptr;
    if (l.tail)
        l.tail->next = p;
    else
        l.head = p;
    l.tail = p;
}

// Unlinks p given its predecessor (null when p is the head).
void list_unlink_after(ParserList& l, KXRCVR_PARSER* prev, KXRCVR_PARSER* p) {
    if (prev)
        prev->next = p->next;
    else
        l.head = p->next;
    if (l.tail == p) l.tail = prev;
    p->next = nullptr;
}

KXRCVR_PARSER* list_prev(const ParserList& l, const KXRCVR_PARSER* p) {
    KXRCVR_PARSER* prev = nullptr;
    for (KXRCVR_PARSER* q = l.head; q && q != p; q = q->next) prev = q;
    return prev;
}

void hunting_unlink(Input* in, KXRCVR_PARSER* prev, KXRCVR_PARSER* p) {
    if (in->phase2 && in->phase2_next == p) in->phase2_next = p->next;
    list_unlink_after(in->hunting, prev, p);
}

void hunting_append(Input* in, KXRCVR_PARSER* p) {
    list_append(in->hunting, p);
    if (in->phase2 && !in->phase2_next) in->phase2_next = p;
}

// Removes and frees every hunting parser of the protocol word.
void drop_hunting(Input* in, int64_t word) {
    KXRCVR_PARSER* prev = nullptr;
    KXRCVR_PARSER* p = in->hunting.head;
    while (p) {
        KXRCVR_PARSER* next = p->next;
        if (p->proto_word == word) {
            hunting_unlink(in, prev, p);
            parser_free(p);
        } else {
            prev = p;
        }
        p = next;
    }
}

// Removes and frees the in-frame parsers of the word that follow p.
void drop_in_frame_after(Input* in, KXRCVR_PARSER* p) {
    KXRCVR_PARSER* prev = p;
    KXRCVR_PARSER* q = p->next;
    while (q) {
        KXRCVR_PARSER* next = q->next;
        if (q->proto_word == p->proto_word) {
            list_unlink_after(in->in_frame, prev, q);
            parser_free(q);
        } else {
            prev = q;
        }
        q = next;
    }
}

void free_list(ParserList& l) {
    for (KXRCVR_PARSER* p = l.head; p;) {
        KXRCVR_PARSER* next = p->next;
        parser_free(p);
        p = next;
    }
    l.head = l.tail = nullptr;
}

// Queue --------------------------------------------------------------------

void queue_append(Input* in, KXRCVR_PARSER* e) {
    e->next = nullptr;
    in->queue_tail->next = e;
    in->queue_tail = e;
    ++in->queue_count;
}

KXRCVR_PARSER* queue_pop(Input* in) {
    KXRCVR_PARSER* e = in->queue_head.next;
    if (!e) return nullptr;
    in->queue_head.next = e->next;
    if (in->queue_tail == e) in->queue_tail = &in->queue_head;
    --in->queue_count;
    e->next = nullptr;
    return e;
}

// Frees every queued frame; true when a waiting feeder is to be woken.
bool queue_flush(Input* in) {
    while (KXRCVR_PARSER* e = queue_pop(in)) parser_free(e);
    if (in->feeder_waiting) {
        in->feeder_waiting = 0;
        return true;
    }
    return false;
}

// Feeding ------------------------------------------------------------------

struct Block {
    const uint8_t* bytes;
    int64_t n;
    bool bounded;  // the limit holds for each frame (a call that does not wait)
    int64_t queued;
    int64_t refused;
};

int64_t run_parser(KXRCVR_PARSER* p, const Block& b, int64_t o, int64_t* s) {
    const int64_t r = kxrcvr_run(p->ctx, b.bytes + o, b.n - o, s);
    if (*s == 0) {
        std::fprintf(stderr, "Interner Fehler: Fehlerhafte State Maschine !\n");
        *s = 1;  // keep moving forward
    }
    return r;
}

void append_hunter(Input* in, int64_t word, int64_t resume) {
    // Without memory the bytes behind this sync go unsearched by a second
    // hypothesis; the current one still completes or fails.
    if (KXRCVR_PARSER* h = entry_new(word, nullptr, resume)) hunting_append(in, h);
}

// p completed a frame: drops the losing hypotheses, queues the frame and
// gives p a fresh context. True when p has a context afterwards. In a bounded
// block a frame that finds the queue full is refused (counted) and p searches
// on in the same context, so however many frames the block holds, the queue
// never grows past the limit.
bool complete_frame(Input* in, KXRCVR_PARSER* p, bool in_frame_list, Block& b) {
    drop_hunting(in, p->proto_word);
    if (in_frame_list) drop_in_frame_after(in, p);
    KXRCVR_CTX* done = p->ctx;
    const KXRCVR_START_FN reset = done->reset;
    if (b.bounded && in->queue_count >= in->limit) {
        ++b.refused;
        kxrcvr_ctx_init(done, reset);
    } else if (KXRCVR_PARSER* e = entry_new(done->proto_word, done, 0)) {
        queue_append(in, e);
        ++b.queued;
        p->ctx = ctx_new(reset);
    } else {
        kxrcvr_ctx_init(done, reset);  // no entry: the frame is dropped
    }
    return p->ctx != nullptr;
}

// Runs an in-frame parser from its resume offset. False when p left the
// in-frame list (moved to the hunting list or freed).
bool run_in_frame(Input* in, KXRCVR_PARSER* prev, KXRCVR_PARSER* p, Block& b) {
    int64_t o = p->resume;
    for (;;) {
        int64_t s = -1;
        const int64_t r = run_parser(p, b, o, &s);
        if (r > 0) {
            const bool has_ctx = complete_frame(in, p, true, b);
            o += r;
            if (has_ctx && o < b.n) continue;
            p->resume = 0;
            return true;
        }
        if (r == 0) {
            if (s >= 0) append_hunter(in, p->proto_word, o + s);
            p->resume = 0;
            return true;
        }
        list_unlink_after(in->in_frame, prev, p);
        if (s >= 0) {
            p->resume = o + s;
            hunting_append(in, p);
        } else {
            parser_free(p);
        }
        return false;
    }
}

int phase1(Input* in, Block& b) {
    KXRCVR_PARSER* prev = nullptr;
    KXRCVR_PARSER* p = in->in_frame.head;
    while (p) {
        if (!p->ctx && !(p->ctx = ctx_new(start_of(p->proto_word)))) {
            std::fprintf(stderr, "out of memory !\n");
            return KXRCVR_ERR_CTX_PHASE1;
        }
        const int64_t rest = b.n - p->resume;
        if (rest < 0)
            std::fprintf(stderr, "Interner Fehler: rest<0 in IS Liste, typ=%i !\n", static_cast<int>(p->proto_word));
        if (rest <= 0) {
            p->resume = 0;
            prev = p;
            p = p->next;
            continue;
        }
        if (run_in_frame(in, prev, p, b)) prev = p;
        p = prev ? prev->next : in->in_frame.head;
    }
    return 0;
}

// Runs one hunting parser over the rest of the block.
void run_hunting(Input* in, KXRCVR_PARSER* p, Block& b) {
    int64_t o = p->resume;
    for (;;) {
        int64_t s = -1;
        const int64_t r = run_parser(p, b, o, &s);
        if (r == 0) {
            p->resume = 0;
            if (s >= 0) {
                append_hunter(in, p->proto_word, o + s);
                hunting_unlink(in, list_prev(in->hunting, p), p);
                list_append(in->in_frame, p);
            }
            return;
        }
        if (r < 0) {
            if (s >= 0) {
                o += s;
                if (o < b.n) continue;
                p->resume = 0;
                return;
            }
            hunting_unlink(in, list_prev(in->hunting, p), p);
            parser_free(p);
            return;
        }
        hunting_unlink(in, list_prev(in->hunting, p), p);
        const bool has_ctx = complete_frame(in, p, false, b);
        o += r;
        list_append(in->in_frame, p);
        if (has_ctx && o < b.n) {
            p->resume = o;
            run_in_frame(in, list_prev(in->in_frame, p), p, b);
        } else {
            p->resume = 0;
        }
        return;
    }
}

int phase2(Input* in, Block& b) {
    in->phase2 = true;
    int rc = 0;
    for (KXRCVR_PARSER* p = in->hunting.head; p; p = in->phase2_next) {
        in->phase2_next = p->next;
        if (!p->ctx && !(p->ctx = ctx_new(start_of(p->proto_word)))) {
            std::fprintf(stderr, "out of memory !\n");
            rc = KXRCVR_ERR_CTX_PHASE2;
            break;
        }
        const int64_t rest = b.n - p->resume;
        if (rest < 0) std::fprintf(stderr, "Interner Fehler: rest<0 in R Liste !\n");
        if (rest <= 0) {
            p->resume = 0;
            continue;
        }
        run_hunting(in, p, b);
    }
    in->phase2 = false;
    in->phase2_next = nullptr;
    return rc;
}

void input_destroy(Input* in) {
    queue_flush(in);
    free_list(in->hunting);
    free_list(in->in_frame);
    TLWDestroyLocalMutex(&in->lock);
    if (in->frame_event) TLWCloseEvent(&in->frame_event);
    if (in->space_event) TLWCloseEvent(&in->space_event);
    in->~Input();
    kxm_free_private(in);
}

}  // namespace

// Programming interface ------------------------------------------------------

int KXRCVR_CreateInput(int32_t* handle) {
    if (!handle) return TLW_SYS_INVALID_PARAMETER;
    *handle = -1;
    if (table_init() != 0) return TLW_SYS_INVALID_PARAMETER;
    void* mem = kxm_malloc(sizeof(Input));
    if (!mem) return TLW_SYS_NO_MEMORY;
    Input* in = new (mem) Input;
    in->queue_tail = &in->queue_head;
    int rc = TLWInitLocalMutex(&in->lock);
    if (rc != 0) {
        in->~Input();
        kxm_free_private(mem);
        return rc;
    }
    if ((rc = TLWCreateEvent(nullptr, &in->frame_event)) != 0 ||
        (rc = TLWCreateEvent(nullptr, &in->space_event)) != 0) {
        input_destroy(in);
        return rc;
    }
    int32_t key = -1;
    if ((rc = kxm_htab_insert(&g_inputs, &key, in)) != 0) {
        std::fprintf(stderr, "Fatal Error: failed to get new input handle table in rcvr_in library !\n");
        input_destroy(in);
        return rc;
    }
    *handle = key;
    return 0;
}

void KXRCVR_ReleaseInput(int32_t* handle) {
    if (!handle) return;
    const int32_t h = *handle;
    *handle = -1;
    Input* in = lookup(h);
    if (!in) return;
    kxm_htab_delete(&g_inputs, h);
    input_destroy(in);
}

int KXRCVR_StartProtocol(int32_t handle, int32_t protocol_id) {
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    const KXRCVR_START_FN start = kxrcvr_start_op(protocol_id);
    if (!start) return TLW_SYS_INVALID_PARAMETER;
    KXRCVR_PARSER* p = entry_new(int64_t{protocol_id} * 256, nullptr, 0);
    if (!p) return TLW_SYS_NO_MEMORY;
    if (!(p->ctx = ctx_new(start))) {
        entry_free(p);
        return TLW_SYS_INVALID_PARAMETER;
    }
    TLWLocalMutexGuard guard(&in->lock);
    p->next = in->hunting.head;
    in->hunting.head = p;
    if (!in->hunting.tail) in->hunting.tail = p;
    return 0;
}

void KXRCVR_StopProtocol(int32_t handle, int32_t protocol_id) {
    Input* in = lookup(handle);
    if (!in) return;
    TLWLocalMutexGuard guard(&in->lock);
    for (ParserList* l : {&in->hunting, &in->in_frame}) {
        KXRCVR_PARSER* prev = nullptr;
        for (KXRCVR_PARSER* p = l->head; p;) {
            KXRCVR_PARSER* next = p->next;
            if (protocol_of(p->proto_word) == protocol_id) {
                list_unlink_after(*l, prev, p);
                parser_free(p);
            } else {
                prev = p;
            }
            p = next;
        }
    }
}

namespace {

// Waits without the lock until a feeder waiting for room is woken: 0, 3010
// when the wait runs out, 3001 when it fails.
int wait_for_room(Input* in, int32_t wait_ms) {
    for (;;) {
        const int rc = TLWWaitEventReset(in->space_event, wait_ms < 0 ? kLongWaitMs : static_cast<uint32_t>(wait_ms));
        if (rc == 0) return 0;
        if (rc == TLW_SYS_TIMEOUT && wait_ms < 0) continue;
        return rc == TLW_SYS_TIMEOUT ? TLW_SYS_TIMEOUT : TLW_SYS_ERROR;
    }
}

}  // namespace

int KXRCVR_FeedInput(int32_t handle, const uint8_t* bytes, int64_t count, int32_t wait_ms) {
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    if (count <= 0) return 0;
    if (!bytes) return TLW_SYS_INVALID_PARAMETER;
    if (wait_ms != 0) TLWResetEvent(in->space_event);
    std::optional<TLWLocalMutexGuard> guard(std::in_place, &in->lock);
    if (in->queue_count >= in->limit) {
        if (wait_ms == 0) return TLW_SYS_TIMEOUT;
        // Room is checked once: a feeder woken for room goes on.
        in->feeder_waiting = 1;
        guard.reset();
        if (const int rc = wait_for_room(in, wait_ms)) return rc;
        guard.emplace(&in->lock);
    }
    // A call that does not wait may be its frames' only taker: the limit
    // holds for each frame, and a frame that does not fit is refused rather
    // than waited for. A call that waits for room has a taker elsewhere and
    // checks the limit once, above.
    Block b{bytes, count, wait_ms == 0, 0, 0};
    int rc = phase1(in, b);
    if (rc == 0) rc = phase2(in, b);
    if (rc != 0) {
        // The rest of the block stays unparsed; the next block starts afresh.
        for (KXRCVR_PARSER* p = in->hunting.head; p; p = p->next) p->resume = 0;
        for (KXRCVR_PARSER* p = in->in_frame.head; p; p = p->next) p->resume = 0;
    }
    in->refused += b.refused;
    const int64_t limit = in->limit;
    guard.reset();
    if (b.queued > 0) TLWSetEvent(in->frame_event);
    if (b.refused > 0) {
        std::fprintf(stderr, "rcvr_in: queue full (limit %lld), %lld frames refused !\n", static_cast<long long>(limit),
                     static_cast<long long>(b.refused));
        if (rc == 0) rc = TLW_SYS_TIMEOUT;
    }
    return rc;
}

int KXRCVR_SetMaxMsgs(int32_t handle, int32_t limit) {
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    bool wake = false;
    {
        TLWLocalMutexGuard guard(&in->lock);
        in->limit = limit < 1 ? kUnlimited : limit;
        if (in->feeder_waiting && in->queue_count <= in->limit / 2) {
            in->feeder_waiting = 0;
            wake = true;
        }
    }
    if (wake) TLWSetEvent(in->space_event);
    return 0;
}

int KXRCVR_MsgCount(int32_t handle, int32_t* count, int mode) {
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    if (!count) return TLW_SYS_INVALID_PARAMETER;
    int64_t n;
    {
        TLWLocalMutexGuard guard(&in->lock);
        n = mode == KXRCVR_COUNT_REFUSED ? in->refused : in->queue_count;
    }
    *count = n > kUnlimited ? static_cast<int32_t>(kUnlimited) : static_cast<int32_t>(n);
    return 0;
}

namespace {

// Takes the oldest frame under the guard's lock, which is given back here
// before the record is filled. True with the record filled; false when the
// queue is empty.
bool take_oldest(Input* in, TLWLocalMutexGuard& guard, KXRCVR_MSG* msg) {
    KXRCVR_PARSER* e = queue_pop(in);
    bool wake = false;
    if (e && in->feeder_waiting && in->queue_count <= in->limit / 2) {
        in->feeder_waiting = 0;
        wake = true;
    }
    guard.unlock();
    if (!e) return false;
    KXRCVR_CTX* ctx = e->ctx;
    msg->protocol_id = protocol_of(e->proto_word);
    msg->msg_no = static_cast<int32_t>(ctx->reg[KXRCVR_REG_MSG_NO]);
    msg->sub_id = static_cast<int32_t>(ctx->reg[KXRCVR_REG_SUB_ID]);
    msg->frame_len = static_cast<int32_t>(ctx->frame_len);
    msg->frame = ctx->frame;
    msg->entry = e;
    msg->ctx = ctx;
    if (wake) TLWSetEvent(in->space_event);
    return true;
}

}  // namespace

int KXRCVR_MsgGet(int32_t handle, KXRCVR_MSG* msg, int32_t* wait_ms) {
    if (!msg || !wait_ms) return TLW_SYS_INVALID_PARAMETER;
    msg->protocol_id = -1;
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    TLWResetEvent(in->frame_event);
    {
        TLWLocalMutexGuard guard(&in->lock);
        if (take_oldest(in, guard, msg)) {
            *wait_ms = 0;
            return 0;
        }
    }
    const int32_t wait = *wait_ms;
    if (wait == 0) return TLW_SYS_TIMEOUT;
    // A wake can find the queue empty: the feeder sets the event after
    // unlocking, so a signal may belong to a frame already taken, or another
    // taker got there first. Such a wake does not end the wait: an endless
    // wait goes on, a timed one until its deadline.
    const uint32_t total = wait < 0 ? kLongWaitMs : static_cast<uint32_t>(wait);
    const uint32_t start = TLWGetTickMs();
    for (;;) {
        const uint32_t elapsed = TLWGetElapsedMs(start);
        if (elapsed >= total && wait != -1) {
            *wait_ms = 0;
            return TLW_SYS_TIMEOUT;
        }
        if (const kxrcvr_wait_hook hook = g_wait_hook.load(std::memory_order_acquire)) hook(handle);
        const int rc = TLWWaitEventReset(in->frame_event, wait == -1 ? kLongWaitMs : total - elapsed);
        if (rc == TLW_SYS_TIMEOUT) continue;
        if (rc != 0) {
            std::fprintf(stderr, "ERROR: TLWWaitEventReset() returned: %ld\n", static_cast<long>(rc));
            return TLW_SYS_ERROR;
        }
        // An input released while we waited woke us; its record is gone.
        if (lookup(handle) != in) return TLW_SYS_INVALID_HANDLE;
        if (wait > 0) {
            const uint32_t now = TLWGetElapsedMs(start);
            *wait_ms = now >= total ? 0 : wait - static_cast<int32_t>(now);
        }
        TLWLocalMutexGuard guard(&in->lock);
        if (take_oldest(in, guard, msg)) return 0;
    }
}

int KXRCVR_MsgFlush(int32_t handle) {
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    bool wake;
    {
        TLWLocalMutexGuard guard(&in->lock);
        wake = queue_flush(in);
    }
    if (wake) TLWSetEvent(in->space_event);
    return 0;
}

void KXRCVR_MsgRelease(int32_t handle, KXRCVR_MSG* msg) {
    if (!msg) return;
    if (handle != -1 && !lookup(handle)) return;
    ctx_free(msg->ctx);
    entry_free(msg->entry);
    msg->ctx = nullptr;
    msg->entry = nullptr;
    msg->frame = nullptr;
    msg->frame_len = 0;
    msg->protocol_id = -1;
}

int KXRCVR_MsgIdString(const KXRCVR_MSG* msg, char* buf, int size) {
    if (!buf || size < 2) return TLW_SYS_ERROR;
    buf[0] = '\0';
    if (!msg || msg->protocol_id < KXRCVR_PROTO_MIN || msg->protocol_id > KXRCVR_PROTO_MAX) return TLW_SYS_ERROR;
    const KXRCVR_FMT_FN fmt = kxrcvr_formatter(msg->protocol_id);
    if (!fmt || fmt(msg->ctx, buf, size) != 0) {
        buf[0] = '\0';
        return TLW_SYS_ERROR;
    }
    return 0;
}

void kxrcvr_test_set_wait_hook(kxrcvr_wait_hook hook) { g_wait_hook.store(hook, std::memory_order_release); }

int kxrcvr_test_signal_frame_event(int32_t handle) {
    Input* in = lookup(handle);
    if (!in) return TLW_SYS_INVALID_HANDLE;
    return TLWSetEvent(in->frame_event);
}
