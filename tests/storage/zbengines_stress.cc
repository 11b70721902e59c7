// zbengines_stress.cc: long runs over every engine: 32 threads mixing all record operations,
// bulk operations, walks and cursors; thousands of SIGKILL points over a transactional HashDB
// write loop; and a file system that fills (RLIMIT_FSIZE in a forked child) during writes,
// transactions and commits. ZB_STRESS_SECONDS sets the length of each threaded run (60),
// ZB_STRESS_KILLS the number of kill points of each HashDB shape (800).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbcachedb.h"
#include "zbdirdb.h"
#include "zbhashdb.h"
#include "zbprotodb.h"
#include "zbstashdb.h"
#include "zbtest.h"
#include "zbtextdb.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Model = std::map<std::string, std::string>;

double stress_seconds() { return zbtest::stress_seconds(60); }

// ---- Engines --------------------------------------------------------------------------------

struct Engine {
  const char* name;
  bool persistent;   // the records survive close and reopen
  const char* file;  // the name of its file or directory inside the test directory
  std::function<BasicDB*()> make;
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

HashDB* small_hashdb(int64_t bnum, int8_t apow, int8_t fpow, uint8_t opts, int64_t dfunit) {
  HashDB* db = new HashDB;
  db->tune_buckets(bnum);
  db->tune_alignment(apow);
  db->tune_fbp(fpow);
  db->tune_options(opts);
  db->tune_defrag(dfunit);
  return db;
}

const Engine ENGINES[] = {
    {"ProtoUnorderedDB", false, "proto", [] { return new ProtoUnorderedDB; }},
    {"ProtoOrderedDB", false, "proto", [] { return new ProtoOrderedDB; }},
    {"StashDB", false, "stash", [] { return new StashDB; }},
    {"CacheDB", false, "cache", [] { return new CacheDB; }},
    {"HashDB", true, "t.zbh", [] { return small_hashdb(1031, 3, 10, 0, 0); }},
    {"HashDBSmallLinearDefrag", true, "t.zbh",
     [] { return small_hashdb(97, 0, 4, HashDB::OPT_SMALL | HashDB::OPT_LINEAR, 8); }},
    {"HashDBCompressed", true, "t.zbh",
     [] { return small_hashdb(211, 4, 6, HashDB::OPT_COMPRESS, 0); }},
    {"DirDB", true, "t.zbd", [] { return new DirDB; }},
};

// Every record, through iterate.
bool records_of(BasicDB* db, Model* recs) {
  struct Collector : public DB::Visitor {
    Model* recs;
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      (*recs)[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
      return NOP;
    }
  } collector;
  collector.recs = recs;
  return db->iterate(&collector, false);
}

// The number of records a cursor walk meets; -1 when a step fails otherwise than at the end.
int64_t cursor_walk(BasicDB* db) {
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  if (!cur->jump()) return db->error().code() == Error::EC_NO_RECORD ? 0 : -1;
  int64_t cnt = 0;
  std::string key, value;
  while (cur->get(&key, &value, true)) cnt++;
  return db->error().code() == Error::EC_NO_RECORD ? cnt : -1;
}

// ---- Threads mixing every operation -------------------------------------------------------------
//
// Thread t owns the keys "t<t>:<i>" and is their only writer, so it checks every value it reads
// of them exactly against its own model, also while it walks or scans the database (its own
// records cannot change meanwhile). Every thread increments the shared counters "cnt<j>" and
// appends 4-byte tokens to the shared logs "log<j>": at the end each counter holds the number of
// increments and each log 4 bytes per append. Cursors visit everyone's records; a value of
// another thread must begin with its owner's key prefix. A thread commits a short transaction
// now and then (transactions belong to the database, so no thread ever aborts one).

const int THREADS = 32;
const int OWNKEYS = 40;
const int SHARED = 8;

struct Shared {
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string failure;
  std::atomic<int64_t> increments[SHARED];
  std::atomic<int64_t> appends[SHARED];
  Shared() {
    for (int i = 0; i < SHARED; i++) {
      increments[i] = 0;
      appends[i] = 0;
    }
  }
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lk(mutex);
    if (!failed.exchange(true)) failure = what;
  }
};

std::string own_key(int t, int i) { return "t" + std::to_string(t) + ":" + std::to_string(i); }

