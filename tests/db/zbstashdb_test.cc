// zbstashdb_test.cc: StashDB: buckets, sizes, in-place rewrites, cursors, transactions, scans,
// a differential run against std::map and threads hammering one database.
#include "zbstashdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
// RW opens for writing and lets the open create the database. Tests that need a refusal by mode
// pass MODE_READER or 0 instead.
const uint32_t RW = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

// Every record of a database, through iterate.
std::map<std::string, std::string> records_of(BasicDB* db) {
  // The map sorts by key and keeps one entry a key, so the result says nothing about visiting
  // order, and a record met twice collapses into one. Tests that care about order use cursor_keys
  // or their own visitor.
  struct Collector : public DB::Visitor {
    std::map<std::string, std::string> recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      recs[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
      return NOP;
    }
  } collector;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a map. NOP from the visitor leaves every record as it was.
  EXPECT_TRUE(db->iterate(&collector, false));
  return collector.recs;
}

// The keys in cursor order.
std::vector<std::string> cursor_keys(BasicDB* db) {
  std::vector<std::string> keys;
  std::unique_ptr<DB::Cursor> cur(db->cursor());
  // On a database without records the jump fails, and the empty list is then the right answer and
  // not an error.
  if (!cur->jump()) return keys;
  // The true argument moves the cursor on after each read, so the loop ends when get_key fails
  // because no record is left under the cursor.
  std::string key;
  while (cur->get_key(&key, true)) keys.push_back(key);
  return keys;
}

// Returns a fixed result for every visit and notes the key and value pointers it saw.
class FixedVisitor : public DB::Visitor {
 public:
  // Only the pointer is kept, so the buffer must outlive the visitor. rbuf may also be one of the
  // special results NOP or REMOVE, whose size does not matter and is passed as 0.
  FixedVisitor(const char* rbuf, size_t rsiz) : rbuf_(rbuf), rsiz_(rsiz) {}
  const char* visit_full(const char* kbuf, size_t, const char* vbuf, size_t, size_t* sp) override {
    // The pointers lead into the record's own buffer and may dangle once the record is replaced or
    // removed. Tests compare them as addresses and never read through them.
    kptr = kbuf;
    vptr = vbuf;
    *sp = rsiz_;
    return rbuf_;
  }
  const char* visit_empty(const char*, size_t, size_t* sp) override {
    *sp = rsiz_;
    return rbuf_;
  }
  // Both stay null when only visit_empty runs, which tells an absent record from a present one.
  const char* kptr = nullptr;
  const char* vptr = nullptr;

 private:
  const char* rbuf_;
  size_t rsiz_;
};

// An empty database has a size of 8 bytes a bucket, so size() reveals the bucket number chosen by
// the open. Up to 32767 the number is taken as it stands, 40000 becomes what nearbyprime gives,
// and 0 or a negative number selects the default of 1048583.
TEST(StashDB, TuneBucketsGivesTheBucketNumberOfSize) {
  const struct { int64_t tuned; int64_t bnum; } cases[] = {
      {1000, 1000}, {32767, 32767}, {40000, static_cast<int64_t>(nearbyprime(40000))},
      {1, 1}, {0, 1048583}, {-5, 1048583}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tuned);
    StashDB db;
    ASSERT_TRUE(db.tune_buckets(c.tuned));
    ASSERT_TRUE(db.open("a", RW));
    EXPECT_EQ(db.size(), 8 * c.bnum);
  }
  // Rounding goes upwards, so a caller gets at least as many buckets as it asked for.
  EXPECT_GE(nearbyprime(40000), 40000U);
}

TEST(StashDB, BucketTableTooLargeToAllocateFailsTheOpenAndLeavesItClosed) {
  // 8 x 2^61 + 8 bytes wraps to 8; 8 x INT64_MAX overflows; 2^63 bytes cannot be mapped.
  for (int64_t bnum : {(INT64_C(1) << 61) + 1, INT64MAX, INT64_C(1) << 60}) {
    SCOPED_TRACE(bnum);
    StashDB db;
    ASSERT_TRUE(db.tune_buckets(bnum));
    EXPECT_THROW(db.open("a", RW), std::bad_alloc);
    // After the exception the object must behave as one that was never opened: record operations
    // are refused, while tuning, which an open database refuses, works again.
    EXPECT_FALSE(db.set("k", "v"));
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    ASSERT_TRUE(db.tune_buckets(100));  // still closed
    ASSERT_TRUE(db.open("a", RW));
    ASSERT_TRUE(db.set("k", "v"));
    // 100 buckets of 8 bytes, 12 bytes for the one record, and one byte each for key and value:
    // 814. Nothing of the failed table may remain in the account.
    EXPECT_EQ(db.size(), 8 * 100 + 12 + 2);
  }
}

// A record adds 12 bytes plus its key and value lengths. For "abc" and "vwxyz" that is 12 + 3 + 5
// = 20; with the value cut to "v" it is 12 + 3 + 1 = 16, so a replacement must take the old
// value's length off again.
TEST(StashDB, SizeCountsBucketsOverheadAndBytes) {
  StashDB db;
  ASSERT_TRUE(db.open("a", RW));
  EXPECT_EQ(db.size(), 8 * 1048583);
  ASSERT_TRUE(db.set("abc", "vwxyz"));
  EXPECT_EQ(db.size(), 8 * 1048583 + 20);
  ASSERT_TRUE(db.set("abc", "v"));
  EXPECT_EQ(db.size(), 8 * 1048583 + 16);
  ASSERT_TRUE(db.set("de", ""));
  EXPECT_EQ(db.count(), 2);
  ASSERT_TRUE(db.close());
  // Opening the same path again starts empty: the records went with the close, and the size falls
  // back to the bucket table alone.
  ASSERT_TRUE(db.open("a", RW));
  EXPECT_EQ(db.count(), 0);
  EXPECT_EQ(db.size(), 8 * 1048583);
}

