// Initialisers, allocators, satellite index mapping and content comparison
// of the broadcast ephemeris records.
#include "ephemeris_records/kx_eph_records.h"

#include <cstdlib>
#include <cstring>

// Zero everything, then mark CODE_L2 and L2PDATA as unknown (-1).
void kx_eph_init_gps_set(GPS_KXEPH* e) {
    std::memset(e, 0, sizeof(*e));
    e->CODE_L2 = -1;
    e->L2PDATA = -1;
}

// QZSS_KXEPH is the same type as GPS_KXEPH, so it shares the GPS initialiser.
void kx_eph_init_qzss_set(QZSS_KXEPH* e) { kx_eph_init_gps_set(e); }

void kx_eph_init_gal_set(GAL_KXEPH* e) { std::memset(e, 0, sizeof(*e)); }

void kx_eph_init_bds_set(BDS_KXEPH* e) { std::memset(e, 0, sizeof(*e)); }

void kx_eph_init_irnss_set(IRNSS_KXEPH* e) {
    // RESERVED_BITS is saved and restored around the memset; every other field becomes zero.
    const int32_t reserved = e->RESERVED_BITS;
    std::memset(e, 0, sizeof(*e));
    e->RESERVED_BITS = reserved;
}

void kx_eph_init_sbas_set(SBAS_KXEPH* e) {
    std::memset(e, 0, sizeof(*e));
    // WEEK and DOW stay -1 until completion fills them.
    e->WEEK = -1;
    e->DOW = -1;
}

void kx_eph_glo_reset_integ(GLO_KXEPH* e) {
    GLO_INTEG_CACHE& c = e->integ;
    std::memset(&c, 0, sizeof(c));
    c.status = -1;
    c.state[0] = e->X;
    c.state[1] = e->Y;
    c.state[2] = e->Z;
    c.state[3] = e->XDOT;
    c.state[4] = e->YDOT;
    c.state[5] = e->ZDOT;
    c.cache_day = e->DAY_NUMBER;
    c.cache_time = e->T_B;
    c.integ_time = e->T_B;
}

void kx_eph_init_glo_set(GLO_KXEPH* e) {
    // Only the 216 bytes before integ are zeroed; the reset below rebuilds integ. It must run
    // after the fields are set, so a fresh record gets cache_day -1 and zero state and times.
    std::memset(e, 0, offsetof(GLO_KXEPH, integ));
    e->FREQ_NUMBER = EPH_GLO_FREQ_UNKNOWN;
    e->DAY_NUMBER = -1;
    e->WEEK = -1;
    e->TOEC = -1;
    e->IODE_TALLWICK = -1;
    e->FT = 3;
    kx_eph_glo_reset_integ(e);
}

namespace {
template <typename T, void (*Init)(T*)>
void* new_rec() {
    // calloc zeroes the block; Init then sets the unknown values. On allocation failure the null
    // is returned without calling Init.
    T* e = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (e) Init(e);
    return e;
}
}  // namespace

void* kx_eph_new_gps_set(void) { return new_rec<GPS_KXEPH, kx_eph_init_gps_set>(); }
void* kx_eph_new_qzss_set(void) { return new_rec<QZSS_KXEPH, kx_eph_init_qzss_set>(); }
void* kx_eph_new_gal_set(void) { return new_rec<GAL_KXEPH, kx_eph_init_gal_set>(); }
void* kx_eph_new_bds_set(void) { return new_rec<BDS_KXEPH, kx_eph_init_bds_set>(); }
void* kx_eph_new_irnss_set(void) { return new_rec<IRNSS_KXEPH, kx_eph_init_irnss_set>(); }
void* kx_eph_new_sbas_set(void) { return new_rec<SBAS_KXEPH, kx_eph_init_sbas_set>(); }
void* kx_eph_new_glo_set(void) { return new_rec<GLO_KXEPH, kx_eph_init_glo_set>(); }
// Records come from calloc, so this std::free is their matching release.
void kx_eph_free_rec(void* rec) { std::free(rec); }

