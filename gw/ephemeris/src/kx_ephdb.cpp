// Ephemeris database: day files, their master and set tables, and the load
// of the sets valid around a time into an ephemeris collection.
#include "ephemeris/kx_ephdb.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_strcopy.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "kx_fio/kx_fio.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"

namespace {

constexpr const char* kMasterMaster = "KXEPHDB_MasterMaster";
constexpr const char* kMaster = "KXEPHDB_Master";
constexpr int kWindow = 60;  // s on each side of the requested time
// Upper bound of the rows read from one table in one query (291 satellites
// with many sets each stay far below it); guards the memory of a load.
constexpr int kMaxRows = 65536;
constexpr int kRowColumns = 11;
constexpr int kMasterColumns = 15;

// Statements of a set table, in the order of the KXEPHDB_STMT_* slots; %s is
// the quoted table name.
// clang-format off
constexpr const char* kSetStatements[KXEPHDB_N_STMTS] = {
    "INSERT INTO %s VALUES(NULL,?,?,?,?,?,?,?,?,?,?);",
    "UPDATE %s SET tseq=?,t_from=?,t_to=?,sv_idx=?,iode=?,w_appr=?,t_appr=?,originator_proc=?,"
    "originator_rcvr_id=?,eph_set=? WHERE id=?;",
    "SELECT count(*) FROM %s;",
    "SELECT count(*) FROM %s WHERE sv_idx=?;",
    "SELECT count(*) FROM %s WHERE t_from <= ? AND t_to > ?;",
    "SELECT * FROM %s WHERE tseq > ? ORDER BY tseq LIMIT 1;",
    "SELECT * FROM %s WHERE sv_idx=? and tseq > ? ORDER BY tseq LIMIT 1;",
    "SELECT * FROM %s WHERE t_from <= ? AND t_to > ? ORDER BY tseq DESC LIMIT 1;",
    "SELECT * FROM %s WHERE t_from <= ? AND t_to > ?;",
    "SELECT * FROM %s WHERE t_from <= ? AND t_to > ? AND tseq > ? ORDER BY tseq DESC LIMIT 1;",
    "SELECT * FROM %s WHERE sv_idx=? and iode=? ORDER BY abs(t_from-?) LIMIT 1;",
};
// clang-format on

constexpr const char* kCreateMaster =
    "CREATE TABLE KXEPHDB_Master (tname text,table_version integer,gnss integer,eph_type integer,be_type "
    "integer,rep_type integer,version integer,has_clock integer,max_sv integer,time_sys text,origin text,datum "
    "text,sz_of_set integer,sz_of_internal_set integer,sz_of_sys_data integer,primary key(gnss,be_type,rep_type));";

// Broadcast record size per system: what the navigation-message intake reads.
constexpr int kBroadcastSize[GNSS_SYS_COUNT] = {
    sizeof(GPS_KXEPH),  sizeof(GLO_KXEPH), sizeof(GAL_KXEPH),   sizeof(SBAS_KXEPH),
    sizeof(QZSS_KXEPH), sizeof(BDS_KXEPH), sizeof(IRNSS_KXEPH),
};

// Table names come from the day file: only [A-Za-z_][A-Za-z0-9_]{0,254}.
bool table_name_ok(const char* s) {
    // A null name is refused before any character is read; the first character must be a letter or
    // underscore and each later one a letter, digit or underscore, so "9abc" or "a.b" fail, and
    // the check on n stops the scan at 255 characters.
    if (!s) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(s[0])) return false;
    size_t n = 1;
    for (; s[n]; ++n) {
        if (n >= 255 || !(alpha(s[n]) || (s[n] >= '0' && s[n] <= '9'))) return false;
    }
    return true;
}

// Runs a statement without parameters or rows to the end: 0 or its result.
int run_once(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    // Any statement error or a row returned by a statement that should return none comes back as
    // the SQLite code; SQLITE_DONE is turned into SQLITE_OK.
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    // Finalizing is done on every path, including a failed prepare where st is still null.
    sqlite3_finalize(st);
    return rc;
}

// An owned copy of a text column, cut to KXEPHDB_MAX_TEXT characters; len
// counts the terminator; null and 0 for a null or empty column.
bool copy_text(sqlite3_stmt* st, int col, char** out, int32_t* len) {
    const auto* s = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    int n = s ? sqlite3_column_bytes(st, col) : 0;
    // A null or empty column leaves *out and *len as the caller set them, which for a zeroed row
    // means null and 0, and still counts as success.
    if (n <= 0) return true;
    if (n > KXEPHDB_MAX_TEXT) n = KXEPHDB_MAX_TEXT;
    *out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!*out) return false;
    std::memcpy(*out, s, static_cast<size_t>(n));
    (*out)[n] = 0;
    *len = static_cast<int32_t>(std::strlen(*out) + 1);
    return true;
}

