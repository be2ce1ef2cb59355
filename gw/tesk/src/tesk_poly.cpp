// Polynomial coefficient order and degree-selection lists.
#include "tesk/tesk_poly.h"

#include <cstdlib>

#include "tesk_bits/tesk_bitread.h"
#include "tesk_bits/tesk_result.h"

using tesk_detail::BitReader;

namespace {

constexpr int kMaxTriangleDegree = 9;  // 55 coefficients
constexpr int kMaxRectDegree = 21;     // rectangle positions fit a byte

// Returns the degree t whose triangle positions t(t+1)/2 to t(t+1)/2+t contain j. For example, j=4
// passes t=1 (1<=4) and t=2 (3<=4) but stops at 6, giving 2.
int degree_of_position(int j) {
    int t = 0;
    while ((t + 1) * (t + 2) / 2 <= j) ++t;
    return t;
}

}  // namespace

// Number of coefficients with total degree up to n, e.g. n=2 gives 6; a negative n gives 0.
int tesk_coeff_count(int n) {
    if (n < 0) return 0;
    return (n + 1) * (n + 2) / 2;
}

// Counts pairs of total degree up to max(a,b) with each power within its own cap: the full
// triangle minus the corner beyond the smaller cap. For a=2, b=1 this is 6 minus 1, so 5.
int tesk_coeff_count_ab(int a, int b) {
    if (a < 0 || b < 0) return 0;
    if (a == b) return tesk_coeff_count(a);
    const int d = a > b ? a - b : b - a;
    return tesk_coeff_count(a > b ? a : b) - tesk_coeff_count(d - 1);
}

// Degrees are walked upward and first powers within each, skipping pairs outside A or B. For A=2,
// B=1, k=4 this yields first=1, second=1. The range check against tesk_coeff_count_ab guarantees
// the loop reaches k.
int tesk_coeff_pair(int k, int* first, int* second, int A, int B) {
    if (k < 0 || k >= tesk_coeff_count_ab(A, B)) return -1;
    const int n = A > B ? A : B;
    int idx = 0;
    for (int t = 0; t <= n; ++t) {
        for (int f = 0; f <= t; ++f) {
            const int s = t - f;
            if (s > A || f > B) continue;
            if (idx++ == k) {
                if (first) *first = f;
                if (second) *second = s;
                return 0;
            }
        }
    }
    return -1;
}

int tesk_coeff_rect_list(uint8_t** list, int a, int b) {
    if (!list || a < 0 || b < 0 || a + b > kMaxRectDegree) return -1;
    // A list is allocated only when *list is null. A buffer passed in must already hold
    // (a+1)*(b+1) bytes.
    if (!*list) {
        *list = static_cast<uint8_t*>(std::malloc(static_cast<size_t>((a + 1) * (b + 1))));
        if (!*list) return TESK_ERR_NO_MEMORY;
    }
    int n = 0;
    for (int t = 0; t <= a + b; ++t)
        for (int f = 0; f <= t; ++f)
            if (f <= a && t - f <= b) (*list)[n++] = static_cast<uint8_t>(t * (t + 1) / 2 + f);
    return 0;
}

int tesk_degree_mask_to_coeffs(uint64_t degree_mask, uint64_t* coeff_mask) {
    if (!coeff_mask) return -1;
    if (!degree_mask) return 0;
    // top is the highest set degree. Degrees above nine are rejected so the 55 triangle
    // coefficients fit the 64-bit mask. Bits are ORed into *coeff_mask, which is not cleared here.
    const int top = 63 - __builtin_clzll(degree_mask);
    if (top > kMaxTriangleDegree) return -1;
    for (int t = 0; t <= top; ++t)
        if (degree_mask >> t & 1) *coeff_mask |= tesk_degree_mask(t);
    return 0;
}

int tesk_degree_mask_to_coeffs_ab(uint64_t degree_mask, uint64_t* coeff_mask, int a, int b, const uint8_t* rect_list) {
    // Rectangle position i maps to coefficient bit i, hence the 64 limit. For a=b=1 the list is
    // 0,1,2,4 with degrees 0,1,1,2, so degree_mask 0b10 sets bits 1 and 2.
    if (!coeff_mask || a < 0 || b < 0 || (a + 1) * (b + 1) > 64) return -1;
    uint8_t* own = nullptr;
    if (!rect_list) {
        if (tesk_coeff_rect_list(&own, a, b)) {
            std::free(own);
            return -1;
        }
        rect_list = own;
    }
    const int n = (a + 1) * (b + 1);
    for (int i = 0; i < n; ++i) {
        const int t = degree_of_position(rect_list[i]);
        if (t < 64 && degree_mask >> t & 1) *coeff_mask |= 1ull << i;
    }
    // The list built locally is freed on this path and on the failure path above; a caller's list
    // is never freed.
    std::free(own);
    return 0;
}

int tesk_degree_list_to_coeffs(TESK_MODEL_RECORD* m) {
    if (!m) return -1;
    // The first failing entry stops the loop, leaving earlier entries converted.
    for (int j = 0; j < m->degrees.count && m->degrees.entries; ++j) {
        const int rc = tesk_degree_mask_to_coeffs(m->degrees.entries[j].degree_mask, &m->degrees.entries[j].coeff_mask);
        if (rc) return rc;
    }
    return 0;
}

