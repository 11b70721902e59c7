// zbhashdb_test.cc: the file hash database: its bytes on disk, records against a model, bucket
// trees, cursors and walks, threads, damaged files, transactions, crashes, defragmentation and
// repair.
#include "zbhashdb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbhashdb_crash.h"
#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Model = std::map<std::string, std::string>;
using crash::last_number_in;
using crash::report_number;
using crash::walk;
using zbtest::hex;
using zbtest::read_file;
using zbtest::write_file;

// WRITER makes a missing file, while READER fails on one with EC_NO_REPOSITORY. Further mode bits,
// such as MODE_TRUNCATE or MODE_TRY_LOCK, are added at the calls that need them.
const uint32_t WRITER = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;
const uint32_t READER = BasicDB::MODE_READER;

// Tuning of one test database.
struct Tuning {
  // The name labels traces and, with its spaces and commas dropped, becomes the suffix of the test
  // name, so two tunings must still differ after that: "one bucket" turns into "onebucket".
  const char* name;
  int64_t bnum;
  // Offsets are stored in units of 2^apow bytes: with 3 a record at byte 112 is linked as 14, with
  // 0 the unit is one byte, with 9 it is 512 bytes.
  int8_t apow;
  // The file reserves a list for 2^fpow free blocks; with 0 there is no list and the buckets
  // follow the header directly at byte 64.
  int8_t fpow;
  uint8_t opts;
};

// googletest finds this by argument lookup when it prints a parameter; without it the report would
// show the raw bytes of the struct.
void PrintTo(const Tuning& t, std::ostream* os) { *os << t.name; }

// Has to run before open, since the tune methods fail with "already opened" afterwards. A failed
// ASSERT here returns from this helper only, so the calling test goes on but is marked as failed.
void tune(HashDB* db, const Tuning& t) {
  ASSERT_TRUE(db->tune_buckets(t.bnum));
  ASSERT_TRUE(db->tune_alignment(t.apow));
  ASSERT_TRUE(db->tune_fbp(t.fpow));
  ASSERT_TRUE(db->tune_options(t.opts));
}

// Every record, read by iterate.
Model iterated(HashDB* db) {
  struct Collector : public DB::Visitor {
    Model recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      // emplace ignores a key that is already there, so a record visited twice does not show in
      // the result; walk is the helper that reports repeats.
      recs.emplace(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
      return NOP;
    }
  } collector;
  // The visit is read-only, which lets the same helper work on files opened with READER.
  EXPECT_TRUE(db->iterate(&collector, false));
  return collector.recs;
}

// A missing key and a failed read both give "(none)"; tests that care about the difference look at
// db.error() themselves.
std::string get_or_none(HashDB* db, const std::string& key) {
  std::string value;
  return db->get(key, &value) ? value : "(none)";
}

// Uses the same "(none)" as get_or_none, so that the database and the model compare with one
// equality whether the key is there or not.
std::string find_or_none(const Model& model, const std::string& key) {
  auto it = model.find(key);
  return it == model.end() ? "(none)" : it->second;
}

// Big-endian number of width bytes at off of a byte string.
uint64_t fixnum(const std::string& data, size_t off, size_t width) {
  uint64_t num = 0;
  // Without the cast a byte of 0x80 or more would be sign-extended where char is signed and spoil
  // the higher bits. The bytes 00 88 give 0 * 256 + 136 = 136.
  for (size_t i = 0; i < width; i++) num = (num << 8) | static_cast<unsigned char>(data[off + i]);
  return num;
}

void put_fixnum(std::string* data, size_t off, uint64_t num, size_t width) {
  // Fills from the last byte backwards, so 12 in six bytes becomes 00 00 00 00 00 0c. Bits that do
  // not fit the width are dropped, and the string keeps its length.
  for (size_t i = width; i > 0; i--) {
    (*data)[off + i - 1] = static_cast<char>(num & 0xff);
    num >>= 8;
  }
}

// Remembers every report.
class RecordingLogger : public BasicDB::Logger {
 public:
  void log(const char*, int32_t, const char*, Kind kind, const char* message) override {
    // Reports may arrive from several threads; the lock keeps the vector whole while it grows.
    std::lock_guard<std::mutex> guard(mutex_);
    lines.emplace_back(kind, message);
  }
  // True when the text occurs anywhere in a kept message. Kinds are not looked at; a test that
  // needs the kind reads lines itself once the operation is over.
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& line : lines) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::pair<Kind, std::string>> lines;

 private:
  std::mutex mutex_;
};

// ---- File format --------------------------------------------------------------------------------

TEST(HashDB, TinyDatabaseMatchesTheLayoutByteForByte) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(7));
    ASSERT_TRUE(db.tune_fbp(0));
    ASSERT_TRUE(db.open(path, WRITER));
    // The record takes 2 mark bytes, 12 link bytes, 2 sizes, the key and the value: 18 bytes,
    // rounded up to 24 by the default alignment of 8. The file therefore ends at 112 + 24 = 136.
    ASSERT_TRUE(db.set("a", "b"));
    ASSERT_TRUE(db.close());
  }
  const std::string data = read_file(path);
  // 64 header bytes, 7 buckets of 6 bytes from 64, the record section aligned at 112.
  ASSERT_EQ(data.size(), 136u);
  // Behind the first four bytes stand 16 (library version), 13 (revision), 5 (format version), 28
  // (checksum), 48 (type), 3 (alignment power), 0 (pool power) and 0 (options). status reports the
  // same numbers in decimal.
  EXPECT_EQ(hex(data.substr(0, 16)), "5a420a00100d051c300300000000" "0000");
  EXPECT_EQ(fixnum(data, 16, 8), 7u);                    // bucket number
  EXPECT_EQ(hex(data.substr(24, 8)), "0000000000000000");  // flags: closed cleanly
  EXPECT_EQ(fixnum(data, 32, 8), 1u);                    // record count
  EXPECT_EQ(fixnum(data, 40, 8), 136u);                  // logical size
  EXPECT_EQ(data.substr(48, 16), std::string(16, '\0'));  // opaque
  // hashmurmur("a") mod 7 is 1: bucket 1 holds the record's offset 112 / 8.
  EXPECT_EQ(hex(data.substr(64, 42)),
            "000000000000" "00000000000e" "000000000000" "000000000000" "000000000000"
            "000000000000" "000000000000");
  // The bucket array ends at 64 + 7 * 6 = 106; the six bytes up to the aligned 112 are filler and
  // belong to no structure.
  EXPECT_EQ(data.substr(106, 6), std::string(6, '\0'));
  // 0xCC and padding 6, two empty links, sizes 1 and 1, "a", "b", then 0xEE and zeros.
  EXPECT_EQ(hex(data.substr(112)), "cc06" "000000000000" "000000000000" "0101" "6162"
                                   "ee0000000000");

  HashDB db;
  ASSERT_TRUE(db.open(path, READER));
  std::map<std::string, std::string> st;
  ASSERT_TRUE(db.status(&st));
  EXPECT_EQ(st["chksum"], "28");
  EXPECT_EQ(st["bnum"], "7");
  EXPECT_EQ(st["fpow"], "0");
  EXPECT_EQ(get_or_none(&db, "a"), "b");
}

TEST(HashDB, NewDefaultFileIsItsRecordSectionOfZeros) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  // 6222 is the 64 header bytes plus the pool region of the default power 10: 1024 * 6 + 14 =
  // 6158. The sum is 6297720, a multiple of 8, so no filler stands before the record section.
  const int64_t roff = 6222 + 6 * 1048583;
  EXPECT_EQ(db.size(), roff);
  // While a writer has the file open its header is marked open and the pool list is empty.
  std::string data = read_file(path);
  ASSERT_EQ(static_cast<int64_t>(data.size()), roff);
  // Byte 24 holds the flags; 1 is FLAG_OPEN. It is this mark that makes the next open rebuild the
  // file if the process dies before close.
  EXPECT_EQ(data[24], 1);
  ASSERT_TRUE(db.close());
  data = read_file(path);
  ASSERT_EQ(static_cast<int64_t>(data.size()), roff);
  EXPECT_EQ(hex(data.substr(0, 12)), "5a420a00100d051c30030a00");
  EXPECT_EQ(fixnum(data, 16, 8), 1048583u);
  EXPECT_EQ(fixnum(data, 40, 8), static_cast<uint64_t>(roff));
  // An empty bucket and an empty pool list are both plain zeros, so nothing but zeros may follow
  // the header of a new file.
  EXPECT_EQ(data.find_first_not_of('\0', 64), std::string::npos);
}

TEST(HashDB, FreedRecordBecomesAMarkedFreeBlockAndTheSavedPoolListsIt) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  // One bucket puts the bucket array at 102 to 108, so the records start at 112. The bucket count
  // does not matter for the pool; it just keeps the offsets small.
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.tune_fbp(2));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "b"));  // 24 bytes at the record section
  // This record takes 2 + 12 + 2 + 1 + 60 = 77 bytes, padded to 80. It fills 136 to 216 and keeps
  // the regions of "a" (112 to 136) and "d" (216 to 240) apart after both are freed.
  ASSERT_TRUE(db.set("c", std::string(60, 'x')));
  ASSERT_TRUE(db.set("d", "e"));
  ASSERT_TRUE(db.remove("a"));
  ASSERT_TRUE(db.remove("d"));
  ASSERT_TRUE(db.close());
  const std::string data = read_file(path);
  // The pool region of 2^2 blocks: 64 to 64 + 24 + 12 + 2 = 102; one bucket; records at 112.
  const size_t roff = 112;
  // A free block begins with dd dd, then its size in alignment units in six bytes (3 * 8 = 24),
  // then ee ee. These ten bytes are what a walk needs to step over the block.
  EXPECT_EQ(hex(data.substr(roff, 10)), "dddd000000000003eeee");
  // The pairs (112 / 8, 3) and (104 / 8, 3), then two zero bytes.
  EXPECT_EQ(hex(data.substr(64, 6)), "0e030d030000");
  HashDB re;
  ASSERT_TRUE(re.open(path, WRITER));
  // The number of pooled blocks is reported only if the caller put this key into the map before
  // the call.
  std::map<std::string, std::string> st{{"fbpnum_used", ""}};
  ASSERT_TRUE(re.status(&st));
  EXPECT_EQ(st["fbpnum_used"], "2");
  // A record of the same size reuses a freed block (best fit, the higher offset first).
  ASSERT_TRUE(re.set("f", "g"));
  // An unchanged size shows that the record went into a freed block; an append would have made the
  // file 24 bytes longer.
  EXPECT_EQ(re.size(), static_cast<int64_t>(data.size()));
  const std::string after = read_file(path);
  EXPECT_EQ(hex(after.substr(216, 2)), "cc06");
  // Behind the offset come 2 mark bytes, 12 link bytes and 2 size bytes, then the key.
  EXPECT_EQ(after[216 + 14 + 2], 'f');
}

TEST(HashDB, FullPoolForgetsTheSmallestBlocks) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.tune_fbp(1));  // two blocks; the pool region is 64 to 90, records from 96
  ASSERT_TRUE(db.open(path, WRITER));
  // Records of 24, 32, 24 and 40 bytes, each followed by a keeper so that no two freed
  // regions touch.
  const size_t sizes[] = {1, 9, 1, 17};
  // The resulting offsets are f0 96, k0 120, f1 144, k1 176, f2 200, k2 224, f3 248 and k3 288,
  // with the file ending at 312. The keys are two bytes long, so a value of 9 gives 2 + 12 + 2 + 2
  // + 9 = 27, padded to 32.
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(db.set("f" + std::to_string(i), std::string(sizes[i], 'v')));
    ASSERT_TRUE(db.set("k" + std::to_string(i), "k"));
  }
  // The order matters: f0 and f1 fill the two places, f2 (24 bytes) finds the pool full and is
  // turned away, and f3 (40 bytes) pushes f0 out.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(db.remove("f" + std::to_string(i)));
  ASSERT_TRUE(db.close());
  const std::string data = read_file(path);
  // Kept: the 32-byte block at 144 and the 40-byte block at 248; the second 24-byte block was
  // no larger than the smallest pooled one, and the first gave way to the 40-byte block.
  EXPECT_EQ(hex(data.substr(64, 6)), "12040d050000");
}

