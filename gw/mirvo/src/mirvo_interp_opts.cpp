// Command-line options of the network interpolation.
#include "mirvo/mirvo_interp_opts.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "obsgen/kxmvo_ctl.h"

namespace mirvo {

namespace {

// True when s begins with p. An empty p matches every s.
bool starts_with(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

// There is no error check. Text with no number reads as 0, and the rule then judges that 0; for
// example, "-TI,O=x" stores order 0.
long to_long(const char* s) { return std::strtol(s, nullptr, 10); }
double to_double(const char* s) { return std::strtod(s, nullptr); }

// DoubleKm values are written in km and stored in metres.
enum class Kind { Int, Double, DoubleKm };
enum class Rule { Order, Positive, AtLeastOne, NotNegative, MacCount };

// One row per NAME=value option. code is the error number for a refused value, and offset locates
// the target field, whose type must be int for Int and double otherwise.
struct ValueOption {
    const char* text;
    Kind kind;
    Rule rule;
    int code;
    size_t offset;  // field offset in KXMVO_Options
};

#define KXOFF(f) offsetof(KXMVO_Options, f)
// Rows 2..21 of the option list, in the order they are tried.
const ValueOption kValueOptions[] = {
    {"-MACN=", Kind::Int, Rule::MacCount, 36, KXOFF(mac_aux_count)},
    {"-MACD=", Kind::DoubleKm, Rule::Positive, 37, KXOFF(mac_max_dist)},
    {"-TI,O=", Kind::Int, Rule::Order, 14, KXOFF(tropo_order)},
    {"-II,O=", Kind::Int, Rule::Order, 15, KXOFF(iono_order)},
    {"-TI,WS=", Kind::Double, Rule::Positive, 16, KXOFF(tropo_weight_scale)},
    {"-II,WS=", Kind::Double, Rule::Positive, 17, KXOFF(iono_weight_scale)},
    {"-TI,WP=", Kind::Int, Rule::AtLeastOne, 18, KXOFF(tropo_weight_power)},
    {"-II,WP=", Kind::Int, Rule::AtLeastOne, 19, KXOFF(iono_weight_power)},
    {"-TI,MS=", Kind::Int, Rule::AtLeastOne, 20, KXOFF(tropo_min_fixed_sv)},
    {"-II,MS=", Kind::Int, Rule::AtLeastOne, 21, KXOFF(iono_min_fixed_sv)},
    {"-TI,MD=", Kind::DoubleKm, Rule::Positive, 22, KXOFF(tropo_max_dist)},
    {"-II,MD=", Kind::DoubleKm, Rule::Positive, 23, KXOFF(iono_max_dist)},
    {"-TI,ND=", Kind::DoubleKm, Rule::Positive, 24, KXOFF(tropo_max_nearest_dist)},
    {"-II,ND=", Kind::DoubleKm, Rule::Positive, 25, KXOFF(iono_max_nearest_dist)},
    {"-II,MR=", Kind::Int, Rule::AtLeastOne, 26, KXOFF(iono_min_fixed_sig)},
    {"-TI,MB=", Kind::Int, Rule::NotNegative, 27, KXOFF(tropo_min_stations)},
    {"-II,MB=", Kind::Int, Rule::NotNegative, 28, KXOFF(iono_min_stations)},
    {"-ET,P=", Kind::Double, Rule::Positive, 29, KXOFF(max_prediction)},
};
#undef KXOFF

bool accepts(Rule rule, double v) {
    switch (rule) {
        // Accepts 0, 1 and 2; a negative value becomes a large unsigned one and is refused.
        case Rule::Order: return static_cast<unsigned>(static_cast<int>(v)) <= 2u;
        case Rule::Positive: return v > 0;
        case Rule::AtLeastOne: return v >= 1;
        case Rule::NotNegative: return v >= 0;
        // Accepts a count from 1 to 32 inclusive.
        case Rule::MacCount: return v >= 1 && v <= 32;
    }
    return false;
}

void apply_value(KXMVO_Options* opt, const ValueOption& o, const char* value, int* error) {
    // The value is written with memcpy at the row's byte offset, so the row's kind decides how
    // many bytes are written.
    char* field = reinterpret_cast<char*>(opt) + o.offset;
    if (o.kind == Kind::Int) {
        // A number beyond int is refused: cut to 32 bits it would become a
        // different value that the rule might accept.
        const long lv = to_long(value);
        if (lv < INT_MIN || lv > INT_MAX || !accepts(o.rule, static_cast<double>(lv))) {
            *error = o.code;
            return;
        }
        const int v = static_cast<int>(lv);
        std::memcpy(field, &v, sizeof v);
        return;
    }
    // Unreadable text gives 0.0. Positive, the only rule the double rows use, refuses it.
    double v = to_double(value);
    if (!accepts(o.rule, v)) {
        *error = o.code;
        return;
    }
    // The rule sees the km value. For example, "-TI,MD=12.5" stores 12500.0.
    if (o.kind == Kind::DoubleKm) v *= 1000.0;
    std::memcpy(field, &v, sizeof v);
}

// "-ms" and "+md": one optional "=", then the number.
const char* after_optional_equals(const char* s) { return *s == '=' ? s + 1 : s; }

}  // namespace

// Returns 1 when arg is an interpolation option, even if its value was refused; *error then holds
// the row's code, otherwise 0. Returns 0 for a null opt, a null arg or an unknown arg.
int InterpolationOptionsParse(KXMVO_Options* opt, const char* /*progName*/, int /*argIndex*/, const char* arg,
                              int* error, std::FILE* report) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    if (!opt || !arg) return 0;
    if (!report) report = stdout;