class Mixer {
 public:
  Mixer(BasicDB* db, Shared* sh, int t, uint64_t seed)
      : db_(db), sh_(sh), t_(t), rnd_(seed * 131 + t), prefix_("t" + std::to_string(t) + ":") {}

  void run(double deadline) {
    while (!sh_->failed && zembra::time() < deadline) {
      for (int i = 0; i < 64 && !sh_->failed; i++) step();
    }
  }
  const Model& model() const { return model_; }

 private:
  std::string value() {
    size_t size = rnd_.uniform(10) == 0 ? rnd_.uniform(3000) : rnd_.uniform(120);
    return prefix_ + rnd_.value(size);
  }
  bool owned(const std::string& key) const { return key.compare(0, prefix_.size(), prefix_) == 0; }
  const std::string* find(const std::string& key) const {
    auto it = model_.find(key);
    return it == model_.end() ? nullptr : &it->second;
  }
  void expect(bool cond, const std::string& what) {
    if (!cond) {
      sh_->fail("thread " + std::to_string(t_) + ": " + what + ": " + db_->error().message());
    }
  }
  // The records this thread owns, among those a walk delivered, must equal its model.
  void expect_own(const Model& seen, const char* what) {
    Model own;
    for (const auto& rec : seen) {
      if (owned(rec.first)) own.insert(rec);
    }
    expect(own == model_, std::string(what) + " saw other own records than were written");
  }

  void step() {
    std::string key = own_key(t_, rnd_.uniform(OWNKEYS));
    const std::string* old = find(key);
    switch (rnd_.uniform(24)) {
      case 0: case 1: case 2: {
        std::string v = value();
        expect(db_->set(key, v), "set " + key);
        model_[key] = v;
        break;
      }
      case 3: {
        std::string v = value();
        bool ok = db_->add(key, v);
        expect(ok == !old, "add " + key);
        if (ok) model_[key] = v;
        break;
      }
      case 4: {
        std::string v = value();
        bool ok = db_->replace(key, v);
        expect(ok == !!old, "replace " + key);
        if (ok) model_[key] = v;
        break;
      }
      case 5: {
        std::string v = rnd_.value(rnd_.uniform(40));
        expect(db_->append(key, old ? v : prefix_ + v), "append " + key);
        model_[key] = old ? *old + v : prefix_ + v;
        break;
      }
      case 6: {
        std::string v = value();
        if (old) {
          expect(db_->cas(key, *old, v), "cas " + key);
          model_[key] = v;
        } else {
          expect(!db_->cas(key, "not there", v), "cas of a missing record " + key);
        }
        break;
      }
      case 7: case 8: {
        bool ok = db_->remove(key);
        expect(ok == !!old, "remove " + key);
        model_.erase(key);
        break;
      }
      case 9: case 10: case 11: {
        std::string v;
        bool ok = db_->get(key, &v);
        expect(ok == !!old && (!ok || v == *old), "get " + key);
        if (!ok) expect(db_->error().code() == Error::EC_NO_RECORD, "get's error " + key);
        break;
      }
      case 12: {
        int32_t vsiz = db_->check(key);
        expect(vsiz == (old ? static_cast<int32_t>(old->size()) : -1), "check " + key);
        break;
      }
      case 13: {
        size_t vsiz = 0;
        std::unique_ptr<char[]> vbuf(db_->seize(key.data(), key.size(), &vsiz));
        expect(!!vbuf == !!old && (!vbuf || std::string(vbuf.get(), vsiz) == *old),
               "seize " + key);
        model_.erase(key);
        break;
      }
      case 14: {
        int j = rnd_.uniform(SHARED);
        int64_t num = db_->increment("cnt" + std::to_string(j), 1, 0);
        expect(num != INT64MIN && num > 0, "increment");
        sh_->increments[j]++;
        break;
      }
      case 15: {
        int j = rnd_.uniform(SHARED);
        char token[8];
        std::snprintf(token, sizeof(token), "%c%03d", 'a' + t_ % 26, static_cast<int>(rnd_.uniform(1000)));
        expect(db_->append("log" + std::to_string(j), token), "append to a log");
        sh_->appends[j]++;
        break;
      }
      case 16: {
        std::map<std::string, std::string> recs;
        for (int i = 0; i < 4; i++) recs[own_key(t_, rnd_.uniform(OWNKEYS))] = value();
        expect(db_->set_bulk(recs, rnd_.uniform(2)) == static_cast<int64_t>(recs.size()),
               "set_bulk");
        for (const auto& rec : recs) model_[rec.first] = rec.second;
        break;
      }
      case 17: {
        std::vector<std::string> keys;
        int64_t want = 0;
        std::set<std::string> uniq;
        for (int i = 0; i < 3; i++) keys.push_back(own_key(t_, rnd_.uniform(OWNKEYS)));
        for (const auto& k : keys) uniq.insert(k);
        for (const auto& k : uniq) want += model_.count(k);
        expect(db_->remove_bulk(keys, rnd_.uniform(2)) == want, "remove_bulk");
        for (const auto& k : keys) model_.erase(k);
        break;
      }
      case 18: {
        std::vector<std::string> keys;
        for (int i = 0; i < 5; i++) keys.push_back(own_key(t_, rnd_.uniform(OWNKEYS)));
        std::map<std::string, std::string> recs, want;
        for (const auto& k : keys) {
          if (const std::string* v = find(k)) want[k] = *v;
        }
        db_->get_bulk(keys, &recs, rnd_.uniform(2));
        expect(recs == want, "get_bulk");
        break;
      }
      case 19: case 20: {
        cursor_run();
        break;
      }
      case 21: {
        if (rnd_.uniform(40) != 0) break;
        Model seen;
        expect(records_of(db_, &seen), "iterate");
        expect_own(seen, "iterate");
        break;
      }
      case 22: {
        if (rnd_.uniform(40) != 0) break;
        scan_run();
        break;
      }
      default: {
        switch (rnd_.uniform(40)) {
          case 0: expect(db_->synchronize(rnd_.uniform(8) == 0), "synchronize"); break;
          case 1: transaction_run(); break;
          default:
            expect(db_->count() >= 0, "count");
            expect(db_->size() >= 0, "size");
            break;
        }
      }
    }
  }

