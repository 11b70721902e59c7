// zbtextdb_test.cc: the text database: appended lines and their keys, iteration, parallel scans
// and cursors over known files, errors, callbacks, threads appending at once, a writer killed
// mid-append, and snapshots.
#include "zbtextdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zbprotodb.h"
#include "zbtest.h"
#include "zbtextdb_crash.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Logger = BasicDB::Logger;
using MetaTrigger = BasicDB::MetaTrigger;
using Records = std::vector<std::pair<std::string, std::string>>;

// Creates the file when it is missing. Tests that start from a file written beforehand open it
// with MODE_WRITER or MODE_READER alone, so that a wrong path fails the open instead of giving an
// empty database.
const uint32_t WRITER = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

// The key of an offset, as the engine writes it.
std::string key_of(int64_t off) {
  // Exactly the 16 digits, with no room for a terminating NUL, so the string below is built from
  // the buffer's size and not from a C string.
  char kbuf[16];
  TextDB::write_key(kbuf, off);
  return std::string(kbuf, sizeof(kbuf));
}

// The records a text holds: every line ended by '\n', under the offset of its first byte.
Records lines_of(const std::string& text) {
  // Serves as the expected result for the readers under test. In "alpha\nbeta\ngam" it finds
  // newlines at 5 and 10, so it gives "alpha" at offset 0 and "beta" at offset 6; the search from
  // 11 finds nothing, and "gam" is left out as an unfinished line.
  Records recs;
  size_t beg = 0;
  for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', beg)) {
    recs.emplace_back(key_of(beg), text.substr(beg, pos - beg));
    beg = pos + 1;
  }
  return recs;
}

