// zbplantdb_rebuild_test.cc: the B+ tree after an unclean end: the recount after a rolled-back
// base transaction, the rebuild after a repaired base or a missing leaf, and forked writers
// killed inside and outside tree transactions.
#include "zbplantdb.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zbcompare.h"
#include "zbplantdb_check.h"
#include "zbplantdb_crash.h"
#include "zbtest.h"

namespace {

using namespace zbtreecheck;

// Keeps every report line of the kinds asked for.
class Lines : public BasicDB::Logger {
 public:
  void log(const char*, int32_t, const char*, Kind kind, const char* message) override {
    if (kind == LOGKIND_WARN) warns.push_back(message);
  }
  bool has(const std::string& text) const {
    for (const auto& line : warns) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> warns;
};

// Orders keys by length, then lexically: an order no built-in comparator gives.
class LengthComparator : public zembra::Comparator {
 public:
  int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) override {
    if (aksiz != bksiz) return aksiz < bksiz ? -1 : 1;
    return std::memcmp(akbuf, bkbuf, aksiz);
  }
};

template <class TREE>
void fill(TREE* db, int n, Model* model) {
  for (int i = 0; i < n; i++) {
    const std::string key = key_of(i);
    (*model)[key] = std::string(i % 37, 'r');
    ASSERT_TRUE(db->set(key, (*model)[key]));
  }
}

// Leaves the base as a writer killed outside a transaction leaves it: the hash file marked
// open, the directory's marker empty.
void mark_unclean(const std::string& path, bool hash) {
  if (hash) {
    std::string data = zbtest::read_file(path);
    ASSERT_GT(data.size(), 24u);
    data[24] |= zembra::HashDB::FLAG_OPEN;
    ASSERT_TRUE(zbtest::write_file(path, data));
  } else {
    ASSERT_TRUE(zbtest::write_file(path + "/__ZBDIR__", ""));
  }
}

// Opens the tree in a child that starts a transaction, saves nodes into it and ends without
// closing: the next open rolls the base back. A hash file opened with auto-transaction is not
// marked open, so that its next open recounts instead of rebuilding; a directory is always
// recounted by its base, which the tree answers with a rebuild.
template <class TREE>
void leave_an_open_transaction(const std::string& path, int extra) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto* db = new TREE;  // never deleted: deleting would close it
    if (!db->open(path, WRITER | BasicDB::MODE_AUTO_TRANSACTION) || !db->begin_transaction())
      _exit(2);
    for (int i = 0; i < extra; i++) {
      if (!db->set("extra" + std::to_string(i), "x")) _exit(3);
    }
    if (!db->synchronize()) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

template <class TREE>
class PlantRebuildTest : public ::testing::Test {
 protected:
  static bool hash() { return std::is_same<TREE, HashTree>::value; }
  zbtest::TempDir dir_;
  std::string path_ = tree_path<TREE>(dir_);
};

using FileTreeTypes = ::testing::Types<HashTree, DirTree>;
TYPED_TEST_SUITE(PlantRebuildTest, FileTreeTypes);

TYPED_TEST(PlantRebuildTest, RolledBackTransactionIsRecounted) {
  Model model;
  {
    TypeParam db;
    ASSERT_TRUE(db.tune_page(256));
    ASSERT_TRUE(db.open(this->path_, WRITER));
    fill(&db, 300, &model);
    ASSERT_TRUE(db.close());
  }
  leave_an_open_transaction<TypeParam>(this->path_, 500);
  Lines lines;
  TypeParam db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_WARN));
  ASSERT_TRUE(db.open(this->path_, WRITER)) << db.error().message();
  if (this->hash()) {
    EXPECT_TRUE(lines.has("recalculated the record count from 300 to 300"));
    EXPECT_FALSE(lines.has("reorganizing the database"));
    EXPECT_EQ(status_number(&db, "psiz"), 256);  // no rebuild: the stored tuning stays
  } else {
    EXPECT_TRUE(lines.has("reorganizing the database"));
  }
  EXPECT_EQ(checked_records(&db), model);
  ASSERT_TRUE(db.close());
  // A reader recounts too, without writing to the store as a reader.
  leave_an_open_transaction<TypeParam>(this->path_, 10);
  ASSERT_TRUE(db.open(this->path_, BasicDB::MODE_READER)) << db.error().message();
  EXPECT_EQ(checked_records(&db), model);
  EXPECT_FALSE(db.set("a", "b"));
  expect_error(&db, Error::EC_NO_PERMISSION, "permission denied");
}

