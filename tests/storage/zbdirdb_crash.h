// zbdirdb_crash.h: crash runs of the directory database shared by its tests and stress runs:
// a forked child changes records and is killed with SIGKILL; the parent reopens and checks.
#ifndef ZEMBRA_ZBDIRDB_CRASH_H
#define ZEMBRA_ZBDIRDB_CRASH_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "zbdirdb.h"
#include "zbtest.h"

namespace zbcrash {

using zembra::BasicDB;
using zembra::DirDB;
using Model = std::map<std::string, std::string>;

// The records every crash run starts from.
inline Model base_records() {
  Model model;
  for (int i = 0; i < 40; i++) model["k" + std::to_string(i)] = "base" + std::to_string(i);
  return model;
}

// Applies batch number b to a model: sets, appends and removals on a small key space, so that
// batches rewrite, create and remove records and touch some of them twice.
template <class APPLY_SET, class APPLY_REMOVE>
void run_batch(int64_t b, APPLY_SET set, APPLY_REMOVE remove) {
  zbtest::Rnd rnd(1000 + b);
  for (int i = 0; i < 24; i++) {
    std::string key = "k" + std::to_string(rnd.uniform(60));
    if (rnd.uniform(4) == 0) {
      remove(key);
    } else {
      set(key, "b" + std::to_string(b) + "-" + std::to_string(i) + rnd.value(rnd.uniform(40)));
    }
  }
}

// Every fourth batch, from the second on, ends in an abort and changes nothing.
inline bool aborted(int64_t b) { return b % 4 == 2; }

inline Model model_after(int64_t batches) {
  Model model = base_records();
  for (int64_t b = 1; b <= batches; b++) {
    if (aborted(b)) continue;
    run_batch(b, [&](const std::string& k, const std::string& v) { model[k] = v; },
              [&](const std::string& k) { model.erase(k); });
  }
  return model;
}

// Reads every record through iterate; false when the walk fails.
inline bool records_of(DirDB* db, Model* recs) {
  struct Collector : public zembra::DB::Visitor {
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

// The child: runs batch after batch, each inside a transaction (every eighth one hard) that it
// commits or aborts, and writes the number of each ended batch to fd. Never returns.
[[noreturn]] inline void commit_batches_forever(const std::string& path, uint32_t mode, int fd) {
  DirDB db;
  if (!db.open(path, BasicDB::MODE_WRITER | mode)) _exit(2);
  const int64_t opened = 0;
  if (write(fd, &opened, sizeof(opened)) != sizeof(opened)) _exit(5);
  for (int64_t b = 1;; b++) {
    if (!db.begin_transaction(b % 8 == 7)) _exit(3);
    bool ok = true;
    run_batch(b, [&](const std::string& k, const std::string& v) { ok &= db.set(k, v); },
              [&](const std::string& k) { db.remove(k); });
    if (!ok || !db.end_transaction(!aborted(b))) _exit(4);
    if (write(fd, &b, sizeof(b)) != sizeof(b)) _exit(5);
  }
}

// The last number written to the pipe before it closed, 0 when none.
inline int64_t last_number_in(int fd) {
  int64_t last = 0, num;
  while (true) {
    ssize_t rsiz = read(fd, &num, sizeof(num));
    if (rsiz == static_cast<ssize_t>(sizeof(num))) {
      last = num;
    } else if (rsiz < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return last;
}

// One kill point: a fresh directory holding the base records, a child running batches that is
// killed delay microseconds after its open, then the reopen must hold exactly batch k or k + 1.
// *kp receives k when given.
inline void kill_inside_transaction(uint32_t mode, useconds_t delay, int64_t* kp = nullptr) {
  zbtest::TempDir tmp;
  const std::string path = tmp.file("db");
  {
    DirDB db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | mode));
    for (const auto& rec : base_records()) ASSERT_TRUE(db.set(rec.first, rec.second));
    ASSERT_TRUE(db.close());
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    commit_batches_forever(path, mode, fds[1]);
  }
  close(fds[1]);
  int64_t opened = -1;
  ASSERT_EQ(read(fds[0], &opened, sizeof(opened)), static_cast<ssize_t>(sizeof(opened)));
  usleep(delay);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
  int64_t k = last_number_in(fds[0]);
  close(fds[0]);
  if (kp) *kp = k;
  SCOPED_TRACE("killed after batch " + std::to_string(k));
  DirDB db;
  ASSERT_TRUE(db.open(path, BasicDB::MODE_WRITER));
  Model recs;
  ASSERT_TRUE(records_of(&db, &recs));
  bool at_k = recs == model_after(k);
  bool at_next = recs == model_after(k + 1);
  EXPECT_TRUE(at_k || at_next);
  EXPECT_EQ(db.count(), static_cast<int64_t>(recs.size()));
  EXPECT_FALSE(zembra::File::status(path + ".wal"));
  EXPECT_FALSE(zembra::File::status(path + ".tmp"));
  ASSERT_TRUE(db.close());
}

}  // namespace zbcrash

#endif  // ZEMBRA_ZBDIRDB_CRASH_H
