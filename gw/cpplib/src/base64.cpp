/*
 * Converts bytes to standard Base64 text with "=" padding and back. Both functions write into
 * buffers the caller supplies, end the output with a zero byte and report the length produced
 * through an optional pointer.
 */
#include "cpplib/base64.h"

namespace mirvo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// value of a Base64 character; "=" is 0; -1 outside the alphabet.
int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

}  // namespace

int Base64Encode(size_t len, const uint8_t* data, size_t* text_len, char* text) {
    size_t o = 0;
    size_t i = 0;
    // Each full group of three bytes is packed into 24 bits and split into four 6-bit alphabet
    // indexes, so text needs room for 4*ceil(len/3) characters plus the zero.
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        text[o++] = kAlphabet[(v >> 18) & 63];
        text[o++] = kAlphabet[(v >> 12) & 63];
        text[o++] = kAlphabet[(v >> 6) & 63];
        text[o++] = kAlphabet[v & 63];
    }
    // One or two leftover bytes give two or three characters plus padding; e.g. len 4 gives 4 + 2
    // characters + "==" = 8.
    if (len - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        text[o++] = kAlphabet[(v >> 18) & 63];
        text[o++] = kAlphabet[(v >> 12) & 63];
        text[o++] = '=';
        text[o++] = '=';
    } else if (len - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        text[o++] = kAlphabet[(v >> 18) & 63];
        text[o++] = kAlphabet[(v >> 12) & 63];
        text[o++] = kAlphabet[(v >> 6) & 63];
        text[o++] = '=';
    }
    text[o] = '\0';
    if (text_len) *text_len = o;
    return 0;
}

int Base64Decode(size_t len, const char* text, size_t* count, uint8_t* out) {
    // Returns -1 unless the text is whole four-character groups, and -2 at the first character
    // outside the alphabet, after earlier groups were already written.
    if (len % 4 != 0) return -1;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = value(text[i + k]);
            if (v[k] < 0) return -2;
        }
        const uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out[o++] = uint8_t(w >> 16);
        // A "=" in the third or fourth place drops the bytes it would carry; e.g. "QQ==" gives w =
        // 0x410000 and only the byte 0x41.
        if (text[i + 2] == '=') continue;
        out[o++] = uint8_t(w >> 8);
        if (text[i + 3] == '=') continue;
        out[o++] = uint8_t(w);
    }
    // out needs one byte beyond the decoded data for this zero.
    out[o] = 0;
    if (count) *count = o;
    return 0;
}

}  // namespace mirvo
