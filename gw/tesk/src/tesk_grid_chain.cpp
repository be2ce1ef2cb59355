// Grid triangle chains: point reconstruction, side codes, and the writer and
// reader of chain sets.
#include "tesk/tesk_grid_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tesk/tesk_prefix.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_grid_edges.h"

using tesk_detail::GridEdge;
using tesk_detail::GridEdgeQueue;

namespace {

// Bytes added by each grow() of the writer; grid_chains_encode also starts its buffer with this
// much room past the prefix.
constexpr int kGrowBytes = 1024;
// low_water() grows the buffer once unless more than this many bytes remain past the current byte.
constexpr int kLowWater = 255;
// Upper bound on the writer buffer (2^28 bytes); grow() refuses to pass it, which keeps the int
// size and cursor, and eight times them, in range.
constexpr int64_t kMaxWriterBytes = int64_t{1} << 28;

double plane_dist(const double* p, const double* q) { return std::hypot(q[0] - p[0], q[1] - p[1]); }

// Bits needed for v in two's complement.
int signed_width(int64_t v) {
    // Widens until v fits in [-2^(w-1), 2^(w-1)-1], capped at 63; e.g. v=5 gives 4 (range -8..7)
    // and v=-4 gives 3 (range -4..3).
    int w = 1;
    while (w < 63 && (v < -(int64_t{1} << (w - 1)) || v >= (int64_t{1} << (w - 1)))) ++w;
    return w;
}

// Position of the highest set bit, 0 for v=0; e.g. 5 gives 3.
int bit_length(uint64_t v) {
    int n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

// Resolution class and mantissa of the set header, and the value a reader
// makes of them (a division by the power of ten, so that decimal
// resolutions come back as the same double).
int resolution_class(double r) { return r >= 1000.0 ? 3 : r >= 1.0 ? 2 : r >= 0.001 ? 1 : 0; }
// Class 2 maps to 1, class 3 to 1000, class 1 to 0.001 and class 0 to 1e-6.
double resolution_scale(int e) { return std::pow(10.0, 3 * (e - 2)); }
// Below class 2 the mantissa is divided by an exact power of ten; e.g. resolution 0.005 has class
// 1 and mantissa 5, and 5/1000 rounds to the same double as 0.005.
double resolution_value(int e, uint32_t m) {
    return e >= 2 ? m * resolution_scale(e) : m / std::pow(10.0, 3 * (2 - e));
}

// Growing byte buffer with room checked before every field.
class ChainWriter {
public:
    // Frees the buffer unless release() has handed it to the caller.
    ~ChainWriter() { std::free(data_); }
    // The buffer starts zero-filled, as do the bytes grow() adds.
    bool init(int bytes) {
        data_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1));
        size_ = data_ ? bytes : 0;
        return data_ != nullptr;
    }
    // Compares the free bits (capacity minus bits written) with the request and grows in
    // kGrowBytes steps until it fits, failing at the size cap.
    bool room(int64_t bits) {
        while (int64_t{8} * size_ - (int64_t{8} * byte_ + bit_) < bits)
            if (!grow()) return false;
        return true;
    }
    // Called before each chain step, ahead of the prefix-coded values.
    bool low_water() { return size_ - byte_ > kLowWater || grow(); }
    bool grow() {
        if (size_ + kGrowBytes > kMaxWriterBytes) return false;
        auto* p = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(size_) + kGrowBytes));
        if (!p) return false;
        std::memset(p + size_, 0, kGrowBytes);
        data_ = p;
        size_ += kGrowBytes;
        return true;
    }
    // Keeps only the low n bits, so a negative value cast to uint64 is stored as n-bit two's
    // complement; e.g. -3 in 4 bits is 1101.
    bool put(int n, uint64_t v) {
        if (!room(n)) return false;
        bitbuf_raw_put_bits64(data_, &byte_, &bit_, n, n < 64 ? v & ((uint64_t{1} << n) - 1) : v);
        return true;
    }
    // The encoder writes straight into the buffer with its current size and reports
    // TESK_PREFIX_SPACE when it runs out, so the buffer is grown and the value encoded again.
    bool put_code(const TESK_PREFIX_CODE* code, double value) {
        for (;;) {
            if (rice_prefix_code_encode(code, &byte_, &bit_, data_, size_, value) != TESK_PREFIX_SPACE) return true;
            if (!grow()) return false;
        }
    }
    // A partly written last byte counts as a whole byte.
    int bytes() const { return byte_ + (bit_ ? 1 : 0); }
    // Hands ownership of the buffer to the caller; the destructor then frees nothing.
    uint8_t* release() {
        uint8_t* p = data_;
        data_ = nullptr;
        return p;
    }

