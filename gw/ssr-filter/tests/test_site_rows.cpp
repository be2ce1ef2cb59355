// Receiver-type bias rows, the site ionosphere, satellite-type antenna and
// receiver antenna models with their design rows, and their registration by
// the model setup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gnss_base/geodesy.h"
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_tables.h"
#include "ssr_filter/kx_filter_setup.h"
#include "ssr_filter/kx_model_funcs.h"
#include "ssr_filter/kx_model_params.h"
#include "ssr_filter/kx_models.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr int kWeek = 2300;
constexpr double kSec = 43200.0;

struct Vectors {
    std::vector<int32_t> ints;
    std::vector<double> dbls;
};

// A record of the key and type with the vectors, converted by `convert`.
struct Record {
    KXFIntFloatModel* rec = nullptr;
    int rc = 0;
    Record(uint8_t c, uint8_t sc, uint8_t type, const Vectors& v, int (*convert)(KXFIntFloatModel*)) {
        EXPECT_EQ(KXFilterNewIntFloatModel(&rec, c, sc, 0, 0, type, 0, int(v.ints.size()), v.ints.data(),
                                           int(v.dbls.size()), v.dbls.data(), nullptr),
                  0);
        rc = convert(rec);
    }
    ~Record() { KXFilterFreeIntFloatModel(&rec); }
    KXMDL_Model* model() const { return KXFilterModelObject(rec); }
};

template <typename ToIntFloat>
Vectors to_vectors(ToIntFloat fn, const KXMDL_Model* m) {
    int32_t* ints = nullptr;
    double* dbls = nullptr;
    uint8_t type = 0, byte = 0;
    uint32_t ni = 0, nd = 0;
    Vectors v;
    EXPECT_EQ(fn(m, &type, &byte, &ni, &ints, &nd, &dbls), 0);
    EXPECT_EQ(type, m->type);
    v.ints.assign(ints, ints + ni);
    v.dbls.assign(dbls, dbls + nd);
    DynArrFreeT(&ints);
    DynArrFreeT(&dbls);
    return v;
}

// A record that the conversion must refuse: its code, and no body of the
// kind attached to it (body_of gives the typed body or null).
struct Refused {
    uint8_t type;
    Vectors v;
    int rc;
};

template <typename BodyOf>
void expect_refused(uint8_t c, uint8_t sc, int (*convert)(KXFIntFloatModel*), BodyOf body_of,
                    const std::vector<Refused>& bad) {
    for (size_t i = 0; i < bad.size(); ++i) {
        Record x(c, sc, bad[i].type, bad[i].v, convert);
        EXPECT_EQ(x.rc, bad[i].rc) << "record " << i;
        EXPECT_EQ(body_of(x.model()), nullptr) << "record " << i;
    }
}

// A values-only store with one set of n states whose block B holds the
// given epoch.
struct OneSet {
    KXStates* s = nullptr;
    uint32_t set = 0;
    OneSet(uint8_t c, uint8_t sc, uint32_t n, const std::vector<double>& x, int ref_week, double ref_sec,
           uint8_t ssc = 0) {
        KXStatesNew(&s);
        KXStatesSetValuesOnly(s);
        uint32_t def = 0;
        KXStatesAddDefinition(s, c, sc, ssc, 2, n, 0, 1, 0, 0, 0, nullptr, 8, 0, &def);
        const uint16_t ids[2] = {1, 7};
        const KXSiteRefBlock ref{uint16_t(ref_week), ref_sec};
        EXPECT_EQ(KXStatesAddSet(s, def, 2, ids, kWeek, x.data(), kSec, nullptr, sizeof ref, &ref, 0, nullptr, 0, &set,
                                 nullptr, 0, 0),
                  0);
    }
    ~OneSet() { KXStatesFree(&s); }
    const double* x() const { return s->X + s->sets[set - 1].first - 1; }
    KXSiteRefBlock ref() const {
        KXSiteRefBlock r;
        std::memcpy(&r, s->block_b + s->sets[set - 1].block_b_offset, sizeof r);
        return r;
    }
};