// Whether a value fits is judged against the value held now, not against the room the buffer once
// had. After "abcdefgh" is cut to "ab", the four bytes of "abcd" force a rebuild although eight
// were there before. The length prefix counts too: 128 bytes need 2 + 128 = 130, so going back to
// 127, with 1 + 127 = 128, fits in place.
TEST(StashDB, RewriteStaysInPlaceOnlyWhileTheEncodedValueFits) {
  // Each step replaces the value of one record; a rewrite in place keeps the buffer (the key
  // stays at the same address), a rebuild allocates a new one before freeing the old.
  const std::string v127(127, 'x'), v128(128, 'y');
  const struct { const char* what; std::string value; bool in_place; } steps[] = {
      {"shorter", "abc", true},
      {"equal", "xyz", true},
      {"longer", "abcdefgh", false},
      {"shorter again", "ab", true},
      {"longer than now, shorter than once", "abcd", false},
      {"127 bytes, one varnum byte", v127, false},
      {"128 bytes, two varnum bytes", v128, false},
      {"back to 127 bytes", v127, true},
      {"empty", "", true}};
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(7));
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("k", "abcde"));
  ASSERT_TRUE(db.set("l", "other"));
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump("k"));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    FixedVisitor before(DB::Visitor::NOP, 0);
    ASSERT_TRUE(db.accept("k", 1, &before, false));
    ASSERT_TRUE(db.set("k", s.value));
    FixedVisitor after(DB::Visitor::NOP, 0);
    ASSERT_TRUE(db.accept("k", 1, &after, false));
    // After a rebuild before.kptr points to freed memory, so it is only compared. The comparison
    // can be relied on because the new buffer exists before the old one is freed, so the two
    // cannot share an address.
    EXPECT_EQ(after.kptr == before.kptr, s.in_place);
    std::string key, value;
    ASSERT_TRUE(cur->get(&key, &value));  // the cursor follows a rebuilt buffer
    EXPECT_EQ(key, "k");
    EXPECT_EQ(value, s.value);
  }
  // 7 buckets make 56 bytes, two records 24, the keys "k" and "l" 2 and the value "other" 5. The
  // value of "k" is empty by now and adds nothing.
  EXPECT_EQ(db.size(), 8 * 7 + 24 + 2 + 5);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through predefined macros and Clang through __has_feature. The test
// for __has_feature sits in its own nested #if because a preprocessor without it could not parse
// the call.
#define ZB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZB_SANITIZED 1
#endif
#endif

TEST(StashDB, ValueTooLargeToAllocateLeavesTheRecordAndTheSize) {
#ifdef ZB_SANITIZED
  GTEST_SKIP() << "the sanitizers abort on a request of this size instead of throwing";
#else
  // A visitor claiming a value of 2^50 bytes: the buffer cannot be allocated, so the set throws
  // before reading the bytes, and neither the record nor the size accounting may change.
  const char tiny[1] = {'z'};
  // The shift needs a 64-bit size_t. The array behind the claimed size holds a single byte, so any
  // attempt to copy the value before the allocation fails would run past its end.
  const size_t huge = static_cast<size_t>(1) << 50;
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(7));
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("k", "abcde"));
  const int64_t size = db.size();
  // "k" goes through visit_full and would replace a record, "new" goes through visit_empty and
  // would add one, so both ways into the allocation are covered.
  for (const char* key : {"k", "new"}) {
    SCOPED_TRACE(key);
    FixedVisitor visitor(tiny, huge);
    EXPECT_THROW(db.accept(key, std::strlen(key), &visitor, true), std::bad_alloc);
    EXPECT_EQ(db.size(), size);
    EXPECT_EQ(db.count(), 1);
  }
  EXPECT_EQ(records_of(&db), (std::map<std::string, std::string>{{"k", "abcde"}}));
  // Had the exception left a lock held, this set would hang. The new value has five bytes like the
  // old one, which is why the size must come out the same.
  ASSERT_TRUE(db.set("k", "fghij"));  // the record slot and the method lock were released
  EXPECT_EQ(db.size(), size);
#endif
}

// With a single bucket all records share one chain, so its order can be checked exactly. Inserting
// d b a c e, removing "a" and adding it again gives d b c e a; the longer value for "d" swaps its
// buffer but not its place in front.
TEST(StashDB, OneBucketIsMetInInsertionOrder) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.open("a", RW));
  for (const char* key : {"d", "b", "a", "c", "e"}) {
    ASSERT_TRUE(db.set(key, key));
  }
  ASSERT_TRUE(db.remove("a"));
  ASSERT_TRUE(db.set("a", "again"));  // new records go to the tail
  ASSERT_TRUE(db.set("d", "rebuilt value"));  // a rebuild keeps the place
  const std::vector<std::string> order = {"d", "b", "c", "e", "a"};
  EXPECT_EQ(cursor_keys(&db), order);
  // A visitor of its own is needed here because records_of sorts by key and would hide the order
  // in which iterate meets the records.
  struct Order : public DB::Visitor {
    std::vector<std::string> keys;
    const char* visit_full(const char* kbuf, size_t ksiz, const char*, size_t,
                           size_t*) override {
      keys.emplace_back(kbuf, ksiz);
      return NOP;
    }
  } visitor;
  ASSERT_TRUE(db.iterate(&visitor, false));
  EXPECT_EQ(visitor.keys, order);
}

// With writable false a replacement is an error, whether the key is present or absent, but REMOVE
// is passed over silently and the call still succeeds. Code that relies on a failure to notice a
// forbidden removal would miss it.
TEST(StashDB, ReadingVisitRefusesAChangeAndIgnoresRemoval) {
  StashDB db;
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("k", "v"));
  FixedVisitor change("new", 3);
  EXPECT_FALSE(db.accept("k", 1, &change, false));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_STREQ(db.error().message(), "permission denied");
  EXPECT_FALSE(db.accept("absent", 6, &change, false));
  FixedVisitor removal(DB::Visitor::REMOVE, 0);
  EXPECT_TRUE(db.accept("k", 1, &removal, false));
  // The bulk form follows the same two rules as the single one, with "k" visited as a present
  // record and "x" as an absent one.
  EXPECT_FALSE(db.accept_bulk({"k", "x"}, &change, false));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_TRUE(db.accept_bulk({"k", "x"}, &removal, false));
  const std::map<std::string, std::string> expected = {{"k", "v"}};
  EXPECT_EQ(records_of(&db), expected);
  EXPECT_EQ(db.count(), 1);
  // Writing visits still change it.
  EXPECT_TRUE(db.accept_bulk({"k", "x"}, &change, true));
  const std::map<std::string, std::string> changed = {{"k", "new"}, {"x", "new"}};
  EXPECT_EQ(records_of(&db), changed);
}

