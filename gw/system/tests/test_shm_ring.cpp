// Message rings and multi-channel stores: layouts at their offsets, order and
// wrap, readers that fall behind, another process writing, writers killed at
// every step of a write, and damaged words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "shm_helper_run.h"
#include "shm_test_layout.h"
#include "system/tlw_sys_clock.h"
#include "system/tlw_sys_result.h"
#include "system/tlw_sys_ring.h"
#include "system/tlw_sys_shm.h"

namespace {

uint32_t W32(const void* d, size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(d) + off, 4);
    return v;
}
uint64_t W64(const void* d, size_t off) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(d) + off, 8);
    return v;
}
void Put32(void* d, size_t off, uint32_t v) { std::memcpy(static_cast<uint8_t*>(d) + off, &v, 4); }

uint8_t* Data(TLWShmBlock* b) { return static_cast<uint8_t*>(TLWShmBlockData(b)); }

// A reader of a ring or a store with its own growing buffer.
struct Reader {
    void* buf = nullptr;
    uint32_t size = 0, len = 0;
    ~Reader() { std::free(buf); }
    std::string Text() const { return std::string(static_cast<const char*>(buf), len); }
    int Ring(TLWRing* r, uint32_t ms = 0, uint32_t* backlog = nullptr) {
        return TLWRingRead(r, ms, &size, &len, &buf, backlog);
    }
    int Mc(TLWMc* mc, uint32_t ms = 0, uint32_t* channel = nullptr, uint64_t* id = nullptr, uint32_t* newer = nullptr,
           uint32_t* age = nullptr) {
        return TLWMcRead(mc, ms, &size, &buf, &len, channel, age, id, newer);
    }
    int Chn(TLWMc* mc, const uint32_t keys[3], int dir, uint64_t* id = nullptr, uint32_t* age = nullptr) {
        return TLWMcReadChannel(mc, keys, dir, &size, &buf, &len, age, id);
    }
};

int Write(TLWRing* r, const std::string& m) { return TLWRingWrite(r, static_cast<uint32_t>(m.size()), m.data()); }
int Write(TLWMc* mc, uint32_t c, const std::string& m, uint64_t* id = nullptr) {
    return TLWMcWrite(mc, c, static_cast<uint32_t>(m.size()), m.data(), nullptr, nullptr, id);
}

TEST(ShmRing, HeaderAtItsOffsets) {
    ShmName n("ring");
    TLWRing* r = nullptr;
    ASSERT_EQ(TLWRingCreate(n.base.c_str(), &r, 16, 256), 0);
    EXPECT_TRUE(n.Exists(".shm.0"));
    uint8_t* d = Data(r->block);
    EXPECT_EQ(TLWShmBlockSize(r->block), 272u);
    EXPECT_EQ(TLWRingReserved(r), d + 56);
    ASSERT_EQ(Write(r, "abc"), 0);
    ASSERT_EQ(Write(r, "hello"), 0);
    // clang-format off
    const struct { size_t off; uint64_t value; bool wide; } words[] = {
        {TLW_RING_H_MAGIC, 100, false}, {TLW_RING_H_HEADER_SIZE, 56, false}, {TLW_RING_H_LEN_SIZE, 4, false},
        {TLW_RING_H_CAPACITY, 200, false}, {TLW_RING_H_OFFSET, 72, false}, {TLW_RING_H_WRITE, 16, false},
        {TLW_RING_H_OLDEST, 0, false}, {TLW_RING_H_COUNT, 2, false}, {TLW_RING_H_OLDEST_SEQ, 1, true},
        {TLW_RING_H_WRITTEN, 2, true}, {TLW_RING_H_ZERO, 0, true},
    };
    // clang-format on
    for (const auto& w : words) EXPECT_EQ(w.wide ? W64(d, w.off) : W32(d, w.off), w.value) << w.off;
    EXPECT_EQ(W32(d, 72), 3u);
    EXPECT_EQ(std::memcmp(d + 76, "abc", 3), 0);
    EXPECT_EQ(W32(d, 79), 5u);
    EXPECT_EQ(std::memcmp(d + 83, "hello", 5), 0);
    // Created again: the ring exists, and this holder starts at the oldest.
    TLWRing* again = nullptr;
    ASSERT_EQ(TLWRingCreate(n.base.c_str(), &again, 16, 256), TLW_SYS_ALREADY_EXISTS);
    Reader rd;
    uint32_t backlog = 0;
    ASSERT_EQ(rd.Ring(again, 0, &backlog), 0);
    EXPECT_EQ(rd.Text(), "abc");
    EXPECT_EQ(backlog, 2u);
    TLWRingClose(&again);
    TLWRingClose(&r);
    ShmName absent("ring");
    EXPECT_EQ(TLWRingOpen(absent.base.c_str(), &r), TLW_SYS_NOT_FOUND);
    EXPECT_FALSE(absent.Exists(".ctl"));
    EXPECT_EQ(TLWRingCreate(absent.base.c_str(), &r, 0, 60), TLW_SYS_INVALID_PARAMETER);
}

