// zbprotodb_stress.cc: long runs of the prototype engines: many random operations with
// transactions against a model, and many threads on shared keys.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zbprotodb.h"
#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Model = std::map<std::string, std::string>;

// Copies the database into a model by a cursor walk. Each get reads and steps in one call, so the
// loop ends once the cursor has left the last record; an empty database gives an empty model.
Model records(BasicDB* db) {
  Model model;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  if (!cur->jump()) return model;
  std::string key, value;
  while (cur->get(&key, &value, true)) model[key] = value;
  return model;
}

template <class DBT>
class ProtoDBStress : public ::testing::Test {};

using Engines = ::testing::Types<ProtoUnorderedDB, ProtoOrderedDB>;
TYPED_TEST_SUITE(ProtoDBStress, Engines);

TYPED_TEST(ProtoDBStress, MillionOperationsWithTransactionsMatchAModel) {
  uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  TypeParam db;
  ASSERT_TRUE(db.open("s", BasicDB::MODE_WRITER));
  Model model, saved;
  bool tran = false;
  for (int64_t i = 1; i <= 1000000; i++) {
    std::string k = rnd.key(5000), v = rnd.value(rnd.uniform(64));
    switch (rnd.uniform(6)) {
      case 0:
      case 1:
        ASSERT_TRUE(db.set(k, v));
        model[k] = v;
        break;
      case 2:
        ASSERT_TRUE(db.append(k, v));
        model[k] += v;
        break;
      case 3:
        // Removing an absent key must fail, just as erase then returns 0.
        ASSERT_EQ(db.remove(k), model.erase(k) == 1);
        break;
      default: {
        std::string got;
        auto it = model.find(k);
        ASSERT_EQ(db.get(k, &got), it != model.end());
        if (it != model.end()) {
          ASSERT_EQ(got, it->second);
        }
      }
    }
    // Every 20000 operations a transaction begins or ends in turn. That makes 50 turns in the run,
    // hence 25 transactions, the last one ending at i = 1000000.
    if (i % 20000 == 0) {
      if (tran) {
        bool commit = rnd.uniform(2) == 0;
        ASSERT_TRUE(db.end_transaction(commit));
        // An abort must bring back the state copied right after the transaction began.
        if (!commit) model = saved;
        tran = false;
      } else {
        ASSERT_TRUE(db.begin_transaction());
        saved = model;
        tran = true;
      }
      ASSERT_EQ(records(&db), model);
    }
  }
}

TYPED_TEST(ProtoDBStress, ThreadsHammeringSharedCountersKeepThemExact) {
  TypeParam db;
  ASSERT_TRUE(db.open("s", BasicDB::MODE_WRITER));
  const int thnum = 32, ops = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&db, t] {
      zbtest::Rnd rnd(t);
      for (int i = 0; i < ops; i++) {
        std::string key = "c" + std::to_string(rnd.uniform(64));
        ASSERT_NE(db.increment(key, 1), INT64MIN);
        // Halves have an exact binary form, so the sum doesn't depend on the order in which the
        // threads add.
        ASSERT_FALSE(std::isnan(db.increment_double("d" + key, -0.5)));
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t sum = 0;
  double dsum = 0;
  for (int i = 0; i < 64; i++) {
    std::string key = "c" + std::to_string(i);
    // Adding 0 reads a counter. A key that gives INT64MIN or NaN is left out of the sum.
    int64_t num = db.increment(key, 0);
    if (num != INT64MIN) sum += num;
    double dnum = db.increment_double("d" + key, 0);
    if (!std::isnan(dnum)) dsum += dnum;
  }
  // The 32 threads add 50000 each, so the sums must be 1600000 and -800000; a lost update would
  // show as a smaller amount.
  EXPECT_EQ(sum, static_cast<int64_t>(thnum) * ops);
  EXPECT_EQ(dsum, -0.5 * thnum * ops);
}

}  // namespace
}  // namespace zembra
