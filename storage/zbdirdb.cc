// zbdirdb.cc: the directory database: record files, the marker, meta and opaque files, the
// recount after an unclean end, transactions through P.wal, walks and cursors.
#include "zbdirdb.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "zbengine.h"
#include "zbutil.h"

namespace zembra {

namespace {

const char* const UNIT = "zbdirdb";

const char WALEXT[] = "wal";            // P.wal: prior states of the records a transaction changed
const char TMPEXT[] = "tmp";            // P.tmp: the name under which a commit drops P.wal
const char TMPPREFIX[] = "_x";          // "_x" + name: a write under auto-transaction
const char METAEOF[] = "_EOF_";         // last line of the meta file and of the magic data
const size_t METAEOFSIZ = sizeof(METAEOF) - 1;
const int64_t METAMAXSIZ = 128;         // the meta file is read up to this size
const int64_t MAGICMAXSIZ = 95;         // the magic data is read up to this size
const uint8_t RECMAGIC = 0xcc;          // first and last byte of a record
const int64_t RECMINSIZ = 4;            // magic, two one-byte sizes, magic
const int64_t WALMINSIZ = 2;            // a WAL entry shorter than this marks an absent record
const int64_t RECOVERHEAD = 32;         // added to size() for every record
const uint8_t FLAG_FATAL = 1 << 1;      // set by every error of code 5 or 9

// The fixed text the module checksum is computed from (frozen: the checksum is stored).
const char CHKSUMSEED[] = "__zembra_sum__\n";
static_assert(sizeof(CHKSUMSEED) == 16, "the checksum text is 16 bytes with its zero byte");

// True for directory entries that are never records.
bool is_private(const std::string& name) { return name.empty() || name[0] == '_'; }

// A number of the magic data: bytes 0x01 to 0x20 skipped, an optional sign, decimal digits.
// Returns the byte after the digits.
const char* parse_magic_number(const char* rp, int64_t* np) {
  while (*rp > 0 && *rp <= ' ') rp++;
  int64_t sign = 1;
  if (*rp == '-') {
    sign = -1;
    rp++;
  } else if (*rp == '+') {
    rp++;
  }
  uint64_t num = 0;
  while (*rp >= '0' && *rp <= '9') {
    num = num * 10 + (*rp - '0');
    rp++;
  }
  *np = static_cast<int64_t>(num) * sign;
  return rp;
}

// Holds the ascending set of record slots of a bulk visit, or all of them, for a scope.
class ScopedSlots {
 public:
  ScopedSlots(SlottedRWLock* lock, const std::set<size_t>& idxs, bool writer)
      : lock_(lock), idxs_(&idxs), all_(false) {
    for (size_t idx : idxs) {
      if (writer) {
        lock_->lock_writer(idx);
      } else {
        lock_->lock_reader(idx);
      }
    }
  }
  // Every slot, shared.
  explicit ScopedSlots(SlottedRWLock* lock) : lock_(lock), idxs_(nullptr), all_(true) {
    lock_->lock_reader_all();
  }
  ~ScopedSlots() {
    if (all_) {
      lock_->unlock_all();
    } else {
      for (size_t idx : *idxs_) lock_->unlock(idx);
    }
  }
  ScopedSlots(const ScopedSlots&) = delete;
  ScopedSlots& operator=(const ScopedSlots&) = delete;

 private:
  SlottedRWLock* lock_;
  const std::set<size_t>* idxs_;
  bool all_;
};

}  // namespace

const char* const DirDB::MARKERNAME = "__ZBDIR__";
const char* const DirDB::METANAME = "__meta__";
const char* const DirDB::OPAQUENAME = "__opq__";

DirDB::DirDB()
    : mlock_(),
      rlock_(RLOCKSLOT),
      error_(),
      logger_(nullptr),
      logkinds_(0),
      mtrigger_(nullptr),
      omode_(0),
      writer_(false),
      autotran_(false),
      autosync_(false),
      recov_(false),
      reorg_(false),
      file_(),
      curs_(),
      curmtx_(),
      path_(),
      libver_(LIBVER),
      librev_(LIBREV),
      fmtver_(FMTVER),
      chksum_(0),
      type_(DBTYPE_DIR),
      flags_(0),
      opts_(0),
      count_(0),
      size_(0),
      opaque_(),
      embcomp_(ZLIBRAWCOMP),
      comp_(nullptr),
      tran_(false),
      trhard_(false),
      trcount_(0),
      trsize_(0),
      walpath_(),
      tmppath_() {}

DirDB::~DirDB() {
  if (omode_ != 0) close();
  ScopedRWLock lock(&mlock_, true);
  for (Cursor* cur : curs_) cur->db_ = nullptr;
  curs_.clear();
}

// ---------------------------------------------------------------------------------------------
// Errors and reports

BasicDB::Error DirDB::error() const { return error_; }

void DirDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                      const char* message) {
  if (fatal_error(code)) flags_ |= FLAG_FATAL;
  record_error(&error_, logger_, logkinds_, path_, file, line, func, code, message);
}

void DirDB::report(const char* file, int32_t line, const char* func, Logger::Kind kind,
                   const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  report_valist(file, line, func, kind, format, ap);
  va_end(ap);
}

void DirDB::report_valist(const char* file, int32_t line, const char* func, Logger::Kind kind,
                          const char* format, va_list ap) {
  BasicDB::report_valist(logger_, logkinds_, path_, file, line, func, kind, format, ap);
}

void DirDB::report_binary(const char* file, int32_t line, const char* func, Logger::Kind kind,
                          const char* name, const char* buf, size_t size) {
  zembra::report_binary(logger_, logkinds_, path_, file, line, func, kind, name, buf, size);
}

void DirDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                const char* message) {
  pass_log(&mlock_, logger_, file, line, func, kind, message);
}

// ---------------------------------------------------------------------------------------------
// Tuning

bool DirDB::tune_logger(Logger* logger, uint32_t kinds) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_logger", [&] {
    logger_ = logger;
    logkinds_ = kinds;
  });
}

bool DirDB::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

bool DirDB::tune_options(int8_t opts) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_options",
                     [&] { opts_ = static_cast<uint8_t>(opts); });
}

bool DirDB::tune_compressor(Compressor* comp) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_compressor",
                     [&] { embcomp_ = comp; });
}

