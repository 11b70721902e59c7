// zbdb_test.cc: the record operations, bulk operations, cursor conveniences, error records and
// report lines that BasicDB builds on an engine's accept, run on the prototype engines; and the
// detachment of cursors from a destroyed database, run on every in-memory engine.
#include "zbdb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zbcachedb.h"
#include "zbprotodb.h"
#include "zbstashdb.h"
#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Logger = BasicDB::Logger;
using zbtest::hex;

// Records every line handed to it.
class RecordingLogger : public Logger {
 public:
  // The strings are copies, so a test can read a line after the reporting call has returned. Each
  // field except the line number, which log drops, is kept.
  struct Line {
    std::string file;
    std::string func;
    Kind kind;
    std::string message;
  };
  // Appends without a lock, so a logger object suits tests that report from one thread at a time.
  // The order of the vector is the order of the reports, which the tests index by position.
  void log(const char* file, int32_t, const char* func, Kind kind, const char* message) override {
    lines.push_back(Line{file, func, kind, message});
  }
  std::vector<Line> lines;
};

// The raw bytes of a record, or "(none)".
std::string raw(BasicDB* db, const std::string& key) {
  // Every failure of get folds to "(none)", not just a missing record. The failed get also
  // replaces the calling thread's error record, so a test has to check an expected error before it
  // calls this.
  std::string value;
  return db->get(key, &value) ? value : "(none)";
}

// Eight bytes of a big-endian integer.
std::string be64(int64_t num) {
  // Filled from the last byte to the first, lowest bits first: 15 gives seven zero bytes and then
  // 0f. The shift goes through uint64_t because shifting a negative signed number is not portable;
  // -5 comes out as seven ff bytes and fb.
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--) {
    s[i] = static_cast<char>(num & 0xff);
    num = static_cast<int64_t>(static_cast<uint64_t>(num) >> 8);
  }
  return s;
}

// Gives each test its own ordered engine, empty and opened for writing. The ASSERT in SetUp keeps
// the test body from running on a database that did not open.
class BasicDBTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.open("a", BasicDB::MODE_WRITER)); }
  // Looks at the latest failure recorded by this thread. Successful calls leave the record alone,
  // so this belongs right after the operation that failed, before raw or any other call that may
  // fail.
  void expect_error(Error::Code code, const char* message) {
    EXPECT_EQ(db_.error().code(), code);
    EXPECT_STREQ(db_.error().message(), message);
  }
  ProtoOrderedDB db_;
};

TEST(BasicDBError, CodeNamesCoverEveryCodeAndFoldTheRest) {
  // The codes are plain integers so that numbers outside the named range can be tried as well: 10
  // and -1 must come back with the same name as 15, which means the lookup has to answer for
  // numbers on both sides of its named entries.
  const struct { int code; const char* name; } cases[] = {
      {0, "success"},           {1, "not implemented"},    {2, "invalid operation"},
      {3, "no repository"},     {4, "no permission"},      {5, "broken file"},
      {6, "record duplication"}, {7, "no record"},         {8, "logical inconsistency"},
      {9, "system error"},      {10, "miscellaneous error"}, {15, "miscellaneous error"},
      {-1, "miscellaneous error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Error::codename(static_cast<Error::Code>(c.code)), c.name);
  }
  Error err;
  EXPECT_EQ(err.code(), Error::EC_SUCCESS);
  EXPECT_STREQ(err.message(), "no error");
}

// The main thread fails first and the second thread then starts with a fresh record, so each half
// of the test would notice a record shared between threads.
TEST(BasicDBError, ThreadsSeeOnlyTheirOwnErrorRecord) {
  ProtoUnorderedDB db;
  EXPECT_EQ(db.error().code(), Error::EC_SUCCESS);
  EXPECT_STREQ(db.error().message(), "no error");
  ASSERT_TRUE(db.open("x", BasicDB::MODE_WRITER));
  std::string value;
  EXPECT_FALSE(db.get("missing", &value));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  Error other;
  Error other_after;
  // The lambda writes other and other_after without a lock. The join below orders those writes
  // before the main thread reads them.
  std::thread th([&] {
    // Copied before this thread has done anything, so it has to show success even though the main
    // thread has already recorded a missing record.
    other = db.error();
    // The first add has to succeed and the second has to fail on the same key. A failure of the
    // first add would also make the expression false, so it is the duplication code saved next
    // that shows it was the second.
    EXPECT_FALSE(db.add("k", "1") && db.add("k", "2"));
    other_after = db.error();
  });
  th.join();
  EXPECT_EQ(other.code(), Error::EC_SUCCESS);
  EXPECT_EQ(other_after.code(), Error::EC_RECORD_DUPLICATION);
  // No success resets the record; the other thread's failure left this one alone.
  ASSERT_TRUE(db.set("k", "v"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  EXPECT_STREQ(db.error().message(), "no record");
}

TEST(BasicDBLogger, ErrorReportsCarryPathCodeNameAndMessage) {
  RecordingLogger logger;
  ProtoOrderedDB db;
  // The logger has to be set before open; the last check of this test shows the call refused
  // afterwards. Leaving debug out of the mask keeps the line that open reports from upsetting the
  // exact count of three.
  ASSERT_TRUE(db.tune_logger(&logger, Logger::LOGKIND_INFO | Logger::LOGKIND_ERROR));
  ASSERT_TRUE(db.open("a", BasicDB::MODE_WRITER));
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  db.set_error("unit", 1, "fn", Error::EC_SYSTEM_ERROR, "disk gone");
  db.set_error("unit", 2, "fn", Error::EC_BROKEN_FILE, "bad header");
  // An ASSERT, because the checks below index the vector and would read past its end if a report
  // were missing.
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[0].kind, Logger::LOGKIND_INFO);
  EXPECT_EQ(logger.lines[0].file, "zbdb");
  EXPECT_EQ(logger.lines[0].func, "get");
  // The parts are path, numeric code, code name and message. The last two look alike here only
  // because the message of a missing record is the same as its code name; the system error below
  // shows them apart.
  EXPECT_EQ(logger.lines[0].message, "a: 7: no record: no record");
  EXPECT_EQ(logger.lines[1].kind, Logger::LOGKIND_ERROR);
  EXPECT_EQ(logger.lines[1].file, "unit");
  EXPECT_EQ(logger.lines[1].message, "a: 9: system error: disk gone");
  EXPECT_EQ(logger.lines[2].kind, Logger::LOGKIND_ERROR);
  EXPECT_EQ(logger.lines[2].message, "a: 5: broken file: bad header");
  EXPECT_FALSE(db.tune_logger(&logger, Logger::LOGKIND_DEBUG));
  EXPECT_STREQ(db.error().message(), "already opened");
}

TEST(BasicDBLogger, MaskSelectsKindsButLogPassesEverything) {
  RecordingLogger logger;
  ProtoOrderedDB db;
  // A missing record is reported as information, not as an error, so with this mask the failed get
  // has to leave the logger empty.
  ASSERT_TRUE(db.tune_logger(&logger, Logger::LOGKIND_ERROR));
  ASSERT_TRUE(db.open("a", BasicDB::MODE_WRITER));
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  EXPECT_TRUE(logger.lines.empty());
  // A direct call of log is not filtered by the mask and gets no path or code in front of its
  // text. The mask applies to the reports the database makes itself.
  db.log("unit", 3, "fn", Logger::LOGKIND_DEBUG, "raw text");
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].kind, Logger::LOGKIND_DEBUG);
  EXPECT_EQ(logger.lines[0].message, "raw text");
}

