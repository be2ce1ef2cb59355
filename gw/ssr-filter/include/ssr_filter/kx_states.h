// State store of a filter: state definitions, a pool of state sets, the
// state vector X of all sets and (unless values only) its packed covariance
// P, residual statistics and the model-function descriptors.
//
// Definitions and sets are numbered from 1 (0 = none). A set's states are
// X[first .. first + N - 1], first counted from 1. The used sets are kept in
// a list sorted by (category, sub-category, sub-sub-category, definition
// sequence) and then by their identifier words; sets with equal keys keep
// their insertion order and carry increasing duplicate numbers. The states
// lie in X in list order without gaps.
//
// Operations that take a locked flag: 1 means the caller holds the store's
// lock, 0 that the operation takes it (read lock for finds, write lock for
// changes). Results: 0 or a 22xxx code.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_state_types.h"
#include "ssr_filter_core/kx_kf.h"
#include "system/tlw_sys_sync.h"

enum : int {
    KXSTATES_NO_MEMORY = 22001,
    KXSTATES_DEFS_FULL = 22002,
    KXSTATES_NO_SET = 22004,
    KXSTATES_POOL = 22005,
    KXSTATES_BAD_DEFINITION = 22006,
    KXSTATES_BAD_ID_COUNT = 22007,
    KXSTATES_NOT_FOUND = 22015,
    KXSTATES_NO_MODEL = 22021,
    KXSTATES_FIX_FAILED = 22022,
    KXSTATES_STEP_TOO_SMALL = 22023,
    KXSTATES_NO_EXTRAS = 22024,
    KXSTATES_NO_APRIORI = 22028,
    KXSTATES_NO_USER_PTR = 22035,
    KXSTATES_ID_COUNT_DIFFERS = 22036,
    KXSTATES_MOVE_REFUSED = 22037,
};

constexpr int KX_MAX_SET_IDS = 6;

struct KXStateDef {
    uint32_t flags;  // bit 0: the state count may be given per set
    uint8_t category;
    uint8_t sub_category;
    uint8_t sub_sub_category;
    uint8_t sequence;
    uint8_t option;
    uint32_t id_count;
    uint32_t states_per_block;
    uint32_t extra_blocks;
    uint8_t init_values;  // 1: initial values given to KXStatesAddSetX go into X
    uint8_t apriori_kind;
    uint32_t data_length;
    uint32_t data_offset;
    uint32_t block_width;
    uint32_t model_func;  // 1-based descriptor index, 0 = none
};

struct KXStateSet {
    uint32_t prev;
    uint32_t next;
    uint16_t created_week;
    double created_seconds;
    uint16_t week;
    double seconds;
    uint16_t definition;  // 0-based
    uint16_t id_count;
    uint16_t ids[KX_MAX_SET_IDS];
    uint32_t duplicate;
    uint32_t states;
    int64_t first;  // 1-based, 0 = no states
    int32_t value;
    uint32_t block_a_length;
    uint32_t block_a_offset;
    uint32_t block_b_length;
    uint32_t block_b_offset;
};

struct KXMDL_Model;

struct KXStateSetExtra {
    void* priv;          // owned, freed when the set is released
    void* user;          // borrowed, unless it is `model`
    KXMDL_Model* model;  // one reference held by the set (KXStatesSetSetModel)
    const double* mean;  // borrowed, used by the Gauss-Markov time update
    uint32_t in_use;     // 1 while the set is on the used list
};

struct KXStatesPool {
    uint32_t used_head;
    uint32_t used_tail;
    uint32_t free_head;
    uint32_t free_tail;
};

struct KXStatesConfig {
    uint32_t set_grow;
    uint32_t set_capacity;
    uint32_t param_grow;
    uint32_t param_capacity;
    uint32_t n;
    uint32_t stats_size;
    uint32_t min_step_size;
};

struct KXStatPair {
    double count;  // degrees of freedom
    double sum;    // weighted squared residuals
};

// Pairs of each block: total, current epoch, then decayed with time
// constants 1, 10, 60, 300, 3600 and 86400 s.
struct KXStatesStatistics {
    uint16_t week;
    double seconds;
    uint32_t epochs;
    uint16_t first_week;
    double first_seconds;
    KXStatPair block[3][8];
};

