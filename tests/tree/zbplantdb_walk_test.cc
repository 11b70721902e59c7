// zbplantdb_walk_test.cc: the B+ tree's visits of many records: accept_bulk, iterate with its
// progress reports and triggers, and scan_parallel over the base engine's workers.
#include "zbplantdb.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zbplantdb_check.h"
#include "zbtest.h"
#include "zbutil.h"

namespace {

using namespace zbtreecheck;
using zembra::DB;

// A visitor made of two functions; a missing one answers NOP. Safe to call from threads.
class FnVisitor : public DB::Visitor {
 public:
  using Full = std::function<const char*(const std::string&, const std::string&, size_t*)>;
  using Empty = std::function<const char*(const std::string&, size_t*)>;
  // Either function may be left out. The counters work in both cases, so a visitor without
  // functions serves as a plain counter of visits.
  explicit FnVisitor(Full full = nullptr, Empty empty = nullptr) : full_(full), empty_(empty) {}
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override {
    fulls++;
    // The function gets copies of key and value that die when this call returns, so the pointer it
    // returns must refer to something longer-lived, such as a literal or a static buffer.
    return full_ ? full_(std::string(kbuf, ksiz), std::string(vbuf, vsiz), sp) : NOP;
  }
  const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
    empties++;
    return empty_ ? empty_(std::string(kbuf, ksiz), sp) : NOP;
  }
  void visit_before() override { befores++; }
  void visit_after() override { afters++; }
  // Atomic because the workers of a parallel scan call the same visitor at the same time.
  std::atomic<int> fulls{0}, empties{0}, befores{0}, afters{0};

 private:
  Full full_;
  Empty empty_;
};

// Every checker call as "name/message/current/total"; refuses the given call number.
class Recorder : public BasicDB::ProgressChecker {
 public:
  // The number counts from 1. The default of -1 never equals the size of the list, so nothing is
  // refused.
  explicit Recorder(int refuse_at = -1) : refuse_at_(refuse_at) {}
  bool check(const char* name, const char* message, int64_t curcnt, int64_t allcnt) override {
    // The same lock covers the push and the reading of the size, so calls from several workers
    // each get their own number and exactly one can be the refused one.
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(std::string(name) + "/" + message + "/" + std::to_string(curcnt) + "/" +
                    std::to_string(allcnt));
    // Only the call with that number is refused; later ones, such as the report of the ending, are
    // accepted again.
    return static_cast<int>(calls.size()) != refuse_at_;
  }
  std::vector<std::string> calls;

 private:
  std::mutex mutex_;
  int refuse_at_;
};

struct Triggers : public BasicDB::MetaTrigger {
  void trigger(Kind kind, const char* message) override {
    seen.push_back(std::to_string(kind) + ":" + message);
  }
  std::vector<std::string> seen;
};

template <class TREE>
class PlantWalkTest : public ::testing::Test {
 protected:
  void open_small(uint32_t mode = WRITER) {
    ASSERT_TRUE(db_.tune_meta_trigger(&triggers_));
    ASSERT_TRUE(db_.tune_page(256));
    ASSERT_TRUE(db_.tune_page_cache(4096));
    ASSERT_TRUE(db_.open(tree_path<TREE>(dir_), mode));
  }
  // Writes n records and returns them as the expected contents. It uses EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  Model fill(int n) {
    Model model;
    for (int i = 0; i < n; i++) {
      // Length and letter vary separately: record 33 gets two letters 'h', from 33 % 31 = 2 and 33
      // % 26 = 7. A value stored under a wrong key is thus likely to be noticed.
      model[key_of(i)] = std::string(i % 31, 'a' + i % 26);
      EXPECT_TRUE(db_.set(key_of(i), model[key_of(i)]));
    }
    return model;
  }
  // The order matters at the end of a test: the tree is destroyed first, while the trigger and the
  // directory are still there.
  zbtest::TempDir dir_;
  Triggers triggers_;
  TREE db_;
};

using TreeTypes = ::testing::Types<CacheTree, HashTree, DirTree>;
TYPED_TEST_SUITE(PlantWalkTest, TreeTypes);

