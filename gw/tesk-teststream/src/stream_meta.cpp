#include "tesk_teststream/stream_meta.h"

#include <cstdlib>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_sys.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_result.h"

namespace teststream {

namespace {

constexpr int kSlots = 2;
constexpr int kLowRateInterval = 5;  // s
constexpr int kHighRateInterval = 1;
// Satellite selection of the encoder: fixed network stations and their
// ratio to the tracked ones; the fixtures' reference ambiguities pass both.
constexpr uint32_t kMinNetFixed = 3;
constexpr double kMinFixedRatio = 0.5;

// Rice block of ncomp components for the systems, one group of systems.
TESK_RICE_BLOCK* make_block(int ncomp, const double* res, uint16_t systems) {
    auto* b = static_cast<TESK_RICE_BLOCK*>(std::calloc(1, sizeof(TESK_RICE_BLOCK)));
    if (!b) return nullptr;
    b->ncomp = static_cast<uint8_t>(ncomp);
    b->nsysgrp = 1;
    b->sysgrps = static_cast<TESK_RICE_SYSGROUP*>(std::calloc(1, sizeof(TESK_RICE_SYSGROUP)));
    if (!b->sysgrps) {
        std::free(b);
        return nullptr;
    }
    b->sysgrps[0].systems = systems;
    for (int c = 0; c < ncomp; ++c) {
        b->resolution[c] = res[c];
        b->sysgrps[0].params[c] = {res[c], 2};
    }
    return b;
}

struct Layout {
    uint16_t systems = 0;
    uint64_t sats[GNSS_SYS_COUNT] = {};     // satellite slots per system
    uint32_t signals[GNSS_SYS_COUNT] = {};  // signal bits per system
    int counts[GNSS_SYS_COUNT] = {};
};

Layout layout_of(const std::vector<SatTruth>& sats) {
    Layout l;
    for (const SatTruth& s : sats) {
        if (s.sys < 0 || s.sys >= GNSS_SYS_COUNT) continue;
        const int slot = s.prn - GNSS_FIRST_PRN[s.sys];
        if (slot < 0 || slot >= 64) continue;
        l.systems |= static_cast<uint16_t>(1u << s.sys);
        l.sats[s.sys] |= uint64_t{1} << slot;
        for (int k = 0; k < s.signals && k < kMaxSignals; ++k)
            l.signals[s.sys] |= 1u << tesk_sig_bit(s.sys, s.signal[k].frq, s.signal[k].sig);
    }
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        l.counts[s] = l.sats[s] ? 64 - __builtin_clzll(l.sats[s]) : 0;  // slots up to the highest
    return l;
}

int fill_slot(TESK_HANDLE* h, const Layout& l, int slot) {
    TESK_META* m = h->meta;
    TESK_SVGROUP g{};
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        g.counts[s] = static_cast<uint8_t>(l.counts[s]);
        g.masks[s] = l.sats[s];
    }
    int rc = tesk_meta_add_lr_svgroup(m, slot, &g, nullptr);
    if (rc == 0) rc = tesk_meta_add_hr_svgroup(m, slot, &g, nullptr);
    if (rc == 0) rc = tesk_meta_malloc_lowrate(m, slot);
    if (rc != 0) return rc;
    TESK_META_LOWRATE* lr = m->lowrate.slots[slot];
    lr->iod = static_cast<uint8_t>(slot);
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) lr->iode_bits[s] = 8;
    lr->lr_esc = 1;
    const double clk[3] = {1e-4, 1e-5, 1e-6}, orb[3] = {1e-4, 4e-4, 4e-4}, rate[3] = {1e-6, 1e-6, 1e-6};
    lr->clock = make_block(3, clk, l.systems);
    lr->orbit = make_block(3, orb, l.systems);
    lr->orbit_rate = make_block(3, rate, l.systems);
    lr->bias = static_cast<TESK_LR_BIAS*>(std::calloc(1, sizeof(TESK_LR_BIAS)));
    if (!lr->clock || !lr->orbit || !lr->orbit_rate || !lr->bias) return TESK_ERR_NO_MEMORY;
    TESK_LR_BIAS* b = lr->bias;
    b->cb_resolution = 0.01;
    b->ncb = 1;
    b->cb = static_cast<TESK_LR_BIAS::Entry*>(std::calloc(1, sizeof(TESK_LR_BIAS::Entry)));
    if (!b->cb) return TESK_ERR_NO_MEMORY;
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) {
        b->cb[0].signals[s] = l.signals[s];
        b->pb_signals[s] = l.signals[s];
    }
    b->cb[0].params = {0.01, 3};
    b->pb_num = 1;
    b->pb_bits = 10;
    b->pb_gap = 10;
    b->pb_scale = 1.0 / 1024;
    b->pb_min_fixed = kMinNetFixed;
    b->pb_min_ratio = kMinFixedRatio;
    rc = tesk_meta_malloc_highrate(m, slot);
    if (rc != 0) return rc;
    m->highrate.slots[slot]->iod = static_cast<uint8_t>(slot);
    const double hr[1] = {1e-4};
    m->highrate.slots[slot]->hr_clock = make_block(1, hr, l.systems);
    if (!m->highrate.slots[slot]->hr_clock) return TESK_ERR_NO_MEMORY;
    for (int kind : {1, 2, 11, 25})
        if ((rc = tesk_handle_AddMetadataTagX(h, kind, 1, slot)) != 0) return rc;
    h->msg_masks[slot] = 1u << 0 | 1u << 1 | 1u << 10 | 1u << 24;
    return 0;
}

}  // namespace