TEST(ShmRing, CapacityWrapAndReadersThatFallBehind) {
    // Each holder is a reader of its own.
    ShmName n("ring");
    TLWRing *r = nullptr, *other = nullptr;
    ASSERT_EQ(TLWRingCreate(n.base.c_str(), &r, 0, 56 + 64), 0);
    ASSERT_EQ(TLWRingOpen(n.base.c_str(), &other), 0);
    // capacity 64: a message of 60 bytes fills an empty ring, 61 never fits.
    EXPECT_EQ(Write(r, std::string(61, 'x')), TLW_SYS_BLOCK_TOO_BIG);
    ASSERT_EQ(Write(r, std::string(60, 'y')), 0);
    Reader keep, late;
    ASSERT_EQ(keep.Ring(r), 0);
    EXPECT_EQ(keep.Text(), std::string(60, 'y'));
    EXPECT_EQ(keep.Ring(r, 5), TLW_SYS_TIMEOUT);
    ASSERT_EQ(late.Ring(other), 0);
    // Messages of 1..13 bytes go round the ring many times; the reader that
    // keeps up gets every one in order, across the wrap of length words and
    // bytes.
    uint32_t seq = 0;
    for (int round = 0; round < 40; ++round) {
        const std::string m = std::to_string(seq++) + std::string(round % 11, char('a' + round % 26));
        ASSERT_EQ(Write(r, m), 0);
        uint32_t backlog = 0;
        ASSERT_EQ(keep.Ring(r, 0, &backlog), 0) << round;
        EXPECT_EQ(keep.Text(), m);
        EXPECT_EQ(backlog, 1u);
    }
    // The late reader was overtaken: it goes on at the oldest stored message
    // and then follows in order.
    const uint8_t* d = Data(r->block);
    const uint64_t oldest = W64(d, TLW_RING_H_OLDEST_SEQ), written = W64(d, TLW_RING_H_WRITTEN);
    ASSERT_GT(oldest, 2u);
    uint32_t backlog = 0;
    ASSERT_EQ(late.Ring(other, 0, &backlog), 0);
    EXPECT_EQ(backlog, written - oldest + 1);
    EXPECT_EQ(late.Text().substr(0, std::to_string(oldest - 2).size()), std::to_string(oldest - 2));
    for (uint64_t i = oldest + 1; i <= written; ++i) ASSERT_EQ(late.Ring(other), 0);
    EXPECT_EQ(late.Ring(other), TLW_SYS_TIMEOUT);
    EXPECT_EQ(TLWRingWrite(nullptr, 1, "x"), TLW_SYS_INVALID_HANDLE);
    TLWRingClose(&other);
    TLWRingClose(&r);
    // A ring of this process only.
    ASSERT_EQ(TLWRingCreate(nullptr, &r, 8, 56 + 16), 0);
    ASSERT_EQ(Write(r, "local"), 0);
    ASSERT_EQ(keep.Ring(r), 0);
    EXPECT_EQ(keep.Text(), "local");
    TLWRingClose(&r);
}

TEST(ShmRing, MessagesOfAnotherProcessArriveInOrder) {
    ShmName n("ring");
    TLWRing* r = nullptr;
    ASSERT_EQ(TLWRingCreate(n.base.c_str(), &r, 0, 4096), 0);
    ShmHelper writer({"ring-write", n.base, "0", "200"});
    Reader rd;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(rd.Ring(r, 10000), 0) << i;
        ASSERT_EQ(rd.Text(), "msg-" + std::to_string(i));
    }
    EXPECT_EQ(writer.Wait(), 0);
    TLWRingClose(&r);
}

// Ring contents as text, read by a fresh reader from the oldest message.
std::vector<std::string> RingTexts(TLWRing* r) {
    std::vector<std::string> out;
    r->next_seq = 0;
    Reader rd;
    int rc;
    while ((rc = rd.Ring(r)) == 0) out.push_back(rd.Text());
    EXPECT_EQ(rc, TLW_SYS_TIMEOUT);
    return out;
}

