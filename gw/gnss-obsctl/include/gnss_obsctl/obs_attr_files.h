// Readers of satellite and receiver attribute record files: per satellite
// and signal "QIX" values (code, phase, C/N0) and "125" code values, "RSP"
// value rows per signal, "SSB" values per satellite and signal with "CNV"
// value lists per satellite block type, and the signal biases ("CB", "PB",
// "PA", "CPB") of one named receiver into a site-information block.
//
// Lines are split by GnssObsSplitColumns: blanks, tabs, ',' and '=' separate
// tokens, quotes group (a receiver name with blanks is quoted). A satellite
// token is the system letter (G or a blank for GPS, R, E, S, J, C, I; any
// case) and the two-digit text number (S20 is SBAS slot 0); an observation
// code is the kind letter
// (C code, L phase, S C/N0), the RINEX band digit and the attribute letter
// (the band's first signal with that attribute). Lines that name something
// unknown, and lines longer than the line buffer, are skipped whole.
//
// Results accumulate over files: a later value of the same satellite, signal
// and kind replaces the earlier one. Each result is created when the caller's
// pointer is null and released with its free function.
#pragma once

#include <cstdint>

#include "gnss_base/gnss_tables.h"

constexpr int OBS_ATTR_QIX_OPEN = 23034;
constexpr int OBS_ATTR_125_OPEN = 23083;
constexpr int OBS_ATTR_CPB_NONE = 23090;  // file not opened or no line of the receiver
constexpr int OBS_ATTR_SSB_OPEN = 23095;
constexpr int OBS_ATTR_RSP_OPEN = 23096;
constexpr int OBS_ATTR_CPB_FULL = 23049;  // a 244th bias entry
constexpr int OBS_ATTR_BAD_TYPE = 11004;  // CNV line of an unknown block type
constexpr int OBS_ATTR_RSP_VALUES = 91;   // values of an RSP row
constexpr int OBS_ATTR_CPB_MAX = 243;     // bias entries of a site-information block
constexpr int OBS_ATTR_KINDS = 3;         // code, phase, C/N0

// QIX: per satellite a signal mask per kind and per kind the values by
// frequency and signal (rows of GnssTabNewSysSigRows, null until used).
struct ObsQixSat {
    uint32_t mask[OBS_ATTR_KINDS];
    float** values[OBS_ATTR_KINDS];
};
struct ObsQixResult {
    unsigned char** def_sig;  // default signal of each band (GnssTabNewFrqTable)
    ObsQixSat** sats;         // GnssTabNewSatTable
};

// 125: per satellite a frequency mask and the code value per frequency.
struct Obs125Sat {
    uint16_t mask;
    double* values;  // GnssTabNewFrqRow, null until used
};
struct Obs125Result {
    Obs125Sat** sats;
};

// RSP: per system a signal mask and per signal a row of 91 values.
struct ObsRspSys {
    uint32_t mask;
    float*** rows;  // GnssTabNewSysSigRows of pointers, each to 91 floats
};
struct ObsRspResult {
    ObsRspSys sys[GNSS_SYS_COUNT];
};

// SSB: per satellite a signal mask and a value per signal.
struct ObsSsbSat {
    uint32_t mask;
    float** values;  // GnssTabNewSysSigRows
};
// CNV: per system and block type a signal mask and per signal a list: the
// count n as a float, then n values.
struct ObsCnvType {
    uint32_t mask;
    float*** lists;  // GnssTabNewSysSigRows of pointers
    int** room;      // GnssTabNewSysSigRows: values each list has room for
};
struct ObsSsbCnvResult {
    ObsSsbSat** sats;    // GnssTabNewSatTable
    ObsCnvType** types;  // GnssTabNewGrpTable
};

int ObsReadQixFile(ObsQixResult** res, const char* path);
int ObsRead125File(Obs125Result** res, const char* path);
int ObsReadRspFile(ObsRspResult** res, const char* path);
int ObsReadSsbCnvFile(ObsSsbCnvResult** res, const char* path);
// Signal biases of the receiver into a type-20 sub-record (entries of system,
// frequency, signal, kind 1 CB, 2 PB, 3 PA, 4 CPB, 255 other, and the value).
int ObsReadCpbFile(uint8_t* bias_rec, const char* path, const char* receiver);

void ObsFreeQixResult(ObsQixResult** res);
void ObsFree125Result(Obs125Result** res);
void ObsFreeRspResult(ObsRspResult** res);
void ObsFreeSsbCnvResult(ObsSsbCnvResult** res);
