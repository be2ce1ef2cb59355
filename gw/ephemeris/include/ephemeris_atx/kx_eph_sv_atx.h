// Satellite antenna table of an ephemeris collection, loaded from an ANTEX or
// extended ANTEX file: every satellite entry valid at the given time is filed
// by system and satellite number.
#pragma once
#include "ephemeris/kx_eph_ctl.h"

constexpr int KX_EPH_SV_ATX_NO_TABLE = 15002;
// Flags bit 0: refer each block to the common reference of its system and
// remove its zenith value.
constexpr unsigned KX_EPH_SV_ATX_SHIFT_REF = 1;

// Table row and slot of a satellite entry by its antenna type and serial;
// false when the entry belongs to no row (SBAS among them).
bool kx_eph_sv_atx_slot(const char* type, const char* serial, int* row, int* slot);

// Loads the file into table (7 x 64 records; an entry found replaces the
// record held, the others stay). mjd: the time the entries must be valid at
// (0: the entries without end of validity). 0 when the file was read to its
// end; 15002 without table; the file-type or opening code; 12007 for a file
// that is not ANTEX; the reader's code when reading stops on an error, keeping
// the records loaded until then.
int kx_eph_gnss_load_sv_atx(AntennaRec* table[EPH_NGNSS][GNSS_MAX_SAT], const char* path, unsigned flags, double mjd);
