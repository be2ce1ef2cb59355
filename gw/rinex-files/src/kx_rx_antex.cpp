/*
 * Reads ANTEX antenna calibration files. KX_RX_OpenAntex reads the header up to END OF HEADER and
 * leaves the file at the first entry. Each call to KX_RX_ReadAntexAntenna then reads the next
 * entry whose type, serial and validity match into an AntennaRec. Grid blocks are read as text
 * rows, or as single Base64 lines when the first line is TLW ANTEX VERSION. A line's label is its
 * text from column 61, and its position in KX_RX_ANTEX_LABELS is the id used throughout. The
 * handle keeps the file, line count, header comments and the last error or warning until
 * KX_RX_CloseAntex frees it.
 */
#include "rinex_files/kx_rx_antex.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpplib/base64.h"
#include "gnss_base/tlw_leapsec.h"
#include "obsgen_antenna/antenna.h"
#include "rinex_files/kx_rx_fields.h"

// clang-format off
const char* const KX_RX_ANTEX_LABELS[KX_RX_AL_COUNT] = {
    "DUMMY", "ANTEX VERSION / SYST", "PCV TYPE / REFANT", "COMMENT", "END OF HEADER",
    "START OF ANTENNA", "TYPE / SERIAL NO", "METH / BY / # / DATE", "DAZI", "ZEN1 / ZEN2 / DZEN",
    "# OF FREQUENCIES", "VALID FROM", "VALID UNTIL", "SINEX CODE", "START OF FREQUENCY",
    "NORTH / EAST / UP", "END OF FREQUENCY", "START OF FREQ RMS", "END OF FREQ RMS", "END OF ANTENNA",
    "TLW ANTEX VERSION", "START OF PCV", "END OF PCV", "START OF PCV RMS", "END OF PCV RMS",
    "START OF DPCV", "END OF DPCV", "START OF DPCV RMS", "END OF DPCV RMS",
    "START OF GDV", "END OF GDV", "START OF GDV RMS", "END OF GDV RMS",
    "START OF CNV", "END OF CNV", "START OF CNV RMS", "END OF CMV RMS",
    "REFERENCE PCO HEIGHT", "# OF CALIBRATIONS",
};
// clang-format on

