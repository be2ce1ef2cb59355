// Attribute record file readers (QIX, 125, RSP, SSB/CNV, receiver biases).
#include "gnss_obsctl/obs_attr_files.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_obs_epoch.h"
#include "gnss_base/gnss_obs_text.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_obsctl/obs_site.h"

namespace {

// Buffer length for ordinary records: fgets keeps at most 255 characters plus the terminator, so a
// line with 255 or more characters before its newline is not whole and LineTokens::next skips it.
constexpr int kLineSize = 256;
// RSP records carry OBS_ATTR_RSP_VALUES numbers after five leading tokens, so they get a longer
// buffer than the other files.
constexpr int kRspLineSize = 1024;

// Deleter for File, so the stream opened in for_each_line is closed on every return path,
// including the early error returns from the callback.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Lines of a text file and their tokens. A line that does not fit the buffer
// is skipped whole: its tail is never taken for a line of its own.
class LineTokens {
public:
    LineTokens(FILE* f, int size) : f_(f), buf_(static_cast<size_t>(size)) {}
    // tok_ is passed back to GnssObsSplitColumns for every line and released only here, once the
    // reading ends.
    ~LineTokens() { DynArrFreeT(&tok_); }
    // Copies are deleted because two objects holding the same tok_ would each release it in their
    // destructors.
    LineTokens(const LineTokens&) = delete;
    LineTokens& operator=(const LineTokens&) = delete;

    // Next line's token count (0 for an empty line); -1 at the end, -2 when
    // memory runs out.
    int next() {
        for (;;) {
            // fgets fails at end of file and on a read error; both end the iteration as -1.
            if (!std::fgets(buf_.data(), static_cast<int>(buf_.size()), f_)) return -1;
            const size_t len = std::strlen(buf_.data());
            // A line counts as whole when its newline was read, or when the stream hit end of
            // file, which covers a last line without a newline.
            const bool whole = (len > 0 && buf_[len - 1] == '\n') || std::feof(f_);
            if (!whole) {
                int c;
                // Drains the rest of the overlong line up to its newline, so the next fgets starts
                // on a fresh line.
                while ((c = std::fgetc(f_)) != EOF && c != '\n') {
                }
                continue;
            }
            // The newline is removed so that the last token does not carry it.
            if (len > 0 && buf_[len - 1] == '\n') buf_[len - 1] = '\0';
            n_ = GnssObsSplitColumns(buf_.data(), &tok_);
            // A negative splitter result becomes -2, which for_each_line reports as
            // GNSS_OBS_NO_MEMORY.
            return n_ < 0 ? -2 : n_;
        }
    }
    // Does no bounds check: callers compare the index against the count from next() before using
    // it.
    const char* operator[](int i) const { return tok_[i]; }

private:
    FILE* f_;
    std::vector<char> buf_;
    char** tok_ = nullptr;
    int n_ = 0;
};

// Case-insensitive equality of whole strings: "qix" matches "QIX", but "QIXA" does not, because
// both strings must end at the same step.
bool same_word(const char* a, const char* b) {
    while (*a && *b && std::toupper(static_cast<unsigned char>(*a)) == std::toupper(static_cast<unsigned char>(*b))) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

// Returns the letter's position in GNSS_SYS_LETTER, with a blank standing for GPS; a zero
// character is refused because strchr would otherwise find the terminator.
int sys_of_letter(char c) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u == ' ') return GNSS_SYS_GPS;
    const char* p = u ? std::strchr(GNSS_SYS_LETTER, u) : nullptr;
    return p ? static_cast<int>(p - GNSS_SYS_LETTER) : -1;
}

// Satellite token: system letter and two-digit number. The tokenizer drops
// the blank of a blank-lettered GPS satellite, so two digits alone are GPS.
bool parse_sat(const char* t, int* sys, int* slot) {
    // Two digits alone, such as "05", are GPS; otherwise the first character is the system letter
    // and the two digits follow it, as in "E12".
    if (std::isdigit(static_cast<unsigned char>(t[0])) && std::strlen(t) == 2) {
        *sys = GNSS_SYS_GPS;
    } else {
        *sys = sys_of_letter(t[0]);
        if (*sys < 0 || !t[0]) return false;
        ++t;
    }
    if (!std::isdigit(static_cast<unsigned char>(t[0])) || !std::isdigit(static_cast<unsigned char>(t[1])))
        return false;
    const int number = (t[0] - '0') * 10 + (t[1] - '0');
    *slot = number + GNSS_NUM_OFFSET[*sys] - GNSS_FIRST_PRN[*sys];
    // A number outside the system's satellite table rejects the token, so callers skip the line.
    return *slot >= 0 && *slot < GNSS_SAT_COUNT[*sys];
}

