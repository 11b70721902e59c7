// zbcachedb_stress.cc: long runs of cursors moved across slots while other threads remove the
// records they land on; run under ASan and TSan.
#include "zbcachedb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"

namespace zembra {
namespace {

// Each of the 20 rounds opens a small cache in which 12 threads do 50000 random operations each,
// about half of them removals, while 4 more threads walk 8 cursors each over the same keys. The
// capacity rises from 16 to 64 records and back while the keys grow from 48 to 200, so insertions
// evict as well and cursors keep losing the record they stand on. A value is one letter repeated,
// which lets a cursor thread notice bytes mixed from two values without knowing who wrote them.
TEST(CacheDB, ThreadsStressingCursorsAndRemovalsKeepCursorsValid) {
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 20; round++) {
    CacheDB db;
    ASSERT_TRUE(db.tune_buckets(32 + round * 16));
    ASSERT_TRUE(db.cap_count(16 * (1 + round % 4)));
    ASSERT_TRUE(db.open("a", BasicDB::MODE_WRITER));
    const int keynum = 48 + round * 8;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; t++) {
      threads.emplace_back([&, t] {
        zbtest::Rnd rnd(seed + round * 100 + t);
        for (int i = 0; i < 50000; i++) {
          std::string key = std::to_string(rnd.uniform(keynum));
          switch (rnd.uniform(4)) {
            case 0:
            case 1:
              db.remove(key);
              break;
            case 2:
              db.set(key, std::string(rnd.uniform(60), 'a' + rnd.uniform(26)));
              break;
            default: {
              std::string value;
              db.get(key, &value);
            }
          }
        }
      });
    }
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        zbtest::Rnd rnd(seed + round * 100 + 50 + t);
        std::vector<std::unique_ptr<DB::Cursor>> curs;
        for (int i = 0; i < 8; i++) curs.emplace_back(db.cursor());
        while (!stop.load()) {
          for (auto& cur : curs) {
            std::string key, value;
            // A get fails when the cursor has run off the end or its last record went away. The
            // random key may be absent too, so the first record is tried next; when that also
            // fails on an empty cache, the next pass starts over.
            if (!cur->get(&key, &value, rnd.uniform(3) == 0)) {
              if (!cur->jump(std::to_string(rnd.uniform(keynum)))) cur->jump();
              continue;
            }
            if (!value.empty()) {
              ASSERT_EQ(value.find_first_not_of(value[0]), std::string::npos);
            }
          }
        }
      });
    }
    // The 12 writers end by themselves, but the cursor threads loop until stop is set, so they can
    // only be joined after the store.
    for (int t = 0; t < 12; t++) threads[t].join();
    stop.store(true);
    for (size_t t = 12; t < threads.size(); t++) threads[t].join();
  }
}

}  // namespace
}  // namespace zembra
