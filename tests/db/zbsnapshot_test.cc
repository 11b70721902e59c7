// zbsnapshot_test.cc: the snapshot stream (its bytes, round trips, hostile input) and copy.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zbdb.h"
#include "zbcachedb.h"
#include "zbdirdb.h"
#include "zbhashdb.h"
#include "zbprotodb.h"
#include "zbstashdb.h"
#include "zbtest.h"
#include "zbtextdb.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Model = std::map<std::string, std::string>;
using zbtest::hex;

// The length is given because the literal holds a zero byte: built from the bare literal, the
// string would end after the newline and lose its sixth byte.
const std::string MAGIC("ZBSS\n\0", 6);

// Every record of a database.
Model records(BasicDB* db) {
  Model model;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  // An empty database gives the cursor nothing to jump to, so the model stays empty. Otherwise the
  // true passed to get moves the cursor on after each read, and the loop ends when get fails past
  // the last record.
  if (!cur->jump()) return model;
  std::string key, value;
  while (cur->get(&key, &value, true)) model[key] = value;
  return model;
}

// A failed dump marks the test as failed but does not stop it, so the caller still gets the bytes
// written so far.
std::string dump(BasicDB* db) {
  std::ostringstream out;
  EXPECT_TRUE(db->dump_snapshot(&out));
  return out.str();
}

// Loads bytes into a database; the result of load_snapshot.
bool load(BasicDB* db, const std::string& data, BasicDB::ProgressChecker* checker = nullptr) {
  std::istringstream in(data);
  return db->load_snapshot(&in, checker);
}

// One record of the stream with the given raw size fields.
std::string record(const std::string& ksiz, const std::string& vsiz, const std::string& body) {
  // The zero byte is the mark that starts a record. The sizes are taken as raw bytes and are not
  // checked against the body, so a test can state sizes that disagree with it.
  return std::string(1, '\0') + ksiz + vsiz + body;
}

// Keeps each progress call as "name:message:curcnt:allcnt" and refuses one chosen call, so that a
// test can see both the order of the calls and what still happens after a refusal.
class RecordingChecker : public BasicDB::ProgressChecker {
 public:
  explicit RecordingChecker(int64_t refuse_at = -1) : refuse_at_(refuse_at) {}
  bool check(const char* name, const char* message, int64_t curcnt, int64_t allcnt) override {
    // The call is stored before it is judged, so a refused call is in the list too, and calls are
    // numbered from 1.
    calls.push_back(std::string(name) + ":" + message + ":" + std::to_string(curcnt) + ":" +
                    std::to_string(allcnt));
    return static_cast<int64_t>(calls.size()) != refuse_at_;
  }
  std::vector<std::string> calls;

 private:
  // The number of the call to refuse, counted from 1. The default of -1 never equals the size of
  // the list, so it refuses nothing.
  int64_t refuse_at_;
};

// Gives each test two fresh, empty databases. The source is ordered, so its dump has a predictable
// byte sequence; the destination is unordered, so its contents are compared as maps or by count.
class SnapshotTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running on a database that is not open.
  void SetUp() override {
    ASSERT_TRUE(src_.open("src", BasicDB::MODE_WRITER));
    ASSERT_TRUE(dst_.open("dst", BasicDB::MODE_WRITER));
  }
  // Checks the error that the database itself holds, so it has to be called before another
  // operation on that database can replace it.
  void expect_error(BasicDB* db, Error::Code code, const char* message) {
    EXPECT_EQ(db->error().code(), code);
    EXPECT_STREQ(db->error().message(), message);
  }
  ProtoOrderedDB src_;
  ProtoUnorderedDB dst_;
};

