// Names and flag indices of the state types.
#include "ssr_filter/kx_state_types.h"

// clang-format off
const KXStateName KXStateCategoryNames[] = {
    {0, "DUMMY"},
    {1, "Universal"},
    {2, "Global"},
    {3, "Regional"},
    {4, "GNSS"},
    {5, "Satellite-Type"},
    {6, "Antenna-Type"},
    {7, "Receiver-Type"},
    {8, "Clock-Type"},
    {9, "Rcvr-Type-Sat-Type"},
    {10, "Rcvr-Type-Satellite"},
    {11, "Satellite"},
    {12, "Region-Satellite"},
    {13, "Local"},
    {14, "Local-Satellite"},
    {15, "Site"},
    {16, "Antenna"},
    {17, "Receiver"},
    {18, "Receiver-Sat-Type"},
    {19, "Clock"},
    {20, "Site-Satellite"},
    {21, "Antenna-Satellite"},
    {22, "Receiver-Satellite"},
    {23, "Last"},
    {0, nullptr},
};
// clang-format on

// clang-format off
const KXStateName KXStateSubCategoryNames[] = {
    {0, "DUMMY"},
    {1, "Ionosphere"},
    {2, "Troposphere"},
    {3, "Orbit"},
    {4, "Clock"},
    {5, "Code-Bias"},
    {6, "Phase-Bias"},
    {7, "PCV"},
    {8, "GDV"},
    {9, "Ref-Ambiguity"},
    {10, "Coordinates"},
    {11, "Attitude"},
    {12, "Multipath"},
    {13, "Ambiguity"},
    {14, "Datum"},
    {15, "CNO-Bias"},
    {16, "Range"},
    {17, "CNV"},
    {23, "Last"},
    {0, nullptr},
};
// clang-format on

namespace {

// Walks the table until the entry with a null name, which ends it, and returns the name of the
// first entry whose code matches, or nullptr when none does; for example, sub-category code 23
// gives "Last", while 18 gives nullptr because that table has no entry for it.
const char* lookup(const KXStateName* table, uint64_t code) {
    for (const KXStateName* e = table; e->name; ++e)
        if (e->code == code) return e->name;
    return nullptr;
}

// One row of the flag table: a category and sub-category pair, plus an inclusive range of
// sub-sub-categories, all mapped to one flag index.
struct FlagEntry {
    // subsub_lo and subsub_hi are both inclusive bounds, so a row with 0, 0 matches only
    // sub-sub-category 0.
    uint8_t cat, sub, subsub_lo, subsub_hi;
    int index;
};

// clang-format off
constexpr FlagEntry kFlags[] = {
    {2, 1, 0, 0, KXF_GLOBAL_IONO},        {2, 2, 0, 0, KXF_GLOBAL_TROPO},
    {3, 14, 0, 0, KXF_REGIONAL_DATUM},    {3, 1, 0, 0, KXF_REGIONAL_IONO},
    {3, 2, 0, 0, KXF_REGIONAL_TROPO},     {5, 7, 0, 0, KXF_SATTYPE_PCV},
    {5, 8, 0, 0, KXF_SATTYPE_GDV},        {5, 7, 1, 1, KXF_SATTYPE_PCV_2},
    {11, 3, 0, 0, KXF_SAT_ORBIT},         {11, 4, 0, 0, KXF_SAT_CLOCK},
    {11, 4, 1, 1, KXF_SAT_HR_CLOCK},      {11, 1, 0, 0, KXF_SAT_IONO},
    {12, 1, 0, 0, KXF_REGION_SAT_IONO},   {11, 5, 0, 0, KXF_SAT_CODE_BIAS},
    {11, 5, 1, 1, KXF_SAT_CODE_BIAS_2},   {11, 6, 0, 0, KXF_SAT_PHASE_BIAS},
    {11, 6, 1, 1, KXF_SAT_PHASE_BIAS_2},  {11, 9, 0, 0, KXF_SAT_REF_AMBIGUITY},
    {11, 7, 0, 0, KXF_SAT_PCV},           {11, 8, 0, 0, KXF_SAT_GDV},
    {16, 7, 0, 0, KXF_ANT_PCV},           {16, 7, 1, 1, KXF_ANT_PCV_2},
    {16, 8, 0, 0, KXF_ANT_GDV},           {16, 17, 0, 0, KXF_ANT_CNV},
    {15, 10, 1, 4, KXF_SITE_COORDINATES}, {15, 2, 0, 0, KXF_SITE_TROPO},
    {20, 1, 0, 1, KXF_SITE_SAT_IONO},     {15, 1, 0, 0, KXF_SITE_IONO},
    {7, 5, 3, 3, KXF_RCVTYPE_CODE_BIAS},  {7, 6, 1, 1, KXF_RCVTYPE_PHASE_BIAS_1},
    {7, 6, 2, 2, KXF_RCVTYPE_PHASE_BIAS_2}, {17, 4, 0, 0, KXF_RCV_CLOCK},
    {17, 4, 2, 2, KXF_RCV_CLOCK_3},       {17, 9, 0, 0, KXF_RCV_REF_AMBIGUITY},
    {17, 5, 0, 0, KXF_RCV_CODE_BIAS},     {17, 5, 2, 2, KXF_RCV_CODE_BIAS_3},
    {17, 6, 0, 0, KXF_RCV_PHASE_BIAS},    {22, 13, 0, 0, KXF_RCVSAT_AMBIGUITY},
    {22, 5, 0, 0, KXF_RCVSAT_CODE_BIAS},  {22, 6, 0, 0, KXF_RCVSAT_PHASE_BIAS},
    {22, 12, 0, 0, KXF_RCVSAT_MULTIPATH}, {22, 12, 1, 1, KXF_RCVSAT_MULTIPATH_2},
    {17, 5, 1, 1, KXF_RCV_CODE_BIAS_2},
};
// clang-format on

}  // namespace

// Both lookups return nullptr for any code missing from their table, so callers must be ready for
// a null name.
const char* KXStateCategoryName(uint64_t code) { return lookup(KXStateCategoryNames, code); }
const char* KXStateSubCategoryName(uint64_t code) { return lookup(KXStateSubCategoryNames, code); }

// Scans kFlags in order and returns the index of the first row whose category and sub-category are
// equal and whose range holds the sub-sub-category; for example, (15, 10, 3) lies in 1..4 and
// gives KXF_SITE_COORDINATES, while (17, 5, 2) skips the {17, 5, 0, 0} row and matches
// KXF_RCV_CODE_BIAS_3.
int KXStateFlagIndexOf(uint8_t category, uint8_t sub_category, uint8_t sub_sub_category) {
    for (const FlagEntry& e : kFlags)
        if (e.cat == category && e.sub == sub_category && sub_sub_category >= e.subsub_lo &&
            sub_sub_category <= e.subsub_hi)
            return e.index;
    // No row matched, for example (15, 10, 0), which lies below that row's range of 1..4.
    return -1;
}