bool DirDB::tune_type(int8_t type) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_type",
                     [&] { type_ = static_cast<uint8_t>(type); });
}

uint8_t DirDB::type() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "type", uint8_t{0},
                   [&] { return type_; });
}

bool DirDB::reorganized() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "reorganized", false,
                   [&] { return reorg_; });
}

bool DirDB::recovered() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "recovered", false,
                   [&] { return recov_; });
}

// ---------------------------------------------------------------------------------------------
// Open and close

bool DirDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(this, omode_, UNIT, __LINE__, "open")) return false;
  if (!check_mode(this, mode, UNIT, __LINE__)) return false;
  report(UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG, "opening the database (path=%s)",
         path.c_str());
  if (open_impl(path, mode)) return true;
  writer_ = autotran_ = autosync_ = recov_ = reorg_ = false;
  return false;
}

bool DirDB::open_impl(const std::string& path, uint32_t mode) {
  writer_ = autotran_ = autosync_ = recov_ = reorg_ = false;
  uint32_t fmode = File::FMREADER;
  if (mode & MODE_WRITER) {
    writer_ = true;
    autotran_ = mode & MODE_AUTO_TRANSACTION;
    autosync_ = mode & MODE_AUTO_SYNC;
    fmode = File::FMWRITER;
    if (mode & MODE_CREATE) fmode |= File::FMCREATE;
    if (mode & MODE_TRUNCATE) fmode |= File::FMTRUNCATE;
  }
  if (mode & MODE_NO_LOCK) fmode |= File::FMNOLOCK;
  if (mode & MODE_TRY_LOCK) fmode |= File::FMTRYLOCK;
  std::string dpath = path;
  while (!dpath.empty() && dpath.back() == File::PATHCHR) dpath.pop_back();
  const std::string cpath = dpath + File::PATHCHR + MARKERNAME;
  const std::string mpath = dpath + File::PATHCHR + METANAME;
  const std::string opath = dpath + File::PATHCHR + OPAQUENAME;
  const std::string wpath = dpath + File::EXTCHR + WALEXT;
  const std::string tpath = dpath + File::EXTCHR + TMPEXT;
  bool truncated = false;
  if (writer_ && (mode & MODE_TRUNCATE) && !dpath.empty() && File::status(cpath)) {
    if (!file_.open(cpath, fmode, 0)) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
      return false;
    }
    if (!remove_files(dpath)) {
      file_.close();
      return false;
    }
    if (File::status(wpath)) remove_sibling(wpath);
    if (!file_.close()) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
      return false;
    }
    const std::string magic = strprintf("%lld\n%lld\n%s\n", 0LL, 0LL, METAEOF);
    if (!File::write_file(cpath, magic.data(), magic.size())) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, "writing a file failed");
      return false;
    }
    if ((File::status(mpath) && !File::remove(mpath)) ||
        (File::status(opath) && !File::remove(opath))) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, "removing a file failed");
      return false;
    }
    truncated = true;
  }
  File::Status sbuf;
  bool fresh = truncated;
  if (!File::status(dpath, &sbuf)) {
    if (!writer_ || !(mode & MODE_CREATE)) {
      set_error(UNIT, __LINE__, "open", Error::EC_NO_REPOSITORY, "open failed (file not found)");
      return false;
    }
    if (!File::make_directory(dpath)) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, "making a directory failed");
      return false;
    }
    fresh = true;
  } else if (!sbuf.is_directory) {
    set_error(UNIT, __LINE__, "open", Error::EC_NO_PERMISSION, "invalid path (not directory)");
    return false;
  } else if (!File::status(cpath)) {
    set_error(UNIT, __LINE__, "open", Error::EC_BROKEN_FILE, "invalid magic data");
    return false;
  }
  if (!file_.open(cpath, fmode, 0)) {
    set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  if (fresh) {
    // A new database: the tuned options and type shape it.
    count_.set(0);
    size_.set(0);
    flags_ = 0;
    comp_ = (opts_ & OPT_COMPRESS) ? embcomp_ : nullptr;
    libver_ = LIBVER;
    librev_ = LIBREV;
    fmtver_ = FMTVER;
    chksum_ = calc_checksum();
    if (!dump_meta(mpath)) {
      file_.close();
      return false;
    }
    std::memset(opaque_, 0, sizeof(opaque_));
    if (autosync_ && !File::synchronize_whole()) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR,
                "synchronizing the file system failed");
      file_.close();
      return false;
    }
  } else {
    if (File::status(wpath)) rollback_wal(dpath, cpath, wpath);
    if (!load_meta(mpath)) {
      file_.close();
      return false;
    }
    comp_ = (opts_ & OPT_COMPRESS) ? embcomp_ : nullptr;
    uint8_t chksum = calc_checksum();
    if (chksum != chksum_) {
      set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "invalid module checksum");
      report(UNIT, __LINE__, "open", Logger::LOGKIND_WARN, "saved=%02X calculated=%02X",
             static_cast<unsigned>(chksum_), static_cast<unsigned>(chksum));
      file_.close();
      return false;
    }
    if (!load_magic() && !calc_magic(dpath, cpath, mode)) {
      file_.close();
      return false;
    }
  }
  if (writer_ && !file_.truncate(0)) {
    set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
    file_.close();
    return false;
  }
  if (File::status(wpath)) remove_sibling(wpath);
  if (File::status(tpath)) remove_sibling(tpath);
  omode_ = mode;
  path_ = dpath;
  tran_ = false;
  walpath_ = wpath;
  tmppath_ = tpath;
  load_opaque(opath);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

bool DirDB::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "close")) return false;
  report(UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG, "closing the database (path=%s)",
         path_.c_str());
  bool err = false;
  if (tran_) {
    if (!abort_transaction()) err = true;
    tran_ = false;
  }
  if (!disable_cursors()) err = true;
  if (writer_) {
    if (!dump_magic()) err = true;
    if (!dump_opaque()) err = true;
  }
  if (!file_.close()) {
    set_error(UNIT, __LINE__, "close", Error::EC_SYSTEM_ERROR, file_.error());
    err = true;
  }
  omode_ = 0;
  writer_ = autotran_ = autosync_ = recov_ = reorg_ = false;
  path_.clear();
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return !err;
}

// ---------------------------------------------------------------------------------------------
// The meta, magic and opaque data

