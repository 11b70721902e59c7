// zbplantdb_crash.h: crash runs of the B+ tree over the file hash and directory engines, shared
// by the tests and the stress runs: a forked child changes the tree and is killed with SIGKILL
// at a random moment; the parent reopens the tree and checks every record, in key order.
#ifndef ZEMBRA_ZBPLANTDB_CRASH_H
#define ZEMBRA_ZBPLANTDB_CRASH_H

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zbplantdb_check.h"
#include "zbtest.h"

namespace zbtreecrash {

using namespace zbtreecheck;

// The number of kill points of a stress run: ZB_STRESS_KILLS, else the default given.
using zbtest::stress_kills;

// Small pages, so that a few hundred records make a tree of several levels that splits and
// unlinks leaves all the time.
template <class TREE>
void tune_small(TREE* db, int64_t pccap) {
  db->tune_page(300);
  db->tune_page_cache(pccap);
}

// The names inside a directory, recursively, relative to it.
inline void list_names(const std::string& dpath, const std::string& prefix,
                       std::vector<std::string>* names) {
  DIR* dir = opendir(dpath.c_str());
  if (!dir) return;
  while (struct dirent* ent = readdir(dir)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(prefix + name);
    if (ent->d_type == DT_DIR) list_names(dpath + "/" + name, prefix + name + "/", names);
  }
  closedir(dir);
}

// True when no path under dpath holds the rebuild's temporary suffix.
inline bool no_temporary_left(const std::string& dpath) {
  std::vector<std::string> names;
  list_names(dpath, "", &names);
  for (const auto& name : names) {
    if (name.find(".tmpzbt") != std::string::npos) {
      ADD_FAILURE() << "left behind: " << name;
      return false;
    }
  }
  return true;
}

inline void report_number(int fd, int64_t num) {
  if (write(fd, &num, sizeof(num)) != static_cast<ssize_t>(sizeof(num))) _exit(5);
}

// The last number written to the pipe before it closed, -1 when none.
inline int64_t last_number_in(int fd) {
  int64_t last = -1, num;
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

// Forks a child running body (which never returns) with the write end of a pipe; the body
// reports -1 once its database is open and the pause starts then. Returns the last number the
// child reported before it was killed, or -2 when it ended by itself.
template <class BODY>
int64_t run_and_kill(zbtest::Rnd* rnd, uint64_t maxpause, BODY body) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  int64_t ready;
  if (read(fds[0], &ready, sizeof(ready)) != static_cast<ssize_t>(sizeof(ready))) ready = -2;
  usleep(rnd->uniform(maxpause));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  int64_t last = last_number_in(fds[0]);
  close(fds[0]);
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child ended by itself: " << WEXITSTATUS(status);
    return -2;
  }
  return last;
}

// Batch b sets, grows, shrinks and removes records of a small key space; values of up to 120
// bytes on pages of 300 make every batch split and unlink leaves.
template <class SET, class REMOVE>
void run_batch(int64_t b, SET set, REMOVE remove) {
  zbtest::Rnd rnd(7000 + b);
  for (int i = 0; i < 30; i++) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%03d", static_cast<int>(rnd.uniform(150)));
    if (rnd.uniform(3) == 0) {
      remove(key);
    } else {
      set(key, "b" + std::to_string(b) + ":" + rnd.value(rnd.uniform(120)));
    }
  }
  // Every fifth batch also empties a whole range, so that whole leaves are unlinked.
  if (b % 5 == 0) {
    const int from = rnd.uniform(120);
    for (int i = from; i < from + 30; i++) {
      char key[16];
      std::snprintf(key, sizeof(key), "k%03d", i);
      remove(key);
    }
  }
}

// Every fourth batch, from the third on, ends in an abort.
inline bool aborted(int64_t b) { return b % 4 == 3; }

inline Model model_after(int64_t batches) {
  Model model;
  for (int64_t b = 0; b <= batches; b++) {
    if (aborted(b)) continue;
    run_batch(b, [&](const std::string& k, const std::string& v) { model[k] = v; },
              [&](const std::string& k) { model.erase(k); });
  }
  return model;
}

