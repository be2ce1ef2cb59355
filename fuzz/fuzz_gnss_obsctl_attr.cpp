// Fuzz target: the five attribute file readers on one arbitrary file. The
// input is offered as a file through an anonymous memory file; every reader
// reads it into a result that grows over two passes. An input whose first
// byte is odd is taken as it stands; otherwise each byte picks a word of the
// files' vocabulary, so that lines come close to valid ones.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gnss_obsctl/obs_attr_files.h"

namespace {

const char* const kWords[] = {"G01",  "S20", "C07", "R05", "E11", "QIX", "125",        "RSP",     "SSB",   "CNV",
                              "G",    "R",   "C",   "RCV", "CB",  "PB",  "CPB",        "GPS-IIF", "GLO-M", "GS1C",
                              "CS7D", "C1C", "L2W", "S5Q", "C7I", "S1C", "1C",         "7I",      "1.5",   "-2",
                              "0",    "3",   "40",  "\n",  "\"q", "''",  "2024-03-01", "12:00:00"};

std::string words(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 1; i < size; ++i) {
        const char* w = kWords[data[i] % (sizeof kWords / sizeof kWords[0])];
        text += w;
        if (w[0] != '\n') text += (data[i] & 0x80) ? "," : (data[i] & 0x40) ? " " : ",";
    }
    // Long rows of values for the RSP lines.
    if (size > 1 && data[1] == 2)
        for (int i = 0; i < 100; ++i) text += "1,";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("attr", 0);
    if (fd < 0) return 0;
    std::string text =
        (size == 0 || (data[0] & 1)) ? std::string(reinterpret_cast<const char*>(data), size) : words(data, size);
    size = text.size();
    data = reinterpret_cast<const uint8_t*>(text.data());
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ObsQixResult* qix = nullptr;
    Obs125Result* r125 = nullptr;
    ObsRspResult* rsp = nullptr;
    ObsSsbCnvResult* ssb = nullptr;
    uint8_t bias[1952] = {};
    for (int pass = 0; pass < 2; ++pass) {
        ObsReadQixFile(&qix, path.c_str());
        ObsRead125File(&r125, path.c_str());
        ObsReadRspFile(&rsp, path.c_str());
        ObsReadSsbCnvFile(&ssb, path.c_str());
        ObsReadCpbFile(bias, path.c_str(), size > 0 && data[0] == 'R' ? "RCV" : "");
    }
    ObsFreeQixResult(&qix);
    ObsFree125Result(&r125);
    ObsFreeRspResult(&rsp);
    ObsFreeSsbCnvResult(&ssb);
    close(fd);
    return 0;
}
