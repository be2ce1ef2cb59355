/*
 * Runs a condev simplex server for the life of the object. The constructor starts it with a run
 * flag kept in the private part, and the send, constant-data and disconnect calls pass the stored
 * server pointer on to the condev functions. Constant data is copied into buffers held by the
 * private part, so the bytes outlive the caller's memory. Teardown goes through ReleaseServer,
 * which stops the server and joins the thread handle it returns. When that cannot be confirmed,
 * the destructor leaks the private part so anything the server may still read stays allocated.
 */
#include "mirvo/condev_ss.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "system/tlw_sys_thread.h"

namespace mirvo {

using condev::kxcv_AddSimplexConstantData;
using condev::kxcv_DisconnectSimplexClients;
using condev::kxcv_InitSimplexServerEx;
using condev::kxcv_SendSimplexDataEx;
using condev::kxcv_StopAndReleaseSimplexServerEx;

struct CondevSSBase::Internal {
    SimplexServer* server = nullptr;
    std::atomic<int64_t> run_flag{1};
    // One shared_ptr per AddConstantData call; growing the vector moves only the pointers, so each
    // copy's data() address handed to the server stays fixed.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> buffers;
};

// in_ is built before the init call so the run flag exists when the server is given it; a null
// server makes the constructor throw, so a constructed object starts with a server.
CondevSSBase::CondevSSBase(const std::string& name, int port, int max_clients) : in_(std::make_unique<Internal>()) {
    in_->server = kxcv_InitSimplexServerEx(port, max_clients, in_->run_flag);
    if (!in_->server) {
        std::cerr << "DBG: ERROR, kxcv_InitSimplexServerEx(" << name << ":" << port << ") failed\n";
        throw std::runtime_error("CondevSSBase() failed");
    }
}

CondevSSBase::~CondevSSBase() {
    // A null server here means ReleaseServer already ran, so there is nothing left to stop.
    if (!in_->server) return;
    if (!ReleaseServer()) {
        // The server may still read the constant data: the private part,
        // which holds it, stays allocated.
        static_cast<void>(in_.release());
    }
}

// Returns true only when the stop call returned 0, gave a nonzero thread handle, and the join
// finished within 12000 with exit value 0; the join wait is 1000 longer than the 11000 given to
// the stop call.
bool CondevSSBase::ReleaseServer() {
    TLWThreadHandle h = 0;
    int rc;
    try {
        rc = kxcv_StopAndReleaseSimplexServerEx(in_->server, 11000, &h);
    } catch (...) {
        std::cerr << "ERROR: exception thrown by kxcv_StopAndReleaseSimplexServer()\n";
        rc = -1;
    }
    // Cleared whatever the outcome, so GetServer then returns null and the destructor does not
    // release a second time.
    in_->server = nullptr;
    if (rc != 0) {
        std::cerr << "Warning: kxcv_StopAndReleaseSimplexServerEx() failed, rc=" << rc << "\n"
                  << "Warning: CondevSSBase small memory leak !\n";
        return false;
    }
    if (h == 0) {
        std::cerr << "Warning: CondevSSBase small memory leak !\n";
        return false;
    }
    int exit_value = 0;
    const int jrc = TLWJoinThreadTimeout(h, 12000, &exit_value);
    if (jrc != 0) {
        std::cerr << "Warning: TLWJoinThreadTimeout() failed, rc=" << jrc << "\n"
                  << "Warning: CondevSSBase small memory leak !\n";
        return false;
    }
    if (exit_value != 0) {
        // The accept thread outlived the release time-out and still holds
        // the record and the constant data.
        std::cerr << "Warning: CondevSSBase small memory leak !\n";
        return false;
    }
    return true;
}

int64_t CondevSSBase::GetRunFlag() { return in_->run_flag.load(); }

int64_t CondevSSBase::SetRunFlag(int64_t value) { return in_->run_flag.exchange(value); }

SimplexServer* CondevSSBase::GetServer() { return in_->server; }

int CondevSSBase::SendSimplexServer(const void* data, int len, int timeout_ms, int64_t* dropped) {
    int64_t d = 0;
    const int rc = kxcv_SendSimplexDataEx(in_->server, data, len, timeout_ms, &d);
    if (dropped) *dropped = d;
    return rc;
}

int CondevSSBase::AddConstantData(const void* data, int len) {
    if (!in_->server) return -1;
    auto copy = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                       static_cast<const uint8_t*>(data) + len);
    in_->buffers.push_back(copy);
    return kxcv_AddSimplexConstantData(in_->server, len, copy->data());
}

int CondevSSBase::DisconnectClients() { return kxcv_DisconnectSimplexClients(in_->server); }

}  // namespace mirvo
