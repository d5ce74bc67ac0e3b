#include "Core/BTree.h"

#include <algorithm>

namespace Darazad {
namespace Quorix {

BTree::BTree() : m_root(new Node) {}

BTree::~BTree()
{
    freeNode(m_root, nullptr, nullptr);
}

bool BTree::insert(int64_t* rec)
{
    const int64_t key = *rec;
    // Checked up front because the pre-emptive splits below would otherwise
    // reshape the tree before a duplicate is found.
    if (find(key))
        return false;

    if (m_root->n == MAX_KEYS) {
        Node* top = new Node;
        top->leaf = false;
        top->child[0] = m_root;
        m_root = top;
        splitChild(top, 0);
    }
    Node* x = m_root;
    while (!x->leaf) {
        int i = lowerBound(x, key);
        if (x->child[i]->n == MAX_KEYS) {
            splitChild(x, i);
            if (key > x->keys[i])
                ++i;
        }
        x = x->child[i];
    }
    const int i = lowerBound(x, key);
    std::copy_backward(x->keys + i, x->keys + x->n, x->keys + x->n + 1);
    std::copy_backward(x->recs + i, x->recs + x->n, x->recs + x->n + 1);
    x->keys[i] = key;
    x->recs[i] = rec;
    ++x->n;
    ++m_size;
    return true;
}

int64_t* BTree::remove(int64_t key)
{
    // An absent key leaves the tree untouched instead of rebalancing the path.
    int64_t* const found = find(key);
    if (!found)
        return nullptr;

    // Every node entered below the root holds more than the minimum, so the
    // key can leave a leaf without any fix-up on the way back.
    Node* x = m_root;
    for (;;) {
        const int i = lowerBound(x, key);
        if (i < x->n && x->keys[i] == key) {
            if (x->leaf) {
                eraseAt(x, i);
                break;
            }
            Node* left = x->child[i];
            Node* right = x->child[i + 1];
            if (left->n > MIN_KEYS) {
                const Node* p = left;
                while (!p->leaf)
                    p = p->child[p->n];
                key = p->keys[p->n - 1];
                x->keys[i] = key;
                x->recs[i] = p->recs[p->n - 1];
                x = left;
            } else if (right->n > MIN_KEYS) {
                const Node* p = right;
                while (!p->leaf)
                    p = p->child[0];
                key = p->keys[0];
                x->keys[i] = key;
                x->recs[i] = p->recs[0];
                x = right;
            } else {
                x = mergeChildren(x, i);
            }
            continue;
        }
        // The key is in the tree, so a node without it is not a leaf.
        x = x->child[i]->n > MIN_KEYS ? x->child[i] : fillChild(x, i);
    }
    --m_size;
    return found;
}

bool BTree::check() const
{
    if (!m_root)
        return false;
    if (m_root->n == 0)
        return m_root->leaf && m_size == 0;
    int leaf_depth = -1;
    size_t count = 0;
    return checkNode(m_root, nullptr, nullptr, 0, leaf_depth, count) && count == m_size;
}

// Splits the full child i of x around its middle key, which moves up into x
// (never full here).
void BTree::splitChild(Node* x, int i)
{
    Node* y = x->child[i];
    Node* z = new Node;
    z->leaf = y->leaf;
    z->n = MAX_KEYS - MIN_KEYS - 1;
    std::copy(y->keys + MIN_KEYS + 1, y->keys + MAX_KEYS, z->keys);
    std::copy(y->recs + MIN_KEYS + 1, y->recs + MAX_KEYS, z->recs);
    if (!y->leaf)
        std::copy(y->child + MIN_KEYS + 1, y->child + ORDER, z->child);
    y->n = MIN_KEYS;

    std::copy_backward(x->keys + i, x->keys + x->n, x->keys + x->n + 1);
    std::copy_backward(x->recs + i, x->recs + x->n, x->recs + x->n + 1);
    std::copy_backward(x->child + i + 1, x->child + x->n + 1, x->child + x->n + 2);
    x->keys[i] = y->keys[MIN_KEYS];
    x->recs[i] = y->recs[MIN_KEYS];
    x->child[i + 1] = z;
    ++x->n;
}

// Gives child i of x (holding the minimum) one more key: from the left
// sibling if it can spare one, else from the right, else by a merge. Returns
// the node to descend into.
BTree::Node* BTree::fillChild(Node* x, int i)
{
    Node* c = x->child[i];
    if (i > 0 && x->child[i - 1]->n > MIN_KEYS) {
        borrowFromLeft(x, i);
        return c;
    }
    if (i < x->n && x->child[i + 1]->n > MIN_KEYS) {
        borrowFromRight(x, i);
        return c;
    }
    return mergeChildren(x, i < x->n ? i : i - 1);
}

// Rotates the left sibling's last key up into x and x's separator down to the
// front of child i.
void BTree::borrowFromLeft(Node* x, int i)
{
    Node* c = x->child[i];
    Node* s = x->child[i - 1];
    std::copy_backward(c->keys, c->keys + c->n, c->keys + c->n + 1);
    std::copy_backward(c->recs, c->recs + c->n, c->recs + c->n + 1);
    if (!c->leaf) {
        std::copy_backward(c->child, c->child + c->n + 1, c->child + c->n + 2);
        c->child[0] = s->child[s->n];
    }
    c->keys[0] = x->keys[i - 1];
    c->recs[0] = x->recs[i - 1];
    ++c->n;
    --s->n;
    x->keys[i - 1] = s->keys[s->n];
    x->recs[i - 1] = s->recs[s->n];
}

// Rotates the right sibling's first key up into x and x's separator down to
// the end of child i.
void BTree::borrowFromRight(Node* x, int i)
{
    Node* c = x->child[i];
    Node* s = x->child[i + 1];
    c->keys[c->n] = x->keys[i];
    c->recs[c->n] = x->recs[i];
    if (!c->leaf)
        c->child[c->n + 1] = s->child[0];
    ++c->n;
    x->keys[i] = s->keys[0];
    x->recs[i] = s->recs[0];
    std::copy(s->keys + 1, s->keys + s->n, s->keys);
    std::copy(s->recs + 1, s->recs + s->n, s->recs);
    if (!s->leaf)
        std::copy(s->child + 1, s->child + s->n + 1, s->child);
    --s->n;
}

// Merges children i and i+1 of x around their separator into child i. When
// that empties the root, the merged child becomes the root. Returns it.
BTree::Node* BTree::mergeChildren(Node* x, int i)
{
    Node* y = x->child[i];
    Node* z = x->child[i + 1];
    y->keys[y->n] = x->keys[i];
    y->recs[y->n] = x->recs[i];
    std::copy(z->keys, z->keys + z->n, y->keys + y->n + 1);
    std::copy(z->recs, z->recs + z->n, y->recs + y->n + 1);
    if (!y->leaf)
        std::copy(z->child, z->child + z->n + 1, y->child + y->n + 1);
    y->n += z->n + 1;
    delete z;

    std::copy(x->keys + i + 1, x->keys + x->n, x->keys + i);
    std::copy(x->recs + i + 1, x->recs + x->n, x->recs + i);
    std::copy(x->child + i + 2, x->child + x->n + 1, x->child + i + 1);
    --x->n;
    if (x == m_root && x->n == 0) {
        m_root = y;
        delete x;
    }
    return y;
}

void BTree::eraseAt(Node* x, int i)
{
    std::copy(x->keys + i + 1, x->keys + x->n, x->keys + i);
    std::copy(x->recs + i + 1, x->recs + x->n, x->recs + i);
    --x->n;
}

size_t BTree::walk(Visit visit, void* ctx) const
{
    size_t calls = 0;
    walkNode(m_root, visit, ctx, calls);
    return calls;
}

// In-order; false once the visitor asked to stop.
bool BTree::walkNode(const Node* x, Visit visit, void* ctx, size_t& calls)
{
    for (int i = 0; i <= x->n; ++i) {
        if (!x->leaf && !walkNode(x->child[i], visit, ctx, calls))
            return false;
        if (i < x->n) {
            ++calls;
            if (!visit(ctx, x->recs[i]))
                return false;
        }
    }
    return true;
}

void BTree::drain(Drop drop, void* ctx)
{
    // Detached first so that the tree is already empty while records are
    // handed out.
    Node* old = m_root;
    m_root = new Node;
    m_size = 0;
    freeNode(old, drop, ctx);
}

// Frees the subtree of x, handing each record to `drop` (when given) in
// ascending order. Keys live in the nodes, so a dropped record is never read.
void BTree::freeNode(Node* x, Drop drop, void* ctx)
{
    for (int i = 0; i <= x->n; ++i) {
        if (!x->leaf)
            freeNode(x->child[i], drop, ctx);
        if (i < x->n && drop)
            drop(ctx, x->recs[i]);
    }
    delete x;
}

bool BTree::checkNode(const Node* x, const int64_t* lo, const int64_t* hi, int depth, int& leaf_depth,
                      size_t& count) const
{
    const int least = x == m_root ? 1 : MIN_KEYS;
    if (x->n < least || x->n > MAX_KEYS)
        return false;
    for (int i = 0; i < x->n; ++i) {
        if (!x->recs[i] || *x->recs[i] != x->keys[i])
            return false;
        if (i > 0 && x->keys[i - 1] >= x->keys[i])
            return false;
    }
    if ((lo && x->keys[0] <= *lo) || (hi && x->keys[x->n - 1] >= *hi))
        return false;
    count += x->n;

    if (x->leaf) {
        if (leaf_depth < 0)
            leaf_depth = depth;
        return leaf_depth == depth;
    }
    for (int i = 0; i <= x->n; ++i) {
        const Node* c = x->child[i];
        if (!c || !checkNode(c, i == 0 ? lo : &x->keys[i - 1], i == x->n ? hi : &x->keys[i], depth + 1,
                             leaf_depth, count))
            return false;
    }
    return true;
}

} // namespace Quorix
} // namespace Darazad
