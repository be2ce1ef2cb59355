// Fuzz target: the TESK decoder object of a correction input, holding the
// metadata of a satellite stream (4 systems x 35 satellites) and two decoded
// low-rate epochs, fed one 4090 message per input: arbitrary bytes under any
// TESK message id, or a valid message of the stream with the input XOR-ed
// into it.
//   byte 0: bits 0-3 the message id (index into the list below), bit 4
//           mutate the valid message of that id (else the bytes as they
//           are), bit 5 as a full RTCM frame (else the payload only), bit 6
//           no absolute time with the message, bit 7 behind a container
//           content-type byte
//   byte 1: where the mutation starts (bytes into the valid message)
//   rest:   the message bytes, or the XOR mask of the mutation
// A decoder that stopped (changed stream ids) or asks for a rebuild (-71) is
// replaced, as the input channel does. The decoder is released at exit: the
// empty counted arrays of a live control's filter hold their data pointer one
// past their header, which the leak checker takes for a leak.
// Oracle: no crash, no sanitizer report, a result the router knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../gw/mirvo/tests/input_standins.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "tesk_sat_stream.h"

namespace {

using mirvo::GpsTime;
using teskstream::Bytes;

constexpr int kIds[16] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15, 24, 8, 31};
constexpr int kWeek = 2400;

struct State {
    teskstream::SatStream stream;
    std::shared_ptr<mirvo::MirvoRuntime> rt = mirvo::MirvoRuntime::GetInstance(true);
    std::shared_ptr<mirvo::MirvoOpts> opts = std::make_shared<mirvo::MirvoOpts>();
    Bytes ids, tag, meta, lr0, lr1, hr;
    std::unique_ptr<mirvo::TeskDecoder> dec;
    double t = 31.0;

    State() {
        if (!stream.Ok()) std::abort();
        opts->quiet = 1;
        ids = stream.StreamIds(3, 12);
        tag = stream.TimeTag(kWeek, 0.0);
        meta = stream.Metadata();
        lr0 = stream.Lowrate(0.0);
        lr1 = stream.Lowrate(30.0);
        hr = stream.Highrate(35.0);
        if (ids.empty() || tag.empty() || meta.empty() || lr0.empty() || lr1.empty() || hr.empty()) std::abort();
        Rebuild();
    }
    // A decoder that knows the stream: ids, metadata and two low-rate epochs.
    void Rebuild() {
        dec.reset();
        dec = std::make_unique<mirvo::TeskDecoder>(rt, opts);
        const GpsTime t0{kWeek, 0.0};
        teskstream::Feed(*dec, ids, 10, t0);
        teskstream::Feed(*dec, meta, 12, t0);
        teskstream::Feed(*dec, lr0, 2, t0);
        teskstream::Feed(*dec, lr1, 2, GpsTime{kWeek, 30.0});
        t = 31.0;
    }
    const Bytes* Valid(int id) const {
        switch (id) {
            case 1: return &hr;
            case 2: return &lr1;
            case 9: return &tag;
            case 10: return &ids;
            case 12: return &meta;
            default: return nullptr;
        }
    }
};

State* s_for_exit = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static State* s = [] {
        auto* p = new State;
        std::atexit([] { delete s_for_exit; });
        s_for_exit = p;
        return p;
    }();
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const int id = kIds[mode & 0x0F];
    Bytes msg;
    const Bytes* valid = s->Valid(id);
    if ((mode & 0x10) && valid) {
        msg = *valid;
        size_t at = data[1] % (msg.size() + 1);
        for (size_t i = 2; i < size && at < msg.size(); ++i, ++at) msg[at] ^= data[i];
    } else {
        msg.assign(data + 2, data + size);
    }
    if (mode & 0x80) msg.insert(msg.begin(), uint8_t{0});
    const int extra = (mode & 0x80) ? 1 : 0;
    GpsTime t{kWeek, s->t};
    if (mode & 0x40) t.week = -1;
    s->t += 1.0;

    Bytes frame;
    auto rec = boost::make_shared<tlwcpplib::RcvrMsg>();
    if (mode & 0x20) {
        frame = inputtest::Msg(4090, 7, msg);
        rec->frame = frame.data();
        rec->frame_len = static_cast<int32_t>(frame.size());
    } else {
        rec->frame = msg.data();
        rec->frame_len = static_cast<int32_t>(msg.size());
    }
    const int rc = s->dec->DecodeAddTeskMsg(rec, t, id, 0, 0, (mode & 0x20) ? 0 : 1, extra);
    if (rc != 0 && rc != -1 && rc != -2 && rc != -3 && rc != -71) std::abort();
    if (rc == -71 || s->dec->IsStopped() || s->t > 100000.0) s->Rebuild();
    return 0;
}
