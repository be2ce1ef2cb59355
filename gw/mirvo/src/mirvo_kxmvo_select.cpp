/*
 * Picks the SSR generator to use. ChooseSsrGenCandidate keeps the youngest candidate in each of
 * four classes (L-band, usable, degraded, other), and Decision compares those ages against an
 * eight-entry threshold table with a 15 s hysteresis. The result is an index and a prediction
 * time.
 */
#include "mirvo/mirvo_kxmvo_select.h"

#include <algorithm>

namespace mirvo {

namespace {

// A stream must be at least this many seconds fresher to displace the current class; kNoAge marks
// a class with no candidate.
constexpr double kHysteresis = 15.0;
constexpr double kDegradedFresh = 45.0;
constexpr double kPredictionMargin = 10.0;
constexpr double kNoAge = 1.0e6;

struct Best {
    double age = kNoAge;
    int idx = -1;
};

// The decision over the class bests; one object per call.
class Decision {
public:
    // R starts as the best index of the other class, so Finish returns that candidate unless a
    // branch picks another.
    Decision(const std::array<double, 8>& a, double h, Best l, bool mark, Best u, Best d, Best o)
        : A(a), H(h), L(l), m(mark), U(u), D(d), O(o), R(o.idx) {}

    SsrGenChoice Run() {
        if (m) {
            if (L.age > A[5]) return NoLband();
            P = Pred(A[5]);
            if (D.age + kHysteresis > L.age) {
                if (D.age <= kDegradedFresh) L.idx = D.idx;
                return M();
            }
            return D.age > A[5] ? M() : N(true);
        }
        if (L.age > A[4]) return NoLband();
        P = Pred(A[4]);
        if (O.age + kHysteresis > L.age) return LbandKept();
        return M();
    }

private:
    // The prediction time is the threshold plus 10 s, but never below H: threshold 75 with H 60
    // gives 85, with H 100 gives 100.
    double Pred(double x) const { return std::max(x + kPredictionMargin, H); }
    // A negative R yields the default, empty choice.
    SsrGenChoice Finish() const { return R < 0 ? SsrGenChoice{} : SsrGenChoice{R, P}; }
    SsrGenChoice TakeUsable(double x) {
        R = U.idx;
        P = Pred(x);
        return Finish();
    }
    SsrGenChoice F() { return U.age <= A[7] ? TakeUsable(A[7]) : Finish(); }
    SsrGenChoice G() {
        if (U.age + kHysteresis <= L.age) return F();
        if (!m) return U.age <= A[0] ? TakeUsable(A[0]) : Finish();
        return F();
    }
    SsrGenChoice K(double x, bool f) {
        P = Pred(x);
        if (U.age + kHysteresis <= O.age) return f ? G() : F();
        return U.age <= A[1] ? TakeUsable(A[1]) : Finish();
    }
    SsrGenChoice M() {
        if (O.age <= A[6]) return K(A[6], true);
        R = L.idx;
        return G();
    }
    SsrGenChoice N(bool f) {
        P = Pred(A[5]);
        m = true;
        if (O.age <= A[6]) return K(A[6], f);
        R = D.idx;
        return f ? G() : F();
    }
    // No acceptable L-band stream.
    SsrGenChoice NoLband() {
        if (D.age <= A[5]) return N(false);
        if (O.age > A[6]) return U.age > A[7] ? SsrGenChoice{} : TakeUsable(A[7]);
        m = false;
        return K(A[6], false);
    }
    // Acceptable L-band stream and no other stream at least 15 s fresher.
    SsrGenChoice LbandKept() {
        if (O.age > A[2]) {
            R = L.idx;
            m = false;
            return G();
        }
        P = Pred(A[2]);
        if (U.age + kHysteresis <= O.age) {
            m = false;
            return G();
        }
        return U.age <= A[1] ? TakeUsable(A[1]) : Finish();
    }

    const std::array<double, 8>& A;
    double H;
    Best L;
    bool m;
    Best U, D, O;
    int R;
    double P = 0.0;
};

}  // namespace

// providerFlagA selects the provider table; all other callers use the default table.
const std::array<double, 8>& SsrGenAgeThresholds(bool provider) {
    // clang-format off
    static const std::array<double, 8> kDefault  = {70, 70, 70, 70, 75, 75, 75, 75};
    static const std::array<double, 8> kProvider = {420, 420, 70, 70, 1200, 75, 1200, 1200};
    // clang-format on
    return provider ? kProvider : kDefault;
}

int ChooseSsrGenCandidate(const std::vector<SsrGenCandidate>& cands, double maxAge, bool provider, SsrGenChoice* out) {
    Best l, u, d, o;
    bool mark = false;
    for (size_t i = 0; i < cands.size(); ++i) {
        const SsrGenCandidate& c = cands[i];
        // Each candidate falls into exactly one class, checked in order: L-band first, then
        // usable, then degraded.
        Best& b = c.lband ? l : c.usable ? u : c.degraded ? d : o;
        if (c.age < b.age) {
            b = Best{c.age, static_cast<int>(i)};
            // mark stays set once a degraded L-band candidate has been class best, even if a
            // younger one replaces it.
            if (c.lband && c.degraded) mark = true;
        }
    }
    const SsrGenChoice choice = Decision(SsrGenAgeThresholds(provider), maxAge, l, mark, u, d, o).Run();
    // A candidate as old as the initial best age is never chosen.
    if (choice.index < 0 || choice.index >= static_cast<int>(cands.size()) ||
        cands[static_cast<size_t>(choice.index)].age >= kNoAge)
        return 1;
    // out is written only on success.
    if (out) *out = choice;
    return 0;
}

}  // namespace mirvo