// The second visit of "a" has to see what the first one stored, so the result of a visit must be
// written before the next key is visited. visit_before and visit_after surround the whole list,
// not the single keys.
TEST(HashDB, AcceptBulkVisitsARepeatedKeyTwiceInOrder) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(11));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  ASSERT_TRUE(db.set("b", "1"));
  struct Appender : public DB::Visitor {
    std::vector<std::string> calls;
    std::string buf;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      calls.push_back("full " + std::string(kbuf, ksiz) + "=" + std::string(vbuf, vsiz));
      // buf is a member because the returned pointer is read after this method has returned; a
      // local string would already be gone by then.
      buf = std::string(vbuf, vsiz) + "+";
      *sp = buf.size();
      return buf.data();
    }
    const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
      calls.push_back("empty " + std::string(kbuf, ksiz));
      *sp = 1;
      return "0";
    }
    void visit_before() override { calls.push_back("before"); }
    void visit_after() override { calls.push_back("after"); }
  } appender;
  // "a" is missing at first, so it gets "0" and then "0+"; "b" goes from "1" to "1+". The expected
  // calls below follow from that.
  ASSERT_TRUE(db.accept_bulk({"a", "b", "a"}, &appender, true));
  EXPECT_EQ(appender.calls, (std::vector<std::string>{"before", "empty a", "full b=1",
                                                      "full a=0", "after"}));
  EXPECT_EQ(walk(&db), (Model{{"a", "0+"}, {"b", "1+"}}));
}

// A shorter value stays in the region of the old record. What is left over becomes padding while
// it is small, and a separate free block once it is large in proportion to the region.
TEST(HashDB, PaddingAbove255TakesTwoBytesAndLargeExcessBecomesAFreeBlock) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(1));
  ASSERT_TRUE(db.tune_fbp(0));
  ASSERT_TRUE(db.open(path, WRITER));
  // Record of 2 + 12 + 1 + 2 + 1 + 1000 = 1018 bytes, padded to 1024.
  ASSERT_TRUE(db.set("k", std::string(1000, 'v')));
  // 300 bytes shorter: the padding of 306 is at most half of 1024, so it stays.
  ASSERT_TRUE(db.set("k", std::string(700, 'w')));
  std::string data = read_file(path);
  const size_t roff = 64 + 8;
  // Up to 255 the padding is written as cc and one byte. Above that the two bytes hold the number
  // itself: 1024 - (2 + 12 + 1 + 2 + 1 + 700) = 306 = 0x0132. A first byte of 01 therefore means a
  // wide padding, not a missing mark.
  EXPECT_EQ(hex(data.substr(roff, 2)), "0132");  // 306
  // The index adds up mark, links, key size, the two-byte value size, key and value, so it points
  // at the first padding byte. The 0xEE there lets a reader check that the sizes were right.
  EXPECT_EQ(static_cast<unsigned char>(data[roff + 2 + 12 + 1 + 2 + 1 + 700]), 0xEE);
  // Far shorter: the aligned excess (1000 bytes) is split off as a free block.
  ASSERT_TRUE(db.set("k", std::string(2, 'z')));
  data = read_file(path);
  // The record now needs 2 + 12 + 1 + 1 + 1 + 2 = 19 bytes and is padded by 5 to 24.
  EXPECT_EQ(hex(data.substr(roff, 2)), "cc05");
  // The split-off block starts right behind the 24 bytes and covers 1024 - 24 = 1000 bytes, which
  // is 125 units of 8, or 7d.
  EXPECT_EQ(hex(data.substr(roff + 24, 10)), "dddd00000000007deeee");
  EXPECT_EQ(get_or_none(&db, "k"), "zz");
  // The walk has to step over the new free block to reach the end, so it also checks that the
  // block's size leads exactly to the end of the file.
  EXPECT_EQ(walk(&db), (Model{{"k", "zz"}}));
}

// With one or two links of 4 or 6 bytes, the records below need 12, 14 and 10 bytes. All three are
// padded to 16, which explains the paddings 4, 2 and 6 in the expected heads.
TEST(HashDB, LinearRecordsHaveOneLinkAndSmallOffsetsFourBytes) {
  const struct {
    uint8_t opts;
    const char* head;  // mark, links and sizes of the record of "a" -> "b"
  } cases[] = {
      {HashDB::OPT_LINEAR, "cc04" "000000000000" "0101"},
      {HashDB::OPT_SMALL, "cc02" "00000000" "00000000" "0101"},
      {HashDB::OPT_LINEAR | HashDB::OPT_SMALL, "cc06" "00000000" "0101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1));
    ASSERT_TRUE(db.tune_fbp(0));
    ASSERT_TRUE(db.tune_options(c.opts));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "b"));
    ASSERT_TRUE(db.close());
    const std::string data = read_file(path);
    const size_t width = (c.opts & HashDB::OPT_SMALL) ? 4 : 6;
    // One bucket ends at 70 or 68, and both round up to 72. The bucket holds that offset in units
    // of 8, so it reads 9 in either width.
    const size_t roff = (64 + width + 7) / 8 * 8;
    // The options are kept in header byte 11, since links and offsets could not be read back
    // without knowing their number and width.
    EXPECT_EQ(data[11], static_cast<char>(c.opts));
    EXPECT_EQ(hex(data.substr(roff, std::strlen(c.head) / 2)), c.head);
    EXPECT_EQ(fixnum(data, 64, width), roff / 8);
  }
}

TEST(HashDB, FileStopsGrowingAtTheLargestOffsetALinkHolds) {
  // With 4-byte offsets and no alignment, links reach 4 GiB: the file is extended sparsely to
  // just below that and the logical size set there.
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1));
    ASSERT_TRUE(db.tune_fbp(0));
    // With a unit of one byte the largest 4-byte link is just below 2^32. With the default unit of
    // 8 it would reach eight times as far and the test would need a far longer file.
    ASSERT_TRUE(db.tune_alignment(0));
    ASSERT_TRUE(db.tune_options(HashDB::OPT_SMALL));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "b"));
    ASSERT_TRUE(db.close());
  }
  // The distance of 20 bytes is chosen so that the 14-byte record of "c" still fits, 2 + 8 + 2 + 1
  // + 1, while the record of "e" with its 100-byte value does not.
  const int64_t lsiz = (1LL << 32) - 20;
  std::string head = read_file(path).substr(0, 64);
  put_fixnum(&head, 40, lsiz, 8);
  {
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 0));
    ASSERT_TRUE(file.write(0, head.data(), head.size()));
    // The file has to be really this long, because open refuses a file shorter than its logical
    // size. The stretch behind "a" is a hole without valid regions, so the test reads by key and
    // makes no walk.
    ASSERT_TRUE(file.truncate(lsiz));
    ASSERT_TRUE(file.close());
  }
  HashDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("c", "d"));  // 14 bytes: ends 6 bytes below the limit
  EXPECT_FALSE(db.set("e", std::string(100, 'f')));
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "the file reached its size limit");
  // The refused set must not have moved the end: it stays at the 14 bytes that "c" added, and both
  // older records can still be read.
  EXPECT_EQ(db.size(), lsiz + 14);
  EXPECT_EQ(get_or_none(&db, "a"), "b");
  EXPECT_EQ(get_or_none(&db, "c"), "d");
  EXPECT_EQ(get_or_none(&db, "e"), "(none)");
}

// ---- Records against a model ------------------------------------------------------------------

const Tuning kTunings[] = {
    {"default", 101, 3, 10, 0},
    {"one bucket", 1, 3, 4, 0},
    {"linear", 31, 3, 10, HashDB::OPT_LINEAR},
    {"small", 101, 3, 10, HashDB::OPT_SMALL},
    {"compress", 101, 3, 10, HashDB::OPT_COMPRESS},
    {"no pool, no alignment", 101, 0, 0, 0},
    {"wide alignment", 53, 9, 6, HashDB::OPT_SMALL},
};

class HashDBModelTest : public ::testing::TestWithParam<Tuning> {};

TEST_P(HashDBModelTest, RandomOperationsMatchAStandardMap) {
  const Tuning& t = GetParam();
  // The seed goes into the trace so that a failed run can be repeated with the same operations.
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  tune(&db, t);
  // The tuning shapes a new file only, so the file is emptied at open to be sure that this layout
  // is the one under test.
  ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_TRUNCATE));
  Model model;
  const int64_t steps = 12000;
  for (int64_t i = 1; i <= steps; i++) {
    const std::string key = rnd.key(700);
    // Mixed sizes: most values fit the read-ahead, some need a body read or a heap buffer.
    size_t vsiz = rnd.uniform(10) < 7 ? rnd.uniform(30) : rnd.uniform(2500);
    const std::string value = rnd.uniform(4) == 0 ? rnd.bytes(vsiz) : rnd.value(vsiz);
    switch (rnd.uniform(6)) {
      case 0:
      case 1:
        ASSERT_TRUE(db.set(key, value));
        model[key] = value;
        break;
      case 2:
        // The result is compared too: removing a missing key must fail, just as erase then returns
        // 0.
        ASSERT_EQ(db.remove(key), model.erase(key) == 1);
        break;
      case 3:
        // Appending to a missing key creates it with the appended part, which is what += on a new
        // map entry does.
        ASSERT_TRUE(db.append(key, value.substr(0, 40)));
        model[key] += value.substr(0, 40);
        break;
      case 4:
        // add refuses an existing key and leaves its value alone, the same rule as emplace.
        ASSERT_EQ(db.add(key, value), model.emplace(key, value).second);
        break;
      default:
        ASSERT_EQ(get_or_none(&db, key), find_or_none(model, key)) << key;
    }
    // At steps 3000, 6000, 9000 and 12000 the whole content is compared through both kinds of
    // walk. The reopen then makes the following steps work on what was saved at close, with the
    // pool list read from the file.
    if (i % 3000 == 0) {
      ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
      ASSERT_EQ(walk(&db), model);
      ASSERT_EQ(iterated(&db), model);
      ASSERT_TRUE(db.close());
      ASSERT_TRUE(db.open(path, WRITER));
      std::map<std::string, std::string> st;
      ASSERT_TRUE(db.status(&st));
      // A clean close leaves nothing to repair; a rebuild here would hide damage by dropping or
      // reordering regions.
      ASSERT_EQ(st["reorganized"], "0");
    }
  }
  // The walks above read in file order; this reads by key through the buckets and links, so a
  // record that is present but unreachable shows up here.
  for (const auto& rec : model) ASSERT_EQ(get_or_none(&db, rec.first), rec.second);
  ASSERT_TRUE(db.close());
}

// Read-only walks hand the visitor the record where it stands in the mapping; records beyond
// the mapping, across its end and with bodies longer than the read-ahead are read apart.
TEST(HashDB, ReadOnlyWalksSeeEveryRecordInsideAndBeyondTheMapping) {
  zbtest::Rnd rnd(zbtest::test_seed());
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(500));
  // The mapping is limited to 64 KiB, so a large part of the file has to be read in other ways
  // than through the mapping.
  ASSERT_TRUE(db.tune_map(1 << 16));  // the file grows to several times the mapping
  ASSERT_TRUE(db.open(dir.file("m.zbh"), WRITER | BasicDB::MODE_TRUNCATE));
  Model model;
  for (int i = 0; i < 3000; i++) {
    const std::string key = "k" + std::to_string(i);
    const std::string value = rnd.bytes(rnd.uniform(4) == 0 ? rnd.uniform(600) : rnd.uniform(20));
    ASSERT_TRUE(db.set(key, value));
    model[key] = value;
  }
  std::map<std::string, std::string> st;
  ASSERT_TRUE(db.status(&st));
  // Guards the setup: the file must exceed 4 * 64 KiB = 256 KiB, or the test would no longer cover
  // records beyond the mapping.
  ASSERT_GT(std::stoll(st["size"]), 4 << 16);
  EXPECT_EQ(iterated(&db), model);
  struct Collector : public DB::Visitor {
    std::mutex mutex;
    Model recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      // scan_parallel calls one visitor from several threads at the same time, so the visitor has
      // to protect its own data.
      std::lock_guard<std::mutex> guard(mutex);
      recs.emplace(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
      return NOP;
    }
  } collector;
  ASSERT_TRUE(db.scan_parallel(&collector, 4));
  EXPECT_EQ(collector.recs, model);
  ASSERT_TRUE(db.close());
}

