// zbwordcount.cc: counts the words of a text file by a map-reduce job. The file is opened as a
// text database (one record a line); map emits every word of a line, reduce adds them up.
//
//   zbwordcount FILE [TMPDIR] [-p]
// prints "word<TAB>count" lines in word order. Words are runs of letters and digits, in lower
// case. TMPDIR puts the temporary databases in files there instead of in memory; -p runs the
// map, the flushes and the reduce on threads.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "zbmapreduce.h"
#include "zbtextdb.h"

using namespace zembra;

namespace {

class WordCount : public MapReduce {
 public:
  // Emits (word, "") once per word: the number of values of a word is its count.
  bool map(const char*, size_t, const char* vbuf, size_t vsiz) override {
    std::string word;
    for (size_t i = 0; i <= vsiz; i++) {
      unsigned char c = i < vsiz ? (unsigned char)vbuf[i] : ' ';
      if (std::isalnum(c)) {
        word += (char)std::tolower(c);
      } else if (!word.empty()) {
        emit(word.data(), word.size(), "", 0);
        word.clear();
      }
    }
    return true;
  }
  // Prints one line a word; main keeps the reduce calls on the merging thread, so that they
  // come one at a time in word order.
  bool reduce(const char* kbuf, size_t ksiz, ValueIterator* values) override {
    long long cnt = 0;
    size_t vsiz;
    while (values->next(&vsiz)) cnt++;
    std::printf("%.*s\t%lld\n", (int)ksiz, kbuf, cnt);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* path = nullptr;
  std::string tmppath;
  bool parallel = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-p") == 0) {
      parallel = true;
    } else if (!path) {
      path = argv[i];
    } else {
      tmppath = argv[i];
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: %s FILE [TMPDIR] [-p]\n", argv[0]);
    return 2;
  }
  TextDB db;
  if (!db.open(path, BasicDB::MODE_READER)) {
    std::fprintf(stderr, "%s: %s\n", path, db.error().message());
    return 1;
  }
  // The reduce calls print, so they stay on the merging thread, in word order.
  uint32_t opts = parallel ? MapReduce::MR_PARALLEL_MAP | MapReduce::MR_PARALLEL_FLUSH : 0;
  WordCount job;
  bool ok = job.execute(&db, tmppath, opts);
  if (!ok) std::fprintf(stderr, "%s: %s\n", path, db.error().message());
  db.close();
  return ok ? 0 : 1;
}
