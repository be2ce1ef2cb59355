// Stream identification ZM010, leap-second announcement ZM024 and the
// satellite antenna mode of metadata kind 23.
#include "tesk/tesk_stream.h"

#include <cstdlib>

#include "tesk/tesk_fields.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_owned.h"
#include "tesk_rw.h"

using namespace tesk_detail;

namespace {

constexpr uint32_t kZM010 = 9;  // coded message numbers (number - 1)
constexpr uint32_t kZM024 = 23;

}  // namespace

// ------------------------------------------------------------------ ZM010

int tesk_dataz2streamId(BITBUF* buf, uint16_t* provider_id, uint16_t* stream_id, uint8_t* version) {
    if (!buf) return TESK_ERR_BUFFER;
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    // A wrong message number is reported only when the number itself was read without error.
    if (rd.ok() && number != kZM010) return TESK_ERR_MSG_ID;
    // The version is sent as value minus one, so a coded 0 means version 1.
    const uint32_t ver = rd.u(3) + 1;
    const uint32_t provider = rd.esc_max(0xFFFF, 8);
    const uint32_t stream = rd.esc_max(0xFFFF, 8);
    // Extension blocks: flag, then a length of coded + 2 bytes skipped whole.
    while (rd.ok() && rd.u(1)) {
        const uint32_t bytes = rd.esc(8);
        if (!rd.ok()) break;
        // The sum is formed in 64 bits, so a coded length near UINT32_MAX cannot wrap the space
        // check. For a coded length of 3, the reader moves ahead 5 whole bytes.
        if (!rd.r.have(static_cast<int64_t>(bytes + 2ull) * 8))
            rd.fail(BITBUF_ERR_SPACE);
        else
            rd.r.byte_pos += static_cast<int>(bytes + 2);
    }
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    // Outputs are written only after the whole message, extension blocks included, decoded without
    // error.
    if (provider_id) *provider_id = static_cast<uint16_t>(provider);
    if (stream_id) *stream_id = static_cast<uint16_t>(stream);
    if (version) *version = static_cast<uint8_t>(ver);
    return 0;
}

// Replaces any existing stream id with a fresh zeroed one. The old one is freed first, so pointers
// into it become invalid.
int tesk_stream_id_malloc(TESK_STREAM_ID** sid) {
    if (!sid) return TESK_ERR_STREAM_ID_HANDLE;
    tesk_stream_id_free(sid);
    *sid = static_cast<TESK_STREAM_ID*>(std::calloc(1, sizeof(TESK_STREAM_ID)));
    return *sid ? 0 : TESK_ERR_NO_MEMORY;
}

// Decodes ZM010 into a newly allocated stream id on the handle. It returns the bits consumed, as
// the change in buf->used. The previous stream id is discarded even if decoding then fails.
int tesk_dataz2streamId_handle(BITBUF* buf, TESK_HANDLE* handle) {
    if (!buf) return TESK_ERR_BUFFER;
    if (!handle) return TESK_ERR_HANDLE;
    const int rc = tesk_stream_id_malloc(&handle->stream_id);
    if (rc) return rc;
    bitbuf_update_used(buf);
    const int start = buf->used;
    TESK_STREAM_ID* sid = handle->stream_id;
    const int r = tesk_dataz2streamId(buf, &sid->provider_id, &sid->stream_id, &sid->version);
    return r ? r : buf->used - start;
}

int tesk_streamId2dataz(BITBUF* buf, int provider_id, int stream_id, int version) {
    if (!buf) return TESK_ERR_BUFFER;
    // Zero or negative versions are refused before anything is written, because the version goes
    // on the wire as value minus one.
    if (version <= 0) return -1;
    Wr wr(buf);
    wr.esc(kZM010, 2, 1, 5);
    // The version writer runs only if the message number was written, and its error code becomes
    // the result.
    if (wr.ok()) wr.fail(tesk_field_put_stream_version(version, buf));
    wr.esc(provider_id, 8);
    wr.esc(stream_id, 8);
    wr.esc(0, 8);  // the end: a reader takes the first zero bit as the extension flag
    return wr.ok() ? 0 : wr.err;
}

// Writes the handle's stream id with the version fixed at 1. The handle must already hold a stream
// id, for example one set by tesk_dataz2streamId_handle.
int tesk_streamId2dataz_handle(BITBUF* buf, TESK_HANDLE* handle) {
    if (!buf) return TESK_ERR_BUFFER;
    if (!handle) return TESK_ERR_HANDLE;
    if (!handle->stream_id) return TESK_ERR_STREAM_ID_HANDLE;
    Wr wr(buf);
    wr.fail(tesk_streamId2dataz(buf, handle->stream_id->provider_id, handle->stream_id->stream_id, 1));
    return wr.finish();
}

// ------------------------------------------------------------------ ZM024

