// The worker's rover input: which NMEA lines count, how a GGA time of day is
// dated (ZDA, system clock, expired leap-second table), the update queue of the
// programming interface with its flags, and the rover speed with its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gnss_base/tlw_leapsec.h"
#include "leap_table_keeper.h"
#include "mirvo/condev_io.h"
#include "mirvo/mirvo_nmea.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_thread.h"
#include "mirvo_thread_internal.h"
#include "rover_lines.h"
#include "system/tlw_sys_clock.h"
#include "worker_fixture.h"

namespace mirvo {
namespace {

// Rover lines handed out one per read; an empty script reads as an error.
class ScriptedLines : public CondevIOBase {
public:
    // Hands out the front line and reports no time waited, so the elapsed time the worker reports
    // stays 0 for scripted reads. An empty deque returns -2, which the worker treats as a failed
    // read: ReadGgaZda then returns -1, or 1 once ended is set.
    int ReadLine(int, std::string& line, int32_t* waited_ms) override {
        if (waited_ms) *waited_ms = 0;
        if (lines.empty()) return -2;
        line = lines.front();
        lines.pop_front();
        return 1;
    }
    // Returns ended. The worker consults it after a failed read: true makes ReadGgaZda return 1 at
    // once instead of waiting out its time-out.
    bool IsDevType104() override { return ended; }

    // Consumed front to back, one line per ReadLine call. Callers fill it before each ReadGgaZda.
    std::deque<std::string> lines;
    // Set by a test to make the next failed read end the input.
    bool ended = false;
};

// Stubs out conversion and the thread entry so the input methods can be called directly. UseScript
// swaps in a scripted GGA device and Internal exposes the worker's state for checks.
class RoverWorker : public MirvoThread {
public:
    using MirvoThread::MirvoThread;
    // Does nothing here: no epoch is converted, only the rover input is exercised.
    int ThreadFuncDoConv(GpsTime, std::shared_ptr<RtcmEpoch>&) override { return 0; }
    TLWThreadFunc GetThreadEntry() override { return nullptr; }
    // Installs a fresh ScriptedLines as the GGA input, gives ownership to the worker and returns a
    // raw pointer to it. The pointer stays valid only while the worker keeps that device, and each
    // call replaces the previous script.
    ScriptedLines* UseScript() {
        auto io = std::make_unique<ScriptedLines>();
        ScriptedLines* p = io.get();
        ggaIo_ = std::move(io);
        return p;
    }
    // Reaches in_ so checks can read roverFields, zdaTime and inputQueue.
    MirvoThreadInternal& Internal() { return *in_; }
};

// The UTC date and time on the GPS week grid plus GPS-UTC seconds.
GpsTime gps_of(int y, int mo, int d, int h, int mi, int s, int gps_utc) {
    TLWDateTime dt{};
    dt.year = static_cast<int16_t>(y);
    dt.month = static_cast<uint8_t>(mo);
    dt.day = static_cast<uint8_t>(d);
    dt.hour = static_cast<uint8_t>(h);
    dt.minute = static_cast<uint8_t>(mi);
    dt.second = static_cast<uint8_t>(s);
    TLWGpsTime g{};
    TLWLeapSec_UtcToGps(&dt, &g);
    // UtcToGps applies the loaded table's GPS-UTC at that moment. Subtracting the table's value
    // for the result and adding gps_utc puts the case's own offset in its place, so a case can ask
    // for 18 s or 19 s whatever table is loaded.
    GpsTime t{g.week, g.sec - TLWLeapSec_GetGpsUtcSec(g.week, g.sec) + gps_utc};
    t.Normalise();
    return t;
}

struct RoverTest : WorkerFixture<RoverWorker> {
    // Time moves only through Advance, SetUtc or the waits of the code under test. Waited
    // time-outs can therefore be checked to the millisecond.
    TLWManualClock clock{1000000};
    // Declared after clock, so it is constructed after it and destroyed before it. The code under
    // test reads this clock for the fixture's whole life.
    TLWClockScope scope{&clock};
    LeapTableKeeper keeper;

