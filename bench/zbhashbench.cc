// zbhashbench.cc: the file hash database beside the installed peer stores, in one run with the
// same keys: fill in random order, read, read missing keys, overwrite and remove, none of them
// syncing; then single-record writes each committed durably, beside the disk's raw fsync.
//
//   zbhashbench [--num=1000000] [--durable=10000] [--dir=/tmp] [--seed=19780211]
//               [--peers=all|none]
#include <fcntl.h>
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
#include "zbhashdb.h"

#ifdef ZB_PEER_LMDB
#include <lmdb.h>
#endif
#ifdef ZB_PEER_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif
#ifdef ZB_PEER_GDBM
#include <gdbm.h>
#endif
#ifdef ZB_PEER_SQLITE
#include <sqlite3.h>
#endif

namespace {


// Drives several key-value stores through the same workloads behind one abstract interface and
// prints a line per store and phase. main draws the keys from one seeded generator, so the stores
// see the same keys in the same order. Each store first goes through run_plain without syncing,
// then, after a raw fsync baseline, through run_durable with a commit per record. One Store object
// serves both passes, so open must work again after close. LMDB and SQLite group plain operations
// into transactions, and a write phase calls flush before reading the clock so that the last
// partial batch is paid for.
const int64_t BATCH = 1000;  // operations per transaction of the peers that need one

// A store under test: the operations every workload uses. Durable puts commit each record to
// the device.
class Store {
 public:
  // main owns the stores through Store pointers, so deleting one must reach the derived
  // destructor.
  virtual ~Store() = default;
  virtual const char* name() = 0;
  virtual bool open(const std::string& path, bool durable) = 0;
  virtual bool put(const std::string& key, const std::string& value) = 0;
  // True means the key was found; run_plain adds the results up as its hit count.
  virtual bool get(const std::string& key, std::string* value) = 0;
  virtual bool remove(const std::string& key) = 0;
  virtual bool put_durable(const std::string& key, const std::string& value) = 0;
  // Ends a phase: commits what a batching peer holds.
  virtual bool flush() { return true; }
  virtual bool close() = 0;
};

class HashStore : public Store {
 public:
  const char* name() override { return "zembra HashDB"; }
  bool open(const std::string& path, bool durable) override {
    // A new object for each open, so the tuning of the plain pass does not carry over to the
    // durable one. Tuning comes before open.
    db_.reset(new zembra::HashDB);
    // Fixed counts that do not follow the options: with the default 1000000 plain and 10000
    // durable records they give 2 and 10 buckets per record.
    db_->tune_buckets(durable ? 100000 : 2000000);
    db_->tune_map(256LL << 20);
    return db_->open(path, zembra::BasicDB::MODE_WRITER | zembra::BasicDB::MODE_CREATE |
                               zembra::BasicDB::MODE_TRUNCATE);
  }
  bool put(const std::string& key, const std::string& value) override {
    return db_->set(key, value);
  }
  bool get(const std::string& key, std::string* value) override { return db_->get(key, value); }
  bool remove(const std::string& key) override { return db_->remove(key); }
  bool put_durable(const std::string& key, const std::string& value) override {
    // One transaction per record; a failed step skips those after it and fails the put.
    return db_->begin_transaction(true) && db_->set(key, value) && db_->end_transaction(true);
  }
  bool close() override { return db_->close(); }

