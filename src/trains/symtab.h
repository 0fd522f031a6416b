// Symbol tables: a chained hash table of symbols (key, type, caller data
// area) and the identifier map, a symbol table that numbers its symbols
// densely in insertion order.
//
// Callers only ever see the address of a symbol's data area.  A symbol, its
// data area and the copy of its key share one allocation; the data area and
// the key copy both start 8-byte aligned.  delfn is called while the symbol
// is still intact, so st_key works inside it.  Not thread-safe:
// all modifications happen in one thread; readers may share a table that is
// no longer modified.
#pragma once
#include <cstddef>
#include <cstdint>

#include "util/arrays.h"

namespace tsm {

using HashFn = std::uint64_t (*)(const void* key, int type);
using KeyCmpFn = int (*)(const void* key, const void* stored, void* data);  // 0 = equal
using DelFn = void (*)(void* data_area);

struct Symbol;  // header of one symbol; the data area follows it

struct SymbolTable {
  std::size_t count;   // number of symbols
  std::size_t size;    // current number of buckets
  std::size_t max;     // largest number of buckets
  HashFn hash;
  KeyCmpFn cmp;
  void* data;          // third argument of cmp
  DelFn delfn;         // called on every data area removed or deleted
  Symbol** bins;       // bucket heads
  std::size_t idsize;  // capacity of ids; SIZE_MAX in a plain table
  void** ids;          // identifier map only: ids[k] = data area with identifier k
};

// An identifier map is a symbol table with an identifier array.  The first
// int of every data area is the symbol's identifier.
using IdentifierMap = SymbolTable;

// Marker returned by st_insert when an equal key of the same type exists.
inline void* st_exists() noexcept { return reinterpret_cast<void*>(~std::uintptr_t(0)); }

// init 0 selects 32767 buckets, max 0 selects 4194303; hash none selects
// st_strhash, cmp none selects st_strcmp.  Returns none when memory runs out.
[[nodiscard]] SymbolTable* st_create(std::size_t init, std::size_t max, HashFn hash,
                                     KeyCmpFn cmp, void* data, DelFn delfn) noexcept;
void st_delete(SymbolTable* tab) noexcept;
// Returns the new data area (size rounded up to a multiple of 4, zeroed),
// none when memory runs out, or st_exists().
[[nodiscard]] void* st_insert(SymbolTable* tab, const void* key, int type, std::size_t keysize,
                              std::size_t datasize) noexcept;
// With a key: 0 removed, -1 not found.  With none: removes every symbol, 0.
int st_remove(SymbolTable* tab, const void* key, int type) noexcept;
void* st_lookup(SymbolTable* tab, const void* key, int type) noexcept;
std::uint64_t st_strhash(const void* key, int type) noexcept;
int st_strcmp(const void* key, const void* stored, void* data) noexcept;
// The stored key of the symbol that owns the given data area.
const void* st_key(const void* data_area) noexcept;

[[nodiscard]] IdentifierMap* idm_create(std::size_t init, std::size_t max, HashFn hash,
                                        KeyCmpFn cmp, void* data, DelFn delfn) noexcept;
inline void idm_delete(IdentifierMap* map) noexcept { st_delete(map); }
inline std::size_t idm_cnt(const IdentifierMap* map) noexcept { return map->count; }
inline void* idm_byid(const IdentifierMap* map, std::size_t id) noexcept { return map->ids[id]; }
// Sorts the identifier array with cmp over data areas and renumbers.  With a
// map and dir < 0: map[new] = old; with a map and dir >= 0: map[old] = new.
void idm_sort(IdentifierMap* map, CompareFn cmp, void* data, int* idmap, int dir) noexcept;
// Removes the symbols with identifiers n .. count-1 (delfn on each); nothing
// happens when n >= count.
void idm_trunc(IdentifierMap* map, std::size_t n) noexcept;

}  // namespace tsm
