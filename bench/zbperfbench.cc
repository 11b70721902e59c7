// zbperfbench.cc: the file hash and cache databases where a user would weigh them against LMDB
// and LevelDB, all in one run with the same 8-byte keys and values, ending with the ratios:
// random reads from one and from T threads, fills without and with one transaction per 1,000
// sets, T threads writing disjoint keys, a full scan, and durable single-record commits beside
// the raw rate of a small write and fdatasync.
//
//   zbperfbench [--num=1000000] [--threads=8] [--durable=2000] [--dir=/tmp]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zbbench.h"
#include "zbcachedb.h"
#include "zbhashdb.h"

#ifdef ZB_PEER_LMDB
#include <lmdb.h>
#endif
#ifdef ZB_PEER_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif

namespace {

using zembra::BasicDB;
using zembra::bench_fixed8;
using zembra::bench_now;

const int64_t BATCH = 1000;  // operations per transaction or write batch

// The keys are the exact names passed to line(). main() builds the same strings again for ratio(),
// so a name changed in one place has to be changed in the other, or its ratio drops out of the
// report without a message.
std::map<std::string, double> rates;  // ops/s by workload name, for the ratios at the end

// Prints one result and stores its rate under the name: 1,000,000 operations in 0.5 s are stored
// as 2,000,000. A time of zero stores 0, which ratio() refuses as a divisor.
void line(const std::string& name, double sec, int64_t num) {
  const double rate = sec > 0 ? num / sec : 0;
  rates[name] = rate;
  std::printf("%-34s %10lld ops %8.3f s %12.0f ops/s\n", name.c_str(),
              static_cast<long long>(num), sec, rate);
  // Flushed at once, because a later workload may end the process with abort(), which need not
  // write out buffered output.
  std::fflush(stdout);
}

void ratio(const char* what, const std::string& a, const std::string& b, double target) {
  // A workload that did not run (a peer not built in, --durable=0) has no entry, and its ratio is
  // left out. count() is asked before operator[], which would insert a zero for a missing name.
  if (!rates.count(a) || !rates.count(b) || rates[b] <= 0) return;
  const double r = rates[a] / rates[b];
  std::printf("%-58s %6.2fx (target %.2fx) %s\n", what, r, target, r >= target ? "met" : "MISSED");
}

// Runs work(t) on thnum threads at once; returns the seconds until all have ended.
double parallel(int thnum, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  // The clock covers starting and joining the threads, so the result is set by the slowest one.
  // Each thread runs its own copy of the function object, yet the lambdas passed in capture by
  // reference and still share the caller's variables; the joins keep those alive long enough.
  const double start = bench_now();
  for (int t = 0; t < thnum; t++) threads.emplace_back(work, t);
  for (auto& th : threads) th.join();
  return bench_now() - start;
}

const int READROUNDS = 3;  // each thread reads its share of the keys this many times
const int SCANROUNDS = 5;  // full scans in a row

// Reads of the keys in the order given, split evenly over thnum threads.
template <class GET>
void reads(const std::string& name, const std::vector<uint64_t>& keys, int thnum, GET get) {
  std::atomic<int64_t> missing(0);
  // Rounded down, so a remainder is not read: 10 keys over 3 threads give shares of 3, and the key
  // at index 9 is left out. The count passed to line() is built from share, not from keys.size(),
  // to match.
  const size_t share = keys.size() / thnum;
  double sec = parallel(thnum, [&](int t) {
    // Counted locally and added to the atomic once per thread, so that the threads do not contend
    // for one cache line inside the timed loop.
    int64_t miss = 0;
    for (int r = 0; r < READROUNDS; r++) {
      // The thread number goes along with the key because the LMDB getter picks its transaction by
      // it.
      for (size_t i = t * share; i < (t + 1) * share; i++) miss += !get(t, keys[i]);
    }
    missing += miss;
  });
  if (missing.load() > 0) {
    std::printf("%s: %lld missing\n", name.c_str(), static_cast<long long>(missing.load()));
  }
  // With 1,000,000 keys, 8 threads and 3 rounds this is 125,000 * 8 * 3 = 3,000,000 operations.
  // Missing keys count as operations too.
  line(name, sec, share * thnum * READROUNDS);
}

// Counts the records and reads the first byte of each value, so that a scan has to reach the
// value's memory. Values must not be empty. The count keeps growing when one object serves several
// scans.
class ScanCounter : public zembra::DB::Visitor {
 public:
  const char* visit_full(const char*, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t*) override {
    count_++;
    sum_ += ksiz + vsiz + static_cast<unsigned char>(vbuf[0]);
    return NOP;
  }
  int64_t count_ = 0;
  uint64_t sum_ = 0;
};

// Opens with truncation, so each workload starts from an empty database. The 2,000,000 buckets are
// two per record at the default --num and do not follow that option; the map size is 256 MiB.
bool open_hash(zembra::HashDB* db, const std::string& path, uint32_t extra) {
  db->tune_buckets(2000000);
  db->tune_map(256LL << 20);
  return db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | BasicDB::MODE_TRUNCATE |
                            extra);
}