TEST(ShmRing, AWriterKilledAtAnyStepLeavesTheRingWhole) {
    ShmName n("ring");
    TLWRing* r = nullptr;
    // Room for four of the messages below: the fifth drops the oldest.
    const std::vector<std::string> before = {"one-one", "two-two", "three-3", "four-44"};
    const auto fill = [&] {
        ASSERT_EQ(TLWRingCreate(n.base.c_str(), &r, 0, 56 + 48), 0);
        for (const std::string& m : before) ASSERT_EQ(Write(r, m), 0);
        ASSERT_EQ(RingTexts(r), before);
    };
    fill();
    bool finished = false;
    int step = 1;
    for (; step < 100 && !finished; ++step) {
        // This process's first lock after the kill is the one of its open.
        TLWRingClose(&r);
        const int rc = RunHelper({"ring-die", n.base, std::to_string(step), "five-55"});
        finished = rc == 0;
        if (!finished) {
            ASSERT_EQ(rc, 128 + SIGKILL) << step;
        }
        ASSERT_EQ(TLWRingOpen(n.base.c_str(), &r), 0) << step;
        // The next process neither hangs nor sees half a message: the ring
        // holds the old messages (some dropped) and the new one at the end
        // only when its write was complete.
        const std::vector<std::string> now = RingTexts(r);
        ASSERT_FALSE(now.empty()) << step;
        bool has_new = now.back() == "five-55";
        const size_t old = now.size() - (has_new ? 1 : 0);
        for (size_t i = 0; i < old; ++i) EXPECT_EQ(now[i], before[before.size() - old + i]) << step;
        if (finished) {
            EXPECT_TRUE(has_new);
        }
        // The next write of this process finds a sound ring.
        ASSERT_EQ(Write(r, "probe"), 0) << step;
        EXPECT_EQ(RingTexts(r).back(), "probe") << step;
        TLWRingClose(&r);
        n.Remove();
        fill();
    }
    EXPECT_TRUE(finished);
    // Drop, copy, link and commit steps: the write was cut at each of them.
    EXPECT_GT(step, 15);
    ShmHelper holder({"ring-hold", n.base});
    ASSERT_EQ(holder.Line(), "locked");
    holder.Kill();
    holder.Wait();
    ASSERT_EQ(Write(r, "after"), 0);
    EXPECT_EQ(RingTexts(r).back(), "after");
    TLWRingClose(&r);
}

TEST(ShmRing, DamagedWordsGiveAClearError) {
    // clang-format off
    const struct { size_t off; uint32_t value; } damage[] = {
        {TLW_RING_H_MAGIC, 99}, {TLW_RING_H_HEADER_SIZE, 0}, {TLW_RING_H_CAPACITY, 0xFFFFFFF0},
        {TLW_RING_H_CAPACITY, 4}, {TLW_RING_H_OFFSET, 0xFFFFFF00}, {TLW_RING_H_OFFSET, 8},
        {TLW_RING_H_WRITE, 64}, {TLW_RING_H_OLDEST, 0x7FFFFFFF}, {TLW_RING_H_COUNT, 1000},
        {TLW_RING_H_OLDEST_SEQ, 0}, {TLW_RING_H_WRITTEN, 7},
    };
    // clang-format on
    for (const auto& c : damage) {
        TLWRing* r = nullptr;
        ASSERT_EQ(TLWRingCreate(nullptr, &r, 0, 56 + 64), 0);
        ASSERT_EQ(Write(r, "abc"), 0);
        Put32(Data(r->block), c.off, c.value);
        Reader rd;
        EXPECT_EQ(rd.Ring(r), TLW_SYS_MESSAGE_CORRUPTED) << c.off;
        EXPECT_EQ(Write(r, "x"), TLW_SYS_MESSAGE_CORRUPTED) << c.off;
        TLWRingClose(&r);
    }
    // A length word that runs past the ring.
    TLWRing* r = nullptr;
    ASSERT_EQ(TLWRingCreate(nullptr, &r, 0, 56 + 64), 0);
    ASSERT_EQ(Write(r, "abc"), 0);
    Put32(Data(r->block), 56, 61);
    Reader rd;
    EXPECT_EQ(rd.Ring(r), TLW_SYS_MESSAGE_CORRUPTED);
    EXPECT_EQ(Write(r, std::string(58, 'z')), TLW_SYS_MESSAGE_CORRUPTED);
    TLWRingClose(&r);
}

// Reads until a call fails (at most `most` messages): the messages read and
// the failing result.
template <typename F>
std::pair<int, int> ReadAll(F&& read, int most = 50) {
    int n = 0, rc;
    while ((rc = read()) == 0 && ++n < most) {
    }
    return {n, rc};
}

