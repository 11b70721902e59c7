// zbplantdb_cursor_test.cc: cursors of the B+ tree over each base engine: positioning, walks in
// both directions against a model, visits that change records, splits, unlinks and evictions
// under a cursor, and cursors walking while other threads write.
#include "zbplantdb.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zbplantdb_check.h"
#include "zbtest.h"

namespace {

using namespace zbtreecheck;
using zembra::DB;

// A small page and a small page cache, so that a few hundred records make many leaves, splits,
// unlinks and evictions.
template <class TREE>
class PlantCursorTest : public ::testing::Test {
 protected:
  // Tuning comes before open, so the tree is created with 256-byte pages and a 2048-byte page
  // cache. The assertions leave only this helper when they fail, not the test that called it.
  void open_small(uint32_t mode = WRITER) {
    ASSERT_TRUE(db_.tune_page(256));
    ASSERT_TRUE(db_.tune_page_cache(2048));
    ASSERT_TRUE(db_.open(tree_path<TREE>(dir_), mode));
  }
  // Declared before db_, so it is destroyed after it: the tree is gone before its directory is.
  zbtest::TempDir dir_;
  TREE db_;
};

using TreeTypes = ::testing::Types<CacheTree, HashTree, DirTree>;
// Each test body below is compiled and run once per tree type, with TypeParam naming the type.
// Fixture members are reached through this-> because the base class depends on that type.
TYPED_TEST_SUITE(PlantCursorTest, TreeTypes);

// The 39 keys 10, 20 ... 390 leave gaps, so a jump can ask for a key that is stored, one between
// two records, or one beyond either end. A forward jump takes the smallest key not below the one
// asked for, a backward jump the greatest key not above it.
TYPED_TEST(PlantCursorTest, JumpsStandOnTheNearestRecordInEachDirection) {
  this->open_small();
  for (int i = 10; i < 400; i += 10) ASSERT_TRUE(this->db_.set(key_of(i), "v" + key_of(i)));
  // Guards the premise of the test: with more than three leaves, some neighbouring keys lie in
  // different leaves, and a jump may have to cross from one to the next.
  ASSERT_GT(status_number(&this->db_, "lcnt"), 3);
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  const struct {
    bool back;
    std::string key;
    std::string want;  // empty: the jump fails with "no record"
  } cases[] = {
      {false, key_of(10), key_of(10)},  {false, key_of(11), key_of(20)},
      {false, "", key_of(10)},          {false, key_of(391), ""},
      {false, key_of(390), key_of(390)}, {true, key_of(395), key_of(390)},
      {true, key_of(155), key_of(150)}, {true, key_of(150), key_of(150)},
      {true, key_of(5), ""},            {true, "z", key_of(390)},
      {true, key_of(10), key_of(10)},   {true, key_of(11), key_of(10)},
  };
  // One cursor serves all the cases in turn, so a failing jump often starts from a cursor that the
  // case before had positioned.
  for (const auto& c : cases) {
    SCOPED_TRACE((c.back ? "jump_back " : "jump ") + c.key);
    const bool ok = c.back ? cur->jump_back(c.key) : cur->jump(c.key);
    std::string key;
    if (c.want.empty()) {
      // A failed jump also drops the old position, which is why the get_key that follows fails
      // instead of returning the record of the previous case.
      EXPECT_FALSE(ok);
      expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
      EXPECT_FALSE(cur->get_key(&key));
      expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(cur->get_key(&key));
      EXPECT_EQ(key, c.want);
    }
  }
  // Without a key, jump goes to the first record and jump_back to the last. Stepping outward from
  // either end fails with "no record".
  ASSERT_TRUE(cur->jump());
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, key_of(10));
  ASSERT_TRUE(cur->jump_back());
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, key_of(390));
  EXPECT_FALSE(cur->step());
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
  ASSERT_TRUE(cur->jump());
  EXPECT_FALSE(cur->step_back());
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
}

