// Navigation-message intake: decoded broadcast records of the seven
// systems into the collection, with the derived almanac and Tchebycheff
// representation sets.
#include "ephemeris/kx_eph_intake.h"

#include <cstdio>
#include <cstring>

#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_state.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_methods.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"

namespace {

// Prints only when verbose is nonzero, and flushes stdout after each message so the message is out
// before the next step runs.
void say(uint8_t verbose, const char* fmt, auto... args) {
    if (!verbose) return;
    std::printf(fmt, args...);
    std::fflush(stdout);
}

using MakeAlm = int (*)(void* rec, Eph_Almanac* alm);
using MakeTcb = int (*)(Eph_Control*, void*, Eph_FitWs**, uint32_t, Eph_TcbSet*);

// Adapts an almanac builder that takes a const record to the MakeAlm signature that takes void*;
// the GLONASS builder is stored without this wrapper, so it must already have the MakeAlm
// signature.
template <int (*F)(const void*, Eph_Almanac*)>
int alm_of(void* rec, Eph_Almanac* alm) {
    return F(rec, alm);
}

// Per system: index, control names by sub-type, almanac control name, builders.
struct SysInfo {
    int gnss;
    // Indexed by the broadcast sub-type be (0..3); a null entry still gets a control, but with an
    // empty name.
    const char* names[4];
    const char* alm_name;
    MakeAlm make_alm;
    // Fits the Tchebycheff representation of a broadcast record, using the per-system fit
    // workspace held by the collection.
    MakeTcb make_tcb;  // null: no representation (SBAS)
};

const SysInfo kGps = {GNSS_SYS_GPS,
                      {"GPS_D", "GPS_L2C", "GPS_L5C", "GPS_L1C"},
                      "GPS_A",
                      alm_of<kx_eph_gps_make_alm>,
                      kx_eph_gps_make_tcb};
const SysInfo kGlo = {
    GNSS_SYS_GLO, {"GLO", nullptr, nullptr, nullptr}, "GLO_A", kx_eph_glo_make_alm, kx_eph_glo_make_tcb};
const SysInfo kGal = {
    GNSS_SYS_GAL, {"GAL_I", "GAL_F", nullptr, nullptr}, "GAL_A", alm_of<kx_eph_gal_make_alm>, kx_eph_gal_make_tcb};
const SysInfo kSbas = {
    GNSS_SYS_SBAS, {"SBAS", nullptr, nullptr, nullptr}, "SBAS_A", alm_of<kx_eph_sbas_make_alm>, nullptr};
const SysInfo kQzss = {GNSS_SYS_QZSS,
                       {"QZSS_D", "QZSS_L2C", "QZSS_L5C", "QZSS_L1C"},
                       "QZSS_A",
                       alm_of<kx_eph_qzss_make_alm>,
                       kx_eph_qzss_make_tcb};
const SysInfo kBds = {
    GNSS_SYS_BDS, {"BDS", nullptr, nullptr, nullptr}, "BDS_A", alm_of<kx_eph_bds_make_alm>, kx_eph_bds_make_tcb};
const SysInfo kIrnss = {GNSS_SYS_IRNSS,
                        {"IRNSS", nullptr, nullptr, nullptr},
                        "IRNSS_A",
                        alm_of<kx_eph_irnss_make_alm>,
                        kx_eph_irnss_make_tcb};

// One intake call; its caller holds the collection's write lock throughout.
class Intake {
public:
    // The week is narrowed to 16 bits; a null proc or rcvr falls back to the collection's
    // originator strings; v is the progress value found on entry, and every mark is an offset from
    // it.
    Intake(Eph_Gnss_Ctls* ctls, const SysInfo& sys, uint8_t be, void* rec, double sow, int32_t week, uint8_t verbose,
           uint32_t flags, Eph_ChangeReport** rep, const char* proc, const char* rcvr, int* progress, int v)
        : c_(ctls),
          s_(sys),
          be_(be),
          rec_(rec),
          sow_(sow),
          week_(static_cast<uint16_t>(week)),
          verbose_(verbose),
          flags_(flags),
          rep_(rep),
          proc_(proc ? proc : ctls->originator_proc),
          rcvr_(rcvr ? rcvr : ctls->originator_rcvr_id),
          progress_(progress),
          v_(v) {}

