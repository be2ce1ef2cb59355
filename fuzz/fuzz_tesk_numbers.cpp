// Fuzz target: the TESK number-code readers on untrusted bytes. Every reader
// must stop at the end of the data and keep the cursor inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_numbers.h"

namespace {

// Aborts on a negative cursor, a bit index above 7, or a position past the last bit; a cursor
// exactly at size*8 bits, the end of the data, is allowed.
void check_cursor(int byte_pos, int bit_pos, size_t size) {
    if (byte_pos < 0 || bit_pos < 0 || bit_pos > 7 ||
        static_cast<size_t>(byte_pos) * 8 + static_cast<size_t>(bit_pos) > size * 8)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first three bytes set the reader parameters and are removed before reading. For example,
    // data[0]=13 gives w=2, and data[1]=21 gives inc=1; bit 0x80 is clear, so cap=2+(21>>2)%8=7.
    const int w = 1 + data[0] % 12;
    const int inc = data[1] % 4;
    const int cap = data[1] & 0x80 ? 0 : w + (data[1] >> 2) % 8;
    const int k = data[2] % 70;
    data += 3;
    size -= 3;
    const int n = static_cast<int>(size);

    // Walk the payload with each reader until it reports the end.
    for (int reader = 0; reader < 6; ++reader) {
        // Each reader starts again at the start of the payload.
        int b = 0, bit = 0;
        // The step limit ends the loop even if a reader keeps succeeding without moving the
        // cursor.
        for (int steps = 0; steps < 4096; ++steps) {
            int rc = 0;
            uint32_t u = 0;
            int64_t s = 0;
            uint8_t nd = 0;
            double v = 0;
            switch (reader) {
                case 0: rc = tesk_esc_get(data, n, &b, &bit, w, inc, cap, &u); break;
                case 1: rc = tesk_get_msg_number(data, n, &b, &bit, &u); break;
                case 2: rc = tesk_golomb_rice_get(data, n, &b, &bit, k, &s, &nd); break;
                case 3: rc = rice_decode(k, &v, data, &b, &bit, n, 0.01); break;
                case 4: {
                    std::vector<double> out(1 + static_cast<size_t>(k % 17));
                    TESK_RICE_PARAMS p{0.001, static_cast<uint8_t>(k)};
                    rc = tesk_rice_get_values(out.data(), static_cast<int>(out.size()), &p, data, &b, &bit, n);
                    if (rc == 0) rc = -1;  // nothing consumed: stop
                    break;
                }
                default: {
                    BITBUF view{};
                    // The view covers only the bits after the cursor. With n=4, b=1 and bit=3, it
                    // covers 32-11=21 bits.
                    if (bitbuf_attach(const_cast<uint8_t*>(data), &b, &bit, &view, n * 8 - (b * 8 + bit)) != 0) {
                        rc = -1;
                        break;
                    }
                    int err = 0;
                    (void)tesk_esc_get_buf(&view, &err, w, inc, cap);
                    if (!err) (void)bitbuf_get_sm(&view, 1 + k % 32, &err);
                    if (!err) (void)bitbuf_get_uint(&view, k % 33, &err);
                    // Copies the view's cursor back into b and bit for the next step and for the
                    // check.
                    bitbuf_get_position(&view, data, &b, &bit);
                    rc = err;
                    break;
                }
            }
            // The check runs after every call, failing ones too, against the payload without its
            // three header bytes.
            check_cursor(b, bit, size);
            if (rc < 0) break;
        }
    }
    return 0;
}
