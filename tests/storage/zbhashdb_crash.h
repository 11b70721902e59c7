// zbhashdb_crash.h: crash checks of the file hash database shared by the test and the stress
// binaries: a forked child writes until it is killed with SIGKILL, the parent reopens the file.
#ifndef ZEMBRA_ZBHASHDB_CRASH_H
#define ZEMBRA_ZBHASHDB_CRASH_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "zbhashdb.h"
#include "zbtest.h"

namespace zembra {
namespace crash {

using Model = std::map<std::string, std::string>;
const uint32_t WRITER = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;
const uint32_t READER = BasicDB::MODE_READER;

// Every record, read by a cursor walk (file order).
inline Model walk(HashDB* db) {
  Model recs;
  std::unique_ptr<HashDB::Cursor> cur(db->cursor());
  if (!cur->jump()) return recs;
  std::string key, value;
  while (cur->get(&key, &value, true)) {
    EXPECT_TRUE(recs.emplace(key, value).second) << "walked twice: " << key;
  }
  return recs;
}

// The last number the child wrote to the pipe, -1 for none; the write end is closed.
inline int64_t last_number_in(int fd) {
  int64_t last = -1, num;
  while (read(fd, &num, sizeof(num)) == static_cast<ssize_t>(sizeof(num))) last = num;
  return last;
}

// Forks a child that runs body (never returning) with the write end of a pipe, kills it after
// a random pause and returns the last number it reported. The body first reports -1 once its
// database is open, and the pause starts then: a crash while a file is being created is not
// what these checks are about. A child that could not be started, never reported that it was
// open or ended by itself fails the test (the caller checks HasFatalFailure): the checks after
// the reopen would otherwise judge a file that no kill left.
template <class BODY>
int64_t run_and_kill(zbtest::Rnd* rnd, uint64_t maxpause, BODY body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return -2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    // Never kill(-1): it would signal every process of the user.
    close(fds[0]);
    close(fds[1]);
    ADD_FAILURE() << "fork failed";
    return -2;
  }
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  int64_t ready = -2;
  const bool opened =
      read(fds[0], &ready, sizeof(ready)) == static_cast<ssize_t>(sizeof(ready)) && ready == -1;
  if (opened) usleep(rnd->uniform(maxpause));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  int64_t last = last_number_in(fds[0]);
  close(fds[0]);
  if (!opened || !WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child ended by itself with status "
                  << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -2;
  }
  return last;
}

inline void report_number(int fd, int64_t num) {
  if (write(fd, &num, sizeof(num)) != static_cast<ssize_t>(sizeof(num))) _exit(3);
}

// Batch n sets every key k0..k39 to a value starting with "n:", of a length that varies from
// batch to batch, so records move and reuse freed space.
inline void commit_batches_forever(const std::string& path, int fd) {
  HashDB db;
  db.tune_buckets(31);
  db.tune_fbp(4);
  if (!db.open(path, WRITER)) _exit(2);
  report_number(fd, -1);
  for (int64_t n = 0;; n++) {
    if (!db.begin_transaction(n % 4 == 0)) _exit(2);
    for (int k = 0; k < 40; k++) {
      const std::string value = std::to_string(n) + ":" + std::string((n * 7 + k * 13) % 90, 'x');
      if (!db.set("k" + std::to_string(k), value)) _exit(2);
    }
    if (!db.end_transaction(true)) _exit(2);
    report_number(fd, n);
  }
}

inline bool holds_batch(HashDB* db, int64_t n) {
  Model recs = walk(db);
  if (n < 0) return recs.empty();
  if (recs.size() != 40) return false;
  for (int k = 0; k < 40; k++) {
    const std::string value = std::to_string(n) + ":" + std::string((n * 7 + k * 13) % 90, 'x');
    if (recs["k" + std::to_string(k)] != value) return false;
  }
  return true;
}

inline void check_kill_inside_transactions(int rounds) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    int64_t k = run_and_kill(&rnd, 40000, [&](int fd) { commit_batches_forever(path, fd); });
    ASSERT_GE(k, -1);
    HashDB db;
    ASSERT_TRUE(db.tune_buckets(31));
    ASSERT_TRUE(db.open(path, WRITER));
    EXPECT_TRUE(holds_batch(&db, k) || holds_batch(&db, k + 1)) << "k " << k;
    EXPECT_EQ(db.count(), k < 0 && walk(&db).empty() ? 0 : 40);
    ASSERT_TRUE(db.set("after", "ok"));
    ASSERT_TRUE(db.close());
  }
}