TEST(ReceiverTypeRows, OneCoefficientFromTheContext) {
    KXObsContext ctx{};
    ctx.rcv_type[0] = 0.25;
    ctx.rcv_type[1] = -3.5;
    ctx.rcv_type_phase = 1250000.0;
    const struct {
        KXModelRowFunc row;
        double want;
    } cases[] = {{KXRowTypeCodeBias, 15.0}, {KXRowTypePhaseBias1, 1.25}, {KXRowTypePhaseBias2, -3.5}};
    for (const auto& k : cases) {
        int count = -1;
        double c[2] = {9, 9};
        EXPECT_EQ(k.row(nullptr, 1, &ctx, &count, c, nullptr), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(c[0], k.want);
        EXPECT_EQ(k.row(nullptr, 1, nullptr, &count, c, nullptr), 0);
        EXPECT_EQ(count, 0);
    }
}

// Two layers: degree 0 at 350 km, degree 1 at 450 km with 40 km thickness.
const Vectors kSiteIono{{4, 2, 0, 1}, {6370.0, 350.0, 20.0, 450.0, 40.0}};

TEST(SiteIonoModel, IntFloatRecordsAndRefusals) {
    Record r(15, 1, 2, kSiteIono, KXMDL_KXFIntFloatModelToSiteIono);
    ASSERT_EQ(r.rc, 0);
    const KXMDL_SiteIono* b = KXMDL_SiteIonoOf(r.model());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->layer_count, 2u);
    EXPECT_EQ(b->coef_count, 4u);
    EXPECT_EQ(b->layers[1].coef_count, 3u);
    EXPECT_EQ(b->layers[1].thickness, 40.0);
    const Vectors back = to_vectors(KXMDL_SiteIonoToKXFIntFloatModel, r.model());
    EXPECT_EQ(back.ints, kSiteIono.ints);
    EXPECT_EQ(back.dbls, kSiteIono.dbls);

    expect_refused(15, 1, KXMDL_KXFIntFloatModelToSiteIono, KXMDL_SiteIonoOf,
                   {
                       {1, {{5, 2, 0, 1}, kSiteIono.dbls}, KXMDL_BAD_RECORD},         // count is not the layers' sum
                       {1, {{0, 0}, {6370.0}}, KXMDL_BAD_RECORD},                     // no layer
                       {1, {{2081, 1, 64}, {6370.0, 450.0, 0.0}}, KXMDL_BAD_RECORD},  // degree beyond 63
                       {1, {{4, 2, 0, 1}, {6370.0, 350.0, 20.0, 450.0}}, KXMDL_BAD_RECORD},  // a thickness short
                       {3, kSiteIono, KXMDL_BAD_TYPE},
                   });
    KXMDL_Model* m = nullptr;
    EXPECT_EQ(KXMDL_NewSiteIono(&m, 1), 0);
    EXPECT_EQ(KXMDL_SetSiteIonoLayer(m, 16, 1, 450.0, 0.0), KXMDL_BAD_RECORD);
    EXPECT_EQ(KXMDL_SetSiteIonoLayer(m, 2, 2, 450.0, 0.0), 0);
    EXPECT_EQ(KXMDL_SiteIonoOf(m)->layer_count, 3u);
    EXPECT_EQ(KXMDL_SiteIonoOf(m)->coef_count, 1u + 1u + 6u);  // layers 0 and 1 of degree 0
    KXMDL_FreeSiteIono(&m);
    EXPECT_EQ(m, nullptr);
}

// Pierce point of the line from rcv towards sat on a sphere of radius rs (m)
// and the slant factor there.
void pierce_by_hand(const double rcv[3], const double sat[3], double rs, double unit[3], double* factor) {
    double d[3], n = 0.0;
    for (int i = 0; i < 3; ++i) n += (sat[i] - rcv[i]) * (sat[i] - rcv[i]);
    n = std::sqrt(n);
    for (int i = 0; i < 3; ++i) d[i] = (sat[i] - rcv[i]) / n;
    const double b = rcv[0] * d[0] + rcv[1] * d[1] + rcv[2] * d[2];
    const double c = rcv[0] * rcv[0] + rcv[1] * rcv[1] + rcv[2] * rcv[2] - rs * rs;
    const double s = -b + std::sqrt(b * b - c);
    double p[3], pn = 0.0;
    for (int i = 0; i < 3; ++i) {
        p[i] = rcv[i] + s * d[i];
        pn += p[i] * p[i];
    }
    pn = std::sqrt(pn);
    double cz = 0.0;
    for (int i = 0; i < 3; ++i) {
        unit[i] = p[i] / pn;
        cz += d[i] * unit[i];
    }
    *factor = 1.0 / cz;
}

