// RINEX observation output handle: creation and release, header record,
// configuration, exclusions and the header writer.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_strcopy.h"
#include "gnss_base/gnss_tables.h"
#include "kx_fio/kx_fio.h"
#include "kx_rx_obs_internal.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_obs.h"
#include "system/tlw_sys_clock.h"

namespace {

// Frees every comment string and then the list, and resets the pointer and count so the header can
// be reused; both KX_RX_InitObsHeader and KX_RX_FreeObsHeader rely on this reset.
void free_comments(KX_RX_ObsHeader* hdr) {
    for (int i = 0; i < hdr->n_comments; ++i) std::free(hdr->comments[i]);
    std::free(hdr->comments);
    hdr->comments = nullptr;
    hdr->n_comments = 0;
}

// KX_RX_CloseFile uses this so it never closes stdin or stdout; KX_RX_OpenObsOutput hands out
// stdout when the path is "-".
bool is_std_stream(const FILE* f) { return f == stdin || f == stdout; }

// System index of an entry's system letter (blank = GPS), or -1.
int entry_sys(char c) {
    if (c == ' ') return GNSS_SYS_GPS;
    return kx_rx_sys_of_letter(c);
}

// The frequency index is the position of the band digit in the system's KX_RX_BANDS string: for
// the string "12346", band '4' gives 3. A NUL band is rejected because strchr would find the
// string terminator. A negative system also gives -1.
int entry_frq(int sys, char band) {
    if (sys < 0) return -1;
    const char* p = std::strchr(KX_RX_BANDS[sys], band);
    return band && p ? static_cast<int>(p - KX_RX_BANDS[sys]) : -1;
}

// Case-insensitive mapping of the observation letter to a kind; any other letter, including '*',
// gives -1.
int entry_kind(char c) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
        case 'C': return KX_RX_KIND_CODE;
        case 'L': return KX_RX_KIND_PHASE;
        case 'D': return KX_RX_KIND_DOPPLER;
        case 'S': return KX_RX_KIND_SNR;
        default: return -1;
    }
}

// Signal index whose attribute letter matches, first match; -1 none.
int entry_sig(int sys, int frq, char attr) {
    // Compares against the second character of each signal code, ignoring case, over the signals
    // listed for this system and frequency.
    const int a = std::toupper(static_cast<unsigned char>(attr));
    for (int s = 0; s < GNSS_SIG_COUNT[sys][frq]; ++s)
        if (std::toupper(static_cast<unsigned char>(GNSS_SIG_CODE[sys][frq][s][1])) == a) return s;
    return -1;
}

// Each entry holds four characters: system letter, kind letter or '*', band digit and attribute
// letter. Entries with an unknown band or attribute are skipped. An unknown kind letter is skipped
// too, while '*' calls fn for kinds 0 through 3.
template <typename Fn>
void for_each_signal_entry(int n, const char (*entries)[4], Fn fn) {
    // A null entry array or n <= 0 gives no calls.
    for (int i = 0; entries && i < n; ++i) {
        const char* e = entries[i];
        const int sys = entry_sys(e[0]);
        const int frq = entry_frq(sys, e[2]);
        if (frq < 0) continue;
        const int sig = entry_sig(sys, frq, e[3]);
        if (sig < 0) continue;
        if (e[1] == '*') {
            for (int k = 0; k < 4; ++k) fn(sys, frq, sig, k);
        } else if (const int k = entry_kind(e[1]); k >= 0) {
            fn(sys, frq, sig, k);
        }
    }
}

// Month abbreviations for the version 2 date in the PGM / RUN BY / DATE line, indexed by month
// minus one.
constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAI", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Decimals of APPROX POSITION XYZ from KX_RINEX_XYZ_DECIMALS (read as strtol
// reads it: a text without a leading number counts as 0).
int xyz_decimals() {
    // Unset gives 4 decimals, and so does any value outside 0..3. For example "2" gives 2, "7"
    // gives 4 and "-1" gives 4.
    const char* e = std::getenv("KX_RINEX_XYZ_DECIMALS");
    if (!e) return 4;
    const long d = std::strtol(e, nullptr, 10);
    return d >= 0 && d <= 3 ? static_cast<int>(d) : 4;
}

