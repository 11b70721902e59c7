// zbdirdb_test.cc: tests of the directory database: file names and bytes, records, walks,
// cursors, transactions, crashes, bad input and threads.
#include "zbdirdb.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zbcompress.h"
#include "zbdirdb_crash.h"
#include "zbtest.h"
#include "zbutil.h"

namespace {

using zembra::BasicDB;
using zembra::DB;
using zembra::DirDB;
using zembra::File;
using Error = BasicDB::Error;
using Model = std::map<std::string, std::string>;
using zbtest::hex;
using zbtest::read_file;
using zbtest::TempDir;
using zbtest::write_file;

// WRITER creates a missing directory. Code that must fail on a missing one, or must reopen what
// the parent made, passes BasicDB::MODE_WRITER alone instead.
const uint32_t WRITER = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;
const uint32_t READER = BasicDB::MODE_READER;

// The file name of a key.
std::string name_of(const std::string& key) {
  // hashpath leaves a zero-terminated name, which the return turns into a string. The longest
  // names checked in these tests have 20 characters, so 32 bytes leave room for the terminator.
  // The hash it returns is dropped here; the bulk test below uses it to find a key's lock slot.
  char name[32];
  zembra::hashpath(key.data(), key.size(), name);
  return name;
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dpath) {
  std::vector<std::string> names;
  DIR* dir = opendir(dpath.c_str());
  // A path that opendir refuses gives the same empty list as an empty directory. A test that must
  // tell the two apart asks File::status.
  if (!dir) return names;
  while (struct dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order, so the names are sorted before they are compared with literal
  // lists. Byte order puts "__ZBDIR__" before "__meta__", since 'Z' is below 'm'.
  std::sort(names.begin(), names.end());
  return names;
}

// The record file names of a database directory.
std::vector<std::string> record_names(const std::string& dpath) {
  std::vector<std::string> names;
  for (const auto& name : entries(dpath)) {
    // The marker, the meta file and the opaque file begin with an underscore. A record name is
    // built from 0-9 and a-v, so this test on the first character cannot drop a record.
    if (name[0] != '_') names.push_back(name);
  }
  return names;
}

// A visitor made of two functions; a missing one answers NOP.
class FnVisitor : public DB::Visitor {
 public:
  using Full = std::function<const char*(const std::string&, const std::string&, size_t*)>;
  using Empty = std::function<const char*(const std::string&, size_t*)>;
  // FnVisitor(nullptr) leaves both functions unset and so only counts its visits. A function that
  // returns a value must return a pointer that outlives the call: a literal, or a string kept
  // outside the lambda.
  FnVisitor(Full full, Empty empty = nullptr) : full_(full), empty_(empty) {}
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override {
    fulls++;
    // The strings are copies, so a function may keep them after the visit. The counters are atomic
    // but the call is not guarded: under scan_parallel with several threads the function must lock
    // whatever it shares.
    return full_ ? full_(std::string(kbuf, ksiz), std::string(vbuf, vsiz), sp) : NOP;
  }
  const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
    empties++;
    return empty_ ? empty_(std::string(kbuf, ksiz), sp) : NOP;
  }
  void visit_before() override { befores++; }
  void visit_after() override { afters++; }
  std::atomic<int> fulls{0}, empties{0}, befores{0}, afters{0};  // scans call from threads

 private:
  Full full_;
  Empty empty_;
};

// A visitor answering a fixed value for every record, present or not.
class ValueVisitor : public DB::Visitor {
 public:
  // Keeps the pointer, not a copy, so the text must outlive the visitor. The tests pass literals
  // or DB::Visitor::REMOVE.
  explicit ValueVisitor(const char* value) : value_(value) {}
  const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
    return answer(sp);
  }
  const char* visit_empty(const char*, size_t, size_t* sp) override { return answer(sp); }

 private:
  const char* answer(size_t* sp) {
    // NOP and REMOVE are told apart by their address and returned before strlen, which must not
    // run on them. Any other value ends at its first zero byte, so this visitor cannot write
    // binary values.
    if (value_ == NOP || value_ == REMOVE) return value_;
    *sp = std::strlen(value_);
    return value_;
  }
  const char* value_;
};

// A failed walk marks the test as failed but does not stop it, and the records met so far are
// returned. The helper underneath assigns by key, so a record visited twice does not show here;
// tests that care count the visits themselves.
Model records_of(DirDB* db) {
  Model recs;
  EXPECT_TRUE(zbcrash::records_of(db, &recs));
  return recs;
}

// The records a cursor walk meets; each key must come once.
Model cursor_records(DirDB* db) {
  Model recs;
  std::unique_ptr<DB::Cursor> cur(db->cursor());
  // A jump that finds no record ends the walk at once with an empty model, which is what an empty
  // database should compare equal to.
  if (!cur->jump()) return recs;
  std::string key, value;
  while (cur->get(&key, &value, true)) EXPECT_TRUE(recs.emplace(key, value).second) << key;
  // The loop above ends at the first get that fails, for whatever reason. Only "no record" means
  // that the end was reached; another code means that the walk broke off early.
  EXPECT_EQ(db->error().code(), Error::EC_NO_RECORD);
  return recs;
}

// The keys in the order a cursor walk meets them (the directory order).
std::vector<std::string> cursor_order(DirDB* db) {
  // The order comes from the file system and is not the order of the keys. Tests take it from here
  // first and then speak of order[0], order[1] and so on, instead of assuming where a key lies.
  std::vector<std::string> order;
  std::unique_ptr<DB::Cursor> cur(db->cursor());
  if (!cur->jump()) return order;
  std::string key;
  while (cur->get_key(&key, true)) order.push_back(key);
  return order;
}

// The sum of the record files' sizes of a directory.
int64_t file_bytes(const std::string& dpath) {
  // Marker, meta and opaque files are left out, because db.size() does not count them either. For
  // a directory that was not recounted, size() is this sum plus 32 for each record, as the tests
  // below check.
  int64_t total = 0;
  for (const auto& name : record_names(dpath)) {
    struct stat sbuf;
    if (stat((dpath + "/" + name).c_str(), &sbuf) == 0) total += sbuf.st_size;
  }
  return total;
}

std::string get_or_none(DirDB* db, const std::string& key) {
  std::string value;
  return db->get(key, &value) ? value : "<none>";
}

// Looks at the last error of the database, so it belongs right after the call that failed: a later
// failure can replace both the code and the message.
void expect_error(DirDB* db, Error::Code code, const char* message) {
  Error err = db->error();
  EXPECT_EQ(err.code(), code) << err.message();
  EXPECT_STREQ(err.message(), message);
}

// Opens the directory as a writer in a child, runs body on it and ends the child without
// closing the database: the marker stays empty, as after a crash.
template <class BODY>
void in_child_without_close(const std::string& path, BODY body) {
  // An assertion that fails in the child would not reach the parent's test result. The body
  // therefore answers with a bool, which travels back as the exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DirDB* db = new DirDB;  // never deleted: deleting would close it
    // The status is 0 only when both the open and the body succeed. _exit skips destructors and
    // exit handlers, so nothing gets the chance to close the database or to run the parent's
    // cleanup in the child.
    _exit(db->open(path, BasicDB::MODE_WRITER) && body(db) ? 0 : 1);
  }
  int status = 0;
  // Waiting also makes sure the child is gone, and its file locks with it, before the caller opens
  // the directory again. The assertions after it leave just this helper when they fail; the
  // calling test runs on.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

// Keeps each log message as the number of its kind, a space and the text, so a warning reads "4
// ...". The source position is dropped. The vector has no lock, so the logger belongs on a
// database that a single thread uses.
class Lines : public BasicDB::Logger {
 public:
  void log(const char*, int32_t, const char*, Kind kind, const char* message) override {
    lines.push_back(std::to_string(kind) + " " + message);
  }
  bool has(const std::string& line) const {
    // Compares the whole line, kind number included; a part of a line does not match.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> lines;
};

// ---------------------------------------------------------------------------------------------
// File names and bytes

TEST(DirDB, NamesRecordFilesAfterTheKeyHash) {
  // Short keys are spelled in hex: "abc" is 61 62 63. Ten bytes fill 20 digits, and the
  // twelve-byte key gets a 20-character name of another form. The empty key is "0" and the key of
  // one zero byte is "00", so the two stay apart; the latter needs the explicit length, since a
  // plain literal would end at its zero byte.
  const struct {
    std::string key;
    const char* name;
  } cases[] = {
      {"", "0"},
      {std::string("\0", 1), "00"},
      {"\xff", "ff"},
      {"abc", "616263"},
      {"0123456789", "30313233343536373839"},
      {"hello world!", "s0110rhcm2na22rfjh90"},
  };
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.key));
    ASSERT_TRUE(db.set(c.key, "v"));
    EXPECT_TRUE(File::status(path + "/" + c.name));
    EXPECT_EQ(get_or_none(&db, c.key), "v");
    names.push_back(c.name);
  }
  std::sort(names.begin(), names.end());
  // Comparing the complete listing also catches a file that a set left behind under some other
  // name, which the lookups in the loop would miss.
  EXPECT_EQ(record_names(path), names);
  EXPECT_EQ(db.count(), 6);
}

TEST(DirDB, WritesRecordMetaMarkerAndOpaqueFilesByteForByte) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_EQ(entries(path), (std::vector<std::string>{"__ZBDIR__", "__meta__"}));
  // The marker is empty for as long as a writer is open, and close fills in the counts. A process
  // that dies in between leaves it empty, which is how the next open knows that it has to recount.
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "");
  ASSERT_TRUE(db.set("a", "bc"));
  // The record layout: cc, key size 01, value size 02, the key 61, the value 62 63 and a closing
  // cc, seven bytes in all.
  EXPECT_EQ(hex(read_file(path + "/61")), "cc0102616263cc");
  // A 200-byte key: a two-byte size and a 20-character name starting with 'g' + 200 % 16 and
  // three digits from the xor of its first and last bytes.
  const std::string longkey(200, 'k');
  ASSERT_TRUE(db.set(longkey, "v"));
  const std::string longname = name_of(longkey);
  EXPECT_EQ(longname.size(), 20u);
  // 200 % 16 is 8 and 'g' + 8 is 'o'. The first and last bytes of this key are both 'k', so their
  // xor is 0 and the three digits are 000.
  EXPECT_EQ(longname.substr(0, 4), "o000");
  // Sizes are written in groups of seven bits, high group first, with the top bit set on all but
  // the last byte: 200 is 1 * 128 + 72, hence 81 48. The file has 1 + 2 + 1 + 200 + 1 + 1 = 206
  // bytes.
  EXPECT_EQ(hex(read_file(path + "/" + longname)), "cc814801" + hex(longkey) + "76cc");
  ASSERT_TRUE(db.close());
  // The first four lines are the values that status reports as libver, librev, fmtver and chksum;
  // then come the type and the options. The "_EOF_" line shows that the file was written to its
  // end, and an open refuses the file without it.
  EXPECT_EQ(read_file(path + "/__meta__"), "16\n13\n5\n230\n64\n0\n_EOF_\n");
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "2\n213\n_EOF_\n");  // 7 + 206 bytes of files
  EXPECT_EQ(read_file(path + "/__opq__"), std::string(16, '\0'));

  // The directory reads back the same, and its size counts 32 bytes a record on top.
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(db.count(), 2);
  EXPECT_EQ(db.size(), 213 + 64);
  EXPECT_FALSE(db.reorganized());
  EXPECT_EQ(get_or_none(&db, longkey), "v");
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "2\n213\n_EOF_\n");  // a reader leaves it
}

