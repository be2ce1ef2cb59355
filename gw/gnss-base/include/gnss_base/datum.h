// Datum transformation: the datum definition file (one line per pair of
// datums with seven Helmert parameters at a reference epoch and optionally
// their rates), the record of one transformation, and the 7- or 14-parameter
// Helmert transformation at an epoch.
//
// File lines (leading white space skipped; empty and "#" lines are comments):
// "FROM=%63s TO=%63s T0=%lf DX=%lf DY=%lf DZ=%lf RX=%lf RY=%lf RZ=%lf S=%lf
//  DXDOT=%lf DYDOT=%lf DZDOT=%lf RXDOT=%lf RYDOT=%lf RZDOT=%lf SDOT=%lf"
// with T0 in decimal years, translations in cm, rotations in mas, scale in
// 1e-8, rates per year; valid with the first 10 or all 17 fields.
#pragma once

#include <cstdint>

constexpr int GLOBAL_DATUM_NAME_SIZE = 32;
constexpr double DATUM_MAS_TO_RAD = 4.8481368110953594e-9;

struct GLOBAL_DATUM {
    char from[GLOBAL_DATUM_NAME_SIZE];  // source datum
    char to[GLOBAL_DATUM_NAME_SIZE];    // target datum
    double t0;                          // reference epoch (decimal year)
    double dx, dy, dz;                  // m
    double rx, ry, rz;                  // rad
    double s;                           // scale difference
    uint8_t has_rates;                  // 1 for a 17-field line
    double dxdot, dydot, dzdot;         // m per year
    double rxdot, rydot, rzdot;         // rad per year
    double sdot;                        // per year
};

// 0 found and filled; -1 file cannot be opened; -2 no valid line for the
// pair (also for a requested name of 32 or more characters, which the record
// cannot hold). Lines with a wrong number of fields are reported on standard
// output and passed over.
int read_datum_file(GLOBAL_DATUM* datum, const char* path, const char* from, const char* to);

// Transformed position and/or shift (either may be null) at epoch t (decimal
// year); the rates apply when present and t != T0. 0.
int datum_helmert(const GLOBAL_DATUM* datum, const double xyz[3], double out_xyz[3], double shift[3], double t);
