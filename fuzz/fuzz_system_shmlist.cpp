// Fuzz target: shared hash list look-up, change, iteration, repair and dump
// over a damaged list image. One list of two element segments is made once;
// each input starts from its saved image and overwrites words of the header
// (counts, buckets, free list, update flag) and of the entries (links,
// lengths, generations, names), then runs operations on it. The list's lock
// and layout words are left alone: the damage is to what the list must check.
//
// Input: byte 0 = number of damage records (0..15); the records of 6 bytes
// (2 bytes word selector, 4 bytes value); then one byte per operation.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/tlw_sys_named.h"
#include "system/tlw_sys_shmlist.h"
#include "system/tlw_sys_testing.h"

namespace {

constexpr uint32_t kPerSeg = 8, kNameSize = 16, kDataSize = 8, kEntrySize = kNameSize + kDataSize + 40;
constexpr size_t kFirstWord = TLW_SHMLIST_H_SEGMENTS / 4, kLastWord = (TLW_SHMLIST_H_UPDATE + 4) / 4;
constexpr size_t kSegWords = kPerSeg * kEntrySize / 4;

std::string g_base;
TLWShmList* g_list = nullptr;
std::vector<uint8_t> g_header;
std::vector<std::vector<uint8_t>> g_segs;
std::vector<uint8_t*> g_seg_addr;

void unlink_segments() {
    char name[256];
    TLWMakeShmName((g_base + ".shm").c_str(), name, sizeof name);
    shm_unlink(name);
    for (int k = 0; k < 8; ++k) {
        TLWMakeShmName((g_base + "_" + std::to_string(k) + ".shm").c_str(), name, sizeof name);
        shm_unlink(name);
    }
}

void remove_segments() {
    TLWShmListClose(&g_list);
    unlink_segments();
}

bool setup() {
    g_base = "fuzzlist_" + std::to_string(getpid());
    unlink_segments();  // left by a killed earlier process with this id
    // The list's event lives in a handle area of this process's own, not in
    // the user's, which services and other test runs use at the same time.
    TLWTestHandlesShmBase((g_base + "_handles").c_str(), 5000);
    if (TLWShmListOpen(g_base.c_str(), "fuzz", 0, nullptr, &g_list, 1, kPerSeg, kNameSize, kDataSize, nullptr, 0) != 0)
        return false;
    std::atexit(remove_segments);
    for (int i = 0; i < 12; ++i) {
        const std::string n = "n" + std::to_string(i * 7);
        TLWShmListPut(g_list, n.c_str(), 3, "abc", 0, nullptr);
    }
    TLWShmListDelete(g_list, "n14");
    g_header.assign(TLWShmListHeader(g_list), TLWShmListHeader(g_list) + TLW_SHMLIST_H_RESERVED);
    for (uint32_t k = 0; k < 2; ++k) {
        char name[256];
        TLWMakeShmName((g_base + "_" + std::to_string(k) + ".shm").c_str(), name, sizeof name);
        const int fd = shm_open(name, O_RDWR, 0600);
        if (fd < 0) return false;
        void* p = mmap(nullptr, kPerSeg * kEntrySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return false;
        g_seg_addr.push_back(static_cast<uint8_t*>(p));
        g_segs.emplace_back(g_seg_addr.back(), g_seg_addr.back() + kPerSeg * kEntrySize);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    if (!ready) return 0;
    uint8_t* h = TLWShmListHeader(g_list);
    std::memcpy(h, g_header.data(), g_header.size());
    for (size_t k = 0; k < g_segs.size(); ++k) std::memcpy(g_seg_addr[k], g_segs[k].data(), g_segs[k].size());
    if (size == 0) return 0;
    size_t at = 1;
    for (int r = data[0] % 16; r > 0 && at + 6 <= size; --r) {
        const uint16_t w = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        at += 6;
        uint32_t v;
        std::memcpy(&v, data + at - 4, 4);
        const size_t span = kLastWord - kFirstWord;
        if (w % 2 == 0) {
            std::memcpy(h + 4 * (kFirstWord + (w / 2) % span), &v, 4);
        } else {
            const size_t word = (w / 2) % (2 * kSegWords);
            std::memcpy(g_seg_addr[word / kSegWords] + 4 * (word % kSegWords), &v, 4);
        }
    }
    char buf[64];
    uint32_t len = 0;
    uint64_t handle = 0;
    for (const size_t end = at + 200; at < size && at < end; ++at) {
        const std::string name = "n" + std::to_string(data[at] % 100);
        switch (data[at] % 9) {
            case 0: TLWShmListFind(g_list, name.c_str()); break;
            case 1: TLWShmListPut(g_list, name.c_str(), 2, "xy", data[at] & 1, &handle); break;
            case 2: TLWShmListDelete(g_list, name.c_str()); break;
            case 3: TLWShmListGet(g_list, name.c_str(), sizeof buf, &len, buf, &handle); break;
            case 4: TLWShmListGetByHandle(g_list, handle, sizeof buf, buf, sizeof buf, &len, buf, &handle); break;
            case 5: TLWShmListDump(g_list, "fuzz", "/dev/null"); break;
            case 6: TLWShmListRepair(g_list, 0); break;
            case 7: {
                uint32_t count = 0;
                TLWShmListRecord* recs = nullptr;
                if (TLWShmListSnapshot(g_list, &count, &recs, nullptr, nullptr, 1) == 0)
                    TLWShmListFreeSnapshot(count, &recs);
                break;
            }
            default: {
                uint32_t cursor = 0, nl = 0, dl = 0;
                int n = 0;
                while (TLWShmListNext(g_list, &cursor, sizeof buf, &nl, buf, sizeof buf, &dl, buf, &handle, nullptr,
                                      nullptr) == 0 &&
                       ++n < 64) {
                }
                TLWShmListEndIteration(g_list, &cursor);
                break;
            }
        }
    }
    // Leave no segment behind that a later input would map.
    const uint32_t zero = 0, two = 2;
    std::memcpy(h + TLW_SHMLIST_H_UPDATE, &zero, 4);
    std::memcpy(h + TLW_SHMLIST_H_SEGMENTS, &two, 4);
    return 0;
}