// Wraps fprintf and, on a negative result, returns that value from the enclosing function. Each
// writer using it therefore stops at the first failed write. It can only be used inside functions
// returning int.
#define KX_PUT(...)                                    \
    do {                                               \
        const int put_rc_ = std::fprintf(__VA_ARGS__); \
        if (put_rc_ < 0) return put_rc_;               \
    } while (0)

}  // namespace

// One band-digit string per system index. A digit's position in its string is the frequency index
// that entry_frq returns and the signal tables use.
const char* const KX_RX_BANDS[GNSS_SYS_COUNT] = {"125", "12346", "16785", "15", "1625", "267851", "95"};

// Looks the letter up case-insensitively in GNSS_SYS_LETTER. A NUL letter is excluded because
// strchr would match the terminator.
int kx_rx_sys_of_letter(char c) {
    const char* p = std::strchr(GNSS_SYS_LETTER, std::toupper(static_cast<unsigned char>(c)));
    return c && p ? static_cast<int>(p - GNSS_SYS_LETTER) : -1;
}

// ------------------------------------------------------------------ header

int KX_RX_NewObsHeader(KX_RX_ObsHeader** hdr) {
    // A null slot is reported as KX_RX_NO_MEMORY.
    if (!hdr) return KX_RX_NO_MEMORY;
    // Any header already in the slot is freed first. If calloc then fails, the slot is left null.
    KX_RX_FreeObsHeader(hdr);
    // calloc zeroes the block, so comments is null and n_comments is 0 before KX_RX_InitObsHeader
    // calls free_comments.
    auto* h = static_cast<KX_RX_ObsHeader*>(std::calloc(1, sizeof(KX_RX_ObsHeader)));
    if (!h) return KX_RX_NO_MEMORY;
    KX_RX_InitObsHeader(h);
    *hdr = h;
    return 0;
}

// Also frees the comment list, so the header's comments pointer must be null or come from
// KX_RX_AddComment before this call.
void KX_RX_InitObsHeader(KX_RX_ObsHeader* hdr) {
    if (!hdr) return;
    char* texts[] = {hdr->rec_number,  hdr->rec_type, hdr->rec_version, hdr->ant_number, hdr->ant_type,
                     hdr->ant_spare,   hdr->program,  hdr->run_by,      hdr->date,       hdr->marker_number,
                     hdr->marker_type, hdr->observer, hdr->marker_name, hdr->agency};
    for (char* t : texts) t[0] = 0;
    const char* runby = std::getenv("KX_RUNBY");
    const char* observer = std::getenv("KX_OBSERVER");
    const char* agency = std::getenv("KX_AGENCY");
    // OBSERVER / AGENCY falls back to KX_RUNBY when KX_AGENCY is unset.
    if (!agency) agency = runby;
    if (runby) strncpy_term(hdr->run_by, runby, sizeof hdr->run_by);
    if (observer) strncpy_term(hdr->observer, observer, sizeof hdr->observer);
    if (agency) strncpy_term(hdr->agency, agency, sizeof hdr->agency);
    for (int i = 0; i < 3; ++i) hdr->approx[i] = hdr->ant_delta[i] = hdr->zerodir[i] = hdr->bsight[i] = 0;
    hdr->zerodir_azi = 0;
    hdr->wlf_l1 = hdr->wlf_l2 = 1;
    // memset sets each byte of wlf_sat to 1.
    std::memset(hdr->wlf_sat, 1, sizeof hdr->wlf_sat);
    hdr->n_v2 = 0;
    std::memset(hdr->n_v3, 0, sizeof hdr->n_v3);
    free_comments(hdr);
    // Each byte of glo_chn is filled with GLO_CHN_UNKNOWN, which KX_RX_WriteGloSlots treats as a
    // slot without a channel.
    std::memset(hdr->glo_chn, GLO_CHN_UNKNOWN, sizeof hdr->glo_chn);
    for (double& b : hdr->glo_cpb) b = 0;
}