// Phase j stores keys "j:0".."j:49" once and for all, then synchronizes and reports j; scratch
// keys are overwritten and removed at random all along.
inline void write_phases_forever(const std::string& path, int fd, uint32_t extra) {
  HashDB db;
  db.tune_buckets(101);
  db.tune_fbp(5);
  if (!db.open(path, WRITER | extra)) _exit(2);
  report_number(fd, -1);
  zbtest::Rnd rnd(getpid());
  for (int64_t j = 0;; j++) {
    for (int i = 0; i < 50; i++) {
      const std::string key = std::to_string(j) + ":" + std::to_string(i);
      if (!db.set(key, std::string(i + j % 7, 'a' + i % 26))) _exit(2);
      const std::string scratch = "s" + std::to_string(rnd.uniform(40));
      if (rnd.uniform(3) == 0) {
        db.remove(scratch);
      } else if (!db.set(scratch, std::string(rnd.uniform(300), 's'))) {
        _exit(2);
      }
    }
    if (extra == 0 && !db.synchronize(false)) _exit(2);
    report_number(fd, j);
  }
}

inline bool holds_phases(HashDB* db, int64_t last) {
  for (int64_t j = 0; j <= last; j++) {
    for (int i = 0; i < 50; i++) {
      std::string value;
      if (!db->get(std::to_string(j) + ":" + std::to_string(i), &value) ||
          value != std::string(i + j % 7, 'a' + i % 26)) {
        return false;
      }
    }
  }
  return true;
}

inline void check_kill_outside_transactions(int rounds) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    int64_t k = run_and_kill(&rnd, 40000, [&](int fd) { write_phases_forever(path, fd, 0); });
    ASSERT_GE(k, -1);
    HashDB db;
    // Killed between the header write of a synchronize and the new open mark, the file is
    // clean and needs no rebuild; otherwise it is marked and rebuilt.
    const std::string head = zbtest::read_file(path);
    ASSERT_GE(head.size(), 64u);
    const bool marked = head[24] & HashDB::FLAG_OPEN;
    ASSERT_TRUE(db.open(path, WRITER));
    EXPECT_EQ(db.reorganized(), marked);
    EXPECT_TRUE(holds_phases(&db, k)) << "k " << k;
    EXPECT_EQ(db.count(), static_cast<int64_t>(walk(&db).size()));
    ASSERT_TRUE(db.set("after", "ok"));
    ASSERT_TRUE(db.close());
    ASSERT_TRUE(db.open(path, READER));
    EXPECT_FALSE(db.reorganized());
    EXPECT_TRUE(holds_phases(&db, k));
  }
}

inline void check_kill_during_auto_transactions(int rounds) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    zbtest::TempDir dir;
    const std::string path = dir.file("t.zbh");
    int64_t k = run_and_kill(&rnd, 40000, [&](int fd) {
      write_phases_forever(path, fd, BasicDB::MODE_AUTO_TRANSACTION);
    });
    ASSERT_GE(k, -1);
    HashDB db;
    ASSERT_TRUE(db.open(path, WRITER));
    EXPECT_FALSE(db.reorganized());
    EXPECT_TRUE(holds_phases(&db, k)) << "k " << k;
    EXPECT_EQ(db.count(), static_cast<int64_t>(walk(&db).size()));
    ASSERT_TRUE(db.close());
  }
}

}  // namespace crash
}  // namespace zembra

#endif  // ZEMBRA_ZBHASHDB_CRASH_H