// Releases the three owned buffers of a row, then the row itself; a null row is ignored.
void free_row(KXEPHDB_Row* r) {
    if (!r) return;
    std::free(r->originator_proc);
    std::free(r->originator_rcvr_id);
    std::free(r->eph_set);
    std::free(r);
}

// An almanac set from a file: a time near the week and finite elements (its
// time goes into whole-second comparisons, its elements into the orbit).
bool almanac_in_range(const unsigned char* bytes) {
    Eph_Almanac a;
    // The bytes are copied into a local record first, so the blob needs no particular alignment.
    std::memcpy(&a, bytes, sizeof a);
    const double v[] = {a.time, a.a,         a.e,         a.node,     a.i,          a.omega,
                        a.M,    a.node_rate, a.node_time, a.node_lon, a.node_shift, a.period};
    for (const double x : v)
        if (!std::isfinite(x)) return false;
    // Both times must lie within two weeks of zero, so an almanac time of 1,300,000 s (above 2 ×
    // 604,800 = 1,209,600) is refused.
    return std::fabs(a.time) <= 2 * GNSS_WEEK_SECONDS && std::fabs(a.node_time) <= 2 * GNSS_WEEK_SECONDS;
}

// Record size the add path of a table reads from a row's eph_set (0 when the
// table cannot be added to).
int record_size(const KXEPHDB_Table* t) {
    // A system index past the tables gives 0, which the add and load paths treat as a table that
    // cannot be added to.
    if (t->gnss >= GNSS_SYS_COUNT) return 0;
    if (t->eph_type == EPH_TYPE_BE) return kBroadcastSize[t->gnss];
    // Sets of types other than broadcast take their size from the attached control's header, so a
    // table never attached yields 0.
    return t->ctl ? t->ctl->hdr->sz_of_set : 0;
}

}  // namespace

// ------------------------------------------------------------------ control

int KXEPHDB_NewDbCtl(KXEPHDB_Ctl** ctl, const char* dir, int32_t verbose) {
    // Without an out pointer there is nowhere to report the control, so this returns the same code
    // as an allocation failure.
    if (!ctl) return KXEPHDB_NO_MEMORY;
    // Any control already in *ctl is freed first, so on every later failure *ctl is left null
    // rather than pointing at the old control.
    KXEPHDB_FreeDbCtl(ctl);
    if (!dir) return KXEPHDB_NO_MEMORY;
    auto* c = static_cast<KXEPHDB_Ctl*>(std::calloc(1, sizeof(KXEPHDB_Ctl)));
    if (!c) return KXEPHDB_NO_MEMORY;
    const size_t n = std::strlen(dir);
    c->dir = static_cast<char*>(std::malloc(n + 1));
    // The directory buffer and the mutex are both required; on failure whatever was made is
    // released and the control is never published.
    if (!c->dir || TLWCreateMutex(nullptr, &c->mutex) != TLW_SYS_OK || !c->mutex) {
        if (c->mutex) TLWCloseMutex(&c->mutex);
        std::free(c->dir);
        std::free(c);
        return KXEPHDB_NO_MEMORY;
    }
    std::memcpy(c->dir, dir, n + 1);
    c->verbose = verbose;
    *ctl = c;
    return KXEPHDB_OK;
}

void KXEPHDB_FreeDbCtl(KXEPHDB_Ctl** ctl) {
    if (!ctl || !*ctl) return;
    KXEPHDB_Ctl* c = *ctl;
    if (c->mutex) TLWCloseMutex(&c->mutex);
    std::free(c->dir);
    // Every day slot is closed, including slots that hold no day.
    for (KXEPHDB_DayDb*& d : c->day) KXEPHDB_CloseDay(&d);
    std::free(c);
    *ctl = nullptr;
}

// --------------------------------------------------------------------- days

