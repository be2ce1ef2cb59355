// The test stream: per 1 s epoch the fixture's corrections in a generator
// epoch, handed to an encoder that turns them into framed messages, with the
// fixture's broadcast ephemerides as RTCM frames first and every 60 s of
// absolute time. Times come from the service clock: the stream's time is
// its start plus the milliseconds the clock moved since Start(), times a
// rate, so a test with a TLWManualClock advances stream and rover together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tesk_teststream/gen_epoch.h"

namespace teststream {

class Synthetic;
class RealProducts;

// What a stream needs of a fixture.
class Fixture {
public:
    virtual ~Fixture() = default;
    virtual uint16_t week() const = 0;
    virtual double start() const = 0;  // s of week of the first epoch
    // Corrections (and atmosphere, when the fixture has one) at sow; 0 or a
    // negative code.
    virtual int Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth* atmo, bool* has_atmo) = 0;
    virtual int EphemerisFrames(double sow, std::vector<uint8_t>* out) = 0;
};

// Adapters of the two fixtures (kept by reference).
class SyntheticSource : public Fixture {
public:
    explicit SyntheticSource(Synthetic& s) : s_(s) {}
    uint16_t week() const override;
    double start() const override;
    int Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth* atmo, bool* has_atmo) override;
    int EphemerisFrames(double sow, std::vector<uint8_t>* out) override;

private:
    Synthetic& s_;
};

class RealProductsSource : public Fixture {
public:
    explicit RealProductsSource(RealProducts& r) : r_(r) {}
    uint16_t week() const override;
    double start() const override;
    int Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth* atmo, bool* has_atmo) override;
    int EphemerisFrames(double sow, std::vector<uint8_t>* out) override;

private:
    RealProducts& r_;
};

// The real products with an atmosphere: the service completes an epoch only
// with an ionosphere and a troposphere, which the precise products do not
// have, so the synthetic fixture's regional and global models and site
// values for the same satellites come along (a user of the precise
// products' truth takes out what the service applied of them).
class RealProductsWithAtmosphere : public Fixture {
public:
    explicit RealProductsWithAtmosphere(RealProducts& r);
    ~RealProductsWithAtmosphere() override;
    uint16_t week() const override { return real_.week(); }
    double start() const override { return real_.start(); }
    int Epoch(double sow, std::vector<SatTruth>* sats, AtmoTruth* atmo, bool* has_atmo) override;
    int EphemerisFrames(double sow, std::vector<uint8_t>* out) override { return real_.EphemerisFrames(sow, out); }

private:
    RealProductsSource real_;
    std::unique_ptr<Synthetic> syn_;
};

// Encoder of one generator epoch: appends the framed messages due at sow;
// 0 or a negative code.
using EpochEncoder = std::function<int(GnssrSSRGenEpoch* epoch, double sow, std::vector<uint8_t>* out)>;

class Stream {
public:
    static constexpr double kEphemerisInterval = 60.0;  // s of absolute time

    // Without an encoder the stream carries the broadcast ephemerides only.
    explicit Stream(Fixture& f, EpochEncoder encoder = {});

    // Bytes of the epoch at sow, appended: the ephemeris frames when this is
    // the stream's first epoch or the first of a minute (floor(sow + 0.1) a
    // multiple of 60 s), and in between the frame of each set that has just
    // become the current one (as a satellite broadcasts its next set from
    // the start of its interval: a GLONASS set is current for 30 min only),
    // then the encoder's messages.
    // 0 or the first negative code.
    int Epoch(double sow, std::vector<uint8_t>* out);

    // Anchors the stream's time at the service clock's present milliseconds;
    // rate = stream seconds per clock second (1: real time).
    void Start(double rate = 1.0);
    // Every epoch whose time the clock has reached since Start, in order and
    // once each, appended; the number of epochs, or a negative code.
    int Poll(std::vector<uint8_t>* out);
    // Stream time the clock has reached (s of week).
    double Now() const;

    // Writes the epochs of the first `seconds` seconds to a file at once.
    // 0, -1 when the file cannot be written, or an epoch's code.
    int WriteFile(const std::string& path, int seconds);

    // Serves `seconds` seconds on a fan-out server listening on port (0: a
    // free port, told to `listening` once bound): waits up to wait_ms
    // (service clock) for the first client, then sends epoch after epoch as
    // the clock reaches them (rate as for Start; rate 0: as fast as the
    // clients take them) and disconnects the clients. 0, -1 server not
    // started, -2 no client came, or an epoch's code.
    int Serve(int port, int seconds, double rate, int wait_ms, const std::function<void(int)>& listening = {});

private:
    Fixture& f_;
    EpochEncoder encoder_;
    GenEpoch epoch_;
    std::vector<SatTruth> sats_;
    AtmoTruth atmo_;
    bool first_ = true;
    std::set<std::vector<uint8_t>> sent_;  // ephemeris frames sent since the last full set
    uint64_t anchor_ms_ = 0;
    double rate_ = 1.0;
    double next_ = 0.0;  // s of week of the next epoch Poll hands out
};

}  // namespace teststream