private:
    uint8_t* data_ = nullptr;
    int size_ = 0;
    // Write cursor: whole bytes in byte_, bits used of the current byte in bit_.
    int byte_ = 0;
    int bit_ = 0;
};

// Reader that stops at the end of its input.
struct ChainReader {
    const uint8_t* data;
    int size;
    int byte = 0;
    int bit = 0;
    // Bits still unread; every read below checks against it, so a short input fails instead of
    // reading past size.
    int64_t left() const { return int64_t{8} * size - (int64_t{8} * byte + bit); }
    // A zero-width field yields 0 and leaves the cursor alone; a read that does not fit fails
    // without moving it.
    bool get(int n, uint64_t* v) {
        if (n > left()) return false;
        *v = n ? bitbuf_raw_get_bits64(data, &byte, &bit, n) : 0;
        return true;
    }
    // Counterpart of ChainWriter::put for fields written as n-bit two's complement.
    bool get_int(int n, int64_t* v) {
        if (n == 0) {
            *v = 0;
            return true;
        }
        if (n > left()) return false;
        *v = bitbuf_raw_get_int64(data, &byte, &bit, n);
        return true;
    }
};

// Vertex numbering shared with the edge queue: 0 and 1 are the first two points and k>=2 is the
// point of step k-2.
double* chain_point(GRID_CHAIN* c, int k) { return k == 0 ? c->p0 : k == 1 ? c->p1 : c->steps[k - 2].point; }

void free_chain(GRID_CHAIN* c) {
    if (!c) return;
    std::free(c->steps);
    std::free(c);
}

