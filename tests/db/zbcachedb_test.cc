// zbcachedb_test.cc: CacheDB: slots and sizes, key cutting, least-recently-used eviction against a
// model, transactions and eviction, compression, cursors, scans and threads on one database.
#include "zbcachedb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
const uint32_t RW = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;
const int64_t SHARE = sizeof(CacheDB) / 16;  // a slot's share of the object size

// The low 4 bits of the hash pick one of the 16 slots. This has to agree with the way CacheDB
// places its keys, since keys_of_slot, LruModel and the per-slot expectations are all built on it.
int slot_of(const std::string& key) { return hashmurmur(key.data(), key.size()) & 15; }

// n keys of one slot.
std::vector<std::string> keys_of_slot(int slot, size_t n) {
  // Tries k0, k1, k2 and so on, keeping the keys that hash to the slot. The result is the same in
  // each call and a longer list begins with the shorter one, so a test can ask again for a slot's
  // keys and get those it stored before.
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < n; i++) {
    std::string key = "k" + std::to_string(i);
    if (slot_of(key) == slot) keys.push_back(key);
  }
  return keys;
}

// The total size capacity that leaves a slot of bnum buckets exactly siz bytes.
int64_t cap_for_slot(int64_t siz, int64_t bnum) { return 16 * (siz + SHARE + 8 * bnum - 1); }

// Collects what iterate visits into a sorted map, so the result says nothing about the access
// order; cursor_keys serves for that. A failing iterate is reported but does not end the test, and
// the records seen so far are returned.
std::map<std::string, std::string> records_of(BasicDB* db) {
  struct Collector : public DB::Visitor {
    std::map<std::string, std::string> recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      recs[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
      return NOP;
    }
  } collector;
  EXPECT_TRUE(db->iterate(&collector, false));
  return collector.recs;
}

// The keys in cursor order: slot by slot, oldest first.
std::vector<std::string> cursor_keys(BasicDB* db) {
  std::vector<std::string> keys;
  std::unique_ptr<DB::Cursor> cur(db->cursor());
  // The jump fails when there is no first record, so an empty database gives an empty list rather
  // than a test failure.
  if (!cur->jump()) return keys;
  std::string key;
  while (cur->get_key(&key, true)) keys.push_back(key);
  return keys;
}

// Gives the same answer for a present and an absent key. The buffer is neither copied nor checked
// against the size, so it must outlive the visitor; the tests use this to return NOP itself or to
// claim a size far beyond the real bytes.
class FixedVisitor : public DB::Visitor {
 public:
  FixedVisitor(const char* rbuf, size_t rsiz) : rbuf_(rbuf), rsiz_(rsiz) {}
  const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
    *sp = rsiz_;
    return rbuf_;
  }
  const char* visit_empty(const char*, size_t, size_t* sp) override {
    *sp = rsiz_;
    return rbuf_;
  }

 private:
  const char* rbuf_;
  size_t rsiz_;
};

// The least-recently-used order and capacities of the 16 slots, as the engine should keep them.
class LruModel {
 public:
  // Both limits are for one slot, not for the whole database, and UINT64MAX stands for no limit.
  // The caller converts: a count capacity of 100 becomes 100 / 16 + 1 = 7 records a slot.
  LruModel(uint64_t capcnt, uint64_t capsiz) : capcnt_(capcnt), capsiz_(capsiz) {}
  void set(const std::string& key, const std::string& value) {
    Slot& slot = slots_[slot_of(key)];
    auto it = slot.recs.find(key);
    if (it == slot.recs.end()) {
      // The key is linked into the order first, so that the iterator stored with the record can
      // point at its own list element; touch and remove later unlink it through that iterator
      // without a search.
      slot.order.push_back(key);
      slot.recs[key] = {value, std::prev(slot.order.end())};
      // A record weighs its key, its value and 40 bytes: "abc" with "vwxyz" counts 3 + 5 + 40 =
      // 48.
      slot.size += key.size() + value.size() + 40;
      check(&slot);
      return;
    }
    // Taken before the old value is overwritten. Only a longer value triggers the capacity check,
    // so an update that keeps or shortens the value evicts nothing even when the slot is above its
    // limit.
    bool grown = value.size() > it->second.first.size();
    slot.size += value.size();
    slot.size -= it->second.first.size();
    it->second.first = value;
    // The record becomes the newest before the check, so an update that grows the slot evicts
    // another record first, unless this is the slot's only one.
    touch(&slot, key);
    if (grown) check(&slot);
  }
  bool get(const std::string& key, std::string* value) {
    Slot& slot = slots_[slot_of(key)];
    auto it = slot.recs.find(key);
    if (it == slot.recs.end()) return false;
    *value = it->second.first;
    touch(&slot, key);
    return true;
  }
  bool remove(const std::string& key) {
    Slot& slot = slots_[slot_of(key)];
    auto it = slot.recs.find(key);
    if (it == slot.recs.end()) return false;
    // The key may be a reference to the front element of the order list, as check passes it. It is
    // read here for the last time, before the erase below destroys that element, and the record
    // itself is then erased by iterator and not by key.
    slot.size -= key.size() + it->second.first.size() + 40;
    slot.order.erase(it->second.second);
    slot.recs.erase(it);
    return true;
  }
  std::vector<std::string> order() const {
    std::vector<std::string> keys;
    // Slots are joined in ascending number, oldest key first within each, which is the order in
    // which a cursor is expected to walk the database.
    for (const Slot& slot : slots_) keys.insert(keys.end(), slot.order.begin(), slot.order.end());
    return keys;
  }
  std::map<std::string, std::string> records() const {
    std::map<std::string, std::string> recs;
    for (const Slot& slot : slots_) {
      for (const auto& rec : slot.recs) recs[rec.first] = rec.second.first;
    }
    return recs;
  }

 private:
  struct Slot {
    std::list<std::string> order;  // oldest first
    // The iterator points at the key's element in order. List iterators stay valid while other
    // elements come and go, so only touch has to renew it.
    std::map<std::string, std::pair<std::string, std::list<std::string>::iterator>> recs;
    uint64_t size = 0;
  };
  // The key must already have a record, or the lookup would create one with an iterator that
  // points nowhere. It must not refer to the list's own element either, because that element is
  // erased before the key is pushed again.
  void touch(Slot* slot, const std::string& key) {
    auto& rec = slot->recs[key];
    slot->order.erase(rec.second);
    slot->order.push_back(key);
    rec.second = std::prev(slot->order.end());
  }
  void check(Slot* slot) {
    // At most one record goes per call, even when the slot remains above a limit afterwards. A
    // loop here would make the model evict more than the engine is expected to.
    if ((slot->recs.size() > capcnt_ || slot->size > capsiz_) && !slot->order.empty()) {
      remove(slot->order.front());
    }
  }
  uint64_t capcnt_;
  uint64_t capsiz_;
  Slot slots_[16];
};

// The expected bucket counts are the smallest primes not below a sixteenth of the tuned number:
// 160 / 16 = 10 gives 11, 1000 / 16 = 62 gives 67, and 0 or 15 give 2. Without tuning, or with -1,
// a slot has 65537.
TEST(CacheDB, BucketsPerSlotGiveTheSize) {
  const struct { bool tune; int64_t tuned; int64_t per_slot; } cases[] = {
      {false, 0, 65537}, {true, -1, 65537}, {true, 0, 2}, {true, 15, 2}, {true, 160, 11},
      {true, 1000, 67}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tuned);
    CacheDB db;
    if (c.tune) {
      ASSERT_TRUE(db.tune_buckets(c.tuned));
    }
    ASSERT_TRUE(db.open("a", RW));
    // The size of an empty database is the object plus one 8-byte entry for each bucket in the 16
    // slots.
    const int64_t base = sizeof(CacheDB) + 16 * 8 * c.per_slot;
    EXPECT_EQ(db.size(), base);
    ASSERT_TRUE(db.set("abc", "vwxyz"));
    // The record adds 3 key bytes, 5 value bytes and 40 bytes of overhead.
    EXPECT_EQ(db.size(), base + 48);
    ASSERT_TRUE(db.close());
  }
}

