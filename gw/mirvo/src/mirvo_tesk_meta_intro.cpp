// Metadata introduction of the TESK decoder: metadata blocks, satellite
// groups, grid and region definitions reach the library handle and the
// generator control only when a correction message needs them, taken from the
// handle, the store's cache or, with "-meta", the store's files, in that
// order. ZM012 messages only fill the cache (and the files).
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "cpplib/run_watch.h"
#include "mirvo/mirvo_copybits.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_ssrgenctl.h"
#include "mirvo/mirvo_tesk_decoder.h"
#include "mirvo/mirvo_tesk_meta_storage.h"
#include "mirvo_tesk_decoder_internal.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_meta.h"
#include "tesk/tesk_owned.h"
#include "tesk/tesk_region.h"
#include "tesk/tesk_stream.h"
#include "tesk/tesk_svgroups.h"
#include "tesk_bits/tesk_bitbuf.h"
#include "tesk_bits/tesk_result.h"

namespace mirvo {

namespace {

using Presence = TeskSsrGenCtl::MetaPresence;

// Metadata tags have one flag each in a tag set of 16.
constexpr int kTagFlags = 16;
// Grid ids run 1..1024; the handle's store indexes current[id - 1].
constexpr int kGridIdMin = 1;
constexpr int kGridIdMax = 1024;

// Result of an id outside the grid store's range.
constexpr int kErrGridId = -78;

// Copies as many bytes as Presence holds; a null tag set gives all flags clear.
Presence presence_of(const uint8_t* tags16) {
    Presence p{};
    if (tags16) std::memcpy(p.data(), tags16, p.size());
    return p;
}

// Kind 11 and any other kind not listed count as absent here.
bool have_kind(const TESK_META* m, int kind, int iod) {
    switch (kind) {
        case 1: return tesk_meta_have_highrate(m, iod);
        case 2: return tesk_meta_have_lowrate(m, iod);
        case 3: return tesk_meta_have_ionogrid(m, iod);
        case 4: return tesk_meta_have_tropogrid(m, iod);
        case 5: return tesk_meta_have_reg_sv_iono(m, iod);
        case 6: return tesk_meta_have_glo_iono(m, iod);
        case 7: return tesk_meta_have_regionaltropo(m, iod);
        case 8: return tesk_meta_have_qix(m, iod);
        case 23: return tesk_meta_have_sv_atc_mode(m, iod);
        default: return false;
    }
}

// Kind 11 is introduced through IntroduceSvGroupsMeta; kinds not accepted here give -10 in
// IntroduceMeta.
bool introducible_kind(int kind) { return (kind >= 1 && kind <= 8) || kind == 23; }

// The antenna mode block (kind 23), which the library's metadata walk does
// not read: bits consumed (the cursor after them in bp, bt) or its code.
int DecodeSvAntennaMode(TESK_HANDLE* h, ZMBxxxBinary& block, int iod, int* bp, int* bt) {
    BITBUF b{};
    int zero = 0;
    // The window starts at byte 0, bit 0 and spans the block's nbits.
    if (bitbuf_attach(block.bytes.data(), &zero, &zero, &b, static_cast<int>(block.nbits)) != 0) return -1;
    const int r = tesk_meta_dataz2sv_atc_mode(h, block.tag, iod, &b);
    // Example: 21 bits decoded gives bp 2, bt 5.
    if (r > 0) {
        *bp = r / 8;
        *bt = r % 8;
    }
    return r;
}

// Bit window over bytes [0, nbits).
int attach(BITBUF* buf, std::vector<uint8_t>& bytes, int startBit, int nbits) {
    // Example: start bit 13 gives byte 1, bit 5.
    const int byte = startBit / 8, bit = startBit % 8;
    return bitbuf_attach(bytes.data(), &byte, &bit, buf, nbits);
}

}  // namespace

// ----------------------------------------------------------- accessors

int TeskDecoder::GetHandleGridIod(int gridId) {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) return -2;
    const TESK_GRID_STORE* store = h->meta->grids;
    if (!store || !store->current) return -3;
    if (gridId < kGridIdMin || gridId > kGridIdMax) return -4;
    const TESK_GRID_DEF* def = store->current[gridId - 1];
    // An empty slot also gives -4, the same as an id outside the range.
    return def ? def->iod : -4;
}

