// RTCM-SSR code bias and phase bias messages of the six systems. Both carry
// a variable number of items per satellite: the decoders check before each
// satellite and its items that the frame's length covers them, read every
// carried item so that the fields behind stay aligned, and keep the first
// RTCM_SSR_MAX_BIASES of a satellite.
#include <cmath>

#include "gnss_base/gnss_consts.h"
#include "rtcm3_ssr_codec.h"

using namespace rtcm3_ssr;

namespace {

// Item sizes: a code bias is a 5-bit signal and a 14-bit bias (19 bits); a phase bias adds 1+2+4
// indicator bits and has a 20-bit bias (32 bits).
constexpr int kCodeBiasItemBits = 5 + 14;
constexpr int kPhaseBiasItemBits = 5 + 1 + 2 + 4 + 20;

// Fixed bits per satellite: the satellite field and the 5-bit item count, plus the 9-bit yaw and
// 8-bit yaw rate for phase bias; e.g. GPS code bias takes 11 and GPS phase bias 28.
int sat_part_bits(int kind, int sys) { return kSatBits[sys] + 5 + (kind == RTCM_SSR_KIND_PHASE_BIAS ? 9 + 8 : 0); }

int item_bits(int kind) { return kind == RTCM_SSR_KIND_PHASE_BIAS ? kPhaseBiasItemBits : kCodeBiasItemBits; }

// Items past RTCM_SSR_MAX_BIASES are dropped on encode, and on decode they are read but not
// stored.
int items_kept(uint8_t count) { return count < RTCM_SSR_MAX_BIASES ? count : RTCM_SSR_MAX_BIASES; }

// Payload bits of the first n entries, or -1 when the payload would exceed
// the frame limit.
template <typename Rec>
int bias_payload_bits(const Rec& r, int kind, int sys, Layout layout, int n) {
    // Counts only the kept items, the same number the encoder writes. Example: GPS code bias in
    // the current layout has a 67-bit header, and two satellites with three biases each add 2*(11
    // + 57), giving 203 bits, or 26 bytes. The sum is kept in 64 bits so the limit check itself
    // cannot overflow.
    int64_t bits = header_bits(kind, sys, layout);
    for (int i = 0; i < n; ++i)
        bits += sat_part_bits(kind, sys) + int64_t{items_kept(r.sats[i].num_biases)} * item_bits(kind);
    return (bits + 7) / 8 > RTCM3_MAX_PAYLOAD ? -1 : static_cast<int>(bits);
}

// Entries sent: num_sats capped by RTCM_SSR_MAX_SATS and by 63, the largest value of the 6-bit
// satellite count.
template <typename Rec>
int first_entries(const Rec& r) {
    const int n = r.num_sats < RTCM_SSR_MAX_SATS ? r.num_sats : RTCM_SSR_MAX_SATS;
    return n > 63 ? 63 : n;
}

// True when each of the first n satellite numbers fits its system's field; checked before anything
// is written.
template <typename Rec>
bool sats_fit(const Rec& r, int sys, int n) {
    for (int i = 0; i < n; ++i)
        if (!sat_fits(sys, r.sats[i].sat)) return false;
    return true;
}

// Returns 0 when the record's system is not sys or the payload would exceed the frame limit,
// RTCM_ERR_DATA when a satellite number does not fit, else the result of Writer::finish. version
// selects the header layout only for GPS and GLONASS.
int encode_code_bias(const RTCM_SSR_CODE_BIAS* r, uint8_t* buf, int sys, int version) {
    constexpr int kind = RTCM_SSR_KIND_CODE_BIAS;
    if (r->system != sys) return 0;
    const Layout layout = layout_of(sys, version);
    const int n = first_entries(*r);
    if (!sats_fit(*r, sys, n)) return RTCM_ERR_DATA;
    const int bits = bias_payload_bits(*r, kind, sys, layout, n);
    if (bits < 0) return 0;
    Writer w(buf);
    w.begin(bits);
    // Code bias has no ref datum, disp or mw fields, so those are passed as 0.
    write_header(&w, kind, sys, layout, *r, 0, 0, 0, n);
    for (int i = 0; i < n; ++i) {
        const RTCM_SSR_CODE_BIAS_SAT& e = r->sats[i];
        const int k = items_kept(e.num_biases);
        write_sat(&w, sys, e.sat);
        // The kept count, not num_biases, so the frame matches the size computed by
        // bias_payload_bits.
        w.put(5, static_cast<uint32_t>(k));
        for (int j = 0; j < k; ++j) {
            w.put(5, e.biases[j].signal_id);
            w.scaled(14, e.biases[j].bias, 0.01);
        }
    }
    return w.finish();
}

// Phase bias yaw angle: 9 bits unsigned in pi/256, wrapping at 2 pi.
uint32_t yaw_field(double yaw) {
    // Adding 2 pi before fmod maps yaws from -2 pi upward into [0, 2 pi); e.g. -pi/2 gives 3 pi/2,
    // sent as 384, and pi/2 gives 128.
    const double y = std::fmod(yaw + 2.0 * GNSS_PI, 2.0 * GNSS_PI);
    const double x = y * 256.0 / GNSS_PI;
    // A NaN or infinite yaw makes y NaN, and such a value is sent as 0.
    if (!(std::fabs(x) <= 2147483647.0)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(std::floor(x + 0.5)));
}

// Always uses the current layout, and the header also carries disp_bias_ind and mw_ind. Return
// values are as for encode_code_bias.
int encode_phase_bias(const RTCM_SSR_PHASE_BIAS* r, uint8_t* buf, int sys) {
    constexpr int kind = RTCM_SSR_KIND_PHASE_BIAS;
    if (r->system != sys) return 0;
    const int n = first_entries(*r);
    if (!sats_fit(*r, sys, n)) return RTCM_ERR_DATA;
    const int bits = bias_payload_bits(*r, kind, sys, kCurrent, n);
    if (bits < 0) return 0;
    Writer w(buf);
    w.begin(bits);
    write_header(&w, kind, sys, kCurrent, *r, 0, r->disp_bias_ind, r->mw_ind, n);
    for (int i = 0; i < n; ++i) {
        const RTCM_SSR_PHASE_BIAS_SAT& e = r->sats[i];
        const int k = items_kept(e.num_biases);
        write_sat(&w, sys, e.sat);
        w.put(5, static_cast<uint32_t>(k));
        w.put(9, yaw_field(e.yaw));
        // Signed 8-bit yaw rate in units of pi/8192, the same scale the decoder multiplies by.
        w.scaled(8, e.yaw_rate, GNSS_PI / 8192.0);
        for (int j = 0; j < k; ++j) {
            const RTCM_SSR_PHASE_BIAS_ITEM& b = e.biases[j];
            w.put(5, b.signal_id);
            w.put(1, b.integer_ind);
            w.put(2, b.wl_integer_ind);
            w.put(4, b.discontinuity);
            w.scaled(20, b.bias, 0.0001);
        }
    }
    return w.finish();
}

// Shared walk of both decoders; `read_sat_rest` reads the entry's fields
// behind the satellite number up to the item count and returns that count,
// `read_item` one item (stored when its index is below the limit).
template <typename Rec, typename SatRest, typename Item>
int decode_items(Reader* rd, Rec* r, int kind, int sys, Layout layout, const int16_t* glo, SatRest read_sat_rest,
                 Item read_item) {
    // fixed holds the bits that do not depend on item counts: the header and the fixed part of
    // every satellite, counted for all n at once. items is the running total of items read so far.
    // The satellite count comes from r->num_sats, so the header must be read before this call.
    const int n = r->num_sats;
    const int64_t fixed = header_bits(kind, sys, layout) + int64_t{n} * sat_part_bits(kind, sys);
    int64_t items = 0;
    for (int i = 0; i < n; ++i) {
        // Before the entry is read, all fixed parts plus the items seen so far must fit, which
        // covers this satellite's fixed fields.
        if (!rd->covers(fixed + items * item_bits(kind))) return RTCM_ERR_LENGTH;
        auto& e = r->sats[i];
        e.sat = read_sat(rd, sys);
        e.glo_channel = glo_channel_of(sys, glo, e.sat);
        const int k = read_sat_rest(&e);
        // Stores the capped count but adds the full k to items, so every sent item is still read
        // and the fields behind it stay aligned.
        e.num_biases = static_cast<uint8_t>(items_kept(static_cast<uint8_t>(k)));
        items += k;
        // Now that k is known, all of this satellite's items must fit before any of them is read.
        if (!rd->covers(fixed + items * item_bits(kind))) return RTCM_ERR_LENGTH;
        for (int j = 0; j < k; ++j) read_item(&e, j);
    }
    const int64_t bits = fixed + items * item_bits(kind);
    // The computed size, rounded up to bytes, must equal the frame's stated length, so a frame
    // with spare bytes also gives RTCM_ERR_LENGTH; e.g. 203 bits need exactly 26 bytes.
    return (bits + 7) / 8 == rd->length() ? RTCM_OK : RTCM_ERR_LENGTH;
}

// Returns the error from open_frame or read_header, or else the result of decode_items. version is
// stored in the record and forced to 0 for systems other than GPS and GLONASS, whose layout is
// always current.
int decode_code_bias(RTCM_SSR_CODE_BIAS* r, const uint8_t* frame, int sys, const int16_t* glo, int version) {
    constexpr int kind = RTCM_SSR_KIND_CODE_BIAS;
    Reader rd(frame);
    int rc = open_frame(&rd, frame, RTCM_SSR_MSG_NUMBERS[kind][sys]);
    if (rc != RTCM_OK) return rc;
    if (sys != kGps && sys != kGlo) version = 0;
    r->version = static_cast<uint8_t>(version);
    r->system = static_cast<uint8_t>(sys);
    const Layout layout = layout_of(sys, version);
    rc = read_header(&rd, kind, sys, layout, r, nullptr, nullptr, nullptr);
    if (rc != RTCM_OK) return rc;
    // For code bias, the rest of an entry is just the 5-bit item count. Each item is read in full
    // even when j is past the limit and the item is dropped.
    return decode_items(
        &rd, r, kind, sys, layout, glo, [&](RTCM_SSR_CODE_BIAS_SAT*) { return static_cast<int>(rd.get(5)); },
        [&](RTCM_SSR_CODE_BIAS_SAT* e, int j) {
            const uint8_t sig = static_cast<uint8_t>(rd.get(5));
            const double bias = rd.scaled(14, 0.01);
            if (j < RTCM_SSR_MAX_BIASES) e->biases[j] = {sig, bias};
        });
}

// Phase bias has no versions: it uses version 0 and the current layout, and the header read also
// fills disp_bias_ind and mw_ind.
int decode_phase_bias(RTCM_SSR_PHASE_BIAS* r, const uint8_t* frame, int sys, const int16_t* glo) {
    constexpr int kind = RTCM_SSR_KIND_PHASE_BIAS;
    Reader rd(frame);
    int rc = open_frame(&rd, frame, RTCM_SSR_MSG_NUMBERS[kind][sys]);
    if (rc != RTCM_OK) return rc;
    r->version = 0;
    r->system = static_cast<uint8_t>(sys);
    rc = read_header(&rd, kind, sys, kCurrent, r, nullptr, &r->disp_bias_ind, &r->mw_ind);
    if (rc != RTCM_OK) return rc;
    return decode_items(
        &rd, r, kind, sys, kCurrent, glo,
        [&](RTCM_SSR_PHASE_BIAS_SAT* e) {
            const int k = static_cast<int>(rd.get(5));
            // Yaw is unsigned 9 bits in pi/256 and yaw rate is signed 8 bits in pi/8192, the
            // inverse of the encoder's fields.
            e->yaw = rd.get(9) * GNSS_PI / 256.0;
            e->yaw_rate = rd.sget(8) * GNSS_PI / 8192.0;
            return k;
        },
        [&](RTCM_SSR_PHASE_BIAS_SAT* e, int j) {
            RTCM_SSR_PHASE_BIAS_ITEM b;
            b.signal_id = static_cast<uint8_t>(rd.get(5));
            b.integer_ind = static_cast<uint8_t>(rd.get(1));
            b.wl_integer_ind = static_cast<uint8_t>(rd.get(2));
            b.discontinuity = static_cast<uint8_t>(rd.get(4));
            b.bias = rd.scaled(20, 0.0001);
            if (j < RTCM_SSR_MAX_BIASES) e->biases[j] = b;
        });
}

constexpr int kCur = RTCM_SSR_CURRENT_VERSION;

}  // namespace

