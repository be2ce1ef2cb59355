// Test seam of the leap-second table: a test that changes the process-wide
// table keeps it first and puts it back at the end, so every test finds the
// table as the process started with it. The service never calls it.
#pragma once

#include "gnss_base/tlw_leapsec.h"

// The process table as it is now (header and list; the list is never freed).
LeapTable TLWLeapSec_TestKeepTable();
// Puts a kept table back, whether or not it is newer. Entries an
// announcement changed in place stay changed.
void TLWLeapSec_TestRestoreTable(const LeapTable& kept);

// Keeps the process table for a scope and restores it when the scope ends.
class TLWLeapSecTableKeeper {
public:
    TLWLeapSecTableKeeper() : kept_(TLWLeapSec_TestKeepTable()) {}
    ~TLWLeapSecTableKeeper() { TLWLeapSec_TestRestoreTable(kept_); }
    TLWLeapSecTableKeeper(const TLWLeapSecTableKeeper&) = delete;
    TLWLeapSecTableKeeper& operator=(const TLWLeapSecTableKeeper&) = delete;

private:
    LeapTable kept_;
};