// The module checksum: hashpath of the fixed text (compressed by the compressor in use, if
// any) gives a name N and a value v; the checksum is the low byte of v + hashmurmur(N).
uint8_t DirDB::calc_checksum() {
  const char* kbuf = CHKSUMSEED;
  size_t ksiz = sizeof(CHKSUMSEED);
  std::unique_ptr<char[]> zbuf;
  if (comp_) {
    size_t zsiz;
    zbuf.reset(comp_->compress(kbuf, ksiz, &zsiz));
    if (!zbuf) return 0;
    kbuf = zbuf.get();
    ksiz = zsiz;
  }
  char name[NAMEBUFSIZ];
  uint64_t hash = hashpath(kbuf, ksiz, name);
  hash += hashmurmur(name, std::strlen(name));
  return static_cast<uint8_t>(hash & 0xff);
}

// Meta file "__meta__", seven lines: library version, library revision, format version,
// module checksum, type, option bits (each "%u"), then "_EOF_". Frozen.
bool DirDB::load_meta(const std::string& mpath) {
  int64_t msiz;
  std::unique_ptr<char[]> mbuf(File::read_file(mpath, &msiz, METAMAXSIZ));
  if (!mbuf) {
    set_error(UNIT, __LINE__, "load_meta", Error::EC_SYSTEM_ERROR, "reading a file failed");
    return false;
  }
  std::vector<std::string> elems;
  strsplit(std::string(mbuf.get(), msiz), '\n', &elems);
  if (elems.size() < 7 || elems[6] != METAEOF) {
    set_error(UNIT, __LINE__, "load_meta", Error::EC_BROKEN_FILE, "invalid meta data file");
    return false;
  }
  libver_ = static_cast<uint8_t>(atoi(elems[0].c_str()));
  librev_ = static_cast<uint8_t>(atoi(elems[1].c_str()));
  fmtver_ = static_cast<uint8_t>(atoi(elems[2].c_str()));
  chksum_ = static_cast<uint8_t>(atoi(elems[3].c_str()));
  type_ = static_cast<uint8_t>(atoi(elems[4].c_str()));
  opts_ = static_cast<uint8_t>(atoi(elems[5].c_str()));
  return true;
}

bool DirDB::dump_meta(const std::string& mpath) {
  const std::string mbuf =
      strprintf("%u\n%u\n%u\n%u\n%u\n%u\n%s\n", static_cast<unsigned>(libver_),
                static_cast<unsigned>(librev_), static_cast<unsigned>(fmtver_),
                static_cast<unsigned>(chksum_), static_cast<unsigned>(type_),
                static_cast<unsigned>(opts_), METAEOF);
  if (!File::write_file(mpath, mbuf.data(), mbuf.size())) {
    set_error(UNIT, __LINE__, "dump_meta", Error::EC_SYSTEM_ERROR, "writing a file failed");
    return false;
  }
  return true;
}

// Magic data, at offset 0 of the marker file after a clean close: "%lld\n%lld\n%s\n" with the
// record count, the total size and "_EOF_". Frozen. Anything else (an empty marker above all)
// is incomplete, and the directory is recounted.
bool DirDB::load_magic() {
  char buf[MAGICMAXSIZ + 1];
  int64_t rsiz = std::min(file_.size(), MAGICMAXSIZ);
  if (rsiz < 0 || !file_.read(0, buf, rsiz)) return false;
  buf[rsiz] = '\0';
  int64_t cnt, tsiz;
  const char* rp = parse_magic_number(buf, &cnt);
  rp = std::strchr(rp, '\n');
  if (!rp) return false;
  // The "_EOF_" line follows the first '\n' from the start of the second line, even when
  // reading the second number skipped over it.
  const char* line = rp + 1;
  parse_magic_number(line, &tsiz);
  rp = std::strchr(line, '\n');
  if (!rp || std::strncmp(rp + 1, METAEOF, METAEOFSIZ) != 0) return false;
  if (cnt < 0 || tsiz < 0) return false;  // never written so: recount rather than trust it
  count_.set(cnt);
  size_.set(tsiz);
  flags_ = 0;
  return true;
}

