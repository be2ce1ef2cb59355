// Fuzz target: serialised model-parameter records on untrusted bytes through
// the dispatcher, which stores them in a holder and builds their models.
// The first byte picks the kind (and, when its high bit is set, a model type
// the kind knows) so that random inputs reach every conversion; the rest is
// the record, given with its exact length. A stored record must serialise
// back to the vectors it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_base/gnss_dynarr_ops.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

namespace {

struct Kind {
    uint8_t category;
    uint8_t sub_category;
    uint8_t sub_sub_category;
    uint8_t types[4];  // model types its conversion builds
};

// clang-format off
constexpr Kind kKinds[] = {
    { 2,  1, 0, {4, 4, 3, 4}},  { 2,  2, 0, {0, 1, 2, 3}},  { 3,  2, 0, {2, 3, 4, 5}},
    { 3, 14, 0, {1, 1, 0, 2}},  {11,  1, 0, {1, 1, 2, 0}},  {11,  3, 0, {0, 1, 2, 3}},
    {11,  4, 0, {0, 1, 2, 3}},  {11,  4, 1, {0, 1, 2, 3}},  {11,  4, 2, {0, 1, 2, 3}},
    {11,  5, 0, {0, 1, 2, 3}},  {11,  6, 0, {0, 1, 2, 3}},  {11, 15, 0, {0, 1, 2, 3}},
    {12,  1, 0, {6, 7, 8, 9}},  {15,  2, 0, {0, 1, 6, 4}},  {16,  7, 0, {0, 1, 2, 3}},
};
// clang-format on

// Every record of the holder, for the round-trip check.
std::vector<const KXFIntFloatModel*> records_of(const KXFilterModelParameters* p) {
    std::vector<const KXFIntFloatModel*> out = {p->global_iono, p->global_tropo, p->regional_tropo, p->site_tropo,
                                                p->regional_datum};
    if (p->sat)
        for (int i = 0; i < KXF_SATMODEL_COUNT; ++i) out.push_back(p->sat[i]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    std::vector<uint8_t> rec(data + 1, data + size);  // exactly the record's bytes
    if (rec.size() >= 5) {
        const Kind& k = kKinds[pick % (sizeof kKinds / sizeof kKinds[0])];
        rec[0] = k.category;
        rec[1] = k.sub_category;
        rec[2] = k.sub_sub_category;
        if (pick & 0x80) rec[4] = k.types[(pick >> 5) & 3];
    }

    KXFilterModelParameters* p = nullptr;
    const int rc = KXFilterSetModelParameters(&p, nullptr, rec.empty() ? nullptr : rec.data(), rec.size());
    if (rc == KXFILTER_BAD_MODEL_RECORD && p) std::abort();  // a refused record must not be stored
    if (p) {
        for (const KXFIntFloatModel* r : records_of(p)) {
            if (!r) continue;
            uint8_t* buf = nullptr;
            if (KXFilterSerializeIntFloatModel(r, &buf) != 0) std::abort();
            const size_t n = DynArrCount(buf);
            if (n > rec.size() || std::memcmp(buf + 10, rec.data() + 10, n - 10) != 0 || buf[4] != rec[4]) std::abort();
            DynArrFreeT(&buf);
            // The mapping table of a built site model answers at any angle.
            if (const KXMDL_SiteTropo* s = KXMDL_SiteTropoOf(KXFilterModelObject(r))) {
                double v[3];
                for (double z : {0.0, 0.7, 1.5707963267948966, 3.0, -1.0})
                    if (s->mapping && KXMDL_EvalSiteTropoMapping(s->mapping, v, z) != 0) std::abort();
            }
        }
        KXFilterFreeModelParameters(&p);
    }
    return 0;
}
