// Receiver-protocol frames for the rcvr_in tests and the fuzz target: writers
// that build a valid frame of each protocol, and an independent check of a
// frame of each protocol (layout, length and check value), computed with
// Boost.CRC rather than the library's helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/crc.hpp>

#include "gnss_base/gnss_crc.h"

namespace rcvr_test {

using Bytes = std::vector<uint8_t>;

// Reflected CRC-32, initial value 0, no final XOR.
inline uint32_t crc32_init0(const uint8_t* p, size_t n) {
    // Boost's crc_optimal takes width, polynomial, initial remainder, final XOR, reflected input
    // and reflected output. Here the standard CRC-32 polynomial is used with both reflections, a
    // zero start and no final XOR. p1_frame appends this form and frame_ok case 1 checks it.
    boost::crc_optimal<32, 0x04C11DB7, 0, 0, true, true> c;
    c.process_bytes(p, n);
    return c.checksum();
}
inline uint16_t crc16_xmodem(const uint8_t* p, size_t n) {
    // Unreflected CRC-16 with polynomial 0x1021 and a zero start, used by the CRC form of headed
    // frames, which store it little-endian.
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> c;
    c.process_bytes(p, n);
    return c.checksum();
}
inline uint32_t crc32_mpeg2(const uint8_t* p, size_t n) {
    // Unreflected CRC-32 starting from all ones with no final XOR; p16_crc feeds it zero-padded
    // input.
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> c;
    c.process_bytes(p, n);
    return c.checksum();
}
inline uint32_t crc32_std(const uint8_t* p, size_t n) {
    // crc_32_type is Boost's standard CRC-32 (reflected, all-ones start and final XOR); protocol
    // 18 appends it little-endian.
    boost::crc_32_type c;
    c.process_bytes(p, n);
    return c.checksum();
}

// Appends the low n bytes of v, least significant first; e.g. v = 0x1234, n = 2 gives 34 12, and
// bytes above n are dropped.
inline void put_le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Same bytes as put_le in the opposite order: 0x1234 with n = 2 gives 12 34.
inline void put_be(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads from the last byte down so that p[0] ends up least significant; n must be at most 8 to fit
// the result.
inline uint64_t get_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline uint64_t get_be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
inline void put_str(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// Deterministic pseudo-random bytes: each byte advances a 32-bit linear congruential state
// (wrapping mod 2^32) and keeps its bits 16 to 23, so the same seed always yields the same frame
// contents.
inline Bytes filler(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}
// Plain 32-bit byte sum; callers keep its low 8 or 16 bits as their protocol requires.
inline uint32_t byte_sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}
inline uint8_t byte_xor(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}
// Sums big-endian 16-bit words and keeps the low 16 bits; an odd last byte is skipped, e.g. 01 02
// 03 sums to 0x0102.
inline uint32_t word_sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    return s & 0xFFFF;
}
// Rotates the running value left by 2 before XORing in each byte, then rotates once more at the
// end; e.g. the single byte 0x01 gives 0x01, then 0x04.
inline uint8_t rotate_check(const uint8_t* p, size_t n) {
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) c = static_cast<uint8_t>((c << 2 | c >> 6) ^ p[i]);
    return static_cast<uint8_t>(c << 2 | c >> 6);
}
// Only upper-case hex digits pass; hex_digit also accepts lower case, so strict checks call both.
inline bool upper_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
inline int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
inline std::string hex2(unsigned v) {
    const char* d = "0123456789ABCDEF";
    return {d[(v >> 4) & 15], d[v & 15]};
}
// Three hex digits of the low 12 bits: 0x123 gives "1" (from hex2(0x01) with its first digit
// dropped) plus "23"; higher bits are lost.
inline std::string hex3(unsigned v) { return hex2(v >> 8).substr(1) + hex2(v & 0xFF); }

// Frame writers -------------------------------------------------------------

