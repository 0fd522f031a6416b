// The item base: the registry of items (event types, e.g. neurons).  Maps
// caller keys to dense identifiers 0, 1, 2, ... and keeps a frequency per
// item, by which it can be reordered and renumbered (recoding).
#pragma once
#include "trains/symtab.h"

namespace tsm {

// Mode bit: keys are 8-byte object references hashed and compared by
// caller-supplied functions; otherwise zero-terminated strings.
constexpr int IB_OBJNAMES = 0x40;

struct ItemRec {    // data area of an item symbol
  int id;           // identifier (maintained by the identifier map)
  int app;          // appearance indicator; 0 marks an item to be removed
  double frq;       // frequency (train size before recoding)
  double xfq;       // extended frequency (set with frq)
};

struct ItemBase {
  IdentifierMap* idmap;  // owned
  long weight;           // total weight; 0 and never changed here
  int mode;              // creation flags
  int app;               // default appearance indicator of new items: 3
};

// The four function arguments are used only when mode has IB_OBJNAMES.
// Returns none when memory runs out (nothing left allocated).
[[nodiscard]] ItemBase* ib_create(int mode, HashFn hash = nullptr,
                                  KeyCmpFn cmp = nullptr, void* data = nullptr,
                                  DelFn delfn = nullptr) noexcept;
void ib_delete(ItemBase* base) noexcept;
// key: address of a zero-terminated string, or of the 8-byte object reference.
// Returns the new identifier (>= 0), -1 out of memory, -2 key already present.
[[nodiscard]] int ib_add(ItemBase* base, const void* key) noexcept;
// Reorders by frequency (dir 0 keep, 1 ascending, -1 descending, >= 2 / <= -2
// by xfq), drops items outside [min, max] (max < 0: no limit) and beyond
// maxcnt (< 0: no limit).  map (one entry per item) receives old -> new, -1
// for removed items.  Returns the new number of items.
int ib_recode(ItemBase* base, int maxcnt, int dir, int* map, double min, double max) noexcept;

inline int ib_cnt(const ItemBase* base) noexcept { return static_cast<int>(idm_cnt(base->idmap)); }
inline ItemRec* ib_item(const ItemBase* base, int id) noexcept {
  return static_cast<ItemRec*>(idm_byid(base->idmap, static_cast<std::size_t>(id)));
}
// The stored key of item id (for object keys: the address of the reference).
inline const void* ib_key(const ItemBase* base, int id) noexcept { return st_key(ib_item(base, id)); }

// Item record comparisons for recoding (app 0 orders last).
int nocmp(const void* a, const void* b, void* data) noexcept;
int asccmp(const void* a, const void* b, void* data) noexcept;
int descmp(const void* a, const void* b, void* data) noexcept;
int asccmpx(const void* a, const void* b, void* data) noexcept;
int descmpx(const void* a, const void* b, void* data) noexcept;

}  // namespace tsm
