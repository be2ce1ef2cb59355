// HTTP chunked transfer coding on top of a device's plain receive and send.
//
// Decoding reads "<hex size>[;extensions]\r\n<data>\r\n" chunks and stops at
// the chunk of size 0 without reading past its header line. A receive that
// times out puts every byte it took back in front of the pending input and
// the decoder state back to where the call found it, so the next receive
// starts over on the same bytes.
//
// Encoding writes one chunk per send, or chunks of a fixed size that span
// sends; a send of 0 bytes ends the body with "0\r\n".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "condev_internal.h"

namespace condev {

namespace {

constexpr int kRecordSize = 4096;
constexpr int kHeaderMax = 511;
constexpr int kSizeDigitsMax = 8;
constexpr uint32_t kChunkSizeMax = 0x7FFFFFFF;

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void fail_text(KxcvDev* d, int code, const char* text) {
    kxcv_SetError(d, code);
    kxcv_SetErrorText(d, text);
}

// One receive of the decoder: the record of the bytes taken, and the state
// the call found, for the put-back at a time-out.
struct ChunkCall {
    KxcvDev* d;
    ChunkState* s;
    const ChunkPlainRecv& plain;
    std::unique_ptr<uint8_t[]> record;
    int recorded = 0;
    int saved_remain;
    int saved_crlf;

