// Encoding and decoding handles of the converter tests and benchmark: one
// high-rate and one low-rate satellite group of GPS, Galileo and BeiDou
// (sats satellites each, 35 by default), the message handles of ZM001 and
// ZM002, the high-rate and low-rate metadata of IOD slot 0 with a
// phase-bias block that selects every fixed signal, and the stream
// identification; the decoding handle learns the metadata from the
// encoder's ZM012.
#pragma once

#include <cstdlib>
#include <vector>

#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_svgroups.h"
#include "tesk_bits/tesk_bitbuf.h"

namespace tesk_enc_test {

constexpr int kSystems[3] = {GNSS_SYS_GPS, GNSS_SYS_GAL, GNSS_SYS_BDS};
constexpr int kSatCount = 35;
// clang-format off
constexpr int kSignals[3][3][2] = {  // (frequency, signal within the frequency)
    {{0, 0}, {1, 2}, {2, 1}},        // GPS 1C 2W 5Q
    {{0, 2}, {4, 1}, {2, 1}},        // Galileo 1C 5Q 7Q
    {{0, 0}, {1, 0}, {2, 0}},        // BeiDou 2I 6I 7I
};
// clang-format on

inline uint32_t signal_mask(int i) {
    uint32_t m = 0;
    for (const auto& s : kSignals[i]) m |= 1u << (GNSS_SIG_OFFSET[kSystems[i]][s[0]] + s[1]);
    return m;
}

inline TESK_RICE_BLOCK* rice_block(double res, uint16_t systems) {
    auto* b = static_cast<TESK_RICE_BLOCK*>(std::calloc(1, sizeof(TESK_RICE_BLOCK)));
    b->ncomp = 3;
    b->nsysgrp = 1;
    b->sysgrps = static_cast<TESK_RICE_SYSGROUP*>(std::calloc(1, sizeof(TESK_RICE_SYSGROUP)));
    b->sysgrps[0].systems = systems;
    for (int c = 0; c < 3; ++c) {
        b->resolution[c] = res;
        b->sysgrps[0].params[c] = {res, 2};
    }
    return b;
}

struct EncHandles {
    TESK_HANDLE* enc = nullptr;
    TESK_HANDLE* dec = nullptr;
    int sats = kSatCount;

    TESK_SV_MSG_HANDLE selection() const {
        TESK_SV_MSG_HANDLE e{};
        e.interval = 5;
        e.count = 1;
        e.group_mask = 1;
        for (int s : kSystems) e.sv_mask[s] = (uint64_t{1} << sats) - 1;
        return e;
    }

    // False when a step fails.
    bool build() {
        for (TESK_HANDLE** h : {&enc, &dec})
            if (tesk_handle_malloc_handle(h) || tesk_handle_malloc_meta(*h) || tesk_handle_malloc_sv_meta(*h))
                return false;
        uint16_t systems = 0;
        TESK_SVGROUP g{};
        for (int s : kSystems) {
            systems |= static_cast<uint16_t>(1u << s);
            g.counts[s] = static_cast<uint8_t>(sats);
            g.masks[s] = (uint64_t{1} << sats) - 1;
        }
        TESK_META* m = enc->meta;
        if (tesk_meta_add_lr_svgroup(m, 0, &g, nullptr) || tesk_meta_add_hr_svgroup(m, 0, &g, nullptr)) return false;
        m->groups_b_current = m->groups_b[0];
        m->groups_a_current = m->groups_a[0];
        TESK_SV_MSG_HANDLE sel = selection();
        if (tesk_handle_set_teskSvMsgHdl(enc, 1, 0, &sel)) return false;
        sel.interval = 1;
        if (tesk_handle_set_teskSvMsgHdl(enc, 0, 0, &sel)) return false;
        // ZM011 in its tag-1 layout.
        if (tesk_handle_set_teskSvMsgHdl(enc, 10, 0, &sel)) return false;
        enc->msg_handles[10]->tag = 1;
        if (tesk_meta_malloc_highrate(m, 0)) return false;
        m->highrate.slots[0]->hr_clock = rice_block(1e-4, systems);
        m->highrate.slots[0]->hr_clock->ncomp = 1;
        m->highrate.current = m->highrate.slots[0];
        if (tesk_stream_id_malloc(&enc->stream_id)) return false;
        enc->stream_id->provider_id = 7;
        enc->stream_id->stream_id = 3;
        if (tesk_meta_malloc_lowrate(m, 0)) return false;
        TESK_META_LOWRATE* lr = m->lowrate.slots[0];
        for (int s : kSystems) lr->iode_bits[s] = 8;
        lr->lr_esc = 1;
        lr->clock = rice_block(1e-4, systems);
        lr->orbit = rice_block(4e-4, systems);
        lr->orbit_rate = rice_block(1e-6, systems);
        lr->bias = static_cast<TESK_LR_BIAS*>(std::calloc(1, sizeof(TESK_LR_BIAS)));
        TESK_LR_BIAS* b = lr->bias;
        b->cb_resolution = 0.01;
        b->ncb = 1;
        b->cb = static_cast<TESK_LR_BIAS::Entry*>(std::calloc(1, sizeof(TESK_LR_BIAS::Entry)));
        for (int i = 0; i < 3; ++i) {
            b->cb[0].signals[kSystems[i]] = signal_mask(i);
            b->pb_signals[kSystems[i]] = signal_mask(i);
        }
        b->cb[0].params = {0.01, 3};
        b->pb_num = 1;
        b->pb_bits = 10;
        b->pb_gap = 10;
        b->pb_scale = 1.0 / 1024;
        b->pb_min_fixed = 1;
        b->pb_min_ratio = 0.1;
        m->lowrate.current = lr;
        for (int kind : {1, 2, 11, 25})
            if (tesk_handle_AddMetadataTagX(enc, kind, 1, 0)) return false;
        enc->msg_masks[0] = 1u << 0 | 1u << 1 | 1u << 10 | 1u << 24;
        return true;
    }

    // The decoder learns the encoder's metadata from its ZM012; bits read or a code.
    int teach_decoder() {
        std::vector<uint8_t> bytes(8192);
        BITBUF b{};
        int zero = 0;
        bitbuf_attach(bytes.data(), &zero, &zero, &b, 8192 * 8);
        const uint64_t kinds = enc->msg_masks[0];
        const int bits = tesk_meta2dataz_ZM012(enc, &kinds, &b, nullptr);
        if (bits <= 0) return bits;
        BITBUF in{};
        bitbuf_attach(bytes.data(), &zero, &zero, &in, bits);
        return tesk_meta_tag_dataz2metadata(dec, &in, nullptr, nullptr, nullptr);
    }

    void release() {
        tesk_handle_free_handle(&enc);
        tesk_handle_free_handle(&dec);
    }
};

}  // namespace tesk_enc_test
