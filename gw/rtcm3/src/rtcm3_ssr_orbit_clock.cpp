// RTCM-SSR orbit, clock and combined orbit and clock messages of the six
// systems.
#include "rtcm3_ssr_codec.h"

using namespace rtcm3_ssr;

namespace {

bool has_versions(int sys) { return sys == kGps || sys == kGlo; }

int entries_of(const RTCM_SSR_HEADER& h) { return h.num_sats < RTCM_SSR_MAX_SATS ? h.num_sats : RTCM_SSR_MAX_SATS; }

// Writes one satellite's orbit entry as the satellite id, a system-specific IOD field, six scaled
// corrections and, in the legacy layout, three more terms and two flag bits. The order and widths
// must match read_orbit_part and orbit_entry_bits, because the frame size given to begin is
// computed from orbit_entry_bits.
void write_orbit_part(Writer* w, int sys, Layout layout, const RTCM_SSR_ORBIT_SAT& e, uint8_t datum) {
    write_sat(w, sys, e.sat);
    switch (sys) {
        case kSbas:
            // SBAS splits the 32-bit iod: bits 24 to 31 go into a 9-bit field and the low 24 bits
            // follow. For example, iod 0x05ABCDEF is written as 0x05 and then 0xABCDEF, and
            // read_orbit_part masks the first field back to 8 bits before shifting it into place.
            w->put(9, (e.iod >> 24) & 0xFFu);
            w->put(24, e.iod & 0xFFFFFFu);
            break;
        case kBds:
            // BDS sends a 10-bit toe modulus before its 8-bit IOD. Galileo uses a 10-bit IOD, and
            // every other system uses 8 bits.
            w->put(10, e.bds_toe_mod);
            w->put(8, e.iod);
            break;
        case kGal: w->put(10, e.iod); break;
        default: w->put(8, e.iod);
    }
    // The steps are 0.0001 for radial, 0.0004 for along and cross, and for the rates 0.000001 and
    // 0.000004. The bit widths 22/20/20/21/19/19 have to agree with the reader below.
    w->scaled(22, e.radial, 0.0001);
    w->scaled(20, e.along, 0.0004);
    w->scaled(20, e.cross, 0.0004);
    w->scaled(21, e.dot_radial, 0.000001);
    w->scaled(19, e.dot_along, 0.000004);
    w->scaled(19, e.dot_cross, 0.000004);
    // Only the legacy layout carries these extra terms. The datum bit comes from the record's
    // ref_datum and is repeated in every entry.
    if (layout == kLegacy) {
        w->put(27, rounded_low_bits(e.legacy_radial, 2e-8));
        w->put(25, rounded_low_bits(e.legacy_along, 8e-8));
        w->put(25, rounded_low_bits(e.legacy_cross, 8e-8));
        w->put(1, e.legacy_flag);
        w->put(1, datum);
    }
}

// Mirrors write_orbit_part field for field. glo is used only to look up the GLONASS channel of the
// satellite. In the legacy layout each entry writes its datum bit through datum, so after the loop
// in decode_orbit the last entry's bit is what remains.
void read_orbit_part(Reader* rd, int sys, Layout layout, const int16_t* glo, RTCM_SSR_ORBIT_SAT* e, uint8_t* datum) {
    e->sat = read_sat(rd, sys);
    e->glo_channel = glo_channel_of(sys, glo, e->sat);
    // Cleared first so that an entry of a system other than BDS does not keep a toe value from an
    // earlier decode.
    e->bds_toe_mod = 0;
    switch (sys) {
        case kSbas: {
            // Keeps only the low 8 bits of the 9-bit field, matching the shift that the writer
            // applied.
            const uint32_t iod = rd->get(9) & 0xFFu;
            e->iod = (iod << 24) | rd->get(24);
            break;
        }
        case kBds:
            e->bds_toe_mod = static_cast<uint16_t>(rd->get(10));
            e->iod = rd->get(8);
            break;
        case kGal: e->iod = rd->get(10); break;
        default: e->iod = rd->get(8);
    }
    e->radial = rd->scaled(22, 0.0001);
    e->along = rd->scaled(20, 0.0004);
    e->cross = rd->scaled(20, 0.0004);
    e->dot_radial = rd->scaled(21, 0.000001);
    e->dot_along = rd->scaled(19, 0.000004);
    e->dot_cross = rd->scaled(19, 0.000004);
    if (layout == kLegacy) {
        // sget returns the signed raw count, which is multiplied by the same steps the writer
        // used: 2e-8 for radial and 8e-8 for along and cross.
        e->legacy_radial = rd->sget(27) * 2e-8;
        e->legacy_along = rd->sget(25) * 8e-8;
        e->legacy_cross = rd->sget(25) * 8e-8;
        e->legacy_flag = static_cast<uint8_t>(rd->get(1));
        *datum = static_cast<uint8_t>(rd->get(1));
    } else {
        // In non-legacy layouts the legacy fields are zeroed, so a reused record never shows
        // values from an earlier legacy frame.
        e->legacy_radial = e->legacy_along = e->legacy_cross = 0.0;
        e->legacy_flag = 0;
    }
}

// Clock polynomial terms in 22, 21 and 27 bits (70 in total) with steps 0.0001, 0.000001 and
// 0.00000002. The sizing code counts them as kClockTermBits.
void write_clock_terms(Writer* w, double c0, double c1, double c2) {
    w->scaled(22, c0, 0.0001);
    w->scaled(21, c1, 0.000001);
    w->scaled(27, c2, 0.00000002);
}

void read_clock_terms(Reader* rd, RTCM_SSR_CLOCK_SAT* e) {
    e->c0 = rd->scaled(22, 0.0001);
    e->c1 = rd->scaled(21, 0.000001);
    e->c2 = rd->scaled(27, 0.00000002);
}

// A combined entry is an orbit entry of the given layout followed directly by the three clock
// terms.
int combined_entry_bits(int sys, Layout layout) { return orbit_entry_bits(sys, layout) + kClockTermBits; }

// True only when the header plus n entries, rounded up to whole bytes, equals the frame's payload
// length exactly. For example, 100 header bits plus 2 entries of 150 bits gives 400 bits, or 50
// bytes, while 401 bits would need 51 bytes.
bool payload_fits(const Reader& rd, int kind, int sys, Layout layout, int n, int entry_bits) {
    const int bits = header_bits(kind, sys, layout) + n * entry_bits;
    return (bits + 7) / 8 == rd.length();
}

// Orbit and combined encoders share everything but the clock part.
int encode_orbit(int kind, const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned start, uint8_t* buf, int sys,
                 int version) {
    // A record of another system produces 0, so no frame is written.
    if (o->system != sys) return 0;
    // A combined frame needs a clock record of the same system and epoch. The update intervals are
    // compared through their codes, so two values that map to the same code count as equal.
    if (kind == RTCM_SSR_KIND_ORBIT_CLOCK) {
        if (c->system != sys || o->epoch_time != c->epoch_time ||
            RTCM_SsrIntervalToCode(o->update_interval) != RTCM_SsrIntervalToCode(c->update_interval))
            return 0;
    }
    const Layout layout = layout_of(sys, version);
    const int avail = entries_of(*o);
    // start is the index of the first satellite to send. start equal to the count gives an empty
    // frame, and anything beyond it returns 0.
    if (start > static_cast<unsigned>(avail)) return 0;
    const int first = static_cast<int>(start);
    int n = avail - first;
    // At most limit satellites go into one frame. The orbit-only wrappers always pass start 0, so
    // their satellites past the limit are not sent, while the combined wrappers let the caller
    // pass a later start.
    const int limit = orbit_sat_limit(kind, sys, layout);
    if (n > limit) n = limit;
    // Every satellite id is checked before the Writer touches buf, so an invalid id returns
    // RTCM_ERR_DATA with no partial frame.
    for (int i = first; i < first + n; ++i)
        if (!sat_fits(sys, o->sats[i].sat)) return RTCM_ERR_DATA;
    const int entry =
        kind == RTCM_SSR_KIND_ORBIT_CLOCK ? combined_entry_bits(sys, layout) : orbit_entry_bits(sys, layout);
    Writer w(buf);
    w.begin(header_bits(kind, sys, layout) + n * entry);
    // The header gets n, the count actually written, rather than num_sats, so the count field
    // matches the entries that follow.
    write_header(&w, kind, sys, layout, *o, o->ref_datum, 0, 0, n);
    const int nclk = kind == RTCM_SSR_KIND_ORBIT_CLOCK ? entries_of(*c) : 0;
    for (int i = first; i < first + n; ++i) {
        const RTCM_SSR_ORBIT_SAT& e = o->sats[i];
        write_orbit_part(&w, sys, layout, e, o->ref_datum);
        if (kind != RTCM_SSR_KIND_ORBIT_CLOCK) continue;
        const RTCM_SSR_CLOCK_SAT* match = nullptr;
        // Linear search with no break, so if the clock record lists a satellite twice, its last
        // entry is the one used.
        for (int k = 0; k < nclk; ++k)
            if (c->sats[k].sat == e.sat) match = &c->sats[k];
        if (match)
            write_clock_terms(&w, match->c0, match->c1, match->c2);
        else  // not available: the most negative codes
            write_clock_terms(&w, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
    }
    // finish completes the frame begun with the size computed above and returns its result.
    return w.finish();
}

// Layout a GPS or GLONASS orbit frame really has when its length does not
// fit the asked one: the older layouts share their header size and differ
// in the entries. Returns false when no layout fits.
bool settle_layout(const Reader& rd, int kind, int sys, int n, bool combined_rule, Layout* layout, int* version) {
    // Tests whether the frame length matches n entries of layout l, using the combined entry width
    // when the frame is the combined kind.
    auto fits = [&](Layout l) {
        const int entry = kind == RTCM_SSR_KIND_ORBIT_CLOCK ? combined_entry_bits(sys, l) : orbit_entry_bits(sys, l);
        return payload_fits(rd, kind, sys, l, n, entry);
    };
    // The current layout, and systems without versions, have no alternative, so only the asked
    // layout is tried.
    if (*layout == kCurrent || !has_versions(sys)) return fits(*layout);
    const bool legacy = fits(kLegacy);
    const bool v4 = fits(kV4);
    // Asked for legacy: if legacy fits, it is kept, and for combined frames where V4 does not fit,
    // the version is pinned to 3. Only when legacy fails and V4 fits does the layout switch to V4
    // with version 4.
    if (*layout == kLegacy) {
        if (combined_rule && legacy && !v4) *version = 3;
        if (!legacy && v4) {
            *layout = kV4;
            *version = 4;
        }
        return legacy || v4;
    }
    // Asked for V4: the layout switches to legacy only when V4 does not fit and legacy does. When
    // both fit, the asked layout stays.
    if (!v4 && legacy) {
        *layout = kLegacy;
        *version = 3;
    }
    return legacy || v4;
}

// The steps run in order: check the frame and number, read the header with the asked layout, copy
// that header into the clock record, settle the layout against the frame length, then read n
// entries. When c is null, only the orbit record is filled.
int decode_orbit(int kind, RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* frame, int sys, const int16_t* glo,
                 int version) {
    Reader rd(frame);
    int rc = open_frame(&rd, frame, RTCM_SSR_MSG_NUMBERS[kind][sys]);
    if (rc != RTCM_OK) return rc;
    // Systems without versions always record version 0, whatever the caller passed.
    if (!has_versions(sys)) version = 0;
    o->version = static_cast<uint8_t>(version);
    o->system = static_cast<uint8_t>(sys);
    Layout layout = layout_of(sys, version);
    rc = read_header(&rd, kind, sys, layout, o, &o->ref_datum, nullptr, nullptr);
    if (rc != RTCM_OK) return rc;
    if (c) {  // the clock record gets the orbit header; its week stays the caller's
        const uint16_t week = c->gps_week;
        // Copies only the RTCM_SSR_HEADER base part of the orbit record into the clock record,
        // leaving the clock's satellites untouched until the loop below.
        static_cast<RTCM_SSR_HEADER&>(*c) = static_cast<const RTCM_SSR_HEADER&>(*o);
        c->gps_week = week;
    }
    const int n = o->num_sats;
    int settled = version;
    // RTCM_ERR_LENGTH is returned when no candidate layout matches the payload length. Otherwise
    // the version the frame turned out to have is stored, which may differ from the one asked for.
    if (!settle_layout(rd, kind, sys, n, kind == RTCM_SSR_KIND_ORBIT_CLOCK, &layout, &settled)) return RTCM_ERR_LENGTH;
    o->version = static_cast<uint8_t>(settled);
    for (int i = 0; i < n; ++i) {
        RTCM_SSR_ORBIT_SAT* e = &o->sats[i];
        read_orbit_part(&rd, sys, layout, glo, e, &o->ref_datum);
        if (!c) continue;
        // Clock entry i pairs with orbit entry i and takes its satellite, channel and the low 16
        // bits of its iod. For example, an SBAS iod of 0x05ABCDEF becomes 0xCDEF.
        RTCM_SSR_CLOCK_SAT* k = &c->sats[i];
        k->sat = e->sat;
        k->glo_channel = e->glo_channel;
        k->iod = static_cast<uint16_t>(e->iod & 0xFFFFu);
        read_clock_terms(&rd, k);
    }
    return RTCM_OK;
}

// Clock-only frames take at most 63 satellites. There is no start index, so satellites past that
// count are not sent.
int encode_clock(const RTCM_SSR_CLOCK* r, uint8_t* buf, int sys, int version) {
    if (r->system != sys) return 0;
    const Layout layout = layout_of(sys, version);
    int n = entries_of(*r);
    if (n > 63) n = 63;
    for (int i = 0; i < n; ++i)
        if (!sat_fits(sys, r->sats[i].sat)) return RTCM_ERR_DATA;
    Writer w(buf);
    // Each entry is a satellite id of kSatBits[sys] bits followed by the 70 clock-term bits.
    w.begin(header_bits(RTCM_SSR_KIND_CLOCK, sys, layout) + n * (kSatBits[sys] + kClockTermBits));
    write_header(&w, RTCM_SSR_KIND_CLOCK, sys, layout, *r, 0, 0, 0, n);
    for (int i = 0; i < n; ++i) {
        write_sat(&w, sys, r->sats[i].sat);
        write_clock_terms(&w, r->sats[i].c0, r->sats[i].c1, r->sats[i].c2);
    }
    return w.finish();
}

int decode_clock(RTCM_SSR_CLOCK* r, const uint8_t* frame, int sys, const int16_t* glo, int version) {
    Reader rd(frame);
    int rc = open_frame(&rd, frame, RTCM_SSR_MSG_NUMBERS[RTCM_SSR_KIND_CLOCK][sys]);
    if (rc != RTCM_OK) return rc;
    if (!has_versions(sys)) version = 0;
    r->version = static_cast<uint8_t>(version);
    r->system = static_cast<uint8_t>(sys);
    const Layout layout = layout_of(sys, version);
    rc = read_header(&rd, RTCM_SSR_KIND_CLOCK, sys, layout, r, nullptr, nullptr, nullptr);
    if (rc != RTCM_OK) return rc;
    const int n = r->num_sats;
    // Unlike decode_orbit, only the layout from the asked version is tried, so a length mismatch
    // is an error straight away.
    if (!payload_fits(rd, RTCM_SSR_KIND_CLOCK, sys, layout, n, kSatBits[sys] + kClockTermBits)) return RTCM_ERR_LENGTH;
    for (int i = 0; i < n; ++i) {
        RTCM_SSR_CLOCK_SAT* e = &r->sats[i];
        e->sat = read_sat(&rd, sys);
        e->glo_channel = glo_channel_of(sys, glo, e->sat);
        read_clock_terms(&rd, e);
    }
    return RTCM_OK;
}

// Short names used by the public wrappers below.
constexpr int kOrb = RTCM_SSR_KIND_ORBIT;
constexpr int kComb = RTCM_SSR_KIND_ORBIT_CLOCK;
constexpr int kCur = RTCM_SSR_CURRENT_VERSION;

}  // namespace

// clang-format off
int RTCM_SSR_ORBIT_TO_1057(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_orbit(kOrb, r, nullptr, 0, b, kGps, kCur); }
// Each public function fixes the message kind and system. The _V forms, offered only for GPS and
// GLONASS, take the version from the caller, and the others use RTCM_SSR_CURRENT_VERSION.
int RTCM_SSR_ORBIT_TO_1057_V(const RTCM_SSR_ORBIT* r, uint8_t* b, int v) { return encode_orbit(kOrb, r, nullptr, 0, b, kGps, v); }
int RTCM_SSR_ORBIT_TO_1063(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_orbit(kOrb, r, nullptr, 0, b, kGlo, kCur); }
int RTCM_SSR_ORBIT_TO_1063_V(const RTCM_SSR_ORBIT* r, uint8_t* b, int v) { return encode_orbit(kOrb, r, nullptr, 0, b, kGlo, v); }
int RTCM_SSR_ORBIT_TO_1240(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_orbit(kOrb, r, nullptr, 0, b, kGal, kCur); }
int RTCM_SSR_ORBIT_TO_1246(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_orbit(kOrb, r, nullptr, 0, b, kQzss, kCur); }
int RTCM_SSR_ORBIT_TO_1252(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_orbit(kOrb, r, nullptr, 0, b, kSbas, kCur); }
int RTCM_SSR_ORBIT_TO_1258(const RTCM_SSR_ORBIT* r, uint8_t* b) { return encode_orbit(kOrb, r, nullptr, 0, b, kBds, kCur); }
// Only the GLONASS decoders take a channel table g, and the other systems pass null.
int RTCM_1057_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f) { return decode_orbit(kOrb, r, nullptr, f, kGps, nullptr, kCur); }
int RTCM_1057_TO_SSR_ORBIT_V(RTCM_SSR_ORBIT* r, const uint8_t* f, int v) { return decode_orbit(kOrb, r, nullptr, f, kGps, nullptr, v); }
int RTCM_1063_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f, const int16_t* g) { return decode_orbit(kOrb, r, nullptr, f, kGlo, g, kCur); }
int RTCM_1063_TO_SSR_ORBIT_V(RTCM_SSR_ORBIT* r, const uint8_t* f, const int16_t* g, int v) { return decode_orbit(kOrb, r, nullptr, f, kGlo, g, v); }
int RTCM_1240_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f) { return decode_orbit(kOrb, r, nullptr, f, kGal, nullptr, kCur); }
int RTCM_1246_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f) { return decode_orbit(kOrb, r, nullptr, f, kQzss, nullptr, kCur); }
int RTCM_1252_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f) { return decode_orbit(kOrb, r, nullptr, f, kSbas, nullptr, kCur); }
int RTCM_1258_TO_SSR_ORBIT(RTCM_SSR_ORBIT* r, const uint8_t* f) { return decode_orbit(kOrb, r, nullptr, f, kBds, nullptr, kCur); }

