// zbmapreduce_test.cc: map-reduce jobs: word counts against a model in every option, every kind
// of source, the hooks and their order, failures and the temporaries they leave behind.
#include "zbmapreduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zbfile.h"
#include "zbpolydb.h"
#include "zbprotodb.h"
#include "zbstashdb.h"
#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
typedef std::map<std::string, int64_t> Counts;

// Lines of words "w0" ... "w2999", a few words each, the low numbers far more frequent.
std::vector<std::string> make_lines(size_t num, uint64_t seed) {
  zbtest::Rnd rnd(seed);
  std::vector<std::string> lines;
  lines.reserve(num);
  for (size_t i = 0; i < num; i++) {
    std::string line;
    size_t wnum = 1 + rnd.uniform(8);
    for (size_t j = 0; j < wnum; j++) {
      if (j > 0) line += ' ';
      line += "w" + std::to_string(rnd.uniform(rnd.uniform(3000) + 1));
    }
    lines.push_back(line);
  }
  return lines;
}

Counts count_model(const std::vector<std::string>& lines) {
  Counts model;
  for (const std::string& line : lines) {
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      if (end > start) model[line.substr(start, end - start)]++;
      start = end + 1;
    }
  }
  return model;
}

// Stores the lines as records "%08d" -> line.
void fill(BasicDB* db, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_TRUE(db->set(strprintf("%08d", (int)i), lines[i])) << db->error().message();
  }
}

// The names in a directory.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  File::read_directory(dir, &names);
  std::sort(names.begin(), names.end());
  return names;
}

// A word count: map emits (word, "1") per word of the value, reduce sums the values. It notes
// what ran, and fails on request.
class WordCount : public MapReduce {
 public:
  bool map(const char*, size_t, const char* vbuf, size_t vsiz) override {
    int64_t num = maps_.fetch_add(1) + 1;
    size_t start = 0;
    while (start <= vsiz) {
      size_t end = start;
      while (end < vsiz && vbuf[end] != ' ') end++;
      if (end > start) emit(vbuf + start, end - start, "1", 1);
      start = end + 1;
    }
    return num != fail_map_at_;
  }
  bool reduce(const char* kbuf, size_t ksiz, ValueIterator* values) override {
    std::string key(kbuf, ksiz);
    int64_t sum = 0;
    const char* vbuf;
    size_t vsiz;
    while ((vbuf = values->next(&vsiz)) != nullptr) sum += std::atoll(std::string(vbuf, vsiz).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!result_.emplace(key, sum).second) duplicated_ = true;
    order_.push_back(key);
    return key != fail_reduce_key_;
  }
  bool preprocess() override {
    note("pre");
    return !fail_pre_;
  }
  bool midprocess() override {
    note("mid");
    return !fail_mid_;
  }
  bool postprocess() override {
    note("post");
    return !fail_post_;
  }
  bool log(const char* name, const char* message) override {
    std::string line = std::string(name) + ": " + message;
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.push_back(line);
    return fail_log_.empty() || line.compare(0, fail_log_.size(), fail_log_) != 0;
  }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.push_back(what);
  }
  // Log lines that begin with prefix.
  int count_logs(const std::string& prefix) {
    int cnt = 0;
    for (const std::string& line : logs_) cnt += line.compare(0, prefix.size(), prefix) == 0;
    return cnt;
  }

  std::atomic<int64_t> maps_{0};
  int64_t fail_map_at_ = -1;
  std::string fail_reduce_key_ = "\xff";
  bool fail_pre_ = false, fail_mid_ = false, fail_post_ = false;
  std::string fail_log_;
  std::mutex mutex_;
  Counts result_;
  bool duplicated_ = false;
  std::vector<std::string> order_, hooks_, logs_;
};

// ---- Word counts against the model ----------------------------------------------------------
// Tests whose jobs run a parallel map hold all 256 record slots at once (and the source's scan
// its own slots), hence "ManyLocks" in their names.

struct Combo {
  uint32_t opts;
  bool files;
};

std::string combo_name(const testing::TestParamInfo<Combo>& info) {
  return strprintf("opts%03x%s", info.param.opts, info.param.files ? "files" : "memory");
}

