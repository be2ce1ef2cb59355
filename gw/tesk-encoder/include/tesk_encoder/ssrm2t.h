// SSRM2T converter: turns the SSR corrections of one generator epoch into
// TESK messages at the finest scale level that fits, frames them, writes
// them to its outputs (file, connection, fan-out server) and can decode
// every message it sent as a check.
//
// The caller fills the converter context, its transmission settings and
// their instance records; the drivers only read them and update the
// per-instance sent state. Lines of the converter begin "SSRM2T" and go to
// the context's log file (standard output where stated).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ephemeris/kx_eph_ctl.h"
#include "ephemeris/kx_ephdb.h"
#include "ssr_filter/kx_trackfix.h"
#include "ssr_filter/ssr_gen.h"
#include "tesk/tesk_types.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_encoder/tesk_framing.h"

namespace condev {
struct KxcvDev;
struct SimplexServer;
}  // namespace condev
struct TESK_MSG_LOG;

// Message numbers 1..128: bit number - 1 of two 64-bit masks.
constexpr int SSRM2T_MSG_MAX = 128;
// Most instances of one message number: one per satellite group (a
// message's group bits are 32 wide).
constexpr int SSRM2T_MAX_INSTANCES = 32;
// Status word set once a message is converted and about to be encoded.
constexpr int32_t SSRM2T_STATUS_ENCODING = 2707;
// A satellite with more grid sites than the first one of the epoch.
constexpr int SSRM2T_ERR_GRID_SITES = -24004;

// Encoder parameters of one instance, handed to the message writers: the
// resolution exponents of the low-rate and high-rate writers come from the
// per-level tables; the other writers take the level number.
struct SSRM2T_ENC_PARAMS {
    uint16_t layer_mask;  // global ionosphere layers written (0: every layer)
    int32_t tag;          // metadata tag of layout-bearing messages (0: the handle's)
    int32_t grid_id;      // grid of the gridded messages 3 and 4
};

// One transmission instance of a message number.
struct SSRM2T_INSTANCE {
    uint32_t interval;  // s (messages 1..7)
    uint32_t offset;    // s within the interval (or the repetition interval)
    // Repeated messages (8..13, 15, 24).
    uint8_t repeated;
    uint32_t repeat_interval;  // s
    uint8_t sent_before;
    TESK_TIME last_sent;
    SSRM2T_ENC_PARAMS params;
    TESK_SV_MSG_HANDLE selection;  // prepared for messages 1, 2, 3 and 5 when due
    uint8_t own_selection;         // 1: selection given with the instance, kept (a part of the satellites)
    TESK_ENC_MSG buffers;          // encoded per level, framed per level
    uint32_t sent_levels;          // bit = level sent (0-based)
    uint8_t too_large;             // 1: due at the last call, fit no level, not sent
    FILE* debug_log;               // per-instance debug lines (debug bit 2)
};

// Transmission settings as the encode driver reads them.
struct SSRM2T_TRANS {
    int32_t buffer_size;  // bytes of one encoded message
    int32_t framing;      // TESK_FRAME_* bits
    uint8_t framed_only;  // only framed levels count as sent
    uint64_t produce[2];  // message numbers the converter produces (bit number - 1)
    uint64_t output[2];   // message numbers written to the outputs
    uint8_t ninstances[SSRM2T_MSG_MAX];
    SSRM2T_INSTANCE* instances[SSRM2T_MSG_MAX][SSRM2T_MAX_INSTANCES];  // by number - 1, in list order
};

// Value blanking: one byte per kind (see ssrm2t_ZeroStateValues).
constexpr int SSRM2T_BLANK_KINDS = 11;
struct SSRM2T_BLANKING {
    uint8_t kind[SSRM2T_BLANK_KINDS];
};

struct SSRM2T_SOURCE {
    GnssrSSRGenEpoch* epoch;  // the source's use states
};

struct SSRM2T_CONTEXT {
    TESK_HANDLE* handle;          // encoding handle with its metadata
    TLW_TESK_USE_STATES* states;  // encoding states, owned
    TESK_HANDLE* dec_handle;      // decoding check
    TLW_TESK_USE_STATES* dec_states;
    GnssrSSRGenEpoch* epoch;  // epoch to encode; null: the first source's
    SSRM2T_SOURCE* sources;
    int32_t nsources;
    KXTrackFixSet* trackfix;  // network tracking and fixing, for residuals
    KXEPHDB_Ctl* ephdb;       // GLONASS channels
    Eph_Gnss_Ctls* ephs;
    SSRM2T_TRANS* trans;
    // Outputs.
    FILE* file;
    condev::KxcvDev* conn;
    condev::SimplexServer* fanout;  // one-way fan-out server
    FILE* log;
    // Flags.
    uint8_t residuals;
    uint8_t report_empty;
    uint8_t echo;
    uint8_t dump;
    uint8_t check;
    uint8_t integrator;     // phase biases need no "integrator_fixed"
    uint8_t keep_sequence;  // phase-bias sequences continue across reference changes
    uint32_t debug;         // bit 2: per-instance debug log; bit 4: satellite selection lines
    SSRM2T_BLANKING* blanking;
    uint8_t handle_id;
    TESK_MSG_LOG* msg_log;
    // Output buffer: every message one encode call wrote, in order.
    uint8_t* out;
    int32_t out_bytes;
    int32_t out_capacity;
};

// Generator epoch of the context: its own, else the first source's; null when none.
GnssrSSRGenEpoch* ssrm2t_epoch(const SSRM2T_CONTEXT* ctx);

// Encodes message m for the context's epoch, every due instance in list
// order; bytes of the context's output buffer (all instances written), 0
// when nothing was written, or a negative code.
int ssrm2t_EncodeTeskMsg(SSRM2T_CONTEXT* ctx, int m, int32_t* status);
// Decodes one framed message with the context's second handle and states;
// 0, or the reader's failure (negative).
int ssrm2t_DecodeTeskMsg(SSRM2T_CONTEXT* ctx, int m, const BITBUF* framed);
// Writes to the file, the connection and every client of the fan-out
// server (each when given); with verbose a line per write on the log file
// (standard output when none). Always 0.
int ssrm2t_WriteOutput(const uint8_t* data, int count, const char* label, int verbose, FILE* file,
                       condev::KxcvDev* conn, condev::SimplexServer* fanout, FILE* log);
// Keeps the metadata of kinds 1..9 that the transmission settings send and
// removes the others (their message handle and the current slot's record).
// A kind is sent when one of its instances is active (an interval or a
// repetition interval); progress (when given) is 4099 + the kind being
// looked at. 0; -46120 a kind whose instance list has a gap; -46121 a
// produced kind without instances; or the code of a removal.
int ssrm2t_SyncMetaWithMcStream(SSRM2T_CONTEXT* ctx, int32_t* progress, FILE* log);
int ssrm2t_ZeroStateValues(TLW_TESK_USE_STATES* st, const SSRM2T_BLANKING* blank);

// Instance records and settings.
int ssrm2t_trans_new(SSRM2T_TRANS** trans, int32_t buffer_size, int32_t framing);
int ssrm2t_trans_add_instance(SSRM2T_TRANS* trans, int m, const SSRM2T_INSTANCE* inst);
void ssrm2t_trans_free(SSRM2T_TRANS** trans);
