/*
 * Implements a compact tree of small integer keys held in two growable arrays, one of nodes and
 * one of slots. Each node owns cap consecutive slots from base; the slot for element e holds the
 * child node number for that key, and 0 means empty because node 0 is the root and is never a
 * child. A node's children also form a doubly linked sibling list by element number, through prev
 * and next plus the parent's first and last, which sets iteration order; Swap and the sorts
 * reorder only that list, never the slots. TreeIdxNew or TreeIdxReset must create the root before
 * any insert.
 */
#include "gnss_base/gnss_treeidx.h"

#include <cstdlib>
#include <cstring>

#include "gnss_base/gnss_dynarr_ops.h"

namespace {

uint32_t node_count(const TreeIdx* t) { return DynArrCount(t->nodes); }
uint32_t slot_count(const TreeIdx* t) { return DynArrCount(t->slots); }

bool valid_node(const TreeIdx* t, uint16_t node) { return t && node < node_count(t); }

// Node number of the child of n in slot e (0 when empty or out of range).
uint16_t child_of(const TreeIdx* t, const TreeIdxNode& n, int e) {
    if (e < 0 || e >= n.cap) return 0;
    return t->slots[n.base + e];
}

int append_slots(TreeIdx* t, uint32_t m) {
    // Node numbers and slot positions are stored in 16 bits, so neither array may pass 65536
    // entries.
    if (slot_count(t) + uint64_t(m) > 65536u) return TREEIDX_NO_MEMORY;
    if (DynArrReserveT(&t->slots, m)) return TREEIDX_NO_MEMORY;
    // New slots are zeroed so they read as empty.
    std::memset(t->slots + slot_count(t), 0, m * sizeof(uint16_t));
    DynArrHdr(t->slots)->count += m;
    return 0;
}

// Points the link that leads to element `at` from the left (the previous
// sibling's next, or the parent's first) at element e, and likewise from the
// right.
void link_left(TreeIdx* t, TreeIdxNode& parent, uint8_t prev, uint8_t e) {
    if (prev == TREEIDX_NONE)
        parent.first = e;
    else
        t->nodes[child_of(t, parent, prev)].next = e;
}
void link_right(TreeIdx* t, TreeIdxNode& parent, uint8_t next, uint8_t e) {
    if (next == TREEIDX_NONE)
        parent.last = e;
    else
        t->nodes[child_of(t, parent, next)].prev = e;
}

// Selection sort over the sibling order; `pick` returns the element to place
// at the position of `cur` (or cur itself), given the first later element.
template <typename Pick>
int selection_sort(TreeIdx* t, uint16_t node, Pick pick) {
    // The loop runs count - 1 times; a sibling list shorter than count, or a failed swap, returns
    // TREEIDX_SORT_BROKEN with the order sorted only up to that point.
    if (!valid_node(t, node)) return TREEIDX_SORT_BROKEN;
    const int count = t->nodes[node].count;
    uint8_t cur = t->nodes[node].first;
    for (int i = 0; i + 1 < count; ++i) {
        const uint16_t cn = child_of(t, t->nodes[node], cur);
        if (!cn) return TREEIDX_SORT_BROKEN;
        const uint8_t best = pick(cur, t->nodes[cn].next);
        // After the swap, best occupies cur's old position, so cur follows it and the step below
        // moves to the next position.
        if (best != cur) {
            if (TreeIdxSwap(t, node, cur, best)) return TREEIDX_SORT_BROKEN;
            cur = best;
        }
        cur = t->nodes[child_of(t, t->nodes[node], cur)].next;
        if (cur == TREEIDX_NONE) return TREEIDX_SORT_BROKEN;
    }
    return 0;
}

}  // namespace

TreeIdx* TreeIdxNew(int root_cap, int granule) {
    if (root_cap < 0 || root_cap > 255) return nullptr;
    // Growth step is granule - 1 clipped to 65535, or 0 for a granule of 1 or less; granule 10
    // gives 9.
    const uint16_t growth = static_cast<uint16_t>(granule > 1 ? (granule > 65536 ? 65535 : granule - 1) : 0);
    auto* t = static_cast<TreeIdx*>(std::calloc(1, sizeof(TreeIdx)));
    if (!t) return nullptr;
    // A partly built index is released through TreeIdxFree.
    if (DynArrNewT(&t->nodes, growth) || DynArrNewT(&t->slots, growth) || TreeIdxReset(t, root_cap)) {
        TreeIdxFree(&t);
        return nullptr;
    }
    return t;
}

