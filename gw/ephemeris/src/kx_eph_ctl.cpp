// Ephemeris collection and controls: creation, lookup, time-ordered set
// lists per satellite with a bounded length, selection by time and by issue
// of data, database attachment and precise sets.
#include "ephemeris/kx_eph_ctl.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_methods.h"
#include "kx_eph_sys_data.h"
#include "obsgen_antenna/antenna.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"

namespace {

// Byte offset of the record payload inside a list node. Each node's size is this header plus the
// record size (sz_of_internal_set), and the static_assert stops the build if the node layout
// moves.
constexpr size_t kNodeHeader = offsetof(Eph_Set, set);
static_assert(kNodeHeader == 552);

// Copies at most cap - 1 characters and always writes the terminator. A null source gives an empty
// string, and cap must be at least 1.
void copy_str(char* dst, size_t cap, const char* src) {
    size_t n = 0;
    if (src)
        for (; n + 1 < cap && src[n]; ++n) dst[n] = src[n];
    dst[n] = 0;
}

// A null or empty string gives nullptr. Otherwise it returns a malloc'd copy, which the caller
// releases with free, as kx_eph_free_change_report does.
char* dup_str(const char* s) {
    if (!s || !*s) return nullptr;
    const size_t n = std::strlen(s);
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d) std::memcpy(d, s, n + 1);
    return d;
}

// Output is flushed after each message so it appears at once, even when stdout is buffered.
void say(const char* fmt, auto... args) {
    std::printf(fmt, args...);
    std::fflush(stdout);
}

// Sizes and header values of a configuration; false when not accepted.
struct Config {
    uint16_t sz_of_set;
    uint16_t sz_of_sys_data;
    uint8_t time_sys;
    // Stored as the control's state_reuse_dt.
    double reuse_dt;
};

// Per system: record sizes of the broadcast and Tchebycheff sets, time
// systems of the broadcast and almanac controls, and the broadcast
// control's sys_data.
struct SysConfig {
    uint16_t be_size, tcb_size;
    uint8_t be_time_sys, alm_time_sys;
    uint16_t be_sys_data;
};
// Rows are indexed by the GNSS_SYS_* value, so their order must match those constants. The
// static_assert ties each broadcast size to its record struct. SBAS has no Tchebycheff size, and
// kx_eph_new_ctl_x rejects that combination.
constexpr SysConfig kSysConfig[GNSS_SYS_COUNT] = {
    {216, 592, 0, 0, 0},                                                   // GPS
    {888, 416, 1, 0, static_cast<uint16_t>(sizeof(Eph_GloChannelTable))},  // GLONASS
    {216, 616, 2, 2, 0},                                                   // Galileo
    {136, 0, 0, 0, 0},                                                     // SBAS
    {216, 544, 0, 0, 0},                                                   // QZSS
    {216, 544, 4, 0, 0},                                                   // BeiDou
    {224, 544, 5, 5, 0},                                                   // NavIC
};
static_assert(kSysConfig[GNSS_SYS_GPS].be_size == sizeof(GPS_KXEPH) &&
              kSysConfig[GNSS_SYS_GLO].be_size == sizeof(GLO_KXEPH) &&
              kSysConfig[GNSS_SYS_GAL].be_size == sizeof(GAL_KXEPH) &&
              kSysConfig[GNSS_SYS_SBAS].be_size == sizeof(SBAS_KXEPH) &&
              kSysConfig[GNSS_SYS_QZSS].be_size == sizeof(QZSS_KXEPH) &&
              kSysConfig[GNSS_SYS_BDS].be_size == sizeof(BDS_KXEPH) &&
              kSysConfig[GNSS_SYS_IRNSS].be_size == sizeof(IRNSS_KXEPH));

// Picks the set size, system data size, time system and reuse interval for one type/representation
// pair. For precise Tchebycheff sets the system data is 56 bytes per satellite, so 32 satellites
// give 1792 bytes. Any pair not listed gets all zeros.
Config config_of(int gnss, int eph_type, int rep_type, int max_sv) {
    const SysConfig& k = kSysConfig[gnss];
    if (eph_type == EPH_TYPE_BE && rep_type == EPH_REP_ORG) return {k.be_size, k.be_sys_data, k.be_time_sys, 0.01};
    if (eph_type == EPH_TYPE_BE && rep_type == EPH_REP_TCB) return {k.tcb_size, 0, k.be_time_sys, 0.2};
    if ((eph_type == EPH_TYPE_PE || eph_type == EPH_TYPE_PEP) && rep_type == EPH_REP_TCB)
        return {544, static_cast<uint16_t>(56 * max_sv), static_cast<uint8_t>(gnss == GNSS_SYS_GLO ? 1 : 0), 0.2};
    if (eph_type == EPH_TYPE_ALM && rep_type == EPH_REP_ALM) return {144, 0, k.alm_time_sys, 2.1};
    return {0, 0, 0, 0.0};
}

// Clears the cached evaluation so the next evaluation of this set computes from scratch. Called
// when a node is stored and when its older neighbour is dropped.
void invalidate_state(Eph_Set* s) {
    s->state.week = 0;
    s->state.tow = 0.0;
    s->state.valid = 0;
}

// Header of a satellite list.
Eph_SvHeader& svh(Eph_Control* ctl, int sv) { return ctl->hdr->sv[sv]; }
// Nodes are linked by their offset from the slot's base rather than by pointer. A null node maps
// to 0, which the list code reads as "no node".
int64_t off_of(Eph_Control* ctl, int sv, Eph_Set* s) { return s ? reinterpret_cast<int64_t>(s) - ctl->sv[sv].base : 0; }

