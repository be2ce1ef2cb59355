// Dumps of the MAC network correction records.
#include "rtcm3/rtcm3_mac_dump.h"

#include <algorithm>
#include <cstdarg>

#include "rtcm3/rtcm3_dump.h"
#include "rtcm3_dump_form.h"

namespace {

constexpr int kSysGps = 0;
// System codes compared against the sys fields.
constexpr int kSysGlonass = 1;
// L2/L1 frequency ratio used to split L0 and Li into L1 and L2.
constexpr double kRatioGps = 60.0 / 77.0;
// Any system other than GPS falls back to this ratio.
constexpr double kRatioGlonass = 7.0 / 9.0;
// PRC offsets: 49/32, and the GLONASS ratios whatever the system.
constexpr double kPrcOffsetFactor = 1.53125;
// Used in the combined PRC dump as L1 = L0 + Li·7/9 and L2 = L0 + Li·9/7.
constexpr double kPrcL1 = 7.0 / 9.0;
constexpr double kPrcL2 = 9.0 / 7.0;

double ratio(int sys) { return sys == kSysGps ? kRatioGps : kRatioGlonass; }
// Any nonzero glo flag prints R; zero prints G.
const char* sat_letter(uint8_t glo) { return glo ? "R" : "G"; }

// GLONASS times use width 7 with a UTC+3 tag. GPS times use width 8 with a week-second tag, so
// 3600.0 prints as "003600.0". Other systems get width 8 and no tag.
void print_time(FILE* fp, const char* label, int sys, double t) {
    if (sys == kSysGlonass)
        std::fprintf(fp, "%s%0*.1f %s\n", label, 7, t, "(UTC+3)");
    else
        std::fprintf(fp, "%s%0*.1f %s\n", label, 8, t, sys == kSysGps ? " (GPS second of week)" : "");
}

// A value of the given printf form, or "n/a" right-aligned in its width.
void print_value(FILE* fp, const char* form, const char* na_form, bool present, double v) {
    // na_form must take a single string argument.
    if (present)
        std::fprintf(fp, form, v);
    else
        std::fprintf(fp, na_form, "n/a");
}

// "(L1 L2)" from L0 and Li with ratio k, or not available.
void print_l1_l2(FILE* fp, bool present, double l0, double li, double k) {
    // L1 = L0 + k·Li and L2 = L0 + Li/k. With GPS k = 60/77, L0 = 1 and Li = 0.77, the output is
    // (+1.6000 +1.9882).
    if (present)
        std::fprintf(fp, "(%+8.4f %+8.4f)\n", l0 + k * li, l0 + li / k);
    else
        std::fprintf(fp, "(%8s %8s)\n", "n/a", "n/a");
}

// Caps the row count at the array capacity, whatever num_sats claims.
int corr_rows(const RTCM_MAC_CORR_DIFF* d) { return std::min<int>(d->num_sats, RTCM_MAC_MAX_SATS); }

void corr_header(FILE* fp, const RTCM_MAC_CORR_DIFF* d) {
    std::fprintf(fp, " System:          %d (%s)\n", d->sys, RTCM_SystemName(d->sys));
    std::fprintf(fp, " Network ID:      %d\n", d->network_id);
    std::fprintf(fp, " SubNetwork ID:   %d\n", d->subnetwork_id);
    print_time(fp, " Time:            ", d->sys, d->time);
    std::fprintf(fp, " MultiMsgInd:     %d\n", d->multi_msg);
    std::fprintf(fp, " Master ID:       %04d\n", d->master_id);
    std::fprintf(fp, " AUX_ID:          %04d\n", d->aux_id);
    std::fprintf(fp, " NumOfSats        %d\n", d->num_sats);
}

// Rows of the full and combined correction-difference dumps.
void corr_diff_rows(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* arrow) {
    // The conversion ratio follows the record's sys.
    const double k = ratio(d->sys);
    for (int i = 0; i < corr_rows(d); ++i) {
        const RTCM_MAC_CORR_SAT& s = d->sat[i];
        // Each column shows n/a on its own. The L1/L2 pair needs both L0 and Li present.
        const bool l0 = s.present & RTCM_MAC_L0_PRESENT, li = s.present & RTCM_MAC_LI_PRESENT;
        std::fprintf(fp, "       %1s%02d %4d %2d %2d", sat_letter(s.glo), s.sat, s.iode, s.amb_status, s.non_sync);
        print_value(fp, " %+8.4f", " %8s", l0, s.l0);
        print_value(fp, " %+8.4f ", " %8s ", li, s.li);
        std::fputs(arrow, fp);
        print_l1_l2(fp, l0 && li, s.l0, s.li, k);
    }
}

// The system comes from the caller's sys argument.
void aux_header(FILE* fp, const RTCM_MAC_AUX* a, int sys) {
    std::fprintf(fp, " System:          %d (%s)\n", sys, RTCM_SystemName(sys));
    std::fprintf(fp, " Network ID:      %d\n", a->network_id);
    std::fprintf(fp, " SubNetwork ID:   %d\n", a->subnetwork_id);
    print_time(fp, " Time:            ", sys, a->time);
    std::fprintf(fp, " Master ID:       %04d\n", a->master_id);
}

void aux_row(FILE* fp, const RTCM_MAC_AUX_SAT& s) {
    std::fprintf(fp, " %1s%2d %4d %2d %2d %+8.4f %+8.4f\n", sat_letter(s.glo), s.sat, s.iode, s.amb_status, s.non_sync,
                 s.dl0, s.dli);
}

// The column header includes auxID, which only the per-station dump prints before each row; the
// full dump indents by the same width.
constexpr const char* kAuxColumns = " auxID PRN IODE AS NSC  dl0[m]   dli[m]\n";

int prc_rows(const RTCM_MAC_PRC_DIFF* d) { return std::min<int>(d->num_sats, RTCM_MAC_MAX_SATS); }

void prc_header(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys) {
    std::fprintf(fp, " System:                  %d (%s)\n", sys, RTCM_SystemName(sys));
    std::fprintf(fp, " Network ID:              %d\n", d->network_id);
    std::fprintf(fp, " SubNetwork ID:           %d\n", d->subnetwork_id);
    print_time(fp, " Time:                    ", sys, d->time);
    std::fprintf(fp, " MultiMsgInd:             %d\n", d->multi_msg);
    std::fprintf(fp, " Master ID:               %04d\n", d->master_id);
    std::fprintf(fp, " AUX_ID:                  %04d\n", d->aux_id);
    std::fprintf(fp, " NumOfSats                %d\n", d->num_sats);
    std::fprintf(fp, " ResClckBiasInd:          %d\n", d->res_clock_bias_ind);
}

void print_p1or(FILE* fp, const RTCM_MAC_PRC_DIFF* d) { std::fprintf(fp, " L1 PRCD offs (P1OR) [m]: %.0f\n", d->p1or); }
void print_dpor(FILE* fp, const RTCM_MAC_PRC_DIFF* d) { std::fprintf(fp, " L1L2 PRCD offs (DPOR)[m]:%.0f\n", d->dpor); }

}  // namespace