void KX_RX_FreeObsHeader(KX_RX_ObsHeader** hdr) {
    if (!hdr || !*hdr) return;
    free_comments(*hdr);
    std::free(*hdr);
    *hdr = nullptr;
}

// ------------------------------------------------------------------ handle

int KX_RX_NewObsOut(KX_RX_ObsOut** slot) {
    // A new handle defaults to file type 'O', system letter 'M', tolerance 0.005, year_suffix 1
    // and site_number -1. Any handle already in the slot is freed first.
    if (!slot) return KX_RX_NO_MEMORY;
    KX_RX_FreeObsOut(slot);
    auto* h = static_cast<KX_RX_ObsOut*>(std::calloc(1, sizeof(KX_RX_ObsOut)));
    if (!h) return KX_RX_NO_MEMORY;
    h->file_type = 'O';
    h->sys_letter = 'M';
    h->tolerance = 0.005;
    h->year_suffix = 1;
    h->site_number = -1;
    ObsEpochInfoInit(&h->last_info);
    ObsSelInit(&h->exclusion);
    // Each allocation runs only if the previous one succeeded. On failure the partly built handle
    // goes through KX_RX_FreeObsOut. A table no-memory code becomes KX_RX_NO_MEMORY, and other
    // codes pass through.
    int rc = KX_RX_NewObsHeader(&h->header);
    if (rc == 0) rc = GnssTabNewSigTable(reinterpret_cast<void**>(&h->v2_cols), sizeof(KX_RX_ColMap), nullptr);
    if (rc == 0) rc = GnssTabNewSigTable(reinterpret_cast<void**>(&h->v3_cols), sizeof(KX_RX_ColMap), nullptr);
    if (rc != 0) {
        KX_RX_FreeObsOut(&h);
        return rc == GNSS_TAB_NO_MEMORY ? KX_RX_NO_MEMORY : rc;
    }
    *slot = h;
    return 0;
}

// The file is closed before the tables, the header and the handle are released. A null slot or
// handle returns 0.
int KX_RX_FreeObsOut(KX_RX_ObsOut** slot) {
    if (!slot || !*slot) return 0;
    KX_RX_ObsOut* h = *slot;
    KX_RX_CloseFile(h);
    GnssTabFree(reinterpret_cast<void**>(&h->v2_cols));
    GnssTabFree(reinterpret_cast<void**>(&h->v3_cols));
    KX_RX_FreeObsHeader(&h->header);
    std::free(h);
    *slot = nullptr;
    return 0;
}

// The fio control's file pointer is cleared as well, so it does not keep the stream that was
// closed here.
void KX_RX_CloseFile(KX_RX_ObsOut* h) {
    if (!h) return;
    if (h->file && !is_std_stream(h->file)) std::fclose(h->file);
    if (h->fio) h->fio->file = nullptr;
    h->file = nullptr;
}

// ------------------------------------------------------------------ configuration

int KX_RX_CheckVersion(int code) {
    // Accepted codes are 211, 212 and 300 through 305.
    return code == 211 || code == 212 || (code >= 300 && code <= 305) ? 0 : KX_RX_BAD_OBS_VERSION;
}

// An invalid code leaves the stored version unchanged and returns the error even when h is null.
int KX_RX_SetVersion(KX_RX_ObsOut* h, int code) {
    const int rc = KX_RX_CheckVersion(code);
    if (rc == 0 && h) h->version = code;
    return rc;
}

