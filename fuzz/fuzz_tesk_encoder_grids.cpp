// Fuzz target: point sets from untrusted bytes through the grid encoder side.
// Byte 0: bit 0 spherical, bit 1 tag 4 (else 3), bit 2 heights; byte 1 the
// maximum distance in steps of 2e-4 (plus one); byte 2 the minimum apex
// angle in steps of 1/256 rad; then 6 bytes per point (latitude, longitude,
// height as big-endian u16), at most 64 points. The chain builder, the
// producer's rows, the ZM013 writer and reader must bring every point back
// within three resolution steps (heights within half a step); the front
// triangulation must end (an error result at most, never an exit) with
// mutual neighbour links. The libraries' progress lines go to /dev/null.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tesk/tesk_grid_writer.h"
#include "tesk/tesk_grids.h"
#include "tesk/tesk_handle.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_encoder/grid_chain_build.h"
#include "tesk_encoder/grid_triangulate.h"

namespace {

constexpr double kRes = 1.4e-5;
constexpr double kResH = 2.0;
constexpr int kMaxPoints = 64;

const bool kQuiet = std::freopen("/dev/null", "w", stdout) != nullptr;

void round_trip(const std::vector<double>& pts, int spherical, int tag, int heights, double max_dist) {
    const int n = static_cast<int>(pts.size() / 3);
    GRID_CHAIN_SET* set = nullptr;
    const int rc = grid_chains_build(n, pts.data(), spherical, &set, kRes, max_dist);
    if (rc != 0 || !set) std::abort();  // the guards never fire
    if (set->npoints != n) std::abort();
    auto* def = static_cast<TESK_GRID_DEF*>(std::calloc(1, sizeof(TESK_GRID_DEF)));
    def->id = 17;
    def->iod = 3;
    TESK_HANDLE *enc = nullptr, *dec = nullptr;
    BITBUF* out = nullptr;
    // Points closer than a step, or chains longer than a row, are refused.
    if (n > 0 && grid_chains_to_griddef(set, kRes, heights, kResH, def) == 0) {
        tesk_handle_malloc_handle(&enc);
        tesk_handle_malloc_handle(&dec);
        tesk_handle_malloc_meta(enc);
        tesk_grids_malloc(&enc->meta->grids);
        enc->meta->grids->res_common = kRes;
        enc->meta->grids->res_height_default = kResH;
        if (tesk_grids_add_definition(enc->meta->grids, def) != 0) std::abort();
        enc->msg_handles[12] = static_cast<TESK_MSG_HANDLE*>(std::calloc(1, sizeof(TESK_MSG_HANDLE)));
        enc->msg_handles[12]->tag = tag;
        TESK_BITS* ids = nullptr;
        tesk_bits_malloc(&ids, TESK_GRID_IDS);
        tesk_bits_set(ids, 16);
        bitbuf_malloc(&out, 8192);
        const int bits = grids2dataz(enc, ids, out, nullptr);
        tesk_bits_free(&ids);
        if (bits <= 0) std::abort();
        int b = 0, bit = 0;
        if (tesk_dataz2griddefinition(dec, nullptr, out->data, out->size, &b, &bit) != bits) std::abort();
        const TESK_GRID_DEF* got = dec->meta->grids->current[16];
        if (!got || got->npoints != n) std::abort();
        for (int k = 0; k < n; ++k) {
            const int idx = set->index_list[k];
            const double* x = got->positions->entries[k].coord;
            if (!(std::hypot(x[0] - pts[3 * idx], x[1] - pts[3 * idx + 1]) <= 3 * kRes)) std::abort();
            const double h = heights ? pts[3 * idx + 2] : 0.0;
            if (!(std::fabs(x[2] - h) <= kResH / 2 + 1e-9)) std::abort();
        }
    }
    bitbuf_free(&out);
    tesk_handle_free_handle(&enc);
    tesk_handle_free_handle(&dec);
    tesk_grid_free_definition(&def);
    grid_chain_free(&set);
}

void triangulate(const std::vector<double>& pts, int spherical, double max_dist, double min_angle) {
    const int n = static_cast<int>(pts.size() / 3);
    int* flags = nullptr;
    double *D = nullptr, *AZ = nullptr, *AZR = nullptr;
    GRID_LINE* lines = nullptr;
    int nlines = 0;
    const int groups =
        grid_triangulate_groups(n, pts.data(), spherical, max_dist, min_angle, &flags, &D, &nlines, &lines, &AZ, &AZR);
    if (groups == GRID_PSECT_FATAL) {
        if (lines || D) std::abort();  // everything freed on the error
        return;
    }
    if (groups < 0 || groups > n) std::abort();
    for (int g = 1; g <= groups; ++g) {
        GRID_TRIANGLE* t = nullptr;
        const int nt = grid_group_triangles(nlines, lines, &t, g, D);
        for (int i = 0; i < nt; ++i) {
            for (int c : {t[i].c0, t[i].c1, t[i].c2})
                if (c < 0 || c >= n) std::abort();
            for (int nb : {t[i].n01, t[i].n02, t[i].n12}) {
                if (nb < 0) continue;
                if (nb >= nt || (t[nb].n01 != i && t[nb].n02 != i && t[nb].n12 != i)) std::abort();
            }
        }
        std::free(t);
    }
    std::free(flags);
    std::free(D);
    std::free(AZ);
    std::free(AZR);
    std::free(lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kQuiet;
    if (size < 3) return 0;
    const int spherical = data[0] & 1, tag = data[0] & 2 ? 4 : 3, heights = data[0] >> 2 & 1;
    const double max_dist = (data[1] + 1) * 2e-4;
    const double min_angle = data[2] / 256.0;
    std::vector<double> pts;
    for (size_t p = 3; p + 6 <= size && pts.size() < 3 * kMaxPoints; p += 6) {
        const auto u16 = [&](size_t at) { return static_cast<double>(data[at] << 8 | data[at + 1]); };
        pts.push_back(0.7 + u16(p) * 2e-6);
        pts.push_back(0.1 + u16(p + 2) * 2e-6);
        pts.push_back(u16(p + 4) * 0.1 - 500.0);
    }
    round_trip(pts, spherical, tag, heights, max_dist);
    triangulate(pts, spherical, max_dist, min_angle);
    return 0;
}
