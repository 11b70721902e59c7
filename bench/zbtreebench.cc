// zbtreebench.cc: the B+ tree over the file hash database beside the installed ordered peer
// stores, in one run with the same keys: fill in ascending order, fill in random order, read in
// random order and scan forward in key order with a cursor (readseq) and, for the tree, with
// iterate, none of them syncing.
//
//   zbtreebench [--num=1000000] [--dir=/tmp] [--seed=19780211] [--peers=all|none]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zbbench.h"
#include "zbplantdb.h"

#ifdef ZB_PEER_LMDB
#include <lmdb.h>
#endif
#ifdef ZB_PEER_LEVELDB
#include <leveldb/db.h>
#endif

namespace {


// A store under test. A fill runs between begin_fill and end_fill (one write transaction for
// the peers that need one); scan walks every record in key order with a cursor and iterate
// with the store's own walk, if it has one, each copying every key and value; both return the
// number of records, or -1 when the store cannot.
class Store {
 public:
  // main() holds the stores by base pointer and deletes them through it.
  virtual ~Store() = default;
  virtual const char* name() = 0;
  // run() opens the same object twice with a close() between, so an implementation must be able to
  // start afresh after close().
  virtual bool open(const std::string& path) = 0;
  // Stores that need no transaction around a fill keep these two defaults.
  virtual bool begin_fill() { return true; }
  virtual bool put(const std::string& key, const std::string& value) = 0;
  virtual bool end_fill() { return true; }
  virtual bool get(const std::string& key, std::string* value) = 0;
  virtual int64_t scan() = 0;
  // A negative result makes run() leave out the iterate line.
  virtual int64_t iterate() { return -1; }
  virtual bool close() = 0;
};

typedef zembra::PlantDB<zembra::HashDB, zembra::BasicDB::DBTYPE_HASH_TREE> HashTree;

class TreeStore : public Store {
 public:
  const char* name() override { return "zembra PlantDB<HashDB>"; }
  bool open(const std::string& path) override {
    // A new object for each open, so that no cached page of the ascending fill is left to help the
    // random one.
    db_.reset(new HashTree);
    db_->tune_map(256LL << 20);
    db_->tune_page_cache(256LL << 20);
    return db_->open(path, zembra::BasicDB::MODE_WRITER | zembra::BasicDB::MODE_CREATE |
                               zembra::BasicDB::MODE_TRUNCATE);
  }
  bool put(const std::string& key, const std::string& value) override {
    return db_->set(key, value);
  }
  bool get(const std::string& key, std::string* value) override { return db_->get(key, value); }
  int64_t scan() override {
    // The caller owns the cursor. The local unique_ptr deletes it on return, before close() can be
    // called on the database.
    std::unique_ptr<HashTree::Cursor> cur(db_->cursor());
    // A failed jump is reported as -1, which run() prints as not available.
    if (!cur->jump()) return -1;
    // The true argument of get() steps the cursor on after the copy; the loop relies on it to move
    // and ends when get() fails.
    int64_t cnt = 0;
    std::string key, value;
    while (cur->get(&key, &value, true)) cnt++;
    return cnt;
  }
  int64_t iterate() override {
    // Copies keys and values as scan() does, so the two figures differ by the way of walking and
    // not by the work per record. The strings are members, so their buffers are reused from record
    // to record.
    class Copier : public zembra::DB::Visitor {
     public:
      int64_t cnt = 0;
      const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                             size_t*) override {
        key_.assign(kbuf, ksiz);
        value_.assign(vbuf, vsiz);
        cnt++;
        return NOP;
      }

     private:
      std::string key_, value_;
    } copier;
    return db_->iterate(&copier, false) ? copier.cnt : -1;
  }
  bool close() override { return db_->close(); }

 private:
  std::unique_ptr<HashTree> db_;
};