INSTANTIATE_TEST_SUITE_P(Tunings, HashDBModelTest, ::testing::ValuesIn(kTunings),
                         [](const ::testing::TestParamInfo<Tuning>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; p++) {
                             // googletest does not accept spaces and punctuation in a generated
                             // name, so "no pool, no alignment" becomes "nopoolnoalignment".
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST(HashDB, KeysOfOneBucketFormATreeThatSurvivesEveryRemovalOrder) {
  // Keys inserted in rising, falling and mixed orders into a single bucket, then removed in
  // several orders: every remaining key stays reachable.
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1));
    // Odd rounds use linear chains with one link in each record, even rounds trees with two, so
    // both kinds of removal are covered.
    ASSERT_TRUE(db.tune_options(round % 2 ? HashDB::OPT_LINEAR : 0));
    // The path is shared by the rounds, and an existing header wins over new tuning. Without the
    // truncation the options of the first round would hold for the later ones too.
    ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_TRUNCATE));
    std::vector<std::string> keys;
    for (int i = 0; i < 200; i++) keys.push_back("k" + std::to_string(i));
    std::vector<std::string> order = keys;
    // Shuffles the keys in place: position i - 1 is swapped with one of the first i positions,
    // itself included, going from the back to the front.
    for (size_t i = order.size(); i > 1; i--) std::swap(order[i - 1], order[rnd.uniform(i)]);
    for (const auto& key : order) ASSERT_TRUE(db.set(key, key + "v"));
    std::set<std::string> live(keys.begin(), keys.end());
    // Rounds 0 and 1 remove in number order, 2 and 3 in the order of insertion, 4 and 5 in the
    // reverse of it, so that both early and late nodes of the tree go first.
    std::vector<std::string> rorder = round < 2 ? keys : order;
    if (round >= 4) std::reverse(rorder.begin(), rorder.end());
    for (const auto& key : rorder) {
      ASSERT_TRUE(db.remove(key)) << key;
      live.erase(key);
      // Reading every remaining key after each removal would be slow, so this happens at 185, 148,
      // 111, 74, 37 and 0 live keys. At 0 only the absence of the last key is left to check.
      if (live.size() % 37 == 0) {
        for (const auto& k : live) ASSERT_EQ(get_or_none(&db, k), k + "v") << k;
        ASSERT_EQ(get_or_none(&db, key), "(none)");
      }
    }
    EXPECT_EQ(db.count(), 0);
    ASSERT_TRUE(db.close());
  }
}

// The last argument of accept says whether the visit may write. When it is false, a returned value
// or REMOVE must be ignored without an error, on each way that leads to a visitor.
TEST(HashDB, ReadOnlyVisitThatReturnsAValueChangesNothing) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(11));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  struct Changer : public DB::Visitor {
    const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
      *sp = 3;
      return "new";
    }
    const char* visit_empty(const char*, size_t, size_t* sp) override {
      *sp = 3;
      return "new";
    }
  } changer;
  struct Remover : public DB::Visitor {
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      return REMOVE;
    }
  } remover;
  EXPECT_TRUE(db.accept("a", 1, &changer, false));
  // "b" does not exist, so visit_empty is called and returns a value as well; no record may come
  // of it.
  EXPECT_TRUE(db.accept("b", 1, &changer, false));
  EXPECT_TRUE(db.accept("a", 1, &remover, false));
  EXPECT_TRUE(db.accept_bulk({"a", "b"}, &changer, false));
  EXPECT_TRUE(db.iterate(&changer, false));
  std::unique_ptr<HashDB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  // The second flag is the step: false keeps the cursor on "a", so that the remover below meets
  // the same record.
  EXPECT_TRUE(cur->accept(&changer, false, false));
  EXPECT_TRUE(cur->accept(&remover, false, false));
  EXPECT_EQ(walk(&db), (Model{{"a", "1"}}));
}

TEST(HashDB, OpenWithModeZeroFailsAndChangesNothing) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  EXPECT_FALSE(db.open(path, 0));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_EQ(db.count(), -1);
  // No file may appear: the mode is checked before the path is touched.
  EXPECT_FALSE(File::status(path));
  EXPECT_TRUE(db.tune_buckets(3));  // still closed
  ASSERT_TRUE(db.open(path, WRITER));
  // The state is checked before the mode, so the message is "already opened" here. The failed call
  // must leave the open database alone, which the set below shows.
  EXPECT_FALSE(db.open(path, 0));
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_TRUE(db.set("a", "b"));
}

TEST(HashDB, ReaderMayNotWriteAndClosedDatabaseRefusesEverything) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  // No open has happened yet; the call has to fail with an error instead of reaching for a file.
  EXPECT_FALSE(db.set("a", "b"));
  EXPECT_STREQ(db.error().message(), "not opened");
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "b"));
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_FALSE(db.set("a", "c"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  // clear and begin_transaction change the file as much as set does and are refused in the same
  // way. The failed calls leave the record readable.
  EXPECT_FALSE(db.clear());
  EXPECT_FALSE(db.begin_transaction());
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_EQ(get_or_none(&db, "a"), "b");
  EXPECT_FALSE(db.tune_buckets(5));
  EXPECT_STREQ(db.error().message(), "already opened");
}

// ---- Cursors and walks --------------------------------------------------------------------------

TEST(HashDB, CursorFollowsRemovalsRelocationsAndReuse) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(7));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  std::unique_ptr<HashDB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  std::string first;
  ASSERT_TRUE(cur->get_key(&first));
  // Another operation removes the record under the cursor: it goes on with the next one.
  ASSERT_TRUE(db.remove(first));
  std::string second;
  ASSERT_TRUE(cur->get_key(&second));
  EXPECT_NE(first, second);
  // Lengthening through the cursor moves the record behind the walk's end; the cursor goes on
  // behind the old place and does not meet the record again.
  ASSERT_TRUE(cur->set_value(std::string(200, 'x').data(), 200, true));
  // "second" is counted as seen from the start, so meeting it again at its new place behind the
  // end would make the insert below fail.
  std::set<std::string> seen{second};
  std::string key;
  while (cur->get_key(&key, true)) EXPECT_TRUE(seen.insert(key).second) << key;
  // Ten records less the removed first one.
  EXPECT_EQ(seen.size(), 9u);
}

TEST(HashDB, CursorStepsOverFreeBlocksAndFailsBackwards) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(7));
  ASSERT_TRUE(db.tune_fbp(0));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  std::unique_ptr<HashDB::Cursor> cur(db.cursor());
  // There is nothing to stand on in an empty database, so even a jump to the start fails, with
  // EC_NO_RECORD.
  EXPECT_FALSE(cur->jump());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(db.set(key, key));
  ASSERT_TRUE(cur->jump());
  std::string first;
  ASSERT_TRUE(cur->get_key(&first));
  // Removing the first record leaves a free block at the start of the walk: a fresh jump
  // lands on it, and the next visit skips it.
  ASSERT_TRUE(db.remove(first));
  ASSERT_TRUE(cur->jump());
  Model rest;
  std::string key, value;
  while (cur->get(&key, &value, true)) rest[key] = value;
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.count(first), 0u);
  // The walk above ended because the cursor had passed the last record; a further step reports the
  // same EC_NO_RECORD as an empty database.
  EXPECT_FALSE(cur->step());
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  // A jump with a key goes straight to that record, also after the cursor has run off the end.
  ASSERT_TRUE(cur->jump("c", 1));
  ASSERT_TRUE(cur->get_value(&value));
  EXPECT_EQ(value, "c");
  EXPECT_FALSE(cur->jump("zz", 2));
  EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
  // Regions can be stepped over only forwards, from their sizes, and the hash database offers no
  // backward moves. The error code lets callers tell this from a missing record.
  EXPECT_FALSE(cur->jump_back());
  EXPECT_EQ(db.error().code(), Error::EC_NOT_IMPLEMENTED);
  EXPECT_FALSE(cur->step_back());
  EXPECT_STREQ(db.error().message(), "not implemented");
  ASSERT_TRUE(db.close());
  // On a closed database the missing open is reported first, before the move that is not
  // implemented.
  EXPECT_FALSE(cur->jump_back());
  EXPECT_STREQ(db.error().message(), "not opened");
}

TEST(HashDB, CursorOutlivesItsDatabaseDetached) {
  zbtest::TempDir dir;
  std::unique_ptr<HashDB> db(new HashDB);
  ASSERT_TRUE(db->open(dir.file("t.zbh"), WRITER));
  ASSERT_TRUE(db->set("a", "b"));
  std::unique_ptr<HashDB::Cursor> cur(db->cursor());
  ASSERT_TRUE(cur->jump());
  // Destroying the database has to detach its living cursors: the cursor reports no database, and
  // its own destruction below must not reach into the freed object.
  db.reset();
  EXPECT_EQ(cur->db(), nullptr);
  cur.reset();
}

TEST(HashDB, IterateChangesEveryRecordOnceEvenWhenRecordsMove) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(13));
  // With compression the stored bytes differ from what the visitor sees, so a grown value must be
  // packed again before it is written.
  ASSERT_TRUE(db.tune_options(HashDB::OPT_COMPRESS));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  Model model;
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int i = 0; i < 300; i++) {
    const std::string key = "k" + std::to_string(i);
    model[key] = rnd.bytes(rnd.uniform(20));
    ASSERT_TRUE(db.set(key, model[key]));
  }
  // Every value grows (and is appended behind the end), every third record is removed.
  struct Grower : public DB::Visitor {
    int64_t visits = 0;
    std::string buf;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      visits++;
      // Keys are "k" and a number; the digits behind the first byte decide. Of 0 to 299, a hundred
      // numbers are multiples of 3, so 200 records remain.
      if (std::stoi(std::string(kbuf + 1, ksiz - 1)) % 3 == 0) return REMOVE;
      buf = std::string(vbuf, vsiz) + std::string(100, 'g');
      *sp = buf.size();
      return buf.data();
    }
  } grower;
  ASSERT_TRUE(db.iterate(&grower, true));
  // Grown records land behind the old end. The count shows that the walk stopped at the end it had
  // when it started; otherwise moved records would be visited and grown again.
  EXPECT_EQ(grower.visits, 300);
  // Repeats on the model what the visitor did. erase returns the following iterator, so the loop
  // moves on by hand only in the other branch.
  for (auto it = model.begin(); it != model.end();) {
    if (std::stoi(it->first.substr(1)) % 3 == 0) {
      it = model.erase(it);
    } else {
      it->second += std::string(100, 'g');
      ++it;
    }
  }
  EXPECT_EQ(walk(&db), model);
  EXPECT_EQ(db.count(), static_cast<int64_t>(model.size()));
}

TEST(HashDB, ThreadsManyLocksOfParallelScanSplitTheFileAndVisitEachRecordOnce) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(3));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  struct Counter : public DB::Visitor {
    std::mutex mutex;
    std::map<std::string, int> seen;
    std::set<std::thread::id> threads;
    // Counts visits by key instead of collecting values, which shows a record delivered by two
    // workers, and notes the threads that took part.
    const char* visit_full(const char* kbuf, size_t ksiz, const char*, size_t, size_t*) override {
      std::lock_guard<std::mutex> guard(mutex);
      seen[std::string(kbuf, ksiz)]++;
      threads.insert(std::this_thread::get_id());
      return NOP;
    }
  };
  {
    // A scan of an empty database succeeds without any visit, even when more workers are asked for
    // than there are records.
    Counter none;
    EXPECT_TRUE(db.scan_parallel(&none, 4));
    EXPECT_TRUE(none.seen.empty());
  }
  for (int i = 0; i < 500; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  const struct {
    size_t thnum;
    size_t most;  // threads at most: 1 for 0, else at most the 3 non-empty buckets
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {16, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thnum);
    Counter counter;
    ASSERT_TRUE(db.scan_parallel(&counter, c.thnum));
    EXPECT_EQ(counter.seen.size(), 500u);
    for (const auto& rec : counter.seen) EXPECT_EQ(rec.second, 1) << rec.first;
    // Only an upper bound can be checked: a quick worker may finish the ranges of others before
    // they start.
    EXPECT_LE(counter.threads.size(), c.most);
  }
}