// Writes a 16-bit point count, the first point in w0-bit grid units, then for n>1 a 6-bit width
// and the second point as a delta, then for n>2 the code parameters and, per step, four flags and
// two codes. The chain's points are snapped to the grid in place, so later steps build on the
// points a reader will rebuild.
bool write_chain(ChainWriter& w, GRID_CHAIN* c, double res, int w0) {
    GRID_CHAIN_STEP* st = c->steps;
    const int n = c->n;
    if (n > 2 && !st) return false;
    if (!w.put(16, static_cast<uint64_t>(n))) return false;
    // Rounds to grid units the same way grid_chains_encode did when choosing w0, so x0 and y0 fit
    // that width; e.g. 0.0123 at res 0.005 becomes 2, stored back as 0.010.
    const int64_t x0 = static_cast<int64_t>(std::trunc(c->p0[0] / res + 0.5));
    const int64_t y0 = static_cast<int64_t>(std::trunc(c->p0[1] / res + 0.5));
    if (!w.put(w0, static_cast<uint64_t>(x0)) || !w.put(w0, static_cast<uint64_t>(y0))) return false;
    c->p0[0] = static_cast<double>(x0) * res;
    c->p0[1] = static_cast<double>(y0) * res;
    if (n > 1) {
        // The delta is taken from the snapped p0, not the original one.
        const double dx = c->p1[0] - c->p0[0], dy = c->p1[1] - c->p0[1];
        const int64_t ix = static_cast<int64_t>(std::trunc(dx / res + 0.5));
        const int64_t iy = static_cast<int64_t>(std::trunc(dy / res + 0.5));
        double q = std::max(std::fabs(dx), std::fabs(dy)) / res;
        if (!(q > 0.0)) q = 1.0;
        // E.g. dx=0.037 at res 0.005: ix=7, q=7.4, log2 gives about 2.89, plus 2 truncates to 4,
        // and signed_width(7)=4, so w1=4; a zero delta makes q=1 and w1 at least 2.
        const int w1 = std::max({static_cast<int>(std::trunc(std::log2(q) + 2)), signed_width(ix), signed_width(iy)});
        if (!w.put(6, static_cast<uint64_t>(w1)) || !w.put(w1, static_cast<uint64_t>(ix)) ||
            !w.put(w1, static_cast<uint64_t>(iy)))
            return false;
        c->p1[0] = c->p0[0] + static_cast<double>(ix) * res;
        c->p1[1] = c->p0[1] + static_cast<double>(iy) * res;
        // d1 comes from the snapped points; only x and y were quantized, so its third component is
        // passed through unchanged.
        for (int i = 0; i < 3; ++i) c->d1[i] = c->p1[i] - c->p0[i];
    }
    if (n <= 2) return true;
    TESK_PREFIX_CODE* code = nullptr;
    // The code is sized from the resolution and the chain's rms; a non-finite rms is treated as 0.
    if (rice_prefix_code_init_plain(&code, res, std::isfinite(c->rms) ? std::fabs(c->rms) : 0.0) != 0) return false;
    // The shift's bit length goes out in 6 bits so the reader knows how wide the shift field is.
    const int wt = bit_length(static_cast<uint64_t>(code->shift));
    bool ok = w.put(6, static_cast<uint64_t>(wt)) && w.put(8, code->max_index) &&
              w.put(wt, static_cast<uint64_t>(code->shift));
    // The writer, read_chain and grid_chain_points all drive the queue with the same edge_for and
    // add_new_edges sequence, so each step picks the same edge on every side.
    GridEdgeQueue queue;
    queue.reset();
    for (int m = 2; ok && m < n; ++m) {
        GRID_CHAIN_STEP& s = st[m - 2];
        GridEdge e;
        if (!queue.edge_for(s.same_edge, &e)) {
            ok = false;
            break;
        }
        const double* a = chain_point(c, e.a);
        const double* b = chain_point(c, e.b);
        double diff = 0.0, excess = 0.0;
        grid_side_codes(a, b, s.point, &diff, &excess);
        // The side codes are rounded to whole multiples of res before the point is rebuilt.
        diff = std::floor(diff / res + 0.5) * res;
        excess = std::floor(excess / res + 0.5) * res;
        std::printf("1 %9.6f %9.6f  %9.6f %9.6f  %9.6f %9.6f  %9.6f  %9.6f  %1d %1d %1d %1d\n", a[0], a[1], b[0], b[1],
                    s.point[0], s.point[1], diff, excess, s.same_edge, s.left, s.more_first, s.more_second);
        // grid_third_point overwrites the step's point with the one rebuilt from the rounded
        // codes, which is exactly what a reader will compute, so later steps refer to that point.
        if (!w.low_water() || grid_third_point(a, b, s.point, s.left ? 1 : -1, diff, excess) != 0) {
            ok = false;
            break;
        }
        std::printf("2 %9.6f %9.6f  %9.6f %9.6f  %9.6f %9.6f  %9.6f  %9.6f  %1d %1d %1d %1d\n", a[0], a[1], b[0], b[1],
                    s.point[0], s.point[1], diff, excess, s.same_edge, s.left, s.more_first, s.more_second);
        // Field order here must match read_chain: same_edge, left, more_first, more_second, then
        // diff and excess.
        ok = w.put(1, s.same_edge ? 1 : 0) && w.put(1, s.left ? 1 : 0) && w.put(1, s.more_first ? 1 : 0) &&
             w.put(1, s.more_second ? 1 : 0) && w.put_code(code, diff) && w.put_code(code, excess);
        // Adds the edges of the new vertex m, based on the step's flags, for later steps to pick
        // from.
        queue.add_new_edges(e, m, s.left, s.more_first, s.more_second);
    }
    rice_prefix_code_free(&code);
    return ok;
}

// Capacity in points is kept in *room apart from npoints and doubles from 64 (64, 128, 256, ...),
// each point taking three doubles.
bool append_point(GRID_CHAIN_SET* set, int* room, const double* p) {
    if (set->npoints == *room) {
        const int grown = *room ? 2 * *room : 64;
        auto* q = static_cast<double*>(std::realloc(set->points, static_cast<size_t>(grown) * 3 * sizeof(double)));
        if (!q) return false;
        set->points = q;
        *room = grown;
    }
    std::memcpy(set->points + 3 * set->npoints, p, 3 * sizeof(double));
    ++set->npoints;
    return true;
}

