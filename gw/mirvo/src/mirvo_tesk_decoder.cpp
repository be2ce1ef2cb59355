// TESK decoder object: life, unwrapping of message 4090, completion of the
// message time, the dispatch by TESK message id, and the cases that carry no
// corrections (time tag, stream ids, metadata, leap seconds).
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpplib/run_watch.h"
#include "cpplib/tlw_msg_parser.h"
#include "gnss_base/gnss_tables.h"
#include "gnss_base/tlw_leapsec.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "mirvo/mirvo_tesk_grid.h"
#include "mirvo/mirvo_tesk_meta_storage.h"
#include "mirvo_tesk_decoder_internal.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_states.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_svgroups.h"
#include "tesk/tesk_timing.h"
#include "tesk_bits/tesk_result.h"

namespace mirvo {

namespace {

// Bit of the options' debugMask that sets debug_ to 1. That turns on the DBG prints of this
// decoder and the debug level handed to the metadata store.
constexpr int kDebugTeskDec = 2048;
// Bit of debugMask that sets debug flag 1 on the generator control.
constexpr int kDebugSsrStore = 2;

// std::make_shared with no arguments value-initialises the container, so each caller gets a
// separate state object that starts zeroed.
std::shared_ptr<TLW_TESK_USE_STATES> new_states() { return std::make_shared<TLW_TESK_USE_STATES>(); }

}  // namespace

// Each of the eight state containers gets its own object, one per kind of message that fills it.
// The library handle is not allocated here; InitHandle allocates it on the first decode.
TeskDecoderInternal::TeskDecoderInternal()
    : msgHandle(std::make_shared<TESK_SV_MSG_HANDLE>()),
      lowrate(new_states()),
      highrate(new_states()),
      tropoGrid(new_states()),
      ionoGrid(new_states()),
      regSvIono(new_states()),
      gloIono(new_states()),
      regTropo(new_states()),
      timeTag(new_states()) {}

// The library handle is released first. Then tesk_states_free_all runs on each of the eight
// containers while the shared_ptr members still hold them, and the members release the objects
// afterwards.
TeskDecoderInternal::~TeskDecoderInternal() {
    tesk_handle_free_handle(&handle);
    for (auto* c : {lowrate.get(), highrate.get(), tropoGrid.get(), ionoGrid.get(), regSvIono.get(), gloIono.get(),
                    regTropo.get(), timeTag.get()})
        tesk_states_free_all(c);
}

// Without options a default MirvoOpts is used, so opts_ is never null in the other methods. debug_
// is set before the store is built so that SetDebugLevel passes it on.
TeskDecoder::TeskDecoder(const std::shared_ptr<MirvoRuntime>& runtime, const std::shared_ptr<MirvoOpts>& opts)
    : in_(std::make_unique<TeskDecoderInternal>()), opts_(opts), runtime_(runtime) {
    if (!opts_) opts_ = std::make_shared<MirvoOpts>();
    if (opts_->debugMask & kDebugTeskDec) {
        std::fputs("INFO: MirvoDbg_TESKDEC enabled\n", stderr);
        debug_ = 1;
    }
    ctl_ = std::make_shared<TeskSsrGenCtl>();
    if (opts_->debugMask & kDebugSsrStore) {
        std::fputs("INFO: MirvoDbg_SsrStore enabled\n", stderr);
        ctl_->SetDebugFlags(1);
    }
    if (opts_->quiet) ctl_->SetQuiet(true);
    // Whole systems the options switch off (QZSS unless switched on; SBAS
    // and NavIC always).
    const uint64_t all = ~uint64_t{0};
    if (opts_->disGlo) ctl_->SetExcludedSats(GNSS_SYS_GLO, all);
    if (opts_->disGps) ctl_->SetExcludedSats(GNSS_SYS_GPS, all);
    if (opts_->disGal) ctl_->SetExcludedSats(GNSS_SYS_GAL, all);
    if (opts_->disBds) ctl_->SetExcludedSats(GNSS_SYS_BDS, all);
    if (opts_->disQzs) ctl_->SetExcludedSats(GNSS_SYS_QZSS, all);
    ctl_->SetExcludedSats(GNSS_SYS_SBAS, all);
    ctl_->SetExcludedSats(GNSS_SYS_IRNSS, all);
    // The store receives a raw pointer to the options, which opts_ holds. The destructor resets
    // storage_ before opts_ is destroyed.
    storage_ = std::make_shared<TeskMetaStorage>(runtime_, opts_.get());
    storage_->SetDebugLevel(debug_);
    // apiValueA also decides in CaseLowrate whether missing SV ATC mode metadata (IntroduceMeta
    // kind 23 above 0) blocks decoding; a negative value makes it block.
    ctl_->SetRequiredAtxSvMode(opts_->apiValueA);
}

// The order matters. The store goes first, and the control is removed from the runtime before this
// decoder's reference drops. in_ goes last, and its destructor frees the library handle and the
// state containers.
TeskDecoder::~TeskDecoder() {
    if (debug_) std::fputs("DBG: ~TeskDecoder() ...\n", stderr);
    storage_.reset();
    if (runtime_ && ctl_) runtime_->RemoveInstance(ctl_);
    ctl_.reset();
    in_.reset();
    if (debug_) std::fputs("DBG: ~TeskDecoder() done\n", stderr);
}

// Returns the library's rc unchanged. Callers judge success by in_->handle being non-null, not by
// rc, and the error is logged when either check fails.
int TeskDecoder::InitHandle() {
    const int rc = tesk_handle_malloc_handle(&in_->handle);
    if (rc != 0 || !in_->handle) std::fprintf(stderr, "ERROR: tesk_handle_malloc_handle() failed, rc=%d\n", rc);
    return rc;
}

// Turns a receiver record into the arguments of DecodeAddTeskMsgNoFrame, where end counts bytes
// from the start of data. A full frame of len 40 gives end 37: the three trailing bytes are left
// out and decoding starts at byte 5. Payload only with len 30 gives end 35 in full-frame
// positions, and then 30 bytes are passed from byte 0. The flag argument is ignored.
int TeskDecoder::DecodeAddTeskMsg(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now, int teskId,
                                  int contentType, int /*flag*/, int payloadOnly, int extraBytes) {
    // The negative results name the failing check: -1 no message, -2 no frame, -3 unusable
    // lengths, -4 unsupported content type.
    if (!msg) return -1;
    const uint8_t* data = msg->frame;
    if (!data) return -2;
    const int len = msg->frame_len;
    if (len < 0 || extraBytes < 0 || extraBytes > len) return -3;
    // End in the positions of a full frame, whose TESK message begins at
    // byte 5 (RTCM header, message number and sub-type).
    int end = 0;
    if (payloadOnly) {
        end = len + 5;
    } else {
        // Guards the subtraction below so that end cannot start negative.
        if (len < 3) return -3;
        end = len - 3;
    }
    // Skips extraBytes container bytes at the front; end shrinks by one and is then capped to the
    // bytes left. Payload only with len 30 and extraBytes 2: end goes 35, then 34, is capped to
    // room 33, and 28 bytes are passed from data + 2.
    if (extraBytes != 0) {
        data += extraBytes;
        end -= 1;
        // Never beyond what the record holds after the container byte.
        const int room = (payloadOnly ? len + 5 : len) - extraBytes;
        if (end > room) end = room;
    }
    // Five bytes or fewer in full-frame positions leave no TESK payload.
    if (end <= 5) return -3;
    // The content type is checked only after the lengths, so bad lengths report -3 even for an
    // unsupported type.
    if (contentType != 0) return -4;
    // Works on a copy, so ResolveAbsoluteTime does not change the caller's time.
    GpsTime t = now;
    if (payloadOnly) return DecodeAddTeskMsgNoFrame(data, end - 5, 0, 0, &t, teskId);
    return DecodeAddTeskMsgNoFrame(data, end, 5, 0, &t, teskId);
}

int TeskDecoder::SetEphCtls(Eph_Gnss_Ctls* ctls) {
    // Without a control there is nothing to configure, and 0 is returned.
    if (!ctl_) return 0;
    return ctl_->SetEphCtls(ctls);
}

std::shared_ptr<MirvoSsrGenCtlApi> TeskDecoder::GetSsrGenCtl() { return ctl_; }

void TeskDecoder::SetLBandInput(int flag) {
    // Stored as 0 or 1; IsRoverOffshore reads it.
    in_->lbandInput = flag != 0 ? 1 : 0;
    if (ctl_) ctl_->SetLBandInput(flag != 0);
}

void TeskDecoder::SetForcedDegraded(int flag) {
    if (ctl_) ctl_->SetForcedDegraded(flag != 0);
}

// A negative week means the absolute time is still unknown. The newest time tag is carried forward
// by the system-clock time elapsed since it was decoded. If that fails, or no tag has been seen,
// the runtime's current GPS time is used instead. Returns 0 when time then holds an absolute time
// and -1 otherwise; time must not be null.
int TeskDecoder::ResolveAbsoluteTime(GpsTime* time) {
    if (time->week >= 0) return 0;
    if (in_->lastTimeTag.week >= 0 && in_->timeTagDecodedAt.week >= 0) {
        GpsTime now;
        GetSystemUtcAsGpsTime(&now);
        if (TimeFromTimeTag(in_->lastTimeTag, in_->timeTagDecodedAt, now, time) == 0) return 0;
    }
    if (!runtime_) return -1;
    return runtime_->GetCurrentGpsTime(time) == 0 ? 0 : -1;
}

// storageFailed stops every later attempt to open a store, since all callers test it first.
// storageEnabled marks a successful opening.
void TeskDecoder::NoteStorageEnable(int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: failed to enable NVRam, rc=%d\n", rc);
        in_->storageFailed = 1;
    } else {
        in_->storageEnabled = 1;
    }
}

