// Ephemeris controls and their collection: one Eph_Control per system,
// ephemeris type, broadcast sub-type and representation, each with a table
// of per-type methods and per satellite a time-ordered list of Eph_Set nodes
// (a bounded number, the oldest recycled), and the collection
// Eph_Gnss_Ctls that holds every control.
//
// Locks nest in this order only: the collection's rwlock (held for writing
// for a whole intake or database attachment), then one satellite's rwlock,
// then a control's sys_rwlock or its Sun-cache lock. No operation holds two
// satellite locks.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ephemeris_records/eph_records.h"
#include "gnss_base/gnss_tables.h"

struct TLWHandle;
struct Eph_Control;
struct SunCache;
struct AntennaRec;
struct Eph_FitWs;
struct Eph_EvalMemo;

// Ephemeris types and representations.
enum : uint8_t {
    EPH_TYPE_ALM = 0,
    EPH_TYPE_BE = 1,
    EPH_TYPE_PE = 2,
    EPH_TYPE_PEP = 3,
    EPH_REP_ORG = 0,
    EPH_REP_TCB = 1,
    EPH_REP_ALM = 2,
};

constexpr uint32_t EPH_CTL_MAGIC = 0x8c037f1b;
constexpr int EPH_MAX_CTLS = 84;
constexpr int EPH_PE_SLOTS = 8;
constexpr int EPH_BE_TYPES = 4;
constexpr int EPH_NGNSS = GNSS_SYS_COUNT;

// Collection flags.
enum : uint32_t {
    EPH_FLAG_NO_BE_REP = 0x1,
    EPH_FLAG_SV_PCO_TO_PE = 0x2,
    EPH_FLAG_NO_BE_ALM = 0x4,
};

// Method slots.
using EphSvOfSet = int (*)(const void* rec);
using EphSvOfPrn = int (*)(int prn);
using EphPrnOfSv = int (*)(int sv);
using EphCmp = int (*)(const void* a, const void* b);
using EphDiffSet = void* (*)(const void* a, const void* b, void* out);
using EphEval = int (*)(Eph_Control* ctl, int32_t week, int clk_flag, void* rec, Eph_SvState* st, int32_t* trace,
                        double sow);
using EphClkCorrTime = int (*)(Eph_Control* ctl, int32_t week, const void* rec, double* out, double sow);
using EphCheckSet = int (*)(const void* rec);
using EphCompleteSet = int (*)(void* rec, int32_t week, double sow);
using EphSetWindow = int (*)(const void* rec, int16_t* week_from, double* tow_from, int16_t* week_to, double* tow_to,
                             int32_t* tag);
using EphPrintSet = int (*)(char** buf, int* len, const void* rec, const char* caption);
using EphFprintSet = int (*)(FILE* f, const void* rec, const char* caption);
using EphPrintSetPath = int (*)(const char* path, const void* rec, const char* caption);
using EphGetIode = uint32_t (*)(const void* rec);
using EphGetAccuracy = double (*)(const void* rec);
using EphRinexWrite = int (*)(const void* rec, char** buf, int version);
using EphRtcmEncode = int (*)(const void* rec, int* len, uint8_t** buf);
using EphNewSet = void* (*)(void);
using EphFreeSet = void (*)(void* rec);
using EphRtcmEncodeRep = int (*)(Eph_Control* ctl, const void* set, int* len, uint8_t** buf);
using EphOnSetAdded = int (*)(Eph_Control* ctl, const void* rec);
using EphGetRepIode = int (*)(const void* set);