// Switching to an fio control closes any open file and clears the output path.
int KX_RX_SetFio(KX_RX_ObsOut* h, kx_fio_control* fio) {
    if (!h) return 0;
    KX_RX_CloseFile(h);
    h->fio = fio;
    h->path[0] = 0;
    return 0;
}

// An interval of zero updates the handle but leaves the header interval as it was.
int KX_RX_SetInterval(KX_RX_ObsOut* h, double interval, double tolerance) {
    if (!h) return 0;
    h->interval = interval;
    h->tolerance = tolerance;
    if (interval != 0 && h->header) h->header->interval = interval;
    return 0;
}

int KX_RX_SetHeaderInterval(KX_RX_ObsHeader* hdr, double seconds) {
    if (hdr) hdr->interval = seconds;
    return 0;
}

int KX_RX_SetApproxPos(KX_RX_ObsHeader* hdr, double x, double y, double z) {
    if (hdr) {
        hdr->approx[0] = x;
        hdr->approx[1] = y;
        hdr->approx[2] = z;
    }
    return 0;
}

int KX_RX_SetMinSvs(KX_RX_ObsOut* h, int count) {
    if (h) h->min_svs = count;
    return 0;
}

int KX_RX_SetLrx(KX_RX_ObsOut* h, int flag) {
    if (h) h->lrx = flag;
    return 0;
}

int KX_RX_SetLrxFile(KX_RX_ObsOut* h, const char* name) {
    if (h) strncpy_term(h->lrx_file, name, sizeof h->lrx_file);
    return 0;
}

int KX_RX_SetEpochSource(KX_RX_ObsOut* h, GnssObsEpoch* epoch) {
    if (h) h->epoch = epoch;
    return 0;
}

// The text is copied, and a null text is stored as an empty string. If realloc fails, the existing
// list stays intact and the copy is freed.
int KX_RX_AddComment(KX_RX_ObsHeader* hdr, const char* text) {
    if (!hdr) return 0;
    const size_t n = text ? std::strlen(text) : 0;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return KX_RX_NO_MEMORY;
    if (n) std::memcpy(copy, text, n);
    copy[n] = 0;
    auto* list = static_cast<char**>(std::realloc(hdr->comments, sizeof(char*) * (hdr->n_comments + 1)));
    if (!list) {
        std::free(copy);
        return KX_RX_NO_MEMORY;
    }
    list[hdr->n_comments++] = copy;
    hdr->comments = list;
    return 0;
}

int KX_RX_SetGloCodePhaseBias(KX_RX_ObsHeader* hdr, double c1c, double c1p, double c2c, double c2p) {
    if (hdr) {
        hdr->glo_cpb[0] = c1c;
        hdr->glo_cpb[1] = c1p;
        hdr->glo_cpb[2] = c2c;
        hdr->glo_cpb[3] = c2p;
    }
    return 0;
}

// Only the counts are reset; stored entries stay in place, but the writers read nothing past the
// counts.
int KX_RX_ClearObsTypes(KX_RX_ObsHeader* hdr) {
    if (hdr) {
        hdr->n_v2 = 0;
        std::memset(hdr->n_v3, 0, sizeof hdr->n_v3);
    }
    return 0;
}

// ------------------------------------------------------------------ exclusions

int KX_RX_ExcludeSystems(KX_RX_ObsOut* h, int n, const char (*entries)[4]) {
    // Entries with an unknown system letter are ignored; a blank letter means GPS.
    for (int i = 0; h && entries && i < n; ++i)
        if (const int sys = entry_sys(entries[i][0]); sys >= 0) ObsSelAddSys(&h->exclusion, sys);
    return 0;
}

int KX_RX_ExcludeBands(KX_RX_ObsOut* h, int n, const char (*entries)[4]) {
    for (int i = 0; h && entries && i < n; ++i) {
        const int sys = entry_sys(entries[i][0]);
        // Only the system and band characters are used; entries whose band is not in that system's
        // string are ignored.
        if (const int frq = entry_frq(sys, entries[i][2]); frq >= 0) ObsSelAddFrq(&h->exclusion, sys, frq);
    }
    return 0;
}

