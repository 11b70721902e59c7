// zbplantdb_tran_test.cc: transactions of the B+ tree (commit, abort, waiting and refused
// starts), the automatic forms, synchronize with its checker phases and file processor, and
// occupy.
#include "zbplantdb.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zbplantdb_check.h"
#include "zbtest.h"

namespace {

using namespace zbtreecheck;

// Every checker call, as "name/message/current/total".
class Recorder : public BasicDB::ProgressChecker {
 public:
  // With an empty refuse string each call is accepted; otherwise the string is compared with the
  // whole message, not with the name in front of it.
  explicit Recorder(const std::string& refuse = "") : refuse_(refuse) {}
  bool check(const char* name, const char* message, int64_t curcnt, int64_t allcnt) override {
    // The call is recorded before the answer is worked out, so a refused call is in the list too.
    // Refusing the third phase therefore leaves three entries.
    calls.push_back(std::string(name) + "/" + message + "/" + std::to_string(curcnt) + "/" +
                    std::to_string(allcnt));
    return refuse_.empty() || refuse_ != message;
  }
  std::vector<std::string> calls;

 private:
  std::string refuse_;
};

// Keeps the arguments of the last call only, with a counter beside them to show whether the
// processor ran once. The -1 starting values cannot be mistaken for a real count or size.
struct Processor : public BasicDB::FileProcessor {
  bool process(const std::string& path, int64_t count, int64_t size) override {
    calls++;
    seen_path = path;
    seen_count = count;
    seen_size = size;
    return answer;
  }
  bool answer = true;
  int calls = 0;
  std::string seen_path;
  int64_t seen_count = -1, seen_size = -1;
};

struct Triggers : public BasicDB::MetaTrigger {
  void trigger(Kind kind, const char* message) override {
    // The kind is written as its enum number, so expected strings such as "4:synchronize" depend
    // on the numeric order of the Kind values.
    seen.push_back(std::to_string(kind) + ":" + message);
  }
  std::vector<std::string> seen;
};

// One fixture for three tree types. Members are destroyed in reverse order, so the tree goes
// first, while both its trigger and its directory still exist.
template <class TREE>
class PlantTranTest : public ::testing::Test {
 protected:
  // The page tuning is done before open and is kept small so that a few hundred short records
  // already give many leaves. A failed ASSERT here returns from this helper only, not from the
  // test that called it.
  void open_small(uint32_t mode = WRITER) {
    ASSERT_TRUE(db_.tune_page(256));
    ASSERT_TRUE(db_.tune_page_cache(4096));
    ASSERT_TRUE(db_.open(tree_path<TREE>(dir_), mode));
  }
  zbtest::TempDir dir_;
  Triggers trig_;  // outlives db_
  TREE db_;
};

using TreeTypes = ::testing::Types<CacheTree, HashTree, DirTree>;
TYPED_TEST_SUITE(PlantTranTest, TreeTypes);

TYPED_TEST(PlantTranTest, AbortRestoresRecordsAndShapeAfterSplitsAndUnlinks) {
  this->open_small();
  Model model;
  for (int i = 0; i < 300; i++) {
    // Value lengths run from 0 to 22 and start again, so record 23 has an empty value like record
    // 0. Leaves thus hold records of uneven size.
    model[key_of(i)] = std::string(i % 23, 'v');
    ASSERT_TRUE(this->db_.set(key_of(i), model[key_of(i)]));
  }
  // Taken once, before either transaction, so both aborts are measured against the same starting
  // shape.
  const std::vector<int64_t> shape = shape_of(&this->db_);
  ASSERT_GT(shape[3], 10);  // lcnt: many leaves
  // The second pass starts from what the first abort restored, so anything left behind by the soft
  // transaction would also show up in the hard one.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard" : "soft");
    ASSERT_TRUE(this->db_.begin_transaction(hard));
    // Unlinks the first leaves, grows the middle, adds past the end: splits, unlinks, a
    // changed first leaf and a deeper tree.
    for (int i = 0; i < 120; i++) ASSERT_TRUE(this->db_.remove(key_of(i)));
    for (int i = 120; i < 200; i++) ASSERT_TRUE(this->db_.set(key_of(i), std::string(90, 'g')));
    for (int i = 300; i < 700; i++) ASSERT_TRUE(this->db_.set(key_of(i), "n"));
    // Guards the test itself: if the changes had not moved the shape, finding the same shape after
    // the abort would prove nothing.
    EXPECT_NE(shape_of(&this->db_), shape);
    ASSERT_TRUE(this->db_.end_transaction(false));
    EXPECT_EQ(shape_of(&this->db_), shape);
    EXPECT_EQ(checked_records(&this->db_), model);
  }
  ASSERT_TRUE(this->db_.close());
  if (std::is_same<TypeParam, CacheTree>::value) return;
  // The checks above ran on the tree that did the abort. Reopening repeats them on what was
  // stored, which shows that the rollback reached the base too.
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), WRITER));
  EXPECT_EQ(shape_of(&this->db_), shape);
  EXPECT_EQ(checked_records(&this->db_), model);
}

