// Shared pieces of the RINEX observation writer and reader.
#pragma once

#include <cstdio>

#include "gnss_base/gnss_tables.h"

struct KX_RX_ObsOut;
struct GnssObsEpoch;

// Band digits of each system's frequencies, by frequency index.
extern const char* const KX_RX_BANDS[GNSS_SYS_COUNT];

// System index of a system letter (either case), or -1.
int kx_rx_sys_of_letter(char c);
// The epoch to write: the epoch source, else the control's current epoch.
GnssObsEpoch* kx_rx_current_epoch(const KX_RX_ObsOut* h);
// ">" and 28 blanks, then flag and count: an event line without time.
int kx_rx_write_event_line(FILE* f, int flag, int count);
