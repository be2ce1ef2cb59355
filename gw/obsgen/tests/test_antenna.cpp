// Antenna records, satellite recognition, grid maintenance, lookup index and
// evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "antenna_fixture.h"
#include "obsgen_antenna/antenna.h"

namespace {

// Degrees per radian: dividing a degree value by it gives radians, and multiplying a radian value
// by it gives degrees.
constexpr double kRad = 57.29577951308232;

// Gives a test a fresh record from AntennaRecNew and hands it back to AntennaRecFree when the
// holder leaves scope.
struct RecHolder {
    AntennaRec* rec = nullptr;
    // A failing AntennaRecNew is recorded as a test failure, but construction goes on, so rec may
    // stay null.
    RecHolder() { EXPECT_EQ(AntennaRecNew(&rec), 0); }
    ~RecHolder() { AntennaRecFree(&rec); }
};

// Starts from a null slot, fills a record with a block, a comment and a built index, then calls
// AntennaRecNew on the same slot and expects an empty record back.
TEST(AntennaRec, NewFreesWhatTheSlotHoldsAndFreeEmptiesIt) {
    AntennaRec* rec = nullptr;
    AntennaRecFree(&rec);  // empty slot: nothing
    ASSERT_EQ(AntennaRecNew(&rec), 0);
    // A fresh record carries 99999999.0 as its validity end.
    EXPECT_EQ(rec->valid_until, 99999999.0);
    ASSERT_NE(rec->pcv, nullptr);
    ASSERT_NE(rec->dpcv, nullptr);
    // Steps of 5 degrees in zenith and azimuth give nazi = 360/5 + 1.5 → 73 and nzen = 90/5 + 1.5
    // → 19, so the grid holds 74 rows of 19 floats.
    ant_add(rec, ant_block(ANT_KIND_PCV, 0, 0, 5.0, 5.0));
    // The test frees neither the comment array nor its strdup'd string, so the record takes both
    // over.
    rec->comments = static_cast<char**>(std::calloc(1, sizeof(char*)));
    rec->comments[0] = strdup("comment");
    rec->n_comments = 1;
    // The built index adds state that the following AntennaRecNew has to release along with the
    // blocks and comments.
    ASSERT_EQ(AntennaBuildIndex(rec, 1), 0);
    // old is never dereferenced after the next call; the (void) cast only keeps it from being
    // reported as unused.
    AntennaRec* old = rec;
    ASSERT_EQ(AntennaRecNew(&rec), 0);  // the old record is freed (leak check of ASan)
    EXPECT_EQ(rec->n_blocks, 0);
    (void)old;
    AntennaRecFree(&rec);
    // AntennaRecFree leaves the slot null, so a second free of the same slot is the empty-slot
    // case above.
    EXPECT_EQ(rec, nullptr);
}

// The expected numbers are the system indices AntennaSvSystem returns, with 0 meaning no satellite
// system.
TEST(AntennaRec, SvSystemByPrefixSerialAndNameTable) {
    struct Case {
        const char* type;
        const char* serial;
        int sys;
    };
    const Case cases[] = {
        {"BLOCK IIF", "G32", 1},               // prefix and serial
        {"BLOCK IIF", "R32", 1},               // serial letter fails, name table
        {"block iia", "g05", 1},               // case-insensitive
        {"GALILEO-2", "E37", 3},               // 37 > 36, name table
        {"GALILEO-X", "E37", 0},               // neither
        {"GLONASS-K1", "R64", 2},              // prefix
        {"BEIDOU-3M", "C45", 6},               // prefix
        {"BDS-3M-CAST", "", 6},                // short name
        {"SBAS", "S20", 4},                    // SBAS only through the table
        {"QZSS", "J11", 5},                    // 11 > 10, name table
        {"IRNSS1-GEO", "I15", 7},              // name table
        {"TRM59800.00     NONE", "12345", 0},  // receiver antenna
    };
    RecHolder h;
    for (const Case& c : cases) {
        // ant_set_names copies at most size−1 bytes and never writes the last one, so zeroing both
        // fields here keeps every case terminated.
        std::memset(h.rec->type, 0, sizeof h.rec->type);
        std::memset(h.rec->serial, 0, sizeof h.rec->serial);
        ant_set_names(h.rec, c.type, c.serial);
        EXPECT_EQ(AntennaSvSystem(h.rec), c.sys) << c.type << " " << c.serial;
    }
    // An unterminated type field is read within its size.
    std::memset(h.rec->type, 'X', sizeof h.rec->type);
    // The type field is now 'X' over its whole size with no terminator; the lookup must stop at
    // the field's end and find no system.
    EXPECT_EQ(AntennaSvSystem(h.rec), 0);
}

// Value plus offset projection for a direction of a grid point.
double total(const AntennaFreq* b, int r, int c) {
    // Zenith of column c in radians: with 5 degree steps, column 2 is 10 degrees.
    const double z = (b->zen1 + c * b->dzen) / kRad;
    // Row 0 holds the azimuth-free values, so only the up component of the direction counts there.
    double e[3] = {0.0, 0.0, std::cos(z)};
    if (r > 0) {
        // Azimuth rows start at row 1, so row r lies at (r−1)·dazi degrees: with dazi 30, row 3 is
        // 60 degrees.
        const double a = (r - 1) * b->dazi / kRad;
        e[0] = std::sin(z) * std::cos(a);
        e[1] = std::sin(z) * std::sin(a);
    }
    // Offset projected onto the unit direction plus the stored value. A reference shift has to
    // keep this sum up to one constant.
    return b->offset[0] * e[0] + b->offset[1] * e[1] + b->offset[2] * e[2] + b->values[r * b->nzen + c];
}

TEST(AntennaGrid, ShiftRefKeepsTheTotalAndMovesByTheUpShift) {
    // dazi 30 gives nazi = 360/30 + 1.5 → 13, so 14 rows of 19 columns.
    AntennaFreq* b = ant_block(ANT_KIND_PCV, 0, 0, 5.0, 30.0);
    ant_fill(b, [](int r, int c) { return 0.001 * r - 0.0002 * c; });
    b->offset[0] = 0.001;
    b->offset[1] = -0.002;
    b->offset[2] = 0.09;
    std::vector<float> before(b->values, b->values + (b->nazi + 1) * b->nzen);

    const double own[3] = {b->offset[0], b->offset[1], b->offset[2]};
    // Shifting onto the block's own offset is a zero shift, so every value must stay bit for bit.
    EXPECT_EQ(AntennaShiftRef(b, own), 0);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(b->values[i], before[i]);

    // Pure up shift: row 0 column c changes by dU (1 - cos z); zenith 0 unchanged.
    const double du = 0.02;
    // Only the up component moves, by du = 0.02.
    const double up[3] = {own[0], own[1], own[2] + du};
    EXPECT_EQ(AntennaShiftRef(b, up), 0);
    // After the shift the block's offset is the new reference.
    EXPECT_EQ(b->offset[2], own[2] + du);
    for (int c = 0; c < b->nzen; ++c) {
        const double z = c * 5.0 / kRad;
        // Column 18, at 90 degrees, gains the whole 0.02, while column 0 gains nothing.
        EXPECT_NEAR(b->values[c], before[c] + du * (1.0 - std::cos(z)), 1e-7) << c;
    }
    EXPECT_NEAR(b->values[0], before[0], 1e-9);  // two single-precision roundings

    // A general shift keeps offset . e + value up to the constant dU.
    std::vector<double> tot;
    // Totals under the current offset, in the row-major order of the grid.
    for (int r = 0; r <= b->nazi; ++r)
        for (int c = 0; c < b->nzen; ++c) tot.push_back(total(b, r, c));
    const double p[3] = {0.004, 0.003, 0.05};
    // dU is the up difference between the new reference and the current offset. Every grid point's
    // total must move by exactly this constant.
    const double dU = p[2] - b->offset[2];
    AntennaShiftRef(b, p);
    size_t i = 0;
    for (int r = 0; r <= b->nazi; ++r)
        for (int c = 0; c < b->nzen; ++c) EXPECT_NEAR(total(b, r, c), tot[i++] + dU, 2e-7) << r << "," << c;
    AntennaFreqFree(&b);

    // Without a grid the offset stays.
    AntennaFreq* bare = nullptr;
    ASSERT_EQ(AntennaFreqNew(&bare), 0);
    bare->offset[2] = 0.1;
    // The block has no grid, and AntennaShiftRef leaves its offset untouched; the return code is
    // not checked.
    AntennaShiftRef(bare, p);
    EXPECT_EQ(bare->offset[2], 0.1);
    AntennaFreqFree(&bare);
}

TEST(AntennaGrid, ZeroZenithAboveTheThresholdOnly) {
    // dazi 90 gives nazi = 360/90 + 1.5 → 5, so 6 rows of 19 columns.
    AntennaFreq* b = ant_block(ANT_KIND_PCV, 0, 0, 5.0, 90.0);
    // The zenith value of row 0 is 0.5e-6, small enough that the first call leaves every value as
    // it was.
    ant_fill(b, [](int r, int c) { return 0.5e-6 + 0.001 * r + 0.0001 * c; });
    std::vector<float> before(b->values, b->values + (b->nazi + 1) * b->nzen);
    AntennaZeroZenith(b);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(b->values[i], before[i]);
    // A zenith value of 0.003 is large enough for the call to take it out: the zenith becomes 0
    // and the other points drop by it.
    b->values[0] = 0.003f;
    AntennaZeroZenith(b);
    EXPECT_EQ(b->values[0], 0.0f);
    // values[nzen + 1] is row 1, column 1, an azimuth row, and it drops by the same 0.003.
    EXPECT_EQ(b->values[b->nzen + 1], before[b->nzen + 1] - 0.003f);
    AntennaFreqFree(&b);
}

TEST(AntennaGrid, ShiftRefAllMovesPcvAndGdvOntoTheReference) {
    RecHolder h;
    AntennaFreq* l1 = ant_block(ANT_KIND_PCV, 0, 0);
    AntennaFreq* l2 = ant_block(ANT_KIND_PCV, 0, 1);
    AntennaFreq* gdv = ant_block(ANT_KIND_GDV, 0, 1);
    AntennaFreq* dpcv = ant_block(ANT_KIND_PCV, 0, 1);
    AntennaFreq* cnv = ant_block(ANT_KIND_CNV, 0, 0);
    // An L2 PCV block marked as DPCV; the expectations below show that the shifts pass it by.
    dpcv->sub_kind = ANT_SUB_DPCV;
    l1->offset[2] = 0.10;
    l2->offset[2] = 0.12;
    gdv->offset[2] = 0.2;
    dpcv->offset[2] = 0.3;
    cnv->offset[2] = 0.4;
    for (AntennaFreq* b : {l1, l2, gdv, dpcv, cnv}) ant_add(h.rec, b);
    ASSERT_EQ(AntennaBuildIndex(h.rec, 1), 0);

    // System 7 is beyond the systems, so the call changes nothing.
    AntennaShiftRefAll(h.rec, 7, 0, 1);  // invalid system: nothing
    AntennaShiftRefAll(h.rec, 0, 3, 1);  // GPS has three frequencies
    EXPECT_EQ(l2->offset[2], 0.12);

    // Reference frequency 0 with last argument 0: l2 and gdv move onto l1's offset 0.10, while the
    // DPCV and CNV blocks keep theirs.
    AntennaShiftRefAll(h.rec, 0, 0, 0);
    EXPECT_EQ(l2->offset[2], 0.10);
    // l2 shifts up by 0.10 − 0.12 = −0.02, and its zeroed 90 degree column gains dU(1 − cos 90°) =
    // −0.02.
    EXPECT_NEAR(l2->values[l2->nzen - 1], -0.02, 1e-7);  // dU (1 - cos 90)
    EXPECT_EQ(gdv->offset[2], 0.10);
    EXPECT_EQ(dpcv->offset[2], 0.3);
    EXPECT_EQ(cnv->offset[2], 0.4);

    // With last argument 1 the reference is zero, so l1, l2 and gdv all end at offset 0.
    AntennaShiftRefAll(h.rec, 0, 0, 1);
    for (AntennaFreq* b : {l1, l2, gdv}) EXPECT_EQ(b->offset[2], 0.0);
    EXPECT_EQ(dpcv->offset[2], 0.3);
    EXPECT_EQ(cnv->offset[2], 0.4);

    double pco[3] = {1, 1, 1};
    // System 9 is out of range, and pco is zeroed rather than left at 1.
    AntennaGetPco(h.rec, 9, 0, pco);
    EXPECT_EQ(pco[0] + pco[1] + pco[2], 0.0);
    // A frequency index beyond the system's table gives zero as well.
    pco[0] = pco[1] = pco[2] = 1;
    AntennaGetPco(h.rec, 0, 200, pco);
    EXPECT_EQ(pco[0] + pco[1] + pco[2], 0.0);
    EXPECT_EQ(l2->offset[2], 0.0);
    AntennaShiftRefAll(h.rec, 0, 200, 0);
    EXPECT_EQ(l2->offset[2], 0.0);
    // A null record also zeroes pco, and the null-record calls below return 0.
    AntennaGetPco(nullptr, 0, 0, pco);
    EXPECT_EQ(pco[2], 0.0);
    EXPECT_EQ(AntennaShiftRefAll(nullptr, 0, 0, 1), 0);
    EXPECT_EQ(AntennaZeroZenithAll(nullptr), 0);
}

// ------------------------------------------------------------------ index

const AntennaFreq* single(const AntennaRec* rec, int sys, int frq, int kind = ANT_KIND_PCV) {
    // Lookups are indexed by kind, then system. Each frequency entry of a map gives a count,
    // indices into l->blocks and their weights.
    const AntennaSysLookup* l = rec->lookups[kind][sys];
    // Null unless exactly one block serves this frequency.
    if (!l || l->map[frq].count != 1) return nullptr;
    return l->blocks[l->map[frq].index[0]];
}

TEST(AntennaIndex, ReceiverCalibratedOnGpsL1AndL2) {
    RecHolder h;
    AntennaFreq* l1 = ant_block(ANT_KIND_PCV, 0, 0);
    AntennaFreq* l2 = ant_block(ANT_KIND_PCV, 0, 1);
    // L2 goes in before L1, so the order checked below comes from the index and not from
    // insertion.
    ant_add(h.rec, l2);
    ant_add(h.rec, l1);
    ASSERT_EQ(AntennaBuildIndexRc(h.rec), 0);
    ASSERT_EQ(h.rec->n_sorted[ANT_KIND_PCV], 2);
    EXPECT_EQ(h.rec->sorted[ANT_KIND_PCV][0], l1);  // descending frequency

    struct Case {
        int sys, frq;
        const AntennaFreq* block;
        int exact;
    };
    // Each case gives system, frequency index, the one block serving it, and whether the match is
    // exact.
    const Case cases[] = {
        {0, 0, l1, 1}, {0, 1, l2, 1}, {0, 2, l2, 0},                 // L5: its class holds L2 only
        {1, 0, l1, 0},                                               // G1 1602 MHz, class 1
        {2, 0, l1, 1}, {3, 0, l1, 1}, {4, 0, l1, 1}, {5, 5, l1, 1},  // same carrier
        {4, 2, l2, 1},                                               // QZSS L2
        {6, 0, l1, 0},                                               // S band: nearest
    };
    for (const Case& c : cases) {
        EXPECT_EQ(single(h.rec, c.sys, c.frq), c.block) << c.sys << "/" << c.frq;
        EXPECT_EQ(h.rec->lookups[0][c.sys]->map[c.frq].exact, c.exact) << c.sys << "/" << c.frq;
        // With a single block, its weight is 1.
        EXPECT_EQ(h.rec->lookups[0][c.sys]->map[c.frq].weight[0], 1.0);
    }
    EXPECT_EQ(h.rec->pcv[2][0], l1);  // filed for Galileo E1 too
    // With no GDV blocks, no GDV lookup is built for system 0.
    EXPECT_EQ(h.rec->lookups[ANT_KIND_GDV][0], nullptr);

    // A second build starts afresh (no leak, same maps).
    ASSERT_EQ(AntennaBuildIndex(h.rec, 1), 0);
    // After the rebuild, system 0 frequency 2 still falls to l2 alone.
    EXPECT_EQ(single(h.rec, 0, 2), l2);
}

TEST(AntennaIndex, BeiDouB3WeightsBetweenE6AndE5a) {
    RecHolder h;
    AntennaFreq* l2 = ant_block(ANT_KIND_PCV, 0, 1);
    AntennaFreq* e5a = ant_block(ANT_KIND_PCV, 2, 4);
    AntennaFreq* e6 = ant_block(ANT_KIND_PCV, 2, 1);
    for (AntennaFreq* b : {l2, e5a, e6}) ant_add(h.rec, b);
    ASSERT_EQ(AntennaBuildIndex(h.rec, 1), 0);
    // The PCV lookup of system 5; its frequency 1 entry draws on two blocks.
    const AntennaSysLookup* l = h.rec->lookups[0][5];
    const AntennaFreqMapEntry& e = l->map[1];  // B3
    ASSERT_EQ(e.count, 2);
    EXPECT_EQ(l->blocks[e.index[0]], e6);
    EXPECT_EQ(l->blocks[e.index[1]], e5a);
    // The two weights add up to 1, and e6 gets the larger share.
    EXPECT_NEAR(e.weight[0], 0.9072581, 1e-7);
    EXPECT_NEAR(e.weight[1], 0.0927419, 1e-7);
    // An entry mixed from two blocks is not exact.
    EXPECT_EQ(e.exact, 0);
}

TEST(AntennaIndex, SingleBlockAndSatelliteAntenna) {
    RecHolder h;
    AntennaFreq* only = ant_block(ANT_KIND_PCV, 0, 0);
    ant_add(h.rec, only);
    ASSERT_EQ(AntennaBuildIndex(h.rec, 1), 0);
    // A lone block serves every frequency of every system, and the expected count of 1 shows that
    // no entry holds it twice.
    for (int s = 0; s < GNSS_SYS_COUNT; ++s)
        for (int f = 0; f < GNSS_FRQ_COUNT[s]; ++f) EXPECT_EQ(single(h.rec, s, f), only) << s << "/" << f;

    RecHolder sv;
    ant_set_names(sv.rec, "GALILEO-1", "E11");
    // A 1 degree zenith step to 14 degrees gives nzen = 14 + 1.5 → 15, and there are no azimuth
    // rows.
    AntennaFreq* e1 = ant_block(ANT_KIND_PCV, 2, 0, 1.0, 0.0, 14.0);
    e1->offset[2] = 0.8;
    ant_add(sv.rec, e1);
    ant_add(sv.rec, ant_block(ANT_KIND_PCV, 2, 4, 1.0, 0.0, 14.0));
    ASSERT_EQ(AntennaBuildIndexRc(sv.rec), 0);
    // In this record, lookups exist only for system 2, the system of its blocks.
    for (int s = 0; s < GNSS_SYS_COUNT; ++s) EXPECT_EQ(sv.rec->lookups[0][s] != nullptr, s == 2) << s;
    AntennaPcvResult res;
    // Evaluating system 0 on this record succeeds with an empty result.
    EXPECT_EQ(AntennaPcvEval(sv.rec, 0, &res, 1.5, 0.0), 0);
    EXPECT_EQ(res.count, 0);
    // Elevation π/2 − 0.1 is a zenith of 0.1 rad, about 5.7 degrees, inside the 0..14 degree grid.
    // The up offset 0.8 enters component 3 as 0.8·cos 0.1.
    EXPECT_EQ(AntennaPcvEval(sv.rec, 2, &res, M_PI / 2 - 0.1, 0.0), 0);
    EXPECT_EQ(res.count, 5);
    EXPECT_NEAR(res.res[0][0][3], 0.8 * std::cos(0.1), 1e-12);
    // Invalid system indices give a zero result.
    for (int sys : {-1, 7, 1000}) {
        EXPECT_EQ(AntennaPcvEval(sv.rec, sys, &res, 1.0, 0.0), 0);
        EXPECT_EQ(res.count, 0);
    }
}

// -------------------------------------------------------------- evaluation

// Bilinear evaluation written from the grid definition.
double ref_bilinear(const AntennaFreq* b, double zen, double az, bool with_azi) {
    // Fractional column index: zenith 42 with 5 degree steps gives 8.4.
    const double x = (zen - b->zen1) / b->dzen;
    int lo = static_cast<int>(x);
    // Clamping keeps lo+1 inside the grid, so past the last column it extrapolates along the last
    // pair: zenith 93 gives x 18.6, lo 17 and w 1.6.
    if (lo + 1 >= b->nzen) lo = b->nzen - 2;
    const double w = x - lo;
    auto row = [&](int r) { return b->values[r * b->nzen + lo] * (1 - w) + b->values[r * b->nzen + lo + 1] * w; };
    if (!with_azi) return row(0);
    // az is in degrees within [0, 360). Rows j+1 and j+2 are azimuth rows, since row 0 holds the
    // azimuth-free values.
    const double y = az / b->dazi;
    int j = static_cast<int>(y);
    // With dazi 5 and nazi 73, az 359 gives y 71.8, so it reads rows 72 and 73. The clamp acts
    // only once y reaches 72.
    if (j + 1 >= b->nazi) j = b->nazi - 2;
    const double v = y - j;
    return row(j + 1) * (1 - v) + row(j + 2) * v;
}

struct EvalFixture : ::testing::Test {
    RecHolder h;
    AntennaFreq* l1 = nullptr;
    AntennaFreq* l2 = nullptr;
    void SetUp() override {
        // Both blocks have 5 degree steps with azimuth rows: 74 rows of 19.
        l1 = ant_block(ANT_KIND_PCV, 0, 0, 5.0, 5.0);
        l2 = ant_block(ANT_KIND_PCV, 0, 1, 5.0, 5.0);
        ant_fill(l1, [](int r, int c) { return 0.001 * std::sin(0.3 * c) + 0.0001 * r; });
        ant_fill(l2, [](int r, int c) { return -0.002 * std::cos(0.2 * c) + 0.00005 * r * r; });
        l1->offset[0] = 0.001;
        l1->offset[1] = 0.002;
        l1->offset[2] = 0.06;
        l2->offset[2] = 0.07;
        ant_add(h.rec, l1);
        ant_add(h.rec, l2);
        ASSERT_EQ(AntennaBuildIndex(h.rec, 1), 0);
    }
};

TEST_F(EvalFixture, MatchesABilinearEvaluationOverRandomDirections) {
    // The fixed seed 33 repeats the same 500 directions on every run.
    std::mt19937 gen(33);
    // Azimuths from −2π to 4π test the wrap of negative angles and angles beyond one turn.
    std::uniform_real_distribution<double> el_d(0.0, M_PI / 2), az_d(-2 * M_PI, 4 * M_PI);
    for (int i = 0; i < 500; ++i) {
        const double el = el_d(gen), az = az_d(gen);
        AntennaPcvResult res;
        ASSERT_EQ(AntennaPcvEval(h.rec, 0, &res, el, az), 0);
        // The count is 3 for GPS; frequency 2 has no block of its own and is expected to use l2.
        ASSERT_EQ(res.count, 3);
        const double zen = 90.0 - el * kRad;
        // Wraps to [0, 360) degrees, the azimuth the evaluation should see.
        double azd = std::fmod(az * kRad, 360.0);
        if (azd < 0) azd += 360.0;
        for (auto [f, b] : {std::pair{0, l1}, std::pair{1, l2}, std::pair{2, l2}}) {
            const double* c = res.res[0][f];
            // Component 1 is the azimuth-free value, 2 uses the azimuth rows, 3 is the up offset
            // times sin el, 4 is the horizontal offset projection, and 0 is 3 plus 4.
            EXPECT_NEAR(c[1], ref_bilinear(b, zen, azd, false), 1e-9);
            EXPECT_NEAR(c[2], ref_bilinear(b, zen, azd, true), 1e-9);
            EXPECT_NEAR(c[3], b->offset[2] * std::sin(el), 1e-12);
            EXPECT_NEAR(c[4], b->offset[0] * std::cos(el) * std::cos(az) + b->offset[1] * std::cos(el) * std::sin(az),
                        1e-12);
            EXPECT_DOUBLE_EQ(c[0], c[3] + c[4]);
        }
    }
}

TEST_F(EvalFixture, ElevationLimits) {
    AntennaPcvResult res;
    ASSERT_EQ(AntennaPcvEval(h.rec, 0, &res, M_PI / 2, 0.0), 0);  // zenith 0
    // At zenith 0 the result is the first grid value, with no interpolation.
    EXPECT_NEAR(res.res[0][0][1], l1->values[0], 1e-12);
    // Elevation −3° is zenith 93, beyond the 90 degree end, extrapolated from columns 17 and 18
    // with (93 − 85)/5 = 1.6.
    ASSERT_EQ(AntennaPcvEval(h.rec, 0, &res, -3.0 / kRad, 0.0), 0);  // extrapolated
    const float* v = l1->values;
    const int n = l1->nzen;
    EXPECT_NEAR(res.res[0][0][1], v[n - 2] + (v[n - 1] - v[n - 2]) * (93.0 - 85.0) / 5.0, 1e-9);
    // −6° is refused with −1, as is a NaN elevation, while a NaN azimuth gives −2.
    EXPECT_EQ(AntennaPcvEval(h.rec, 0, &res, -6.0 / kRad, 0.0), -1);
    EXPECT_EQ(AntennaPcvEval(h.rec, 0, &res, NAN, 0.0), -1);
    EXPECT_EQ(AntennaPcvEval(h.rec, 0, &res, 1.0, NAN), -2);
    EXPECT_EQ(AntennaPcvEval(h.rec, 0, &res, 1.0, 1e300), 0);  // brought into [0, 360) without looping
}

TEST(AntennaEval, GridsWithoutRowsSingleColumnsAndUnequalGrids) {
    RecHolder h;
    // No azimuth rows: a single row of 19.
    AntennaFreq* noazi = ant_block(ANT_KIND_PCV, 0, 0, 5.0, 0.0);
    ant_fill(noazi, [](int, int c) { return 0.001 * c; });
    // zen2 2 with step 5 gives nzen = 2/5 + 1.5 → 1, a single column, with 73 azimuth rows.
    AntennaFreq* col = ant_block(ANT_KIND_PCV, 0, 1, 5.0, 5.0, 2.0);  // one zenith column
    ASSERT_EQ(col->nzen, 1);
    ant_fill(col, [](int r, int) { return 0.004 + 0.0001 * r; });
    // A GDV grid of 1 degree zenith steps and 10 degree azimuth steps, nzen 91 and nazi 37,
    // indexed apart from the PCV blocks.
    AntennaFreq* fine = ant_block(ANT_KIND_GDV, 0, 0, 1.0, 10.0);  // another grid, same grid number
    ant_fill(fine, [](int r, int c) { return 0.0001 * c + 0.00001 * r; });
    for (AntennaFreq* b : {noazi, col, fine}) ant_add(h.rec, b);
    ASSERT_EQ(AntennaBuildIndex(h.rec, 1), 0);

    AntennaPcvResult res;
    const double el = (90.0 - 42.0) / kRad;
    ASSERT_EQ(AntennaPcvEval(h.rec, 0, &res, el, 0.3), 0);
    // Zenith 42 lies 8.4 columns in, giving 0.001 × 8.4.
    EXPECT_NEAR(res.res[0][0][1], 0.001 * 42.0 / 5.0, 1e-9);
    // Without azimuth rows, component 2 is 0.
    EXPECT_EQ(res.res[0][0][2], 0.0);
    EXPECT_NEAR(res.res[0][1][1], 0.004, 1e-9);  // constant column
    // az 0.3 rad is about 17.19°, so y is 3.44 and it interpolates rows 4 and 5: 0.004 + 0.0001 ×
    // 4.44.
    EXPECT_NEAR(res.res[0][1][2], 0.004 + 0.0001 * (1.0 + 0.3 * kRad / 5.0), 1e-9);
    // On the 1 degree grid, zenith 42 falls exactly on column 42.
    EXPECT_NEAR(res.res[ANT_KIND_GDV][0][1], 0.0001 * 42.0, 1e-9);  // its own indices
}

}  // namespace
