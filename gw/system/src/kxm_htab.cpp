// kxm_htab: table of self-assigned integer keys, a red-black tree whose
// nodes come from the kxm_ heap in pages of 63.
#include <cstring>

#include "kxm_rbtree.h"
#include "system/kxm_heap.h"
#include "system/tlw_sys_guard.h"
#include "system/tlw_sys_result.h"

namespace {

// -1 is never given out: kxm_htab_insert skips it, and find and delete reject it before locking.
constexpr int32_t kNoKey = -1;  // the sentinel's key, never handed out
// A page is 64 slots of 72 bytes: 63 nodes, with a PageTrailer in the last slot.
constexpr int kNodesPerPage = 63;

// page and index let kxm_htab_destroy find each page through its node 0; next_free chains the node
// while it holds no key.
struct HtabNode {
    HtabNode* left;
    HtabNode* parent;
    HtabNode* right;
    int32_t colour;
    int32_t reserved0;
    HtabNode* next_free;
    void* page;
    int32_t index;  // 0..62 within its page
    int32_t reserved1;
    int32_t key;
    int32_t reserved2;
    void* data;
};
static_assert(sizeof(HtabNode) == 72, "table node is 72 bytes");

// Takes the 64th node's place in a page.
struct PageTrailer {
    void* page;
    int64_t count;
};

constexpr size_t kPageSize = (kNodesPerPage + 1) * sizeof(HtabNode);
static_assert(kPageSize == 4608, "node page is 4608 bytes");
static_assert(sizeof(PageTrailer) <= sizeof(HtabNode), "trailer fits a node slot");

struct KeyLess {
    bool operator()(const HtabNode* a, const HtabNode* b) const { return a->key < b->key; }
};

}  // namespace

// Per-table state: the free list's two ends, the tree root, and the embedded sentinel the tree
// uses as its nil.
struct kxm_htab_ctl {
    HtabNode* free_head;
    HtabNode* free_tail;
    HtabNode* root;
    HtabNode sentinel;
};
static_assert(sizeof(kxm_htab_ctl) == 96, "control block is 96 bytes");

namespace {

kxm_detail::RbTree<HtabNode, KeyLess> tree_of(kxm_htab_ctl* ctl) { return {ctl->root, &ctl->sentinel}; }

// Appends at the tail while pop_free takes from the head, so a freed node is reused only after
// every node freed before it.
void push_free(kxm_htab_ctl* ctl, HtabNode* n) {
    n->next_free = nullptr;
    if (ctl->free_tail)
        ctl->free_tail->next_free = n;
    else
        ctl->free_head = n;
    ctl->free_tail = n;
}

HtabNode* pop_free(kxm_htab_ctl* ctl) {
    HtabNode* n = ctl->free_head;
    if (n) {
        ctl->free_head = n->next_free;
        if (!ctl->free_head) ctl->free_tail = nullptr;
        n->next_free = nullptr;
    }
    return n;
}

// A new page of 63 nodes, all on the free list; false without memory.
bool add_page(kxm_htab_ctl* ctl) {
    void* page = kxm_malloc(kPageSize);
    if (!page) return false;
    std::memset(page, 0, kPageSize);
    // Node 0 sits at the page's start, so the page pointer and node 0's address are the same.
    HtabNode* nodes = static_cast<HtabNode*>(page);
    for (int i = 0; i < kNodesPerPage; ++i) {
        nodes[i].page = page;
        nodes[i].index = i;
        push_free(ctl, &nodes[i]);
    }
    PageTrailer trailer{page, kNodesPerPage};
    std::memcpy(&nodes[kNodesPerPage], &trailer, sizeof(trailer));
    return true;
}

HtabNode* find_node(kxm_htab_ctl* ctl, int32_t key) {
    HtabNode* nil = &ctl->sentinel;
    HtabNode* x = ctl->root;
    while (x != nil && x->key != key) x = key < x->key ? x->left : x->right;
    return x == nil ? nullptr : x;
}

bool is_table(const kxm_htab* t) { return t && t->magic == KXM_HTAB_MAGIC && t->ctl; }

}  // namespace