    // Progress is entry value plus offset, e.g. v = 1000 and add = 330 give 1330; without a
    // progress pointer nothing is written.
    void mark(int add) {
        if (progress_) *progress_ = v_ + add;
    }
    // Normal end: the counter back to its entry value.
    int end() {
        if (progress_) *progress_ = v_;
        return 0;
    }

    // Step CTL: the broadcast control of the sub-type, created when missing
    // (mark_create, when given, is set only while creating).
    int control(uint16_t kept, int mark_create = 0) {
        // An existing control for this sub-type and system is reused as is, and kept is then
        // ignored; kept applies only to a control created here.
        ctl_ = c_->be_type_ctl[be_][s_.gnss];
        if (ctl_) return 0;
        if (mark_create) mark(mark_create);
        const char* name = s_.names[be_] ? s_.names[be_] : "";
        const int rc = create(&ctl_, EPH_TYPE_BE, be_, EPH_REP_ORG, name, kept);
        if (rc) {
            say(verbose_, "Could Not initialize Eph_Control: %d\n", rc);
            return rc;
        }
        // The control is published only after creation succeeded; sub-type 0 is also published as
        // the system's main broadcast control.
        kx_eph_publish_ctl(&c_->be_type_ctl[be_][s_.gnss], ctl_);
        if (be_ == 0) kx_eph_publish_ctl(&c_->be_ctl[s_.gnss], ctl_);
        return 0;
    }
    // A null record, or a PRN whose low 16 bits are zero (e.g. 0x10000), means the call only
    // ensures the control; the callers then return 0.
    bool no_record(int32_t prn) const { return !rec_ || (prn & 0xffff) == 0; }

    // Step ADD; explicit: the intake checks and completes the record itself.
    int add(bool explicit_check) {
        // Explicit path: a nonzero check_set code rejects the record before anything is stored,
        // complete_set fills it from week and sow, then the plain add stores it; otherwise
        // add_set_chk is called in one step.
        if (explicit_check) {
            if (ctl_->m.check_set) {
                if (const int rc = ctl_->m.check_set(rec_)) return rc;
            }
            if (ctl_->m.complete_set) ctl_->m.complete_set(rec_, week_, sow_);
            return kx_eph_ctl_add_set(ctl_, rec_, week_, proc_, rcvr_, flags_, sow_, rep_, 0);
        }
        return kx_eph_ctl_add_set_chk(ctl_, rec_, week_, proc_, rcvr_, flags_, sow_, rep_);
    }
    void callback() {
        // Runs only when the collection registered a callback, and passes back the data pointer
        // registered with it; callers reach it only after a successful add.
        if (c_->new_set_cb) c_->new_set_cb(ctl_, rec_, week_, proc_, rcvr_, flags_, sow_, c_->new_set_cb_data);
    }
    // Step ALM: the value step MSG prints.
    int almanac(int mark_create = 0, int mark_derive = 0) {
        // The almanac control is created on first use with 2 sets kept; a record from which no
        // almanac can be built returns 0, not an error, and the add result is only printed by the
        // callers.
        if (c_->flags & EPH_FLAG_NO_BE_ALM) return 0;
        Eph_Control* alm_ctl = c_->alm_ctl[s_.gnss];
        if (!alm_ctl) {
            if (mark_create) mark(mark_create);
            if (const int rc = create(&alm_ctl, EPH_TYPE_ALM, 0, EPH_REP_ALM, s_.alm_name, 2)) return rc;
            kx_eph_publish_ctl(&c_->alm_ctl[s_.gnss], alm_ctl);
        }
        if (mark_derive) mark(mark_derive);
        Eph_Almanac alm;
        std::memset(&alm, 0, sizeof alm);
        if (s_.make_alm(rec_, &alm) != 0) return 0;
        const int rc = kx_eph_ctl_add_set_simple(alm_ctl, &alm, week_, proc_, rcvr_, sow_);
        if (verbose_ && alm_ctl->m.fprint_set) {
            alm_ctl->m.fprint_set(stdout, &alm, "Almanach from Ephemeris");
            std::fflush(stdout);
        }
        return rc;
    }
    // Step REP: 0, or the creation code of the representation control.
    int representation(int m_fit = 0, int m_create = 0, int m_add = 0) {
        // Skipped by collection flag or for a system without a builder; a failed fit returns 0,
        // and an add that fails is only printed, so only a failure to create the control reaches
        // the caller.
        if ((c_->flags & EPH_FLAG_NO_BE_REP) || !s_.make_tcb) return 0;
        if (m_fit) mark(m_fit);
        Eph_TcbSet set;
        // The fit reuses the system's workspace in the collection, which is safe here because the
        // caller holds the collection's write lock.
        if (s_.make_tcb(ctl_, rec_, &c_->tcb_ws[s_.gnss], 0, &set) != 0) return 0;
        Eph_Control* rep_ctl = c_->be_rep_ctl[s_.gnss];
        if (!rep_ctl) {
            if (m_create) mark(m_create);
            // The representation control takes the sub-type 0 name and the collection's sets_kept,
            // whatever the sub-type of the record.
            if (const int rc = create(&rep_ctl, EPH_TYPE_BE, 0, EPH_REP_TCB, s_.names[0], c_->sets_kept)) {
                say(verbose_, "Could Not initialize Eph_Control: %d\n", rc);
                return rc;
            }
            kx_eph_publish_ctl(&c_->be_rep_ctl[s_.gnss], rep_ctl);
        }
        if (m_add) mark(m_add);
        if (verbose_ && rep_ctl->m.fprint_set) {
            rep_ctl->m.fprint_set(stdout, &set, "DEBUG");
            std::fflush(stdout);
        }
        const int rc = kx_eph_ctl_add_set_simple(rep_ctl, &set, week_, proc_, rcvr_, sow_);
        const bool gps = s_.gnss == GNSS_SYS_GPS;
        if (rc == 0) {
            // For systems other than GPS the message shows how many sets the satellite now holds,
            // or 0 when the set maps to no satellite index.
            const int sv = rep_ctl->m.sv_of_set(&set);
            if (gps)
                say(verbose_, "Rep Eph_Set Added: %d\n", rc);
            else
                say(verbose_, "Rep Added Eph_Set: %d # %d \n", rc,
                    sv >= 0 ? static_cast<int>(rep_ctl->hdr->sv[sv].n_sets) : 0);
        } else {
            say(verbose_, "Rep Eph_Set Not Added: %d\n", rc);
        }
        return 0;
    }

