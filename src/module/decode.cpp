// Decoders of the code parameters (target type, algorithm, similarity
// measure, surrogate method, density, reduction method) and the two error
// helpers shared by the entries.  All lookups are exact and case-sensitive.
#include "module/pytesm.h"

#include <cstring>

#include "util/interrupt.h"

using namespace tsm;

namespace {

struct Word {
  const char* word;
  int code;
};

// Code of s in the table, or -1.
template <std::size_t N>
int lookup(const Word (&tab)[N], const char* s) noexcept {
  for (const Word& w : tab)
    if (std::strcmp(w.word, s) == 0) return w.code;
  return -1;
}

// Words of the target types; the code is type part + kind part.
constexpr int PERM = 256, SEQ = 512;
constexpr Word target_words[] = {
    // all frequent item sets
    {"set", 0}, {"sets", 0}, {"itemset", 0}, {"itemsets", 0}, {"all", 0}, {"allsets", 0},
    {"frq", 0}, {"freq", 0}, {"frequent", 0}, {"frqsets", 0}, {"freqsets", 0},
    // closed and maximal item sets
    {"cls", 1}, {"clsd", 1}, {"closed", 1},
    {"max", 2}, {"maxi", 2}, {"maximal", 2},
    // permutations
    {"perm", PERM}, {"perms", PERM}, {"permutation", PERM}, {"permutations", PERM},
    {"allperm", PERM}, {"allperms", PERM}, {"frqperm", PERM}, {"frqperms", PERM},
    {"freqperm", PERM}, {"freqperms", PERM},
    {"clsperm", PERM + 1}, {"clsperms", PERM + 1}, {"clsdperm", PERM + 1},
    {"clsdperms", PERM + 1}, {"closedperm", PERM + 1}, {"closedperms", PERM + 1},
    {"maxperm", PERM + 2}, {"maxperms", PERM + 2}, {"maxiperm", PERM + 2},
    {"maxiperms", PERM + 2}, {"maximalperm", PERM + 2}, {"maximalperms", PERM + 2},
    // sequences
    {"seq", SEQ}, {"seqs", SEQ}, {"sequence", SEQ}, {"sequences", SEQ},
    {"allseq", SEQ}, {"allseqs", SEQ}, {"frqseq", SEQ}, {"frqseqs", SEQ},
    {"freqseq", SEQ}, {"freqseqs", SEQ},
    {"clsseq", SEQ + 1}, {"clsseqs", SEQ + 1}, {"clsdseq", SEQ + 1},
    {"clsdseqs", SEQ + 1}, {"closedseq", SEQ + 1}, {"closedseqs", SEQ + 1},
    {"maxseq", SEQ + 2}, {"maxseqs", SEQ + 2}, {"maxiseq", SEQ + 2},
    {"maxiseqs", SEQ + 2}, {"maximalseq", SEQ + 2}, {"maximalseqs", SEQ + 2},
};

int target_type(char c) noexcept {
  switch (c) {
    case 'a': case 'f': case 's': return 0;
    case 'c': return 1;
    case 'm': return 2;
    default: return -1;
  }
}

int target_kind(char c) noexcept {
  switch (c) {
    case 'i': return 0;
    case 'o': case 'p': return PERM;
    case 'q': case 's': return SEQ;
    default: return -1;
  }
}

constexpr Word algo_letters[] = {{"b", 0}, {"f", 1}, {"r", 2}, {"i", 3}};
constexpr Word algo_words[] = {
    {"basic", 0}, {"base", 0},
    {"filt", 1}, {"filter", 1}, {"filtered", 1}, {"refined", 1},
    {"repo", 2}, {"repository", 2}, {"cmrepo", 2},
    {"isect", 3}, {"intersect", 3},
};

constexpr Word simcov_letters[] = {
    {"x", 0}, {"r", 1}, {"k", 2}, {"j", 3}, {"d", 4}, {"s", 5}, {"m", 6},
    {"f", 7}, {"t", 8}, {"n", 9}, {"o", 10}, {"b", 11}, {"g", 12},
};
constexpr Word simcov_words[] = {
    {"none", 0}, {"russel_rao", 1}, {"kulczynski", 2},
    {"jaccard", 3}, {"tanimoto", 3},
    {"dice", 4}, {"sorensen", 4}, {"czekanowski", 4},
    {"sokal_sneath_1", 5}, {"sokal_michener", 6}, {"hamming", 6},
    {"faith", 7}, {"rogers_tanimoto", 8},
    {"sokal_sneath_2", 9}, {"gower_legendre", 9},
    {"sokal_sneath_3", 10}, {"baroni_buser", 11}, {"generic", 12},
};

constexpr Word surr_letters[] = {
    {"i", 0}, {"r", 1}, {"d", 2}, {"s", 3}, {"k", 4}, {"p", 5}, {"b", 6},
};
constexpr Word surr_words[] = {
    {"ident", 0}, {"identity", 0},
    {"random", 1}, {"randomize", 1},
    {"dither", 2}, {"displace", 2}, {"jitter", 2},
    {"shift", 3},
    {"kernel", 4}, {"kernest", 4},
    {"perm", 5}, {"permute", 5},
    {"block", 6}, {"blocked", 6}, {"blkperm", 6}, {"blockperm", 6},
};

constexpr Word rand_letters[] = {{"r", 0}, {"u", 0}, {"t", 1}, {"g", 2}, {"n", 2}};
constexpr Word rand_words[] = {
    {"uni", 0}, {"uniform", 0}, {"rect", 0}, {"rectangle", 0}, {"rectangular", 0},
    {"triang", 1}, {"triangle", 1}, {"triangular", 1},
    {"Gauss", 2}, {"Gaussian", 2}, {"gauss", 2}, {"gaussian", 2}, {"normal", 2},
};

constexpr Word psr_letters[] = {
    {"x", 0}, {"c", 1}, {"C", 2}, {"i", 3}, {"s", 4},
    {"S", 5}, {"l", 6}, {"L", 7}, {"t", 8}, {"T", 9},
};
constexpr Word psr_words[] = {
    {"none", 0},
    {"coins", 1}, {"coins0", 1},
    {"coins1", 2}, {"coins+1", 2},
    {"items", 3}, {"items2", 3}, {"neurons", 3},
    {"cover", 4}, {"cover0", 4}, {"covered", 4}, {"covered0", 4},
    {"cover1", 5}, {"covered1", 5},
    {"leni", 6}, {"leni0", 6}, {"lenient", 6}, {"lenient0", 6},
    {"leni1", 7}, {"lenient1", 7},
    {"strict", 8}, {"strict0", 8},
    {"strict1", 9},
};

int invalid(const char* msg) noexcept {
  PyErr_SetString(PyExc_ValueError, msg);
  return -1;
}

}  // namespace