  // A cursor jumps to an own key (or the first record), reads a few records, checks them and
  // now and then removes or rewrites an own one through the cursor.
  void cursor_run() {
    std::unique_ptr<BasicDB::Cursor> cur(db_->cursor());
    std::string start = own_key(t_, rnd_.uniform(OWNKEYS));
    bool ok = rnd_.uniform(2) ? cur->jump(start) : cur->jump();
    if (!ok) return;
    for (int i = 0; i < 8; i++) {
      std::string key, v;
      if (!cur->get(&key, &v, false)) break;
      if (owned(key)) {
        const std::string* old = find(key);
        expect(old && *old == v, "a cursor read " + key);
        switch (rnd_.uniform(6)) {
          case 0:
            expect(cur->remove(), "a cursor's remove of " + key);
            model_.erase(key);
            continue;  // the cursor stands on the next record already
          case 1: {
            std::string nv = value();
            expect(cur->set_value_str(nv, false), "a cursor's set_value of " + key);
            model_[key] = nv;
            break;
          }
        }
      } else if (key.compare(0, 3, "cnt") != 0 && key.compare(0, 3, "log") != 0) {
        size_t colon = key.find(':');
        expect(colon != std::string::npos && v.compare(0, colon + 1, key, 0, colon + 1) == 0,
               "a cursor read another thread's record " + key);
      }
      if (!cur->step()) break;
    }
  }

  void scan_run() {
    struct Scanner : public DB::Visitor {
      std::mutex mutex;
      Model seen;
      const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                             size_t*) override {
        std::lock_guard<std::mutex> lk(mutex);
        seen[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
        return NOP;
      }
    } scanner;
    expect(db_->scan_parallel(&scanner, 1 + rnd_.uniform(4)), "scan_parallel");
    expect_own(scanner.seen, "scan_parallel");
  }

  void transaction_run() {
    if (!db_->begin_transaction_try(rnd_.uniform(4) == 0)) {
      expect(db_->error().code() == Error::EC_LOGICAL_INCONSISTENCY, "begin_transaction_try");
      return;
    }
    for (int i = 0; i < 4; i++) {
      std::string key = own_key(t_, rnd_.uniform(OWNKEYS)), v = value();
      expect(db_->set(key, v), "set in a transaction");
      model_[key] = v;
    }
    expect(db_->end_transaction(true), "commit");
  }