// Takes over the state of a decoder that read the same stream before: the time tag, the stream ids
// and the control's input state. Anything that is not a TeskDecoder is ignored, and so is the
// decoder itself.
void TeskDecoder::ContinueStream(TeskDecoderApi& previous) {
    auto* old = dynamic_cast<TeskDecoder*>(&previous);
    if (!old || old == this) return;
    in_->lastTimeTag = old->in_->lastTimeTag;
    in_->timeTagDecodedAt = old->in_->timeTagDecodedAt;
    in_->providerId = old->in_->providerId;
    in_->streamId = old->in_->streamId;
    // The ids are handed to the control only when both are non-negative.
    if (in_->providerId >= 0 && in_->streamId >= 0) ctl_->SetStreamIds(in_->providerId, in_->streamId);
    if (old->ctl_) ctl_->ContinueInput(*old->ctl_);
    // The metadata of the new issue arrived before the message that changed
    // it and went into the other decoder's store; the files hold them.
    const std::shared_ptr<TeskMetaStorage> oldStore = old->storage_;
    // Opens a store under the old store's name only when metadata is on, no attempt has failed,
    // this decoder has no store open yet and the old one has.
    if (opts_->metaEnabled && !in_->storageFailed && !storage_->IsEnabled() && oldStore && oldStore->IsEnabled()) {
        NoteStorageEnable(EnableMetaStorage(oldStore->GetName().c_str()));
    }
}

