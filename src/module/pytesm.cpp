// The extension module: its definition, method table and docstrings.  The
// shared object is imported as tsmovl; the module object is named "tesm".
// Single-phase initialisation, no per-module state.
#include "module/pytesm.h"

using namespace tsm;

namespace {

// A macro rather than a constexpr array, because only adjacent string literals are joined at
// compile time. It heads module_doc and stands inside tesmira_doc and tesmwox_doc. It is undefined
// after the last docstring, so new text that uses it has to stand above that #undef.
#define TESM_TITLE "tesm - mining synchronous event patterns in parallel trains in continuous time"

// Parameter paragraphs shared by several docstrings.
#define DOC_TRAINS \
  "trains  train database: a dictionary that maps item identifiers (any\n" \
  "        hashable objects, e.g. neuron labels) to iterables of event\n" \
  "        times (ints or floats, e.g. spike times in seconds), or an\n" \
  "        iterable of pairs (identifier, event times)\n" \
  "\n"
// Goes into tesmira_doc and tesmwox_doc. The text of genpsp speaks of sets to count rather than to
// find and so spells out its own list; a new target code has to be entered in both places. The
// codes a, f and s are documented as the same choice.
#define DOC_TARGET \
  "target  type of the item sets to find                  (default: 'c')\n" \
  "        a   all       all frequent item sets\n" \
  "        f   frequent  all frequent item sets\n" \
  "        s   sets      all frequent item sets\n" \
  "        c   closed    closed (frequent) item sets\n" \
  "        m   maximal   maximal (frequent) item sets\n" \
  "\n"
// The unit is that of the event times: with times in seconds the default is a window of 3
// milliseconds. The default is also written into the signature lines of the three docstrings that
// use this paragraph, so a change has to be made in all of them.
#define DOC_WIDTH \
  "width   width of the time window, i.e. of the influence region of\n" \
  "        an event; in the unit of the event times, must be >= 0\n" \
  "                                                        (default: 0.003)\n" \
  "\n"
// The default of 2 is repeated in the signature lines of tesmira, tesmwox and genpsp. It agrees
// with the borders made by psp2bdr, whose entries for sizes 0 and 1 are infinite, so that 2 is the
// first size with a finite minimum support.
#define DOC_ZMIN \
  "zmin    minimum number of items per item set; must be > 0\n" \
  "                                                        (default: 2)\n" \
  "\n"
// The signature lines show None where this paragraph says no limit; zero and negative values are
// documented to mean the same. Like the other shared paragraphs it ends with an empty line, which
// keeps it apart from whatever paragraph follows.
#define DOC_ZMAX \
  "zmax    maximum number of items per item set; a value <= 0 means\n" \
  "        no limit                                       (default: no limit)\n" \
  "\n"
// Each variant has a letter and a word. The decoder get_tesmira is declared as exact and
// case-sensitive, so a code has to be listed here just as it is compared there.
#define DOC_ALGO \
  "algo    algorithm variant to use                       (default: 'i')\n" \
  "        b   basic     basic search (low memory use)\n" \
  "        f   filter    refined search with spike and train filtering\n" \
  "        r   repo      refined search with closed/maximal repository\n" \
  "        i   isect     interval list intersection with repository\n" \
  "\n"
// Position z holds the minimum support for size z, which is the layout psp2bdr returns, so its
// result has the documented form. The border paragraph of patred is written out separately because
// it speaks of pattern size.
#define DOC_BORDER \
  "border  decision border: a sequence of minimum supports indexed by\n" \
  "        item set size                                  (default: None)\n" \
  "\n"

// Reaches Python as the module's __doc__ through the definition below. The title macro has no line
// break of its own, hence the one added after it.
constexpr const char module_doc[] =
    TESM_TITLE "\n"
    "version 0.1.0 (2026.12.20)";

// The report letters have to agree with value_of in the results code, where a and s give the same
// number and an unknown letter gives the integer 0. For a set (x, y) with support 3 and weight
// 0.5, the letters aw give ((x, y), 3.0, 0.5); led by a round bracket they give ((x, y), (3.0,
// 0.5)), and by a square one ((x, y), [3.0, 0.5]). The text lacks the marker from which CPython
// derives a signature, so the signature lines simply stay part of __doc__.
constexpr const char tesmira_doc[] =
    "tesmira (trains, target='c', width=0.003, supp=2,\n"
    "zmin=2, zmax=None, report='a', algo='i', mode=''\n"
    "mix=0.0, border=None)\n"
    TESM_TITLE "\n"
    "\n"
    DOC_TRAINS
    DOC_TARGET
    DOC_WIDTH
    "supp    minimum support of an item set (overlap of the influence\n"
    "        maps divided by the window width, mixed with the number of\n"
    "        coincidences by 'mix'); a negative value is used as\n"
    "        positive                                       (default: 2)\n"
    "\n"
    DOC_ZMIN
    DOC_ZMAX
    "report  values to report with an item set              (default: 'a')\n"
    "        a   support of the item set\n"
    "        s   support of the item set\n"
    "        S   support times 100\n"
    "        w   weight of the item set\n"
    "        W   weight times 100\n"
    "        (   combine the values in a tuple (first character)\n"
    "        [   combine the values in a list (first character)\n"
    "        #   pattern spectrum as a dictionary\n"
    "        =   pattern spectrum as a list of triplets\n"
    "        -   pattern spectrum as a list of triplets\n"
    "        |   pattern spectrum as three columns\n"
    "        any other character reports the integer 0\n"
    "\n"
    DOC_ALGO
    "mode    operation mode indicators                      (default: '')\n"
    "        x   do not use perfect extension pruning\n"
    "        0   use a list/array based closed/maximal repository\n"
    "        1   use a single prefix tree closed/maximal repository\n"
    "\n"
    "mix     mixing parameter of the support types: 0 gives the overlap\n"
    "        support, 1 the coincidence count, values between mix the\n"
    "        two                                            (default: 0.0)\n"
    "\n"
    DOC_BORDER
    "returns a list of patterns, each a tuple of the item set (a tuple of\n"
    "        the identifiers) and the values selected by 'report', or a\n"
    "        pattern spectrum in the form selected by 'report'";

// Mind the units: sim is documented in percent, while the letter w reports a fraction and W a
// percentage. The default of 0.01 therefore corresponds to a reported w of 0.0001 and a W of 0.01.
// Here w and W stand for the cover similarity, not the weight as in tesmira, which is why the
// report paragraph is not shared between the two.
constexpr const char tesmwox_doc[] =
    "tesmwox (trains, target='c', width=0.003, supp=2,\n"
    "simcov='j', simps=[], sim=0.01, beg=-oo, end=+oo,\n"
    "zmin=2, zmax=None, report='a', algo='i', mode='',\n"
    "border=None)\n"
    TESM_TITLE "\n"
    "\n"
    DOC_TRAINS
    DOC_TARGET
    DOC_WIDTH
    "supp    minimum support of an item set (overlap of the influence\n"
    "        maps divided by the window width); a negative value is used\n"
    "        as positive                                    (default: 2)\n"
    "\n"
    "simcov  item cover similarity measure                  (default: 'j')\n"
    "        x   none             no cover similarity\n"
    "        r   russel_rao       Russel & Rao\n"
    "        k   kulczynski       Kulczynski\n"
    "        j   jaccard          Jaccard/Tanimoto\n"
    "        d   dice             Dice/Sorensen/Czekanowski\n"
    "        s   sokal_sneath_1   Sokal & Sneath 1\n"
    "        m   sokal_michener   Sokal & Michener/Hamming\n"
    "        f   faith            Faith\n"
    "        t   rogers_tanimoto  Rogers & Tanimoto\n"
    "        n   sokal_sneath_2   Sokal & Sneath 2/Gower & Legendre\n"
    "        o   sokal_sneath_3   Sokal & Sneath 3\n"
    "        b   baroni_buser     Baroni-Urbani & Buser\n"
    "        g   generic          generic measure with parameters 'simps'\n"
    "\n"
    "simps   parameters c0 ... c7 of the generic measure, a sequence of\n"
    "        up to 8 numbers; used only with simcov 'g'\n"
    "                                        (default: 1, 0, 0, 0, 0, -1, 1, 0)\n"
    "\n"
    "sim     minimum item cover similarity in percent; must be >= 0\n"
    "                                                        (default: 0.01)\n"
    "\n"
    "beg     start of the time range of the similarity computation\n"
    "                                                        (default: -oo)\n"
    "\n"
    "end     end of the time range of the similarity computation\n"
    "                                                        (default: +oo)\n"
    "\n"
    DOC_ZMIN
    DOC_ZMAX
    "report  values to report with an item set              (default: 'a')\n"
    "        a   support of the item set\n"
    "        s   support of the item set\n"
    "        S   support times 100\n"
    "        w   item cover similarity (fraction)\n"
    "        W   item cover similarity times 100 (percent)\n"
    "        (   combine the values in a tuple (first character)\n"
    "        [   combine the values in a list (first character)\n"
    "        #   pattern spectrum as a dictionary\n"
    "        =   pattern spectrum as a list of triplets\n"
    "        -   pattern spectrum as a list of triplets\n"
    "        |   pattern spectrum as three columns\n"
    "        any other character reports the integer 0\n"
    "\n"
    DOC_ALGO
    "mode    operation mode indicators                      (default: '')\n"
    "        x   do not use perfect extension pruning\n"
    "        0   use a list/array based closed/maximal repository\n"
    "        e   exchange support and item cover similarity in reporting\n"
    "            and in the pattern spectrum\n"
    "\n"
    DOC_BORDER
    "returns a list of patterns, each a tuple of the item set (a tuple of\n"
    "        the identifiers) and the values selected by 'report', or a\n"
    "        pattern spectrum in the form selected by 'report'";

// The forms are those of psp_toPyObj, which lists just the sizes whose minimum does not exceed
// their maximum, so sizes may be absent from the result. For psp2bdr a list of triplets is needed:
// iterating over the dictionary form yields bare integer sizes, which have no length, and ends in
// a TypeError.
constexpr const char genpsp_doc[] =
    "genpsp (trains, target='c', width=0.003, supp=2, zmin=2, zmax=None,\n"
    "report='#', algo='i', mode='', cnt=1000, beg=-oo, end=oo,\n"
    "surr='p', rand='u', sigma=0.005, delta=0.03, seed=0, cpus=0)\n"
    "Generate a pattern spectrum from surrogate data sets.\n"
    "\n"
    DOC_TRAINS
    "target  type of the item sets to count                 (default: 'c')\n"
    "        a   all       all frequent item sets\n"
    "        f   frequent  all frequent item sets\n"
    "        s   sets      all frequent item sets\n"
    "        c   closed    closed (frequent) item sets\n"
    "        m   maximal   maximal (frequent) item sets\n"
    "\n"
    DOC_WIDTH
    "supp    minimum support of an item set; a negative value is used\n"
    "        as positive                                    (default: 2)\n"
    "\n"
    DOC_ZMIN
    DOC_ZMAX
    "report  form of the pattern spectrum                   (default: '#')\n"
    "        #   a dictionary that maps sizes to (min. support, max. support)\n"
    "        =   a list of triplets (size, min. support, max. support)\n"
    "        -   a list of triplets (size, min. support, max. support)\n"
    "        |   three columns: lists of sizes, min. and max. supports\n"
    "\n"
    DOC_ALGO
    "mode    operation mode indicators                      (default: '')\n"
    "        x   do not use perfect extension pruning\n"
    "\n"
    "mix     mixing parameter of the support types: 0 gives the overlap\n"
    "        support, 1 the coincidence count               (default: 0.0)\n"
    "\n"
    "cnt     number of surrogate data sets to generate      (default: 1000)\n"
    "\n"
    "beg     start of the range of events to use            (default: -oo)\n"
    "\n"
    "end     end of the range of events to use              (default: +oo)\n"
    "\n"
    "surr    surrogate data generation method               (default: 'p')\n"
    "        i   identity   the data unchanged (a single run)\n"
    "        r   random     event time randomization\n"
    "        d   dither     event dithering (displacement)\n"
    "        s   shift      train shifting\n"
    "        k   kernel     sampling from a kernel estimate\n"
    "        p   permute    dithered event permutation\n"
    "        b   block      dithered blocked event permutation\n"
    "\n"
    "rand    probability density of the displacements       (default: 'u')\n"
    "        r   rect       uniform (rectangular)\n"
    "        u   uniform    uniform (rectangular)\n"
    "        t   triangle   symmetric triangular\n"
    "        g   gauss      Gaussian (normal)\n"
    "        n   normal     Gaussian (normal)\n"
    "\n"
    "sigma   dispersion of the displacements: standard deviation, or\n"
    "        half the base width of the density; must be >= 0\n"
    "                                                        (default: 0.005)\n"
    "\n"
    "delta   block size for blocked permutations; must be > 0\n"
    "                                                        (default: 0.03)\n"
    "\n"
    "seed    seed of the random number generator; 0 uses the current\n"
    "        time                                           (default: 0)\n"
    "\n"
    "cpus    number of threads to use; 0 uses the number of processor\n"
    "        cores                                          (default: 0)\n"
    "\n"
    "returns the pattern spectrum of the surrogate data sets in the form\n"
    "        selected by 'report'";

// The minimum support of a triplet is not read; only the size and the maximum count. For (2, 1,
// 5), (3, 1, 3), (4, 1, 4) the largest size is 4 and the maxima are 5, 3, 4. Passing larger sizes
// down raises the entry of size 3 to 4, which gives [inf, inf, 5.0, 4.0, 4.0]. An empty spectrum
// gives [inf, inf, 0.0], since the largest size starts at 2.
constexpr const char psp2bdr_doc[] =
    "psp2bdr (psp)\n"
    "Extract a decision border from a pattern spectrum.\n"
    "\n"
    "psp     pattern spectrum as a list of triplets (size, minimum\n"
    "        support, maximum support), as returned by genpsp with\n"
    "        report '=' or '-'                               (required)\n"
    "\n"
    "returns the decision border: a list of minimum supports indexed by\n"
    "        item set size, +oo for sizes 0 and 1; the entry of a size is\n"
    "        the largest maximum support of that or any larger size";

// In the formulas z is a set's size and c its support, for the two sets a and b being compared.
// Upper and lower case are different methods: a set of 3 items with support 4 and one of 6 items
// with support 2 both score 12 under s, but 8 and 10 under S. The decoder get_psrmethod is
// declared as case-sensitive for this reason to matter.
constexpr const char patred_doc[] =
    "patred (pats, method='S', border=None, addis=True)\n"
    "Perform pattern set reduction based on a preference relation.\n"
    "\n"
    "pats    pattern set: a dictionary that maps item sets (iterables of\n"
    "        hashable items) to supports, or an iterable of pairs (item\n"
    "        set, support, ...), e.g. the result of tesmira  (required)\n"
    "\n"
    "method  preference relation for the reduction          (default: 'S')\n"
    "        x   none      no reduction\n"
    "        c   coins     excess coincidences (cb-ca)\n"
    "        C   coins1    excess coincidences (cb-ca+1)\n"
    "        i   items     excess items/neurons (za-zb+2)\n"
    "        s   cover     covered events za*ca : zb*cb\n"
    "        S   cover1    covered events (za-1)*ca : (zb-1)*cb\n"
    "        l   leni      lenient: combine 'c' and 'i', ties by 's'\n"
    "        L   leni1     lenient: combine 'C' and 'i', ties by 'S'\n"
    "        t   strict    strict: combine 'c' and 'i', ties by 's'\n"
    "        T   strict1   strict: combine 'C' and 'i', ties by 'S'\n"
    "\n"
    "border  decision border: a sequence of minimum supports indexed by\n"
    "        pattern size                                    (default: None)\n"
    "\n"
    "addis   whether to add significant intersections of pairs of\n"
    "        patterns to the comparison                      (default: True)\n"
    "\n"
    "returns the reduced pattern set, in the form of 'pats': a dictionary\n"
    "        of the kept item sets with their supports, or a list of the\n"
    "        kept patterns";

#undef TESM_TITLE

// The entries take positional and keyword arguments.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() noexcept {
  // PyCFunction takes two arguments and F takes three, so the pointer is only stored in this type
  // and must not be called through it. The interpreter casts it back when the table entry carries
  // METH_KEYWORDS. The step through void (*)() avoids compiler warnings about incompatible
  // function types, and the template parameter rejects functions of another signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The function objects keep pointers into this table, so it needs static storage. Both flags must
// stay on each entry: without METH_KEYWORDS the interpreter would call the three-argument
// functions with two. The null entry ends the table, so new functions go before it.
PyMethodDef tesm_methods[] = {
    {"tesmira", with_keywords<py_tesmira>(), METH_VARARGS | METH_KEYWORDS, tesmira_doc},
    {"tesmwox", with_keywords<py_tesmwox>(), METH_VARARGS | METH_KEYWORDS, tesmwox_doc},
    {"genpsp", with_keywords<py_genpsp>(), METH_VARARGS | METH_KEYWORDS, genpsp_doc},
    {"psp2bdr", with_keywords<py_psp2bdr>(), METH_VARARGS | METH_KEYWORDS, psp2bdr_doc},
    {"patred", with_keywords<py_patred>(), METH_VARARGS | METH_KEYWORDS, patred_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Must outlive the module, which keeps a pointer to it. The null slots are required by
// single-phase creation; PyModule_Create2 refuses a definition that has slots. A size of -1 tells
// CPython that the module does not support being set up separately in several sub-interpreters.
PyModuleDef tesmdef = {
    PyModuleDef_HEAD_INIT,
    "tesm",        // name of the module object
    module_doc,
    -1,            // no per-interpreter state
    tesm_methods,
    nullptr,       // slots
    nullptr,       // traverse
    nullptr,       // clear
    nullptr,       // free
};

}  // namespace

// The import system looks this symbol up by the name of the shared object, so the part after
// PyInit_ must follow the file name and not the name in the definition. The second argument is the
// C API version the module declares; CPython warns if it differs from its own. A failed creation
// returns null with the exception set, which the import then raises.
PyMODINIT_FUNC PyInit_tsmovl() { return PyModule_Create2(&tesmdef, 1013); }
