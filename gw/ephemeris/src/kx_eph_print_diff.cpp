// Difference listings: two broadcast records of one system side by side with
// their field-wise difference, one line per field, for the diagnosis of
// changed ephemerides.
#include <climits>
#include <cstdlib>
#include <memory>

#include "ephemeris/kx_eph_print.h"
#include "ephemeris/kx_eph_result.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_listing_text.h"
#include "kx_eph_methods.h"

namespace {

using kx_eph_listing::Text;

// π as the semicircle lines use it.
constexpr double kPiSc = 3.1415926535898;

// Columns SET1, SET2 and the difference record of one listing. Columns are 26
// characters wide (doubles %.17e) or 27 (%.16e); labels are padded to a fixed
// width per system.
template <typename R>
struct Columns {
    // Builds side-by-side difference listings: for two records of one system, each field gets one
    // line showing SET1, SET2 and a difference record filled by the system's diff_set method.
    // print_diff obtains the difference record and the output buffer, then Columns writes the
    // header, and a per-system body function calls Columns helpers in a fixed order. Each line
    // starts with a field ID and a padded label, followed by the three columns. The column width,
    // label width and whether angles are repeated in semicircles are set per system by the public
    // kx_eph_print_diff_* entry points. kx_eph_print_diff picks one of them by system number.
    Text& t;
    // Column order is SET1, SET2, then the difference record; every helper loops over these three
    // in that order.
    const R* rec[3];
    int width;
    int label_width;
    bool semicircles;  // angles also in semicircles (GPS, NavIC)

    // Precision 17 with width 26, and 16 otherwise, as the 27-wide systems use.
    int prec() const { return width == 26 ? 17 : 16; }
    // Prints the field ID in two places and the label left-aligned to label_width, ending with a
    // colon.
    void label(int no, const char* l) { t.put(" [%2d] %-*s:", no, label_width, l); }
    void end(const char* unit) {
        if (unit)
            t.put(" %s\n", unit);
        else
            t.put("\n");
    }

