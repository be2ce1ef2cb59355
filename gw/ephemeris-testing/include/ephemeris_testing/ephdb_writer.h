// Test support: a writer of ephemeris day files in the layout the database
// loader reads (master tables and set tables), and a temporary directory for
// them. Used by the tests, benchmarks and fuzz seeds of the day files.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace ephdb_test {

// The directory is created from the template by mkdtemp. path stays empty when that fails, and the
// destructor then removes nothing.
struct TempDir {
    std::string path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "ephdb_XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, which is why it gets the string's writable
        // buffer.
        if (mkdtemp(t.data())) path = t;
    }
    ~TempDir() {
        std::error_code ec;
        // Removal errors go into ec and are ignored, so the destructor never throws.
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// <dir>/<year>/kx_eph_<year>_<doy>.edb
inline std::string day_path(const std::string& dir, int year, int doy) {
    // For example, dir "/tmp/d", year 2010 and day 182 give "/tmp/d/2010/kx_eph_2010_182.edb".
    char rel[64];
    std::snprintf(rel, sizeof rel, "/%04d/kx_eph_%04d_%03d.edb", year, year, doy);
    return dir + rel;
}

// The primary key is (gnss, be_type, rep_type), so a second master row with the same triple fails
// add_table.
inline constexpr const char* kMasterCreate =
    "CREATE TABLE KXEPHDB_Master (tname text,table_version integer,gnss integer,eph_type integer,be_type "
    "integer,rep_type integer,version integer,has_clock integer,max_sv integer,time_sys text,origin text,datum "
    "text,sz_of_set integer,sz_of_internal_set integer,sz_of_sys_data integer,primary key(gnss,be_type,rep_type));";

// One master row.
struct TableDef {
    std::string name;
    int gnss = 0, eph_type = 1, be_type = 0, rep_type = 0;
    std::string origin = "GPS_D";
    int sz_of_set = 0;
    int version = 1, has_clock = 1, max_sv = 0, time_sys = 0;
    std::string datum = "ITRF";
};

// One set row.
struct SetRow {
    int64_t tseq = 0, t_from = 0, t_to = 0;
    int sv_idx = 0, iode = 0, w_appr = 0;
    double t_appr = 0;
    const void* set = nullptr;  // null stores NULL
    int len = 0;
    const char* proc = "writer";
    const char* rcvr = "rcv1";
};

// A day file opened for writing (created with its directories when missing).
class DayFile {
public:
    // masters: create both master tables (KXEPHDB_MasterMaster with one row).
    explicit DayFile(const std::string& path, bool masters = true) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        // On failure db_ may still hold a handle, and the destructor's sqlite3_close releases it,
        // or does nothing when it is null.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        if (masters) {
            exec("CREATE TABLE KXEPHDB_MasterMaster (tversion integer);");
            exec("INSERT INTO KXEPHDB_MasterMaster VALUES(1);");
            exec(kMasterCreate);
        }
    }
    ~DayFile() { sqlite3_close(db_); }
    DayFile(const DayFile&) = delete;
    DayFile& operator=(const DayFile&) = delete;

    sqlite3* db() const { return db_; }
    bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

    // The master row, and the set table itself unless create is false.
    bool add_table(const TableDef& t, bool create = true) {
        sqlite3_stmt* st = nullptr;
        // There are fifteen columns: table_version is fixed at 1, sz_of_sys_data at 0, and the
        // thirteen placeholders take the name, seven integers, time_sys, origin, datum, sz_of_set
        // and sz_of_internal_set.
        const char* sql = "INSERT INTO KXEPHDB_Master VALUES(?,1,?,?,?,?,?,?,?,?,?,?,?,?,0);";
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_text(st, 1, t.name.c_str(), static_cast<int>(t.name.size()), SQLITE_TRANSIENT);
        const int ints[] = {t.gnss, t.eph_type, t.be_type, t.rep_type, t.version, t.has_clock, t.max_sv};
        // Parameters 2 to 8 receive gnss, eph_type, be_type, rep_type, version, has_clock and
        // max_sv in that order.
        for (int i = 0; i < 7; ++i) sqlite3_bind_int(st, 2 + i, ints[i]);
        sqlite3_bind_int(st, 9, t.time_sys);
        sqlite3_bind_text(st, 10, t.origin.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 11, t.datum.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 12, t.sz_of_set);
        // The internal set size is always sz_of_set + 200, so for example 120 gives 320.
        sqlite3_bind_int(st, 13, t.sz_of_set + 200);
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        // With create false only the master row is written, which leaves it naming a table that
        // does not exist.
        if (!ok || !create) return ok;
        // The name is double-quoted, so it may hold characters that are not plain identifiers.
        // tseq is unique, so add_set fails on a repeated tseq.
        return exec("CREATE TABLE \"" + t.name +
                    "\" (id integer primary key,tseq integer unique not null,t_from integer not null,t_to integer "
                    "not null,sv_idx integer not null,iode integer not null,w_appr integer,t_appr real,"
                    "originator_proc text,originator_rcvr_id text,eph_set BLOB not null);");
    }

    bool add_set(const std::string& table, const SetRow& r) {
        sqlite3_stmt* st = nullptr;
        // The NULL id lets SQLite assign the integer primary key.
        const std::string sql = "INSERT INTO \"" + table + "\" VALUES(NULL,?,?,?,?,?,?,?,?,?,?);";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_int64(st, 1, r.tseq);
        sqlite3_bind_int64(st, 2, r.t_from);
        sqlite3_bind_int64(st, 3, r.t_to);
        sqlite3_bind_int(st, 4, r.sv_idx);
        sqlite3_bind_int(st, 5, r.iode);
        sqlite3_bind_int(st, 6, r.w_appr);
        sqlite3_bind_double(st, 7, r.t_appr);
        sqlite3_bind_text(st, 8, r.proc, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 9, r.rcvr, -1, SQLITE_TRANSIENT);
        if (r.set)
            sqlite3_bind_blob(st, 10, r.set, r.len, SQLITE_TRANSIENT);
        else
            sqlite3_bind_zeroblob(st, 10, 0);
        const bool ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        return ok;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace ephdb_test
