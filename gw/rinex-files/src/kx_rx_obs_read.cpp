// RINEX observation header reader: the first line, the labelled header
// lines into the header record, RINEX 2 observation types mapped onto the
// signals of GPS, GLONASS, Galileo and SBAS, RINEX 3 types looked up in the
// signal tables, GLONASS slots and code-phase biases. Lines are bounded to
// 511 characters and every count read from the file is checked against the
// list it fills.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "gnss_base/gnss_strcopy.h"
#include "gnss_base/gnss_tables.h"
#include "kx_fio/kx_fio.h"
#include "kx_rx_obs_internal.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_fields.h"
#include "rinex_files/kx_rx_obs.h"

namespace {

// clang-format off
constexpr const char* kLabels[] = {
    "DUMMY", "RINEX VERSION / TYPE", "PGM / RUN BY / DATE", "COMMENT", "MARKER NAME", "MARKER NUMBER",
    "MARKER TYPE", "OBSERVER / AGENCY", "REC # / TYPE / VERS", "ANT # / TYPE", "APPROX POSITION XYZ",
    "ANTENNA: DELTA H/E/N", "WAVELENGTH FACT L1/2", "ANTENNA: DELTA X/Y/Z", "ANTENNA: PHASECENTER",
    "ANTENNA: B.SIGHT XYZ", "ANTENNA: ZERODIR AZI", "ANTENNA: ZERODIR XYZ", "CENTER OF MASS: XYZ",
    "SYS / # / OBS TYPES", "# / TYPES OF OBSERV", "SIGNAL STRENGTH UNIT", "INTERVAL", "TIME OF FIRST OBS",
    "TIME OF LAST OBS", "RCV CLOCK OFFS APPL", "SYS / DCBS APPLIED", "SYS / PCVS APPLIED", "SYS / SCALE FACTOR",
    "LEAP SECONDS", "# OF SATELLITES", "PRN / # OF OBS", "OBS SCALE FACTOR", "END OF HEADER",
    "                    ", "ION ALPHA", "ION BETA", "DELTA-UTC: A0,A1,T,W", "SENSOR MOD/TYPE/ACC",
    "SENSOR POS XYZ/H", "CORR TO SYSTEM TIME", "D-UTC A0,A1,T,W,S,U", "IONOSPHERIC CORR", "TIME SYSTEM CORR",
    "GLONASS SLOT / FRQ #", "SYS / PHASE SHIFT", "GLONASS COD/PHS/BIS", "COMMENT             ",
};
// Each value is the position of its label in kLabels, so KX_RX_ObsLabelId results can be compared
// with it directly; for example, L_END = 33 is "END OF HEADER" and L_GLO_BIAS = 46 is "GLONASS
// COD/PHS/BIS". Index 1, the first-line label, is checked by number in KX_RX_ReadObsHeader.
enum : int {
    L_DUMMY = 0, L_PGM = 2, L_COMMENT = 3, L_MARKER_NAME = 4, L_MARKER_NUMBER = 5, L_MARKER_TYPE = 6,
    L_OBSERVER = 7, L_REC = 8, L_ANT = 9, L_APPROX = 10, L_DELTA_HEN = 11, L_BSIGHT = 15, L_ZERODIR_AZI = 16,
    L_ZERODIR_XYZ = 17, L_SYS_OBS_TYPES = 19, L_TYPES_OF_OBSERV = 20, L_INTERVAL = 22, L_FIRST_OBS = 23,
    L_END = 33, L_BLANK_END = 34, L_GLO_SLOTS = 44, L_GLO_BIAS = 46,
};
// clang-format on
constexpr int kLabelCount = sizeof kLabels / sizeof kLabels[0];

// A header line: the text stripped of trailing blanks and line ends, padded
// with blanks to 80 columns so that fixed columns can be read without
// looking past the text.
struct Line {
    // fgets stores at most 511 characters plus a terminator, and padding only ever fills up to
    // column 80, so every fixed-column read below column 80 stays inside this buffer.
    char text[512 + 81];
    // Excludes the padding, so label_of can tell whether any text reaches the label columns.
    int len;  // stripped length
};

// Reads one line of up to 511 characters (the rest of a longer line is
// passed over); false at the end of the file.
bool read_line(FILE* f, Line* l) {
    // A null file counts as the end of the file, so callers need no separate check.
    if (!f || !std::fgets(l->text, 512, f)) return false;
    size_t n = std::strlen(l->text);
    // A missing newline means the line was cut at 511 characters; the rest is consumed so the next
    // call starts on the following line. A last line without a newline just meets EOF here.
    if (n > 0 && l->text[n - 1] != '\n') {
        for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) {
        }
    }
    // Stripping comes before measuring, so len counts only the real text and not the trailing
    // blanks or line end.
    KX_RX_StripLine(l->text);
    n = std::strlen(l->text);
    l->len = static_cast<int>(n);
    while (n < 80) l->text[n++] = ' ';
    l->text[n] = 0;
    return true;
}

