// RTCM-SSR URA and high-rate clock messages of the six systems: one value
// per satellite.
#include "rtcm3_ssr_codec.h"

using namespace rtcm3_ssr;

namespace {

// Short names for the two kinds that share this code.
constexpr int kUra = RTCM_SSR_KIND_URA;
constexpr int kHr = RTCM_SSR_KIND_HR_CLOCK;

// Value bits: the 6-bit URA code (older layouts: the 4-bit scale class), or
// the 22-bit high-rate clock correction.
int value_bits(int kind, Layout layout) {
    if (kind == kHr) return 22;
    return layout == kLegacy ? 4 : 6;
}

// Shared encoder for URA and high-rate clock frames. The record arrives as its header plus its
// sats array, and the value written per satellite depends on the kind and the layout.
int encode_value(int kind, const RTCM_SSR_HEADER& h, const RTCM_SSR_VALUE_SAT* sats, uint8_t* buf, int sys,
                 int version) {
    if (h.system != sys) return 0;
    const Layout layout = layout_of(sys, version);
    // The count is capped first at the array size and then at 63 satellites per frame. Satellites
    // beyond the cap are not sent.
    int n = h.num_sats < RTCM_SSR_MAX_SATS ? h.num_sats : RTCM_SSR_MAX_SATS;
    if (n > 63) n = 63;
    // All satellite ids are checked before the Writer is created, so an invalid id returns
    // RTCM_ERR_DATA without a partial frame.
    for (int i = 0; i < n; ++i)
        if (!sat_fits(sys, sats[i].sat)) return RTCM_ERR_DATA;
    const int bits = value_bits(kind, layout);
    Writer w(buf);
    // The frame size is header bits plus n entries of satellite-id bits and value bits, for
    // example 22 value bits per high-rate entry.
    w.begin(header_bits(kind, sys, layout) + n * (kSatBits[sys] + bits));
    write_header(&w, kind, sys, layout, h, 0, 0, 0, n);
    for (int i = 0; i < n; ++i) {
        write_sat(&w, sys, sats[i].sat);
        // A high-rate value is a signed count in steps of 0.0001. A URA value is turned into a
        // scale class in the legacy layout, or into a 6-bit code otherwise.
        if (kind == kHr)
            w.scaled(22, sats[i].value, 0.0001);
        else if (layout == kLegacy)
            w.put(4, static_cast<uint32_t>(RTCM_SsrScaleClass(sats[i].value)));
        else
            w.put(6, static_cast<uint32_t>(RTCM_SsrUraToCode(sats[i].value)));
    }
    return w.finish();
}

// Shared decoder: checks the frame and number, reads the header, matches the payload length
// against the layout, then reads n satellites with their values.
int decode_value(int kind, RTCM_SSR_HEADER* h, RTCM_SSR_VALUE_SAT* sats, const uint8_t* frame, int sys,
                 const int16_t* glo, int version) {
    Reader rd(frame);
    int rc = open_frame(&rd, frame, RTCM_SSR_MSG_NUMBERS[kind][sys]);
    if (rc != RTCM_OK) return rc;
    // Only GPS and GLONASS have versions, and every other system records version 0.
    const bool versions = sys == kGps || sys == kGlo;
    if (!versions) version = 0;
    h->version = static_cast<uint8_t>(version);
    h->system = static_cast<uint8_t>(sys);
    Layout layout = layout_of(sys, version);
    rc = read_header(&rd, kind, sys, layout, h, nullptr, nullptr, nullptr);
    if (rc != RTCM_OK) return rc;
    const int n = h->num_sats;
    // Same exact-length rule as in the orbit decoder: header plus n entries, rounded up to bytes,
    // must equal the payload length.
    auto fits = [&](Layout l) {
        const int bits = header_bits(kind, sys, l) + n * (kSatBits[sys] + value_bits(kind, l));
        return (bits + 7) / 8 == rd.length();
    };
    if (!fits(layout)) {
        // Older URA layouts share their header: the entry width tells them apart.
        const Layout other = layout == kV4 ? kLegacy : kV4;
        // A fallback layout is tried only for URA frames of GPS or GLONASS asked in an older
        // layout. High-rate entries are 22 bits in every layout, so a second try could not fit
        // either.
        if (kind != kUra || !versions || layout == kCurrent || !fits(other)) return RTCM_ERR_LENGTH;
        layout = other;
        // Reports the version the frame was actually read as: 4 for V4 and 3 for legacy.
        h->version = static_cast<uint8_t>(other == kV4 ? 4 : 3);
    }
    for (int i = 0; i < n; ++i) {
        RTCM_SSR_VALUE_SAT* e = &sats[i];
        e->sat = read_sat(&rd, sys);
        e->glo_channel = glo_channel_of(sys, glo, e->sat);
        // This must mirror encode_value: a scaled high-rate value, a 4-bit scale class in legacy,
        // or a 6-bit URA code.
        if (kind == kHr)
            e->value = rd.scaled(22, 0.0001);
        else if (layout == kLegacy)
            e->value = RTCM_SsrScaleClassValue(static_cast<int>(rd.get(4)));
        else
            e->value = RTCM_SsrCodeToUra(static_cast<int>(rd.get(6)));
    }
    return RTCM_OK;
}

// These adapters hand each record over as its header part plus its sats array, so one encoder and
// one decoder serve both record types.
int enc_ura(const RTCM_SSR_URA* r, uint8_t* b, int sys, int v) { return encode_value(kUra, *r, r->sats, b, sys, v); }
int enc_hr(const RTCM_SSR_HR_CLOCK* r, uint8_t* b, int sys, int v) { return encode_value(kHr, *r, r->sats, b, sys, v); }
int dec_ura(RTCM_SSR_URA* r, const uint8_t* f, int sys, const int16_t* g, int v) {
    return decode_value(kUra, r, r->sats, f, sys, g, v);
}
int dec_hr(RTCM_SSR_HR_CLOCK* r, const uint8_t* f, int sys, const int16_t* g, int v) {
    return decode_value(kHr, r, r->sats, f, sys, g, v);
}

constexpr int kCur = RTCM_SSR_CURRENT_VERSION;

}  // namespace

