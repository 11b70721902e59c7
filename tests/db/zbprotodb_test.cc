// zbprotodb_test.cc: the prototype engines over a hash map and an ordered map: records against a
// model, cursors, iteration, parallel scans, transactions, threads, status and callbacks.
#include "zbprotodb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using MetaTrigger = BasicDB::MetaTrigger;
using Model = std::map<std::string, std::string>;

// Every record, read by a cursor walk from the first record, in the walk's order.
std::vector<std::pair<std::string, std::string>> walk(BasicDB* db) {
  std::vector<std::pair<std::string, std::string>> recs;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  // A jump that fails has no record to stand on, so an empty database gives an empty list and not
  // a test failure.
  if (!cur->jump()) return recs;
  // The get below reads and steps in one call. The loop ends at the first get that fails, after
  // the cursor has stepped past the last record.
  std::string key, value;
  while (cur->get(&key, &value, true)) recs.emplace_back(key, value);
  return recs;
}

// The model's sum of key and value sizes.
int64_t model_size(const Model& model) {
  // For the records a=bc and de=f this is 1 + 2 + 2 + 1 = 6, the same sum that the database is
  // expected to keep in size().
  int64_t size = 0;
  for (const auto& rec : model) size += rec.first.size() + rec.second.size();
  return size;
}

// The record of a key, or "(none)".
std::string get_or_none(BasicDB* db, const std::string& key) {
  std::string value;
  return db->get(key, &value) ? value : "(none)";
}

// The model's counterpart of get_or_none. Both give the same text for a missing key, so the two
// results can be compared directly.
std::string find_or_none(const Model& model, const std::string& key) {
  auto it = model.find(key);
  return it == model.end() ? "(none)" : it->second;
}

// Calls of a progress checker, and a refusal at one chosen call.
class RecordingChecker : public BasicDB::ProgressChecker {
 public:
  // Calls are numbered from 1. The default of -1 never equals the number of calls, so such a
  // checker lets everything pass.
  explicit RecordingChecker(int64_t refuse_at = -1) : refuse_at_(refuse_at) {}
  bool check(const char* name, const char* message, int64_t curcnt, int64_t allcnt) override {
    // The lock keeps the list whole when threads of a parallel scan report at the same time.
    std::lock_guard<std::mutex> guard(mutex_);
    calls.push_back(std::string(name) + ":" + message + ":" + std::to_string(curcnt) + ":" +
                    std::to_string(allcnt));
    // The call is logged before it is compared, so the refused call is in the list too: with
    // refuse_at 2 and no further calls, the list ends with two entries.
    return static_cast<int64_t>(calls.size()) != refuse_at_;
  }
  std::vector<std::string> calls;

 private:
  int64_t refuse_at_;
  std::mutex mutex_;
};

// Meta operations as "kind:message".
class RecordingTrigger : public MetaTrigger {
 public:
  void trigger(Kind kind, const char* message) override {
    calls.push_back(std::to_string(kind) + ":" + message);
  }
  std::vector<std::string> calls;
};

// Counts its calls; returns a fixed answer.
class RecordingProcessor : public BasicDB::FileProcessor {
 public:
  explicit RecordingProcessor(bool answer) : answer_(answer) {}
  bool process(const std::string& path, int64_t count, int64_t size) override {
    // An entry reads path, record count, total size, as in "sync:1:3".
    calls.push_back(path + ":" + std::to_string(count) + ":" + std::to_string(size));
    return answer_;
  }
  std::vector<std::string> calls;

 private:
  bool answer_;
};

// Runs each typed test once per engine. Every test gets a fresh fixture, and with it an empty
// database opened as a writer under the name "p".
template <class DBT>
class ProtoDBTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a closed database.
  void SetUp() override { ASSERT_TRUE(db_.open("p", BasicDB::MODE_WRITER)); }
  // Lets one test body choose between the expectations for the two engines.
  static constexpr bool ordered() { return std::is_same<DBT, ProtoOrderedDB>::value; }
  // The walk of the database as a model, checking the order of an ordered engine.
  Model walked() {
    auto recs = walk(&db_);
    // Building a map drops repeated keys, so the comparison of sizes below shows whether the walk
    // returned a key twice.
    Model model(recs.begin(), recs.end());
    EXPECT_EQ(model.size(), recs.size()) << "a record walked twice";
    if (ordered()) {
      // The model iterates in std::string order, so its records copied out are the sorted walk
      // that the ordered engine has to match.
      std::vector<std::pair<std::string, std::string>> sorted(model.begin(), model.end());
      EXPECT_EQ(recs, sorted) << "walk not in key order";
    }
    return model;
  }
  DBT db_;
};

using Engines = ::testing::Types<ProtoUnorderedDB, ProtoOrderedDB>;
TYPED_TEST_SUITE(ProtoDBTest, Engines);

TYPED_TEST(ProtoDBTest, RandomOperationsMatchAStandardMap) {
  uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The seed is printed even when the test passes, and the trace adds it to each failure message.
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  zbtest::Rnd rnd(seed);
  BasicDB& db = this->db_;
  Model model;
  // This one cursor lives through all the operations, so it is also carried across sets and
  // removals that are made through the database.
  std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
  for (int64_t i = 1; i <= 6000; i++) {
    // Some keys are a few raw bytes and some values are empty, so the engines are compared with
    // the model on unusual input as well as on ordinary keys.
    std::string k = rnd.uniform(8) == 0 ? rnd.bytes(rnd.uniform(4)) : rnd.key(300);
    std::string v = rnd.uniform(10) == 0 ? "" : rnd.value(rnd.uniform(40));
    switch (rnd.uniform(8)) {
      case 0:
      case 1:
        ASSERT_TRUE(db.set(k, v));
        model[k] = v;
        break;
      case 2:
        // emplace leaves an existing entry alone and reports whether it inserted, which is the
        // behaviour expected of add.
        ASSERT_EQ(db.add(k, v), model.emplace(k, v).second);
        break;
      case 3: {
        // Presence is taken before the call. A replace of an absent key must fail, and the model
        // stays without the key, so a record created by mistake shows up in the next full
        // comparison.
        bool present = model.count(k) > 0;
        ASSERT_EQ(db.replace(k, v), present);
        if (present) model[k] = v;
        break;
      }
      case 4:
        ASSERT_TRUE(db.append(k, v));
        // The model's operator[] makes an empty value for an absent key, so appending to a missing
        // record is expected to act like a set.
        model[k] += v;
        break;
      case 5:
        ASSERT_EQ(db.remove(k), model.erase(k) == 1);
        break;
      case 6: {
        // A cursor removal in the middle of the records.
        if (cur->jump(k)) {
          // The ordered engine may land on the next greater key when k is absent. The key is
          // therefore read back from the cursor, and that key, not k, is erased from the model.
          std::string ck;
          ASSERT_TRUE(cur->get_key(&ck));
          ASSERT_TRUE(cur->remove());
          ASSERT_EQ(model.erase(ck), 1u);
        }
        break;
      }
      default:
        ASSERT_EQ(get_or_none(&db, k), find_or_none(model, k));
    }
    if (i % 1000 == 0) {
      // The full comparison walks all the records, so it is made once per 1000 operations. Count
      // and size are checked apart from the walk because the database reports them by its own
      // methods.
      ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
      ASSERT_EQ(db.size(), model_size(model));
      ASSERT_EQ(this->walked(), model);
    }
  }
}

