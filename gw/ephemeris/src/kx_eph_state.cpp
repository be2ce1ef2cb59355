// Satellite states from the collection, light-time iteration, Earth
// rotation over the signal travel, attitude and yaw, receiver-satellite
// geometry, the almanac evaluator, the Sun cache and GLONASS channels.
#include "ephemeris/kx_eph_state.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ephemeris/kx_eph_numerics.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/geodesy.h"
#include "gnss_base/geometry.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "kx_eph_sys_data.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_sync.h"
#include "tides/tidelib_sunmoon.h"

namespace {

using gnss::cross3;
using gnss::dot3;
using gnss::norm3;

// Mean Earth radius of the eclipse test, m.
constexpr double kMeanEarthRadius = 6371000.0;

// Normalises in place; a zero vector stays as it is.
void unit(double v[3]) {
    const double n = norm3(v);
    if (n > 0.0)
        for (int i = 0; i < 3; ++i) v[i] /= n;
}
// acos with its argument clamped to [-1, 1], so rounding just past ±1 gives 0 or π rather than
// NaN; e.g. 1.0000000001 gives 0.
double clamp_acos(double x) { return x > 1.0 ? 0.0 : (x < -1.0 ? GNSS_PI : std::acos(x)); }

}  // namespace

// ------------------------------------------------------------ state queries

int kx_eph_gnss_get_eval_ctl(Eph_Gnss_Ctls* ctls, int gnss, Eph_Control** ctl) {
    // The out pointer is cleared first, so a failing call never leaves an earlier control in it.
    if (ctl) *ctl = nullptr;
    if (!ctls || gnss < 0 || gnss >= GNSS_SYS_COUNT) return KX_EPH_NO_SET;
    // A control in be_rep_ctl is preferred; the be_ctl one is used only when that slot is empty.
    Eph_Control* c = kx_eph_load_ctl(&ctls->be_rep_ctl[gnss]);
    if (!c) c = kx_eph_load_ctl(&ctls->be_ctl[gnss]);
    if (ctl) *ctl = c;
    return c ? 0 : KX_EPH_NO_SET;
}

namespace {

// Whether the stored state serves the time by a move (within the control's
// reuse interval) rather than a new evaluation.
bool state_serves(const Eph_Control* ctl, const Eph_SvState* cached, int32_t week, double sow) {
    // Signed seconds from the stored state to the requested time; e.g. a state stored at week 2000
    // tow 100 and a request for week 2000 sow 130 give dt = 30.
    const double dt = (static_cast<double>(week) - cached->week) * GNSS_WEEK_SECONDS + sow - cached->tow;
    // Only a state holding position and velocity is moved, and only when strictly inside the reuse
    // interval, before or after the stored time.
    return (cached->valid & EPH_SV_VALID_POS_VEL) && std::fabs(dt) < ctl->hdr->state_reuse_dt;
}

// The stored state moved to the time: position, velocity and clock along
// their rates, attitude and yaw anew.
int move_state(Eph_Control* ctl, const Eph_SvState* cached, int32_t week, int clk_flag, double sow, Eph_SvState* st) {
    double dt = (static_cast<double>(week) - cached->week) * GNSS_WEEK_SECONDS + sow - cached->tow;
    // The output starts as a full copy, so fields not advanced below come from the stored state;
    // cached itself is left unchanged.
    std::memcpy(st, cached, sizeof *st);
    double s = sow;
    if (clk_flag) {
        const double b = st->clk_bias, d = st->clk_drift, r = st->clk_drift_rate;
        // With the clock flag, time is shifted by a correction from the stored bias b, drift d and
        // drift rate r: a = b - (0.5·r·b + d)·b. E.g. b = 1e-4 s and d = r = 0 give a = 1e-4, so
        // both dt and the stamped time are 1e-4 s earlier.
        const double a = b - (0.5 * r * b + d) * b;
        dt -= a;
        s -= a;
    }
    // Second-order step: position, clock bias and relativistic clock advance by rate·dt plus
    // second rate·dt²/2, and their rates by second rate·dt; e.g. dt = 30 gives h = 450.
    const double h = 0.5 * dt * dt;
    for (int i = 0; i < 3; ++i) {
        st->pos[i] += st->vel[i] * dt + st->acc[i] * h;
        st->vel[i] += st->acc[i] * dt;
    }
    st->clk_bias += st->clk_drift * dt + st->clk_drift_rate * h;
    st->clk_drift += st->clk_drift_rate * dt;
    st->rel_clk += st->rel_clk_rate * dt + st->rel_clk_rate2 * h;
    st->rel_clk_rate += st->rel_clk_rate2 * dt;
    st->week = week;
    st->tow = s;
    // The attitude bits are dropped first, so kx_eph_sv_attitude sets VAR1 or VAR2 for the new
    // geometry alone rather than on top of the stored state's.
    st->valid &= ~(EPH_SV_VALID_ATTITUDE | EPH_SV_VALID_ATT_VAR1 | EPH_SV_VALID_ATT_VAR2);
    kx_eph_sv_attitude(st);
    Eph_SunPos sun;
    // Yaw needs the Sun; when the Sun cache fails, the moved state keeps the stored yaw fields and
    // the call still returns 0.
    if (kx_eph_sun_pos_cached(&ctl->sun_cache, week, &sun, s) == 0) kx_eph_sv_yaw(st, &sun);
    return 0;
}

// A new evaluation of the set, kept as the stored state.
int eval_new(Eph_Control* ctl, void* rec, Eph_SvState* cached, int32_t week, int clk_flag, double sow,
             Eph_SvState* st) {
    // The state is zeroed before the evaluator runs, so any field it leaves unset reads as 0.
    std::memset(st, 0, sizeof *st);
    const int rc = ctl->m.eval(ctl, week, clk_flag, rec, st, nullptr, sow);
    // Any evaluator failure becomes KX_EPH_NO_SET and leaves cached as it was.
    if (rc != 0) return KX_EPH_NO_SET;
    // Only a successful evaluation replaces the stored state that later moves start from.
    std::memcpy(cached, st, sizeof *st);
    return 0;
}

// Evaluation with the node cache; the caller holds the satellite's write lock.
int eval_cached_locked(Eph_Control* ctl, void* rec, Eph_SvState* cached, int32_t week, int clk_flag, double sow,
                       Eph_SvState* st) {
    // Moves the stored state when it serves, otherwise evaluates anew; only the new evaluation
    // rewrites cached.
    if (state_serves(ctl, cached, week, sow)) return move_state(ctl, cached, week, clk_flag, sow, st);
    return eval_new(ctl, rec, cached, week, clk_flag, sow, st);
}

}  // namespace