namespace {

// Line buffer size for header lines, entry lines and label lines.
constexpr size_t kLineSize = 512;
constexpr size_t kSkipLineSize = 4096;  // lines of blocks that are not stored
// append_block refuses a block beyond this count with KX_RX_NO_MEMORY.
constexpr int kMaxBlocks = 4096;        // blocks of one entry

// Pointer to column col (0-based) of a line, or to an empty text when the
// line is shorter: a field beyond the line end reads as blank.
const char* col(const char* line, size_t col) { return std::strlen(line) >= col ? line + col : ""; }

// Copies columns [c0, c0 + width) into out (width + 1 characters), stripped.
void cut(const char* line, size_t c0, int width, char* out) {
    std::strncpy(out, col(line, c0), static_cast<size_t>(width));
    KX_RX_CutField(out, width);
}

// dst must hold 81 bytes; the result is always terminated.
void copy80(char* dst, const char* src) {
    std::strncpy(dst, src, 80);
    dst[80] = 0;
}

// Reads the next line into buf (size characters with the terminator),
// counts and strips it. false at the end of the file or without file.
bool next_line(KX_RX_Antex* h, std::vector<char>& buf, size_t size) {
    // The buffer is refilled with size zeros on every call. A line longer than size - 1 characters
    // comes back in parts over several calls, because fgets stops at the buffer's end. size is
    // raised to at least 2 so fgets has room for one character and the zero.
    if (!h->file) return false;
    if (size < 2) size = 2;
    buf.assign(size, 0);
    if (!std::fgets(buf.data(), static_cast<int>(size), h->file)) return false;
    ++h->line_count;
    KX_RX_StripLine(buf.data());
    return true;
}

// Safe to call repeatedly; the file pointer is nulled after closing.
void close_file(KX_RX_Antex* h) {
    if (h->file) std::fclose(h->file);
    h->file = nullptr;
}

// clang-format off
uint8_t sys_of(char c) {
    // A blank system letter counts as GPS. An unknown letter gives 255, which frq_of and
    // find_block reject.
    switch (c) {
        case 'G': case 'g': case ' ': return 0;
        case 'R': case 'r': return 1;
        case 'E': case 'e': return 2;
        case 'S': case 's': return 3;
        case 'J': case 'j': return 4;
        case 'C': case 'c': return 5;
        case 'I': case 'i': return 6;
        default: return 255;
    }
}
// Band numbers in the order of the frequency indices, per system; 0 ends a row.
const int kBands[7][7] = {
    {1, 2, 5, 0},          // GPS
    {1, 2, 3, 4, 6, 0},    // GLONASS
    {1, 6, 7, 8, 5, 0},    // Galileo
    {1, 5, 0},             // SBAS
    {1, 6, 2, 5, 0},       // QZSS
    {2, 6, 7, 8, 5, 1, 0}, // BeiDou
    {9, 5, 0},             // NavIC
};
// clang-format on

uint8_t frq_of(uint8_t sys, int band) {
    // The frequency index is the band's position in its system's row. For example, Galileo band 5
    // gives 4. An unlisted band, or system 255, gives 255.
    if (sys >= 7) return 255;
    for (int i = 0; i < 7 && kBands[sys][i]; ++i)
        if (kBands[sys][i] == band) return static_cast<uint8_t>(i);
    return 255;
}

struct BlockId {
    char letter;
    int band;
};

// Start and end line of a standard block: column 4 letter, then an integer.
bool read_block_id(const char* line, BlockId* id) {
    // Needs at least 5 characters. The letter is taken from column 4, then blanks are skipped and
    // a signed integer is read, so "   G01" gives 'G' and band 1. More than 15 sign and digit
    // characters are rejected.
    if (std::strlen(line) < 5) return false;
    id->letter = line[3];
    const char* p = line + 4;
    while (*p == ' ' || *p == '\t') ++p;
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') return false;
    size_t n = static_cast<size_t>(q - p);
    while (q[0] >= '0' && q[0] <= '9') ++q, ++n;
    char digits[16];
    if (n >= sizeof digits) return false;
    std::memcpy(digits, p, n);
    digits[n] = 0;
    int v = 0;
    if (KX_RX_ReadIntField(digits, static_cast<int>(n), &v)) return false;
    id->band = v;
    return true;
}

// neu is the offset after division by 1000, and bytes is the length of the packed data on the
// following Base64 line.
struct ExtStart {
    BlockId id;
    double neu[3];
    int bytes;
};

// Start line of an extended block: A 4, I 5-6, F 7-16, 17-26, 27-36, I 37-46.
bool read_ext_start(const char* line, ExtStart* s, bool with_offset) {
    // RMS start lines have no offset (with_offset false), so neu stays zero.
    if (std::strlen(line) < 4) return false;
    s->id.letter = line[3];
    if (KX_RX_ReadIntField(col(line, 4), 2, &s->id.band)) return false;
    for (int i = 0; i < 3; ++i) {
        s->neu[i] = 0;
        if (with_offset && KX_RX_ReadFloatField(col(line, 6 + 10 * i), 10, &s->neu[i])) return false;
        s->neu[i] /= 1000.0;
    }
    return KX_RX_ReadIntField(col(line, 36), 10, &s->bytes) == 0;
}

// Block id of an end line; 0 or the code for a missing or changed id.
int check_end_id(const char* line, const BlockId& start) {
    // Returns KX_RX_BAD_BLOCK_ID for an unreadable id, and KX_RX_BLOCK_ID_CHANGED when the letter
    // or band differs from the start line.
    BlockId e{};
    if (!read_block_id(line, &e)) return KX_RX_BAD_BLOCK_ID;
    if (e.letter != start.letter || e.band != start.band) return KX_RX_BLOCK_ID_CHANGED;
    return 0;
}

bool is_one_of(int label, std::initializer_list<int> set) {
    for (int l : set)
        if (l == label) return true;
    return false;
}

// Azimuth rows and zenith columns of a grid definition.
int nazi_of(double dazi, double span) { return dazi > 0 ? static_cast<int>(span / dazi + 1.5) : 0; }
// The +1 counts both ends of the range and the +0.5 rounds. For example, 0 to 90 in steps of 5
// gives 19 columns.
int nzen_of(double zen1, double zen2, double dzen) {
    return dzen > 0 ? static_cast<int>((zen2 - zen1) / dzen + 1.5) : 0;
}

// Row 0 is the NOAZI row and rows 1..nazi are the azimuths. For example, dazi 5 gives nazi 73, so
// with 19 zenith columns there are 74 * 19 = 1406 cells.
int64_t cells_of(const AntennaFreq* b) { return static_cast<int64_t>(b->nazi + 1) * b->nzen; }

// Appends a block to the record's list; the block belongs to the list then.
int append_block(AntennaRec* rec, AntennaFreq* b) {
    // The list grows by one pointer per block. On failure the old list stays with the record.
    if (rec->n_blocks >= kMaxBlocks) return KX_RX_NO_MEMORY;
    auto* list = static_cast<AntennaFreq**>(std::realloc(rec->blocks, (rec->n_blocks + 1u) * sizeof(AntennaFreq*)));
    if (!list) return KX_RX_NO_MEMORY;
    rec->blocks = list;
    rec->blocks[rec->n_blocks++] = b;
    return 0;
}

// A new block of the record's grid, appended to its list; null on failure.
AntennaFreq* new_block(AntennaRec* rec, const BlockId& id, uint8_t kind, uint8_t sub_kind) {
    // The grid shape comes from the record's latest DAZI and ZEN lines over the full azimuth range
    // 0..360. If the append fails, the block is freed, so nothing is left unowned.
    AntennaFreq* b = nullptr;
    if (AntennaFreqNew(&b)) return nullptr;
    b->sys = sys_of(id.letter);
    b->frq = frq_of(b->sys, id.band);
    b->kind = kind;
    b->sub_kind = sub_kind;
    b->grid_no = 0;
    b->az1 = 0;
    b->az2 = 360;
    b->dazi = rec->dazi;
    b->zen1 = rec->zen1;
    b->zen2 = rec->zen2;
    b->dzen = rec->dzen;
    b->nazi = nazi_of(b->dazi, b->az2 - b->az1);
    b->has_azi = b->dazi > 0;
    b->nzen = nzen_of(b->zen1, b->zen2, b->dzen);
    b->has_zen = b->dzen > 0;
    if (append_block(rec, b)) {
        AntennaFreqFree(&b);
        return nullptr;
    }
    return b;
}

// Zeroed grid of the block's size, replacing (and freeing) *grid. 0 or 12002.
int new_grid(const AntennaFreq* b, float** grid) {
    // The old grid is freed first. A shape with no cells leaves a null grid and counts as success.
    std::free(*grid);
    *grid = nullptr;
    const int64_t n = cells_of(b);
    if (n <= 0) return 0;
    *grid = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
    return *grid ? 0 : KX_RX_NO_MEMORY;
}

// Standard block kinds by start label: kind, scale of the text values.
struct StdKind {
    uint8_t kind;
    double scale;
};

// Reads the rows of a standard block (or RMS block) up to its labelled end
// line, which stays in buf. grid may be null (rows are checked, not stored).
// block gives the grid shape; neu receives NORTH / EAST / UP when not null.
int read_rows(KX_RX_Antex* h, std::vector<char>& buf, size_t size, const AntennaFreq* block, float* grid, double scale,
              double* neu, bool* neu_seen, int* end_label) {
    // NORTH / EAST / UP lines may appear anywhere in the block. The first other labelled line ends
    // it, and that label is handed back for the caller to check.
    for (;;) {
        if (!next_line(h, buf, size)) return KX_RX_BAD_BLOCK_LINE;
        const char* line = buf.data();
        const int label = KX_RX_AntexLabelId(line);
        if (label == KX_RX_AL_NEU) {
            double v[3];
            for (int i = 0; i < 3; ++i)
                if (KX_RX_ReadFloatField(col(line, 10 * static_cast<size_t>(i)), 10, &v[i])) return KX_RX_BAD_NEU;
            if (neu) {
                for (int i = 0; i < 3; ++i) neu[i] = v[i] / 1000.0;
                *neu_seen = true;
            }
            continue;
        }
        if (label != KX_RX_AL_NONE) {
            *end_label = label;
            return 0;
        }
        if (!block) continue;  // entry not stored: rows are passed over
        int row;
        // The NOAZI row is stored in grid row 0.
        if (std::strncmp(line, "   NOAZI", 8) == 0) {
            row = 0;
        } else {
            double az = 0;
            if (KX_RX_ReadFloatField(line, 8, &az)) return KX_RX_BAD_BLOCK_LINE;
            // A row outside 1..NAZI (any azimuth row without azimuth rows)
            // would fall outside the grid.
            if (block->nazi < 1 || !(block->dazi > 0)) return KX_RX_BAD_BLOCK_LINE;
            // The row is the azimuth rounded to the nearest step, plus one. For example, az 10
            // with dazi 5 gives 3.5, so row 3; az 360 with nazi 73 gives row 73, the last.
            const double r = az / block->dazi + 0.5 + 1;
            if (!(r >= 1 && r < block->nazi + 1)) return KX_RX_BAD_BLOCK_LINE;
            row = static_cast<int>(r);
        }
        // Values sit in 8-column fields after the first 8 columns and are multiplied by scale, so
        // text 1.5 with scale -0.001 is stored as -0.0015.
        for (int c = 0; c < block->nzen; ++c) {
            double v = 0;
            if (KX_RX_ReadFloatField(col(line, 8 + 8 * static_cast<size_t>(c)), 8, &v)) return KX_RX_BAD_GRID_VALUE;
            if (grid) grid[static_cast<int64_t>(row) * block->nzen + c] = static_cast<float>(scale * v);
        }
    }
}

// Byte count of packed data: positive, and no more than a grid of the
// block's shape can need (6 header bytes, at most 32 bits per value).
bool bytes_fit(int bytes, const AntennaFreq* b) {
    // Without a block, the limit uses ANT_GRID_MAX_CELLS. With a block, its own grid must have
    // cells and sets the limit.
    if (bytes <= 0) return false;
    if (!b) return bytes <= 6 + 4 * ANT_GRID_MAX_CELLS;
    return cells_of(b) > 0 && bytes <= 6 + 4 * cells_of(b);
}

// Four Base64 characters carry three bytes, rounded up, plus extra room. For example, 10 bytes
// give 16 + extra characters.
size_t base64_line_size(int bytes, size_t extra) { return 4 * ((static_cast<size_t>(bytes) + 2) / 3) + extra; }

// Decodes the Base64 line into out (bytes + 8 bytes); the line must give
// exactly bytes bytes.
int decode_packed(const char* line, int bytes, uint8_t* out) {
    // The decoded text must fit in the bytes + 8 buffer and must decode to exactly bytes bytes.
    const size_t len = std::strlen(line);
    if (mirvo::Base64DecodedMaxLength(len) + 1 > static_cast<size_t>(bytes) + 8) return KX_RX_BAD_EXT_BLOCK;
    size_t count = 0;
    if (mirvo::Base64Decode(len, line, &count, out) != 0) return KX_RX_BAD_EXT_BLOCK;
    return count == static_cast<size_t>(bytes) ? 0 : KX_RX_BAD_EXT_BLOCK;
}

// Reads the end line of an extended block (the line after the Base64 line).
int read_ext_end(KX_RX_Antex* h, std::vector<char>& buf, const BlockId& id, std::initializer_list<int> ends,
                 int bad_end) {
    // The end line must carry one of the allowed end labels and the same block id as the start
    // line.
    if (!next_line(h, buf, kLineSize)) return KX_RX_BAD_BLOCK_LINE;
    if (!is_one_of(KX_RX_AntexLabelId(buf.data()), ends)) return bad_end;
    return check_end_id(buf.data(), id);
}

// clang-format off
constexpr std::initializer_list<int> kStdEnds    = {KX_RX_AL_END_FREQ, KX_RX_AL_END_GDV, KX_RX_AL_END_CNV};
constexpr std::initializer_list<int> kStdRmsEnds = {KX_RX_AL_END_FREQ_RMS, KX_RX_AL_END_GDV_RMS, KX_RX_AL_END_CNV_RMS};
constexpr std::initializer_list<int> kExtEnds    = {KX_RX_AL_END_PCV, KX_RX_AL_END_DPCV, KX_RX_AL_END_GDV, KX_RX_AL_END_CNV};
constexpr std::initializer_list<int> kExtRmsEnds = {KX_RX_AL_END_PCV_RMS, KX_RX_AL_END_DPCV_RMS, KX_RX_AL_END_GDV_RMS,
                                                    KX_RX_AL_END_CNV_RMS};
// clang-format on

struct EntryFlags {
    // dazi_seen and zen_seen gate block reading, and until_seen feeds entry_valid.
    bool dazi_seen = false, zen_seen = false, until_seen = false;
};

// Standard block (START OF FREQUENCY, GDV, CNV).
int std_block(KX_RX_Antex* h, std::vector<char>& buf, AntennaRec* rec, const EntryFlags& f, StdKind k) {
    // With no record, the entry is not being kept, so rows are read with the wide skip buffer and
    // checked but not stored. A stored block needs DAZI and ZEN first, since they give its grid
    // shape.
    BlockId id{};
    if (!read_block_id(buf.data(), &id)) return KX_RX_BAD_BLOCK_ID;
    AntennaFreq* b = nullptr;
    size_t size = kSkipLineSize;
    if (rec) {
        if (!f.dazi_seen || !f.zen_seen) return KX_RX_BLOCK_BEFORE_GRID;
        b = new_block(rec, id, k.kind, 0);
        if (!b) return KX_RX_NO_MEMORY;
        if (new_grid(b, &b->values)) return KX_RX_NO_MEMORY;
        // The line buffer is sized from the 8-column width of this grid's rows, plus a margin.
        size = static_cast<size_t>(b->nzen) * 8 + 139;
    }
    int end = 0;
    bool neu_seen = false;
    double neu[3] = {0, 0, 0};
    const int rc = read_rows(h, buf, size, b, b ? b->values : nullptr, k.scale, neu, &neu_seen, &end);
    if (rc) return rc;
    // The offset is kept only when a NORTH / EAST / UP line appeared inside the block.
    if (b && neu_seen) {
        std::memcpy(b->offset, neu, sizeof neu);
        b->has_offset = 1;
    }
    if (!is_one_of(end, kStdEnds)) return KX_RX_BAD_BLOCK_END;
    return check_end_id(buf.data(), id);
}

// First block in list order of the system, frequency, kind and sub-kind.
AntennaFreq* find_block(AntennaRec* rec, const BlockId& id, int kind, int sub_kind) {
    // Returns null when the letter or band is unknown.
    const uint8_t sys = sys_of(id.letter);
    const uint8_t frq = frq_of(sys, id.band);
    if (sys == 255 || frq == 255) return nullptr;
    for (uint16_t i = 0; i < rec->n_blocks; ++i) {
        AntennaFreq* b = rec->blocks[i];
        if (b && b->sys == sys && b->frq == frq && b->kind == kind && b->sub_kind == sub_kind) return b;
    }
    return nullptr;
}

// Standard RMS block (START OF FREQ RMS, GDV RMS, CNV RMS).
int std_rms_block(KX_RX_Antex* h, std::vector<char>& buf, AntennaRec* rec, StdKind k) {
    BlockId id{};
    if (!read_block_id(buf.data(), &id)) return KX_RX_BAD_BLOCK_ID;
    // An RMS block with no matching stored block is read and dropped.
    AntennaFreq* b = rec ? find_block(rec, id, k.kind, 0) : nullptr;
    size_t size = kSkipLineSize;
    if (b) {
        // The RMS grid is made only for a block with values. Otherwise b->rms is passed as it
        // stands to read_rows.
        if (b->values && cells_of(b) > 0 && new_grid(b, &b->rms)) return KX_RX_NO_MEMORY;
        // Room for a row; label lines of small grids still fit whole.
        size = std::max<size_t>(static_cast<size_t>(b->nzen) * 8 + 11, kLineSize);
    }
    int end = 0;
    bool neu_seen = false;
    const int rc = read_rows(h, buf, size, b, b ? b->rms : nullptr, k.scale, nullptr, &neu_seen, &end);
    if (rc) return rc;
    if (!is_one_of(end, kStdRmsEnds)) return KX_RX_BAD_RMS_END;
    return check_end_id(buf.data(), id);
}

// Extended block (START OF PCV, DPCV, GDV, CNV).
int ext_block(KX_RX_Antex* h, std::vector<char>& buf, AntennaRec* rec, const EntryFlags& f, uint8_t kind,
              uint8_t sub_kind) {
    // The offset comes from the start line. has_offset is set when its length exceeds about 1e-5,
    // compared through the squared length against 1e-10.
    ExtStart s{};
    if (!read_ext_start(buf.data(), &s, true)) return KX_RX_BAD_EXT_BLOCK;
    AntennaFreq* b = nullptr;
    if (rec) {
        if (!f.dazi_seen || !f.zen_seen) return KX_RX_BLOCK_BEFORE_GRID;
        b = new_block(rec, s.id, kind, sub_kind);
        if (!b) return KX_RX_NO_MEMORY;
        std::memcpy(b->offset, s.neu, sizeof s.neu);
        b->has_offset = s.neu[0] * s.neu[0] + s.neu[1] * s.neu[1] + s.neu[2] * s.neu[2] > 1e-10;
    }
    // The byte count is checked before anything is allocated or read, so a bad count fails with
    // KX_RX_BAD_EXT_BLOCK.
    if (!bytes_fit(s.bytes, b)) return KX_RX_BAD_EXT_BLOCK;
    if (b) {
        // The 8 spare bytes match the bytes + 8 limit checked in decode_packed.
        b->packed = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(s.bytes) + 8, 1));
        if (!b->packed) return KX_RX_NO_MEMORY;
        b->packed_size = s.bytes;
    }
    // The buffer fits exactly the Base64 text for s.bytes plus 8. If the line is longer, only its
    // first part reaches decode_packed.
    if (!next_line(h, buf, base64_line_size(s.bytes, 8))) return KX_RX_BAD_BLOCK_LINE;
    if (b) {
        if (const int rc = decode_packed(buf.data(), s.bytes, b->packed)) return rc;
        // The decoded bytes are handed to AntennaUnpackPcv for this record and block.
        AntennaUnpackPcv(rec, b);
    }
    return read_ext_end(h, buf, s.id, kExtEnds, KX_RX_BAD_EXT_END);
}

