// Keeps the process-wide leap-second table for a test that changes it and
// puts it back at the end, with the expiry the time functions keep, so the
// next test finds both as the process started with them.
#pragma once

#include "gnss_base/tlw_leapsec_testing.h"
#include "mirvo/mirvo_time.h"

class LeapTableKeeper {
public:
    LeapTableKeeper() = default;
    ~LeapTableKeeper() {
        TLWLeapSec_TestRestoreTable(kept_);
        mirvo::ReloadLeapSecExpiry();
    }
    LeapTableKeeper(const LeapTableKeeper&) = delete;
    LeapTableKeeper& operator=(const LeapTableKeeper&) = delete;

private:
    LeapTable kept_ = TLWLeapSec_TestKeepTable();
};
