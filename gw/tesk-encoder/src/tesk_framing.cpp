// Framing of encoded TESK messages: 4090.7, 4090.9, container byte, LBPF.
#include "tesk_encoder/tesk_framing.h"

#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_crc.h"
#include "gnss_base/tlw_leapsec.h"
#include "rtcm3/rtcm3_4090.h"
#include "system/tlw_sys_clock.h"
#include "tesk/tesk_owned.h"
#include "tesk_bits/tesk_result.h"

namespace {

// Bytes of a buffer's used bits, rounded up.
int used_bytes(const BITBUF* b) { return (b->byte_pos * 8 + b->bit_pos + 7) / 8; }

// Reads the UTC clock, converts it to GPS week and seconds, and returns milliseconds since the GPS
// epoch. A clock failure or a non-positive result gives 0.
uint64_t gps_time_ms() {
    TLWDateTime utc{};
    if (TLWClockUtcDateTime(&utc) != 0) return 0;
    TLWGpsTime gps{};
    TLWLeapSec_UtcToGps(&utc, &gps);
    const double ms = (static_cast<double>(gps.week) * 604800.0 + gps.sec) * 1000.0;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Writes the low n bytes of v, most significant byte first; for example, n = 2 with 0xFEFF writes
// FE then FF.
void put_be(uint8_t* p, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Appends the LBPF frame of the encoded message to the framed buffer.
int put_lbpf(BITBUF* out, const BITBUF* msg, int msg_number, TESK_FRAMING* fr) {
    // The header is written in this order: bytes 0–1 FEFF, byte 2 the value 1, bytes 3–4 the
    // payload length plus 6, bytes 5–10 the 48-bit GPS milliseconds, bytes 11–12 the sequence,
    // bytes 13–14 the value 6, then routing id, source id, priority and message byte.
    const int nbits = msg->byte_pos * 8 + msg->bit_pos;
    const int nbytes = (nbits + 7) / 8;
    // The frame is appended at the first whole byte after what out already holds.
    const int start = used_bytes(out);
    const int total = TESK_LBPF_HEAD + nbytes + TESK_LBPF_TAIL;
    if (start + total > out->size) return BITBUF_ERR_SPACE;
    uint8_t* p = out->data + start;
    // A message number outside 1..TESK_FRAMING_MSGS gets zero for both its priority byte and its
    // message byte.
    const int m = msg_number >= 1 && msg_number <= TESK_FRAMING_MSGS ? msg_number - 1 : -1;
    put_be(p, 2, 0xFEFF);
    p[2] = 1;
    put_be(p + 3, 2, static_cast<uint64_t>(nbytes + 6) & 0xFFFF);
    put_be(p + 5, 6, gps_time_ms() & 0xFFFFFFFFFFFFull);
    put_be(p + 11, 2, fr->sequence);
    put_be(p + 13, 2, 6);
    p[15] = fr->routing_id;
    p[16] = fr->source_id;
    p[17] = m >= 0 ? fr->priority[m] : 0;
    p[18] = m >= 0 ? fr->msg_byte[m] : 0;
    if (nbytes) std::memcpy(p + TESK_LBPF_HEAD, msg->data, static_cast<size_t>(nbytes));
    // Bits beyond the message in its last byte are padding.
    if (nbits % 8) p[TESK_LBPF_HEAD + nbytes - 1] &= static_cast<uint8_t>(0xFF << (8 - nbits % 8));
    // The CRC covers the header and the message but not itself or the closing 0xFF, and it is
    // stored least significant byte first.
    const uint32_t crc = crc32_ieee(p, static_cast<size_t>(TESK_LBPF_HEAD + nbytes));
    uint8_t* t = p + TESK_LBPF_HEAD + nbytes;
    for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(crc >> (8 * i));
    t[4] = 0xFF;
    out->byte_pos = start + total;
    out->bit_pos = 0;
    out->used = out->byte_pos * 8;
    return 0;
}

// Puts a zero byte in front of the message inside its own buffer.
int prefix_in_place(BITBUF* msg) {
    // Moves all used bytes, including a partly filled last byte, one place to the right, so the
    // buffer needs byte_pos + 1 < size.
    if (msg->byte_pos + 1 >= msg->size) return BITBUF_ERR_SPACE;
    std::memmove(msg->data + 1, msg->data, static_cast<size_t>(used_bytes(msg)));
    msg->data[0] = 0;
    msg->byte_pos += 1;
    msg->used += 8;
    return 0;
}

// The framed buffer receives a zero byte followed by the message.
int prefix_into(BITBUF* out, const BITBUF* msg) {
    // Writes from byte 0 of out, so anything out held before is replaced by the zero byte and the
    // message.
    if (msg->byte_pos + 1 >= out->size) return BITBUF_ERR_SPACE;
    const int n = used_bytes(msg);
    out->data[0] = 0;
    std::memcpy(out->data + 1, msg->data, static_cast<size_t>(n));
    out->byte_pos = 1 + msg->byte_pos;
    out->bit_pos = msg->bit_pos;
    out->used = out->byte_pos * 8 + out->bit_pos;
    return 0;
}

}  // namespace

// framed is set back to null, so a second call returns at once.
void tesk_enc_msg_free_framed(TESK_ENC_MSG* instance) {
    if (!instance || !instance->framed) return;
    for (int i = 0; i < TESK_ENC_LEVELS; ++i) bitbuf_free(&instance->framed[i]);
    std::free(instance->framed);
    instance->framed = nullptr;
    instance->framed_levels = 0;
}

// The framings are applied in a fixed order: 4090.7, then the container byte, then 4090.9, then
// LBPF. Each step writes into the level's framed buffer, and level bit is set in framed_levels
// only after every requested step succeeds.
int tesk_AddFramingToTeskMessage(TESK_ENC_MSG* instance, int msg_number, int level, int32_t framing, int size,
                                 TESK_HANDLE* handle, int verbose, int32_t /*status*/) {
    // A framing value of 0 requests no framing, so the call succeeds without touching any buffer.
    if (framing == 0) return 0;
    if (!instance || level < 0 || level >= TESK_ENC_LEVELS) return TESK_ERR_BUFFER;
    BITBUF* msg = instance->encoded[level];
    if (!msg || !msg->data) return TESK_ERR_BUFFER;
    if (!instance->framed) {
        // The per-level pointer array is zero-filled, so each level's buffer is allocated on its
        // first use.
        instance->framed = static_cast<BITBUF**>(std::calloc(TESK_ENC_LEVELS, sizeof(BITBUF*)));
        if (!instance->framed) return TESK_ERR_NO_MEMORY;
    }
    BITBUF*& out = instance->framed[level];
    if (!out) {
        const int rc = bitbuf_malloc(&out, size);
        if (rc < 0) return rc;
        if (!out) return TESK_ERR_NO_MEMORY;
    }
    int rc = bitbuf_clear(out);
    if (rc < 0) return rc;
    // The frame writers read the message's used bits from its cursor.
    msg->used = msg->byte_pos * 8 + msg->bit_pos;

    if (framing & TESK_FRAME_4090_7) {
        rc = RTCM_TESK_TO_4090_7(msg, out);
        if (rc < 0) return rc;
    }
    if (!(framing & TESK_FRAME_CONTAINER)) {
        if (framing & TESK_FRAME_4090_9) {
            rc = RTCM_TESK_TO_4090_9(msg, out);
            if (rc < 0) return rc;
        }
    } else {
        // With 4090.9 or LBPF also requested, the zero byte is put into msg itself so that the
        // later writers carry it. Otherwise out receives the zero byte followed by the message
        // directly.
        rc = (framing & (TESK_FRAME_4090_9 | TESK_FRAME_LBPF)) ? prefix_in_place(msg) : prefix_into(out, msg);
        if (rc < 0) return rc;
        if (framing & TESK_FRAME_4090_9) {
            rc = RTCM_TESK_TO_4090_9(msg, out);
            if (rc < 0) return rc;
        }
    }
    if (framing & TESK_FRAME_LBPF) {
        TESK_FRAMING* fr = handle ? handle->framing : nullptr;
        // LBPF needs the handle's framing record for its ids, priorities and sequence counter.
        if (!fr) return TESK_ERR_QUORVEL_HANDLE;
        rc = put_lbpf(out, msg, msg_number, fr);
        if (rc < 0) return rc;
        if (verbose) bitbuf_dump_hex(out, stdout, "FMSG_0x01", 16);
        // The sequence advances only after an LBPF frame is written, and it wraps at 16 bits.
        fr->sequence = static_cast<uint16_t>(fr->sequence + 1);
    }
    instance->framed_levels = static_cast<uint16_t>(instance->framed_levels | (1u << level));
    return 0;
}
