/*
 * Reads and writes typed fields at byte offsets of a site-information block, and lays out, checks
 * and indexes that block. A block holds a sub-record count at OBS_SITE_HDR_COUNT and a directory
 * of 4-byte offsets from OBS_SITE_HDR_DIR. Each sub-record starts with a 6-byte head: type,
 * version and size, each 16 bits. ObsInitSiteBlock builds a fresh block from the OBS_SITE_*
 * tables. ObsIndexSiteBlock checks a block and records one pointer and size per known type, which
 * ObsSiteRec then looks up.
 */
#include "gnss_obsctl/obs_site.h"

#include <cstring>

#include "gnss_base/gnss_obs_epoch.h"

namespace {
template <typename T>
T get_field(const uint8_t* p, size_t off) {
    // memcpy in both directions lets fields sit at any byte offset, with no alignment or aliasing
    // demands, in native byte order.
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
}  // namespace

uint16_t ObsSiteGetU16(const uint8_t* p, size_t off) { return get_field<uint16_t>(p, off); }
uint32_t ObsSiteGetU32(const uint8_t* p, size_t off) { return get_field<uint32_t>(p, off); }
double ObsSiteGetF64(const uint8_t* p, size_t off) { return get_field<double>(p, off); }
float ObsSiteGetF32(const uint8_t* p, size_t off) { return get_field<float>(p, off); }
void ObsSitePutU16(uint8_t* p, size_t off, uint16_t v) { std::memcpy(p + off, &v, sizeof v); }
void ObsSitePutU32(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, sizeof v); }
void ObsSitePutF64(uint8_t* p, size_t off, double v) { std::memcpy(p + off, &v, sizeof v); }

void ObsSitePutName(uint8_t* p, size_t off, size_t size, const char* name) {
    if (size == 0) return;
    std::memset(p + off, 0, size);
    if (!name) return;
    // At most size-1 bytes are copied, so the last byte stays zero; with size 8 and a 10-character
    // name, 7 characters are kept.
    const size_t n = strnlen(name, size - 1);
    std::memcpy(p + off, name, n);
}

void ObsInitSiteBlock(ObsSiteInfo* info) {
    uint8_t* b = info->bytes;
    std::memset(b, 0, sizeof info->bytes);
    for (int i = 0; i < OBS_SITE_REC_COUNT; ++i) {
        uint8_t* r = b + OBS_SITE_OFFSETS[i];
        const uint16_t type = OBS_SITE_TYPES[i];
        ObsSitePutU16(r, 0, type);
        // Position and eccentricity records carry OBS_SITE_POS_VERSION; every other type carries
        // OBS_SITE_REC_VERSION.
        ObsSitePutU16(
            r, 2, (type == OBS_SITE_REFPOS || type == OBS_SITE_ANT_ECC) ? OBS_SITE_POS_VERSION : OBS_SITE_REC_VERSION);
        ObsSitePutU16(r, 4, OBS_SITE_SIZES[i]);
        ObsSitePutU32(b, OBS_SITE_HDR_DIR + 4 * i, OBS_SITE_OFFSETS[i]);
    }
    ObsSitePutU32(b, OBS_SITE_HDR_COUNT, OBS_SITE_REC_COUNT);
}

int ObsSiteTypeIndex(uint16_t type) {
    for (int i = 0; i < OBS_SITE_REC_COUNT; ++i)
        if (OBS_SITE_TYPES[i] == type) return i;
    return -1;
}

int ObsIndexSiteBlock(ObsSiteIndex* idx, uint8_t* block, uint32_t block_size) {
    std::memset(idx->rec, 0, sizeof idx->rec);
    std::memset(idx->rec_size, 0, sizeof idx->rec_size);
    idx->block = block;
    idx->size = 0;
    // Faults in the layout are reported as GNSS_OBS_NO_MEMORY; the index then stays empty with
    // size 0.
    if (!block || block_size < OBS_SITE_HDR_DIR) return GNSS_OBS_NO_MEMORY;
    const uint32_t count = ObsSiteGetU32(block, OBS_SITE_HDR_COUNT);
    // Dividing instead of multiplying count by 4 cannot overflow; with 40 bytes after the
    // directory start, at most 10 entries pass.
    if (count > (block_size - OBS_SITE_HDR_DIR) / 4) return GNSS_OBS_NO_MEMORY;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t off = ObsSiteGetU32(block, OBS_SITE_HDR_DIR + 4 * i);
        // off is checked against block_size first, so block_size - off cannot wrap; each record
        // needs room for its 6-byte head.
        if (off > block_size || block_size - off < 6) return GNSS_OBS_NO_MEMORY;
        const uint16_t size = ObsSiteGetU16(block, off + 4);
        if (size < 6 || size > block_size - off) return GNSS_OBS_NO_MEMORY;
        // total also counts unknown types. ObsSetSiteInfoMsg compares a payload length with it to
        // spot a whole block.
        total += size;
        const int k = ObsSiteTypeIndex(ObsSiteGetU16(block, off));
        // For a duplicate type, the first record in directory order is the one kept.
        if (k >= 0 && !idx->rec[k]) {
            idx->rec[k] = block + off;
            idx->rec_size[k] = size;
        }
    }
    idx->size = total;
    return 0;
}

uint8_t* ObsSiteRec(const ObsSiteIndex* idx, uint16_t type) {
    const int k = ObsSiteTypeIndex(type);
    // Null when idx is null, the type is unknown, or the block has no such record.
    return (idx && k >= 0) ? idx->rec[k] : nullptr;
}