// Collects every visited record; safe to call from several threads. Answers visit_full with a
// fixed result (NOP unless told otherwise) and counts the threads it was called from.
class Collector : public DB::Visitor {
 public:
  // The flag is separate from the text because an empty string is a valid answer too: it would
  // append an empty line, while NOP appends nothing.
  explicit Collector(const std::string& answer = "", bool answers = false)
      : answer_(answer), answers_(answers) {}
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override {
    // Scan workers call this at the same moment, and both the vector and the set change here. The
    // lock covers just these calls, so a test reads the two members after the scan has returned.
    std::lock_guard<std::mutex> guard(mutex_);
    recs.emplace_back(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
    threads.insert(std::this_thread::get_id());
    if (!answers_) return NOP;
    *sp = answer_.size();
    // Points into the member, which stays unchanged for the life of the visitor, so the bytes are
    // still there when the engine reads them after this returns.
    return answer_.data();
  }
  void visit_before() override { before++; }
  void visit_after() override { after++; }
  // The records in key order (a scan delivers them in any order).
  Records sorted() const {
    // Sorts a copy, so the order of delivery stays in recs. Keys have a fixed width and upper-case
    // digits, which makes their string order the same as the order of the offsets and lets the
    // result be compared directly with lines_of.
    Records res = recs;
    std::sort(res.begin(), res.end());
    return res;
  }
  Records recs;
  // A thread enters the set with its first record, so a worker that met no complete line would not
  // be counted.
  std::set<std::thread::id> threads;
  int before = 0;
  int after = 0;

 private:
  std::string answer_;
  bool answers_;
  std::mutex mutex_;
};

// Every record of a cursor walk from the first line.
Records walk(TextDB* db) {
  Records recs;
  std::unique_ptr<TextDB::Cursor> cur(db->cursor());
  // On an empty file the jump itself fails, and the result is the empty list that lines_of gives
  // for an empty text. With nothing but a partial line the jump succeeds and the first get ends
  // the walk instead.
  if (!cur->jump()) return recs;
  std::string key, value;
  while (cur->get(&key, &value, true)) recs.emplace_back(key, value);
  return recs;
}

// Calls of a progress checker, with a refusal at one chosen call (counted from 1).
class RecordingChecker : public BasicDB::ProgressChecker {
 public:
  // The default of -1 refuses no call, because the number of recorded calls is at least 1 when it
  // is compared.
  explicit RecordingChecker(int64_t refuse_at = -1) : refuse_at_(refuse_at) {}
  bool check(const char* name, const char* message, int64_t curcnt, int64_t allcnt) override {
    std::lock_guard<std::mutex> guard(mutex_);
    calls.push_back(std::string(name) + ":" + message + ":" + std::to_string(curcnt) + ":" +
                    std::to_string(allcnt));
    // The call is recorded before it is compared, so a refused call is in the list as well: with
    // refuse_at 3, a run that stops at once leaves three entries. Just that one call is refused; a
    // later one would be accepted again.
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

// Log lines as "kind:func:message".
class RecordingLogger : public Logger {
 public:
  // Leaves out the source file and line number, so the expected strings in the tests do not change
  // when the engine's code moves.
  void log(const char*, int32_t, const char* func, Kind kind, const char* message) override {
    lines.push_back(std::to_string(kind) + ":" + func + ":" + message);
  }
  std::vector<std::string> lines;
};

// Records its calls and gives a fixed answer.
class RecordingProcessor : public BasicDB::FileProcessor {
 public:
  explicit RecordingProcessor(bool answer) : answer_(answer) {}
  // Keeps the arguments even when the answer is false, so a test can tell a processor that refused
  // from one that was not called.
  bool process(const std::string& path, int64_t count, int64_t size) override {
    calls.push_back(path + ":" + std::to_string(count) + ":" + std::to_string(size));
    return answer_;
  }
  std::vector<std::string> calls;

 private:
  bool answer_;
};

// Reads the error the database holds at this moment, so call it before another operation on the
// same database can fail and replace it.
void expect_error(const BasicDB& db, Error::Code code, const char* msg) {
  Error err = db.error();
  EXPECT_EQ(err.code(), code);
  EXPECT_STREQ(err.message(), msg);
}

// The fixed width matters beyond looks: padded with zeros, 255 sorts before 4096 as a string just
// as it does as a number. The largest offset, INT64MAX, still fits in the 16 digits and starts
// with 7.
TEST(TextDB, KeysAreSixteenUpperCaseHexDigitsOfTheOffset) {
  const struct { int64_t off; const char* key; } cases[] = {
      {0, "0000000000000000"},
      {255, "00000000000000FF"},
      {4096, "0000000000001000"},
      {0x123456789ABCDEF, "0123456789ABCDEF"},
      {INT64MAX, "7FFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(c.off), c.key);
}

TEST(TextDB, SetAppendsLinesThatIterationReadsBackUnderTheirOffsets) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  TextDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("k", "abc"));
  // The file is read through its path while the database is still open: an append has reached it
  // by the time set returns, without a close or a synchronize.
  EXPECT_EQ(zbtest::read_file(path), "abc\n");
  std::string value;
  EXPECT_FALSE(db.get("k", &value));
  expect_error(db, Error::EC_NO_RECORD, "no record");
  ASSERT_TRUE(db.add("ignored", "de"));
  ASSERT_TRUE(db.append("x", std::string("f\0g", 3)));
  ASSERT_TRUE(db.set("y", ""));
  ASSERT_TRUE(db.set("z", "two\nlines"));
  EXPECT_EQ(zbtest::read_file(path), std::string("abc\nde\nf\0g\n\ntwo\nlines\n", 22));
  Collector visitor;
  ASSERT_TRUE(db.iterate(&visitor, false));
  Records want = {{"0000000000000000", "abc"},
                  {"0000000000000004", "de"},
                  {"0000000000000007", std::string("f\0g", 3)},
                  {"000000000000000B", ""},
                  {"000000000000000C", "two"},
                  {"0000000000000010", "lines"}};
  EXPECT_EQ(visitor.recs, want);
  EXPECT_EQ(visitor.before, 1);
  EXPECT_EQ(visitor.after, 1);
  EXPECT_EQ(db.size(), 22);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(zbtest::read_file(path).size(), 22u);
}

TEST(TextDB, LookupsFindNoRecordAndRemovalRemovesNothing) {
  zbtest::TempDir dir;
  TextDB db;
  ASSERT_TRUE(db.open(dir.file("t.txt"), WRITER));
  ASSERT_TRUE(db.set("k", "v"));
  size_t sp;
  // The calls run while the array is filled, from top to bottom, and the loop merely looks at
  // their results. The error checked after the loop is therefore that of the last call, seize.
  // Other tables of this shape in the tests work the same way.
  const struct { const char* what; bool ok; } cases[] = {
      {"get", db.get("k", 1, &sp) != nullptr},
      {"replace", db.replace("k", "w")},
      {"remove", db.remove("k")},
      {"check", db.check("k") >= 0},
      {"seize", db.seize("k", 1, &sp) != nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
  }
  expect_error(db, Error::EC_NO_RECORD, "no record");
  // -1 is the failure value: the engine does not offer a count of its lines, and the error says
  // so.
  EXPECT_EQ(db.count(), -1);
  expect_error(db, Error::EC_NOT_IMPLEMENTED, "not implemented");
  EXPECT_FALSE(db.begin_transaction());
  expect_error(db, Error::EC_NOT_IMPLEMENTED, "not implemented");
  EXPECT_FALSE(db.begin_transaction_try());
  EXPECT_FALSE(db.end_transaction(true));
  expect_error(db, Error::EC_NOT_IMPLEMENTED, "not implemented");
  Collector visitor;
  ASSERT_TRUE(db.iterate(&visitor, false));
  // The line is still there after remove and seize, which shows that the two did not just report a
  // failure but left the file as it was.
  EXPECT_EQ(visitor.recs, Records({{key_of(0), "v"}}));
}

// Files of known bytes, read by every reader: iterate, scans with several thread counts and a
// cursor walk all give exactly the complete lines.
TEST(TextDB, ReadersAndScanThreadsYieldTheCompleteLinesOfAKnownFile) {
  std::string longline(10 * 1024 * 1024, 'q');
  // Places a letter at intervals of 4093 bytes. The letter moves on by 11 places each time (a, l,
  // w, h and so on), so a piece of the line that is read twice, left out or put in the wrong place
  // changes the text and the comparison fails.
  for (size_t i = 0; i < longline.size(); i += 4093) longline[i] = static_cast<char>('a' + i % 26);
  // The cases sit at the edges of line splitting. The text with NUL bytes needs its length of 9,
  // since a C string would end after "a"; its last three NULs form a partial line. In "lines
  // across blocks" the first two lines end exactly at 1024 and 5120 bytes, and the third is 5000
  // bytes long.
  const struct { const char* what; std::string text; } cases[] = {
      {"empty", ""},
      {"one line", "alpha\n"},
      {"no final newline", "alpha\nbeta\ngam"},
      {"only a partial line", "no newline at all"},
      {"empty lines", "\n\n\nx\n\n"},
      {"NUL bytes", std::string("a\0b\n\0\n\0\0\0", 9)},
      {"lines across blocks", std::string(1023, 'a') + "\n" + std::string(4095, 'b') + "\n" +
                                  std::string(5000, 'c') + "\nd\n"},
      {"a 10 MB line", "head\n" + longline + "\ntail\n" + longline.substr(0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zbtest::TempDir dir;
    std::string path = dir.file("t.txt");
    ASSERT_TRUE(zbtest::write_file(path, c.text));
    TextDB db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
    Records want = lines_of(c.text);
    Collector iter;
    ASSERT_TRUE(db.iterate(&iter, false));
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both lists, including
    // the 10 MB lines.
    EXPECT_TRUE(iter.recs == want);
    // 0 and 1000 lie outside the range of thread counts that a scan uses: 0 counts as 1 and 1000
    // as 127, which is what the limit on scan.threads below works out. It is an upper limit, as a
    // short file gives fewer workers.
    for (size_t thnum : {0, 1, 3, 8, 127, 1000}) {
      SCOPED_TRACE("threads " + std::to_string(thnum));
      Collector scan;
      ASSERT_TRUE(db.scan_parallel(&scan, thnum));
      EXPECT_TRUE(scan.sorted() == want);
      EXPECT_LE(scan.threads.size(), std::min<size_t>(std::max<size_t>(thnum, 1), 127));
      EXPECT_EQ(scan.before, 1);
      EXPECT_EQ(scan.after, 1);
    }
    EXPECT_TRUE(walk(&db) == want);
    EXPECT_EQ(db.size(), static_cast<int64_t>(c.text.size()));
  }
}

// The counts fit a chunk of file size divided by threads, with the end of the range searched from
// there. For "a\nb\nc\nd\n" and 4 threads the chunk is 2 bytes; the next newline is at 3, so a
// range holds two lines and two workers suffice. With 12 bytes and 2 threads the search starts at
// 6 and finds the newline at 7, which leaves "fgh\n" to the second worker.
TEST(TextDB, ScanStartsThreadsOnePerNewlineAlignedRange) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  const struct { const char* what; std::string text; size_t thnum; size_t workers; } cases[] = {
      {"empty file", "", 8, 0},
      {"one line", "only one line\n", 8, 1},
      {"no threads asked", "a\nb\nc\nd\n", 0, 1},
      {"a line per worker", "a\nb\nc\nd\n", 8, 4},
      {"two lines per worker", "a\nb\nc\nd\n", 4, 2},
      {"ranges end at the first newline past the chunk", "abc\nd\ne\nfgh\n", 2, 2},
      {"two short lines, eight threads", "a\nb\n", 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(zbtest::write_file(path, c.text));
    TextDB db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
    Collector visitor;
    RecordingChecker checker;
    ASSERT_TRUE(db.scan_parallel(&visitor, c.thnum, &checker));
    EXPECT_EQ(visitor.threads.size(), c.workers);
    EXPECT_TRUE(visitor.sorted() == lines_of(c.text));
    // One call per line, plus one at the beginning and one at the end, so an empty file still
    // gives two. The workers share the checker and a scan keeps no running count, hence -1 for
    // both numbers in each call.
    ASSERT_EQ(checker.calls.size(), lines_of(c.text).size() + 2);
    EXPECT_EQ(checker.calls.front(), "scan_parallel:beginning:-1:-1");
    for (size_t i = 1; i + 1 < checker.calls.size(); i++) {
      EXPECT_EQ(checker.calls[i], "scan_parallel:processing:-1:-1");
    }
    EXPECT_EQ(checker.calls.back(), "scan_parallel:ending:-1:-1");
  }
}

// For three lines, iterate calls the checker five times: call 1 before the first line, calls 2 to
// 4 after the visit of a line, and call 5 at the end. Refusing call 3 therefore leaves two visits,
// and refusing call 5 fails the iteration although the three lines were visited.
TEST(TextDB, CheckerRefusalsStopIterationAndScans) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  ASSERT_TRUE(zbtest::write_file(path, "a\nb\nc\n"));
  RecordingTrigger trigger;
  TextDB db;
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
  const struct { const char* what; int64_t refuse_at; size_t visits; } iters[] = {
      {"beginning", 1, 0}, {"second line", 3, 2}, {"ending", 5, 3}};
  for (const auto& c : iters) {
    SCOPED_TRACE(c.what);
    Collector visitor;
    RecordingChecker checker(c.refuse_at);
    // Drops the open and the triggers of earlier rounds, so that the comparison below sees this
    // iteration alone.
    trigger.calls.clear();
    EXPECT_FALSE(db.iterate(&visitor, false, &checker));
    expect_error(db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    EXPECT_EQ(visitor.recs.size(), c.visits);
    EXPECT_EQ(checker.calls.size(), static_cast<size_t>(c.refuse_at));
    // visit_after runs even when the very first call is refused, so a visitor can rely on it to
    // release what visit_before set up. The trigger fires for a refused iteration as well.
    EXPECT_EQ(visitor.after, 1);
    EXPECT_EQ(trigger.calls, std::vector<std::string>({"3:iterate"}));
  }
  RecordingChecker full;
  Collector visitor;
  ASSERT_TRUE(db.iterate(&visitor, false, &full));
  EXPECT_EQ(full.calls, std::vector<std::string>({"iterate:beginning:0:-1",
                                                  "iterate:processing:1:-1",
                                                  "iterate:processing:2:-1",
                                                  "iterate:processing:3:-1",
                                                  "iterate:ending:-1:-1"}));
  for (int64_t refuse_at : {1, 2, 5}) {
    SCOPED_TRACE("scan refusing call " + std::to_string(refuse_at));
    Collector scan;
    RecordingChecker checker(refuse_at);
    // One thread makes the order of the calls predictable: call 1 is the beginning, call 2 the
    // first line and call 5 the ending. With more workers, call 2 could belong to a different line
    // from run to run.
    EXPECT_FALSE(db.scan_parallel(&scan, 1, &checker));
    expect_error(db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    EXPECT_EQ(scan.after, 1);
  }
}

TEST(TextDB, ValuesReturnedDuringIterationAreAppendedButNotVisited) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  ASSERT_TRUE(zbtest::write_file(path, "a\nb\n"));
  TextDB db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  Collector visitor("again", true);
  ASSERT_TRUE(db.iterate(&visitor, true));
  // The iteration ends where the file ended when it began, at byte 4. If it followed the growing
  // file, it would visit its own "again" lines, append one more for each and not come to an end.
  EXPECT_EQ(visitor.recs, Records({{key_of(0), "a"}, {key_of(2), "b"}}));
  EXPECT_EQ(zbtest::read_file(path), "a\nb\nagain\nagain\n");
  // A scan ignores what its visitor returns.
  Collector scan("never", true);
  ASSERT_TRUE(db.scan_parallel(&scan, 4));
  EXPECT_EQ(scan.recs.size(), 4u);
  EXPECT_EQ(zbtest::read_file(path), "a\nb\nagain\nagain\n");
  // accept_bulk appends what visit_empty returns for every key, in order.
  class Echo : public DB::Visitor {
   public:
    const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
      *sp = ksiz;
      // Hands back the key buffer itself, so the appended lines "x" and "y" are the keys, and
      // their order in the file shows the order of the visits.
      return kbuf;
    }
  } echo;
  ASSERT_TRUE(db.accept_bulk({"x", "y"}, &echo));
  EXPECT_EQ(zbtest::read_file(path), "a\nb\nagain\nagain\nx\ny\n");
}

TEST(TextDB, CursorWalksForwardFromAJump) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  // The layout behind the keys used below: "first" starts at 0, "second" at 6, the long line at
  // 13, "last" at 3014 (BC6) and "partial" at 3019. The last byte is at 3025 (BD1) and the file
  // ends at 3026 (BD2).
  std::string text = "first\nsecond\n" + std::string(3000, 'l') + "\nlast\npartial";
  ASSERT_TRUE(zbtest::write_file(path, text));
  TextDB db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  std::unique_ptr<TextDB::Cursor> cur(db.cursor());
  std::string key, value;
  // A new cursor stands nowhere until a jump succeeds, so reading from it fails even though the
  // file has lines.
  EXPECT_FALSE(cur->get_key(&key));
  expect_error(db, Error::EC_NO_RECORD, "no record");
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(cur->step());
  ASSERT_TRUE(cur->get(&key, &value));
  EXPECT_EQ(key, key_of(6));
  EXPECT_EQ(value, "second");
  // Every key handed out leads back to its line.
  for (const auto& rec : lines_of(text)) {
    SCOPED_TRACE(rec.first);
    ASSERT_TRUE(cur->jump(rec.first));
    ASSERT_TRUE(cur->get(&key, &value));
    EXPECT_EQ(key, rec.first);
    EXPECT_EQ(value, rec.second);
  }
  // A jump into a line reads its rest as the first record, under the offset jumped to.
  ASSERT_TRUE(cur->jump("0000000000000009"));
  ASSERT_TRUE(cur->get(&key, &value, true));
  EXPECT_EQ(key, key_of(9));
  // "second" starts at 6, so offset 9 is its fourth letter. The cursor does not look back for the
  // start of the line; the next step returns to whole lines.
  EXPECT_EQ(value, "ond");
  ASSERT_TRUE(cur->get(&key, &value, true));
  EXPECT_EQ(value, std::string(3000, 'l'));
  ASSERT_TRUE(cur->get(&key, &value, true));
  EXPECT_EQ(value, "last");
  EXPECT_FALSE(cur->get(&key, &value, true));
  expect_error(db, Error::EC_NO_RECORD, "no record");
  EXPECT_FALSE(cur->step());
  // Keys are read as hexadecimal, after blanks and a sign, in either case.
  const struct { const char* key; bool ok; const char* value; } jumps[] = {
      {"a", true, "nd"},
      {"  +0a", true, "nd"},
      {"0000000000000000000000000000000A", true, "nd"},
      {"0000000000000BC6", true, "last"},
      {"0000000000000bc6", true, "last"},
      {"6zz", true, "second"},
      {"", true, "first"},
      {"-1", false, nullptr},
      {"-0000000000000001", false, nullptr},
      {"0000000000000BD2", false, nullptr},  // the end of the file
      {"7FFFFFFFFFFFFFFF", false, nullptr},
      {"FFFFFFFFFFFFFFFFFFFF", false, nullptr},
  };
  for (const auto& c : jumps) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cur->jump(c.key), c.ok);
    if (c.ok) {
      ASSERT_TRUE(cur->get_value(&value));
      EXPECT_EQ(value, c.value);
    } else {
      expect_error(db, Error::EC_NO_RECORD, "no record");
      // A failed jump also takes away the position of an earlier one: the jump to "" has just
      // succeeded when "-1" is tried, yet nothing can be read afterwards.
      EXPECT_FALSE(cur->get_value(&value));
    }
  }
  // Inside the last, partial line the jump succeeds but there is no record to read.
  ASSERT_TRUE(cur->jump("0000000000000BD1"));
  EXPECT_FALSE(cur->get_value(&value));
  expect_error(db, Error::EC_NO_RECORD, "no record");
  EXPECT_EQ(cur->db(), &db);
}

TEST(TextDB, CursorRefusesBackwardMovesAndWorksOnlyWhileOpen) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  TextDB db;
  // A cursor may be made before the database is opened and is used again after the open; until
  // then its moves fail as "not opened".
  std::unique_ptr<TextDB::Cursor> cur(db.cursor());
  EXPECT_FALSE(cur->jump());
  expect_error(db, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(cur->jump_back());
  expect_error(db, Error::EC_INVALID_OPERATION, "not opened");
  ASSERT_TRUE(db.open(path, WRITER));
  // On an open but empty file the same jump fails for another reason: there is no byte to stand
  // on.
  EXPECT_FALSE(cur->jump());
  expect_error(db, Error::EC_NO_RECORD, "no record");
  ASSERT_TRUE(db.set("", "a"));
  const struct { const char* what; bool ok; } backward[] = {
      {"jump_back", cur->jump_back()},
      {"jump_back key", cur->jump_back(key_of(0))},
      {"step_back", cur->step_back()},
  };
  for (const auto& c : backward) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
  }
  expect_error(db, Error::EC_NOT_IMPLEMENTED, "not implemented");
  // A value set through the cursor is appended; removal changes nothing.
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(cur->set_value_str("b"));
  ASSERT_TRUE(cur->remove());
  EXPECT_EQ(zbtest::read_file(path), "a\nb\n");
  // Lines appended after the jump lie beyond its end.
  std::string value;
  ASSERT_TRUE(cur->get_value(&value, true));
  // The cursor still stands on "a" after set_value_str and remove: neither of them moved it.
  EXPECT_EQ(value, "a");
  // The end was fixed by the jump, when the file held "a\n". The line "b" was appended after that,
  // so it takes a new jump to reach it.
  EXPECT_FALSE(cur->get_value(&value, true));
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(cur->step());
  // Reads without stepping, so "b" stays queued in the cursor. That queued line is what survives
  // the close and the reopening below.
  ASSERT_TRUE(cur->get_value(&value));
  EXPECT_EQ(value, "b");
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(cur->get_value(&value));
  expect_error(db, Error::EC_INVALID_OPERATION, "not opened");
  // Reopened, the cursor has no position: it delivers the line it had queued, then nothing.
  ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
  ASSERT_TRUE(cur->get_value(&value, true));
  EXPECT_EQ(value, "b");
  EXPECT_FALSE(cur->get_value(&value));
  expect_error(db, Error::EC_NO_RECORD, "no record");
  EXPECT_FALSE(cur->set_value_str("c"));
  expect_error(db, Error::EC_NO_PERMISSION, "permission denied");
}

TEST(TextDB, ClearEmptiesTheFileAndCursorsKeepOnlyQueuedLines) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  ASSERT_TRUE(zbtest::write_file(path, "a\nb\n" + std::string(2000, 'c') + "\n"));
  TextDB db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  std::unique_ptr<TextDB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  std::string value;
  ASSERT_TRUE(cur->get_value(&value, true));  // reads the first block: "a" and "b" queued
  EXPECT_EQ(value, "a");
  ASSERT_TRUE(db.clear());
  EXPECT_EQ(zbtest::read_file(path), "");
  EXPECT_EQ(db.size(), 0);
  ASSERT_TRUE(db.set("", "new"));
  // The queued "b" no longer exists in the file, but the cursor holds its own copy. After it the
  // cursor stops: it does not go on to read the bytes of "new", which now occupy offsets it had
  // passed before the clear.
  ASSERT_TRUE(cur->get_value(&value, true));
  EXPECT_EQ(value, "b");
  EXPECT_FALSE(cur->get_value(&value, true));
  expect_error(db, Error::EC_NO_RECORD, "no record");
  EXPECT_EQ(walk(&db), Records({{key_of(0), "new"}}));
}