// The latest evaluations of one satellite. An evaluation of a set depends
// only on the set's record, the time, the clock flag and the control's Sun
// table (controls without system data); a move only on the stored state's
// bytes, the time, the clock flag and the Sun table. So a repeat with all of
// these the same copies the earlier result. The generator re-references each
// satellite's ionosphere at the same item epoch every output epoch, and the
// observation epoch evaluates a satellite again as the station did.
struct Eph_EvalMemo {
    // Everything besides the record that a result depends on. The Sun generation makes every
    // earlier entry miss once the Sun cache is refilled or fails a lock.
    struct Key {
        int32_t week;
        int32_t clk_flag;
        uint64_t sow_bits;  // bit for bit: -0 and +0 are not the same time
        uint64_t sun_gen;
        bool operator==(const Key&) const = default;
    };
    struct New {
        uint64_t stamp;  // 0: empty
        uint64_t used;
        const void* rec;
        int32_t seq;  // of the node: a recycled node holds another record
        Key key;
        Eph_SvState st;
    };
    struct Moved {
        uint64_t base;  // stamp of the new evaluation whose state was moved; 0: empty
        uint64_t used;
        Key key;
        Eph_SvState st;
    };
    uint64_t clock;  // stamps and use marks
    // Two of each: the generator's reference epoch stays while the station
    // evaluates every epoch anew.
    New fresh[2];
    // A moved entry refers to a fresh entry by its stamp. When that fresh entry is overwritten it
    // takes a new stamp, so its old moved entries can no longer match.
    Moved moved[3];
};

namespace {

// Gives 0 while the control has no Sun cache yet. Each refill or lock failure in
// kx_eph_sun_pos_cached raises gen, so keys taken before and after such a change differ.
uint64_t sun_gen(const Eph_Control* ctl) {
    const SunCache* c = __atomic_load_n(&ctl->sun_cache, __ATOMIC_ACQUIRE);
    return c ? __atomic_load_n(&c->gen, __ATOMIC_ACQUIRE) : 0;
}

// sow is keyed by its bit pattern, so only an identical double hits; a time 1e-12 s away misses.
Eph_EvalMemo::Key key_of(int32_t week, int clk_flag, double sow, uint64_t gen) {
    uint64_t bits;
    std::memcpy(&bits, &sow, sizeof bits);
    return {week, clk_flag, bits, gen};
}

// The satellite's table, made on its first use; null when the control keeps
// none or its evaluation reads system data.
Eph_EvalMemo* memo_of(Eph_Control* ctl, int sv) {
    if (!ctl->eval_memo || ctl->sys_data) return nullptr;
    Eph_EvalMemo*& m = ctl->eval_memo[sv];
    // If calloc fails, this returns null and the caller falls back to the unmemoised path; the
    // next call tries to allocate again.
    if (!m) m = static_cast<Eph_EvalMemo*>(std::calloc(1, sizeof(Eph_EvalMemo)));
    return m;
}

// Returns the entry with the smallest use mark, the first one on ties. Zeroed entries have mark 0,
// so they are filled before any used entry is replaced.
template <typename Entry, size_t N>
Entry& least_used(Entry (&e)[N]) {
    Entry* r = &e[0];
    for (Entry& x : e)
        if (x.used < r->used) r = &x;
    return *r;
}

// The new evaluation whose state the stored state is, null when none is kept.
const Eph_EvalMemo::New* fresh_of(const Eph_EvalMemo& m, const Eph_SvState* cached) {
    // Matches on the whole state's bytes, since a moved entry holds only for the exact state it
    // was moved from.
    for (const Eph_EvalMemo::New& f : m.fresh)
        if (f.stamp && std::memcmp(&f.st, cached, sizeof f.st) == 0) return &f;
    return nullptr;
}

// eval_cached_locked with the satellite's table.
int eval_memo_locked(Eph_Control* ctl, int sv, void* rec, Eph_SvState* cached, int32_t week, int clk_flag, double sow,
                     Eph_SvState* st) {
    Eph_EvalMemo* m = memo_of(ctl, sv);
    // Without a table, the path is the same one kx_eph_ctl_eval_cached takes.
    if (!m) return eval_cached_locked(ctl, rec, cached, week, clk_flag, sow, st);
    const uint64_t gen = sun_gen(ctl);
    // The Sun generation is read before evaluating, and a result is stored only if the generation
    // is unchanged afterwards. A Sun refill during the evaluation therefore keeps that result out
    // of the table.
    const Eph_EvalMemo::Key key = key_of(week, clk_flag, sow, gen);
    if (state_serves(ctl, cached, week, sow)) {
        // Moves are keyed by the fresh entry they start from; when none is found, the move is
        // computed but not stored.
        const Eph_EvalMemo::New* f = fresh_of(*m, cached);
        if (f)
            for (Eph_EvalMemo::Moved& e : m->moved) {
                if (e.base != f->stamp || !(e.key == key)) continue;
                std::memcpy(st, &e.st, sizeof *st);
                e.used = ++m->clock;
                return 0;
            }
        // Miss: moves the state exactly as eval_cached_locked would.
        const int rc = move_state(ctl, cached, week, clk_flag, sow, st);
        if (f && sun_gen(ctl) == gen) {
            Eph_EvalMemo::Moved& e = least_used(m->moved);
            e.base = f->stamp;
            e.used = ++m->clock;
            e.key = key;
            std::memcpy(&e.st, st, sizeof *st);
        }
        return rc;
    }
    // rec points at the set member of an Eph_Set. The node's seq tells a recycled node holding a
    // new record apart from the old record at the same address.
    const int32_t seq = reinterpret_cast<const Eph_Set*>(static_cast<const char*>(rec) - offsetof(Eph_Set, set))->seq;
    for (Eph_EvalMemo::New& f : m->fresh) {
        if (!f.stamp || f.rec != rec || f.seq != seq || !(f.key == key)) continue;
        std::memcpy(st, &f.st, sizeof *st);
        // A hit also restores cached, as eval_new would have, so later moves start from this state
        // and fresh_of finds this entry.
        std::memcpy(cached, &f.st, sizeof *cached);
        f.used = ++m->clock;
        return 0;
    }
    const int rc = eval_new(ctl, rec, cached, week, clk_flag, sow, st);
    if (rc == 0 && sun_gen(ctl) == gen) {
        Eph_EvalMemo::New& f = least_used(m->fresh);
        // stamp and used take the same new clock value, which is never 0 and differs from every
        // earlier stamp.
        f.stamp = f.used = ++m->clock;
        f.rec = rec;
        f.seq = seq;
        f.key = key;
        std::memcpy(&f.st, st, sizeof *st);
    }
    return rc;
}

// Selection and evaluation under one hold of the satellite's write lock, so
// the intake cannot recycle the selected node in between.
template <typename Select>
int select_and_eval(Eph_Control* ctl, int prn, Select select, int32_t week, int clk_flag, double sow, Eph_SvState* st) {
    // Returns KX_EPH_NO_SET for a null control or state, missing methods, or a satellite outside
    // 0..max_sv-1.
    if (!ctl || !st || !ctl->m.eval || !ctl->m.sv_of_prn) return KX_EPH_NO_SET;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_NO_SET;
    TLWWriteGuard hold(ctl->sv[sv].rwlock);
    // A lock failure gives KX_EPH_LOCK_FAILED, so callers can tell it apart from a missing set.
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    void* rec = nullptr;
    Eph_SvState* cached = nullptr;
    const int rc = select(&rec, &cached);
    // A selector failure or an empty record gives KX_EPH_NO_SET.
    return (rc || !rec) ? KX_EPH_NO_SET : eval_memo_locked(ctl, sv, rec, cached, week, clk_flag, sow, st);
}

}  // namespace