TYPED_TEST(PlantCursorTest, EmptyTreeAndUnpositionedCursorFailWithNoRecord) {
  this->open_small();
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  EXPECT_EQ(cur->db(), &this->db_);
  std::string key;
  EXPECT_FALSE(cur->get_key(&key));
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
  EXPECT_FALSE(cur->step());
  EXPECT_FALSE(cur->step_back());
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
  EXPECT_FALSE(cur->jump());
  EXPECT_FALSE(cur->jump_back());
  EXPECT_FALSE(cur->jump("a"));
  EXPECT_FALSE(cur->jump_back("a"));
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
  // The cursor outlives the close. Its calls then report "not opened" rather than "no record", so
  // callers can tell a closed database from an empty one.
  ASSERT_TRUE(this->db_.close());
  EXPECT_FALSE(cur->jump());
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(cur->get_key(&key));
  expect_error(&this->db_, Error::EC_INVALID_OPERATION, "not opened");
}

// The cursor is modelled by the key it remembers, which may have gone: a visit stands on that
// key or the next greater one, a backward step goes to the greatest smaller key, a forward step
// past the record visited. Removal through the cursor moves it in its direction.
TYPED_TEST(PlantCursorTest, RandomCursorAndRecordOperationsMatchAModel) {
  this->open_small();
  zbtest::Rnd rnd(zbtest::test_seed());
  Model model;
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  // The model of the cursor: has tells whether it is positioned, back whether its last move went
  // backward. The direction decides where a stepping visit or a removal goes next, and it matters
  // only while has is true.
  bool has = false, back = false;
  std::string at;  // the remembered key
  // Finds the record that a visit would meet: the remembered key itself, or the next greater one
  // if that key has gone. The end iterator means that a visit fails.
  auto succ_or_self = [&](const std::string& k) { return model.lower_bound(k); };
  // Keys come from a space of 500, so sets often overwrite, removals often hit, and the remembered
  // key is often the one that goes.
  for (int op = 0; op < 6000; op++) {
    SCOPED_TRACE("op " + std::to_string(op));
    const std::string key = key_of(rnd.uniform(500));
    std::string got;
    switch (rnd.uniform(12)) {
      case 0:
      case 1: {
        const std::string value = rnd.value(rnd.uniform(40));
        ASSERT_TRUE(this->db_.set(key, value));
        model[key] = value;
        break;
      }
      case 2: {
        EXPECT_EQ(this->db_.remove(key), model.erase(key) == 1);
        break;
      }
      case 3: {
        auto it = model.lower_bound(key);
        ASSERT_EQ(cur->jump(key), it != model.end());
        back = false;
        has = it != model.end();
        if (has) at = it->first;
        break;
      }
      case 4: {
        // The greatest key not above the one asked for is the one just before upper_bound. With 10
        // and 20 stored, asking for 15 gives upper_bound 20 and so 10, while asking for 5 gives
        // begin and the jump fails.
        auto it = model.upper_bound(key);
        bool want = it != model.begin();
        if (want) at = (--it)->first;
        ASSERT_EQ(cur->jump_back(key), want);
        back = true;
        has = want;
        break;
      }
      case 5: {
        back = false;
        // The step first settles on the record a visit would meet and then goes one further. If 10
        // is remembered but gone and 20 and 30 are stored, the cursor lands on 30, not on 20.
        bool want = has && succ_or_self(at) != model.end();
        if (want) {
          auto it = succ_or_self(at);
          ++it;
          want = it != model.end();
          if (want) at = it->first;
        }
        ASSERT_EQ(cur->step(), want);
        has = want;
        break;
      }
      case 6: {
        // Unlike a visit, a backward step needs no record at or above the remembered key. With 30
        // remembered but gone and only 10 and 20 stored, lower_bound is the end and the step still
        // reaches 20. In an empty model begin equals end, so std::prev is not reached.
        bool want = has && model.lower_bound(at) != model.begin();
        if (want) at = std::prev(model.lower_bound(at))->first;
        ASSERT_EQ(cur->step_back(), want) << "from " << at;
        if (has) back = true;
        has = want;
        break;
      }
      case 7:
      case 8: {
        const bool step = rnd.uniform(2) == 0;
        // Settled before the call, because success depends only on the visit. When the step that
        // follows runs off the end, get still returns true and just leaves the cursor without a
        // position.
        bool want = has && succ_or_self(at) != model.end();
        std::string value;
        ASSERT_EQ(cur->get(&got, &value, step), want);
        if (want) {
          auto it = succ_or_self(at);
          EXPECT_EQ(got, it->first);
          EXPECT_EQ(value, it->second);
          // A visit moves the remembered key onto the record it met, even without a step. If 10
          // had gone and the visit met 20, a later return of 10 does not draw the cursor back.
          at = it->first;
          if (step) {
            // A stepping visit keeps the direction of the last move: after a jump_back or
            // step_back it goes to the smaller key, otherwise to the greater one.
            if (back) {
              has = it != model.begin();
              if (has) at = std::prev(it)->first;
            } else {
              ++it;
              has = it != model.end();
              if (has) at = it->first;
            }
          }
        } else {
          has = false;
        }
        break;
      }
      case 9: {
        bool want = has && succ_or_self(at) != model.end();
        ASSERT_EQ(cur->remove(), want);
        if (want) {
          auto it = succ_or_self(at);
          // The neighbour is looked up and its key copied into at before the erase, since erasing
          // invalidates the iterator it.
          if (back) {
            has = it != model.begin();
            if (has) at = std::prev(it)->first;
          } else {
            auto next = std::next(it);
            has = next != model.end();
            if (has) at = next->first;
          }
          model.erase(it);
        } else {
          has = false;
        }
        break;
      }
      case 10: {
        bool want = has && succ_or_self(at) != model.end();
        const std::string value = rnd.value(rnd.uniform(60));
        ASSERT_EQ(cur->set_value_str(value), want);
        if (want) {
          auto it = succ_or_self(at);
          it->second = value;
          // Writing a value is a visit too: the remembered key settles on the record written, and
          // the cursor stays there because no step is asked for.
          at = it->first;
        } else {
          has = false;
        }
        break;
      }
      case 11: {
        // Removes the record under the cursor through the database, as another user would.
        if (has && model.count(at)) {
          // has and at are left alone on purpose: the cursor now remembers a key that is not
          // stored, the state that the lookups by lower_bound in the other cases depend on.
          ASSERT_TRUE(this->db_.remove(at));
          model.erase(at);
        }
        break;
      }
    }
    // Compares the whole contents from time to time, so that damage to a record the cursor has not
    // visited shows up near the operation that caused it.
    if (op % 500 == 0) {
      ASSERT_EQ(walk_forward(&this->db_), model);
      ASSERT_EQ(this->db_.count(), static_cast<int64_t>(model.size()));
    }
  }
  EXPECT_EQ(walk_forward(&this->db_), model);
  std::vector<std::string> keys = walk_backward(&this->db_);
  std::vector<std::string> want;
  for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(it->first);
  EXPECT_EQ(keys, want);
}

