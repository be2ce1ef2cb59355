// Ocean tide loading displacement of one station: its block of an ocean
// loading coefficient file in BLQ format (amplitudes and phases of the
// eleven main constituents for the radial, west and south displacement),
// expanded by the admittance interpolation to 342 constituents and evaluated
// every sample interval (300 s) by a cosine recursion, with linear
// interpolation between two samples. The interpolation runs at most about
// once a day per station, under one process-wide lock; each further sample
// costs one multiply-subtract per constituent and component.
//
// A station record belongs to the one thread that applies the corrections of
// its station and is not locked.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ol/ol_iers.h"

constexpr int OL_NIN = 11;  // main constituents of a BLQ block
constexpr int OL_NAME_LEN = 32;
constexpr int OL_BLQ_LINE = 256;  // lines are read up to 255 characters

// Results of the station functions (each function lists the ones it gives).
enum : int {
    OL_OK = 0,
    OL_ERR_NOT_FOUND = -1,   // load: no block of that station; also no memory / null output
    OL_ERR_NO_STATION = -2,  // null station record
    OL_ERR_NOT_LOADED = -3,  // displacement asked of a record that holds no station
    OL_ERR_NO_FILE = -3,     // load / list: the file cannot be opened
    OL_ERR_NO_MEMORY = -4,   // load: no memory for a new record
    OL_ERR_NAME = -5,        // load: station name null or empty
    OL_ERR_ARG = -6,         // time not finite, or interval not above 0
    OL_ERR_LOCK = -7,        // the model lock could not be taken
};

// Codes of ol_blq_read_station for a malformed block.
enum : int {
    OL_BLQ_BLOCK = 1,      // one block read
    OL_BLQ_END = 0,        // "$$ END TABLE" or end of file
    OL_BLQ_ERR_NAME = -3,  // empty station name
    OL_BLQ_ERR_MODEL_EOF = -4,
    OL_BLQ_ERR_MODEL = -5,  // model line matches neither form
    OL_BLQ_ERR_COMMENT_EOF = -6,
    OL_BLQ_ERR_COORD_EOF = -7,
    OL_BLQ_ERR_COORD = -8,  // coordinates line malformed
    // Values line k = 1..6 (radial, west, south amplitudes; radial, west,
    // south phases): -(8 + 2k) end of file, -(9 + 2k) not eleven numbers.
    OL_BLQ_ERR_VALUES_EOF_1 = -10,
    OL_BLQ_ERR_VALUES_1 = -11,
};

struct ol_station {
    int32_t computed;  // a sample window exists
    int32_t loaded;    // holds the station asked for by the last successful load
    int32_t checked;   // the caller accepted the BLQ coordinates
    char model[OL_NAME_LEN];
    char name[OL_NAME_LEN];
    double lat;  // BLQ coordinates: radians, longitude in (-pi, pi]; metres
    double lon;
    double hgt;
    double amp_radial[OL_NIN];  // metres
    double ph_radial[OL_NIN];   // degrees, sign changed after reading
    double amp_west[OL_NIN];
    double ph_west[OL_NIN];
    double amp_south[OL_NIN];
    double ph_south[OL_NIN];
    int32_t nt;
    int32_t nin;
    int32_t nout;
    int32_t window_week;
    double window_start;
    int32_t sample_week;
    double sample_time;
    ol_iers::TdfrphState tdf;  // calendar time of the window start and saved arguments
    double hc[2 * ol_iers::NT];
    double radial_amp[ol_iers::NT];
    double radial_ph[ol_iers::NT];
    double radial_rec[3 * ol_iers::NT];
    double west_amp[ol_iers::NT];
    double west_ph[ol_iers::NT];
    double west_rec[3 * ol_iers::NT];
    double south_amp[ol_iers::NT];
    double south_ph[ol_iers::NT];
    double south_rec[3 * ol_iers::NT];
    double freq[ol_iers::NT];        // cycles per day, then radians per sample
    double step_angle[ol_iers::NT];  // radians per sample
    double interval;                 // seconds
    double buf_a[3];                 // one sample: radial, south, west (m)
    double buf_b[3];
    double* cur;
    double* next;
};

// Frees the record the handle holds and stores a new zero-filled one with a
// 300 s interval. 0, or -1 when no memory (the handle is then null).
int ol_new_station(ol_station** handle);
// Frees the record (if any) and nulls the handle; 0.
int ol_free_station(ol_station** handle);
// Sets the sample interval (seconds, above 0; a computed window is dropped).
// 0; -1 interval not above 0 or not finite; -2 no station.
int ol_set_interval(ol_station* st, double seconds);

// Reads the next station block of an open BLQ file into the record (names,
// coordinates, amplitudes, phases). line counts the lines read. 1 a block
// was read; 0 end of table or file; negative OL_BLQ_ERR_* codes.
int ol_blq_read_station(FILE* f, ol_station* st, int* line);
// Loads the block of the named station (case-insensitive; a long name also
// finds the block named by its first word, e.g. ABCD for abcd00xyz). Creates
// the record when the handle is null. Another station loaded into a record
// drops its window and checked flag. 0 found; -1 not found (a record created
// here is freed again); -3 file not opened; -4 no memory or no handle; -5 no
// name.
// Malformed blocks are reported on standard output and skipped.
int ol_blq_load_station(const char* path, const char* name, ol_station** handle);
// Lists the station names of a file into *names (null when none). The count;
// -3 file not opened; -1 no memory or no output.
int ol_blq_read_all(const char* path, char*** names);
void ol_blq_free_names(char** names, int count);

// Great-circle distance (m) between the BLQ coordinates and a position
// (latitude, longitude in radians); -4.0 no station, -3.0 no position.
double ol_station_distance(const ol_station* st, const double pos[2]);
// 0 when checked already or twice the distance is within the limit (then
// marked checked); -1 distance within the limit but above half of it; -2
// beyond the limit; -3 no position; -4 no station.
int ol_check_station_near(ol_station* st, const double pos[2], double* dist, double limit);
int ol_is_checked(const ol_station* st);
int ol_set_checked(ol_station* st);

// Displacement north, east, up (m) at GPS week and seconds of week. 0; -1
// null output; -2 no station; -3 the record holds no station; -6 time not
// finite; -7 the model lock could not be taken. The output is zeroed first
// whenever given.
int ol_displacement_neu(ol_station* st, int week, double neu[3], double sec);
// Computes a new sample window from the given time (the start is that time
// rounded down to a whole UTC second). 0; -1 not loaded; -2 no station; -6
// time not finite or interval not above 0; -7 lock not taken.
int ol_compute_window(ol_station* st, int week, double sec, double interval);
// Admittance interpolation of one displacement component under the saved
// Doodson arguments of the station; 0.
int ol_hardisp(const double ampin[], const int idtin[][6], const double phin[], double amp[], double f[], double p[],
               int nin, int* nout, ol_iers::TdfrphState* st);
// Initialises the process-wide model lock once; 0 or the system layer's code.
int ol_init_mutex();
