// Closed/maximal repository: the tree operations on small fixtures for both
// directions, a scripted search, and a randomised depth-first search checked
// against a scan of every stored set.
#include "report/clomax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tsm;

namespace {

struct RepoDeleter {
  void operator()(ClosedMaxRepository* r) const noexcept { cm_delete(r); }
};
using RepoPtr = std::unique_ptr<ClosedMaxRepository, RepoDeleter>;
struct TreeDeleter {
  void operator()(RepoTree* t) const noexcept { cmt_delete(t); }
};
using TreePtr = std::unique_ptr<RepoTree, TreeDeleter>;

// "item:supp(children) sibling ..." for a sibling list.
std::string show(const RepoNode* list) {
  std::ostringstream out;
  for (const RepoNode* n = list; n; n = n->sibling) {
    if (n != list) out << ' ';
    out << n->item << ':' << n->supp;
    if (n->children) out << '(' << show(n->children) << ')';
  }
  return out.str();
}
std::string top(const RepoTree* t) { return show(t->root.children); }

struct Set { std::vector<int> items; double supp; };

TEST(RepoTree, AddKeepsListsOrderedAndSupportsMaximal) {
  struct Case { int dir; std::vector<Set> sets; std::string want; };
  const Case cases[] = {
      {-1, {{{5, 3, 1}, 3}, {{5, 2}, 4}, {{4, 3}, 2}, {{5, 3}, 1}, {{6}, 1}},
       "6:1 5:4(3:3(1:3) 2:4) 4:2(3:2)"},
      {+1, {{{1, 3, 5}, 3}, {{1, 4}, 4}, {{2, 3}, 2}, {{1, 3}, 1}, {{0}, 1}},
       "0:1 1:4(3:3(5:3) 4:4) 2:2(3:2)"},
  };
  for (const Case& c : cases) {
    TreePtr t(cmt_create(c.dir));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->supmax, -1);
    for (const Set& s : c.sets)
      ASSERT_EQ(cmt_add(t.get(), s.items.data(), int(s.items.size()), s.supp), 0);
    EXPECT_EQ(top(t.get()), c.want) << "dir " << c.dir;
    EXPECT_EQ(t->root.supp, 4);
    EXPECT_EQ(t->supmax, 4);
    ASSERT_EQ(cmt_add(t.get(), nullptr, 0, 7.5), 0);  // the empty set only raises the bounds
    EXPECT_EQ(top(t.get()), c.want);
    EXPECT_EQ(t->root.supp, 7.5);
    EXPECT_EQ(t->supmax, 7.5);
  }
}

// Projection dissolves the nodes before the level's item (merging their
// subtrees into the rest), copies the item's subtree into the next level and
// folds the item's node into the top level of the source.
TEST(RepoTree, ProjectionDissolvesCopiesAndFolds) {
  struct Case {
    int dir; std::vector<Set> sets; int item;
    std::string dst, src; double supp;
  };
  const Case cases[] = {
      {-1, {{{5, 3, 1}, 3}, {{5, 2}, 4}, {{4, 3}, 2}, {{3, 1}, 6}}, 4,
       "3:2", "3:6(1:6) 2:4", 2},
      {+1, {{{1, 3, 5}, 3}, {{1, 4}, 4}, {{2, 3}, 2}, {{3, 5}, 6}}, 2,
       "3:2", "3:6(5:6) 4:4", 2},
      // The item is not stored: nothing to copy, the source keeps its reduced top level.
      {-1, {{{5, 2}, 4}, {{3, 1}, 6}}, 4, "", "3:6(1:6) 2:4", -1},
      // The item's node has no children: the next level holds only the empty set.
      {+1, {{{0, 2}, 3}, {{1}, 5}}, 1, "", "2:3", 5},
  };
  for (const Case& c : cases) {
    for (bool reuse : {false, true}) {
      TreePtr old;
      if (reuse) {  // an invalid tree with stale nodes in its pool
        old.reset(cmt_create(c.dir));
        const int junk[] = {7};
        ASSERT_EQ(cmt_add(old.get(), junk, 1, 9.0), 0);
        old->item = -2;
      }
      TreePtr src(cmt_create(c.dir));
      for (const Set& s : c.sets)
        ASSERT_EQ(cmt_add(src.get(), s.items.data(), int(s.items.size()), s.supp), 0);
      src->item = c.item;
      RepoTree* dst = cmt_project(old.get(), src.get());
      ASSERT_NE(dst, nullptr);
      TreePtr owned(reuse ? old.release() : dst);
      EXPECT_EQ(dst, owned.get());
      EXPECT_EQ(top(dst), c.dst) << "dir " << c.dir << " item " << c.item;
      EXPECT_EQ(top(src.get()), c.src) << "dir " << c.dir << " item " << c.item;
      EXPECT_EQ(dst->item, -1);
      EXPECT_EQ(dst->supmax, -1);
      EXPECT_EQ(dst->root.supp, c.supp < 0 ? 0 : c.supp);
      EXPECT_EQ(src->supmax, c.supp);
      EXPECT_EQ(dst->dir, c.dir);
    }
  }
}

