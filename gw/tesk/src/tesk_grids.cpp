// Grid definitions ZM013 / ZMB013 / ZDB012 and the grid store.
#include "tesk/tesk_grids.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_idbits.h"
#include "tesk_grid_edges.h"
#include "tesk_rw.h"

using namespace tesk_detail;

namespace {

constexpr uint32_t kZM013 = 12;  // coded message number (number - 1)
constexpr int kMaxRowPoints = 255;
constexpr int kMaxStorePoints = 65535;
constexpr int kMaxRiceK = 63;

template <class T>
T* zalloc(size_t n) {
    // calloc zeroes every field, so new records start with null pointers and zero counts. A
    // request for zero elements still allocates one, so a null result can only mean the allocation
    // failed, never an empty request.
    return static_cast<T*>(std::calloc(std::max<size_t>(n, 1), sizeof(T)));
}

// One Rice code of the definitions, bounded by the bits left in the payload.
double rice_one(Rd& rd, int k, double step) {
    // Once the reader has failed, each later call returns 0 without reading. Callers can therefore
    // decode a batch of codes and check rd.ok() once afterwards.
    if (!rd.ok()) return 0.0;
    if (k > kMaxRiceK) {
        rd.fail(TESK_ERR_RICE_DECODING);
        return 0.0;
    }
    double v = 0.0;
    // Decoding works on copies of the position, so the reader advances only when the code decodes
    // successfully.
    int bp = rd.r.byte_pos, bt = rd.r.bit_pos;
    // The byte bound is the bit limit rounded up; for example, a limit of 13 bits allows 2 bytes.
    const int rc = rice_decode(k, &v, rd.r.data, &bp, &bt, static_cast<int>((rd.r.limit + 7) / 8), step);
    if (rc < 0) {
        // A result of -1 is reported as a buffer-space error; any other negative result is passed
        // through unchanged.
        rd.fail(rc == -1 ? BITBUF_ERR_SPACE : rc);
        return 0.0;
    }
    rd.r.byte_pos = bp;
    rd.r.bit_pos = bt;
    // A result of 1 marks a no-data code, which is returned as TESK_NODATA instead of the decoded
    // value.
    return rc == 1 ? TESK_NODATA : v;
}

// Resolution code of d digits below a maximum: m x 10^(floor(log10 max) - (d - 1) - e).
double resolution_code(Rd& rd, int digits, double maximum) {
    // A digit count of zero or less is treated as one digit.
    if (digits <= 0) digits = 1;
    const uint32_t e = rd.esc(2);
    // The mantissa is 5, 8 or 11 bits wide for one, two, or three or more digits.
    const uint32_t m = rd.u(digits == 1 ? 5 : digits == 2 ? 8 : 11);
    if (!rd.ok()) return 0.0;
    // For example, maximum 100, two digits and escape 0 give p = 2 - 1 - 0 = 1, so m = 37 yields
    // 370. Capping the escape at 400 keeps the exponent bounded however large the coded escape is.
    const int p =
        static_cast<int>(std::floor(std::log10(maximum))) - (digits - 1) - static_cast<int>(std::min<uint32_t>(e, 400));
    // A division by the power of ten keeps decimal resolutions exact.
    return p >= 0 ? m * std::pow(10.0, p) : m / std::pow(10.0, -p);
}

// A null row array is allowed. The count is reset so a later free or refill sees no rows.
void free_rows(TESK_GRID_DEF* d) {
    for (int r = 0; d->rows && r < d->nrows; ++r) std::free(d->rows[r].points);
    std::free(d->rows);
    d->rows = nullptr;
    d->nrows = 0;
}

// Copies a definition's rows, points and positions into a fresh record.
int copy_definition(const TESK_GRID_DEF* src, TESK_GRID_DEF* dst) {
    // Any failure returns with dst partly filled. The caller releases it with
    // tesk_grid_free_definition, which copes with partial records.
    if (named_pos_list_new(&dst->positions) != 0) return TESK_ERR_NO_MEMORY;
    std::memcpy(dst->positions->title, src->positions->title, sizeof dst->positions->title);
    for (int i = 0; i < src->positions->count; ++i) {
        const NamedPosEntry& e = src->positions->entries[i];
        if (named_pos_list_add(dst->positions, e.name, e.coord[0], e.coord[1], e.coord[2]) != 0)
            return TESK_ERR_NO_MEMORY;
    }
    dst->rows = zalloc<TESK_GRID_ROW>(static_cast<size_t>(src->nrows));
    if (!dst->rows) return TESK_ERR_NO_MEMORY;
    dst->nrows = src->nrows;
    for (int r = 0; r < src->nrows; ++r) {
        // The struct copy also copies the source's points pointer. The next line replaces it, so
        // dst owns its own point array.
        dst->rows[r] = src->rows[r];
        dst->rows[r].points = zalloc<TESK_GRID_POINT>(src->rows[r].npoints);
        if (!dst->rows[r].points) return TESK_ERR_NO_MEMORY;
        if (src->rows[r].npoints)
            std::memcpy(dst->rows[r].points, src->rows[r].points, src->rows[r].npoints * sizeof(TESK_GRID_POINT));
    }
    return 0;
}

// End of the highest point number of the current grids other than id.
uint32_t end_of_others(const TESK_GRID_STORE* s, int id) {
    // Ids are 1-based and slots are 0-based. For example, current grids at points 0..9 and 10..14
    // give an end of 15.
    uint32_t end = 0;
    for (int i = 0; i < TESK_GRID_IDS; ++i)
        if (i != id - 1 && s->current[i])
            end = std::max<uint32_t>(end, s->current[i]->point_offset + s->current[i]->npoints);
    return end;
}

// Tests the half-open range [offset, offset + n) against every other current grid. For example,
// offset 10 with n 5 overlaps a grid covering 12..19, so the result is false.
bool range_free(const TESK_GRID_STORE* s, int id, uint32_t offset, uint32_t n) {
    for (int i = 0; i < TESK_GRID_IDS; ++i) {
        const TESK_GRID_DEF* g = s->current[i];
        if (i == id - 1 || !g) continue;
        if (offset < static_cast<uint32_t>(g->point_offset) + g->npoints && g->point_offset < offset + n) return false;
    }
    return true;
}

int map_idx(const TESK_GRID_DEF* def, int point, int i, int* idx) {
    // Index i selects one of three map columns. Bit i of present says whether idx[i] holds a value
    // for this point.
    if (!def || !def->point_map || point < 0 || point >= def->npoints || !idx) return TESK_ERR_GRIDPOINT_MAP;
    const TESK_GRID_POINT_MAP& m = def->point_map[point];
    if (!(m.present >> i & 1)) return TESK_ERR_GRIDPOINT_MAP_IDX;
    *idx = m.idx[i];
    return 0;
}

// Rebuilds points 2 .. n - 1 of a row from their side codes along the edge
// queue; false for codes that give no triangle.
bool rebuild_row(TESK_GRID_ROW& row) {
    // Each row starts with an empty edge queue. Points 0 and 1 keep their decoded positions; only
    // later points are derived.
    GridEdgeQueue queue;
    queue.reset();
    for (int m = 2; m < row.npoints; ++m) {
        TESK_GRID_POINT& p = row.points[m];
        GridEdge e;
        // The point's same_edge code picks which queued edge it is built on.
        if (!queue.edge_for(p.same_edge, &e)) return false;
        const TESK_GRID_POINT& a = row.points[e.a];
        const TESK_GRID_POINT& b = row.points[e.b];
        // The left flag selects the side, +1 or -1, and diff and excess are the point's two side
        // codes.
        if (grid_third_point(a.position, b.position, p.position, p.left ? 1 : -1, p.diff, p.excess) != 0) return false;
        std::memcpy(p.edge_start, a.position, sizeof p.edge_start);
        std::memcpy(p.edge_end, b.position, sizeof p.edge_end);
        p.edge_points[0] = e.a;
        p.edge_points[1] = e.b;
        p.edge_origin[0] = e.origin;
        p.edge_origin[1] = e.role_a;
        p.edge_origin[2] = e.role_b;
        // The new edges must be queued before the next point is processed, because later points
        // may build on edges that end at point m.
        queue.add_new_edges(e, m, p.left, p.more_first, p.more_second);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------ store

int tesk_grids_malloc(TESK_GRID_STORE** store) {
    if (!store) return -1;
    // Any existing store is released first, so *store must be null or a valid store; calling this
    // twice replaces the store.
    tesk_grids_free(store);
    auto* s = zalloc<TESK_GRID_STORE>(1);
    if (!s) return TESK_ERR_NO_MEMORY;
    *store = s;
    // The definition table is flat and iod-major; the entry for (iod, id) is at iod *
    // TESK_GRID_IDS + id - 1.
    s->defs = zalloc<TESK_GRID_DEF*>(size_t{TESK_GRID_IODS} * TESK_GRID_IDS);
    s->current = zalloc<TESK_GRID_DEF*>(TESK_GRID_IDS);
    bool ok = s->defs && s->current && tesk_bits_malloc(&s->current_ids, TESK_GRID_IDS) == 0;
    // Once ok is false, the remaining bit sets are not allocated.
    for (auto& ids : s->ids) ok = ok && tesk_bits_malloc(&ids, TESK_GRID_IDS) == 0;
    // These defaults are used by tesk_grids_add_definition when a definition carries no
    // resolution.
    s->res_default_m = 100.0;
    s->dist_default_m = 500000.0;
    s->res_height_default = 1.0;
    if (!ok) {
        tesk_grids_free(store);
        return TESK_ERR_NO_MEMORY;
    }
    return 0;
}

int tesk_grids_free(TESK_GRID_STORE** store) {
    if (!store) return -1;
    TESK_GRID_STORE* s = *store;
    if (s) {
        // Entries of current point into defs, so freeing defs alone releases every definition;
        // current is freed only as an array.
        for (int i = 0; s->defs && i < TESK_GRID_IODS * TESK_GRID_IDS; ++i) tesk_grid_free_definition(&s->defs[i]);
        std::free(s->defs);
        std::free(s->current);
        for (auto& ids : s->ids) tesk_bits_free(&ids);
        tesk_bits_free(&s->current_ids);
        named_pos_list_free(&s->positions);
        std::free(s);
    }
    *store = nullptr;
    return 0;
}

int tesk_grid_free_definition(TESK_GRID_DEF** def) {
    if (!def) return -1;
    TESK_GRID_DEF* d = *def;
    if (d) {
        tesk_bits_free(&d->ids_a);
        tesk_bits_free(&d->ids_b);
        tesk_bits_free(&d->active_points);
        std::free(d->point_map);
        std::free(d->spare_array);
        std::free(d->spare);
        named_pos_list_free(&d->positions);
        grid_chain_free(&d->chains);
        free_rows(d);
        std::free(d);
    }
    *def = nullptr;
    return 0;
}

double tesk_grid_res_from_metres(int digits, double metres) {
    // Rejects metres that are zero, negative, NaN or infinite with -1.
    if (!(metres > 0.0) || !std::isfinite(metres)) return -1.0;
    if (digits <= 0) digits = 1;
    double x = metres / 6780000.0;
    const double lower = std::pow(10.0, digits - 1);
    int c = 0;
    // Scales x by tens until it reaches 10^(digits - 1), truncates, then scales back, keeping
    // digits significant digits rounded down. For example, with two digits x = 0.00123 becomes
    // 12.3 after four steps, giving 12 / 10^4 = 0.0012. The 300-step cap bounds tiny inputs.
    for (; x < lower && c < 300; ++c) x *= 10.0;
    return std::floor(x) / std::pow(10.0, c);
}

// A grid re-added under an id that has a current definition keeps its point
// range when the new grid fits there without touching another current grid;
// otherwise it goes after the highest point number in use. The numbers of the
// other current grids never change (they are the SSR store's sites), and the
// total is the end of the highest range in use.
int tesk_grids_add_definition(TESK_GRID_STORE* s, const TESK_GRID_DEF* def) {
    if (!s) return TESK_ERR_META_GRIDS;
    // The definition must have an id in range, an iod in range, a position list, rows whenever
    // nrows > 0, and at most kMaxStorePoints positions.
    if (!def || def->id < 1 || def->id > TESK_GRID_IDS || def->iod >= TESK_GRID_IODS || !def->positions ||
        (def->nrows > 0 && !def->rows) || def->positions->count > kMaxStorePoints)
        return TESK_ERR_META_GRID;
    if (!s->defs || !s->current || !s->ids[def->iod] || !s->current_ids) return TESK_ERR_META_GRIDS;
    const int id = def->id;
    // This is a reference into the table, so assigning slot below installs the new record in
    // place.
    TESK_GRID_DEF*& slot = s->defs[def->iod * TESK_GRID_IDS + id - 1];
    const TESK_GRID_DEF* cur = s->current[id - 1];
    const bool had_current = cur != nullptr;
    const uint32_t old_offset = had_current ? cur->point_offset : 0;
    const uint32_t n = static_cast<uint32_t>(def->positions->count);
    // By default the new grid goes after every other current grid.
    uint32_t offset = end_of_others(s, id);
    // For example, if the old range starts at 10 and the new grid has 8 points while another
    // current grid covers 15..19, the ranges overlap and the offset becomes the end of the others.
    if (had_current && range_free(s, id, old_offset, n)) offset = old_offset;
    // The cap keeps point_offset and npoints within their 16-bit fields.
    if (offset + n > kMaxStorePoints) return TESK_ERR_META_GRID;

    auto* d = zalloc<TESK_GRID_DEF>(1);
    if (!d) return TESK_ERR_NO_MEMORY;
    d->id = def->id;
    d->iod = def->iod;
    int rc = copy_definition(def, d);
    if (rc == 0 && tesk_bits_malloc(&d->active_points, static_cast<int>(std::max<uint32_t>(n, 1))) != 0)
        rc = TESK_ERR_NO_MEMORY;
    // On failure the partly built copy is freed and the store is left unchanged.
    if (rc != 0) {
        tesk_grid_free_definition(&d);
        return rc;
    }
    d->npoints = static_cast<uint16_t>(n);
    // Every point of a newly added grid starts active.
    for (uint32_t i = 0; i < n; ++i) tesk_bits_set(d->active_points, static_cast<int>(i));
    d->res_m = def->res_m;
    d->res_rad = def->res_rad;
    // When both resolutions are zero, the metre default is used; if that default is zero, the
    // distance default is used instead.
    if (d->res_m == 0.0 && d->res_rad == 0.0) d->res_m = s->res_default_m != 0.0 ? s->res_default_m : s->dist_default_m;
    // A missing radian resolution is derived from metres, kept to two significant digits.
    if (d->res_rad == 0.0) d->res_rad = tesk_grid_res_from_metres(2, d->res_m);
    d->dist_m = s->dist_default_m;
    d->flag = 0;
    d->do_height = def->do_height;
    d->res_height_m = def->res_height_m;
    if (d->do_height && d->res_height_m == 0.0)
        d->res_height_m = s->res_height_default != 0.0 ? s->res_height_default : 1.0;
    d->chain_flag = def->chain_flag;

    // A definition with the same iod and id is replaced. current is cleared first when it points
    // at that record, so it never holds a freed pointer.
    if (slot) {
        if (s->current[id - 1] == slot) s->current[id - 1] = nullptr;
        tesk_grid_free_definition(&slot);
        tesk_bits_clear(s->ids[def->iod], id - 1);
    }
    slot = d;
    tesk_bits_set(s->ids[def->iod], id - 1);
    d->point_offset = static_cast<uint16_t>(offset);
    s->current[id - 1] = d;
    tesk_bits_set(s->current_ids, id - 1);
    // The total is recomputed from the ranges in use, so a grid that shrinks at the top lowers it.
    s->total_points = std::max<uint32_t>(end_of_others(s, id), offset + n);
    return 0;
}

// These are thin accessors for map columns 0, 1 and 2; map_idx does the checks and returns 0 on
// success.
int tesk_gridpoint_map_idx0(const TESK_GRID_DEF* def, int point, int* idx) { return map_idx(def, point, 0, idx); }
int tesk_gridpoint_map_idx1(const TESK_GRID_DEF* def, int point, int* idx) { return map_idx(def, point, 1, idx); }
int tesk_gridpoint_map_idx2(const TESK_GRID_DEF* def, int point, int* idx) { return map_idx(def, point, 2, idx); }

// ---------------------------------------------------------------- readers

int tesk_get_resolution_code(double* value, int digits, const uint8_t* data, int size, int* byte_pos, int* bit_pos,
                             double maximum, double minimum) {
    (void)minimum;
    // The minimum is not used. The value is written only when finishing the reader succeeds.
    if (!value || !(maximum > 0.0)) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    const double v = resolution_code(rd, digits, maximum);
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc >= 0) *value = v;
    return rc;
}

int tesk_meta_dataz2grid_definition(int* tag, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!tag) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    const uint32_t number = rd.esc(2, 1, 5);
    // A wrong message number is rejected only if it was read successfully; a read failure is
    // reported by finish instead.
    if (rd.ok() && number != kZM013) return TESK_ERR_GENERIC;
    const uint32_t t = rd.esc(8);
    const int rc = rd.finish(byte_pos, bit_pos);
    // The tag is clamped so it fits a signed int.
    if (rc >= 0) *tag = static_cast<int>(std::min<uint32_t>(t, 0x7FFFFFFF));
    return rc;
}

namespace {

int zmb013_header(Rd& rd, int tag, int* count, TESK_GRID_HEADER* h) {
    // The count is read before the tag is checked, so an invalid tag still consumes these bits.
    // Only tag 4 carries a common resolution and height resolution.
    const uint32_t n = rd.esc(4);
    if (!rd.ok()) return rd.err;
    if (tag < 1 || tag > 4) return TESK_ERR_META;
    *h = TESK_GRID_HEADER{};
    if (tag == 4) {
        h->res_rad = resolution_code(rd, 2, 0.1);
        h->res_height_m = rd.esc(5);
    }
    if (!rd.ok()) return rd.err;
    *count = static_cast<int>(std::min<uint32_t>(n, 0x7FFFFFFF));
    return 0;
}

int zdb012_header(Rd& rd, int tag, double* res, int* id, int* iod) {
    *id = *iod = 0;
    // Only tags 3 and above carry an id, coded minus one, and an iod. Tags up to 3 carry a
    // resolution for each definition; with tag 4, *res keeps the value the caller passed in.
    if (tag >= 3) {
        *id = static_cast<int>(std::min<uint32_t>(rd.esc(4), 0xFFFF)) + 1;
        *iod = static_cast<int>(rd.u(3));
    }
    if (tag <= 3) *res = resolution_code(rd, 2, 0.1);
    return rd.ok() ? 0 : rd.err;
}

int zdb012_body(Rd& rd, TESK_GRID_DEF* d, int tag, const TESK_GRID_HEADER* h) {
    d->res_rad = h->res_rad;
    if (tag == 4 && h->res_height_m > 0.0) {
        d->do_height = 1;
        d->res_height_m = h->res_height_m;
    }
    // Tags 3 and 4 code the row and point counts minus one.
    const uint32_t nrows = rd.esc(4) + (tag >= 3 ? 1 : 0);
    if (!rd.ok()) return rd.err;
    // Every row holds at least its point count (five bits).
    if (static_cast<int64_t>(nrows) * 5 > rd.r.limit - rd.r.pos()) return BITBUF_ERR_SPACE;
    free_rows(d);
    d->rows = zalloc<TESK_GRID_ROW>(nrows);
    if (!d->rows) return TESK_ERR_NO_MEMORY;
    d->nrows = static_cast<int32_t>(nrows);
    int total = 0;
    for (uint32_t r = 0; r < nrows; ++r) {
        TESK_GRID_ROW& row = d->rows[r];
        const uint32_t n = rd.esc(5) + (tag >= 3 ? 1 : 0);
        if (!rd.ok()) return rd.err;
        // The limit of 255 points per row fits the 8-bit npoints field; the running total is
        // capped at the store limit.
        if (n > kMaxRowPoints || total + static_cast<int>(n) > kMaxStorePoints) return TESK_ERR_META_GRID;
        // Two Rice codes of at least two bits per point.
        if (static_cast<int64_t>(n) * 4 > rd.r.limit - rd.r.pos()) return BITBUF_ERR_SPACE;
        row.npoints = static_cast<uint8_t>(n);
        total += static_cast<int>(n);
        // An empty row reads nothing more, not even its height flag or chain flag.
        if (n == 0) continue;
        row.points = zalloc<TESK_GRID_POINT>(n);
        if (!row.points) return TESK_ERR_NO_MEMORY;
        TESK_GRID_POINT* p = row.points;
        // Point 0 is coded as absolute values with its own Rice parameter. Point 1 is coded as an
        // offset from point 0 with a second parameter, which is reused for the side codes of all
        // remaining points.
        int k = static_cast<int>(rd.esc(4));
        p[0].position[0] = rice_one(rd, k, d->res_rad);
        p[0].position[1] = rice_one(rd, k, d->res_rad);
        if (n > 1) {
            k = static_cast<int>(rd.esc(4));
            p[1].position[0] = p[0].position[0] + rice_one(rd, k, d->res_rad);
            p[1].position[1] = p[0].position[1] + rice_one(rd, k, d->res_rad);
            // For point 1, diff and excess hold its offset from point 0.
            p[1].diff = p[1].position[0] - p[0].position[0];
            p[1].excess = p[1].position[1] - p[0].position[1];
            for (uint32_t i = 2; i < n; ++i) {
                p[i].diff = rice_one(rd, k, d->res_rad);
                p[i].excess = rice_one(rd, k, d->res_rad);
            }
        }
        // The four flags are stored as separate planes: all same_edge bits for the row first, then
        // left, then the two more flags.
        for (uint32_t i = 2; i < n; ++i) p[i].same_edge = static_cast<int32_t>(rd.u(1));
        for (uint32_t i = 2; i < n; ++i) p[i].left = static_cast<int32_t>(rd.u(1));
        for (uint32_t i = 2; i < n; ++i) p[i].more_first = static_cast<int32_t>(rd.u(1));
        for (uint32_t i = 2; i < n; ++i) p[i].more_second = static_cast<int32_t>(rd.u(1));
        if (!rd.ok()) return rd.err;
        for (uint32_t i = 0; i < n; ++i) {  // no-data coordinates or side codes make no point
            const double a = i < 2 ? p[i].position[0] : p[i].diff, b = i < 2 ? p[i].position[1] : p[i].excess;
            if (a == TESK_NODATA || b == TESK_NODATA || !std::isfinite(a) || !std::isfinite(b))
                return TESK_ERR_META_GRID;
        }
        // Only tags up to 3 carry a height flag for each row. Once set, do_height stays on for the
        // later rows of the definition.
        if (tag <= 3 && rd.u(1)) {
            const uint32_t res = rd.u(5);
            if (!rd.ok()) return rd.err;
            if (res == 0) return TESK_ERR_META_GRID;
            d->do_height = 1;
            d->res_height_m = res;
        }
        // The first height is absolute; each later height is a delta from the previous point.
        if (d->do_height && d->res_height_m != 0.0) {
            k = static_cast<int>(rd.esc(4));
            p[0].position[2] = rice_one(rd, k, d->res_height_m);
            if (n > 1) {
                k = static_cast<int>(rd.esc(4));
                for (uint32_t i = 1; i < n; ++i)
                    p[i].position[2] = p[i - 1].position[2] + rice_one(rd, k, d->res_height_m);
            }
        }
        // The chain flag is read per row but stored in the definition, so the last non-empty row
        // decides its final value.
        d->chain_flag = static_cast<uint8_t>(rd.u(1));
        if (!rd.ok()) return rd.err;
        // Points 1 and 2 get fixed neighbours. From point 3 on, each neighbour is coded as a step
        // back from the previous point.
        if (d->chain_flag) {
            if (n > 1) {
                p[1].nneighbours = 1;
                p[1].neighbours[0] = 0;
            }
            if (n > 2) {
                p[2].nneighbours = 2;
                p[2].neighbours[0] = 0;
                p[2].neighbours[1] = 1;
            }
            for (uint32_t i = 3; i < n; ++i) {
                p[i].nneighbours = 3;
                for (int j = 0; j < 3; ++j) {
                    const uint32_t v = rd.esc(2);
                    if (!rd.ok()) return rd.err;
                    // For example, at i = 5, v = 2 gives neighbour 2 and v = 4 gives point 0; any
                    // larger v would point before the row.
                    if (v > i - 1) return TESK_ERR_META_GRID;  // an earlier point of the row only
                    p[i].neighbours[j] = static_cast<int32_t>(i - 1 - v);
                }
            }
        }
    }
    // Rows are rebuilt only after all bits are read, so a geometry error does not disturb the
    // reader's position.
    for (int r = 0; r < d->nrows; ++r)
        if (!rebuild_row(d->rows[r])) return TESK_ERR_META_GRID;
    // Positions are listed in row order with empty names; this order sets the point numbers, and
    // npoints equals the list count.
    if (named_pos_list_new(&d->positions) != 0) return TESK_ERR_NO_MEMORY;
    for (int r = 0; r < d->nrows; ++r)
        for (int i = 0; i < d->rows[r].npoints; ++i) {
            const double* q = d->rows[r].points[i].position;
            if (named_pos_list_add(d->positions, "", q[0], q[1], q[2]) != 0) return TESK_ERR_NO_MEMORY;
        }
    d->npoints = static_cast<uint16_t>(d->positions->count);
    return 0;
}

}  // namespace

int tesk_dataz2griddef_ZMB013_header(int tag, int* count, TESK_GRID_HEADER* header, const uint8_t* data, int size,
                                     int* byte_pos, int* bit_pos) {
    // A negative result returns without updating the caller's positions; otherwise finish writes
    // them back.
    if (!count || !header) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    const int rc = zmb013_header(rd, tag, count, header);
    return rc < 0 ? rc : rd.finish(byte_pos, bit_pos);
}

int tesk_dataz2griddef_ZDB012_header(int tag, double* resolution, int* id, int* iod, const uint8_t* data, int size,
                                     int* byte_pos, int* bit_pos) {
    if (!resolution || !id || !iod) return TESK_ERR_GENERIC;
    Rd rd(data, size, byte_pos, bit_pos);
    const int rc = zdb012_header(rd, tag, resolution, id, iod);
    return rc < 0 ? rc : rd.finish(byte_pos, bit_pos);
}

int tesk_dataz2griddef_ZDB012_body(TESK_GRID_DEF* def, int tag, const TESK_GRID_HEADER* header, const uint8_t* data,
                                   int size, int* byte_pos, int* bit_pos) {
    if (!def || !header) return TESK_ERR_META_GRID;
    Rd rd(data, size, byte_pos, bit_pos);
    const int rc = zdb012_body(rd, def, tag, header);
    return rc < 0 ? rc : rd.finish(byte_pos, bit_pos);
}

int tesk_meta_dataz2griddefs(TESK_HANDLE* handle, int tag, int* ids, int* iods, const uint8_t* data, int size,
                             int* byte_pos, int* bit_pos) {
    // ids and iods, when given, must each hold 64 ints. They are zeroed even when nothing is read.
    if (ids) std::memset(ids, 0, 64 * sizeof(int));
    if (iods) std::memset(iods, 0, 64 * sizeof(int));
    // Tag 0 reads nothing and leaves the positions unchanged.
    if (tag == 0) return 0;
    if (!handle) return TESK_ERR_HANDLE;
    // The meta block and the grid store are created when first needed.
    if (!handle->meta && tesk_handle_malloc_meta(handle) != 0) return TESK_ERR_NO_MEMORY;
    TESK_GRID_STORE*& store = handle->meta->grids;
    if (!store) {
        const int rc = tesk_grids_malloc(&store);
        if (rc != 0) return rc;
    }
    Rd rd(data, size, byte_pos, bit_pos);
    int count = 0;
    TESK_GRID_HEADER common{};
    int rc = zmb013_header(rd, tag, &count, &common);
    for (int i = 0; rc == 0 && i < count; ++i) {
        // Each definition starts from the common header; with tags up to 3, its own resolution
        // overwrites res_rad.
        TESK_GRID_HEADER h = common;
        int id = 0, iod = 0;
        rc = zdb012_header(rd, tag, &h.res_rad, &id, &iod);
        if (rc != 0) break;
        auto* d = zalloc<TESK_GRID_DEF>(1);
        if (!d) {
            rc = TESK_ERR_NO_MEMORY;
            break;
        }
        d->id = static_cast<uint16_t>(std::min(id, 0xFFFF));
        d->iod = static_cast<uint8_t>(iod);
        rc = zdb012_body(rd, d, tag, &h);
        // A definition whose iod and id are already in the store is decoded, consuming its bits,
        // but not stored. An id out of range goes to tesk_grids_add_definition, which rejects it.
        if (rc == 0 && !(id >= 1 && id <= TESK_GRID_IDS && tesk_bits_test(store->ids[iod], id - 1)))
            rc = tesk_grids_add_definition(store, d);
        // Only the first 64 definitions are reported to the caller.
        if (rc == 0 && i < 64) {
            if (ids) ids[i] = id;
            if (iods) iods[i] = iod;
        }
        // tesk_grids_add_definition stores a copy, so the decoded record is freed on every path,
        // including errors.
        tesk_grid_free_definition(&d);
    }
    // On error the caller's positions are not advanced.
    if (rc != 0) return rc;
    return rd.finish(byte_pos, bit_pos);
}

int tesk_meta_dataz2griddefs_block(TESK_HANDLE* handle, int tag, int slot, const uint8_t* data, int size, int* byte_pos,
                                   int* bit_pos) {
    (void)slot;
    // The slot argument is ignored.
    return tesk_meta_dataz2griddefs(handle, tag, nullptr, nullptr, data, size, byte_pos, bit_pos);
}

int tesk_dataz2griddefinition(TESK_HANDLE* handle, int* ids, const uint8_t* data, int size, int* byte_pos,
                              int* bit_pos) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!byte_pos || !bit_pos) return TESK_ERR_GENERIC;
    if (!handle->meta && tesk_handle_malloc_meta(handle) != 0) return TESK_ERR_NO_MEMORY;
    // Both stages read from local copies of the position; the caller's position is updated only
    // when both succeed.
    int bp = *byte_pos, bt = *bit_pos, tag = 0;
    const int head = tesk_meta_dataz2grid_definition(&tag, data, size, &bp, &bt);
    if (head < 0) return head;
    TESK_MSG_HANDLE*& mh = handle->msg_handles[12];
    // The message handle is created once and keeps the tag seen first.
    if (!mh) {
        mh = zalloc<TESK_MSG_HANDLE>(1);
        if (!mh) return TESK_ERR_NO_MEMORY;
        mh->tag = tag;
    }
    const int body = tesk_meta_dataz2griddefs(handle, tag, ids, nullptr, data, size, &bp, &bt);
    if (body < 0) return body;
    *byte_pos = bp;
    *bit_pos = bt;
    // The result is the sum of the two stages' non-negative results.
    return head + body;
}
