/*
 * Tests a B-tree that stores pointers to 64-bit keys inside records owned elsewhere. Small trees
 * are compared with exact node shapes, read through a befriended accessor, while long random runs
 * are mirrored in a std::map from key to record pointer, so that a wrong record shows up as well
 * as a wrong key. Monotone runs, early-stopped traversal and clearing with a callback cover the
 * rest. Most records come from the fixture's deque, which keeps them alive for the whole test; the
 * clearing test allocates its own and frees them in the callback.
 */
#include "Core/BTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace Darazad {
namespace Quorix {

// Renders the node structure, e.g. "[4]([1 2 3][5 6 7 8])", so that tests can
// tell which rebalancing step the tree took.
struct BTreeAccess {
    // The root is dereferenced without a null check, so an empty tree must still have a root node,
    // which renders as "[]".
    static std::string shape(const BTree& t) { return node(t.m_root); }

private:
    static std::string node(const BTree::Node* x)
    {
        std::string s = "[";
        for (int i = 0; i < x->n; ++i)
            s += (i ? " " : "") + std::to_string(x->keys[i]);
        s += "]";
        if (!x->leaf) {
            s += "(";
            // A node with n keys has n + 1 children, hence the <=: a root of [4 8] prints three.
            for (int i = 0; i <= x->n; ++i)
                s += node(x->child[i]);
            s += ")";
        }
        return s;
    }
};

namespace {

// A record as the reactor stores them: the key first, payload after.
struct Rec {
    // Must stay the first member: the tree is given the address of the key, and the clearing test
    // casts that address back to Rec* to delete the record.
    int64_t key;
    int64_t payload;
};

class BTreeTest : public ::testing::Test {
protected:
    // Gives a new record on each call, even for a key already in use, so a duplicate can be told
    // from the original by its address.
    int64_t* make(int64_t key)
    {
        m_recs.push_back(Rec{key, key ^ 0x5a5a});
        return &m_recs.back().key;
    }

    // ASSERT_TRUE needs a void function and returns only from this helper; the calling test goes
    // on after a failure here.
    void insertAll(const std::vector<int64_t>& keys)
    {
        for (int64_t k : keys)
            ASSERT_TRUE(m_tree.insert(make(k))) << k;
    }

    std::vector<int64_t> contents() const
    {
        std::vector<int64_t> keys;
        m_tree.traverse([&](int64_t* rec) {
            keys.push_back(*rec);
            return true;
        });
        return keys;
    }

    // Both ends are included, hence the + 1: range(1, 8) has eight keys.
    static std::vector<int64_t> range(int64_t from, int64_t to)
    {
        std::vector<int64_t> v(static_cast<size_t>(to - from + 1));
        std::iota(v.begin(), v.end(), from);
        return v;
    }

    // Adds 0 after the others, filling the leftmost leaf past the minimum.
    static std::vector<int64_t> zeroLast(std::vector<int64_t> v)
    {
        // The order matters. Coming after 1..8, 0 lands in [1 2 3] and makes it [0 1 2 3];
        // inserted first, it would shift the median at the root split from 4 to 3.
        v.push_back(0);
        return v;
    }

