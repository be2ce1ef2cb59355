// Canonical prefix codes: the two built-in tables, code construction, the
// encoder and the decoder.
#include "tesk/tesk_prefix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <queue>
#include <vector>

#include "tesk_bits/tesk_bitbuf.h"

namespace {

// A row has at most nine distinct code lengths, which sizes RowShape::count.
constexpr int kMaxLengths = 9;
constexpr int kMaxShift = 31;
// Bounds the run of group bits the decoder accepts.
constexpr uint64_t kMaxEscapeGroups = 1u << 20;  // keeps an escape magnitude inside 64 bits

using Table = std::array<TESK_PREFIX_ROW, TESK_PREFIX_ROWS>;

// Row shape before the code values are assigned: magnitude counts per length
// and the length of the escape.
struct RowShape {
    // The shortest code length; count[i] holds how many magnitudes have length shortest+i.
    int shortest;
    int nlengths;
    int esc_length;
    int count[kMaxLengths];
};

// Canonical code values from the longest length up: the escape takes the
// lowest value of its length, the magnitudes the values above it.
void assign_codes(int r, const RowShape& s, TESK_PREFIX_ROW* row) {
    *row = TESK_PREFIX_ROW{};
    row->index = static_cast<uint8_t>(r);
    row->nlengths = static_cast<uint8_t>(s.nlengths);
    row->shortest = static_cast<uint8_t>(s.shortest);
    row->longest = static_cast<uint8_t>(s.shortest + s.nlengths - 1);
    row->esc_length = static_cast<uint8_t>(s.esc_length);
    uint32_t start = 0;
    // Example: unary row 0 (lengths 1 and 2, escape at 2). Length 2 gives escape 00 and magnitude
    // 01, and start becomes (1+1+1)/2=1, so magnitude 0 gets code 1 at length 1.
    for (int i = s.nlengths - 1; i >= 0; --i) {
        const int len = s.shortest + i;
        uint32_t f = start;
        if (len == s.esc_length) row->esc_code = f++;
        row->first[i] = f;
        row->count[i] = static_cast<uint8_t>(s.count[i]);
        // The codes used at this length, halved and rounded up, give the first free value one bit
        // shorter.
        start = (f + static_cast<uint32_t>(s.count[i]) + 1) / 2;
    }
}

// Code lengths of a row from a Laplace-like distribution of the magnitudes
// (mean magnitude b) with the escape carrying the tail: Huffman lengths, then
// bounded to nine consecutive lengths while the code stays prefix-free.
RowShape shape_from_distribution(int r, double b) {
    // Magnitudes 0 to r+1 have their own codes. The escape weight b·exp(-nmag/b) is the integral
    // of the tail beyond them.
    const int nmag = r + 2;
    const int nsym = nmag + 1;  // the escape is the last symbol
    std::vector<double> w(nsym);
    for (int k = 0; k < nmag; ++k) w[k] = std::exp(-k / b);
    w[nmag] = b * std::exp(-nmag / b);

    // Huffman tree over the symbols; ties go to the lower node number.
    using Node = std::pair<double, int>;
    // This is a min-heap on (weight, node number), so equal weights pop the lower node first and
    // the table is deterministic.
    std::priority_queue<Node, std::vector<Node>, std::greater<>> q;
    std::vector<int> parent(2 * nsym, -1);
    for (int i = 0; i < nsym; ++i) q.emplace(w[i], i);
    int next = nsym;
    while (q.size() > 1) {
        const Node a = q.top();
        q.pop();
        const Node c = q.top();
        q.pop();
        parent[a.second] = parent[c.second] = next;
        q.emplace(a.first + c.first, next++);
    }
    std::vector<int> len(nsym);
    for (int i = 0; i < nsym; ++i) {
        int l = 0;
        for (int p = parent[i]; p >= 0; p = parent[p]) ++l;
        // The depth is counted by walking parent links; a lone root would get 0, so it is raised
        // to 1.
        len[i] = std::max(l, 1);
    }

    const int lmin = *std::min_element(len.begin(), len.end());
    // Clamping to lmin+8 keeps nine lengths but can push the Kraft sum above 2^cap.
    const int cap = lmin + kMaxLengths - 1;
    for (int& l : len) l = std::min(l, cap);
    // Kraft sum in units of 2^-cap.
    auto kraft = [&] {
        uint64_t k = 0;
        for (int l : len) k += uint64_t{1} << (cap - l);
        return k;
    };
    const uint64_t full = uint64_t{1} << cap;
    uint64_t k = kraft();
    // Lengthening a code of length l lowers the sum by 2^(cap-l-1). The longest code still below
    // cap is chosen, with the last index winning ties.
    while (k > full) {  // lengthen the longest code that may still grow
        int best = -1;
        for (int i = 0; i < nsym; ++i)
            if (len[i] < cap && (best < 0 || len[i] >= len[best])) best = i;
        k -= uint64_t{1} << (cap - len[best] - 1);
        ++len[best];
    }
    for (bool changed = true; changed;) {  // fill what is left by shortening long codes
        changed = false;
        for (int i = nsym - 1; i >= 0; --i) {
            const int lo = *std::min_element(len.begin(), len.end());
            // Codes at the current minimum are never shortened, so the nine-length bound from cap
            // still holds.
            if (len[i] <= lo) continue;
            const uint64_t gain = uint64_t{1} << (cap - len[i]);
            if (k + gain <= full) {
                k += gain;
                --len[i];
                changed = true;
            }
        }
    }
    // Sorting only the magnitude lengths gives smaller magnitudes the shorter codes; the escape's
    // length stays at index nmag.
    std::sort(len.begin(), len.begin() + nmag);  // lengths follow the magnitudes

    RowShape s{};
    s.shortest = *std::min_element(len.begin(), len.end());
    s.nlengths = *std::max_element(len.begin(), len.end()) - s.shortest + 1;
    s.esc_length = len[nmag];
    for (int i = 0; i < nmag; ++i) ++s.count[len[i] - s.shortest];
    return s;
}

// Rows 0 to 3: magnitude k has the code 1 in k + 1 bits, the escape r + 2 zeros.
RowShape unary_shape(int r) {
    RowShape s{};
    s.shortest = 1;
    s.nlengths = r + 2;
    s.esc_length = r + 2;
    for (int i = 0; i < s.nlengths; ++i) s.count[i] = 1;
    return s;
}

// clang-format off
constexpr RowShape kA63  = {5, 7, 9, {23, 11, 8, 6, 7, 6, 4}};
constexpr RowShape kA255 = {7, 7, 9, {91, 45, 34, 27, 23, 23, 14}};
constexpr RowShape kB127 = {6, 7, 8, {45, 23, 17, 14, 13, 11, 6}};
constexpr RowShape kB255 = {7, 7, 8, {91, 45, 32, 29, 23, 23, 14}};
// clang-format on

Table make_table(bool a) {
    // Rows 0 to 3 are unary and a few rows use fixed shapes; the rest use b = (r+2)/3 for table a
    // or (r+2)/2.5 for table b, e.g. r=10 in table a gives b=4.
    Table t{};
    for (int r = 0; r < TESK_PREFIX_ROWS; ++r) {
        RowShape s;
        if (r <= 3)
            s = unary_shape(r);
        else if (a && r == 63)
            s = kA63;
        else if (r == 255)
            s = a ? kA255 : kB255;
        else if (!a && r == 127)
            s = kB127;
        else
            s = shape_from_distribution(r, (r + 2) / (a ? 3.0 : 2.5));
        assign_codes(r, s, &t[r]);
    }
    return t;
}

int make_code(TESK_PREFIX_CODE** out, const TESK_PREFIX_ROW* table, int r, int d, int shift, int nodata, double step,
              double range) {
    rice_prefix_code_free(out);
    auto* c = new (std::nothrow) TESK_PREFIX_CODE{};
    if (!c) return TESK_PREFIX_SPACE;
    c->max_index = static_cast<uint32_t>(r);
    c->step = step;
    c->range = range;
    c->shift = shift;
    c->group_size = 2;
    c->group_bits = 1;
    // The group size is 2 for d up to 2, or else the smallest power of two from 4 that reaches d;
    // d=5 gives 8 with 3 bits.
    if (d > 2) {
        c->group_size = 4;
        c->group_bits = 2;
        while (c->group_size < d) {
            c->group_size *= 2;
            ++c->group_bits;
        }
    }
    // row points into a function-static table that lives for the whole program.
    c->row = &table[r];
    c->nodata = nodata ? 1 : 0;
    int k = 0;
    for (int i = 0; i < c->row->nlengths; ++i) {
        const int n = c->row->count[i];
        for (int j = 0; j < n; ++j, ++k) {
            c->length[k] = c->row->shortest + i;
            // Within one length, values are handed out in descending order, so the lowest
            // magnitude gets the highest code. last_index lets the decoder invert this.
            c->code[k] = static_cast<int32_t>(c->row->first[i]) + n - 1 - j;
        }
        c->last_index[i] = k - 1;
    }
    *out = c;
    return 0;
}

int init_ranged(TESK_PREFIX_CODE** code, const TESK_PREFIX_ROW* table, int nodata, double step, double range) {
    if (!code || !(step > 0.0) || !std::isfinite(step) || !(range >= 0.0) || !std::isfinite(range))
        return TESK_PREFIX_ARG;
    double s = step;
    int shift = 0;
    // The row is round(3·range/step) minus one. The step is doubled until that fits the table, and
    // shift counts the doublings, which become raw low bits. Step 1 and range 10 give d=30, row 29
    // and shift 0.
    double d = std::trunc(3.0 * range / s + 0.5);
    while (d > TESK_PREFIX_ROWS) {
        s *= 2.0;
        d = std::trunc(3.0 * range / s + 0.5);
        ++shift;
    }
    // A range below a sixth of a step rounds d to 0, which still gets row 0.
    const int di = std::max(1, static_cast<int>(d));  // a range below a third of a step still gets row 0
    return make_code(code, table, di - 1, di, shift, nodata, step, range);
}

int init_sized(TESK_PREFIX_CODE** code, const TESK_PREFIX_ROW* table, int shift, int r, int nodata, double step) {
    if (!code || r < 0 || r >= TESK_PREFIX_ROWS || shift < 0 || shift > kMaxShift || !(step > 0.0) ||
        !std::isfinite(step))
        return TESK_PREFIX_ARG;
    // The sized form takes the row and shift directly, and records range as 0.
    return make_code(code, table, r, r + 1, shift, nodata, step, 0.0);
}

// The result is negative once the position is past the end.
int64_t bits_left(int byte_pos, int bit_pos, int size) { return int64_t{8} * size - (int64_t{8} * byte_pos + bit_pos); }

}  // namespace

