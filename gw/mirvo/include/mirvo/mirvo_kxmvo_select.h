// Choice of the SSR generator control an output epoch is computed from: each
// stream's age is weighed against fixed thresholds by its kind (L-band,
// usable, degraded, other). Fresh usable and other streams are preferred, an
// L-band stream is kept while within its threshold, and older or degraded
// streams serve only when nothing better is within its threshold.
#pragma once

#include <array>
#include <vector>

namespace mirvo {

// One entry of the runtime's instance list (an entry that is no generator
// control keeps the defaults and is never chosen).
struct SsrGenCandidate {
    double age = 1.0e6;  // s since the older of newest complete epoch and continuous input
    bool usable = false;
    bool degraded = false;
    bool lband = false;
};

struct SsrGenChoice {
    int index = -1;              // position in the candidate list
    double maxPrediction = 0.0;  // s
};

// Age thresholds A0..A7 (s), by provider mode.
const std::array<double, 8>& SsrGenAgeThresholds(bool provider);

// 0 with *out set, 1 when no candidate may be used. maxAge: the configured
// maximum SSR age (s), the floor of the prediction time.
int ChooseSsrGenCandidate(const std::vector<SsrGenCandidate>& cands, double maxAge, bool provider, SsrGenChoice* out);

}  // namespace mirvo