bool DirDB::dump_magic() {
  const std::string magic = strprintf("%lld\n%lld\n%s\n", static_cast<long long>(count_.get()),
                                      static_cast<long long>(size_.get()), METAEOF);
  if (!file_.write(0, magic.data(), magic.size())) {
    set_error(UNIT, __LINE__, "dump_magic", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

// Counts the record files of the directory: every entry not beginning with '_' that is a
// file of at least 4 bytes; shorter files are dropped. The total size is the sum of
// (file size - 4).
bool DirDB::calc_magic(const std::string& dpath, const std::string& cpath, uint32_t mode) {
  count_.set(0);
  size_.set(0);
  DirStream dir;
  if (!dir.open(dpath)) {
    set_error(UNIT, __LINE__, "calc_magic", Error::EC_SYSTEM_ERROR, "opening a directory failed");
    return false;
  }
  bool err = false;
  std::string name;
  while (dir.read(&name)) {
    if (is_private(name)) continue;
    const std::string rpath = dpath + File::PATHCHR + name;
    File::Status sbuf;
    if (!File::status(rpath, &sbuf)) {
      set_error(UNIT, __LINE__, "calc_magic", Error::EC_SYSTEM_ERROR,
                "checking the status of a file failed");
      err = true;
      continue;
    }
    if (sbuf.is_directory) continue;  // a stray directory holds no record
    if (sbuf.size < RECMINSIZ) {
      File::remove(rpath);
      continue;
    }
    count_.add(1);
    size_.add(sbuf.size - RECMINSIZ);
  }
  if (!dir.close()) {
    set_error(UNIT, __LINE__, "calc_magic", Error::EC_SYSTEM_ERROR, "closing a directory failed");
    err = true;
  }
  if (err) return false;
  reorg_ = true;
  if (!writer_ && !(mode & MODE_NO_LOCK)) {
    // A writer empties its marker at the end of the open anyway; a reader keeps the recount.
    const std::string magic = strprintf("%lld\n%lld\n%s\n", static_cast<long long>(count_.get()),
                                        static_cast<long long>(size_.get()), METAEOF);
    if (!File::write_file(cpath, magic.data(), magic.size())) {
      set_error(UNIT, __LINE__, "calc_magic", Error::EC_SYSTEM_ERROR, "writing a file failed");
      return false;
    }
    if (!file_.refresh()) {
      set_error(UNIT, __LINE__, "calc_magic", Error::EC_SYSTEM_ERROR, file_.error());
      return false;
    }
  }
  report(UNIT, __LINE__, "calc_magic", Logger::LOGKIND_WARN, "re-calculated magic data");
  return true;
}

// Opaque file "__opq__": the 16 raw bytes of the opaque area; a shorter file fills the start.
void DirDB::load_opaque(const std::string& opath) {
  std::memset(opaque_, 0, sizeof(opaque_));
  int64_t osiz;
  std::unique_ptr<char[]> obuf(File::read_file(opath, &osiz, OPAQUESIZ));
  if (obuf) std::memcpy(opaque_, obuf.get(), std::min<int64_t>(osiz, OPAQUESIZ));
}

bool DirDB::dump_opaque() {
  if (!File::write_file(path_ + File::PATHCHR + OPAQUENAME, opaque_, sizeof(opaque_))) {
    set_error(UNIT, __LINE__, "dump_opaque", Error::EC_SYSTEM_ERROR, "writing a file failed");
    return false;
  }
  return true;
}

// Puts every entry of a leftover P.wal back: an entry of 2 bytes or more is the record file as
// it was before the transaction; a shorter one marks a record that did not exist. Failures are
// passed over: the next open finds what is left.
void DirDB::rollback_wal(const std::string& dpath, const std::string& cpath,
                         const std::string& wpath) {
  // The counts of the marker no longer hold once records go back: recount them.
  if (writer_) {
    file_.truncate(0);
  } else {
    File::write_file(cpath, "", 0);
    file_.refresh();
  }
  DirStream dir;
  if (!dir.open(wpath)) return;
  std::string name;
  while (dir.read(&name)) {
    const std::string epath = wpath + File::PATHCHR + name;
    const std::string rpath = dpath + File::PATHCHR + name;
    File::Status sbuf;
    if (!File::status(epath, &sbuf) || sbuf.is_directory) continue;
    if (is_private(name)) {
      // Never a saved record: putting it back would replace or remove the marker, the meta
      // file or the opaque file of the database being opened.
      File::remove(epath);
    } else if (sbuf.size >= WALMINSIZ) {
      File::rename(epath, rpath);
    } else if (File::remove(rpath) || !File::status(rpath)) {
      File::remove(epath);
    }
  }
  dir.close();
  File::remove_directory(wpath);
  recov_ = true;
  report(UNIT, __LINE__, "open", Logger::LOGKIND_WARN, "recovered by the WAL directory");
}

bool DirDB::remove_files(const std::string& dpath) {
  DirStream dir;
  if (!dir.open(dpath)) {
    set_error(UNIT, __LINE__, "remove_files", Error::EC_SYSTEM_ERROR,
              "opening a directory failed");
    return false;
  }
  bool err = false;
  std::string name;
  while (dir.read(&name)) {
    if (is_private(name)) continue;
    if (!File::remove(dpath + File::PATHCHR + name)) {
      set_error(UNIT, __LINE__, "remove_files", Error::EC_SYSTEM_ERROR, "removing a file failed");
      err = true;
    }
  }
  if (!dir.close()) {
    set_error(UNIT, __LINE__, "remove_files", Error::EC_SYSTEM_ERROR,
              "closing a directory failed");
    err = true;
  }
  return !err;
}

void DirDB::remove_sibling(const std::string& dpath) {
  DirStream dir;
  if (dir.open(dpath)) {
    std::string name;
    while (dir.read(&name)) {
      if (!is_private(name)) File::remove(dpath + File::PATHCHR + name);
    }
    dir.close();
  }
  File::remove_directory(dpath);
}

// ---------------------------------------------------------------------------------------------
// Record files

// Record file, the whole file (when a compressor is in use, the file holds the compressed
// form of these bytes); sizes are variable-length numbers (big-endian base 128). Frozen.
//   0  1      0xCC
//   1  1..10  key size
//   .  1..10  value size
//   .  ksiz   key
//   .  vsiz   value
//   .  1      0xCC          (bytes after it are ignored)
DirDB::ReadResult DirDB::read_record(const std::string& name, Record* rec) {
  const std::string rp = rpath(name);
  int64_t fsiz;
  char* rbuf = File::read_file(rp, &fsiz, -1);
  if (!rbuf) return RR_MISSING;
  rec->rsiz = fsiz;
  size_t rsiz = fsiz;
  if (comp_) {
    size_t zsiz;
    char* zbuf = comp_->decompress(rbuf, rsiz, &zsiz);
    delete[] rbuf;
    if (!zbuf) {
      set_error(UNIT, __LINE__, "read_record", Error::EC_SYSTEM_ERROR,
                "data decompression failed");
      return RR_BROKEN;
    }
    rbuf = zbuf;
    rsiz = zsiz;
  }
  if (rsiz < static_cast<size_t>(RECMINSIZ) || static_cast<uint8_t>(rbuf[0]) != RECMAGIC) {
    set_error(UNIT, __LINE__, "read_record", Error::EC_BROKEN_FILE,
              "invalid magic data of a record");
    report(UNIT, __LINE__, "read_record", Logger::LOGKIND_WARN, "rpath=%s", rp.c_str());
    report_binary(UNIT, __LINE__, "read_record", Logger::LOGKIND_WARN, "rbuf", rbuf, rsiz);
    delete[] rbuf;
    return RR_BROKEN;
  }
  const char* rp1 = rbuf + 1;
  size_t rest = rsiz - 1;
  uint64_t ksiz = 0, vsiz = 0;
  size_t step = parsevarnum(rp1, rest, &ksiz);
  bool ok = step > 0;
  if (ok) {
    rp1 += step;
    rest -= step;
    step = parsevarnum(rp1, rest, &vsiz);
    ok = step > 0;
  }
  if (ok) {
    rp1 += step;
    rest -= step;
    // key, value and the closing magic, checked without overflow
    ok = ksiz < rest && vsiz < rest - ksiz &&
         static_cast<uint8_t>(rp1[ksiz + vsiz]) == RECMAGIC;
  }
  if (!ok) {
    set_error(UNIT, __LINE__, "read_record", Error::EC_BROKEN_FILE, "too short record");
    report(UNIT, __LINE__, "read_record", Logger::LOGKIND_WARN, "rpath=%s", rp.c_str());
    delete[] rbuf;
    return RR_BROKEN;
  }
  rec->rbuf = rbuf;
  rec->kbuf = rp1;
  rec->ksiz = ksiz;
  rec->vbuf = rp1 + ksiz;
  rec->vsiz = vsiz;
  return RR_FOUND;
}

bool DirDB::write_record(const std::string& name, const char* kbuf, size_t ksiz,
                         const char* vbuf, size_t vsiz, int64_t* wsp) {
  std::unique_ptr<char[]> rbuf(new char[ksiz + vsiz + 64]);
  char* wp = rbuf.get();
  *wp++ = static_cast<char>(RECMAGIC);
  wp += writevarnum(wp, ksiz);
  wp += writevarnum(wp, vsiz);
  std::memcpy(wp, kbuf, ksiz);
  wp += ksiz;
  std::memcpy(wp, vbuf, vsiz);
  wp += vsiz;
  *wp++ = static_cast<char>(RECMAGIC);
  const char* data = rbuf.get();
  size_t dsiz = wp - rbuf.get();
  std::unique_ptr<char[]> zbuf;
  if (comp_) {
    zbuf.reset(comp_->compress(data, dsiz, &dsiz));
    if (!zbuf) {
      set_error(UNIT, __LINE__, "write_record", Error::EC_SYSTEM_ERROR, "data compression failed");
      return false;
    }
    data = zbuf.get();
  }
  const std::string rp = rpath(name);
  if (autotran_ && !tran_) {
    // Whole old file or whole new file: write aside, then rename over the record.
    const std::string tp = path_ + File::PATHCHR + TMPPREFIX + name;
    if (!File::write_file(tp, data, dsiz)) {
      set_error(UNIT, __LINE__, "write_record", Error::EC_SYSTEM_ERROR, "writing a file failed");
      File::remove(tp);
      return false;
    }
    if (!File::rename(tp, rp)) {
      set_error(UNIT, __LINE__, "write_record", Error::EC_SYSTEM_ERROR, "renaming a file failed");
      File::remove(tp);
      return false;
    }
  } else if (!File::write_file(rp, data, dsiz)) {
    set_error(UNIT, __LINE__, "write_record", Error::EC_SYSTEM_ERROR, "writing a file failed");
    return false;
  }
  *wsp = dsiz;
  return true;
}

bool DirDB::wal_has(const std::string& name) {
  return File::status(walpath_ + File::PATHCHR + name);
}

// A removal. Inside a transaction the first touch moves the file into P.wal instead.
bool DirDB::remove_record(const std::string& name, int64_t osiz) {
  const std::string rp = rpath(name);
  if (tran_ && !wal_has(name)) {
    if (!File::rename(rp, walpath_ + File::PATHCHR + name)) {
      set_error(UNIT, __LINE__, "remove_record", Error::EC_SYSTEM_ERROR,
                "renaming a file failed");
      return false;
    }
  } else if (!File::remove(rp)) {
    set_error(UNIT, __LINE__, "remove_record", Error::EC_SYSTEM_ERROR, "removing a file failed");
    return false;
  }
  bool ok = escape_cursors(name);
  count_.add(-1);
  size_.add(-osiz);
  return ok;
}

// A new value for an existing file (a record, or a file that no longer decodes), which
// counts as a replacement. Inside a transaction the first touch saves the old file into P.wal.
bool DirDB::rewrite_record(const std::string& name, const char* kbuf, size_t ksiz,
                           const char* vbuf, size_t vsiz, int64_t osiz) {
  bool saved = false;
  if (tran_ && !wal_has(name)) {
    if (!File::rename(rpath(name), walpath_ + File::PATHCHR + name)) {
      set_error(UNIT, __LINE__, "rewrite_record", Error::EC_SYSTEM_ERROR,
                "renaming a file failed");
      return false;
    }
    saved = true;
  }
  int64_t wsiz;
  if (!write_record(name, kbuf, ksiz, vbuf, vsiz, &wsiz)) {
    // The record stays as it was: its saved file goes back, so that a commit keeps it too.
    if (saved) File::rename(walpath_ + File::PATHCHR + name, rpath(name));
    return false;
  }
  size_.add(wsiz - osiz);
  return true;
}

// A value for a missing record. Inside a transaction the first touch leaves an empty entry in
// P.wal, which tells the abort to remove the file again.
bool DirDB::create_record(const std::string& name, const char* kbuf, size_t ksiz,
                          const char* vbuf, size_t vsiz) {
  if (tran_ && !wal_has(name)) {
    if (!File::write_file(walpath_ + File::PATHCHR + name, "", 0)) {
      set_error(UNIT, __LINE__, "create_record", Error::EC_SYSTEM_ERROR, "writing a file failed");
      return false;
    }
  }
  const bool existed = File::status(rpath(name));
  int64_t wsiz;
  if (!write_record(name, kbuf, ksiz, vbuf, vsiz, &wsiz)) {
    // The record did not exist: a partly written file would be counted by the next recount.
    // A file that was there already but could not be read is left alone.
    if (!existed) File::remove(rpath(name));
    return false;
  }
  count_.add(1);
  size_.add(wsiz);
  return true;
}

bool DirDB::visit_found(const std::string& name, const Record& rec, Visitor* visitor,
                        bool apply, bool* changed) {
  size_t vsiz;
  const char* vbuf = visitor->visit_full(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, &vsiz);
  if (!apply || vbuf == Visitor::NOP) return true;
  if (changed) *changed = true;
  if (vbuf == Visitor::REMOVE) return remove_record(name, rec.rsiz);
  return rewrite_record(name, rec.kbuf, rec.ksiz, vbuf, vsiz, rec.rsiz);
}

bool DirDB::accept_impl(const char* kbuf, size_t ksiz, const char* name, Visitor* visitor,
                        bool apply) {
  Record rec;
  ReadResult rr = read_record(name, &rec);
  std::unique_ptr<char[]> holder(rec.rbuf);
  bool ok;
  bool changed = false;
  if (rr == RR_FOUND) {
    if (rec.ksiz != ksiz || std::memcmp(rec.kbuf, kbuf, ksiz) != 0) {
      set_error(UNIT, __LINE__, "accept", Error::EC_LOGICAL_INCONSISTENCY,
                "collision of the hash values");
      return false;
    }
    ok = visit_found(name, rec, visitor, apply, &changed);
  } else {
    size_t vsiz;
    const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
    if (apply && vbuf != Visitor::NOP && vbuf != Visitor::REMOVE) {
      // A file that does not decode is replaced; it was counted, so the record is not new.
      ok = rr == RR_BROKEN ? rewrite_record(name, kbuf, ksiz, vbuf, vsiz, rec.rsiz)
                           : create_record(name, kbuf, ksiz, vbuf, vsiz);
      changed = true;
    } else {
      ok = rr == RR_MISSING;
    }
  }
  if (changed && ok && autosync_ && !File::synchronize_whole()) {
    set_error(UNIT, __LINE__, "accept", Error::EC_SYSTEM_ERROR,
              "synchronizing the file system failed");
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Record access

bool DirDB::accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept")) return false;
  if (writable && !check_permission(this, writer_, UNIT, __LINE__, "accept")) return false;
  char name[NAMEBUFSIZ];
  size_t lidx = hashpath(kbuf, ksiz, name) & (RLOCKSLOT - 1);
  ScopedSlot<SlottedRWLock> slot(&rlock_, lidx, writable);
  // A read-only visit holds its slot shared, so what its visitor returns is not applied.
  return accept_impl(kbuf, ksiz, name, visitor, writable);
}

bool DirDB::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                        bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
  if (writable && !check_permission(this, writer_, UNIT, __LINE__, "accept_bulk")) return false;
  visitor->visit_before();
  struct RecordKey {
    const char* kbuf;
    size_t ksiz;
    char name[NAMEBUFSIZ];
  };
  std::vector<RecordKey> rkeys(keys.size());
  std::set<size_t> lidxs;
  for (size_t i = 0; i < keys.size(); i++) {
    RecordKey& rkey = rkeys[i];
    rkey.kbuf = keys[i].data();
    rkey.ksiz = keys[i].size();
    lidxs.insert(hashpath(rkey.kbuf, rkey.ksiz, rkey.name) & (RLOCKSLOT - 1));
  }
  bool err = false;
  {
    ScopedSlots slots(&rlock_, lidxs, writable);
    for (const RecordKey& rkey : rkeys) {
      if (!accept_impl(rkey.kbuf, rkey.ksiz, rkey.name, visitor, writable)) {
        err = true;
        break;
      }
    }
  }
  visitor->visit_after();
  return !err;
}

bool DirDB::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "clear")) return false;
  if (!check_permission(this, writer_, UNIT, __LINE__, "clear")) return false;
  bool err = false;
  if (!disable_cursors()) err = true;
  if (tran_) {
    DirStream dir;
    if (dir.open(path_)) {
      std::string name;
      while (dir.read(&name)) {
        if (is_private(name)) continue;
        if (wal_has(name)) {
          if (!File::remove(rpath(name))) {
            set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, "removing a file failed");
            err = true;
          }
        } else if (!File::rename(rpath(name), walpath_ + File::PATHCHR + name)) {
          set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, "renaming a file failed");
          err = true;
        }
      }
      if (!dir.close()) {
        set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, "closing a directory failed");
        err = true;
      }
    } else {
      set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, "opening a directory failed");
      err = true;
    }
  } else if (!remove_files(path_)) {
    err = true;
  }
  recov_ = reorg_ = false;
  flags_ = 0;
  std::memset(opaque_, 0, sizeof(opaque_));
  count_.set(0);
  size_.set(0);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return !err;
}