// Mirrors write_chain. Once the chain is allocated it is stored in *out before any later read can
// fail, so the caller's set keeps hold of it for freeing.
bool read_chain(ChainReader& r, GRID_CHAIN_SET* set, int* room, int w0, GRID_CHAIN** out) {
    uint64_t n = 0, u = 0;
    int64_t x = 0, y = 0;
    if (!r.get(16, &n) || !r.get_int(w0, &x) || !r.get_int(w0, &y)) return false;
    // Every step holds four flags and two codes of at least one bit each.
    if (n > 2 && static_cast<int64_t>(n - 2) * 6 > r.left()) return false;
    GRID_CHAIN* c = grid_chain_new(static_cast<int>(n));
    if (!c) return false;
    *out = c;
    const double res = set->resolution;
    c->p0[0] = static_cast<double>(x) * res;
    c->p0[1] = static_cast<double>(y) * res;
    // Every point of every chain is appended to set->points in chain order, p0 first.
    if (!append_point(set, room, c->p0)) return false;
    if (n <= 1) return true;
    // The 6-bit width allows deltas up to 63 bits wide.
    if (!r.get(6, &u) || !r.get_int(static_cast<int>(u), &x) || !r.get_int(static_cast<int>(u), &y)) return false;
    c->d1[0] = static_cast<double>(x) * res;
    c->d1[1] = static_cast<double>(y) * res;
    c->p1[0] = c->p0[0] + c->d1[0];
    c->p1[1] = c->p0[1] + c->d1[1];
    if (!append_point(set, room, c->p1)) return false;
    if (n == 2) return true;
    uint64_t wt = 0, row = 0, shift = 0;
    if (!r.get(6, &wt) || !r.get(8, &row) || !r.get(static_cast<int>(wt), &shift)) return false;
    TESK_PREFIX_CODE* code = nullptr;
    // A shift wider than 31 is rejected before the code is built from it.
    if (shift > 31 ||
        rice_prefix_code_init_sized_plain(&code, static_cast<int>(shift), static_cast<int>(row), res) != 0)
        return false;
    GridEdgeQueue queue;
    queue.reset();
    bool ok = true;
    for (int m = 2; ok && m < static_cast<int>(n); ++m) {
        GRID_CHAIN_STEP& s = c->steps[m - 2];
        uint64_t f[4];
        GridEdge e;
        // same_edge is needed to choose the edge, so it is read and used first; the other three
        // flags follow.
        ok = r.get(1, &f[0]) && queue.edge_for(static_cast<int>(f[0]), &e) && r.get(1, &f[1]) && r.get(1, &f[2]) &&
             r.get(1, &f[3]);
        if (!ok) break;
        s.same_edge = static_cast<int>(f[0]);
        s.left = static_cast<int>(f[1]);
        s.more_first = static_cast<int>(f[2]);
        s.more_second = static_cast<int>(f[3]);
        // A decode result up to TESK_PREFIX_NODATA counts as success; the point is rebuilt from
        // the chosen edge's endpoints into the step and then appended to the set.
        ok = rice_prefix_code_decode(code, &s.diff, &r.byte, &r.bit, r.data, r.size) <= TESK_PREFIX_NODATA &&
             rice_prefix_code_decode(code, &s.excess, &r.byte, &r.bit, r.data, r.size) <= TESK_PREFIX_NODATA &&
             grid_third_point(chain_point(c, e.a), chain_point(c, e.b), s.point, s.left ? 1 : -1, s.diff, s.excess) ==
                 0 &&
             append_point(set, room, s.point);
        if (!ok) break;
        std::printf("G %4d %10.6lf %10.6lf\n", m, s.point[0], s.point[1]);
        std::fflush(stdout);
        queue.add_new_edges(e, m, s.left, s.more_first, s.more_second);
    }
    rice_prefix_code_free(&code);
    return ok;
}

}  // namespace

// Places the new point at distance r from a and r+diff from b, with r = excess + d - diff/2, found
// by the law of cosines. E.g. a=(0,0), b=(4,0), diff=2, excess=0: r=3, cosg=0, gamma=pi/2, and
// s=-1 gives (0,3). Only x and y of n are written; returns -1 when no triangle can be formed.
int grid_third_point(const double* a, const double* b, double* n, int s, double diff, double excess) {
    const double d = plane_dist(a, b);
    const double alpha = std::atan2(b[1] - a[1], b[0] - a[0]);
    const double r = excess + d - diff / 2.0;
    if (!(d > 0.0) || !(r > 0.0) || !(r + diff > 0.0) || !std::isfinite(r + diff + d)) return -1;
    // The clamp keeps acos defined when rounded codes make the triangle slightly impossible.
    const double cosg = std::clamp(-0.5 * ((diff + r) * (diff + r) - d * d - r * r) / r / d, -1.0, 1.0);
    const double gamma = std::acos(cosg);
    n[0] = a[0] + r * std::cos(alpha - s * gamma);
    n[1] = a[1] + r * std::sin(alpha - s * gamma);
    return 0;
}