TEST_F(SnapshotTest, DumpWritesTheGoldenBytes) {
  // With no records the stream is just the six magic bytes and the end mark ff.
  EXPECT_EQ(hex(dump(&src_)), "5a4253530a00ff");
  ASSERT_TRUE(src_.set("a", "bc"));
  // After the magic come the mark 00, the key size 01, the value size 02, the key 61, the value 62
  // 63 and the end mark ff.
  EXPECT_EQ(hex(dump(&src_)), "5a4253530a00000102616263ff");
  ASSERT_TRUE(src_.clear());
  ASSERT_TRUE(src_.set(std::string(200, 'k'), ""));
  std::string bytes = dump(&src_);
  // Sizes carry seven bits a byte, high part first, with the top bit set on all but the last byte.
  // 200 is 1 * 128 + 72, which gives 81 48; the 00 after it is the size of the empty value.
  EXPECT_EQ(hex(bytes.substr(0, 10)), "5a4253530a0000814800");
  // Magic, then mark with a two-byte key size and a one-byte value size, then the key, then the
  // end mark.
  EXPECT_EQ(bytes.size(), 6u + 4u + 200u + 1u);
}

TEST_F(SnapshotTest, EveryMagicByteIsCheckedAndLongSizesTakeThreeBytes) {
  const std::string good = MAGIC + record("\x01", "\x01", "kv") + "\xff";
  for (size_t off = 0; off < MAGIC.size(); off++) {
    SCOPED_TRACE(off);
    std::string bad = good;
    // Flipping the lowest bit always changes the byte, so even the final zero of the magic is
    // tested, as 01.
    bad[off] ^= 0x01;
    EXPECT_FALSE(load(&dst_, bad));
    expect_error(&dst_, Error::EC_INVALID_OPERATION, "invalid magic data of input stream");
    EXPECT_EQ(dst_.count(), 0);
  }
  // A value of 16384 bytes has the size 81 80 00 and loads through the large-record path.
  ASSERT_TRUE(src_.set("k", std::string(16384, 'v')));
  std::string bytes = dump(&src_);
  // The twelve bytes are six of magic, one mark, one of key size, three of value size and the key
  // itself.
  EXPECT_EQ(hex(bytes.substr(0, 12)), "5a4253530a000001818000" + hex("k"));
  ASSERT_TRUE(load(&dst_, bytes));
  EXPECT_EQ(records(&dst_), records(&src_));
}

TEST_F(SnapshotTest, LoadOverwritesAndKeepsOtherRecords) {
  ASSERT_TRUE(dst_.set("a", "old"));
  ASSERT_TRUE(dst_.set("z", "kept"));
  // Loading merges into what is there: the key found in the stream gets the new value, and the key
  // missing from it is left alone.
  ASSERT_TRUE(load(&dst_, MAGIC + record("\x01", "\x02", "abc") + "\xff"));
  EXPECT_EQ(records(&dst_), (Model{{"a", "bc"}, {"z", "kept"}}));
}

TEST_F(SnapshotTest, RandomRecordsRoundTripBetweenTheEngines) {
  uint64_t seed = zbtest::test_seed();
  // Puts the seed into every failure message, so the random data behind a failure can be
  // identified.
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  Model model;
  model[""] = "empty key";
  model[std::string(9000, 'x')] = std::string(9000, 'y');  // beyond the stack buffer
  // The loop runs on the size of the map, not on a counter, because a random key can repeat and
  // then only replaces a value.
  while (model.size() < 100000) {
    std::string key = rnd.bytes(1 + rnd.uniform(16));
    model[key] = rnd.uniform(5) == 0 ? "" : rnd.bytes(rnd.uniform(48));
  }
  for (const auto& rec : model) ASSERT_TRUE(src_.set(rec.first, rec.second));
  std::string first = dump(&src_);
  ASSERT_TRUE(load(&dst_, first));
  ASSERT_EQ(dst_.count(), static_cast<int64_t>(model.size()));
  std::string second = dump(&dst_);
  // The unordered engine may dump in another order, so only the lengths are compared here. The
  // same records take the same number of bytes in any order.
  EXPECT_EQ(second.size(), first.size());
  ProtoOrderedDB back;
  ASSERT_TRUE(back.open("back", BasicDB::MODE_WRITER));
  ASSERT_TRUE(load(&back, second));
  EXPECT_EQ(records(&back), model);
  // Going back through an ordered engine restores the order, so here the streams must match byte
  // for byte.
  EXPECT_EQ(dump(&back), first);  // the ordered engine dumps in key order
}

