// Chained hash table of symbols and the identifier map built on it.
//
// Memory layout of one symbol (a single allocation):
//   Symbol header | data area (requested size rounded up to 4) | pad to 8 | key bytes
// The data area starts 8-byte aligned (the header size is a multiple of 8 and
// malloc returns suitably aligned blocks), and the key copy starts at the next
// multiple of 8 behind the data area, so an 8-byte object reference stored as
// key can be read through an aligned pointer.
#include "trains/symtab.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tsm {

struct Symbol {
  Symbol* succ;     // next symbol in the same bucket
  const void* key;  // the stored copy of the key (inside this allocation)
  int type;         // symbol type; keys are unique per type
  int pad_;
  // the data area follows directly
};

namespace {

constexpr std::size_t DFLT_INIT = 32767;
constexpr std::size_t DFLT_MAX = 4194303;
constexpr std::size_t IDBLKSIZE = 4096;  // identifier array growth step while small

static_assert(sizeof(Symbol) % 8 == 0, "data area must start 8-byte aligned");

constexpr std::size_t round_up(std::size_t n, std::size_t m) noexcept { return (n + m - 1) / m * m; }

inline void* data_of(Symbol* s) noexcept { return reinterpret_cast<unsigned char*>(s) + sizeof(Symbol); }

inline Symbol* symbol_of(const void* data_area) noexcept {
  return reinterpret_cast<Symbol*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(data_area)) -
                                   sizeof(Symbol));
}

inline std::size_t bucket(const SymbolTable* tab, const void* key, int type) noexcept {
  return static_cast<std::size_t>(tab->hash(key, type) % tab->size);
}

// Rehashes into min(2*size+1, max) buckets; keeps the old buckets if the new
// array cannot be had.
void grow_bins(SymbolTable* tab) noexcept {
  std::size_t nsize = 2 * tab->size + 1;
  if (nsize > tab->max || nsize < tab->size) nsize = tab->max;
  auto** nbins = static_cast<Symbol**>(std::calloc(nsize, sizeof(Symbol*)));
  if (!nbins) return;
  for (std::size_t i = 0; i < tab->size; ++i) {
    Symbol* s = tab->bins[i];
    while (s) {
      Symbol* next = s->succ;
      std::size_t h = static_cast<std::size_t>(tab->hash(s->key, s->type) % nsize);
      s->succ = nbins[h];
      nbins[h] = s;
      s = next;
    }
  }
  std::free(tab->bins);
  tab->bins = nbins;
  tab->size = nsize;
}

// Unlinks and frees one particular symbol (delfn first).  -1 if it is not in
// the table.
int remove_symbol(SymbolTable* tab, Symbol* sym) noexcept {
  Symbol** p = &tab->bins[bucket(tab, sym->key, sym->type)];
  while (*p && *p != sym) p = &(*p)->succ;
  if (!*p) return -1;
  *p = sym->succ;
  if (tab->delfn) tab->delfn(data_of(sym));
  std::free(sym);
  tab->count -= 1;
  return 0;
}

void remove_all(SymbolTable* tab) noexcept {
  for (std::size_t i = 0; i < tab->size; ++i) {
    Symbol* s = tab->bins[i];
    while (s) {
      Symbol* next = s->succ;
      if (tab->delfn) tab->delfn(data_of(s));
      std::free(s);
      s = next;
    }
    tab->bins[i] = nullptr;
  }
  tab->count = 0;
}

}  // namespace

SymbolTable* st_create(std::size_t init, std::size_t max, HashFn hash, KeyCmpFn cmp, void* data,
                       DelFn delfn) noexcept {
  if (init == 0) init = DFLT_INIT;
  if (max == 0) max = DFLT_MAX;
  auto* tab = static_cast<SymbolTable*>(std::malloc(sizeof(SymbolTable)));
  if (!tab) return nullptr;
  tab->bins = static_cast<Symbol**>(std::calloc(init, sizeof(Symbol*)));
  if (!tab->bins) {
    std::free(tab);
    return nullptr;
  }
  tab->count = 0;
  tab->size = init;
  tab->max = max;
  tab->hash = hash ? hash : st_strhash;
  tab->cmp = cmp ? cmp : st_strcmp;
  tab->data = data;
  tab->delfn = delfn;
  tab->idsize = SIZE_MAX;
  tab->ids = nullptr;
  return tab;
}

void st_delete(SymbolTable* tab) noexcept {
  if (!tab) return;
  remove_all(tab);
  std::free(tab->bins);
  std::free(tab->ids);
  std::free(tab);
}