TEST(DirDB, CompressedRecordFilesHoldTheCompressorOutput) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.tune_options(DirDB::OPT_COMPRESS));
  ASSERT_TRUE(db.open(path, WRITER));
  const std::string value(1000, 'z');
  ASSERT_TRUE(db.set("a", value));
  const std::string stored = read_file(path + "/61");
  size_t zsiz;
  // The decompressor hands over a buffer made with new[], which this pointer frees. The call names
  // the same raw zlib compressor that the database uses when none is tuned.
  std::unique_ptr<char[]> raw(zembra::ZLIBRAWCOMP->decompress(stored.data(), stored.size(), &zsiz));
  ASSERT_TRUE(raw);
  // Inside the compressed file is the ordinary record: 1000 is 7 * 128 + 104, so the value size is
  // 87 68. Magic, sizes and key are compressed together with the value.
  EXPECT_EQ(hex(std::string(raw.get(), zsiz)), "cc01876861" + hex(value) + "cc");
  EXPECT_LT(stored.size(), 100u);
  // The size counts the bytes on disk after compression, not the 1006 bytes of the plain record.
  EXPECT_EQ(db.size(), static_cast<int64_t>(stored.size()) + 32);
  ASSERT_TRUE(db.close());
  // The option comes from the meta file, whatever the next open tunes.
  DirDB other;
  ASSERT_TRUE(other.open(path, READER));
  EXPECT_EQ(get_or_none(&other, "a"), value);
  std::map<std::string, std::string> status;
  ASSERT_TRUE(other.status(&status));
  EXPECT_EQ(status["opts"], "4");
}

TEST(DirDB, NoKeyNamesAFileOutsideTheDirectory) {
  // Keys that would be paths, special files or the database's own files if they were used as
  // names. Those with zero bytes inside carry an explicit length, because a literal would be cut
  // at the first zero.
  const std::vector<std::string> keys = {
      "/",    "..",  "../x", "a/b",         std::string("\0\0/..", 5), "/etc/passwd",
      ".",    "",    "\n",   "__ZBDIR__",   "_x61",                    "__meta__",
      "~",    "*",   ".wal", std::string(10240, '/'), std::string(10240, '.'),
      std::string(10240, '\0')};
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_TRUE(db.set(keys[i], "v" + std::to_string(i))) << i;
  }
  // The values are read back only after the last key is stored, and each one holds the index of
  // its key. Two keys sharing a file, or one overwriting another, would show as a wrong number.
  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(get_or_none(&db, keys[i]), "v" + std::to_string(i)) << i;
  }
  EXPECT_EQ(db.count(), static_cast<int64_t>(keys.size()));
  // The parent directory still holds just the database, so neither "../x" nor ".." made anything
  // beside it.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"db"});
  std::vector<std::string> names = record_names(path);
  EXPECT_EQ(names.size(), keys.size());
  for (const auto& name : names) {
    EXPECT_LE(name.size(), 20u);
    // The 32 allowed characters include no slash, dot or underscore. A record name therefore
    // cannot leave the directory, name a hidden file or match a reserved name.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos)
        << name;
  }
  // The key "__meta__" was stored under a name of its own and did not touch the real meta file,
  // whose first three lines are as before.
  EXPECT_EQ(read_file(path + "/__meta__").substr(0, 8), "16\n13\n5\n");
  for (const auto& key : keys) EXPECT_TRUE(db.remove(key));
  EXPECT_EQ(record_names(path), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(DirDB, MatchesAMapOverRandomOperationsAndReopens) {
  const struct {
    const char* what;
    int8_t opts;
    uint32_t mode;
  } configs[] = {
      {"plain", 0, 0},
      {"compressed", DirDB::OPT_COMPRESS, 0},
      {"auto-transaction", 0, BasicDB::MODE_AUTO_TRANSACTION},
  };
  const uint64_t seed = zbtest::test_seed();
  for (const auto& config : configs) {
    SCOPED_TRACE(std::string(config.what) + " seed " + std::to_string(seed));
    TempDir tmp;
    const std::string path = tmp.file("db");
    // The generator starts again from the same seed for each configuration, so the three of them
    // run the same operations. The seed is part of the trace, so a failing run can be repeated.
    zbtest::Rnd rnd(seed);
    Model model;
    DirDB db;
    ASSERT_TRUE(db.tune_options(config.opts));
    ASSERT_TRUE(db.open(path, WRITER | config.mode));
    for (int64_t i = 1; i <= 2400; i++) {
      // Key and value are drawn before the operation is chosen, also for removals and reads that
      // do not need the value. One key in about ten is made of random bytes and may be empty.
      const std::string key = rnd.uniform(10) == 0 ? rnd.bytes(rnd.uniform(30)) : rnd.key(150);
      const std::string value =
          rnd.uniform(5) == 0 ? rnd.bytes(rnd.uniform(2000)) : rnd.value(rnd.uniform(60));
      switch (rnd.uniform(6)) {
        case 0:
        case 1:
          ASSERT_TRUE(db.set(key, value));
          model[key] = value;
          break;
        case 2:
          // add stores only when the key is absent and reports whether it did, just as emplace
          // does on the map, so a single line compares both the answer and the effect.
          ASSERT_EQ(db.add(key, value), model.emplace(key, value).second);
          break;
        case 3:
          // Appending to a missing key creates the record. The map does the same, because
          // model[key] starts as an empty string.
          ASSERT_TRUE(db.append(key, value));
          model[key] += value;
          break;
        case 4:
          ASSERT_EQ(db.remove(key), model.erase(key) == 1);
          break;
        default: {
          auto it = model.find(key);
          ASSERT_EQ(get_or_none(&db, key), it == model.end() ? "<none>" : it->second);
        }
      }
      // 2400 operations give four checkpoints. Each one compares the counters, a visitor walk and
      // a cursor walk with the map, then closes and reopens. No recount may follow, which shows
      // that the close left usable counts in the marker.
      if (i % 600 == 0) {
        ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
        ASSERT_EQ(db.size(), file_bytes(path) + 32 * db.count());
        ASSERT_EQ(records_of(&db), model);
        ASSERT_EQ(cursor_records(&db), model);
        ASSERT_TRUE(db.close());
        // The options are tuned once, since they live in the meta file; the mode is not kept there
        // and has to be given again.
        ASSERT_TRUE(db.open(path, WRITER | config.mode));
        ASSERT_FALSE(db.reorganized());
        ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
      }
    }
  }
}

TEST(DirDB, ReadOnlyVisitsChangeNothing) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  {
    DirDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "1"));
    ASSERT_TRUE(db.set("b", "2"));
    ValueVisitor change("new"), remove(DB::Visitor::REMOVE);
    // With the last argument false, a new value or REMOVE from the visitor is ignored and the call
    // still succeeds, although this database is open for writing.
    EXPECT_TRUE(db.accept("a", 1, &change, false));
    EXPECT_TRUE(db.accept("c", 1, &change, false));
    EXPECT_TRUE(db.accept("b", 1, &remove, false));
    EXPECT_TRUE(db.iterate(&remove, false));
    std::unique_ptr<DB::Cursor> cur(db.cursor());
    ASSERT_TRUE(cur->jump());
    EXPECT_TRUE(cur->accept(&change, false, true));
    EXPECT_EQ(records_of(&db), (Model{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(db.count(), 2);
  }
  // Taken after the block above has destroyed its database, and so closed it. The marker is
  // complete by then, and a reader has no reason to change an entry.
  const std::vector<std::string> before = entries(path);
  const std::string bytes = read_file(path + "/61");
  DirDB db;
  ASSERT_TRUE(db.open(path, READER));
  ValueVisitor change("new");
  // On a reader the request for write access is itself refused with "permission denied". The same
  // visitor passes further down when it asks for reading only, and its answer is dropped.
  EXPECT_FALSE(db.accept("a", 1, &change, true));
  expect_error(&db, Error::EC_NO_PERMISSION, "permission denied");
  EXPECT_FALSE(db.set("c", "3"));
  EXPECT_FALSE(db.iterate(&change, true));
  EXPECT_FALSE(db.clear());
  EXPECT_FALSE(db.begin_transaction());
  expect_error(&db, Error::EC_NO_PERMISSION, "permission denied");
  EXPECT_TRUE(db.accept("a", 1, &change, false));
  EXPECT_TRUE(db.accept("c", 1, &change, false));
  EXPECT_TRUE(db.iterate(&change, false));
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  EXPECT_FALSE(cur->accept(&change, true));
  EXPECT_TRUE(cur->accept(&change, false));
  EXPECT_EQ(entries(path), before);
  EXPECT_EQ(read_file(path + "/61"), bytes);
}

TEST(DirDB, SetOverAnUnreadableRecordCountsAsAReplacement) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  // The size drops the unreadable file's bytes and adds the new file's.
  ASSERT_TRUE(write_file(path + "/61", "garbage!"));
  // The unreadable file has 8 bytes. The new one has 10: cc, two size bytes, the key, five value
  // bytes and cc. The count stays at 2, because the file under that name is replaced and not
  // added.
  int64_t size = db.size();
  EXPECT_TRUE(db.set("a", "fresh"));
  EXPECT_EQ(db.count(), 2);
  EXPECT_EQ(get_or_none(&db, "a"), "fresh");
  EXPECT_EQ(db.size(), size - 8 + 10);
  ASSERT_TRUE(write_file(path + "/61", "\xcc\x01"));
  size = db.size();
  // add treats the unreadable record as absent and so succeeds, yet the count does not grow. The
  // two bytes of the old file go and ten new ones come.
  EXPECT_TRUE(db.add("a", "again"));
  EXPECT_EQ(db.count(), 2);
  EXPECT_EQ(db.size(), size - 2 + 10);
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_EQ(records_of(&db), (Model{{"a", "again"}, {"b", "2"}}));
}

