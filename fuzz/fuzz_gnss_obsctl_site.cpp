// Fuzz target: site-information messages of an observation control. Any
// bytes give 0 or 23094 without a read past the message, and leave the
// control's site information, station name, signal biases and site-change
// record sound. Odd first bytes feed the rest as the message; even ones
// build a sound message (the whole block, or a directory of a few
// sub-records) and let the rest of the input overwrite some of its bytes,
// so that random inputs also reach the sub-records and the bias list.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnss_obsctl/obs_ctl.h"

namespace {

// One control for the whole run, freed at exit.
struct Holder {
    ObsCtl* ctl = nullptr;
    Holder() {
        if (ObsNewCtl(&ctl, nullptr, "op", "rcv", "ant", "sw", nullptr, 0, 3, OBS_API_MAGIC, OBS_API_VERSION,
                      OBS_API_MODE) != 0)
            std::abort();
        ctl->site_change = static_cast<ObsSiteChange*>(std::calloc(1, sizeof(ObsSiteChange)));
    }
    ~Holder() { ObsFreeCtl(&ctl); }
};

ObsCtl* control() {
    static Holder holder;
    return holder.ctl;
}

std::vector<uint8_t> sound_message(const ObsCtl* c, const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload;
    const uint8_t pick = size ? data[0] : 0;
    if (pick & 2) {
        payload.assign(c->site->block, c->site->block + c->site->size);
    } else {
        // A directory of up to four sub-records of the control's layout.
        const int n = 1 + (pick >> 2) % 4;
        uint32_t off = 12 + 4 * n;
        std::vector<int> recs;
        for (int i = 0; i < n; ++i) recs.push_back((pick >> 4) * 7 % OBS_SITE_REC_COUNT + i * 3 % OBS_SITE_REC_COUNT);
        uint32_t total = off;
        for (int k : recs) total += OBS_SITE_SIZES[k % OBS_SITE_REC_COUNT];
        payload.assign(total, 0);
        ObsSitePutU32(payload.data(), 8, uint32_t(n));
        for (int i = 0; i < n; ++i) {
            const int k = recs[i] % OBS_SITE_REC_COUNT;
            ObsSitePutU32(payload.data(), 12 + 4 * i, off);
            std::memcpy(payload.data() + off, c->site->block + OBS_SITE_OFFSETS[k], OBS_SITE_SIZES[k]);
            off += OBS_SITE_SIZES[k];
        }
    }
    // Edits: (16-bit position, value) pairs.
    for (size_t i = 1; i + 2 < size; i += 3) {
        const size_t at = (size_t(data[i]) << 8 | data[i + 1]) % payload.size();
        payload[at] = data[i + 2];
    }
    std::vector<uint8_t> msg(12 + payload.size());
    msg[2] = 1;
    const uint32_t len = uint32_t(payload.size());
    std::memcpy(&msg[4], &len, 4);
    std::memcpy(msg.data() + 12, payload.data(), payload.size());
    return msg;
}

void check(const ObsCtl* c) {
    if (!std::memchr(c->params.station, '\0', sizeof c->params.station)) std::abort();
    for (const auto& name : c->site_change->names)
        if (!std::memchr(name, '\0', sizeof name)) std::abort();
    if (c->site->size != 3588) std::abort();
    for (int k = 0; k < OBS_SITE_REC_COUNT; ++k)
        if (c->site->rec[k] != c->site->block + OBS_SITE_OFFSETS[k]) std::abort();
    if (c->quarter_count < 0 || c->quarter_count > 243) std::abort();
    if (c->station)
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(c->station->xyz[i]) || !std::isfinite(c->station->ell[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ObsCtl* c = control();
    int rc;
    if (data[0] & 1) {
        // A copy of exactly the input, so that a read past it is caught.
        std::vector<uint8_t> msg(data + 1, data + size);
        rc = ObsSetSiteInfoMsg(c, msg.data(), msg.size());
    } else {
        const std::vector<uint8_t> msg = sound_message(c, data + 1, size - 1);
        rc = ObsSetSiteInfoMsg(c, msg.data(), msg.size());
    }
    if (rc != 0 && rc != OBS_BAD_SITE_MSG) std::abort();
    check(c);
    return 0;
}
