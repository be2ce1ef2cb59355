/*
 * Holds the RTCM records of one epoch and encodes them into framed message buffers in msgs.
 * Records are made on demand by the Get and Set methods. SetStationIdAll stamps one station id
 * into every record present, and BuildStatusText adds a text record. Serialize writes the text,
 * 1006, 1008, 1033 and 1230 messages, then either the MSM path (network residuals, then MSM
 * messages) or the legacy path (GLONASS, then GPS), and flags the last buffer. MSM records are
 * recycled through a process-wide pool.
 */
#include "mirvo/mirvo_rtcm_epoch.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rtcm3/rtcm3_dump.h"
#include "rtcm3/rtcm3_glo_cpbias.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_netres.h"
#include "rtcm3/rtcm3_obs_legacy.h"
#include "rtcm3/rtcm3_station.h"

namespace mirvo {

namespace {

// Room of each message buffer before it is cut to its frame.
constexpr size_t kMsgRoom = 1200;
// Spare room reserved in msgs on each Serialize call to cut reallocations.
constexpr size_t kMsgReserve = 20;

template <class Rec>
using Encoder = int (*)(const Rec*, uint8_t*);

// One frame into a new buffer; null (and the error line) when the encoder
// refuses the record.
template <class Rec>
std::shared_ptr<RtcmEpoch::MsgBuf> encode(Encoder<Rec> enc, const Rec* rec, const char* err_line) {
    auto b = std::make_shared<RtcmEpoch::MsgBuf>();
    b->data.assign(kMsgRoom, 0);
    // The encoder writes into the zeroed 1200-byte buffer and returns the frame length; the buffer
    // is then cut to that length.
    const int n = enc(rec, b->data.data());
    if (n <= 0) {
        std::fprintf(stderr, "%s%d\n", err_line, n);
        return nullptr;
    }
    b->data.resize(static_cast<size_t>(n));
    return b;
}

template <class Rec>
void encode_into(std::vector<std::shared_ptr<RtcmEpoch::MsgBuf>>& msgs, Encoder<Rec> enc, const Rec* rec,
                 const char* err_line) {
    if (auto b = encode(enc, rec, err_line)) msgs.push_back(std::move(b));
}

// Only these system indices have a residuals encoder; the others get null and are skipped.
Encoder<RTCM_GNSS_NETWORK_RESIDUALS> netres_encoder(int sys) {
    switch (sys) {
        case 0: return RTCM_NETRES_TO_1030;
        case 1: return RTCM_NETRES_TO_1031;
        case 2: return RTCM_NETRES_TO_1304;
        case 4: return RTCM_NETRES_TO_QZSS;
        case 5: return RTCM_NETRES_TO_1303;
        default: return nullptr;
    }
}

// MSM records of earlier epochs, kept for the next ones: a record is some
// 160 KiB, and fresh ones from the system cost page faults every epoch.
class MsmPool {
public:
    // Hands out a pooled record when one exists, else a fresh one; its contents are whatever the
    // last user left.
    RTCM_MSM* Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return new RTCM_MSM;
        RTCM_MSM* m = free_.back();
        free_.pop_back();
        return m;
    }
    // Keeps at most 16 records and deletes any extra. The mutex is needed because the deleter runs
    // on whichever thread drops the last shared_ptr.
    void Give(RTCM_MSM* m) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < kKeep)
            free_.push_back(m);
        else
            delete m;
    }

private:
    static constexpr size_t kKeep = 16;  // more than the messages of one epoch
    std::mutex mutex_;
    std::vector<RTCM_MSM*> free_;
};

// Lives until the process ends, as records may outlive static objects.
MsmPool& msm_pool() {
    static MsmPool* pool = new MsmPool;
    return *pool;
}

// An MSM record with its header cleared (no satellites). The satellite
// entries are left for the filler, which clears each entry it makes.
std::shared_ptr<RTCM_MSM> new_msm() {
    // Dropping the last shared_ptr returns the record to the pool instead of freeing it.
    std::shared_ptr<RTCM_MSM> m(msm_pool().Take(), [](RTCM_MSM* p) { msm_pool().Give(p); });
    // Clears only the bytes before Sat, so the header counts start at zero.
    std::memset(static_cast<void*>(m.get()), 0, offsetof(RTCM_MSM, Sat));
    return m;
}

}  // namespace