TEST(TextDB, CursorOutlivingItsDatabaseIsDetached) {
  zbtest::TempDir dir;
  // Declared outside the block so that the database is destroyed first. The cursor must then know
  // that its database is gone: db() gives null, and moves return false instead of reaching into
  // the destroyed object.
  std::unique_ptr<TextDB::Cursor> cur;
  {
    TextDB db;
    ASSERT_TRUE(db.open(dir.file("t.txt"), WRITER));
    ASSERT_TRUE(db.set("", "a"));
    cur.reset(db.cursor());
    ASSERT_TRUE(cur->jump());
  }
  EXPECT_EQ(cur->db(), nullptr);
  EXPECT_FALSE(cur->jump());
  EXPECT_FALSE(cur->step());
}

TEST(TextDB, OpenWithAModeOfZeroFailsAndChangesNothing) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  // The logger and the trigger are handed over by pointer, so they are declared before the
  // database and are destroyed after it.
  RecordingLogger logger;
  RecordingTrigger trigger;
  TextDB db;
  ASSERT_TRUE(db.tune_logger(&logger, Logger::LOGKIND_DEBUG | Logger::LOGKIND_INFO));
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  EXPECT_FALSE(db.open(path, 0));
  expect_error(db, Error::EC_INVALID_OPERATION, "invalid mode");
  EXPECT_FALSE(File::status(path));
  EXPECT_TRUE(trigger.calls.empty());
  // The single line is the refusal. A normal open first reports "opening the database", so its
  // absence shows that the mode is checked before the open starts. The "-" stands where an open
  // database shows its path.
  EXPECT_EQ(logger.lines,
            std::vector<std::string>({"2:open:-: 2: invalid operation: invalid mode"}));
  // The database is still closed and opens normally afterwards; an existing file is untouched.
  EXPECT_EQ(db.size(), -1);
  EXPECT_TRUE(db.tune_logger(nullptr));
  ASSERT_TRUE(zbtest::write_file(path, "keep\n"));
  EXPECT_FALSE(db.open(path, 0));
  EXPECT_EQ(zbtest::read_file(path), "keep\n");
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_TRUNCATE));
  EXPECT_EQ(zbtest::read_file(path), "");
  // On an open database the state is checked before the mode, so the error is "already opened" and
  // not "invalid mode". The set that follows shows that the refused call did not close it.
  EXPECT_FALSE(db.open(path, 0));
  expect_error(db, Error::EC_INVALID_OPERATION, "already opened");
  EXPECT_TRUE(db.set("", "x"));
}

