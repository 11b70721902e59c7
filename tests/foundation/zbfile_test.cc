// zbfile_test.cc: the data file (mapping, sizes, bounds, locks), its write-ahead log (abort,
// commit, recovery of crashed and damaged logs) and the file-system helpers.
#include "zbfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zbfile_crash.h"
#include "zbtest.h"
#include "zbutil.h"

using zembra::File;
using zembra::DirStream;
using zbtest::TempDir;
using zbtest::hex;
using zbtest::read_file;
using zbtest::write_file;

namespace {

// Opens for writing and creates a missing file, but keeps the bytes of an existing one. The tests
// that need an old file emptied add FMTRUNCATE, and those that must fail on a missing file use
// plain FMWRITER.
const uint32_t WRITER = File::FMWRITER | File::FMCREATE;

// Asks the file system, not the File, so it shows the physical size, which may run ahead of
// File::size() while a file is open for writing. A missing path gives -1, which keeps a removed
// log apart from one truncated to 0 bytes.
int64_t disk_size(const std::string& path) {
  struct stat sbuf;
  return ::stat(path.c_str(), &sbuf) == 0 ? sbuf.st_size : -1;
}

bool exists(const std::string& path) { return File::status(path); }

// The whole logical content of an open file, through read.
std::string content(File* file) {
  // The buffer takes its length from the logical size, so any space reserved beyond it on disk
  // stays out of the comparison. A failed read is recorded with EXPECT because the ASSERT macros
  // cannot be used in a function that returns a value; the caller then compares whatever the
  // buffer holds.
  std::string buf(file->size(), '\0');
  if (!buf.empty()) {
    EXPECT_TRUE(file->read(0, &buf[0], buf.size())) << file->error();
  }
  return buf;
}

// Fills the string from its last byte back, so the most significant byte comes first: 258 ends in
// the bytes 01 02. The shift goes through uint64_t to bring in zeros from the left, which makes
// negative numbers come out in two's complement, -1 as eight ff bytes. The damaged-log cases
// depend on that.
std::string be64(int64_t num) {
  std::string buf(8, '\0');
  for (int i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(num & 0xff);
    num = static_cast<int64_t>(static_cast<uint64_t>(num) >> 8);
  }
  return buf;
}

// The first n bytes of a log file. A running log is pre-sized ahead of its last message: the
// file may be longer, and every byte past the n must then be zero.
std::string log_prefix(const std::string& path, size_t n) {
  // A file shorter than n fails the first check, and the search from n then finds nothing, so the
  // short content is returned and the caller's comparison shows what is missing.
  std::string wal = read_file(path);
  EXPECT_GE(wal.size(), n);
  EXPECT_EQ(wal.find_first_not_of('\0', n), std::string::npos) << "a stray byte past the log";
  return wal.substr(0, n);
}

// Builds the 12 bytes that open a log: four marker bytes and the size the data file had when the
// transaction began. The explicit length 4 is needed because the marker ends in a zero byte, at
// which a plain C string would stop. walheader(8) is 5a570a00 followed by 0000000000000008.
std::string walheader(int64_t size) { return std::string("ZW\n\0", 4) + be64(size); }

// Builds one undo message: a marker byte, the offset and the length in 8 bytes each, then the old
// bytes of that range. The head takes 1 + 8 + 8 = 17 bytes, so a message of three old bytes is 20
// long; the size sums in the tests below use these numbers.
std::string walmessage(int64_t off, const std::string& body) {
  return std::string(1, '\xee') + be64(off) + be64(body.size()) + body;
}

// Takes the length apart from the body, so that a head can claim more bytes than follow it, or a
// negative count.
std::string walmessage(int64_t off, int64_t len, const std::string& body) {
  return std::string(1, '\xee') + be64(off) + be64(len) + body;
}

// Runs body in a forked child; body returns what went wrong, or an empty text.
std::string in_child(const std::function<std::string()>& body) {
  // The child's gtest failures would stay in the child, so the body describes its failure as text
  // and the pipe carries that text to the parent. Variables the body changes are the child's
  // copies; just the files it writes and the returned text outlive it.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A body may also end the process itself: _exit(0) inside it reads as success to the parent,
    // and a raised SIGKILL as "the child failed".
    std::string err = body();
    if (!err.empty() && ::write(fds[1], err.data(), err.size()) < 0) _exit(2);
    // _exit leaves without unwinding, so the destructors of objects in the test's own frames, such
    // as its TempDir, do not run a second time in the child.
    _exit(err.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so the read returns 0 once the child is gone; with
  // that end still open the loop would not finish. Reading comes before waitpid because a child
  // blocked on a full pipe could not exit.
  std::string err;
  char buf[256];
  ssize_t rb;
  while ((rb = ::read(fds[0], buf, sizeof(buf))) > 0) err.append(buf, rb);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that died from a signal has sent no text and did not exit normally, so it gets this
  // fixed text. The tests that kill their child on purpose compare against exactly these words: a
  // body that fails a check earlier returns other text and the comparison shows it.
  if (err.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) err = "the child failed";
  return err;
}

// Runs body where file modes apply: as it is, or, when the test runs as root (which ignores
// them), in a forked child that has become an unprivileged user and owns the directory. The body
// makes its own files.
std::string with_file_modes(const TempDir& dir, const std::function<std::string()>& body) {
  // An ordinary user is already bound by file modes, so the body runs in the test process itself
  // and no child is needed.
  if (geteuid() != 0) return body();
  const uid_t nobody = 65534;
  // The directory changes hands while the process is still root; otherwise the unprivileged child
  // could not create its files in it.
  if (::chown(dir.path().c_str(), nobody, nobody) != 0) return "chown failed";
  return in_child([&]() -> std::string {
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group. The change cannot be taken back, which is why it happens in a forked child and the
    // test process stays root.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return "setuid failed";
    return body();
  });
}

// Leaves the enclosing function or lambda with the failed condition as text, so it fits just those
// that return std::string. The do-while makes it one statement, usable as the body of a for or if
// without braces.
#define ZB_CHECK(cond)                                                       \
  do {                                                                       \
    if (!(cond)) return std::string(#cond) + " (line " + std::to_string(__LINE__) + ")"; \
  } while (0)

}  // namespace

// Separates the two sizes of a file. The logical size counts the bytes written, here 10; the
// physical size grows by whole pages, since bytes stored through a mapping need file space behind
// them. Synchronizing or closing cuts the file on disk back to the logical size.
TEST(File, MapsAPageForAnEmptyFileAndGrowsLogicallyByteByByte) {
  TempDir dir;
  std::string path = dir.file("a");
  File file;
  // The requested mapping of one byte is rounded up to a page, and opening alone does not extend
  // the empty file.
  ASSERT_TRUE(file.open(path, WRITER, 1)) << file.error();
  EXPECT_EQ(file.size(), 0);
  EXPECT_EQ(disk_size(path), 0);
  ASSERT_TRUE(file.write(0, "0123456789", 10));
  EXPECT_EQ(file.size(), 10);
  EXPECT_EQ(disk_size(path), zembra::PAGESIZ);
  ASSERT_TRUE(file.synchronize(false));
  EXPECT_EQ(disk_size(path), 10);
  EXPECT_EQ(content(&file), "0123456789");
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(path), "0123456789");
}

TEST(File, GrowsInsideTheMappingByHalfThePhysicalSize) {
  TempDir dir;
  std::string path = dir.file("a");
  const int64_t page = zembra::PAGESIZ;
  File file;
  ASSERT_TRUE(file.open(path, WRITER, 16 * page));
  std::string data(page, 'x');
  // physical 0 -> page; then end 2p over physical p -> 2p + p/2 rounded = 3p; end 4p -> 4p + 3p/2
  // rounded = 6p (the mapping's 16p is not reached).
  const int64_t expect[] = {page, 3 * page, 3 * page, 6 * page};
  // The second append ends at 2p, past the physical p, and leaves 3p on disk. The third ends at 3p
  // and fits exactly, so the size stands. The fourth ends at 4p and brings 6p. The logical size is
  // 4p at the end of all this.
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(file.append(data.data(), data.size()));
    if (i == 1 || i == 3) {
      EXPECT_EQ(disk_size(path), expect[i]) << i;
    }
  }
  EXPECT_EQ(file.size(), 4 * page);
  ASSERT_TRUE(file.close());
  EXPECT_EQ(disk_size(path), 4 * page);  // close cuts to the logical size
}

// The mapping asked for is far larger than the file. Touching a mapped page that lies wholly
// beyond the end of a file raises SIGBUS, so a reader must be held to the 5 bytes that exist: 1 +
// 5 = 6 is refused with an error instead.
TEST(File, ReaderMappingStopsAtTheFileSize) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, "hello"));
  File file;
  ASSERT_TRUE(file.open(path, File::FMREADER, 1 << 20)) << file.error();
  EXPECT_EQ(file.size(), 5);
  char buf[8] = {};
  ASSERT_TRUE(file.read_fast(0, buf, 5));
  EXPECT_STREQ(buf, "hello");
  EXPECT_FALSE(file.read_fast(1, buf, 5));
  EXPECT_STREQ(file.error(), "out of bounds");
  ASSERT_TRUE(file.close());
}

// Pins the range check that read, read_fast and write_fast share. A range of zero bytes passes at
// any of the offsets tried, even at -1 or far past the end. A range with bytes must start at 0 or
// later and end at or before the logical size, and write differs in that it may extend the file.
TEST(File, RangesOutsideTheLogicalSizeAreOutOfBounds) {
  TempDir dir;
  const int64_t page = zembra::PAGESIZ;
  // 3 pages of data, of which one page is mapped; the physical size runs ahead inside the map.
  for (int64_t msiz : {int64_t(0), page, 8 * page}) {
    SCOPED_TRACE("msiz " + std::to_string(msiz));
    std::string path = dir.file("m" + std::to_string(msiz));
    File file;
    ASSERT_TRUE(file.open(path, WRITER, msiz));
    std::string data(3 * page - 7, 'd');
    ASSERT_TRUE(file.append(data.data(), data.size()));
    const int64_t lsiz = file.size();
    // The two cases with INT64MAX and SIZE_MAX catch a check that adds offset and size: the sum
    // would wrap round to a small number and pass. With the mapping of one page, the case from
    // page - 1 also starts on a mapped byte and runs on past the file's end.
    const struct { int64_t off; size_t size; bool ok; } cases[] = {
        {0, static_cast<size_t>(lsiz), true},
        {lsiz - 1, 1, true},
        {lsiz, 0, true},
        {lsiz + 1000, 0, true},
        {lsiz, 1, false},
        {lsiz - 1, 2, false},
        {page - 1, static_cast<size_t>(lsiz), false},
        {-1, 1, false},
        {-1, 0, true},
        {zembra::INT64MAX, 1, false},
        {1, SIZE_MAX, false},
    };
    // Large enough for the longest good read. Each accepted write_fast stores back the bytes that
    // the read just before it delivered, so the cases leave the file's content as it was and do
    // not depend on their order.
    std::vector<char> buf(lsiz + 16);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.size));
      // A failing call must fail before it touches the buffer, whatever the size claims.
      const char* msg = c.ok ? "no error" : "out of bounds";
      EXPECT_EQ(file.read(c.off, buf.data(), c.size), c.ok);
      if (!c.ok) {
        EXPECT_STREQ(file.error(), msg);
      }
      EXPECT_EQ(file.read_fast(c.off, buf.data(), c.size), c.ok);
      if (!c.ok) {
        EXPECT_STREQ(file.error(), msg);
      }
      EXPECT_EQ(file.write_fast(c.off, buf.data(), c.size), c.ok);
      if (!c.ok) {
        EXPECT_STREQ(file.error(), msg);
      }
    }
    EXPECT_FALSE(file.write(-5, "abc", 3));
    EXPECT_STREQ(file.error(), "out of bounds");
    EXPECT_EQ(file.size(), lsiz);
    ASSERT_TRUE(file.close());
  }
}

