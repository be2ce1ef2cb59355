// Text listings of the broadcast records of the seven systems.
#include "ephemeris/kx_eph_print.h"

#include <cstdio>
#include <cstdlib>

#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_listing_text.h"
#include "kx_eph_methods.h"
#include "kx_eph_print_slots.h"

namespace {

// Builds plain-text listings of one ephemeris record per call, one labelled line per field, for
// the seven broadcast record types and for almanac and Tchebycheff sets. A per-system writer fills
// a kx_eph_listing::Text, which writes into a caller-owned or freshly allocated char buffer. Each
// record kind has three entry points: a buffer form, a stream form that writes the finished buffer
// to a FILE, and a path form that appends to a named file. These forms are collected into
// EphListingSlots tables: one entry per system index, plus single tables for almanac, Tchebycheff
// and precise sets.
constexpr double kPi = 3.141592653589793;
// Degrees per radian; used only by the BeiDou listing, which shows angles in degrees, radians and
// semicircles.
constexpr double kDeg = 57.29577951308232;

using kx_eph_listing::Text;

// Passes the caption through kx_eph_listing::caption_text, so every header prints the caption in
// one shared form.
const char* cap(const char* c) { return kx_eph_listing::caption_text(c); }

// Prints a time of day in seconds, then the same value as hh:mm:ss after a 26-space gap so it
// lines up with the wide numeric columns.
void clock_time(Text& t, const char* label, int32_t v) {
    // Folds any value, including a negative one, into 0..86399 before it is split. Example: v =
    // -3600 gives ((-3600 % 86400) + 86400) % 86400 = 82800, printed as 23:00:00; v = 90000 gives
    // 3600, printed as 01:00:00.
    const long s = ((long(v) % 86400) + 86400) % 86400;
    t.put(" %s: %ld [s] %26s%02d:%02d:%02d\n", label, long(v), "", int(s / 3600), int(s / 60 % 60), int(s % 60));
}

// GPS listing. Doubles use %26.17e. Angles and angular rates are printed in radians and again as
// semicircles, obtained by dividing by kPi.
void list_gps(Text& t, const GPS_KXEPH* e, const char* c) {
    t.put("GPS D/NAV Ephemeris: <%s>\n", cap(c));
    t.put(" PRN    : G%02ld\n", long(e->PRN));
    t.put(" WEEK   : %ld\n", long(e->WEEK));
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    // Turns WEEK and TOW into calendar fields for the ToW line. The seconds are printed with no
    // decimals, so a fractional second is rounded by printf.
    gps_to_ymdhms(e->WEEK, e->TOW, &y, &mo, &d, &h, &mi, &s);
    t.put(" ToW    : %ld [s] %26s%04d-%02d-%02d %02d:%02d:%02.0f\n", long(e->TOW), "", int(y), int(mo), int(d), int(h),
          int(mi), s);
    t.put(" TGD    : %26.17e [s]\n", e->TGD);
    t.put(" IODC   : %ld\n", long(e->IODC));
    clock_time(t, "T0C    ", e->T0C);
    t.put(" AF2    : %26.17e [s/s/s]\n", e->AF2);
    t.put(" AF1    : %26.17e [s/s]\n", e->AF1);
    t.put(" AF0    : %26.17e [s]\n", e->AF0);
    t.put(" IODE   : %ld\n", long(e->IODE));
    // Semicircle column example: DN = 4.7e-9 rad/s is printed as about 1.496e-9 sc/s.
    t.put(" DN     : %26.17e [rad/s] %26.17e [sc/s]\n", e->DN, e->DN / kPi);
    t.put(" M0     : %26.17e [rad]   %26.17e [sc]\n", e->M0, e->M0 / kPi);
    t.put(" E      : %26.17e [-]\n", e->E);
    t.put(" ROOTA  : %26.17e [sqrt(m)]\n", e->ROOTA);
    clock_time(t, "T0E    ", e->T0E);
    t.put(" CIC    : %26.17e [rad]\n", e->CIC);
    t.put(" CRC    : %26.17e [m]\n", e->CRC);
    t.put(" CIS    : %26.17e [rad]\n", e->CIS);
    t.put(" CRS    : %26.17e [m]\n", e->CRS);
    t.put(" CUC    : %26.17e [rad]\n", e->CUC);
    t.put(" CUS    : %26.17e [rad]\n", e->CUS);
    t.put(" OMEGA0 : %26.17e [rad]   %26.17e [sc]\n", e->OMEGA0, e->OMEGA0 / kPi);
    t.put(" OMEGA  : %26.17e [rad]   %26.17e [sc]\n", e->OMEGA, e->OMEGA / kPi);
    t.put(" I0     : %26.17e [rad]   %26.17e [sc]\n", e->I0, e->I0 / kPi);
    t.put(" OMEGA. : %26.17e [rad/s] %26.17e [sc/s]\n", e->OMEGADOT, e->OMEGADOT / kPi);
    t.put(" IDOT   : %26.17e [rad/s] %26.17e [sc/s]\n", e->IDOT, e->IDOT / kPi);
    // URA is printed as the raw index, with the DURA value in metres to three decimals beside it.
    t.put(" URA    : %ld [-]        (DURA: %.3fm)\n", long(e->URA), e->DURA);
    t.put(" HEALTH : %ld [-]\n", long(e->HEALTH));
    t.put(" FIT    : %ld [-]\n", long(e->FIT));
    t.put(" CODE_L2: %ld [-]\n", long(e->CODE_L2));
    t.put(" L2PDATA: %ld [-]\n", long(e->L2PDATA));
}

// GLONASS listing. Position, velocity and acceleration are in kilometres. The GPS week and time
// fields are shown next to the native day number and time marks.
void list_glo(Text& t, const GLO_KXEPH* e, const char* c) {
    t.put("GLONASS Ephemeris: <%s>\n", cap(c));
    t.put(" GLO SLOT   : R%02ld\n", long(e->SV_NUMBER));
    t.put(" SV-Type    : %d (1=GLONASS-M)\n", int(e->MODIFICATION));
    t.put(" FREQ_NUMBER: %ld [-7...13]\n", long(e->FREQ_NUMBER));
    t.put(" DAY_NUMBER : %ld\n", long(e->DAY_NUMBER));
    t.put(" T_K        : %ld       [s]\n", long(e->T_K));
    t.put(" T_B        : %ld       [s]\n", long(e->T_B));
    t.put(" GPS-WEEK   : %ld\n", long(e->WEEK));
    t.put(" GPS-ToW    : %ld\n", long(e->TOEC));
    t.put(" HEALTH_BITS: %ld\n", long(e->HEALTH_BITS));
    t.put(" HEALTH_2   : %ld\n", long(e->HEALTH2));
    t.put(" FLAG P     : %ld\n", long(e->FLAG_P));
    t.put(" FLAG P1    : %ld\n", long(e->FLAG_P1));
    t.put(" FLAG P2    : %ld\n", long(e->FLAG_P2));
    t.put(" FLAG P3    : %ld\n", long(e->FLAG_P3));
    t.put(" FLAG P4    : %ld\n", long(e->FLAG_P4));
    t.put(" FT         : %ld (%.0fm)\n", long(e->FT), e->DFT);
    t.put(" MODIFICAT. : %ld\n", long(e->MODIFICATION));
    t.put(" GAMMA      : %26.17e [s/s]\n", e->GAMMA);
    t.put(" TAU        : %26.17e [s]\n", e->TAU);
    t.put(" DELTA_TAU  : %26.17e [s]\n", e->DELTA_TAU);
    t.put(" AGE        : %ld [d]\n", long(e->AGE));
    t.put(" X          : %26.17e [km]\n", e->X);
    t.put(" Y          : %26.17e [km]\n", e->Y);
    t.put(" Z          : %26.17e [km]\n", e->Z);
    t.put(" XDOT       : %26.17e [km/s]\n", e->XDOT);
    t.put(" YDOT       : %26.17e [km/s]\n", e->YDOT);
    t.put(" ZDOT       : %26.17e [km/s]\n", e->ZDOT);
    t.put(" XDOTDOT    : %26.17e [km/s**2]\n", e->XDOTDOT);
    t.put(" YDOTDOT    : %26.17e [km/s**2]\n", e->YDOTDOT);
    t.put(" ZDOTDOT    : %26.17e [km/s**2]\n", e->ZDOTDOT);
    t.put(" DT_UTC/TauC: %26.17e [s]\n", e->DT_UTC_GLO);
    t.put(" N4YEAR     : %d\n", int(e->N4YEAR));
    // Each IODE variant is printed in decimal, left-aligned in 3 columns, and in two-digit hex.
    // The hex uses the value converted to unsigned.
    t.put(" IODE       : %-3ld (%02x)\n", long(e->IODE), unsigned(e->IODE));
    t.put(" IODE(2.1)  : %-3ld (%02x)\n", long(e->IODE_RTCM21), unsigned(e->IODE_RTCM21));
    t.put(" IODE(2.2)  : %-3ld (%02x)\n", long(e->IODE_RTCM22), unsigned(e->IODE_RTCM22));
    t.put(" IODE(2.3)  : %-3ld (%02x)\n", long(e->IODE_RTCM23), unsigned(e->IODE_RTCM23));
    t.put(" IODE(Tallwick): %ld\n", long(e->IODE_TALLWICK));
}

// Clock lines of the Galileo and BeiDou listings.
template <typename R>
void wide_clock_lines(Text& t, const R* e) {
    // The space flag in "% ld" and "% e" reserves a sign column, so positive and negative values
    // line up.
    t.put(" T0C     : % ld [s]\n", long(e->T0C));
    t.put(" AF2     : % e [s/s/s]\n", e->AF2);
    t.put(" AF1     : % e [s/s]\n", e->AF1);
    t.put(" AF0     : % e [s]\n", e->AF0);
}

// Galileo listing. The data source type decides whether the header says I/NAV or F/NAV, and which
// signal health lines follow the raw HEALTH value.
void list_gal(Text& t, const GAL_KXEPH* e, const char* c) {
    // Type 0 maps to "I" and type 1 to "F". Any other value gives "?" and suppresses the
    // per-signal health lines below.
    const int kind = kx_eph_gal_data_source_type(e->DATA_SOURCE);
    const char* k = kind == 0 ? "I" : kind == 1 ? "F" : "?";
    t.put("GALILEO Ephemeris (%s/NAV): <%s>\n", k, cap(c));
    t.put(" PRN     : E%02ld\n", long(e->PRN));
    t.put(" WEEK    : % ld\n", long(e->WEEK));
    t.put(" ToW     : % ld [s]\n", long(e->TOW));
    t.put(" BGD5AE1 : % e\n", e->BGD5AE1);
    t.put(" BGD5BE1 : % e\n", e->BGD5BE1);
    t.put(" IODNAV  : % ld\n", long(e->IODNAV));
    wide_clock_lines(t, e);
    t.put(" DN      : % e [rad/s] % e [sc/s]\n", e->DN, e->DN / kPi);
    t.put(" M0      : % e [rad]   % e [sc]\n", e->M0, e->M0 / kPi);
    t.put(" E       : % e [-]\n", e->E);
    t.put(" ROOTA   : % e [m^0.5]\n", e->ROOTA);
    t.put(" T0E     : % ld [s]\n", long(e->T0E));
    t.put(" CIC     : % e [rad]\n", e->CIC);
    t.put(" CRC     : % e [m]\n", e->CRC);
    t.put(" CIS     : % e [rad]\n", e->CIS);
    t.put(" CRS     : % e [m]\n", e->CRS);
    t.put(" CUC     : % e [rad]\n", e->CUC);
    t.put(" CUS     : % e [rad]\n", e->CUS);
    t.put(" OMEGA0  : % e [rad]   % e [sc]\n", e->OMEGA0, e->OMEGA0 / kPi);
    t.put(" omega   : % e [rad]   % e [sc]\n", e->OMEGA, e->OMEGA / kPi);
    t.put(" I0      : % e [rad]   % e [sc]\n", e->I0, e->I0 / kPi);
    t.put(" OMEGADOT: % e [rad/s] % e [sc/s]\n", e->OMEGADOT, e->OMEGADOT / kPi);
    t.put(" IDOT    : % e [rad/s] % e [sc/s]\n", e->IDOT, e->IDOT / kPi);
    // HEALTH is shown in decimal and in hex with a 0x prefix.
    t.put(" HEALTH  : % ld (%#02lx)\n", long(e->HEALTH), static_cast<unsigned long>(e->HEALTH));
    // Each signal's two-bit health status in full (1 is "out of service").
    const long h = e->HEALTH;
    // I/NAV bit layout used here: E1B status in bits 0-1 and its validity in bit 2; E5B status in
    // bits 6-7 and validity in bit 8. Example: h = 0x41 prints E1B 1/0 and E5B 1/0.
    if (kind == 0) {
        t.put(" H/DV E1B:  %ld/%ld\n", h & 3, (h >> 2) & 1);
        t.put(" H/DV E5B:  %ld/%ld\n", (h >> 6) & 3, (h >> 8) & 1);
    } else if (kind == 1) {
        // F/NAV uses only E5A: status in bits 3-4 and validity in bit 5. Example: h = 0x18 prints
        // 3/0.
        t.put(" H/DV E5A:  %ld/%ld\n", (h >> 3) & 3, (h >> 5) & 1);
    }
    t.put(" SISA    : % ld [-]                     (DSISA: %.3fm)\n", long(e->SISA), e->DSISA);
    // The data source is printed in hex, together with the same I/F/? letter as the header.
    t.put(" data_src: %#03x [-] (%s/NAV)\n", unsigned(e->DATA_SOURCE), k);
}

// SBAS listing. Unlike the GLONASS listing, its state vector is in metres.
void list_sbas(Text& t, const SBAS_KXEPH* e, const char* c) {
    t.put("SBAS Ephemeris: <%s>\n", cap(c));
    t.put(" PRN     : S%03ld\n", long(e->PRN));
    t.put(" WEEK    : % ld\n", long(e->WEEK));
    t.put(" DOW     : % ld\n", long(e->DOW));
    t.put(" T0      : % ld [s]\n", long(e->T0));
    t.put(" IODN    : % ld [-]\n", long(e->IODN));
    t.put(" ToW     : % ld [s]\n", long(e->TOW));
    t.put(" AF1     : % e [s/s]\n", e->AF1);
    t.put(" AF0     : % e [s]\n", e->AF0);
    t.put(" URA     : %ld [-]  (DURA: %.3fm)\n", long(e->URA), e->DURA);
    t.put(" HEALTH  : %ld [-]\n", long(e->HEALTH));
    t.put(" X       : % e [m]\n", e->X);
    t.put(" Y       : % e [m]\n", e->Y);
    t.put(" Z       : % e [m]\n", e->Z);
    t.put(" XDot    : % e [m/s]\n", e->XDOT);
    t.put(" YDot    : % e [m/s]\n", e->YDOT);
    t.put(" ZDot    : % e [m/s]\n", e->ZDOT);
    t.put(" XDotDot : % e [m/s/s]\n", e->XDOTDOT);
    t.put(" YDotDot : % e [m/s/s]\n", e->YDOTDOT);
    t.put(" ZDotDot : % e [m/s/s]\n", e->ZDOTDOT);
}

// The Kepler lines shared by the QZSS and NavIC listings.
template <typename R>
void kepler_lines(Text& t, const R* e) {
    // Shared Kepler rows. They need a record type with the same field names as QZSS and IRNSS;
    // each angle gets a radian and a semicircle column.
    t.put(" DN    : %26.17e [rad]   %26.17e [sc]\n", e->DN, e->DN / kPi);
    t.put(" M0    : %26.17e [rad]   %26.17e [sc]\n", e->M0, e->M0 / kPi);
    t.put(" E     : %26.17e [-]\n", e->E);
    t.put(" ROOTA : %26.17e [m^0.5]\n", e->ROOTA);
    t.put(" T0E   : %ld [s]\n", long(e->T0E));
    t.put(" CIC   : %26.17e [rad]\n", e->CIC);
    t.put(" CRC   : %26.17e [m]\n", e->CRC);
    t.put(" CIS   : %26.17e [rad]\n", e->CIS);
    t.put(" CRS   : %26.17e [m]\n", e->CRS);
    t.put(" CUC   : %26.17e [rad]\n", e->CUC);
    t.put(" CUS   : %26.17e [rad]\n", e->CUS);
    t.put(" OMEGA0: %26.17e [rad]   %26.17e [sc]\n", e->OMEGA0, e->OMEGA0 / kPi);
    t.put(" OMEGA : %26.17e [rad]   %26.17e [sc]\n", e->OMEGA, e->OMEGA / kPi);
    t.put(" I0    : %26.17e [rad]   %26.17e [sc]\n", e->I0, e->I0 / kPi);
    t.put(" OMEGA.: %26.17e [rad/s] %26.17e [sc/s]\n", e->OMEGADOT, e->OMEGADOT / kPi);
    t.put(" IDOT  : %26.17e [rad/s] %26.17e [sc/s]\n", e->IDOT, e->IDOT / kPi);
    t.put(" URA   : %ld [-]       (DURA: %.3fm)\n", long(e->URA), e->DURA);
}

// Week to Kepler lines of the QZSS and NavIC listings; the two issue-of-data
// lines carry each system's own labels.
template <typename R>
void orbit_body(Text& t, const R* e, const char* clock_iod, long clock_iod_value, const char* orbit_iod,
                long orbit_iod_value) {
    // Common body for QZSS and IRNSS. The two issue-of-data labels and values come from the
    // caller, so each system can supply its own fields.
    t.put(" WEEK  : %ld\n", long(e->WEEK));
    t.put(" ToW   : %ld [s]\n", long(e->TOW));
    t.put(" TGD   : %26.17e\n", e->TGD);
    t.put(" %s: %ld\n", clock_iod, clock_iod_value);
    t.put(" T0C   : %ld [s]\n", long(e->T0C));
    t.put(" AF2   : %26.17e [s/s/s]\n", e->AF2);
    t.put(" AF1   : %26.17e [s/s]\n", e->AF1);
    t.put(" AF0   : %26.17e [s]\n", e->AF0);
    t.put(" %s: %ld [-]\n", orbit_iod, orbit_iod_value);
    kepler_lines(t, e);
}

void list_qzss(Text& t, const QZSS_KXEPH* e, const char* c) {
    t.put("QZSS Ephemeris: <%s>\n", cap(c));
    // The PRN is shown as a three-digit number and as its offset from 192. Example: PRN 193 prints
    // "J193 (J01)".
    t.put(" PRN   : J%03ld (J%02d)\n", long(e->PRN), int(e->PRN - 192));
    orbit_body(t, e, "IODC  ", long(e->IODC), "IODE  ", long(e->IODE));
    t.put(" HEALTH: %ld\n", long(e->HEALTH));
    t.put(" FIT   : %ld\n", long(e->FIT));
}

void list_irnss(Text& t, const IRNSS_KXEPH* e, const char* c) {
    t.put("IRNSS Ephemeris: <%s>\n", cap(c));
    t.put(" PRN   : I%02ld\n", long(e->PRN));
    // Both issue-of-data lines carry the IODEC label. The clock one comes from IODEC_C and the
    // orbit one from IODEC.
    orbit_body(t, e, "IODEC ", long(e->IODEC_C), "IODEC ", long(e->IODEC));
    t.put(" L5_FLG: %ld\n", long(e->L5FLAG));
    t.put(" S_FLAG: %ld\n", long(e->SFLAG));
}

// BeiDou listing. Angles and rates appear in degrees (times kDeg), radians and semicircles;
// harmonic corrections appear in degrees and radians only.
void list_bds(Text& t, const BDS_KXEPH* e, const char* c) {
    t.put("Beidou Ephemeris: <%s>\n", cap(c));
    t.put(" PRN     : C%02ld\n", long(e->PRN));
    t.put(" WEEK    : % ld [w]\n", long(e->WEEK));
    t.put(" ToW     : % ld [s]\n", long(e->TOW));
    t.put(" TGD1    : % e [s]\n", e->TGD1);
    t.put(" TGD2    : % e [s]\n", e->TGD2);
    t.put(" AODC    : % ld [h]\n", long(e->AODC));
    t.put(" AODE    : % ld [h]\n", long(e->AODE));
    wide_clock_lines(t, e);
    // Example: DN = 1e-9 rad/s prints about 5.73e-8 deg/s, 1e-9 rad/s and 3.18e-10 sc/s.
    t.put(" DN      : % e [deg/s] % e [rad/s]  % e [sc/s]\n", e->DN * kDeg, e->DN, e->DN / kPi);
    t.put(" M0      : % e [deg]   % e [rad]    % e [sc]\n", e->M0 * kDeg, e->M0, e->M0 / kPi);
    t.put(" E       : % e [-]\n", e->E);
    t.put(" ROOTA   : % e [m**1/2]\n", e->ROOTA);
    t.put(" T0E     : % ld [s]\n", long(e->T0E));
    t.put(" CIC     : % e [deg]   % e [rad]\n", e->CIC * kDeg, e->CIC);
    t.put(" CRC     : % e [m]\n", e->CRC);
    t.put(" CIS     : % e [deg]   % e [rad]\n", e->CIS * kDeg, e->CIS);
    t.put(" CRS     : % e [m]\n", e->CRS);
    t.put(" CUC     : % e [deg]   % e [rad]\n", e->CUC * kDeg, e->CUC);
    t.put(" CUS     : % e [deg]   % e [rad]\n", e->CUS * kDeg, e->CUS);
    t.put(" OMEGA0  : % e [deg]   % e [rad]    % e [sc]\n", e->OMEGA0 * kDeg, e->OMEGA0, e->OMEGA0 / kPi);
    t.put(" omega   : % e [deg]   % e [rad]    % e [sc]\n", e->OMEGA * kDeg, e->OMEGA, e->OMEGA / kPi);
    t.put(" I0      : % e [deg]   % e [rad]    % e [sc]\n", e->I0 * kDeg, e->I0, e->I0 / kPi);
    t.put(" OMEGADOT: % e [deg/s] % e [rad/s]  % e [sc/s]\n", e->OMEGADOT * kDeg, e->OMEGADOT, e->OMEGADOT / kPi);
    t.put(" IDOT    : % e [deg/s] % e [rad/s]  % e [sc/s]\n", e->IDOT * kDeg, e->IDOT, e->IDOT / kPi);
    t.put(" HEALTH  : % ld [-]\n", long(e->HEALTH));
    t.put(" URA     : % ld [-]         (DURA: %.3fm)\n", long(e->URA), e->DURA);
    t.put(" FIT_LEN : % .0f [s]\n", e->FIT_LENGTH);
}

// Chooses the writer by system number and casts rec to that system's record type. Any value not
// matched falls to the IRNSS writer, so callers must check the range first, as
// kx_eph_print_set_gnss does.
void list(Text& t, int gnss, const void* rec, const char* c) {
    switch (gnss) {
        case GNSS_SYS_GPS: list_gps(t, static_cast<const GPS_KXEPH*>(rec), c); break;
        case GNSS_SYS_GLO: list_glo(t, static_cast<const GLO_KXEPH*>(rec), c); break;
        case GNSS_SYS_GAL: list_gal(t, static_cast<const GAL_KXEPH*>(rec), c); break;
        case GNSS_SYS_SBAS: list_sbas(t, static_cast<const SBAS_KXEPH*>(rec), c); break;
        case GNSS_SYS_QZSS: list_qzss(t, static_cast<const QZSS_KXEPH*>(rec), c); break;
        case GNSS_SYS_BDS: list_bds(t, static_cast<const BDS_KXEPH*>(rec), c); break;
        default: list_irnss(t, static_cast<const IRNSS_KXEPH*>(rec), c); break;
    }
}

// These wrappers fix the system number G at compile time, giving plain function pointers with the
// slot signatures.
template <int G>
int print_set(char** buf, int* len, const void* rec, const char* caption) {
    return kx_eph_print_set_gnss(buf, len, G, rec, caption);
}
template <int G>
int fprint_set(FILE* f, const void* rec, const char* caption) {
    return kx_eph_fprint_set_gnss(f, G, rec, caption);
}
template <int G>
int print_set_path(const char* path, const void* rec, const char* caption) {
    return kx_eph_print_set_path_gnss(path, G, rec, caption);
}

// Binds one system index into the three slot forms.
template <int G>
constexpr EphListingSlots slots() {
    return {print_set<G>, fprint_set<G>, print_set_path<G>};
}

}  // namespace

