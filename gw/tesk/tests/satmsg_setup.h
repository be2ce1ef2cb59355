// Handles of the satellite message tests, benchmarks and fuzz target: an
// encoder handle with one low-rate and one high-rate satellite group, the
// message handles of ZM001 and ZM002, and the low-rate, high-rate and quality
// metadata of IOD slot 0; a decoder handle that learns them from ZM012.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_msghandle.h"
#include "tesk/tesk_poly.h"
#include "tesk/tesk_qix.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_svgroups.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_result.h"

namespace tesk_test {

// Systems and satellites of the tests: 35 satellites each of GPS, GLONASS,
// Galileo and BeiDou; three signals per system.
constexpr int kSys[4] = {GNSS_SYS_GPS, GNSS_SYS_GLO, GNSS_SYS_GAL, GNSS_SYS_BDS};
constexpr int kSats = 35;
// clang-format off
constexpr int kSigs[4][3][2] = {  // (frequency, signal within the frequency)
    {{0, 0}, {1, 2}, {2, 1}},     // GPS 1C 2W 5Q
    {{0, 0}, {0, 1}, {1, 0}},     // GLONASS 1C 1P 2C
    {{0, 2}, {4, 1}, {2, 1}},     // Galileo 1C 5Q 7Q
    {{0, 0}, {1, 0}, {2, 0}},     // BeiDou 2I 6I 7I
};
// clang-format on

inline int sig_bit(int i, int j) { return tesk_sig_bit(kSys[i], kSigs[i][j][0], kSigs[i][j][1]); }

inline uint32_t all_sig_mask(int i) { return (1u << sig_bit(i, 0)) | (1u << sig_bit(i, 1)) | (1u << sig_bit(i, 2)); }

inline TESK_RICE_BLOCK* make_block(int ncomp, const double* res, uint16_t systems) {
    auto* b = static_cast<TESK_RICE_BLOCK*>(std::calloc(1, sizeof(TESK_RICE_BLOCK)));
    b->ncomp = static_cast<uint8_t>(ncomp);
    b->nsysgrp = 1;
    b->sysgrps = static_cast<TESK_RICE_SYSGROUP*>(std::calloc(1, sizeof(TESK_RICE_SYSGROUP)));
    b->sysgrps[0].systems = systems;
    for (int c = 0; c < ncomp; ++c) {
        b->resolution[c] = res[c];
        b->sysgrps[0].params[c] = {res[c], 2};
    }
    return b;
}

// A bit buffer over its own byte array.
struct Buf {
    std::vector<uint8_t> bytes;
    BITBUF b{};
    explicit Buf(int size = 8192) : bytes(static_cast<size_t>(size), 0) {
        int zero = 0;
        bitbuf_attach(bytes.data(), &zero, &zero, &b, size * 8);
    }
    int bits() {
        bitbuf_update_used(&b);
        return b.used;
    }
    // The written bytes only, so that a reader running past them is caught.
    std::vector<uint8_t> data() { return {bytes.begin(), bytes.begin() + (bits() + 7) / 8}; }
};

struct SatMsgSetup {
    TESK_HANDLE* enc = nullptr;
    TESK_HANDLE* dec = nullptr;
    uint16_t systems = 0;