TYPED_TEST(ProtoDBTest, SizeCountsKeysAndValuesAndResetsOnClearAndReopen) {
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("a", "bc"));
  ASSERT_TRUE(db.set("de", "f"));
  // The first record counts 1 + 2 bytes and the second 2 + 1.
  EXPECT_EQ(db.size(), 6);
  EXPECT_EQ(db.count(), 2);
  ASSERT_TRUE(db.set("a", "bcdef"));
  // Overwriting replaces the old value's share of the size: 1 + 5 for the first record and 3 for
  // the second make 9.
  EXPECT_EQ(db.size(), 9);
  ASSERT_TRUE(db.clear());
  EXPECT_EQ(db.size(), 0);
  EXPECT_EQ(db.count(), 0);
  ASSERT_TRUE(db.set("a", "b"));
  ASSERT_TRUE(db.close());
  // On a closed database count and size give -1, which tells it apart from an open empty one that
  // gives 0.
  EXPECT_EQ(db.count(), -1);
  EXPECT_EQ(db.size(), -1);
  EXPECT_EQ(db.path(), "");
  EXPECT_STREQ(db.error().message(), "not opened");
  ASSERT_TRUE(db.open("p", BasicDB::MODE_WRITER));
  // Opening the same name again finds no records: the contents do not outlive a close.
  EXPECT_EQ(db.count(), 0);
  EXPECT_EQ(db.size(), 0);
  EXPECT_EQ(db.path(), "p");
}

TYPED_TEST(ProtoDBTest, OpenRefusesAModeOfZeroAndASecondOpen) {
  // The fixture's database is already open, so this test needs one of its own that has never been
  // opened.
  TypeParam db;
  EXPECT_FALSE(db.open("z", 0));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "invalid mode");
  EXPECT_EQ(db.count(), -1);  // still closed
  // Closing a database that isn't open is a failure, not a silent success.
  EXPECT_FALSE(db.close());
  // An empty path is accepted, so an empty path() alone does not mean that the database is closed.
  ASSERT_TRUE(db.open("", BasicDB::MODE_READER));
  EXPECT_FALSE(db.open("again", BasicDB::MODE_WRITER));
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_EQ(db.path(), "");
  std::string value;
  // The error is "no record" and not an invalid operation, which shows that the refused second
  // open left the first one in force.
  EXPECT_FALSE(db.get("k", &value));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
}

TYPED_TEST(ProtoDBTest, ReadingVisitMayNotWrite) {
  // Returns the value "x" for every visit, or REMOVE.
  class WritingVisitor : public DB::Visitor {
   public:
    explicit WritingVisitor(bool remove) : remove_(remove) {}
    const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
      *sp = 1;
      return remove_ ? REMOVE : "x";
    }
    const char* visit_empty(const char*, size_t, size_t* sp) override {
      *sp = 1;
      return remove_ ? REMOVE : "x";
    }

   private:
    bool remove_;
  };
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("k", "v"));
  WritingVisitor writer(false);
  for (const char* key : {"k", "absent"}) {
    SCOPED_TRACE(key);
    // Returning a value from a visit that may not write fails whether or not the key exists, so
    // neither an overwrite nor an insertion gets through.
    EXPECT_FALSE(db.accept(key, std::strlen(key), &writer, false));
    EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
    EXPECT_STREQ(db.error().message(), "permission denied");
  }
  WritingVisitor remover(true);
  // REMOVE is treated differently from a value: the visit succeeds, but the result is not applied
  // and the record stays.
  EXPECT_TRUE(db.accept("k", 1, &remover, false));
  EXPECT_EQ(get_or_none(&db, "k"), "v");
  EXPECT_EQ(db.count(), 1);
}

TYPED_TEST(ProtoDBTest, AcceptBulkVisitsKeysInOrderAndNeedsTheWriter) {
  // Appends "+" to every record and logs what it saw.
  class LogVisitor : public DB::Visitor {
   public:
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      seen += std::string(kbuf, ksiz) + "=" + std::string(vbuf, vsiz) + " ";
      // The returned pointer must stay valid after the visit returns, so the new value is kept in
      // a member and not in a local string.
      buf_ = std::string(vbuf, vsiz) + "+";
      *sp = buf_.size();
      return buf_.data();
    }
    const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
      seen += std::string(kbuf, ksiz) + "? ";
      *sp = 0;
      // An empty string of size 0 is a value, not a refusal to store: the absent key gets an empty
      // record.
      return "";
    }
    void visit_before() override { seen += "[ "; }
    void visit_after() override { seen += "]"; }
    std::string seen;

   private:
    std::string buf_;
  };
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("b", "1"));
  LogVisitor visitor;
  ASSERT_TRUE(db.accept_bulk({"b", "a", "b", "a"}, &visitor, true));
  // Repeated keys are visited again and see the earlier results. The value of b goes from 1 to 1+
  // to 1++, while a is first absent, then stored empty, then becomes +.
  EXPECT_EQ(visitor.seen, "[ b=1 a? b=1+ a= ]");
  EXPECT_EQ(get_or_none(&db, "a"), "+");
  EXPECT_EQ(get_or_none(&db, "b"), "1++");
  TypeParam reader;
  ASSERT_TRUE(reader.open("r", BasicDB::MODE_READER));
  LogVisitor idle;
  // A bulk visit is refused on a reader even when it asks not to write. The refusal comes before
  // visit_before, so the visitor's log stays empty.
  EXPECT_FALSE(reader.accept_bulk({"a"}, &idle, false));
  EXPECT_EQ(reader.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_EQ(idle.seen, "");
}

