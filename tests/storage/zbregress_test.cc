// zbregress_test.cc: the smallest inputs that the fuzz targets found to break a storage engine,
// each kept as a fixture beside the behaviour it now shows.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zbdirdb.h"
#include "zbfile.h"
#include "zbtest.h"

namespace zembra {
namespace {

using Model = std::map<std::string, std::string>;

Model dir_records(DirDB* db) {
  struct Collector : public DB::Visitor {
    Model recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      recs[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
      return NOP;
    }
  } collector;
  EXPECT_TRUE(db->iterate(&collector, false)) << db->error().message();
  return collector.recs;
}

// Opens a database whose transaction directory holds one entry, three times (writer, reader,
// writer): each open finds the records and leaves no transaction directory.
void open_with_leftover_entry(const char* name, const char* body) {
  zbtest::TempDir tmp;
  const std::string path = tmp.file("d");
  Model model = {{"a", "1"}, {"abc", "2"}, {"key", "3"}};
  {
    DirDB db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
    for (const auto& rec : model) ASSERT_TRUE(db.set(rec.first, rec.second));
    ASSERT_TRUE(db.close());
  }
  ASSERT_TRUE(File::make_directory(path + ".wal"));
  ASSERT_TRUE(zbtest::write_file(path + ".wal/" + name, body));
  for (uint32_t mode : {BasicDB::MODE_WRITER, BasicDB::MODE_READER, BasicDB::MODE_WRITER}) {
    DirDB db;
    ASSERT_TRUE(db.open(path, mode)) << db.error().message();
    EXPECT_EQ(dir_records(&db), model);
    EXPECT_EQ(db.count(), 3);
    EXPECT_FALSE(File::status(path + ".wal"));
    ASSERT_TRUE(db.close());
  }
}

// A transaction directory holds only saved record files, whose names never begin with '_'.
// An entry with a reserved name (left there by damage or by hand) must not be put back over
// the database's own files: an entry "__ZBDIR__" of one byte once removed the marker of the
// open database, so that the next open failed with "invalid magic data".
TEST(DirDBRegress, LeftoverTransactionEntriesWithReservedNamesLeaveTheDatabaseFilesAlone) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {{"__ZBDIR__", "e"},
               {"__ZBDIR__", "garbage\n"},
               {"__meta__", "garbage\n"},
               {"__meta__", ""},
               {"__opq__", "x"},
               {"_x616263", "stale temporary"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " holding \"" + c.body + "\"");
    open_with_leftover_entry(c.name, c.body);
  }
}

}  // namespace
}  // namespace zembra