// Field of width characters from column start (0-based), trailing blanks removed.
void copy_field(char* dst, size_t dst_size, const Line& l, int start, int width) {
    // Holds up to 80 columns plus a terminator; callers stay inside column 80, for example (0,
    // 60), (40, 20) and (48, 3).
    char buf[81];
    std::memcpy(buf, l.text + start, width);
    buf[width] = 0;
    KX_RX_StripLine(buf);
    strncpy_term(dst, buf, dst_size);
}

// Parses width columns from start with KX_RX_ReadFloatField and gives true only when it returns 0;
// the 32-byte buffer allows widths up to 31, and callers use 8 to 14.
bool read_real(const Line& l, int start, int width, double* out) {
    char buf[32];
    std::memcpy(buf, l.text + start, width);
    buf[width] = 0;
    return KX_RX_ReadFloatField(buf, width, out) == 0;
}

// Integer counterpart of read_real, with the same width limit; callers use widths 3, 5 and 6.
bool read_int(const Line& l, int start, int width, int* out) {
    char buf[32];
    std::memcpy(buf, l.text + start, width);
    buf[width] = 0;
    return KX_RX_ReadIntField(buf, width, out) == 0;
}

// Labels begin at column 60, so a stripped line of 60 or fewer characters has no label and gives
// -1. Only the stripped text is copied, so the padding never reaches the lookup.
int label_of(const Line& l) {
    if (l.len <= 60) return -1;
    char buf[600];
    std::memcpy(buf, l.text, l.len);
    buf[l.len] = 0;
    return KX_RX_ObsLabelId(buf);
}

// error_line_set records whether error_line holds the offending line: its first 80 columns,
// stripped.
void set_error(KX_RX_ObsOut* h, const char* text, const Line* l) {
    strncpy_term(h->error_text, text, sizeof h->error_text);
    h->error_line_set = l != nullptr;
    if (l) {
        std::memcpy(h->error_line, l->text, 80);
        h->error_line[80] = 0;
        KX_RX_StripLine(h->error_line);
    }
}

// ------------------------------------------------------------ RINEX 2 types

struct V2Map {
    // frq is the band index and sig is the signal index within that band; alt is a second signal
    // for the same type, or -1 when there is none.
    int8_t frq, sig, alt;  // frq -1: the type does not apply
};
// Returned whenever a type has no meaning for the asked system; the callers turn each -1 into 255.
constexpr V2Map kNone{-1, -1, -1};

// Signal indices used below.
constexpr int8_t G1C = 0, G1P = 1, G1_3 = 11, G2P = 1, G2D = 9, G2_3 = 12, G5_ = 3;
// Each index counts within its own band's signal list, which is why R1C and R2C can both be 0.
constexpr int8_t R1C = 0, R1P = 1, R2C = 0, R2P = 1;
constexpr int8_t E1_ = 5, E6_ = 5, E7_ = 3, E8_ = 3, E5_ = 3;
constexpr int8_t S1C = 0, S5_ = 3;

// The list is made of three-character entries ("L1 D1 S1 "), and only the first two characters of
// each are compared. The trailing blank of each entry is what lets the step of 3 land exactly on
// the terminator.
bool one_of(const char* code, const char* list) {
    for (const char* p = list; *p; p += 3)
        if (code[0] == p[0] && code[1] == p[1]) return true;
    return false;
}

