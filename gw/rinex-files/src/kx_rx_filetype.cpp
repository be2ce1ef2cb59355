/*
 * Classifies a file by its first line. A "RINEX VERSION / TYPE" line yields the version times 100,
 * the type letter from column 21 and the system letter from column 41; any other first line is
 * tried as an ANTEX version line. Once the line is read, every non-null output is written, falling
 * back to 0 and blanks. The return is 0, KX_RX_CANNOT_OPEN, KX_RX_EMPTY_FILE or
 * KX_RX_BAD_FILE_TYPE.
 */
#include "rinex_files/kx_rx_filetype.h"

#include <strings.h>
#include <cstdio>

#include <cstring>

#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_fields.h"

namespace {

bool is_rinex_version_line(const char* line) {
    return std::strlen(line) > 60 && strcasecmp(line + 60, "RINEX VERSION / TYPE") == 0;
}

int type_of_letter(char c, int version) {
    switch (c) {
        case 'O':
        case 'o': return 1;
        case 'G':
        case 'g': return 4;
        case 'H':
        case 'h': return 6;
        case 'M':
        case 'm': return 9;
        case 'N':
        // Navigation files map to 2 from version 3.00 on and to 3 below it.
        case 'n': return version >= 300 ? 2 : 3;
        default: return -1;
    }
}

}  // namespace

int KX_RX_FileType(const char* path, int* type, char* file_type, char* system, int* version) {
    int t = 0, v = 0;
    char ft = ' ', sys = ' ';
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return KX_RX_CANNOT_OPEN;
    char line[512];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return KX_RX_EMPTY_FILE;
    KX_RX_StripLine(line);
    int rc = 0;
    if (is_rinex_version_line(line)) {
        double ver = 0;
        bool blank = true;
        // Columns 10 to 20 must be blank beside the 9-column version field.
        for (int i = 9; i < 20; ++i) blank &= line[i] == ' ';
        if (KX_RX_ReadFloatField(line, 9, &ver) == 0 && blank && ver > 0 && ver < 100) {
            // Rounds to the nearest hundredth: 3.05 gives 305 and 2.11 gives 211.
            v = static_cast<int>(100 * ver + 0.5);
            ft = line[20];
            sys = line[40];
            t = type_of_letter(ft, v);
            if (t < 0) {
                t = 0;
                rc = KX_RX_BAD_FILE_TYPE;
            }
        }
    } else {
        const int label = KX_RX_AntexLabelId(line);
        int16_t av = 0;
        if ((label != KX_RX_AL_VERSION && label != KX_RX_AL_TLW_VERSION) || KX_RX_ReadVersionLine(line, &av, &sys)) {
            sys = ' ';
            rc = KX_RX_BAD_FILE_TYPE;
        } else {
            t = label == KX_RX_AL_VERSION ? 7 : 12;
            v = av;
        }
    }
    if (type) *type = t;
    if (file_type) *file_type = ft;
    if (system) *system = sys;
    if (version) *version = v;
    return rc;
}