 private:
  std::unique_ptr<zembra::HashDB> db_;
};

#ifdef ZB_PEER_LMDB
// Keeps one write transaction open from open to close. Reads run inside it as well, so they see
// puts that are not committed yet.
class LmdbStore : public Store {
 public:
  const char* name() override { return "peer LMDB"; }
  bool open(const std::string& path, bool durable) override {
    if (mdb_env_create(&env_) != 0) return false;
    // The upper limit of the database size, 4 GiB; once the map is full, mdb_put returns an error.
    mdb_env_set_mapsize(env_, 4LL << 30);
    // LMDB expects the directory to exist. A failure here shows up in mdb_env_open.
    mkdir(path.c_str(), 0755);
    // With MDB_NOSYNC a commit does not flush to the device; with no flags each commit syncs,
    // which the durable pass measures.
    unsigned flags = durable ? 0 : MDB_NOSYNC;
    if (mdb_env_open(env_, path.c_str(), flags, 0644) != 0) return false;
    durable_ = durable;
    return begin() && mdb_dbi_open(txn_, nullptr, 0, &dbi_) == 0;
  }
  bool put(const std::string& key, const std::string& value) override {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    return mdb_put(txn_, dbi_, &k, &v, 0) == 0 && tick();
  }
  bool get(const std::string& key, std::string* value) override {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    bool ok = mdb_get(txn_, dbi_, &k, &v) == 0;
    // The value points into LMDB's map and holds only until the next write or the end of the
    // transaction, so it is copied before tick, which may commit.
    if (ok) value->assign(static_cast<char*>(v.mv_data), v.mv_size);
    tick();
    return ok;
  }
  bool remove(const std::string& key) override {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    // mdb_del reports an absent key as an error, so removing one returns false.
    return mdb_del(txn_, dbi_, &k, nullptr) == 0 && tick();
  }
  bool put_durable(const std::string& key, const std::string& value) override {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    // Goes round tick and commits at once, making each record its own transaction.
    return mdb_put(txn_, dbi_, &k, &v, 0) == 0 && flush();
  }
  bool flush() override {
    ops_ = 0;
    // The next transaction begins right away, because the other methods use txn_ without checking
    // that one is open.
    return mdb_txn_commit(txn_) == 0 && begin();
  }
  bool close() override {
    // Ends the transaction that the last flush opened; the environment must not be closed while
    // one is active.
    mdb_txn_commit(txn_);
    mdb_env_close(env_);
    return true;
  }

 private:
  bool begin() { return mdb_txn_begin(env_, nullptr, 0, &txn_) == 0; }
  // Calls 1 to 999 since the last flush pass on the first test; call 1000 commits and the count
  // restarts at 0.
  bool tick() { return ++ops_ < BATCH || flush(); }
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
  int64_t ops_ = 0;
  bool durable_ = false;
};
#endif

#ifdef ZB_PEER_LEVELDB
class LeveldbStore : public Store {
 public:
  const char* name() override { return "peer LevelDB"; }
  bool open(const std::string& path, bool) override {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(options, path, &db).ok()) return false;
    db_.reset(db);
    return true;
  }
  bool put(const std::string& key, const std::string& value) override {
    // Default write options do not sync: the record goes to the log without waiting for the
    // device.
    return db_->Put(leveldb::WriteOptions(), key, value).ok();
  }
  bool get(const std::string& key, std::string* value) override {
    return db_->Get(leveldb::ReadOptions(), key, value).ok();
  }
  bool remove(const std::string& key) override {
    // Delete reports success for an absent key too, unlike the removal of the other peers.
    return db_->Delete(leveldb::WriteOptions(), key).ok();
  }
  bool put_durable(const std::string& key, const std::string& value) override {
    leveldb::WriteOptions options;
    options.sync = true;
    return db_->Put(options, key, value).ok();
  }
  bool close() override {
    // Deleting the DB object is how LevelDB closes, and it releases the lock on the directory.
    db_.reset();
    return true;
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};
#endif

#ifdef ZB_PEER_GDBM
class GdbmStore : public Store {
 public:
  const char* name() override { return "peer GDBM"; }
  bool open(const std::string& path, bool durable) override {
    // GDBM_NEWDB starts from an empty database even if the file exists; block size 0 leaves the
    // choice to the library.
    db_ = gdbm_open(path.c_str(), 0, GDBM_NEWDB | (durable ? GDBM_SYNC : 0), 0644, nullptr);
    return db_ != nullptr;
  }
  bool put(const std::string& key, const std::string& value) override {
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char*>(value.data()), static_cast<int>(value.size())};
    return gdbm_store(db_, k, v, GDBM_REPLACE) == 0;
  }
  bool get(const std::string& key, std::string* value) override {
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    datum v = gdbm_fetch(db_, k);
    // A null dptr is how gdbm_fetch reports that nothing was found.
    if (!v.dptr) return false;
    value->assign(v.dptr, v.dsize);
    // gdbm_fetch returns malloc'ed memory that the caller owns.
    free(v.dptr);
    return true;
  }
  bool remove(const std::string& key) override {
    datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
    return gdbm_delete(db_, k) == 0;
  }
  bool put_durable(const std::string& key, const std::string& value) override {
    return put(key, value) && gdbm_sync(db_) == 0;
  }
  bool close() override {
    gdbm_close(db_);
    return true;
  }