// The station count line shows the raw num_aux. The listing stops at RTCM_MAC_MAX_AUX stations and
// RTCM_MAC_MAX_SATS rows per station.
void RTCM_PrintMacAux(FILE* fp, const RTCM_MAC_AUX* a, int sys, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX correction differences");
    aux_header(fp, a, sys);
    std::fprintf(fp, " # AUX stations:  %d\n", a->num_aux);
    const int n = std::min<int>(a->num_aux, RTCM_MAC_MAX_AUX);
    if (n > 0) std::fputs(kAuxColumns, fp);
    for (int i = 0; i < n; ++i) {
        const RTCM_MAC_AUX_STATION& st = a->aux[i];
        std::fprintf(fp, " %04d has %d SVs\n", st.id, st.num_sats);
        for (int j = 0; j < std::min<int>(st.num_sats, RTCM_MAC_MAX_SATS); ++j) {
            std::fputs("      ", fp);
            aux_row(fp, st.sat[j]);
        }
    }
    std::fflush(fp);
}

void RTCM_PrintMacAuxStation(FILE* fp, const RTCM_MAC_AUX* a, int index, int sys, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX correction differences");
    aux_header(fp, a, sys);
    // An index outside the listed stations prints only the header block.
    if (index >= 0 && index < std::min<int>(a->num_aux, RTCM_MAC_MAX_AUX)) {
        const RTCM_MAC_AUX_STATION& st = a->aux[index];
        std::fputs(kAuxColumns, fp);
        for (int j = 0; j < std::min<int>(st.num_sats, RTCM_MAC_MAX_SATS); ++j) {
            std::fprintf(fp, "  %04d", st.id);
            aux_row(fp, st.sat[j]);
        }
    }
    std::fflush(fp);
}

