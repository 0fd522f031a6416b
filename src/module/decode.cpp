// Decoders of the code parameters (target type, algorithm, similarity
// measure, surrogate method, density, reduction method) and the two error
// helpers shared by the entries.  All lookups are exact and case-sensitive.
#include "module/pytesm.h"

#include <cstring>

#include "engine/simrepo.h"
#include "engine/tesmira.h"
#include "trains/surrogate.h"
#include "util/interrupt.h"

using namespace tsm;

namespace {

// Turns the option strings of the Python entries into the integer codes the engine runs with. A
// decoder searches constant tables, usually one for single letters and one for words, while target
// codes can also be put together from two characters. A failed decode ends in invalid(), which
// sets ValueError and yields -1, so an entry needs only to test for a negative result and return
// nullptr. The error helpers at the entries' disposal likewise set the exception and return the
// nullptr that the entry passes on.
struct Word {
  const char* word;
  int code;
};

// Code of s in the table, or -1.
template <std::size_t N>
int lookup(const Word (&tab)[N], const char* s) noexcept {
  // A linear scan in table order, so the first of two equal words would win. The array size is
  // deduced from the table, so adding a word needs no change here.
  for (const Word& w : tab)
    if (std::strcmp(w.word, s) == 0) return w.code;
  // The miss value works only while every code in the tables is non-negative, because the decoders
  // test for code >= 0.
  return -1;
}

// Words of the target types; the code is type part + kind part.
constexpr int PERM = 256, SEQ = 512;
constexpr Word target_words[] = {
    // all frequent item sets
    {"set", TSM_ALL}, {"sets", TSM_ALL}, {"itemset", TSM_ALL}, {"itemsets", TSM_ALL},
    {"all", TSM_ALL}, {"allsets", TSM_ALL},
    {"frq", TSM_ALL}, {"freq", TSM_ALL}, {"frequent", TSM_ALL}, {"frqsets", TSM_ALL},
    {"freqsets", TSM_ALL},
    // closed and maximal item sets
    {"cls", TSM_CLOSED}, {"clsd", TSM_CLOSED}, {"closed", TSM_CLOSED},
    {"max", TSM_MAXIMAL}, {"maxi", TSM_MAXIMAL}, {"maximal", TSM_MAXIMAL},
    // permutations
    {"perm", PERM}, {"perms", PERM}, {"permutation", PERM}, {"permutations", PERM},
    {"allperm", PERM}, {"allperms", PERM}, {"frqperm", PERM}, {"frqperms", PERM},
    {"freqperm", PERM}, {"freqperms", PERM},
    {"clsperm", PERM + TSM_CLOSED}, {"clsperms", PERM + TSM_CLOSED},
    {"clsdperm", PERM + TSM_CLOSED},
    {"clsdperms", PERM + TSM_CLOSED}, {"closedperm", PERM + TSM_CLOSED},
    {"closedperms", PERM + TSM_CLOSED},
    {"maxperm", PERM + TSM_MAXIMAL}, {"maxperms", PERM + TSM_MAXIMAL},
    {"maxiperm", PERM + TSM_MAXIMAL},
    {"maxiperms", PERM + TSM_MAXIMAL}, {"maximalperm", PERM + TSM_MAXIMAL},
    {"maximalperms", PERM + TSM_MAXIMAL},
    // sequences
    {"seq", SEQ}, {"seqs", SEQ}, {"sequence", SEQ}, {"sequences", SEQ},
    {"allseq", SEQ}, {"allseqs", SEQ}, {"frqseq", SEQ}, {"frqseqs", SEQ},
    {"freqseq", SEQ}, {"freqseqs", SEQ},
    {"clsseq", SEQ + TSM_CLOSED}, {"clsseqs", SEQ + TSM_CLOSED}, {"clsdseq", SEQ + TSM_CLOSED},
    {"clsdseqs", SEQ + TSM_CLOSED}, {"closedseq", SEQ + TSM_CLOSED},
    {"closedseqs", SEQ + TSM_CLOSED},
    {"maxseq", SEQ + TSM_MAXIMAL}, {"maxseqs", SEQ + TSM_MAXIMAL}, {"maxiseq", SEQ + TSM_MAXIMAL},
    {"maxiseqs", SEQ + TSM_MAXIMAL}, {"maximalseq", SEQ + TSM_MAXIMAL},
    {"maximalseqs", SEQ + TSM_MAXIMAL},
};

// Gives the type part from the first character. Here 's' means all sets, whereas in target_kind()
// the same letter means sequences, so "ss" decodes to TSM_ALL + SEQ.
int target_type(char c) noexcept {
  switch (c) {
    case 'a': case 'f': case 's': return TSM_ALL;
    case 'c': return TSM_CLOSED;
    case 'm': return TSM_MAXIMAL;
    default: return -1;
  }
}

// Gives the part that is added to the type: 0 for plain item sets, otherwise PERM or SEQ.
int target_kind(char c) noexcept {
  switch (c) {
    case 'i': return 0;
    case 'o': case 'p': return PERM;
    case 'q': case 's': return SEQ;
    default: return -1;
  }
}

constexpr Word algo_letters[] = {
    {"b", TSM_BASIC}, {"f", TSM_FILTER}, {"r", TSM_CMREPO}, {"i", TSM_ISECT},
};
constexpr Word algo_words[] = {
    {"basic", TSM_BASIC}, {"base", TSM_BASIC},
    {"filt", TSM_FILTER}, {"filter", TSM_FILTER}, {"filtered", TSM_FILTER}, {"refined", TSM_FILTER},
    {"repo", TSM_CMREPO}, {"repository", TSM_CMREPO}, {"cmrepo", TSM_CMREPO},
    {"isect", TSM_ISECT}, {"intersect", TSM_ISECT},
};

// py_tesmwox treats two of these codes specially: SIM_NONE runs the plain search instead of
// tsm_wox(), and only SIM_GENERIC makes it read the simps parameters.
constexpr Word simcov_letters[] = {
    {"x", SIM_NONE}, {"r", 1}, {"k", 2}, {"j", 3}, {"d", 4}, {"s", 5}, {"m", 6},
    {"f", 7}, {"t", 8}, {"n", 9}, {"o", 10}, {"b", 11}, {"g", SIM_GENERIC},
};
constexpr Word simcov_words[] = {
    {"none", SIM_NONE}, {"russel_rao", 1}, {"kulczynski", 2},
    {"jaccard", 3}, {"tanimoto", 3},
    {"dice", 4}, {"sorensen", 4}, {"czekanowski", 4},
    {"sokal_sneath_1", 5}, {"sokal_michener", 6}, {"hamming", 6},
    {"faith", 7}, {"rogers_tanimoto", 8},
    {"sokal_sneath_2", 9}, {"gower_legendre", 9},
    {"sokal_sneath_3", 10}, {"baroni_buser", 11}, {"generic", SIM_GENERIC},
};

constexpr Word surr_letters[] = {
    {"i", SUR_IDENT}, {"r", SUR_RANDOM}, {"d", SUR_DITHER}, {"s", SUR_SHIFT}, {"k", SUR_KERNEST},
    {"p", SUR_PERMUTE}, {"b", SUR_PERMBLK},
};
constexpr Word surr_words[] = {
    {"ident", SUR_IDENT}, {"identity", SUR_IDENT},
    {"random", SUR_RANDOM}, {"randomize", SUR_RANDOM},
    {"dither", SUR_DITHER}, {"displace", SUR_DITHER}, {"jitter", SUR_DITHER},
    {"shift", SUR_SHIFT},
    {"kernel", SUR_KERNEST}, {"kernest", SUR_KERNEST},
    {"perm", SUR_PERMUTE}, {"permute", SUR_PERMUTE},
    {"block", SUR_PERMBLK}, {"blocked", SUR_PERMBLK}, {"blkperm", SUR_PERMBLK},
    {"blockperm", SUR_PERMBLK},
};

constexpr Word rand_letters[] = {{"r", 0}, {"u", 0}, {"t", 1}, {"g", 2}, {"n", 2}};
constexpr Word rand_words[] = {
    {"uni", 0}, {"uniform", 0}, {"rect", 0}, {"rectangle", 0}, {"rectangular", 0},
    {"triang", 1}, {"triangle", 1}, {"triangular", 1},
    {"Gauss", 2}, {"Gaussian", 2}, {"gauss", 2}, {"gaussian", 2}, {"normal", 2},
};

// Case matters here: where a letter has both forms, the lower-case one equals the words ending in
// 0 and the upper-case one those ending in 1. So "c" and "coins0" give 1, while "C" and "coins1"
// give 2.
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

// Returns -1 so that a decoder can set the exception and leave in a single return expression.
int invalid(const char* msg) noexcept {
  PyErr_SetString(PyExc_ValueError, msg);
  return -1;
}

}  // namespace