int KX_RX_ExcludeObsKinds(KX_RX_ObsOut* h, int n, const char (*entries)[4]) {
    for (int i = 0; h && entries && i < n; ++i)
        if (const int k = entry_kind(entries[i][1]); k >= 0) ObsSelAddKind(&h->exclusion, k);
    return 0;
}

int KX_RX_ExcludeSignals(KX_RX_ObsOut* h, int n, const char (*entries)[4]) {
    if (h)
        for_each_signal_entry(n, entries,
                              [h](int sys, int frq, int sig, int k) { ObsSelAddSig(&h->exclusion, sys, frq, sig, k); });
    return 0;
}

// Removes the same signal and kind combinations from the exclusion selection that
// KX_RX_ExcludeSignals would add.
int KX_RX_IncludeSignals(KX_RX_ObsOut* h, int n, const char (*entries)[4]) {
    if (h)
        for_each_signal_entry(n, entries,
                              [h](int sys, int frq, int sig, int k) { ObsSelDelSig(&h->exclusion, sys, frq, sig, k); });
    return 0;
}

// ------------------------------------------------------------------ header writer

int KX_RX_NormaliseDateTime(KX_RX_DateTime* t) {
    // Acts only when seconds exceed 59 (NaN fails this test too). It rounds to 1e-7 s and carries
    // into later fields. For example, 59.99999999 rounds to 60.0 and becomes 0 with the minute
    // increased, while 59.5 returns 0 unchanged. The result is 1 when anything changed.
    if (!t || !(t->seconds > 59)) return 0;
    const double rounded = std::floor(t->seconds * 1e7 + 0.5) / 1e7;
    int changed = rounded != t->seconds;
    t->seconds = rounded;
    if (t->seconds < 60) return changed;
    t->seconds -= 60;
    // Clamps a tiny negative remainder left by the subtraction.
    if (t->seconds < 0) t->seconds = 0;
    if (++t->minute <= 59) return 1;
    t->minute = 0;
    if (++t->hour <= 23) return 1;
    t->hour = 0;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = t->year;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // An out-of-range month counts as January for the day limit; leap years follow the Gregorian
    // rule.
    const int month = t->month >= 1 && t->month <= 12 ? t->month : 1;
    const int days = month == 2 && leap ? 29 : kDays[month - 1];
    if (++t->day <= days) return 1;
    t->day = 1;
    if (++t->month <= 12) return 1;
    t->month = 1;
    ++t->year;
    return 1;
}

// Up to 9 types per line, each in six columns. The count leads the first line and continuation
// lines start with six blanks. For example, 10 types give two lines, the second with one code and
// eight blank fields. With no types, the label is written alone.
int KX_RX_WriteObsTypesV2(FILE* f, const KX_RX_ObsHeader* hdr) {
    static const char* kLabel = "# / TYPES OF OBSERV";
    const int n = hdr->n_v2;
    if (n == 0) {
        KX_PUT(f, "%60s%s\n", "", kLabel);
        return 0;
    }
    for (int i = 0; i < n; i += 9) {
        if (i == 0)
            KX_PUT(f, "%6d", n);
        else
            KX_PUT(f, "%6s", "");
        int j = i;
        for (; j < n && j < i + 9; ++j) KX_PUT(f, "    %-2.2s", hdr->v2[j].code);
        for (; j < i + 9; ++j) KX_PUT(f, "%6s", "");
        KX_PUT(f, "%s\n", kLabel);
    }
    return 0;
}

