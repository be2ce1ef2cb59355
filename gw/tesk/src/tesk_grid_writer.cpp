// Grid definition writer: ZM013, ZMB013 and ZDB012 from grid records, in the
// formats the grid readers take back.
#include "tesk/tesk_grid_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk_rw.h"

using namespace tesk_detail;

namespace {

// Written as the message-number field by grids2dataz and by its size probe; the same value indexes
// the ZM013 entry of handle->msg_handles.
constexpr uint32_t kZM013 = 12;  // coded message number (number - 1)
// Bounds passed to put_resolution for grid coordinate resolutions. With them the exponent search
// runs from floor(log10(0.1)) = -1 down to floor(log10(1e-11)) = -11.
constexpr double kResMax = 0.1;
constexpr double kResMin = 1e-11;
// Byte budgets handed to tesk_rice_put_block as size_bytes. One coordinate block or one height
// block may not grow past this many bytes from where it starts, even when the buffer has more
// room.
constexpr int kCoordBlockBytes = 8168;
constexpr int kHeightBlockBytes = 1024;
// Upper bound of the k search in tesk_rice_put_block.
constexpr int kMaxRiceK = 62;
// Size of the scratch buffer that grids2dataz encodes into after a space failure, used only to
// report how many bytes the message needs.
constexpr int kMeasureBytes = 1 << 22;

// Mantissa width per digit count. The kept mantissa is below 10, 100 or 1000, which 5, 8 and 11
// bits hold.
int mantissa_bits(int digits) { return digits == 1 ? 5 : digits == 2 ? 8 : 11; }

double pow10i(int p) { return p >= 0 ? std::pow(10.0, p) : 1.0 / std::pow(10.0, -p); }

// Exponent code and mantissa of a resolution, cut to d digits. The tiny
// relative lift keeps values such as 1.4e-5, which are not exact in binary,
// from losing their last digit.
void resolution_digits(int digits, double value, double maximum, double minimum, int* e, int* m) {
    // Decimal exponents are scanned downward from E-g-1, scaling value so that the truncated o
    // gains a digit per step. The scan stops once o reaches digits+1 digits, and dropping its last
    // digit leaves the leading digits. Example with digits 2, value 0.0014 and maximum 0.1: E =
    // -1, g = 1, limit 100. Then i=1 gives o=1, i=2 gives 14, and i=3 gives 140 and stops, so e =
    // 2 and m = 14.
    const int E = static_cast<int>(std::floor(std::log10(maximum)));
    const int g = digits - 1;
    const int L = static_cast<int>(std::floor(std::log10(minimum)));
    const double limit = pow10i(digits);
    int i = 1;
    double o = 0.0;
    // At most E-g-L+1 exponents are tried, so e stays within the span between maximum and minimum.
    for (; i <= E - g - L + 1; ++i) {
        const int p = E - g - i;
        const double q = p >= 0 ? value / std::pow(10.0, p) : value * std::pow(10.0, -p);
        o = std::trunc(q * (1.0 + 1e-12));
        if (o >= limit) break;
    }
    // The loop ran out before o reached limit. The last exponent tried is used, and m is that
    // step's truncated o divided by ten.
    if (i > E - g - L + 1) i = E - g - L + 1;
    *e = i - 1;
    *m = static_cast<int>(o) / 10;
}

// The value a reader makes of a written resolution code.
double resolution_read_back(int digits, double maximum, int e, int m) {
    // Inverse of resolution_digits, where e counts down from E-g. Continuing the example, p = -1 -
    // 1 - 2 = -4, and m = 14 gives 14e-4 = 0.0014. A value such as 0.00147 also comes back as
    // 0.0014, because digits past the kept ones are truncated.
    const int p = static_cast<int>(std::floor(std::log10(maximum))) - (digits - 1) - e;
    return p >= 0 ? m * std::pow(10.0, p) : m / std::pow(10.0, -p);
}

// Writes a resolution code and gives the value a reader decodes (the step the
// values behind it must be coded with).
int put_resolution(Wr& wr, int digits, double value, double maximum, double minimum, double* read_back) {
    // Digit counts outside 1..3 are clamped, since mantissa_bits knows only those widths.
    if (digits <= 0) digits = 1;
    if (digits > 3) digits = 3;
    // The tests are written as negated comparisons so that NaN in any argument also fails.
    if (!(value <= maximum) || !(value >= minimum) || !(maximum > 0.0) || !(minimum > 0.0)) return TESK_ERR_RESOLUTION;
    int e = 0, m = 0;
    resolution_digits(digits, value, maximum, minimum, &e, &m);
    wr.esc(e, 2);
    wr.u(mantissa_bits(digits), static_cast<uint32_t>(m));
    // Callers code later values with this decoded step rather than the requested value, so writer
    // and reader quantise alike.
    if (read_back) *read_back = resolution_read_back(digits, maximum, e, m);
    return wr.err;
}

// Bits one value takes with Rice parameter k. A value that rice_code_length cannot code gets a
// cost so large that any k where it occurs loses the comparison in tesk_rice_put_block.
int64_t code_bits(int k, double v, double step) {
    if (v == TESK_NODATA) return k + 2;
    const int n = rice_code_length(k, v, step);
    return n < 0 ? INT64_MAX / 4 : n;
}

int64_t block_bits(const double* values, int count, int k, double step) {
    int64_t sum = 0;
    for (int j = 0; j < count; ++j) sum += code_bits(k, values[j], step);
    return sum;
}

// Height resolution of rows: the whole metres that go into u(5); 0 when the
// rounded value is not codable.
int row_height_metres(double res) {
    // Example: 2.6 rounds to 3 and is kept. 0.4 rounds to 0 and 31.6 rounds to 32, and both give
    // 0, which zdb012_put refuses when heights are wanted.
    const double r = std::floor(res + 0.5);
    return r >= 1.0 && r <= 31.0 ? static_cast<int>(r) : 0;
}

// Heights of a row (zeros when use_heights is false) quantised to step.
int put_heights(const TESK_GRID_ROW* row, BITBUF* buf, double step, bool use_heights) {
    // A row with points but no point array is refused before anything is written.
    if (!row || (row->npoints > 0 && !row->points)) return TESK_ERR_META_GRID;
    const int n = row->npoints;
    // An empty row writes nothing, not even a Rice parameter.
    if (n == 0) return 0;
    Wr wr(buf);
    if (!wr.ok()) return wr.err;
    // Zeros stand in for every height when use_heights is false, so the block layout does not
    // depend on it.
    std::vector<double> q(static_cast<size_t>(n), 0.0);
    if (use_heights)
        for (int i = 0; i < n; ++i) q[i] = tesk_quantize_value(row->points[i].position[2], step);
    // The first height goes alone into its own block, and the rest follow as differences to the
    // previous point, each block with its own k. Example: quantised heights 100, 103, 101 give
    // {100} and then {3, -2}.
    wr.fail(tesk_rice_put_block(q.data(), 1, buf, kHeightBlockBytes, step, nullptr));
    if (n > 1 && wr.ok()) {
        std::vector<double> d(static_cast<size_t>(n - 1));
        for (int i = 1; i < n; ++i) d[i - 1] = q[i] - q[i - 1];
        wr.fail(tesk_rice_put_block(d.data(), n - 1, buf, kHeightBlockBytes, step, nullptr));
    }
    return wr.finish();
}

// One ZDB012. step: coordinate step of the rows (tag 4: the block's common
// one). height_step: > 0 codes heights of every row with it (tag 4 with a
// common height resolution), 0 codes none, < 0 follows the definition.
int zdb012_put(Wr& wr, const TESK_GRID_DEF* d, int tag, double step, double height_step) {
    // Id 0 is refused because the id goes out as id-1.
    if (!d || d->id == 0) return TESK_ERR_META_GRID;
    // Tags 3 and 4 write the row count minus one, so they need at least one row. A negative count
    // or a missing row array is refused for any tag.
    if ((d->nrows > 0 && !d->rows) || d->nrows < 0 || (tag > 2 && d->nrows < 1)) return TESK_ERR_META_GRID;
    // Only tags 3 and 4 name the grid: id-1 as a width-4 escape, then iod in 3 bits. Tags 1 and 2
    // write neither and use plain counts.
    if (tag > 2) {
        wr.esc(d->id - 1, 4);
        wr.u(3, d->iod);
    }
    if (tag <= 3) {
        // step is overwritten with the decoded resolution, so the coordinates below are coded with
        // the step a reader derives.
        const int rc = put_resolution(wr, 2, d->res_rad, kResMax, kResMin, &step);
        if (rc) return rc;
    }
    wr.esc(tag > 2 ? d->nrows - 1 : d->nrows, 4);
    int row_height = 0;
    // Tags up to 3 give each row a flag and a 5-bit height resolution in whole metres. A
    // definition asking for heights whose resolution does not round into 1..31 is refused.
    if (tag <= 3 && d->do_height) {
        row_height = row_height_metres(d->res_height_m);
        if (!row_height) return TESK_ERR_META_GRID;
    }
    // Tag 4 with a negative height_step, as tesk_griddef2dataz_ZDB012 passes, takes the height
    // resolution from the definition instead.
    if (tag == 4 && height_step < 0 && d->do_height) {
        height_step = row_height_metres(d->res_height_m);
        if (!(height_step > 0)) return TESK_ERR_META_GRID;
    }
    std::vector<double> values;
    for (int r = 0; r < d->nrows && wr.ok(); ++r) {
        const TESK_GRID_ROW& row = d->rows[r];
        const int n = row.npoints;
        if (n > 0 && !row.points) return TESK_ERR_META_GRID;
        if (tag > 2 && n < 1) return TESK_ERR_META_GRID;
        // Each row starts with its point count (minus one for tags 3 and 4). Next comes the first
        // point's diff and excess as one block, then all later pairs interleaved in a second
        // block. Example with 3 points: {d0, e0}, then {d1, e1, d2, e2}.
        wr.esc(tag > 2 ? n - 1 : n, 5);
        if (n == 0) continue;
        const TESK_GRID_POINT* p = row.points;
        const double first[2] = {p[0].diff, p[0].excess};
        wr.fail(tesk_rice_put_block(first, 2, wr.b, kCoordBlockBytes, step, nullptr));
        if (n > 1) {
            values.clear();
            for (int i = 1; i < n; ++i) {
                values.push_back(p[i].diff);
                values.push_back(p[i].excess);
            }
            wr.fail(tesk_rice_put_block(values.data(), 2 * n - 2, wr.b, kCoordBlockBytes, step, nullptr));
        }
        // Four bit arrays follow, each covering points 2 onward: same_edge, left, more_first and
        // more_second. These are the inputs of GridEdgeQueue::edge_for and add_new_edges, whose
        // first edge joins points 0 and 1, so points 0 and 1 need no flags.
        for (int i = 2; i < n; ++i) wr.u(1, p[i].same_edge ? 1 : 0);
        for (int i = 2; i < n; ++i) wr.u(1, p[i].left ? 1 : 0);
        for (int i = 2; i < n; ++i) wr.u(1, p[i].more_first ? 1 : 0);
        for (int i = 2; i < n; ++i) wr.u(1, p[i].more_second ? 1 : 0);
        if (tag <= 3) {
            wr.u(1, row_height ? 1 : 0);
            if (row_height) {
                wr.u(5, static_cast<uint32_t>(row_height));
                // The height resolution is in whole metres and also serves as the step of the
                // height blocks.
                if (wr.ok()) wr.fail(put_heights(&row, wr.b, row_height, true));
            }
        } else if (height_step > 0) {
            // The block's height resolution makes the reader expect heights
            // of every grid: a grid without heights sends zeros.
            if (wr.ok()) wr.fail(put_heights(&row, wr.b, height_step, d->do_height != 0));
        }
        // With the chain flag set, each point from 3 on lists three neighbours. Each is coded as
        // its backward distance i-1-nb, so point 5 with neighbour 2 writes 2. A neighbour that is
        // not an earlier point is refused.
        wr.u(1, d->chain_flag ? 1 : 0);
        if (d->chain_flag) {
            for (int i = 3; i < n; ++i)
                for (int j = 0; j < 3; ++j) {
                    const int nb = p[i].neighbours[j];
                    if (nb < 0 || nb >= i) return TESK_ERR_META_GRID;
                    wr.esc(i - 1 - nb, 2);
                }
        }
    }
    return wr.err;
}

// Header of a ZMB013 and the given grids behind it.
int zmb013_put(Wr& wr, const TESK_GRID_STORE* s, int tag, const std::vector<const TESK_GRID_DEF*>& defs,
               int* failed_id) {
    // The grid count is written as it stands, not minus one, unlike the row and point counts of
    // tags 3 and 4.
    wr.esc(static_cast<int64_t>(defs.size()), 4);
    double step = 0.0, height_step = -1.0;
    // Tag 4 adds a common coordinate resolution and a default height resolution rounded to whole
    // metres. A value that rounds to 0 or below is written as 0, and height_step 0 then makes
    // zdb012_put write no heights.
    if (tag == 4) {
        const int rc = put_resolution(wr, 2, s->res_common, kResMax, kResMin, &step);
        if (rc) return rc;
        const double h = std::floor(s->res_height_default + 0.5);
        height_step = h > 0.0 ? h : 0.0;
        wr.esc(static_cast<int64_t>(height_step), 5);
    }
    for (const TESK_GRID_DEF* d : defs) {
        if (!wr.ok()) break;
        // The first grid that fails stops the block, and failed_id receives its id for the
        // caller's report.
        const int rc = zdb012_put(wr, d, tag, step, height_step);
        if (rc) {
            if (failed_id) *failed_id = d ? d->id : 0;
            return rc;
        }
    }
    return wr.err;
}

// Puts the cursor back where a failed message began; the bits of its byte
// behind the cursor are cleared, as later writes or into them.
void rewind(BITBUF* buf, const BITBUF& saved) {
    *buf = saved;
    // After normalising, the mask ~(0xFF >> bit_pos) keeps the bit_pos high bits written before
    // the message. With bit_pos 3 the mask is 0xE0.
    bitbuf_normalize(buf);
    if (buf->bit_pos && buf->byte_pos < buf->size)
        buf->data[buf->byte_pos] &= static_cast<uint8_t>(~(0xFFu >> buf->bit_pos));
    bitbuf_update_used(buf);
}

}  // namespace

