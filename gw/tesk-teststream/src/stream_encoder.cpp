#include "tesk_teststream/stream_encoder.h"

#include <cmath>
#include <cstdlib>

#include "tesk/tesk_handle.h"
#include "tesk/tesk_states.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_teststream/stream_meta.h"

namespace teststream {

namespace {

constexpr int32_t kBufferSize = 8192;
constexpr uint32_t kMetadataEvery = 60;  // s
constexpr uint32_t kAtmosphereEvery = 30;
// Satellites one ZM002 carries (some 23 bytes each of a frame's 1021).
constexpr std::size_t kLowRateSatsPerMessage = 35;
// Order of the messages of an epoch: metadata and stream information first,
// then the corrections, the atmosphere models before the gridded values; or
// with the gridded values first.
constexpr int kOrder[] = {12, 13, 15, 10, 11, 24, 9, 2, 1, 6, 5, 7, 3, 4};
constexpr int kGridsFirstOrder[] = {12, 13, 15, 10, 11, 24, 9, 2, 1, 3, 4, 6, 5, 7};
static_assert(sizeof kOrder == sizeof kGridsFirstOrder);

}  // namespace

SatelliteStreamEncoder::SatelliteStreamEncoder(const std::vector<SatTruth>& sats, std::function<int(double)> iod_at,
                                               Eph_Gnss_Ctls* ephs, FILE* log,
                                               const std::vector<std::array<double, 3>>& sites)
    : iod_at_(std::move(iod_at)) {
    status_ = make_satellite_metadata(&enc_, sats, sites);
    if (status_ == 0) status_ = tesk_handle_malloc_handle(&dec_);
    if (status_ == 0) status_ = ssrm2t_trans_new(&ctx_.trans, kBufferSize, TESK_FRAME_4090_7);
    if (status_ != 0) return;
    ctx_.handle = enc_;
    ctx_.states = &st_;
    ctx_.dec_handle = dec_;
    ctx_.dec_states = &dst_;
    ctx_.log = log;
    ctx_.ephs = ephs;
    ctx_.check = 1;
    SSRM2T_INSTANCE meta{};
    meta.repeated = 1;
    meta.repeat_interval = kMetadataEvery;
    SSRM2T_INSTANCE region = meta;
    region.params.tag = 2;  // polygon with both regional models
    SSRM2T_INSTANCE lowrate{}, highrate{}, atmosphere{};
    lowrate.interval = 5;
    highrate.interval = 1;
    atmosphere.interval = kAtmosphereEvery;
    atmosphere.params.layer_mask = 1;
    // With a grid: ZM003 of grid 1 once per message handle (a group of
    // satellites each), ZM004 of grid 1.
    SSRM2T_INSTANCE grid = atmosphere;
    grid.params.layer_mask = 0;
    grid.params.grid_id = 1;
    const TESK_MSG_HANDLE* zm003 = enc_->msg_handles[2];
    for (int i = 0; !sites.empty() && zm003 && i < zm003->NoOfSvMsgHdl && status_ == 0; ++i)
        status_ = ssrm2t_trans_add_instance(ctx_.trans, 3, &grid);
    if (!sites.empty() && status_ == 0) status_ = ssrm2t_trans_add_instance(ctx_.trans, 4, &grid);
    for (int m : {3, 4}) {
        if (sites.empty()) continue;
        ctx_.trans->produce[0] |= uint64_t{1} << (m - 1);
        ctx_.trans->output[0] |= uint64_t{1} << (m - 1);
    }
    // More satellites than one ZM002 frame holds: a ZM002 per low-rate group
    // after group 0 (the receiver's message handle names every group).
    const bool split = sats.size() > kLowRateSatsPerMessage;
    const TESK_SVGROUP_SET* groups = enc_->meta->groups_b[0];
    if (split)
        for (int j = 1; j < groups->count && status_ == 0; ++j) {
            SSRM2T_INSTANCE part = lowrate;
            part.selection = group_selection(enc_, j, static_cast<int32_t>(lowrate.interval));
            part.own_selection = 1;
            status_ = ssrm2t_trans_add_instance(ctx_.trans, 2, &part);
        }
    for (const auto& [m, in] :
         {std::pair{12, &meta}, std::pair{15, &region}, std::pair{10, &meta}, std::pair{11, &meta},
          std::pair{24, &meta}, std::pair{9, &meta}, std::pair{2, &lowrate}, std::pair{1, &highrate},
          std::pair{6, &atmosphere}, std::pair{5, &atmosphere}, std::pair{7, &atmosphere}, std::pair{13, &meta}}) {
        if (m == 13 && sites.empty()) continue;
        if (status_ == 0 && !(m == 2 && split)) status_ = ssrm2t_trans_add_instance(ctx_.trans, m, in);
        ctx_.trans->produce[0] |= uint64_t{1} << (m - 1);
        ctx_.trans->output[0] |= uint64_t{1} << (m - 1);
    }
}

SatelliteStreamEncoder::~SatelliteStreamEncoder() {
    ssrm2t_trans_free(&ctx_.trans);
    std::free(ctx_.out);
    tesk_states_free_all(&st_);
    tesk_states_free_all(&dst_);
    tesk_handle_free_handle(&enc_);
    tesk_handle_free_handle(&dec_);
}

int SatelliteStreamEncoder::AnnounceSvAntennaMode(uint8_t mode) { return add_sv_antenna_mode(enc_, mode); }

int SatelliteStreamEncoder::Encode(GnssrSSRGenEpoch* epoch, double sow, std::vector<uint8_t>* out) {
    if (status_ != 0) return status_ < 0 ? status_ : -status_;
    ctx_.epoch = epoch;
    const int iod = iod_at_ ? iod_at_(sow) : 0;
    const bool iod_changed = iod != iod_;
    if (iod_changed) {
        const int rc = select_metadata_iod(enc_, iod);
        if (rc != 0) return rc < 0 ? rc : -rc;
        iod_ = iod;
    }
    // The converter sends a repeated message it never sent only at its
    // offset in absolute time, but a receiver decodes nothing without the
    // metadata: the stream's first epoch sends them all, each then counted
    // as sent at its last offset point, so that it goes again at the next
    // one (the next full minute) and keeps to absolute time.
    const bool first = !started_;
    started_ = true;
    if (first)
        ForEachRepeated([&](SSRM2T_INSTANCE* in) {
            in->sent_before = 1;
            in->last_sent = TESK_TIME{epoch->week, -1e9};
        });
    const int rc = EncodeDue(iod_changed, out);
    if (first)
        ForEachRepeated([&](SSRM2T_INSTANCE* in) {
            const int64_t every = in->repeat_interval;
            if (in->last_sent.sec < 0.0 || every == 0) return;  // not sent: due again
            const auto t = static_cast<int64_t>(std::floor(in->last_sent.sec + 0.1));
            in->last_sent.sec = static_cast<double>(t - (((t - in->offset) % every) + every) % every);
        });
    return rc;
}

void SatelliteStreamEncoder::SetStreamId(uint16_t id) {
    if (enc_ && enc_->stream_id) enc_->stream_id->stream_id = id;
}

int SatelliteStreamEncoder::EncodeDue(bool iod_changed, std::vector<uint8_t>* out) {
    for (int m : gridsFirst_ ? kGridsFirstOrder : kOrder) {
        SSRM2T_INSTANCE* meta = ctx_.trans->instances[11][0];
        // A new metadata IOD goes out at once: its last transmission is
        // moved out of the repetition interval.
        if (m == 12 && iod_changed && meta->sent_before) meta->last_sent.sec = -1e9;
        // High-rate clocks are valid with the newest low-rate corrections of
        // the current IOD: none go out before such a ZM002 (a stream started
        // off a multiple of 5 s, or a new IOD off one).
        if (m == 1 && lowrate_iod_ != iod_) continue;
        int32_t status = 0;
        ctx_.out_bytes = 0;
        const int rc = ssrm2t_EncodeTeskMsg(&ctx_, m, &status);
        if (rc < 0) return rc;
        // A message that fits no frame never reaches a receiver: the stream
        // is broken (a grid or a satellite set too large for its messages).
        for (int i = 0; i < ctx_.trans->ninstances[m - 1]; ++i)
            if (ctx_.trans->instances[m - 1][i]->too_large) return BITBUF_ERR_SPACE;
        if (rc > 0 && ctx_.out_bytes > 0) {
            out->insert(out->end(), ctx_.out, ctx_.out + ctx_.out_bytes);
            // One message per instance written (ZM003 has one per group).
            for (int i = 0; i < ctx_.trans->ninstances[m - 1]; ++i)
                if (ctx_.trans->instances[m - 1][i]->sent_levels) ++sent_[m - 1];
            if (m == 2) lowrate_iod_ = iod_;
        }
        // The checking decoder takes the new IOD once it has the metadata,
        // as a receiver's decoder selects the IOD its messages name.
        if (m == 12 && iod_changed && dec_->meta) {
            const int sel = select_metadata_iod(dec_, iod_);
            if (sel != 0) return sel < 0 ? sel : -sel;
        }
    }
    return 0;
}

void SatelliteStreamEncoder::ForEachRepeated(const std::function<void(SSRM2T_INSTANCE*)>& f) {
    for (int m : kOrder)
        if (m >= 8)
            for (int i = 0; i < ctx_.trans->ninstances[m - 1]; ++i) f(ctx_.trans->instances[m - 1][i]);
}

}  // namespace teststream