// The open succeeds without the create flag. The error codes tell the cases apart: a write is
// refused for lack of permission, while a read gets as far as the lookup and reports that there is
// no record.
TEST(StashDB, ReadOnlyOpenRefusesWritesButReads) {
  StashDB db;
  ASSERT_TRUE(db.open("a", BasicDB::MODE_READER));
  EXPECT_FALSE(db.set("k", "v"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_FALSE(db.begin_transaction());
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  EXPECT_TRUE(db.clear());
}

TEST(StashDB, OpenWithModeZeroFailsAndChangesNothing) {
  StashDB db;
  EXPECT_FALSE(db.open("a", 0));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "invalid mode");
  // count answers -1 for a closed database, and doing so replaces the earlier "invalid mode" error
  // with "not opened".
  EXPECT_EQ(db.count(), -1);
  EXPECT_STREQ(db.error().message(), "not opened");
  EXPECT_TRUE(db.tune_buckets(10));  // still closed: tuning works
  ASSERT_TRUE(db.open("a", RW));
  // 8 x 10: the bucket number tuned after the failed open is the one in effect.
  EXPECT_EQ(db.size(), 80);
  // Being open is checked before the mode, so the message is "already opened" even though the mode
  // is invalid as well.
  EXPECT_FALSE(db.open("b", 0));
  EXPECT_STREQ(db.error().message(), "already opened");
}

// Each entry turns its call into a bool so that one loop can check them all. count and size are
// compared with 0 because a negative number is their failure, and path because an empty string is.
TEST(StashDB, ClosedAndOpenDatabasesRefuseWhatTheirStateForbids) {
  StashDB db;
  // The cursor is made while the database is closed and used again after the open below, so it
  // must stay attached across the change of state.
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  FixedVisitor nop(DB::Visitor::NOP, 0);
  std::map<std::string, std::string> status;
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
      {"begin_transaction_try", [&] { return db.begin_transaction_try(); }},
      {"end_transaction", [&] { return db.end_transaction(); }},
      {"cursor jump", [&] { return cur->jump(); }},
      {"cursor jump_back", [&] { return cur->jump_back(); }},
      {"cursor step", [&] { return cur->step(); }},
      {"cursor step_back", [&] { return cur->step_back(); }},
      {"cursor accept", [&] { return cur->accept(&nop, false); }}};
  for (const auto& c : closed) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "not opened");
  }
  // occupy is the exception: without a processor it succeeds on a closed database, which is why it
  // is not in the table.
  EXPECT_TRUE(db.occupy(false, nullptr));
  ASSERT_TRUE(db.open("a", RW));
  EXPECT_FALSE(db.tune_buckets(10));
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_FALSE(db.tune_logger(nullptr));
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_FALSE(db.end_transaction());
  EXPECT_STREQ(db.error().message(), "not in transaction");
  // The unary plus turns each captureless lambda into a plain function pointer. Lambdas have
  // distinct types, and the braced list needs a single type for all its elements.
  for (auto call : {+[](DB::Cursor* c) { return c->jump_back(); },
                    +[](DB::Cursor* c) { return c->jump_back("k"); },
                    +[](DB::Cursor* c) { return c->step_back(); }}) {
    EXPECT_FALSE(call(cur.get()));
    EXPECT_EQ(db.error().code(), Error::EC_NOT_IMPLEMENTED);
  }
  // The database is open but empty, so a jump finds nothing, and a step has no position to start
  // from. Both report a missing record and no longer a database that is not opened.
  EXPECT_FALSE(cur->jump());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  EXPECT_FALSE(cur->step());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
}

// One bucket fixes the order a, b, c, so it is known which record a cursor must reach when the one
// under it goes away.
TEST(StashDB, CursorRemovalMovesOnAndCloseLeavesNoPosition) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.open("a", RW));
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(db.set(key, key));
  }
  std::unique_ptr<DB::Cursor> cur(db.cursor()), other(db.cursor());
  ASSERT_TRUE(cur->jump("b"));
  ASSERT_TRUE(other->jump("b"));
  ASSERT_TRUE(cur->remove());  // step false, yet both cursors move on
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, "c");
  ASSERT_TRUE(other->get_key(&key));
  EXPECT_EQ(key, "c");
  // "c" was the last record, so the cursors have nowhere to move and end up without a position
  // instead of pointing at a freed buffer.
  ASSERT_TRUE(db.remove("c"));  // a removal through the database moves them too
  EXPECT_FALSE(cur->get_key(&key));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open("a", RW));
  // The same key as before the close is set on purpose: a cursor that had kept its old position or
  // key would appear to work here, but the position must be gone.
  ASSERT_TRUE(db.set("a", "a"));
  EXPECT_FALSE(cur->step());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
}

TEST(StashDB, CursorOutlivingItsDatabaseCanBeDeleted) {
  // A raw pointer declared outside the block, so that the cursor lives on after the database is
  // destroyed. The test owns it and deletes it last.
  DB::Cursor* cur;
  {
    StashDB db;
    ASSERT_TRUE(db.open("a", RW));
    ASSERT_TRUE(db.set("k", "v"));
    cur = db.cursor();
    ASSERT_TRUE(cur->jump());
  }
  // The destructor of the database detaches its cursors; deleting one afterwards must not reach
  // for the database again.
  EXPECT_EQ(cur->db(), nullptr);
  delete cur;
}

