// TreeIdx: compact tree of small fan-out that indexes the records of an
// observation epoch and of the signal-tracking container.
//
// Every child of a node sits in a fixed child slot chosen by the caller (its
// element: a system index, satellite slot, frequency or signal index), so a
// look-up by element is one array access. The children of a node are also
// chained in a sibling order, which iteration follows and the sorts
// rearrange. Each node carries a 16-bit value (the users store 1-based
// record numbers). Node 0 is the root; slot value 0 means "no child".
//
// Results: node numbers (> 0), 0 for "none", or the negative codes below;
// the sorts return 0 or the positive code 16004. A failing operation leaves
// the tree unchanged.
#pragma once

#include <cstdint>

enum : int {
    TREEIDX_NO_MEMORY = -16001,
    TREEIDX_NODE_FULL = -16003,
    TREEIDX_BAD_ELEMENT = -16004,
    TREEIDX_SLOT_USED = -16005,
    TREEIDX_SORT_BROKEN = 16004,
};

constexpr uint8_t TREEIDX_NONE = 255;  // no sibling / no child in a link field

// 10 bytes; links and first/last hold elements, not node numbers.
struct TreeIdxNode {
    uint16_t base;  // first child slot in the slot table (0 without slots)
    int16_t value;  // user value
    uint8_t prev;   // element of the previous sibling
    uint8_t next;   // element of the next sibling
    uint8_t cap;    // child slots
    uint8_t count;  // children
    uint8_t first;  // element of the first child
    uint8_t last;   // element of the last child
};
static_assert(sizeof(TreeIdxNode) == 10, "tree nodes are 10 bytes");

struct TreeIdx {
    TreeIdxNode* nodes;  // DynArr
    uint16_t* slots;     // DynArr of node numbers
};

// Comparison of the sort by function: (user, element A, value A, element B,
// value B); a negative result means that B belongs before A.
typedef double (*TreeIdxCmpFunc)(void* user, int elem_a, int value_a, int elem_b, int value_b);

// New tree with an empty root of the given capacity; both tables grow by
// whole granules. Null when out of memory or for a capacity outside 0..255.
TreeIdx* TreeIdxNew(int root_cap, int granule);
// Empties the tree (memory kept) and makes a new empty root: 0 or -16001
// (then the tree is empty without a root until the next successful reset).
int TreeIdxReset(TreeIdx* tree, int root_cap);
// Frees both tables and the tree and nulls the pointer; null does nothing.
void TreeIdxFree(TreeIdx** tree);

int TreeIdxInsert(TreeIdx* tree, uint16_t parent, uint8_t element, int16_t value, uint8_t child_cap);
// Child in the element's slot: its node number (value written) or 0 when the
// node has no children or the slot is empty; -16004 for an element outside
// the node's capacity (or a node that does not exist).
int TreeIdxFind(const TreeIdx* tree, uint16_t node, int element, int16_t* value);
// Next child after *element in sibling order (negative: the first); writes
// its element and value. 0 after the last child, without children, or when
// *element is not the element of a current child.
int TreeIdxNext(const TreeIdx* tree, uint16_t node, int16_t* element, int16_t* value);
// n-th child (0-based) in sibling order; 0 when n is not below the count.
int TreeIdxNth(const TreeIdx* tree, uint16_t node, int n, int16_t* element, int16_t* value);
int TreeIdxCount(const TreeIdx* tree, uint16_t node);
uint16_t TreeIdxNodeCount(const TreeIdx* tree);
// Exchanges the places of two children in the sibling order: 0, or -16004
// when one of them is not a child of the node.
int TreeIdxSwap(TreeIdx* tree, uint16_t node, uint8_t a, uint8_t b);
int TreeIdxSortByKey(TreeIdx* tree, uint16_t node);
int TreeIdxSortByTable(TreeIdx* tree, uint16_t node, const uint8_t* rank);
int TreeIdxSortByFunc(TreeIdx* tree, uint16_t node, void* user, TreeIdxCmpFunc cmp);
