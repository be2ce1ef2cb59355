// Debug output of the observation model: time-stamped lines into the core
// control's debug file and the per-signal CSV table of every epoch.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ephemeris_records/eph_records.h"
#include "system/tlw_sys_sync.h"

struct KXMVO_Control;
struct ObsCtl;
struct GnssObsSatRec;

constexpr int KXMVO_CSV_LINE_SIZE = 1024;

// One satellite of an epoch, zeroed at the start of each satellite.
struct KXMVO_CsvRec {
    uint16_t week;
    double sec;
    uint8_t sys, slot;
    double azimuth, elevation, range;  // degrees, degrees, m
    Eph_SvState state;
    double clock, hr_clock, orbit;  // m
    // Per signal bit.
    double stec_m[32];
    double code_bias[32];
    double phase_bias[32];  // with the reference ambiguity
    double wavelength[32];
    uint32_t code_mask;   // signals with a code-bias term
    uint32_t phase_mask;  // signals with a phase-bias term
    double iono[5];       // TECU: total, GVI, GSI, RSI, GRI
    double tropo, gt, rt, grt;
    double ztd_dry, ztd_wet;  // model zenith delays of the station
    double std_dry, std_wet;  // model slant delays of the satellite
    double windup;            // cycles
    double relativity;        // m
};

struct KXMVO_CsvSet {
    KXMVO_CsvRec*** recs;  // per-GNSS satellite table of record pointers
    uint64_t masks[7];     // satellites with a record in this epoch
    // Solid-earth tide N, E, U, X, Y, Z, then ocean loading N, E, U, X, Y, Z (m).
    double epoch[12];
    char* line;
    int32_t line_len;
};

// "T%08.1f: " (GPS seconds of week now), the text, flush; 0 at once without a file.
int KXMVOLog(TLWHandle* mutex, std::FILE* file, const char* format, ...) __attribute__((format(printf, 3, 4)));

int KXMVONewCsvSet(KXMVO_CsvSet** set);
void KXMVOClearCsvSet(KXMVO_CsvSet* set);
int KXMVOFreeCsvSet(KXMVO_CsvSet** set);
int KXMVONewCsvRec(KXMVO_CsvRec** rec);
void KXMVOClearCsvRec(KXMVO_CsvRec* rec);
void KXMVOFreeCsvRec(KXMVO_CsvRec** rec);

void KXMVODebugCsvHeader(KXMVO_CsvSet* set, KXMVO_Control* ctl);
// First part of one signal's line (up to the relativity column) into buf of
// len characters; its length, 0 when the signal has no term. A line that
// would not fit is cut.
int KXMVODebugCsvLine(const KXMVO_CsvRec* rec, int bit, char* buf, int len);
int KXMVODebugCsvWrite(KXMVO_CsvSet* set, KXMVO_Control* ctl);

// Satellite record of the control's completed epoch, null when absent.
GnssObsSatRec* KXMVOFindEpochSat(ObsCtl* obs, int sys, int slot);
void KXMVOCsvTakeWindup(KXMVO_CsvSet* set, ObsCtl* obs);
void KXMVOCsvTakeRelativity(KXMVO_CsvSet* set, ObsCtl* obs);
void KXMVOCsvTakeTide(KXMVO_CsvSet* set, ObsCtl* obs);
void KXMVOCsvTakeOceanLoading(KXMVO_CsvSet* set, ObsCtl* obs);

// The per-satellite trace lines (week, seconds, receiver number, satellite).
void KXMVOLogSvx(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, const Eph_SvState* st);
void KXMVOLogElazr(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, double el_deg, double az_deg,
                   double range);
void KXMVOLogTropo(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, double total, double dry,
                   double wet);
// iono: total, GVI, GSI, RSI, GRI; geom: non-dispersive total.
void KXMVOLogTerms(KXMVO_Control* ctl, int week, double sec, int rcv, int sys, int slot, const double iono[5],
                   double geom, double orbit, double clock, double hr_clock, double gt, double rt, double grt);