// The child: batch 0 committed before it reports, then batch after batch, each in a transaction
// (every seventh hard) committed or aborted, reporting each ended batch.
template <class TREE>
[[noreturn]] void commit_batches_forever(const std::string& path, int fd) {
  TREE db;
  tune_small(&db, 6000);
  if (!db.open(path, WRITER)) _exit(2);
  for (int64_t b = 0;; b++) {
    if (!db.begin_transaction(b % 7 == 6)) _exit(3);
    bool ok = true;
    run_batch(b, [&](const std::string& k, const std::string& v) { ok &= db.set(k, v); },
              [&](const std::string& k) { db.remove(k); });
    if (!ok || !db.end_transaction(!aborted(b))) _exit(4);
    report_number(fd, b == 0 ? -1 : b);
  }
}

// Kills the child at rounds random points inside its transactions; each reopen holds exactly
// the last committed batch.
template <class TREE>
void check_kill_inside_transactions(int rounds, const std::string& name) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    zbtest::TempDir dir;
    const std::string path = dir.file(name);
    int64_t k = run_and_kill(&rnd, 30000, [&](int fd) { commit_batches_forever<TREE>(path, fd); });
    ASSERT_GE(k, -1);
    if (k < 0) k = 0;
    SCOPED_TRACE("killed after batch " + std::to_string(k));
    TREE db;
    tune_small(&db, 6000);
    ASSERT_TRUE(db.open(path, WRITER)) << db.error().message();
    Model recs = checked_records(&db);
    const bool next = recs != model_after(k);
    if (next) {
      EXPECT_EQ(recs, model_after(k + 1));
    }
    ASSERT_TRUE(db.set("after", "ok"));
    ASSERT_TRUE(db.close());
    ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
    Model again = checked_records(&db);
    EXPECT_EQ(again.size(), recs.size() + (recs.count("after") ? 0 : 1));
    ASSERT_TRUE(db.close());
    EXPECT_TRUE(no_temporary_left(dir.path()));
    if (::testing::Test::HasFailure()) return;
  }
}

// Phase j stores the keys "p<j>:<i>" once and for all, then synchronizes and reports j; scratch
// records in between them are rewritten and removed all along, so the leaves holding the phase
// records keep changing and splitting.
template <class TREE>
[[noreturn]] void write_phases_forever(const std::string& path, int fd) {
  TREE db;
  tune_small(&db, 0);
  if (!db.open(path, WRITER)) _exit(2);
  report_number(fd, -1);
  zbtest::Rnd rnd(getpid());
  for (int64_t j = 0;; j++) {
    for (int i = 0; i < 20; i++) {
      if (!db.set("p" + std::to_string(j) + ":" + std::to_string(i), std::string(i + 3, 'a')))
        _exit(2);
      const std::string scratch = "p" + std::to_string(rnd.uniform(j + 1)) + ":s" +
                                  std::to_string(rnd.uniform(30));
      if (rnd.uniform(3) == 0) {
        db.remove(scratch);
      } else if (!db.set(scratch, std::string(rnd.uniform(100), 's'))) {
        _exit(2);
      }
    }
    if (!db.synchronize(j % 5 == 4)) _exit(3);
    report_number(fd, j);
  }
}

template <class TREE>
bool holds_phases(TREE* db, int64_t last) {
  for (int64_t j = 0; j <= last; j++) {
    for (int i = 0; i < 20; i++) {
      std::string value;
      if (!db->get("p" + std::to_string(j) + ":" + std::to_string(i), &value) ||
          value != std::string(i + 3, 'a')) {
        ADD_FAILURE() << "lost p" << j << ":" << i;
        return false;
      }
    }
  }
  return true;
}

// Kills the child at rounds random points outside transactions; each reopen (which recounts or
// rebuilds) keeps every record stored before the last completed synchronize.
template <class TREE>
void check_kill_outside_transactions(int rounds, const std::string& name) {
  zbtest::Rnd rnd(zbtest::test_seed() + 1);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    zbtest::TempDir dir;
    const std::string path = dir.file(name);
    int64_t k = run_and_kill(&rnd, 40000, [&](int fd) { write_phases_forever<TREE>(path, fd); });
    ASSERT_GE(k, -1);
    SCOPED_TRACE("killed after phase " + std::to_string(k));
    TREE db;
    ASSERT_TRUE(db.open(path, WRITER)) << db.error().message();
    checked_records(&db);
    EXPECT_TRUE(holds_phases(&db, k));
    ASSERT_TRUE(db.set("after", "ok"));
    ASSERT_TRUE(db.close());
    ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
    checked_records(&db);
    EXPECT_TRUE(holds_phases(&db, k));
    ASSERT_TRUE(db.close());
    EXPECT_TRUE(no_temporary_left(dir.path()));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace zbtreecrash

#endif  // ZEMBRA_ZBPLANTDB_CRASH_H
