// Ephemeris database: a control over a directory of daily database files
// (one per day of GPS time, <dir>/<year>/kx_eph_<year>_<doy>.edb) whose sets
// are loaded into an ephemeris collection at most once per GPS minute.
//
// The day files are not read yet: opening a day answers 30004, as for a
// missing file, and the day stays cached without tables, so later loads of
// that day load nothing.
#pragma once

#include <cstdint>

struct TLWHandle;
struct Eph_Gnss_Ctls;
struct sqlite3;
struct KXEPHDB_Table;

// Result codes (block 30xxx); 0 is success.
enum : int {
    KXEPHDB_OK = 0,
    KXEPHDB_NO_MEMORY = 30001,      // control, directory copy, mutex, day, path, table or row
    KXEPHDB_EXISTS = 30002,         // a day record or connection already exists
    KXEPHDB_NO_TABLE = 30003,       // no table at the given number
    KXEPHDB_OPEN_FAILED = 30004,    // day file not opened, or foreign keys not switched on
    KXEPHDB_PATH_TOO_LONG = 30005,  // day file path longer than KXEPHDB_MAX_PATH
    KXEPHDB_NO_COLLECTION = 30012,  // load without a collection
    KXEPHDB_NO_CONTROL = 30013,     // load without a control
    KXEPHDB_NO_TABLE_ARG = 30014,   // statements asked for without a table
    KXEPHDB_BAD_OPEN_MODE = 30016,  // unknown open mode
};

constexpr int KXEPHDB_DAY_SLOTS = 7;
constexpr int KXEPHDB_MAX_TABLES = 84;
constexpr int KXEPHDB_MAX_PATH = 255;  // characters of a day file path

// One day file (zero-filled at creation).
struct KXEPHDB_DayDb {
    char path[KXEPHDB_MAX_PATH + 1];
    sqlite3* db;  // connection, or null
    int32_t n_tables;
    KXEPHDB_Table* tables[KXEPHDB_MAX_TABLES];  // set tables in master-row order
    uint8_t verbose;                            // copy of the control's flag
};

// The control (zero-filled at creation; owned by its creator).
struct KXEPHDB_Ctl {
    char* dir;                              // database directory, an owned copy
    int32_t verbose;                        // non-zero: a line for each table whose load added sets
    TLWHandle* mutex;                       // held for the whole of each load
    int32_t day_key[KXEPHDB_DAY_SLOTS];     // per slot: integer MJD of its day
    KXEPHDB_DayDb* day[KXEPHDB_DAY_SLOTS];  // per slot: the day, or null
    int64_t last_minute;                    // GPS minute of the last load (low 32 bits compared)
};

// Frees a control already held in *ctl, then makes one with a copy of dir, the
// verbose flag and its mutex. 0; 30001 when the control, the directory copy
// or the mutex cannot be had, or ctl or dir is null (nothing is left
// allocated, *ctl stays null).
int KXEPHDB_NewDbCtl(KXEPHDB_Ctl** ctl, const char* dir, int32_t verbose);

// Closes the mutex, frees the directory and every cached day and the control,
// and nulls *ctl. A null ctl or *ctl is ignored. Takes no lock: no load may run.
void KXEPHDB_FreeDbCtl(KXEPHDB_Ctl** ctl);

// Loads into the collection every set valid within 60 s of (week, sow), at
// most once per GPS minute: minute = (uint16(week) * 604800 + trunc(sow)) / 60;
// a call in the minute of the last one returns 0 at once. The minute is
// recorded before anything can fail, so a failed load is retried only in the
// next minute. Holds the control's mutex for the whole load. 0; 30013 without
// a control; 30012 without a collection; the system layer's code when the
// mutex cannot be taken (the minute is then not recorded); else the result of
// finding the day (30001, 30004, 30005) or of the last failed step.
int KXEPHDB_LoadEphSets(KXEPHDB_Ctl* ctl, Eph_Gnss_Ctls* ctls, int32_t week, double sow);