// Applies the same random operations to a File and to a std::string and expects them to agree.
// Half of the draws are positioned writes, the others an append, a truncate or a write_fast. With
// two pages mapped, the operations fall inside, across and beyond the mapping; with none they take
// the unmapped path.
TEST(File, RandomWritesMatchAModelAcrossTheMappingBoundary) {
  TempDir dir;
  zbtest::Rnd rnd(zbtest::test_seed());
  const int64_t page = zembra::PAGESIZ;
  for (int64_t msiz : {int64_t(0), 2 * page}) {
    SCOPED_TRACE("msiz " + std::to_string(msiz));
    std::string path = dir.file("m" + std::to_string(msiz));
    File file;
    ASSERT_TRUE(file.open(path, WRITER, msiz));
    std::string model;
    for (int i = 0; i < 400; i++) {
      std::string data = rnd.bytes(1 + rnd.uniform(page));
      switch (rnd.uniform(6)) {
        case 0:
          ASSERT_TRUE(file.append(data.data(), data.size()));
          model += data;
          break;
        case 1: {
          // The new size may be smaller or larger than the present one. Growing the model by
          // resize adds zero bytes, which is also what the file must show for a range that was
          // added without being written.
          int64_t size = rnd.uniform(model.size() + page);
          ASSERT_TRUE(file.truncate(size));
          model.resize(size);
          break;
        }
        case 2:
          // write_fast may not extend the file, so a step whose data is longer than the whole
          // model is passed over. The + 1 allows the range that ends exactly at the file's end.
          if (model.size() >= data.size()) {
            int64_t off = rnd.uniform(model.size() - data.size() + 1);
            ASSERT_TRUE(file.write_fast(off, data.data(), data.size()));
            model.replace(off, data.size(), data);
          }
          break;
        default: {
          // The offset can lie up to a page minus one byte past the end. The gap must then read as
          // zeros, as the resize of the model makes it.
          int64_t off = rnd.uniform(model.size() + page);
          ASSERT_TRUE(file.write(off, data.data(), data.size())) << file.error();
          if (model.size() < off + data.size()) model.resize(off + data.size());
          model.replace(off, data.size(), data);
        }
      }
      // The sizes are compared after each step, the whole content after each fiftieth, and the
      // closed file as a whole against the model, where space reserved ahead would show as extra
      // bytes.
      ASSERT_EQ(file.size(), static_cast<int64_t>(model.size()));
      if (i % 50 == 0) {
        ASSERT_EQ(content(&file), model);
      }
    }
    ASSERT_TRUE(file.close());
    ASSERT_EQ(read_file(path), model);
    ASSERT_TRUE(file.open(path, File::FMREADER, msiz));
    ASSERT_EQ(content(&file), model);
    ASSERT_TRUE(file.close());
  }
}

// A reader is refused by each changing call, with and without a mapping. synchronize(true) still
// succeeds for it, so callers need not know the mode before they call it.
TEST(File, ReaderRefusesEveryChange) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, std::string(100, 'r')));
  for (int64_t msiz : {int64_t(0), int64_t(1 << 16)}) {
    File file;
    ASSERT_TRUE(file.open(path, File::FMREADER, msiz));
    EXPECT_FALSE(file.write(0, "x", 1));
    EXPECT_STREQ(file.error(), "not opened for writing");
    EXPECT_FALSE(file.write_fast(0, "x", 1));
    EXPECT_STREQ(file.error(), "not opened for writing");
    EXPECT_FALSE(file.append("x", 1));
    EXPECT_STREQ(file.error(), "not opened for writing");
    EXPECT_FALSE(file.truncate(10));
    EXPECT_TRUE(file.synchronize(true));
    EXPECT_EQ(file.size(), 100);
    ASSERT_TRUE(file.close());
  }
  EXPECT_EQ(read_file(path), std::string(100, 'r'));
}

// Pins the texts of failed opens. A directory gives two of them: opened for writing the system
// call itself refuses it, while opened for reading the call succeeds and the check for a regular
// file turns it away. After each failure the object counts as closed, so close() returns false and
// the size is 0.
TEST(File, OpenFailuresGiveTheirMessagesAndLeaveItClosed) {
  TempDir dir;
  ASSERT_TRUE(File::make_directory(dir.file("sub")));
  ASSERT_TRUE(write_file(dir.file("plain"), "p"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const struct { const char* what; std::string path; uint32_t mode; const char* msg; } cases[] = {
      {"directory as writer", dir.file("sub"), WRITER, "open failed (directory)"},
      {"directory as reader", dir.file("sub"), File::FMREADER, "not a regular file"},
      {"missing parent", dir.file("none/a"), WRITER, "open failed (file not found)"},
      {"missing without create", dir.file("none"), File::FMWRITER,
       "open failed (file not found)"},
      {"missing as reader", dir.file("none"), File::FMREADER, "open failed (file not found)"},
      {"file as a directory", dir.file("plain/a"), WRITER, "open failed (invalid path)"},
      {"fifo as writer", dir.file("fifo"), WRITER | File::FMNOLOCK, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File file;
    EXPECT_FALSE(file.open(c.path, c.mode, 4096));
    EXPECT_STREQ(file.error(), c.msg);
    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.size(), 0);
  }
  std::string path = dir.file("ro");
  // Root may write a read-only file, so this part runs through with_file_modes. The refused open
  // with FMTRUNCATE must also leave the byte "r" in place, and the same File must still be usable
  // for the reading open that follows.
  EXPECT_EQ(with_file_modes(dir, [&]() -> std::string {
              ZB_CHECK(write_file(path, "r") && ::chmod(path.c_str(), 0444) == 0);
              File file;
              ZB_CHECK(!file.open(path, WRITER, 4096));
              ZB_CHECK(std::strcmp(file.error(), "open failed (permission denied)") == 0);
              ZB_CHECK(!file.open(path, WRITER | File::FMTRUNCATE, 4096));
              ZB_CHECK(read_file(path) == "r");
              ZB_CHECK(file.open(path, File::FMREADER, 4096) && file.close());
              return "";
            }),
            "");
}

// An open can fail late, after the file was opened and locked. Everything acquired until then has
// to be given back: the size and path are empty again, the content is untouched and the lock is
// free.
TEST(File, OpenFailingAtTheMappingKeepsNoState) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string data(100, 'd');
  // No address space holds such a mapping; the largest ones must not overflow the page rounding.
  for (int64_t msiz : {zembra::INT64MAX, zembra::INT64MAX - 1, int64_t(1) << 62}) {
    SCOPED_TRACE("msiz " + std::to_string(msiz));
    ASSERT_TRUE(write_file(path, data));
    File file;
    EXPECT_FALSE(file.open(path, File::FMWRITER, msiz));
    EXPECT_STREQ(file.error(), "mmap failed");
    EXPECT_EQ(file.size(), 0);
    EXPECT_EQ(file.path(), "");
    EXPECT_FALSE(file.close());
    EXPECT_EQ(read_file(path), data);
    // The lock went with the descriptor.
    File other;
    // FMTRYLOCK makes a lock that was left behind show as a failed open. Without the flag this
    // open would wait for the lock and the test would hang.
    ASSERT_TRUE(other.open(path, File::FMWRITER | File::FMTRYLOCK, 4096)) << other.error();
    ASSERT_TRUE(other.close());
  }
}

// mmap refuses a length of zero, and a reader may not enlarge the file to have something to map.
// An empty file must therefore open without a mapping, whatever size was asked for, and then
// answer reads like any other file: zero bytes succeed, one byte is out of bounds.
TEST(File, ReaderOfAnEmptyFileMapsNothing) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, ""));
  for (int64_t msiz : {int64_t(1), int64_t(4096), int64_t(1) << 20}) {
    SCOPED_TRACE("msiz " + std::to_string(msiz));
    File file;
    ASSERT_TRUE(file.open(path, File::FMREADER, msiz)) << file.error();
    EXPECT_EQ(file.size(), 0);
    char buf[1];
    EXPECT_TRUE(file.read(0, buf, 0));
    EXPECT_FALSE(file.read(0, buf, 1));
    EXPECT_STREQ(file.error(), "out of bounds");
    EXPECT_FALSE(file.read_fast(0, buf, 1));
    EXPECT_STREQ(file.error(), "out of bounds");
    ASSERT_TRUE(file.close());
  }
}

