// Message log record of the encoder side and its one-line print.
#include "tesk/tesk_msg_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tesk_bits/tesk_result.h"

namespace {

// Rejects a null out-pointer with the caller's own error code and frees any part already held. It
// then allocates a zeroed part, so all its counters start at 0. If the allocation fails, *part is
// left null and TESK_ERR_NO_MEMORY is returned.
template <class T>
int part_new(T** part, int null_code) {
    if (!part) return null_code;
    std::free(*part);
    *part = static_cast<T*>(std::calloc(1, sizeof(T)));
    return *part ? 0 : TESK_ERR_NO_MEMORY;
}

// Clears the part before freeing it and nulls the pointer, so a second call on the same pointer
// finds null and returns 0.
template <class T>
int part_free(T** part, int null_code) {
    if (!part) return null_code;
    if (*part) {
        std::memset(*part, 0, sizeof(T));
        std::free(*part);
        *part = nullptr;
    }
    return 0;
}

// Appends to a fixed line buffer; output beyond its end is cut.
struct Line {
    // Value-initialised to zeros, so text is terminated even when no add has written anything.
    char text[128] = {};
    size_t len = 0;
    template <class... A>
    void add(const char* fmt, A... args) {
        // Once only the terminator slot is left, further pieces are skipped rather than written.
        if (len + 1 >= sizeof text) return;
        const int n = std::snprintf(text + len, sizeof text - len, fmt, args...);
        // snprintf returns the length it wanted, not what it wrote, so len is clamped to the
        // terminator slot. Example: len 120 and a 20-character piece writes 7 characters, returns
        // 20, and len becomes min(127, 140) = 127.
        if (n > 0) len = std::min(sizeof text - 1, len + static_cast<size_t>(n));
    }
};

}  // namespace

// Each wrapper passes its own null-pointer error code to the shared template.
int tesk_msg_log_svgroup_new(TESK_MSG_LOG_SVGROUP** p) { return part_new(p, TESK_ERR_MSG_LOG_SVGROUP); }
int tesk_msg_log_grid_new(TESK_MSG_LOG_GRID** p) { return part_new(p, TESK_ERR_MSG_LOG_GRID); }
int tesk_msg_log_region_new(TESK_MSG_LOG_REGION** p) { return part_new(p, TESK_ERR_MSG_LOG_REGION); }
int tesk_msg_log_svgroup_free(TESK_MSG_LOG_SVGROUP** p) { return part_free(p, TESK_ERR_MSG_LOG_SVGROUP); }
int tesk_msg_log_grid_free(TESK_MSG_LOG_GRID** p) { return part_free(p, TESK_ERR_MSG_LOG_GRID); }
int tesk_msg_log_region_free(TESK_MSG_LOG_REGION** p) { return part_free(p, TESK_ERR_MSG_LOG_REGION); }

int tesk_msg_log_new(TESK_MSG_LOG** log, uint8_t msg_number, const char* name) {
    if (!log) return TESK_ERR_MSG_LOG;
    // Message number 0 is refused before any old record is touched.
    if (msg_number == 0) return TESK_ERR_MSG_ID;
    tesk_msg_log_free(log);
    *log = static_cast<TESK_MSG_LOG*>(std::calloc(1, sizeof(TESK_MSG_LOG)));
    if (!*log) return TESK_ERR_NO_MEMORY;
    (*log)->msg_number = msg_number;
    // Copies at most TESK_MSG_LOG_NAME bytes, with no terminator when the name fills the field; a
    // shorter name stays terminated by the zeroed record.
    if (name) std::memcpy((*log)->name, name, strnlen(name, TESK_MSG_LOG_NAME));
    return 0;
}

// A null *log is not an error and returns 0. Otherwise the three parts are freed before the record
// that points to them.
int tesk_msg_log_free(TESK_MSG_LOG** log) {
    if (!log) return TESK_ERR_MSG_LOG;
    TESK_MSG_LOG* l = *log;
    if (!l) return 0;
    tesk_msg_log_svgroup_free(&l->svgroup);
    tesk_msg_log_grid_free(&l->grid);
    tesk_msg_log_region_free(&l->region);
    std::memset(l, 0, sizeof *l);
    std::free(l);
    *log = nullptr;
    return 0;
}

// Clears only the times and sizes; the number, name, tag and the three parts are kept.
int tesk_msg_log_reset(TESK_MSG_LOG* log) {
    if (!log) return TESK_ERR_MSG_LOG;
    log->epoch_week = 0;
    log->epoch_sec = 0.0;
    log->log_week = 0;
    log->log_sec = 0.0;
    log->bits = 0;
    log->bytes = 0;
    return 0;
}