// The 23 slots in their fixed order (reserved slots are always null).
struct Eph_Methods {
    EphSvOfSet sv_of_set;
    EphSvOfPrn sv_of_prn;
    EphPrnOfSv prn_of_sv;
    EphCmp cmp_time;
    EphCmp cmp_content;
    EphDiffSet diff_set;
    EphEval eval;
    EphClkCorrTime clk_corr_time;
    void* reserved0;
    EphCheckSet check_set;
    void* reserved1;
    void* reserved2;
    EphCompleteSet complete_set;
    EphSetWindow set_window;
    EphPrintSet print_set;
    EphFprintSet fprint_set;
    EphPrintSetPath print_set_path;
    EphGetIode get_iode;
    EphGetAccuracy get_accuracy;
    EphRinexWrite rinex_write;
    EphRtcmEncode rtcm_encode;
    EphNewSet new_set;
    EphFreeSet free_set;
};

// List head of one satellite; offsets relative to the satellite's base (0 = none).
struct Eph_SvHeader {
    uint32_t n_sets;
    uint32_t n_inserted;
    int64_t oldest;
    int64_t newest;
    int64_t cursor;
};

// Control header: fields id .. datum are the image of one database master row.
struct Eph_CtlHeader {
    uint32_t id;  // gnss | eph_type << 8 | be_type << 16 | rep_type << 24
    uint8_t version;
    uint8_t has_clock;
    uint8_t max_sv;
    uint8_t time_sys;
    char name[16];
    char datum[32];
    double state_reuse_dt;
    uint16_t sets_kept;
    uint16_t sz_of_set;
    uint16_t sz_of_internal_set;
    uint16_t sz_of_sys_data;
    uint32_t n_added;
    Eph_SvHeader sv[1];  // max_sv entries
};

// One list node; the record follows the header part.
struct Eph_Set {
    int64_t older;
    int64_t newer;
    int32_t seq;
    int16_t week_from;
    double tow_from;
    int32_t window_tag;
    int16_t week_to;
    double tow_to;
    char originator_proc[32];
    char originator_rcvr_id[32];
    int64_t reserved;
    Eph_SvState state;                // last state evaluated from this set
    alignas(8) unsigned char set[1];  // the record, sz_of_set bytes
};

struct Eph_SvSlot {
    int64_t base;
    TLWHandle* rwlock;
};

struct Eph_Control {
    uint32_t magic;
    Eph_CtlHeader* hdr;
    uint8_t shared;
    TLWHandle* set_event;
    Eph_Methods m;
    void* sys_data;
    SunCache* sun_cache;
    Eph_SvSlot* sv;
    EphRtcmEncodeRep rtcm_encode_rep;
    TLWHandle* sys_rwlock;
    EphOnSetAdded on_set_added;
    EphGetRepIode get_rep_iode;
    // Per satellite (max_sv entries, each made on its first evaluation): the
    // latest evaluations, reused when repeated with the same inputs. Null
    // when switched off.
    Eph_EvalMemo** eval_memo;
};

// Report of a stored set that differs in content from an offered one.
struct Eph_ChangeReport {
    int32_t change;
    void* old_set;
    char* new_proc;
    char* new_rcvr;
    char* old_proc;
    char* old_rcvr;
};
void kx_eph_free_change_report(Eph_ChangeReport** rep);

using EphNewSetCb = void (*)(Eph_Control* ctl, const void* rec, uint16_t week, const char* proc, const char* rcvr,
                             uint32_t flags, double sow, void* data);

// Preferred precise control names per system.
struct Eph_PePrefTab {
    struct {
        int32_t count;
        struct {
            char name[16];
            int32_t slot;
        } names[EPH_PE_SLOTS];
    } gnss[EPH_NGNSS];
};