TEST(CacheDB, KeysBeyondTheLimitAreCutToIt) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  // The prefix is exactly as long as the longest key kept, so the suffixes "one" and "two" are cut
  // away and both sets write the same record.
  const std::string prefix(1048575, 'k');
  ASSERT_TRUE(db.set(prefix + "one", "1"));
  ASSERT_TRUE(db.set(prefix + "two", "2"));
  EXPECT_EQ(db.count(), 1);
  std::string value;
  ASSERT_TRUE(db.get(prefix, &value));
  EXPECT_EQ(value, "2");
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  // The lookups cut their key in the same way: neither "three" nor "x" was ever stored behind the
  // prefix, yet the cursor and get_bulk both find the record.
  ASSERT_TRUE(cur->jump(prefix + "three"));
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, prefix);
  std::map<std::string, std::string> recs;
  EXPECT_EQ(db.get_bulk({prefix + "x"}, &recs), 1);
}

TEST(CacheDB, CountCapacityKeepsEachSlotAtItsShare) {
  CacheDB db;
  // A slot's share is 100 / 16 + 1 = 7 records, so the full database holds 16 * 7 = 112, more than
  // the capacity asked for.
  ASSERT_TRUE(db.cap_count(100));
  ASSERT_TRUE(db.open("a", RW));
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  }
  int per_slot[16] = {};
  for (const std::string& key : cursor_keys(&db)) per_slot[slot_of(key)]++;
  for (int s = 0; s < 16; s++) {
    EXPECT_EQ(per_slot[s], 7) << "slot " << s;
  }
  // The survivors of a slot are its newest insertions.
  const std::vector<std::string> slot3 = keys_of_slot(3, 1000);
  std::vector<std::string> newest;
  // The list of 1000 keys of slot 3 runs far past k999, the last key inserted, so the later ones
  // are dropped. What is left is in insertion order, and its last 7 are the expected survivors.
  for (const std::string& key : slot3) {
    if (std::stoi(key.substr(1)) < 1000) newest.push_back(key);
  }
  newest.erase(newest.begin(), newest.end() - 7);
  std::vector<std::string> kept;
  for (const std::string& key : cursor_keys(&db)) {
    if (slot_of(key) == 3) kept.push_back(key);
  }
  EXPECT_EQ(kept, newest);
}

TEST(CacheDB, GetMovesTheRecordToTheNewestEndAndItsCursorOn) {
  CacheDB db;
  // The share is 48 / 16 + 1 = 4, so the four insertions below just fill the slot and the fifth
  // key evicts.
  ASSERT_TRUE(db.cap_count(16 * 3));  // 4 records a slot
  ASSERT_TRUE(db.open("a", RW));
  const std::vector<std::string> keys = keys_of_slot(5, 5);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(db.set(keys[i], keys[i]));
  }
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump(keys[0]));
  std::string value;
  ASSERT_TRUE(db.get(keys[0], &value));  // a use: keys[0] becomes the newest
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, keys[1]);  // the cursor moved on without the record
  ASSERT_TRUE(db.set(keys[4], keys[4]));  // evicts the least recently used, keys[1]
  // The read turned 0, 1, 2, 3 into 1, 2, 3, 0; the insertion then dropped keys[1] at the front
  // and added keys[4] at the back. The cursor stood on keys[1] and was carried to keys[2].
  const std::vector<std::string> order = {keys[2], keys[3], keys[0], keys[4]};
  EXPECT_EQ(cursor_keys(&db), order);
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, keys[2]);
  // The cursor is on the last record of the only slot in use. Had the read unlinked and relinked
  // that record, the cursor would have been moved off it and have nowhere to go.
  ASSERT_TRUE(cur->jump(keys[4]));
  ASSERT_TRUE(db.get(keys[4], &value));  // already the newest: nothing moves
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, keys[4]);
}

TEST(CacheDB, RandomOperationsMatchAnLruModelPerSlot) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  // One case limits the records, one the bytes and one both, where 0 means no limit. The byte
  // figures are for one slot and are turned into a total by cap_for_slot.
  const struct { int64_t capcnt; int64_t capsiz; } cases[] = {{100, 0}, {0, 20000}, {200, 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capcnt) + " records, " + std::to_string(c.capsiz) + " bytes");
    CacheDB db;
    // 160 gives 11 buckets a slot, the number passed to cap_for_slot below. The two must agree,
    // because the bucket arrays are charged against the size capacity.
    ASSERT_TRUE(db.tune_buckets(160));
    ASSERT_TRUE(db.cap_count(c.capcnt));
    ASSERT_TRUE(db.cap_size(c.capsiz > 0 ? cap_for_slot(c.capsiz, 11) : 0));
    ASSERT_TRUE(db.open("a", RW));
    // The model gets per-slot limits: 100 records become 7 and 200 become 13, while the bytes are
    // passed on as they are.
    LruModel model(c.capcnt > 0 ? c.capcnt / 16 + 1 : UINT64MAX,
                   c.capsiz > 0 ? c.capsiz : UINT64MAX);
    for (int i = 0; i < 20000; i++) {
      std::string key = rnd.key(3000);
      switch (rnd.uniform(4)) {
        case 0:
        case 1: {
          std::string value = rnd.value(rnd.uniform(300));
          ASSERT_TRUE(db.set(key, value));
          model.set(key, value);
          break;
        }
        case 2: {
          std::string got, want;
          // The model's read has to run even though only its answer seems to matter, since a hit
          // makes the record the newest in the model as it does in the database.
          bool found = model.get(key, &want);
          ASSERT_EQ(db.get(key, &got), found);
          if (found) {
            ASSERT_EQ(got, want);
          }
          break;
        }
        default:
          ASSERT_EQ(db.remove(key), model.remove(key));
      }
      // The order is also compared along the way, so that a wrong move shows within 2000
      // operations and is not hidden by later evictions.
      if (i % 2000 == 0) {
        ASSERT_EQ(cursor_keys(&db), model.order());
      }
    }
    EXPECT_EQ(cursor_keys(&db), model.order());
    EXPECT_EQ(records_of(&db), model.records());
  }
}

// Reads leave their moves to the newest end queued in the slot; long runs of reads (past the
// queue's length) followed by a write, an eviction, a cursor walk or a transaction's end must
// give the order that the reads and writes made, one after another.
TEST(CacheDB, LongRunsOfReadsKeepTheOrderOfEveryRead) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  const std::vector<std::string> keys = keys_of_slot(3, 60);
  const int runs[] = {1, 30, 31, 32, 255, 256, 257, 700};
  for (int run : runs) {
    SCOPED_TRACE("run of " + std::to_string(run) + " reads");
    CacheDB db;
    ASSERT_TRUE(db.tune_buckets(160));
    ASSERT_TRUE(db.cap_count(16 * 50));  // each slot holds 50 records
    ASSERT_TRUE(db.open("a", RW));
    LruModel model(50, UINT64MAX);
    for (int round = 0; round < 6; round++) {
      for (int i = 0; i < run; i++) {
        const std::string& key = keys[rnd.uniform(keys.size())];
        std::string got, want;
        const bool found = model.get(key, &want);
        ASSERT_EQ(db.get(key, &got), found);
        if (found) {
          ASSERT_EQ(got, want);
        }
      }
      // Rounds 0 and 3 write, rounds 1 and 4 run a transaction, and rounds 2 and 5 do neither, so
      // there the cursor walk below comes straight after the reads.
      switch (round % 3) {
        case 0: {  // an insertion that may evict the oldest record
          const std::string& key = keys[rnd.uniform(keys.size())];
          ASSERT_TRUE(db.set(key, "v" + std::to_string(round)));
          model.set(key, "v" + std::to_string(round));
          break;
        }
        case 1:
          ASSERT_TRUE(db.begin_transaction());
          // Round 1 aborts and round 4 commits. Both transactions are empty, so the model has
          // nothing to follow and the order must come out the same either way.
          ASSERT_TRUE(db.end_transaction(round % 2 == 0));
          break;
        default:
          break;
      }
      ASSERT_EQ(cursor_keys(&db), model.order());
    }
    EXPECT_EQ(records_of(&db), model.records());
  }
}