int tesk_put_resolution_code(int digits, BITBUF* buf, double value, double maximum, double minimum) {
    Wr wr(buf);
    if (!wr.ok()) return wr.err;
    const int rc = put_resolution(wr, digits, value, maximum, minimum, nullptr);
    // Positive writer results are folded to 0, so only failures pass through.
    return rc < 0 ? rc : 0;
}

int tesk_rice_put_block(const double* values, int count, BITBUF* buf, int size_bytes, double step,
                        TESK_RICE_STATS* stats) {
    // An empty block writes nothing at all, not even k.
    if (count <= 0) return 0;
    if (!values) return TESK_ERR_GENERIC;
    Wr wr(buf);
    if (!wr.ok()) return wr.err;
    if (!(step > 0.0) || !std::isfinite(step)) return TESK_ERR_RICE_ENCODING;
    // k is found by ascent. Starting at 0, it grows while the total length strictly drops; the
    // first k that does not improve ends the search, capped at kMaxRiceK.
    int k = 0;
    int64_t best = block_bits(values, count, 0, step);
    while (k < kMaxRiceK) {
        const int64_t next = block_bits(values, count, k + 1, step);
        if (next >= best) break;
        best = next;
        ++k;
    }
    // room is the smallest of the buffer's capacity, its byte size in bits, and size_bytes beyond
    // where this block starts. The escape of k written below counts against it.
    const int64_t start = buf->used;
    const int64_t room = std::min<int64_t>(std::min<int64_t>(buf->capacity, int64_t{8} * buf->size),
                                           start + int64_t{8} * std::max(size_bytes, 0));
    wr.esc(k, 4);
    if (!wr.ok()) {
        std::printf("TESK ERROR RICE ENCODING: Not enough space\n");
        return TESK_ERR_RICE_ENCODING;
    }
    for (int j = 0; j < count; ++j) {
        const bool nodata = values[j] == TESK_NODATA;
        const int64_t len = code_bits(k, values[j], step);
        // Each value is checked against room before it is written. A no-data value that no longer
        // fits gets its own error code.
        if (buf->used + len > room) {
            if (nodata) return TESK_ERR_RICE_NODATA;
            std::printf("TESK ERROR RICE ENCODING: Not enough space\n");
            return TESK_ERR_RICE_ENCODING;
        }
        const int rc = nodata ? rice_encode_nodata(k, buf->data, &buf->byte_pos, &buf->bit_pos, buf->size)
                              : rice_encode(k, buf->data, &buf->byte_pos, &buf->bit_pos, buf->size, values[j], step);
        // The raw encoders move only byte_pos and bit_pos, so used is brought up to date after
        // each value.
        bitbuf_update_used(buf);
        if (rc) return nodata ? TESK_ERR_RICE_NODATA : TESK_ERR_RICE_ENCODING;
    }
    const int bits = wr.bits();
    if (stats) {
        double mean = 0.0, sd = 0.0;
        tesk_value_stats(values, count, &mean, &sd, step);
        tesk_rice_stats_set(stats, step, k, k, mean, sd, bits, count, 0, 0);
    }
    return bits;
}