// Where a RINEX 2 type lands in one of the systems G R E S.
V2Map map_v2(const char* code, int version, int sys) {
    // version is 100 times the RINEX version (2.11 gives 211), so upto211 covers 2.11 and every
    // earlier version.
    const bool upto211 = version <= 211, is212 = version == 212;
    const bool g = sys == GNSS_SYS_GPS, r = sys == GNSS_SYS_GLO, e = sys == GNSS_SYS_GAL, s = sys == GNSS_SYS_SBAS;
    // For GPS and GLONASS up to 2.11, these types point at the P signal with the C signal as the
    // alternative. Any system other than G, R and E falls through to S1C.
    if (one_of(code, "L1 D1 S1 ")) {
        if (g) return {0, G1P, int8_t(upto211 ? G1C : -1)};
        if (r) return {0, R1P, int8_t(upto211 ? R1C : -1)};
        if (e) return {0, E1_, -1};
        return {0, S1C, -1};
    }
    // Under 2.12, C1 no longer maps for GPS or GLONASS, but it still maps for Galileo and SBAS; in
    // later versions it reaches none of these cases.
    if (one_of(code, "C1 ") && (upto211 || is212)) {
        if (upto211 && g) return {0, G1C, -1};
        if (upto211 && r) return {0, R1C, -1};
        if (e) return {0, E1_, -1};
        if (s) return {0, S1C, -1};
        return kNone;
    }
    if (one_of(code, "P1 ")) return g ? V2Map{0, G1P, -1} : r ? V2Map{0, R1P, -1} : kNone;
    // The 2.12 "A" types, and LQ in every version, land on G1C or R1C.
    if ((is212 && one_of(code, "CA DA SA LA ")) || one_of(code, "LQ "))
        return g ? V2Map{0, G1C, -1} : r ? V2Map{0, R1C, -1} : kNone;
    if (is212 && one_of(code, "CB LB DB SB ")) return g ? V2Map{0, G1_3, -1} : kNone;
    // Band 1 is only GPS here; the next line is the GLONASS counterpart.
    if ((is212 && one_of(code, "CC ")) || one_of(code, "LC DC SC ")) return g ? V2Map{1, G2_3, -1} : kNone;
    if ((is212 && one_of(code, "CD ")) || one_of(code, "LD DD SD ")) return r ? V2Map{1, R2C, -1} : kNone;
    // As with L1, versions up to 2.11 keep a C-signal alternative for GPS and GLONASS.
    if (one_of(code, "L2 D2 S2 ")) {
        if (g) return {1, G2P, int8_t(upto211 ? G2_3 : -1)};
        if (r) return {1, R2P, int8_t(upto211 ? R2C : -1)};
        return kNone;
    }
    if (one_of(code, "P2 ")) return g ? V2Map{1, G2P, -1} : r ? V2Map{1, R2P, -1} : kNone;
    // C2 differs by version: up to 2.11 it is G2_3 or R2C, in 2.12 it is G2D for GPS only, and
    // after 2.12 it maps to nothing.
    if (one_of(code, "C2 ")) {
        if (upto211) return g ? V2Map{1, G2_3, -1} : r ? V2Map{1, R2C, -1} : kNone;
        if (is212) return g ? V2Map{1, G2D, -1} : kNone;
        return kNone;
    }
    // The band index depends on the system: the same type goes to band 2 for GPS, 4 for Galileo
    // and 1 for SBAS.
    if (one_of(code, "C5 L5 D5 S5 "))
        return g ? V2Map{2, G5_, -1} : e ? V2Map{4, E5_, -1} : s ? V2Map{1, S5_, -1} : kNone;
    if (one_of(code, "C6 L6 D6 S6 ")) return e ? V2Map{1, E6_, -1} : kNone;
    if (one_of(code, "C7 L7 D7 S7 ")) return e ? V2Map{2, E7_, -1} : kNone;
    if (one_of(code, "C8 L8 D8 S8 ")) return e ? V2Map{3, E8_, -1} : kNone;
    return kNone;
}

// P shares the code kind with C; any other letter gives -1, which callers store as 255.
int kind_of_letter(char c) {
    switch (c) {
        case 'C':
        case 'P': return KX_RX_KIND_CODE;
        case 'L': return KX_RX_KIND_PHASE;
        case 'D': return KX_RX_KIND_DOPPLER;
        case 'S': return KX_RX_KIND_SNR;
        default: return -1;
    }
}

// Linear search over the n_v2 stored codes; gives the first matching position, or -1 when the code
// is absent.
int find_v2(const KX_RX_ObsHeader* hdr, const char* code) {
    for (int i = 0; i < hdr->n_v2; ++i)
        if (std::strcmp(hdr->v2[i].code, code) == 0) return i;
    return -1;
}

// A negative position is ignored, so find_v2 results can be passed in unchecked. The alternative
// is cleared because the choice is then final.
void set_sig(KX_RX_ObsHeader* hdr, int pos, int sys, int sig) {
    if (pos < 0) return;
    hdr->v3[sys][pos].sig = uint8_t(sig);
    hdr->v3[sys][pos].alt_sig = 255;
}