TEST(File, ThreadsAppendingReceiveDisjointRanges) {
  TempDir dir;
  // Mapped, the appends cross the mapping's end; unmapped, readers also read the newest range
  // while its bytes may still be in flight and must wait for them instead of failing. (Reading
  // a mapped range that another thread still copies would be a race of the caller.)
  for (int64_t msiz : {int64_t(4 * zembra::PAGESIZ), int64_t(0)}) {
    SCOPED_TRACE("msiz " + std::to_string(msiz));
    std::string path = dir.file("a" + std::to_string(msiz));
    File file;
    ASSERT_TRUE(file.open(path, WRITER, msiz));
    const int nthreads = 8, count = 500;
    // The format yields 2 + 1 + 6 + 1 + 13 = 23 characters, so the 24th byte of a record is the
    // terminating zero. Because the lengths are equal, the size is a multiple of 24 after any
    // number of appends, and the file can be cut into records again.
    const size_t rsiz = 24;  // "tt:cccccc|" padded: every record has the same length
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < nthreads; t++) {
      threads.emplace_back([&, t] {
        for (int c = 0; c < count; c++) {
          char rec[rsiz + 1];
          std::snprintf(rec, sizeof(rec), "%02d:%06d|%-13s", t, c, "abcdefghijklm");
          if (!file.append(rec, rsiz)) failures++;
          // The size was taken after this thread's own append, so it is at least one record. The
          // last 24 bytes may belong to another thread whose append has moved the size but not yet
          // stored its bytes; the unmapped read must wait for them.
          int64_t size = file.size();
          char buf[rsiz];
          if (msiz == 0 && !file.read(size - rsiz, buf, rsiz)) failures++;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(file.size(), static_cast<int64_t>(nthreads * count * rsiz));
    std::string data = content(&file);
    std::set<std::string> seen;
    // Holds for each thread the record number expected next. A lost, repeated or reordered append
    // of one thread breaks the sequence, and the set checks that all 8 * 500 = 4000 records
    // differ.
    std::vector<int> next(nthreads, 0);
    for (size_t off = 0; off < data.size(); off += rsiz) {
      std::string rec = data.substr(off, rsiz);
      int t = std::atoi(rec.substr(0, 2).c_str());
      int c = std::atoi(rec.substr(3, 6).c_str());
      ASSERT_TRUE(t >= 0 && t < nthreads) << rec;
      EXPECT_EQ(c, next[t]) << "appends of one thread keep their order";
      next[t] = c + 1;
      seen.insert(rec);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(nthreads * count));
    ASSERT_TRUE(file.close());
  }
}

TEST(File, ThreadsWritingDisjointRangesReadBackTheirOwnBytes) {
  TempDir dir;
  std::string path = dir.file("a");
  File file;
  const int64_t page = zembra::PAGESIZ;
  ASSERT_TRUE(file.open(path, WRITER, 2 * page));
  const int nthreads = 8;
  // With 4096-byte pages a span is 2051 bytes and the mapping ends at 8192. Thread 3 then owns
  // 6153 up to 8204, so its writes and reads are split at the mapping's end while its neighbours
  // work right beside it.
  const int64_t span = page / 2 + 3;  // thread ranges straddle the mapping's end
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; t++) {
    threads.emplace_back([&, t] {
      std::string data(span, static_cast<char>('a' + t));
      for (int i = 0; i < 200; i++) {
        // Alters one byte in each round, so that a read which returned the bytes of the round
        // before would not compare equal.
        data[i % span] = static_cast<char>('A' + (i % 26));
        if (!file.write(t * span, data.data(), span)) failures++;
        std::string back(span, '\0');
        if (!file.read(t * span, &back[0], span) || back != data) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(file.size(), nthreads * span);
  ASSERT_TRUE(file.close());
}

TEST(File, FullFileSystemFailsEveryGrowthAndKeepsWhatWasWritten) {
  // The mapping covers the whole file system: every way of growing the file into mapped bytes
  // must fail while it is full (a shared mapping over a hole that cannot be filled would kill
  // the process instead), and the bytes written before stay.
  const int64_t fssiz = 1 << 20;
  // Needs a file system of its own that can be filled without disturbing others; where none can be
  // mounted, the test is skipped with the reason given.
  zbtest::SmallFS fs(fssiz);
  if (!fs.mounted()) GTEST_SKIP() << fs.reason();
  const int64_t page = zembra::PAGESIZ;
  const std::string path = fs.file("a");
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER | File::FMCREATE, fssiz));
  const std::string data(3 * page, 'd');
  ASSERT_TRUE(file.write(0, data.data(), data.size()));
  // Cuts the physical size to the three written pages before the file system is filled, so that
  // the growth cases below cannot land in space the file had reserved ahead.
  ASSERT_TRUE(file.synchronize(false));
  ASSERT_TRUE(fs.fill());
  const std::string more(100, 'm');
  // Each way of growing the file is tried while no block is free. A store through the mapping has
  // no return value to report a full disk with, so the space must be obtained before the bytes are
  // copied, and the call must fail at that point with the logical size still at three pages.
  const struct {
    const char* what;
    std::function<bool()> grow;
  } cases[] = {
      {"write inside the mapping", [&] { return file.write(3 * page, more.data(), 100); }},
      {"write far inside the mapping", [&] { return file.write(9 * page, more.data(), 100); }},
      {"write across the mapping end",
       [&] { return file.write(fssiz - 50, more.data(), more.size()); }},
      {"write beyond the mapping", [&] { return file.write(fssiz + 50, more.data(), 100); }},
      {"append", [&] { return file.append(more.data(), more.size()); }},
      {"truncate upward", [&] { return file.truncate(5 * page); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.grow());
    EXPECT_STRNE(file.error(), "no error");
    EXPECT_EQ(file.size(), static_cast<int64_t>(data.size()));
  }
  ASSERT_TRUE(file.write_fast(10, "inside", 6));  // overwriting needs no new block
  std::string expect = data;
  expect.replace(10, 6, "inside");
  EXPECT_EQ(content(&file), expect);
  ASSERT_TRUE(file.close());
  // A reopen on the full file system sees the same bytes.
  ASSERT_TRUE(file.open(path, File::FMWRITER, fssiz));
  EXPECT_EQ(content(&file), expect);
  ASSERT_TRUE(file.close());
  // A file extended with holes by other means cannot be opened for writing through a mapping.
  const std::string holes = fs.file("holes");
  ASSERT_TRUE(write_file(holes, ""));
  // The truncate call gives the file eight pages without any blocks behind them. An open for
  // writing through a mapping must provide those blocks first, which a full file system cannot do,
  // so it fails instead of leaving pages that cannot be stored to.
  ASSERT_EQ(::truncate(holes.c_str(), 8 * page), 0);
  EXPECT_FALSE(file.open(holes, File::FMWRITER, fssiz));
  EXPECT_STREQ(file.error(), "open failed (no space)");
  // Once there is room again the file grows as before.
  fs.unfill();
  ASSERT_TRUE(file.open(path, File::FMWRITER, fssiz));
  ASSERT_TRUE(file.append(more.data(), more.size()));
  EXPECT_EQ(content(&file), expect + more);
  ASSERT_TRUE(file.close());
}

TEST(File, FailedWriteBeyondTheMappingKeepsTheLogicalSize) {
  // Positioned writes past a one-page mapping on a full file system: each fails, and the
  // logical size stays where it was, so reads past it fail as out of bounds and the bytes
  // below it read back unchanged; once there is room the same write succeeds.
  zbtest::SmallFS fs(1 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.reason();
  const int64_t page = zembra::PAGESIZ;
  const std::string path = fs.file("a");
  File file;
  // A mapping of one byte is rounded up to one page, so the data of three pages already ends
  // beyond it and the writes below go through system calls, whose failure is reported as "mywrite
  // failed".
  ASSERT_TRUE(file.open(path, File::FMWRITER | File::FMCREATE, 1));
  const std::string data(3 * page, 'd');
  ASSERT_TRUE(file.write(0, data.data(), data.size()));
  ASSERT_TRUE(fs.fill());
  // More than two pages, for the case where the failing write would need several new blocks.
  const std::string more(2 * page + 100, 'm');
  const struct {
    const char* what;
    int64_t off;
    size_t size;
  } cases[] = {
      {"at the end", 3 * page, 100},
      {"pages at the end", 3 * page, more.size()},
      {"far beyond the end", 20 * page, 100},
  };
  // The same checks follow each failure: a logical size that had been raised before the write
  // failed would make one of the two reads succeed and return bytes nobody wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(file.write(c.off, more.data(), c.size));
    EXPECT_STREQ(file.error(), "mywrite failed");
    EXPECT_EQ(file.size(), static_cast<int64_t>(data.size()));
    char buf[1];
    EXPECT_FALSE(file.read(file.size(), buf, 1));
    EXPECT_STREQ(file.error(), "out of bounds");
    EXPECT_FALSE(file.read_fast(c.off, buf, 1));
    EXPECT_STREQ(file.error(), "out of bounds");
    EXPECT_TRUE(content(&file) == data);
  }
  fs.unfill();
  ASSERT_TRUE(file.write(3 * page, more.data(), 100));
  EXPECT_EQ(file.size(), 3 * page + 100);
  ASSERT_TRUE(file.close());
  EXPECT_EQ(disk_size(path), 3 * page + 100);
  ASSERT_TRUE(file.open(path, File::FMWRITER, 1));
  EXPECT_TRUE(content(&file) == data + more.substr(0, 100));
  ASSERT_TRUE(file.close());
}

// truncate moves the logical and the physical size together, in both directions, and a negative
// size is refused. After the cut to 3, growing to 10000 must show 9997 zero bytes: the old "def"
// may not come back, although its page was mapped all the time.
TEST(File, TruncateAndSynchronizeSetBothSizes) {
  TempDir dir;
  std::string path = dir.file("a");
  File file;
  ASSERT_TRUE(file.open(path, WRITER, 1));
  ASSERT_TRUE(file.write(0, "abcdef", 6));
  ASSERT_TRUE(file.truncate(3));
  EXPECT_EQ(file.size(), 3);
  EXPECT_EQ(disk_size(path), 3);
  ASSERT_TRUE(file.truncate(10000));
  EXPECT_EQ(file.size(), 10000);
  EXPECT_EQ(disk_size(path), 10000);
  EXPECT_EQ(content(&file), std::string("abc") + std::string(9997, '\0'));
  EXPECT_FALSE(file.truncate(-1));
  ASSERT_TRUE(file.synchronize(true));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(disk_size(path), 10000);
}

TEST(File, RefreshSeesAnotherWriterThroughTheMapping) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, std::string(5000, 'o')));
  File reader;
  // Reader and writer are both opened without a lock. With locks the writer would be shut out,
  // since two File objects exclude each other within one process too.
  ASSERT_TRUE(reader.open(path, File::FMREADER | File::FMNOLOCK, 1 << 16));
  File writer;
  ASSERT_TRUE(writer.open(path, File::FMWRITER | File::FMNOLOCK, 0));
  ASSERT_TRUE(writer.write(10, "new", 3));
  ASSERT_TRUE(writer.append("tail", 4));
  ASSERT_TRUE(writer.close());
  // Another descriptor has already made the file longer, but a File keeps the size it knows until
  // refresh() asks the system again. After that the reader reports 5000 + 4 bytes and can read the
  // new tail.
  EXPECT_EQ(reader.size(), 5000);
  ASSERT_TRUE(reader.refresh());
  EXPECT_EQ(reader.size(), 5004);
  std::string data = content(&reader);
  EXPECT_EQ(data.substr(10, 3), "new");
  EXPECT_EQ(data.substr(5000), "tail");
  ASSERT_TRUE(reader.close());
}

// The error belongs to the pair of object and thread: a new thread sees "no error" although the
// main thread's last call failed. Since a success does not reset the text, it tells something just
// after a call that returned false.
TEST(File, ThreadsKeepTheirOwnErrors) {
  TempDir dir;
  File file;
  EXPECT_STREQ(file.error(), "no error");
  ASSERT_TRUE(file.open(dir.file("a"), WRITER, 0));
  char buf[4];
  EXPECT_FALSE(file.read(0, buf, 4));
  EXPECT_STREQ(file.error(), "out of bounds");
  std::string other;
  std::thread([&] { other = file.error(); }).join();
  EXPECT_EQ(other, "no error");
  EXPECT_TRUE(file.read(0, buf, 0));
  EXPECT_STREQ(file.error(), "out of bounds");  // a success resets nothing
  ASSERT_TRUE(file.close());
  EXPECT_EQ(file.path(), "");
}

// ---- whole-file locks -------------------------------------------------------------------------

namespace {

// Forks a child that opens the file with the mode and exits 0 on success, 1 on failure, after
// writing one byte to the pipe once open returned.
pid_t fork_opener(const std::string& path, uint32_t mode, int wfd) {
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens a File of its own, so its lock competes with the parent's like that of any
    // other process.
    File file;
    bool ok = file.open(path, mode, 0);
    char c = ok ? 'y' : 'n';
    // The byte is sent after open returned, whether it succeeded or not. As long as the pipe stays
    // empty, the child is still waiting for the lock or has yet to get there.
    if (::write(wfd, &c, 1) != 1) _exit(3);
    if (ok) file.close();
    _exit(ok ? 0 : 1);
  }
  return pid;
}

// Returns the exit code of the child, or -1 when it was killed or could not be waited for, so a
// crash cannot be mistaken for one of the expected codes.
int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(File, LockExcludesASecondWriterProcess) {
  TempDir dir;
  std::string path = dir.file("a");
  File file;
  ASSERT_TRUE(file.open(path, WRITER, 0));
  ASSERT_TRUE(file.write(0, "held", 4));
  // Code 1 means that the open was refused, 0 that it succeeded. The truncating writer matters
  // most: it must obtain the lock before it empties the file, or a refused open would already have
  // destroyed the holder's data. FMNOLOCK passes by the lock altogether.
  const struct { const char* what; uint32_t mode; int code; } cases[] = {
      {"writer trying", WRITER | File::FMTRYLOCK, 1},
      {"reader trying", File::FMREADER | File::FMTRYLOCK, 1},
      {"truncating writer trying", WRITER | File::FMTRUNCATE | File::FMTRYLOCK, 1},
      {"writer without lock", WRITER | File::FMNOLOCK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork_opener(path, c.mode, fds[1]);
    EXPECT_EQ(wait_exit(pid), c.code);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The failed truncating open left the held file alone.
  EXPECT_EQ(read_file(path), "held");
  ASSERT_TRUE(file.close());
}

TEST(File, WaitingWriterProceedsOnceTheHolderCloses) {
  TempDir dir;
  std::string path = dir.file("a");
  File file;
  ASSERT_TRUE(file.open(path, WRITER, 0));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork_opener(path, WRITER, fds[1]);
  ::close(fds[1]);
  // Makes the read below return at once. It gives -1 when nothing has been sent, 1 if the child
  // had opened the file, and 0 if it had died, since the parent's write end is closed. The
  // expected -1 thus proves that the child is alive and still waiting.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // Gives the child time to reach its open. On a machine where it takes longer the check still
  // passes, so this wait cannot cause a false failure.
  usleep(200000);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), -1) << "the child opened while the lock was held";
  ASSERT_TRUE(file.close());
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(fds[0]);
}

// Reading opens take a shared lock and writing opens an exclusive one: a second reader gets in
// beside the first, while a writer is turned away until the readers have closed.
TEST(File, ReadersShareTheLockAndExcludeWriters) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, "x"));
  File reader;
  ASSERT_TRUE(reader.open(path, File::FMREADER, 0));
  const struct { uint32_t mode; int code; } cases[] = {
      {File::FMREADER | File::FMTRYLOCK, 0},
      {WRITER | File::FMTRYLOCK, 1},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(wait_exit(fork_opener(path, c.mode, fds[1])), c.code);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ASSERT_TRUE(reader.close());
}

// Classic POSIX record locks vanish as soon as the process closes any descriptor of the file, even
// one opened for something else, and they do not exclude a second open in the same process. Locks
// bound to the open file description behave differently on both points, and the test requires that
// behaviour.
TEST(File, LockSurvivesClosingAnotherDescriptorOfTheFile) {
  TempDir dir;
  std::string path = dir.file("a");
  File file;
  ASSERT_TRUE(file.open(path, WRITER, 0));
  ASSERT_TRUE(file.write(0, "abc", 3));
  // Other descriptors of the same file, opened and closed by this process.
  int64_t size = 0;
  delete[] File::read_file(path, &size, -1);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  File nolock;
  ASSERT_TRUE(nolock.open(path, File::FMREADER | File::FMNOLOCK, 0));
  ASSERT_TRUE(nolock.close());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(wait_exit(fork_opener(path, WRITER | File::FMTRYLOCK, fds[1])), 1);
  ::close(fds[0]);
  ::close(fds[1]);
  // Inside one process a second File is excluded as well.
  File second;
  EXPECT_FALSE(second.open(path, WRITER | File::FMTRYLOCK, 0));
  EXPECT_STREQ(second.error(), "fcntl failed");
  ASSERT_TRUE(file.close());
  ASSERT_TRUE(second.open(path, WRITER | File::FMTRYLOCK, 0));
  ASSERT_TRUE(second.close());
}