TEST(TextDB, FailedOpensAndRefusalsHaveTheirCodes) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  // A regular file, used below as if it were a directory: "f/t.txt" cannot exist under it, which
  // gives a different message from a directory that is missing.
  ASSERT_TRUE(zbtest::write_file(dir.file("f"), ""));
  TextDB db;
  const struct {
    const char* what;
    std::string path;
    uint32_t mode;
    Error::Code code;
    const char* msg;
  } opens[] = {
      {"missing without create", path, BasicDB::MODE_WRITER, Error::EC_NO_REPOSITORY,
       "open failed (file not found)"},
      {"missing reader", path, BasicDB::MODE_READER, Error::EC_NO_REPOSITORY,
       "open failed (file not found)"},
      {"missing directory", dir.file("none/t.txt"), WRITER, Error::EC_NO_REPOSITORY,
       "open failed (file not found)"},
      {"a directory", dir.path(), WRITER, Error::EC_NO_PERMISSION, "open failed (directory)"},
      {"below a file", dir.file("f/t.txt"), WRITER, Error::EC_NO_REPOSITORY,
       "open failed (invalid path)"},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(db.open(c.path, c.mode));
    expect_error(db, c.code, c.msg);
    // The path stays empty after a failure, so the same object can go straight on to the next case
    // without a close.
    EXPECT_EQ(db.path(), "");
  }
  // Every operation but the tuning, cursor and occupy needs an open database.
  std::map<std::string, std::string> status;
  Collector visitor;
  const struct { const char* what; bool ok; } closed[] = {
      {"set", db.set("", "v")},
      {"clear", db.clear()},
      {"count", db.count() >= 0},
      {"size", db.size() >= 0},
      {"close", db.close()},
      {"iterate", db.iterate(&visitor, false)},
      {"scan_parallel", db.scan_parallel(&visitor, 2)},
      {"accept_bulk", db.accept_bulk({"a"}, &visitor, false)},
      {"synchronize", db.synchronize()},
      {"status", db.status(&status)},
      {"begin_transaction", db.begin_transaction()},
  };
  for (const auto& c : closed) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
  }
  // The last call in the table is begin_transaction, which reports "not implemented" on an open
  // database. Here it is "not opened", so the check for an open database comes first.
  expect_error(db, Error::EC_INVALID_OPERATION, "not opened");
  // Works on a closed database and without a processor, unlike the operations in the table above.
  EXPECT_TRUE(db.occupy(false, nullptr));
  // A reader refuses every write.
  ASSERT_TRUE(zbtest::write_file(path, "a\n"));
  ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
  const struct { const char* what; bool ok; } writes[] = {
      {"set", db.set("", "v")},
      {"clear", db.clear()},
      {"writable iterate", db.iterate(&visitor, true)},
      {"writable accept_bulk", db.accept_bulk({"a"}, &visitor, true)},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
    expect_error(db, Error::EC_NO_PERMISSION, "permission denied");
  }
  EXPECT_FALSE(db.tune_logger(nullptr));
  expect_error(db, Error::EC_INVALID_OPERATION, "already opened");
  EXPECT_FALSE(db.tune_meta_trigger(nullptr));
  EXPECT_EQ(zbtest::read_file(path), "a\n");
  EXPECT_TRUE(db.synchronize(true));
  ASSERT_TRUE(db.close());
}