// Drops every node and slot and recreates the root as node 0 with root_cap empty slots at base 0.
int TreeIdxReset(TreeIdx* t, int root_cap) {
    if (!t || root_cap < 0 || root_cap > 255) return TREEIDX_BAD_ELEMENT;
    DynArrClear(t->nodes);
    DynArrClear(t->slots);
    TreeIdxNode root{};
    root.prev = root.next = root.first = root.last = TREEIDX_NONE;
    root.cap = static_cast<uint8_t>(root_cap);
    if (DynArrAppendT(&t->nodes, &root)) return TREEIDX_NO_MEMORY;
    if (append_slots(t, root.cap)) {
        // With no root left, every call that takes a node fails validation until a later Reset
        // succeeds.
        DynArrClear(t->nodes);
        return TREEIDX_NO_MEMORY;
    }
    return 0;
}

void TreeIdxFree(TreeIdx** tree) {
    if (!tree || !*tree) return;
    DynArrFreeT(&(*tree)->nodes);
    DynArrFreeT(&(*tree)->slots);
    std::free(*tree);
    *tree = nullptr;
}

int TreeIdxInsert(TreeIdx* t, uint16_t parent, uint8_t element, int16_t value, uint8_t child_cap) {
    if (!valid_node(t, parent)) return TREEIDX_BAD_ELEMENT;
    {
        const TreeIdxNode& p = t->nodes[parent];
        // Rejects a full parent, an element at or past cap, or a slot already taken.
        if (p.count >= p.cap) return TREEIDX_NODE_FULL;
        if (element >= p.cap) return TREEIDX_BAD_ELEMENT;
        if (t->slots[p.base + element]) return TREEIDX_SLOT_USED;
    }
    const uint32_t n = node_count(t);
    // Keeps node numbers within 16 bits.
    if (n >= 65536u) return TREEIDX_NO_MEMORY;
    if (child_cap && slot_count(t) + uint64_t(child_cap) > 65536u) return TREEIDX_NO_MEMORY;
    // Both reservations happen before the node references below are taken, since reserving may
    // move the arrays.
    if (DynArrReserveT(&t->nodes, 1)) return TREEIDX_NO_MEMORY;
    if (child_cap && DynArrReserveT(&t->slots, child_cap)) return TREEIDX_NO_MEMORY;

    // Room is reserved: the node is written in place.
    const uint16_t base = child_cap ? static_cast<uint16_t>(slot_count(t)) : 0;
    TreeIdxNode& p = t->nodes[parent];
    TreeIdxNode& c = t->nodes[n];
    ++DynArrHdr(t->nodes)->count;
    c.base = base;
    c.value = value;
    c.next = c.first = c.last = TREEIDX_NONE;
    c.cap = child_cap;
    c.count = 0;
    // The child joins the end of the sibling order whatever its element; inserting 5 then 2
    // iterates 5, 2 until sorted.
    if (p.count) {
        t->nodes[child_of(t, p, p.last)].next = element;
        c.prev = p.last;
    } else {
        p.first = element;
        c.prev = TREEIDX_NONE;
    }
    p.last = element;
    ++p.count;
    t->slots[p.base + element] = static_cast<uint16_t>(n);
    if (child_cap) {
        std::memset(t->slots + base, 0, child_cap * sizeof(uint16_t));
        DynArrHdr(t->slots)->count += child_cap;
    }
    // Returns the new node number, which is at least 1.
    return static_cast<int>(n);
}

int TreeIdxFind(const TreeIdx* t, uint16_t node, int element, int16_t* value) {
    if (!valid_node(t, node)) return TREEIDX_BAD_ELEMENT;
    const TreeIdxNode& n = t->nodes[node];
    // An empty node returns 0 before the element range is checked.
    if (!n.count) return 0;
    if (element < 0 || element >= n.cap) return TREEIDX_BAD_ELEMENT;
    const uint16_t c = t->slots[n.base + element];
    if (c && value) *value = t->nodes[c].value;
    // The child node number, or 0 when the slot is empty.
    return c;
}

// *element below zero starts at the first sibling, otherwise the walk steps past the child at
// *element; returns the child's node number and writes its element, or 0 at the end.
int TreeIdxNext(const TreeIdx* t, uint16_t node, int16_t* element, int16_t* value) {
    if (!valid_node(t, node) || !element) return 0;
    const TreeIdxNode& n = t->nodes[node];
    if (!n.count) return 0;
    uint8_t e;
    if (*element < 0) {
        e = n.first;
    } else {
        const uint16_t c = child_of(t, n, *element);
        if (!c) return 0;
        e = t->nodes[c].next;
        if (e == TREEIDX_NONE) return 0;
    }
    const uint16_t c = child_of(t, n, e);
    if (!c) return 0;
    *element = e;
    if (value) *value = t->nodes[c].value;
    return c;
}

