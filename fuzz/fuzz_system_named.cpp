// Fuzz target: look-up, creation, release, entry claims and the dump of the
// named handle area on a damaged image of it. The image is a heap block of
// exactly the area's size, so any access outside it is caught.
//
// Input: byte 0 = names created first (0..23); byte 1 = number of damage
// records; then the records (1 byte field, 2 bytes index, 2 bytes value)
// that overwrite hash words, entry kinds, names, indices, types, member-list
// links and overflow words; then operations of 2 bytes (kind, argument):
// open, release, release of any address, entry claim, membership of an
// event in a multiple-wait event, set and multiple wait. The synchronisation
// objects wherever the damaged kinds say there are some are initialised
// afresh: the damage is to the area's indexing, which the layer must check,
// not to the platform's lock internals, which no code can check.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "system/tlw_sys_named.h"
#include "system/tlw_sys_sync.h"
#include "system/tlw_sys_testing.h"

namespace {

constexpr size_t kLockOffset = 16;
constexpr size_t kNameOffset = 8, kHandleOffset = 72, kIdxOffset = 104, kTypeOffset = 112, kListOffset = 120,
                 kObjOffset = 128;
constexpr int64_t kTypes[] = {TLW_HANDLE_MUTEX, TLW_HANDLE_RWLOCK,      TLW_HANDLE_COND,
                              TLW_HANDLE_EVENT, TLW_HANDLE_MULTI_EVENT, TLW_HANDLE_COUNTER};

unsigned char* entry(unsigned char* image, uint32_t i) {
    return image + TLW_HANDLES_ENTRY_OFFSET + (i % TLW_HANDLES_ENTRIES) * TLW_HANDLES_ENTRY_SIZE;
}

template <typename T>
void put(unsigned char* p, T v) {
    memcpy(p, &v, sizeof(v));
}

template <typename T>
T get(const unsigned char* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void damage(unsigned char* image, uint8_t field, uint16_t index, uint16_t value) {
    unsigned char* e = entry(image, index);
    unsigned char* hash = image + TLW_HANDLES_HASH_OFFSET + 4 * (index % TLW_HANDLES_HASH_ENTRIES);
    switch (field % 9) {
        case 0: put<uint16_t>(hash, value); break;
        case 1: put<uint16_t>(hash + 2, value); break;
        case 2:
            if (index == 0xFFFF && value == 0xFFFF)  // the header itself
                put<uint32_t>(image + 8, 0);
            else
                put<uint64_t>(e, value % 8);
            break;
        case 3: e[kNameOffset + value % 64] = static_cast<unsigned char>(value >> 8); break;
        case 4: put<int64_t>(e + kIdxOffset, static_cast<int16_t>(value)); break;
        case 5: put<int64_t>(e + kTypeOffset, value % 9); break;
        case 6: put<uint16_t>(e + 8 + 4 * (index >> 12), value); break;
        case 7: put<uint16_t>(e + 10 + 4 * (index >> 12), value); break;
        default: put<int64_t>(e + kListOffset, static_cast<int16_t>(value)); break;
    }
}

// Fresh synchronisation objects wherever the kinds say there are some.
void renew_objects(unsigned char* image) {
    pthread_mutex_init(&reinterpret_cast<TLWAreaLock*>(image + kLockOffset)->mutex, nullptr);
    for (uint32_t i = 0; i < TLW_HANDLES_ENTRIES; ++i) {
        unsigned char* e = entry(image, i);
        const uint64_t kind = get<uint64_t>(e);
        if (kind == 2) pthread_mutex_init(&reinterpret_cast<TLWAreaLock*>(e + 72)->mutex, nullptr);
        if (kind == 4) pthread_rwlock_init(reinterpret_cast<pthread_rwlock_t*>(e + 8), nullptr);
        if (kind != 1) continue;
        sem_init(reinterpret_cast<sem_t*>(e + kHandleOffset), 0, 0);
        unsigned char* obj = e + kObjOffset;
        memset(obj, 0, TLW_HANDLES_ENTRY_SIZE - kObjOffset);
        switch (get<int64_t>(e + kTypeOffset)) {
            case TLW_HANDLE_RWLOCK: pthread_rwlock_init(reinterpret_cast<pthread_rwlock_t*>(obj), nullptr); break;
            case TLW_HANDLE_COND: pthread_cond_init(reinterpret_cast<pthread_cond_t*>(obj), nullptr); break;
            case TLW_HANDLE_EVENT:
            case TLW_HANDLE_MULTI_EVENT:
                pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(obj), nullptr);
                pthread_cond_init(reinterpret_cast<pthread_cond_t*>(obj + 40), nullptr);
                break;
            default: pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(obj), nullptr); break;
        }
    }
}

