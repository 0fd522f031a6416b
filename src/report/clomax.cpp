// Closed/maximal repository: one prefix tree per level of the current set,
// built lazily by projection and reduced by dissolving the nodes of items
// that the search has passed at that level.
//
// Every tree algorithm exists once, as a template over the direction D
// (+1: items ascend, -1: they descend); prune<+1>/prune<-1> and
// merge<+1>/merge<-1> are the two directions of dissolving and merging.
// Dissolving and merging only relink nodes and free the redundant ones.
#include "report/clomax.h"

#include <cstdlib>

namespace tsm {

namespace {

// True when item a comes before item b in direction D.
template <int D>
constexpr bool precedes(int a, int b) noexcept {
  return D > 0 ? a < b : a > b;
}

RepoNode* new_node(MemoryPool* pool, int item, double supp, RepoNode* sibling) noexcept {
  auto* node = static_cast<RepoNode*>(ms_alloc(pool));
  if (!node) return nullptr;
  node->item = item;
  node->supp = supp;
  node->sibling = sibling;
  node->children = nullptr;
  return node;
}

// Merges two sibling lists sorted in direction D into one.  Nodes of equal
// items are combined: the first list's node keeps the larger support and
// the merge of both children lists; the second list's node is freed.
template <int D>
RepoNode* merge(MemoryPool* pool, RepoNode* a, RepoNode* b) noexcept {
  if (!a) return b;
  if (!b) return a;
  RepoNode* head = nullptr;
  RepoNode** tail = &head;
  while (a && b) {
    if (precedes<D>(a->item, b->item)) {
      *tail = a; tail = &a->sibling; a = a->sibling;
    } else if (precedes<D>(b->item, a->item)) {
      *tail = b; tail = &b->sibling; b = b->sibling;
    } else {
      if (b->supp > a->supp) a->supp = b->supp;
      a->children = merge<D>(pool, a->children, b->children);
      RepoNode* next = b->sibling;
      ms_free(pool, b);
      b = next;
      *tail = a; tail = &a->sibling; a = a->sibling;
    }
  }
  *tail = a ? a : b;
  return head;
}

// Dissolves the nodes of list whose items precede x: their subtrees,
// themselves dissolved down to the first node not preceding x on every path,
// are merged into the rest of the list.  Returns the new list.
template <int D>
RepoNode* prune(MemoryPool* pool, RepoNode* list, int x) noexcept {
  RepoNode* merged = nullptr;
  while (list && precedes<D>(list->item, x)) {
    RepoNode* sub = prune<D>(pool, list->children, x);
    if (sub) merged = merge<D>(pool, merged, sub);
    RepoNode* next = list->sibling;
    ms_free(pool, list);
    list = next;
  }
  return merge<D>(pool, merged, list);
}

// Deep copy of a sibling list into pool.  False when a node cannot be
// allocated; *out then holds a consistent partial copy.
bool copy(MemoryPool* pool, const RepoNode* src, RepoNode** out) noexcept {
  *out = nullptr;
  for (RepoNode** tail = out; src; src = src->sibling) {
    RepoNode* node = new_node(pool, src->item, src->supp, nullptr);
    if (!node) return false;
    *tail = node;
    tail = &node->sibling;
    if (src->children && !copy(pool, src->children, &node->children)) return false;
  }
  return true;
}

// Makes a tree invalid: all nodes freed at once, the pool's blocks kept.
void invalidate(RepoTree* tree) noexcept {
  ms_clear(tree->pool, 0);
  tree->item = -2;
  tree->supmax = -2;
  tree->root.supp = 0;
  tree->root.children = nullptr;
}

template <int D>
int tree_add(RepoTree* tree, const int* items, int n, double supp) noexcept {
  if (supp > tree->supmax) tree->supmax = supp;
  RepoNode* node = &tree->root;
  for (int i = 0;; ++i) {
    if (supp > node->supp) node->supp = supp;
    if (i >= n) return 0;
    RepoNode** link = &node->children;
    while (*link && precedes<D>((*link)->item, items[i])) link = &(*link)->sibling;
    if (*link && (*link)->item == items[i]) { node = *link; continue; }
    // A new branch: link each node at once, so that a failed allocation
    // leaves a consistent tree with the path built so far.
    RepoNode* fresh = new_node(tree->pool, items[i], supp, *link);
    if (!fresh) return -1;
    *link = fresh;
    while (++i < n) {
      RepoNode* child = new_node(tree->pool, items[i], supp, nullptr);
      if (!child) return -1;
      fresh->children = child;
      fresh = child;
    }
    return 0;
  }
}

template <int D>
RepoTree* project(RepoTree* dst, RepoTree* src) noexcept {
  const bool created = !dst;
  if (created) {
    dst = cmt_create(src->dir);
    if (!dst) return nullptr;
  } else {
    invalidate(dst);  // a reused tree starts empty
  }
  dst->item = -1;
  dst->supmax = -1;
  dst->root.supp = 0;
  src->supmax = -1;
  RepoNode*& top = src->root.children;
  if (!top) return dst;
  const int x = src->item;
  top = prune<D>(src->pool, top, x);
  if (!top || top->item != x) return dst;
  src->supmax = dst->root.supp = top->supp;
  if (top->children && !copy(dst->pool, top->children, &dst->root.children)) {
    if (created) cmt_delete(dst);
    else invalidate(dst);
    return nullptr;
  }
  top = prune<D>(src->pool, top, x + D);  // dissolve the node of x itself
  return dst;
}

template <int D>
int add_item(ClosedMaxRepository* repo, int item, double supp, bool check) noexcept {
  RepoTree* tree = repo->trees[repo->cnt];
  if (!tree || tree->item == -2) {
    RepoTree* built = project<D>(tree, repo->trees[repo->cnt - 1]);
    if (!built) return -1;  // a reused tree stays in place, invalid
    repo->trees[repo->cnt] = tree = built;
  }
  tree->item = item;
  RepoNode*& top = tree->root.children;
  top = prune<D>(tree->pool, top, item);
  const double m = (top && top->item == item) ? top->supp : -1.0;
  tree->supmax = m;
  if (check && m >= supp) return 0;
  repo->cnt += 1;
  return 1;
}

template <int D>
int update(ClosedMaxRepository* repo, const int* items, int n, double supp) noexcept {
  int k = 0;
  for (int i = 0; i < repo->cnt; ++i) {
    RepoTree* tree = repo->trees[i];
    while (k < n && !precedes<D>(tree->item, items[k])) ++k;  // past the level's item
    if (tree_add<D>(tree, items + k, n - k, supp) != 0) return -1;
  }
  return 0;
}

}  // namespace

RepoTree* cmt_create(int dir) noexcept {
  auto* tree = static_cast<RepoTree*>(std::malloc(sizeof(RepoTree)));
  if (!tree) return nullptr;
  tree->pool = ms_create(sizeof(RepoNode), CM_NODES_PER_BLOCK);
  if (!tree->pool) { std::free(tree); return nullptr; }
  tree->dir = dir < 0 ? -1 : +1;
  tree->item = -1;
  tree->supmax = -1;
  tree->root = RepoNode{-1, 0.0, nullptr, nullptr};
  return tree;
}

void cmt_delete(RepoTree* tree) noexcept {
  if (!tree) return;
  ms_delete(tree->pool);
  std::free(tree);
}

int cmt_add(RepoTree* tree, const int* items, int n, double supp) noexcept {
  return tree->dir > 0 ? tree_add<+1>(tree, items, n, supp) : tree_add<-1>(tree, items, n, supp);
}

RepoTree* cmt_project(RepoTree* dst, RepoTree* src) noexcept {
  return src->dir > 0 ? project<+1>(dst, src) : project<-1>(dst, src);
}

ClosedMaxRepository* cm_create(int dir, int size) noexcept {
  if (size < 0) return nullptr;
  auto* repo = static_cast<ClosedMaxRepository*>(std::malloc(sizeof(ClosedMaxRepository)));
  if (!repo) return nullptr;
  repo->dir = dir < 0 ? -1 : +1;
  repo->size = size;
  repo->cnt = 0;
  repo->trees = static_cast<RepoTree**>(
      std::calloc(static_cast<std::size_t>(size) + 1, sizeof(RepoTree*)));
  if (!repo->trees) { std::free(repo); return nullptr; }
  repo->trees[0] = cmt_create(repo->dir);
  if (!repo->trees[0]) { std::free(repo->trees); std::free(repo); return nullptr; }
  repo->trees[0]->supmax = 0;
  return repo;
}

void cm_delete(ClosedMaxRepository* repo) noexcept {
  if (!repo) return;
  for (int i = 0; i <= repo->size; ++i) cmt_delete(repo->trees[i]);
  std::free(repo->trees);
  std::free(repo);
}

double cm_supp(const ClosedMaxRepository* repo) noexcept {
  return repo->cnt > 0 ? repo->trees[repo->cnt - 1]->supmax : repo->trees[0]->root.supp;
}

int cm_add(ClosedMaxRepository* repo, int item, double supp) noexcept {
  return repo->dir > 0 ? add_item<+1>(repo, item, supp, true)
                       : add_item<-1>(repo, item, supp, true);
}

int cm_addnc(ClosedMaxRepository* repo, int item) noexcept {
  return repo->dir > 0 ? add_item<+1>(repo, item, 0.0, false)
                       : add_item<-1>(repo, item, 0.0, false);
}

void cm_remove(ClosedMaxRepository* repo, int n) noexcept {
  if (n <= 0) return;
  const int target = n >= repo->cnt ? 0 : repo->cnt - n;
  for (int i = repo->cnt; i > target; --i)
    if (repo->trees[i]) invalidate(repo->trees[i]);
  repo->cnt = target;
}

int cm_update(ClosedMaxRepository* repo, const int* items, int n, double supp) noexcept {
  return repo->dir > 0 ? update<+1>(repo, items, n, supp) : update<-1>(repo, items, n, supp);
}

}  // namespace tsm
