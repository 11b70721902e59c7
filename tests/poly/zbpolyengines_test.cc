// zbpolyengines_test.cc: the behaviour every engine shares, written once and run over each
// engine's name through the polymorphic database.
#include "zbpolydb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using zbtest::TempDir;

// Creation is needed because each file engine starts from a path in a fresh directory where no
// database exists yet.
const uint32_t WRITE = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

// One engine and what it offers.
struct Engine {
  const char* name;   // a one-character name, or a file name inside a fresh directory
  uint32_t type;
  bool file;          // stores into a file or directory
  bool keyed;         // finds records by key (all but the text engine)
  bool ordered;       // walks in ascending key order
  bool backward;      // cursors move backward
  bool tran;          // transactions
};

// The flags choose the branches the tests take, so a new engine needs only a row whose flags match
// its behaviour. Types must be distinct because engine_name builds the test names from them, and a
// file name needs a dot because path_of cuts it there.
const Engine ENGINES[] = {
    {"-", BasicDB::DBTYPE_PROTO_UNORDERED, false, true, false, false, true},
    {"+", BasicDB::DBTYPE_PROTO_ORDERED, false, true, true, true, true},
    {":", BasicDB::DBTYPE_STASH, false, true, false, false, true},
    {"*", BasicDB::DBTYPE_CACHE, false, true, false, false, true},
    {"%", BasicDB::DBTYPE_CACHE_TREE, false, true, true, true, true},
    {"t.zbh", BasicDB::DBTYPE_HASH, true, true, false, false, true},
    {"t.zbt", BasicDB::DBTYPE_HASH_TREE, true, true, true, true, true},
    {"t.zbd", BasicDB::DBTYPE_DIR, true, true, false, false, true},
    {"t.zbf", BasicDB::DBTYPE_DIR_TREE, true, true, true, true, true},
    {"t.zbx", BasicDB::DBTYPE_TEXT, true, false, false, false, false},
};

// Every record a forward cursor walk finds.
std::map<std::string, std::string> records_of(BasicDB* db, std::vector<std::string>* order) {
  std::map<std::string, std::string> recs;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  std::string key, value;
  if (cur->jump()) {
    // The last argument moves the cursor on after each read, and the loop ends when a step has
    // passed the final record. If the jump fails, the map stays empty.
    while (cur->get(&key, &value, true)) {
      // The map holds one value per key, so a key met twice would show only in the order list.
      recs[key] = value;
      if (order) order->push_back(key);
    }
  }
  return recs;
}

// The values of a record map, as a set.
std::multiset<std::string> values_of(const std::map<std::string, std::string>& recs) {
  // A multiset keeps equal values apart: two records holding "x" count as two, where a set would
  // hide one of them.
  std::multiset<std::string> vals;
  for (const auto& rec : recs) vals.insert(rec.second);
  return vals;
}

// Opens a new database of the engine under test for each test and keeps model_ beside it as the
// expected content. Tests compare a cursor walk with the model, by whole records for keyed engines
// and by values alone for the text engine.
class PolyEngines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    name_ = path_of("t");
    ASSERT_TRUE(db_.open(name_, WRITE)) << db_.error().message();
    std::map<std::string, std::string> sm;
    ASSERT_TRUE(db_.status(&sm));
    // The status reports the type as decimal text, so this proves that the name selected the
    // intended engine and not another one.
    ASSERT_EQ(sm["type"], std::to_string(GetParam().type));
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp has failed, so a database that reports a negative count
    // is not closed, which would only add a second failure.
    if (db_.count() >= 0) {
      EXPECT_TRUE(db_.close());
    }
  }
  // The engine's name with a file name stem inside the test's directory.
  std::string path_of(const std::string& stem) {
    // Keeps the suffix from the table and swaps the stem: for "t.zbh", path_of("copy") gives
    // "copy.zbh" in the test's directory. Engines without a file get their plain name, whatever
    // the stem.
    std::string name = GetParam().name;
    if (!GetParam().file) return name;
    return dir_.file(stem + name.substr(name.find('.')));
  }
  // Stores k0 to k(num - 1) and mirrors each record in model_. A failed ASSERT leaves only this
  // helper, so the calling test carries on with a shorter model.
  void fill(int num) {
    for (int i = 0; i < num; i++) {
      ASSERT_TRUE(db_.set("k" + std::to_string(i), "v" + std::to_string(i)));
      model_["k" + std::to_string(i)] = "v" + std::to_string(i);
    }
  }

  // Declared before db_ so that it is destroyed after it: the database object goes first, then the
  // directory holding its files.
  TempDir dir_;
  std::string name_;
  PolyDB db_;
  // What the database should hold. Only fill updates it, so a test that stores or removes records
  // itself must change the model too if it compares them afterwards.
  std::map<std::string, std::string> model_;
};