// Walks n sibling links from first, so the cost grows with n.
int TreeIdxNth(const TreeIdx* t, uint16_t node, int n, int16_t* element, int16_t* value) {
    if (!valid_node(t, node) || n < 0 || n >= t->nodes[node].count) return 0;
    const TreeIdxNode& p = t->nodes[node];
    uint8_t e = p.first;
    uint16_t c = child_of(t, p, e);
    for (int i = 0; i < n && c; ++i) {
        e = t->nodes[c].next;
        c = child_of(t, p, e);
    }
    if (!c) return 0;
    if (element) *element = e;
    if (value) *value = t->nodes[c].value;
    return c;
}

int TreeIdxCount(const TreeIdx* t, uint16_t node) { return valid_node(t, node) ? t->nodes[node].count : 0; }

uint16_t TreeIdxNodeCount(const TreeIdx* t) { return t ? static_cast<uint16_t>(node_count(t)) : 0; }

int TreeIdxSwap(TreeIdx* t, uint16_t node, uint8_t a, uint8_t b) {
    if (!valid_node(t, node)) return TREEIDX_BAD_ELEMENT;
    TreeIdxNode& p = t->nodes[node];
    const uint16_t ca = child_of(t, p, a);
    const uint16_t cb = child_of(t, p, b);
    if (!ca || !cb) return TREEIDX_BAD_ELEMENT;
    // Only the sibling links change; which node each slot refers to stays the same.
    if (a == b) return 0;
    TreeIdxNode& na = t->nodes[ca];
    TreeIdxNode& nb = t->nodes[cb];
    // An adjacent pair is handled apart because the general relinking would make a node its own
    // neighbour.
    if (na.next == b || nb.next == a) {
        // Adjacent: reverse the pair x, y (x before y).
        const uint8_t x = na.next == b ? a : b;
        const uint8_t y = x == a ? b : a;
        TreeIdxNode& nx = x == a ? na : nb;
        TreeIdxNode& ny = x == a ? nb : na;
        // Order 1, x, y, 4 becomes 1, y, x, 4.
        const uint8_t before = nx.prev, after = ny.next;
        ny.prev = before;
        ny.next = x;
        nx.prev = y;
        nx.next = after;
        link_left(t, p, before, y);
        link_right(t, p, after, x);
        return 0;
    }
    // Nonadjacent elements trade neighbours: order 1, a, 3, b, 5 becomes 1, b, 3, a, 5.
    const uint8_t pa = na.prev, xa = na.next, pb = nb.prev, xb = nb.next;
    na.prev = pb;
    na.next = xb;
    nb.prev = pa;
    nb.next = xa;
    link_left(t, p, pb, a);
    link_right(t, p, xb, a);
    link_left(t, p, pa, b);
    link_right(t, p, xa, b);
    return 0;
}

// Ascending element number.
int TreeIdxSortByKey(TreeIdx* t, uint16_t node) {
    return selection_sort(t, node, [&](uint8_t cur, uint8_t e) {
        uint8_t best = cur;
        for (uint16_t c; e != TREEIDX_NONE && (c = child_of(t, t->nodes[node], e)); e = t->nodes[c].next)
            if (e < best) best = e;
        return best;
    });
}

// Ascending rank[e]; rank is indexed by element, so it must cover every element in use, and ties
// keep the earlier sibling.
int TreeIdxSortByTable(TreeIdx* t, uint16_t node, const uint8_t* rank) {
    if (!rank) return TREEIDX_SORT_BROKEN;
    return selection_sort(t, node, [&](uint8_t cur, uint8_t e) {
        uint8_t best = cur;
        for (uint16_t c; e != TREEIDX_NONE && (c = child_of(t, t->nodes[node], e)); e = t->nodes[c].next)
            if (rank[e] < rank[best]) best = e;
        return best;
    });
}

// Each pass picks the later sibling whose cmp result against cur, given both elements and values,
// is lowest, provided it is below zero; when no result is negative cur stays in place.
int TreeIdxSortByFunc(TreeIdx* t, uint16_t node, void* user, TreeIdxCmpFunc cmp) {
    if (!cmp) return TREEIDX_SORT_BROKEN;
    return selection_sort(t, node, [&](uint8_t cur, uint8_t e) {
        const int va = t->nodes[child_of(t, t->nodes[node], cur)].value;
        uint8_t best = cur;
        double most = 0.0;
        for (uint16_t c; e != TREEIDX_NONE && (c = child_of(t, t->nodes[node], e)); e = t->nodes[c].next) {
            const double r = cmp(user, cur, va, e, t->nodes[c].value);
            if (r < most) {
                most = r;
                best = e;
            }
        }
        return best;
    });
}
