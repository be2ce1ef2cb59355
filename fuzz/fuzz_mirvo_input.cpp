// Fuzz target: an input channel's block intake and frame routing
// (ProcessRawInput) with a recording TESK decoder and counting ephemeris and
// MSM intake. Byte 0 chooses the options:
//   bit 0  "+syst" (frames stamped with the system clock)
//   bit 1  debug lines of the channel (the text dump of printable blocks)
//   bit 2  QZSS, SBAS and NavIC enabled
//   bit 3  ionosphere aiding (-IA) on, so MSM frames are taken
//   bit 4  every new decoder answers -71 to its first message
// byte 1 the block size (1..256) the rest is fed in; the rest is the stream.
// Oracle: no crash, no sanitizer report, every block accepted, and every
// routed frame within the routing table (TESK ids 1..26 or -1 for a frame too
// short for one, ephemeris and MSM message numbers of the table).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "../gw/mirvo/tests/input_standins.h"
#include "mirvo/mirvo_opts.h"
#include "mirvo/mirvo_runtime.h"
#include "system/tlw_sys_clock.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

class FuzzParts : public inputtest::StandinParts {
public:
    explicit FuzzParts(bool refuse) : refuse_(refuse) {}
    std::shared_ptr<mirvo::TeskDecoderApi> NewTeskDecoder(const std::shared_ptr<mirvo::MirvoRuntime>& rt,
                                                          const std::shared_ptr<mirvo::MirvoOpts>& opts) override {
        auto d = StandinParts::NewTeskDecoder(rt, opts);
        if (refuse_) static_cast<inputtest::RecordingDecoder*>(d.get())->answer = -71;
        return d;
    }

private:
    bool refuse_;
};

bool is_eph(int no) {
    static const std::set<int> eph = {1019, 1020, 1041, 1042, 1043, 1044, 1045, 1046, 4090};
    return eph.count(no) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // 2025-01-01 00:00:00 UTC, so "+syst" never depends on today.
    static TLWManualClock clock(1000000, {1735689600, 0});
    static TLWClockScope scope(&clock);
    static std::shared_ptr<mirvo::MirvoRuntime> rt = mirvo::MirvoRuntime::GetInstance(true);
    const uint8_t mode = data[0];
    const size_t block = static_cast<size_t>(data[1]) + 1;
    mirvo::MirvoOpts opts;
    opts.quiet = 1;
    opts.systemTime = mode & 1;
    if (mode & 4) {
        opts.disQzs = 0;
        opts.disSbas = 0;
        opts.disNavic = 0;
    }
    opts.ionoAiding = (mode & 8) ? 1 : 0;
    auto parts = std::make_shared<FuzzParts>((mode & 16) != 0);
    inputtest::CountingInput ch(rt, opts, parts);
    if (mode & 2) ch.SetDebugFlags(1024);
    for (size_t off = 2; off < size; off += block) {
        const size_t n = size - off < block ? size - off : block;
        check(ch.ProcessRawInput(data + off, static_cast<uint32_t>(n)) == 0);
    }
    for (size_t i = 0; i < parts->DecoderCount(); ++i)
        for (const auto& call : parts->Decoder(i)->calls) {
            check(call.msgNo == 4090);
            check(call.teskId == -1 || (call.teskId >= 1 && call.teskId <= 26));
            check(call.extraBytes == 0 || call.extraBytes == 1);
            check(call.ctlRegistered);
        }
    for (int no : ch.EphMsgNos()) check(is_eph(no));
    for (int no : ch.MsmMsgNos()) check(no >= 1072 && no <= 1137 && no % 10 >= 2 && no % 10 <= 7);
    check(opts.ionoAiding != 0 || ch.MsmMsgNos().empty());
    // The runtime keeps registered controls; each input starts without any.
    std::vector<std::shared_ptr<mirvo::MirvoInstanceObj>> controls;
    rt->GetInstanceList(&controls);
    for (const auto& c : controls) rt->RemoveInstance(c);
    return 0;
}