int tesk_griddef_put_heights(const TESK_GRID_ROW* row, BITBUF* buf, double step) {
    return put_heights(row, buf, step, true);
}

int tesk_griddef2dataz_ZDB012(const TESK_GRID_DEF* def, int tag, BITBUF* buf) {
    if (!def || def->id == 0) return TESK_ERR_META_GRID;
    Wr wr(buf);
    if (!wr.ok()) return wr.err;
    // For tags up to 3, the res_rad step passed here is replaced by the decoded resolution; tag 4
    // codes coordinates with res_rad itself. The -1 lets tag 4 take its height resolution from the
    // definition.
    const int rc = zdb012_put(wr, def, tag, def->res_rad, -1.0);
    return rc < 0 ? rc : wr.finish();
}

int tesk_griddefs2dataz_ZMB013(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    // Tag 0 writes nothing and returns 0, even without a handle. Tags past 4 also write nothing,
    // but only after the store is checked.
    if (tag == 0) return 0;
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->meta) return TESK_ERR_META;
    const TESK_GRID_STORE* s = handle->meta->grids;
    if (!s || !s->current) return TESK_ERR_META_GRIDS;
    if (tag < 1 || tag > 4) return 0;
    std::vector<const TESK_GRID_DEF*> defs;
    for (int i = 0; i < TESK_GRID_IDS; ++i)
        if (s->current[i]) defs.push_back(s->current[i]);
    if (tag <= 2) {
        if (defs.size() >= 2) {
            std::printf("SSRM2T ERROR grid metadata tag %d not allowed for more than one grid definition\n", tag);
            return TESK_ERR_META_TAG;
        }
        // Such blocks carry no id: the single grid written is that of id 1.
        if (defs.size() == 1) {
            // A single current grid that is not id 1 is refused.
            if (!s->current[0]) return TESK_ERR_META_GRID;
            defs[0] = s->current[0];
        }
    }
    Wr wr(buf);
    if (!wr.ok()) return wr.err;
    const int rc = zmb013_put(wr, s, tag, defs, nullptr);
    return rc < 0 ? rc : wr.finish();
}