// The order of the steps matters: the reads and the scan use the records left by the fill with
// transactions, so they have to come before the truncating reopen for the threaded writes.
void hash_runs(const std::string& path, const std::vector<uint64_t>& fill,
               const std::vector<uint64_t>& read, int thnum) {
  const int64_t num = fill.size();
  {
    // This handle lives in a block of its own, so it is closed and destroyed before the next one
    // opens the same path.
    zembra::HashDB db;
    if (!open_hash(&db, path, 0)) std::abort();
    double start = bench_now();
    // The value k * 3 wraps modulo 2^64, which is well defined for unsigned integers.
    for (uint64_t k : fill) db.set(bench_fixed8(k), bench_fixed8(k * 3));
    // The clock is read before close(), so the cost of closing is not part of the rate.
    line("HashDB fill", bench_now() - start, num);
    db.close();
  }
  zembra::HashDB db;
  if (!open_hash(&db, path, 0)) std::abort();
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    // With 2,500 records, transactions begin at i = 0, 1000 and 2000 and end after i = 999, 1999
    // and 2499; the test for the last record commits the short final batch.
    if (i % BATCH == 0 && !db.begin_transaction(false)) std::abort();
    db.set(bench_fixed8(fill[i]), bench_fixed8(fill[i] * 3));
    if ((i + 1) % BATCH == 0 || i + 1 == num) db.end_transaction(true);
  }
  line("HashDB fill, txn per 1000", bench_now() - start, num);
  // All threads share the one handle, so the thread number is ignored. The value string is local
  // to the call, which keeps the threads from writing to a common buffer.
  auto get = [&](int, uint64_t k) {
    std::string value;
    return db.get(bench_fixed8(k), &value);
  };
  reads("HashDB read, 1 thread", read, 1, get);
  reads("HashDB read, " + std::to_string(thnum) + " threads", read, thnum, get);
  ScanCounter counter;
  start = bench_now();
  // One counter goes through all the rounds, so count_ is already the total over SCANROUNDS scans
  // when it reaches line().
  for (int r = 0; r < SCANROUNDS; r++) db.iterate(&counter, false);
  line("HashDB full scan", bench_now() - start, counter.count_);
  db.close();
  // Disjoint keys: thread t writes the t-th share of the fill keys.
  if (!open_hash(&db, path, 0)) std::abort();
  const size_t share = fill.size() / thnum;
  double sec = parallel(thnum, [&](int t) {
    for (size_t i = t * share; i < (t + 1) * share; i++) {
      db.set(bench_fixed8(fill[i]), bench_fixed8(fill[i] * 3));
    }
  });
  line("HashDB write, " + std::to_string(thnum) + " threads", sec, share * thnum);
  db.close();
  zembra::File::remove_recursively(path);
}

