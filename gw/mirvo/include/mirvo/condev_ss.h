// The observation worker's one-way TCP fan-out server: a class over the
// SimplexServer of the connection devices, which sends the RTCM output
// epochs to every client. Its messages go to standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "condev_fanout/simplex_server.h"

namespace mirvo {

using condev::SimplexServer;

class CondevSSBase {
public:
    // Throws std::runtime_error("CondevSSBase() failed") when the server
    // cannot be started.
    CondevSSBase(const std::string& name, int port, int max_clients);
    virtual ~CondevSSBase();
    CondevSSBase(const CondevSSBase&) = delete;
    CondevSSBase& operator=(const CondevSSBase&) = delete;

    virtual int64_t GetRunFlag();
    // Returns the previous value.
    virtual int64_t SetRunFlag(int64_t value);
    virtual SimplexServer* GetServer();
    // Number of clients that took the whole buffer; -1 without server. The
    // time-out is not used: a client's socket takes a write at once or not.
    virtual int SendSimplexServer(const void* data, int len, int timeout_ms, int64_t* dropped = nullptr);
    // Copies the bytes; every new client receives them before live data.
    virtual int AddConstantData(const void* data, int len);
    // Stops the server for good and disconnects every client.
    virtual int DisconnectClients();

private:
    struct Internal;
    // Stops and releases the server: true once its record is freed.
    bool ReleaseServer();

    std::unique_ptr<Internal> in_;
};

}  // namespace mirvo