struct KXStates;
struct KXObsContext;

typedef int (*KXModelInitFunc)(KXStates* s, uint32_t set, int week, void* user, double seconds);
typedef int (*KXModelTimeFunc)(KXStates* s, uint32_t set, int week, double seconds);
typedef int (*KXModelRowFunc)(KXStates* s, uint32_t set, const KXObsContext* ctx, int* count, double* coefs,
                              void* user);
typedef int (*KXModelRerefFunc)(KXStates* s, uint32_t set, int week, void* params, void* model, double seconds);

struct KXModelFuncs {
    KXModelInitFunc init;
    KXModelTimeFunc time_update;
    KXModelRowFunc design_row;
    KXModelRerefFunc reref;
    void* init_user;  // for the initialisation and time-update functions
    void* row_user;
    void* reref_user;
    KXMDL_Model* model;  // one reference held by the descriptor table, released with it
};

// Definition list, definition data and descriptor table shared by a store
// and its shallow copies. A store that changes a shared table first takes a
// private copy, so the others keep theirs unchanged and valid.
struct KXStatesShared {
    std::atomic<uint32_t> refs;
    KXStateDef* defs;
    uint8_t* def_data;
    KXModelFuncs* funcs;
};

// Counters of the changes of a store's layout: its used list and, for each
// set on it, the definition, identifiers, links, first index and state count
// and blocks, with the definition and descriptor tables. Every operation of
// the store that changes any of them counts itself: additions that only take
// new sets from the free list (and move the first indices and block offsets
// of the others) count in `layout` alone, every other change (clear, removal,
// identifiers, definitions, a snapshot copied into the store) in `reshape`
// too. A set record obtained from KXStatesGetSet is the store's: its layout
// fields must not be changed through the pointer (week, seconds and the
// block bytes may be), or the counters no longer cover the layout (the
// own epoch of a marked run's set, see KXStatesTail, not between the refresh
// that marked it and a snapshot of it). A set's extras are changed only by
// the store's operations (additions, releases, KXStatesSetSetModel), never
// written directly.
struct KXStatesCopyProof {
    uint64_t layout;          // the store's layout count right after the copy
    uint64_t reshape_before;  // its reshape count before the copy
    uint32_t count;           // sets copied: 1 .. count in list order
    uint32_t same;            // 1: each record 1 .. count kept its definition and identifiers (within the count)
    uint32_t tail_kept;       // 1: the source's marked run was held, only its moving fields written
};
struct KXStatesChanges {
    uint64_t serial;   // unique among the stores made by the process
    uint64_t layout;   // every layout change
    uint64_t reshape;  // the changes other than additions from the free list
    // Set by a snapshot into a values-only store made in one pass (the
    // usual one); zero otherwise.
    KXStatesCopyProof copied;
    // Changes of sets in use that leave the layout: values, own epoch and
    // model or user pointer, by the store's operations. Values written
    // straight into X count only through KXStatesValuesWritten: whoever
    // writes X of a store whose refresh keeps sets in place
    // (KXStatesClearHead: the SSR generator's) calls it, for the refresh
    // keeps a set only while its content count stays. A snapshot copies X
    // whole, so its destination's values may be written uncounted. An own
    // epoch written through a set's record is not counted either; the kept
    // run's refresh and snapshot write it again.
    uint64_t content;
    // The lowest set index of those changes since the last one-pass
    // snapshot into the store (0: none).
    uint32_t content_from;
};

// A run of a store's last sets (head + 1 .. head + count) as a refresh left
// it, marked with a version that stays while the refresh keeps the run as
// it was (KXStatesKeepTail, the own epoch unmoved). Its sets share one own
// epoch, their first set's. A one-pass snapshot of a marked store records
// the run in the destination; the next snapshot of the same version into
// it, when the destination saw no change since but additions and content
// changes behind the run, writes of the run's records only the fields the
// copy sets itself (links, creation epoch, first index, value) and the
// run's own epoch (a write through a destination record undone): the rest,
// and the extras, are already the source's. So between the refresh that
// marks a run and a snapshot of it, a set of the run gets another own epoch
// only through KXStatesSetSetEpoch (counted), not through its record.
struct KXStatesTail {
    uint64_t version;  // unique among the runs marked by the process; 0: none
    uint32_t head;
    uint32_t count;
    // The store's counters when marked (source) or right after the snapshot
    // (destination).
    uint64_t layout;
    uint64_t reshape;
    uint64_t content;
};

