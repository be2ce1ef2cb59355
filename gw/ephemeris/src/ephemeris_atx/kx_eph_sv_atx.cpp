/*
 * Places satellite antenna records from an ANTEX file into a table indexed by constellation row
 * and satellite slot. kx_eph_sv_atx_slot picks the row from the antenna type's leading word and
 * the serial's letter, and the slot from the serial's number. The loader reads the antennas valid
 * at mjd one by one, drops those without a slot and hands the rest to the table, replacing any
 * earlier entry.
 */
#include "ephemeris_atx/kx_eph_sv_atx.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "obsgen_antenna/antenna.h"
#include "rinex_files/kx_rx_antex.h"
#include "rinex_files/kx_rx_filetype.h"

namespace {

// Type prefix, serial letter, highest satellite number and table row.
struct SvRow {
    const char* word;
    char letter;
    int max_number;
    int row;
};

// clang-format off
constexpr SvRow kRows[] = {
    {"BLOCK",   'G', 64, 0},
    {"GLONASS", 'R', 64, 1},
    {"GALILEO", 'E', 36, 2},
    {"QZSS",    'J', 10, 4},
    {"BEIDOU",  'C', 64, 5},
    {"IRNSS",   'I', 14, 6},
};
// clang-format on

// Satellite number after the serial's letter (decimal digits), -1 without.
int sv_number(const char* serial) {
    int n = 0, digits = 0;
    // Reads at most four digits: "G05" gives 5 and "G" alone gives -1.
    for (const char* p = serial + 1; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) n = n * 10 + (*p - '0');
    return digits ? n : -1;
}

}  // namespace

bool kx_eph_sv_atx_slot(const char* type, const char* serial, int* row, int* slot) {
    if (!type || !serial || !serial[0]) return false;
    const int n = sv_number(serial);
    for (const SvRow& r : kRows) {
        if (strncasecmp(type, r.word, std::strlen(r.word)) != 0) continue;
        // Clearing bit 0x20 uppercases a letter, so "g05" matches 'G'. The slot is the number
        // minus 1, so G01 takes slot 0.
        if ((serial[0] & ~0x20) != r.letter || n < 1 || n > r.max_number) continue;
        *row = r.row;
        *slot = n - 1;
        return true;
    }
    return false;
}

int kx_eph_gnss_load_sv_atx(AntennaRec* table[EPH_NGNSS][GNSS_MAX_SAT], const char* path, unsigned flags, double mjd) {
    if (!table) return KX_EPH_SV_ATX_NO_TABLE;
    int type = 0, version = 0;
    char file_type = ' ', system = ' ';
    if (const int rc = KX_RX_FileType(path, &type, &file_type, &system, &version)) return rc;
    if (type != 7 && type != 12) return KX_RX_BAD_FILE_TYPE;
    KX_RX_Antex* h = nullptr;
    if (const int rc = KX_RX_OpenAntex(path, &h)) {
        KX_RX_CloseAntex(&h);
        return rc;
    }
    AntennaRec* rec = nullptr;
    int rc;
    while ((rc = KX_RX_ReadAntexAntenna(h, &rec, nullptr, "???", mjd)) == 0) {
        int row = 0, slot = 0;
        if (!kx_eph_sv_atx_slot(rec->type, rec->serial, &row, &slot)) {
            AntennaRecFree(&rec);
            continue;
        }
        // Any earlier record in the slot is freed, and ownership of rec moves to the table.
        AntennaRecFree(&table[row][slot]);
        if (flags & KX_EPH_SV_ATX_SHIFT_REF) {
            AntennaShiftRefAll(rec, static_cast<uint8_t>(row), row == 6 ? 1 : 0, 0);
            AntennaZeroZenithAll(rec);
        }
        table[row][slot] = rec;
        rec = nullptr;
    }
    AntennaRecFree(&rec);
    KX_RX_CloseAntex(&h);
    // Running out of antennas counts as success. Any other read error is returned, with the table
    // keeping what was loaded so far.
    return rc == KX_RX_NO_MORE_ANTENNA ? 0 : rc;
}
