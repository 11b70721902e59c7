// zbfirst.cc: a first program: a persistent store in one file, written, read, walked with a
// cursor and closed, with every failure reported.
#include <zembra/zbhashdb.h>

#include <cstdio>
#include <memory>
#include <string>

using zembra::BasicDB;
using zembra::HashDB;

// Prints what failed with the database's last error, e.g. "open: no permission: open failed".
static int fail(const HashDB& db, const char* what) {
  BasicDB::Error err = db.error();
  std::fprintf(stderr, "%s: %s: %s\n", what, err.name(), err.message());
  return 1;
}

int main() {
  HashDB db;
  // Creates the file when it is missing. Another process that has it open for writing makes
  // this wait; MODE_TRY_LOCK would fail at once instead.
  if (!db.open("first.zbh", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) {
    return fail(db, "open");
  }
  if (!db.set("apple", "red") || !db.set("banana", "yellow") || !db.set("cherry", "dark red")) {
    return fail(db, "set");  // the destructor closes the database
  }

  std::string value;
  if (!db.get("banana", &value)) return fail(db, "get");
  std::printf("banana is %s\n", value.c_str());
  if (!db.get("durian", &value) && db.error().code() == BasicDB::Error::EC_NO_RECORD) {
    std::printf("durian is not stored\n");
  }

  // A cursor walks the records in file order. get(..., true) moves on after reading; past the
  // last record it fails with EC_NO_RECORD, which ends the walk. An empty database fails jump
  // with the same code.
  {
    std::unique_ptr<HashDB::Cursor> cur(db.cursor());
    std::string key;
    if (cur->jump()) {
      while (cur->get(&key, &value, true)) std::printf("%s: %s\n", key.c_str(), value.c_str());
    }
    if (db.error().code() != BasicDB::Error::EC_NO_RECORD) return fail(db, "cursor");
  }
  std::printf("%lld records, %lld bytes\n", static_cast<long long>(db.count()),
              static_cast<long long>(db.size()));

  // close writes the header; when it fails, the next open repairs the file.
  if (!db.close()) return fail(db, "close");
  return 0;
}