    // False when a step fails.
    bool build() {
        for (TESK_HANDLE** h : {&enc, &dec})
            if (tesk_handle_malloc_handle(h) || tesk_handle_malloc_meta(*h) || tesk_handle_malloc_sv_meta(*h))
                return false;
        for (int s : kSys) systems |= static_cast<uint16_t>(1u << s);
        TESK_META* m = enc->meta;
        TESK_SVGROUP g{};
        for (int s : kSys) {
            g.counts[s] = kSats;
            g.masks[s] = (1ull << kSats) - 1;
        }
        if (tesk_meta_add_lr_svgroup(m, 0, &g, nullptr) || tesk_meta_add_hr_svgroup(m, 0, &g, nullptr)) return false;
        m->groups_b_current = m->groups_b[0];
        m->groups_a_current = m->groups_a[0];
        if (!add_msg_handle(0, 5) || !add_msg_handle(1, 30)) return false;

        if (tesk_meta_malloc_lowrate(m, 0)) return false;
        TESK_META_LOWRATE* lr = m->lowrate.slots[0];
        for (int s : kSys) lr->iode_bits[s] = 8;
        lr->iode_bits[GNSS_SYS_GLO] = 0;  // no IODE bits: IODE 0 without reading
        lr->lr_esc = 1;
        const double clk[3] = {1e-4, 1e-5, 1e-6}, orb[3] = {1e-4, 4e-4, 4e-4}, rate[3] = {1e-6, 1e-6, 1e-6};
        lr->clock = make_block(3, clk, systems);
        lr->orbit = make_block(3, orb, systems);
        lr->orbit_rate = make_block(3, rate, systems);
        lr->bias = static_cast<TESK_LR_BIAS*>(std::calloc(1, sizeof(TESK_LR_BIAS)));
        TESK_LR_BIAS* b = lr->bias;
        b->cb_resolution = 0.01;
        b->ncb = 2;
        b->cb = static_cast<TESK_LR_BIAS::Entry*>(std::calloc(2, sizeof(TESK_LR_BIAS::Entry)));
        for (int i = 0; i < 4; ++i) {
            b->cb[0].signals[kSys[i]] = 1u << sig_bit(i, 0) | 1u << sig_bit(i, 1);
            b->cb[1].signals[kSys[i]] = 1u << sig_bit(i, 2);
            b->pb_signals[kSys[i]] = all_sig_mask(i);
        }
        b->cb[0].params = {0.01, 3};
        b->cb[1].params = {0.01, 1};
        // A reference signal listed in an entry: GPS 1C and Galileo 1C.
        b->cb_ref[GNSS_SYS_GPS] = 1u << sig_bit(0, 0);
        b->cb_ref[GNSS_SYS_GAL] = 1u << sig_bit(2, 0);
        b->pb_num = 1;
        b->pb_bits = 10;
        b->pb_gap = 10;
        b->pb_scale = 1.0 / 1024;
        m->lowrate.current = lr;

        if (tesk_meta_malloc_highrate(m, 0)) return false;
        const double hr[1] = {1e-4};
        m->highrate.slots[0]->hr_clock = make_block(1, hr, systems);
        m->highrate.current = m->highrate.slots[0];

        if (tesk_meta_new_qix(m, 0)) return false;
        TESK_META_QIX* q = m->qix.slots[0];
        q->tag = 2;
        q->cb_on = 1;
        q->pb_on = 1;
        for (TESK_QIX_BLOCK** blk : {&q->qix_cb, &q->qix_pb}) {
            *blk = static_cast<TESK_QIX_BLOCK*>(std::calloc(1, sizeof(TESK_QIX_BLOCK)));
            (*blk)->resolution = 1e-3;
            (*blk)->count = 1;
            (*blk)->entries = static_cast<TESK_QIX_ENTRY*>(std::calloc(1, sizeof(TESK_QIX_ENTRY)));
            (*blk)->entries[0].params = {1e-3, 2};
            for (int i = 0; i < 4; ++i) (*blk)->entries[0].signals[kSys[i]] = all_sig_mask(i);
        }
        m->qix.current = q;
        for (int kind : {1, 2, 8, 11, 25})
            if (tesk_handle_AddMetadataTagX(enc, kind, kind == 8 ? 2 : 1, 0)) return false;
        enc->msg_masks[0] = 0x1000083;
        return true;
    }

    // Satellite ionosphere coefficients in the encoder's low-rate metadata: a
    // degree-2 polynomial (6 coefficients, of which the model announces
    // coeffs), degree 0 in one array and degrees 1 and 2 in another.
    bool add_sv_iono(int coeffs, int type = 1) {
        TESK_META* m = enc->meta;
        if (tesk_meta_new_lowrate_sv_iono(m, 0)) return false;
        TESK_MODEL_RECORD* rec = m->svgloiono.slots[0];
        const int32_t ints[5] = {coeffs, 0, 2, 0, 30};
        const double dbls[1] = {450.0};
        if (KXFilterNewIntFloatModel(&rec->desc, 11, 1, 0, 0, static_cast<uint8_t>(type), 0, 5, ints, 1, dbls, nullptr))
            return false;
        rec->a = rec->b = 2;
        rec->degree_resolution = 0.002;
        rec->degrees.count = 2;
        rec->degrees.entries = static_cast<TESK_DEGREE_ENTRY*>(std::calloc(2, sizeof(TESK_DEGREE_ENTRY)));
        rec->degrees.entries[0].degree_mask = 0x1;
        rec->degrees.entries[1].degree_mask = 0x6;
        for (int e = 0; e < 2; ++e) rec->degrees.entries[e].params = {0.002, static_cast<uint8_t>(e + 1)};
        if (tesk_degree_list_expand(rec)) return false;
        m->lowrate.current->sv_iono = 1;
        m->svgloiono.current = rec;
        return true;
    }

    void release() {
        tesk_handle_free_handle(&enc);
        tesk_handle_free_handle(&dec);
    }

    bool add_msg_handle(int slot, int interval) {
        TESK_SV_MSG_HANDLE e{};
        e.interval = interval;
        e.count = 1;
        e.group_mask = 1;
        for (int s : kSys) e.sv_mask[s] = (1ull << kSats) - 1;
        return tesk_handle_set_teskSvMsgHdl(enc, slot, 0, &e) == 0;
    }