// Returns 0 when the same iod is already held, -10 when another iod is held, and 1 after adding.
// Metadata and the grid store are allocated on first use.
int TeskDecoder::AddGridDefToHandle(const TESK_GRID_DEF* def) {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!def) return TESK_ERR_META_GRID;
    const int held = GetHandleGridIod(def->id);
    if (held >= 0) return held == def->iod ? 0 : -10;
    if (!h->meta) {
        const int rc = tesk_handle_malloc_meta(h);
        if (rc != 0) return rc;
    }
    if (!h->meta->grids) {
        const int rc = tesk_grids_malloc(&h->meta->grids);
        if (rc != 0) return rc;
    }
    const int rc = tesk_grids_add_definition(h->meta->grids, def);
    return rc == 0 ? 1 : rc;
}

int TeskDecoder::GetRegSvIonoMetaRegionId() {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) return -2;
    if (!h->meta->regsviono.slots) return -4;
    const TESK_META_REGSVIONO* rec = h->meta->regsviono.current;
    // -3 when the slots exist but no record is current.
    return rec ? rec->region_id : -3;
}

int TeskDecoder::GetRegTropoMetaRegionId() {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) return -2;
    const TESK_META_TROPO* rec = h->meta->tropo.current;
    if (!h->meta->tropo.slots || !rec) return -4;
    // A current record without a region id gives -3.
    return rec->region_id != 0 ? rec->region_id : -3;
}

// Returns the held iod. When the handle holds another region for this kind, it returns -5 and sets
// heldId to that region's id.
int TeskDecoder::GetHandleRegionIod(int regionId, int kind, int* heldId) {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) return -2;
    const TESK_REGION_DEF* def = h->meta->region;
    if (!def) return -3;
    if (kind != 0 && kind != 1) return -4;
    const TESK_REGION_POLYGON* p = kind == 0 ? def->iono : def->tropo;
    if (!p) return -4;
    if (p->region_id != regionId) {
        if (heldId) *heldId = p->region_id;
        return -5;
    }
    return p->region_iod;
}

// ---------------------------------------------------- handing to the generator

int TeskDecoder::AddMetaToSsrGen(int kind, int iod, const uint8_t* tags16) {
    // Returns -2 without a handle and 0 without a control. Kinds 3, 4, 5 and 7 first ask the
    // control for a version: 0 makes the call return 0 with nothing changed, and the version sets
    // the by-id or per-region switch. Example: tropo grid version 2 turns by-id off, version 3
    // turns it on.
    TESK_HANDLE* h = in_->handle;
    if (!h) return -2;
    if (!ctl_) return 0;
    TeskSsrGenCtl& c = *ctl_;
    const Presence tags = presence_of(tags16);
    const bool dbg = debug_ != 0;

    // A version of 0 means the control cannot use the metadata of the tags.
    auto version = [&](const char* unusable, const char* name) {
        const int v = c.GetTeskMetaVersion(kind, tags);
        if (v == 0)
            std::cerr << "WARNING: " << unusable << " meta-msg ignored unuseable\n";
        else if (dbg)
            std::cerr << "DBG: " << name << " meta version " << v << "\n";
        return v;
    };
    auto init = [](int rc, const char* name) {
        if (rc != 0) std::cerr << "ERROR: " << name << "() failed, rc=" << rc << "\n";
        return rc;
    };
    auto add = [dbg](int rc, const char* name) {
        if (dbg) std::cerr << "DBG: " << name << "(), rc=" << rc << "\n";
        return rc;
    };

    int rc = 0;
    switch (kind) {
        case 1:
            if ((rc = init(c.InitTeskHighrateGroupTypes(h), "InitTeskHighrateGroupTypes")) != 0) return rc;
            return add(c.AddTeskMetaHighrate(h, tags), "AddTeskMetaHighrate");
        case 2:
            if ((rc = init(c.InitTeskLowrateGroupTypes(h, iod), "InitTeskLowrateGroupTypes")) != 0) return rc;
            return add(c.AddTeskMetaLowrate(h, tags), "AddTeskMetaLowrate");
        case 3: {
            const int v = version("TLW_TESK_MSG_ID_IONOGRID", "SV_IONO_GRID");
            if (v == 0) return 0;
            c.SetIonoGridsById(v > 1);
            if ((rc = init(c.InitTeskIonogridGroupTypes(h), "InitTeskIonogridGroupTypes")) != 0) return rc;
            // The grid kinds pass the decoder's stored version for their kind instead of the tag
            // set.
            return add(c.AddTeskMetaIonogrid(h, in_->versions[3]), "AddTeskMetaIonogrid");
        }
        case 4: {
            const int v = version("TLW_TESK_MSG_ID_TROPOGRID", "TROPO_GRID");
            if (v == 0) return 0;
            c.SetTropoGridsById(v > 2);
            if ((rc = init(c.InitTeskTropogridGroupTypes(h), "InitTeskTropogridGroupTypes")) != 0) return rc;
            return add(c.AddTeskMetaTropoGrid(h, in_->versions[4]), "AddTeskMetaTropoGrid");
        }
        case 5: {
            const int v = version("TLW_TESK_MSG_ID_REG_SV_IONO", "REG_SV_IONO");
            if (v == 0) return 0;
            c.SetRegSvIonoPerRegion(v > 2);
            if ((rc = init(c.InitTeskRegSvIonoGroupTypes(h), "InitTeskRegSvIonoGroupTypes")) != 0) return rc;
            return add(c.AddTeskMetaRegSvIono(h, tags), "AddTeskMetaRegSvIono");
        }
        case 6:
            if ((rc = init(c.InitTeskGloIonoGroupTypes(h), "InitTeskGloIonoGroupTypes")) != 0) return rc;
            return add(c.AddTeskMetaGloIono(h, tags), "AddTeskMetaGloIono");
        case 7: {
            const int v = version("TLW_TESK_MSG_ID_REG_TROPO", "REG_TROPO");
            if (v == 0) return 0;
            c.SetRegTropoPerRegion(v > 2);
            if ((rc = init(c.InitTeskRegTropoGroupTypes(h), "InitTeskRegTropoGroupTypes")) != 0) return rc;
            return add(c.AddTeskMetaRegTropo(h, tags), "AddTeskMetaRegTropo");
        }
        case 8: return add(c.AddTeskMetaQix(h, tags), "AddTeskMetaQix");
        case 11: return add(c.AddTeskMetaSatGroups(h, tags), "AddTeskMetaSatGroups");
        case 23: return add(c.AddTeskMetaAtxPcv(h, tags), "AddTeskMetaAtxPcv");
        default: return 0;
    }
}