// A site on the equator at longitude 0 (on the 6370 km sphere) and a
// satellite to the north-east.
struct SiteGeometry {
    StaPos pos{};
    Eph_RcvSvGeom geom{};
    KXObsContext ctx{};
    SiteGeometry() {
        pos.xyz[0] = 6370e3;
        const double d[3] = {0.8, 0.3, 0.5};
        const double dn = std::sqrt(0.64 + 0.09 + 0.25);
        for (int i = 0; i < 3; ++i) {
            geom.rcv[i] = pos.xyz[i];
            geom.sv_pos[i] = pos.xyz[i] + 2.0e7 * d[i] / dn;
        }
        ctx.week = kWeek;
        ctx.seconds = kSec;
        ctx.receiver = &pos;
        ctx.geometry = &geom;
    }
};

TEST(SiteIonoRow, LayersAtTheirPiercePoints) {
    SiteGeometry g;
    for (uint8_t type : {1, 2}) {
        Record r(15, 1, type, kSiteIono, KXMDL_KXFIntFloatModelToSiteIono);
        ASSERT_EQ(r.rc, 0);
        OneSet os(15, 1, 4, {0, 0, 0, 0}, kWeek, kSec);
        int count = 0;
        double c[4];
        ASSERT_EQ(KXRowSiteIono(os.s, os.set, &g.ctx, &count, c, r.model()), 0);
        ASSERT_EQ(count, 4);
        // Layer 0 (degree 0): its slant factor; type 2 adds the thickness term.
        const struct { double h, t; } layer[2] = {{350.0, 20.0}, {450.0, 40.0}};
        double f[2], unit[2][3];
        for (int l = 0; l < 2; ++l) {
            pierce_by_hand(g.geom.rcv, g.geom.sv_pos, (6370.0 + layer[l].h) * 1e3, unit[l], &f[l]);
            if (type == 2) {
                const double q = layer[l].t / 2.0 / (6370.0 + layer[l].h);
                f[l] += 0.5 * (std::pow(f[l], 5) - std::pow(f[l], 3)) * q * q;
            }
        }
        EXPECT_NEAR(c[0], f[0], 1e-9);
        // Layer 1 (degree 1): F, F y, F x with x the northward and y the
        // eastward angle of the pierce point from the site, in 0.3 rad.
        const double north = std::atan2(unit[1][2], unit[1][0]);
        const double east = std::asin(unit[1][1]);
        EXPECT_NEAR(c[1], f[1], 1e-9);
        EXPECT_NEAR(c[2], f[1] * east / 0.3, 1e-9);
        EXPECT_NEAR(c[3], f[1] * north / 0.3, 1e-9);
        EXPECT_GT(std::fabs(c[2]), 0.05);
        EXPECT_GT(std::fabs(c[3]), 0.05);
        // A set with fewer states than the model's coefficients gets no row.
        OneSet small(15, 1, 3, {0, 0, 0}, kWeek, kSec);
        EXPECT_EQ(KXRowSiteIono(small.s, small.set, &g.ctx, &count, c, r.model()), 0);
        EXPECT_EQ(count, 0);
    }
}

