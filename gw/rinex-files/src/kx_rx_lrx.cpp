// Logging file (LRX) of a finished RINEX observation file: its name, number
// of epochs, interval, first and last epoch and station, labelled in German
// unless KX_LRX_LANG asks for another language.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gnss_base/gnss_calendar.h"
#include "gnss_base/gnss_consts.h"
#include "gnss_base/gnss_strcopy.h"
#include "kx_fio/kx_fio.h"
#include "rinex_files/kx_rx_obs.h"

namespace {

// Label texts printed in front of the epoch count, interval and first and last epoch; each is
// left-justified in 11 columns.
struct Labels {
    const char* epochs;
    const char* interval;
    const char* from;
    const char* to;
};

Labels labels() {
    // An unset KX_LRX_LANG or "de" selects German labels; every other value gives English.
    const char* lang = std::getenv("KX_LRX_LANG");
    if (!lang || std::strcmp(lang, "de") == 0) return {"Epochen :", "Taktrate:", "von:", "bis:"};
    return {"Epochs:", "Interval:", "from:", "to:"};
}

}  // namespace

// Rounds the time to the nearest whole second by way of GPS week and seconds of week, so the carry
// reaches minutes, hours and days: 23:59:59.6 becomes 00:00:00 of the next day instead of printing
// as second 60.
void KX_RX_RoundDateTime(KX_RX_DateTime* t) {
    if (!t) return;
    int64_t week = 0;
    double sow = 0;
    ymdhms_to_gps(t->year, t->month, t->day, t->hour, t->minute, t->seconds, &week, &sow);
    sow = std::floor(sow + 0.5);
    // Rounding can reach a full week; 604799.6 becomes 604800, which moves to second 0 of the next
    // week before the conversion back.
    while (sow >= GNSS_WEEK_SECONDS) {
        sow -= GNSS_WEEK_SECONDS;
        ++week;
    }
    while (sow < 0) {
        sow += GNSS_WEEK_SECONDS;
        --week;
    }
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    gps_to_ymdhms(week, sow, &y, &mo, &d, &h, &mi, &s);
    t->year = static_cast<int16_t>(y);
    t->month = static_cast<uint8_t>(mo);
    t->day = static_cast<uint8_t>(d);
    t->hour = static_cast<uint8_t>(h);
    t->minute = static_cast<uint8_t>(mi);
    t->seconds = s;
}

int KX_RX_WriteLrxFile(const char* path, const char* rinex_name, const char* generator, const char* station,
                       const KX_RX_DateTime* first, const KX_RX_DateTime* last, double interval, int epochs) {
    if (!path) return KX_RX_NO_LRX;
    // Opened for appending, so each call adds another block to an existing log.
    FILE* f = std::fopen(path, "at");
    if (!f) return KX_RX_NO_LRX;
    const Labels l = labels();
    // A null epoch is written as a zero-initialised date and time.
    KX_RX_DateTime a = first ? *first : KX_RX_DateTime{};
    KX_RX_DateTime b = last ? *last : KX_RX_DateTime{};
    KX_RX_RoundDateTime(&a);
    KX_RX_RoundDateTime(&b);
    std::fprintf(f, "#\n# Tallwick RINEX Logging\n");
    if (generator && generator[0]) std::fprintf(f, "# Generator: %s\n", generator);
    std::fprintf(f, "#\n# RINEX Observation Logging, File:\n# %s\n#\n", rinex_name ? rinex_name : "");
    std::fprintf(f, "%-11s%-5d\n", l.epochs, epochs);
    std::fprintf(f, "%-11s%-5.1f\n", l.interval, interval);
    // Both epochs print as YYYY-MM-DD hh:mm:ss with whole seconds.
    for (const auto& [label, t] : {std::pair{l.from, &a}, std::pair{l.to, &b}})
        std::fprintf(f, "%-11s%4.4d-%02d-%02d %02d:%02d:%02.0f\n", label, int(t->year), int(t->month), int(t->day),
                     int(t->hour), int(t->minute), t->seconds);
    std::fprintf(f, "%-11s%-4s\n", "Station:", station ? station : "");
    std::fclose(f);
    return 0;
}

int KX_RX_WriteLrx(KX_RX_ObsOut* h, const char* rinex_name, char* lrx_name_out) {
    if (!h || !h->lrx) return KX_RX_NO_LRX;
    char path[512];
    const size_t n = rinex_name ? std::strlen(rinex_name) : 0;
    // A configured log name wins. Otherwise the RINEX name loses its last four characters, so
    // "site0010.24o" becomes "site0010.lrx". Names of four characters or fewer, or too long for
    // the buffer, fall back to "noname.lrx".
    if (h->lrx_file[0]) {
        strncpy_term(path, h->lrx_file, sizeof path);
    } else if (n > 4 && n < sizeof path) {
        std::memcpy(path, rinex_name, n - 4);
        // Copies five bytes so the terminator comes along; n < sizeof path keeps all n + 1 bytes
        // inside path.
        std::memcpy(path + n - 4, ".lrx", 5);
    } else {
        strncpy_term(path, "noname.lrx", sizeof path);
    }
    const KX_RX_ObsHeader* hdr = h->header;
    // The station is the marker name, else the marker number, else h->fio->owner, else empty.
    const char* station = "";
    if (hdr && hdr->marker_name[0])
        station = hdr->marker_name;
    else if (hdr && hdr->marker_number[0])
        station = hdr->marker_number;
    else if (h->fio)
        station = h->fio->owner;
    // A configured interval above zero wins over the interval seen in the data.
    const double interval = h->interval > 0 ? h->interval : h->observed_interval;
    const int rc =
        KX_RX_WriteLrxFile(path, rinex_name, hdr ? hdr->program : "", station, hdr ? &hdr->first_obs : nullptr,
                           hdr ? &hdr->prev_epoch : nullptr, interval, h->epochs);
    // lrx_name_out receives up to sizeof path bytes, so it needs room for 512.
    if (rc == 0 && lrx_name_out) strncpy_term(lrx_name_out, path, sizeof path);
    return rc;
}