TEST(DirDB, BrokenRecordFilesAreReportedAndOfferedAsMissing) {
  // Each case replaces the file of key "a". In "cut in the key size" the size bytes all announce
  // another one, so the number does not end. In "huge sizes" both sizes have 63 bits set, and
  // their sum with the framing bytes passes 64 bits, so a plain addition would wrap. Literals are
  // split as in "\x02" "abc" because a hex escape would otherwise swallow the letters a to f.
  const struct {
    const char* what;
    std::string bytes;
    Error::Code code;
    const char* message;
  } cases[] = {
      {"empty", "", Error::EC_BROKEN_FILE, "invalid magic data of a record"},
      {"three bytes", "\xcc\x00\x00", Error::EC_BROKEN_FILE, "invalid magic data of a record"},
      {"wrong first byte", std::string("\x00\x01\x01" "ab\xcc", 6), Error::EC_BROKEN_FILE,
       "invalid magic data of a record"},
      {"cut in the key size", "\xcc\x81\x80\x80", Error::EC_BROKEN_FILE, "too short record"},
      {"cut after the key size", "\xcc\x01\x05\x61", Error::EC_BROKEN_FILE, "too short record"},
      {"cut before the closing byte", "\xcc\x01\x02" "abc", Error::EC_BROKEN_FILE,
       "too short record"},
      {"wrong closing byte", "\xcc\x01\x02" "abcX", Error::EC_BROKEN_FILE, "too short record"},
      {"huge sizes", "\xcc\xff\xff\xff\xff\xff\xff\xff\xff\x7f\xff\xff\xff\xff\xff\xff\xff\xff"
                     "\x7f" "a\xcc",
       Error::EC_BROKEN_FILE, "too short record"},
      {"value past the end", "\xcc\x01\x7f" "abc\xcc", Error::EC_BROKEN_FILE, "too short record"},
  };
  TempDir tmp;
  const std::string path = tmp.file("db");
  Lines lines;
  DirDB db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_WARN));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(path + "/61", c.bytes));
    FnVisitor visitor(nullptr);
    // The call fails, yet the visitor is told once that the record is empty. A caller that looks
    // only at the visits would take a damaged record for a missing one; the return value makes the
    // difference.
    EXPECT_FALSE(db.accept("a", 1, &visitor, false));
    EXPECT_EQ(visitor.empties, 1);
    EXPECT_EQ(visitor.fulls, 0);
    expect_error(&db, c.code, c.message);
    EXPECT_TRUE(lines.has("4 " + path + ": rpath=" + path + "/61"));
    // Cleared so that the next case has to produce its own log line and cannot pass on this one.
    lines.lines.clear();
  }
  ASSERT_TRUE(write_file(path + "/61", "\x01\x02\x03\x04"));
  FnVisitor visitor(nullptr);
  EXPECT_FALSE(db.accept("a", 1, &visitor, false));
  // Besides the path, the log carries the bytes of the bad file in hex.
  EXPECT_TRUE(lines.has("4 " + path + ": rbuf=01020304"));
  std::map<std::string, std::string> status;
  ASSERT_TRUE(db.status(&status));
  // The flags now differ from the "0" that StatusReportsTheDirectoryFields sees in an undamaged
  // directory.
  EXPECT_EQ(status["flags"], "2");
}

TEST(DirDB, CompressedRecordThatDoesNotInflateIsASystemError) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.tune_options(DirDB::OPT_COMPRESS));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  // The low three bits of the first byte announce a final block of the type that deflate reserves,
  // so the decompressor must refuse it. The failure is a system error and not a broken file,
  // because the record format is not reached.
  ASSERT_TRUE(write_file(path + "/61", "\xff\xff\xff\xff not deflate"));
  FnVisitor visitor(nullptr);
  EXPECT_FALSE(db.accept("a", 1, &visitor, false));
  EXPECT_EQ(visitor.empties, 1);
  expect_error(&db, Error::EC_SYSTEM_ERROR, "data decompression failed");
}

TEST(DirDB, RecordFileOfAnotherKeyIsACollision) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("b", "2"));
  // The file under the name of "a" is now a well-formed record that holds the key "b". The stored
  // key is compared with the wanted one, so this is neither a hit nor a miss, and the visitor is
  // not called at all.
  ASSERT_EQ(rename((path + "/62").c_str(), (path + "/61").c_str()), 0);
  FnVisitor visitor(nullptr);
  EXPECT_FALSE(db.accept("a", 1, &visitor, true));
  EXPECT_EQ(visitor.fulls + visitor.empties, 0);
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "collision of the hash values");
  EXPECT_FALSE(db.set("a", "1"));
  // The refused set leaves the other key's record as it was: cc 01 01 62 32 cc.
  EXPECT_EQ(hex(read_file(path + "/61")), "cc010162" "32cc");
}

TEST(DirDB, AcceptBulkLocksEachSlotOnceAndStopsAtTheFirstFailure) {
  // Two keys of one lock slot: a second exclusive lock of that slot would never return.
  std::map<size_t, std::string> byslot;
  std::string k1, k2;
  // Collects keys by lock slot until a slot comes up twice, which must happen after RLOCKSLOT + 1
  // keys at the latest. k1 is the earlier key of that slot and k2 the later one. The mask works as
  // a remainder because RLOCKSLOT is a power of two.
  for (int i = 0; k2.empty(); i++) {
    std::string key = "s" + std::to_string(i);
    char name[32];
    size_t slot = zembra::hashpath(key.data(), key.size(), name) & (DirDB::RLOCKSLOT - 1);
    auto it = byslot.emplace(slot, key);
    if (!it.second) {
      k1 = it.first->second;
      k2 = key;
    }
  }
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  std::vector<std::string> order;
  // "F" for a record that was there and "E" for one that was not, so the stored value tells
  // afterwards which kind of visit each key had.
  FnVisitor visitor(
      [&](const std::string& k, const std::string&, size_t* sp) {
        order.push_back(k);
        *sp = 1;
        return "F";
      },
      [&](const std::string& k, size_t* sp) {
        order.push_back(k);
        *sp = 1;
        return "E";
      });
  ASSERT_TRUE(db.set(k2, "old"));
  // k2 exists and k1 does not, and both need the same lock. The visits come in the order of the
  // list, not in the order of the slots.
  EXPECT_TRUE(db.accept_bulk({k2, "x", k1}, &visitor, true));
  EXPECT_EQ(order, (std::vector<std::string>{k2, "x", k1}));
  EXPECT_EQ(records_of(&db), (Model{{k1, "E"}, {k2, "F"}, {"x", "E"}}));
  EXPECT_EQ(db.count(), 3);

  // "b" now holds the file of another key: the visits stop there.
  ASSERT_TRUE(write_file(path + "/62", "\xcc\x01\x01" "z1\xcc"));
  order.clear();
  visitor.befores = visitor.afters = 0;
  EXPECT_FALSE(db.accept_bulk({"a", "b", "c"}, &visitor, true));
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "collision of the hash values");
  // "a" was visited before the failure and keeps its change; "c" after it was not touched. A bulk
  // call is not undone as a whole when it fails halfway.
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_FALSE(File::status(path + "/63"));
  EXPECT_EQ(visitor.befores, 1);
  EXPECT_EQ(visitor.afters, 1);
  // An empty list succeeds and still runs visit_before and visit_after, which takes the second
  // counter from 1 to 2.
  EXPECT_TRUE(db.accept_bulk({}, &visitor, false));
  EXPECT_EQ(visitor.afters, 2);
}

TEST(DirDB, LeadingUnderscoreEntriesAreNeverRecords) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  // A complete record for the key "a" with the value "9". The walks must pass over it because of
  // its name alone, whatever its contents are.
  ASSERT_TRUE(write_file(path + "/_x61", "\xcc\x01\x01" "a9\xcc"));
  ASSERT_TRUE(write_file(path + "/_note", "x"));
  EXPECT_EQ(records_of(&db), (Model{{"a", "1"}}));
  EXPECT_EQ(cursor_records(&db), (Model{{"a", "1"}}));
  ASSERT_TRUE(db.clear());
  EXPECT_TRUE(File::status(path + "/_x61"));
  EXPECT_TRUE(File::status(path + "/_note"));
  EXPECT_EQ(db.count(), 0);
  ASSERT_TRUE(db.close());
  // The child leaves the marker empty, so the open below has to recount. The count of 1 shows that
  // the recount skips the underscore files as the walks do.
  in_child_without_close(path, [](DirDB* other) { return other->set("b", "2"); });
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_TRUE(db.reorganized());
  EXPECT_EQ(db.count(), 1);
}

TEST(DirDB, StrayEntriesInTheDirectoryDoNotBreakIt) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_EQ(mkdir((path + "/abc").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(path + "/zz", "stray bytes"));

  // A walk visits the records and reports the rest.
  FnVisitor visitor(nullptr);
  // The walk reaches both records and still returns false because of the entries that are not
  // records. Reads by key do not list the directory and work as before.
  EXPECT_FALSE(db.iterate(&visitor, false));
  expect_error(&db, Error::EC_BROKEN_FILE, "missing record");
  EXPECT_EQ(visitor.fulls, 2);
  EXPECT_EQ(get_or_none(&db, "a"), "1");
  // A recount after an unclean end counts files only.
  ASSERT_TRUE(db.close());
  in_child_without_close(path, [](DirDB* other) { return other->set("c", "3"); });
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_TRUE(db.reorganized());
  EXPECT_EQ(db.count(), 4);  // a, b, c and the stray file
  // Three records of six bytes and the stray file of eleven give 29. A recount takes 4 bytes off
  // each file and size() adds 32 for each: 29 - 16 + 128 = 141. The subdirectory adds nothing.
  const int64_t files = 6 + 6 + 6 + 11;
  EXPECT_EQ(db.size(), files - 4 * 4 + 32 * 4);
}

// ---------------------------------------------------------------------------------------------
// Open and close

