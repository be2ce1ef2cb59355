// Fuzz target of the MSM decoders. The first two input bytes pick the system
// and MSM type; the rest becomes the payload of a frame held in a buffer of
// exactly its size, so any read past the frame is caught. The frame goes
// through the whole-frame decoder and the header/data entries of the
// measurement input with every readable length. A record that decodes must
// re-encode (after packing its cells) into a frame that decodes to the same
// values: quantisation is idempotent. It also goes through an observation
// epoch and back into frames, which must encode, decode and carry no value
// that the record did not hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gnss_base/gnss_crc.h"
#include "gnss_base/gnss_obs_iter.h"
#include "rtcm3/rtcm3_msm.h"
#include "rtcm3/rtcm3_msm_epoch.h"
// Record helpers the library tests use.
#include "../gw/rtcm3/tests/rtcm3_msm_compare.h"

namespace {

std::unique_ptr<RTCM_MSM> zeroed() {
    auto m = std::make_unique<RTCM_MSM>();
    std::memset(m.get(), 0, sizeof(RTCM_MSM));
    return m;
}

void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "fuzz_rtcm3_msm: %s %s\n", what, why.c_str());
    std::abort();
}

void check_reencode(const RTCM_MSM& d) {
    auto p = std::make_unique<RTCM_MSM>(d);
    rtcm3_test::pack_cells(p.get());
    RTCM_MsmToInteger(p.get());
    std::vector<uint8_t> buf(RTCM3_MAX_FRAME);
    const int n = RTCM_MSM_TO_1xxx(p.get(), buf.data());
    if (n <= 0) fail("re-encoding refused", std::to_string(n));
    buf.resize(static_cast<size_t>(n));
    auto d2 = zeroed();
    const int rc = RTCM_1xxx_TO_MSM(d2.get(), buf.data(), nullptr);
    if (rc != 0) fail("re-encoded frame refused", std::to_string(rc));
    std::string why;
    if (!rtcm3_test::same_physical(d, *d2, &why)) fail("values changed:", why);
}

const RTCM_MSM_CELL* find_cell(const RTCM_MSM& m, int prn, int id) {
    for (int k = 0; k < m.NoOfSatellites && k < RTCM_MSM_MAX_SATS; ++k)
        if (m.Sat[k].Prn == prn)
            for (int j = 0; j < m.NoOfSignals && j < RTCM_MSM_MAX_SIGS; ++j)
                if (m.Sat[k].Cell[j].SignalId == id) return &m.Sat[k].Cell[j];
    return nullptr;
}