// Times the reads alone; the fill just prepares the records. Unlike open_hash(), the bucket count
// follows the number of records, two for each.
void cache_runs(const std::vector<uint64_t>& fill, const std::vector<uint64_t>& read,
                int thnum) {
  zembra::CacheDB db;
  db.tune_buckets(fill.size() * 2);
  if (!db.open("*", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) std::abort();
  for (uint64_t k : fill) db.set(bench_fixed8(k), bench_fixed8(k * 3));
  auto get = [&](int, uint64_t k) {
    std::string value;
    return db.get(bench_fixed8(k), &value);
  };
  reads("CacheDB read, 1 thread", read, 1, get);
  reads("CacheDB read, " + std::to_string(thnum) + " threads", read, thnum, get);
}

// A small write at one of 512 places, then fdatasync: the floor of every durable commit.
void raw_sync(const std::string& path, int64_t num) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  // The file gets its full 8,192 bytes before the clock starts. The writes below stay inside that
  // size, so fdatasync never has a changed file length to flush.
  if (::ftruncate(fd, 512 * 16) != 0 || ::fsync(fd) != 0) std::abort();
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    const std::string buf = bench_fixed8(i) + bench_fixed8(i);
    // Two 8-byte strings make the 16 bytes of one place: i = 513 writes at offset 16. A short
    // write is treated as a failure.
    if (::pwrite(fd, buf.data(), buf.size(), (i % 512) * 16) != 16 || ::fdatasync(fd) != 0) {
      std::abort();
    }
  }
  line("raw pwrite+fdatasync", bench_now() - start, num);
  ::close(fd);
  ::unlink(path.c_str());
}

void hash_durable(const std::string& path, int64_t num) {
  zembra::HashDB db;
  db.tune_buckets(100000);
  // The two AUTO modes make each set() a synced transaction of its own, so the loop has no begin
  // or end calls.
  if (!db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | BasicDB::MODE_TRUNCATE |
                         BasicDB::MODE_AUTO_TRANSACTION | BasicDB::MODE_AUTO_SYNC)) {
    std::abort();
  }
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    // 7919 is prime, so the product modulo num visits each key from 0 to num - 1 once unless num
    // is a multiple of 7919. With num = 2000 the keys start 0, 1919, 1838. lmdb_runs() uses the
    // same sequence.
    if (!db.set(bench_fixed8(i * 7919 % num), bench_fixed8(i))) std::abort();
  }
  line("HashDB durable commit", bench_now() - start, num);
  db.close();
  zembra::File::remove_recursively(path);
}

#ifdef ZB_PEER_LMDB
// Returns a new, empty environment that the caller must close. LMDB keeps it in a directory and
// does not create that itself, hence the mkdir.
MDB_env* lmdb_open(const std::string& path, unsigned flags) {
  zembra::File::remove_recursively(path);
  ::mkdir(path.c_str(), 0755);
  MDB_env* env;
  if (mdb_env_create(&env) != 0) std::abort();
  // This is the upper limit of the database, 4 GiB; a put beyond it fails and ends the run.
  mdb_env_set_mapsize(env, 4LL << 30);
  // Must be set before mdb_env_open. Each thread with a read transaction takes a reader slot, so
  // this also bounds --threads.
  mdb_env_set_maxreaders(env, 256);
  if (mdb_env_open(env, path.c_str(), flags, 0644) != 0) std::abort();
  return env;
}

