// Internal helpers shared by the control and the correction steps.
#pragma once

#include <cstddef>

#include "gnss_obsctl/obs_ctl.h"

// Completes the GLONASS channel of a satellite record from the collection.
void obs_complete_glo_channel(GnssObsSatRec* sat, Eph_Gnss_Ctls* eph);
// Station of the displacement steps: the cursor's override, else the
// epoch's, else the default station (the control's override is not used).
StaPos* obs_displacement_station(ObsCtl* ctl);
// Frees the signal-bias table with its entries.
void obs_free_sig_biases(ObsCtl* ctl);
