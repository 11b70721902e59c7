// zbmap_test.cc: TinyHashMap, LinkedHashMap and TinyArrayList against standard containers.
#include "zbmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zbtest.h"
#include "zbutil.h"

namespace {

using zembra::LinkedHashMap;
using zembra::TinyArrayList;
using zembra::TinyHashMap;

std::string get_or_none(const TinyHashMap& map, const std::string& key) {
  size_t vsiz = 0;
  const char* vbuf = map.get(key.data(), key.size(), &vsiz);
  return vbuf ? std::string(vbuf, vsiz) : "<none>";
}

// Every record through the iterator, in its order.
std::vector<std::pair<std::string, std::string>> iterate(const TinyHashMap& map) {
  std::vector<std::pair<std::string, std::string>> recs;
  TinyHashMap::Iterator it(&map);
  size_t ksiz, vsiz;
  const char* vbuf;
  // The loop ends when get returns null. The strings are built before step, so nothing depends on
  // the iterator's buffers outliving the move to the next record.
  while (const char* kbuf = it.get(&ksiz, &vbuf, &vsiz)) {
    recs.emplace_back(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
    it.step();
  }
  return recs;
}

// Every record through the sorter, in its order.
std::vector<std::pair<std::string, std::string>> sorted(const TinyHashMap& map) {
  std::vector<std::pair<std::string, std::string>> recs;
  TinyHashMap::Sorter sorter(&map);
  size_t ksiz, vsiz;
  const char* vbuf;
  // The sorter is read with the same get and step protocol as the iterator; without the step the
  // loop would read the same record again.
  while (const char* kbuf = sorter.get(&ksiz, &vbuf, &vsiz)) {
    recs.emplace_back(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
    sorter.step();
  }
  return recs;
}

// The start of the record that holds a key and its value: the value pointer less the value
// size varnum, the key, its size varnum and the next pointer.
const char* record_of(const TinyHashMap& map, const std::string& key) {
  // The key must be present: the null pointer of a failed lookup is not checked before the
  // subtraction. Callers use the result for its identity, comparing it with an earlier address to
  // learn whether an operation moved the record.
  size_t vsiz = 0;
  const char* vbuf = map.get(key.data(), key.size(), &vsiz);
  // The varnums are written to this scratch buffer for the lengths that writevarnum returns. For
  // "key" with a 200-byte value, the value starts 2 + 3 + 1 bytes plus one pointer after the
  // record start, since 200 takes a two-byte varnum and 3 a one-byte varnum.
  char tmp[10];
  return vbuf - zembra::writevarnum(tmp, vsiz) - key.size() - zembra::writevarnum(tmp, key.size()) -
         sizeof(char*);
}

// Each step applies one random operation to the map and to a standard map, then compares the
// results and the counts. With just seven buckets the chains grow long, so operations also meet
// records in the middle and at the end of a chain. The seed goes into the trace so that a failure
// can be reproduced.
TEST(TinyHashMap, MatchesAnUnorderedMapUnderRandomOperations) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  TinyHashMap map(7);
  std::unordered_map<std::string, std::string> model;
  for (int i = 0; i < 30000; i++) {
    std::string key = rnd.key(300);
    // About one key in ten is raw bytes of up to 299, which brings in the empty key, embedded zero
    // bytes and keys long enough for a two-byte size varnum.
    if (rnd.uniform(10) == 0) key = rnd.bytes(rnd.uniform(300));
    // Sizes around the varnum steps, so that in-place rewrites change varnum lengths.
    size_t vsiz = rnd.uniform(4) == 0 ? 100 + rnd.uniform(200) : rnd.uniform(20);
    std::string value = rnd.bytes(vsiz);
    switch (rnd.uniform(7)) {
      case 0:
      case 1:
        map.set(key.data(), key.size(), value.data(), value.size());
        model[key] = value;
        break;
      case 2:
        // Both calls leave the old value alone and report false when the key exists, so the model
        // needs no separate branch.
        ASSERT_EQ(map.add(key.data(), key.size(), value.data(), value.size()),
                  model.emplace(key, value).second);
        break;
      case 3: {
        // Presence is taken from the model before the call, because model[key] would create a
        // missing key while a failed replace must leave the key absent.
        bool present = model.count(key) > 0;
        ASSERT_EQ(map.replace(key.data(), key.size(), value.data(), value.size()), present);
        if (present) model[key] = value;
        break;
      }
      case 4:
        // Appending to a missing key creates it with the appended bytes, just as operator[]
        // followed by += does in the model.
        map.append(key.data(), key.size(), value.data(), value.size());
        model[key] += value;
        break;
      case 5:
        ASSERT_EQ(map.remove(key.data(), key.size()), model.erase(key) == 1);
        break;
      default: {
        auto it = model.find(key);
        ASSERT_EQ(get_or_none(map, key), it == model.end() ? "<none>" : it->second);
      }
    }
    ASSERT_EQ(map.count(), model.size());
    // The full comparison runs six times in the 30000 steps, since walking and sorting everything
    // on each step would be slow.
    if (i % 5000 == 4999) {
      auto recs = iterate(map);
      // std::map orders std::string keys by unsigned bytes with a prefix first, which is the order
      // the sorter has to produce. Its output is therefore compared as it comes, while the
      // iterator's bucket order has to be sorted first.
      std::map<std::string, std::string> ordered(model.begin(), model.end());
      std::vector<std::pair<std::string, std::string>> expect(ordered.begin(), ordered.end());
      EXPECT_EQ(sorted(map), expect);
      std::sort(recs.begin(), recs.end());
      EXPECT_EQ(recs, expect);
    }
  }
  // A cleared map must stay usable, so one record is stored and read back afterwards.
  map.clear();
  EXPECT_EQ(map.count(), 0u);
  EXPECT_TRUE(iterate(map).empty());
  map.set("a", 1, "b", 1);
  EXPECT_EQ(get_or_none(map, "a"), "b");
}

TEST(TinyHashMap, NullBuffersOfSizeZeroAreEmptyStrings) {
  // C callers pass a null pointer with a zero size for an empty key or value.
  TinyHashMap map;
  map.set(nullptr, 0, nullptr, 0);
  EXPECT_EQ(get_or_none(map, ""), "");
  // The empty key is an ordinary key: the set above stored it, so add refuses and the replace
  // after it succeeds.
  EXPECT_FALSE(map.add(nullptr, 0, "v", 1));
  EXPECT_TRUE(map.replace(nullptr, 0, "v", 1));
  map.append(nullptr, 0, nullptr, 0);
  map.append("k", 1, nullptr, 0);
  // The replace left "v" and the append of nothing kept it, so this makes "vw", whose size of 2 is
  // checked below.
  map.append(nullptr, 0, "w", 1);
  EXPECT_EQ(get_or_none(map, ""), "vw");
  EXPECT_EQ(get_or_none(map, "k"), "");
  EXPECT_TRUE(map.add("j", 1, nullptr, 0));
  EXPECT_TRUE(map.replace("j", 1, nullptr, 0));
  // Starting from 1, a value the lookup cannot yield here, shows that get really writes the size.
  size_t vsiz = 1;
  EXPECT_NE(map.get(nullptr, 0, &vsiz), nullptr);
  EXPECT_EQ(vsiz, 2u);
  EXPECT_TRUE(map.remove(nullptr, 0));
  // "k" and "j" remain once the empty key is removed.
  EXPECT_EQ(map.count(), 2u);
  TinyArrayList list;
  list.push(nullptr, 0);
  list.unshift(nullptr, 0);
  // Index 1 lies between the two elements already there, so the insertion has to shift an empty
  // element.
  list.insert(nullptr, 0, 1);
  ASSERT_EQ(list.count(), 3u);
  size_t size = 1;
  // An empty element still gives a non-null pointer, and the size must change from its initial 1
  // to 0.
  ASSERT_NE(list.get(1, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

// The source buffer of each self-referencing call lies inside the record being changed, so an
// update must not overwrite or release those bytes before it has copied them.
TEST(TinyHashMap, ValuesMayComeFromTheMapItself) {
  TinyHashMap map;
  const std::string big(300, 'x');
  // The long value is stored first to make the record large; the short one that follows leaves
  // most of it as spare room.
  map.set("k", 1, big.data(), big.size());
  map.set("k", 1, "abc", 3);  // in place, with spare room
  size_t vsiz;
  const char* vbuf = map.get("k", 1, &vsiz);
  map.append("k", 1, vbuf, vsiz);
  EXPECT_EQ(get_or_none(map, "k"), "abcabc");
  // The pointer is fetched again after each change, since an update may move the value or the
  // whole record.
  vbuf = map.get("k", 1, &vsiz);
  // Source and target overlap by all but one byte: "bcabc" is read from offset 1 of "abcabc" while
  // it is written to offset 0. A copy that does not allow for overlap could corrupt it.
  map.set("k", 1, vbuf + 1, vsiz - 1);
  EXPECT_EQ(get_or_none(map, "k"), "bcabc");
  vbuf = map.get("k", 1, &vsiz);
  map.append("k", 1, vbuf, vsiz);  // grows beyond the spare room
  EXPECT_EQ(get_or_none(map, "k"), "bcabcbcabc");
}

TEST(TinyHashMap, ShrunkValueRewritesInPlaceUntilTheRecordIsFull) {
  TinyHashMap map;
  map.set("key", 3, std::string(200, 'a').data(), 200);
  // This address is the reference for the next two sets: one byte fits the old record and keeps
  // it, 300 bytes do not fit and force a new one.
  const char* rec = record_of(map, "key");
  map.set("key", 3, "b", 1);
  EXPECT_EQ(record_of(map, "key"), rec);
  EXPECT_EQ(get_or_none(map, "key"), "b");
  map.set("key", 3, std::string(300, 'c').data(), 300);
  EXPECT_NE(record_of(map, "key"), rec);
  EXPECT_EQ(get_or_none(map, "key"), std::string(300, 'c'));
  // The room a shrink leaves is used to its last byte, by appends of every size and by
  // rewrites, and never beyond it (ASan).
  for (size_t step : {1, 2, 7, 64, 129}) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string key = "fill" + std::to_string(step);
    // The record gets 202 bytes for the size varnum and value, 2 + 200. After the shrink to "b"
    // those take 2 bytes, which leaves 200 spare.
    map.set(key.data(), key.size(), std::string(200, 'a').data(), 200);
    rec = record_of(map, key);
    map.set(key.data(), key.size(), "b", 1);
    std::string model = "b";
    while (true) {
      // The fill letter depends on the current length, so successive pieces usually differ and a
      // piece copied to the wrong offset shows up in the comparison.
      const std::string more(step, static_cast<char>('c' + model.size() % 20));
      map.append(key.data(), key.size(), more.data(), more.size());
      model += more;
      ASSERT_EQ(get_or_none(map, key), model);
      // A changed address means the last piece no longer fitted. The model already includes that
      // piece, so its size after the loop is the first one that overflowed.
      if (record_of(map, key) != rec) break;
      // Rewriting the value at its present size needs no more room than it already has, so the
      // record has to stay. This also checks that a rewrite keeps the spare room for later
      // appends.
      map.set(key.data(), key.size(), model.data(), model.size());
      ASSERT_EQ(record_of(map, key), rec);
    }
    // The final size lies within one step of the original capacity. With step 64 the sizes run 1,
    // 65, 129, 193, 257: 193 still fits, 257 moves, and 257 is above 136 and below 266. A move
    // that came too early would break the lower bound, one that came too late the upper.
    EXPECT_GT(model.size(), 200u - step);
    EXPECT_LE(model.size(), 202u + step);
  }
}

TEST(TinyHashMap, InPlaceUpdatesFollowTheSpareRoomExactly) {
  // Each row is a series of sets ('s') and appends ('a') of values of the given sizes to one
  // key; after each operation but the first, whether the record stayed where it was. A
  // rewrite stays while the old value's size varnum, value and spare room hold the new value's
  // size varnum and value; an append stays while the spare room holds the bytes and the growth
  // of the size varnum; a moved append leaves t / 2 - (sv(t) - 1) spare bytes for a value of
  // t bytes.
  const struct { std::vector<std::pair<char, size_t>> ops; std::vector<bool> stays; } cases[] = {
    {{{'s', 200}, {'s', 1}, {'s', 200}}, {true, true}},
    {{{'s', 200}, {'s', 1}, {'s', 201}}, {true, false}},
    {{{'s', 200}, {'s', 200}, {'s', 201}}, {true, false}},
    {{{'s', 127}, {'s', 1}, {'s', 127}}, {true, true}},
    {{{'s', 127}, {'s', 1}, {'s', 128}}, {true, false}},  // the size varnum grows
    {{{'s', 128}, {'s', 1}, {'s', 128}}, {true, true}},
    {{{'s', 128}, {'s', 1}, {'s', 129}}, {true, false}},
    {{{'s', 200}, {'s', 1}, {'a', 199}}, {true, true}},
    {{{'s', 200}, {'s', 1}, {'a', 200}}, {true, false}},
    {{{'s', 1}, {'a', 199}, {'a', 99}}, {false, true}},
    {{{'s', 1}, {'a', 199}, {'a', 100}}, {false, false}},
    {{{'s', 1}, {'a', 1}, {'a', 1}, {'a', 1}}, {false, true, false}},
    {{{'s', 1}, {'a', 126}, {'a', 62}, {'a', 1}}, {false, true, false}},
    {{{'s', 1}, {'a', 126}, {'a', 63}}, {false, false}},
    {{{'a', 1}, {'a', 1}, {'s', 2}, {'s', 3}, {'s', 4}}, {false, true, true, false}},
  };
  // For the row 's' 1, 'a' 126, 'a' 62, 'a' 1: the first append moves the record and makes 127
  // bytes with 127 / 2 = 63 spare. Appending 62 makes 189, whose varnum needs one byte more, so
  // exactly 63 are used and the record stays. The last byte finds no room and moves it. With 'a'
  // 63 in place of 62, 64 bytes would be needed, so that row expects a move.
  for (size_t i = 0; i < sizeof(cases) / sizeof(*cases); i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    const auto& c = cases[i];
    // The first operation creates the record and has no earlier address to compare with, so a row
    // has one expectation fewer than operations.
    ASSERT_EQ(c.ops.size(), c.stays.size() + 1);
    TinyHashMap map;
    std::string model;
    const char* rec = nullptr;
    for (size_t j = 0; j < c.ops.size(); j++) {
      // Each operation writes its own letter, so bytes left over from an earlier value would show
      // in the comparison.
      const std::string value(c.ops[j].second, static_cast<char>('a' + j));
      if (c.ops[j].first == 's') {
        map.set("key", 3, value.data(), value.size());
        model = value;
      } else {
        map.append("key", 3, value.data(), value.size());
        model += value;
      }
      ASSERT_EQ(get_or_none(map, "key"), model);
      const char* now = record_of(map, "key");
      if (j > 0) {
        EXPECT_EQ(now == rec, c.stays[j - 1]) << "operation " << j;
      }
      // The reference follows the record, so each expectation concerns one operation and not the
      // distance from the first address.
      rec = now;
    }
  }
}

// By the growth rule of the previous test the record moves at sizes 1, 2, 4, 7, 11, 17, 26 and so
// on up to 697, 15 times in all. The first append counts as a move because rec starts as null.
TEST(TinyHashMap, GrowingByAppendsReallocatesRarely) {
  TinyHashMap map;
  int moves = 0;
  const char* rec = nullptr;
  std::string model;
  for (int i = 0; i < 1000; i++) {
    map.append("k", 1, "a", 1);
    model += "a";
    const char* now = record_of(map, "k");
    if (now != rec) moves++;
    rec = now;
  }
  EXPECT_EQ(get_or_none(map, "k"), model);
  // Each move leaves room for about half the value again: about log(1000) / log(1.5) moves.
  EXPECT_GE(moves, 10);
  EXPECT_LE(moves, 20);
}

TEST(TinyHashMap, IteratesBucketByBucketInChainOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++) keys.push_back("key" + std::to_string(i));
  // 0 buckets mean 31; each key hangs in bucket hashmurmur(key) % 31, new keys at chain ends.
  for (size_t bnum : {size_t(0), size_t(31), size_t(40000)}) {
    SCOPED_TRACE("bnum " + std::to_string(bnum));
    TinyHashMap map(bnum);
    for (const auto& key : keys) map.set(key.data(), key.size(), "v", 1);
    // The expected order needs the bucket count the map really uses, and a modulo by 0 would be
    // undefined.
    const size_t real = bnum == 0 ? 31 : bnum;
    std::vector<std::string> expect = keys;
    // The sort must be stable: keys of one bucket compare equal and have to keep their insertion
    // order, which is their order in the chain. With 40000 buckets for 200 keys most buckets are
    // empty, so the iterator also has to skip long gaps.
    std::stable_sort(expect.begin(), expect.end(), [&](const std::string& a, const std::string& b) {
      return zembra::hashmurmur(a.data(), a.size()) % real <
             zembra::hashmurmur(b.data(), b.size()) % real;
    });
    std::vector<std::string> got;
    for (const auto& rec : iterate(map)) got.push_back(rec.first);
    EXPECT_EQ(got, expect);
  }
}

TEST(TinyHashMap, IteratorSurvivesChangesAndSeesOnlyBucketsNotReached) {
  const size_t bnum = 5;
  // This repeats the map's own choice of bucket, so that the test can predict which new keys the
  // walk will still reach. Five buckets for 100 keys make many new keys fall into the bucket being
  // walked.
  auto bucket = [&](const std::string& key) {
    return zembra::hashmurmur(key.data(), key.size()) % bnum;
  };
  TinyHashMap map(bnum);
  std::set<std::string> keys;
  for (int i = 0; i < 100; i++) {
    std::string key = std::to_string(i);
    map.set(key.data(), key.size(), key.data(), key.size());
    keys.insert(key);
  }
  // While walking, remove each original key and add a new one; a new key is visited exactly
  // when its bucket comes after the bucket being walked.
  std::multiset<std::string> seen;
  std::map<std::string, bool> added;  // new key -> whether it must be visited
  TinyHashMap::Iterator it(&map);
  size_t ksiz, vsiz;
  // The counter advances with every visited record, new ones included, so the names built from it
  // are distinct.
  for (int n = 0; const char* kbuf = it.get_key(&ksiz); n++) {
    std::string key(kbuf, ksiz);
    seen.insert(key);
    const char* vbuf = it.get_value(&vsiz);
    EXPECT_EQ(std::string(vbuf, vsiz), key);
    // New keys that the walk reaches are left alone. If they too were replaced by further keys,
    // the walk could keep feeding itself.
    if (keys.count(key)) {
      ASSERT_TRUE(map.remove(kbuf, ksiz));  // the iterator holds copies
      std::string extra = "new" + std::to_string(n);
      map.set(extra.data(), extra.size(), extra.data(), extra.size());
      // The comparison is strict: a key added to the bucket being walked must not be visited, even
      // though it joins the end of that chain.
      added[extra] = bucket(extra) > bucket(key);
    }
    it.step();
  }
  // A multiset is used so that a key visited twice fails here, where a plain set would hide it.
  for (const auto& key : keys) EXPECT_EQ(seen.count(key), 1u) << key;
  for (const auto& extra : added) EXPECT_EQ(seen.count(extra.first), extra.second ? 1u : 0u);
  // The total rules out visits to keys that belong to neither group, which the per-key counts
  // above would miss.
  EXPECT_EQ(seen.size(), keys.size() + std::count_if(added.begin(), added.end(),
                                                     [](const auto& e) { return e.second; }));
  // Each of the 100 original keys was removed and replaced by one new key, so the map ends with as
  // many records as there are added keys.
  EXPECT_EQ(map.count(), added.size());
}

TEST(TinyHashMap, SorterOrdersUnsignedBytesWithPrefixFirst) {
  TinyHashMap map;
  // "\xff" would sort first if bytes were compared as signed char; as unsigned it comes last. The
  // empty key is a prefix of every other key and leads.
  for (const char* key : {"b", "ab", "a", "\xff", "", "a\x01", "B"}) {
    map.set(key, std::strlen(key), "v", 1);
  }
  std::vector<std::string> got;
  for (const auto& rec : sorted(map)) got.push_back(rec.first);
  EXPECT_EQ(got, (std::vector<std::string>{"", "B", "a", "a\x01", "ab", "b", "\xff"}));
  TinyHashMap empty;
  TinyHashMap::Iterator it(&empty);
  size_t size;
  EXPECT_EQ(it.get_key(&size), nullptr);
  // Stepping an iterator that has no record must be harmless and leave it at its end; the sorter
  // is held to the same below.
  it.step();
  EXPECT_EQ(it.get_value(&size), nullptr);
  TinyHashMap::Sorter sorter(&empty);
  EXPECT_EQ(sorter.get_key(&size), nullptr);
  sorter.step();
  EXPECT_EQ(sorter.get_value(&size), nullptr);
}

using NodeMap = LinkedHashMap<int64_t, int*>;

// The order list walked from the first end and, reversed, from the last end.
std::vector<int64_t> forward(const NodeMap& map) {
  // Following the links in one direction would not notice damage to the other, so the tests
  // compare this walk and the backward one with the same expected keys.
  std::vector<int64_t> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<int64_t> backward(const NodeMap& map) {
  std::vector<int64_t> keys;
  // Stepping back from the first record has to give end(), so the same end marker stops the walk
  // in both directions.
  for (auto it = map.last(); it != map.end(); --it) keys.push_back(it.key());
  std::reverse(keys.begin(), keys.end());
  return keys;
}

// An insertion-ordered model: the list runs from the first end to the last end.
struct OrderModel {
  // The values are kept as pointers and compared by address, which checks that the map hands back
  // the very pointer it was given.
  std::list<std::pair<int64_t, int*>> order;

  std::list<std::pair<int64_t, int*>>::iterator find(int64_t key) {
    return std::find_if(order.begin(), order.end(), [&](const auto& r) { return r.first == key; });
  }
  void move(std::list<std::pair<int64_t, int*>>::iterator it, NodeMap::MoveMode mode) {
    // splice relinks the node without copying it, so the iterator stays valid. MOVE_KEEP matches
    // neither test and leaves the order as it is.
    if (mode == NodeMap::MOVE_TO_FIRST) order.splice(order.begin(), order, it);
    if (mode == NodeMap::MOVE_TO_LAST) order.splice(order.end(), order, it);
  }
  std::vector<int64_t> keys() const {
    std::vector<int64_t> keys;
    for (const auto& r : order) keys.push_back(r.first);
    return keys;
  }
};

// Writers that lock per bucket may work on distinct buckets at once: the record count they
// share stays exact, so that a Sorter made afterwards sees every record.
TEST(TinyHashMap, WritersOfDistinctBucketsKeepTheCountThreads) {
  const size_t bnum = 1021, slots = 16;
  const int thnum = 8, keys = 4000;
  TinyHashMap map(bnum);
  std::vector<std::mutex> locks(slots);
  std::vector<std::thread> ths;
  for (int t = 0; t < thnum; t++) {
    ths.emplace_back([&, t] {
      for (int i = 0; i < keys; i++) {
        // i * 8 + t gives every thread its own keys, 32000 different ones in all, so threads share
        // buckets but not records.
        std::string key = std::to_string(i * thnum + t);
        // The slot is derived from the bucket, so two keys of one bucket share a mutex and a chain
        // has one writer at a time. Keys in different slots run in parallel, which leaves the
        // record count as the state they contend for. Taking the slot from the raw hash instead
        // could give one bucket two mutexes.
        size_t slot = zembra::hashmurmur(key.data(), key.size()) % bnum % slots;
        std::lock_guard<std::mutex> lock(locks[slot]);
        map.append(key.data(), key.size(), "a", 1);
        // The second append finds the key present and must not raise the count again.
        map.append(key.data(), key.size(), "b", 1);
        if (i % 3 == 0) map.remove(key.data(), key.size());
      }
    });
  }
  for (auto& th : ths) th.join();
  // Each thread removes the keys with i = 0, 3, 6 and so on, which is (4000 + 2) / 3 = 1334 of
  // them. It keeps 2666, so eight threads leave 21328 records.
  size_t expected = thnum * (keys - (keys + 2) / 3);
  EXPECT_EQ(map.count(), expected);
  EXPECT_EQ(sorted(map).size(), expected);
}

TEST(LinkedHashMap, MatchesAnOrderedModelUnderRandomOperations) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  std::vector<int> values(64);
  // Two maps with different bucket counts are needed because migrate moves a record from one to
  // the other, and chain positions then differ between them.
  NodeMap maps[2] = {NodeMap(7), NodeMap(0)};
  OrderModel models[2];
  for (int i = 0; i < 20000; i++) {
    int m = rnd.uniform(2);
    NodeMap& map = maps[m];
    OrderModel& model = models[m];
    // Negative keys too: the bucket takes the key as unsigned.
    int64_t key = static_cast<int64_t>(rnd.uniform(40)) - 10;
    auto mode = static_cast<NodeMap::MoveMode>(rnd.uniform(3));
    int* value = &values[rnd.uniform(values.size())];
    // The model is searched before the map is changed, so this iterator tells whether the key was
    // present when the operation began.
    auto it = model.find(key);
    switch (rnd.uniform(4)) {
      case 0: {
        int** got = map.get(key, mode);
        ASSERT_EQ(got != nullptr, it != model.order.end());
        if (got) {
          ASSERT_EQ(*got, it->second);
          model.move(it, mode);
        }
        break;
      }
      case 1: {
        // An existing record takes the new value and then moves as the mode says. A new one goes
        // to the front for MOVE_TO_FIRST and to the back for the other two modes, as MOVE_KEEP has
        // no old position to keep.
        int** got = map.set(key, value, mode);
        ASSERT_EQ(*got, value);
        if (it != model.order.end()) {
          it->second = value;
          model.move(it, mode);
        } else if (mode == NodeMap::MOVE_TO_FIRST) {
          model.order.emplace_front(key, value);
        } else {
          model.order.emplace_back(key, value);
        }
        break;
      }
      case 2:
        ASSERT_EQ(map.remove(key), it != model.order.end());
        if (it != model.order.end()) model.order.erase(it);
        break;
      default: {
        NodeMap& dest = maps[1 - m];
        OrderModel& dmodel = models[1 - m];
        int** got = map.migrate(key, &dest, mode);
        ASSERT_EQ(got != nullptr, it != model.order.end());
        // A key missing from the source changes neither map, so both models stay as they are.
        if (!got) break;
        ASSERT_EQ(*got, it->second);
        // The pointer is copied out first because erasing the node invalidates the iterator.
        int* moved = it->second;
        model.order.erase(it);
        auto dit = dmodel.find(key);
        if (dit != dmodel.order.end()) {
          // A record already in the destination takes the migrated value at its own position, and
          // the mode is applied from there.
          dit->second = moved;
          dmodel.move(dit, mode);
        } else if (mode == NodeMap::MOVE_TO_FIRST) {
          dmodel.order.emplace_front(key, moved);
        } else {
          dmodel.order.emplace_back(key, moved);
        }
        // The lookup uses MOVE_KEEP so that the check itself does not disturb the order.
        ASSERT_EQ(*dest.get(key, NodeMap::MOVE_KEEP), moved);
      }
    }
    // Both maps are checked on every step, as a migration changes the two at once.
    for (int j = 0; j < 2; j++) {
      ASSERT_EQ(maps[j].count(), models[j].order.size());
      // Full walks are rationed, but lists of fewer than three records are walked each time: they
      // are cheap, and there a change touches the first or last link.
      if (i % 97 == 0 || maps[j].count() < 3) {
        ASSERT_EQ(forward(maps[j]), models[j].keys());
        ASSERT_EQ(backward(maps[j]), models[j].keys());
      }
      if (models[j].order.empty()) {
        ASSERT_EQ(maps[j].first_key(), nullptr);
        ASSERT_EQ(maps[j].last_value(), nullptr);
      } else {
        ASSERT_EQ(*maps[j].first_key(), models[j].order.front().first);
        ASSERT_EQ(*maps[j].first_value(), models[j].order.front().second);
        ASSERT_EQ(*maps[j].last_key(), models[j].order.back().first);
        ASSERT_EQ(*maps[j].last_value(), models[j].order.back().second);
      }
    }
    if (i % 5000 == 4999) {
      // Clearing just the map last used leaves the other one filled, so later migrations run
      // between an empty and a populated map.
      maps[m].clear();
      models[m].order.clear();
    }
  }
}

TEST(LinkedHashMap, MovesRecordsToEitherEnd) {
  int v1 = 1, v2 = 2, v3 = 3;
  NodeMap map(3);
  map.set(1, &v1, NodeMap::MOVE_TO_LAST);
  map.set(2, &v2, NodeMap::MOVE_TO_LAST);
  map.set(3, &v3, NodeMap::MOVE_TO_LAST);
  EXPECT_EQ(*map.get(1, NodeMap::MOVE_TO_LAST), &v1);
  EXPECT_EQ(forward(map), (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(*map.get(1, NodeMap::MOVE_TO_FIRST), &v1);
  EXPECT_EQ(forward(map), (std::vector<int64_t>{1, 2, 3}));
  map.get(2, NodeMap::MOVE_KEEP);
  map.set(4, &v1, NodeMap::MOVE_TO_FIRST);
  // Key 5 is new, so MOVE_KEEP puts it at the last end.
  map.set(5, &v1, NodeMap::MOVE_KEEP);
  EXPECT_EQ(forward(map), (std::vector<int64_t>{4, 1, 2, 3, 5}));
  EXPECT_EQ(map.get(9, NodeMap::MOVE_TO_LAST), nullptr);
  EXPECT_FALSE(map.remove(9));
}

TEST(LinkedHashMap, AnyBucketCountHoldsEveryKey) {
  // One bucket (a single chain), the default, and an array large enough for mapalloc; keys
  // that collide modulo each count and negative keys, taken as unsigned.
  const int64_t keys[] = {0, 1, -1, 31, 62, 40000, 80000, -40000, INT64_MAX, INT64_MIN, 7};
  // One value serves all keys, since this test is about finding keys and keeping order.
  int value = 0;
  for (size_t bnum : {size_t(1), size_t(0), size_t(40000)}) {
    SCOPED_TRACE("bnum " + std::to_string(bnum));
    NodeMap map(bnum);
    // Taken as unsigned, -40000 modulo 40000 is 31616 and not 0, so it does not join the chain of
    // 0, 40000 and 80000 in the largest map. A signed modulo would give negative indexes for other
    // keys, such as -1.
    for (int64_t key : keys) map.set(key, &value, NodeMap::MOVE_TO_LAST);
    EXPECT_EQ(map.count(), sizeof(keys) / sizeof(*keys));
    EXPECT_EQ(forward(map), std::vector<int64_t>(std::begin(keys), std::end(keys)));
    for (int64_t key : keys) EXPECT_NE(map.get(key, NodeMap::MOVE_KEEP), nullptr) << key;
    EXPECT_EQ(map.get(2, NodeMap::MOVE_KEEP), nullptr);
    // Both removed keys lie inside the order list, so the neighbours on either side have to be
    // joined for the walk below to match.
    EXPECT_TRUE(map.remove(-1));
    EXPECT_TRUE(map.remove(INT64_MIN));
    EXPECT_FALSE(map.remove(-1));
    EXPECT_EQ(forward(map),
              (std::vector<int64_t>{0, 1, 31, 62, 40000, 80000, -40000, INT64_MAX, 7}));
  }
}

TEST(LinkedHashMap, MigrateOntoAnExistingKeyTakesItsPlace) {
  int a = 1, b = 2, c = 3;
  NodeMap src, dest;
  src.set(2, &a, NodeMap::MOVE_TO_LAST);
  dest.set(1, &b, NodeMap::MOVE_TO_LAST);
  dest.set(2, &b, NodeMap::MOVE_TO_LAST);
  dest.set(3, &c, NodeMap::MOVE_TO_LAST);
  // The displaced record of the destination is freed (ASan reports a leak otherwise), its
  // value is not: the map owns no values.
  EXPECT_EQ(*src.migrate(2, &dest, NodeMap::MOVE_KEEP), &a);
  EXPECT_EQ(src.count(), 0u);
  EXPECT_EQ(dest.count(), 3u);
  // Under MOVE_KEEP key 2 stays between 1 and 3, although its value now comes from the source.
  EXPECT_EQ(forward(dest), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(*dest.get(2, NodeMap::MOVE_KEEP), &a);
  EXPECT_EQ(src.migrate(2, &dest, NodeMap::MOVE_KEEP), nullptr);
  // The source is empty again by now, so the migrated record becomes both its first and its last.
  EXPECT_EQ(*dest.migrate(2, &src, NodeMap::MOVE_TO_FIRST), &a);
  EXPECT_EQ(forward(dest), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(*dest.migrate(1, &src, NodeMap::MOVE_TO_LAST), &b);
  EXPECT_EQ(forward(src), (std::vector<int64_t>{2, 1}));
}

TEST(TinyArrayList, MatchesADequeUnderRandomOperations) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  TinyArrayList list;
  std::deque<std::string> model;
  for (int i = 0; i < 20000; i++) {
    // A third of the draws range up to 399 bytes and the rest stay below 5, so empty, short and
    // multi-byte-varnum sizes all occur.
    std::string value = rnd.bytes(rnd.uniform(3) == 0 ? rnd.uniform(400) : rnd.uniform(5));
    switch (rnd.uniform(8)) {
      case 0:
        list.push(value.data(), value.size());
        model.push_back(value);
        break;
      case 1:
        list.unshift(value.data(), value.size());
        model.push_front(value);
        break;
      case 2: {
        // The range includes the element count itself, so insertion at the very end, and into an
        // empty list, is covered too.
        size_t idx = rnd.uniform(model.size() + 1);
        list.insert(value.data(), value.size(), idx);
        model.insert(model.begin() + idx, value);
        break;
      }
      case 3:
        // An empty list must report false from pop and shift instead of failing. remove and get
        // take an index that has to exist, so their cases below are skipped when the model is
        // empty.
        ASSERT_EQ(list.pop(), !model.empty());
        if (!model.empty()) model.pop_back();
        break;
      case 4:
        ASSERT_EQ(list.shift(), !model.empty());
        if (!model.empty()) model.pop_front();
        break;
      case 5:
        if (!model.empty()) {
          size_t idx = rnd.uniform(model.size());
          list.remove(idx);
          model.erase(model.begin() + idx);
        }
        break;
      default:
        if (!model.empty()) {
          size_t idx = rnd.uniform(model.size());
          size_t size = 0;
          const char* buf = list.get(idx, &size);
          ASSERT_EQ(std::string(buf, size), model[idx]);
        }
    }
    ASSERT_EQ(list.count(), model.size());
    // The list is cleared after steps 7000 and 14000, and the last 6000 steps fill it again for
    // the drain below.
    if (i % 7000 == 6999) {
      list.clear();
      model.clear();
    }
  }
  // Draining from the front checks every element that is left. The bytes are compared before
  // shift, which may free or move them.
  while (!model.empty()) {
    size_t size = 0;
    const char* buf = list.get(0, &size);
    ASSERT_EQ(std::string(buf, size), model.front());
    ASSERT_TRUE(list.shift());
    model.pop_front();
  }
  EXPECT_FALSE(list.pop());
  EXPECT_FALSE(list.shift());
}

}  // namespace