// Readers of one slot side by side with a writer that inserts into it and evicts: the moves the
// readers queue never touch a freed record, and the slot stays whole.
TEST(CacheDB, ThreadsReadingOneSlotBesideAnEvictingWriterKeepItWhole) {
  const std::vector<std::string> keys = keys_of_slot(5, 400);
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(160));
  // The share is 1600 / 16 + 1 = 101 records. The 100 stored below leave room for one more; after
  // that, inserting an absent key evicts.
  ASSERT_TRUE(db.cap_count(16 * 100));
  ASSERT_TRUE(db.open("a", RW));
  for (size_t i = 0; i < 100; i++) ASSERT_TRUE(db.set(keys[i], keys[i]));
  const int readers = 6, ops = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(t);
      std::string value;
      for (int i = 0; i < ops; i++) {
        const std::string& key = keys[rnd.uniform(keys.size())];
        // A miss is no error, since the writer may have evicted the key or not yet stored it. On a
        // hit the value equals the key, so a value taken from another or a freed record would
        // show.
        if (db.get(key, &value)) {
          ASSERT_EQ(value, key);
        }
      }
    });
  }
  threads.emplace_back([&] {
    zbtest::Rnd rnd(99);
    for (int i = 0; i < ops; i++) {
      const std::string& key = keys[rnd.uniform(keys.size())];
      ASSERT_TRUE(db.set(key, key));
    }
  });
  for (auto& th : threads) th.join();
  const std::vector<std::string> order = cursor_keys(&db);
  // The walk must meet as many records as count reports and meet none of them twice, which a
  // broken link or a record relinked wrongly would upset.
  EXPECT_EQ(static_cast<int64_t>(order.size()), db.count());
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
  EXPECT_LE(db.count(), 101);
}

// Two readers and a writer of one slot take turns in an order drawn at random, one operation a
// turn: each read ends before the next operation begins, in whichever thread, so the access
// order must be the one of the operations one after another, although the readers' moves wait
// queued per thread and are applied by whoever drains them, beside the writer's evictions.
TEST(CacheDB, ThreadsTakingTurnsKeepTheOrderOfEveryRead) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<std::string> keys = keys_of_slot(7, 90);
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(160));
  ASSERT_TRUE(db.cap_count(16 * 60));  // the slot holds 61 records
  ASSERT_TRUE(db.open("a", RW));
  LruModel model(61, UINT64MAX);
  // The slot starts exactly full at 960 / 16 + 1 = 61 of its 90 keys, so the first write of an
  // absent key already evicts.
  for (size_t i = 0; i < 61; i++) {
    ASSERT_TRUE(db.set(keys[i], "v"));
    model.set(keys[i], "v");
  }
  const int steps = 6000;
  std::vector<int> turns(steps);  // 0 and 1 read, 2 writes; long runs of reads between writes
  zbtest::Rnd rnd(seed);
  // About one turn in twenty is a write and the rest fall to either reader. The plan is drawn
  // before the threads start, so they only read it.
  for (int& turn : turns) turn = rnd.uniform(20) == 0 ? 2 : static_cast<int>(rnd.uniform(2));
  std::atomic<int> step{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int who = 0; who < 3; who++) {
    threads.emplace_back([&, who] {
      zbtest::Rnd trnd(seed + 1 + who);
      for (;;) {
        // The step counter is what passes the turn. The thread named by turns[step] owns both the
        // database and the unlocked model until it stores the next step; the others yield and look
        // again.
        int cur = step.load();
        while (cur < steps && turns[cur] != who) {
          std::this_thread::yield();
          cur = step.load();
        }
        if (cur >= steps) return;
        // Failures are gathered in a flag and not asserted inside the thread: a thread that
        // returned without advancing the step would leave the others waiting for ever.
        if (failed.load()) {
          step.store(steps);  // the others stop too
          return;
        }
        const std::string& key = keys[trnd.uniform(keys.size())];
        if (who == 2) {
          const std::string value = "w" + std::to_string(cur);
          if (!db.set(key, value)) failed = true;
          model.set(key, value);
        } else {
          std::string got, want;
          const bool found = model.get(key, &want);
          if (db.get(key, &got) != found || got != want) failed = true;
        }
        // Now and then the thread in turn also compares the whole order.
        if (cur % 500 == 499 && cursor_keys(&db) != model.order()) failed = true;
        // This must be the last act of a turn. The store publishes the changes to the model to the
        // thread that loads the new step, and once it is done that thread may touch the model at
        // any moment.
        step.store(cur + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(failed.load());
  EXPECT_EQ(cursor_keys(&db), model.order());
  EXPECT_EQ(records_of(&db), model.records());
}

// Readers hammer their own keys of one slot in a fixed cycle while a writer fills the slot
// with new keys, each insertion evicting the oldest record; a reader puts an evicted key back.
// Whatever the timing, the records of each thread that survive are the ones it touched last,
// in the order it touched them.
TEST(CacheDB, ThreadsReadingBesideEvictionsKeepEachThreadsLruOrder) {
  const int readers = 4, own = 4, ops = 5000, inserts = 600;
  // The first 16 keys belong to the readers, four to each, and the next 600 to the writer. No key
  // is shared, so each thread's own last touches can be compared with the final order.
  const std::vector<std::string> keys = keys_of_slot(9, readers * own + inserts);
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(1600));
  ASSERT_TRUE(db.cap_count(16 * 48));  // the slot holds 49 records
  ASSERT_TRUE(db.open("a", RW));
  for (int i = 0; i < readers * own; i++) ASSERT_TRUE(db.set(keys[i], keys[i]));
  // last[t][j]: the step of reader t's last touch of its key j, a hit or an insertion after its
  // eviction; before any, -own + j (its first insertion).
  std::vector<std::vector<int>> last(readers, std::vector<int>(own));
  // The writer keeps pace with the readers (insertion i waits for 25 x i reads in all), and the
  // readers' last two rounds of their keys wait for its end, so that their keys are there to
  // check.
  std::atomic<int> reads{0};
  std::atomic<bool> written{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; t++) {
    // Each reader writes only its own row of last, and the main thread reads the rows after the
    // joins, so they need no lock.
    threads.emplace_back([&, t] {
      for (int j = 0; j < own; j++) last[t][j] = j - own;
      std::string value;
      for (int i = 0; i < ops + 2 * own; i++) {
        // The last 8 steps start only after the final insertion. From then on just the 16 reader
        // keys are touched, fewer than the 49 the slot holds, so none of them can be evicted
        // again.
        if (i == ops) {
          while (!written.load()) std::this_thread::yield();
        }
        const std::string& key = keys[t * own + i % own];
        if (db.get(key, &value)) {
          EXPECT_EQ(value, key);
        } else {
          EXPECT_TRUE(db.set(key, key));  // evicted: back at the newest end
        }
        // An insertion after a miss counts as a touch like a hit, because both put the key at the
        // newest end.
        last[t][i % own] = i;
        reads++;
      }
    });
  }
  threads.emplace_back([&] {
    // The readers make 4 * 5000 = 20000 reads before they wait for the writer, and the last
    // insertion needs 25 * 599 = 14975, so the two waits cannot block each other.
    for (int i = 0; i < inserts; i++) {
      while (reads.load() < 25 * i) std::this_thread::yield();
      const std::string& key = keys[readers * own + i];
      EXPECT_TRUE(db.set(key, key));
    }
    written = true;
  });
  for (auto& th : threads) th.join();
  const std::vector<std::string> order = cursor_keys(&db);
  EXPECT_EQ(static_cast<int64_t>(order.size()), db.count());
  EXPECT_EQ(db.count(), 49);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
  // Each thread's keys by its own last touch, oldest first.
  std::vector<std::vector<std::string>> touched(readers + 1);
  for (int t = 0; t < readers; t++) {
    std::vector<int> idx(own);
    for (int j = 0; j < own; j++) idx[j] = j;
    // Sorts key numbers by the step of their last touch. A step touches one key, so no two values
    // within a reader are equal and the order is unambiguous.
    std::sort(idx.begin(), idx.end(), [&](int a, int b) { return last[t][a] < last[t][b]; });
    for (int j : idx) touched[t].push_back(keys[t * own + j]);
  }
  // The writer inserts its keys once each and never reads them, so their insertion order is also
  // their access order.
  for (int i = 0; i < inserts; i++) touched[readers].push_back(keys[readers * own + i]);
  for (size_t t = 0; t < touched.size(); t++) {
    SCOPED_TRACE("thread " + std::to_string(t));
    std::vector<std::string> kept;  // this thread's surviving keys, in access order
    for (const std::string& key : order) {
      if (std::find(touched[t].begin(), touched[t].end(), key) != touched[t].end()) {
        kept.push_back(key);
      }
    }
    // A reader's last rounds came after every insertion: all its keys are there.
    if (t < static_cast<size_t>(readers)) {
      EXPECT_EQ(kept.size(), static_cast<size_t>(own));
    }
    // Eviction takes the oldest first, so what survives of a thread's keys must be the end of its
    // touch list. If 30 of the writer's 600 keys are left, they have to be its last 30, in order.
    const std::vector<std::string> tail(touched[t].end() - kept.size(), touched[t].end());
    EXPECT_EQ(kept, tail);
  }
}

TEST(CacheDB, RandomOperationsMatchAStdMapWithoutCapacity) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(64));  // 5 buckets a slot: deep trees
  ASSERT_TRUE(db.open("a", RW));
  // The second map is a copy made when a transaction begins, which is what an abort has to bring
  // back.
  std::map<std::string, std::string> model, saved;
  bool tran = false;
  for (int64_t i = 0; i < 30000; i++) {
    std::string key = rnd.key(600), value = rnd.value(rnd.uniform(200));
    switch (rnd.uniform(7)) {
      case 0:
      case 1:
        ASSERT_TRUE(db.set(key, value));
        model[key] = value;
        break;
      case 2:
        // The emplace succeeds only for an absent key and leaves an existing value alone, which is
        // what add must answer and do.
        ASSERT_EQ(db.add(key, value), model.emplace(key, value).second);
        break;
      case 3:
        ASSERT_TRUE(db.append(key, value));
        // The index operator creates an empty value for an absent key, so the model agrees with an
        // append that stores a new record.
        model[key] += value;
        break;
      case 4:
        ASSERT_EQ(db.remove(key), model.erase(key) == 1);
        break;
      case 5: {
        std::string got;
        auto it = model.find(key);
        ASSERT_EQ(db.get(key, &got), it != model.end());
        if (it != model.end()) {
          ASSERT_EQ(got, it->second);
        }
        break;
      }
      default:
        // Transactions begin and end at random among the other operations. A clear can also fall
        // inside one, and an abort must then undo it together with the changes around it.
        if (!tran && rnd.uniform(40) == 0) {
          ASSERT_TRUE(db.begin_transaction());
          saved = model;
          tran = true;
        } else if (tran && rnd.uniform(40) == 0) {
          bool commit = rnd.uniform(2) == 0;
          ASSERT_TRUE(db.end_transaction(commit));
          if (!commit) model = saved;
          tran = false;
        } else if (rnd.uniform(200) == 0) {
          ASSERT_TRUE(db.clear());
          model.clear();
        }
    }
    // This comparison can fall inside an open transaction, where the changes made so far must
    // already be visible.
    if (i % 3000 == 0) {
      ASSERT_EQ(records_of(&db), model);
      ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
    }
  }
  // The loop may end with a transaction open. Committing it keeps the model as it is, so the final
  // comparison holds in both cases.
  if (tran) {
    ASSERT_TRUE(db.end_transaction(true));
  }
  EXPECT_EQ(records_of(&db), model);
  int64_t bytes = 0;
  for (const auto& rec : model) bytes += rec.first.size() + rec.second.size() + 40;
  // 64 / 16 = 4 gives 5 buckets a slot. The records must account for the rest of the size to the
  // byte, so anything lost or counted twice over 30000 operations shows here.
  EXPECT_EQ(db.size(), static_cast<int64_t>(sizeof(CacheDB)) + 16 * 8 * 5 + bytes);
}

TEST(CacheDB, TransactionsEvictNothingInsideAndOnePerSlotAtTheEnd) {
  CacheDB db;
  // The share is 32 / 16 + 1 = 3, and 5 keys go into each of the 16 slots, which makes the 80
  // records counted before the end.
  ASSERT_TRUE(db.cap_count(16 * 2));  // 3 records a slot
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.begin_transaction());
  for (int s = 0; s < 16; s++) {
    for (const std::string& key : keys_of_slot(s, 5)) {
      ASSERT_TRUE(db.set(key, "v"));
    }
  }
  EXPECT_EQ(db.count(), 80);
  ASSERT_TRUE(db.end_transaction(true));
  EXPECT_EQ(db.count(), 64);  // one eviction a slot: each keeps 4, above its 3
  const std::vector<std::string> keys = keys_of_slot(0, 5);
  std::string value;
  EXPECT_FALSE(db.get(keys[0], &value));
  // The slot had 4 records after the end of the transaction. This makes 5, and the single eviction
  // brings it back to 4, still above the share of 3; the oldest was keys[1].
  ASSERT_TRUE(db.set(keys[0], "back"));  // each insertion evicts one again
  EXPECT_EQ(db.count(), 64);
  EXPECT_FALSE(db.get(keys[1], &value));

}

