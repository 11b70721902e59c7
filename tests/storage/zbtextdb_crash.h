// zbtextdb_crash.h: the crash harness of the text database tests. A forked child appends lines
// from several threads until the parent kills it with SIGKILL at a random moment; the file left
// behind must hold only whole lines, followed at most by the part of the one being written.
#ifndef ZEMBRA_ZBTEXTDB_CRASH_H
#define ZEMBRA_ZBTEXTDB_CRASH_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zbtest.h"
#include "zbtextdb.h"

namespace zbtextdbtest {

// Writer w appends lines of 100 + w * 1500 copies of the letter 'a' + w.
inline void append_until_killed(const std::string& path, int wfd, int writers) {
  using zembra::BasicDB;
  zembra::TextDB db;
  if (!db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE) ||
      !db.set("", std::string(100, 'a'))) {
    _exit(1);
  }
  if (write(wfd, "r", 1) != 1) _exit(1);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++) {
    threads.emplace_back([&db, w] {
      std::string line(100 + w * 1500, static_cast<char>('a' + w));
      for (;;) db.set("", line);
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

// Runs the given number of kill rounds, each on a fresh file.
inline void kill_appending_writers(int rounds, int writers, uint64_t seed) {
  using zembra::BasicDB;
  zbtest::Rnd rnd(seed);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    zbtest::TempDir dir;
    std::string path = dir.file("t.txt");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) append_until_killed(path, fds[1], writers);
    close(fds[1]);
    char ready;
    ASSERT_EQ(read(fds[0], &ready, 1), 1);
    close(fds[0]);
    usleep(1000 + rnd.uniform(20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    zembra::TextDB db;
    ASSERT_TRUE(db.open(path, BasicDB::MODE_READER));
    class Whole : public zembra::DB::Visitor {
     public:
      const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                             size_t*) override {
        bool ok = vsiz >= 100 && (vsiz - 100) % 1500 == 0 &&
                  std::string(vbuf, vsiz) ==
                      std::string(vsiz, static_cast<char>('a' + (vsiz - 100) / 1500));
        if (!ok) bad++;
        cnt++;
        return NOP;
      }
      int64_t bad = 0, cnt = 0;
    } visitor;
    ASSERT_TRUE(db.iterate(&visitor, false));
    EXPECT_EQ(visitor.bad, 0);
    EXPECT_GT(visitor.cnt, 0);
  }
}

}  // namespace zbtextdbtest

#endif  // ZEMBRA_ZBTEXTDB_CRASH_H