TEST_F(SnapshotTest, StreamCutAnywhereFailsAndKeepsTheRecordsBeforeTheCut) {
  ASSERT_TRUE(src_.set("a", "1"));
  ASSERT_TRUE(src_.set("bb", ""));
  // Both sizes of this record need two bytes, so cuts also fall inside a size: 300 is 2 * 128 + 44
  // and 9000 is 70 * 128 + 40.
  ASSERT_TRUE(src_.set(std::string(300, 'c'), std::string(9000, 'v')));
  std::string full = dump(&src_);
  // Where each record ends in the stream.
  std::vector<size_t> ends = {6 + 3 + 2, 6 + 3 + 2 + 3 + 2};
  // The last record ends just before the end mark. The first two end at 11 and 16.
  ends.push_back(full.size() - 1);
  // The longest cut drops only the end mark. All three records are then stored, yet the load must
  // still fail, because the mark is what tells a complete stream from a cut one.
  for (size_t cut = 0; cut < full.size(); cut++) {
    SCOPED_TRACE(cut);
    ProtoOrderedDB db;
    ASSERT_TRUE(db.open("cut", BasicDB::MODE_WRITER));
    ASSERT_FALSE(load(&db, full.substr(0, cut)));
    expect_error(&db, Error::EC_SYSTEM_ERROR, "stream input error");
    int64_t whole = 0;
    // A record counts once the cut reaches its end: a cut at 10 gives none, cuts at 11 to 15 give
    // one, and a cut at 16 gives two.
    for (size_t end : ends) whole += end <= cut ? 1 : 0;
    ASSERT_EQ(db.count(), whole);
  }
}