TYPED_TEST(PlantTranTest, CommitKeepsChangesAndEndWithoutTransactionFails) {
  this->open_small();
  EXPECT_FALSE(this->db_.end_transaction(true));
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not in transaction");
  Model model;
  ASSERT_TRUE(this->db_.begin_transaction());
  for (int i = 0; i < 200; i++) {
    model[key_of(i)] = "c";
    ASSERT_TRUE(this->db_.set(key_of(i), "c"));
  }
  ASSERT_TRUE(this->db_.end_transaction(true));
  // The commit has already ended the transaction, so a second end has nothing to act on. The begin
  // that follows must still work after this refused call.
  EXPECT_FALSE(this->db_.end_transaction(false));
  ASSERT_TRUE(this->db_.begin_transaction_try(true));
  // Removes the first half of the 200 committed records, so the second commit is tested with
  // removals and leaves 100 records in the model.
  for (int i = 0; i < 100; i++) {
    model.erase(key_of(i));
    ASSERT_TRUE(this->db_.remove(key_of(i)));
  }
  ASSERT_TRUE(this->db_.end_transaction(true));
  const std::vector<int64_t> shape = shape_of(&this->db_);
  EXPECT_EQ(checked_records(&this->db_), model);
  ASSERT_TRUE(this->db_.close());
  if (std::is_same<TypeParam, CacheTree>::value) return;
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), WRITER));
  EXPECT_EQ(shape_of(&this->db_), shape);
  EXPECT_EQ(checked_records(&this->db_), model);
}

// The leaf and record counters may end a change where they were while the root and the first
// leaf moved: the stored description must still follow, or an abort brings back a first leaf
// that no longer exists.
TYPED_TEST(PlantTranTest, AbortAfterAnUnlinkThatKeptTheCountsFindsTheStoredShape) {
  this->open_small();
  // The keys are ten apart, which leaves free places between them for the records added later in
  // the test.
  for (int i = 0; i < 60; i++) ASSERT_TRUE(this->db_.set(key_of(i * 10), "v"));
  // Stores the starting shape in the base. This is the older description that a later abort could
  // wrongly fall back to.
  ASSERT_TRUE(this->db_.synchronize());
  const std::vector<int64_t> before = shape_of(&this->db_);
  // Empties the first leaf: it is unlinked and the first leaf changes.
  int removed = 0;
  // The cursor lives until the end of the test body, so it is still there while the tree is closed
  // and reopened, and it goes before the tree object does.
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  // Index 1 of the shape is the first leaf. Each turn jumps to the first record again and removes
  // it, until the leaf is empty and another one takes its place.
  while (shape_of(&this->db_)[1] == before[1]) {
    ASSERT_TRUE(cur->jump());
    ASSERT_TRUE(cur->remove());
    removed++;
  }
  // As many records come back spread over the other leaves, so that none splits.
  ASSERT_LT(removed, 16);
  // The new keys are 203, 228, 253 and so on. They end in 3 or 8, so none meets an existing
  // multiple of ten, and with fewer than 16 of them the last is at most 553, inside the old range
  // up to 590.
  for (int i = 0; i < removed; i++) ASSERT_TRUE(this->db_.set(key_of(203 + 25 * i), "v"));
  const std::vector<int64_t> after = shape_of(&this->db_);
  // Index 3 has to be unchanged although a leaf was unlinked, so unlinking does not lower it and
  // only a split would move it. With index 5, the record count, also equal, the counters give no
  // hint that the tree changed.
  ASSERT_EQ(after[3], before[3]) << "a split happened; the case needs no new leaf";
  ASSERT_EQ(after[5], before[5]);
  ASSERT_NE(after[1], before[1]);
  // The expected records are read from the tree itself, because the abort must return to the state
  // just before the transaction and not to the 60 records first written.
  const Model model = walk_forward(&this->db_);
  ASSERT_TRUE(this->db_.begin_transaction());
  // One small write is enough: the test is about which description the abort reads back, not about
  // undoing many changes.
  ASSERT_TRUE(this->db_.set("tmp", "1"));
  ASSERT_TRUE(this->db_.end_transaction(false));
  // Compared with the later shape. A description left over from the synchronize would bring back
  // the first leaf in before[1], which has been unlinked.
  EXPECT_EQ(shape_of(&this->db_), after);
  EXPECT_EQ(checked_records(&this->db_), model);
  ASSERT_TRUE(this->db_.close());
  if (std::is_same<TypeParam, CacheTree>::value) return;
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), WRITER));
  EXPECT_EQ(checked_records(&this->db_), model);
}