TEST(StashDB, AbortRestoresRecordsCountsAndSize) {
  StashDB db;
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("b", "0"));
  ASSERT_TRUE(db.set("c", "3"));
  const auto before = records_of(&db);
  const int64_t size = db.size();
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(db.begin_transaction());
  // The try form returns at once with an error where begin_transaction would wait for the running
  // transaction to end.
  EXPECT_FALSE(db.begin_transaction_try());
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "competition avoided");
  // The three changes cover the cases an abort has to undo: a new record, a value replaced by a
  // longer one and a removed record.
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "a much longer value"));
  ASSERT_TRUE(db.remove("c"));
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(records_of(&db), before);
  EXPECT_EQ(db.size(), size);
  EXPECT_FALSE(cur->step());  // an abort leaves cursors without a position

  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("x", "y"));
  // A clear inside a transaction must be undone as well: the abort drops "x" and "z" and brings
  // back both "b" and "c".
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.set("z", "after clear"));
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(records_of(&db), before);
  EXPECT_EQ(db.count(), 2);
  EXPECT_EQ(db.size(), size);

  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("x", "y"));
  ASSERT_TRUE(db.end_transaction(true));
  // "b" and "c" from before plus the committed "x".
  EXPECT_EQ(db.count(), 3);
}

TEST(StashDB, RandomOperationsMatchAStdMap) {
  const uint64_t seed = zbtest::test_seed();
  // The seed is printed with any failure inside this scope, so that the failing sequence can be
  // run again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(61));  // short chains of several records
  ASSERT_TRUE(db.open("a", RW));
  std::map<std::string, std::string> model, saved;
  bool tran = false;
  for (int64_t i = 0; i < 30000; i++) {
    std::string key = rnd.key(400), value = rnd.value(rnd.uniform(200));
    switch (rnd.uniform(8)) {
      case 0:
      case 1:
        ASSERT_TRUE(db.set(key, value));
        model[key] = value;
        break;
      case 2:
        // emplace reports true only when the key was absent, which is exactly when add must
        // succeed.
        ASSERT_EQ(db.add(key, value), model.emplace(key, value).second);
        break;
      case 3:
        ASSERT_TRUE(db.append(key, value));
        // The model's operator[] creates an empty value for an absent key, matching append, which
        // then stores the bytes as a new record.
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
      case 6: {
        auto it = model.find(key);
        std::string old = it == model.end() ? "" : it->second;
        // A match needs an existing record. Otherwise cas is given old + "-", which differs from
        // the stored value at any length; for an absent key this is "-", and the swap must fail
        // there too.
        bool match = it != model.end() && rnd.uniform(2) == 0;
        ASSERT_EQ(db.cas(key, match ? old : old + "-", value), match);
        if (match) model[key] = value;
        break;
      }
      default:
        // One draw decides whether a transaction starts or ends here. With even draws some 30000 /
        // 8 = 3750 rounds come this way, of which about 75 switch the state, so transactions span
        // many operations.
        if (!tran && rnd.uniform(50) == 0) {
          ASSERT_TRUE(db.begin_transaction());
          // The copy taken at the start is what the model returns to on an abort, just as the
          // database does.
          saved = model;
          tran = true;
        } else if (tran && rnd.uniform(50) == 0) {
          bool commit = rnd.uniform(2) == 0;
          ASSERT_TRUE(db.end_transaction(commit));
          if (!commit) model = saved;
          tran = false;
        }
    }
    // The full comparison also runs in the middle of transactions, where the changes not yet
    // committed must already be visible.
    if (i % 3000 == 0) {
      ASSERT_EQ(records_of(&db), model);
      ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
    }
  }
  // A transaction still open at the end is committed, so the model stands as it is and needs no
  // return to the saved copy.
  if (tran) {
    ASSERT_TRUE(db.end_transaction(true));
  }
  EXPECT_EQ(records_of(&db), model);
  int64_t bytes = 0;
  for (const auto& rec : model) bytes += rec.first.size() + rec.second.size();
  EXPECT_EQ(db.size(), 8 * 61 + 12 * static_cast<int64_t>(model.size()) + bytes);
  // The cursor has to reach every record at least once, across all the buckets and not only along
  // one chain.
  std::vector<std::string> keys = cursor_keys(&db);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), model.size());
}

// The checker is asked once before the first record and then after each visit. The answer is true
// for 0/4 and 1/4 and false for 2/4, by which time "a" is changed and "b" removed; both changes
// stay, and "c" and "d" are not visited.
TEST(StashDB, IterateAppliesChangesAndACheckerRefusalKeepsThem) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.open("a", RW));
  for (const char* key : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(db.set(key, key));
  }
  struct Changer : public DB::Visitor {
    const char* visit_full(const char* kbuf, size_t, const char*, size_t, size_t* sp) override {
      if (*kbuf == 'b') return REMOVE;
      *sp = 6;
      return "change";
    }
  } changer;
  struct StopAfter : public BasicDB::ProgressChecker {
    int64_t limit;
    std::vector<std::string> calls;
    explicit StopAfter(int64_t n) : limit(n) {}
    bool check(const char*, const char* message, int64_t cur, int64_t all) override {
      // Recording the calls shows that the total remains 4 in the last one, although the removal
      // of "b" has already left three records.
      calls.push_back(std::string(message) + " " + std::to_string(cur) + "/" +
                      std::to_string(all));
      return cur < limit;
    }
  } checker(2);
  EXPECT_FALSE(db.iterate(&changer, false, &checker));  // writable false still applies
  EXPECT_STREQ(db.error().message(), "checker failed");
  const std::vector<std::string> calls = {"beginning 0/4", "processing 1/4", "processing 2/4"};
  EXPECT_EQ(checker.calls, calls);
  const std::map<std::string, std::string> expected = {
      {"a", "change"}, {"c", "c"}, {"d", "d"}};
  EXPECT_EQ(records_of(&db), expected);
}

// Counts the distinct threads that visit.
class ThreadCounter : public DB::Visitor {
 public:
  const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
    // Several workers call the visitor at the same time, so the set and the counter need the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(std::this_thread::get_id());
    visits_++;
    return NOP;
  }
  // The counters are read without the lock, so ask for them only after the scan has returned and
  // its workers are done.
  size_t threads() const { return ids_.size(); }
  int64_t visits() const { return visits_; }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
  int64_t visits_ = 0;
};

