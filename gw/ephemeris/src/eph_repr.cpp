// Method members of the Tchebycheff and precise controls: satellite index,
// time order, validity window, issue of data and accuracy of Eph_TcbSet
// records.
#include <cmath>
#include <cstring>

#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris/kx_eph_tcb.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_tables.h"
#include "kx_eph_member_helpers.h"
#include "kx_eph_methods.h"
#include "kx_eph_print_slots.h"

namespace {

using kx_eph_members::prn_of_sv;
using kx_eph_members::sv_of_prn;
using kx_eph_members::sv_of_set;

const Eph_TcbSet* tcb(const void* r) { return static_cast<const Eph_TcbSet*>(r); }

// Clamps into int range before the conversion, which would be undefined for a value outside it;
// e.g. 3e9 gives 2147483647.
int clamp_d(double d) {
    return static_cast<int>(d > 2147483647.0 ? 2147483647.0 : (d < -2147483647.0 ? -2147483647.0 : d));
}

// Seconds from the window start of a to that of b, where the start is TIME - T_SPAN / 2: a at week
// 2000, TIME 7200, span 7200 starts at 3600; b at week 2000, TIME 14400 starts at 10800; the
// result is 7200.
double centre_diff(const Eph_TcbSet* a, const Eph_TcbSet* b) {
    return (static_cast<double>(b->WEEK) - a->WEEK) * GNSS_WEEK_SECONDS +
           std::trunc((b->TIME - b->T_SPAN / 2) - (a->TIME - a->T_SPAN / 2));
}

// 0 only when week, time and the three issue numbers all match; otherwise the clamped start
// difference, with its sign flipped inside ±90 s: 60 gives -60, 120 stays 120.
int tcb_cmp_time(const void* pa, const void* pb) {
    const auto *a = tcb(pa), *b = tcb(pb);
    if (a->WEEK == b->WEEK && a->TIME == b->TIME && a->IODE == b->IODE && a->IODC == b->IODC && a->IODS == b->IODS)
        return 0;
    int d = clamp_d(centre_diff(a, b));
    // Reference times within 90 s order in reverse.
    if (d >= -90 && d <= 90) d = -d;
    return d;
}

// Issue of data first: a lower IODS compares greater (1); within one IODS, identical sets give 0
// and the rest the clamped start difference, with no 90 s reversal.
int precise_cmp_time(const void* pa, const void* pb) {
    const auto *a = tcb(pa), *b = tcb(pb);
    if (a->IODS != b->IODS) return a->IODS < b->IODS ? 1 : -1;
    if (a->WEEK == b->WEEK && a->TIME == b->TIME && a->IODE == b->IODE && a->IODC == b->IODC) return 0;
    return clamp_d(centre_diff(a, b));
}

// Window of the span centred on ref.
int window(const Eph_TcbSet* s, double ref, int16_t* wf, double* tf, int16_t* wt, double* tt) {
    // The window spans T_SPAN centred on ref, both ends in the set's own week.
    return kx_eph_members::window(ref - s->T_SPAN / 2, s->WEEK, ref + s->T_SPAN / 2, s->WEEK, wf, tf, wt, tt);
}

int gps_tcb_window(const void* r, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    if (tag) *tag = 0;
    // GPS centres the window on TIME rounded to the nearest whole hour: TIME 5500 is 1.53 h, so
    // the centre is 7200.
    return window(tcb(r), std::floor(tcb(r)->TIME / 3600.0 + 0.5) * 3600.0, wf, tf, wt, tt);
}
int tcb_window(const void* r, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    if (tag) *tag = 0;
    return window(tcb(r), tcb(r)->TIME, wf, tf, wt, tt);
}
int precise_window(const void* r, int16_t* wf, double* tf, int16_t* wt, double* tt, int32_t* tag) {
    // Precise sets tag their window with IODS; the other windows carry tag 0.
    if (tag) *tag = static_cast<int32_t>(tcb(r)->IODS);
    return window(tcb(r), tcb(r)->TIME, wf, tf, wt, tt);
}

uint32_t tcb_iode(const void* r) { return tcb(r)->IODE; }
double tcb_accuracy(const void* r) { return static_cast<double>(tcb(r)->URA); }
int tcb_rep_iode(const void* r) { return static_cast<int>(tcb(r)->IODS); }

// Satellite index members of a system's Tchebycheff and precise controls
// (SBAS has none).
struct IndexMembers {
    EphSvOfSet sv_of_set;
    EphSvOfPrn sv_of_prn;
    EphPrnOfSv prn_of_sv;
};

template <int G>
constexpr IndexMembers index_members() {
    return {sv_of_set<G>, sv_of_prn<G>, prn_of_sv<G>};
}

// The entries are positional, so their order must follow the GNSS_SYS index values; GLONASS and
// BeiDou map PRN 1..64 directly, and the null SBAS entry makes fill_methods refuse that system.
constexpr IndexMembers kIndex[GNSS_SYS_COUNT] = {
    index_members<GNSS_SYS_GPS>(),   {sv_of_set<GNSS_SYS_GLO>, kx_eph_sv1_64_of_prn, kx_eph_prn1_64_of_sv},
    index_members<GNSS_SYS_GAL>(),   {nullptr, nullptr, nullptr},
    index_members<GNSS_SYS_QZSS>(),  {sv_of_set<GNSS_SYS_BDS>, kx_eph_sv1_64_of_prn, kx_eph_prn1_64_of_sv},
    index_members<GNSS_SYS_IRNSS>(),
};

}  // namespace