TYPED_TEST(PlantTranTest, ThreadsStartingTransactionsWaitOrAreRefused) {
  this->open_small();
  // Started before the second thread exists, so that thread's try is certain to meet a running
  // transaction.
  ASSERT_TRUE(this->db_.begin_transaction());
  std::atomic<bool> ended{false}, tried{false};
  std::atomic<int> refused{0};
  std::thread other([&] {
    // Only the expected code together with the expected message counts as a refusal. A try that
    // succeeds or fails in another way leaves the counter at 0 and the check for 1 fails.
    if (!this->db_.begin_transaction_try()) {
      const Error err = this->db_.error();
      if (err.code() == Error::EC_LOGICAL_INCONSISTENCY &&
          std::string(err.message()) == "competition avoided") {
        refused++;
      }
    }
    // Set whatever the outcome of the try, since the main thread spins on this flag and keeps its
    // transaction open until then.
    tried = true;
    // Waits until the first transaction ends, then runs its own.
    if (this->db_.begin_transaction()) {
      // Adding 100 marks a begin that returned too early: the final value would be 101 instead of
      // 1, so one counter tells both errors apart.
      if (!ended.load()) refused += 100;
      this->db_.set("second", "2");
      this->db_.end_transaction(true);
    }
  });
  while (!tried.load()) std::this_thread::yield();
  // EXPECT is used while the other thread runs: a failed ASSERT would return from the test and
  // destroy a thread that was not joined, which ends the program.
  for (int i = 0; i < 100; i++) EXPECT_TRUE(this->db_.set(key_of(i), "first"));
  // Must come before the end of the transaction. The waiting thread can go on as soon as that call
  // lets it, and could otherwise still read false.
  ended = true;
  EXPECT_TRUE(this->db_.end_transaction(true));
  other.join();
  EXPECT_EQ(refused.load(), 1);
  // 100 records from the first transaction and one, "second", from the thread that waited.
  EXPECT_EQ(this->db_.count(), 101);
  // Many threads, each running transactions of its own keys, some aborted.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        if (!this->db_.begin_transaction(round % 5 == 0)) {
          failures++;
          // No transaction was started, so the writes and the end of this round must be skipped.
          continue;
        }
        for (int i = 0; i < 10; i++) {
          // The thread number and the range from round * 10 to round * 10 + 9 make each key
          // unique, so no round overwrites another and the records can simply be counted at the
          // end.
          if (!this->db_.set("t" + std::to_string(t) + key_of(round * 10 + i), "v")) failures++;
        }
        // Rounds 0, 3, 6, 9, 12, 15 and 18 are aborted, which leaves 13 committed rounds in each
        // thread.
        if (!this->db_.end_transaction(round % 3 != 0)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Model model = checked_records(&this->db_);
  int kept = 0;
  // Each committed round number adds 4 threads times 10 keys: 13 * 40 = 520, so 621 records are
  // expected with the 101 from before.
  for (int round = 0; round < 20; round++) kept += round % 3 != 0 ? 40 : 0;
  EXPECT_EQ(static_cast<int>(model.size()), 101 + kept);
}