    Eph_Control* ctl() const { return ctl_; }
    void* rec() const { return rec_; }
    uint8_t verbose() const { return verbose_; }
    uint32_t flags() const { return flags_; }
    Eph_ChangeReport** report() const { return rep_; }
    const char* proc() const { return proc_; }
    const char* rcvr() const { return rcvr_; }
    uint16_t week() const { return week_; }
    double sow() const { return sow_; }

private:
    // Refuses with KX_EPH_NO_MEMORY once the collection's control list is full; a created control
    // is appended to that list, and out is written only on success.
    int create(Eph_Control** out, uint8_t eph_type, uint8_t be, uint8_t rep_type, const char* name, uint16_t kept) {
        if (c_->n_ctls >= EPH_MAX_CTLS) return KX_EPH_NO_MEMORY;
        Eph_Control* ctl = nullptr;
        // The satellite count of the system is narrowed to 8 bits for the control's maximum
        // satellite index.
        const auto max_sv = static_cast<uint8_t>(GNSS_SAT_COUNT[s_.gnss]);
        const int rc = kx_eph_new_ctl_x(c_, &ctl, static_cast<uint8_t>(s_.gnss), eph_type, be, rep_type, 1, name, 1,
                                        "ITRF", max_sv, kept, c_->mode);
        if (rc) return rc;
        c_->ctls[c_->n_ctls++] = ctl;
        *out = ctl;
        return 0;
    }

