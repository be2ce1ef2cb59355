// The runtime's storage callbacks: registration, dispatch, the leap-second
// file, the metadata directory, the built-in satellite antenna file and the
// temporary directory.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gnss_base/tlw_leapsec.h"
#include "mirvo/mirvo_builtin.h"
#include "mirvo/mirvo_nvram.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_wbcoalesce.h"
#include "mirvo_runtime_internal.h"

namespace mirvo {

namespace {

// Used wherever the area argument is null or empty, and also as the name of the subdirectory that
// SetMetaDataDir prepares inside the metadata directory.
constexpr const char* kDefaultArea = "mvometa";
constexpr const char* kLeapSecName = "leap-seconds.list";
// Size of the buffer StoreLeapSecFile hands to the export; only the length the export reports is
// written out.
constexpr uint32_t kLeapSecBufSize = 4096;  // the exported table
// The standard list with its comments is about 5 KB; a list beyond this is
// no leap-second list.
constexpr int32_t kLeapSecMaxSize = 64 * 1024;
constexpr const char* kBuiltinSvAtxName = "igs20_sv_only_builtin.atx";

// A null or empty argument falls back to the default, so callbacks never see an empty area or file
// name.
const char* area_or(const char* area) { return area && *area ? area : kDefaultArea; }
const char* name_or(const char* name) { return name && *name ? name : kLeapSecName; }

// Kind 0 selects every entry; any other kind selects only entries registered with it. Wrapper
// entries carry kind 2, so calls with kind 1 go straight to the stores and pass their wrappers by.
bool selected(const MirvoRuntime::NVRamEntry& e, int kind) { return kind == 0 || e.kind == kind; }

// With an empty first part the result is the second part alone, a path relative to the working
// directory.
std::string join_path(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

}  // namespace

// Returns -1 for a null callback, 0 without change for one already in the list, and -98 if its
// version or flags query throws. The new entry goes to the front, so reads and writes try it
// before older ones. A wrapper asked for by flag bit 0 or by the callback's own flags goes in
// front of it again.
int MirvoRuntime::RegisterNVRamCbInterface(int kind, MirvoNVRamCbApi* cb, MirvoNVRamCbApi* wrapped, int flags) {
    if (!cb) return -1;
    NVRamEntry entry{};
    {
        std::lock_guard<std::mutex> g(in_->nvramLock);
        for (const NVRamEntry& e : in_->nvram)
            if (e.cb == cb) return 0;
        int version = 0, cbFlags = 0;
        try {
            version = cb->GetApiVersion();
            cbFlags = cb->GetFlags();
        } catch (...) {
            std::fputs("ERROR: MirvoNVRamCbApi callback failed with exception\n", stderr);
            return -98;
        }
        // The entry is copied out so the startup step below can use it after the lock is released;
        // it keeps the callback's own kind, not the wrapper's.
        entry = NVRamEntry{kind, version, cbFlags, cb, wrapped};
        in_->nvram.push_front(entry);
        ++in_->nvramCount;
        const bool wantsWrapper = (flags & 1) || (cbFlags & MirvoNVRamCbApi::kFlagWrapMe);
        if (wantsWrapper) {
            // The write-back layer, unless a test put another in its place.
            MirvoNVRamCbApi* wrapper =
                in_->wrapperFactory ? in_->wrapperFactory(cb) : new (std::nothrow) WBCoalesceFilesysImpl(cb);
            // If the wrapper cannot be made, the callback stays registered without one and the
            // call still succeeds.
            if (wrapper) {
                int wflags = 0;
                try {
                    wflags = wrapper->GetFlags();
                } catch (...) {
                    // A wrapper whose flags cannot be read is treated as needing commits, so
                    // NVRamCommit still reaches it.
                    wflags = MirvoNVRamCbApi::kFlagCommits;
                }
                in_->nvram.push_front(NVRamEntry{2, 1, wflags, wrapper, cb});
                // From here the wrapper belongs to the runtime: erasing this map entry calls its
                // Release().
                in_->ownedWrappers.emplace(wrapper, NVRamCbPtr(wrapper));
                ++in_->nvramCount;
            }
        }
    }
    // Runs after the lock scope ends, because the leap-second load reads through NVRamRead, which
    // takes nvramLock itself.
    const int r = StartupNVRamFilesys(&entry);
    if (r != 0) std::fprintf(stderr, "WARNING: StartupNVRamFilesys() failed, rc=%d\n", r);
    return 0;
}

// The caller must hold nvramLock (UnregisterNVRamCbInterfaceLocked takes it). Each wrapper of cb
// is removed first, one per pass, then cb itself; -2 means cb is not in the list.
int MirvoRuntime::UnregisterNVRamCbInterface(MirvoNVRamCbApi* cb) {
    for (;;) {
        MirvoNVRamCbApi* wrapper = nullptr;
        for (const NVRamEntry& e : in_->nvram)
            if (e.wrapped == cb && e.cb != cb) wrapper = e.cb;
        if (!wrapper) break;
        UnregisterNVRamCbInterface(wrapper);
    }
    for (auto it = in_->nvram.begin(); it != in_->nvram.end(); ++it) {
        if (it->cb != cb) continue;
        in_->nvram.erase(it);
        --in_->nvramCount;
        // For a callback the runtime did not make this erase finds nothing; for a runtime-made
        // wrapper it ends the object.
        in_->ownedWrappers.erase(cb);  // releases a wrapper of the runtime
        return 0;
    }
    std::fputs("WARNING: UnregisterNVRamCbInterface() invalid arg\n", stderr);
    return -2;
}

int MirvoRuntime::UnregisterNVRamCbInterfaceLocked(MirvoNVRamCbApi* cb) {
    if (!cb) return -1;
    std::lock_guard<std::mutex> g(in_->nvramLock);
    return UnregisterNVRamCbInterface(cb);
}

int MirvoRuntime::CountNVRamCbs(int kind) {
    std::lock_guard<std::mutex> g(in_->nvramLock);
    int n = 0;
    for (const NVRamEntry& e : in_->nvram)
        if (selected(e, kind)) ++n;
    return n;
}

void MirvoRuntime::SetNVRamWrapperFactory(NVRamWrapperFactory factory) {
    std::lock_guard<std::mutex> g(in_->nvramLock);
    in_->wrapperFactory = factory;
}

// Entries are tried newest first; the first that answers 0 or -1 with a positive length wins. A
// size of 0 asks only for the length, and a one-byte scratch buffer is passed so no callback gets
// a null buffer. With no entries the result is 0; when none gives data it is the last callback's
// code.
int MirvoRuntime::NVRamRead(int kind, const char* area, const char* name, void* buffer, uint32_t size,
                            int32_t* length) {
    int32_t dummy = 0;
    if (!length) length = &dummy;
    *length = 0;
    std::lock_guard<std::mutex> g(in_->nvramLock);
    if (in_->nvram.empty()) return 0;
    uint8_t scratch = 0;
    if (size == 0) buffer = &scratch;
    int r = 0;
    for (const NVRamEntry& e : in_->nvram) {
        if (!selected(e, kind)) continue;
        r = e.cb->ReadFile(area, name, buffer, size, length);
        if ((r == 0 || r == -1) && *length > 0) return r;
        *length = 0;
    }
    return r;
}

// Stops at the first entry that stores the data; -99 when no entry is selected, otherwise the last
// entry's error.
int MirvoRuntime::NVRamWrite(int kind, const char* area, const char* name, const void* data, uint32_t size,
                             uint8_t flag) {
    std::lock_guard<std::mutex> g(in_->nvramLock);
    int r = -99;
    for (const NVRamEntry& e : in_->nvram) {
        if (!selected(e, kind)) continue;
        r = e.cb->WriteFile(area, name, data, size, flag);
        if (r == 0) return 0;
    }
    return r;
}

// Only entries whose flags include kFlagCommits are asked, and all of them are asked even after
// one fails; the last nonzero code is returned.
int MirvoRuntime::NVRamCommit(int kind, const char* area, const char* pattern) {
    std::lock_guard<std::mutex> g(in_->nvramLock);
    int result = 0;
    for (const NVRamEntry& e : in_->nvram) {
        if (!selected(e, kind) || !(e.flags & MirvoNVRamCbApi::kFlagCommits)) continue;
        const int r = e.cb->Commit(area, pattern);
        if (r != 0) result = r;
    }
    return result;
}

int MirvoRuntime::NVRamCoalesce(int kind, const char* area, const char* text, uint32_t mode, const char* prefix) {
    std::lock_guard<std::mutex> g(in_->nvramLock);
    int result = 0;
    for (const NVRamEntry& e : in_->nvram) {
        if (!selected(e, kind)) continue;
        const int r = e.cb->Coalesce(area, text, mode, prefix);
        // -1 from a callback does not count as a failure here.
        if (r != 0 && r != -1) result = r;
    }
    return result;
}

// Always 0: a leap-second file that is missing or bad does not stop registration.
int MirvoRuntime::StartupNVRamFilesys(const NVRamEntry* entry) {
    LoadLeapSecFile(entry, nullptr, nullptr);
    return 0;
}

// The first read asks only for the size, the second fills a buffer of exactly that size. Without
// an entry, kind 0 reads through every callback.
int MirvoRuntime::LoadLeapSecFile(const NVRamEntry* entry, const char* area, const char* name) {
    const int kind = entry ? entry->kind : 0;
    // Its size first, then the whole file.
    int32_t length = 0;
    int r = NVRamRead(kind, area_or(area), name_or(name), nullptr, 0, &length);
    // No stored file (length 0) is not an error.
    if ((r == 0 || r == -1) && length < 1) return 0;
    if (r != 0 && r != -1) return r;
    // For example a stored file of 70000 bytes exceeds 65536 and is refused with -1 without being
    // read.
    if (length > kLeapSecMaxSize) {
        std::fprintf(stderr, "ERROR: leapsec file too large (%d bytes, at most %d), not read\n", length,
                     kLeapSecMaxSize);
        return -1;
    }
    std::vector<char> buf(static_cast<size_t>(length), 0);
    const uint32_t size = static_cast<uint32_t>(length);
    r = NVRamRead(kind, area_or(area), name_or(name), buf.data(), size, &length);
    // The file may have been emptied between the two reads.
    if (r == 0 && length < 1) return 0;
    if (r == 0) {
        // 0 means the table was updated, 1 that it was not newer, any other value is an error
        // passed back to the caller.
        const int u = TLWLeapSec_UpdateFromLsList(buf.data(), static_cast<size_t>(length));
        if (u == 0) {
            std::fputs("DBG: updated leapsecs from file\n", stderr);
            ReloadLeapSecExpiry();
            return 0;
        }
        if (u == 1) {
            // The stored list is not newer than the table in use: nothing to do.
            std::fputs("DBG: leapsecs from file not newer than table in use\n", stderr);
            return 0;
        }
        std::fprintf(stderr, "ERROR: TLWLeapSec_UpdateFromLsList(), rc=%i\n", u);
        return u;
    }
    // -1 with a length means the file grew between the two reads beyond the buffer.
    if (r == -1 && length > 0) std::fputs("ERROR: small buffer, cannot read leapsec file\n", stderr);
    return r;
}

int MirvoRuntime::StoreLeapSecFile(const char* area, const char* name, int flag) {
    std::vector<char> buf(kLeapSecBufSize, 0);
    size_t length = 0;
    const int e = TLWLeapSec_ExportLsList(buf.data(), kLeapSecBufSize, &length);
    if (e != 0) {
        std::fprintf(stderr, "ERROR: TLWLeapSec_ExportLsList() failed, rc=%i\n", e);
        return e;
    }
    const char* n = name_or(name);
    const int w =
        NVRamWrite(1, area_or(area), n, buf.data(), static_cast<uint32_t>(length), static_cast<uint8_t>(flag & 0xFF));
    std::fprintf(stderr, "DBG: writing file '%s', rc=%d\n", n, w);
    return w;
}

int MirvoRuntime::ClearFile(const char* area, const char* name) {
    static const char empty = 0;
    const char* n = name_or(name);
    // A zero-length write with flag 1 to kind-1 entries; a null name clears the leap-second file.
    const int w = NVRamWrite(1, area_or(area), n, &empty, 0, 1);
    std::fprintf(stderr, "DBG: cleared file '%s', rc=%d\n", n, w);
    return w;
}

// Works once: after a store has been set, later calls return 0 and the new directory is ignored.
// Returns -10 if the private directory cannot be made, -11 if the store rejects the path, -9999 if
// the store cannot be allocated.
int MirvoRuntime::SetMetaDataDir(const char* dir, int coalesce) {
    if (in_->metaStore) return 0;
    const std::string d = dir ? dir : "";
    std::fprintf(stderr, "DBG: will store/retrieve TESK metadata into/from directory: %s\n", d.c_str());
    // The result for the area subdirectory is not checked; only the private directory decides
    // whether the store is disabled.
    mkpath(join_path(d, std::string(kDefaultArea) + "/dummy.123"));
    const int m = mkpath(join_path(d, ".mvoprivate/dummy.123"));
    // Writes a killed process left unfinished.
    RemoveNVRamTemporaries(join_path(d, kDefaultArea));
    // An empty directory means the working directory.
    RemoveNVRamTemporaries(d.empty() ? "." : d);
    if (m != 0) {
        std::fprintf(stderr, "ERROR: mkpath() failed! rc=%d, Metadata store disabled!\n", m);
        return -10;
    }
    std::shared_ptr<MirvoNVRamFilesysImpl> store;
    try {
        store = std::make_shared<MirvoNVRamFilesysImpl>();
    } catch (const std::bad_alloc&) {
        return -9999;
    }
    const int p = store->SetPath(d.c_str());
    if (p != 0) {
        std::fprintf(stderr, "ERROR: nvram->SetPath() failed! rc=%d, Metadata store disabled!\n", p);
        return -11;
    }
    // Registered as kind 1; coalesce is passed as the flags, so its bit 0 asks for the write-back
    // wrapper.
    const int r = RegisterNVRamCbInterface(1, store.get(), nullptr, coalesce);
    if (r != 0) {
        std::fprintf(stderr, "ERROR: RegisterNVRamCbInterface() failed! rc=%d\n", r);
        return r;
    }
    // Kept only after registration succeeds; this shared pointer keeps the store alive while its
    // raw pointer is in the callback list.
    in_->metaStore = store;
    return 0;
}

// Not locked; GetBuiltinSvAtxFile reads tmpDir before it takes builtinLock.
void MirvoRuntime::SetTmpPath(const std::string& dir) { in_->tmpDir = dir; }

void MirvoRuntime::SetBuiltinFiles(std::unique_ptr<BuiltinFiles> files) {
    std::lock_guard<std::mutex> g(in_->builtinLock);
    // Accepted only before the first extraction attempt; null or later sets are ignored.
    if (files && in_->builtinState == 0) in_->builtin = std::move(files);
}

// Extracts at most once. After success it returns the cached path, after a failure the cached
// negative code. It returns 0 with an empty path when no temporary directory is set or no built-in
// file exists.
int MirvoRuntime::GetBuiltinSvAtxFile(std::string* out, bool /*unused*/) {
    std::string dummy;
    if (!out) out = &dummy;
    out->clear();
    if (in_->tmpDir.empty()) return 0;
    std::lock_guard<std::mutex> g(in_->builtinLock);
    if (in_->builtinState < 0) return -1;
    if (in_->builtinState == 1) {
        *out = in_->builtinPath;
        return 0;
    }
    if (!in_->builtin || !in_->builtin->HasSvAtx()) return 0;  // nothing built in
    // A directory of our own, so that no other user of the temporary
    // directory can place or swap the file.
    std::string tmpl = in_->tmpDir + "/mirvo-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        // EACCES gives -20, any other failure -30; the code is kept so later calls fail the same
        // way without retrying.
        const int x = errno == EACCES ? -20 : -30;
        std::fprintf(stderr, "ERROR: cannot create private directory in '%s': %s\n", in_->tmpDir.c_str(),
                     std::strerror(errno));
        in_->builtinState = x;
        return x;
    }
    const std::string dir = name.data();
    const std::string path = dir + "/" + kBuiltinSvAtxName;
    const int x = in_->builtin->Extract(path, true);
    if (x != 0) {
        rmdir(dir.c_str());
        // A positive extraction code is returned this once, but stored as -1 so the state stays
        // negative.
        in_->builtinState = x < 0 ? x : -1;
        return x;
    }
    in_->builtinState = 1;
    in_->builtinPath = path;
    in_->builtinDir = dir;
    *out = path;
    return 0;
}

// Removes the file only after a successful extraction, and the directory whenever one was made;
// builtinLock is not taken.
void MirvoRuntime::RemoveBuiltinExtraction() {
    if (in_->builtinState == 1) unlink(in_->builtinPath.c_str());
    if (!in_->builtinDir.empty()) rmdir(in_->builtinDir.c_str());
}

}  // namespace mirvo
