// Region definitions ZM015: polygons, the region definition, the readers,
// the writer and the print lines.
#include "tesk/tesk_region.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tesk/tesk_atmo.h"
#include "tesk/tesk_handle.h"
#include "tesk_rw.h"

using namespace tesk_detail;

namespace {

constexpr uint32_t kZM015 = 14;      // coded message number (number - 1)
constexpr int kFirstPointBits = 23;  // sm(11) + sm(12)
constexpr int kStepBits = 18;        // at least sign + esc(8) twice

// Tenths of a degree brought into (-1800, 1800].
int64_t wrap_tenths(int64_t v) {
    v %= 3600;
    if (v > 1800) v -= 3600;
    if (v <= -1800) v += 3600;
    return v;
}

double wrap_deg(double lon) {
    // std::fmod also keeps the sign of lon, so the same two corrections bring 190.0 to -170.0 and
    // -180.0 to 180.0.
    lon = std::fmod(lon, 360.0);
    if (lon > 180.0) lon -= 360.0;
    if (lon <= -180.0) lon += 360.0;
    return lon;
}

}  // namespace

// ---------------------------------------------------------------- records

int tesk_region_polygon_malloc(TESK_REGION_POLYGON** polygon) {
    if (!polygon) return TESK_ERR_REGION_POLYGON;
    // Any polygon already held at *polygon is released first, so the pointer must be null or own a
    // polygon made here. calloc leaves count 0 and points null.
    tesk_region_polygon_free(polygon);
    *polygon = static_cast<TESK_REGION_POLYGON*>(std::calloc(1, sizeof(TESK_REGION_POLYGON)));
    return *polygon ? 0 : TESK_ERR_NO_MEMORY;
}

int tesk_region_polygon_free(TESK_REGION_POLYGON** polygon) {
    if (!polygon) return TESK_ERR_REGION_POLYGON;
    // The points array is freed before the record that holds its pointer. A null *polygon passes
    // through, since free of null does nothing.
    if (*polygon) std::free((*polygon)->points);
    std::free(*polygon);
    *polygon = nullptr;
    return 0;
}

int tesk_region_polygon_set_count(TESK_REGION_POLYGON* polygon, int count) {
    if (!polygon) return TESK_ERR_REGION_POLYGON;
    if (count <= 0) return TESK_ERR_REGION_POLYGON_NUM;
    std::free(polygon->points);
    // count drops to 0 before the allocation, so if calloc fails the record reads as empty rather
    // than counting points it no longer has. New points start at zero.
    polygon->count = 0;
    polygon->points =
        static_cast<TESK_REGION_POINT*>(std::calloc(static_cast<size_t>(count), sizeof(TESK_REGION_POINT)));
    if (!polygon->points) return TESK_ERR_NO_MEMORY;
    polygon->count = static_cast<uint32_t>(count);
    return 0;
}

int tesk_region_polygon_set_point(TESK_REGION_POLYGON* polygon, int index, double lat, double lon) {
    if (!polygon || !polygon->points) return TESK_ERR_REGION_POLYGON;
    // index must lie in [0, count). Nothing grows here, so set_count has to come first.
    if (index < 0 || static_cast<uint32_t>(index) >= polygon->count) return TESK_ERR_REGION_POLYGON_POINT;
    polygon->points[index] = {lat, lon};
    return 0;
}

int tesk_CopyRegionPolygon(TESK_REGION_POLYGON** dst, const TESK_REGION_POLYGON* src) {
    if (!dst || !src) return TESK_ERR_REGION_POLYGON;
    TESK_REGION_POLYGON* p = static_cast<TESK_REGION_POLYGON*>(std::calloc(1, sizeof(TESK_REGION_POLYGON)));
    if (!p) return TESK_ERR_NO_MEMORY;
    *p = *src;
    // The struct copy takes region id, IOD and count from src. points is cleared at once so the
    // failure path frees only the new record and never src's array.
    p->points = nullptr;
    if (src->count && src->points) {
        p->points = static_cast<TESK_REGION_POINT*>(std::malloc(src->count * sizeof(TESK_REGION_POINT)));
        if (!p->points) {
            std::free(p);
            return TESK_ERR_NO_MEMORY;
        }
        std::memcpy(p->points, src->points, src->count * sizeof(TESK_REGION_POINT));
    } else {
        // A src without points yields an empty copy, so count and points stay consistent.
        p->count = 0;
    }
    // dst is replaced only after the copy is complete, so on any failure the polygon it held stays
    // in place.
    tesk_region_polygon_free(dst);
    *dst = p;
    return 0;
}