// Uses x and y only; for a=(0,0), b=(4,0), n=(0,3) it gives diff=5-3=2 and excess=(3+5)/2-4=0, the
// inverse of grid_third_point.
void grid_side_codes(const double* a, const double* b, const double* n, double* diff, double* excess) {
    const double an = plane_dist(a, n), bn = plane_dist(b, n), ab = plane_dist(a, b);
    *diff = bn - an;
    *excess = (an + bn) / 2.0 - ab;
}

// Writes the prefix bits, then a header of three 2-bit values, the 2-bit resolution class, a
// 10-bit mantissa, the 6-bit w0 and a 16-bit chain count, then each chain. Returns the byte count
// with the buffer in *out for the caller to free; the chains' points are snapped to the grid as a
// side effect.
int grid_chains_encode(GRID_CHAIN_SET* set, int prefix_bits, const uint8_t* prefix, uint8_t** out) {
    if (!set || !out || prefix_bits < 0 || (prefix_bits > 0 && !prefix)) return -1;
    const double res = set->resolution;
    if (!(res > 0.0) || !std::isfinite(res) || set->nchains < 0 || set->nchains > 0xFFFF) return -1;
    ChainWriter w;
    // Room for the prefix bytes plus one growth step.
    if (!w.init(prefix_bits / 8 + kGrowBytes)) return -1;
    for (int i = 0; i < prefix_bits / 8; ++i) w.put(8, prefix[i]);
    if (prefix_bits % 8) w.put(prefix_bits % 8, prefix[prefix_bits / 8]);
    const int e = resolution_class(res);
    const uint64_t m = static_cast<uint64_t>(std::floor(res / resolution_scale(e) + 0.5));
    bool ok = w.put(2, static_cast<uint64_t>(set->hdr_a)) && w.put(2, static_cast<uint64_t>(set->hdr_b)) &&
              w.put(2, static_cast<uint64_t>(set->hdr_c)) && w.put(2, static_cast<uint64_t>(e)) && w.put(10, m);
    double f = 0.0;
    int need = 1;
    // All first points are scanned before any chain is written, since w0 precedes the chain data.
    for (int i = 0; i < set->nchains; ++i) {
        const GRID_CHAIN* c = set->chains[i];
        if (!c || c->n < 0 || c->n > 0xFFFF) return -1;
        f = std::max(f, std::max(std::fabs(c->p0[0]), std::fabs(c->p0[1])) / res);
        need = std::max({need, signed_width(static_cast<int64_t>(std::trunc(c->p0[0] / res + 0.5))),
                         signed_width(static_cast<int64_t>(std::trunc(c->p0[1] / res + 0.5)))});
    }
    if (!(f > 0.0)) f = 1.0;
    // Keeps w0 within the 6-bit field and within 63 bits.
    if (!(f < 0x1p60)) return -1;
    // E.g. a largest coordinate of 12.3 at res 0.01: f=1230, log2 gives about 10.26, plus 2
    // truncates to 12, and signed_width(1230)=12, so w0=12.
    const int w0 = std::max(static_cast<int>(std::trunc(std::log2(f) + 2)), need);
    ok = ok && w.put(6, static_cast<uint64_t>(w0)) && w.put(16, static_cast<uint64_t>(set->nchains));
    for (int i = 0; ok && i < set->nchains; ++i) ok = write_chain(w, set->chains[i], res, w0);
    if (!ok) return -1;
    *out = w.release();
    return w.bytes();
}