// Corrections of the RINEX 2 mapping from the whole type list.
void adjust_v2(KX_RX_ObsHeader* hdr, int version) {
    // The rules depend on which other types the file lists. For example, with "L1 C1 L2 P2" at
    // version 2.11, L1/D1/S1 switch to G1C and R1C with no alternative, while L2 keeps G2P with
    // its G2_3 alternative because P2 is present.
    auto has = [hdr](const char* c) { return find_v2(hdr, c) >= 0; };
    if (version <= 211) {
        if (has("L1") && !has("LA") && has("C1"))
            for (const char* c : {"L1", "D1", "S1"}) {
                set_sig(hdr, find_v2(hdr, c), GNSS_SYS_GPS, G1C);
                set_sig(hdr, find_v2(hdr, c), GNSS_SYS_GLO, R1C);
            }
        if (has("L2") && !has("LB") && has("C2") && !has("P2"))
            for (const char* c : {"L2", "D2", "S2"}) {
                set_sig(hdr, find_v2(hdr, c), GNSS_SYS_GPS, G2_3);
                set_sig(hdr, find_v2(hdr, c), GNSS_SYS_GLO, R2C);
            }
    } else if (version == 212 && has("C2")) {
        for (const char* c : {"L2", "D2", "S2"}) {
            const int pos = find_v2(hdr, c);
            // Unlike set_sig this leaves alt_sig alone; for 2.12 map_v2 already stores 255 there.
            if (pos >= 0) hdr->v3[GNSS_SYS_GPS][pos].sig = uint8_t(G2D);
        }
    }
}

// Continuation lines of a counted label: lines - 1 further lines, each with
// the same label, read by fn(line, index).
template <typename Fn>
int read_continuations(KX_RX_ObsOut* h, int lines, int label, int missing_code, Fn fn) {
    // lines counts the first line too. For example, 20 RINEX 2 types at 9 per line give lines = 3,
    // so k = 1 and 2 are read here. A line with another label gives missing_code, and the end of
    // the file gives KX_RX_EOF_IN_ENTRY.
    for (int k = 1; k < lines; ++k) {
        Line l;
        if (!read_line(h->file, &l)) return KX_RX_EOF_IN_ENTRY;
        ++h->lines_read;
        if (label_of(l) != label) return missing_code;
        fn(l, k);
    }
    return 0;
}

// Closes the input before reporting the end, so callers must not read from h->file afterwards.
int end_of_file(KX_RX_ObsOut* h) {
    KX_RX_CloseFile(h);
    return KX_RX_SKELETON_EOF;
}

}  // namespace

// The label is the stripped text from column 60 onward, compared case-insensitively in table
// order. Duplicate entries therefore resolve to the first match; for example, "COMMENT" always
// gives 3.
int KX_RX_ObsLabelId(const char* line) {
    if (!line || std::strlen(line) <= 60) return -1;
    char label[600];
    strncpy_term(label, line + 60, sizeof label);
    KX_RX_StripLine(label);
    for (int i = 0; i < kLabelCount; ++i)
        if (strcasecmp(label, kLabels[i]) == 0) return i;
    return -1;
}

// Each line holds nine types, with their two letters at columns 10+6i and 11+6i; line k fills
// positions 9k to 9k+8. For example, k = 1 and i = 2 give position 11 at column 22. Each position
// is written once as a RINEX 2 entry and once per system up to SBAS, with that system's mapping.
int KX_RX_MapObsTypesV2(const char* line, int k, KX_RX_ObsHeader* hdr) {
    if (!line || !hdr || k < 0) return 0;
    const size_t len = std::strlen(line);
    for (int i = 0; i < 9; ++i) {
        const int pos = 9 * k + i;
        const size_t col = 10 + 6 * size_t(i);
        // Stops at the declared count, at the list capacity, or where the line ends before the two
        // letters.
        if (pos >= hdr->n_v2 || pos >= KX_RX_MAX_V2_TYPES || col + 1 >= len) break;
        char code[3] = {line[col], line[col + 1], 0};
        // LQ is stored, and then mapped, as LA.
        if (code[0] == 'L' && code[1] == 'Q') code[1] = 'A';
        KX_RX_ObsTypeEntry& e = hdr->v2[pos];
        e = KX_RX_ObsTypeEntry{};
        std::memcpy(e.code, code, 3);
        const int kind = kind_of_letter(code[0]);
        // An unknown letter leaves kind 255, and map_v2 is skipped for it (kNone).
        e.kind = uint8_t(kind < 0 ? 255 : kind);
        e.frq = e.sig = e.alt_sig = 255;
        for (int sys = 0; sys <= GNSS_SYS_SBAS; ++sys) {
            KX_RX_ObsTypeEntry& s = hdr->v3[sys][pos];
            s = KX_RX_ObsTypeEntry{};
            std::memcpy(s.code, code, 3);
            std::memcpy(s.v2_code, code, 3);
            s.sys = uint8_t(sys);
            s.kind = e.kind;
            const V2Map m = kind < 0 ? kNone : map_v2(code, hdr->version, sys);
            s.frq = m.frq < 0 ? 255 : uint8_t(m.frq);
            s.sig = m.frq < 0 ? 255 : uint8_t(m.sig);
            s.alt_sig = m.alt < 0 ? 255 : uint8_t(m.alt);
        }
    }
    return 0;
}

