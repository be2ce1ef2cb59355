/*
 * Runs a one-way TCP fan-out server. A detached accept thread puts clients into a fixed table
 * guarded by the table mutex, and callers broadcast to every table entry with the
 * kxcv_SendSimplexData functions. Optional constant data, added under its own read-write lock, is
 * first sent to each new client on a detached thread counted in pending, and only then does the
 * client join the table. Now and then a joinable check thread reads away client input and drops
 * clients whose connection failed. Shutdown clears the caller's run flag: the accept thread stops
 * listening, waits for the check and pending threads and empties the table, and the release thread
 * deletes the record once accept_running drops.
 */
#include "condev_fanout/simplex_server.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "connection_devices/condev_device.h"
#include "system/tlw_sys_guard.h"

namespace condev {

namespace {

// kTableLockMs limits how long the check thread, a send and the accept loop's housekeeping try to
// take the table mutex. The next two are set on the listener when it is created.
constexpr uint32_t kTableLockMs = 1000;
constexpr int kRecvWaitMs = 1000;
constexpr int kAcceptWaitMs = 2000;
constexpr int kDrainChunk = 2048;

// Thread argument of a constant-data thread (and of the release thread),
// owned by the thread once it runs.
struct ClientArg {
    SimplexServer* server;
    KxcvDevPtr client;
};
struct ReleaseArg {
    SimplexServer* server;
    int timeout_ms;
};
static_assert(sizeof(ClientArg) == 16 && sizeof(ReleaseArg) == 16);

void print_out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    // The flush after each message makes output from several threads show up at once.
    std::fflush(stdout);
}

// run_flag belongs to the caller. Any nonzero value keeps the threads going.
bool running(const SimplexServer* s) { return s->run_flag->load() != 0; }

// A lock of the constant data that could not be taken.
void lock_failed(const char* function, int rc) { print_out("ERROR: %s() failed, rc=%d\n", function, rc); }

// Disconnects and frees a client.
void close_client(KxcvDevPtr c) { cdecl_kxcv_Disconnect(c.get()); }

// Removes table slot i: the last entry moves into it. Under the table mutex.
void remove_slot(SimplexServer* s, int64_t i) {
    // Order is not kept: removing slot 1 of 4 moves slot 3 and its join sequence into slot 1.
    // Forward scans must look at slot i again, while backward scans are unaffected.
    close_client(std::move(s->clients[i]));
    const int64_t last = s->count - 1;
    if (i != last) {
        s->clients[i] = std::move(s->clients[last]);
        s->join_seq[i] = s->join_seq[last];
    }
    s->join_seq[last] = 0;
    s->count = last;
}

void print_disconnecting(SimplexServer* s, int64_t i) {
    KxcvDev* c = s->clients[i].get();
    // Prints the 1-based position and the count before removal, for example "client[2/5]".
    print_out("SimplexServer port %ld: disconnecting client[%d/%ld] %s:%d\n", static_cast<long>(s->port),
              static_cast<int>(i + 1), static_cast<long>(s->count), cdecl_kxcv_GetStrProperty(c, KXCV_P_HOST),
              cdecl_kxcv_GetIntProperty(c, KXCV_P_PORT));
}

// Reads and throws away what a client sent: 0 nothing waiting, negative on
// a failure or a closed connection.
int simplex_client_drain_input(KxcvDev* c) {
    // Any IsConnected result other than 1 counts as closed. A Receive result below 1 is returned
    // as it is, so only a negative one leads to removal.
    if (cdecl_kxcv_IsConnected(c) != 1) return -1;
    char buf[kDrainChunk];
    int rc = 0;
    for (;;) {
        rc = cdecl_kxcv_GetBytesAvailable(c);
        if (rc <= 0) break;
        const int got = cdecl_kxcv_Receive(c, buf, rc < kDrainChunk ? rc : kDrainChunk);
        if (got < 1) {
            rc = got;
            break;
        }
    }
    return rc;
}

// Enters a client into the table with the next join sequence. Under the
// table mutex; false when the table is full (the client stays the caller's).
bool enter_table(SimplexServer* s, KxcvDevPtr& c) {
    // join_counter only grows, so each entry gets a higher sequence than any earlier one, and
    // kxcv_SendSimplexDataSeq compares it with lower_seq.
    if (s->count >= s->max_clients || s->count >= kSimplexMaxSlots) return false;
    s->clients[s->count] = std::move(c);
    s->join_seq[s->count] = ++s->join_counter;
    ++s->count;
    return true;
}

// Owns its ClientArg. All constant slots are sent under the read lock, so no slot is added
// meanwhile. A failed lock or send, a cleared run flag or a full table closes the client. pending
// drops last, so the accept thread's shutdown wait covers the whole thread.
int simplex_client_send_constant_data(void* arg) {
    const std::unique_ptr<ClientArg> a(static_cast<ClientArg*>(arg));
    SimplexServer* s = a->server;
    KxcvDevPtr& c = a->client;
    bool ok = running(s);
    if (ok) {
        SimplexConstData* k = s->constant.get();
        TLWReadGuard read(k->lock.get());
        ok = read.owns_lock();
        if (!ok) lock_failed("TLWReadLock", read.result());
        for (int64_t i = 0; i < k->count && ok; ++i)
            ok = cdecl_kxcv_Send(c.get(), k->slot[i].data, static_cast<int>(k->slot[i].len)) >= 0;
    }
    if (ok && running(s)) {
        TLWMutexGuard table(s->table_mutex.get());
        ok = table.owns_lock() && enter_table(s, c);
    } else {
        ok = false;
    }
    if (!ok) close_client(std::move(c));
    s->pending.fetch_sub(1);
    return 0;
}

int simplex_server_check_clients_thread(void* arg) {
    auto* s = static_cast<SimplexServer*>(arg);
    if (!running(s)) return 0;
    TLWMutexGuard table(s->table_mutex.get(), kTableLockMs);
    if (!table.owns_lock()) return 0;
    // The backward scan keeps the entries that remove_slot moves into place from being skipped. If
    // the mutex cannot be taken within kTableLockMs, this round is skipped.
    for (int64_t i = s->count - 1; i >= 0; --i)
        if (simplex_client_drain_input(s->clients[i].get()) < 0) remove_slot(s, i);
    return 0;
}

// A newly accepted client: straight into the table, or first through its
// constant-data thread. Under the table mutex.
void admit(SimplexServer* s, KxcvDevPtr c) {
    // Pending constant-data clients count against max_clients: with max 4, three in the table and
    // one pending, the next client is refused.
    if (s->count + s->pending.load() >= s->max_clients) {
        print_out("too many clients on SimplexServer port %ld (max=%ld)!\n", static_cast<long>(s->port),
                  static_cast<long>(s->max_clients));
        close_client(std::move(c));
        return;
    }
    // A device that refuses a zero send time-out only causes a warning.
    if (cdecl_kxcv_SetIntProperty(c.get(), KXCV_P_SEND_TIMEOUT, 0) != 0)
        print_out("SimplexServer: Warning: CONDEV too old! Update to CONDEV.DLL>=2009-09-16 recommended!");
    if (!s->constant) {
        enter_table(s, c);
        return;
    }
    std::unique_ptr<ClientArg> arg(new (std::nothrow) ClientArg{s, nullptr});
    if (!arg) {
        print_out("Not enough memory for SimplexServer port %ld (maxClients=%ld)!\n", static_cast<long>(s->port),
                  static_cast<long>(s->max_clients));
        close_client(std::move(c));
        return;
    }
    arg->client = std::move(c);
    // pending is raised before the thread starts so the shutdown wait cannot miss it, and it is
    // lowered again if the start fails.
    s->pending.fetch_add(1);
    if (TLWLibBeginThread(TLW_THREAD_DETACHED, simplex_client_send_constant_data, kSimplexStack, arg.get()) == 0) {
        print_out("SimplexServer: Error: TLWLibBeginThread(SimplexClientSendConstantData) failed");
        s->pending.fetch_sub(1);
        close_client(std::move(arg->client));
        return;
    }
    arg.release();  // the thread owns it
}

void start_client_check(SimplexServer* s) {
    // At most one check runs at a time. A check that is still running (TLW_SYS_RETRY) makes this
    // round skip, and a finished one is joined before a new one starts.
    if (s->check_thread != 0) {
        const int rc = TLWTryJoinThread(s->check_thread, nullptr);
        if (rc == TLW_SYS_RETRY) return;  // the previous check still runs
        if (rc != 0)
            print_out("SimplexServer port %ld: Warning: TLWTryJoinThread(check_clients_tid) rc=%i\n",
                      static_cast<long>(s->port), rc);
        s->check_thread = 0;
    }
    s->check_thread = TLWLibBeginThread(TLW_THREAD_JOINABLE, simplex_server_check_clients_thread, kSimplexStack, s);
    if (s->check_thread == 0)
        print_out("SimplexServer port %ld: Error: TLWLibBeginThread(SimplexServerCheckClientsThread) failed\n",
                  static_cast<long>(s->port));
}

int simplex_server_thread(void* arg) {
    auto* s = static_cast<SimplexServer*>(arg);
    while (running(s)) {
        // Accept returns within the listener's time-outs, so the loop sees the run flag again
        // regularly.
        KxcvDevPtr c(cdecl_kxcv_Accept(s->listener.get()));
        if (c) {
            TLWMutexGuard table(s->table_mutex.get());
            if (table.owns_lock())
                admit(s, std::move(c));
            else
                close_client(std::move(c));
        }
        if (!running(s)) break;
        TLWMutexGuard table(s->table_mutex.get(), kTableLockMs);
        if (!table.owns_lock()) continue;
        const time_t now = time(nullptr);
        // Sends also update last_activity, so a check starts only after check_interval seconds
        // without sends and only when the table has entries.
        if (now - s->last_activity > s->check_interval) {
            s->last_activity = now;
            const bool clients = s->count > 0;
            // Released before starting the check, since the check thread takes the same mutex.
            table.unlock();
            if (clients) start_client_check(s);
        }
    }
    // Shutdown order: stop listening, join the check thread, wait for pending threads that may
    // still add clients, then empty the table.
    cdecl_kxcv_StopServer(s->listener.get());
    if (s->check_thread != 0) {
        const int rc = TLWJoinThreadTimeout(s->check_thread, -1, nullptr);
        if (rc != 0) print_out("SimplexServer: Warning: TLWJoinThreadTimeout(check_clients_tid) rc=%i\n", rc);
        s->check_thread = 0;
    }
    // Constant-data threads end quickly once the run flag is clear (their
    // writes never wait); they use the table and the constant data.
    while (s->pending.load() > 0) TLWSleep(5);
    kxcv_DisconnectSimplexClients(s);
    s->listener.reset();
    // The table mutex and the constant data stay until the release: a caller
    // may still send (to nobody) or disconnect meanwhile.
    s->server_thread = 0;
    // The release thread deletes the record once this is false, so nothing may touch s after this
    // line.
    s->accept_running = false;
    return 0;
}

// Owns its ReleaseArg and polls every 25 ms. With timeout_ms of 0 or more it gives up after that
// many ms, returns 1 and leaves the record allocated. A negative value waits without limit.
int simplex_server_release_thread(void* arg) {
    const std::unique_ptr<ReleaseArg> a(static_cast<ReleaseArg*>(arg));
    SimplexServer* s = a->server;
    s->run_flag->store(0);
    const uint32_t t0 = TLWGetTickMs();
    while (s->accept_running.load()) {
        if (a->timeout_ms >= 0 && TLWGetElapsedMs(t0) >= static_cast<uint32_t>(a->timeout_ms)) {
            return 1;  // the accept thread may still use the record: it stays
        }
        TLWSleep(25);
    }
    delete s;  // with its table mutex and constant data
    return 0;
}

}  // namespace