TEST(BasicDBLogger, OpenReportsBeforeThePathAndCloseWithIt) {
  RecordingLogger logger;
  ProtoUnorderedDB db;
  // With debug as the only kind, the two lines left are those of open and close, in that order.
  ASSERT_TRUE(db.tune_logger(&logger, Logger::LOGKIND_DEBUG));
  ASSERT_TRUE(db.open("a", BasicDB::MODE_WRITER));
  ASSERT_TRUE(db.close());
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].kind, Logger::LOGKIND_DEBUG);
  EXPECT_EQ(logger.lines[0].func, "open");
  // The prefix is "-" because the database has no path yet when open reports; close reports while
  // the path is still set, so its line starts with "a".
  EXPECT_EQ(logger.lines[0].message, "-: opening the database (path=a)");
  EXPECT_EQ(logger.lines[1].func, "close");
  EXPECT_EQ(logger.lines[1].message, "a: closing the database (path=a)");
}

TEST_F(BasicDBTest, VisitorResultsAreRecognisedByTheirMarkers) {
  // A visitor returning a fixed result for every visit.
  class FixedVisitor : public DB::Visitor {
   public:
    explicit FixedVisitor(const char* res) : res_(res) {}
    // The size is set to 3 whatever the result is. It fits "new", and for the null and REMOVE
    // results the engine must act on the pointer and ignore the size.
    const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
      *sp = 3;
      return res_;
    }

   private:
    const char* res_;
  };
  ASSERT_TRUE(db_.set("k", "old"));
  // A null result leaves the record as it was, even though the access is writable and a size was
  // given.
  FixedVisitor nop(nullptr);
  ASSERT_TRUE(db_.accept("k", 1, &nop, true));
  EXPECT_EQ(raw(&db_, "k"), "old");
  FixedVisitor value("new");
  ASSERT_TRUE(db_.accept("k", 1, &value, true));
  EXPECT_EQ(raw(&db_, "k"), "new");
  // REMOVE is told apart by its pointer, not by the text it points at, and drops the record, so
  // the count below returns to 0.
  FixedVisitor remove(DB::Visitor::REMOVE);
  ASSERT_TRUE(db_.accept("k", 1, &remove, true));
  EXPECT_EQ(raw(&db_, "k"), "(none)");
  EXPECT_EQ(db_.count(), 0);
}

TEST_F(BasicDBTest, SingleRecordOperationsSetTheirOwnErrors) {
  ASSERT_TRUE(db_.set("p", "1"));
  size_t vsiz = 99;
  std::string value = "untouched";
  // run returns true when the operation succeeded. The pointer and integer forms are turned into
  // that sense in the table, so a single EXPECT_FALSE serves them all.
  struct Op {
    const char* what;
    std::function<bool()> run;
    Error::Code code;
    const char* msg;
  };
  const Op ops[] = {
      {"add present", [&] { return db_.add("p", "2"); }, Error::EC_RECORD_DUPLICATION,
       "record duplication"},
      {"replace absent", [&] { return db_.replace("q", "2"); }, Error::EC_NO_RECORD, "no record"},
      {"remove absent", [&] { return db_.remove("q"); }, Error::EC_NO_RECORD, "no record"},
      {"get absent", [&] { return db_.get("q", &value); }, Error::EC_NO_RECORD, "no record"},
      {"get array absent", [&] { return db_.get("q", 1, &vsiz) != nullptr; },
       Error::EC_NO_RECORD, "no record"},
      {"check absent", [&] { return db_.check("q") >= 0; }, Error::EC_NO_RECORD, "no record"},
      {"seize absent", [&] { return db_.seize("q", 1, &vsiz) != nullptr; },
       Error::EC_NO_RECORD, "no record"},
      {"cas mismatch", [&] { return db_.cas("p", "9", "3"); },
       Error::EC_LOGICAL_INCONSISTENCY, "status conflict"},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.what);
    // Success does not clear the record, and several entries in a row expect "no record". Without
    // this reset an operation that failed silently would pass on the error left by the one before
    // it.
    db_.set_error("test", 0, "reset", Error::EC_SUCCESS, "no error");
    EXPECT_FALSE(op.run());
    expect_error(op.code, op.msg);
  }
  // The two outputs differ on failure: the array forms set the size to 0, while the string form of
  // get leaves the caller's string as it was.
  EXPECT_EQ(vsiz, 0u);
  EXPECT_EQ(value, "untouched");
  // None of the refused operations may have changed the data: "p" keeps its value after the failed
  // add and cas, and "q" was never created.
  EXPECT_EQ(raw(&db_, "p"), "1");
  EXPECT_EQ(db_.count(), 1);
}