// 0 asks for one worker, larger requests stop at 127, and there are never more workers than
// buckets: 16 asked for 8 buckets gives 8.
TEST(StashDB, ThreadsOfAParallelScanHoldingManyLocksFollowRequestAndBuckets) {
  const struct { int64_t bnum; size_t thnum; size_t workers; } cases[] = {
      {1000, 0, 1}, {1000, 3, 3}, {1000, 500, 127}, {1000, SIZE_MAX, 127}, {8, 16, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bnum) + " buckets, " + std::to_string(c.thnum) + " asked");
    StashDB db;
    ASSERT_TRUE(db.tune_buckets(c.bnum));
    ASSERT_TRUE(db.open("a", RW));
    // Only threads that visit a record are counted, so every worker must find some. 4000 records
    // over 1000 buckets are about four a bucket, and even among 127 workers each has about 31
    // records on average.
    for (int i = 0; i < 4000; i++) {
      ASSERT_TRUE(db.set(std::to_string(i), "v"));
    }
    ThreadCounter counter;
    ASSERT_TRUE(db.scan_parallel(&counter, c.thnum));
    EXPECT_EQ(counter.threads(), c.workers);
    // Each record must be visited, and by one worker only; overlapping shares would push the
    // number above 4000.
    EXPECT_EQ(counter.visits(), 4000);
  }
}

TEST(StashDB, ThreadsOfARefusedScanHoldingManyLocksReportCheckerFailed) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(100));
  ASSERT_TRUE(db.open("a", RW));
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(db.set(std::to_string(i), "v"));
  }
  struct RefuseOnce : public BasicDB::ProgressChecker {
    // Atomic because the workers call the checker concurrently.
    std::atomic<int> processing{0};
    bool check(const char*, const char* message, int64_t, int64_t) override {
      // fetch_add returns the number before the addition, so only the eleventh "processing" call
      // is refused. Other messages pass without being counted, because the comparison on the left
      // ends the expression.
      return std::string(message) != "processing" || processing.fetch_add(1) != 10;
    }
  } checker;
  ThreadCounter counter;
  EXPECT_FALSE(db.scan_parallel(&counter, 4, &checker));
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "checker failed");
  // The refusal stops the worker that received it, yet the whole scan still returns false.
  EXPECT_GT(counter.visits(), 11);  // the other workers went on
}

// The single record lets the test hold the scan inside its visitor for as long as it likes:
// scanning says that the visitor is entered, release lets it go.
TEST(StashDB, ThreadsWritingWaitForAScanHoldingManyLocksWhileReadersProceed) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(16));
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("k", "v"));
  std::atomic<bool> scanning{false}, release{false};
  struct Blocking : public DB::Visitor {
    std::atomic<bool>* scanning;
    std::atomic<bool>* release;
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      scanning->store(true);
      while (!release->load()) std::this_thread::yield();
      return NOP;
    }
  } blocking;
  blocking.scanning = &scanning;
  blocking.release = &release;
  std::thread scanner([&] { EXPECT_TRUE(db.scan_parallel(&blocking, 1)); });
  while (!scanning.load()) std::this_thread::yield();
  std::string value;
  // The scan is held until release is set further down, so if this read had to wait for it the
  // test would hang here and not merely fail.
  EXPECT_TRUE(db.get("k", &value));  // a reading visit proceeds during the scan
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(db.set("k", "w"));
    written.store(true);
  });
  // The pause gives the writer time to reach its set. On a slow machine the writer may not have
  // started, which can let a fault pass unnoticed but cannot make a correct database fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());
  release.store(true);
  scanner.join();
  writer.join();
  EXPECT_TRUE(written.load());
}

// The second thread sets "second" and aborts, so "first" at the end shows two things: its
// transaction began only after the commit, and its abort went back to the committed value and not
// to an empty database.
TEST(StashDB, ThreadsBeginningATransactionWaitForTheRunningOne) {
  StashDB db;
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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(begun.load());
  std::string value;
  ASSERT_TRUE(db.get("k", &value));  // record operations go on meanwhile
  EXPECT_EQ(value, "first");
  ASSERT_TRUE(db.end_transaction(true));
  second.join();
  EXPECT_TRUE(begun.load());
  ASSERT_TRUE(db.get("k", &value));
  EXPECT_EQ(value, "first");
}

TEST(StashDB, LoggerAndTriggerSeeOpenErrorsAndClose) {
  // One object takes both log messages and triggers and writes them to one list, so their order
  // relative to each other is checked too. Both bases declare a Kind, hence the qualified names.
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
  StashDB db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_DEBUG |
                                         BasicDB::Logger::LOGKIND_INFO));
  ASSERT_TRUE(db.tune_meta_trigger(&lines));
  ASSERT_TRUE(db.open("a", RW));
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  ASSERT_TRUE(db.begin_transaction_try());
  ASSERT_TRUE(db.end_transaction(false));
  ASSERT_TRUE(db.close());
  // The path is shown as "-" in the opening message because it is not yet set at that point. The
  // failed get appears as a log line but fires no trigger, while the transaction calls fire
  // triggers and log nothing.
  const std::vector<std::string> expected = {
      "1 -: opening the database (path=a)", "T0 open", "2 a: 7: no record: no record",
      "T6 begin_transaction_try", "T8 end_transaction", "1 a: closing the database (path=a)",
      "T1 close"};
  EXPECT_EQ(lines.lines, expected);
}

// An empty map gets the five standard keys. Optional entries are filled in only when their key is
// already in the map, and a key that status does not know, such as "x", keeps its value. The size
// is 80 + 12 + 2 = 94.
TEST(StashDB, StatusFillsItsKeysAndTheAskedOptionalOnes) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(10));
  ASSERT_TRUE(db.open("p", RW));
  ASSERT_TRUE(db.set("k", "v"));
  std::map<std::string, std::string> status;
  ASSERT_TRUE(db.status(&status));
  const std::map<std::string, std::string> expected = {
      {"count", "1"}, {"path", "p"}, {"realtype", "24"}, {"size", "94"}, {"type", "24"}};
  EXPECT_EQ(status, expected);
  std::map<std::string, std::string> asked = {{"opaque", ""}, {"bnum_used", ""}, {"x", "y"}};
  ASSERT_TRUE(db.status(&asked));
  EXPECT_EQ(asked["opaque"], std::string(16, '\0'));
  // The single record occupies one of the ten buckets.
  EXPECT_EQ(asked["bnum_used"], "1");
  EXPECT_EQ(asked["x"], "y");
}