TYPED_TEST(ProtoDBTest, IterateAppliesResultsAndReportsProgress) {
  // Removes "b", doubles every other value.
  class EditVisitor : public DB::Visitor {
   public:
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      if (std::string(kbuf, ksiz) == "b") return REMOVE;
      // Built in a member because the caller reads the bytes after this method has returned.
      buf_ = std::string(vbuf, vsiz) + std::string(vbuf, vsiz);
      *sp = buf_.size();
      return buf_.data();
    }
    void visit_after() override { after++; }
    int after = 0;

   private:
    std::string buf_;
  };
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_TRUE(db.set("c", "3"));
  RecordingTrigger trigger;
  EditVisitor visitor;
  RecordingChecker checker;
  ASSERT_TRUE(db.iterate(&visitor, false, &checker));  // results apply even when reading
  EXPECT_EQ(this->walked(), (Model{{"a", "11"}, {"c", "33"}}));
  // Two records remain, each with a key of 1 byte and a doubled value of 2 bytes.
  EXPECT_EQ(db.size(), 6);
  // The total stays at 3 in every report although b is removed on the way. The first report
  // carries 0, the processing reports count from 1, and the last one carries -1.
  EXPECT_EQ(checker.calls,
            (std::vector<std::string>{"iterate:beginning:0:3", "iterate:processing:1:3",
                                      "iterate:processing:2:3", "iterate:processing:3:3",
                                      "iterate:ending:-1:3"}));
  // With a and c left, a full run makes four reports: the beginning, two for the records and the
  // ending. Refusing calls 1, 2 and 4 thus stops the iteration before, during and after the
  // visits.
  for (int refuse_at : {1, 2, 4}) {
    SCOPED_TRACE(refuse_at);
    RecordingChecker refusing(refuse_at);
    EditVisitor stopped;
    EXPECT_FALSE(db.iterate(&stopped, true, &refusing));
    EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
    EXPECT_STREQ(db.error().message(), "checker failed");
    // visit_after runs exactly once even when the checker stops the iteration, so a visitor can
    // rely on it for cleaning up.
    EXPECT_EQ(stopped.after, 1);
    // No report follows the refused one.
    EXPECT_EQ(static_cast<int>(refusing.calls.size()), refuse_at);
  }
  TypeParam reader;
  ASSERT_TRUE(reader.open("r", BasicDB::MODE_READER));
  // A reader may iterate as long as it does not ask to write.
  EXPECT_FALSE(reader.iterate(&visitor, true));
  EXPECT_EQ(reader.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_TRUE(reader.iterate(&visitor, false));
}

TYPED_TEST(ProtoDBTest, ThreadsOfParallelScanAreClampedAndVisitEachRecordOnce) {
  // Holds each visit until `want` workers are inside at once (or a second has passed), so
  // that the number of distinct workers shows how many threads ran.
  class CountingVisitor : public DB::Visitor {
   public:
    explicit CountingVisitor(int want) : want_(want) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char*, size_t,
                           size_t*) override {
      // Raises peak_ to the number of workers now inside, unless another worker has already stored
      // a higher one. A failed exchange reloads peak, so the loop compares against the latest
      // value.
      int now = ++inside_;
      int peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      // The wait watches the peak and not the current number inside. Once the wanted number has
      // been reached, nobody waits again, even after some workers have left.
      while (peak_.load() < want_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      {
        // Visits run on several threads at once, so the sets and the plain counter need the lock.
        std::lock_guard<std::mutex> guard(mutex_);
        threads.insert(std::this_thread::get_id());
        keys.insert(std::string(kbuf, ksiz));
        visits++;
      }
      inside_--;
      // A scan discards what the visitor returns, so this text must not reach any record; the last
      // line of the test checks one of them.
      return "ignored";
    }
    void visit_before() override { before++; }
    void visit_after() override { after++; }
    std::set<std::thread::id> threads;
    std::set<std::string> keys;
    int visits = 0, before = 0, after = 0;

   private:
    int want_;
    std::atomic<int> inside_{0};
    std::atomic<int> peak_{0};
    std::mutex mutex_;
  };
  BasicDB& db = this->db_;
  for (int i = 0; i < 300; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  // A request for 0 threads runs one, and a request for 1000 is cut to 127. The 300 records are
  // enough for each of 127 workers to hold one at the same time.
  const struct { size_t thnum; size_t want; } cases[] = {{0, 1}, {4, 4}, {1000, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thnum);
    CountingVisitor visitor(static_cast<int>(c.want));
    ASSERT_TRUE(db.scan_parallel(&visitor, c.thnum));
    // Fewer ids would mean that the wanted workers never met before the deadline; more would mean
    // that the limit was passed.
    EXPECT_EQ(visitor.threads.size(), c.want);
    EXPECT_EQ(visitor.visits, 300);
    // With 300 visits as well as 300 distinct keys, no record was skipped and none was visited
    // twice.
    EXPECT_EQ(visitor.keys.size(), 300u);
    EXPECT_EQ(visitor.before + visitor.after, 2);
  }
  EXPECT_EQ(get_or_none(&db, "k0"), "v");  // results are ignored
}

TYPED_TEST(ProtoDBTest, ThreadsOfParallelScanFinishWhenOneCheckerCallRefuses) {
  class CountingVisitor : public DB::Visitor {
   public:
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      visits++;
      return NOP;
    }
    // Atomic because the workers of the scan share this one visitor.
    std::atomic<int> visits{0};
  };
  BasicDB& db = this->db_;
  for (int i = 0; i < 200; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  RecordingChecker checker(11);  // "beginning", then the tenth "processing"
  CountingVisitor visitor;
  RecordingTrigger trigger;
  EXPECT_FALSE(db.scan_parallel(&visitor, 4, &checker));
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "checker failed");
  // The refusal makes the scan fail but does not cut it short: all 200 records are still visited.
  EXPECT_EQ(visitor.visits.load(), 200);
  // A parallel scan begins with a count of -1, where iterate begins with 0.
  EXPECT_EQ(checker.calls.front(), "scan_parallel:beginning:-1:200");
  // One report for the beginning and one for each of the 200 records.
  EXPECT_EQ(checker.calls.size(), 201u);  // no "ending" after the failure
  RecordingChecker passing;
  ASSERT_TRUE(db.scan_parallel(&visitor, 2, &passing));
  EXPECT_EQ(passing.calls.back(), "scan_parallel:ending:-1:200");
}