// Core of the find: 1 found, 0 not found (lock held by the caller).
int find_core(Eph_Control* ctl, int sv, const void* rec, uint32_t flags, Eph_ChangeReport** rep, const char* proc,
              const char* rcvr) {
    // Starts at the cursor and walks away from it, so a search for a time near the last match is
    // short.
    Eph_SvHeader& h = svh(ctl, sv);
    Eph_Set* cur = kx_eph_node(ctl, sv, h.cursor);
    if (h.n_sets == 0 || !cur) return 0;
    int dir = 0;  // +1 walking older, -1 walking newer
    while (cur) {
        // cmp_time > 0 means the record is older than the set in view, so the walk moves older.
        // cmp_time < 0 moves it newer.
        const int c = ctl->m.cmp_time(rec, cur->set);
        if (c == 0) {
            // Bit 0 of flags asks for a content comparison of the matching set. Even when the
            // content differs, the function still returns 1, because the time matched.
            if (rep && (flags & 1) && ctl->m.cmp_content) {
                const int change = ctl->m.cmp_content(cur->set, rec);
                if (change != 0) {
                    // The report is allocated on first need. Fields already filled are kept, so a
                    // report reused across calls holds the first values it received.
                    if (!*rep) *rep = static_cast<Eph_ChangeReport*>(std::calloc(1, sizeof(Eph_ChangeReport)));
                    if (*rep) {
                        Eph_ChangeReport* r = *rep;
                        r->change = change;
                        if (!r->new_proc) r->new_proc = dup_str(proc);
                        if (!r->new_rcvr) r->new_rcvr = dup_str(rcvr);
                        if (!r->old_proc) r->old_proc = dup_str(cur->originator_proc);
                        if (!r->old_rcvr) r->old_rcvr = dup_str(cur->originator_rcvr_id);
                        // Bit 1 of flags also copies the stored set into old_set, using a buffer
                        // from the control's new_set method.
                        if ((flags & 2) && ctl->m.diff_set) {
                            if (!r->old_set && ctl->m.new_set) r->old_set = ctl->m.new_set();
                            if (r->old_set) std::memcpy(r->old_set, cur->set, ctl->hdr->sz_of_set);
                        }
                    }
                }
            }
            return 1;
        }
        if (c > 0) {
            // A change of direction means the time falls between two adjacent sets, so none
            // matches. This also stops the walk from going back and forth.
            if (dir < 0) return 0;
            cur = kx_eph_node(ctl, sv, cur->older);
            dir = 1;
        } else {
            if (dir > 0) return 0;
            cur = kx_eph_node(ctl, sv, cur->newer);
            dir = -1;
        }
    }
    return 0;
}

}  // namespace

void kx_eph_free_change_report(Eph_ChangeReport** rep) {
    // Accepts a null pointer or an empty report. After the call *rep is null, so calling again
    // does nothing.
    if (!rep || !*rep) return;
    Eph_ChangeReport* r = *rep;
    std::free(r->old_set);
    std::free(r->new_proc);
    std::free(r->new_rcvr);
    std::free(r->old_proc);
    std::free(r->old_rcvr);
    std::free(r);
    *rep = nullptr;
}

// ------------------------------------------------------------------ collection

int kx_eph_gnss_new_ctls_x(Eph_Gnss_Ctls** ctls, uint8_t mode, const char* proc, const char* rcvr_id,
                           uint16_t sets_kept, void* user_data) {
    if (!ctls) return KX_EPH_MISSING_ARG;
    // Any collection already in *ctls is freed before the new one replaces it.
    kx_eph_gnss_free_ctls(ctls);
    auto* c = static_cast<Eph_Gnss_Ctls*>(std::calloc(1, sizeof(Eph_Gnss_Ctls)));
    if (!c) return KX_EPH_NO_MEMORY;
    // In mode 1 at least 4 sets are kept, so 2 becomes 4. In other modes only 0 becomes 4, and 2
    // stays 2.
    c->sets_kept = mode == 1 ? (sets_kept < 4 ? 4 : sets_kept) : (sets_kept == 0 ? 4 : sets_kept);
    c->mode = mode;
    c->user_data = user_data;
    copy_str(c->originator_proc, sizeof c->originator_proc, proc);
    copy_str(c->originator_rcvr_id, sizeof c->originator_rcvr_id, rcvr_id);
    TLWCreateMutex(nullptr, &c->mutex);
    TLWCreateRWLock(nullptr, &c->rwlock);
    // The flag is set when the environment variable exists at all, whatever its value.
    if (std::getenv("TLW_NO_BE_REP_EPH")) c->flags |= EPH_FLAG_NO_BE_REP;
    *ctls = c;
    return 0;
}

int kx_eph_gnss_new_ctls(Eph_Gnss_Ctls** ctls, uint8_t mode, const char* proc, const char* rcvr_id,
                         uint16_t sets_kept) {
    return kx_eph_gnss_new_ctls_x(ctls, mode, proc, rcvr_id, sets_kept, nullptr);
}

int kx_eph_gnss_free_ctls(Eph_Gnss_Ctls** ctls) {
    if (!ctls || !*ctls) return 0;
    Eph_Gnss_Ctls* c = *ctls;
    // The collection owns the satellite antenna records of its table and the
    // fit workspaces of its Tchebycheff sets.
    for (auto& row : c->sv_atx)
        for (AntennaRec*& rec : row) AntennaRecFree(&rec);
    kx_eph_gnss_free_fit_ws(c);
    // Controls are freed in the reverse of the order they were entered.
    for (int i = static_cast<int>(c->n_ctls) - 1; i >= 0; --i) kx_eph_free_ctl(&c->ctls[i]);
    if (c->mutex) TLWCloseMutex(&c->mutex);
    if (c->rwlock) TLWCloseRWLock(&c->rwlock);
    std::free(c);
    *ctls = nullptr;
    return 0;
}

// ------------------------------------------------------------------ controls

