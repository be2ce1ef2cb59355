// Encoder of a test stream's messages: the converter of the TESK encoder
// with the stream's metadata (stream_meta.h). Sends ZM012, ZM010, ZM011,
// ZM024 and ZM009 first and every 60 s of absolute time (ZM012 also at a
// metadata IOD change), ZM002 every 5 s (more than 35 satellites: one per
// low-rate group after group 0), ZM001 every second once a ZM002 of
// the current metadata IOD went out, and the global and regional
// ionosphere and the regional troposphere (ZM006, ZM005, ZM007) every 30 s
// (with grid sites also the gridded values of grid 1: one ZM003 per
// low-rate group after group 0 and a ZM004), each as RTCM 3 message 4090.7
// at the finest scale level that fits, and decodes every message it sends
// as a check. Times are absolute: a stream that starts off a full minute
// sends its first ZM002 at the next multiple of 5 s.
// Used as the Stream's EpochEncoder.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "tesk/tesk_types.h"
#include "tesk_encoder/ssrm2t.h"
#include "tesk_teststream/gen_epoch.h"

namespace teststream {

class SatelliteStreamEncoder {
public:
    // sats: the stream's satellites (their signals too); iod_at: the
    // metadata IOD at a time (0 or 1); ephs: the stream's broadcast sets
    // (GLONASS channels). log: the converter's log file (null: none beyond
    // standard output).
    // sites: the grid sites of the generator's site values (latitude,
    // longitude in degrees, height in metres); with them the metadata has
    // grid 1 of these sites and the stream also sends ZM013 every 60 s and
    // ZM003/ZM004 every 30 s.
    SatelliteStreamEncoder(const std::vector<SatTruth>& sats, std::function<int(double)> iod_at, Eph_Gnss_Ctls* ephs,
                           FILE* log = nullptr, const std::vector<std::array<double, 3>>& sites = {});
    ~SatelliteStreamEncoder();
    SatelliteStreamEncoder(const SatelliteStreamEncoder&) = delete;
    SatelliteStreamEncoder& operator=(const SatelliteStreamEncoder&) = delete;

    // 0 when the handles and settings were made.
    int status() const { return status_; }
    // Announces in the metadata the satellite antenna mode the corrections
    // refer to (kind 23: 1 phase centre of the first frequency with the
    // zenith value taken out, 2 the antenna file's model as it stands);
    // before the first Encode. 0 or the metadata's code.
    int AnnounceSvAntennaMode(uint8_t mode);
    // Appends the frames due at sow for the epoch; 0 or the converter's
    // negative code, -24003 when a due message fits no frame at any level
    // (a grid or a satellite set too large for the stream's messages).
    int Encode(GnssrSSRGenEpoch* epoch, double sow, std::vector<uint8_t>* out);
    // The stream identifier sent in ZM010 (the provider stays).
    void SetStreamId(uint16_t id);
    // The order of an epoch's atmosphere messages: the global and regional
    // ionosphere and regional troposphere before the gridded values (the
    // default), or with gridsFirst the gridded values first, which a
    // decoder takes only once a later epoch's atmosphere has enabled its grid.
    void SetGridsFirst(bool gridsFirst) { gridsFirst_ = gridsFirst; }
    // Messages written so far, by message number.
    int sent(int m) const { return m >= 1 && m <= SSRM2T_MSG_MAX ? sent_[m - 1] : 0; }
    // The converter's states as encoded and as decoded by its check.
    const TLW_TESK_USE_STATES& encoded() const { return st_; }
    const TLW_TESK_USE_STATES& decoded() const { return dst_; }
    // The checking decoder's handle (what a receiver learnt).
    const TESK_HANDLE* decoder() const { return dec_; }

private:
    int EncodeDue(bool iod_changed, std::vector<uint8_t>* out);
    void ForEachRepeated(const std::function<void(SSRM2T_INSTANCE*)>& f);

    TESK_HANDLE* enc_ = nullptr;
    TESK_HANDLE* dec_ = nullptr;
    TLW_TESK_USE_STATES st_{}, dst_{};
    SSRM2T_CONTEXT ctx_{};
    std::function<int(double)> iod_at_;
    int iod_ = -1;
    int lowrate_iod_ = -1;  // IOD of the newest ZM002 sent
    bool started_ = false;
    bool gridsFirst_ = false;
    int status_ = 0;
    int sent_[SSRM2T_MSG_MAX] = {};
};

}  // namespace teststream