int tesk_region_definition_malloc(TESK_REGION_DEF** def) {
    if (!def) return TESK_ERR_REGION_DEF;
    tesk_region_definition_free(def);
    *def = static_cast<TESK_REGION_DEF*>(std::calloc(1, sizeof(TESK_REGION_DEF)));
    return *def ? 0 : TESK_ERR_NO_MEMORY;
}

int tesk_region_definition_free(TESK_REGION_DEF** def) {
    if (!def) return TESK_ERR_REGION_DEF;
    if (*def) {
        // The definition owns both polygons, and they are freed with it.
        tesk_region_polygon_free(&(*def)->iono);
        tesk_region_polygon_free(&(*def)->tropo);
    }
    std::free(*def);
    *def = nullptr;
    return 0;
}

// ---------------------------------------------------------------- readers

int tesk_dataz2region_ZM015_header(BITBUF* buf, int* tag, int* region_id, int* region_iod) {
    Rd rd = Rd::of(buf);
    // The message number is checked only when it was read. A short buffer falls through to the
    // error return below.
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM015) return TESK_ERR_GENERIC;
    const uint32_t t = rd.esc(8);
    // Region ids go on the wire as id - 1, so coded 0 is region 1. The cap of INT32_MAX - 1 keeps
    // the +1 within int.
    const uint32_t id = rd.esc_max(INT32_MAX - 1, 8) + 1;
    const uint32_t iod = rd.esc_max(INT32_MAX, 3);
    if (!rd.ok()) return rd.err;
    // buf's cursor moves only after every field was read, so a failure leaves it in place. The
    // result is the number of bits read.
    rd.r.store(buf);
    if (tag) *tag = t > INT32_MAX ? INT32_MAX : static_cast<int>(t);
    if (region_id) *region_id = static_cast<int>(id);
    if (region_iod) *region_iod = static_cast<int>(iod);
    return rd.bits();
}

int tesk_dataz2region_ZM015_polygon(BITBUF* buf, TESK_REGION_POLYGON* polygon) {
    if (!polygon) return TESK_ERR_REGION_POLYGON;
    Rd rd = Rd::of(buf);
    const uint32_t coded = rd.esc(4);
    if (!rd.ok()) return rd.err;
    // The count is coded as points - 4, so a polygon always has at least four points.
    const uint64_t count = static_cast<uint64_t>(coded) + 4;
    // Every point needs bits: a count beyond what is left is refused unread.
    const int64_t left = rd.r.limit - rd.r.pos();
    // Worked bound: with 100 bits left, (100 - 23) / 18 = 4 further points fit. So at most 5
    // points are accepted, and a larger count fails before calloc.
    if (left < kFirstPointBits || static_cast<int64_t>(count - 1) > (left - kFirstPointBits) / kStepBits)
        return BITBUF_ERR_SPACE;
    auto* pts = static_cast<TESK_REGION_POINT*>(std::calloc(count, sizeof(TESK_REGION_POINT)));
    if (!pts) return TESK_ERR_NO_MEMORY;
    int64_t lat = 0, lon = 0;
    for (uint64_t k = 0; k < count && rd.ok(); ++k) {
        if (k == 0) {
            int32_t a = 0, b = 0;
            if (rd.r.have(kFirstPointBits)) {
                // The first point is absolute, in tenths of a degree: an 11-bit sign-magnitude
                // latitude and a 12-bit one for longitude.
                a = bitbuf_raw_get_sm(rd.r.data, &rd.r.byte_pos, &rd.r.bit_pos, 11);
                b = bitbuf_raw_get_sm(rd.r.data, &rd.r.byte_pos, &rd.r.bit_pos, 12);
            } else {
                rd.fail(BITBUF_ERR_SPACE);
            }
            lat = a;
            lon = b;
            pts[0] = {lat * 0.1, lon * 0.1};
            continue;
        }
        // Each further point is a delta to the one before: a sign bit and then a magnitude, for
        // latitude and then longitude.
        const uint32_t lat_neg = rd.u(1);
        const int64_t dlat = rd.esc(8);
        const uint32_t lon_neg = rd.u(1);
        const int64_t dlon = rd.esc(8);
        lat += lat_neg ? -dlat : dlat;
        lon += lon_neg ? -dlon : dlon;
        // lon keeps running unwrapped and only the stored value is wrapped. For example, 1795 plus
        // a delta of 10 gives 1805, which is stored as -179.5.
        pts[k] = {lat * 0.1, wrap_tenths(lon) * 0.1};
    }
    if (!rd.ok()) {
        std::free(pts);
        return rd.err;
    }
    // The old points are replaced only after every point was read, so a failure leaves polygon
    // untouched.
    std::free(polygon->points);
    polygon->points = pts;
    polygon->count = static_cast<uint32_t>(count);
    rd.r.store(buf);
    return rd.bits();
}

