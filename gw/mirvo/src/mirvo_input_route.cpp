// Input channel: block intake, frame routing by protocol, message number and
// 4090 sub-type, decoder creation, and the ephemeris/MSM intake entry points.
#include <algorithm>
#include <cstdio>
#include <string>

#include "ephemeris/kx_ephdb.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo_input_internal.h"
#include "mirvo_input_route.h"

namespace mirvo {

namespace {

// Protocol id passed to StartProtocol and compared with each frame's protocol_id. Frames of any
// other protocol, except L-band, keep the default route, kind kNothing.
constexpr int kProtocolRtcm3 = 14;
// L-band frames: no parser of this system produces them; a frame source that
// does hands them to the same routing.
constexpr int kProtocolLBand = 1000;
// Bytes fed to the parser at a time: the input thread's read size, whose
// frames always fit into the parser's queue.
constexpr uint32_t kFeedPieceBytes = 2048;
// RTCM 3 frames are at least 6 bytes; one more was begun in the piece before.
static_assert(kFeedPieceBytes / 6 + 1 <= tlwparser_cpp::TlwParserLib::kMaxQueuedMsgs);

// GNSS index of the ephemeris message, -1 for none.
int eph_system(int msgNo) {
    // Maps ephemeris message numbers to a system index in 0..6, and 1045 and 1046 share index 2.
    // IsSystemUnwanted and the options' disabled-system list are later asked about this index.
    switch (msgNo) {
        case 1019: return 0;
        case 1020: return 1;
        case 1045:
        case 1046: return 2;
        case 1043: return 3;
        case 1044: return 4;
        case 1042: return 5;
        case 1041: return 6;
        default: return -1;
    }
}

bool is_msm2to7(int msgNo) {
    // Accepts 1070..1139 only when the last digit is 2..7. For example, 1074 and 1137 pass, while
    // 1071, 1078 and 1140 do not.
    if (msgNo < 1070 || msgNo > 1139) return false;
    const int n = msgNo % 10;
    return n >= 2 && n <= 7;
}

// Up to n bits (n <= 16) from bit position `bit` of the bytes [0, size);
// -1 when they do not fit.
int read_bits(const uint8_t* bytes, size_t size, size_t bit, int n) {
    // The bound is checked before any byte is read, so an empty buffer (size 0) or one that ends
    // too early yields -1 without touching memory past it.
    if (bit + static_cast<size_t>(n) > size * 8) return -1;
    int v = 0;
    // Bits are taken most significant first within each byte, so bit 0 is the top bit of bytes[0].
    // For example, byte 0xC0 read at bit 0 with n=2 gives 3.
    for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
}

}  // namespace

// The id is variable length. Two bits give ids 1..3. The value 3 escapes to three more bits,
// giving 4..10, and 7 there escapes to four more bits, giving 11..26. For example, bits 11 010
// give 2+4 = 6, and bits 11 111 0101 give 5+11 = 16.
int TeskIdAt(const uint8_t* bytes, size_t size, size_t byteIndex) {
    size_t bit = byteIndex * 8;
    const int v = read_bits(bytes, size, bit, 2);
    if (v < 0) return -1;
    if (v < 3) return v + 1;
    bit += 2;
    const int w = read_bits(bytes, size, bit, 3);
    if (w < 0) return -1;
    if (w < 7) return w + 4;
    const int x = read_bits(bytes, size, bit + 3, 4);
    return x < 0 ? -1 : x + 11;
}

// Only reads the header and frame bytes and fills a FrameRoute; ProcessRtcmMessage acts on the
// result.
FrameRoute ClassifyFrame(const tlwcpplib::RcvrMsg& msg) {
    FrameRoute r;
    if (msg.protocol_id == kProtocolLBand) {
        // Frame type 0 holds one TESK message without an RTCM 3 frame around
        // it: its id is read from the start of the record, as for 4090.7.
        if (msg.msg_no != 0) {
            // Any other L-band frame type is only flagged, and ProcessRtcmMessage prints the
            // warning for it.
            r.unsupportedLBand = true;
            return r;
        }
        r.kind = FrameRoute::kTesk;
        r.debugLine = true;
        r.subType = 7;
        r.payloadOnly = 1;
        // A null frame or a non-positive length gives size 0, so TeskIdAt returns -1 instead of
        // reading.
        const size_t len = msg.frame && msg.frame_len > 0 ? static_cast<size_t>(msg.frame_len) : 0;
        // The id is read only when the low 4 bits of sub_id are 7, and then from byte 0, since the
        // record has no RTCM 3 header. Otherwise teskId is -2.
        r.teskId = (msg.sub_id & 0x0F) == 7 ? TeskIdAt(msg.frame, len, 0) : -2;
        r.second = r.teskId;
        return r;
    }
    if (msg.protocol_id != kProtocolRtcm3) return r;
    const int no = msg.msg_no;
    if (no == 4090) {
        r.debugLine = true;
        // The payload ends before the 3 CRC bytes; fields beyond it are absent.
        const size_t end = msg.frame && msg.frame_len > 6 ? static_cast<size_t>(msg.frame_len) - 3 : 0;
        const int sub = static_cast<int>(msg.sub_id & 0x0F);
        // byte5 is -1 when the payload ends at or before byte 5. For example, frame_len 8 gives
        // end 5 and so -1, while frame_len 9 gives end 6 and reads frame[5].
        const int byte5 = end > 5 ? msg.frame[5] : -1;
        r.subType = sub;
        if (sub == 7) {
            r.kind = FrameRoute::kTesk;
            // For 4090.7 the id starts at byte 5 and is bounded by end, so a frame cut before it
            // gives teskId -1.
            r.teskId = TeskIdAt(msg.frame, end, 5);
            r.second = r.teskId;
        } else if (sub == 8) {
            // The upper nibble of byte 5 is the sub-sub-type. Only 1 and 2 route to the ephemeris
            // store, with system index 6 and sub-type 8 passed along; other values only appear in
            // the debug line.
            const int subsub = byte5 < 0 ? -1 : byte5 >> 4;
            r.second = subsub;
            if (subsub == 1 || subsub == 2) {
                r.kind = FrameRoute::kEphemeris;
                r.gnss = 6;
                r.ephSubType = 8;
                r.ephSubSubType = subsub;
            }
        } else if (sub == 9) {
            // Content type 0 holds a TESK message one byte further on, at byte 6. It is routed
            // like 4090.7, with container=1 telling the decoder of the wrapper.
            if (byte5 == 0) {
                r.kind = FrameRoute::kTesk;
                r.container = 1;
                r.subType = 7;
                r.teskId = TeskIdAt(msg.frame, end, 6);
                r.second = r.teskId;
            } else {
                r.second = -1;
                // Other content types become a warning number: 1 and 2 as themselves, 192 and
                // above as 192, and anything else, including a missing byte (-1), as -10.
                r.unsupportedContent = byte5 == 1 || byte5 == 2 ? byte5 : (byte5 >= 192 ? 192 : -10);
            }
        } else if (sub == 15) {
            r.second = -2;
        } else {
            // Other sub-types route nowhere and show bits 8..15 of sub_id as the debug line's
            // second number.
            r.second = static_cast<int>((msg.sub_id >> 8) & 0xFF);
        }
        return r;
    }
    // For numbers other than 4090, the ephemeris table is tried first, then the MSM range. A
    // number in neither keeps kind kNothing.
    const int gnss = eph_system(no);
    if (gnss >= 0) {
        r.kind = FrameRoute::kEphemeris;
        r.gnss = gnss;
    } else if (is_msm2to7(no)) {
        r.kind = FrameRoute::kMsm;
    }
    return r;
}

int Rtcm3InputThread::ThreadFuncSetup() {
    if (debug_) std::fputs("DBG: Rtcm3InputThread::ThreadFuncSetup()\n", stderr);
    // A missing parser counts as rc -1. Any failure becomes -20, which ProcessRawInput keeps as a
    // negative setupState.
    const int rc = in_->parser ? in_->parser->StartProtocol(kProtocolRtcm3) : -1;
    if (rc == 0) return 0;
    std::fprintf(stderr, "ERROR: Rtcm3InputThread failed to start RTCM3 protocol parser, rc=%d\n", rc);
    return -20;
}

int Rtcm3InputThread::ProcessRawInput(const uint8_t* bytes, uint32_t length) {
    // feedMutex serialises whole blocks. The parser, decoder and counters used below take no other
    // lock.
    boost::lock_guard<boost::mutex> g(in_->feedMutex);
    // Setup runs on the first block only. A failure stays in setupState as a negative value, so
    // every later block returns -65 without retrying.
    if (in_->setupState == 0) {
        const int rc = ThreadFuncSetup();
        if (rc != 0) {
            std::fprintf(stderr, "ERROR: Rtcm3InputThread::ThreadFuncSetup() failed, rc=%d\n", rc);
            // Forces the stored state negative even if setup reported a positive code.
            in_->setupState = rc < 0 ? rc : -1;
        } else {
            in_->setupState = 1;
        }
    }
    if (in_->setupState != 1) return -65;
    const int rc = ProcessInput(bytes, length);
    if (rc != 0) std::fprintf(stderr, "ERROR: Rtcm3InputThread, ProcessRawInputInt() failed, rc=%d\n", rc);
    return rc;
}

int Rtcm3InputThread::ProcessInput(const uint8_t* bytes, uint32_t length) { return ProcessRawInputInt(bytes, length); }

int Rtcm3InputThread::ProcessRawInputInt(const uint8_t* bytes, uint32_t length) {
    // With a null buffer the length becomes 0, so neither the debug scan nor the feed loop reads
    // it.
    if (!bytes) length = 0;
    if (debug_) {
        std::string text = "DBG: Rtcm3InputThread got " + std::to_string(length) + " bytes input\n";
        bool printable = true;
        // The block is printed as escaped text only when every byte is in 10..127. Other blocks
        // show only their length.
        for (uint32_t i = 0; i < length && printable; ++i) printable = bytes[i] >= 10 && bytes[i] <= 127;
        if (printable) text += "DBG RECEIVED:\n" + escape_for_log(reinterpret_cast<const char*>(bytes), length) + "\n";
        std::fputs(text.c_str(), stderr);
    }
    tlwparser_cpp::TlwParserLib* parser = in_->parser.get();
    if (!parser) return -2;
    // The block goes to the parser in pieces, each drained before the next:
    // a piece completes fewer frames than the parser queues, so however many
    // frames a block holds, none is refused for a full queue.
    bool timed = false;
    GpsTime now;
    int result = 0;
    for (uint32_t at = 0; at < length;) {
        // For example, a block of 5000 bytes is fed as 2048, 2048 and 904 bytes.
        const uint32_t piece = std::min(length - at, kFeedPieceBytes);
        const int fed = parser->FeedInput(bytes + at, piece, 0);
        at += piece;
        // Only the first feed error is printed and turned into -35, and the remaining pieces are
        // still fed.
        if (fed != 0 && result == 0) {
            std::fprintf(stderr, "ERROR: Rtcm3InputThread parser feed error, rc=%d\n", fed);
            result = -35;
        }
        // What the parser queued is routed even after a refusal: a queue left
        // full would refuse every later block.
        if (parser->MsgCount() <= 0) continue;
        // The time is read at the first piece that yields frames, so a block with no complete
        // frame reads no clock.
        if (!timed) {
            // One time for every frame of the block.
            timed = true;
            if (opts_->systemTime) {
                GetSystemUtcAsGpsTime(&now);
                // System time comes as UTC and is shifted to GPS time only when its week is valid
                // (>= 0).
                if (now.week >= 0) now.UtcToGps(true);
            } else if (runtime_) {
                runtime_->GetCurrentGpsTime(&now);
            }
        }
        while (parser->MsgCount() > 0) {
            boost::shared_ptr<tlwcpplib::RcvrMsg> msg;
            const int32_t wait = 0;
            const int rc = parser->MsgGet(msg, &wait);
            if (rc != 0 || !msg) {
                std::fprintf(stderr, "ERROR: Rtcm3InputThread parser MsgGet() error, rc=%d\n", rc);
                // The rest of the queue is dropped and routing of this piece ends. The next piece
                // is still fed.
                parser->MsgFlush();
                break;
            }
            const int routed = ProcessRtcmMessage(now, msg, 0);
            if (routed != 0) std::fprintf(stderr, "WARNING: ProcessRtcmMessage() failed, rc=%d\n", routed);
        }
    }
    // Returns 0 or -35. Routing failures are only printed.
    return result;
}

int Rtcm3InputThread::ProcessRtcmMessage(const GpsTime& now, const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg,
                                         int flag) {
    (void)flag;
    // A null message is ignored. Every path returns 0, and decode failures are only printed.
    if (!msg) return 0;
    const tlwcpplib::RcvrMsg& m = *msg;
    if (debug_ > 0)
        std::fprintf(stderr, "DBG: rcvd message proto: %i, id: %i, size: %i\n", m.protocol_id, m.msg_no, m.frame_len);
    const FrameRoute r = ClassifyFrame(m);
    if (r.debugLine && debug_)
        std::fprintf(stderr, "DBG: RTCM3: 4090.%d.%d%s, len: %u\n", r.subType, r.second, "",
                     static_cast<unsigned>(m.frame_len));
    if (r.unsupportedContent != 0)
        std::fprintf(stderr, "WARNING: unsupported CZM content type %i\n", r.unsupportedContent);
    if (r.unsupportedLBand) std::fprintf(stderr, "WARNING: unsupported LBand frame, typ=%i\n", m.msg_no);
    // A negative frame_len adds 0 bytes to the counters.
    const uint32_t frameLen = m.frame_len > 0 ? static_cast<uint32_t>(m.frame_len) : 0;

    if (r.kind == FrameRoute::kTesk) {
        // The ephemeris controls and database are set up before the decoder is created, so
        // CreateNewTeskDecoder can hand the controls to it. Failures are printed, and decoding
        // goes on.
        int rc = AttachEphCtls();
        if (rc != 0) std::fprintf(stderr, "ERROR: SetupEphCtls() failed, rc=%d\n", rc);
        rc = SetupEphCtls();
        if (rc != 0) std::fprintf(stderr, "ERROR: SetupEphCtls() failed, rc=%d\n", rc);
        if (!in_->decoder) {
            rc = CreateNewTeskDecoder();
            if (rc != 0) std::fprintf(stderr, "ERROR: CreateNewTeskDecoder() failed, rc=%d\n", rc);
        }
        if (in_->decoder) {
            rc = in_->decoder->DecodeAddTeskMsg(msg, now, r.teskId, 0, 0, r.payloadOnly, r.container);
            if (rc == -71) {
                // The satellite groups changed: start afresh with a new decoder,
                // which continues the stream and decodes this frame (the first
                // of the new issue of data) again, so that it is not lost.
                const std::shared_ptr<TeskDecoderApi> previous = in_->decoder;
                // The retry runs only if a new, different decoder exists. If creation yields none,
                // this frame is not decoded again.
                const int crc = CreateNewTeskDecoder(previous.get());
                if (crc != 0) std::fprintf(stderr, "ERROR: CreateNewTeskDecoder() failed, rc=%d\n", crc);
                if (in_->decoder && in_->decoder != previous) {
                    rc = in_->decoder->DecodeAddTeskMsg(msg, now, r.teskId, 0, 0, r.payloadOnly, r.container);
                    if (rc != 0) std::fprintf(stderr, "WARNING: DecodeAddTeskMsg() failed, rc=%d\n", rc);
                }
            } else if (rc != 0) {
                std::fprintf(stderr, "WARNING: DecodeAddTeskMsg() failed, rc=%d\n", rc);
            }
        }
        // Bytes are counted whether or not decoding succeeded.
        in_->teskBytes += frameLen;
        NotifySsrBytes(in_->teskBytes);
        if (in_->ssrGenCtl) {
            GpsTime t;
            in_->ssrGenCtl->GetCompleteEpochTime(&t);
            // Each change of the generator's complete-epoch time, in week or seconds, counts as
            // one epoch, so many frames of one epoch count once.
            if (t.week != in_->lastSsrEpoch.week || t.sec != in_->lastSsrEpoch.sec) {
                ++in_->ssrEpochs;
                in_->lastSsrEpoch = t;
                NotifySsrEpoch(in_->ssrEpochs);
            }
        }
    } else if (r.kind == FrameRoute::kEphemeris) {
        // An unwanted system, or controls that cannot be attached, skips the frame entirely,
        // including its byte count.
        if (!IsSystemUnwanted(static_cast<uint32_t>(r.gnss)) && AttachEphCtls() == 0) {
            if (debug_ && now.week < 0)
                std::fputs("WARNING: decoding RTCM Ephemeris msg without absolute time being known!\n", stderr);
            // A failed store is printed and not counted in ephStored, but its bytes still count.
            const int rc = DecodeStoreRtcm3Ephem(msg, now, m.msg_no, r.ephSubType, r.ephSubSubType);
            if (rc == 0) {
                ++in_->ephStored;
                NotifyEphStored(in_->ephStored);
            } else {
                std::fprintf(stderr, "WARNING: DecodeStoreRtcm3Ephem() failed, rc=%d\n", rc);
            }
            in_->ephBytes += frameLen;
            NotifyEphBytes(in_->ephBytes);
        }
    } else if (r.kind == FrameRoute::kMsm) {
        // MSM frames are decoded only when iono aiding is on and an observation control is
        // available.
        if (opts_->ionoAiding != 0 && NewIonoObsCtl() == 0) {
            const int rc = DecodeStoreRtcm3Meas(msg, now, m.msg_no);
            if (rc != 0) std::fprintf(stderr, "WARNING: DecodeStoreRtcm3Meas() failed, rc=%d\n", rc);
        }
    }
    return 0;
}

// Any old decoder is released first. When previous is given, the new one continues that decoder's
// stream.
int Rtcm3InputThread::CreateNewTeskDecoder(TeskDecoderApi* previous) {
    in_->decoder.reset();
    if (!opts_->quiet) std::fputs("DBG: creating new TeskDecoder instance\n", stderr);
    in_->decoder = in_->parts->NewTeskDecoder(runtime_, opts_);
    // A null decoder clears ssrGenCtl but still returns 0, so the caller sees no error.
    if (!in_->decoder) {
        in_->ssrGenCtl.reset();
        return 0;
    }
    if (previous) in_->decoder->ContinueStream(*previous);
    in_->ssrGenCtl = in_->decoder->GetSsrGenCtl();
    // Only a decoder created after AttachEphCtls succeeded gets the controls here.
    if (in_->ephCtls) in_->decoder->SetEphCtls(in_->ephCtls);
    if (opts_->teskDecoderSetting != 0) in_->decoder->SetLBandInput(1);
    if (opts_->zephraSsr3) in_->decoder->SetForcedDegraded(1);
    // Registers the SSR generator with the runtime so it is known beyond this channel.
    if (runtime_ && in_->ssrGenCtl) runtime_->AddInstance(in_->ssrGenCtl);
    return 0;
}

int Rtcm3InputThread::AttachEphCtls() {
    // Attaches once: while ephCtls is non-null it is kept. Without a runtime the result is -10.
    if (!in_->ephCtls && runtime_)
        in_->ephCtls = opts_->sharedEph ? runtime_->GetSharedEphCtls() : runtime_->GetEphCtls();
    return in_->ephCtls ? 0 : -10;
}

int Rtcm3InputThread::SetupEphCtls() {
    const std::string& dir = opts_->ephDbPath;
    // An empty path means no database, and that counts as success.
    if (dir.empty()) return 0;
    // The database is opened once. After a failed open ephDb stays null, so every later TESK frame
    // tries again.
    if (!in_->ephDb) {
        const int rc = KXEPHDB_NewDbCtl(&in_->ephDb, dir.c_str(), 0);
        if (rc != 0) std::fprintf(stderr, "ERROR: KXEPHDB_NewDbCtl(%s) failed, rc %d\n", dir.c_str(), rc);
    }
    return in_->ephDb ? 0 : -10;
}

bool Rtcm3InputThread::IsSystemUnwanted(uint32_t gnss) {
    // Indexes above 6, outside what eph_system yields, are refused before the options are asked.
    return gnss > 6 || opts_->IsSystemDisabled(static_cast<int>(gnss));
}

}  // namespace mirvo
