// zbfuzz_snapshot.cc: an arbitrary snapshot stream loaded into a prototype engine, checked
// against an independent reading of the stream format: the same result, the same error and the
// same records; then the loaded records dump to exactly the stream the format prescribes.
#include <map>
#include <sstream>

#include "zbfuzz.h"
#include "zbprotodb.h"
#include "zbutil.h"

namespace {

using zembra::BasicDB;
using Error = BasicDB::Error;
// The explicit length keeps the final zero byte, at which a plain C string would end.
const std::string MAGIC("ZBSS\n\0", 6);

// Ten bytes hold any 64-bit number at 7 bits a byte.
std::string varnum(uint64_t num) {
  char buf[10];
  return std::string(buf, zembra::writevarnum(buf, num));
}

// A zero mark, both sizes, then key and value: "a" and "bc" give 00 01 02 61 62 63.
std::string record(const std::string& key, const std::string& value) {
  return std::string(1, '\0') + varnum(key.size()) + varnum(value.size()) + key + value;
}

// Refuses the step numbered limit: 0 is "beginning", n the n-th "processing", then "ending".
class Refuser : public BasicDB::ProgressChecker {
 public:
  explicit Refuser(int64_t limit) : limit_(limit), step_(0) {}
  // Counts each call, so a single step is refused; a limit of -1 refuses none.
  bool check(const char*, const char*, int64_t, int64_t) override { return step_++ != limit_; }

 private:
  int64_t limit_;
  int64_t step_;
};

// recs keeps what was read before a failure, since the engine's records are compared even then.
struct Outcome {
  bool ok = false;
  Error::Code code = Error::EC_SUCCESS;
  std::map<std::string, std::string> recs;
};

// Reads a size: 7 bits a byte, at most 10 bytes, none shifted out of 64 bits.
bool read_size(const std::string& str, size_t* pos, uint64_t* np) {
  uint64_t num = 0;
  for (int i = 0; i < 10 && *pos < str.size(); i++) {
    uint8_t c = str[(*pos)++];
    // Tested before the shift: a number above 2^57 - 1 would lose its top bits.
    if (num > (~0ULL >> 7)) return false;
    num = (num << 7) | (c & 0x7f);
    if (c < 0x80) {
      *np = num;
      return true;
    }
  }
  // The bytes ran out, or the tenth still announced another.
  return false;
}

Outcome model(const std::string& str, int64_t limit) {
  Outcome out;
  if (str.size() < 6) {
    out.code = Error::EC_SYSTEM_ERROR;
    return out;
  }
  if (str.compare(0, 6, MAGIC) != 0) {
    out.code = Error::EC_INVALID_OPERATION;
    return out;
  }
  int64_t step = 0;
  // Each call uses up one step number, so the calls must stand where the engine calls its checker.
  // A refusal replaces any error code set before.
  auto refused = [&] {
    if (step++ != limit) return false;
    out.code = Error::EC_LOGICAL_INCONSISTENCY;
    return true;
  };
  if (!refused()) {
    size_t pos = 6;
    while (true) {
      if (pos >= str.size()) {
        out.code = Error::EC_SYSTEM_ERROR;
        break;
      }
      uint8_t mark = str[pos++];
      if (mark == 0xff) {
        out.ok = true;
        break;
      }
      if (mark != 0) {
        out.code = Error::EC_INVALID_OPERATION;
        break;
      }
      uint64_t ksiz, vsiz;
      // A size running past the end counts as a failed read, like a missing mark. pos never
      // exceeds str.size(), so the subtraction cannot wrap.
      if (!read_size(str, &pos, &ksiz) || !read_size(str, &pos, &vsiz) ||
          ksiz > zembra::MEMMAXSIZ || vsiz > zembra::MEMMAXSIZ ||
          ksiz + vsiz > str.size() - pos) {
        out.code = Error::EC_SYSTEM_ERROR;
        break;
      }
      // A later duplicate replaces the earlier value. Storing comes before the check, so refusing
      // step 1 still leaves the first record.
      out.recs[str.substr(pos, ksiz)] = str.substr(pos + ksiz, vsiz);
      pos += ksiz + vsiz;
      if (refused()) break;
    }
  }
  // The ending step is taken after errors too. With one record and limit 2, the end mark sets ok
  // and this clears it, but the record stays.
  if (refused()) out.ok = false;
  return out;
}

}  // namespace

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  std::string big(9000, 'v');
  const std::string streams[] = {
      MAGIC + "\xff",
      MAGIC + record("a", "bc") + "\xff",
      MAGIC + record(std::string(200, 'k'), "v") + record("a", "1") + record("a", "2") + "\xff",
      MAGIC + record("big", big) + record("", "") + "\xff",
      MAGIC + record("cut", "off").substr(0, 6),
      MAGIC + "\x01",
      std::string("ZBSS\n\x01", 6) + "\xff"};
  for (const auto& str : streams) put_seed(dir, std::string(1, '\0') + str);
  // Selector 2 gives limit 1: refused after the first of three records.
  put_seed(dir, std::string(1, '\x02') + streams[2]);
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  uint8_t sel = in.byte();  // the step the checker refuses, 1 + step; 0 for no checker
  std::string str = in.rest();
  int64_t limit = sel == 0 ? -1 : sel - 1;
  Outcome want = model(str, limit);
  zembra::ProtoOrderedDB db;
  ZBFUZZ_CHECK(db.open("snapshot", BasicDB::MODE_WRITER | BasicDB::MODE_CREATE));
  std::istringstream iss(str);
  Refuser refuser(limit);
  bool ok = db.load_snapshot(&iss, sel == 0 ? nullptr : &refuser);
  ZBFUZZ_CHECK(ok == want.ok);
  if (!ok) ZBFUZZ_CHECK(db.error().code() == want.code);
  ZBFUZZ_CHECK(db.count() == static_cast<int64_t>(want.recs.size()));
  std::string dump = MAGIC;
  // The map's ascending key order is the order the dump must have, whatever order the stream had.
  for (const auto& rec : want.recs) {
    std::string value;
    ZBFUZZ_CHECK(db.get(rec.first, &value) && value == rec.second);
    dump += record(rec.first, rec.second);
  }
  dump += "\xff";
  std::ostringstream oss;
  ZBFUZZ_CHECK(db.dump_snapshot(&oss));
  ZBFUZZ_CHECK(oss.str() == dump);
  ZBFUZZ_CHECK(db.close());
  return 0;
}