int kx_eph_sv1_64_of_prn(int prn) { return prn >= 1 && prn <= 64 ? prn - 1 : -1; }
// The unsigned cast turns negative values into huge ones, so one comparison rejects both ends: sv
// -1 becomes 4294967295, giving -1.
int kx_eph_prn1_64_of_sv(int sv) { return static_cast<unsigned>(sv) < 64u ? sv + 1 : -1; }
int kx_eph_glo_sv_of_set(const void* rec) {
    // rec must point to a GLO_KXEPH; SV_NUMBER 1..64 maps to 0..63.
    return kx_eph_sv1_64_of_prn(static_cast<const GLO_KXEPH*>(rec)->SV_NUMBER);
}
int kx_eph_bds_sv_of_set(const void* rec) { return kx_eph_sv1_64_of_prn(static_cast<const BDS_KXEPH*>(rec)->PRN); }

namespace {

// One compared field: its offset, whether it is a double, and its number.
struct CmpField {
    // Byte offset into the record; records are at most 888 bytes, so 16 bits suffice.
    uint16_t off;
    bool dbl;
    // The value returned when this field differs.
    uint8_t no;
};

// Walks the table in its own order and returns the number of the first differing field, not the
// lowest number. For GPS, a record differing in both AF2 (9) and TGD (8) reports 9. memcpy reads
// at any offset without alignment concerns; an empty table returns 0.
int cmp_fields(const void* a, const void* b, const CmpField* f, size_t n) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (f[i].dbl) {
            double x, y;
            std::memcpy(&x, pa + f[i].off, sizeof x);
            std::memcpy(&y, pb + f[i].off, sizeof y);
            // !(x == y) makes NaN unequal even to itself, while -0.0 and 0.0 compare equal.
            if (!(x == y)) return f[i].no;  // NaN differs from everything
        } else {
            int32_t x, y;
            std::memcpy(&x, pa + f[i].off, sizeof x);
            std::memcpy(&y, pb + f[i].off, sizeof y);
            if (x != y) return f[i].no;
        }
    }
    return 0;
}

#define D(T, F, N) \
    { offsetof(T, F), true, N }
#define I(T, F, N) \
    { offsetof(T, F), false, N }
// Eighteen doubles numbered first to first+17; GPS with first 9 numbers AF2 9 through IDOT 26.
#define KEPLER_DOUBLES(T, first)                                                                                      \
    D(T, AF2, first), D(T, AF1, first + 1), D(T, AF0, first + 2), D(T, DN, first + 3), D(T, M0, first + 4),           \
        D(T, E, first + 5), D(T, ROOTA, first + 6), D(T, CIC, first + 7), D(T, CRC, first + 8), D(T, CIS, first + 9), \
        D(T, CRS, first + 10), D(T, CUC, first + 11), D(T, CUS, first + 12), D(T, OMEGA0, first + 13),                \
        D(T, OMEGA, first + 14), D(T, I0, first + 15), D(T, OMEGADOT, first + 16), D(T, IDOT, first + 17)

// Fields outside the table, such as PRN, WEEK, T0E, T0C, IODE, IODC, TOW, DURA and FIT_LENGTH,
// never make two records differ.
const CmpField kGpsCmp[] = {KEPLER_DOUBLES(GPS_KXEPH, 9), D(GPS_KXEPH, TGD, 8),  I(GPS_KXEPH, URA, 27),
                            I(GPS_KXEPH, HEALTH, 29),     I(GPS_KXEPH, FIT, 30), I(GPS_KXEPH, CODE_L2, 31),
                            I(GPS_KXEPH, L2PDATA, 32)};
const CmpField kGalCmp[] = {D(GAL_KXEPH, BGD5AE1, 8), D(GAL_KXEPH, BGD5BE1, 9), KEPLER_DOUBLES(GAL_KXEPH, 10),
                            I(GAL_KXEPH, SISA, 28), I(GAL_KXEPH, HEALTH, 30)};