TEST_F(BasicDBTest, SingleRecordOperationsStoreAndReturnValues) {
  // The two appends cover both cases: "k" exists and grows to "abcd", while "n" is absent and is
  // created with the appended text as its whole value.
  EXPECT_TRUE(db_.add("k", "ab"));
  EXPECT_TRUE(db_.append("k", "cd"));
  EXPECT_TRUE(db_.append("n", "new"));
  EXPECT_EQ(raw(&db_, "k"), "abcd");
  EXPECT_EQ(raw(&db_, "n"), "new");
  // The explicit length 3 is needed because a plain literal would be cut at the zero byte. Values
  // are binary, and check has to report all three bytes.
  EXPECT_TRUE(db_.replace("k", std::string("x\0y", 3)));
  EXPECT_EQ(db_.check("k"), 3);
  size_t vsiz;
  char* vbuf = db_.get("k", 1, &vsiz);
  ASSERT_NE(vbuf, nullptr);
  EXPECT_EQ(std::string(vbuf, vsiz), std::string("x\0y", 3));
  // The array holds one zero byte beyond vsiz, so a text value can be used as a C string. The
  // caller owns the array and frees it with delete[].
  EXPECT_EQ(vbuf[vsiz], '\0');
  delete[] vbuf;
  ASSERT_TRUE(db_.set("five", "12345"));
  char buf[8] = "zzzzzzz";
  // The return value is the full size of the value, 5, while only the 2 bytes that fit are copied.
  // A caller detects truncation by comparing the result with the size of its buffer.
  EXPECT_EQ(db_.get("five", 4, buf, 2), 5);
  // The third byte is still "z", so the buffer form writes no terminator after the copied bytes.
  EXPECT_EQ(std::string(buf, 3), "12z");
  // Hands over the value and removes the record in one operation; the check that follows finds
  // nothing.
  vbuf = db_.seize("five", 4, &vsiz);
  ASSERT_NE(vbuf, nullptr);
  EXPECT_EQ(std::string(vbuf, vsiz), "12345");
  delete[] vbuf;
  EXPECT_EQ(db_.check("five"), -1);
  EXPECT_TRUE(db_.remove("n"));
  EXPECT_EQ(raw(&db_, "n"), "(none)");
}

// A null old value means the record must be absent, and a null new value means it is to be
// removed. The pointer carries this meaning, so these calls use the form with explicit sizes.
TEST_F(BasicDBTest, CasHandlesAbsenceAndRemoval) {
  EXPECT_TRUE(db_.cas("k", 1, nullptr, 0, "v1", 2));
  EXPECT_EQ(raw(&db_, "k"), "v1");
  // The record exists by now, so expecting absence is a conflict, reported just like a value that
  // does not match.
  EXPECT_FALSE(db_.cas("k", 1, nullptr, 0, "v2", 2));
  expect_error(Error::EC_LOGICAL_INCONSISTENCY, "status conflict");
  EXPECT_FALSE(db_.cas("k", 1, "v", 1, "v2", 2));  // same prefix, other size
  EXPECT_TRUE(db_.cas("k", "v1", "v2"));
  EXPECT_EQ(raw(&db_, "k"), "v2");
  EXPECT_TRUE(db_.cas("k", 1, "v2", 2, nullptr, 0));
  EXPECT_EQ(raw(&db_, "k"), "(none)");
  EXPECT_FALSE(db_.cas("k", 1, "v2", 2, "v3", 2));
  EXPECT_TRUE(db_.cas("k", 1, nullptr, 0, nullptr, 0));  // absent and asked to stay so
  EXPECT_EQ(db_.count(), 0);
}

TEST_F(BasicDBTest, IncrementKeepsAnEightByteBigEndianRecord) {
  // The second number is the origin, used when the record is absent: 10 + 5 = 15. On the next
  // increment the record exists, so the same origin is ignored and adding 0 returns 15 again.
  EXPECT_EQ(db_.increment("n", 5, 10), 15);
  EXPECT_EQ(hex(raw(&db_, "n")), "000000000000000f");
  EXPECT_EQ(db_.increment("n", 0, 10), 15);
  // 15 - 20 = -5, stored in two's complement, which is why the bytes lead with ff.
  EXPECT_EQ(db_.increment("n", -20), -5);
  EXPECT_EQ(hex(raw(&db_, "n")), "fffffffffffffffb");
  // An origin of INT64MAX starts the record afresh: the stored -5 is dropped and the result is 3,
  // not -2. With no record, as for "fresh" below, it counts from 0.
  EXPECT_EQ(db_.increment("n", 3, INT64MAX), 3);
  EXPECT_EQ(hex(raw(&db_, "n")), "0000000000000003");
  EXPECT_EQ(db_.increment("fresh", 7, INT64MAX), 7);
  // Additions wrap around.
  ASSERT_TRUE(db_.set("big", be64(INT64MAX)));
  // INT64MAX + 1 wraps to INT64MIN, and the second unit makes it INT64MIN + 1.
  EXPECT_EQ(db_.increment("big", 2), INT64MIN + 1);
  // A result of exactly INT64MIN is written but reported as a failure.
  ASSERT_TRUE(db_.set("edge", be64(INT64MIN + 1)));
  // INT64MIN is also the return value for failure, so a caller could not tell this sum from an
  // error. The record nevertheless holds the new number.
  EXPECT_EQ(db_.increment("edge", -1), INT64MIN);
  expect_error(Error::EC_LOGICAL_INCONSISTENCY, "logical inconsistency");
  EXPECT_EQ(raw(&db_, "edge"), be64(INT64MIN));
}

TEST_F(BasicDBTest, IncrementRefusesForeignRecordsAndMissingRequiredOnes) {
  ASSERT_TRUE(db_.set("s", "abc"));
  // "abc" has 3 bytes where a counter has 8, so the operation fails and leaves the value
  // untouched.
  EXPECT_EQ(db_.increment("s", 1), INT64MIN);
  expect_error(Error::EC_LOGICAL_INCONSISTENCY, "logical inconsistency");
  EXPECT_EQ(raw(&db_, "s"), "abc");
  // An origin of INT64MIN demands that the record exist. The count of 1 afterwards shows that the
  // failed call created nothing.
  EXPECT_EQ(db_.increment("absent", 1, INT64MIN), INT64MIN);
  expect_error(Error::EC_LOGICAL_INCONSISTENCY, "logical inconsistency");
  EXPECT_EQ(db_.count(), 1);
}