// magic and ctl are cleared first so that a table whose creation fails is rejected by every other
// call; each failure path undoes what was set up before it.
int kxm_htab_create(kxm_htab* table, int32_t first_key) {
    if (!table) return TLW_SYS_INVALID_PARAMETER;
    table->magic = 0;
    table->ctl = nullptr;
    int rc = TLWInitLocalMutex(&table->mutex);
    if (rc != TLW_SYS_OK) return rc;
    table->next_key = first_key;
    auto* ctl = static_cast<kxm_htab_ctl*>(kxm_malloc(sizeof(kxm_htab_ctl)));
    if (!ctl) {
        TLWDestroyLocalMutex(&table->mutex);
        return TLW_SYS_NO_MEMORY;
    }
    std::memset(ctl, 0, sizeof(*ctl));
    HtabNode* nil = &ctl->sentinel;
    nil->left = nil->right = nil->parent = nil;
    nil->colour = kxm_detail::kBlack;
    nil->key = kNoKey;
    ctl->root = nil;
    if (!add_page(ctl)) {
        kxm_free_private(ctl);
        TLWDestroyLocalMutex(&table->mutex);
        return TLW_SYS_NO_MEMORY;
    }
    table->ctl = ctl;
    table->magic = KXM_HTAB_MAGIC;
    return TLW_SYS_OK;
}

int kxm_htab_insert(kxm_htab* table, int32_t* key, void* data) {
    if (!is_table(table)) return TLW_SYS_INVALID_PARAMETER;
    if (!key) return TLW_SYS_INVALID_PARAMETER;
    TLWLocalMutexGuard lock(&table->mutex);
    kxm_htab_ctl* ctl = table->ctl;
    // A page is added only when the free list is empty; on failure nothing changes and next_key is
    // kept.
    if (!ctl->free_head && !add_page(ctl)) return TLW_SYS_NO_MEMORY;
    HtabNode* n = pop_free(ctl);
    n->key = table->next_key;
    n->data = data;
    tree_of(ctl).Insert(n);
    *key = n->key;
    // Keys wrap around instead of overflowing; -1 stays reserved.
    table->next_key = static_cast<int32_t>(static_cast<uint32_t>(table->next_key) + 1u);
    // After key -2 the next would be -1, so 0 follows; after 2147483647 comes -2147483648.
    if (table->next_key == kNoKey) table->next_key = 0;
    return TLW_SYS_OK;
}

int kxm_htab_find(kxm_htab* table, int32_t key, void** data) {
    if (!is_table(table)) return TLW_SYS_INVALID_PARAMETER;
    if (key == kNoKey) return TLW_SYS_INVALID_HANDLE;
    TLWLocalMutexGuard lock(&table->mutex);
    HtabNode* n = find_node(table->ctl, key);
    if (!n) return TLW_SYS_INVALID_HANDLE;
    // data may be null, to test only whether the key exists.
    if (data) *data = n->data;
    return TLW_SYS_OK;
}

int kxm_htab_delete(kxm_htab* table, int32_t key) {
    if (!is_table(table)) return TLW_SYS_INVALID_PARAMETER;
    if (key == kNoKey) return TLW_SYS_INVALID_HANDLE;
    TLWLocalMutexGuard lock(&table->mutex);
    kxm_htab_ctl* ctl = table->ctl;
    HtabNode* n = find_node(ctl, key);
    if (!n) return TLW_SYS_INVALID_HANDLE;
    // The node goes back on the free list; its page stays allocated until kxm_htab_destroy.
    tree_of(ctl).Erase(n);
    push_free(ctl, n);
    return TLW_SYS_OK;
}

int kxm_htab_destroy(kxm_htab* table, void (*fn)(void* data)) {
    if (!is_table(table)) return TLW_SYS_INVALID_PARAMETER;
    {
        TLWLocalMutexGuard lock(&table->mutex);
        kxm_htab_ctl* ctl = table->ctl;
        auto tree = tree_of(ctl);
        // Entries in key order to the caller, then every node onto the free
        // list so that each page is met through its node 0.
        for (HtabNode* n = tree.First(); n != tree.Nil();) {
            // Next is taken before the node is pushed; the tree is not rebalanced, because it is
            // discarded together with the pages.
            HtabNode* next = tree.Next(n);
            if (fn) fn(n->data);
            push_free(ctl, n);
            n = next;
        }
        void* pages = nullptr;  // chained through node 0's data
        // Every node of every page is now on the free list, so each page's node 0 is met exactly
        // once; its data field, no longer needed, links the pages.
        for (HtabNode* n = ctl->free_head; n; n = n->next_free) {
            if (n->index == 0) {
                n->data = pages;
                pages = n->page;
            }
        }
        while (pages) {
            // Reads the link from node 0, which begins the page.
            void* next = static_cast<HtabNode*>(pages)->data;
            kxm_free_private(pages);
            pages = next;
        }
        kxm_free_private(ctl);
        table->ctl = nullptr;
        table->magic = 0;
    }
    // The mutex is destroyed only after the guard has released it at the end of the block.
    TLWDestroyLocalMutex(&table->mutex);
    return TLW_SYS_OK;
}