TYPED_TEST(PlantRebuildTest, MissingLeafFoundByTheRecountIsRebuiltAround) {
  Model model;
  {
    TypeParam db;
    ASSERT_TRUE(db.tune_page(256));
    ASSERT_TRUE(db.open(this->path_, WRITER));
    fill(&db, 300, &model);
    ASSERT_GT(status_number(&db, "lcnt"), 6);
    ASSERT_TRUE(db.close());
  }
  // Leaf 1 holds the smallest keys; it is referenced by leaf 2 and then goes missing.
  {
    using Base = typename std::conditional<std::is_same<TypeParam, HashTree>::value,
                                           zembra::HashDB, zembra::DirDB>::type;
    Base base;
    ASSERT_TRUE(base.open(this->path_, BasicDB::MODE_WRITER));
    std::string value;
    ASSERT_TRUE(base.get("L1", &value));
    ASSERT_TRUE(base.remove("L1"));
    ASSERT_TRUE(base.close());
  }
  leave_an_open_transaction<TypeParam>(this->path_, 0);
  Lines lines;
  TypeParam db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_WARN));
  ASSERT_TRUE(db.open(this->path_, WRITER)) << db.error().message();
  if (this->hash()) {
    EXPECT_TRUE(lines.has("detected missing leaf: 1"));
  }
  EXPECT_TRUE(lines.has("reorganizing the database"));
  Model recs = checked_records(&db);
  EXPECT_GT(recs.size(), 200u);
  EXPECT_LT(recs.size(), model.size());
  for (const auto& rec : recs) EXPECT_EQ(model[rec.first], rec.second);
  EXPECT_EQ(status_number(&db, "psiz"), 8192);  // the rebuilt tree has the default tuning
  EXPECT_EQ(status_number(&db, "bnum"), 65536);
  ASSERT_TRUE(db.close());
  EXPECT_TRUE(zbtreecrash::no_temporary_left(this->dir_.path()));
  ASSERT_TRUE(db.open(this->path_, BasicDB::MODE_READER));
  EXPECT_EQ(checked_records(&db), recs);
}

TYPED_TEST(PlantRebuildTest, RepairedBaseIsRebuiltIntoAFreshTree) {
  Model model;
  {
    TypeParam db;
    ASSERT_TRUE(db.tune_page(300));
    ASSERT_TRUE(db.tune_buckets(1000));
    ASSERT_TRUE(db.open(this->path_, WRITER));
    fill(&db, 400, &model);
    for (int i = 0; i < 400; i += 3) {
      ASSERT_TRUE(db.remove(key_of(i)));
      model.erase(key_of(i));
    }
    ASSERT_TRUE(db.close());
  }
  mark_unclean(this->path_, this->hash());
  Lines lines;
  TypeParam db;
  ASSERT_TRUE(db.tune_logger(&lines, BasicDB::Logger::LOGKIND_WARN));
  ASSERT_TRUE(db.open(this->path_, WRITER)) << db.error().message();
  EXPECT_TRUE(lines.has("reorganizing the database"));
  EXPECT_EQ(checked_records(&db), model);
  EXPECT_EQ(status_number(&db, "psiz"), 8192);
  EXPECT_EQ(status_number(&db, "bnum"), 65536);
  EXPECT_TRUE(zbtreecrash::no_temporary_left(this->dir_.path()));
  ASSERT_TRUE(db.set("after", "1"));
  ASSERT_TRUE(db.close());
  ASSERT_TRUE(db.open(this->path_, BasicDB::MODE_READER));
  model["after"] = "1";
  EXPECT_EQ(checked_records(&db), model);
}