    // A table valid to mid-2045 with GPS-UTC 18 s throughout.
    void FarExpiry() {
        // Any output of adding the entry and reloading is captured and dropped, so it cannot mix
        // with the stderr checks that follow.
        testing::internal::CaptureStderr();
        ASSERT_GE(TLWLeapSec_AddAnnounced(2044, 12, 18, 18, 2045, 6), 0);
        // Follows the table change so the expiry the code checks matches the new table.
        ReloadLeapSecExpiry();
        testing::internal::GetCapturedStderr();
    }
    void SetUtc(int y, int mo, int d, int h, int mi, int s) { clock.SetUtc({unix_seconds(y, mo, d, h, mi, s), 0}); }
    // GGA times around 2035-01-01 dated by ZDA: 18 s before, 19 s from then on.
    void ExpectGpsUtc19FromNewYear2035();
};

// Each case gets a fresh worker. 0 means a usable GGA from any talker. -2 means a whole line that
// is no usable GGA: another sentence, no leading '$', a cut-off sentence, garbage, or a fix at
// 0,0,0. An empty line gives -1, like a read error.
TEST_F(RoverTest, ReadGgaZdaTakesGgaOfAnyTalkerAndSkipsTheRest) {
    struct Case {
        std::string line;
        int rc;
    };
    const Case cases[] = {
        {gga_line("GP", 3600.0), 0},
        {gga_line("GN", 3600.0), 0},
        {gga_line("BD", 3600.0), 0},
        {gga_line("GP", 3600.0, 0.0, 0.0, 0.0), -2},  // no fix: all-zero position
        {with_checksum("$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"), -2},
        {zda_line(2030, 3, 10, 12, 0, 0), -2},
        {"GPGGA,010000.00", -2},
        {"$GPGG", -2},
        {"$GPGGA,garbage", -2},
        {"", -1},
    };
    for (const Case& c : cases) {
        RoverWorker& worker = Make();
        worker.UseScript()->lines.push_back(c.line);
        GGARecord rec;
        // Starts at -1 so the check below proves ReadGgaZda writes it. ScriptedLines reports no
        // waiting, so it must come out 0.
        int32_t elapsed = -1;
        EXPECT_EQ(worker.ReadGgaZda(100, &elapsed, &rec), c.rc) << c.line;
        EXPECT_EQ(elapsed, 0) << c.line;
        // Only accepted lines fill rec. The default gga_line position yields latitude 48.1
        // degrees.
        if (c.rc == 0) {
            EXPECT_NEAR(rec.latitude, 48.1, 1e-6);
            EXPECT_NEAR(rec.timeOfDay, 3600.0, 1e-6);
        }
    }
    // A read error: an ended file-like device stops the input, others wait out the time-out.
    RoverWorker& worker = Make();
    // Left empty, so every read fails with -2 from ReadLine.
    ScriptedLines* script = worker.UseScript();
    const uint64_t before = clock.ClockMs();
    // Null elapsed and record pointers are accepted. The failed read waits the full 100 ms on the
    // manual clock before returning -1.
    EXPECT_EQ(worker.ReadGgaZda(100, nullptr, nullptr), -1);
    EXPECT_EQ(clock.ClockMs() - before, 100u);
    // With ended set, the same failure returns 1 at once and ends the input.
    script->ended = true;
    EXPECT_EQ(worker.ReadGgaZda(100, nullptr, nullptr), 1);
}

// One worker reads line after line into the same buffers: every GGA gives
// the record the line holds alone, whatever longer or refused lines came
// before it.
TEST_F(RoverTest, ReadGgaZdaGivesEachLineOfASequenceItsOwnRecord) {
    // Field 14, the reference station id, is 40 characters long: more than any later line has.
    // Leftovers of it would show in later records.
    const std::string longId = with_checksum(
        "$GNGGA,101500.00,4806.0000,N,01130.0000,E,4,12,0.7,512.250,M,47.1,M,1.0," + std::string(40, '7'));
    // Accepted and refused lines alternate. They include a southern and eastern position
    // (accepted, read 4) and a fix at 0,0,0, which is refused.
    const std::string lines[] = {
        longId,
        gga_line("GP", 3600.0),
        "$GPGGA,garbage",
        zda_line(2030, 3, 10, 12, 0, 0),
        gga_line("GN", 7201.5, -33.8688, 151.2093, 80.0),
        with_checksum("$GPGGA,000000.00,0000.0000,N,00000.0000,E,1,08,1.0,0.000,M,0.000,M,,"),
        gga_line("GP", 43200.0, 0.5, -0.25, -12.5),
    };
    struct Read {
        int rc;
        GGARecord rec;
    };
    // Reference results: each line read by a worker of its own.
    std::vector<Read> alone;
    for (const std::string& line : lines) {
        RoverWorker& fresh = Make();
        fresh.UseScript()->lines.push_back(line);
        Read r;
        r.rc = fresh.ReadGgaZda(100, nullptr, &r.rec);
        alone.push_back(r);
    }
    // One worker now reads all lines in order. Each result must equal that line's lone result
    // field by field.
    RoverWorker& worker = Make();
    ScriptedLines* script = worker.UseScript();
    for (const std::string& line : lines) script->lines.push_back(line);
    for (size_t i = 0; i < std::size(lines); ++i) {
        GGARecord got;
        const GGARecord& want = alone[i].rec;
        const std::string& line = lines[i];
        ASSERT_EQ(worker.ReadGgaZda(100, nullptr, &got), alone[i].rc) << line;
        // A refused line hands out nothing to compare.
        if (alone[i].rc != 0) continue;
        EXPECT_EQ(got.tag, want.tag) << line;
        EXPECT_EQ(got.refStationId, want.refStationId) << line;
        EXPECT_EQ(got.timeOfDay, want.timeOfDay) << line;
        EXPECT_EQ(got.latitude, want.latitude) << line;
        EXPECT_EQ(got.longitude, want.longitude) << line;
        EXPECT_EQ(got.height, want.height) << line;
        EXPECT_EQ(got.satellites, want.satellites) << line;
        EXPECT_EQ(got.quality, want.quality) << line;
        EXPECT_EQ(got.hdop, want.hdop) << line;
    }
    // Guards against a vacuous pass: the long-id GGA and the southern-hemisphere GGA must be
    // accepted.
    EXPECT_EQ(alone[0].rc, 0);
    EXPECT_EQ(alone[4].rc, 0);
    // The last line read is a GGA. The field buffer holds its 15 comma-separated fields, sentence
    // name included, however many fields earlier lines had.
    EXPECT_EQ(worker.Internal().roverFields.size(), 15u);
}

// A GGA whose position lies off the globe or whose height no rover has is
// refused with a line that says why and shows the line (escaped); the good
// line after it is taken.
TEST_F(RoverTest, OutOfRangeGgaIsRefusedWithItsLine) {
    struct Case {
        std::string line;
        std::string err;
    };
    // 9100.0000 is 91 degrees 0 minutes, one past the latitude range. The longitude of 181 degrees
    // is also out, but only latitude is named in the expected warning.
    const std::string lat91 = with_checksum("$GPGGA,120000.00,9100.0000,N,18100.0000,E,1,08,1.0,500.000,M,0.0,M,,");
    // The expected warning splits the field after two degree digits: 99 deg and 999999.9999 min.
    const std::string huge = with_checksum("$GPGGA,120000.00,99999999.9999,N,01130.0000,E,1,08,1.0,500,M,0.0,M,,");
    // 18000.5000 W is 180 degrees and 0.5 minutes, just past 180.
    const std::string lon = with_checksum("$GPGGA,120000.00,4806.0000,N,18000.5000,W,1,08,1.0,500,M,0.0,M,,");
    // 1e5 parses as 100000 m and is printed with three decimals.
    const std::string high = with_checksum("$GPGGA,120000.00,4806.0000,N,01130.0000,E,1,08,1.0,1e5,M,0.0,M,,");
    // nan parses as a number but is not finite, so it has a warning of its own.
    const std::string nan = with_checksum("$GPGGA,120000.00,4806.0000,N,01130.0000,E,1,08,1.0,nan,M,0.0,M,,");
    // "5OO" has letter O's. It is no number, so the line counts as malformed, not out of range.
    const std::string bad = with_checksum("$GPGGA,120000.00,4806.0000,N,01130.0000,E,1,08,1.0,5OO,M,0.0,M,,");
    const Case cases[] = {
        {lat91, "WARNING: rover GGA refused, latitude out of range (91 deg 00.0000 min): " + lat91 + "\n"},
        {huge, "WARNING: rover GGA refused, latitude out of range (99 deg 999999.9999 min): " + huge + "\n"},
        {lon, "WARNING: rover GGA refused, longitude out of range (180 deg 00.5000 min): " + lon + "\n"},
        {high, "WARNING: rover GGA refused, height out of range (100000.000 m): " + high + "\n"},
        {nan, "WARNING: rover GGA refused, altitude not finite (nan): " + nan + "\n"},
        // Not a number at all: a malformed line, skipped without a word.
        {bad, ""},
    };
    for (const Case& c : cases) {
        RoverWorker& worker = Make();
        ScriptedLines* script = worker.UseScript();
        // A good GGA follows the refused line, so the second read shows the input goes on.
        script->lines = {c.line, gga_line("GP", 3600.0)};
        GGARecord rec;
        testing::internal::CaptureStderr();
        // Time-out 0: the read does not wait. The refused line gives -2.
        EXPECT_EQ(worker.ReadGgaZda(0, nullptr, &rec), -2) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // rec keeps its initial latitude 0, showing the refused line wrote nothing to it.
        EXPECT_EQ(rec.latitude, 0.0) << c.line;  // nothing handed out
        ASSERT_EQ(worker.ReadGgaZda(0, nullptr, &rec), 0) << c.line;
        EXPECT_NEAR(rec.latitude, 48.1, 1e-6);
    }
    // Control characters of a refused line cannot forge log lines.
    RoverWorker& worker = Make();
    worker.UseScript()->lines = {
        // A carriage return and a fake warning inside the last field of an out-of-range line.
        with_checksum("$GPGGA,120000.00,9100.0000,N,01130.0000,E,1,08,1.0,500,M,0.0,M,\rWARNING: forged,")};
    testing::internal::CaptureStderr();
    EXPECT_EQ(worker.ReadGgaZda(0, nullptr, nullptr), -2);
    const std::string err = testing::internal::GetCapturedStderr();
    // The CR shows as backslash-r in the warning, and the line's checksum star follows the escaped
    // field.
    EXPECT_NE(err.find(",\\rWARNING: forged,*"), std::string::npos) << err;
    // Exactly one newline: the escaped text cannot start a log line of its own.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(RoverTest, GgaTimeIsDatedByRecentZdaOrSystemClock) {
    // All dates here fall before the new expiry, so no expiry warning mixes with the expected
    // texts.
    FarExpiry();
    struct Case {
        const char* name;
        std::string zda;     // empty: none read
        uint32_t zdaAgeMs;   // clock advance after the ZDA
        bool syst;           // "+syst"
        int clockOffsetSec;  // system clock against the ZDA's UTC
        double tod;          // GGA time of day
        int rc;
        GpsTime expect;    // week -1: undated
        const char* text;  // expected warning (may be empty)
    };
    // Week -1 marks cases left undated. DateRoverTime must then leave t.sec at the GGA time of
    // day.
    const GpsTime undated{-1, 0.0};
    // A ZDA at most 120000 ms old dates a GGA; one ms older gives -10, as having no ZDA does. A
    // GGA 270 s from the ZDA is dated, 300 s is a mismatch (-1), and with "+syst" the mismatch
    // falls back to the clock. The clock may be 2 h off, not 4 h. A GGA at 1.0 s after a ZDA of
    // 23:59:58 lands on the next day.
    const Case cases[] = {
        {"next day", zda_line(2030, 3, 10, 23, 59, 58), 1000, false, 0, 1.0, 0, gps_of(2030, 3, 11, 0, 0, 1, 18), ""},
        {"ZDA 120 s old", zda_line(2030, 3, 10, 12, 0, 0), 120000, false, 0, 43205.0, 0,
         gps_of(2030, 3, 10, 12, 0, 5, 18), ""},
        {"ZDA too old", zda_line(2030, 3, 10, 12, 0, 0), 120001, false, 0, 43205.0, -10, undated, ""},
        {"270 s", zda_line(2030, 3, 10, 12, 0, 0), 0, false, 0, 43470.0, 0, gps_of(2030, 3, 10, 12, 4, 30, 18), ""},
        {"300 s", zda_line(2030, 3, 10, 12, 0, 0), 0, false, 0, 43500.0, -1, undated,
         "DBG: WARNING, GGA <--> ZDA times mismatch\n"},
        {"300 s, +syst", zda_line(2030, 3, 10, 12, 0, 0), 0, true, 0, 43500.0, 0, gps_of(2030, 3, 10, 12, 5, 0, 18),
         "DBG: WARNING, GGA <--> ZDA times mismatch\n"},
        {"+syst 2 h off", "", 0, true, 7200, 43200.0, 0, gps_of(2030, 3, 10, 12, 0, 0, 18), ""},
        {"+syst 4 h off", "", 0, true, 14400, 43200.0, -1, undated, "DBG: WARNING, system time not set correctly\n"},
        {"no ZDA", "", 0, false, 0, 43200.0, -10, undated, ""},
    };
    for (const Case& c : cases) {
        // Set before Make so the worker made next takes this option.
        opts.systemTime = c.syst ? 1 : 0;
        RoverWorker& worker = Make();
        // Clock at 12:00:00 UTC plus the case's offset, against the ZDA's 12:00:00.
        SetUtc(2030, 3, 10, 12, 0, c.clockOffsetSec);
        if (!c.zda.empty()) {
            worker.UseScript()->lines.push_back(c.zda);
            // A ZDA alone hands out no GGA, so -2, but it is kept for dating.
            ASSERT_EQ(worker.ReadGgaZda(0, nullptr, nullptr), -2) << c.name;
        }
        // Ages the kept ZDA by the case's milliseconds before dating.
        clock.Advance(c.zdaAgeMs);
        GpsTime t;
        testing::internal::CaptureStderr();
        EXPECT_EQ(worker.DateRoverTime(c.tod, &t), c.rc) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << c.name;
        EXPECT_EQ(t.week, c.expect.week) << c.name;
        EXPECT_DOUBLE_EQ(t.sec, c.expect.week < 0 ? c.tod : c.expect.sec) << c.name;
    }
}

// The table has expired (any real table has by 2035): epochs keep coming,
// stamped with the table's last GPS-UTC (18 s), and the operator is told
// once an hour.
TEST_F(RoverTest, ExpiredTableKeepsLastGpsUtcAndWarnsHourly) {
    // Printed by DateRoverTime while the table has expired. The fixture's table is used here,
    // since FarExpiry is not called.
    const char* kLine = "DBG: ERROR, Please update TLW_LEAPSEC.DLL or update leapseconds.list\n";
    RoverWorker& worker = Make();
    ScriptedLines* script = worker.UseScript();
    struct Step {
        uint32_t advanceMs;
        int h, mi, s;
        bool warned;
    };
    // The advances sum to 0, 1 s, 1800 s, 3599 s and 3600 s after the first warning. Only the step
    // at 3600 s warns again; 3599 s is not yet an hour.
    const Step steps[] = {
        {0, 10, 0, 0, true},          {1000, 10, 0, 1, false}, {1799000, 10, 30, 0, false},
        {1799000, 10, 59, 59, false}, {1000, 11, 0, 0, true},  {1000, 11, 0, 1, false},
    };
    for (const Step& st : steps) {
        clock.Advance(st.advanceMs);
        script->lines.push_back(zda_line(2035, 1, 1, st.h, st.mi, st.s));
        ASSERT_EQ(worker.ReadGgaZda(0, nullptr, nullptr), -2);
        GpsTime t;
        testing::internal::CaptureStderr();
        EXPECT_EQ(worker.DateRoverTime(st.h * 3600.0 + st.mi * 60.0 + st.s, &t), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), st.warned ? kLine : "");
        // Though the table has expired, every step is dated with GPS-UTC 18 s.
        const GpsTime want = gps_of(2035, 1, 1, st.h, st.mi, st.s, 18);
        EXPECT_EQ(t.week, want.week);
        EXPECT_DOUBLE_EQ(t.sec, want.sec);
    }
}

// Lines a rover (or a peer posing as one) may send with time and date fields
// no clock has: absurd, negative, not finite, too long for their number, or a
// day the month lacks. Each gives no GGA and leaves the stored ZDA alone; the
// next good GGA is dated as before.
TEST_F(RoverTest, AbsurdTimeAndDateFieldsAreRefusedAndTheNextLineIsDated) {
    FarExpiry();
    // A sentence with one field replaced, checksum made anew.
    const auto with_field = [](const std::string& line, size_t index, const std::string& value) {
        std::vector<std::string> f;
        const std::string body = line.substr(0, line.find('*'));
        for (size_t at = 0;;) {
            // On the last field find returns npos, and substr then takes the rest of the body.
            const size_t comma = body.find(',', at);
            f.push_back(body.substr(at, comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        f[index] = value;
        std::string out = f[0];
        for (size_t i = 1; i < f.size(); ++i) out += "," + f[i];
        return with_checksum(out);
    };
    const std::string gga = gga_line("GP", 43205.0), zda = zda_line(2030, 3, 10, 12, 0, 0);
    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"GGA time of 7.8e20 s", with_field(gga, 1, "120000777777777777777777.00")},
        {"GGA hour 24", with_field(gga, 1, "240000.00")},
        {"GGA hour 99", with_field(gga, 1, "990000.00")},
        {"GGA minute 60", with_field(gga, 1, "126000.00")},
        {"GGA second 61", with_field(gga, 1, "120061.00")},
        {"GGA negative hour", with_field(gga, 1, "-10000.00")},
        {"GGA negative minute", with_field(gga, 1, "12-100.00")},
        {"GGA negative seconds", with_field(gga, 1, "1200-0.50")},
        {"GGA seconds nan", with_field(gga, 1, "1200nan")},
        {"GGA seconds inf", with_field(gga, 1, "1200inf")},
        {"GGA seconds beyond a double", with_field(gga, 1, "12001e999")},
        {"GGA seconds of 400 digits", with_field(gga, 1, "1200" + std::string(400, '9'))},
        {"ZDA time of 7.8e20 s", with_field(zda, 1, "120000777777777777777777.00")},
        {"ZDA hour 25", with_field(zda, 1, "250000.00")},
        {"ZDA day 32", with_field(zda, 2, "32")},
        {"ZDA 31 February", with_field(with_field(zda, 2, "31"), 3, "02")},
        {"ZDA 29 February 2030", with_field(with_field(zda, 2, "29"), 3, "02")},
        {"ZDA day 0", with_field(zda, 2, "00")},
        {"ZDA month 13", with_field(zda, 3, "13")},
        {"ZDA negative month", with_field(zda, 3, "-1")},
        {"ZDA negative year", with_field(zda, 4, "-2030")},
        {"ZDA year 32767", with_field(zda, 4, "32767")},
        {"ZDA year 2700, beyond the GPS weeks", with_field(zda, 4, "2700")},
        {"ZDA year of 12 digits", with_field(zda, 4, "203000000000")},
        {"ZDA year nan", with_field(zda, 4, "nan")},
    };
    // Every case must end with the GGA at 43205 s (12:00:05) dated 2030-03-10 12:00:05 with
    // GPS-UTC 18 s.
    const GpsTime want = gps_of(2030, 3, 10, 12, 0, 5, 18);
    for (const Case& c : cases) {
        RoverWorker& worker = Make();
        SetUtc(2030, 3, 10, 12, 0, 0);
        ScriptedLines* script = worker.UseScript();
        // Per case: a good ZDA to keep, the bad line, then the good GGA.
        script->lines = {zda, c.line, gga};
        ASSERT_EQ(worker.ReadGgaZda(0, nullptr, nullptr), -2) << c.what;
        // Snapshot of the kept ZDA to compare after the bad line.
        const GpsTime zdaTime = worker.Internal().zdaTime;
        GGARecord rec;
        testing::internal::CaptureStderr();
        EXPECT_EQ(worker.ReadGgaZda(0, nullptr, &rec), -2) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        // Characters 3 to 5 of the sentence, e.g. "GGA" of "$GPGGA": the warning must name the
        // sentence type.
        const std::string kind = c.line.substr(3, 3);
        // rfind from position 0 checks that the warning starts with the prefix.
        EXPECT_EQ(err.rfind("WARNING: rover " + kind + " refused, ", 0), 0u) << c.what << ": " << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
        // A refused line, ZDA or GGA, leaves the kept ZDA time unchanged.
        EXPECT_EQ(worker.Internal().zdaTime.week, zdaTime.week) << c.what;
        EXPECT_EQ(worker.Internal().zdaTime.sec, zdaTime.sec) << c.what;
        ASSERT_EQ(worker.ReadGgaZda(0, nullptr, &rec), 0) << c.what;
        GpsTime t;
        // Dated by the ZDA kept from before the bad line.
        EXPECT_EQ(worker.DateRoverTime(rec.timeOfDay, &t), 0) << c.what;
        EXPECT_EQ(t.week, want.week) << c.what;
        EXPECT_DOUBLE_EQ(t.sec, want.sec) << c.what;
    }
    // The boundaries that are still a time: the last second of a day, a leap
    // second, 29 February of a leap year.
    for (const std::string& line : {with_field(gga, 1, "235959.99"), with_field(gga, 1, "235960.50")}) {
        RoverWorker& worker = Make();
        worker.UseScript()->lines = {line};
        GGARecord rec;
        EXPECT_EQ(worker.ReadGgaZda(0, nullptr, &rec), 0) << line;
    }
    RoverWorker& worker = Make();
    // 29 February 2028 exists, 2028 being a leap year.
    worker.UseScript()->lines = {with_field(with_field(with_field(zda, 2, "29"), 3, "02"), 4, "2028")};
    ASSERT_EQ(worker.ReadGgaZda(0, nullptr, nullptr), -2);
    EXPECT_EQ(worker.Internal().zdaTime.week, gps_of(2028, 2, 29, 12, 0, 0, 18).week);
}

// A newer list announcing a leap second: its value applies from the leap on.
TEST_F(RoverTest, NewLeapSecondAppliesFromTheLeapOn) {
    testing::internal::CaptureStderr();
    // The helper expects GPS-UTC 19 s from 2035-01-01 00:00:00 UTC on, so this entry must take
    // effect there.
    ASSERT_EQ(TLWLeapSec_AddAnnounced(2034, 12, 19, 19, 2036, 6), 0);
    ReloadLeapSecExpiry();
    testing::internal::GetCapturedStderr();
    ExpectGpsUtc19FromNewYear2035();
}

// The same leap second arriving as an installed leap-seconds.list text.
TEST_F(RoverTest, LeapSecondFromAnInstalledListAppliesFromTheLeapOn) {
    std::vector<char> buf(8192);
    size_t len = 0;
    // The current table as list text, parsed back into t so an entry can be added.
    ASSERT_EQ(TLWLeapSec_ExportLsList(buf.data(), buf.size(), &len), 0);
    LeapTable t{};
    ASSERT_EQ(TLWLeapSec_ParseLsList(&t, buf.data(), len), 0);
    int32_t leapMjd = 0, expiryMjd = 0;
    TLWLeapSec_YmdToMjd(2035, 1, 1, &leapMjd);
    TLWLeapSec_YmdToMjd(2036, 6, 28, &expiryMjd);
    LeapEntry leap{};
    // NTP seconds of the leap: days from the NTP epoch to the leap's MJD times 86400.
    leap.ntp = (leapMjd - TLW_MJD_NTP_EPOCH) * int64_t{86400};
    // The list holds TAI-UTC. GPS time trails TAI by 19 s, so 38 gives GPS-UTC 19 s.
    leap.tai_utc = 19 + 19;  // GPS-UTC 19 s
    // The stack entry is linked at the head of the parsed entries.
    leap.next = t.entries;
    t.entries = &leap;
    t.expiry_ntp = (expiryMjd - TLW_MJD_NTP_EPOCH) * int64_t{86400};
    const int written = TLWLeapSec_WriteLsList(&t, buf.data(), buf.size(), &len);
    // Unlinked before FreeTable, so only the parsed entries are freed, not this stack object.
    t.entries = leap.next;
    TLWLeapSec_FreeTable(&t);
    // Checked after freeing, so the table is freed even when writing failed.
    ASSERT_EQ(written, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(TLWLeapSec_UpdateFromLsList(buf.data(), len), 0);
    ReloadLeapSecExpiry();
    testing::internal::GetCapturedStderr();
    ExpectGpsUtc19FromNewYear2035();
}

void RoverTest::ExpectGpsUtc19FromNewYear2035() {
    RoverWorker& worker = Make();
    ScriptedLines* script = worker.UseScript();
    struct Case {
        int y, mo, d, h, mi, s;
        int gpsUtc;
    };
    // 30 s before and 30 s after 2035-01-01 00:00:00 UTC: GPS-UTC 18 s, then 19 s.
    const Case cases[] = {{2034, 12, 31, 23, 59, 30, 18}, {2035, 1, 1, 0, 0, 30, 19}};
    for (const Case& c : cases) {
        script->lines.push_back(zda_line(c.y, c.mo, c.d, c.h, c.mi, c.s));
        ASSERT_EQ(worker.ReadGgaZda(0, nullptr, nullptr), -2);
        GpsTime t;
        testing::internal::CaptureStderr();
        EXPECT_EQ(worker.DateRoverTime(c.h * 3600.0 + c.mi * 60.0 + c.s, &t), 0);
        // No warning: the new table has not expired.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const GpsTime want = gps_of(c.y, c.mo, c.d, c.h, c.mi, c.s, c.gpsUtc);
        EXPECT_EQ(t.week, want.week);
        EXPECT_DOUBLE_EQ(t.sec, want.sec);
    }
}

TEST_F(RoverTest, PushTimePosFlags) {
    FarExpiry();
    RoverWorker& worker = Make();
    SetUtc(2030, 3, 10, 12, 0, 0);
    GpsTime s;
    // At 2030-03-10 12:00:00 UTC, s.sec is that UTC as seconds of the GPS week, with no leap
    // offset. day0 is that day's start on the same grid.
    GetSystemUtcAsGpsTime(&s);
    const double noon = s.sec;  // UTC on the week grid
    const double day0 = noon - 43200.0;
    struct Case {
        const char* name;
        GpsTime t;
        uint32_t flags;
        int rc;
        GpsTime expect;
    };
    // Flag 1 converts UTC to GPS: 100 becomes 118. Flag 2 dates a time of day by the clock's day:
    // 86200 is 43000 s from noon and is taken, 0 is 43200 s off and gives -4. Flag 4 places
    // seconds of week in the clock's week; 302400 s off gives -5. Flag 8 takes the clock (noon +
    // 18) and overrides 2 and 4. Week 3500 lies past the expiry: -6.
    const Case cases[] = {
        {"as given", {s.week, 100.0}, 0, 0, {s.week, 100.0}},
        {"UTC", {s.week, 100.0}, 1, 0, {s.week, 118.0}},
        {"time of day 43000 s off", {0, 200.0}, 2, 0, {s.week, day0 + 200.0}},
        {"time of day 43000 s off, UTC", {0, 86200.0}, 3, 0, {s.week, day0 + 86218.0}},
        {"time of day 43200 s off", {0, 0.0}, 2, -4, {}},
        {"time of day, any week", {2000000000, 200.0}, 2, 0, {s.week, day0 + 200.0}},
        {"seconds of week", {0, noon + 1.0}, 4, 0, {s.week, noon + 1.0}},
        {"seconds of week half a week off", {0, noon + 302400.0}, 4, -5, {}},
        {"system clock", {0, 5.0}, 8, 0, {s.week, noon + 18.0}},
        {"system clock wins", {0, 5.0}, 8 | 2 | 4, 0, {s.week, noon + 18.0}},
        {"after the table's expiry", {3500, 0.0}, 1, -6, {}},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Latitude, longitude and height. The check below reads back latitude 48.0.
        const double llh[3] = {48.0, 11.0, 500.0};
        EXPECT_EQ(worker.PushTimePos(true, c.t, c.flags, llh), c.rc) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.rc == -6) {
            EXPECT_EQ(err, "DBG: ERROR, don't know current leap seconds. Please update TLW_LEAPSEC.DLL\n");
        }
        if (c.rc != 0) continue;
        MVOTimePosUpd u;
        int32_t elapsed = -1;
        // Each accepted push is popped at once, so each case sees only its own update.
        ASSERT_EQ(worker.PopTimePos(0, &elapsed, &u), 0) << c.name;
        EXPECT_EQ(u.week, c.expect.week) << c.name;
        EXPECT_DOUBLE_EQ(u.sec, c.expect.sec) << c.name;
        EXPECT_TRUE(u.posValid);
        EXPECT_EQ(u.lat, 48.0);
    }
    // A clock that cannot give a date or week.
    clock.SetUtc({0, 0});
    EXPECT_EQ(worker.PushTimePos(false, {0, 0.0}, 2, nullptr), -4);
    EXPECT_EQ(worker.PushTimePos(false, {0, 0.0}, 4, nullptr), -5);
    // Seconds beyond the week are carried into the week.
    ASSERT_EQ(worker.PushTimePosGps(false, 2000, 604801.0, 0, nullptr), 0);
    MVOTimePosUpd u;
    ASSERT_EQ(worker.PopTimePos(0, nullptr, &u), 0);
    EXPECT_EQ(u.week, 2001);
    EXPECT_DOUBLE_EQ(u.sec, 1.0);
    // Pushed with false and no position.
    EXPECT_FALSE(u.posValid);
}

TEST_F(RoverTest, PopsReportWeekTimeOutAndKilledQueue) {
    RoverWorker& worker = Make();
    MVOTimePosUpd u;
    int32_t elapsed = -1;
    // Nothing queued: the time-out is waited out on the service clock.
    const uint64_t before = clock.ClockMs();
    EXPECT_EQ(worker.PopTimePos(50, &elapsed, &u), -1);
    EXPECT_EQ(u.week, -1);
    EXPECT_EQ(clock.ClockMs() - before, 50u);
    EXPECT_EQ(elapsed, 50);
    // An update without a week is taken out all the same.
    ASSERT_EQ(worker.PushTimePosGps(false, 0, 10.0, 0, nullptr), 0);
    EXPECT_EQ(worker.PopTimePos(0, nullptr, &u), -2);
    EXPECT_EQ(worker.PopTimePos(0, nullptr, &u), -1);
    // The latest of several, the queue emptied.
    EXPECT_EQ(worker.PopTimePosLatest(&u), -1);
    // Three updates at 1, 2 and 3 s. The latest pop gives 3.0 s and empties the queue, so the next
    // call returns -1.
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(worker.PushTimePosGps(false, 2000, i, 0, nullptr), 0);
    EXPECT_EQ(worker.PopTimePosLatest(&u), 0);
    EXPECT_DOUBLE_EQ(u.sec, 3.0);
    EXPECT_EQ(worker.PopTimePosLatest(&u), -1);
    // An update of week 0 alone gives -1 from PopTimePosLatest.
    ASSERT_EQ(worker.PushTimePosGps(false, 0, 1.0, 0, nullptr), 0);
    EXPECT_EQ(worker.PopTimePosLatest(&u), -1);
    // A killed queue.
    worker.Internal().inputQueue->Kill();
    EXPECT_EQ(worker.PushTimePosGps(false, 2000, 1.0, 0, nullptr), -110);
    EXPECT_EQ(worker.PopTimePos(20, &elapsed, &u), -101);
    EXPECT_EQ(elapsed, 20);
    // No queue.
    worker.Internal().inputQueue.reset();
    EXPECT_EQ(worker.PushTimePosGps(false, 2000, 1.0, 0, nullptr), -2);
    EXPECT_EQ(worker.PopTimePos(0, nullptr, &u), -1);
    EXPECT_EQ(worker.PopTimePosLatest(&u), -1);
}

TEST_F(RoverTest, SpeedIsTheMedianOfFiveAndLimitHasTolerance) {
    RoverWorker& worker = Make();
    bool within = false;
    // No samples yet: -1, with within set to true.
    EXPECT_EQ(worker.CheckSpeedLimit({2000, 0.0}, &within, 100.0), -1);
    EXPECT_TRUE(within);
    // 20 m/s: the first two samples still give 0, the third the speed.
    const double expected[] = {0.0, 0.0, 20.0, 20.0};
    for (int i = 0; i < 4; ++i) {
        // One sample per second at 20 m/s, which is 72 km/h.
        worker.RoverVelocity({2000, i + 1.0}, 1.0, 20.0);
        bool ok = false;
        ASSERT_EQ(worker.CheckSpeedLimit({2000, i + 1.0}, &ok, 100.0), 0);
        EXPECT_TRUE(ok);
        EXPECT_EQ(worker.CheckSpeedLimit({2000, i + 1.0}, &ok, 70.0), 0);
        // 72 km/h is under 70 × 1.05 = 73.5, so every row is within. The 0 km/h of the first two
        // rows is within too.
        EXPECT_EQ(ok, expected[i] * 3.6 <= 70.0 * 1.05) << i;
    }
    // A step below 0.1 s is no sample.
    worker.RoverVelocity({2000, 10.0}, 0.09, 1000.0);
    // At second 69 the newest sample, from second 4, is 65 s old and still counts. At 70 it is 66
    // s old and gives -2.
    EXPECT_EQ(worker.CheckSpeedLimit({2000, 70.0}, &within, 100.0), -2);  // speed of second 4: 66 s old
    EXPECT_EQ(worker.CheckSpeedLimit({2000, 69.0}, &within, 100.0), 0);

    struct Case {
        double kmh;
        double limit;
        bool within;
    };
    // 105 km/h is exactly 100 × 1.05 and counts as within; 105.5 km/h is over. A limit of 0 lets
    // even 500 km/h pass.
    const Case cases[] = {{105.0, 100.0, true}, {105.5, 100.0, false}, {500.0, 0.0, true}};
    for (const Case& c : cases) {
        RoverWorker& fresh = Make();
        // Three samples 1 s apart, enough for a speed.
        for (int i = 0; i < 3; ++i) fresh.RoverVelocity({2000, 100.0 + i}, 1.0, c.kmh / 3.6);
        // ok starts opposite to the expected result, so the check shows CheckSpeedLimit writes it.
        bool ok = !c.within;
        EXPECT_EQ(fresh.CheckSpeedLimit({2000, 100.0}, &ok, c.limit), 0);
        EXPECT_EQ(ok, c.within) << c.kmh;
    }
}

}  // namespace
}  // namespace mirvo
