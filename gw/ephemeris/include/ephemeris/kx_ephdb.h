// Ephemeris database: a control over a directory of daily SQLite files (one
// per day of GPS time, <dir>/<year>/kx_eph_<year>_<doy>.edb) whose sets are
// loaded into an ephemeris collection at most once per GPS minute.
//
// Each day file has a master table (KXEPHDB_Master) that lists its set
// tables, one per kind of ephemeris control, and each set table one row per
// set with its validity window [t_from, t_to) in GPS seconds and the record
// bytes. The service only reads sets; it creates the two master tables when
// a file lacks them. The files come from a writer outside the service and
// are treated as untrusted: table names must have the form
// [A-Za-z_][A-Za-z0-9_]{0,254} and are quoted as identifiers, every record
// length and every Tchebycheff set is checked before it reaches the
// collection, and master rows past the 84th are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

struct TLWHandle;
struct Eph_Gnss_Ctls;
struct Eph_Control;
struct Eph_CtlHeader;
struct sqlite3;
struct sqlite3_stmt;

// Result codes (block 30xxx); 0 is success. Any other result is an SQLite
// result or one of the collection (15xxx).
enum : int {
    KXEPHDB_OK = 0,
    KXEPHDB_NO_MEMORY = 30001,       // control, directory copy, mutex, day, path, table or row
    KXEPHDB_EXISTS = 30002,          // a day record or connection already exists
    KXEPHDB_NO_TABLE = 30003,        // no table at the given number
    KXEPHDB_OPEN_FAILED = 30004,     // day file not opened, or foreign keys not switched on
    KXEPHDB_PATH_TOO_LONG = 30005,   // day file path longer than KXEPHDB_MAX_PATH
    KXEPHDB_NO_COLLECTION = 30012,   // load without a collection
    KXEPHDB_NO_CONTROL = 30013,      // load without a control
    KXEPHDB_NO_TABLE_ARG = 30014,    // statements asked for without a table
    KXEPHDB_BAD_OPEN_MODE = 30016,   // unknown open mode
    KXEPHDB_BAD_SET_SIZE = 30020,    // a row's eph_set is not one record long (row skipped)
    KXEPHDB_BAD_TABLE_SIZE = 30021,  // a table's sz_of_set is not its record size (table skipped)
    KXEPHDB_BAD_TCB_SET = 30022,     // a Tchebycheff set out of range (row skipped)
    KXEPHDB_BAD_SET_TIME = 30023,    // a row's t_appr not a finite time near the week (row skipped)
    KXEPHDB_BAD_ALM_SET = 30024,     // an almanac set out of range (row skipped)
};

constexpr int KXEPHDB_DAY_SLOTS = 7;
constexpr int KXEPHDB_MAX_TABLES = 84;
constexpr int KXEPHDB_MAX_PATH = 255;  // characters of a day file path
constexpr int KXEPHDB_N_STMTS = 11;
// Longest eph_set copied from a row (every record is shorter); a longer one
// is not copied and its row is skipped.
constexpr int KXEPHDB_MAX_SET_BYTES = 4096;
// Originator texts longer than this are cut.
constexpr int KXEPHDB_MAX_TEXT = 255;

// Open modes of a day file.
enum : int {
    KXEPHDB_OPEN_CREATE = 0,     // read-write, created when missing
    KXEPHDB_OPEN_READWRITE = 1,  // read-write, must exist (the loader's mode)
    KXEPHDB_OPEN_READONLY = 2,   // read-only, must exist
};

// The prepared statements of a set table (only COUNT_VALID and ALL_VALID are
// run; the others serve writers of the same layout).
enum : int {
    KXEPHDB_STMT_INSERT = 0,
    KXEPHDB_STMT_UPDATE,
    KXEPHDB_STMT_COUNT_ALL,
    KXEPHDB_STMT_COUNT_SV,
    KXEPHDB_STMT_COUNT_VALID,
    KXEPHDB_STMT_NEXT,
    KXEPHDB_STMT_NEXT_SV,
    KXEPHDB_STMT_LATEST_VALID,
    KXEPHDB_STMT_ALL_VALID,
    KXEPHDB_STMT_LATEST_VALID_AFTER,
    KXEPHDB_STMT_SV_IODE_NEAREST,
};

// One set table: its master row, the attached control and its statements.
struct KXEPHDB_Table {
    char name[256];
    int32_t table_version;
    uint8_t gnss;
    uint8_t eph_type;
    uint8_t be_type;
    uint8_t rep_type;
    uint8_t version;
    uint8_t has_clock;
    uint8_t max_sv;
    uint8_t time_sys;
    char origin[16];
    char datum[32];
    int16_t sz_of_set;
    int16_t sz_of_internal_set;
    int16_t sz_of_sys_data;
    Eph_Control* ctl;  // attached control, or null
    sqlite3_stmt* stmt[KXEPHDB_N_STMTS];
};