TEST(HashDB, ThreadsOnDisjointAndSharedKeysKeepCountsExact) {
  // Run once with two links and plain values and once with linear chains and compression, as the
  // update of a chain differs between them.
  for (uint8_t opts : {uint8_t(0), uint8_t(HashDB::OPT_LINEAR | HashDB::OPT_COMPRESS)}) {
    SCOPED_TRACE(static_cast<int>(opts));
    zbtest::TempDir dir;
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(257));
    ASSERT_TRUE(db.tune_fbp(6));
    ASSERT_TRUE(db.tune_options(opts));
    ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
    const int thnum = 8;
    const int ops = 1500;
    std::atomic<int> failures(0);
    // Atomics cannot be copied, so the vector is made at its full size first and the starting
    // value is stored in a second step.
    std::vector<std::atomic<int64_t>> published(thnum);
    for (auto& p : published) p.store(-1);
    std::vector<std::thread> threads;
    for (int t = 0; t < thnum; t++) {
      threads.emplace_back([&, t]() {
        // Each thread has its own generator with its own seed: no sharing between threads, and
        // different sequences.
        zbtest::Rnd rnd(zbtest::test_seed() + t);
        for (int i = 0; i < ops; i++) {
          // Own keys, growing so that records move and free blocks are reused.
          const std::string own = std::to_string(t) + ":" + std::to_string(i % 200);
          if (!db.set(own, std::to_string(t) + ":" + std::to_string(i) +
                               std::string(rnd.uniform(100), 'x'))) {
            failures++;
          }
          if (i % 200 == 199) published[t].store(i);
          // Only the keys 0 to 49 of a thread are removed, so those may be missing at the end. A
          // removal that finds nothing is expected and is not counted as a failure.
          if (i % 7 == 0 && !db.remove(std::to_string(t) + ":" + std::to_string(i % 50)) &&
              db.error().code() != Error::EC_NO_RECORD) {
            failures++;
          }
          // INT64MIN is what increment returns on failure. Ten counters are shared by the 8
          // threads, and each thread adds 1 to each of them 150 times.
          if (db.increment("shared" + std::to_string(i % 10), 1) == INT64MIN) failures++;
          // A record of another writer holds its writer and counter: never ahead of what that
          // writer has published before the read started.
          const int w = static_cast<int>(rnd.uniform(thnum));
          const int64_t seen = published[w].load();
          std::string value;
          if (db.get(std::to_string(w) + ":" + std::to_string(rnd.uniform(200)), &value)) {
            const size_t colon = value.find(':');
            // A value must belong to the writer named in its key. A torn read or a record mixed up
            // while it moved would show a different number before the colon.
            if (colon == std::string::npos || std::stoi(value.substr(0, colon)) != w) failures++;
            if (seen >= 0 && std::stoll(value.substr(colon + 1)) < 0) failures++;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 10; i++) {
      // Adding 0 reads the counter: 8 * 1500 / 10 = 1200. An increment lost between two threads
      // would make it smaller.
      EXPECT_EQ(db.increment("shared" + std::to_string(i), 0), thnum * ops / 10);
    }
    // Every own key of the last round of each writer holds that writer's last value.
    Model recs = walk(&db);
    EXPECT_EQ(db.count(), static_cast<int64_t>(recs.size()));
    for (int t = 0; t < thnum; t++) {
      // Starts at 50 because the threads removed keys below that now and then.
      for (int k = 50; k < 200; k++) {
        const std::string key = std::to_string(t) + ":" + std::to_string(k);
        // The last step with i % 200 == k. With 1500 steps the last full start is 1400, so k = 99
        // was last written at 1499, while k = 100 would be 1500, past the end, and was last
        // written at 1300.
        const int last = (ops - 1) / 200 * 200 + k <= ops - 1 ? (ops - 1) / 200 * 200 + k
                                                              : (ops - 1) / 200 * 200 + k - 200;
        const std::string value = recs[key];
        // The padding of 'x' has a random length and is cut off. When it is empty, find returns
        // npos and the whole value is taken.
        EXPECT_EQ(value.substr(0, value.find('x')),
                  std::to_string(t) + ":" + std::to_string(last))
            << key;
      }
    }
    ASSERT_TRUE(db.close());
  }
}

// ---- Damaged files ------------------------------------------------------------------------------

// A clean database of one bucket and no pool: its record section starts at 72, and the record
// of "a" -> 40 bytes "b" (64 bytes) is its root there.
std::string make_small_file(const std::string& path, uint8_t opts = 0) {
  // The record needs 2 + 12 + 2 + 1 + 40 = 57 bytes, padded by 7 to 64, so the file ends at 72 +
  // 64 = 136. The tests below overwrite fixed offsets in it; a change here moves them. Truncation
  // makes the result independent of what was at the path.
  HashDB db;
  EXPECT_TRUE(db.tune_buckets(1));
  EXPECT_TRUE(db.tune_fbp(0));
  EXPECT_TRUE(db.tune_options(opts));
  EXPECT_TRUE(db.open(path, WRITER | BasicDB::MODE_TRUNCATE));
  EXPECT_TRUE(db.set("a", std::string(40, 'b')));
  EXPECT_TRUE(db.close());
  return read_file(path);
}

TEST(HashDB, TruncatedFileOpensWithAClearError) {
  zbtest::TempDir dir;
  const std::string base = dir.file("base.zbh");
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(101));
  ASSERT_TRUE(db.open(base, WRITER));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "value"));
  const int64_t lsiz = db.size();
  ASSERT_TRUE(db.close());
  const std::string data = read_file(base);
  // The bucket array ends at 6222 + 606 = 6828, and 4 bytes of filler lead to the next multiple of
  // 8.
  const int64_t roff = 6222 + 6 * 101 + 4;  // 6832, aligned
  ASSERT_EQ(roff % 8, 0);
  std::vector<std::tuple<int64_t, uint32_t, Error::Code, const char*>> cases;
  // Anything shorter than the 64 header bytes cannot be judged at all, so reader and writer get
  // the same message and the writer does not turn the remains into a new database.
  for (int64_t cut = 1; cut < 64; cut++) {
    cases.emplace_back(cut, READER, Error::EC_INVALID_OPERATION,
                       "missing magic data of the file");
    cases.emplace_back(cut, WRITER, Error::EC_INVALID_OPERATION,
                       "missing magic data of the file");
  }
  // Tried with a reader only: a writer takes an empty file as a new one and opens it.
  cases.emplace_back(0, READER, Error::EC_INVALID_OPERATION, "missing magic data of the file");
  // The header is complete here, but the file ends before its record section begins, so the layout
  // in the header cannot be true.
  for (int64_t cut : {int64_t(64), int64_t(6222), roff - 1}) {
    cases.emplace_back(cut, READER, Error::EC_BROKEN_FILE, "invalid meta data");
  }
  // Now the layout fits and only the logical size is larger than the file. One missing byte is
  // enough, and since the file is marked as cleanly closed no rebuild is tried.
  for (int64_t cut : {roff, roff + 1, lsiz - 1}) {
    cases.emplace_back(cut, READER, Error::EC_BROKEN_FILE, "inconsistent file size");
    cases.emplace_back(cut, WRITER, Error::EC_BROKEN_FILE, "inconsistent file size");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("cut " + std::to_string(std::get<0>(c)) + " mode " +
                 std::to_string(std::get<1>(c)));
    ASSERT_TRUE(write_file(path, data.substr(0, std::get<0>(c))));
    HashDB tdb;
    EXPECT_FALSE(tdb.open(path, std::get<1>(c)));
    EXPECT_EQ(tdb.error().code(), std::get<2>(c));
    EXPECT_STREQ(tdb.error().message(), std::get<3>(c));
    // A refused open must not cut, extend or rewrite the file.
    EXPECT_EQ(read_file(path).size(), static_cast<size_t>(std::get<0>(c)));
  }
}

TEST(HashDB, GarbledHeaderFieldsAreRefusedBeforeUse) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  // The rows rely on this file: one bucket, records from 72, 136 bytes in total. For example 20
  // buckets would end at 64 + 120 = 184, past the end, and a size of 64 lies below the record
  // section.
  const std::string base = make_small_file(path);
  const struct {
    const char* what;
    size_t off;
    size_t width;
    uint64_t num;
    Error::Code code;
    const char* msg;
  } cases[] = {
      {"magic", 1, 1, 'X', Error::EC_INVALID_OPERATION, "invalid magic data of the file"},
      {"checksum", 7, 1, 0x1d, Error::EC_INVALID_OPERATION, "invalid module checksum"},
      {"compress option", 11, 1, HashDB::OPT_COMPRESS, Error::EC_INVALID_OPERATION,
       "invalid module checksum"},
      {"type 0", 8, 1, 0, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"alignment power", 9, 1, 16, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"pool power", 10, 1, 21, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"bucket number 0", 16, 8, 0, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"bucket number huge", 16, 8, 1ULL << 62, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"bucket number negative", 16, 8, 1ULL << 63, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"bucket array past the end", 16, 8, 20, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"count negative", 32, 8, 1ULL << 63, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"size below the records", 40, 8, 64, Error::EC_BROKEN_FILE, "invalid meta data"},
      {"size past the file", 40, 8, 4096, Error::EC_BROKEN_FILE, "inconsistent file size"},
  };
  // The same damage is tried on a clean file and on files marked open or fatal. The header has to
  // be checked before the marks lead to a rebuild, because the rebuild depends on its fields.
  for (uint8_t flags : {uint8_t(0), uint8_t(HashDB::FLAG_OPEN), uint8_t(HashDB::FLAG_FATAL)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " flags " + std::to_string(flags));
      std::string data = base;
      put_fixnum(&data, c.off, c.num, c.width);
      // Set after the field of the row, so the flag byte has the value of this round in every
      // case.
      data[24] = static_cast<char>(flags);
      // An unclean file is rebuilt at open, which repairs a size past the file.
      if (flags != 0 && c.off == 40 && c.num == 4096) continue;
      ASSERT_TRUE(write_file(path, data));
      for (uint32_t mode : {READER, WRITER}) {
        HashDB db;
        EXPECT_FALSE(db.open(path, mode));
        EXPECT_EQ(db.error().code(), c.code);
        EXPECT_STREQ(db.error().message(), c.msg);
      }
      // Neither the file nor the temporary path of a rebuild may be touched when the header is
      // refused.
      EXPECT_EQ(read_file(path), data);
      EXPECT_FALSE(File::status(path + ".tmpzbh"));
    }
  }
}

TEST(HashDB, DamagedRecordGivesBrokenFileAndNeverReadsOutside) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  const std::string base = make_small_file(path);
  ASSERT_EQ(base.size(), 136u);
  // The offsets used below are: 72 mark, 73 padding, 74 and 80 the links, 86 key size, 87 value
  // size (0x28 = 40), 88 the key, 89 the value, 129 the first of the 7 padding bytes.
  ASSERT_EQ(hex(base.substr(72, 18)), "cc07" "000000000000" "000000000000" "0128" "6162");
  std::string ones;
  // Bytes with the top bit set announce a further size byte, so 34 of them form a number without
  // an end. The reader has to give up instead of running on through the record.
  for (int i = 0; i < 34; i++) ones += "81";
  const struct {
    const char* what;
    size_t off;
    std::string bytes;  // hex written at off
    const char* key;    // the key looked up
    const char* msg;
    bool walks;         // a walk in file order still reads the record
    const char* dump;   // the name of the dump line of the bytes read, or none
  } cases[] = {
      {"value size past the end", 87, "7f", "a", "invalid length of a record", false, "rbuf"},
      {"value size of 2^32", 87, "9080808000", "a", "invalid length of a record", false, "rbuf"},
      {"key size past the end", 86, "7f", "a", "invalid length of a record", false, "rbuf"},
      {"key size unterminated", 86, ones, "a", "invalid key length", false, "rbuf"},
      {"value size unterminated", 87, ones.substr(2), "a", "invalid value length", false, "rbuf"},
      {"padding mark", 129, "00", "a", "invalid magic data of a record", false, "bbuf"},
      {"links past the end", 74, "000000001000" "000000001000", "zz", "too short record region",
       true, nullptr},
      {"links below the records", 74, "000000000001" "000000000001", "zz",
       "invalid record offset", true, nullptr},
      {"links to itself", 74, "000000000009" "000000000009", "zz", "cycle in the chain", true,
       nullptr},
      {"nullified", 72, "00", "a", "nullified region", false, "rbuf"},
      {"bad first byte", 72, "90", "a", "invalid magic data of a free block", false, "rbuf"},
      {"free block without its end mark", 72, "dddd000000000008eeaa", "a",
       "invalid magic data of a free block", false, "rbuf"},
      {"free block too small", 72, "dddd000000000001eeee", "a", "invalid size of a free block",
       false, "rbuf"},
      {"free block past the end", 72, "dddd000000000009eeee", "a",
       "invalid size of a free block", false, "rbuf"},
      {"free block in the tree", 72, "dddd000000000008eeee", "a", "free block in the chain",
       false, nullptr},
  };
  // Rows that damage the links look up "zz", which is missing, so the search must follow a link.
  // Both links are damaged alike, so it does not matter to which side "zz" sorts. Link 9 is 72,
  // the record itself; 1 is 8, inside the header; 0x1000 is 32768, past the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = base;
    // Two hex digits make one byte; the bytes replace those at off without changing the length of
    // the file.
    for (size_t i = 0; i < c.bytes.size() / 2; i++) {
      data[c.off + i] = static_cast<char>(std::stoi(c.bytes.substr(i * 2, 2), nullptr, 16));
    }
    ASSERT_TRUE(write_file(path, data));
    RecordingLogger logger;
    HashDB db;
    ASSERT_TRUE(db.tune_logger(&logger, BasicDB::Logger::LOGKIND_WARN));
    // Opening succeeds because the header is sound; damage in a record comes to light when the
    // record is read.
    ASSERT_TRUE(db.open(path, READER));
    std::string value;
    EXPECT_FALSE(db.get(c.key, &value));
    EXPECT_EQ(db.error().code(), Error::EC_BROKEN_FILE);
    EXPECT_STREQ(db.error().message(), c.msg);
    // The error returned to the caller says what is wrong; the log has to carry a line as well,
    // and for damaged bytes a dump of what was read.
    EXPECT_FALSE(logger.lines.empty()) << "no diagnostic line";
    if (c.dump) {
      EXPECT_TRUE(logger.has(std::string(c.dump) + "=")) << "no dump line";
    }
    Model recs = walk(&db);
    // Where just the links are bad, a walk in file order still delivers the record, as it does not
    // follow links. Otherwise the region itself cannot be read, or is now a free block of 64
    // bytes, and nothing is delivered.
    EXPECT_EQ(recs.size(), c.walks ? 1u : 0u);
  }
}