SimplexServer* kxcv_InitSimplexServerEx(int64_t port, int64_t max_clients, std::atomic<int64_t>& run_flag) {
    // Until the accept thread runs, a failure frees what was made so far.
    std::unique_ptr<SimplexServer> s(new (std::nothrow) SimplexServer);
    if (!s) return nullptr;
    s->port = port;
    s->run_flag = &run_flag;
    // A negative max_clients, or one above the table size, becomes kSimplexMaxSlots.
    s->max_clients = (max_clients < 0 || max_clients > kSimplexMaxSlots) ? kSimplexMaxSlots : max_clients;
    TLWHandle* mutex = nullptr;
    if (TLWCreateMutex(nullptr, &mutex) != 0) return nullptr;
    s->table_mutex.reset(mutex);
    s->listener.reset(cdecl_kxcv_Create(KXCV_KIND_SOCKET));
    KxcvDev* listener = s->listener.get();
    if (!listener) return nullptr;
    cdecl_kxcv_SetIntProperty(listener, KXCV_P_RECV_WAIT, kRecvWaitMs);
    cdecl_kxcv_SetIntProperty(listener, KXCV_P_PORT, static_cast<int>(port));
    cdecl_kxcv_SetIntProperty(listener, KXCV_P_CONNECT_TIMEOUT, kAcceptWaitMs);
    const int rc = cdecl_kxcv_StartServer(listener);
    if (rc != 0) {
        print_out("error %u starting the TCP Server on port %ld\n", static_cast<unsigned>(rc), static_cast<long>(port));
        return nullptr;
    }
    // Read back from the listener after the start, so port holds the port the listener is actually
    // using.
    s->port = cdecl_kxcv_GetIntProperty(listener, KXCV_P_PORT);
    s->check_interval = 10;
    s->last_activity = time(nullptr);
    // Set before the thread starts, so a release begun right after this returns still waits for
    // it.
    s->accept_running = true;
    s->server_thread = TLWLibBeginThread(TLW_THREAD_DETACHED, simplex_server_thread, kSimplexStack, s.get());
    if (s->server_thread == 0) {
        s->accept_running = false;
        cdecl_kxcv_StopServer(listener);
        return nullptr;
    }
    return s.release();  // released by kxcv_StopAndReleaseSimplexServerEx
}

