// Encoder statistics and message log records: sizes, printed lines and
// release of their parts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gnss_base/gnss_tables.h"
#include "tesk/tesk_handle.h"
#include "tesk/tesk_msg_log.h"
#include "tesk/tesk_stats.h"
#include "tesk_bits/tesk_result.h"
#include "tesk_test_util.h"

using tesk_test::capture;

// Bytes round the bits up: 9 bits gives 2. Framed bits are bytes × 8 + 64: 100 bits → 13 bytes →
// 168 framed bits, or 21 framed bytes.
TEST(TeskStats, SizeEntry) {
    struct Case {
        int32_t bits;
        uint32_t bytes, framed_bits, framed_bytes;
    };
    // clang-format off
    const Case cases[] = {
        {100, 13, 168, 21},
        {  0,  0,  64,  8},
        {  8,  1,  72,  9},
        {  9,  2,  80, 10},
    };
    // clang-format on
    for (const Case& c : cases) {
        TESK_STATS_SIZE s{};
        ASSERT_EQ(tesk_stats_set_size(&s, c.bits, 7), 0);
        EXPECT_EQ(s.count, 7u);
        EXPECT_EQ(s.bits, static_cast<uint32_t>(c.bits));
        EXPECT_EQ(s.bytes, c.bytes) << c.bits;
        EXPECT_EQ(s.framed_bits, c.framed_bits) << c.bits;
        EXPECT_EQ(s.framed_bytes, c.framed_bytes) << c.bits;
    }
    // A null entry is refused with -1.
    EXPECT_EQ(tesk_stats_set_size(nullptr, 1, 1), -1);
}

// Every part with its lists is released with the handle (the sanitizer
// reports anything left behind).
TEST(TeskStats, HandleReleasesEveryPart) {
    // Every stats part is filled by hand, so freeing the handle has to walk each list, table and
    // buffer.
    TESK_HANDLE* h = nullptr;
    ASSERT_EQ(tesk_handle_malloc_handle(&h), 0);
    // Each list holds 4 doubles, so any list left unreleased shows up.
    auto list = [] {
        auto* l = static_cast<TESK_STATS_LIST*>(std::calloc(1, sizeof(TESK_STATS_LIST)));
        l->count = 4;
        l->data = std::calloc(4, sizeof(double));
        return l;
    };
    auto* st = static_cast<TESK_STATS*>(std::calloc(1, sizeof(TESK_STATS)));
    h->stats = st;
    st->lowrate = static_cast<TESK_STATS_LOWRATE*>(std::calloc(1, sizeof(TESK_STATS_LOWRATE)));
    st->lowrate->code_bias[3] = list();
    st->highrate = static_cast<TESK_STATS_HIGHRATE*>(std::calloc(1, sizeof(TESK_STATS_HIGHRATE)));
    st->grid = static_cast<TESK_STATS_GRID*>(std::calloc(1, sizeof(TESK_STATS_GRID)));
    void* table = nullptr;
    // The grid lists live in a satellite table of list pointers; two far-apart cells, [6][13] and
    // [0][0], are filled.
    ASSERT_EQ(GnssTabNewSatTable(&table, sizeof(TESK_STATS_LIST*), nullptr), 0);
    st->grid->lists = static_cast<TESK_STATS_LIST***>(table);
    st->grid->lists[6][13] = list();
    st->grid->lists[0][0] = list();
    st->comp_a = static_cast<TESK_STATS_COMP*>(std::calloc(1, sizeof(TESK_STATS_COMP)));
    st->comp_a->comp[15] = list();
    st->comp_a->extra = list();
    st->comp_b = static_cast<TESK_STATS_COMP*>(std::calloc(1, sizeof(TESK_STATS_COMP)));
    st->quality = static_cast<TESK_STATS_QUALITY*>(std::calloc(1, sizeof(TESK_STATS_QUALITY)));
    st->quality->phase_bias = list();
    st->buffer_a = std::malloc(16);
    st->buffer_c = std::malloc(16);

    // A part freed alone is nulled; a second free finds nothing to do.
    EXPECT_EQ(tesk_stats_free_comp_b(st), 0);
    EXPECT_EQ(st->comp_b, nullptr);
    EXPECT_EQ(tesk_stats_free_comp_b(st), 0);
    EXPECT_EQ(tesk_stats_free_lowrate(nullptr), -1);
    EXPECT_EQ(tesk_stats_free_buffer_b(nullptr), -1);

    // Freeing the stats nulls h->stats before the handle itself is freed.
    EXPECT_EQ(tesk_handle_free_stats(h), 0);
    EXPECT_EQ(h->stats, nullptr);
    EXPECT_EQ(tesk_handle_free_handle(&h), 0);
}

