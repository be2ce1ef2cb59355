// Write-back layer of coalesced files. A ".wbcj" file is one JSON object
// whose "files" array holds {"name", "sz", "data"} per file; other members
// are kept. A stored file that does not have this shape is reported with a
// negative result and treated as unusable, never trusted.
#include "mirvo/mirvo_wbcoalesce.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace mirvo {

// Holds the parsed JSON document that a WBCFile shares through doc_.
struct WBCFileDoc {
    rapidjson::Document doc;
};

namespace {

// The only mode Coalesce accepts.
constexpr uint32_t kCoalesceMode = 100;

// The "files" array, or null when the root has none.
rapidjson::Value* files_of(rapidjson::Document& doc) {
    if (!doc.IsObject()) return nullptr;
    const auto it = doc.FindMember("files");
    if (it == doc.MemberEnd() || !it->value.IsArray()) return nullptr;
    return &it->value;
}

// Element name, or null for an element that is not an object with a string "name".
const rapidjson::Value* name_of(const rapidjson::Value& element) {
    if (!element.IsObject()) return nullptr;
    const auto it = element.FindMember("name");
    if (it == element.MemberEnd() || !it->value.IsString()) return nullptr;
    return &it->value;
}

// Matches by length and bytes, so a name must be equal in full, not just share a prefix.
bool has_name(const rapidjson::Value& element, const std::string& name) {
    const rapidjson::Value* n = name_of(element);
    return n && n->GetStringLength() == name.size() && std::memcmp(n->GetString(), name.data(), name.size()) == 0;
}

// A null name never matches; an empty name matches only an empty prefix, while prefix "cfg"
// matches both "cfg" and "cfg.a".
bool begins_with(const char* name, const std::string& prefix) {
    return name && std::strncmp(name, prefix.c_str(), prefix.size()) == 0 && (*name || prefix.empty());
}

}  // namespace

WBCFile::WBCFile(const std::string& area, const std::string& prefix)
    : area_(area), prefix_(prefix), fileName_(prefix + ".wbcj") {}

WBCFile::~WBCFile() = default;

// Loads the document once. -10 means it is already loaded, and -11 means an earlier read failed,
// which is sticky. A missing base, an unreadable size or an empty stored file returns 0 with no
// document, unless create asks for an empty one.
int WBCFile::InitFromBase(MirvoNVRamCbApi* base, bool create) {
    if (doc_) return -10;
    if (loadFailed_) return -11;
    if (!base) return 0;
    int32_t size = 0;
    // A null buffer of size 0 probes the stored size; -1 is accepted alongside 0 because a
    // too-small buffer still reports the size.
    const int q = base->ReadFile(area_.c_str(), fileName_.c_str(), nullptr, 0, &size);
    if (q != 0 && q != -1) return 0;
    if (size <= 0) {
        if (!create) return 0;
        doc_ = std::make_shared<WBCFileDoc>();
        doc_->doc.SetObject();
        doc_->doc.AddMember("files", rapidjson::Value(rapidjson::kArrayType), doc_->doc.GetAllocator());
        return 0;
    }
    // One extra zero byte ends the text, though the parse is also given the exact size.
    std::vector<char> text(static_cast<size_t>(size) + 1, 0);
    int32_t length = 0;
    const int r = base->ReadFile(area_.c_str(), fileName_.c_str(), text.data(), static_cast<uint32_t>(size), &length);
    // A short or failed read marks the file unusable, so later calls get -11 instead of a retry.
    if (r != 0 || length != size) {
        loadFailed_ = true;
        return -12;
    }
    doc_ = std::make_shared<WBCFileDoc>();
    try {
        doc_->doc.Parse(text.data(), static_cast<size_t>(size));
    } catch (const std::exception&) {
        // After a parse failure doc_ stays set to a null document, so later writes return -26 and
        // no reload is tried.
        doc_->doc.SetNull();
        std::fprintf(stderr, "ERROR: json parser exception on %s\n", fileName_.c_str());
        return -15;
    }
    if (doc_->doc.HasParseError()) {
        doc_->doc.SetNull();
        std::fprintf(stderr, "ERROR: json parser failed on %s\n", fileName_.c_str());
        return -14;
    }
    rapidjson::Value* files = files_of(doc_->doc);
    if (!files) return -36;
    for (const rapidjson::Value& element : files->GetArray()) {
        const rapidjson::Value* n = name_of(element);
        if (!n) {
            std::fputs("ERROR: unnamed in WBCFile InitFromBase()\n", stderr);
            return -16;
        }
        // Names that are empty stay in the array but get no entry; for duplicate names only the
        // first emplace takes effect.
        if (n->GetStringLength() > 0)
            entries_.emplace(std::string(n->GetString(), n->GetStringLength()), std::make_shared<WBCFileEntry>());
    }
    return 0;
}

