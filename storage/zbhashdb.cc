// zbhashdb.cc: HashDB, the single-file hash database: file layout and record codec, the record
// path through the bucket trees, walks and cursors, open and close, transactions, status,
// defragmentation and repair.
#include "zbhashdb.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zbengine.h"

namespace zembra {

namespace {

const char* const UNIT = "zbhashdb";

// File constants; frozen.
const char MAGICDATA[] = "ZB\n";         // header magic with its terminating zero: 4 bytes
const int64_t HEADSIZ = 64;              // header size
const int64_t FBPOFF = HEADSIZ;          // offset of the saved free-block pool
const int32_t HEADOFF_COUNT = 32;        // record count, then the logical size
const int32_t HEADOFF_FLAGS = 24;        // status flags
const int32_t OPAQUESIZ = 16;            // opaque bytes kept for the user at 48
const uint8_t RECORD_MAGIC = 0xCC;       // first byte of a record with a padding below 256
const uint8_t FREE_BLOCK_MAGIC = 0xDD;   // the first two bytes of a free block
const uint8_t PADDING_MAGIC = 0xEE;      // first byte of a padding; end mark of a free block
const int64_t FREEPSIZ = UINT16MAX;      // padding size of a decoded free block
const size_t RECBUFSIZ = 48;             // read-ahead of a record head
const size_t IOBUFSIZ = 1024;            // records up to this size are written from the stack
// The fixed text of the module checksum, 16 bytes with its terminating zero, shared in value
// with the directory engine.
const char CHKSUMSEED[] = "__zembra_sum__\n";
const size_t CHKSUMSEEDSIZ = sizeof(CHKSUMSEED);
static_assert(CHKSUMSEEDSIZ == 16, "the checksum text is 16 bytes");

// Tuning defaults.
const uint8_t DEFAPOW = 3;
const uint8_t MAXAPOW = 15;
const uint8_t DEFFPOW = 10;
const uint8_t MAXFPOW = 20;
const int64_t DEFBNUM = 1048583;
const int64_t DEFMSIZ = 64LL << 20;

// Defragmentation and repair bounds.
const int64_t DFRGMAX = 512;          // fragments handled by one automatic run from accept
const int64_t SLVGWIDTH = 1LL << 20;  // salvage search reach and largest trusted region


// Big-endian fixed-width numbers of the file.
void write_fixnum(char* buf, uint64_t num, size_t width) {
  for (size_t i = width; i > 0; i--) {
    buf[i - 1] = static_cast<char>(num & 0xff);
    num >>= 8;
  }
}

uint64_t read_fixnum(const char* buf, size_t width) {
  uint64_t num = 0;
  for (size_t i = 0; i < width; i++) num = (num << 8) | static_cast<unsigned char>(buf[i]);
  return num;
}

// The number of bytes of a varnum.
size_t sizevarnum(uint64_t num) {
  if (num < (1ULL << 7)) return 1;
  if (num < (1ULL << 14)) return 2;
  if (num < (1ULL << 21)) return 3;
  if (num < (1ULL << 28)) return 4;
  return 5;
}

// Hands every visit on, but reports no change: a visit asked for reading never writes.
class ReadOnlyVisitor : public DB::Visitor {
 public:
  explicit ReadOnlyVisitor(DB::Visitor* inner) : inner_(inner) {}
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override {
    inner_->visit_full(kbuf, ksiz, vbuf, vsiz, sp);
    return NOP;
  }
  const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
    inner_->visit_empty(kbuf, ksiz, sp);
    return NOP;
  }

 private:
  DB::Visitor* inner_;
};

// Holds every slot of a slotted lock as reader for a scope, taken in index order.
class ScopedAllReaders {
 public:
  explicit ScopedAllReaders(SlottedRWLock* lock) : lock_(lock) { lock_->lock_reader_all(); }
  ~ScopedAllReaders() { lock_->unlock_all(); }
  ScopedAllReaders(const ScopedAllReaders&) = delete;
  ScopedAllReaders& operator=(const ScopedAllReaders&) = delete;

 private:
  SlottedRWLock* lock_;
};

// Holds a set of slots for a scope, taken in ascending order and released in reverse.
class ScopedSlotSet {
 public:
  ScopedSlotSet(SlottedRWLock* lock, std::vector<size_t> idxs, bool writer)
      : lock_(lock), idxs_(std::move(idxs)) {
    std::sort(idxs_.begin(), idxs_.end());
    idxs_.erase(std::unique(idxs_.begin(), idxs_.end()), idxs_.end());
    for (size_t idx : idxs_) {
      if (writer) {
        lock_->lock_writer(idx);
      } else {
        lock_->lock_reader(idx);
      }
    }
  }
  ~ScopedSlotSet() {
    for (auto it = idxs_.rbegin(); it != idxs_.rend(); ++it) lock_->unlock(*it);
  }
  ScopedSlotSet(const ScopedSlotSet&) = delete;
  ScopedSlotSet& operator=(const ScopedSlotSet&) = delete;

 private:
  SlottedRWLock* lock_;
  std::vector<size_t> idxs_;
};

// Takes a lock as writer only when that needs no wait; holds it for the scope when it did.
class ScopedTryWriter {
 public:
  explicit ScopedTryWriter(StripedRWLock* lock) : lock_(lock), held_(lock->lock_writer_try()) {}
  ~ScopedTryWriter() {
    if (held_) lock_->unlock();
  }
  ScopedTryWriter(const ScopedTryWriter&) = delete;
  ScopedTryWriter& operator=(const ScopedTryWriter&) = delete;
  bool held() const { return held_; }

 private:
  StripedRWLock* lock_;
  bool held_;
};

}  // namespace

// ---- Construction and tuning -----------------------------------------------------------------

HashDB::HashDB()
    : mlock_(),
      rlock_(RLOCKSLOT),
      atlock_(),
      flock_(),
      error_(),
      logger_(nullptr),
      logkinds_(0),
      mtrigger_(nullptr),
      omode_(0),
      writer_(false),
      autotran_(false),
      autosync_(false),
      reorg_(false),
      trim_(false),
      file_(),
      fbp_(),
      curs_(),
      path_(),
      libver_(0),
      librev_(0),
      fmtver_(0),
      chksum_(0),
      type_(DBTYPE_HASH),
      apow_(DEFAPOW),
      fpow_(DEFFPOW),
      opts_(0),
      bnum_(DEFBNUM),
      flags_(0),
      flagopen_(false),
      count_(0),
      lsiz_(0),
      psiz_(0),
      opq_(),
      msiz_(DEFMSIZ),
      dfunit_(0),
      embcomp_(ZLIBRAWCOMP),
      align_(0),
      fbpnum_(0),
      width_(0),
      linear_(false),
      comp_(nullptr),
      rhsiz_(0),
      boff_(0),
      roff_(0),
      dfcur_(0),
      frgcnt_(0),
      tran_(false),
      trhard_(false),
      trfbp_(),
      trcount_(0),
      trsize_(0) {}

HashDB::~HashDB() {
  if (omode_ != 0) close();
  ScopedRWLock lock(&mlock_, true);
  for (Cursor* cur : curs_) cur->db_ = nullptr;
  curs_.clear();
}

bool HashDB::tune_type(uint8_t type) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_type",
                     [&] { type_ = type; });
}

bool HashDB::tune_alignment(int8_t apow) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_alignment",
                     [&] { apow_ = apow < 0 ? DEFAPOW : std::min<uint8_t>(apow, MAXAPOW); });
}

bool HashDB::tune_fbp(int8_t fpow) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_fbp",
                     [&] { fpow_ = fpow < 0 ? DEFFPOW : std::min<uint8_t>(fpow, MAXFPOW); });
}

bool HashDB::tune_options(uint8_t opts) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_options",
                     [&] { opts_ = opts; });
}

bool HashDB::tune_buckets(int64_t bnum) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_buckets", [&] {
    if (bnum < 1) bnum = DEFBNUM;
    if (bnum > INT16MAX) bnum = static_cast<int64_t>(nearbyprime(bnum));
    bnum_ = bnum;
  });
}

bool HashDB::tune_map(int64_t msiz) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_map",
                     [&] { msiz_ = msiz < 0 ? DEFMSIZ : msiz; });
}

bool HashDB::tune_defrag(int64_t dfunit) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_defrag",
                     [&] { dfunit_ = dfunit < 0 ? 0 : dfunit; });
}

bool HashDB::tune_compressor(Compressor* comp) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_compressor",
                     [&] { embcomp_ = comp; });
}

bool HashDB::tune_logger(Logger* logger, uint32_t kinds) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_logger", [&] {
    logger_ = logger;
    logkinds_ = kinds;
  });
}

bool HashDB::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

// ---- Errors and reports -----------------------------------------------------------------------

BasicDB::Error HashDB::error() const { return error_; }

void HashDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                       const char* message) {
  if (fatal_error(code)) flags_ |= FLAG_FATAL;
  record_error(&error_, logger_, logkinds_, path_, file, line, func, code, message);
}

void HashDB::report(const char* file, int32_t line, const char* func, Logger::Kind kind,
                    const char* format, ...) {
  if (!logger_ || !(logkinds_ & kind)) return;
  va_list ap;
  va_start(ap, format);
  report_valist(file, line, func, kind, format, ap);
  va_end(ap);
}

void HashDB::report_valist(const char* file, int32_t line, const char* func, Logger::Kind kind,
                           const char* format, va_list ap) {
  BasicDB::report_valist(logger_, logkinds_, path_, file, line, func, kind, format, ap);
}

void HashDB::report_binary(const char* file, int32_t line, const char* func, Logger::Kind kind,
                           const char* name, const char* buf, size_t size) {
  zembra::report_binary(logger_, logkinds_, path_, file, line, func, kind, name, buf, size);
}

void HashDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                 const char* message) {
  pass_log(&mlock_, logger_, file, line, func, kind, message);
}

// ---- File layout ------------------------------------------------------------------------------
//
// Regions, in order: the header (0-64); the saved free-block pool (64 to the bucket array,
// absent when fpow is 0); the bucket array (bnum entries of one offset each); zeros up to the
// record section, aligned; then records and free blocks back to back up to the logical size.
// Every stored offset and free-block size is divided by the alignment 2^apow; 0 means none.

bool HashDB::calc_meta() {
  align_ = 1LL << apow_;
  fbpnum_ = fpow_ > 0 ? 1LL << fpow_ : 0;
  width_ = (opts_ & OPT_SMALL) ? 4 : 6;
  linear_ = (opts_ & OPT_LINEAR) != 0;
  comp_ = (opts_ & OPT_COMPRESS) ? embcomp_ : nullptr;
  rhsiz_ = 4 + width_ * (linear_ ? 1 : 2);
  boff_ = fbpnum_ > 0 ? HEADSIZ + 6 * fbpnum_ + 2 * width_ + 2 : HEADSIZ;
  frgcnt_.set(0);
  tran_ = false;
  // apow and fpow are bounded by their checks; the bucket number alone can push the record
  // section (and its alignment) past 63 bits.
  if (bnum_ < 0 || bnum_ > (INT64MAX - boff_ - align_) / width_) {
    roff_ = INT64MAX;
    dfcur_ = roff_;
    return false;
  }
  roff_ = boff_ + width_ * bnum_;
  int64_t diff = roff_ % align_;
  if (diff > 0) roff_ += align_ - diff;
  dfcur_ = roff_;
  return true;
}

// The module checksum: the xor of the eight bytes of hashmurmur over the fixed text, or over
// the text compressed by the value compressor when there is one (0 when that fails).
uint8_t HashDB::calc_checksum() {
  const char* kbuf = CHKSUMSEED;
  size_t ksiz = CHKSUMSEEDSIZ;
  std::unique_ptr<char[]> zbuf;
  if (comp_) {
    size_t zsiz = 0;
    zbuf.reset(comp_->compress(kbuf, ksiz, &zsiz));
    if (!zbuf) return 0;
    kbuf = zbuf.get();
    ksiz = zsiz;
  }
  uint64_t hash = hashmurmur(kbuf, ksiz);
  uint8_t sum = 0;
  for (int i = 0; i < 8; i++) sum ^= static_cast<uint8_t>(hash >> (i * 8));
  return sum;
}