TEST(BasicDBReader, PureIncrementReadWorksWithoutWriterButDecimalReadDoesNot) {
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("r", BasicDB::MODE_READER));
  EXPECT_EQ(db.increment("n", 0, INT64MIN), INT64MIN);  // absent: fails, but reads only
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  // The decimal form asks for write access even when it adds 0, so a reader gets a permission
  // error where the integer form above got as far as looking for the record.
  EXPECT_TRUE(std::isnan(db.increment_double("d", 0)));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_STREQ(db.error().message(), "permission denied");
  EXPECT_EQ(db.increment("n", 1), INT64MIN);
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
}

// The 16 bytes of a decimal record.
std::string decimal(int64_t inum, int64_t frac) { return be64(inum) + be64(frac); }

TEST_F(BasicDBTest, IncrementDoubleKeepsIntegralAndFractionParts) {
  EXPECT_EQ(db_.increment_double("d", 1.5, 0), 1.5);
  // The fraction is held in units of 10^-15, so 0.5 is 500000000000000, in a second big-endian
  // integer after the integral part.
  EXPECT_EQ(raw(&db_, "d"), decimal(1, 500000000000000LL));
  // 0.5 + 0.75 makes 1.25 in the fraction. The whole unit is carried into the integral part, 1 + 0
  // + 1 = 2, and 0.25 stays.
  EXPECT_EQ(db_.increment_double("d", 0.75), 2.25);
  EXPECT_EQ(raw(&db_, "d"), decimal(2, 250000000000000LL));
  EXPECT_EQ(db_.increment_double("d", 0), 2.25);
  EXPECT_EQ(db_.increment_double("d", -3.0), -0.75);
  // The parts are added separately: 2 - 3 = -1, and the fraction stays at 0.25, so -0.75 is stored
  // as -1 + 0.25. The two parts need not have the same sign; "e" below holds 0 and a negative
  // fraction.
  EXPECT_EQ(raw(&db_, "d"), decimal(-1, 250000000000000LL));
  EXPECT_EQ(db_.increment_double("e", -0.5, 0), -0.5);
  EXPECT_EQ(raw(&db_, "e"), decimal(0, -500000000000000LL));
  EXPECT_EQ(db_.increment_double("d", 2, HUGE_VAL), 2.0);  // orig +inf resets the record
  EXPECT_EQ(raw(&db_, "d"), decimal(2, 0));
  ASSERT_TRUE(db_.set("s", "abc"));
  EXPECT_TRUE(std::isnan(db_.increment_double("s", 1)));
  expect_error(Error::EC_LOGICAL_INCONSISTENCY, "logical inconsistency");
}

// The limit comes from 2^63 / 7.5e14, roughly 12298 steps, so 20000 steps go well past it. With
// borrowing, -0.75 - 0.75 = -1.5 is stored as -1 and -0.5, and the fraction stays below one unit
// in size.
TEST_F(BasicDBTest, IncrementDoubleBorrowsForNegativeFractionSums) {
  // Without a borrow the fraction grows by 7.5e14 per step and overflows after about 12300.
  for (int i = 0; i < 20000; i++) ASSERT_FALSE(std::isnan(db_.increment_double("d", -0.75)));
  EXPECT_EQ(db_.increment_double("d", 0), -15000.0);
  EXPECT_EQ(raw(&db_, "d"), decimal(-15000, 0));
  EXPECT_EQ(db_.increment_double("d", -0.25), -15000.25);
  EXPECT_EQ(raw(&db_, "d"), decimal(-15000, -250000000000000LL));
  // A record whose fraction was left beyond one unit reads the same and is folded when added to.
  ASSERT_TRUE(db_.set("old", decimal(1, -3500000000000000LL)));
  // The stored parts are 1 and -3.5, which read as 1 - 3.5 = -2.5.
  EXPECT_EQ(db_.increment_double("old", 0), -2.5);
  // The fraction becomes -3.5 - 0.75 = -4.25. Four units are borrowed from the integral part, 1 -
  // 4 = -3, which leaves -0.25.
  EXPECT_EQ(db_.increment_double("old", -0.75), -3.25);
  EXPECT_EQ(raw(&db_, "old"), decimal(-3, -250000000000000LL));
}