namespace {

// Every test gets a log for message 2 named "conv", freed and checked in TearDown.
struct MsgLogFixture : ::testing::Test {
    TESK_MSG_LOG* log = nullptr;
    void SetUp() override { ASSERT_EQ(tesk_msg_log_new(&log, 2, "conv"), 0); }
    void TearDown() override { EXPECT_EQ(tesk_msg_log_free(&log), 0); }
    std::string line(const char* prefix = nullptr) {
        return capture([&](FILE* f) { EXPECT_EQ(tesk_msg_log_print(log, f, 0, prefix), 0); });
    }
};

}  // namespace

TEST_F(MsgLogFixture, LineWithoutParts) {
    log->log_week = 2345;
    log->log_sec = 12.5;
    log->epoch_week = 2345;
    log->epoch_sec = 10.0;
    log->bits = 100;
    log->msg_sub = 3;
    ASSERT_EQ(tesk_msg_log_set_bytes(log, 0), 0);
    // 100 bits gives 13 bytes. The log time prints with three decimals and the epoch time with
    // one.
    EXPECT_EQ(line(), "DBG_MSG_LOG,conv,2345,000012.500,2345,000010.0,ZM002, 3,  13, 100,0x0000,0,0,0,0,0,0,0,0,0\n");
    // Reset keeps name, number and parts.
    ASSERT_EQ(tesk_msg_log_reset(log), 0);
    EXPECT_EQ(line("NEW_DBG_LOG"),
              "NEW_DBG_LOG,conv,0000,000000.000,0000,000000.0,ZM002, 3,   0,   0,0x0000,0,0,0,0,0,0,0,0,0\n");
}

// Bit 1 adds 8 bytes (13 → 21). Bits 1+3 and 2+4 each give 22. Bit 0 and bit 6 change nothing.
TEST_F(MsgLogFixture, BytesPerFramingBits) {
    struct Case {
        int32_t bits, mask, bytes;
    };
    // clang-format off
    const Case cases[] = {
        {100, 0,                 13},
        {100, (1 << 1) | (1 << 3), 22},
        {100, 1 << 1,            21},  // framed as 4090.7
        {100, (1 << 2) | (1 << 4), 22},
        {100, 1 | (1 << 6),      13},  // bit 0 and higher bits add nothing
        {  0, 0,                  0},
    };
    // clang-format on
    for (const Case& c : cases) {
        log->bits = c.bits;
        ASSERT_EQ(tesk_msg_log_set_bytes(log, c.mask), 0);
        EXPECT_EQ(log->bytes, c.bytes) << c.bits << " mask " << c.mask;
    }
}

TEST_F(MsgLogFixture, GridExpectationAndParts) {
    // Grid 5 with IOD 3 prints as "5,3".
    ASSERT_EQ(tesk_msg_log_set_grid(log, 5, 3), 0);
    log->grid->grid_points = 50;
    log->grid->grid_values = 50;
    ASSERT_EQ(tesk_msg_log_svgroup_new(&log->svgroup), 0);
    log->svgroup->mask = 0x1f;
    log->svgroup->nsat = 12;
    log->svgroup->nsent = 0;
    // With 0 satellites sent, the expectation is the 50 points and its difference is 0. The
    // sent-minus-total column is 0 - 12 = -12.
    EXPECT_EQ(line("P"),
              "P,conv,0000,000000.000,0000,000000.0,ZM002, 0,   0,   0,0x001f,12, 0,-12,5,3,50,50,50,0,0,0\n");
    // With satellites sent, the expectation is points times satellites.
    log->svgroup->nsent = 10;
    ASSERT_EQ(tesk_msg_log_region_new(&log->region), 0);
    log->region->region_id = 1;
    // With 10 sent, the expectation is 50 × 10 = 500 and the difference is 50 - 500 = -450; region
    // 1 follows.
    EXPECT_EQ(line("P"),
              "P,conv,0000,000000.000,0000,000000.0,ZM002, 0,   0,   0,0x001f,12,10, -2,5,3,50,500,50,-450,1,0\n");
    // Grid ID 0 is refused with the grid error.
    EXPECT_EQ(tesk_msg_log_set_grid(log, 0, 1), TESK_ERR_GRID_ID);
}