TYPED_TEST(ProtoDBTest, AbortRestoresEveryRecordAndTheSize) {
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("b", "0"));
  ASSERT_TRUE(db.set("c", "3"));
  ASSERT_TRUE(db.set("d", "4"));
  Model before = this->walked();
  int64_t size = db.size();
  // The cursor is placed before the transaction begins, to show that an abort takes away positions
  // that are older than the transaction.
  std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(db.begin_transaction());
  // The changes cover each kind of undo: a new record, an overwrite, a removal, an append, and a
  // second write to a key that is itself new.
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_TRUE(db.remove("c"));
  ASSERT_TRUE(db.append("d", "44"));
  ASSERT_TRUE(db.set("a", "11"));
  // A transaction belongs to the database and not to the thread that began it. A write from
  // another thread goes through at once and is undone by the same abort.
  std::thread other([&] { EXPECT_TRUE(db.set("e", "from another thread")); });
  other.join();
  // From b, c and d, the transaction adds a and e and removes c, which leaves a, b, d and e.
  EXPECT_EQ(db.count(), 4);
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(this->walked(), before);
  // The size has to be restored along with the records, as it is reported separately from them.
  EXPECT_EQ(db.size(), size);
  EXPECT_FALSE(cur->step());  // every cursor is on no record
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  std::string key;
  EXPECT_FALSE(cur->get_key(&key));
  // Clearing inside a transaction is undone too.
  ASSERT_TRUE(db.begin_transaction_try());
  // One write before the clear and one after it, so the abort has to undo changes on both sides of
  // it.
  ASSERT_TRUE(db.set("z", "26"));
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.set("y", "25"));
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(this->walked(), before);
  EXPECT_EQ(db.size(), size);
  // A commit keeps the changes.
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.remove("b"));
  ASSERT_TRUE(db.set("x", "24"));
  ASSERT_TRUE(db.end_transaction(true));
  EXPECT_EQ(this->walked(), (Model{{"c", "3"}, {"d", "4"}, {"x", "24"}}));
  // The records count 2, 2 and 3 bytes: c=3, d=4 and x=24.
  EXPECT_EQ(db.size(), 7);
}

TYPED_TEST(ProtoDBTest, TransactionsExcludeEachOther) {
  BasicDB& db = this->db_;
  RecordingTrigger trigger;
  EXPECT_FALSE(db.end_transaction(true));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "not in transaction");
  ASSERT_TRUE(db.begin_transaction());
  // The trying form returns at once with an error, even on the thread that holds the transaction.
  // A waiting begin here would block the test, since nobody else could end it.
  EXPECT_FALSE(db.begin_transaction_try());
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "competition avoided");
  ASSERT_TRUE(db.end_transaction(true));
  TypeParam reader;
  ASSERT_TRUE(reader.open("r", BasicDB::MODE_READER));
  // A transaction needs a writer, even if it would change nothing.
  EXPECT_FALSE(reader.begin_transaction());
  EXPECT_EQ(reader.error().code(), Error::EC_NO_PERMISSION);
}

TYPED_TEST(ProtoDBTest, ThreadsWaitInBeginTransactionWhileOneRuns) {
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("k", "first"));
  std::atomic<bool> begun{false};
  // The second thread has to wait inside begin_transaction until the main thread ends its own
  // transaction.
  std::thread second([&] {
    EXPECT_TRUE(db.begin_transaction());
    begun = true;
    // The wait ended with a commit, so the first value is visible here.
    EXPECT_EQ(get_or_none(&db, "k"), "first");
    EXPECT_TRUE(db.set("k", "second"));
    EXPECT_TRUE(db.end_transaction(false));
  });
  // Gives the second thread time to reach begin_transaction. If it is slow to start, the check
  // below passes without proving much, but it does not fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun.load());
  ASSERT_TRUE(db.end_transaction(true));
  second.join();
  EXPECT_TRUE(begun.load());
  // The second transaction was aborted, so its value is gone and the committed one is back.
  EXPECT_EQ(get_or_none(&db, "k"), "first");
}

TYPED_TEST(ProtoDBTest, CloseEndsATransactionWithoutUndoingIt) {
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("k", "v"));
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open("p", BasicDB::MODE_WRITER));
  // The transaction ended with the close and is not carried over to the next open.
  EXPECT_FALSE(db.end_transaction(false));
  EXPECT_STREQ(db.error().message(), "not in transaction");
  // Succeeds only if the closed transaction no longer holds its place.
  EXPECT_TRUE(db.begin_transaction_try());
}