int64_t DirDB::count() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "count", int64_t{-1},
                   [&] { return count_.get(); });
}

int64_t DirDB::size() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "size", int64_t{-1},
                   [&] { return size_.get() + RECOVERHEAD * count_.get(); });
}

std::string DirDB::path() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "path", std::string(),
                   [&] { return path_; });
}

bool DirDB::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "status")) return false;
  fill_status(strmap, DBTYPE_DIR, type_, path_, opaque_, sizeof(opaque_));
  (*strmap)["libver"] = strprintf("%u", static_cast<unsigned>(libver_));
  (*strmap)["librev"] = strprintf("%u", static_cast<unsigned>(librev_));
  (*strmap)["fmtver"] = strprintf("%u", static_cast<unsigned>(fmtver_));
  (*strmap)["chksum"] = strprintf("%u", static_cast<unsigned>(chksum_));
  (*strmap)["flags"] = strprintf("%u", static_cast<unsigned>(flags_.load()));
  (*strmap)["opts"] = strprintf("%u", static_cast<unsigned>(opts_));
  (*strmap)["recovered"] = strprintf("%d", recov_ ? 1 : 0);
  (*strmap)["reorganized"] = strprintf("%d", reorg_ ? 1 : 0);
  fill_status_counts(strmap, count_.get(), size_.get() + RECOVERHEAD * count_.get());
  return true;
}

