// Grid value blocks of the gridded messages: one Rice-coded array per grid
// row, plain or as residuals of a prediction from neighbouring points.
#include "tesk/tesk_grid_values.h"

#include <vector>

#include "tesk_rw.h"

using namespace tesk_detail;

namespace {

// Per-thread working arrays, grown on demand and reused, so that a decoder
// allocates nothing once it has seen its largest grid.
struct GridScratch {
    std::vector<double> res, value, rec, all;
    std::vector<uint8_t> has;
    std::vector<uint8_t> plain, predicted;  // writer: the two encodings of a block
};

GridScratch& scratch() {
    thread_local GridScratch s;
    return s;
}

template <class T>
T* sized(std::vector<T>& v, size_t n, T fill) {
    if (v.size() < n) v.resize(n);
    std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), fill);
    return v.data();
}

// Prediction of point i of a row in the given state from the values rec of
// its earlier points; false when the neighbour list does not allow it (the
// row ends there). Neighbours must be earlier points of the row.
bool predict(const TESK_GRID_POINT& p, int i, int state, const double* rec, double step, double* pred) {
    const int nb = p.nneighbours;
    if (nb < 1 || nb > 3) return false;
    for (int j = 0; j < nb; ++j)
        if (p.neighbours[j] < 0 || p.neighbours[j] >= i) return false;
    if (state == 1) {
        *pred = rec[p.neighbours[nb - 1]];
    } else if (state == 2 && nb >= 2) {
        *pred = tesk_quantize_value(rec[p.neighbours[nb - 2]], step);
    } else if (state == 3 && nb == 3) {
        *pred = rec[p.neighbours[1]] + rec[p.neighbours[2]] - rec[p.neighbours[0]];
    } else {
        return false;
    }
    return true;
}

// Reconstructs the values of one row from its residuals along the neighbour
// lists; a point whose neighbours do not allow its prediction ends the row.
void predict_row(const TESK_GRID_ROW& row, const double* res, double* value, double* rec, double step) {
    const int n = row.npoints;
    int state = 0;
    for (int i = 0; i < n; ++i) {
        const bool valid = res[i] != TESK_NODATA;
        rec[i] = 0.0;
        if (state == 0) {
            if (valid) {
                rec[i] = value[i] = res[i];
                state = 1;
            }
            continue;
        }
        double pred = 0.0;
        if (!predict(row.points[i], i, state, rec, step, &pred)) return;
        rec[i] = valid ? pred + res[i] : pred;
        if (valid) value[i] = rec[i];
        if (state < 3) ++state;
    }
}

// Residuals of one row as the reader will reconstruct them; false when the
// neighbour lists do not allow the prediction of a point after the first.
bool row_residuals(const TESK_GRID_ROW& row, const double* value, double* res, double* rec, double step) {
    const int n = row.npoints;
    int state = 0;
    for (int i = 0; i < n; ++i) {
        const bool valid = value[i] != TESK_NODATA;
        res[i] = TESK_NODATA;
        rec[i] = 0.0;
        if (state == 0) {
            if (valid) {
                res[i] = rec[i] = tesk_quantize_value(value[i], step);
                state = 1;
            }
            continue;
        }
        double pred = 0.0;
        if (!predict(row.points[i], i, state, rec, step, &pred)) return false;
        if (valid) {
            res[i] =
                state < 3 ? tesk_quantize_value(value[i], step) - tesk_quantize_value(pred, step) : value[i] - pred;
            // What the reader gets back: the residual as the coder quantises it.
            rec[i] = pred + tesk_quantize_value(res[i], step);
        } else {
            rec[i] = pred;
        }
        if (state < 3) ++state;
    }
    return true;
}

}  // namespace

int tesk_dataz2grid_values(double* out, TESK_BITS* points, const TESK_GRID_DEF* grid, const TESK_RICE_PARAMS* params,
                           int* flag, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!out || !points || !grid || !params || !flag) return TESK_ERR_GENERIC;
    if (grid->nrows > 0 && !grid->rows) return TESK_ERR_META_GRID;
    if (points->nbits < grid->npoints && tesk_bits_resize(points, grid->npoints) != 0) return TESK_ERR_NO_MEMORY;
    GridScratch& s = scratch();
    Rd rd(data, size, byte_pos, bit_pos);
    const int predicted = static_cast<int>(rd.u(1));
    double* all = sized(s.all, grid->npoints, TESK_NODATA);
    int offset = 0;  // rows go to cumulative point offsets
    for (int r = 0; rd.ok() && r < grid->nrows; ++r) {
        const TESK_GRID_ROW& row = grid->rows[r];
        const int n = row.npoints;
        if (n == 0) continue;
        if (offset + n > grid->npoints || !row.points) return TESK_ERR_META_GRID;
        double* res = sized(s.res, static_cast<size_t>(n), TESK_NODATA);
        if (!predicted) {
            rd.rice(res, n, params);
            for (int i = 0; i < n; ++i) all[offset + i] = res[i];
        } else {
            rd.rice(res, 1, params);
            if (n > 1) rd.rice(res + 1, n - 1, params);
            double* rec = sized(s.rec, static_cast<size_t>(n), 0.0);
            if (rd.ok()) predict_row(row, res, all + offset, rec, params->resolution);
        }
        offset += n;
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    for (int i = 0; i < grid->npoints; ++i)
        if (all[i] != TESK_NODATA) {
            out[i] = all[i];
            tesk_bits_set(points, i);
        }
    *flag = predicted;
    return rc;
}

