// Model-parameter records: serialised form, the holder and its setters, the
// dispatcher of serialised records, state flags and the ownership of the
// models attached to records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

namespace {

std::vector<uint8_t> serialize(const KXFIntFloatModel* r) {
    uint8_t* buf = nullptr;
    EXPECT_EQ(KXFilterSerializeIntFloatModel(r, &buf), 0);
    std::vector<uint8_t> out(buf, buf + DynArrCount(buf));
    DynArrFreeT(&buf);
    return out;
}

// Serialised record of a key with the given vectors.
std::vector<uint8_t> record_bytes(uint8_t cat, uint8_t sub, uint8_t subsub, uint8_t type,
                                  const std::vector<int32_t>& ints, const std::vector<double>& dbls) {
    KXFIntFloatModel* r = nullptr;
    EXPECT_EQ(KXFilterNewIntFloatModel(&r, cat, sub, subsub, 0, type, 7, int(ints.size()), ints.data(),
                                       int(dbls.size()), dbls.data(), nullptr),
              0);
    std::vector<uint8_t> out = serialize(r);
    KXFilterFreeIntFloatModel(&r);
    return out;
}

TEST(IntFloatRecords, SerialisedLayout) {
    KXFIntFloatModel* r = nullptr;
    ASSERT_EQ(KXFilterNewIntFloatModel(&r, 3, 2, 0, 0, 4, 9, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(r->ints, nullptr);
    EXPECT_EQ(r->dbls, nullptr);
    std::vector<uint8_t> s = serialize(r);
    EXPECT_EQ(s, (std::vector<uint8_t>{3, 2, 0, 0, 4, 9, 0, 0, 0, 0, 0, 0}));

    const int32_t ints[2] = {-2, 0x01020304};
    const double dbl = 450.25;
    ASSERT_EQ(KXFilterNewIntFloatModel(&r, 11, 4, 1, 0, 2, 0, 2, ints, 1, &dbl, nullptr), 0);
    s = serialize(r);
    ASSERT_EQ(s.size(), 28u);
    EXPECT_EQ(KXFilterIntFloatModelSize(2, 1), 28u);
    EXPECT_EQ(s[10], 2);
    EXPECT_EQ(s[11], 1);
    // clang-format off
    const uint8_t int_bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01};
    // clang-format on
    EXPECT_EQ(std::memcmp(s.data() + 12, int_bytes, 8), 0);
    double back = 0;
    std::memcpy(&back, s.data() + 20, 8);
    EXPECT_EQ(back, 450.25);

    // A fixed buffer too small for the record is refused and left as it was.
    void* fixed = nullptr;
    ASSERT_EQ(DynArrNewFixed(&fixed, 1, 20), 0);
    auto* fb = static_cast<uint8_t*>(fixed);
    EXPECT_EQ(KXFilterSerializeIntFloatModel(r, &fb), KXFILTER_NO_MEMORY);
    DynArrFreeT(&fb);
    KXFilterFreeIntFloatModel(&r);
    EXPECT_EQ(r, nullptr);
    KXFilterFreeIntFloatModel(&r);
}

TEST(IntFloatRecords, RefusesCountsItCannotHold) {
    const int32_t ints[1] = {1};
    KXFIntFloatModel* r = nullptr;
    struct Case {
        int nint;
        const int32_t* iv;
        int ndbl;
    };
    // clang-format off
    const Case cases[] = {
        {256, ints,    0},  // beyond the byte count
        {-1,  ints,    0},
        {1,   nullptr, 0},  // a count without its vector
        {0,   nullptr, 3},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(KXFilterNewIntFloatModel(&r, 2, 1, 0, 0, 4, 0, c.nint, c.iv, c.ndbl, nullptr, nullptr),
                  KXFILTER_BAD_MODEL_RECORD)
            << c.nint << " " << c.ndbl;
        EXPECT_EQ(r, nullptr);
    }
}

TEST(ModelHolder, CreationSettersAndSlots) {
    KXFilterModelParameters* p = nullptr;
    ASSERT_EQ(KXFilterNewModelParametersX(&p, 1), 0);
    EXPECT_EQ(p->lock, nullptr);
    const int32_t iv[3] = {1, 2, 3};
    const double dv[1] = {4.5};
    ASSERT_EQ(KXFilterSetSatOrbitModelParameters(&p, 5, 6, 3, iv, 1, dv, nullptr), 0);
    ASSERT_NE(p->sat, nullptr);
    for (int i = 0; i < KXF_SATMODEL_COUNT; ++i) EXPECT_EQ(p->sat[i] != nullptr, i == KXF_SATMODEL_ORBIT) << i;
    const KXFIntFloatModel* r = p->sat[KXF_SATMODEL_ORBIT];
    EXPECT_EQ(r->category, 11);
    EXPECT_EQ(r->sub_category, 3);
    EXPECT_EQ(r->model_type, 5);
    EXPECT_EQ(r->model_byte, 6);
    EXPECT_EQ(r->ints[2], 3);
    EXPECT_EQ(r->dbls[0], 4.5);

    // A second creation keeps the holder and its records.
    KXFilterModelParameters* same = p;
    ASSERT_EQ(KXFilterNewModelParametersX(&p, 0), 0);
    EXPECT_EQ(p, same);
    EXPECT_EQ(p->sat[KXF_SATMODEL_ORBIT], r);

    // Every setter counts a change and replaces the previous record.
    const uint32_t before = p->changes;
    ASSERT_EQ(KXFilterSetSiteTropoModelParameters(&p, 1, 0, 3, iv, 0, nullptr, nullptr), 0);
    ASSERT_EQ(KXFilterSetSiteTropoModelParameters(&p, 3, 0, 2, iv, 0, nullptr, nullptr), 0);
    EXPECT_EQ(p->changes, before + 2);
    EXPECT_EQ(p->site_tropo->model_type, 3);
    EXPECT_EQ(p->site_tropo->int_count, 2);
    EXPECT_EQ(KXFilterSetGlobalTropoModelParameters(&p, 0, 0, 300, iv, 0, nullptr, nullptr), KXFILTER_BAD_MODEL_RECORD);
    EXPECT_EQ(p->global_tropo, nullptr);
    EXPECT_EQ(KXFilterFreeModelParameters(&p), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(KXFilterFreeModelParameters(&p), 0);

    // A setter on an empty handle makes a locked holder.
    ASSERT_EQ(KXFilterSetGlobalTropoModelParameters(&p, 1, 0, 0, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->lock, nullptr);
    EXPECT_EQ(p->sat, nullptr);
    KXFilterFreeModelParameters(&p);
}

// Where the dispatcher stores a serialised record of each key.
TEST(ModelDispatcher, StoresEveryKindInItsSlot) {
    using SlotFn = KXFIntFloatModel* (*)(const KXFilterModelParameters*);
    struct Case {
        uint8_t cat, sub, subsub;
        SlotFn slot;
        uint8_t stored_subsub;
    };
    // clang-format off
    const Case cases[] = {
        { 2,  2, 5, [](const KXFilterModelParameters* p) { return p->global_tropo; }, 0},
        {11,  3, 0, [](const KXFilterModelParameters* p) { return p->sat[KXF_SATMODEL_ORBIT]; }, 0},
        {11,  4, 0, [](const KXFilterModelParameters* p) { return p->sat[KXF_SATMODEL_CLOCK]; }, 0},
        {11,  4, 1, [](const KXFilterModelParameters* p) { return p->sat[KXF_SATMODEL_HR_CLOCK]; }, 1},
        {11,  5, 3, [](const KXFilterModelParameters* p) { return p->sat[KXF_SATMODEL_CODE_BIAS]; }, 0},
        {11,  6, 0, [](const KXFilterModelParameters* p) { return p->sat[KXF_SATMODEL_PHASE_BIAS]; }, 0},
        {11, 15, 0, [](const KXFilterModelParameters* p) { return p->sat[KXF_SATMODEL_CNO_BIAS]; }, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        KXFilterModelParameters* p = nullptr;
        const std::vector<uint8_t> rec = record_bytes(c.cat, c.sub, c.subsub, 3, {10, -20}, {0.5});
        ASSERT_EQ(KXFilterSetModelParameters(&p, nullptr, rec.data(), rec.size()), 0);
        const KXFIntFloatModel* r = c.slot(p);
        ASSERT_NE(r, nullptr) << int(c.cat) << "," << int(c.sub);
        EXPECT_EQ(r->sub_sub_category, c.stored_subsub);
        EXPECT_EQ(r->model_type, 3);
        EXPECT_EQ(r->model_byte, 7);
        ASSERT_EQ(r->int_count, 2);
        EXPECT_EQ(r->ints[1], -20);
        ASSERT_EQ(r->dbl_count, 1);
        EXPECT_EQ(r->dbls[0], 0.5);
        EXPECT_EQ(r->model, nullptr);
        EXPECT_EQ(p->changes, 1u);
        KXFilterFreeModelParameters(&p);
    }

    // Keys it does not know, and a clock of another sub-sub-category: 0, nothing stored.
    for (const auto& key : {std::vector<uint8_t>{11, 4, 2}, {16, 7, 0}, {3, 1, 0}, {0, 0, 0}}) {
        KXFilterModelParameters* p = nullptr;
        const std::vector<uint8_t> rec = record_bytes(key[0], key[1], key[2], 1, {1}, {});
        EXPECT_EQ(KXFilterSetModelParameters(&p, nullptr, rec.data(), rec.size()), 0);
        EXPECT_EQ(p, nullptr);
    }
}

// A record cut at any byte is refused without reading past it; the holder
// is not touched.
TEST(ModelDispatcher, TruncatedRecordsFailCleanly) {
    const std::vector<uint8_t> full = record_bytes(11, 4, 0, 2, {1, 2, 3}, {1.5, 2.5});
    for (size_t len = 0; len < full.size(); ++len) {
        // A copy of exactly len bytes, so the sanitizer sees any read beyond.
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(len));
        KXFilterModelParameters* p = nullptr;
        EXPECT_EQ(KXFilterSetModelParameters(&p, nullptr, len ? cut.data() : nullptr, len), KXFILTER_BAD_MODEL_RECORD)
            << len;
        EXPECT_EQ(p, nullptr);
    }
    KXFilterModelParameters* p = nullptr;
    ASSERT_EQ(KXFilterSetModelParameters(&p, nullptr, full.data(), full.size()), 0);
    EXPECT_NE(p->sat[KXF_SATMODEL_CLOCK], nullptr);
    KXFilterFreeModelParameters(&p);
}

TEST(ModelDispatcher, StateFlagsFromRecords) {
    KXFilter* f = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&f, "flags", nullptr, 1), 0);
    struct Case {
        uint8_t cat, sub, subsub;
        int flag;
    };
    // clang-format off
    const Case cases[] = {
        { 2,  1, 0, KXF_GLOBAL_IONO},    { 2,  2, 0, KXF_GLOBAL_TROPO},   { 3,  1, 0, KXF_REGIONAL_IONO},
        { 3,  2, 0, KXF_REGIONAL_TROPO}, { 3, 14, 0, KXF_REGIONAL_DATUM}, {11,  1, 0, KXF_SAT_IONO},
        {11,  3, 0, KXF_SAT_ORBIT},      {11,  4, 0, KXF_SAT_CLOCK},      {11,  4, 1, KXF_SAT_HR_CLOCK},
        {11,  5, 0, KXF_SAT_CODE_BIAS},  {11,  6, 0, KXF_SAT_PHASE_BIAS}, {11,  7, 0, KXF_SAT_PCV},
        {11,  8, 0, KXF_SAT_GDV},        {11,  9, 0, KXF_SAT_REF_AMBIGUITY}, {12, 1, 0, KXF_REGION_SAT_IONO},
        {11,  4, 2, -1},                 {15,  2, 0, -1},
    };
    // clang-format on
    for (const Case& c : cases) {
        *f->flags = KXFilterStateFlags{};
        const std::vector<uint8_t> rec = record_bytes(c.cat, c.sub, c.subsub, 0, {}, {});
        EXPECT_EQ(KXFilterSetStateFlagFromModel(f, rec.data(), rec.size()), 0);
        for (int i = 0; i < KX_STATE_FLAG_COUNT; ++i)
            EXPECT_EQ(f->flags->flag[i], i == c.flag ? 1 : 0) << int(c.cat) << "," << int(c.sub) << " flag " << i;
    }
    KXFilterFreeFilter(&f);
}

// The model a conversion attaches belongs to the record; a descriptor that
// shares it keeps it alive past the record, and a caller's object given at
// creation is never released.
TEST(ModelOwnership, SharedModelsOutliveTheirRecords) {
    KXFilter* f = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&f, "own", nullptr, 1), 0);
    ASSERT_EQ(KXFilterNewModelParametersX(&f->model_params, 1), 0);
    const int32_t iv[4] = {1, 1, 15, 15};
    const double dv[2] = {50400.0, 450.0};
    ASSERT_EQ(KXFilterSetGlobalIonoModelParameters(&f->model_params, 4, 0, 4, iv, 2, dv, nullptr), 0);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToGlobalIono(f->model_params->global_iono), 0);
    KXMDL_Model* held = KXFilterShareModelObject(f->model_params->global_iono);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->refs.load(), 2u);

    // The record is replaced by the dispatcher: its model goes with it, the
    // descriptor's reference keeps the object.
    const std::vector<uint8_t> rec = record_bytes(2, 1, 0, 4, {25, 1, 4, 4}, {3600.0, 350.0});
    ASSERT_EQ(KXFilterSetModelParameters(&f->model_params, nullptr, rec.data(), rec.size()), 0);
    KXMDL_Model* fresh = KXFilterModelObject(f->model_params->global_iono);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, held);
    EXPECT_EQ(held->refs.load(), 1u);
    ASSERT_NE(KXMDL_GlobalIonoOf(held), nullptr);
    EXPECT_EQ(KXMDL_GlobalIonoOf(held)->coef_count, 256u);
    EXPECT_EQ(KXMDL_GlobalIonoOf(fresh)->coef_count, 25u);

    // The filter with its holder goes; the shared object stays usable.
    KXFilterFreeFilter(&f);
    EXPECT_EQ(KXMDL_GlobalIonoOf(held)->layers[0]->degree, 15u);
    KXMDL_Release(&held);
    EXPECT_EQ(held, nullptr);

    // A caller's object is only forgotten: by replacement, by a conversion,
    // and by freeing the holder (a release would be a double free below).
    auto* mine = static_cast<int*>(std::malloc(sizeof(int)));
    *mine = 42;
    KXFilterModelParameters* p = nullptr;
    const int32_t site[4] = {0, 1, 1, 5};
    ASSERT_EQ(KXFilterSetSiteTropoModelParameters(&p, 1, 0, 4, site, 0, nullptr, mine), 0);
    EXPECT_EQ(p->site_tropo->model, mine);
    EXPECT_EQ(p->site_tropo->model_owned, 0);
    EXPECT_EQ(KXFilterModelObject(p->site_tropo), nullptr);
    EXPECT_EQ(KXFilterShareModelObject(p->site_tropo), nullptr);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToSiteTropo(p->site_tropo), 0);
    EXPECT_NE(p->site_tropo->model, mine);
    EXPECT_EQ(p->site_tropo->model_owned, 1);
    ASSERT_EQ(KXFilterSetRegionalDatumModelParameters(&p, 1, 0, 4, site, 0, nullptr, mine), 0);
    ASSERT_EQ(KXFilterSetGlobalIonoModelParameters(&p, 4, 0, 4, iv, 2, dv, mine), 0);
    KXFilterFreeModelParameters(&p);
    EXPECT_EQ(*mine, 42);
    std::free(mine);
}

}  // namespace