TYPED_TEST(ProtoDBTest, RemovingARecordMovesEveryCursorOnItToTheNext) {
  BasicDB& db = this->db_;
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(db.set(k, std::string(k) + k));
  // Removes the target record inside an iteration.
  class RemoveVisitor : public DB::Visitor {
   public:
    explicit RemoveVisitor(const std::string& key) : key_(key) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char*, size_t,
                           size_t*) override {
      return std::string(kbuf, ksiz) == key_ ? REMOVE : NOP;
    }

   private:
    std::string key_;
  };
  const char* ways[] = {"cursor", "remove", "iterate", "accept_bulk"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    // The hash engine's order may change when a record comes back: take it afresh.
    auto walk_keys = walk(&db);
    ASSERT_EQ(walk_keys.size(), 4u);
    // The target is the second record of the walk, so it has one neighbour before it for the
    // untouched cursor and one after it for the others to move to.
    const std::string target = walk_keys[1].first, next = walk_keys[2].first;
    std::unique_ptr<BasicDB::Cursor> one(db.cursor()), two(db.cursor()), other(db.cursor());
    // Two cursors share the target. When one of them does the removal, the other must move as
    // well.
    ASSERT_TRUE(one->jump(target));
    ASSERT_TRUE(two->jump(target));
    ASSERT_TRUE(other->jump());
    RemoveVisitor visitor(target);
    if (std::string(way) == "cursor") {
      ASSERT_TRUE(one->remove());
    } else if (std::string(way) == "remove") {
      // The four ways of removing must have the same effect on cursors, whether the removal comes
      // from the cursor itself, from a single call or from a visitor's result.
      ASSERT_TRUE(db.remove(target));
    } else if (std::string(way) == "iterate") {
      ASSERT_TRUE(db.iterate(&visitor));
    } else {
      ASSERT_TRUE(db.accept_bulk({target}, &visitor));
    }
    std::string key;
    ASSERT_TRUE(one->get_key(&key));
    EXPECT_EQ(key, next);
    ASSERT_TRUE(two->get_key(&key));
    EXPECT_EQ(key, next);
    ASSERT_TRUE(other->get_key(&key));
    // A cursor on another record stays where it is.
    EXPECT_EQ(key, walk_keys[0].first);
    // Insertions never move a cursor.
    ASSERT_TRUE(db.set("zz", "new"));
    ASSERT_TRUE(one->get_key(&key));
    EXPECT_EQ(key, next);
    // Taking out zz and putting the target back with its doubled value gives the next way four
    // records to start from again.
    ASSERT_TRUE(db.remove("zz"));
    ASSERT_TRUE(db.set(target, target + target));
  }
}

TYPED_TEST(ProtoDBTest, CursorAcceptAppliesResultsAndSteps) {
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
  EXPECT_EQ(cur->db(), &db);
  std::string key;
  // The cursor has to be placed by a jump before it can read anything.
  EXPECT_FALSE(cur->get_key(&key));  // a new cursor stands on no record
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  ASSERT_TRUE(cur->jump());
  std::string first;
  ASSERT_TRUE(cur->get_key(&first));
  // With true as the second argument, the cursor moves to the next record after the value is
  // written.
  ASSERT_TRUE(cur->set_value_str("x", true));
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_NE(key, first);
  ASSERT_TRUE(cur->set_value_str("y", true));
  EXPECT_FALSE(cur->get_key(&key));  // stepped past the last record
  // The hash engine may start with either key. The first record walked holds x and the second y,
  // so the expected text depends on which key came first.
  EXPECT_EQ(get_or_none(&db, "a") + get_or_none(&db, "b"), first == "a" ? "xy" : "yx");
  EXPECT_EQ(db.size(), 4);
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(db.clear());
  // The clear takes the position away, and a new jump then fails because there is nothing to stand
  // on.
  EXPECT_FALSE(cur->get_key(&key));
  EXPECT_FALSE(cur->jump());
  EXPECT_STREQ(db.error().message(), "no record");
  TypeParam reader;
  ASSERT_TRUE(reader.open("r", BasicDB::MODE_READER));
  std::unique_ptr<BasicDB::Cursor> rcur(reader.cursor());
  // This cursor stands on no record, yet the error is about permission: the missing right to write
  // is reported first.
  EXPECT_FALSE(rcur->set_value_str("x"));
  EXPECT_EQ(reader.error().code(), Error::EC_NO_PERMISSION);
}

TYPED_TEST(ProtoDBTest, CursorOutlivingItsDatabaseIsDetached) {
  auto db = std::make_unique<TypeParam>();
  ASSERT_TRUE(db->open("p", BasicDB::MODE_WRITER));
  ASSERT_TRUE(db->set("a", "1"));
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  ASSERT_TRUE(cur->jump());
  // The cursor belongs to the caller and may outlive the database. It must then answer with a null
  // database and with failures.
  db.reset();
  EXPECT_EQ(cur->db(), nullptr);
  EXPECT_FALSE(cur->jump());
}

TEST(ProtoOrderedDB, CursorsFindNeighboursAndWalkBackwards) {
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("o", BasicDB::MODE_WRITER));
  std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
  // On an empty database, moving backwards reports that there is no record.
  EXPECT_FALSE(cur->jump_back());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  EXPECT_FALSE(cur->step_back());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  // The gap at c lets the cases below show both directions: a jump to c lands on d, and a jump
  // back to c lands on b.
  for (const char* k : {"a", "b", "d"}) ASSERT_TRUE(db.set(k, k));
  // Each move from a fresh position; the key found, or "-" for a failure with "no record".
  const struct { const char* what; std::function<bool()> move; const char* key; } cases[] = {
      {"jump c", [&] { return cur->jump("c"); }, "d"},
      {"jump e", [&] { return cur->jump("e"); }, "-"},
      {"jump b", [&] { return cur->jump("b"); }, "b"},
      {"jump_back c", [&] { return cur->jump_back("c"); }, "b"},
      {"jump_back 0", [&] { return cur->jump_back("0"); }, "-"},
      {"jump_back z", [&] { return cur->jump_back("z"); }, "d"},
      {"jump_back", [&] { return cur->jump_back(); }, "d"},
      {"step_back from a", [&] { return cur->jump("a") && cur->step_back(); }, "-"},
      {"step_back from d", [&] { return cur->jump("d") && cur->step_back(); }, "b"},
      {"step from d", [&] { return cur->jump("d") && cur->step(); }, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case on the first record, so a cursor found on no record afterwards was put
    // there by the move under test.
    ASSERT_TRUE(cur->jump());
    bool ok = c.move();
    std::string key;
    if (std::string(c.key) == "-") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
      EXPECT_FALSE(cur->get_key(&key));  // left on no record
    } else {
      EXPECT_TRUE(ok);
      ASSERT_TRUE(cur->get_key(&key));
      EXPECT_EQ(key, c.key);
    }
  }
  // From no record, step_back stands on the last record.
  ASSERT_TRUE(cur->jump("e") || true);
  // The failed jump to e has left the cursor on no record.
  ASSERT_TRUE(cur->step_back());
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, "d");
}

