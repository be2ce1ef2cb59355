/*
 * Parses SP3-c/d orbits, RINEX clock files and ANTEX antenna blocks line by line, and answers time
 * and angle queries on the results. Every reader goes through read_line, field and int_field,
 * which bound the line length and reject any column that is not wholly a finite number, and
 * calendar epochs become continuous GPS seconds through gps_seconds_of. sp3_read fills an
 * epoch-major grid that sp3_position interpolates with a Lagrange polynomial and sp3_clock
 * interpolates linearly. clk_read builds time-ordered samples per satellite for clk_bias. atx_read
 * walks the antenna blocks as a state machine for atx_sat_find and atx_pattern. Each reader first
 * resets its output, and any failure returns -1 with a text ending in the line number.
 */
#include "ephemeris_testing/precise_products.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"

namespace ephtest {

namespace {

// valid_until takes this value when an antenna has no VALID UNTIL line, so a search at any later
// time still matches it.
constexpr double kNoEnd = std::numeric_limits<double>::max();
// Ten points give a ninth-degree polynomial.
constexpr int kLagrangePoints = 10;

// Reads one line of at most kProductMaxLine characters (the line end and a
// trailing CR dropped). 1 a line, 0 end of input, -1 a longer line.
int read_line(std::istream& in, std::string* line) {
    // A last line without a newline still counts as a line. A CR counts toward the limit before it
    // is dropped, so 256 characters pass and a 257th fails.
    line->clear();
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) return line->empty() ? 0 : 1;
        if (c == '\n') break;
        if (line->size() >= kProductMaxLine) return -1;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return 1;
}

// Number in columns [pos, pos + len) of a line; false when the field is
// missing, empty or not wholly a finite number.
bool field(const std::string& s, std::size_t pos, std::size_t len, double* v) {
    if (pos >= s.size()) return false;
    std::string f = s.substr(pos, len);
    // For example, "  0.1234D+02" reads as 12.34. Leading and trailing blanks are allowed, but
    // "1.5 x" fails.
    std::replace(f.begin(), f.end(), 'D', 'E');
    std::replace(f.begin(), f.end(), 'd', 'e');
    const char* b = f.c_str();
    while (*b == ' ') ++b;
    if (*b == '\0') return false;
    char* end = nullptr;
    const double x = std::strtod(b, &end);
    while (*end == ' ') ++end;
    if (*end != '\0' || !std::isfinite(x)) return false;
    *v = x;
    return true;
}

bool int_field(const std::string& s, std::size_t pos, std::size_t len, int lo, int hi, int* v) {
    double x = 0.0;
    // The value is read as a double, so "  12" gives 12 while "3.5" or a value outside [lo, hi]
    // fails.
    if (!field(s, pos, len, &x) || x != std::floor(x) || x < lo || x > hi) return false;
    *v = static_cast<int>(x);
    return true;
}

// A calendar epoch "yyyy mm dd hh mm ss.sss" from column pos on, in the
// column widths of both formats (SP3: 4 3 3 3 3 12; clock: 4 3 3 3 3 10).
bool epoch_field(const std::string& s, std::size_t pos, std::size_t sec_len, double* t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double sec = 0.0;
    // Seconds may run up to just below 61, which admits a leap second.
    if (!int_field(s, pos, 4, 1980, 2099, &y) || !int_field(s, pos + 4, 3, 1, 12, &mo) ||
        !int_field(s, pos + 7, 3, 1, 31, &d) || !int_field(s, pos + 10, 3, 0, 23, &h) ||
        !int_field(s, pos + 13, 3, 0, 59, &mi) || !field(s, pos + 16, sec_len, &sec) || sec < 0.0 || sec >= 61.0)
        return false;
    *t = gps_seconds_of(y, mo, d, h, mi, sec);
    return true;
}

bool parse_sat(const std::string& s, std::size_t pos, SatName* out) {
    if (pos + 3 > s.size()) return false;
    char sys = s[pos];
    // The system letter must be one of GRECJSI and the number must lie in 1..99.
    if (sys == ' ') sys = 'G';  // old files leave the GPS letter out
    if (!std::strchr("GRECJSI", sys)) return false;
    int prn = 0;
    if (!int_field(s, pos + 1, 2, 1, 99, &prn)) return false;
    *out = sat_name(sys, prn);
    return true;
}

int fail(std::string* err, const std::string& what, std::size_t line_no) {
    // The line number is appended only when err is non-null. The return value is -1 either way.
    if (err) *err = what + " (line " + std::to_string(line_no) + ")";
    return -1;
}

int index_of(const std::vector<SatName>& v, const SatName& s) {
    const auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

// Index of the first time not below t.
std::size_t lower(const std::vector<double>& times, double t) {
    // The result is times.size() when t lies above every time.
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

}  // namespace

SatName sat_name(char sys, int prn) {
    SatName n{};
    n[0] = sys;
    // Only the last two digits are kept, so prn 7 gives "G07" and 123 gives "G23".
    n[1] = static_cast<char>('0' + (prn / 10) % 10);
    n[2] = static_cast<char>('0' + prn % 10);
    n[3] = '\0';
    return n;
}

double gps_seconds_of(int year, int month, int day, int hour, int minute, double sec) {
    int64_t week = 0;
    double sow = 0.0;
    ymdhms_to_gps(year, month, day, hour, minute, sec, &week, &sow);
    // For example, week 1590 with 352800 s of week gives 1590*604800 + 352800 = 961984800.
    return static_cast<double>(week) * GNSS_SECONDS_PER_WEEK + sow;
}

int Sp3Products::sat_index(const SatName& s) const { return index_of(sats, s); }
int ClkProducts::sat_index(const SatName& s) const { return index_of(sats, s); }

int sp3_read(std::istream& in, Sp3Products* out, std::string* err) {
    *out = Sp3Products{};
    std::string line;
    std::size_t n = 0;
    int declared = -1;
    bool in_epoch = false;
    // seen marks the satellites already given in the current epoch. It is reset at each epoch
    // line.
    std::vector<bool> seen;
    for (;;) {
        const int rc = read_line(in, &line);
        if (rc < 0) return fail(err, "line too long", n + 1);
        if (rc == 0) break;
        ++n;
        if (n == 1) {
            // Only the "#c" or "#d" opening of the first line is checked, and the rest of that
            // line is ignored.
            if (line.size() < 3 || line[0] != '#' || (line[1] != 'c' && line[1] != 'd'))
                return fail(err, "not an SP3-c/d file", n);
            continue;
        }
        if (line.empty()) continue;
        if (line.compare(0, 2, "##") == 0) {
            // The interval is read from columns 24-37 and must lie in (0, 86400] seconds.
            if (!field(line, 24, 14, &out->interval) || !(out->interval > 0.0) || out->interval > 86400.0)
                return fail(err, "bad epoch interval", n);
        } else if (line.compare(0, 2, "+ ") == 0) {
            // The count is taken only from the first "+ " line, and later ones just continue the
            // list. Each line gives up to 17 names at columns 9, 12, ..., 57, and reading stops at
            // the declared count, so the filler entries after it are never parsed.
            if (declared < 0) {
                if (!int_field(line, 3, 3, 1, static_cast<int>(kProductMaxSats), &declared))
                    return fail(err, "bad satellite count", n);
            }
            for (std::size_t c = 9; c + 3 <= line.size() && c < 60; c += 3) {
                if (static_cast<int>(out->sats.size()) >= declared) break;
                SatName s{};
                if (!parse_sat(line, c, &s)) return fail(err, "bad satellite name", n);
                out->sats.push_back(s);
            }
        } else if (line.compare(0, 2, "/*") == 0) {
            const std::size_t p = line.find("PCV:");
            // Only the first PCV comment is kept, up to the next blank after "PCV:".
            if (p != std::string::npos && out->pcv_model.empty()) {
                const std::size_t e = line.find(' ', p + 4);
                out->pcv_model = line.substr(p + 4, e == std::string::npos ? std::string::npos : e - p - 4);
            }
        } else if (line.compare(0, 2, "* ") == 0) {
            // An epoch may only start once the full satellite list has been read, so the grid
            // width is fixed from here on.
            if (declared < 0 || static_cast<int>(out->sats.size()) != declared)
                return fail(err, "epoch before the satellite list", n);
            double t = 0.0;
            if (!epoch_field(line, 3, 11, &t)) return fail(err, "bad epoch line", n);
            if (!out->times.empty() && t <= out->times.back()) return fail(err, "epochs out of order", n);
            if (out->times.size() >= kProductMaxEpochs) return fail(err, "too many epochs", n);
            out->times.push_back(t);
            // The new row starts with default samples whose flags are clear, so a satellite left
            // out of an epoch reads as missing.
            out->data.resize(out->times.size() * out->sats.size());
            seen.assign(out->sats.size(), false);
            in_epoch = true;
        } else if (line[0] == 'P' && in_epoch) {
            SatName s{};
            if (!parse_sat(line, 1, &s)) return fail(err, "bad satellite name", n);
            const int k = out->sat_index(s);
            if (k < 0) return fail(err, "satellite not in the header", n);
            if (seen[k]) return fail(err, "satellite twice in an epoch", n);
            seen[k] = true;
            Sp3Sample& smp = out->data[(out->times.size() - 1) * out->sats.size() + k];
            double km[3], us = 0.0;
            for (int i = 0; i < 3; ++i)
                if (!field(line, 4 + 14 * i, 14, &km[i]) || std::fabs(km[i]) > 1e6) return fail(err, "bad position", n);
            if (!field(line, 46, 14, &us)) return fail(err, "bad clock", n);
            smp.has_pos = !(km[0] == 0.0 && km[1] == 0.0 && km[2] == 0.0);
            for (int i = 0; i < 3; ++i) smp.pos[i] = km[i] * 1000.0;
            // A clock of 0 or from 999999 up is missing. Otherwise microseconds become seconds, so
            // 12.5 gives 1.25e-5 s.
            smp.has_clk = us < 999999.0 && us != 0.0;
            smp.clk = smp.has_clk ? us * 1e-6 : 0.0;
        } else if (line.compare(0, 3, "EOF") == 0) {
            // Whatever follows EOF is not read.
            break;
        } else if (line[0] == 'V' || line[0] == 'E' || line[0] == '%' || line[0] == '+' || line[0] == 'P') {
            continue;  // velocities, correlations, format lines, accuracy codes
        } else {
            return fail(err, "unknown record", n);
        }
    }
    // A file with a valid header but no epoch line fails.
    if (out->times.empty()) return fail(err, "no epochs", n);
    return 0;
}

// The window starts at the epoch index of t less half its width, and is shifted to stay inside the
// epochs. For example, with 96 epochs and t just below times[41], the window covers 36..45. In the
// last interval it covers 86..95. Any window sample without a position fails the call.
bool sp3_position(const Sp3Products& p, const SatName& sat, double t, double pos[3]) {
    const int k = p.sat_index(sat);
    const std::size_t m = p.times.size();
    if (k < 0 || m == 0 || t < p.times.front() || t > p.times.back()) return false;
    // With fewer than ten epochs, every epoch is used.
    const std::size_t npts = std::min<std::size_t>(kLagrangePoints, m);
    std::size_t first = lower(p.times, t);
    first = first > npts / 2 ? first - npts / 2 : 0;
    if (first + npts > m) first = m - npts;
    double acc[3] = {};
    for (std::size_t i = first; i < first + npts; ++i) {
        const Sp3Sample& s = p.at(i, static_cast<std::size_t>(k));
        if (!s.has_pos) return false;
        double w = 1.0;
        for (std::size_t j = first; j < first + npts; ++j)
            if (j != i) w *= (t - p.times[j]) / (p.times[i] - p.times[j]);
        for (int c = 0; c < 3; ++c) acc[c] += w * s.pos[c];
    }
    for (int c = 0; c < 3; ++c) pos[c] = acc[c];
    return true;
}

bool sp3_clock(const Sp3Products& p, const SatName& sat, double t, double* clk) {
    const int k = p.sat_index(sat);
    const std::size_t m = p.times.size();
    if (k < 0 || m == 0 || t < p.times.front() || t > p.times.back()) return false;
    std::size_t i = lower(p.times, t);
    const Sp3Sample& b = p.at(i, static_cast<std::size_t>(k));
    // An exact epoch returns that sample's clock as stored, and its flag decides the result.
    if (p.times[i] == t) {
        *clk = b.clk;
        return b.has_clk;
    }
    // i is at least 1 here, because t exceeds the first epoch and did not match it.
    const Sp3Sample& a = p.at(i - 1, static_cast<std::size_t>(k));
    if (!a.has_clk || !b.has_clk) return false;
    // For example, epochs at 0 and 900 with t = 300 give f = 1/3.
    const double f = (t - p.times[i - 1]) / (p.times[i] - p.times[i - 1]);
    *clk = a.clk + f * (b.clk - a.clk);
    return true;
}

int clk_read(std::istream& in, ClkProducts* out, std::string* err) {
    *out = ClkProducts{};
    std::string line;
    std::size_t n = 0, records = 0;
    bool header = true;
    for (;;) {
        const int rc = read_line(in, &line);
        if (rc < 0) return fail(err, "line too long", n + 1);
        if (rc == 0) break;
        ++n;
        if (header) {
            if (n == 1) {
                double v = 0.0;
                // Versions 2 to 3.02; 3.04 widens the satellite name.
                if (!field(line, 0, 9, &v) || v < 2.0 || v > 3.02 || line.size() < 21 || line[20] != 'C')
                    return fail(err, "not a RINEX clock file (version 2 to 3.02)", n);
            }
            // The label starts at column 60. Every header line up to this one is skipped.
            if (line.size() >= 73 && line.compare(60, 13, "END OF HEADER") == 0) header = false;
            continue;
        }
        // Only satellite clock records are kept.
        if (line.compare(0, 3, "AS ") != 0) continue;  // receiver and other clocks
        SatName s{};
        if (!parse_sat(line, 3, &s)) return fail(err, "bad satellite name", n);
        double t = 0.0, bias = 0.0;
        int count = 0;
        // The epoch starts at column 8 with 10-wide seconds, and the value count must be 1..6.
        // Only the first value, the bias at column 40, is used, and it must be at most 1 s in
        // size.
        if (!epoch_field(line, 8, 10, &t) || !int_field(line, 34, 3, 1, 6, &count) || !field(line, 40, 19, &bias) ||
            std::fabs(bias) > 1.0)
            return fail(err, "bad clock record", n);
        if (++records > kProductMaxRecords) return fail(err, "too many records", n);
        // Satellites get indices in order of their first record.
        int k = out->sat_index(s);
        if (k < 0) {
            if (out->sats.size() >= kProductMaxSats) return fail(err, "too many satellites", n);
            out->sats.push_back(s);
            out->samples.emplace_back();
            k = static_cast<int>(out->sats.size()) - 1;
        }
        auto& v = out->samples[static_cast<std::size_t>(k)];
        // Times must strictly increase per satellite, so a repeated epoch also fails.
        if (!v.empty() && t <= v.back().first) return fail(err, "records out of time order", n);
        v.emplace_back(t, bias);
    }
    // A file that never ends its header fails even when nothing else is wrong.
    if (header) return fail(err, "no END OF HEADER", n);
    return 0;
}

bool clk_bias(const ClkProducts& p, const SatName& sat, double t, double* bias) {
    const int k = p.sat_index(sat);
    if (k < 0) return false;
    const auto& v = p.samples[static_cast<std::size_t>(k)];
    if (v.empty() || t < v.front().first || t > v.back().first) return false;
    // For example, samples (0, 1e-6) and (30, 2e-6) with t = 10 give 1e-6 + 10/30*1e-6, about
    // 1.333e-6.
    const auto it = std::lower_bound(v.begin(), v.end(), t, [](const auto& s, double x) { return s.first < x; });
    if (it->first == t) {
        *bias = it->second;
        return true;
    }
    // it is past the first sample here, because t exceeds the first time without equalling it.
    const auto& a = *(it - 1);
    const auto& b = *it;
    *bias = a.second + (t - a.first) / (b.first - a.first) * (b.second - a.second);
    return true;
}

const AtxFreqOffset* AtxSatAntenna::offset(const char* freq) const {
    // The first frequency whose name equals freq is returned.
    for (const AtxFreqOffset& o : offsets)
        if (o.freq == freq) return &o;
    return nullptr;
}

namespace {

int atx_read(std::istream& in, bool receivers, std::vector<AtxSatAntenna>* out, std::string* err) {
    out->clear();
    std::string line;
    std::size_t n = 0;
    // in_ant and in_freq track open blocks, and is_sat marks the current antenna as a satellite's.
    // cur and freq are filled in place and copied out at their END lines.
    bool in_ant = false, is_sat = false, in_freq = false;
    AtxSatAntenna cur;
    AtxFreqOffset freq;
    for (;;) {
        const int rc = read_line(in, &line);
        if (rc < 0) return fail(err, "line too long", n + 1);
        if (rc == 0) break;
        ++n;
        // The first line must be at least 80 characters long and carry the version label at column
        // 60.
        if (n == 1 && (line.size() < 80 || line.compare(60, 20, "ANTEX VERSION / SYST") != 0))
            return fail(err, "not an ANTEX file", n);
        const std::string label = line.size() > 60 ? line.substr(60) : std::string();
        auto is = [&](const char* l) { return label.compare(0, std::strlen(l), l) == 0; };
        if (is("START OF ANTENNA")) {
            if (in_ant) return fail(err, "antenna not ended", n);
            in_ant = true;
            is_sat = false;
            cur = AtxSatAntenna{};
            cur.valid_until = kNoEnd;
        } else if (is("END OF ANTENNA")) {
            if (!in_ant || in_freq) return fail(err, "END OF ANTENNA out of place", n);
            in_ant = false;
            // Receiver antennas are kept only by atx_read_all.
            if (is_sat || receivers) {
                if (out->size() >= kProductMaxRecords) return fail(err, "too many antennas", n);
                out->push_back(cur);
            }
        } else if (!in_ant) {
            // Lines outside any antenna, the header among them, are passed over.
            continue;
        } else if (is("TYPE / SERIAL NO")) {
            // A satellite antenna names its satellite in columns 21-23.
            SatName s{};
            cur.type = line.substr(0, 20);
            while (!cur.type.empty() && cur.type.back() == ' ') cur.type.pop_back();
            // A non-blank column 20 is required first, because parse_sat would otherwise read a
            // blank as GPS. The SVN is taken from columns 40-43.
            if (line.size() >= 23 && line[20] != ' ' && parse_sat(line, 20, &s)) {
                is_sat = true;
                cur.sat = s;
                cur.svn = line.substr(40, 4);
            }
        } else if (!is_sat && !receivers) {
            // When receiver antennas are not wanted, the rest of their lines, frequency blocks
            // included, are skipped without checks.
            continue;
        } else if (is("VALID FROM") || is("VALID UNTIL")) {
            // 5I6, F13.7: yyyy mm dd hh mm ss.sssssss.
            int y = 0, mo = 0, d = 0, h = 0, mi = 0;
            double sec = 0.0;
            if (!int_field(line, 0, 6, 1980, 2099, &y) || !int_field(line, 6, 6, 1, 12, &mo) ||
                !int_field(line, 12, 6, 1, 31, &d) || !int_field(line, 18, 6, 0, 23, &h) ||
                !int_field(line, 24, 6, 0, 59, &mi) || !field(line, 30, 13, &sec) || sec < 0.0 || sec >= 61.0)
                return fail(err, "bad validity epoch", n);
            (is("VALID FROM") ? cur.valid_from : cur.valid_until) = gps_seconds_of(y, mo, d, h, mi, sec);
        } else if (is("ZEN1 / ZEN2 / DZEN")) {
            double zen2 = 0.0;
            // The ZEN1, ZEN2 and DZEN fields lie at columns 2, 8 and 14. DZEN must be positive and
            // ZEN2 no smaller than ZEN1.
            if (!field(line, 2, 6, &cur.zen1) || !field(line, 8, 6, &zen2) || !field(line, 14, 6, &cur.dzen) ||
                !(cur.dzen > 0.0) || zen2 < cur.zen1)
                return fail(err, "bad zenith grid", n);
        } else if (is("SINEX CODE")) {
            cur.sinex = line.substr(0, std::min<std::size_t>(10, line.size()));
            while (!cur.sinex.empty() && cur.sinex.back() == ' ') cur.sinex.pop_back();
        } else if (is("START OF FREQUENCY")) {
            if (in_freq || line.size() < 6) return fail(err, "START OF FREQUENCY out of place", n);
            in_freq = true;
            freq = AtxFreqOffset{};
            // The frequency name is taken from columns 3-5.
            freq.freq = line.substr(3, 3);
        } else if (is("NORTH / EAST / UP")) {
            if (!in_freq) return fail(err, "offset outside a frequency", n);
            for (int i = 0; i < 3; ++i) {
                double mm = 0.0;
                // Each value is at most 1e5 mm in size and is converted to metres.
                if (!field(line, 10 * static_cast<std::size_t>(i), 10, &mm) || std::fabs(mm) > 1e5)
                    return fail(err, "bad offset", n);
                freq.neu_m[i] = mm * 1e-3;
            }
        } else if (in_freq && line.compare(0, 8, "   NOAZI") == 0) {
            freq.noazi.clear();
            // Values are 8 wide from column 8 on. A blank remainder ends the row, and a later
            // NOAZI line replaces it.
            for (std::size_t at = 8; at < line.size(); at += 8) {
                double mm = 0.0;
                if (!field(line, at, 8, &mm)) {
                    if (line.find_first_not_of(' ', at) == std::string::npos) break;
                    return fail(err, "bad pattern value", n);
                }
                if (std::fabs(mm) > 1e4) return fail(err, "bad pattern value", n);
                freq.noazi.push_back(mm);
            }
        } else if (is("END OF FREQUENCY")) {
            if (!in_freq) return fail(err, "END OF FREQUENCY out of place", n);
            in_freq = false;
            // An antenna holds at most 64 frequencies.
            if (cur.offsets.size() >= 64) return fail(err, "too many frequencies", n);
            cur.offsets.push_back(freq);
        }
    }
    // An antenna left open at the end of input fails, including one with an open frequency block.
    if (in_ant) return fail(err, "antenna not ended", n);
    return 0;
}

}  // namespace

int atx_sat_read(std::istream& in, std::vector<AtxSatAntenna>* out, std::string* err) {
    return atx_read(in, false, out, err);
}

int atx_read_all(std::istream& in, std::vector<AtxSatAntenna>* out, std::string* err) {
    return atx_read(in, true, out, err);
}

const AtxSatAntenna* atx_sat_find(const std::vector<AtxSatAntenna>& list, const SatName& sat, double t) {
    for (const AtxSatAntenna& a : list)
        if (a.sat == sat && t >= a.valid_from && t < a.valid_until) return &a;
    return nullptr;
}

bool atx_pattern(const AtxSatAntenna& a, const char* freq, double deg, double* mm) {
    const AtxFreqOffset* o = a.offset(freq);
    if (!o || o->noazi.size() < 2 || !(a.dzen > 0.0)) return false;
    // For example, zen1 0, dzen 1 and deg 3.4 give x = 3.4, so k = 3, w = 0.4, and the result is
    // 0.6 * v3 + 0.4 * v4.
    const double x = (deg - a.zen1) / a.dzen;
    if (x < 0.0 || x > static_cast<double>(o->noazi.size() - 1)) return false;
    // At the last grid angle k is held at size - 2 and w becomes 1, which gives the last value
    // without reading past the row.
    const std::size_t k = std::min(static_cast<std::size_t>(x), o->noazi.size() - 2);
    const double w = x - static_cast<double>(k);
    *mm = o->noazi[k] * (1.0 - w) + o->noazi[k + 1] * w;
    return true;
}

}  // namespace ephtest
