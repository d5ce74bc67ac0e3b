#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace Darazad {
namespace Quorix {

// Ordered index of records keyed by a signed 64-bit key that is the first
// field of the record; entries are pointers to that field. The tree never
// frees records. B-tree of order 8: every node holds 1 to 7 keys, every node
// but the root at least 3, all leaves at the same depth.
//
// Not locked: its owner's lock covers a look-up together with the step that
// follows it (reading for find and traverse, writing for the rest).
class BTree {
public:
    BTree();
    ~BTree(); // frees nodes only
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    // Inserts a record keyed by *rec. False when a record with that key
    // exists (the tree is left unchanged).
    bool insert(int64_t* rec);
    // Removes and returns the record with `key`, or nullptr.
    int64_t* remove(int64_t key);
    // The record with `key`, or nullptr.
    int64_t* find(int64_t key) const;

    // Visits every record once, in ascending key order, until fn(rec) returns
    // false. Returns the number of calls made. fn must not change the tree.
    template <typename F>
    size_t traverse(F&& fn) const;
    // Removes every record, calling fn(rec) for each; fn may free the record.
    template <typename F>
    void clear(F&& fn);

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Checks every structural invariant; for tests.
    bool check() const;

private:
    friend struct BTreeAccess;

    static constexpr int ORDER = 8;
    static constexpr int MAX_KEYS = ORDER - 1;
    static constexpr int MIN_KEYS = ORDER / 2 - 1;

    // Keys are kept beside the record pointers so that a descent never touches
    // a record, and the header with the keys fills one cache line.
    struct alignas(64) Node {
        int32_t n = 0;
        bool leaf = true;
        int64_t keys[MAX_KEYS];
        int64_t* recs[MAX_KEYS];
        Node* child[ORDER];
    };

    using Visit = bool (*)(void* ctx, int64_t* rec);
    using Drop = void (*)(void* ctx, int64_t* rec);

    // Index of the first key not smaller than `key` (x->n when none). Counts
    // the smaller keys instead of stopping at the first larger one: without
    // the data-dependent exit, look-ups run about a third faster.
    static int lowerBound(const Node* x, int64_t key)
    {
        const int n = x->n;
        int i = 0;
        for (int j = 0; j < n; ++j)
            i += x->keys[j] < key;
        return i;
    }
    static void splitChild(Node* x, int i);
    Node* fillChild(Node* x, int i);
    static void borrowFromLeft(Node* x, int i);
    static void borrowFromRight(Node* x, int i);
    Node* mergeChildren(Node* x, int i);
    static void eraseAt(Node* x, int i);

    size_t walk(Visit visit, void* ctx) const;
    static bool walkNode(const Node* x, Visit visit, void* ctx, size_t& calls);
    void drain(Drop drop, void* ctx);
    static void freeNode(Node* x, Drop drop, void* ctx);
    bool checkNode(const Node* x, const int64_t* lo, const int64_t* hi, int depth, int& leaf_depth,
                   size_t& count) const;

    Node* m_root;
    size_t m_size = 0;
};

// Hot path of every dispatch: a plain descent over at most 7 keys per node.
inline int64_t* BTree::find(int64_t key) const
{
    const Node* x = m_root;
    for (;;) {
        const int i = lowerBound(x, key);
        if (i < x->n && x->keys[i] == key)
            return x->recs[i];
        if (x->leaf)
            return nullptr;
        x = x->child[i];
    }
}

template <typename F>
size_t BTree::traverse(F&& fn) const
{
    using Fn = std::remove_reference_t<F>;
    void* ctx = const_cast<void*>(static_cast<const void*>(std::addressof(fn)));
    return walk([](void* c, int64_t* rec) -> bool { return static_cast<bool>((*static_cast<Fn*>(c))(rec)); }, ctx);
}

template <typename F>
void BTree::clear(F&& fn)
{
    using Fn = std::remove_reference_t<F>;
    void* ctx = const_cast<void*>(static_cast<const void*>(std::addressof(fn)));
    drain([](void* c, int64_t* rec) { (*static_cast<Fn*>(c))(rec); }, ctx);
}

} // namespace Quorix
} // namespace Darazad