TEST(CacheDB, AbortRestoresTheBeginningButNotAnEarlierEviction) {
  const std::vector<std::string> keys = keys_of_slot(0, 8);
  const std::string other = keys_of_slot(1, 1)[0];
  {
    CacheDB db;
    ASSERT_TRUE(db.cap_count(16 * 3));  // 4 records a slot
    ASSERT_TRUE(db.open("a", RW));
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(db.set(keys[i], "v"));
    }
    // The record in slot 1 makes sure that an abort rolls back more than one slot.
    ASSERT_TRUE(db.set(other, "v"));
    const auto before = records_of(&db);
    const auto order = cursor_keys(&db);
    const int64_t size = db.size();
    ASSERT_TRUE(db.begin_transaction());
    for (int i = 3; i < 8; i++) {
      ASSERT_TRUE(db.set(keys[i], "new"));
    }
    // Three records in slot 0, one in slot 1 and the five new ones, though slot 0 is now at 8 with
    // a share of 4.
    EXPECT_EQ(db.count(), 9);
    ASSERT_TRUE(db.end_transaction(false));  // inserts only: order and all come back
    EXPECT_EQ(records_of(&db), before);
    EXPECT_EQ(cursor_keys(&db), order);
    EXPECT_EQ(db.size(), size);
    ASSERT_TRUE(db.begin_transaction());
    // Here the abort has to undo an insertion, an update and two removals. Records and size are
    // compared but not the order, which updates and removals may disturb.
    ASSERT_TRUE(db.set(keys[4], "new"));
    ASSERT_TRUE(db.set(keys[0], "changed"));
    ASSERT_TRUE(db.remove(keys[1]));
    ASSERT_TRUE(db.remove(other));
    ASSERT_TRUE(db.end_transaction(false));
    EXPECT_EQ(records_of(&db), before);
    EXPECT_EQ(db.size(), size);
  }
  CacheDB db;
  ASSERT_TRUE(db.cap_count(16 * 3));
  ASSERT_TRUE(db.open("a", RW));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(db.set(keys[i], "v"));
  }
  ASSERT_TRUE(db.begin_transaction());
  for (int i = 3; i < 6; i++) {
    ASSERT_TRUE(db.set(keys[i], "new"));
  }
  ASSERT_TRUE(db.end_transaction(true));  // 6 in slot 0: evicts keys[0] only
  EXPECT_EQ(db.count(), 5);
  std::string value;
  EXPECT_FALSE(db.get(keys[0], &value));
  // Five records are in slot 0, one above its share. The abort takes keys[6] out again, which
  // leaves five, and the end of the transaction then evicts the oldest of them, keys[1].
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set(keys[6], "new"));
  ASSERT_TRUE(db.end_transaction(false));  // evicts keys[1]; keys[0] stays gone
  EXPECT_FALSE(db.get(keys[0], &value));
  EXPECT_FALSE(db.get(keys[1], &value));
  EXPECT_EQ(db.count(), 4);
}