    // The ZM012 of the encoder with kinds 1, 2, 8, 11 and 25.
    std::vector<uint8_t> zm012() {
        Buf out;
        const uint64_t kinds = 1u << 0 | 1u << 1 | 1u << 7 | 1u << 10 | 1u << 24;
        if (tesk_meta2dataz_ZM012(enc, &kinds, &out.b, nullptr) <= 0) return {};
        return out.data();
    }

    int decode_zm012(TESK_HANDLE* h, const std::vector<uint8_t>& bytes) {
        Buf in(static_cast<int>(bytes.size()));
        std::memcpy(in.bytes.data(), bytes.data(), bytes.size());
        return tesk_meta_tag_dataz2metadata(h, &in.b, nullptr, nullptr, nullptr);
    }

    // The selection of all satellites of the group.
    static TESK_SV_MSG_HANDLE selection() {
        TESK_SV_MSG_HANDLE sel{};
        sel.count = 1;
        sel.group_mask = 1;
        for (int s : kSys) sel.sv_mask[s] = (1ull << kSats) - 1;
        return sel;
    }

    // The states filled for t seconds and written as a ZM002 of all
    // satellites by the encoder; the bits written or a failure code.
    int write_zm002(TLW_TESK_USE_STATES* st, double t, Buf* out) {
        fill_states(st, t);
        TESK_SV_MSG_HANDLE sel = selection();
        const int exps[TESK_EXP_COUNT] = {0, 0, 0, 0, 0};
        return tesk_lowrate2dataz(st, enc, &sel, &out->b, exps);
    }

    // Low-rate, high-rate and quality values of every satellite at t seconds.
    static void fill_states(TLW_TESK_USE_STATES* st, double t) {
        st->time = {0, t};
        static const int32_t gaps[5] = {0, 1, 2, 64, 128};
        for (int i = 0; i < 4; ++i) {
            const int s = kSys[i];
            for (int k = 0; k < kSats; ++k) {
                const double x = (k + 1) * 0.01 * (i + 1);
                const double orbit[3] = {x, -2 * x, 0.5 * x}, rate[3] = {x * 1e-3, -x * 1e-3, 2e-4};
                const double clock[3] = {-x, x * 1e-2, 1e-5 * (k % 3)};
                tesk_states_set_orbit(st, s, k, orbit, rate);
                tesk_states_set_orbit_iod(st, s, k, (k * 7 + i) % 256);
                tesk_states_set_clock(st, s, k, clock);
                const double hr[3] = {0.02 * std::sin(k + i), 0, 0};
                tesk_states_set_highrate(st, s, k, hr);
                double iono[6];
                for (int c = 0; c < 6; ++c) iono[c] = 0.1 * (c + 1) - 0.013 * k + 0.2 * i;
                tesk_states_set_sv_glo_iono(st, s, k, 6, iono);
                for (int j = 0; j < 3; ++j) {
                    tesk_states_set_code_bias(st, s, k, kSigs[i][j][0], kSigs[i][j][1], 0.37 * j - x);
                    TESK_PB_RECORD pb{};
                    pb.n = (k * 31 + j * 7 + i) % 1024;
                    pb.gap = gaps[(k + j) % 5];
                    pb.scale = 1.0 / 1024;
                    pb.width = 10;
                    tesk_states_set_phase_bias(st, s, k, kSigs[i][j][0], kSigs[i][j][1], &pb);
                    tesk_states_set_qix(st, s, k, 0, kSigs[i][j][0], kSigs[i][j][1], 0.001f * (k + j));
                    tesk_states_set_qix(st, s, k, 1, kSigs[i][j][0], kSigs[i][j][1], 0.002f * (k + 2 * j));
                }
            }
        }
    }
};

// A decoder handle that learned the given metadata and, when a ZM002 is
// given, its low-rate set (what a ZM001 reader needs); aborts when the valid
// messages do not decode, since fuzz targets and tests build on them.
inline TESK_HANDLE* decoder_knowing(const std::vector<uint8_t>& zm012, const std::vector<uint8_t>* zm002) {
    TESK_HANDLE* h = nullptr;
    if (tesk_handle_malloc_handle(&h)) std::abort();
    SatMsgSetup s;
    if (s.decode_zm012(h, zm012) <= 0) std::abort();
    if (zm002) {
        TLW_TESK_USE_STATES st{};
        if (tesk_dataz2lowrate(&st, h, nullptr, zm002->data(), static_cast<int>(zm002->size()), nullptr, nullptr) <= 0)
            std::abort();
        tesk_states_free_all(&st);
    }
    return h;
}

}  // namespace tesk_test
