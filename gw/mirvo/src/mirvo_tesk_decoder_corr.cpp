// The correction messages of the TESK dispatch: high-rate clocks, low rate,
// gridded iono and tropo, regional satellite iono, global iono and regional
// tropo. Each makes sure its metadata is in the library handle, reads the
// message into its container, checks the length, places the time next to the
// message time and hands the container to the generator control's intake.
#include <cmath>
#include <cstdio>

#include "cpplib/run_watch.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "mirvo/mirvo_tesk_grid.h"
#include "mirvo_tesk_decoder_internal.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_gridmsg.h"
#include "tesk/tesk_satmsg.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_result.h"

namespace mirvo {

namespace {

// Period of the times in the correction messages (s).
constexpr int kTimePeriod = 900;
// Grid selection of the low-rate messages: rover within 2 km of a grid
// point, as the great-circle angle the selection compares.
constexpr double kGridSelectDistance = 2000.0 / kTeskEarthRadius;
// Result of a gridded message whose grid definition is not at hand.
constexpr int kNoGridDefinition = -10000;

// Whether the control keeps the timings of a kind per grid or region id.
bool per_id_timings(TeskSsrGenCtl& ctl, int msgNo) {
    // Kind 3 is the iono grid, 4 the tropo grid and 5 regional SV iono; any other kind, here 7,
    // reads the regional tropo setting.
    const TeskGridSelection& g = ctl.GridSelection();
    switch (msgNo) {
        case 3: return g.ionoGridsById != 0;
        case 4: return g.tropoGridsById != 0;
        case 5: return g.regSvIonoPerRegion != 0;
        default: return g.regTropoPerRegion != 0;
    }
}

}  // namespace

// High-rate clocks can only be read against a decoded low-rate message. Until one sets lowrateIod,
// the metadata IOD is unknown and the message is dropped with early 0. Otherwise the states are
// read into their container and the 900 s periodic time is completed from the message time. The
// container then goes to the control with the interval and offset found for the message's group
// mask.
int TeskDecoder::CaseHighrate(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time,
                              int* early) {
    if (in_->lowrateIod == -1) return *early = 0;
    const int m = IntroduceMeta(1, in_->lowrateIod, true);
    if (m != 0) {
        std::fprintf(stderr, "DBG: missing metadata for TESK highrate msg, rc=%i\n", m);
        return *early = 0;
    }
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    TLW_TESK_USE_STATES* c = in_->highrate.get();
    tesk_states_reset_highrate(c);
    int rc;
    {
        cRunWatch w("tesk_dataz2highrate");
        rc = tesk_dataz2highrate(c, in_->handle, in_->msgHandle.get(), data, end, bytePos, bitPos);
    }
    if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2highrate(), rc=%d\n", rc);
    // Both of these errors return before this case's own length check, but the dispatch still
    // checks rc.
    if (rc == TESK_ERR_META_HIGHRATE) return rc;
    if (rc == TESK_ERR_HR_TIME) {
        if (debug_) std::fputs("WARNING: high- vs. lowrate mismatch, skipped\n", stderr);
        return rc;
    }
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    // FixTimeAmbigutity completes c->time from time with the 900 s period. If it fails, the states
    // are kept out of the control.
    const int f = FixTimeAmbigutity(time, &c->time, kTimePeriod);
    if (f != 0) {
        if (debug_) std::fprintf(stderr, "WARNING: cannot resolve time ambigutity, rc=%d\n", f);
        return rc;
    }
    // group_mask is taken from the message handle that the library was given while decoding this
    // message.
    const TeskGroupTiming* t = ctl_->GetTeskHighrateTiming(in_->msgHandle->group_mask);
    if (!t) {
        std::fputs("ERROR: TLW_TESK_MSG_ID_HIGHRATE timing unknown\n", stderr);
        return rc;
    }
    const int a = ctl_->AddTeskHighrateStates(c, static_cast<int>(t->interval), static_cast<int>(t->offset));
    if (debug_) std::fprintf(stderr, "DBG: AddTeskHighrateStates(), rc=%d\n", a);
    return rc;
}

// Handles the low-rate message. The header gives the IOD, and metadata kinds 11, 2 and 23 must
// then be introduced in that order before the body is read. A successful body read records the IOD
// in lowrateIod, which the other correction cases wait for. After the time is completed, grid
// selection and the rover's grids are updated, and the states go to the control unless the rover
// is offshore.
int TeskDecoder::CaseLowrate(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time, int* early) {
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    uint8_t iod = 1;
    uint8_t flag = 0;
    TESK_TIME headerTime{};
    int h;
    {
        cRunWatch w("tesk_dataz2lowrate");
        h = tesk_dataz2lowrate_header(&iod, &headerTime, &flag, data, end, bytePos, bitPos);
    }
    if (h < 0) return h;
    int rc = 0;
    const int g = IntroduceMeta(11, iod, true);
    // -71 marks a changed IOD. It is returned as it is and bypasses the dispatch's check.
    if (g == -71) {
        std::fprintf(stderr, "WARNING: LR message, changed IOD %i !\n", iod);
        return *early = -71;
    }
    bool haveMeta = g == 0;
    if (!haveMeta) {
        std::fprintf(stderr, "WARNING: missing meta data, iod=%i, rc=%i\n", iod, g);
    } else {
        const int m2 = IntroduceMeta(2, iod, true);
        if (m2 != 0) {
            std::fprintf(stderr, "ERROR: IntroduceMeta(%i,%i) failed, rc=%i\n", 2, iod, m2);
            std::fprintf(stderr, "WARNING: missing meta data, iod=%i, rc=%i\n", iod, m2);
            haveMeta = false;
        }
    }
    if (haveMeta) {
        int r23 = IntroduceMeta(23, iod, true);
        // A positive result for kind 23 blocks decoding only when apiValueA is negative; otherwise
        // it is cleared and decoding goes on.
        if (r23 > 0 && opts_->apiValueA < 0) {
            std::fputs("WARNING: missing SV ATC mode meta data\n", stderr);
        } else if (r23 > 0) {
            r23 = 0;
        }
        if (r23 != 0) {
            std::fprintf(stderr, "WARNING: IntroduceMeta(%i,%i) failed, rc=%i\n", 23, iod, r23);
            std::fprintf(stderr, "WARNING: missing meta data, iod=%i, rc=%i\n", iod, r23);
            haveMeta = false;
        }
    }
    // Without metadata the body is not read. rc becomes TESK_ERR_META and the positions stay after
    // the header, so the check reports the failure.
    if (!haveMeta) {
        rc = TESK_ERR_META;
    } else {
        int b;
        {
            cRunWatch w("tesk_dataz2lowrate");
            b = tesk_dataz2lowrate_body(in_->lowrate.get(), in_->handle, in_->msgHandle.get(), iod, &headerTime, flag,
                                        data, end, bytePos, bitPos);
        }
        if (b < 0) return b;
        // lowrateIod is set only here, after a successful body read; the other correction cases
        // return early while it is -1.
        in_->lowrateIod = iod;
        rc = h + b;
    }
    if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2lowrate(), rc=%d\n", rc);
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    TLW_TESK_USE_STATES* c = in_->lowrate.get();
    const int f = FixTimeAmbigutity(time, &c->time, kTimePeriod);
    if (f != 0) {
        if (debug_) std::fprintf(stderr, "WARNING: cannot resolve time ambigutity, rc=%d\n", f);
        return rc;
    }
    // Grid selection starts with the first decodable low-rate message, so
    // that the grid is requested before the gridded values of that epoch
    // come: waiting for a second one would lose them and keep every epoch
    // incomplete until the next atmosphere epoch.
    in_->lowrateCount += 1;
    if (in_->lowrateCount == 1) ctl_->EnableGridSelection(true);
    if (runtime_) {
        GpsTime rt;
        RoverPosRecord pos;
        if (runtime_->GetRoverPosition(&rt, &pos) == 0) {
            // kGridSelectDistance is 2 km as an angle on the earth's radius. A failure is logged
            // only in debug mode.
            const int s = ctl_->LookupSelectGrids(pos, kGridSelectDistance);
            if (s != 0 && debug_) std::fprintf(stderr, "ERROR: LookupSelectGrids() failed, rc=%d\n", s);
        }
    }
    // Grid selection has already happened offshore; only the low-rate states are kept out of the
    // control.
    if (IsRoverOffshore()) {
        std::fputs("DBG: rover position offshore\n", stderr);
        return rc;
    }
    // The timing is looked up under the message's group mask with index 1.
    const TeskGroupTiming* t = ctl_->GetTeskGroupTiming(TeskLowrateMsgIdx, in_->msgHandle->group_mask, 1);
    if (!t) {
        std::fputs("ERROR: TLW_TESK_MSG_ID_LOWRATE timing unknown\n", stderr);
        return rc;
    }
    const int a = ctl_->AddTeskLowrateStates(c, static_cast<int>(t->interval), static_cast<int>(t->offset));
    if (debug_) std::fprintf(stderr, "DBG: AddTeskLowrateStates(%u,%u), rc=%d\n", t->interval, t->offset, a);
    return rc;
}

// Handles gridded iono (kind 3) or tropo (kind 4). After the options and the metadata are checked,
// the grid header names the grid, and its definition must be introduced before the body is read.
// The timing is found per grid id or per group, and the states go to the control under the grid
// id.
int TeskDecoder::CaseGrid(int kind, const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time,
                          int* early) {
    const bool tropo = kind == 4;
    if (in_->lowrateIod == -1) return *early = 0;
    if (tropo ? opts_->disTG : opts_->disIG) {
        std::fputs(
            tropo ? "DBG: SKIPPED TROPOGRID, disabled by option\n" : "DBG: SKIPPED IONOGRID, disabled by option\n",
            stderr);
        return *early = 0;
    }
    const int m = IntroduceMeta(kind, in_->lowrateIod, true);
    if (m != 0) {
        std::fprintf(stderr,
                     tropo ? "DBG: missing metadata for TESK tropogrid msg, rc=%i\n"
                           : "DBG: missing metadata for TESK ionogrid msg, rc=%i\n",
                     m);
        return *early = 0;
    }
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    int gridId = 0;
    int gridIod = 0;
    TESK_TIME headerTime{};
    int h;
    {
        cRunWatch w(tropo ? "tesk_dataz2tropogrid_header" : "tesk_dataz2ionogrid_header");
        h = tropo ? tesk_dataz2tropogrid_header(&gridId, &gridIod, &headerTime, data, end, bytePos, bitPos)
                  : tesk_dataz2ionogrid_header(&gridId, &gridIod, &headerTime, data, end, bytePos, bitPos);
    }
    TLW_TESK_USE_STATES* c = tropo ? in_->tropoGrid.get() : in_->ionoGrid.get();
    int rc = h;
    // A header result of 0 or less skips the body and becomes rc, for the check to report.
    if (h > 0) {
        if (gridId == (tropo ? opts_->disTGId : opts_->disIGId)) {
            std::fprintf(stderr, tropo ? "DBG: tropo grid id %d is disabled\n" : "DBG: iono grid id %d is disabled\n",
                         gridId);
            return *early = 0;
        }
        // A negative result is an error, and a positive one means the definition is not yet at
        // hand. Both return kNoGridDefinition, which still goes through the dispatch's check.
        const int g = IntroduceGridDefintion(gridId, gridIod);
        if (g < 0) {
            std::fprintf(stderr, "ERROR: IntroduceGridDefintion(%i,%i) failed, rc=%i\n", gridId, gridIod, g);
            return kNoGridDefinition;
        }
        if (g > 0) {
            if (debug_) std::fprintf(stderr, "DBG: IntroduceGridDefintion(), rc=%i\n", g);
            return kNoGridDefinition;
        }
        int b;
        {
            cRunWatch w(tropo ? "tesk_dataz2tropogrid_body" : "tesk_dataz2ionogrid_body");
            b = tropo ? tesk_dataz2tropogrid_body(c, in_->handle, gridId, gridIod, &headerTime, data, end, bytePos,
                                                  bitPos)
                      : tesk_dataz2ionogrid_body(c, in_->handle, in_->msgHandle.get(), gridId, gridIod, &headerTime,
                                                 data, end, bytePos, bitPos);
        }
        // A body result of 0 or less replaces the total, so the check sees the failure.
        rc = b > 0 ? h + b : b;
    }
    if (debug_)
        std::fprintf(stderr,
                     tropo ? "DBG: tesk_dataz2tropogrid(id=%d), rc=%d\n" : "DBG: tesk_dataz2ionogrid(id=%d), rc=%d\n",
                     gridId, rc);
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    const int f = FixTimeAmbigutity(time, &c->time, kTimePeriod);
    if (f != 0) {
        if (debug_) std::fprintf(stderr, "WARNING: cannot resolve time ambigutity, rc=%d\n", f);
        return rc;
    }
    const bool perId = per_id_timings(*ctl_, kind);
    // Index 1 is used when timings are not kept per grid.
    const int index = perId ? gridId : 1;
    // Per-grid timings are kept under no group bits (as the regional ones
    // per region): a satellite group's bits would find a low-rate group's
    // slot instead.
    const uint32_t key = tropo || perId ? 0 : in_->msgHandle->group_mask;
    const TeskGroupTiming* t = ctl_->GetTeskGroupTiming(tropo ? TeskTropogridMsgIdx : TeskIonogridMsgIdx, key, index);
    if (!t) {
        std::fputs(tropo ? "ERROR: TLW_TESK_MSG_ID_TROPOGRID timing unknown\n"
                         : "ERROR: TLW_TESK_MSG_ID_IONOGRID timing unknown\n",
                   stderr);
        return rc;
    }
    const int interval = static_cast<int>(t->interval);
    const int offset = static_cast<int>(t->offset);
    const auto id = static_cast<uint32_t>(gridId);
    const int a = tropo ? ctl_->AddTeskTropogridStates(c, interval, offset, id, in_->handle)
                        : ctl_->AddTeskIonogridStates(c, interval, offset, id);
    if (debug_ || a < 0)
        std::fprintf(stderr, tropo ? "DBG: AddTeskTropogridStates(), rc=%d\n" : "DBG: AddTeskIonogridStates(), rc=%d\n",
                     a);
    return rc;
}

// Handles regional SV iono (kind 5) or regional tropo (kind 7). Headers with a tag above 2 for
// iono, or above 4 for tropo, go through a region definition. The decoder locks on the first
// region it introduces and drops messages of other regions. The handle's metadata must belong to
// the same region before the states are read and handed on under the region id.
int TeskDecoder::CaseRegional(int kind, const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time,
                              int* early) {
    const bool tropo = kind == 7;
    if (in_->lowrateIod == -1) return *early = 0;
    const int m = IntroduceMeta(kind, in_->lowrateIod, false);
    if (m != 0) {
        std::fprintf(stderr,
                     tropo ? "DBG: missing metadata for TESK reg-tropo msg, rc=%i\n"
                           : "DBG: missing metadata for TESK reg_sv_iono msg, rc=%i\n",
                     m);
        return *early = 0;
    }
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    // This copy of the buffer serves the header only, so the positions stay at the message start
    // for the reader below.
    BITBUF hb = TeskMessageBuffer(data, end, *bytePos, *bitPos);
    int tag = 0;
    int regionId = 0;
    int regionIod = 0;
    TESK_TIME headerTime{};
    const int r =
        tropo ? tesk_dataz2reg_tropo_header(in_->handle, &hb, &tag, &regionId, &regionIod, &headerTime)
              : tesk_dataz2reg_sv_iono_header(in_->handle, &hb, &tag, &regionId, &regionIod, &headerTime, nullptr);
    // A failed header returns 0 rather than setting early. The dispatch then checks rc 0 against a
    // position that has not moved.
    if (r != 0) {
        std::fprintf(stderr,
                     tropo ? "WARNING: tesk_dataz2reg_tropo_header, rc=%i\n" : "WARNING: reg_sv_iono_header, rc=%i\n",
                     r);
        return 0;
    }
    if (debug_) {
        const double s = std::isfinite(headerTime.sec) ? headerTime.sec : 0.0;
        std::fprintf(
            stderr,
            tropo ? "DBG: RegTropo tag=%u, id=%d, iod=%d, o30=%d\n" : "DBG: RegSvIono tag=%u, id=%d, iod=%d, o30=%d\n",
            static_cast<unsigned>(tag), regionId, regionIod, static_cast<int>(std::fmod(std::floor(s), 30.0)));
    }
    if (tag > (tropo ? 4 : 2)) {
        // Once a region is chosen, messages of other regions are dropped silently.
        if (in_->regionId > 0 && regionId != in_->regionId) return *early = 0;
        double distance = 0.0;
        // The fifth argument says whether no region has been chosen yet. distance is filled in by
        // the call but not used here.
        const int s = IntroduceRegionDefinition(regionId, regionIod, tropo ? 1 : 0, 0, in_->regionId <= 0, &distance);
        if (s < 0) {
            std::fprintf(stderr, "%s: IntroduceRegionDefinition, rc=%i\n", "WARNING", s);
            return *early = 0;
        }
        // A positive result means the region is not ready; result 2 is not logged even in debug
        // mode.
        if (s > 0) {
            if (s != 2 && debug_) std::fprintf(stderr, "%s: IntroduceRegionDefinition, rc=%i\n", "DBG", s);
            return *early = 0;
        }
        if (in_->regionId < 0) std::fprintf(stderr, "DBG: switched to RegionId %d\n", regionId);
        in_->regionId = regionId;
    }
    // The metadata in the handle belongs to one region. If it belongs to another region (a
    // positive id), the message is dropped; an id of 0 or less is logged as an error.
    const int v = tropo ? GetRegTropoMetaRegionId() : GetRegSvIonoMetaRegionId();
    if (v != regionId) {
        if (v > 0) return *early = 0;
        std::fprintf(stderr, tropo ? "ERROR: BUG, Tropo have_reg_id=%d\n" : "ERROR: BUG, Iono have_reg_id=%d\n", v);
        return *early = 0;
    }
    // Failure returns 0 without setting early, so the dispatch still runs its check.
    const int sm = SsrGenAddTeskMetadata(kind, in_->lowrateIod, tag);
    if (sm != 0) {
        std::fprintf(stderr, "ERROR: IntroduceMetaSsrGen, rc=%i\n", sm);
        return 0;
    }
    TLW_TESK_USE_STATES* c = tropo ? in_->regTropo.get() : in_->regSvIono.get();
    if (tropo)
        tesk_states_reset_reg_tropo(c);
    else
        tesk_states_reset_reg_sv_iono(c);
    // The regional residuals are reset for both kinds.
    tesk_states_reset_regional_residuals(c);
    // Both readers take the whole message from its first bit.
    int rc;
    if (tropo) {
        BITBUF b = TeskMessageBuffer(data, end, *bytePos, *bitPos);
        cRunWatch w("tesk_dataz2regionaltropo");
        rc = tesk_dataz2regionaltropo(c, in_->handle, &b);
        // The positions move only on a positive rc.
        if (rc > 0) {
            *bytePos = b.byte_pos;
            *bitPos = b.bit_pos;
        }
    } else {
        // reg_sv_iono takes the bits left instead of the end byte and moves the caller's positions
        // itself.
        const int left = 8 * end - (8 * *bytePos + *bitPos);
        cRunWatch w("tesk_dataz2reg_sv_iono");
        rc = tesk_dataz2reg_sv_iono(c, in_->handle, data, bytePos, bitPos, left);
    }
    if (debug_)
        std::fprintf(stderr,
                     tropo ? "DBG: tesk_dataz2regionaltropo(), rc=%d\n" : "DBG: tesk_dataz2reg_sv_iono(), rc=%d\n", rc);
    if (!tropo && rc == TESK_ERR_META_REG_SV_IONO) return rc;
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    const int f = FixTimeAmbigutity(time, &c->time, kTimePeriod);
    if (f != 0) {
        if (debug_) std::fprintf(stderr, "WARNING: cannot resolve time ambigutity, rc=%d\n", f);
        return rc;
    }
    const bool perRegion = per_id_timings(*ctl_, kind);
    // Index 1 with group-mask key unless timings are kept per region; tropo always uses key 0.
    const int index = perRegion ? regionId : 1;
    const uint32_t key = tropo || perRegion ? 0 : in_->msgHandle->group_mask;
    const TeskGroupTiming* t = ctl_->GetTeskGroupTiming(tropo ? TeskRegTropoMsgIdx : TeskRegSvIonoMsgIdx, key, index);
    if (!t) {
        std::fputs(tropo ? "ERROR: TLW_TESK_MSG_ID_REG_TROPO timing unknown\n"
                         : "ERROR: TLW_TESK_MSG_ID_REG_SV_IONO timing unknown\n",
                   stderr);
        return rc;
    }
    const int interval = static_cast<int>(t->interval);
    const int offset = static_cast<int>(t->offset);
    const auto id = static_cast<uint32_t>(regionId);
    if (tropo) {
        const int a = ctl_->AddTeskRegTropoStates(c, interval, offset, id, in_->handle);
        if (debug_) std::fprintf(stderr, "DBG: AddTeskRegTropoStates(), rc=%d\n", a);
    } else {
        const int a = ctl_->AddTeskRegSvIonoStates(c, interval, offset, id, in_->handle);
        if (a != 0 || debug_)
            std::fprintf(stderr, "%s: AddTeskRegSvIonoStates(), rc=%d\n", a != 0 ? "ERROR" : "DBG", a);
    }
    return rc;
}

// Handles global iono. After the low-rate and metadata checks, the states are read from a buffer
// at the current position and the time is completed. The container then goes to the control with
// the timing under key 0 and index 1, fixed for every message.
int TeskDecoder::CaseGlobalIono(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time,
                                int* early) {
    if (in_->lowrateIod == -1) return *early = 0;
    const int m = IntroduceMeta(6, in_->lowrateIod, true);
    if (m != 0) {
        std::fprintf(stderr, "DBG: missing metadata for TESK glo_iono msg, rc=%i\n", m);
        return *early = 0;
    }
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    TLW_TESK_USE_STATES* c = in_->gloIono.get();
    tesk_states_reset_glo_iono(c);
    BITBUF b = TeskMessageBuffer(data, end, *bytePos, *bitPos);
    int rc;
    {
        cRunWatch w("tesk_dataz2globaliono");
        rc = tesk_dataz2globaliono(c, in_->handle, &b);
    }
    // The positions move only on a positive rc; otherwise the check sees rc with the start
    // position.
    if (rc > 0) {
        *bytePos = b.byte_pos;
        *bitPos = b.bit_pos;
    }
    if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2globaliono(), rc=%d\n", rc);
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    const int f = FixTimeAmbigutity(time, &c->time, kTimePeriod);
    if (f != 0) {
        if (debug_) std::fprintf(stderr, "WARNING: cannot resolve time ambigutity, rc=%d\n", f);
        return rc;
    }
    const TeskGroupTiming* t = ctl_->GetTeskGroupTiming(TeskGloIonoMsgIdx, 0, 1);
    if (!t) {
        std::fputs("ERROR: TLW_TESK_MSG_ID_GLO_IONO timing unknown\n", stderr);
        return rc;
    }
    const int a = ctl_->AddTeskGloIonoStates(c, static_cast<int>(t->interval), static_cast<int>(t->offset));
    if (a != 0 || debug_) std::fprintf(stderr, "%s: AddTeskGloIonoStates(), rc=%d\n", a != 0 ? "ERROR" : "DBG", a);
    return rc;
}

}  // namespace mirvo