int TeskDecoder::SsrGenAddTeskMetaTags(int kind, int iod, const uint8_t* tags16) {
    TESK_HANDLE* h = in_->handle;
    if (!h || !h->meta || !ctl_) return -1;
    // Returns 0, with nothing added, when the control does not need this kind.
    if (ctl_->TeskCheckNeedMetaTags(kind) == 0) return 0;
    return AddMetaToSsrGen(kind, iod, tags16);
}

int TeskDecoder::SsrGenAddTeskMetadata(int kind, int iod, int tag) {
    TESK_HANDLE* h = in_->handle;
    if (!h || !h->meta || !ctl_) return -1;
    // The tag set has a flag for tags 0..15 only.
    if (tag < 0 || tag >= kTagFlags) {
        std::fprintf(stderr, "ERROR: SsrGenAddTeskMetadata(%i,%i) tag out of range\n", kind, tag);
        return -1;
    }
    // One flag for the block's tag: tag 3 sets tags[3] only.
    std::array<uint8_t, kTagFlags> tags{};
    tags[static_cast<size_t>(tag)] = 1;
    if (ctl_->TeskCheckNeedMetaTags(kind) == 0) return 0;
    const int r = AddMetaToSsrGen(kind, iod, tags.data());
    if (r != 0) std::fprintf(stderr, "ERROR: SsrGenAddTeskMetadata(%i,%i) failed, rc=%i\n", kind, tag, r);
    return r;
}

// ------------------------------------------------------------ ZM012

