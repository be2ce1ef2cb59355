// Keeps the process-wide leap-second table for a test that changes it and
// puts it back at the end, with the expiry the time functions keep, so the
// next test finds both as the process started with them.
#pragma once

#include <string>
#include <vector>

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

// The table in use as a leap-seconds.list text whose expiry is moved to the
// given date (hash made anew); empty when it cannot be made.
inline std::string LeapSecListExpiringOn(int year, int month, int day) {
    std::vector<char> text(4096);
    size_t len = 0;
    if (TLWLeapSec_ExportLsList(text.data(), text.size(), &len) != 0) return {};
    LeapTable t{};
    if (TLWLeapSec_ParseLsList(&t, text.data(), len) != 0) return {};
    int32_t mjd = 0;
    TLWLeapSec_YmdToMjd(year, month, day, &mjd);
    t.expiry_ntp = (mjd - TLW_MJD_NTP_EPOCH) * int64_t{86400};
    const int rc = TLWLeapSec_WriteLsList(&t, text.data(), text.size(), &len);
    TLWLeapSec_FreeTable(&t);
    return rc == 0 ? std::string(text.data(), len) : std::string();
}
