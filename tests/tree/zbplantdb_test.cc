// zbplantdb_test.cc: tests of the B+ tree database: the stored meta and node records decoded
// byte by byte, a differential run against std::map over the three bases with splits, unlinks
// and evictions, the cache accounting, opening and its checks, bad stored records, and threads.
#include "zbplantdb.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zbengine.h"
#include "zbtest.h"

namespace {

using zembra::BasicDB;
using zembra::CacheDB;
using zembra::Comparator;
using zembra::DB;
using zembra::DirDB;
using zembra::HashDB;
using zembra::PlantDB;
using Error = BasicDB::Error;
using Raw = std::map<std::string, std::string>;
using zbtest::hex;
using zbtest::TempDir;
using zembra::strprintf;

typedef PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE> CacheTree;
typedef PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE> HashTree;
typedef PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE> DirTree;

const uint32_t WRITER = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;
const uint32_t READER = BasicDB::MODE_READER;
const int64_t INIDBASE = 1LL << 48;

// ---- The test's own reading of the stored records --------------------------------------------

// A big-endian 64-bit number.
uint64_t fixnum(const std::string& buf, size_t off) {
  uint64_t num = 0;
  for (size_t i = 0; i < 8; i++) num = (num << 8) | static_cast<unsigned char>(buf[off + i]);
  return num;
}

std::string be64(uint64_t num) {
  std::string buf(8, '\0');
  for (int i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(num & 0xFF);
    num >>= 8;
  }
  return buf;
}

// A variable-length number: 7-bit groups, most significant first, 0x80 on all but the last.
bool varnum(const std::string& buf, size_t* pos, uint64_t* num) {
  *num = 0;
  for (size_t i = 0; i < 10 && *pos < buf.size(); i++) {
    unsigned char c = buf[(*pos)++];
    *num = (*num << 7) | (c & 0x7F);
    if (!(c & 0x80)) return true;
  }
  return false;
}

std::string encvar(uint64_t num) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>(num & 0x7F));
    num >>= 7;
  } while (num > 0);
  for (size_t i = 0; i + 1 < out.size(); i++) out[i] |= static_cast<char>(0x80);
  return out;
}

std::string node_key(char letter, uint64_t num) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%c%llX", letter, static_cast<unsigned long long>(num));
  return buf;
}

struct Meta {
  uint8_t cmp;
  int64_t psiz, root, first, last, lcnt, icnt, count, bnum;
};

Meta decode_meta(const std::string& v) {
  Meta m{};
  EXPECT_EQ(v.size(), 80u);
  if (v.size() != 80) return m;
  m.cmp = static_cast<uint8_t>(v[0]);
  EXPECT_EQ(v.substr(1, 7), std::string(7, '\0'));
  m.psiz = fixnum(v, 8);
  m.root = fixnum(v, 16);
  m.first = fixnum(v, 24);
  m.last = fixnum(v, 32);
  m.lcnt = fixnum(v, 40);
  m.icnt = fixnum(v, 48);
  m.count = fixnum(v, 56);
  m.bnum = fixnum(v, 64);
  EXPECT_EQ(v.substr(72), std::string("\nVobly!\n"));
  return m;
}

struct Leaf {
  int64_t prev = 0, next = 0;
  std::vector<std::pair<std::string, std::string>> recs;
};

bool decode_leaf(const std::string& v, Leaf* leaf) {
  size_t pos = 0;
  uint64_t prev, next;
  if (!varnum(v, &pos, &prev) || !varnum(v, &pos, &next)) return false;
  leaf->prev = prev;
  leaf->next = next;
  while (pos < v.size()) {
    uint64_t ksiz, vsiz;
    if (!varnum(v, &pos, &ksiz) || !varnum(v, &pos, &vsiz)) return false;
    if (ksiz + vsiz > v.size() - pos) return false;
    leaf->recs.emplace_back(v.substr(pos, ksiz), v.substr(pos + ksiz, vsiz));
    pos += ksiz + vsiz;
  }
  return true;
}

struct Inner {
  int64_t heir = 0;
  std::vector<std::pair<int64_t, std::string>> links;
};

bool decode_inner(const std::string& v, Inner* node) {
  size_t pos = 0;
  uint64_t heir;
  if (!varnum(v, &pos, &heir)) return false;
  node->heir = heir;
  while (pos < v.size()) {
    uint64_t child, ksiz;
    if (!varnum(v, &pos, &child) || !varnum(v, &pos, &ksiz)) return false;
    if (ksiz > v.size() - pos) return false;
    node->links.emplace_back(child, v.substr(pos, ksiz));
    pos += ksiz;
  }
  return true;
}

// Every record of a closed base store.
template <class BASE>
Raw raw_records(const std::string& path) {
  Raw raw;
  BASE db;
  EXPECT_TRUE(db.open(path, READER)) << db.error().message();
  class Collector : public DB::Visitor {
   public:
    explicit Collector(Raw* raw) : raw_(raw) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      (*raw_)[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
      return NOP;
    }
    Raw* raw_;
  } collector(&raw);
  EXPECT_TRUE(db.iterate(&collector, false));
  EXPECT_TRUE(db.close());
  return raw;
}

// Overwrites (or, with a null value, removes) records of a closed base store.
template <class BASE>
void poke_records(const std::string& path, const std::map<std::string, const std::string*>& recs) {
  BASE db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER)) << db.error().message();
  for (const auto& rec : recs) {
    if (rec.second) {
      ASSERT_TRUE(db.set(rec.first, *rec.second));
    } else {
      db.remove(rec.first);
    }
  }
  ASSERT_TRUE(db.close());
}

// The stored tree checked as a whole: the leaves reached from the root, left to right, are the
// chain from first to last with consistent prev links, every path has the same depth, separator
// keys bound their subtrees, and no node record lies outside the tree. The records come out in
// chain order.
struct StoredTree {
  Meta meta{};
  std::vector<std::pair<std::string, std::string>> recs;
  int64_t leaves = 0;
  int64_t inners = 0;
  int64_t depth = -1;
};