// Header, 64 bytes at offset 0; every integer is big-endian.
//   0 4 magic "ZB\n\0"     8 1 type code        16 8 bucket number
//   4 1 library version    9 1 alignment power  24 1 flags: FLAG_OPEN | FLAG_FATAL (25-31 zero)
//   5 1 library revision  10 1 pool power       32 8 record count
//   6 1 format version    11 1 option bits      40 8 logical size
//   7 1 module checksum   12 4 zero             48 16 opaque bytes kept for the user
// keepopen writes FLAG_OPEN as it stands in memory (a header write while other writers may be
// mid-change); otherwise it is cleared unless the loaded header had it.
bool HashDB::dump_meta(bool keepopen) {
  char head[HEADSIZ];
  std::memset(head, 0, sizeof(head));
  std::memcpy(head, MAGICDATA, sizeof(MAGICDATA));
  head[4] = static_cast<char>(libver_);
  head[5] = static_cast<char>(librev_);
  head[6] = static_cast<char>(fmtver_);
  head[7] = static_cast<char>(chksum_);
  head[8] = static_cast<char>(type_);
  head[9] = static_cast<char>(apow_);
  head[10] = static_cast<char>(fpow_);
  head[11] = static_cast<char>(opts_);
  write_fixnum(head + 16, bnum_, 8);
  uint8_t flags = flags_.load();
  bool clear = !flagopen_ && !keepopen;
  if (clear) flags &= ~FLAG_OPEN;
  head[HEADOFF_FLAGS] = static_cast<char>(flags);
  int64_t cnt = count_.get();
  int64_t lsiz = lsiz_.get();
  write_fixnum(head + HEADOFF_COUNT, cnt, 8);
  write_fixnum(head + HEADOFF_COUNT + 8, lsiz, 8);
  std::memcpy(head + 48, opq_, OPAQUESIZ);
  if (!file_.write(0, head, sizeof(head))) {
    set_error(UNIT, __LINE__, "dump_meta", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  if (clear) flags_ &= ~FLAG_OPEN;
  trcount_.set(cnt);
  trsize_.set(lsiz);
  return true;
}

bool HashDB::load_meta() {
  char head[HEADSIZ];
  if (file_.size() < HEADSIZ) {
    set_error(UNIT, __LINE__, "load_meta", Error::EC_INVALID_OPERATION,
              "missing magic data of the file");
    return false;
  }
  if (!file_.read(0, head, sizeof(head))) {
    set_error(UNIT, __LINE__, "load_meta", Error::EC_SYSTEM_ERROR, file_.error());
    report(UNIT, __LINE__, "load_meta", Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
           (long long)psiz_.get(), 0LL, (long long)file_.size());
    return false;
  }
  if (std::memcmp(head, MAGICDATA, sizeof(MAGICDATA)) != 0) {
    set_error(UNIT, __LINE__, "load_meta", Error::EC_INVALID_OPERATION,
              "invalid magic data of the file");
    return false;
  }
  libver_ = head[4];
  librev_ = head[5];
  fmtver_ = head[6];
  chksum_ = head[7];
  type_ = head[8];
  apow_ = head[9];
  fpow_ = head[10];
  opts_ = head[11];
  bnum_ = static_cast<int64_t>(read_fixnum(head + 16, 8));
  uint8_t flags = head[HEADOFF_FLAGS];
  flags_ = flags;
  flagopen_ = (flags & FLAG_OPEN) != 0;
  int64_t cnt = static_cast<int64_t>(read_fixnum(head + HEADOFF_COUNT, 8));
  int64_t lsiz = static_cast<int64_t>(read_fixnum(head + HEADOFF_COUNT + 8, 8));
  count_.set(cnt);
  lsiz_.set(lsiz);
  psiz_.set(lsiz);
  trcount_.set(cnt);
  trsize_.set(lsiz);
  std::memcpy(opq_, head + 48, OPAQUESIZ);
  return true;
}

// Checks every header value before any of them is used: the type, the powers, the bucket
// number (its array must lie inside the file), the count and the logical size.
bool HashDB::check_meta(int64_t fsiz) {
  bool ok = type_ != 0 && apow_ <= MAXAPOW && fpow_ <= MAXFPOW && bnum_ > 0 &&
            bnum_ <= fsiz / 4 && count_.get() >= 0;
  if (ok) ok = calc_meta() && roff_ <= fsiz && lsiz_.get() >= roff_;
  if (!ok) {
    set_error(UNIT, __LINE__, "open", Error::EC_BROKEN_FILE, "invalid meta data");
    report(UNIT, __LINE__, "open", Logger::LOGKIND_WARN,
           "type=0x%02X apow=%d fpow=%d bnum=%lld count=%lld lsiz=%lld fsiz=%lld",
           (unsigned)type_, (int)apow_, (int)fpow_, (long long)bnum_, (long long)count_.get(),
           (long long)lsiz_.get(), (long long)fsiz);
    return false;
  }
  return true;
}

bool HashDB::dump_auto_meta() {
  char buf[16];
  int64_t cnt = count_.get();
  int64_t lsiz = lsiz_.get();
  write_fixnum(buf, cnt, 8);
  write_fixnum(buf + 8, lsiz, 8);
  if (!file_.write_fast(HEADOFF_COUNT, buf, sizeof(buf))) {
    set_error(UNIT, __LINE__, "dump_auto_meta", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  trcount_.set(cnt);
  trsize_.set(lsiz);
  return true;
}

bool HashDB::set_flag(uint8_t flag, bool sign) {
  char fbuf;
  if (!file_.read(HEADOFF_FLAGS, &fbuf, 1)) {
    set_error(UNIT, __LINE__, "set_flag", Error::EC_SYSTEM_ERROR, file_.error());
    report(UNIT, __LINE__, "set_flag", Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
           (long long)psiz_.get(), (long long)HEADOFF_FLAGS, (long long)file_.size());
    return false;
  }
  uint8_t flags = static_cast<uint8_t>(fbuf);
  if (sign) {
    flags |= flag;
  } else {
    flags &= ~flag;
  }
  fbuf = static_cast<char>(flags);
  if (!file_.write(HEADOFF_FLAGS, &fbuf, 1)) {
    set_error(UNIT, __LINE__, "set_flag", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  flags_ = flags;
  return true;
}

// Marks the file open before the first change by a writer under the method lock as reader.
bool HashDB::set_open_flag() {
  std::lock_guard<Mutex> lock(flock_);
  if (flags_.load() & FLAG_OPEN) return true;
  return set_flag(FLAG_OPEN, true);
}

// Bucket entry i: one stored offset at the bucket-array offset + i * width.
int64_t HashDB::get_bucket(int64_t bidx) {
  char buf[8];
  int64_t off = boff_ + bidx * width_;
  if (!file_.read_fast(off, buf, width_)) {
    set_error(UNIT, __LINE__, "get_bucket", Error::EC_SYSTEM_ERROR, file_.error());
    report(UNIT, __LINE__, "get_bucket", Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
           (long long)psiz_.get(), (long long)off, (long long)file_.size());
    return -1;
  }
  return static_cast<int64_t>(read_fixnum(buf, width_) << apow_);
}

bool HashDB::set_bucket(int64_t bidx, int64_t off) {
  return set_chain(boff_ + bidx * width_, off);
}

// Writes one stored offset at a file position: a bucket entry, or a link of a record at x,
// whose left link lies at x + 2 and right link at x + 2 + width.
bool HashDB::set_chain(int64_t entoff, int64_t off) {
  char buf[8];
  write_fixnum(buf, static_cast<uint64_t>(off) >> apow_, width_);
  if (!file_.write_fast(entoff, buf, width_)) {
    set_error(UNIT, __LINE__, "set_chain", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

size_t HashDB::calc_record_size(size_t ksiz, size_t vsiz) {
  return 2 + width_ * (linear_ ? 1 : 2) + sizevarnum(ksiz) + sizevarnum(vsiz) + ksiz + vsiz;
}

int64_t HashDB::padding_size(int64_t rsiz) {
  int64_t diff = rsiz % align_;
  return diff > 0 ? align_ - diff : 0;
}

// Record, starting at a multiple of the alignment, its total size a multiple of it:
//   2        padding below 256: 0xCC and the padding size; else the padding size as a 16-bit
//            big-endian number (256 to 32767)
//   width    left link (the next record of the chain with OPT_LINEAR)
//   width    right link (absent with OPT_LINEAR)
//   1-5      key size, varnum
//   1-5      value size, varnum (of the stored, possibly compressed, value)
//   ksiz     key
//   vsiz     value
//   psiz     padding: 0xEE, then zeros (absent when the padding size is 0)
bool HashDB::write_record(Record* rec, bool over) {
  char stack[IOBUFSIZ];
  std::unique_ptr<char[]> heap;
  char* wbuf = stack;
  if (rec->rsiz > static_cast<int64_t>(IOBUFSIZ)) {
    heap.reset(new char[rec->rsiz]);
    wbuf = heap.get();
  }
  char* wp = wbuf;
  if (rec->psiz < 256) {
    *(wp++) = static_cast<char>(RECORD_MAGIC);
    *(wp++) = static_cast<char>(rec->psiz);
  } else {
    write_fixnum(wp, rec->psiz, 2);
    wp += 2;
  }
  write_fixnum(wp, static_cast<uint64_t>(rec->left) >> apow_, width_);
  wp += width_;
  if (!linear_) {
    write_fixnum(wp, static_cast<uint64_t>(rec->right) >> apow_, width_);
    wp += width_;
  }
  wp += writevarnum(wp, rec->ksiz);
  wp += writevarnum(wp, rec->vsiz);
  std::memcpy(wp, rec->kbuf, rec->ksiz);
  wp += rec->ksiz;
  std::memcpy(wp, rec->vbuf, rec->vsiz);
  wp += rec->vsiz;
  if (rec->psiz > 0) {
    std::memset(wp, 0, rec->psiz);
    *wp = static_cast<char>(PADDING_MAGIC);
    wp += rec->psiz;
  }
  const size_t wsiz = wp - wbuf;
  bool ok = over ? file_.write_fast(rec->off, wbuf, wsiz) : file_.write(rec->off, wbuf, wsiz);
  if (!ok) {
    set_error(UNIT, __LINE__, "write_record", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

// Reads the head of the region at rec->off (48 bytes, or the minimum record size near the
// physical end) and decodes it. The key and, when they were read, the value and the padding
// mark are checked; a record's end must lie inside the physical end before anything else is
// read or allocated.
bool HashDB::read_record(Record* rec, char* rbuf, bool inplace) {
  const int64_t off = rec->off;
  const int64_t psiz = psiz_.load();  // read by every search: a load, not a locked add
  if (off < roff_) {
    set_error(UNIT, __LINE__, "read_record", Error::EC_BROKEN_FILE, "invalid record offset");
    report(UNIT, __LINE__, "read_record", Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
           (long long)psiz, (long long)off, (long long)file_.size());
    return false;
  }
  int64_t rem = psiz - off;
  if (rem < rhsiz_) {
    set_error(UNIT, __LINE__, "read_record", Error::EC_BROKEN_FILE, "too short record region");
    report(UNIT, __LINE__, "read_record", Logger::LOGKIND_WARN,
           "psiz=%lld off=%lld rsiz=%lld fsiz=%lld", (long long)psiz, (long long)off,
           (long long)rem, (long long)file_.size());
    return false;
  }
  // The read-ahead: up to 48 bytes, or the minimum record size near the physical end. It is
  // taken in steps that never pass the region's own end (no region is smaller than the minimum
  // record size), so a reader does not touch the bytes of a neighbour that another writer owns.
  const size_t lim = rem > static_cast<int64_t>(RECBUFSIZ) ? RECBUFSIZ : rhsiz_;
  size_t rsiz = 0;
  // In place, the read-ahead is the mapped bytes themselves when they lie in the mapping.
  const char* view = inplace ? file_.view(off, lim) : nullptr;
  if (view) rsiz = lim;
  const char* const head = view ? view : rbuf;
  auto more = [&](size_t want) {
    want = std::min(want, lim);
    if (want <= rsiz) return true;
    if (!file_.read_fast(off + rsiz, rbuf + rsiz, want - rsiz)) {
      set_error(UNIT, __LINE__, "read_record", Error::EC_SYSTEM_ERROR, file_.error());
      report(UNIT, __LINE__, "read_record", Logger::LOGKIND_WARN,
             "psiz=%lld off=%lld rsiz=%lld fsiz=%lld", (long long)psiz, (long long)off,
             (long long)want, (long long)file_.size());
      return false;
    }
    rsiz = want;
    return true;
  };
  if (!more(rhsiz_)) return false;
  // A damaged mark of a region: code 5, the diagnostic line with the length concerned, and
  // the bytes read.
  auto broken_mark = [&](int32_t line, const char* message, int64_t len) {
    set_error(UNIT, line, "read_record", Error::EC_BROKEN_FILE, message);
    report(UNIT, line, "read_record", Logger::LOGKIND_WARN,
           "psiz=%lld off=%lld rsiz=%lld fsiz=%lld", (long long)psiz, (long long)off,
           (long long)len, (long long)file_.size());
    report_binary(UNIT, line, "read_record", Logger::LOGKIND_WARN, "rbuf", head, rsiz);
    return false;
  };
  const unsigned char* up = reinterpret_cast<const unsigned char*>(head);
  const char* rp = head;
  if (up[0] == RECORD_MAGIC) {
    rec->psiz = up[1];
  } else if (up[0] == 0) {
    return broken_mark(__LINE__, "nullified region", rsiz);
  } else if (up[0] == FREE_BLOCK_MAGIC && up[1] == FREE_BLOCK_MAGIC) {
    // Free block: 0xDD 0xDD, the size divided by the alignment, 0xEE 0xEE, then anything.
    uint64_t fsiz = read_fixnum(rp + 2, width_) << apow_;
    if (up[2 + width_] != PADDING_MAGIC || up[3 + width_] != PADDING_MAGIC) {
      return broken_mark(__LINE__, "invalid magic data of a free block", rsiz);
    }
    if (fsiz < static_cast<uint64_t>(rhsiz_) || fsiz > static_cast<uint64_t>(rem)) {
      return broken_mark(__LINE__, "invalid size of a free block", fsiz);
    }
    rec->rsiz = static_cast<int64_t>(fsiz);
    rec->psiz = FREEPSIZ;
    rec->ksiz = 0;
    rec->vsiz = 0;
    rec->left = 0;
    rec->right = 0;
    rec->kbuf = nullptr;
    rec->vbuf = nullptr;
    rec->boff = 0;
    rec->bbuf.reset();
    return true;
  } else if (up[0] >= 0x80) {
    return broken_mark(__LINE__, "invalid magic data of a free block", rsiz);
  } else {
    rec->psiz = static_cast<int64_t>(read_fixnum(rp, 2));
  }
  // The padding-size bytes as a host-order number, the 0xCC mark counted as 0.
  const unsigned char sbuf[2] = {up[0] == RECORD_MAGIC ? static_cast<unsigned char>(0) : up[0],
                                 up[1]};
  uint16_t snum;
  std::memcpy(&snum, sbuf, sizeof(snum));
  // A damaged record head: code 5, the diagnostic line with the padding-size bytes, and the
  // bytes read.
  auto broken_head = [&](int32_t line, const char* message) {
    set_error(UNIT, line, "read_record", Error::EC_BROKEN_FILE, message);
    report(UNIT, line, "read_record", Logger::LOGKIND_WARN,
           "psiz=%lld off=%lld rsiz=%lld fsiz=%lld snum=%04X", (long long)psiz, (long long)off,
           (long long)rsiz, (long long)file_.size(), (unsigned)snum);
    report_binary(UNIT, line, "read_record", Logger::LOGKIND_WARN, "rbuf", head, rsiz);
    return false;
  };
  rp += 2;
  if (inplace) {
    // A walk goes from region to region and follows no link: the links are not decoded.
    rec->left = 0;
    rec->right = 0;
    rp += linear_ ? width_ : 2 * width_;
  } else {
    rec->left = static_cast<int64_t>(read_fixnum(rp, width_) << apow_);
    rp += width_;
    if (linear_) {
      rec->right = 0;
    } else {
      rec->right = static_cast<int64_t>(read_fixnum(rp, width_) << apow_);
      rp += width_;
    }
  }
  // Sizes of more than one byte belong to a record longer than the read-ahead: when they do
  // not end within the first step, the rest of the read-ahead is read.
  const size_t lhsiz = rp - head;
  uint64_t knum = 0, vnum = 0;
  size_t kstep = parsevarnum(rp, rsiz - lhsiz, &knum);
  size_t vstep = kstep > 0 ? parsevarnum(rp + kstep, rsiz - lhsiz - kstep, &vnum) : 0;
  if (vstep < 1 && rsiz < lim) {
    if (!more(RECBUFSIZ)) return false;
    kstep = parsevarnum(rp, rsiz - lhsiz, &knum);
    vstep = kstep > 0 ? parsevarnum(rp + kstep, rsiz - lhsiz - kstep, &vnum) : 0;
  }
  if (kstep < 1) return broken_head(__LINE__, "invalid key length");
  if (vstep < 1) return broken_head(__LINE__, "invalid value length");
  rec->ksiz = knum;
  rec->vsiz = vnum;
  rp += kstep + vstep;
  const int64_t hsiz = rp - head;
  // Each length alone is bounded by the room left, so their sum cannot overflow.
  const uint64_t room = static_cast<uint64_t>(rem - hsiz);
  if (rec->ksiz > room || rec->vsiz > room ||
      rec->ksiz + rec->vsiz + static_cast<uint64_t>(rec->psiz) > room) {
    return broken_head(__LINE__, "invalid length of a record");
  }
  rec->rsiz = hsiz + static_cast<int64_t>(rec->ksiz + rec->vsiz) + rec->psiz;
  if (!more(rec->rsiz)) return false;
  size_t left = rsiz - hsiz;
  rec->boff = off + hsiz;
  rec->bbuf.reset();
  rec->kbuf = nullptr;
  rec->vbuf = nullptr;
  if (left < rec->ksiz) {
    const size_t bsiz = rec->ksiz + rec->vsiz + (rec->psiz > 0 ? 1 : 0);
    const char* bview = inplace ? file_.view(rec->boff, bsiz) : nullptr;
    if (!bview) return read_record_body(rec);
    rp = bview;
    left = bsiz;
  }
  rec->kbuf = rp;
  rp += rec->ksiz;
  left -= rec->ksiz;
  if (left >= rec->vsiz) {
    rec->vbuf = rp;
    left -= rec->vsiz;
    if (rec->psiz > 0 && left > 0 && static_cast<unsigned char>(rp[rec->vsiz]) != PADDING_MAGIC) {
      return broken_head(__LINE__, "invalid magic data of a record");
    }
  }
  return true;
}

bool HashDB::read_record_body(Record* rec) {
  size_t bsiz = rec->ksiz + rec->vsiz;
  if (rec->psiz > 0) bsiz++;
  std::unique_ptr<char[]> bbuf(new char[bsiz]);
  if (!file_.read_fast(rec->boff, bbuf.get(), bsiz)) {
    set_error(UNIT, __LINE__, "read_record_body", Error::EC_SYSTEM_ERROR, file_.error());
    report(UNIT, __LINE__, "read_record_body", Logger::LOGKIND_WARN,
           "psiz=%lld off=%lld rsiz=%lld fsiz=%lld", (long long)psiz_.get(),
           (long long)rec->boff, (long long)bsiz, (long long)file_.size());
    return false;
  }
  if (rec->psiz > 0 && static_cast<unsigned char>(bbuf[bsiz - 1]) != PADDING_MAGIC) {
    set_error(UNIT, __LINE__, "read_record_body", Error::EC_BROKEN_FILE,
              "invalid magic data of a record");
    report_binary(UNIT, __LINE__, "read_record_body", Logger::LOGKIND_WARN, "bbuf", bbuf.get(),
                  bsiz);
    return false;
  }
  rec->kbuf = bbuf.get();
  rec->vbuf = bbuf.get() + rec->ksiz;
  rec->bbuf = std::move(bbuf);
  return true;
}

// Free block: 0xDD 0xDD, the size of the whole region divided by the alignment (width bytes),
// 0xEE 0xEE; the rest of the region is left as it was.
bool HashDB::write_free_block(int64_t off, int64_t rsiz, char* rbuf) {
  char* wp = rbuf;
  *(wp++) = static_cast<char>(FREE_BLOCK_MAGIC);
  *(wp++) = static_cast<char>(FREE_BLOCK_MAGIC);
  write_fixnum(wp, static_cast<uint64_t>(rsiz) >> apow_, width_);
  wp += width_;
  *(wp++) = static_cast<char>(PADDING_MAGIC);
  *(wp++) = static_cast<char>(PADDING_MAGIC);
  if (!file_.write_fast(off, rbuf, wp - rbuf)) {
    set_error(UNIT, __LINE__, "write_free_block", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

// Cuts the excess padding of a record placed into a larger region: a padding above 32767 or
// above half the record loses its aligned part, which becomes a free block behind the record.
bool HashDB::adjust_record(Record* rec) {
  if (rec->psiz <= INT16MAX && rec->psiz <= rec->rsiz / 2) return true;
  int64_t cut = rec->psiz - rec->psiz % align_;
  if (cut < rhsiz_) return true;
  char fbuf[RECBUFSIZ];
  rec->rsiz -= cut;
  rec->psiz -= cut;
  int64_t foff = rec->off + rec->rsiz;
  if (!write_free_block(foff, cut, fbuf)) return false;
  insert_free_block(foff, cut);
  return true;
}

// Saved free-block pool, 64 to the bucket array: pairs of varnums (offset step, size), both
// divided by the alignment, in ascending offset order, the first step being the first block's
// offset and every later one the distance from the previous block; closed by two zero bytes.
bool HashDB::dump_free_blocks() {
  if (fbpnum_ < 1) return true;
  std::vector<FreeBlock> blocks;
  {
    std::lock_guard<Mutex> lock(flock_);
    blocks.assign(fbp_.begin(), fbp_.end());
  }
  std::sort(blocks.begin(), blocks.end(), FreeBlockComparator());
  const size_t rsiz = boff_ - FBPOFF;
  const size_t lim = 6 * fbpnum_;
  std::vector<char> rbuf(rsiz, 0);
  char* wp = rbuf.data();
  int64_t prev = 0;
  for (const FreeBlock& fb : blocks) {
    size_t used = wp - rbuf.data();
    if (used >= lim) break;
    char pair[20];
    size_t step = writevarnum(pair, static_cast<uint64_t>(fb.off - prev) >> apow_);
    step += writevarnum(pair + step, fb.rsiz >> apow_);
    if (used + step + 2 > rsiz) break;
    std::memcpy(wp, pair, step);
    wp += step;
    prev = fb.off;
  }
  *(wp++) = 0;
  *(wp++) = 0;
  if (!file_.write(FBPOFF, rbuf.data(), wp - rbuf.data())) {
    set_error(UNIT, __LINE__, "dump_free_blocks", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

bool HashDB::dump_empty_free_blocks() {
  if (fbpnum_ < 1) return true;
  char rbuf[2] = {0, 0};
  if (!file_.write(FBPOFF, rbuf, sizeof(rbuf))) {
    set_error(UNIT, __LINE__, "dump_empty_free_blocks", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

// Reads the saved list into *fbp. Blocks that do not lie wholly inside the record section, that
// are smaller than a record, that overlap the block before them or whose free-block mark the
// file does not hold are dropped: the list is only a hint.
bool HashDB::load_free_blocks(FBP* fbp) {
  if (fbpnum_ < 1) return true;
  const size_t rsiz = boff_ - FBPOFF;
  std::vector<char> rbuf(rsiz);
  if (!file_.read(FBPOFF, rbuf.data(), rsiz)) {
    set_error(UNIT, __LINE__, "load_free_blocks", Error::EC_SYSTEM_ERROR, file_.error());
    report(UNIT, __LINE__, "load_free_blocks", Logger::LOGKIND_WARN,
           "psiz=%lld off=%lld fsiz=%lld", (long long)psiz_.get(), (long long)FBPOFF,
           (long long)file_.size());
    return false;
  }
  const char* rp = rbuf.data();
  size_t left = rsiz;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  while (left >= 2 && static_cast<int64_t>(pairs.size()) < fbpnum_ && *rp != 0) {
    uint64_t ostep, fsiz;
    size_t step = parsevarnum(rp, left, &ostep);
    if (step < 1 || ostep == 0) {
      set_error(UNIT, __LINE__, "load_free_blocks", Error::EC_BROKEN_FILE,
                "invalid free block offset");
      report(UNIT, __LINE__, "load_free_blocks", Logger::LOGKIND_WARN,
             "psiz=%lld off=%lld fsiz=%lld", (long long)psiz_.get(), (long long)ostep,
             (long long)file_.size());
      return false;
    }
    rp += step;
    left -= step;
    step = parsevarnum(rp, left, &fsiz);
    if (step < 1 || fsiz == 0) {
      set_error(UNIT, __LINE__, "load_free_blocks", Error::EC_BROKEN_FILE,
                "invalid free block size");
      report(UNIT, __LINE__, "load_free_blocks", Logger::LOGKIND_WARN,
             "psiz=%lld off=%lld rsiz=%lld fsiz=%lld", (long long)psiz_.get(),
             (long long)(rp - rbuf.data()), (long long)fsiz, (long long)file_.size());
      return false;
    }
    rp += step;
    left -= step;
    pairs.emplace_back(ostep, fsiz);
  }
  // Offsets are summed back in units of the alignment; a sum past the logical size ends the
  // usable part of the list.
  // A block is kept only when it lies behind the previous kept one and the file holds its
  // free-block mark with the same size: a damaged or hostile list must not hand out bytes that
  // a record still uses.
  const uint64_t lim = static_cast<uint64_t>(lsiz_.get()) >> apow_;
  uint64_t uoff = 0;
  int64_t end = roff_;
  std::vector<FreeBlock> blocks;
  for (const auto& pair : pairs) {
    if (pair.first > lim - std::min(uoff, lim)) break;
    uoff += pair.first;
    if (pair.second > lim) continue;
    int64_t off = static_cast<int64_t>(uoff << apow_);
    int64_t fsiz = static_cast<int64_t>(pair.second << apow_);
    if (off < end || fsiz < rhsiz_ || off + fsiz > lsiz_.get()) continue;
    bool marked;
    if (!check_free_block(off, fsiz, &marked)) return false;
    if (!marked) continue;
    blocks.push_back(FreeBlock{off, static_cast<uint64_t>(fsiz)});
    end = off + fsiz;
  }
  fbp->insert(blocks.begin(), blocks.end());
  return true;
}

// Tells in *marked whether the file holds the mark of a free block of rsiz bytes at off.
bool HashDB::check_free_block(int64_t off, int64_t rsiz, bool* marked) {
  char rbuf[RECBUFSIZ];
  const size_t msiz = width_ + 4;
  if (!file_.read_fast(off, rbuf, msiz)) {
    set_error(UNIT, __LINE__, "load_free_blocks", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  const unsigned char* up = reinterpret_cast<const unsigned char*>(rbuf);
  *marked = up[0] == FREE_BLOCK_MAGIC && up[1] == FREE_BLOCK_MAGIC &&
            up[2 + width_] == PADDING_MAGIC && up[3 + width_] == PADDING_MAGIC &&
            read_fixnum(rbuf + 2, width_) == static_cast<uint64_t>(rsiz) >> apow_;
  return true;
}

// ---- Record access ----------------------------------------------------------------------------
//
// A key's hash h chooses its bucket (h mod bnum) and record slot (bucket mod RLOCKSLOT); its
// pivot is h folded to 32 bits with the halves swapped. Inside a bucket:
//   (1) nodes compare by pivot, then key size, then key bytes;
//   (2) a node's left subtree holds the greater keys, its right subtree the smaller ones (with
//       OPT_LINEAR the bucket is a chain through the left links);
//   (3) a record hangs from exactly one bucket, so its slot guards every link that leads to it.

namespace {

uint32_t fold_pivot(uint64_t hash) {
  uint32_t x = static_cast<uint32_t>(hash) ^ static_cast<uint32_t>(hash >> 32);
  return (x << 16) | (x >> 16);
}

}  // namespace

void HashDB::hash_key(const char* kbuf, size_t ksiz, int64_t* bidxp, uint32_t* pivp) {
  uint64_t hash = hashmurmur(kbuf, ksiz);
  *bidxp = static_cast<int64_t>(hash % static_cast<uint64_t>(bnum_));
  *pivp = fold_pivot(hash);
}

// Positive when the sought key is greater than the node's (the search goes left), negative
// when smaller, 0 when equal. In a chain every difference counts as greater.
int HashDB::compare_node(const char* kbuf, size_t ksiz, uint32_t pivot, const Record& rec) {
  if (linear_) {
    return ksiz == rec.ksiz && std::memcmp(kbuf, rec.kbuf, ksiz) == 0 ? 0 : 1;
  }
  uint32_t tpivot = fold_pivot(hashmurmur(rec.kbuf, rec.ksiz));
  if (pivot != tpivot) return pivot > tpivot ? 1 : -1;
  if (ksiz != rec.ksiz) return ksiz > rec.ksiz ? 1 : -1;
  int cmp = std::memcmp(kbuf, rec.kbuf, ksiz);
  return cmp > 0 ? 1 : cmp < 0 ? -1 : 0;
}

// Bounds a walk over links: no walk over distinct nodes takes more steps than the record
// section holds regions, so a longer one follows a cycle of a damaged file. *hops counts down
// from that bound, taken at the first step.
bool HashDB::check_hops(int64_t* hops, const char* func) {
  if (*hops == 0) *hops = (psiz_.load() - roff_) / rhsiz_ + 2;
  if (--*hops > 0) return true;
  set_error(UNIT, __LINE__, func, Error::EC_BROKEN_FILE, "cycle in the chain");
  report(UNIT, __LINE__, func, Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
         (long long)psiz_.get(), (long long)roff_, (long long)file_.size());
  return false;
}

// Searches a bucket tree from its root top. Returns 1 with the node in *rec when found, 0 when
// absent, -1 on failure. *entoffp gets the position of the link that leads (or would lead) to
// the key, 0 for the bucket entry; *dptp the direction of the path.
int HashDB::search_tree(const char* kbuf, size_t ksiz, uint32_t pivot, int64_t top, Record* rec,
                        char* rbuf, int64_t* entoffp, Depth* dptp, const char* func) {
  int64_t off = top;
  int64_t entoff = 0;
  int64_t hops = 0;
  Depth dpt = DEPTHNONE;
  while (off > 0) {
    if (!check_hops(&hops, func)) return -1;
    rec->off = off;
    if (!read_record(rec, rbuf)) return -1;
    if (rec->psiz == FREEPSIZ) {
      set_error(UNIT, __LINE__, func, Error::EC_BROKEN_FILE, "free block in the chain");
      report(UNIT, __LINE__, func, Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
             (long long)psiz_.get(), (long long)off, (long long)file_.size());
      return -1;
    }
    int cmp = compare_node(kbuf, ksiz, pivot, *rec);
    if (cmp > 0) {
      entoff = off + 2;
      off = rec->left;
      dpt = (dpt == DEPTHNONE || dpt == DEPTHLEFT) ? DEPTHLEFT : DEPTHMIXED;
    } else if (cmp < 0) {
      entoff = off + 2 + width_;
      off = rec->right;
      dpt = (dpt == DEPTHNONE || dpt == DEPTHRIGHT) ? DEPTHRIGHT : DEPTHMIXED;
    } else {
      *entoffp = entoff;
      *dptp = dpt;
      return 1;
    }
  }
  *entoffp = entoff;
  *dptp = dpt;
  return 0;
}

bool HashDB::accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable) {
  {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open(this, omode_, UNIT, __LINE__, "accept")) return false;
    if (writable) {
      if (!check_permission(this, writer_, UNIT, __LINE__, "accept")) return false;
      if (!(flags_.load() & FLAG_OPEN) && !autotran_ && !tran_ && !set_open_flag()) return false;
    }
    int64_t bidx;
    uint32_t pivot;
    hash_key(kbuf, ksiz, &bidx, &pivot);
    ReadOnlyVisitor rovisitor(visitor);
    ScopedSlot<SlottedRWLock> slot(&rlock_, bidx % RLOCKSLOT, writable);
    if (!accept_impl(kbuf, ksiz, writable ? visitor : &rovisitor, bidx, pivot, false)) {
      return false;
    }
  }
  return defrag_after_accept();
}

bool HashDB::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor, bool writable) {
  bool ok = true;
  {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
    if (writable) {
      if (!check_permission(this, writer_, UNIT, __LINE__, "accept_bulk")) return false;
      if (!(flags_.load() & FLAG_OPEN) && !autotran_ && !tran_ && !set_open_flag()) return false;
    }
    visitor->visit_before();
    if (keys.empty()) {
      visitor->visit_after();
      return true;
    }
    std::vector<int64_t> bidxs(keys.size());
    std::vector<uint32_t> pivots(keys.size());
    std::vector<size_t> lidxs(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
      hash_key(keys[i].data(), keys[i].size(), &bidxs[i], &pivots[i]);
      lidxs[i] = bidxs[i] % RLOCKSLOT;
    }
    ReadOnlyVisitor rovisitor(visitor);
    {
      ScopedSlotSet slots(&rlock_, lidxs, writable);
      for (size_t i = 0; i < keys.size() && ok; i++) {
        ok = accept_impl(keys[i].data(), keys[i].size(), writable ? visitor : &rovisitor, bidxs[i],
                         pivots[i], false);
      }
    }
    visitor->visit_after();
  }
  return ok && defrag_after_accept();
}

// The record path of one key whose slot the caller holds.
bool HashDB::accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor, int64_t bidx,
                         uint32_t pivot, bool isiter) {
  int64_t top = get_bucket(bidx);
  if (top < 0) return false;
  char rbuf[RECBUFSIZ];
  Record rec;
  int64_t entoff;
  Depth dpt;
  int hit = search_tree(kbuf, ksiz, pivot, top, &rec, rbuf, &entoff, &dpt, "accept_impl");
  if (hit < 0) return false;
  if (hit > 0) return accept_found(&rec, visitor, bidx, entoff, isiter);
  size_t vsiz;
  const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
  if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) return true;
  std::unique_ptr<char[]> zbuf;
  if (comp_ && !isiter) {
    size_t zsiz;
    zbuf.reset(comp_->compress(vbuf, vsiz, &zsiz));
    if (!zbuf) {
      set_error(UNIT, __LINE__, "accept_impl", Error::EC_SYSTEM_ERROR, "data compression failed");
      return false;
    }
    vbuf = zbuf.get();
    vsiz = zsiz;
  }
  bool atran;
  if (!begin_change(&atran)) return false;
  Record nrec;
  nrec.ksiz = ksiz;
  nrec.vsiz = vsiz;
  nrec.kbuf = kbuf;
  nrec.vbuf = vbuf;
  int64_t usiz = calc_record_size(ksiz, vsiz);
  nrec.psiz = padding_size(usiz);
  nrec.rsiz = usiz + nrec.psiz;
  // A key greater than every node of a left-only path is greater than the whole tree, so it
  // becomes the root with the old tree on its smaller side; the same the other way round.
  if (dpt == DEPTHLEFT) {
    nrec.left = linear_ ? top : 0;
    nrec.right = linear_ ? 0 : top;
  } else if (dpt == DEPTHRIGHT) {
    nrec.left = top;
    nrec.right = 0;
  }
  bool ok = place_record(&nrec, isiter);
  if (ok) ok = dpt == DEPTHMIXED ? set_chain(entoff, nrec.off) : set_bucket(bidx, nrec.off);
  if (ok) count_.add(1);
  return end_change(atran, ok);
}

// A found record: the visitor sees its plain value; a removal unlinks it and frees its
// region; a new value is written in place when it fits, else the record moves and its old
// region is freed once the link points to the new place.
bool HashDB::accept_found(Record* rec, Visitor* visitor, int64_t bidx, int64_t entoff,
                          bool isiter) {
  if (!rec->vbuf && !read_record_body(rec)) return false;
  const char* vbuf = rec->vbuf;
  size_t vsiz = rec->vsiz;
  std::unique_ptr<char[]> zbuf;
  if (!isiter && !decompress_value(rec, &zbuf, &vbuf, &vsiz, "accept_impl")) return false;
  size_t nvsiz = 0;
  const char* nvbuf = visitor->visit_full(rec->kbuf, rec->ksiz, vbuf, vsiz, &nvsiz);
  if (nvbuf == Visitor::NOP) return true;
  if (nvbuf == Visitor::REMOVE) {
    bool atran;
    if (!begin_change(&atran)) return false;
    bool ok = cut_chain(rec, bidx, entoff) && free_region(rec->off, rec->rsiz);
    if (ok) count_.add(-1);
    return end_change(atran, ok);
  }
  std::unique_ptr<char[]> nzbuf;
  if (comp_ && !isiter) {
    size_t zsiz;
    nzbuf.reset(comp_->compress(nvbuf, nvsiz, &zsiz));
    if (!nzbuf) {
      set_error(UNIT, __LINE__, "accept_impl", Error::EC_SYSTEM_ERROR, "data compression failed");
      return false;
    }
    nvbuf = nzbuf.get();
    nvsiz = zsiz;
  }
  bool atran;
  if (!begin_change(&atran)) return false;
  bool ok;
  int64_t usiz = calc_record_size(rec->ksiz, nvsiz);
  if (usiz <= rec->rsiz) {
    ok = rewrite_in_place(rec, nvbuf, nvsiz);
  } else {
    Record nrec;
    nrec.ksiz = rec->ksiz;
    nrec.kbuf = rec->kbuf;
    nrec.vsiz = nvsiz;
    nrec.vbuf = nvbuf;
    nrec.left = rec->left;
    nrec.right = rec->right;
    nrec.psiz = padding_size(usiz);
    nrec.rsiz = usiz + nrec.psiz;
    ok = place_record(&nrec, isiter) &&
         (entoff > 0 ? set_chain(entoff, nrec.off) : set_bucket(bidx, nrec.off)) &&
         free_region(rec->off, rec->rsiz);
  }
  return end_change(atran, ok);
}

// Gives a new record its place: the best-fitting pooled block, or the end of the file (always
// the end for a walk, so that the walk does not meet the record again).
bool HashDB::place_record(Record* rec, bool isiter) {
  FreeBlock fb;
  if (!isiter && fetch_free_block(rec->rsiz, &fb)) {
    int64_t usiz = rec->rsiz - rec->psiz;
    rec->off = fb.off;
    rec->rsiz = static_cast<int64_t>(fb.rsiz);
    rec->psiz = rec->rsiz - usiz;
    return adjust_record(rec) && write_record(rec, true);
  }
  // The end is reserved by a compare-and-swap that refuses to pass the largest offset a link
  // can hold: a record beyond it could not be linked.
  const uint64_t lim = (1ULL << (8 * width_)) << apow_;
  int64_t off = lsiz_.get();
  while (true) {
    if (static_cast<uint64_t>(off) + static_cast<uint64_t>(rec->rsiz) > lim) {
      set_error(UNIT, __LINE__, "place_record", Error::EC_LOGICAL_INCONSISTENCY,
                "the file reached its size limit");
      report(UNIT, __LINE__, "place_record", Logger::LOGKIND_WARN, "lsiz=%lld rsiz=%lld lim=%llu",
             (long long)off, (long long)rec->rsiz, (unsigned long long)lim);
      return false;
    }
    if (lsiz_.cas(off, off + rec->rsiz)) break;
    off = lsiz_.get();
  }
  rec->off = off;
  if (!write_record(rec, false)) return false;
  psiz_.secure_least(rec->off + rec->rsiz);
  return true;
}

// Writes a new stored value over a record that it fits; the links are kept.
bool HashDB::rewrite_in_place(Record* rec, const char* vbuf, size_t vsiz) {
  int64_t usiz = calc_record_size(rec->ksiz, vsiz);
  rec->vbuf = vbuf;
  rec->vsiz = vsiz;
  rec->psiz = rec->rsiz - usiz;
  return adjust_record(rec) && write_record(rec, true);
}

// Unlinks a record with children L and R: with both, the rightmost node of L's subtree (the
// least of the greater keys) takes its place; with one, that child does.
bool HashDB::cut_chain(Record* rec, int64_t bidx, int64_t entoff) {
  char rbuf[RECBUFSIZ];
  int64_t child;
  if (rec->left > 0 && rec->right > 0) {
    Record node;
    node.off = rec->left;
    if (!read_record(&node, rbuf)) return false;
    if (node.psiz == FREEPSIZ) {
      set_error(UNIT, __LINE__, "cut_chain", Error::EC_BROKEN_FILE, "free block in the chain");
      report(UNIT, __LINE__, "cut_chain", Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
             (long long)psiz_.get(), (long long)node.off, (long long)file_.size());
      report_binary(UNIT, __LINE__, "cut_chain", Logger::LOGKIND_WARN, "rbuf", rbuf, RECBUFSIZ);
      return false;
    }
    if (node.right == 0) {
      child = node.off;
      if (!set_chain(node.off + 2 + width_, rec->right)) return false;
    } else {
      int64_t poff = node.off;
      int64_t hops = 0;
      node.off = node.right;
      while (true) {
        if (!check_hops(&hops, "cut_chain")) return false;
        if (!read_record(&node, rbuf)) return false;
        if (node.psiz == FREEPSIZ) {
          set_error(UNIT, __LINE__, "cut_chain", Error::EC_BROKEN_FILE, "free block in the chain");
          report(UNIT, __LINE__, "cut_chain", Logger::LOGKIND_WARN,
                 "psiz=%lld off=%lld fsiz=%lld", (long long)psiz_.get(), (long long)node.off,
                 (long long)file_.size());
          report_binary(UNIT, __LINE__, "cut_chain", Logger::LOGKIND_WARN, "rbuf", rbuf,
                        RECBUFSIZ);
          return false;
        }
        if (node.right == 0) break;
        poff = node.off;
        node.off = node.right;
      }
      if (!set_chain(poff + 2 + width_, node.left) || !set_chain(node.off + 2, rec->left) ||
          !set_chain(node.off + 2 + width_, rec->right)) {
        return false;
      }
      child = node.off;
    }
  } else if (rec->left > 0) {
    child = rec->left;
  } else {
    child = rec->right;
  }
  return entoff > 0 ? set_chain(entoff, child) : set_bucket(bidx, child);
}

// Marks a region free and offers it to the pool; it counts as a fragment.
bool HashDB::free_region(int64_t off, int64_t rsiz) {
  char rbuf[RECBUFSIZ];
  if (!write_free_block(off, rsiz, rbuf)) return false;
  insert_free_block(off, rsiz);
  frgcnt_.add(1);
  return true;
}

void HashDB::insert_free_block(int64_t off, uint64_t rsiz) {
  std::lock_guard<Mutex> lock(flock_);
  escape_cursors(off, off + rsiz);
  if (fbpnum_ < 1) return;
  if (static_cast<int64_t>(fbp_.size()) >= fbpnum_) {
    FBP::iterator it = fbp_.begin();
    if (it->rsiz >= rsiz) return;
    fbp_.erase(it);
  }
  fbp_.insert(FreeBlock{off, rsiz});
}

// Best fit: the smallest pooled block of at least rsiz bytes, among equal sizes the highest
// offset.
bool HashDB::fetch_free_block(uint64_t rsiz, FreeBlock* res) {
  if (fbpnum_ < 1) return false;
  std::lock_guard<Mutex> lock(flock_);
  FBP::iterator it = fbp_.lower_bound(FreeBlock{INT64MAX, rsiz});
  if (it == fbp_.end()) return false;
  *res = *it;
  fbp_.erase(it);
  escape_cursors(res->off, res->off + res->rsiz);
  return true;
}

void HashDB::trim_free_blocks(int64_t begin, int64_t end) {
  std::lock_guard<Mutex> lock(flock_);
  for (FBP::iterator it = fbp_.begin(); it != fbp_.end();) {
    if (it->off >= begin && it->off < end) {
      it = fbp_.erase(it);
    } else {
      ++it;
    }
  }
}

// Opens the auto transaction of one change when the mode asks for it.
bool HashDB::begin_change(bool* atran) {
  *atran = false;
  if (autotran_ && !tran_) {
    if (!begin_auto_transaction()) return false;
    *atran = true;
  }
  return true;
}

// Ends one change: commits or aborts its auto transaction, or writes the header and syncs
// with auto-synchronization.
bool HashDB::end_change(bool atran, bool ok) {
  if (atran) {
    if (ok) return commit_auto_transaction();
    abort_auto_transaction();
    return false;
  }
  if (ok && autosync_) return synchronize_meta();
  return ok;
}

// The automatic defragmentation after a record visit: only when the writer lock is free at
// once, for twice the fragments counted (at most DFRGMAX of them).
bool HashDB::defrag_after_accept() {
  if (dfunit_ < 1 || frgcnt_.get() < dfunit_) return true;
  ScopedTryWriter lock(&mlock_);
  if (!lock.held() || omode_ == 0 || frgcnt_.get() < dfunit_) return true;
  int64_t unit = std::min(frgcnt_.get(), DFRGMAX);
  bool ok = defrag_impl(unit * 2);
  frgcnt_.add(-unit);
  return ok;
}

bool HashDB::decompress_value(Record* rec, std::unique_ptr<char[]>* zbuf, const char** vbufp,
                              size_t* vsizp, const char* func) {
  *vbufp = rec->vbuf;
  *vsizp = rec->vsiz;
  if (!comp_) return true;
  size_t zsiz;
  zbuf->reset(comp_->decompress(rec->vbuf, rec->vsiz, &zsiz));
  if (!*zbuf) {
    set_error(UNIT, __LINE__, func, Error::EC_SYSTEM_ERROR, "data decompression failed");
    return false;
  }
  *vbufp = zbuf->get();
  *vsizp = zsiz;
  return true;
}

// ---- Walks ------------------------------------------------------------------------------------
//
// A walk in offset order steps from region to region by their sizes; a parallel scan starts
// its workers at bucket roots. On a sound file every root is the start of a region on the
// way. A damaged region whose size leads a walk past a root would hide the records behind it
// from one walk while a worker started at that root delivers them, so every walk checks the
// roots of its range (those a scan splits at, collected from the first buckets) and fails
// with code 5 when it passes one. Changes made during iterate only split regions or free them
// in place, so these offsets stay region starts.

namespace {

// The sorted root offsets a walk must meet as region starts, consumed in offset order.
class RootGate {
 public:
  RootGate(std::vector<int64_t>::const_iterator it, std::vector<int64_t>::const_iterator end)
      : it_(it), end_(it < end ? end : it) {}
  // Called with the start of every region and with the offset where the walk ends: false
  // when a root lies before off, inside a region passed already; next() is that root.
  bool meet(int64_t off) {
    while (it_ != end_ && *it_ == off) ++it_;
    return it_ == end_ || *it_ > off;
  }
  int64_t next() const { return *it_; }

 private:
  std::vector<int64_t>::const_iterator it_;
  std::vector<int64_t>::const_iterator end_;
};

}  // namespace

bool HashDB::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "iterate")) return false;
  if (writable) {
    if (!check_permission(this, writer_, UNIT, __LINE__, "iterate")) return false;
    if (!(flags_.load() & FLAG_OPEN) && !autotran_ && !tran_ && !set_open_flag()) return false;
  }
  ReadOnlyVisitor rovisitor(visitor);
  visitor->visit_before();
  // A read-only walk changes nothing, so its visitor reads each record in place.
  bool ok = writable ? iterate_impl(visitor, checker, false)
                     : iterate_impl(&rovisitor, checker, true);
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return ok;
}

// Walks the regions up to the logical size taken at the start; the writer lock excludes every
// other operation, so no slot is taken. It meets every root that any parallel scan may split
// at.
bool HashDB::iterate_impl(Visitor* visitor, ProgressChecker* checker, bool inplace) {
  const int64_t allcnt = count_.get();
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "beginning", 0,
                      allcnt)) {
    return false;
  }
  const int64_t end = lsiz_.get();
  std::vector<int64_t> roots;
  if (!collect_roots((INT8MAX + 1) * INT8MAX, &roots)) return false;
  RootGate gate(std::lower_bound(roots.cbegin(), roots.cend(), roff_),
                std::lower_bound(roots.cbegin(), roots.cend(), end));
  int64_t off = roff_;
  int64_t prev = roff_;  // the start of the last region read
  int64_t curcnt = 0;
  char rbuf[RECBUFSIZ];
  while (off < end) {
    if (!gate.meet(off)) {
      set_hidden_root(prev, off - prev, gate.next());
      return false;
    }
    prev = off;
    Record rec;
    rec.off = off;
    if (!read_record(&rec, rbuf, inplace)) return false;
    if (rec.psiz == FREEPSIZ) {
      off += rec.rsiz;
      continue;
    }
    if (!rec.vbuf && !read_record_body(&rec)) return false;
    const char* vbuf;
    size_t vsiz;
    std::unique_ptr<char[]> zbuf;
    if (!decompress_value(&rec, &zbuf, &vbuf, &vsiz, "iterate")) return false;
    size_t nvsiz = 0;
    const char* nvbuf = visitor->visit_full(rec.kbuf, rec.ksiz, vbuf, vsiz, &nvsiz);
    if (nvbuf == Visitor::REMOVE) {
      int64_t bidx;
      uint32_t pivot;
      hash_key(rec.kbuf, rec.ksiz, &bidx, &pivot);
      FixedVisitor repeater(Visitor::REMOVE, 0);
      if (!accept_impl(rec.kbuf, rec.ksiz, &repeater, bidx, pivot, true)) return false;
    } else if (nvbuf != Visitor::NOP) {
      std::unique_ptr<char[]> nzbuf;
      if (comp_) {
        size_t zsiz;
        nzbuf.reset(comp_->compress(nvbuf, nvsiz, &zsiz));
        if (!nzbuf) {
          set_error(UNIT, __LINE__, "iterate", Error::EC_SYSTEM_ERROR, "data compression failed");
          return false;
        }
        nvbuf = nzbuf.get();
        nvsiz = zsiz;
      }
      if (static_cast<int64_t>(calc_record_size(rec.ksiz, nvsiz)) > rec.rsiz) {
        int64_t bidx;
        uint32_t pivot;
        hash_key(rec.kbuf, rec.ksiz, &bidx, &pivot);
        FixedVisitor repeater(nvbuf, nvsiz);
        if (!accept_impl(rec.kbuf, rec.ksiz, &repeater, bidx, pivot, true)) return false;
      } else {
        bool atran;
        if (!begin_change(&atran)) return false;
        if (!end_change(atran, rewrite_in_place(&rec, nvbuf, nvsiz))) return false;
      }
    }
    curcnt++;
    if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "processing", curcnt,
                        allcnt)) {
      return false;
    }
    off += rec.rsiz;
  }
  if (!gate.meet(off)) {
    set_hidden_root(prev, off - prev, gate.next());
    return false;
  }
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "ending", -1, allcnt)) {
    return false;
  }
  return true;
}

bool HashDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "scan_parallel")) return false;
  thnum = scan_thread_count(thnum, bnum_);
  visitor->visit_before();
  bool ok;
  {
    ScopedAllReaders slots(&rlock_);
    ok = scan_parallel_impl(visitor, thnum, checker);
  }
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return ok;
}

// Splits the record section at the roots of the first non-empty buckets: each root starts a
// region, so the ranges between sorted roots are walkable on their own.
bool HashDB::scan_parallel_impl(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  const int64_t allcnt = count_.get();
  if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                      "beginning", -1, allcnt)) {
    return false;
  }
  std::vector<int64_t> offs;
  if (!collect_roots((thnum + 1) * INT8MAX, &offs)) return false;
  bool ok = true;
  if (!offs.empty()) {
    size_t thn = std::min(thnum, offs.size());
    double step = static_cast<double>(offs.size()) / thn;
    // Worker k walks the regions of the k-th range read-only, meeting the roots of its gate;
    // when its end is the root the next worker starts at, the gate holds it too, so the walk
    // must end exactly there.
    ok = run_scan_workers(this, &error_, thn, [&](size_t k) {
      int64_t off = k == 0 ? roff_ : offs[static_cast<size_t>(k * step)];
      const bool last = k == thn - 1;
      int64_t end = last ? lsiz_.get() : offs[static_cast<size_t>((k + 1) * step)];
      // The roots of [off, end), and end itself unless it is the logical size.
      RootGate gate(std::lower_bound(offs.cbegin(), offs.cend(), off),
                    last ? std::lower_bound(offs.cbegin(), offs.cend(), end)
                         : std::upper_bound(offs.cbegin(), offs.cend(), end));
      int64_t prev = off;
      char rbuf[RECBUFSIZ];
      while (off < end) {
        if (!gate.meet(off)) break;
        prev = off;
        Record rec;
        rec.off = off;
        if (!read_record(&rec, rbuf, true)) return false;
        if (rec.psiz != FREEPSIZ) {
          if (!rec.vbuf && !read_record_body(&rec)) return false;
          const char* vbuf;
          size_t vsiz;
          std::unique_ptr<char[]> zbuf;
          if (!decompress_value(&rec, &zbuf, &vbuf, &vsiz, "scan_parallel")) return false;
          size_t nvsiz;
          visitor->visit_full(rec.kbuf, rec.ksiz, vbuf, vsiz, &nvsiz);
          if (!check_scan_step(this, UNIT, __LINE__, "scan_parallel", checker, allcnt)) {
            return false;
          }
        }
        off += rec.rsiz;
      }
      if (!gate.meet(off)) {
        set_hidden_root(prev, off - prev, gate.next());
        return false;
      }
      return true;
    });
  }
  if (!ok) return false;
  if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel", "ending",
                      -1, allcnt)) {
    return false;
  }
  return true;
}

bool HashDB::collect_roots(size_t cap, std::vector<int64_t>* roots) {
  for (int64_t bidx = 0; bidx < bnum_ && roots->size() < cap; bidx++) {
    int64_t off = get_bucket(bidx);
    if (off < 0) return false;
    if (off > 0) roots->push_back(off);
  }
  std::sort(roots->begin(), roots->end());
  return true;
}

void HashDB::set_hidden_root(int64_t off, int64_t rsiz, int64_t root) {
  set_error(UNIT, __LINE__, "walk", Error::EC_BROKEN_FILE, "bucket root inside a region");
  report(UNIT, __LINE__, "walk", Logger::LOGKIND_WARN, "off=%lld rsiz=%lld root=%lld fsiz=%lld",
         (long long)off, (long long)rsiz, (long long)root, (long long)file_.size());
}

// Moves cursors off a region at off: one that ends there ends at dest, one that stands there
// stands at dest; a position at or beyond its end unpositions the cursor. The caller holds the
// free-block mutex or the method lock as writer.
void HashDB::escape_cursors(int64_t off, int64_t dest) {
  for (Cursor* cur : curs_) {
    if (cur->end_ == off) {
      cur->end_ = dest;
      if (cur->off_ >= cur->end_) cur->off_ = 0;
    }
    if (cur->off_ == off) {
      cur->off_ = dest;
      if (cur->off_ >= cur->end_) cur->off_ = 0;
    }
  }
}

// After the logical size shrank: cursors beyond it lose their position, ends are cut to it.
void HashDB::trim_cursors() {
  const int64_t lsiz = lsiz_.get();
  for (Cursor* cur : curs_) {
    if (cur->off_ >= lsiz) {
      cur->off_ = 0;
    } else if (cur->end_ > lsiz) {
      cur->end_ = lsiz;
    }
  }
}

void HashDB::disable_cursors() {
  for (Cursor* cur : curs_) cur->off_ = 0;
}

HashDB::Cursor* HashDB::cursor() { return new Cursor(this); }

// ---- Cursor -----------------------------------------------------------------------------------

HashDB::Cursor::Cursor(HashDB* db) : db_(db), off_(0), end_(0) {
  ScopedRWLock lock(&db_->mlock_, true);
  db_->curs_.push_back(this);
}

HashDB::Cursor::~Cursor() {
  if (!db_) return;
  ScopedRWLock lock(&db_->mlock_, true);
  std::vector<Cursor*>& curs = db_->curs_;
  curs.erase(std::remove(curs.begin(), curs.end(), this), curs.end());
}

bool HashDB::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "accept")) return false;
  if (writable) {
    if (!check_permission(db_, db_->writer_, UNIT, __LINE__, "accept")) return false;
    if (!(db_->flags_.load() & FLAG_OPEN) && !db_->autotran_ && !db_->tran_ &&
        !db_->set_open_flag()) {
      return false;
    }
  }
  if (off_ < 1) return no_record(db_, UNIT, __LINE__, "accept");
  Record rec;
  char rbuf[RECBUFSIZ];
  if (!step_impl(&rec, rbuf, 0)) return false;
  if (!rec.vbuf && !db_->read_record_body(&rec)) return false;
  const char* vbuf;
  size_t vsiz;
  std::unique_ptr<char[]> zbuf;
  if (!db_->decompress_value(&rec, &zbuf, &vbuf, &vsiz, "accept")) return false;
  size_t nvsiz = 0;
  const char* nvbuf = visitor->visit_full(rec.kbuf, rec.ksiz, vbuf, vsiz, &nvsiz);
  if (!writable) nvbuf = Visitor::NOP;
  bool ok = true;
  if (nvbuf == Visitor::REMOVE) {
    // The freed region moves the cursor to the region behind it.
    int64_t bidx;
    uint32_t pivot;
    db_->hash_key(rec.kbuf, rec.ksiz, &bidx, &pivot);
    FixedVisitor repeater(Visitor::REMOVE, 0);
    ok = db_->accept_impl(rec.kbuf, rec.ksiz, &repeater, bidx, pivot, true);
  } else if (nvbuf != Visitor::NOP) {
    std::unique_ptr<char[]> nzbuf;
    if (db_->comp_) {
      size_t zsiz;
      nzbuf.reset(db_->comp_->compress(nvbuf, nvsiz, &zsiz));
      if (!nzbuf) {
        db_->set_error(UNIT, __LINE__, "accept", Error::EC_SYSTEM_ERROR,
                       "data compression failed");
        return false;
      }
      nvbuf = nzbuf.get();
      nvsiz = zsiz;
    }
    if (static_cast<int64_t>(db_->calc_record_size(rec.ksiz, nvsiz)) > rec.rsiz) {
      // The record moves to the end; the cursor goes on behind its old region.
      int64_t bidx;
      uint32_t pivot;
      db_->hash_key(rec.kbuf, rec.ksiz, &bidx, &pivot);
      FixedVisitor repeater(nvbuf, nvsiz);
      ok = db_->accept_impl(rec.kbuf, rec.ksiz, &repeater, bidx, pivot, true);
    } else {
      bool atran;
      ok = db_->begin_change(&atran) &&
           db_->end_change(atran, db_->rewrite_in_place(&rec, nvbuf, nvsiz));
      if (ok && step && !step_impl(&rec, rbuf, 1)) {
        ok = db_->error().code() == Error::EC_NO_RECORD;
      }
    }
  } else if (step && !step_impl(&rec, rbuf, 1)) {
    ok = db_->error().code() == Error::EC_NO_RECORD;
  }
  if (ok && db_->dfunit_ > 0 && db_->frgcnt_.get() >= db_->dfunit_) {
    if (db_->defrag_impl(db_->dfunit_ * 2)) {
      db_->frgcnt_.add(-db_->dfunit_);
    } else {
      ok = false;
    }
  }
  return ok;
}