TEST_P(PolyEngines, RecordOperationsReachTheEngine) {
  if (!GetParam().keyed) {
    // The text engine appends every value as a line and finds nothing by key.
    ASSERT_TRUE(db_.set("a", "one"));
    ASSERT_TRUE(db_.add("b", "two"));
    std::string value;
    EXPECT_FALSE(db_.get("a", &value));
    EXPECT_EQ(db_.error().code(), Error::EC_NO_RECORD);
    EXPECT_EQ(values_of(records_of(&db_, nullptr)), (std::multiset<std::string>{"one", "two"}));
    return;
  }
  ASSERT_TRUE(db_.set("a", "1"));
  EXPECT_FALSE(db_.add("a", "x"));
  EXPECT_EQ(db_.error().code(), Error::EC_RECORD_DUPLICATION);
  ASSERT_TRUE(db_.add("b", "2"));
  EXPECT_FALSE(db_.replace("c", "x"));
  EXPECT_EQ(db_.error().code(), Error::EC_NO_RECORD);
  ASSERT_TRUE(db_.replace("b", "22"));
  ASSERT_TRUE(db_.append("a", "11"));
  // The third argument is the starting value for a missing record: 10 + 5 = 15.
  EXPECT_EQ(db_.increment("n", 5, 10), 15);
  EXPECT_EQ(db_.increment_double("d", 1.5, 0), 1.5);
  ASSERT_TRUE(db_.cas("b", "22", "23"));
  // The previous call left "23", so the expected "22" no longer matches and "24" is not stored.
  EXPECT_FALSE(db_.cas("b", "22", "24"));
  // The records are a, b, n and d; the refused replace of c created nothing.
  EXPECT_EQ(db_.count(), 4);
  std::string value;
  ASSERT_TRUE(db_.get("a", &value));
  EXPECT_EQ(value, "111");
  // check returns the size of the value, and "23" has two bytes.
  EXPECT_EQ(db_.check("b"), 2);
  ASSERT_TRUE(db_.remove("a"));
  EXPECT_FALSE(db_.remove("a"));
  EXPECT_EQ(db_.error().code(), Error::EC_NO_RECORD);
  EXPECT_EQ(db_.set_bulk({{"x", "1"}, {"y", "2"}}), 2);
  std::map<std::string, std::string> got;
  EXPECT_EQ(db_.get_bulk({"x", "y", "z"}, &got), 2);
  EXPECT_EQ(db_.remove_bulk({"x", "z"}), 1);
  // b, n and d remain from before, plus y. The missing z counted neither in the bulk read nor in
  // the bulk removal.
  EXPECT_EQ(db_.count(), 4);
  EXPECT_GT(db_.size(), 0);
  ASSERT_TRUE(db_.clear());
  EXPECT_EQ(db_.count(), 0);
}

TEST_P(PolyEngines, CursorsWalkForwardAndBackWhereOffered) {
  fill(20);
  if (!GetParam().keyed) {
    EXPECT_EQ(values_of(records_of(&db_, nullptr)), values_of(model_));
    return;
  }
  std::vector<std::string> order;
  EXPECT_EQ(records_of(&db_, &order), model_);
  if (GetParam().ordered) {
    // Order here is by bytes, not by number: k1, k10, k11 and so on up to k19 come before k2.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  std::unique_ptr<PolyDB::Cursor> cur(db_.cursor());
  ASSERT_TRUE(cur->jump("k7"));
  std::string key, value;
  // Reading without the step argument leaves the cursor on k7, which the value change and the
  // removal below rely on.
  ASSERT_TRUE(cur->get(&key, &value));
  EXPECT_EQ(key + value, "k7v7");
  ASSERT_TRUE(cur->set_value_str("new"));
  ASSERT_TRUE(db_.get("k7", &value));
  EXPECT_EQ(value, "new");
  ASSERT_TRUE(cur->remove());
  EXPECT_EQ(db_.count(), 19);
  if (GetParam().backward) {
    std::vector<std::string> back;
    ASSERT_TRUE(cur->jump_back());
    while (cur->get_key(&key)) {
      back.push_back(key);
      if (!cur->step_back()) break;
    }
    // order was taken before the cursor removed k7, so that key must go before the two walks can
    // match.
    order.erase(std::find(order.begin(), order.end(), "k7"));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, order);
  } else {
    EXPECT_FALSE(cur->jump_back());
    EXPECT_EQ(db_.error().code(), Error::EC_NOT_IMPLEMENTED);
  }
}

