// zbcommitbench.cc: durable single-record commits, in one run: the B+ tree over the file hash
// database with a hard transaction per record, beside the raw rate of a small write followed
// by fsync on the same file system and, when installed, LMDB's synced commit of one record.
//
//   zbcommitbench [--num=500] [--dir=/tmp]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zbbench.h"
#include "zbplantdb.h"

#ifdef ZB_PEER_LMDB
#include <lmdb.h>
#endif

namespace {

using zembra::bench_fixed8;
using zembra::bench_now;

// Times the same number of durable one-record commits by each route and prints a rate for it: a
// bare file write, the tree database and, when built in, LMDB. main runs them in that order,
// chained so that the first failure skips the rest and makes the exit status 1. Each route works
// on its own path, keeps opening and closing outside the timed span, and deletes its files after
// success.
void line(const char* name, double sec, int64_t num) {
  std::printf("%-28s %8lld commits %9.3f s %10.1f commits/s\n", name,
              static_cast<long long>(num), sec, sec > 0 ? num / sec : 0.0);
}

// A small write at the file's start, then fsync: the floor every durable commit stands on.
bool raw_fsync(const std::string& path, int64_t num) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    const std::string buf = bench_fixed8(i);
    // Rewriting offset 0 keeps the file at 8 bytes, so only the first round grows it. A short
    // write counts as a failure too.
    if (::pwrite(fd, buf.data(), buf.size(), 0) != 8 || ::fsync(fd) != 0) {
      ::close(fd);
      return false;
    }
  }
  line("raw write+fsync", bench_now() - start, num);
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

bool tree_hard(const std::string& path, int64_t num) {
  zembra::PlantDB<zembra::HashDB, zembra::BasicDB::DBTYPE_HASH_TREE> db;
  if (!db.open(path, zembra::BasicDB::MODE_WRITER | zembra::BasicDB::MODE_CREATE |
                         zembra::BasicDB::MODE_TRUNCATE)) {
    return false;
  }
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    // Scatters the keys: i = 0, 1, 2 give 0, 7919, 15838, and i = 127 wraps from 1005713 to 5710.
    // The modulus is prime, so keys repeat only after 1000003 records.
    const std::string key = bench_fixed8(i * 7919 % 1000003);
    if (!db.begin_transaction(true) || !db.set(key, key) || !db.end_transaction(true)) {
      return false;
    }
  }
  line("PlantDB/HashDB hard tran", bench_now() - start, num);
  bool ok = db.close();
  ::unlink(path.c_str());
  return ok;
}

#ifdef ZB_PEER_LMDB
bool lmdb_synced(const std::string& path, int64_t num) {
  ::mkdir(path.c_str(), 0755);
  MDB_env* env;
  if (mdb_env_create(&env) != 0) return false;
  // LMDB cannot grow past its map size, here 1 GiB, and it is set before the environment is
  // opened.
  mdb_env_set_mapsize(env, 1LL << 30);
  if (mdb_env_open(env, path.c_str(), 0, 0644) != 0) return false;
  MDB_txn* txn;
  MDB_dbi dbi;
  // A database handle outlives the transaction that opened it only if that transaction commits, so
  // this one commits before the loop.
  if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
      mdb_txn_commit(txn) != 0) {
    return false;
  }
  double start = bench_now();
  for (int64_t i = 0; i < num; i++) {
    std::string key = bench_fixed8(i * 7919 % 1000003);
    MDB_val k{key.size(), &key[0]}, v{key.size(), &key[0]};
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_put(txn, dbi, &k, &v, 0) != 0 ||
        mdb_txn_commit(txn) != 0) {
      return false;
    }
  }
  line("peer LMDB synced commit", bench_now() - start, num);
  mdb_env_close(env);
  // LMDB keeps its data and lock files in a directory, which unlink cannot remove.
  std::string cmd = "rm -rf '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 500;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--num=", 6) == 0) {
      num = std::atoll(argv[i] + 6);
    } else if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      std::fprintf(stderr, "usage: %s [--num=500] [--dir=/tmp]\n", argv[0]);
      return 1;
    }
  }
  std::printf("cpus %s, %lld commits each, in %s\n", zembra::bench_cpus().c_str(),
              static_cast<long long>(num), dir.c_str());
  // The process id keeps runs that share a directory apart.
  const std::string base = dir + "/zbcommitbench." + std::to_string(getpid());
  bool ok = raw_fsync(base + ".raw", num) && tree_hard(base + ".zbt", num);
#ifdef ZB_PEER_LMDB
  ok = ok && lmdb_synced(base + ".lmdb", num);
#endif
  if (!ok) std::fprintf(stderr, "a store failed\n");
  return ok ? 0 : 1;
}