int kx_eph_ctl_eval_cached(Eph_Control* ctl, int prn, void* rec, Eph_SvState* cached, int32_t week, int clk_flag,
                           double sow, Eph_SvState* st) {
    if (!ctl || !rec || !cached || !st || !ctl->m.eval || !ctl->m.sv_of_prn) return KX_EPH_NO_SET;
    const int sv = ctl->m.sv_of_prn(prn);
    // Unlike select_and_eval, a satellite out of range gives KX_EPH_BAD_SV here; this path never
    // uses the memo table.
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    TLWWriteGuard hold(ctl->sv[sv].rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    return eval_cached_locked(ctl, rec, cached, week, clk_flag, sow, st);
}

int kx_eph_ctl_use_eval_memo(Eph_Control* ctl, int on) {
    if (!ctl || !ctl->hdr) return KX_EPH_MISSING_ARG;
    if (on) {
        // Turning the memo on twice keeps the existing array; each satellite's table is made
        // later, by memo_of.
        if (!ctl->eval_memo)
            ctl->eval_memo = static_cast<Eph_EvalMemo**>(std::calloc(ctl->hdr->max_sv, sizeof(Eph_EvalMemo*)));
        return ctl->eval_memo ? 0 : KX_EPH_NO_MEMORY;
    }
    if (ctl->eval_memo)
        for (int i = 0; i < ctl->hdr->max_sv; ++i) std::free(ctl->eval_memo[i]);
    std::free(ctl->eval_memo);
    ctl->eval_memo = nullptr;
    return 0;
}

int kx_eph_ctl_sv_state(Eph_Control* ctl, int prn, int32_t week, int clk_flag, Eph_SvState* st, double sow) {
    return select_and_eval(
        ctl, prn,
        [&](void** rec, Eph_SvState** cached) {
            int move = 1;
            return kx_eph_ctl_get_set_nolock(ctl, prn, week, rec, cached, sow, &move);
        },
        week, clk_flag, sow, st);
}

int kx_eph_ctl_sv_state_iode(Eph_Control* ctl, int prn, uint32_t iode, int32_t week, int clk_flag, Eph_SvState* st,
                             double sow) {
    return select_and_eval(
        ctl, prn,
        [&](void** rec, Eph_SvState** cached) { return kx_eph_ctl_get_set_iode_nolock(ctl, prn, iode, rec, cached); },
        week, clk_flag, sow, st);
}

// Uses the control chosen by kx_eph_gnss_get_eval_ctl and passes the clock flag through.
int kx_eph_gnss_sv_state(Eph_Gnss_Ctls* ctls, int gnss, int prn, int32_t week, int clk_flag, Eph_SvState* st,
                         double sow) {
    Eph_Control* ctl;
    if (kx_eph_gnss_get_eval_ctl(ctls, gnss, &ctl)) return KX_EPH_NO_SET;
    return kx_eph_ctl_sv_state(ctl, prn, week, clk_flag, st, sow);
}

// The argument order here is sow then st, the reverse of kx_eph_gnss_sv_state.
int kx_eph_gnss_sv_state_iode(Eph_Gnss_Ctls* ctls, int gnss, int prn, uint32_t iode, int32_t week, int clk_flag,
                              double sow, Eph_SvState* st) {
    Eph_Control* ctl;
    if (kx_eph_gnss_get_eval_ctl(ctls, gnss, &ctl)) return KX_EPH_NO_SET;
    return kx_eph_ctl_sv_state_iode(ctl, prn, iode, week, clk_flag, st, sow);
}

namespace {

// Signal travel time: iterates the state at reception - tau until tau
// settles within 0.1 ns. Bounded: a geometry that does not settle (a
// receiver far from the Earth, a corrupt orbit) gives up after
// EPH_LIGHT_TIME_MAX_PASSES passes.
template <typename StateAt, typename Travel>
int light_time(StateAt state_at, Travel travel, Eph_SvState* st, double sow) {
    // Starts from 0.075 s and replaces tau with the newly computed travel time on each pass. The
    // state left in st is the one evaluated at sow - tau on the last pass.
    double tau = 0.075;
    for (int pass = 0; pass < EPH_LIGHT_TIME_MAX_PASSES; ++pass) {
        const int rc = state_at(sow - tau, st);
        // An evaluation failure ends the iteration with that evaluation's code.
        if (rc) return rc;
        const double t2 = travel(st);
        // Stops once the travel time changes by at most 1e-7 s between passes.
        if (!(std::fabs(t2 - tau) > 1e-7)) return 0;
        tau = t2;
    }
    return KX_EPH_NO_CONVERGENCE;
}

}  // namespace

int kx_eph_gnss_sv_state_rcv(Eph_Gnss_Ctls* ctls, int gnss, int prn, int32_t week, const double rcv[3], Eph_SvState* st,
                             double sow) {
    // The clock flag is 0 here, so the iterated states carry no clock shift.
    return light_time([&](double t, Eph_SvState* s) { return kx_eph_gnss_sv_state(ctls, gnss, prn, week, 0, s, t); },
                      [&](const Eph_SvState* s) {
                          const double d[3] = {s->pos[0] - rcv[0], s->pos[1] - rcv[1], s->pos[2] - rcv[2]};
                          return norm3(d) / GNSS_SPEED_OF_LIGHT;
                      },
                      st, sow);
}

int kx_eph_gnss_sv_state_geo(Eph_Gnss_Ctls* ctls, int gnss, int prn, int32_t week, Eph_SvState* st, double sow) {
    // Travel time is the satellite's height above a sphere of radius GNSS_WGS84_A, divided by the
    // speed of light.
    return light_time([&](double t, Eph_SvState* s) { return kx_eph_gnss_sv_state(ctls, gnss, prn, week, 0, s, t); },
                      [&](const Eph_SvState* s) { return (norm3(s->pos) - GNSS_WGS84_A) / GNSS_SPEED_OF_LIGHT; }, st,
                      sow);
}

int kx_eph_gnss_sv_state_rcv_iode(Eph_Gnss_Ctls* ctls, int gnss, int prn, uint32_t iode, int32_t week,
                                  const double rcv[3], double sow, Eph_SvState* st) {
    // An iode of 0xffffffff selects the set by time, as the call without an iode does.
    if (iode == 0xffffffffu) return kx_eph_gnss_sv_state_rcv(ctls, gnss, prn, week, rcv, st, sow);
    return light_time(
        [&](double t, Eph_SvState* s) { return kx_eph_gnss_sv_state_iode(ctls, gnss, prn, iode, week, 0, t, s); },
        [&](const Eph_SvState* s) {
            const double d[3] = {s->pos[0] - rcv[0], s->pos[1] - rcv[1], s->pos[2] - rcv[2]};
            return norm3(d) / GNSS_SPEED_OF_LIGHT;
        },
        st, sow);
}

int kx_eph_gnss_sv_state_geo_iode(Eph_Gnss_Ctls* ctls, int gnss, int prn, uint32_t iode, int32_t week, Eph_SvState* st,
                                  double sow) {
    // As in the receiver form, an iode of 0xffffffff falls back to selection by time.
    if (iode == 0xffffffffu) return kx_eph_gnss_sv_state_geo(ctls, gnss, prn, week, st, sow);
    return light_time(
        [&](double t, Eph_SvState* s) { return kx_eph_gnss_sv_state_iode(ctls, gnss, prn, iode, week, 0, t, s); },
        [&](const Eph_SvState* s) { return (norm3(s->pos) - GNSS_WGS84_A) / GNSS_SPEED_OF_LIGHT; }, st, sow);
}

// ------------------------------------------------------------ Earth rotation

int kx_eph_earth_rot(const double pos[3], const double* vel, const double* acc, double* pos_out, double* vel_out,
                     double* acc_out, double range, double range_rate, double range_acc) {
    // Every result asked for needs its output.
    if (!pos || !pos_out || (vel && !vel_out) || (vel && acc && !acc_out)) return KX_EPH_MISSING_ARG;
    // th is the angle the Earth turns at KX_EPH_OMEGA_E over the travel time range/c; th1 and th2
    // are its first and second rates, from range_rate and range_acc.
    const double th = range / GNSS_SPEED_OF_LIGHT * KX_EPH_OMEGA_E,
                 th1 = range_rate / GNSS_SPEED_OF_LIGHT * KX_EPH_OMEGA_E;
    const double th2 = range_acc / GNSS_SPEED_OF_LIGHT * KX_EPH_OMEGA_E;
    const double x = pos[0], y = pos[1], z = pos[2];
    // Position is rotated exactly about z by -th; e.g. (1, 0) becomes (cos th, -sin th).
    double p[3] = {x * std::cos(th) + y * std::sin(th), y * std::cos(th) - x * std::sin(th), z};
    if (vel) {
        // Velocity and acceleration use the small-angle form (cos th ≈ 1, sin th ≈ th) plus the
        // terms that come from th changing; e.g. th1·y is the time derivative of sin th·y.
        const double v[3] = {vel[0] + th * vel[1] + th1 * y, vel[1] - th * vel[0] - th1 * x, vel[2]};
        if (acc) {
            const double a[3] = {acc[0] + th * acc[1] + 2.0 * th1 * vel[1] + th2 * y,
                                 acc[1] - th * acc[0] - 2.0 * th1 * vel[0] - th2 * x, acc[2]};
            std::memcpy(acc_out, a, sizeof a);
        }
        std::memcpy(vel_out, v, sizeof v);
    }
    std::memcpy(pos_out, p, sizeof p);
    return 0;
}

int kx_eph_sagnac_rotate(const double rcv[3], double sv_pos[3], double* sv_vel, double* sv_acc, double* pos_out,
                         double* vel_out, double* acc_out) {
    if (!rcv || !sv_pos) return KX_EPH_MISSING_ARG;
    const double d0[3] = {sv_pos[0] - rcv[0], sv_pos[1] - rcv[1], sv_pos[2] - rcv[2]};
    double rot[3];
    // First pass: rotates by the range before rotation, then measures the range again from the
    // rotated position. This is a single refinement, not an iteration.
    kx_eph_earth_rot(sv_pos, nullptr, nullptr, rot, nullptr, nullptr, norm3(d0), 0.0, 0.0);
    const double d[3] = {rot[0] - rcv[0], rot[1] - rcv[1], rot[2] - rcv[2]};
    const double rho = norm3(d);
    // Range rate and range acceleration project the unrotated velocity and acceleration onto the
    // rotated line of sight; with no velocity, or a zero range, both are 0.
    const double rr = (sv_vel && rho > 0.0) ? dot3(sv_vel, d) / rho : 0.0;
    const double ra = (sv_vel && sv_acc && rho > 0.0) ? dot3(d, sv_acc) / rho : 0.0;
    // A null output writes back into the matching input, so with every output null the satellite
    // arrays are rotated in place; acceleration is ignored when velocity is null.
    return kx_eph_earth_rot(sv_pos, sv_vel, sv_vel ? sv_acc : nullptr, pos_out ? pos_out : sv_pos,
                            vel_out ? vel_out : sv_vel, acc_out ? acc_out : sv_acc, rho, rr, ra);
}

// ------------------------------------------------------------ attitude and yaw

int kx_eph_sv_attitude(Eph_SvState* st) {
    st->radius = norm3(st->pos);
    // A zero or NaN radius leaves every axis untouched and returns 0 without setting the attitude
    // bit.
    if (!(st->radius > 0.0)) return 0;
    for (int i = 0; i < 3; ++i) st->e_z[i] = -st->pos[i] / st->radius;
    // vi adds ω×r to the Earth-fixed velocity, giving the inertial velocity.
    const double vi[3] = {st->vel[0] - KX_EPH_OMEGA_E * st->pos[1], st->vel[1] + KX_EPH_OMEGA_E * st->pos[0],
                          st->vel[2]};
    const double speed = norm3(st->vel);
    // Beyond a radius of 3.6e7 m and below 200 m/s Earth-fixed, the along-track axis follows the
    // inertial velocity and VAR1 is set. Otherwise it follows the Earth-fixed velocity, with VAR2
    // set only beyond that radius.
    if (st->radius > 3.6e7 && speed < 200.0) {
        std::memcpy(st->e_along, vi, sizeof vi);
        st->valid |= EPH_SV_VALID_ATT_VAR1;
    } else {
        std::memcpy(st->e_along, st->vel, sizeof st->e_along);
        if (st->radius > 3.6e7) st->valid |= EPH_SV_VALID_ATT_VAR2;
    }
    unit(st->e_along);
    const double r_hat[3] = {st->pos[0] / st->radius, st->pos[1] / st->radius, st->pos[2] / st->radius};
    cross3(r_hat, st->e_along, st->e_cross);
    unit(st->e_cross);
    st->valid |= EPH_SV_VALID_ATTITUDE;
    cross3(st->e_along, st->e_cross, st->e_radial);
    st->speed_inertial = norm3(vi);
    double vh[3] = {vi[0], vi[1], vi[2]};
    unit(vh);
    // Body axes: e_y is normal to e_z and the inertial velocity, and e_x completes the
    // right-handed set with e_y and e_z.
    cross3(st->e_z, vh, st->e_y);
    unit(st->e_y);
    cross3(st->e_y, st->e_z, st->e_x);
    const double c = dot3(st->e_z, vh);
    // orbit_rate is the inertial speed across the radius divided by the radius; with velocity
    // perpendicular to the position, c = 0 and the rate is speed/radius.
    st->orbit_rate = std::sin(clamp_acos(c)) * st->speed_inertial / st->radius;
    return 0;
}

int kx_eph_sv_yaw(Eph_SvState* st, const Eph_SunPos* sun) {
    // Computes attitude first when it is missing, then clears the flags, so every return leaves
    // att_flags at 0 or at a value chosen below.
    if (!(st->valid & EPH_SV_VALID_ATTITUDE)) kx_eph_sv_attitude(st);
    st->att_flags = 0;
    double s[3] = {sun->pos[0], sun->pos[1], sun->pos[2]};
    const double sn = norm3(s);
    // A zero Sun vector or radius returns with the Sun axes, beta and yaw unchanged.
    if (!(sn > 0.0) || !(st->radius > 0.0)) return 0;
    unit(s);
    cross3(st->e_z, s, st->e_y_sun);
    // When the Sun lies exactly along e_z the cross product vanishes, and -e_y is used instead.
    if (norm3(st->e_y_sun) == 0.0) {
        for (int i = 0; i < 3; ++i) st->e_y_sun[i] = -st->e_y[i];
    } else {
        unit(st->e_y_sun);
    }
    cross3(st->e_y_sun, st->e_z, st->e_x_sun);
    const double q = dot3(s, st->e_y);
    uint32_t k = 2;
    bool test_beta = true;
    // q is a dot product of unit vectors, so values beyond ±1 come only from rounding and are
    // taken as the ±π/2 ends; the -1 side also skips the orbit-angle test.
    if (q < -1.0) {
        st->beta = GNSS_PI / 2;
        st->orbit_angle = 0.0;
        test_beta = false;
    } else if (q > 1.0) {
        st->beta = -GNSS_PI / 2;
    } else {
        // beta = π/2 - acos(-q); e.g. q = 0 gives 0 and q = -0.5 gives π/6.
        st->beta = GNSS_PI / 2 - std::acos(-q);
    }
    if (test_beta) {
        // Within 1e-4 of π/2 the orbit angle is set to 0 instead of being computed.
        if (std::fabs(GNSS_PI / 2 - st->beta) <= 1e-4) {
            st->orbit_angle = 0.0;
        } else {
            const double n[3] = {-st->e_y[0], -st->e_y[1], -st->e_y[2]};
            double w[3], wn[3];
            cross3(s, n, w);
            unit(w);
            cross3(w, n, wn);
            // Angle of the position in the plane of w and wn, which are built from the Sun
            // direction and n = -e_y, folded into (-π, π].
            double a = std::atan2(dot3(st->pos, w), dot3(st->pos, wn));
            if (a <= -GNSS_PI) a += 2 * GNSS_PI;
            st->orbit_angle = a;
            // Only when both beta and the orbit angle are below 0.27 rad is dl compared with two
            // bounds around kMeanEarthRadius. dl is the satellite's distance from the line through
            // the Earth's centre along the Sun direction, and the comparison chooses k and
            // att_flags among three cases.
            if (std::fabs(st->beta) < 0.27 && std::fabs(st->orbit_angle) < 0.27) {
                const double pn = norm3(st->pos);
                const double p = -dot3(st->pos, s);
                const double dl = pn * std::sin(clamp_acos(p / pn));
                if (dl > kMeanEarthRadius + 7.02713e8 * p / sn) {
                    k = 2;
                } else if (dl <= kMeanEarthRadius - 6.89971e8 * p / sn) {
                    st->att_flags = 12;
                    k = 14;
                } else {
                    st->att_flags = 8;
                    k = 10;
                }
            }
        }
    }
    // f is the cosine of the angle g between the position and the Sun. Within 0.035 rad of the Sun
    // (or rounded past 1) att_flags becomes k, and within 0.035 rad of the opposite side (or past
    // -1) it becomes k - 1. Otherwise the flags set above stay.
    const double f = dot3(st->pos, s) / norm3(st->pos);
    if (f > 1.0) {
        st->att_flags = k;
    } else if (f < -1.0) {
        st->att_flags = k - 1;
    } else {
        const double g = std::acos(f);
        if (g > GNSS_PI / 2 && GNSS_PI - g < 0.035)
            st->att_flags = k - 1;
        else if (g < 0.035)
            st->att_flags = k;
    }
    const double x = dot3(s, st->e_x), y = dot3(s, st->e_y);
    st->yaw = std::atan2(y, x);
    // yaw_rate is set to 0 when x²+y² is at most 1e-5, where the division would be by a near-zero
    // value.
    st->yaw_rate = x * x + y * y > 1e-5 ? -dot3(s, st->e_z) * y / (x * x + y * y) * st->orbit_rate : 0.0;
    return 0;
}

// ------------------------------------------------------------ geometry

int kx_eph_rcv_sv_geometry(const Eph_SvState* st, const StaPos* sta, Eph_RcvSvGeom* g) {
    std::memcpy(g->rcv, sta->xyz, sizeof g->rcv);
    double pos[3], vel[3], acc[3];
    // The state is copied, so the Sagnac rotation writes only into g and st stays as it was.
    std::memcpy(pos, st->pos, sizeof pos);
    std::memcpy(vel, st->vel, sizeof vel);
    std::memcpy(acc, st->acc, sizeof acc);
    kx_eph_sagnac_rotate(g->rcv, pos, vel, acc, g->sv_pos, g->sv_vel, g->sv_acc);
    double d[3], d1[3];
    for (int i = 0; i < 3; ++i) {
        d[i] = g->sv_pos[i] - g->rcv[i];
        // d1 is the line of sight 0.1 s later with the receiver held fixed; the elevation, azimuth
        // and range rates below are differences over that 0.1 s.
        d1[i] = d[i] + 0.1 * g->sv_vel[i];
    }
    // sta->rot holds the north, east and up unit vectors as its three rows.
    const double* north = &sta->rot[0];
    const double* east = &sta->rot[3];
    const double* up = &sta->rot[6];
    const double n = dot3(d, north), e = dot3(d, east), u = dot3(d, up);
    const double n1 = dot3(d1, north), e1 = dot3(d1, east), u1 = dot3(d1, up);
    g->range = norm3(d);
    const double r1 = norm3(d1);
    auto elev_of = [](double uu, double r) {
        const double x = uu / r;
        return x > 1.0 ? GNSS_PI / 2 : (x < -1.0 ? -GNSS_PI / 2 : GNSS_PI / 2 - std::acos(x));
    };
    g->elev = g->range > 0.0 ? elev_of(u, g->range) : GNSS_PI / 2;
    // Azimuth is measured from north toward east and shifted into [0, 2π).
    const double az0 = g->range > 0.0 ? std::atan2(e / g->range, n / g->range) : 0.0;
    g->azim = az0 < 0.0 ? az0 + 2 * GNSS_PI : az0;
    g->elev_rate = r1 > 0.0 ? (elev_of(u1, r1) - g->elev) / 0.1 : 0.0;
    // The azimuth step is wrapped into [-π, π) so that crossing north does not count as a full
    // turn; e.g. 3.1 to -3.1 gives -6.2, which wraps to about 0.083.
    double da = std::atan2(e1, n1) - az0;
    while (da >= GNSS_PI) da -= 2 * GNSS_PI;
    while (da < -GNSS_PI) da += 2 * GNSS_PI;
    g->azim_rate = da / 0.1;
    g->range_rate = (r1 - g->range) / 0.1;
    for (int i = 0; i < 3; ++i) g->los[i] = g->range > 0.0 ? d[i] / g->range : 0.0;
    // Line of sight in body axes, with x negated; nadir is the angle between e_z and the direction
    // from the satellite to the receiver.
    g->los_bx = -dot3(st->e_x, g->los);
    g->los_by = dot3(st->e_y, g->los);
    g->los_bz = dot3(st->e_z, g->los);
    g->nadir = g->los_bz > 1.0 ? GNSS_PI : (g->los_bz < -1.0 ? 0.0 : std::acos(-g->los_bz));
    g->azim_body = std::atan2(-g->los_by, g->los_bx);
    // Azimuth of the line of sight in the Sun-following axes e_x_sun and e_y_sun.
    g->azim_yaw = std::atan2(-dot3(st->e_y_sun, g->los), -dot3(st->e_x_sun, g->los));
    iono_pierce_point(g->rcv, g->sv_pos, g->ipp, &g->ipp_factor, 6370.0, 400.0);
    return 0;
}

// Ignores the control and the clock flag; position comes only from the Keplerian record.
int kx_eph_alm_eval(Eph_Control*, int32_t week, int, void* rec, Eph_SvState* st, int32_t* trace, double sow) {
    const auto* a = static_cast<const Eph_Almanac*>(rec);
    if (trace) *trace = 10000000;
    double p1[3];
    kep_eval_pos(a, week, sow, st->pos);
    // Velocity is the forward difference of positions 1 s apart, and acceleration is 0.
    kep_eval_pos(a, week, sow + 1.0, p1);
    for (int i = 0; i < 3; ++i) {
        st->vel[i] = p1[i] - st->pos[i];
        st->acc[i] = 0.0;
    }
    st->rel_clk = st->rel_clk_rate = st->rel_clk_rate2 = 0.0;
    // Clock bias and drift are not written, so under eval_new they stay 0.
    st->valid = EPH_SV_VALID_POS_VEL;
    // sys packs the GNSS index into the low byte and the system letter into the next byte.
    st->sys = static_cast<uint16_t>(a->gnss | static_cast<uint8_t>(a->sys_letter) << 8);
    st->prn = static_cast<uint16_t>(a->prn);
    kx_eph_sv_attitude(st);
    return 0;
}

// ------------------------------------------------------------ Sun cache

int kx_eph_sun_cache_new(SunCache** cache) {
    if (!cache) return KX_EPH_MISSING_ARG;
    // Any cache already there is freed first, so the call replaces it.
    kx_eph_sun_cache_free(cache);
    auto* c = static_cast<SunCache*>(std::calloc(1, sizeof(SunCache)));
    if (!c) return KX_EPH_NO_MEMORY;
    // A failed lock creation frees the block and is reported as KX_EPH_NO_MEMORY.
    if (TLWCreateRWLock(nullptr, &c->rwlock) != 0) {
        std::free(c);
        return KX_EPH_NO_MEMORY;
    }
    *cache = c;
    return 0;
}

int kx_eph_sun_cache_free(SunCache** cache) {
    // A null pointer or a null cache does nothing; the pointer is nulled after freeing, so a
    // second call finds nothing to free.
    if (!cache || !*cache) return 0;
    if ((*cache)->rwlock) TLWCloseRWLock(&(*cache)->rwlock);
    std::free(*cache);
    *cache = nullptr;
    return 0;
}

namespace {

bool sun_serves(const SunCache* c, int32_t week, double sow, double* dt) {
    *dt = (static_cast<double>(week) - c->week) * GNSS_WEEK_SECONDS + sow - c->tow;
    // A zeroed new cache has week 0 and never serves, which forces a refill; a time that serves
    // lies within [0, 86400) s after the first node.
    return c->week >= 1 && *dt >= 0.0 && *dt < 86400.0;
}

void sun_refill(SunCache* c, int32_t week, double sow) {
    // A negative sow is carried back by whole weeks; e.g. week 10 with sow -10 becomes week 9 with
    // sow one week minus 10.
    if (sow < 0.0) {
        const double w = std::ceil(-sow / GNSS_WEEK_SECONDS);
        sow += w * GNSS_WEEK_SECONDS;
        const int64_t back = static_cast<int64_t>(week) - static_cast<int64_t>(w);
        week = static_cast<int32_t>(back < INT32_MIN ? INT32_MIN : back);
    }
    // The GPS-UTC offset is taken once, at the requested time, and used for every node.
    const int gps_utc = TLWLeapSec_GpsUtc(week, sow);
    // Nodes start at the hour at or before sow and are one hour apart; e.g. sow 5000 gives t0 =
    // 3600.
    const double t0 = std::floor(sow / 3600.0) * 3600.0;
    for (int i = 0; i < SUN_CACHE_NODES; ++i) {
        int32_t mjd = 0;
        double frac = 0.0;
        TLWLeapSec_GpsToMjdRc(static_cast<int16_t>(week), t0 + 3600.0 * i, &mjd, &frac);
        double p[3];
        tidelib::sun_position_ecef(gps_utc, p, mjd + frac, 0, 0, 0);
        // Node i is rotated by i hours times SUN_CACHE_RATE, and sun_interp rotates back by dt
        // times the same rate. The rotating part is thus removed before the linear interpolation
        // and restored after it, exactly at each node.
        const double th = i * 3600.0 * SUN_CACHE_RATE, ct = std::cos(th), s = std::sin(th);
        c->node[i][0] = p[0] * ct - p[1] * s;
        c->node[i][1] = p[0] * s + p[1] * ct;
        c->node[i][2] = p[2];
    }
    c->week = week;
    c->tow = t0;
    c->span = 86400.0;
    c->count = SUN_CACHE_NODES;
    c->step = 3600.0;
    // The new generation makes memo keys that used the old nodes miss.
    __atomic_fetch_add(&c->gen, 1, __ATOMIC_ACQ_REL);
}

void sun_interp(const SunCache* c, double dt, int32_t week, double sow, Eph_SunPos* out) {
    int i = static_cast<int>(dt / 3600.0);
    // The interval index is clamped to the last pair, so a dt past the last node extrapolates from
    // that pair.
    if (i > SUN_CACHE_NODES - 2) i = SUN_CACHE_NODES - 2;
    if (i < 0) i = 0;
    // f is the fraction within the hour; e.g. dt = 5400 gives i = 1 and f = 0.5.
    const double f = dt / 3600.0 - i;
    double p[3], pd[3];
    for (int k = 0; k < 3; ++k) {
        pd[k] = (c->node[i + 1][k] - c->node[i][k]) / 3600.0;
        p[k] = c->node[i][k] + f * (c->node[i + 1][k] - c->node[i][k]);
    }
    const double phi = dt * SUN_CACHE_RATE, cp = std::cos(phi), sp = std::sin(phi);
    out->pos[0] = p[0] * cp + p[1] * sp;
    out->pos[1] = p[1] * cp - p[0] * sp;
    out->pos[2] = p[2];
    // Velocity differentiates the rotated interpolant: the node slope rotated, plus the rotation
    // rate applied to the interpolated position.
    out->vel[0] = pd[0] * cp + pd[1] * sp + SUN_CACHE_RATE * (-p[0] * sp + p[1] * cp);
    out->vel[1] = pd[1] * cp - pd[0] * sp + SUN_CACHE_RATE * (-p[1] * sp - p[0] * cp);
    out->vel[2] = pd[2];
    out->week = week;
    out->tow = sow;
}

}  // namespace

int kx_eph_sun_pos_cached(SunCache** cache, int32_t week, Eph_SunPos* sun, double sow) {
    if (!cache || !sun) return KX_EPH_MISSING_ARG;
    if (!(std::fabs(sow) < 1e9)) return KX_EPH_MISSING_ARG;  // no Sun for a time that is not one
    SunCache* c = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!c) {
        // A cache that the control's creation could not make is made on first
        // use, once: concurrent evaluations of the control all get that one.
        static std::mutex create_lock;
        std::lock_guard<std::mutex> hold(create_lock);
        // Re-read under the mutex, so only the first caller creates the cache and the others use
        // its store.
        c = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
        if (!c) {
            SunCache* fresh = nullptr;
            if (const int rc = kx_eph_sun_cache_new(&fresh)) return rc;
            __atomic_store_n(cache, fresh, __ATOMIC_RELEASE);
            c = fresh;
        }
    }
    double dt;
    {
        // Common case: under the read lock, the current day serves and is interpolated without
        // writing.
        TLWReadGuard look(c->rwlock);
        if (!look.owns_lock()) {
            // Counts as a change: an evaluation without the Sun is not kept.
            __atomic_fetch_add(&c->gen, 1, __ATOMIC_ACQ_REL);
            std::printf("Cannot READ LOCK SUN");
            std::fflush(stdout);
            return KX_EPH_LOCK_FAILED;
        }
        if (sun_serves(c, week, sow, &dt)) {
            sun_interp(c, dt, week, sow, sun);
            return 0;
        }
    }
    TLWWriteGuard hold(c->rwlock);
    if (!hold.owns_lock()) {
        __atomic_fetch_add(&c->gen, 1, __ATOMIC_ACQ_REL);
        std::printf("Cannot WRITE LOCK SUN %d\n", hold.result());
        std::fflush(stdout);
        return KX_EPH_LOCK_FAILED;
    }
    // Another reader may have refilled the cache for another day since the
    // test above: test again and interpolate under the write lock, so the
    // nodes read are always those of this request's day.
    if (!sun_serves(c, week, sow, &dt)) {
        sun_refill(c, week, sow);
        // Recomputes dt against the new nodes; its result is not checked.
        sun_serves(c, week, sow, &dt);
    }
    sun_interp(c, dt, week, sow, sun);
    return 0;
}