PyObject* no_memory() noexcept {
  PyErr_SetString(PyExc_MemoryError, "not enough memory");
  return nullptr;
}

PyObject* user_abort() noexcept {
  sig_abort(0);
  PyErr_SetInterrupt();  // the interpreter raises KeyboardInterrupt at its next check
  PyErr_SetString(PyExc_RuntimeError, "user abort");
  return nullptr;
}

int get_target(const char* s) noexcept {
  std::size_t n = std::strlen(s);
  int type = -1, kind = 0;
  if (n == 0) return invalid("invalid target type");
  if (n == 2) {
    kind = target_kind(s[1]);
    if (kind < 0) return invalid("invalid target type");
  } else if (n >= 3) {
    int code = lookup(target_words, s);
    if (code >= 0) return code;
  }  // a one-character string, or a word in no table: its first character
  type = target_type(s[0]);
  if (type < 0) return invalid("invalid target type");
  return type + kind;
}

int get_tesmira(const char* s) noexcept {
  if (!s[0]) return 3;  // the default: interval list intersection
  int code = s[1] ? lookup(algo_words, s) : lookup(algo_letters, s);
  return code >= 0 ? code : invalid("invalid Tesmira algorithm");
}

int get_simcov(const char* s) noexcept {
  if (!s[0]) return invalid("invalid similarity measure");
  int code = -1;
  if (s[1]) code = lookup(simcov_words, s);
  if (code < 0) {  // a letter, or a longer string taken by its first character
    const char c[2] = {s[0], '\0'};
    code = lookup(simcov_letters, c);
  }
  return code >= 0 ? code : invalid("invalid similarity measure");
}

int get_surr(const char* s) noexcept {
  if (!s[0]) return invalid("invalid surrogate generation method");
  int code = s[1] ? lookup(surr_words, s) : lookup(surr_letters, s);
  return code >= 0 ? code : invalid("invalid surrogate generation method");
}

int get_rand(const char* s) noexcept {
  if (!s[0]) return invalid("invalid probability density function");
  int code = s[1] ? lookup(rand_words, s) : lookup(rand_letters, s);
  return code >= 0 ? code : invalid("invalid probability density function");
}

int get_psrmethod(const char* s) noexcept {
  if (!s[0]) return invalid("invalid pattern set reduction method");
  int code = s[1] ? lookup(psr_words, s) : lookup(psr_letters, s);
  return code >= 0 ? code : invalid("invalid pattern set reduction method");
}