TEST(CacheDB, ClearInsideATransactionAbortRestoresRecordsAndOrder) {
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(100));
  ASSERT_TRUE(db.open("a", RW));
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  }
  std::string value;
  // Reading every third key makes the order differ from the insertion order, so a restore that
  // merely inserted the records again would not pass.
  for (int i = 0; i < 200; i += 3) {
    ASSERT_TRUE(db.get("k" + std::to_string(i), &value));
  }
  const auto before = records_of(&db);
  const auto order = cursor_keys(&db);
  const int64_t size = db.size();
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("k1", "changed first"));
  ASSERT_TRUE(db.clear());
  EXPECT_EQ(db.count(), 0);
  // A record written after the clear has to vanish in the abort, and the k2 from before the clear
  // has to return with its old value.
  ASSERT_TRUE(db.set("k2", "after clear"));
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(records_of(&db), before);
  EXPECT_EQ(db.size(), size);
  // The clear logged the order it found, in which k1's set had made k1 the newest of its slot;
  // the abort restores that order and k1's old value.
  std::vector<std::string> restored = cursor_keys(&db);
  EXPECT_EQ(std::set<std::string>(restored.begin(), restored.end()),
            std::set<std::string>(order.begin(), order.end()));
  // Both lists are compared without k1, the one key whose place the transaction changed before the
  // clear; the others must keep their places exactly.
  std::vector<std::string> without_k1, order_without_k1;
  for (const auto& key : restored) if (key != "k1") without_k1.push_back(key);
  for (const auto& key : order) if (key != "k1") order_without_k1.push_back(key);
  EXPECT_EQ(without_k1, order_without_k1);
}

// A compressor that marks its output, or one that always fails.
class MarkingCompressor : public Compressor {
 public:
  explicit MarkingCompressor(bool works) : works_(works) {}
  char* compress(const void* buf, size_t size, size_t* sp) override {
    // A null result tells the database that compression failed, and the tests then expect the
    // value to be stored as it is.
    if (!works_) return nullptr;
    // The output is one byte longer than the input, so a test can tell from the size alone whether
    // a value went through the compressor, and whether it did so once.
    char* out = new char[size + 1];
    out[0] = 'Z';
    std::memcpy(out + 1, buf, size);
    *sp = size + 1;
    return out;
  }
  char* decompress(const void* buf, size_t size, size_t* sp) override {
    // The size is tested before the first byte is read, so empty input is refused without touching
    // it. Input without the mark was not made by compress and is refused too.
    if (!works_ || size < 1 || static_cast<const char*>(buf)[0] != 'Z') return nullptr;
    char* out = new char[size];
    std::memcpy(out, static_cast<const char*>(buf) + 1, size - 1);
    *sp = size - 1;
    return out;
  }

 private:
  bool works_;
};

TEST(CacheDB, CompressionStoresThroughTheCompressorOrRawWhenItFails) {
  // Declared ahead of the databases that are given pointers to them, so both outlive every user.
  MarkingCompressor marking(true), failing(false);
  const struct { const char* what; Compressor* comp; int8_t opts; int64_t extra; } cases[] = {
      {"marking", &marking, CacheDB::OPT_COMPRESS, 1},
      {"failing", &failing, CacheDB::OPT_COMPRESS, 0},
      {"null compressor", nullptr, CacheDB::OPT_COMPRESS, 0},
      {"option off", &marking, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CacheDB db;
    ASSERT_TRUE(db.tune_buckets(16));
    ASSERT_TRUE(db.tune_options(c.opts));
    ASSERT_TRUE(db.tune_compressor(c.comp));
    ASSERT_TRUE(db.open("a", RW));
    const int64_t base = db.size();
    ASSERT_TRUE(db.set("k", "value"));
    // The new value must be built from the plain old one and compressed as a whole. Joining two
    // stored forms would leave a second mark inside the value and make it a byte longer than
    // expected.
    ASSERT_TRUE(db.append("k", "+more"));
    std::string value;
    ASSERT_TRUE(db.get("k", &value));
    EXPECT_EQ(value, "value+more");
    // One key byte, the 10 bytes of "value+more" and 40 of overhead, plus one for the mark when
    // the compressor was used.
    EXPECT_EQ(db.size(), base + 1 + 10 + 40 + c.extra);
    const std::map<std::string, std::string> expected = {{"k", "value+more"}};
    EXPECT_EQ(records_of(&db), expected);
    std::unique_ptr<DB::Cursor> cur(db.cursor());
    ASSERT_TRUE(cur->jump());
    ASSERT_TRUE(cur->get_value(&value));
    EXPECT_EQ(value, "value+more");
    // An abort restores the stored bytes exactly.
    ASSERT_TRUE(db.begin_transaction());
    ASSERT_TRUE(db.set("k", "x"));
    ASSERT_TRUE(db.end_transaction(false));
    ASSERT_TRUE(db.get("k", &value));
    EXPECT_EQ(value, "value+more");
  }
  CacheDB db;
  ASSERT_TRUE(db.tune_options(CacheDB::OPT_COMPRESS));  // the default zlib compressor
  ASSERT_TRUE(db.open("a", RW));
  const int64_t base = db.size();
  const std::string big(100000, 'a');
  ASSERT_TRUE(db.set("k", big));
  // The 100000 equal bytes must shrink to less than 2000, with the key and the overhead included,
  // which storing them raw could not meet.
  EXPECT_LT(db.size() - base, 2000);
  std::string value;
  ASSERT_TRUE(db.get("k", &value));
  EXPECT_EQ(value, big);
}

// A compressor whose output claims the size of 4 GiB without holding it.
class HugeCompressor : public Compressor {
 public:
  // The cast widens the number before 1 is added; in 32 bits the sum would wrap to 0. The claimed
  // size is never backed by memory, so a caller that copied the output before checking its size
  // would read past the single byte.
  char* compress(const void*, size_t, size_t* sp) override {
    *sp = static_cast<size_t>(UINT32MAX) + 1;
    return new char[1];
  }
  char* decompress(const void*, size_t, size_t*) override { return nullptr; }
};

// In the raw case the visitor claims 4 GiB itself; in the other it returns 3 real bytes and the
// compressor claims 4 GiB for them. The limit therefore has to be applied to the stored size,
// after compression.
TEST(CacheDB, StoredValuesOf4GiBOrMoreAreRefused) {
  HugeCompressor huge;
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "raw");
    CacheDB db;
    ASSERT_TRUE(db.tune_options(compressed ? CacheDB::OPT_COMPRESS : 0));
    ASSERT_TRUE(db.tune_compressor(&huge));
    ASSERT_TRUE(db.open("a", RW));
    // Without compression one key exists and one does not, so both kinds of visit are refused.
    // With the huge compressor no record could be stored, so both keys are absent.
    if (!compressed) {
      ASSERT_TRUE(db.set("old", "v"));
    }
    const int64_t size = db.size();
    // The raw path is refused on the claimed size alone: the bytes are never read.
    const size_t claimed = compressed ? 3 : static_cast<size_t>(UINT32MAX) + 1;
    FixedVisitor visitor("new", claimed);
    for (const char* key : {"new", "old"}) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(db.accept(key, std::strlen(key), &visitor, true));
      EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
      EXPECT_STREQ(db.error().message(), "too long value");
    }
    // A refused value must leave nothing behind, neither a half-made record nor a changed size.
    EXPECT_EQ(db.size(), size);
    EXPECT_EQ(db.count(), compressed ? 0 : 1);
  }
}

TEST(CacheDB, ReadingVisitAppliesTheVisitorsChange) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  FixedVisitor change("new", 3);
  // The last argument asks for a visit that is not writable, yet on a database opened as writer
  // the returned value is stored. Callers that only want to read must have their visitor return
  // NOP.
  EXPECT_TRUE(db.accept("k", 1, &change, false));
  std::string value;
  ASSERT_TRUE(db.get("k", &value));
  EXPECT_EQ(value, "new");
}