// ------------------------------------------------------------ GLONASS channels

int kx_eph_ctl_get_glo_frq(Eph_Control* ctl, int prn) {
    // Only records of a GLONASS broadcast control hold a channel: in any
    // other control no satellite number names one.
    constexpr uint32_t kGloBroadcast = 1 | EPH_TYPE_BE << 8 | static_cast<uint32_t>(EPH_REP_ORG) << 24;
    if (!ctl || !ctl->hdr || !ctl->sv || !ctl->m.sv_of_prn) return KX_EPH_BAD_SV;
    // Compares every byte of the id except bits 16..23.
    if ((ctl->hdr->id & 0xff00ffffu) != kGloBroadcast) return KX_EPH_BAD_SV;
    const int sv = ctl->m.sv_of_prn(prn);
    if (sv < 0 || sv >= ctl->hdr->max_sv) return KX_EPH_BAD_SV;
    TLWReadGuard hold(ctl->sv[sv].rwlock);
    if (!hold.owns_lock()) return KX_EPH_LOCK_FAILED;
    // Reads the record at the satellite's cursor node; with no node there, the result is
    // EPH_GLO_FREQ_UNKNOWN.
    const Eph_Set* s = kx_eph_node(ctl, sv, ctl->hdr->sv[sv].cursor);
    return s ? reinterpret_cast<const GLO_KXEPH*>(s->set)->FREQ_NUMBER : EPH_GLO_FREQ_UNKNOWN;
}

