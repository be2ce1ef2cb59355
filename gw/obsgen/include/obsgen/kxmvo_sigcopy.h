// Signal copy table of the virtual station: signals that take over the code
// or phase value computed for another signal of the same frequency of the
// satellite, optionally plus a per-signal offset. The control owns the table
// (KXMVO_Control::sig_copy) and its three switches: on, add code offsets,
// add phase offsets.
#pragma once

#include <cstdint>

#include "obsgen/kxmvo_ctl.h"

constexpr int KXMVO_SIG_BITS = 32;

struct KXMVO_SigCopy {
    // Per satellite the signal bits that receive copies.
    uint32_t code[KXMVO_SV_SYS][KXMVO_SV_SLOTS];
    uint32_t phase[KXMVO_SV_SYS][KXMVO_SV_SLOTS];
    // Per system and signal bit the offset (m) added to a copy into that
    // signal while the kind's offset switch is on.
    double code_offset[KXMVO_SV_SYS][KXMVO_SIG_BITS];
    double phase_offset[KXMVO_SV_SYS][KXMVO_SIG_BITS];
};

// Gives the control an empty table (replacing one); the switches stay as
// they are. 34002 without control, 34001 without memory.
int KXMVONewSigCopy(KXMVO_Control* ctl);
// Frees the control's table; nothing without one.
void KXMVOFreeSigCopy(KXMVO_Control* ctl);
// Signal bits of the satellite that take a copy of signal bit `bit`'s code
// (code != 0) or phase value: those the table lists of the same frequency,
// that signal itself excepted. 0 without a table, with the table switched
// off, or for a satellite or bit outside the table.
uint32_t KXMVOSigCopyTargets(const KXMVO_Control* ctl, int gnss, int slot, int bit, int code);
// The value a copy into signal bit `bit` receives: value, plus the table's
// offset of that signal when the kind's offset switch is on.
double KXMVOSigCopyValue(const KXMVO_Control* ctl, int gnss, int bit, int code, double value);