int grids2dataz(TESK_HANDLE* handle, TESK_BITS* ids, BITBUF* buf, FILE* text) {
    if (!text) text = stdout;
    if (!handle) return TESK_ERR_HANDLE;
    if (!ids) return TESK_ERR_META_GRIDS;
    if (!buf || !buf->data) return BITBUF_ERR_NODATA;
    if (!handle->meta) return TESK_ERR_META;
    const TESK_GRID_STORE* s = handle->meta->grids;
    if (!s || !s->current) return TESK_ERR_META_GRIDS;
    // The message handle at index 12, the same value as kZM013, supplies the metadata tag.
    const TESK_MSG_HANDLE* mh = handle->msg_handles[12];
    if (!mh) return TESK_ERR_MSG_HANDLE;
    const int tag = mh->tag;

    std::vector<const TESK_GRID_DEF*> defs;
    // Only the first TESK_GRID_IDS bits count, with bit i selecting id i+1. A selected id without
    // a definition is an error.
    const int nbits = std::min<int>(ids->nbits, TESK_GRID_IDS);
    for (int i = 0; i < nbits; ++i) {
        if (!tesk_bits_test(ids, i)) continue;
        if (!s->current[i]) {
            std::fprintf(text, "SSRM2T ERROR: grid with IDG=%d not defined in metadata\n", i + 1);
            return TESK_ERR_META_GRIDS;
        }
        defs.push_back(s->current[i]);
    }
    // Tag 0 may go out with no grid; every other tag needs at least one.
    if (tag >= 1 && defs.empty()) {
        std::fprintf(text, "SSRM2T ERROR: grids2dataz() empty gridlist\n");
        return TESK_ERR_META_GRIDS;
    }
    if ((tag == 1 || tag == 2) && defs.size() > 1) {
        std::fprintf(text,
                     "SSRM2T ERROR: grids2dataz() grid metadata tag %d not allowed for more than one grid definition\n",
                     tag);
        return TESK_ERR_META_TAG;
    }

    // The whole message goes into the caller's buffer or not at all.
    const BITBUF saved = *buf;
    Wr wr(buf);
    // Message number and tag come first. With tag 0 they are the whole message.
    wr.esc(kZM013, 2, 1, 5);
    wr.esc(tag, 8);
    if (tag == 0 || !wr.ok()) return wr.err ? wr.err : 0;
    if (tag > 4) {
        std::fprintf(text, "SSRM2T ERROR: encoding of grid IDG=%d tag=%d rc=%d\n", defs.empty() ? 0 : defs[0]->id, tag,
                     0);
        return 0;
    }
    int failed = 0;
    const int rc = zmb013_put(wr, s, tag, defs, &failed);
    // On a space failure the buffer is rewound, and the message is encoded again into a
    // kMeasureBytes scratch buffer only to print the bytes it needs. The printed value is -1 when
    // that buffer cannot be made or the message fails there too.
    if (rc == BITBUF_ERR_SPACE) {
        rewind(buf, saved);
        BITBUF* probe = nullptr;
        int needed = -1;
        if (bitbuf_malloc(&probe, kMeasureBytes) == 0) {
            Wr pw(probe);
            pw.esc(kZM013, 2, 1, 5);
            pw.esc(tag, 8);
            if (zmb013_put(pw, s, tag, defs, nullptr) == 0) needed = (probe->used + 7) / 8;
        }
        bitbuf_free(&probe);
        std::fprintf(text,
                     "SSRM2T ERROR: encoded grids need too much bytes in buffer (bytes needed: %d / bytes allocated: "
                     "%d)\n",
                     needed, buf->size);
        return BITBUF_ERR_SPACE;
    }
    // Other failures also rewind the buffer. failed stays 0 when the error comes before any grid,
    // for example from the tag 4 resolution.
    if (rc < 0) {
        rewind(buf, saved);
        std::fprintf(text, "SSRM2T ERROR: encoding of grid IDG=%d tag=%d rc=%d\n", failed, tag, rc);
        return rc;
    }
    return wr.finish();
}
