// Lookup of the model functions by name. The time updates and design rows
// themselves live with their models; until a kind's functions are built its
// entries stay null.
#include "ssr_filter/kx_model_rows.h"

KXModelPairFuncs KXModelPairOf(KXModelPair pair) {
    switch (pair) {
        default: return KXModelPairFuncs{nullptr, nullptr};
    }
}

KXModelRowFuncs KXModelRowOf(KXModelRow row) {
    switch (row) {
        default: return KXModelRowFuncs{nullptr, nullptr};
    }
}
