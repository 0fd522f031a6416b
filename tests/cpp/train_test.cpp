// Spike trains and train sets: construction, slot management, sorting, range
// restriction, min/max caching, recoding, copies, and the interval and
// filtering operations of the searches.
#include "trains/train.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/ivlist.h"

#include "fixture.h"

using namespace tsm;

namespace {

using Times = std::vector<double>;
using Ivals = std::vector<std::pair<double, double>>;
constexpr double INF = TRN_INF;

Times times_of(const SpikeTrain* t) {
  EXPECT_EQ(t->times[t->cnt], INF) << "end marker of item " << t->item;
  return Times(t->times, t->times + t->cnt);
}

// A set over items "i0".."i<n-1>"; an entry that is not present leaves the
// slot empty.
struct SetSpec { bool present; Times times; };
TrainSet* make_set(const std::vector<SetSpec>& spec, int extra_items = 0) {
  fixture::DB db;
  fixture::Shape shape;
  shape.extra_items = extra_items;
  for (const SetSpec& s : spec) {
    if (!s.present) shape.absent.push_back(static_cast<int>(db.size()));
    db.push_back(s.times);
  }
  TrainSet* set = fixture::make_set(db, shape);
  EXPECT_NE(set, nullptr);
  return set;
}
TrainSet* make_dense(const std::vector<Times>& trains) {
  TrainSet* set = fixture::make_set(trains);
  EXPECT_NE(set, nullptr);
  return set;
}

std::vector<double> flat(const Ivals& iv) {
  std::vector<double> v;
  for (auto [lo, hi] : iv) { v.push_back(lo); v.push_back(hi); }
  v.push_back(INF);
  v.push_back(INF);
  return v;
}

TEST(Train, CreateAndCompareSizes) {
  const double src[] = {3, 1, 2};
  SpikeTrain* a = trn_create(4, src, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->item, 4);
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(times_of(a), (Times{3, 1, 2}));

  SpikeTrain* b = trn_create(1, nullptr, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cnt, 0);
  EXPECT_EQ(b->size, 5);
  EXPECT_EQ(b->times[0], INF);
  EXPECT_EQ(b->times[5], INF);
  SpikeTrain* e = trn_create(2, nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->times[0], INF);

  struct Case { const SpikeTrain* x; const SpikeTrain* y; int r; };
  const Case cases[] = {
      {a, e, 1}, {e, a, -1}, {a, a, 0}, {nullptr, e, -1}, {e, nullptr, 1}, {nullptr, nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(trn_cmpsz(c.x, c.y, nullptr), c.r);

  // Largest first; a missing train sorts behind a train without events.
  void* arr[] = {e, nullptr, a, b};
  ptr_qsort(arr, 4, -1, trn_cmpsz, nullptr);
  EXPECT_EQ(arr[0], a);
  EXPECT_EQ(arr[3], nullptr);
  EXPECT_EQ(static_cast<SpikeTrain*>(arr[1])->cnt, 0);
  EXPECT_EQ(static_cast<SpikeTrain*>(arr[2])->cnt, 0);
  trn_delete(a);
  trn_delete(b);
  trn_delete(e);
}

TEST(TrainSet, CreateOwnItemBase) {
  TrainSet* set = tns_create(nullptr);
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->ib, nullptr);
  EXPECT_EQ(set->ib->mode, 0);
  EXPECT_EQ(tns_cnt(set), 0);
  EXPECT_EQ(set->tmin, INF);
  EXPECT_EQ(set->tmax, -INF);
  tns_delete(set, 1);  // also deletes the item base (leak check)
}

TEST(TrainSet, AddFillsGapsAndRefusesOccupiedSlots) {
  TrainSet* set = make_dense(std::vector<Times>{});
  const double t3[] = {1, 2, 3}, t1[] = {7};
  ASSERT_EQ(tns_add(set, trn_create(0, t3, 3)), 0);
  EXPECT_EQ(set->size, 256);
  ASSERT_EQ(tns_add(set, trn_create(2, t1, 1)), 0);
  EXPECT_EQ(tns_cnt(set), 3);
  EXPECT_EQ(tns_train(set, 1), nullptr);

  SpikeTrain* dup = trn_create(2, t3, 3);
  EXPECT_EQ(tns_add(set, dup), -2);  // not taken over
  EXPECT_EQ(tns_train(set, 2)->cnt, 1);
  EXPECT_EQ(set->total, 4u);
  EXPECT_EQ(set->max, 3);
  trn_delete(dup);
  SpikeTrain* neg = trn_create(-1, nullptr, 0);
  EXPECT_EQ(tns_add(set, neg), -2);
  trn_delete(neg);

  // Adding resets the caches and discards the pool.
  EXPECT_EQ(tns_min(set, 0), 1);
  set->pool = static_cast<double*>(std::malloc(8 * sizeof(double)));
  const double t4[] = {0, 9, 9, 9};
  ASSERT_EQ(tns_add(set, trn_create(1, t4, 4)), 0);
  EXPECT_EQ(tns_cnt(set), 3);
  EXPECT_EQ(set->max, 4);
  EXPECT_EQ(set->total, 8u);
  EXPECT_EQ(set->tmin, INF);
  EXPECT_EQ(set->tmax, -INF);
  EXPECT_EQ(set->pool, nullptr);

  // Slot array growth: 256 while small, then by half, or straight to k + 1.
  struct Step { int item; int size; int cnt; };
  const Step steps[] = {{256, 512, 257}, {600, 768, 601}, {700, 768, 701}, {5000, 5001, 5001}};
  for (const auto& s : steps) {
    ASSERT_EQ(tns_add(set, trn_create(s.item, nullptr, 0)), 0);
    EXPECT_EQ(set->size, s.size) << s.item;
    EXPECT_EQ(tns_cnt(set), s.cnt) << s.item;
    EXPECT_EQ(tns_train(set, s.item - 1), nullptr) << s.item;
  }
  tns_delete(set, 1);
}

TEST(TrainSet, SortSkipsEmptySlots) {
  TrainSet* set = make_set({{true, {3, 1, 2, 1}}, {false, {}}, {true, {5, -4}}});
  tns_sort(set, 1);
  EXPECT_EQ(times_of(tns_train(set, 0)), (Times{1, 1, 2, 3}));
  EXPECT_EQ(times_of(tns_train(set, 2)), (Times{-4, 5}));
  tns_sort(set, -1);
  EXPECT_EQ(times_of(tns_train(set, 0)), (Times{3, 2, 1, 1}));
  tns_delete(set, 1);
}

// The faster sort must hand the search the very times the specified sort
// does: random trains with many ties and lengths around the recursion
// cut-offs, an empty slot, and an empty train.
TEST(TrainSet, FastSortGivesTheSortsSequence) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<SetSpec> spec;
    for (int k = 0; k < 6; ++k) {
      Times t(rng() % 300);
      const double grid = (rng() % 2) ? 0.25 : 1e-3;  // coarse grids give ties
      for (double& x : t) x = grid * static_cast<double>(rng() % 400) - 20.0;
      spec.push_back({k != 3, t});
    }
    TrainSet* a = make_set(spec);
    TrainSet* b = make_set(spec);
    tns_sort(a, 1);
    tns_sort_fast(b);
    for (int k = 0; k < 6; ++k) {
      if (k == 3) { EXPECT_EQ(tns_train(b, k), nullptr); continue; }
      EXPECT_EQ(times_of(tns_train(a, k)), times_of(tns_train(b, k))) << round << " " << k;
    }
    tns_delete(a, 1);
    tns_delete(b, 1);
  }
}

