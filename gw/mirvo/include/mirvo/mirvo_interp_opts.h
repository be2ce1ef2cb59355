// Command-line options of the network interpolation ("-TI,O=", "-II,WS=",
// "-MACN=", "-FKPM", ...) that set the observation generator's options.
#pragma once

#include <cstdio>

#include "obsgen/kxmvo_options.h"

namespace mirvo {

// 1 when `arg` is one of the interpolation options (taken), else 0. *error
// is set to 0 first and to the option's code (14..29, 36, 37) when its value
// is refused; a refused value leaves the field unchanged. `report` (standard
// output when null) receives only the invalid-value lines of "-ms" and "+md".
// The program name and the argument index are not used.
int InterpolationOptionsParse(KXMVO_Options* opt, const char* progName, int argIndex, const char* arg, int* error,
                              std::FILE* report = nullptr);

// Prints the documented interpolation options with the generator's default
// values, each line beginning with `prefix` and a blank. 0.
int InterpolationOptionsHelp(std::FILE* out, const char* prefix);

}  // namespace mirvo