// Extended RMS block (START OF PCV, DPCV, GDV, CNV RMS); kind < 0: matches
// no block (read and dropped).
int ext_rms_block(KX_RX_Antex* h, std::vector<char>& buf, AntennaRec* rec, int kind, int sub_kind) {
    ExtStart s{};
    if (!read_ext_start(buf.data(), &s, false)) return KX_RX_BAD_EXT_BLOCK;
    AntennaFreq* b = rec && kind >= 0 ? find_block(rec, s.id, kind, sub_kind) : nullptr;
    // RMS is attached only to a matching block that already holds values. Otherwise the line is
    // read and dropped.
    if (b && !b->values) b = nullptr;
    if (!bytes_fit(s.bytes, b)) return KX_RX_BAD_EXT_BLOCK;
    if (b) {
        if (new_grid(b, &b->rms)) return KX_RX_NO_MEMORY;
        // Any earlier packed RMS data of the block is replaced.
        std::free(b->packed_rms);
        b->packed_rms_size = 0;
        b->packed_rms = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(s.bytes) + 8, 1));
        if (!b->packed_rms) return KX_RX_NO_MEMORY;
        b->packed_rms_size = s.bytes;
    }
    if (!next_line(h, buf, base64_line_size(s.bytes, 4))) return KX_RX_BAD_BLOCK_LINE;
    if (b) {
        if (const int rc = decode_packed(buf.data(), s.bytes, b->packed_rms)) return rc;
        AntennaUnpackPcv(rec, b);
    }
    return read_ext_end(h, buf, s.id, kExtRmsEnds, KX_RX_BAD_EXT_RMS_END);
}