// The walk-through of a search with descending items.
TEST(Repository, ScriptedSearchDescending) {
  RepoPtr repo(cm_create(-5, 8));
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->dir, -1);
  EXPECT_EQ(cm_supp(repo.get()), 0);  // empty repository
  ASSERT_EQ(cm_add(repo.get(), 5, 5.0), 1);
  EXPECT_EQ(repo->cnt, 1);
  EXPECT_EQ(repo->trees[0]->supmax, -1);
  EXPECT_EQ(cm_supp(repo.get()), -1);

  // {5} with its perfect extensions 4 and 2.
  const int s542[] = {5, 4, 2};
  ASSERT_EQ(cm_update(repo.get(), s542, 3, 5.0), 0);
  EXPECT_EQ(top(repo->trees[0]), "4:5(2:5)");
  EXPECT_EQ(cm_supp(repo.get()), 5.0);
  cm_remove(repo.get(), 1);
  EXPECT_EQ(repo->cnt, 0);
  EXPECT_EQ(cm_supp(repo.get()), 5.0);

  // {4} lies in a stored set with the same support: refused.
  EXPECT_EQ(cm_add(repo.get(), 4, 5.0), 0);
  EXPECT_EQ(repo->cnt, 0);
  EXPECT_EQ(repo->trees[0]->item, 4);
  ASSERT_EQ(cm_add(repo.get(), 4, 6.0), 1);
  EXPECT_EQ(cm_supp(repo.get()), 5.0);

  // Level 1 is built by projecting level 0 on 4.
  ASSERT_EQ(cm_add(repo.get(), 3, 1.0), 1);
  ASSERT_NE(repo->trees[1], nullptr);
  EXPECT_EQ(top(repo->trees[1]), "2:5");
  EXPECT_EQ(repo->trees[1]->root.supp, 5.0);
  EXPECT_EQ(top(repo->trees[0]), "2:5");
  EXPECT_EQ(repo->trees[1]->supmax, -1);
  EXPECT_EQ(cm_supp(repo.get()), -1);
  ASSERT_EQ(cm_add(repo.get(), 2, 5.0), 1);  // {4, 3, 2} lies in no stored set
  EXPECT_EQ(repo->cnt, 3);
  EXPECT_EQ(cm_supp(repo.get()), -1);

  // Backtrack over all levels; level 0 keeps its stored sets.
  cm_remove(repo.get(), 7);
  EXPECT_EQ(repo->cnt, 0);
  EXPECT_EQ(repo->trees[1]->item, -2);
  EXPECT_EQ(repo->trees[2]->item, -2);
  EXPECT_EQ(top(repo->trees[1]), "");
  EXPECT_EQ(top(repo->trees[0]), "2:5");

  // Storing with level items 3 and 2: the deepest level gets the empty suffix.
  ASSERT_EQ(cm_add(repo.get(), 3, 1.0), 1);
  ASSERT_EQ(cm_add(repo.get(), 2, 1.0), 1);
  EXPECT_EQ(repo->trees[1]->item, 2);
  EXPECT_EQ(top(repo->trees[1]), "");
  const int s32[] = {3, 2};
  ASSERT_EQ(cm_update(repo.get(), s32, 2, 4.0), 0);
  EXPECT_EQ(top(repo->trees[0]), "2:5");  // the node 2 keeps the larger support
  EXPECT_EQ(repo->trees[0]->supmax, 4.0);
  EXPECT_EQ(repo->trees[1]->supmax, 4.0);
  EXPECT_EQ(repo->trees[1]->root.supp, 4.0);
  EXPECT_EQ(cm_supp(repo.get()), 4.0);
  cm_remove(repo.get(), 0);  // nothing
  EXPECT_EQ(repo->cnt, 2);
  cm_remove(repo.get(), 2);
  EXPECT_EQ(repo->cnt, 0);
  EXPECT_EQ(cm_supp(repo.get()), 5.0);
}