// Protocol 1: header of hdr_len bytes (at least 28), body of body_len bytes.
inline Bytes p1_frame(int msg_id, size_t body_len, size_t hdr_len = 28, uint32_t seed = 1) {
    // Bytes 0 to 3 are fixed sync bytes and the header length, bytes 4-5 the message id, and bytes
    // 8-9 the body length, the layout frame_ok case 1 reads back.
    Bytes f = {0xAA, 0x44, 0x12, static_cast<uint8_t>(hdr_len)};
    put_le(f, static_cast<uint64_t>(msg_id), 2);
    f.push_back(0x00);
    f.push_back(0x20);
    put_le(f, body_len, 2);
    // Filler completes the header after its first 10 bytes and supplies the body, so hdr_len must
    // be at least 10 and fit in one byte; the total is hdr_len + body_len + 4, as frame_ok
    // requires.
    const Bytes rest = filler(hdr_len - 10 + body_len, seed);
    f.insert(f.end(), rest.begin(), rest.end());
    put_le(f, crc32_init0(f.data(), f.size()), 4);
    return f;
}

// Protocols 2 and 5: id, three hex digits and L bytes ending in the check.
// crc: the 16-bit CRC form; at: the "@" form of the 8-bit check.
inline Bytes headed_frame(const std::string& id, size_t body_len, bool crc, bool at = false, uint32_t seed = 2) {
    Bytes f;
    put_str(f, id);
    // l counts the body plus the check part: 1 rotate byte, 2 CRC bytes, or 3 for '@' and two hex
    // digits. E.g. body_len 10 in the plain form gives l = 11, written "00B". When both crc and at
    // are set, the CRC form wins. headed_ok reads the digits at bytes 2 to 4, so id must be two
    // characters.
    const size_t l = body_len + (crc || at ? 2 : 1) + (at ? 1 : 0);
    put_str(f, hex3(static_cast<unsigned>(l)));
    const Bytes body = filler(body_len, seed);
    f.insert(f.end(), body.begin(), body.end());
    if (crc) {
        put_le(f, crc16_xmodem(f.data(), f.size()), 2);
    } else if (at) {
        f.push_back('@');
        // '@' is pushed first, so the check value covers it, matching headed_ok's n - 2 range.
        put_str(f, hex2(rotate_check(f.data(), f.size())));
    } else {
        f.push_back(rotate_check(f.data(), f.size()));
    }
    return f;
}