// Differs from the combined dump only in title, column header and arrow. Rows appear only when
// num_sats is nonzero.
void RTCM_PrintMacCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX correction differences");
    corr_header(fp, d);
    if (d->num_sats) {
        std::fputs("       PRN IODE AS NSC   L0[m]    Li[m]  (  L1[m]    L2[m])\n", fp);
        corr_diff_rows(fp, d, "");
    }
    std::fflush(fp);
}

void RTCM_PrintMacCombCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX comb.correction differences");
    corr_header(fp, d);
    if (d->num_sats) {
        std::fputs("       PRN IODE AS NSC   L0[m]    Li[m]   -> (  L1[m]    L2[m])\n", fp);
        corr_diff_rows(fp, d, "  -> ");
    }
    std::fflush(fp);
}

void RTCM_PrintMacIonoCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX iono correction differences");
    corr_header(fp, d);
    if (d->num_sats) std::fputs("       PRN AmbStat NonSyncCount  Li[m]\n", fp);
    // Rows follow corr_rows, which is zero when num_sats is zero, so the column header and rows
    // appear together.
    for (int i = 0; i < corr_rows(d); ++i) {
        const RTCM_MAC_CORR_SAT& s = d->sat[i];
        std::fprintf(fp, "       %1s%02d %7d %12d", sat_letter(s.glo), s.sat, s.amb_status, s.non_sync);
        print_value(fp, " %+8.4f\n", " %8s\n", s.present & RTCM_MAC_LI_PRESENT, s.li);
    }
    std::fflush(fp);
}

void RTCM_PrintMacGeomCorrDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX geom. correction differences");
    corr_header(fp, d);
    if (d->num_sats) std::fputs("       PRN AmbStat NonSyncCount  L0[m]   IODE\n", fp);
    for (int i = 0; i < corr_rows(d); ++i) {
        const RTCM_MAC_CORR_SAT& s = d->sat[i];
        std::fprintf(fp, "       %1s%02d %7d %12d", sat_letter(s.glo), s.sat, s.amb_status, s.non_sync);
        print_value(fp, " %+8.4f", " %8s", s.present & RTCM_MAC_L0_PRESENT, s.l0);
        std::fprintf(fp, " %4d\n", s.iode);
    }
    std::fflush(fp);
}

void RTCM_PrintMacCorrDoubleDiff(FILE* fp, const RTCM_MAC_CORR_DIFF* d, int ref_sat, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX correction double differences");
    corr_header(fp, d);
    // Numbers above 32 select GLONASS, and the number wraps into 1–32. For example, 35 gives R03,
    // 5 gives G05 and 0 gives G32.
    const uint8_t ref_glo = ref_sat > 32 ? 1 : 0;
    const int ref_no = ((ref_sat - 1) % 32 + 32) % 32 + 1;
    // The reference is the last listed satellite of that system and number.
    const RTCM_MAC_CORR_SAT* ref = nullptr;
    for (int i = 0; i < corr_rows(d); ++i)
        if (!d->sat[i].glo == !ref_glo && d->sat[i].sat == ref_no) ref = &d->sat[i];
    // Without a reference the flags are 0, so every difference shows n/a and ref is never
    // dereferenced.
    const uint8_t ref_present = ref ? ref->present : 0;
    // The ratio follows the reference satellite's system, not d->sys.
    const double k = ref_glo ? kRatioGlonass : kRatioGps;
    if (d->num_sats) {
        std::fprintf(fp, " RefSat:          %s%d\n", sat_letter(ref_glo), ref_no);
        std::fputs("MAC-DD GPS-Time  AUX Mast PRN Ref IODE AS NSC ddL0[m]  ddLi[m]  -> (ddL1[m]  ddL2[m])\n", fp);
    }
    for (int i = 0; i < corr_rows(d); ++i) {
        const RTCM_MAC_CORR_SAT& s = d->sat[i];
        // Lists only satellites of the reference system and leaves out the reference itself.
        if (!s.glo != !ref_glo || s.sat == ref_no) continue;
        // A double difference needs the value in both this satellite and the reference.
        const bool l0 = (s.present & ref_present & RTCM_MAC_L0_PRESENT) != 0;
        const bool li = (s.present & ref_present & RTCM_MAC_LI_PRESENT) != 0;
        const double ddl0 = l0 ? s.l0 - ref->l0 : 0.0;
        const double ddli = li ? s.li - ref->li : 0.0;
        std::fprintf(fp, "MAC-DD %08.1f %04d %04d %1s%02d %1s%02d %4d %2d %2d", d->time, d->aux_id, d->master_id,
                     sat_letter(s.glo), s.sat, sat_letter(ref_glo), ref_no, s.iode, s.amb_status, s.non_sync);
        print_value(fp, " %+8.4f", " %8s", l0, ddl0);
        print_value(fp, " %+8.4f", " %8s", li, ddli);
        std::fputs(" -> ", fp);
        print_l1_l2(fp, l0 && li, ddl0, ddli, k);
    }
    std::fflush(fp);
}