int KXEPHDB_GetDayDb(KXEPHDB_Ctl* ctl, int32_t week, int* slot_out, KXEPHDB_DayDb** day_out, int mode, int* opened_now,
                     double sow) {
    *opened_now = 0;
    // The time of week is rounded to the nearest second before the day is found, so 86,399.6 s
    // rounds to 86,400 and lands on the next day.
    const double t = std::floor(sow + 0.5);
    int32_t mjd = 0;
    double frac = 0.0;
    TLWLeapSec_GpsToMjdRc(static_cast<int16_t>(week), t, &mjd, &frac);
    int16_t year = 0;
    int16_t doy = 0;
    TLWLeapSec_MjdToYdoy(static_cast<double>(mjd) + frac, &year, &doy, nullptr);
    // Open days are keyed by their Modified Julian Day number.
    const int32_t key = mjd;

    // A slot whose key matches but holds no day ends the search, and the day is opened afresh.
    for (int i = KXEPHDB_DAY_SLOTS - 1; i >= 0; --i) {
        if (ctl->day_key[i] != key) continue;
        if (!ctl->day[i]) break;
        *slot_out = i;
        *day_out = ctl->day[i];
        return KXEPHDB_OK;
    }

    // The 40 extra bytes cover two separators, the "kx_eph_" prefix, a four-digit year twice, a
    // three-digit day of year, the ".edb" suffix and the terminator.
    const size_t n = std::strlen(ctl->dir) + 40;
    char* path = static_cast<char*>(std::malloc(n));
    if (!path) return KXEPHDB_NO_MEMORY;
    // The path is <dir>/<year>/kx_eph_<year>_<doy>.edb, with the day of year zero-padded to three
    // digits, so day 5 gives "005".
    std::snprintf(path, n, "%s%c%4.4d%ckx_eph_%4.4d_%3.3d.edb", ctl->dir, '/', year, '/', year, doy);
    *opened_now = 1;

    // An empty slot is preferred; only when every slot holds a day is one evicted.
    int slot = -1;
    for (int i = 0; i < KXEPHDB_DAY_SLOTS && slot < 0; ++i)
        if (!ctl->day[i]) slot = i;
    if (slot < 0) {
        // The day farthest from the requested one gives way, the lowest slot
        // on ties.
        int64_t best = -1;
        for (int i = 0; i < KXEPHDB_DAY_SLOTS; ++i) {
            // Example: with slot keys 100 and 103 and a request for 101, the distances are 1 and
            // 2, so slot 1 is closed and reused.
            const int64_t dist = std::llabs(static_cast<int64_t>(ctl->day_key[i]) - key);
            if (dist > best) {
                slot = i;
                best = dist;
            }
        }
        KXEPHDB_CloseDay(&ctl->day[slot]);
    }
    const int rc = KXEPHDB_OpenDay(&ctl->day[slot], path, ctl->verbose, mode);
    if (rc != KXEPHDB_OK) {
        // A day that could not be opened or read gives its slot back, so the
        // next minute tries again (a file written after midnight is read).
        // A missing file is normal; anything else is worth a line.
        if (rc != KXEPHDB_OPEN_FAILED)
            std::fprintf(stderr, "ERROR: KXEPHDB: day file %.300s not read, rc=%d\n", path, rc);
        std::free(path);
        KXEPHDB_CloseDay(&ctl->day[slot]);
        // Clearing the key keeps the failed day from matching the next lookup of the same day.
        ctl->day_key[slot] = 0;
        return rc;
    }
    std::free(path);
    ctl->day_key[slot] = key;
    *slot_out = slot;
    *day_out = ctl->day[slot];
    return KXEPHDB_OK;
}

int KXEPHDB_OpenDay(KXEPHDB_DayDb** slot, const char* path, int32_t verbose, int mode) {
    // A missing slot or path is reported with the same code as an allocation failure.
    if (!slot || !path) return KXEPHDB_NO_MEMORY;
    if (!*slot) {
        *slot = static_cast<KXEPHDB_DayDb*>(std::calloc(1, sizeof(KXEPHDB_DayDb)));
        if (!*slot) return KXEPHDB_NO_MEMORY;
    }
    KXEPHDB_DayDb* d = *slot;
    d->verbose = static_cast<uint8_t>(verbose);
    // A day whose database is already open is not reopened; only its verbose flag is updated.
    if (d->db) return KXEPHDB_EXISTS;
    const size_t n = std::strlen(path);
    // Paths longer than KXEPHDB_MAX_PATH are refused before the copy into the fixed path buffer.
    if (n > static_cast<size_t>(KXEPHDB_MAX_PATH)) return KXEPHDB_PATH_TOO_LONG;
    std::memcpy(d->path, path, n + 1);
    if (KXEPHDB_OpenDb(d->path, &d->db, mode) != SQLITE_OK) return KXEPHDB_OPEN_FAILED;
    // Opening reads or creates the master tables with version 1, so a fresh file comes back with
    // its master tables and no set tables.
    return KXEPHDB_ReadMaster(d, 1);
}

