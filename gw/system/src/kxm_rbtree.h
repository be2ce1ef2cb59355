// Intrusive red-black tree with parent links and a sentinel node, shared by
// the block heap (address and size trees) and the handle table.
//
// Node needs the members left, parent, right (Node*) and colour (int32_t).
// The sentinel stands for every missing child and for the root's parent; it
// is always black. Less(a, b) orders two nodes.
#pragma once

#include <cstdint>

namespace kxm_detail {

// Colour values; ValidateSub rejects any other value, so a node whose colour is 0 (for example a
// zeroed one) is reported as neither red nor black.
constexpr int32_t kRed = 1;
constexpr int32_t kBlack = 2;

// Less is default-constructed at every comparison, so it must carry no state. Insert sends a node
// that compares equal to the right, but ValidateSub demands Less(x, x->right), so a tree only
// validates while no two nodes compare equal.
template <class Node, class Less>
class RbTree {
public:
    // root is held by reference, so every root change made by Insert, the rotations and Transplant
    // lands in the caller's variable; that variable and the sentinel must outlive this object, and
    // an empty tree has root == nil.
    RbTree(Node*& root, Node* nil) : root_(root), nil_(nil) {}

    // y trails x down the tree and ends as the parent of the insertion point; z must not already
    // be in the tree, because its links and colour are overwritten.
    void Insert(Node* z) {
        Node* y = nil_;
        Node* x = root_;
        while (x != nil_) {
            y = x;
            // Ties go right, so a node equal to an existing one comes after it in order.
            x = Less()(z, x) ? x->left : x->right;
        }
        z->parent = y;
        if (y == nil_)
            root_ = z;
        else if (Less()(z, y))
            y->left = z;
        else
            y->right = z;
        z->left = nil_;
        z->right = nil_;
        // A new node is red so no black height changes; only a red node under a red parent can
        // arise, and InsertFixup repairs that.
        z->colour = kRed;
        InsertFixup(z);
    }

    // z must be in this tree. y is the node that leaves its position: z itself when it has at most
    // one child, otherwise z's in-order successor, which then takes z's place and colour. x is
    // what moves into y's old position, possibly the sentinel.
    void Erase(Node* z) {
        Node* y = z;
        int32_t y_colour = y->colour;
        Node* x;
        if (z->left == nil_) {
            x = z->right;
            Transplant(z, z->right);
        } else if (z->right == nil_) {
            x = z->left;
            Transplant(z, z->left);
        } else {
            // The successor is the leftmost node of the right subtree, so it has no left child and
            // one Transplant unlinks it.
            y = Minimum(z->right);
            y_colour = y->colour;
            x = y->right;
            // When the successor is z's own right child, x stays under y; x->parent is written
            // even when x is the sentinel, so EraseFixup can climb from it.
            if (y->parent == z) {
                x->parent = y;
            } else {
                Transplant(y, y->right);
                y->right = z->right;
                y->right->parent = y;
            }
            Transplant(z, y);
            y->left = z->left;
            y->left->parent = y;
            y->colour = z->colour;
        }
        // Removing a red node keeps every black height, so the fixup runs only when a black one
        // left.
        if (y_colour == kBlack) EraseFixup(x);
        nil_->parent = nil_;
    }

    // An empty subtree gives nil, so First() on an empty tree is nil.
    Node* Minimum(Node* x) const {
        if (x == nil_) return nil_;
        while (x->left != nil_) x = x->left;
        return x;
    }
    Node* Maximum(Node* x) const {
        if (x == nil_) return nil_;
        while (x->right != nil_) x = x->right;
        return x;
    }
    Node* First() const { return Minimum(root_); }

    // In-order neighbours; nil when there is none.
    Node* Next(Node* x) const {
        // With a right subtree the successor is its leftmost node; otherwise climb while coming up
        // from a right child. For a root 2 with a lone left child 1, Next(1) climbs once, arrives
        // from the left and returns 2.
        if (x->right != nil_) return Minimum(x->right);
        Node* y = x->parent;
        while (y != nil_ && x == y->right) {
            x = y;
            y = y->parent;
        }
        return y;
    }
    // Mirror of Next: the rightmost node of the left subtree, else the first ancestor reached from
    // its right side.
    Node* Prev(Node* x) const {
        if (x->left != nil_) return Maximum(x->left);
        Node* y = x->parent;
        while (y != nil_ && x == y->left) {
            x = y;
            y = y->parent;
        }
        return y;
    }

    Node* Nil() const { return nil_; }
    Node* Root() const { return root_; }

    // Checks the red-black rules, parent links and order below the root.
    // Returns the black height, or -1 with *what set on a violation.
    int Validate(const char** what) const {
        // The sentinel is also read as a black child, so a red sentinel would break every
        // black-height count.
        if (nil_->colour != kBlack) {
            *what = "sentinel not black";
            return -1;
        }
        if (root_ != nil_ && (root_->colour != kBlack || root_->parent != nil_)) {
            *what = "root not black or has a parent";
            return -1;
        }
        return ValidateSub(root_, what);
    }

private:
    int ValidateSub(Node* x, const char** what) const {
        // Each sentinel counts as one black level: a lone black root returns 2.
        if (x == nil_) return 1;
        if (x->colour != kRed && x->colour != kBlack) {
            *what = "node colour neither red nor black";
            return -1;
        }
        for (Node* c : {x->left, x->right}) {
            if (c == nil_) continue;
            if (c->parent != x) {
                *what = "broken parent link";
                return -1;
            }
            if (x->colour == kRed && c->colour == kRed) {
                *what = "red node with red child";
                return -1;
            }
        }
        // Only each child against its own parent is compared, not against every ancestor's bound;
        // the recursion depth equals the tree height.
        if (x->left != nil_ && !Less()(x->left, x)) {
            *what = "left child not before its parent";
            return -1;
        }
        if (x->right != nil_ && !Less()(x, x->right)) {
            *what = "right child not after its parent";
            return -1;
        }
        int hl = ValidateSub(x->left, what);
        if (hl < 0) return -1;
        int hr = ValidateSub(x->right, what);
        if (hr < 0) return -1;
        if (hl != hr) {
            *what = "unequal black heights";
            return -1;
        }
        // Example: a black root with two red leaves gets 1 from each side and returns 2.
        return hl + (x->colour == kBlack ? 1 : 0);
    }