// A count beyond what the ring holds, or a length word that leads back to the
// message itself or out of the ring: a read and a write that must drop
// messages end with the damage error, and another ring keeps working.
TEST(ShmRing, DamagedCountsAndLengthsEndEveryWalk) {
    constexpr int kBad = TLW_SYS_MESSAGE_CORRUPTED;
    // Capacity 64: "abc" at 0 (7 bytes), "defg" at 7 (8 bytes), write position 15.
    // clang-format off
    const struct Case { const char* what; size_t off; uint32_t value; int reads, read_rc, write_rc; } cases[] = {
        {"count beyond the ring",      TLW_RING_H_COUNT, 17,          0, kBad, kBad},
        {"first length to itself",     56 + 0, 60,                    0, kBad, kBad},
        {"second length to itself",    56 + 7, 60,                    1, kBad, kBad},
        {"length out of the ring",     56 + 0, 0xFFFFFF00,            0, kBad, kBad},
        {"second length past the end", 56 + 7, 9,                     1, kBad, kBad},
    };
    // clang-format on
    TLWRing* other = nullptr;
    ASSERT_EQ(TLWRingCreate(nullptr, &other, 0, 56 + 64), 0);
    Reader other_rd;
    for (const Case& c : cases) {
        TLWRing* r = nullptr;
        ASSERT_EQ(TLWRingCreate(nullptr, &r, 0, 56 + 64), 0);
        ASSERT_EQ(Write(r, "abc"), 0);
        ASSERT_EQ(Write(r, "defg"), 0);
        ASSERT_EQ(W32(Data(r->block), TLW_RING_H_WRITE), 15u);
        Put32(Data(r->block), c.off, c.value);
        if (c.off == TLW_RING_H_COUNT) {
            const uint64_t written = c.value;  // sequence numbers that agree with the count
            std::memcpy(Data(r->block) + TLW_RING_H_WRITTEN, &written, 8);
        }
        Reader rd;
        const auto [reads, rc] = ReadAll([&] { return rd.Ring(r); });
        EXPECT_EQ(reads, c.reads) << c.what;
        EXPECT_EQ(rc, c.read_rc) << c.what;
        // 50 bytes drop both messages.
        EXPECT_EQ(Write(r, std::string(50, 'w')), c.write_rc) << c.what;
        TLWRingClose(&r);
        ASSERT_EQ(Write(other, c.what), 0);
        ASSERT_EQ(other_rd.Ring(other), 0);
        EXPECT_EQ(other_rd.Text(), c.what);
    }
    TLWRingClose(&other);
}

// ================================================================= stores

struct Store {
    TLWMcChannelDef* defs = ShmTestStoreDefs();
    ~Store() { TLWMcFreeChannelDefs(&defs, 2); }
};

const uint32_t kObs[3] = {1, 2, 3}, kEph[3] = {5, 6, 7};