std::vector<Combo> all_combos() {
  const uint32_t bits[] = {MapReduce::MR_CURSOR_SCAN, MapReduce::MR_PARALLEL_MAP,
                           MapReduce::MR_PARALLEL_REDUCE, MapReduce::MR_PARALLEL_FLUSH,
                           MapReduce::MR_NO_COMPRESSION};
  std::vector<Combo> combos;
  for (uint32_t set = 0; set < 32; set++) {
    uint32_t opts = 0;
    for (int b = 0; b < 5; b++) {
      if (set & (1u << b)) opts |= bits[b];
    }
    combos.push_back({opts, false});
    combos.push_back({opts, true});
  }
  return combos;
}

class WordCountThreadsManyLocks : public testing::TestWithParam<Combo> {
 protected:
  static void SetUpTestSuite() {
    lines_ = new std::vector<std::string>(make_lines(100000, zbtest::test_seed()));
    model_ = new Counts(count_model(*lines_));
    source_ = new StashDB;
    ASSERT_TRUE(source_->open("source", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
    fill(source_, *lines_);
  }
  static void TearDownTestSuite() {
    delete source_;
    delete model_;
    delete lines_;
  }
  static std::vector<std::string>* lines_;
  static Counts* model_;
  static StashDB* source_;
};
std::vector<std::string>* WordCountThreadsManyLocks::lines_;
Counts* WordCountThreadsManyLocks::model_;
StashDB* WordCountThreadsManyLocks::source_;

// A small cache makes many flushes over every temporary in turn, with several flush threads
// at once; the counts must be the model's whatever the options.
TEST_P(WordCountThreadsManyLocks, EqualsTheModel) {
  const Combo c = GetParam();
  zbtest::TempDir dir;
  WordCount job;
  job.tune_storage(5, 256 * 1024, 10007);
  job.tune_threads(4, 4, 3);
  ASSERT_TRUE(job.execute(source_, c.files ? dir.path() : "", c.opts))
      << source_->error().message();
  EXPECT_FALSE(job.duplicated_);
  EXPECT_TRUE(job.result_ == *model_);
  EXPECT_EQ(job.maps_.load(), (int64_t)lines_->size());
  EXPECT_GT(job.count_logs("map: started to flushing the cache"), 5);
  if (!(c.opts & MapReduce::MR_PARALLEL_REDUCE)) {
    EXPECT_TRUE(std::is_sorted(job.order_.begin(), job.order_.end()));
  }
  EXPECT_EQ(job.hooks_, (std::vector<std::string>{"pre", "mid", "post"}));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(EveryOption, WordCountThreadsManyLocks, testing::ValuesIn(all_combos()),
                         combo_name);

// ---- Every kind of source ---------------------------------------------------------------------

class SourceThreadsManyLocks : public testing::TestWithParam<const char*> {};

TEST_P(SourceThreadsManyLocks, WordCountOverTheEngine) {
  zbtest::TempDir dir, tmp;
  const std::vector<std::string> lines = make_lines(3000, 7);
  const Counts model = count_model(lines);
  PolyDB db;
  ASSERT_TRUE(db.open(dir.file(GetParam()), BasicDB::MODE_WRITER | BasicDB::MODE_CREATE))
      << db.error().message();
  fill(&db, lines);
  for (uint32_t opts : {0u, (uint32_t)MapReduce::MR_CURSOR_SCAN,
                        (uint32_t)(MapReduce::MR_PARALLEL_MAP | MapReduce::MR_PARALLEL_REDUCE |
                                   MapReduce::MR_PARALLEL_FLUSH)}) {
    SCOPED_TRACE(opts);
    WordCount job;
    ASSERT_TRUE(job.execute(&db, tmp.path(), opts)) << db.error().message();
    EXPECT_TRUE(job.result_ == model);
    EXPECT_EQ(job.maps_.load(), (int64_t)lines.size());
    EXPECT_TRUE(names_in(tmp.path()).empty());
  }
  ASSERT_TRUE(db.close());
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, SourceThreadsManyLocks,
                         testing::Values("-", "+", ":", "*", "%", "t.zbh", "t.zbt", "t.zbd",
                                         "t.zbf", "t.zbx"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* p = info.param; *p; p++) {
                             name += std::isalnum((unsigned char)*p) ? *p : '_';
                           }
                           return name + std::to_string(info.index);
                         });

// ---- The phases -----------------------------------------------------------------------------

TEST(MapReduce, EmptySourceRunsHooksOnlyAndNeverFlushes) {
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("empty", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  for (uint32_t opts : {0u, (uint32_t)MapReduce::MR_CURSOR_SCAN,
                        (uint32_t)MapReduce::MR_PARALLEL_FLUSH}) {
    WordCount job;
    EXPECT_TRUE(job.execute(&db, "", opts));
    EXPECT_EQ(job.hooks_, (std::vector<std::string>{"pre", "mid", "post"}));
    EXPECT_EQ(job.maps_.load(), 0);
    EXPECT_TRUE(job.order_.empty());
    EXPECT_EQ(job.count_logs("map: started to flushing"), 0);
    EXPECT_EQ(job.count_logs("reduce: started the reduce process: scale=0"), 1);
  }
}

// The progress messages of a default job, in order: one flush, in visit_after.
TEST(MapReduce, DefaultJobFlushesOnceAndLogsEveryPhase) {
  zbtest::TempDir tmp;
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("src", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  fill(&db, {"a b", "b c", "c"});
  WordCount job;
  ASSERT_TRUE(job.execute(&db, tmp.path(), 0));
  EXPECT_EQ(job.result_, (Counts{{"a", 1}, {"b", 2}, {"c", 2}}));
  std::vector<std::string> heads;
  for (const std::string& line : job.logs_) heads.push_back(line.substr(0, line.find('=')));
  const std::vector<std::string> expected = {
      "prepare: started to open temporary databases under " + tmp.path(),
      "prepare: opening temporary databases finished: time",
      "map: started the map process: scale",
      "map: started to flushing the cache: count",
      "map: flushing the cache finished: time",
      "map: the map process finished: time",
      "reduce: started the reduce process: scale",
      "reduce: the reduce process finished: time",
      "clean: closing the temporary databases",
      "clean: closing the temporary databases finished: time"};
  EXPECT_EQ(heads, expected);
  EXPECT_EQ(job.count_logs("map: started the map process: scale=3"), 1);
  // 3 keys; each counted as key size + 1 + 2 bytes of record value per emit: 5 emits, 20 bytes.
  EXPECT_EQ(job.count_logs("map: started to flushing the cache: count=3 size=20"), 1);
  EXPECT_EQ(job.count_logs("reduce: started the reduce process: scale=3"), 1);
}

// Values of one key within one cache image reach one reduce in emission order; emits of
// preprocess and midprocess, flushed on their own, reach reduce like those of map.
class ThreeValues : public MapReduce {
 public:
  bool map(const char*, size_t, const char*, size_t) override {
    return emit("k", 1, "a", 1) && emit("k", 1, "bb", 2) && emit("k", 1, "c", 1);
  }
  bool preprocess() override { return emit("", 0, "", 0) && emit("p", 1, "pre", 3); }
  bool midprocess() override { return emit("p", 1, "mid", 3); }
  bool reduce(const char* kbuf, size_t ksiz, ValueIterator* values) override {
    std::vector<std::string> vals;
    const char* vbuf;
    size_t vsiz;
    while ((vbuf = values->next(&vsiz)) != nullptr) vals.emplace_back(vbuf, vsiz);
    EXPECT_EQ(values->next(&vsiz), nullptr);
    if (kbuf[0] == 'p') std::sort(vals.begin(), vals.end());  // two temporaries: any order
    std::string joined;
    for (const std::string& val : vals) joined += "[" + val + "]";
    seen.emplace_back(std::string(kbuf, ksiz), joined);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> seen;
};

TEST(MapReduce, ValuesOfOneKeyReachOneReduceInEmissionOrder) {
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("one", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  ASSERT_TRUE(db.set("r", "x"));
  ThreeValues job;
  ASSERT_TRUE(job.execute(&db, "", 0));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", "[]"}, {"k", "[a][bb][c]"}, {"p", "[mid][pre]"}};
  EXPECT_EQ(job.seen, expected);
}

// Every emit flushes (a cache limit of one byte), so the values of one key spread over three
// temporaries in turn; one reduce call gets all, each temporary's run in emission order.
class SpreadValues : public MapReduce {
 public:
  bool map(const char* kbuf, size_t ksiz, const char*, size_t) override {
    return emit("key", 3, kbuf, ksiz);
  }
  bool reduce(const char*, size_t, ValueIterator* values) override {
    calls++;
    const char* vbuf;
    size_t vsiz;
    while ((vbuf = values->next(&vsiz)) != nullptr) got.emplace_back(vbuf, vsiz);
    return true;
  }
  int calls = 0;
  std::vector<std::string> got;
};

TEST(MapReduce, ValuesFlushedIntoSeveralTemporariesReachOneReduce) {
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("spread", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  for (int i = 0; i < 30; i++) ASSERT_TRUE(db.set(strprintf("%02d", i), ""));
  for (uint32_t opts : {0u, (uint32_t)MapReduce::MR_PARALLEL_FLUSH}) {
    SpreadValues job;
    job.tune_storage(3, 1, 101);
    ASSERT_TRUE(job.execute(&db, "", opts));
    EXPECT_EQ(job.calls, 1);
    ASSERT_EQ(job.got.size(), 30u);
    // Temporary t received the records i with i % 3 == t, in order, as one blob.
    std::vector<std::string> runs;
    for (size_t i = 0; i < job.got.size(); i += 10) {
      std::string run;
      for (size_t j = i; j < i + 10; j++) run += job.got[j] + ",";
      runs.push_back(run);
    }
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"00,03,06,09,12,15,18,21,24,27,",
                                              "01,04,07,10,13,16,19,22,25,28,",
                                              "02,05,08,11,14,17,20,23,26,29,"}));
  }
}

// A source kept in decimal order sorts the temporaries the same way: the keys reach reduce in
// decimal order, and keys the order holds equal but whose bytes differ ("1" and "01", flushed
// into two temporaries) are reduced separately.
class EmitValues : public MapReduce {
 public:
  bool map(const char*, size_t, const char* vbuf, size_t vsiz) override {
    return emit(vbuf, vsiz, "x", 1);
  }
  bool reduce(const char* kbuf, size_t ksiz, ValueIterator*) override {
    keys.emplace_back(kbuf, ksiz);
    return true;
  }
  std::vector<std::string> keys;
};

TEST(MapReduce, KeysFollowTheSourceOrderAndGroupByBytes) {
  PolyDB db;
  ASSERT_TRUE(db.open("%#rcomp=dec", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  const char* const values[] = {"1", "01", "10", "2", "3"};
  for (int i = 0; i < 5; i++) ASSERT_TRUE(db.set(std::to_string(i + 1), values[i]));
  EmitValues job;
  job.tune_storage(2, 1, 101);  // every emit flushed, into the two temporaries in turn
  ASSERT_TRUE(job.execute(&db, "", 0)) << db.error().message();
  ASSERT_EQ(job.keys.size(), 5u);
  std::vector<std::string> ones(job.keys.begin(), job.keys.begin() + 2);
  std::sort(ones.begin(), ones.end());
  EXPECT_EQ(ones, (std::vector<std::string>{"01", "1"}));
  EXPECT_EQ(std::vector<std::string>(job.keys.begin() + 2, job.keys.end()),
            (std::vector<std::string>{"2", "3", "10"}));
}

TEST(MapReduce, EmitOutsideAJobIsRefused) {
  WordCount job;
  EXPECT_FALSE(job.emit("k", 1, "v", 1));
}

// ---- Failures ---------------------------------------------------------------------------------

TEST(MapReduce, FailingCountOfSourceFailsBeforeAnything) {
  ProtoOrderedDB db;  // not open
  WordCount job;
  EXPECT_FALSE(job.execute(&db, "", 0));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_TRUE(job.hooks_.empty());
  EXPECT_TRUE(job.logs_.empty());
}

TEST(MapReduce, TemporaryPathThatIsNoDirectoryIsRefused) {
  zbtest::TempDir dir;
  ASSERT_TRUE(zbtest::write_file(dir.file("plain"), "x"));
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("src", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  ASSERT_TRUE(db.set("1", "a"));
  for (const std::string& path : {dir.file("plain"), dir.file("missing")}) {
    WordCount job;
    EXPECT_FALSE(job.execute(&db, path, 0));
    EXPECT_EQ(db.error().code(), Error::EC_NO_REPOSITORY);
    EXPECT_STREQ(db.error().message(), "no such directory");
    EXPECT_TRUE(job.hooks_.empty());
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain"}));
}

// map fails on the first record: the scan stops (the cursor scan maps every record first), no
// reduce runs, postprocess still runs, the temporaries are gone.
TEST(MapReduce, FailingMapStopsTheJobAndLeavesNoTemporariesThreadsManyLocks) {
  zbtest::TempDir tmp;
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("src", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  fill(&db, make_lines(500, 3));
  // How many records are mapped: the serial walk stops at the failing one, the cursor scan maps
  // them all, and parallel workers stop when they next look, which depends on how the threads
  // are scheduled, so nothing is claimed of them.
  enum Mapped { FIRST_ONLY, ALL, ANY };
  const struct {
    uint32_t opts;
    Mapped mapped;
  } cases[] = {{0, FIRST_ONLY},
               {MapReduce::MR_CURSOR_SCAN, ALL},
               {MapReduce::MR_PARALLEL_MAP, ANY},
               {MapReduce::MR_PARALLEL_MAP | MapReduce::MR_PARALLEL_FLUSH |
                    MapReduce::MR_PARALLEL_REDUCE,
                ANY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    WordCount job;
    job.fail_map_at_ = 1;
    EXPECT_FALSE(job.execute(&db, tmp.path(), c.opts));
    EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
    EXPECT_STREQ(db.error().message(), "mapper failed");
    if (c.mapped == FIRST_ONLY) {
      EXPECT_EQ(job.maps_.load(), 1);
    } else if (c.mapped == ALL) {
      EXPECT_EQ(job.maps_.load(), 500);
    }
    EXPECT_TRUE(job.order_.empty());
    EXPECT_EQ(job.hooks_.back(), "post");
    EXPECT_TRUE(names_in(tmp.path()).empty());
  }
}

// Every step that can refuse, in every scan mode: the job fails with the error the step leaves,
// the later keys are not reduced, and no temporary stays.
TEST(MapReduce, RefusingStepsLeaveNoTemporariesThreadsManyLocks) {
  zbtest::TempDir tmp;
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("src", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  fill(&db, make_lines(300, 5));
  // Where the step runs decides the error: before or after the map phase nothing is set; in
  // visit_before the checker stops the scan, which ends in "mapper failed"; in visit_after the
  // cursor scan and iterate end in "mapper failed" while a parallel scan keeps what was set.
  enum Where { OUTSIDE, BEFORE, AFTER, REDUCE };
  enum What { FAIL_REDUCE, FAIL_PRE, FAIL_MID, FAIL_POST, FAIL_LOG };
  const struct {
    What what;
    const char* log;
    Where where;
  } steps[] = {{FAIL_REDUCE, "", REDUCE},
               {FAIL_PRE, "", BEFORE},
               {FAIL_MID, "", AFTER},
               {FAIL_POST, "", AFTER},
               {FAIL_LOG, "prepare: started", OUTSIDE},
               {FAIL_LOG, "prepare: opening", OUTSIDE},
               {FAIL_LOG, "map: started the map", BEFORE},
               {FAIL_LOG, "map: started to flushing", AFTER},
               {FAIL_LOG, "map: flushing the cache finished", AFTER},
               {FAIL_LOG, "map: the map process finished", AFTER},
               {FAIL_LOG, "reduce: started", AFTER},
               {FAIL_LOG, "reduce: the reduce", AFTER},
               {FAIL_LOG, "clean: closing the temporary databases", OUTSIDE},
               {FAIL_LOG, "clean: closing the temporary databases finished", OUTSIDE}};
  const uint32_t modes[] = {0, MapReduce::MR_CURSOR_SCAN, MapReduce::MR_PARALLEL_MAP,
                            MapReduce::MR_PARALLEL_MAP | MapReduce::MR_PARALLEL_REDUCE |
                                MapReduce::MR_PARALLEL_FLUSH};
  for (const auto& step : steps) {
    for (uint32_t opts : modes) {
      SCOPED_TRACE(std::to_string(step.what) + " " + step.log + " " + std::to_string(opts));
      db.set_error(__FILE__, __LINE__, "test", Error::EC_MISCELLANEOUS, "before the job");
      WordCount job;
      job.fail_reduce_key_ = step.what == FAIL_REDUCE ? "w1" : "\xff";
      job.fail_pre_ = step.what == FAIL_PRE;
      job.fail_mid_ = step.what == FAIL_MID;
      job.fail_post_ = step.what == FAIL_POST;
      job.fail_log_ = step.log;
      EXPECT_FALSE(job.execute(&db, tmp.path(), opts));
      const bool parallel = opts & MapReduce::MR_PARALLEL_MAP;
      const char* expected = "mapper failed";
      if (step.where == OUTSIDE || (step.where == AFTER && parallel)) expected = "before the job";
      if (step.where == REDUCE && parallel) expected = "reducer failed";
      // The cursor walk ends on "no record", which a later step that sets nothing leaves.
      if (step.where == OUTSIDE && step.log[0] == 'c' && (opts & MapReduce::MR_CURSOR_SCAN)) {
        expected = "no record";
      }
      EXPECT_STREQ(db.error().message(), expected);
      if (step.what == FAIL_REDUCE && !(opts & MapReduce::MR_PARALLEL_REDUCE)) {
        ASSERT_FALSE(job.order_.empty());
        EXPECT_EQ(job.order_.back(), "w1");
      }
      if (step.where != OUTSIDE) {
        ASSERT_FALSE(job.hooks_.empty());
        EXPECT_EQ(job.hooks_.back(), "post");
      }
      EXPECT_TRUE(names_in(tmp.path()).empty());
    }
  }
}

// A queued reduce that fails after the merge has handed over the last key still fails the job.
TEST(MapReduce, LastParallelReduceFailingFailsTheJobThreadsManyLocks) {
  ProtoOrderedDB db;
  ASSERT_TRUE(db.open("src", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  fill(&db, {"a b", "c d", "e"});
  WordCount job;
  job.fail_reduce_key_ = "e";
  EXPECT_FALSE(job.execute(&db, "", MapReduce::MR_PARALLEL_MAP | MapReduce::MR_PARALLEL_REDUCE));
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "reducer failed");
  EXPECT_EQ(job.result_.size(), 5u);
}

// ---- ValueIterator ----------------------------------------------------------------------------

std::string values_of(const std::vector<std::string>& blobs) {
  MapReduce::ValueIterator iter(&blobs);
  std::string out;
  const char* vbuf;
  size_t vsiz;
  while ((vbuf = iter.next(&vsiz)) != nullptr) out += "[" + std::string(vbuf, vsiz) + "]";
  EXPECT_EQ(iter.next(&vsiz), nullptr);
  EXPECT_EQ(vsiz, 0u);
  return out;
}

// Lengths are checked against the blob: one that runs past the end, or is cut inside its
// number, ends that blob; the next blobs are read as usual.
TEST(MapReduceValueIterator, StoredLengthsAreCheckedAgainstTheBlob) {
  const std::string big(200, 'x');
  const struct {
    const char* what;
    std::vector<std::string> blobs;
    std::string expected;
  } cases[] = {
      {"none", {}, ""},
      {"empty values and blobs", {std::string("\x00\x00", 2), "", std::string("\x00", 1)},
       "[][][]"},
      {"two-byte length", {std::string("\x81\x48", 2) + big, "\x01y"}, "[" + big + "]" + "[y]"},
      {"length past the end", {"\x01" "a\x05" "bc", "\x01z"}, "[a][z]"},
      {"huge length", {"\x01" "a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f" "b"}, "[a]"},
      {"cut inside the number", {"\x01" "a\x81", "\x02" "zz"}, "[a][zz]"},
      {"lone number byte", {"\x80"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(values_of(c.blobs), c.expected);
  }
}

}  // namespace
}  // namespace zembra