namespace {

// Writes the rows of one form into scratch bytes; bits written or a code.
int write_rows(const TESK_GRID_DEF* grid, const double* values, const TESK_RICE_PARAMS* params, int exponent,
               bool predicted, std::vector<uint8_t>& bytes, int room) {
    GridScratch& s = scratch();
    uint8_t* data = sized(bytes, static_cast<size_t>(room), uint8_t{0});
    int b = 0, bit = 0;
    bitbuf_raw_put_bits(data, &b, &bit, 1, predicted ? 1u : 0u);
    int offset = 0;
    for (int r = 0; r < grid->nrows; ++r) {
        const TESK_GRID_ROW& row = grid->rows[r];
        const int n = row.npoints;
        if (n == 0) continue;
        if (offset + n > grid->npoints || !row.points) return TESK_ERR_META_GRID;
        const double* v = values + offset;
        offset += n;
        const int left = room - (b * 8 + bit + 7) / 8;
        if (!predicted) {
            const int rc = tesk_rice_put_values(v, n, params, data, &b, &bit, left, exponent, nullptr);
            if (rc < 0) return rc;
            continue;
        }
        double* res = sized(s.res, static_cast<size_t>(n), TESK_NODATA);
        double* rec = sized(s.rec, static_cast<size_t>(n), 0.0);
        if (!row_residuals(row, v, res, rec, params->resolution)) return TESK_ERR_NO_PREDICTION;
        int rc = tesk_rice_put_values(res, 1, params, data, &b, &bit, left, exponent, nullptr);
        if (rc >= 0 && n > 1)
            rc = tesk_rice_put_values(res + 1, n - 1, params, data, &b, &bit, room - (b * 8 + bit + 7) / 8, exponent,
                                      nullptr);
        if (rc < 0) return rc;
    }
    return b * 8 + bit;
}

}  // namespace

int tesk_grid_values2dataz(const TESK_BITS* src_bits, const double* src_values, const TESK_GRID_DEF* grid,
                           const TESK_RICE_PARAMS* params, int* flag, BITBUF* buf, int exponent, int allow_prediction,
                           int* counter) {
    if (!src_bits || !src_values || !grid || !params || !flag) return TESK_ERR_GENERIC;
    if (grid->nrows > 0 && !grid->rows) return TESK_ERR_META_GRID;
    if (!(params->resolution > 0.0)) return TESK_ERR_META_GRID;
    Wr wr(buf);
    if (!wr.ok()) return wr.err;
    GridScratch& s = scratch();
    double* values = sized(s.value, grid->npoints, TESK_NODATA);
    int with_value = 0;
    for (int i = 0; i < grid->npoints; ++i) {
        int idx = grid->point_offset + i;
        if (grid->point_map && tesk_gridpoint_map_idx2(grid, i, &idx) != 0) continue;
        if (idx < 0 || !tesk_bits_test(src_bits, idx)) continue;
        values[i] = src_values[idx];
        if (values[i] != TESK_NODATA) ++with_value;
    }
    const int64_t free_bits =
        static_cast<int64_t>(buf->capacity < buf->size * 8 ? buf->capacity : buf->size * 8) - buf->used;
    if (free_bits < 1) return BITBUF_ERR_SPACE;
    const int room = static_cast<int>((free_bits + 7) / 8);
    const int plain = write_rows(grid, values, params, exponent, false, s.plain, room);
    if (plain < 0) return plain;
    int pred = -1;
    if (allow_prediction) pred = write_rows(grid, values, params, exponent, true, s.predicted, room);
    const bool use_pred = pred > 0 && pred < plain;
    const int bits = use_pred ? pred : plain;
    if (bits > free_bits) return BITBUF_ERR_SPACE;
    const uint8_t* src = use_pred ? s.predicted.data() : s.plain.data();
    int sb = 0, sbit = 0;
    for (int left = bits; left > 0 && wr.ok();) {
        const int n = left > 32 ? 32 : left;
        wr.u(n, bitbuf_raw_get_bits(src, &sb, &sbit, n));
        left -= n;
    }
    if (!wr.ok()) return wr.err;
    *flag = use_pred ? 1 : 0;
    if (counter) *counter += with_value;
    return wr.finish();
}
