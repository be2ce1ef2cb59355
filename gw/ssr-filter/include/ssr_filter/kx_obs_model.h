// Observation model of one satellite at one epoch: the state sets that enter
// its observations with their design rows, split into terms common to all
// observations (non-dispersive terms, and ionosphere terms that each
// observation scales by its own factor) and terms of single observations
// (signal biases). Evaluated against a store's state vector it gives per
// observation the modelled value and the difference to the observed one.
//
// Design rows are borrowed: the caller keeps them valid until evaluation.
// Records, entries and term lists are reused from epoch to epoch (a reset
// empties them without freeing). Results: 0 or a 25xxx code.
#pragma once

#include <cstdint>

#include "ssr_filter/kx_filter.h"

enum : int {
    KXOBSMODEL_NO_STORE = 25001,
    KXOBSMODEL_BAD_INDEX = 25009,
};

struct KXFilterObsTerms {
    int64_t capacity;
    int64_t count;
    int64_t* coef_counts;
    int64_t* set_positions;  // state-set index - 1
    double** rows;
};

struct KXFilterObsEntry {
    double iono_factor;
    double value2;
    KXFilterObsTerms* own;  // created with the first own term
    double observed;
    double value4;
    double reference;
    double own_sum;
    double model;
    double difference;
    void* arrays[2];  // caller's; owned unless the filter borrows them
    double spare;
    uint8_t index[2];  // frequency and signal
    uint16_t spare16;
    uint16_t scaled;  // caller's number x 100, rounded half up
};

struct KXFilterObsModel {
    int32_t id;
    uint8_t type1;
    uint8_t type2;
    uint16_t value;
    uint32_t capacity;
    uint32_t obs_count;
    KXFilterObsTerms* nondisp;
    KXFilterObsTerms* iono;
    KXFilterObsEntry** obs;
    double nondisp_sum;
    void* array1;  // caller's working arrays; owned unless the filter borrows them
    double iono_sum;
    void* array2;
    void* arrays[6];  // caller's, owned
    double scalars[8];
};

int KXFilterNewObsModel(KXFilter* f, KXFilterObsModel** m, uint32_t count);
void KXFilterFreeObsModel(KXFilter* f, KXFilterObsModel** m);
void KXFilterSetObsModelHeader(KXFilterObsModel* m, int32_t id, uint8_t type1, uint8_t type2, uint16_t value);
void KXFilterResetObsModel(KXFilterObsModel* m, int32_t id, uint8_t type1, uint8_t type2, uint16_t value);
int KXFilterObsModelAddNonDispTerm(KXFilterObsModel* m, int64_t count, double* row, int64_t set);
int KXFilterObsModelAddIonoTerm(KXFilterObsModel* m, int64_t count, double* row, int64_t set);
// The new entry's 1-based index, or -25002.
int KXFilterObsModelAddObs(KXFilter* f, KXFilterObsModel* m, uint8_t index1, uint8_t index2, float number,
                           double iono_factor, double value2, double observed, double value4, double reference);
int KXFilterObsModelAddObsTerm(KXFilter* f, KXFilterObsModel* m, uint32_t obs, int64_t count, double* row, int64_t set);
// Common sums against s, or the filter's store when s is null.
int KXFilterObsModelEvalX(KXFilter* f, KXFilterObsModel* m, KXStates* s);
int KXFilterObsModelEval(KXFilter* f, KXFilterObsModel* m);
int KXFilterObsModelEvalObs(KXFilter* f, KXFilterObsModel* m, uint32_t obs);