// clang-format off
int RTCM_SSR_CODE_BIAS_TO_1059(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_code_bias(r, b, kGps, kCur); }
// The _V variants take the version from the caller, which for GPS and GLONASS selects the legacy,
// V4 or current header layout; the plain variants use RTCM_SSR_CURRENT_VERSION.
int RTCM_SSR_CODE_BIAS_TO_1059_V(const RTCM_SSR_CODE_BIAS* r, uint8_t* b, int v) { return encode_code_bias(r, b, kGps, v); }
int RTCM_SSR_CODE_BIAS_TO_1065(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_code_bias(r, b, kGlo, kCur); }
int RTCM_SSR_CODE_BIAS_TO_1065_V(const RTCM_SSR_CODE_BIAS* r, uint8_t* b, int v) { return encode_code_bias(r, b, kGlo, v); }
int RTCM_SSR_CODE_BIAS_TO_1242(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_code_bias(r, b, kGal, kCur); }
int RTCM_SSR_CODE_BIAS_TO_1248(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_code_bias(r, b, kQzss, kCur); }
int RTCM_SSR_CODE_BIAS_TO_1254(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_code_bias(r, b, kSbas, kCur); }
int RTCM_SSR_CODE_BIAS_TO_1260(const RTCM_SSR_CODE_BIAS* r, uint8_t* b) { return encode_code_bias(r, b, kBds, kCur); }
int RTCM_1059_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) { return decode_code_bias(r, f, kGps, nullptr, kCur); }
int RTCM_1059_TO_SSR_CODE_BIAS_V(RTCM_SSR_CODE_BIAS* r, const uint8_t* f, int v) { return decode_code_bias(r, f, kGps, nullptr, v); }
// GLONASS decoders take a channel table g, which glo_channel_of uses to fill each entry's
// glo_channel; the other systems pass nullptr and get 0.
int RTCM_1065_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f, const int16_t* g) { return decode_code_bias(r, f, kGlo, g, kCur); }
int RTCM_1065_TO_SSR_CODE_BIAS_V(RTCM_SSR_CODE_BIAS* r, const uint8_t* f, const int16_t* g, int v) { return decode_code_bias(r, f, kGlo, g, v); }
int RTCM_1242_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) { return decode_code_bias(r, f, kGal, nullptr, kCur); }
int RTCM_1248_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) { return decode_code_bias(r, f, kQzss, nullptr, kCur); }
int RTCM_1254_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) { return decode_code_bias(r, f, kSbas, nullptr, kCur); }
int RTCM_1260_TO_SSR_CODE_BIAS(RTCM_SSR_CODE_BIAS* r, const uint8_t* f) { return decode_code_bias(r, f, kBds, nullptr, kCur); }

