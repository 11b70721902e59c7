// zbfuzz_hashdb.cc: an arbitrary HashDB file opened (repaired or not, as a writer or a reader),
// walked by cursor, iteration and parallel scan, changed, closed and reopened. The file must
// open or fail with an error; when every operation succeeded, the reopened file holds what was
// written.
#include <map>
#include <mutex>
#include <set>

#include "zbfuzz.h"
#include "zbhashdb.h"

namespace {

using zembra::BasicDB;
using zembra::HashDB;

// The plan's first byte.
enum Flag {
  PWRITER = 1 << 0,    // open as a writer and change records
  PNOREPAIR = 1 << 1,  // open with MODE_NO_REPAIR
  PSMALLMAP = 1 << 2,  // map only 64 bytes, so that reads go beyond the mapping
  PDEFRAG = 1 << 3,    // defragment after every change
  PTRAN = 1 << 4,      // change inside a transaction that is aborted, then in one committed
};

// Gathers the records visited; scan_parallel calls it from several threads.
class Collector : public BasicDB::Visitor {
 public:
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t*) override {
    std::lock_guard<std::mutex> lk(mutex_);
    recs_.emplace(std::string(kbuf, ksiz), std::string(vbuf, vsiz));  // a key may recur
    return NOP;
  }
  std::mutex mutex_;
  std::multiset<std::pair<std::string, std::string>> recs_;
};

// Walks every record with a cursor; the number of steps is bounded by the file's regions.
int64_t walk(HashDB* db) {
  std::unique_ptr<HashDB::Cursor> cur(db->cursor());
  int64_t cnt = 0;
  int64_t limit = db->size() / 2 + 16;
  if (!cur->jump()) return 0;
  std::string key, value;
  while (cnt < limit && cur->get(&key, &value, true)) cnt++;
  ZBFUZZ_CHECK(cnt < limit);
  return cnt;
}

// The records this plan writes: their keys do not occur in the seeds.
const char* const KEYS[] = {"fz-a", "fz-bb", "fz-ccc"};

void tune(HashDB* db, uint8_t flags) {
  if (flags & PSMALLMAP) db->tune_map(64);
  if (flags & PDEFRAG) db->tune_defrag(1);
}

}  // namespace

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  struct Shape {
    int64_t bnum;
    int8_t apow, fpow;
    uint8_t opts;
    bool unclean;  // left marked open, as after a crash
  };
  const Shape shapes[] = {{7, 3, 2, 0, false},
                          {3, 0, 0, HashDB::OPT_SMALL, false},
                          {5, 4, 3, HashDB::OPT_LINEAR, false},
                          {7, 2, 2, HashDB::OPT_COMPRESS | HashDB::OPT_SMALL, false},
                          {7, 3, 2, 0, true}};
  const std::string path = scratch_dir() + "/seed.zbh";
  for (const Shape& sh : shapes) {
    zembra::File::remove(path);
    HashDB db;
    db.tune_buckets(sh.bnum);
    db.tune_alignment(sh.apow);
    db.tune_fbp(sh.fpow);
    db.tune_options(sh.opts);
    if (!db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) std::exit(1);
    for (int i = 0; i < 12; i++) {
      db.set("k" + std::to_string(i), std::string(i * 7 % 40, 'a' + i));
    }
    db.remove("k3");
    db.remove("k8");
    db.set("k5", "a longer value than before");
    std::string data;
    if (sh.unclean) {
      db.synchronize(false);
      data = read_whole(path);
    }
    db.close();
    if (!sh.unclean) data = read_whole(path);
    for (int flags : {0, PWRITER + 0, PWRITER | PSMALLMAP | PTRAN}) {
      put_seed(dir, std::string(1, flags) + data);
    }
  }
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  uint8_t flags = in.byte();
  std::string body = in.rest();
  const std::string path = zbfuzz::scratch("t.zbh");
  zembra::File::remove(path + ".wal");
  ZBFUZZ_CHECK(zembra::File::write_file(path, body.data(), body.size()));
  std::map<std::string, std::string> written;
  bool clean = true;
  {
    HashDB db;
    tune(&db, flags);
    uint32_t mode = (flags & PWRITER) ? BasicDB::MODE_WRITER : BasicDB::MODE_READER;
    if (flags & PNOREPAIR) mode |= BasicDB::MODE_NO_REPAIR;
    if (!db.open(path, mode)) {
      ZBFUZZ_CHECK(db.error().code() != BasicDB::Error::EC_SUCCESS);
      return 0;
    }
    walk(&db);
    Collector all;
    clean &= db.iterate(&all, false);
    Collector par;
    clean &= db.scan_parallel(&par, 2);
    if (clean) ZBFUZZ_CHECK(par.recs_ == all.recs_);
    for (const auto& rec : all.recs_) {
      std::string value;
      clean &= db.get(rec.first, &value);
    }
    if (flags & PWRITER) {
      if (flags & PTRAN) {
        clean &= db.begin_transaction();
        clean &= db.set(KEYS[0], "undone");
        if (!all.recs_.empty()) clean &= db.remove(all.recs_.begin()->first);
        clean &= db.end_transaction(false);
        clean &= db.begin_transaction();
      }
      for (int i = 0; i < 3; i++) {
        std::string value(i * 50, 'v');
        if (db.set(KEYS[i], value)) {
          written[KEYS[i]] = value;
        } else {
          clean = false;
        }
      }
      if (!all.recs_.empty()) {
        clean &= db.remove(all.recs_.rbegin()->first);
        clean &= db.append(all.recs_.begin()->first, "+appended");
      }
      clean &= db.remove(KEYS[1]);
      written.erase(KEYS[1]);
      if (flags & PTRAN) clean &= db.end_transaction(true);
      walk(&db);
    }
    clean &= db.close();
  }
  // The file written above opens again; after a session without any failure it holds every
  // record written.
  HashDB db;
  tune(&db, flags);
  if (!db.open(path, BasicDB::MODE_WRITER)) {
    if (clean && (flags & PWRITER)) std::fprintf(stderr, "reopen: %s\n", db.error().message());
    ZBFUZZ_CHECK(!clean || !(flags & PWRITER));
    return 0;
  }
  walk(&db);
  if (clean && (flags & PWRITER)) {
    for (const auto& rec : written) {
      std::string value;
      ZBFUZZ_CHECK(db.get(rec.first, &value) && value == rec.second);
    }
    std::string value;
    ZBFUZZ_CHECK(!db.get(KEYS[1], &value));
  }
  db.close();
  return 0;
}