// Each line holds thirteen three-character types starting at column 7+4i; line k fills positions
// 13k to 13k+12. For example, k = 0 and i = 12 read column 55. Entries that match no signal keep
// frq, sig and kind at 255.
int KX_RX_ReadObsTypesV3(const char* line, int sys, int k, KX_RX_ObsHeader* hdr) {
    if (!line || !hdr || sys < 0 || sys >= GNSS_SYS_COUNT || k < 0) return 0;
    const size_t len = std::strlen(line);
    for (int i = 0; i < 13; ++i) {
        const int pos = 13 * k + i;
        const size_t col = 7 + 4 * size_t(i);
        if (pos >= hdr->n_v3[sys] || pos >= KX_RX_MAX_V3_TYPES || col + 2 >= len) break;
        KX_RX_ObsTypeEntry& e = hdr->v3[sys][pos];
        e = KX_RX_ObsTypeEntry{};
        e.code[0] = line[col];
        e.code[1] = line[col + 1];
        e.code[2] = line[col + 2];
        e.sys = uint8_t(sys);
        e.frq = e.sig = e.kind = 255;
        e.alt_sig = 255;
        // Any first letter other than C, L, D or S leaves the entry unresolved, with everything at
        // 255.
        const int kind = e.code[0] == 'C' ? 0 : e.code[0] == 'L' ? 1 : e.code[0] == 'D' ? 2 : e.code[0] == 'S' ? 3 : -1;
        if (kind < 0) continue;
        char band = e.code[1];
        // For version 3.02 BeiDou, band '1' is looked up as '2' in the signal table.
        if (hdr->version == 302 && sys == GNSS_SYS_BDS && band == '1') band = '2';
        // The e.frq test in the outer loop is what ends the band search, because the break below
        // leaves only the signal loop.
        for (int f = 0; f < GNSS_FRQ_COUNT[sys] && e.frq == 255; ++f)
            for (int s = 0; s < GNSS_SIG_COUNT[sys][f]; ++s)
                if (GNSS_SIG_CODE[sys][f][s][0] == band && GNSS_SIG_CODE[sys][f][s][1] == e.code[2]) {
                    e.frq = uint8_t(f);
                    e.sig = uint8_t(s);
                    e.kind = uint8_t(kind);
                    break;
                }
    }
    return 0;
}

// n is the total entry count, eight per line; line k handles entries 8k to min(n, 8k+8)-1 in
// seven-column fields from column 4. Each field has 'R', the slot at +1..+2 and the channel at
// +4..+5. For example, n = 10 and k = 1 read only two fields, at columns 4 and 11.
int KX_RX_ReadGloSlots(const char* line, int n, int k, int8_t* chn) {
    if (!line || !chn || k < 0) return 0;
    const size_t len = std::strlen(line);
    const int end = n < k * 8 + 8 ? n : k * 8 + 8;
    for (int j = k * 8, i = 0; j < end; ++j, ++i) {
        const size_t col = 4 + 7 * size_t(i);
        if (col + 5 >= len) break;
        char buf[3] = {line[col + 1], line[col + 2], 0};
        int slot = 0, ch = 0;
        // A field that does not parse ends the line, while a parsed entry with a bad letter, slot
        // or channel is only skipped.
        if (KX_RX_ReadIntField(buf, 2, &slot) != 0) break;
        buf[0] = line[col + 4];
        buf[1] = line[col + 5];
        if (KX_RX_ReadIntField(buf, 2, &ch) != 0) break;
        if (line[col] != 'R' || slot < 1 || slot > 64 || ch < GLO_CHN_MIN || ch > GLO_CHN_MAX) continue;
        chn[slot - 1] = int8_t(ch);
    }
    return 0;
}