    // Writes the title line and the column header. Extra padding is label_width - 8, so the header
    // lines up with labels wider than 8.
    void head(const char* title, const char* caption) {
        t.put("%s Ephemeris Difference: <%s>\n", title, kx_eph_listing::caption_text(caption));
        t.put(" [ID] PARAMETER %*s%*s %*s %*s", label_width - 8, "", width, "SET1", width, "SET2", width,
              "DIFFERENCE\n");
    }
    // The satellite: system letter and number right-aligned in each column.
    void sat(int no, const char* l, char letter, int digits, int32_t R::*f) {
        // Prints the satellite in each column as letter plus zero-padded number. The difference
        // column is formatted the same way from the difference record's value.
        label(no, l);
        for (const R* r : rec) {
            char tok[24];
            // Example: letter 'J', 3 digits, PRN 193 gives "J193"; letter 'G', 2 digits, PRN 5
            // gives "G05".
            std::snprintf(tok, sizeof tok, "%c%0*ld", letter, digits, long(r->*f));
            t.put(" %*s", width, tok);
        }
        t.put("\n");
    }
    void i(int no, const char* l, int32_t R::*f, const char* unit = nullptr) {
        label(no, l);
        for (const R* r : rec) t.put(" %*ld", width, long(r->*f));
        end(unit);
    }
    // Each value is divided by scale before printing in %e with the column width and precision.
    void d(int no, const char* l, double R::*f, const char* unit = nullptr, double scale = 1.0) {
        label(no, l);
        for (const R* r : rec) t.put(" %*.*e", width, prec(), r->*f / scale);
        end(unit);
    }
    // Accuracies in metres.
    void metres(int no, const char* l, double R::*f) {
        label(no, l);
        for (const R* r : rec) t.put(" %*.1f", width, r->*f);
        end("[m]");
    }
    // An angle or angular rate, followed by the same in semicircles where the
    // system's listing shows them.
    void angle(int no, const char* l, double R::*f, const char* unit, const char* sc_unit) {
        d(no, l, f, unit);
        // The second line repeats the ID and label and divides by kPiSc. Example: M0 = 1.5707963
        // rad prints about 0.5 sc.
        if (semicircles) d(no, l, f, sc_unit, kPiSc);
    }
    // T0C and the clock polynomial, AF2 numbered first_af.
    void clock(int first_af) {
        // T0C always gets ID 4. The three polynomial terms get consecutive IDs starting at
        // first_af.
        i(4, "T0C", &R::T0C, "[s]");
        d(first_af, "AF2", &R::AF2, "[s/s/s]");
        d(first_af + 1, "AF1", &R::AF1, "[s/s]");
        d(first_af + 2, "AF0", &R::AF0, "[s]");
    }
    // Kepler elements and harmonic corrections, DN numbered first; T0E is 3.
    void kepler(int first, const char* omega, const char* roota_unit) {
        // Uses IDs first to first+14, with T0E fixed at 3. Example: first = 12 uses 12 to 26,
        // which leaves 27 for the GPS URA line.
        angle(first, "DN", &R::DN, "[rad/s]", "[sc/s]");
        angle(first + 1, "M0", &R::M0, "[rad]", "[sc]");
        d(first + 2, "E", &R::E, "[-]");
        d(first + 3, "ROOTA", &R::ROOTA, roota_unit);
        i(3, "T0E", &R::T0E, "[s]");
        d(first + 4, "CIC", &R::CIC, "[rad]");
        d(first + 5, "CRC", &R::CRC, "[m]");
        d(first + 6, "CIS", &R::CIS, "[rad]");
        d(first + 7, "CRS", &R::CRS, "[m]");
        d(first + 8, "CUC", &R::CUC, "[rad]");
        d(first + 9, "CUS", &R::CUS, "[rad]");
        angle(first + 10, "OMEGA0", &R::OMEGA0, "[rad]", "[sc]");
        angle(first + 11, omega, &R::OMEGA, "[rad]", "[sc]");
        angle(first + 12, "I0", &R::I0, "[rad]", "[sc]");
        angle(first + 13, "OMEGADOT", &R::OMEGADOT, "[rad/s]", "[sc/s]");
        angle(first + 14, "IDOT", &R::IDOT, "[rad/s]", "[sc/s]");
    }
};

// GPS and QZSS share the record and the order of lines.
void body_gps(Columns<GPS_KXEPH>& c, bool qzss) {
    using R = GPS_KXEPH;
    // A null unit makes end() close the line with no unit text.
    const char* none = nullptr;
    // The QZSS variant differs only in its letter and three-digit number, a few omitted or changed
    // units, and no semicircle lines (set by the caller).
    c.sat(1, "PRN", qzss ? 'J' : 'G', qzss ? 3 : 2, &R::PRN);
    c.i(2, "WEEK", &R::WEEK);
    c.i(7, "ToW", &R::TOW, "[s]");
    c.d(8, "TGD", &R::TGD, qzss ? none : "[s]");
    c.i(6, "IODC", &R::IODC);
    c.clock(9);
    c.i(5, "IODE", &R::IODE, qzss ? "[-]" : none);
    c.kepler(12, "OMEGA", qzss ? "[m^0.5]" : "[sqrt(m)]");
    c.i(27, "URA", &R::URA, "[-]");
    c.metres(28, "DURA", &R::DURA);
    c.i(29, "HEALTH", &R::HEALTH, qzss ? none : "[-]");
    c.i(30, "FIT", &R::FIT, qzss ? none : "[-]");
    c.i(31, "CODE_L2", &R::CODE_L2, "[-]");
    c.i(32, "L2PDATA", &R::L2PDATA, "[-]");
}

// The IRNSS lines include two IODEC lines with ID 5: one from IODEC_C before the clock, one from
// IODEC after it.
void body_irnss(Columns<IRNSS_KXEPH>& c) {
    using R = IRNSS_KXEPH;
    c.sat(1, "PRN", 'I', 2, &R::PRN);
    c.i(2, "WEEK", &R::WEEK);
    c.i(6, "ToW", &R::TOW, "[s]");
    c.d(7, "TGD", &R::TGD, "[s]");
    c.i(5, "IODEC", &R::IODEC_C);
    c.clock(8);
    c.i(5, "IODEC", &R::IODEC);
    c.kepler(11, "OMEGA", "[sqrt(m)]");
    c.i(26, "URA", &R::URA, "[-]");
    c.metres(27, "DURA", &R::DURA);
    c.i(30, "HEALTH", &R::HEALTH, "[-]");
}

// Galileo body. HEALTH, the per-signal health and the data source are written by hand because
// their columns mix hex, status/validity pairs and text.
void body_gal(Columns<GAL_KXEPH>& c) {
    using R = GAL_KXEPH;
    c.sat(1, "PRN", 'E', 2, &R::PRN);
    c.i(2, "WEEK", &R::WEEK);
    c.i(7, "ToW", &R::TOW, "[s]");
    c.d(8, "BGD5AE1", &R::BGD5AE1, "[s]");
    c.d(9, "BGD5BE1", &R::BGD5BE1, "[s]");
    c.i(5, "IODNAV", &R::IODNAV, "[]");
    c.clock(10);
    c.kepler(13, "omega", "[m^0.5]");
    Text& t = c.t;
    // All three columns are decoded with the same bit layout as the single-record listing.
    const long h[3] = {c.rec[0]->HEALTH, c.rec[1]->HEALTH, c.rec[2]->HEALTH};
    t.put(" [%2d] HEALTH  : %#27lx %#27lx %#27lx\n", 30, static_cast<unsigned long>(h[0]),
          static_cast<unsigned long>(h[1]), static_cast<unsigned long>(h[2]));
    // Per signal its two-bit health status and its data validity bit; which
    // signals SET1 carries follows from its data source.
    const int kind = kx_eph_gal_data_source_type(c.rec[0]->DATA_SOURCE);
    // "%25ld/%1ld" adds up to 27 characters, matching the column width. The signal set is chosen
    // from SET1's data source only.
    if (kind == 0) {
        t.put(" [%2d] H/DV E1B: %25ld/%1ld %25ld/%1ld %25ld/%1ld\n", 30, h[0] & 3, (h[0] >> 2) & 1, h[1] & 3,
              (h[1] >> 2) & 1, h[2] & 3, (h[2] >> 2) & 1);
        t.put(" [%2d] H/DV E5B: %25ld/%1ld %25ld/%1ld %25ld/%1ld\n", 30, (h[0] >> 6) & 3, (h[0] >> 8) & 1,
              (h[1] >> 6) & 3, (h[1] >> 8) & 1, (h[2] >> 6) & 3, (h[2] >> 8) & 1);
    } else if (kind == 1) {
        t.put(" [%2d] H/DV E5A: %25ld/%1ld %25ld/%1ld %25ld/%1ld\n", 30, (h[0] >> 3) & 3, (h[0] >> 5) & 1,
              (h[1] >> 3) & 3, (h[1] >> 5) & 1, (h[2] >> 3) & 3, (h[2] >> 5) & 1);
    }
    c.i(28, "SISA", &R::SISA, "[-]");
    c.metres(28, "DSISA", &R::DSISA);
    c.d(31, "FIT_LEN", &R::FIT_LENGTH, "[s]");
    auto nav = [](int ds) {
        const int k = kx_eph_gal_data_source_type(ds);
        return k == 0 ? "I" : k == 1 ? "F" : "?";
    };
    // The difference column shows the absolute value of the difference record's DATA_SOURCE.
    const long ds_diff = std::labs(long(c.rec[2]->DATA_SOURCE));
    // Each set column is 19 hex characters plus " (X/NAV)", 27 in total, so the columns stay
    // aligned.
    t.put(" [%2d] data_src: %#19lx (%s/NAV) %#19lx (%s/NAV) %#27lx\n", 6,
          static_cast<unsigned long>(long(c.rec[0]->DATA_SOURCE)), nav(c.rec[0]->DATA_SOURCE),
          static_cast<unsigned long>(long(c.rec[1]->DATA_SOURCE)), nav(c.rec[1]->DATA_SOURCE),
          static_cast<unsigned long>(ds_diff));
}

// BeiDou body. Wider labels (9) leave room for the longer names; angles are shown in radians only.
void body_bds(Columns<BDS_KXEPH>& c) {
    using R = BDS_KXEPH;
    c.sat(1, "PRN", 'C', 2, &R::PRN);
    c.i(2, "WEEK", &R::WEEK, "[w]");
    c.i(7, "ToW", &R::TOW, "[s]");
    c.d(8, "TGD1", &R::TGD1, "[s]");
    c.d(9, "TGD2", &R::TGD2, "[s]");
    c.i(6, "AODC", &R::AODC, "[h]");
    c.i(5, "AODE", &R::AODE, "[h]");
    c.clock(10);
    c.kepler(13, "omega", "[m**1/2]");
    c.i(30, "HEALTH", &R::HEALTH, "[-]");
    c.i(28, "URA", &R::URA, "[-]");
    c.metres(29, "DURA", &R::DURA);
    c.d(31, "FIT_LEN", &R::FIT_LENGTH, "[s]");
}

// SBAS body. The position, velocity and acceleration lines get IDs 11 to 19 in table order.
void body_sbas(Columns<SBAS_KXEPH>& c) {
    using R = SBAS_KXEPH;
    c.sat(1, "PRN", 'S', 3, &R::PRN);
    c.i(2, "WEEK", &R::WEEK, "[-]");
    c.i(3, "DOW", &R::DOW, "[-]");
    c.i(4, "T0", &R::T0, "[s]");
    c.i(5, "IODN", &R::IODN, "[-]");
    c.i(6, "ToW", &R::TOW, "[s]");
    c.d(10, "AF1", &R::AF1, "[s/s]");
    c.d(9, "AF0", &R::AF0, "[s]");
    c.i(7, "URA", &R::URA, "[-]");
    c.metres(7, "DURA", &R::DURA);
    c.i(8, "HEALTH", &R::HEALTH, "[-]");
    // clang-format off
    const struct { const char* label; double R::*f; const char* unit; } xyz[] = {
        {"X", &R::X, "[m]"},               {"Y", &R::Y, "[m]"},               {"Z", &R::Z, "[m]"},
        {"XDot", &R::XDOT, "[m/s]"},       {"YDot", &R::YDOT, "[m/s]"},       {"ZDot", &R::ZDOT, "[m/s]"},
        {"XDotDot", &R::XDOTDOT, "[m/s/s]"}, {"YDotDot", &R::YDOTDOT, "[m/s/s]"}, {"ZDotDot", &R::ZDOTDOT, "[m/s/s]"},
    };
    // clang-format on
    int no = 11;
    for (const auto& x : xyz) c.d(no++, x.label, x.f, x.unit);
}

// GLONASS body. The label width is 11, for names like "DT_UTC/TauC".
void body_glo(Columns<GLO_KXEPH>& c) {
    using R = GLO_KXEPH;
    Text& t = c.t;
    c.sat(1, "SV_NUMBER", 'R', 2, &R::SV_NUMBER);
    c.i(19, "SV-Type", &R::MODIFICATION, "[] (1=M)");
    // The channel carries a sign in the set columns only.
    t.put(" [%2d] %-*s: %+27ld %+27ld %27ld [-7...13]\n", 2, c.label_width, "FREQ_NUMBER", long(c.rec[0]->FREQ_NUMBER),
          long(c.rec[1]->FREQ_NUMBER), long(c.rec[2]->FREQ_NUMBER));
    c.i(3, "DAY_NUMBER", &R::DAY_NUMBER, "[]");
    c.i(9, "T_K", &R::T_K, "[s]");
    c.i(4, "T_B", &R::T_B, "[s]");
    c.i(5, "WEEK (GPS)", &R::WEEK, "[]");
    c.i(6, "ToEC (GPS)", &R::TOEC, "[s]");
    c.i(10, "HEALTH_BITS", &R::HEALTH_BITS, "[]");
    c.i(11, "HEALTH_2", &R::HEALTH2, "[]");
    c.i(12, "FLAG P", &R::FLAG_P, "[]");
    c.i(13, "FLAG P1", &R::FLAG_P1, "[]");
    c.i(14, "FLAG P2", &R::FLAG_P2, "[]");
    c.i(15, "FLAG P3", &R::FLAG_P3, "[]");
    c.i(16, "FLAG P4", &R::FLAG_P4, "[]");
    c.i(17, "FT", &R::FT, "[]");
    c.i(19, "MODIFICAT.", &R::MODIFICATION, "[]");
    c.d(20, "GAMMA", &R::GAMMA, "[s/s]");
    c.d(21, "TAU", &R::TAU, "[s]");
    c.d(22, "DELTA_TAU", &R::DELTA_TAU, "[s]");
    c.i(23, "AGE", &R::AGE, "[d]");
    // Positions and velocities with six decimals.
    // clang-format off
    const struct { const char* label; double R::*f; const char* unit; } pv[] = {
        {"X", &R::X, "[km]"},          {"Y", &R::Y, "[km]"},          {"Z", &R::Z, "[km]"},
        {"XDOT", &R::XDOT, "[km/s]"},  {"YDOT", &R::YDOT, "[km/s]"},  {"ZDOT", &R::ZDOT, "[km/s]"},
    };
    // clang-format on
    int no = 24;
    for (const auto& x : pv) {
        c.label(no++, x.label);
        // Fixed notation with six decimals and a forced sign in all three columns.
        for (const R* r : c.rec) t.put(" %+27.6f", r->*x.f);
        c.end(x.unit);
    }
    c.d(30, "XDOTDOT", &R::XDOTDOT, "[km/s**2]");
    c.d(31, "YDOTDOT", &R::YDOTDOT, "[km/s**2]");
    c.d(32, "ZDOTDOT", &R::ZDOTDOT, "[km/s**2]");
    c.d(33, "DT_UTC/TauC", &R::DT_UTC_GLO, "[s]");
    c.i(34, "N4YEAR", &R::N4YEAR, "[]");
    c.i(35, "IODE", &R::IODE, "[]");
}

// Lets unique_ptr release a difference record through kx_eph_free_rec.
struct RecFree {
    void operator()(void* p) const { kx_eph_free_rec(p); }
};

// The common frame: the difference record, the buffer, the lines, the length.
template <typename R>
int print_diff(char** buf, uint32_t* len, int gnss, const R* a, const R* b, const char* caption, const char* title,
               int width, int label_width, bool semicircles, void (*body)(Columns<R>&)) {
    // Returns KX_EPH_MISSING_ARG for a null buf, a or b. The difference record is created before
    // any buffer is taken, so a failed creation leaves *buf untouched.
    if (!buf || !a || !b) return KX_EPH_MISSING_ARG;
    const Eph_Methods& m = kx_eph_be_members(gnss);
    // Released on every path, also when no buffer can be had.
    std::unique_ptr<void, RecFree> diff(m.new_set());
    // After this point, diff is released on every return, including the buffer failures below.
    if (!diff) return KX_EPH_NO_MEMORY;
    uint32_t size = KX_EPH_DIFF_LISTING_SIZE;
    if (*buf) {
        // A caller buffer smaller than KX_EPH_LISTING_SIZE is rejected. Otherwise its stated size
        // becomes the Text capacity. An allocated buffer gets KX_EPH_DIFF_LISTING_SIZE and belongs
        // to the caller afterwards.
        if (len && *len < static_cast<uint32_t>(KX_EPH_LISTING_SIZE)) return KX_EPH_NO_MEMORY;
        // A buffer given without its size is taken to hold the minimum.
        size = len ? *len : static_cast<uint32_t>(KX_EPH_LISTING_SIZE);
    } else {
        *buf = static_cast<char*>(std::malloc(size));
        if (!*buf) return KX_EPH_NO_MEMORY;
    }
    // The difference record must be filled before any line is written, because every line reads
    // its third column from it.
    m.diff_set(a, b, diff.get());
    // The capacity is clamped to INT_MAX, because Text holds sizes as int.
    Text t{*buf, 0, size > INT_MAX ? INT_MAX : static_cast<int>(size)};
    t.buf[0] = 0;
    // rec is listed in column order: SET1, SET2, difference.
    Columns<R> c{t, {a, b, static_cast<const R*>(diff.get())}, width, label_width, semicircles};
    c.head(title, caption);
    body(c);
    if (len) *len = static_cast<uint32_t>(t.len);
    return 0;
}

}  // namespace