TEST(TextDB, UnreadableFileIsRefusedWithoutPermission) {
  // The effective user decides about access to files. For root the open would succeed in spite of
  // the mode of 0 set below, and the expectation would fail for no fault of the engine.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  ASSERT_TRUE(zbtest::write_file(path, "a\n"));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  TextDB db;
  EXPECT_FALSE(db.open(path, BasicDB::MODE_READER));
  expect_error(db, Error::EC_NO_PERMISSION, "open failed (permission denied)");
}

TEST(TextDB, ReportsTriggersAndStatusFollowTheOperations) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  RecordingLogger logger;
  RecordingTrigger trigger;
  TextDB db;
  ASSERT_TRUE(db.tune_logger(&logger, Logger::LOGKIND_DEBUG | Logger::LOGKIND_INFO));
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  // With automatic synchronization the writes still do not count as synchronize operations: the
  // list of triggers at the end holds just the two explicit calls.
  ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_AUTO_SYNC));
  EXPECT_EQ(db.path(), path);
  ASSERT_TRUE(db.set("", "abc"));
  EXPECT_EQ(db.count(), -1);
  Collector visitor;
  ASSERT_TRUE(db.iterate(&visitor, false));
  ASSERT_TRUE(db.scan_parallel(&visitor, 3));
  RecordingProcessor yes(true), no(false);
  ASSERT_TRUE(db.synchronize(true, &yes));
  EXPECT_FALSE(db.synchronize(false, &no));
  expect_error(db, Error::EC_LOGICAL_INCONSISTENCY, "postprocessing failed");
  ASSERT_TRUE(db.occupy(true, &yes));
  EXPECT_FALSE(db.occupy(false, &no));
  expect_error(db, Error::EC_LOGICAL_INCONSISTENCY, "processing failed");
  // The processor gets the path, a count of -1, since the lines are not counted, and a size of 4
  // for "abc\n". Its two calls come from synchronize and occupy, which pass the same values.
  EXPECT_EQ(yes.calls, std::vector<std::string>({path + ":-1:4", path + ":-1:4"}));
  // The entry put in beforehand shows that status adds to the map and does not clear it, so a
  // caller who reuses a map keeps its old entries.
  std::map<std::string, std::string> status = {{"other", "kept"}};
  ASSERT_TRUE(db.status(&status));
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"other", "kept"}, {"type", "80"}, {"realtype", "80"},
                        {"path", path}, {"size", "4"}}));
  ASSERT_TRUE(db.clear());
  db.log("f", 1, "fn", Logger::LOGKIND_WARN, "passed whatever the mask");
  ASSERT_TRUE(db.close());
  EXPECT_EQ(db.path(), "");
  // The operations whose processor refused are listed too, which is why synchronize and occupy
  // appear twice. Setting a record and asking for the count fire no trigger.
  EXPECT_EQ(trigger.calls,
            std::vector<std::string>({"0:open", "3:iterate", "3:scan_parallel", "4:synchronize",
                                      "4:synchronize", "5:occupy", "5:occupy", "2:clear",
                                      "1:close"}));
  // Failures are logged next to the open and close reports because the mask admits both kinds. The
  // line of kind 4 is not in the mask; it appears because a direct call of log does not consult
  // it.
  EXPECT_EQ(logger.lines,
            std::vector<std::string>(
                {"1:open:-: opening the database (path=" + path + ")",
                 "2:count:" + path + ": 1: not implemented: not implemented",
                 "2:synchronize:" + path + ": 8: logical inconsistency: postprocessing failed",
                 "2:occupy:" + path + ": 8: logical inconsistency: processing failed",
                 "4:fn:passed whatever the mask",
                 "1:close:" + path + ": closing the database (path=" + path + ")"}));
}

