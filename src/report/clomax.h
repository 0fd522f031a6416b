// Closed/maximal repository: stores the closed (maximal) item sets found so
// far by a depth-first search that adds items in one fixed order (the
// repository's direction) and answers the largest support of a stored set
// that contains the search's current set.  One prefix tree per level of the
// current set; tree i holds the stored sets containing the first i items of
// the current set, with those items taken out.  Not locked.
#pragma once
#include "report/memsys.h"

struct RepoNode {
  int item;
  double supp;           // largest support of the stored sets through this node
  RepoNode* sibling;
  RepoNode* children;
};

struct RepoTree {
  MemoryPool* pool;      // node source (4095 per block); owned
  int dir;               // +1 ascending, -1 descending item order
  int item;              // item added last at this level; -1 fresh, -2 invalid
  double supmax;         // largest support of a stored set with prefix + item
  RepoNode root;         // item -1; supp = upper bound of the tree's supports
};

struct ClosedMaxRepository {
  int dir;               // +1 or -1
  int size;              // number of items
  int cnt;               // number of items of the current set
  RepoTree** trees;      // size + 1 entries; trees[0] exists from creation
};

[[nodiscard]] ClosedMaxRepository* cm_create(int dir, int size) noexcept;
void cm_delete(ClosedMaxRepository* repo) noexcept;
double cm_supp(const ClosedMaxRepository* repo) noexcept;
// 1 added, 0 refused (a stored superset has at least supp), -1 out of memory.
[[nodiscard]] int cm_add(ClosedMaxRepository* repo, int item, double supp) noexcept;
// 1 added, -1 out of memory.
[[nodiscard]] int cm_addnc(ClosedMaxRepository* repo, int item) noexcept;
void cm_remove(ClosedMaxRepository* repo, int n) noexcept;
// Stores a set (sorted in the repository's direction, containing every item
// of the current set).  0, or -1 out of memory.
[[nodiscard]] int cm_update(ClosedMaxRepository* repo, const int* items, int n, double supp) noexcept;

// Tree operations, exposed for tests.
[[nodiscard]] int cmt_add(RepoTree* tree, const int* items, int n, double supp) noexcept;
RepoTree* cmt_project(RepoTree* dst, RepoTree* src) noexcept;
RepoTree* cmt_create(int dir) noexcept;
void cmt_delete(RepoTree* tree) noexcept;
