// Helpers shared by the dump files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tesk/tesk_types.h"

namespace tesk_dump_detail {

FILE* stream(FILE* out);                 // standard output for null
const char* pfx(const char* prefix);     // "" for null
void sat(FILE* out, int sys, int slot);  // " %1c%02d"
const char* sig_code(int sys, int bit);
uint8_t meta_iod(const TESK_HANDLE* h);

}  // namespace tesk_dump_detail