TYPED_TEST(PlantWalkTest, AcceptBulkVisitsKeysInTheGivenOrder) {
  this->open_small();
  Model model = this->fill(200);
  std::vector<std::string> order;
  FnVisitor vis(
      [&](const std::string& k, const std::string&, size_t* sp) {
        order.push_back(k);
        *sp = 4;
        return "bulk";
      },
      [&](const std::string& k, size_t* sp) {
        order.push_back(k);
        *sp = 3;
        return "new";
      });
  // The keys are unsorted, one is missing from the tree and one comes twice, so sorting or merging
  // them would change the recorded order.
  const std::vector<std::string> keys = {key_of(150), key_of(3), "zz", key_of(150), key_of(77)};
  ASSERT_TRUE(this->db_.accept_bulk(keys, &vis));
  EXPECT_EQ(order, keys);
  // One call for the whole bulk, not one for each key.
  EXPECT_EQ(vis.befores.load(), 1);
  EXPECT_EQ(vis.afters.load(), 1);
  model[key_of(150)] = model[key_of(3)] = model[key_of(77)] = "bulk";
  model["zz"] = "new";
  EXPECT_EQ(checked_records(&this->db_), model);
  // Removal of many keys in one call unlinks leaves on the way.
  std::vector<std::string> all;
  for (int i = 0; i < 150; i++) all.push_back(key_of(i));
  // Keys 0 to 149 all exist, so each one counts. Keys 150 to 199 and "zz" stay, 51 records in all.
  EXPECT_EQ(this->db_.remove_bulk(all), 150);
  for (int i = 0; i < 150; i++) model.erase(key_of(i));
  EXPECT_EQ(checked_records(&this->db_), model);
}

