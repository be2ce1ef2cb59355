// Dumps of the coordinate transformation records and their dispatcher.
#include "rtcm3/rtcm3_trafo_dump.h"

#include <cmath>
#include <cstdarg>

#include "gnss_base/gnss_calendar.h"
#include "rtcm3/rtcm3_frame.h"
#include "rtcm3_dump_form.h"

namespace {

// Multiplying an angle in radians by this gives arcseconds (180*3600/pi); kRadToDeg below gives
// degrees (180/pi).
constexpr double kRadToArcsec = 206264.80624709636;
constexpr double kRadToDeg = 57.29577951308232;
// The 15P dump prints its epoch t0 as whole days counted from this MJD.
constexpr long kMjdGpsEpoch = 44244;

// Maps a coded value to its text. Values 0..n-1 index the table, n..reserved_to give the reserved
// text, and anything else, negatives included, gives the illegal text. A reserved_to below n
// leaves no reserved range, so with n=8 and reserved_to=-1 the value 8 is already illegal.
const char* table_text(const char* const* table, int n, int value, const char* reserved, int reserved_to,
                       const char* illegal) {
    if (value >= 0 && value < n) return table[value];
    if (value >= n && value <= reserved_to) return reserved;
    return illegal;
}

// A not-available marker, recognised within half a resolution step.
bool is_marker(double v, double marker, double resolution) { return std::fabs(v - marker) < resolution / 2; }

void print_msg_list(FILE* fp, unsigned mask) {
    std::fputs(" (msgs:", fp);
    for (int bit = 0; bit < 10; ++bit) {
        if (!(mask & (1u << bit))) continue;
        if (bit < 5)
            std::fprintf(fp, " %d", 1023 + bit);
        else
            std::fputs(" ????", fp);
    }
    std::fputs(")\n", fp);
}

// Prints an MJD as a calendar date through a caller's format, which must take three ints in year,
// month, day order.
void print_ymd(FILE* fp, const char* form, int64_t mjd) {
    int64_t y = 0, m = 0, d = 0;
    mjd_to_ymd(mjd, &y, &m, &d);
    std::fprintf(fp, form, static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
}

// Plane grid layout: origin, extension and mean shifts print in metres, and each of the 16 point
// shifts prints together with its sum with the mean shift.
void print_plane_residuals(FILE* fp, const RTCM_TRAFORES* r) {
    // A field that equals its not-available value to within half a step marks the mean as invalid.
    // For example, a north mean shift of -5.12 gives |−5.12 − (−5.12)| = 0 < 0.005.
    const bool mean_bad = is_marker(r->mean_shift[0], -5.12, 0.01) || is_marker(r->mean_shift[1], -5.12, 0.01) ||
                          is_marker(r->mean_height_shift, 163.84, 0.01);
    std::fprintf(fp, " NEOrigin        [m,m]: <%+.0f,%+.0f>\n", r->origin[0], r->origin[1]);
    std::fprintf(fp, " NEExtension     [m,m]: <%.0f,%.0f>\n", r->extension[0], r->extension[1]);
    std::fprintf(fp, " MeanShift     [m,m,m]: <%+5.2f ,%+5.2f ,%+7.2f >%s\n", r->mean_shift[0], r->mean_shift[1],
                 r->mean_height_shift, mean_bad ? " invalid!" : "");
    for (int i = 0; i < 16; ++i) {
        const double* p = r->points[i];
        // The vertical point shift is stored sign-reversed, so it is negated for display. The
        // total height is likewise the negated sum of the mean and point values.
        std::fprintf(fp, " P%02d Shift     [m,m,m]: <%+6.3f,%+6.3f,%+8.3f>", i + 1, p[0], p[1], -p[2]);
        // A point with any component at its marker gets "invalid!" instead of a total, because
        // adding a marker to the mean would print a meaningless number.
        if (is_marker(p[0], -0.256, 0.001) || is_marker(p[1], -0.256, 0.001) || is_marker(p[2], 0.256, 0.001))
            std::fputs(" invalid!\n", fp);
        else
            std::fprintf(fp, "   (total:%+6.3f,%+6.3f,%+8.3f)\n", r->mean_shift[0] + p[0], r->mean_shift[1] + p[1],
                         -(r->mean_height_shift + p[2]));
    }
}

// Ellipsoidal grid layout: origin and extension are held in radians and shown in both arcseconds
// and degrees, while the shifts are printed as stored, in arcseconds and metres.
void print_ellipsoidal_residuals(FILE* fp, const RTCM_TRAFORES* r) {
    // The mean height shift is the same field as in the plane form, with the
    // same not-available code (most negative, stored sign-reversed).
    const bool mean_bad = is_marker(r->mean_shift[0], -0.128, 0.001) || is_marker(r->mean_shift[1], -0.128, 0.001) ||
                          is_marker(r->mean_height_shift, 163.84, 0.01);
    // The suffix is also appended after each valid point total, so an invalid mean is flagged on
    // every total built on it.
    const char* suffix = mean_bad ? " invalid!" : "";
    std::fprintf(fp, " LatLonOrigin    [\",\"]: <%+.1f,%+.1f> (%+.9f,%+.9f deg)\n", r->origin[0] * kRadToArcsec,
                 r->origin[1] * kRadToArcsec, r->origin[0] * kRadToDeg, r->origin[1] * kRadToDeg);
    std::fprintf(fp, " LatLonExtension [\",\"]: <%.1f,%.1f> (%.9f,%.9f deg)\n", r->extension[0] * kRadToArcsec,
                 r->extension[1] * kRadToArcsec, r->extension[0] * kRadToDeg, r->extension[1] * kRadToDeg);
    std::fprintf(fp, " MeanShift    [\",\",m]: <%+6.3f ,%+6.3f ,%+7.2f >%s\n", r->mean_shift[0], r->mean_shift[1],
                 -r->mean_height_shift, suffix);
    for (int i = 0; i < 16; ++i) {
        const double* p = r->points[i];
        std::fprintf(fp, " P%02d Shift    [\",\",m]: <%+8.5f,%+8.5f,%+8.3f>", i + 1, p[0], p[1], p[2]);
        // Point markers here are -0.00768 (tolerance 0.000015) for the two horizontal parts and
        // 0.256 (tolerance 0.0005) for height.
        if (is_marker(p[0], -0.00768, 0.00003) || is_marker(p[1], -0.00768, 0.00003) || is_marker(p[2], 0.256, 0.001))
            std::fputs(" invalid! invalid!\n", fp);
        else
            std::fprintf(fp, "%s   (total:%+8.5f,%+8.5f,%+8.3f)\n", suffix, r->mean_shift[0] + p[0],
                         r->mean_shift[1] + p[1], -(r->mean_height_shift + p[2]));
    }
}

// Prints a scale factor k three ways: its excess over 0.993 in millionths, k itself, and its
// deviation from 1 in ppm. For k=0.9996 this gives <6600.00000>, 0.999600000 and -400.000ppm.
void print_scale(FILE* fp, const char* label, double k) {
    std::fprintf(fp, "%s<%.5f> (+0.993000=%.9f=>%.3fppm)\n", label, (k - 0.993) * 1e6, k, (k - 1.0) * 1e6);
}

}  // namespace

// Plate codes 0 to 16 have names, 17 to 31 are reserved, and anything else is illegal.
const char* RTCM_PlateName(int plate) {
    static const char* const kNames[] = {
        "unknown plate",   "AFRC - Africa",  "ANTA - Antarctica",    "ARAB - Arabia",       "AUST - Australia",
        "CARB - Caribbea", "COCO - Cococ",   "EURA - Eurasia",       "INDI - India",        "NOAM - North America",
        "NAZC - Nasca",    "PCFC - Pacific", "SOAM - South America", "JUFU - Juan de Fuca", "PHIL - Philippine",
        "RIVR - Rivera",   "SCOT - Scotia"};
    return table_text(kNames, 17, plate, "reserved", 31, "illegal plate number");
}

// Codes 4 to 15 are reserved; anything else outside 0..3 is illegal.
const char* RTCM_TrafoComputationName(int ind) {
    static const char* const kNames[] = {"standard 7P, lin.approximation", "standard 7P, strict formula",
                                         "Molodenski, abridged", "Molodenski-Badekas"};
    return table_text(kNames, 4, ind, "Reserved", 15, "illegal computation indicator");
}

// Only code 3 is reserved; 4 and above, and negatives, are illegal.
const char* RTCM_TrafoHeightName(int ind) {
    static const char* const kNames[] = {"Geometric height results", "Physical height results (from hTarget)",
                                         "Physical height results (from hSource)"};
    return table_text(kNames, 3, ind, "Reserved", 3, "illegal height indicator");
}

// There is no reserved range: codes 0 to 7 have texts and anything else is illegal.
const char* RTCM_TrafoQualityName(int ind) {
    static const char* const kNames[] = {"unknown quality", "<21mm",       "21..50mm",     "51..200mm",
                                         "201..500mm",      "501..2000mm", "2001..5000mm", ">5001mm"};
    return table_text(kNames, 8, ind, "", -1, "illegal quality indicator");
}

// Only code 3 is reserved; larger codes are illegal.
const char* RTCM_TrafoInterpolationName(int method) {
    static const char* const kNames[] = {"bi-linear", "bi-quadratic", "bi-spline"};
    return table_text(kNames, 3, method, "reserved", 3, "illegal method indicator");
}

// Codes 0 to 7 only, as for the transformation quality, but with finer bands at the low end.
const char* RTCM_TrafoResidualQualityName(int ind) {
    static const char* const kNames[] = {"unknown quality", "0..10mm",    "11..20mm",   "21..50mm",
                                         "51..100mm",       "101..200mm", "201..500mm", ">501mm"};
    return table_text(kNames, 8, ind, "", -1, "illegal quality indicator");
}

// Codes 12 to 63 are reserved.
const char* RTCM_ProjectionName(int type) {
    static const char* const kNames[] = {"unknown projection type",
                                         "TM - Transverse Mercator",
                                         "TMS - Transverse Mercator (South Oriented)",
                                         "LCC1SP - Lambert Conic Conformal (1 Standard Parallel)",
                                         "LCC2SP - Lambert Conic Conformal (2 Standard Parallels)",
                                         "LCCW - Lambert Conic Conformal (West Oriented)",
                                         "CS - Cassini-Soldner",
                                         "OM - Oblique Mercator",
                                         "OS - Oblique Stereographic",
                                         "MC - Mercator",
                                         "PS - Polar Stereographic",
                                         "DS - Double Stereographic"};
    return table_text(kNames, 12, type, "reserved", 63, "illegal projection type");
}

// Angles are held in radians and converted to arcseconds and degrees for display. Ellipsoid axes
// print as their offset from a round base value, followed by the full value.
void RTCM_PrintTrafo7P(FILE* fp, const RTCM_TRAFO7P* t, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - 7P Transformation Set");
    std::fprintf(fp, " SourceName              : <%s>\n", t->source_name);
    std::fprintf(fp, " TargetName              : <%s>\n", t->target_name);
    std::fprintf(fp, " SystemIdentNo         []: <%d>\n", t->sys_ident);
    // The mask prints as hex, then print_msg_list spells out its bits on the same line and ends
    // it.
    std::fprintf(fp, " InvolvedMessages      []: <0x%03x>", t->utilized_msgs);
    print_msg_list(fp, t->utilized_msgs);
    std::fprintf(fp, " PlateNumber           []: <%d> (\"%s\")\n", t->plate_number, RTCM_PlateName(t->plate_number));
    std::fprintf(fp, " ComputationIndicator  []: <%d> (%s)\n", t->computation_ind,
                 RTCM_TrafoComputationName(t->computation_ind));
    std::fprintf(fp, " HeightIndicator       []: <%d> (%s)\n", t->height_ind, RTCM_TrafoHeightName(t->height_ind));
    std::fprintf(fp, " Validity LatLonOrigin[\"]: <%+.0f,%+.0f> (%+.6f,%+.6f deg)\n", t->lat_origin * kRadToArcsec,
                 t->lon_origin * kRadToArcsec, t->lat_origin * kRadToDeg, t->lon_origin * kRadToDeg);
    std::fprintf(fp, " Validity LatLonExtens[\"]: <%.0f,%.0f> (%.6f,%.6f deg)\n", t->lat_extension * kRadToArcsec,
                 t->lon_extension * kRadToArcsec, t->lat_extension * kRadToDeg, t->lon_extension * kRadToDeg);
    // The rotation point is printed only for computation indicator 3, which
    // RTCM_TrafoComputationName names Molodenski-Badekas.
    if (t->computation_ind == 3)
        std::fprintf(fp, " RotPointXYZ          [m]: <%.3f,%.3f,%.3f>\n", t->rot_point[0], t->rot_point[1],
                     t->rot_point[2]);
    std::fprintf(fp, " Translations         [m]: <%.3f,%.3f,%.3f>\n", t->translation[0], t->translation[1],
                 t->translation[2]);
    std::fprintf(fp, " Rotations            [\"]: <%.5f,%.5f,%.5f>\n", t->rotation[0] * kRadToArcsec,
                 t->rotation[1] * kRadToArcsec, t->rotation[2] * kRadToArcsec);
    std::fprintf(fp, " Scale              [ppm]: <%.5f>\n", t->scale_ppm);
    // A major axis of 6378137.000 m prints as <8137.000>. Minor axes use a 6350 km base, so
    // 6356752.314 prints as <6752.314>.
    std::fprintf(fp, " SourceMajorAxis      [m]: <%9.3f> (+6370km=%.3fm)\n", t->source_major - 6370000.0,
                 t->source_major);
    std::fprintf(fp, " SourceMinorAxis      [m]: <%9.3f> (+6350km=%.3fm)\n", t->source_minor - 6350000.0,
                 t->source_minor);
    std::fprintf(fp, " TargetMajorAxis      [m]: <%9.3f> (+6370km=%.3fm)\n", t->target_major - 6370000.0,
                 t->target_major);
    std::fprintf(fp, " TargetMinorAxis      [m]: <%9.3f> (+6350km=%.3fm)\n", t->target_minor - 6350000.0,
                 t->target_minor);
    std::fprintf(fp, " HorizontQuality       []: <%d> (%s)\n", t->horiz_quality,
                 RTCM_TrafoQualityName(t->horiz_quality));
    std::fprintf(fp, " VerticalQuality       []: <%d> (%s)\n", t->vert_quality, RTCM_TrafoQualityName(t->vert_quality));
    std::fflush(fp);
}

// Prints translations, rotations and scale at epoch t0, followed by their yearly rates. Rotations
// and rotation rates are converted from radians to arcseconds.
void RTCM_PrintTrafo15P(FILE* fp, const RTCM_TRAFO15P* t, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - 15P Transformation Set");
    const double* tr = t->translation;
    const double* ro = t->rotation;
    const double* trr = t->translation_rate;
    const double* ror = t->rotation_rate;
    std::fprintf(fp, " SourceName                : <%s>\n", t->source_name);
    std::fprintf(fp, " TargetName                : <%s>\n", t->target_name);
    std::fprintf(fp, " SystemIdentNo           []: <%d>\n", t->sys_ident);
    std::fprintf(fp, " UtilizedMessages        []: <0x%03x>", t->utilized_msgs);
    print_msg_list(fp, t->utilized_msgs);
    // t0 is the MJD minus kMjdGpsEpoch, so MJD 51544 prints as <7300>. The MJD itself follows, and
    // print_ymd adds its calendar date and closes the parenthesis.
    std::fprintf(fp, " Epoch Source CRS t0 [days]: <%lu> (MJD:%ld =",
                 static_cast<unsigned long>(static_cast<long>(t->mjd) - kMjdGpsEpoch), static_cast<long>(t->mjd));
    print_ymd(fp, " %04d-%02d-%02d)\n", t->mjd);
    std::fprintf(fp, " Translations           [m]: <%+.3f,%+.3f,%+.3f>\n", tr[0], tr[1], tr[2]);
    std::fprintf(fp, " Rotations              [\"]: <%+.5f,%+.5f,%+.5f>\n", ro[0] * kRadToArcsec, ro[1] * kRadToArcsec,
                 ro[2] * kRadToArcsec);
    std::fprintf(fp, " Scale                [ppm]: <%+.5f>\n", t->scale_ppm);
    std::fprintf(fp, " TranslationRates    [m/yr]: <%+.5f,%+.5f,%+.5f>\n", trr[0], trr[1], trr[2]);
    std::fprintf(fp, " RotationRates       [\"/yr]: <%+.7f,%+.7f,%+.7f>\n", ror[0] * kRadToArcsec,
                 ror[1] * kRadToArcsec, ror[2] * kRadToArcsec);
    std::fprintf(fp, " ScaleRate         [ppm/yr]: <%+.7f>\n", t->scale_rate_ppm);
    std::fflush(fp);
}

void RTCM_PrintServiceCrs(FILE* fp, const RTCM_SERVICECRS* c, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - Service-CRS Transformation");
    std::fprintf(fp, " Service-CRS-Name        : <%s>\n", c->name);
    // A coordinate epoch of exactly 0.0 means the current epoch. Any other value prints in
    // hundredths of a year after 1900, so 2010.5 prints as <11050> (2010.50).
    if (c->coord_epoch == 0.0)
        std::fputs(" Coordinate Epoch        : <0>   (0=current epoch)\n", fp);
    else
        std::fprintf(fp, " Coordinate Epoch        : <%.0f>   (%07.2f)\n", (c->coord_epoch - 1900.0) * 100.0,
                     c->coord_epoch);
    std::fflush(fp);
}

void RTCM_PrintRtcmCrs(FILE* fp, const RTCM_RTCMCRS* c, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - RTCM-CRS Transformation");
    std::fprintf(fp, " RTCM-CRS-Name    : <%s>\n", c->name);
    // Any nonzero anchor is shown as plate-fixed.
    std::fprintf(fp, " Anchor           : <%d> (%s)\n", c->anchor, c->anchor == 0 ? "global" : "plate-fixed");
    std::fprintf(fp, " Plate number     : <%d> (%s)\n", c->plate_number, RTCM_PlateName(c->plate_number));
    std::fprintf(fp, " num_db_links     : <%d>\n", c->num_links);
    std::fputs(" Database link(s) :", fp);
    // At most RTCM_CRS_MAX_LINKS links print, even if num_links claims more, and each link is cut
    // to 32 characters.
    for (int i = 0; i < c->num_links && i < RTCM_CRS_MAX_LINKS; ++i) std::fprintf(fp, " <%.32s>", c->links[i]);
    std::fputc('\n', fp);
    std::fflush(fp);
}

void RTCM_PrintTrafoResiduals(FILE* fp, const RTCM_TRAFORES* r, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - Transformation Residual Set");
    std::fprintf(fp, " SystemIdentNo        : <%d>\n", r->sys_ident);
    // The MJD prints twice: as a number and, through print_ymd, as a date.
    std::fprintf(fp, " Modified Julian Day  : <%d>", static_cast<int>(r->mjd));
    print_ymd(fp, " (%4d-%02d-%02d)\n", r->mjd);
    std::fprintf(fp, " HorizontShiftInd     : <%d> (%s)\n", r->horiz_shift_ind, r->horiz_shift_ind ? "yes" : "no");
    std::fprintf(fp, " VerticalShiftInd     : <%d> (%s)\n", r->vert_shift_ind, r->vert_shift_ind ? "yes" : "no");
    std::fprintf(fp, " HorizontIntpMeth     : <%d> (%s)\n", r->horiz_interp,
                 RTCM_TrafoInterpolationName(r->horiz_interp));
    std::fprintf(fp, " VerticalIntpMeth     : <%d> (%s)\n", r->vert_interp,
                 RTCM_TrafoInterpolationName(r->vert_interp));
    std::fprintf(fp, " HorizontQuality      : <%d> (%s)\n", r->horiz_quality,
                 RTCM_TrafoResidualQualityName(r->horiz_quality));
    std::fprintf(fp, " VerticalQuality      : <%d> (%s)\n", r->vert_quality,
                 RTCM_TrafoResidualQualityName(r->vert_quality));
    // grid_kind 1 selects the plane layout; every other value takes the ellipsoidal layout.
    if (r->grid_kind == 1)
        print_plane_residuals(fp, r);
    else
        print_ellipsoidal_residuals(fp, r);
    std::fflush(fp);
}

void RTCM_PrintProjection(FILE* fp, const RTCM_PROJECTION* p, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - Projection Set");
    std::fprintf(fp, " SystemIdentNo         : <%d>\n", p->sys_ident);
    std::fprintf(fp, " ProjectionType        : <%d> (\"%s\")\n", p->type, RTCM_ProjectionName(p->type));
    // Type 4 (LCC2SP in RTCM_ProjectionName) has a false origin and two standard parallels,
    // instead of a natural origin and a scale.
    if (p->type == 4) {
        std::fprintf(fp, " Lat FalseOrigin  [deg]: <%.9f>\n", p->lat_false_origin * kRadToDeg);
        std::fprintf(fp, " Lon FalseOrigin  [deg]: <%.9f>\n", p->lon_false_origin * kRadToDeg);
        std::fprintf(fp, " Lat SP1          [deg]: <%.9f>\n", p->lat_sp1 * kRadToDeg);
        std::fprintf(fp, " Lat SP2          [deg]: <%.9f>\n", p->lat_sp2 * kRadToDeg);
        std::fprintf(fp, " E FalseOrigin      [m]: <%.3f>\n", p->easting);
        std::fprintf(fp, " N FalseOrigin      [m]: <%.3f>\n", p->northing);
    } else if (p->type == 7) {
        std::fprintf(fp, " Lat ProjCenter   [deg]: <%.9f>\n", p->lat_origin * kRadToDeg);
        std::fprintf(fp, " Lon ProjCenter   [deg]: <%.9f>\n", p->lon_origin * kRadToDeg);
        std::fprintf(fp, " rectification flag    : <%d>\n", p->rectification);
        std::fprintf(fp, " AzIL             [deg]: <%.9f>\n", p->azimuth * kRadToDeg);
        std::fprintf(fp, " DiffARSG         [deg]: <%.9f>\n", p->skew_angle * kRadToDeg);
        print_scale(fp, " Scale (AddSIL)   [ppm]: ", p->scale);
        std::fprintf(fp, " E ProjCenter       [m]: <%.3f>\n", p->easting_centre);
        std::fprintf(fp, " N ProjCenter       [m]: <%.3f>\n", p->northing_centre);
    } else {
        std::fprintf(fp, " Lat NatOrigin    [deg]: <%+14.9f>\n", p->lat_origin * kRadToDeg);
        std::fprintf(fp, " Lon NatOrigin    [deg]: <%+14.9f>\n", p->lon_origin * kRadToDeg);
        print_scale(fp, " Scale (AddSNO)   [ppm]: ", p->scale);
        std::fprintf(fp, " False Easting      [m]: <%.3f>\n", p->easting);
        std::fprintf(fp, " False Northing     [m]: <%.3f>\n", p->northing);
    }
    std::fflush(fp);
}

void RTCM_PrintLocalTrafo(FILE* fp, const RTCM_LOCALTRAFO* t, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - Local Transformation Set");
    std::fprintf(fp, " SystemIdentNo        : <%d>\n", t->sys_ident);
    std::fprintf(fp, " dNorthEast        [m]: <%.3lf,%.3lf>\n", t->north_shift, t->east_shift);
    std::fprintf(fp, " Rotation        [deg]: <%.8lf>\n", t->rotation * kRadToDeg);
    // Scale prints as a factor and as its ppm deviation from 1; a factor of 1.000002 gives
    // 2.00000.
    std::fprintf(fp, " Scale,SaclePPM[][ppm]: <%.9lf,%.5lf>\n", t->scale, (t->scale - 1.0) * 1e6);
    std::fflush(fp);
}

void RTCM_PrintDeltaTrafo(FILE* fp, const RTCM_DELTATRAFO* t, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "VURA3RE - DeltaTrafo Message");
    std::fprintf(fp, " ProviderId           :     <%d>\n", t->provider_id);
    std::fprintf(fp, " Flags                :     <0x%08x>\n", t->flags);
    // Position and deltas are held in radians; the position is shown in degrees and the deltas in
    // arcseconds.
    std::fprintf(fp, " LatLonH  [deg,deg,m] :     <%+.9f,%+.9f,%+.4f>\n", t->lat * kRadToDeg, t->lon * kRadToDeg,
                 t->height);
    std::fprintf(fp, " dLatLonH     [\",\",m] :     <%+.5f,%+.5f,%+.4f>\n", t->dlat * kRadToArcsec,
                 t->dlon * kRadToArcsec, t->dh);
    std::fflush(fp);
}

