// Named position list: entries grow in steps of ten.
#include "tesk/tesk_named_pos.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kGrowth = 10;
}

// Any list already held in *list is freed first, so this also resets a live list. It returns -1
// for a null pointer, and -2 when calloc fails, leaving *list null.
int named_pos_list_new(NamedPosList** list) {
    if (!list) return -1;
    named_pos_list_free(list);
    *list = static_cast<NamedPosList*>(std::calloc(1, sizeof(NamedPosList)));
    return *list ? 0 : -2;
}

int named_pos_list_add(NamedPosList* list, const char* name, double c0, double c1, double c2) {
    if (!list) return -1;
    // Storage grows only when count is a multiple of ten, so capacity is count rounded up to the
    // next ten. At count 0, realloc of the null entries pointer makes the first block. On failure
    // the old block and count are unchanged.
    if (list->count % kGrowth == 0) {
        const size_t room = static_cast<size_t>(list->count) + kGrowth;
        void* p = std::realloc(list->entries, room * sizeof(NamedPosEntry));
        if (!p) return -3;
        list->entries = static_cast<NamedPosEntry*>(p);
    }
    NamedPosEntry& e = list->entries[list->count];
    std::memset(&e, 0, sizeof e);
    // At most sizeof name minus one bytes are copied; the memset above supplies the terminator, so
    // a long name is cut short.
    if (name) std::memcpy(e.name, name, strnlen(name, sizeof e.name - 1));
    e.coord[0] = c0;
    e.coord[1] = c1;
    e.coord[2] = c2;
    ++list->count;
    return 0;
}

int named_pos_list_free(NamedPosList** list) {
    if (!list || !*list) return 0;
    std::free((*list)->entries);
    std::free(*list);
    *list = nullptr;
    return 0;
}