// The site turns with the Earth under the Sun-fixed layers: after 60 s the
// degree-1 layer is re-expanded about the site's new place, 60 s of
// rotation east (in 0.3 rad), and block B takes the new epoch.
TEST(SiteIonoRow, CoefficientsFollowTheEarthRotation) {
    SiteGeometry g;
    Record r(15, 1, 1, kSiteIono, KXMDL_KXFIntFloatModelToSiteIono);
    ASSERT_EQ(r.rc, 0);
    const std::vector<double> x0 = {2.0, 1.0, 0.5, -0.25};
    OneSet os(15, 1, 4, x0, kWeek, kSec - 60.0);
    int count = 0;
    double c[4];
    ASSERT_EQ(KXRowSiteIono(os.s, os.set, &g.ctx, &count, c, r.model()), 0);
    const double east = 60.0 * 2.0 * kPi / 86400.0 / 0.3;
    EXPECT_EQ(os.x()[0], 2.0);  // degree 0: nothing to shift
    EXPECT_NEAR(os.x()[1], 1.0 + 0.5 * east, 1e-12);
    EXPECT_EQ(os.x()[2], 0.5);
    EXPECT_EQ(os.x()[3], -0.25);
    EXPECT_EQ(os.ref().week, kWeek);
    EXPECT_EQ(os.ref().seconds, kSec);
    // The same epoch again, or one within 0.01 s, moves nothing.
    const double moved = os.x()[1];
    g.ctx.seconds = kSec + 0.005;
    ASSERT_EQ(KXRowSiteIono(os.s, os.set, &g.ctx, &count, c, r.model()), 0);
    EXPECT_EQ(os.x()[1], moved);
    EXPECT_EQ(os.ref().seconds, kSec);
    // A set without an epoch yet only takes the context's.
    OneSet fresh(15, 1, 4, x0, 0, 0.0);
    ASSERT_EQ(KXRowSiteIono(fresh.s, fresh.set, &g.ctx, &count, c, r.model()), 0);
    EXPECT_EQ(fresh.x()[1], 1.0);
    EXPECT_EQ(fresh.ref().week, kWeek);
    EXPECT_EQ(fresh.ref().seconds, kSec + 0.005);
}

TEST(SatTypeAntenna, IntFloatRecordsAndRefusals) {
    const Vectors good{{6}, {2.0}};
    Record r(5, 8, 1, good, KXMDL_KXFIntFloatModelToSatTypeAntenna);
    ASSERT_EQ(r.rc, 0);
    const KXMDL_SatTypeAntenna* b = KXMDL_SatTypeAntennaOf(r.model());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->node_count, 6u);
    EXPECT_NEAR(b->node_spacing, 2.0 * kDeg, 1e-15);
    const Vectors back = to_vectors(KXMDL_SatTypeAntennaToKXFIntFloatModel, r.model());
    EXPECT_EQ(back.ints, good.ints);
    EXPECT_NEAR(back.dbls.at(0), 2.0, 1e-12);
    expect_refused(5, 8, KXMDL_KXFIntFloatModelToSatTypeAntenna, KXMDL_SatTypeAntennaOf,
                   {
                       {1, {{0}, {2.0}}, KXMDL_BAD_RECORD},
                       {1, {{257}, {2.0}}, KXMDL_BAD_RECORD},
                       {1, {{6}, {0.0}}, KXMDL_BAD_RECORD},
                       {1, {{6}, {}}, KXMDL_BAD_RECORD},
                       {2, {{6}, {2.0}}, KXMDL_BAD_TYPE},
                   });
}

// Cubic B-spline weights: B(3.5) = B(0.5) = 1/48, B(2.5) = B(1.5) = 23/48.
TEST(SatTypeAntenna, NodeWeightsAtTheNadirAngle) {
    Record r(5, 8, 1, {{6}, {2.0}}, KXMDL_KXFIntFloatModelToSatTypeAntenna);
    ASSERT_EQ(r.rc, 0);
    OneSet os(5, 8, 6, std::vector<double>(6, 0.0), kWeek, kSec);
    Eph_RcvSvGeom geom{};
    KXObsContext ctx{};
    ctx.geometry = &geom;
    const double a = 1.0 / 48, b = 23.0 / 48;
    const struct {
        double nadir_deg;
        double want[6];
    } cases[] = {
        {5.0, {a, b, b, a, 0, 0}}, {11.0, {0, 0, 0, a, b, b}},  // the weight of node 6 lies beyond the last node
    };
    for (const auto& k : cases) {
        geom.nadir = k.nadir_deg * kDeg;
        int count = 0;
        double c[6];
        ASSERT_EQ(KXRowSatTypeAntenna(os.s, os.set, &ctx, &count, c, r.model()), 0);
        ASSERT_EQ(count, 6);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(c[i], k.want[i], 1e-12) << k.nadir_deg << " node " << i;
    }
    OneSet small(5, 8, 5, std::vector<double>(5, 0.0), kWeek, kSec);
    int count = -1;
    double c[6];
    ASSERT_EQ(KXRowSatTypeAntenna(small.s, small.set, &ctx, &count, c, r.model()), 0);
    EXPECT_EQ(count, 0);
}