// Band digit and attribute letter of a system: frequency and first signal.
bool parse_band_attr(int sys, char band, char attr, int* frq, int* sig) {
    // The band character is compared as given, and the attribute is uppercased and matched against
    // the second character of each signal code.
    const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(attr)));
    for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f) {
        // Only the first frequency whose RINEX band character matches is searched; if none of its
        // signals carries the attribute, the lookup fails without trying later frequencies.
        if (GNSS_FRQ_RNX_CHAR[sys][f] != band) continue;
        for (int s = 0; s < GNSS_SIG_COUNT[sys][f]; ++s) {
            if (GNSS_SIG_CODE[sys][f][s][1] == a) {
                *frq = f;
                *sig = s;
                return true;
            }
        }
        return false;
    }
    return false;
}

// Observation code: kind (0 code, 1 phase, 2 C/N0), frequency, signal.
bool parse_obs_code(int sys, const char* t, int* kind, int* frq, int* sig) {
    // Codes have exactly three characters, as in "L1C": kind letter, band, attribute. The kind is
    // the letter's position in "CLS", so 'L' gives 1.
    if (std::strlen(t) != 3) return false;
    const char* kinds = "CLS";
    const char* k = std::strchr(kinds, std::toupper(static_cast<unsigned char>(t[0])));
    if (!k || !t[0]) return false;
    *kind = static_cast<int>(k - kinds);
    return parse_band_attr(sys, t[1], t[2], frq, sig);
}

// Succeeds when strtod consumed at least one character; trailing text is ignored, so "1.5x" gives
// 1.5.
bool parse_value(const char* t, double* v) {
    char* end = nullptr;
    *v = std::strtod(t, &end);
    return end != t;
}

// Date and time tokens are read when they have their length; the results do
// not depend on them.
void read_date_time(const char* date, const char* time) {
    int a, b, c;
    if (std::strlen(date) == 10) (void)std::sscanf(date, "%d-%d-%d", &a, &b, &c);
    if (std::strlen(time) == 8) (void)std::sscanf(time, "%d:%d:%d", &a, &b, &c);
}

// GNSS_SIG_OFFSET gives the first bit of a band in the system's 32-bit mask; with offset 4, signal
// 2 sets bit 6 (value 64).
uint32_t sig_bit(int sys, int frq, int sig) { return 1u << (GNSS_SIG_OFFSET[sys][frq] + sig); }

template <typename T>
bool new_rows(T*** rows, int sys) {
    // An existing table is kept, so later lines for the same satellite or system write into the
    // storage allocated by the first line.
    if (*rows) return true;
    void* p = nullptr;
    if (GnssTabNewSysSigRows(&p, sys, sizeof(T), nullptr) != 0) return false;
    *rows = static_cast<T**>(p);
    return true;
}

template <typename T>
bool new_sat_table(T*** table) {
    if (*table) return true;
    void* p = nullptr;
    if (GnssTabNewSatTable(&p, sizeof(T), nullptr) != 0) return false;
    *table = static_cast<T**>(p);
    return true;
}

template <typename T>
void free_table(T*** table) {
    void* p = *table;
    // The caller's pointer is cleared after the table is released, so the result structure holds
    // no pointer to freed storage.
    GnssTabFree(&p);
    *table = nullptr;
}

// Calls on_line(lines, token count) for every line of the file; a non-zero
// result of it ends the reading with that result.
template <typename F>
int for_each_line(const char* path, int open_code, int line_size, F&& on_line) {
    // A null path is handled like a file that cannot be opened, so each reader returns its own
    // open_code for both cases.
    File f(path ? std::fopen(path, "r") : nullptr);
    if (!f) return open_code;
    LineTokens lines(f.get(), line_size);
    int n;
    while ((n = lines.next()) != -1) {
        // Running out of memory ends the reading before the callback is called on an incomplete
        // token array.
        if (n == -2) return GNSS_OBS_NO_MEMORY;
        const int rc = on_line(lines, n);
        if (rc != 0) return rc;
    }
    return 0;
}

