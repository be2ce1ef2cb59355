// The TESK decoder object of one correction input: unwraps each message 4090,
// completes the message time, dispatches the TESK message by its id, keeps the
// stream's metadata in the library handle, the cache and the files, and hands
// decoded correction states to the stream's SSR generator control. It is used
// by its input thread only and takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "mirvo/mirvo_input_parts.h"
#include "mirvo/mirvo_time.h"

struct BITBUF;
struct TESK_TIME;
struct TESK_GRID_DEF;
struct TLW_TESK_LEAPSEC_ANNOUNCE;

namespace mirvo {

class MirvoOpts;
class MirvoRuntime;
class TeskSsrGenCtl;
class TeskMetaStorage;
struct TeskDecoderInternal;

// Results of CheckTeskDecodeResult besides a negative reader code.
enum : int {
    TESK_LEN_OK = 0,         // the bits read end exactly at the end byte
    TESK_LEN_BITS = 1,       // the cursor is at the end, but the bit count disagrees
    TESK_LEN_NOT_AT_END = 2  // the cursor stopped before (or after) the end byte
};

// Decode-length check of one message: rc is the reader's result (bits read or
// a negative code), the positions are the cursor after reading, the start
// positions where the message began, end the byte one past the message.
// Verbose prints what is wrong on standard error.
int CheckTeskDecodeResult(int verbose, int rc, int bytePos, int bitPos, int startByte, int startBit, int end);
// The same with the end as a 64-bit byte count (metadata blocks).
int CheckTeskDecodeResult64(int verbose, int64_t rc, int64_t bytePos, int64_t bitPos, int64_t startByte,
                            int64_t startBit, int64_t end);

// Moves the time of a decoded state container, known only modulo period
// seconds, by whole periods next to the reference time: 0, or -1 when the
// reference has no week or the time lies more than period / 3 away from the
// reference modulo the period (nothing changed then).
int FixTimeAmbigutity(const GpsTime& reference, TESK_TIME* statesTime, int period);

// Completes a message time from the last time tag: when the tag and the
// system time at which it was decoded are known and -60 < now - decodedAt <
// 300 s, *out = tag + max(elapsed, 0) and 0; otherwise 1 and *out unchanged.
int TimeFromTimeTag(const GpsTime& tag, const GpsTime& decodedAt, const GpsTime& now, GpsTime* out);

// Stream-id bookkeeping of ZM010: the stored provider and stream ids (-1
// until set) against the received ones. Bit TESK_SID_CHANGE: the ids changed
// (the decoder stops); bit TESK_SID_ACCEPT: the received ids are taken.
enum : int { TESK_SID_ACCEPT = 1, TESK_SID_CHANGE = 2 };
int TeskStreamIdStep(int32_t* providerId, int32_t* streamId, int receivedProvider, int receivedStream);

// Whether a leap-second announcement may go into the process table: it may
// add an entry after the table's newest one, or confirm the newest one, and
// extend the expiry, but never alter an existing entry. 0 allowed; otherwise
// negative with a short reason in *why.
int CheckLeapSecAnnounce(const TLW_TESK_LEAPSEC_ANNOUNCE& a, const char** why);

class TeskDecoder : public TeskDecoderApi {
public:
    // May throw when the generator control cannot be made.
    TeskDecoder(const std::shared_ptr<MirvoRuntime>& runtime, const std::shared_ptr<MirvoOpts>& opts);
    ~TeskDecoder() override;
    TeskDecoder(const TeskDecoder&) = delete;
    TeskDecoder& operator=(const TeskDecoder&) = delete;

    // Creates the library handle: 0 or the library's code.
    virtual int InitHandle();
    // Unwraps one 4090 frame: the result of DecodeAddTeskMsgNoFrame, or -1 no
    // frame, -2 no data, -3 too short, -4 content type not 0.
    int DecodeAddTeskMsg(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now, int teskId,
                         int contentType, int flag, int payloadOnly, int extraBytes) override;
    int SetEphCtls(Eph_Gnss_Ctls* ctls) override;
    std::shared_ptr<MirvoSsrGenCtlApi> GetSsrGenCtl() override;
    void SetLBandInput(int flag) override;
    void SetForcedDegraded(int flag) override;
    // Completes a time record whose week is negative: 0, or -1 when no time
    // tag nor rover time supplies it.
    virtual int ResolveAbsoluteTime(GpsTime* time);
    // Decodes one TESK message of data[startByte.startBit, end): 0 decoded or
    // skipped (failures are printed), -1 discarded (no absolute time, decoder
    // stopped), -4 no library handle, -71 the satellite groups changed IOD.
    virtual int DecodeAddTeskMsgNoFrame(const uint8_t* data, int end, int startByte, int startBit, GpsTime* time,
                                        int teskId);