void walk_node(const Raw& raw, Comparator* comp, int64_t id, int64_t level, const std::string* lo,
               std::vector<int64_t>* order, StoredTree* st, std::set<std::string>* seen) {
  if (id > INIDBASE) {
    std::string key = node_key('I', id - INIDBASE);
    auto it = raw.find(key);
    ASSERT_NE(it, raw.end()) << key;
    seen->insert(key);
    Inner node;
    ASSERT_TRUE(decode_inner(it->second, &node)) << key;
    st->inners++;
    walk_node(raw, comp, node.heir, level + 1, lo, order, st, seen);
    for (size_t i = 0; i < node.links.size(); i++) {
      const std::string& sep = node.links[i].second;
      if (i > 0) {
        EXPECT_LE(comp->compare(node.links[i - 1].second.data(), node.links[i - 1].second.size(),
                                sep.data(), sep.size()), 0);
      }
      walk_node(raw, comp, node.links[i].first, level + 1, &sep, order, st, seen);
    }
    return;
  }
  std::string key = node_key('L', id);
  auto it = raw.find(key);
  ASSERT_NE(it, raw.end()) << key;
  seen->insert(key);
  Leaf leaf;
  ASSERT_TRUE(decode_leaf(it->second, &leaf)) << key;
  if (st->depth < 0) st->depth = level;
  EXPECT_EQ(st->depth, level) << "leaf " << id << " at another depth";
  if (lo && !leaf.recs.empty()) {
    EXPECT_LE(comp->compare(lo->data(), lo->size(), leaf.recs[0].first.data(),
                            leaf.recs[0].first.size()), 0);
  }
  order->push_back(id);
}

StoredTree decode_tree(const Raw& raw, Comparator* comp) {
  StoredTree st;
  auto mit = raw.find("@");
  EXPECT_NE(mit, raw.end());
  if (mit == raw.end()) return st;
  st.meta = decode_meta(mit->second);
  std::vector<int64_t> order;
  std::set<std::string> seen{"@"};
  walk_node(raw, comp, st.meta.root, 0, nullptr, &order, &st, &seen);
  for (const auto& rec : raw) EXPECT_EQ(seen.count(rec.first), 1u) << "stray " << rec.first;
  int64_t id = st.meta.first;
  int64_t prev = 0;
  size_t idx = 0;
  while (id > 0 && idx <= order.size()) {
    EXPECT_LT(idx, order.size());
    if (idx >= order.size()) break;
    EXPECT_EQ(id, order[idx]) << "chain and tree differ at leaf " << idx;
    Leaf leaf;
    auto it = raw.find(node_key('L', id));
    if (it == raw.end() || !decode_leaf(it->second, &leaf)) break;
    EXPECT_EQ(leaf.prev, prev);
    for (auto& rec : leaf.recs) st.recs.push_back(rec);
    prev = id;
    id = leaf.next;
    idx++;
  }
  EXPECT_EQ(idx, order.size());
  EXPECT_EQ(prev, st.meta.last);
  st.leaves = static_cast<int64_t>(order.size());
  for (size_t i = 1; i < st.recs.size(); i++) {
    EXPECT_LT(comp->compare(st.recs[i - 1].first.data(), st.recs[i - 1].first.size(),
                            st.recs[i].first.data(), st.recs[i].first.size()), 0)
        << "records out of order at " << i;
  }
  return st;
}

std::map<std::string, std::string> status_of(BasicDB* db, std::vector<std::string> extra = {}) {
  std::map<std::string, std::string> sm;
  for (const auto& key : extra) sm[key] = "";
  EXPECT_TRUE(db->status(&sm));
  return sm;
}

int64_t status_num(const std::map<std::string, std::string>& sm, const std::string& key) {
  auto it = sm.find(key);
  EXPECT_NE(it, sm.end()) << key;
  return it == sm.end() ? -1 : std::stoll(it->second);
}

// ---- Golden bytes ----------------------------------------------------------------------------

TEST(PlantDB, StoresMetaAndNodeRecordsByteForByte) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  {
    HashTree db;
    ASSERT_TRUE(db.tune_page(40));
    ASSERT_TRUE(db.open(path, WRITER));
    // Each record accounts 1 + 1 + 8 bytes; the fourth makes leaf 1 48 bytes, over the page
    // size, so records 2 and 3 of 0-3 move to leaf 2 and "c" goes up as the separator.
    for (const char* key : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(db.set(key, "1"));
    ASSERT_TRUE(db.close());
  }
  Raw raw = raw_records<HashDB>(path);
  ASSERT_EQ(raw.size(), 4u);
  Meta m = decode_meta(raw["@"]);
  EXPECT_EQ(m.cmp, 0x10);
  EXPECT_EQ(m.psiz, 40);
  EXPECT_EQ(m.root, INIDBASE + 1);
  EXPECT_EQ(m.first, 1);
  EXPECT_EQ(m.last, 2);
  EXPECT_EQ(m.lcnt, 2);
  EXPECT_EQ(m.icnt, 1);
  EXPECT_EQ(m.count, 5);
  EXPECT_EQ(m.bnum, 65536);
  EXPECT_EQ(hex(raw["@"]),
            "1000000000000000" "0000000000000028" "0001000000000001" "0000000000000001"
            "0000000000000002" "0000000000000002" "0000000000000001" "0000000000000005"
            "0000000000010000" "0a566f626c79210a");
  // Leaf 1: prev 0, next 2, then "a" "1" and "b" "1".
  EXPECT_EQ(hex(raw["L1"]), "0002" "0101" "6131" "0101" "6231");
  // Leaf 2: prev 1, next 0, then "c", "d", "e".
  EXPECT_EQ(hex(raw["L2"]), "0100" "01016331" "01016431" "01016531");
  // Inner 2^48 + 1: heir leaf 1, one link to leaf 2 under "c".
  EXPECT_EQ(hex(raw["I1"]), "01" "02" "01" "63");
}

TEST(PlantDB, NewTreeHoldsMetaAndOneEmptyLeaf) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  HashTree db;
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_EQ(status_num(status_of(&db), "pnum"), 2);
  EXPECT_EQ(status_num(status_of(&db, {"tree_level"}), "tree_level"), 1);
  EXPECT_EQ(status_of(&db).count("tree_level"), 0u);
  ASSERT_TRUE(db.close());
  Raw raw = raw_records<HashDB>(path);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(hex(raw["L1"]), "0000");
  Meta m = decode_meta(raw["@"]);
  EXPECT_EQ(m.root, 1);
  EXPECT_EQ(m.first, 1);
  EXPECT_EQ(m.last, 1);
  EXPECT_EQ(m.lcnt, 1);
  EXPECT_EQ(m.icnt, 0);
  EXPECT_EQ(m.count, 0);
  EXPECT_EQ(m.psiz, 8192);
}