// With mode 0, lines are read until END OF HEADER (or, before 2.00, an unlabelled line). Otherwise
// at most budget lines are read. Reaching the end of the file closes it and returns
// KX_RX_SKELETON_EOF.
int KX_RX_ReadObsHeaderBody(KX_RX_ObsOut* h, int budget, int mode) {
    if (!h || !h->header) return KX_RX_CANNOT_OPEN;
    KX_RX_ObsHeader* hdr = h->header;
    for (int lines = 0; mode == 0 || lines < budget; ++lines) {
        Line l;
        if (!read_line(h->file, &l)) return end_of_file(h);
        ++h->lines_read;
        const int label = label_of(l);
        // Headers before 2.00 end at the first line too short to carry a label.
        if (h->version < 200 && l.len <= 60 && label < 0) return 0;
        // Each unknown or DUMMY line overwrites the recorded error, so the last one remains;
        // reading goes on.
        if (label < 0 || label == L_DUMMY) {
            h->header_error = KX_RX_UNKNOWN_HEADER;
            std::snprintf(h->header_error_text, sizeof h->header_error_text, "Unknown Header in Line %d\n",
                          h->lines_read);
            h->header_error_line_no = h->lines_read;
            std::memcpy(h->header_error_line, l.text, 80);
            h->header_error_line[80] = 0;
            KX_RX_StripLine(h->header_error_line);
            continue;
        }
        switch (label) {
            case L_END:
                // For versions before 2.00 this label is ignored and reading continues.
                if (h->version >= 200) {
                    ++h->n_end_of_header;
                    return 0;
                }
                break;
            case L_BLANK_END:
                if (h->version < 200) return 0;
                break;
            case L_PGM:
                copy_field(hdr->program, sizeof hdr->program, l, 0, 20);
                copy_field(hdr->run_by, sizeof hdr->run_by, l, 20, 20);
                copy_field(hdr->date, sizeof hdr->date, l, 40, 20);
                break;
            case L_COMMENT: {
                char c[61];
                copy_field(c, sizeof c, l, 0, 60);
                const int rc = KX_RX_AddComment(hdr, c);
                if (rc) return rc;
                break;
            }
            case L_MARKER_NAME:
                copy_field(hdr->marker_name, sizeof hdr->marker_name, l, 0, 60);
                ++h->n_marker_name;
                break;
            case L_MARKER_NUMBER: copy_field(hdr->marker_number, sizeof hdr->marker_number, l, 0, 20); break;
            case L_MARKER_TYPE:
                copy_field(hdr->marker_type, sizeof hdr->marker_type, l, 0, 20);
                // The flag is set for every marker type except NON_GEODETIC and SPACEBORNE,
                // compared case-insensitively.
                h->marker_type_flag = strcasecmp(hdr->marker_type, "NON_GEODETIC") != 0 &&
                                      strcasecmp(hdr->marker_type, "SPACEBORNE") != 0;
                break;
            case L_OBSERVER:
                copy_field(hdr->observer, sizeof hdr->observer, l, 0, 20);
                copy_field(hdr->agency, sizeof hdr->agency, l, 20, 40);
                break;
            case L_REC:
                copy_field(hdr->rec_number, sizeof hdr->rec_number, l, 0, 20);
                copy_field(hdr->rec_type, sizeof hdr->rec_type, l, 20, 20);
                copy_field(hdr->rec_version, sizeof hdr->rec_version, l, 40, 20);
                break;
            case L_ANT:
                copy_field(hdr->ant_number, sizeof hdr->ant_number, l, 0, 20);
                copy_field(hdr->ant_type, sizeof hdr->ant_type, l, 20, 20);
                break;
            case L_APPROX:
                // Reads up to three 14-column values and stops at the first that fails; values
                // read before it are kept.
                for (int i = 0; i < 3 && read_real(l, 14 * i, 14, &hdr->approx[i]); ++i) {
                }
                break;
            case L_DELTA_HEN: {
                // Stored in reverse: height into ant_delta[2], east into [1] and north into [0].
                double* dst[3] = {&hdr->ant_delta[2], &hdr->ant_delta[1], &hdr->ant_delta[0]};
                for (int i = 0; i < 3 && read_real(l, 14 * i, 14, dst[i]); ++i) {
                }
                break;
            }
            case L_BSIGHT:
            case L_ZERODIR_XYZ: {
                double* v = label == L_BSIGHT ? hdr->bsight : hdr->zerodir;
                for (int i = 0; i < 3 && read_real(l, 14 * i, 14, &v[i]); ++i) {
                }
                ++(label == L_BSIGHT ? h->n_bsight : h->n_zerodir_xyz);
                break;
            }
            case L_ZERODIR_AZI: {
                double deg = 0;
                // The divisor is 180/π, so the azimuth is stored in radians; a field that fails
                // keeps the earlier value but is still counted.
                if (read_real(l, 0, 14, &deg)) hdr->zerodir_azi = deg / 57.29577951308232;
                ++h->n_zerodir_azi;
                break;
            }
            case L_SYS_OBS_TYPES: {
                ++h->n_obs_type_lines;
                // Counted in every version but only parsed from 3.00 on.
                if (h->version < 300) break;
                // A blank system letter is taken as GPS.
                const int sys = l.text[0] == ' ' ? GNSS_SYS_GPS : kx_rx_sys_of_letter(l.text[0]);
                int n = 0;
                if (sys < 0) break;
                // An unreadable or zero count leaves this system's earlier list in place.
                if (!read_int(l, 1, 5, &n) || n == 0) break;
                // A count beyond the list is a malformed header: refused before anything is stored.
                if (n < 0 || n > KX_RX_MAX_V3_TYPES) return KX_RX_TYPES_CONTINUATION;
                // Set before parsing because ReadObsTypesV3 stops at n_v3. The number of lines is
                // rounded up: n = 20 gives (20+12)/13 = 2.
                hdr->n_v3[sys] = uint8_t(n);
                KX_RX_ReadObsTypesV3(l.text, sys, 0, hdr);
                const int rc = read_continuations(h, (n + 12) / 13, L_SYS_OBS_TYPES, KX_RX_TYPES_CONTINUATION,
                                                  [&](const Line& c, int k) {
                                                      ++h->n_obs_type_lines;
                                                      KX_RX_ReadObsTypesV3(c.text, sys, k, hdr);
                                                  });
                if (rc) return rc;
                break;
            }
            case L_TYPES_OF_OBSERV: {
                ++h->n_obs_type_lines;
                if (h->version >= 300) break;
                // Every list is reset first, so an unreadable count leaves no types at all.
                hdr->n_v2 = 0;
                std::memset(hdr->n_v3, 0, sizeof hdr->n_v3);
                int n = 0;
                if (!read_int(l, 0, 6, &n)) break;
                if (n != 0) {
                    if (n < 0 || n > KX_RX_MAX_V2_TYPES) return KX_RX_TYPES_CONTINUATION;
                    hdr->n_v2 = uint8_t(n);
                    // Each system up to SBAS holds its own mapped copy of every RINEX 2 type, so
                    // all of them get the same count.
                    for (int s = 0; s <= GNSS_SYS_SBAS; ++s) hdr->n_v3[s] = uint8_t(n);
                    KX_RX_MapObsTypesV2(l.text, 0, hdr);
                    const int rc = read_continuations(h, (n + 8) / 9, L_TYPES_OF_OBSERV, KX_RX_TYPES_CONTINUATION,
                                                      [&](const Line& c, int k) {
                                                          ++h->n_obs_type_lines;
                                                          KX_RX_MapObsTypesV2(c.text, k, hdr);
                                                      });
                    if (rc) return rc;
                }
                // Runs after the whole list is read, since its rules look at which other types are
                // present.
                adjust_v2(hdr, h->version);
                // Five observations per record line: 12 types give (12-1)/5+1 = 3 lines.
                h->v2_lines_per_record = hdr->n_v2 > 0 ? (hdr->n_v2 - 1) / 5 + 1 : 0;
                break;
            }
            case L_INTERVAL: read_real(l, 0, 10, &hdr->interval); break;
            // Fields are read in order, and the first failure ends the parsing; earlier fields
            // stay set and the time system is copied only when all six parse.
            case L_FIRST_OBS: {
                int v[5];
                KX_RX_DateTime& t = hdr->first_obs;
                if (!read_int(l, 0, 6, &v[0])) break;
                t.year = int16_t(v[0]);
                if (!read_int(l, 6, 6, &v[1])) break;
                t.month = uint8_t(v[1]);
                if (!read_int(l, 12, 6, &v[2])) break;
                t.day = uint8_t(v[2]);
                if (!read_int(l, 18, 6, &v[3])) break;
                t.hour = uint8_t(v[3]);
                if (!read_int(l, 24, 6, &v[4])) break;
                t.minute = uint8_t(v[4]);
                if (!read_real(l, 30, 13, &t.seconds)) break;
                copy_field(hdr->time_system, sizeof hdr->time_system, l, 48, 3);
                break;
            }
            case L_GLO_SLOTS: {
                int n = 0;
                // Continuation lines are rounded up at eight slots per line: n = 24 gives (24+7)/8
                // = 3.
                if (!read_int(l, 0, 3, &n) || n <= 0) break;
                KX_RX_ReadGloSlots(l.text, n, 0, hdr->glo_chn);
                const int rc =
                    read_continuations(h, (n + 7) / 8, L_GLO_SLOTS, KX_RX_SLOTS_CONTINUATION,
                                       [&](const Line& c, int k) { KX_RX_ReadGloSlots(c.text, n, k, hdr->glo_chn); });
                if (rc) return rc;
                break;
            }
            case L_GLO_BIAS: {
                static constexpr const char* kSig[4] = {"C1C", "C1P", "C2C", "C2P"};
                bool ok = true;
                // The four signal names must appear at columns 1, 14, 27 and 40, and their values
                // at 5, 18, 31 and 44. Any mismatch or unparsed value stores nothing.
                for (int i = 0; i < 4; ++i) ok &= std::memcmp(l.text + 1 + 13 * i, kSig[i], 3) == 0;
                double b[4] = {};
                for (int i = 0; ok && i < 4; ++i) ok = read_real(l, 5 + 13 * i, 8, &b[i]);
                if (ok) KX_RX_SetGloCodePhaseBias(hdr, b[0], b[1], b[2], b[3]);
                break;
            }
            default: break;
        }
    }
    // Reached only when a nonzero mode uses up its budget; returning at END OF HEADER skips this
    // count and the flag override.
    ++h->n_event_headers;
    if (mode == 2) h->marker_type_flag = 1;
    if (mode == 3) h->marker_type_flag = 0;
    return 0;
}