TEST(TrainSet, FilterKeepsInclusiveRange) {
  TrainSet* set = make_set({{true, {0.5, 1.0, 1.5, 2.0, 2.5}},
                            {false, {}},
                            {true, {3}},
                            {true, {2.0, 0.99, 1.0, 2.01}}});  // unsorted: order kept
  EXPECT_EQ(tns_max(set, 0), 3);
  tns_filter(set, 1, 2);
  EXPECT_EQ(times_of(tns_train(set, 0)), (Times{1.0, 1.5, 2.0}));
  EXPECT_EQ(times_of(tns_train(set, 2)), Times{});
  EXPECT_EQ(times_of(tns_train(set, 3)), (Times{2.0, 1.0}));
  EXPECT_EQ(set->total, 5u);
  EXPECT_EQ(set->max, 5);  // not lowered
  EXPECT_EQ(set->tmax, -INF);
  EXPECT_EQ(tns_max(set, 0), 2);
  tns_delete(set, 1);
}

TEST(TrainSet, MinMaxScanAllTimesAndCache) {
  TrainSet* set = make_set({{true, {5, -1, 3}}, {false, {}}, {true, {10, 2}}});
  EXPECT_EQ(tns_min(set, 0), -1);
  EXPECT_EQ(tns_max(set, 0), 10);
  // A finite cache is returned with flag 0 even though times changed behind it.
  tns_train(set, 0)->times[0] = -100;
  tns_train(set, 2)->times[0] = 100;
  EXPECT_EQ(tns_min(set, 0), -1);
  EXPECT_EQ(tns_max(set, 0), 10);
  EXPECT_EQ(tns_min(set, 1), -100);
  EXPECT_EQ(tns_max(set, 1), 100);
  // An unset cache (+inf / -inf) is recomputed with flag 0.
  tns_train(set, 0)->times[1] = -200;
  set->tmin = INF;
  EXPECT_EQ(tns_min(set, 0), -200);
  tns_delete(set, 1);

  // No events: +inf / -inf, which do not count as cached values.
  TrainSet* empty = make_set({{true, {}}, {true, {}}});
  EXPECT_EQ(tns_min(empty, 0), INF);
  EXPECT_EQ(tns_max(empty, 0), -INF);
  SpikeTrain* t = tns_train(empty, 1);
  std::free(t);
  const double one[] = {4};
  empty->trains[1] = trn_create(1, one, 1);
  EXPECT_EQ(tns_min(empty, 0), 4);
  EXPECT_EQ(tns_max(empty, 0), 4);
  tns_delete(empty, 1);
}