int tesk_dataz2region_ZM015_flags(BITBUF* buf, uint32_t* iono_bits, uint32_t* tropo_bits) {
    Rd rd = Rd::of(buf);
    // These are the bit lengths of the embedded iono and tropo metadata blocks that follow. A
    // length of 0 means the block is absent.
    const uint32_t i = rd.esc(8);
    const uint32_t t = rd.esc(8);
    if (!rd.ok()) return rd.err;
    rd.r.store(buf);
    if (iono_bits) *iono_bits = i;
    if (tropo_bits) *tropo_bits = t;
    return rd.bits();
}

namespace {

// Region id, IOD and polygon into a new scratch polygon.
int read_region_polygon(BITBUF* buf, TESK_REGION_POLYGON** scratch) {
    Rd rd = Rd::of(buf);
    const uint32_t id = rd.esc_max(INT32_MAX - 1, 8) + 1;
    const uint32_t iod = rd.esc_max(INT32_MAX, 3);
    if (!rd.ok()) return rd.err;
    bitbuf_update_used(buf);
    int rc = tesk_region_polygon_malloc(scratch);
    if (rc) return rc;
    (*scratch)->region_id = static_cast<int32_t>(id);
    (*scratch)->region_iod = static_cast<int32_t>(iod);
    // keep is taken before the reader's cursor is stored into buf. So a failed polygon puts buf
    // back before the id and IOD and drops the scratch polygon.
    const BITBUF keep = *buf;
    rd.r.store(buf);
    rc = tesk_dataz2region_ZM015_polygon(buf, *scratch);
    if (rc < 0) {
        *buf = keep;
        tesk_region_polygon_free(scratch);
    }
    // On success the result counts only the polygon's bits. Callers measure the whole message
    // through buf->used instead.
    return rc;
}

int ensure_definition(TESK_HANDLE* handle) {
    // Meta and the region definition are created on first use. An existing definition is kept, and
    // only its polygons are replaced later.
    if (!handle->meta && tesk_handle_malloc_meta(handle)) return TESK_ERR_NO_MEMORY;
    if (!handle->meta->region) return tesk_region_definition_malloc(&handle->meta->region);
    return 0;
}

// Polygon only: both polygons, content bits 0.
int set_polygon_only(TESK_REGION_DEF* def, const TESK_REGION_POLYGON* p) {
    int rc = tesk_CopyRegionPolygon(&def->iono, p);
    if (!rc) rc = tesk_CopyRegionPolygon(&def->tropo, p);
    // content is set only when both copies succeeded.
    if (!rc) def->content = TESK_REGION_POLYGON_ONLY;
    return rc;
}

// Runs a taker of embedded metadata in a window of bits bits at the cursor;
// it must consume exactly the window.
template <class Fn>
int read_window(BITBUF* buf, uint32_t bits, Fn taker) {
    bitbuf_update_used(buf);
    const int64_t start = static_cast<int64_t>(buf->byte_pos) * 8 + buf->bit_pos;
    const int64_t limit = BitReader::of(buf).limit;
    if (start + bits > limit) return BITBUF_ERR_SPACE;
    BITBUF win = *buf;
    // The window ends bits after the cursor, and capping capacity there keeps the taker out of the
    // blocks that follow. For example, start 40 and bits 100 give capacity 140.
    win.capacity = static_cast<int32_t>(start + bits);
    const int rc = taker(&win);
    if (rc < 0) return rc;
    bitbuf_update_used(&win);
    // A taker that stops short is refused: ending at 130 in the example gives TESK_ERR_BITS_NUM,
    // even though each field read fine.
    if (win.used - start != static_cast<int64_t>(bits)) return TESK_ERR_BITS_NUM;
    // buf moves past the window only when the taker succeeded and consumed exactly its length.
    buf->byte_pos = win.byte_pos;
    buf->bit_pos = win.bit_pos;
    bitbuf_update_used(buf);
    return 0;
}

}  // namespace

