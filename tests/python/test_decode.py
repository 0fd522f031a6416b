"""The module object and the decoders of the code parameters, observed
through the public functions: every word gives the result of its letter,
distinct letters give distinct results where the engine tells them apart,
and invalid codes raise ValueError with the decoder's message."""
import random

import pytest

import tsmovl


def spike_db(seed, items=6, events=40, span=10.0, groups=4):
    rng = random.Random(seed)
    db = {"n%d" % k: [rng.uniform(0, span) for _ in range(events)] for k in range(items)}
    # A few jittered coincidences of overlapping groups, so that closed,
    # maximal and all frequent sets differ.
    for g in range(groups):
        members = rng.sample(sorted(db), 2 + g % 3)
        for _ in range(6):
            t = rng.uniform(0, span)
            for m in members:
                db[m].append(t + rng.uniform(-0.002, 0.002))
    # Part of another train: its sets are not closed.
    db["part"] = db["n0"][::3]
    return db


DB = spike_db(5)
W, SUPP = 0.01, 1.5
# Random patterns (item sets with supports) and a border for the reducer;
# the seed is one on which the ten relations keep ten different subsets.
_rng = random.Random(254)
PATS = {}
for _ in range(25):
    items = tuple(sorted(_rng.sample(range(7), _rng.randint(2, 5))))
    PATS[items] = _rng.randint(2, 12)
BORDER = [0, 0, 6, 5, 4, 3]


def by_target(s):
    return tsmovl.tesmira(DB, s, W, SUPP, zmin=1)


def by_algo(s):
    pats = tsmovl.tesmira(DB, "c", W, SUPP, algo=s)
    return sorted((tuple(sorted(p)), v) for p, v in pats)


def by_simcov(s):
    # The coefficients are used by the generic measure only.
    return tsmovl.tesmwox(DB, "a", W, 1.0, simcov=s, sim=0.0, report="aw",
                          simps=[1, 1, 0, 0, 0, -1, 1, 0])


def by_surr(s):
    return tsmovl.genpsp(DB, "a", W, 1.0, report="=", cnt=3, surr=s, seed=11, cpus=1)


def by_rand(s):
    return tsmovl.genpsp(DB, "a", W, 1.0, report="=", cnt=3, surr="d", rand=s,
                         sigma=0.02, seed=11, cpus=1)


def by_method(s):
    return tsmovl.patred(PATS, method=s, border=BORDER)


# decoder: (run, message, {letter: [equivalent strings]}, [invalid strings],
#           whether distinct letters must give distinct results)
DECODERS = {
    "target": (by_target, "invalid target type", {
        "a": ["f", "s", "all", "set", "itemsets", "frqsets", "ai", "ap", "fo", "sq", "ss",
              "perm", "allperms", "freqseqs", "sequence", "above"],
        "c": ["ci", "cp", "cs", "cls", "closed", "clsdperms", "closedseq", "closure"],
        "m": ["mi", "mo", "mq", "max", "maximal", "maxiperms", "maximalseqs", "mxyz"],
    }, ["", "x", "A", "C", "cx", "xq", "xyz"], True),
    "algo": (by_algo, "invalid Tesmira algorithm", {
        "i": ["", "isect", "intersect"],
        "b": ["basic", "base"],
        "f": ["filt", "filter", "filtered", "refined"],
        "r": ["repo", "repository", "cmrepo"],
    }, ["I", "B", "x", "ba", "isects", "Basic"], False),
    "simcov": (by_simcov, "invalid similarity measure", {
        "x": ["none", "xylophone"],
        "r": ["russel_rao"],
        "k": ["kulczynski"],
        "j": ["jaccard", "tanimoto", "jx"],
        "d": ["dice", "sorensen", "czekanowski"],
        "s": ["sokal_sneath_1"],
        "m": ["sokal_michener", "hamming"],
        "f": ["faith"],
        "t": ["rogers_tanimoto"],
        "n": ["sokal_sneath_2", "gower_legendre"],
        "o": ["sokal_sneath_3"],
        "b": ["baroni_buser"],
        "g": ["generic"],
    }, ["", "q", "J", "Jaccard", "qx"], True),
    "surr": (by_surr, "invalid surrogate generation method", {
        "i": ["ident", "identity"],
        "r": ["random", "randomize"],
        "d": ["dither", "displace", "jitter"],
        "s": ["shift"],
        "k": ["kernel", "kernest"],
        "p": ["perm", "permute"],
        "b": ["block", "blocked", "blkperm", "blockperm"],
    }, ["", "P", "id", "pe", "permutation"], True),
    "rand": (by_rand, "invalid probability density function", {
        "u": ["r", "uni", "uniform", "rect", "rectangle", "rectangular"],
        "t": ["triang", "triangle", "triangular"],
        "g": ["n", "Gauss", "Gaussian", "gauss", "gaussian", "normal"],
    }, ["", "U", "Normal", "x", "un"], True),
    "method": (by_method, "invalid pattern set reduction method", {
        "x": ["none"],
        "c": ["coins", "coins0"],
        "C": ["coins1", "coins+1"],
        "i": ["items", "items2", "neurons"],
        "s": ["cover", "cover0", "covered", "covered0"],
        "S": ["cover1", "covered1"],
        "l": ["leni", "leni0", "lenient", "lenient0"],
        "L": ["leni1", "lenient1"],
        "t": ["strict", "strict0"],
        "T": ["strict1"],
    }, ["", "Q", "X", "Cover1", "so"], True),
}