// Reads one named file out of the document, loading it without create on first use; a name with no
// entry reads as empty, with length 0 and result 0.
int WBCFile::Read(MirvoNVRamCbApi* base, const std::string& name, void* buffer, uint32_t size, int32_t* length) {
    *length = 0;
    if (!doc_) {
        const int r = InitFromBase(base, false);
        if (r != 0) return r;
        if (!doc_) return 0;
    }
    if (!entries_.count(name)) return 0;
    rapidjson::Value* files = files_of(doc_->doc);
    if (!files) return -36;
    for (const rapidjson::Value& element : files->GetArray()) {
        if (!has_name(element, name)) continue;
        const auto data = element.FindMember("data");
        // Missing or non-string data is -38; more than INT32_MAX bytes is also -38.
        if (data == element.MemberEnd() || !data->value.IsString()) return -38;
        if (!data->value.GetString()) return -39;
        const rapidjson::SizeType n = data->value.GetStringLength();
        if (n > static_cast<uint32_t>(INT32_MAX)) return -38;
        *length = static_cast<int32_t>(n);
        if (n > size) return -1;
        if (n > 0) std::memcpy(buffer, data->value.GetString(), n);
        return 0;
    }
    // The entries map listed the name but the array did not hold it.
    std::fputs("ERROR: unexpected !_arr in WBCFile Read()\n", stderr);
    return -37;
}

// Writes or, with length 0, deletes one named file in memory and marks the document dirty; nothing
// reaches the base until CommitWrite.
int WBCFile::Write(MirvoNVRamCbApi* base, const std::string& name, const void* data, uint32_t length) {
    if (!doc_) {
        // An empty document is created only when there is data to store; deleting from a file that
        // does not exist is a no-op.
        const int r = InitFromBase(base, length != 0);
        if (r != 0) return r;
        if (!doc_) {
            if (length == 0) return 0;
            std::fputs("ERROR: unexpected !_doc in WBCFile Write()\n", stderr);
            return -25;
        }
    }
    rapidjson::Value* files = files_of(doc_->doc);
    if (!files) return -26;
    auto& alloc = doc_->doc.GetAllocator();
    rapidjson::Value element(rapidjson::kObjectType);
    // When deleting, the element stays empty and is never used.
    if (length > 0) {
        element.AddMember("name", rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), alloc),
                          alloc);
        element.AddMember("sz", rapidjson::Value(length), alloc);
        element.AddMember(
            "data", rapidjson::Value(static_cast<const char*>(data), static_cast<rapidjson::SizeType>(length), alloc),
            alloc);
    }
    const auto entry = entries_.find(name);
    if (entry != entries_.end()) {
        for (auto it = files->Begin(); it != files->End(); ++it) {
            if (!has_name(*it, name)) continue;
            if (length > 0) {
                *it = element;
            } else {
                // Erase invalidates the iterator, which is why the loop returns straight after.
                files->Erase(it);
                entries_.erase(entry);
            }
            dirty_ = true;
            return 0;
        }
        std::fputs("ERROR: unexpected !_arr in WBCFile Write()\n", stderr);
        return -26;
    }
    // Deleting a name that was never stored succeeds without change.
    if (length == 0) return 0;
    entries_.emplace(name, std::make_shared<WBCFileEntry>());
    files->PushBack(element, alloc);
    dirty_ = true;
    return 0;
}