void lmdb_runs(const std::string& path, const std::vector<uint64_t>& fill,
               const std::vector<uint64_t>& read, int thnum, int64_t durable) {
  const int64_t num = fill.size();
  // With MDB_NOSYNC a commit does not flush to disk, which suits the fill. The durable part opens
  // a second environment without flags, where each commit syncs.
  MDB_env* env = lmdb_open(path, MDB_NOSYNC | MDB_WRITEMAP);
  MDB_txn* txn;
  MDB_dbi dbi;
  // The handle of the unnamed database becomes usable by other transactions once the one that
  // opened it has committed.
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
      mdb_txn_commit(txn) != 0) {
    std::abort();
  }
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    if (i % BATCH == 0 && mdb_txn_begin(env, nullptr, 0, &txn) != 0) std::abort();
    std::string key = bench_fixed8(fill[i]), value = bench_fixed8(fill[i] * 3);
    MDB_val k{key.size(), &key[0]}, v{value.size(), &value[0]};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0) std::abort();
    if (((i + 1) % BATCH == 0 || i + 1 == num) && mdb_txn_commit(txn) != 0) std::abort();
  }
  line("LMDB fill, txn per 1000", bench_now() - start, num);
  // One slot per thread number. A thread touches just its own slot, so no lock is needed.
  std::vector<MDB_txn*> txns(thnum, nullptr);
  auto get = [&](int t, uint64_t k) {
    std::string key = bench_fixed8(k), value;
    MDB_val kv{key.size(), &key[0]}, vv;
    if (mdb_get(txns[t], dbi, &kv, &vv) != 0) return false;
    // Copied out so that the work matches the HashDB getter, which also fills a string; LMDB
    // itself returns a pointer into its map.
    value.assign(static_cast<char*>(vv.mv_data), vv.mv_size);
    return true;
  };
  // A read transaction belongs to the thread that began it.
  auto begin_get = [&](int t, uint64_t k) {
    // Begun on the thread's first read and kept for the rest, so a thread pays for the begin once.
    if (!txns[t] && mdb_txn_begin(env, nullptr, MDB_RDONLY, &txns[t]) != 0) std::abort();
    return get(t, k);
  };
  // Called after reads() has joined its threads. The slots go back to null so that the next pass
  // begins new transactions instead of using ended ones.
  auto end_all = [&] {
    for (auto& rt : txns) {
      if (rt) mdb_txn_abort(rt);
      rt = nullptr;
    }
  };
  reads("LMDB read, 1 thread", read, 1, begin_get);
  end_all();
  reads("LMDB read, " + std::to_string(thnum) + " threads", read, thnum, begin_get);
  end_all();
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) std::abort();
  MDB_cursor* cur;
  if (mdb_cursor_open(txn, dbi, &cur) != 0) std::abort();
  MDB_val k, v;
  int64_t count = 0;
  uint64_t sum = 0;
  start = bench_now();
  for (int r = 0; r < SCANROUNDS; r++) {
    // MDB_FIRST puts the same cursor back at the start for each round; the inner loop ends on the
    // first nonzero code, which is MDB_NOTFOUND after the last record.
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      count++;
      sum += k.mv_size + v.mv_size + static_cast<unsigned char*>(v.mv_data)[0];
    }
  }
  line("LMDB full scan", bench_now() - start, count);
  // LMDB does not close the cursors of a read-only transaction, so this is done by hand before the
  // transaction ends.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  if (durable > 0) {
    env = lmdb_open(path, 0);
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
        mdb_txn_commit(txn) != 0) {
      std::abort();
    }
    start = bench_now();
    for (int64_t i = 0; i < durable; i++) {
      std::string key = bench_fixed8(i * 7919 % durable), value = bench_fixed8(i);
      MDB_val kv{key.size(), &key[0]}, vv{value.size(), &value[0]};
      if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_put(txn, dbi, &kv, &vv, 0) != 0 ||
          mdb_txn_commit(txn) != 0) {
        std::abort();
      }
    }
    line("LMDB durable commit", bench_now() - start, durable);
    mdb_env_close(env);
  }
  zembra::File::remove_recursively(path);
}
#endif