TEST_F(BasicDBTest, IncrementDoubleStoresInfinityBeyondTheIntegerRange) {
  // The integral part is a 64-bit integer with a limit near 9.22e18. 9.3e18 is beyond it and
  // becomes infinity, while 1e18 + 1e18 = 2e18 fits and stays finite.
  const struct { const char* key; double orig; double num; double res; } cases[] = {
      {"a", 0, 1e30, HUGE_VAL},          {"b", 0, -1e30, -HUGE_VAL},
      {"c", 9.3e18, 0.5, HUGE_VAL},      {"d", 1e18, 1e18, 2e18},
      {"e", 0, HUGE_VAL, HUGE_VAL},      {"f", 0, -HUGE_VAL, -HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The method takes the number to add before the origin, the reverse of the column order in the
    // table.
    EXPECT_EQ(db_.increment_double(c.key, c.num, c.orig), c.res);
    EXPECT_EQ(db_.increment_double(c.key, 0), c.res);  // reads back the same
  }
  // Infinity is encoded as an extreme integral part with a zero fraction: INT64MAX for positive
  // and INT64MIN for negative.
  EXPECT_EQ(raw(&db_, "a"), decimal(INT64MAX, 0));
  EXPECT_EQ(raw(&db_, "b"), decimal(INT64MIN, 0));
  // Adding beyond the range to a present record.
  ASSERT_EQ(db_.increment_double("g", 5), 5);
  // The present record holds 5, so here the overflow comes from the addition and not from the
  // origin. From then on the record is infinite, and subtracting 1 changes nothing.
  EXPECT_EQ(db_.increment_double("g", 1e30), HUGE_VAL);
  EXPECT_EQ(db_.increment_double("g", -1), HUGE_VAL);  // infinity stays
  EXPECT_EQ(db_.increment_double("h", -5), -5);
  EXPECT_EQ(db_.increment_double("h", -9.3e18), -HUGE_VAL);
  // Any fraction with the integral part INT64MAX reads as infinity.
  ASSERT_TRUE(db_.set("i", decimal(INT64MAX, 123)));
  // The record is already infinite, so adding 1 has no effect and the odd fraction of 123 is still
  // there afterwards.
  EXPECT_EQ(db_.increment_double("i", 1), HUGE_VAL);
  EXPECT_EQ(raw(&db_, "i"), decimal(INT64MAX, 123));
}

TEST_F(BasicDBTest, IncrementDoubleOfNotANumberWritesItsEncodingAndFails) {
  ASSERT_EQ(db_.increment_double("d", 1), 1);
  EXPECT_TRUE(std::isnan(db_.increment_double("d", NAN)));
  expect_error(Error::EC_LOGICAL_INCONSISTENCY, "logical inconsistency");
  // Not-a-number has INT64MIN in both parts. The fraction is what separates it from negative
  // infinity, which has INT64MIN and 0.
  EXPECT_EQ(raw(&db_, "d"), decimal(INT64MIN, INT64MIN));
  // Once stored, not-a-number sticks: neither reading with 0 nor adding 1 brings back a finite
  // value.
  EXPECT_TRUE(std::isnan(db_.increment_double("d", 0)));
  EXPECT_TRUE(std::isnan(db_.increment_double("d", 1)));
  // An absent record with orig NaN or negative infinity fails and creates nothing.
  EXPECT_TRUE(std::isnan(db_.increment_double("x", 1, NAN)));
  EXPECT_TRUE(std::isnan(db_.increment_double("y", 1, -HUGE_VAL)));
  // Only "d" exists. "x" and "y" were absent and their origins demand a present record, as
  // INT64MIN does for the integer form.
  EXPECT_EQ(db_.count(), 1);
}

TEST(BasicDBReader, ReaderRefusesWritesButReadsAndClears) {
  ProtoUnorderedDB db;
  ASSERT_TRUE(db.open("r", BasicDB::MODE_READER));
  EXPECT_FALSE(db.set("k", "v"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_STREQ(db.error().message(), "permission denied");
  std::map<std::string, std::string> recs = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(db.set_bulk(recs, false), -1);
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_EQ(db.set_bulk(recs, true), -1);
  std::map<std::string, std::string> out;
  // The atomic form goes through accept_bulk, which this engine refuses to a reader even for a
  // pure read. The non-atomic form below visits each key through accept, so it is allowed and
  // finds nothing.
  EXPECT_EQ(db.get_bulk({"a"}, &out, true), -1);
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_EQ(db.get_bulk({"a"}, &out, false), 0);
  EXPECT_TRUE(db.clear());
  EXPECT_EQ(db.count(), 0);
}

TEST_F(BasicDBTest, BulkOperationsCountWhatTheyDid) {
  std::map<std::string, std::string> recs = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(db_.set_bulk(recs, true), 3);
  EXPECT_EQ(raw(&db_, "b"), "2");
  EXPECT_EQ(db_.set_bulk({{"d", "4"}}, false), 1);
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic);
    // The map is filled beforehand to show how results are merged: "stale" is overwritten by the
    // stored value, and "zz", which was not asked for, stays.
    std::map<std::string, std::string> out = {{"zz", "kept"}, {"a", "stale"}};
    // Two of the three keys are found, yet the result is 3. It matches the number of entries in
    // the map after the call, with "zz" included.
    EXPECT_EQ(db_.get_bulk({"a", "missing", "d"}, &out, atomic), 3);
    EXPECT_EQ(out["a"], "1");
    EXPECT_EQ(out["d"], "4");
    EXPECT_EQ(out["zz"], "kept");
  }
  EXPECT_EQ(db_.remove_bulk({"a", "missing", "b"}, false), 2);
  // "c" is listed twice but counts once, since it is gone by the second visit, and "missing" does
  // not count: that leaves "c" and "d".
  EXPECT_EQ(db_.remove_bulk({"c", "missing", "d", "c"}, true), 2);
  EXPECT_EQ(db_.count(), 0);
}

TEST_F(BasicDBTest, CursorGetPacksKeyAndValueInOneArray) {
  ASSERT_TRUE(db_.set("key", "value"));
  ASSERT_TRUE(db_.set("next", "2"));
  std::unique_ptr<BasicDB::Cursor> cur(db_.cursor());
  ASSERT_TRUE(cur->jump("key"));
  size_t ksiz, vsiz;
  const char* vbuf;
  char* kbuf = cur->get(&ksiz, &vbuf, &vsiz);
  ASSERT_NE(kbuf, nullptr);
  EXPECT_EQ(ksiz, 3u);
  EXPECT_EQ(vsiz, 5u);
  // One array holds both parts: three key bytes, a zero byte, the value from offset 4, and a final
  // zero byte, 3 + 1 + 5 + 1 = 10 in all. vbuf points into it, so only kbuf is freed, and vbuf
  // must not be used after that.
  EXPECT_EQ(vbuf, kbuf + 4);
  EXPECT_EQ(std::string(kbuf, ksiz + 1 + vsiz + 1), std::string("key\0value\0", 10));
  delete[] kbuf;
  std::string key, value;
  ASSERT_TRUE(cur->get_key(&key));
  ASSERT_TRUE(cur->get_value(&value));
  EXPECT_EQ(key + "=" + value, "key=value");
  // No step is asked for, so the cursor stays on "key" and the seize below takes the value just
  // written.
  ASSERT_TRUE(cur->set_value_str("v2"));
  EXPECT_EQ(raw(&db_, "key"), "v2");
  kbuf = cur->seize(&ksiz, &vbuf, &vsiz);
  ASSERT_NE(kbuf, nullptr);
  EXPECT_EQ(std::string(vbuf, vsiz), "v2");
  delete[] kbuf;
  EXPECT_EQ(raw(&db_, "key"), "(none)");
  ASSERT_TRUE(cur->get(&key, &value, true));  // the cursor moved on to the next record
  EXPECT_EQ(key + "=" + value, "next=2");
  // Past the last record every convenience fails with "no record" and empty outputs.
  kbuf = cur->get(&ksiz, &vbuf, &vsiz);
  EXPECT_EQ(kbuf, nullptr);
  EXPECT_EQ(vbuf, nullptr);
  EXPECT_EQ(ksiz + vsiz, 0u);
  EXPECT_EQ(db_.error().code(), Error::EC_NO_RECORD);
  EXPECT_FALSE(cur->get_key(&key));
  EXPECT_FALSE(cur->set_value("x", 1));
  EXPECT_FALSE(cur->remove());
  EXPECT_EQ(cur->get_value(&vsiz), nullptr);
}

// An engine that notes how each operation reaches it, "r" or "w" per accept and "R" or "W" per
// accept_bulk, and fails every visit of the key "bad" with a system error.
class SpyDB : public ProtoOrderedDB {
 public:
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override {
    // Noted before anything can fail, so visits that are refused are counted too.
    calls += writable ? "w" : "r";
    // Fails before the visitor runs, so the caller sees an engine failure with an error record of
    // its own, unlike a missing record.
    if (std::string(kbuf, ksiz) == "bad") {
      set_error("spy", __LINE__, "accept", Error::EC_SYSTEM_ERROR, "spy failure");
      return false;
    }
    return ProtoOrderedDB::accept(kbuf, ksiz, visitor, writable);
  }
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override {
    calls += writable ? "W" : "R";
    // The expected traces rely on the base engine running its bulk visits without calling the
    // virtual accept; otherwise each atomic case would show lower-case letters after the "W" or
    // "R".
    return ProtoOrderedDB::accept_bulk(keys, visitor, writable);
  }
  std::string calls;
};

TEST(BasicDBCalls, EachOperationReachesTheEngineWithItsWritableFlag) {
  SpyDB db;
  ASSERT_TRUE(db.open("s", BasicDB::MODE_WRITER));
  ASSERT_TRUE(db.set("k", "v"));
  // "n" gets 8 bytes and "d" 16, the sizes the integer and decimal increments accept, so those
  // cases work on well-formed records.
  ASSERT_TRUE(db.set("n", be64(1)));
  ASSERT_TRUE(db.set("d", std::string(16, '\0')));
  size_t vsiz;
  char buf[4];
  std::string value;
  std::map<std::string, std::string> out;
  // An operation must reach the engine once, or once per key for the non-atomic bulk forms,
  // whether or not it succeeds: add on the present "k" and seize on the absent "zz" still count.
  // Of the increments only zero with origin INT64MIN is a read, since it can neither change a
  // record nor create one.
  const struct {
    const char* what;
    std::function<void()> run;
    const char* calls;
  } cases[] = {
      {"set", [&] { db.set("k", "v"); }, "w"},
      {"add", [&] { db.add("k", "v"); }, "w"},
      {"replace", [&] { db.replace("k", "v"); }, "w"},
      {"append", [&] { db.append("a", "v"); }, "w"},
      {"increment", [&] { db.increment("n", 5, 10); }, "w"},
      {"increment read", [&] { db.increment("n", 0, INT64MIN); }, "r"},
      {"increment zero", [&] { db.increment("n", 0, 0); }, "w"},
      {"increment_double zero", [&] { db.increment_double("d", 0); }, "w"},
      {"cas", [&] { db.cas("k", "v", "v"); }, "w"},
      {"remove", [&] { db.remove("a"); }, "w"},
      {"get array", [&] { delete[] db.get("k", 1, &vsiz); }, "r"},
      {"get string", [&] { db.get("k", &value); }, "r"},
      {"get buffer", [&] { db.get("k", 1, buf, sizeof(buf)); }, "r"},
      {"check", [&] { db.check("k"); }, "r"},
      {"seize", [&] { delete[] db.seize("zz", 2, &vsiz); }, "w"},
      {"set_bulk atomic", [&] { db.set_bulk({{"x", "1"}, {"y", "2"}}, true); }, "W"},
      {"set_bulk", [&] { db.set_bulk({{"x", "1"}, {"y", "2"}}, false); }, "ww"},
      {"remove_bulk atomic", [&] { db.remove_bulk({"x", "y"}, true); }, "W"},
      {"remove_bulk", [&] { db.remove_bulk({"x", "y"}, false); }, "ww"},
      {"get_bulk atomic", [&] { db.get_bulk({"k", "n"}, &out, true); }, "R"},
      {"get_bulk", [&] { db.get_bulk({"k", "n"}, &out, false); }, "rr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the calls made by the setup and by the previous case, so the comparison sees this
    // operation alone.
    db.calls.clear();
    c.run();
    EXPECT_EQ(db.calls, c.calls);
  }
}

TEST(BasicDBCalls, NonAtomicBulkFormsStopAtTheFirstFailureThatIsNoMissingRecord) {
  SpyDB db;
  ASSERT_TRUE(db.open("s", BasicDB::MODE_WRITER));
  // "bad" sorts between "a" and "c": the record before it is stored, the one after it is not.
  EXPECT_EQ(db.set_bulk({{"a", "1"}, {"bad", "2"}, {"c", "3"}}, false), -1);
  EXPECT_STREQ(db.error().message(), "spy failure");
  EXPECT_EQ(raw(&db, "a"), "1");
  EXPECT_EQ(raw(&db, "c"), "(none)");
  // Stored so that the two calls below have something to find behind "bad"; if they went on after
  // the failure, "c" would show up in the results or vanish.
  ASSERT_TRUE(db.set("c", "3"));
  std::map<std::string, std::string> out;
  db.calls.clear();
  EXPECT_EQ(db.get_bulk({"a", "missing", "bad", "c"}, &out, false), -1);
  // Three reads for four keys: "a", then "missing", which does not stop the loop, then "bad",
  // which does. "c" is never visited.
  EXPECT_EQ(db.calls, "rrr");
  EXPECT_EQ(db.error().code(), Error::EC_SYSTEM_ERROR);
  // Records read before the failure stay in the caller's map, so a result of -1 does not mean that
  // the map is unchanged.
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "1"}}));
  db.calls.clear();
  EXPECT_EQ(db.remove_bulk({"a", "missing", "bad", "c"}, false), -1);
  EXPECT_EQ(db.calls, "www");
  EXPECT_EQ(db.error().code(), Error::EC_SYSTEM_ERROR);
  // The removal made before the failure is not undone: "a" is gone while "c" survives.
  EXPECT_EQ(raw(&db, "a"), "(none)");
  EXPECT_EQ(raw(&db, "c"), "3");
}