int tesk_dataz2region_ZM015_body(BITBUF* buf, TESK_HANDLE* handle) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!buf || !buf->data) return TESK_ERR_BUFFER;
    int rc = ensure_definition(handle);
    if (rc) return rc;
    bitbuf_update_used(buf);
    // start is taken after bitbuf_update_used, so buf->used - start covers the id, IOD, polygon,
    // flags and both windows.
    const int start = buf->used;
    TESK_REGION_POLYGON* scratch = nullptr;
    rc = read_region_polygon(buf, &scratch);
    uint32_t ibits = 0, tbits = 0;
    if (rc >= 0) rc = tesk_dataz2region_ZM015_flags(buf, &ibits, &tbits);
    TESK_REGION_DEF* def = handle->meta->region;
    if (rc >= 0 && ibits == 0 && tbits == 0) {
        rc = set_polygon_only(def, scratch);
    } else if (rc >= 0) {
        // For example, ibits 120 and tbits 0 give TESK_REGION_IONO, and only the iono polygon and
        // window are read.
        def->content = ibits && tbits ? TESK_REGION_BOTH : (ibits ? TESK_REGION_IONO : TESK_REGION_TROPO);
        // The iono window comes before the tropo window, the order in which tesk_region2dataz
        // appends them.
        if (ibits) {
            rc = tesk_CopyRegionPolygon(&def->iono, scratch);
            if (!rc)
                rc = read_window(buf, ibits, [&](BITBUF* w) { return GetMetaRegSvIonoFromZM015(w, handle->meta); });
        }
        if (rc >= 0 && tbits) {
            rc = tesk_CopyRegionPolygon(&def->tropo, scratch);
            if (!rc) rc = read_window(buf, tbits, [&](BITBUF* w) { return GetMetaRegTropoFromZM015(w, handle); });
        }
    }
    // The scratch polygon is freed on every path, since the definition holds only copies of it.
    tesk_region_polygon_free(&scratch);
    if (rc < 0) return rc;
    return buf->used - start;
}

int tesk_dataz2region_ZM015(BITBUF* buf, TESK_HANDLE* handle) {
    if (!handle) return TESK_ERR_HANDLE;
    if (!buf || !buf->data) return TESK_ERR_BUFFER;
    bitbuf_update_used(buf);
    // keep lets any failure below, in either tag path, return buf to the start of the message.
    const BITBUF keep = *buf;
    Rd rd = Rd::of(buf);
    const uint32_t number = rd.esc(2, 1, 5);
    if (rd.ok() && number != kZM015) return TESK_ERR_REGION_DEF;
    const uint32_t tag = rd.esc(8);
    if (!rd.ok()) return rd.err;
    // Tag 1 carries only region id, IOD and polygon. Tag 2 adds the two block lengths and the
    // embedded metadata.
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    rd.r.store(buf);
    int rc = 0;
    if (tag == 2) {
        rc = tesk_dataz2region_ZM015_body(buf, handle);
    } else {
        TESK_REGION_POLYGON* scratch = nullptr;
        rc = read_region_polygon(buf, &scratch);
        if (rc >= 0) rc = ensure_definition(handle);
        if (rc >= 0) rc = set_polygon_only(handle->meta->region, scratch);
        tesk_region_polygon_free(&scratch);
    }
    if (rc < 0) {
        *buf = keep;
        return rc;
    }
    bitbuf_update_used(buf);
    // The result counts from the message number on, since keep.used is the position before it.
    return buf->used - keep.used;
}

// ---------------------------------------------------------------- writers