// Offshore is judged only for L-band input. A positive rc from the runtime's rover position query
// counts as offshore.
int TeskDecoder::IsRoverOffshore() {
    if (!in_->lbandInput || !runtime_) return 0;
    return runtime_->GetRoverPositionRc() > 0 ? 1 : 0;
}

// Central dispatch. It makes sure the handle exists, resolves the absolute time and opens the
// metadata store when a stream name is set, then hands the message to the case for its TESK id.
// bytePos and bitPos walk through the message, and each case advances them. When a case sets
// early, this method returns that value and skips the final length check; otherwise it returns 0,
// and rc reaches only CheckTeskDecodeResult.
int TeskDecoder::DecodeAddTeskMsgNoFrame(const uint8_t* data, int end, int startByte, int startBit, GpsTime* time,
                                         int teskId) {
    cRunWatch watch("DecodeAddTeskMsgNoFrame");
    if (!in_->handle) {
        // The handle is allocated lazily. If allocation fails, every message returns -4 until an
        // allocation succeeds.
        InitHandle();
        if (!in_->handle) return -4;
    }
    int bytePos = startByte;
    int bitPos = startBit;
    // The rc is not needed here; the week is tested directly below.
    ResolveAbsoluteTime(time);
    // The time tag (9) and stream ids (10) need no absolute time; the time tag is what gives
    // ResolveAbsoluteTime its source.
    if (time->week < 0 && teskId != 9 && teskId != 10) {
        if (debug_) std::fputs("DBG: discarding TESK message, absolute time unknown yet ...\n", stderr);
        return -1;
    }
    if (opts_->metaEnabled && !in_->storageFailed && !in_->storageEnabled && !storage_->IsEnabled() &&
        !opts_->streamName.empty()) {
        NoteStorageEnable(EnableMetaStorage(opts_->streamName.c_str()));
    }
    // CaseStreamIds sets stopped_ when the stream ids change, and nothing here clears it, so every
    // later message is dropped.
    if (stopped_ > 0) {
        std::fprintf(stderr, "DBG: discarding TESK message, stopped_decoder=%d\n", stopped_);
        return -1;
    }
    // When the options ask for it, metadata messages (SV groups, metadata, grid and region
    // definitions) are dropped with success. Correction messages still pass.
    if (opts_->metaDiscard && (teskId == 11 || teskId == 12 || teskId == 13 || teskId == 15)) {
        std::fputs("DBG: IGNORING META DATA INPUT\n", stderr);
        return 0;
    }
    // INT_MIN marks that no case asked for an early return. A case sets early, even to 0, to
    // bypass the check below.
    int early = INT_MIN;
    int rc = 0;
    switch (teskId) {
        case 1: rc = CaseHighrate(data, end, &bytePos, &bitPos, *time, &early); break;
        case 2: rc = CaseLowrate(data, end, &bytePos, &bitPos, *time, &early); break;
        case 3:
        case 4: rc = CaseGrid(teskId, data, end, &bytePos, &bitPos, *time, &early); break;
        case 5:
        case 7: rc = CaseRegional(teskId, data, end, &bytePos, &bitPos, *time, &early); break;
        case 6: rc = CaseGlobalIono(data, end, &bytePos, &bitPos, *time, &early); break;
        case 9: rc = CaseTimeTag(data, end, &bytePos, &bitPos); break;
        case 10: rc = CaseStreamIds(data, end, &bytePos, &bitPos); break;
        case 11: rc = CaseSvGroups(data, end, &bytePos, &bitPos); break;
        case 12: rc = CaseMetadata(data, end, &bytePos, &bitPos, time); break;
        case 13: rc = CaseGridDefinitions(data, end, &bytePos, &bitPos); break;
        // This case also receives where the message began, so the region definition can be stored
        // from its first bit.
        case 15: rc = CaseRegionDefinition(data, end, startByte, startBit, &bytePos, &bitPos); break;
        case 24: rc = CaseLeapSecond(data, end, &bytePos, &bitPos); break;
        default:
            std::fprintf(stderr, "WARNING, TESK msg id %d unsupported\n", teskId);
            rc = -1;
            break;
    }
    if (early != INT_MIN) return early;
    // The first argument is 1 for this final check of the whole message, unlike the 0 the cases
    // pass.
    CheckTeskDecodeResult(1, rc, bytePos, bitPos, startByte, startBit, end);
    return 0;
}