    if (std::strcmp(arg, "-FKPM") == 0) {
        opt->fkp_model = 1;
        return 1;
    }
    if (starts_with(arg, "-MACN=") || starts_with(arg, "-MACD=")) {
        // These two use rows 0 and 1, which the loop below skips.
        const ValueOption& o = kValueOptions[starts_with(arg, "-MACN=") ? 0 : 1];
        apply_value(opt, o, arg + std::strlen(o.text), error);
        return 1;
    }
    if (std::strcmp(arg, "-MACM") == 0) {
        opt->mac_mode = 1;
        return 1;
    }
    if (std::strcmp(arg, "-FKPR") == 0 || std::strcmp(arg, "-MACR") == 0) {
        opt->network_residuals = 0;
        return 1;
    }
    // Rows from index 2 on are tried in table order by prefix. For example, "-TI,WP=3" matches
    // "-TI,WP=" and stores 3.
    for (size_t i = 2; i < sizeof kValueOptions / sizeof kValueOptions[0]; ++i) {
        const ValueOption& o = kValueOptions[i];
        if (starts_with(arg, o.text)) {
            apply_value(opt, o, arg + std::strlen(o.text), error);
            return 1;
        }
    }
    // Unlike the table rows, a bad value here is only reported and *error stays 0. No rule
    // applies, so zero or negative counts are stored. For example, "-ms=4" and "-ms4" both store
    // 4.
    if (starts_with(arg, "-ms")) {
        // Read like "%d", but a number beyond int counts as unreadable
        // rather than being cut to 32 bits.
        const char* text = after_optional_equals(arg + 3);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text, &end, 10);
        // end != text means at least one digit was read. ERANGE and the int bounds refuse
        // overflowing text.
        if (end != text && errno != ERANGE && v >= INT_MIN && v <= INT_MAX) {
            opt->tropo_min_fixed_sv = static_cast<int>(v);
        } else {
            std::fprintf(report, "Invalid -ms Option: %s (ignored!)\n", arg);
            std::fflush(report);
        }
        return 1;
    }
    if (starts_with(arg, "+md")) {
        double v = 0;
        // Takes km like "-TI,MD=" but with no rule, so "+md=-1" stores -1000.0.
        if (std::sscanf(after_optional_equals(arg + 3), "%lf", &v) == 1) {
            opt->tropo_max_dist = v * 1000.0;
        } else {
            std::fprintf(report, "Invalid +md Option: %s (ignored!)\n", arg);
            std::fflush(report);
        }
        return 1;
    }
    if (std::strcmp(arg, "-RC") == 0) {
        opt->residual_correction = 1;
        return 1;
    }
    return 0;
}

