// A simulated rover for end-to-end tests: listens on loopback for the
// service's rover connection, sends ZDA and GGA of a fixed position for each
// second it is asked to, and keeps every byte the service sends back (the
// RTCM output on the rover connection, "-o=-").
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "net_test_util.h"
#include "rover_lines.h"

namespace mirvo {

// The rover's fixed position: deg, deg, m.
struct RoverPosition {
    double lat = 48.1, lon = 11.5, hgt = 500.0;
};

class SimRover {
public:
    using Position = RoverPosition;

    explicit SimRover(Position pos = Position()) : pos_(pos) { listener_ = nettest::Socket::Listen(&port_); }

    bool listening() const { return listener_.ok(); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool connected() const { return conn_.ok(); }

    // Waits up to ms for the service to connect.
    bool Accept(int ms) {
        if (!conn_.ok()) conn_ = listener_.Accept(ms);
        return conn_.ok();
    }

    // Drops the connection and waits up to ms for the service's next one.
    bool Reconnect(int ms) {
        conn_.Close();
        return Accept(ms);
    }

    // ZDA and GGA of one UTC second (seconds since 1970), or what the script
    // sends for it; false when the service is not connected or the send fails.
    bool Feed(int64_t utc) {
        if (!conn_.ok()) return false;
        return conn_.SendAll(script ? script(utc, pos_) : Lines(utc, pos_));
    }
    // The lines of each second instead of ZDA and GGA of the position (a
    // glitching rover, a clock that steps back).
    std::function<std::string(int64_t utc, const Position& pos)> script;

    // Collects what the service sent within ms (ms <= 0: what has arrived,
    // without waiting); the bytes received so far.
    const std::string& Collect(int ms) {
        if (ms <= 0) return CollectNow();
        if (conn_.ok()) received_ += conn_.Receive(1 << 20, ms);
        return received_;
    }
    // Collects what the service has sent so far, without waiting.
    const std::string& CollectNow() {
        if (conn_.ok()) received_ += conn_.ReceiveNow(1 << 20);
        return received_;
    }
    const std::string& received() const { return received_; }
    // Hands over the bytes received so far and forgets them (long runs).
    std::string Drain() { return std::exchange(received_, std::string()); }

    // The position of the following lines.
    void SetPosition(const Position& pos) { pos_ = pos; }
    const Position& position() const { return pos_; }
    // Sends raw bytes (a line of its own, a malformed one).
    bool Send(const std::string& bytes) { return conn_.ok() && conn_.SendAll(bytes); }

    // The NMEA lines a rover at pos sends for one UTC second.
    static std::string Lines(int64_t utc, const Position& pos) {
        const time_t sec = static_cast<time_t>(utc);
        std::tm tm{};
        gmtime_r(&sec, &tm);
        const double tod = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        return zda_line(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) + "\r\n" +
               gga_line("GP", tod, pos.lat, pos.lon, pos.hgt) + "\r\n";
    }

private:
    Position pos_;
    int port_ = 0;
    nettest::Socket listener_;
    nettest::Socket conn_;
    std::string received_;
};

}  // namespace mirvo