int tesk_region_polygon2dataz(BITBUF* buf, const TESK_REGION_POLYGON* polygon) {
    if (!polygon) return TESK_ERR_REGION_POLYGON;
    // The id goes out as id - 1 and the count as count - 4, hence these lower limits.
    if (polygon->region_id <= 0) return TESK_ERR_TIMING_REGIONS;
    if (polygon->count < 4 || !polygon->points) return TESK_ERR_REGION_POLYGON_NUM;
    Wr wr(buf);
    wr.esc(polygon->region_id - 1, 8);
    wr.esc(polygon->region_iod, 3);
    wr.esc(polygon->count - 4, 4);
    int64_t lat0 = 0, lon0 = 0;
    for (uint32_t k = 0; k < polygon->count && wr.ok(); ++k) {
        const int64_t lat = tesk_quantize(polygon->points[k].lat, 0.1);
        // Longitude is wrapped before quantizing to tenths, the scale the reader multiplies back
        // by 0.1.
        const int64_t lon = tesk_quantize(wrap_deg(polygon->points[k].lon), 0.1);
        if (k == 0) {
            // Sign-magnitude with 11 and 12 bits leaves 10 and 11 magnitude bits, so 1023 and 2047
            // tenths are the largest values that fit.
            if (lat > 1023 || lat < -1023 || lon > 2047 || lon < -2047) wr.fail(TESK_ERR_VALUE_OUT_OF_BITS);
            if (wr.ok()) wr.err = bitbuf_put_sm(buf, 11, static_cast<int32_t>(lat));
            if (wr.ok()) wr.err = bitbuf_put_sm(buf, 12, static_cast<int32_t>(lon));
        } else {
            const int64_t dlat = lat - lat0;
            // Wrapping keeps a step across 180 degrees short. From 1795 to -1795 the raw delta is
            // -3590 and is sent as 10; the reader adds 10 to reach 1805 and stores -179.5.
            const int64_t dlon = wrap_tenths(lon - lon0);
            wr.u(1, dlat < 0);
            wr.esc(dlat < 0 ? -dlat : dlat, 8);
            wr.u(1, dlon < 0);
            wr.esc(dlon < 0 ? -dlon : dlon, 8);
        }
        // Deltas are taken from the previous quantized point, not the raw one, so rounding does
        // not build up along the polygon.
        lat0 = lat;
        lon0 = lon;
    }
    return wr.finish();
}

namespace {

// Each embedded block is encoded into a scratch area of this many bytes, at most 16384 bits.
constexpr int kMetaScratchBytes = 2048;

bool same_region(const TESK_REGION_POLYGON* a, const TESK_REGION_POLYGON* b) {
    return a->region_id == b->region_id && a->region_iod == b->region_iod;
}

// One embedded metadata block into a scratch buffer; its bits or a failure.
template <class Fn>
int encode_meta(uint8_t* scratch, BITBUF* out, Fn writer) {
    int zero = 0;
    // Writing starts at byte 0, bit 0 of the scratch area, and the result is the number of bits
    // the writer used.
    int rc = bitbuf_attach(scratch, &zero, &zero, out, kMetaScratchBytes * 8);
    if (rc) return rc;
    out->size = kMetaScratchBytes;
    rc = writer(out);
    if (rc < 0) return rc;
    bitbuf_update_used(out);
    return out->used;
}

void append_bits(Wr& wr, const uint8_t* data, int bits) {
    int b = 0, bit = 0;
    for (int left = bits; left > 0 && wr.ok();) {
        // Bits are copied in pieces of at most 32 bits each, so 70 bits go over as 32, 32 and 6.
        const int n = left > 32 ? 32 : left;
        wr.u(n, bitbuf_raw_get_bits(data, &b, &bit, n));
        left -= n;
    }
}

}  // namespace