int TeskDecoder::DecodeZM012MetadataMsg(int msgNo, const GpsTime* time, BITBUF* buf) {
    (void)time;
    cRunWatch watch("DecodeZM012MetadataMsg");
    // Returns the bits read from the message header up to and including the closing tag-0 block
    // header, or a negative code. Each block's body is cached, and stored to a file when store is
    // set. The cursor is then moved to the body's end, whatever the decoders consumed.
    if (msgNo != 12 || !buf || !buf->data) return -1;
    bitbuf_update_used(buf);
    const int32_t start = buf->used;
    const bool dbg = debug_ != 0;
    const bool store = opts_ && opts_->metaEnabled && !opts_->metaNoWrite && !opts_->metaGeneralOnly && storage_ &&
                       storage_->IsEnabled();

    uint8_t iod = 0;
    int r = tesk_meta_dataz2ZM012_header(&iod, buf);
    if (r != 0 || dbg) std::fprintf(stderr, "DBG: ZM012_header, iod=%i, rc=%i\n", iod, r);
    // Positive library codes are negated, so every failure is negative.
    if (r != 0) return r < 0 ? r : -r;

    for (;;) {
        TESK_BLOCK_HEADER hdr{};
        r = tesk_meta_dataz2block_header(&hdr, buf);
        if (r != 0) break;
        bitbuf_update_used(buf);
        if (hdr.tag == 0) {
            const int result = buf->used - start;
            // The commit runs when a message ends while the running count of kind-2 blocks is 3,
            // 11, 19 and so on. It runs again for each later message in which the count has not
            // moved.
            if (store && in_->lowrateBlockCount % 8 == 3) {
                const int rc = storage_->CommitMetaStore();
                if (rc != 0 || dbg) std::cerr << (rc != 0 ? "ERROR" : "DBG") << " CommitMetaStore, rc=" << rc << "\n";
            }
            return result;
        }
        const int64_t body = buf->used;
        const int64_t end = body + hdr.length;
        // A body reaching past buf->capacity stops the loop with TESK_ERR_META_TAG.
        if (end < 0 || end >= buf->capacity) {
            std::fputs("ERROR: corrupt ZM012, overflow\n", stderr);
            r = TESK_ERR_META_TAG;
            break;
        }
        if (dbg) std::fprintf(stderr, "DBG: rcvd meta message tag %i,%i\n", hdr.kind, hdr.tag);
        if (hdr.kind == 2) ++in_->lowrateBlockCount;

        if (hdr.kind == 11) {
            // The groups are read from a copy of just this block, so the
            // reader cannot run into the blocks after it.
            std::vector<uint8_t> bits((hdr.length + 7) / 8 + 1, 0);
            CopyBits(bits.data(), buf->data, static_cast<uint64_t>(body), hdr.length);
            TESK_SVGROUPS groups{};
            int bp = 0, bt = 0;
            const int g = tesk_meta_dataz2svgroupsX(hdr.tag, iod, bits.data(), (hdr.length + 7) / 8, &bp, &bt, &groups);
            if (g < 0) {
                std::cerr << "ERROR: tesk_meta_dataz2svgroupsX() failed " << g << "\n";
                tesk_svgroups_free_lists(&groups);
            } else if (g != hdr.length) {
                std::fprintf(stderr, "ERROR: tesk_meta_dataz2svgroupsX decoded wrong number of bits %d!=%d\n", g,
                             static_cast<int>(hdr.length));
                tesk_svgroups_free_lists(&groups);
            } else {
                const auto grps = std::make_shared<MirvoTeskSVGrps>(iod, hdr.tag, &groups);
                if (storage_ && storage_->AddSVGroups2Cache(grps) == 1 && dbg)
                    std::fprintf(stderr, "DBG: AddSVGroups2Cache(%i)\n", iod);
            }
        } else if (storage_) {
            const auto block = std::make_shared<ZMBxxxBinary>(hdr.kind, iod, hdr.tag);
            if (storage_->AddZMBxxx2Cache(block, buf->data, static_cast<int32_t>(body), hdr.length) != 0 && dbg)
                std::fprintf(stderr, "DBG: AddZMBxxx2Cache(%i:%i)\n", hdr.kind, hdr.tag);
        }
        if (store) {
            int32_t crc = 0;
            const int s =
                storage_->StoreZMBxxx(hdr.kind, hdr.tag, iod, &crc, buf->data, static_cast<int32_t>(body), hdr.length);
            if (s < 0 || (s == 1 && dbg))
                std::fprintf(stderr, "%s: store ZMB%03i, iod=%i, crc=%04X, len=%i, rc=%i\n", s < 0 ? "WARNING" : "DBG",
                             hdr.kind, iod, static_cast<unsigned>(crc), static_cast<int>(hdr.length), s);
        }
        // Example: end 1003 gives byte 125, bit 3.
        buf->byte_pos = static_cast<int32_t>(end / 8);
        buf->bit_pos = static_cast<int32_t>(end % 8);
        bitbuf_update_used(buf);
    }
    // Reached only when a block header fails to decode or a body overflows.
    std::fprintf(stderr, "ERROR: ZM012 tag decoding failed, rc=%i\n", r);
    return r < 0 ? r : -r;
}