    // Receives n bytes to b under the "could not read" text; 1 on success,
    // else the call's result is in *rc.
    bool take(uint8_t* b, int n, const char* text, int* rc) {
        fail_text(d, KXCV_ERR_CHUNK_READ, text);
        int r = plain(b, n);
        if (r == n) {
            std::memcpy(record.get() + recorded, b, static_cast<size_t>(n));
            recorded += n;
            return true;
        }
        if (r < 0) {
            fail_text(d, KXCV_ERR_CHUNK_READ, text);
            *rc = r;
            return false;
        }
        fail_text(d, KXCV_ERR_TIMEOUT, "Timeout!");
        s->remain = saved_remain;
        s->crlf = saved_crlf;
        if (kxcv_PendPutFront(d, record.get(), recorded) != 0) {
            fail_text(d, KXCV_ERR_CHUNK_SMALL, "Insufficient Buffer Size (3) for Chunk!");
            *rc = -1;
            return false;
        }
        *rc = 0;
        return false;
    }
};

// Reads the next chunk header into s (size and remain); 1 done, else *rc.
bool read_header(ChunkCall& c, int* rc) {
    KxcvDev* d = c.d;
    ChunkState* s = c.s;
    uint32_t size = 0;
    int digits = 0;
    int length = 0;
    bool size_done = false;
    for (;;) {
        if (c.recorded >= kRecordSize) {
            fail_text(d, KXCV_ERR_CHUNK_SMALL, "Insufficient Buffer Size (2) for Chunk!");
            *rc = -1;
            return false;
        }
        uint8_t ch = 0;
        if (!c.take(&ch, 1, "Could Not Read Chunk (1)!", rc)) return false;
        if (s->crlf) {
            if (ch == '\r') continue;
            if (ch == '\n') {
                s->crlf = 0;
                continue;
            }
            fail_text(d, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Missing CR)!");
            *rc = -1;
            return false;
        }
        if (++length > kHeaderMax) {
            fail_text(d, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Chunk Header too Big)!");
            *rc = -1;
            return false;
        }
        if (!size_done) {
            int v = hex_value(ch);
            if (v >= 0) {
                // More than 8 digits or a size beyond a signed 32-bit count
                // cannot be a chunk this device can hand out.
                size = size * 16 + static_cast<uint32_t>(v);
                if (++digits > kSizeDigitsMax || size > kChunkSizeMax) {
                    fail_text(d, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!");
                    *rc = -1;
                    return false;
                }
                continue;
            }
            if (digits == 0) {
                fail_text(d, KXCV_ERR_CHUNK_INVALID, "Invalid Chunk (Invalid Size)!");
                *rc = -1;
                return false;
            }
            size_done = true;
        }
        if (ch == '\n') break;
    }
    s->size = s->remain = static_cast<int>(size);
    return true;
}

// Writes n bytes, retrying a write that took nothing up to 10 times.
int write_retrying(const ChunkPlainSend& plain, const uint8_t* data, int n) {
    int r = plain(data, n);
    for (int i = 0; r == 0 && i < 10; ++i) {
        kxcv_Sleep(1);
        r = plain(data, n);
    }
    return r == 0 ? -1 : r;
}

int write_text(const ChunkPlainSend& plain, const char* text) {
    return plain(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

int write_header(const ChunkPlainSend& plain, int size) {
    char header[16];
    std::snprintf(header, sizeof header, "%x\r\n", static_cast<unsigned>(size));
    return write_text(plain, header);
}

// A write result that is not the whole count ends the send with it.
bool short_write(int r, int n, int* rc) {
    if (r == n) return false;
    *rc = r;
    return true;
}

int send_fixed(ChunkState* s, const uint8_t* data, int n, const ChunkPlainSend& plain) {
    int rc = 0;
    if (n == 0) {
        const bool was_open = s->open > 0;
        const uint8_t pad = static_cast<uint8_t>(s->pad);
        while (s->open > 0) {
            if (short_write(write_retrying(plain, &pad, 1), 1, &rc)) return rc;
            --s->open;
        }
        // A chunk already closed by its CR LF must not get a second one: the
        // empty line would stand where the last chunk's size belongs.
        if (was_open && short_write(write_text(plain, "\r\n"), 2, &rc)) return rc;
        s->enc = 0;
        return short_write(write_text(plain, "0\r\n"), 3, &rc) ? rc : 0;
    }
    int rem = n;
    while (s->open < rem) {
        if (s->open > 0) {
            if (short_write(write_retrying(plain, data, s->open), s->open, &rc)) return rc;
            data += s->open;
            rem -= s->open;
            if (short_write(write_text(plain, "\r\n"), 2, &rc)) return rc;
        }
        int hl = std::snprintf(nullptr, 0, "%x\r\n", static_cast<unsigned>(s->fixed));
        if (short_write(write_header(plain, s->fixed), hl, &rc)) return rc;
        s->open = s->fixed;
    }
    if (short_write(write_retrying(plain, data, rem), rem, &rc)) return rc;
    s->open -= rem;
    if (s->open == 0 && short_write(write_text(plain, "\r\n"), 2, &rc)) return rc;
    return n;
}

}  // namespace

int kxcv_PendPutFront(KxcvDev* d, const uint8_t* data, int k) {
    if (k <= 0) return 0;
    const long need = static_cast<long>(d->pend_count) + k;
    if (need > d->pend_cap) {
        const long limit = d->pend_max > kPendMax ? d->pend_max : kPendMax;
        if (need > limit) return -1;
        auto* nb = static_cast<uint8_t*>(std::realloc(d->pend, static_cast<size_t>(need)));
        if (!nb) return -1;
        d->pend = nb;
        d->pend_cap = static_cast<int>(need);
        if (d->pend_max < d->pend_cap) d->pend_max = d->pend_cap;
    }
    if (d->pend_count > 0) std::memmove(d->pend + k, d->pend, static_cast<size_t>(d->pend_count));
    std::memcpy(d->pend, data, static_cast<size_t>(k));
    d->pend_count += k;
    return 0;
}

int kxcv_ChunkReceive(KxcvDev* d, ChunkState* s, uint8_t* b, int n, const ChunkPlainRecv& plain) {
    if (n <= 0) return 0;
    if (s->remain >= n) {
        int r = plain(b, n);
        if (r != n) return r;
        s->remain -= n;
        if (s->remain == 0) s->crlf = 1;
        return n;
    }
    ChunkCall c{d, s,         plain,  std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kRecordSize]),
                0, s->remain, s->crlf};
    if (!c.record) {
        fail_text(d, KXCV_ERR_NO_MEMORY, "Not enough Memory!");
        return -1;
    }
    int total = 0;
    int rc = 0;
    for (;;) {
        if (s->remain > 0) {
            if (c.recorded + s->remain > kRecordSize) {
                fail_text(d, KXCV_ERR_CHUNK_SMALL, "Insufficient Buffer Size for Chunk!");
                return -1;
            }
            const int rest = s->remain;
            if (!c.take(b + total, rest, "Could Not Read Chunk Rest!", &rc)) return rc;
            total += rest;
            s->remain = 0;
            s->crlf = 1;
        }
        if (!read_header(c, &rc)) return rc;
        if (s->remain == 0) {
            s->dec = 0;
            return total;
        }
        const int want = n - total;
        if (s->remain >= want) {
            if (!c.take(b + total, want, "Could Not Read Chunk Rest!", &rc)) return rc;
            s->remain -= want;
            if (s->remain == 0) s->crlf = 1;
            return n;
        }
    }
}

int kxcv_ChunkSend(KxcvDev* d, ChunkState* s, const uint8_t* data, int n, const ChunkPlainSend& plain) {
    if (n < 0) {
        kxcv_SetError(d, KXCV_ERR_INVALID_ARGUMENT);
        return -1;
    }
    if (s->fixed > 0) return send_fixed(s, data, n, plain);
    int rc = 0;
    if (n == 0) {
        s->enc = 0;
        return write_text(plain, "0\r\n");
    }
    char header[16];
    const int hl = std::snprintf(header, sizeof header, "%x\r\n", static_cast<unsigned>(n));
    if (short_write(write_text(plain, header), hl, &rc)) return rc;
    if (short_write(plain(data, n), n, &rc)) return rc;
    if (short_write(write_text(plain, "\r\n"), 2, &rc)) return rc;
    return n;
}

int kxcv_ChunkAvailable(const ChunkState* s, int avail) {
    if (!s->dec || avail <= 0) return avail;
    // Between chunks one byte is offered, so that a caller who reads what is
    // available makes the decoder read the next header.
    if (s->remain == 0) return 1;
    return avail < s->remain ? avail : s->remain;
}

}  // namespace condev
