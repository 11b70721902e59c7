// zbexample.cc: a short tour of the library: store, read, walk and count records in the two
// prototype engines, an unordered one and one that keeps its keys in order.
#include <cstdio>
#include <memory>
#include <string>

#include "zbprotodb.h"

using namespace zembra;

// Stores a few records, reads one back, walks them all with a cursor and counts them.
static bool tour(BasicDB* db, const char* name) {
  std::printf("%s\n", name);
  if (!db->open(name, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) {
    std::fprintf(stderr, "open: %s\n", db->error().message());
    return false;
  }
  if (!db->set("apple", "red") || !db->set("banana", "yellow") || !db->set("cherry", "dark")) {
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
  std::printf("  %lld records, %lld bytes\n", static_cast<long long>(db->count()),
              static_cast<long long>(db->size()));
  return db->close();
}

int main() {
  ProtoUnorderedDB hash;  // walks in the hash map's own order
  ProtoOrderedDB tree;    // walks in ascending key order
  return tour(&hash, "unordered") && tour(&tree, "ordered") ? 0 : 1;
}