int tesk_region2dataz(BITBUF* buf, TESK_HANDLE* handle, int tag, int with_iono, int with_tropo, FILE* dbg) {
    if (!handle) return TESK_ERR_HANDLE;
    const TESK_REGION_DEF* def = handle->meta ? handle->meta->region : nullptr;
    if (!def) return TESK_ERR_REGION_POLYGON;
    // Tag 0 picks the tag from the definition: content set means tag 2, otherwise tag 1.
    if (tag == 0) tag = def->content ? 2 : 1;
    if (tag != 1 && tag != 2) return TESK_ERR_TAG;
    if (tag == 1) {
        // Tag 1 sends one polygon for both models, so both polygons must exist and share region id
        // and IOD.
        if (!def->iono || !def->tropo || !same_region(def->iono, def->tropo)) return TESK_ERR_REGION_POLYGON;
        Wr wr(buf);
        wr.esc(kZM015, 2, 1, 5);
        wr.esc(1, 8);
        if (wr.ok()) wr.fail(tesk_region_polygon2dataz(buf, def->iono));
        return wr.finish();
    }
    // A block is sent only when content names it, the caller asks for it, and its polygon exists.
    const bool iono = (def->content == TESK_REGION_BOTH || def->content == TESK_REGION_IONO) && with_iono && def->iono;
    const bool tropo =
        (def->content == TESK_REGION_BOTH || def->content == TESK_REGION_TROPO) && with_tropo && def->tropo;
    // The scratch areas are per thread and outlive the call, because append_bits reads them only
    // after both blocks are encoded.
    static thread_local uint8_t iscratch[kMetaScratchBytes], tscratch[kMetaScratchBytes];
    BITBUF ib{}, tb{};
    int ibits = 0, tbits = 0;
    if (iono) {
        ibits = encode_meta(iscratch, &ib, [&](BITBUF* b) {
            return tesk_AddMetaRegSvIonoToRegionDefinition_tag2(b, handle->meta->regsviono.current);
        });
        if (ibits < 0) {
            if (dbg)
                std::fprintf(dbg, "ERROR tesk_AddMetaRegSvIonoToRegionDefinition_tag2() rc=%d - not sent in ZM015\n",
                             ibits);
            std::fprintf(stderr, "ERROR tesk_AddMetaRegSvIonoToRegionDefinition_tag2() rc=%d - not sent in ZM015\n",
                         ibits);
            return ibits;
        }
    } else {
        std::fprintf(stderr, "WARNING: ZM015 without IonoMeta, bits=%08X, ptr=0x%p\n", def->content,
                     static_cast<const void*>(def->iono));
    }
    if (tropo) {
        tbits = encode_meta(tscratch, &tb,
                            [&](BITBUF* b) { return tesk_AddMetaRegTropoToRegionDefinition_tag2(b, 0, handle); });
        if (tbits < 0) {
            if (dbg)
                std::fprintf(dbg, "ERROR tesk_AddMetaRegTropoToRegionDefinition_tag2() rc=%d - not sent in ZM015\n",
                             tbits);
            std::fprintf(stderr, "ERROR tesk_AddMetaRegTropoToRegionDefinition_tag2() rc=%d - not sent in ZM015\n",
                         tbits);
            return tbits;
        }
    } else if (dbg) {
        std::fprintf(dbg, "WARNING: ZM015 without TropoMeta\n");
    }
    if (!def->iono && !def->tropo) {
        std::fprintf(stderr, "ERROR missing polygon for ZM015 message\n");
        return TESK_ERR_REGION_POLYGON;
    }
    if (def->iono && def->tropo && !same_region(def->iono, def->tropo)) return TESK_ERR_REGION_POLYGON;
    // If iono is sent, or neither block is, the iono polygon is preferred and the tropo one stands
    // in when it is missing. Otherwise the tropo polygon goes out.
    const TESK_REGION_POLYGON* p = iono || !tropo ? (def->iono ? def->iono : def->tropo) : def->tropo;
    Wr wr(buf);
    wr.esc(kZM015, 2, 1, 5);
    wr.esc(2, 8);
    if (wr.ok()) wr.fail(tesk_region_polygon2dataz(buf, p));
    // ibits and tbits stay 0 for a block not sent, so the reader sees it as absent and append_bits
    // copies nothing.
    wr.esc(ibits, 8);
    wr.esc(tbits, 8);
    append_bits(wr, iscratch, ibits);
    append_bits(wr, tscratch, tbits);
    return wr.finish();
}

// ------------------------------------------------------------ print lines

void tesk_region_polygon_print(const TESK_REGION_POLYGON* polygon, FILE* out, const char* prefix) {
    if (!polygon) return;
    if (!out) out = stdout;
    if (!prefix) prefix = "";
    std::fprintf(out, "%s RegionID: %d\n", prefix, polygon->region_id);
    std::fprintf(out, "%s RegionIOD: %d\n", prefix, polygon->region_iod);
    std::fprintf(out, "%s num polygon points: %d\n", prefix, static_cast<int>(polygon->count));
    for (uint32_t k = 0; polygon->points && k < polygon->count; ++k)
        std::fprintf(out, "%s polygon point[%2d] %5.1f %5.1f\n", prefix, static_cast<int>(k), polygon->points[k].lat,
                     polygon->points[k].lon);
}

void tesk_region_definition_print(const TESK_REGION_DEF* def, FILE* out, const char* prefix) {
    if (!def) return;
    if (!prefix) prefix = "";
    // n is 2 when content is set and 1 otherwise, the same choice tesk_region2dataz makes for tag
    // 0.
    const int n = def->content ? 2 : 1;
    char p[256];
    // snprintf cuts a long prefix to fit the 256-byte buffer.
    std::snprintf(p, sizeof p, "%s RSI %d", prefix, n);
    tesk_region_polygon_print(def->iono, out, p);
    std::snprintf(p, sizeof p, "%s RT  %d", prefix, n);
    tesk_region_polygon_print(def->tropo, out, p);
}

void tesk_print_id_pair(uint16_t a, uint16_t b, FILE* out, const char* prefix) {
    std::fprintf(out ? out : stdout, "%s,%d,%d\n", prefix ? prefix : "", a, b);
}