// The setup registers the kinds with their rows and models; a set of each
// then gets its row through the store. A receiver antenna record without its
// model object gets a row of no coefficients.
TEST(SiteRowsSetup, KindsRegisteredWithTheirRows) {
    KXFilter* f = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&f, "site", nullptr, 1), 0);
    ASSERT_EQ(KXFilterNewModelParametersX(&f->model_params, 1), 0);
    KXFilterModelParameters* p = f->model_params;
    ASSERT_EQ(KXFilterNewIntFloatModel(&p->site_iono, 15, 1, 0, 0, 2, 0, 4, kSiteIono.ints.data(), 5,
                                       kSiteIono.dbls.data(), nullptr),
              0);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToSiteIono(p->site_iono), 0);
    p->sat_type = static_cast<KXFIntFloatModel**>(std::calloc(4, sizeof(KXFIntFloatModel*)));
    const int32_t nodes[1] = {6};
    const double spacing[1] = {2.0};
    ASSERT_EQ(KXFilterNewIntFloatModel(&p->sat_type[0], 5, 8, 0, 0, 1, 0, 1, nodes, 1, spacing, nullptr), 0);
    ASSERT_EQ(KXMDL_KXFIntFloatModelToSatTypeAntenna(p->sat_type[0]), 0);
    ASSERT_EQ(KXFilterNewIntFloatModel(&p->ant_pcv, 16, 7, 0, 0, 1, 0, 1, nodes, 0, nullptr, nullptr), 0);
    for (int flag : {KXF_SITE_IONO, KXF_SATTYPE_GDV, KXF_ANT_PCV, KXF_RCVTYPE_CODE_BIAS, KXF_RCVTYPE_PHASE_BIAS_1,
                     KXF_RCVTYPE_PHASE_BIAS_2})
        f->flags->flag[flag] = 1;
    ASSERT_EQ(KXFilterSetupModels(f), 0);

    SiteGeometry g;
    g.geom.nadir = 5.0 * kDeg;
    g.ctx.rcv_type[0] = 0.5;
    const struct {
        int entry;
        uint32_t states;
        int rc;
        int count;
    } cases[] = {
        {45, 4, 0, 4},  // site ionosphere
        {41, 6, 0, 6},  // satellite-type group-delay variation
        {50, 1, 0, 1},  // receiver-type code bias
        {48, 1, 0, 1},  // receiver-type phase bias, first signal
        {49, 1, 0, 1},  // receiver-type phase bias, second signal
        {32, 6, 0, 0},  // receiver antenna phase-centre variation
    };
    for (const auto& k : cases) {
        const int32_t def = f->def_index->entry[k.entry];
        ASSERT_GT(def, 0) << k.entry;
        EXPECT_EQ(f->states->defs[def - 1].states_per_block, k.states) << k.entry;
        const uint16_t ids[6] = {1, 1, 0, 1, 0, 0};
        const KXSiteRefBlock ref{uint16_t(kWeek), kSec};
        uint32_t set = 0;
        ASSERT_EQ(KXStatesAddSet(f->states, uint32_t(def), f->states->defs[def - 1].id_count, ids, kWeek, nullptr, kSec,
                                 nullptr, sizeof ref, &ref, 0, nullptr, 0, &set, nullptr, 0, 0),
                  0);
        int count = -1;
        double c[8] = {};
        EXPECT_EQ(KXStatesCallModel(f->states, set, &g.ctx, &count, c), k.rc) << k.entry;
        if (k.rc == 0) {
            EXPECT_EQ(count, k.count) << k.entry;
        }
    }
    KXFilterFreeFilter(&f);
}