bool HashDB::Cursor::jump() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  off_ = 0;
  if (db_->roff_ < db_->lsiz_.get()) {
    off_ = db_->roff_;
    end_ = db_->lsiz_.get();
    return true;
  }
  return no_record(db_, UNIT, __LINE__, "jump");
}

bool HashDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  off_ = 0;
  int64_t bidx;
  uint32_t pivot;
  db_->hash_key(kbuf, ksiz, &bidx, &pivot);
  int64_t top = db_->get_bucket(bidx);
  if (top < 0) return false;
  Record rec;
  char rbuf[RECBUFSIZ];
  int64_t entoff;
  Depth dpt;
  int hit = db_->search_tree(kbuf, ksiz, pivot, top, &rec, rbuf, &entoff, &dpt, "jump");
  if (hit < 0) return false;
  if (hit == 0) return no_record(db_, UNIT, __LINE__, "jump");
  off_ = rec.off;
  end_ = db_->lsiz_.get();
  return true;
}

bool HashDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

bool HashDB::Cursor::back_impl() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "jump_back");
}

bool HashDB::Cursor::jump_back() { return back_impl(); }

bool HashDB::Cursor::jump_back(const char*, size_t) { return back_impl(); }

bool HashDB::Cursor::jump_back(const std::string&) { return back_impl(); }