int KXEPHDB_OpenDb(const char* path, sqlite3** db, int mode) {
    *db = nullptr;
    int flags = 0;
    switch (mode) {
        case KXEPHDB_OPEN_CREATE: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case KXEPHDB_OPEN_READWRITE: flags = SQLITE_OPEN_READWRITE; break;
        case KXEPHDB_OPEN_READONLY: flags = SQLITE_OPEN_READONLY; break;
        // An unknown mode fails before any directory or file is touched.
        default: return KXEPHDB_BAD_OPEN_MODE;
    }
    (void)mkpath(path);
    sqlite3* h = nullptr;
    // The result of mkpath is not checked; the open itself decides whether the path is usable.
    int rc = sqlite3_open_v2(path, &h, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so the handle is closed before
        // the error is returned.
        sqlite3_close(h);
        return rc;
    }
    // A locked file is retried for up to 2000 ms before a statement returns SQLITE_BUSY.
    sqlite3_busy_timeout(h, 2000);
    // The file comes from outside: its schema may not run functions with side
    // effects, nor change the file's structure behind the reader's back.
    sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    rc = sqlite3_exec(h, "PRAGMA FOREIGN_KEYS=ON;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::printf("Foreign Keys NOT Enabled, rc=%d!\n", rc);
        std::fflush(stdout);
        sqlite3_close(h);
        return rc;
    }
    *db = h;
    return SQLITE_OK;
}

// Returns 1 only when a row of that name exists in the schema; a null argument, a failed prepare
// or a failed bind all give 0.
int KXEPHDB_TableExists(const char* name, sqlite3* db) {
    if (!name || !db) return 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_Master where name=?;", -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return 0;
    }
    int found = 0;
    if (sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC) == SQLITE_OK) found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

// Creates the master table, whose 15 columns are the ones ReadMaster reads back.
int KXEPHDB_CreateMaster(sqlite3* db) { return run_once(db, kCreateMaster); }

int KXEPHDB_ReadMaster(KXEPHDB_DayDb* day, int version) {
    if (!day || !day->db) return KXEPHDB_NO_TABLE_ARG;
    sqlite3* db = day->db;
    sqlite3_stmt* st = nullptr;
    int rc;
    // An existing version table only has to hold one row; the version stored in it is not compared
    // with the version asked for.
    if (KXEPHDB_TableExists(kMasterMaster, db)) {
        rc = sqlite3_prepare_v2(db, "SELECT * FROM KXEPHDB_MasterMaster;", -1, &st, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW) return rc;  // 101 for an empty table
    } else {
        // A file without a version table gets one, holding the given version in a single row.
        rc = run_once(db, "CREATE TABLE KXEPHDB_MasterMaster (tversion integer);");
        if (rc != SQLITE_OK) return rc;
        rc = sqlite3_prepare_v2(db, "INSERT INTO KXEPHDB_MasterMaster VALUES(?);", -1, &st, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 1, version);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_OK) return rc;
    }
    // Without a master table there are no set tables to read, so the new empty master table's
    // creation result is returned.
    if (!KXEPHDB_TableExists(kMaster, db)) return KXEPHDB_CreateMaster(db);

    rc = sqlite3_prepare_v2(db, "SELECT * FROM KXEPHDB_Master;", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return rc;
    }
    // A master table of another layout has no rows this reader can take.
    const bool columns_ok = sqlite3_column_count(st) >= kMasterColumns;
    // With too few columns the row loop below does not run, so the day opens with no tables.
    if (!columns_ok) std::fprintf(stderr, "WARNING: KXEPHDB: %s of %s has too few columns\n", kMaster, day->path);
    bool skipped = false;
    while (columns_ok && sqlite3_step(st) == SQLITE_ROW) {
        // Rows past the table slots are ignored.
        if (day->n_tables >= KXEPHDB_MAX_TABLES) break;
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!table_name_ok(name)) {
            skipped = true;
            continue;
        }
        auto* t = static_cast<KXEPHDB_Table*>(std::calloc(1, sizeof(KXEPHDB_Table)));
        if (!t) {
            sqlite3_finalize(st);
            return KXEPHDB_NO_MEMORY;
        }
        // The table is listed before its fields are read, so CloseDay frees it even if a later
        // step fails.
        day->tables[day->n_tables++] = t;
        auto text = [&](int col) {
            const auto* s = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
            return s ? s : "";
        };
        // Integer columns are cut to their low bits, so a gnss value of 300 becomes 44, which
        // AttachTables then skips because it is above 6.
        auto u8 = [&](int col) { return static_cast<uint8_t>(sqlite3_column_int(st, col)); };
        auto i16 = [&](int col) { return static_cast<int16_t>(sqlite3_column_int(st, col)); };
        strncpy_term(t->name, name, sizeof t->name);
        t->table_version = sqlite3_column_int(st, 1);
        t->gnss = u8(2);
        t->eph_type = u8(3);
        t->be_type = u8(4);
        t->rep_type = u8(5);
        t->version = u8(6);
        t->has_clock = u8(7);
        t->max_sv = u8(8);
        t->time_sys = u8(9);
        strncpy_term(t->origin, text(10), sizeof t->origin);
        strncpy_term(t->datum, text(11), sizeof t->datum);
        t->sz_of_set = i16(12);
        t->sz_of_internal_set = i16(13);
        t->sz_of_sys_data = i16(14);
        (void)KXEPHDB_PrepareSetTable(day, t);
    }
    if (skipped) std::fprintf(stderr, "WARNING: KXEPHDB: set tables of %s with names not allowed skipped\n", day->path);
    sqlite3_finalize(st);
    return KXEPHDB_OK;
}