TEST(ShmStore, LayoutAtItsOffsetsAndReopening) {
    ShmName n("mc");
    Store s;
    TLWMc* mc = nullptr;
    ASSERT_EQ(TLWMcCreate(n.base.c_str(), &mc, 2, s.defs, 0), 0);
    const uint8_t* d = Data(mc->block);
    // 48 + 2 x 208 = 464; channel 0: fixed data 464..472, ring 472 + 4 x 64;
    // channel 1: ring 728 + 2 x 80 = 888 bytes in all.
    EXPECT_EQ(TLWShmBlockSize(mc->block), 888u);
    // clang-format off
    const struct { size_t off; uint32_t value; } words[] = {
        {TLW_MC_H_MAGIC, 100}, {TLW_MC_H_CHANNELS, 2}, {TLW_MC_H_DATA_OFFSET, 464}, {TLW_MC_H_ENTRY_SIZE, 40},
        {48 + TLW_MC_D_KEYS, 1}, {48 + TLW_MC_D_KEYS + 12, 4}, {48 + TLW_MC_D_ATTR, 9}, {48 + TLW_MC_D_MAX_SIZE, 24},
        {48 + TLW_MC_D_SLOTS, 4}, {48 + TLW_MC_D_FIXED_LEN, 8}, {48 + TLW_MC_D_FIXED_OFFSET, 464},
        {48 + TLW_MC_D_INDEX, 0}, {48 + TLW_MC_D_RING_SIZE, 256}, {48 + TLW_MC_D_RING_OFFSET, 472},
        {256 + TLW_MC_D_FIXED_OFFSET, 0}, {256 + TLW_MC_D_INDEX, 1}, {256 + TLW_MC_D_RING_SIZE, 160},
        {256 + TLW_MC_D_RING_OFFSET, 728},
    };
    // clang-format on
    for (const auto& w : words) EXPECT_EQ(W32(d, w.off), w.value) << w.off;
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 48 + TLW_MC_D_NAME), "obs");
    EXPECT_EQ(std::memcmp(d + 464, "FIXED-01", 8), 0);
    uint64_t id = 0;
    ASSERT_EQ(Write(mc, 1, "eph-a", &id), 0);
    EXPECT_EQ(id, 1u);
    // clang-format off
    const struct { size_t off; uint64_t value; bool wide; } after[] = {
        {TLW_MC_H_FIRST, 728, false}, {TLW_MC_H_LAST, 728, false}, {TLW_MC_H_COUNT, 1, false},
        {TLW_MC_H_OLDEST_ID, 1, true}, {TLW_MC_H_WRITTEN, 1, true}, {256 + TLW_MC_D_WRITE, 45, false},
        {256 + TLW_MC_D_FIRST, 728, false}, {256 + TLW_MC_D_LAST, 728, false}, {256 + TLW_MC_D_COUNT, 1, false},
        {256 + TLW_MC_D_WRITTEN, 1, true}, {728 + TLW_MC_E_ID, 1, true}, {728 + TLW_MC_E_CHANNEL, 1, false},
        {728 + TLW_MC_E_SIZE, 5, false}, {728 + TLW_MC_E_PREV, 0, false}, {728 + TLW_MC_E_NEXT, 0, false},
    };
    // clang-format on
    for (const auto& w : after) EXPECT_EQ(w.wide ? W64(d, w.off) : W32(d, w.off), w.value) << w.off;
    EXPECT_EQ(std::memcmp(d + 768, "eph-a", 5), 0);
    // Opened again with the same layout, another one, or refusing an
    // existing store.
    TLWMc* again = nullptr;
    ASSERT_EQ(TLWMcCreate(n.base.c_str(), &again, 2, s.defs, 0), TLW_SYS_ALREADY_EXISTS);
    TLWMcClose(&again);
    EXPECT_EQ(TLWMcCreate(n.base.c_str(), &again, 2, s.defs, 1), TLW_SYS_ALREADY_EXISTS_NOT_OPENED);
    EXPECT_EQ(TLWMcCreate(n.base.c_str(), &again, 1, s.defs, 0), TLW_SYS_ALREADY_EXISTS_NOT_OPENED);
    Store other;
    std::memcpy(other.defs[0].fixed, "FIXED-02", 8);
    EXPECT_EQ(TLWMcCreate(n.base.c_str(), &again, 2, other.defs, 0), TLW_SYS_ALREADY_EXISTS_NOT_OPENED);
    other.defs[1].slots = 3;
    EXPECT_EQ(TLWMcCreate(n.base.c_str(), &again, 2, other.defs, 0), TLW_SYS_ALREADY_EXISTS_NOT_OPENED);
    EXPECT_EQ(again, nullptr);
    // The definitions read back.
    uint32_t count = 0;
    TLWMcChannelDef* back = nullptr;
    ASSERT_EQ(TLWMcChannelDefs(mc, &count, &back), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(back[1].name, "eph");
    EXPECT_EQ(back[0].keys[3], 4u);
    EXPECT_EQ(back[0].slots, 4u);
    ASSERT_EQ(back[0].fixed_len, 8u);
    EXPECT_EQ(std::memcmp(back[0].fixed, "FIXED-01", 8), 0);
    EXPECT_EQ(back[1].fixed, nullptr);
    back = TLWMcGrowChannelDefs(back, 2, 5);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[4].slots, 0u);
    TLWMcFreeChannelDefs(&back, 5);
    TLWMcClose(&mc);
}

TEST(ShmStore, GlobalOrderChannelWalksAndDrops) {
    TLWManualClock clock(1000);
    TLWClockScope scope(&clock);
    Store s;
    TLWMc* mc = nullptr;
    ASSERT_EQ(TLWMcCreate(nullptr, &mc, 2, s.defs, 0), 0);
    EXPECT_EQ(Write(mc, 2, "x"), TLW_SYS_INVALID_MC_CHANNEL);
    EXPECT_EQ(Write(mc, 1, ""), 0);
    EXPECT_EQ(Write(mc, 1, std::string(121, 'x')), TLW_SYS_MC_BLOCK_TOO_BIG);
    // Channel 1 (160 bytes) holds "e1" and 38 bytes: the next 38 drop "e1",
    // the oldest of the store, and wrap round the end of the ring.
    ASSERT_EQ(Write(mc, 1, "e1"), 0);
    clock.Advance(5);
    ASSERT_EQ(Write(mc, 0, "o2"), 0);
    ASSERT_EQ(Write(mc, 1, std::string(38, 'E')), 0);
    ASSERT_EQ(Write(mc, 1, std::string(38, 'F')), 0);
    const uint8_t* d = Data(mc->block);
    EXPECT_EQ(W32(d, TLW_MC_H_COUNT), 3u);
    EXPECT_EQ(W64(d, TLW_MC_H_OLDEST_ID), 2u);
    EXPECT_EQ(W64(d, TLW_MC_H_WRITTEN), 4u);
    clock.Advance(7);
    Reader rd;
    uint32_t channel = 9, newer = 9, age = 0;
    uint64_t id = 0;
    // The reader starts at the oldest stored entry and goes on in order.
    ASSERT_EQ(rd.Mc(mc, 0, &channel, &id, &newer, &age), 0);
    EXPECT_EQ(rd.Text(), "o2");
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(newer, 2u);
    EXPECT_EQ(age, 7u);
    ASSERT_EQ(rd.Mc(mc, 0, &channel, &id), 0);
    EXPECT_EQ(rd.Text(), std::string(38, 'E'));
    ASSERT_EQ(rd.Mc(mc, 0, &channel, &id, &newer), 0);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(newer, 0u);
    EXPECT_EQ(rd.Mc(mc, 0), TLW_SYS_TIMEOUT);
    // Channel walks: forwards, backwards, the end, unknown keys.
    ASSERT_EQ(rd.Chn(mc, kEph, 1, &id), 0);
    EXPECT_EQ(id, 3u);
    ASSERT_EQ(rd.Chn(mc, kEph, 1, &id), 0);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(rd.Chn(mc, kEph, 1), TLW_SYS_MC_NO_MORE_ENTRIES);
    ASSERT_EQ(rd.Chn(mc, kEph, -1, &id), 0);
    EXPECT_EQ(id, 4u);
    ASSERT_EQ(rd.Chn(mc, kEph, -1, &id), 0);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(rd.Chn(mc, kEph, -1), TLW_SYS_MC_NO_MORE_ENTRIES);
    ASSERT_EQ(rd.Chn(mc, kObs, 1, &id), 0);
    EXPECT_EQ(rd.Text(), "o2");
    const uint32_t unknown[3] = {1, 2, 4};
    EXPECT_EQ(rd.Chn(mc, unknown, 1), TLW_SYS_INVALID_MC_CHANNEL);
    // A reader overtaken by many writes goes on at the oldest entry (the
    // holder keeps the reader's place).
    Reader late;
    mc->last_id = 0;
    ASSERT_EQ(late.Mc(mc), 0);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Write(mc, i % 2, "n" + std::to_string(i)), 0);
    ASSERT_EQ(late.Mc(mc, 0, &channel, &id), 0);
    EXPECT_EQ(id, W64(d, TLW_MC_H_OLDEST_ID));
    uint32_t got = 1;
    while (late.Mc(mc) == 0) ++got;
    EXPECT_EQ(got, W32(d, TLW_MC_H_COUNT));
    TLWMcClose(&mc);
}