// Indexed by system number. Entry G forwards to the generic functions below with gnss = G.
const EphListingSlots kEphBroadcastListings[GNSS_SYS_COUNT] = {
    slots<0>(), slots<1>(), slots<2>(), slots<3>(), slots<4>(), slots<5>(), slots<6>(),
};

// Writes the listing of rec for system gnss into *buf and stores its length in *len when len is
// given. If *buf is null, a KX_EPH_LISTING_SIZE block is allocated with malloc, and the caller
// must free it.
int kx_eph_print_set_gnss(char** buf, int* len, int gnss, const void* rec, const char* caption) {
    if (gnss < 0 || gnss >= GNSS_SYS_COUNT) return KX_EPH_BAD_GNSS;
    if (!buf || !rec) return KX_EPH_NO_MEMORY;
    // A caller buffer is rejected only when its stated size is below KX_EPH_LISTING_SIZE. A buffer
    // passed without len is assumed large enough.
    if (*buf && len && *len < KX_EPH_LISTING_SIZE) return KX_EPH_NO_MEMORY;
    if (!*buf) {
        *buf = static_cast<char*>(std::malloc(KX_EPH_LISTING_SIZE));
        if (!*buf) return KX_EPH_NO_MEMORY;
    }
    Text t{*buf};
    // Clears the buffer first, so the result is a valid empty string even if the writer adds
    // nothing.
    t.buf[0] = 0;
    list(t, gnss, rec, caption);
    if (len) *len = t.len;
    return 0;
}