const CmpField kBdsCmp[] = {D(BDS_KXEPH, TGD1, 8), D(BDS_KXEPH, TGD2, 9), KEPLER_DOUBLES(BDS_KXEPH, 10),
                            I(BDS_KXEPH, URA, 28), I(BDS_KXEPH, HEALTH, 30)};
// L5FLAG and SFLAG both report 30; HEALTH itself is not compared.
const CmpField kIrnssCmp[] = {KEPLER_DOUBLES(IRNSS_KXEPH, 8), D(IRNSS_KXEPH, TGD, 7), I(IRNSS_KXEPH, URA, 26),
                              I(IRNSS_KXEPH, L5FLAG, 30), I(IRNSS_KXEPH, SFLAG, 30)};
// AF1 comes before AF0, so a record differing in both reports 10.
const CmpField kSbasCmp[] = {D(SBAS_KXEPH, AF1, 10),     D(SBAS_KXEPH, AF0, 9),      D(SBAS_KXEPH, X, 11),
                             D(SBAS_KXEPH, Y, 12),       D(SBAS_KXEPH, Z, 13),       D(SBAS_KXEPH, XDOT, 14),
                             D(SBAS_KXEPH, YDOT, 15),    D(SBAS_KXEPH, ZDOT, 16),    D(SBAS_KXEPH, XDOTDOT, 17),
                             D(SBAS_KXEPH, YDOTDOT, 18), D(SBAS_KXEPH, ZDOTDOT, 19), I(SBAS_KXEPH, URA, 7),
                             I(SBAS_KXEPH, HEALTH, 8)};
// The integration cache and the completion and time fields are not compared, so records differing
// only there count as equal.
const CmpField kGloCmp[] = {I(GLO_KXEPH, FREQ_NUMBER, 2), I(GLO_KXEPH, HEALTH_BITS, 10), I(GLO_KXEPH, HEALTH2, 11),
                            I(GLO_KXEPH, FLAG_P, 12),     I(GLO_KXEPH, FLAG_P1, 13),     I(GLO_KXEPH, FLAG_P2, 14),
                            I(GLO_KXEPH, FLAG_P4, 16),    I(GLO_KXEPH, FT, 17),          I(GLO_KXEPH, MODIFICATION, 19),
                            D(GLO_KXEPH, GAMMA, 20),      D(GLO_KXEPH, TAU, 21),         D(GLO_KXEPH, DELTA_TAU, 22),
                            I(GLO_KXEPH, AGE, 23),        D(GLO_KXEPH, X, 24),           D(GLO_KXEPH, Y, 25),
                            D(GLO_KXEPH, Z, 26),          D(GLO_KXEPH, XDOT, 27),        D(GLO_KXEPH, YDOT, 28),
                            D(GLO_KXEPH, ZDOT, 29),       D(GLO_KXEPH, XDOTDOT, 30),     D(GLO_KXEPH, YDOTDOT, 31),
                            D(GLO_KXEPH, ZDOTDOT, 32),    D(GLO_KXEPH, DT_UTC_GLO, 33),  I(GLO_KXEPH, N4YEAR, 34)};
#undef D
#undef I
#undef KEPLER_DOUBLES

template <size_t N>
int cmp_table(const void* a, const void* b, const CmpField (&t)[N]) {
    return cmp_fields(a, b, t, N);
}

}  // namespace

int kx_eph_gps_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kGpsCmp); }
// QZSS records share the GPS layout and therefore the GPS table.
int kx_eph_qzss_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kGpsCmp); }
int kx_eph_gal_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kGalCmp); }
int kx_eph_bds_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kBdsCmp); }
int kx_eph_irnss_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kIrnssCmp); }
int kx_eph_sbas_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kSbasCmp); }
int kx_eph_glo_cmp_content(const void* a, const void* b) { return cmp_table(a, b, kGloCmp); }
