// zbtest.cc: the shared test helpers.
#include "zbtest.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zbtest {

namespace {

// Supplies the tests with scratch directories, a tmpfs that can really run full, seeded data,
// settings read from the environment and whole-file reads and writes. SmallFS mounts over the
// directory of its TempDir member, so its destructor body unmounts first and the member's
// destructor then removes the bare directory. TempDir throws when it cannot be set up, whereas
// SmallFS records a reason and leaves mounted() false for the test to look at.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zbtest-XXXXXX";
  // mkdtemp() overwrites the X characters in place, so it needs the string's own writable buffer.
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

// FTW_DEPTH reports a directory after its contents, so remove() finds it empty; FTW_PHYS reports a
// symbolic link itself instead of following it out of the tree.
TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

SmallFS::SmallFS(int64_t size) {
  if (geteuid() != 0) {
    reason_ = "mounting a small file system needs root";
    return;
  }
  // A private mount namespace keeps the mount from outliving the process; without one the
  // destructor still unmounts it.
  if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  const std::string opts = "size=" + std::to_string(size) + ",mode=0755";
  if (mount("zbtest", path().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    reason_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFS::~SmallFS() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
  if (mounted_) umount2(path().c_str(), MNT_DETACH);
}

bool SmallFS::fill() {
  int fd = ::open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Whole pages first, then single bytes for what a page write could not take.
  const std::string page(4096, 'f');
  int64_t total = 0;
  // Each pass goes on until a write takes nothing or fails with something other than EINTR, which
  // on a full device is ENOSPC.
  for (size_t step : {page.size(), static_cast<size_t>(1)}) {
    ssize_t wb;
    while ((wb = ::write(fd, page.data(), step)) > 0 || (wb < 0 && errno == EINTR)) {
      if (wb > 0) total += wb;
    }
  }
  ::close(fd);
  return total > 0;
}

void SmallFS::unfill() { ::unlink(file(".filler").c_str()); }

bool SmallFS::resize(int64_t size) {
  const std::string opts = "size=" + std::to_string(size);
  return mounted_ && mount("zbtest", path().c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
}

uint64_t test_seed(uint64_t dflt) {
  const char* env = std::getenv("ZB_TEST_SEED");
  // An empty variable counts as unset, and text without leading digits gives 0, not the default.
  return env && *env ? std::strtoull(env, nullptr, 10) : dflt;
}

int64_t stress_kills(int64_t dflt) {
  const char* env = std::getenv("ZB_STRESS_KILLS");
  return env && *env ? std::strtoll(env, nullptr, 10) : dflt;
}

double stress_seconds(double dflt) {
  const char* env = std::getenv("ZB_STRESS_SECONDS");
  return env && *env ? std::strtod(env, nullptr) : dflt;
}

std::string Rnd::value(size_t size) {
  std::string v(size, ' ');
  for (auto& c : v) c = static_cast<char>('a' + uniform(26));
  return v;
}

std::string Rnd::bytes(size_t size) {
  std::string v(size, '\0');
  for (auto& c : v) c = static_cast<char>(uniform(256));
  return v;
}

std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15: byte 0xAF gives 'a' and then 'f'.
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace zbtest