// Appends an owned copy of at most 60 characters to a comment list.
int append_comment(uint16_t* n, char*** list, const char* text) {
    // The count is capped at UINT16_MAX and each copy at 60 characters. If realloc fails, the copy
    // is freed and the list and count are unchanged.
    if (*n == UINT16_MAX) return KX_RX_NO_MEMORY;
    char* copy = strndup(text, 60);
    if (!copy) return KX_RX_NO_MEMORY;
    auto* grown = static_cast<char**>(std::realloc(*list, (*n + 1u) * sizeof(char*)));
    if (!grown) {
        std::free(copy);
        return KX_RX_NO_MEMORY;
    }
    *list = grown;
    grown[(*n)++] = copy;
    return 0;
}

int append_rec_comment(AntennaRec* rec, const char* line) {
    char text[61];
    cut(line, 0, 60, text);
    return append_comment(&rec->n_comments, &rec->comments, text);
}

// MJD of a VALID FROM / VALID UNTIL line.
int read_valid(const char* line, double* mjd) {
    // Returns the MJD plus the fraction of the day, so 12:00:00 adds 0.5.
    int y, mo, d, hh, mi;
    double s;
    if (const int rc = KX_RX_ReadAntexDate(line, &y, &mo, &d, &hh, &mi, &s)) return rc;
    double day = 0;
    TLWLeapSec_YmdToMjdF(y, mo, d, &day);
    *mjd = day + (hh * 3600 + mi * 60 + s) / 86400.0;
    return 0;
}