TYPED_TEST(PlantWalkTest, IterateReportsProgressInOrderAndFiresItsTrigger) {
  this->open_small();
  Model model = this->fill(40);
  Recorder rec;
  FnVisitor vis;
  ASSERT_TRUE(this->db_.iterate(&vis, false, &rec));
  // One report of the beginning, 40 of the processing and one of the ending. As an ASSERT it also
  // protects the indexing below.
  ASSERT_EQ(rec.calls.size(), 42u);
  EXPECT_EQ(rec.calls.front(), "iterate/beginning/0/40");
  // Entry 0 is the beginning, so the entry at index i is the report of record i, counted from 1.
  for (int i = 1; i <= 40; i++) EXPECT_EQ(rec.calls[i], "iterate/processing/" + std::to_string(i) + "/40");
  EXPECT_EQ(rec.calls.back(), "iterate/ending/-1/40");
  EXPECT_EQ(vis.fulls.load(), 40);
  EXPECT_EQ(this->triggers_.seen.back(), "3:iterate");
  // A refusal while processing ends the walk, still reports the ending and fires the trigger.
  Recorder refuse(6);
  // Call 6 is the beginning plus the fifth processing report. The report follows the visit, so
  // five records have been seen when the walk stops.
  FnVisitor vis2;
  this->triggers_.seen.clear();
  EXPECT_FALSE(this->db_.iterate(&vis2, false, &refuse));
  expect_error(&this->db_, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  EXPECT_EQ(vis2.fulls.load(), 5);
  EXPECT_EQ(refuse.calls.back(), "iterate/ending/-1/40");
  // The visitor is told of the end even when the walk fails, so one that holds something from
  // visit_before can let it go.
  EXPECT_EQ(vis2.afters.load(), 1);
  EXPECT_EQ(this->triggers_.seen, std::vector<std::string>{"3:iterate"});
  // A refusal at the beginning visits nothing and fires nothing.
  Recorder first(1);
  FnVisitor vis3;
  this->triggers_.seen.clear();
  EXPECT_FALSE(this->db_.iterate(&vis3, false, &first));
  EXPECT_EQ(vis3.fulls.load(), 0);
  // Although no record was visited, the closing call still has to come.
  EXPECT_EQ(vis3.afters.load(), 1);
  EXPECT_TRUE(this->triggers_.seen.empty());
  EXPECT_EQ(checked_records(&this->db_), model);
}

TYPED_TEST(PlantWalkTest, IterateThatGrowsOrRemovesEveryRecordVisitsEachOnce) {
  this->open_small();
  Model model = this->fill(300);
  std::map<std::string, int> seen;
  FnVisitor grow([&](const std::string& k, const std::string& v, size_t* sp) {
    seen[k]++;
    // The tree reads the returned bytes after the lambda has ended, so the buffer must outlive the
    // call; a local string would be gone by then.
    static thread_local std::string out;
    out = v + std::string(60, 'g');
    *sp = out.size();
    return out.c_str();
  });
  const int64_t leaves = status_number(&this->db_, "lcnt");
  // The walk splits the leaves it is walking over. Records that move to a new leaf must be neither
  // skipped nor met again.
  ASSERT_TRUE(this->db_.iterate(&grow, true));
  EXPECT_GT(status_number(&this->db_, "lcnt"), leaves);  // the walk split leaves
  // The size shows that no record was skipped, and the counts below show that none was visited
  // twice. A second visit would also have added another 60 letters to the value.
  EXPECT_EQ(seen.size(), 300u);
  for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
  for (auto& rec : model) rec.second += std::string(60, 'g');
  EXPECT_EQ(checked_records(&this->db_), model);
  Recorder rec;
  FnVisitor remove([](const std::string&, const std::string&, size_t*) { return DB::Visitor::REMOVE; });
  ASSERT_TRUE(this->db_.iterate(&remove, true, &rec));
  EXPECT_EQ(remove.fulls.load(), 300);
  // Index 300 is the last processing report. Its total is still 300 although the records are
  // vanishing, so the total is fixed when the walk begins.
  EXPECT_EQ(rec.calls[300], "iterate/processing/300/300");
  EXPECT_EQ(this->db_.count(), 0);
  const std::vector<int64_t> shape = shape_of(&this->db_);
  // Root, first leaf and last leaf have the same number, so the tree has shrunk to a single node.
  EXPECT_EQ(shape[0], shape[1]);  // one empty root leaf
  EXPECT_EQ(shape[1], shape[2]);
  EXPECT_EQ(status_number(&this->db_, "tree_level"), 1);
  EXPECT_TRUE(checked_records(&this->db_).empty());
}

TYPED_TEST(PlantWalkTest, WalksRefuseClosedAndReaderTrees) {
  FnVisitor vis;
  EXPECT_FALSE(this->db_.iterate(&vis, false));
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(this->db_.scan_parallel(&vis, 2));
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(this->db_.accept_bulk({"a"}, &vis));
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  // The refusals come before the visitor is touched, so visit_before has not run even once.
  EXPECT_EQ(vis.befores.load(), 0);
  this->open_small();
  this->fill(10);
  ASSERT_TRUE(this->db_.close());
  if (std::is_same<TypeParam, CacheTree>::value) return;
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), BasicDB::MODE_READER));
  // Only the writable form is refused on a reader; the same walk with false is accepted further
  // down.
  EXPECT_FALSE(this->db_.iterate(&vis, true));
  expect_error(&this->db_, Error::EC_NO_PERMISSION, "permission denied");
  EXPECT_FALSE(this->db_.accept_bulk({"a"}, &vis, true));
  expect_error(&this->db_, Error::EC_NO_PERMISSION, "permission denied");
  EXPECT_EQ(vis.befores.load(), 0);
  ASSERT_TRUE(this->db_.iterate(&vis, false));
  EXPECT_EQ(vis.fulls.load(), 10);
  Recorder rec;
  ASSERT_TRUE(this->db_.scan_parallel(&vis, 3, &rec));
  // The visitor is shared with the iterate above, so its 10 visits and the 10 of the scan add up.
  EXPECT_EQ(vis.fulls.load(), 20);
  // On a reader the beginning is the first report; there is no cleaning of the leaf cache in front
  // of it.
  EXPECT_EQ(rec.calls.front(), "scan_parallel/beginning/0/10");
}