BasicDB::Cursor* DirDB::cursor() { return new Cursor(this); }

// ---------------------------------------------------------------------------------------------
// Walks

bool DirDB::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "iterate")) return false;
  if (writable && !check_permission(this, writer_, UNIT, __LINE__, "iterate")) return false;
  visitor->visit_before();
  bool err = false;
  const int64_t allcnt = count_.get();
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "beginning", 0,
                      allcnt)) {
    err = true;
  } else {
    DirStream dir;
    if (dir.open(path_)) {
      bool stopped = false;
      int64_t curcnt = 0;
      std::string name;
      while (dir.read(&name)) {
        if (is_private(name)) continue;
        Record rec;
        ReadResult rr = read_record(name, &rec);
        std::unique_ptr<char[]> holder(rec.rbuf);
        if (rr == RR_FOUND) {
          // A read-only walk applies nothing its visitor returns.
          if (!visit_found(name, rec, visitor, writable)) err = true;
        } else {
          set_error(UNIT, __LINE__, "iterate", Error::EC_BROKEN_FILE, "missing record");
          err = true;
        }
        curcnt++;
        if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "processing",
                            curcnt, allcnt)) {
          err = stopped = true;
          break;
        }
      }
      if (!dir.close()) {
        set_error(UNIT, __LINE__, "iterate", Error::EC_SYSTEM_ERROR, "closing a directory failed");
        err = true;
      }
      if (!stopped && !check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate",
                                      "ending", -1, allcnt)) {
        err = true;
      }
    } else {
      set_error(UNIT, __LINE__, "iterate", Error::EC_SYSTEM_ERROR, "opening a directory failed");
      err = true;
    }
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return !err;
}

