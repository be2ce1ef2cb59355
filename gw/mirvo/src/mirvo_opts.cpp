// The option object: defaults, deep copy and the mode selector.
#include "mirvo/mirvo_opts.h"

#include <algorithm>
#include <cstring>

namespace mirvo {

namespace {

std::unique_ptr<KXMVO_Options> zero_block() {
    auto block = std::make_unique<KXMVO_Options>();
    std::memset(block.get(), 0, sizeof(KXMVO_Options));
    return block;
}

}  // namespace

bool MirvoOptsBase::IsSystemDisabled(int gnss) const {
    switch (gnss) {
        case 0: return disGps != 0;
        case 1: return disGlo != 0;
        case 2: return disGal != 0;
        case 3: return disSbas != 0;
        case 4: return disQzs != 0;
        case 5: return disBds != 0;
        case 6: return disNavic != 0;
        default: return true;
    }
}

MirvoOpts::MirvoOpts() : kxmvoOptions(zero_block()) {
    KXMVO_Options* o = kxmvoOptions.get();
    KXMVOInitOptions(o);
    // The service's own limits: nearest stations within 500 km and at most the
    // station distance; predictions at least as long as the SSR age limit.
    o->tropo_max_nearest_dist = std::min(500000.0, o->tropo_max_dist);
    o->iono_max_nearest_dist = std::min(500000.0, o->iono_max_dist);
    o->max_prediction = std::max(maxa, o->max_prediction);
}

MirvoOpts::MirvoOpts(const MirvoOpts& other) : MirvoOptsPublicApi(), MirvoOptsBase(), kxmvoOptions(zero_block()) {
    *this = other;
}

MirvoOpts& MirvoOpts::operator=(const MirvoOpts& other) {
    if (this == &other) return *this;
    static_cast<MirvoOptsBase&>(*this) = other;
    if (!kxmvoOptions) kxmvoOptions = zero_block();
    *kxmvoOptions = *other.kxmvoOptions;
    return *this;
}

MirvoOpts::~MirvoOpts() = default;

int MirvoOpts::SetDebugMask(int mask) {
    const int previous = debugMask;
    debugMask = mask;
    return previous;
}

int MirvoOpts::SetRfixPos(const double* llh) {
    if (!llh) return -1;
    std::copy(llh, llh + 3, rfixPos);
    return 0;
}

int MirvoOpts::SetMaxPrediction(double v) {
    kxmvoOptions->max_prediction = v;
    maxa = v;
    return 0;
}

int MirvoOpts::SetProviderMode(int mode) { return -(mode & 0xFF); }

int MirvoOpts::SetMode(const char* name) {
    if (!name) return -1;
    const std::string n = name;
    if (n.empty() || n == "GENERIC") {
        SetProviderMode(0);  // switches a provider mode off where one exists
        modeName = n;
        return 0;
    }
    if (n == "HALDRIC_NET" || n == "ZEPHRA") {
        const int r = SetProviderMode(1);
        if (r != 0) return r;
        modeName = n;
        return 0;
    }
    return -10;
}

}  // namespace mirvo
