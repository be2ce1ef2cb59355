/*
 * Tests two containers: a growable typed array with a count, a capacity and a process-wide
 * allocation counter, and a tree index whose nodes own runs of slots in one shared slot table and
 * chain their children in sibling order. The array tests check capacity growth and reserve, that
 * clearing keeps memory, and that fixed arrays refuse growth. The tree tests check insert errors,
 * the 16-bit slot limit, lookups, swaps, sorts and reset. After each change, Order walks a node
 * forward with TreeIdxNext and backward through prev links, and checks both walks against count,
 * first and last.
 */
#include "gnss_base/gnss_dynarr_ops.h"
#include "gnss_base/gnss_treeidx.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Elements of the children of a node in sibling order, checked against the
// backward chain and first/last.
std::vector<int> Order(const TreeIdx* t, uint16_t node) {
    std::vector<int> fwd;
    // An element of -1 starts the walk before the first child. Each positive return writes the
    // next child's element and value.
    int16_t e = -1, v = 0;
    while (TreeIdxNext(t, node, &e, &v) > 0) fwd.push_back(e);
    const TreeIdxNode& n = t->nodes[node];
    EXPECT_EQ(int(fwd.size()), n.count);
    std::vector<int> back;
    // The slot at base plus the element holds the child's node index, and that node's prev gives
    // the element before it.
    for (uint8_t b = n.last; b != TREEIDX_NONE; b = t->nodes[t->slots[n.base + b]].prev) {
        back.insert(back.begin(), b);
        // Stops a cyclic prev chain, so a broken tree fails the comparison instead of looping
        // forever.
        if (back.size() > fwd.size()) break;
    }
    EXPECT_EQ(fwd, back);
    if (fwd.empty()) {
        EXPECT_EQ(n.first, TREEIDX_NONE);
        EXPECT_EQ(n.last, TREEIDX_NONE);
    } else {
        EXPECT_EQ(n.first, fwd.front());
        EXPECT_EQ(n.last, fwd.back());
    }
    return fwd;
}

struct Tree {
    // Gives a root that takes elements 0 to 6, as element 7 is refused below. The destructor frees
    // it even when an ASSERT leaves the test early.
    TreeIdx* t = TreeIdxNew(7, 10);
    ~Tree() { TreeIdxFree(&t); }
};

TEST(ObsDynArr, GrowthRules) {
    struct Case {
        uint16_t growth;
        int appends;
        uint32_t capacity;
    } cases[] = {{4, 5, 5}, {4, 6, 10}, {0, 6, 6}, {9, 1, 10}};
    for (const Case& c : cases) {
        double* a = nullptr;
        ASSERT_EQ(DynArrNewT(&a, c.growth), 0);
        EXPECT_EQ(DynArrCapacity(a), 0u);
        for (int i = 0; i < c.appends; ++i) {
            const double v = i;
            ASSERT_EQ(DynArrAppendT(&a, &v), 0);
        }
        EXPECT_EQ(DynArrCount(a), uint32_t(c.appends));
        EXPECT_EQ(DynArrCapacity(a), c.capacity) << "growth " << c.growth;
        EXPECT_EQ(a[c.appends - 1], c.appends - 1);
        DynArrFreeT(&a);
        EXPECT_EQ(a, nullptr);
    }
    // With growth 9, reserves of 7, 12 and 10 round to 10, 20 and 10.
    const struct { uint32_t n, capacity; } reserves[] = {{7, 10}, {12, 20}, {10, 10}};
    for (const auto& r : reserves) {
        int* a = nullptr;
        ASSERT_EQ(DynArrNewT(&a, 9), 0);
        ASSERT_EQ(DynArrReserveT(&a, r.n), 0);
        EXPECT_EQ(DynArrCapacity(a), r.capacity);
        DynArrFreeT(&a);
    }
}