// Each row prints LiV, then LiV − 1.53125·DPOR; LiV = 5 with DPOR = 2 gives 1.9375.
void RTCM_PrintMacIonoPrcDiff(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX iono.PRC differences");
    prc_header(fp, d, sys);
    print_dpor(fp, d);
    if (d->num_sats) std::fputs("       PRN   LiV[m]    -> (LiV-1.53125*DPOR)\n", fp);
    for (int i = 0; i < prc_rows(d); ++i) {
        const RTCM_MAC_PRC_SAT& s = d->sat[i];
        const bool liv = s.present & RTCM_MAC_LI_PRESENT;
        std::fprintf(fp, "       %1s%02d", sat_letter(s.glo), s.sat);
        print_value(fp, " %+8.2f  ", " %8s  ", liv, s.liv);
        print_value(fp, "  -> %+8.4f\n", "  -> %8s\n", liv, s.liv - kPrcOffsetFactor * d->dpor);
    }
    std::fflush(fp);
}

// Each row prints L0V, then L0V + P1OR + 1.53125·DPOR. L0V = 1, P1OR = 0 and DPOR = 2 give 4.0625.
void RTCM_PrintMacGeomPrcDiff(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX geom.PRC differences");
    prc_header(fp, d, sys);
    print_p1or(fp, d);
    if (d->num_sats) std::fputs("       PRN IODE   L0V[m]    -> (L0V+P1OR+1.53125*DPOR)\n", fp);
    for (int i = 0; i < prc_rows(d); ++i) {
        const RTCM_MAC_PRC_SAT& s = d->sat[i];
        const bool l0v = s.present & RTCM_MAC_L0_PRESENT;
        std::fprintf(fp, "       %1s%02d %4d", sat_letter(s.glo), s.sat, s.iode);
        print_value(fp, " %+8.2f  ", " %8s  ", l0v, s.l0v);
        print_value(fp, "  -> %+8.4f\n", "  -> %8s\n", l0v, s.l0v + d->p1or + kPrcOffsetFactor * d->dpor);
    }
    std::fflush(fp);
}

void RTCM_PrintMacCombPrcDiff(FILE* fp, const RTCM_MAC_PRC_DIFF* d, int sys, const char* header, ...) {
    RTCM3_DUMP_TITLE(fp, "RTCM 3 - MAC AUX comb.PRC differences");
    prc_header(fp, d, sys);
    print_p1or(fp, d);
    print_dpor(fp, d);
    if (d->num_sats)
        std::fputs("       PRN IODE   L0V[m]    LiV[m]  -> (L0V+offs LiV+offs) -> (   L1[m]    L2[m])\n", fp);
    for (int i = 0; i < prc_rows(d); ++i) {
        const RTCM_MAC_PRC_SAT& s = d->sat[i];
        const bool l0v = s.present & RTCM_MAC_L0_PRESENT, liv = s.present & RTCM_MAC_LI_PRESENT;
        // Both offsets are computed for every row, but each is printed only when its presence flag
        // is set.
        const double l0 = s.l0v + d->p1or + kPrcOffsetFactor * d->dpor;
        const double li = s.liv - kPrcOffsetFactor * d->dpor;
        std::fprintf(fp, "       %1s%02d %4d", sat_letter(s.glo), s.sat, s.iode);
        print_value(fp, " %+8.4f", " %8s", l0v, s.l0v);
        print_value(fp, " %+8.4f", " %8s", liv, s.liv);
        std::fputs("  ->", fp);
        print_value(fp, " %+8.4f", " %8s", l0v, l0);
        print_value(fp, " %+8.4f", " %8s", liv, li);
        std::fputs(" -> ", fp);
        // Uses the fixed PRC ratios whatever sys is. L0 = 1 and Li = 0.9 give (+1.7000 +2.1571).
        if (l0v && liv)
            std::fprintf(fp, "(%+8.4f %+8.4f)\n", l0 + li * kPrcL1, l0 + li * kPrcL2);
        else
            std::fprintf(fp, "(%8s %8s)\n", "n/a", "n/a");
    }
    std::fflush(fp);
}