// Grid id 0 is refused. Any earlier grid part is replaced by a zeroed one, so grid_points and
// grid_values restart at 0.
int tesk_msg_log_set_grid(TESK_MSG_LOG* log, int16_t grid_id, uint8_t grid_iod) {
    if (!log) return TESK_ERR_MSG_LOG;
    if (grid_id == 0) return TESK_ERR_GRID_ID;
    const int rc = tesk_msg_log_grid_new(&log->grid);
    if (rc) return rc;
    log->grid->grid_id = grid_id;
    log->grid->grid_iod = grid_iod;
    return 0;
}

// Tag and week are narrowed to int16_t; log_week and log_sec are left unchanged.
int tesk_msg_log_note(TESK_MSG_LOG* log, int tag, uint16_t week, double sec, int32_t bits) {
    if (!log) return TESK_ERR_MSG_LOG;
    log->msg_tag = static_cast<int16_t>(tag);
    log->epoch_week = static_cast<int16_t>(week);
    log->epoch_sec = sec;
    log->bits = bits;
    return 0;
}

int tesk_msg_log_set_region(TESK_MSG_LOG* log, int32_t region_id, int32_t region_iod) {
    if (!log) return TESK_ERR_MSG_LOG;
    const int rc = tesk_msg_log_region_new(&log->region);
    if (rc) return rc;
    log->region->region_id = region_id;
    log->region->region_iod = region_iod;
    return 0;
}

// Adds fixed framing bits for each flag, then rounds up to whole bytes. Example: 1000 bits with
// TESK_MSG_LOG_4090_7 and TESK_MSG_LOG_CONTAINER gives 1072 bits, which is (1072+7)/8 = 134 bytes.
int tesk_msg_log_set_bytes(TESK_MSG_LOG* log, int32_t framing) {
    if (!log) return TESK_ERR_MSG_LOG;
    uint32_t bits = static_cast<uint32_t>(log->bits);
    if (framing & TESK_MSG_LOG_4090_7) bits += 64;
    if (framing & TESK_MSG_LOG_4090_9) bits += 64;
    if (framing & TESK_MSG_LOG_CONTAINER) bits += 8;
    if (framing & TESK_MSG_LOG_BYTE4) bits += 8;
    log->bytes = static_cast<int32_t>((bits + 7) / 8);
    return 0;
}

int tesk_msg_log_print(const TESK_MSG_LOG* log, FILE* out, int32_t /*options*/, const char* prefix) {
    if (!log) return TESK_ERR_MSG_LOG;
    if (!out) out = stdout;
    Line ln;
    // The name may fill its 128 characters without a terminator.
    const int name_len = static_cast<int>(strnlen(log->name, TESK_MSG_LOG_NAME));
    // An empty name prints the four characters "TESK" instead.
    ln.add("%s,%.*s", prefix ? prefix : "DBG_MSG_LOG", name_len ? name_len : 4, name_len ? log->name : "TESK");
    ln.add(",%04d,%010.3f", log->log_week, log->log_sec);
    ln.add(",%04d,%08.1f", log->epoch_week, log->epoch_sec);
    ln.add(",ZM%03d,%2d", log->msg_number, log->msg_sub);
    ln.add(",%4d,%4d", log->bytes, log->bits);
    const TESK_MSG_LOG_SVGROUP* sg = log->svgroup;
    if (sg)
        ln.add(",0x%04x,%2d,%2d,%3d", sg->mask, sg->nsat, sg->nsent, sg->nsent - sg->nsat);
    else
        ln.add(",0x%04x,%d", 0, 0);
    if (const TESK_MSG_LOG_GRID* g = log->grid) {
        // Expected values are grid points times satellites sent, with no group or nsent 0 counted
        // as 1. Example: 10 points and nsent 5 expect 50; with 48 values the last field shows -2.
        const int per_point = sg && sg->nsent != 0 ? sg->nsent : 1;
        const int expected = g->grid_points * per_point;
        ln.add(",%d,%d,%d", g->grid_id, g->grid_iod, g->grid_points);
        ln.add(",%d,%d,%d", expected, g->grid_values, g->grid_values - expected);
    } else {
        // Six zeros keep the region columns in the same position as in a line with a grid.
        ln.add(",%d,%d,%d,%d,%d,%d", 0, 0, 0, 0, 0, 0);
    }
    if (log->region)
        ln.add(",%d,%d", log->region->region_id, log->region->region_iod);
    else
        ln.add(",%d,%d", 0, 0);
    // A line longer than 127 characters is printed cut short.
    std::fprintf(out, "%s\n", ln.text);
    return 0;
}