TEST(DirDB, OpenRefusesWhatIsNotADatabaseDirectory) {
  TempDir tmp;
  // Each case spoils a fresh directory.
  const struct {
    const char* what;
    // Runs on a fresh empty directory. "no marker" leaves it as it is: even with MODE_CREATE, an
    // existing directory without a marker is not turned into a database. The meta cases write an
    // empty marker first, so that the open gets as far as the meta file.
    std::function<void(const std::string&)> spoil;
    uint32_t mode;
    Error::Code code;
    const char* message;
  } cases[] = {
      {"missing directory", [](const std::string& p) { rmdir(p.c_str()); }, READER,
       Error::EC_NO_REPOSITORY, "open failed (file not found)"},
      {"missing directory, writer", [](const std::string& p) { rmdir(p.c_str()); },
       BasicDB::MODE_WRITER, Error::EC_NO_REPOSITORY, "open failed (file not found)"},
      {"regular file",
       [](const std::string& p) {
         // The directory has to go first, since a file cannot be written over it.
         rmdir(p.c_str());
         write_file(p, "x");
       },
       WRITER, Error::EC_NO_PERMISSION, "invalid path (not directory)"},
      {"no marker", [](const std::string&) {}, WRITER, Error::EC_BROKEN_FILE,
       "invalid magic data"},
      {"no meta", [](const std::string& p) { write_file(p + "/__ZBDIR__", ""); }, WRITER,
       Error::EC_SYSTEM_ERROR, "reading a file failed"},
      {"six meta lines",
       [](const std::string& p) {
         write_file(p + "/__ZBDIR__", "");
         write_file(p + "/__meta__", "16\n13\n5\n230\n64\n0\n");
       },
       WRITER, Error::EC_BROKEN_FILE, "invalid meta data file"},
      {"meta without end",
       [](const std::string& p) {
         write_file(p + "/__ZBDIR__", "");
         write_file(p + "/__meta__", "16\n13\n5\n230\n64\n0\n_EOX_\n");
       },
       READER, Error::EC_BROKEN_FILE, "invalid meta data file"},
      {"wrong checksum",
       [](const std::string& p) {
         // Just the fourth line, the checksum, differs from a meta file that this database writes.
         write_file(p + "/__ZBDIR__", "");
         write_file(p + "/__meta__", "16\n13\n5\n7\n64\n0\n_EOF_\n");
       },
       READER, Error::EC_INVALID_OPERATION, "invalid module checksum"},
      {"marker is a directory", [](const std::string& p) { mkdir((p + "/__ZBDIR__").c_str(), 0755); },
       READER, Error::EC_SYSTEM_ERROR, nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp.file("case" + std::to_string(i++));
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    c.spoil(path);
    // Listed after the spoiling, so the comparison at the end shows what the failed open itself
    // made or removed.
    const std::vector<std::string> before = entries(path);
    DirDB db;
    EXPECT_FALSE(db.open(path, c.mode));
    EXPECT_EQ(db.error().code(), c.code) << db.error().message();
    // The case with a directory as its marker fixes the code but leaves the message open.
    if (c.message) {
      EXPECT_STREQ(db.error().message(), c.message);
    }
    EXPECT_EQ(db.count(), -1);
    EXPECT_EQ(entries(path), before);
  }
}

TEST(DirDB, OpenWithModeZeroFailsAndChangesNothing) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  EXPECT_FALSE(db.open(path, 0));
  expect_error(&db, Error::EC_INVALID_OPERATION, "invalid mode");
  EXPECT_FALSE(File::status(path));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.close());
  const std::string marker = read_file(path + "/__ZBDIR__");
  EXPECT_FALSE(db.open(path, 0));
  expect_error(&db, Error::EC_INVALID_OPERATION, "invalid mode");
  // The failed open leaves the database closed, as the count of -1 says, so the same object can be
  // opened again below without a close in between.
  EXPECT_EQ(db.count(), -1);
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), marker);
  ASSERT_TRUE(db.open(path, READER));
  // The object is still open as a reader. A second open is refused instead of closing the first
  // one silently.
  EXPECT_FALSE(db.open(path, WRITER));
  expect_error(&db, Error::EC_INVALID_OPERATION, "already opened");
}

TEST(DirDB, MarkerLockKeepsOtherProcessesOutWhileAWriterHasIt) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  // The child's opens must fail at once while the parent writes, and succeed after.
  auto child_opens = [&](bool expect_open) {
    // The lock is one between processes, so the rival has to be a child. MODE_TRY_LOCK turns
    // waiting into a failure; without it the child would hang while the parent waits for it to
    // end.
    pid_t pid = fork();
    if (pid == 0) {
      DirDB other;
      bool writer = other.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_TRY_LOCK);
      // Kept at once, because the reader's open that follows can replace the error that the
      // writer's open left.
      Error err = other.error();
      if (writer) other.close();
      bool reader = other.open(path, READER | BasicDB::MODE_TRY_LOCK);
      bool ok = expect_open ? writer && reader && get_or_none(&other, "a") == "1"
                            : !writer && !reader && err.code() == Error::EC_SYSTEM_ERROR;
      // _exit keeps the child from running destructors. It holds a copy of the parent's open
      // database, and closing that copy could write to the marker that the parent still uses.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  EXPECT_TRUE(child_opens(false));
  ASSERT_TRUE(db.close());
  EXPECT_TRUE(child_opens(true));
}

TEST(DirDB, TrailingSlashesNameTheSameDirectory) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path + "///", WRITER));
  // The stored path has lost its slashes. With them, a sibling name such as path + ".wal" would
  // point to an entry inside the directory.
  EXPECT_EQ(db.path(), path);
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path + "/", READER));
  EXPECT_EQ(get_or_none(&db, "a"), "1");
  ASSERT_TRUE(db.close());
  // Slashes alone name the empty path, which is no directory.
  EXPECT_FALSE(db.open("///", READER));
  expect_error(&db, Error::EC_NO_REPOSITORY, "open failed (file not found)");
  // With permission to create, the empty path is tried as a new directory, and that attempt fails.
  // This is why the error differs from the reader's just above.
  EXPECT_FALSE(db.open("/", WRITER));
  expect_error(&db, Error::EC_SYSTEM_ERROR, "making a directory failed");
}

TEST(DirDB, CopyIntoItsOwnDirectoryFailsAndMakesNothing) {
  // Every way of naming a new directory inside the database's own: the copy fails with code 2
  // before anything is made, and the database keeps its entries and records.
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  Model model;
  for (int i = 0; i < 20; i++) {
    model["k" + std::to_string(i)] = "v" + std::to_string(i);
    ASSERT_TRUE(db.set("k" + std::to_string(i), "v" + std::to_string(i)));
  }
  ASSERT_TRUE(db.synchronize(false));
  const std::vector<std::string> before = entries(path);
  // This link and the directory "out" serve the roundabout destinations: one goes through the
  // link, the other through "out/..". Neither has the database's path as a textual prefix in the
  // form that the code receives.
  ASSERT_EQ(symlink(path.c_str(), tmp.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(tmp.file("out").c_str(), 0755), 0);
  const std::string cwd = File::get_current_directory();
  // Makes the relative name "copy" point into the database. The working directory belongs to the
  // whole process, so it is put back after the loop. The loop uses no fatal assertion, so a
  // failing destination cannot skip that step.
  ASSERT_TRUE(File::set_current_directory(path));
  for (const std::string& dest :
       {path + "/copy", path + "/./copy/", path + "/_copy", tmp.file("link") + "/copy",
        tmp.file("out") + "/../db/copy", std::string("copy")}) {
    SCOPED_TRACE(dest);
    EXPECT_FALSE(db.copy(dest));
    expect_error(&db, Error::EC_INVALID_OPERATION, "copying into the database's own directory");
    EXPECT_EQ(entries(path), before);
  }
  ASSERT_TRUE(File::set_current_directory(cwd));
  EXPECT_EQ(records_of(&db), model);
  EXPECT_EQ(db.count(), 20);
  // Beside it, and into a directory whose name only begins like the database's, it copies.
  ASSERT_TRUE(db.copy(tmp.file("dbcopy")));
  ASSERT_TRUE(db.copy(tmp.file("out") + "/copy"));
  ASSERT_TRUE(db.close());
  for (const std::string& copy : {tmp.file("dbcopy"), tmp.file("out") + "/copy"}) {
    DirDB other;
    ASSERT_TRUE(other.open(copy, READER));
    EXPECT_EQ(records_of(&other), model);
    ASSERT_TRUE(other.close());
  }
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(records_of(&db), model);
}

TEST(DirDB, TruncatingOpenStartsEmptyAndTakesTheTunedSettings) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_TRUE(db.close());
  // Tuned while the database is closed. It takes effect because truncation writes a new meta file,
  // whose fifth line below is 65, or 0x41. Without truncation the directory keeps the type it was
  // made with.
  ASSERT_TRUE(db.tune_type(0x41));
  ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_TRUNCATE));
  EXPECT_EQ(db.count(), 0);
  EXPECT_EQ(record_names(path), std::vector<std::string>{});
  EXPECT_EQ(db.type(), 0x41);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "0\n0\n_EOF_\n");
  EXPECT_EQ(read_file(path + "/__meta__"), "16\n13\n5\n230\n65\n0\n_EOF_\n");
}

TEST(DirDB, UncleanEndIsRecountedAtTheNextOpen) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  {
    DirDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("k", std::string(5, 'x')));    // a 10-byte file
    ASSERT_TRUE(db.set("kk", std::string(14, 'x')));  // a 20-byte file
    // 10 + 20 bytes of files and 32 for each of the two records.
    EXPECT_EQ(db.size(), 94);
    ASSERT_TRUE(db.close());
  }
  // "ab" is written straight into the directory, beside the two proper records, as a write cut
  // short would leave it.
  in_child_without_close(path, [&](DirDB* db) {
    return db->set("a", "1") && db->set("b", "22") &&
           write_file(path + "/ab", "\xcc\x00");  // shorter than any record
  });
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "");
  // A reader recounts and keeps the recount in the marker for the next one, unless it holds
  // no lock on the marker.
  DirDB db;
  ASSERT_TRUE(db.open(path, READER | BasicDB::MODE_NO_LOCK));
  EXPECT_TRUE(db.reorganized());
  // The two older records and the child's "a" and "b"; the short file is not one of them.
  EXPECT_EQ(db.count(), 4);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "");
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_TRUE(db.reorganized());
  EXPECT_FALSE(db.recovered());
  EXPECT_EQ(db.count(), 4);
  // The files have 43 bytes. Without 4 for each of the four files this is the 27 that the marker
  // shows below, and size() adds 128 to it.
  EXPECT_EQ(db.size(), (10 + 20 + 6 + 7) - 4 * 4 + 32 * 4);
  EXPECT_FALSE(File::status(path + "/ab"));
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "4\n27\n_EOF_\n");
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_FALSE(db.reorganized());
  EXPECT_EQ(db.count(), 4);
}

