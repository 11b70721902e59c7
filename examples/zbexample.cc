// zbexample.cc: a short tour of the library: open databases by name, store, read, walk and count
// records, then search the keys of an ordered one.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zbpolydb.h"

using namespace zembra;

// Stores a few records, reads one back, walks them all with a cursor and counts them.
static bool tour(PolyDB* db, const char* name) {
  std::printf("%s\n", name);
  if (!db->open(name, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) {
    std::fprintf(stderr, "open: %s\n", db->error().message());
    return false;
  }
  if (!db->set("apple", "red") || !db->set("banana", "yellow") || !db->set("cherry", "dark") ||
      !db->set("apricot", "orange")) {
    std::fprintf(stderr, "set: %s\n", db->error().message());
    return false;
  }
  db->append("cherry", " red");
  db->increment("visits", 3);

  std::string value;
  if (db->get("banana", &value)) std::printf("  banana is %s\n", value.c_str());
  if (!db->get("durian", &value)) std::printf("  durian: %s\n", db->error().message());

  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  cur->jump();
  std::string key;
  while (cur->get(&key, &value, true)) {
    if (key == "visits") value = std::to_string(db->increment("visits", 0));
    std::printf("  %s: %s\n", key.c_str(), value.c_str());
  }
  std::vector<std::string> keys;
  db->match_prefix("ap", &keys);
  std::printf("  %zu keys begin with \"ap\"\n", keys.size());
  std::printf("  %lld records, %lld bytes\n", static_cast<long long>(db->count()),
              static_cast<long long>(db->size()));
  return db->close();
}

int main() {
  // "-" walks in a hash map's own order, "+" in ascending key order; a file name such as
  // "fruit.zbh#bnum=1000" would keep the records in a file hash database.
  PolyDB hash;
  PolyDB tree;
  return tour(&hash, "-") && tour(&tree, "+") ? 0 : 1;
}