    // Metadata introduction (results: 0 introduced or already there, 1 not
    // available yet, negative an error).
    virtual int SsrGenAddTeskMetaTags(int kind, int iod, const uint8_t* tags16);
    virtual int DecodeZM012MetadataMsg(int msgNo, const GpsTime* time, BITBUF* buf);
    virtual int AddGridDefToHandle(const TESK_GRID_DEF* def);
    virtual int GetHandleGridIod(int gridId);
    virtual int GetRegSvIonoMetaRegionId();
    virtual int GetRegTropoMetaRegionId();
    virtual int GetHandleRegionIod(int regionId, int kind, int* heldId);
    virtual int IntroduceGridDefintion(int gridId, int gridIod);
    virtual int IntroduceRegionDefinition(int regionId, int regionIod, int kind, int checkOnly, int first,
                                          double* distance);
    virtual int IntroduceSvGroupsMeta(int iod);
    virtual int IntroduceMeta(int kind, int iod, bool toGenerator);
    virtual int SsrGenAddTeskMetadata(int kind, int iod, int tag);
    virtual int EnableNVRamMetaStorage(int providerId, int streamId);
    virtual int EnableMetaStorage(const char* prefix);
    // 1 when the input is an L-band one and the rover position lies offshore.
    virtual int IsRoverOffshore();
    // Takes over from the decoder this one replaces at a metadata IOD change
    // what belongs to the stream: its ids, its last time tag and, with
    // "-meta", the name of its metadata store, so that this decoder reads at
    // once what the other one stored.
    void ContinueStream(TeskDecoderApi& previous) override;

    int AddMetaToSsrGen(int kind, int iod, const uint8_t* tags16);

    // For the owner and the tests.
    std::shared_ptr<TeskSsrGenCtl> GetTeskSsrGenCtl() const { return ctl_; }
    std::shared_ptr<TeskMetaStorage> GetMetaStorage() const { return storage_; }
    int IsStopped() const { return stopped_; }

protected:
    // The cases of the dispatch; each ends with the reader's result (bits or a
    // negative code) unless it sets *early, whose value the dispatch returns.
    int CaseTimeTag(const uint8_t* data, int end, int* bytePos, int* bitPos);
    int CaseStreamIds(const uint8_t* data, int end, int* bytePos, int* bitPos);
    int CaseSvGroups(const uint8_t* data, int end, int* bytePos, int* bitPos);
    int CaseMetadata(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime* time);
    int CaseGridDefinitions(const uint8_t* data, int end, int* bytePos, int* bitPos);
    int CaseRegionDefinition(const uint8_t* data, int end, int startByte, int startBit, int* bytePos, int* bitPos);
    int CaseLeapSecond(const uint8_t* data, int end, int* bytePos, int* bitPos);
    bool StoreWanted() const;
    // The result of enabling the metadata store: a failure stops further attempts.
    void NoteStorageEnable(int rc);
    int CaseHighrate(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time, int* early);
    int CaseLowrate(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time, int* early);
    int CaseGrid(int kind, const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time, int* early);
    int CaseRegional(int kind, const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time,
                     int* early);
    int CaseGlobalIono(const uint8_t* data, int end, int* bytePos, int* bitPos, const GpsTime& time, int* early);

    std::unique_ptr<TeskDecoderInternal> in_;
    std::shared_ptr<MirvoOpts> opts_;
    std::shared_ptr<MirvoRuntime> runtime_;
    int32_t debug_ = 0;
    int32_t stopped_ = 0;
    std::shared_ptr<TeskSsrGenCtl> ctl_;
    std::shared_ptr<TeskMetaStorage> storage_;
};

}  // namespace mirvo
