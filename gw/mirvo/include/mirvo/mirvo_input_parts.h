// What an input channel takes from elsewhere, behind one small factory: its
// connection object and the TESK decoder (with its SSR generator control)
// that it creates at the stream's first TESK message. The program's factory
// gives a plain connection object and the service's TESK decoder; tests give
// scripted ones.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_time.h"

struct Eph_Gnss_Ctls;

namespace tlwcpplib {
class RcvrMsg;
}

namespace mirvo {

class CondevIOBase;
class MirvoOpts;

// The SSR generator control of one correction stream as the input channel
// sees it: an instance object of the runtime with the time of its newest
// complete epoch.
class MirvoSsrGenCtlApi : public MirvoInstanceObj {
public:
    // Leaves *out unchanged when no epoch is complete yet (callers preset
    // week -1).
    virtual void GetCompleteEpochTime(GpsTime* out) = 0;
};

// The TESK decoder of one stream as the input channel uses it.
class TeskDecoderApi {
public:
    virtual ~TeskDecoderApi() = default;
    // Decodes one TESK message of the frame: 0 decoded or skipped, -1
    // discarded, -4 no library handle, -71 the satellite groups changed their
    // issue of data (the channel then starts with a new decoder).
    virtual int DecodeAddTeskMsg(const boost::shared_ptr<tlwcpplib::RcvrMsg>& msg, const GpsTime& now, int teskId,
                                 int contentType, int flag, int payloadOnly, int extraBytes) = 0;
    virtual int SetEphCtls(Eph_Gnss_Ctls* ctls) = 0;
    virtual std::shared_ptr<MirvoSsrGenCtlApi> GetSsrGenCtl() = 0;
    virtual void SetLBandInput(int flag) = 0;
    virtual void SetForcedDegraded(int flag) = 0;
    // A new decoder that replaces `previous` on the same stream (its
    // metadata changed their issue of data) takes over what belongs to the
    // stream rather than to that issue; nothing by default.
    virtual void ContinueStream(TeskDecoderApi& previous) { (void)previous; }
};

class Rtcm3InputParts {
public:
    virtual ~Rtcm3InputParts() = default;
    // The channel's connection object (a plain CondevIOBase).
    virtual std::unique_ptr<CondevIOBase> NewConnection();
    // A new decoder with its generator control (the program's: a
    // mirvo::TeskDecoder), or null when none is available; may throw (the
    // channel's thread then ends).
    virtual std::shared_ptr<TeskDecoderApi> NewTeskDecoder(const std::shared_ptr<MirvoRuntime>& runtime,
                                                           const std::shared_ptr<MirvoOpts>& opts);
};

// The factory that channels made without one of their own use; null restores
// the plain one.
void SetDefaultRtcm3InputParts(std::shared_ptr<Rtcm3InputParts> parts);
std::shared_ptr<Rtcm3InputParts> GetDefaultRtcm3InputParts();

}  // namespace mirvo
