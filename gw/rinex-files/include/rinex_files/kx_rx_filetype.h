// File-type detection of RINEX and ANTEX files from their first line.
#pragma once

// Recognises a file by its first line. Types: 1 observation, 2 navigation of
// version 3, 3 navigation of version 2, 4 GLONASS navigation, 6 geostationary
// navigation, 9 meteorological, 7 ANTEX, 12 extended ANTEX; 0 when the
// version of a RINEX file does not read. Version: RINEX in hundredths, ANTEX
// in tenths. 0, 12003 cannot open, 12001 empty, 12007 not recognised.
int KX_RX_FileType(const char* path, int* type, char* file_type, char* system, int* version);