TEST(TrainSet, NonFiniteTimesAreNotTimes) {
  // +inf inside an unsorted train is not a time for tns_max, and range
  // restriction drops +inf and NaN even with unbounded limits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TrainSet* set = make_set({{true, {INF, 3, nan, 1}}});
  EXPECT_EQ(tns_max(set, 1), 3);
  EXPECT_EQ(tns_min(set, 1), 1);
  tns_filter(set, -INF, INF);
  EXPECT_EQ(times_of(tns_train(set, 0)), (Times{3, 1}));
  EXPECT_EQ(set->total, 2u);
  tns_delete(set, 1);
}

struct IsectCase {
  const char* name;
  Ivals src;
  Times times;
  double w;
  Ivals dst;
  int count;
};

TEST(TrainIsect, Cases) {
  const IsectCase cases[] = {
      {"example", {{0, 10}}, {1, 2, 8}, 1, {{0, 3}, {7, 9}}, 3},
      {"outside", {{0, 10}}, {11, 12}, 1, {}, 0},
      {"empty source", {}, {1, 2}, 1, {}, 0},
      {"empty train", {{0, 10}}, {}, 1, {}, 0},
      {"clipped to source", {{0, 1}, {5, 6}}, {0.5, 5.5}, 2, {{0, 1}, {5, 6}}, 2},
      {"touching pieces merge", {{0, 10}}, {1, 3}, 1, {{0, 4}}, 2},
      {"bounds inclusive", {{1, 2}, {4, 5}}, {1, 2, 3, 4, 5, 6}, 0, {{1, 1}, {2, 2}, {4, 4}, {5, 5}}, 4},
      {"gap events skipped", {{0, 1}, {4, 5}}, {0.5, 2, 3, 4.5}, 0.25, {{0.25, 0.75}, {4.25, 4.75}}, 2},
      {"ends early", {{0, 1}}, {0.5, 2, 3}, 1, {{0, 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> src = flat(c.src);
    SpikeTrain* t = trn_create(0, c.times.data(), static_cast<int>(c.times.size()));
    std::vector<double> dst(2 * (c.times.size() + 1), -7);
    int n = trn_isect(dst.data(), src.data(), t, c.w);
    EXPECT_EQ(n, c.count);
    Ivals got;
    std::size_t i = 0;
    for (; dst[i] != INF; i += 2) got.emplace_back(dst[i], dst[i + 1]);
    EXPECT_EQ(dst[i + 1], INF);
    EXPECT_EQ(got, c.dst);
    trn_delete(t);
  }
}

// Reference: per event inside a source interval, the piece of that interval
// within distance w; pieces sorted and merged where they touch or overlap.
std::pair<Ivals, int> isect_reference(const Ivals& src, const Times& times, double w) {
  Ivals pieces;
  int count = 0;
  for (double t : times) {
    for (auto [lo, hi] : src) {
      if (lo <= t && t <= hi) {
        pieces.emplace_back(std::max(lo, t - w), std::min(hi, t + w));
        ++count;
        break;
      }
    }
  }
  std::sort(pieces.begin(), pieces.end());
  Ivals out;
  for (auto p : pieces) {
    if (!out.empty() && out.back().second >= p.first) out.back().second = std::max(out.back().second, p.second);
    else out.push_back(p);
  }
  return {out, count};
}

TEST(TrainIsect, MatchesReferenceOnRandomData) {
  std::mt19937 gen(2024);
  for (int round = 0; round < 2000; ++round) {
    // Values on a 0.5 grid so that events hit interval bounds and pieces touch.
    std::uniform_int_distribution<int> step(0, 6), len(0, 8), nt(0, 12), pos(0, 80);
    Ivals src;
    double x = 0.5 * step(gen);
    for (int i = 0, n = nt(gen) / 2; i < n; ++i) {
      double lo = x, hi = lo + 0.5 * len(gen);
      src.emplace_back(lo, hi);
      x = hi + 0.5 * (1 + step(gen));
    }
    Times times;
    for (int i = 0, n = nt(gen); i < n; ++i) times.push_back(0.5 * pos(gen));
    std::sort(times.begin(), times.end());
    const double ws[] = {0, 0.5, 1, 2.5};
    double w = ws[round % 4];

    auto [expect, count] = isect_reference(src, times, w);
    std::vector<double> s = flat(src);
    SpikeTrain* t = trn_create(3, times.data(), static_cast<int>(times.size()));
    std::vector<double> dst(2 * (static_cast<std::size_t>(count) + 1));  // exact room
    ASSERT_EQ(trn_isect(dst.data(), s.data(), t, w), count) << "round " << round;
    Ivals got;
    for (std::size_t i = 0; dst[i] != INF; i += 2) got.emplace_back(dst[i], dst[i + 1]);
    ASSERT_EQ(got, expect) << "round " << round;
    trn_delete(t);
  }
}

// Source trains for the filtering tests: a missing one included.
struct FilterFixture {
  std::vector<SpikeTrain*> trains;
  FilterFixture() {
    const Times a = {1, 2, 3, 8}, b = {5}, d = {0.5, 2, 9};
    trains = {trn_create(0, a.data(), 4), trn_create(1, b.data(), 1), nullptr,
              trn_create(3, d.data(), 3)};
  }
  ~FilterFixture() {
    for (auto* t : trains) trn_delete(t);
  }
  std::size_t block_bytes() const {
    std::size_t n = 0;
    for (auto* t : trains)
      if (t) n += trn_bytes(static_cast<std::size_t>(t->cnt));
    return n;
  }
};

TEST(TrainFilter, FilterAndReduce) {
  FilterFixture f;
  const std::vector<double> iv = flat({{1, 2}, {8, 9}});
  const int n = static_cast<int>(f.trains.size());
  std::vector<unsigned char> block(f.block_bytes());  // exact room for all trains
  std::vector<SpikeTrain*> dst(4, nullptr);

  {  // min 0: every present train is written, back to back
    unsigned char* mem = block.data();
    ASSERT_EQ(tna_filter(dst.data(), f.trains.data(), n, iv.data(), &mem, 0), 3);
    EXPECT_EQ(mem, block.data() + trn_bytes(3) + trn_bytes(0) + trn_bytes(2));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(dst[0]), block.data());
    EXPECT_EQ(reinterpret_cast<unsigned char*>(dst[1]), block.data() + trn_bytes(3));
    EXPECT_EQ(dst[0]->item, 0);
    EXPECT_EQ(times_of(dst[0]), (Times{1, 2, 8}));
    EXPECT_EQ(dst[1]->item, 1);
    EXPECT_EQ(times_of(dst[1]), Times{});
    EXPECT_EQ(dst[2]->item, 3);
    EXPECT_EQ(times_of(dst[2]), (Times{2, 9}));
  }
  {  // min 1: the second train has no event left, so the whole call fails
    unsigned char* mem = block.data();
    EXPECT_EQ(tna_filter(dst.data(), f.trains.data(), n, iv.data(), &mem, 1), -1);
    EXPECT_EQ(mem, block.data());
  }
  {  // reduce with min 1 drops that train and reuses its memory
    unsigned char* mem = block.data();
    ASSERT_EQ(tna_reduce(dst.data(), f.trains.data(), n, iv.data(), &mem, 1), 2);
    EXPECT_EQ(mem, block.data() + trn_bytes(3) + trn_bytes(2));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(dst[1]), block.data() + trn_bytes(3));
    EXPECT_EQ(dst[1]->item, 3);
    EXPECT_EQ(times_of(dst[1]), (Times{2, 9}));
  }
  {  // the minimum is compared as a double
    unsigned char* mem = block.data();
    ASSERT_EQ(tna_reduce(dst.data(), f.trains.data(), n, iv.data(), &mem, 2.5), 1);
    EXPECT_EQ(dst[0]->item, 0);
    EXPECT_EQ(mem, block.data() + trn_bytes(3));
  }
  {  // an empty interval list leaves no events; n = 0 writes nothing
    const std::vector<double> none = flat({});
    unsigned char* mem = block.data();
    ASSERT_EQ(tna_filter(dst.data(), f.trains.data(), n, none.data(), &mem, 0), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dst[i]->cnt, 0);
    mem = block.data();
    EXPECT_EQ(tna_filter(dst.data(), f.trains.data(), 0, iv.data(), &mem, 5), 0);
    EXPECT_EQ(tna_reduce(dst.data(), f.trains.data(), 0, iv.data(), &mem, 5), 0);
    EXPECT_EQ(mem, block.data());
  }
}

TEST(TrainFilter, ReduceTwiceChainsBlocks) {
  // Output of one reduction feeds the next, in place in the pointer array.
  FilterFixture f;
  std::vector<unsigned char> block(2 * f.block_bytes());
  std::vector<SpikeTrain*> arr(f.trains);
  unsigned char* mem = block.data();
  const std::vector<double> iv1 = flat({{0, 3}}), iv2 = flat({{1.5, 2.5}});
  int n = tna_reduce(arr.data(), arr.data(), 4, iv1.data(), &mem, 1);
  ASSERT_EQ(n, 2);  // items 0 (1, 2, 3) and 3 (0.5, 2)
  n = tna_reduce(arr.data(), arr.data(), n, iv2.data(), &mem, 1);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(times_of(arr[0]), (Times{2}));
  EXPECT_EQ(times_of(arr[1]), (Times{2}));
  EXPECT_EQ(arr[1]->item, 3);
}

// Checks that after recoding slot k holds a train of item k whose key and
// size are as expected.
void expect_slots(const TrainSet* set, const std::vector<std::string>& keys, const std::vector<int>& sizes) {
  ASSERT_EQ(tns_cnt(set), static_cast<int>(keys.size()));
  for (int k = 0; k < tns_cnt(set); ++k) {
    const SpikeTrain* t = tns_train(set, k);
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(t->item, k);
    EXPECT_EQ(t->cnt, sizes[k]) << k;
    EXPECT_EQ(static_cast<const char*>(ib_key(set->ib, k)), keys[k]) << k;
    EXPECT_EQ(ib_item(set->ib, k)->frq, sizes[k]);
    EXPECT_EQ(ib_item(set->ib, k)->xfq, sizes[k]);
  }
}

TEST(TrainSet, RecodeBySize) {
  struct Case { int dir; std::vector<std::string> keys; std::vector<int> sizes; };
  const Case cases[] = {
      {-1, {"i1", "i3", "i0", "i4", "i2"}, {5, 4, 2, 1, 0}},
      {1, {"i2", "i4", "i0", "i3", "i1"}, {0, 1, 2, 4, 5}},
      {0, {"i0", "i1", "i2", "i3", "i4"}, {2, 5, 0, 4, 1}},
      {-2, {"i1", "i3", "i0", "i4", "i2"}, {5, 4, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    TrainSet* set = make_dense(std::vector<Times>{{1, 2}, {1, 2, 3, 4, 5}, {}, {6, 7, 8, 9}, {0}});
    std::vector<SpikeTrain*> before(set->trains, set->trains + 5);
    double tmin = tns_min(set, 0);
    ASSERT_EQ(tns_recode(set, c.dir), 0);
    expect_slots(set, c.keys, c.sizes);
    for (int k = 0; k < 5; ++k) {  // trains moved, not copied
      int now = std::stoi(std::string(static_cast<const char*>(ib_key(set->ib, k))).substr(1));
      EXPECT_EQ(tns_train(set, k), before[now]);
    }
    EXPECT_EQ(set->max, 5);
    EXPECT_EQ(set->total, 12u);
    EXPECT_EQ(set->tmin, tmin);
    tns_delete(set, 1);
  }
}

TEST(TrainSet, RecodeWithItemsWithoutTrains) {
  // Slot 1 is empty and item i4 has no slot at all.  Ascending orders keep the
  // train-less items (frequency +inf, behind all others); the other
  // directions remove them from the item base.  Either way the trains end up
  // in slots 0 .. 2 without gaps.
  const std::vector<SetSpec> spec = {{true, {1}}, {false, {}}, {true, {1, 2, 3}}, {true, {1, 2}}};
  struct Case { int dir; int items; std::vector<std::string> keys; std::vector<int> sizes; };
  const Case cases[] = {
      {-1, 3, {"i2", "i3", "i0"}, {3, 2, 1}},
      {-2, 3, {"i2", "i3", "i0"}, {3, 2, 1}},
      {0, 3, {"i0", "i2", "i3"}, {1, 3, 2}},
      {1, 5, {"i0", "i3", "i2"}, {1, 2, 3}},
      {2, 5, {"i0", "i3", "i2"}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    TrainSet* set = make_set(spec, 1);
    ASSERT_EQ(tns_recode(set, c.dir), 0);
    EXPECT_EQ(ib_cnt(set->ib), c.items);
    expect_slots(set, c.keys, c.sizes);
    for (int k = 3; k < c.items; ++k) EXPECT_EQ(ib_item(set->ib, k)->frq, INF);
    EXPECT_EQ(set->total, 6u);
    tns_delete(set, 1);
  }
  {  // a train whose item is not in the item base: refused, nothing changed
    TrainSet* set = make_dense(std::vector<Times>{{1}, {1, 2}});
    ASSERT_EQ(tns_add(set, trn_create(2, nullptr, 0)), 0);
    EXPECT_EQ(tns_recode(set, -1), -1);
    EXPECT_EQ(tns_train(set, 1)->cnt, 2);
    EXPECT_EQ(tns_train(set, 1)->item, 1);
    EXPECT_EQ(ib_item(set->ib, 1)->frq, 0);
    tns_delete(set, 1);
  }
}

TEST(TrainSet, CloneAndSkeleton) {
  TrainSet* set = make_set({{true, {3, 1, 2}}, {false, {}}, {true, {}}, {true, {7}}});
  tns_min(set, 0);
  tns_max(set, 0);
  set->pool = static_cast<double*>(std::malloc(4 * sizeof(double)));

  TrainSet* full = tns_clone(set);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->ib, set->ib);
  EXPECT_EQ(full->pool, nullptr);
  EXPECT_EQ(full->cursors, nullptr);
  EXPECT_EQ(full->cnt, 4);
  EXPECT_EQ(full->max, 3);
  EXPECT_EQ(full->total, 4u);
  EXPECT_EQ(full->tmin, 1);
  EXPECT_EQ(full->tmax, 7);
  EXPECT_EQ(tns_train(full, 1), nullptr);
  for (int k : {0, 2, 3}) {
    EXPECT_NE(tns_train(full, k), tns_train(set, k));
    EXPECT_EQ(tns_train(full, k)->item, k);
    EXPECT_EQ(times_of(tns_train(full, k)), times_of(tns_train(set, k)));
  }
  tns_train(full, 0)->times[0] = 99;
  EXPECT_EQ(tns_train(set, 0)->times[0], 3);

  TrainSet* skel = clone(set);
  ASSERT_NE(skel, nullptr);
  EXPECT_EQ(skel->ib, set->ib);
  EXPECT_EQ(skel->cnt, 4);
  EXPECT_EQ(skel->size, 4);
  EXPECT_EQ(skel->max, 3);
  EXPECT_EQ(skel->total, 4u);
  EXPECT_EQ(skel->pool, nullptr);
  EXPECT_EQ(tns_train(skel, 1), nullptr);
  for (int k : {0, 2, 3}) {
    const SpikeTrain* t = tns_train(skel, k);
    EXPECT_EQ(t->item, k);
    EXPECT_EQ(t->cnt, 0);
    EXPECT_EQ(t->size, tns_train(set, k)->cnt);
    EXPECT_EQ(t->times[0], INF);
    EXPECT_EQ(t->times[t->size], INF);
  }
  // The copy is a normal set: it grows on demand.
  ASSERT_EQ(tns_add(skel, trn_create(6, nullptr, 0)), 0);
  EXPECT_EQ(tns_cnt(skel), 7);

  tns_delete(full, 0);
  tns_delete(skel, 0);
  tns_delete(set, 1);  // the shared item base goes last (leak check)
}

}  // namespace