int kx_eph_new_ctl_x(Eph_Gnss_Ctls*, Eph_Control** out, uint8_t gnss, uint8_t eph_type, uint8_t be_type,
                     uint8_t rep_type, uint8_t version, const char* name, uint8_t has_clock, const char* datum, uint8_t,
                     uint16_t sets_kept, uint8_t shared) {
    if (!out) return KX_EPH_MISSING_ARG;
    if (gnss >= GNSS_SYS_COUNT) return KX_EPH_BAD_GNSS;
    if (shared > 1) return KX_EPH_BAD_SHARED_FLAG;
    if (eph_type > 3) return KX_EPH_BAD_EPH_TYPE;
    // A nonzero be_type is allowed only for system 2 with be_type 1.
    if (be_type != 0 && !(gnss == 2 && be_type == 1)) return KX_EPH_BAD_EPH_TYPE;
    if (rep_type > 2) return KX_EPH_BAD_REP;
    // Any control already in *out is freed before the new one is allocated.
    kx_eph_free_ctl(out);
    auto* ctl = static_cast<Eph_Control*>(std::calloc(1, sizeof(Eph_Control)));
    if (!ctl) return KX_EPH_NO_MEMORY;
    ctl->magic = EPH_CTL_MAGIC;
    ctl->shared = shared;
    kx_eph_sun_cache_new(&ctl->sun_cache);
    const int max_sv = GNSS_SAT_COUNT[gnss];
    ctl->sv = static_cast<Eph_SvSlot*>(std::calloc(max_sv, sizeof(Eph_SvSlot)));
    // The header ends in an array of satellite headers. One is inside the struct, so max_sv - 1
    // more are allocated after it.
    ctl->hdr = static_cast<Eph_CtlHeader*>(std::calloc(1, sizeof(Eph_CtlHeader) + (max_sv - 1) * sizeof(Eph_SvHeader)));
    if (!ctl->sv || !ctl->hdr) {
        kx_eph_free_ctl(&ctl);
        return KX_EPH_NO_MEMORY;
    }
    Eph_CtlHeader* h = ctl->hdr;
    // The key fields are packed one per byte. For example, gnss 2, eph_type 1, be_type 0 and
    // rep_type 2 give 0x02010002. The low byte is what kx_eph_gnss_find_ctl compares against the
    // system.
    h->id = gnss | eph_type << 8 | be_type << 16 | static_cast<uint32_t>(rep_type) << 24;
    h->version = version;
    h->has_clock = has_clock;
    h->max_sv = static_cast<uint8_t>(max_sv);
    copy_str(h->name, sizeof h->name, name);
    copy_str(h->datum, sizeof h->datum, datum);
    // At least two sets are kept per satellite.
    h->sets_kept = sets_kept < 2 ? 2 : sets_kept;

    int rc = 0;
    if (eph_type == EPH_TYPE_BE && rep_type == EPH_REP_ALM) rc = KX_EPH_BAD_REP;
    if (!rc && (eph_type == EPH_TYPE_PE || eph_type == EPH_TYPE_PEP) && rep_type != EPH_REP_TCB) rc = KX_EPH_BAD_REP;
    if (!rc && gnss == GNSS_SYS_SBAS && rep_type == EPH_REP_TCB) rc = KX_EPH_BAD_GNSS;
    // The methods table must be filled before config_of runs, since a pair the methods reject
    // never gets sizes.
    if (!rc) rc = kx_eph_fill_methods(ctl, gnss, eph_type, rep_type);
    if (rc) {
        kx_eph_free_ctl(&ctl);
        return rc;
    }
    const Config cfg = config_of(gnss, eph_type, rep_type, max_sv);
    h->sz_of_set = cfg.sz_of_set;
    h->sz_of_internal_set = static_cast<uint16_t>(kNodeHeader + cfg.sz_of_set);
    h->sz_of_sys_data = cfg.sz_of_sys_data;
    h->time_sys = cfg.time_sys;
    h->state_reuse_dt = cfg.reuse_dt;
    // Evaluations reading system data are never reused. Without room for
    // the table the control evaluates without reuse.
    if (!cfg.sz_of_sys_data) kx_eph_ctl_use_eval_memo(ctl, 1);
    // Shared creation is refused only after the control is fully built. Clearing shared first
    // makes kx_eph_free_ctl release the header, sets, event and system data as well.
    if (shared) {
        ctl->shared = 0;  // nothing of it lives in a shared area: free it all
        kx_eph_free_ctl(&ctl);
        return KX_EPH_SHARED_REFUSED;
    }
    // Each satellite gets its own reader/writer lock. Lookups and adds take the lock of one
    // satellite, not of the whole control.
    for (int i = 0; i < max_sv; ++i)
        if (TLWCreateRWLock(nullptr, &ctl->sv[i].rwlock) != 0) {
            kx_eph_free_ctl(&ctl);
            return KX_EPH_NO_MEMORY;
        }
    if (h->sz_of_sys_data) {
        ctl->sys_data = std::calloc(1, h->sz_of_sys_data);
        if (!ctl->sys_data || TLWCreateRWLock(nullptr, &ctl->sys_rwlock) != 0) {
            kx_eph_free_ctl(&ctl);
            return KX_EPH_NO_MEMORY;
        }
    }
    TLWCreateEvent(nullptr, &ctl->set_event);
    *out = ctl;
    return 0;
}

int kx_eph_new_ctl(Eph_Gnss_Ctls* ctls, Eph_Control** ctl, uint8_t gnss, uint8_t eph_type, uint8_t rep_type,
                   uint8_t version, const char* name, uint8_t has_clock, const char* datum, uint8_t max_sv,
                   uint16_t sets_kept, uint8_t shared) {
    return kx_eph_new_ctl_x(ctls, ctl, gnss, eph_type, 0, rep_type, version, name, has_clock, datum, max_sv, sets_kept,
                            shared);
}

int kx_eph_free_ctl(Eph_Control** pctl) {
    if (!pctl || !*pctl) return 0;
    Eph_Control* ctl = *pctl;
    kx_eph_sun_cache_free(&ctl->sun_cache);
    // For a shared control, the set lists, header, event and system data are left in place. Only
    // the local parts are released.
    if (ctl->sv && ctl->hdr) {
        for (int i = 0; i < ctl->hdr->max_sv; ++i) {
            if (!ctl->shared) {
                Eph_Set* s = kx_eph_node(ctl, i, ctl->hdr->sv[i].newest);
                while (s) {
                    // The next (older) offset is read before the node is freed, because the offset
                    // is resolved through the node being freed.
                    Eph_Set* older = kx_eph_node(ctl, i, s->older);
                    std::free(s);
                    s = older;
                }
            }
            if (ctl->sv[i].rwlock) TLWCloseRWLock(&ctl->sv[i].rwlock);
        }
    }
    // Turns the evaluation memo off, which frees whatever kx_eph_ctl_use_eval_memo set up for it.
    kx_eph_ctl_use_eval_memo(ctl, 0);
    if (!ctl->shared) std::free(ctl->hdr);
    std::free(ctl->sv);
    if (!ctl->shared) {
        if (ctl->set_event) TLWCloseEvent(&ctl->set_event);
        std::free(ctl->sys_data);
    }
    if (ctl->sys_rwlock) TLWCloseRWLock(&ctl->sys_rwlock);
    std::free(ctl);
    *pctl = nullptr;
    return 0;
}