// A capture-less lambda converts to the function pointer print_diff expects; here it selects the
// GPS form of body_gps.
int kx_eph_print_diff_gps(char** buf, uint32_t* len, const GPS_KXEPH* a, const GPS_KXEPH* b, const char* caption) {
    return print_diff<GPS_KXEPH>(buf, len, GNSS_SYS_GPS, a, b, caption, "GPS D/NAV", 26, 8, true,
                                 [](Columns<GPS_KXEPH>& c) { body_gps(c, false); });
}

int kx_eph_print_diff_qzss(char** buf, uint32_t* len, const GPS_KXEPH* a, const GPS_KXEPH* b, const char* caption) {
    // QZSS uses the GPS record layout but takes its methods from the QZSS system entry.
    return print_diff<GPS_KXEPH>(buf, len, GNSS_SYS_QZSS, a, b, caption, "QZSS", 26, 8, false,
                                 [](Columns<GPS_KXEPH>& c) { body_gps(c, true); });
}

int kx_eph_print_diff_gal(char** buf, uint32_t* len, const GAL_KXEPH* a, const GAL_KXEPH* b, const char* caption) {
    // Galileo, SBAS and GLONASS use 27-wide columns with 16 decimals; GPS and IRNSS use 26 with
    // 17.
    return print_diff<GAL_KXEPH>(buf, len, GNSS_SYS_GAL, a, b, caption, "GALILIEO", 27, 8, false, body_gal);
}