    // x's right child y must be a real node. y takes x's place under x's parent (or becomes the
    // root), x becomes y's left child, and y's old left subtree becomes x's right; the in-order
    // sequence is unchanged.
    void RotateLeft(Node* x) {
        Node* y = x->right;
        x->right = y->left;
        if (y->left != nil_) y->left->parent = x;
        y->parent = x->parent;
        if (x->parent == nil_)
            root_ = y;
        else if (x == x->parent->left)
            x->parent->left = y;
        else
            x->parent->right = y;
        y->left = x;
        x->parent = y;
    }

    // Mirror of RotateLeft: x's left child takes x's place and x becomes its right child.
    void RotateRight(Node* x) {
        Node* y = x->left;
        x->left = y->right;
        if (y->right != nil_) y->right->parent = x;
        y->parent = x->parent;
        if (x->parent == nil_)
            root_ = y;
        else if (x == x->parent->right)
            x->parent->right = y;
        else
            x->parent->left = y;
        y->right = x;
        x->parent = y;
    }

    // Replaces the subtree at u by v in u's parent. v's parent is written even when v is the
    // sentinel, which Erase relies on; u's own links are left as they were.
    void Transplant(Node* u, Node* v) {
        if (u->parent == nil_)
            root_ = v;
        else if (u == u->parent->left)
            u->parent->left = v;
        else
            u->parent->right = v;
        v->parent = u->parent;
    }

    void InsertFixup(Node* z) {
        // Runs while z and its parent are both red. The sentinel is black, so a red parent is
        // never the root, and the grandparent is a real node.
        while (z->parent->colour == kRed) {
            Node* gp = z->parent->parent;
            if (z->parent == gp->left) {
                Node* y = gp->right;
                // Red uncle: recolour both children and the grandparent, then check again two
                // levels up.
                if (y->colour == kRed) {
                    z->parent->colour = kBlack;
                    y->colour = kBlack;
                    gp->colour = kRed;
                    z = gp;
                } else {
                    // When z is an inner grandchild, a rotation at the parent makes it an outer
                    // one; the final rotation at the grandparent leaves a black parent and ends
                    // the loop.
                    if (z == z->parent->right) {
                        z = z->parent;
                        RotateLeft(z);
                    }
                    z->parent->colour = kBlack;
                    z->parent->parent->colour = kRed;
                    RotateRight(z->parent->parent);
                }
            } else {
                Node* y = gp->left;
                if (y->colour == kRed) {
                    z->parent->colour = kBlack;
                    y->colour = kBlack;
                    gp->colour = kRed;
                    z = gp;
                } else {
                    if (z == z->parent->left) {
                        z = z->parent;
                        RotateRight(z);
                    }
                    z->parent->colour = kBlack;
                    z->parent->parent->colour = kRed;
                    RotateLeft(z->parent->parent);
                }
            }
        }
        // Recolouring may have turned the root red; the root must be black.
        root_->colour = kBlack;
    }

    void EraseFixup(Node* x) {
        while (x != root_ && x->colour == kBlack) {
            if (x == x->parent->left) {
                Node* w = x->parent->right;
                // Red sibling: rotate so that x gets a black sibling, then continue with the cases
                // below.
                if (w->colour == kRed) {
                    w->colour = kBlack;
                    x->parent->colour = kRed;
                    RotateLeft(x->parent);
                    w = x->parent->right;
                }
                // Both nephews black: the sibling turns red and the extra black moves to the
                // parent.
                if (w->left->colour == kBlack && w->right->colour == kBlack) {
                    w->colour = kRed;
                    x = x->parent;
                } else {
                    // Far nephew black, near nephew red: rotate at the sibling so that the far
                    // nephew becomes red.
                    if (w->right->colour == kBlack) {
                        w->left->colour = kBlack;
                        w->colour = kRed;
                        RotateRight(w);
                        w = x->parent->right;
                    }
                    // One rotation at the parent takes up the extra black; x = root ends the loop.
                    w->colour = x->parent->colour;
                    x->parent->colour = kBlack;
                    w->right->colour = kBlack;
                    RotateLeft(x->parent);
                    x = root_;
                }
            } else {
                // Mirror of the branch above, with x as a right child.
                Node* w = x->parent->left;
                if (w->colour == kRed) {
                    w->colour = kBlack;
                    x->parent->colour = kRed;
                    RotateRight(x->parent);
                    w = x->parent->left;
                }
                if (w->right->colour == kBlack && w->left->colour == kBlack) {
                    w->colour = kRed;
                    x = x->parent;
                } else {
                    if (w->left->colour == kBlack) {
                        w->right->colour = kBlack;
                        w->colour = kRed;
                        RotateLeft(w);
                        w = x->parent->left;
                    }
                    w->colour = x->parent->colour;
                    x->parent->colour = kBlack;
                    w->left->colour = kBlack;
                    RotateRight(x->parent);
                    x = root_;
                }
            }
        }
        x->colour = kBlack;
    }

    Node*& root_;
    Node* nil_;
};

}  // namespace kxm_detail
