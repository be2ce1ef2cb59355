// Datum definition file reader and Helmert transformation.
#include "gnss_base/datum.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// ReadLine needs a buffer of kLineSize chars. It stores at most kLineSize-1 characters and always
// writes the terminating zero at buf[n], so n never passes kLineSize-1.
constexpr int kLineSize = 1024;  // lines up to 1023 characters

// Each %63s fills a 64-char buffer together with its terminator. sscanf returns 10 when a line
// ends after S (two names, T0 and seven parameters) and 17 when all seven rates follow; any other
// count is reported as an error.
constexpr const char* kFormat =
    "FROM=%63s TO=%63s T0=%lf DX=%lf DY=%lf DZ=%lf RX=%lf RY=%lf RZ=%lf S=%lf "
    "DXDOT=%lf DYDOT=%lf DZDOT=%lf RXDOT=%lf RYDOT=%lf RZDOT=%lf SDOT=%lf";

// Reads one line, keeping at most kLineSize-1 characters of it; the rest of
// a longer line is dropped. false at end of file.
bool ReadLine(FILE* f, char* buf) {
    size_t n = 0;
    int c;
    bool any = false;
    // A last line without a newline still counts. An empty line also returns true, with an empty
    // string, so the caller's loop ends only at end of file.
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < kLineSize - 1) buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any;
}

// File units (cm, mas, 1e-8) of seven parameters or rates into m, rad, unitless.
void to_stored(const double* v, double* dx, double* dy, double* dz, double* rx, double* ry, double* rz, double* s) {
    *dx = v[0] / 100.0;
    *dy = v[1] / 100.0;
    *dz = v[2] / 100.0;
    *rx = v[3] * DATUM_MAS_TO_RAD;
    *ry = v[4] * DATUM_MAS_TO_RAD;
    *rz = v[5] * DATUM_MAS_TO_RAD;
    *s = v[6] * 1e-8;
}

}  // namespace

int read_datum_file(GLOBAL_DATUM* datum, const char* path, const char* from, const char* to) {
    if (!datum || !path || !from || !to) return -1;
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    // A name the record cannot hold with its terminating zero is never found.
    if (std::strlen(from) >= GLOBAL_DATUM_NAME_SIZE || std::strlen(to) >= GLOBAL_DATUM_NAME_SIZE) {
        std::fclose(f);
        return -2;
    }
    char line[kLineSize];
    int line_no = 0;
    while (ReadLine(f, line)) {
        ++line_no;
        const char* p = line;
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0' || *p == '#') continue;
        char src[64], dst[64];
        double v[15];
        const int n = std::sscanf(p, kFormat, src, dst, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                  &v[9], &v[10], &v[11], &v[12], &v[13], &v[14]);
        bool finite = true;
        // Only numbers that sscanf actually filled are checked. The first two fields are the
        // names, so with n fields matched only v[0]..v[n-3] were written.
        for (int k = 0; k + 2 < n; ++k) finite = finite && std::isfinite(v[k]);
        if ((n != 10 && n != 17) || !finite) {
            std::printf("error in datum file <%s> line %d (line ignored)\n", path, line_no);
            continue;
        }
        // The first well-formed line whose two names match exactly is taken. Later lines for the
        // same pair are never read.
        if (std::strcmp(src, from) != 0 || std::strcmp(dst, to) != 0) continue;
        // Zeroing first leaves has_rates and every rate at 0 for a 10-field line, so datum_helmert
        // then applies only the constant parameters.
        std::memset(datum, 0, sizeof *datum);
        std::memcpy(datum->from, from, std::strlen(from) + 1);
        std::memcpy(datum->to, to, std::strlen(to) + 1);
        datum->t0 = v[0];
        to_stored(v + 1, &datum->dx, &datum->dy, &datum->dz, &datum->rx, &datum->ry, &datum->rz, &datum->s);
        if (n == 17) {
            datum->has_rates = 1;
            to_stored(v + 8, &datum->dxdot, &datum->dydot, &datum->dzdot, &datum->rxdot, &datum->rydot, &datum->rzdot,
                      &datum->sdot);
        }
        std::fclose(f);
        return 0;
    }
    std::fclose(f);
    return -2;
}

// Linearised seven-parameter transform: shift = T + s*X + R x X with R = (rx, ry, rz), after each
// parameter has been moved to epoch t at its rate times (t - t0). Either output may be null. It
// returns 0 in every case and writes nothing when d or xyz is null. Example: with only dx = 0.01 m
// set, shift is (0.01, 0, 0).
int datum_helmert(const GLOBAL_DATUM* d, const double xyz[3], double out_xyz[3], double shift[3], double t) {
    if (!d || !xyz) return 0;
    double tx = d->dx, ty = d->dy, tz = d->dz, rx = d->rx, ry = d->ry, rz = d->rz, s = d->s;
    const double dt = t - d->t0;
    if (d->has_rates && dt != 0.0) {
        tx += dt * d->dxdot;
        ty += dt * d->dydot;
        tz += dt * d->dzdot;
        rx += dt * d->rxdot;
        ry += dt * d->rydot;
        rz += dt * d->rzdot;
        s += dt * d->sdot;
    }
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double sh[3] = {tx + s * x - rz * y + ry * z, ty + rz * x + s * y - rx * z, tz - ry * x + rx * y + s * z};
    if (shift) {
        shift[0] = sh[0];
        shift[1] = sh[1];
        shift[2] = sh[2];
    }
    if (out_xyz) {
        out_xyz[0] = x + sh[0];
        out_xyz[1] = y + sh[1];
        out_xyz[2] = z + sh[2];
    }
    return 0;
}