    Eph_Gnss_Ctls* c_;
    const SysInfo& s_;
    uint8_t be_;
    void* rec_;
    double sow_;
    uint16_t week_;
    uint8_t verbose_;
    uint32_t flags_;
    Eph_ChangeReport** rep_;
    const char* proc_;
    const char* rcvr_;
    int* progress_;
    int v_;
    Eph_Control* ctl_ = nullptr;
};

// Scales the SBAS sets kept by 16 and saturates: 100 gives 1600, while 4096 * 16 = 65536 would not
// fit in 16 bits, so anything above 4095 gives 65535.
uint16_t times16(uint16_t kept) { return kept > 4095 ? 65535 : static_cast<uint16_t>(kept * 16); }

// Only sub-type 0 goes on to the almanac and representation; other sub-types end after the add and
// the callback. The almanac result is ignored here.
int add_gps(Intake& in, int32_t prn, uint8_t be, uint16_t kept) {
    if (int rc = in.control(kept)) return rc;
    if (in.no_record(prn)) return 0;
    const auto* e = static_cast<const GPS_KXEPH*>(in.rec());
    const int rc = in.add(true);
    if (rc) {
        say(in.verbose(), "Not Added: %d NAV_MSG_GPS: G%2.2d %d %d %d %d %d\n", rc, e->PRN, e->WEEK, e->T0E, e->T0C,
            e->IODE, e->IODC);
        return rc;
    }
    in.callback();
    if (be != 0) return in.end();
    say(in.verbose(), "Adding NAV_MSG_GPS: G%2.2d %d %d %d %d %d\n", e->PRN, e->WEEK, e->T0E, e->T0C, e->IODE, e->IODC);
    in.almanac();
    // Only a failure to create the representation control is returned here; the progress counter
    // is then left at its last mark.
    if (const int r = in.representation()) return r;
    return in.end();
}

// QZSS, BeiDou, NavIC, I/NAV Galileo and SBAS after their own checks.
int add_common(Intake& in, int32_t prn, uint16_t kept, bool explicit_check, bool derive, bool sbas) {
    // When derive is false the call ends right after a successful add, without callback, almanac
    // or representation; with sbas set the almanac is derived but no representation.
    if (int rc = in.control(kept)) return rc;
    if (in.no_record(prn)) return 0;
    const int rc = in.add(explicit_check);
    if (rc) {
        say(in.verbose(), "Eph_Set Not Added: %d\n", rc);
        return rc;
    }
    if (!derive) return in.end();
    in.callback();
    const int alm = in.almanac();
    if (sbas) {
        say(in.verbose(), "Added Eph_Set: %d\n", alm);
        return in.end();
    }
    say(in.verbose(), "Adding Eph_Set: %d\n", alm);
    if (const int r = in.representation()) return r;
    return in.end();
}

// GLONASS: the duplicate test under the satellite's read lock, then the
// store; the callback and the derived sets follow only a stored set, so a
// refused set leaves nothing behind.
int add_glo(Intake& in, int32_t prn, uint16_t kept) {
    // Marks 310 to 430 trace the GLONASS steps; 320 appears only when the control has to be
    // created.
    in.mark(310);
    if (int rc = in.control(kept, 320)) return rc;
    if (in.no_record(prn)) return 0;
    in.mark(330);
    Eph_Control* ctl = in.ctl();
    // The check and completion run before the duplicate test, so the test sees the completed
    // record.
    if (ctl->m.check_set) {
        if (const int rc = ctl->m.check_set(in.rec())) return rc;
    }
    if (ctl->m.complete_set) ctl->m.complete_set(in.rec(), in.week(), in.sow());
    in.mark(340);
    const int sv = ctl->m.sv_of_set(in.rec());
    // A satellite index outside the control's range is refused before any lock is taken, since it
    // indexes the per-satellite locks.
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    in.mark(350);
    // Only the duplicate search runs under the satellite's read lock; it is released before the
    // add.
    TLWReadGuard look(ctl->sv[sv].rwlock);
    if (!look.owns_lock()) return KX_EPH_LOCK_FAILED;
    in.mark(360);
    // A result of 1 means the set is already stored and gives KX_EPH_ALREADY_STORED; any other
    // nonzero code is returned as is, and 0 lets the add go ahead.
    const int found = kx_eph_ctl_find_set_x(ctl, in.rec(), 0, in.flags(), in.report(), in.proc(), in.rcvr());
    look.unlock();
    if (found == 1) {
        say(in.verbose(), "Eph_Set Not Added: %d Channel: %d\n", KX_EPH_ALREADY_STORED,
            kx_eph_ctl_get_glo_frq(ctl, sv + 1));
        return KX_EPH_ALREADY_STORED;
    }
    if (found != 0) return found;
    in.mark(370);
    in.mark(430);
    const int rc =
        kx_eph_ctl_add_set(ctl, in.rec(), in.week(), in.proc(), in.rcvr(), in.flags(), in.sow(), in.report(), 0);
    if (rc) {
        say(in.verbose(), "Eph_Set Not Added: %d\n", rc);
        return rc;
    }
    in.callback();
    // 380 is marked only when the almanac control is created, 390 before the almanac is derived;
    // 400, 410 and 420 likewise trace the representation steps.
    const int alm = in.almanac(380, 390);
    say(in.verbose(), "Adding Eph_Set: %d Channel: %d\n", alm, kx_eph_ctl_get_glo_frq(ctl, sv + 1));
    if (const int r = in.representation(400, 410, 420)) return r;
    return in.end();
}

}  // namespace