 private:
  GDBM_FILE db_ = nullptr;
};
#endif

#ifdef ZB_PEER_SQLITE
class SqliteStore : public Store {
 public:
  const char* name() override { return "peer SQLite"; }
  bool open(const std::string& path, bool durable) override {
    // The table is created without IF NOT EXISTS, so the file must not hold one already.
    unlink(path.c_str());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
    // WAL with FULL syncs the log at every commit; the other setting has neither a rollback
    // journal nor syncs.
    exec(durable ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    exec("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;");
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &put_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k = ?", -1, &get_, nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM kv WHERE k = ?", -1, &del_, nullptr);
    durable_ = durable;
    // Without BEGIN, SQLite commits each statement by itself, which is what the durable pass
    // relies on.
    if (!durable) exec("BEGIN");
    return true;
  }
  bool put(const std::string& key, const std::string& value) override {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so key and value must stay
    // alive and unchanged through the step.
    sqlite3_bind_blob(put_, 1, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, value.data(), value.size(), SQLITE_STATIC);
    bool ok = sqlite3_step(put_) == SQLITE_DONE;
    // A stepped statement must be reset before parameters can be bound again.
    sqlite3_reset(put_);
    return ok && tick();
  }
  bool get(const std::string& key, std::string* value) override {
    sqlite3_bind_blob(get_, 1, key.data(), key.size(), SQLITE_STATIC);
    bool ok = sqlite3_step(get_) == SQLITE_ROW;
    if (ok) {
      // The column pointer is valid only until the statement is stepped or reset, so the copy
      // comes first.
      value->assign(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                    sqlite3_column_bytes(get_, 0));
    }
    sqlite3_reset(get_);
    return ok;
  }
  bool remove(const std::string& key) override {
    sqlite3_bind_blob(del_, 1, key.data(), key.size(), SQLITE_STATIC);
    // A DELETE that matches no row still ends in SQLITE_DONE; the change count tells whether the
    // key was there.
    bool ok = sqlite3_step(del_) == SQLITE_DONE && sqlite3_changes(db_) > 0;
    sqlite3_reset(del_);
    return ok && tick();
  }
  bool put_durable(const std::string& key, const std::string& value) override {
    return put(key, value);
  }
  bool flush() override {
    // In durable mode no transaction is open, so a COMMIT here would fail.
    if (durable_) return true;
    ops_ = 0;
    return exec("COMMIT") && exec("BEGIN");
  }
  bool close() override {
    if (!durable_) exec("COMMIT");
    // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so all three are
    // finalized first.
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(del_);
    return sqlite3_close(db_) == SQLITE_OK;
  }

 private:
  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool tick() { return durable_ || ++ops_ < BATCH || flush(); }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* del_ = nullptr;
  int64_t ops_ = 0;
  bool durable_ = false;
};
#endif

// A negative found selects throughput instead of hits. For 1000000 records of 16 bytes in 2 s it
// prints 2.000 micros/op and 7.6 MB/s.
void line(const char* op, double sec, int64_t num, int64_t bytes, int64_t found,
          const char* name) {
  char extra[64];
  if (found >= 0) {
    std::snprintf(extra, sizeof(extra), "(%lld of %lld found)", (long long)found, (long long)num);
  } else {
    std::snprintf(extra, sizeof(extra), "%6.1f MB/s", bytes / sec / 1048576.0);
  }
  std::printf("%-12s: %9.3f micros/op; %-26s %s\n", op, sec * 1e6 / num, extra, name);
  std::fflush(stdout);
}

