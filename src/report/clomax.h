// Closed/maximal repository: stores the closed (maximal) item sets found so
// far by a depth-first search that adds items in one fixed order (the
// repository's direction) and answers the largest support of a stored set
// that contains the search's current set.  One prefix tree per level of the
// current set; tree i holds the stored sets containing the first i items of
// the current set, with those items taken out.  Not locked: a repository
// belongs to one reporter and is used by one thread.
//
// Usage contract (the reporter's): items are added at a level in the
// repository's order, each item follows the previous level's item, no item
// is added twice to the current set (so cnt never exceeds size), and a set
// is stored with cm_update only after all extensions of the current set have
// been explored and removed again, right before the search backtracks.
//
// "Precedes": a smaller identifier for direction +1, a larger one for -1.
#pragma once
#include "util/memsys.h"

namespace tsm {

struct RepoNode {
  int item;
  double supp;           // largest support of the stored sets through this node
  RepoNode* sibling;     // next node of the same list (in the tree's order)
  RepoNode* children;    // first child; items ascend (in the tree's order) along a path
};

struct RepoTree {
  MemoryPool* pool;      // node source (4095 per block); owned
  int dir;               // +1 ascending, -1 descending item order
  int item;              // item added last at this level; -1 fresh, -2 invalid
  double supmax;         // largest support of a stored set with prefix + item
                         // (-1 none, -2 invalid tree)
  RepoNode root;         // item -1; supp = upper bound of the tree's supports
};

struct ClosedMaxRepository {
  int dir;               // +1 or -1
  int size;              // number of items
  int cnt;               // number of items of the current set
  RepoTree** trees;      // size + 1 entries; trees[0] exists from creation; owned
};

constexpr int CM_NODES_PER_BLOCK = 4095;

// Repository with an empty level-0 tree, or none when memory runs out
// (nothing stays allocated).  dir < 0 gives -1, otherwise +1.  size < 0: none.
[[nodiscard]] ClosedMaxRepository* cm_create(int dir, int size) noexcept;
// Deletes all trees and their pools.  Null is a no-op.
void cm_delete(ClosedMaxRepository* repo) noexcept;
// Largest support of a stored superset of the current set: -1 when there is
// none; at cnt 0 the largest support ever stored (0 while nothing is).
double cm_supp(const ClosedMaxRepository* repo) noexcept;
// Adds item to the current set unless a stored set containing the enlarged
// set has at least supp.  1 added, 0 refused (cnt unchanged, but the level's
// item is set and the nodes before it dissolved), -1 out of memory (cnt
// unchanged; the level's tree stays invalid or absent).
[[nodiscard]] int cm_add(ClosedMaxRepository* repo, int item, double supp) noexcept;
// Adds item without the check.  1 added, -1 out of memory.
[[nodiscard]] int cm_addnc(ClosedMaxRepository* repo, int item) noexcept;
// Removes the last n items (all if n >= cnt; nothing if n <= 0) and
// invalidates the trees of the levels given up.
void cm_remove(ClosedMaxRepository* repo, int n) noexcept;
// Stores a set (sorted in the repository's direction, containing every item
// of the current set) with support supp.  0, or -1 out of memory (the paths
// built so far stay).
[[nodiscard]] int cm_update(ClosedMaxRepository* repo, const int* items, int n, double supp) noexcept;

// Tree operations, exposed for tests.
// Fresh empty tree (item -1, supmax -1, root supp 0) with its own node pool,
// or none.  dir < 0 gives -1, otherwise +1.
[[nodiscard]] RepoTree* cmt_create(int dir) noexcept;
// Deletes the tree and its pool.  Null is a no-op.
void cmt_delete(RepoTree* tree) noexcept;
// Adds the set items[0 .. n-1] (in the tree's order) with support supp.
// 0, or -1 out of memory (the nodes created before stay in the tree).
[[nodiscard]] int cmt_add(RepoTree* tree, const int* items, int n, double supp) noexcept;
// Builds the tree of the next level from src for its item: the stored sets
// of src containing src->item, with that item taken out, into dst (none, or
// an invalid tree that is reused); folds src->item away in src.  Returns the
// new tree (dst when reused), or none when memory runs out: a reused dst is
// then left invalid and stays owned by the caller, a new one is released.
[[nodiscard]] RepoTree* cmt_project(RepoTree* dst, RepoTree* src) noexcept;

}  // namespace tsm
