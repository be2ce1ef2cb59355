// State types of the filter library: (category, sub-category,
// sub-sub-category) triples, their printable names and the state-type flags.
#pragma once

#include <cstdint>

enum KXStateCategory : uint8_t {
    KXCAT_DUMMY = 0,
    KXCAT_UNIVERSAL = 1,
    KXCAT_GLOBAL = 2,
    KXCAT_REGIONAL = 3,
    KXCAT_GNSS = 4,
    KXCAT_SATELLITE_TYPE = 5,
    KXCAT_ANTENNA_TYPE = 6,
    KXCAT_RECEIVER_TYPE = 7,
    KXCAT_CLOCK_TYPE = 8,
    KXCAT_RCVR_TYPE_SAT_TYPE = 9,
    KXCAT_RCVR_TYPE_SATELLITE = 10,
    KXCAT_SATELLITE = 11,
    KXCAT_REGION_SATELLITE = 12,
    KXCAT_LOCAL = 13,
    KXCAT_LOCAL_SATELLITE = 14,
    KXCAT_SITE = 15,
    KXCAT_ANTENNA = 16,
    KXCAT_RECEIVER = 17,
    KXCAT_RECEIVER_SAT_TYPE = 18,
    KXCAT_CLOCK = 19,
    KXCAT_SITE_SATELLITE = 20,
    KXCAT_ANTENNA_SATELLITE = 21,
    KXCAT_RECEIVER_SATELLITE = 22,
    KXCAT_LAST = 23,
};

enum KXStateSubCategory : uint8_t {
    KXSUB_DUMMY = 0,
    KXSUB_IONOSPHERE = 1,
    KXSUB_TROPOSPHERE = 2,
    KXSUB_ORBIT = 3,
    KXSUB_CLOCK = 4,
    KXSUB_CODE_BIAS = 5,
    KXSUB_PHASE_BIAS = 6,
    KXSUB_PCV = 7,
    KXSUB_GDV = 8,
    KXSUB_REF_AMBIGUITY = 9,
    KXSUB_COORDINATES = 10,
    KXSUB_ATTITUDE = 11,
    KXSUB_MULTIPATH = 12,
    KXSUB_AMBIGUITY = 13,
    KXSUB_DATUM = 14,
    KXSUB_CNO_BIAS = 15,
    KXSUB_RANGE = 16,
    KXSUB_CNV = 17,
    KXSUB_LAST = 23,
};

// One flag byte per state type; a non-zero byte enables the type.
constexpr int KX_STATE_FLAG_COUNT = 74;
struct KXFilterStateFlags {
    uint8_t flag[KX_STATE_FLAG_COUNT];
};

// Flag indices in use (the others are reserved and stay 0).
enum KXStateFlagIndex : int {
    KXF_GLOBAL_IONO = 0,
    KXF_GLOBAL_TROPO = 1,
    KXF_REGIONAL_DATUM = 2,
    KXF_REGIONAL_IONO = 3,
    KXF_REGIONAL_TROPO = 4,
    KXF_SATTYPE_PCV = 7,
    KXF_SATTYPE_GDV = 8,
    KXF_SATTYPE_PCV_2 = 10,
    KXF_SAT_ORBIT = 12,
    KXF_SAT_CLOCK = 13,
    KXF_SAT_HR_CLOCK = 14,
    KXF_SAT_IONO = 15,
    KXF_REGION_SAT_IONO = 16,
    KXF_SAT_CODE_BIAS = 17,
    KXF_SAT_CODE_BIAS_2 = 18,
    KXF_SAT_PHASE_BIAS = 19,
    KXF_SAT_PHASE_BIAS_2 = 20,
    KXF_SAT_REF_AMBIGUITY = 21,
    KXF_SAT_PCV = 22,
    KXF_SAT_GDV = 23,
    KXF_ANT_PCV = 26,
    KXF_ANT_PCV_2 = 27,
    KXF_ANT_GDV = 28,
    KXF_ANT_CNV = 29,
    KXF_SITE_COORDINATES = 43,
    KXF_SITE_TROPO = 45,
    KXF_SITE_SAT_IONO = 46,
    KXF_SITE_IONO = 47,
    KXF_RCVTYPE_CODE_BIAS = 50,
    KXF_RCVTYPE_PHASE_BIAS_1 = 51,
    KXF_RCVTYPE_PHASE_BIAS_2 = 53,
    KXF_RCV_CLOCK = 58,
    KXF_RCV_CLOCK_3 = 59,
    KXF_RCV_REF_AMBIGUITY = 60,
    KXF_RCV_CODE_BIAS = 61,
    KXF_RCV_CODE_BIAS_3 = 62,
    KXF_RCV_PHASE_BIAS = 63,
    KXF_RCVSAT_AMBIGUITY = 64,
    KXF_RCVSAT_CODE_BIAS = 67,
    KXF_RCVSAT_PHASE_BIAS = 68,
    KXF_RCVSAT_MULTIPATH = 69,
    KXF_RCVSAT_MULTIPATH_2 = 70,
    KXF_RCV_CODE_BIAS_2 = 72,
};

// Flag index of a state type; -1 when the triple has no flag.
int KXStateFlagIndexOf(uint8_t category, uint8_t sub_category, uint8_t sub_sub_category);

// Printable names: (code, name) pairs ending with code 0 and no name.
struct KXStateName {
    uint64_t code;
    const char* name;
};
extern const KXStateName KXStateCategoryNames[];
extern const KXStateName KXStateSubCategoryNames[];
// Name of a code, or null when the table has none.
const char* KXStateCategoryName(uint64_t code);
const char* KXStateSubCategoryName(uint64_t code);