// Every key in turn is removed by the database while a backward cursor stands on it: the
// cursor's next visit stands on the next greater key, wherever in its leaf the key was.
TYPED_TEST(PlantCursorTest, BackwardCursorWhoseRecordIsRemovedVisitsTheNextGreaterRecord) {
  this->open_small();
  // Only even numbers from 0 to 238 are stored, so the neighbours of key i * 2 are exactly two
  // away.
  for (int i = 0; i < 120; i++) ASSERT_TRUE(this->db_.set(key_of(i * 2), std::string(9, 'v')));
  ASSERT_GT(status_number(&this->db_, "lcnt"), 5);
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  for (int i = 0; i < 120; i++) {
    SCOPED_TRACE(key_of(i * 2));
    ASSERT_TRUE(cur->jump_back(key_of(i * 2)));
    ASSERT_TRUE(this->db_.remove(key_of(i * 2)));
    std::string key;
    // The last key, 238, has no greater record to hand the visit to, so there the visit fails.
    if (i < 119) {
      ASSERT_TRUE(cur->get_key(&key));
      EXPECT_EQ(key, key_of(i * 2 + 2));
    } else {
      EXPECT_FALSE(cur->get_key(&key));
      expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
    }
    // Puts the key back so that the second half, and each later round, again starts from all 120
    // records.
    ASSERT_TRUE(this->db_.set(key_of(i * 2), std::string(9, 'v')));
    // A backward step from a removed key goes to the greatest smaller key.
    ASSERT_TRUE(cur->jump_back(key_of(i * 2)));
    ASSERT_TRUE(this->db_.remove(key_of(i * 2)));
    // The smallest key has nothing below it, so in round 0 the backward step must fail.
    if (i > 0) {
      ASSERT_TRUE(cur->step_back());
      ASSERT_TRUE(cur->get_key(&key));
      EXPECT_EQ(key, key_of(i * 2 - 2));
    } else {
      EXPECT_FALSE(cur->step_back());
    }
    ASSERT_TRUE(this->db_.set(key_of(i * 2), std::string(9, 'v')));
  }
}

