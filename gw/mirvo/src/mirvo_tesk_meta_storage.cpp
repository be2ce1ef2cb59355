/*
 * Caches grids, regions, SV group sets and ZMBxxx bit blocks by a numeric key, keeps per-name file
 * states, and drives the persistent metadata store through the runtime's NVRam callbacks. Enable
 * must come first: it fixes the file-name prefix and, when coalescing is requested and a callback
 * of that kind exists, registers the "Z" and "LRU" prefixes for coalescing. CommitMetaStore then
 * commits both file groups, and the destructor repeats that commit for the coalescing kind. The
 * Add methods store an object only when its key is absent, returning 1 on insert and 0 otherwise.
 * The Get methods clear their output first, so a miss yields an empty pointer.
 */
#include "mirvo/mirvo_tesk_meta_storage.h"

#include <iostream>

#include "mirvo/mirvo_copybits.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "tesk/tesk_svgroups.h"

namespace mirvo {

namespace {

// Storage kind of the coalescing callbacks and the mode that asks them to
// keep the files of a name prefix together.
constexpr int kCoalesceKind = 2;
constexpr uint32_t kCoalesceMode = 100;

// Cache keys, unsigned 32-bit: id x 1000 + IOD.
uint32_t cache_key(uint32_t id, uint32_t iod) { return id * 1000u + iod; }

template <typename T>
int insert_once(std::map<uint32_t, std::shared_ptr<T>>& cache, uint32_t key, const std::shared_ptr<T>& obj) {
    // emplace never replaces an existing entry; the first object stored under a key stays.
    return cache.emplace(key, obj).second ? 1 : 0;
}

template <typename T>
void lookup(const std::map<uint32_t, std::shared_ptr<T>>& cache, uint32_t key, std::shared_ptr<T>& out) {
    // Resetting first means a miss leaves out empty even if it held an object before the call.
    out.reset();
    const auto it = cache.find(key);
    if (it != cache.end()) out = it->second;
}

}  // namespace

// Struct assignment copies src's fields into a fresh object owned here; with a null src the
// value-initialized struct is kept.
MirvoTeskSVGrps::MirvoTeskSVGrps(int32_t iod_, int32_t tag_, TESK_SVGROUPS* src)
    : iod(iod_), tag(tag_), groups(std::make_unique<TESK_SVGROUPS>()) {
    if (src) *groups = *src;
}

// Frees the lists held by the owned copy before unique_ptr releases the struct itself.
MirvoTeskSVGrps::~MirvoTeskSVGrps() { tesk_svgroups_free_lists(groups.get()); }

TeskMetaStorage::TeskMetaStorage(const std::shared_ptr<MirvoRuntime>& runtime, const MirvoOpts* opts)
    : opts_(opts), runtime_(runtime), area_(DefaultArea()) {}

TeskMetaStorage::~TeskMetaStorage() {
    // Coalesced writes after the decoder's last commit would be lost at an
    // orderly stop.
    if (enabled_ && kind_ == kCoalesceKind) CommitMetaStore();
}

const char* TeskMetaStorage::DefaultArea() { return "mvometa"; }

bool TeskMetaStorage::IsEnabled() { return enabled_ != 0; }

int TeskMetaStorage::Enable(const std::string& name) {
    // A second call leaves the existing prefix, name and coalescing setup unchanged.
    if (enabled_) return -10;
    // Stream-specific names are the default; no option clears the flag.
    const bool streamNames = !opts_ || opts_->metaFlagB;
    if (streamNames) {
        if (name.empty()) return -11;
        if (!TeskMetaStorageNameOk(name)) {
            std::cerr << "ERROR: metadata store name '" << name
                      << "' refused (\"/\", control character, leading \".\" or too long for file names)\n";
            return -11;
        }
        // For example, name "rov1" gives prefix "rov1_", so the files are "rov1_Z…" and
        // "rov1_LRU…".
        prefix_ = name + "_";
    } else {
        // With no prefix the commit patterns become plain "Z*" and "LRU*".
        prefix_.clear();
    }
    // If any part of this test fails, kind_ keeps the value it already had.
    if (opts_ && opts_->metaCoalesce && runtime_ && runtime_->CountNVRamCbs(kCoalesceKind) >= 1) {
        kind_ = kCoalesceKind;
        runtime_->NVRamCoalesce(kCoalesceKind, area_.c_str(), nullptr, kCoalesceMode, (prefix_ + "Z").c_str());
        runtime_->NVRamCoalesce(kCoalesceKind, area_.c_str(), nullptr, kCoalesceMode, (prefix_ + "LRU").c_str());
    }
    // Name and flag are set only after every check passes, so a refused name leaves the store
    // disabled and Enable can be called again.
    name_ = name;
    enabled_ = 1;
    return 0;
}

int TeskMetaStorage::CommitMetaStore() {
    // Returns -3 when the store is not enabled, there is no runtime, or no callback of the current
    // kind is registered.
    if (!enabled_ || !runtime_ || runtime_->CountNVRamCbs(kind_) == 0) return -3;
    // A failed commit is only logged; the loop still tries the second group and the method returns
    // 0.
    for (const char* group : {"Z*", "LRU*"}) {
        const std::string pattern = prefix_ + group;
        const int rc = runtime_->NVRamCommit(kind_, area_.c_str(), pattern.c_str());
        if (rc != 0 || debug_ != 0) std::cerr << "DBG: comitting files '" << pattern << "', rc=" << rc << "\n";
    }
    return 0;
}

int TeskMetaStorage::AddGrid2Cache(const std::shared_ptr<MirvoTeskGrid>& grid, bool rebuild) {
    if (!grid) return 0;
    const uint32_t key = cache_key(grid->id, grid->iod);
    // Checking before the rebuild means a grid with an already cached key is neither rebuilt nor
    // stored.
    if (grids_.count(key)) return 0;
    if (rebuild) grid->RebuildPoints(debug_ != 0);
    return insert_once(grids_, key, grid);
}

void TeskMetaStorage::GetGridFromCache(uint32_t gridId, uint32_t iod, std::shared_ptr<MirvoTeskGrid>& out) {
    lookup(grids_, cache_key(gridId, iod), out);
}

int TeskMetaStorage::AddRegion2Cache(const std::shared_ptr<MirvoTeskRegion>& region, bool rebuild) {
    if (!region) return 0;
    const uint32_t key = cache_key(region->id, region->iod);
    if (regions_.count(key)) return 0;
    if (rebuild) region->RebuildPolygon(debug_ != 0);
    return insert_once(regions_, key, region);
}

void TeskMetaStorage::GetRegionFromCache(uint32_t regionId, uint32_t iod, std::shared_ptr<MirvoTeskRegion>& out) {
    lookup(regions_, cache_key(regionId, iod), out);
}

int TeskMetaStorage::AddSVGroups2Cache(const std::shared_ptr<MirvoTeskSVGrps>& groups) {
    if (!groups) return 0;
    // The key is the IOD alone; a negative iod converts to a large unsigned value.
    return insert_once(svGroups_, static_cast<uint32_t>(groups->iod), groups);
}

void TeskMetaStorage::GetSVGroupsFromCache(uint32_t iod, std::shared_ptr<MirvoTeskSVGrps>& out) {
    lookup(svGroups_, iod, out);
}

int TeskMetaStorage::AddZMBxxx2Cache(const std::shared_ptr<ZMBxxxBinary>& block, const uint8_t* bytes, int32_t offset,
                                     uint32_t nbits) {
    if (!block) return 0;
    const uint32_t key = cache_key(static_cast<uint32_t>(block->type), static_cast<uint32_t>(block->iod));
    // The key is type x 1000 + IOD, so the same type with a different IOD gets its own entry.
    if (blocks_.count(key)) return 0;
    // A block whose bits cannot be there is not cached half-filled.
    if (nbits != 0 && (!bytes || offset < 0)) return 0;
    // Rounds up to whole bytes: 13 bits need (13 + 7) / 8 = 2 zeroed bytes.
    block->bytes.assign((static_cast<size_t>(nbits) + 7) / 8, 0);
    block->nbits = nbits;
    if (nbits != 0) CopyBits(block->bytes.data(), bytes, static_cast<uint64_t>(offset), nbits);
    return insert_once(blocks_, key, block);
}

void TeskMetaStorage::GetZMBxxxFromCache(uint32_t type, uint32_t iod, std::shared_ptr<ZMBxxxBinary>& out) {
    lookup(blocks_, cache_key(type, iod), out);
}

int TeskMetaStorage::SetFileState(const std::string& name, const TeskMetaFileState& state, bool overwrite) {
    // Returns 1 when the state was newly stored or overwritten, and 0 when an existing state was
    // kept.
    const auto [it, inserted] = fileStates_.emplace(name, state);
    if (inserted) return 1;
    if (!overwrite) return 0;
    it->second = state;
    return 1;
}

int TeskMetaStorage::GetFileState(const std::string& name, TeskMetaFileState* out) {
    const auto it = fileStates_.find(name);
    // A null out makes this a plain existence check: 0 if present, -10 if not.
    if (it == fileStates_.end()) return -10;
    if (out) *out = it->second;
    return 0;
}

void TeskMetaStorage::SetDebugLevel(int32_t level) { debug_ = level; }

}  // namespace mirvo
