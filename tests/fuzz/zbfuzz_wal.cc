// zbfuzz_wal.cc: a write-ahead log beside a data file, both arbitrary, recovered by File::open.
// The recovered data is checked against an independent replay of the log format: after open
// the file holds exactly what undoing the log's messages gives, and the log is gone.
#include <signal.h>
#include <sys/resource.h>

#include "zbfuzz.h"

namespace {

// Files stay below this size: a hostile offset or size cannot make one huge, and writes beyond
// fail as on a full device.
const int64_t FILELIMIT = 64 << 20;

void put64(std::string* str, int64_t num) {
  for (int i = 7; i >= 0; i--) str->push_back(static_cast<char>(num >> (8 * i)));
}

int64_t get64(const std::string& str, size_t pos) {
  uint64_t num = 0;
  for (int i = 0; i < 8; i++) num = (num << 8) | static_cast<uint8_t>(str[pos + i]);
  return static_cast<int64_t>(num);
}

std::string header(int64_t lsiz) {
  std::string str("ZW\n\0", 4);
  put64(&str, lsiz);
  return str;
}

std::string message(int64_t off, const std::string& body) {
  std::string str(1, '\xee');
  put64(&str, off);
  put64(&str, body.size());
  return str + body;
}

// The state of the data file after recovery. Sets *exact when every number of the log lies
// inside the file limit, so that no write may fail.
std::string replay(const std::string& data, const std::string& log, bool* exact) {
  *exact = true;
  if (log.size() < 12 || log.compare(0, 4, std::string("ZW\n\0", 4)) != 0) return data;
  int64_t tsiz = get64(log, 4);
  if (tsiz < 0) return data;
  struct Msg {
    int64_t off;
    std::string body;
  };
  std::vector<Msg> msgs;
  size_t pos = 12;
  while (log.size() - pos >= 17) {
    uint8_t mark = log[pos];
    if (mark != 0xee) break;  // a zero byte ends the log, anything else is damage
    int64_t off = get64(log, pos + 1);
    int64_t len = get64(log, pos + 9);
    if (off < 0 || len < 0 || off > tsiz || len > tsiz - off) break;
    pos += 17;
    if (pos == log.size()) break;
    if (static_cast<uint64_t>(len) > log.size() - pos) break;
    msgs.push_back({off, log.substr(pos, len)});
    pos += len;
  }
  int64_t mend = 0;
  for (const auto& msg : msgs) mend = std::max<int64_t>(mend, msg.off + msg.body.size());
  // A starting size beyond the file is restored too: the file was cut inside the transaction.
  if (tsiz > FILELIMIT || mend > FILELIMIT) {
    *exact = false;
    return data;
  }
  std::string out = data;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->body.empty()) continue;
    if (out.size() < it->off + it->body.size()) out.resize(it->off + it->body.size());
    out.replace(it->off, it->body.size(), it->body);
  }
  out.resize(tsiz);
  return out;
}

std::string read_all(zembra::File* file) {
  std::string str(file->size(), '\0');
  ZBFUZZ_CHECK(file->read(0, &str[0], str.size()));
  return str;
}

}  // namespace

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  std::string data(300, 'd');
  const std::string logs[] = {
      header(300) + message(10, "old bytes") + message(280, std::string(20, 'o')),
      header(100) + message(0, "undo"),                        // the file was grown past 100
      header(400) + message(290, std::string(110, 'c')),      // the file was cut to 290
      header(300) + message(5, "a") + message(5, "b"),         // the oldest bytes win
      header(300) + message(5, "abc").substr(0, 19),           // cut off by a crash
      header(300) + message(1, "x") + std::string(5, '\0'),    // zero-filled tail
      std::string(12, '\0'),                                   // a cleared log
      header(300) + std::string("\x01", 1) + std::string(16, '\0')};
  for (int flags = 0; flags < 2; flags++) {
    for (const auto& log : logs) put_seed(dir, std::string(1, flags) + piece(data) + log);
  }
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool limited = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(FILELIMIT), static_cast<rlim_t>(FILELIMIT)};
    return setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }();
  ZBFUZZ_CHECK(limited);
  zbfuzz::Input in(data, size);
  uint8_t flags = in.byte();  // bit 0: open as a reader; bit 1: no log; bits 2-3: the mapping
  std::string body = in.piece(65536);
  std::string log = in.rest();
  const std::string path = zbfuzz::scratch("data");
  const std::string walpath = path + ".wal";
  zembra::File::remove(walpath);
  ZBFUZZ_CHECK(zembra::File::write_file(path, body.data(), body.size()));
  bool haslog = !(flags & 2);
  if (haslog) ZBFUZZ_CHECK(zembra::File::write_file(walpath, log.data(), log.size()));
  const int64_t msizes[] = {0, 64, 4096, 1 << 20};
  int64_t msiz = msizes[(flags >> 2) & 3];
  bool exact = true;
  std::string want = haslog ? replay(body, log, &exact) : body;
  {
    zembra::File file;
    uint32_t mode = (flags & 1) ? zembra::File::FMREADER : zembra::File::FMWRITER;
    ZBFUZZ_CHECK(file.open(path, mode, msiz));
    ZBFUZZ_CHECK(file.recovered() == haslog);
    if (exact) {
      ZBFUZZ_CHECK(read_all(&file) == want);
      ZBFUZZ_CHECK(!zembra::File::status(walpath));
    }
    ZBFUZZ_CHECK(file.close());
  }
  // The next open finds no log and the same bytes.
  zembra::File file;
  ZBFUZZ_CHECK(file.open(path, zembra::File::FMWRITER, msiz));
  if (exact) {
    ZBFUZZ_CHECK(!file.recovered());
    ZBFUZZ_CHECK(read_all(&file) == want);
  }
  ZBFUZZ_CHECK(file.close());
  return 0;
}
