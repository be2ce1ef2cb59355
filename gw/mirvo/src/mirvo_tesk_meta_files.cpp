// Files of the TESK metadata store: the generic layer (file names, reading
// and parsing a file, deciding whether a file must be written, writing it,
// decoding "obj") and the three file formats (metadata blocks, grid
// definitions, region definitions). Every file is one compact JSON object
// with "type" and "crc"; the item's message bits are kept as base64.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <iostream>
#include <limits>

#include "cpplib/base64.h"
#include "mirvo/mirvo_copybits.h"
#include "mirvo/mirvo_runtime.h"
#include "mirvo/mirvo_tesk_meta_storage.h"
#include "rtcm3/rcvr_in.h"

namespace mirvo {

namespace {

// Size of the first read; ReadJsonFile reads again with the reported length when a file is longer,
// up to kTeskMetaMaxFile.
constexpr uint32_t kReadBufSize = 2048;
// Block names serve both in file names and as the "type" value that the getters compare against.
constexpr const char* kGridBlock = "ZDB012";
constexpr const char* kRegionBlock = "ZM015";
// Longest block name and two ints at their widest: "%s%s_%i_%i.tesk".
constexpr size_t kLongestSuffix = 6 + 1 + 11 + 1 + 11 + 5;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Example: prefix "X_", block "ZDB012", id 7, iod 3 gives "X_ZDB012_7_3.tesk". The ZMB files
// always use id 0.
std::string file_name(const std::string& prefix, const char* block, int id, int iod) {
    return prefix + block + "_" + std::to_string(id) + "_" + std::to_string(iod) + ".tesk";
}

// A null holder gives null, and ReadJsonFile then parses into a local document.
rapidjson::Document* doc_of(JsonDocument* holder) {
    return holder ? static_cast<rapidjson::Document*>(holder->doc) : nullptr;
}

// Fails for a missing key or a value that rapidjson does not hold as an int (a double, or an
// integer outside int range); out is untouched then.
bool get_int(const rapidjson::Value& obj, const char* key, int* out) {
    const auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || !it->value.IsInt()) return false;
    *out = it->value.GetInt();
    return true;
}

// IsUint rejects negative values, so a negative "crc" counts as a missing one.
bool get_uint(const rapidjson::Value& obj, const char* key, uint32_t* out) {
    const auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || !it->value.IsUint()) return false;
    *out = it->value.GetUint();
    return true;
}

// Accepts integers as well as doubles.
bool get_double(const rapidjson::Value& obj, const char* key, double* out) {
    const auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || !it->value.IsNumber()) return false;
    *out = it->value.GetDouble();
    return true;
}

const rapidjson::Value* get_string(const rapidjson::Value& obj, const char* key) {
    const auto it = obj.FindMember(key);
    if (it == obj.MemberEnd() || !it->value.IsString()) return nullptr;
    return &it->value;
}

void key(JsonWriter& w, const char* k) { w.Key(k); }

void text_value(JsonWriter& w, const char* text, size_t len) {
    // For an empty vector the data pointer may be null, so a literal empty string is passed
    // instead.
    w.String(len ? text : "", static_cast<rapidjson::SizeType>(len));
}

std::string base64_of(const std::vector<uint8_t>& bytes) {
    // One spare byte beyond the encoded length; the string is cut to the count Base64Encode
    // reports.
    std::string text(Base64EncodedLength(bytes.size()) + 1, '\0');
    size_t n = 0;
    Base64Encode(bytes.size(), bytes.data(), &n, text.data());
    text.resize(n);
    return text;
}

// Decodes base64 text into out; false (out empty) for text that is not base64.
bool decode_base64(const char* text, size_t len, std::vector<uint8_t>* out) {
    // Four characters carry three bytes, plus three bytes of slack. Example: 8 characters get 6 +
    // 3 = 9 bytes, and the vector is then cut to the decoded count.
    out->assign(len * 6 / 8 + 3, 0);
    size_t n = 0;
    if (Base64Decode(len, text, &n, out->data()) != 0) {
        out->clear();
        return false;
    }
    out->resize(n);
    return true;
}

