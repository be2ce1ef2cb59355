// Encoder statistics record: size entries and the freers of its parts.
#include "tesk/tesk_stats.h"

#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_msg_log.h"

// Fills a size entry from a bit count. Negative bits are clamped to 0, bytes round up, and the
// framed sizes add 8 bytes. For example, 13 bits gives 2 bytes, 80 framed bits and 10 framed
// bytes. Returns -1 only for a null entry.
int tesk_stats_set_size(TESK_STATS_SIZE* size, int32_t bits, uint16_t count) {
    if (!size) return -1;
    const uint32_t b = bits > 0 ? static_cast<uint32_t>(bits) : 0;
    const uint32_t bytes = (b + 7) / 8;
    size->count = count;
    size->bits = b;
    size->bytes = bytes;
    size->framed_bits = (bytes + 8) * 8;
    size->framed_bytes = bytes + 8;
    return 0;
}

// Frees the list's data array and then the list, and nulls the caller's pointer, so a second call
// on the same pointer does nothing.
void tesk_stats_free_list(TESK_STATS_LIST** list) {
    if (!list || !*list) return;
    std::free((*list)->data);
    std::free(*list);
    *list = nullptr;
}

// Returns an array of count rice-stat entries owned by *list. The list is created on first use,
// and the array is resized only when the count changes. Every call zeroes the whole array, so
// earlier contents never survive. A count below 1 gives null.
TESK_RICE_STATS* tesk_stats_list_rice(TESK_STATS_LIST** list, int count) {
    if (!list || count < 1) return nullptr;
    if (!*list) {
        *list = static_cast<TESK_STATS_LIST*>(std::calloc(1, sizeof(TESK_STATS_LIST)));
        if (!*list) return nullptr;
    }
    TESK_STATS_LIST* l = *list;
    if (l->count != count) {
        void* grown = std::realloc(l->data, static_cast<size_t>(count) * sizeof(TESK_RICE_STATS));
        // A failed realloc returns null and keeps the old data and count in place.
        if (!grown) return nullptr;
        l->data = grown;
        l->count = count;
    }
    std::memset(l->data, 0, static_cast<size_t>(count) * sizeof(TESK_RICE_STATS));
    return static_cast<TESK_RICE_STATS*>(l->data);
}

namespace {

// Frees one optional part of a stats record, reached through a member pointer. The release
// callback first frees what the part owns. Then the part is zeroed, freed, and its member set to
// null. A part that is already null counts as success; only a null record gives -1.
template <class T>
int free_part(TESK_STATS* stats, T* TESK_STATS::*part, void (*release)(T*)) {
    if (!stats) return -1;
    T*& p = stats->*part;
    if (!p) return 0;
    release(p);
    std::memset(p, 0, sizeof(T));
    std::free(p);
    p = nullptr;
    return 0;
}

// Frees every list in the comp array and the extra list; free_part then zeroes and frees the comp
// part itself.
void release_comp(TESK_STATS_COMP* c) {
    for (auto*& l : c->comp) tesk_stats_free_list(&l);
    tesk_stats_free_list(&c->extra);
}

// Buffers are freed directly with no release step, and the member is nulled.
int free_buffer(TESK_STATS* stats, void* TESK_STATS::*buffer) {
    if (!stats) return -1;
    std::free(stats->*buffer);
    stats->*buffer = nullptr;
    return 0;
}

}  // namespace

int tesk_stats_free_lowrate(TESK_STATS* stats) {
    return free_part<TESK_STATS_LOWRATE>(stats, &TESK_STATS::lowrate, [](TESK_STATS_LOWRATE* p) {
        for (auto*& l : p->code_bias) tesk_stats_free_list(&l);
    });
}

int tesk_stats_free_highrate(TESK_STATS* stats) {
    return free_part<TESK_STATS_HIGHRATE>(stats, &TESK_STATS::highrate, [](TESK_STATS_HIGHRATE*) {});
}

// Frees each per-satellite list, system by system, with GNSS_SAT_COUNT[s] setting the inner bound.
// Then it frees the table and resets count and size. A grid without a table only has its count and
// size reset.
void tesk_stats_free_grid_lists(TESK_STATS_GRID* grid) {
    if (!grid) return;
    if (grid->lists) {
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int k = 0; k < GNSS_SAT_COUNT[s]; ++k) tesk_stats_free_list(&grid->lists[s][k]);
        void* table = grid->lists;
        GnssTabFree(&table);
        grid->lists = nullptr;
    }
    grid->count = 0;
    grid->size = TESK_STATS_SIZE{};
}

int tesk_stats_free_grid(TESK_STATS* stats) {
    return free_part<TESK_STATS_GRID>(stats, &TESK_STATS::grid, tesk_stats_free_grid_lists);
}

int tesk_stats_free_comp_a(TESK_STATS* stats) { return free_part(stats, &TESK_STATS::comp_a, release_comp); }
int tesk_stats_free_comp_b(TESK_STATS* stats) { return free_part(stats, &TESK_STATS::comp_b, release_comp); }

int tesk_stats_free_quality(TESK_STATS* stats) {
    return free_part<TESK_STATS_QUALITY>(stats, &TESK_STATS::quality, [](TESK_STATS_QUALITY* p) {
        tesk_stats_free_list(&p->code_bias);
        tesk_stats_free_list(&p->phase_bias);
    });
}

int tesk_stats_free_buffer_a(TESK_STATS* stats) { return free_buffer(stats, &TESK_STATS::buffer_a); }
int tesk_stats_free_buffer_b(TESK_STATS* stats) { return free_buffer(stats, &TESK_STATS::buffer_b); }
int tesk_stats_free_buffer_c(TESK_STATS* stats) { return free_buffer(stats, &TESK_STATS::buffer_c); }

// Records a satellite message's group mask, epoch, message epoch and size, skipping any null
// output. Then it mirrors the mask and the satellite counts into the log's svgroup record,
// creating that record on first use. nsat is cut to 16 bits for the size count, but stored whole
// in the log.
int tesk_stats_note_satmsg(uint32_t* group_bits, TESK_TIME* epoch, TESK_TIME* epoch_msg, TESK_STATS_SIZE* size,
                           TESK_MSG_LOG* log, const TESK_TIME* t, uint32_t groups, int bits, int nsat, int nsent) {
    if (group_bits) *group_bits = groups;
    if (epoch && t) *epoch = *t;
    if (epoch_msg && t) *epoch_msg = *t;
    tesk_stats_set_size(size, bits, static_cast<uint16_t>(nsat));
    if (!log) return 0;
    if (!log->svgroup) {
        const int rc = tesk_msg_log_svgroup_new(&log->svgroup);
        if (rc) return rc;
    }
    log->svgroup->mask = static_cast<int32_t>(groups);
    log->svgroup->reserved = 0;
    log->svgroup->nsat = nsat;
    log->svgroup->nsent = nsent;
    return 0;
}
