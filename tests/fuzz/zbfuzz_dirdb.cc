// zbfuzz_dirdb.cc: an arbitrary DirDB directory (meta file, marker, opaque file, record files
// and a leftover transaction directory) opened as a writer or a reader, walked by cursor,
// iteration and parallel scan, changed, closed and reopened. The directory must open or fail
// with an error; when every operation succeeded, the reopened directory holds what was written.
#include <mutex>
#include <set>

#include "zbdirdb.h"
#include "zbfuzz.h"
#include "zbutil.h"

namespace {

using zembra::BasicDB;
using zembra::DirDB;
using zembra::File;

// The plan's first byte.
enum Flag {
  PWRITER = 1 << 0,  // open as a writer and change records
  PTRAN = 1 << 1,    // change inside a transaction that is aborted, then in one committed
  PAUTO = 1 << 2,    // open with MODE_AUTO_TRANSACTION
};

// Keys whose record names the plan can choose; the last ones are only written by the plan.
const char* const KEYS[] = {"", "a", "k1", "key-2", "a key longer than ten bytes", "zz",
                            "fz-a", "fz-bb"};
const int KEYNUM = sizeof(KEYS) / sizeof(KEYS[0]);

std::string record_name(const std::string& key) {
  char name[32];
  zembra::hashpath(key.data(), key.size(), name);
  return name;
}

// The name of an entry from its selector: a key's record name, a reserved name, a temporary
// name or a name that no key has.
std::string entry_name(uint8_t sel) {
  sel &= 0x3f;
  if (sel < KEYNUM) return record_name(KEYS[sel]);
  switch (sel) {
    case 0x20: return "__meta__";
    case 0x21: return "__ZBDIR__";
    case 0x22: return "__opq__";
    case 0x23: return "_x" + record_name(KEYS[1]);
  }
  char name[8];
  std::snprintf(name, sizeof(name), "z%02x", sel);
  return name;
}

// Gathers the records visited; scan_parallel calls it from several threads.
class Collector : public BasicDB::Visitor {
 public:
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t*) override {
    std::lock_guard<std::mutex> lk(mutex_);
    recs_.emplace(std::string(kbuf, ksiz), std::string(vbuf, vsiz));  // a key may recur
    return NOP;
  }
  std::mutex mutex_;
  std::multiset<std::pair<std::string, std::string>> recs_;
};