TEST(StashDB, SynchronizeAndOccupyRunTheirProcessors) {
  struct Proc : public BasicDB::FileProcessor {
    bool answer;
    std::string seen;
    explicit Proc(bool a) : answer(a) {}
    bool process(const std::string& path, int64_t count, int64_t size) override {
      seen = path + " " + std::to_string(count) + " " + std::to_string(size);
      return answer;
    }
  } yes(true), no(false);
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(2));
  ASSERT_TRUE(db.open("p", RW));
  ASSERT_TRUE(db.set("k", "v"));
  EXPECT_TRUE(db.synchronize(true, &yes));
  // Path, count and size as the processor receives them: 2 x 8 + 12 + 2 = 30.
  EXPECT_EQ(yes.seen, "p 1 30");
  // A processor that answers false makes the whole call fail, with a message of its own for
  // synchronize and another for occupy.
  EXPECT_FALSE(db.synchronize(false, &no));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  EXPECT_FALSE(db.occupy(true, &no));
  EXPECT_STREQ(db.error().message(), "processing failed");
  EXPECT_TRUE(db.occupy(false, &yes));
}

// Writers on distinct keys and on shared counters, readers checking what they see.
TEST(StashDB, ThreadsOnSharedKeysKeepCountsExact) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(1000));
  ASSERT_TRUE(db.open("a", RW));
  const int thnum = 16, ops = 3000;
  std::atomic<int64_t> published[thnum];
  // -1 stands for a writer that has not written yet; its rounds count from 0.
  for (auto& p : published) p.store(-1);
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(t);
      for (int c = 0; c < ops; c++) {
        // All threads share seven counters. An ASSERT that fails in here returns from the lambda
        // only, so it ends this thread's work and leaves the others running.
        ASSERT_GT(db.increment("counter" + std::to_string(c % 7), 1), 0);
        // With the two steps swapped, a reader could fetch "3:5" while published[3] was still 4,
        // and the comparison below would fail without any fault in the database.
        published[t].store(c);  // before the write: a reader never sees a later counter
        ASSERT_TRUE(db.set("w" + std::to_string(t), std::to_string(t) + ":" + std::to_string(c)));
        int w = rnd.uniform(thnum);
        std::string value;
        if (db.get("w" + std::to_string(w), &value)) {
          size_t colon = value.find(':');
          ASSERT_EQ(value.substr(0, colon), std::to_string(w));
          ASSERT_LE(std::stoll(value.substr(colon + 1)), published[w].load());
        }
        std::string tmp = "tmp" + std::to_string(rnd.uniform(50));
        if (rnd.uniform(2)) {
          // The results are ignored because any thread may have set or removed the same key a
          // moment before. These calls are there to shift the record count under contention.
          db.set(tmp, "x");
        } else {
          db.remove(tmp);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t total = 0;
  // Adding 0 reads a counter without changing it. A lost update would leave the sum below 16 x
  // 3000 = 48000.
  for (int i = 0; i < 7; i++) total += db.increment("counter" + std::to_string(i), 0);
  EXPECT_EQ(total, thnum * ops);
  EXPECT_EQ(static_cast<int64_t>(records_of(&db).size()), db.count());
}

// Cursors stepping across buckets while other threads remove the records they step onto.
TEST(StashDB, ThreadsMovingCursorsAndRemovalsKeepCursorsValid) {
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(64));  // mostly one record a bucket: removals move cursors across
  ASSERT_TRUE(db.open("a", RW));
  const int keynum = 96;
  for (int i = 0; i < keynum; i++) {
    ASSERT_TRUE(db.set(std::to_string(i), std::string(i, 'v')));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(100 + t);
      for (int i = 0; i < 4000; i++) {
        std::string key = std::to_string(rnd.uniform(keynum));
        if (rnd.uniform(2)) {
          db.remove(key);
        } else {
          db.set(key, std::string(rnd.uniform(40), 'w'));
        }
      }
    });
  }
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Seeds differ from thread to thread, so that the cursors and the writers do not all follow
      // the same sequence of keys.
      zbtest::Rnd rnd(200 + t);
      std::vector<std::unique_ptr<DB::Cursor>> curs;
      for (int i = 0; i < 4; i++) curs.emplace_back(db.cursor());
      while (!stop.load()) {
        for (auto& cur : curs) {
          std::string key, value;
          // Half of the reads also step, the others stay on the record, so that removals hit both
          // resting and moving cursors. Without a position the cursor jumps to a random key; if
          // that key is absent too, the next round tries again.
          if (!cur->get(&key, &value, rnd.uniform(2) == 0)) {
            cur->jump(std::to_string(rnd.uniform(keynum)));
            continue;
          }
          if (!value.empty()) {
            // Every value written is a run of one letter, 'v' or 'w', so a mixture would mean that
            // a value was read while being rewritten. Empty values are skipped as they have no
            // first letter.
            ASSERT_EQ(value.find_first_not_of(value[0]), std::string::npos);
          }
        }
      }
    });
  }
  // The first eight threads are the writers and end by themselves. The cursor threads run until
  // stop is set, so joining them before that would never return.
  for (int t = 0; t < 8; t++) threads[t].join();
  stop.store(true);
  for (size_t t = 8; t < threads.size(); t++) threads[t].join();
  EXPECT_EQ(static_cast<int64_t>(records_of(&db).size()), db.count());
}