// One set as read (owned by the load that read it). Texts and the record are
// owned copies; a length of 0 goes with a null pointer. An eph_set longer
// than KXEPHDB_MAX_SET_BYTES keeps its length but is not copied.
struct KXEPHDB_Row {
    int64_t id;
    int64_t tseq;
    int64_t t_from;
    int64_t t_to;
    int32_t sv_idx;
    int32_t iode;
    int32_t w_appr;
    double t_appr;
    int32_t originator_proc_len;  // including the terminator
    char* originator_proc;
    int32_t originator_rcvr_id_len;
    char* originator_rcvr_id;
    int32_t eph_set_len;
    unsigned char* eph_set;
};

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
// finding the day or of the last query or addition (15009 counts as 0; a
// skipped table or row gives its 30020..30024).
int KXEPHDB_LoadEphSets(KXEPHDB_Ctl* ctl, Eph_Gnss_Ctls* ctls, int32_t week, double sow);

// The day that holds (week, sow) (rounded to the second): from the cache, or
// opened into a slot (the first empty one; with all seven taken, the day
// farthest from it is closed). A day whose open fails does not keep its slot,
// so the next load tries again. *opened_now is set when the day was opened.
int KXEPHDB_GetDayDb(KXEPHDB_Ctl* ctl, int32_t week, int* slot, KXEPHDB_DayDb** day, int mode, int* opened_now,
                     double sow);

// Makes the day record of an empty slot, opens the file and reads its master
// table. 30001, 30002 (the day has a connection), 30005 (path too long), 30004
// (file not opened), or the result of reading the master table.
int KXEPHDB_OpenDay(KXEPHDB_DayDb** slot, const char* path, int32_t verbose, int mode);

// Creates the missing directories of the path and opens the file (mode as
// above; 30016 for another), with a busy time-out of 2000 ms and foreign
// keys on. 0 or an SQLite result (*db null then).
int KXEPHDB_OpenDb(const char* path, sqlite3** db, int mode);

// Creates the master tables when missing (a new KXEPHDB_MasterMaster gets one
// row with the version) and reads every master row, up to 84, into a table
// with its statements. Rows whose table name is not of the allowed form are
// skipped. 0 or an SQLite result (101 for an empty KXEPHDB_MasterMaster).
int KXEPHDB_ReadMaster(KXEPHDB_DayDb* day, int version);

// Prepares the eleven statements of the table. 0, 30014 for a null table or
// connection, else the result of the first failing prepare.
int KXEPHDB_PrepareSetTable(KXEPHDB_DayDb* day, KXEPHDB_Table* table);

// Reads the rows of table number n (0-based) valid within 60 s of the time:
// t_from <= T + 60 and t_to > T - 60, T = week * 604800 + round(sow) with sow
// brought into [0, 604800) first. 0, 30003 (no such table, or its statements
// are missing), 30001, or an SQLite result. The caller frees the rows.
int KXEPHDB_QuerySets(KXEPHDB_DayDb* day, int n, int32_t week, int* n_rows, KXEPHDB_Row*** rows, double sow);

// Copies the 11 columns of the statement's current row into a new row (a row
// already in *row is freed first). 0 or 30001.
int KXEPHDB_ReadRow(KXEPHDB_Row** row, sqlite3_stmt* stmt);

// Frees the rows (last first) and the array, and nulls *rows.
void KXEPHDB_FreeRows(int n, KXEPHDB_Row*** rows);

// Attaches a control of the collection to every table whose gnss is at most
// 6. Always 0.
int KXEPHDB_AttachTables(KXEPHDB_DayDb* day, Eph_Gnss_Ctls* ctls);

// Adds one row's set to the collection by the table's eph_type (1 broadcast
// intake, 2 and 3 precise, else the table's control), after the checks of an
// untrusted file: table and row record sizes, the time, Tchebycheff sets.
// The intake may complete the record in place.
// 0, 15009 (already stored), 30020..30024 (skipped), 30014 (no control), or
// the collection's result.
int KXEPHDB_AddRow(const KXEPHDB_Table* table, Eph_Gnss_Ctls* ctls, KXEPHDB_Row* row);

// 1 when a table of that name exists in the connection, else 0.
int KXEPHDB_TableExists(const char* name, sqlite3* db);

// Creates KXEPHDB_Master. 0 or an SQLite result.
int KXEPHDB_CreateMaster(sqlite3* db);

// Finalizes the table's statements and nulls them.
void KXEPHDB_FinalizeTable(KXEPHDB_Table* table);

// Finalizes every table's statements (last table first), closes the
// connection (kept when the close is refused), frees the tables and the day
// and nulls the slot. A null slot or day is ignored.
void KXEPHDB_CloseDay(KXEPHDB_DayDb** slot);

// The set-table name of a control for writers of day files:
// "KX_EPH_" system type "_" x be_type name representation, for example
// KX_EPH_GPS_BE_GPS_D_ORG; cut to out_size - 1 characters. 0, or 30014 for a
// null argument or size.
int KXEPHDB_TableName(const Eph_CtlHeader* hdr, char* out, size_t out_size);