TEST(ShmStore, EntriesOfAnotherProcessArriveInOrder) {
    ShmName n("mc");
    Store s;
    TLWMc* mc = nullptr;
    ASSERT_EQ(TLWMcCreate(n.base.c_str(), &mc, 2, s.defs, 0), 0);
    ShmHelper writer({"mc-write", n.base, "0", "0", "100"});
    Reader rd;
    for (int i = 0; i < 100; ++i) {
        uint32_t channel = 9;
        ASSERT_EQ(rd.Mc(mc, 10000, &channel), 0) << i;
        // Only four fit: a reader slower than the writer skips to the oldest.
        const int got = std::atoi(rd.Text().c_str() + 4);
        ASSERT_GE(got, i);
        i = got;
        EXPECT_EQ(channel, 0u);
        if (got == 99) break;
    }
    EXPECT_EQ(writer.Wait(), 0);
    TLWMcClose(&mc);
}

// Entries of the store in global order, and the channel chains' ids.
std::vector<std::string> StoreTexts(TLWMc* mc) {
    std::vector<std::string> out;
    mc->last_id = 0;
    Reader rd;
    int rc;
    while ((rc = rd.Mc(mc)) == 0) out.push_back(rd.Text());
    EXPECT_EQ(rc, TLW_SYS_TIMEOUT);
    return out;
}