// Same code as a file without "type" or "crc" in ReadJsonFile.
int json_failed(const std::string& name) {
    std::cerr << "ERROR: json parser failed on " << name << "\n";
    return -30;
}

}  // namespace

// Only these kinds have files; any other gives null, and StoreZMBxxx and GetZMBxxx then return -1.
const char* ZMBxxxName(int type) {
    switch (type) {
        case 1: return "ZMB001";
        case 2: return "ZMB002";
        case 3: return "ZMB003";
        case 4: return "ZMB004";
        case 5: return "ZMB005";
        case 6: return "ZMB006";
        case 7: return "ZMB007";
        case 8: return "ZMB008";
        case 11: return "ZMB011";
        case 13: return "ZMB013";
        case 23: return "ZMB023";
        case 25: return "ZMB025";
        default: return nullptr;
    }
}

// Seeds the running CRC with 0 and keeps the low 16 bits; empty input gives 0 without calling the
// update.
uint32_t TeskMetaCrc16(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0;
    if (count > 0) KXRCVR_CrcUpdate(&crc, bytes, static_cast<int64_t>(count), 0, 0);
    return crc & 0xFFFFu;
}

// Refuses empty names, a leading dot, '/', control characters and DEL. kLongestSuffix is 35, so
// the name may be at most kTeskMetaMaxFileName - 36 characters long.
bool TeskMetaStorageNameOk(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (const char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // prefix = name + "_"
    return name.size() + 1 + kLongestSuffix <= kTeskMetaMaxFileName;
}

// Codes: -2 without runtime, -3 when disabled or no NVRam callback for kind, -10 for a failed or
// empty read, -11 when too long, -31 for unparsable JSON, -30 when "type" or "crc" is missing. crc
// and type are cleared first, so a failure leaves them 0 and empty.
int TeskMetaStorage::ReadJsonFile(int kind, const std::string& area, const std::string& name, uint32_t bufSize,
                                  int32_t* crc, std::string* type, JsonDocument* holder) {
    int32_t crcDummy = 0;
    std::string typeDummy;
    if (!crc) crc = &crcDummy;
    if (!type) type = &typeDummy;
    *crc = 0;
    type->clear();
    if (!runtime_) return -2;
    if (!enabled_ || runtime_->CountNVRamCbs(kind) == 0) return -3;
    std::vector<char> buf(bufSize, 0);
    int32_t length = 0;
    int rc = runtime_->NVRamRead(kind, area.c_str(), name.c_str(), buf.data(), bufSize, &length);
    // A file longer than the buffer is read again whole when the store could
    // have written it.
    if (rc == -1 && static_cast<uint32_t>(length) > bufSize && static_cast<uint32_t>(length) <= kTeskMetaMaxFile) {
        bufSize = static_cast<uint32_t>(length);
        buf.assign(bufSize, 0);
        rc = runtime_->NVRamRead(kind, area.c_str(), name.c_str(), buf.data(), bufSize, &length);
    }
    // Reached when the length exceeds kTeskMetaMaxFile, or when the second read still reports more
    // than the buffer.
    if (rc == -1 && static_cast<uint32_t>(length) > bufSize) {
        std::cerr << "ERROR: metadata file " << name << " of " << length << " bytes is longer than the store writes\n";
        return -11;
    }
    if (rc != 0 || length <= 0) return -10;
    if (static_cast<uint32_t>(length) > bufSize) return -11;
    rapidjson::Document local;
    rapidjson::Document* doc = doc_of(holder);
    if (!doc) doc = &local;
    // Parsed with its length: a file that fills the buffer needs no terminator.
    doc->Parse(buf.data(), static_cast<size_t>(length));
    if (doc->HasParseError()) {
        std::cerr << "ERROR: json parser failed on " << name << "\n";
        return -31;
    }
    uint32_t fileCrc = 0;
    const rapidjson::Value* t = doc->IsObject() ? get_string(*doc, "type") : nullptr;
    // "crc" must be an unsigned integer and "type" a string; a document that is not an object
    // fails here too.
    if (!t || !get_uint(*doc, "crc", &fileCrc)) {
        std::cerr << "ERROR: json parser exception on " << name << "\n";
        return -30;
    }
    *crc = static_cast<int32_t>(fileCrc);
    type->assign(t->GetString(), t->GetStringLength());
    return 0;
}

// The cached file state answers first. An unverified file gives -5 and a known absent file gives
// -11, without reading. After a read the state is recorded. A success marks the file present and
// unverified, so it is not read again until DecodeObj verifies it. Any failure other than -10 also
// marks it unverified, and a missing file gives -11 on later calls.
int TeskMetaStorage::ReadMetaFile(const char* block, int id, int iod, JsonDocument* holder, std::string* type,
                                  TeskMetaFileState* state, std::string* fileName) {
    if (!runtime_) return -2;
    if (!enabled_ || runtime_->CountNVRamCbs(kind_) == 0) return -3;
    *fileName = file_name(prefix_, block, id, iod);
    if (GetFileState(*fileName, state) == 0) {
        if (state->unverified) return -5;
        if (!state->present) return -11;
    }
    const int rc = ReadJsonFile(kind_, area_, *fileName, kReadBufSize, &state->crc, type, holder);
    if (rc == 0) {
        state->present = 1;
        state->unverified = 1;  // the caller validates the content
    } else {
        state->present = 0;
        if (rc != -10) state->unverified = 1;
    }
    SetFileState(*fileName, *state, true);
    return rc;
}

// Returns 1 when the file must be written, with the item's base64 in base64; 0 when the stored CRC
// equals the new one; -5 after an earlier write failure; other negatives when storage is unusable
// or the input is bad.
int TeskMetaStorage::CheckFileChanged(const char* block, int id, int iod, int32_t* crc, const uint8_t* bytes,
                                      int32_t offset, uint32_t nbits, std::vector<uint8_t>* base64,
                                      TeskMetaFileState* state, std::string* fileName) {
    if (!runtime_) return -2;
    if (!enabled_ || runtime_->CountNVRamCbs(kind_) == 0) return -3;
    if (prefix_.empty()) return -10;
    if (nbits != 0 && (!bytes || offset < 0)) return -1;
    // The item's bits are copied to bit 0 of a zeroed buffer, so the CRC covers only the item.
    // Example: 13 bits take 2 bytes.
    std::vector<uint8_t> copy((static_cast<size_t>(nbits) + 7) / 8, 0);
    if (nbits != 0) CopyBits(copy.data(), bytes, static_cast<uint64_t>(offset), nbits);
    const int32_t newCrc = static_cast<int32_t>(TeskMetaCrc16(copy.data(), copy.size()));
    *crc = newCrc;
    *fileName = file_name(prefix_, block, id, iod);
    // With a known state, the cached CRC decides. Otherwise the file is read once to learn its
    // CRC; if that read fails, no state is recorded and the file is written.
    if (GetFileState(*fileName, state) == 0) {
        if (state->write_failed) return -5;
        if (state->present && state->crc == newCrc) {
            if (debug_ >= 2) std::cerr << "DBG: skipped writing file '" << *fileName << "' (A)\n";
            return 0;
        }
        if (debug_ >= 1) std::cerr << "DBG: will overwrite file '" << *fileName << "'\n";
    } else {
        int32_t stored = 0;
        std::string type;
        rapidjson::Document doc;
        JsonDocument holder(&doc);
        if (ReadJsonFile(kind_, area_, *fileName, kReadBufSize, &stored, &type, &holder) == 0) {
            *state = TeskMetaFileState{1, 0, 0, stored};
            SetFileState(*fileName, *state, true);
            if (stored == newCrc) {
                if (debug_ >= 2) std::cerr << "DBG: skipped writing file '" << *fileName << "' (B)\n";
                return 0;
            }
        }
    }
    if (base64) {
        const std::string text = base64_of(copy);
        base64->assign(text.begin(), text.end());
    }
    return 1;
}

// A refused size returns kTeskMetaTooLarge with the state untouched. Otherwise the NVRam result is
// returned, and the state records the new CRC as present even when the write failed. write_failed
// then makes CheckFileChanged return -5 for this file.
int TeskMetaStorage::WriteFile(int32_t crc, TeskMetaFileState* state, const std::string& fileName, const char* text,
                               uint32_t length) {
    if (!runtime_) return 0;
    // An item too large for a file is refused; the file that may hold an
    // earlier version of it stays as it is, and so does every other file.
    if (length > kTeskMetaMaxFile) {
        std::cerr << "ERROR: metadata file " << fileName << " would take " << length << " bytes, more than the "
                  << kTeskMetaMaxFile << " the store takes: not written\n";
        return kTeskMetaTooLarge;
    }
    const int rc = runtime_->NVRamWrite(kind_, area_.c_str(), fileName.c_str(), text, length, 0);
    if (rc != 0 || debug_ != 0) std::cerr << "DBG: writing file '" << fileName << "', rc=" << rc << "\n";
    state->present = 1;
    state->crc = crc;
    if (rc != 0) state->write_failed = 1;
    SetFileState(fileName, *state, true);
    return rc;
}

int TeskMetaStorage::DecodeObj(const std::string& base64, uint32_t crc, TeskMetaFileState* state,
                               const std::string& fileName, std::vector<uint8_t>* out) {
    // -34 for text that is not base64, -35 for a CRC mismatch. Only a match clears unverified,
    // which lets ReadMetaFile read the file again later.
    if (!decode_base64(base64.data(), base64.size(), out)) return -34;
    if (TeskMetaCrc16(out->data(), out->size()) != crc) {
        std::cerr << "ERROR: crc mismatch on file " << fileName << "\n";
        return -35;
    }
    state->unverified = 0;
    SetFileState(fileName, *state, true);
    return 0;
}

// Returns 1 when written, 0 when the file already holds this content, or an error code. The file
// name uses id 0, so there is one file per type and iod.
int TeskMetaStorage::StoreZMBxxx(int type, int tag, int iod, int32_t* crc, const uint8_t* bytes, int32_t offset,
                                 uint32_t nbits) {
    *crc = 0;
    const char* block = ZMBxxxName(type);
    if (!block) return -1;
    TeskMetaFileState state;
    std::string name;
    std::vector<uint8_t> obj;
    int rc = CheckFileChanged(block, 0, iod, crc, bytes, offset, nbits, &obj, &state, &name);
    if (rc != 1) return rc;
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.StartObject();
    key(w, "type");
    w.String(block);
    key(w, "tag");
    w.Int(tag);
    key(w, "iod");
    w.Int(iod);
    key(w, "crc");
    w.Uint(static_cast<uint32_t>(*crc));
    key(w, "nbits");
    w.Int(static_cast<int>(nbits));
    key(w, "obj");
    // obj already holds the item's base64 text from CheckFileChanged.
    text_value(w, reinterpret_cast<const char*>(obj.data()), obj.size());
    w.EndObject();
    rc = WriteFile(*crc, &state, name, sb.GetString(), static_cast<uint32_t>(sb.GetSize()));
    return rc == 0 ? 1 : rc;
}

// The CRC compared in DecodeObj is the one ReadMetaFile took from the file's "crc" field.
int TeskMetaStorage::GetZMBxxx(int type, int iod, int* tag, uint32_t* crc, std::vector<uint8_t>* bytes,
                               uint32_t* nbits) {
    bytes->clear();
    *crc = 0;
    const char* block = ZMBxxxName(type);
    if (!block) return -1;
    rapidjson::Document doc;
    JsonDocument holder(&doc);
    std::string fileType, name;
    TeskMetaFileState state;
    int rc = ReadMetaFile(block, 0, iod, &holder, &fileType, &state, &name);
    if (rc != 0) return rc;
    int fileTag = 0, fileIod = 0, fileBits = 0;
    const rapidjson::Value* obj = get_string(doc, "obj");
    if (!get_int(doc, "tag", &fileTag) || !get_int(doc, "iod", &fileIod) || !get_int(doc, "nbits", &fileBits) || !obj)
        return json_failed(name);
    if (fileIod != iod) return -31;
    if (fileType != block) return -32;
    *crc = static_cast<uint32_t>(state.crc);
    *tag = fileTag;
    *nbits = static_cast<uint32_t>(fileBits);
    // A bit count the text cannot hold is refused before anything is decoded.
    const uint64_t objBits = static_cast<uint64_t>(Base64DecodedMaxLength(obj->GetStringLength())) * 8;
    // nbits may not exceed eight times the most bytes the obj text can decode to; a negative count
    // is refused as well.
    if (fileBits < 0 || static_cast<uint64_t>(fileBits) > objBits) return -34;
    rc = DecodeObj(std::string(obj->GetString(), obj->GetStringLength()), *crc, &state, name, bytes);
    // Fewer decoded bytes than nbits is refused. Marking the file unverified makes ReadMetaFile
    // answer -5 for it afterwards.
    if (rc == 0 && static_cast<uint64_t>(bytes->size()) * 8 < static_cast<uint64_t>(fileBits)) {
        bytes->clear();
        state.unverified = 1;  // not read again
        SetFileState(name, state, true);
        return -34;
    }
    return rc;
}

// Same flow as StoreZMBxxx; the grid parameters are written as plain JSON numbers beside obj.
int TeskMetaStorage::StoreGridDefZDB012(int tag, int gridId, int iod, const TeskGridDefParams& params, int32_t* crc,
                                        const uint8_t* bytes, int32_t offset, uint32_t nbits) {
    *crc = 0;
    TeskMetaFileState state;
    std::string name;
    std::vector<uint8_t> obj;
    int rc = CheckFileChanged(kGridBlock, gridId, iod, crc, bytes, offset, nbits, &obj, &state, &name);
    if (rc != 1) return rc;
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.StartObject();
    key(w, "type");
    w.String(kGridBlock);
    key(w, "tag");
    w.Int(tag);
    key(w, "id");
    w.Int(gridId);
    key(w, "iod");
    w.Int(iod);
    key(w, "res_rad");
    w.Double(params.res_rad);
    key(w, "res_height_m");
    w.Double(params.res_height_m);
    key(w, "do_height");
    w.Int(params.do_height);
    key(w, "crc");
    w.Uint(static_cast<uint32_t>(*crc));
    key(w, "obj");
    text_value(w, reinterpret_cast<const char*>(obj.data()), obj.size());
    w.EndObject();
    rc = WriteFile(*crc, &state, name, sb.GetString(), static_cast<uint32_t>(sb.GetSize()));
    return rc == 0 ? 1 : rc;
}

int TeskMetaStorage::GetGridDefZDB012(int gridId, int iod, int* tag, TeskGridDefParams* params, uint32_t* crc,
                                      std::vector<uint8_t>* bytes) {
    bytes->clear();
    *crc = 0;
    // params are reset first, so every early return leaves defaults in them.
    if (params) *params = TeskGridDefParams{};
    if (!runtime_) return -2;
    if (!enabled_ || runtime_->CountNVRamCbs(kind_) == 0) return -3;
    rapidjson::Document doc;
    JsonDocument holder(&doc);
    std::string fileType, name;
    TeskMetaFileState state;
    int rc = ReadMetaFile(kGridBlock, gridId, iod, &holder, &fileType, &state, &name);
    if (rc != 0) return rc;
    int fileTag = 0, fileId = 0, fileIod = 0, doHeight = 0;
    double resRad = 0.0, resHeight = 0.0;
    const rapidjson::Value* obj = get_string(doc, "obj");
    if (!get_int(doc, "tag", &fileTag) || !get_int(doc, "id", &fileId) || !get_int(doc, "iod", &fileIod) ||
        !get_int(doc, "do_height", &doHeight) || !get_double(doc, "res_rad", &resRad) ||
        !get_double(doc, "res_height_m", &resHeight) || !obj)
        return json_failed(name);
    // The id and iod inside the file must match the requested ones, not only the file name.
    if (fileId != gridId || fileIod != iod) return -31;
    if (fileType != kGridBlock) return -32;
    *crc = static_cast<uint32_t>(state.crc);
    *tag = fileTag;
    if (params) *params = TeskGridDefParams{resRad, resHeight, doHeight};
    return DecodeObj(std::string(obj->GetString(), obj->GetStringLength()), *crc, &state, name, bytes);
}

// The CRC covers only the bits given by bytes, offset and nbits, not the polygon or model written
// below. No obj is written, so no base64 output is asked for. Returns -17 without a region or
// polygon.
int TeskMetaStorage::StoreRegionDefZM015(const std::shared_ptr<MirvoTeskRegion>& region, int32_t* crc,
                                         const uint8_t* bytes, int32_t offset, uint32_t nbits) {
    *crc = 0;
    if (!region || region->polygonBits.empty()) return -17;
    TeskMetaFileState state;
    std::string name;
    int rc = CheckFileChanged(kRegionBlock, static_cast<int>(region->id), static_cast<int>(region->iod), crc, bytes,
                              offset, nbits, nullptr, &state, &name);
    if (rc != 1) return rc;
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.StartObject();
    key(w, "type");
    w.String(kRegionBlock);
    key(w, "tag");
    w.Uint(region->tag);
    key(w, "id");
    w.Uint(region->id);
    key(w, "iod");
    w.Uint(region->iod);
    key(w, "crc");
    w.Uint(static_cast<uint32_t>(*crc));
    key(w, "l_iono");
    w.Uint(region->ionoMetaLen);
    key(w, "l_tropo");
    w.Uint(region->tropoMetaLen);
    key(w, "poly");
    const std::string poly = base64_of(region->polygonBits);
    text_value(w, poly.data(), poly.size());
    // The model is left out when there are no model bits; GetRegionDefZM015 requires it only when
    // l_iono or l_tropo is non-zero.
    if (!region->metaBits.empty()) {
        key(w, "model");
        const std::string model = base64_of(region->metaBits);
        text_value(w, model.data(), model.size());
    }
    w.EndObject();
    rc = WriteFile(*crc, &state, name, sb.GetString(), static_cast<uint32_t>(sb.GetSize()));
    return rc == 0 ? 1 : rc;
}

// Unlike the other getters, this one checks no CRC. A successful decode clears unverified
// directly.
int TeskMetaStorage::GetRegionDefZM015(int regionId, int iod, int* tag, std::shared_ptr<MirvoTeskRegion>& out) {
    out.reset();
    rapidjson::Document doc;
    JsonDocument holder(&doc);
    std::string fileType, name;
    TeskMetaFileState state;
    const int rc = ReadMetaFile(kRegionBlock, regionId, iod, &holder, &fileType, &state, &name);
    if (rc != 0) return rc;
    int fileTag = 0, fileId = 0, fileIod = 0;
    uint32_t lIono = 0, lTropo = 0;
    const rapidjson::Value* poly = get_string(doc, "poly");
    if (!get_int(doc, "tag", &fileTag) || !get_int(doc, "id", &fileId) || !get_int(doc, "iod", &fileIod) ||
        !get_uint(doc, "l_iono", &lIono) || !get_uint(doc, "l_tropo", &lTropo) || !poly)
        return json_failed(name);
    const rapidjson::Value* model = get_string(doc, "model");
    if ((lIono != 0 || lTropo != 0) && !model) return json_failed(name);
    // A region of another id would be held under the id asked for.
    if (fileIod != iod || fileId != regionId) return -31;
    if (fileType != kRegionBlock) return -32;
    *tag = fileTag;
    // The sum is taken in 64 bits so that two large lengths cannot wrap. Example: 40 + 30 = 70
    // bits.
    const uint64_t metaBits = static_cast<uint64_t>(lIono) + lTropo;
    if (model && metaBits > static_cast<uint64_t>(Base64DecodedMaxLength(model->GetStringLength())) * 8) return -36;
    auto region = std::make_shared<MirvoTeskRegion>(static_cast<uint32_t>(fileId), static_cast<uint32_t>(fileIod),
                                                    static_cast<uint32_t>(fileTag));
    region->ionoMetaLen = lIono;
    region->tropoMetaLen = lTropo;
    if (!decode_base64(poly->GetString(), poly->GetStringLength(), &region->polygonBits)) return -34;
    if (model && (lIono != 0 || lTropo != 0)) {
        if (!decode_base64(model->GetString(), model->GetStringLength(), &region->metaBits)) return -35;
        // 70 bits need (70 + 7) / 8 = 9 bytes; a shorter model gives -36.
        if (static_cast<uint64_t>(region->metaBits.size()) < (metaBits + 7) / 8) return -36;
    }
    state.unverified = 0;
    SetFileState(name, state, true);
    out = std::move(region);
    return 0;
}

}  // namespace mirvo