int grid_chains_decode(GRID_CHAIN_SET** out, int prefix_bits, uint8_t* prefix_copy, int size, const uint8_t* in) {
    // The size check lets the prefix reads below succeed without checking their results.
    if (!out || !in || size < 0 || prefix_bits < 0 || int64_t{8} * size < prefix_bits) return -1;
    *out = nullptr;
    auto* set = static_cast<GRID_CHAIN_SET*>(std::calloc(1, sizeof(GRID_CHAIN_SET)));
    if (!set) return -1;
    ChainReader r{in, size};
    uint64_t v = 0;
    // Prefix bits are copied out when prefix_copy is given, and skipped otherwise.
    for (int i = 0; i < prefix_bits / 8; ++i) {
        r.get(8, &v);
        if (prefix_copy) prefix_copy[i] = static_cast<uint8_t>(v);
    }
    if (prefix_bits % 8) {
        r.get(prefix_bits % 8, &v);
        if (prefix_copy) prefix_copy[prefix_bits / 8] = static_cast<uint8_t>(v);
    }
    uint64_t h[4], m = 0, w0 = 0, nchains = 0;
    bool ok = r.get(2, &h[0]) && r.get(2, &h[1]) && r.get(2, &h[2]) && r.get(2, &h[3]) && r.get(10, &m) &&
              r.get(6, &w0) && r.get(16, &nchains);
    // Every chain holds at least its count and first point.
    ok = ok && static_cast<int64_t>(nchains) * (16 + 2 * static_cast<int64_t>(w0)) <= r.left();
    if (ok) {
        set->hdr_a = static_cast<int>(h[0]);
        set->hdr_b = static_cast<int>(h[1]);
        set->hdr_c = static_cast<int>(h[2]);
        set->resolution = resolution_value(static_cast<int>(h[3]), static_cast<uint32_t>(m));
        // At least one slot is allocated even for zero chains.
        set->chains = static_cast<GRID_CHAIN**>(std::calloc(std::max<size_t>(nchains, 1), sizeof(GRID_CHAIN*)));
        ok = set->chains != nullptr;
    }
    int room = 0;
    for (uint64_t i = 0; ok && i < nchains; ++i) {
        ok = read_chain(r, set, &room, static_cast<int>(w0), &set->chains[i]);
        // nchains counts the chains allocated so far, so after a failure grid_chain_free frees
        // exactly those.
        if (set->chains[i]) set->nchains = static_cast<int>(i) + 1;
    }
    if (!ok) {
        // Frees the partly read set and nulls the local pointer; *out stays null.
        grid_chain_free(&set);
        return -1;
    }
    *out = set;
    return r.byte + (r.bit ? 2 : 1);
}

// Rebuilds all n points into a new array of n*3 doubles from p0, d1 and the step codes, not from
// the stored step points; the z of point 2 onward stays 0, since grid_third_point writes only x
// and y. The caller frees the array.
int grid_chain_points(const GRID_CHAIN* chain, double** out) {
    if (!chain || !out || chain->n < 1) return -1;
    const int n = chain->n;
    auto* p = static_cast<double*>(std::calloc(static_cast<size_t>(n) * 3, sizeof(double)));
    if (!p) return -1;
    std::memcpy(p, chain->p0, 3 * sizeof(double));
    if (n > 1)
        for (int i = 0; i < 3; ++i) p[3 + i] = chain->p0[i] + chain->d1[i];
    GridEdgeQueue queue;
    queue.reset();
    for (int m = 2; m < n; ++m) {
        const GRID_CHAIN_STEP& s = chain->steps[m - 2];
        GridEdge e;
        // Any step that cannot pick an edge or rebuild its point frees the array and fails.
        if (!queue.edge_for(s.same_edge, &e) ||
            grid_third_point(p + 3 * e.a, p + 3 * e.b, p + 3 * m, s.left ? 1 : -1, s.diff, s.excess) != 0) {
            std::free(p);
            return -1;
        }
        queue.add_new_edges(e, m, s.left, s.more_first, s.more_second);
    }
    *out = p;
    return 0;
}

// Returns a zeroed chain; steps get n-2 entries only when n>2, and a failed step allocation frees
// the chain too.
GRID_CHAIN* grid_chain_new(int n) {
    auto* c = static_cast<GRID_CHAIN*>(std::calloc(1, sizeof(GRID_CHAIN)));
    if (!c) return nullptr;
    c->n = n;
    if (n > 2) {
        c->steps = static_cast<GRID_CHAIN_STEP*>(std::calloc(static_cast<size_t>(n - 2), sizeof(GRID_CHAIN_STEP)));
        if (!c->steps) {
            std::free(c);
            return nullptr;
        }
    }
    return c;
}

// Accepts a null pointer or null set, frees chains in reverse order and then the arrays, nulls the
// caller's pointer, and always returns 0.
int grid_chain_free(GRID_CHAIN_SET** set) {
    if (!set) return 0;
    if (*set) {
        for (int i = (*set)->nchains - 1; i >= 0; --i) free_chain((*set)->chains[i]);
        std::free((*set)->chains);
        std::free((*set)->points);
        std::free((*set)->index_list);
        std::free(*set);
    }
    *set = nullptr;
    return 0;
}