bool DirDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "scan_parallel")) return false;
  thnum = scan_thread_count(thnum, INT8MAX);
  visitor->visit_before();
  bool err = false;
  {
    ScopedSlots slots(&rlock_);  // no record changes during the scan
    const int64_t allcnt = count_.get();
    if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                        "beginning", -1, allcnt)) {
      err = true;
    } else {
      DirStream dir;
      if (dir.open(path_)) {
        // Every worker reads entry names from the one shared stream until it ends.
        bool ok = run_scan_workers(this, &error_, thnum, [&](size_t) {
          std::string name;
          while (dir.read(&name)) {
            if (is_private(name)) continue;
            Record rec;
            ReadResult rr = read_record(name, &rec);
            std::unique_ptr<char[]> holder(rec.rbuf);
            if (rr == RR_MISSING) continue;  // removed since the listing: not a record any more
            if (rr == RR_BROKEN) return false;
            size_t vsiz;
            visitor->visit_full(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, &vsiz);
            if (!check_scan_step(this, UNIT, __LINE__, "scan_parallel", checker, allcnt)) {
              return false;
            }
          }
          return true;
        });
        if (!ok) err = true;
        if (!dir.close()) {
          set_error(UNIT, __LINE__, "scan_parallel", Error::EC_SYSTEM_ERROR,
                    "closing a directory failed");
          err = true;
        }
        if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                            "ending", -1, allcnt)) {
          err = true;
        }
      } else {
        set_error(UNIT, __LINE__, "scan_parallel", Error::EC_SYSTEM_ERROR,
                  "opening a directory failed");
        err = true;
      }
    }
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return !err;
}

// ---------------------------------------------------------------------------------------------
// Synchronization and occupation

bool DirDB::synchronize(bool hard, FileProcessor* proc, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "synchronize")) return false;
  ScopedSlots slots(&rlock_);
  bool err = false;
  bool stopped = false;
  if (writer_) {
    if (checker && !checker->check("synchronize", "dumping the magic data", -1, -1)) {
      stopped = true;
    } else {
      if (!dump_magic()) err = true;
      if (checker && !checker->check("synchronize", "synchronizing the directory", -1, -1)) {
        stopped = true;
      } else if (hard && !File::synchronize_whole()) {
        set_error(UNIT, __LINE__, "synchronize", Error::EC_SYSTEM_ERROR,
                  "synchronizing the file system failed");
        err = true;
      }
    }
  }
  if (!stopped && proc) {
    if (checker && !checker->check("synchronize", "running the post processor", -1, -1)) {
      stopped = true;
    } else {
      const int64_t cnt = count_.get();
      if (!run_processor(this, UNIT, __LINE__, proc, "synchronize", "postprocessing failed",
                         path_, cnt, size_.get() + RECOVERHEAD * cnt)) {
        err = true;
      }
    }
  }
  if (stopped) {
    set_error(UNIT, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    err = true;
  }
  if (writer_ && !file_.truncate(0)) {
    set_error(UNIT, __LINE__, "synchronize", Error::EC_SYSTEM_ERROR, file_.error());
    err = true;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
  return !err;
}

bool DirDB::occupy(bool writable, FileProcessor* proc) {
  ScopedRWLock lock(&mlock_, writable);
  const int64_t cnt = count_.get();
  bool ok = run_processor(this, UNIT, __LINE__, proc, "occupy", "processing failed", path_, cnt,
                          size_.get() + RECOVERHEAD * cnt);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Transactions: P.wal holds, for every record changed since the begin, the record file as it
// was (moved there by a rename) or an empty file when the record did not exist. A commit drops
// P.wal; an abort, or the next open after a crash, puts every entry back.

bool DirDB::begin_transaction(bool hard) {
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock lock(&mlock_, true);
      if (!check_open(this, omode_, UNIT, __LINE__, "begin_transaction")) return false;
      if (!check_permission(this, writer_, UNIT, __LINE__, "begin_transaction")) return false;
      if (!tran_) {
        if (!begin_transaction_impl(hard)) return false;
        trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction");
        return true;
      }
    }
    // Another transaction runs: wait with the method lock released, then check again.
    wait_for_transaction(wcnt);
  }
}

bool DirDB::begin_transaction_try(bool hard) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "begin_transaction_try")) return false;
  if (!check_permission(this, writer_, UNIT, __LINE__, "begin_transaction_try")) return false;
  if (tran_) {
    set_error(UNIT, __LINE__, "begin_transaction_try", Error::EC_LOGICAL_INCONSISTENCY,
              "competition avoided");
    return false;
  }
  if (!begin_transaction_impl(hard)) return false;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction_try");
  return true;
}

bool DirDB::begin_transaction_impl(bool hard) {
  if (!File::make_directory(walpath_)) {
    set_error(UNIT, __LINE__, "begin_transaction", Error::EC_SYSTEM_ERROR,
              "making a directory failed");
    return false;
  }
  if (hard && !File::synchronize_whole()) {
    set_error(UNIT, __LINE__, "begin_transaction", Error::EC_SYSTEM_ERROR,
              "synchronizing the file system failed");
    File::remove_directory(walpath_);
    return false;
  }
  trhard_ = hard;
  trcount_ = count_.get();
  trsize_ = size_.get();
  tran_ = true;
  return true;
}

bool DirDB::end_transaction(bool commit) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "end_transaction")) return false;
  if (!check_transaction(this, tran_, UNIT, __LINE__)) return false;
  bool ok = commit ? commit_transaction() : abort_transaction();
  tran_ = false;
  trigger_end_transaction(mtrigger_, commit);
  return ok;
}

// The rename of P.wal to P.tmp is the commit point: from then on no open rolls back.
bool DirDB::commit_transaction() {
  bool err = false;
  std::string dpath = tmppath_;
  if (!File::rename(walpath_, tmppath_)) {
    // P.wal cannot be set aside: drop its entries in place, so that no later open rolls the
    // committed records back.
    dpath = walpath_;
  }
  if (!remove_files(dpath)) err = true;
  if (!File::remove_directory(dpath)) {
    set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
              "removing a directory failed");
    return false;
  }
  if (trhard_ && !File::synchronize_whole()) {
    set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
              "synchronizing the file system failed");
    return false;
  }
  return !err;
}