// ---- write-ahead log ----------------------------------------------------------------------------

TEST(FileWAL, AbortRestoresTheBytesAndTheSizeOfTheStart) {
  TempDir dir;
  const int64_t page = zembra::PAGESIZ;
  const std::string base = std::string(3 * page, 'o') + "end";
  // Each case runs on a file holding base, in a transaction with base offset 0.
  const struct {
    const char* what;
    void (*run)(File*);
  } cases[] = {
      {"write inside", [](File* f) { ASSERT_TRUE(f->write(100, "xyz", 3)); }},
      {"write straddling the start size",
       [](File* f) { ASSERT_TRUE(f->write(f->size() - 2, "0123456789", 10)); }},
      {"write far beyond", [](File* f) { ASSERT_TRUE(f->write(f->size() + 5000, "far", 3)); }},
      {"appends only", [](File* f) {
         std::string data(5000, 'a');
         ASSERT_TRUE(f->append(data.data(), data.size()));
         ASSERT_TRUE(f->append("b", 1));
       }},
      {"same range twice: the oldest bytes win", [](File* f) {
         // Each write logs the bytes it finds. The second logs "oofirst" for 8 up to 15, the third
         // logs "econd" for 9 up to 14. Applied newest first, the log ends with the five o's of
         // the first message. Applied oldest first, it would end with "econd" and leave the file
         // half undone.
         ASSERT_TRUE(f->write(10, "first", 5));
         ASSERT_TRUE(f->write(8, "second!", 7));
         ASSERT_TRUE(f->write_fast(9, "third", 5));
       }},
      {"truncate then append", [](File* f) {
         ASSERT_TRUE(f->truncate(50));
         std::string data(4 * 4096, 'g');
         ASSERT_TRUE(f->append(data.data(), data.size()));
         ASSERT_TRUE(f->write(20, "w", 1));
       }},
      {"truncate twice", [](File* f) {
         ASSERT_TRUE(f->truncate(f->size() - 100));
         ASSERT_TRUE(f->truncate(7));
         ASSERT_TRUE(f->truncate(9000));
       }},
      {"write across the mapping end",
       [](File* f) { std::string d(5000, 'm'); ASSERT_TRUE(f->write(100, d.data(), d.size())); }},
      {"synchronize inside", [](File* f) {
         ASSERT_TRUE(f->write(1, "s", 1));
         ASSERT_TRUE(f->append("t", 1));
         ASSERT_TRUE(f->synchronize(true));
       }},
  };
  // The cases run in soft and hard transactions, and with no mapping, with one page and with
  // eight. The one page puts its end inside the file of three pages and 3 bytes; the eight leave
  // room for growth inside the mapping.
  for (bool hard : {false, true}) {
    for (int64_t msiz : {int64_t(0), page, 8 * page}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (hard ? " hard" : " soft") + " msiz " +
                     std::to_string(msiz));
        std::string path = dir.file("a");
        ASSERT_TRUE(write_file(path, base));
        File file;
        ASSERT_TRUE(file.open(path, File::FMWRITER, msiz));
        ASSERT_TRUE(file.begin_transaction(hard, 0));
        // An ASSERT inside the case returns from that small function and not from the test, so the
        // abort after it still runs and is checked.
        c.run(&file);
        ASSERT_TRUE(file.end_transaction(false)) << file.error();
        EXPECT_EQ(file.size(), static_cast<int64_t>(base.size()));
        EXPECT_EQ(content(&file), base);
        // The file is usable after the abort, and a commit keeps what it did.
        ASSERT_TRUE(file.begin_transaction(hard, 0));
        c.run(&file);
        // Read while the transaction is still running. The commit must leave exactly this state,
        // first in the open file and then on disk after the close.
        std::string done = content(&file);
        ASSERT_TRUE(file.end_transaction(true));
        EXPECT_EQ(content(&file), done);
        ASSERT_TRUE(file.close());
        EXPECT_EQ(read_file(path), done);
        EXPECT_FALSE(exists(path + ".wal"));
      }
    }
  }
}

TEST(FileWAL, LogReachingPastTheCutFileIsAppliedByAbortAndByRecovery) {
  // A transaction whose base lies at its starting size logs only what it logs explicitly; when
  // it then cuts the file below that size, the log's recorded size and its last message end
  // beyond the file and its messages. Both the abort and the recovery after a crash at that
  // point write the logged bytes back and restore the recorded size: the cut bytes that nobody
  // logged come back as zeros.
  TempDir dir;
  const int64_t page = zembra::PAGESIZ;
  const std::string base = std::string(3 * page, 'o') + "end";
  const int64_t bsiz = static_cast<int64_t>(base.size());
  std::string expect = base;
  // The first 50 bytes survive the cut or are restored from the log. All bytes behind them were
  // cut without having been logged, so growing back to the recorded size yields zeros there.
  std::fill(expect.begin() + 50, expect.end(), '\0');
  auto run = [&](File* f) -> std::string {
    // With the base at the file's size nothing below it is logged by itself. The old bytes at 10
    // are saved by write_transaction, which has to come before the write that replaces them; the
    // write at the end and the cut to 50 go unlogged.
    ZB_CHECK(f->begin_transaction(false, f->size()));
    ZB_CHECK(f->write_transaction(10, 5));
    ZB_CHECK(f->write(10, "XXXXX", 5));
    ZB_CHECK(f->write(bsiz - 3, "YYY", 3));
    ZB_CHECK(f->truncate(50));
    return "";
  };
  for (int64_t msiz : {int64_t(0), page, 8 * page}) {
    SCOPED_TRACE("msiz " + std::to_string(msiz));
    const std::string path = dir.file("a");
    ASSERT_TRUE(write_file(path, base));
    {
      File file;
      ASSERT_TRUE(file.open(path, File::FMWRITER, msiz));
      ASSERT_EQ(run(&file), "");
      ASSERT_TRUE(file.end_transaction(false)) << file.error();
      EXPECT_EQ(file.size(), bsiz);
      EXPECT_EQ(content(&file), expect);
      ASSERT_TRUE(file.close());
      EXPECT_EQ(read_file(path), expect);
    }
    ASSERT_TRUE(write_file(path, base));
    ASSERT_EQ(in_child([&]() -> std::string {
                File file;
                if (!file.open(path, File::FMWRITER, msiz)) return file.error();
                std::string err = run(&file);
                if (!err.empty()) return err;
                // Leaving with code 0 and without text makes in_child report success. The File is
                // not closed, so nothing aborts the transaction and the next open has to do that
                // work.
                _exit(0);  // dies inside the transaction, its log left behind
              }),
              "");
    EXPECT_EQ(disk_size(path), 50);
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, msiz));
    EXPECT_TRUE(file.recovered());
    EXPECT_EQ(content(&file), expect);
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}

TEST(FileWAL, ThreadsWritingInsideATransactionAreAllUndone) {
  TempDir dir;
  std::string path = dir.file("a");
  const int64_t page = zembra::PAGESIZ;
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string base = rnd.bytes(6 * page);
  ASSERT_TRUE(write_file(path, base));
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 2 * page));
  ASSERT_TRUE(file.begin_transaction(false, 0));
  const int nthreads = 8;
  const int64_t span = page / 2 + 5;  // ranges inside, across and beyond the mapping
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; t++) {
    threads.emplace_back([&, t] {
      std::string data(span, static_cast<char>('A' + t));
      for (int i = 0; i < 50; i++) {
        // Threads start one and a half spans apart and shift by at most 6 bytes, while a write is
        // 7 bytes shorter than a span, so no two threads touch the same byte. The last range of
        // thread 7 still ends inside the six pages, as write_fast requires.
        int64_t off = (t * 3 * span / 2) + i % 7;
        bool ok = i % 2 ? file.write(off, data.data(), data.size() - 7)
                        : file.write_fast(off, data.data(), data.size() - 7);
        if (!ok) failures++;
        // The appends interleave freely with the logged writes. They lie beyond the starting size
        // and need no old bytes in the log: the abort removes them by restoring the recorded size.
        if (!file.append("+", 1)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Shows that the writes really changed the file, since the comparison after the abort would also
  // hold if nothing had been written.
  EXPECT_NE(content(&file).substr(0, base.size()), base);
  ASSERT_TRUE(file.end_transaction(false)) << file.error();
  EXPECT_EQ(content(&file), base);
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(path), base);
}

TEST(FileWAL, WritesBelowTheBaseAreNotUndoneUnlessLoggedExplicitly) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, "0123456789abcdef"));
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  // From the base 8 up to the starting size 16, old bytes are logged by the file itself. Below 8 a
  // caller has to log a range with write_transaction before changing it, or the change outlives
  // the abort.
  ASSERT_TRUE(file.begin_transaction(false, 8));
  ASSERT_TRUE(file.write(0, "AB", 2));         // below the base: kept
  ASSERT_TRUE(file.write_transaction(4, 2));   // logged explicitly: undone
  ASSERT_TRUE(file.write(4, "CD", 2));
  ASSERT_TRUE(file.write(6, "EFGH", 4));       // straddles the base: 6..8 kept, 8..10 undone
  ASSERT_TRUE(file.write(14, "IJ", 2));
  ASSERT_TRUE(file.end_transaction(false));
  // AB at 0 and EF at 6 lie below the base without a message and stay. The 45 returns from the
  // explicit message, 89 and ef from the automatic ones, so the abort mixes kept and restored
  // bytes within one file.
  EXPECT_EQ(content(&file), "AB2345EF89abcdef");
  EXPECT_TRUE(file.write_transaction(0, 4));  // outside a transaction: nothing to do
  ASSERT_TRUE(file.close());
}

// A log left by one process is read by another, which may have been built at another time. The
// byte layout is therefore a file format, and a change here would make logs that already exist
// unreadable.
TEST(FileWAL, LogBytesArePinned) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, "abcdefgh"));
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 0));
  ASSERT_TRUE(file.begin_transaction(false, 0));
  // A fresh log holds the 12 header bytes, the last eight being the starting size 8, and then a
  // zero byte where the next message's marker would stand. Replay ends at that zero.
  EXPECT_EQ(hex(log_prefix(path + ".wal", 13)), "5a570a00000000000000000800");
  ASSERT_TRUE(file.write(2, "XYZ", 3));
  ASSERT_TRUE(file.write(6, "0123", 4));  // straddles the starting size: 2 bytes logged
  ASSERT_TRUE(file.append("tail", 4));    // beyond the starting size: not logged
  // The header takes 12 bytes, the message for "cde" 17 + 3 = 20 and the one for "gh" 17 + 2 = 19;
  // the closing zero makes 52. The write at 6 covers four bytes, but just the two below the
  // starting size 8 had old content to save.
  EXPECT_EQ(hex(log_prefix(path + ".wal", 12 + 20 + 19 + 1)),
            "5a570a000000000000000008"
            "ee00000000000000020000000000000003636465"
            "ee00000000000000060000000000000002676800");
  ASSERT_TRUE(file.end_transaction(true));
  // A commit zero-fills a short log in place; close removes it.
  EXPECT_EQ(log_prefix(path + ".wal", 12 + 20 + 19 + 1), std::string(12 + 20 + 19 + 1, '\0'));
  ASSERT_TRUE(file.close());
  EXPECT_FALSE(exists(path + ".wal"));
  EXPECT_EQ(read_file(path), "abXYZf0123tail");
}