TEST(CacheDB, CursorGrowthEvictingItsOwnRecordHasAlreadyMovedIt) {
  const std::vector<std::string> keys = keys_of_slot(0, 3);
  // The bytes of all three records, each with a 10-byte value. The capacity set from it leaves 5
  // bytes to spare, so the insertions evict nothing while growing one value from 10 to 200 does.
  int64_t three = 0;
  for (const auto& key : keys) three += key.size() + 10 + 40;
  const std::string big(200, 'b');
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(32));  // 2 buckets a slot
  ASSERT_TRUE(db.cap_size(cap_for_slot(three + 5, 2)));
  ASSERT_TRUE(db.open("a", RW));
  for (const auto& key : keys) {
    ASSERT_TRUE(db.set(key, std::string(10, 'v')));
  }
  EXPECT_EQ(db.count(), 3);
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  ASSERT_EQ(key, keys[0]);
  // The cursor's write leaves the record in its place as the oldest, so the eviction it causes
  // takes that very record. The cursor must leave it before it is freed; the step asked for then
  // goes on from keys[1].
  ASSERT_TRUE(cur->set_value(big.data(), big.size(), true));
  std::string value;
  EXPECT_FALSE(db.get(keys[0], &value));  // grown, still the oldest, evicted
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, keys[2]);  // moved to keys[1] by the eviction, then stepped
  ASSERT_TRUE(db.remove(keys[1]));
  ASSERT_TRUE(db.remove(keys[2]));
  ASSERT_TRUE(db.set(keys[0], "v"));
  ASSERT_TRUE(cur->jump());
  // A single record can be too big for its slot: 200 + 40 bytes and the key against 155 bytes and
  // three short keys. It evicts itself, and the write still succeeds although the step finds
  // nothing to go to.
  EXPECT_TRUE(cur->set_value(big.data(), big.size(), true));  // no record follows
  EXPECT_EQ(db.count(), 0);
  EXPECT_FALSE(cur->get_key(&key));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
}

TEST(CacheDB, CursorRemovalMovesOnAndCloseLeavesNoPosition) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  const std::vector<std::string> keys = keys_of_slot(9, 3);
  for (const auto& key : keys) {
    ASSERT_TRUE(db.set(key, key));
  }
  // Two cursors stand on the same record, so its removal through one of them has to move the other
  // along as well.
  std::unique_ptr<DB::Cursor> cur(db.cursor()), other(db.cursor());
  ASSERT_TRUE(cur->jump(keys[1]));
  ASSERT_TRUE(other->jump(keys[1]));
  ASSERT_TRUE(cur->remove());
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, keys[2]);
  ASSERT_TRUE(other->get_key(&key));
  EXPECT_EQ(key, keys[2]);
  // This was the last record in cursor order; keys[0] still exists but lies behind. The cursor
  // does not turn back to it and is left without a position.
  ASSERT_TRUE(db.remove(keys[2]));
  EXPECT_FALSE(cur->get_key(&key));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  // The plus sign turns each lambda into a plain function pointer. Without it the three would have
  // different types and could not stand in one list.
  for (auto call : {+[](DB::Cursor* c) { return c->jump_back(); },
                    +[](DB::Cursor* c) { return c->jump_back("k"); },
                    +[](DB::Cursor* c) { return c->step_back(); }}) {
    EXPECT_FALSE(call(cur.get()));
    EXPECT_EQ(db.error().code(), Error::EC_NOT_IMPLEMENTED);
  }
  // The cursor has a valid position when the database closes. After the reopening there is a
  // record again, but the old position must not come back to life.
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("a", "a"));
  EXPECT_FALSE(cur->step());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  // The first cursor is deleted while its database is alive, the second only after its database is
  // gone. The second delete must not reach into the destroyed object, and db() returning null is
  // how the cursor knows.
  DB::Cursor* orphan = db.cursor();
  {
    CacheDB gone;
    ASSERT_TRUE(gone.open("b", RW));
    delete orphan;
    orphan = gone.cursor();
  }
  EXPECT_EQ(orphan->db(), nullptr);
  delete orphan;
}

TEST(CacheDB, ClosedAndOpenDatabasesRefuseWhatTheirStateForbids) {
  CacheDB db;
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  FixedVisitor nop(DB::Visitor::NOP, 0);
  std::map<std::string, std::string> status;
  // Every call is turned into a bool that is false on refusal: count and size answer -1 and path
  // an empty string, so the loop can treat them like the others.
  const struct { const char* what; std::function<bool()> call; } closed[] = {
      {"accept", [&] { return db.accept("k", 1, &nop, false); }},
      {"accept_bulk", [&] { return db.accept_bulk({"k"}, &nop, false); }},
      {"iterate", [&] { return db.iterate(&nop, false); }},
      {"scan_parallel", [&] { return db.scan_parallel(&nop, 2); }},
      {"clear", [&] { return db.clear(); }},
      {"close", [&] { return db.close(); }},
      {"count", [&] { return db.count() >= 0; }},
      {"size", [&] { return db.size() >= 0; }},
      {"path", [&] { return !db.path().empty(); }},
      {"status", [&] { return db.status(&status); }},
      {"synchronize", [&] { return db.synchronize(); }},
      {"begin_transaction", [&] { return db.begin_transaction(); }},
      {"end_transaction", [&] { return db.end_transaction(); }},
      {"type", [&] { return db.type() != 0; }},
      {"recovered", [&] { return db.recovered(); }},
      {"cursor jump", [&] { return cur->jump(); }},
      {"cursor step", [&] { return cur->step(); }},
      {"cursor step_back", [&] { return cur->step_back(); }},
      {"cursor accept", [&] { return cur->accept(&nop, false); }}};
  for (const auto& c : closed) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "not opened");
  }
  EXPECT_FALSE(db.open("a", 0));
  EXPECT_STREQ(db.error().message(), "invalid mode");
  // The failed open with mode 0 must leave the database closed, which count shows with -1.
  EXPECT_EQ(db.count(), -1);
  ASSERT_TRUE(db.tune_type(BasicDB::DBTYPE_CACHE_TREE));
  // A reader opens without having any records, and both a write and a transaction are then refused
  // for lack of permission, not as operations on a closed database.
  ASSERT_TRUE(db.open("a", BasicDB::MODE_READER));
  EXPECT_EQ(db.type(), BasicDB::DBTYPE_CACHE_TREE);
  EXPECT_FALSE(db.set("k", "v"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_FALSE(db.begin_transaction_try());
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  // Tuning is only taken while closed. These calls all come while the database is open as reader,
  // and each must be refused whatever its value.
  for (auto tune : {+[](CacheDB* d) { return d->tune_buckets(1); },
                    +[](CacheDB* d) { return d->cap_count(1); },
                    +[](CacheDB* d) { return d->cap_size(1); },
                    +[](CacheDB* d) { return d->tune_options(0); },
                    +[](CacheDB* d) { return d->tune_compressor(nullptr); },
                    +[](CacheDB* d) { return d->tune_type(0); }}) {
    EXPECT_FALSE(tune(&db));
    EXPECT_STREQ(db.error().message(), "already opened");
  }
}

TEST(CacheDB, StatusFillsItsKeysAndTheAskedOptionalOnes) {
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(160));
  ASSERT_TRUE(db.cap_count(1000));
  ASSERT_TRUE(db.tune_options(CacheDB::OPT_COMPRESS));
  // With a null compressor the values are stored raw in spite of the option, which keeps the
  // expected size exact: two records of 1 + 1 + 40 = 42 bytes.
  ASSERT_TRUE(db.tune_compressor(nullptr));
  ASSERT_TRUE(db.tune_type(BasicDB::DBTYPE_CACHE_TREE));
  ASSERT_TRUE(db.open("p", RW));
  ASSERT_TRUE(db.set("k", "v"));
  ASSERT_TRUE(db.set("l", "w"));
  std::map<std::string, std::string> status;
  ASSERT_TRUE(db.status(&status));
  // The whole map is compared, so a key added to status has to be added here too. "bnum" is the
  // number asked for, 160, while the size counts the 16 * 11 = 176 buckets really made.
  const std::map<std::string, std::string> expected = {
      {"bnum", "160"}, {"capcnt", "1000"}, {"capsiz", "-1"}, {"chksum", "255"},
      {"count", "2"}, {"fmtver", "5"}, {"librev", "13"}, {"libver", "16"}, {"opts", "4"},
      {"path", "p"}, {"realtype", "33"}, {"recovered", "0"}, {"reorganized", "0"},
      {"size", std::to_string(sizeof(CacheDB) + 16 * 8 * 11 + 2 * 42)}, {"type", "32"}};
  EXPECT_EQ(status, expected);
  // The optional entries are filled only when the caller's map already has their keys, so they are
  // put in beforehand with empty values.
  std::map<std::string, std::string> asked = {{"opaque", ""}, {"bnum_used", ""}};
  ASSERT_TRUE(db.status(&asked));
  EXPECT_EQ(asked["opaque"], std::string(16, '\0'));
  std::set<uint64_t> buckets;  // (slot, bucket) of each key
  for (const std::string key : {"k", "l"}) {
    uint64_t hash = hashmurmur(key.data(), key.size());
    // The low 4 bits of the hash give the slot and the rest, modulo 11, the bucket. Bucket numbers
    // stay below 1000, so two different pairs cannot give the same sum; two keys in one bucket
    // count once.
    buckets.insert((hash & 15) * 1000 + (hash >> 4) % 11);
  }
  EXPECT_EQ(asked["bnum_used"], std::to_string(buckets.size()));
}