bool HashDB::Cursor::step_back() { return back_impl(); }

bool HashDB::Cursor::step() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "step")) return false;
  if (off_ < 1) return no_record(db_, UNIT, __LINE__, "step");
  Record rec;
  char rbuf[RECBUFSIZ];
  return step_impl(&rec, rbuf, 1);
}

HashDB* HashDB::Cursor::db() { return db_; }

// Moves past skip records (free blocks count as steps too) and stops on the next record,
// leaving it decoded in *rec. The end of the walk unpositions the cursor: 7 "no record".
bool HashDB::Cursor::step_impl(Record* rec, char* rbuf, int64_t skip) {
  if (off_ >= end_) {
    db_->set_error(UNIT, __LINE__, "step_impl", Error::EC_BROKEN_FILE, "cursor after the end");
    db_->report(UNIT, __LINE__, "step_impl", Logger::LOGKIND_WARN, "psiz=%lld off=%lld fsiz=%lld",
                (long long)db_->psiz_.get(), (long long)off_, (long long)db_->file_.size());
    return false;
  }
  int64_t cnt = skip - 1;
  while (off_ < end_) {
    rec->off = off_;
    if (!db_->read_record(rec, rbuf)) return false;
    if (rec->psiz != FREEPSIZ && cnt < 0) return true;
    off_ += rec->rsiz;
    cnt--;
  }
  db_->set_error(UNIT, __LINE__, "step_impl", Error::EC_NO_RECORD, "no record");
  off_ = 0;
  return false;
}

