// A TESK correction stream of the satellite-message set-up (4 systems x 35
// satellites x 3 signals): stream ids, time tag, the metadata message ZM012
// and low- and high-rate messages at given times, as TESK payloads, and the
// call that hands one payload to a decoder as the router does; for the fuzz
// target and the benchmark of the decoder.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>

#include "../gw/tesk/tests/satmsg_setup.h"
#include "cpplib/tlw_msg_parser.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_timing.h"

namespace teskstream {

using Bytes = std::vector<uint8_t>;

class SatStream {
public:
    SatStream() { ok_ = setup_.build(); }
    ~SatStream() { setup_.release(); }
    SatStream(const SatStream&) = delete;
    SatStream& operator=(const SatStream&) = delete;

    bool Ok() const { return ok_; }

    Bytes StreamIds(int provider, int stream) {
        tesk_test::Buf b(64);
        return tesk_streamId2dataz(&b.b, provider, stream, 1) >= 0 ? b.data() : Bytes();
    }
    Bytes TimeTag(int week, double sec) {
        tesk_test::Buf b(64);
        const TESK_TIME t{static_cast<uint16_t>(week), sec};
        return tesk_time_tag2dataz(&t, 6, &b.b) >= 0 ? b.data() : Bytes();
    }
    Bytes Metadata() { return setup_.zm012(); }
    // Low-rate (ZM002) and high-rate (ZM001) messages of every satellite with
    // the time t seconds (modulo the 900 s of the messages).
    Bytes Lowrate(double t) {
        TLW_TESK_USE_STATES st{};
        tesk_test::Buf b;
        const int rc = setup_.write_zm002(&st, t, &b);
        tesk_states_free_all(&st);
        return rc > 0 ? b.data() : Bytes();
    }
    Bytes Highrate(double t) {
        TLW_TESK_USE_STATES st{};
        tesk_test::SatMsgSetup::fill_states(&st, t);
        TESK_SV_MSG_HANDLE sel = tesk_test::SatMsgSetup::selection();
        tesk_test::Buf b;
        const int rc = tesk_highrate2dataz(&st, setup_.enc, &sel, &b.b, 0);
        tesk_states_free_all(&st);
        return rc > 0 ? b.data() : Bytes();
    }

private:
    tesk_test::SatMsgSetup setup_;
    bool ok_ = false;
};

// Hands a TESK payload to the decoder as a payload-only record (what the
// router does for a 4090.7 frame, without the frame around it), in the given
// record or a new one.
inline int Feed(mirvo::TeskDecoder& dec, const Bytes& payload, int teskId, const mirvo::GpsTime& t,
                boost::shared_ptr<tlwcpplib::RcvrMsg> m = nullptr) {
    if (!m) m = boost::make_shared<tlwcpplib::RcvrMsg>();
    m->frame = payload.data();
    m->frame_len = static_cast<int32_t>(payload.size());
    return dec.DecodeAddTeskMsg(m, t, teskId, 0, 0, 1, 0);
}

}  // namespace teskstream
