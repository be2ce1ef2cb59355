// Builders of antenna records for the tests: blocks with a grid over zenith
// 0..90 and optional azimuth rows, appended to a record.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>

#include "obsgen_antenna/antenna.h"

// A block of (sys, frq) with a zeroed grid: ZEN1..ZEN2 step DZEN, DAZI 0 = no rows.
inline AntennaFreq* ant_block(int kind, int sys, int frq, double dzen = 5.0, double dazi = 0.0, double zen2 = 90.0) {
    AntennaFreq* b = nullptr;
    if (AntennaFreqNew(&b)) return nullptr;
    b->kind = static_cast<uint8_t>(kind);
    b->sys = static_cast<uint8_t>(sys);
    b->frq = static_cast<uint8_t>(frq);
    b->az1 = 0.0;
    b->az2 = 360.0;
    b->dazi = dazi;
    b->zen1 = 0.0;
    b->zen2 = zen2;
    b->dzen = dzen;
    b->nazi = dazi > 0 ? static_cast<int>((b->az2 - b->az1) / dazi + 1.5) : 0;
    b->nzen = dzen > 0 ? static_cast<int>((zen2 - b->zen1) / dzen + 1.5) : 0;
    b->has_zen = dzen > 0;
    b->has_azi = dazi > 0;
    if (b->nzen > 0)
        b->values = static_cast<float*>(std::calloc(static_cast<size_t>(b->nazi + 1) * b->nzen, sizeof(float)));
    return b;
}

// Fills every grid value with fn(row, column).
inline void ant_fill(AntennaFreq* b, const std::function<double(int, int)>& fn) {
    for (int r = 0; r <= b->nazi; ++r)
        for (int c = 0; c < b->nzen; ++c) b->values[r * b->nzen + c] = static_cast<float>(fn(r, c));
}

inline void ant_add(AntennaRec* rec, AntennaFreq* b) {
    auto** blocks = static_cast<AntennaFreq**>(std::realloc(rec->blocks, sizeof(AntennaFreq*) * (rec->n_blocks + 1)));
    if (!blocks) {
        AntennaFreqFree(&b);
        return;
    }
    rec->blocks = blocks;
    rec->blocks[rec->n_blocks++] = b;
}

inline void ant_set_names(AntennaRec* rec, const char* type, const char* serial) {
    std::strncpy(rec->type, type, sizeof rec->type - 1);
    std::strncpy(rec->serial, serial, sizeof rec->serial - 1);
}