// ---- Open and close ---------------------------------------------------------------------------

bool HashDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(this, omode_, UNIT, __LINE__, "open")) return false;
  if (!check_mode(this, mode, UNIT, __LINE__)) return false;
  report(UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG, "opening the database (path=%s)",
         path.c_str());
  if (!open_impl(path, mode)) {
    file_.close();
    return false;
  }
  path_ = path;
  omode_ = mode;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

bool HashDB::open_impl(const std::string& path, uint32_t mode) {
  writer_ = false;
  autotran_ = false;
  autosync_ = false;
  reorg_ = false;
  trim_ = false;
  uint32_t fmode = File::FMREADER;
  if (mode & MODE_WRITER) {
    writer_ = true;
    fmode = File::FMWRITER;
    if (mode & MODE_CREATE) fmode |= File::FMCREATE;
    if (mode & MODE_TRUNCATE) fmode |= File::FMTRUNCATE;
    if (mode & MODE_AUTO_TRANSACTION) autotran_ = true;
    if (mode & MODE_AUTO_SYNC) autosync_ = true;
  }
  if (mode & MODE_NO_LOCK) fmode |= File::FMNOLOCK;
  if (mode & MODE_TRY_LOCK) fmode |= File::FMTRYLOCK;
  const bool repair = !(mode & MODE_NO_REPAIR) && !(mode & MODE_NO_LOCK);
  // A new file is laid out from the tuned values; a layout beyond 63 bits is refused before
  // the file is created or emptied. An existing file brings its own layout.
  if (writer_ && !calc_meta()) {
    File::Status sbuf;
    if ((mode & MODE_TRUNCATE) || !File::status(path, &sbuf) || sbuf.size < 1) {
      set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "too many buckets");
      return false;
    }
  }
  if (!file_.open(path, fmode, msiz_)) {
    const char* msg = file_.error();
    Error::Code code = Error::EC_SYSTEM_ERROR;
    if (std::strstr(msg, "(permission denied)") || std::strstr(msg, "(directory)")) {
      code = Error::EC_NO_PERMISSION;
    } else if (std::strstr(msg, "(file not found)") || std::strstr(msg, "(invalid path)")) {
      code = Error::EC_NO_REPOSITORY;
    }
    set_error(UNIT, __LINE__, "open", code, msg);
    return false;
  }
  if (file_.recovered()) {
    report(UNIT, __LINE__, "open", Logger::LOGKIND_WARN, "recovered by the WAL file");
  }
  fbp_.clear();
  if (writer_ && file_.size() < 1) {
    if (!calc_meta()) {
      set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "too many buckets");
      return false;
    }
    libver_ = LIBVER;
    librev_ = LIBREV;
    fmtver_ = FMTVER;
    chksum_ = calc_checksum();
    flags_ = 0;
    flagopen_ = false;
    count_.set(0);
    lsiz_.set(roff_);
    psiz_.set(roff_);
    std::memset(opq_, 0, sizeof(opq_));
    if (!file_.truncate(roff_)) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
      return false;
    }
    if (!dump_meta()) return false;
    if (autosync_ && !File::synchronize_whole()) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR,
                "synchronizing the file system failed");
      return false;
    }
  }
  if (!load_meta() || !check_meta(file_.size())) return false;
  uint8_t chksum = calc_checksum();
  if (chksum != chksum_) {
    set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "invalid module checksum");
    report(UNIT, __LINE__, "open", Logger::LOGKIND_WARN, "saved=%02X calculated=%02X",
           (unsigned)chksum_, (unsigned)chksum);
    return false;
  }
  if ((flags_.load() & (FLAG_OPEN | FLAG_FATAL)) && repair) {
    if (!reorganize_file(path)) return false;
    if (!file_.close()) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
      return false;
    }
    if (!file_.open(path, fmode & ~File::FMTRUNCATE, msiz_)) {
      set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, file_.error());
      return false;
    }
    if (!load_meta() || !check_meta(file_.size())) return false;
    reorg_ = true;
  }
  const int64_t fsiz = file_.size();
  if (fsiz < lsiz_.get()) {
    set_error(UNIT, __LINE__, "open", Error::EC_BROKEN_FILE, "inconsistent file size");
    report(UNIT, __LINE__, "open", Logger::LOGKIND_WARN, "lsiz=%lld fsiz=%lld",
           (long long)lsiz_.get(), (long long)fsiz);
    return false;
  }
  if (fsiz > lsiz_.get() && repair && !trim_file(path)) return false;
  if (writer_) {
    if (!(flags_.load() & (FLAG_OPEN | FLAG_FATAL)) && !load_free_blocks(&fbp_)) return false;
    if (!dump_empty_free_blocks()) return false;
    if (!autotran_ && !set_flag(FLAG_OPEN, true)) return false;
  }
  return true;
}