// Per system, up to 13 types per line in four columns each. A system with a zero count writes no
// line. For example, 15 types give a line of 13 and a line of 2 plus 11 blank fields.
int KX_RX_WriteObsTypesV3(FILE* f, const KX_RX_ObsHeader* hdr) {
    static const char* kLabel = "SYS / # / OBS TYPES";
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        const int n = hdr->n_v3[s];
        for (int i = 0; i < n; i += 13) {
            if (i == 0)
                KX_PUT(f, "%c  %3d", GNSS_SYS_LETTER[s], n);
            else
                KX_PUT(f, "%6s", "");
            int j = i;
            for (; j < n && j < i + 13; ++j) KX_PUT(f, " %-3.3s", hdr->v3[s][j].code);
            for (; j < i + 13; ++j) KX_PUT(f, "%4s", "");
            KX_PUT(f, "  %s\n", kLabel);
        }
    }
    return 0;
}

// Writes two blanks, then the flag in one column and the count in three.
int kx_rx_write_event_line(FILE* f, int flag, int count) {
    KX_PUT(f, ">%28s", "");
    KX_PUT(f, "  %1d%3d\n", flag, count);
    return 0;
}

// Writes nothing for versions up to 300. Slots with a known channel are listed eight per line as
// 'R' plus slot+1. For example, 10 slots give 2 lines, and that line count goes into the event
// line when with_event is set.
int KX_RX_WriteGloSlots(FILE* f, const KX_RX_ObsOut* h, int with_event) {
    if (!f || !h || h->version <= 300) return 0;
    int slots[64], n = 0;
    for (int s = 0; s < 64; ++s)
        if (h->header->glo_chn[s] != GLO_CHN_UNKNOWN) slots[n++] = s;
    if (n == 0) return 0;
    const int lines = (n + 7) / 8;
    if (with_event) {
        const int rc = kx_rx_write_event_line(f, 4, lines);
        if (rc < 0) return rc;
    }
    for (int i = 0; i < n; i += 8) {
        if (i == 0)
            KX_PUT(f, "%3d", n);
        else
            KX_PUT(f, "%3s", "");
        int j = i;
        for (; j < n && j < i + 8; ++j) KX_PUT(f, " %c%2.2d %2d", 'R', slots[j] + 1, int(h->header->glo_chn[slots[j]]));
        for (; j < i + 8; ++j) KX_PUT(f, "%7s", "");
        KX_PUT(f, " %s\n", "GLONASS SLOT / FRQ #");
    }
    return 0;
}

// Writes nothing for versions up to 300. With with_event, phase types are counted first, and none
// means nothing at all is written.
int KX_RX_WritePhaseShifts(FILE* f, const KX_RX_ObsOut* h, int with_event) {
    if (!f || !h || h->version <= 300) return 0;
    const KX_RX_ObsHeader* hdr = h->header;
    if (with_event) {
        int lines = 0;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s)
            for (int i = 0; i < hdr->n_v3[s]; ++i) lines += hdr->v3[s][i].kind == KX_RX_KIND_PHASE;
        if (lines == 0) return 0;
        const int rc = kx_rx_write_event_line(f, 4, lines);
        if (rc < 0) return rc;
    }
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int i = 0; i < hdr->n_v3[s]; ++i) {
            const KX_RX_ObsTypeEntry& e = hdr->v3[s][i];
            if (e.kind != KX_RX_KIND_PHASE) continue;
            KX_PUT(f, "%c %3.3s ", GNSS_SYS_LETTER[s], e.code);
            // The frequency index is bounds-checked before the table lookup. The default signal
            // gets a blank shift field, and others get 0.00000.
            const bool def = e.frq < GNSS_FRQ_COUNT[s] && e.sig == GNSS_DEF_SIG[s][e.frq];
            if (def)
                KX_PUT(f, "%8s", "");
            else
                KX_PUT(f, "%8.5f", 0.0);
            // A write failure here returns -1 rather than fprintf's own code.
            if (std::fprintf(f, "%46s%s\n", "", "SYS / PHASE SHIFT") < 0) return -1;
        }
    return 0;
}