TEST(DirDB, NegativeCountsInTheMarkerAreRecounted) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.close());
  // The "_EOF_" line is the one after the first '\n' that follows the start of the second
  // line, wherever the second number ends.
  const struct {
    // The number lines are read leniently: a leading space and a plus sign pass, and an empty
    // second line counts as 0. In "1\n\n2\n_EOF_\n" the line after the empty one is "2" and not
    // "_EOF_", so the marker is refused and the files are counted.
    const char* marker;
    bool recount;
    int64_t size;
  } cases[] = {
      {"1\n2\n_EOF_\n", false, 2 + 32},
      {" +1\n2\n_EOF_", false, 2 + 32},
      {"-5\n2\n_EOF_\n", true, 2 + 32},
      {"1\n-2\n_EOF_\n", true, 2 + 32},
      {"1\n2\n_EOX_\n", true, 2 + 32},
      {"1\n2\n_EO", true, 2 + 32},
      {"1 2 _EOF_\n", true, 2 + 32},
      {"1\n\n2\n_EOF_\n", true, 2 + 32},
      {"1\n\n_EOF_\n", false, 0 + 32},
      {"", true, 2 + 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    ASSERT_TRUE(write_file(path + "/__ZBDIR__", c.marker));
    ASSERT_TRUE(db.open(path, WRITER));
    // A recount of the one six-byte file gives 1 and 6 - 4 = 2, the same numbers as the good
    // markers. The size alone could not tell the two ways apart, so the flag is checked as well.
    EXPECT_EQ(db.reorganized(), c.recount);
    EXPECT_EQ(db.count(), 1);
    EXPECT_EQ(db.size(), c.size);
    ASSERT_TRUE(db.close());
  }
}

TEST(DirDB, CompressedDirectoryRefusesAnotherCompressor) {
  // Declared before the databases that use them, because tune_compressor takes a pointer and the
  // objects have to outlive those databases.
  zembra::LZOCompressor<zembra::LZO::RAW> lzo;
  zembra::LZMACompressor<zembra::LZMA::RAW> lzma;
  TempDir tmp;
  // Creates a compressed directory and returns its checksum. A null comp keeps the database's own
  // choice, which the last open of this test shows to be the raw zlib compressor.
  auto checksum_with = [&](zembra::Compressor* comp, const std::string& path) {
    DirDB db;
    db.tune_options(DirDB::OPT_COMPRESS);
    if (comp) db.tune_compressor(comp);
    EXPECT_TRUE(db.open(path, WRITER));
    std::map<std::string, std::string> status;
    db.status(&status);
    return status["chksum"];
  };
  const std::string path = tmp.file("db");
  const std::string zlibsum = checksum_with(nullptr, path);
  zembra::Compressor* other = &lzo;
  // The test needs a compressor whose checksum really differs from the one of zlib. LZO is tried
  // first and LZMA takes its place when the sums are equal; the assertion below confirms the
  // choice in a directory of its own.
  if (checksum_with(&lzo, tmp.file("lzo")) == zlibsum) other = &lzma;
  ASSERT_NE(checksum_with(other, tmp.file("other")), zlibsum);
  Lines lines;
  DirDB db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_WARN));
  ASSERT_TRUE(db.tune_compressor(other));
  EXPECT_FALSE(db.open(path, WRITER));
  expect_error(&db, Error::EC_INVALID_OPERATION, "invalid module checksum");
  // The refusal logs exactly one warning. Its path is "-", because the database was not open yet.
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0].substr(0, 10), "4 -: saved");
  ASSERT_TRUE(db.tune_compressor(zembra::ZLIBRAWCOMP));
  EXPECT_TRUE(db.open(path, WRITER));
}

TEST(DirDB, StatusReportsTheDirectoryFields) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.tune_type(0x41));
  ASSERT_TRUE(db.tune_options(8));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "bc"));
  // status adds its fields to the caller's map and leaves other entries alone.
  std::map<std::string, std::string> status{{"other", "kept"}};
  ASSERT_TRUE(db.status(&status));
  const std::map<std::string, std::string> expected{
      {"other", "kept"},  {"type", "64"},   {"realtype", "65"}, {"path", path},
      {"libver", "16"},   {"librev", "13"}, {"fmtver", "5"},    {"chksum", "230"},
      {"flags", "0"},     {"opts", "8"},    {"recovered", "0"}, {"reorganized", "0"},
      {"count", "1"},     {"size", "39"}};
  EXPECT_EQ(status, expected);
  // The opaque area is filled in only when the caller's map already has that key. The complete
  // comparison above would fail if it were added unasked.
  status = {{"opaque", ""}};
  ASSERT_TRUE(db.status(&status));
  EXPECT_EQ(status["opaque"], std::string(16, '\0'));
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(db.status(&status));
  expect_error(&db, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_EQ(db.type(), 0);
  // An existing directory brings its type, whatever is tuned.
  ASSERT_TRUE(db.tune_type(0x40));
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(db.type(), 0x41);
}

TEST(DirDB, OpaqueFileFillsTheAreaFromItsStart) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.close());
  // Three bytes where the area has 16. The rest reads as zeros, and after the clear and the close
  // the file has its full length again.
  ASSERT_TRUE(write_file(path + "/__opq__", "abc"));
  ASSERT_TRUE(db.open(path, WRITER));
  std::map<std::string, std::string> status{{"opaque", ""}};
  ASSERT_TRUE(db.status(&status));
  EXPECT_EQ(status["opaque"], std::string("abc") + std::string(13, '\0'));
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.close());
  EXPECT_EQ(read_file(path + "/__opq__"), std::string(16, '\0'));
}

TEST(DirDB, ReportsAndTriggersFollowTheOperations) {
  struct Trigger : public BasicDB::MetaTrigger {
    void trigger(Kind kind, const char* message) override {
      seen.push_back(std::to_string(kind) + " " + message);
    }
    std::vector<std::string> seen;
  } trigger;
  TempDir tmp;
  const std::string path = tmp.file("db");
  Lines lines;
  DirDB db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_DEBUG |
                                         BasicDB::Logger::LOGKIND_INFO |
                                         BasicDB::Logger::LOGKIND_ERROR));
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  ASSERT_TRUE(db.open(path, WRITER));
  // The logger cannot be changed on an open database. The refusal is itself logged as an error,
  // which is looked for at the end.
  EXPECT_FALSE(db.tune_logger(&lines));
  expect_error(&db, Error::EC_INVALID_OPERATION, "already opened");
  ASSERT_TRUE(db.set("a", "1"));
  std::string value;
  EXPECT_FALSE(db.get("b", &value));
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.end_transaction(true));
  ASSERT_TRUE(db.begin_transaction_try());
  ASSERT_TRUE(db.end_transaction(false));
  FnVisitor visitor(nullptr);
  ASSERT_TRUE(db.iterate(&visitor, false));
  ASSERT_TRUE(db.synchronize());
  ASSERT_TRUE(db.occupy());
  db.log("unit", 1, "func", BasicDB::Logger::LOGKIND_WARN, "passed unchanged");
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.close());
  // Commit and abort have different kinds, 7 and 8, while the trying begin shares kind 6 with the
  // plain one. The set and the failed get fire no trigger.
  EXPECT_EQ(trigger.seen,
            (std::vector<std::string>{"0 open", "6 begin_transaction", "7 end_transaction",
                                      "6 begin_transaction_try", "8 end_transaction",
                                      "3 iterate", "4 synchronize",
                                      "5 occupy", "2 clear", "1 close"}));
  // The opening line has "-" in front because no path is set yet. The closing line, which must be
  // the last one, still has the path.
  EXPECT_EQ(lines.lines.front(), "1 -: opening the database (path=" + path + ")");
  EXPECT_TRUE(lines.has("2 " + path + ": 2: invalid operation: already opened"));
  EXPECT_TRUE(lines.has("2 " + path + ": 7: no record: no record"));
  EXPECT_TRUE(lines.has("4 passed unchanged"));  // whatever the mask holds
  EXPECT_EQ(lines.lines.back(), "1 " + path + ": closing the database (path=" + path + ")");
}

TEST(DirDB, ClosedDatabaseRefusesItsOperations) {
  DirDB db;
  FnVisitor visitor(nullptr);
  EXPECT_FALSE(db.accept("a", 1, &visitor));
  expect_error(&db, Error::EC_INVALID_OPERATION, "not opened");
  EXPECT_FALSE(db.close());
  EXPECT_FALSE(db.iterate(&visitor));
  EXPECT_FALSE(db.scan_parallel(&visitor, 1));
  EXPECT_FALSE(db.synchronize());
  EXPECT_FALSE(db.clear());
  EXPECT_FALSE(db.begin_transaction());
  EXPECT_FALSE(db.end_transaction());
  EXPECT_EQ(db.count(), -1);
  EXPECT_EQ(db.size(), -1);
  EXPECT_EQ(db.path(), "");
  EXPECT_FALSE(db.recovered());
  expect_error(&db, Error::EC_INVALID_OPERATION, "not opened");
  // occupy runs its processor on a closed database too.
  struct Proc : public BasicDB::FileProcessor {
    // Agrees on its first call and refuses on the second, so the same object serves the success
    // and the failure below.
    bool process(const std::string&, int64_t, int64_t) override { return ++calls == 1; }
    int calls = 0;
  } proc;
  EXPECT_TRUE(db.occupy(true, &proc));
  EXPECT_EQ(proc.calls, 1);
  EXPECT_FALSE(db.occupy(false, &proc));
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "processing failed");
}