// flag must be 1 and sub-type 255 is refused; 254 asks for the sub-type to be read from a Galileo
// record, and for any other system it is taken as 0.
int kx_eph_gnss_add_eph_set_x_xxx(Eph_Gnss_Ctls* ctls, char letter, uint8_t flag, uint8_t be, int32_t prn, void* rec,
                                  double sow, int32_t week, uint8_t verbose, uint32_t flags, Eph_ChangeReport** rep,
                                  const char* proc, const char* rcvr, int* progress) {
    const int v = progress ? *progress : 0;
    if (flag != 1) return KX_EPH_INTAKE_FLAG;
    if (be == 255) return KX_EPH_BAD_BE_TYPE;
    if (be == 254 && letter != 'E') be = 0;
    // The progress mark is written before the null-collection check, so the counter moves even
    // when the call fails there.
    if (progress) *progress = v + 100;
    if (!ctls) return KX_EPH_MISSING_ARG;
    // Held for the whole call: every return below releases it.
    TLWWriteGuard hold(ctls->rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    // sets_kept is read under the write lock, so it matches the state that the controls are
    // created against.
    const uint16_t kept = ctls->sets_kept;
    // Every system builds its intake through this, so each shares the call's record, time, report,
    // originator and progress settings.
    auto intake = [&](const SysInfo& s, uint8_t sub) {
        return Intake(ctls, s, sub, rec, sow, week, verbose, flags, rep, proc, rcvr, progress, v);
    };
    switch (letter) {
        case 'G': {
            if (progress) *progress = v + 200;
            // GPS accepts the four sub-types 0..3, the size of the names table.
            if (be > 3) {
                say(verbose, "Invalid GPS BE Type: %d\n", be);
                return KX_EPH_BAD_BE_TYPE;
            }
            Intake in = intake(kGps, be);
            return add_gps(in, prn, be, kept);
        }
        case 'E': {
            if (progress) *progress = v + 500;
            // Sub-type 254 needs a record: its DATA_SOURCE gives the sub-type, and 255 from that
            // lookup means it matches none.
            if (be == 254) {
                if (!rec) {
                    say(verbose, "Invalid GAL BE Type: %d\n", be);
                    return KX_EPH_BAD_BE_TYPE;
                }
                const int t = kx_eph_gal_data_source_type(static_cast<const GAL_KXEPH*>(rec)->DATA_SOURCE);
                if (t == 255) {
                    say(verbose, "Invalid GAL BE Type: %d\n", 254);
                    return KX_EPH_BAD_BE_TYPE;
                }
                be = static_cast<uint8_t>(t);
            }
            if (be > 1) {
                say(verbose, "Invalid GAL BE Type: %d\n", be);
                return KX_EPH_BAD_BE_TYPE;
            }
            if (rec) {
                const auto* e = static_cast<const GAL_KXEPH*>(rec);
                say(verbose, "Adding NAV_MSG_GAL Type: %d: E%2.2d %d %d %d %d\n", be, e->PRN, e->WEEK, e->T0E, e->T0C,
                    e->IODNAV);
            }
            Intake in = intake(kGal, be);
            // Galileo always takes the explicit check; only sub-type 0 derives the callback,
            // almanac and representation.
            return add_common(in, prn, kept, true, be == 0, false);
        }
        case 'J': {
            if (progress) *progress = v + 700;
            if (rec) {
                const auto* e = static_cast<const QZSS_KXEPH*>(rec);
                say(verbose, "Adding NAV_MSG_QZSS: J%2.2d %d %d %d %d %d\n", e->PRN, e->WEEK, e->T0E, e->T0C, e->IODE,
                    e->IODC);
            }
            if (be > 3) {
                say(verbose, "Invalid QZSS BE Type: %d\n", be);
                return KX_EPH_BAD_BE_TYPE;
            }
            Intake in = intake(kQzss, be);
            return add_common(in, prn, kept, false, be == 0, false);
        }
        case 'C': {
            if (progress) *progress = v + 900;
            if (rec) {
                const auto* e = static_cast<const BDS_KXEPH*>(rec);
                // The remainders of the reference times within the hour are printed, and a star
                // marks any that is not on a whole hour: T0E 7200 gives 0, T0E 7230 gives 30 and a
                // star.
                const int re = e->T0E % 3600, rc = e->T0C % 3600;
                say(verbose, "Adding NAV_MSG_BDS: C%2.2d %d %d %d %d %d %d %d %c\n", e->PRN, e->WEEK, e->T0E, e->T0C,
                    e->AODE, e->AODC, re, rc, (re || rc) ? '*' : ' ');
            }
            // BeiDou accepts only sub-type 0 and refuses the rest without a message.
            if (be != 0) {
                return KX_EPH_BAD_BE_TYPE;
            }
            Intake in = intake(kBds, be);
            return add_common(in, prn, kept, false, true, false);
        }
        case 'I': {
            if (progress) *progress = v + 1300;
            if (be != 0) {
                say(verbose, "Invalid IRNSS BE Type: %d\n", be);
                return KX_EPH_BAD_BE_TYPE;
            }
            Intake in = intake(kIrnss, be);
            return add_common(in, prn, kept, false, true, false);
        }
        case 'S': {
            if (progress) *progress = v + 1100;
            if (rec) {
                const auto* e = static_cast<const SBAS_KXEPH*>(rec);
                say(verbose, "Adding NAV_MSG_SBAS: S%2.2d %d %d %d %d\n", e->PRN, e->WEEK, e->TOW, e->T0, e->IODN);
            }
            if (be != 0) {  // SBAS has only the one broadcast kind
                return KX_EPH_BAD_BE_TYPE;
            }
            Intake in = intake(kSbas, be);
            // SBAS keeps 16 times the collection's sets per satellite, saturated by times16.
            return add_common(in, prn, times16(kept), false, true, true);
        }
        case 'R': {
            if (progress) *progress = v + 300;
            if (be != 0) {
                say(verbose, "Invalid GLO BE Type: %d\n", be);
                return KX_EPH_BAD_BE_TYPE;
            }
            if (rec) {
                const auto* e = static_cast<const GLO_KXEPH*>(rec);
                // The four-year interval of a record from a file may be any
                // number: widened before it is scaled.
                say(verbose, "Adding NAV_MSG_GLO: R%2.2d %d %lld %d %d\n", e->SV_NUMBER, e->FREQ_NUMBER,
                    4LL * e->N4YEAR, e->DAY_NUMBER, e->T_B);
            }
            Intake in = intake(kGlo, be);
            return add_glo(in, prn, kept);
        }
        // An unknown system letter is not an error: the counter returns to its entry value and 0
        // is returned.
        default:
            if (progress) *progress = v;
            return 0;
    }
}

// The 16-bit PRN and week are widened on the way in; no progress counter is passed.
int kx_eph_gnss_add_eph_set_x(Eph_Gnss_Ctls* ctls, char letter, uint8_t flag, uint8_t be_type, uint16_t prn, void* rec,
                              double sow, uint16_t week, uint8_t verbose, uint32_t flags, Eph_ChangeReport** rep,
                              const char* proc, const char* rcvr) {
    return kx_eph_gnss_add_eph_set_x_xxx(ctls, letter, flag, be_type, prn, rec, sow, week, verbose, flags, rep, proc,
                                         rcvr, nullptr);
}

// With proc and rcvr null, the intake records the collection's own originator strings.
int kx_eph_gnss_add_eph_set(Eph_Gnss_Ctls* ctls, char letter, uint8_t flag, uint8_t be_type, uint16_t prn, void* rec,
                            double sow, uint16_t week, uint8_t verbose, uint32_t flags, Eph_ChangeReport** rep) {
    return kx_eph_gnss_add_eph_set_x_xxx(ctls, letter, flag, be_type, prn, rec, sow, week, verbose, flags, rep, nullptr,
                                         nullptr, nullptr);
}