int kx_eph_print_diff_bds(char** buf, uint32_t* len, const BDS_KXEPH* a, const BDS_KXEPH* b, const char* caption) {
    return print_diff<BDS_KXEPH>(buf, len, GNSS_SYS_BDS, a, b, caption, "Beidou", 27, 9, false, body_bds);
}

int kx_eph_print_diff_irnss(char** buf, uint32_t* len, const IRNSS_KXEPH* a, const IRNSS_KXEPH* b,
                            const char* caption) {
    return print_diff<IRNSS_KXEPH>(buf, len, GNSS_SYS_IRNSS, a, b, caption, "IRNSS", 26, 8, true, body_irnss);
}

int kx_eph_print_diff_sbas(char** buf, uint32_t* len, const SBAS_KXEPH* a, const SBAS_KXEPH* b, const char* caption) {
    return print_diff<SBAS_KXEPH>(buf, len, GNSS_SYS_SBAS, a, b, caption, "SBAS", 27, 8, false, body_sbas);
}

int kx_eph_print_diff_glo(char** buf, uint32_t* len, const GLO_KXEPH* a, const GLO_KXEPH* b, const char* caption) {
    return print_diff<GLO_KXEPH>(buf, len, GNSS_SYS_GLO, a, b, caption, "GLONASS", 27, 11, false, body_glo);
}