TEST(FileWAL, CommitOfALongLogTruncatesIt) {
  TempDir dir;
  std::string path = dir.file("a");
  // Logs up to 1 MiB are zero-filled in place; this one is longer.
  ASSERT_TRUE(write_file(path, std::string(1500000, 'q')));
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 1 << 16));
  ASSERT_TRUE(file.begin_transaction(false, 0));
  std::string data(1100000, 'w');
  // Its message alone is 17 + 1,100,000 bytes, which lies above the 1 MiB (1,048,576 bytes) up to
  // which a log is cleared in place.
  ASSERT_TRUE(file.write(1000, data.data(), data.size()));
  EXPECT_GT(disk_size(path + ".wal"), 1100000);
  ASSERT_TRUE(file.end_transaction(true));
  // The size 0, as opposed to -1, shows that the log file is still there: it was cut but not
  // removed, and the next transaction writes into the same file.
  EXPECT_EQ(disk_size(path + ".wal"), 0);
  // The next transaction of the same open period reuses the log.
  ASSERT_TRUE(file.begin_transaction(false, 0));
  ASSERT_TRUE(file.write(0, "z", 1));
  ASSERT_TRUE(file.end_transaction(false));
  // The second transaction's abort puts back its one q at offset 0 and nothing else. The w at
  // offset 1000 belongs to the committed transaction and has to stay.
  EXPECT_EQ(content(&file).substr(0, 1001), std::string(1000, 'q') + "w");
  ASSERT_TRUE(file.close());
}

namespace {

// Writes a data file and a log beside it, as a crashed process would have left them.
void leave_crash(const std::string& path, const std::string& data, const std::string& wal) {
  // Both files are overwritten, so a loop can call this for the same path again and again. A
  // failed assertion returns just from this helper and the test goes on after reporting it.
  ASSERT_TRUE(write_file(path, data));
  ASSERT_TRUE(write_file(path + ".wal", wal));
}

}  // namespace

TEST(FileWAL, RecoveryAppliesALeftoverLogAtOpen) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string now = "0123456789XYZ__tail";  // the transaction changed 3 and 10..15
  const std::string wal = walheader(15) + walmessage(10, "abc") + walmessage(3, "3") +
                          walmessage(11, "BCDE") + std::string(1, '\0');
  const struct { const char* what; uint32_t mode; int64_t msiz; } cases[] = {
      {"writer", File::FMWRITER, 4096},
      {"writer without map", File::FMWRITER, 0},
      {"reader", File::FMREADER, 4096},
  };
  // The log is applied from its end: BCDE goes to 11 up to 15, then the 3, then abc to 10 up to
  // 13, which covers the B and C again. Cutting to the recorded 15 bytes removes "tail". The
  // reading open does the same, because it would otherwise show a half-finished transaction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    leave_crash(path, now, wal);
    File file;
    ASSERT_TRUE(file.open(path, c.mode, c.msiz)) << file.error();
    EXPECT_TRUE(file.recovered());
    EXPECT_EQ(content(&file), "0123456789abcDE");  // newest first: the oldest bytes win
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(read_file(path), "0123456789abcDE");
    // Recovery removed the log, so a second open finds none and recovered() is false: it speaks of
    // the last open and not of the file's past.
    ASSERT_TRUE(file.open(path, c.mode, c.msiz));
    EXPECT_FALSE(file.recovered());
    ASSERT_TRUE(file.close());
  }
}

// A running process keeps its log pre-sized ahead of the last message; a log left that way, one
// of the exact length an older writer left, and one whose pre-sized tail holds stale bytes behind
// the zero marker all apply the same messages.
TEST(FileWAL, PreSizedLogsRecoverLikeLogsOfTheirExactLength) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string now = "0123456789XYZ__tail";
  // 12 bytes of header and messages of 17 + 3 and 17 + 1 bytes, 50 in all. What follows them
  // differs between the cases and must not change the result, whether the messages end at a zero
  // byte or at the end of the file.
  const std::string msgs = walheader(15) + walmessage(10, "abc") + walmessage(3, "3");
  const struct { const char* what; std::string tail; } cases[] = {
      {"exact length", std::string(1, '\0')},
      {"exact length, no zero after the last message", ""},
      {"pre-sized with zeros", std::string(65536 - msgs.size(), '\0')},
      {"zeros ending 16 bytes after the last message", std::string(16, '\0')},
      {"stale bytes behind the zero marker", std::string(1, '\0') + walmessage(0, "stale") +
                                                  std::string(5000, '\x5a')},
  };
  // The 16 zeros are one byte short of a full message head, so a reader must stop at the zero
  // marker without asking for 17 bytes. In the stale case a complete, well-formed message stands
  // behind the marker; applying it would put "stale" at offset 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    leave_crash(path, now, msgs + c.tail);
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 4096)) << file.error();
    EXPECT_TRUE(file.recovered());
    EXPECT_EQ(content(&file), "0123456789abc__");
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}

// The log of a running transaction is pre-sized with zeros and grows (and is mapped anew) when a
// message does not fit; an abort and a recovery read only its messages.
TEST(FileWAL, PreSizedLogGrowsAndIsAppliedByAbortAndByRecovery) {
  TempDir dir;
  std::string path = dir.file("a");
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string before = rnd.bytes(300000);
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "recovery");
    ASSERT_TRUE(write_file(path, before));
    EXPECT_EQ(in_child([&]() -> std::string {
                File file;
                ZB_CHECK(file.open(path, File::FMWRITER, 1 << 16));
                ZB_CHECK(file.begin_transaction(false, 0));
                ZB_CHECK(file.write(10, "small", 5));
                ZB_CHECK(disk_size(path + ".wal") >= 65536);  // pre-sized: longer than written
                // From byte 35 on, that is after 12 of header, 17 of head, 5 of body and the
                // closing zero, the log has to be all zeros. Otherwise left-over bytes could be
                // taken for a message.
                ZB_CHECK(read_file(path + ".wal").find_first_not_of('\0', 12 + 17 + 5 + 1) ==
                         std::string::npos);
                // Beyond the first pre-sized length: the log grows while messages stand in it.
                std::string big = rnd.bytes(200000);
                ZB_CHECK(file.write(50000, big.data(), big.size()));
                ZB_CHECK(disk_size(path + ".wal") >= 12 + 17 + 5 + 17 + 200000 + 1);
                // This range, 12 up to 17, overlaps the "small" written at 10. The two messages
                // stand on either side of the growth of the log, so the undo is right just when
                // the earlier messages survived the new mapping.
                ZB_CHECK(file.write_fast(12, "again", 5));
                // Cuts the file from 300,000 to 1000 bytes, which puts almost all of the old
                // content into the log and makes it grow once more.
                ZB_CHECK(file.truncate(1000));
                ZB_CHECK(file.append("grown", 5));
                if (!abort) ::raise(SIGKILL);  // the messages are in the file's pages already
                ZB_CHECK(file.end_transaction(false));
                std::string data(file.size(), '\0');
                ZB_CHECK(file.read(0, &data[0], data.size()));
                ZB_CHECK(data == before);
                ZB_CHECK(file.close());
                return "";
              }),
              abort ? "" : "the child failed");
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 1 << 16)) << file.error();
    // In the abort round the child closed the file and its log is gone; in the other round the log
    // was left by the kill. Both rounds have to end with the same bytes.
    EXPECT_EQ(file.recovered(), !abort);
    EXPECT_TRUE(content(&file) == before);
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}

// Where the file size limit leaves no room for the next pre-sized step of the log, the log
// grows by what the message needs; a message that does not fit at all fails the write it
// guards, which then changes nothing.
TEST(FileWAL, LogWithoutRoomForAWholeStepGrowsByTheMessage) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string before(30000, 'o');
  ASSERT_TRUE(write_file(path, before));
  EXPECT_EQ(in_child([&]() -> std::string {
              // A write beyond the size limit normally kills the process with SIGXFSZ. Ignoring
              // the signal turns it into an error from the system call, which the File can report.
              // The limit holds for the whole process, so it is set in a child.
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {40000, RLIM_INFINITY};
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
              File file;
              ZB_CHECK(file.open(path, File::FMWRITER, 4096));
              ZB_CHECK(file.begin_transaction(false, 0));
              std::string data(20000, 'w');
              // This log needs 12 + 17 + 20,000 + 1 = 20,030 bytes, which fits under the limit of
              // 40,000 where a pre-sized step of 65,536 would not. The next write adds another
              // 20,017 and comes to 40,047, too many.
              ZB_CHECK(file.write(100, data.data(), data.size()));
              ZB_CHECK(disk_size(path + ".wal") <= 40000);
              ZB_CHECK(!file.write(0, data.data(), data.size()));  // 40,000 bytes of log
              ZB_CHECK(std::strcmp(file.error(), "ftruncate failed") == 0);
              // The failed write has left the transaction running with its earlier message intact,
              // so the abort still brings back the bytes of the first write.
              ZB_CHECK(file.end_transaction(false));
              std::string back(file.size(), '\0');
              ZB_CHECK(file.read(0, &back[0], back.size()));
              ZB_CHECK(back == before);
              ZB_CHECK(file.close());
              return "";
            }),
            "");
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(exists(path + ".wal"));
}

TEST(FileWAL, ClearedOrEmptyLogsAreRemovedWithoutReplay) {
  TempDir dir;
  std::string path = dir.file("a");
  // None of these logs has a usable header, so nothing is applied and the data keeps its size.
  // recovered() is true nevertheless: it says that a log was found and dealt with, not that bytes
  // were put back. The log with the wrong marker carries a whole message, which must not be
  // applied.
  const struct { const char* what; std::string wal; bool recovered; } cases[] = {
      {"zero-filled after a commit", std::string(60, '\0'), true},
      {"empty after a long commit", "", true},
      {"shorter than the header", std::string("ZW\n\0\0\0", 6), true},
      {"wrong magic", "ZX\n" + std::string(1, '\0') + be64(3) + walmessage(0, "abc"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    leave_crash(path, "data", c.wal);
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 0));
    EXPECT_EQ(file.recovered(), c.recovered);
    EXPECT_EQ(content(&file), "data");
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}

TEST(FileWAL, DamagedLogsApplyTheirWholeMessagesAndNothingOutsideTheFile) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string now = "ABCDEFGHIJ";                          // 10 bytes before recovery
  const std::string good = walmessage(0, "ab");                  // always applied
  const int64_t big = zembra::INT64MAX;
  // Each damaged piece stands behind one good message and a starting size of 8. The expected text
  // shows three things at once: "ab" was restored, the file was cut from 10 to 8 bytes, and the
  // damaged piece changed nothing. The range 6 + 3 = 9 is refused for passing 8, while 7 + 1 = 8
  // in the last case just fits.
  const struct { const char* what; std::string rest; std::string expect; } cases[] = {
      {"cut inside a message body", walmessage(4, "efg").substr(0, 19), "abCDEFGH"},
      {"cut inside a head", walmessage(4, "efg").substr(0, 9), "abCDEFGH"},
      {"head ending at the end of the log", walmessage(4, 3, ""), "abCDEFGH"},
      {"wrong marker", "\x01" + walmessage(4, "efg").substr(1), "abCDEFGH"},
      {"negative offset", walmessage(-1, "x"), "abCDEFGH"},
      {"negative length", walmessage(4, -3, "efgefgefgefgefgefgefg"), "abCDEFGH"},
      {"offset plus length overflows", walmessage(big, big, std::string(20, 'o')), "abCDEFGH"},
      {"huge offset", walmessage(big - 1, "zz"), "abCDEFGH"},
      {"range past the starting size", walmessage(6, "xyz"), "abCDEFGH"},
      {"length past the log", walmessage(4, 1000, "efgh"), "abCDEFGH"},
      {"trailing garbage", std::string("\x07\x01\x02", 3), "abCDEFGH"},
      {"trailing zeros", std::string(40, '\0'), "abCDEFGH"},
      {"a message at the last byte", walmessage(7, "h"), "abCDEFGh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    leave_crash(path, now, walheader(8) + good + c.rest);
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 4096)) << file.error();
    EXPECT_TRUE(file.recovered());
    EXPECT_EQ(content(&file), c.expect);
    EXPECT_EQ(disk_size(path), 8);
    EXPECT_FALSE(exists(path + ".wal")) << "damaged content is removed after the replay";
    ASSERT_TRUE(file.close());
  }
  // A negative starting size applies nothing.
  leave_crash(path, now, walheader(-5) + good);
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 0));
  // Without a valid starting size there is no length to restore, so even the good message is left
  // out and all 10 bytes stay.
  EXPECT_EQ(content(&file), now);
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.close());
}