template <typename T>
bool ensure_result(T** res) {
    if (*res) return true;
    *res = static_cast<T*>(std::calloc(1, sizeof(T)));
    return *res != nullptr;
}

// Subtracts each band's reference value (its default signal; BeiDou band 7
// also its first signal) from the band's values of a satellite and kind, when
// some reference value of that band was not 0; a band without a reference
// value loses its bits.
void qix_reference(ObsQixResult* r, const bool noted[GNSS_SYS_COUNT][GNSS_MAX_FRQ]) {
    // Walks every system, band, satellite and kind; the subtraction uses v, copied before the
    // inner loop, so the reference signal itself also ends at zero.
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        for (int f = 0; f < GNSS_FRQ_COUNT[sys]; ++f) {
            uint32_t band = 0;
            for (int s = 0; s < GNSS_SIG_COUNT[sys][f]; ++s) band |= sig_bit(sys, f, s);
            const int def = r->def_sig[sys][f];
            for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) {
                ObsQixSat& sat = r->sats[sys][slot];
                for (int k = 0; k < OBS_ATTR_KINDS; ++k) {
                    if (!(sat.mask[k] & band)) continue;
                    int ref = -1;
                    if (sat.mask[k] & sig_bit(sys, f, def))
                        ref = def;
                    else if (sys == GNSS_SYS_BDS && f == 2 && (sat.mask[k] & sig_bit(sys, f, 0)))
                        ref = 0;
                    // A band without its reference signal is dropped for that satellite and kind,
                    // so no unreferenced value stays flagged in the mask.
                    if (ref < 0) {
                        sat.mask[k] &= ~band;
                        continue;
                    }
                    // noted is set per system and band across all satellites; when no reference
                    // value of the band was non-zero, the values are left unchanged.
                    if (!noted[sys][f]) continue;
                    const float v = sat.values[k][f][ref];
                    for (int s = 0; s < GNSS_SIG_COUNT[sys][f]; ++s)
                        if (sat.mask[k] & sig_bit(sys, f, s)) sat.values[k][f][s] -= v;
                }
            }
        }
    }
}

}  // namespace

int ObsReadQixFile(ObsQixResult** res, const char* path) {
    if (!res || !ensure_result(res)) return GNSS_OBS_NO_MEMORY;
    ObsQixResult* r = *res;
    // The default-signal table is filled before any line is read, because the callback uses it to
    // decide which values are reference values.
    if (GnssObsDefaultSigTable(&r->def_sig) != 0 || !new_sat_table(&r->sats)) return GNSS_OBS_NO_MEMORY;
    bool noted[GNSS_SYS_COUNT][GNSS_MAX_FRQ] = {};
    const int rc = for_each_line(path, OBS_ATTR_QIX_OPEN, kLineSize, [&](const LineTokens& lines, int n) {
        int sys, slot, kind, frq, sig;
        double v;
        // Short lines, other record names, unknown satellites or codes, and unreadable values are
        // skipped by returning 0, which continues the reading.
        if (n < 7 || !same_word(lines[1], "QIX") || !parse_sat(lines[0], &sys, &slot) ||
            !parse_obs_code(sys, lines[4], &kind, &frq, &sig) || !parse_value(lines[5], &v))
            return 0;
        read_date_time(lines[2], lines[3]);
        ObsQixSat& sat = r->sats[sys][slot];
        if (!new_rows(&sat.values[kind], sys)) return static_cast<int>(GNSS_OBS_NO_MEMORY);
        sat.values[kind][frq][sig] = static_cast<float>(v);
        sat.mask[kind] |= sig_bit(sys, frq, sig);
        // Same reference rule as qix_reference: the band's default signal, and for BeiDou band
        // index 2 also signal 0.
        const bool reference = sig == r->def_sig[sys][frq] || (sys == GNSS_SYS_BDS && frq == 2 && sig == 0);
        if (reference && v != 0.0) noted[sys][frq] = true;
        return 0;
    });
    // Only a failure to open returns before referencing; a memory failure while reading still
    // references what was read so far.
    if (rc == OBS_ATTR_QIX_OPEN) return rc;
    qix_reference(r, noted);
    return rc;
}