int KXEPHDB_PrepareSetTable(KXEPHDB_DayDb* day, KXEPHDB_Table* table) {
    if (!day || !day->db || !table) return KXEPHDB_NO_TABLE_ARG;
    // The name is checked again here because this call can also be reached without ReadMaster.
    if (!table_name_ok(table->name)) return KXEPHDB_NO_TABLE_ARG;
    char quoted[260];
    // A name of at most 255 characters, its two quotes and the terminator fit the 260-byte buffer.
    std::snprintf(quoted, sizeof quoted, "\"%s\"", table->name);
    for (int i = 0; i < KXEPHDB_N_STMTS; ++i) {
        char sql[600];
        std::snprintf(sql, sizeof sql, kSetStatements[i], quoted);
        const int rc = sqlite3_prepare_v2(day->db, sql, -1, &table->stmt[i], nullptr);
        if (rc != SQLITE_OK) {
            // A table that cannot be read whole is not read at all.
            KXEPHDB_FinalizeTable(table);
            return rc;
        }
    }
    return KXEPHDB_OK;
}

// Each statement slot is finalized and nulled, so a second call or a later CloseDay finalizes
// nothing twice.
void KXEPHDB_FinalizeTable(KXEPHDB_Table* table) {
    if (!table) return;
    for (sqlite3_stmt*& s : table->stmt) {
        sqlite3_finalize(s);
        s = nullptr;
    }
}

void KXEPHDB_CloseDay(KXEPHDB_DayDb** slot) {
    if (!slot || !*slot) return;
    KXEPHDB_DayDb* d = *slot;
    if (d->db) {
        // Statements are finalized before the connection is closed, because sqlite3_close refuses
        // to close a connection that still has statements open.
        for (int i = d->n_tables - 1; i >= 0; --i) KXEPHDB_FinalizeTable(d->tables[i]);
        if (sqlite3_close(d->db) == SQLITE_OK) d->db = nullptr;
    }
    // The table records and the day are freed whether or not the close succeeded.
    for (int i = 0; i < d->n_tables; ++i) std::free(d->tables[i]);
    std::free(d);
    *slot = nullptr;
}

// --------------------------------------------------------------------- rows

