// zbfuzz.h: the frame shared by the fuzz targets. Each target defines write_seeds(), which writes
// its seed corpus with the library's own code, and LLVMFuzzerTestOneInput. Run with the
// environment variable ZB_FUZZ_SEEDS set to a directory, a target writes its seeds there and
// exits instead of fuzzing. Files a target needs live in one scratch directory per process,
// under TMPDIR, removed at exit.
#ifndef ZEMBRA_ZBFUZZ_H
#define ZEMBRA_ZBFUZZ_H

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zbfile.h"

namespace zbfuzz {

// Writes the seed corpus of the target into dir (it exists).
void write_seeds(const std::string& dir);

// Stops the run with a message when a property the target checks does not hold: libFuzzer
// records the input as a crash.
#define ZBFUZZ_CHECK(cond)                                                          \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

// The path of a name inside the scratch directory.
inline std::string scratch(const std::string& name) { return scratch_dir() + "/" + name; }

// The whole content of a file; empty when it cannot be read.
inline std::string read_whole(const std::string& path) {
  int64_t size = 0;
  std::unique_ptr<char[]> buf(zembra::File::read_file(path, &size, -1));
  return buf ? std::string(buf.get(), size) : std::string();
}

// Writes one seed file; the seeds are numbered in the order written.
inline void put_seed(const std::string& dir, const std::string& data) {
  static int cnt = 0;
  char name[32];
  std::snprintf(name, sizeof(name), "/seed-%03d", cnt++);
  if (!zembra::File::write_file(dir + name, data.data(), data.size())) {
    std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
    std::exit(1);
  }
}

// Reads a fuzz input front to back: a byte or a number at a time, then pieces of bytes.
// Past the end every read gives zeros and empty pieces, so any input is a valid plan.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rp_(data), ep_(data + size) {}
  uint8_t byte() { return rp_ < ep_ ? *rp_++ : 0; }
  // A number of nbytes little-endian bytes.
  uint64_t number(int nbytes) {
    uint64_t num = 0;
    for (int i = 0; i < nbytes; i++) num |= static_cast<uint64_t>(byte()) << (8 * i);
    return num;
  }
  // The next piece: at most max bytes, its length given by a two-byte prefix.
  std::string piece(size_t max) {
    size_t len = number(2) % (max + 1);
    return take(len);
  }
  // The next len bytes, or what is left.
  std::string take(size_t len) {
    len = std::min(len, left());
    std::string str(reinterpret_cast<const char*>(rp_), len);
    rp_ += len;
    return str;
  }
  std::string rest() { return take(left()); }
  size_t left() const { return ep_ - rp_; }

 private:
  const uint8_t* rp_;
  const uint8_t* ep_;
};

// The encoding Input::piece reads: a two-byte length, then the bytes.
inline std::string piece(const std::string& data) {
  std::string str;
  str.push_back(static_cast<char>(data.size() & 0xff));
  str.push_back(static_cast<char>((data.size() >> 8) & 0xff));
  return str + data;
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zbfuzz-XXXXXX";
  if (!mkdtemp(&tmpl[0])) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  zbfuzz::scratch_dir() = tmpl;
  std::atexit([] { zembra::File::remove_recursively(zbfuzz::scratch_dir()); });
  const char* seeds = std::getenv("ZB_FUZZ_SEEDS");
  if (seeds) {
    zbfuzz::write_seeds(seeds);
    std::exit(0);
  }
  return 0;
}

#endif  // ZEMBRA_ZBFUZZ_H
