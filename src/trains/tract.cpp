// Item base: an identifier map whose data areas are item records, with
// recoding of items by frequency.
#include "trains/tract.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tsm {

namespace {

constexpr std::size_t IB_BUCKETS = 8191;
constexpr int IB_DFLT_APP = 3;

inline const ItemRec* rec(const void* p) noexcept { return static_cast<const ItemRec*>(p); }

// Compares instead of subtracting, so integers cannot overflow and fractional differences are not
// truncated to 0.
template <class T>
inline int sign_cmp(T x, T y) noexcept { return (x > y) - (x < y); }

// Shared first rule: items marked for removal (app 0) order last and are
// equal among themselves.  Returns 2 when both items are live.
inline int app_rule(const ItemRec* a, const ItemRec* b) noexcept {
  if (a->app == 0) return b->app == 0 ? 0 : 1;
  if (b->app == 0) return -1;
  return 2;
}

}  // namespace

// Identifiers are distinct, so live items keep their relative order.
int nocmp(const void* a, const void* b, void*) noexcept {
  int r = app_rule(rec(a), rec(b));
  return r != 2 ? r : sign_cmp(rec(a)->id, rec(b)->id);
}
int asccmp(const void* a, const void* b, void*) noexcept {
  int r = app_rule(rec(a), rec(b));
  return r != 2 ? r : sign_cmp(rec(a)->frq, rec(b)->frq);
}
// Only the frequency operands are swapped; the app_rule result is not, so marked items stay last
// in descending order too.
int descmp(const void* a, const void* b, void*) noexcept {
  int r = app_rule(rec(a), rec(b));
  return r != 2 ? r : sign_cmp(rec(b)->frq, rec(a)->frq);
}
int asccmpx(const void* a, const void* b, void*) noexcept {
  int r = app_rule(rec(a), rec(b));
  return r != 2 ? r : sign_cmp(rec(a)->xfq, rec(b)->xfq);
}
int descmpx(const void* a, const void* b, void*) noexcept {
  int r = app_rule(rec(a), rec(b));
  return r != 2 ? r : sign_cmp(rec(b)->xfq, rec(a)->xfq);
}

// hash, cmp, data and delfn take effect only with IB_OBJNAMES; otherwise keys are C strings and no
// delete function runs.
ItemBase* ib_create(int mode, HashFn hash, KeyCmpFn cmp, void* data, DelFn delfn) noexcept {
  auto* base = static_cast<ItemBase*>(std::malloc(sizeof(ItemBase)));
  if (!base) return nullptr;
  if (mode & IB_OBJNAMES)
    base->idmap = idm_create(IB_BUCKETS, 0, hash, cmp, data, delfn);
  else
    base->idmap = idm_create(IB_BUCKETS, 0, st_strhash, st_strcmp, nullptr, nullptr);
  if (!base->idmap) {
    std::free(base);
    return nullptr;
  }
  base->weight = 0;
  base->mode = mode;
  base->app = IB_DFLT_APP;
  return base;
}

void ib_delete(ItemBase* base) noexcept {
  if (!base) return;
  idm_delete(base->idmap);
  std::free(base);
}

int ib_add(ItemBase* base, const void* key) noexcept {
  // The string size includes the terminator, since st_strcmp reads the stored copy up to it.
  std::size_t ksize = (base->mode & IB_OBJNAMES)
                          ? 8
                          : std::strlen(static_cast<const char*>(key)) + 1;
  void* area = st_insert(base->idmap, key, 0, ksize, sizeof(ItemRec));
  if (!area) return -1;
  if (area == st_exists()) return -2;
  auto* item = static_cast<ItemRec*>(area);
  item->app = base->app;
  item->frq = item->xfq = 0;
  // st_insert has already written the identifier into the first int of the record.
  return item->id;
}

int ib_recode(ItemBase* base, int maxcnt, int dir, int* map, double min, double max) noexcept {
  IdentifierMap* idm = base->idmap;
  // A negative limit means unlimited, for max as for maxcnt.
  if (max < 0) max = std::numeric_limits<double>::infinity();
  if (maxcnt < 0) maxcnt = INT_MAX;

  std::size_t n = idm_cnt(idm);
  for (std::size_t k = 0; k < n; ++k) {
    auto* item = static_cast<ItemRec*>(idm->ids[k]);
    if (item->frq < min || item->frq > max) item->app = 0;
  }

  CompareFn cmp = dir == 0 ? nocmp
                : dir == 1 ? asccmp
                : dir == -1 ? descmp
                : dir >= 2 ? asccmpx
                : descmpx;
  // Marked items must already have app 0 here, so that they sort to the tail, the only place
  // idm_trunc can cut. The map needs room for all n old identifiers.
  idm_sort(idm, cmp, nullptr, map, +1);

  std::size_t live = 0;
  while (live < n && static_cast<ItemRec*>(idm->ids[live])->app != 0) ++live;
  // With 5 live items and maxcnt 3, the last two in the chosen order go as well.
  std::size_t cnt = live < static_cast<std::size_t>(maxcnt) ? live : static_cast<std::size_t>(maxcnt);

  idm_trunc(idm, cnt);
  // Frequencies 5, 1, 9 with min 2 and dir -1 sort to 9, 5, 1, giving map 1, 2, 0; cnt is 2, so
  // the map ends as 1, -1, 0.
  if (map)
    for (std::size_t k = 0; k < n; ++k)
      if (map[k] >= static_cast<int>(cnt)) map[k] = -1;
  return static_cast<int>(cnt);
}

}  // namespace tsm