int RTCM_SSR_CLOCK_TO_1058(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_clock(r, b, kGps, kCur); }
int RTCM_SSR_CLOCK_TO_1058_V(const RTCM_SSR_CLOCK* r, uint8_t* b, int v) { return encode_clock(r, b, kGps, v); }
int RTCM_SSR_CLOCK_TO_1064(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_clock(r, b, kGlo, kCur); }
int RTCM_SSR_CLOCK_TO_1064_V(const RTCM_SSR_CLOCK* r, uint8_t* b, int v) { return encode_clock(r, b, kGlo, v); }
int RTCM_SSR_CLOCK_TO_1241(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_clock(r, b, kGal, kCur); }
int RTCM_SSR_CLOCK_TO_1247(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_clock(r, b, kQzss, kCur); }
int RTCM_SSR_CLOCK_TO_1253(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_clock(r, b, kSbas, kCur); }
int RTCM_SSR_CLOCK_TO_1259(const RTCM_SSR_CLOCK* r, uint8_t* b) { return encode_clock(r, b, kBds, kCur); }
int RTCM_1058_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f) { return decode_clock(r, f, kGps, nullptr, kCur); }
int RTCM_1058_TO_SSR_CLOCK_V(RTCM_SSR_CLOCK* r, const uint8_t* f, int v) { return decode_clock(r, f, kGps, nullptr, v); }
int RTCM_1064_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f, const int16_t* g) { return decode_clock(r, f, kGlo, g, kCur); }
int RTCM_1064_TO_SSR_CLOCK_V(RTCM_SSR_CLOCK* r, const uint8_t* f, const int16_t* g, int v) { return decode_clock(r, f, kGlo, g, v); }
int RTCM_1241_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f) { return decode_clock(r, f, kGal, nullptr, kCur); }
int RTCM_1247_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f) { return decode_clock(r, f, kQzss, nullptr, kCur); }
int RTCM_1253_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f) { return decode_clock(r, f, kSbas, nullptr, kCur); }
int RTCM_1259_TO_SSR_CLOCK(RTCM_SSR_CLOCK* r, const uint8_t* f) { return decode_clock(r, f, kBds, nullptr, kCur); }