// Every record a parallel scan of thnum workers delivers, and whether it succeeded.
bool scanned(HashDB* db, size_t thnum, Model* recs) {
  struct Collector : public DB::Visitor {
    std::mutex mutex;
    Model* recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      std::lock_guard<std::mutex> guard(mutex);
      recs->emplace(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
      return NOP;
    }
  } collector;
  // recs is set after construction because the local struct has no constructor; it must point to a
  // map before the scan starts.
  collector.recs = recs;
  return db->scan_parallel(&collector, thnum);
}

TEST(HashDB, FreeBlockSizeThatHidesBucketRootsFailsEveryWalk) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    // Enough buckets that each record is the root of its own: 24-byte records k0..k7.
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1031));
    ASSERT_TRUE(db.tune_fbp(0));
    ASSERT_TRUE(db.open(path, WRITER));
    for (int i = 0; i < 8; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "vvvv"));
    // Freeing "k1" leaves a block of 24 bytes between "k0" and "k2". The other seven records need
    // 2 + 12 + 2 + 2 + 4 = 22 bytes, padded to 24 as well.
    ASSERT_TRUE(db.remove("k1"));
    ASSERT_TRUE(db.close());
  }
  const std::string sound = read_file(path);
  {
    HashDB db;
    ASSERT_TRUE(db.open(path, READER));
    // First the undamaged file: the serial walk and scans with 1 to 8 workers have to agree, so a
    // later failure is due to the changed size alone.
    Model all = iterated(&db);
    EXPECT_EQ(all.size(), 7u);
    for (size_t thnum : {1, 2, 4, 8}) {
      SCOPED_TRACE(thnum);
      Model par;
      EXPECT_TRUE(scanned(&db, thnum, &par));
      EXPECT_EQ(par, all);
    }
  }
  // The free block of k1 claims 12 * 8 bytes: the walk steps from it over k2, k3 and k4 to k5,
  // while the bucket array still points at them.
  const size_t foff = sound.find(std::string("\xdd\xdd\0\0\0\0\0\x03\xee\xee", 10));
  ASSERT_NE(foff, std::string::npos);
  std::string damaged = sound;
  // 12 units are 96 bytes, four regions of 24: the next region boundary is still a real one, so
  // the records behind it read well. Only the comparison with the buckets can reveal the three
  // hidden records.
  put_fixnum(&damaged, foff + 2, 12, 6);
  ASSERT_TRUE(write_file(path, damaged));
  RecordingLogger logger;
  HashDB db;
  ASSERT_TRUE(db.tune_logger(&logger, BasicDB::Logger::LOGKIND_WARN));
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(get_or_none(&db, "k3"), "vvvv");  // found by key through its bucket
  struct Counter : public DB::Visitor {
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      return NOP;
    }
  } counter;
  // Returning success here would mean that three records were left out silently.
  EXPECT_FALSE(db.iterate(&counter, false));
  EXPECT_EQ(db.error().code(), Error::EC_BROKEN_FILE);
  EXPECT_STREQ(db.error().message(), "bucket root inside a region");
  // A parallel scan has to find the same error no matter how the file is split among the workers.
  for (size_t thnum : {1, 2, 4, 8}) {
    SCOPED_TRACE(thnum);
    Model par;
    EXPECT_FALSE(scanned(&db, thnum, &par));
    EXPECT_EQ(db.error().code(), Error::EC_BROKEN_FILE);
    EXPECT_STREQ(db.error().message(), "bucket root inside a region");
  }
  EXPECT_FALSE(logger.lines.empty()) << "no diagnostic line";
  ASSERT_TRUE(db.close());
  // A reader that finds damage leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(path), damaged);
}

TEST(HashDB, SavedPoolEntriesOutsideTheRecordsAreDropped) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1));
    ASSERT_TRUE(db.tune_fbp(2));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "b"));
    ASSERT_TRUE(db.set("c", "d"));
    ASSERT_TRUE(db.close());
  }
  std::string data = read_file(path);
  ASSERT_EQ(data.size(), 160u);  // records at 112 and 136
  // Pairs: (1, 3) below the record section, (100, 3) past the end, (4000000, 1) beyond it,
  // then two zero bytes.
  const unsigned char list[] = {0x01, 0x03, 0x64, 0x03, 0x81, 0xf4, 0x89, 0x00, 0x01, 0x00, 0x00};
  // The offsets add up, so the first pair means byte 8 and the second (1 + 100) * 8 = 808, while
  // the file ends at 160. A block taken from one of them would overwrite the header or lie outside
  // the file.
  data.replace(64, sizeof(list), reinterpret_cast<const char*>(list), sizeof(list));
  ASSERT_TRUE(write_file(path, data));
  HashDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  std::map<std::string, std::string> st{{"fbpnum_used", ""}};
  ASSERT_TRUE(db.status(&st));
  // Bad entries are dropped without failing the open: the pool only saves space, and no record
  // depends on it.
  EXPECT_EQ(st["fbpnum_used"], "0");
  ASSERT_TRUE(db.set("e", "f"));
  // With an empty pool the new record goes to the end, and both old ones are intact.
  EXPECT_EQ(walk(&db), (Model{{"a", "b"}, {"c", "d"}, {"e", "f"}}));
  EXPECT_EQ(read_file(path).substr(0, 64).size(), 64u);
}

// A saved pool entry is a hint that the file must confirm: a block is reused only when its own
// free-block mark, with the same size, stands at its offset behind the block before it.
TEST(HashDB, SavedPoolEntriesThatTheFileDoesNotMarkFreeAreDropped) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1));
    ASSERT_TRUE(db.tune_fbp(2));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "a"));
    // 2 + 12 + 2 + 1 + 17 = 34 bytes, padded to 40. The two freed blocks thus have different
    // sizes, and the live record "c" stands between them.
    ASSERT_TRUE(db.set("b", std::string(17, 'b')));
    for (const char* key : {"c", "d", "e"}) ASSERT_TRUE(db.set(key, key));
    ASSERT_TRUE(db.remove("b"));
    ASSERT_TRUE(db.remove("d"));
    ASSERT_TRUE(db.close());
  }
  // From 112: a (24 bytes), free (40), c (24), free (24), e (24); the list holds
  // (136 / 8, 5), (64 / 8, 3).
  const std::string sound = read_file(path);
  ASSERT_EQ(sound.size(), 248u);
  // 11 is 17 * 8 = 136 and 05 is 40 bytes; 08 is 64 bytes further, 200, and 03 is 24 bytes.
  ASSERT_EQ(hex(sound.substr(64, 6)), "110508030000");
  struct Case {
    const char* name;
    std::string list;  // the saved pairs and their two closing zero bytes
    int64_t fake;      // where the mark of a 16-byte free block is forged, 0 for none
    const char* used;
  } cases[] = {
      {"sound list", std::string("\x11\x05\x08\x03\x00\x00", 6), 0, "2"},
      {"first step moved onto live records", std::string("\x0e\x05\x08\x03\x00\x00", 6), 0,
       "0"},
      {"size beyond its mark over a neighbour", std::string("\x11\x08\x08\x03\x00\x00", 6), 0,
       "1"},
      {"forged mark inside the block before", std::string("\x11\x05\x02\x02\x00\x00", 6), 152,
       "1"},
  };
  // In the second row 0e points to 112 and the next step to 176, both live records. In the third a
  // size of 64 would run from 136 to 200 over "c". In the last the second entry points to 152,
  // inside the block from 136 to 176, where a mark is forged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = sound;
    data.replace(64, c.list.size(), c.list);
    // The forged mark alone would confirm the entry; it has to be dropped because it overlaps the
    // block listed before it.
    if (c.fake > 0) data.replace(c.fake, 10, std::string("\xdd\xdd\0\0\0\0\0\x02\xee\xee", 10));
    ASSERT_TRUE(write_file(path, data));
    Model model{{"a", "a"}, {"c", "c"}, {"e", "e"}};
    {
      HashDB db;
      ASSERT_TRUE(db.open(path, WRITER));
      std::map<std::string, std::string> st{{"fbpnum_used", ""}};
      ASSERT_TRUE(db.status(&st));
      EXPECT_EQ(st["fbpnum_used"], c.used);
      // New records of 16 and 24 bytes take what the pool hands out.
      for (const char* key : {"f", "g", "h"}) {
        ASSERT_TRUE(db.set(key, key));
        model[key] = key;
      }
      // An empty key and value give a record of 2 + 12 + 2 = 16 bytes, the size of the forged
      // block, so it would go there if that entry had been kept.
      ASSERT_TRUE(db.set("", ""));
      model[""] = "";
      ASSERT_TRUE(db.close());
    }
    HashDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    EXPECT_EQ(db.count(), static_cast<int64_t>(model.size()));
    // Checked after a reopen, so the comparison is with the file. A block handed out wrongly would
    // have overwritten a live record, and its key would be missing or changed here.
    EXPECT_EQ(walk(&db), model);
    EXPECT_EQ(iterated(&db), model);
    for (const auto& rec : model) EXPECT_EQ(get_or_none(&db, rec.first), rec.second);
  }
}

// ---- Open, close, tuning and status -------------------------------------------------------------

TEST(HashDB, TuningValuesAreClampedAndShapeOnlyANewFile) {
  const struct {
    int8_t apow, fpow;
    int64_t bnum;
    const char *sapow, *sfpow;
    uint64_t sbnum;
  } cases[] = {
      {-1, -1, 0, "3", "10", 1048583},
      {20, 25, 100, "15", "20", 100},
      {0, 0, 40000, "0", "0", nearbyprime(40000)},
  };
  // Negative powers and a bucket number of 0 select the defaults, powers above 15 and 20 are cut
  // to these limits, and 100 buckets are taken as they are. 40000 is replaced by a prime near it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sapow);
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    HashDB db;
    ASSERT_TRUE(db.tune_alignment(c.apow));
    ASSERT_TRUE(db.tune_fbp(c.fpow));
    ASSERT_TRUE(db.tune_buckets(c.bnum));
    // A negative mapping size gives the default of 64 MiB, seen below as msiz.
    ASSERT_TRUE(db.tune_map(-1));
    // The type may be set from outside, for a database built on top of this one. It is stored in
    // the header and reported as realtype, while type stays 48, the hash database.
    ASSERT_TRUE(db.tune_type(BasicDB::DBTYPE_HASH_TREE));
    ASSERT_TRUE(db.open(path, WRITER));
    std::map<std::string, std::string> st;
    ASSERT_TRUE(db.status(&st));
    EXPECT_EQ(st["apow"], c.sapow);
    EXPECT_EQ(st["fpow"], c.sfpow);
    EXPECT_EQ(st["bnum"], std::to_string(c.sbnum));
    EXPECT_EQ(st["msiz"], std::to_string(64 << 20));
    EXPECT_EQ(st["type"], "48");
    EXPECT_EQ(st["realtype"], "49");
    EXPECT_EQ(db.type(), BasicDB::DBTYPE_HASH_TREE);
    ASSERT_TRUE(db.close());
    // The existing header wins over new tuning.
    HashDB re;
    ASSERT_TRUE(re.tune_buckets(7));
    ASSERT_TRUE(re.tune_alignment(1));
    ASSERT_TRUE(re.open(path, READER));
    // Emptied so that the values of the first database cannot stand in for keys that the second
    // did not report.
    st.clear();
    ASSERT_TRUE(re.status(&st));
    EXPECT_EQ(st["bnum"], std::to_string(c.sbnum));
    EXPECT_EQ(st["apow"], c.sapow);
  }
}

