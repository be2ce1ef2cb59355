// Decoders of the coordinate transformation messages. The fixed messages
// compare the payload length right after the number; the messages with
// names check that each counter and its characters lie inside the stated
// payload before reading them, then compare the whole length.
#include "rtcm3/rtcm3_trafo.h"

#include "rtcm3/rtcm3_frame.h"

namespace {

// Arcseconds per radian and degrees per radian give the conversion to radians.
constexpr double kArcsecToRad = 1.0 / 206264.80624709636;
constexpr double kDegToRad = 1.0 / 57.29577951308232;
// Added to the 16-bit day count of 1301 to form an MJD.
constexpr uint32_t kMjdGpsEpoch = 44244;

// Field reader over the payload of one frame, with the payload's bit budget.
struct Reader {
    const uint8_t* f;
    int payload_bits;
    // Reading starts after the frame header, so used() counts bits from the message number onward.
    int64_t by = RTCM3_HEADER_LEN;
    int32_t bi = 0;

    // The bit budget is the frame's stated payload length, and each bounds check compares against
    // it.
    Reader(const uint8_t* frame) : f(frame), payload_bits(RTCM_FrameLength(frame) * 8) {}

    int used() const { return static_cast<int>((by - RTCM3_HEADER_LEN) * 8 + bi); }
    bool fits(int bits) const { return used() + bits <= payload_bits; }
    // Whole payload bytes the fields read so far occupy.
    int used_bytes() const { return (used() + 7) / 8; }

    uint32_t u(int n) { return RTCM_GetBits(f, &by, &bi, n); }
    uint64_t u64(int n) { return RTCM_GetBits64(f, &by, &bi, n); }
    // Reads n bits and sign-extends them from bit n−1.
    int64_t s(int n) { return RTCM_SignExtend64(RTCM_GetBits64(f, &by, &bi, n), n); }
    double scaled(int n, double res) { return static_cast<double>(s(n)) * res; }
    double uscaled(int n, double res) { return static_cast<double>(u64(n)) * res; }