  BasicDB* db_;
  Shared* sh_;
  int t_;
  zbtest::Rnd rnd_;
  std::string prefix_;
  Model model_;
};

// Everything the threads left: their own records, the counters and the logs.
void expect_final_state(BasicDB* db, const std::vector<std::unique_ptr<Mixer>>& mixers,
                        const Shared& sh) {
  Model want;
  for (const auto& mx : mixers) want.insert(mx->model().begin(), mx->model().end());
  Model recs;
  ASSERT_TRUE(records_of(db, &recs)) << db->error().message();
  Model own, shared;
  for (const auto& rec : recs) (rec.first[0] == 't' ? own : shared).insert(rec);
  EXPECT_TRUE(own == want) << "records: " << own.size() << ", written: " << want.size();
  for (int j = 0; j < SHARED; j++) {
    int64_t incs = sh.increments[j], apps = sh.appends[j];
    EXPECT_EQ(db->increment("cnt" + std::to_string(j), 0, INT64MIN), incs == 0 ? INT64MIN : incs);
    auto it = shared.find("log" + std::to_string(j));
    EXPECT_EQ(it == shared.end() ? 0 : static_cast<int64_t>(it->second.size()), 4 * apps);
  }
  EXPECT_EQ(db->count(), static_cast<int64_t>(recs.size()));
  EXPECT_EQ(cursor_walk(db), static_cast<int64_t>(recs.size()));
}

class EngineStress : public ::testing::TestWithParam<Engine> {};

TEST_P(EngineStress, ThreadsMixingEveryOperationKeepEachRecordExact) {
  const Engine& eng = GetParam();
  const uint64_t seed = zbtest::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::TempDir tmp;
  const std::string path = tmp.file(eng.file);
  std::unique_ptr<BasicDB> db(eng.make());
  ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  Shared sh;
  std::vector<std::unique_ptr<Mixer>> mixers;
  for (int t = 0; t < THREADS; t++) mixers.emplace_back(new Mixer(db.get(), &sh, t, seed));
  const double deadline = zembra::time() + stress_seconds();
  std::vector<std::thread> threads;
  for (auto& mx : mixers) threads.emplace_back([&mx, deadline] { mx->run(deadline); });
  for (auto& th : threads) th.join();
  ASSERT_FALSE(sh.failed) << sh.failure;
  expect_final_state(db.get(), mixers, sh);
  ASSERT_TRUE(db->close());
  if (!eng.persistent) return;
  std::unique_ptr<BasicDB> again(eng.make());
  ASSERT_TRUE(again->open(path, BasicDB::MODE_WRITER));
  expect_final_state(again.get(), mixers, sh);
  ASSERT_TRUE(again->close());
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineStress, ::testing::ValuesIn(ENGINES),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return std::string(info.param.name);
                         });