TEST(ProtoUnorderedDB, CursorsFindOnlyExactKeysAndNeverWalkBackwards) {
  ProtoUnorderedDB db;
  ASSERT_TRUE(db.open("u", BasicDB::MODE_WRITER));
  std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
  // With no records the error is "no record"; the missing support for walking backwards shows only
  // once there is something to walk.
  EXPECT_FALSE(cur->jump_back());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  // Hashing gives no neighbours, so an absent key is a plain failure here, where the ordered
  // engine would go on to the next key.
  EXPECT_FALSE(cur->jump("c"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  // A backward jump to an existing key needs no order and therefore works.
  ASSERT_TRUE(cur->jump_back("b"));
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, "b");
  // For an absent key the engine would have to find the nearest smaller one, which it reports as
  // not implemented.
  EXPECT_FALSE(cur->jump_back("c"));
  EXPECT_EQ(db.error().code(), Error::EC_NOT_IMPLEMENTED);
  EXPECT_STREQ(db.error().message(), "not implemented");
  EXPECT_FALSE(cur->jump_back());
  EXPECT_EQ(db.error().code(), Error::EC_NOT_IMPLEMENTED);
  // The failed backward jump also took the position on b away.
  EXPECT_FALSE(cur->get_key(&key));
  ASSERT_TRUE(cur->jump());
  // Nothing precedes the first record, so this can be answered without walking backwards and gives
  // "no record".
  EXPECT_FALSE(cur->step_back());  // from the first record
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(cur->step());
  // From the second record a real backward step would be needed, which gives the other error and
  // loses the position.
  EXPECT_FALSE(cur->step_back());
  EXPECT_EQ(db.error().code(), Error::EC_NOT_IMPLEMENTED);
  EXPECT_FALSE(cur->get_key(&key));
}

TYPED_TEST(ProtoDBTest, StatusAddsItsKeysAndKeepsOthers) {
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("ab", "cde"));
  std::map<std::string, std::string> status;
  ASSERT_TRUE(db.status(&status));
  std::string type = this->ordered() ? "17" : "16";
  // The size is 2 bytes of key and 3 of value. The type differs by engine and is given as text.
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"count", "1"}, {"path", "p"}, {"realtype", type}, {"size", "5"},
                        {"type", type}}));
  std::map<std::string, std::string> more = {{"opaque", ""}, {"mine", "kept"}};
  ASSERT_TRUE(db.status(&more));
  // This entry is filled in because the caller's map already held the key; the first call, made
  // with an empty map, did not add it.
  EXPECT_EQ(more["opaque"], std::string(16, '\0'));
  EXPECT_EQ(more["mine"], "kept");
  // Five entries from the database, the requested one and the caller's own.
  EXPECT_EQ(more.size(), 7u);
}

TYPED_TEST(ProtoDBTest, SynchronizeAndOccupyRunTheirProcessors) {
  TypeParam db;
  RecordingTrigger trigger;
  // The trigger has to be set before the open so that the open itself is recorded.
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  ASSERT_TRUE(db.open("sync", BasicDB::MODE_WRITER));
  ASSERT_TRUE(db.set("k", "vv"));
  RecordingProcessor yes(true), no(false);
  RecordingChecker checker;
  ASSERT_TRUE(db.synchronize(true, &yes, &checker));
  // The processor gets the path, the number of records and the total size, here 1 + 2 bytes for
  // k=vv.
  EXPECT_EQ(yes.calls, std::vector<std::string>{"sync:1:3"});
  EXPECT_EQ(checker.calls,
            (std::vector<std::string>{"synchronize:nothing to be synchronized:-1:-1",
                                      "synchronize:running the post processor:-1:-1"}));
  EXPECT_FALSE(db.synchronize(false, &no, nullptr));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  // Refuses the very first report, which comes before the processor's turn.
  RecordingChecker refusing(1);
  EXPECT_FALSE(db.synchronize(false, &yes, &refusing));
  EXPECT_STREQ(db.error().message(), "checker failed");
  // Still one call, from the first synchronize: a refusal by the checker keeps the processor from
  // running.
  EXPECT_EQ(yes.calls.size(), 1u);
  ASSERT_TRUE(db.occupy(true, &yes));
  // The processor is optional; without one the call succeeds.
  ASSERT_TRUE(db.occupy(false, nullptr));
  EXPECT_FALSE(db.occupy(false, &no));
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "processing failed");
  ASSERT_TRUE(db.close());
  EXPECT_TRUE(db.occupy(true, &yes));  // needs no open database
  // The failed occupy fires the trigger like the successful ones. Of the three synchronize calls
  // only two do, so not every failing call is reported.
  EXPECT_EQ(trigger.calls,
            (std::vector<std::string>{"0:open", "4:synchronize", "4:synchronize", "5:occupy",
                                      "5:occupy", "5:occupy", "1:close", "5:occupy"}));
}

TYPED_TEST(ProtoDBTest, MetaTriggersFireAfterEachMetaOperation) {
  TypeParam db;
  RecordingTrigger trigger;
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  ASSERT_TRUE(db.open("m", BasicDB::MODE_WRITER));
  // The trigger can't be changed while the database is open.
  EXPECT_FALSE(db.tune_meta_trigger(nullptr));
  DB::Visitor visitor;
  ASSERT_TRUE(db.iterate(&visitor));
  ASSERT_TRUE(db.scan_parallel(&visitor, 2));
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.end_transaction(true));
  ASSERT_TRUE(db.begin_transaction_try());
  ASSERT_TRUE(db.end_transaction(false));
  // The first try begins a transaction and the second is refused, so the whole is false and one
  // transaction stays open for the next line to end. The refused try adds no entry to the list
  // below.
  EXPECT_FALSE(db.begin_transaction_try() && db.begin_transaction_try());
  ASSERT_TRUE(db.end_transaction(true));
  ASSERT_TRUE(db.close());
  // Committing and aborting carry the same message but different kinds, 7 and 8.
  EXPECT_EQ(trigger.calls,
            (std::vector<std::string>{
                "0:open", "3:iterate", "3:scan_parallel", "2:clear",
                "6:begin_transaction", "7:end_transaction", "6:begin_transaction_try",
                "8:end_transaction", "6:begin_transaction_try", "7:end_transaction",
                "1:close"}));
}

