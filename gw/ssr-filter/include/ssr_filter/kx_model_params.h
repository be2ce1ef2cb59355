// Model-parameter records: the neutral form of SSR model metadata between the
// TESK codec and the filter (a state-type key, a model type, an integer and a
// double vector), their serialised byte form, and the filter's holder with
// one record per model kind.
//
// Ownership: a record owns its two vectors. Its model object is either a
// caller's pointer given at creation (never released here) or a KXMDL_ model
// that a conversion built and attached; the record holds one reference to
// such a model and drops it when the model is replaced or the record freed.
// Whoever keeps the model beyond the record (descriptors, state sets,
// snapshots) takes its own reference with KXFilterShareModelObject.
//
// Results: 0 or a 25xxx code (or the system layer's lock codes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssr_filter/kx_filter.h"

enum : int {
    // Counts outside 0..255, a missing vector for a non-zero count, or a
    // serialised record shorter than its header and counts say.
    KXFILTER_BAD_MODEL_RECORD = 25041,
};

struct KXMDL_Model;

struct KXFIntFloatModel {
    uint8_t category;
    uint8_t sub_category;
    uint8_t sub_sub_category;
    uint8_t spare;
    uint8_t model_type;
    uint8_t model_byte;  // sub-variant of the model type, carried unchanged
    uint8_t reserved[4];
    uint8_t int_count;
    uint8_t dbl_count;
    int32_t* ints;  // owned, null when int_count is 0
    double* dbls;   // owned, null when dbl_count is 0
    void* model;    // the caller's object, or the attached KXMDL_Model when model_owned
    uint8_t model_owned;
};

// Serialised record: the 12 header bytes of the record, then the integers
// (int32) and the doubles (binary64), little-endian, unaligned.
constexpr size_t KXF_INTFLOAT_HEADER_BYTES = 12;
inline size_t KXFilterIntFloatModelSize(int int_count, int dbl_count) {
    return KXF_INTFLOAT_HEADER_BYTES + 4 * size_t(int_count) + 8 * size_t(dbl_count);
}

// Frees an existing record at *rec, then makes a new one with copies of the
// vectors and the caller's model pointer (not owned). 0 or 25002 (the handle
// is then null), 25041.
int KXFilterNewIntFloatModel(KXFIntFloatModel** rec, uint8_t category, uint8_t sub_category, uint8_t sub_sub_category,
                             uint8_t spare, uint8_t model_type, uint8_t model_byte, int int_count, const int32_t* ints,
                             int dbl_count, const double* dbls, void* model);
// Frees the vectors, drops the record's reference to an attached model (a
// caller's object is left alone), frees the record and nulls the handle.
void KXFilterFreeIntFloatModel(KXFIntFloatModel** rec);
// Writes the serialised record into the DynArr of bytes at *buf (created when
// null, grown unless fixed) and sets its count to the length. 25002.
int KXFilterSerializeIntFloatModel(const KXFIntFloatModel* rec, uint8_t** buf);
// Attaches a model object built for the record: drops the reference of a
// previously attached model (a caller's object is only forgotten) and takes
// over the caller's reference to m (which may be null).
void KXFilterAttachModelObject(KXFIntFloatModel* rec, KXMDL_Model* m);
// The attached model with one more reference for the caller (released with
// KXMDL_Release), or null when the record carries no attached model.
KXMDL_Model* KXFilterShareModelObject(const KXFIntFloatModel* rec);
// The attached model (no reference taken), or null.
KXMDL_Model* KXFilterModelObject(const KXFIntFloatModel* rec);

enum KXFilterSatModelSlot : int {
    KXF_SATMODEL_CLOCK = 0,        // 11, 4, 0
    KXF_SATMODEL_HR_CLOCK = 1,     // 11, 4, 1
    KXF_SATMODEL_ORBIT = 2,        // 11, 3, 0
    KXF_SATMODEL_CODE_BIAS = 3,    // 11, 5, 0
    KXF_SATMODEL_PHASE_BIAS = 4,   // 11, 6, 0
    KXF_SATMODEL_CNO_BIAS = 5,     // 11, 15, 0
    KXF_SATMODEL_IONO = 6,         // 11, 1, 0
    KXF_SATMODEL_REGION_IONO = 7,  // 12, 1, 0
    KXF_SATMODEL_COUNT = 8,
};

// The filter's current record of every model kind; all records are owned.
struct KXFilterModelParameters {
    TLWHandle* lock;  // null when made without a lock
    uint32_t changes;
    KXFIntFloatModel** sat;            // KXF_SATMODEL_COUNT slots, made by the first satellite setter
    KXFIntFloatModel* global_iono;     // 2, 1, 0
    KXFIntFloatModel* global_tropo;    // 2, 2, 0
    KXFIntFloatModel* regional_tropo;  // 3, 2, 0
    KXFIntFloatModel* site_tropo;      // 15, 2, 0
    KXFIntFloatModel* regional_datum;  // 3, 14, 0
    KXFIntFloatModel* ant_gdv;         // 16, 8, 0
    KXFIntFloatModel* ant_pcv;         // 16, 7, 0
    KXFIntFloatModel* ant_pcv_2;       // 16, 7, 1
    KXFIntFloatModel* ant_cnv;         // 16, 17, 0
    KXFIntFloatModel** sat_type;       // 4 slots: 5, 8, 0; 5, 7, 0; 5, 7, 1; one more
    KXFIntFloatModel* site_iono;       // 15, 1, 0
    KXFIntFloatModel* site_sat_iono;   // 20, 1, x
};

// A holder already at *p is kept (0). Otherwise a new empty holder with a
// write lock unless no_lock. 25002 or the lock's code.
int KXFilterNewModelParametersX(KXFilterModelParameters** p, int no_lock);
int KXFilterNewModelParameters(KXFilterModelParameters** p);

// Setters: create the holder (with a lock) when *p is null, then replace the
// kind's record under the holder's write lock. The model object is the
// caller's (not owned). 0, 25002, 25041 or the holder creation's code.
int KXFilterSetGlobalIonoModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                         int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                         void* model);
int KXFilterSetGlobalTropoModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                          int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                          void* model);
int KXFilterSetRegionalTropoModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                            int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                            void* model);
int KXFilterSetRegionalDatumModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                            int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                            void* model);
int KXFilterSetSiteTropoModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                        int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                        void* model);
int KXFilterSetSatClockModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                       int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                       void* model);
int KXFilterSetSatHrClockModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                         int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                         void* model);
int KXFilterSetSatOrbitModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                       int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                       void* model);
int KXFilterSetSatCodeBiasModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                          int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                          void* model);
int KXFilterSetSatPhaseBiasModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                           int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                           void* model);
int KXFilterSetSatCnoBiasModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                         int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                         void* model);
int KXFilterSetSatGlobalIonoModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                            int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                            void* model);
int KXFilterSetSatRegionalIonoModelParameters(KXFilterModelParameters** p, uint8_t model_type, uint8_t model_byte,
                                              int int_count, const int32_t* ints, int dbl_count, const double* dbls,
                                              void* model);

// Stores a serialised record of len bytes with the setter of its kind and,
// for the kinds with a model conversion, rebuilds the record's model object.
// The second argument is not used. 0 for a kind it does not know; 25041 for
// a record shorter than its counts; the setter's or the conversion's code.
int KXFilterSetModelParameters(KXFilterModelParameters** p, void* unused, const uint8_t* rec, size_t len);
// Sets the state-type flag of a serialised record's kind; always 0.
int KXFilterSetStateFlagFromModel(KXFilter* f, const uint8_t* rec, size_t len);