int make_satellite_metadata(TESK_HANDLE** h, const std::vector<SatTruth>& sats) {
    int rc = tesk_handle_malloc_handle(h);
    if (rc == 0) rc = tesk_handle_malloc_meta(*h);
    if (rc == 0) rc = tesk_handle_malloc_sv_meta(*h);
    const Layout l = layout_of(sats);
    for (int slot = 0; slot < kSlots && rc == 0; ++slot) rc = fill_slot(*h, l, slot);
    // One message handle each for ZM001 and ZM002: every satellite of group 1.
    for (int k = 0; k < 2 && rc == 0; ++k) {
        TESK_SV_MSG_HANDLE e{};
        e.interval = k == 0 ? kHighRateInterval : kLowRateInterval;
        e.count = 1;
        e.group_mask = 1;
        for (int s = 0; s < GNSS_SYS_COUNT; ++s) e.sv_mask[s] = l.sats[s];
        rc = tesk_handle_set_teskSvMsgHdl(*h, k, 0, &e);
    }
    if (rc == 0) rc = select_metadata_iod(*h, 0);
    if (rc != 0) tesk_handle_free_handle(h);
    return rc;
}

int select_metadata_iod(TESK_HANDLE* h, int iod) {
    if (!h || !h->meta || iod < 0 || iod >= kSlots) return TESK_ERR_META_IOD;
    h->meta->iod = static_cast<uint8_t>(iod);
    const int rc = tesk_meta_select_iod(h);
    if (rc != 0) return rc;
    // The satellite groups of the slot are the message handles' groups.
    h->meta->groups_b_current = h->meta->groups_b[iod];
    h->meta->groups_a_current = h->meta->groups_a[iod];
    h->stream_iod = static_cast<uint8_t>(iod);
    return 0;
}

std::vector<uint8_t> write_zm012(TESK_HANDLE* h) {
    std::vector<uint8_t> bytes(8192, 0);
    BITBUF b{};
    int zero = 0;
    bitbuf_attach(bytes.data(), &zero, &zero, &b, static_cast<int>(bytes.size()) * 8);
    const uint64_t kinds = 1u << 0 | 1u << 1 | 1u << 10 | 1u << 24;
    if (tesk_meta2dataz_ZM012(h, &kinds, &b, nullptr) <= 0) return {};
    bitbuf_update_used(&b);
    bytes.resize(static_cast<std::size_t>((b.used + 7) / 8));
    return bytes;
}

}  // namespace teststream