// The record (its time taken as GPS time) into an epoch, and the epoch back
// into as many records as its cells need. MSM1-3 leave the epoch empty
// without ephemerides.
void check_epoch(const RTCM_MSM& d) {
    auto g = std::make_unique<RTCM_MSM>(d);
    g->TimeFrame = 0;
    g->EpochWeek = 2240;
    GnssObsIter it{};
    GnssObsNewIter(&it, nullptr, nullptr, nullptr);
    if (ObsResetEpoch(&it) != 0) fail("epoch", "not created");
    if (RTCM_MSM_TO_KXOBS(g.get(), &it, 1, nullptr, nullptr) != 0) fail("epoch", "refused the record");
    int counter = 0, messages = 0;
    do {
        auto m = zeroed();
        const int rc = RTCM_KXOBS_TO_RTCM3MSM(m.get(), &it, d.System, nullptr, d.ReferenceStationID, d.ContentMask, 0,
                                              0, 0, 0, 0, &counter);
        if (rc != 0) fail("records from the epoch:", std::to_string(rc));
        std::vector<uint8_t> buf(RTCM3_MAX_FRAME);
        const int n = RTCM_MSM_TO_1xxx(m.get(), buf.data());
        if (n <= 0) fail("record from the epoch not encoded:", std::to_string(n));
        buf.resize(static_cast<size_t>(n));
        auto d2 = zeroed();
        if (RTCM_1xxx_TO_MSM(d2.get(), buf.data(), nullptr) != 0) fail("frame from the epoch", "refused");
        for (int k = 0; k < d2->NoOfSatellites; ++k) {
            const RTCM_MSM_SAT& s = d2->Sat[k];
            for (int j = 0; j < d2->NoOfSignals; ++j) {
                const RTCM_MSM_CELL& y = s.Cell[j];
                if (!y.Valid) continue;
                const RTCM_MSM_CELL* x = find_cell(d, s.Prn, y.SignalId);
                const std::string w = "sat " + std::to_string(s.Prn) + " sig " + std::to_string(y.SignalId);
                if (!x) fail("cell made up:", w);
                if ((y.Valid & ~x->Valid) != 0) fail("value made up:", w);
                if ((y.Valid & RTCM_MSM_VALID_CODE) && std::fabs(y.PseudoRange - x->PseudoRange) > 1e-6)
                    fail("pseudorange changed:", w);
                if ((y.Valid & RTCM_MSM_VALID_PHASE) &&
                    (std::fabs(y.PhaseRange - x->PhaseRange) > 1e-6 || y.LockTime != x->LockTime))
                    fail("phase range changed:", w);
                if ((y.Valid & RTCM_MSM_VALID_CNR) && y.Cnr != x->Cnr) fail("CNR changed:", w);
            }
        }
    } while (counter != 0 && ++messages < 64);
    if (counter != 0) fail("epoch", "never sent completely");
    ObsFreeEpochSlot(&it, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int sys = data[0] % 7;
    const int type = 1 + data[1] % 7;
    const int msg = sys == 6 && (data[1] & 0x80) ? 20 + type : (sys == 6 ? 1130 : 1070 + 10 * sys) + type;
    // Payload: the message number, then the input bits behind it.
    size_t plen = (12 + 8 * (size - 2) + 7) / 8;
    if (plen > RTCM3_MAX_PAYLOAD) plen = RTCM3_MAX_PAYLOAD;
    std::vector<uint8_t> frame(plen + 6);
    frame[0] = RTCM3_PREAMBLE;
    int64_t wp = 1;
    int32_t wb = 0;
    RTCM_PutBits(frame.data(), &wp, &wb, 6, 0);
    RTCM_PutBits(frame.data(), &wp, &wb, 10, static_cast<uint32_t>(plen));
    RTCM_PutBits(frame.data(), &wp, &wb, 12, static_cast<uint32_t>(msg));
    for (size_t i = 2; i < size && wp < static_cast<int64_t>(plen) + 3; ++i) {
        const int room = static_cast<int>((static_cast<int64_t>(plen) + 3 - wp) * 8 - wb);
        RTCM_PutBits(frame.data(), &wp, &wb, room < 8 ? room : 8, room < 8 ? (data[i] >> (8 - room)) : data[i]);
    }
    crc24q_append(frame.data(), static_cast<int>(plen + 3));
    // The frame alone on the heap: a read past it is an ASan error.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
    std::memcpy(exact.get(), frame.data(), frame.size());

    auto d = zeroed();
    if (RTCM_1xxx_TO_MSM(d.get(), exact.get(), nullptr) == 0) {
        check_reencode(*d);
        check_epoch(*d);
    }

    // The measurement input's entries, with the frame cut at any length.
    const int64_t full = static_cast<int64_t>(plen) + 3;
    const int64_t cut = size > 2 ? 4 + static_cast<int64_t>(data[size - 1]) * full / 256 : full;
    for (int64_t len : {full, cut}) {
        auto r = zeroed();
        r->System = static_cast<uint8_t>(sys);
        r->ContentMask = RTCM_MSM_CONTENT[type - 1];
        int64_t bp = 4;
        int32_t bi = 4;
        uint64_t table[100];
        for (int i = 0; i < 100; ++i) table[i] = static_cast<uint64_t>(data[i % size]);
        int rc = RTCM_1xxx_TO_MSM_HEADER(r.get(), exact.get(), &bp, &bi, len, (data[0] & 0x80) ? table : nullptr);
        if (rc == 0) rc = RTCM_1xxx_TO_MSM_DATA(r.get(), exact.get(), &bp, &bi, len);
        if (rc == 0 && bp * 8 + bi > len * 8) fail("read beyond the length", std::to_string(len));
    }
    return 0;
}