std::string name_of(uint8_t k) { return "n" + std::to_string(k % 40); }

TLWHandle* open_kept(const std::string& name, int64_t type, std::vector<TLWHandle*>& held) {
    TLWHandle* h = nullptr;
    if (TLWOpenNamedHandle(name.c_str(), &h, type, 0) != 0 || !h) return nullptr;
    held.push_back(h);
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fflush(stdout);
    const int saved = dup(1);
    FILE* devnull = fopen("/dev/null", "w");
    if (devnull) dup2(fileno(devnull), 1);

    std::vector<unsigned char> image(TLW_HANDLES_SHM_SIZE);
    put<int64_t>(image.data(), static_cast<int64_t>(TLW_HANDLES_SHM_SIZE));
    put<uint32_t>(image.data() + 8, TLW_HANDLES_SHM_MAGIC);
    put<uint32_t>(image.data() + 72, TLW_HANDLES_HASH_ENTRIES);
    put<uint32_t>(image.data() + 76, TLW_HANDLES_ENTRIES);
    TLWTestHandlesShmImage(image.data());
    std::vector<TLWHandle*> held;
    for (int i = 0; i < data[0] % 24; ++i) {
        TLWHandle* h = nullptr;
        if (TLWOpenNamedHandle(name_of(static_cast<uint8_t>(i)).c_str(), &h, kTypes[i % 6], 0) == 0) held.push_back(h);
    }
    size_t pos = 2;
    for (int r = 0; r < data[1] % 48 && pos + 5 <= size; ++r, pos += 5)
        damage(image.data(), data[pos], get<uint16_t>(data + pos + 1), get<uint16_t>(data + pos + 3));
    renew_objects(image.data());
    held.clear();  // their entries may be anything now

    int claims = 0;
    for (; pos + 2 <= size; pos += 2) {
        const uint8_t arg = data[pos + 1];
        switch (data[pos] % 6) {
            case 0: {
                TLWHandle* h = nullptr;
                const int locked = arg & 0x80 && kTypes[arg % 6] != TLW_HANDLE_MUTEX ? 1 : 0;
                const int rc = TLWOpenNamedHandle(name_of(arg).c_str(), &h, kTypes[arg % 6], locked);
                if ((rc == 0 || rc == TLW_SYS_NOT_LOCKED) && h && held.size() < 64) held.push_back(h);
                break;
            }
            case 1:
                if (!held.empty()) {
                    const size_t k = arg % held.size();
                    TLWReleaseNamedHandle(held[k]);
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
                }
                break;
            case 2:  // any address inside the image
                TLWReleaseNamedHandle(
                    reinterpret_cast<TLWHandle*>(image.data() + (arg * 7919u + pos) % (TLW_HANDLES_SHM_SIZE - 512)));
                break;
            case 3:
                if (claims++ < 32) {
                    int64_t idx = -1;
                    TLWReserveHandleEntry(arg & 1 ? name_of(arg).c_str() : "", arg, &idx, 8u + arg);
                }
                break;
            case 4:
                if (held.size() < 60) {
                    TLWHandle* mux = open_kept("m" + std::to_string(arg % 4), TLW_HANDLE_MULTI_EVENT, held);
                    TLWHandle* ev = open_kept(name_of(arg), TLW_HANDLE_EVENT, held);
                    const TLWMultipleWaitPair pair{ev, arg};
                    if (mux && ev) TLWAddEventToMultipleWait(mux, &pair);
                }
                break;
            default:
                if (held.size() < 60) {
                    TLWHandle* ev = open_kept(name_of(arg), TLW_HANDLE_EVENT, held);
                    TLWHandle* mux = open_kept("m" + std::to_string(arg % 4), TLW_HANDLE_MULTI_EVENT, held);
                    int64_t id = -1;
                    if (ev) TLWSetEvent(ev);
                    if (mux) (arg & 1 ? TLWWaitMultipleEventReset : TLWWaitMultipleEvent)(mux, 0, &id);
                }
                break;
        }
    }
    if (devnull) TLWDumpHandlesShm(devnull);
    TLWTestHandlesShmImage(nullptr);

    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (devnull) fclose(devnull);
    return 0;
}