int KXEPHDB_QuerySets(KXEPHDB_DayDb* day, int n, int32_t week, int* n_rows, KXEPHDB_Row*** rows, double sow) {
    // A negative time of week moves back whole weeks, with the week wrapping as 16 bits: week 2,
    // sow -10 gives week 1, sow 604,790, and week 0 wraps to 65,535.
    while (sow < 0.0) {
        sow += GNSS_SECONDS_PER_WEEK;
        week = static_cast<uint16_t>(week - 1);
    }
    const int64_t t = static_cast<int64_t>(std::floor(sow + 0.5));
    // T is seconds since the start of week 0, so week 1, sow 10 gives T = 604,810.
    const int64_t T = static_cast<int64_t>(static_cast<uint16_t>(week)) * GNSS_SECONDS_PER_WEEK + t;
    *n_rows = 0;
    *rows = nullptr;
    // The outputs are cleared before the table is checked, so every error leaves no rows to free.
    if (!day || n < 0 || n >= day->n_tables || !day->tables[n]) return KXEPHDB_NO_TABLE;
    KXEPHDB_Table* tb = day->tables[n];
    sqlite3_stmt* count = tb->stmt[KXEPHDB_STMT_COUNT_VALID];
    sqlite3_stmt* sel = tb->stmt[KXEPHDB_STMT_ALL_VALID];
    if (!count || !sel) return KXEPHDB_NO_TABLE;

    sqlite3_reset(count);
    // The count and the select bind the same bounds, T + 60 and T - 60, so they match sets whose
    // [t_from, t_to) span meets the two-minute window around T.
    int rc = sqlite3_bind_int64(count, 1, T + kWindow);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(count, 2, T - kWindow);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(count);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(count);
        return rc;
    }
    const int64_t counted = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    // The count sizes the row array and is clamped to 0..kMaxRows; any rows the select returns
    // beyond that count are not read.
    const int want = static_cast<int>(counted < 0 ? 0 : (counted > kMaxRows ? kMaxRows : counted));
    if (want == 0) return KXEPHDB_OK;

    auto** arr = static_cast<KXEPHDB_Row**>(std::calloc(static_cast<size_t>(want), sizeof(KXEPHDB_Row*)));
    if (!arr) return KXEPHDB_NO_MEMORY;
    sqlite3_reset(sel);
    rc = sqlite3_bind_int64(sel, 1, T + kWindow);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(sel, 2, T - kWindow);
    if (rc != SQLITE_OK) {
        std::free(arr);
        return rc;
    }
    int got = 0;
    int step = sqlite3_step(sel);
    while (step == SQLITE_ROW && got < want) {
        // A row that cannot be read (wrong layout, no memory) is left out.
        if (KXEPHDB_ReadRow(&arr[got], sel) == KXEPHDB_OK) ++got;
        step = sqlite3_step(sel);
    }
    // Statements are reset after each use so the next query can bind to them again.
    sqlite3_reset(sel);
    *n_rows = got;
    *rows = arr;
    return KXEPHDB_OK;
}

int KXEPHDB_ReadRow(KXEPHDB_Row** row, sqlite3_stmt* st) {
    if (!row) return KXEPHDB_NO_MEMORY;
    // Any row already in the slot is freed first, so a zeroed slot or a reused one can be passed.
    free_row(*row);
    *row = nullptr;
    // Rows with fewer than 11 columns are refused; the reads below follow the INSERT's column
    // order, id first.
    if (!st || sqlite3_column_count(st) < kRowColumns) return KXEPHDB_BAD_SET_SIZE;
    auto* r = static_cast<KXEPHDB_Row*>(std::calloc(1, sizeof(KXEPHDB_Row)));
    if (!r) return KXEPHDB_NO_MEMORY;
    r->id = sqlite3_column_int64(st, 0);
    r->tseq = sqlite3_column_int64(st, 1);
    r->t_from = sqlite3_column_int64(st, 2);
    r->t_to = sqlite3_column_int64(st, 3);
    r->sv_idx = sqlite3_column_int(st, 4);
    r->iode = sqlite3_column_int(st, 5);
    r->w_appr = sqlite3_column_int(st, 6);
    r->t_appr = sqlite3_column_double(st, 7);
    bool ok = copy_text(st, 8, &r->originator_proc, &r->originator_proc_len) &&
              copy_text(st, 9, &r->originator_rcvr_id, &r->originator_rcvr_id_len);
    const void* blob = sqlite3_column_blob(st, 10);
    const int n = blob ? sqlite3_column_bytes(st, 10) : 0;
    if (ok && n > 0) {
        r->eph_set_len = n;
        // Only a set that can be a record is copied; a longer one keeps its
        // length, so the load skips its row.
        if (n <= KXEPHDB_MAX_SET_BYTES) {
            r->eph_set = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
            if (r->eph_set)
                std::memcpy(r->eph_set, blob, static_cast<size_t>(n));
            else
                ok = false;
        }
    }
    if (!ok) {
        // A row is either returned whole or freed whole.
        free_row(r);
        return KXEPHDB_NO_MEMORY;
    }
    *row = r;
    return KXEPHDB_OK;
}

void KXEPHDB_FreeRows(int n, KXEPHDB_Row*** rows) {
    if (!rows || !*rows) return;
    // Rows are freed from the last to the first, then the array; *rows is nulled, so a second call
    // does nothing.
    for (int i = n - 1; i >= 0; --i) free_row((*rows)[i]);
    std::free(*rows);
    *rows = nullptr;
}