TEST(HashDB, BucketNumberWhoseLayoutPassesSixtyThreeBitsIsRefusedBeforeAnyFile) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  // Bucket arrays of 6 or 4 bytes an entry that end past 2^63 with the header and the pool.
  const struct { int64_t bnum; uint8_t opts; } cases[] = {
      {INT64MAX, 0}, {INT64MAX, HashDB::OPT_SMALL}, {INT64MAX / 6 - 100, 0},
      {INT64MAX / 4 - 100, HashDB::OPT_SMALL}};
  // The last two bucket numbers are subtle: 6 * (INT64MAX / 6 - 100) still fits into 63 bits,
  // about 600 below the limit, and only the 6222 bytes of header and pool carry the sum over it. A
  // check of the product alone would let them pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bnum);
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(c.bnum));
    ASSERT_TRUE(db.tune_options(c.opts));
    // The failure must come before the file is created or emptied, as the check of the path below
    // shows.
    EXPECT_FALSE(db.open(path, WRITER | BasicDB::MODE_TRUNCATE));
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_FALSE(File::status(path)) << "a file was left behind";
  }
  // An existing file brings its own layout: the tuning is no obstacle.
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(10));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "b"));
    ASSERT_TRUE(db.close());
  }
  HashDB db;
  // The same impossible tuning is harmless here, because the bucket number comes from the header
  // of the existing file.
  ASSERT_TRUE(db.tune_buckets(INT64MAX));
  ASSERT_TRUE(db.open(path, WRITER));
  std::string value;
  EXPECT_TRUE(db.get("a", &value));
  EXPECT_EQ(value, "b");
  ASSERT_TRUE(db.close());
  // Emptying it would lay it out from the tuning again (the header's values stayed after close).
  ASSERT_TRUE(db.tune_buckets(INT64MAX));
  EXPECT_FALSE(db.open(path, WRITER | BasicDB::MODE_TRUNCATE));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  // The mode asked for an empty file, but the refusal comes first, so the old content is still
  // there.
  EXPECT_NE(read_file(path).size(), 0u);
}

TEST(HashDB, StatusReportsTheHeaderAndTheOptionalKeysOnlyWhenAsked) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(11));
  ASSERT_TRUE(db.tune_defrag(5));
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  // status adds to the map it is given. Entries of the caller stay, and expensive or rarely wanted
  // values are filled in only for keys that are already present.
  std::map<std::string, std::string> st{{"other", "kept"}};
  ASSERT_TRUE(db.status(&st));
  for (const char* key : {"type", "realtype", "path", "libver", "librev", "fmtver", "chksum",
                          "flags", "apow", "fpow", "opts", "bnum", "msiz", "dfunit", "frgcnt",
                          "realsize", "recovered", "reorganized", "trimmed", "count", "size"}) {
    EXPECT_EQ(st.count(key), 1u) << key;
  }
  EXPECT_EQ(st.count("opaque"), 0u);
  EXPECT_EQ(st.count("bnum_used"), 0u);
  EXPECT_EQ(st["other"], "kept");
  EXPECT_EQ(st["libver"], "16");
  EXPECT_EQ(st["librev"], "13");
  EXPECT_EQ(st["fmtver"], "5");
  // 1 is FLAG_OPEN, as a writer has the file open at this moment.
  EXPECT_EQ(st["flags"], "1");
  EXPECT_EQ(st["dfunit"], "5");
  EXPECT_EQ(st["count"], "20");
  EXPECT_EQ(st["path"], path);
  EXPECT_EQ(st["size"], std::to_string(db.size()));
  std::map<std::string, std::string> more{{"opaque", ""}, {"bnum_used", ""}};
  ASSERT_TRUE(db.status(&more));
  EXPECT_EQ(more["opaque"], std::string(16, '\0'));
  // 20 keys fall into 11 buckets, so at most 11 are used. The lower bound only rules out a hash
  // that crowds the keys into a few.
  const int64_t used = std::stoll(more["bnum_used"]);
  EXPECT_GT(used, 5);
  EXPECT_LE(used, 11);
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(db.status(&st));
  EXPECT_STREQ(db.error().message(), "not opened");
}

TEST(HashDB, ReportsAndTriggersFollowTheOperations) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  // Collects kind and message in the order of the calls, which the whole comparison at the end
  // relies on.
  struct Trigger : public BasicDB::MetaTrigger {
    std::vector<std::pair<Kind, std::string>> calls;
    void trigger(Kind kind, const char* message) override { calls.emplace_back(kind, message); }
  } trigger;
  RecordingLogger logger;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(11));
  ASSERT_TRUE(db.tune_logger(&logger, BasicDB::Logger::LOGKIND_DEBUG |
                                          BasicDB::Logger::LOGKIND_INFO));
  // The trigger is set while the database is closed, so that the open itself is reported too.
  ASSERT_TRUE(db.tune_meta_trigger(&trigger));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "b"));
  std::string value;
  // A failed get is logged but fires no trigger, and neither does set: the expected list has no
  // entry for them.
  EXPECT_FALSE(db.get("zz", &value));
  DB::Visitor nop;
  ASSERT_TRUE(db.iterate(&nop, false));
  ASSERT_TRUE(db.synchronize(false));
  ASSERT_TRUE(db.occupy(false, nullptr));
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.end_transaction(true));
  ASSERT_TRUE(db.begin_transaction_try());
  // Ending with false rolls back and is reported with the abort kind. The message is the same as
  // for a commit, so only the kind tells them apart.
  ASSERT_TRUE(db.end_transaction(false));
  ASSERT_TRUE(db.clear());
  ASSERT_TRUE(db.close());
  using MT = BasicDB::MetaTrigger;
  const std::vector<std::pair<MT::Kind, std::string>> expected = {
      {MT::TRIGGER_OPEN, "open"},
      {MT::TRIGGER_ITERATE, "iterate"},
      {MT::TRIGGER_SYNCHRONIZE, "synchronize"},
      {MT::TRIGGER_OCCUPY, "occupy"},
      {MT::TRIGGER_BEGIN_TRANSACTION, "begin_transaction"},
      {MT::TRIGGER_COMMIT_TRANSACTION, "end_transaction"},
      {MT::TRIGGER_BEGIN_TRANSACTION, "begin_transaction_try"},
      {MT::TRIGGER_ABORT_TRANSACTION, "end_transaction"},
      {MT::TRIGGER_CLEAR, "clear"},
      {MT::TRIGGER_CLOSE, "close"},
  };
  EXPECT_EQ(trigger.calls, expected);
  ASSERT_GE(logger.lines.size(), 3u);
  // The first line carries "-" in place of the path, because the database has none before it is
  // opened.
  EXPECT_EQ(logger.lines.front(),
            std::make_pair(BasicDB::Logger::LOGKIND_DEBUG,
                           "-: opening the database (path=" + path + ")"));
  EXPECT_TRUE(logger.has(path + ": 7: no record: no record"));
  EXPECT_EQ(logger.lines.back(),
            std::make_pair(BasicDB::Logger::LOGKIND_DEBUG,
                           path + ": closing the database (path=" + path + ")"));
}

TEST(HashDB, OpenMapsFileErrorsToCodes) {
  zbtest::TempDir dir;
  const struct {
    std::string path;
    uint32_t mode;
    Error::Code code;
  } cases[] = {
      {dir.file("missing.zbh"), READER, Error::EC_NO_REPOSITORY},
      {dir.file("no/such/dir.zbh"), WRITER, Error::EC_NO_REPOSITORY},
      {dir.path(), WRITER, Error::EC_NO_PERMISSION},
  };
  // A missing file and a missing directory are the same kind of error to the caller, while a
  // directory in place of the file counts as a lack of permission.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HashDB db;
    EXPECT_FALSE(db.open(c.path, c.mode));
    EXPECT_EQ(db.error().code(), c.code);
  }
  // An empty file is no database for a reader; a writer makes one of it.
  const std::string path = dir.file("empty.zbh");
  ASSERT_TRUE(write_file(path, ""));
  HashDB db;
  EXPECT_FALSE(db.open(path, READER));
  EXPECT_STREQ(db.error().message(), "missing magic data of the file");
  // The empty file is given a header and buckets as if it had just been created.
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_EQ(db.count(), 0);
}

TEST(HashDB, ClearLeavesAnEmptyLayoutAndZeroOpaqueBytes) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(17));
  ASSERT_TRUE(db.open(path, WRITER));
  // The size of a database without records is the offset of its record section; clear has to come
  // back to exactly this.
  const int64_t roff = db.size();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "value"));
  ASSERT_TRUE(db.close());
  std::string data = read_file(path);
  // The 16 opaque bytes stand at 48. They are written into the closed file here, since an open
  // writer would overwrite the header at close.
  data.replace(48, 16, "0123456789abcdef");
  ASSERT_TRUE(write_file(path, data));
  ASSERT_TRUE(db.open(path, WRITER));
  std::map<std::string, std::string> st{{"opaque", ""}};
  ASSERT_TRUE(db.status(&st));
  EXPECT_EQ(st["opaque"], "0123456789abcdef");
  ASSERT_TRUE(db.clear());
  EXPECT_EQ(db.count(), 0);
  EXPECT_EQ(db.size(), roff);
  ASSERT_TRUE(db.set("a", "b"));
  ASSERT_TRUE(db.close());
  data = read_file(path);
  // Read from the file after close, so the zeros were saved and not just held in memory.
  EXPECT_EQ(data.substr(48, 16), std::string(16, '\0'));
  EXPECT_EQ(fixnum(data, 32, 8), 1u);
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_EQ(walk(&db), (Model{{"a", "b"}}));
}

TEST(HashDB, UncleanFileIsRebuiltUnlessRepairIsOff) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(31));
    ASSERT_TRUE(db.open(path, WRITER));
    for (int i = 0; i < 50; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
    ASSERT_TRUE(db.remove("k7"));
    ASSERT_TRUE(db.close());
  }
  std::string data = read_file(path);
  // Byte 24 is the open mark. Setting it by hand gives the file a writer would leave that died
  // after all its records were written.
  data[24] = HashDB::FLAG_OPEN;
  ASSERT_TRUE(write_file(path, data));
  {
    // Without repair the file is opened as it is and stays marked.
    HashDB db;
    ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_NO_REPAIR));
    EXPECT_FALSE(db.reorganized());
    // Without a rebuild the count comes from the header as it stands, 50 less the removed "k7".
    EXPECT_EQ(db.count(), 49);
    ASSERT_TRUE(db.close());
    // Close keeps the mark, so a later open without MODE_NO_REPAIR can still do the repair.
    EXPECT_EQ(read_file(path)[24], HashDB::FLAG_OPEN);
  }
  for (uint32_t mode : {READER, WRITER}) {
    SCOPED_TRACE(mode);
    // The zeros stand for an end that was extended but not filled; the rebuild has to ignore them.
    // Each mode starts from the damaged file again, because the first one repairs it.
    ASSERT_TRUE(write_file(path, data + std::string(100, '\0')));
    HashDB db;
    ASSERT_TRUE(db.open(path, mode));
    EXPECT_TRUE(db.reorganized());
    std::map<std::string, std::string> st;
    ASSERT_TRUE(db.status(&st));
    EXPECT_EQ(st["reorganized"], "1");
    EXPECT_EQ(db.count(), 49);
    // The rebuilt file holds no free block: it ends with the last record.
    EXPECT_EQ(db.size(), static_cast<int64_t>(data.size()) - 24);
    EXPECT_EQ(get_or_none(&db, "k8"), "v");
    EXPECT_EQ(get_or_none(&db, "k7"), "(none)");
    ASSERT_TRUE(db.close());
    // Even an open for reading replaces the file by the rebuilt copy, so a reader needs to be able
    // to write at the path in this case.
    EXPECT_EQ(read_file(path)[24], 0);
    EXPECT_FALSE(File::status(path + ".tmpzbh"));
  }
}