void walk(DirDB* db) {
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  if (!cur->jump()) return;
  std::string key, value;
  int64_t cnt = 0;
  while (cnt < 1000 && cur->get(&key, &value, true)) cnt++;
  ZBFUZZ_CHECK(cnt < 1000);
}

}  // namespace

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  const std::string path = scratch_dir() + "/seed";
  for (int opts : {0, DirDB::OPT_COMPRESS + 0}) {
    File::remove_recursively(path);
    File::remove_recursively(path + ".wal");
    DirDB db;
    db.tune_options(opts);
    if (!db.open(path, BasicDB::MODE_WRITER | BasicDB::MODE_CREATE)) std::exit(1);
    for (int i = 0; i < 5; i++) db.set(KEYS[i], std::string(i * 9, 'a' + i));
    db.close();
    std::string meta = piece(read_whole(path + "/__meta__"));
    std::string marker = piece(read_whole(path + "/__ZBDIR__"));
    std::string rest = piece(read_whole(path + "/__opq__"));
    for (int i = 0; i < 5; i++) {
      std::string rec = read_whole(path + "/" + record_name(KEYS[i]));
      rest += std::string(1, static_cast<char>(i)) + piece(rec);
    }
    // A transaction left behind: an entry saved from the record of key 2, and an empty entry
    // for the record of key 5, created since.
    std::string wal = std::string(1, '\x42') +
                      piece(read_whole(path + "/" + record_name(KEYS[2]))) +
                      std::string(1, '\x45') + piece("");
    for (int flags : {0, PWRITER + 0, PWRITER | PTRAN, PWRITER | PAUTO}) {
      std::string head(1, static_cast<char>(flags));
      put_seed(dir, head + meta + marker + rest);
      put_seed(dir, head + meta + piece("") + rest + wal);  // ended without close
    }
  }
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  uint8_t flags = in.byte();
  const std::string path = zbfuzz::scratch("d");
  const std::string walpath = path + ".wal";
  File::remove_recursively(path);
  File::remove_recursively(walpath);
  File::remove_recursively(path + ".tmp");
  ZBFUZZ_CHECK(File::make_directory(path));
  {
    std::string meta = in.piece(256), marker = in.piece(256), opq = in.piece(64);
    // An empty piece leaves the file out.
    if (!meta.empty()) ZBFUZZ_CHECK(File::write_file(path + "/__meta__", meta.data(), meta.size()));
    if (!marker.empty()) {
      ZBFUZZ_CHECK(File::write_file(path + "/__ZBDIR__", marker.data(), marker.size()));
    }
    if (!opq.empty()) ZBFUZZ_CHECK(File::write_file(path + "/__opq__", opq.data(), opq.size()));
  }
  for (int i = 0; i < 16 && in.left() > 0; i++) {
    uint8_t sel = in.byte();
    std::string body = in.piece(4096);
    std::string dpath = path;
    if (sel & 0x40) {
      dpath = walpath;
      File::make_directory(walpath);
    }
    ZBFUZZ_CHECK(File::write_file(dpath + "/" + entry_name(sel), body.data(), body.size()));
  }
  std::map<std::string, std::string> written;
  bool clean = true;
  {
    DirDB db;
    uint32_t mode = (flags & PWRITER) ? BasicDB::MODE_WRITER : BasicDB::MODE_READER;
    if (flags & PAUTO) mode |= BasicDB::MODE_AUTO_TRANSACTION;
    if (!db.open(path, mode)) {
      ZBFUZZ_CHECK(db.error().code() != BasicDB::Error::EC_SUCCESS);
      return 0;
    }
    walk(&db);
    Collector all;
    clean &= db.iterate(&all, false);
    Collector par;
    clean &= db.scan_parallel(&par, 2);
    if (clean) ZBFUZZ_CHECK(par.recs_ == all.recs_);
    for (int i = 0; i < KEYNUM; i++) {
      std::string value;
      db.get(KEYS[i], &value);
    }
    if (flags & PWRITER) {
      if (flags & PTRAN) {
        clean &= db.begin_transaction();
        clean &= db.set(KEYS[6], "undone");
        clean &= db.set(KEYS[2], "undone");
        clean &= db.end_transaction(false);
        clean &= db.begin_transaction();
      }
      for (int i = 6; i < KEYNUM; i++) {
        std::string value(i * 30, 'v');
        if (db.set(KEYS[i], value)) {
          written[KEYS[i]] = value;
        } else {
          clean = false;
        }
      }
      clean &= db.append(KEYS[6], "+appended");
      written[KEYS[6]] += "+appended";
      clean &= db.remove(KEYS[7]);
      written.erase(KEYS[7]);
      if (flags & PTRAN) clean &= db.end_transaction(true);
      walk(&db);
    }
    clean &= db.close();
  }
  DirDB db;
  if (!db.open(path, BasicDB::MODE_WRITER)) {
    if (clean && (flags & PWRITER)) std::fprintf(stderr, "reopen: %s\n", db.error().message());
    ZBFUZZ_CHECK(!clean || !(flags & PWRITER));
    return 0;
  }
  walk(&db);
  if (clean && (flags & PWRITER)) {
    for (const auto& rec : written) {
      std::string value;
      ZBFUZZ_CHECK(db.get(rec.first, &value) && value == rec.second);
    }
    std::string value;
    ZBFUZZ_CHECK(!db.get(KEYS[7], &value));
  }
  db.close();
  return 0;
}