    // A counted text (5-bit counter, 8 bits per character) when it lies
    // inside the payload; false otherwise.
    bool text(char* out) {
        // out is emptied first, so every early false leaves an empty string. A counter of at most
        // 31 means out needs 32 bytes.
        out[0] = '\0';
        if (!fits(5)) return false;
        const int len = static_cast<int>(u(5));
        // For example, a counter of 5 needs 40 more bits inside the payload, or nothing is read.
        if (!fits(8 * len)) return false;
        for (int i = 0; i < len; ++i) out[i] = static_cast<char>(u(8));
        out[len] = '\0';
        return true;
    }
};

// Preamble, length 0 and message number; 0 when the frame is one of `a` or `b`.
int check_number(Reader& r, int a, int b = -1) {
    // A zero-length payload is reported as RTCM_ERR_TYPE, since there is no number to read. The
    // default b of −1 never matches a 12-bit number.
    if (r.f[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    if (r.payload_bits == 0) return RTCM_ERR_TYPE;
    const int msg = static_cast<int>(r.u(12));
    return (msg == a || msg == b) ? RTCM_OK : RTCM_ERR_TYPE;
}

// Preamble, length 0, a minimum payload checked before the number, then the number.
int check_min_then_number(Reader& r, int min_bytes, int a, int b) {
    if (r.f[0] != RTCM3_PREAMBLE) return RTCM_ERR_PREAMBLE;
    if (r.payload_bits == 0) return RTCM_ERR_TYPE;
    // A payload shorter than min_bytes gives RTCM_ERR_LENGTH before the number is looked at.
    if (r.payload_bits < min_bytes * 8) return RTCM_ERR_LENGTH;
    return check_number(r, a, b);
}

// Exact match only. Extra bytes are an error just like missing ones.
int check_length(const Reader& r, int bytes) { return r.payload_bits == bytes * 8 ? RTCM_OK : RTCM_ERR_LENGTH; }

// Validity area and the parameters common to 1021 and 1022.
int decode_7p(RTCM_TRAFO7P* out, const uint8_t* frame, int msg, int fixed_bits) {
    Reader r(frame);
    if (int rc = check_number(r, msg)) return rc;
    if (!r.text(out->source_name) || !r.text(out->target_name)) return RTCM_ERR_LENGTH;
    if (check_length(r, (r.used() + fixed_bits + 7) / 8)) return RTCM_ERR_LENGTH;
    out->sys_ident = static_cast<uint8_t>(r.u(8));
    out->utilized_msgs = static_cast<uint16_t>(r.u(10));
    out->plate_number = static_cast<uint8_t>(r.u(5));
    out->computation_ind = static_cast<uint8_t>(r.u(4));
    out->height_ind = static_cast<uint8_t>(r.u(2));
    // The origin is a signed count and the extension an unsigned count, both in 2-arcsecond steps
    // converted to radians.
    out->lat_origin = r.scaled(19, 2.0 * kArcsecToRad);
    out->lon_origin = r.scaled(20, 2.0 * kArcsecToRad);
    out->lat_extension = r.uscaled(14, 2.0 * kArcsecToRad);
    out->lon_extension = r.uscaled(14, 2.0 * kArcsecToRad);
    for (double& t : out->translation) t = r.scaled(23, 0.001);
    for (double& a : out->rotation) a = r.scaled(32, 0.00002 * kArcsecToRad);
    out->scale_ppm = r.scaled(25, 0.00001);
    // Only 1022 carries the rotation point. For 1021 it is set to zeros, so the record has no
    // stale values.
    for (double& p : out->rot_point) p = msg == 1022 ? r.scaled(35, 0.001) : 0.0;
    // The ellipsoid axes are sent in 0.001 steps as offsets from 6370000 (major) and 6350000
    // (minor).
    out->source_major = r.uscaled(24, 0.001) + 6370000.0;
    out->source_minor = r.uscaled(25, 0.001) + 6350000.0;
    out->target_major = r.uscaled(24, 0.001) + 6370000.0;
    out->target_minor = r.uscaled(25, 0.001) + 6350000.0;
    out->horiz_quality = static_cast<uint8_t>(r.u(3));
    out->vert_quality = static_cast<uint8_t>(r.u(3));
    return RTCM_OK;
}

// Fields after the names of 1021: 390 bits; 1022 adds the rotation point.
constexpr int k7pBits = 390;
// Three 35-bit rotation-point coordinates.
constexpr int k7pRotPointBits = 3 * 35;

int decode_res(RTCM_TRAFORES* out, const uint8_t* frame, int msg) {
    // 1024 is the plane grid, with a 74-byte payload and grid_kind 1. 1023 is the ellipsoidal
    // grid, with 73 bytes and grid_kind 0.
    const bool plane = msg == 1024;
    Reader r(frame);
    if (int rc = check_number(r, msg)) return rc;
    if (check_length(r, plane ? 74 : 73)) return RTCM_ERR_LENGTH;
    out->grid_kind = plane ? 1 : 0;
    out->sys_ident = static_cast<uint8_t>(r.u(8));
    out->horiz_shift_ind = static_cast<uint8_t>(r.u(1));
    out->vert_shift_ind = static_cast<uint8_t>(r.u(1));
    if (plane) {
        // Plane origin and extension use steps of 10, and the mean shifts use steps of 0.01.
        out->origin[0] = r.scaled(25, 10.0);
        out->origin[1] = r.uscaled(26, 10.0);
        out->extension[0] = r.uscaled(12, 10.0);
        out->extension[1] = r.uscaled(12, 10.0);
        out->mean_shift[0] = r.scaled(10, 0.01);
        out->mean_shift[1] = r.scaled(10, 0.01);
    } else {
        // Ellipsoidal origin and extension use 0.5-arcsecond steps converted to radians, and the
        // mean shifts use steps of 0.001.
        out->origin[0] = r.scaled(21, 0.5 * kArcsecToRad);
        out->origin[1] = r.scaled(22, 0.5 * kArcsecToRad);
        out->extension[0] = r.uscaled(12, 0.5 * kArcsecToRad);
        out->extension[1] = r.uscaled(12, 0.5 * kArcsecToRad);
        out->mean_shift[0] = r.scaled(8, 0.001);
        out->mean_shift[1] = r.scaled(8, 0.001);
    }
    // The mean height shift and every point's third component are stored with their sign flipped
    // from the raw value.
    out->mean_height_shift = -r.scaled(15, 0.01);
    const double res = plane ? 0.001 : 0.00003;
    // The horizontal residuals of each point use the grid's step, 0.001 for the plane grid or
    // 0.00003 for the ellipsoidal one.
    for (auto& p : out->points) {
        p[0] = r.scaled(9, res);
        p[1] = r.scaled(9, res);
        p[2] = -r.scaled(9, 0.001);
    }
    out->horiz_interp = static_cast<uint8_t>(r.u(2));
    out->vert_interp = static_cast<uint8_t>(r.u(2));
    out->horiz_quality = static_cast<uint8_t>(r.u(3));
    out->vert_quality = static_cast<uint8_t>(r.u(3));
    out->mjd = r.u(16);
    return RTCM_OK;
}

// Angles in steps of 1.1e-8 degrees, converted to radians.
double proj_angle(Reader& r, int n) { return r.scaled(n, 1.1e-8 * kDegToRad); }
// The scale is 0.993 plus a count of 0.00001 ppm. For example, a raw 700000 gives 7 ppm, so the
// scale is 0.993007.
double proj_scale(Reader& r) { return 0.993 + r.uscaled(30, 0.00001) / 1e6; }

// Number, system and type; -300 when the type is not one the message carries.
int proj_head(Reader& r, RTCM_PROJECTION* out, int msg) {
    if (int rc = check_number(r, msg)) return rc;
    // The payload lengths are fixed at 25 bytes for 1025, 30 for 1026 and 33 for 1027.
    const int len = msg == 1025 ? 25 : msg == 1026 ? 30 : 33;
    if (check_length(r, len)) return RTCM_ERR_LENGTH;
    out->sys_ident = static_cast<uint8_t>(r.u(8));
    out->type = static_cast<uint8_t>(r.u(6));
    // 1025 accepts types 0 to 11 except 4 and 7, 1026 accepts only type 4, and 1027 only type 7.
    const bool ok =
        msg == 1025 ? (out->type <= 11 && out->type != 4 && out->type != 7) : out->type == (msg == 1026 ? 4 : 7);
    return ok ? RTCM_OK : RTCM_ERR_TYPE;
}

}  // namespace

int RTCM_1021_TO_TRAFO7P(RTCM_TRAFO7P* out, const uint8_t* frame) { return decode_7p(out, frame, 1021, k7pBits); }
int RTCM_1022_TO_TRAFO7P(RTCM_TRAFO7P* out, const uint8_t* frame) {
    // 1022 expects the 105 rotation-point bits on top of the 390 fixed bits of 1021.
    return decode_7p(out, frame, 1022, k7pBits + k7pRotPointBits);
}
int RTCM_1023_TO_TRAFORES(RTCM_TRAFORES* out, const uint8_t* frame) { return decode_res(out, frame, 1023); }
int RTCM_1024_TO_TRAFORES(RTCM_TRAFORES* out, const uint8_t* frame) { return decode_res(out, frame, 1024); }

int RTCM_1025_TO_PROJECTION(RTCM_PROJECTION* out, const uint8_t* frame) {
    Reader r(frame);
    if (int rc = proj_head(r, out, 1025)) return rc;
    out->lat_origin = proj_angle(r, 34);
    out->lon_origin = proj_angle(r, 35);
    out->scale = proj_scale(r);
    out->easting = r.uscaled(36, 0.001);
    out->northing = r.scaled(35, 0.001);
    return RTCM_OK;
}

int RTCM_1026_TO_PROJECTION(RTCM_PROJECTION* out, const uint8_t* frame) {
    Reader r(frame);
    if (int rc = proj_head(r, out, 1026)) return rc;
    out->lat_false_origin = proj_angle(r, 34);
    out->lon_false_origin = proj_angle(r, 35);
    out->lat_sp1 = proj_angle(r, 34);
    out->lat_sp2 = proj_angle(r, 34);
    out->easting = r.uscaled(36, 0.001);
    out->northing = r.scaled(35, 0.001);
    return RTCM_OK;
}

int RTCM_1027_TO_PROJECTION(RTCM_PROJECTION* out, const uint8_t* frame) {
    Reader r(frame);
    if (int rc = proj_head(r, out, 1027)) return rc;
    out->rectification = static_cast<uint8_t>(r.u(1));
    out->lat_origin = proj_angle(r, 34);
    out->lon_origin = proj_angle(r, 35);
    out->azimuth = proj_angle(r, 35);
    out->skew_angle = proj_angle(r, 26);
    out->scale = proj_scale(r);
    out->easting_centre = r.uscaled(36, 0.001);
    out->northing_centre = r.scaled(35, 0.001);
    return RTCM_OK;
}

int RTCM_1028_TO_LOCALTRAFO(RTCM_LOCALTRAFO* out, const uint8_t* frame) {
    Reader r(frame);
    if (int rc = check_number(r, 1028)) return rc;
    // The payload is a fixed 18 bytes. The rotation is in 5e-8 degree steps, and the scale is 1
    // plus a ppm count in 0.00001 steps.
    if (check_length(r, 18)) return RTCM_ERR_LENGTH;
    out->sys_ident = static_cast<uint8_t>(r.u(8));
    out->north_shift = r.scaled(31, 0.001);
    out->east_shift = r.scaled(31, 0.001);
    out->rotation = r.scaled(33, 5e-8 * kDegToRad);
    out->scale = 1.0 + r.scaled(25, 0.00001) / 1e6;
    return RTCM_OK;
}

int RTCM_1301_TO_TRAFO15P(RTCM_TRAFO15P* out, const uint8_t* frame) {
    constexpr int kFixedBytes = 46;  // payload without the name characters
    Reader r(frame);
    // Besides 1301, number 100 is accepted as well. The 46-byte minimum is the payload with empty
    // names: 12 + 5 + 5 + 340 fixed bits = 362 bits, which rounds up to 46 bytes.
    if (int rc = check_min_then_number(r, kFixedBytes, 1301, 100)) return rc;
    if (!r.text(out->source_name) || !r.text(out->target_name)) return RTCM_ERR_LENGTH;
    // Fields after the names.
    constexpr int kFieldBits = 8 + 10 + 16 + 3 * 23 + 3 * 32 + 25 + 3 * 17 + 3 * 17 + 14;
    if (check_length(r, (r.used() + kFieldBits + 7) / 8)) return RTCM_ERR_LENGTH;
    out->sys_ident = static_cast<uint8_t>(r.u(8));
    out->utilized_msgs = static_cast<uint16_t>(r.u(10));
    // The 16-bit day count is shifted by kMjdGpsEpoch, so a raw 0 gives 44244.
    out->mjd = r.u(16) + kMjdGpsEpoch;
    for (double& t : out->translation) t = r.scaled(23, 0.001);
    for (double& a : out->rotation) a = r.scaled(32, 0.00002 * kArcsecToRad);
    out->scale_ppm = r.scaled(25, 0.00001);
    // Rates use finer steps than the values: 0.00002 for translation, 0.0000004 arcsec for
    // rotation and 0.0000002 ppm for scale.
    for (double& t : out->translation_rate) t = r.scaled(17, 0.00002);
    for (double& a : out->rotation_rate) a = r.scaled(17, 0.0000004 * kArcsecToRad);
    out->scale_rate_ppm = r.scaled(14, 0.0000002);
    return RTCM_OK;
}

int RTCM_1300_TO_SERVICECRS(RTCM_SERVICECRS* out, const uint8_t* frame) {
    Reader r(frame);
    // Accepts number 1300 or 99. The 5-byte minimum is 12 + 5 + 16 = 33 bits with an empty name.
    if (int rc = check_min_then_number(r, 5, 1300, 99)) return rc;
    if (!r.text(out->name)) return RTCM_ERR_LENGTH;
    if (check_length(r, (r.used() + 16 + 7) / 8)) return RTCM_ERR_LENGTH;
    const uint32_t epoch = r.u(16);
    // A raw 0 stays 0.0. Any other raw value counts hundredths from 1900.0, so 250 gives 1902.5.
    out->coord_epoch = epoch == 0 ? 0.0 : 1900.0 + epoch * 0.01;
    return RTCM_OK;
}

int RTCM_1302_TO_RTCMCRS(RTCM_RTCMCRS* out, const uint8_t* frame) {
    Reader r(frame);
    // Accepts number 1302 or 35. The 4-byte minimum is 12 + 5 + 1 + 5 + 3 = 26 bits with an empty
    // name and no links.
    if (int rc = check_min_then_number(r, 4, 1302, 35)) return rc;
    out->num_links = 0;
    if (!r.text(out->name)) return RTCM_ERR_LENGTH;
    // Anchor, plate number and link count must lie inside the payload before they are read.
    if (!r.fits(1 + 5 + 3)) return RTCM_ERR_LENGTH;
    out->anchor = static_cast<uint8_t>(r.u(1));
    out->plate_number = static_cast<uint8_t>(r.u(5));
    const int links = static_cast<int>(r.u(3));
    // Counts only the links read, so a cut frame leaves no unset link behind.
    for (out->num_links = 0; out->num_links < links; ++out->num_links)
        if (!r.text(out->links[out->num_links])) return RTCM_ERR_LENGTH;
    // The payload must end in the byte holding the last field read, so trailing bytes after the
    // last link give RTCM_ERR_LENGTH.
    return check_length(r, r.used_bytes());
}
