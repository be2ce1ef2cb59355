// The option table of the third pass over the command line. One row per
// option: its text, how an argument matches it, the value it reads, what it
// sets, and its lines of the usage text. Arguments are tested against the
// rows in table order and the first row that matches takes the argument, so
// a row must stand before every row whose text is a prefix of its own. The
// usage text lists the rows by their usage section and place instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "mirvo/mirvo_cmdline.h"
#include "mirvo/mirvo_opts.h"

namespace mirvo {

enum class OptMatch : uint8_t {
    kWhole,   // the argument equals the text
    kPrefix,  // the argument begins with the text
};

// What an option reads after its text. kInt, kDouble and kText read the rest
// of the argument with one "=" skipped when it follows the text; numbers are
// converted strictly (BadConversion otherwise). kRaw leaves the rest to the
// handler; kNone reads nothing.
enum class OptValue : uint8_t { kNone, kInt, kDouble, kText, kRaw };

// One argument taken by a row, with its value read as the row says.
struct OptArg {
    const std::string& arg;
    size_t textLen;  // length of the option text that matched
    MirvoOpts& opts;
    MainSettings& main;
    std::string text;  // kInt, kDouble, kText: the value text
    int32_t i = 0;     // kInt
    double d = 0.0;    // kDouble
};

// Applies an argument: kArgNext, or the exit code.
using OptHandler = int (*)(const OptArg& a);

enum class UsageSection : uint8_t { kUnlisted, kGeneral, kTeskInput, kTeskProcessing, kDebug };

// Writes a usage line whose text is a printf format of one current value.
using UsageValue = void (*)(std::FILE* out, const char* format, const MirvoOpts& opts, const std::string& tmpDir);

struct OptUsage {
    UsageSection section = UsageSection::kUnlisted;
    int place = 0;               // order within the section
    const char* text = nullptr;  // its lines, without the last newline
    UsageValue value = nullptr;  // null: the text as it stands
};

struct OptionRow {
    const char* texts[4];  // the option's spellings; unused ones null
    OptMatch match;
    OptValue value;
    OptHandler handle;
    OptUsage usage = {};
    // A value that must not be empty: what the usage error says is required.
    const char* required = nullptr;
};

// The rows in the order arguments are tested.
std::span<const OptionRow> OptionTable();

}  // namespace mirvo