// Reads the time tag into its own container. The week is taken as a signed 16-bit number, so a
// stored 65535 becomes -1, and only weeks above 0 are kept. The system time of decoding is kept
// with the tag, and ResolveAbsoluteTime uses it to carry the tag forward.
int TeskDecoder::CaseTimeTag(const uint8_t* data, int end, int* bytePos, int* bitPos) {
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    TLW_TESK_USE_STATES* c = in_->timeTag.get();
    tesk_states_reset_time_tag(c);
    const int rc = tesk_dataz2time_tag(&c->time, in_->handle, data, end, bytePos, bitPos);
    if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2time_tag(), rc=%d\n", rc);
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    const int week = static_cast<int16_t>(c->time.week);
    if (week > 0) {
        GpsTime t{week, c->time.sec};
        t.Normalise();
        in_->lastTimeTag = t;
        GetSystemUtcAsGpsTime(&in_->timeTagDecodedAt);
    }
    return rc;
}

int TeskDecoder::CaseStreamIds(const uint8_t* data, int end, int* bytePos, int* bitPos) {
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    BITBUF b = TeskMessageBuffer(data, end, *bytePos, *bitPos);
    uint16_t p = 0, s = 0;
    uint8_t version = 0;
    int rc = tesk_dataz2streamId(&b, &p, &s, &version);
    if (rc == 0) {
        // The library reports success as 0, and rc then becomes the number of bits read. From byte
        // 5 bit 0 to byte 9 bit 0 that is 8*4 + 0 = 32. On failure the positions stay put and rc
        // keeps the error for the check.
        rc = 8 * (b.byte_pos - *bytePos) + (b.bit_pos - *bitPos);
        *bytePos = b.byte_pos;
        *bitPos = b.bit_pos;
    }
    if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2streamId(), rc=%d\n", rc);
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    // TeskStreamIdStep gets the stored ids by pointer and returns flags. A change stops the
    // decoder for good; an accepted pair goes to the control and may open the store keyed by the
    // ids.
    const int step = TeskStreamIdStep(&in_->providerId, &in_->streamId, p, s);
    if (step & TESK_SID_CHANGE) {
        std::fprintf(stderr, "ERROR: received changed stream IDs!%u:%u\n", p, s);
        stopped_ = 1;
    }
    if (step & TESK_SID_ACCEPT) {
        std::fprintf(stderr, "DBG: received stream IDs %u:%u\n", p, s);
        ctl_->SetStreamIds(p, s);
        if (opts_->metaEnabled && !in_->storageFailed && !in_->storageEnabled && !storage_->IsEnabled()) {
            NoteStorageEnable(EnableNVRamMetaStorage(p, s));
        }
    }
    return rc;
}