int tesk_degree_list_to_coeffs_ab(TESK_MODEL_RECORD* m) {
    if (!m) return -1;
    if ((m->a + 1) * (m->b + 1) > 64) return -1;
    if (!m->rect_list) {
        // The list is built once and kept on the record for later calls.
        const int rc = tesk_coeff_rect_list(&m->rect_list, m->a, m->b);
        if (rc) return rc;
    }
    for (int j = 0; j < m->degrees.count && m->degrees.entries; ++j) {
        const int rc = tesk_degree_mask_to_coeffs_ab(m->degrees.entries[j].degree_mask,
                                                     &m->degrees.entries[j].coeff_mask, m->a, m->b, m->rect_list);
        if (rc) return rc;
    }
    return 0;
}

int tesk_dataz2degree_list(TESK_MODEL_RECORD* m, const uint8_t* data, int size, int* byte_pos, int* bit_pos) {
    if (!m) return -1;
    BitReader r = BitReader::raw(data, size, byte_pos, bit_pos);
    const int64_t start = r.pos();
    uint32_t count = 0;
    int rc = tesk_detail::esc_read(r, 2, 1, 5, &count);
    if (rc) return rc;
    if (count == 0) return -1;
    if (count > 255) return TESK_ERR_VALUE_OUT_OF_BITS;
    const int n = m->a > m->b ? m->a : m->b;
    if (n > kMaxTriangleDegree) return TESK_ERR_VALUE_OUT_OF_BITS;
    // n and both counts are written to the record before any entry is read, so they stay updated
    // even if reading fails.
    m->n = static_cast<uint8_t>(n);
    m->coeff_count_n = static_cast<uint16_t>(tesk_coeff_count(n));
    m->coeff_count_ab = static_cast<uint16_t>(tesk_coeff_count_ab(m->a, m->b));
    TESK_DEGREE_ENTRY* entries = static_cast<TESK_DEGREE_ENTRY*>(std::calloc(count, sizeof(TESK_DEGREE_ENTRY)));
    if (!entries) return TESK_ERR_NO_MEMORY;
    // Each entry is n+1 degree flags, lowest first, then an escape-coded rice k of at most 255.
    for (uint32_t j = 0; j < count; ++j) {
        if (!r.have(n + 1)) {
            rc = BITBUF_ERR_SPACE;
            break;
        }
        for (int t = 0; t <= n; ++t)
            if (r.get(1)) entries[j].degree_mask |= 1ull << t;
        uint32_t k = 0;
        rc = tesk_detail::esc_read(r, 2, 1, 5, &k);
        if (!rc && k > 255) rc = TESK_ERR_VALUE_OUT_OF_BITS;
        if (rc) break;
        entries[j].params.rice_k = static_cast<uint8_t>(k);
        entries[j].params.resolution = m->degree_resolution;
    }
    if (rc) {
        std::free(entries);
        return rc;
    }
    // The old list is replaced only after every entry has been read; on error the new entries are
    // freed and store is never reached.
    std::free(m->degrees.entries);
    m->degrees.entries = entries;
    m->degrees.count = static_cast<uint8_t>(count);
    r.store(byte_pos, bit_pos);
    // Returns the number of bits consumed.
    return static_cast<int>(r.pos() - start);
}

int tesk_degree_list2dataz(const TESK_MODEL_RECORD* m, BITBUF* buf) {
    if (!m || !m->degrees.entries || m->degrees.count == 0) return -1;
    const int n = m->a > m->b ? m->a : m->b;
    if (n > kMaxTriangleDegree) return TESK_ERR_VALUE_OUT_OF_BITS;
    bitbuf_update_used(buf);
    const int start = buf ? buf->used : 0;
    // Writes the same layout the reader expects: the count, then per entry n+1 flags and the rice
    // k.
    int rc = tesk_esc_put(buf, m->degrees.count, 2, 1, 5);
    for (int j = 0; !rc && j < m->degrees.count; ++j) {
        for (int t = 0; !rc && t <= n; ++t) rc = bitbuf_put_uint(buf, 1, m->degrees.entries[j].degree_mask >> t & 1);
        if (!rc) rc = tesk_esc_put(buf, m->degrees.entries[j].params.rice_k, 2, 1, 5);
    }
    if (rc) return rc;
    return buf->used - start;
}

int tesk_degree_list_expand(TESK_MODEL_RECORD* m) {
    if (!m || !m->degrees.entries || !m->degrees.count) return -1;
    for (int j = 0; j < m->degrees.count; ++j) {
        TESK_DEGREE_ENTRY& e = m->degrees.entries[j];
        // Unlike tesk_degree_list_to_coeffs, each mask is cleared first and all ten degrees are
        // scanned whatever m->n holds.
        e.coeff_mask = 0;
        for (int t = 0; t <= kMaxTriangleDegree; ++t)
            if (e.degree_mask >> t & 1) e.coeff_mask |= tesk_degree_mask(t);
    }
    m->coeff_count_n = static_cast<uint16_t>(tesk_coeff_count(m->n));
    return 0;
}
