// zbplantdb_check.h: helpers of the B+ tree tests: the three instantiations, a path for each,
// keys, error and status checks, and walks that check key order in both directions.
#ifndef ZEMBRA_ZBPLANTDB_CHECK_H
#define ZEMBRA_ZBPLANTDB_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zbcachedb.h"
#include "zbdirdb.h"
#include "zbhashdb.h"
#include "zbplantdb.h"
#include "zbtest.h"

namespace zbtreecheck {

using zembra::BasicDB;
using Error = BasicDB::Error;
using Model = std::map<std::string, std::string>;
using CacheTree = zembra::PlantDB<zembra::CacheDB, BasicDB::DBTYPE_CACHE_TREE>;
using HashTree = zembra::PlantDB<zembra::HashDB, BasicDB::DBTYPE_HASH_TREE>;
using DirTree = zembra::PlantDB<zembra::DirDB, BasicDB::DBTYPE_DIR_TREE>;

const uint32_t WRITER = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

// The path of a tree inside a test directory.
template <class TREE>
std::string tree_path(const zbtest::TempDir& dir);
template <>
inline std::string tree_path<CacheTree>(const zbtest::TempDir& dir) {
  return dir.file("t.zbc");
}
template <>
inline std::string tree_path<HashTree>(const zbtest::TempDir& dir) {
  return dir.file("t.zbt");
}
template <>
inline std::string tree_path<DirTree>(const zbtest::TempDir& dir) {
  return dir.file("t.zbd");
}

// Fixed-width keys, so that their lexical order is their numeric order.
inline std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "k%05d", i);
  return buf;
}

inline void expect_error(BasicDB* db, Error::Code code, const char* message) {
  const Error err = db->error();
  EXPECT_EQ(err.code(), code) << err.message();
  EXPECT_STREQ(err.message(), message);
}

// A number of the status map, the optional cache keys included; -1 when absent.
inline int64_t status_number(BasicDB* db, const std::string& name) {
  std::map<std::string, std::string> sm;
  sm[name] = "";  // asks for the optional keys too
  if (!db->status(&sm)) return -1;
  auto it = sm.find(name);
  return it == sm.end() || it->second.empty() ? -1 : std::atoll(it->second.c_str());
}

// The shape of a tree as its status tells it.
inline std::vector<int64_t> shape_of(BasicDB* db) {
  std::vector<int64_t> shape;
  for (const char* name : {"root", "first", "last", "lcnt", "icnt", "count"}) {
    shape.push_back(status_number(db, name));
  }
  return shape;
}

// The records met by a forward walk that visits and steps in one call, checked to come in
// strictly ascending key order and to end with "no record".
inline Model walk_forward(BasicDB* db) {
  Model recs;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  if (!cur->jump()) return recs;
  std::string key, value;
  while (cur->get(&key, &value, true)) {
    EXPECT_TRUE(recs.empty() || recs.rbegin()->first < key)
        << recs.rbegin()->first << " then " << key;
    recs[key] = value;
  }
  expect_error(db, Error::EC_NO_RECORD, "no record");
  return recs;
}

// The keys met by a backward walk of separate visits and steps, in the order met.
inline std::vector<std::string> walk_backward(BasicDB* db) {
  std::vector<std::string> keys;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  if (!cur->jump_back()) return keys;
  std::string key;
  do {
    if (!cur->get_key(&key)) break;
    keys.push_back(key);
  } while (cur->step_back());
  return keys;
}

inline std::vector<std::string> reversed_keys(const Model& model) {
  std::vector<std::string> keys;
  for (auto it = model.rbegin(); it != model.rend(); ++it) keys.push_back(it->first);
  return keys;
}

// The whole tree by a forward walk, checked against a backward walk, count() and the status
// record count.
inline Model checked_records(BasicDB* db) {
  Model recs = walk_forward(db);
  EXPECT_EQ(walk_backward(db), reversed_keys(recs));
  EXPECT_EQ(db->count(), static_cast<int64_t>(recs.size()));
  EXPECT_EQ(status_number(db, "count"), static_cast<int64_t>(recs.size()));
  return recs;
}

}  // namespace zbtreecheck

#endif  // ZEMBRA_ZBPLANTDB_CHECK_H