// The key's address seen by a reading visit: it moves exactly when the record's buffer does.
const char* key_address(StashDB* db, const std::string& key) {
  FixedVisitor visitor(DB::Visitor::NOP, 0);
  // For an absent key the visitor's pointer stays null and so does the result. EXPECT is used
  // because the function returns a value.
  EXPECT_TRUE(db->accept(key.data(), key.size(), &visitor, false));
  return visitor.kptr;
}

// Both the length and the side of the limit decide. 550 to 400 would fit in place, but a buffer of
// that size belongs in the arena and so it is rebuilt; 400 to 300 stays. The last step, from 1000
// to 0, moves from the heap to the arena.
TEST(StashDB, ValuesCrossingTheSmallBlockLimitRebuildTheBuffer) {
  // Buffers of up to 512 bytes come from the slot's arena, larger ones from the heap; a value
  // shortened in place keeps its side, so crossing the limit rebuilds the buffer.
  const struct { const char* what; size_t vsiz; bool in_place; } steps[] = {
      {"small to large", 600, false},
      {"shorter, still large", 550, true},
      {"shorter, now small", 400, false},
      {"shorter, still small", 300, true},
      {"small to large again", 1000, false},
      {"large to the smallest", 0, false}};
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(7));
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("k", std::string(100, 'a')));
  ASSERT_TRUE(db.set("other", std::string(700, 'o')));
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump("k"));
  char fill = 'b';
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const char* before = key_address(&db, "k");
    // Each step writes another letter, so bytes left over from an earlier value would show in the
    // comparison.
    const std::string value(s.vsiz, fill++);
    ASSERT_TRUE(db.set("k", value));
    EXPECT_EQ(key_address(&db, "k") == before, s.in_place);
    std::string key, got;
    ASSERT_TRUE(cur->get(&key, &got));
    EXPECT_EQ(key, "k");
    EXPECT_EQ(got, value);
  }
  // 56 for the buckets, 24 for two records, 1 + 5 for the keys and 700 for the value of "other";
  // the value of "k" is empty.
  EXPECT_EQ(db.size(), 8 * 7 + 24 + 1 + 5 + 700);
  ASSERT_TRUE(db.set("k", std::string(900, 'z')));
  ASSERT_TRUE(db.clear());  // large and small buffers alike go
  EXPECT_EQ(db.count(), 0);
  // After the clear, a small and a large value are stored again to show that both kinds of buffer
  // can still be made.
  ASSERT_TRUE(db.set("k", "again"));
  ASSERT_TRUE(db.set("other", std::string(800, 'p')));
  ASSERT_TRUE(db.close());
}

TEST(StashDB, ChurnInOneSlotCompactsItsArenaAndCursorsFollow) {
  // One bucket: every record shares one record slot and its arena. Removing many records
  // leaves the arena mostly free, so the slot's small buffers move to a new one; a cursor on a
  // moved buffer follows it, and a large buffer stays where it is.
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.open("a", RW));
  ASSERT_TRUE(db.set("keep", "value"));
  ASSERT_TRUE(db.set("big", std::string(600, 'b')));
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump("keep"));
  const std::map<std::string, std::string> kept = {{"keep", "value"},
                                                   {"big", std::string(600, 'b')}};
  // Taken once for both passes, since a large buffer must not move in either of them.
  const char* big = key_address(&db, "big");
  // First through accept, then through iterate, which compacts once it has visited everything.
  for (bool by_iterate : {false, true}) {
    SCOPED_TRACE(by_iterate ? "iterate" : "remove");
    // Taken anew in each pass, because the compaction of the first pass has already moved the
    // record.
    const char* keep = key_address(&db, "keep");
    // A hundred values of 100 bytes make the arena hold over 10000 bytes, next to which "keep" is
    // tiny. Once they are removed nearly all of it is free, and that sets off the compaction.
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(db.set("k" + std::to_string(i), std::string(100, 'a' + i % 26)));
    }
    if (by_iterate) {
      struct Remover : public DB::Visitor {
        const char* visit_full(const char* kbuf, size_t, const char*, size_t,
                               size_t*) override {
          // The second letter separates "k0" to "k99" from "keep"; "big" already fails the first
          // comparison.
          return kbuf[0] == 'k' && kbuf[1] != 'e' ? REMOVE : NOP;
        }
      } remover;
      ASSERT_TRUE(db.iterate(&remover));
    } else {
      for (int i = 0; i < 100; i++) ASSERT_TRUE(db.remove("k" + std::to_string(i)));
    }
    EXPECT_NE(key_address(&db, "keep"), keep);
    EXPECT_EQ(key_address(&db, "big"), big);
    std::string key, value;
    ASSERT_TRUE(cur->get(&key, &value));
    EXPECT_EQ(key, "keep");
    EXPECT_EQ(value, "value");
    EXPECT_EQ(records_of(&db), kept);
    // Moving the buffers must not disturb the chain: the two records keep their insertion order.
    EXPECT_EQ(cursor_keys(&db), (std::vector<std::string>{"keep", "big"}));
    EXPECT_EQ(db.size(), 8 + 2 * 12 + 4 + 5 + 3 + 600);
  }
}