// The bytes of a file, or of every file in a directory.
int64_t disk_size(const std::string& path) {
  struct stat sbuf;
  // A path that does not exist counts as 0 bytes.
  if (stat(path.c_str(), &sbuf) != 0) return 0;
  if (!S_ISDIR(sbuf.st_mode)) return sbuf.st_size;
  std::vector<std::string> names;
  zembra::File::read_directory(path, &names);
  int64_t sum = 0;
  for (const auto& name : names) sum += disk_size(path + "/" + name);
  return sum;
}

// fill and read hold the same present keys in two random orders; missing holds other keys.
void run_plain(Store* store, const std::string& path, const std::vector<uint64_t>& fill,
               const std::vector<uint64_t>& read, const std::vector<uint64_t>& missing) {
  const int64_t num = fill.size();
  // 8 bytes of key and 8 of value per record.
  const int64_t bytes = num * 16;
  if (!store->open(path, false)) {
    std::printf("%s: open failed\n", store->name());
    return;
  }
  double start = zembra::bench_now();
  for (uint64_t k : fill) {
    // Multiplying by 3 may wrap modulo 2^64, which is well defined for unsigned numbers; the read
    // phases count hits and do not compare values.
    if (!store->put(zembra::bench_fixed8(k), zembra::bench_fixed8(k * 3))) std::abort();
  }
  store->flush();
  line("fillrandom", zembra::bench_now() - start, num, bytes, -1, store->name());
  std::string value;
  int64_t found = 0;
  start = zembra::bench_now();
  for (uint64_t k : read) found += store->get(zembra::bench_fixed8(k), &value);
  line("readrandom", zembra::bench_now() - start, num, bytes, found, store->name());
  found = 0;
  start = zembra::bench_now();
  for (uint64_t k : missing) found += store->get(zembra::bench_fixed8(k), &value);
  line("readmissing", zembra::bench_now() - start, num, bytes, found, store->name());
  start = zembra::bench_now();
  for (uint64_t k : read) {
    // The new value has the same length but other content: key 7 goes from 21 to 35.
    if (!store->put(zembra::bench_fixed8(k), zembra::bench_fixed8(k * 5))) std::abort();
  }
  store->flush();
  line("overwrite", zembra::bench_now() - start, num, bytes, -1, store->name());
  start = zembra::bench_now();
  for (uint64_t k : fill) {
    // Each key must still be there, as a false result aborts the run. A key drawn twice would fail
    // its second removal in most stores, but among random 64-bit numbers that is very unlikely.
    if (!store->remove(zembra::bench_fixed8(k))) std::abort();
  }
  store->flush();
  line("remove", zembra::bench_now() - start, num, bytes, -1, store->name());
  // Closed before measuring, so that whatever the store writes on closing is in the size.
  store->close();
  std::printf("%-12s: %lld bytes on disk after removal; %s\n", "size",
              (long long)disk_size(path), store->name());
}

void run_durable(Store* store, const std::string& path, int64_t num) {
  if (!store->open(path, true)) {
    std::printf("%s: open failed\n", store->name());
    return;
  }
  double start = zembra::bench_now();
  for (int64_t i = 0; i < num; i++) {
    // For num = 10000 the keys run 0, 7919, 5838, 3757. As 7919 is prime, they are all distinct
    // unless num is a multiple of it.
    if (!store->put_durable(zembra::bench_fixed8(i * 7919 % num), zembra::bench_fixed8(i))) std::abort();
  }
  line("durable", zembra::bench_now() - start, num, num * 16, -1, store->name());
  store->close();
}

// The disk's own cost of a small write and fsync, the floor of any durable commit.
void run_raw_fsync(const std::string& path, int64_t num) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  double start = zembra::bench_now();
  for (int64_t i = 0; i < num; i++) {
    std::string buf = zembra::bench_fixed8(i) + zembra::bench_fixed8(i);
    // Cycles through 512 slots of 16 bytes: i = 511 writes at 8176 and i = 512 is back at 0, so
    // the file stops growing at 8192 bytes.
    if (pwrite(fd, buf.data(), buf.size(), (i % 512) * 16) != 16 || fsync(fd) != 0) std::abort();
  }
  line("durable", zembra::bench_now() - start, num, num * 16, -1, "raw pwrite+fsync");
  ::close(fd);
  unlink(path.c_str());
}