bool HashDB::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "close")) return false;
  report(UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG, "closing the database (path=%s)",
         path_.c_str());
  bool ok = true;
  if (tran_ && !abort_transaction()) ok = false;
  disable_cursors();
  if (writer_) {
    if (!dump_free_blocks()) ok = false;
    if (!dump_meta()) ok = false;
  }
  if (!file_.close()) {
    set_error(UNIT, __LINE__, "close", Error::EC_SYSTEM_ERROR, file_.error());
    ok = false;
  }
  fbp_.clear();
  trfbp_.clear();
  tran_ = false;
  omode_ = 0;
  path_.clear();
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return ok;
}

bool HashDB::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "clear")) return false;
  if (!check_permission(this, writer_, UNIT, __LINE__, "clear")) return false;
  disable_cursors();
  if (!file_.truncate(HEADSIZ)) {
    set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  {
    std::lock_guard<Mutex> flock(flock_);
    fbp_.clear();
  }
  reorg_ = false;
  trim_ = false;
  flags_ = 0;
  flagopen_ = false;
  count_.set(0);
  lsiz_.set(roff_);
  psiz_.set(roff_);
  dfcur_ = roff_;
  std::memset(opq_, 0, sizeof(opq_));
  bool ok = true;
  if (!file_.truncate(roff_)) {
    set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, file_.error());
    ok = false;
  }
  if (!dump_meta()) ok = false;
  if (!autotran_ && !set_flag(FLAG_OPEN, true)) ok = false;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return ok;
}