// ------------------------------------------------------------------ loading

int KXEPHDB_AttachTables(KXEPHDB_DayDb* day, Eph_Gnss_Ctls* ctls) {
    if (!day) return KXEPHDB_OK;
    for (int i = 0; i < day->n_tables; ++i) {
        KXEPHDB_Table* t = day->tables[i];
        // Tables with a system index above 6 are not attached, and neither are slots without a
        // table.
        if (!t || t->gnss > 6) continue;
        Eph_DbCtlRow row{};
        row.gnss = t->gnss;
        row.eph_type = t->eph_type;
        row.be_type = t->be_type;
        row.rep_type = t->rep_type;
        row.version = t->version;
        row.has_clock = t->has_clock;
        row.max_sv = t->max_sv;
        row.time_sys = t->time_sys;
        // The table's origin text is passed as the control row's name.
        std::memcpy(row.name, t->origin, sizeof row.name);
        std::memcpy(row.datum, t->datum, sizeof row.datum);
        (void)kx_eph_gnss_attach_db_ctl(ctls, &row, &t->ctl, day->verbose);
    }
    return KXEPHDB_OK;
}

int KXEPHDB_AddRow(const KXEPHDB_Table* t, Eph_Gnss_Ctls* ctls, KXEPHDB_Row* row) {
    // A table without an attached control cannot take sets.
    if (!t || !ctls || !row || !t->ctl) return KXEPHDB_NO_TABLE_ARG;
    const int size = record_size(t);
    // The table's declared set size must equal the size this reader expects, for example
    // sizeof(GPS_KXEPH) for a GPS broadcast table.
    if (size <= 0 || t->sz_of_set != size) return KXEPHDB_BAD_TABLE_SIZE;
    if (row->eph_set_len != size || !row->eph_set) return KXEPHDB_BAD_SET_SIZE;
    // The time goes into week arithmetic of the intake: finite and near the
    // week only.
    if (!std::isfinite(row->t_appr) || std::fabs(row->t_appr) > 2.0 * GNSS_SECONDS_PER_WEEK)
        return KXEPHDB_BAD_SET_TIME;
    // The approximate week is cut to 16 bits, so -1 becomes 65,535.
    const auto week = static_cast<uint16_t>(row->w_appr);
    const char letter = GNSS_SYS_LETTER[t->gnss];
    switch (t->eph_type) {
        case EPH_TYPE_BE:
            return kx_eph_gnss_add_eph_set_x(ctls, letter, 1, t->be_type, static_cast<uint16_t>(row->sv_idx),
                                             row->eph_set, row->t_appr, week, 0, 0, nullptr, row->originator_proc,
                                             row->originator_rcvr_id);
        case EPH_TYPE_PE:
        case EPH_TYPE_PEP:
            // Precise sets must pass the TCB range check on their full length before they are
            // added.
            if (!kx_eph_tcb_set_in_range(row->eph_set, static_cast<size_t>(row->eph_set_len)))
                return KXEPHDB_BAD_TCB_SET;
            return kx_eph_gnss_add_pe_set(ctls, letter, t->origin, row->sv_idx, row->eph_set, week, row->t_appr, 0);
        default: {
            // The almanac check runs only for controls whose set size is exactly that of an
            // almanac record.
            if (t->ctl->hdr->sz_of_set == sizeof(Eph_Almanac) && !almanac_in_range(row->eph_set))
                return KXEPHDB_BAD_ALM_SET;
            const int rc = kx_eph_ctl_add_set_chk(t->ctl, row->eph_set, week, row->originator_proc,
                                                  row->originator_rcvr_id, 0, row->t_appr, nullptr);
            // The new-set callback runs only when the control accepted the set with result 0.
            if (rc == 0 && ctls->new_set_cb)
                ctls->new_set_cb(t->ctl, row->eph_set, week, row->originator_proc, row->originator_rcvr_id, 0,
                                 row->t_appr, ctls->new_set_cb_data);
            return rc;
        }
    }
}