struct Eph_Gnss_Ctls {
    uint8_t mode;
    uint16_t sets_kept;
    uint32_t flags;
    char originator_proc[32];
    char originator_rcvr_id[32];
    uint32_t n_ctls;
    Eph_Control* ctls[EPH_MAX_CTLS];
    Eph_Control* be_ctl[EPH_NGNSS];
    Eph_Control* be_rep_ctl[EPH_NGNSS];
    Eph_Control* pe_ctl[EPH_NGNSS];
    Eph_Control* be_type_ctl[EPH_BE_TYPES][EPH_NGNSS];
    Eph_Control* pe_ctls[EPH_PE_SLOTS][EPH_NGNSS];
    Eph_Control* alm_ctl[EPH_NGNSS];
    AntennaRec* sv_atx[EPH_NGNSS][GNSS_MAX_SAT];
    Eph_FitWs* tcb_ws[EPH_NGNSS];
    char pe_pref_name[EPH_NGNSS][16];
    EphNewSetCb new_set_cb;
    void* new_set_cb_data;
    TLWHandle* mutex;
    Eph_PePrefTab* pe_pref_tab;
    TLWHandle* rwlock;
    void* user_data;
};

// Database master row (image of a control header's id .. datum).
struct Eph_DbCtlRow {
    uint8_t gnss;
    uint8_t eph_type;
    uint8_t be_type;
    uint8_t rep_type;
    uint8_t version;
    uint8_t has_clock;
    uint8_t max_sv;
    uint8_t time_sys;
    char name[16];
    char datum[32];
};

// Collection -------------------------------------------------------------
int kx_eph_gnss_new_ctls_x(Eph_Gnss_Ctls** ctls, uint8_t mode, const char* proc, const char* rcvr_id,
                           uint16_t sets_kept, void* user_data);
int kx_eph_gnss_new_ctls(Eph_Gnss_Ctls** ctls, uint8_t mode, const char* proc, const char* rcvr_id, uint16_t sets_kept);
int kx_eph_gnss_free_ctls(Eph_Gnss_Ctls** ctls);

// Controls ---------------------------------------------------------------
int kx_eph_new_ctl_x(Eph_Gnss_Ctls* ctls, Eph_Control** ctl, uint8_t gnss, uint8_t eph_type, uint8_t be_type,
                     uint8_t rep_type, uint8_t version, const char* name, uint8_t has_clock, const char* datum,
                     uint8_t max_sv, uint16_t sets_kept, uint8_t shared);
// The same with broadcast sub-type 0.
int kx_eph_new_ctl(Eph_Gnss_Ctls* ctls, Eph_Control** ctl, uint8_t gnss, uint8_t eph_type, uint8_t rep_type,
                   uint8_t version, const char* name, uint8_t has_clock, const char* datum, uint8_t max_sv,
                   uint16_t sets_kept, uint8_t shared);
int kx_eph_free_ctl(Eph_Control** ctl);
int kx_eph_gnss_find_ctl(Eph_Gnss_Ctls* ctls, uint8_t gnss, const char* name, int* slot);
Eph_Control* kx_eph_gnss_get_be_ctl(Eph_Gnss_Ctls* ctls, char sys_letter, uint8_t be_type);
int kx_eph_gnss_get_be_ctl_x(Eph_Gnss_Ctls* ctls, char sys_letter, uint8_t be_type, Eph_Control** ctl);
// RTCM 3 encoders of the controls' encoder slots. They live in the RTCM
// library above this one, which registers them once for the process: be[g]
// is the rtcm_encode member of the broadcast controls of GNSS g (null be
// clears all seven), rep the rtcm_encode_rep member of the precise controls.
// Thread-safe; controls created afterwards get them, controls that already
// exist keep their slots.
void kx_eph_set_rtcm_encoders(const EphRtcmEncode be[EPH_NGNSS], EphRtcmEncodeRep rep);
// The registered rtcm_encode member of a broadcast control kind: null unless
// eph_type is BE; with a non-zero sub-type only Galileo F/NAV (1) has one.
EphRtcmEncode kx_eph_be_rtcm_encoder(uint8_t gnss, uint8_t eph_type, uint8_t be_type);
// RINEX navigation record writers of the controls' rinex_write slots. They
// live in the RINEX library above this one, which registers them once for
// the process: w[g] is the rinex_write member of the broadcast controls of
// GNSS g (null w clears all seven). Thread-safe; controls created afterwards
// get them.
void kx_eph_set_rinex_writers(const EphRinexWrite w[EPH_NGNSS]);
EphRinexWrite kx_eph_be_rinex_writer(uint8_t gnss);
int kx_eph_gnss_attach_db_ctl(Eph_Gnss_Ctls* ctls, const Eph_DbCtlRow* row, Eph_Control** ctl, int verbose);
// Antenna offsets of a precise control's satellites under its sys_rwlock:
// 0, or 15008 when that lock cannot be taken.
int kx_eph_gnss_set_pe_sv_pco(Eph_Gnss_Ctls* ctls, Eph_Control* ctl);
// GNSS index of a control.
inline int kx_eph_ctl_gnss(const Eph_Control* ctl) { return static_cast<int>(ctl->hdr->id & 0xff); }