// Always builds into a fresh allocation, because buf starts null, and frees it after writing. On
// error nothing is written and the error code is returned.
int kx_eph_fprint_set_gnss(FILE* f, int gnss, const void* rec, const char* caption) {
    char* buf = nullptr;
    int len = 0;
    const int rc = kx_eph_print_set_gnss(&buf, &len, gnss, rec, caption);
    // A null stream is accepted: the text is built and discarded, and 0 is still returned.
    if (rc == 0 && f) std::fwrite(buf, 1, static_cast<size_t>(len), f);
    std::free(buf);
    return rc;
}

int kx_eph_print_set_path_gnss(const char* path, int gnss, const void* rec, const char* caption) {
    // Opens the file in append text mode for each call, so listings accumulate. A null path and a
    // failed open both return KX_EPH_LISTING_FILE.
    FILE* f = path ? std::fopen(path, "at") : nullptr;
    if (!f) return KX_EPH_LISTING_FILE;
    const int rc = kx_eph_fprint_set_gnss(f, gnss, rec, caption);
    std::fclose(f);
    return rc;
}

namespace {

// Radians to degrees for the almanac listing.
constexpr double kRadToDeg = 180.0 / 3.141592653589793;

// Buffer checks shared by the almanac and Tchebycheff listings.
int own_buffer(char** buf, const int* len, const void* rec) {
    // Same buffer rules as kx_eph_print_set_gnss, without the system check. It returns 0 with *buf
    // usable, or KX_EPH_NO_MEMORY.
    if (!buf || !rec) return KX_EPH_NO_MEMORY;
    if (*buf && len && *len < KX_EPH_LISTING_SIZE) return KX_EPH_NO_MEMORY;
    if (!*buf) *buf = static_cast<char*>(std::malloc(KX_EPH_LISTING_SIZE));
    return *buf ? 0 : KX_EPH_NO_MEMORY;
}

// Almanac listing. Angles are converted from radians to degrees with six decimals; the system
// letter comes from the record itself.
void list_almanac(Text& t, const Eph_Almanac* a, const char* c) {
    t.put("TLW Almanac: <%s>\n", cap(c));
    t.put("PRN   : %c%2.2ld\n", a->sys_letter, long(a->prn));
    t.put("WEEK  : %ld\n", long(a->week));
    t.put("TIME  : %.1lf\n", a->time);
    t.put("A     : %.3lf\n", a->a);
    t.put("e     : %.6lf\n", a->e);
    t.put("Omega0: %.6lf\n", a->node * kRadToDeg);
    t.put("i     : %.6lf\n", a->i * kRadToDeg);
    t.put("Omega : %.6lf\n", a->omega * kRadToDeg);
    t.put("M0    : %.6lf\n", a->M * kRadToDeg);
    // The node rate is converted to degrees and then scaled by 1000. Example: 1e-8 rad/s prints
    // 0.000573.
    t.put("Omegad: %.6lf\n", a->node_rate * kRadToDeg * 1000.0);
    t.put("WEEK0 : %ld\n", long(a->node_week));
    t.put("TIME0 : %.1lf\n", a->node_time);
    t.put("Lon0  : %.6lf\n", a->node_lon * kRadToDeg);
    t.put("dLon0 : %.6lf\n", a->node_shift * kRadToDeg);
    t.put("d_t_0 : %.1lf\n", a->period);
}

// Maps the set's system letter, in either case, to a name for the header. A space counts as GPS;
// anything unknown gives "GNSS".
const char* tcb_system_name(char sys) {
    switch (sys) {
        case 'G':
        case 'g':
        case ' ': return "GPS";
        case 'R':
        case 'r': return "GLONASS";
        case 'E':
        case 'e': return "GALILEO";
        case 'S':
        case 's': return "SBAS";
        case 'J':
        case 'j': return "QZSS";
        case 'C':
        case 'c': return "BDS";
        case 'I':
        case 'i': return "IRNSS";
        default: return "GNSS";
    }
}

// Number of coefficients from first that lie inside the set's layout, at most
// wanted: the orders come from outside and may exceed the kind's arrays.
int coefs_in_layout(const Eph_TcbSet* s, const double* first, long wanted) {
    // A null pointer or a non-positive count gives 0 coefficients. This is how an order of -1
    // prints no rows.
    if (!first || wanted <= 0) return 0;
    const auto* end = reinterpret_cast<const char*>(s) + kx_eph_tcb_size(s->KIND);
    // Counts whole doubles between first and the end of the layout for KIND. Example: 40 bytes
    // left gives room = 5, so wanted = 8 is cut to 5. A first pointer past the end gives a
    // negative room, which is clamped to 0.
    const long room = (end - reinterpret_cast<const char*>(first)) / long(sizeof(double));
    return int(wanted < room ? wanted : (room > 0 ? room : 0));
}

// Tchebycheff listing. Header fields come first, then the clock coefficients in nanoseconds, then
// one row per orbit coefficient with the X, Y and Z values side by side.
void list_tcb(Text& t, const Eph_TcbSet* s, const char* c) {
    t.put("Tchebycheff %s Ephemeris Representation: <%s>\n", tcb_system_name(s->SYS), cap(c));
    t.put(" PRN        : %c%2.2ld\n", s->SYS, long(s->PRN));
    t.put(" WEEK       : %ld\n", long(s->WEEK));
    t.put(" TIME       : %.3lf\n", s->TIME);
    t.put(" FREQ_NUMBER: %ld [-7...13]\n", long(s->FREQ_NUMBER));
    t.put(" HAS_CLOCK  : %ld\n", long(s->FLAGS & 1));
    t.put(" Orbit Order: %ld\n", long(s->ORBIT_ORDER));
    t.put(" Clock Order: %ld\n", long(s->CLOCK_ORDER));
    t.put(" IODE       : %ld\n", long(s->IODE));
    t.put(" IODC       : %ld\n", long(s->IODC));
    t.put(" IODS       : %ld\n", long(s->IODS));
    t.put(" T_SPAN     : %.3lf\n", s->T_SPAN);
    t.put(" T_OVERLAP  : %.3lf\n", s->T_OVERLAP);
    t.put(" S_CLOCK[ns]: %.5lf\n", s->S_CLOCK * 1e9);
    t.put(" S_X    [m] : %.5lf\n", s->S_X);
    t.put(" S_Y    [m] : %.5lf\n", s->S_Y);
    t.put(" S_Z    [m] : %.5lf\n", s->S_Z);
    // Kinds above 6 list only the header fields, with no coefficient arrays.
    if (s->KIND > 6) return;
    t.put(" CLOCK      : \n");
    const double* clk = kx_eph_tcb_clk(s);
    // CLOCK_ORDER + 1 coefficients are wanted, cut to what the layout holds.
    const int nclk = coefs_in_layout(s, clk, long(s->CLOCK_ORDER) + 1);
    for (int i = 0; i < nclk; ++i) t.put(" P%2.2d [ns]    : %16.6lf\n", i, clk[i] * 1e9);
    t.put(" ORBIT-XYZ  : \n");
    const double* x = kx_eph_tcb_axis(s, 0);
    const double* y = kx_eph_tcb_axis(s, 1);
    const double* z = kx_eph_tcb_axis(s, 2);
    const long want = long(s->ORBIT_ORDER) + 1;
    int n = coefs_in_layout(s, x, want);
    // The row count is the smallest of the three axis counts, so every row indexes x, y and z
    // inside the layout.
    n = n < coefs_in_layout(s, y, want) ? n : coefs_in_layout(s, y, want);
    n = n < coefs_in_layout(s, z, want) ? n : coefs_in_layout(s, z, want);
    for (int i = 0; i < n; ++i) t.put(" PXYZ%2.2d [m]    : %16.6lf %16.6lf %16.6lf\n", i, x[i], y[i], z[i]);
}

// Buffer form for record types without a system index. It follows the same steps as
// kx_eph_print_set_gnss, with the writer L fixed at compile time.
template <typename R, void (*L)(Text&, const R*, const char*)>
int print_own(char** buf, int* len, const void* rec, const char* caption) {
    const int rc = own_buffer(buf, len, rec);
    if (rc) return rc;
    Text t{*buf};
    t.buf[0] = 0;
    L(t, static_cast<const R*>(rec), caption);
    if (len) *len = t.len;
    return 0;
}

// Stream form with a buffer of its own.
template <typename R, void (*L)(Text&, const R*, const char*)>
int fprint_own(FILE* f, const void* rec, const char* caption) {
    // Uses a stack buffer of exactly the listing size. len is set to that size so own_buffer
    // accepts it, no heap memory is used, and nothing needs freeing.
    char text[KX_EPH_LISTING_SIZE];
    char* buf = text;
    int len = KX_EPH_LISTING_SIZE;
    const int rc = print_own<R, L>(&buf, &len, rec, caption);
    if (rc == 0 && f) std::fwrite(buf, 1, static_cast<size_t>(len), f);
    return rc;
}

// Appends to the named file, like kx_eph_print_set_path_gnss.
template <typename R, void (*L)(Text&, const R*, const char*)>
int print_path_own(const char* path, const void* rec, const char* caption) {
    FILE* f = path ? std::fopen(path, "at") : nullptr;
    if (!f) return KX_EPH_LISTING_FILE;
    const int rc = fprint_own<R, L>(f, rec, caption);
    std::fclose(f);
    return rc;
}

}  // namespace

// Slot table for almanac listings. All three forms use list_almanac.
const EphListingSlots kEphAlmanacListing = {print_own<Eph_Almanac, list_almanac>, fprint_own<Eph_Almanac, list_almanac>,
                                            print_path_own<Eph_Almanac, list_almanac>};
const EphListingSlots kEphTcbListing = {print_own<Eph_TcbSet, list_tcb>, fprint_own<Eph_TcbSet, list_tcb>,
                                        print_path_own<Eph_TcbSet, list_tcb>};
// The precise-set table has no buffer form; its slot is null, so callers must test it before
// calling. The stream and path forms reuse the Tchebycheff writer.
const EphListingSlots kEphPreciseListing = {nullptr, fprint_own<Eph_TcbSet, list_tcb>,
                                            print_path_own<Eph_TcbSet, list_tcb>};