const TESK_PREFIX_ROW* tesk_prefix_table_a() {
    // The table is built on first call as a function-local static; later calls return the same
    // pointer.
    static const Table t = make_table(true);
    return t.data();
}

const TESK_PREFIX_ROW* tesk_prefix_table_b() {
    static const Table t = make_table(false);
    return t.data();
}

int rice_prefix_code_init(TESK_PREFIX_CODE** code, int nodata, double step, double range) {
    return init_ranged(code, tesk_prefix_table_a(), nodata, step, range);
}

int rice_prefix_code_init_plain(TESK_PREFIX_CODE** code, double step, double range) {
    return init_ranged(code, tesk_prefix_table_b(), 0, step, range);
}

int rice_prefix_code_init_sized(TESK_PREFIX_CODE** code, int shift, int row, int nodata, double step) {
    return init_sized(code, tesk_prefix_table_a(), shift, row, nodata, step);
}

int rice_prefix_code_init_sized_plain(TESK_PREFIX_CODE** code, int shift, int row, double step) {
    return init_sized(code, tesk_prefix_table_b(), shift, row, 0, step);
}

int rice_prefix_code_free(TESK_PREFIX_CODE** code) {
    if (!code) return 0;
    delete *code;
    *code = nullptr;
    return 0;
}