TEST(DirDB, SynchronizeRunsTheProcessorOverValidMagicData) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "bc"));
  struct Proc : public BasicDB::FileProcessor {
    bool process(const std::string& path, int64_t count, int64_t size) override {
      // Reads the marker while the processor runs. It must hold "1\n7\n_EOF_\n" at that moment, so
      // that a copy taken by a processor is a properly closed database.
      seen = path + " " + std::to_string(count) + " " + std::to_string(size) + " " +
             read_file(path + "/__ZBDIR__");
      return answer;
    }
    std::string seen;
    bool answer = true;
  } proc;
  EXPECT_TRUE(db.synchronize(true, &proc));
  EXPECT_EQ(proc.seen, path + " 1 39 1\n7\n_EOF_\n");
  // Emptied again after the processor: the writer is still open, and a crash from now on must lead
  // to a recount.
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "");
  proc.answer = false;
  EXPECT_FALSE(db.synchronize(false, &proc));
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "postprocessing failed");
  struct Refuse : public BasicDB::ProgressChecker {
    bool check(const char*, const char* message, int64_t, int64_t) override {
      return std::string(message) != stop;
    }
    std::string stop;
  } checker;
  // The checker refuses one stage after the other. In none of the three cases does the processor
  // run, and in all of them the marker ends up empty. If counts stayed behind, a crash after later
  // writes would look like a clean close.
  for (const char* stop : {"dumping the magic data", "synchronizing the directory",
                           "running the post processor"}) {
    SCOPED_TRACE(stop);
    checker.stop = stop;
    proc.seen.clear();
    proc.answer = true;
    EXPECT_FALSE(db.synchronize(false, &proc, &checker));
    expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    EXPECT_EQ(proc.seen, "");
    EXPECT_EQ(read_file(path + "/__ZBDIR__"), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Walks and cursors

TEST(DirDB, IterateAppliesChangesAndReportsProgress) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  std::string out;
  FnVisitor visitor([&](const std::string&, const std::string& v, size_t* sp) {
    if (std::stoi(v) % 2 == 0) return DB::Visitor::REMOVE;
    // The string lives outside the lambda because the database reads the returned pointer after
    // the visit has ended.
    out = v + v;
    *sp = out.size();
    return out.c_str();
  });
  struct Checker : public BasicDB::ProgressChecker {
    bool check(const char* name, const char* message, int64_t cur, int64_t all) override {
      seen.push_back(std::string(name) + " " + message + " " + std::to_string(cur) + " " +
                     std::to_string(all));
      // A negative limit accepts everything. Otherwise the call that brings the list to limit
      // entries is the first to be refused: with 3, the beginning and the first record pass and
      // the second record does not.
      return limit < 0 || static_cast<int64_t>(seen.size()) < limit;
    }
    std::vector<std::string> seen;
    int64_t limit = -1;
  } checker;
  ASSERT_TRUE(db.iterate(&visitor, true, &checker));
  EXPECT_EQ(visitor.befores, 1);
  EXPECT_EQ(visitor.afters, 1);
  EXPECT_EQ(records_of(&db),
            (Model{{"k1", "11"}, {"k3", "33"}, {"k5", "55"}, {"k7", "77"}, {"k9", "99"}}));
  EXPECT_EQ(db.count(), 5);
  EXPECT_EQ(db.size(), file_bytes(path) + 32 * 5);
  // One call at the beginning, one for each of the ten records and one at the end. Records that
  // the visitor removes are reported as well, and the total stays at 10 although five are left.
  ASSERT_EQ(checker.seen.size(), 12u);
  EXPECT_EQ(checker.seen.front(), "iterate beginning 0 10");
  EXPECT_EQ(checker.seen[10], "iterate processing 10 10");
  EXPECT_EQ(checker.seen.back(), "iterate ending -1 10");
  checker.seen.clear();
  checker.limit = 3;
  FnVisitor counter(nullptr);
  EXPECT_FALSE(db.iterate(&counter, false, &checker));
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  // The check follows the visit, so the second record was already visited when its check refused.
  // visit_after runs in spite of the failure.
  EXPECT_EQ(counter.fulls, 2);
  EXPECT_EQ(counter.afters, 1);
}

TEST(DirDB, IterateInsideATransactionVisitsEachRecordOnce) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 300; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  ASSERT_TRUE(db.begin_transaction());
  std::map<std::string, int> visits;
  FnVisitor visitor([&](const std::string& k, const std::string& v, size_t* sp) {
    visits[k]++;
    *sp = v.size() + 1;
    return "vv";
  });
  // The visitor rewrites each record while the directory is being walked. POSIX leaves open
  // whether a running readdir shows entries added meanwhile, so a walk that read the directory
  // live could meet a record twice.
  ASSERT_TRUE(db.iterate(&visitor, true));
  EXPECT_EQ(visits.size(), 300u);
  for (const auto& visit : visits) EXPECT_EQ(visit.second, 1) << visit.first;
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(get_or_none(&db, "k7"), "v");
}

TEST(DirDB, ThreadsOfScanParallelVisitEveryRecordWithAnyCountManyLocks) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  Model model;
  for (int i = 0; i < 200; i++) {
    model["k" + std::to_string(i)] = std::to_string(i);
    ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  }
  // 0 works like a single thread, and 300 asks for more threads than there are records. The check
  // below allows 127 at most.
  for (size_t thnum : {0, 1, 5, 300}) {
    SCOPED_TRACE(thnum);
    std::mutex mtx;
    Model seen;
    std::set<std::thread::id> threads;
    FnVisitor visitor([&](const std::string& k, const std::string& v, size_t*) {
      // The visits come from several threads, and both the map and the set are shared between
      // them. The emplace then proves that no two threads got the same record.
      std::lock_guard<std::mutex> lock(mtx);
      EXPECT_TRUE(seen.emplace(k, v).second);
      threads.insert(std::this_thread::get_id());
      return "ignored";
    });
    ASSERT_TRUE(db.scan_parallel(&visitor, thnum));
    EXPECT_EQ(seen, model);
    // An upper bound only, because a thread that finds no record left does not show up in the set.
    EXPECT_LE(threads.size(), thnum == 0 ? 1u : std::min<size_t>(thnum, 127));
    // The hooks run once for the whole scan, not once for each thread.
    EXPECT_EQ(visitor.befores, 1);
    EXPECT_EQ(visitor.afters, 1);
  }
  // The visitor answered with a value each time, but a parallel scan reads only, so the records
  // are unchanged.
  EXPECT_EQ(records_of(&db), model);
}

TEST(DirDB, ThreadsOfScanParallelPassOverFilesRemovedMeanwhileManyLocks) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 200; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  // The first visit takes away the files of the odd records, as another process could; the
  // listing the scan already holds still names them.
  std::set<std::string> seen;
  FnVisitor visitor([&](const std::string& k, const std::string&, size_t*) {
    if (seen.empty()) {
      for (int i = 1; i < 200; i += 2) {
        const std::string key = "k" + std::to_string(i);
        // The record being visited is spared. One thread does the scan, so this first visit is
        // over before another file is read, and the set needs no lock.
        if (key != k) unlink((path + "/" + name_of(key)).c_str());
      }
    }
    seen.insert(k);
    return DB::Visitor::NOP;
  });
  EXPECT_TRUE(db.scan_parallel(&visitor, 1));
  for (int i = 0; i < 200; i += 2) EXPECT_EQ(seen.count("k" + std::to_string(i)), 1u) << i;
}

TEST(DirDB, ThreadsOfScanParallelStopAtABrokenRecordOrACheckerManyLocks) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  struct Refuse : public BasicDB::ProgressChecker {
    bool check(const char*, const char* message, int64_t, int64_t) override {
      // Lets the beginning pass and refuses at the first record, so the failure reaches the scan
      // while its threads are at work.
      return std::string(message) != "processing";
    }
  } checker;
  FnVisitor visitor(nullptr);
  EXPECT_FALSE(db.scan_parallel(&visitor, 4, &checker));
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  // Claims a key of five bytes where two bytes are left. Unlike the vanished files of the test
  // above, a file that exists but cannot be read makes the scan fail.
  ASSERT_TRUE(write_file(path + "/" + name_of("k7"), "\xcc\x05\x01" "ab"));
  EXPECT_FALSE(db.scan_parallel(&visitor, 4));
  expect_error(&db, Error::EC_BROKEN_FILE, "too short record");
}

TEST(DirDB, CursorWalksForwardAndMovesOnWhenItsRecordGoes) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  EXPECT_FALSE(cur->jump());
  expect_error(&db, Error::EC_NO_RECORD, "no record");
  for (int i = 0; i < 6; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  // The directory order, as a full walk meets it.
  std::vector<std::string> order;
  ASSERT_TRUE(cur->jump());
  std::string key;
  while (cur->get_key(&key, true)) order.push_back(key);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_FALSE(cur->step());
  expect_error(&db, Error::EC_NO_RECORD, "no record");

  // A removal by another path moves the cursor to the following record, so a step goes on
  // from there.
  ASSERT_TRUE(cur->jump(order[1]));
  ASSERT_TRUE(db.remove(order[1]));
  ASSERT_TRUE(cur->step());
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, order[3]);
  // A removal by the cursor, with step or without, lands on the following record.
  ASSERT_TRUE(cur->remove());
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, order[4]);
  FnVisitor remove([](const std::string&, const std::string&, size_t*) {
    return DB::Visitor::REMOVE;
  });
  // The removal has already moved the cursor from order[4] to order[5]. The requested step must
  // not move it a second time, or it would fall off the end.
  ASSERT_TRUE(cur->accept(&remove, true, true));
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, order[5]);
  // Removing the last record leaves the cursor without a position.
  ASSERT_TRUE(db.remove(order[5]));
  EXPECT_FALSE(cur->step());
  expect_error(&db, Error::EC_NO_RECORD, "no record");
  // Left over are order[0] and order[2], the two that were not removed. Each value is the key
  // without its "k".
  EXPECT_EQ(records_of(&db), (Model{{order[0], order[0].substr(1)}, {order[2], order[2].substr(1)}}));

  EXPECT_FALSE(cur->jump("nothing"));
  expect_error(&db, Error::EC_NO_RECORD, "no record");
  for (auto back : std::vector<std::function<bool()>>{
           [&] { return cur->jump_back(); }, [&] { return cur->jump_back("k0"); },
           [&] { return cur->step_back(); }}) {
    EXPECT_FALSE(back());
    expect_error(&db, Error::EC_NOT_IMPLEMENTED, "not implemented");
  }
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(cur->jump("k0"));
  expect_error(&db, Error::EC_INVALID_OPERATION, "not opened");
  // On a closed database this comes before "not implemented", which the same call gave while the
  // database was open.
  EXPECT_FALSE(cur->step_back());
  expect_error(&db, Error::EC_INVALID_OPERATION, "not opened");
}

