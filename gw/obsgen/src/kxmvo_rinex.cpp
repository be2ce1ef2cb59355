/*
 * Writes each receiver's current observation epoch to a RINEX observation file. KXMVORinexOutput
 * makes the writer the first time it reaches a receiver with output enabled and configures it once
 * from the control's setup: version and LRX settings, file control, interval, header position, an
 * optional skeleton header, exclusion and inclusion lists and the minimum satellite count. On
 * every call it then binds the writer to the receiver's observation control again and writes the
 * epoch. The writer and its file control stay in the receiver state until KXMVOFreeRinexOutput
 * releases both.
 */
#include "obsgen/kxmvo_rinex.h"

#include <cstring>

#include "gnss_base/gnss_obs_track.h"
#include "kx_fio/kx_fio.h"
#include "obsgen/kxmvo_ctl.h"
#include "obsgen/kxmvo_vrs.h"
#include "rinex_files/kx_rx_obs.h"

namespace {

// Entries of a 4-character exclusion list, bounded by the list's room.
int entries(int32_t n, size_t room_chars) {
    // Each entry takes 4 chars, so a 40-char list holds 10 entries: n = 12 gives 10, and n = -1
    // gives 0.
    const int room = static_cast<int>(room_chars / 4);
    return n < 0 ? 0 : (n > room ? room : n);
}

using Entries = const char (*)[4];

// Reads the skeleton header into the handle: only its descriptive fields
// are kept. The version and type letters of the output stay as configured,
// and a skeleton without a position keeps the station's.
void read_skeleton(KX_RX_ObsOut* h, const char* path) {
    // The version and the position are saved before the read because reading the header writes
    // into the same handle.
    const int version = h->version;
    double pos[3];
    std::memcpy(pos, h->header->approx, sizeof pos);
    KX_RX_ObsOut* slot = h;
    KX_RX_ReadObsHeader(path, &slot, nullptr);
    // The handle is closed and its path cleared after the read, so it no longer names the skeleton
    // file.
    KX_RX_CloseFile(h);
    h->path[0] = 0;
    h->version = version;
    h->file_type = 'O';
    h->sys_letter = 'M';
    const double* got = h->header->approx;
    // An all-zero position counts as absent, and the saved one goes back in; configure set it from
    // the station beforehand.
    if (got[0] == 0 && got[1] == 0 && got[2] == 0) KX_RX_SetApproxPos(h->header, pos[0], pos[1], pos[2]);
}

void configure(const KXMVO_RxSetup* x, const KXMVO_RcvrRec* rcv, KXMVO_RcvrState* rs) {
    KX_RX_ObsOut* h = rs->rinex;
    h->obs = rs->obs;
    const int version_rc = KX_RX_SetVersion(h, x->version);
    KX_RX_SetLrx(h, x->lrx);
    if (x->lrx_file[0]) KX_RX_SetLrxFile(h, x->lrx_file);
    // The version and LRX settings are applied even when the version is rejected. A rejected
    // version then ends the setup before any file control is made or attached.
    if (version_rc != 0) return;
    if (kx_new_fio_control(&rs->rinex_fio, rcv->name, "rxo", x->file_length, 0, x->path, nullptr, 1, nullptr, 1) != 0)
        return;
    KX_RX_SetFio(h, rs->rinex_fio);
    // An interval of 0 in the setup means 1.0.
    KX_RX_SetInterval(h, x->interval != 0 ? x->interval : 1.0, 0.005);
    if (h->interval != 0) KX_RX_SetHeaderInterval(h->header, h->interval);
    if (const StaPos* sta = rs->obs->station) KX_RX_SetApproxPos(h->header, sta->xyz[0], sta->xyz[1], sta->xyz[2]);
    // The skeleton is read after the station position is set, so read_skeleton can put that
    // position back when the skeleton has none.
    if (x->skeleton[0]) read_skeleton(h, x->skeleton);
    KX_RX_ClearObsTypes(h->header);
    // Each count is clamped by entries, so a count larger than its array is cut to what the array
    // holds. The system, band and kind lists go in as rows of 4 chars; the signal lists go in as
    // they are.
    if (x->n_excl_sys) KX_RX_ExcludeSystems(h, entries(x->n_excl_sys, sizeof x->excl_sys), Entries(x->excl_sys));
    if (x->n_excl_bands) KX_RX_ExcludeBands(h, entries(x->n_excl_bands, sizeof x->excl_bands), Entries(x->excl_bands));
    if (x->n_excl_kinds)
        KX_RX_ExcludeObsKinds(h, entries(x->n_excl_kinds, sizeof x->excl_kinds), Entries(x->excl_kinds));
    if (x->n_excl_sigs) KX_RX_ExcludeSignals(h, entries(x->n_excl_sigs, sizeof x->excl_sigs), x->excl_sigs);
    if (x->n_incl_sigs) KX_RX_IncludeSignals(h, entries(x->n_incl_sigs, sizeof x->incl_sigs), x->incl_sigs);
    KX_RX_SetMinSvs(h, x->min_svs);
}

}  // namespace

void KXMVORinexOutput(KXMVO_Control* ctl, const KXMVO_RcvrRec* rcv, KXMVO_RcvrState* rs) {
    // Nothing is written unless output is enabled and the receiver's observation control has a
    // current epoch.
    if (!ctl || !ctl->rx || !ctl->rx->enable || !rcv || !rs || !rs->obs || !rs->obs->cur) return;
    // The writer is made and configured only once per receiver state; a failed creation skips this
    // epoch.
    if (!rs->rinex) {
        if (KX_RX_NewObsOut(&rs->rinex) != 0) return;
        configure(ctl->rx, rcv, rs);
    }
    // Bound on every call because rs->obs can be replaced after configure ran; new_obs_ctl, for
    // example, frees and remakes it.
    rs->rinex->obs = rs->obs;
    // The writer follows the signal inventory of the control's tracking set.
    GnssObsRegisterEpoch(rs->obs->cur);
    KX_RX_SetEpochSource(rs->rinex, rs->obs->cur->epoch);
    KX_RX_WriteObsEpoch(rs->rinex);
}

void KXMVOFreeRinexOutput(KXMVO_RcvrState* rs) {
    if (!rs) return;
    KX_RX_FreeObsOut(&rs->rinex);
    // The file control is freed after the writer, which was given it by KX_RX_SetFio.
    if (rs->rinex_fio) kx_free_fio_control(&rs->rinex_fio);
}