int64_t HashDB::count() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "count", int64_t{-1},
                   [&] { return count_.get(); });
}

int64_t HashDB::size() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "size", int64_t{-1},
                   [&] { return lsiz_.get(); });
}

std::string HashDB::path() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "path", std::string(),
                   [&] { return path_; });
}

uint8_t HashDB::type() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "type", uint8_t{0},
                   [&] { return type_; });
}

bool HashDB::reorganized() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "reorganized", false,
                   [&] { return reorg_; });
}

bool HashDB::recovered() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "recovered", false,
                   [&] { return file_.recovered(); });
}

bool HashDB::synchronize(bool hard, FileProcessor* proc, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "synchronize")) return false;
  ScopedAllReaders slots(&rlock_);
  bool ok = true;
  auto check = [&](const char* message) {
    return check_progress(this, UNIT, __LINE__, "synchronize", checker, "synchronize", message,
                          -1, -1);
  };
  if (writer_) {
    if (!check("dumping the free blocks")) return false;
    if (hard && !dump_free_blocks()) ok = false;
    if (!check("dumping the meta data")) return false;
    {
      std::lock_guard<Mutex> flock(flock_);
      if (!dump_meta()) ok = false;
    }
    if (!check("synchronizing the file")) return false;
    if (!file_.synchronize(hard)) {
      set_error(UNIT, __LINE__, "synchronize", Error::EC_SYSTEM_ERROR, file_.error());
      ok = false;
    }
  }
  if (proc) {
    if (!check("running the post processor")) return false;
    if (!run_processor(this, UNIT, __LINE__, proc, "synchronize", "postprocessing failed", path_,
                       count_.get(), lsiz_.get())) {
      ok = false;
    }
  }
  if (writer_ && !autotran_) {
    std::lock_guard<Mutex> flock(flock_);
    if (!set_flag(FLAG_OPEN, true)) ok = false;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
  return ok;
}

bool HashDB::occupy(bool writable, FileProcessor* proc) {
  ScopedRWLock lock(&mlock_, writable);
  bool ok = run_processor(this, UNIT, __LINE__, proc, "occupy", "processing failed", path_,
                          count_.get(), lsiz_.get());
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

bool HashDB::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "status")) return false;
  std::map<std::string, std::string>& sm = *strmap;
  fill_status(strmap, DBTYPE_HASH, type_, path_, opq_, sizeof(opq_));
  sm["libver"] = strprintf("%u", (unsigned)libver_);
  sm["librev"] = strprintf("%u", (unsigned)librev_);
  sm["fmtver"] = strprintf("%u", (unsigned)fmtver_);
  sm["chksum"] = strprintf("%u", (unsigned)chksum_);
  sm["flags"] = strprintf("%u", (unsigned)flags_.load());
  sm["apow"] = strprintf("%u", (unsigned)apow_);
  sm["fpow"] = strprintf("%u", (unsigned)fpow_);
  sm["opts"] = strprintf("%u", (unsigned)opts_);
  sm["bnum"] = strprintf("%lld", (long long)bnum_);
  sm["msiz"] = strprintf("%lld", (long long)msiz_);
  sm["dfunit"] = strprintf("%lld", (long long)dfunit_);
  sm["frgcnt"] = strprintf("%lld", (long long)std::max<int64_t>(frgcnt_.get(), 0));
  sm["realsize"] = strprintf("%lld", (long long)file_.size());
  sm["recovered"] = file_.recovered() ? "1" : "0";
  sm["reorganized"] = reorg_ ? "1" : "0";
  sm["trimmed"] = trim_ ? "1" : "0";
  if (sm.count("fbpnum_used") > 0) {
    if (writer_) {
      std::lock_guard<Mutex> flock(flock_);
      sm["fbpnum_used"] = strprintf("%lld", (long long)fbp_.size());
    } else {
      FBP fbp;
      if (!load_free_blocks(&fbp)) return false;
      sm["fbpnum_used"] = strprintf("%lld", (long long)fbp.size());
    }
  }
  if (sm.count("bnum_used") > 0) {
    int64_t cnt = 0;
    for (int64_t bidx = 0; bidx < bnum_; bidx++) {
      int64_t off = get_bucket(bidx);
      if (off < 0) return false;
      if (off > 0) cnt++;
    }
    sm["bnum_used"] = strprintf("%lld", (long long)cnt);
  }
  fill_status_counts(strmap, count_.get(), lsiz_.get());
  return true;
}

// ---- Transactions -------------------------------------------------------------------------------
//
// The data file's undo log starts at the bucket-array offset: every write into the buckets and
// the records below the logical size at the start is logged before it happens. The header and
// the pool region lie below that base; the header bytes that a rollback must restore are logged
// explicitly.

bool HashDB::begin_transaction(bool hard) {
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock lock(&mlock_, true);
      if (!check_open(this, omode_, UNIT, __LINE__, "begin_transaction")) return false;
      if (!check_permission(this, writer_, UNIT, __LINE__, "begin_transaction")) return false;
      if (!tran_) {
        if (!begin_transaction_impl(hard)) return false;
        tran_ = true;
        trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction");
        return true;
      }
    }
    // The lock is dropped while another transaction runs, then taken again.
    wait_for_transaction(wcnt);
  }
}

bool HashDB::begin_transaction_try(bool hard) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "begin_transaction_try")) return false;
  if (!check_permission(this, writer_, UNIT, __LINE__, "begin_transaction_try")) return false;
  if (tran_) {
    set_error(UNIT, __LINE__, "begin_transaction_try", Error::EC_LOGICAL_INCONSISTENCY,
              "competition avoided");
    return false;
  }
  if (!begin_transaction_impl(hard)) return false;
  tran_ = true;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction_try");
  return true;
}

bool HashDB::begin_transaction_impl(bool hard) {
  if ((count_.get() != trcount_.get() || lsiz_.get() != trsize_.get()) && !dump_meta()) {
    return false;
  }
  if (!file_.begin_transaction(hard, boff_)) {
    set_error(UNIT, __LINE__, "begin_transaction", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  if (!file_.write_transaction(16, HEADSIZ - 16)) {
    set_error(UNIT, __LINE__, "begin_transaction", Error::EC_SYSTEM_ERROR, file_.error());
    file_.end_transaction(true);
    return false;
  }
  trhard_ = hard;
  trfbp_.clear();
  if (fbpnum_ > 0) {
    std::lock_guard<Mutex> flock(flock_);
    const size_t lim = 2 * fpow_ + 1;
    for (FBP::reverse_iterator it = fbp_.rbegin(); it != fbp_.rend() && trfbp_.size() < lim;
         ++it) {
      trfbp_.insert(*it);
    }
  }
  return true;
}

bool HashDB::end_transaction(bool commit) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "end_transaction")) return false;
  if (!check_transaction(this, tran_, UNIT, __LINE__)) return false;
  bool ok = commit ? commit_transaction() : abort_transaction();
  tran_ = false;
  trigger_end_transaction(mtrigger_, commit);
  return ok;
}

// Commits the data file's transaction, writing the counters first when they changed.
bool HashDB::commit_file_transaction(const char* func) {
  bool ok = true;
  if ((count_.get() != trcount_.get() || lsiz_.get() != trsize_.get()) && !dump_auto_meta()) {
    ok = false;
  }
  if (!file_.end_transaction(true)) {
    set_error(UNIT, __LINE__, func, Error::EC_SYSTEM_ERROR, file_.error());
    ok = false;
  }
  return ok;
}