int rice_prefix_code_encode(const TESK_PREFIX_CODE* code, int* byte_pos, int* bit_pos, uint8_t* data, int size,
                            double value) {
    if (!code || !byte_pos || !bit_pos || !data) return TESK_PREFIX_ARG;
    const bool negative = value < 0.0;
    // q is the magnitude in steps, rounded half up. Its lowest shift bits go out raw and the rest
    // select the code.
    const double q = std::trunc(std::fabs(value) / code->step + 0.5);
    if (!(q < 0x1p62)) return TESK_PREFIX_SPACE;  // not finite, or beyond any escape
    uint64_t c = static_cast<uint64_t>(q);
    const uint64_t low = c & ((uint64_t{1} << code->shift) - 1);
    c >>= code->shift;
    const bool zero = c == 0 && low == 0;
    const int64_t remaining = bits_left(*byte_pos, *bit_pos, size);
    const uint64_t top = uint64_t{code->max_index} + 1;
    if (c <= top) {
        // The sign bit is dropped only for an exact zero when no-data is off. With no-data on, a
        // zero must carry sign 0 because zero with sign 1 means no data.
        const int sign_bits = zero && !code->nodata ? 0 : 1;
        if (code->length[c] + code->shift + sign_bits > remaining) return TESK_PREFIX_SPACE;
        bitbuf_raw_put_bits(data, byte_pos, bit_pos, code->length[c], static_cast<uint32_t>(code->code[c]));
        bitbuf_raw_put_bits64(data, byte_pos, bit_pos, code->shift, low);
        if (sign_bits) bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, negative ? 1 : 0);
        return 0;
    }
    // Escape layout: escape code, sign, one bit per group of group_size, a 0, then the remainder
    // in group_bits and the low bits. With row 29 (top 30, groups of 32), c=100 gives e=69, so two
    // group bits and remainder 5.
    const uint64_t e = c - (top + 1);
    const uint64_t groups = e / static_cast<uint64_t>(code->group_size);
    const uint64_t total = uint64_t{code->row->esc_length} + 1 + groups + 1 + code->group_bits + code->shift;
    if (remaining < 0 || total > static_cast<uint64_t>(remaining)) return TESK_PREFIX_SPACE;
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, code->row->esc_length, code->row->esc_code);
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, negative ? 1 : 0);
    for (uint64_t i = 0; i < groups; ++i) bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, 1);
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, 0);
    bitbuf_raw_put_bits64(data, byte_pos, bit_pos, code->group_bits, e % static_cast<uint64_t>(code->group_size));
    bitbuf_raw_put_bits64(data, byte_pos, bit_pos, code->shift, low);
    return 0;
}