TEST(ShmStore, AWriterKilledAtAnyStepLeavesTheStoreWhole) {
    ShmName n("mc");
    Store s;
    TLWMc* mc = nullptr;
    ASSERT_EQ(TLWMcCreate(n.base.c_str(), &mc, 2, s.defs, 0), 0);
    // Channel 1 is full, so the new entry drops its oldest (the store's
    // second) entry.
    const std::vector<std::string> before = {"o-1", std::string(40, 'a'), "o-3", std::string(40, 'b')};
    const auto fill = [&] {
        for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(Write(mc, i % 2 ? 1 : 0, before[i]), 0);
    };
    fill();
    bool finished = false;
    int step = 1;
    for (; step < 200 && !finished; ++step) {
        TLWMcClose(&mc);
        const int rc = RunHelper({"mc-die", n.base, std::to_string(step), "1", std::string(30, 'N')});
        finished = rc == 0;
        if (!finished) {
            ASSERT_EQ(rc, 128 + SIGKILL) << step;
        }
        ASSERT_EQ(TLWMcCreate(n.base.c_str(), &mc, 2, s.defs, 0), TLW_SYS_ALREADY_EXISTS) << step;
        std::vector<std::string> now = StoreTexts(mc);
        const bool has_new = !now.empty() && now.back() == std::string(30, 'N');
        if (has_new) now.pop_back();
        const bool dropped = now.size() == 3;
        const std::vector<std::string> expect =
            dropped ? std::vector<std::string>{before[0], before[2], before[3]} : before;
        EXPECT_EQ(now, expect) << step;
        if (has_new) {
            EXPECT_TRUE(dropped) << step;
        }
        if (finished) {
            EXPECT_TRUE(has_new);
        }
        FILE* devnull = std::fopen("/dev/null", "w");
        EXPECT_EQ(TLWMcDump(mc, "check", devnull), 0) << step;
        std::fclose(devnull);
        // The next write of this process finds a sound store.
        ASSERT_EQ(Write(mc, 0, "probe"), 0) << step;
        TLWMcClose(&mc);
        n.Remove();
        ASSERT_EQ(TLWMcCreate(n.base.c_str(), &mc, 2, s.defs, 0), 0);
        fill();
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(step, 30);
    ShmHelper holder({"mc-hold", n.base});
    ASSERT_EQ(holder.Line(), "locked");
    holder.Kill();
    holder.Wait();
    ASSERT_EQ(Write(mc, 0, "after"), 0);
    EXPECT_EQ(StoreTexts(mc).back(), "after");
    TLWMcClose(&mc);
}

TEST(ShmStore, DamagedWordsGiveAClearError) {
    // clang-format off
    const struct { size_t off; uint32_t value; } damage[] = {
        {TLW_MC_H_MAGIC, 7}, {TLW_MC_H_CHANNELS, 0}, {TLW_MC_H_CHANNELS, 5000000}, {TLW_MC_H_DATA_OFFSET, 48},
        {TLW_MC_H_COUNT, 9}, {48 + TLW_MC_D_RING_OFFSET, 0xFFFFFF00}, {48 + TLW_MC_D_RING_SIZE, 1 << 30},
        {48 + TLW_MC_D_WRITE, 256}, {48 + TLW_MC_D_INDEX, 1}, {48 + TLW_MC_D_FIXED_OFFSET, 884},
        {TLW_MC_H_FIRST, 100}, {TLW_MC_H_FIRST, 0xFFFFFFF0}, {472 + TLW_MC_E_SIZE, 300},
        {472 + TLW_MC_E_CHANNEL, 7},
    };
    // clang-format on
    Store s;
    for (const auto& c : damage) {
        TLWMc* mc = nullptr;
        ASSERT_EQ(TLWMcCreate(nullptr, &mc, 2, s.defs, 0), 0);
        ASSERT_EQ(Write(mc, 0, "abc"), 0);
        Put32(Data(mc->block), c.off, c.value);
        Reader rd;
        EXPECT_EQ(rd.Mc(mc), TLW_SYS_MC_CORRUPTED) << c.off;
        if (c.off != TLW_MC_H_FIRST) {
            EXPECT_EQ(Write(mc, 0, std::string(200, 'x')), TLW_SYS_MC_CORRUPTED) << c.off;
            EXPECT_EQ(rd.Chn(mc, kObs, 1), TLW_SYS_MC_CORRUPTED) << c.off;
        }
        EXPECT_EQ(TLWMcDump(mc, "x", std::tmpfile()), TLW_SYS_MC_CORRUPTED) << c.off;
        TLWMcClose(&mc);
    }
}

// A count beyond what a channel holds, or a chain link into the entry itself
// or out of the store: every walk (reads in store order, channel walks either
// way, the dump, a write that drops entries) ends with the damage error
// within the entries the store holds, and another store keeps working.
TEST(ShmStore, DamagedCountsAndLinksEndEveryWalk) {
    constexpr int kBad = TLW_SYS_MC_CORRUPTED, kEnd = TLW_SYS_MC_NO_MORE_ENTRIES, kWait = TLW_SYS_TIMEOUT;
    // "o1" (id 1) at 472 and "o2" (id 3) at 514 in channel 0, "e1" (id 2) at
    // 728 in channel 1; the store order is 472, 728, 514.
    constexpr size_t kCh0 = 48, kO1 = 472, kO2 = 514;
    // clang-format off
    const struct Case {
        const char* what; size_t off; uint32_t value;
        int reads, read_rc, fwd, fwd_rc, back, back_rc, dump_rc, write_rc;
    } cases[] = {
        {"channel count beyond",     kCh0 + TLW_MC_D_COUNT, 7,             0, kBad, 0, kBad, 0, kBad, kBad, kBad},
        {"store link to itself",     kO1 + TLW_MC_E_NEXT, kO1,             1, kBad, 2, kEnd, 2, kEnd, kBad, kBad},
        {"store link out",           kO1 + TLW_MC_E_NEXT, 0xFFFFFF00,      1, kBad, 2, kEnd, 2, kEnd, kBad, kBad},
        {"channel link to itself",   kO1 + TLW_MC_E_NEXT_CHN, kO1,         3, kWait, 1, kBad, 2, kEnd, kBad, kBad},
        {"channel link out",         kO1 + TLW_MC_E_NEXT_CHN, 100,         3, kWait, 1, kBad, 2, kEnd, kBad, kBad},
        {"channel back to itself",   kO2 + TLW_MC_E_PREV_CHN, kO2,         3, kWait, 2, kEnd, 1, kBad, 0, 0},
    };
    // clang-format on
    Store s;
    TLWMc* other = nullptr;
    ASSERT_EQ(TLWMcCreate(nullptr, &other, 2, s.defs, 0), 0);
    Reader other_rd;
    for (const Case& c : cases) {
        TLWMc* mc = nullptr;
        ASSERT_EQ(TLWMcCreate(nullptr, &mc, 2, s.defs, 0), 0);
        ASSERT_EQ(Write(mc, 0, "o1"), 0);
        ASSERT_EQ(Write(mc, 1, "e1"), 0);
        ASSERT_EQ(Write(mc, 0, "o2"), 0);
        ASSERT_EQ(W32(Data(mc->block), kCh0 + TLW_MC_D_LAST), kO2);
        Put32(Data(mc->block), c.off, c.value);
        if (c.off == kCh0 + TLW_MC_D_COUNT) Put32(Data(mc->block), TLW_MC_H_COUNT, c.value + 1);  // sums agree
        Reader rd;
        auto [n, rc] = ReadAll([&] { return rd.Mc(mc); });
        EXPECT_EQ(n, c.reads) << c.what;
        EXPECT_EQ(rc, c.read_rc) << c.what;
        std::tie(n, rc) = ReadAll([&] { return rd.Chn(mc, kObs, 1); });
        EXPECT_EQ(n, c.fwd) << c.what;
        EXPECT_EQ(rc, c.fwd_rc) << c.what;
        std::tie(n, rc) = ReadAll([&] { return rd.Chn(mc, kObs, -1); });
        EXPECT_EQ(n, c.back) << c.what;
        EXPECT_EQ(rc, c.back_rc) << c.what;
        FILE* devnull = std::fopen("/dev/null", "w");
        EXPECT_EQ(TLWMcDump(mc, "x", devnull), c.dump_rc) << c.what;
        std::fclose(devnull);
        // 200 bytes drop both entries of channel 0.
        EXPECT_EQ(Write(mc, 0, std::string(200, 'w')), c.write_rc) << c.what;
        TLWMcClose(&mc);
        ASSERT_EQ(Write(other, 1, c.what), 0);
        ASSERT_EQ(other_rd.Mc(other), 0);
        EXPECT_EQ(other_rd.Text(), c.what);
    }
    TLWMcClose(&other);
}

TEST(ShmStore, DumpLines) {
    Store s;
    TLWMc* mc = nullptr;
    ASSERT_EQ(TLWMcCreate(nullptr, &mc, 2, s.defs, 0), 0);
    ASSERT_EQ(Write(mc, 0, "abc"), 0);
    ASSERT_EQ(Write(mc, 1, "defg"), 0);
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_EQ(TLWMcDump(mc, "T", f), 0);
    std::fclose(f);
    EXPECT_EQ(std::string(text),
              "MC_DBG: T Head: FP 472 LP 728 N 2 NT 2 FID 1\n"
              "MC_DBG: Chn: 0 SZ: 256 SP: 472 FP 472 LP 472 FP 0 Ep 43 N 1 NT 1 FID 1\n"
              "MC_DBG: Chn: 1 SZ: 160 SP: 728 FP 728 LP 728 FP 0 Ep 44 N 1 NT 1 FID 2\n"
              "B: 472 ID: 1 Chn: 0 SZ: 3 Prev: 0 Next: 728 Prev_Chn: 0 Next_Chn: 0\n"
              "B: 728 ID: 2 Chn: 1 SZ: 4 Prev: 472 Next: 0 Prev_Chn: 0 Next_Chn: 0\n"
              "Channel: 0\n"
              "B: 472 ID: 1 Chn: 0 SZ: 3 Prev: 0 Next: 728 Prev_Chn: 0 Next_Chn: 0\n"
              "Channel: 1\n"
              "B: 728 ID: 2 Chn: 1 SZ: 4 Prev: 472 Next: 0 Prev_Chn: 0 Next_Chn: 0\n");
    std::free(text);
    // With the debug switch a write dumps the store first, and again after
    // each entry it drops (channel 1 is full after two more entries).
    ASSERT_EQ(Write(mc, 1, std::string(40, 'x')), 0);
    TLWMcSetDebug(mc, 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Write(mc, 1, "y"), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("MC_DBG: WriteEntry Head: FP 472 LP 772 N 3 NT 3 FID 1\n"), 0u) << out;
    EXPECT_NE(out.find("MC_DBG: Deleted Head: FP 472 LP 772 N 2 NT 3 FID 1\n"), std::string::npos) << out;
    TLWMcClose(&mc);
}

}  // namespace