bool DirDB::abort_transaction() {
  bool err = false;
  if (!disable_cursors()) err = true;
  DirStream dir;
  if (dir.open(walpath_)) {
    std::string name;
    while (dir.read(&name)) {
      const std::string epath = walpath_ + File::PATHCHR + name;
      const std::string rp = rpath(name);
      File::Status sbuf;
      if (!File::status(epath, &sbuf)) {
        set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
                  "checking a file failed");
        err = true;
      } else if (sbuf.size < WALMINSIZ) {
        if ((!File::remove(rp) && File::status(rp)) || !File::remove(epath)) {
          set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
                    "removing a file failed");
          err = true;
        }
      } else if (!File::rename(epath, rp)) {
        set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
                  "renaming a file failed");
        err = true;
      }
    }
    if (!dir.close()) {
      set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
                "closing a directory failed");
      err = true;
    }
    if (!File::remove_directory(walpath_)) {
      set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
                "removing a directory failed");
      err = true;
    }
  } else {
    set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
              "opening a directory failed");
    err = true;
  }
  count_.set(trcount_);
  size_.set(trsize_);
  if (trhard_ && !File::synchronize_whole()) {
    set_error(UNIT, __LINE__, "end_transaction", Error::EC_SYSTEM_ERROR,
              "synchronizing the file system failed");
    err = true;
  }
  return !err;
}

// ---------------------------------------------------------------------------------------------
// Cursor bookkeeping

bool DirDB::escape_cursors(const std::string& name) {
  // Writers of different records remove files under the shared method lock at once.
  std::lock_guard<Mutex> lock(curmtx_);
  // A cursor's own removal passes its position, which the first move below changes: compare
  // with a copy, or every cursor standing on the next record would be moved too.
  const std::string gone = name;
  bool err = false;
  for (Cursor* cur : curs_) {
    if (!cur->alive_ || cur->name_ != gone) continue;
    if (!cur->read_next() && !cur->disable()) err = true;
  }
  return !err;
}

bool DirDB::disable_cursors() {
  bool err = false;
  for (Cursor* cur : curs_) {
    if (cur->alive_ && !cur->disable()) err = true;
  }
  return !err;
}

DirDB::Cursor::Cursor(DirDB* db) : db_(db), dir_(), alive_(false), name_() {
  ScopedRWLock lock(&db_->mlock_, true);
  db_->curs_.push_back(this);
}

DirDB::Cursor::~Cursor() {
  if (!db_) return;
  ScopedRWLock lock(&db_->mlock_, true);
  auto it = std::find(db_->curs_.begin(), db_->curs_.end(), this);
  if (it != db_->curs_.end()) db_->curs_.erase(it);
}

bool DirDB::Cursor::read_next() {
  std::string name;
  while (dir_.read(&name)) {
    if (!is_private(name)) {
      name_ = name;
      return true;
    }
  }
  return false;
}

bool DirDB::Cursor::disable() {
  bool ok = dir_.close();
  if (!ok) {
    db_->set_error(UNIT, __LINE__, "disable", Error::EC_SYSTEM_ERROR,
                   "closing a directory failed");
  }
  alive_ = false;
  return ok;
}

bool DirDB::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "accept")) return false;
  if (writable && !check_permission(db_, db_->writer_, UNIT, __LINE__, "accept")) return false;
  if (!alive_) return no_record(db_, UNIT, __LINE__, "accept");
  const int64_t cnt = db_->count_.get();
  Record rec;
  ReadResult rr = db_->read_record(name_, &rec);
  std::unique_ptr<char[]> holder(rec.rbuf);
  while (rr != RR_FOUND) {
    // The current file vanished or is broken: walk on to the next record that decodes.
    if (!read_next()) {
      db_->set_error(UNIT, __LINE__, "accept", Error::EC_NO_RECORD, "no record");
      disable();
      return false;
    }
    rec = Record();
    rr = db_->read_record(name_, &rec);
    holder.reset(rec.rbuf);
    if (rr == RR_BROKEN) return no_record(db_, UNIT, __LINE__, "accept");
  }
  bool ok = db_->visit_found(name_, rec, visitor, writable);
  // A removal has moved the cursor already (the count changed): it does not move again.
  if (alive_ && step && db_->count_.get() == cnt && !read_next() && !disable()) ok = false;
  return ok;
}

bool DirDB::Cursor::jump() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (alive_ && !disable()) return false;
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  if (!dir_.open(db_->path_)) {
    db_->set_error(UNIT, __LINE__, "jump", Error::EC_SYSTEM_ERROR, "opening a directory failed");
    return false;
  }
  alive_ = true;
  if (!read_next()) {
    db_->set_error(UNIT, __LINE__, "jump", Error::EC_NO_RECORD, "no record");
    disable();
    return false;
  }
  return true;
}

bool DirDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (alive_ && !disable()) return false;
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  if (!dir_.open(db_->path_)) {
    db_->set_error(UNIT, __LINE__, "jump", Error::EC_SYSTEM_ERROR, "opening a directory failed");
    return false;
  }
  alive_ = true;
  while (read_next()) {
    Record rec;
    ReadResult rr = db_->read_record(name_, &rec);
    std::unique_ptr<char[]> holder(rec.rbuf);
    if (rr != RR_FOUND) break;
    if (rec.ksiz == ksiz && std::memcmp(rec.kbuf, kbuf, ksiz) == 0) return true;
  }
  db_->set_error(UNIT, __LINE__, "jump", Error::EC_NO_RECORD, "no record");
  disable();
  return false;
}

bool DirDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

bool DirDB::Cursor::jump_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "jump_back");
}

bool DirDB::Cursor::jump_back(const char*, size_t) { return jump_back(); }

bool DirDB::Cursor::jump_back(const std::string&) { return jump_back(); }

bool DirDB::Cursor::step() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "step")) return false;
  if (!alive_) return no_record(db_, UNIT, __LINE__, "step");
  if (!read_next()) {
    db_->set_error(UNIT, __LINE__, "step", Error::EC_NO_RECORD, "no record");
    disable();
    return false;
  }
  return true;
}

bool DirDB::Cursor::step_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "step_back");
}

DirDB* DirDB::Cursor::db() { return db_; }

}  // namespace zembra