// A depth-first search over a small random item universe, driven as the
// reporter does: items are added at every level in the repository's order,
// a set is stored (with some extra items, as perfect extensions are) after
// all its extensions were explored, then the search backtracks.  Every answer
// is compared with a scan of all stored sets.
class RandomSearch {
 public:
  RandomSearch(int dir, int n, unsigned seed)
      : dir_(dir), n_(n), gen_(seed), repo_(cm_create(dir, n)) {}

  void run() {
    ASSERT_NE(repo_, nullptr);
    ASSERT_NO_FATAL_FAILURE(search(0, dir_ > 0 ? -1 : n_));
    double best = 0;
    for (const Stored& s : stored_) best = std::max(best, s.supp);
    EXPECT_EQ(cm_supp(repo_.get()), best);
  }
  int accepted() const { return accepted_; }
  int refused() const { return refused_; }

 private:
  struct Stored { unsigned mask; double supp; };

  // Largest support of a stored superset of mask, or -1.
  double superset_supp(unsigned mask) const {
    double best = -1;
    for (const Stored& s : stored_)
      if ((s.mask & mask) == mask) best = std::max(best, s.supp);
    return best;
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
  double support() { return double(std::uniform_int_distribution<int>(1, 8)(gen_)); }

  void search(unsigned mask, int last) {
    const int depth = __builtin_popcount(mask);
    for (int y = last + dir_; y >= 0 && y < n_; y += dir_) {
      if (!chance(0.75)) continue;
      const unsigned enlarged = mask | (1u << y);
      const double known = superset_supp(enlarged);
      int r;
      if (chance(0.15)) {
        r = cm_addnc(repo_.get(), y);
        ASSERT_EQ(r, 1);
      } else {
        const double s = support();
        r = cm_add(repo_.get(), y, s);
        ASSERT_EQ(r, known >= s ? 0 : 1) << "item " << y << " supp " << s << " known " << known;
      }
      if (r == 0) { ++refused_; ASSERT_EQ(repo_->cnt, depth); continue; }
      ++accepted_;
      ASSERT_EQ(repo_->cnt, depth + 1);
      ASSERT_EQ(cm_supp(repo_.get()), known);
      ASSERT_NO_FATAL_FAILURE(search(enlarged, y));
      cm_remove(repo_.get(), 1);
      ASSERT_EQ(repo_->cnt, depth);
    }
    if (depth == 0) return;
    ASSERT_EQ(cm_supp(repo_.get()), superset_supp(mask)) << "set " << mask;
    if (!chance(0.7)) return;
    unsigned full = mask;
    for (int i = 0; i < n_; ++i)
      if (chance(0.25)) full |= 1u << i;
    std::vector<int> items;
    for (int i = 0; i < n_; ++i)
      if (full & (1u << i)) items.push_back(i);
    if (dir_ < 0) std::reverse(items.begin(), items.end());
    const double s = support();
    ASSERT_EQ(cm_update(repo_.get(), items.data(), int(items.size()), s), 0);
    stored_.push_back({full, s});
  }

  int dir_, n_;
  std::mt19937 gen_;
  RepoPtr repo_;
  std::vector<Stored> stored_;
  int accepted_ = 0, refused_ = 0;
};

TEST(Repository, RandomSearchMatchesScanOfStoredSets) {
  for (int dir : {-1, +1}) {
    int accepted = 0, refused = 0;  // both answers must have been checked
    for (int n = 6; n <= 10; ++n)
      for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "dir " << dir << " items " << n << " seed " << seed);
        RandomSearch search(dir, n, seed * 7919u + unsigned(n));
        ASSERT_NO_FATAL_FAILURE(search.run());
        accepted += search.accepted();
        refused += search.refused();
      }
    EXPECT_GT(accepted, 1000) << "dir " << dir;
    EXPECT_GT(refused, 100) << "dir " << dir;
  }
}

}  // namespace