TEST(TeskMsgLog, FullNameAndLongLineAreCut) {
    TESK_MSG_LOG* log = nullptr;
    const std::string name(200, 'n');
    ASSERT_EQ(tesk_msg_log_new(&log, 1, name.c_str()), 0);
    // Only TESK_MSG_LOG_NAME bytes of the 200-character name are kept.
    EXPECT_EQ(std::memcmp(log->name, name.data(), TESK_MSG_LOG_NAME), 0);
    const std::string out = capture([&](FILE* f) { EXPECT_EQ(tesk_msg_log_print(log, f, 0, "X"), 0); });
    // The line is cut after 125 name characters: "X," + 125 + newline = 128 characters.
    EXPECT_EQ(out, "X," + std::string(125, 'n') + "\n");
    // An empty name prints as TESK; a new record replaces the old one.
    ASSERT_EQ(tesk_msg_log_new(&log, 13, ""), 0);
    const std::string out2 = capture([&](FILE* f) { tesk_msg_log_print(log, f, 0, nullptr); });
    EXPECT_EQ(out2.rfind("DBG_MSG_LOG,TESK,", 0), 0u) << out2;
    EXPECT_NE(out2.find(",ZM013, 0,"), std::string::npos);
    EXPECT_EQ(tesk_msg_log_free(&log), 0);
    // The first free nulls the pointer, so the second finds nothing and returns 0.
    EXPECT_EQ(tesk_msg_log_free(&log), 0);
}

TEST(TeskMsgLog, Refusals) {
    TESK_MSG_LOG* log = nullptr;
    // Each null argument maps to its own error code. A message ID of 0 is refused and log stays
    // null.
    EXPECT_EQ(tesk_msg_log_new(nullptr, 1, nullptr), TESK_ERR_MSG_LOG);
    EXPECT_EQ(tesk_msg_log_new(&log, 0, nullptr), TESK_ERR_MSG_ID);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(tesk_msg_log_free(nullptr), TESK_ERR_MSG_LOG);
    EXPECT_EQ(tesk_msg_log_reset(nullptr), TESK_ERR_MSG_LOG);
    EXPECT_EQ(tesk_msg_log_set_bytes(nullptr, 0), TESK_ERR_MSG_LOG);
    EXPECT_EQ(tesk_msg_log_set_grid(nullptr, 1, 0), TESK_ERR_MSG_LOG);
    EXPECT_EQ(tesk_msg_log_print(nullptr, nullptr, 0, nullptr), TESK_ERR_MSG_LOG);
    EXPECT_EQ(tesk_msg_log_svgroup_new(nullptr), TESK_ERR_MSG_LOG_SVGROUP);
    EXPECT_EQ(tesk_msg_log_grid_new(nullptr), TESK_ERR_MSG_LOG_GRID);
    EXPECT_EQ(tesk_msg_log_region_new(nullptr), TESK_ERR_MSG_LOG_REGION);
    EXPECT_EQ(tesk_msg_log_svgroup_free(nullptr), TESK_ERR_MSG_LOG_SVGROUP);
    EXPECT_EQ(tesk_msg_log_grid_free(nullptr), TESK_ERR_MSG_LOG_GRID);
    EXPECT_EQ(tesk_msg_log_region_free(nullptr), TESK_ERR_MSG_LOG_REGION);
    TESK_MSG_LOG_GRID* g = nullptr;
    // Freeing a null grid pointer by address is not an error.
    EXPECT_EQ(tesk_msg_log_grid_free(&g), 0);
}
