// A small growable list of named positions (three coordinates each).
#pragma once

#include <cstdint>

struct NamedPosEntry {
    char name[32];  // at most 31 characters, zero-terminated
    double coord[3];
    uint64_t spare;
};

struct NamedPosList {
    char title[1024];
    int32_t count;
    NamedPosEntry* entries;  // room for the next multiple of 10 entries
};

int named_pos_list_new(NamedPosList** list);
int named_pos_list_add(NamedPosList* list, const char* name, double c0, double c1, double c2);
int named_pos_list_free(NamedPosList** list);