struct KXStates {
    uint8_t format;        // always 1
    uint8_t mode;          // bit 0 shell store, bit 1 no model initialisation
    uint8_t values_only;   // 1: no covariance
    uint8_t keep_initial;  // 1: initial values always go into X
    TLWHandle* lock;       // null for a store made without lock
    KXStatesConfig* config;
    KXStatesStatistics* stats;
    double* min_step;  // 0.01 s
    uint32_t defs_owned;
    KXStateDef* defs;   // DynArr, growth step 5 (10 when made by the first definition)
    uint8_t* def_data;  // DynArr, growth step 4096: extra data of the definitions
    KXStatesPool* pool;
    KXStateSet* sets;  // sets[i - 1] is set i
    KXStateSetExtra* extras;
    uint8_t* block_a;  // DynArr, growth step 128: a-priori blocks of the sets
    uint8_t* block_b;  // DynArr, growth step 256: model blocks of the sets
    uint32_t* n;       // &config->n
    double* X;
    double* P;            // P first, X behind it in one allocation; null in values-only mode
    KXModelFuncs* funcs;  // DynArr, grown one descriptor at a time
    uint32_t funcs_owned;
    void* name_link;
    KXStatesShared* shared;  // non-null: defs, def_data and funcs belong to it
    uint32_t changes;        // counted by KXStatesMarkChanged
    uint32_t last_linked;    // set linked last: where the search for a later set's place may start
    uint32_t taken_span;     // highest set index taken from the free list since the store was cleared
    // Change counters, for readers that keep what they derived from the
    // layout (see KXStatesChanges).
    KXStatesChanges layout_changes;
    KXStatesTail tail;         // the run of last sets marked in this store
    KXStatesTail copied_tail;  // the source's run the last snapshot into this store copied
};

// Creation and release
int KXStatesNewX(KXStates** s, int shell, int no_lock);
int KXStatesNewMode(KXStates** s, int shell);
int KXStatesNew(KXStates** s);
int KXStatesFree(KXStates** s);
int KXStatesClear(KXStates* s, int locked);

// Definitions and descriptors
int KXStatesAddModelFunc(KXStates* s, const KXModelFuncs* desc, uint32_t* out_index);
int KXStatesAddDefinitionX(KXStates* s, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                           uint32_t id_count, uint32_t states_per_block, uint32_t extra_blocks, uint8_t init_values,
                           uint8_t option, uint8_t apriori_kind, uint32_t data_length, const void* data,
                           uint32_t block_width, uint32_t model_func, uint32_t* out_index, uint32_t flags);
int KXStatesAddDefinition(KXStates* s, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                          uint32_t id_count, uint32_t states_per_block, uint32_t extra_blocks, uint8_t init_values,
                          uint8_t option, uint8_t apriori_kind, uint32_t data_length, const void* data,
                          uint32_t block_width, uint32_t model_func, uint32_t* out_index);
uint32_t KXStatesFindDefinition(const KXStateDef* defs, uint8_t category, uint8_t sub_category,
                                uint8_t sub_sub_category, int start, uint8_t* out_sequence);
uint32_t KXStatesFindLastDefinition(const KXStateDef* defs, uint8_t category, uint8_t sub_category,
                                    uint8_t sub_sub_category, uint8_t* out_sequence);
int KXStatesCopyDefinitions(KXStates* dst, const KXStates* src);
// The destination's own copy of the source's descriptor table (each
// descriptor's model reference taken again).
int KXStatesCopyModelFuncs(KXStates* dst, const KXStates* src);
// The destination uses the source's definitions and descriptors without
// copying them; both keep them valid while either changes its own.
int KXStatesShareDefinitions(KXStates* dst, KXStates* src);