TEST(FileWAL, EveryCutOfARealLogRestoresItsWholeMessages) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string before(3000, 'b');
  // Make a real log: three disjoint writes and an append, then keep the files before the abort.
  File file;
  ASSERT_TRUE(write_file(path, before));
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  ASSERT_TRUE(file.begin_transaction(false, 0));
  // The ranges do not overlap, so each message can be judged alone, whatever the order of the
  // replay. The write at 2990 passes the starting size of 3000 and logs just its first 10 bytes.
  const struct { int64_t off; int64_t len; } writes[] = {{100, 50}, {2990, 20}, {0, 10}};
  for (const auto& w : writes) {
    std::string data(w.len, 'w');
    ASSERT_TRUE(file.write(w.off, data.data(), data.size()));
  }
  ASSERT_TRUE(file.append("appended", 8));
  // The content and the log have to be read before the commit, which clears the log. Together they
  // are what a crash at this moment would leave behind.
  const std::string after = content(&file);
  const std::string walfile = read_file(path + ".wal");
  ASSERT_TRUE(file.end_transaction(true));
  ASSERT_TRUE(file.close());
  // Message i ends in the log after the header and messages 0..i (the 2990 write logs 10 bytes).
  std::vector<int64_t> ends;
  int64_t pos = 12;
  // The messages end at 12 + 67 = 79, at 79 + 27 = 106 and at 106 + 27 = 133; with the closing
  // zero the used part of the log has 134 bytes.
  for (const auto& w : writes) {
    pos += 17 + std::min<int64_t>(w.len, 3000 - w.off);
    ends.push_back(pos);
  }
  // The log is pre-sized: zeros follow the zero byte after its last message.
  ASSERT_GE(static_cast<int64_t>(walfile.size()), pos + 1);
  ASSERT_EQ(walfile.find_first_not_of('\0', pos + 1), std::string::npos);
  const std::string wal = walfile.substr(0, pos + 1);
  for (size_t cut = 0; cut <= wal.size(); cut++) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    leave_crash(path, after, wal.substr(0, cut));
    std::string expect = after;
    // With fewer than 12 bytes the starting size is incomplete and the file stays as it is. From
    // 12 on it is cut to 3000 bytes, and each message that is fully there is undone: a cut at 105
    // restores the range at 100 and not yet the one at 2990.
    if (cut >= 12) {
      for (size_t i = 0; i < ends.size(); i++) {
        if (static_cast<int64_t>(cut) < ends[i]) continue;
        int64_t len = std::min<int64_t>(writes[i].len, 3000 - writes[i].off);
        expect.replace(writes[i].off, len, before.substr(writes[i].off, len));
      }
      expect.resize(3000);
    }
    ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
    ASSERT_EQ(content(&file), expect);
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}

TEST(FileWAL, GarbledLogsNeverCrashTheOpen) {
  TempDir dir;
  std::string path = dir.file("a");
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string now(500, 'n');
  const std::string wal = walheader(400) + walmessage(0, std::string(30, 'a')) +
                          walmessage(390, std::string(10, 'b')) + walmessage(200, "c");
  for (int i = 0; i < 300; i++) {
    std::string bad = wal;
    for (uint64_t f = 0, n = 1 + rnd.uniform(4); f < n; f++) {
      // The first four bytes are spared. With a broken marker the log would be dropped at once,
      // and the damage would not reach the code that reads sizes, heads and bodies.
      bad[4 + rnd.uniform(bad.size() - 4)] = static_cast<char>(rnd.uniform(256));
    }
    leave_crash(path, now, bad);
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 4096)) << file.error();
    int64_t size = file.size();
    // The recorded size is restored even when a garbled header makes it larger (sparse); a
    // size the file system refuses keeps the log, with its error, for the next open.
    int64_t tsiz = 0;
    // Reads the starting size from the garbled header, most significant byte first, so that a file
    // which has grown can be checked against the very size its log asked for.
    for (int b = 4; b < 12; b++) tsiz = (tsiz << 8) | static_cast<unsigned char>(bad[b]);
    EXPECT_TRUE(size <= 500 || size == tsiz || exists(path + ".wal")) << size;
    ASSERT_TRUE(file.close());
    // Whatever the log led to, the size on disk has to agree with the one the File reported after
    // the open.
    EXPECT_EQ(disk_size(path), size);
  }
}

// A reader that may not write the data file cannot undo anything. It opens the file as it stands,
// with recovered() telling that a log was present, and leaves both files byte for byte alone,
// because the log is still the means to restore the old state. A later open with write permission
// applies it.
TEST(FileWAL, ReaderWithoutWritePermissionLeavesAValidLog) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string wal = walheader(4) + walmessage(0, "orig");
  EXPECT_EQ(with_file_modes(dir, [&]() -> std::string {
              ZB_CHECK(write_file(path, "newer") && write_file(path + ".wal", wal));
              ZB_CHECK(::chmod(path.c_str(), 0444) == 0);
              File file;
              ZB_CHECK(file.open(path, File::FMREADER, 4096));
              ZB_CHECK(file.recovered());
              ZB_CHECK(file.size() == 5);
              ZB_CHECK(file.close());
              ZB_CHECK(read_file(path) == "newer");
              ZB_CHECK(read_file(path + ".wal") == wal);
              // A process that may write applies it later.
              ZB_CHECK(::chmod(path.c_str(), 0644) == 0);
              ZB_CHECK(file.open(path, File::FMWRITER, 4096));
              ZB_CHECK(file.recovered());
              ZB_CHECK(file.close());
              ZB_CHECK(read_file(path) == "orig");
              ZB_CHECK(!File::status(path + ".wal"));
              return "";
            }),
            "");
}

// The log is well formed and would turn the data into "orig", so its owner alone decides here.
// Unlike the logs with a broken header, this one leaves recovered() false.
TEST(FileWAL, LogOfAnotherOwnerIsRemovedWithoutReplay) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the log another owner";
  TempDir dir;
  std::string path = dir.file("a");
  leave_crash(path, "newer", walheader(4) + walmessage(0, "orig"));
  ASSERT_EQ(::chown((path + ".wal").c_str(), 65534, 65534), 0);
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096)) << file.error();
  EXPECT_FALSE(file.recovered());
  EXPECT_EQ(content(&file), "newer");
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.close());
}

TEST(FileWAL, RecoveryThatCannotWriteBackKeepsTheLogForALaterOpen) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string before(10000, 'o');
  // A crash after the transaction cut the file to 100 bytes.
  leave_crash(path, before.substr(0, 100), walheader(10000) + walmessage(100, before.substr(100)));
  EXPECT_EQ(in_child([&]() -> std::string {
              // The file may not grow past 5000 bytes: the old bytes cannot all go back.
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {5000, RLIM_INFINITY};
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
              File file;
              // The open succeeds although the recovery could not be completed. The caller sees
              // that through recovered() and through the log, which stays in place after the close
              // as well.
              ZB_CHECK(file.open(path, File::FMWRITER, 4096));
              ZB_CHECK(file.recovered());
              ZB_CHECK(file.close());
              ZB_CHECK(File::status(path + ".wal"));
              return "";
            }),
            "");
  // The limit ended with the child, so this open can write all 10,000 bytes back. It works because
  // the messages hold the old bytes themselves: applying them a second time over a partly restored
  // file gives the same result.
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  EXPECT_TRUE(file.recovered());
  EXPECT_EQ(content(&file), before);
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.close());
}

TEST(FileWAL, FailedAbortKeepsTheLogAndNeverMixesItIntoTheNextTransaction) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string before(10000, 'o');
  ASSERT_TRUE(write_file(path, before));
  EXPECT_EQ(in_child([&]() -> std::string {
              File file;
              ZB_CHECK(file.open(path, File::FMWRITER, 4096));
              ZB_CHECK(file.begin_transaction(false, 0));
              // Logs the 9900 bytes that are cut off. To undo this, the file has to grow from 100
              // back to 10,000 bytes, which the limit set next forbids.
              ZB_CHECK(file.truncate(100));
              // The file may no longer grow past 5000 bytes: the abort cannot restore its size.
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {5000, RLIM_INFINITY};
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
              ZB_CHECK(!file.end_transaction(false));
              // The hard limit was left at infinity, so the process may raise its soft limit again
              // and go on with the same File.
              lim.rlim_cur = RLIM_INFINITY;
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
              // A later transaction of the same open period applies only its own messages.
              ZB_CHECK(file.truncate(100));
              ZB_CHECK(file.begin_transaction(false, 0));
              ZB_CHECK(file.write(0, "x", 1));
              // This abort has to return to the start of its own transaction, a file of 100 bytes.
              // Had the messages of the failed abort still counted, the file would have come back
              // with 10,000.
              ZB_CHECK(file.end_transaction(false));
              std::string data(file.size(), '\0');
              ZB_CHECK(file.read(0, &data[0], data.size()));
              ZB_CHECK(data == before.substr(0, 100));
              // Killed with a failed abort's log in place, the next open applies it.
              ZB_CHECK(file.begin_transaction(false, 0));
              // Leaves 90 bytes to restore and a file that must reach 100 again, above the limit
              // of 50 set next. The close aborts the running transaction, cannot complete that,
              // and reports it by returning false.
              ZB_CHECK(file.truncate(10));
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &(lim = {50, RLIM_INFINITY})) == 0);
              ZB_CHECK(!file.close());
              ZB_CHECK(File::status(path + ".wal"));
              // The failed close still released the lock.
              int fd = ::open(path.c_str(), O_RDWR);
              // Zeroed fields make the lock start at 0 with length 0, which means the whole file,
              // and leave l_pid at 0, as locks of this kind require.
              struct flock fl = {};
              fl.l_type = F_WRLCK;
              fl.l_whence = SEEK_SET;
              // A lock of the open file description conflicts with one held through another
              // descriptor even inside this process. That it can be taken here proves that the
              // failed close let go of its own.
              ZB_CHECK(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0);
              ::close(fd);
              return "";
            }),
            "");
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  // The log left behind is that of the last transaction, so the file returns to 100 bytes and not
  // to the 10,000 of the first one.
  EXPECT_TRUE(file.recovered());
  EXPECT_EQ(content(&file), before.substr(0, 100));
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.close());
}

TEST(FileWAL, CloseAfterAFailedAbortKeepsTheLogForTheNextOpen) {
  TempDir dir;
  std::string path = dir.file("a");
  const std::string before(10000, 'o');
  ASSERT_TRUE(write_file(path, before));
  EXPECT_EQ(in_child([&]() -> std::string {
              File file;
              ZB_CHECK(file.open(path, File::FMWRITER, 4096));
              ZB_CHECK(file.begin_transaction(false, 0));
              ZB_CHECK(file.truncate(100));
              // The file may no longer grow past 5000 bytes: the abort cannot restore its size.
              signal(SIGXFSZ, SIG_IGN);
              struct rlimit lim = {5000, RLIM_INFINITY};
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
              ZB_CHECK(!file.end_transaction(false));
              lim.rlim_cur = RLIM_INFINITY;
              ZB_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
              // No transaction is running any more when the file is closed, but the log of the
              // failed abort still holds the only copy of the cut bytes. A close that removed it,
              // as after a commit, would lose them for good.
              file.close();
              ZB_CHECK(File::status(path + ".wal"));
              return "";
            }),
            "");
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  EXPECT_TRUE(file.recovered());
  EXPECT_EQ(content(&file), before);
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.close());
}