TEST_P(PolyEngines, TransactionsCommitOrAbortWhereOffered) {
  if (!GetParam().tran) {
    EXPECT_FALSE(db_.begin_transaction());
    return;
  }
  fill(3);
  ASSERT_TRUE(db_.begin_transaction());
  // The try form fails at once when this thread already has a transaction open.
  EXPECT_FALSE(db_.begin_transaction_try());
  EXPECT_EQ(db_.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  ASSERT_TRUE(db_.set("k0", "changed"));
  ASSERT_TRUE(db_.remove("k1"));
  ASSERT_TRUE(db_.set("new", "x"));
  // false aborts, undoing an overwrite, a removal and an insertion together, so the untouched
  // model must match again.
  ASSERT_TRUE(db_.end_transaction(false));
  EXPECT_EQ(records_of(&db_, nullptr), model_);
  ASSERT_TRUE(db_.begin_transaction_try());
  ASSERT_TRUE(db_.set("k0", "changed"));
  ASSERT_TRUE(db_.end_transaction(true));
  model_["k0"] = "changed";
  EXPECT_EQ(records_of(&db_, nullptr), model_);
  EXPECT_FALSE(db_.end_transaction());
  EXPECT_STREQ(db_.error().message(), "not in transaction");
}

TEST_P(PolyEngines, SnapshotsCarryRecordsToAndFromAnotherEngine) {
  fill(30);
  // The explicit lengths keep the zero bytes; built from a plain C string, the key would end at
  // "bin".
  ASSERT_TRUE(db_.set(std::string("bin\0key", 7), std::string("\0\xff", 2)));
  model_[std::string("bin\0key", 7)] = std::string("\0\xff", 2);
  std::stringstream out;
  ASSERT_TRUE(db_.dump_snapshot(&out));
  PolyDB other;
  ASSERT_TRUE(other.open("+", WRITE));
  ASSERT_TRUE(other.load_snapshot(&out));
  if (GetParam().keyed) {
    EXPECT_EQ(records_of(&other, nullptr), model_);
  } else {
    // The text engine keeps only value lines, so the keys given to set cannot come back from its
    // snapshot.
    EXPECT_EQ(values_of(records_of(&other, nullptr)), values_of(model_));
  }
  // And back from the ordered prototype into a fresh database of this engine.
  ASSERT_TRUE(other.clear());
  ASSERT_TRUE(other.set("p", "q"));
  std::stringstream back;
  ASSERT_TRUE(other.dump_snapshot(&back));
  ASSERT_TRUE(db_.clear());
  ASSERT_TRUE(db_.load_snapshot(&back));
  std::map<std::string, std::string> recs = records_of(&db_, nullptr);
  if (GetParam().keyed) {
    EXPECT_EQ(recs, (std::map<std::string, std::string>{{"p", "q"}}));
  } else {
    EXPECT_EQ(values_of(recs), (std::multiset<std::string>{"q"}));
  }
  ASSERT_TRUE(other.close());
}

TEST_P(PolyEngines, CopyMakesADatabaseTheSameNameOpens) {
  if (!GetParam().file) {
    // The in-memory engines have no file to copy.
    EXPECT_FALSE(db_.copy(dir_.file("copy")));
    return;
  }
  fill(25);
  std::string dest = path_of("copy");
  ASSERT_TRUE(db_.copy(dest));
  // Read from the source instead of model_, so the comparison also holds for the text engine,
  // whose cursor keys are not the ones given to set.
  std::map<std::string, std::string> recs = records_of(&db_, nullptr);
  PolyDB copy;
  // Reader mode does not create anything, so a missing copy fails here instead of opening as an
  // empty database.
  ASSERT_TRUE(copy.open(dest, BasicDB::MODE_READER)) << copy.error().message();
  EXPECT_EQ(records_of(&copy, nullptr), recs);
  EXPECT_EQ(copy.count(), db_.count());
  ASSERT_TRUE(copy.close());
}

TEST_P(PolyEngines, IterationAndParallelScansVisitEveryRecord) {
  fill(40);
  class Counter : public DB::Visitor {
   public:
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      cnt.fetch_add(1);
      return NOP;
    }
    // Atomic because the parallel scan calls the visitor from several threads at once.
    std::atomic<int> cnt{0};
  };
  Counter seq;
  ASSERT_TRUE(db_.iterate(&seq, false));
  EXPECT_EQ(seq.cnt.load(), 40);
  Counter par;
  ASSERT_TRUE(db_.scan_parallel(&par, 4));
  EXPECT_EQ(par.cnt.load(), 40);
  ASSERT_TRUE(db_.synchronize(false));
  ASSERT_TRUE(db_.occupy(false));
}