// A grid definition value v must lie on a multiple of step.
bool on_step(double v, double step) {
    // v must lie within 0.01 of the nearest multiple of step. |n| of 1e9 or more is rejected so
    // the int cast stays in range. For example, 2.5 with step 5 rounds to n = 1 and misses by 2.5.
    const double n = v / step + 0.5;
    if (!(std::fabs(n) < 1e9)) return false;
    return std::fabs(v - static_cast<int>(n) * step) <= 0.01;
}

// Header lines of a stored entry (step 6); 0 or a code.
int entry_header_line(AntennaRec* rec, int label, const char* line, EntryFlags* f) {
    switch (label) {
        case KX_RX_AL_COMMENT: return append_rec_comment(rec, line);
        // The count is read before any field is copied, so a bad METH line leaves the record
        // unchanged.
        case KX_RX_AL_METH: {
            int n = 0;
            if (KX_RX_ReadIntField(col(line, 40), 6, &n)) return KX_RX_BAD_METH;
            cut(line, 0, 20, rec->method);
            cut(line, 20, 20, rec->agency);
            rec->n_individual = static_cast<uint16_t>(n);
            cut(line, 50, 10, rec->date);
            return 0;
        }
        // DAZI 0 means no azimuth rows. Otherwise dazi must divide 360 to within 0.01 and is
        // stored as the exact 360 / n. For example, 5.005 gives n = 72 and is stored as 5.
        case KX_RX_AL_DAZI: {
            double dazi = 0;
            if (KX_RX_ReadFloatField(col(line, 2), 6, &dazi)) return KX_RX_BAD_DAZI;
            if (dazi < 0) return KX_RX_INVALID_DAZI;
            double h = 0;
            if (dazi > 0) {
                // Also bounds the azimuth rows of the blocks.
                if (360.0 / dazi + 1.5 > KX_RX_MAX_NAZI) return KX_RX_INVALID_DAZI;
                const int n = static_cast<int>(360.0 / dazi + 0.5);
                if (n < 1) return KX_RX_INVALID_DAZI;
                h = 360.0 / n;
                if (std::fabs(dazi - h) > 0.01) return KX_RX_INVALID_DAZI;
            }
            rec->dazi = h;
            f->dazi_seen = true;
            return 0;
        }
        // ZEN must have zen1 below zen2, a positive step, both ends on that step, and a column
        // count within KX_RX_MAX_NZEN.
        case KX_RX_AL_ZEN: {
            double z[3];
            for (int i = 0; i < 3; ++i)
                if (KX_RX_ReadFloatField(col(line, 2 + 6 * static_cast<size_t>(i)), 6, &z[i])) return KX_RX_BAD_ZEN;
            if (z[0] >= z[1] || z[2] <= 0) return KX_RX_INVALID_ZEN;
            if (!on_step(z[0], z[2]) || !on_step(z[1], z[2])) return KX_RX_INVALID_ZEN;
            if ((z[1] - z[0]) / z[2] + 1.5 > KX_RX_MAX_NZEN) return KX_RX_INVALID_ZEN;
            rec->zen1 = z[0];
            rec->zen2 = z[1];
            rec->dzen = z[2];
            f->zen_seen = true;
            return 0;
        }
        case KX_RX_AL_NFRQ: {
            int n = 0;
            if (KX_RX_ReadIntField(line, 6, &n)) return KX_RX_BAD_NFRQ;
            if (n < 0) return KX_RX_NEGATIVE_NFRQ;
            // The count is kept in 8 bits.
            rec->n_frq = static_cast<uint8_t>(n);
            return 0;
        }
        case KX_RX_AL_VALID_FROM: return read_valid(line, &rec->valid_from);
        case KX_RX_AL_VALID_UNTIL: f->until_seen = true; return read_valid(line, &rec->valid_until);
        case KX_RX_AL_SINEX: cut(line, 0, 10, rec->sinex); return 0;
        case KX_RX_AL_PCO_HEIGHT: {
            double v = 0;
            if (KX_RX_ReadFloatField(line, 10, &v)) return KX_RX_BAD_PCO_HEIGHT;
            rec->ref_offset_height = v / 1000.0;
            return 0;
        }
        case KX_RX_AL_NCAL: {
            int n = 0;
            if (KX_RX_ReadIntField(line, 10, &n) || n < 0) return KX_RX_BAD_PCO_HEIGHT;
            rec->n_calibrations = n;
            return 0;
        }
        // Labels not handled here, and unlabelled lines, are ignored.
        default: return 0;
    }
}