TEST(TextDB, SynchronizeAsksTheCheckerAndStopsOnRefusal) {
  zbtest::TempDir dir;
  TextDB db;
  ASSERT_TRUE(db.open(dir.file("t.txt"), WRITER));
  RecordingProcessor proc(true);
  RecordingChecker all;
  ASSERT_TRUE(db.synchronize(false, &proc, &all));
  EXPECT_EQ(all.calls, std::vector<std::string>({"synchronize:synchronizing the file:-1:-1",
                                                 "synchronize:running the post processor:-1:-1"}));
  // Both refusals come before the processor runs: call 1 is made ahead of the synchronizing and
  // call 2 ahead of the processor. The single recorded call at the end is thus the one from the
  // accepted run.
  for (int64_t refuse_at : {1, 2}) {
    RecordingChecker checker(refuse_at);
    EXPECT_FALSE(db.synchronize(false, &proc, &checker));
    expect_error(db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  }
  EXPECT_EQ(proc.calls.size(), 1u);
}

TEST(TextDB, DumpCarriesTheLinesIntoAnotherEngine) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  ASSERT_TRUE(zbtest::write_file(path, "a\nbc\npartial"));
  TextDB db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  std::stringstream snap;
  ASSERT_TRUE(db.dump_snapshot(&snap));
  // After the magic, a record is a zero byte, the key size (hexadecimal 10, the 16 digits), the
  // value size, the key and the value; the byte ff ends the snapshot. The pieces carry explicit
  // lengths because of the NULs, and they are joined with + because a digit right after \x01 in
  // one literal would be read as part of the escape.
  std::string want = std::string("ZBSS\n\0", 6) + std::string("\0\x10\x01", 3) +
                     "0000000000000000a" + std::string("\0\x10\x02", 3) + "0000000000000002bc" +
                     "\xff";
  EXPECT_EQ(zbtest::hex(snap.str()), zbtest::hex(want));
  ProtoOrderedDB other;
  ASSERT_TRUE(other.open("o", BasicDB::MODE_WRITER));
  std::stringstream in(snap.str());
  ASSERT_TRUE(other.load_snapshot(&in));
  std::string value;
  ASSERT_TRUE(other.get("0000000000000002", &value));
  EXPECT_EQ(value, "bc");
  // Two records, as the unfinished "partial" is not a line and does not enter the snapshot. The
  // file copy at the end of the test does keep it, because that copies bytes and not records.
  EXPECT_EQ(other.count(), 2);
  // Loaded into a text database, the values are appended as lines and the keys dropped.
  TextDB copy;
  ASSERT_TRUE(copy.open(dir.file("copy.txt"), WRITER));
  std::stringstream again(snap.str());
  ASSERT_TRUE(copy.load_snapshot(&again));
  EXPECT_EQ(zbtest::read_file(dir.file("copy.txt")), "a\nbc\n");
  // A copy of the file is the file.
  ASSERT_TRUE(db.copy(dir.file("t.bak")));
  EXPECT_EQ(zbtest::read_file(dir.file("t.bak")), "a\nbc\npartial");
}