// Replaces an exception that is already pending. The reduction in py_patred ignores the returned
// nullptr and reports its own outcome instead.
PyObject* no_memory() noexcept {
  PyErr_SetString(PyExc_MemoryError, "not enough memory");
  return nullptr;
}

PyObject* user_abort() noexcept {
  sig_abort(0);
  PyErr_SetInterrupt();  // the interpreter raises KeyboardInterrupt at its next check
  // PyErr_SetInterrupt() only marks the signal as pending, so an exception must still be set to go
  // with the nullptr result.
  PyErr_SetString(PyExc_RuntimeError, "user abort");
  return nullptr;
}

// Length decides the route. "cp" is read as type plus kind and gives TSM_CLOSED + PERM, the same
// code as the word "closedperm".
int get_target(const char* s) noexcept {
  std::size_t n = std::strlen(s);
  int type = -1, kind = 0;
  if (n == 0) return invalid("invalid target type");
  // Two-character strings never reach the word table, so a two-letter word added there would have
  // no effect. An unknown second character is an error, with no fallback to the first.
  if (n == 2) {
    kind = target_kind(s[1]);
    if (kind < 0) return invalid("invalid target type");
  } else if (n >= 3) {
    // The table codes already contain the kind, so a hit is returned as it is.
    int code = lookup(target_words, s);
    if (code >= 0) return code;
  }  // a one-character string, or a word in no table: its first character
  // Unless the string had two characters, kind is still 0 here, so an unlisted word such as
  // "closedx" gives plain TSM_CLOSED.
  type = target_type(s[0]);
  if (type < 0) return invalid("invalid target type");
  return type + kind;
}

int get_tesmira(const char* s) noexcept {
  // py_tesmira and py_genpsp pass an empty string when the caller names no algorithm. The test
  // must also come first because s[1] may be read only if s[0] is not the terminator.
  if (!s[0]) return TSM_ISECT;  // the default
  int code = s[1] ? lookup(algo_words, s) : lookup(algo_letters, s);
  return code >= 0 ? code : invalid("invalid Tesmira algorithm");
}

int get_simcov(const char* s) noexcept {
  if (!s[0]) return invalid("invalid similarity measure");
  int code = -1;
  if (s[1]) code = lookup(simcov_words, s);
  // A listed word takes precedence over its first letter, and the two can differ: "tanimoto" gives
  // 3, but the unlisted "tani" falls back to "t" and gives 8.
  if (code < 0) {  // a letter, or a longer string taken by its first character
    const char c[2] = {s[0], '\0'};
    code = lookup(simcov_letters, c);
  }
  return code >= 0 ? code : invalid("invalid similarity measure");
}

// Unlike get_simcov(), an unlisted longer word is rejected rather than cut to its first letter.
// py_genpsp sets cnt to 1 when the code is 0.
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