// The text engine only appends: 24 writer threads append lines "w:c:padding" and publish c;
// 8 reader threads walk by cursor, iteration and parallel scan, and every line they meet must
// be whole and already published. At the end every line appears exactly once.
TEST(TextDBStress, ThreadsAppendingAndReadingSeeOnlyWholePublishedLines) {
  zbtest::TempDir tmp;
  TextDB db;
  ASSERT_TRUE(db.open(tmp.file("t.zbt"), BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  const int WRITERS = 24;
  std::atomic<int64_t> published[WRITERS];
  for (auto& p : published) p = 0;
  Shared sh;
  auto check_line = [&](const std::string& line) {
    size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return false;
    int64_t w = std::atoll(line.substr(0, c1).c_str());
    int64_t c = std::atoll(line.substr(c1 + 1, c2 - c1 - 1).c_str());
    std::string pad = line.substr(c2 + 1);
    return w >= 0 && w < WRITERS && c < published[w] &&
           pad == std::string(static_cast<size_t>((w * 7 + c) % 300), 'p');
  };
  struct Checker : public DB::Visitor {
    std::function<bool(const std::string&)> check;
    std::atomic<int64_t> bad{0}, cnt{0};
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t*) override {
      if (!check(std::string(vbuf, vsiz))) bad++;
      cnt++;
      return NOP;
    }
  };
  const double deadline = zembra::time() + stress_seconds();
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; w++) {
    threads.emplace_back([&, w] {
      for (int64_t c = 0; !sh.failed && zembra::time() < deadline; c++) {
        std::string line = std::to_string(w) + ":" + std::to_string(c) + ":" +
                           std::string(static_cast<size_t>((w * 7 + c) % 300), 'p');
        // Published first: a reader may meet the line as soon as it is appended.
        published[w] = c + 1;
        if (!db.set("", line)) sh.fail("append: " + std::string(db.error().message()));
      }
    });
  }
  for (int r = 0; r < THREADS - WRITERS; r++) {
    threads.emplace_back([&, r] {
      zbtest::Rnd rnd(r);
      while (!sh.failed && zembra::time() < deadline) {
        Checker ck;
        ck.check = check_line;
        switch (rnd.uniform(3)) {
          case 0: {
            std::unique_ptr<BasicDB::Cursor> cur(db.cursor());
            if (!cur->jump()) break;
            std::string key, value;
            for (int i = 0; i < 2000 && cur->get(&key, &value, true); i++) {
              if (!check_line(value)) sh.fail("a cursor read a broken line: " + value);
            }
            break;
          }
          case 1:
            if (rnd.uniform(20) == 0 && !db.iterate(&ck, false)) sh.fail("iterate");
            break;
          default:
            if (rnd.uniform(20) == 0 && !db.scan_parallel(&ck, 4)) sh.fail("scan_parallel");
            break;
        }
        if (ck.bad > 0) sh.fail("a walk met a broken line");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(sh.failed) << sh.failure;
  std::map<std::pair<int64_t, int64_t>, int> seen;
  struct Counter : public DB::Visitor {
    std::map<std::pair<int64_t, int64_t>, int>* seen;
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t*) override {
      std::string line(vbuf, vsiz);
      size_t c1 = line.find(':');
      (*seen)[{std::atoll(line.c_str()), std::atoll(line.c_str() + c1 + 1)}]++;
      return NOP;
    }
  } counter;
  counter.seen = &seen;
  ASSERT_TRUE(db.iterate(&counter, false));
  int64_t total = 0;
  for (int w = 0; w < WRITERS; w++) total += published[w];
  EXPECT_EQ(static_cast<int64_t>(seen.size()), total);
  for (const auto& ent : seen) {
    EXPECT_EQ(ent.second, 1);
    EXPECT_LT(ent.first.second, published[ent.first.first].load());
  }
  ASSERT_TRUE(db.close());
}

// ---- HashDB killed inside its write loop ------------------------------------------------------
//
// A forked child commits batch after batch and reports each on a pipe; the parent kills it at
// a random moment and reopens: the database holds exactly batch k or k + 1, passes a full walk
// and has no log left. With auto-transaction every operation is its own transaction: the
// database then holds batch k followed by a prefix of batch k + 1's operations.

struct Op {
  bool remove;
  std::string key, value;  // value: set for a set, appended for an append
  bool append;
};

std::vector<Op> batch_ops(int64_t b) {
  zbtest::Rnd rnd(7000 + b);
  std::vector<Op> ops;
  int num = 8 + rnd.uniform(24);
  for (int i = 0; i < num; i++) {
    std::string key = "k" + std::to_string(rnd.uniform(80));
    switch (rnd.uniform(5)) {
      case 0: ops.push_back({true, key, "", false}); break;
      case 1: ops.push_back({false, key, "+" + std::to_string(b), true}); break;
      default: {
        size_t size = rnd.uniform(8) == 0 ? 200 + rnd.uniform(3000) : rnd.uniform(60);
        ops.push_back({false, key, "b" + std::to_string(b) + "-" + rnd.value(size), false});
      }
    }
  }
  return ops;
}

void apply_op(const Op& op, Model* model) {
  if (op.remove) {
    model->erase(op.key);
  } else if (op.append) {
    (*model)[op.key] += op.value;
  } else {
    (*model)[op.key] = op.value;
  }
}

bool apply_op(const Op& op, BasicDB* db) {
  if (op.remove) return db->remove(op.key) || db->error().code() == Error::EC_NO_RECORD;
  return op.append ? db->append(op.key, op.value) : db->set(op.key, op.value);
}

// The models after 0, 1, 2 ... batches, computed once.
class Models {
 public:
  const Model& after(int64_t k) {
    while (static_cast<int64_t>(models_.size()) <= k) {
      Model model = models_.empty() ? Model() : models_.back();
      if (!models_.empty()) {
        for (const Op& op : batch_ops(models_.size())) apply_op(op, &model);
      }
      models_.push_back(model);
    }
    return models_[k];
  }

 private:
  std::vector<Model> models_;
};

int64_t last_number_in(int fd) {
  int64_t last = 0, num;
  while (true) {
    ssize_t rsiz = read(fd, &num, sizeof(num));
    if (rsiz == static_cast<ssize_t>(sizeof(num))) {
      last = num;
    } else if (rsiz < 0 && errno == EINTR) {
      continue;
    } else {
      return last;
    }
  }
}

struct Shape {
  const char* name;
  int64_t bnum;
  int8_t apow, fpow;
  uint8_t opts;
  int64_t dfunit;
  uint32_t mode;  // MODE_AUTO_TRANSACTION: no explicit transactions
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// The default tuning is killed by the HashDB stress runs of its own; these shapes add the
// option bits, other alignments, no pool and defragmentation between the changes.
const Shape SHAPES[] = {
    {"SmallLinearDefrag", 61, 0, 3, HashDB::OPT_SMALL | HashDB::OPT_LINEAR, 4, 0},
    {"CompressedNoPool", 127, 4, 0, HashDB::OPT_COMPRESS, 0, 0},
    {"AutoTransactionDefrag", 61, 2, 4, 0, 2, BasicDB::MODE_AUTO_TRANSACTION},
};

HashDB* shaped(const Shape& s) { return small_hashdb(s.bnum, s.apow, s.fpow, s.opts, s.dfunit); }

// The child: batch after batch, each in a transaction (every fifth hard) unless the mode
// makes every operation its own; writes the number of each finished batch to fd.
[[noreturn]] void commit_batches_forever(const Shape& s, const std::string& path, int fd) {
  std::unique_ptr<HashDB> db(shaped(s));
  if (!db->open(path, BasicDB::MODE_WRITER | s.mode)) _exit(2);
  const bool explicit_tran = !(s.mode & BasicDB::MODE_AUTO_TRANSACTION);
  for (int64_t b = 1;; b++) {
    if (explicit_tran && !db->begin_transaction(b % 5 == 0)) _exit(3);
    for (const Op& op : batch_ops(b)) {
      if (!apply_op(op, db.get())) _exit(4);
    }
    if (explicit_tran && !db->end_transaction(true)) _exit(5);
    if (write(fd, &b, sizeof(b)) != sizeof(b)) _exit(6);
  }
}

class HashDBKill : public ::testing::TestWithParam<Shape> {};

TEST_P(HashDBKill, ThousandsOfKillsKeepExactlyTheCommittedBatches) {
  const Shape& s = GetParam();
  const uint64_t seed = zbtest::test_seed();
  zbtest::Rnd rnd(seed);
  const int64_t points = zbtest::stress_kills(800);
  const bool explicit_tran = !(s.mode & BasicDB::MODE_AUTO_TRANSACTION);
  Models models;
  std::set<int64_t> reached;
  for (int64_t i = 0; i < points; i++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " kill point " + std::to_string(i));
    zbtest::TempDir tmp;
    const std::string path = tmp.file("t.zbh");
    {
      std::unique_ptr<HashDB> db(shaped(s));
      ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
      ASSERT_TRUE(db->close());
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      commit_batches_forever(s, path, fds[1]);
    }
    close(fds[1]);
    usleep(1000 + rnd.uniform(i % 4 == 0 ? 100000 : 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
    int64_t k = last_number_in(fds[0]);
    close(fds[0]);
    reached.insert(k);
    SCOPED_TRACE("killed after batch " + std::to_string(k));
    std::unique_ptr<HashDB> db(shaped(s));
    ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER)) << db->error().message();
    Model recs;
    ASSERT_TRUE(records_of(db.get(), &recs)) << db->error().message();
    bool found = recs == models.after(k) || recs == models.after(k + 1);
    if (!found && !explicit_tran) {
      Model model = models.after(k);
      for (const Op& op : batch_ops(k + 1)) {
        apply_op(op, &model);
        if (recs == model) found = true;
      }
    }
    ASSERT_TRUE(found) << "the reopened database holds " << recs.size() << " records";
    EXPECT_EQ(db->count(), static_cast<int64_t>(recs.size()));
    EXPECT_EQ(cursor_walk(db.get()), static_cast<int64_t>(recs.size()));
    for (const auto& rec : recs) {
      std::string value;
      ASSERT_TRUE(db->get(rec.first, &value) && value == rec.second) << rec.first;
    }
    EXPECT_FALSE(File::status(path + ".wal"));
    ASSERT_TRUE(db->close());
  }
  // How far the child got before each kill depends on the machine's load, so the spread is
  // reported for the reader, not checked.
  std::cerr << "kill points fell after " << reached.size() << " different batches\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HashDBKill, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

// ---- A file system that fills ---------------------------------------------------------------
//
// A forked child may write files of at most `limit` bytes: a write beyond fails with EFBIG, as
// on a full device. The limit is raised step by step so that it strikes every stage: the
// records, the log, the header and the commit. The parent reopens without a limit.

// What a forked child reports by its exit status.
enum ChildEnd {
  END_COMMITTED = 0,  // every write and the commit succeeded
  END_ABORTED = 1,    // a write failed and the abort succeeded
  END_UNSURE = 2,     // the commit or the abort failed: old or new state
  END_SETUP = 9,      // the child could not start
};

// Runs fn in a child whose files are limited to limit bytes; returns its exit status.
int run_limited(int64_t limit, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(END_SETUP);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Model base_model() {
  Model model;
  for (int i = 0; i < 30; i++) model["k" + std::to_string(i)] = "base" + std::to_string(i);
  return model;
}

// One transaction that rewrites, grows, appends and removes records, with large values so
// that the file (or a record file) must grow.
std::vector<Op> filling_ops() {
  std::vector<Op> ops;
  for (int i = 0; i < 30; i += 3) {
    ops.push_back({false, "k" + std::to_string(i), std::string(500 + i * 40, 'n'), false});
    ops.push_back({false, "k" + std::to_string(i + 1), "+tail", true});
    ops.push_back({true, "k" + std::to_string(i + 2), "", false});
    ops.push_back({false, "new" + std::to_string(i), std::string(1500, 'w'), false});
  }
  return ops;
}

struct Filling {
  const char* name;
  const char* file;
  std::function<BasicDB*()> make;
  int64_t lo, hi, stride;  // the limits tried: lo, lo + stride, ... up to hi
  // The mode of writes outside transactions: a DirDB rewrites a record file in place unless
  // auto-transaction writes a temporary file and renames it, so only then does a failed
  // rewrite keep the old record.
  uint32_t wmode;
};

void PrintTo(const Filling& f, std::ostream* os) { *os << f.name; }

const Filling FILLINGS[] = {
    {"HashDB", "t.zbh", [] { return small_hashdb(31, 3, 4, 0, 0); }, 1024, 60000, 397, 0},
    {"HashDBSmallLinear", "t.zbh",
     [] { return small_hashdb(31, 0, 4, HashDB::OPT_SMALL | HashDB::OPT_LINEAR, 0); }, 1024,
     60000, 397, 0},
    {"DirDB", "t.zbd", [] { return new DirDB; }, 16, 2400, 23, BasicDB::MODE_AUTO_TRANSACTION},
};

class FullDisk : public ::testing::TestWithParam<Filling> {};

TEST_P(FullDisk, TransactionsStruckByAFullFileSystemKeepTheOldOrTheNewState) {
  const Filling& f = GetParam();
  Model old_state = base_model(), new_state = base_model();
  for (const Op& op : filling_ops()) apply_op(op, &new_state);
  std::set<int> ends;
  for (int64_t limit = f.lo; limit <= f.hi; limit += f.stride) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    zbtest::TempDir tmp;
    const std::string path = tmp.file(f.file);
    {
      std::unique_ptr<BasicDB> db(f.make());
      ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
      for (const auto& rec : old_state) ASSERT_TRUE(db->set(rec.first, rec.second));
      ASSERT_TRUE(db->close());
    }
    int end = run_limited(limit, [&] {
      std::unique_ptr<BasicDB> db(f.make());
      if (!db->open(path, BasicDB::MODE_WRITER)) return static_cast<int>(END_SETUP);
      if (!db->begin_transaction(limit % 2 == 0)) return static_cast<int>(END_ABORTED);
      bool ok = true;
      for (const Op& op : filling_ops()) {
        if (!apply_op(op, db.get())) {
          ok = false;
          break;
        }
      }
      int res = ok ? (db->end_transaction(true) ? END_COMMITTED : END_UNSURE)
                   : (db->end_transaction(false) ? END_ABORTED : END_UNSURE);
      db->close();
      return res;
    });
    ASSERT_TRUE(end == END_COMMITTED || end == END_ABORTED || end == END_UNSURE) << end;
    ends.insert(end);
    std::unique_ptr<BasicDB> db(f.make());
    ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER)) << db->error().message();
    Model recs;
    ASSERT_TRUE(records_of(db.get(), &recs)) << db->error().message();
    if (end == END_COMMITTED) {
      EXPECT_TRUE(recs == new_state);
    } else if (end == END_ABORTED) {
      EXPECT_TRUE(recs == old_state);
    } else {
      EXPECT_TRUE(recs == old_state || recs == new_state);
    }
    EXPECT_EQ(db->count(), static_cast<int64_t>(recs.size()));
    EXPECT_EQ(cursor_walk(db.get()), static_cast<int64_t>(recs.size()));
    ASSERT_TRUE(db->close());
    if (HasFailure()) return;
  }
  // The limits reached past the whole transaction as well as into it.
  EXPECT_TRUE(ends.count(END_COMMITTED));
  EXPECT_TRUE(ends.count(END_ABORTED) || ends.count(END_UNSURE));
}

// Outside transactions every write that reported success survives the reopen (a HashDB left
// unclean by a failed close is repaired), and the write that failed left no other record
// changed.
TEST_P(FullDisk, WritesStruckByAFullFileSystemLoseNoSuccessfulWrite) {
  const Filling& f = GetParam();
  const std::vector<Op> ops = filling_ops();
  for (int64_t limit = f.lo; limit <= f.hi; limit += f.stride * 3) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    zbtest::TempDir tmp;
    const std::string path = tmp.file(f.file);
    {
      std::unique_ptr<BasicDB> db(f.make());
      ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
      for (const auto& rec : base_model()) ASSERT_TRUE(db->set(rec.first, rec.second));
      ASSERT_TRUE(db->close());
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int end = run_limited(limit, [&] {
      close(fds[0]);
      std::unique_ptr<BasicDB> db(f.make());
      if (!db->open(path, BasicDB::MODE_WRITER | f.wmode)) return static_cast<int>(END_SETUP);
      for (int64_t i = 0; i < static_cast<int64_t>(ops.size()); i++) {
        if (!apply_op(ops[i], db.get())) break;
        if (write(fds[1], &i, sizeof(i)) != sizeof(i)) return static_cast<int>(END_SETUP);
      }
      db->close();
      return static_cast<int>(END_COMMITTED);
    });
    close(fds[1]);
    int64_t done = -1, num;
    while (read(fds[0], &num, sizeof(num)) == static_cast<ssize_t>(sizeof(num))) done = num;
    close(fds[0]);
    ASSERT_EQ(end, END_COMMITTED);
    Model before = base_model();
    for (int64_t i = 0; i <= done; i++) apply_op(ops[i], &before);
    Model after = before;
    if (done + 1 < static_cast<int64_t>(ops.size())) apply_op(ops[done + 1], &after);
    std::unique_ptr<BasicDB> db(f.make());
    ASSERT_TRUE(db->open(path, BasicDB::MODE_WRITER)) << db->error().message();
    Model recs;
    ASSERT_TRUE(records_of(db.get(), &recs)) << db->error().message();
    EXPECT_TRUE(recs == before || recs == after)
        << (done + 1) << " writes succeeded; the database holds " << recs.size() << " records";
    EXPECT_EQ(db->count(), static_cast<int64_t>(recs.size()));
    ASSERT_TRUE(db->close());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FullDisk, ::testing::ValuesIn(FILLINGS),
                         [](const ::testing::TestParamInfo<Filling>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zembra