// Tab-indented JSON of the document, or "{}" when none is loaded.
std::string WBCFile::Serialize() const {
    rapidjson::StringBuffer sb;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
    w.SetIndent('\t', 1);
    if (doc_)
        doc_->doc.Accept(w);
    else
        return "{}";
    return std::string(sb.GetString(), sb.GetSize());
}

// A clean or absent document writes nothing; -97 means there is no base. dirty_ is cleared only on
// success, so a failed write is retried on the next commit or in the destructor.
int WBCFile::CommitWrite(MirvoNVRamCbApi* base) {
    if (!dirty_ || !doc_) return 0;
    if (!base) return -97;
    const std::string text = Serialize();
    const int rc =
        base->WriteFile(area_.c_str(), fileName_.c_str(), text.data(), static_cast<uint32_t>(text.size()), 1);
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: WBCFile Commit-Write failed, rc=%d\n", rc);
        return rc;
    }
    dirty_ = false;
    return 0;
}

WBCoalesceFilesysImpl::WBCoalesceFilesysImpl(MirvoNVRamCbApi* wrapped) : wrapped_(wrapped) {}

// Every coalesced file is committed on destruction; the results are ignored.
WBCoalesceFilesysImpl::~WBCoalesceFilesysImpl() {
    for (auto& [area, files] : areas_)
        for (const auto& f : files) f->CommitWrite(wrapped_);
}

// A null area maps to the "" key, and a missing list is created on demand.
std::list<std::shared_ptr<WBCFile>>& WBCoalesceFilesysImpl::FilesOf(const char* area) {
    return areas_[area ? area : ""];
}

// Registers a prefix for coalescing; a prefix already registered in that area succeeds without
// change. The file is read only on first access.
int WBCoalesceFilesysImpl::Coalesce(const char* area, const char*, uint32_t mode, const char* prefix) {
    if (mode != kCoalesceMode) return -1;
    if (!prefix) return -2;
    auto& files = FilesOf(area);
    for (const auto& f : files)
        if (f->Prefix() == prefix) return 0;
    files.push_back(std::make_shared<WBCFile>(area ? area : "", prefix));
    std::fprintf(stderr, "DBG: will coalesce '%s*' in '%s'\n", prefix, area ? area : "");
    return 0;
}

// Each coalesced file whose prefix matches the name reads it, and the last match's result is
// returned; unmatched names go to the wrapped store, or -97 without one.
int WBCoalesceFilesysImpl::ReadFile(const char* area, const char* name, void* buffer, uint32_t size, int32_t* length) {
    int32_t dummy = 0;
    if (!length) length = &dummy;
    *length = 0;
    bool matched = false;
    int rc = 0;
    for (const auto& f : FilesOf(area)) {
        if (!begins_with(name, f->Prefix())) continue;
        matched = true;
        rc = f->Read(wrapped_, name, buffer, size, length);
    }
    if (matched) return rc;
    return wrapped_ ? wrapped_->ReadFile(area, name, buffer, size, length) : -97;
}

// A nonzero flag commits the coalesced file at once after a successful write, just as the flag is
// passed on for unmatched names.
int WBCoalesceFilesysImpl::WriteFile(const char* area, const char* name, const void* data, uint32_t size,
                                     uint8_t flag) {
    bool matched = false;
    int rc = 0;
    for (const auto& f : FilesOf(area)) {
        if (!begins_with(name, f->Prefix())) continue;
        matched = true;
        rc = f->Write(wrapped_, name, data, size);
        if (rc == 0 && flag) rc = f->CommitWrite(wrapped_);
    }
    if (matched) return rc;
    return wrapped_ ? wrapped_->WriteFile(area, name, data, size, flag) : -97;
}

// The pattern is matched against prefixes the same way as a file name.
int WBCoalesceFilesysImpl::Commit(const char* area, const char* pattern) {
    bool matched = false;
    int rc = 0;
    for (const auto& f : FilesOf(area)) {
        if (!begins_with(pattern, f->Prefix())) continue;
        matched = true;
        rc = f->CommitWrite(wrapped_);
    }
    if (matched) return rc;
    return wrapped_ ? wrapped_->Commit(area, pattern) : -97;
}

}  // namespace mirvo