bool HashDB::commit_transaction() {
  bool ok = commit_file_transaction("commit_transaction");
  trfbp_.clear();
  return ok;
}

// Rolls the file back, then takes the restored header and the pool snapshot; cursors lose
// their positions.
bool HashDB::abort_transaction() {
  bool ok = true;
  if (!file_.end_transaction(false)) {
    set_error(UNIT, __LINE__, "abort_transaction", Error::EC_SYSTEM_ERROR, file_.error());
    ok = false;
  }
  const bool flagopen = flagopen_;
  if (!load_meta() || !check_meta(file_.size())) ok = false;
  flagopen_ = flagopen;
  disable_cursors();
  {
    std::lock_guard<Mutex> flock(flock_);
    fbp_.swap(trfbp_);
    trfbp_.clear();
  }
  return ok;
}

// An auto transaction holds the auto-transaction mutex from its begin to its commit or abort,
// across the whole change (taken after the record slot).
bool HashDB::begin_auto_transaction() {
  atlock_.lock();
  if (!file_.begin_transaction(autosync_, boff_)) {
    set_error(UNIT, __LINE__, "begin_auto_transaction", Error::EC_SYSTEM_ERROR, file_.error());
    atlock_.unlock();
    return false;
  }
  if (!file_.write_transaction(HEADOFF_COUNT, 16)) {
    set_error(UNIT, __LINE__, "begin_auto_transaction", Error::EC_SYSTEM_ERROR, file_.error());
    file_.end_transaction(true);
    atlock_.unlock();
    return false;
  }
  return true;
}

bool HashDB::commit_auto_transaction() {
  bool ok = commit_file_transaction("commit_auto_transaction");
  atlock_.unlock();
  return ok;
}

bool HashDB::abort_auto_transaction() {
  bool ok = true;
  if (!file_.end_transaction(false)) {
    set_error(UNIT, __LINE__, "abort_auto_transaction", Error::EC_SYSTEM_ERROR, file_.error());
    ok = false;
  }
  if (!reload_counters()) ok = false;
  {
    std::lock_guard<Mutex> flock(flock_);
    disable_cursors();
    fbp_.clear();
  }
  atlock_.unlock();
  return ok;
}

// Takes the record count and the logical size from the header again; the layout values do not
// change within an open.
bool HashDB::reload_counters() {
  char buf[16];
  if (!file_.read(HEADOFF_COUNT, buf, sizeof(buf))) {
    set_error(UNIT, __LINE__, "reload_counters", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  int64_t cnt = static_cast<int64_t>(read_fixnum(buf, 8));
  int64_t lsiz = static_cast<int64_t>(read_fixnum(buf + 8, 8));
  count_.set(cnt);
  lsiz_.set(lsiz);
  psiz_.set(lsiz);
  trcount_.set(cnt);
  trsize_.set(lsiz);
  return true;
}

// The header write and device sync that end a change with auto-synchronization. Other writers
// may be mid-change, so the header keeps FLAG_OPEN: a crash is still repaired.
bool HashDB::synchronize_meta() {
  std::lock_guard<Mutex> flock(flock_);
  bool ok = dump_meta(true);
  if (!file_.synchronize(true)) {
    set_error(UNIT, __LINE__, "synchronize_meta", Error::EC_SYSTEM_ERROR, file_.error());
    ok = false;
  }
  return ok;
}

// ---- Defragmentation ----------------------------------------------------------------------------

// Runs at most step region steps from the defragmentation position: past records up to the
// first free block, then slides the records behind it down over the free space. The space
// gathered becomes one free block behind the moved run, or, at the end of the file, is cut
// off. Runs under the method lock as writer.
bool HashDB::defrag_impl(int64_t step) {
  const int64_t end = lsiz_.get();
  char rbuf[RECBUFSIZ];
  Record rec;
  while (true) {
    if (dfcur_ >= end) {
      dfcur_ = roff_;
      return true;
    }
    if (step < 1) return true;
    rec.off = dfcur_;
    if (!read_record(&rec, rbuf)) return false;
    if (rec.psiz == FREEPSIZ) break;
    dfcur_ += rec.rsiz;
    step--;
  }
  bool atran;
  if (!begin_change(&atran)) return false;
  const int64_t base = dfcur_;
  int64_t dest = base;
  dfcur_ += rec.rsiz;
  bool ok = true;
  while (ok && step-- > 0 && dfcur_ < end) {
    rec.off = dfcur_;
    if (!read_record(&rec, rbuf)) {
      ok = false;
      break;
    }
    escape_cursors(rec.off, dest);
    dfcur_ += rec.rsiz;
    if (rec.psiz == FREEPSIZ) continue;
    if (!rec.vbuf && !read_record_body(&rec)) {
      ok = false;
      break;
    }
    if (rec.psiz >= align_) {
      int64_t diff = rec.psiz - rec.psiz % align_;
      rec.psiz -= diff;
      rec.rsiz -= diff;
    }
    if (!shift_record(&rec, dest)) {
      ok = false;
      break;
    }
    dest += rec.rsiz;
  }
  if (ok) {
    trim_free_blocks(base, dfcur_);
    if (dfcur_ < end) {
      char fbuf[RECBUFSIZ];
      ok = write_free_block(dest, dfcur_ - dest, fbuf);
      if (ok) insert_free_block(dest, dfcur_ - dest);
    } else {
      lsiz_.set(dest);
      psiz_.set(dest);
      if (!file_.truncate(dest)) {
        set_error(UNIT, __LINE__, "defrag_impl", Error::EC_SYSTEM_ERROR, file_.error());
        ok = false;
      }
      trim_cursors();
      dest = roff_;
    }
    dfcur_ = dest;
  }
  if (!ok) {
    if (atran) abort_auto_transaction();
    dfcur_ = roff_;
    return false;
  }
  return end_change(atran, true);
}

// Writes a read record at dest and points the link that leads to it there; the record keeps
// its own links, and it is complete at its new place before the link changes.
bool HashDB::shift_record(Record* rec, int64_t dest) {
  int64_t bidx;
  uint32_t pivot;
  hash_key(rec->kbuf, rec->ksiz, &bidx, &pivot);
  int64_t top = get_bucket(bidx);
  if (top < 0) return false;
  const int64_t off = rec->off;
  if (top == off) {
    rec->off = dest;
    return write_record(rec, true) && set_bucket(bidx, dest);
  }
  char rbuf[RECBUFSIZ];
  Record node;
  int64_t entoff;
  Depth dpt;
  int hit = search_tree(rec->kbuf, rec->ksiz, pivot, top, &node, rbuf, &entoff, &dpt,
                        "shift_record");
  if (hit < 0) return false;
  if (hit == 0 || node.off != off) {
    set_error(UNIT, __LINE__, "shift_record", Error::EC_BROKEN_FILE, "no record to shift");
    report(UNIT, __LINE__, "shift_record", Logger::LOGKIND_WARN, "psiz=%lld fsiz=%lld",
           (long long)psiz_.get(), (long long)file_.size());
    return false;
  }
  rec->off = dest;
  return write_record(rec, true) && set_chain(entoff, dest);
}

// ---- Repair -------------------------------------------------------------------------------------

// Cuts a file that is longer than its logical size (a reader cuts it through a second,
// unlocked handle).
bool HashDB::trim_file(const std::string& path) {
  report(UNIT, __LINE__, "trim_file", Logger::LOGKIND_WARN, "trimming the database");
  bool ok = true;
  if (writer_) {
    trim_ = true;
    if (!file_.truncate(lsiz_.get())) {
      set_error(UNIT, __LINE__, "trim_file", Error::EC_SYSTEM_ERROR, file_.error());
      ok = false;
    }
  } else {
    File dest;
    if (!dest.open(path, File::FMWRITER | File::FMNOLOCK, 0)) {
      set_error(UNIT, __LINE__, "trim_file", Error::EC_SYSTEM_ERROR, dest.error());
      return false;
    }
    trim_ = true;
    if (!dest.truncate(lsiz_.get())) {
      set_error(UNIT, __LINE__, "trim_file", Error::EC_SYSTEM_ERROR, dest.error());
      ok = false;
    }
    if (!dest.close()) {
      set_error(UNIT, __LINE__, "trim_file", Error::EC_SYSTEM_ERROR, dest.error());
      ok = false;
    }
    if (!file_.refresh()) {
      set_error(UNIT, __LINE__, "trim_file", Error::EC_SYSTEM_ERROR, file_.error());
      ok = false;
    }
  }
  return ok;
}

// Rebuilds a file that was not closed cleanly: every record that can still be read is stored
// into a fresh database beside it, which then replaces it. When the copy fails, the damaged
// file stays as it was.
bool HashDB::reorganize_file(const std::string& path) {
  HashDB tdb;
  tdb.type_ = type_;
  tdb.apow_ = apow_;
  tdb.fpow_ = fpow_;
  tdb.opts_ = opts_;
  tdb.bnum_ = bnum_;
  tdb.msiz_ = msiz_;
  if (embcomp_) tdb.embcomp_ = embcomp_;
  const std::string tpath = path + File::EXTCHR + "tmpzbh";
  if (!tdb.open(tpath, MODE_WRITER | MODE_CREATE | MODE_TRUNCATE)) {
    set_error(UNIT, __LINE__, "reorganize_file", tdb.error().code(),
              "opening the destination failed");
    return false;
  }
  report(UNIT, __LINE__, "reorganize_file", Logger::LOGKIND_WARN, "reorganizing the database");
  lsiz_.set(file_.size());
  psiz_.set(file_.size());
  bool ok = copy_records(&tdb);
  if (!tdb.close() && ok) {
    set_error(UNIT, __LINE__, "reorganize_file", tdb.error().code(),
              "closing the destination failed");
    ok = false;
  }
  if (ok && !File::rename(tpath, path)) {
    set_error(UNIT, __LINE__, "reorganize_file", Error::EC_SYSTEM_ERROR,
              "renaming the destination failed");
    ok = false;
  }
  File::remove(tpath);
  return ok;
}

// Whether the region at off reads as a whole (its body too), is at most maxsiz bytes long and
// ends within limit; its size goes to *rsizp.
bool HashDB::salvage_region_ok(int64_t off, int64_t limit, int64_t maxsiz, int64_t* rsizp) {
  char rbuf[RECBUFSIZ];
  Record rec;
  rec.off = off;
  if (!read_record(&rec, rbuf) || rec.rsiz > maxsiz || off + rec.rsiz > limit) return false;
  if (rec.psiz != FREEPSIZ && !rec.vbuf && !read_record_body(&rec)) return false;
  *rsizp = rec.rsiz;
  return true;
}

// Stores every readable record into dest in file order; a damaged region is skipped when two
// good regions follow it within SLVGWIDTH bytes. The logger is muted meanwhile. False only
// when dest refuses a record.
bool HashDB::copy_records(HashDB* dest) {
  Logger* logger = logger_;
  logger_ = nullptr;
  bool ok = true;
  const int64_t end = psiz_.get();
  int64_t off = roff_;
  char rbuf[RECBUFSIZ];
  while (off > 0 && off < end) {
    Record rec;
    rec.off = off;
    if (!read_record(&rec, rbuf)) {
      const int64_t limit = std::min(end - rhsiz_, off + SLVGWIDTH);
      int64_t next = 0;
      for (int64_t cand = off + rhsiz_; cand < limit; cand++) {
        int64_t rsiz, nsiz;
        if (salvage_region_ok(cand, limit, SLVGWIDTH, &rsiz) &&
            salvage_region_ok(cand + rsiz, limit, SLVGWIDTH, &nsiz)) {
          next = cand;
          break;
        }
      }
      if (next < 1) break;
      off = next;
      continue;
    }
    if (rec.psiz == FREEPSIZ) {
      off += rec.rsiz;
      continue;
    }
    if (!rec.vbuf && !read_record_body(&rec)) {
      int64_t nsiz;
      if (rec.rsiz <= static_cast<int64_t>(MEMMAXSIZ) && off + rec.rsiz < end &&
          salvage_region_ok(off + rec.rsiz, end, MEMMAXSIZ, &nsiz)) {
        off += rec.rsiz;
        continue;
      }
      break;
    }
    const char* vbuf;
    size_t vsiz;
    std::unique_ptr<char[]> zbuf;
    if (decompress_value(&rec, &zbuf, &vbuf, &vsiz, "copy_records")) {
      if (!dest->set(rec.kbuf, rec.ksiz, vbuf, vsiz)) {
        Error err = dest->error();
        logger_ = logger;
        set_error(UNIT, __LINE__, "copy_records", err.code(), err.message());
        return false;
      }
    }
    off += rec.rsiz;
  }
  logger_ = logger;
  return ok;
}

}  // namespace zembra