// Block lines of an entry by start label; -1 when the label starts no block.
int entry_block(KX_RX_Antex* h, std::vector<char>& buf, AntennaRec* rec, int label, const EntryFlags& f) {
    // The handle's extended flag picks the layout. -1 tells the caller that the label is not a
    // block start. Standard PCV and GDV values are negated by their scale, while their RMS values
    // are not.
    if (!h->extended) {
        switch (label) {
            case KX_RX_AL_START_FREQ: return std_block(h, buf, rec, f, {ANT_KIND_PCV, -0.001});
            case KX_RX_AL_START_GDV: return std_block(h, buf, rec, f, {ANT_KIND_GDV, -0.01});
            case KX_RX_AL_START_CNV: return std_block(h, buf, rec, f, {ANT_KIND_CNV, 1.0});
            case KX_RX_AL_START_FREQ_RMS: return std_rms_block(h, buf, rec, {ANT_KIND_PCV, 0.001});
            case KX_RX_AL_START_GDV_RMS: return std_rms_block(h, buf, rec, {ANT_KIND_GDV, 0.01});
            case KX_RX_AL_START_CNV_RMS: return std_rms_block(h, buf, rec, {ANT_KIND_CNV, 1.0});
            default: return -1;
        }
    }
    switch (label) {
        case KX_RX_AL_START_PCV: return ext_block(h, buf, rec, f, ANT_KIND_PCV, 0);
        case KX_RX_AL_START_DPCV: return ext_block(h, buf, rec, f, ANT_KIND_PCV, ANT_SUB_DPCV);
        case KX_RX_AL_START_GDV: return ext_block(h, buf, rec, f, ANT_KIND_GDV, 0);
        case KX_RX_AL_START_CNV: return ext_block(h, buf, rec, f, ANT_KIND_CNV, 0);
        case KX_RX_AL_START_PCV_RMS: return ext_rms_block(h, buf, rec, ANT_KIND_PCV, 0);
        case KX_RX_AL_START_DPCV_RMS: return ext_rms_block(h, buf, rec, ANT_KIND_PCV, ANT_SUB_DPCV);
        case KX_RX_AL_START_GDV_RMS: return ext_rms_block(h, buf, rec, ANT_KIND_GDV, 0);
        // Extended CNV RMS blocks are always read and dropped.
        case KX_RX_AL_START_CNV_RMS: return ext_rms_block(h, buf, rec, -1, 0);
        default: return -1;
    }
}

// The type and serial patterns decide whether an entry is stored.
bool entry_wanted(const AntennaRec* rec, const char* type_pattern, const char* serial_pattern) {
    // An empty type pattern matches every type. A null serial pattern or "*" matches every serial,
    // while an empty serial pattern matches only an empty serial.
    if (type_pattern && *type_pattern && !KX_RX_WildcardMatch(rec->type, type_pattern)) return false;
    if (!serial_pattern) return true;
    if (!*serial_pattern) return rec->serial[0] == 0;
    if (std::strcmp(serial_pattern, "*") == 0) return true;
    return KX_RX_WildcardMatch(rec->serial, serial_pattern) != 0;
}

// A time above 0.1 must lie within [valid_from, valid_until]. Otherwise a negative time keeps
// every entry, and any other time keeps only entries without VALID UNTIL.
bool entry_valid(const AntennaRec* rec, const EntryFlags& f, double time) {
    if (time > 0.1) return rec->valid_from <= time && time <= rec->valid_until;
    return !f.until_seen || time < -0.0001;
}

}  // namespace

// Compares the text from column 61 with each label, ignoring case. A line of 60 characters or
// fewer gives 0, the same id as DUMMY.
int KX_RX_AntexLabelId(const char* line) {
    if (!line || std::strlen(line) <= 60) return 0;
    for (int id = 0; id < KX_RX_AL_COUNT; ++id)
        if (strcasecmp(line + 60, KX_RX_ANTEX_LABELS[id]) == 0) return id;
    return 0;
}

