// zbmembench.cc: the in-memory engines side by side with std::unordered_map: set and get speed,
// memory growth of the filled records, and the scaling of concurrent readers.
//
//   zbmembench [--num=N] [--value_size=V] [--threads=T] [--engines=stash,cache,stdmap]
//
// Each engine runs in a forked child, so that its memory is measured alone: the line gives
// micro-seconds per set and get, the growth of the resident set while filling (and the growth
// of its high-water mark), and the read throughput of T threads over that of one thread.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zbbench.h"
#include "zbcachedb.h"
#include "zbstashdb.h"

namespace {

// The engine interface of the benchmark.
class Store {
 public:
  virtual ~Store() = default;
  virtual const char* name() const = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
  // Concurrent calls must be safe once the store is filled.
  virtual bool get(const std::string& key, std::string* value) = 0;
};

class StdMapStore : public Store {
 public:
  explicit StdMapStore(int64_t num) { map_.reserve(num); }
  const char* name() const override { return "std::unordered_map"; }
  void set(const std::string& key, const std::string& value) override { map_[key] = value; }
  bool get(const std::string& key, std::string* value) override {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *value = it->second;
    return true;
  }

 private:
  std::unordered_map<std::string, std::string> map_;
};

template <class DBTYPE>
class ZembraStore : public Store {
 public:
  ZembraStore(const char* name, int64_t num) : name_(name) {
    db_.tune_buckets(num);
    if (!db_.open("bench", zembra::BasicDB::MODE_WRITER | zembra::BasicDB::MODE_CREATE)) {
      std::fprintf(stderr, "open failed: %s\n", db_.error().message());
      std::exit(1);
    }
  }
  const char* name() const override { return name_; }
  void set(const std::string& key, const std::string& value) override { db_.set(key, value); }
  bool get(const std::string& key, std::string* value) override { return db_.get(key, value); }

 private:
  const char* name_;
  DBTYPE db_;
};

// The i-th of num distinct keys, in a scattered order: 10 decimal digits of a permutation.
void make_key(int64_t i, int64_t num, std::string* key) {
  uint64_t idx = (static_cast<uint64_t>(i) * 2654435761ULL + 12345) % static_cast<uint64_t>(num);
  char buf[16];
  for (int d = 9; d >= 0; d--) {
    buf[d] = '0' + idx % 10;
    idx /= 10;
  }
  key->assign(buf, 10);
}

// Resident and high-water sizes of the process in bytes.
void memory(int64_t* rss, int64_t* hwm) {
  std::ifstream in("/proc/self/status");
  std::string line;
  *rss = *hwm = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) *rss = std::atoll(line.c_str() + 6) * 1024;
    if (line.compare(0, 6, "VmHWM:") == 0) *hwm = std::atoll(line.c_str() + 6) * 1024;
  }
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gets of count keys by each of thnum threads; returns gets per second over all threads.
double read_rate(Store* store, int64_t num, int64_t count, int thnum) {
  std::atomic<int64_t> missing{0};
  std::vector<std::thread> threads;
  double start = now();
  for (int t = 0; t < thnum; t++) {
    threads.emplace_back([&, t] {
      std::string key, value;
      int64_t miss = 0;
      for (int64_t i = 0; i < count; i++) {
        make_key((i * 7 + t * 1000003) % num, num, &key);
        if (!store->get(key, &value)) miss++;
      }
      missing += miss;
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = now() - start;
  if (missing.load() > 0) std::fprintf(stderr, "%s: %lld missing\n", store->name(),
                                       static_cast<long long>(missing.load()));
  return count * thnum / elapsed;
}

void run(const std::string& engine, int64_t num, size_t vsiz, int thnum) {
  int64_t rss0, hwm0;
  memory(&rss0, &hwm0);
  std::unique_ptr<Store> store;
  if (engine == "stash") {
    store.reset(new ZembraStore<zembra::StashDB>("zembra StashDB", num));
  } else if (engine == "cache") {
    store.reset(new ZembraStore<zembra::CacheDB>("zembra CacheDB", num));
  } else {
    store.reset(new StdMapStore(num));
  }
  std::string key, value(vsiz, 'v');
  double start = now();
  for (int64_t i = 0; i < num; i++) {
    make_key(i, num, &key);
    value[0] = 'a' + i % 26;
    store->set(key, value);
  }
  double set_us = (now() - start) * 1e6 / num;
  int64_t rss1, hwm1;
  memory(&rss1, &hwm1);
  start = now();
  int64_t found = 0;
  for (int64_t i = 0; i < num; i++) {
    make_key((i * 7) % num, num, &key);
    if (store->get(key, &value)) found++;
  }
  double get_us = (now() - start) * 1e6 / num;
  int64_t count = std::min<int64_t>(num, 2000000);
  double rate1 = read_rate(store.get(), num, count, 1);
  double rate_n = read_rate(store.get(), num, count, thnum);
  std::printf("%-20s  set %7.3f us/op  get %7.3f us/op (%lld of %lld found)  rss +%7.1f MB"
              "  peak +%7.1f MB  %d readers x%.2f\n",
              store->name(), set_us, get_us, static_cast<long long>(found),
              static_cast<long long>(num), (rss1 - rss0) / 1e6, (hwm1 - rss0) / 1e6, thnum,
              rate_n / rate1);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 1000000;
  size_t vsiz = 8;
  int thnum = 8;
  std::string engines = "stdmap,stash,cache";
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.compare(0, 6, "--num=") == 0) {
      num = std::atoll(arg.c_str() + 6);
    } else if (arg.compare(0, 13, "--value_size=") == 0) {
      vsiz = std::atoll(arg.c_str() + 13);
    } else if (arg.compare(0, 10, "--threads=") == 0) {
      thnum = std::atoi(arg.c_str() + 10);
    } else if (arg.compare(0, 10, "--engines=") == 0) {
      engines = arg.substr(10);
    } else {
      std::fprintf(stderr, "usage: %s [--num=N] [--value_size=V] [--threads=T] "
                   "[--engines=stash,cache,stdmap]\n", argv[0]);
      return 1;
    }
  }
  if (num < 1) num = 1;
  if (vsiz < 1) vsiz = 1;
#ifndef NDEBUG
  std::printf("WARNING: assertions are on\n");
#endif
#if !defined(__OPTIMIZE__)
  std::printf("WARNING: optimization is off\n");
#endif
  std::printf("records: %lld  key: 10 bytes  value: %zu bytes  threads: %d  CPUs: %s\n",
              static_cast<long long>(num), vsiz, thnum, zembra::bench_cpus().c_str());
  size_t pos = 0;
  while (pos <= engines.size()) {
    size_t end = engines.find(',', pos);
    if (end == std::string::npos) end = engines.size();
    std::string engine = engines.substr(pos, end - pos);
    pos = end + 1;
    if (engine.empty()) continue;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      run(engine, num, vsiz, thnum);
      _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
  }
  return 0;
}