int kx_eph_gnss_find_ctl(Eph_Gnss_Ctls* ctls, uint8_t gnss, const char* name, int* slot) {
    // On a miss, *slot returns the first empty slot, or -1 when none is free.
    // kx_eph_gnss_add_pe_set uses that slot to create the control.
    int free_slot = -1;
    if (slot) *slot = -1;
    if (!ctls || gnss >= GNSS_SYS_COUNT || !name || !*name) return KX_EPH_NO_PE_NAME;
    for (int i = 0; i < EPH_PE_SLOTS; ++i) {
        Eph_Control* c = kx_eph_load_ctl(&ctls->pe_ctls[i][gnss]);
        if (!c) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        // Names are compared only up to the size of the header's name field, so a longer name
        // matches on its prefix.
        if ((c->hdr->id & 0xff) == gnss && std::strncmp(c->hdr->name, name, sizeof c->hdr->name) == 0) {
            if (slot) *slot = i;
            return 0;
        }
    }
    if (slot) *slot = free_slot;
    return KX_EPH_NO_PE_NAME;
}

namespace {
int gnss_of_letter(char l) {
    // A NUL letter is rejected before strchr, which would otherwise match the string's terminator.
    const char* p = l ? std::strchr(GNSS_SYS_LETTER, l) : nullptr;
    return p ? static_cast<int>(p - GNSS_SYS_LETTER) : -1;
}
}  // namespace

Eph_Control* kx_eph_gnss_get_be_ctl(Eph_Gnss_Ctls* ctls, char letter, uint8_t be_type) {
    const int g = gnss_of_letter(letter);
    if (!ctls || g < 0 || be_type > 3) return nullptr;
    return kx_eph_load_ctl(&ctls->be_type_ctl[be_type][g]);
}

int kx_eph_gnss_get_be_ctl_x(Eph_Gnss_Ctls* ctls, char letter, uint8_t be_type, Eph_Control** ctl) {
    if (ctl) *ctl = nullptr;
    // 255 is always rejected. 254 falls back to type 0 for every system except Galileo.
    if (be_type == 255) return KX_EPH_BAD_BE_TYPE;
    if (be_type == 254) {
        if (letter == 'E') return KX_EPH_BAD_BE_TYPE;
        be_type = 0;
    }
    int g;
    switch (letter) {
        case 'C':
        case 'R':
        case 'S':
            // Allowed types per system: BeiDou, GLONASS and SBAS take only 0, Galileo takes 0 or
            // 1, and GPS and QZSS take 0 to 3.
            if (be_type != 0) return KX_EPH_BAD_BE_TYPE;
            break;
        case 'E':
            if (be_type > 1) return KX_EPH_BAD_BE_TYPE;
            break;
        case 'G':
        case 'J':
            if (be_type > 3) return KX_EPH_BAD_BE_TYPE;
            break;
        default: return KX_EPH_NO_BE_CTL;
    }
    g = gnss_of_letter(letter);
    Eph_Control* c = ctls ? kx_eph_load_ctl(&ctls->be_type_ctl[be_type][g]) : nullptr;
    if (ctl) *ctl = c;
    return c ? 0 : KX_EPH_NO_BE_CTL;
}

namespace {
void enter_ctl(Eph_Gnss_Ctls* ctls, Eph_Control* c) {
    // Entered controls are the ones kx_eph_gnss_free_ctls frees. Once EPH_MAX_CTLS is reached, a
    // control is no longer added to the list.
    if (ctls->n_ctls < EPH_MAX_CTLS) ctls->ctls[ctls->n_ctls++] = c;
}
}  // namespace

