// Fuzz target: message ring and multi-channel store reads, writes, channel
// walks and dumps over a damaged block image. A ring and a store of this
// process are filled once; each input starts from their saved images,
// overwrites words anywhere in them, and runs operations on them.
//
// Input: byte 0 = number of damage records (low 4 bits); the records of 6
// bytes (2 bytes offset, taken modulo the image size, 4 bytes value; the
// offset's top bit picks the store); then one byte per operation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/tlw_sys_ring.h"
#include "system/tlw_sys_shm.h"

namespace {

TLWRing* g_ring = nullptr;
TLWMc* g_mc = nullptr;
std::vector<uint8_t> g_ring_image, g_mc_image;
FILE* g_null = nullptr;

uint8_t* data_of(TLWShmBlock* b) { return static_cast<uint8_t*>(TLWShmBlockData(b)); }

bool setup() {
    g_null = std::fopen("/dev/null", "w");
    if (!g_null || TLWRingCreate(nullptr, &g_ring, 8, 56 + 128) != 0) return false;
    TLWMcChannelDef* defs = TLWMcAllocChannelDefs(2);
    const uint32_t k0[4] = {1, 2, 3, 4}, k1[4] = {5, 6, 7, 8};
    TLWMcFillChannelDef(&defs[0], k0, "a", 0, 16, 4, 4, "fix!");
    TLWMcFillChannelDef(&defs[1], k1, "b", 0, 24, 2, 0, nullptr);
    const int rc = TLWMcCreate(nullptr, &g_mc, 2, defs, 0);
    TLWMcFreeChannelDefs(&defs, 2);
    if (rc != 0) return false;
    for (int i = 0; i < 23; ++i) {
        const std::string m = "message " + std::to_string(i * 37);
        TLWRingWrite(g_ring, static_cast<uint32_t>(m.size()), m.data());
        TLWMcWrite(g_mc, i % 2, static_cast<uint32_t>(m.size() % 17), m.data(), nullptr, nullptr, nullptr);
    }
    g_ring_image.assign(data_of(g_ring->block), data_of(g_ring->block) + TLWShmBlockSize(g_ring->block));
    g_mc_image.assign(data_of(g_mc->block), data_of(g_mc->block) + TLWShmBlockSize(g_mc->block));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    if (!ready) return 0;
    std::memcpy(data_of(g_ring->block), g_ring_image.data(), g_ring_image.size());
    std::memcpy(data_of(g_mc->block), g_mc_image.data(), g_mc_image.size());
    g_ring->next_seq = 0;
    g_mc->last_id = 0;
    g_mc->last_pos = 0;
    g_mc->chn_index = -1;
    if (size == 0) return 0;
    size_t at = 1;
    for (int n = data[0] & 15; n > 0 && at + 6 <= size; --n, at += 6) {
        const uint16_t sel = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
        std::vector<uint8_t>& image = sel & 0x8000 ? g_mc_image : g_ring_image;
        uint8_t* d = data_of(sel & 0x8000 ? g_mc->block : g_ring->block);
        const size_t off = (sel & 0x7FFF) % (image.size() - 3);
        std::memcpy(d + off, data + at + 2, 4);
    }
    void* buf = nullptr;
    uint32_t cap = 0, len = 0, backlog = 0, channel = 0, age = 0, newer = 0;
    uint64_t id = 0;
    const uint32_t keys[2][3] = {{1, 2, 3}, {5, 6, 7}};
    static const char text[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (; at < size; ++at) {
        const uint8_t op = data[at];
        switch (op % 8) {
            case 0: TLWRingRead(g_ring, 0, &cap, &len, &buf, &backlog); break;
            case 1: TLWRingWrite(g_ring, op / 8 * 3 % 70, text); break;
            case 2: TLWMcRead(g_mc, 0, &cap, &buf, &len, &channel, &age, &id, &newer); break;
            case 3: TLWMcWrite(g_mc, op / 8 % 3, op / 16 % 70, text, nullptr, nullptr, &id); break;
            case 4: TLWMcReadChannel(g_mc, keys[op / 8 % 2], op & 0x40 ? -1 : 1, &cap, &buf, &len, &age, &id); break;
            case 5: TLWMcDump(g_mc, "fuzz", g_null); break;
            case 6: {
                uint32_t count = 0;
                TLWMcChannelDef* defs = nullptr;
                if (TLWMcChannelDefs(g_mc, &count, &defs) == 0) TLWMcFreeChannelDefs(&defs, count);
                break;
            }
            default:
                g_ring->next_seq = op;
                g_ring->read_pos = op * 7u;
                g_mc->last_id = op / 8;
                g_mc->last_pos = op * 13u;
                break;
        }
    }
    std::free(buf);
    return 0;
}