// Sets
int KXStatesAddSetX(KXStates* s, uint32_t definition, uint32_t id_count, const uint16_t* ids, int week,
                    const double* values, double seconds, const double* variances, uint32_t block_b_length,
                    const void* block_b, uint32_t block_a_length, const void* block_a, int32_t value,
                    uint32_t* out_index, void* user, uint32_t related, int locked, uint32_t explicit_count);
int KXStatesAddSet(KXStates* s, uint32_t definition, uint32_t id_count, const uint16_t* ids, int week,
                   const double* values, double seconds, const double* variances, uint32_t block_b_length,
                   const void* block_b, uint32_t block_a_length, const void* block_a, int32_t value,
                   uint32_t* out_index, void* user, uint32_t related, int locked);
void KXStatesSetSetEpoch(KXStates* s, uint32_t set, int week, double seconds);
// Counts values the caller wrote straight into X[first - 1 ..] of set `set`
// (in use) as a content change of the set (KXStatesChanges::content).
void KXStatesValuesWritten(KXStates* s, uint32_t set);
int KXStatesRemoveSet(KXStates* s, KXStateSet* set, int locked);
int KXStatesRemoveSetByIndex(KXStates* s, uint32_t set, int locked);
int KXStatesRemoveSetStates(KXStates* s, KXStateSet* set, int locked);
int KXStatesReleaseSet(KXStates* s, uint32_t set, int locked);
int KXStatesNewSet(KXStates* s, uint32_t* out_index);
int KXStatesFindSet(KXStates* s, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category, uint32_t* out_index,
                    int locked);
int KXStatesSetSetIds(KXStates* s, uint32_t set, uint32_t id_count, const uint16_t* ids);
int KXStatesGetSetUserPtr(KXStates* s, uint32_t set, void** out);
// Makes m the set's user pointer and holds one reference to it until the
// set is released or the store cleared.
int KXStatesSetSetModel(KXStates* s, uint32_t set, KXMDL_Model* m);
const void* KXStatesGetSetBlob(KXStates* s, uint32_t set);
int KXStatesAddToSetValues(KXStates* s, KXStateSet* set, const double* values, int locked, double factor);
int KXStatesCallModel(KXStates* s, uint32_t set, const KXObsContext* ctx, int* out_count, double* out_coefs);
// Weights of the set's states from its a-priori block; *scalar gets the
// kind's scalar (may be null).
int KXStatesGetSetWeights(KXStates* s, uint32_t set, double* out_weights, double* scalar);
// The set record of an index; null for 0, an index beyond the pool or a
// set that is not in use.
KXStateSet* KXStatesGetSet(KXStates* s, uint32_t set);
// Adds `count` sets of one definition as `count` calls of KXStatesAddSet
// without blocks, variances, value, user pointer or related set would, in
// the order given: set i with the identifier words ids[i * id_count ..] and
// the initial values values[i * N ..] (N the definition's state count; null:
// none), all created at week/seconds. out_indices[i] gets set i's index, 0
// for a set not added (after an error the sets before it stay added). The
// checks, the lock, the statistics epoch and the degrees of freedom are
// done once for the run when that gives the same store.
int KXStatesAddSetRun(KXStates* s, uint32_t definition, uint32_t count, const uint16_t* ids, int week,
                      const double* values, double seconds, uint32_t* out_indices, int locked);

// One set of a batched addition: what KXStatesAddSet takes, without
// variances, blocks or a related set.
struct KXStatesSetSpec {
    uint32_t definition;  // 1-based
    uint32_t id_count;
    const uint16_t* ids;
    int week;
    double seconds;
    const double* values;  // null: zeros
    int32_t value;
    void* user;
};
// Adds the sets in the given order and gives the store their one-by-one
// addition with KXStatesAddSet gives; in a values-only store X and the later
// sets' first indices move once for the whole batch. out_index (may be null)
// gets each added set's index. The first set refused stops the batch with its
// code, the sets before it added.
int KXStatesAddSets(KXStates* s, uint32_t count, const KXStatesSetSpec* sets, uint32_t* out_index, int locked);
// KXStatesAddSetRun whose sets then get their own epoch own_week/own_seconds
// (as KXStatesSetSetEpoch gives it to each set added), written with the rest
// of each set.
int KXStatesAddSetRunOwnEpoch(KXStates* s, uint32_t definition, uint32_t count, const uint16_t* ids, int week,
                              const double* values, double seconds, int own_week, double own_seconds,
                              uint32_t* out_indices, int locked);