// On a reader a visit that is not writable may still return a value: its append fails as a
// system error of the file, reported at the error kind, and the file stays as it was.
TEST(TextDB, AppendsOnAReaderFailAsSystemErrorsReportedAsErrors) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  ASSERT_TRUE(zbtest::write_file(path, "a\nb\n"));
  RecordingLogger logger;
  RecordingTrigger trigger;
  TextDB db;
  ASSERT_TRUE(db.tune_logger(&logger, Logger::LOGKIND_ERROR));
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
  // Answers every visit with "x" and counts the visits.
  class Writer : public DB::Visitor {
   public:
    const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
      return answer(sp);
    }
    // Visits by key find no record and come here, while iteration and the cursor come to
    // visit_full. Both give the same answer, so one visitor serves the four cases.
    const char* visit_empty(const char*, size_t, size_t* sp) override { return answer(sp); }
    void visit_after() override { after++; }
    int visits = 0, after = 0;

   private:
    const char* answer(size_t* sp) {
      visits++;
      *sp = 1;
      return "x";
    }
  };
  std::unique_ptr<TextDB::Cursor> cur(db.cursor());
  // The cursor is placed once, before the cases. The first three do not move it, so the last one
  // visits "a".
  ASSERT_TRUE(cur->jump());
  // The calls are stored as functions so that they run inside the loop, after the log is emptied,
  // and their errors can be checked one by one. accept_bulk goes on to its second key after the
  // first append has failed, hence two visits, while iterate stops at the first failure.
  const struct {
    const char* what;
    std::function<bool(Writer*)> call;
    int visits;
    const char* func;
  } cases[] = {
      {"accept", [&](Writer* w) { return db.accept("k", 1, w, false); }, 1, "accept"},
      {"accept_bulk", [&](Writer* w) { return db.accept_bulk({"k", "l"}, w, false); }, 2,
       "accept"},
      {"iterate", [&](Writer* w) { return db.iterate(w, false); }, 1, "iterate"},
      {"cursor", [&](Writer* w) { return cur->accept(w, false, true); }, 1, "accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger.lines.clear();
    Writer writer;
    EXPECT_FALSE(c.call(&writer));
    expect_error(db, Error::EC_SYSTEM_ERROR, "not opened for writing");
    EXPECT_EQ(writer.visits, c.visits);
    ASSERT_FALSE(logger.lines.empty());
    // The last line is compared because accept_bulk may log a failure per key.
    EXPECT_EQ(logger.lines.back(), std::string("8:") + c.func + ":" + path +
                                       ": 9: system error: not opened for writing");
  }
  EXPECT_EQ(trigger.calls, std::vector<std::string>({"0:open", "3:iterate"}));
  // The cursor dropped the line it visited and stands on the next one.
  std::string value;
  ASSERT_TRUE(cur->get_value(&value));
  EXPECT_EQ(value, "b");
  EXPECT_EQ(zbtest::read_file(path), "a\nb\n");
}

