// The usage text of the service, from the lines of the option table.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "mirvo/mirvo_interp_opts.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo_option_table.h"

namespace mirvo {

namespace {

// The usage lines of one section, in their places.
void print_section(UsageSection section, const MirvoOpts& opts, const std::string& tmpDir, std::FILE* out) {
    // Only rows whose usage belongs to the requested section are kept, as pointers into the option
    // table itself.
    std::vector<const OptUsage*> lines;
    for (const OptionRow& row : OptionTable())
        if (row.usage.section == section) lines.push_back(&row.usage);
    // The stable sort orders lines by place while keeping table order among lines that share a
    // place.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const OptUsage* a, const OptUsage* b) { return a->place < b->place; });
    for (const OptUsage* u : lines) {
        // A line with a value callback prints itself, so it can show the current option values or
        // tmpDir; a plain line is written as is, and either way gets its own line end.
        if (u->value)
            u->value(out, u->text, opts, tmpDir);
        else
            std::fputs(u->text, out);
        std::fputc('\n', out);
    }
}

}  // namespace

// Prints the whole usage text into out: a fixed heading before each option section, the
// interpolation help between the processing and debugging sections, and a final flush so the text
// is out before the caller continues.
void MirvoOpts::PrintUsage(const std::string& tmpDir, std::FILE* out) const {
    std::fputs("USAGE MIRVO [options]\nOptions:\n", out);
    print_section(UsageSection::kGeneral, *this, tmpDir, out);
    std::fputs("\nTESK input Options:\n", out);
    print_section(UsageSection::kTeskInput, *this, tmpDir, out);
    std::fputs("\nTESK processing Options:\n", out);
    print_section(UsageSection::kTeskProcessing, *this, tmpDir, out);
    std::fputc('\n', out);
    InterpolationOptionsHelp(out, " ");
    std::fputs("\nTesting/Debugging Options:\n", out);
    print_section(UsageSection::kDebug, *this, tmpDir, out);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace mirvo