int tesk_dataz2leapsec(TLW_TESK_LEAPSEC_ANNOUNCE* out, BITBUF* buf) {
    // Decodes ZM024 and returns the bits read; the tag must be 1. Nothing is written to out unless
    // every field decoded.
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM024) return TESK_ERR_GENERIC;
    const uint32_t tag = rd.esc(8);
    if (rd.ok() && tag != 1) return TESK_ERR_TAG_LEAPSEC;
    const uint32_t year = rd.esc_max(0xFFFF, 5);
    const uint32_t month = rd.u(4);
    const uint32_t sign = rd.u(1);
    const uint32_t magnitude = rd.esc_max(0xFFFF, 3);
    const uint32_t change = rd.u(2);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    if (out) {
        // The year adds a fixed base to its coded value, and the month is coded minus one, so a
        // coded 0 gives month 1.
        out->year = static_cast<int32_t>(year) + 2023;
        out->month = static_cast<int32_t>(month) + 1;
        // The leap seconds are 18 plus the signed magnitude, so sign 1 with magnitude 2 gives 16.
        out->leap_seconds = 18 + (sign ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude));
        // 0 none, 1 +1, 3 -1; 2 tells the receiver to drop its stored table.
        out->change = change == 3 ? -1 : static_cast<int32_t>(change);
    }
    return rd.bits();
}

// Encodes ZM024 through the field writers, each run only while the earlier writes succeeded. It
// returns the whole of buf->used, not just the bits this message added.
int tesk_leapsec2dataz(const TLW_TESK_LEAPSEC_ANNOUNCE* in, BITBUF* buf) {
    if (!in) return TESK_ERR_GENERIC;
    Wr wr(buf);
    wr.esc(kZM024, 2, 1, 5);
    wr.esc(1, 8);
    if (wr.ok()) wr.fail(tesk_field_put_year(in->year, buf));
    if (wr.ok()) wr.fail(tesk_field_put_month(in->month, buf));
    if (wr.ok()) wr.fail(tesk_field_put_leap_seconds(in->leap_seconds, buf));
    if (wr.ok()) wr.fail(tesk_field_put_leap_change(in->change, buf));
    if (!wr.ok()) return wr.err;
    return buf->used;
}

// ---------------------------------------------------------------- kind 23

int tesk_meta_dataz2sv_atc_mode(TESK_HANDLE* handle, int tag, int slot, BITBUF* buf) {
    // Decodes the kind-23 antenna mode for one IOD slot. The fields go into a local record first,
    // so a read failure leaves the metadata untouched.
    if (!handle) return TESK_ERR_HANDLE;
    TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    if (tag != 1) return TESK_ERR_META_TAG;
    if (slot < 0 || slot >= TESK_IOD_SLOTS) return TESK_ERR_META_IOD;
    Rd rd = Rd::of(buf);
    TESK_ATX_MODE v{};
    v.mode = static_cast<uint8_t>(rd.esc_max(0xFF, 2));
    v.flag = static_cast<uint8_t>(rd.u(1));
    v.second_mode = rd.esc_max(0xFF, 1, 7, 8);
    v.last_value = static_cast<uint8_t>(rd.esc_max(0xFF, 1, 2, 4));
    if (!rd.ok()) return rd.err;
    // Grows the pointer array to slot + 1 entries and nulls each new entry. For example, with 2
    // entries and slot 4, nulls are added at 2, 3 and 4. The count is stored in 8 bits.
    if (m->atx_modes_count < slot + 1) {
        void* grown = std::realloc(m->atx_modes, static_cast<size_t>(slot + 1) * sizeof(TESK_ATX_MODE*));
        if (!grown) return TESK_ERR_NO_MEMORY;
        m->atx_modes = static_cast<TESK_ATX_MODE**>(grown);
        for (int s = m->atx_modes_count; s <= slot; ++s) m->atx_modes[s] = nullptr;
        m->atx_modes_count = static_cast<uint8_t>(slot + 1);
    }
    // The new record is allocated before the old one is freed, so a failed allocation keeps the
    // previous record.
    auto* rec = static_cast<TESK_ATX_MODE*>(std::malloc(sizeof(TESK_ATX_MODE)));
    if (!rec) return TESK_ERR_NO_MEMORY;
    *rec = v;
    tesk_atx_mode_free(&m->atx_modes[slot]);
    m->atx_modes[slot] = rec;
    rd.r.store(buf);
    return rd.bits();
}

// Encodes the antenna mode of the metadata's current IOD, with the same field widths the reader
// uses. It returns TESK_ERR_ATX_MODE when tesk_meta_have_sv_atc_mode reports none for that IOD.
int tesk_meta_sv_atc_mode2dataz(TESK_HANDLE* handle, int tag, BITBUF* buf) {
    if (!handle) return TESK_ERR_HANDLE;
    const TESK_META* m = handle->meta;
    if (!m) return TESK_ERR_META;
    if (tag != 1) return TESK_ERR_META_TAG;
    if (!tesk_meta_have_sv_atc_mode(m, m->iod)) return TESK_ERR_ATX_MODE;
    const TESK_ATX_MODE* a = m->atx_modes[m->iod];
    Wr wr(buf);
    wr.esc(a->mode, 2);
    wr.u(1, a->flag);
    wr.esc(a->second_mode, 1, 7, 8);
    wr.esc(a->last_value, 1, 2, 4);
    return wr.finish();
}