// Metadata message 12 is read with the message time. The positions move only on a non-negative rc,
// and the length check is left to the dispatch.
int TeskDecoder::CaseMetadata(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime* time) {
    BITBUF b = TeskMessageBuffer(data, end, *bytePos, *bitPos);
    const int rc = DecodeZM012MetadataMsg(12, time, &b);
    if (rc >= 0) {
        *bytePos = b.byte_pos;
        *bitPos = b.bit_pos;
    }
    return rc;
}

// Handles a leap-second announcement. change 2 clears the stored leap-second file and adds
// nothing. Any other announcement must pass CheckLeapSecAnnounce. The table then gets a step from
// leap_seconds to leap_seconds + change, expiring six months after the announced month. The file
// is rewritten when storage callbacks exist and writing is allowed.
int TeskDecoder::CaseLeapSecond(const uint8_t* data, int end, int* bytePos, int* bitPos) {
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    auto a = std::make_shared<TLW_TESK_LEAPSEC_ANNOUNCE>();
    BITBUF b = TeskMessageBuffer(data, end, *bytePos, *bitPos);
    const int rc = tesk_dataz2leapsec(a.get(), &b);
    if (rc >= 0) {
        *bytePos = b.byte_pos;
        *bitPos = b.bit_pos;
    }
    if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2leapsec(), rc=%d\n", rc);
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) return rc;
    if (debug_)
        std::fprintf(stderr, "DBG: leapsecond announce %i-%i, %i, %+i\n", a->year, a->month, a->leap_seconds,
                     a->change);
    // The leap-second file can be cleared or written only when the runtime reports at least one
    // NVRam callback.
    const bool haveStorage = runtime_ && runtime_->CountNVRamCbs(0) > 0;
    if (a->change == 2) {
        if (haveStorage) {
            const int c = runtime_->ClearFile(nullptr, nullptr);
            std::fprintf(stderr, "WARNING: cleared leapsec file, rc=%d\n", c);
        }
        return rc;
    }
    // The stream may only extend the table: a new step after its newest one,
    // or a confirmation of that one; anything else stays out of it.
    const char* why = "";
    if (CheckLeapSecAnnounce(*a, &why) != 0) {
        std::fprintf(stderr, "WARNING: leapsecond announce %i-%i, %i, %+i not taken: %s\n", a->year, a->month,
                     a->leap_seconds, a->change, why);
        return rc;
    }
    // Six months on: month 9 becomes month 3 of the next year, and month 6 becomes month 12 of the
    // same year, since 12 is not above 12.
    const int expMonth = a->month + 6 > 12 ? a->month - 6 : a->month + 6;
    const int expYear = a->month + 6 > 12 ? a->year + 1 : a->year;
    if (TLWLeapSec_AddAnnounced(a->year, a->month, a->leap_seconds, a->leap_seconds + a->change, expYear, expMonth) ==
        0) {
        // The expiry is reloaded, and the file written, only when the table took the step.
        ReloadLeapSecExpiry();
        std::fprintf(stderr, "DBG: added leapsecond %i-%i, %i, %+i\n", a->year, a->month, a->leap_seconds, a->change);
        if (haveStorage && !opts_->metaNoWrite) {
            const int s = runtime_->StoreLeapSecFile(nullptr, nullptr, 1);
            if (s != 0) std::fprintf(stderr, "ERROR: NVRamStoreLeapsecFile() failed, rc=%d\n", s);
        }
    }
    return rc;
}

