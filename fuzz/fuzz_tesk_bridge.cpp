// Fuzz target: untrusted ZM002 and ZM001 bodies, read with fixed metadata,
// through the bridge of satellite corrections into a generation store, the
// completeness check, the collection and the state sets of its filter. The
// first byte picks the message and whether the rest are the message or bit
// flips applied to a valid one; the second picks the epoch. It aborts on a
// bridge result other than 0, a collection or conversion code outside the
// store's ranges, or a state set that lies outside the state vector.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../gw/tesk/tests/satmsg_setup.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/ssr_gen_collect.h"
#include "tesk/tesk_bridge_sat.h"

using namespace tesk_test;

namespace {

struct Valid {
    SatMsgSetup setup;
    std::vector<uint8_t> zm012, zm002, zm001;
};

const Valid& valid() {
    static Valid* v = [] {
        auto* x = new Valid;
        if (!x->setup.build()) std::abort();
        x->zm012 = x->setup.zm012();
        if (x->zm012.empty() || x->setup.decode_zm012(x->setup.dec, x->zm012) <= 0) std::abort();
        TLW_TESK_USE_STATES st{};
        Buf b2, b1;
        if (x->setup.write_zm002(&st, 120, &b2) <= 0) std::abort();
        TESK_SV_MSG_HANDLE sel = SatMsgSetup::selection();
        if (tesk_highrate2dataz(&st, x->setup.enc, &sel, &b1.b, 0) <= 0) std::abort();
        tesk_states_free_all(&st);
        x->zm002 = b2.data();
        x->zm001 = b1.data();
        return x;
    }();
    return *v;
}

TESK_HANDLE* fresh_decoder(bool with_lowrate) {
    return decoder_knowing(valid().zm012, with_lowrate ? &valid().zm002 : nullptr);
}

bool store_code(int rc) {
    return rc == 0 || (rc >= 22000 && rc < 23000) || (rc >= 25000 && rc < 26000) || (rc >= 27000 && rc < 28000);
}

void check_sets(const KXStates* s) {
    const int64_t n = s->n ? *s->n : 0;
    for (uint32_t j = s->pool ? s->pool->used_head : 0; j; j = s->sets[j - 1].next) {
        const KXStateSet& p = s->sets[j - 1];
        if (p.states && (p.first < 1 || p.first - 1 + p.states > n)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool highrate = data[0] & 1;
    const bool mutate = data[0] & 0x80;
    const uint32_t t = 5u * data[1];
    data += 2;
    size -= 2;
    std::vector<uint8_t> msg;
    if (mutate) {
        msg = highrate ? valid().zm001 : valid().zm002;
        for (size_t i = 0; i + 1 < size; i += 2) {
            const size_t bit = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % (msg.size() * 8);
            msg[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    } else {
        msg.assign(data, data + size);
    }
    msg.shrink_to_fit();
    TLW_TESK_USE_STATES st{};
    TESK_HANDLE* h = fresh_decoder(highrate);
    const int n = static_cast<int>(msg.size());
    const int rc = highrate ? tesk_dataz2highrate(&st, h, nullptr, msg.data(), n, nullptr, nullptr)
                            : tesk_dataz2lowrate(&st, h, nullptr, msg.data(), n, nullptr, nullptr);
    if (rc > 0) {
        GnssrSSRGenControl* c = nullptr;
        KXFilter* f = nullptr;
        if (GnssrSSRGenNewControl(&c) || KXFilterNewFilterX(&f, "fuzz", nullptr, 1)) std::abort();
        c->filter = f;
        KXStatesSetValuesOnly(f->states);
        GnssrSSRGenGroupDef d{};
        d.interval = 5;
        d.key = 1;
        for (GnssrSSRGenStateType ty :
             {GnssrSSRGenStateType{11, 3, 0, 0}, GnssrSSRGenStateType{11, 4, 0, 0}, GnssrSSRGenStateType{11, 4, 1, 0},
              GnssrSSRGenStateType{11, 5, 0, 0}, GnssrSSRGenStateType{11, 6, 0, 0}, GnssrSSRGenStateType{11, 9, 0, 0}})
            d.types[d.count++] = ty;
        uint32_t number = 0;
        int created = 0;
        if (GnssrSSRGenAddGroup(c, &d, f->flags, &number, &created) || KXFilterSetupModels(f)) std::abort();
        TLW_TESK_PB_CTL pb{};
        // The same message at two epochs, so the phase-bias integers are
        // unwrapped against a previous value as well.
        for (uint32_t when : {t, t + 5}) {
            GnssrSSRGenEpoch* e = nullptr;
            if (GnssrSSRGenNewEpoch(c, &e, 0, 2300, when) < 0) std::abort();
            GnssrSSRGenClearEpoch(e);
            const GnssrSSRGenKey k{GnssrSSRGenEpochNumber(when, 5, 0), 0, {}};
            int sum = 0;
            if (highrate) {
                sum += GnssrSSR_TESK2HrClocks(&st, e, c, &k, nullptr);
            } else {
                sum += GnssrSSR_TESK2Clocks(&st, e, c, &k, nullptr);
                sum += GnssrSSR_TESK2Orbits(&st, e, c, &k, nullptr);
                sum += GnssrSSR_TESK2Cbs(&st, e, c, &k, nullptr);
                sum += GnssrSSR_TESK2Pbs(&st, e, c, &k, nullptr, &pb.sats, 1, nullptr);
            }
            if (sum != 0) std::abort();
            uint32_t groups = 0, required = 0;
            if (!store_code(GnssrSSRGenCheckGroupsForCompleteness(c, 2300, when, &groups, &required))) std::abort();
            GnssrSSRGenMergedEpoch* m = nullptr;
            const int cr = GnssrSSRGenCollectEpoch(c, 0, nullptr, 0, nullptr, 2300, when, &m, nullptr);
            if (!store_code(cr)) std::abort();
            if (cr == 0 && m) {
                if (!store_code(GnssrSSRGenStatesFromEpoch(c, 2300, m, nullptr, nullptr, nullptr, when))) std::abort();
                check_sets(f->states);
            }
            GnssrSSRGenFreeMergedEpoch(&m);
        }
        GnssrSSR_FreePbCtl(&pb);
        GnssrSSRGenFreeControl(&c);
        KXFilterFreeFilter(&f);
    }
    tesk_states_free_all(&st);
    tesk_handle_free_handle(&h);
    return 0;
}