RtcmEpoch::RtcmEpoch() = default;

RtcmEpoch::RtcmEpoch(const GpsTime& t) : time(t) {}

RtcmEpoch::~RtcmEpoch() = default;

// Legacy records are made once on demand and shared with callers, which fill them in place.
std::shared_ptr<RTCM_OBS> RtcmEpoch::GetObsGps(bool create) {
    if (!obsGps_ && create) obsGps_ = std::make_shared<RTCM_OBS>();
    return obsGps_;
}

std::shared_ptr<RTCM_OBS> RtcmEpoch::GetObsGlo(bool create) {
    if (!obsGlo_ && create) obsGlo_ = std::make_shared<RTCM_OBS>();
    return obsGlo_;
}

std::shared_ptr<RTCM_MSM> RtcmEpoch::GetMsm(bool create, int sys) {
    // Returns the first record of a system, making it only when the list is empty and create is
    // set.
    if (sys < 0 || sys >= kSystems) return nullptr;
    if (msm_[sys].empty()) {
        if (!create) return nullptr;
        msm_[sys].push_back(new_msm());
    }
    return msm_[sys].front();
}

std::shared_ptr<RTCM_MSM> RtcmEpoch::AddMsm(int sys) {
    if (sys < 0 || sys >= kSystems) return nullptr;
    msm_[sys].push_back(new_msm());
    return msm_[sys].back();
}

const std::vector<std::shared_ptr<RTCM_MSM>>& RtcmEpoch::MsmList(int sys) const {
    static const std::vector<std::shared_ptr<RTCM_MSM>> kNone;
    // Systems out of range get one shared empty list.
    return sys >= 0 && sys < kSystems ? msm_[sys] : kNone;
}

std::shared_ptr<RTCM_GNSS_NETWORK_RESIDUALS> RtcmEpoch::GetNetResiduals(bool create, int sys) {
    if (sys < 0 || sys >= kSystems) return nullptr;
    if (!netRes_[sys] && create) netRes_[sys] = std::make_shared<RTCM_GNSS_NETWORK_RESIDUALS>();
    return netRes_[sys];
}

// Each setter stores its own copy of the record, replacing any earlier one.
int RtcmEpoch::SetAntenna(const RTCM_ANTENNA& rec) {
    antenna_ = std::make_shared<RTCM_ANTENNA>(rec);
    return 0;
}

int RtcmEpoch::SetRcvAntDesc(const RTCM_RCVANT_DESC& rec) {
    rcvAnt_ = std::make_shared<RTCM_RCVANT_DESC>(rec);
    return 0;
}

int RtcmEpoch::SetGloCpBias(const RTCM_GLO_CPBIAS& rec) {
    gloBias_ = std::make_shared<RTCM_GLO_CPBIAS>(rec);
    return 0;
}

int RtcmEpoch::SetArpEcef(const RTCM_ARP_ECEF& rec) {
    arp_ = std::make_shared<RTCM_ARP_ECEF>(rec);
    return 0;
}

int RtcmEpoch::SetStatus(int status) {
    status_ = status;
    return 0;
}

int RtcmEpoch::SetDebugPrint(int flag) {
    debugPrint = flag;
    return 0;
}

// Only records already present get the id, so records made after this call keep their own. The id
// is the low 16 bits of stationId.
int RtcmEpoch::SetStationIdAll() {
    const uint16_t id = static_cast<uint16_t>(stationId & 0xFFFF);
    if (arp_) arp_->station_id = id;
    if (antenna_) antenna_->station_id = id;
    if (rcvAnt_) rcvAnt_->station_id = id;
    if (gloBias_) gloBias_->station_id = id;
    if (obsGps_) obsGps_->station_id = id;
    if (obsGlo_) obsGlo_->station_id = id;
    if (text_) text_->station_id = id;
    for (int i = 0; i < kSystems; ++i) {
        for (auto& m : msm_[i]) m->ReferenceStationID = id;
        if (netRes_[i]) netRes_[i]->station_id = id;
    }
    return 0;
}