// Records the phases a checker is asked about and refuses the given "processing" count.
class PhaseChecker : public BasicDB::ProgressChecker {
 public:
  explicit PhaseChecker(int64_t refuse) : refuse_(refuse) {}
  bool check(const char* name, const char* message, int64_t cur, int64_t all) override {
    // The call is recorded before it is answered, so the refused call is the last entry in the
    // list.
    calls.push_back(std::string(name) + " " + message + " " + std::to_string(cur) + "/" +
                    std::to_string(all));
    return cur != refuse_;
  }
  std::vector<std::string> calls;

 private:
  int64_t refuse_;
};

TEST(CacheDB, IterateAppliesChangesWithoutMovingAndACheckerRefusalKeepsThem) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  const std::vector<std::string> keys = keys_of_slot(2, 4);
  for (const auto& key : keys) ASSERT_TRUE(db.set(key, key));
  struct Changer : public DB::Visitor {
    int visits = 0;
    const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
      // The second visit removes its record and the others return a new value of 14 bytes.
      if (++visits == 2) return REMOVE;
      *sp = 14;
      return "a longer value";
    }
  } changer;
  // The refusal comes at count 3, after the third record was visited and changed. keys[0] and
  // keys[2] therefore have the new value, keys[1] is gone and keys[3] was never reached; nothing
  // is rolled back. The total stays at 4 in spite of the removal.
  PhaseChecker checker(3);
  EXPECT_FALSE(db.iterate(&changer, false, &checker));  // writable false still applies
  EXPECT_STREQ(db.error().message(), "checker failed");
  const std::vector<std::string> calls = {"iterate beginning 0/4", "iterate processing 1/4",
                                          "iterate processing 2/4", "iterate processing 3/4"};
  EXPECT_EQ(checker.calls, calls);
  const std::map<std::string, std::string> expected = {
      {keys[0], "a longer value"}, {keys[2], "a longer value"}, {keys[3], keys[3]}};
  EXPECT_EQ(records_of(&db), expected);
  // The two records that grew stay where they were: changes made by iterate do not count as uses.
  const std::vector<std::string> order = {keys[0], keys[2], keys[3]};
  EXPECT_EQ(cursor_keys(&db), order);
}

TEST(CacheDB, SynchronizeAndOccupyRunTheirCheckersAndProcessors) {
  struct Proc : public BasicDB::FileProcessor {
    bool answer;
    std::string seen;
    explicit Proc(bool a) : answer(a) {}
    bool process(const std::string& path, int64_t count, int64_t size) override {
      seen = path + " " + std::to_string(count) + " " + std::to_string(size);
      return answer;
    }
  } yes(true), no(false);
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(16));
  ASSERT_TRUE(db.open("p", RW));
  ASSERT_TRUE(db.set("k", "v"));
  // Synchronize reports its phases with a count of -1, so a checker that refuses -2 accepts them
  // all, and the one below that refuses -1 stops the call at its first phase.
  PhaseChecker checker(-2);
  EXPECT_TRUE(db.synchronize(true, &yes, &checker));
  // The processor gets the path, the count and the size: 16 gives 2 buckets a slot, and the one
  // record takes 42 bytes.
  EXPECT_EQ(yes.seen, "p 1 " + std::to_string(sizeof(CacheDB) + 16 * 8 * 2 + 42));
  const std::vector<std::string> calls = {"synchronize nothing to be synchronized -1/-1",
                                          "synchronize running the post processor -1/-1"};
  EXPECT_EQ(checker.calls, calls);
  EXPECT_FALSE(db.synchronize(false, &no));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  PhaseChecker refusing(-1);
  EXPECT_FALSE(db.synchronize(false, &yes, &refusing));
  EXPECT_STREQ(db.error().message(), "checker failed");
  EXPECT_FALSE(db.occupy(true, &no));
  EXPECT_STREQ(db.error().message(), "processing failed");
  EXPECT_TRUE(db.occupy(false, &yes));
}

class ThreadCounter : public DB::Visitor {
 public:
  const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
    // Workers call the visitor at the same time, so the set and the counter need the lock. The two
    // getters take none and are meant for use after the scan has returned.
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(std::this_thread::get_id());
    visits_++;
    return NOP;
  }
  size_t threads() const { return ids_.size(); }
  int64_t visits() const { return visits_; }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
  int64_t visits_ = 0;
};

TEST(CacheDB, ThreadsOfAParallelScanArePowersOfTwoUpTo16) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  for (int i = 0; i < 2000; i++) {
    ASSERT_TRUE(db.set(std::to_string(i), "v"));
  }
  // The worker count is the power of two nearest to the number asked for, the higher one on a tie:
  // 5 gives 4, 6 gives 8, 11 gives 8 and 12 gives 16. 0 counts as 1, and 16, one worker a slot, is
  // the most.
  const struct { size_t thnum; size_t workers; } cases[] = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 4}, {6, 8}, {11, 8}, {12, 16}, {100, 16},
      {SIZE_MAX, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thnum);
    ThreadCounter counter;
    ASSERT_TRUE(db.scan_parallel(&counter, c.thnum));
    EXPECT_EQ(counter.threads(), c.workers);
    EXPECT_EQ(counter.visits(), 2000);
  }
  struct RefuseOnce : public BasicDB::ProgressChecker {
    std::atomic<int> processing{0};
    bool check(const char*, const char* message, int64_t, int64_t) override {
      // Refuses the eleventh "processing" call and no other. The counter is atomic because several
      // workers may ask at once, and the single refusal must fail the whole scan although later
      // calls are accepted.
      return std::string(message) != "processing" || processing.fetch_add(1) != 10;
    }
  } checker;
  ThreadCounter counter;
  EXPECT_FALSE(db.scan_parallel(&counter, 4, &checker));
  EXPECT_STREQ(db.error().message(), "checker failed");
  EXPECT_GT(counter.visits(), 100);
}

