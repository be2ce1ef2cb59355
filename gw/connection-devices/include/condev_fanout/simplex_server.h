// One-way TCP fan-out server: any number of clients, up to a limit, connect
// to one port and receive the same byte stream (such as RTCM output epochs).
// Each new client first receives the constant data (such as an NTRIP
// "ICY 200 OK" answer) and only then joins the live stream. What clients
// send is read and thrown away. A client whose socket cannot take a write at
// once misses that write; a broken client is dropped at the next write, or
// by the client check while the output is idle.
//
// The SimplexServer record with its threads (accept, client check, one
// constant-data thread per new client, release; 128 KiB stacks). Its
// messages go to standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "connection_devices/condev_device.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_thread.h"

namespace condev {

constexpr int kSimplexMaxSlots = 1024;
constexpr uint32_t kSimplexStack = 128 * 1024;

// Constant data of a server: the buffers every new client receives first,
// in the order they were added. Not copied: each caller keeps its buffer
// alive until the server is released.
struct SimplexConstData {
    TLWRWLockPtr lock;  // constant-data threads read, additions write
    int64_t count = 0;
    struct Slot {
        int64_t len;
        const void* data;
    } slot[kSimplexMaxSlots] = {};
};

struct SimplexServer {
    int64_t port = 0;                          // the listening port (as bound)
    std::atomic<int64_t>* run_flag = nullptr;  // owned by the creator; runs while nonzero
    KxcvDevPtr listener;
    std::atomic<int64_t> count{0};  // changed under table_mutex; read without it by the client count
    int64_t max_clients = 0;        // min(requested, 1024); negative requested: 1024
    KxcvDevPtr clients[kSimplexMaxSlots];
    TLWMutexPtr table_mutex;  // count, table, join sequences, times
    std::atomic<TLWThreadHandle> server_thread{0};
    std::atomic<bool> accept_running{false};  // cleared by the accept thread as its last act
    time_t last_activity = 0;
    std::atomic<int64_t> check_interval{10};  // seconds
    int64_t join_counter = 0;
    int64_t join_seq[kSimplexMaxSlots] = {};
    std::unique_ptr<SimplexConstData> constant;  // absent until the first constant data
    // Clients still receiving the constant data: they count toward the
    // maximum, and the accept thread waits for their threads before it frees
    // what they use.
    std::atomic<int64_t> pending{0};
    TLWThreadHandle check_thread = 0;
};

// Per-client callback of kxcv_SendSimplexDataSeq: (server, client, data,
// length, send result, argument).
using SimplexSendCallback = void (*)(SimplexServer*, KxcvDev*, const void*, int, int, void*);

// Listens on port (0: a free port) and starts the accept thread; nullptr on
// failure.
SimplexServer* kxcv_InitSimplexServerEx(int64_t port, int64_t max_clients, std::atomic<int64_t>& run_flag);
// Registers one constant-data buffer (not copied; the caller keeps it alive
// until the server is released). 0; -1 lock; -2 no memory; -3 lock creation.
int kxcv_AddSimplexConstantData(SimplexServer* s, int len, const void* data);
// Writes data to every client whose join sequence is above lower_seq: the
// number of complete writes; -1 no server or table lock not taken.
int kxcv_SendSimplexDataSeq(SimplexServer* s, const void* data, int len, int unused, int64_t* dropped,
                            SimplexSendCallback cb, void* cb_arg, int64_t lower_seq);
int kxcv_SendSimplexDataEx(SimplexServer* s, const void* data, int len, int unused, int64_t* dropped);
int kxcv_SendSimplexData(SimplexServer* s, const void* data, int len);
int64_t kxcv_GetSimplexClientCount(SimplexServer* s);
// Stops accepting for good and disconnects every client. 0; -1.
int kxcv_DisconnectSimplexClients(SimplexServer* s);
// Starts the release thread: it clears the run flag, waits up to timeout_ms
// (< 0: no limit) for the accept thread to end and then frees the record.
// With thread_out the release thread is joinable and its handle is stored
// there. 0; -1 no server; -2 thread not started; -3 no memory.
int kxcv_StopAndReleaseSimplexServerEx(SimplexServer* s, int timeout_ms, TLWThreadHandle* thread_out);

}  // namespace condev