// A cursor that removes its record moves on to the next one; a cursor that already stands on
// that next record stays there, and what it writes goes to that record.
TEST(DirDB, CursorRemovalLeavesCursorsOnTheNextRecordInPlace) {
  TempDir tmp;
  DirDB db;
  ASSERT_TRUE(db.open(tmp.file("db"), WRITER));
  for (int i = 0; i < 4; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  const std::vector<std::string> order = cursor_order(&db);
  ASSERT_EQ(order.size(), 4u);
  // Registered in this order: the remover first, then the cursor on the next record.
  std::unique_ptr<DB::Cursor> remover(db.cursor());
  std::unique_ptr<DB::Cursor> next(db.cursor());
  // The remover stands on order[0] and the other cursor on order[1]. Removing order[0] moves just
  // the cursors that stand on it. If the remover's arrival at order[1] were taken for a cursor
  // whose record is going, the second cursor would be pushed on to order[2].
  ASSERT_TRUE(remover->jump());
  ASSERT_TRUE(next->jump());
  ASSERT_TRUE(next->step());
  std::string key;
  ASSERT_TRUE(next->get_key(&key));
  ASSERT_EQ(key, order[1]);
  ASSERT_TRUE(remover->remove());
  ASSERT_TRUE(remover->get_key(&key));
  EXPECT_EQ(key, order[1]);
  ASSERT_TRUE(next->get_key(&key));
  EXPECT_EQ(key, order[1]);
  // Shows that the second cursor is on order[1] for writing too, and not just for reading the key.
  ASSERT_TRUE(next->set_value_str("new"));
  Model want;
  for (int i = 1; i < 4; i++) want[order[i]] = order[i].substr(1);
  want[order[1]] = "new";
  EXPECT_EQ(records_of(&db), want);
}

TEST(DirDB, CursorPassesOverVanishedAndBrokenRecords) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 4; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), std::to_string(i)));
  const std::vector<std::string> order = cursor_order(&db);
  ASSERT_EQ(order.size(), 4u);
  std::unique_ptr<DB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  unlink((path + "/" + name_of(order[0])).c_str());  // vanished: passed over
  // These six bytes do not begin with cc, so the file exists but holds no record.
  ASSERT_TRUE(write_file(path + "/" + name_of(order[1]), "broken"));
  // A broken record after the current one stops the cursor on itself; the next accept walks
  // on past it.
  std::string key;
  EXPECT_FALSE(cur->get_key(&key));
  expect_error(&db, Error::EC_NO_RECORD, "no record");
  // The cursor waits on the broken order[1]. This call passes over it, returns order[2] and steps
  // on to order[3].
  ASSERT_TRUE(cur->get_key(&key, true));
  EXPECT_EQ(key, order[2]);
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, order[3]);
  EXPECT_FALSE(cur->step());
}

TEST(DirDB, CursorsLoseTheirPlaceAtClearCloseAndAbortAndOutliveTheDatabase) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  std::unique_ptr<DirDB> db(new DirDB);
  ASSERT_TRUE(db->open(path, WRITER));
  ASSERT_TRUE(db->set("a", "1"));
  std::unique_ptr<DB::Cursor> cur(db->cursor());
  // Three events that take away the place of a cursor. Each function leaves the database open with
  // "a" in it, so the jump at the top of the next round finds a record.
  const std::vector<std::function<bool()>> resets = {
      [&] { return db->clear() && db->set("a", "1"); },
      [&] { return db->begin_transaction() && db->set("b", "2") && db->end_transaction(false); },
      [&] { return db->close() && db->open(path, WRITER); },
  };
  for (const auto& reset : resets) {
    ASSERT_TRUE(cur->jump());
    ASSERT_TRUE(reset());
    EXPECT_FALSE(cur->step());
    expect_error(db.get(), Error::EC_NO_RECORD, "no record");
  }
  ASSERT_TRUE(cur->jump());
  // Destroys the database before the cursor. The cursor is detached and not left with a dangling
  // pointer: its db() is null, and a step fails quietly.
  db.reset();
  EXPECT_EQ(cur->db(), nullptr);
  EXPECT_FALSE(cur->step());
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST(DirDB, AbortRestoresEveryRecordCountAndSize) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_TRUE(db.set("c", "3"));
  const Model before = records_of(&db);
  const int64_t size = db.size();
  // A hard and a soft transaction must restore the same state. Since the first round ends in an
  // abort, the second one starts from the same records.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard);
    ASSERT_TRUE(db.begin_transaction(hard));
    EXPECT_TRUE(File::status(path + ".wal"));
    ASSERT_TRUE(db.set("a", "first"));
    ASSERT_TRUE(db.set("a", "second"));  // saved once: the abort brings back "1"
    ASSERT_TRUE(db.remove("b"));
    ASSERT_TRUE(db.set("d", "new"));
    ASSERT_TRUE(db.set("e", "brief"));
    ASSERT_TRUE(db.remove("e"));  // leaves an empty entry
    // An empty file in the log says that the key had no record when the transaction began, so an
    // abort has nothing to put back for "e".
    EXPECT_EQ(read_file(path + ".wal/65"), "");
    // The old record as it was before the first set, with the value 31, which is "1". The second
    // set must not replace it by "first".
    EXPECT_EQ(hex(read_file(path + ".wal/61")), "cc010161" "31cc");
    // "a", "c" and "d": "b" was removed, "d" is new, and "e" came and went.
    EXPECT_EQ(db.count(), 3);
    ASSERT_TRUE(db.end_transaction(false));
    EXPECT_EQ(records_of(&db), before);
    EXPECT_EQ(db.count(), 3);
    EXPECT_EQ(db.size(), size);
    EXPECT_FALSE(File::status(path + ".wal"));
  }
  ASSERT_TRUE(db.begin_transaction());
  // clear inside a transaction can be undone as well: the abort brings the three records back and
  // takes "z" away.
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.set("z", "9"));
  EXPECT_EQ(db.count(), 1);
  ASSERT_TRUE(db.end_transaction(false));
  EXPECT_EQ(records_of(&db), before);
  EXPECT_EQ(db.size(), size);
  EXPECT_FALSE(db.end_transaction(false));
  expect_error(&db, Error::EC_INVALID_OPERATION, "not in transaction");
}

TEST(DirDB, CommitKeepsTheChangesAndLeavesNoSiblings) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_AUTO_TRANSACTION));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_TRUE(db.begin_transaction(true));
  ASSERT_TRUE(db.set("a", "x"));
  ASSERT_TRUE(db.remove("b"));
  ASSERT_TRUE(db.set("c", "3"));
  ASSERT_TRUE(db.end_transaction(true));
  // Neither the log "db.wal" nor "db.tmp" is left beside the directory after the commit.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"db"});
  const Model after{{"a", "x"}, {"c", "3"}};
  EXPECT_EQ(records_of(&db), after);
  EXPECT_EQ(db.size(), file_bytes(path) + 32 * 2);
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(records_of(&db), after);
  EXPECT_FALSE(db.recovered());
}

TEST(DirDB, FailedRewriteInATransactionKeepsTheRecordThroughTheCommit) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  {
    DirDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "old"));
    ASSERT_TRUE(db.close());
  }
  // A child whose file size limit refuses the new record file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A write beyond the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets
    // the write fail with an error that the database can report. All this happens in a child,
    // because the limit holds for the whole process and a lowered hard limit cannot be raised
    // again without privileges.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    DirDB db;
    int fails = 0;
    if (!db.open(path, WRITER) || !db.begin_transaction()) _exit(100);
    // Each check has a bit of its own, so the exit status names all the checks that failed.
    // Together they reach 63 at most and cannot be mistaken for the 100 of a failed setup.
    if (db.set("a", std::string(4000, 'n'))) fails |= 1;
    if (db.error().code() != Error::EC_SYSTEM_ERROR) fails |= 2;
    if (get_or_none(&db, "a") != "old") fails |= 4;
    // The commit succeeds after the failed set, and the record must still be there afterwards: the
    // old file had to be put back during the set and not left to an abort.
    if (!db.end_transaction(true)) fails |= 8;
    if (get_or_none(&db, "a") != "old" || db.count() != 1) fails |= 16;
    if (!db.close()) fails |= 32;
    _exit(fails);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DirDB db;
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(records_of(&db), (Model{{"a", "old"}}));
  EXPECT_EQ(db.count(), 1);
}

TEST(DirDB, FailedWriteOfANewRecordLeavesNoFile) {
  for (bool in_tran : {false, true}) {
    SCOPED_TRACE(in_tran);
    TempDir tmp;
    const std::string path = tmp.file("db");
    {
      DirDB db;
      ASSERT_TRUE(db.open(path, WRITER));
      ASSERT_TRUE(db.set("a", "1"));
      ASSERT_TRUE(db.close());
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{1000, 1000};
      setrlimit(RLIMIT_FSIZE, &lim);
      DirDB db;
      int fails = 0;
      if (!db.open(path, WRITER) || (in_tran && !db.begin_transaction())) _exit(100);
      if (db.set("b", std::string(4000, 'n'))) fails |= 1;
      // The failed set adds nothing to the count, and no partly written file can be read.
      if (get_or_none(&db, "b") != "<none>" || db.count() != 1) fails |= 2;
      if (!db.error().code()) fails |= 4;
      if (in_tran && !db.end_transaction(true)) fails |= 8;
      if (!db.close()) fails |= 16;
      _exit(fails);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked from the parent on the directory itself: just the file of "a" is there, with or
    // without a transaction around the failed write.
    EXPECT_EQ(record_names(path), std::vector<std::string>{"61"});
    DirDB db;
    ASSERT_TRUE(db.open(path, READER));
    EXPECT_EQ(records_of(&db), (Model{{"a", "1"}}));
  }
}

TEST(DirDB, CommitStandsWhenTheLogCannotBeRenamed) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  // A P.tmp that is not empty: the rename of P.wal over it fails.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(path + ".tmp/_keep", "x"));
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("a", "x"));
  ASSERT_TRUE(db.remove("b"));
  ASSERT_TRUE(db.set("c", "3"));
  EXPECT_TRUE(db.end_transaction(true));
  // The log has to go even though it could not be renamed. If it stayed, the next open would take
  // the transaction for an unfinished one and roll back changes that were already reported as
  // committed.
  EXPECT_FALSE(File::status(path + ".wal"));
  const Model after{{"a", "x"}, {"c", "3"}};
  EXPECT_EQ(records_of(&db), after);
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_FALSE(db.recovered());
  EXPECT_EQ(records_of(&db), after);
}

TEST(DirDB, ThreadsWaitForTheRunningTransaction) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.begin_transaction());
  // The transaction belongs to this same thread, and the trying form still refuses at once instead
  // of waiting.
  EXPECT_FALSE(db.begin_transaction_try());
  expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "competition avoided");
  std::atomic<bool> ended(false);
  std::atomic<bool> began(false);
  std::thread other([&] {
    ASSERT_TRUE(db.begin_transaction());
    EXPECT_TRUE(ended.load());
    began = true;
    EXPECT_TRUE(db.set("b", "2"));
    EXPECT_TRUE(db.end_transaction(true));
  });
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(db.set("a" + std::to_string(i), "1"));  // others proceed while it waits
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(began.load());
  // Set before the transaction ends. The other thread gets past its begin only after that end, so
  // it must see true; in the opposite order it could start first and fail its check.
  ended = true;
  ASSERT_TRUE(db.end_transaction(true));
  other.join();
  EXPECT_EQ(db.count(), 21);
}