// Receiver antenna of 4 states per set: a phase-centre pattern of 4 values,
// a second pattern of 3 and a delay variation of 2.
const Vectors kRcvAntenna{{4, 4, 3, 2}, {0.5, -1.25, 2.0, 3.5, 10.0, -20.0, 40.0, 0.75, -0.125}};

std::vector<double> values(size_t n, double v = 1.0) { return std::vector<double>(n, v); }

TEST(ReceiverAntennaModel, IntFloatRecordsAndRefusals) {
    Record r(16, 7, 1, kRcvAntenna, KXMDL_KXFIntFloatModelToReceiverAntenna);
    ASSERT_EQ(r.rc, 0);
    const KXMDL_ReceiverAntenna* b = KXMDL_ReceiverAntennaOf(r.model());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->state_count, 4u);
    EXPECT_EQ(b->pcv_count, 4u);
    EXPECT_EQ(b->pcv2_count, 3u);
    EXPECT_EQ(b->gdv_count, 2u);
    EXPECT_EQ(b->pcv[3], 3.5);
    EXPECT_EQ(b->pcv2[0], 10.0);
    EXPECT_EQ(b->pcv2[2], 40.0);
    EXPECT_EQ(b->gdv[1], -0.125);
    const Vectors back = to_vectors(KXMDL_ReceiverAntennaToKXFIntFloatModel, r.model());
    EXPECT_EQ(back.ints, kRcvAntenna.ints);
    EXPECT_EQ(back.dbls, kRcvAntenna.dbls);

    expect_refused(16, 7, KXMDL_KXFIntFloatModelToReceiverAntenna, KXMDL_ReceiverAntennaOf,
                   {
                       {1, {{4, 4, 3, 2}, values(8)}, KXMDL_BAD_RECORD},     // a value short of P + Q + G
                       {1, {{4, 4, 3, 2}, values(10)}, KXMDL_BAD_RECORD},    // a value over
                       {1, {{4, 4, 3}, values(7)}, KXMDL_BAD_RECORD},        // a count missing
                       {1, {{4, 4, 3, 2, 0}, values(9)}, KXMDL_BAD_RECORD},  // an integer over
                       {1, {{3, 4, 3, 2}, values(9)}, KXMDL_BAD_RECORD},     // a pattern longer than the set
                       {1, {{4, -1, 3, 2}, values(4)}, KXMDL_BAD_RECORD},    // a negative count
                       {1, {{0, 0, 0, 0}, {}}, KXMDL_BAD_RECORD},            // no states
                       {1, {{256, 1, 0, 0}, values(1)}, KXMDL_BAD_RECORD},   // more states than a set may have
                       {2, kRcvAntenna, KXMDL_BAD_TYPE},
                   });
    // A refused record keeps the model it had.
    r.rec->ints[0] = 3;
    EXPECT_EQ(KXMDL_KXFIntFloatModelToReceiverAntenna(r.rec), KXMDL_BAD_RECORD);
    EXPECT_EQ(KXMDL_ReceiverAntennaOf(r.model()), b);
    EXPECT_EQ(b->state_count, 4u);

    // The setup refuses what no record could carry, leaving the body as it was.
    KXMDL_Model* m = nullptr;
    ASSERT_EQ(KXMDL_NewReceiverAntenna(&m, 1), 0);
    KXMDL_ReceiverAntenna* body = KXMDL_ReceiverAntennaOf(m);
    const std::vector<double> many = values(255);
    EXPECT_EQ(KXMDL_SetupReceiverAntenna(body, 255, 200, many.data(), 56, many.data(), 0, nullptr), KXMDL_BAD_RECORD);
    EXPECT_EQ(KXMDL_SetupReceiverAntenna(body, 4, 2, nullptr, 0, nullptr, 0, nullptr), KXMDL_BAD_RECORD);
    EXPECT_EQ(body->state_count, 0u);
    EXPECT_EQ(KXMDL_SetupReceiverAntenna(nullptr, 4, 0, nullptr, 0, nullptr, 0, nullptr), KXMDL_NO_BODY);
    KXMDL_FreeReceiverAntenna(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(KXMDL_NewReceiverAntenna(&m, 2), KXMDL_BAD_TYPE);
    uint8_t type = 0, byte = 0;
    uint32_t ni = 0, nd = 0;
    int32_t* ints = nullptr;
    double* dbls = nullptr;
    EXPECT_EQ(KXMDL_ReceiverAntennaToKXFIntFloatModel(m, &type, &byte, &ni, &ints, &nd, &dbls), KXFILTER_NO_MODEL);
    KXMDL_FreeReceiverAntenna(&m);
}