// clang-format off
int RTCM_SSR_URA_TO_1061(const RTCM_SSR_URA* r, uint8_t* b) { return enc_ura(r, b, kGps, kCur); }
// Only the GPS and GLONASS messages have _V forms, and only their decoders take the GLONASS
// channel table where the system is GLONASS.
int RTCM_SSR_URA_TO_1061_V(const RTCM_SSR_URA* r, uint8_t* b, int v) { return enc_ura(r, b, kGps, v); }
int RTCM_SSR_URA_TO_1067(const RTCM_SSR_URA* r, uint8_t* b) { return enc_ura(r, b, kGlo, kCur); }
int RTCM_SSR_URA_TO_1067_V(const RTCM_SSR_URA* r, uint8_t* b, int v) { return enc_ura(r, b, kGlo, v); }
int RTCM_SSR_URA_TO_1244(const RTCM_SSR_URA* r, uint8_t* b) { return enc_ura(r, b, kGal, kCur); }
int RTCM_SSR_URA_TO_1250(const RTCM_SSR_URA* r, uint8_t* b) { return enc_ura(r, b, kQzss, kCur); }
int RTCM_SSR_URA_TO_1256(const RTCM_SSR_URA* r, uint8_t* b) { return enc_ura(r, b, kSbas, kCur); }
int RTCM_SSR_URA_TO_1262(const RTCM_SSR_URA* r, uint8_t* b) { return enc_ura(r, b, kBds, kCur); }
int RTCM_1061_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f) { return dec_ura(r, f, kGps, nullptr, kCur); }
int RTCM_1061_TO_SSR_URA_V(RTCM_SSR_URA* r, const uint8_t* f, int v) { return dec_ura(r, f, kGps, nullptr, v); }
int RTCM_1067_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f, const int16_t* g) { return dec_ura(r, f, kGlo, g, kCur); }
int RTCM_1067_TO_SSR_URA_V(RTCM_SSR_URA* r, const uint8_t* f, const int16_t* g, int v) { return dec_ura(r, f, kGlo, g, v); }
int RTCM_1244_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f) { return dec_ura(r, f, kGal, nullptr, kCur); }
int RTCM_1250_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f) { return dec_ura(r, f, kQzss, nullptr, kCur); }
int RTCM_1256_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f) { return dec_ura(r, f, kSbas, nullptr, kCur); }
int RTCM_1262_TO_SSR_URA(RTCM_SSR_URA* r, const uint8_t* f) { return dec_ura(r, f, kBds, nullptr, kCur); }

int RTCM_SSR_HR_CLOCK_TO_1062(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return enc_hr(r, b, kGps, kCur); }
int RTCM_SSR_HR_CLOCK_TO_1062_V(const RTCM_SSR_HR_CLOCK* r, uint8_t* b, int v) { return enc_hr(r, b, kGps, v); }
int RTCM_SSR_HR_CLOCK_TO_1068(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return enc_hr(r, b, kGlo, kCur); }
int RTCM_SSR_HR_CLOCK_TO_1068_V(const RTCM_SSR_HR_CLOCK* r, uint8_t* b, int v) { return enc_hr(r, b, kGlo, v); }
int RTCM_SSR_HR_CLOCK_TO_1245(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return enc_hr(r, b, kGal, kCur); }
int RTCM_SSR_HR_CLOCK_TO_1251(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return enc_hr(r, b, kQzss, kCur); }
int RTCM_SSR_HR_CLOCK_TO_1257(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return enc_hr(r, b, kSbas, kCur); }
int RTCM_SSR_HR_CLOCK_TO_1263(const RTCM_SSR_HR_CLOCK* r, uint8_t* b) { return enc_hr(r, b, kBds, kCur); }
int RTCM_1062_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) { return dec_hr(r, f, kGps, nullptr, kCur); }
int RTCM_1062_TO_SSR_HR_CLOCK_V(RTCM_SSR_HR_CLOCK* r, const uint8_t* f, int v) { return dec_hr(r, f, kGps, nullptr, v); }
int RTCM_1068_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f, const int16_t* g) { return dec_hr(r, f, kGlo, g, kCur); }
int RTCM_1068_TO_SSR_HR_CLOCK_V(RTCM_SSR_HR_CLOCK* r, const uint8_t* f, const int16_t* g, int v) { return dec_hr(r, f, kGlo, g, v); }
int RTCM_1245_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) { return dec_hr(r, f, kGal, nullptr, kCur); }
int RTCM_1251_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) { return dec_hr(r, f, kQzss, nullptr, kCur); }
int RTCM_1257_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) { return dec_hr(r, f, kSbas, nullptr, kCur); }
int RTCM_1263_TO_SSR_HR_CLOCK(RTCM_SSR_HR_CLOCK* r, const uint8_t* f) { return dec_hr(r, f, kBds, nullptr, kCur); }
// clang-format on