TEST(CacheDB, ThreadsReadingDuringAParallelScanKeepAccessOrder) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  for (int s = 0; s < 16; s++) {
    for (const auto& key : keys_of_slot(s, 3)) {
      ASSERT_TRUE(db.set(key, key));
    }
  }
  const std::vector<std::string> slot5 = keys_of_slot(5, 3);
  const auto order = cursor_keys(&db);
  std::atomic<bool> scanning{false}, release{false};
  struct Blocking : public DB::Visitor {
    std::atomic<bool>* scanning;
    std::atomic<bool>* release;
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      // The one worker stops in its first visit, in slot 0, until release is set; later visits
      // find it set and pass straight through. This holds the scan open for as long as the test
      // needs.
      scanning->store(true);
      while (!release->load()) std::this_thread::yield();
      return NOP;
    }
  } blocking;
  blocking.scanning = &scanning;
  blocking.release = &release;
  std::thread scanner([&] { EXPECT_TRUE(db.scan_parallel(&blocking, 1)); });
  while (!scanning.load()) std::this_thread::yield();  // the worker holds slot 0
  std::string value;
  // The keys are taken from slot 5 because the worker is held in slot 0, where a call could wait
  // for it. The read would normally move slot5[0], the oldest of three, and the write slot5[1];
  // during a scan neither may move.
  EXPECT_TRUE(db.get(slot5[0], &value));
  EXPECT_TRUE(db.set(slot5[1], "written during the scan"));
  // Has to come before the join, since the scan cannot end while its visitor is waiting.
  release.store(true);
  scanner.join();
  EXPECT_EQ(cursor_keys(&db), order);
  ASSERT_TRUE(db.get(slot5[0], &value));  // after the scan a use moves it again
  EXPECT_NE(cursor_keys(&db), order);
}

TEST(CacheDB, ThreadsBeginningATransactionWaitForTheRunningOne) {
  CacheDB db;
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("k", "first"));
  std::atomic<bool> begun{false};
  std::thread second([&] {
    EXPECT_TRUE(db.begin_transaction());
    begun.store(true);
    EXPECT_TRUE(db.set("k", "second"));
    EXPECT_TRUE(db.end_transaction(false));
  });
  // Gives the second thread time to reach its begin. A slow start cannot make the next check fail,
  // because begun stays false until this transaction has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun.load());
  std::string value;
  ASSERT_TRUE(db.get("k", &value));  // record operations go on meanwhile
  EXPECT_EQ(value, "first");
  // Only this lets the second thread go on, so it must come before the join. That thread then
  // aborts its own write, which is why "first" is still the value at the end.
  ASSERT_TRUE(db.end_transaction(true));
  second.join();
  EXPECT_TRUE(begun.load());
  ASSERT_TRUE(db.get("k", &value));
  EXPECT_EQ(value, "first");
}

TEST(CacheDB, LoggerAndTriggerSeeOpenErrorsAndClose) {
  // One object serves as logger and trigger and writes both into one list, which also fixes the
  // order of the two: at open and close the log line comes before the trigger.
  struct Lines : public BasicDB::Logger, public BasicDB::MetaTrigger {
    std::vector<std::string> lines;
    void log(const char*, int32_t, const char*, Logger::Kind kind,
             const char* message) override {
      lines.push_back(std::to_string(kind) + " " + message);
    }
    void trigger(MetaTrigger::Kind kind, const char* message) override {
      lines.push_back("T" + std::to_string(kind) + " " + message);
    }
  } lines;
  CacheDB db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_DEBUG |
                                         BasicDB::Logger::LOGKIND_INFO));
  ASSERT_TRUE(db.tune_meta_trigger(&lines));
  ASSERT_TRUE(db.open("a", RW));
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.close());
  // While the database is being opened it has no path yet, so the first line shows "-" in its
  // place. The missed get is logged as kind 2, and clear gives a trigger but no line under this
  // mask.
  const std::vector<std::string> expected = {
      "1 -: opening the database (path=a)", "T0 open", "2 a: 7: no record: no record",
      "T2 clear", "1 a: closing the database (path=a)", "T1 close"};
  EXPECT_EQ(lines.lines, expected);
}

TEST(CacheDB, ThreadsOnSharedKeysKeepCountsExact) {
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(1000));
  ASSERT_TRUE(db.open("a", RW));
  const int thnum = 16, ops = 3000;
  // published[t] is the newest number thread t may have written, so a reader that sees a higher
  // one in w's value has read something never stored. It starts at -1, below any number written.
  std::atomic<int64_t> published[thnum];
  for (auto& p : published) p.store(-1);
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(t);
      for (int c = 0; c < ops; c++) {
        // No capacity is set, so the counters cannot be evicted and start again from nothing,
        // which the exact total at the end depends on.
        ASSERT_GT(db.increment("counter" + std::to_string(c % 7), 1), 0);
        published[t].store(c);  // before the write: a reader never sees a later counter
        ASSERT_TRUE(db.set("w" + std::to_string(t), std::to_string(t) + ":" + std::to_string(c)));
        int w = rnd.uniform(thnum);
        std::string value;
        if (db.get("w" + std::to_string(w), &value)) {
          size_t colon = value.find(':');
          ASSERT_EQ(value.substr(0, colon), std::to_string(w));
          ASSERT_LE(std::stoll(value.substr(colon + 1)), published[w].load());
        }
        std::map<std::string, std::string> recs = {{"b" + std::to_string(rnd.uniform(50)), "x"},
                                                   {"b" + std::to_string(rnd.uniform(50)), "y"}};
        // The two random keys can be the same, which leaves one record in the map, so the result
        // is compared with the map's size and not with 2.
        ASSERT_EQ(db.set_bulk(recs), static_cast<int64_t>(recs.size()));
        db.remove("b" + std::to_string(rnd.uniform(50)));
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t total = 0;
  // An increment by 0 returns the counter without changing it. The 7 counters together must hold
  // one for each of the 16 * 3000 = 48000 increments; a lost update would make the sum smaller.
  for (int i = 0; i < 7; i++) total += db.increment("counter" + std::to_string(i), 0);
  EXPECT_EQ(total, thnum * ops);
  EXPECT_EQ(static_cast<int64_t>(records_of(&db).size()), db.count());
}

// Cursors moved across slots by other threads' reads and removals, while further threads remove
// the records they land on.
TEST(CacheDB, ThreadsMovingCursorsAndRemovalsKeepCursorsValid) {
  CacheDB db;
  ASSERT_TRUE(db.tune_buckets(64));
  ASSERT_TRUE(db.cap_count(16 * 2));  // 3 records a slot: moves cross slots often
  ASSERT_TRUE(db.open("a", RW));
  // The 64 keys exceed the 16 * 3 = 48 records that fit, so evictions move cursors as well as the
  // removals and reads do.
  const int keynum = 64;
  for (int i = 0; i < keynum; i++) {
    ASSERT_TRUE(db.set(std::to_string(i), std::string(i, 'v')));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(100 + t);
      std::string value;
      for (int i = 0; i < 20000; i++) {
        std::string key = std::to_string(rnd.uniform(keynum));
        switch (rnd.uniform(3)) {
          case 0:
            db.remove(key);
            break;
          case 1:
            db.set(key, std::string(rnd.uniform(40), 'w'));
            break;
          default:
            db.get(key, &value);
        }
      }
    });
  }
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(200 + t);
      std::vector<std::unique_ptr<DB::Cursor>> curs;
      // The cursors belong to the thread and are destroyed when its lambda ends, before the joins
      // return, so none of them outlives the database.
      for (int i = 0; i < 4; i++) curs.emplace_back(db.cursor());
      while (!stop.load()) {
        for (auto& cur : curs) {
          std::string key, value;
          if (!cur->get(&key, &value, rnd.uniform(2) == 0)) {
            cur->jump(std::to_string(rnd.uniform(keynum)));
            continue;
          }
          if (!value.empty()) {
            // Every writer stores a value made of one repeated letter, so a value with two
            // different letters would mean that the cursor read a record while it was being
            // changed or after it was freed.
            ASSERT_EQ(value.find_first_not_of(value[0]), std::string::npos);
          }
        }
      }
    });
  }
  // The first 8 threads have a fixed number of operations, while the cursor threads run until stop
  // is set. Cursors are thus being moved for as long as records are being removed, and the last
  // check runs on a quiet database.
  for (int t = 0; t < 8; t++) threads[t].join();
  stop.store(true);
  for (size_t t = 8; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(static_cast<int64_t>(records_of(&db).size()), db.count());
}

}  // namespace
}  // namespace zembra