#ifdef ZB_PEER_LMDB
// Keeps one read transaction from open() to close() and uses it for get() and scan(). It is parked
// while a fill runs, and the write transaction lives just between begin_fill() and end_fill().
class LmdbStore : public Store {
 public:
  const char* name() override { return "peer LMDB"; }
  bool open(const std::string& path) override {
    if (mdb_env_create(&env_) != 0) return false;
    mdb_env_set_mapsize(env_, 4LL << 30);
    // LMDB expects the directory to exist. The result is not needed, since a missing directory
    // makes the open below fail.
    mkdir(path.c_str(), 0755);
    if (mdb_env_open(env_, path.c_str(), MDB_NOSYNC, 0644) != 0) return false;
    MDB_txn* txn;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    if (mdb_dbi_open(txn, nullptr, 0, &dbi_) != 0) return false;
    // The commit comes first: it makes dbi_ usable by later transactions, such as the reader begun
    // here.
    return mdb_txn_commit(txn) == 0 && mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rtxn_) == 0;
  }
  bool begin_fill() override {
    // Gives up the reader's snapshot but keeps its handle for the renewal. A snapshot held during
    // the fill would keep LMDB from reusing the pages it still refers to.
    mdb_txn_reset(rtxn_);
    return mdb_txn_begin(env_, nullptr, 0, &wtxn_) == 0;
  }
  bool put(const std::string& key, const std::string& value) override {
    // MDB_val has no const pointer, hence the cast; mdb_put with these flags copies the bytes and
    // does not change them.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    return mdb_put(wtxn_, dbi_, &k, &v, 0) == 0;
  }
  // The renewal has to follow the commit, because a reader sees the state at the time it starts;
  // in the other order get() and scan() would find none of the new records.
  bool end_fill() override { return mdb_txn_commit(wtxn_) == 0 && mdb_txn_renew(rtxn_) == 0; }
  bool get(const std::string& key, std::string* value) override {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    bool ok = mdb_get(rtxn_, dbi_, &k, &v) == 0;
    // The pointer leads into LMDB's map and is tied to the transaction, so the bytes are copied.
    // On a miss *value keeps its old content.
    if (ok) value->assign(static_cast<char*>(v.mv_data), v.mv_size);
    return ok;
  }
  int64_t scan() override {
    MDB_cursor* cur;
    if (mdb_cursor_open(rtxn_, dbi_, &cur) != 0) return -1;
    MDB_val k, v;
    int64_t cnt = 0;
    std::string key, value;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      key.assign(static_cast<char*>(k.mv_data), k.mv_size);
      value.assign(static_cast<char*>(v.mv_data), v.mv_size);
      cnt++;
    }
    // Closed while its transaction is still live; ending a read-only transaction would not free
    // it.
    mdb_cursor_close(cur);
    return cnt;
  }
  bool close() override {
    // LMDB requires all transactions to be finished before the environment is closed.
    mdb_txn_abort(rtxn_);
    mdb_env_close(env_);
    return true;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_txn* wtxn_ = nullptr;
  MDB_txn* rtxn_ = nullptr;
  MDB_dbi dbi_ = 0;
};
#endif

#ifdef ZB_PEER_LEVELDB
// Uses the default begin_fill() and end_fill(), so each put is a write of its own. The default
// WriteOptions do not sync, in line with the other stores.
class LeveldbStore : public Store {
 public:
  const char* name() override { return "peer LevelDB"; }
  bool open(const std::string& path) override {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(options, path, &db).ok()) return false;
    // Ownership is taken after a successful open, so a failed one leaves db_ as it was.
    db_.reset(db);
    return true;
  }
  bool put(const std::string& key, const std::string& value) override {
    return db_->Put(leveldb::WriteOptions(), key, value).ok();
  }
  bool get(const std::string& key, std::string* value) override {
    return db_->Get(leveldb::ReadOptions(), key, value).ok();
  }
  int64_t scan() override {
    // LevelDB wants iterators deleted before their database; this one goes at the end of the
    // function.
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    int64_t cnt = 0;
    std::string key, value;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // The slices are valid only until the iterator moves, so both are copied into strings, as
      // the other scans do.
      key = it->key().ToString();
      value = it->value().ToString();
      cnt++;
    }
    return cnt;
  }
  bool close() override {
    // Deleting the database closes it and releases its lock, without which the second open() on
    // the path would fail.
    db_.reset();
    return true;
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};
#endif

// found chooses the last column: zero or more prints the count of records found, a negative number
// prints the throughput.
void line(const char* op, double sec, int64_t num, int64_t found, const char* name) {
  char extra[64];
  if (found >= 0) {
    std::snprintf(extra, sizeof(extra), "(%lld of %lld found)", (long long)found, (long long)num);
  } else {
    // A record is 16 bytes, 8 of key and 8 of value: 1,000,000 records in 0.5 s give 30.5 MB/s and
    // 0.500 micros/op.
    std::snprintf(extra, sizeof(extra), "%6.1f MB/s", num * 16 / sec / 1048576.0);
  }
  std::printf("%-12s: %9.3f micros/op; %-26s %s\n", op, sec * 1e6 / num, extra, name);
  std::fflush(stdout);
}

// The time taken around this call includes end_fill(), so the commit is part of the fill. A
// failure returns with the transaction still open, and run() then aborts the process.
bool fill(Store* store, const std::vector<uint64_t>& keys) {
  if (!store->begin_fill()) return false;
  for (uint64_t k : keys) {
    if (!store->put(zembra::bench_fixed8(k), zembra::bench_fixed8(k * 3))) return false;
  }
  return store->end_fill();
}