int kx_eph_tcb_fill_methods(Eph_Control* ctl) {
    if (!ctl || !ctl->hdr) return KX_EPH_MISSING_ARG;
    // The control id holds the system in its low byte and the ephemeris type in the next byte.
    const int gnss = static_cast<int>(ctl->hdr->id & 0xff);
    const int eph_type = static_cast<int>((ctl->hdr->id >> 8) & 0xff);
    Eph_Methods& m = ctl->m;
    if (gnss < 0 || gnss >= GNSS_SYS_COUNT || !kIndex[gnss].sv_of_set) return KX_EPH_BAD_GNSS;
    m.sv_of_set = kIndex[gnss].sv_of_set;
    m.sv_of_prn = kIndex[gnss].sv_of_prn;
    m.prn_of_sv = kIndex[gnss].prn_of_sv;
    m.eval = kx_eph_tcb_eval;
    m.get_iode = tcb_iode;
    m.get_accuracy = tcb_accuracy;
    // Both precise types get the precise listing, ordering and window plus the representation
    // issue and RTCM encoder; any other type gets the Tchebycheff members, with the hour-rounded
    // window for GPS only.
    const bool precise = eph_type == EPH_TYPE_PE || eph_type == EPH_TYPE_PEP;
    const EphListingSlots& listing = precise ? kEphPreciseListing : kEphTcbListing;
    m.print_set = listing.print_set;
    m.fprint_set = listing.fprint_set;
    m.print_set_path = listing.print_set_path;
    if (precise) {
        m.cmp_time = precise_cmp_time;
        m.set_window = precise_window;
        ctl->get_rep_iode = tcb_rep_iode;
        ctl->rtcm_encode_rep = kx_eph_rep_rtcm_encoder();
    } else {
        m.cmp_time = tcb_cmp_time;
        m.set_window = gnss == GNSS_SYS_GPS ? gps_tcb_window : tcb_window;
    }
    return 0;
}

// Frees every system's fit workspace; a null collection does nothing.
void kx_eph_gnss_free_fit_ws(Eph_Gnss_Ctls* ctls) {
    if (!ctls) return;
    for (auto& ws : ctls->tcb_ws) kx_eph_fitws_free(&ws);
}