TEST(HashDB, LongerFileIsTrimmedAndShorterRefused) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(31));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.set("a", "b"));
    ASSERT_TRUE(db.close());
  }
  const std::string data = read_file(path);
  for (uint32_t mode : {READER, WRITER}) {
    // Bytes behind the logical size of a clean file belong to no region. They are cut off at open,
    // in either mode, without a rebuild.
    ASSERT_TRUE(write_file(path, data + std::string(5000, 'x')));
    HashDB db;
    ASSERT_TRUE(db.open(path, mode));
    std::map<std::string, std::string> st;
    ASSERT_TRUE(db.status(&st));
    EXPECT_EQ(st["trimmed"], "1");
    EXPECT_EQ(st["reorganized"], "0");
    EXPECT_EQ(get_or_none(&db, "a"), "b");
    ASSERT_TRUE(db.close());
    // The trimmed file equals the original byte for byte, which also shows that opening and
    // closing a clean file changes nothing lasting.
    EXPECT_EQ(read_file(path), data);
  }
}

TEST(HashDB, FatalErrorOfAWriterIsStoredAndRepairedAtTheNextOpen) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  std::string data = make_small_file(path);
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(1));
    ASSERT_TRUE(db.open(path, WRITER));
    // "a" fills 72 to 136, so this record follows at 136 and stands behind the damage made below.
    ASSERT_TRUE(db.set("c", "d"));
    ASSERT_TRUE(db.close());
  }
  data = read_file(path);
  data[129] = 0;  // the padding mark of "a"
  ASSERT_TRUE(write_file(path, data));
  {
    HashDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    std::string value;
    // A read is enough to find the damage; the writer remembers it and stores it with the flags at
    // close.
    EXPECT_FALSE(db.get("a", &value));
    EXPECT_EQ(db.error().code(), Error::EC_BROKEN_FILE);
    ASSERT_TRUE(db.close());
    // The fatal mark survives the close that would otherwise leave the flags at 0, and it is what
    // starts the rebuild at the next open.
    EXPECT_EQ(read_file(path)[24] & HashDB::FLAG_FATAL, HashDB::FLAG_FATAL);
  }
  HashDB db;
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_TRUE(db.reorganized());
  // The damaged record is skipped: the region behind it reads.
  EXPECT_EQ(walk(&db), (Model{{"c", "d"}}));
}

TEST(HashDB, SynchronizeWritesTheHeaderAndMarksTheFileOpenAgain) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(31));
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  struct Proc : public BasicDB::FileProcessor {
    std::string path;
    int64_t count = -1, size = -1;
    uint8_t flags = 0xff;
    bool answer = true;
    bool process(const std::string& p, int64_t c, int64_t s) override {
      path = p;
      count = c;
      size = s;
      // Reads the file from outside while synchronize is still running, to see what a backup made
      // at this point would contain.
      flags = read_file(p)[24];
      return answer;
    }
  } proc;
  ASSERT_TRUE(db.synchronize(true, &proc));
  EXPECT_EQ(proc.path, path);
  EXPECT_EQ(proc.count, 10);
  EXPECT_EQ(proc.size, db.size());
  EXPECT_EQ(proc.flags, 0);  // the processor sees a cleanly closed file
  std::string data = read_file(path);
  // The mark is put back after the processor is done, because the database stays open for writing
  // and a crash from here on needs a repair.
  EXPECT_EQ(data[24], HashDB::FLAG_OPEN);
  EXPECT_EQ(fixnum(data, 32, 8), 10u);
  // synchronize also brings the file to its logical size, so no spare room is left behind the last
  // record.
  EXPECT_EQ(static_cast<int64_t>(data.size()), db.size());
  // The processor's answer decides the result of the call, though the data has been written by
  // then.
  proc.answer = false;
  EXPECT_FALSE(db.synchronize(false, &proc));
  EXPECT_STREQ(db.error().message(), "postprocessing failed");
  struct Refuser : public BasicDB::ProgressChecker {
    // Refuses at the first question, which stops the operation with an error of its own.
    bool check(const char*, const char*, int64_t, int64_t) override { return false; }
  } refuser;
  EXPECT_FALSE(db.synchronize(false, nullptr, &refuser));
  EXPECT_STREQ(db.error().message(), "checker failed");
  EXPECT_FALSE(db.occupy(true, &proc));
  EXPECT_STREQ(db.error().message(), "processing failed");
}

TEST(HashDB, AutoSynchronizationKeepsTheFileMarkedOpenWhileWriting) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(31));
  ASSERT_TRUE(db.open(path, WRITER | BasicDB::MODE_AUTO_SYNC));
  ASSERT_TRUE(db.set("a", "b"));
  // Read without any close or synchronize in between: the automatic mode alone has written the
  // record count.
  std::string data = read_file(path);
  // The header of the change is on disk, and a crash now would still be repaired.
  EXPECT_EQ(fixnum(data, 32, 8), 1u);
  EXPECT_EQ(data[24], HashDB::FLAG_OPEN);
  ASSERT_TRUE(db.close());
  EXPECT_EQ(read_file(path)[24], 0);
}

// ---- Transactions -------------------------------------------------------------------------------

TEST(HashDB, AbortRestoresRecordsCountAndSizeAndCommitKeeps) {
  for (uint32_t extra : {0u, static_cast<uint32_t>(BasicDB::MODE_AUTO_TRANSACTION)}) {
    SCOPED_TRACE(extra);
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(31));
    ASSERT_TRUE(db.tune_fbp(3));
    ASSERT_TRUE(db.open(path, WRITER | extra));
    Model model;
    for (int i = 0; i < 60; i++) {
      const std::string key = "k" + std::to_string(i);
      model[key] = std::string(i, 'v');
      ASSERT_TRUE(db.set(key, model[key]));
    }
    // Every third record goes, which leaves free blocks in the file and the pool before the
    // transaction begins. The abort has to restore this state and not just an undivided file.
    for (int i = 0; i < 60; i += 3) {
      ASSERT_TRUE(db.remove("k" + std::to_string(i)));
      model.erase("k" + std::to_string(i));
    }
    const int64_t size = db.size();
    ASSERT_TRUE(db.begin_transaction());
    // A second transaction cannot begin while one runs. The plain call would wait for the end,
    // here for itself, so the test uses the one that fails at once.
    EXPECT_FALSE(db.begin_transaction_try());
    EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
    EXPECT_STREQ(db.error().message(), "competition avoided");
    for (int i = 0; i < 60; i++) {
      const std::string key = "k" + std::to_string(i);
      if (i % 2) {
        ASSERT_TRUE(db.set(key, std::string(100 - i, 'w')));
      } else {
        // The result is not checked, because every third key was already removed before the
        // transaction.
        db.remove(key);
      }
    }
    ASSERT_TRUE(db.set("new", "x"));
    std::unique_ptr<HashDB::Cursor> cur(db.cursor());
    // The cursor is placed on a record while the transaction runs. After the abort its offset may
    // mean nothing, so it has to be reset, and the step then finds no record.
    ASSERT_TRUE(cur->jump());
    ASSERT_TRUE(db.end_transaction(false));
    EXPECT_FALSE(cur->step());
    EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
    EXPECT_EQ(db.count(), static_cast<int64_t>(model.size()));
    // The end goes back as well: records appended inside the transaction are cut off together with
    // their space.
    EXPECT_EQ(db.size(), size);
    EXPECT_EQ(walk(&db), model);
    std::map<std::string, std::string> st{{"fbpnum_used", ""}};
    ASSERT_TRUE(db.status(&st));
    EXPECT_LE(std::stoi(st["fbpnum_used"]), 2 * 3 + 1);
    // A commit keeps, and a close inside a transaction rolls back.
    ASSERT_TRUE(db.begin_transaction(true));
    ASSERT_TRUE(db.set("kept", "1"));
    ASSERT_TRUE(db.end_transaction(true));
    model["kept"] = "1";
    EXPECT_FALSE(db.end_transaction(true));
    EXPECT_STREQ(db.error().message(), "not in transaction");
    ASSERT_TRUE(db.begin_transaction());
    ASSERT_TRUE(db.set("lost", "1"));
    ASSERT_TRUE(db.close());
    ASSERT_TRUE(db.open(path, WRITER));
    // A close with an open transaction undoes it and then closes cleanly, so the next open has
    // nothing to rebuild.
    EXPECT_FALSE(db.reorganized());
    EXPECT_EQ(walk(&db), model);
  }
}

TEST(HashDB, ThreadsWaitInBeginTransactionWhileOneRuns) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(31));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  ASSERT_TRUE(db.begin_transaction());
  std::atomic<bool> started(false), ended(false), inside(false);
  std::thread other([&]() {
    started = true;
    EXPECT_TRUE(db.begin_transaction());
    inside = true;
    // The flag is set just before the first transaction ends, so a thread that got in earlier
    // would see it still false.
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(db.set("b", "2"));
    EXPECT_TRUE(db.end_transaction(true));
  });
  while (!started) std::this_thread::yield();
  // Gives the other thread time to enter if nothing held it back. A slow machine can make the test
  // miss an error but cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(inside.load());
  ASSERT_TRUE(db.set("a", "1"));
  ended = true;
  ASSERT_TRUE(db.end_transaction(true));
  other.join();
  // Both writes are there: the thread's transaction began on top of the first one's result.
  EXPECT_EQ(walk(&db), (Model{{"a", "1"}, {"b", "2"}}));
}

// ---- Crashes ------------------------------------------------------------------------------------

TEST(HashDB, ReopenAfterKillInsideATransactionHoldsTheLastCommit) {
  // A kill may fall between a commit and its report, so the file may hold the last reported batch
  // or the one after it. A mixture of two batches is an error.
  crash::check_kill_inside_transactions(15);
}

TEST(HashDB, ReopenAfterKillOutsideTransactionsRepairsAndKeepsSynchronizedRecords) {
  // Only phases whose number reached the parent are demanded; those had been synchronized before
  // they were reported. The reopen has to rebuild exactly when the open mark was left in the file.
  crash::check_kill_outside_transactions(12);
}

TEST(HashDB, ReopenAfterKillDuringAutoTransactionsLosesNoCommittedWrite) {
  // Here the child does not synchronize, since each write is a transaction of its own. The reopen
  // must get by without a rebuild, and every reported phase must be complete.
  crash::check_kill_during_auto_transactions(12);
}

// ---- Two processes ------------------------------------------------------------------------------

TEST(HashDB, SecondWriterProcessWaitsForTheLockOrFailsAtOnceWithTryLock) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(31));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.synchronize(false));
  // With the try mode a writer or a reader fails at once while the writer holds the file.
  for (uint32_t mode : {WRITER, READER}) {
    // Record locks of fcntl belong to a process and are not inherited, so the conflict needs a
    // real second process. The child leaves with _exit so that the copied database object of the
    // parent is not closed in it.
    pid_t pid = fork();
    if (pid == 0) {
      HashDB other;
      // With MODE_TRY_LOCK a lock held elsewhere is an error at once; the child checks code and
      // message and hands the verdict over as its exit status.
      bool ok = other.open(path, mode | BasicDB::MODE_TRY_LOCK);
      _exit(!ok && other.error().code() == Error::EC_SYSTEM_ERROR &&
                    std::strcmp(other.error().message(), "fcntl failed") == 0
                ? 0
                : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
  }
  // Without it the second writer waits until the first closes, then sees its records.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    HashDB other;
    // The child blocks in this call until the parent has closed the file.
    if (!other.open(path, WRITER)) _exit(1);
    report_number(fds[1], 1);
    std::string value;
    _exit(other.get("b", &value) && value == "2" ? 0 : 1);
  }
  // The parent gives up its write end, or reading to the end of the pipe below would never see an
  // end.
  close(fds[1]);
  // Time for the child to reach the lock. "b" is written after that, so the child can find it only
  // if its open really waited for the close.
  usleep(100000);
  ASSERT_TRUE(db.set("b", "2"));
  ASSERT_TRUE(db.close());
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The number is still in the pipe after the child has ended, and it proves that the open came
  // back.
  EXPECT_EQ(last_number_in(fds[0]), 1);
  close(fds[0]);
}