// Prints one line per option with the generator's defaults. Returns the control-creation error,
// otherwise 0.
int InterpolationOptionsHelp(std::FILE* out, const char* prefix) {
    // The generator's own defaults, not those of an option object: a control
    // made only to read them.
    KXMVO_Control* ctl = nullptr;
    const int rc = KXMVONewDefaultCtl(&ctl);
    if (rc) return rc;
    // Distances are held in metres and shown in km, so 20000.0 prints as 20.000000.
    const KXMVO_Options& d = *ctl->options;
    const char* p = prefix ? prefix : "";
    std::fprintf(out, "%s -TI,O=n    - set Tropo Interpolation Order to n (0<=n<=2) [%d]\n", p, d.tropo_order);
    std::fprintf(out, "%s -TI,WS=x.x - set Tropo Interpolation Weight Scale to x.x [%.1lf]\n", p, d.tropo_weight_scale);
    std::fprintf(out, "%s -TI,WP=n   - set Tropo Interpolation Weight Power to n (n>=1) [%d]\n", p,
                 d.tropo_weight_power);
    std::fprintf(out, "%s -TI,WPR=n  - set Tropo Residual Weight Power to n (n>=0) [0] [%d]\n", p,
                 d.tropo_res_weight_power);
    std::fprintf(out, "%s -TI,MS=n   - set Tropo Interpolation min number of fixed SVs per station [%d]\n", p,
                 d.tropo_min_fixed_sv);
    std::fprintf(out, "%s -TI,MD=x.x - set Tropo Interpolation max station distance [km] [%lf]\n", p,
                 d.tropo_max_dist / 1000.0);
    std::fprintf(out, "%s -TI,ND=x.x - set Tropo Interpolation max nearest station distance [km] [%lf]\n", p,
                 d.tropo_max_nearest_dist / 1000.0);
    std::fprintf(out, "%s -TI,MB=n   - set Tropo Interpolation min number of stations [%d]\n", p, d.tropo_min_stations);
    std::fprintf(out, "%s -II,M=n    - set Iono Interpolation Model to n (0<=n<=1) [%d]\n", p, d.iono_model);
    std::fprintf(out, "%s -II,O=n    - set Iono Interpolation Order to n (0<=n<=2) [%d]\n", p, d.iono_order);
    std::fprintf(out, "%s -II,WS=x.x - set Iono Interpolation Weight Scale to x.x [%.1lf]\n", p, d.iono_weight_scale);
    std::fprintf(out, "%s -II,WP=n   - set Iono Interpolation Weight Power to n (n>=1) [%d]\n", p, d.iono_weight_power);
    std::fprintf(out, "%s -II,WPR=n  - set Iono Residual Weight Power to n (n>=0) [0] [%d]\n", p,
                 d.iono_res_weight_power);
    std::fprintf(out, "%s -II,MS=n   - set Iono Interpolation min number of fixed SVs per station [%d]\n", p,
                 d.iono_min_fixed_sv);
    std::fprintf(out, "%s -II,MR=n   - set Iono Interpolation min number of fixed signals per RX/SV [%d]\n", p,
                 d.iono_min_fixed_sig);
    std::fprintf(out, "%s -II,MD=x.x - set Iono Interpolation max station distance [km] [%lf]\n", p,
                 d.iono_max_dist / 1000.0);
    std::fprintf(out, "%s -II,ND=x.x - set Iono Interpolation max nearest station distance [km] [%lf]\n", p,
                 d.iono_max_nearest_dist / 1000.0);
    std::fprintf(out, "%s -II,MB=n   - set Iono Interpolation min number of stations [%d]\n", p, d.iono_min_stations);
    // Frees the control made only to read the defaults.
    KXMVOFreeCtl(&ctl);
    return 0;
}

}  // namespace mirvo