// The version is stored in tenths, rounded, so 1.4 becomes 14. Columns 9-20 must be blank. The
// system letter is column 21, or a blank for a short line.
int KX_RX_ReadVersionLine(const char* line, int16_t* version, char* system) {
    if (!line) return KX_RX_BAD_VERSION;
    double v = 0;
    if (KX_RX_ReadFloatField(line, 8, &v)) return KX_RX_BAD_VERSION;
    if (!(std::fabs(v) < 3000.0)) return KX_RX_BAD_VERSION;
    const size_t len = std::strlen(line);
    for (size_t i = 8; i < 20 && i < len; ++i)
        if (line[i] != ' ') return KX_RX_BAD_VERSION;
    if (version) *version = static_cast<int16_t>(10.0 * v + 0.5);
    if (system) *system = len > 20 ? line[20] : ' ';
    return 0;
}

// A line shorter than 60 characters is rejected; the outputs are filled only for a longer line.
int KX_RX_ReadPcvTypeLine(const char* line, char* pcv_type, char ref_type[21], char ref_serial[21]) {
    if (!line || std::strlen(line) < 60) return KX_RX_BAD_COMMENT;
    if (pcv_type) *pcv_type = line[0];
    if (ref_type) cut(line, 20, 20, ref_type);
    if (ref_serial) cut(line, 40, 20, ref_serial);
    return 0;
}

// Reads five 6-column integers and then a 13-column second. The outputs are written only when
// every value is in range.
int KX_RX_ReadAntexDate(const char* line, int* year, int* month, int* day, int* hour, int* minute, double* second) {
    if (!line) return KX_RX_BAD_DATE;
    int v[5];
    double s = 0;
    for (int i = 0; i < 5; ++i)
        if (KX_RX_ReadIntField(col(line, 6 * static_cast<size_t>(i)), 6, &v[i])) return KX_RX_BAD_DATE;
    if (KX_RX_ReadFloatField(col(line, 30), 13, &s)) return KX_RX_BAD_DATE;
    if (v[0] < 1978 || v[0] > 3000 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 || v[3] > 23 ||
        v[4] < 0 || v[4] > 59 || !(s >= 0 && s < 61))
        return KX_RX_DATE_RANGE;
    *year = v[0];
    *month = v[1];
    *day = v[2];
    *hour = v[3];
    *minute = v[4];
    *second = s;
    return 0;
}

int KX_RX_AntexAddComment(KX_RX_Antex* h, const char* text) {
    if (!h || !text) return 0;
    return append_comment(&h->n_comments, &h->comments, text);
}

// Matches from the ends of both strings. Trailing '?' each take one character, and a '*' lets the
// next literal run end anywhere. The last literal run is found with rfind; it must end the text
// when there was no star, and it must start the text when it starts the pattern. Both strings are
// then cut back and the loop repeats. For example, "ABC123" against "AB*3" matches "3" at the end,
// then "AB" at the start.
int KX_RX_WildcardMatch(const char* text, const char* pattern) {
    if (!text || !pattern) return 0;
    std::string t(text), p(pattern);
    for (;;) {
        while (!t.empty() && !p.empty() && p.back() == '?') {
            t.pop_back();
            p.pop_back();
        }
        bool star = false;
        while (!t.empty() && !p.empty()) {
            if (p.back() == '*') {
                p.pop_back();
                star = true;
            } else if (p.back() == '?') {
                p.pop_back();
                t.pop_back();
            } else {
                break;
            }
        }
        // When the pattern is used up, it matches only if the text is too, or a star absorbed the
        // rest.
        if (p.empty()) return t.empty() || star ? 1 : 0;
        if (t.empty()) return 0;
        const size_t cut_at = p.find_last_of("*?");
        const size_t r0 = cut_at == std::string::npos ? 0 : cut_at + 1;
        const std::string run = p.substr(r0);
        const size_t pos = t.rfind(run);
        if (pos == std::string::npos) return 0;
        if (!star && pos + run.size() != t.size()) return 0;
        if (r0 == 0) return pos == 0 ? 1 : 0;
        t.resize(pos);
        p.resize(r0);
        // When the text is used up, it matches only if what remains of the pattern is all stars.
        if (t.empty()) return p.find_first_not_of('*') == std::string::npos ? 1 : 0;
    }
}