std::vector<double> scaled(const std::vector<double>& x, double f) {
    std::vector<double> out;
    for (double v : x) out.push_back(v * f);
    return out;
}

// By the set's kind: the phase-centre pattern; the second pattern times the
// first band's carrier offset from channel 0 (GLONASS G1: k x 562.5 kHz) per
// 10^8 Hz; the delay variation; nothing for the C/N0 variation.
TEST(ReceiverAntennaRow, PatternByKindAndFrequencyChannel) {
    Record r(16, 7, 1, kRcvAntenna, KXMDL_KXFIntFloatModelToReceiverAntenna);
    ASSERT_EQ(r.rc, 0);
    const std::vector<double> pcv = {0.5, -1.25, 2.0, 3.5}, pcv2 = {10.0, -20.0, 40.0}, gdv = {0.75, -0.125};
    const struct {
        uint8_t sc, ssc;
        uint8_t gnss;
        int channel;
        std::vector<double> want;  // empty: count 0
    } cases[] = {
        {7, 0, GNSS_SYS_GPS, 0, pcv},
        {7, 0, GNSS_SYS_GLO, -7, pcv},  // no channel term in the first pattern
        {7, 1, GNSS_SYS_GLO, 5, scaled(pcv2, 0.028125)},
        {7, 1, GNSS_SYS_GLO, -7, scaled(pcv2, -0.039375)},
        {7, 2, GNSS_SYS_GLO, 12, scaled(pcv2, 0.0675)},  // any non-zero sub-sub-category
        {7, 1, GNSS_SYS_GLO, 0, {0.0, 0.0, 0.0}},
        {7, 1, GNSS_SYS_GAL, 3, {0.0, 0.0, 0.0}},  // no frequency channels
        {7, 1, GNSS_SYS_GPS, GLO_CHN_UNKNOWN, {0.0, 0.0, 0.0}},
        {7, 1, GNSS_SYS_GLO, GLO_CHN_UNKNOWN, {}},  // no carrier to offset
        {8, 0, GNSS_SYS_GLO, 5, gdv},
        {17, 0, GNSS_SYS_GPS, 0, {}},
    };
    KXObsContext ctx{};
    for (const auto& k : cases) {
        OneSet os(16, k.sc, 4, values(4, 0.0), kWeek, kSec, k.ssc);
        ctx.gnss = k.gnss;
        ctx.frq_channel = int8_t(k.channel);
        int count = -1;
        double c[4] = {9, 9, 9, 9};
        ASSERT_EQ(KXRowAntenna(os.s, os.set, &ctx, &count, c, r.model()), 0);
        const std::string what = "kind 16, " + std::to_string(k.sc) + ", " + std::to_string(k.ssc) + " system " +
                                 std::to_string(k.gnss) + " channel " + std::to_string(k.channel);
        ASSERT_EQ(count, int(k.want.size())) << what;
        for (size_t i = 0; i < k.want.size(); ++i) EXPECT_NEAR(c[i], k.want[i], 1e-14) << what << " state " << i;
    }
}