// Definitions go to the store only with metadata on, writing allowed, no limit to general metadata
// and an open store.
bool TeskDecoder::StoreWanted() const {
    return opts_->metaEnabled && !opts_->metaNoWrite && !opts_->metaGeneralOnly && storage_->IsEnabled();
}

// Handles the SV groups message: a header with tag and IOD, then the group body. Only the body
// bits, from bodyBit for rc2 bits, are stored, and the set is cached whether or not it is stored.
// groups is freed on each error path here.
int TeskDecoder::CaseSvGroups(const uint8_t* data, int end, int* bytePos, int* bitPos) {
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    uint16_t tag = 0;
    uint8_t iod = 0;
    const int rc1 = tesk_meta_dataz2groups(&tag, &iod, data, end, bytePos, bitPos);
    if (rc1 < 0) return rc1;
    if (debug_) {
        std::fprintf(stderr, "DBG: rcvd ZM011, tag %u\n", tag);
        // This warning appears only in debug mode, and the message is still decoded.
        if (tag <= 1) std::fputs("WARNING: obsolete MSG_ID_META_SAT_GROUP tag=1 received!\n", stderr);
    }
    const int bodyBit = 8 * *bytePos + *bitPos;
    TESK_SVGROUPS groups{};
    const int rc2 = tesk_meta_dataz2svgroupsX(tag, iod, data, end, bytePos, bitPos, &groups);
    if (rc2 < 0) {
        std::fprintf(stderr, "ERROR: tesk_meta_dataz2svgroupsX() failed %d\n", rc2);
        tesk_svgroups_free_lists(&groups);
        return rc2;
    }
    // The message length is the header bits plus the body bits, which the check compares with the
    // position reached.
    const int rc = rc1 + rc2;
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, startByte, startBit, end) != 0) {
        tesk_svgroups_free_lists(&groups);
        return rc;
    }
    auto set = std::make_shared<MirvoTeskSVGrps>(iod, tag, &groups);
    if (storage_->AddSVGroups2Cache(set) == 1 && debug_) std::fprintf(stderr, "DBG: AddSVGroups2Cache(%i)\n", iod);
    if (StoreWanted()) {
        int32_t crc = 0;
        const int s = storage_->StoreZMBxxx(11, tag, iod, &crc, data, bodyBit, static_cast<uint32_t>(rc2));
        if (s < 0 || (s == 1 && debug_))
            std::fprintf(stderr, "%s: store ZMB011, iod=%i, crc=%04X, len=%i, rc=%i\n", s < 0 ? "WARNING" : "DBG", iod,
                         static_cast<unsigned>(crc), rc2, s);
    }
    if (debug_) std::fprintf(stderr, "DBG: tesk_meta_dataz2groups(), rc=%d\n", rc);
    return rc;
}