TEST(FileWAL, LogThatCannotBeCreatedGivesItsOpenMessage) {
  TempDir dir;
  // Each case opens d/a, then changes the file system so that d/a.wal cannot be created.
  const struct {
    const char* what;
    std::function<bool(const std::string&)> spoil;  // given the directory d
    const char* msg;
  } cases[] = {
      {"a directory in the log's place",
       [](const std::string& d) { return File::make_directory(d + "/a.wal"); }, "open failed"},
      {"directory removed",
       [](const std::string& d) { return File::remove(d + "/a") && File::remove_directory(d); },
       "open failed (file not found)"},
      {"directory replaced by a file",
       [](const std::string& d) {
         return File::remove(d + "/a") && File::remove_directory(d) && write_file(d, "f");
       },
       "open failed (invalid path)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory for each case, since the cases remove or replace theirs.
    std::string sub = dir.file("d" + std::to_string(n++));
    ASSERT_TRUE(File::make_directory(sub));
    File file;
    ASSERT_TRUE(file.open(sub + "/a", WRITER, 4096));
    ASSERT_TRUE(file.write(0, "data", 4));
    ASSERT_TRUE(c.spoil(sub));
    // The log is created when a transaction begins and not at the open, so a file can be opened
    // and used where no log can be made. The failure shows here, with the text that belongs to its
    // cause.
    EXPECT_FALSE(file.begin_transaction(false, 0));
    EXPECT_STREQ(file.error(), c.msg);
    // No transaction runs: changes stay.
    ASSERT_TRUE(file.write(0, "DA", 2));
    // There is no transaction to end, so the call fails and undoes nothing. Reading and writing go
    // on through the open descriptor even where the file's name has been removed.
    EXPECT_FALSE(file.end_transaction(false));
    EXPECT_EQ(content(&file), "DAta");
    EXPECT_TRUE(file.close());
  }
  std::string sub = dir.file("ro");
  EXPECT_EQ(with_file_modes(dir, [&]() -> std::string {
              ZB_CHECK(File::make_directory(sub));
              File file;
              ZB_CHECK(file.open(sub + "/a", WRITER, 4096));
              ZB_CHECK(::chmod(sub.c_str(), 0555) == 0);
              ZB_CHECK(!file.begin_transaction(false, 0));
              ZB_CHECK(std::strcmp(file.error(), "open failed (permission denied)") == 0);
              ZB_CHECK(file.close());
              // Gives the directory its write permission back, without which the files in it could
              // not be removed afterwards.
              ZB_CHECK(::chmod(sub.c_str(), 0755) == 0);
              return "";
            }),
            "");
}

// The file is to be emptied, so the old bytes in its log have no further use. The log has to go at
// this open: if it stayed, the next ordinary open would apply it and replace "new" with the 8
// bytes of old data.
TEST(FileWAL, TruncatingOpenDropsAnOldLog) {
  TempDir dir;
  std::string path = dir.file("a");
  leave_crash(path, "old data", walheader(8) + walmessage(0, "OLD DATA"));
  File file;
  ASSERT_TRUE(file.open(path, WRITER | File::FMTRUNCATE, 4096));
  EXPECT_FALSE(file.recovered());
  EXPECT_EQ(file.size(), 0);
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.write(0, "new", 3));
  ASSERT_TRUE(file.close());
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  EXPECT_FALSE(file.recovered());
  EXPECT_EQ(content(&file), "new");
  ASSERT_TRUE(file.close());
}

TEST(FileWAL, ProcessDyingAfterCommitLeavesALogThatAppliesNothing) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, "before"));
  // The child commits and leaves without closing, so the cleared log is still there. The next open
  // finds it, reports recovered() and applies nothing, which is how a committed transaction
  // survives the death of its process.
  pid_t pid = fork();
  if (pid == 0) {
    File file;
    bool ok = file.open(path, File::FMWRITER, 4096) && file.begin_transaction(false, 0) &&
              file.write(0, "AFTER!", 6) && file.end_transaction(true);
    _exit(ok ? 0 : 1);  // no close: the log stays
  }
  ASSERT_EQ(wait_exit(pid), 0);
  ASSERT_TRUE(exists(path + ".wal"));
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  EXPECT_TRUE(file.recovered());
  EXPECT_EQ(content(&file), "AFTER!");
  EXPECT_FALSE(exists(path + ".wal"));
  ASSERT_TRUE(file.close());
}

// A close in the middle of a transaction counts as an abort: the 13 bytes are undone, the size
// returns to 4, and the log is removed as after any orderly end.
TEST(FileWAL, CloseAbortsARunningTransaction) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, "keep"));
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 4096));
  ASSERT_TRUE(file.begin_transaction(true, 0));
  ASSERT_TRUE(file.write(0, "lost and gone", 13));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(read_file(path), "keep");
  EXPECT_FALSE(exists(path + ".wal"));
}

// ---- crashes ------------------------------------------------------------------------------------

TEST(FileCrash, SoftTransactionKilledAtRandomPointsRestoresTheLastCommit) {
  zbfiletest::CrashPlan plan;
  plan.hard = false;
  // Thirty random kill points keep this run short; the operations, the mapping and the longest
  // delay stay at the defaults of the plan.
  plan.kills = 30;
  zbfiletest::run_crashes(plan);
}

TEST(FileCrash, HardTransactionKilledAtRandomPointsRestoresTheLastCommit) {
  zbfiletest::CrashPlan plan;
  plan.hard = true;
  plan.kills = 15;
  // A hard transaction has to flush its log and data, so with 8 operations in place of the default
  // 40 it gets to its commit sooner, and more of the random delays reach into later transactions.
  plan.ops = 8;
  zbfiletest::run_crashes(plan);
}

// A soft transaction killed right after each of its steps: its log lives in the log file's pages
// (stored through a mapping, no system call), so every kill before the commit finds the whole
// start again, and a kill after it the whole transaction.
TEST(FileCrash, SoftTransactionKilledAfterEachStepLeavesOneWholeState) {
  TempDir dir;
  std::string path = dir.file("a");
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string before = rnd.bytes(150000);
  const std::string big = rnd.bytes(90000);  // its message outgrows the first log size
  // Built in the order of the steps, because they overlap: "again" replaces "first", "fast" lies
  // inside the big range that runs from 20,000 to 110,000, and the cut to 120,000 comes before the
  // tail is added.
  std::string after = before;
  after.replace(100, 5, "first");
  after.replace(20000, big.size(), big);
  after.replace(100, 5, "again");
  after.replace(30000, 4, "fast");
  after.resize(120000);
  after += "tail";
  const std::vector<std::function<bool(File*)>> steps = {
      [](File* f) { return f->begin_transaction(false, 0); },
      [](File* f) { return f->write(100, "first", 5); },                     // in the mapping
      [&](File* f) { return f->write(20000, big.data(), big.size()); },    // across it, log grows
      [](File* f) { return f->write(100, "again", 5); },                     // logged twice
      [](File* f) { return f->write_fast(30000, "fast", 4); },
      [](File* f) { return f->truncate(120000); },
      [](File* f) { return f->append("tail", 4); },
      [](File* f) { return f->synchronize(false) && f->end_transaction(true); },
  };
  // Step 8 is the commit, so the kills after steps 1 to 7 have to give back the old content and
  // just the last one the new.
  for (size_t k = 1; k <= steps.size(); k++) {
    SCOPED_TRACE("killed after step " + std::to_string(k));
    ASSERT_TRUE(write_file(path, before));
    ::unlink((path + ".wal").c_str());
    EXPECT_EQ(in_child([&]() -> std::string {
                File file;
                ZB_CHECK(file.open(path, File::FMWRITER, 65536));
                // A step that fails returns its own text, which differs from "the child failed",
                // so it cannot pass for the intended kill. The synchronize in the last step cuts
                // the file to its logical size, since no close will follow to do it.
                for (size_t i = 0; i < k; i++) ZB_CHECK(steps[i](&file));
                ::raise(SIGKILL);
                return "";
              }),
              "the child failed");
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 65536)) << file.error();
    // True after the last step too: the commit has cleared the log but not removed it, and the
    // open still finds the file.
    EXPECT_TRUE(file.recovered());
    EXPECT_TRUE(content(&file) == (k < steps.size() ? before : after));
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}

// ---- file-system helpers ------------------------------------------------------------------------

TEST(FileSystem, StatusDescribesThePathItself) {
  // The link points to a directory and is still reported as not being one, so status looks at the
  // link itself. The recursive removal further down needs this distinction to stay out of linked
  // trees.
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("f"), "12345"));
  ASSERT_TRUE(File::make_directory(dir.file("d")));
  ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("l").c_str()), 0);
  File::Status st;
  ASSERT_TRUE(File::status(dir.file("f"), &st));
  EXPECT_FALSE(st.is_directory);
  EXPECT_EQ(st.size, 5);
  EXPECT_GT(st.mtime, 1000000000);
  ASSERT_TRUE(File::status(dir.file("d"), &st));
  EXPECT_TRUE(st.is_directory);
  ASSERT_TRUE(File::status(dir.file("l"), &st));
  EXPECT_FALSE(st.is_directory);
  EXPECT_FALSE(File::status(dir.file("none")));
  EXPECT_TRUE(File::status(dir.file("f")));
}

TEST(FileSystem, ReadFileHonoursTheLimit) {
  TempDir dir;
  ASSERT_TRUE(File::write_file(dir.file("f"), "0123456789", 10));
  ASSERT_TRUE(File::make_directory(dir.file("d")));
  const struct { std::string path; int64_t limit; const char* expect; } cases[] = {
      {dir.file("f"), -1, "0123456789"}, {dir.file("f"), 0, ""},     {dir.file("f"), 5, "01234"},
      {dir.file("f"), 99, "0123456789"}, {dir.file("d"), -1, nullptr}, {dir.file("no"), -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    // A value that no read can produce, so the later comparison shows that the size was really
    // set.
    int64_t size = -7;
    char* buf = File::read_file(c.path, &size, c.limit);
    if (!c.expect) {
      EXPECT_EQ(buf, nullptr);
      continue;
    }
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, static_cast<int64_t>(std::strlen(c.expect)));
    // Compares one byte more than the content: the buffer ends in a zero byte that is not counted
    // in the size, so it can also be used as a C string. That holds for the limit 0 too, which
    // gives an empty buffer and not a null one.
    EXPECT_EQ(std::string(buf, size + 1), std::string(c.expect, size + 1));
    delete[] buf;
  }
  EXPECT_FALSE(File::write_file(dir.file("no/f"), "x", 1));
  ASSERT_TRUE(File::write_file(dir.file("f"), "", 0));
  EXPECT_EQ(read_file(dir.file("f")), "");
}

TEST(FileSystem, DirectoryOperations) {
  TempDir dir;
  ASSERT_TRUE(File::make_directory(dir.file("d")));
  EXPECT_FALSE(File::make_directory(dir.file("d")));
  ASSERT_TRUE(write_file(dir.file("d/x"), "1"));
  ASSERT_TRUE(write_file(dir.file("d/y"), "2"));
  // The entry already in the list shows that read_directory appends to it. The names come in the
  // order of the file system, so they are sorted before the comparison, and they do not include
  // "." and "..".
  std::vector<std::string> names = {"kept"};
  ASSERT_TRUE(File::read_directory(dir.file("d"), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "x", "y"}));
  EXPECT_FALSE(File::read_directory(dir.file("none"), &names));
  // A directory that still has entries is not removed, and further down remove() refuses a
  // directory altogether, so neither call can take content with it unnoticed.
  EXPECT_FALSE(File::remove_directory(dir.file("d")));
  // The target exists already and is replaced, as rename does on POSIX systems: y then holds the
  // "1" of x, and x is gone.
  ASSERT_TRUE(File::rename(dir.file("d/x"), dir.file("d/y")));
  EXPECT_EQ(read_file(dir.file("d/y")), "1");
  EXPECT_FALSE(File::remove(dir.file("d/x")));
  EXPECT_FALSE(File::remove(dir.file("d")));
  ASSERT_TRUE(File::remove(dir.file("d/y")));
  ASSERT_TRUE(File::remove_directory(dir.file("d")));
  EXPECT_FALSE(File::status(dir.file("d")));
}

TEST(FileSystem, AbsolutePathAndCurrentDirectory) {
  TempDir dir;
  ASSERT_TRUE(File::make_directory(dir.file("d")));
  ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("l").c_str()), 0);
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // on its resolved form.
  std::string real = File::absolute_path(dir.path());
  ASSERT_FALSE(real.empty());
  // The link l is resolved before the ".." is applied: l leads to d, its parent is the temporary
  // directory, and from there the path goes down to d again. A path that does not exist has no
  // resolved form and gives an empty string.
  EXPECT_EQ(File::absolute_path(dir.file("l/../d/./")), real + "/d");
  EXPECT_EQ(File::absolute_path(dir.file("l")), real + "/d");
  EXPECT_EQ(File::absolute_path(dir.file("none")), "");
  std::string cwd = File::get_current_directory();
  ASSERT_FALSE(cwd.empty());
  ASSERT_TRUE(File::set_current_directory(dir.file("l")));
  EXPECT_EQ(File::get_current_directory(), real + "/d");
  EXPECT_EQ(File::absolute_path(File::PDIRSTR), real);
  // The current directory belongs to the whole process, so it is set back before the temporary
  // directory goes away and other tests run.
  ASSERT_TRUE(File::set_current_directory(cwd));
  EXPECT_FALSE(File::set_current_directory(dir.file("none")));
  EXPECT_TRUE(File::synchronize_whole());
}