TYPED_TEST(PlantCursorTest, CursorKeepsItsPlaceThroughSplitsUnlinksAndEvictions) {
  this->open_small();
  // The two cursors stand on different records at the same time, so changes made for one must
  // leave the other in place as well.
  std::unique_ptr<BasicDB::Cursor> low(this->db_.cursor()), high(this->db_.cursor());
  ASSERT_TRUE(this->db_.set(key_of(100), "a"));
  ASSERT_TRUE(this->db_.set(key_of(900), "b"));
  ASSERT_TRUE(low->jump());
  ASSERT_TRUE(high->jump_back());
  // Splits to both sides of both cursors.
  for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(this->db_.set(key_of(i), std::string(20, 'x')));
  // Multiples of 3 include 900 but not 100. The record under the high cursor was therefore
  // rewritten with a longer value, while the one under the low cursor only got new neighbours.
  ASSERT_GT(status_number(&this->db_, "lcnt"), 20);
  std::string key;
  ASSERT_TRUE(low->get_key(&key));
  EXPECT_EQ(key, key_of(100));
  ASSERT_TRUE(high->get_key(&key));
  EXPECT_EQ(key, key_of(900));
  // Empties the leaves around the low cursor: they are unlinked.
  for (int i = 0; i < 600; i += 3) {
    if (i != 100) {
      ASSERT_TRUE(this->db_.remove(key_of(i)));
    }
  }
  // With 0 to 597 removed, 100 is the smallest key left and there is nothing to step back to. The
  // failed step unpositions the cursor, so it has to jump again before it can go on.
  ASSERT_TRUE(low->step_back() == false);
  ASSERT_TRUE(low->jump(key_of(100)));
  // From 100 the next record is 600, across all the leaves emptied in between, and the step back
  // has to cross the same gap.
  ASSERT_TRUE(low->step());
  ASSERT_TRUE(low->get_key(&key));
  EXPECT_EQ(key, key_of(600));
  ASSERT_TRUE(low->step_back());
  ASSERT_TRUE(low->get_key(&key));
  EXPECT_EQ(key, key_of(100));
  // The cursor reached 100 by a backward step, yet once that record is gone its visit goes to the
  // greater key, 600.
  ASSERT_TRUE(this->db_.remove(key_of(100)));
  ASSERT_TRUE(low->get_key(&key));
  EXPECT_EQ(key, key_of(600));
  Model model = walk_forward(&this->db_);
  EXPECT_EQ(static_cast<int64_t>(model.size()), this->db_.count());
  EXPECT_EQ(model.begin()->first, key_of(600));
}