int RtcmEpoch::BuildStatusText() {
    statusText_ = "SSR_BASED_VRS, status=" + std::to_string(status_);
    text_ = std::make_shared<RTCM_UTF8_DATA>();
    // 44244 is the MJD at the start of GPS week 0: week 2000 with sec 90000 gives days 1, mjd
    // 58245 and 3600 seconds of day.
    const double days = std::floor(time.sec / 86400.0);
    text_->mjd = static_cast<uint16_t>(44244 + 7 * time.week + static_cast<int>(days));
    text_->seconds_of_day = static_cast<uint32_t>(std::round(time.sec - days * 86400.0));
    // The text is capped at 254 characters; "SSR_BASED_VRS, status=3" gives 23 characters and 24
    // units.
    const size_t n = statusText_.size() < 254 ? statusText_.size() : 254;
    text_->num_chars = static_cast<uint8_t>(n);
    // The terminating zero goes out as the last code unit.
    text_->num_units = static_cast<uint8_t>(n + 1);
    std::memcpy(text_->units, statusText_.data(), n);
    text_->units[n] = 0;
    return 0;
}

unsigned RtcmEpoch::SatCount() const {
    unsigned n = 0;
    // Counts satellites only in the form the epoch will be serialized in.
    if (msmForm) {
        for (const auto& list : msm_)
            for (const auto& m : list) n += m->NoOfSatellites;
    } else {
        if (obsGps_) n += obsGps_->num_sats;
        if (obsGlo_) n += obsGlo_->num_sats;
    }
    return n;
}

int RtcmEpoch::Serialize() {
    msgs.reserve(msgs.size() + kMsgReserve);
    const bool dbg = debugPrint != 0;
    if (text_) {
        if (dbg) RTCM_PrintText(stdout, text_.get(), "Type 1029");
        encode_into(msgs, RTCM_TEXT_TO_1029, text_.get(), "ERROR: RTCM_TEXT_TO_1029() failed, rc=");
    }
    if (arp_) {
        if (dbg) RTCM_PrintArp(stdout, arp_.get(), 1, "Type 1006");
        encode_into(msgs, RTCM_ARP_TO_1006, arp_.get(), "ERROR: RTCM_ARP_TO_1006() failed, rc=");
        if (dbg)
            std::fprintf(stderr, "DBG: ARP ECEF X:%ld Y:%ld Z:%ld\n", static_cast<long>(arp_->x),
                         static_cast<long>(arp_->y), static_cast<long>(arp_->z));
    }
    if (antenna_) {
        if (dbg) RTCM_PrintAntenna(stdout, antenna_.get(), 1, "sending RTCM3 1008");
        encode_into(msgs, RTCM_ANTENNA_TO_1008, antenna_.get(), "ERROR: RTCM_ANTENNA_TO_1008() failed, rc=");
    }
    if (rcvAnt_) {
        if (dbg) RTCM_PrintRcvAnt(stdout, rcvAnt_.get(), "sending RTCM3 1033");
        encode_into(msgs, RTCM_RCVANT_TO_1033, rcvAnt_.get(), "ERROR: RTCM_RCVANT_TO_1033() failed, rc=");
    }
    // no1230 suppresses the GLONASS bias message even when a record is present.
    if (gloBias_ && !no1230) {
        if (dbg) RTCM_PrintGloCpBias(stdout, gloBias_.get(), "sending RTCM3 1230");
        encode_into(msgs, RTCM_GLO_CPBIAS_TO_1230, gloBias_.get(), "ERROR: RTCM_GLO_CPBIAS_TO_1230() failed, rc=");
    }
    if (msmForm)
        SerializeMsm();
    else
        SerializeLegacy();
    // The last flag marks the epoch's final buffer; nothing is flagged when every encoder failed.
    if (!msgs.empty()) msgs.back()->last = 1;
    if (dbg) std::fprintf(stderr, "DBG: RtcmEpoch::Serialize() num RTCM msgs: %zu\n", msgs.size());
    return 0;
}