TEST_F(SnapshotTest, HostileStreamsFailWithAClearError) {
  // Ten bytes of seven bits reach past 64 bits. A leading 81 puts a single 1 above nine groups of
  // seven bits, which is 2^63: it fits in an unsigned 64-bit number but not in a signed one.
  const std::string ten_bytes("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00", 10);
  // The value is only 1, padded with leading zero groups, so it is the length of the number that
  // has to be refused.
  const std::string eleven_bytes("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11);
  // A leading 82 makes the value 2 * 2^63 = 2^64, one more than 64 bits can hold.
  const std::string over_64_bits("\x82\x80\x80\x80\x80\x80\x80\x80\x80\x00", 10);
  std::string memmax(10, '\0');
  // writevarnum returns how many bytes it wrote, and the resize cuts the buffer down to them.
  memmax.resize(writevarnum(&memmax[0], MEMMAXSIZ + 1));
  std::string near_max(10, '\0');
  near_max.resize(writevarnum(&near_max[0], MEMMAXSIZ));
  const std::string good = record("\x01", "\x01", "kv");
  // Bytes that are present but wrong, in the magic or at a record mark, give the invalid magic
  // error. Streams that end early and sizes that cannot be accepted give the input error.
  const struct {
    const char* what;
    std::string data;
    Error::Code code;
    const char* msg;
  } cases[] = {
      {"empty stream", "", Error::EC_SYSTEM_ERROR, "stream input error"},
      {"wrong magic", "ZBSX\n" + std::string(1, '\0') + "\xff", Error::EC_INVALID_OPERATION,
       "invalid magic data of input stream"},
      {"magic without its zero", "ZBSS\nx\xff", Error::EC_INVALID_OPERATION,
       "invalid magic data of input stream"},
      {"record mark 0x01", MAGIC + "\x01" + "\x01\x01kv\xff", Error::EC_INVALID_OPERATION,
       "invalid magic data of input stream"},
      {"no end mark", MAGIC + good, Error::EC_SYSTEM_ERROR, "stream input error"},
      {"cut after a mark", MAGIC + good + std::string(1, '\0'), Error::EC_SYSTEM_ERROR,
       "stream input error"},
      {"cut inside a size", MAGIC + good + std::string(1, '\0') + "\x81", Error::EC_SYSTEM_ERROR,
       "stream input error"},
      {"varnum of eleven bytes", MAGIC + good + record(eleven_bytes, "\x00", "") + "\xff",
       Error::EC_SYSTEM_ERROR, "stream input error"},
      {"varnum beyond 64 bits", MAGIC + good + record("\x00", over_64_bits, "") + "\xff",
       Error::EC_SYSTEM_ERROR, "stream input error"},
      {"2^63 bytes of key", MAGIC + good + record(ten_bytes, "\x00", "") + "\xff",
       Error::EC_SYSTEM_ERROR, "stream input error"},
      {"key above MEMMAXSIZ", MAGIC + good + record(memmax, "\x00", "k") + "\xff",
       Error::EC_SYSTEM_ERROR, "stream input error"},
      {"value above MEMMAXSIZ", MAGIC + good + record("\x01", memmax, "k") + "\xff",
       Error::EC_SYSTEM_ERROR, "stream input error"},
      {"sizes longer than the stream", MAGIC + good + record(near_max, near_max, "short") + "\xff",
       Error::EC_SYSTEM_ERROR, "stream input error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own database, so neither a record nor an error can carry over from the
    // case before.
    ProtoOrderedDB db;
    ASSERT_TRUE(db.open("bad", BasicDB::MODE_WRITER));
    EXPECT_FALSE(load(&db, c.data));
    expect_error(&db, c.code, c.msg);
    // Only the good record before the fault is stored.
    Model got = records(&db);
    EXPECT_TRUE(got.empty() || got == (Model{{"k", "v"}})) << got.size();
    // When the valid record comes before the fault, it must have been stored; finding nothing is
    // accepted only for the other cases.
    if (c.data.find(good) != std::string::npos) {
      EXPECT_EQ(got, (Model{{"k", "v"}}));
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in its own nested condition because a compiler without __has_feature could
// not parse the call, even behind a defined check on the same line.
#define ZB_SANITIZED 1
#endif
#endif

// Runs the load in a child process, because an address space limit applies to a whole process and
// would otherwise hamper the tests that follow.
TEST_F(SnapshotTest, LyingSizesCostNoMoreMemoryThanTheStreamHolds) {
#ifdef ZB_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  std::string max(10, '\0');
  max.resize(writevarnum(&max[0], MEMMAXSIZ));
  // The sizes claim MEMMAXSIZ bytes each for key and value, while only 100000 bytes follow. The
  // string is built before the fork, so it is already part of the size the child measures.
  const std::string data = MAGIC + record(max, max, std::string(100000, 'x'));
  // A child whose address space is limited to its current size and 256 MiB more would fail to
  // allocate the 2 GiB the sizes claim.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    // The first number in statm is the total size of the process in pages, so it is multiplied by
    // the page size below.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    // The child leaves through _exit in every branch, so it does not run the parent's exit
    // handlers or flush its copied output buffers. Codes 3, 4 and 5 tell which preparation failed,
    // and 1 means the load itself gave the wrong result.
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
    std::fclose(statm);
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256 << 20);
    rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    ProtoOrderedDB db;
    if (!db.open("lie", BasicDB::MODE_WRITER)) _exit(5);
    std::istringstream in(data);
    bool ok = db.load_snapshot(&in);
    _exit(!ok && db.error().code() == Error::EC_SYSTEM_ERROR && db.count() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only after a normal exit, so a death by signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(SnapshotTest, LoadReportsProgressAndEndsEvenAfterARefusal) {
  std::string data = MAGIC + record("\x01", "\x01", "ab") + record("\x01", "\x01", "cd") + "\xff";
  RecordingChecker checker;
  ASSERT_TRUE(load(&dst_, data, &checker));
  // The total is -1 throughout, as the stream does not say in advance how many records it holds.
  // The current count is the number of records loaded so far.
  EXPECT_EQ(checker.calls, (std::vector<std::string>{
                               "load_snapshot:beginning:0:-1", "load_snapshot:processing:1:-1",
                               "load_snapshot:processing:2:-1", "load_snapshot:ending:-1:-1"}));
  // The calls are 1 beginning, 2 first record, 3 second record, 4 ending. Refusing 4 shows that a
  // load fails even when every record has already been stored.
  for (int refuse_at : {1, 2, 4}) {
    SCOPED_TRACE(refuse_at);
    ProtoOrderedDB db;
    ASSERT_TRUE(db.open("c", BasicDB::MODE_WRITER));
    RecordingChecker refusing(refuse_at);
    EXPECT_FALSE(load(&db, data, &refusing));
    expect_error(&db, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    // The ending is asked for after an earlier refusal too, so a checker can rely on it to finish
    // its own work.
    EXPECT_EQ(refusing.calls.back(), "load_snapshot:ending:-1:-1");
    // The check for a record comes after the record is stored: refusing call 2 leaves one record,
    // not none.
    EXPECT_EQ(db.count(), refuse_at == 1 ? 0 : refuse_at == 2 ? 1 : 2);
  }
  // A bad magic fails before the checker is asked anything.
  RecordingChecker unused;
  EXPECT_FALSE(load(&dst_, "ZBSS\n\x01\xff", &unused));
  EXPECT_TRUE(unused.calls.empty());
}

TEST_F(SnapshotTest, DumpReportsThroughIterate) {
  ASSERT_TRUE(src_.set("a", "1"));
  std::ostringstream out;
  RecordingChecker checker;
  ASSERT_TRUE(src_.dump_snapshot(&out, &checker));
  // The calls carry the name iterate, not dump_snapshot, and here the total is known from the
  // database.
  EXPECT_EQ(checker.calls,
            (std::vector<std::string>{"iterate:beginning:0:1", "iterate:processing:1:1",
                                      "iterate:ending:-1:1"}));
  std::ostringstream cut;
  // Call 2 is the one for the only record, made after its bytes have gone to the stream.
  RecordingChecker refusing(2);
  EXPECT_FALSE(src_.dump_snapshot(&cut, &refusing));
  expect_error(&src_, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
  EXPECT_EQ(cut.str().back(), '1');  // no end mark after the failure
}

TEST_F(SnapshotTest, StreamsAndFilesThatFailAreReported) {
  std::ostringstream bad_out;
  // The stream is already in a failed state, so the call has to refuse it at the start, unlike the
  // full device below, which fails only during writing.
  bad_out.setstate(std::ios::failbit);
  EXPECT_FALSE(src_.dump_snapshot(&bad_out));
  expect_error(&src_, Error::EC_INVALID_OPERATION, "invalid stream");
  std::istringstream bad_in("ZBSS\n");
  bad_in.setstate(std::ios::badbit);
  EXPECT_FALSE(dst_.load_snapshot(&bad_in));
  expect_error(&dst_, Error::EC_INVALID_OPERATION, "invalid stream");
  zbtest::TempDir dir;
  // The directory does not exist, so the file cannot be created.
  EXPECT_FALSE(src_.dump_snapshot(dir.file("missing/snap")));
  expect_error(&src_, Error::EC_NO_REPOSITORY, "open failed");
  EXPECT_FALSE(dst_.load_snapshot(dir.file("missing")));
  expect_error(&dst_, Error::EC_NO_REPOSITORY, "open failed");
  // Through a file and back.
  ASSERT_TRUE(src_.set("k", std::string("v\0w", 3)));
  ASSERT_TRUE(src_.dump_snapshot(dir.file("snap")));
  // The value has a size of 3 and keeps its inner zero byte, 76 00 77, so nothing on the way
  // treats it as a C string.
  EXPECT_EQ(hex(zbtest::read_file(dir.file("snap"))), "5a4253530a000001036b760077ff");
  ASSERT_TRUE(dst_.load_snapshot(dir.file("snap")));
  EXPECT_EQ(records(&dst_), records(&src_));
  // An output that fails while writing (a full device).
  std::ofstream full("/dev/full", std::ios::binary);
  if (full) {
    // The value is large enough to overflow the stream's buffer, so the device is written to, and
    // fails, during the dump itself.
    ASSERT_TRUE(src_.set("big", std::string(100000, 'x')));
    EXPECT_FALSE(src_.dump_snapshot(&full));
    expect_error(&src_, Error::EC_SYSTEM_ERROR, "stream output error");
  }
}

TEST_F(SnapshotTest, LoadIntoAReaderFailsOnTheFirstRecord) {
  ProtoOrderedDB reader;
  ASSERT_TRUE(reader.open("r", BasicDB::MODE_READER));
  // The stream is well formed, so the load gets as far as storing a record, and the error that
  // reaches the caller is the one from that refused store.
  EXPECT_FALSE(load(&reader, MAGIC + record("\x01", "\x01", "ab") + "\xff"));
  expect_error(&reader, Error::EC_NO_PERMISSION, "permission denied");
  ProtoOrderedDB closed;
  std::ostringstream out;
  EXPECT_FALSE(closed.dump_snapshot(&out));
  expect_error(&closed, Error::EC_INVALID_OPERATION, "not opened");
  // The magic is written before the iteration finds the database closed, so a failed dump can
  // leave output behind.
  EXPECT_EQ(out.str(), MAGIC);
}

// Opens in-memory databases under names of real files and directories, which shows that copy works
// on what the path names and not on the records in memory.
TEST(BasicDBCopy, CopiesTheFileOrDirectoryNamedByThePath) {
  zbtest::TempDir dir;
  std::string data;
  for (int i = 0; i < 3000; i++) data += std::to_string(i) + ",";  // several 8192-byte chunks
  ASSERT_TRUE(zbtest::write_file(dir.file("db.bin"), data));
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open(dir.file("db.bin"), BasicDB::MODE_WRITER));
  RecordingChecker checker;
  ASSERT_TRUE(db.copy(dir.file("copy.bin"), &checker));
  EXPECT_EQ(zbtest::read_file(dir.file("copy.bin")), data);
  EXPECT_EQ(checker.calls.front(), "synchronize:nothing to be synchronized:-1:-1");
  // The first two calls belong to the synchronization that copy runs first. The total is 0 because
  // it is the size of the empty database, not the length of the file.
  EXPECT_EQ(checker.calls[2], "copy:beginning:0:0");
  EXPECT_EQ(checker.calls.back(), "copy:ending:-1:0");
  // Call 4 is the first chunk, after two calls of the synchronization and the beginning of the
  // copy.
  RecordingChecker refusing(4);
  EXPECT_FALSE(db.copy(dir.file("copy2.bin"), &refusing));
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  ASSERT_TRUE(db.close());
  // A directory: each file of its one level.
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_TRUE(zbtest::write_file(dir.file("d/x"), "xx"));
  ASSERT_TRUE(zbtest::write_file(dir.file("d/y"), ""));
  ASSERT_TRUE(db.open(dir.file("d"), BasicDB::MODE_WRITER));
  ASSERT_TRUE(db.copy(dir.file("e")));
  EXPECT_EQ(zbtest::read_file(dir.file("e/x")), "xx");
  struct stat sbuf;
  // The copied file is empty, so there is no content to compare and its existence is checked
  // instead.
  EXPECT_EQ(stat(dir.file("e/y").c_str(), &sbuf), 0);
  EXPECT_FALSE(db.copy(dir.file("e")));  // the destination exists
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  ASSERT_TRUE(db.close());
  // An on-memory name is no file.
  ASSERT_TRUE(db.open(dir.file("nothing"), BasicDB::MODE_WRITER));
  EXPECT_FALSE(db.copy(dir.file("f")));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  ASSERT_TRUE(db.close());
  // A file whose reads fail before its end: the copy stops and fails.
  ASSERT_TRUE(db.open("/proc/self/mem", BasicDB::MODE_WRITER));
  EXPECT_FALSE(db.copy(dir.file("g")));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
}

TEST(BasicDBCopy, ReportsEveryChunkOrEntryAndEndsAfterARefusal) {
  zbtest::TempDir dir;
  ASSERT_TRUE(zbtest::write_file(dir.file("db.bin"), std::string(20000, 'x')));
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open(dir.file("db.bin"), BasicDB::MODE_WRITER));
  ASSERT_TRUE(db.set("k", "v"));
  // Taken after the set, since the reported total is the size of the database and so differs from
  // the 20000 bytes that are copied.
  const std::string all = std::to_string(db.size());
  RecordingChecker checker;
  ASSERT_TRUE(db.copy(dir.file("copy.bin"), &checker));
  std::vector<std::string> copy_calls;
  for (const auto& call : checker.calls) {
    if (call.compare(0, 5, "copy:") == 0) copy_calls.push_back(call);
  }
  // The count is in bytes copied so far: two full chunks of 8192 and a last one of 3616 make
  // 20000.
  EXPECT_EQ(copy_calls, (std::vector<std::string>{
                            "copy:beginning:0:" + all, "copy:processing:8192:" + all,
                            "copy:processing:16384:" + all, "copy:processing:20000:" + all,
                            "copy:ending:-1:" + all}));
  // A refused beginning copies nothing but still asks for the ending.
  size_t first = 0;
  while (checker.calls[first].compare(0, 5, "copy:") != 0) first++;
  // first is an index from 0 while the checker counts from 1, so adding 1 refuses the beginning of
  // the copy itself.
  RecordingChecker refusing(static_cast<int64_t>(first) + 1);
  EXPECT_FALSE(db.copy(dir.file("none.bin"), &refusing));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  // The ending follows the refused beginning directly, with no chunk reported between them.
  EXPECT_EQ(refusing.calls[first + 1], "copy:ending:-1:" + all);
  EXPECT_EQ(zbtest::read_file(dir.file("none.bin")), "");
  ASSERT_TRUE(db.close());
  // A directory counts its entries; a refusal stops after the entry it was asked about.
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  for (const char* name : {"x", "y", "z"}) {
    // Each file holds its own name, which lets the count at the end recognize a complete copy.
    ASSERT_TRUE(zbtest::write_file(dir.file("d/") + name, name));
  }
  ASSERT_TRUE(db.open(dir.file("d"), BasicDB::MODE_WRITER));
  RecordingChecker dchecker;
  ASSERT_TRUE(db.copy(dir.file("e"), &dchecker));
  copy_calls.clear();
  for (const auto& call : dchecker.calls) {
    if (call.compare(0, 5, "copy:") == 0) copy_calls.push_back(call);
  }
  EXPECT_EQ(copy_calls, (std::vector<std::string>{"copy:beginning:0:-1", "copy:processing:1:-1",
                                                   "copy:processing:2:-1", "copy:processing:3:-1",
                                                   "copy:ending:-1:-1"}));
  // Refuses the report of the first entry. This relies on the synchronization making as many calls
  // here as it did for the file above.
  RecordingChecker drefusing(static_cast<int64_t>(first) + 2);
  EXPECT_FALSE(db.copy(dir.file("f"), &drefusing));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  EXPECT_EQ(drefusing.calls[first + 2], "copy:ending:-1:-1");
  int copied = 0;
  for (const char* name : {"x", "y", "z"}) {
    copied += zbtest::read_file(dir.file("f/") + name) == name ? 1 : 0;
  }
  // The entry was copied before the checker was asked. Which of the three it is depends on the
  // directory listing, so only their number is checked.
  EXPECT_EQ(copied, 1);
}

TEST(BasicDBCopy, CopyOfAHashDatabaseIsAnIdenticalFile) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.open(dir.file("h.zbh"), BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  // Values run from 0 to 499 bytes, so the length of a value read back also shows that it belongs
  // to its key.
  for (int i = 0; i < 500; i++) ASSERT_TRUE(db.set("key" + std::to_string(i), std::string(i, 'v')));
  ASSERT_TRUE(db.copy(dir.file("copy.zbh")));
  // The copy is taken while the file is marked clean; once closed, the original is the same.
  ASSERT_TRUE(db.close());
  const std::string copied = zbtest::read_file(dir.file("copy.zbh"));
  const std::string original = zbtest::read_file(dir.file("h.zbh"));
  size_t diff = 0;
  while (diff < copied.size() && diff < original.size() && copied[diff] == original[diff]) diff++;
  // Compared as a plain condition so that a failure prints the sizes and the first difference, not
  // two whole binary files.
  EXPECT_TRUE(copied == original) << "sizes " << copied.size() << " and " << original.size()
                                  << ", first difference at " << diff;
  HashDB copy;
  ASSERT_TRUE(copy.open(dir.file("copy.zbh"), BasicDB::MODE_READER));
  EXPECT_EQ(copy.count(), 500);
  std::string value;
  ASSERT_TRUE(copy.get("key499", &value));
  EXPECT_EQ(value, std::string(499, 'v'));
}

TEST(BasicDBCopy, CopyOntoTheDatabaseItselfIsRefusedAndChangesNothing) {
  // Every engine, each onto its own path, a second name of it and links to it: the copy fails
  // with code 2 before the destination is opened, so the live storage keeps every byte.
  const struct {
    const char* what;
    std::function<BasicDB*()> make;
    bool directory;
    int64_t count;  // what count() tells after one set
  } engines[] = {
      {"proto", [] { return new ProtoOrderedDB; }, false, 1},
      {"stash", [] { return new StashDB; }, false, 1},
      {"cache", [] { return new CacheDB; }, false, 1},
      {"hash", [] { return new HashDB; }, false, 1},
      {"text", [] { return new TextDB; }, false, -1},
      {"dir", [] { return new DirDB; }, true, 1},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.what);
    zbtest::TempDir dir;
    const std::string path = dir.file("db");
    if (!e.directory) {
      ASSERT_TRUE(zbtest::write_file(path, ""));
    }
    // The factory returns a bare pointer, and ownership is taken here.
    std::unique_ptr<BasicDB> db(e.make());
    ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
    ASSERT_TRUE(db->set("key", "value"));
    // Brings the stored record to the file before its bytes are read as the reference.
    ASSERT_TRUE(db->synchronize(false));
    // The memory engines store nothing in the file their name points to: give it content.
    if (!e.directory && zbtest::read_file(path).empty()) {
      // With content in place, a copy that truncated its own source would show up as a difference.
      ASSERT_TRUE(zbtest::write_file(path, "not empty"));
    }
    const std::string before = e.directory ? "" : zbtest::read_file(path);
    // Hard links to directories are not allowed, so this expects the call to succeed for the file
    // engines and to fail for the directory engine.
    ASSERT_EQ(link(path.c_str(), dir.file("hard").c_str()) == 0, !e.directory);
    ASSERT_EQ(symlink(path.c_str(), dir.file("soft").c_str()), 0);
    // All these names lead to the same storage though most are spelled differently, so comparing
    // path strings would not be enough to refuse them. The directory has no hard link and repeats
    // its path instead.
    for (const std::string& dest :
         {path, dir.path() + "/./db", dir.file("soft"), e.directory ? path : dir.file("hard")}) {
      SCOPED_TRACE(dest);
      EXPECT_FALSE(db->copy(dest));
      EXPECT_EQ(db->error().code(), Error::EC_INVALID_OPERATION);
      if (!e.directory) {
        EXPECT_EQ(zbtest::read_file(path), before);
      }
      EXPECT_EQ(db->count(), e.count);
    }
    // The database must still synchronize and close normally after the refused copies.
    ASSERT_TRUE(db->synchronize(true));
    ASSERT_TRUE(db->close());
    if (!e.directory) {
      EXPECT_FALSE(zbtest::read_file(path).empty());
    }
  }
}

TEST_F(SnapshotTest, FileThatFailsOnCloseReportsCloseFailed) {
  // Opening the device succeeds even though writing to it fails, so this only finds out whether
  // the system has one.
  std::ofstream probe("/dev/full", std::ios::binary);
  if (!probe) GTEST_SKIP() << "no full device";
  // A small dump fails only when the buffered bytes are flushed at close; a large one fails
  // while writing, and the close failure replaces that error.
  for (size_t vsiz : {1, 100000}) {
    SCOPED_TRACE(vsiz);
    ASSERT_TRUE(src_.set("k", std::string(vsiz, 'v')));
    EXPECT_FALSE(src_.dump_snapshot(std::string("/dev/full")));
    expect_error(&src_, Error::EC_SYSTEM_ERROR, "close failed");
  }
}

}  // namespace
}  // namespace zembra
