// zbprotobench.cc: set, get and remove of many records on the two prototype engines, side by
// side with the bare standard maps they are built on, in one run with the same keys.
//
//   zbprotobench [--num=1000000] [--value_size=16] [--rounds=3] [--seed=19780211]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zbbench.h"
#include "zbprotodb.h"

using namespace zembra;

namespace {

// The four operations a contender offers.
struct Contender {
  const char* name;
  std::function<bool(const std::string&, const std::string&)> set;
  std::function<bool(const std::string&, std::string*)> get;
  std::function<bool(const std::string&)> remove;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void line(const char* op, double sec, int64_t num, int64_t bytes, int64_t found,
          const char* name) {
  double us = sec * 1e6 / num;
  char extra[64] = "";
  if (found >= 0) {
    std::snprintf(extra, sizeof(extra), "(%lld of %lld found)", static_cast<long long>(found),
                  static_cast<long long>(num));
  } else {
    std::snprintf(extra, sizeof(extra), "%6.1f MB/s", bytes / sec / 1048576.0);
  }
  std::printf("%-10s: %9.3f micros/op; %-24s %s\n", op, us, extra, name);
}

// Runs set, get (shuffled) and remove over the keys; the time of each phase per operation.
void run(const Contender& c, const std::vector<std::string>& keys,
         const std::vector<std::string>& order, const std::string& value,
         std::map<std::string, std::vector<double>>* times) {
  int64_t num = static_cast<int64_t>(keys.size());
  int64_t bytes = 0;
  for (const auto& k : keys) bytes += k.size() + value.size();
  double start = now();
  for (const auto& k : keys) {
    if (!c.set(k, value)) std::abort();
  }
  double sec = now() - start;
  line("set", sec, num, bytes, -1, c.name);
  (*times)["set"].push_back(sec);
  std::string out;
  int64_t found = 0;
  start = now();
  for (const auto& k : order) found += c.get(k, &out) ? 1 : 0;
  sec = now() - start;
  line("get", sec, num, bytes, found, c.name);
  (*times)["get"].push_back(sec);
  found = 0;
  start = now();
  for (const auto& k : keys) found += c.remove(k) ? 1 : 0;
  sec = now() - start;
  line("remove", sec, num, bytes, found, c.name);
  (*times)["remove"].push_back(sec);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 1000000;
  size_t vsiz = 16;
  uint64_t seed = 19780211;
  int rounds = 3;
  for (int i = 1; i < argc; i++) {
    if (!std::strncmp(argv[i], "--num=", 6)) {
      num = std::atoll(argv[i] + 6);
    } else if (!std::strncmp(argv[i], "--value_size=", 13)) {
      vsiz = std::atoll(argv[i] + 13);
    } else if (!std::strncmp(argv[i], "--rounds=", 9)) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (!std::strncmp(argv[i], "--seed=", 7)) {
      seed = std::strtoull(argv[i] + 7, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--num=N] [--value_size=N] [--rounds=N] [--seed=N]\n",
                   argv[0]);
      return 1;
    }
  }
#ifndef __OPTIMIZE__
  std::printf("WARNING: built without optimization; the numbers are meaningless\n");
#endif
#ifndef NDEBUG
  std::printf("WARNING: assertions are on\n");
#endif
  std::printf("records: %lld, key size: 10, value size: %zu, seed: %llu, CPUs: %s\n",
              static_cast<long long>(num), vsiz, static_cast<unsigned long long>(seed),
              bench_cpus().c_str());
  std::mt19937_64 rnd(seed);
  std::vector<std::string> keys;
  keys.reserve(num);
  char kbuf[32];
  for (int64_t i = 0; i < num; i++) {
    std::snprintf(kbuf, sizeof(kbuf), "%010llu",
                  static_cast<unsigned long long>(rnd() % 10000000000ULL));
    keys.emplace_back(kbuf);
  }
  std::vector<std::string> order(keys);
  std::shuffle(order.begin(), order.end(), rnd);
  std::string value(vsiz, 'v');

  // The bare hash map gets the engine's fixed bucket count, so that both pay the same.
  StringHashMap hmap(1048583);
  hmap.max_load_factor(FLT_MAX);
  StringTreeMap tmap;
  ProtoUnorderedDB hdb;
  ProtoOrderedDB tdb;
  if (!hdb.open("hash", BasicDB::MODE_WRITER) || !tdb.open("tree", BasicDB::MODE_WRITER)) {
    return 1;
  }
  auto map_of = [](const char* name, auto* m) {
    return Contender{
        name,
        [m](const std::string& k, const std::string& v) {
          (*m)[k] = v;
          return true;
        },
        [m](const std::string& k, std::string* v) {
          auto it = m->find(k);
          if (it == m->end()) return false;
          *v = it->second;
          return true;
        },
        [m](const std::string& k) { return m->erase(k) == 1; }};
  };
  auto db_of = [](const char* name, BasicDB* db) {
    return Contender{
        name, [db](const std::string& k, const std::string& v) { return db->set(k, v); },
        [db](const std::string& k, std::string* v) { return db->get(k, v); },
        [db](const std::string& k) { return db->remove(k); }};
  };
  const Contender pairs[][2] = {
      {map_of("std::unordered_map", &hmap), db_of("zembra ProtoUnorderedDB", &hdb)},
      {map_of("std::map", &tmap), db_of("zembra ProtoOrderedDB", &tdb)},
  };
  // Rounds alternate between the bare map and the engine; the best round of each counts, so
  // that a busy machine disturbs the ratio less. A first round, not counted, leaves the heap
  // recycled for everyone alike (the very first contender would find it fresh).
  for (const auto& pair : pairs) {
    std::map<std::string, std::vector<double>> times[2];
    std::map<std::string, std::vector<double>> warmup;
    std::printf("warm-up round, not counted:\n");
    for (int i = 0; i < 2; i++) run(pair[i], keys, order, value, &warmup);
    for (int round = 0; round < rounds; round++) {
      for (int j = 0; j < 2; j++) {
        int i = (round + j) % 2;  // each goes first in turn
        run(pair[i], keys, order, value, &times[i]);
      }
    }
    for (const char* op : {"set", "get", "remove"}) {
      double bare = *std::min_element(times[0][op].begin(), times[0][op].end());
      double ours = *std::min_element(times[1][op].begin(), times[1][op].end());
      std::printf("%-10s: %9.2fx of %s (best of %d)\n", op, ours / bare, pair[0].name, rounds);
    }
    std::printf("\n");
  }
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    std::printf("peak RSS: %.1f MB\n", ru.ru_maxrss / 1024.0);
  }
  return 0;
}