void* st_insert(SymbolTable* tab, const void* key, int type, std::size_t keysize,
                std::size_t datasize) noexcept {
  if (tab->count > tab->size && tab->size < tab->max) grow_bins(tab);

  std::size_t h = bucket(tab, key, type);
  for (Symbol* s = tab->bins[h]; s; s = s->succ)
    if (s->type == type && tab->cmp(key, s->key, tab->data) == 0) return st_exists();

  if (tab->count >= tab->idsize) {  // identifier map only (idsize is SIZE_MAX otherwise)
    std::size_t n = tab->idsize;
    n += (n <= IDBLKSIZE) ? IDBLKSIZE : n / 2;
    auto** ids = static_cast<void**>(std::realloc(tab->ids, n * sizeof(void*)));
    if (!ids) return nullptr;
    tab->ids = ids;
    tab->idsize = n;
  }

  // An identifier map stores the identifier in the first int of the data area.
  if (tab->ids && datasize < sizeof(int)) datasize = sizeof(int);
  std::size_t dsize = round_up(datasize, 4);
  std::size_t koff = sizeof(Symbol) + round_up(dsize, 8);
  auto* sym = static_cast<Symbol*>(std::malloc(koff + keysize));
  if (!sym) return nullptr;
  unsigned char* kcopy = reinterpret_cast<unsigned char*>(sym) + koff;
  if (keysize) std::memcpy(kcopy, key, keysize);
  sym->key = kcopy;
  sym->type = type;
  sym->pad_ = 0;
  void* area = data_of(sym);
  std::memset(area, 0, dsize);
  sym->succ = tab->bins[h];
  tab->bins[h] = sym;

  if (tab->ids) {
    tab->ids[tab->count] = area;
    *static_cast<int*>(area) = static_cast<int>(tab->count);
  }
  tab->count += 1;
  return area;
}

int st_remove(SymbolTable* tab, const void* key, int type) noexcept {
  if (!key) {
    remove_all(tab);
    return 0;
  }
  Symbol** p = &tab->bins[bucket(tab, key, type)];
  for (; *p; p = &(*p)->succ) {
    Symbol* s = *p;
    if (s->type != type || tab->cmp(key, s->key, tab->data) != 0) continue;
    *p = s->succ;
    if (tab->delfn) tab->delfn(data_of(s));
    std::free(s);
    tab->count -= 1;
    return 0;
  }
  return -1;
}

void* st_lookup(SymbolTable* tab, const void* key, int type) noexcept {
  for (Symbol* s = tab->bins[bucket(tab, key, type)]; s; s = s->succ)
    if (s->type == type && tab->cmp(key, s->key, tab->data) == 0) return data_of(s);
  return nullptr;
}

std::uint64_t st_strhash(const void* key, int type) noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::int64_t>(type));
  for (const auto* p = static_cast<const unsigned char*>(key); *p; ++p) h = h * 251u + *p;
  return h;
}

int st_strcmp(const void* key, const void* stored, void*) noexcept {
  return std::strcmp(static_cast<const char*>(key), static_cast<const char*>(stored)) ? -1 : 0;
}

const void* st_key(const void* data_area) noexcept { return symbol_of(data_area)->key; }

IdentifierMap* idm_create(std::size_t init, std::size_t max, HashFn hash, KeyCmpFn cmp,
                          void* data, DelFn delfn) noexcept {
  IdentifierMap* map = st_create(init, max, hash, cmp, data, delfn);
  if (map) map->idsize = 0;
  return map;
}

void idm_sort(IdentifierMap* map, CompareFn cmp, void* data, int* idmap, int dir) noexcept {
  std::size_t n = map->count;
  ptr_qsort(map->ids, n, +1, cmp, data);
  for (std::size_t k = 0; k < n; ++k) {
    int* id = static_cast<int*>(map->ids[k]);
    if (idmap) {
      if (dir < 0) idmap[k] = *id;
      else idmap[*id] = static_cast<int>(k);
    }
    *id = static_cast<int>(k);
  }
}

void idm_trunc(IdentifierMap* map, std::size_t n) noexcept {
  // Removes the symbol behind ids[count-1] itself (rather than looking its key
  // up again), so the loop always makes progress.
  while (map->count > n) {
    if (remove_symbol(map, symbol_of(map->ids[map->count - 1])) != 0) break;
  }
}

}  // namespace tsm