namespace {

// Decodes into a record of type R and prints it, or reports the failure.
template <typename R, typename Print>
void decode_print(FILE* fp, const uint8_t* frame, int msg, const char* header, const char* fallback,
                  int (*decode)(R*, const uint8_t*), Print print) {
    // The record starts value-initialised (zeroed) before the decoder fills it.
    R rec{};
    // On a decode error only the message number is reported and nothing of the record prints. This
    // path flushes by itself because the dispatcher returns straight after the call.
    if (decode(&rec, frame) != RTCM_OK) {
        std::fprintf(fp, "error decoding msg %4.4d\n", msg);
        std::fflush(fp);
        return;
    }
    // The header is passed as an argument to "%s", so percent signs in it are never read as
    // conversions. A null header is replaced by the fallback text.
    print(fp, &rec, "%s", header ? header : fallback);
}

// The sub-type field (with an escape: up to 24 bits from the number on) lies
// inside the stated payload, not in the CRC behind it.
bool sub_type_in_payload(const uint8_t* frame, int sub) {
    // Sub-types below 32 need a payload length of at least 2; larger ones need at least 3. For
    // example, a payload of 2 with sub-type 40 fails the check.
    const int n = RTCM_FrameLength(frame);
    return n >= 2 && (sub < 32 || n >= 3);
}

}  // namespace