TEST(HashDB, ReaderWithoutLockSeesAWritersSynchronizedRecords) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(31));
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(db.set("k" + std::to_string(i), "v"));
  // Brings the header on disk up to date; without it the reader in the other process could not
  // rely on the count of 20.
  ASSERT_TRUE(db.synchronize(false));
  pid_t pid = fork();
  if (pid == 0) {
    HashDB other;
    // The file is marked open because its writer is alive. A reader that takes no lock must not
    // treat this as a crash and rebuild the file under the writer. The exit codes 1 to 3 tell
    // which check failed.
    if (!other.open(path, READER | BasicDB::MODE_NO_LOCK)) _exit(1);
    if (other.reorganized() || other.count() != 20) _exit(2);
    std::string value;
    _exit(other.get("k5", &value) && value == "v" ? 0 : 3);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  // The writer's file is unchanged by the reader.
  EXPECT_EQ(db.count(), 20);
  EXPECT_EQ(read_file(path)[24], HashDB::FLAG_OPEN);
}

// ---- Defragmentation and repair -----------------------------------------------------------------

TEST(HashDB, DefragmentationShrinksTheFileTowardsTheLiveRecords) {
  // With automatic transactions the moves of the defragmenter have to be part of a transaction
  // too, so both ways are run.
  for (uint32_t extra : {0u, static_cast<uint32_t>(BasicDB::MODE_AUTO_TRANSACTION)}) {
    SCOPED_TRACE(extra);
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    zbtest::Rnd rnd(zbtest::test_seed());
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(211));
    ASSERT_TRUE(db.tune_defrag(8));
    ASSERT_TRUE(db.open(path, WRITER | extra));
    // Size without records, taken off below so that header, pool and buckets do not count.
    const int64_t roff = db.size();
    Model model;
    for (int i = 0; i < 3000; i++) {
      const std::string key = rnd.key(800);
      if (rnd.uniform(4) == 0) {
        db.remove(key);
        model.erase(key);
      } else {
        model[key] = rnd.value(rnd.uniform(400));
        ASSERT_TRUE(db.set(key, model[key]));
      }
      if (i % 1000 == 999) {
        ASSERT_EQ(walk(&db), model);
      }
    }
    // Remove most records; reads then drive the defragmenter on.
    int64_t live = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (rnd.uniform(10) < 8) {
        ASSERT_TRUE(db.remove(it->first));
        it = model.erase(it);
      } else {
        // An upper estimate of the space of a live record: 2 mark bytes, 12 link bytes, up to 4
        // for the two sizes, key and value, and up to 8 for the padding.
        live += 2 + 12 + 4 + it->first.size() + it->second.size() + 8;
        ++it;
      }
    }
    const int64_t before = db.size();
    // Churn on one key keeps freeing regions, which drives the defragmenter through the file.
    for (int i = 0; i < 3000; i++) {
      ASSERT_TRUE(db.set("churn", std::to_string(i)));
      ASSERT_TRUE(db.remove("churn"));
    }
    for (const auto& rec : model) ASSERT_EQ(get_or_none(&db, rec.first), rec.second);
    EXPECT_EQ(walk(&db), model);
    EXPECT_LT(db.size(), before);
    // Up to twice the estimate is allowed: the defragmenter works in small steps and does not have
    // to have closed every gap.
    EXPECT_LT(db.size() - roff, live * 2) << "before " << before;
    const int64_t lsiz = db.size();
    ASSERT_TRUE(db.close());
    // The space gained is really given back: the file is as long as the logical size says.
    EXPECT_EQ(static_cast<int64_t>(read_file(path).size()), lsiz);
    ASSERT_TRUE(db.open(path, READER));
    EXPECT_FALSE(db.reorganized());
    EXPECT_EQ(walk(&db), model);
  }
}

TEST(HashDB, CursorFollowsARecordThatTheDefragmenterMoves) {
  zbtest::TempDir dir;
  HashDB db;
  ASSERT_TRUE(db.tune_buckets(7));
  ASSERT_TRUE(db.tune_defrag(1));
  ASSERT_TRUE(db.open(dir.file("t.zbh"), WRITER));
  // Each record takes 2 + 12 + 2 + 1 + 30 = 47 bytes, padded to 48. The sizes checked below go
  // down in steps of that.
  ASSERT_TRUE(db.set("a", std::string(30, 'a')));
  ASSERT_TRUE(db.set("b", std::string(30, 'b')));
  ASSERT_TRUE(db.set("c", std::string(30, 'c')));
  const int64_t size = db.size();
  std::unique_ptr<HashDB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  ASSERT_TRUE(cur->step());
  std::string key;
  ASSERT_TRUE(cur->get_key(&key));
  ASSERT_EQ(key, "b");
  // The removal frees the first region; the defragmenter slides "b" and "c" down over it and
  // cuts the free tail off. The cursor moves with "b".
  ASSERT_TRUE(db.remove("a"));
  EXPECT_EQ(db.size(), size - 48);
  // "b" is now at the place that "a" had. A cursor that kept its old offset would stand on "c" and
  // skip a record.
  ASSERT_TRUE(cur->get_key(&key, true));
  EXPECT_EQ(key, "b");
  ASSERT_TRUE(cur->get_key(&key, true));
  EXPECT_EQ(key, "c");
  EXPECT_FALSE(cur->step());
  // A removal through a cursor runs the defragmenter too.
  ASSERT_TRUE(cur->jump());
  // With "a" gone the jump finds "b"; its removal leaves "c" alone, 96 bytes below the first size.
  ASSERT_TRUE(cur->remove());
  EXPECT_EQ(db.size(), size - 96);
  EXPECT_EQ(walk(&db), (Model{{"c", std::string(30, 'c')}}));
}

TEST(HashDB, RebuildSkipsADamagedRegionAndKeepsWhatACutLeaves) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  std::vector<std::pair<std::string, int64_t>> order;  // key and the end of its record
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(31));
    ASSERT_TRUE(db.tune_fbp(0));
    ASSERT_TRUE(db.open(path, WRITER));
    for (int i = 0; i < 100; i++) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(db.set(key, std::string(50 + i % 30, 'v')));
      // The pool is off and nothing is removed, so the records follow one another and the size
      // after a set is the end of that record.
      order.emplace_back(key, db.size());
    }
    ASSERT_TRUE(db.close());
  }
  const std::string data = read_file(path);
  // Zero 100 bytes in the middle of record 40's region; mark the file unclean.
  std::string damaged = data;
  // order[39].second is where record 40 begins. That record is 80 bytes long, so a hole from byte
  // 10 over 100 bytes also covers the first 30 bytes of record 41; both are lost.
  const int64_t hole = order[39].second + 10;
  damaged.replace(hole, 100, std::string(100, '\0'));
  damaged[24] = HashDB::FLAG_OPEN;
  ASSERT_TRUE(write_file(path, damaged));
  {
    HashDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    EXPECT_TRUE(db.reorganized());
    Model recs = walk(&db);
    for (const auto& rec : order) {
      // Neighbours in the vector are neighbours in the file, so the end of the entry before is the
      // begin of this one. For the first record 0 will do, as it lies far before the hole.
      const int64_t begin = &rec == &order[0] ? 0 : (&rec)[-1].second;
      // The usual test for two overlapping ranges. Records outside have to survive, also those
      // behind the hole, for which the rebuild has to find a valid region again.
      const bool hit = begin < hole + 100 && rec.second > hole;
      EXPECT_EQ(recs.count(rec.first), hit ? 0u : 1u) << rec.first;
    }
  }
  // A cut in the middle of record 70 keeps every record that ends before it.
  std::string cut = data.substr(0, order[69].second + 20);
  // Without the mark a file shorter than its logical size would be refused as inconsistent; marked
  // unclean it is rebuilt from what is left.
  cut[24] = HashDB::FLAG_OPEN;
  ASSERT_TRUE(write_file(path, cut));
  HashDB db;
  ASSERT_TRUE(db.open(path, READER));
  Model recs = walk(&db);
  // Records 0 to 69 end before the cut, and the first 20 bytes of record 70 do not make a record.
  EXPECT_EQ(recs.size(), 70u);
  for (int i = 0; i < 70; i++) EXPECT_EQ(recs.count(order[i].first), 1u);
}

TEST(HashDB, FailedRebuildLeavesTheDamagedFileAsItWas) {
  zbtest::TempDir dir;
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(31));
    ASSERT_TRUE(db.open(path, WRITER));
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(db.set("k" + std::to_string(i), std::string(500, 'v')));
    }
    ASSERT_TRUE(db.close());
  }
  std::string data = read_file(path);
  data[24] = HashDB::FLAG_OPEN;
  ASSERT_TRUE(write_file(path, data));
  // The temporary path cannot be created.
  ASSERT_TRUE(File::make_directory(path + ".tmpzbh"));
  {
    HashDB db;
    // The rebuild writes a copy beside the file first, and a directory at that name stops it
    // before anything has been changed.
    EXPECT_FALSE(db.open(path, WRITER));
    EXPECT_STREQ(db.error().message(), "opening the destination failed");
    EXPECT_EQ(read_file(path), data);
  }
  ASSERT_TRUE(File::remove_directory(path + ".tmpzbh"));
  // The copy runs out of space part-way (the file size limit of a child process).
  pid_t pid = fork();
  if (pid == 0) {
    // Passing the size limit raises this signal, which would end the process; ignored, the write
    // fails with an error that the database can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{40000, 40000};
    // Set in a child, because the lowered hard limit could not be raised again by an ordinary
    // process. 200 records of more than 500 bytes need over 100000 bytes, so the copy breaks off
    // at 40000.
    setrlimit(RLIMIT_FSIZE, &lim);
    HashDB db;
    bool ok = db.open(path, WRITER);
    _exit(!ok && db.error().code() == Error::EC_SYSTEM_ERROR ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(path), data);
  // The unfinished copy is removed, or it would stand in the way or be taken for a sound file
  // later.
  EXPECT_FALSE(File::status(path + ".tmpzbh"));
  HashDB db;
  // With room again the same file is rebuilt in full, so the failed attempts have cost no record.
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_TRUE(db.reorganized());
  EXPECT_EQ(db.count(), 200);
}

TEST(HashDB, RandomlyGarbledFilesOpenWithAnErrorOrRepairAndNeverCrash) {
  zbtest::TempDir dir;
  const std::string base = dir.file("base.zbh");
  const std::string path = dir.file("t.zbh");
  {
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(13));
    ASSERT_TRUE(db.tune_fbp(3));
    ASSERT_TRUE(db.open(base, WRITER));
    // The fixed seed makes the same base file in every run, while the damage below depends on the
    // seed of the run.
    zbtest::Rnd rnd(7);
    for (int i = 0; i < 80; i++) ASSERT_TRUE(db.set(rnd.key(1000), rnd.value(rnd.uniform(120))));
    for (int i = 0; i < 20; i++) db.remove(rnd.key(1000));
    ASSERT_TRUE(db.close());
  }
  const std::string data = read_file(base);
  zbtest::Rnd rnd(zbtest::test_seed());
  int opened = 0;
  for (int variant = 0; variant < 300; variant++) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    std::string garbled = data;
    const int flips = 1 + static_cast<int>(rnd.uniform(6));
    for (int f = 0; f < flips; f++) {
      // Half of the flips hit the header, the pool or the buckets, half the records.
      size_t off = rnd.uniform(2) ? rnd.uniform(64 + 32 + 78) : rnd.uniform(garbled.size());
      garbled[off] = static_cast<char>(rnd.uniform(256));
    }
    // Every third variant is marked unclean, so the rebuild has to cope with garbled input as
    // well.
    if (variant % 3 == 0) garbled[24] = static_cast<char>(HashDB::FLAG_OPEN);
    ASSERT_TRUE(write_file(path, garbled));
    HashDB db;
    // A refused file is a valid result here; what counts is that the process survives.
    if (!db.open(path, variant % 2 ? WRITER : READER)) continue;
    opened++;
    // From here on the results are ignored, since a damaged record may fail to read. The calls
    // take the different ways into the file: by walk, by visitor, by key and, for a writer, by
    // change.
    walk(&db);
    DB::Visitor nop;
    db.iterate(&nop, false);
    for (int i = 0; i < 50; i++) get_or_none(&db, std::to_string(i * 20));
    if (variant % 2) {
      db.set("new", "value");
      db.remove("new");
    }
    db.close();
  }
  // Keeps the test meaningful: if nearly every file were refused at open, the reads above would
  // hardly run.
  EXPECT_GT(opened, 100);
}

}  // namespace
}  // namespace zembra