TEST_P(PolyEngines, ThreadsOfARefusedParallelScanStopVisitingAndFailManyLocks) {
  // Each worker's checker refuses its (limit + 1)-th step: that worker must visit nothing more,
  // and the scan fails with the checker's error, whatever the number of workers.
  fill(400);
  const int64_t limit = 5;
  // Serves as checker and visitor at once, so steps and visits of the same thread meet in one
  // Worker entry, guarded by one mutex.
  class Watch : public BasicDB::ProgressChecker, public DB::Visitor {
   public:
    explicit Watch(int64_t limit) : limit_(limit) {}
    bool check(const char*, const char* message, int64_t, int64_t) override {
      if (std::string(message) != "processing") return true;
      std::lock_guard<std::mutex> lock(mutex_);
      Worker& w = workers_[std::this_thread::get_id()];
      // With a limit of 5, steps 1 to 5 pass and the sixth marks this worker as refused. Other
      // workers keep going until they reach their own limit.
      if (++w.steps <= limit_) return true;
      w.refused = true;
      return false;
    }
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      std::lock_guard<std::mutex> lock(mutex_);
      Worker& w = workers_[std::this_thread::get_id()];
      if (w.refused) late_++;
      w.visits++;
      return NOP;
    }
    int64_t late() const { return late_; }
    // Reads the map without the mutex, so call it only after the scan has returned.
    int64_t most_visits() const {
      int64_t most = 0;
      for (const auto& w : workers_) most = std::max(most, w.second.visits);
      return most;
    }

   private:
    struct Worker {
      int64_t steps = 0;
      int64_t visits = 0;
      bool refused = false;
    };
    const int64_t limit_;
    std::mutex mutex_;
    std::map<std::thread::id, Worker> workers_;
    int64_t late_ = 0;
  };
  for (size_t thnum : {1, 2, 4, 8}) {
    SCOPED_TRACE(thnum);
    // A new Watch per round, since steps and refusals left under a reused thread id would spoil
    // the next count.
    Watch watch(limit);
    EXPECT_FALSE(db_.scan_parallel(&watch, thnum, &watch));
    EXPECT_EQ(db_.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
    EXPECT_STREQ(db_.error().message(), "checker failed");
    EXPECT_EQ(watch.late(), 0);
    // One more than the limit, because a record may be visited before its step is reported: the
    // sixth visit can precede the refused sixth step.
    EXPECT_LE(watch.most_visits(), limit + 1);
  }
  // The database is still whole and scans again.
  if (GetParam().keyed) {
    EXPECT_EQ(db_.count(), 400);
  }
  // 1000 exceeds the 400 records, so even one worker doing the whole scan is never refused.
  Watch patient(1000);
  EXPECT_TRUE(db_.scan_parallel(&patient, 4, &patient));
  EXPECT_EQ(patient.late(), 0);
}

// gtest allows only letters, digits and underscores in these names, which rules out "-" or
// "t.zbh". The type in hexadecimal is used instead, so 16 would give "x10".
std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "x%02X", static_cast<unsigned>(info.param.type));
  return buf;
}

INSTANTIATE_TEST_SUITE_P(Names, PolyEngines, ::testing::ValuesIn(ENGINES), engine_name);

}  // namespace
}  // namespace zembra