    BTree m_tree;
    std::deque<Rec> m_recs; // stable addresses
};

// Each rebalancing step of the top-down deletion, on trees small enough to
// spell out. Inserting 1..8 gives [4]([1 2 3][5 6 7 8]) through the split of
// the full root; 0 inserted after them fills the leftmost leaf to four.
TEST_F(BTreeTest, DeletionStepsReshapeAsExpected)
{
    struct Case {
        const char* name;
        std::vector<int64_t> inserts;
        // Taken out after the inserts to bring nodes down to the minimum of three keys, where a
        // sibling has none to lend and the deletion must merge.
        std::vector<int64_t> prior_removes;
        const char* before;
        int64_t key;
        const char* after;
    };
    // In the first case [1 2 3] is at the minimum, so 4 comes down from the root and 5 goes up
    // from [5 6 7 8] before 1 is removed. With 8 gone there is nothing to borrow: 1 2 3, 4 and 5 6
    // 7 join into one node, which becomes the root and then loses 1.
    const std::vector<Case> cases = {
        {"borrow from right sibling", range(1, 8), {}, "[4]([1 2 3][5 6 7 8])", 1, "[5]([2 3 4][6 7 8])"},
        {"borrow from left sibling", zeroLast(range(1, 8)), {8}, "[4]([0 1 2 3][5 6 7])", 7, "[3]([0 1 2][4 5 6])"},
        {"left sibling preferred over right", zeroLast(range(1, 12)), {}, "[4 8]([0 1 2 3][5 6 7][9 10 11 12])", 6, "[3 8]([0 1 2][4 5 7][9 10 11 12])"},
        {"merge with right sibling", range(1, 12), {12}, "[4 8]([1 2 3][5 6 7][9 10 11])", 2,
         "[8]([1 3 4 5 6 7][9 10 11])"},
        {"merge leftmost child shrinks root", range(1, 8), {8}, "[4]([1 2 3][5 6 7])", 1, "[2 3 4 5 6 7]"},
        {"merge rightmost child with left", range(1, 8), {8}, "[4]([1 2 3][5 6 7])", 7, "[1 2 3 4 5 6]"},
        {"internal key takes predecessor", zeroLast(range(1, 8)), {}, "[4]([0 1 2 3][5 6 7 8])", 4, "[3]([0 1 2][5 6 7 8])"},
        {"internal key takes successor", range(1, 8), {}, "[4]([1 2 3][5 6 7 8])", 4, "[5]([1 2 3][6 7 8])"},
        {"internal key merges children", range(1, 8), {8}, "[4]([1 2 3][5 6 7])", 4, "[1 2 3 5 6 7]"},
        {"last key leaves an empty root", {9}, {}, "[9]", 9, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BTree tree;
        std::map<int64_t, int64_t*> model;
        for (int64_t k : c.inserts) {
            int64_t* r = make(k);
            ASSERT_TRUE(tree.insert(r));
            model[k] = r;
        }
        for (int64_t k : c.prior_removes) {
            ASSERT_EQ(tree.remove(k), model[k]);
            model.erase(k);
        }
        // Without this, a change in how inserts split could leave a case testing another step than
        // the one it names.
        ASSERT_EQ(BTreeAccess::shape(tree), c.before);
        // Compared before the erase, because model[] on a missing key would add a null entry and
        // spoil the size check below.
        EXPECT_EQ(tree.remove(c.key), model[c.key]);
        model.erase(c.key);
        EXPECT_EQ(BTreeAccess::shape(tree), c.after);
        EXPECT_TRUE(tree.check());
        EXPECT_EQ(tree.size(), model.size());
        for (const auto& [k, r] : model)
            EXPECT_EQ(tree.find(k), r) << k;
        EXPECT_EQ(tree.find(c.key), nullptr);
    }
}

TEST_F(BTreeTest, RefusedInsertAndAbsentRemoveLeaveTreeUnchanged)
{
    insertAll(range(1, 7)); // a full root leaf: an insert would split it
    int64_t* first = m_tree.find(5);
    // This is a second record with the same key, so finding the first address afterwards proves
    // that the refused insert did not replace it.
    EXPECT_FALSE(m_tree.insert(make(5)));
    EXPECT_EQ(m_tree.find(5), first);
    EXPECT_EQ(m_tree.size(), 7u);
    EXPECT_EQ(BTreeAccess::shape(m_tree), "[1 2 3 4 5 6 7]");

    // Splits the full root; taking 8 out of [5 6 7 8] then needs no merge, so the seven keys stay
    // spread over three nodes.
    insertAll({8});
    ASSERT_NE(m_tree.remove(8), nullptr);
    // Both children at the minimum: descending for any key would merge them.
    ASSERT_EQ(BTreeAccess::shape(m_tree), "[4]([1 2 3][5 6 7])");
    // Three keys below the stored range and one above it, so the search heads for the leftmost and
    // the rightmost child in turn.
    for (int64_t k : {int64_t{0}, int64_t{8}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
        EXPECT_EQ(m_tree.remove(k), nullptr) << k;
        EXPECT_EQ(BTreeAccess::shape(m_tree), "[4]([1 2 3][5 6 7])") << k;
    }
    EXPECT_EQ(m_tree.size(), 7u);
    EXPECT_TRUE(m_tree.check());
}

// Random operations checked against std::map, with every invariant checked
// after every step.
TEST_F(BTreeTest, RandomOperationsMatchOrderedMap)
{
    struct Distribution {
        const char* name;
        uint32_t seed;
        std::function<int64_t(std::mt19937_64&)> key;
    };
    // Keys are drawn from this fixed pool so that they repeat; fresh 64-bit values would almost
    // never hit a stored key, leaving removals and duplicates untested.
    std::vector<int64_t> wide = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -1,
                                 1};
    std::mt19937_64 wide_rng(99);
    while (wide.size() < 3000)
        wide.push_back(static_cast<int64_t>(wide_rng()));
    const std::vector<Distribution> distributions = {
        {"descriptors 0..5000", 1, [](std::mt19937_64& g) { return static_cast<int64_t>(g() % 5001); }},
        {"handler identifiers", 2,
         [](std::mt19937_64& g) {
             // -102400 - 1024*k in pool 0, with a few pools and generations.
             const int64_t seq = -100 - static_cast<int64_t>(g() % 3000);
             const int64_t pool = static_cast<int64_t>(g() % 4);
             const int64_t gen = static_cast<int64_t>(g() % 2);
             // Pools lie 16 apart and generations 1 apart, so keys cluster within steps of 1024:
             // seq -100, pool 3, gen 1 gives (3 - 6400) * 16 + 1 = -102351.
             return (pool + seq * 64) * 16 + gen;
         }},
        {"identifiers and descriptors mixed", 3,
         [](std::mt19937_64& g) {
             const int64_t k = static_cast<int64_t>(g() % 2000);
             // A second draw picks the sign: k from 0 to 1999, or a multiple of 1024 from -102400
             // down.
             return (g() & 1) ? k : -102400 - 1024 * k;
         }},
        {"full 64-bit range", 4, [&wide](std::mt19937_64& g) { return wide[g() % wide.size()]; }},
        {"small dense set", 5, [](std::mt19937_64& g) { return static_cast<int64_t>(g() % 40) - 20; }},
    };

    for (const Distribution& d : distributions) {
        SCOPED_TRACE(d.name);
        BTree tree;
        std::map<int64_t, int64_t*> model;
        std::mt19937_64 g(d.seed);
        for (int step = 0; step < 20000; ++step) {
            const int64_t k = d.key(g);
            // 0 to 44 inserts, 45 to 79 removes and 80 to 99 looks up, so inserts are tried more
            // often than removals.
            const unsigned op = static_cast<unsigned>(g() % 100);
            // Looked up before the operation, so it holds the state the tree's answer is judged
            // against.
            const auto it = model.find(k);
            if (op < 45) {
                int64_t* r = make(k);
                const bool fresh = it == model.end();
                ASSERT_EQ(tree.insert(r), fresh) << "step " << step << " key " << k;
                if (fresh)
                    model[k] = r;
                // After a refused insert this must still be the older record, since the model was
                // left alone.
                ASSERT_EQ(tree.find(k), model[k]);
            } else if (op < 80) {
                ASSERT_EQ(tree.remove(k), it == model.end() ? nullptr : it->second)
                    << "step " << step << " key " << k;
                if (it != model.end())
                    model.erase(it);
                ASSERT_EQ(tree.find(k), nullptr);
            } else {
                ASSERT_EQ(tree.find(k), it == model.end() ? nullptr : it->second) << "step " << step;
            }
            ASSERT_TRUE(tree.check()) << "step " << step << " key " << k;
            ASSERT_EQ(tree.size(), model.size());
            if (step % 1000 == 0) {
                std::vector<int64_t*> seen;
                tree.traverse([&](int64_t* r) {
                    seen.push_back(r);
                    return true;
                });
                // std::map iterates in ascending key order, so equal vectors prove both the order
                // and the identity of the records.
                std::vector<int64_t*> expected;
                for (const auto& entry : model)
                    expected.push_back(entry.second);
                ASSERT_EQ(seen, expected) << "step " << step;
            }
        }
        // Drain in random order down to the empty root.
        std::vector<int64_t> keys;
        for (const auto& entry : model)
            keys.push_back(entry.first);
        std::shuffle(keys.begin(), keys.end(), g);
        // The model is not erased from here, so model[k] stays valid for each key drained.
        for (int64_t k : keys) {
            ASSERT_EQ(tree.remove(k), model[k]);
            ASSERT_TRUE(tree.check());
        }
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(BTreeAccess::shape(tree), "[]");
    }
}

// Monotone runs keep splitting and merging along one edge of the tree.
TEST_F(BTreeTest, MonotoneRunsGrowAndShrinkCleanly)
{
    const int n = 3000;
    struct Order {
        const char* name;
        bool insert_ascending;
        bool remove_ascending;
    };
    for (const Order& o : {Order{"asc/asc", true, true}, Order{"asc/desc", true, false},
                           Order{"desc/asc", false, true}, Order{"desc/desc", false, false}}) {
        SCOPED_TRACE(o.name);
        BTree tree;
        for (int i = 0; i < n; ++i) {
            // Descending order counts from 2999 at i = 0 down to 0 at i = 2999.
            const int64_t k = o.insert_ascending ? i : n - 1 - i;
            ASSERT_TRUE(tree.insert(make(k)));
            ASSERT_TRUE(tree.check()) << k;
        }
        for (int i = 0; i < n; ++i) {
            const int64_t k = o.remove_ascending ? i : n - 1 - i;
            int64_t* r = tree.remove(k);
            ASSERT_NE(r, nullptr) << k;
            ASSERT_EQ(*r, k);
            ASSERT_TRUE(tree.check()) << k;
            // i + 1 keys are gone by now, so the last round expects 0.
            ASSERT_EQ(tree.size(), static_cast<size_t>(n - 1 - i));
        }
        EXPECT_TRUE(tree.empty());
    }
}

TEST_F(BTreeTest, TraverseVisitsInAscendingOrderAndStopsEarly)
{
    EXPECT_EQ(m_tree.traverse([](int64_t*) {
        ADD_FAILURE() << "visited an empty tree";
        return true;
    }),
              0u);

    std::vector<int64_t> keys = range(-500, 499);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    insertAll(keys);

    // Through a const reference the calls compile only if traverse is a const member.
    const BTree& ro = m_tree;
    std::vector<int64_t> seen;
    EXPECT_EQ(ro.traverse([&](int64_t* r) {
        seen.push_back(*r);
        return true;
    }),
              1000u);
    EXPECT_EQ(seen, range(-500, 499));

    seen.clear();
    EXPECT_EQ(ro.traverse([&](int64_t* r) {
        seen.push_back(*r);
        // The record on which the visitor returns false still counts: the tenth push makes the
        // size 10, and traverse returns 10.
        return seen.size() < 10;
    }),
              10u);
    EXPECT_EQ(seen, range(-500, -491));
}

TEST_F(BTreeTest, ClearHandsOutEveryRecordOnceAndLeavesReusableTree)
{
    BTree tree;
    std::vector<int64_t> keys = range(0, 999);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(11));
    for (int64_t k : keys)
        ASSERT_TRUE(tree.insert(&(new Rec{k, 0})->key));

    std::vector<int64_t> dropped;
    // Freeing each record as it is handed out: the tree must not read it again.
    tree.clear([&](int64_t* r) {
        // The key is copied out before the delete below, as the record is gone after it.
        dropped.push_back(*r);
        // The lookup runs in the middle of the clearing, so a record must be out of the tree's
        // reach before it is handed over.
        EXPECT_EQ(tree.find(*r), nullptr);
        delete reinterpret_cast<Rec*>(r);
    });
    // Sorting leaves the hand-out order open, while a record missed or given twice still breaks
    // the comparison.
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, range(0, 999));
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_TRUE(tree.check());
    EXPECT_EQ(tree.find(500), nullptr);

    // 500 was stored before the clearing, so this insert also shows that no trace of the old key
    // refuses the new one.
    Rec again{500, 0};
    EXPECT_TRUE(tree.insert(&again.key));
    EXPECT_EQ(tree.find(500), &again.key);
    EXPECT_TRUE(tree.check());
}

} // namespace
} // namespace Quorix
} // namespace Darazad