// With a tiny page every leaf ends with one or two records and inner nodes hold at most eight
// links, so hundreds of leaves and dozens of inner nodes are stored: keys such as LFF and I1A
// must name them, and the whole structure must decode.
TEST(PlantDB, ManyNodesDecodeAsOneConsistentTree) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  const int n = 600;
  {
    HashTree db;
    ASSERT_TRUE(db.tune_page(1));
    ASSERT_TRUE(db.open(path, WRITER));
    for (int i = 0; i < n; i++) {
      char key[16];
      std::snprintf(key, sizeof(key), "%05d", (i * 7919) % n);
      ASSERT_TRUE(db.set(key, std::string(i % 5, 'v')));
    }
    ASSERT_TRUE(db.close());
  }
  Raw raw = raw_records<HashDB>(path);
  StoredTree st = decode_tree(raw, zembra::LEXICALCOMP);
  EXPECT_EQ(st.meta.count, n);
  ASSERT_EQ(st.recs.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    char key[16];
    std::snprintf(key, sizeof(key), "%05d", i);
    EXPECT_EQ(st.recs[i].first, key);
  }
  EXPECT_EQ(st.leaves, st.meta.lcnt);
  EXPECT_EQ(st.inners, st.meta.icnt);
  EXPECT_GT(st.meta.lcnt, 255);
  EXPECT_GT(st.meta.icnt, 26);
  EXPECT_EQ(raw.count("LFF"), 1u);
  EXPECT_EQ(raw.count("L100"), st.meta.lcnt >= 256 ? 1u : 0u);
  EXPECT_EQ(raw.count("I1A"), 1u);
  EXPECT_GE(st.depth, 3);
}

// ---- Split and unlink --------------------------------------------------------------------------

TEST(PlantDB, EmptiedLeavesAreUnlinkedAndTheRootCollapses) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  const int n = 400;
  HashTree db;
  ASSERT_TRUE(db.tune_page(64));
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < n; i++) ASSERT_TRUE(db.set(std::to_string(1000 + i), "value"));
  EXPECT_GT(status_num(status_of(&db, {"tree_level"}), "tree_level"), 2);
  // Removing a middle range unlinks leaves and fixes their neighbours' links.
  for (int i = 100; i < 300; i++) ASSERT_TRUE(db.remove(std::to_string(1000 + i)));
  ASSERT_TRUE(db.close());
  StoredTree st = decode_tree(raw_records<HashDB>(path), zembra::LEXICALCOMP);
  EXPECT_EQ(st.recs.size(), 200u);
  EXPECT_EQ(st.recs.front().first, "1000");
  EXPECT_EQ(st.recs.back().first, "1399");
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  // Removing the first and the last records moves first and last.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(db.remove(std::to_string(1000 + i)));
  for (int i = 300; i < n - 1; i++) ASSERT_TRUE(db.remove(std::to_string(1000 + i)));
  std::string value;
  EXPECT_TRUE(db.get("1399", &value));
  EXPECT_EQ(db.count(), 1);
  ASSERT_TRUE(db.remove("1399"));
  // The last record of the last leaf: the tree collapses back to one empty root leaf.
  auto sm = status_of(&db, {"tree_level"});
  EXPECT_EQ(status_num(sm, "tree_level"), 1);
  EXPECT_EQ(status_num(sm, "root"), status_num(sm, "first"));
  EXPECT_EQ(status_num(sm, "count"), 0);
  ASSERT_TRUE(db.set("again", "1"));
  ASSERT_TRUE(db.close());
  st = decode_tree(raw_records<HashDB>(path), zembra::LEXICALCOMP);
  ASSERT_EQ(st.recs.size(), 1u);
  EXPECT_EQ(st.recs[0].first, "again");
  EXPECT_EQ(st.leaves, 1);
  EXPECT_EQ(st.inners, 0);
}

TEST(PlantDB, ARecordLargerThanThePageIsNeverSplit) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  HashTree db;
  ASSERT_TRUE(db.tune_page(16));
  ASSERT_TRUE(db.open(path, WRITER));
  ASSERT_TRUE(db.set("big", std::string(100, 'x')));
  EXPECT_EQ(status_num(status_of(&db), "lcnt"), 1);
  ASSERT_TRUE(db.set("big", std::string(200, 'y')));
  EXPECT_EQ(status_num(status_of(&db), "lcnt"), 1);
  ASSERT_TRUE(db.set("other", "1"));
  EXPECT_EQ(status_num(status_of(&db), "lcnt"), 2);
  ASSERT_TRUE(db.close());
}

// ---- Record visits -----------------------------------------------------------------------------

// Returns a fixed value for both existing and missing records.
class ValueVisitor : public DB::Visitor {
 public:
  ValueVisitor(const char* vbuf, size_t vsiz) : vbuf_(vbuf), vsiz_(vsiz) {}
  const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
    *sp = vsiz_;
    return vbuf_;
  }
  const char* visit_empty(const char*, size_t, size_t* sp) override {
    *sp = vsiz_;
    return vbuf_;
  }

 private:
  const char* vbuf_;
  size_t vsiz_;
};

TEST(PlantDB, AReadOnlyVisitChangesNothingWhateverItsVisitorReturns) {
  CacheTree db;
  ASSERT_TRUE(db.open("%", WRITER));
  ASSERT_TRUE(db.set("k", "old"));
  ValueVisitor visitor("new", 3);
  ASSERT_TRUE(db.accept("k", 1, &visitor, false));
  ASSERT_TRUE(db.accept("missing", 7, &visitor, false));
  {
    zembra::FixedVisitor remover(DB::Visitor::REMOVE, 0, true);
    ASSERT_TRUE(db.accept("k", 1, &remover, false));
  }
  std::string value;
  EXPECT_TRUE(db.get("k", &value));
  EXPECT_EQ(value, "old");
  EXPECT_FALSE(db.get("missing", &value));
  EXPECT_EQ(db.count(), 1);
  ASSERT_TRUE(db.close());
}

TEST(PlantDB, KeysAndValuesOfFourGibibytesAreRefused) {
  CacheTree db;
  ASSERT_TRUE(db.open("%", WRITER));
  const char small[8] = "abcdefg";
  // The sizes are claimed, never read: the refusal comes before any byte is touched.
  const size_t huge = 1ULL << 32;
  ValueVisitor visitor(small, 1);
  EXPECT_FALSE(db.accept(small, huge, &visitor, true));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "too long key");
  ValueVisitor hugevalue(small, huge);
  EXPECT_FALSE(db.accept("k", 1, &hugevalue, true));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "too long value");
  ASSERT_TRUE(db.set("k", "1"));
  EXPECT_FALSE(db.accept("k", 1, &hugevalue, true));
  EXPECT_STREQ(db.error().message(), "too long value");
  std::string value;
  EXPECT_TRUE(db.get("k", &value));
  EXPECT_EQ(value, "1");
  EXPECT_EQ(db.count(), 1);
  ASSERT_TRUE(db.close());
}