int ObsRead125File(Obs125Result** res, const char* path) {
    if (!res || !ensure_result(res)) return GNSS_OBS_NO_MEMORY;
    Obs125Result* r = *res;
    if (!new_sat_table(&r->sats)) return GNSS_OBS_NO_MEMORY;
    // Keeps only code observations (kind 0) as one double per frequency; the signal is ignored, so
    // a later line for the same band overwrites the earlier value.
    return for_each_line(path, OBS_ATTR_125_OPEN, kLineSize, [&](const LineTokens& lines, int n) {
        int sys, slot, kind, frq, sig;
        double v;
        if (n < 7 || !same_word(lines[1], "125") || !parse_sat(lines[0], &sys, &slot) ||
            !parse_obs_code(sys, lines[4], &kind, &frq, &sig) || kind != 0 || !parse_value(lines[5], &v))
            return 0;
        read_date_time(lines[2], lines[3]);
        Obs125Sat& sat = r->sats[sys][slot];
        if (!sat.values) {
            void* p = nullptr;
            if (GnssTabNewFrqRow(&p, sys, sizeof(double), nullptr) != 0) return static_cast<int>(GNSS_OBS_NO_MEMORY);
            sat.values = static_cast<double*>(p);
        }
        sat.values[frq] = v;
        // The mask has one bit per frequency index; frequency 2 sets the value 4.
        sat.mask = static_cast<uint16_t>(sat.mask | (1u << frq));
        return 0;
    });
}

int ObsReadRspFile(ObsRspResult** res, const char* path) {
    if (!res || !ensure_result(res)) return GNSS_OBS_NO_MEMORY;
    ObsRspResult* r = *res;
    return for_each_line(path, OBS_ATTR_RSP_OPEN, kRspLineSize, [&](const LineTokens& lines, int n) {
        if (n < 5 + OBS_ATTR_RSP_VALUES || !same_word(lines[1], "RSP")) return 0;
        const char* sg = lines[4];
        int sys, frq, sig;
        // Token 4 has four characters: system letter, 'S', band and attribute.
        if (std::strlen(sg) != 4 || std::toupper(static_cast<unsigned char>(sg[1])) != 'S' ||
            (sys = sys_of_letter(sg[0])) < 0 || !sg[0] || !parse_band_attr(sys, sg[2], sg[3], &frq, &sig))
            return 0;
        float values[OBS_ATTR_RSP_VALUES];
        for (int i = 0; i < OBS_ATTR_RSP_VALUES; ++i) {
            double v;
            // One unreadable value makes the whole line be skipped, so a stored row is never
            // partly updated.
            if (!parse_value(lines[5 + i], &v)) return 0;
            values[i] = static_cast<float>(v);
        }
        read_date_time(lines[2], lines[3]);
        ObsRspSys& s = r->sys[sys];
        if (!new_rows(&s.rows, sys)) return static_cast<int>(GNSS_OBS_NO_MEMORY);
        // A reference to the table slot, so the malloc result is stored in the row; later lines
        // for the same signal overwrite that array in place.
        float*& row = s.rows[frq][sig];
        if (!row) {
            row = static_cast<float*>(std::malloc(sizeof values));
            if (!row) return static_cast<int>(GNSS_OBS_NO_MEMORY);
        }
        std::memcpy(row, values, sizeof values);
        s.mask |= sig_bit(sys, frq, sig);
        return 0;
    });
}

