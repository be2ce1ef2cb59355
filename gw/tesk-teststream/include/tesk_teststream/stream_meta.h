// TESK metadata of a test stream: an encoder handle whose metadata IOD
// slots 0 and 1 (the stream switches from 0 to 1 halfway) each hold one
// high-rate and one low-rate satellite group of the stream's satellites, the
// high-rate and low-rate metadata (orbit, clock and bias resolutions, the
// phase-bias block that the encoder's satellite selection reads) for the
// stream's three signals per system, the global ionosphere model (one layer
// of degree 15), the regional satellite ionosphere of region 1 (degree 2)
// and its regional troposphere (hydrostatic and wet planes), the quality
// metadata of the stream's signals (announced only: no ZM008); with the tags
// of kinds 1, 2, 5, 6, 7, 8, 11 and 25. The message handles of
// ZM001 (1 s), ZM002 (5 s), ZM005 and ZM006 (30 s) and ZM011, and the
// stream identification of ZM010.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tesk/tesk_types.h"
#include "tesk_teststream/gen_epoch.h"

namespace teststream {

// Fills a new encoder handle (*h null on entry) for the satellites and
// signals of sats; the current IOD is slot 0. 0, or the first failing step's
// code (the handle is then freed).
// With sites (latitude and longitude in degrees, height in metres), also
// grid 1 of these sites in the grid store (sent in ZM012 as kind 13 up to
// 100 points; a larger one in ZM013 alone) with
// the point map from each grid point to its site, the gridded ionosphere
// (kind 3 tag 2; one ZM003 message handle per low-rate group after group 0,
// the groups of fewer than 5 satellites for a grid of more than 104 points)
// and the wet gridded troposphere component (kind 4 tag 2) of grid 1.
int make_satellite_metadata(TESK_HANDLE** h, const std::vector<SatTruth>& sats,
                            const std::vector<std::array<double, 3>>& sites = {});
// Announces the satellite antenna mode that the corrections refer to
// (metadata kind 23, tag 1) in both IOD slots. 0 or the first failing code.
int add_sv_antenna_mode(TESK_HANDLE* h, uint8_t mode);
// The satellites of low-rate group j of slot 0 as a message selection with
// the interval (zeroed when there is no such group).
TESK_SV_MSG_HANDLE group_selection(const TESK_HANDLE* h, int j, int32_t interval);
// Makes IOD slot iod (0 or 1) current. 0 or the handle's code.
int select_metadata_iod(TESK_HANDLE* h, int iod);
// The ZM012 of the current slot with kinds 1, 2, 5, 6, 7, 8, 11 and 25 (with
// grid sites also 3, 4 and 13): its bytes, or
// empty on failure.
std::vector<uint8_t> write_zm012(TESK_HANDLE* h);

}  // namespace teststream
