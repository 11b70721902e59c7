// zbfuzz_textdb.cc: an arbitrary text file opened as a TextDB, read by iteration, parallel
// scans and cursors (from the start and from a jump into any offset), then appended to. Every
// reader must deliver exactly the complete lines of the file under their offsets.
#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "zbfuzz.h"
#include "zbtextdb.h"

namespace {

using zembra::BasicDB;
using zembra::TextDB;
using Lines = std::vector<std::pair<std::string, std::string>>;

std::string offset_key(int64_t off) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%016llX", static_cast<unsigned long long>(off));
  return buf;
}

// The records of text read from offset start: the (partial) line there, then every complete
// line; the bytes after the last newline are no record.
Lines model(const std::string& text, size_t start) {
  Lines lines;
  size_t pos = start;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    lines.emplace_back(offset_key(pos), text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

class Collector : public BasicDB::Visitor {
 public:
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t*) override {
    std::lock_guard<std::mutex> lk(mutex_);
    lines_.emplace_back(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
    return NOP;
  }
  std::mutex mutex_;
  Lines lines_;
};

// Reads with a cursor from where it stands to the end.
Lines read_cursor(BasicDB::Cursor* cur) {
  Lines lines;
  std::string key, value;
  while (lines.size() < 100000 && cur->get(&key, &value, true)) lines.emplace_back(key, value);
  return lines;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

void check_readers(TextDB* db, const std::string& text, size_t jump, const std::string& rawkey,
                   int thnum) {
  Collector all;
  ZBFUZZ_CHECK(db->iterate(&all, false));
  ZBFUZZ_CHECK(all.lines_ == model(text, 0));
  Collector par;
  ZBFUZZ_CHECK(db->scan_parallel(&par, thnum));
  ZBFUZZ_CHECK(sorted(par.lines_) == sorted(model(text, 0)));
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  ZBFUZZ_CHECK(cur->jump() == !text.empty());
  ZBFUZZ_CHECK(read_cursor(cur.get()) == model(text, 0));
  ZBFUZZ_CHECK(cur->jump(offset_key(jump)) == (jump < text.size()));
  if (jump < text.size()) ZBFUZZ_CHECK(read_cursor(cur.get()) == model(text, jump));
  if (cur->jump(rawkey)) read_cursor(cur.get());
}

}  // namespace

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  const std::string texts[] = {"", "one\n", "a\nbb\n\nccc\nno newline", std::string(5000, 'x') + "\n" + "y\n",
                               "\n\n\n", "k1\tv1\nk2\tv2\n"};
  for (const auto& text : texts) {
    put_seed(dir, std::string("\x01\x02\x00\x00\x00", 5) + piece("0000000000000003") + text);
  }
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  uint8_t flags = in.byte();  // bit 0: open as a writer and append; bits 4-7: scan threads
  size_t jump = in.number(4);
  std::string rawkey = in.piece(32);
  std::string text = in.rest();
  jump %= text.size() + 2;
  int thnum = flags >> 4;
  const std::string path = zbfuzz::scratch("t.zbt");
  ZBFUZZ_CHECK(zembra::File::write_file(path, text.data(), text.size()));
  TextDB db;
  bool writer = flags & 1;
  ZBFUZZ_CHECK(db.open(path, writer ? BasicDB::MODE_WRITER : BasicDB::MODE_READER));
  check_readers(&db, text, jump, rawkey, thnum);
  if (writer) {
    // A last line without its newline stays unreadable: the first value appended continues it.
    ZBFUZZ_CHECK(db.set("ignored", "appended"));
    ZBFUZZ_CHECK(db.set("", "two\nlines"));
    text += "appended\ntwo\nlines\n";
    check_readers(&db, text, jump, rawkey, thnum);
  }
  ZBFUZZ_CHECK(db.close());
  return 0;
}