TYPED_TEST(PlantTranTest, ClosedAndReaderTreesRefuseTransactions) {
  // The fixture does not open the tree by itself, so these first calls meet a closed one.
  EXPECT_FALSE(this->db_.begin_transaction());
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(this->db_.begin_transaction_try());
  EXPECT_FALSE(this->db_.end_transaction());
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(this->db_.synchronize());
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  this->open_small();
  ASSERT_TRUE(this->db_.set("a", "1"));
  ASSERT_TRUE(this->db_.close());
  if (std::is_same<TypeParam, CacheTree>::value) return;
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), BasicDB::MODE_READER));
  EXPECT_FALSE(this->db_.begin_transaction());
  expect_error(&this->db_, Error::EC_NO_PERMISSION, "permission denied");
  EXPECT_FALSE(this->db_.begin_transaction_try());
  expect_error(&this->db_, Error::EC_NO_PERMISSION, "permission denied");
  // A reader's synchronize only reaches the base; the processor gets the tree's count.
  Recorder rec;
  Processor proc;
  ASSERT_TRUE(this->db_.synchronize(false, &proc, &rec));
  EXPECT_EQ(proc.calls, 1);
  EXPECT_EQ(proc.seen_count, 1);
  // Looks for the start of the cache cleaning messages in each call: a reader has to skip those
  // phases, while reports from the base may still appear.
  for (const auto& call : rec.calls) EXPECT_EQ(call.find("synchronize/cleaning"), std::string::npos);
}

