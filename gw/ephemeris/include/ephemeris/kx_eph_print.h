// Text listings of broadcast ephemeris records, one format per system, into
// an 8192-byte buffer, to a stream or appended to a file. The same functions
// fill the listing slots of the broadcast controls.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int KX_EPH_LISTING_SIZE = 8192;

// Listing of the broadcast record of GNSS index gnss (0..6) into *buf
// (allocated with 8192 bytes when null; a supplied buffer with a length below
// 8192 gives 15001); *len (when given) gets the text length. 0, 15001, 15006.
int kx_eph_print_set_gnss(char** buf, int* len, int gnss, const void* rec, const char* caption);
// Stream and file forms: 0, 15001; the file form 15073 when the file cannot
// be opened for appending.
int kx_eph_fprint_set_gnss(FILE* f, int gnss, const void* rec, const char* caption);
int kx_eph_print_set_path_gnss(const char* path, int gnss, const void* rec, const char* caption);
