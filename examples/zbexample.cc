// zbexample.cc: a short tour of the library: open databases by name, store, read, walk, count
// and search records in the two prototype engines, an unordered one and one that keeps its keys
// in order, then store and read records in the three B+ trees, on memory, in a file and in a
// directory.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zbfile.h"
#include "zbpolydb.h"

using namespace zembra;

// Stores a few records, reads one back, walks them all with a cursor, counts them and looks for
// the keys with a prefix.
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

// Stores numbered records in a B+ tree, reads some back and shows its shape.
static bool plant(PolyDB* db, const char* name) {
  std::printf("%s\n", name);
  if (!db->open(name, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | BasicDB::MODE_TRUNCATE)) {
    std::fprintf(stderr, "open: %s\n", db->error().message());
    return false;
  }
  for (int i = 0; i < 10000; i++) {
    if (!db->set("key" + std::to_string(i), "value" + std::to_string(i))) {
      std::fprintf(stderr, "set: %s\n", db->error().message());
      return false;
    }
  }
  std::string value;
  if (db->get("key4242", &value)) std::printf("  key4242 is %s\n", value.c_str());
  db->remove("key4242");
  if (!db->get("key4242", &value)) std::printf("  key4242: %s\n", db->error().message());
  std::map<std::string, std::string> status;
  status["tree_level"] = "";
  db->status(&status);
  std::printf("  %s records in %s leaves, %s levels, type %s\n", status["count"].c_str(),
              status["lcnt"].c_str(), status["tree_level"].c_str(), status["type"].c_str());
  return db->close();
}

int main() {
  // A one-character name chooses an in-memory engine, a file suffix a file engine; parameters
  // after '#' tune it.
  PolyDB hash;  // "-": walks in the hash map's own order
  PolyDB tree;  // "+": walks in ascending key order
  if (!tour(&hash, "-") || !tour(&tree, "+")) return 1;
  PolyDB memtree;   // "%": nodes in memory
  PolyDB filetree;  // ".zbt": nodes in one hash file
  PolyDB dirtree;   // ".zbf": nodes in a directory
  bool ok = plant(&memtree, "%#psiz=4096") && plant(&filetree, "zbexample.zbt#bnum=1000") &&
            plant(&dirtree, "zbexample.zbf");
  File::remove("zbexample.zbt");
  File::remove_recursively("zbexample.zbf");
  return ok ? 0 : 1;
}
