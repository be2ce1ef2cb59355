// GLONASS bias classes: built-in table, user classes from the environment
// (loaded once, thread-safely), lookups and the listing.
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rtcm3/rtcm3_globias.h"

namespace {

// The 32-byte strings match the %31 limits in the parser. Only the first two entries of cb and pb
// are ever parsed or printed.
struct BiasClass {
    char code[32];
    char desc[32];
    double cb[3];
    double pb[3];
};

// Positions here are exposed as 1-based indices, so entry 0 is index 1.
const BiasClass kBuiltin[GLO_BIAS_BUILTIN_CLASSES] = {
    {"TLW", "Tallwick", {0, 0, 0}, {0, 0, 0}},
    {"JPS", "Javad JPS", {0, 0, 0}, {0, 0, 0}},
    {"TPS0", "Topcon TPS (old)", {0, 0, 0}, {0, 0, 0}},
    {"ASH0", "Ashtech (old)", {0, 0, 0}, {0, 0, 0}},
    {"LEI", "Leica", {53.5, 53.5, 53.5}, {120.5, 120.5, 120.5}},
    {"NOV", "Novatel", {53.5, 53.5, 53.5}, {120.5, 120.5, 120.5}},
    {"SOK", "Sokkia", {53.5, 53.5, 53.5}, {120.5, 120.5, 120.5}},
    {"TRM", "Trimble", {135.0, 135.0, 135.0}, {112.5, 112.5, 112.5}},
    {"JAV", "Javad GNSS", {5.0, 6.4, 0}, {2.8, 15.2, 0}},
    {"SEP0", "Septentrio (old)", {36.7, 35.7, 0}, {152.9, 153.0, 0}},
    {"NAV", "Navcom", {34.9, 34.3, 0}, {30.8, 32.9, 0}},
    {"ASH1", "Ashtech", {29.5, 28.0, 0}, {40.5, 44.9, 0}},
    {"TPS1", "Topcon TPS", {7.96, 8.53, 0}, {6.825, 5.49, 0}},
    {"SEP1", "Septentrio", {38.4, 38.2, 0}, {34.7, 38.9, 0}},
    {"HEM", "Hemisphere", {30.4, 32.1, 0}, {27.0, 29.3, 0}},
    {"NVR", "Agleader NOVARIANT", {120.4, 186.3, 0}, {0, 0, 0}},
    {"UBX", "Ublox", {31.2, 0, 0}, {-57.0, 0, 0}},
    {"UCC", "Unicore Comm", {27.8, 28.4, 0}, {24.9, 31.3, 0}},
};

// User classes: written only inside the one-time load, read-only after it.
BiasClass g_user[GLO_BIAS_MAX_USER_CLASSES];
int g_user_count = 0;
// Guards load_user_classes so it runs at most once. Every public lookup reaches ensure_loaded
// before it reads g_user.
std::once_flag g_load_once;

// Indices 1..GLO_BIAS_BUILTIN_CLASSES select built-ins, and the next index selects g_user[0]. Zero
// and any out-of-range index give nullptr.
const BiasClass* class_at(int index) {
    if (index >= 1 && index <= GLO_BIAS_BUILTIN_CLASSES) return &kBuiltin[index - 1];
    const int u = index - GLO_BIAS_BUILTIN_CLASSES - 1;
    if (u >= 0 && u < g_user_count) return &g_user[u];
    return nullptr;
}

// The match ignores case and searches user classes first, so a user class that reuses a built-in
// code shadows it. Returns 0 when there is no match.
int find_in_table(const char* code) {
    for (int u = 0; u < g_user_count; ++u)
        if (strcasecmp(g_user[u].code, code) == 0) return GLO_BIAS_BUILTIN_CLASSES + 1 + u;
    for (int i = 0; i < GLO_BIAS_BUILTIN_CLASSES; ++i)
        if (strcasecmp(kBuiltin[i].code, code) == 0) return i + 1;
    return 0;
}

// Reads the unsuffixed variable, then the suffixes _00 to _98. A value needs all six
// comma-separated fields or it is skipped. The third biases stay 0 from c{}.
void load_user_classes() {
    for (int i = 0; i < 100; ++i) {
        char name[40];
        if (i == 0)
            std::snprintf(name, sizeof name, "KX_ADD_GLOBIAS_CLASS");
        else
            std::snprintf(name, sizeof name, "KX_ADD_GLOBIAS_CLASS_%02d", i - 1);
        const char* v = std::getenv(name);
        if (!v) continue;
        BiasClass c{};
        if (std::sscanf(v, "%31[^,],%31[^,],%lf,%lf,%lf,%lf", c.code, c.desc, &c.cb[0], &c.cb[1], &c.pb[0], &c.pb[1]) !=
            6)
            continue;
        const int found = find_in_table(c.code);
        // A code already held by a user class is overwritten in place. A new code, including one
        // that matches a built-in, is appended, and entries beyond GLO_BIAS_MAX_USER_CLASSES are
        // dropped.
        if (found > GLO_BIAS_BUILTIN_CLASSES) {
            g_user[found - GLO_BIAS_BUILTIN_CLASSES - 1] = c;
        } else if (g_user_count < GLO_BIAS_MAX_USER_CLASSES) {
            g_user[g_user_count++] = c;
        }
    }
}

void ensure_loaded() { std::call_once(g_load_once, load_user_classes); }

// Prints the first two biases and their code-minus-phase differences. With ref, it also prints
// each difference minus ref.
void print_row(FILE* out, const BiasClass& c, const double* ref) {
    std::fprintf(out, "%-4s    ", c.code);
    std::fprintf(out, " %+8.3f %+8.3f ", c.cb[0], c.cb[1]);
    std::fprintf(out, " %+8.3f %+8.3f ", c.pb[0], c.pb[1]);
    const double d0 = c.cb[0] - c.pb[0];
    const double d1 = c.cb[1] - c.pb[1];
    std::fprintf(out, "    %+8.3f %+8.3f", d0, d1);
    if (ref) std::fprintf(out, "        %+8.3f %+8.3f", d0 - ref[0], d1 - ref[1]);
    std::fprintf(out, "\n");
}

}  // namespace