// Handles grid definitions: a message header with tag and grid count, then a header and a body for
// each grid. All grids are decoded first, and none is cached or stored unless the whole message
// passes the length check. An error in one grid ends the loop, and total then decides the check.
int TeskDecoder::CaseGridDefinitions(const uint8_t* data, int end, int* bytePos, int* bitPos) {
    const int startByte = *bytePos;
    const int startBit = *bitPos;
    int tag = 0;
    const int rc = tesk_meta_dataz2grid_definition(&tag, data, end, bytePos, bitPos);
    if (rc < 0) return rc;
    if (debug_) std::fprintf(stderr, "DBG: rcvd ZM013, tag %d\n", tag);
    int count = 0;
    TESK_GRID_HEADER scale{};
    const int r = tesk_dataz2griddef_ZMB013_header(tag, &count, &scale, data, end, bytePos, bitPos);
    if (r < 0) {
        std::fprintf(stderr, "ERROR: tesk_dataz2griddef_ZMB013_header() failed %d\n", r);
        return r;
    }
    int total = rc + r;
    // Every grid takes bits of the message: a count beyond the bits left is
    // refused before room is made for it.
    const int left = 8 * end - (8 * *bytePos + *bitPos);
    if (count < 0 || count > left) {
        std::fprintf(stderr, "ERROR: tesk_dataz2griddef_ZMB013_header() failed %d\n", BITBUF_ERR_SPACE);
        return BITBUF_ERR_SPACE;
    }
    // Keeps what storing needs after the check: the grid, its ids, its resolution and where its
    // body bits lie.
    struct Raw {
        std::shared_ptr<MirvoTeskGrid> grid;
        int id, iod;
        TESK_GRID_HEADER scale;
        int bodyBit, bits;
    };
    std::vector<Raw> grids;
    grids.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each grid starts from the message-level resolution, and its own header may change
        // res_rad.
        TESK_GRID_HEADER gs = scale;
        int id = 0;
        int iod = 0;
        const int h = tesk_dataz2griddef_ZDB012_header(tag, &gs.res_rad, &id, &iod, data, end, bytePos, bitPos);
        if (h < 0) {
            std::fprintf(stderr, "ERROR: tesk_dataz2griddef_ZDB012_header() failed %d\n", h);
            break;
        }
        total += h;
        // Grid ids must lie in 1..1024. An id outside that range makes total the error, so the
        // check fails and nothing is cached.
        if (id < 1 || id > 1024) {
            std::fprintf(stderr, "ERROR: tesk_dataz2griddef_ZDB012_header() failed %d\n", TESK_ERR_GRID_ID);
            total = TESK_ERR_GRID_ID;
            break;
        }
        auto grid = std::make_shared<MirvoTeskGrid>(static_cast<uint32_t>(id), static_cast<uint32_t>(iod));
        const int bodyBit = 8 * *bytePos + *bitPos;
        int b2;
        {
            // The definition is filled while locked, and the scope ends the lock before the grid
            // is kept.
            auto def = grid->LockDefinition();
            b2 = tesk_dataz2griddef_ZDB012_body(def.get(), tag, &gs, data, end, bytePos, bitPos);
        }
        if (b2 >= 0) total += b2;
        if (debug_) std::fprintf(stderr, "DBG: tesk_dataz2griddef_ZDB012_body(%d,%d), rc=%d\n", id, iod, b2);
        if (b2 < 0) {
            std::fprintf(stderr, "ERROR: tesk_dataz2griddef_ZDB012_body() failed %d\n", b2);
            break;
        }
        grids.push_back(Raw{grid, id, iod, gs, bodyBit, b2});
    }
    if (CheckTeskDecodeResult(0, total, *bytePos, *bitPos, startByte, startBit, end) != 0) return total;
    // Each decoded grid is cached with flag true and then, if wanted, stored as its body bits
    // together with the scale parameters from its header.
    for (const Raw& g : grids) {
        if (storage_->AddGrid2Cache(g.grid, true) == 1 && debug_)
            std::fprintf(stderr, "DBG: AddGrid2Cache(%i:%i)\n", g.id, g.iod);
        if (!StoreWanted()) continue;
        TeskGridDefParams params;
        params.res_rad = g.scale.res_rad;
        params.res_height_m = g.scale.res_height_m;
        params.do_height = g.scale.flag;
        int32_t crc = 0;
        const int s = storage_->StoreGridDefZDB012(tag, g.id, g.iod, params, &crc, data, g.bodyBit,
                                                   static_cast<uint32_t>(g.bits));
        if (s < 0 || (s == 1 && debug_))
            std::fprintf(stderr, "%s: store grid def, %i:%i, crc=%04X, len=%i, rc=%i\n", s < 0 ? "WARNING" : "DBG",
                         g.id, g.iod, static_cast<unsigned>(crc), g.bits, s);
    }
    return total;
}