int kx_eph_gnss_attach_db_ctl(Eph_Gnss_Ctls* ctls, const Eph_DbCtlRow* row, Eph_Control** out, int verbose) {
    if (out) *out = nullptr;
    if (!ctls || !row || !out) return KX_EPH_MISSING_ARG;
    // The collection write lock is held for the whole call, so two attaches of the same row cannot
    // both find it missing and both create it.
    TLWWriteGuard hold(ctls->rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    int rc = 0;
    const int g = row->gnss;
    // ctls->mode is passed as the shared flag of the new control. A failing create leaves its code
    // in rc, which the function returns.
    auto create = [&](Eph_Control** c, uint16_t kept) {
        if (verbose) say("Attaching Shared Ephemeris <%s>\n", row->name);
        char name[17], datum[33];
        copy_str(name, sizeof name, row->name);
        copy_str(datum, sizeof datum, row->datum);
        rc = kx_eph_new_ctl_x(ctls, c, row->gnss, row->eph_type, row->be_type, row->rep_type, row->version, name,
                              row->has_clock, datum, row->max_sv, kept, ctls->mode);
        if (rc && verbose) say("Could Not initialize Eph_Control: %d\n", rc);
        return rc == 0;
    };
    if (g >= GNSS_SYS_COUNT) {
        rc = KX_EPH_BAD_GNSS;
    } else if (row->eph_type == EPH_TYPE_BE && row->rep_type == EPH_REP_ORG) {
        Eph_Control* c =
            row->be_type == 0 ? ctls->be_ctl[g] : (row->be_type < 4 ? ctls->be_type_ctl[row->be_type][g] : nullptr);
        if (!c && row->be_type < 4 && create(&c, ctls->sets_kept)) {
            enter_ctl(ctls, c);
            kx_eph_publish_ctl(&ctls->be_type_ctl[row->be_type][g], c);
            if (row->be_type == 0) kx_eph_publish_ctl(&ctls->be_ctl[g], c);
        }
        *out = c;
    } else if (row->eph_type == EPH_TYPE_BE && row->rep_type == EPH_REP_TCB) {
        Eph_Control* c = ctls->be_rep_ctl[g];
        if (!c && create(&c, ctls->sets_kept)) {
            enter_ctl(ctls, c);
            kx_eph_publish_ctl(&ctls->be_rep_ctl[g], c);
        }
        *out = c;
    } else if (row->eph_type == EPH_TYPE_BE) {
        if (verbose) say("Unknown Ephemeris Representation Tyoe: %d\n", row->rep_type);
    } else if (row->eph_type == EPH_TYPE_PE || row->eph_type == EPH_TYPE_PEP) {
        Eph_CtlHeader want{};
        want.id = row->gnss | row->eph_type << 8 | row->be_type << 16 | static_cast<uint32_t>(row->rep_type) << 24;
        want.version = row->version;
        want.has_clock = row->has_clock;
        want.max_sv = row->max_sv;
        want.time_sys = row->time_sys;
        std::memcpy(want.name, row->name, sizeof want.name);
        std::memcpy(want.datum, row->datum, sizeof want.datum);
        // Matching compares the raw header bytes from the start through datum, so every header
        // field in that range must agree. Both headers are zero-filled, so padding compares equal.
        const size_t block = offsetof(Eph_CtlHeader, datum) + sizeof want.datum;
        int free_slot = -1;
        Eph_Control* c = nullptr;
        for (int i = 0; i < EPH_PE_SLOTS && !c; ++i) {
            Eph_Control* p = ctls->pe_ctls[i][g];
            if (!p) {
                if (free_slot < 0) free_slot = i;
            } else if (std::memcmp(p->hdr, &want, block) == 0) {
                c = p;
            }
        }
        // Precise controls keep 64 sets per satellite. They are created only when an empty slot
        // exists; otherwise *out stays null with rc 0.
        if (!c && free_slot >= 0 && create(&c, 64)) {
            kx_eph_publish_ctl(&ctls->pe_ctls[free_slot][g], c);
            enter_ctl(ctls, c);
            kx_eph_gnss_set_pe_sv_pco(ctls, c);
            // The preferred control is chosen in this order: a name set for the system; otherwise
            // a match in the preference table, which also records the slot; otherwise the first
            // precise control attached for the system.
            bool pref = false;
            if (ctls->pe_pref_name[g][0]) {
                pref = std::strncmp(c->hdr->name, ctls->pe_pref_name[g], 16) == 0;
            } else if (ctls->pe_pref_tab) {
                auto& t = ctls->pe_pref_tab->gnss[g];
                for (int k = 0; k < t.count && k < EPH_PE_SLOTS; ++k)
                    if (std::strncmp(c->hdr->name, t.names[k].name, 16) == 0) {
                        t.names[k].slot = free_slot;
                        pref = true;
                    }
            } else {
                pref = ctls->pe_ctl[g] == nullptr;
            }
            if (pref) kx_eph_publish_ctl(&ctls->pe_ctl[g], c);
        }
        *out = c;
    } else if (row->eph_type == EPH_TYPE_ALM && row->rep_type == EPH_REP_ALM) {
        Eph_Control* c = ctls->alm_ctl[g];
        if (!c && create(&c, 2)) {
            enter_ctl(ctls, c);
            kx_eph_publish_ctl(&ctls->alm_ctl[g], c);
        }
        *out = c;
    }
    return rc;
}

int kx_eph_gnss_set_pe_sv_pco(Eph_Gnss_Ctls* ctls, Eph_Control* ctl) {
    // Does nothing and returns 0 unless the collection has EPH_FLAG_SV_PCO_TO_PE and the control
    // has system data.
    if (!ctls || !ctl || !(ctls->flags & EPH_FLAG_SV_PCO_TO_PE) || !ctl->sys_data) return 0;
    // Antenna offsets come from the satellite antenna table; entries never
    // marked known are zeroed.
    TLWWriteGuard hold(ctl->sys_rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    for (int i = 0; i < ctl->hdr->max_sv; ++i) {
        Eph_PeSvAntenna* e = kx_eph_pe_antenna(ctl->sys_data, i);
        if (e->known == 0) std::memset(e, 0, sizeof *e);
    }
    return 0;
}

// ------------------------------------------------------------------- sets

int kx_eph_ctl_find_set_x(Eph_Control* ctl, const void* rec, int lock, uint32_t flags, Eph_ChangeReport** rep,
                          const char* proc, const char* rcvr) {
    if (!ctl || !rec || !ctl->m.sv_of_set || !ctl->m.cmp_time) return KX_EPH_BAD_SV;
    const int sv = ctl->m.sv_of_set(rec);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    // lock 0: the caller holds the satellite's lock.
    TLWReadGuard hold(ctl->sv[sv].rwlock, kTLWDeferLock);
    // The guard is created unlocked and locked only when lock is nonzero. With lock 0, the caller
    // must already hold this satellite's lock.
    if (lock && hold.lock() != 0) return KX_EPH_LOCK_FAILED;
    return find_core(ctl, sv, rec, flags, rep, proc, rcvr);
}

int kx_eph_ctl_find_set(Eph_Control* ctl, const void* rec, int lock, uint32_t flags, Eph_ChangeReport** rep) {
    return kx_eph_ctl_find_set_x(ctl, rec, lock, flags, rep, nullptr, nullptr);
}

int kx_eph_ctl_has_set(Eph_Control* ctl, const void* rec, int lock) {
    return kx_eph_ctl_find_set_x(ctl, rec, lock, 0, nullptr, nullptr, nullptr);
}

int kx_eph_ctl_add_set(Eph_Control* ctl, void* rec, uint16_t week, const char* proc, const char* rcvr, uint32_t flags,
                       double sow, Eph_ChangeReport** rep, int complete) {
    if (!ctl || !rec || !ctl->m.sv_of_set || !ctl->m.cmp_time) return KX_EPH_BAD_SV;
    int sv = ctl->m.sv_of_set(rec);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    // The record is checked and completed before it is stored. Completion can change the satellite
    // the record maps to, so the index is taken again.
    if (complete) {
        if (ctl->m.check_set) {
            const int rc = ctl->m.check_set(rec);
            if (rc) return rc;
        }
        if (ctl->m.complete_set) ctl->m.complete_set(rec, week, sow);
        sv = ctl->m.sv_of_set(rec);
        if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    }
    TLWHandle* lk = ctl->sv[sv].rwlock;
    {
        TLWReadGuard look(lk);
        if (!look.owns_lock()) return KX_EPH_LOCK_FAILED;
        // The read lock is used first so a duplicate, and its change report, costs no writer wait.
        // The search is repeated under the write lock because another thread may store the same
        // time between the two locks.
        if (find_core(ctl, sv, rec, flags, rep, proc, rcvr)) return KX_EPH_ALREADY_STORED;
    }
    TLWWriteGuard hold(lk);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    if (find_core(ctl, sv, rec, 0, nullptr, nullptr, nullptr)) return KX_EPH_ALREADY_STORED;
    Eph_CtlHeader* h = ctl->hdr;
    Eph_SvHeader& sh = h->sv[sv];
    const size_t node_size = h->sz_of_internal_set;
    Eph_Set* node = nullptr;
    if (sh.n_sets == 0) {
        node = static_cast<Eph_Set*>(std::calloc(1, node_size));
        if (!node) return KX_EPH_NO_MEMORY;
        sh.oldest = sh.newest = sh.cursor = off_of(ctl, sv, node);
        sh.n_sets = 1;
        sh.n_inserted += 1;
    } else {
        Eph_Set* recycled = nullptr;
        // When the list is full, oldest sets are unlinked until there is room. A record not newer
        // than the current oldest is refused instead, because it would be dropped at once. The
        // last unlinked node is kept for reuse.
        while (sh.n_sets >= h->sets_kept) {
            Eph_Set* old = kx_eph_node(ctl, sv, sh.oldest);
            if (ctl->m.cmp_time(rec, old->set) >= 0) {
                if (recycled) std::free(recycled);
                return KX_EPH_ALREADY_STORED;
            }
            Eph_Set* next = kx_eph_node(ctl, sv, old->newer);
            sh.oldest = old->newer;
            if (sh.cursor == off_of(ctl, sv, old)) sh.cursor = sh.oldest;
            sh.n_sets -= 1;
            if (next) {
                // The new oldest set loses its older link and its cached state, since that state
                // may have depended on the dropped neighbour.
                next->older = 0;
                invalidate_state(next);
            }
            if (recycled) std::free(recycled);
            recycled = old;
        }
        Eph_Set* cur = kx_eph_node(ctl, sv, sh.cursor);
        if (!cur) cur = kx_eph_node(ctl, sv, sh.newest);
        int dir = 0;
        Eph_Set* older = nullptr;
        Eph_Set* newer = nullptr;
        // Finds the neighbours from the cursor with the same walk as find_core. When the walk runs
        // off either end, the record becomes the new oldest or newest.
        while (cur) {
            const int c = ctl->m.cmp_time(rec, cur->set);
            if (c == 0) {
                std::free(recycled);
                return KX_EPH_ALREADY_STORED;
            }
            if (c > 0) {  // the record is older than the set under view
                Eph_Set* o = kx_eph_node(ctl, sv, cur->older);
                if (dir < 0 || !o) {
                    older = o;
                    newer = cur;
                    break;
                }
                cur = o;
                dir = 1;
            } else {
                Eph_Set* n = kx_eph_node(ctl, sv, cur->newer);
                if (dir > 0 || !n) {
                    older = cur;
                    newer = n;
                    break;
                }
                cur = n;
                dir = -1;
            }
        }
        if (sh.n_sets == 0) older = newer = nullptr;  // every set was dropped
        node = recycled ? recycled : static_cast<Eph_Set*>(std::calloc(1, node_size));
        if (!node) return KX_EPH_NO_MEMORY;
        std::memset(node, 0, node_size);
        const int64_t off = off_of(ctl, sv, node);
        node->older = off_of(ctl, sv, older);
        node->newer = off_of(ctl, sv, newer);
        // With no older neighbour, the node becomes the list's oldest.
        if (older)
            older->newer = off;
        else
            sh.oldest = off;
        if (newer)
            newer->older = off;
        else {
            // A set stored as the newest also takes the cursor, so lookups start from the most
            // recent data.
            sh.newest = off;
            sh.cursor = off;
        }
        if (!sh.cursor) sh.cursor = off;
        sh.n_sets += 1;
        sh.n_inserted += 1;
    }
    if (ctl->m.set_window) {
        // The validity window stored in the node is what kx_eph_ctl_get_set_nolock matches times
        // against.
        ctl->m.set_window(rec, &node->week_from, &node->tow_from, &node->week_to, &node->tow_to, &node->window_tag);
    }
    // seq numbers sets across the whole control from 1, using the count of adds made before this
    // one.
    node->seq = static_cast<int32_t>(h->n_added + 1);
    std::memcpy(node->set, rec, h->sz_of_set);
    copy_str(node->originator_proc, sizeof node->originator_proc, proc);
    copy_str(node->originator_rcvr_id, sizeof node->originator_rcvr_id, rcvr);
    invalidate_state(node);
    h->n_added += 1;
    // The callback and the event run while this satellite's write lock is still held.
    if (ctl->on_set_added) ctl->on_set_added(ctl, rec);
    if (ctl->set_event) TLWSetEvent(ctl->set_event);
    return 0;
}

int kx_eph_ctl_add_set_chk(Eph_Control* ctl, void* rec, uint16_t week, const char* proc, const char* rcvr,
                           uint32_t flags, double sow, Eph_ChangeReport** rep) {
    return kx_eph_ctl_add_set(ctl, rec, week, proc, rcvr, flags, sow, rep, 1);
}

int kx_eph_ctl_add_set_simple(Eph_Control* ctl, void* rec, uint16_t week, const char* proc, const char* rcvr,
                              double sow) {
    return kx_eph_ctl_add_set(ctl, rec, week, proc, rcvr, 0, sow, nullptr, 0);
}

namespace {
// Returns how many seconds (w, tow) lies after (week, sow). For example, the same week with tow
// 100 and sow 40 gives 60; a negative value means it lies before.
double d_from(int16_t w, double tow, int32_t week, double sow) {
    return (static_cast<double>(w) - week) * GNSS_WEEK_SECONDS + tow - sow;
}
}  // namespace

int kx_eph_ctl_get_set_nolock(Eph_Control* ctl, int prn, int32_t week, void** rec, Eph_SvState** st, double sow,
                              int* may_move) {
    if (rec) *rec = nullptr;
    if (!ctl || !ctl->m.sv_of_prn) return KX_EPH_BAD_SV;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    Eph_SvHeader& sh = ctl->hdr->sv[sv];
    // A NaN or infinite time is inside no window and returns no set.
    if (!std::isfinite(sow)) return KX_EPH_NO_SET;  // inside no window
    Eph_Set* taken = nullptr;
    for (int pass = 0; pass < 2 && !taken; ++pass) {
        // The first pass needs the time inside a set's window. The second pass widens every window
        // by 300 s on each side.
        const double h = pass == 0 ? 0.0 : 300.0;
        Eph_Set* cur = kx_eph_node(ctl, sv, sh.cursor);
        Eph_Set* cand = nullptr;
        int dir = 0;
        while (cur) {
            if (d_from(cur->week_from, cur->tow_from - h, week, sow) > 0) {  // before the window
                if (cand) {
                    taken = cand;
                    break;
                }
                if (dir < 0) break;
                cur = kx_eph_node(ctl, sv, cur->older);
                dir = 1;
            } else if (d_from(cur->week_to, cur->tow_to + h, week, sow) < 0) {  // after it
                if (cand) {
                    taken = cand;
                    break;
                }
                if (dir > 0) break;
                cur = kx_eph_node(ctl, sv, cur->newer);
                dir = -1;
            } else {
                cand = cur;
                Eph_Set* n = kx_eph_node(ctl, sv, cur->newer);
                // While the time is inside a window, the walk keeps going newer so the newest set
                // that covers it wins. It stops on a reversal or at the end of the list.
                if (dir <= 0 && n) {
                    cur = n;
                    dir = -1;
                } else {
                    taken = cur;
                    break;
                }
            }
        }
        if (!taken && cand) taken = cand;
    }
    if (!taken) return KX_EPH_NO_SET;
    const int64_t off = reinterpret_cast<int64_t>(taken) - ctl->sv[sv].base;
    // may_move null: the set is returned without moving the cursor. *may_move nonzero: the cursor
    // moves to the set. *may_move zero: it is set to 1 and the call returns 0 with no set, so the
    // caller can retry under a write lock.
    if (off != sh.cursor) {
        if (may_move && *may_move) {
            sh.cursor = off;
        } else if (may_move) {
            *may_move = 1;
            return 0;
        }
    }
    if (rec) *rec = taken->set;
    if (st) *st = &taken->state;
    return 0;
}

int kx_eph_ctl_get_set(Eph_Control* ctl, int prn, int32_t week, void** rec, Eph_SvState** st, double sow) {
    if (rec) *rec = nullptr;
    if (!ctl || !ctl->m.sv_of_prn) return KX_EPH_BAD_SV;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    TLWHandle* lk = ctl->sv[sv].rwlock;
    int move = 0;
    {
        TLWReadGuard look(lk);
        if (!look.owns_lock()) return KX_EPH_LOCK_FAILED;
        const int rc = kx_eph_ctl_get_set_nolock(ctl, prn, week, rec, st, sow, &move);
        // Most lookups finish here, under the read lock.
        if (rc || !move) return rc;
    }
    // The cursor must move: again under the write lock.
    TLWWriteGuard hold(lk);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    move = 1;
    // The search is repeated under the write lock, because the list may have changed after the
    // read lock was released.
    return kx_eph_ctl_get_set_nolock(ctl, prn, week, rec, st, sow, &move);
}

int kx_eph_ctl_get_set_iode_nolock(Eph_Control* ctl, int prn, uint32_t iode, void** rec, Eph_SvState** st) {
    if (rec) *rec = nullptr;
    if (!ctl || !ctl->m.sv_of_prn) return KX_EPH_BAD_SV;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    if (!ctl->m.get_iode) return KX_EPH_NO_SET;
    // Searches from the cursor toward newer sets, then from the cursor toward older ones, and
    // returns the first set whose issue matches. With no cursor, nothing is found.
    Eph_Set* start = kx_eph_node(ctl, sv, ctl->hdr->sv[sv].cursor);
    auto hit = [&](Eph_Set* s) {
        if (ctl->m.get_iode(s->set) != iode) return false;
        if (rec) *rec = s->set;
        if (st) *st = &s->state;
        return true;
    };
    for (Eph_Set* s = start; s; s = kx_eph_node(ctl, sv, s->newer))
        if (hit(s)) return 0;
    for (Eph_Set* s = start ? kx_eph_node(ctl, sv, start->older) : nullptr; s; s = kx_eph_node(ctl, sv, s->older))
        if (hit(s)) return 0;
    return KX_EPH_NO_SET;
}

int kx_eph_ctl_get_set_iode(Eph_Control* ctl, int prn, uint32_t iode, void** rec, Eph_SvState** st) {
    if (rec) *rec = nullptr;
    if (!ctl || !ctl->m.sv_of_prn) return KX_EPH_BAD_SV;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    TLWReadGuard hold(ctl->sv[sv].rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    return kx_eph_ctl_get_set_iode_nolock(ctl, prn, iode, rec, st);
}

int kx_eph_gnss_add_pe_set(Eph_Gnss_Ctls* ctls, char letter, const char* name, int, void* set, uint16_t week,
                           double sow, int verbose) {
    if (!ctls || !set) return KX_EPH_MISSING_ARG;
    // Either case; a blank counts as GPS.
    const char u = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 32) : letter;
    const int g = u == ' ' ? GNSS_SYS_GPS : gnss_of_letter(u);
    if (g < 0) return KX_EPH_BAD_SYS_LETTER;
    // Held for the whole call, as by the broadcast intake: a database load
    // and an input thread may add to one collection at once, and only one of
    // them may find a name missing and create its control.
    TLWWriteGuard hold(ctls->rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    int slot = -1;
    Eph_Control* ctl = nullptr;
    if (kx_eph_gnss_find_ctl(ctls, static_cast<uint8_t>(g), name, &slot) == 0) {
        ctl = ctls->pe_ctls[slot][g];
    } else {
        if (slot < 0) return KX_EPH_NO_PE_SLOT;
        if (verbose) say("Initializing ep_ctl with alloc type: %d and MAX_SVS: %d\n", ctls->mode, GNSS_SAT_COUNT[g]);
        // A missing name creates a precise Tchebycheff control with the system's full satellite
        // count, 64 sets kept, and datum ITRF.
        const int rc = kx_eph_new_ctl(ctls, &ctl, static_cast<uint8_t>(g), EPH_TYPE_PEP, EPH_REP_TCB, 1, name, 0,
                                      "ITRF", static_cast<uint8_t>(GNSS_SAT_COUNT[g]), 64, ctls->mode);
        if (rc) {
            say("Could Not initialize Eph_Control: %d\n", rc);
            return rc;
        }
        kx_eph_publish_ctl(&ctls->pe_ctls[slot][g], ctl);
        enter_ctl(ctls, ctl);
        kx_eph_gnss_set_pe_sv_pco(ctls, ctl);
    }
    // The set's IODS (full GPS seconds) and IODE update the last-epoch
    // record; the caller's buffer need not be aligned for the record.
    uint32_t iods, iode;
    const auto* raw = static_cast<const unsigned char*>(set);
    std::memcpy(&iods, raw + offsetof(Eph_TcbSet, IODS), sizeof iods);
    std::memcpy(&iode, raw + offsetof(Eph_TcbSet, IODE), sizeof iode);
    if (ctl->sys_data) {
        TLWWriteGuard hold_sys(ctl->sys_rwlock);
        if (!hold_sys.owns_lock()) return KX_EPH_LOCK_FAILED;
        Eph_PeLastEpoch* last = kx_eph_pe_last_epoch(ctl->sys_data);
        const uint32_t lw = last->week;
        const double lt = last->tow;
        uint8_t cnt = last->same_epoch;
        const int32_t li = last->iode;
        // IODS counts whole seconds, so it splits into a week and a second of the week.
        const uint32_t w = static_cast<uint32_t>(iods / GNSS_SECONDS_PER_WEEK);
        const double t = static_cast<double>(iods % GNSS_SECONDS_PER_WEEK);
        // Only the low 24 bits of IODE are kept.
        const int32_t ie = static_cast<int32_t>(iode & 0xffffff);
        // A week of 0 means no epoch has been recorded yet, so the count starts at 0.
        if (lw != 0) {
            // Seconds rounded to the nearest: a set 1 s older is older.
            const int64_t dt =
                static_cast<int64_t>(std::floor((static_cast<double>(w) - lw) * GNSS_WEEK_SECONDS + t - lt + 0.5));
            // A set from an earlier epoch is refused before anything is stored. A later epoch
            // resets the count, and the same epoch with a different IODE increments it.
            if (dt < 0) return KX_EPH_PE_OLDER;
            if (dt > 0)
                cnt = 0;
            else if (ie != li)
                cnt = static_cast<uint8_t>(cnt + 1);
        } else {
            cnt = 0;
        }
        // The last epoch is updated before the set is added, so it changes even if the add then
        // fails.
        last->week = w;
        last->tow = t;
        last->same_epoch = cnt;
        last->iode = ie;
    }
    const int rc = kx_eph_ctl_add_set_simple(ctl, set, week, ctls->originator_proc, ctls->originator_rcvr_id, sow);
    if (rc == 0) {
        // The collection callback runs only after a successful add, and receives the collection's
        // own originator strings.
        if (ctls->new_set_cb)
            ctls->new_set_cb(ctl, set, week, ctls->originator_proc, ctls->originator_rcvr_id, 0, sow,
                             ctls->new_set_cb_data);
        if (verbose) {
            const int sv = ctl->m.sv_of_set ? ctl->m.sv_of_set(set) : -1;
            say("PE Rep Added Eph_Set: %d # %d \n", 0, sv >= 0 ? static_cast<int>(ctl->hdr->sv[sv].n_sets) : 0);
        }
    } else if (verbose) {
        say("Rep Eph_Set Not Added: %d\n", rc);
    }
    return rc;
}

// ------------------------------------------------------- GLONASS channels

// A channel outside -7..+13 is not known and leaves the entry as it is.
int kx_eph_glo_on_set_added(Eph_Control* ctl, const void* rec) {
    const auto* e = static_cast<const GLO_KXEPH*>(rec);
    const int sv = kx_eph_glo_sv_of_set(e);
    if (sv < 0 || !ctl || !ctl->sys_data) return 0;
    // Channels run from -7 to +13 and are stored with 8 added, so -7 is stored as 1 and +13 as 21.
    // The table starts zeroed, and no stored channel is 0.
    if (e->FREQ_NUMBER < -7 || e->FREQ_NUMBER > 13) return 0;
    TLWWriteGuard hold(ctl->sys_rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    Eph_GloChannelTable* tab = kx_eph_glo_channels(ctl->sys_data);
    // Read without the lock by kx_eph_gnss_get_glo_frq.
    std::atomic_ref<int8_t> entry(tab->channel[sv]);
    const auto v = static_cast<int8_t>(e->FREQ_NUMBER + 8);
    // changes counts real changes only; storing the same channel again leaves it as it is.
    if (entry.load(std::memory_order_relaxed) != v) {
        entry.store(v, std::memory_order_relaxed);
        ++tab->changes;
    }
    return 0;
}