// The combined encoders pass the caller's start index s through, so a large satellite set can be
// spread over several frames.
int RTCM_SSR_ORBIT_CLOCK_TO_1060(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b) { return encode_orbit(kComb, o, c, s, b, kGps, kCur); }
int RTCM_SSR_ORBIT_CLOCK_TO_1060_V(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b, int v) { return encode_orbit(kComb, o, c, s, b, kGps, v); }
int RTCM_SSR_ORBIT_CLOCK_TO_1066(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b) { return encode_orbit(kComb, o, c, s, b, kGlo, kCur); }
int RTCM_SSR_ORBIT_CLOCK_TO_1066_V(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b, int v) { return encode_orbit(kComb, o, c, s, b, kGlo, v); }
int RTCM_SSR_ORBIT_CLOCK_TO_1243(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b) { return encode_orbit(kComb, o, c, s, b, kGal, kCur); }
int RTCM_SSR_ORBIT_CLOCK_TO_1249(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b) { return encode_orbit(kComb, o, c, s, b, kQzss, kCur); }
int RTCM_SSR_ORBIT_CLOCK_TO_1255(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b) { return encode_orbit(kComb, o, c, s, b, kSbas, kCur); }
int RTCM_SSR_ORBIT_CLOCK_TO_1261(const RTCM_SSR_ORBIT* o, const RTCM_SSR_CLOCK* c, unsigned s, uint8_t* b) { return encode_orbit(kComb, o, c, s, b, kBds, kCur); }
// The combined decoders fill both records: the orbit record from the frame, and the clock record
// with the same header, apart from its gps_week, plus one clock entry per orbit entry.
int RTCM_1060_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) { return decode_orbit(kComb, o, c, f, kGps, nullptr, kCur); }
int RTCM_1060_TO_SSR_ORBIT_CLOCK_V(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f, int v) { return decode_orbit(kComb, o, c, f, kGps, nullptr, v); }
int RTCM_1066_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f, const int16_t* g) { return decode_orbit(kComb, o, c, f, kGlo, g, kCur); }
int RTCM_1066_TO_SSR_ORBIT_CLOCK_V(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f, const int16_t* g, int v) { return decode_orbit(kComb, o, c, f, kGlo, g, v); }
int RTCM_1243_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) { return decode_orbit(kComb, o, c, f, kGal, nullptr, kCur); }
int RTCM_1249_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) { return decode_orbit(kComb, o, c, f, kQzss, nullptr, kCur); }
int RTCM_1255_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) { return decode_orbit(kComb, o, c, f, kSbas, nullptr, kCur); }
int RTCM_1261_TO_SSR_ORBIT_CLOCK(RTCM_SSR_ORBIT* o, RTCM_SSR_CLOCK* c, const uint8_t* f) { return decode_orbit(kComb, o, c, f, kBds, nullptr, kCur); }
// clang-format on