TEST(PlantDB, ClosedAndReadOnlyTreesRefuseOperations) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  HashTree db;
  std::string value;
  EXPECT_FALSE(db.set("k", "v"));
  EXPECT_STREQ(db.error().message(), "not opened");
  EXPECT_EQ(db.count(), -1);
  EXPECT_EQ(db.rcomp(), nullptr);
  ASSERT_TRUE(db.open(path, WRITER));
  EXPECT_FALSE(db.open(path, WRITER));
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_FALSE(db.tune_page(100));
  EXPECT_STREQ(db.error().message(), "already opened");
  ASSERT_TRUE(db.set("k", "v"));
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(db.close());
  EXPECT_STREQ(db.error().message(), "not opened");
  ASSERT_TRUE(db.open(path, READER));
  EXPECT_TRUE(db.get("k", &value));
  EXPECT_FALSE(db.set("k", "w"));
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  EXPECT_FALSE(db.clear());
  EXPECT_EQ(db.error().code(), Error::EC_NO_PERMISSION);
  ASSERT_TRUE(db.close());
}

// ---- Open, tuning, clear and status -------------------------------------------------------------

TEST(PlantDB, OpenChecksTheStoreItIsGiven) {
  TempDir dir;
  {
    // A reader on a store without a tree.
    HashDB plain;
    ASSERT_TRUE(plain.tune_type(BasicDB::DBTYPE_HASH_TREE));
    ASSERT_TRUE(plain.open(dir.file("empty.zbt"), WRITER));
    ASSERT_TRUE(plain.close());
    HashTree db;
    EXPECT_FALSE(db.open(dir.file("empty.zbt"), READER));
    EXPECT_EQ(db.error().code(), Error::EC_NO_RECORD);
    EXPECT_STREQ(db.error().message(), "no record");
  }
  {
    // A plain hash file is not a tree.
    HashDB plain;
    ASSERT_TRUE(plain.open(dir.file("plain.zbh"), WRITER));
    ASSERT_TRUE(plain.set("a", "1"));
    ASSERT_TRUE(plain.close());
    HashTree db;
    EXPECT_FALSE(db.open(dir.file("plain.zbh"), BasicDB::MODE_WRITER));
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "invalid database type");
    // The failed open left both closed, so another open may follow.
    ASSERT_TRUE(db.open(dir.file("fresh.zbt"), WRITER));
    ASSERT_TRUE(db.close());
  }
}

TEST(PlantDB, TuningDefaultsReachTheMetaRecordAndTheBase) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  HashTree db;
  ASSERT_TRUE(db.tune_page(0));
  ASSERT_TRUE(db.tune_page_cache(-5));
  ASSERT_TRUE(db.tune_alignment(-1));
  ASSERT_TRUE(db.tune_buckets(0));
  ASSERT_TRUE(db.open(path, WRITER));
  auto sm = status_of(&db);
  EXPECT_EQ(sm["psiz"], "8192");
  EXPECT_EQ(sm["pccap"], "67108864");
  EXPECT_EQ(sm["apow"], "8");  // the tree's own alignment, not the hash engine's default
  EXPECT_EQ(sm["bnum"], "65536");
  EXPECT_EQ(sm["type"], "49");
  EXPECT_EQ(sm["realtype"], "49");
  EXPECT_EQ(sm["rcomp"], "lexical");
  ASSERT_TRUE(db.close());
  DirTree ddb;
  ASSERT_TRUE(ddb.open(dir.file("t.zbf"), WRITER));
  EXPECT_EQ(status_of(&ddb)["type"], "65");
  ASSERT_TRUE(ddb.close());
  CacheTree cdb;
  ASSERT_TRUE(cdb.open("%", READER));  // the tree on memory is always writable
  ASSERT_TRUE(cdb.set("k", "v"));
  EXPECT_EQ(status_of(&cdb)["type"], "33");
  ASSERT_TRUE(cdb.close());
}

TEST(PlantDB, ClearLeavesTheMetaRecordAndOneLeafAndKeepsTheComparator) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  HashTree db;
  ASSERT_TRUE(db.tune_page(64));
  ASSERT_TRUE(db.tune_comparator(zembra::DECIMALCOMP));
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 300; i++) ASSERT_TRUE(db.set(std::to_string(i), "v"));
  ASSERT_TRUE(db.clear());
  auto sm = status_of(&db, {"tree_level"});
  EXPECT_EQ(sm["pnum"], "2");
  EXPECT_EQ(sm["lcnt"], "1");
  EXPECT_EQ(sm["icnt"], "0");
  EXPECT_EQ(sm["count"], "0");
  EXPECT_EQ(sm["tree_level"], "1");
  EXPECT_EQ(sm["rcomp"], "decimal");
  EXPECT_EQ(db.count(), 0);
  ASSERT_TRUE(db.set("10", "b"));
  ASSERT_TRUE(db.set("9", "a"));
  ASSERT_TRUE(db.close());
  StoredTree st = decode_tree(raw_records<HashDB>(path), zembra::DECIMALCOMP);
  ASSERT_EQ(st.recs.size(), 2u);
  EXPECT_EQ(st.recs[0].first, "9");
}

// Orders keys by their length first, then lexically.
class LengthComparator : public Comparator {
 public:
  int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) override {
    if (aksiz != bksiz) return aksiz < bksiz ? -1 : 1;
    return std::memcmp(akbuf, bkbuf, aksiz);
  }
};

TEST(PlantDB, StoredComparatorCodeDecidesTheOrderAtOpen) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  LengthComparator lencomp;
  {
    HashTree db;
    ASSERT_TRUE(db.tune_comparator(zembra::LEXICALDESCCOMP));
    ASSERT_TRUE(db.open(path, WRITER));
    ASSERT_TRUE(db.close());
    // A built-in stored order replaces the tuned one.
    ASSERT_TRUE(db.tune_comparator(&lencomp));
    ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
    EXPECT_EQ(db.rcomp(), zembra::LEXICALDESCCOMP);
    EXPECT_EQ(status_of(&db)["rcomp"], "lexicaldesc");
    ASSERT_TRUE(db.close());
  }
  std::string epath = dir.file("e.zbt");
  {
    HashTree db;
    ASSERT_TRUE(db.tune_comparator(&lencomp));
    ASSERT_TRUE(db.open(epath, WRITER));
    ASSERT_TRUE(db.set("bb", "1"));
    ASSERT_TRUE(db.set("a", "2"));
    ASSERT_TRUE(db.close());
    EXPECT_EQ(static_cast<uint8_t>(raw_records<HashDB>(epath)["@"][0]), 0xFF);
  }
  {
    HashTree db;
    EXPECT_FALSE(db.open(epath, BasicDB::MODE_WRITER));
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "the custom comparator is not given");
    ASSERT_TRUE(db.tune_comparator(&lencomp));
    ASSERT_TRUE(db.open(epath, BasicDB::MODE_WRITER));
    EXPECT_EQ(db.rcomp(), &lencomp);
    EXPECT_EQ(status_of(&db)["rcomp"], "external");
    ASSERT_TRUE(db.close());
  }
}