TYPED_TEST(ProtoDBTest, ThreadsOnOneDatabaseKeepCountsExact) {
  BasicDB& db = this->db_;
  const int thnum = 8, ops = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < ops; i++) {
        // Each thread writes its own keys as well as shared ones, so the final count tests
        // insertions from all the threads without any overlap.
        std::string own = "t" + std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(db.set(own, std::to_string(t) + ":" + std::to_string(i)));
        EXPECT_NE(db.increment("counter", 1), INT64MIN);
        EXPECT_NE(db.increment("c" + std::to_string(i % 16), 2), INT64MIN);
        EXPECT_TRUE(db.append("shared" + std::to_string(i % 4), "x"));
        std::string shared = "s" + std::to_string(i % 50), value;
        // Of all the threads, one succeeds in adding each of these keys. Nobody removes them, so
        // the read that follows must find the record.
        if (db.add(shared, std::to_string(t))) {
          EXPECT_TRUE(db.get(shared, &value));
        }
        if (i % 3 == 0) {
          EXPECT_TRUE(db.remove(own));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 2000 rounds each give 16000.
  EXPECT_EQ(db.increment("counter", 0), thnum * ops);
  int64_t sum = 0;
  for (int i = 0; i < 16; i++) sum += db.increment("c" + std::to_string(i), 0);
  EXPECT_EQ(sum, 2 * thnum * ops);
  int64_t xs = 0;
  // check gives the size of the value, so the sum counts the appended letters and shows whether an
  // append was lost.
  for (int i = 0; i < 4; i++) xs += db.check("shared" + std::to_string(i));
  EXPECT_EQ(xs, thnum * ops);
  // Each thread removes its keys for i = 0, 3, up to 1998, which is (2000 + 2) / 3 = 667 keys.
  // That leaves 1333 per thread and 10664 in all.
  int64_t own_left = thnum * (ops - (ops + 2) / 3);
  // Added to these are the one counter, 16 numbered counters, 4 appended records and 50 records
  // from add, which makes 10735.
  EXPECT_EQ(db.count(), own_left + 1 + 16 + 4 + 50);
  EXPECT_EQ(static_cast<int64_t>(walk(&db).size()), db.count());
}

TYPED_TEST(ProtoDBTest, ThreadsMixingCursorsScansAndWritesStayConsistent) {
  BasicDB& db = this->db_;
  for (int i = 0; i < 200; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "0"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 1500; i++) {
        // The keys stay within the 200 loaded ones. Since 7 and 200 keep the parity, threads 0 and
        // 2 set even keys and remove odd ones, while threads 1 and 3 do the reverse, so they work
        // against each other.
        std::string key = "k" + std::to_string((i * 7 + t) % 200);
        if (i % 2 == 0) {
          EXPECT_TRUE(db.set(key, std::to_string(i)));
        } else {
          // The result is not checked, because another thread may have removed the key already.
          db.remove(key);
        }
      }
    });
  }
  threads.emplace_back([&db, &stop] {
    while (!stop.load()) {
      std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
      // The writers may have removed every record at that moment, which is no error.
      if (!cur->jump()) continue;
      std::string key, value;
      int64_t n = 0;
      while (cur->get(&key, &value, true)) n++;
      // Records come and go during the walk, so the exact number is open, but no key outside the
      // first 200 is ever stored.
      EXPECT_LE(n, 200);
    }
  });
  threads.emplace_back([&db, &stop] {
    DB::Visitor visitor;
    while (!stop.load()) EXPECT_TRUE(db.scan_parallel(&visitor, 3));
  });
  // The writers finish by themselves. The cursor and scan threads run until the flag is set, so
  // the flag must come between the two joins.
  for (int t = 0; t < 4; t++) threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(static_cast<int64_t>(walk(&db).size()), db.count());
}

TYPED_TEST(ProtoDBTest, EveryCursorLosesItsPositionAtClearCloseAndAbort) {
  BasicDB& db = this->db_;
  const char* ways[] = {"clear", "close", "abort"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    // Each way starts from the same three records, as the round before ended with a clear.
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(db.set(k, k));
    std::unique_ptr<BasicDB::Cursor> first(db.cursor()), second(db.cursor());
    ASSERT_TRUE(first->jump());
    ASSERT_TRUE(second->jump("b"));
    if (std::string(way) == "clear") {
      ASSERT_TRUE(db.clear());
    } else if (std::string(way) == "close") {
      ASSERT_TRUE(db.close());
      // The sets that follow need an open database again.
      ASSERT_TRUE(db.open("p", BasicDB::MODE_WRITER));
    } else {
      ASSERT_TRUE(db.begin_transaction());
      // Gives the abort something to undo.
      ASSERT_TRUE(db.set("d", "d"));
      ASSERT_TRUE(db.end_transaction(false));
    }
    // The same keys stored again must not bring a position back.
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(db.set(k, k));
    std::string key;
    // Both cursors are checked, so a position that is dropped for just one of them does not pass.
    for (BasicDB::Cursor* cur : {first.get(), second.get()}) {
      EXPECT_FALSE(cur->get_key(&key));
      EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
      EXPECT_FALSE(cur->step());
      EXPECT_STREQ(db.error().message(), "no record");
    }
    ASSERT_TRUE(db.clear());
  }
}

