// Leap-table operations on a given table; the library applies them to the
// process table under its mutex.
#pragma once

#include "gnss_base/tlw_leapsec.h"

// GPS-UTC at a GPS time from table t (lock-free read).
int leap_gps_utc_in(const LeapTable* t, int32_t week, double sec);
// Replaces the header and list of dst by parsed when parsed is newer; the
// replaced list goes to *old_list. 0 installed, 1 not newer.
int leap_install_into(LeapTable* dst, LeapTable* parsed, LeapEntry** old_list);
// Announced step applied to t (see TLWLeapSec_AddAnnounced).
int leap_add_announced_to(LeapTable* t, int year, int month, int v, int w, int exp_year, int exp_month);