// The scan reads stored leaves, so unsaved writes must reach the base first; a returned value
// changes nothing.
TYPED_TEST(PlantWalkTest, ThreadsManyLocksOfAParallelScanSeeUnsavedWritesAndChangeNothing) {
  this->open_small();
  Model model = this->fill(500);
  std::mutex mutex;
  Model seen;
  int twice = 0;
  FnVisitor vis([&](const std::string& k, const std::string& v, size_t* sp) {
    // The map and the counter are shared by the workers, so each visit updates them under the
    // lock.
    std::lock_guard<std::mutex> lock(mutex);
    if (!seen.emplace(k, v).second) twice++;
    *sp = 1;
    return "X";
  });
  Recorder rec;
  this->triggers_.seen.clear();
  // Asks for more threads than there are records, so the scan must cope with workers that find
  // nothing to do.
  ASSERT_TRUE(this->db_.scan_parallel(&vis, 1000, &rec));
  EXPECT_EQ(seen, model);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(vis.befores.load(), 1);
  EXPECT_EQ(vis.afters.load(), 1);
  // Cleaning, beginning, 500 records and ending make 503. More calls are allowed, since the base
  // may report steps of its own.
  ASSERT_GE(rec.calls.size(), 503u);
  EXPECT_EQ(rec.calls[0], "scan_parallel/cleaning the leaf node cache/-1/-1");
  EXPECT_EQ(rec.calls[1], "scan_parallel/beginning/0/500");
  EXPECT_EQ(rec.calls.back(), "scan_parallel/ending/-1/500");
  int processing = 0;
  // Workers report no running number, so the current count is -1 and the 500 reports are equal
  // strings. Each match adds 1.
  for (const auto& call : rec.calls) processing += call == "scan_parallel/processing/-1/500";
  EXPECT_EQ(processing, 500);
  EXPECT_EQ(this->triggers_.seen, std::vector<std::string>{"3:scan_parallel"});
  EXPECT_EQ(checked_records(&this->db_), model);
  // A refusal stops the workers soon and fails the call.
  Recorder refuse(10);
  // The tenth call falls among the processing reports, so the workers are already under way when
  // they are told to stop.
  FnVisitor quiet;
  EXPECT_FALSE(this->db_.scan_parallel(&quiet, 4, &refuse));
  expect_error(&this->db_, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  // No exact number can be expected, because other workers may finish a record while the refusal
  // spreads.
  EXPECT_LT(quiet.fulls.load(), 500);
  EXPECT_EQ(quiet.afters.load(), 1);
}

// A leaf that cannot be saved before the scan would leave the scan reading stale leaves: the
// scan fails instead. The record file of the first leaf is replaced by a directory, which even
// a privileged user cannot write as a file.
TEST(PlantWalk, ScanWhoseLeafCacheCannotBeCleanedFails) {
  zbtest::TempDir dir;
  // Declared after the directory, so the tree is destroyed before the directory is.
  DirTree db;
  ASSERT_TRUE(db.open(tree_path<DirTree>(dir), WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  // Makes sure that the leaf's record file exists, since the test removes it by name below.
  ASSERT_TRUE(db.synchronize());
  ASSERT_TRUE(db.set("b", "2"));  // leaf 1 is dirty again
  char name[32];
  // Works out the file name of the record with the two-byte key "L1", the record of the first
  // leaf.
  zembra::hashpath("L1", 2, name);
  const std::string leaf = tree_path<DirTree>(dir) + "/" + name;
  // The file must go first, as mkdir fails when the path already exists.
  ASSERT_EQ(std::remove(leaf.c_str()), 0);
  ASSERT_EQ(mkdir(leaf.c_str(), 0755), 0);
  FnVisitor vis;
  // Two records would be easy to scan, so the failure has to come from saving the changed leaf.
  EXPECT_FALSE(db.scan_parallel(&vis, 2));
  EXPECT_NE(db.error().code(), Error::EC_SUCCESS);
  // Frees the path again, so that the tree can write its leaf when it is destroyed at the end of
  // the test.
  rmdir(leaf.c_str());
}

}  // namespace
