// Build-time tool: frames a file as one LZ4 frame with content checksum and
// content size, and writes it as a C++ byte array with its size.
//   mirvo_embed_lz4 <input> <output.cpp> <symbol>
// defines `const unsigned char mirvo::<symbol>[]` and
// `const uint32_t mirvo::<symbol>Size`.
#include <lz4frame.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <input> <output.cpp> <symbol>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.contentSize = raw.size();
    prefs.compressionLevel = 9;
    std::vector<unsigned char> frame(LZ4F_compressFrameBound(raw.size(), &prefs));
    const size_t n = LZ4F_compressFrame(frame.data(), frame.size(), raw.data(), raw.size(), &prefs);
    if (LZ4F_isError(n)) {
        std::fprintf(stderr, "%s: LZ4F_compressFrame: %s\n", argv[0], LZ4F_getErrorName(n));
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    std::fprintf(out, "// Generated from %s by mirvo_embed_lz4; do not edit.\n", argv[1]);
    std::fprintf(out, "#include <cstdint>\nnamespace mirvo {\nextern const unsigned char %s[];\n", argv[3]);
    std::fprintf(out, "extern const uint32_t %sSize;\nconst unsigned char %s[] = {", argv[3], argv[3]);
    for (size_t i = 0; i < n; ++i) std::fprintf(out, "%s%u,", i % 20 ? "" : "\n", frame[i]);
    std::fprintf(out, "\n};\nconst uint32_t %sSize = %zu;\n}  // namespace mirvo\n", argv[3], n);
    return std::fclose(out) == 0 ? 0 : 1;
}