// Drops the result, since main also calls it for paths that may not exist.
void remove_path(const std::string& path) { zembra::File::remove_recursively(path); }

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 1000000;
  int64_t durable = 10000;
  std::string dir = "/tmp";
  uint64_t seed = 19780211;
  bool peers = true;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!std::strncmp(arg, "--num=", 6)) {
      num = std::atoll(arg + 6);
    } else if (!std::strncmp(arg, "--durable=", 10)) {
      durable = std::atoll(arg + 10);
    } else if (!std::strncmp(arg, "--dir=", 6)) {
      dir = arg + 6;
    } else if (!std::strncmp(arg, "--seed=", 7)) {
      seed = std::strtoull(arg + 7, nullptr, 10);
    } else if (!std::strcmp(arg, "--peers=none")) {
      peers = false;
    } else if (std::strcmp(arg, "--peers=all")) {
      // Reached with --peers=all as well, which matches, changes nothing and keeps the default;
      // other text ends in the usage message.
      std::fprintf(stderr, "usage: %s [--num=N] [--durable=N] [--dir=D] [--seed=S] "
                           "[--peers=all|none]\n", argv[0]);
      return 1;
    }
  }
#ifndef __OPTIMIZE__
  std::printf("WARNING: built without optimization; numbers are not meaningful\n");
#endif
#ifndef NDEBUG
  std::printf("WARNING: assertions are on\n");
#endif
  std::printf("records: %lld of 8-byte keys and 8-byte values; durable writes: %lld; dir: %s\n",
              (long long)num, (long long)durable, dir.c_str());
  std::printf("CPUs: %s\n", zembra::bench_cpus().c_str());
  // Keys are random 64-bit numbers: missing keys fall between present ones, as they would for
  // any real key set.
  std::mt19937_64 rnd(seed);
  std::vector<uint64_t> fill(num), missing(num);
  for (int64_t i = 0; i < num; i++) fill[i] = rnd();
  // Drawn after fill from the same generator, so seed and num together fix both sets. Nothing
  // checks them against fill; a chance overlap would show in the found count.
  for (int64_t i = 0; i < num; i++) missing[i] = rnd();
  // The same keys in another order, so reads do not follow the order of insertion.
  std::vector<uint64_t> read = fill;
  std::shuffle(read.begin(), read.end(), rnd);

  std::vector<std::pair<std::unique_ptr<Store>, std::string>> stores;
  const std::string base = dir + "/zbhashbench-" + std::to_string(getpid());
  stores.emplace_back(new HashStore, base + ".zbh");
  if (peers) {
#ifdef ZB_PEER_LMDB
    stores.emplace_back(new LmdbStore, base + ".lmdb");
#endif
#ifdef ZB_PEER_LEVELDB
    stores.emplace_back(new LeveldbStore, base + ".leveldb");
#endif
#ifdef ZB_PEER_GDBM
    stores.emplace_back(new GdbmStore, base + ".gdbm");
#endif
#ifdef ZB_PEER_SQLITE
    stores.emplace_back(new SqliteStore, base + ".sqlite");
#endif
  }
  for (auto& store : stores) {
    // LevelDB would open a leftover database with its old records, so the path is cleared before
    // the run too.
    remove_path(store.second);
    run_plain(store.first.get(), store.second, fill, read, missing);
    remove_path(store.second);
    remove_path(store.second + ".wal");
  }
  // --durable=0 skips the second pass, baseline included.
  if (durable > 0) {
    run_raw_fsync(base + ".raw", durable);
    for (auto& store : stores) {
      remove_path(store.second);
      run_durable(store.first.get(), store.second, durable);
      remove_path(store.second);
      remove_path(store.second + ".wal");
      // In WAL mode SQLite keeps its log and shared-memory index beside the database under these
      // suffixes.
      remove_path(store.second + "-wal");
      remove_path(store.second + "-shm");
    }
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // The high-water mark of the whole process, key vectors and all stores together, which Linux
  // gives in KiB.
  std::printf("peak RSS: %lld KiB\n", (long long)usage.ru_maxrss);
  return 0;
}