// ------------------------------------------------------- introduction

// Reading from the files needs "-meta" without "-meta_dr" and an enabled store.
static bool may_read_files(const MirvoOpts* o, TeskMetaStorage* s) {
    return o && o->metaEnabled && !o->metaNoRead && s && s->IsEnabled();
}

// Returns 0 when the handle already holds the kind or it was decoded (and handed on), 1 when
// neither cache nor files have it yet, or a negative code. The handle keeps one metadata iod, so a
// block of another iod is refused with -72.
int TeskDecoder::IntroduceMeta(int kind, int iod, bool toGenerator) {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) {
        const int rc = tesk_handle_malloc_meta(h);
        if (rc != 0) return rc;
    }
    if (!h->sv_meta) {
        const int rc = tesk_handle_malloc_sv_meta(h);
        if (rc != 0) return rc;
    }
    if (kind == 11) return IntroduceSvGroupsMeta(iod);
    const int c = tesk_meta_get_iod(h->meta);
    if (c >= 0 && c != iod) {
        std::fprintf(stderr, "ERROR: IntroduceMeta(%i) iod change not allowed %i->%i\n", kind, c, iod);
        return -72;
    }
    if (!introducible_kind(kind)) {
        std::fprintf(stderr, "ERROR: IntroduceMeta(%i) not available\n", kind);
        return -10;
    }
    if (have_kind(h->meta, kind, iod)) return 0;

    std::shared_ptr<ZMBxxxBinary> block;
    if (storage_) storage_->GetZMBxxxFromCache(static_cast<uint32_t>(kind), static_cast<uint32_t>(iod), block);
    // A block read from a file goes into the cache and is fetched back, so both sources are
    // decoded from the cached object.
    if (!block && may_read_files(opts_.get(), storage_.get())) {
        int tag = 0;
        uint32_t crc = 0, nbits = 0;
        std::vector<uint8_t> bytes;
        const int rc = storage_->GetZMBxxx(kind, iod, &tag, &crc, &bytes, &nbits);
        if (rc != 0 || debug_)
            std::fprintf(stderr, "DBG: GetZMBxxx(%i) rc=%i, tag=%i, len=%i, crc16=%04X\n", kind, rc, tag,
                         static_cast<int>(bytes.size()), crc);
        // A failed file read counts as not yet available (1), not as an error.
        if (rc != 0) return 1;
        if (!bytes.empty() && nbits <= bytes.size() * 8) {
            auto fresh = std::make_shared<ZMBxxxBinary>(kind, iod, tag);
            storage_->AddZMBxxx2Cache(fresh, bytes.data(), 0, nbits);
            storage_->GetZMBxxxFromCache(static_cast<uint32_t>(kind), static_cast<uint32_t>(iod), block);
        }
    }
    if (!block) return 1;
    if (block->nbits == 0 || block->bytes.empty()) {
        std::fprintf(stderr, "ERROR: empty meta msg %i from cache\n", kind);
        return -25;
    }

    // The block is decoded in a window of exactly its bits; the handle changes
    // only when it decodes to that length.
    const int size = static_cast<int>(block->bytes.size());
    int bp = 0, bt = 0;
    const int r = kind == 23 ? DecodeSvAntennaMode(h, *block, iod, &bp, &bt)
                             : tesk_meta_decode_block(h, kind, block->tag, iod, static_cast<int>(block->nbits),
                                                      block->bytes.data(), size, &bp, &bt);
    // Success needs exactly nbits consumed, with bp and bt accepted by CheckTeskDecodeResult64
    // against the byte size.
    const bool ok = r == static_cast<int>(block->nbits) && CheckTeskDecodeResult64(0, r, bp, bt, 0, 0, size) == 0;
    if (!ok) {
        std::cerr << "ERROR: tesk_meta_dataz2xxx() failed " << r << "\n";
        return -100;
    }
    // The IOD is selected again only when the handle already had one before this block.
    if (c >= 0) tesk_meta_select_iod(h);
    // With toGenerator false, the metadata stops at the handle.
    return toGenerator ? SsrGenAddTeskMetadata(kind, iod, block->tag) : 0;
}