int KXEPHDB_LoadEphSets(KXEPHDB_Ctl* ctl, Eph_Gnss_Ctls* ctls, int32_t week, double sow) {
    if (!ctl) return KXEPHDB_NO_CONTROL;
    if (!ctls) return KXEPHDB_NO_COLLECTION;
    TLWMutexGuard lock(ctl->mutex);
    // If the mutex cannot be taken, its result is returned and nothing is loaded.
    if (!lock.owns_lock()) return lock.result();

    const int64_t minute =
        (static_cast<int64_t>(static_cast<uint16_t>(week)) * GNSS_SECONDS_PER_WEEK + static_cast<int64_t>(sow)) / 60;
    // Only the low 32 bits of the minute are compared; for example week 1, sow 125.9 gives
    // (604,800 + 125) / 60 = 10,082, and further calls in that minute return at once.
    if (static_cast<uint32_t>(minute) == static_cast<uint32_t>(ctl->last_minute)) return KXEPHDB_OK;
    // The minute is recorded before the day is opened, so a failed open is retried only in a later
    // minute.
    ctl->last_minute = minute;

    int slot = 0;
    KXEPHDB_DayDb* day = nullptr;
    int opened_now = 0;
    int rc = KXEPHDB_GetDayDb(ctl, static_cast<uint16_t>(week), &slot, &day, KXEPHDB_OPEN_READWRITE, &opened_now, sow);
    if (rc != KXEPHDB_OK) return rc;
    // Tables are attached only when the day was opened by this call, so each open day attaches its
    // controls once.
    if (opened_now) KXEPHDB_AttachTables(day, ctls);

    for (int i = 0; i < day->n_tables; ++i) {
        const KXEPHDB_Table* t = day->tables[i];
        if (!t || !t->ctl || !t->stmt[KXEPHDB_STMT_ALL_VALID]) continue;
        const int size = record_size(t);
        if (size <= 0 || t->sz_of_set != size) {
            // A table with a size mismatch sets this result but does not stop the loop; a later
            // table's result replaces it.
            rc = KXEPHDB_BAD_TABLE_SIZE;
            continue;
        }
        int n = 0;
        KXEPHDB_Row** rows = nullptr;
        rc = KXEPHDB_QuerySets(day, i, week, &n, &rows, sow);
        int added = 0;
        // A failed set does not stop the load; the last result is returned.
        for (int k = 0; k < n; ++k) {
            rc = KXEPHDB_AddRow(t, ctls, rows[k]);
            // A set the collection already holds counts as success but is not counted as added.
            if (rc == KX_EPH_ALREADY_STORED) {
                rc = KXEPHDB_OK;
            } else if (rc == KXEPHDB_OK) {
                ++added;
            }
        }
        // The rows are freed even when none of them was added.
        KXEPHDB_FreeRows(n, &rows);
        if (ctl->verbose && added > 0) {
            std::printf("%d-%.1lf %d Eph Sets Added for %c %d %d\n", week, sow, added, GNSS_SYS_LETTER[t->gnss],
                        t->eph_type, t->be_type);
            std::fflush(stdout);
        }
    }
    // With no tables the result is that of opening the day; otherwise it is the last result set in
    // the loop.
    return rc;
}

// -------------------------------------------------------------------- names

int KXEPHDB_TableName(const Eph_CtlHeader* hdr, char* out, size_t out_size) {
    if (!hdr || !out || out_size == 0) return KXEPHDB_NO_TABLE_ARG;
    static const char* const kSys[] = {"GPS_", "GLO_", "GAL_", "SBAS_", "QZSS_", "BDS_", "IRNSS_"};
    static const char* const kType[] = {"ALM_", "BE_", "PE_", "PEP_"};
    static const char* const kRep[] = {"_ORG", "_TCB", "_ALM"};
    // The header id holds four byte fields: the system in bits 0–7, the set type in 8–15, the
    // count of underscores in 16–23 and the representation in 24–31.
    const unsigned gnss = hdr->id & 0xff;
    const unsigned type = (hdr->id >> 8) & 0xff;
    const unsigned be = (hdr->id >> 16) & 0xff;
    const unsigned rep = (hdr->id >> 24) & 0xff;
    // One extra byte keeps the copy terminated even when the header name fills its field.
    char name[sizeof hdr->name + 1];
    strncpy_term(name, hdr->name, sizeof name);
    char subtype[256];
    // The underscore count is at most 255, so it and the terminator fit the 256-byte buffer.
    std::memset(subtype, '_', be);
    subtype[be] = 0;
    // Example: an id of 0x00020101 with name NAME gives "KX_EPH_GLO_BE___NAME_ORG"; an index past
    // a list gives UNK, and output longer than out_size is cut by snprintf.
    std::snprintf(out, out_size, "KX_EPH_%s%s%s%s%s", gnss < 7 ? kSys[gnss] : "UNK_", type < 4 ? kType[type] : "UNK_",
                  subtype, name, rep < 3 ? kRep[rep] : "_UNK");
    return KXEPHDB_OK;
}