// Handles a region definition: a header, a polygon and, for tag 2, the sizes of an iono and a
// tropo metadata block that follow. The polygon and metadata bits are copied raw into the region,
// with positions counted as 64-bit bit numbers. The region is cached after the length check and
// stored as the whole message from startByte and startBit to end.
int TeskDecoder::CaseRegionDefinition(const uint8_t* data, int end, int startByte, int startBit, int* bytePos,
                                      int* bitPos) {
    const int caseByte = *bytePos;
    const int caseBit = *bitPos;
    BITBUF b = TeskMessageBuffer(data, end, *bytePos, *bitPos);
    int tag = 0;
    int id = 0;
    int iod = 0;
    int rc = tesk_dataz2region_ZM015_header(&b, &tag, &id, &iod);
    if (rc < 0) return rc;
    if (debug_)
        std::fprintf(stderr, "DBG: rcvd ZM015, tag=%u, id=%u, iod=%u\n", static_cast<unsigned>(tag),
                     static_cast<unsigned>(id), static_cast<unsigned>(iod));
    // Only tags 1 and 2 are read; any other tag is refused before the region is made.
    if (tag != 1 && tag != 2) return TESK_ERR_META_TAG;
    const uint64_t messageBits = 8 * static_cast<uint64_t>(end);
    auto region = std::make_shared<MirvoTeskRegion>(static_cast<uint32_t>(id), static_cast<uint32_t>(iod),
                                                    static_cast<uint32_t>(tag));
    const uint64_t polyBit = 8 * static_cast<uint64_t>(b.byte_pos) + static_cast<uint64_t>(b.bit_pos);
    int p;
    {
        auto poly = region->LockDefinition();
        p = tesk_dataz2region_ZM015_polygon(&b, poly.get());
    }
    if (p < 0) return p;
    // A polygon that does not fit in the message bits is refused with BITBUF_ERR_SPACE.
    if (region->SetPolygonBits(data, messageBits, polyBit, static_cast<uint32_t>(p)) != 0) return BITBUF_ERR_SPACE;
    rc += p;
    uint32_t ionoBits = 0;
    uint32_t tropoBits = 0;
    if (tag == 2) {
        const int f = tesk_dataz2region_ZM015_flags(&b, &ionoBits, &tropoBits);
        if (f < 0) return f;
        rc += f;
    }
    if (debug_) std::fprintf(stderr, "DBG: ZM015, if=%u, tf=%u\n", ionoBits, tropoBits);
    *bytePos = b.byte_pos;
    *bitPos = b.bit_pos;
    // The blocks are copied and skipped, not decoded. With metaBit 200 and 100 bits in a 320-bit
    // message, they end at bit 300, which is byte 37 bit 4.
    if (ionoBits != 0 || tropoBits != 0) {
        // The two metadata blocks must lie within the message.
        const uint64_t metaBit = 8 * static_cast<uint64_t>(*bytePos) + static_cast<uint64_t>(*bitPos);
        const uint64_t n = uint64_t{ionoBits} + tropoBits;
        // The size test comes first, so SetMetaBits is only called for blocks that end inside the
        // message.
        if (n > messageBits - metaBit ||
            region->SetMetaBits(ionoBits, tropoBits, data, messageBits, metaBit, static_cast<uint32_t>(n)) != 0)
            return BITBUF_ERR_SPACE;
        const uint64_t after = metaBit + n;
        *bytePos = static_cast<int>(after / 8);
        *bitPos = static_cast<int>(after % 8);
        rc += static_cast<int>(n);
    }
    // The check uses this case's own start, while the store below uses the dispatch's start.
    if (CheckTeskDecodeResult(0, rc, *bytePos, *bitPos, caseByte, caseBit, end) != 0) return rc;
    if (storage_->AddRegion2Cache(region, true) == 1 && debug_)
        std::fprintf(stderr, "DBG: AddRegion2Cache(%i:%i)\n", id, iod);
    if (StoreWanted()) {
        // Covers the message from its first bit to the end byte, not only the definition body.
        const int first = 8 * startByte + startBit;
        const int bits = 8 * end - first;
        int32_t crc = 0;
        const int s = storage_->StoreRegionDefZM015(region, &crc, data, first, static_cast<uint32_t>(bits));
        if (s < 0 || (s == 1 && debug_))
            std::fprintf(stderr, "%s: store region def, %i:%i, crc=%04X, len=%d, rc=%i\n", s < 0 ? "WARNING" : "DBG",
                         id, iod, static_cast<unsigned>(crc), bits, s);
    }
    return rc;
}

}  // namespace mirvo