TYPED_TEST(PlantCursorTest, RemovalThroughCursorsEmptiesTheTreeBothWays) {
  for (bool back : {false, true}) {
    SCOPED_TRACE(back ? "backward" : "forward");
    zbtest::TempDir dir;
    TypeParam db;
    ASSERT_TRUE(db.tune_page(256));
    ASSERT_TRUE(db.tune_page_cache(2048));
    ASSERT_TRUE(db.open(tree_path<TypeParam>(dir), WRITER));
    // Lengths run from 0 to 16 and repeat, so empty values such as those of records 0 and 17 are
    // removed too.
    for (int i = 0; i < 300; i++) ASSERT_TRUE(db.set(key_of(i), std::string(i % 17, 'v')));
    std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
    ASSERT_TRUE(back ? cur->jump_back() : cur->jump());
    int removed = 0;
    std::string key;
    size_t ksiz;
    const char* vbuf;
    size_t vsiz;
    // Each seize hands over a record, removes it and moves on in the cursor's direction, so the
    // loop needs no step. The returned buffer belongs to the caller, and the value is read through
    // vbuf before that buffer is deleted.
    while (char* rec = cur->seize(&ksiz, &vbuf, &vsiz)) {
      // After ten removals the forward cursor must yield record 10 with 10 bytes of value, the
      // backward one record 289 with none, since 289 is a multiple of 17.
      EXPECT_EQ(std::string(rec, ksiz), key_of(back ? 299 - removed : removed));
      EXPECT_EQ(std::string(vbuf, vsiz), std::string((back ? 299 - removed : removed) % 17, 'v'));
      delete[] rec;
      removed++;
    }
    EXPECT_EQ(removed, 300);
    EXPECT_EQ(db.count(), 0);
    // An emptied tree has shrunk to a single page that is root, first leaf and last leaf at once.
    EXPECT_EQ(status_number(&db, "root"), status_number(&db, "first"));
    EXPECT_EQ(status_number(&db, "first"), status_number(&db, "last"));
    EXPECT_FALSE(cur->jump());
    // The tree must still take records after its last one went, and the same cursor must find them
    // after a new jump.
    ASSERT_TRUE(db.set("again", "1"));
    ASSERT_TRUE(cur->jump());
    ASSERT_TRUE(cur->get_key(&key));
    EXPECT_EQ(key, "again");
    ASSERT_TRUE(db.close());
  }
}