TEST(ObsDynArr, ClearKeepsMemoryAndFixedArrayRefusesGrowth) {
    int* a = nullptr;
    ASSERT_EQ(DynArrNewT(&a, 4), 0);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(DynArrAppendT(&a, &i), 0);
    // After seven appends with growth 4 the capacity is 10, so ten appends after the clear fit
    // without a new allocation.
    const uint64_t before = DynArrAllocations();
    DynArrClear(a);
    EXPECT_EQ(DynArrCount(a), 0u);
    EXPECT_EQ(DynArrCapacity(a), 10u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(DynArrAppendT(&a, &i), 0);
    EXPECT_EQ(DynArrAllocations(), before);
    DynArrFreeT(&a);

    void* f = nullptr;
    ASSERT_EQ(DynArrNewFixed(&f, sizeof(int), 2), 0);
    int* fi = static_cast<int*>(f);
    const int v = 5;
    EXPECT_EQ(DynArrAppendT(&fi, &v), 0);
    EXPECT_EQ(DynArrAppendT(&fi, &v), 0);
    // A full fixed array refuses the append and keeps its count of 2. A reserve of 1 fails, but a
    // reserve of 0 succeeds.
    EXPECT_EQ(DynArrAppendT(&fi, &v), DYNARR_NO_MEMORY);
    EXPECT_EQ(DynArrReserveT(&fi, 1), DYNARR_NO_MEMORY);
    EXPECT_EQ(DynArrCount(fi), 2u);
    EXPECT_EQ(DynArrReserveT(&fi, 0), 0);
    DynArrFreeT(&fi);
}

TEST(ObsTreeIdx, InsertErrorsLeaveTheTreeUnchanged) {
    Tree tr;
    TreeIdx* t = tr.t;
    // The arguments are parent node, element, value and the new node's own child capacity. On
    // success the new node's index is returned, here 1.
    EXPECT_EQ(TreeIdxInsert(t, 0, 7, 1, 0), TREEIDX_BAD_ELEMENT);
    const int n3 = TreeIdxInsert(t, 0, 3, 1, 0);
    EXPECT_EQ(n3, 1);
    EXPECT_EQ(TreeIdxInsert(t, 0, 3, 2, 0), TREEIDX_SLOT_USED);
    // Node 1 was created with capacity 0, so it has no slot for any element.
    EXPECT_EQ(TreeIdxInsert(t, uint16_t(n3), 0, 2, 0), TREEIDX_NODE_FULL);  // capacity 0
    EXPECT_EQ(TreeIdxInsert(t, 99, 0, 2, 0), TREEIDX_BAD_ELEMENT);          // no such node
    // None of the failed inserts added a node: only the root and node 1 exist.
    EXPECT_EQ(TreeIdxNodeCount(t), 2);
    EXPECT_EQ(Order(t, 0), std::vector<int>{3});

    // Filling a node and refusing the next child once every slot is taken.
    TreeIdx* small = TreeIdxNew(2, 10);
    ASSERT_GT(TreeIdxInsert(small, 0, 0, 1, 0), 0);
    ASSERT_GT(TreeIdxInsert(small, 0, 1, 2, 0), 0);
    // Element 1 is already taken, yet NODE_FULL is reported rather than SLOT_USED.
    EXPECT_EQ(TreeIdxInsert(small, 0, 1, 3, 0), TREEIDX_NODE_FULL);
    TreeIdxFree(&small);
    EXPECT_EQ(small, nullptr);
}

TEST(ObsTreeIdx, SlotTableBeyondSixteenBitsIsOutOfMemory) {
    TreeIdx* t = TreeIdxNew(255, 10);
    ASSERT_NE(t, nullptr);
    // The root and its 255 children take 256 × 255 = 65280 slots.
    for (int e = 0; e < 255; ++e) ASSERT_GT(TreeIdxInsert(t, 0, uint8_t(e), int16_t(e + 1), 255), 0);
    // Adding 255 more slots reaches 65535. One more node of capacity 255 would exceed a 16-bit
    // slot index.
    ASSERT_GT(TreeIdxInsert(t, 1, 0, 1, 255), 0);  // 65535 slots
    const uint16_t nodes = TreeIdxNodeCount(t);
    EXPECT_EQ(TreeIdxInsert(t, 1, 1, 2, 255), TREEIDX_NO_MEMORY);
    EXPECT_EQ(TreeIdxNodeCount(t), nodes);
    EXPECT_EQ(TreeIdxCount(t, 1), 1);
    EXPECT_GT(TreeIdxInsert(t, 1, 1, 2, 0), 0);  // a leaf still fits
    TreeIdxFree(&t);
}

TEST(ObsTreeIdx, FindNextNthAndSortByKey) {
    Tree tr;
    TreeIdx* t = tr.t;
    int16_t v = 0;
    // A node with no children returns 0 for any element. Once it has children, elements outside 0
    // to 6 are reported as bad.
    EXPECT_EQ(TreeIdxFind(t, 0, 200, &v), 0);  // no children: 0 whatever the element
    for (int e : {5, 2, 6}) ASSERT_GT(TreeIdxInsert(t, 0, uint8_t(e), int16_t(10 * e), 3), 0);
    EXPECT_EQ(TreeIdxFind(t, 0, 7, &v), TREEIDX_BAD_ELEMENT);
    EXPECT_EQ(TreeIdxFind(t, 0, -1, &v), TREEIDX_BAD_ELEMENT);
    EXPECT_EQ(TreeIdxFind(t, 0, 4, &v), 0);
    // Find returns the child's node index: element 2 was the second insert, so it is node 2.
    EXPECT_EQ(TreeIdxFind(t, 0, 2, &v), 2);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(Order(t, 0), (std::vector<int>{5, 2, 6}));
    int16_t e = -1;
    // Nth counts positions from 0. Position 1 holds element 2 (node 2), and position 3 is past the
    // three children.
    EXPECT_EQ(TreeIdxNth(t, 0, 1, &e, &v), 2);
    EXPECT_EQ(e, 2);
    EXPECT_EQ(TreeIdxNth(t, 0, 3, &e, &v), 0);
    e = 6;
    EXPECT_EQ(TreeIdxNext(t, 0, &e, &v), 0);  // after the last
    e = 4;
    EXPECT_EQ(TreeIdxNext(t, 0, &e, &v), 0);  // not a child
    // Sorting relinks only the sibling chain. Element 5 keeps node 1 and value 50.
    EXPECT_EQ(TreeIdxSortByKey(t, 0), 0);
    EXPECT_EQ(Order(t, 0), (std::vector<int>{2, 5, 6}));
    EXPECT_EQ(TreeIdxFind(t, 0, 5, &v), 1);  // slots and values do not move
    EXPECT_EQ(v, 50);
}

TEST(ObsTreeIdx, SwapKeepsBothChainsConsistent) {
    Tree tr;
    TreeIdx* t = tr.t;
    // Five leaf children with elements 0 to 4 and values equal to their elements. Each swap step
    // exchanges the positions of two elements.
    for (int e = 0; e < 5; ++e) ASSERT_GT(TreeIdxInsert(t, 0, uint8_t(e), int16_t(e), 0), 0);
    const struct {
        uint8_t a, b;
        std::vector<int> order;
    } steps[] = {
        {1, 2, {0, 2, 1, 3, 4}},  // adjacent
        {1, 2, {0, 1, 2, 3, 4}},  // adjacent, given in reverse order
        {0, 4, {4, 1, 2, 3, 0}},  // first with last
        {4, 1, {1, 4, 2, 3, 0}},  // adjacent at the head
        {3, 0, {1, 4, 2, 0, 3}},  // adjacent at the tail
        {1, 2, {2, 4, 1, 0, 3}},  // one apart
        {2, 2, {2, 4, 1, 0, 3}},  // itself
    };
    for (const auto& s : steps) {
        EXPECT_EQ(TreeIdxSwap(t, 0, s.a, s.b), 0);
        EXPECT_EQ(Order(t, 0), s.order) << int(s.a) << "<->" << int(s.b);
    }
    // Element 6 is outside the root's range, and the failed swap leaves the order as it was.
    EXPECT_EQ(TreeIdxSwap(t, 0, 1, 6), TREEIDX_BAD_ELEMENT);
    EXPECT_EQ(Order(t, 0), (std::vector<int>{2, 4, 1, 0, 3}));
}

// Returns the value difference. The expected order puts the larger value first when the result is
// positive.
double ByValueDescending(void*, int, int va, int, int vb) { return double(va) - double(vb); }

TEST(ObsTreeIdx, SortByTableAndByFunction) {
    Tree tr;
    TreeIdx* t = tr.t;
    // Values are e × 7 mod 5, giving 0, 2, 4, 1, 3.
    for (int e = 0; e < 5; ++e) ASSERT_GT(TreeIdxInsert(t, 0, uint8_t(e), int16_t(e * 7 % 5), 0), 0);
    // Children sort ascending by rank[element]: e0 has rank 0, e3 rank 1, e4 rank 2, e1 rank 3 and
    // e2 rank 4.
    const uint8_t rank[5] = {0, 3, 4, 1, 2};
    EXPECT_EQ(TreeIdxSortByTable(t, 0, rank), 0);
    EXPECT_EQ(Order(t, 0), (std::vector<int>{0, 3, 4, 1, 2}));
    // values: e0 0, e1 2, e2 4, e3 1, e4 3; descending by value
    EXPECT_EQ(TreeIdxSortByFunc(t, 0, nullptr, ByValueDescending), 0);
    EXPECT_EQ(Order(t, 0), (std::vector<int>{2, 4, 1, 3, 0}));
    EXPECT_EQ(TreeIdxSortByFunc(t, 0, nullptr, nullptr), TREEIDX_SORT_BROKEN);
    EXPECT_EQ(TreeIdxSortByKey(t, 42), TREEIDX_SORT_BROKEN);
    // A chain that does not reach count positions stops the sort.
    t->nodes[0].count = 6;
    EXPECT_EQ(TreeIdxSortByKey(t, 0), TREEIDX_SORT_BROKEN);
    t->nodes[0].count = 5;
}

TEST(ObsTreeIdx, ResetLeavesAnEmptyRootAndKeepsMemory) {
    Tree tr;
    TreeIdx* t = tr.t;
    for (int e = 0; e < 7; ++e) {
        // Each child has capacity 13, so element 12 is the last element a grandchild can use.
        const int n = TreeIdxInsert(t, 0, uint8_t(e), 1, 13);
        ASSERT_GT(n, 0);
        ASSERT_GT(TreeIdxInsert(t, uint16_t(n), 12, 2, 0), 0);
    }
    const uint64_t before = DynArrAllocations();
    // Reset shrinks the tree to one empty root of capacity 7 with seven zeroed slots. Reinserting
    // the seven children then reuses the kept memory.
    ASSERT_EQ(TreeIdxReset(t, 7), 0);
    EXPECT_EQ(TreeIdxNodeCount(t), 1);
    EXPECT_EQ(DynArrCount(t->slots), 7u);
    EXPECT_EQ(TreeIdxCount(t, 0), 0);
    EXPECT_EQ(t->nodes[0].cap, 7);
    for (int s = 0; s < 7; ++s) EXPECT_EQ(t->slots[s], 0);
    for (int e = 0; e < 7; ++e) ASSERT_GT(TreeIdxInsert(t, 0, uint8_t(e), 1, 13), 0);
    EXPECT_EQ(DynArrAllocations(), before);
}

}  // namespace