TEST(DirDB, ReaderRollsBackATransactionLeftByAKilledWriter) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  {
    DirDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "1"));
    ASSERT_TRUE(db.set("b", "2"));
    ASSERT_TRUE(db.close());
  }
  // The child dies with its transaction open. The synchronize pushes the changed files to the disk
  // first, so the reader really finds the new state and has to undo it from the log.
  in_child_without_close(path, [](DirDB* db) {
    return db->begin_transaction() && db->set("a", "x") && db->remove("b") &&
           db->set("c", "3") && db->synchronize();
  });
  EXPECT_TRUE(File::status(path + ".wal"));
  DirDB db;
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_TRUE(db.recovered());
  EXPECT_TRUE(db.reorganized());
  EXPECT_EQ(records_of(&db), (Model{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(db.count(), 2);
  EXPECT_EQ(db.size(), 2 * (6 - 4) + 2 * 32);  // a recount takes 4 bytes off every file
  EXPECT_FALSE(File::status(path + ".wal"));
  EXPECT_EQ(read_file(path + "/__ZBDIR__"), "2\n4\n_EOF_\n");
}

TEST(DirDB, KillInsideTransactionsKeepsWholeCommits) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (uint32_t mode : {0u, static_cast<uint32_t>(BasicDB::MODE_AUTO_TRANSACTION)}) {
    for (int i = 0; i < 12; i++) {
      SCOPED_TRACE(std::to_string(mode) + " kill point " + std::to_string(i));
      // The helper's fatal assertions leave just the helper, so the failure is asked for here,
      // before another child is started.
      zbcrash::kill_inside_transaction(mode, rnd.uniform(30000));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DirDB, KillOutsideTransactionsKeepsEveryReturnedWrite) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (uint32_t mode : {0u, static_cast<uint32_t>(BasicDB::MODE_AUTO_TRANSACTION)}) {
    for (int round = 0; round < 8; round++) {
      SCOPED_TRACE(std::to_string(mode) + " round " + std::to_string(round));
      TempDir tmp;
      const std::string path = tmp.file("db");
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        DirDB db;
        if (!db.open(path, WRITER | mode)) _exit(2);
        // Tells the parent that the open is done. The parent reads it apart from the rest, so the
        // delay starts with the writes and this number is not taken for a step.
        const int64_t opened = -1;
        if (write(fds[1], &opened, sizeof(opened)) != sizeof(opened)) _exit(4);
        for (int64_t i = 1;; i++) {
          // Rewrites and removals of older records between the new ones.
          const std::string key = "k" + std::to_string(i % 500);
          // Key numbers repeat after 500 steps and the length of the filling after 300, so a later
          // write to a key has another value and mostly another length.
          if (!db.set(key, std::to_string(i) + std::string(i % 300, 'v'))) _exit(3);
          // Step 14, for example, writes k14 and then removes k2.
          if (i % 7 == 0) db.remove("k" + std::to_string((i / 7) % 500));
          // Sent after the set and the removal of step i have returned, so a number in the pipe
          // stands for finished work. A full pipe merely makes the child wait, and the kill
          // reaches it there too.
          if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(4);
        }
      }
      // As long as the parent kept its own writing end, last_number_in would wait forever, because
      // the pipe would not report its end.
      close(fds[1]);
      int64_t opened = 0;
      ASSERT_EQ(read(fds[0], &opened, sizeof(opened)), static_cast<ssize_t>(sizeof(opened)));
      usleep(rnd.uniform(30000));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      const int64_t last = zbcrash::last_number_in(fds[0]);
      close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
      Model model;
      // Plays the finished steps on a map with the formulas of the child, which must be changed in
      // both places together.
      for (int64_t i = 1; i <= last; i++) {
        model["k" + std::to_string(i % 500)] = std::to_string(i) + std::string(i % 300, 'v');
        if (i % 7 == 0) model.erase("k" + std::to_string((i / 7) % 500));
      }
      DirDB db;
      ASSERT_TRUE(db.open(path, WRITER | mode));
      EXPECT_TRUE(db.reorganized());
      // The counts come from a recount, which takes 4 bytes off each file. That term is missing in
      // the tests where the counts were kept all along.
      EXPECT_EQ(db.size(), file_bytes(path) - 4 * db.count() + 32 * db.count());
      // Every write that returned is there; only the one in flight may differ.
      Model recs;
      // Without auto-transaction the kill may leave a partly written file, and the walk may then
      // fail. For that mode the result is not checked, and the records are compared one by one
      // below.
      bool walked = zbcrash::records_of(&db, &recs);
      if (mode != 0) {
        EXPECT_TRUE(walked);  // whole files only under auto-transaction
      }
      size_t differ = 0;
      for (const auto& rec : model) differ += get_or_none(&db, rec.first) != rec.second;
      EXPECT_LE(differ, 2u) << "last " << last;  // the set and removal in flight
      // The step in flight can add one record that the map does not know.
      EXPECT_LE(db.count(), static_cast<int64_t>(model.size()) + 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(DirDB, ThreadsOnSharedAndDisjointKeysKeepCountsExact) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  const int thnum = 8, ops = 150;
  std::atomic<int64_t> published[thnum];
  for (auto& p : published) p = -1;
  std::vector<std::thread> threads;
  for (int w = 0; w < thnum; w++) {
    threads.emplace_back([&, w] {
      zbtest::Rnd rnd(w);
      for (int c = 0; c < ops; c++) {
        const std::string own = "w" + std::to_string(w) + "-" + std::to_string(c % 20);
        // Published before the set. A reader that finds the value of step c therefore also finds a
        // published number of at least c; in the other order it could meet a value that is not
        // announced yet.
        published[w] = c;
        ASSERT_TRUE(db.set(own, std::to_string(w) + ":" + std::to_string(c)));
        if (c % 3 == 0) {
          ASSERT_TRUE(db.remove(own));
        }
        // INT64_MIN is what increment returns when it fails, so it must not be counted as a
        // result.
        ASSERT_NE(db.increment("counter", 1), INT64_MIN);
        ASSERT_NE(db.increment("counter" + std::to_string(c % 4), 1), INT64_MIN);
        // What another writer stored is one of its published values.
        const int other = static_cast<int>(rnd.uniform(thnum));
        std::string value;
        if (db.get("w" + std::to_string(other) + "-" + std::to_string(rnd.uniform(20)),
                   &value)) {
          const size_t colon = value.find(':');
          ASSERT_NE(colon, std::string::npos);
          EXPECT_EQ(std::stoi(value.substr(0, colon)), other);
          // The value may be older than the announced step, but not newer.
          EXPECT_LE(std::stoll(value.substr(colon + 1)), published[other].load());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // An increment by 0 reads the counter. Eight threads with 150 steps give 1200; a smaller number
  // would mean that two threads read the same old value. The four other counters share the same
  // total.
  EXPECT_EQ(db.increment("counter", 0), thnum * ops);
  int64_t sum = 0;
  for (int i = 0; i < 4; i++) sum += db.increment("counter" + std::to_string(i), 0);
  EXPECT_EQ(sum, thnum * ops);
  // Each writer leaves exactly its keys whose last step was not a removal.
  Model model;
  // The writers' keys are disjoint, so they can be replayed one after the other. The last steps on
  // the 20 keys of a writer are 130 to 149. Six of those are multiples of 3 and end in a removal,
  // which leaves 14 keys for each writer and 112 in all.
  for (int w = 0; w < thnum; w++) {
    for (int c = 0; c < ops; c++) {
      const std::string own = "w" + std::to_string(w) + "-" + std::to_string(c % 20);
      model[own] = std::to_string(w) + ":" + std::to_string(c);
      if (c % 3 == 0) model.erase(own);
    }
  }
  Model recs = records_of(&db);
  for (int i = 0; i < 4; i++) recs.erase("counter" + std::to_string(i));
  recs.erase("counter");
  EXPECT_EQ(recs, model);
  EXPECT_EQ(db.count(), static_cast<int64_t>(model.size()) + 5);
  EXPECT_EQ(db.size(), file_bytes(path) + 32 * db.count());
}

TEST(DirDB, ThreadsWriteWhileOthersScanSyncAndWalkManyLocks) {
  TempDir tmp;
  const std::string path = tmp.file("db");
  DirDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  std::vector<std::thread> threads;
  std::atomic<int> done(0);
  for (int w = 0; w < 6; w++) {
    threads.emplace_back([&, w] {
      for (int c = 0; c < 120; c++) {
        const std::string key = "k" + std::to_string((w * 37 + c) % 90);
        ASSERT_TRUE(db.set(key, std::string(c % 50, 'a' + w)));
        if (c % 5 == 0) db.remove("k" + std::to_string(c % 90));
        // For the first writer, w is 0 and the first two keys are the same, so the bulk call also
        // has to cope with a key listed twice without locking its slot twice. "bulk" is shared by
        // all six writers.
        std::vector<std::string> keys{key, "k" + std::to_string(c % 90), "bulk"};
        // Creates missing records and leaves present ones alone, since the function for full
        // records is not set.
        FnVisitor bump(nullptr, [](const std::string&, size_t* sp) {
          *sp = 1;
          return "b";
        });
        ASSERT_TRUE(db.accept_bulk(keys, &bump, true));
      }
      done++;
    });
  }
  threads.emplace_back([&] {
    while (done.load() < 6) {
      std::atomic<int64_t> visited(0);
      FnVisitor counter([&](const std::string&, const std::string&, size_t*) {
        visited++;
        return DB::Visitor::NOP;
      });
      // Records come and go during the scan and the synchronize, and both must still succeed.
      EXPECT_TRUE(db.scan_parallel(&counter, 3));
      EXPECT_TRUE(db.synchronize());
    }
  });
  threads.emplace_back([&] {
    std::unique_ptr<DB::Cursor> cur(db.cursor());
    while (done.load() < 6) {
      // The cursor moves while its records are being removed by others. The jump may find the
      // database empty, so its failure is no error here; what counts is that the walk ends and the
      // counters hold afterwards.
      if (cur->jump()) {
        std::string key;
        while (cur->get_key(&key, true)) {
        }
      }
      FnVisitor reader(nullptr);
      db.iterate(&reader, false);
    }
  });
  for (auto& th : threads) th.join();
  // Compared after the writers have joined, when nothing changes any more. An update lost between
  // two threads would leave the counters different from the files.
  EXPECT_EQ(db.count(), static_cast<int64_t>(record_names(path).size()));
  EXPECT_EQ(db.size(), file_bytes(path) + 32 * db.count());
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_FALSE(db.reorganized());
  EXPECT_EQ(db.count(), static_cast<int64_t>(record_names(path).size()));
}

}  // namespace