TYPED_TEST(PlantCursorTest, AbortCloseAndDestructionUnpositionCursors) {
  this->open_small();
  for (int i = 0; i < 50; i++) ASSERT_TRUE(this->db_.set(key_of(i), "v"));
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  ASSERT_TRUE(cur->jump(key_of(20)));
  ASSERT_TRUE(this->db_.begin_transaction());
  ASSERT_TRUE(this->db_.set(key_of(20), "changed"));
  // The abort drops the cursor's position although key 20 exists before and after it. Code that
  // holds a cursor over an aborted transaction has to jump again.
  ASSERT_TRUE(this->db_.end_transaction(false));
  std::string key;
  EXPECT_FALSE(cur->get_key(&key));
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
  EXPECT_FALSE(cur->step());
  ASSERT_TRUE(cur->jump(key_of(20)));
  std::string value;
  ASSERT_TRUE(cur->get_value(&value));
  EXPECT_EQ(value, "v");
  // Clearing the database unpositions the cursor in the same way.
  ASSERT_TRUE(this->db_.clear());
  EXPECT_FALSE(cur->get_key(&key));
  ASSERT_TRUE(this->db_.set("a", "1"));
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(this->db_.close());
  // The cursor object stays usable over a close and a new open, but the position it held before
  // the close is not restored.
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), WRITER));
  EXPECT_FALSE(cur->get_key(&key));
  expect_error(&this->db_, Error::EC_NO_RECORD, "no record");
  // A cursor that outlives its database is detached and may only be deleted.
  auto* other = new TypeParam;
  zbtest::TempDir dir;
  ASSERT_TRUE(other->open(tree_path<TypeParam>(dir), WRITER));
  // Held by a raw pointer because it must outlive the database, which is deleted first. It is
  // freed by hand at the end of the test.
  BasicDB::Cursor* orphan = other->cursor();
  ASSERT_TRUE(other->set("x", "y"));
  ASSERT_TRUE(orphan->jump());
  delete other;
  EXPECT_EQ(orphan->db(), nullptr);
  // Every move and visit of the detached cursor fails without reaching the freed database.
  const std::vector<std::function<bool()>> calls = {
      [&] { return orphan->step(); },         [&] { return orphan->step_back(); },
      [&] { return orphan->jump(); },         [&] { return orphan->jump("x"); },
      [&] { return orphan->jump_back(); },    [&] { return orphan->jump_back("x"); },
      [&] { return orphan->get_key(&key); },  [&] { return orphan->set_value_str("z"); },
      [&] { return orphan->remove(); },
  };
  // The number in a failure message is the place in the list above, from 0 for step() to 8 for
  // remove().
  for (size_t i = 0; i < calls.size(); i++) EXPECT_FALSE(calls[i]()) << "call " << i;
  delete orphan;
}

TYPED_TEST(PlantCursorTest, ReaderCursorMayNotWrite) {
  this->open_small();
  ASSERT_TRUE(this->db_.set("a", "1"));
  ASSERT_TRUE(this->db_.close());
  if (std::is_same<TypeParam, CacheTree>::value) return;  // always writable
  ASSERT_TRUE(this->db_.open(tree_path<TypeParam>(this->dir_), BasicDB::MODE_READER));
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  ASSERT_TRUE(cur->jump());
  EXPECT_FALSE(cur->set_value_str("2"));
  expect_error(&this->db_, Error::EC_NO_PERMISSION, "permission denied");
  EXPECT_FALSE(cur->remove());
  std::string value;
  // No new jump is made: the two refused writes must leave both the record and the cursor's
  // position as they were.
  ASSERT_TRUE(cur->get_value(&value));
  EXPECT_EQ(value, "1");
}

TYPED_TEST(PlantCursorTest, LongKeysWalkBothWays) {
  this->open_small();
  Model model;
  for (int i = 0; i < 80; i++) {
    // Key lengths grow from 106 to 659 bytes. From i = 22 on, at 260 bytes, a key alone is longer
    // than the 256-byte page. Letters repeat every 26 keys, so some keys also share long prefixes.
    const std::string key = std::string(100 + i * 7, 'a' + i % 26) + key_of(i);
    model[key] = std::to_string(i);
    ASSERT_TRUE(this->db_.set(key, model[key]));
  }
  EXPECT_EQ(walk_forward(&this->db_), model);
  std::vector<std::string> want;
  for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(it->first);
  // The keys alone take about 30,600 bytes against a page cache of 2048, so the repeated walks
  // have to go on working while pages are evicted and loaded again.
  for (int round = 0; round < 20; round++) ASSERT_EQ(walk_backward(&this->db_), want);
  std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
  // Three keys begin with m, holding 184, 366 and 548 of them. The first has a k where the probe
  // still has an m and sorts below it; the other two begin with the whole probe and sort above.
  // The jump back therefore lands on the key with 184.
  const std::string probe = std::string(300, 'm');
  ASSERT_TRUE(cur->jump_back(probe));
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, std::prev(model.upper_bound(probe))->first);
}

