// zbtest.cc: the shared test helpers.
#include "zbtest.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <ftw.h>

namespace zbtest {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zbtest-XXXXXX";
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

uint64_t test_seed(uint64_t dflt) {
  const char* env = std::getenv("ZB_TEST_SEED");
  return env && *env ? std::strtoull(env, nullptr, 10) : dflt;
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