// Any handle already in the slot is closed first. The new handle stays in the slot even on
// failure, so its error text can be read, and it must still be freed with KX_RX_CloseAntex. A TLW
// ANTEX VERSION first line switches the handle to extended blocks.
int KX_RX_OpenAntex(const char* path, KX_RX_Antex** slot) {
    if (!slot) return KX_RX_NO_MEMORY;
    KX_RX_CloseAntex(slot);
    auto* h = static_cast<KX_RX_Antex*>(std::calloc(1, sizeof(KX_RX_Antex)));
    if (!h) return KX_RX_NO_MEMORY;
    *slot = h;
    h->system = ' ';
    h->pcv_type = ' ';
    if (path) {
        std::strncpy(h->path, path, sizeof h->path - 1);
    }
    h->file = path ? std::fopen(path, "r") : nullptr;
    if (!h->file) return KX_RX_CANNOT_OPEN;
    std::vector<char> buf;
    if (!next_line(h, buf, kLineSize)) {
        copy80(h->error_text, "KX_RX: Invalid First Line!");
        h->error_line_no = 0;
        close_file(h);
        return KX_RX_EMPTY_FILE;
    }
    const int first = KX_RX_AntexLabelId(buf.data());
    if (first != KX_RX_AL_VERSION && first != KX_RX_AL_TLW_VERSION) {
        copy80(h->error_text, "KX_RX: Invalid First Line!");
        h->error_line_no = 1;
        copy80(h->error_line, buf.data());
        close_file(h);
        return KX_RX_BAD_FIRST_LINE;
    }
    if (first == KX_RX_AL_TLW_VERSION) h->extended = 1;
    if (const int rc = KX_RX_ReadVersionLine(buf.data(), &h->version, &h->system)) {
        close_file(h);
        return rc;
    }
    while (next_line(h, buf, kLineSize)) {
        const char* line = buf.data();
        switch (KX_RX_AntexLabelId(line)) {
            case KX_RX_AL_END_OF_HEADER:
                // Records where entries begin, as a byte offset and a line number.
                h->first_antenna_offset = static_cast<int32_t>(std::ftell(h->file));
                h->first_antenna_line = h->line_count;
                return 0;
            case KX_RX_AL_PCV_TYPE:
                if (KX_RX_ReadPcvTypeLine(line, &h->pcv_type, h->ref_type, h->ref_serial)) {
                    copy80(h->error_text, "KX_RX: Invalid PCV_TYPE record!");
                    h->error_line_no = h->line_count;
                    copy80(h->error_line, line);
                    close_file(h);
                    return KX_RX_BAD_PCV_TYPE;
                }
                break;
            case KX_RX_AL_COMMENT: {
                char text[61];
                cut(line, 0, 60, text);
                KX_RX_AntexAddComment(h, text);
                break;
            }
            // Each unlabelled header line overwrites the warning, so only the last one remains.
            case KX_RX_AL_NONE:
                h->warning_code = KX_RX_UNKNOWN_HEADER;
                h->warning_line_no = h->line_count;
                std::snprintf(h->warning_text, sizeof h->warning_text, "Unknown Header in Line %d\n",
                              static_cast<int>(h->line_count));
                copy80(h->warning_line, line);
                break;
            default: break;
        }
    }
    // Reaching the end of the file before END OF HEADER is reported as KX_RX_EOF_IN_ENTRY.
    close_file(h);
    return KX_RX_EOF_IN_ENTRY;
}

// Each pass searches for START OF ANTENNA, reads lines up to END OF ANTENNA, and routes block
// labels to entry_block and all other labels to entry_header_line. A kept entry that fits the time
// is indexed and left in *slot. Entries that are not kept are freed, and the search continues.
int KX_RX_ReadAntexAntenna(KX_RX_Antex* h, AntennaRec** slot, const char* type_pattern, const char* serial_pattern,
                           double time) {
    if (!h || !slot) return KX_RX_NO_MORE_ANTENNA;
    std::vector<char> buf;
    for (;;) {
        // Search for the next entry.
        bool found = false;
        while (next_line(h, buf, kLineSize))
            if (KX_RX_AntexLabelId(buf.data()) == KX_RX_AL_START_ANTENNA) {
                found = true;
                break;
            }
        if (!found) {
            close_file(h);
            // At the end of the file, the result depends on whether the slot still holds a record:
            // KX_RX_EOF_IN_ENTRY if it does, KX_RX_NO_MORE_ANTENNA if not.
            return *slot ? KX_RX_EOF_IN_ENTRY : KX_RX_NO_MORE_ANTENNA;
        }
        if (AntennaRecNew(slot)) return KX_RX_NO_MEMORY;
        AntennaRec* rec = *slot;
        EntryFlags f;
        bool ended = false;
        while (!ended) {
            if (!next_line(h, buf, kLineSize)) {
                close_file(h);
                return *slot ? KX_RX_EOF_IN_ENTRY : KX_RX_NO_MORE_ANTENNA;
            }
            const char* line = buf.data();
            const int label = KX_RX_AntexLabelId(line);
            if (label == KX_RX_AL_END_ANTENNA) {
                ended = true;
                break;
            }
            if (label == KX_RX_AL_TYPE_SERIAL && rec) {
                cut(line, 0, 20, rec->type);
                cut(line, 20, 20, rec->serial);
                cut(line, 40, 10, rec->svn);
                cut(line, 50, 10, rec->cospar);
                // For an unwanted entry the record is freed and rec is nulled. The rest of its
                // lines are still read, so the file stays in step with the next entry.
                if (!entry_wanted(rec, type_pattern, serial_pattern)) {
                    AntennaRecFree(slot);
                    rec = nullptr;
                }
                continue;
            }
            // A positive code is an error and is returned at once. 0 means a block was read, and
            // -1 means the line is a header line.
            const int rc = entry_block(h, buf, rec, label, f);
            if (rc > 0) return rc;
            if (rc == 0) continue;
            if (!rec) continue;
            // A bad header line aborts the read, leaving the record in the slot.
            if (const int hrc = entry_header_line(rec, label, line, &f)) return hrc;
        }
        if (!rec) continue;
        if (entry_valid(rec, f, time)) {
            // AntennaSvSystem picks which of the two index builders runs.
            if (AntennaSvSystem(rec))
                AntennaBuildIndexRc(rec);
            else
                AntennaBuildIndex(rec, 0);
            return 0;
        }
        // An entry outside the requested time is freed, and the search moves on to the next entry.
        AntennaRecFree(slot);
    }
}

// Accepts a null slot or handle. Closes the file, frees every header comment and the handle, and
// nulls the slot.
void KX_RX_CloseAntex(KX_RX_Antex** slot) {
    if (!slot || !*slot) return;
    KX_RX_Antex* h = *slot;
    close_file(h);
    for (int i = static_cast<int>(h->n_comments) - 1; i >= 0; --i) std::free(h->comments[i]);
    std::free(h->comments);
    std::free(h);
    *slot = nullptr;
}
