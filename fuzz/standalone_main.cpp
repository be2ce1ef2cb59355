// Driver for fuzz targets when they are built without libFuzzer (g++ builds, CI).
// With file arguments it replays each file once; without, it feeds a fixed
// series of pseudo-random inputs so every target is exercised on each test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot open %s\n", argv[i]);
                return 1;
            }
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        return 0;
    }
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf;
    for (int round = 0; round < 3000; ++round) {
        buf.resize(rng() % 2048);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("fuzz smoke: 3000 inputs ok\n");
    return 0;
}
