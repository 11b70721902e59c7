// zbmrbench.cc: a word count by map-reduce side by side with a plain single-threaded
// std::unordered_map count of the same lines, in one run.
//
//   zbmrbench [--num=N] [--threads=T] [--tmp=DIR] [--log]
//
// N lines (default 1000000) of 1 to 8 words drawn from 100000 with a skew towards low numbers
// are stored in a StashDB. The peer counts them from a std::vector of the lines on one thread;
// the jobs count them from the database in several modes, on 1 and on T threads (default 8).
// Each line gives the seconds, lines per second, and whether the counts equal the peer's; --log
// also prints the jobs' progress messages, which time each phase.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zbmapreduce.h"
#include "zbstashdb.h"
#include "zbutil.h"

namespace {

using zembra::MapReduce;
typedef std::unordered_map<std::string, int64_t> Counts;

std::vector<std::string> make_lines(int64_t num) {
  std::mt19937_64 gen(19780211);
  std::vector<std::string> lines;
  lines.reserve(num);
  for (int64_t i = 0; i < num; i++) {
    std::string line;
    int wnum = 1 + gen() % 8;
    for (int j = 0; j < wnum; j++) {
      if (j > 0) line += ' ';
      line += "w" + std::to_string(gen() % (gen() % 100000 + 1));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Calls func(word, size) for each word of a line.
template <class FUNC>
void each_word(const char* buf, size_t size, FUNC func) {
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && buf[end] != ' ') end++;
    if (end > start) func(buf + start, end - start);
    start = end + 1;
  }
}

class WordCount : public MapReduce {
 public:
  bool map(const char*, size_t, const char* vbuf, size_t vsiz) override {
    each_word(vbuf, vsiz, [this](const char* wbuf, size_t wsiz) { emit(wbuf, wsiz, "", 0); });
    return true;
  }
  bool reduce(const char* kbuf, size_t ksiz, ValueIterator* values) override {
    int64_t cnt = 0;
    size_t vsiz;
    while (values->next(&vsiz)) cnt++;
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.emplace(std::string(kbuf, ksiz), cnt);
    return true;
  }
  bool log(const char* name, const char* message) override {
    if (verbose_) std::printf("  %s: %s\n", name, message);
    return true;
  }
  bool verbose_ = false;
  std::mutex mutex_;
  Counts counts_;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void line(const char* name, int64_t thnum, double sec, int64_t num, bool same) {
  std::printf("%-44s %2lld threads: %8.3f s  %10.0f lines/s  %s\n", name, (long long)thnum, sec,
              num / sec, same ? "same counts" : "COUNTS DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t num = 1000000;
  int64_t thnum = 8;
  std::string tmp;
  bool verbose = false;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--num=", 6) == 0) {
      num = std::atoll(argv[i] + 6);
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      thnum = std::atoll(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--tmp=", 6) == 0) {
      tmp = argv[i] + 6;
    } else if (std::strcmp(argv[i], "--log") == 0) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--num=N] [--threads=T] [--tmp=DIR] [--log]\n", argv[0]);
      return 2;
    }
  }
#ifndef NDEBUG
  std::printf("WARNING: assertions are on\n");
#endif
#ifndef __OPTIMIZE__
  std::printf("WARNING: optimization is off\n");
#endif
  std::vector<std::string> lines = make_lines(num);
  zembra::StashDB db;
  db.tune_buckets(num);
  db.open("source", zembra::BasicDB::MODE_WRITER | zembra::BasicDB::MODE_CREATE);
  int64_t words = 0;
  for (int64_t i = 0; i < num; i++) {
    db.set(zembra::strprintf("%08lld", (long long)i), lines[i]);
    each_word(lines[i].data(), lines[i].size(), [&](const char*, size_t) { words++; });
  }
  std::printf("%lld lines, %lld words\n", (long long)num, (long long)words);

  double stime = now();
  Counts peer;
  for (const std::string& text : lines) {
    each_word(text.data(), text.size(),
              [&](const char* wbuf, size_t wsiz) { peer[std::string(wbuf, wsiz)]++; });
  }
  line("peer std::unordered_map, from the lines", 1, now() - stime, num, true);
  std::printf("%zu distinct words\n", peer.size());

  const uint32_t par = MapReduce::MR_PARALLEL_MAP | MapReduce::MR_PARALLEL_REDUCE |
                       MapReduce::MR_PARALLEL_FLUSH;
  const struct {
    const char* name;
    uint32_t opts;
    bool files;
  } modes[] = {
      {"map-reduce parallel, no compression, memory", par | MapReduce::MR_NO_COMPRESSION, false},
      {"map-reduce parallel, compression, memory", par, false},
      {"map-reduce parallel map only, memory", MapReduce::MR_PARALLEL_MAP, false},
      {"map-reduce serial (iterate), memory", 0, false},
      {"map-reduce parallel, no compression, files", par | MapReduce::MR_NO_COMPRESSION, true},
  };
  for (const auto& mode : modes) {
    if (mode.files && tmp.empty()) continue;
    for (int64_t th : {(int64_t)1, thnum}) {
      if (!(mode.opts & MapReduce::MR_PARALLEL_MAP) && th != 1) continue;
      WordCount job;
      job.verbose_ = verbose;
      job.tune_threads(th, th, th);
      stime = now();
      bool ok = job.execute(&db, mode.files ? tmp : "", mode.opts);
      double sec = now() - stime;
      if (!ok) std::printf("%s: failed: %s\n", mode.name, db.error().message());
      line(mode.name, th, sec, num, ok && job.counts_ == peer);
    }
  }
  return 0;
}