int kx_eph_gnss_get_glo_frq(Eph_Gnss_Ctls* ctls, int prn) {
    // The PRN becomes a GLONASS index by subtracting GNSS_FIRST_PRN; only a be_ctl control with
    // system data holds the channel table.
    const int sv = prn - GNSS_FIRST_PRN[GNSS_SYS_GLO];
    if (!ctls || sv < 0 || sv >= GNSS_SAT_COUNT[GNSS_SYS_GLO]) return GLO_CHN_UNKNOWN;
    Eph_Control* ctl = kx_eph_load_ctl(&ctls->be_ctl[GNSS_SYS_GLO]);
    if (!ctl || !ctl->sys_data) return GLO_CHN_UNKNOWN;
    Eph_GloChannelTable* tab = kx_eph_glo_channels(ctl->sys_data);
    // Relaxed atomic read of one table byte, which other threads may be writing.
    const int8_t v = std::atomic_ref<int8_t>(tab->channel[sv]).load(std::memory_order_relaxed);
    // Table bytes hold channel + 8, with 0 meaning unset; e.g. 1 gives -7, and a channel outside
    // GLO_CHN_MIN..GLO_CHN_MAX is reported as unknown.
    const int ch = v - 8;
    return v == 0 || ch < GLO_CHN_MIN || ch > GLO_CHN_MAX ? GLO_CHN_UNKNOWN : ch;
}