// Requires an open file and a header.
int KX_RX_WriteObsHeader(KX_RX_ObsOut* h) {
    if (!h || !h->file || !h->header) return -1;
    FILE* f = h->file;
    KX_RX_ObsHeader* hdr = h->header;
    int v = h->version;
    // Clamps the version and stores it back: 310 becomes 305, 299 becomes 212 and 200 becomes 211.
    // The minor part is v % 100, so 302 prints as 3.02.
    if (v > 299)
        v = v > 305 ? 305 : v;
    else
        v = v < 211 ? 211 : (v > 212 ? 212 : v);
    h->version = v;
    const int major = v >= 300 ? 3 : 2, minor = v % 100;
    KX_PUT(f, "%6d.%02d%-11.11s%c%-19.19s%c%-19.19s%s\n", major, minor, "", h->file_type, "", h->sys_letter, "",
           "RINEX VERSION / TYPE");

    // The date is taken from the UTC clock at write time and overwrites hdr->date; its format
    // depends on the major version.
    TLWDateTime now{};
    TLWClockUtcDateTime(&now);
    char date[64];
    if (major == 3)
        std::snprintf(date, sizeof date, "%4.4d%2.2d%2.2d %2.2d%2.2d%2.2d UTC", int(now.year), int(now.month),
                      int(now.day), int(now.hour), int(now.minute), int(now.second));
    else
        std::snprintf(date, sizeof date, "%2.2d-%s-%2.2d %2.2d:%2.2d:%2.2d  ", int(now.day),
                      kMonths[(now.month >= 1 && now.month <= 12 ? now.month : 1) - 1], int(now.year % 100),
                      int(now.hour), int(now.minute), int(now.second));
    strncpy_term(hdr->date, date, sizeof hdr->date);
    // An empty program name is replaced by a fixed default.
    KX_PUT(f, "%-20.20s%-20.20s%-20.20s%s\n", hdr->program[0] ? hdr->program : "Tallwick ZEDIRAZ V3", hdr->run_by,
           hdr->date, "PGM / RUN BY / DATE");
    KX_PUT(f, "%-60.60s%s\n", hdr->marker_name, "MARKER NAME");
    // MARKER NUMBER is written only when set; MARKER TYPE also requires version 3.
    if (hdr->marker_number[0]) KX_PUT(f, "%-20.20s%-40.40s%s\n", hdr->marker_number, "", "MARKER NUMBER");
    if (major == 3 && hdr->marker_type[0]) KX_PUT(f, "%-20.20s%-40.40s%s\n", hdr->marker_type, "", "MARKER TYPE");
    KX_PUT(f, "%-20.20s%-40.40s%s\n", hdr->observer, hdr->agency, "OBSERVER / AGENCY");
    KX_PUT(f, "%-20.20s%-20.20s%-20.20s%s\n", hdr->rec_number, hdr->rec_type, hdr->rec_version, "REC # / TYPE / VERS");
    KX_PUT(f, "%-20.20s%-20.20s%-20.20s%s\n", hdr->ant_number, hdr->ant_type, "", "ANT # / TYPE");
    const double* p = hdr->approx;
    // The field widths keep each column 14 characters wide whatever the decimals.
    switch (xyz_decimals()) {
        case 0:
            KX_PUT(f, "%10.0f    %10.0f    %10.0f    %-18.18s%s\n", p[0], p[1], p[2], "", "APPROX POSITION XYZ");
            break;
        case 1:
            KX_PUT(f, "%11.1f   %11.1f   %11.1f   %-18.18s%s\n", p[0], p[1], p[2], "", "APPROX POSITION XYZ");
            break;
        case 2: KX_PUT(f, "%12.2f  %12.2f  %12.2f  %-18.18s%s\n", p[0], p[1], p[2], "", "APPROX POSITION XYZ"); break;
        case 3: KX_PUT(f, "%13.3f %13.3f %13.3f %-18.18s%s\n", p[0], p[1], p[2], "", "APPROX POSITION XYZ"); break;
        default: KX_PUT(f, "%14.4f%14.4f%14.4f%-18.18s%s\n", p[0], p[1], p[2], "", "APPROX POSITION XYZ"); break;
    }
    // ant_delta is printed in reverse index order, [2], [1], [0], under the H/E/N label.
    KX_PUT(f, "%14.4f%14.4f%14.4f%-18.18s%s\n", hdr->ant_delta[2], hdr->ant_delta[1], hdr->ant_delta[0], "",
           "ANTENNA: DELTA H/E/N");
    if (hdr->interval > 0) KX_PUT(f, "%10.3f%-50.50s%s\n", hdr->interval, "", "INTERVAL");
    // Written only when the year is nonzero. A copy is normalised, so the stored time is not
    // changed.
    if (hdr->first_obs.year != 0) {
        KX_RX_DateTime t = hdr->first_obs;
        KX_RX_NormaliseDateTime(&t);
        KX_PUT(f, "%6d%6d%6d%6d%6d%13.7f%-5.5s%-3.3s%-9.9s%s\n", int(t.year), int(t.month), int(t.day), int(t.hour),
               int(t.minute), t.seconds, "", hdr->time_system, "", "TIME OF FIRST OBS");
    }
    int rc = 0;
    // For version 300 itself the slot and phase-shift writers return without output. The
    // code/phase bias line needs 302 or later.
    if (major == 3) {
        if ((rc = KX_RX_WriteObsTypesV3(f, hdr)) < 0) return rc;
        if ((rc = KX_RX_WriteGloSlots(f, h, 0)) < 0) return rc;
        if ((rc = KX_RX_WritePhaseShifts(f, h, 0)) < 0) return rc;
        if (v >= 302)
            KX_PUT(f, " C1C %8.3f C1P %8.3f C2C %8.3f C2P %8.3f%8s%s\n", hdr->glo_cpb[0], hdr->glo_cpb[1],
                   hdr->glo_cpb[2], hdr->glo_cpb[3], "", "GLONASS COD/PHS/BIS");
    } else if ((rc = KX_RX_WriteObsTypesV2(f, hdr)) < 0) {
        return rc;
    }
    // LEAP SECONDS is written only when a current epoch with time data exists.
    if (const GnssObsEpoch* ep = kx_rx_current_epoch(h); ep && ep->time)
        KX_PUT(f, "%6d%-54.54s%s\n", int(ep->time->gps_utc), "", "LEAP SECONDS");
    for (int i = 0; i < hdr->n_comments; ++i) KX_PUT(f, "%-60.60s%s\n", hdr->comments[i], "COMMENT");
    KX_PUT(f, "%60s%s\n", "", "END OF HEADER");
    // Flushed so the header reaches the file before any epoch records.
    std::fflush(f);
    return 0;
}

// An already open file is reused. Otherwise the path "-" selects stdout.
int KX_RX_OpenObsOutput(KX_RX_ObsOut* h) {
    if (!h) return -1;
    if (!h->file) {
        h->file = std::strcmp(h->path, "-") == 0 ? stdout : std::fopen(h->path, "wt");
        if (!h->file) {
            strncpy_term(h->error_text, "KX_RX: Could Not Open RXO Output File!", sizeof h->error_text);
            return KX_RX_CANNOT_OPEN;
        }
    }
    // header_written is set before the header is written, so it stays set even if writing fails.
    h->header_written = 1;
    return KX_RX_WriteObsHeader(h);
}

// The explicit epoch source is used only when h->obs is set. Otherwise the current record's epoch
// is returned, or null if there is no current record.
GnssObsEpoch* kx_rx_current_epoch(const KX_RX_ObsOut* h) {
    if (!h || !h->obs) return nullptr;
    if (h->epoch) return h->epoch;
    return h->obs->cur ? h->obs->cur->epoch : nullptr;
}