// Writers, each on keys of its own record slot, replace their values with longer and shorter
// ones (across the small-block limit), append and remove, while readers check every value they
// meet; at the end the database holds exactly what each writer last wrote.
TEST(StashDB, ThreadsReplacingLongerAndShorterValuesInTheirSlotsKeepWhatEachWrote) {
  const int64_t bnum = 4096;
  const int writers = 4, readers = 4, keynum = 32, ops = 3000;
  StashDB db;
  ASSERT_TRUE(db.tune_buckets(bnum));
  ASSERT_TRUE(db.open("a", RW));
  // Keys "w<t>-<n>" whose bucket lies in slot 100 x t + 5.
  std::vector<std::vector<std::string>> keys(writers);
  for (int t = 0; t < writers; t++) {
    for (int n = 0; static_cast<int>(keys[t].size()) < keynum; n++) {
      std::string key = "w" + std::to_string(t) + "-" + std::to_string(n);
      // The record slot is the bucket number modulo 1024, so the four writers get slots 5, 105,
      // 205 and 305. About one candidate in 1024 fits, which means trying some 32000 names for the
      // 32 keys of a writer.
      if (hashmurmur(key.data(), key.size()) % bnum % 1024 == static_cast<uint64_t>(100 * t + 5)) {
        keys[t].push_back(key);
      }
    }
  }
  // A value: "<t>:<key index>:" then a run of one letter; appends lengthen the run.
  auto well_formed = [&](int t, int j, const std::string& value) {
    // For writer 2 and key index 7 the head is "2:7:". A value belonging to another key fails at
    // the head, and one mixed from two writes fails at the run.
    const std::string head = std::to_string(t) + ":" + std::to_string(j) + ":";
    if (value.compare(0, head.size(), head) != 0) return false;
    if (value.size() == head.size()) return true;
    return value.find_first_not_of(value[head.size()], head.size()) == std::string::npos;
  };
  // Each writer touches only its own element, and the vector keeps its size while the threads run,
  // so no lock is needed.
  std::vector<std::map<std::string, std::string>> expected(writers);
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(zbtest::test_seed() + t);
      auto& mine = expected[t];
      for (int i = 0; i < ops; i++) {
        const int j = rnd.uniform(keynum);
        const std::string& key = keys[t][j];
        const uint64_t op = rnd.uniform(8);
        auto it = mine.find(key);
        if (op == 0) {
          // The result can be predicted exactly because no other thread changes this writer's
          // keys. The iterator was looked up before the removal, so it shows the state the
          // database should be in.
          ASSERT_EQ(db.remove(key), it != mine.end());
          if (it != mine.end()) mine.erase(it);
        } else if (op == 1 && it != mine.end()) {
          // The tail repeats the last letter so that the value remains one run. If the run is
          // empty the last character is the colon of the head, and "x" starts a new run instead.
          std::string tail(rnd.uniform(100), it->second.back());
          if (it->second.back() == ':') tail.assign(tail.size(), 'x');
          ASSERT_TRUE(db.append(key, tail));
          it->second += tail;
        } else {
          // One value in four may have up to 899 letters and the others stay below 120, so that
          // records keep crossing the 512-byte limit in both directions.
          std::string value = std::to_string(t) + ":" + std::to_string(j) + ":" +
                              std::string(rnd.uniform(4) == 0 ? rnd.uniform(900)
                                                              : rnd.uniform(120),
                                          'a' + i % 26);
          ASSERT_TRUE(db.set(key, value));
          mine[key] = value;
        }
      }
    });
  }
  for (int r = 0; r < readers; r++) {
    threads.emplace_back([&, r] {
      zbtest::Rnd rnd(zbtest::test_seed() + 100 + r);
      for (int i = 0; i < ops; i++) {
        const int t = rnd.uniform(writers), j = rnd.uniform(keynum);
        std::string value;
        if (db.get(keys[t][j], &value)) {
          // A reader cannot know which write is the latest, so it checks only that the value is
          // whole and belongs to the key it asked for.
          ASSERT_TRUE(well_formed(t, j, value)) << value;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::string> all;
  int64_t bytes = 0;
  for (const auto& mine : expected) {
    for (const auto& rec : mine) {
      // The keys begin with the writer's number, so merging the maps cannot drop an entry.
      all.insert(rec);
      bytes += rec.first.size() + rec.second.size();
    }
  }
  EXPECT_EQ(records_of(&db), all);
  EXPECT_EQ(db.count(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(db.size(), 8 * bnum + 12 * static_cast<int64_t>(all.size()) + bytes);
}

// Few buckets, each its own record slot, and writers churning values of many sizes, so that the
// slots' arenas are compacted again and again while cursors walk across them and removals in
// other slots move those cursors.
TEST(StashDB, ThreadsCompactingSlotsUnderMovingCursorsKeepCursorsValid) {
  StashDB db;
  // 200 keys over four buckets give long chains of about 50 records, so that a slot has many small
  // buffers to move when it is compacted.
  ASSERT_TRUE(db.tune_buckets(4));
  ASSERT_TRUE(db.open("a", RW));
  const int keynum = 200;
  for (int i = 0; i < keynum; i++) {
    ASSERT_TRUE(db.set(std::to_string(i), std::string(i % 150, 'a' + i % 26)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(zbtest::test_seed() + 300 + t);
      for (int i = 0; i < 4000; i++) {
        std::string key = std::to_string(rnd.uniform(keynum));
        if (rnd.uniform(3) == 0) {
          db.remove(key);
        } else {
          // One length in eight is drawn from up to 699, enough to pass the small-block limit, and
          // the rest stay below 200 and churn the arena.
          db.set(key, std::string(rnd.uniform(rnd.uniform(8) == 0 ? 700 : 200),
                                  'a' + rnd.uniform(26)));
        }
      }
    });
  }
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(zbtest::test_seed() + 400 + t);
      std::unique_ptr<DB::Cursor> cur(db.cursor());
      for (int i = 0; i < 3000; i++) {
        std::string key, value;
        if (!cur->get(&key, &value, true)) {
          // At the end of the database the cursor starts over from the first record. Should that
          // fail as well, a random key is tried and the round is given up.
          if (!cur->jump()) cur->jump(std::to_string(rnd.uniform(keynum)));
          continue;
        }
        // A key outside the range means that the cursor read bytes of some other buffer. Such
        // cases are counted rather than asserted, so the walk goes on and the total is checked
        // after the join.
        if (std::stoi(key) >= keynum) bad++;
        if (!value.empty() && value.find_first_not_of(value[0]) != std::string::npos) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const auto recs = records_of(&db);
  EXPECT_EQ(static_cast<int64_t>(recs.size()), db.count());
  int64_t bytes = 0;
  for (const auto& rec : recs) bytes += rec.first.size() + rec.second.size();
  // After all the compactions the running size must still equal the sum recomputed from the
  // records that are left.
  EXPECT_EQ(db.size(), 8 * 4 + 12 * db.count() + bytes);
  // The chains must also be whole for a cursor: its walk meets as many records as count reports.
  EXPECT_EQ(static_cast<int64_t>(cursor_keys(&db).size()), db.count());
}

}  // namespace
}  // namespace zembra