TYPED_TEST(PlantTranTest, SynchronizeRunsItsPhasesInOrderAndHandsTheTreeToTheProcessor) {
  Triggers& trig = this->trig_;
  // Set before the tree is opened, so the list can already hold earlier events. That is why only
  // its last entry is compared further down.
  ASSERT_TRUE(this->db_.tune_meta_trigger(&trig));
  this->open_small();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(this->db_.set(key_of(i), "v"));
  Recorder rec;
  Processor proc;
  ASSERT_TRUE(this->db_.synchronize(true, &proc, &rec));
  const std::vector<std::string> want = {
      "synchronize/cleaning the leaf node cache/-1/-1",
      "synchronize/cleaning the inner node cache/-1/-1",
      "synchronize/flushing the leaf node cache/-1/-1",
      "synchronize/flushing the inner node cache/-1/-1",
      "synchronize/dumping the meta data/-1/-1",
  };
  // The base may add reports of its own after these five, so only a minimum is required. The check
  // also keeps the range of five calls below from running past the end.
  ASSERT_GE(rec.calls.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(rec.calls.begin(), rec.calls.begin() + 5), want);
  EXPECT_EQ(proc.calls, 1);
  EXPECT_EQ(proc.seen_path, this->db_.path());
  EXPECT_EQ(proc.seen_count, 100);
  EXPECT_EQ(proc.seen_size, this->db_.size());
  // Cleaning and flushing have both run, so no node may be left in the cache.
  EXPECT_EQ(status_number(&this->db_, "cusage_lcnt"), 0);
  EXPECT_EQ(status_number(&this->db_, "cusage"), 0);
  ASSERT_FALSE(trig.seen.empty());
  EXPECT_EQ(trig.seen.back(), "4:synchronize");
  // A refusal in any phase fails at once.
  Recorder refuse("flushing the leaf node cache");
  EXPECT_FALSE(this->db_.synchronize(false, nullptr, &refuse));
  expect_error(&this->db_, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  // Cleaning leaves, cleaning inner nodes and the refused flush make three calls; the later phases
  // must not be reached.
  EXPECT_EQ(refuse.calls.size(), 3u);
  // A refusing processor fails the call; the tree stays whole.
  proc.answer = false;
  EXPECT_FALSE(this->db_.synchronize(false, &proc));
  EXPECT_EQ(this->db_.count(), 100);
  EXPECT_EQ(checked_records(&this->db_).size(), 100u);
}

TYPED_TEST(PlantTranTest, OccupyRunsTheProcessorWithTheTreesNumbers) {
  Processor proc;
  Triggers& trig = this->trig_;
  ASSERT_TRUE(this->db_.tune_meta_trigger(&trig));
  this->open_small();
  for (int i = 0; i < 30; i++) ASSERT_TRUE(this->db_.set(key_of(i), "v"));
  ASSERT_TRUE(this->db_.occupy(true, &proc));
  EXPECT_EQ(proc.seen_count, 30);
  EXPECT_EQ(proc.seen_path, this->db_.path());
  EXPECT_EQ(proc.seen_size, this->db_.size());
  EXPECT_EQ(trig.seen.back(), "5:occupy");
  proc.answer = false;
  EXPECT_FALSE(this->db_.occupy(false, &proc));
  expect_error(&this->db_, Error::EC_LOGICAL_INCONSISTENCY, "processing failed");
  // The processor is optional: with none given there is nothing to fail, and the call succeeds.
  EXPECT_TRUE(this->db_.occupy(false, nullptr));
}

TYPED_TEST(PlantTranTest, AutoSynchronizationLeavesNoCachedNodeAfterAWrite) {
  this->open_small(WRITER | BasicDB::MODE_AUTO_SYNC);
  for (int i = 0; i < 150; i++) {
    ASSERT_TRUE(this->db_.set(key_of(i), std::string(i % 40, 'a')));
    // Checked after every write and not just at the end, so a write that splits a leaf and leaves
    // one of the nodes cached is caught at its own index.
    ASSERT_EQ(status_number(&this->db_, "cusage_lcnt"), 0) << i;
    ASSERT_EQ(status_number(&this->db_, "cusage_icnt"), 0) << i;
  }
  for (int i = 0; i < 150; i += 2) ASSERT_TRUE(this->db_.remove(key_of(i)));
  EXPECT_EQ(status_number(&this->db_, "cusage_lcnt"), 0);
  EXPECT_EQ(checked_records(&this->db_).size(), 75u);
}

// Auto-transaction writes of one record, and the splits and unlinks they cause, reach the base
// at once: a writer that ends without closing leaves every write behind.
TYPED_TEST(PlantTranTest, AutoTransactionWritesSurviveAnEndWithoutClose) {
  // Left out before the fork, because this test rests on a second tree object opening what the
  // child wrote.
  if (std::is_same<TypeParam, CacheTree>::value) return;
  const std::string path = tree_path<TypeParam>(this->dir_);
  Model model;
  for (int i = 0; i < 200; i++) model[key_of(i)] = std::string(i % 40, 'a');
  // The even keys below 100 go, 50 in all, so 150 of the 200 records are expected. The child
  // repeats the same steps on the real tree.
  for (int i = 0; i < 100; i += 2) model.erase(key_of(i));
  // The child leaves through _exit on each path, so the fixture's destructors do not run there and
  // cannot remove the directory the parent still needs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto* db = new TypeParam;  // never deleted: deleting would close it
    db->tune_page(256);
    db->tune_page_cache(4096);
    // Each step has its own exit code, 2 for open, 3 for set and 4 for remove, so the parent's
    // failed status check shows where the child stopped.
    if (!db->open(path, WRITER | BasicDB::MODE_AUTO_TRANSACTION)) _exit(2);
    for (int i = 0; i < 200; i++) {
      if (!db->set(key_of(i), std::string(i % 40, 'a'))) _exit(3);
    }
    for (int i = 0; i < 100; i += 2) {
      if (!db->remove(key_of(i))) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  // The child has to be gone before the parent opens the same path. Its exit code means something
  // only if it ended normally, hence the WIFEXITED check first.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(this->db_.open(path, WRITER)) << this->db_.error().message();
  EXPECT_EQ(checked_records(&this->db_), model);
}

}  // namespace
