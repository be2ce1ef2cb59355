// Content dumps, the message dump dispatch and the message log line: golden
// texts of one small fixed handle with metadata of kinds 1 to 4 and states of
// every table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "grid_setup.h"
#include "tesk/tesk_atmo.h"
#include "tesk/tesk_dump.h"
#include "tesk/tesk_owned.h"
#include "tesk_test_util.h"

using namespace tesk_test;

namespace {

// Fixture with one handle holding satellite groups, message timing, metadata of several kinds and
// two grids. Its states touch every dump table, so each dump test compares against fixed golden
// text.
class Dump : public ::testing::Test {
protected:
    TESK_HANDLE* h = nullptr;
    TLW_TESK_USE_STATES st{};
    TESK_GRID_DEF* grid = nullptr;

    void SetUp() override {
        // The handle is allocated before its metadata, which the calls below fill through h->meta.
        ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
        ASSERT_EQ(tesk_handle_malloc_meta(h), 0);
        TESK_META* m = h->meta;
        // Groups: low-rate group 0 of G01 G02 and E11, high-rate group 0 of G01 G02.
        TESK_SVGROUP g{};
        // Mask bits 0 and 1 are G01 and G02, and bit 10 is E11; the group dump prints these as "G
        // 01 02" and "E 11".
        g.masks[GNSS_SYS_GPS] = 0x3;
        g.counts[GNSS_SYS_GPS] = 2;
        g.masks[GNSS_SYS_GAL] = 1ull << 10;
        g.counts[GNSS_SYS_GAL] = 1;
        ASSERT_EQ(tesk_meta_add_lr_svgroup(m, 0, &g, nullptr), 0);
        // Galileo is cleared so the high-rate group holds only G01 and G02.
        g.masks[GNSS_SYS_GAL] = 0;
        g.counts[GNSS_SYS_GAL] = 0;
        ASSERT_EQ(tesk_meta_add_hr_svgroup(m, 0, &g, nullptr), 0);
        // The first group of each list is made current, so the dumps use group 0.
        m->groups_b_current = m->groups_b[0];
        m->groups_a_current = m->groups_a[0];
        // Interval 5, offset 1 and group mask 0x5 print as Tup 5, Toff 1 and group IDs "0,2", from
        // mask bits 0 and 2.
        TESK_SV_MSG_HANDLE e{};
        e.interval = 5;
        e.offset = 1;
        e.group_mask = 0x5;
        ASSERT_EQ(tesk_handle_set_teskSvMsgHdl(h, 0, 0, &e), 0);
        // A troposphere message interval of 30 shows as Tup 30 in the GRT timing row.
        TESK_MSG_HANDLE tropo_timing{};
        tropo_timing.interval = 30;
        ASSERT_EQ(tesk_handle_set_msg_timing(h, 3, &tropo_timing), 0);
        // Metadata: high-rate clocks of G and E, gridded ionosphere, gridded
        // troposphere components d and m.
        ASSERT_EQ(tesk_meta_malloc_highrate(m, 0), 0);
        const double res[1] = {1e-4};
        // A resolution of 1e-4 with the GPS and Galileo bits prints as "C 0.0001 … GE".
        m->highrate.slots[0]->hr_clock = make_block(1, res, 1u << GNSS_SYS_GPS | 1u << GNSS_SYS_GAL);
        ASSERT_EQ(tesk_meta_malloc_ionogrid(m, 0), 0);
        // Resolution 0.01 and p0 2 appear as "0.010000 2" in the GRI row.
        m->ionogrid.slots[0]->params = {0.01, 2};
        ASSERT_EQ(tesk_meta_malloc_tropo(m, 0), 0);
        // Gridded troposphere components 0 and 3 get resolutions 1e-4 and 1e-6; they print as rows
        // d and m.
        for (int c : {0, 3}) {
            auto* gt = static_cast<TESK_GRID_TROPO_META*>(std::calloc(1, sizeof(TESK_GRID_TROPO_META)));
            gt->params = {c == 0 ? 1e-4 : 1e-6, 1};
            m->tropo.slots[0]->grid[c] = gt;
        }
        // Bits 0 and 3 of 0x9 mark the same two components as present.
        m->tropo.slots[0]->grid_bits = 0x9;
        // Kind 4 gets tag 2 and the others tag 1, as the ZTAG column shows: 2 for GRT and 1 for
        // the rest.
        for (int kind : {1, 3, 4, 11}) ASSERT_EQ(tesk_handle_AddMetadataTagX(h, kind, kind == 4 ? 2 : 1, 0), 0);
        tesk_meta_select_iod(h);
        // Grid 5 of three points with names and a point map; the second point
        // has no third index.
        ASSERT_TRUE(add_grid(h, 2, 0, {2}, false));
        ASSERT_TRUE(add_grid(h, 5, 1, {3}, true));
        grid = m->grids->current[4];
        // Only the first point is named; the others print as "unknown" or "unkn".
        std::snprintf(grid->positions->entries[0].name, sizeof grid->positions->entries[0].name, "P1");
        grid->point_map = static_cast<TESK_GRID_POINT_MAP*>(std::calloc(3, sizeof(TESK_GRID_POINT_MAP)));
        // Point i maps to igp i, igp_mc 10+i and igp_zs 20+i, and 0x7 marks all three present.
        for (int i = 0; i < 3; ++i) grid->point_map[i] = {{uint16_t(i), uint16_t(10 + i), uint16_t(20 + i)}, 0x7};
        // With present 0x3, point 1's third index prints n/a in the igp_zs rows.
        grid->point_map[1].present = 0x3;

        // Week 2300 at 100.0 s prints as time "000100.0" in the state tables.
        st.time = {2300, 100.0};
        const double hr[3] = {0.1234, 0, 0};
        // Only G01 (slot 0) has a high-rate clock, so G02 of the same group prints nan.
        tesk_states_set_highrate(&st, GNSS_SYS_GPS, 0, hr);
        const double orbit[3] = {0.1, -0.2, 0.3}, rate[3] = {1e-4, 0, -2e-5}, clock[3] = {-1.5, 0.25, 0};
        // Slot 2 is G03, which gets orbit, IOD 7 and clock. E05 (slot 4) gets a clock only, so its
        // orbit columns print n/a.
        tesk_states_set_orbit(&st, GNSS_SYS_GPS, 2, orbit, rate);
        tesk_states_set_orbit_iod(&st, GNSS_SYS_GPS, 2, 7);
        tesk_states_set_clock(&st, GNSS_SYS_GPS, 2, clock);
        tesk_states_set_clock(&st, GNSS_SYS_GAL, 4, clock);
        tesk_states_set_code_bias(&st, GNSS_SYS_GPS, 2, 0, 0, 0.5);
        TESK_PB_RECORD pb{};
        pb.bias_m = -0.125;
        pb.bias_cyc = -0.657;
        pb.n = 3;
        // The phase bias goes to frequency 1, signal 2, which prints as 2W with -0.1250 m, -0.6570
        // cyc and count 3.
        tesk_states_set_phase_bias(&st, GNSS_SYS_GPS, 2, 1, 2, &pb);
        const double iono[2] = {1.5, -0.25};
        tesk_states_set_sv_glo_iono(&st, GNSS_SYS_GPS, 2, 2, iono);
        tesk_states_set_reg_sv_iono(&st, GNSS_SYS_GAL, 4, 2, iono);
        tesk_states_set_glo_iono(&st, 2, iono);
        // The total point count over all grids is passed as the stride for the per-point value
        // calls.
        const int total = static_cast<int>(m->grids->total_points);
        // Grid 5's points 0 and 2 get ionosphere values, so point 1 prints n/a; the predicted flag
        // shows as PF 1.
        tesk_states_set_grid_iono_value(&st, GNSS_SYS_GPS, 0, grid->point_offset + 0, total, 12.5);
        tesk_states_set_grid_iono_value(&st, GNSS_SYS_GPS, 0, grid->point_offset + 2, total, -3.25);
        st.grid_iono.item(GNSS_SYS_GPS, 0)->predicted = 1;
        // Component 0 at point 1 and component 3 at point 0 give the d row 2.31250 and the m row
        // 0.00100.
        tesk_states_set_grid_tropo(&st, 0, grid->point_offset + 1, total, 0, 1, 2.3125);
        tesk_states_set_grid_tropo(&st, 3, grid->point_offset + 0, total, 0, 1, 0.001);
        const double coeffs[2] = {0.02, -0.003};
        tesk_states_set_reg_tropo(&st, 1, 2, coeffs);
    }
    void TearDown() override {
        tesk_states_free_all(&st);
        tesk_handle_free_handle(&h);
    }