// Casts a and b to the record type of gnss and forwards to that system's entry point. The caller
// must pass records that match gnss.
int kx_eph_print_diff(char** buf, uint32_t* len, int gnss, const void* a, const void* b, const char* caption) {
    switch (gnss) {
        case GNSS_SYS_GPS:
            return kx_eph_print_diff_gps(buf, len, static_cast<const GPS_KXEPH*>(a), static_cast<const GPS_KXEPH*>(b),
                                         caption);
        case GNSS_SYS_GLO:
            return kx_eph_print_diff_glo(buf, len, static_cast<const GLO_KXEPH*>(a), static_cast<const GLO_KXEPH*>(b),
                                         caption);
        case GNSS_SYS_GAL:
            return kx_eph_print_diff_gal(buf, len, static_cast<const GAL_KXEPH*>(a), static_cast<const GAL_KXEPH*>(b),
                                         caption);
        case GNSS_SYS_SBAS:
            return kx_eph_print_diff_sbas(buf, len, static_cast<const SBAS_KXEPH*>(a),
                                          static_cast<const SBAS_KXEPH*>(b), caption);
        case GNSS_SYS_QZSS:
            return kx_eph_print_diff_qzss(buf, len, static_cast<const GPS_KXEPH*>(a), static_cast<const GPS_KXEPH*>(b),
                                          caption);
        case GNSS_SYS_BDS:
            return kx_eph_print_diff_bds(buf, len, static_cast<const BDS_KXEPH*>(a), static_cast<const BDS_KXEPH*>(b),
                                         caption);
        case GNSS_SYS_IRNSS:
            return kx_eph_print_diff_irnss(buf, len, static_cast<const IRNSS_KXEPH*>(a),
                                           static_cast<const IRNSS_KXEPH*>(b), caption);
        // Any unlisted system number returns KX_EPH_BAD_GNSS without touching *buf.
        default: return KX_EPH_BAD_GNSS;
    }
}
