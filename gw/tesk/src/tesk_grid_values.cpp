// Grid value blocks of the gridded messages: one Rice-coded array per grid
// row, plain or as residuals of a prediction from neighbouring points.
#include "tesk/tesk_grid_values.h"

#include <vector>

#include "tesk_rw.h"

using namespace tesk_detail;

namespace {

// Reconstructs the values of one row from its residuals along the neighbour
// lists; a point whose neighbours do not allow its prediction ends the row.
void predict_row(const TESK_GRID_ROW& row, const double* res, double* value, bool* has, double step) {
    const int n = row.npoints;
    std::vector<double> rec(static_cast<size_t>(n), 0.0);
    int state = 0;
    for (int i = 0; i < n; ++i) {
        const TESK_GRID_POINT& p = row.points[i];
        const bool valid = res[i] != TESK_NODATA;
        if (state == 0) {
            if (valid) {
                rec[i] = value[i] = res[i];
                has[i] = true;
                state = 1;
            }
            continue;
        }
        const int nb = p.nneighbours;
        double pred = 0.0;
        if (state == 1 && nb >= 1)
            pred = rec[p.neighbours[nb - 1]];
        else if (state == 2 && nb >= 2)
            pred = tesk_quantize_value(rec[p.neighbours[nb - 2]], step);
        else if (state == 3 && nb == 3)
            pred = rec[p.neighbours[1]] + rec[p.neighbours[2]] - rec[p.neighbours[0]];
        else
            return;
        rec[i] = valid ? pred + res[i] : pred;
        if (valid) {
            value[i] = rec[i];
            has[i] = true;
        }
        if (state < 3) ++state;
    }
}

}  // namespace

int tesk_dataz2grid_values(double* out, TESK_BITS* points, const TESK_GRID_DEF* grid, const TESK_RICE_PARAMS* params,
                           int* flag, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!out || !points || !grid || !params || !flag) return TESK_ERR_GENERIC;
    if (grid->nrows > 0 && !grid->rows) return TESK_ERR_META_GRID;
    if (points->nbits < grid->npoints && tesk_bits_resize(points, grid->npoints) != 0) return TESK_ERR_NO_MEMORY;
    Rd rd(data, size, byte_pos, bit_pos);
    const int predicted = static_cast<int>(rd.u(1));
    std::vector<double> res, value;
    std::vector<bool> has_row;
    std::vector<uint8_t> has(grid->npoints, 0);
    std::vector<double> all(grid->npoints, TESK_NODATA);
    int offset = 0;  // rows go to cumulative point offsets
    for (int r = 0; rd.ok() && r < grid->nrows; ++r) {
        const TESK_GRID_ROW& row = grid->rows[r];
        const int n = row.npoints;
        if (n == 0) continue;
        if (offset + n > grid->npoints || (n > 0 && !row.points)) return TESK_ERR_META_GRID;
        res.assign(static_cast<size_t>(n), TESK_NODATA);
        if (!predicted) {
            rd.rice(res.data(), n, params);
            for (int i = 0; i < n; ++i)
                if (res[i] != TESK_NODATA) {
                    all[offset + i] = res[i];
                    has[offset + i] = 1;
                }
        } else {
            rd.rice(res.data(), 1, params);
            if (n > 1) rd.rice(res.data() + 1, n - 1, params);
            value.assign(static_cast<size_t>(n), TESK_NODATA);
            bool row_has[256] = {};
            if (rd.ok()) predict_row(row, res.data(), value.data(), row_has, params->resolution);
            for (int i = 0; i < n; ++i)
                if (row_has[i] && value[i] != TESK_NODATA) {
                    all[offset + i] = value[i];
                    has[offset + i] = 1;
                }
        }
        offset += n;
    }
    const int rc = rd.finish(byte_pos, bit_pos);
    if (rc < 0) return rc;
    for (int i = 0; i < grid->npoints; ++i)
        if (has[i]) {
            out[i] = all[i];
            tesk_bits_set(points, i);
        }
    *flag = predicted;
    return rc;
}