void run(Store* store, const std::string& path, const std::vector<uint64_t>& seq,
         const std::vector<uint64_t>& rnd, const std::vector<uint64_t>& read) {
  const int64_t num = seq.size();
  zembra::File::remove_recursively(path);
  // A store that cannot be opened at first is reported and skipped, so the others still run. After
  // that, a failed open or fill ends the program.
  if (!store->open(path)) {
    std::printf("%s: open failed\n", store->name());
    return;
  }
  double start = zembra::bench_now();
  if (!fill(store, seq)) std::abort();
  line("fillseq", zembra::bench_now() - start, num, -1, store->name());
  store->close();
  // The random fill starts from nothing again. Its records are the ones read, scanned and iterated
  // below, so those figures describe a store built in random order.
  zembra::File::remove_recursively(path);
  if (!store->open(path)) std::abort();
  start = zembra::bench_now();
  if (!fill(store, rnd)) std::abort();
  line("fillrandom", zembra::bench_now() - start, num, -1, store->name());
  std::string value;
  int64_t found = 0;
  start = zembra::bench_now();
  for (uint64_t k : read) found += store->get(zembra::bench_fixed8(k), &value);
  line("readrandom", zembra::bench_now() - start, num, found, store->name());
  start = zembra::bench_now();
  int64_t cnt = store->scan();
  // The time is dropped when the store could not scan. Otherwise cnt takes the place of found, and
  // a count below num shows up in the printed line.
  if (cnt < 0) {
    std::printf("%-12s: not available; %s\n", "readseq", store->name());
  } else {
    line("readseq", zembra::bench_now() - start, num, cnt, store->name());
  }
  start = zembra::bench_now();
  cnt = store->iterate();
  if (cnt >= 0) line("iterate", zembra::bench_now() - start, num, cnt, store->name());
  store->close();
  zembra::File::remove_recursively(path);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 1000000;
  std::string dir = "/tmp";
  uint64_t seed = 19780211;
  bool peers = true;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!std::strncmp(arg, "--num=", 6)) {
      num = std::atoll(arg + 6);
    } else if (!std::strncmp(arg, "--dir=", 6)) {
      dir = arg + 6;
    } else if (!std::strncmp(arg, "--seed=", 7)) {
      seed = std::strtoull(arg + 7, nullptr, 10);
    } else if (!std::strcmp(arg, "--peers=none")) {
      peers = false;
    } else if (std::strcmp(arg, "--peers=all")) {
      // Reached for anything but --peers=all, for which strcmp returns 0 and peers keeps its
      // default of true.
      std::fprintf(stderr, "usage: %s [--num=N] [--dir=D] [--seed=S] [--peers=all|none]\n",
                   argv[0]);
      return 1;
    }
  }
#ifndef __OPTIMIZE__
  std::printf("WARNING: built without optimization; numbers are not meaningful\n");
#endif
#ifndef NDEBUG
  std::printf("WARNING: assertions are on\n");
#endif
  std::printf("records: %lld of 8-byte keys and 8-byte values; dir: %s\n", (long long)num,
              dir.c_str());
  std::printf("CPUs: %s\n", zembra::bench_cpus().c_str());
  std::mt19937_64 rnd(seed);
  std::vector<uint64_t> seq(num), shuffled(num);
  // Distinct numbers in ascending order with gaps between them: 0, 7919, 15838.
  for (int64_t i = 0; i < num; i++) seq[i] = static_cast<uint64_t>(i) * 7919;
  shuffled = seq;
  std::shuffle(shuffled.begin(), shuffled.end(), rnd);
  std::vector<uint64_t> read = seq;
  // The generator goes on from the first shuffle, so the read order differs from the fill order,
  // while the seed fixes both.
  std::shuffle(read.begin(), read.end(), rnd);

  std::vector<std::pair<std::unique_ptr<Store>, std::string>> stores;
  // The process id keeps the files of runs in the same directory apart.
  const std::string base = dir + "/zbtreebench-" + std::to_string(getpid());
  stores.emplace_back(new TreeStore, base + ".zbt");
  if (peers) {
#ifdef ZB_PEER_LMDB
    stores.emplace_back(new LmdbStore, base + ".lmdb");
#endif
#ifdef ZB_PEER_LEVELDB
    stores.emplace_back(new LeveldbStore, base + ".leveldb");
#endif
  }
  // The stores run one after another on the same three key orders, and each removes its files
  // before the next starts.
  for (auto& store : stores) run(store.first.get(), store.second, seq, shuffled, read);
  // The peak belongs to the whole process, key vectors and all stores together, so --peers=none is
  // the way to see it for the tree without the peers. Linux gives ru_maxrss in KiB.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %lld KiB\n", (long long)usage.ru_maxrss);
  return 0;
}