// Refresh of a values-only store that keeps its last sets. A refresh clears
// the store and adds its sets again; when its last `count` sets come out
// as they were (sets head + 1 .. head + count, in list order at the end of
// X, one run of one definition without blocks, user pointer or model),
// KXStatesClearHead stands for KXStatesClear: it clears the sets before
// them and leaves them in place, invisible to the additions that follow.
// After the additions of the sets before them (which must take sets
// 1 .. head with the same number of states as before),
// KXStatesKeepTail puts them back as KXStatesAddSetRunOwnEpoch would add
// them again with the creation epoch week/seconds and, when own is
// non-zero, the own epoch own_week/own_seconds (else they keep theirs; the
// SSR generator gives it always, undoing a write through a record). Their
// values stay: a value written into X uncounted would stay too (see
// KXStatesChanges::content). It
// returns 0, or KXSTATES_MOVE_REFUSED when the sets before them did not
// come out so; the caller then calls KXStatesDropTail, which leaves the
// store as KXStatesClear and the same additions would have, and adds the
// last sets its general way. Only for a store whose counters
// (KXStatesChanges) show no change since the refresh that left the sets.
int KXStatesClearHead(KXStates* s, uint32_t head, uint32_t count, int locked);
int KXStatesKeepTail(KXStates* s, uint32_t head, uint32_t count, int week, double seconds, int own, int own_week,
                     double own_seconds, int locked);
void KXStatesDropTail(KXStates* s, uint32_t head, uint32_t count);
// Marks sets head + 1 .. head + count as the store's run of last sets with
// the store's counters now: a new version when fresh or the run differs
// from the one marked, else the marked one's. count 0: no run.
void KXStatesMarkTail(KXStates* s, uint32_t head, uint32_t count, int fresh);

// Flags, epoch and statistics
int KXStatesSetValuesOnly(KXStates* s);
int KXStatesClearValuesOnly(KXStates* s);
int KXStatesSetNoModelInit(KXStates* s);
int KXStatesSetEpoch(KXStates* s, int week, double seconds);
void KXStatesAddStatistics(KXStates* s, int dof, int locked, double sum);
// Counts one change of the store's content (atomically; null does nothing).
void KXStatesMarkChanged(KXStates* s);

// Snapshot of a store (created at *dst when null): the sets with states,
// restricted by exclusion or inclusion lists of 4-byte keys (category,
// sub-category, sub-sub-category, sequence; 255 in the last two matches any)
// and a maximum age in ms (0: none). deep: the copy gets its own definitions
// and descriptors, otherwise it shares them (KXStatesShareDefinitions).
int KXStatesCopy(KXStates** dst, KXStates* src, int exclude_count, const uint8_t* exclude, int include_count,
                 const uint8_t* include, uint32_t max_age_ms, int deep);
// Values and covariance of every destination set whose value field names a
// source set's first index, then the statistics.
int KXStatesCopyValues(KXStates* dst, const KXStates* src, const double* X, const double* P);

// Text listing of a store, one line per set (under its read lock).
struct KXStatesOutput {
    FILE* stream;
    int suppress;
};
int KXStatesPrint(KXStates* s, FILE* out, const char* title, const char* trailer, const char* prefix);
int KXStatesPrintFlags(KXStates* s, FILE* out, const char* title, const char* trailer, const char* prefix, int extra,
                       int epoch);
int KXStatesPrintX(KXStatesOutput* out, KXStates* s, const char* title, const char* trailer, const char* prefix,
                   int extra, int epoch);

// Fixing a whole set by pseudo-observations (serial, or parallel with a
// context); its states are removed afterwards unless keep_states.
int KXStatesFixSet(KXStates* s, KXStateSet* set, const double* values, const double* variances, int locked,
                   kf_parallel* ctx, double factor, int keep_set, int keep_states);
int KXStatesFixSetValues(KXStates* s, KXStateSet* set, const double* values, int locked, kf_parallel* ctx);
int KXStatesFixSetRel(KXStates* s, KXStateSet* set, const double* values, int locked, kf_parallel* ctx, double factor);
