// BLQ ocean loading coefficient files: station blocks, loading by name and
// listing. Every conversion is width-limited; a malformed block yields its
// code and the scan goes on.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_consts.h"
#include "ol/ol_station.h"

namespace {

// Reads one line of at most OL_BLQ_LINE - 1 characters; false at end of file.
bool read_line(FILE* f, char* buf, int* line, bool* ended) {
    if (!std::fgets(buf, OL_BLQ_LINE, f)) return false;
    if (line) ++*line;
    *ended = std::strchr(buf, '\n') != nullptr;
    return true;
}

void discard_rest(FILE* f) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
}

bool has_graph(const char* s) {
    for (; *s; ++s)
        if (std::isgraph(static_cast<unsigned char>(*s))) return true;
    return false;
}

bool trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Station name of the name line: leading blanks skipped, at most 31
// characters, trailing blanks, tabs and line ends removed.
void take_name(const char* buf, char* name) {
    while (*buf == ' ') ++buf;
    size_t n = std::min(std::strlen(buf), static_cast<size_t>(OL_NAME_LEN - 1));
    std::memcpy(name, buf, n);
    name[n] = '\0';
    while (n > 0 && trailing_space(name[n - 1])) name[--n] = '\0';
}

// Exactly `count` finite numbers separated by white space.
bool parse_numbers(const char* s, double* out, int count) {
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(s, &end);
        if (end == s || errno == ERANGE || !std::isfinite(v)) return false;
        if (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) return false;
        out[i] = v;
        s = end;
    }
    while (*s) {
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
        ++s;
    }
    return true;
}

// "$$ <name of up to 24 characters>," then "lon/lat:" (longitude, latitude,
// height) or "lat/lon:" (latitude, longitude, height); angles in degrees,
// latitude within +-90 and longitude within +-360.
bool parse_coordinates(const char* buf, ol_station* st) {
    char nm[25];
    int n = 0;
    if (std::sscanf(buf, "$$ %24[^,]%n", nm, &n) != 1 || buf[n] != ',') return false;
    bool lonlat = true;
    const char* p = std::strstr(buf + n, "lon/lat:");
    if (!p) {
        lonlat = false;
        p = std::strstr(buf + n, "lat/lon:");
    }
    if (!p) return false;
    double v[3];
    if (std::sscanf(p + 8, "%lf %lf %lf", &v[0], &v[1], &v[2]) != 3) return false;
    const double lat = lonlat ? v[1] : v[0], lon = lonlat ? v[0] : v[1];
    if (!(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 360.0) || !std::isfinite(v[2])) return false;
    st->lat = lat / GNSS_RAD_TO_DEG;
    st->lon = lon / GNSS_RAD_TO_DEG;
    st->hgt = v[2];
    if (st->lon > GNSS_PI) st->lon -= 2.0 * GNSS_PI;
    return true;
}

bool names_match(const char* wanted, const char* block) {
    if (strcasecmp(wanted, block) == 0) return true;
    const size_t word = std::strcspn(block, " \t\r\n");
    return word > 0 && strncasecmp(wanted, block, word) == 0;
}

// Reads the next sound block; malformed blocks are reported and skipped.
// false at the end of the table or file.
bool next_block(FILE* f, ol_station* st, const char* path, int* line) {
    for (;;) {
        const int rc = ol_blq_read_station(f, st, line);
        if (rc == OL_BLQ_END) return false;
        if (rc > 0) return true;
        std::printf("BLQ ERROR scanning BLQ file \"%s\" line[%d]: error(%d)\n", path, *line, rc);
    }
}

}  // namespace

int ol_blq_read_station(FILE* f, ol_station* st, int* line) {
    char buf[OL_BLQ_LINE];
    bool ended = true;

    // Comments, notes and blank lines before the block.
    for (;;) {
        if (!read_line(f, buf, line, &ended)) return OL_BLQ_END;
        if (std::strncmp(buf, "$$ END TABLE", 12) == 0) return OL_BLQ_END;
        const bool skip = std::strncmp(buf, "$$", 2) == 0 || std::strncmp(buf, "NOTE:", 5) == 0 || !has_graph(buf);
        if (!skip) break;
        if (!ended) discard_rest(f);
    }
    take_name(buf, st->name);
    if (st->name[0] == '\0') return OL_BLQ_ERR_NAME;

    if (!read_line(f, buf, line, &ended)) return OL_BLQ_ERR_MODEL_EOF;
    if (std::sscanf(buf, "$$ Complete %31s", st->model) != 1 && std::sscanf(buf, "$$ %31s", st->model) != 1)
        return OL_BLQ_ERR_MODEL;

    if (!read_line(f, buf, line, &ended)) return OL_BLQ_ERR_COMMENT_EOF;

    if (!read_line(f, buf, line, &ended)) return OL_BLQ_ERR_COORD_EOF;
    st->lat = st->lon = st->hgt = 0.0;
    if (!parse_coordinates(buf, st)) return OL_BLQ_ERR_COORD;

    double* rows[6] = {st->amp_radial, st->amp_west, st->amp_south, st->ph_radial, st->ph_west, st->ph_south};
    for (int k = 1; k <= 6; ++k) {
        if (!read_line(f, buf, line, &ended)) return -(8 + 2 * k);
        if (!parse_numbers(buf, rows[k - 1], OL_NIN)) return -(9 + 2 * k);
    }
    for (int k = 3; k < 6; ++k)
        for (int i = 0; i < OL_NIN; ++i) rows[k][i] = -rows[k][i];
    return OL_BLQ_BLOCK;
}

int ol_blq_load_station(const char* path, const char* name, ol_station** handle) {
    if (!name || !*name) return OL_ERR_NAME;
    if (!handle) return OL_ERR_NO_MEMORY;
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return OL_ERR_NO_FILE;
    const bool created = *handle == nullptr;
    if (created && ol_new_station(handle) != 0) {
        std::fclose(f);
        return OL_ERR_NO_MEMORY;
    }
    ol_station* st = *handle;
    // The record's window and check belong to the station it held.
    st->loaded = 0;
    st->checked = 0;
    st->computed = 0;

    int line = 0;
    while (next_block(f, st, path, &line)) {
        if (names_match(name, st->name)) {
            st->loaded = 1;
            std::fclose(f);
            return OL_OK;
        }
    }
    if (created) ol_free_station(handle);
    std::fclose(f);
    return OL_ERR_NOT_FOUND;
}

int ol_blq_read_all(const char* path, char*** names) {
    if (!names) return -1;
    *names = nullptr;
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return OL_ERR_NO_FILE;
    ol_station* scratch = nullptr;
    if (ol_new_station(&scratch) != 0) {
        std::fclose(f);
        return -1;
    }
    int count = 0, line = 0;
    while (next_block(f, scratch, path, &line)) {
        char* copy = strdup(scratch->name);
        if (!copy) {
            std::printf("BLQ ERROR scanning BLQ file \"%s\" line %d: cannot malloc station name \"%s\"\n", path, line,
                        scratch->name);
            continue;
        }
        auto* grown = static_cast<char**>(std::realloc(*names, sizeof(char*) * (count + 1)));
        if (!grown) {
            std::printf("BLQ ERROR scanning BLQ file \"%s\": cannot realloc station names for \"%s\"\n", path,
                        scratch->name);
            std::free(copy);
            break;
        }
        *names = grown;
        (*names)[count++] = copy;
    }
    ol_free_station(&scratch);
    std::fclose(f);
    return count;
}

void ol_blq_free_names(char** names, int count) {
    if (!names) return;
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
}