int rice_prefix_code_encode_nodata(const TESK_PREFIX_CODE* code, int* byte_pos, int* bit_pos, uint8_t* data, int size) {
    if (!code || !byte_pos || !bit_pos || !data) return TESK_PREFIX_ARG;
    if (!code->nodata) return TESK_PREFIX_ARG;
    // No-data is written as the code for magnitude 0, zero low bits and sign 1, which the decoder
    // reports as TESK_PREFIX_NODATA.
    if (code->length[0] + code->shift + 1 > bits_left(*byte_pos, *bit_pos, size)) return TESK_PREFIX_SPACE;
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, code->length[0], static_cast<uint32_t>(code->code[0]));
    bitbuf_raw_put_bits64(data, byte_pos, bit_pos, code->shift, 0);
    bitbuf_raw_put_bits(data, byte_pos, bit_pos, 1, 1);
    return 0;
}

int rice_prefix_code_decode(const TESK_PREFIX_CODE* code, double* value, int* byte_pos, int* bit_pos,
                            const uint8_t* data, int size) {
    if (!code || !value || !byte_pos || !bit_pos || !data || size < 0) return TESK_PREFIX_ARG;
    const TESK_PREFIX_ROW* row = code->row;
    int bp = *byte_pos, bt = *bit_pos;
    auto take = [&](int n, uint64_t* out) {
        if (n > bits_left(bp, bt, size)) return false;
        *out = n ? bitbuf_raw_get_bits64(data, &bp, &bt, n) : 0;
        return true;
    };
    uint64_t v = 0, bit = 0, sign = 0, low = 0;
    // Decoding starts with the shortest code length and adds one bit per step. A value below
    // first[i] is the prefix of a longer code.
    if (!take(row->shortest, &v)) return TESK_PREFIX_SPACE;
    uint64_t magnitude = 0;
    for (int i = 0, len = row->shortest;; ++i, ++len) {
        if (len == row->esc_length && v == row->esc_code) {
            uint64_t groups = 0, rest = 0;
            if (!take(1, &sign)) return TESK_PREFIX_SPACE;
            for (;;) {
                if (!take(1, &bit)) return TESK_PREFIX_SPACE;
                if (!bit) break;
                if (++groups > kMaxEscapeGroups) return TESK_PREFIX_SPACE;
            }
            if (!take(code->group_bits, &rest) || !take(code->shift, &low)) return TESK_PREFIX_SPACE;
            // This inverts the encoder's escape: top+1 plus the groups times group_size plus the
            // remainder, shifted back over the low bits.
            magnitude = ((uint64_t{code->max_index} + 2 + groups * code->group_size + rest) << code->shift) | low;
            break;
        }
        if (v >= row->first[i]) {
            if (v - row->first[i] >= row->count[i]) return TESK_PREFIX_SPACE;  // a hole of the table
            // Example: in unary row 0, the bits 01 give v=0 below first[0]=1 at length 1, then v=1
            // at length 2, which is first[1], so the magnitude is last_index[1]=1.
            magnitude = static_cast<uint64_t>(code->last_index[i] - static_cast<int64_t>(v - row->first[i]));
            if (!take(code->shift, &low)) return TESK_PREFIX_SPACE;
            magnitude = (magnitude << code->shift) | low;
            if ((magnitude != 0 || code->nodata) && !take(1, &sign)) return TESK_PREFIX_SPACE;
            break;
        }
        if (len >= row->longest || !take(1, &bit)) return TESK_PREFIX_SPACE;
        v = v * 2 + bit;
    }
    *byte_pos = bp;
    *bit_pos = bt;
    // The position has already advanced even when no data is reported.
    if (magnitude == 0 && sign) {
        *value = 0.0;
        return TESK_PREFIX_NODATA;
    }
    *value = static_cast<double>(magnitude) * code->step * (sign ? -1.0 : 1.0);
    return 0;
}