    // Wraps capture, so a test gets everything one dump call wrote to its FILE as one string.
    template <class Fn>
    static std::string text(Fn fn) {
        return capture([&](FILE* f) { fn(f); });
    }
};

}  // namespace

TEST_F(Dump, StateTables) {
    struct Case {
        const char* what;
        std::string got, want;
    };
    // Each case dumps one table with its own prefix; the first field names the case for the trace
    // below.
    const Case cases[] = {
        {"high-rate clocks: G02 of the group has none", text([&](FILE* f) { tesk_dump_hr_clock(f, "X", &st, h); }),
         "X     Time  iodM Sat  HR A0[m]\n"
         "X 000100.0    0 G01   0.1234\n"
         "X 000100.0    0 G02      nan\n"},
        {"low-rate with biases and satellite ionosphere", text([&](FILE* f) { tesk_dump_lr(f, "L", &st, h); }),
         "L     Time  Sat  IODe     A0[m]    A1[m]    Rad[m]   Alo[m]   Cro[m]  dRad[m/s] dAlo[m/s] dCro[m/s] Sig     "
         "CB[m]     PB[m]   PB[cyc]    cnt Sig     CB[m]     PB[m]   PB[cyc]    cnt\n"
         "L 000100.0: G03     7    -1.500    0.250    0.1000  -0.2000   0.3000    0.00010   0.00000  -0.00002  1C    "
         "0.5000       n/a       n/a    n/a  2W       n/a   -0.1250   -0.6570      3\n"
         "L 000100.0: E05 n/a    -1.500    0.250      n/a,      n/a,      n/a       n/a,       n/a,       n/a\n"
         "L GSI      Time Sat        0        1\n"
         "L GSI 000100.0: G03    1.500   -0.250\n"},
        {"biases", text([&](FILE* f) { tesk_dump_biases(f, "B", &st, h); }),
         "B CB SIG        1C\n"
         "B CB G03   0.50000\n"
         "B PB SIG        2W\n"
         "B PB G03  -0.12500\n"},
        {"regional ionosphere without residuals", text([&](FILE* f) { tesk_dump_rsi(f, "R", &st, h); }),
         "R      Time  ID IOD Sat    residuals         0         1\n"
         "R 000100.0:  1   0 E05        n/a     1.500    -0.250\n"},
        {"global ionosphere", text([&](FILE* f) { tesk_dump_gvi(f, "V", &st, h); }),
         "V 000100.0: 2 1.50000000 -0.25000000\n"},
        {"time tag", text([&](FILE* f) { tesk_dump_timetag(f, "T", &st, h); }),
         "T TTD week     time\n"
         "T   0 2300    100.0\n"},
        {"gridded ionosphere", text([&](FILE* f) { tesk_dump_gri(f, "I", &st, h, grid); }),
         "I     Time Sat  ID IOD PF        P1   unknown   unknown\n"
         "I      igp Sat   5   1 PF         0         1         2\n"
         "I   igp_mc Sat   5   1 PF        10        11        12\n"
         "I   igp_zs Sat   5   1 PF        20       n/a        22\n"
         "I    100.0 G01   5   1  1   12.5000       n/a   -3.2500\n"},
        {"gridded troposphere", text([&](FILE* f) { tesk_dump_grt(f, "G", &st, h, grid); }),
         "G     Time  ID IOD PF comp        P1   unknown   unknown\n"
         "G     Time   5   1 PF comp         0         1         2\n"
         "G   igp_mc   5   1 PF comp        10        11        12\n"
         "G   igp_zs   5   1 PF comp        20       n/a        22\n"
         "G 000100.0   5   1  0    d       n/a   2.31250       n/a\n"
         "G 000100.0   5   1  0    m   0.00100       n/a       n/a\n"},
        {"regional troposphere", text([&](FILE* f) { tesk_dump_rt(f, "RT", &st, h); }),
         "RT     time  ID IOD cmp       mean        var          0          1\n"
         "RT 000100.0   1   0   w        n/a        n/a   0.020000  -0.003000\n"},
        {"grid points", text([&](FILE* f) { tesk_dump_grid_points(f, "P", grid, 3); }),
         "P TAG  ID IOD name    igp igp_mc  igp_z    lat[rad]    lon[rad]      hgt[m]      res[m]    res[rad]   "
         "res[m]\n"
         "P   3   5   1   P1      0     10     20  0.80000000  0.20000000       0.000     100.000   0.00001400    "
         "0.000\n"
         "P   3   5   1 unkn      1     11    n/a  0.80000000  0.20100000       0.000     100.000   0.00001400    "
         "0.000\n"
         "P   3   5   1 unkn      2     12     22  0.80000000  0.20200000       0.000     100.000   0.00001400    "
         "0.000\n"},
        {"satellite groups", text([&](FILE* f) { tesk_dump_groups(f, "S", h); }),
         "S ZM TAG LH  ID\n"
         "S 11   1 LR   0 G 01 02\n"
         "S 11   1 LR   0 E 11\n"
         "S 11   1 HR   0 G 01 02\n"},
    };
    for (const Case& c : cases) {
        // The trace names the failing table when a golden text differs.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST_F(Dump, MetadataTables) {
    // Each metadata kind prints a timing header and row, then a resolution header and rows. Kind 3
    // has no timing row because it was given no message handle.
    EXPECT_EQ(text([&](FILE* f) { tesk_dump_metadata(f, "M", h); }),
              "M ZM IODM ZTAG ZMB ZMB  Tup Toff GRP-ID\n"
              "M 12    0    1   1  HR        5    1 0,2\n"
              "M ZM IODM ZTAG ZMB ZMB SSR  res[m]  p0 attribute\n"
              "M 12    0    1   1  HR   C  0.0001   2 GE\n"
              "M ZM IODM ZTAG ZMB ZMB  Tup Toff GRP-ID\n"
              "M ZM IODM ZTAG ZMB ZMB SSR  res[TECU]  p0\n"
              "M 12    0    1   3 GRI GRI  0.010000   2\n"
              "M ZM IODM ZTAG ZMB ZMB  Tup Toff\n"
              "M 12    0    2   4 GRT       30    0\n"
              "M ZM IODM ZTAG ZMB ZMB SSR      res[]  p0\n"
              "M 12    0    2   4 GRT   d  0.000100   1\n"
              "M 12    0    2   4 GRT   m  0.000001   1\n");
}

// Kinds 5 to 7: the regional ionosphere items, the global ionosphere before
// tag 4 as one row of n/a columns and with layers, the regional troposphere
// items of component w.
TEST_F(Dump, MetadataOfAtmosphereKinds) {
    TESK_META* m = h->meta;
    ASSERT_EQ(tesk_meta_malloc_regsviono(m, 0), 0);
    auto* model = static_cast<TESK_MODEL_RECORD*>(std::calloc(1, sizeof(TESK_MODEL_RECORD)));
    model->degrees.count = 1;
    model->degrees.entries = static_cast<TESK_DEGREE_ENTRY*>(std::calloc(1, sizeof(TESK_DEGREE_ENTRY)));
    // Mask 0x3, order 0x100000007, resolution 0.002 and p0 3 appear in the RSI row; the order is
    // printed as 16 hex digits.
    model->degrees.entries[0] = {0x3, 0x100000007ull, {0.002, 3}};
    m->regsviono.slots[0]->model = model;
    ASSERT_EQ(tesk_meta_new_reg_tropo_component(m, 0, 1), 0);
    TESK_REG_TROPO_COMP* rc = m->tropo.slots[0]->reg[1];
    ASSERT_EQ(tesk_group_list_malloc(&rc->groups, 1, 1), 0);
    // Regional troposphere component 1 prints as w, with order 0x5, resolution 1e-4 and p0 1.
    rc->groups->entries[0] = {0x5, {1e-4, 1}};
    ASSERT_EQ(tesk_meta_malloc_gloiono(m, 0), 0);
    TESK_META_GLOIONO* g = m->gloiono.slots[0];
    // While the tag is 2, the global ionosphere row prints layer, p0 and attribute as n/a.
    g->tag = 2;
    g->resolution = 0.05;
    TESK_HANDLE* hh = h;
    // The dump runs with the high-rate and ionogrid masks zeroed and the 16 tropo grid pointers
    // blanked, so only kinds 5 to 7 print. All of them are put back afterwards so later dumps and
    // TearDown see the full metadata.
    auto kinds5to7 = [hh](FILE* f) {
        // Only kinds 5 to 7: the earlier kinds are left out of this table.
        TESK_META saved = *hh->meta;
        hh->meta->highrate.mask = hh->meta->ionogrid.mask = 0;
        TESK_GRID_TROPO_META* grid[16];
        std::memcpy(grid, hh->meta->tropo.slots[0]->grid, sizeof grid);
        std::memset(hh->meta->tropo.slots[0]->grid, 0, sizeof grid);
        tesk_dump_metadata(f, "A", hh);
        std::memcpy(hh->meta->tropo.slots[0]->grid, grid, sizeof grid);
        hh->meta->highrate.mask = saved.highrate.mask;
        hh->meta->ionogrid.mask = saved.ionogrid.mask;
    };
    EXPECT_EQ(text(kinds5to7),
              "A ZM IODM ZTAG ZMB ZMB  Tup Toff GRP-ID\n"
              "A ZM IODM ZTAG ZMB ZMB SSR  res[TECU]  p0 order\n"
              "A 12    0    0   5 RSI RSI  0.002000   3 0x0000000100000007\n"
              "A ZM IODM ZTAG ZMB ZMB  Tup Toff\n"
              "A 12    0    2   6 GVI        0    0\n"
              "A ZM IODM ZTAG ZMB ZMB SSR  res[TECU]  layer  p0 attribute\n"
              "A 12    0    2   6 GVI GVI  0.0500000    n/a n/a n/a\n"
              "A ZM IODM ZTAG ZMB ZMB  Tup Toff\n"
              "A 12    0    0   7  RT        0    0\n"
              "A ZM IODM ZTAG ZMB ZMB SSR  res[TECU]  p0 order\n"
              "A 12    0    0   7  RT   w  0.000100   1 0x0000000000000005\n");
    // With tag 4, one block in layer 1 prints. Its mask 0xB is written low bit first as "1101",
    // next to resolution 0.01 and p0 2.
    g->tag = 4;
    g->layers[1].count = 1;
    g->layers[1].blocks = static_cast<TESK_GLOIONO_BLOCK*>(std::calloc(1, sizeof(TESK_GLOIONO_BLOCK)));
    g->layers[1].blocks[0] = {0xB, {0.01, 2}};
    const std::string layers = text(kinds5to7);
    EXPECT_NE(layers.find("A 12    0    4   6 GVI GVI  0.0100000      2   2 1101\n"), std::string::npos) << layers;
}

TEST_F(Dump, NoDataAndMissingParts) {
    // Default states count as no data, so each of the four state dumps prints its notice.
    TLW_TESK_USE_STATES empty{};
    TESK_GRID_DEF* plain = h->meta->grids->current[1];
    const std::string got = text([&](FILE* f) {
        tesk_dump_hr_clock(f, "X", &empty, h);
        tesk_dump_lr(f, "X", &empty, h);
        tesk_dump_rsi(f, "X", &empty, h);
        tesk_dump_gvi(f, "X", &empty, h);
        // With no values, the gridded ionosphere dump prints its own notice, and the time tag dump
        // right after prints nothing.
        tesk_dump_gri(f, "X", &empty, h, grid);
        tesk_dump_timetag(f, "X", &empty, h);
        // Grid 2 has no point map, so only the names and igp rows print, with no mc, zs or value
        // rows.
        tesk_dump_gri(f, "X", &st, h, plain);  // no point map
        tesk_dump_hr_clock(f, "X", nullptr, h);
        // A null state pointer prints nothing, and a null handle prints the not-ready line.
        tesk_dump_metadata(f, "X", nullptr);
    });
    EXPECT_EQ(got,
              "No TESK data received.\n"
              "No TESK data received.\n"
              "No TESK data received.\n"
              "No TESK data received.\n"
              "No TESK ionogrid data available.\n"
              "X     Time Sat  ID IOD PF   unknown   unknown\n"
              "X      igp Sat   2   0 PF         0         1\n"
              "X data debug not yet ready\n");
}

TEST_F(Dump, DispatchAndLogLine) {
    // Message 13 with first argument 1 prints nothing; message 9 with first argument 0 is the time
    // tag with prefix TT2Z.
    EXPECT_EQ(text([&](FILE* f) { tesk_dump_msg(1, &st, h, 13, grid, -1, f); }), "");
    EXPECT_EQ(text([&](FILE* f) { tesk_dump_msg(0, &st, h, 9, grid, -1, f); }),
              "TT2Z TTD week     time\n"
              "TT2Z   0 2300    100.0\n");
    // Message 4 with last argument 3 prints only the component m row of grid 5 under prefix Z2GRT.
    EXPECT_EQ(text([&](FILE* f) { tesk_dump_msg(1, &st, h, 4, grid, 3, f); }),
              "Z2GRT     Time  ID IOD PF comp        P1   unknown   unknown\n"
              "Z2GRT     Time   5   1 PF comp         0         1         2\n"
              "Z2GRT   igp_mc   5   1 PF comp        10        11        12\n"
              "Z2GRT   igp_zs   5   1 PF comp        20       n/a        22\n"
              "Z2GRT 000100.0   5   1  0    m   0.00100       n/a       n/a\n");
    // These framing fields show up as srcID, routID, seqCnt and prio in the LBPF lines.
    h->framing = static_cast<TESK_FRAMING*>(std::calloc(1, sizeof(TESK_FRAMING)));
    h->framing->source_id = 7;
    h->framing->routing_id = 9;
    h->framing->sequence = 513;
    h->framing->priority[1] = 2;
    struct Case {
        int32_t framing;
        int bits;
        const char* want;
    };
    // 100 bits is 13 bytes unframed and 21 framed as 4090.7. 0 bits framed as 4090.9 is 8 bytes.
    // LBPF without the container bit prints a warning, and an unknown framing bit prints nothing.
    const Case cases[] = {
        {0, 100, "TESK ZM002 [ 3]   13 bytes (TESK   100 +   0 bits) 0"},
        {TESK_FRAME_4090_7, 100, "RTCM TESK 4090.7.02 [ 3]   21 bytes (TESK   100 bits)"},
        {TESK_FRAME_4090_9, 0, "RTCM TESK9 4090.9.02 [ 3]    8 bytes (TESK     0 bits)"},
        {TESK_FRAME_LBPF | TESK_FRAME_CONTAINER, 9,
         "LBPF srcID=  7 routID=  9 seqCnt=  513 prio=2 dMsgType=0x01 CZM-0 ZM002 [ 3]    2 bytes (TESK     9 +   0 "
         "bits) 0"},
        {TESK_FRAME_LBPF, 9,
         "LBPF srcID=  7 routID=  9 seqCnt=  513 prio=2 dMsgType=0x01 WARNING Invalid LBPF message content\n"},
        {TESK_FRAME_CONTAINER, 16, "CONT TESK 02 [ 3]    2 bytes (TESK    16 bits)"},
        {1 << 4, 16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framing);
        EXPECT_EQ(text([&](FILE* f) { tesk_log_msg_line(f, 2, c.framing, h, 3, nullptr, c.bits); }), c.want);
    }
    tesk_framing_free(&h->framing);
    // Once the framing is freed, an LBPF line prints nothing.
    EXPECT_EQ(text([&](FILE* f) { tesk_log_msg_line(f, 2, TESK_FRAME_LBPF, h, 3, nullptr, 8); }), "");
}