// The constant store is made on first use under the table mutex, and slots are added under its
// write lock. The results are -1 for a lock failure, -2 when no memory is left and -3 when the
// lock cannot be created. Entries past kSimplexMaxSlots are not stored.
int kxcv_AddSimplexConstantData(SimplexServer* s, int len, const void* data) {
    if (!s) return -1;
    SimplexConstData* k = nullptr;
    {
        TLWMutexGuard table(s->table_mutex.get());
        if (!table.owns_lock()) return -1;
        if (!s->constant) {
            std::unique_ptr<SimplexConstData> made(new (std::nothrow) SimplexConstData);
            if (!made) return -2;
            TLWHandle* lock = nullptr;
            if (TLWCreateRWLock(nullptr, &lock) != 0) return -3;
            made->lock.reset(lock);
            s->constant = std::move(made);
        }
        k = s->constant.get();
    }
    TLWWriteGuard write(k->lock.get());
    if (!write.owns_lock()) {
        lock_failed("TLWWriteLock", write.result());
        return -1;
    }
    if (k->count < kSimplexMaxSlots) {
        k->slot[k->count] = {len, data};
        ++k->count;
    }
    return 0;
}

// Only entries whose join_seq is above lower_seq get data; 0 selects all, since sequences start at
// 1. Each client's input is drained first. The result counts clients that took all len bytes. A
// short send that is not negative keeps the client uncounted, and a negative one removes it and
// raises *dropped. cb sees every attempt before any removal. A mutex not taken within kTableLockMs
// gives -1.
int kxcv_SendSimplexDataSeq(SimplexServer* s, const void* data, int len, int, int64_t* dropped, SimplexSendCallback cb,
                            void* cb_arg, int64_t lower_seq) {
    if (dropped) *dropped = 0;
    if (!s) return -1;
    TLWMutexGuard table(s->table_mutex.get(), kTableLockMs);
    if (!table.owns_lock()) return -1;
    int complete = 0;
    for (int64_t i = 0; i < s->count;) {
        if (s->join_seq[i] <= lower_seq) {
            ++i;
            continue;
        }
        KxcvDev* c = s->clients[i].get();
        simplex_client_drain_input(c);
        const int rc = cdecl_kxcv_Send(c, data, len);
        if (cb) cb(s, c, data, len, rc, cb_arg);
        if (rc >= len) {
            ++complete;
        } else if (rc < 0) {
            print_disconnecting(s, i);
            remove_slot(s, i);
            if (dropped) ++*dropped;
            continue;  // the entry moved into slot i is looked at next
        }
        ++i;
    }
    s->last_activity = time(nullptr);
    return complete;
}

