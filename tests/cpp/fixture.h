// Test support shared by the unit tests: building train sets from time
// lists, collecting the sets a reporter delivers, and running a miner the
// way the module's entries do.
//
// Item k of a built set has the key "i<k>".  Collected sets name their items
// either by the reporter's identifiers (which the repository searches
// renumber) or by the index in the time lists, read back from the keys.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "engine/tesmira.h"
#include "report/report.h"
#include "trains/train.h"
#include "util/interrupt.h"

namespace fixture {

using namespace tsm;

using Times = std::vector<double>;
using DB = std::vector<Times>;

inline std::string item_key(int k) {
  std::string s = "i";  // appended: "i" + to_string trips a false -Wrestrict
  s += std::to_string(k);
  return s;
}

// Which slots stay empty, and how many items past the last train get a key
// but no train.
struct Shape {
  std::vector<int> absent;
  int extra_items = 0;
};

// Train set over the items "i0", "i1", ... in the order of db (times taken as
// given, unsorted ones included).  None when out of memory or when the set
// refuses a train.
inline TrainSet* make_set(const DB& db, const Shape& shape = {}) {
  TrainSet* ts = tns_create(nullptr);
  if (!ts) return nullptr;
  const int n = static_cast<int>(db.size()) + shape.extra_items;
  for (int k = 0; k < n; ++k)
    if (ib_add(ts->ib, item_key(k).c_str()) != k) {
      tns_delete(ts, 1);
      return nullptr;
    }
  for (int k = 0; k < static_cast<int>(db.size()); ++k) {
    if (std::find(shape.absent.begin(), shape.absent.end(), k) != shape.absent.end()) continue;
    const Times& t = db[static_cast<std::size_t>(k)];
    SpikeTrain* s = trn_create(k, t.empty() ? nullptr : t.data(), static_cast<int>(t.size()));
    if (!s || tns_add(ts, s) != 0) {
      trn_delete(s);
      tns_delete(ts, 1);
      return nullptr;
    }
  }
  return ts;
}

// One delivered set.  Equal when items and support agree; the tests that
// look at the weight read it directly.
struct Found {
  std::vector<int> items;  // ascending
  double supp;
  double wgt = 0;
  bool operator==(const Found& o) const { return items == o.items && supp == o.supp; }
  bool operator<(const Found& o) const {
    return items != o.items ? items < o.items : supp < o.supp;
  }
};

inline void PrintTo(const Found& f, std::ostream* os) {
  *os << "{";
  for (std::size_t i = 0; i < f.items.size(); ++i) *os << (i ? "," : "") << f.items[i];
  *os << "}:" << f.supp << " w=" << f.wgt;
}

// How a collected set names its items.
enum class Ids {
  reporter,  // the reporter's item identifiers
  database,  // the index in the time lists, read from the key "i<k>"
};

// Records every delivered set; optionally raises the interrupt flag at the
// n-th delivery.
struct Collector {
  std::vector<Found> sets;
  int abort_after = -1;
  Ids ids = Ids::reporter;

  void attach(ItemSetReporter* rep, Ids how) {
    ids = how;
    isr_setrepo(rep, deliver, this);
  }
  std::vector<Found> sorted() const {
    std::vector<Found> s = sets;
    std::sort(s.begin(), s.end());
    return s;
  }

 private:
  static void deliver(ItemSetReporter* rep, void* data) {
    auto* c = static_cast<Collector*>(data);
    Found f{{}, rep->supps[rep->cnt], rep->wgts[rep->cnt]};
    for (int i = 0; i < rep->cnt; ++i) {
      const int item = rep->items[i];
      f.items.push_back(c->ids == Ids::reporter
                            ? item
                            : std::atoi(static_cast<const char*>(ib_key(rep->base, item)) + 1));
    }
    std::sort(f.items.begin(), f.items.end());
    c->sets.push_back(f);
    if (static_cast<int>(c->sets.size()) == c->abort_after) sig_abort(-1);
  }
};

// A miner set up as the entries do it: create, hand over the data (sorted
// and, for the repository algorithms, renumbered), connect a reporter that
// collects by the reporter's identifiers.  Brute-force references read the
// miner's (renumbered) trains.
struct MinerRun : Collector {
  Miner* miner = nullptr;

  MinerRun(const DB& db, int target, int algo, unsigned mode, double width, double supp,
           int zmin = 1, int zmax = ISR_ZMAX, double mix = 0) {
    TrainSet* ts = make_set(db);
    EXPECT_NE(ts, nullptr);
    if (!ts) return;
    miner = tsm_create(target, zmin, zmax, algo, static_cast<int>(mode), width, supp, mix);
    EXPECT_NE(miner, nullptr);
    if (!miner) {
      tns_delete(ts, 1);
      return;
    }
    EXPECT_EQ(tsm_data(miner, ts, 0), 0);
    ItemSetReporter* rep = isr_createx(ts->ib, ts->cnt);
    EXPECT_NE(rep, nullptr);
    if (!rep) return;
    EXPECT_EQ(tsm_report(miner, rep), 0);
    attach(rep, Ids::reporter);
    EXPECT_EQ(isr_setup(rep), 0);
  }
  ~MinerRun() { tsm_delete(miner, 1); }
  MinerRun(const MinerRun&) = delete;
  MinerRun& operator=(const MinerRun&) = delete;

  int mine() { return tsm_mine(miner); }
  int wox(int measure, const double* params, double sim, double beg, double end) {
    return tsm_wox(miner, measure, params, sim, beg, end);
  }
  TrainSet* trains() const { return miner->trains; }
};

}  // namespace fixture