int TeskDecoder::IntroduceSvGroupsMeta(int iod) {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) return -2;
    // Positive: held; negative: the handle holds another iod (-71); zero: look in the cache, then
    // the files.
    const int m = tesk_meta_have_svgroups(h->meta, iod);
    if (m > 0) return 0;
    if (m < 0) {
        std::fprintf(stderr, "WARNING: LR SV groups IOD change %i !\n", iod);
        return -71;
    }
    std::shared_ptr<MirvoTeskSVGrps> groups;
    if (storage_) storage_->GetSVGroupsFromCache(static_cast<uint32_t>(iod), groups);
    if (!groups && may_read_files(opts_.get(), storage_.get())) {
        int tag = 0;
        uint32_t crc = 0, nbits = 0;
        std::vector<uint8_t> bytes;
        const int rc = storage_->GetZMBxxx(11, iod, &tag, &crc, &bytes, &nbits);
        if (rc != 0 || debug_)
            std::fprintf(stderr, "DBG: GetZMB011() rc=%i, tag=%i, len=%i, crc16=%04X\n", rc, tag,
                         static_cast<int>(bytes.size()), crc);
        if (rc == 0 && !bytes.empty()) {
            TESK_SVGROUPS rec{};
            int bp = 0, bt = 0;
            const int size = static_cast<int>(bytes.size());
            const int g =
                tesk_meta_dataz2svgroupsX(static_cast<uint16_t>(tag), iod, bytes.data(), size, &bp, &bt, &rec);
            // The whole byte count of the file's bits must be consumed, as checked by
            // CheckTeskDecodeResult64.
            if (g < 0 || CheckTeskDecodeResult64(0, g, bp, bt, 0, 0, size) != 0) {
                std::cerr << "ERROR: tesk_meta_dataz2svgroupsX() failed " << g << "\n";
                tesk_svgroups_free_lists(&rec);
            } else {
                groups = std::make_shared<MirvoTeskSVGrps>(iod, tag, &rec);
                storage_->AddSVGroups2Cache(groups);
                if (debug_) std::fprintf(stderr, "DBG: AddSVGroups2Cache(%i)\n", iod);
            }
        }
    }
    if (!groups) return 1;
    const int rc = tesk_meta_import_svgroups(h, groups->groups.get());
    if (debug_) std::fprintf(stderr, "DBG: introduced SvGroupsMeta, iod=%i\n", iod);
    return rc;
}

// Returns 0 when held or introduced, 1 when no definition is available yet, and negative codes for
// a bad id, an IOD change or handle and generator failures. The cache is tried first, then the
// files. A decoded file definition is put into the cache before use.
int TeskDecoder::IntroduceGridDefintion(int gridId, int gridIod) {
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (gridId < kGridIdMin || gridId > kGridIdMax) {
        std::fprintf(stderr, "ERROR: grid id %i outside 1..1024 refused\n", gridId);
        return kErrGridId;
    }
    const int held = GetHandleGridIod(gridId);
    if (held >= 0) {
        if (held == gridIod) return 0;
        std::cerr << "ERROR, BUG: grid " << gridId << " IOD change TODO\n";
        return -79;
    }

    std::shared_ptr<MirvoTeskGrid> grid;
    if (storage_) storage_->GetGridFromCache(static_cast<uint32_t>(gridId), static_cast<uint32_t>(gridIod), grid);
    if (!grid && may_read_files(opts_.get(), storage_.get())) {
        int tag = 0;
        uint32_t crc = 0;
        TeskGridDefParams params;
        std::vector<uint8_t> bytes;
        const int rc = storage_->GetGridDefZDB012(gridId, gridIod, &tag, &params, &crc, &bytes);
        // Printed on every call, not only with debug set.
        std::fprintf(stderr, "DBG: GetGridDefZDB012() rc=%i, tag=%i, len=%i, crc16=%04X\n", rc, tag,
                     static_cast<int>(bytes.size()), crc);
        if (rc == 0 && !bytes.empty()) {
            auto fresh = std::make_shared<MirvoTeskGrid>(gridId, gridIod);
            const TESK_GRID_HEADER header{params.res_rad, params.res_height_m, params.do_height};
            const int size = static_cast<int>(bytes.size());
            int bp = 0, bt = 0, g = 0;
            {
                // The definition is filled while LockDefinition's result is alive; the block scope
                // ends it before the cache sees the grid.
                auto def = fresh->LockDefinition();
                g = tesk_dataz2griddef_ZDB012_body(def.get(), static_cast<uint16_t>(tag), &header, bytes.data(), size,
                                                   &bp, &bt);
            }
            if (g < 0 || CheckTeskDecodeResult64(0, g, bp, bt, 0, 0, size) != 0) {
                std::cerr << "ERROR: tesk_dataz2griddef_ZDB012_body() failed " << g << "\n";
            } else {
                storage_->AddGrid2Cache(fresh, true);
                grid = fresh;
                if (debug_) std::fprintf(stderr, "DBG: AddGrid2Cache(%i:%i)\n", gridId, gridIod);
            }
        }
    }
    if (!grid) {
        if (debug_) std::fprintf(stderr, "DBG: no grid definition for %i:%i yet\n", gridId, gridIod);
        return 1;
    }

    int rc;
    {
        auto def = grid->LockDefinition();
        rc = AddGridDefToHandle(def.get());
    }
    // rc 0 means the handle already held this iod; the generator and selector are still updated
    // below.
    if (rc == 1 && debug_) std::fprintf(stderr, "DBG: added grid def %i:%i to teskHdl\n", gridId, gridIod);
    if (rc < 0) {
        std::fprintf(stderr, "ERROR: failed to add grid def %i:%i to teskHdl, rc=%i\n", gridId, gridIod, rc);
        return -80;
    }
    if (ctl_) {
        rc = ctl_->UpdateSsrGenCtlGrids(h);
        if (rc < 0) {
            std::cerr << "ERROR: UpdateSsrGenCtlGrids(), rc=" << rc << "\n";
            return -81;
        }
        rc = ctl_->AddGridToSelector(grid);
        // A selector refusal is only printed; the call still returns 0.
        if (rc < 0) std::cerr << "ERROR: AddGridInfo4Selector(), rc=" << rc << "\n";
    }
    return 0;
}

