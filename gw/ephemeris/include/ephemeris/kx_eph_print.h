// Text listings of broadcast ephemeris records, one format per system, into
// an 8192-byte buffer, to a stream or appended to a file. The same functions
// fill the listing slots of the broadcast controls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ephemeris_records/kx_eph_records.h"

constexpr int KX_EPH_LISTING_SIZE = 8192;

// Listing of the broadcast record of GNSS index gnss (0..6) into *buf
// (allocated with 8192 bytes when null; a supplied buffer with a length below
// 8192 gives 15001); *len (when given) gets the text length. 0, 15001, 15006.
int kx_eph_print_set_gnss(char** buf, int* len, int gnss, const void* rec, const char* caption);
// Stream and file forms: 0, 15001; the file form 15073 when the file cannot
// be opened for appending.
int kx_eph_fprint_set_gnss(FILE* f, int gnss, const void* rec, const char* caption);
int kx_eph_print_set_path_gnss(const char* path, int gnss, const void* rec, const char* caption);

// Difference listings: per field of two broadcast records of one system the
// field number, label, SET1, SET2 and SET2 - SET1. *buf is allocated with
// KX_EPH_DIFF_LISTING_SIZE bytes when null; a supplied buffer with a length
// below 8192 gives 15001 and stays untouched. *len (when given) gets the text
// length. 0, 15001 (no memory), 15002 (no buffer pointer or record).
constexpr uint32_t KX_EPH_DIFF_LISTING_SIZE = 24576;
int kx_eph_print_diff_gps(char** buf, uint32_t* len, const GPS_KXEPH* a, const GPS_KXEPH* b, const char* caption);
int kx_eph_print_diff_qzss(char** buf, uint32_t* len, const GPS_KXEPH* a, const GPS_KXEPH* b, const char* caption);
int kx_eph_print_diff_gal(char** buf, uint32_t* len, const GAL_KXEPH* a, const GAL_KXEPH* b, const char* caption);
int kx_eph_print_diff_bds(char** buf, uint32_t* len, const BDS_KXEPH* a, const BDS_KXEPH* b, const char* caption);
int kx_eph_print_diff_irnss(char** buf, uint32_t* len, const IRNSS_KXEPH* a, const IRNSS_KXEPH* b, const char* caption);
int kx_eph_print_diff_sbas(char** buf, uint32_t* len, const SBAS_KXEPH* a, const SBAS_KXEPH* b, const char* caption);
int kx_eph_print_diff_glo(char** buf, uint32_t* len, const GLO_KXEPH* a, const GLO_KXEPH* b, const char* caption);
// The listing of GNSS index gnss (0..6); 15006 for another index.
int kx_eph_print_diff(char** buf, uint32_t* len, int gnss, const void* a, const void* b, const char* caption);