int load_user_glo_bias_classes() {
    ensure_loaded();
    return g_user_count;
}

int find_glo_bias_class(const char* code) {
    if (!code) return 0;
    ensure_loaded();
    return find_in_table(code);
}

// Names of four or more characters need an exact match. Shorter names compare three characters,
// and the candidate with the greatest fourth byte wins: "SEP" finds SEP0 and SEP1 and picks SEP1.
// A tie keeps the earlier candidate, so user classes win.
int find_glo_bias_class_by_prefix(const char* name) {
    if (!name) return 0;
    if (std::strlen(name) >= 4) return find_glo_bias_class(name);
    ensure_loaded();
    int best = 0;
    unsigned char best4 = ' ';
    auto consider = [&](const BiasClass& c, int index) {
        if (strncasecmp(c.code, name, 3) != 0) return;
        const unsigned char c4 = static_cast<unsigned char>(c.code[3]);
        if (best == 0 || c4 > best4) {
            best = index;
            best4 = c4;
        }
    };
    for (int u = 0; u < g_user_count; ++u) consider(g_user[u], GLO_BIAS_BUILTIN_CLASSES + 1 + u);
    for (int i = 0; i < GLO_BIAS_BUILTIN_CLASSES; ++i) consider(kBuiltin[i], i + 1);
    return best;
}

// Returns 0 when the class is not found. Either output pointer may be null.
int get_glo_bias_class_biases(const char* name, double code_bias[3], double phase_bias[3]) {
    const int idx = find_glo_bias_class_by_prefix(name);
    const BiasClass* c = class_at(idx);
    if (!c) return 0;
    for (int i = 0; i < 3; ++i) {
        if (code_bias) code_bias[i] = c->cb[i];
        if (phase_bias) phase_bias[i] = c->pb[i];
    }
    return idx;
}

// Each entry is code bias minus phase bias, so "TRM" gives 135.0 − 112.5 = 22.5. cpb must not be
// null.
int get_glo_bias_class_cpb(const char* name, double cpb[3]) {
    double cb[3], pb[3];
    const int idx = get_glo_bias_class_biases(name, cb, pb);
    if (idx == 0) return 0;
    for (int i = 0; i < 3; ++i) cpb[i] = cb[i] - pb[i];
    return idx;
}

// The last two columns are relative to SEP1's differences and appear only when SEP1 is found. The
// function always returns 0.
int print_glo_bias_classes(FILE* out) {
    double ref[3];
    const bool have_ref = get_glo_bias_class_cpb("SEP1", ref) != 0;
    std::fprintf(out, "CLAS TLW: CB-L1CA   CB-L2P   PB-L1CA   PB-L2P     CPB-L1CA  CPB-L2P%s\n",
                 have_ref ? "  RTCM: CPB-L1CA  CPB-L2P" : "");
    for (const BiasClass& c : kBuiltin) print_row(out, c, have_ref ? ref : nullptr);
    ensure_loaded();
    for (int u = 0; u < g_user_count; ++u) print_row(out, g_user[u], have_ref ? ref : nullptr);
    std::fflush(out);
    return 0;
}
