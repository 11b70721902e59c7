// zbtest.h: small helpers shared by the tests: fresh directories, seeded randomness, bytes.
#ifndef ZEMBRA_ZBTEST_H
#define ZEMBRA_ZBTEST_H

#include <cstdint>
#include <random>
#include <string>

namespace zbtest {

// A fresh directory for one test, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of a name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs mounted on a fresh directory for one test, so that a file system really runs
// full (a limit on the file size does not show what a full device does to a shared mapping).
// Mounting needs root: without it, or when the mount fails, mounted() is false and reason()
// tells why. The mount lives in a mount namespace of the test process where that can be made,
// so it disappears with the process even when the test dies.
class SmallFS {
 public:
  explicit SmallFS(int64_t size);
  ~SmallFS();
  SmallFS(const SmallFS&) = delete;
  SmallFS& operator=(const SmallFS&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Takes every free block with a file of its own; false when nothing could be written.
  bool fill();
  // Removes that file, freeing its blocks.
  void unfill();
  // Remounts the file system with a new size; false when that fails.
  bool resize(int64_t size);

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

// The seed of a randomized test: ZB_TEST_SEED when set, else a fixed default.
uint64_t test_seed(uint64_t dflt = 19780211);
// The kill points of each crash run of a stress test: ZB_STRESS_KILLS when set, else dflt.
int64_t stress_kills(int64_t dflt);
// The length of each timed stress run in seconds: ZB_STRESS_SECONDS when set, else dflt.
double stress_seconds(double dflt);

// A seeded source of random numbers, keys and values.
class Rnd {
 public:
  explicit Rnd(uint64_t seed) : gen_(seed) {}
  // A number in [0, n).
  uint64_t uniform(uint64_t n) { return n == 0 ? 0 : gen_() % n; }
  // A decimal key below n, so that a small n makes overwrites and misses happen.
  std::string key(uint64_t n) { return std::to_string(uniform(n)); }
  // A value of the given size made of printable characters.
  std::string value(size_t size);
  // A string of the given size with arbitrary bytes, NUL included.
  std::string bytes(size_t size);

 private:
  std::mt19937_64 gen_;
};

// Lower-case hexadecimal of bytes, two digits a byte, no separator.
std::string hex(const std::string& data);
// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file; false on failure.
bool write_file(const std::string& path, const std::string& data);

}  // namespace zbtest

#endif  // ZEMBRA_ZBTEST_H
