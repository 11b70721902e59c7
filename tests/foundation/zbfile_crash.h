// zbfile_crash.h: the crash harness of the data file tests. A forked child commits transaction
// after transaction on a File and reports each step on a pipe; the parent kills it with SIGKILL
// at a random moment, reopens the file and expects exactly the state of the last commit (or of
// the one whose commit had begun), computed on a model of the same deterministic operations.
#ifndef ZEMBRA_ZBFILE_CRASH_H
#define ZEMBRA_ZBFILE_CRASH_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zbfile.h"
#include "zbtest.h"

namespace zbfiletest {

struct CrashPlan {
  bool hard = false;          // hard transactions
  int kills = 30;             // kill points
  int ops = 40;               // operations per transaction
  int64_t msiz = 16384;       // mapped prefix: operations fall inside, beyond and across it
  int64_t max_delay_us = 30000;
  uint64_t seed = zbtest::test_seed();
};

// Runs the operations of transaction t on the model, and on the file when one is given.
// Offsets depend only on the model, so the child and the parent derive the same operations.
inline bool run_transaction(uint64_t seed, int64_t t, int ops, std::string* model,
                            zembra::File* file) {
  zbtest::Rnd rnd(seed * 1000003 + t);
  for (int i = 0; i < ops; i++) {
    int64_t size = model->size();
    if (size > 300000) {
      if (file && !file->truncate(100000)) return false;
      model->resize(100000);
      continue;
    }
    uint64_t kind = rnd.uniform(10);
    if (kind < 5 || (kind < 7 && size == 0)) {
      int64_t off = rnd.uniform(size + 3000);
      std::string data = rnd.bytes(1 + rnd.uniform(3000));
      if (file && !file->write(off, data.data(), data.size())) return false;
      if (static_cast<int64_t>(model->size()) < off + static_cast<int64_t>(data.size()))
        model->resize(off + data.size());
      model->replace(off, data.size(), data);
    } else if (kind < 7) {
      int64_t len = 1 + rnd.uniform(std::min<int64_t>(size, 2000));
      int64_t off = rnd.uniform(size - len + 1);
      std::string data = rnd.bytes(len);
      if (file && !file->write_fast(off, data.data(), data.size())) return false;
      model->replace(off, data.size(), data);
    } else if (kind < 9) {
      std::string data = rnd.bytes(1 + rnd.uniform(3000));
      if (file && !file->append(data.data(), data.size())) return false;
      *model += data;
    } else {
      int64_t nsiz = size / 2 + rnd.uniform(size / 2 + 1);
      if (file && !file->truncate(nsiz)) return false;
      model->resize(nsiz);
    }
  }
  return true;
}

// Report of the child: a tag and a transaction number, 9 bytes written at once.
inline void report(int fd, char tag, int64_t t) {
  char buf[9];
  buf[0] = tag;
  std::memcpy(buf + 1, &t, sizeof(t));
  if (::write(fd, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) _exit(4);
}

// The child: commits transactions until killed. 'R' 0: the first transaction has begun, so its
// log exists until the file is closed; 'C' t: the commit of t begins; 'D' t: done.
[[noreturn]] inline void commit_forever(const CrashPlan& plan, const std::string& path, int fd) {
  zembra::File file;
  if (!file.open(path, zembra::File::FMWRITER, plan.msiz)) _exit(2);
  std::string model = zbtest::read_file(path);
  for (int64_t t = 1;; t++) {
    if (!file.begin_transaction(plan.hard, 0)) _exit(3);
    if (t == 1) report(fd, 'R', 0);
    if (!run_transaction(plan.seed, t, plan.ops, &model, &file)) _exit(3);
    // The file's physical size may run ahead inside the mapping; the committed state is cut to
    // its logical size so that it can be compared byte for byte.
    if (!file.synchronize(false)) _exit(3);
    report(fd, 'C', t);
    if (!file.end_transaction(true)) _exit(3);
    report(fd, 'D', t);
  }
}

inline void run_crashes(const CrashPlan& plan) {
  zbtest::TempDir dir;
  std::string path = dir.file("crash");
  zbtest::Rnd rnd(plan.seed);
  SCOPED_TRACE("seed " + std::to_string(plan.seed));
  const std::string initial = rnd.bytes(20000);
  int recovered = 0;
  for (int k = 0; k < plan.kills; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_TRUE(zbtest::write_file(path, initial));
    ::unlink((path + ".wal").c_str());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      commit_forever(plan, path, fds[1]);
    }
    ::close(fds[1]);
    // The pause starts once the child is inside its first transaction: however slow the
    // machine, every kill finds a log.
    char ready[9];
    ASSERT_EQ(::read(fds[0], ready, sizeof(ready)), static_cast<ssize_t>(sizeof(ready)));
    ASSERT_EQ(ready[0], 'R');
    usleep(rnd.uniform(plan.max_delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed with " << WEXITSTATUS(status);
    int64_t began = 0, done = 0;
    char buf[9];
    while (::read(fds[0], buf, sizeof(buf)) == static_cast<ssize_t>(sizeof(buf))) {
      int64_t t;
      std::memcpy(&t, buf + 1, sizeof(t));
      (buf[0] == 'C' ? began : done) = t;
    }
    ::close(fds[0]);
    std::string model = initial, before;
    for (int64_t t = 1; t <= began; t++) {
      if (t == began) before = model;
      run_transaction(plan.seed, t, plan.ops, &model, nullptr);
    }
    // The state of transaction `done`, or of `began` when its commit had started.
    std::string last = began > done ? before : model;
    zembra::File file;
    ASSERT_TRUE(file.open(path, zembra::File::FMWRITER, plan.msiz)) << file.error();
    if (file.recovered()) recovered++;
    std::string data(file.size(), '\0');
    ASSERT_TRUE(data.empty() || file.read(0, &data[0], data.size())) << file.error();
    ASSERT_TRUE(file.close());
    if (began > done) {
      ASSERT_TRUE(data == last || data == model)
          << "began " << began << " done " << done << " size " << data.size();
    } else {
      ASSERT_EQ(data.size(), model.size()) << "done " << done;
      ASSERT_TRUE(data == model) << "done " << done;
    }
    ASSERT_FALSE(zembra::File::status(path + ".wal"));
  }
  // Every kill came after the first transaction had begun: each reopen found its log.
  EXPECT_EQ(recovered, plan.kills);
}

}  // namespace zbfiletest

#endif  // ZEMBRA_ZBFILE_CRASH_H