EQUIVALENT = [(d, s, letter) for d, (_, _, groups, _, _) in DECODERS.items()
              for letter, words in groups.items() for s in words]
INVALID = [(d, s) for d, (_, _, _, bad, _) in DECODERS.items() for s in bad]


@pytest.fixture(scope="module")
def letter_results():
    return {d: {c: run(c) for c in groups} for d, (run, _, groups, _, _) in DECODERS.items()}


@pytest.mark.parametrize("decoder, code, letter", EQUIVALENT)
def test_words_select_their_letter(decoder, code, letter, letter_results):
    run = DECODERS[decoder][0]
    assert run(code) == letter_results[decoder][letter]


@pytest.mark.parametrize("decoder", [d for d, v in DECODERS.items() if v[4]])
def test_distinct_letters_select_distinct_codes(decoder, letter_results):
    res = letter_results[decoder]
    letters = sorted(res)
    for i, a in enumerate(letters):
        for b in letters[i + 1:]:
            assert res[a] != res[b], (decoder, a, b)


@pytest.mark.parametrize("decoder, code", INVALID)
def test_invalid_codes(decoder, code):
    run, msg = DECODERS[decoder][:2]
    with pytest.raises(ValueError) as info:
        run(code)
    assert str(info.value) == msg


def test_module_definition():
    assert tsmovl.__name__ == "tesm"
    title, version = tsmovl.__doc__.split("\n")
    assert title and "version" in version
    sig = {
        "tesmira": ["tesmira (trains, target='c', width=0.003, supp=2,",
                    "zmin=2, zmax=None, report='a', algo='i', mode=''",
                    "mix=0.0, border=None)", title],
        "tesmwox": ["tesmwox (trains, target='c', width=0.003, supp=2,",
                    "simcov='j', simps=[], sim=0.01, beg=-oo, end=+oo,",
                    "zmin=2, zmax=None, report='a', algo='i', mode='',",
                    "border=None)", title],
        "genpsp": ["genpsp (trains, target='c', width=0.003, supp=2, zmin=2, zmax=None,",
                   "report='#', algo='i', mode='', cnt=1000, beg=-oo, end=oo,",
                   "surr='p', rand='u', sigma=0.005, delta=0.03, seed=0, cpus=0)",
                   "Generate a pattern spectrum from surrogate data sets."],
        "psp2bdr": ["psp2bdr (psp)", "Extract a decision border from a pattern spectrum."],
        "patred": ["patred (pats, method='S', border=None, addis=True)",
                   "Perform pattern set reduction based on a preference relation."],
    }
    assert sorted(n for n in dir(tsmovl) if not n.startswith("_")) == sorted(sig)
    for name, head in sig.items():
        doc = getattr(tsmovl, name).__doc__
        assert doc.split("\n")[:len(head)] == head, name
        assert "\nreturns" in doc, name
        # Every keyword of the signature has its paragraph.
        params = " ".join(head[:-1]).split("(", 1)[1].rstrip(")").split(",")
        for p in filter(None, (q.split("=")[0].strip() for q in params)):
            assert "\n%-8s" % p in doc, (name, p)
    # Positional and keyword passing both reach the parser.
    with pytest.raises(TypeError):
        tsmovl.psp2bdr(psp=[], other=1)
    assert tsmovl.psp2bdr(psp=[]) == tsmovl.psp2bdr([])