// Picks a decoder and printer by message number; the time argument is not used. Some numbers share
// a pair (35 and 1302, 99 and 1300, 100 and 1301), and 1021/1022 differ only in their decoder.
void RTCM_PrintTrafo(FILE* fp, const uint8_t* frame, const char* header, double /*time*/) {
    const int msg = RTCM_PeekMsgNumber(frame);
    switch (msg) {
        case 35: return decode_print(fp, frame, msg, header, "0035", RTCM_1302_TO_RTCMCRS, RTCM_PrintRtcmCrs);
        case 99:
        case 1300: return decode_print(fp, frame, msg, header, "1300", RTCM_1300_TO_SERVICECRS, RTCM_PrintServiceCrs);
        case 100:
        case 1301: return decode_print(fp, frame, msg, header, "1301", RTCM_1301_TO_TRAFO15P, RTCM_PrintTrafo15P);
        case 1302: return decode_print(fp, frame, msg, header, "1302", RTCM_1302_TO_RTCMCRS, RTCM_PrintRtcmCrs);
        case 1021: return decode_print(fp, frame, msg, header, "1021", RTCM_1021_TO_TRAFO7P, RTCM_PrintTrafo7P);
        case 1022: return decode_print(fp, frame, msg, header, "1022", RTCM_1022_TO_TRAFO7P, RTCM_PrintTrafo7P);
        case 1023: return decode_print(fp, frame, msg, header, "1023", RTCM_1023_TO_TRAFORES, RTCM_PrintTrafoResiduals);
        case 1024: return decode_print(fp, frame, msg, header, "1024", RTCM_1024_TO_TRAFORES, RTCM_PrintTrafoResiduals);
        case 1025: return decode_print(fp, frame, msg, header, "1025", RTCM_1025_TO_PROJECTION, RTCM_PrintProjection);
        case 1026: return decode_print(fp, frame, msg, header, "1026", RTCM_1026_TO_PROJECTION, RTCM_PrintProjection);
        case 1027: return decode_print(fp, frame, msg, header, "1027", RTCM_1027_TO_PROJECTION, RTCM_PrintProjection);
        case 1028: return decode_print(fp, frame, msg, header, "1028", RTCM_1028_TO_LOCALTRAFO, RTCM_PrintLocalTrafo);
        case 4090: {
            int sub = 0;
            // The sub-type lookup must succeed and the field must lie inside the payload before
            // the sub-type is used.
            if (RTCM_Get4090SubType(frame, &sub) != RTCM_OK || !sub_type_in_payload(frame, sub)) {
                std::fprintf(fp, "cannot determine msg %4.4d subtype\n", msg);
            } else if (sub != 1) {
                std::fprintf(fp, "cannot print non trafo msg %4.4d.%d\n", msg, sub);
            } else {
                return decode_print(fp, frame, msg, header, "4092.1", RTCM_4090_1_TO_DELTATRAFO, RTCM_PrintDeltaTrafo);
            }
            break;
        }
        default: std::fprintf(fp, "cannot print non trafo msg %4.4d\n", msg); break;
    }
    // Reached only on the error and unknown-message paths; the successful cases return from
    // decode_print, whose printers flush.
    std::fflush(fp);
}