// Threads append lines of many sizes while others scan and walk cursors: every line read is
// whole, and at the end every line written is there exactly once.
TEST(TextDB, ThreadsAppendingAtOnceKeepEveryLineWholeAndNoneLost) {
  zbtest::TempDir dir;
  TextDB db;
  ASSERT_TRUE(db.open(dir.file("t.txt"), WRITER));
  const int writers = 8, per = 500;
  // "w:c:" then a body of (w * 7919 + c * 104729) % 6000 copies of one letter, then ":end".
  auto line_of = [](int w, int c) {
    std::string body((w * 7919 + c * 104729) % 6000, static_cast<char>('a' + (w + c) % 26));
    return std::to_string(w) + ":" + std::to_string(c) + ":" + body + ":end";
  };
  // Takes the two numbers from the front of the line, builds that line again and compares. A line
  // that was cut, mixed with another or joined to it does not match. Text without two colons is
  // refused before the numbers are read.
  auto whole = [&](const std::string& line) {
    size_t p1 = line.find(':'), p2 = line.find(':', p1 + 1);
    if (p1 == std::string::npos || p2 == std::string::npos) return false;
    int w = std::atoi(line.substr(0, p1).c_str());
    int c = std::atoi(line.substr(p1 + 1, p2 - p1 - 1).c_str());
    return line == line_of(w, c);
  };
  // Counts the writers that have finished. The readers go on until it reaches 8, so they overlap
  // with the appends for as long as there are any.
  std::atomic<int> done(0);
  std::atomic<int64_t> broken(0);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++) {
    threads.emplace_back([&, w] {
      for (int c = 0; c < per; c++) {
        if (!db.set("", line_of(w, c))) broken++;
      }
      done++;
    });
  }
  class Checker : public DB::Visitor {
   public:
    explicit Checker(std::function<bool(const std::string&)> whole) : whole_(whole) {}
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz, size_t*) override {
      if (!whole_(std::string(vbuf, vsiz))) bad++;
      return NOP;
    }
    std::function<bool(const std::string&)> whole_;
    // Atomic because the four workers of a scan share the visitor. The total is added to broken
    // after the loop, when no scan is running any more.
    std::atomic<int64_t> bad{0};
  };
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      Checker checker(whole);
      while (done.load() < writers) {
        if (!db.scan_parallel(&checker, 4)) broken++;
      }
      broken += checker.bad.load();
    });
    threads.emplace_back([&] {
      std::unique_ptr<TextDB::Cursor> cur(db.cursor());
      while (done.load() < writers) {
        // Early on the file may still be empty and the jump fails. That is no error here, so the
        // loop tries again and looks at done first.
        if (!cur->jump()) continue;
        std::string value;
        while (cur->get_value(&value, true)) {
          if (!whole(value)) broken++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
  Collector all;
  ASSERT_TRUE(db.iterate(&all, false));
  std::set<std::string> seen;
  for (const auto& rec : all.recs) {
    EXPECT_TRUE(whole(rec.second));
    seen.insert(rec.second);
  }
  // The two checks belong together. A line names its writer and number, so 8 * 500 = 4000 distinct
  // lines mean that none was lost, and 4000 records in total mean that none was written twice.
  EXPECT_EQ(all.recs.size(), static_cast<size_t>(writers * per));
  EXPECT_EQ(seen.size(), static_cast<size_t>(writers * per));
}

// Clears run while threads append, scan and walk cursors: a reader meets only whole lines,
// never bytes of a file cut under it, and the file ends with whole lines only.
TEST(TextDB, ThreadsReadingWhileOthersClearMeetOnlyWholeLines) {
  zbtest::TempDir dir;
  std::string path = dir.file("t.txt");
  TextDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  // Line n: "<n>:" then (n * 37) % 3000 copies of '.' then ":<n>".
  auto line_of = [](int n) {
    return std::to_string(n) + ":" + std::string((n * 37) % 3000, '.') + ":" + std::to_string(n);
  };
  auto whole = [&](const std::string& line) {
    return line == line_of(std::atoi(line.c_str()));
  };
  std::atomic<bool> stop(false);
  std::atomic<int64_t> broken(0), read(0);
  class Checker : public DB::Visitor {
   public:
    // The counters are passed in by pointer so that the scanning thread, the cursor thread and the
    // final iteration all add to the same two totals.
    Checker(std::function<bool(const std::string&)> whole, std::atomic<int64_t>* broken,
            std::atomic<int64_t>* read)
        : whole_(whole), broken_(broken), read_(read) {}
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz, size_t*) override {
      if (!whole_(std::string(vbuf, vsiz))) (*broken_)++;
      (*read_)++;
      return NOP;
    }

   private:
    std::function<bool(const std::string&)> whole_;
    std::atomic<int64_t>* broken_;
    std::atomic<int64_t>* read_;
  };
  // The method lock prefers readers, so every thread pauses between its calls to let the
  // clears in.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      // One writer takes the even numbers and the other the odd ones. The numbers repeat after
      // 5000, so this test checks whether lines are whole and does not look for lost or repeated
      // ones.
      for (int n = w; !stop.load(); n += 2) {
        if (!db.set("", line_of(n % 5000))) broken++;
        pause();
      }
    });
  }
  threads.emplace_back([&] {
    Checker checker(whole, &broken, &read);
    while (!stop.load()) {
      if (!db.scan_parallel(&checker, 3)) broken++;
      pause();
    }
  });
  threads.emplace_back([&] {
    std::unique_ptr<TextDB::Cursor> cur(db.cursor());
    std::string value;
    while (!stop.load()) {
      // The pause stands at the top of the loop so that the continue below cannot skip it. Just
      // after a clear the jump fails, and without a pause the thread would keep taking the lock.
      pause();
      if (!cur->jump()) continue;
      // A clear can end this walk early. That is no failure: the outer loop jumps again and starts
      // on the new contents.
      while (cur->get_value(&value, true)) {
        if (!whole(value)) broken++;
        read++;
      }
    }
  });
  for (int i = 0; i < 40; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(db.clear());
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
  // Without this the test would also pass if the readers had not met a single line.
  EXPECT_GT(read.load(), 0);
  Checker checker(whole, &broken, &read);
  ASSERT_TRUE(db.iterate(&checker, false));
  EXPECT_EQ(broken.load(), 0);
  ASSERT_TRUE(db.close());
  // The iteration above passes over an unfinished last line, so the raw bytes are checked as well.
  // The file may be empty, if nothing was appended after the last clear.
  std::string text = zbtest::read_file(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n');
}

// A child appends from several threads until it is killed; the file left behind holds only
// whole lines, followed at most by the part of one that was being written.
TEST(TextDB, WriterThreadsKilledMidAppendLeaveOnlyWholeLines) {
  // Twelve rounds with four writers, whose lines are 100, 1600, 3100 and 4600 bytes long. The seed
  // fixes the delays before the kill, between 1 and 21 milliseconds, but not how the threads are
  // scheduled, so a repeated run need not stop at the same byte.
  zbtextdbtest::kill_appending_writers(12, 4, zbtest::test_seed());
}

}  // namespace
}  // namespace zembra