int RTCM_SSR_PHASE_BIAS_TO_1265(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) { return encode_phase_bias(r, b, kGps); }
int RTCM_SSR_PHASE_BIAS_TO_1266(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) { return encode_phase_bias(r, b, kGlo); }
int RTCM_SSR_PHASE_BIAS_TO_1267(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) { return encode_phase_bias(r, b, kGal); }
int RTCM_SSR_PHASE_BIAS_TO_1268(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) { return encode_phase_bias(r, b, kQzss); }
int RTCM_SSR_PHASE_BIAS_TO_1269(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) { return encode_phase_bias(r, b, kSbas); }
int RTCM_SSR_PHASE_BIAS_TO_1270(const RTCM_SSR_PHASE_BIAS* r, uint8_t* b) { return encode_phase_bias(r, b, kBds); }
int RTCM_1265_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) { return decode_phase_bias(r, f, kGps, nullptr); }
int RTCM_1266_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f, const int16_t* g) { return decode_phase_bias(r, f, kGlo, g); }
int RTCM_1267_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) { return decode_phase_bias(r, f, kGal, nullptr); }
int RTCM_1268_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) { return decode_phase_bias(r, f, kQzss, nullptr); }
int RTCM_1269_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) { return decode_phase_bias(r, f, kSbas, nullptr); }
int RTCM_1270_TO_SSR_PHASE_BIAS(RTCM_SSR_PHASE_BIAS* r, const uint8_t* f) { return decode_phase_bias(r, f, kBds, nullptr); }
// clang-format on