int kxcv_SendSimplexDataEx(SimplexServer* s, const void* data, int len, int unused, int64_t* dropped) {
    return kxcv_SendSimplexDataSeq(s, data, len, unused, dropped, nullptr, nullptr, 0);
}

int kxcv_SendSimplexData(SimplexServer* s, const void* data, int len) {
    return kxcv_SendSimplexDataEx(s, data, len, 0, nullptr);
}

// Read without the mutex, so it is only a snapshot.
int64_t kxcv_GetSimplexClientCount(SimplexServer* s) { return s ? s->count.load() : 0; }

int kxcv_DisconnectSimplexClients(SimplexServer* s) {
    if (!s) return -1;
    // Also clears the run flag, which ends the accept loop.
    s->run_flag->store(0);
    TLWMutexGuard table(s->table_mutex.get());
    if (!table.owns_lock()) return -1;
    for (int64_t i = s->count - 1; i >= 0; --i) {
        print_disconnecting(s, i);
        remove_slot(s, i);
    }
    return 0;
}

// Returns at once, and the release runs on its own thread. With thread_out the thread is joinable,
// so the caller can wait for it. The results are -3 when no memory is left and -2 when the thread
// cannot start.
int kxcv_StopAndReleaseSimplexServerEx(SimplexServer* s, int timeout_ms, TLWThreadHandle* thread_out) {
    if (!s) return -1;
    std::unique_ptr<ReleaseArg> arg(new (std::nothrow) ReleaseArg{s, timeout_ms});
    if (!arg) return -3;
    const int mode = thread_out ? TLW_THREAD_JOINABLE : TLW_THREAD_DETACHED;
    const TLWThreadHandle h = TLWLibBeginThread(mode, simplex_server_release_thread, kSimplexStack, arg.get());
    if (h == 0) return -2;
    arg.release();  // the thread owns it
    if (thread_out) *thread_out = h;
    return 0;
}

}  // namespace condev