TYPED_TEST(ProtoDBTest, VisitorThrowingForAnAbsentKeyLeavesNoRecord) {
  // Runs out of memory while making the value of an absent key.
  class ThrowingVisitor : public DB::Visitor {
   public:
    const char* visit_empty(const char*, size_t, size_t*) override { throw std::bad_alloc(); }
  };
  BasicDB& db = this->db_;
  ASSERT_TRUE(db.set("kept", "v"));
  ThrowingVisitor visitor;
  const struct { const char* what; std::function<void()> call; } cases[] = {
      {"accept", [&] { db.accept("lost", 4, &visitor, true); }},
      {"accept_bulk", [&] { db.accept_bulk({"kept", "lost"}, &visitor, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The exception has to reach the caller and must not be turned into a failed call.
    EXPECT_THROW(c.call(), std::bad_alloc);
    EXPECT_EQ(db.count(), 1);  // the method lock was released, too
    // Only kept=v counts, 4 + 1 bytes, so no part of the lost key was added to the size.
    EXPECT_EQ(db.size(), 5);
    EXPECT_EQ(get_or_none(&db, "lost"), "(none)");
    EXPECT_EQ(this->walked(), (Model{{"kept", "v"}}));
  }
}

TYPED_TEST(ProtoDBTest, VisitAfterComesLastInWalksAndScans) {
  // Every callback, in the order of the calls.
  class EventLog : public DB::Visitor, public MetaTrigger {
   public:
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      std::lock_guard<std::mutex> guard(mutex_);
      // Visits in a row are logged as one entry. The number of records doesn't matter here, just
      // where the visits stand among the other events.
      if (events.empty() || events.back() != "visit") events.push_back("visit");
      return NOP;
    }
    void visit_before() override { events.push_back("before"); }
    void visit_after() override { events.push_back("after"); }
    void trigger(MetaTrigger::Kind kind, const char* message) override {
      events.push_back(std::to_string(kind) + ":" + message);
    }
    std::vector<std::string> events;

   private:
    std::mutex mutex_;
  };
  EventLog log;  // outlives the database, whose destructor may still fire it
  TypeParam db;
  ASSERT_TRUE(db.tune_meta_trigger(&log));
  ASSERT_TRUE(db.open("e", BasicDB::MODE_WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  // Drops the entry from the open, so the list starts with the iteration.
  log.events.clear();
  ASSERT_TRUE(db.iterate(&log, false));
  ASSERT_TRUE(db.scan_parallel(&log, 2));
  // The meta trigger fires between the last visit and visit_after, in the walk as in the parallel
  // scan.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"before", "visit", "3:iterate", "after", "before",
                                      "visit", "3:scan_parallel", "after"}));
}

// Reports go to the logger by kind, each prefixed with the path held at that moment.
TYPED_TEST(ProtoDBTest, ReportsGoToTheLoggerByKindAfterThePath) {
  class RecordingLogger : public BasicDB::Logger {
   public:
    void log(const char*, int32_t, const char* func, Kind kind, const char* message) override {
      lines.push_back(std::string(func) + ":" + std::to_string(kind) + ":" + message);
    }
    std::vector<std::string> lines;
  };
  // The same calls run with two masks. The first lets debug and information lines through; the
  // second asks for errors alone, and none of these calls reports at that level.
  const struct { uint32_t kinds; std::vector<std::string> lines; } cases[] = {
      {BasicDB::Logger::LOGKIND_DEBUG | BasicDB::Logger::LOGKIND_INFO,
       {"open:1:-: opening the database (path=a)", "get:2:a: 7: no record: no record",
        "close:1:a: closing the database (path=a)",
        "count:2:-: 2: invalid operation: not opened"}},
      {BasicDB::Logger::LOGKIND_ERROR, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    TypeParam db;
    RecordingLogger logger;
    // Set before the open so that the opening line is caught. That line shows "-" for the path,
    // which is not held yet, while the closing line still shows a.
    ASSERT_TRUE(db.tune_logger(&logger, c.kinds));
    ASSERT_TRUE(db.open("a", BasicDB::MODE_WRITER));
    std::string value;
    EXPECT_FALSE(db.get("k", &value));
    ASSERT_TRUE(db.close());
    EXPECT_EQ(db.count(), -1);
    EXPECT_EQ(logger.lines, c.lines);
  }
}

TYPED_TEST(ProtoDBTest, ThreadsSeeOnlyTheirOwnLastError) {
  TypeParam db;
  EXPECT_EQ(db.error().code(), Error::EC_SUCCESS);
  EXPECT_STREQ(db.error().message(), "no error");
  ASSERT_TRUE(db.open("t", BasicDB::MODE_WRITER));
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  std::thread other([&] {
    // The main thread has just failed with "no record", but this thread has had no failure of its
    // own yet.
    EXPECT_EQ(db.error().code(), Error::EC_SUCCESS);
    // Begins a transaction and is refused the second, which leaves an error for this thread alone.
    EXPECT_FALSE(db.begin_transaction_try() && db.begin_transaction_try());
    EXPECT_STREQ(db.error().message(), "competition avoided");
    EXPECT_TRUE(db.end_transaction(true));
  });
  other.join();
  ASSERT_TRUE(db.set("k", "v"));  // a success resets nothing
  // Neither the other thread's error nor the successful set has replaced the main thread's own.
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  EXPECT_STREQ(db.error().message(), "no record");
}

TYPED_TEST(ProtoDBTest, ReaderRefusesEveryWriteButClear) {
  TypeParam db;
  ASSERT_TRUE(db.open("r", BasicDB::MODE_READER));
  std::map<std::string, std::string> recs;
  std::string value;
  // Each call, whether it succeeds, and the error it leaves (0 for a success).
  const struct { const char* what; std::function<bool()> call; Error::Code code; } cases[] = {
      {"set", [&] { return db.set("k", "v"); }, Error::EC_NO_PERMISSION},
      {"add", [&] { return db.add("k", "v"); }, Error::EC_NO_PERMISSION},
      {"remove", [&] { return db.remove("k"); }, Error::EC_NO_PERMISSION},
      {"atomic get_bulk", [&] { return db.get_bulk({"k"}, &recs, true) >= 0; },
       Error::EC_NO_PERMISSION},
      {"atomic set_bulk", [&] { return db.set_bulk({{"k", "v"}}, true) >= 0; },
       Error::EC_NO_PERMISSION},
      {"begin_transaction_try", [&] { return db.begin_transaction_try(); },
       Error::EC_NO_PERMISSION},
      {"get", [&] { return db.get("k", &value); }, Error::EC_NO_RECORD},
      {"clear", [&] { return db.clear(); }, Error::EC_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Successful calls leave the last error as it is, so without this reset the code of the
    // previous case could be taken for this one's.
    db.set_error("t", 1, "t", Error::EC_SUCCESS, "no error");  // a clean slate
    // The atomic get_bulk is refused although it only reads, while clear succeeds on a reader.
    EXPECT_EQ(c.call(), c.code == Error::EC_SUCCESS);
    EXPECT_EQ(db.error().code(), c.code);
    if (c.code == Error::EC_NO_PERMISSION) {
      EXPECT_STREQ(db.error().message(), "permission denied");
    }
  }
  EXPECT_EQ(db.count(), 0);
}

}  // namespace
}  // namespace zembra