namespace {

// Token layout: system letter, satellite type name, date and time in tokens 3 and 4, C/N0 code in
// token 5, value count in token 6, and values in tokens 7, 9, 11 and so on.
int read_cnv_line(ObsSsbCnvResult* r, const LineTokens& lines, int n) {
    const char* letter = lines[0];
    const int sys = std::strlen(letter) == 1 ? sys_of_letter(letter[0]) : -1;
    if (sys < 0) return 0;
    int type = -1;
    for (int t = 0; t < GNSS_SAT_TYPE_COUNT[sys]; ++t)
        if (GNSS_SAT_TYPE_NAME[sys][t] && std::strcmp(GNSS_SAT_TYPE_NAME[sys][t], lines[1]) == 0) type = t;
    // An unknown type name ends the whole file with OBS_ATTR_BAD_TYPE, unlike other bad lines,
    // which are skipped; the name match is exact and case-sensitive.
    if (type < 0) return OBS_ATTR_BAD_TYPE;
    int kind, frq, sig;
    if (!parse_obs_code(sys, lines[5], &kind, &frq, &sig) || kind != 2) return 0;
    char* end = nullptr;
    const long count = std::strtol(lines[6], &end, 10);
    // Requires more than 2*count+6 tokens: with count 3 the line needs at least 13 tokens, and the
    // values are read from tokens 7, 9 and 11.
    if (end == lines[6] || count < 1 || 2 * count + 6 >= n) return 0;
    std::vector<float> values(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        double v;
        if (!parse_value(lines[static_cast<int>(7 + 2 * i)], &v)) return 0;
        values[static_cast<size_t>(i)] = static_cast<float>(v);
    }
    read_date_time(lines[3], lines[4]);
    if (!r->types) {
        void* p = nullptr;
        if (GnssTabNewGrpTable(&p, sizeof(ObsCnvType), nullptr) != 0) return GNSS_OBS_NO_MEMORY;
        r->types = static_cast<ObsCnvType**>(p);
    }
    ObsCnvType& t = r->types[sys][type];
    if (!new_rows(&t.lists, sys) || !new_rows(&t.room, sys)) return GNSS_OBS_NO_MEMORY;
    float*& list = t.lists[frq][sig];
    int& room = t.room[frq][sig];
    // A later line with more values than the list has room for re-sizes it.
    if (!list || room < count) {
        auto* grown = static_cast<float*>(std::realloc(list, sizeof(float) * static_cast<size_t>(count + 1)));
        if (!grown) return GNSS_OBS_NO_MEMORY;
        list = grown;
        room = static_cast<int>(count);
    }
    // list[0] holds the count as a float and the values follow from list[1]; room keeps the
    // capacity. After 5 values, a later line with 3 stores 3 in list[0] and leaves room at 5.
    list[0] = static_cast<float>(count);
    std::memcpy(list + 1, values.data(), sizeof(float) * values.size());
    t.mask |= sig_bit(sys, frq, sig);
    return 0;
}

int read_ssb_line(ObsSsbCnvResult* r, const LineTokens& lines) {
    int sys, slot, kind, frq, sig;
    double v;
    // An SSB value must be a C/N0 code (kind 2); other lines are skipped.
    if (!parse_sat(lines[0], &sys, &slot) || !parse_obs_code(sys, lines[4], &kind, &frq, &sig) || kind != 2 ||
        !parse_value(lines[5], &v))
        return 0;
    read_date_time(lines[2], lines[3]);
    ObsSsbSat& sat = r->sats[sys][slot];
    if (!new_rows(&sat.values, sys)) return GNSS_OBS_NO_MEMORY;
    sat.values[frq][sig] = static_cast<float>(v);
    sat.mask |= sig_bit(sys, frq, sig);
    return 0;
}

}  // namespace

int ObsReadSsbCnvFile(ObsSsbCnvResult** res, const char* path) {
    if (!res || !ensure_result(res)) return GNSS_OBS_NO_MEMORY;
    ObsSsbCnvResult* r = *res;
    if (!new_sat_table(&r->sats)) return GNSS_OBS_NO_MEMORY;
    return for_each_line(path, OBS_ATTR_SSB_OPEN, kLineSize, [&](const LineTokens& lines, int n) {
        // The CNV name is looked for in token 2 before the SSB name in token 1; both kinds of
        // record need at least 7 tokens.
        if (n >= 7 && same_word(lines[2], "CNV")) return read_cnv_line(r, lines, n);
        if (n >= 7 && same_word(lines[1], "SSB")) return read_ssb_line(r, lines);
        return 0;
    });
}