#ifdef ZB_PEER_LEVELDB
void leveldb_runs(const std::string& path, const std::vector<uint64_t>& fill, int thnum) {
  zembra::File::remove_recursively(path);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (!leveldb::DB::Open(options, path, &db).ok()) std::abort();
  const size_t share = fill.size() / thnum;
  double sec = parallel(thnum, [&](int t) {
    leveldb::WriteBatch batch;
    for (size_t i = t * share; i < (t + 1) * share; i++) {
      batch.Put(bench_fixed8(fill[i]), bench_fixed8(fill[i] * 3));
      // Counts within the thread's own share: with share = 2500, thread 1 writes after i = 3499,
      // 4499 and 4999, the last being its short batch.
      if ((i - t * share + 1) % BATCH == 0 || i + 1 == (t + 1) * share) {
        if (!db->Write(leveldb::WriteOptions(), &batch).ok()) std::abort();
        // Write() leaves the batch filled; without clearing, the next write would repeat the
        // earlier records.
        batch.Clear();
      }
    }
  });
  line("LevelDB batched write, " + std::to_string(thnum) + " threads", sec, share * thnum);
  delete db;
  zembra::File::remove_recursively(path);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 1000000;
  int thnum = 8;
  int64_t durable = 2000;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (!std::strncmp(arg, "--num=", 6)) {
      num = std::atoll(arg + 6);
    } else if (!std::strncmp(arg, "--threads=", 10)) {
      // At least one thread, since the key shares are divided by this number.
      thnum = std::max(1, std::atoi(arg + 10));
    } else if (!std::strncmp(arg, "--durable=", 10)) {
      durable = std::atoll(arg + 10);
    } else if (!std::strncmp(arg, "--dir=", 6)) {
      dir = arg + 6;
    } else {
      std::fprintf(stderr, "usage: %s [--num=N] [--threads=T] [--durable=N] [--dir=D]\n",
                   argv[0]);
      return 1;
    }
  }
#if !defined(__OPTIMIZE__) || !defined(NDEBUG)
  std::printf("WARNING: not a release build; numbers are not meaningful\n");
#endif
  std::printf("records: %lld of 8-byte keys and values; threads: %d; durable commits: %lld; "
              "CPUs: %s; dir: %s\n", (long long)num, thnum, (long long)durable,
              zembra::bench_cpus().c_str(), dir.c_str());
  // A fixed seed gives the same keys and the same read order in each run.
  std::mt19937_64 rnd(19780211);
  std::vector<uint64_t> fill(num);
  for (auto& k : fill) k = rnd();
  // A permutation of the filled keys, so each read should find its record.
  std::vector<uint64_t> read = fill;
  std::shuffle(read.begin(), read.end(), rnd);
  const std::string base = dir + "/zbperfbench-" + std::to_string(getpid());
  // Has to match the names built inside the workloads. With --threads=1 it reads "1 threads",
  // which differs from "1 thread", so both results are kept.
  const std::string threads = std::to_string(thnum) + " threads";
  hash_runs(base + ".zbh", fill, read, thnum);
  cache_runs(fill, read, thnum);
#ifdef ZB_PEER_LMDB
  lmdb_runs(base + ".lmdb", fill, read, thnum, durable);
#endif
#ifdef ZB_PEER_LEVELDB
  leveldb_runs(base + ".leveldb", fill, thnum);
#endif
  if (durable > 0) {
    raw_sync(base + ".raw", durable);
    hash_durable(base + ".dur", durable);
  }
  std::printf("ratios:\n");
  ratio("HashDB reads, T threads / 1 thread", "HashDB read, " + threads,
        "HashDB read, 1 thread", 5.0);
  ratio("HashDB reads, T threads / LMDB T threads", "HashDB read, " + threads,
        "LMDB read, " + threads, 1.2);
  ratio("CacheDB reads, T threads / 1 thread", "CacheDB read, " + threads,
        "CacheDB read, 1 thread", 4.0);
  ratio("HashDB fill, txn per 1000 / without txn", "HashDB fill, txn per 1000", "HashDB fill",
        0.7);
  ratio("HashDB fill, txn per 1000 / LMDB txn per 1000", "HashDB fill, txn per 1000",
        "LMDB fill, txn per 1000", 1.2);
  ratio("HashDB T-thread writes / LevelDB batched", "HashDB write, " + threads,
        "LevelDB batched write, " + threads, 1.2);
  ratio("HashDB full scan / LMDB", "HashDB full scan", "LMDB full scan", 1.0);
  ratio("HashDB durable commit / LMDB", "HashDB durable commit", "LMDB durable commit", 0.6);
  // A target of 0.0 is met by any rate; this line is there to show the number.
  ratio("HashDB durable commit / raw fdatasync", "HashDB durable commit",
        "raw pwrite+fdatasync", 0.0);
  // Missed targets are only printed; they do not change the exit status.
  return 0;
}