// Reuses *slot when set, or else allocates it, then resets the header and the error state. A path
// of "-" reads stdin, another path is opened directly, and an empty path takes the next input file
// from fio. The first line is then checked and the rest of the header is read with mode 0.
int KX_RX_ReadObsHeader(const char* path, KX_RX_ObsOut** slot, kx_fio_control* fio) {
    if (!slot) return 1;
    if (!*slot && KX_RX_NewObsOut(slot) != 0) return 1;
    KX_RX_ObsOut* h = *slot;
    KX_RX_InitObsHeader(h->header);
    h->error_text[0] = h->error_line[0] = h->header_error_text[0] = h->header_error_line[0] = 0;
    h->error_line_set = h->header_error = h->header_error_line_no = 0;
    h->lines_read = 0;

    // A null fio keeps any earlier one.
    if (fio) h->fio = fio;
    const bool have_path = path && path[0];
    if (have_path) {
        strncpy_term(h->path, path, sizeof h->path);
        h->file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "r");
    } else if (h->fio) {
        if (kx_open_next_input_file4(h->fio, 0, 0, 0, 15, 1, 1) == 0 && h->fio->file) {
            h->file = h->fio->file;
            strncpy_term(h->path, h->fio->name, sizeof h->path);
        }
    }
    if (!h->file) {
        set_error(h, "KX_RX: Could Not Open RXO Input File!", nullptr);
        return KX_RX_CANNOT_OPEN;
    }

    Line l;
    if (!read_line(h->file, &l)) {
        set_error(h, "KX_RX: Invalid First Line!", nullptr);
        return KX_RX_EMPTY_FILE;
    }
    ++h->lines_read;
    if (label_of(l) != 1) {
        set_error(h, "KX_RX: Invalid First Line!", &l);
        return KX_RX_BAD_FIRST_LINE;
    }
    double version = 0;
    bool blank = true;
    // Columns 9 to 19 must be blank, so a version number that spills past column 8 is refused.
    for (int i = 9; i < 20; ++i) blank &= l.text[i] == ' ';
    if (!read_real(l, 0, 9, &version) || !blank || !(version > 0 && version < 100)) {
        set_error(h, "KX_RX: Invalid RINEX Version!", &l);
        return KX_RX_BAD_VERSION;
    }
    // Rounded to hundredths, so 3.04 becomes 304 even if the parsed value is slightly below it.
    h->version = static_cast<int>(100 * version + 0.5);
    h->header->version = static_cast<uint16_t>(h->version);
    // The file type is taken from column 20 and the system letter from column 40; only 'O' or 'o'
    // is accepted as the type.
    h->file_type = l.text[20];
    h->sys_letter = l.text[40];
    if (h->file_type != 'O' && h->file_type != 'o') {
        set_error(h, "KX_RX: Invalid RINEX File Type (expecting 'O')!", &l);
        return KX_RX_BAD_FILE_TYPE;
    }
    return KX_RX_ReadObsHeaderBody(h, 0, 0);
}
