// Input channel: ephemeris intake into the ephemeris collection, and MSM
// intake into the shared ionosphere-aiding observation control with the
// resolution of each MSM epoch to GPS time and the STEC values of every
// completed epoch.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include "cpplib/run_watch.h"
#include "cpplib/tlw_msg_parser.h"
#include "ephemeris/kx_eph_intake.h"
#include "ephemeris/kx_eph_result.h"
#include "ephemeris_records/kx_eph_records.h"
#include "gnss_obsctl/obs_ctl.h"
#include "mirvo/mirvo_input.h"
#include "mirvo/mirvo_obsctl.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo_input_internal.h"
#include "rtcm3/rtcm3_eph.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_msm_epoch.h"

namespace mirvo {

namespace {

constexpr double kWeekSec = 604800.0;
constexpr double kDaySec = 86400.0;
// Letters indexed by EphDecoder::sys: 0 G, 1 R, 2 E, 3 S, 4 J, 5 C, 6 I.
constexpr char kSysLetters[] = "GRESJCI";

// One buffer large enough for the ephemeris record of any system.
union EphRecord {
    GPS_KXEPH gps;
    GLO_KXEPH glo;
    GAL_KXEPH gal;
    BDS_KXEPH bds;
    QZSS_KXEPH qzss;
    SBAS_KXEPH sbas;
    IRNSS_KXEPH irnss;
};

// name is used only in log lines, and letter and navType are passed to the ephemeris collection.
// In this table, navType is 1 only for message 1045. sys indexes kSysLetters.
struct EphDecoder {
    int (*decode)(EphRecord* rec, const uint8_t* frame);
    const char* name;
    char letter;
    uint8_t navType;
    int sys;
};

// Adapts each typed decoder to one common signature, so the table holds a single pointer type.
template <typename Rec, int (*Fn)(Rec*, const uint8_t*)>
int decode_as(EphRecord* rec, const uint8_t* frame) {
    return Fn(reinterpret_cast<Rec*>(rec), frame);
}

// The decoder of the message, null for a message this intake does not take.
const EphDecoder* eph_decoder(int msgNo, int subType, int subSubType) {
    // clang-format off
    static const EphDecoder kGps   {decode_as<GPS_KXEPH, RTCM_1019_TO_GPS_KXEPH>,   "RTCM_1019_TO_GPS_KXEPH",   'G', 0, 0};
    static const EphDecoder kGlo   {decode_as<GLO_KXEPH, RTCM_1020_TO_GLO_KXEPH>,   "RTCM_1020_TO_GLO_KXEPH",   'R', 0, 1};
    static const EphDecoder kBds   {decode_as<BDS_KXEPH, RTCM_1042_TO_BDS_KXEPH>,   "RTCM_1042_TO_BDS_KXEPH",   'C', 0, 5};
    static const EphDecoder kSbas  {decode_as<SBAS_KXEPH, RTCM_1043_TO_SBAS_KXEPH>, "RTCM_1043_TO_SBAS_KXEPH",  'S', 0, 3};
    static const EphDecoder kQzss  {decode_as<QZSS_KXEPH, RTCM_1044_TO_QZSS_KXEPH>, "RTCM_1044_TO_QZSS_KXEPH",  'J', 0, 4};
    static const EphDecoder kGalF  {decode_as<GAL_KXEPH, RTCM_1045_TO_GAL_KXEPH>,   "RTCM_1045_TO_GAL_KXEPH",   'E', 1, 2};
    static const EphDecoder kGalI  {decode_as<GAL_KXEPH, RTCM_1046_TO_GAL_KXEPH>,   "RTCM_1046_TO_GAL_KXEPH",   'E', 0, 2};
    static const EphDecoder kIrnss {decode_as<IRNSS_KXEPH, RTCM_4090_8_01_TO_IRNSS_KXEPH>,
                                    "RTCM_4090_8_01_TO_IRNSS_KXEPH", 'I', 0, 6};
    // clang-format on
    switch (msgNo) {
        case 1019: return &kGps;
        case 1020: return &kGlo;
        case 1042: return &kBds;
        case 1043: return &kSbas;
        case 1044: return &kQzss;
        case 1045: return &kGalF;
        case 1046: return &kGalI;
        // Message 4090 is taken only with subtype 8 and sub-subtype 1.
        case 4090: return subType == 8 && subSubType == 1 ? &kIrnss : nullptr;
        default: return nullptr;
    }
}

// System index and MSM type code of an MSM4-7 message number; false for any
// other number.
bool msm_system_and_type(int msgNo, int* sys, uint8_t* type) {
    // Only MSM4 to MSM7 pass. Example: 1077 gives kind 7 and system (1077-1070)/10 = 0, and 1127
    // gives system 5; 1071 to 1073 and numbers ending 8 or 9 are rejected.
    if (msgNo < 1074 || msgNo > 1137) return false;
    const int kind = msgNo % 10;
    if (kind < 4 || kind > 7) return false;
    *sys = (msgNo - 1070) / 10;
    *type = RTCM_MSM_CONTENT[kind - 1];
    return true;
}

// The nearest whole number, halves away from zero.
double nearest(double x) { return std::round(x); }

// Seconds from now to (w, t).
double offset_from(const GpsTime& now, int32_t w, double t) {
    return static_cast<double>(w - now.week) * kWeekSec + (t - now.sec);
}

}  // namespace

// The epoch is first normalised into week 0, then placed near now. For GLONASS (frame 1), Moscow
// time is shifted to UTC; with no day field, the day nearest now is chosen, and a residual over
// 43000 s is ambiguous. Other frames pick the nearest week, and a residual over 300000 s is
// ambiguous. BeiDou (frame 5) first gains 14 s. Returns -15 and leaves out untouched when the
// epoch is ambiguous or the GLONASS leap seconds are uncertain.
int ResolveMsmEpoch(double epochSec, int timeFrame, uint32_t rawEpoch, const GpsTime& now, GpsTime* out) {
    GpsTime e;
    e.week = 0;
    e.sec = epochSec;
    e.Normalise();
    const bool glonass = timeFrame == 1;
    bool ambiguous = false;
    if (glonass) {
        e.sec -= 10800.0;  // Moscow time to UTC
        e.Normalise();
    }
    if (glonass && ((rawEpoch >> 27) & 7u) == 7u) {
        // No day given: the day nearest to now, within half a day.
        const double D = offset_from(now, e.week, e.sec);
        const double d = nearest(D / kDaySec);
        if (std::fabs(D - d * kDaySec) > 43000.0) {
            ambiguous = true;
        } else {
            // Example: D is exactly -15401 days, so the week drops by -2200 (truncated division)
            // and the seconds by -1 day (remainder -1); the epoch moves forward into now's week
            // and day.
            const int64_t days = static_cast<int64_t>(d);
            e.week -= static_cast<int32_t>(days / 7);
            e.sec -= static_cast<double>(days % 7) * kDaySec;
            e.Normalise();
        }
    } else {
        if (timeFrame == 5) {
            e.sec += 14.0;  // BeiDou time to GPS time
            e.Normalise();
        }
        const double D = offset_from(now, e.week, e.sec);
        const double n = nearest(D / kWeekSec);
        if (std::fabs(D - n * kWeekSec) > 300000.0)
            ambiguous = true;
        else
            e.week -= static_cast<int32_t>(n);
    }
    bool leapUncertain = false;
    if (glonass) leapUncertain = e.UtcToGps(false) != 0;
    if (leapUncertain) std::fputs("ERROR: leap-seconds uncertain in DecodeStoreRtcm3Meas()\n", stderr);
    if (ambiguous) std::fputs("ERROR: DecodeStoreRtcm3Meas, Fix(Day/Week)Ambiguity failed\n", stderr);
    if (ambiguous || leapUncertain) return -15;
    *out = e;
    return 0;
}

// Returns -1 for a null message, -3 without a frame, -9 for a message number this intake does not
// take, the decoder's code on a decode failure, -5 without an ephemeris collection, -6 for a PRN
// over 65535, -14 while absolute time is unknown, and 0 when the set is stored or already stored;
// any other store failure gives -3.
int Rtcm3InputThread::DecodeStoreRtcm3Ephem(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now,
                                            int msgNo, int subType, int subSubType) {
    cRunWatch watch("DecodeStoreRtcm3Ephem");
    if (!msg) return -1;
    if (!msg->frame) return -3;
    EphRecord rec;
    std::memset(&rec, 0, sizeof rec);
    const EphDecoder* dec = eph_decoder(msgNo, subType, subSubType);
    if (!dec) return -9;
    const int drc = dec->decode(&rec, msg->frame);
    if (drc != 0) {
        std::fprintf(stderr, "WARNING: %s() failed, rc=%d\n", dec->name, drc);
        return drc;
    }
    int32_t prn = 0;
    // The PRN is read from the first four bytes of the decoded record, whatever its system.
    std::memcpy(&prn, &rec, sizeof prn);
    if (!in_->ephCtls) return -5;
    if (prn > 65535) return -6;
    if (now.week < 0) {
        // Without an absolute time the collection would place the set some
        // rollovers away, where it could shadow the real one; the stream's
        // next broadcast of the set stores it.
        std::fprintf(stderr, "DBG: ephemeris %c%d not stored as approx absolute time unknown\n", dec->letter, prn);
        return -14;
    }
    int counter = 2000;
    const int rc =
        kx_eph_gnss_add_eph_set_x_xxx(in_->ephCtls, dec->letter, 1, dec->navType, prn, &rec, now.sec,
                                      static_cast<uint16_t>(now.week), 0, 0, nullptr, nullptr, nullptr, &counter);
    const char letter = kSysLetters[dec->sys];
    if (rc == 0 || rc == KX_EPH_ALREADY_STORED) {
        if (debug_) {
            char line[64];
            std::snprintf(line, sizeof line, "%s%c%d\n",
                          rc == 0 ? "DBG: new ephem " : "DBG: new old ephem not inserted ", letter, prn);
            std::fputs(line, stderr);
        }
        return 0;
    }
    std::fprintf(stderr, "WARNING: kx_eph_gnss_add_eph_set_x_xxx(%c%d) ret=%d\n", letter, prn, rc);
    return -3;
}

namespace {

// Look-up, creation and registration of the shared control and its STEC
// rover happen under this one lock, so that channels whose first MSM frames
// arrive together end up with one control and one rover.
std::mutex& iono_ctl_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The control is cached in in_, and a creation failure is sticky: later calls return -5 at once. A
// control another channel registered under ionoObsCtlName is reused, and this call gives it a STEC
// rover; otherwise a new one needs the ephemeris collection (-6 without it) and is registered with
// the runtime. Returns -10 when construction throws.
int Rtcm3InputThread::NewIonoObsCtl() {
    if (in_->ionoObsCtl) return 0;
    if (in_->obsCtlFailed) return -5;
    const int32_t interval = opts_->providerFlagA ? 1260 : 90;
    std::lock_guard<std::mutex> serial(iono_ctl_mutex());
    if (runtime_) in_->ionoObsCtl = runtime_->FindObsCtl(opts_->ionoObsCtlName.c_str());
    if (in_->ionoObsCtl) {
        in_->ionoObsCtl->NewStecRover(interval);
        return 0;
    }
    if (AttachEphCtls() != 0) {
        std::fputs("ERROR: no EphCtls, so no new IonoObs struct ...\n", stderr);
        return -6;
    }
    try {
        auto ctl = std::make_shared<MirvoObsCtl>(opts_->ionoAidFlag, 2, opts_->ionoObsRcvrName.c_str(),
                                                 opts_->ionoObsText.c_str(), opts_->ionoObsCtlName.c_str());
        ctl->SetEphCtls(in_->ephCtls);
        ctl->NewStecRover(interval);
        if (runtime_) runtime_->AddObsCtl(ctl);
        in_->ionoObsCtl = ctl;
    } catch (const std::exception&) {
        in_->obsCtlFailed = 1;
        std::fprintf(stderr, "ERROR: failed to create %sKXObs\n", opts_->ionoAidFlag ? "shared " : "");
    }
    return in_->ionoObsCtl ? 0 : -10;
}

// Returns -5 for a non-MSM4-7 message or a frame of 5 bytes or less, -13 on a decode failure, -14
// without absolute time and -15 for an unresolvable epoch; otherwise 0, with conversion and
// completion errors only logged. Unwanted systems are decoded to the header only, yet still
// advance and complete epochs.
int Rtcm3InputThread::DecodeStoreRtcm3Meas(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now,
                                           int msgNo) {
    if (!msg) return -1;
    if (!msg->frame) return -3;
    int sys = 0;
    uint8_t type = 0;
    if (!msm_system_and_type(msgNo, &sys, &type) || msg->frame_len <= 5) {
        if (debug_) std::fprintf(stderr, "DBG: ignored RTCM message id %d\n", msgNo);
        return -5;
    }
    const bool unwanted = IsSystemUnwanted(static_cast<uint32_t>(sys));
    if (unwanted && debug_) std::fprintf(stderr, "DBG: will ignore RTCM message id %d, unwanted\n", msgNo);

    cRunWatch watch("DecodeStoreRtcm3Meas");
    auto rec = std::make_shared<RTCM_MSM>();
    std::memset(rec.get(), 0, sizeof(RTCM_MSM));
    rec->System = static_cast<uint8_t>(sys);
    rec->ContentMask = type;
    // Decoding starts at bit 36: after the 3-byte frame header and the 12-bit message number. The
    // limit drops the 3-byte CRC at the end of the frame.
    int64_t bytePos = 4;
    int32_t bitPos = 4;
    const int64_t limit = static_cast<int64_t>(msg->frame_len) - 3;
    int drc = 0;
    try {
        drc = RTCM_1xxx_TO_MSM_HEADER(rec.get(), msg->frame, &bytePos, &bitPos, limit, nullptr);
        if (drc == 0 && !unwanted) drc = RTCM_1xxx_TO_MSM_DATA(rec.get(), msg->frame, &bytePos, &bitPos, limit);
    } catch (...) {
        std::fputs("ERROR: RTCM3 MSM message parsing failed with exception\n", stderr);
        drc = -1;
    }
    if (drc != 0) {
        std::fprintf(stderr, "ERROR: RTCM3 MSM decoding failed, %d, %d\n", msgNo, msg->frame_len);
        return -13;
    }
    const uint32_t raw = rec->EpochTimeField;
    if (unwanted) {
        // GLONASS: the low 27 bits are milliseconds of the day, and a day field below 7 adds whole
        // days; day 2 with 3600000 ms gives 176400 s. Setting TimeFrame to the system index lets
        // ResolveMsmEpoch treat system 1 as GLONASS and 5 as BeiDou.
        if (sys == 1) {
            const uint32_t day = (raw >> 27) & 7u;
            rec->EpochTime = 0.001 * (raw & 0x7FFFFFFu) + (day < 7 ? kDaySec * day : 0.0);
        } else {
            rec->EpochTime = 0.001 * raw;
        }
        rec->TimeFrame = static_cast<uint8_t>(sys);
    }
    if (now.week < 0) {
        std::fputs("WARNING: discarding RTCM MSM msg as approx absolute time unknown\n", stderr);
        return -14;
    }
    GpsTime t;
    if (ResolveMsmEpoch(rec->EpochTime, rec->TimeFrame, raw, now, &t) != 0) return -15;
    rec->EpochWeek = static_cast<uint16_t>(t.week);
    rec->EpochTime = t.sec;
    rec->TimeFrame = 0;

    const GpsTime& last = in_->lastMsmEpoch;
    // An epoch counts as new when it differs from the last one by at least 10 microseconds; the
    // last epoch is updated even when there is no control.
    const bool isNew =
        last.week < 0 || std::fabs(static_cast<double>(t.week - last.week) * kWeekSec + t.sec - last.sec) >= 1e-5;
    in_->lastMsmEpoch = t;

    MirvoObsCtl* wrapper = in_->ionoObsCtl.get();
    if (wrapper) {
        boost::mutex* outer = wrapper->GetMutex();
        if (!outer)
            throw boost::lock_error(static_cast<int>(boost::system::errc::operation_not_permitted),
                                    "boost unique_lock has no mutex");
        bool completed = false;
        {
            boost::lock_guard<boost::mutex> g(*outer);
            ObsCtl* ctl = wrapper->GetObsCtl();
            // A new epoch arriving while the previous one is still open means that epoch's last
            // message never came, so it is dropped.
            if (isNew && ctl->open_flag) {
                std::fputs("DBG: previous Rtcm3Meas epoch incomplete, discarded\n", stderr);
                ObsDiscardEpoch(ctl, 1, 1);
            }
            if (!unwanted) {
                cRunWatch conv("RTCM_MSM_TO_KXOBS");
                const int start = ctl->open_flag ? 0 : 1;
                // The epoch is opened here; the conversion fills it through
                // the open cursor.
                int rc = start ? ObsNextEpoch(ctl, 1, 1) : 0;
                if (rc == 0) rc = RTCM_MSM_TO_KXOBS(rec.get(), ctl->open, start, in_->ephCtls, nullptr);
                if (debug_)
                    std::fprintf(stderr, "DBG: RTCM_MSM_TO_KXOBS( %d,%.3f,%d,%d) rc=%d\n", t.week, t.sec, start,
                                 rec->MultipleMessageBit ? 0 : 1, rc);
            }
            // A clear multiple-message bit marks the last message of the epoch, which closes it.
            if (!rec->MultipleMessageBit) {
                const int rc = ObsCompleteNextEpoch(ctl, 1, 1);
                if (rc != 0)
                    std::fprintf(stderr, "ERROR: ObsCompleteNextEpoch(%d,%.3f) failed rc=%d\n", t.week, t.sec, rc);
                else
                    completed = true;
            }
        }
        // Satellite values are computed after the control's mutex is released.
        if (completed) {
            const int rc = wrapper->CalcEpochSatValues();
            if (rc != 0) std::fprintf(stderr, "ERROR: iono_obs_ctl->CompletedEpoch failed rc=%d\n", rc);
        }
    }
    return 0;
}

}  // namespace mirvo