// Returns 0 when introduced or already held, 1 when unavailable or its introduction failed, 2 when
// the handle holds another region for this kind, 3 for checkOnly with the rover inside (when
// first), 4 when the rover is outside, 5 without a rover position, and negatives for errors.
int TeskDecoder::IntroduceRegionDefinition(int regionId, int regionIod, int kind, int checkOnly, int first,
                                           double* distance) {
    if (distance) *distance = 0.0;
    TESK_HANDLE* h = in_->handle;
    if (!h) return -1;
    if (!h->meta) return -2;
    if (kind != 0 && kind != 1) return -30;

    int heldId = 0;
    const int held = GetHandleRegionIod(regionId, kind, &heldId);
    // A held id of 0 does not count and falls through to the cache.
    if (held == -5 && heldId > 0) return 2;
    if (held >= 0) {
        if (held == regionIod) return 0;
        std::cerr << "ERROR, BUG: region " << regionId << " IOD change, please reset decoder\n";
        return -59;
    }

    std::shared_ptr<MirvoTeskRegion> region;
    if (storage_)
        storage_->GetRegionFromCache(static_cast<uint32_t>(regionId), static_cast<uint32_t>(regionIod), region);
    if (!region && may_read_files(opts_.get(), storage_.get())) {
        int tag = 0;
        std::shared_ptr<MirvoTeskRegion> read;
        const int rc = storage_->GetRegionDefZM015(regionId, regionIod, &tag, read);
        if (debug_) std::fprintf(stderr, "DBG: GetRegionDefZM015(%d:%d) rc=%i, tag=%i\n", regionId, regionIod, rc, tag);
        if (rc == 0 && read && !read->polygonBits.empty()) {
            const int nbits = static_cast<int>(read->polygonBits.size() * 8);
            BITBUF pb{};
            int p = attach(&pb, read->polygonBits, 0, nbits);
            if (p == 0) {
                auto poly = read->LockDefinition();
                p = tesk_dataz2region_ZM015_polygon(&pb, poly.get());
            }
            // The polygon must end in the last byte of its bits.
            if (p < 0 || (p + 7) / 8 != static_cast<int>(read->polygonBits.size())) {
                std::cerr << "ERROR: tesk_dataz2region_ZM015_polygon() failed " << p << "\n";
            } else {
                storage_->AddRegion2Cache(read, true);
                region = read;
                if (debug_) std::fprintf(stderr, "DBG: AddRegion2Cache(%i:%i)\n", regionId, regionIod);
            }
        }
    }

    bool introduced = false;
    if (region) {
        if (first) {
            GpsTime t;
            RoverPosRecord pos;
            if (!runtime_ || runtime_->GetRoverPosition(&t, &pos) != 0) return 5;
            const double d = region->Distance({pos.lat, pos.lon});
            if (debug_)
                std::fprintf(stderr, "DBG: dist to region #%d is %.1f\n", regionId, d > 0 ? d * kTeskEarthRadius : d);
            // Inside the polygon the distance is not positive.
            if (distance) *distance = d > 0 ? d : -0.1;
            // Outside the polygon, distance gets the positive angle; inside, it gets -0.1.
            if (d > 0) return 4;
        }
        if (checkOnly) return 3;

        introduced = true;
        // The handle's region definition is allocated on first use; both polygon slots live in it.
        int rc = h->meta->region ? 0 : tesk_region_definition_malloc(&h->meta->region);
        if (rc == 0) {
            auto poly = region->LockDefinition();
            rc = tesk_CopyRegionPolygon(kind == 0 ? &h->meta->region->iono : &h->meta->region->tropo, poly.get());
        }
        if (rc != 0) {
            std::fprintf(stderr, "ERROR: tesk_CopyRegionPolygon failed, rc=%d\n", rc);
            introduced = false;
        }
        // Tag 1 carries only the polygon. Tag 2 also carries model bits. Any other tag returns 1,
        // although the polygon has already been copied into the handle.
        if (region->tag == 1) {
            // The polygon alone.
        } else if (region->tag == 2 && h->meta->region) {
            if (kind == 0 && region->ionoMetaLen > 0) {
                if (GetRegSvIonoMetaRegionId() > 0) {
                    std::fputs("ERROR: BUG, have RegSvIono Meta already\n", stderr);
                } else {
                    BITBUF mb{};
                    // The iono model takes the first ionoMetaLen bits of metaBits, and the tropo
                    // model follows it. Example: lengths 40 and 30 put the tropo window at byte 5,
                    // bit 0, 30 bits long.
                    int m = attach(&mb, region->metaBits, 0, static_cast<int>(region->ionoMetaLen));
                    if (m == 0) m = GetMetaRegSvIonoFromZM015(&mb, h->meta);
                    if (m < 0) {
                        std::fprintf(stderr, "ERROR: GetMetaRegSvIonoFromZM015 failed, rc=%d\n", m);
                        introduced = false;
                    } else if (tesk_meta_get_iod(h->meta) >= 0) {
                        // The region's model replaced the slot's record, which
                        // leaves the handle without a current one: select the
                        // IOD again, as an introduced block does.
                        tesk_meta_select_iod(h);
                    }
                }
            } else if (kind == 1 && region->tropoMetaLen > 0 && GetRegTropoMetaRegionId() <= 0) {
                BITBUF mb{};
                int m = attach(&mb, region->metaBits, static_cast<int>(region->ionoMetaLen),
                               static_cast<int>(region->tropoMetaLen));
                if (m == 0) m = GetMetaRegTropoFromZM015(&mb, h);
                if (m < 0) {
                    std::fprintf(stderr, "ERROR: GetMetaRegTropoFromZM015 failed, rc=%d\n", m);
                    introduced = false;
                }
            }
        } else if (region->tag != 2) {
            std::cerr << "WARNING: unsupported ZM015 tag=" << region->tag << "\n";
            introduced = false;
        }
    }
    if (introduced) return 0;
    if (debug_) std::fprintf(stderr, "DBG: no region definition for %i:%i yet\n", regionId, regionIod);
    return 1;
}

// ------------------------------------------------------ persistent store

int TeskDecoder::EnableMetaStorage(const char* prefix) {
    if (!storage_) return -1;
    // A null prefix becomes the empty name; Enable decides whether that is accepted.
    const std::string name = prefix ? prefix : "";
    const int rc = storage_->Enable(name);
    if (rc == 0) std::cerr << "INFO: enabled NVRam meta storage with prefix '" << name << "'\n";
    return rc;
}

int TeskDecoder::EnableNVRamMetaStorage(int providerId, int streamId) {
    char prefix[32];
    // Example: provider 3, stream 7 and neither flag give "P3S7"; with both flags the prefix is
    // "QVX_L_P3S7". snprintf cuts anything beyond the 32-byte buffer.
    std::snprintf(prefix, sizeof prefix, "%s%sP%uS%u", opts_ && opts_->providerFlagA ? "QVX_" : "",
                  in_->lbandInput ? "L_" : "", static_cast<unsigned>(providerId), static_cast<unsigned>(streamId));
    return EnableMetaStorage(prefix);
}

}  // namespace mirvo