TEST(FileSystem, RemoveRecursivelyRemovesATreeWithoutFollowingLinks) {
  TempDir dir;
  ASSERT_TRUE(File::make_directory(dir.file("keep")));
  ASSERT_TRUE(write_file(dir.file("keep/k"), "k"));
  std::string top = dir.file("t");
  ASSERT_TRUE(File::make_directory(top));
  std::string cur = top;
  // Builds five nested levels, each with a file, an empty directory and the next level, so that
  // the removal meets entries it can delete at once beside ones it must empty first.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(write_file(cur + "/f" + std::to_string(i), "x"));
    ASSERT_TRUE(File::make_directory(cur + "/empty"));
    cur += "/d" + std::to_string(i);
    ASSERT_TRUE(File::make_directory(cur));
  }
  // The link sits at the deepest level and points outside the tree. Removing it must not touch the
  // directory it leads to, which the file keep/k proves afterwards.
  ASSERT_EQ(::symlink(dir.file("keep").c_str(), (cur + "/link").c_str()), 0);
  EXPECT_TRUE(File::remove_recursively(top));
  EXPECT_FALSE(File::status(top));
  EXPECT_EQ(read_file(dir.file("keep/k")), "k");
  EXPECT_FALSE(File::remove_recursively(top));
  ASSERT_TRUE(write_file(dir.file("one"), "1"));
  EXPECT_TRUE(File::remove_recursively(dir.file("one")));
  EXPECT_FALSE(File::status(dir.file("one")));
}

TEST(FileSystem, RemoveRecursivelyEndsWhenSomethingResists) {
  TempDir dir;
  std::string top = dir.file("t");
  EXPECT_EQ(with_file_modes(dir, [&]() -> std::string {
              // A directory without write permission keeps its entries, so "locked" cannot be
              // emptied. The call must report that and return rather than try for ever, and it
              // must still remove what it can, here "free". With the permission restored, the same
              // call finishes the work.
              ZB_CHECK(File::make_directory(top) && File::make_directory(top + "/locked"));
              ZB_CHECK(File::make_directory(top + "/locked/sub"));
              ZB_CHECK(write_file(top + "/locked/f", "x") && write_file(top + "/free", "x"));
              ZB_CHECK(::chmod((top + "/locked").c_str(), 0555) == 0);
              ZB_CHECK(!File::remove_recursively(top));
              ZB_CHECK(!File::status(top + "/free"));
              ZB_CHECK(File::status(top + "/locked/f"));
              ZB_CHECK(::chmod((top + "/locked").c_str(), 0755) == 0);
              ZB_CHECK(File::remove_recursively(top));
              ZB_CHECK(!File::status(top));
              return "";
            }),
            "");
}

TEST(FileSystem, DirStreamListsEachEntryOnce) {
  TempDir dir;
  for (int i = 0; i < 20; i++) ASSERT_TRUE(write_file(dir.file("e" + std::to_string(i)), ""));
  DirStream ds;
  std::string name;
  EXPECT_FALSE(ds.read(&name));
  EXPECT_FALSE(ds.close());
  EXPECT_FALSE(ds.open(dir.file("none")));
  ASSERT_TRUE(ds.open(dir.path()));
  EXPECT_FALSE(ds.open(dir.path()));  // already open: still usable
  std::set<std::string> names;
  while (ds.read(&name)) {
    // The insert tells whether the name was new, so an entry delivered twice is reported by its
    // name.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(names.count("."), 0u);
  EXPECT_EQ(names.count(".."), 0u);
  EXPECT_FALSE(ds.read(&name));
  EXPECT_TRUE(ds.close());
  EXPECT_FALSE(ds.close());
  ASSERT_TRUE(ds.open(dir.path()));  // the destructor closes it
}

TEST(FileSystem, ThreadsSharingADirStreamSeeEachEntryOnce) {
  TempDir dir;
  const int count = 400;
  for (int i = 0; i < count; i++) ASSERT_TRUE(write_file(dir.file(std::to_string(i)), ""));
  DirStream ds;
  ASSERT_TRUE(ds.open(dir.path()));
  // Each thread collects into a vector of its own, so the stream is the one thing they share and
  // the test needs no lock for the results.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::string name;
      while (ds.read(&name)) got[t].push_back(name);
    });
  }
  for (auto& th : threads) th.join();
  // The multiset counts what was delivered, the set what was different. Both being 400 means that
  // no entry was lost and none was given to two threads.
  std::multiset<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(count));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(count));
  EXPECT_TRUE(ds.close());
}

// ---- flush order of a hard transaction ----------------------------------------------------------

namespace fsynctrace {

// While on, every fsync or fdatasync of the test process records the file it flushes and the
// first byte that the watched log holds at that moment.
std::atomic<bool> on{false};
// While not negative, counts fsync and fdatasync calls down; the process kills itself at the one that finds
// it at 0, before that call reaches the system.
std::atomic<int> killat{-1};
// The path of the log to look at. It is set before recording is switched on, because record()
// reads it at each flush.
std::string watched;
// One pair for each flush, in the order of the calls: the path of the flushed file and the first
// byte of the log. It has no lock, as the recorded flushes come from the test's own thread.
std::vector<std::pair<std::string, int>> events;

// Finds the name behind the descriptor through /proc, which gives the path with links resolved;
// the tests therefore compare with absolute_path. The first byte tells the state of the log: 'Z'
// while its header stands, 0 once it has been cleared, and -1 when it is missing or empty.
void record(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  // readlink does not terminate what it stores, so the string is built from the returned length.
  ssize_t len = ::readlink(link, target, sizeof(target) - 1);
  std::string path = len > 0 ? std::string(target, len) : "?";
  int first = -1;
  int wfd = ::open(watched.c_str(), O_RDONLY);
  if (wfd >= 0) {
    unsigned char c;
    if (::pread(wfd, &c, 1, 0) == 1) first = c;
    ::close(wfd);
  }
  events.emplace_back(path, first);
}

}  // namespace fsynctrace

// Defined in the test program, this takes the place of the C library's function for the calls the
// program makes. It reaches the system through syscall, since calling fsync by name would end up
// here again.
extern "C" int fsync(int fd) {
  // The first test keeps the resting value -1 from being counted down. fetch_sub returns the value
  // before the decrement, so with 2 in the counter two calls pass and the third kills the process,
  // before its flush is recorded or carried out.
  if (fsynctrace::killat.load() >= 0 && fsynctrace::killat.fetch_sub(1) == 0) ::raise(SIGKILL);
  if (fsynctrace::on.load()) fsynctrace::record(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Uses the same counter and the same list as fsync, so the numbering and the order of the flushes
// hold across both calls.
extern "C" int fdatasync(int fd) {
  if (fsynctrace::killat.load() >= 0 && fsynctrace::killat.fetch_sub(1) == 0) ::raise(SIGKILL);
  if (fsynctrace::on.load()) fsynctrace::record(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

TEST(FileWAL, HardCommitFlushesTheDataBeforeItClearsTheLog) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, std::string(10000, 'o')));
  std::string real = File::absolute_path(path);
  fsynctrace::watched = path + ".wal";
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 8192));
    ASSERT_TRUE(file.begin_transaction(true, 0));
    ASSERT_TRUE(file.write(5000, "changed", 7));
    // The write above has already flushed the log of this hard transaction. Clearing the list here
    // leaves just the flushes that belong to its end.
    fsynctrace::events.clear();
    fsynctrace::on = true;
    // If the log were cleared first, a power failure between the two flushes could leave the data
    // file half changed with nothing to undo it. An abort has the same order: the restored bytes
    // must be on the device before the log that holds them is given up.
    ASSERT_TRUE(file.end_transaction(commit));
    fsynctrace::on = false;
    // The data file reaches the device while the log still undoes it; then the cleared log.
    ASSERT_EQ(fsynctrace::events.size(), 2u);
    EXPECT_EQ(fsynctrace::events[0].first, real);
    EXPECT_EQ(fsynctrace::events[0].second, 'Z');
    EXPECT_EQ(fsynctrace::events[1].first, real + ".wal");
    EXPECT_EQ(fsynctrace::events[1].second, 0);
    ASSERT_TRUE(file.close());
  }
}

// The shape of a durable single-record change: header fields logged explicitly, a record
// appended, one link below the starting size changed, the header written at the commit. The
// log reaches the device once, before the first change it guards; then the data file (its size
// unchanged since its last flush: fdatasync), then the cleared log.
TEST(FileWAL, HardTransactionFlushesTheLogOnceBeforeTheChangesItGuards) {
  TempDir dir;
  std::string path = dir.file("a");
  ASSERT_TRUE(write_file(path, std::string(10000, 'o')));
  std::string real = File::absolute_path(path);
  fsynctrace::watched = path + ".wal";
  File file;
  ASSERT_TRUE(file.open(path, File::FMWRITER, 1 << 16));
  // The second round runs on a log that the first commit has cleared and left in place, and it
  // must need no more flushes than the first.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    fsynctrace::events.clear();
    fsynctrace::on = true;
    // With the base at 64, the header fields at 16 have to be logged by hand, while the link at
    // 5000 is logged by the write itself. The appended record lies beyond the starting size and
    // needs no message.
    ASSERT_TRUE(file.begin_transaction(true, 64));
    ASSERT_TRUE(file.write_transaction(16, 16));
    ASSERT_TRUE(file.append("record", 6));
    // The first change to bytes the log has to protect. Both messages, the explicit one and this
    // one, reach the device in a single flush before it. The write_fast that follows changes a
    // range which is already logged and flushed, so it costs nothing more.
    ASSERT_TRUE(file.write(5000, "link", 4));
    ASSERT_TRUE(file.write_fast(16, "counters", 8));
    ASSERT_TRUE(file.end_transaction(true));
    fsynctrace::on = false;
    ASSERT_EQ(fsynctrace::events.size(), 3u);
    EXPECT_EQ(fsynctrace::events[0].first, real + ".wal");
    EXPECT_EQ(fsynctrace::events[0].second, 'Z');
    EXPECT_EQ(fsynctrace::events[1].first, real);
    EXPECT_EQ(fsynctrace::events[1].second, 'Z');
    EXPECT_EQ(fsynctrace::events[2].first, real + ".wal");
    EXPECT_EQ(fsynctrace::events[2].second, 0);
  }
  ASSERT_TRUE(file.close());
}

TEST(FileCrash, HardTransactionKilledAtEachFlushLeavesOneWholeState) {
  TempDir dir;
  std::string path = dir.file("a");
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string before = rnd.bytes(12000);
  // The flushes of the transaction, in order: one per logged write (3), the data file at the
  // commit, then the cleared log. Killed before the log is cleared, the reopening undoes the
  // whole transaction; from then on the whole of it stays.
  const int flushes = 5;
  for (int k = 0; k <= flushes; k++) {
    SCOPED_TRACE("killed at flush " + std::to_string(k));
    ASSERT_TRUE(write_file(path, before));
    ::unlink((path + ".wal").c_str());
    std::string after = before;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      File file;
      if (!file.open(path, File::FMWRITER, 8192) || !file.begin_transaction(true, 0)) _exit(2);
      // Armed after the open and the start of the transaction, so flush 0 is the first one caused
      // by a write. The counter is set in the child, and the parent's own flushes go on
      // undisturbed.
      fsynctrace::killat = k;
      bool ok = file.write(100, "first", 5) && file.write(8000, "second", 6) &&
                file.append("tail", 4) && file.write(11998, "straddle", 8) &&
                file.end_transaction(true);
      _exit(ok ? 0 : 3);  // no close: a commit that completed leaves its cleared log
    }
    after.replace(100, 5, "first");
    after.replace(8000, 6, "second");
    after += "tail";
    // The range starts two bytes before the starting size of 12,000. It replaces the last two old
    // bytes and all of "tail", and ends at 12,006; just those two old bytes needed a message in
    // the log.
    after.replace(11998, 8, "straddle");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (k < flushes) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(exists(path + ".wal"));
    File file;
    ASSERT_TRUE(file.open(path, File::FMWRITER, 8192)) << file.error();
    EXPECT_TRUE(file.recovered());
    // At k = 3 the process dies before the data file is flushed, with the log still whole, and the
    // transaction is undone. At k = 4 the log has been cleared and just its flush is outstanding.
    // A kill loses nothing the system already holds, so the next open sees the cleared log and
    // keeps the changes.
    EXPECT_TRUE(content(&file) == (k < flushes - 1 ? before : after));
    EXPECT_FALSE(exists(path + ".wal"));
    ASSERT_TRUE(file.close());
  }
}