// A tree of a custom order rebuilt without its comparator would be reordered lexically: the
// open fails as a clean open does, and succeeds with the comparator given.
TYPED_TEST(PlantRebuildTest, RebuildWithoutTheCustomComparatorFailsTheOpen) {
  LengthComparator comp;
  std::vector<std::string> keys;
  {
    TypeParam db;
    ASSERT_TRUE(db.tune_comparator(&comp));
    ASSERT_TRUE(db.tune_page(256));
    ASSERT_TRUE(db.open(this->path_, WRITER));
    for (int i = 0; i < 200; i++) ASSERT_TRUE(db.set(std::string(1 + i % 9, 'a' + i % 26), "v"));
    std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
    ASSERT_TRUE(cur->jump());
    std::string key;
    while (cur->get_key(&key, true)) keys.push_back(key);
    ASSERT_TRUE(db.close());
  }
  mark_unclean(this->path_, this->hash());
  {
    TypeParam db;
    EXPECT_FALSE(db.open(this->path_, WRITER));
    expect_error(&db, Error::EC_INVALID_OPERATION, "the custom comparator is not given");
  }
  EXPECT_TRUE(zbtreecrash::no_temporary_left(this->dir_.path()));
  mark_unclean(this->path_, this->hash());
  TypeParam db;
  ASSERT_TRUE(db.tune_comparator(&comp));
  ASSERT_TRUE(db.open(this->path_, WRITER)) << db.error().message();
  std::vector<std::string> again;
  std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
  ASSERT_TRUE(cur->jump());
  std::string key;
  while (cur->get_key(&key, true)) again.push_back(key);
  EXPECT_EQ(again, keys);
  EXPECT_EQ(db.count(), static_cast<int64_t>(keys.size()));
}

// The recount's signal for a rebuild is never stored: when the rebuild fails, the next open
// does not report it as the record count.
TYPED_TEST(PlantRebuildTest, FailedRebuildLeavesNoSignalCountBehind) {
  Model model;
  {
    TypeParam db;
    ASSERT_TRUE(db.tune_page(256));
    ASSERT_TRUE(db.open(this->path_, WRITER));
    fill(&db, 200, &model);
    ASSERT_TRUE(db.close());
  }
  {
    using Base = typename std::conditional<std::is_same<TypeParam, HashTree>::value,
                                           zembra::HashDB, zembra::DirDB>::type;
    Base base;
    ASSERT_TRUE(base.open(this->path_, BasicDB::MODE_WRITER));
    ASSERT_TRUE(base.remove("L1"));
    ASSERT_TRUE(base.close());
  }
  leave_an_open_transaction<TypeParam>(this->path_, 0);
  // The rebuild's destination cannot be opened: a directory where the hash file would go, a
  // plain file where the directory would go.
  const std::string dest = this->path_ + ".tmpzbt";
  if (this->hash()) {
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  } else {
    ASSERT_TRUE(zbtest::write_file(dest, "blocker"));
  }
  {
    TypeParam db;
    EXPECT_FALSE(db.open(this->path_, WRITER));
    EXPECT_STREQ(db.error().message(), "opening the destination failed");
  }
  if (this->hash()) {
    rmdir(dest.c_str());
  } else {
    std::remove(dest.c_str());
  }
  TypeParam db;
  if (db.open(this->path_, WRITER)) {
    EXPECT_GE(db.count(), 0);
    EXPECT_LT(db.count(), 1000);
  }
}

TEST(PlantCrash, HashTreeKilledInsideTransactionsReopensAtTheLastCommit) {
  zbtreecrash::check_kill_inside_transactions<HashTree>(150, "t.zbt");
}

TEST(PlantCrash, DirTreeKilledInsideTransactionsReopensAtTheLastCommit) {
  zbtreecrash::check_kill_inside_transactions<DirTree>(100, "t.zbd");
}

TEST(PlantCrash, HashTreeKilledOutsideTransactionsKeepsSynchronizedRecords) {
  zbtreecrash::check_kill_outside_transactions<HashTree>(60, "t.zbt");
}

TEST(PlantCrash, DirTreeKilledOutsideTransactionsKeepsSynchronizedRecords) {
  zbtreecrash::check_kill_outside_transactions<DirTree>(60, "t.zbd");
}

}  // namespace