inline Bytes p3_frame(uint8_t type, const Bytes& data, uint8_t status = 0x20) {
    // Layout is 0x02, status, type, data length in one byte, data, check, 0x03; data longer than
    // 255 bytes does not fit the length byte.
    Bytes f = {0x02, status, type, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    // The check is the low byte of the sum from status through the last data byte, leaving out the
    // leading 0x02.
    f.push_back(static_cast<uint8_t>(byte_sum(f.data() + 1, f.size() - 1)));
    f.push_back(0x03);
    return f;
}

inline Bytes p4_frame(uint8_t id, size_t body_len, uint32_t seed = 4) {
    Bytes f = {0x9C, 0xAE};
    // The length counts everything after the two sync bytes: length field, id, body and two check
    // bytes, hence body_len + 5.
    put_le(f, body_len + 5, 2);
    f.push_back(id);
    const Bytes body = filler(body_len, seed);
    f.insert(f.end(), body.begin(), body.end());
    // Summed from the length field through the body; writing 65536 - s makes the frame_ok case 4
    // test s + check == 65536 hold.
    const uint32_t s = byte_sum(f.data() + 2, f.size() - 2) % 65536;
    put_le(f, 65536 - s, 2);
    return f;
}

// "$" + address + fields + "*" + check; lower: lower-case digits; eol the end.
inline Bytes sentence(const std::string& address_and_fields, bool lower = false, const std::string& eol = "\r\n") {
    // The XOR covers everything between '$' and '*'; e.g. "AB" gives 0x41 ^ 0x42 = 0x03, so the
    // sentence is "$AB*03\r\n".
    Bytes f = {'$'};
    put_str(f, address_and_fields);
    const uint8_t x = byte_xor(f.data() + 1, f.size() - 1);
    f.push_back('*');
    std::string h = hex2(x);
    // Lower-case digits pass only the relaxed sentence_ok.
    if (lower) std::transform(h.begin(), h.end(), h.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    put_str(f, h + eol);
    return f;
}

// Protocol 7 binary message: body of b - 2 bytes behind the comma (RPC: a
// 16-bit length b and b - 1 bytes).
inline Bytes p7_binary(const std::string& id, size_t b, bool xor_check, uint32_t seed = 7) {
    Bytes f;
    // With a three-letter id this prefix is 11 bytes, which is why the body and every check below
    // start at offset 11.
    put_str(f, "$PASHR," + id + ",");
    // For fixed-size ids the total is 11 + (b - 2) + 2 check bytes + CR LF = b + 13, the size
    // p7_ok's table expects; b must be at least 2.
    size_t n = b - 2;
    // RPC carries its own little-endian length b followed by b - 1 bytes, giving 13 + b - 1 + 4
    // bytes in all; the length field falls inside the checked range.
    if (id == "RPC") {
        put_le(f, b, 2);
        n = b - 1;
    }
    const Bytes body = filler(n, seed);
    f.insert(f.end(), body.begin(), body.end());
    if (xor_check) {
        // XOR form: a 0x5A marker, then the XOR of every byte from offset 11 through that marker.
        f.push_back(0x5A);
        f.push_back(byte_xor(f.data() + 11, f.size() - 11));
    } else {
        // Sum form: a big-endian word_sum from offset 11, with the count rounded down to even so
        // an odd trailing byte stays out.
        put_be(f, word_sum(f.data() + 11, (f.size() - 11) & ~size_t{1}), 2);
    }
    put_str(f, "\r\n");
    return f;
}

inline Bytes p8_binary(char type, size_t body_len, uint32_t seed = 8) {
    Bytes f;
    // The type character after "DGR8" is summed together with the body from offset 4; frame_ok
    // case 8 sums n - 8 bytes, i.e. type and body.
    put_str(f, std::string("DGR8") + type);
    const Bytes body = filler(body_len, seed);
    f.insert(f.end(), body.begin(), body.end());
    put_be(f, word_sum(f.data() + 4, f.size() - 4), 2);
    put_str(f, "\r\n");
    return f;
}

inline Bytes p9_frame(uint8_t id, size_t body_len, uint32_t seed = 9) {
    Bytes f = {0x78, 0x55, 0, 0, id, 0};
    put_be(f, body_len, 2);
    put_be(f, 0x1234, 2);
    // s is the 16-bit sum of the first five big-endian words while the check word is still 0;
    // storing 0x10000 - s makes the five words sum to 0 modulo 0x10000, as frame_ok case 9
    // requires.
    const uint32_t s = word_sum(f.data(), 10);
    f[2] = static_cast<uint8_t>(((0x10000 - s) >> 8) & 0xFF);
    f[3] = static_cast<uint8_t>((0x10000 - s) & 0xFF);
    const Bytes body = filler(body_len, seed);
    f.insert(f.end(), body.begin(), body.end());
    // A zero byte, then the XOR of all preceding bytes; the total length is 12 + body_len.
    f.push_back(0);
    f.push_back(byte_xor(f.data(), f.size()));
    return f;
}

// Protocol 10: blocks given by their lengths (each at least 4); the check
// bytes make every segment's XOR 0.
inline Bytes p10_frame(uint8_t id, uint8_t sub, const std::vector<int>& blocks, uint8_t r7 = 3, uint32_t seed = 10) {
    // Each block starts with an index byte, its length, a check byte and a check-point byte that
    // stays 0.
    Bytes f = {0xAD, 0xBB, id, sub};
    size_t cp = 0;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const int n = blocks[k];
        f.push_back(static_cast<uint8_t>(1 + k % 254));  // 255 would end the chain
        f.push_back(static_cast<uint8_t>(n));
        f.push_back(0);  // byte 1 behind the length
        f.push_back(0);  // byte 2: the check point
        // at is the check-point byte. The byte before it is set so that the XOR from the previous
        // check point (or byte 0 for the first block) up to here is 0. Because the check point is
        // 0, the next segment can start on it. E.g. blocks {4} give AD BB id sub 01 04 X 00 FF r7
        // C, where X is the XOR of the six bytes before it.
        const size_t at = f.size() - 1;
        f[at - 1] = byte_xor(f.data() + cp, at - cp);  // segment XOR 0 through the check point
        cp = at;
        // Block lengths include the four head bytes and must fit in one byte, so each lies between
        // 4 and 255.
        const Bytes rest = filler(static_cast<size_t>(n - 4), seed++);
        f.insert(f.end(), rest.begin(), rest.end());
    }
    // The chain ends with 255, r7 and a last byte that zeroes the XOR from the last check point to
    // the end; p10_ok needs exactly these 3 bytes after the blocks.
    f.push_back(255);
    f.push_back(r7);
    f.push_back(0);
    f.back() = byte_xor(f.data() + cp, f.size() - 1 - cp);
    return f;
}

// Escaping leaves no raw 0x0D in the escaped part, so the closing CR LF is the only CR in a frame;
// 0xDD itself is doubled, e.g. 0D DD becomes DD 02 DD DD.
inline Bytes p12_escape(const Bytes& raw) {
    Bytes out;
    for (uint8_t b : raw) {
        if (b == 0xDD) {
            out.push_back(0xDD);
            out.push_back(0xDD);
        } else if (b == 0x0D) {
            out.push_back(0xDD);
            out.push_back(0x02);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// Protocol 12: "!", r4, then (escaped) two sub-id bytes, the check and data.
inline Bytes p12_frame(uint8_t r4, uint8_t s0, uint8_t s1, const Bytes& data) {
    // The check is the low byte of the sum of '!', r4, both sub-ids and the data, taken before
    // escaping.
    uint32_t sum = '!' + r4 + s0 + s1 + byte_sum(data.data(), data.size());
    Bytes raw = {s0, s1, static_cast<uint8_t>(sum)};
    raw.insert(raw.end(), data.begin(), data.end());
    // '!' and r4 stay unescaped; p12_ok accepts r4 only in 0x40-0x4F or 0x60-0x6F.
    Bytes f = {'!', r4};
    const Bytes esc = p12_escape(raw);
    f.insert(f.end(), esc.begin(), esc.end());
    put_str(f, "\r\n");
    return f;
}

inline Bytes p13_frame(uint8_t second, uint8_t id, size_t body_len, bool long_form = false, uint32_t seed = 13) {
    Bytes f = {0xFA, second, id};
    // Lengths of 255 or more force the long form, a 255 marker then a big-endian 16-bit length,
    // because a short length of 255 would read as the marker.
    if (long_form || body_len >= 255) {
        f.push_back(255);
        put_be(f, body_len, 2);
    } else {
        f.push_back(static_cast<uint8_t>(body_len));
    }
    const Bytes body = filler(body_len, seed);
    f.insert(f.end(), body.begin(), body.end());
    // Subtracting from 0x100 makes the bytes from second through the check sum to 0 modulo 256;
    // when the low byte is 0, 0x100 casts to 0 and that still holds.
    f.push_back(static_cast<uint8_t>(0x100 - (byte_sum(f.data() + 1, f.size() - 1) & 0xFF)));
    return f;
}

// Frame length of a protocol-16 id byte, 0 when not listed.
inline size_t p16_length(uint8_t id) {
    // Each entry pairs an id byte with the full frame length, counting the id and the 4 CRC bytes.
    static const uint8_t ids[][2] = {
        {0xAF, 63}, {0xA7, 59}, {0xB1, 20}, {0xB3, 20}, {0xB5, 20}, {0xB7, 20}, {0xBC, 26}, {0xBD, 26}, {0xD1, 40},
        {0xD2, 40}, {0xBE, 21}, {0xBF, 21}, {0x90, 18}, {0x91, 28}, {0x92, 28}, {0x93, 38}, {0x94, 25}, {0xA5, 42},
        {0xA6, 42}, {0x98, 22}, {0x99, 32}, {0x9A, 32}, {0x9B, 42}, {0x9C, 29}, {0xAD, 46}, {0xAE, 46},
    };
    for (const auto& e : ids)
        if (e[0] == id) return e[1];
    return 0;
}

inline uint32_t p16_crc(const uint8_t* f, size_t n) {
    // The CRC covers all but the last 4 bytes, zero-padded to a multiple of 4. n and n - 4 share
    // their remainder mod 4, so n = 63 gives 59 bytes plus 1 pad byte, and n = 20 gives 16 bytes
    // and no padding.
    Bytes padded(f, f + n - 4);
    padded.resize(padded.size() + (4 - n % 4) % 4, 0);
    return crc32_mpeg2(padded.data(), padded.size());
}

inline Bytes p16_frame(uint8_t id, uint32_t seed = 16) {
    // id must be one that p16_length lists. The frame is the id, l - 5 filler bytes and 4 CRC
    // bytes; resize adds those 4 as zeros before the CRC over the bytes in front of them is taken.
    const size_t l = p16_length(id);
    Bytes f = {id};
    const Bytes body = filler(l - 5, seed);
    f.insert(f.end(), body.begin(), body.end());
    f.resize(l);
    const uint32_t c = p16_crc(f.data(), l);
    // The CRC is stored big-endian, as frame_ok case 16 reads it with get_be.
    for (int i = 0; i < 4; ++i) f[l - 4 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    return f;
}

inline Bytes p17_frame(uint32_t seed = 17) {
    Bytes f = {0x0C, 0xFC};
    const Bytes body = filler(10, seed);
    f.insert(f.end(), body.begin(), body.end());
    // The last byte makes the sum of all 13 bytes 0 modulo 256; 13 is the only length frame_ok
    // case 17 accepts.
    f.push_back(static_cast<uint8_t>(0x100 - (byte_sum(f.data(), f.size()) & 0xFF)));
    return f;
}

inline Bytes p18_frame(uint8_t type, size_t body_len, uint32_t seed = 18) {
    // Layout is FE FF, type, big-endian body length, 6 filler bytes, the fixed 0x0102, body, the
    // little-endian CRC-32 of all preceding bytes and a closing 0x7E, giving 18 + body_len bytes.
    Bytes f = {0xFE, 0xFF, type};
    put_be(f, body_len, 2);
    const Bytes six = filler(6, seed);
    f.insert(f.end(), six.begin(), six.end());
    put_be(f, 0x0102, 2);
    const Bytes body = filler(body_len, seed + 1);
    f.insert(f.end(), body.begin(), body.end());
    put_le(f, crc32_std(f.data(), f.size()), 4);
    f.push_back(0x7E);
    return f;
}

// Independent checks ----------------------------------------------------------

inline bool is_sentence_type(const uint8_t* t) {
    static const char* const types =
        "AAM ABK ACK AIR ALM ALR APB BEC BOD BWC BWR BWW CUR DBT DCN DPT DSC DSE DSI DSR DTM FSI GBS GGA GLC GLL "
        "GMP GNS GRS GSA GST GSV HDG HDT HMR HMS HSC HTC HTD LCD LR1 LR2 LR3 LRF LRI MLA MSK MSS MTW MWD MWV OSD "
        "RMA RMB RMC ROT RPM RSA RSD RTE SFI SSD STN TLB TLL TTM TUT TXT UID VBW VDR VHW VLW VPW VSD VTG WCV WNC "
        "WPL XDR XTE XTR ZDA ZDL ZFO ZTG ";
    // Entries are three letters and a space, so stepping by 4 lands on each entry and finally on
    // the terminating NUL; only 3 bytes of t are compared.
    for (const char* p = types; *p; p += 4)
        if (!std::memcmp(p, t, 3)) return true;
    return false;
}

inline bool id_char(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// "$...*hh" and its line end; relaxed: either case, LF or CR LF. CR bytes
// count towards the XOR only when strict.
inline bool sentence_ok(const Bytes& f, bool relaxed) {
    const size_t n = f.size();
    const auto star = std::find(f.begin(), f.end(), '*');
    if (n < 5 || f[0] != '$' || star == f.end()) return false;
    const size_t s = static_cast<size_t>(star - f.begin());
    const size_t tail = n - s;
    // After the first '*', strict frames need exactly two digits and CR LF (tail 5), while relaxed
    // frames may instead end in two digits and LF (tail 4). E.g. "$AB*03\r\n" has n = 8, s = 3 and
    // tail 5.
    if (tail == 5 ? (f[n - 2] != '\r' || f[n - 1] != '\n') : !(relaxed && tail == 4 && f[n - 1] == '\n')) return false;
    const int h0 = hex_digit(f[s + 1]), h1 = hex_digit(f[s + 2]);
    // Strict mode also rejects lower-case digits that hex_digit alone would accept.
    if (h0 < 0 || h1 < 0 || (!relaxed && (!upper_hex(f[s + 1]) || !upper_hex(f[s + 2])))) return false;
    uint8_t x = 0;
    for (size_t i = 1; i < s; ++i)
        if (!(relaxed && f[i] == '\r')) x ^= f[i];
    return x == h0 * 16 + h1;
}

inline bool headed_ok(const Bytes& f, bool three_crc_ids) {
    if (f.size() < 6 || !upper_hex(f[2]) || !upper_hex(f[3]) || !upper_hex(f[4])) return false;
    const size_t l = static_cast<size_t>(hex_digit(f[2]) * 256 + hex_digit(f[3]) * 16 + hex_digit(f[4]));
    const size_t n = f.size();
    // l counts every byte after the three digits, so "00B" needs 5 + 11 = 16 bytes in all.
    if (n != 5 + l) return false;
    // Ids "rM", and with three_crc_ids also "rE" and "rV", must carry the CRC form. Every other id
    // is tried first as the 1-byte check, then as the '@' form.
    const bool crc = (f[0] == 'r' && f[1] == 'M') || (three_crc_ids && f[0] == 'r' && (f[1] == 'E' || f[1] == 'V'));
    if (crc) return l >= 2 && crc16_xmodem(f.data(), n - 2) == get_le(&f[n - 2], 2);
    if (rotate_check(f.data(), n - 1) == f[n - 1]) return true;
    return f[n - 3] == '@' && upper_hex(f[n - 2]) && upper_hex(f[n - 1]) &&
           rotate_check(f.data(), n - 2) == hex_digit(f[n - 2]) * 16 + hex_digit(f[n - 1]);
}

inline bool p7_ok(const Bytes& f) {
    // Needs "$PASH", one of Q, R or S, and a comma; bytes 7 to 9 hold the id compared against the
    // table.
    if (f.size() < 11 || std::memcmp(f.data(), "$PASH", 5) || (f[5] != 'Q' && f[5] != 'R' && f[5] != 'S') ||
        f[6] != ',')
        return false;
    // Each entry gives the body size b and check kind for one id; b = 0 marks RPC, whose size
    // comes from the frame itself.
    static const struct {
        const char* id;
        size_t b;
        bool x;
    } bin[] = {{"ALM", 70, false}, {"SAL", 70, false}, {"SNW", 70, false}, {"MBN", 42, false},  {"MCA", 37, true},
               {"MCL", 49, true},  {"MP1", 66, true},  {"MP2", 66, true},  {"MPC", 95, true},   {"PBN", 56, false},
               {"SAG", 44, false}, {"SNG", 44, false}, {"SAW", 38, false}, {"SNV", 132, false}, {"RPC", 0, false}};
    for (const auto& e : bin) {
        if (std::memcmp(f.data() + 7, e.id, 3)) continue;
        const size_t n = f.size();
        size_t b = e.b;
        if (b == 0) {
            if (n < 13) return false;
            // RPC size comes from its little-endian field at offset 11 and must be 1 to 1001; the
            // frame needs 13 + b - 1 + 4 bytes, as p7_binary writes it.
            b = get_le(&f[11], 2);
            if (b < 1 || b - 1 > 1000 || n != 13 + b - 1 + 4) return false;
        } else if (n != b + 13) {
            return false;
        }
        if (f[10] != ',' || f[n - 2] != '\r' || f[n - 1] != '\n') return false;
        // XOR form: bytes 11 through the marker at n - 4 must XOR to the byte at n - 3. Sum form:
        // words from offset 11 up to the check at n - 4, with an odd count rounded down.
        if (e.x) return byte_xor(&f[11], n - 4 - 11 + 1) == f[n - 3];
        return word_sum(&f[11], (n - 4 - 11) & ~size_t{1}) == get_be(&f[n - 4], 2);
    }
    // Ids not in the table are checked as ordinary strict sentences.
    return sentence_ok(f, false);
}

inline bool p10_ok(const Bytes& f) {
    const size_t n = f.size();
    if (n < 7 || f[0] != 0xAD || f[1] != 0xBB) return false;
    // cp starts each XOR segment and begins at 0, so the four header bytes belong to the first
    // segment; blocks start at offset 4.
    size_t i = 4, cp = 0, blocks = 0;
    while (i < n && f[i] != 255) {
        if (++blocks > 255 || i + 1 >= n) return false;
        const size_t len = f[i + 1];
        if (len < 4 || i + len > n) return false;
        // The segment from cp through the check point at i + 3 must XOR to 0; the check point then
        // opens the next segment, as p10_frame builds it.
        if (byte_xor(&f[cp], i + 3 - cp + 1) != 0) return false;
        cp = i + 3;
        i += len;
    }
    // After the 255 marker exactly 3 bytes must remain, and the last segment must XOR to 0.
    return i + 3 == n && byte_xor(&f[cp], n - cp) == 0;
}

inline bool p12_ok(const Bytes& f) {
    const size_t n = f.size();
    if (n < 7 || f[0] != '!' || !((f[1] >= 0x40 && f[1] <= 0x4F) || (f[1] >= 0x60 && f[1] <= 0x6F)) ||
        f[n - 2] != '\r' || f[n - 1] != '\n')
        return false;
    Bytes raw;
    // Undoes p12_escape between r4 and the CR LF; a bare CR, or 0xDD followed by anything but 0xDD
    // or 0x02, rejects the frame.
    for (size_t i = 2; i < n - 2; ++i) {
        if (f[i] == '\r') return false;
        if (f[i] != 0xDD) {
            raw.push_back(f[i]);
            continue;
        }
        if (++i >= n - 2 || (f[i] != 0xDD && f[i] != 0x02)) return false;
        raw.push_back(f[i] == 0xDD ? 0xDD : 0x0D);
    }
    if (raw.size() < 3) return false;
    // Adds '!', r4 and every unescaped byte except the check itself, then compares the low 8 bits
    // with the check.
    const uint32_t sum = '!' + f[1] + byte_sum(raw.data(), raw.size()) - raw[2];
    return (sum & 0xFF) == raw[2];
}

// Whether f is a valid frame of the protocol.
inline bool frame_ok(int proto, const Bytes& f) {
    const size_t n = f.size();
    switch (proto) {
        case 1:
            // 32 bytes is a 28-byte header with an empty body plus the CRC. The header length must
            // be 28 to 92, and the total must equal header + body length (bytes 8-9) + 4.
            return n >= 32 && f[0] == 0xAA && f[1] == 0x44 && f[2] == 0x12 && f[3] >= 28 && f[3] <= 28 + 64 &&
                   n == f[3] + get_le(&f[8], 2) + 4 && crc32_init0(f.data(), n - 4) == get_le(&f[n - 4], 4);
        case 2: return headed_ok(f, true);
        case 3:
            // A lone 0x06 or 0x15 byte counts as a complete protocol-3 frame.
            if (n == 1) return f[0] == 0x06 || f[0] == 0x15;
            return n >= 6 && f[0] == 0x02 && n == 6u + f[3] && f[n - 1] == 0x03 &&
                   (byte_sum(&f[1], n - 3) & 0xFF) == f[n - 2];
        case 4:
            return n >= 7 && f[0] == 0x9C && f[1] == 0xAE && n == get_le(&f[2], 2) + 2 &&
                   (byte_sum(&f[2], n - 4) % 65536) + get_le(&f[n - 2], 2) == 65536;
        case 5: return headed_ok(f, false);
        case 6:
            // Five id characters follow '$', and the last three must be a listed sentence type;
            // case 15 differs only in using the relaxed sentence check.
            return n >= 6 && f[0] == '$' && std::all_of(&f[1], &f[6], id_char) && is_sentence_type(&f[3]) &&
                   sentence_ok(f, false);
        case 7: return p7_ok(f);
        case 8:
            // "$DGGPS" sentences take the strict check; anything else must be a DGR8 binary frame.
            if (n >= 6 && !std::memcmp(f.data(), "$DGGPS", 6)) return sentence_ok(f, false);
            return n >= 9 && !std::memcmp(f.data(), "DGR8", 4) && f[n - 2] == '\r' && f[n - 1] == '\n' &&
                   word_sum(&f[4], n - 8) == get_be(&f[n - 4], 2);
        case 9:
            return n >= 12 && f[0] == 0x78 && f[1] == 0x55 && word_sum(f.data(), 10) == 0 && f[5] == 0 &&
                   n == 12 + get_be(&f[6], 2) && f[n - 2] == 0 && byte_xor(f.data(), n - 1) == f[n - 1];
        case 10: return p10_ok(f);
        case 11:
            return n >= 8 && !std::memcmp(f.data(), "$PTLW", 5) && std::all_of(&f[5], &f[8], id_char) &&
                   sentence_ok(f, true);
        case 12: return p12_ok(f);
        case 13: {
            if (n < 5 || f[0] != 0xFA || (f[1] != 0xFF && f[1] != 0x01)) return false;
            // A length byte of 255 is the long-form marker; a long frame shorter than 6 bytes gets
            // length 0 and then fails the size test.
            const size_t len = f[3] == 255 ? (n >= 6 ? get_be(&f[4], 2) : 0) : f[3];
            const size_t head = f[3] == 255 ? 6 : 4;
            return len <= 2048 && n == head + len + 1 && (byte_sum(&f[1], n - 1) & 0xFF) == 0;
        }
        // The 10-bit length comes from the low 2 bits of byte 1 and all of byte 2, plus 3 header
        // and 3 CRC bytes. The CRC-24Q over the whole frame, check bytes included, must come out
        // 0.
        case 14: return n >= 6 && f[0] == 0xD3 && n == (((f[1] & 3u) << 8) | f[2]) + 6u && crc24q(f.data(), n) == 0;
        case 15:
            return n >= 6 && f[0] == '$' && std::all_of(&f[1], &f[6], id_char) && is_sentence_type(&f[3]) &&
                   sentence_ok(f, true);
        // An unlisted id has length 0 and so fails n >= 4.
        case 16: return n >= 4 && n == p16_length(f[0]) && p16_crc(f.data(), n) == get_be(&f[n - 4], 4);
        case 17: return n == 13 && f[0] == 0x0C && f[1] == 0xFC && (byte_sum(f.data(), n) & 0xFF) == 0;
        case 18:
            // The fixed 18 is 13 header bytes, 4 CRC bytes and the final marker; the CRC covers
            // everything except those last 5 bytes.
            return n >= 18 && f[0] == 0xFE && f[1] == 0xFF && n == 18 + get_be(&f[3], 2) &&
                   crc32_std(f.data(), n - 5) == get_le(&f[n - 5], 4);
        default: return false;
    }
}

}  // namespace rcvr_test
