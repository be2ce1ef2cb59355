// Listing slots of the broadcast controls, by GNSS index.
#pragma once

#include "ephemeris/kx_eph_ctl.h"

struct EphListingSlots {
    EphPrintSet print_set;
    EphFprintSet fprint_set;
    EphPrintSetPath print_set_path;
};

extern const EphListingSlots kEphBroadcastListings[EPH_NGNSS];
// Almanac controls; Tchebycheff representation controls; precise polynomial
// controls (no buffer form, the Tchebycheff stream and file forms).
extern const EphListingSlots kEphAlmanacListing;
extern const EphListingSlots kEphTcbListing;
extern const EphListingSlots kEphPreciseListing;
