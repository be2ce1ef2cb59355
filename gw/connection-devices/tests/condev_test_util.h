// Helpers shared by the connection-device tests.
#pragma once

#include <memory>
#include <string>

#include "condev.h"

namespace condev_test {

struct Releaser {
    void operator()(condev::ConDevUT* d) const { d->Release(); }
    void operator()(condev::ConDevStr* s) const { s->Release(); }
};
using Dev = std::unique_ptr<condev::ConDevUT, Releaser>;
using Text = std::unique_ptr<condev::ConDevStr, Releaser>;

inline Dev NewDev() { return Dev(condev::NewConDevUT()); }
inline std::string Take(condev::ConDevStr* s) { return Text(s)->c_str(); }

// Device created from an address; null when the address or creation fails.
inline Dev Make(const char* address) {
    Dev d = NewDev();
    if (d->SetConDevAddress(address) == 0 || d->CreateConDev() != 0) return nullptr;
    return d;
}

// A TCP server on 127.0.0.1 with a system-chosen port.
inline Dev LoopbackServer(int* port) {
    Dev d = NewDev();
    d->SetConDevAddress("127.0.0.1:0");
    d->SetServer(1);
    if (d->CreateConDev() != 0 || d->StartServer() != 0) return nullptr;
    *port = d->GetPortnum();
    return d;
}

}  // namespace condev_test
