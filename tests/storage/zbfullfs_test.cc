// zbfullfs_test.cc: the file engines on a file system that really runs full (a small tmpfs):
// every write that finds no room fails with a system error instead of killing the process, the
// records acknowledged before stay through close and reopen, and a reopen while the file
// system is still full opens or fails with an error.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "zbdirdb.h"
#include "zbhashdb.h"
#include "zbtest.h"
#include "zbtextdb.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;

// Every value stored, whatever the key (the text engine keys its lines by offset).
std::multiset<std::string> values_of(BasicDB* db) {
  struct Collector : public DB::Visitor {
    std::multiset<std::string> values;
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t*) override {
      values.emplace(vbuf, vsiz);
      return NOP;
    }
  } collector;
  EXPECT_TRUE(db->iterate(&collector, false)) << db->error().message();
  return collector.values;
}

TEST(FullFileSystem, EnginesFailTheWriteAndKeepTheRecordsWrittenBefore) {
  const int64_t fssiz = 4 << 20;
  const struct {
    const char* what;
    std::function<BasicDB*()> make;
    int fill_at;  // sets before the file system is filled: -1 runs it full with records only, 0
                  // fills it before the database is opened
  } engines[] = {
      {"hash, 1000 buckets",
       [] {
         HashDB* db = new HashDB;
         db->tune_buckets(1000);
         return db;
       },
       -1},
      {"hash, 1000 buckets, full after 20 records",
       [] {
         HashDB* db = new HashDB;
         db->tune_buckets(1000);
         return db;
       },
       20},
      {"hash, default buckets on an empty file system", [] { return new HashDB; }, -1},
      {"hash, opened on a full file system",
       [] {
         HashDB* db = new HashDB;
         db->tune_buckets(1000);
         return db;
       },
       0},
      {"hash, small offsets and linear chains",
       [] {
         HashDB* db = new HashDB;
         db->tune_buckets(100);
         db->tune_options(HashDB::OPT_SMALL | HashDB::OPT_LINEAR);
         return db;
       },
       -1},
      {"directory", [] { return new DirDB; }, -1},
      {"directory, full after 20 records", [] { return new DirDB; }, 20},
      {"text", [] { return new TextDB; }, -1},
      {"text, full after 20 records", [] { return new TextDB; }, 20},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.what);
    zbtest::SmallFS fs(fssiz);
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    const std::string path = fs.file("db");
    std::multiset<std::string> acked;
    {
      std::unique_ptr<BasicDB> db(e.make());
      if (e.fill_at == 0) {
        ASSERT_TRUE(fs.fill());
      }
      if (db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) {
        // Sets until the file system refuses one; then a few more, which must fail the same
        // way or succeed in space freed by the engine itself.
        int failures = 0;
        for (int i = 0; failures < 5 && i < 100000; i++) {
          const std::string value = "v" + std::to_string(i) + "-" + std::string(1000, 'x');
          if (db->set("k" + std::to_string(i), value)) {
            acked.insert(value);
          } else {
            EXPECT_EQ(db->error().code(), Error::EC_SYSTEM_ERROR) << db->error().message();
            failures++;
          }
          if (i + 1 == e.fill_at) {
            ASSERT_TRUE(fs.fill());
          }
        }
        EXPECT_EQ(failures, 5);
        EXPECT_GE(acked.size(), e.fill_at > 0 ? static_cast<size_t>(e.fill_at) : 1u);
        db->close();  // may fail on the full file system; it must not crash
      } else {
        EXPECT_EQ(db->error().code(), Error::EC_SYSTEM_ERROR) << db->error().message();
      }
    }
    // Still full: the reopen opens or fails with an error, and what it reads is no more than
    // was written.
    {
      std::unique_ptr<BasicDB> db(e.make());
      if (db->open(path, BasicDB::MODE_WRITER)) {
        for (const auto& value : values_of(db.get())) EXPECT_EQ(acked.count(value), 1u);
        db->close();
      } else {
        EXPECT_NE(db->error().code(), Error::EC_SUCCESS);
      }
    }
    // With room again every acknowledged record is there. A database that never stored a
    // record may still not fit (the default bucket array is larger than the file system).
    fs.unfill();
    ASSERT_TRUE(fs.resize(2 * fssiz));  // room for the rebuilt copy of a damaged file too
    std::unique_ptr<BasicDB> db(e.make());
    const bool opened = db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE);
    if (!opened) {
      EXPECT_TRUE(acked.empty()) << db->error().message();
      EXPECT_EQ(db->error().code(), Error::EC_SYSTEM_ERROR);
      continue;
    }
    std::multiset<std::string> found = values_of(db.get());
    for (const auto& value : acked) {
      EXPECT_EQ(found.count(value), 1u) << "lost " << value.substr(0, 8);
    }
    EXPECT_TRUE(db->set("after", "the file system has room again"));
    EXPECT_TRUE(db->close()) << db->error().message();
  }
}

}  // namespace
}  // namespace zembra