void RtcmEpoch::SerializeMsm() {
    // Counts the MSM messages that have satellites; empty records are never sent.
    int n = 0;
    for (const auto& list : msm_)
        for (const auto& m : list) n += m->NoOfSatellites > 0;
    char line[64];
    for (int i = 0; i < kSystems; ++i) {
        const auto& r = netRes_[i];
        const Encoder<RTCM_GNSS_NETWORK_RESIDUALS> enc = netres_encoder(i);
        // Residuals go out before the MSM messages, and only for systems with an encoder and at
        // least one satellite.
        if (!enc || !r || r->num_sats == 0) continue;
        std::snprintf(line, sizeof line, "ERROR: RTCM_NETRES_TO_xxxx(%d) failed, rc=", i);
        encode_into(msgs, enc, r.get(), line);
    }
    // MSM messages that went out, with their buffer: the last of them must
    // carry multiple-message bit 0, whatever failed after it.
    struct Sent {
        size_t buf;
        RTCM_MSM* rec;
        int sys;
    };
    std::vector<Sent> sent;
    for (int j = 0; j < kSystems; ++j) {
        for (const auto& m : msm_[j]) {
            if (m->NoOfSatellites == 0) continue;
            // The bit is 1 while more messages follow: with three non-empty records the bits run
            // 1, 1, 0.
            m->MultipleMessageBit = n > 1 ? 1 : 0;
            --n;
            if (debugPrint) {
                std::fputs("DBG: RTCM MSM raw GPS observations:\n", stdout);
                RTCM_PrintMsm(stdout, m.get(), "MSM[%i]", j);
            }
            std::snprintf(line, sizeof line, "ERROR: RTCM_MSM_TO_1xxx(%d) failed, rc=", j);
            if (auto b = encode(RTCM_MSM_TO_1xxx, m.get(), line)) {
                sent.push_back({msgs.size(), m.get(), j});
                msgs.push_back(std::move(b));
            }
        }
    }
    // If later messages failed to encode, the last one sent still has bit 1. It is encoded again
    // with 0 and its buffer replaced; if that fails, its buffer is dropped and the one before is
    // tried. Erasing from the back keeps the saved indexes of earlier buffers valid.
    while (!sent.empty() && sent.back().rec->MultipleMessageBit) {
        const Sent s = sent.back();
        s.rec->MultipleMessageBit = 0;
        std::snprintf(line, sizeof line, "ERROR: RTCM_MSM_TO_1xxx(%d) failed, rc=", s.sys);
        if (auto b = encode(RTCM_MSM_TO_1xxx, s.rec, line)) {
            msgs[s.buf] = std::move(b);
            break;
        }
        msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(s.buf));
        sent.pop_back();
    }
}

// The GLONASS 1012 is written first, with sync 1 when a GPS 1004 follows, and the 1004 ends the
// epoch with sync 0. These flags override whatever the records held before.
void RtcmEpoch::SerializeLegacy() {
    static const char kErr1012[] = "ERROR: RTCM_OBS_TO_1012() failed, rc=";
    const bool gps = obsGps_ && obsGps_->num_sats > 0;
    size_t glo_buf = msgs.size();
    if (obsGlo_ && obsGlo_->num_sats > 0) {
        obsGlo_->sync_flag = gps ? 1 : 0;
        if (debugPrint) {
            std::fputs("DBG: RTCM3 1012 raw GLONASS observations:\n", stdout);
            RTCM_PrintObs(stdout, obsGlo_.get(), 1, 2, 1, "1012");
        }
        encode_into(msgs, RTCM_OBS_TO_1012, obsGlo_.get(), kErr1012);
    }
    if (gps) {
        obsGps_->sync_flag = 0;
        if (debugPrint) {
            std::fputs("DBG: RTCM3 1004 raw GPS observations:\n", stdout);
            RTCM_PrintObs(stdout, obsGps_.get(), 0, 2, 1, "1004");
        }
        const size_t before = msgs.size();
        encode_into(msgs, RTCM_OBS_TO_1004, obsGps_.get(), "ERROR: RTCM_OBS_TO_1004() failed, rc=");
        // Without the 1004 the 1012 ends the epoch.
        if (msgs.size() == before && glo_buf < before && obsGlo_->sync_flag) {
            obsGlo_->sync_flag = 0;
            if (auto b = encode(RTCM_OBS_TO_1012, obsGlo_.get(), kErr1012))
                msgs[glo_buf] = std::move(b);
            else
                msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(glo_buf));
        }
    }
}

}  // namespace mirvo