TEST(BasicDBCalls, FailedAcceptLeavesTheEnginesErrorAndEmptyResults) {
  ProtoOrderedDB db;  // never opened: every accept fails with "not opened"
  size_t vsiz = 99;
  char buf[4] = "zzz";
  std::string value = "untouched";
  std::map<std::string, std::string> out;
  // Each entry returns true when the operation failed in its own way and left its outputs as
  // promised. The seize entry sets vsiz back to 99 first, because the array get before it has
  // already made it 0.
  const struct {
    const char* what;
    std::function<bool()> failed;
  } cases[] = {
      {"set", [&] { return !db.set("k", "v"); }},
      {"add", [&] { return !db.add("k", "v"); }},
      {"replace", [&] { return !db.replace("k", "v"); }},
      {"append", [&] { return !db.append("k", "v"); }},
      {"increment", [&] { return db.increment("k", 1) == INT64MIN; }},
      {"increment read", [&] { return db.increment("k", 0, INT64MIN) == INT64MIN; }},
      {"increment_double", [&] { return std::isnan(db.increment_double("k", 1)); }},
      {"cas", [&] { return !db.cas("k", "a", "b"); }},
      {"remove", [&] { return !db.remove("k"); }},
      {"get array", [&] { return db.get("k", 1, &vsiz) == nullptr && vsiz == 0; }},
      {"get string", [&] { return !db.get("k", &value) && value == "untouched"; }},
      {"get buffer", [&] { return db.get("k", 1, buf, 3) == -1 && std::string(buf) == "zzz"; }},
      {"check", [&] { return db.check("k") == -1; }},
      {"seize", [&] { vsiz = 99; return db.seize("k", 1, &vsiz) == nullptr && vsiz == 0; }},
      {"set_bulk", [&] { return db.set_bulk({{"k", "v"}}, false) == -1; }},
      {"remove_bulk", [&] { return db.remove_bulk({"k"}, false) == -1; }},
      {"get_bulk", [&] { return db.get_bulk({"k"}, &out, false) == -1; }},
      {"set_bulk atomic", [&] { return db.set_bulk({{"k", "v"}}, true) == -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All entries expect the same error, so without this reset an operation that recorded nothing
    // would pass on the previous one's record.
    db.set_error("test", 0, "reset", Error::EC_SUCCESS, "no error");
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "not opened");
  }
}

// A cursor that notes each accept of the cursor it wraps: "r" or "w", and "+" when it steps.
class SpyCursor : public BasicDB::Cursor {
 public:
  // Owns the wrapped cursor. The conveniences inherited from Cursor call the virtual accept of
  // this object, which is how their flags become visible here.
  explicit SpyCursor(BasicDB* db) : inner_(db->cursor()) {}
  bool accept(DB::Visitor* visitor, bool writable = true, bool step = false) override {
    calls += std::string(writable ? "w" : "r") + (step ? "+" : "");
    return inner_->accept(visitor, writable, step);
  }
  bool jump() override { return inner_->jump(); }
  bool jump(const char* kbuf, size_t ksiz) override { return inner_->jump(kbuf, ksiz); }
  bool jump(const std::string& key) override { return inner_->jump(key); }
  bool jump_back() override { return inner_->jump_back(); }
  bool jump_back(const char* kbuf, size_t ksiz) override { return inner_->jump_back(kbuf, ksiz); }
  bool jump_back(const std::string& key) override { return inner_->jump_back(key); }
  bool step() override { return inner_->step(); }
  bool step_back() override { return inner_->step_back(); }
  BasicDB* db() override { return inner_->db(); }
  std::string calls;

 private:
  std::unique_ptr<BasicDB::Cursor> inner_;
};

TEST_F(BasicDBTest, CursorConveniencesPassTheirWritableAndStepFlags) {
  // Single letters in an ordered engine make the key after each step predictable.
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h"}) ASSERT_TRUE(db_.set(key, "v"));
  SpyCursor cur(&db_);
  ASSERT_TRUE(cur.jump());
  size_t ksiz, vsiz;
  const char* vbuf;
  std::string key, value;
  // The entries share one cursor and depend on their order. The cursor starts on "a" and moves on
  // wherever "+" is noted; remove and seize ask for no step, yet they also end on the next key
  // because the record under the cursor is gone.
  const struct {
    const char* what;
    std::function<bool()> run;
    const char* calls;
    const char* next;  // the key the cursor stands on afterwards
  } cases[] = {
      {"set_value", [&] { return cur.set_value("x", 1, true); }, "w+", "b"},
      {"set_value_str", [&] { return cur.set_value_str("y"); }, "w", "b"},
      {"get_key array", [&] { char* p = cur.get_key(&ksiz, true); delete[] p; return p; }, "r+",
       "c"},
      {"get_key string", [&] { return cur.get_key(&key, true); }, "r+", "d"},
      {"get_value array", [&] { char* p = cur.get_value(&vsiz); delete[] p; return p; }, "r",
       "d"},
      {"get_value string", [&] { return cur.get_value(&value, true); }, "r+", "e"},
      {"get array", [&] { char* p = cur.get(&ksiz, &vbuf, &vsiz, true); delete[] p; return p; },
       "r+", "f"},
      {"get strings", [&] { return cur.get(&key, &value); }, "r", "f"},
      {"remove", [&] { return cur.remove(); }, "w", "g"},
      {"seize", [&] { char* p = cur.seize(&ksiz, &vbuf, &vsiz); delete[] p; return p; }, "w",
       "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cur.calls.clear();
    EXPECT_TRUE(c.run());
    EXPECT_EQ(cur.calls, c.calls);
    std::string at;
    // Reads the key under the cursor. Returning NOP from a read-only visit without a step leaves
    // both the record and the position as they were for the next case.
    class KeyVisitor : public DB::Visitor {
     public:
      explicit KeyVisitor(std::string* key) : key_(key) {}
      const char* visit_full(const char* kbuf, size_t ksiz, const char*, size_t,
                             size_t*) override {
        key_->assign(kbuf, ksiz);
        return NOP;
      }

     private:
      std::string* key_;
    } where(&at);
    // This visit is noted in calls as well, so it has to come after the comparison; the next round
    // clears it.
    ASSERT_TRUE(cur.accept(&where, false, false));
    EXPECT_EQ(at, c.next);
  }
  // The first write went to "a" and the second to "b", which confirms that set_value stepped only
  // after writing.
  EXPECT_EQ(raw(&db_, "a") + raw(&db_, "b"), "xy");
  EXPECT_EQ(raw(&db_, "f") + raw(&db_, "g"), "(none)(none)");
  EXPECT_EQ(db_.count(), 6);
}

TEST(BasicDBAtomicity, ThreadsCompareAndSwapAddDecimalsAndSeizeExactlyOnce) {
  ProtoUnorderedDB db;
  ASSERT_TRUE(db.open("t", BasicDB::MODE_WRITER));
  const int thnum = 8, ops = 500;
  for (int i = 0; i < thnum * ops; i++) ASSERT_TRUE(db.set("seize" + std::to_string(i), "x"));
  ASSERT_TRUE(db.set("cas", "0"));
  std::vector<int64_t> seized(thnum, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    // t is copied because the loop goes on changing it while the threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < ops; i++) {
        // A counter kept as text, advanced only through cas: a lost update shows in the total.
        while (true) {
          std::string old;
          ASSERT_TRUE(db.get("cas", &old));
          // Fails when another thread advanced the counter between the get and this call; the loop
          // then reads the new value and tries again. The error check below is reliable because
          // the record belongs to this thread.
          if (db.cas("cas", old, std::to_string(std::stoll(old) + 1))) break;
          ASSERT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
        }
        // The first call creates "dec", whichever thread makes it. 0.25 is exact both as a double
        // and in the stored units, so the total can be compared with equality: 4000 * 0.25 = 1000.
        ASSERT_FALSE(std::isnan(db.increment_double("dec", 0.25)));
        // Every thread tries the same keys; each record is handed to one thread only.
        std::string key = "seize" + std::to_string(i * 7 + t);
        size_t vsiz;
        char* vbuf = db.seize(key.data(), key.size(), &vsiz);
        // Each thread writes only its own slot, so the counters need no lock and are summed after
        // the join.
        if (vbuf) seized[t]++;
        delete[] vbuf;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string value;
  ASSERT_TRUE(db.get("cas", &value));
  EXPECT_EQ(value, std::to_string(thnum * ops));
  EXPECT_EQ(db.increment_double("dec", 0), thnum * ops * 0.25);
  int64_t total = 0;
  for (int64_t cnt : seized) total += cnt;
  // The 2 stands for "cas" and "dec". Each seized record lowers the count by one, so seized and
  // remaining records add up to 4000; a record handed out twice would push the sum above that.
  EXPECT_EQ(total + db.count() - 2, thnum * ops);
}

// An engine that hands every visitor a value of 2^31 bytes (only its first bytes exist).
class HugeValueDB : public ProtoOrderedDB {
 public:
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool) override {
    static const char bytes[16] = "0123456789";
    size_t sp;
    // 2^31 is one more than the largest int32_t. Only 16 bytes lie behind the pointer, so this
    // engine suits just those operations that reject the size before they copy.
    visitor->visit_full(kbuf, ksiz, bytes, static_cast<size_t>(1) << 31, &sp);
    return true;
  }
};

TEST(BasicDBSizes, ValuesBeyondThirtyOneBitsFailInsteadOfTruncating) {
  HugeValueDB db;
  ASSERT_TRUE(db.open("h", BasicDB::MODE_WRITER));
  // accept itself returns true here, so the failure and its error record have to come from check,
  // which could not return this size in 32 bits.
  EXPECT_EQ(db.check("k"), -1);
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "too long value");
  char buf[4] = "zzz";
  EXPECT_EQ(db.get("k", 1, buf, 2), -1);
  EXPECT_STREQ(db.error().message(), "too long value");
  // The size is rejected before anything is copied, so not even the 2 bytes that would fit are
  // written.
  EXPECT_EQ(std::string(buf), "zzz");
}

// Holds no state: each test creates its own engine, because it has to destroy it halfway through.
template <class ENGINE>
class DetachedCursorTest : public ::testing::Test {};
using InMemoryEngines = ::testing::Types<ProtoUnorderedDB, ProtoOrderedDB, StashDB, CacheDB>;
TYPED_TEST_SUITE(DetachedCursorTest, InMemoryEngines);

TYPED_TEST(DetachedCursorTest, EveryOperationFailsOnceTheDatabaseIsDestroyed) {
  auto db = std::make_unique<TypeParam>();
  ASSERT_TRUE(db->open("d", BasicDB::MODE_WRITER));
  // Three records give step, step_back and the jumps to "l" real targets, so a failure later on
  // comes from the detachment and not from an empty database.
  for (const char* key : {"k", "l", "m"}) ASSERT_TRUE(db->set(key, "v"));
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  ASSERT_TRUE(cur->jump());
  // The cursor is still alive and standing on a record, so the database has to detach it while
  // being destroyed; db() returning null is the visible sign.
  db.reset();
  EXPECT_EQ(cur->db(), nullptr);
  // Each of these would succeed, or fail with an error record, on the live database; detached,
  // each fails without reaching the freed one.
  std::string key;
  const std::vector<std::function<bool()>> calls = {
      [&] { return cur->step(); },
      [&] { return cur->step_back(); },
      [&] { return cur->jump(); },
      [&] { return cur->jump("l"); },
      [&] { return cur->jump_back(); },
      [&] { return cur->jump_back("l"); },
      [&] { return cur->get_key(&key); },
      [&] { return cur->set_value_str("x"); },
      [&] { return cur->remove(); },
  };
  // Only the return values are checked, since the error record went away with the database.
  for (size_t i = 0; i < calls.size(); i++) EXPECT_FALSE(calls[i]()) << "call " << i;
  // Destroying the cursor last is part of the test: its destructor must not reach for the database
  // that is already gone.
  cur.reset();
}

}  // namespace
}  // namespace zembra
