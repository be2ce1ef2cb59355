// Control of the observation generator's core: options, links to the
// ephemeris collection and database, the ring of use states, the station
// names and RINEX set-up of the virtual reference station, the satellite
// antenna table, and the optional locks, event and debug file.
//
// Result codes 34xxx, 0 = success. Records are created and freed through the
// owner's pointer slot: a New function frees what the slot holds, a Free
// function empties the slot, freeing an empty slot does nothing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "obsgen/kxmvo_options.h"
#include "system/tlw_sys_sync.h"

struct AntennaRec;
struct Eph_Gnss_Ctls;
struct KXEPHDB_Ctl;
struct tropolib_ctx;
struct GLOBAL_DATUM;
struct KXMVO_UseState;
struct KXMVO_SigCopy;
struct GnssrSSRGenMergedEpoch;

constexpr int KXMVO_NO_MEMORY = 34001;
constexpr int KXMVO_NO_CONTROL = 34002;
constexpr int KXMVO_NO_FILTER = 34003;
constexpr int KXMVO_NO_TRACKFIX = 34004;
constexpr int KXMVO_NO_STATES = 34005;
constexpr int KXMVO_SAT_NOT_MARKED = 34006;
constexpr int KXMVO_TOO_OLD = 34008;
constexpr int KXMVO_NO_RECEIVER = 34009;
constexpr int KXMVO_NO_VRS = 34010;
constexpr int KXMVO_NO_SAT_OR_REF = 34011;
// An epoch abandoned after its station was prepared or opened (station
// record, network interpolation, a state-model or observation-model step,
// memory): it stays open and is not sent.
constexpr int KXMVO_EPOCH_ABANDONED = 34012;

constexpr int KXMVO_NAME_SIZE = 32;
constexpr int KXMVO_BLQ_PATH_SIZE = 512;
constexpr int KXMVO_DEFAULT_RING = 3;
constexpr int KXMVO_SV_SYS = 7;
constexpr int KXMVO_SV_SLOTS = 64;

// RINEX output of the virtual station (only the defaults apply in the service).
struct KXMVO_RxSetup {
    int32_t enable;
    int32_t version;      // 303
    int32_t file_length;  // minutes
    double interval;      // s, 0 = 1 s
    char path[1024];
    GLOBAL_DATUM* datum;  // datum transformation link, borrowed
    int32_t lrx;          // 1
    char lrx_file[512];
    char skeleton[512];
    int32_t min_svs;
    int32_t n_excl_sys;
    char excl_sys[28];
    int32_t n_excl_kinds;
    char excl_kinds[32];
    int32_t n_excl_bands;
    char excl_bands[256];
    int32_t n_excl_sigs;
    char excl_sigs[256][4];
    int32_t n_incl_sigs;
    char incl_sigs[256][4];
};

struct KXMVO_Control {
    TLWHandle* rwlock;               // optional: snapshots against readers of the ring
    TLWHandle* event;                // optional: set after every snapshot
    KXEPHDB_Ctl* ephdb;              // borrowed
    Eph_Gnss_Ctls* eph;              // freed with the control when still set
    tropolib_ctx* tropo;             // owned
    KXMVO_Options* options;          // owned
    GnssrSSRGenMergedEpoch* merged;  // merged SSR epoch that every snapshot fills
    uint32_t site_kind;              // non-zero: virtual station control with flags 2
    char sta_name[KXMVO_NAME_SIZE];
    char sta_name2[KXMVO_NAME_SIZE];
    // BLQ file of the virtual stations' ocean loading ("-OL"); empty: none.
    // A station's block is the one of its receiver name.
    char blq_file[KXMVO_BLQ_PATH_SIZE];
    KXMVO_RxSetup* rx;  // owned
    // Use-state ring.
    uint32_t ring_size;  // 0 means 3
    uint32_t n_snapshots;
    int32_t cur_idx;  // -1 before the first snapshot
    KXMVO_UseState** slots;
    TLWHandle* log_mutex;  // optional
    std::FILE* debug;      // debug file, owned by the worker
    // Signal copy table (kxmvo_sigcopy.h; owned, none in the service) and its
    // switches.
    KXMVO_SigCopy* sig_copy;
    int32_t sig_copy_on;
    int32_t sig_copy_code_offsets;
    int32_t sig_copy_phase_offsets;
    // Attribute word and text that the virtual station's observation control
    // takes over (a copy of the text) when it is made; the text is borrowed.
    uint32_t attr_word;
    char* attr_text;
    // Satellite antennas [GNSS][slot], filled by the satellite antenna loading.
    AntennaRec* (*sv_ants)[KXMVO_SV_SLOTS];
};

int KXMVONewCtl(KXMVO_Control** ctl, int no_lock, int no_event);
int KXMVONewDefaultCtl(KXMVO_Control** ctl);
int KXMVOFreeCtl(KXMVO_Control** ctl);
int KXMVOInitCtlOptions(KXMVO_Control* ctl);
int KXMVOSetEphCtls(KXMVO_Control* ctl, Eph_Gnss_Ctls* eph);
int KXMVOAllocSvAnts(KXMVO_Control* ctl);
void KXMVOFreeSvAnts(KXMVO_Control* ctl);
// The option lines to standard error (standard output when there is none).
int KXMVOPrintOptions(KXMVO_Control* ctl);
std::FILE* KXMVOFdopen(int fd, const char* mode);
int KXMVOFclose(std::FILE* f);