int ObsReadCpbFile(uint8_t* bias_rec, const char* path, const char* receiver) {
    if (!bias_rec || !receiver) return OBS_ATTR_CPB_NONE;
    bool found = false;
    const int rc = for_each_line(path, OBS_ATTR_CPB_NONE, kLineSize, [&](const LineTokens& lines, int n) {
        // Receiver names are matched exactly and case-sensitively. found is set before the line is
        // checked, so a matching line with bad fields still counts as found.
        if (n < 5 || std::strcmp(lines[0], receiver) != 0) return 0;
        found = true;
        const char* code = lines[2];
        const int sys = std::strlen(lines[1]) == 1 ? sys_of_letter(lines[1][0]) : -1;
        int frq, sig;
        double v;
        if (sys < 0 || std::strlen(code) != 2 || !parse_band_attr(sys, code[0], code[1], &frq, &sig) ||
            !parse_value(lines[4], &v))
            return 0;
        const char* k = lines[3];
        // Unknown kind words become 255 and are still stored.
        const uint8_t kind = std::strcmp(k, "CB") == 0    ? 1
                             : std::strcmp(k, "PB") == 0  ? 2
                             : std::strcmp(k, "PA") == 0  ? 3
                             : std::strcmp(k, "CPB") == 0 ? 4
                                                          : 255;
        int count = ObsSiteGetU16(bias_rec, OBS_SITE_BIAS_COUNT);
        // The stored count is clamped before the search, so entries at or beyond OBS_ATTR_CPB_MAX
        // are never read.
        if (count > OBS_ATTR_CPB_MAX) count = OBS_ATTR_CPB_MAX;
        int at = 0;
        while (at < count) {
            const uint8_t* e = bias_rec + OBS_SITE_BIAS_ENTRIES + static_cast<size_t>(at) * OBS_SITE_BIAS_ENTRY;
            // Each entry is keyed by system, frequency, signal and kind; a match is overwritten in
            // place.
            if (e[0] == sys && e[1] == frq && e[2] == sig && e[3] == kind) break;
            ++at;
        }
        // A new entry is appended at the current count; once the table is full, reading ends with
        // OBS_ATTR_CPB_FULL.
        if (at == count) {
            if (count >= OBS_ATTR_CPB_MAX) return OBS_ATTR_CPB_FULL;
            ObsSitePutU16(bias_rec, OBS_SITE_BIAS_COUNT, static_cast<uint16_t>(count + 1));
        }
        uint8_t* e = bias_rec + OBS_SITE_BIAS_ENTRIES + static_cast<size_t>(at) * OBS_SITE_BIAS_ENTRY;
        const float value = static_cast<float>(v);
        e[0] = static_cast<uint8_t>(sys);
        e[1] = static_cast<uint8_t>(frq);
        e[2] = static_cast<uint8_t>(sig);
        e[3] = kind;
        // The float is copied in native byte order at byte 4 of the entry, which needs no
        // alignment.
        std::memcpy(e + 4, &value, sizeof value);
        return 0;
    });
    if (rc != 0) return rc;
    // A file without any line for the receiver returns OBS_ATTR_CPB_NONE, the same code as a file
    // that cannot be opened.
    return found ? 0 : OBS_ATTR_CPB_NONE;
}

void ObsFreeQixResult(ObsQixResult** res) {
    if (!res || !*res) return;
    ObsQixResult* r = *res;
    // The per-kind rows are reached through the satellite table, so they are released before the
    // table itself.
    if (r->sats)
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot)
                for (auto& rows : r->sats[sys][slot].values) free_table(&rows);
    free_table(&r->sats);
    GnssObsFreeFrqTable(&r->def_sig);
    std::free(r);
    *res = nullptr;
}

void ObsFree125Result(Obs125Result** res) {
    if (!res || !*res) return;
    Obs125Result* r = *res;
    if (r->sats)
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) {
                void* p = r->sats[sys][slot].values;
                GnssTabFree(&p);
            }
    free_table(&r->sats);
    std::free(r);
    *res = nullptr;
}

void ObsFreeRspResult(ObsRspResult** res) {
    if (!res || !*res) return;
    for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys) {
        ObsRspSys& s = (*res)->sys[sys];
        // The row pointers hold the malloc'd value arrays, so they are handed to
        // GnssTabFreeSysSigPtrs before the rows are released.
        GnssTabFreeSysSigPtrs(reinterpret_cast<void***>(s.rows), sys);
        free_table(&s.rows);
    }
    std::free(*res);
    *res = nullptr;
}

void ObsFreeSsbCnvResult(ObsSsbCnvResult** res) {
    if (!res || !*res) return;
    ObsSsbCnvResult* r = *res;
    if (r->sats)
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            for (int slot = 0; slot < GNSS_SAT_COUNT[sys]; ++slot) free_table(&r->sats[sys][slot].values);
    if (r->types)
        for (int sys = 0; sys < GNSS_SYS_COUNT; ++sys)
            for (int t = 0; t < GNSS_SAT_TYPE_COUNT[sys]; ++t) {
                ObsCnvType& ty = r->types[sys][t];
                // As for RSP rows, the value lists are passed to GnssTabFreeSysSigPtrs before the
                // list table and its room table are released.
                GnssTabFreeSysSigPtrs(reinterpret_cast<void***>(ty.lists), sys);
                free_table(&ty.lists);
                free_table(&ty.room);
            }
    free_table(&r->sats);
    free_table(&r->types);
    std::free(r);
    *res = nullptr;
}