TEST(ReceiverAntennaRow, NoCoefficientsWhereNoPatternFits) {
    Record r(16, 7, 1, kRcvAntenna, KXMDL_KXFIntFloatModelToReceiverAntenna);
    Record no_pcv(16, 7, 1, {{4, 0, 3, 2}, values(5)}, KXMDL_KXFIntFloatModelToReceiverAntenna);
    Record sat_type(5, 8, 1, {{4}, {2.0}}, KXMDL_KXFIntFloatModelToSatTypeAntenna);
    ASSERT_EQ(r.rc + no_pcv.rc + sat_type.rc, 0);
    OneSet os(16, 7, 4, values(4, 0.0), kWeek, kSec);
    OneSet small(16, 7, 3, values(3, 0.0), kWeek, kSec);  // fewer states than the pattern
    KXObsContext ctx{};
    const struct {
        const OneSet* set;
        const KXObsContext* ctx;
        KXMDL_Model* model;
    } cases[] = {
        {&os, &ctx, no_pcv.model()},   {&small, &ctx, r.model()}, {&os, &ctx, nullptr},
        {&os, &ctx, sat_type.model()}, {&os, nullptr, r.model()},
    };
    for (const auto& k : cases) {
        int count = -1;
        double c[4];
        EXPECT_EQ(KXRowAntenna(k.set->s, k.set->set, k.ctx, &count, c, k.model), 0);
        EXPECT_EQ(count, 0) << (&k - cases);
    }
}

// The setup registers the four receiver antenna kinds with the antenna row
// and the model of each kind's slot; a set of each then gets its row through
// the store (never 22021).
TEST(ReceiverAntennaRow, KindsRegisteredAndCalledThroughTheStore) {
    KXFilter* f = nullptr;
    ASSERT_EQ(KXFilterNewFilterX(&f, "antenna", nullptr, 1), 0);
    ASSERT_EQ(KXFilterNewModelParametersX(&f->model_params, 1), 0);
    KXFilterModelParameters* p = f->model_params;
    const struct {
        KXFIntFloatModel** slot;
        uint8_t sc, ssc;
        int flag;
        int entry;
        int count;
        double first;
    } kinds[] = {
        {&p->ant_pcv, 7, 0, KXF_ANT_PCV, 32, 4, 0.5},
        {&p->ant_pcv_2, 7, 1, KXF_ANT_PCV_2, 33, 3, 10.0 * 0.01125},  // channel 2: 1.125 MHz
        {&p->ant_gdv, 8, 0, KXF_ANT_GDV, 31, 2, 0.75},
        {&p->ant_cnv, 17, 0, KXF_ANT_CNV, 34, 0, 0.0},
    };
    for (const auto& k : kinds) {
        ASSERT_EQ(KXFilterNewIntFloatModel(k.slot, 16, k.sc, k.ssc, 0, 1, 0, 4, kRcvAntenna.ints.data(), 9,
                                           kRcvAntenna.dbls.data(), nullptr),
                  0);
        ASSERT_EQ(KXMDL_KXFIntFloatModelToReceiverAntenna(*k.slot), 0);
        f->flags->flag[k.flag] = 1;
    }
    ASSERT_EQ(KXFilterSetupModels(f), 0);
    KXObsContext ctx{};
    ctx.gnss = GNSS_SYS_GLO;
    ctx.frq_channel = 2;
    for (const auto& k : kinds) {
        const int32_t def = f->def_index->entry[k.entry];
        ASSERT_GT(def, 0) << k.entry;
        const KXStateDef& d = f->states->defs[def - 1];
        EXPECT_EQ(d.category, 16);
        EXPECT_EQ(d.sub_category, k.sc);
        EXPECT_EQ(d.sub_sub_category, k.ssc);
        EXPECT_EQ(d.states_per_block, 4u) << k.entry;
        const uint16_t ids[3] = {1, 1, 0};
        uint32_t set = 0;
        ASSERT_EQ(KXStatesAddSet(f->states, uint32_t(def), d.id_count, ids, kWeek, nullptr, kSec, nullptr, 0, nullptr,
                                 0, nullptr, 0, &set, nullptr, 0, 0),
                  0);
        int count = -1;
        double c[4] = {};
        ASSERT_EQ(KXStatesCallModel(f->states, set, &ctx, &count, c), 0) << k.entry;
        EXPECT_EQ(count, k.count) << k.entry;
        if (k.count) {
            EXPECT_NEAR(c[0], k.first, 1e-14) << k.entry;
        }
    }
    KXFilterFreeFilter(&f);
}

}  // namespace
