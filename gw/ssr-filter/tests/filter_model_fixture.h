// Filters for the model setup tests: a global ionosphere record with an
// attached model object.
#pragma once

#include <gtest/gtest.h>

#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

// Gives the filter a global ionosphere record of `coefs` states with a
// type-4 model attached, enables the kind and returns the model (held by
// the record).
inline KXMDL_Model* attach_global_iono(KXFilter* f, int32_t coefs) {
    const int32_t ints[1] = {coefs};
    EXPECT_EQ(KXFilterSetGlobalIonoModelParameters(&f->model_params, 4, 0, 1, ints, 0, nullptr, nullptr), 0);
    KXMDL_Model* m = nullptr;
    EXPECT_EQ(KXMDL_NewGlobalIono(&m, 4), 0);
    KXFilterAttachModelObject(f->model_params->global_iono, m);
    f->flags->flag[KXF_GLOBAL_IONO] = 1;
    return m;
}
