// RINEX observation output of a virtual station: when the core control's
// RINEX set-up is enabled, the completed epochs of each receiver go to
// rotating RINEX observation files of its own (with a logging file beside
// every finished one). The handle and its file-name control live in the
// receiver state and are set up at the first epoch with the output enabled.
#pragma once

struct KXMVO_Control;
struct KXMVO_RcvrRec;
struct KXMVO_RcvrState;

// Hands the receiver's current epoch to its RINEX output, creating and
// configuring the output first when needed. Nothing happens with the output
// switched off; no failure reaches the caller (a failed creation is tried
// again at the next epoch).
void KXMVORinexOutput(KXMVO_Control* ctl, const KXMVO_RcvrRec* rcv, KXMVO_RcvrState* rs);
// Frees the output handle (which closes the file) and then its file-name
// control.
void KXMVOFreeRinexOutput(KXMVO_RcvrState* rs);