TYPED_TEST(PlantCursorTest, AutoTransactionAndAutoSyncCursorWritesReachTheBase) {
  for (uint32_t extra : {BasicDB::MODE_AUTO_TRANSACTION, BasicDB::MODE_AUTO_SYNC}) {
    SCOPED_TRACE(extra);
    zbtest::TempDir dir;
    Model model;
    {
      TypeParam db;
      ASSERT_TRUE(db.tune_page(256));
      ASSERT_TRUE(db.open(tree_path<TypeParam>(dir), WRITER | extra));
      for (int i = 0; i < 200; i++) ASSERT_TRUE(db.set(key_of(i), "v"));
      std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
      ASSERT_TRUE(cur->jump());
      // Both branches move the cursor on by one, remove() by itself and set_value_str through its
      // step argument, so round i stands on key i. The final write, at 199, must succeed although
      // no record follows it.
      for (int i = 0; i < 200; i++) {
        if (i % 3 == 0) {
          ASSERT_TRUE(cur->remove());
        } else {
          ASSERT_TRUE(cur->set_value_str(std::string(i % 50, 'w'), true));
          model[key_of(i)] = std::string(i % 50, 'w');
        }
      }
      // Read before the walk, whose visits could bring leaves into the cache again. A missing
      // status key would give -1 and fail here too.
      if (extra == BasicDB::MODE_AUTO_SYNC) {
        EXPECT_EQ(status_number(&db, "cusage_lcnt"), 0);
      }
      EXPECT_EQ(walk_forward(&db), model);
      ASSERT_TRUE(db.close());
    }
    // The cache tree has no file to open again, so only the other two are checked for what reached
    // the base.
    if (std::is_same<TypeParam, CacheTree>::value) continue;
    TypeParam db;
    ASSERT_TRUE(db.open(tree_path<TypeParam>(dir), WRITER));
    EXPECT_EQ(walk_forward(&db), model);
    EXPECT_EQ(db.count(), static_cast<int64_t>(model.size()));
  }
}

// Writers change a key space while walkers go forward and backward. Keys of the stable set are
// never touched, so every walk must meet each of them. A forward walk that visits and steps in
// one call is strictly ascending; a backward walk may meet a key twice (a removed record hands
// its visit to the next greater one) but meets the stable keys in descending order. The first
// and the last key are stable: a backward walk whose starting record was removed would have no
// greater record to hand its visit to and would end at once.
TYPED_TEST(PlantCursorTest, ThreadsWalkBothWaysWhileOthersWrite) {
  this->open_small();
  std::vector<std::string> stable;
  for (int i = 0; i <= 400; i += 4) {
    stable.push_back(key_of(i));
    ASSERT_TRUE(this->db_.set(key_of(i), "stable"));
  }
  // The threads only collect messages, under the mutex; the assertion on them is made by the main
  // thread after the join.
  std::mutex fmutex;
  std::vector<std::string> failures;  // what each failed check saw
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lk(fmutex);
    failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; w++) {
    // The loop variable is captured by value, since it changes while the thread runs; the rest is
    // shared by reference and stays valid until the join.
    threads.emplace_back([&, w] {
      zbtest::Rnd rnd(zbtest::test_seed() + w);
      for (int op = 0; op < 3000; op++) {
        int i = rnd.uniform(400);
        // Multiples of 4 are stable keys, so a draw of 396 becomes 397 and the writers stay off
        // them.
        if (i % 4 == 0) i++;
        if (rnd.uniform(3) == 0) {
          // The result is ignored because the key may well be absent.
          this->db_.remove(key_of(i));
        } else if (!this->db_.set(key_of(i), std::string(rnd.uniform(50), 'w'))) {
          fail(std::string("set: ") + this->db_.error().message());
        }
      }
    });
  }
  for (int r = 0; r < 3; r++) {
    threads.emplace_back([&, r] {
      for (int round = 0; round < 12; round++) {
        std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
        std::vector<std::string> met;
        std::string key, prev;
        const bool back = (round + r) % 2 == 1;
        if (!(back ? cur->jump_back() : cur->jump())) {
          fail(std::string("jump: ") + this->db_.error().message());
          continue;
        }
        if (back) {
          do {
            if (!cur->get_key(&key)) break;
            // A repeat is dropped only when it directly follows the same stable key. If 8 was met
            // and the cursor stepped to 7, and 7 is removed before the visit, the visit meets 8
            // again; that is allowed and counted once.
            if (std::binary_search(stable.begin(), stable.end(), key) &&
                (met.empty() || met.back() != key)) {
              met.push_back(key);
            }
          } while (cur->step_back());
          // Puts the keys in ascending order, so that one comparison with the stable set serves
          // both directions.
          std::reverse(met.begin(), met.end());
        } else {
          while (cur->get_key(&key, true)) {
            if (!prev.empty() && !(prev < key)) fail("forward walk met " + key + " after " + prev);
            prev = key;
            if (std::binary_search(stable.begin(), stable.end(), key)) met.push_back(key);
          }
        }
        // Both loops end when a call fails, which is right only at the end of the tree. Another
        // code means that the walk was cut short.
        if (this->db_.error().code() != Error::EC_NO_RECORD) {
          fail(std::string(back ? "backward" : "forward") + " walk ended with: " +
               this->db_.error().message());
        }
        if (met != stable) {
          fail(std::string(back ? "backward" : "forward") + " walk met " +
               std::to_string(met.size()) + " of " + std::to_string(stable.size()) +
               " stable keys");
        }
      }
    });
  }
  // All threads must have ended before failures and the tree are read, and before the locals they
  // refer to go out of scope.
  for (auto& th : threads) th.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed checks, the first: "
                                 << failures.front();
  Model model = walk_forward(&this->db_);
  EXPECT_EQ(static_cast<int64_t>(model.size()), this->db_.count());
  // A lost key shows up here as well: operator[] would insert an empty value, which differs from
  // "stable".
  for (const auto& k : stable) EXPECT_EQ(model[k], "stable");
}

