// zbexample.cc: a short tour of the library: open databases by name, store, read, walk and count
// records, search the keys of an ordered one, then store and read records in the three B+
// trees, on memory, in a file and in a directory.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zbfile.h"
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

// Stores numbered records in a B+ tree, reads some back and shows its shape.
static bool plant(BasicDB* db, const char* path) {
  std::printf("%s\n", path);
  if (!db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | BasicDB::MODE_TRUNCATE)) {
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
  // "-" walks in a hash map's own order, "+" in ascending key order; a file name such as
  // "fruit.zbh#bnum=1000" would keep the records in a file hash database.
  PolyDB hash;
  PolyDB tree;
  if (!tour(&hash, "-") || !tour(&tree, "+")) return 1;
  // The B+ trees by name: nodes in memory, in one hash file, in a directory.
  PolyDB memtree, filetree, dirtree;
  bool ok = plant(&memtree, "%") && plant(&filetree, "zbexample.zbt") &&
            plant(&dirtree, "zbexample.zbf");
  File::remove("zbexample.zbt");
  File::remove_recursively("zbexample.zbf");
  return ok ? 0 : 1;
}