// ---- Bad stored records -------------------------------------------------------------------------

// A tree of two leaves under one inner node, written and closed, to be damaged record by record.
std::string make_small_tree(const TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  HashTree db;
  EXPECT_TRUE(db.tune_page(40));
  EXPECT_TRUE(db.open(path, WRITER));
  for (const char* key : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(db.set(key, "1"));
  EXPECT_TRUE(db.close());
  return path;
}

TEST(PlantDB, MalformedNodeRecordsReadAsMissingNodes) {
  TempDir dir;
  const std::string big = encvar(1ULL << 63);  // an id or size of 2^63
  const std::string wrap = encvar(0xFFFFFFFFFFFFFFF0ULL);
  const struct {
    const char* what;
    const char* key;
    std::string value;
    const char* msg;  // of a visit of key "a" (leaf 1) or "d" (leaf 2)
    const char* rkey;
  } cases[] = {
      {"leaf with a trailing byte", "L1", std::string("\x00\x02\x01\x01" "a1" "\x01", 7),
       "search failed", "a"},
      {"leaf record longer than the value", "L1", std::string("\x00\x02\x01\x09" "a1", 6),
       "search failed", "a"},
      {"leaf sizes that wrap when summed", "L1",
       std::string("\x00\x02", 2) + encvar(16) + wrap + "a1" + std::string(14, 'x'),
       "search failed", "a"},
      {"leaf key size beyond 32 bits", "L1",
       std::string("\x00\x02", 2) + encvar(1ULL << 32) + encvar(0) + "a1", "search failed", "a"},
      {"leaf with a neighbour id of 2^63", "L1", encvar(0) + big, "search failed", "a"},
      {"unterminated leaf number", "L2", std::string("\x01\x80", 2), "search failed", "d"},
      {"inner heir of 2^63", "I1", big + "\x02\x01" "c", "search failed", "a"},
      {"inner child of 2^63", "I1", std::string("\x01", 1) + big + "\x01" "c",
       "search failed", "d"},
      {"inner heir 0", "I1", std::string("\x00\x02\x01" "c", 4), "search failed", "a"},
      {"inner key size beyond 32 bits", "I1", std::string("\x01\x02", 2) + encvar(1ULL << 32),
       "search failed", "a"},
      {"empty inner value", "I1", "", "search failed", "a"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make_small_tree(dir, "bad" + std::to_string(i++) + ".zbt");
    poke_records<HashDB>(path, {{c.key, &c.value}});
    HashTree db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
    std::string value;
    EXPECT_FALSE(db.get(c.rkey, &value));
    EXPECT_EQ(db.error().code(), Error::EC_BROKEN_FILE);
    EXPECT_STREQ(db.error().message(), c.msg);
    EXPECT_FALSE(db.set(c.rkey, "2"));
    EXPECT_EQ(db.error().code(), Error::EC_BROKEN_FILE);
    db.close();
  }
}

TEST(PlantDB, BadMetaRecordsFailTheOpenClearly) {
  TempDir dir;
  auto meta_with = [](const std::string& meta, size_t off, const std::string& bytes) {
    std::string m = meta;
    m.replace(off, bytes.size(), bytes);
    return m;
  };
  std::string good;
  {
    std::string path = make_small_tree(dir, "good.zbt");
    good = raw_records<HashDB>(path)["@"];
    ASSERT_EQ(good.size(), 80u);
  }
  const struct {
    const char* what;
    std::string meta;
    Error::Code code;
    const char* msg;
  } cases[] = {
      {"79 bytes", good.substr(0, 79), Error::EC_BROKEN_FILE, "invalid meta data record"},
      {"81 bytes", good + "x", Error::EC_BROKEN_FILE, "invalid meta data record"},
      {"unknown comparator", meta_with(good, 0, "\x42"), Error::EC_BROKEN_FILE,
       "comparator is invalid"},
      {"high comparator", meta_with(good, 0, "\x80"), Error::EC_BROKEN_FILE,
       "comparator is invalid"},
      {"custom comparator untuned", meta_with(good, 0, "\xFF"), Error::EC_INVALID_OPERATION,
       "the custom comparator is not given"},
      {"negative root", meta_with(good, 16, be64(1ULL << 63)), Error::EC_BROKEN_FILE,
       "invalid meta data"},
      {"zero page size", meta_with(good, 8, be64(0)), Error::EC_BROKEN_FILE,
       "invalid meta data"},
      {"negative count", meta_with(good, 56, be64(~0ULL)), Error::EC_BROKEN_FILE,
       "invalid meta data"},
      {"zero bucket number", meta_with(good, 64, be64(0)), Error::EC_BROKEN_FILE,
       "invalid meta data"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make_small_tree(dir, "meta" + std::to_string(i++) + ".zbt");
    poke_records<HashDB>(path, {{"@", &c.meta}});
    HashTree db;
    EXPECT_FALSE(db.open(path, BasicDB::MODE_WRITER));
    EXPECT_EQ(db.error().code(), c.code);
    EXPECT_STREQ(db.error().message(), c.msg);
    // The failed open leaves it closed; a store with a good meta record opens after it.
    EXPECT_TRUE(db.open(make_small_tree(dir, "after" + std::to_string(i) + ".zbt"),
                        BasicDB::MODE_WRITER));
    EXPECT_TRUE(db.close());
  }
  {
    // 80 bytes with a wrong trailer load normally.
    std::string path = make_small_tree(dir, "trailer.zbt");
    std::string meta = meta_with(good, 72, "XXXXXXXX");
    poke_records<HashDB>(path, {{"@", &meta}});
    HashTree db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
    EXPECT_EQ(db.count(), 5);
    ASSERT_TRUE(db.close());
  }
}

// A stored bucket number sizes the node caches: a hostile one must not make open allocate
// without bound (the sanitizer build fails on such an allocation).
TEST(PlantDB, AHugeStoredBucketNumberOpensWithBoundedCaches) {
  TempDir dir;
  std::string path = make_small_tree(dir, "t.zbt");
  std::string meta = raw_records<HashDB>(path)["@"];
  meta.replace(64, 8, be64(1ULL << 62));
  poke_records<HashDB>(path, {{"@", &meta}});
  HashTree db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  std::string value;
  EXPECT_TRUE(db.get("e", &value));
  EXPECT_EQ(db.count(), 5);
  ASSERT_TRUE(db.close());
}

// A node whose save fails stays dirty: the failure is reported, and close, which saves it
// again, reports it too instead of dropping the change silently. A directory standing where
// leaf 2's record file goes makes every write of leaf 2 fail. Sequential keys fill leaves 1 to
// 18 below the page-cache budget; then a large value overflows both the budget and leaf 18, so
// the visit first cleans the oldest leaf of slot 2, leaf 2, and then splits leaf 18 (no
// eviction follows a split).
TEST(PlantDB, AFailedNodeSaveIsReportedAgainAtClose) {
  TempDir dir;
  std::string path = dir.file("t.zbf");
  DirTree db;
  ASSERT_TRUE(db.tune_page(40));
  ASSERT_TRUE(db.tune_page_cache(4096));
  ASSERT_TRUE(db.open(path, WRITER));
  int i = 0;
  while (status_num(status_of(&db), "lcnt") < 18) {
    ASSERT_TRUE(db.set(strprintf("%04d", i++), "1"));
  }
  ASSERT_LT(status_num(status_of(&db), "cusage"), 4096);
  char name[32];
  zembra::hashpath("L2", 2, name);
  ASSERT_EQ(mkdir((path + "/" + name).c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path + "/" + name + "/x").c_str(), 0755), 0);
  EXPECT_FALSE(db.set(strprintf("%04d", i++), std::string(5000, 'v')));
  EXPECT_EQ(status_num(status_of(&db), "lcnt"), 19);
  EXPECT_FALSE(db.close());
}

// An unlinked leaf goes from the base even when it was saved just before its unlink (a small
// page cache saves leaves between visits).
TEST(PlantDB, UnlinkedLeavesLeaveNoStoredRecord) {
  TempDir dir;
  std::string path = dir.file("t.zbt");
  HashTree db;
  ASSERT_TRUE(db.tune_page(64));
  ASSERT_TRUE(db.tune_page_cache(1));
  ASSERT_TRUE(db.open(path, WRITER));
  for (int i = 0; i < 500; i++) ASSERT_TRUE(db.set(std::to_string(10000 + i), "value"));
  for (int i = 0; i < 500; i++) {
    if (i % 50 < 45) {
      ASSERT_TRUE(db.remove(std::to_string(10000 + i)));
    }
  }
  ASSERT_TRUE(db.close());
  // decode_tree fails on any node record outside the tree.
  StoredTree st = decode_tree(raw_records<HashDB>(path), zembra::LEXICALCOMP);
  EXPECT_EQ(st.recs.size(), 50u);
}

// ---- Differential runs over the three bases -----------------------------------------------------

template <class TREE>
struct Base;

template <>
struct Base<CacheTree> {
  typedef CacheDB Store;
  static constexpr bool PERSISTENT = false;
  static constexpr int SCALE = 1;  // divides the amount of work of the long runs
  static std::string path(const TempDir&) { return "%"; }
};

template <>
struct Base<HashTree> {
  typedef HashDB Store;
  static constexpr bool PERSISTENT = true;
  static constexpr int SCALE = 1;
  static std::string path(const TempDir& dir) { return dir.file("t.zbt"); }
};

template <>
struct Base<DirTree> {
  typedef DirDB Store;
  static constexpr bool PERSISTENT = true;
  static constexpr int SCALE = 20;  // every node save writes a file
  static std::string path(const TempDir& dir) { return dir.file("t.zbf"); }
};

template <class TREE>
class PlantDBBases : public ::testing::Test {};

typedef ::testing::Types<CacheTree, HashTree, DirTree> Trees;
TYPED_TEST_SUITE(PlantDBBases, Trees);

// Orders keys as the comparator does, for the model.
struct ModelOrder {
  Comparator* comp;
  bool operator()(const std::string& a, const std::string& b) const {
    return comp->compare(a.data(), a.size(), b.data(), b.size()) < 0;
  }
};

// Checks the cache accounting through the status map: cusage is the sum of the node sizes.
void expect_cache_accounting(BasicDB* db) {
  auto sm = status_of(db, {"cusage_lcnt", "cusage_lsiz", "cusage_icnt", "cusage_isiz"});
  EXPECT_EQ(status_num(sm, "cusage"),
            status_num(sm, "cusage_lsiz") + status_num(sm, "cusage_isiz"));
  EXPECT_GE(status_num(sm, "cusage_lsiz"), 8 * status_num(sm, "cusage_lcnt"));
  EXPECT_GE(status_num(sm, "cusage_isiz"), 8 * status_num(sm, "cusage_icnt"));
}

// Searches compare the first eight bytes of keys as numbers before whole keys: keys that tie
// there, proper prefixes, zero and high bytes must still keep the tree's order, in both lexical
// orders, through splits, value growth and removals.
TEST(PlantDB, KeysAlikeInTheirFirstBytesKeepTheLexicalOrders) {
  std::vector<std::string> keys = {"", std::string(1, '\0'), std::string(2, '\0'), "\x01",
                                   "a", std::string("a\0", 2), std::string("a\0\0", 3),
                                   std::string("a\0\0\0\0\0\0\0\x01", 9), "\xff", "\xff\xff",
                                   std::string(8, '\xff'), std::string(9, '\xff')};
  for (const char* stem : {"abcdefgh", "abcdefgg", "abcdefg\xff"}) {
    keys.push_back(stem);
    for (int i = 0; i < 40; i++) {
      keys.push_back(std::string(stem) + strprintf("%c%02d", 'a' + i % 3, i));
    }
    keys.push_back(std::string(stem) + std::string(1, '\0'));
  }
  for (Comparator* comp : {static_cast<Comparator*>(zembra::LEXICALCOMP),
                           static_cast<Comparator*>(zembra::LEXICALDESCCOMP)}) {
    SCOPED_TRACE(comp == zembra::LEXICALCOMP ? "lexical" : "lexicaldesc");
    std::vector<std::string> order = keys;
    std::sort(order.begin(), order.end(), ModelOrder{comp});
    std::vector<std::string> shuffled = keys;
    zbtest::Rnd rnd(zbtest::test_seed());
    for (size_t i = shuffled.size(); i > 1; i--) {
      std::swap(shuffled[i - 1], shuffled[rnd.uniform(i)]);
    }
    CacheTree db;
    ASSERT_TRUE(db.tune_page(128));  // a few records a leaf: splits and inner levels
    ASSERT_TRUE(db.tune_comparator(comp));
    ASSERT_TRUE(db.open("t", WRITER));
    for (const std::string& key : shuffled) ASSERT_TRUE(db.set(key, "v" + key));
    // Every value grows past its record, then shrinks again.
    for (const std::string& key : shuffled) ASSERT_TRUE(db.set(key, std::string(30, 'w') + key));
    for (size_t i = 0; i < shuffled.size(); i += 2) {
      ASSERT_TRUE(db.set(shuffled[i], "s" + shuffled[i]));
    }
    for (size_t i = 0; i < shuffled.size(); i += 3) ASSERT_TRUE(db.remove(shuffled[i]));
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < shuffled.size(); i++) {
      if (i % 3 == 0) continue;
      expected[shuffled[i]] = (i % 2 == 0 ? "s" : std::string(30, 'w')) + shuffled[i];
    }
    std::vector<std::string> walked;
    std::unique_ptr<CacheTree::Cursor> cur(db.cursor());
    ASSERT_TRUE(cur->jump());
    std::string key, value;
    while (cur->get(&key, &value, true)) {
      walked.push_back(key);
      EXPECT_EQ(value, expected[key]) << hex(key);
    }
    std::vector<std::string> want;
    for (const std::string& k : order) {
      if (expected.count(k) > 0) want.push_back(k);
    }
    EXPECT_EQ(walked, want);
    for (size_t i = 0; i < shuffled.size(); i++) {
      const std::string& k = shuffled[i];
      EXPECT_EQ(db.get(k, &value), i % 3 != 0) << hex(k);
      // A jump lands on the key itself, or on the next one present after a removed one.
      auto it = std::find(order.begin(), order.end(), k);
      while (it != order.end() && expected.count(*it) == 0) ++it;
      if (it == order.end()) {
        EXPECT_FALSE(cur->jump(k)) << hex(k);
      } else {
        ASSERT_TRUE(cur->jump(k)) << hex(k);
        ASSERT_TRUE(cur->get_key(&key));
        EXPECT_EQ(key, *it) << hex(k);
      }
    }
    expect_cache_accounting(&db);
    ASSERT_TRUE(db.close());
  }
}

TYPED_TEST(PlantDBBases, MatchesAnOrderedMapThroughSplitsUnlinksAndEvictions) {
  typedef Base<TypeParam> B;
  LengthComparator lencomp;
  Comparator* comps[] = {zembra::LEXICALCOMP, zembra::DECIMALCOMP, zembra::LEXICALDESCCOMP,
                         zembra::DECIMALDESCCOMP, &lencomp};
  uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  for (Comparator* comp : comps) {
    TempDir dir;
    std::string path = B::path(dir);
    ModelOrder order{comp};
    std::map<std::string, std::string, ModelOrder> model(order);
    TypeParam db;
    ASSERT_TRUE(db.tune_page(256));
    ASSERT_TRUE(db.tune_page_cache(2048));  // a few nodes: evictions all the time
    ASSERT_TRUE(db.tune_comparator(comp));
    ASSERT_TRUE(db.open(path, WRITER));
    const int phases = 3;
    const int steps = 3000 / B::SCALE;
    for (int phase = 0; phase < phases; phase++) {
      for (int i = 0; i < steps; i++) {
        std::string key = rnd.uniform(4) == 0 ? "-" + rnd.key(300) : rnd.key(1200);
        switch (rnd.uniform(8)) {
          case 0:
          case 1:
          case 2: {
            std::string value = rnd.value(rnd.uniform(phase == 1 ? 200 : 40));
            ASSERT_TRUE(db.set(key, value)) << db.error().message();
            model[key] = value;
            break;
          }
          case 3: {
            std::string value = rnd.value(rnd.uniform(20));
            ASSERT_TRUE(db.append(key, value)) << db.error().message();
            model[key] += value;
            break;
          }
          case 4:
          case 5: {
            bool had = model.erase(key) > 0;
            ASSERT_EQ(db.remove(key), had);
            if (!had) {
              ASSERT_EQ(db.error().code(), Error::EC_NO_RECORD);
            }
            break;
          }
          default: {
            std::string value;
            auto it = model.find(key);
            ASSERT_EQ(db.get(key, &value), it != model.end()) << key;
            if (it != model.end()) {
              ASSERT_EQ(value, it->second);
            }
          }
        }
      }
      ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
      expect_cache_accounting(&db);
      if (phase == 2) {
        // The last phase removes most records, so that unlinks cascade.
        std::vector<std::string> keys;
        for (const auto& rec : model) keys.push_back(rec.first);
        for (size_t i = 0; i < keys.size(); i++) {
          if (i % 10 == 0) continue;
          ASSERT_TRUE(db.remove(keys[i])) << db.error().message();
          model.erase(keys[i]);
        }
        ASSERT_EQ(db.count(), static_cast<int64_t>(model.size()));
      }
      if (B::PERSISTENT) {
        ASSERT_TRUE(db.close()) << db.error().message();
        StoredTree st = decode_tree(raw_records<typename B::Store>(path), comp);
        ASSERT_EQ(st.recs.size(), model.size());
        size_t idx = 0;
        for (const auto& rec : model) {
          ASSERT_EQ(st.recs[idx].first, rec.first);
          ASSERT_EQ(st.recs[idx].second, rec.second);
          idx++;
        }
        EXPECT_EQ(st.meta.count, static_cast<int64_t>(model.size()));
        ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
        EXPECT_EQ(status_num(status_of(&db), "cusage"), 0);
      } else {
        for (const auto& rec : model) {
          std::string value;
          ASSERT_TRUE(db.get(rec.first, &value)) << rec.first;
          ASSERT_EQ(value, rec.second);
        }
      }
    }
    ASSERT_TRUE(db.close()) << db.error().message();
  }
}

// With a budget larger than the tree, every node stays cached, so the leaf sizes are exactly 8
// bytes a leaf plus key size + value size + 8 a record.
TYPED_TEST(PlantDBBases, CacheUsageIsTheSumOfTheNodeSizes) {
  typedef Base<TypeParam> B;
  TempDir dir;
  std::string path = B::path(dir);
  TypeParam db;
  ASSERT_TRUE(db.tune_page(512));
  ASSERT_TRUE(db.open(path, WRITER));
  zbtest::Rnd rnd(zbtest::test_seed());
  std::map<std::string, std::string> model;
  for (int i = 0; i < 3000; i++) {
    std::string key = rnd.key(2000);
    if (rnd.uniform(4) == 0) {
      db.remove(key);
      model.erase(key);
    } else {
      std::string value = rnd.value(rnd.uniform(60));
      ASSERT_TRUE(db.set(key, value));
      model[key] = value;
    }
  }
  if (B::PERSISTENT) {
    ASSERT_TRUE(db.close());
    ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
    EXPECT_EQ(status_num(status_of(&db), "cusage"), 0);
    std::string value;
    for (const auto& rec : model) ASSERT_TRUE(db.get(rec.first, &value));
  }
  int64_t recsiz = 0;
  for (const auto& rec : model) recsiz += rec.first.size() + rec.second.size() + 8;
  auto sm = status_of(&db, {"cusage_lcnt", "cusage_lsiz", "cusage_icnt", "cusage_isiz"});
  int64_t lcnt = status_num(sm, "cusage_lcnt");
  // The tree on memory may still hold dead leaves (8 bytes each) until they are saved.
  EXPECT_EQ(status_num(sm, "cusage_lsiz"), 8 * lcnt + recsiz);
  EXPECT_EQ(status_num(sm, "cusage"),
            status_num(sm, "cusage_lsiz") + status_num(sm, "cusage_isiz"));
  ASSERT_TRUE(db.close());
}

// ---- Threads ------------------------------------------------------------------------------------

// Eight threads mix writes, removals and reads on one tree small enough in page and cache that
// splits, unlinks and evictions run under the writer lock between the readers' visits. Each
// writer owns its keys; values hold the writer and a counter, and every thread also reads the
// others' keys and checks the owner in what it finds.
TYPED_TEST(PlantDBBases, ThreadsMixingReadsAndWritesKeepEveryRecord) {
  typedef Base<TypeParam> B;
  TempDir dir;
  std::string path = B::path(dir);
  TypeParam db;
  ASSERT_TRUE(db.tune_page(512));
  ASSERT_TRUE(db.tune_page_cache(16384));
  ASSERT_TRUE(db.open(path, WRITER));
  const int thnum = 8;
  const int ops = 1500 / std::min(B::SCALE, 5);
  std::vector<std::map<std::string, std::string>> models(thnum);
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(zbtest::test_seed() + t);
      auto& model = models[t];
      for (int i = 0; i < ops; i++) {
        std::string key = std::to_string(t) + ":" + rnd.key(400);
        switch (rnd.uniform(4)) {
          case 0: {
            bool had = model.erase(key) > 0;
            if (db.remove(key) != had) failures++;
            break;
          }
          case 1: {
            std::string other = std::to_string(rnd.uniform(thnum)) + ":" + rnd.key(400);
            std::string value;
            if (db.get(other, &value)) {
              if (value.compare(0, other.find(':') + 1, other, 0, other.find(':') + 1) != 0) {
                failures++;
              }
            } else if (db.error().code() != Error::EC_NO_RECORD) {
              failures++;
            }
            break;
          }
          default: {
            std::string value = std::to_string(t) + ":" + std::to_string(i) +
                                std::string(rnd.uniform(50), 'x');
            if (!db.set(key, value)) failures++;
            model[key] = value;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  size_t total = 0;
  for (const auto& model : models) {
    total += model.size();
    for (const auto& rec : model) {
      std::string value;
      ASSERT_TRUE(db.get(rec.first, &value)) << rec.first;
      ASSERT_EQ(value, rec.second);
    }
  }
  EXPECT_EQ(db.count(), static_cast<int64_t>(total));
  expect_cache_accounting(&db);
  ASSERT_TRUE(db.close()) << db.error().message();
}


// Readers look the same few leaves up again and again, so that those stand at the young ends of
// their cache maps and are found without the slot mutex, while writers split, unlink and evict
// leaves under the writer lock with a cache far too small for the tree. A reader that kept
// reaching a leaf after its eviction would read freed memory or stale records.
TYPED_TEST(PlantDBBases, ThreadsFindingYoungEndLeavesWhileWritersEvictThem) {
  typedef Base<TypeParam> B;
  TempDir dir;
  std::string path = B::path(dir);
  TypeParam db;
  ASSERT_TRUE(db.tune_page(256));
  ASSERT_TRUE(db.tune_page_cache(4096));
  ASSERT_TRUE(db.open(path, WRITER));
  // Fixed-width keys, so that their lexical order is their numeric order.
  auto rkey = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "r%05d", i);
    return std::string(buf);
  };
  const int rnum = 300;
  for (int i = 0; i < rnum; i++) {
    ASSERT_TRUE(db.set(rkey(i), "v" + std::to_string(i)));
  }
  const int thnum = 8;
  const int ops = 2000 / std::min(B::SCALE, 5);
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&, t] {
      zbtest::Rnd rnd(zbtest::test_seed() + 100 + t);
      if (t % 2 == 0) {
        std::unique_ptr<typename TypeParam::Cursor> cur(db.cursor());
        for (int i = 0; i < ops; i++) {
          const int start = static_cast<int>(rnd.uniform(rnum - 8));
          if (i % 4 == 0) {
            // A short cursor walk: each step looks its leaf up again.
            if (!cur->jump(rkey(start))) {
              failures++;
              continue;
            }
            for (int j = start; j < start + 8; j++) {
              std::string key, value;
              if (!cur->get(&key, &value, true) || key != rkey(j) ||
                  value != "v" + std::to_string(j)) {
                failures++;
                break;
              }
            }
          } else {
            // The same key three times running: the second and third find its leaf young.
            for (int j = 0; j < 3; j++) {
              std::string value;
              if (!db.get(rkey(start), &value) ||
                  value != "v" + std::to_string(start)) {
                failures++;
              }
            }
          }
        }
      } else {
        for (int i = 0; i < ops; i++) {
          std::string key = "w" + std::to_string(t) + ":" + rnd.key(200);
          if (rnd.uniform(3) == 0) {
            if (!db.remove(key) && db.error().code() != Error::EC_NO_RECORD) failures++;
          } else if (!db.set(key, std::string(rnd.uniform(40), 'x'))) {
            failures++;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < rnum; i++) {
    std::string value;
    ASSERT_TRUE(db.get(rkey(i), &value)) << i;
    ASSERT_EQ(value, "v" + std::to_string(i));
  }
  expect_cache_accounting(&db);
  ASSERT_TRUE(db.close()) << db.error().message();
}

}  // namespace