// Cursor visits that write run beside plain writes; each thread owns one residue of keys, so
// the final values are known.
TYPED_TEST(PlantCursorTest, ThreadsWritingThroughCursorsKeepEveryRecord) {
  this->open_small();
  const int THREADS = 4, KEYS = 240;
  for (int i = 0; i < KEYS; i++) ASSERT_TRUE(this->db_.set(key_of(i), "0"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      std::unique_ptr<BasicDB::Cursor> cur(this->db_.cursor());
      for (int round = 1; round <= 5; round++) {
        // Thread t takes keys t, t + 4, t + 8 and so on, 60 of the 240, so no two threads write
        // the same record.
        for (int i = t; i < KEYS; i += THREADS) {
          if (!cur->jump(key_of(i))) {
            failures++;
            continue;
          }
          std::string key;
          // No key is removed in this test, so the jump must stand on exactly the key asked for,
          // however much the other threads insert around it.
          if (!cur->get_key(&key) || key != key_of(i)) failures++;
          // Values grow by 9 bytes a round here and by 11 in the plain write, so leaves keep
          // filling up under the cursors of the other threads.
          if (!cur->set_value_str(std::to_string(round) + std::string(round * 9, 'x'))) failures++;
          if (!this->db_.set(key_of(i) + "+", std::string(round * 11, 'y'))) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Model model = walk_forward(&this->db_);
  // The 240 first keys plus one "+" companion for each, 480 in all.
  ASSERT_EQ(model.size(), static_cast<size_t>(KEYS * 2));
  for (int i = 0; i < KEYS; i++) {
    // Each record has a single writer that runs its rounds in order, so round 5 is what remains:
    // "5" with 45 x, and 55 y in the companion.
    EXPECT_EQ(model[key_of(i)], "5" + std::string(45, 'x'));
    EXPECT_EQ(model[key_of(i) + "+"], std::string(55, 'y'));
  }
}

}  // namespace