// Sets -------------------------------------------------------------------
int kx_eph_ctl_find_set_x(Eph_Control* ctl, const void* rec, int lock, uint32_t flags, Eph_ChangeReport** rep,
                          const char* proc, const char* rcvr);
int kx_eph_ctl_find_set(Eph_Control* ctl, const void* rec, int lock, uint32_t flags, Eph_ChangeReport** rep);
int kx_eph_ctl_has_set(Eph_Control* ctl, const void* rec, int lock);
int kx_eph_ctl_add_set(Eph_Control* ctl, void* rec, uint16_t week, const char* proc, const char* rcvr, uint32_t flags,
                       double sow, Eph_ChangeReport** rep, int complete);
int kx_eph_ctl_add_set_chk(Eph_Control* ctl, void* rec, uint16_t week, const char* proc, const char* rcvr,
                           uint32_t flags, double sow, Eph_ChangeReport** rep);
int kx_eph_ctl_add_set_simple(Eph_Control* ctl, void* rec, uint16_t week, const char* proc, const char* rcvr,
                              double sow);
int kx_eph_ctl_get_set(Eph_Control* ctl, int prn, int32_t week, void** rec, Eph_SvState** st, double sow);
// Core for callers that hold the satellite's lock: *may_move 1 lets the
// cursor move; with 0 it is set to 1 when the cursor must move.
int kx_eph_ctl_get_set_nolock(Eph_Control* ctl, int prn, int32_t week, void** rec, Eph_SvState** st, double sow,
                              int* may_move);
int kx_eph_ctl_get_set_iode(Eph_Control* ctl, int prn, uint32_t iode, void** rec, Eph_SvState** st);
int kx_eph_ctl_get_set_iode_nolock(Eph_Control* ctl, int prn, uint32_t iode, void** rec, Eph_SvState** st);
// Adds a precise set under the precise control named name of the system,
// which it creates when missing; holds the collection's write lock for the
// whole call.
int kx_eph_gnss_add_pe_set(Eph_Gnss_Ctls* ctls, char sys_letter, const char* name, int prn, void* set, uint16_t week,
                           double sow, int verbose);

// Control slots of the collection (be_ctl, be_rep_ctl, be_type_ctl,
// pe_ctls, pe_ctl, alm_ctl) are filled under the collection's write lock but
// read by state queries without it: a control is stored with release and
// read with acquire ordering, so a reader that sees the pointer sees the
// control fully built.
inline void kx_eph_publish_ctl(Eph_Control** slot, Eph_Control* ctl) { __atomic_store_n(slot, ctl, __ATOMIC_RELEASE); }
inline Eph_Control* kx_eph_load_ctl(Eph_Control* const* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

// Node access for the library's own walkers.
inline Eph_Set* kx_eph_node(const Eph_Control* ctl, int sv, int64_t off) {
    return off ? reinterpret_cast<Eph_Set*>(ctl->sv[sv].base + off) : nullptr;
}

// GLONASS broadcast on_set_added: records the set's channel in sys_data
// under its sys_rwlock; 0, or 15008 when that lock cannot be taken.
int kx_eph_glo_on_set_added(Eph_Control* ctl, const void* rec);
