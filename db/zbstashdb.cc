// zbstashdb.cc: StashDB, records as packed buffers in per-bucket chains.
#include "zbstashdb.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "zbengine.h"
#include "zbutil.h"

namespace zembra {

namespace {

const char* const UNIT = "zbstashdb";

// The bytes writevarnum takes for num.
size_t varnum_size(uint64_t num) {
  size_t len = 1;
  while (num >= 0x80) {
    num >>= 7;
    len++;
  }
  return len;
}

// Holds a set of record slots, given in ascending order, for a scope; releases them in the
// same order.
class ScopedSlots {
 public:
  ScopedSlots(SlottedRWLock* lock, const std::vector<size_t>& idxs, bool writer)
      : lock_(lock), idxs_(idxs), held_(0) {
    for (size_t idx : idxs_) {
      if (writer) {
        lock_->lock_writer(idx);
      } else {
        lock_->lock_reader(idx);
      }
      held_++;
    }
  }
  ~ScopedSlots() {
    for (size_t i = 0; i < held_; i++) lock_->unlock(idxs_[i]);
  }
  ScopedSlots(const ScopedSlots&) = delete;
  ScopedSlots& operator=(const ScopedSlots&) = delete;

 private:
  SlottedRWLock* lock_;
  const std::vector<size_t>& idxs_;
  size_t held_;
};

// Holds every record slot as reader for a scope.
class ScopedAllReaders {
 public:
  explicit ScopedAllReaders(SlottedRWLock* lock) : lock_(lock) { lock_->lock_reader_all(); }
  ~ScopedAllReaders() { lock_->unlock_all(); }
  ScopedAllReaders(const ScopedAllReaders&) = delete;
  ScopedAllReaders& operator=(const ScopedAllReaders&) = delete;

 private:
  SlottedRWLock* lock_;
};

}  // namespace

// Record buffer, one block of exactly this length per record, from the arena of the record slot
// of its bucket; sizes are varnums (big-endian groups of 7 bits), read back with at most 8 bytes
// each:
//   0        8     pointer to the next buffer of the bucket chain, null at the tail
//   8        1-8   key size
//   ...      ksiz  key bytes
//   ...      1-8   value size
//   ...      vsiz  value bytes
// A value is rewritten in place when its encoded length is not larger than the current one's
// and the buffer stays on its side of Arena::MAXSMALL; the room the shorter buffer no longer
// needs goes back to the arena, so a buffer's length always tells the size of its block (which
// the arena needs back at release). Only the current value's length counts for the next rewrite.
struct StashDB::Record {
  char* next;
  const char* kbuf;
  size_t ksiz;
  const char* vbuf;
  size_t vsiz;

  explicit Record(const char* rbuf) { deserialize(rbuf); }

  static char* next_of(const char* rbuf) {
    char* next;
    std::memcpy(&next, rbuf, sizeof(next));
    return next;
  }
  static void set_next(char* rbuf, char* next) { std::memcpy(rbuf, &next, sizeof(next)); }

  // Reads a size; one-byte sizes, the common case, without a call.
  static size_t read_size(const char* rp, uint64_t* np) {
    unsigned char c = static_cast<unsigned char>(*rp);
    if (c < 0x80) {
      *np = c;
      return 1;
    }
    return parsevarnum(rp, 8, np);
  }

  void deserialize(const char* rbuf) {
    next = next_of(rbuf);
    const char* rp = rbuf + sizeof(next);
    uint64_t num;
    rp += read_size(rp, &num);
    ksiz = num;
    kbuf = rp;
    rp += ksiz;
    rp += read_size(rp, &num);
    vsiz = num;
    vbuf = rp;
  }

  // Whether the buffer holds the key, reading no more than its key.
  static bool has_key(const char* rbuf, const char* kbuf, size_t ksiz) {
    const char* rp = rbuf + sizeof(char*);
    uint64_t num;
    rp += read_size(rp, &num);
    return num == ksiz && std::memcmp(rp, kbuf, ksiz) == 0;
  }

  // The length of the buffer of a record.
  static size_t length(size_t ksiz, size_t vsiz) {
    return sizeof(char*) + varnum_size(ksiz) + ksiz + varnum_size(vsiz) + vsiz;
  }
  size_t length() const { return length(ksiz, vsiz); }

  // Fills a buffer of length(ksiz, vsiz) bytes with next, the key and the value.
  static void serialize(char* rbuf, char* next, const char* kbuf, size_t ksiz, const char* vbuf,
                        size_t vsiz) {
    set_next(rbuf, next);
    char* wp = rbuf + sizeof(next);
    wp += writevarnum(wp, ksiz);
    std::memcpy(wp, kbuf, ksiz);
    wp += ksiz;
    wp += writevarnum(wp, vsiz);
    std::memmove(wp, vbuf, vsiz);
  }

  // Whether a value of vsiz bytes fits over the current value.
  bool fits(size_t nvsiz) const { return varnum_size(nvsiz) + nvsiz <= varnum_size(vsiz) + vsiz; }

  // Writes a new value size and value just after the key; the caller checked fits. The value
  // may be the record's own bytes.
  void overwrite(const char* nvbuf, size_t nvsiz) {
    char* wp = const_cast<char*>(kbuf) + ksiz;
    wp += writevarnum(wp, nvsiz);
    std::memmove(wp, nvbuf, nvsiz);
    vbuf = wp;
    vsiz = nvsiz;
  }
};

StashDB::StashDB()
    : mlock_(), rlock_(RLOCKSLOT), curlock_(), error_(), logger_(nullptr), logkinds_(0),
      mtrigger_(nullptr), omode_(0), curs_(), path_(), bnum_(DEFBNUM), opaque_(), count_(0),
      bytes_(0), buckets_(nullptr), arenas_(RLOCKSLOT), tran_(false), tranlogs_(), trcount_(0),
      trbytes_(0) {}

StashDB::~StashDB() {
  if (omode_ != 0) close();
  ScopedRWLock lock(&mlock_, true);
  for (Cursor* cur : curs_) cur->db_ = nullptr;
  curs_.clear();
}

int64_t StashDB::bucket_of(const char* kbuf, size_t ksiz) const {
  return hashmurmur(kbuf, ksiz) % static_cast<uint64_t>(bnum_);
}

bool StashDB::accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "accept")) return false;
  int64_t bidx = bucket_of(kbuf, ksiz);
  ScopedSlot<SlottedRWLock> slot(&rlock_, bidx % RLOCKSLOT, writable);
  bool ok = accept_impl(kbuf, ksiz, visitor, bidx, !writable);
  if (writable) compact_if_sparse(bidx % RLOCKSLOT);
  return ok;
}

// The chain links of a bucket change only with its record slot held as writer (or the method
// lock as writer). While cursors are registered they change under curlock_ as well, so that a
// cursor moved by another slot's operation (which reads chains under curlock_ only) never lands
// on a buffer that is being unlinked and freed.
bool StashDB::accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor, int64_t bidx,
                          bool rdonly) {
  const bool curmove = !curs_.empty();
  char* prev = nullptr;  // the buffer whose next pointer links rbuf, null for the bucket head
  char* rbuf = buckets_[bidx];
  while (rbuf) {
    if (Record::has_key(rbuf, kbuf, ksiz)) {
      Record rec(rbuf);
      size_t vsiz;
      const char* vbuf = visitor->visit_full(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, &vsiz);
      if (vbuf == Visitor::NOP) return true;
      if (rdonly) {
        // The slot is held as reader: a change would race with the other readers.
        if (vbuf == Visitor::REMOVE) return true;
        set_error(UNIT, __LINE__, "accept", Error::EC_NO_PERMISSION, "permission denied");
        return false;
      }
      if (tran_) append_undo(true, rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz);
      if (vbuf == Visitor::REMOVE) {
        count_.add(-1);
        bytes_.add(-static_cast<int64_t>(rec.ksiz + rec.vsiz));
        {
          std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
          if (curmove) {
            culk.lock();
            escape_cursors(rbuf);
          }
          if (prev) {
            Record::set_next(prev, rec.next);
          } else {
            buckets_[bidx] = rec.next;
          }
        }
        arena_of(bidx)->release(rbuf, rec.length());
        return true;
      }
      const int64_t diff = static_cast<int64_t>(vsiz) - static_cast<int64_t>(rec.vsiz);
      const size_t olen = rec.length(), nlen = Record::length(rec.ksiz, vsiz);
      if (rec.fits(vsiz) && Arena::in_place(olen, nlen)) {
        rec.overwrite(vbuf, vsiz);
        arena_of(bidx)->shrink(rbuf, olen, nlen);
        bytes_.add(diff);
        return true;
      }
      // Counted only once allocated: a failed allocation throws with the old value kept.
      char* nbuf = arena_of(bidx)->allocate(nlen);
      Record::serialize(nbuf, rec.next, rec.kbuf, rec.ksiz, vbuf, vsiz);
      bytes_.add(diff);
      {
        std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
        if (curmove) {
          culk.lock();
          adjust_cursors(rbuf, nbuf);
        }
        if (prev) {
          Record::set_next(prev, nbuf);
        } else {
          buckets_[bidx] = nbuf;
        }
      }
      arena_of(bidx)->release(rbuf, olen);
      return true;
    }
    prev = rbuf;
    rbuf = Record::next_of(rbuf);
  }
  size_t vsiz;
  const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
  if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) return true;
  if (rdonly) {
    set_error(UNIT, __LINE__, "accept", Error::EC_NO_PERMISSION, "permission denied");
    return false;
  }
  if (tran_) append_undo(false, kbuf, ksiz, nullptr, 0);
  // New records go to the tail of their chain.
  const size_t nlen = Record::length(ksiz, vsiz);
  char* nbuf = arena_of(bidx)->allocate(nlen);
  Record::serialize(nbuf, nullptr, kbuf, ksiz, vbuf, vsiz);
  {
    std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
    if (curmove) culk.lock();
    if (prev) {
      Record::set_next(prev, nbuf);
    } else {
      buckets_[bidx] = nbuf;
    }
  }
  count_.add(1);
  bytes_.add(static_cast<int64_t>(ksiz + vsiz));
  return true;
}

Arena* StashDB::arena_of(int64_t bidx) {
  std::unique_ptr<Arena>& arena = arenas_[bidx % RLOCKSLOT];
  if (!arena) arena.reset(new Arena);
  return arena.get();
}

// Compacting costs a walk over the slot's buckets and a copy of its small buffers; it waits
// until the free room of the arena outgrows both (and a floor), so that its cost stays in
// proportion to the bytes released since the last time, and the arena never holds much more
// than twice the bytes of its records.
void StashDB::compact_if_sparse(size_t slot) {
  Arena* arena = arenas_[slot].get();
  if (!arena) return;
  const size_t waste = arena->free_bytes();
  const int64_t sbnum = (bnum_ - static_cast<int64_t>(slot) + RLOCKSLOT - 1) / RLOCKSLOT;
  if (waste < COMPACTMIN || waste < arena->used() ||
      waste < sizeof(char*) * static_cast<size_t>(sbnum)) {
    return;
  }
  // The new arena holds room for every small buffer from the start, so the copies below do
  // not allocate; without that room the arena just stays as it is.
  std::unique_ptr<Arena> fresh;
  try {
    fresh.reset(new Arena(arena->used()));
  } catch (const std::bad_alloc&) {
    return;
  }
  // Cursors of this slot are repointed as their buffers move; curlock_ keeps cursor moves of
  // other slots, which walk these chains, out meanwhile.
  std::vector<Cursor*> curs;
  std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
  if (!curs_.empty()) {
    culk.lock();
    for (Cursor* cur : curs_) {
      if (cur->bidx_ >= 0 && static_cast<size_t>(cur->bidx_) % RLOCKSLOT == slot) {
        curs.push_back(cur);
      }
    }
  }
  for (int64_t bidx = slot; bidx < bnum_; bidx += RLOCKSLOT) {
    char* prev = nullptr;
    for (char* rbuf = buckets_[bidx]; rbuf;) {
      char* next = Record::next_of(rbuf);
      const size_t len = Record(rbuf).length();
      if (len <= Arena::MAXSMALL) {
        char* nbuf = fresh->allocate(len);
        std::memcpy(nbuf, rbuf, len);
        if (prev) {
          Record::set_next(prev, nbuf);
        } else {
          buckets_[bidx] = nbuf;
        }
        for (Cursor* cur : curs) {
          if (cur->rbuf_ == rbuf) cur->rbuf_ = nbuf;
        }
        rbuf = nbuf;
      }
      prev = rbuf;
      rbuf = next;
    }
  }
  arenas_[slot].swap(fresh);  // the old arena goes with fresh
}

void StashDB::append_undo(bool full, const char* kbuf, size_t ksiz, const char* vbuf,
                          size_t vsiz) {
  TranLog log{full, std::string(kbuf, ksiz), full ? std::string(vbuf, vsiz) : std::string()};
  std::lock_guard<Mutex> lock(curlock_);
  tranlogs_.push_back(std::move(log));
}

void StashDB::escape_cursors(char* rbuf) {
  for (Cursor* cur : curs_) {
    if (cur->rbuf_ == rbuf) cur->step_impl();
  }
}

void StashDB::adjust_cursors(char* obuf, char* nbuf) {
  for (Cursor* cur : curs_) {
    if (cur->rbuf_ == obuf) cur->rbuf_ = nbuf;
  }
}

void StashDB::disable_cursors() {
  std::lock_guard<Mutex> lock(curlock_);
  for (Cursor* cur : curs_) {
    cur->bidx_ = -1;
    cur->rbuf_ = nullptr;
  }
}

bool StashDB::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                          bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
  visitor->visit_before();
  std::vector<int64_t> bidxs;
  std::vector<size_t> lidxs;
  bidxs.reserve(keys.size());
  lidxs.reserve(keys.size());
  for (const std::string& key : keys) {
    int64_t bidx = bucket_of(key.data(), key.size());
    bidxs.push_back(bidx);
    lidxs.push_back(bidx % RLOCKSLOT);
  }
  std::sort(lidxs.begin(), lidxs.end());
  lidxs.erase(std::unique(lidxs.begin(), lidxs.end()), lidxs.end());
  bool err = false;
  {
    ScopedSlots slots(&rlock_, lidxs, writable);
    for (size_t i = 0; i < keys.size(); i++) {
      if (!accept_impl(keys[i].data(), keys[i].size(), visitor, bidxs[i], !writable)) err = true;
    }
    if (writable) {
      for (size_t slot : lidxs) compact_if_sparse(slot);
    }
  }
  visitor->visit_after();
  return !err;
}

bool StashDB::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "iterate")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "iterate")) return false;
  visitor->visit_before();
  bool ok = true;
  int64_t allcnt = count_.get();
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "beginning", 0,
                      allcnt)) {
    ok = false;
  }
  int64_t curcnt = 0;
  for (int64_t bidx = 0; ok && bidx < bnum_; bidx++) {
    char* rbuf = buckets_[bidx];
    while (rbuf) {
      Record rec(rbuf);
      char* next = rec.next;  // taken first: the visit may free rbuf
      size_t vsiz;
      const char* vbuf = visitor->visit_full(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, &vsiz);
      if (vbuf != Visitor::NOP) {
        FixedVisitor repeater(vbuf, vsiz);
        accept_impl(rec.kbuf, rec.ksiz, &repeater, bidx, false);
      }
      curcnt++;
      if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "processing",
                          curcnt, allcnt)) {
        ok = false;
        break;
      }
      rbuf = next;
    }
  }
  for (size_t slot = 0; slot < RLOCKSLOT; slot++) compact_if_sparse(slot);
  if (ok && !check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "ending", -1,
                            allcnt)) {
    ok = false;
  }
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return ok;
}

bool StashDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "scan_parallel")) return false;
  thnum = scan_thread_count(thnum, bnum_);
  visitor->visit_before();
  int64_t allcnt = count_.get();
  if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                      "beginning", 0, allcnt)) {
    visitor->visit_after();
    return false;
  }
  bool ok;
  {
    ScopedAllReaders slots(&rlock_);
    // Worker i walks the buckets [i x step, (i + 1) x step), the last one up to the end.
    double step = static_cast<double>(bnum_) / thnum;
    ok = run_scan_workers(this, &error_, thnum, [&](size_t i) {
      int64_t bbeg = i == 0 ? 0 : static_cast<int64_t>(i * step);
      int64_t bend = i == thnum - 1 ? bnum_ : static_cast<int64_t>((i + 1) * step);
      // A refused step ends the worker: it visits nothing more.
      for (int64_t bidx = bbeg; bidx < bend; bidx++) {
        for (const char* rbuf = buckets_[bidx]; rbuf; rbuf = Record::next_of(rbuf)) {
          Record rec(rbuf);
          size_t vsiz;
          visitor->visit_full(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, &vsiz);
          if (!check_scan_step(this, UNIT, __LINE__, "scan_parallel", checker, allcnt)) {
            return false;
          }
        }
      }
      return true;
    });
  }
  if (ok && !check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                            "ending", -1, allcnt)) {
    ok = false;
  }
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return ok;
}

BasicDB::Error StashDB::error() const { return error_; }

void StashDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                        const char* message) {
  record_error(&error_, logger_, logkinds_, path_, file, line, func, code, message);
}

void StashDB::report(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* format, ...) {
  if (!logger_ || !(logkinds_ & kind)) return;
  va_list ap;
  va_start(ap, format);
  report_valist(logger_, logkinds_, path_, file, line, func, kind, format, ap);
  va_end(ap);
}

bool StashDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(this, omode_, UNIT, __LINE__, "open")) return false;
  if (!check_mode(this, mode, UNIT, __LINE__)) return false;
  report(UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG, "opening the database (path=%s)",
         path.c_str());
  // A table whose size would not fit in 63 bits cannot be allocated (and would wrap the size
  // below): it fails the way an allocation that is too large fails.
  if (bnum_ > INT64MAX / static_cast<int64_t>(sizeof(char*))) throw std::bad_alloc();
  size_t bsiz = sizeof(char*) * bnum_;
  if (bnum_ >= MAPALLOCMIN) {
    buckets_ = static_cast<char**>(mapalloc(bsiz));
  } else {
    buckets_ = new char*[bnum_]();
  }
  omode_ = mode;
  path_ = path;
  std::memset(opaque_, 0, sizeof(opaque_));
  count_.set(0);
  bytes_.set(0);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

// The small buffers go with their arenas; the large ones, which the arenas do not hold, are
// released one by one.
void StashDB::free_records() {
  for (int64_t bidx = 0; bidx < bnum_; bidx++) {
    char* rbuf = buckets_[bidx];
    while (rbuf) {
      char* next = Record::next_of(rbuf);
      const size_t len = Record(rbuf).length();
      if (len > Arena::MAXSMALL) arena_of(bidx)->release(rbuf, len);
      rbuf = next;
    }
    buckets_[bidx] = nullptr;
  }
  for (auto& arena : arenas_) arena.reset();
}

bool StashDB::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "close")) return false;
  report(UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG, "closing the database (path=%s)",
         path_.c_str());
  tran_ = false;
  tranlogs_.clear();
  disable_cursors();
  free_records();
  if (bnum_ >= MAPALLOCMIN) {
    mapfree(buckets_);
  } else {
    delete[] buckets_;
  }
  buckets_ = nullptr;
  count_.set(0);
  bytes_.set(0);
  path_.clear();
  omode_ = 0;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return true;
}

bool StashDB::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "clear")) return false;
  disable_cursors();
  if (count_.get() > 0) {
    if (tran_) {
      for (int64_t bidx = 0; bidx < bnum_; bidx++) {
        for (const char* rbuf = buckets_[bidx]; rbuf; rbuf = Record::next_of(rbuf)) {
          Record rec(rbuf);
          append_undo(true, rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz);
        }
      }
    }
    free_records();
    count_.set(0);
    bytes_.set(0);
  }
  std::memset(opaque_, 0, sizeof(opaque_));
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return true;
}

int64_t StashDB::count() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "count", int64_t{-1},
                   [&] { return count_.get(); });
}

int64_t StashDB::size_impl() const {
  if (omode_ == 0) return 0;
  return static_cast<int64_t>(sizeof(char*)) * bnum_ + RECOVERHEAD * count_.get() + bytes_.get();
}

int64_t StashDB::size() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "size", int64_t{-1},
                   [&] { return size_impl(); });
}

std::string StashDB::path() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "path", std::string(),
                   [&] { return path_; });
}

bool StashDB::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "status")) return false;
  fill_status(strmap, DBTYPE_STASH, DBTYPE_STASH, path_, opaque_, sizeof(opaque_));
  if (strmap->count("bnum_used") > 0) {
    int64_t cnt = 0;
    for (int64_t bidx = 0; bidx < bnum_; bidx++) {
      if (buckets_[bidx]) cnt++;
    }
    (*strmap)["bnum_used"] = strprintf("%lld", static_cast<long long>(cnt));
  }
  fill_status_counts(strmap, count_.get(), size_impl());
  return true;
}

bool StashDB::synchronize(bool, FileProcessor* proc, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "synchronize")) return false;
  return synchronize_in_memory(this, UNIT, omode_, mtrigger_, proc, checker, path_, count_.get(),
                               size_impl());
}

bool StashDB::occupy(bool writable, FileProcessor* proc) {
  ScopedRWLock lock(&mlock_, writable);
  // A closed database hands its empty path, no records and size 0.
  bool ok = run_processor(this, UNIT, __LINE__, proc, "occupy", "processing failed", path_,
                          omode_ != 0 ? count_.get() : 0, size_impl());
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

bool StashDB::begin_transaction_impl(bool wait, const char* func) {
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock lock(&mlock_, true);
      if (!check_open(this, omode_, UNIT, __LINE__, func)) return false;
      if (!check_writer(this, omode_, UNIT, __LINE__, func)) return false;
      if (!tran_) {
        tran_ = true;
        trcount_ = count_.get();
        trbytes_ = bytes_.get();
        trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, func);
        return true;
      }
      if (!wait) {
        set_error(UNIT, __LINE__, func, Error::EC_LOGICAL_INCONSISTENCY, "competition avoided");
        return false;
      }
    }
    wait_for_transaction(wcnt);  // another transaction runs
  }
}

bool StashDB::begin_transaction(bool) { return begin_transaction_impl(true, "begin_transaction"); }

bool StashDB::begin_transaction_try(bool) {
  return begin_transaction_impl(false, "begin_transaction_try");
}

bool StashDB::end_transaction(bool commit) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "end_transaction")) return false;
  if (!check_transaction(this, tran_, UNIT, __LINE__)) return false;
  tran_ = false;  // the replay below writes no undo records
  if (!commit) {
    disable_cursors();
    for (auto it = tranlogs_.rbegin(); it != tranlogs_.rend(); ++it) {
      int64_t bidx = bucket_of(it->key.data(), it->key.size());
      FixedVisitor undo = undo_visitor(it->full, it->value);
      accept_impl(it->key.data(), it->key.size(), &undo, bidx, false);
    }
    count_.set(trcount_);
    bytes_.set(trbytes_);
    for (size_t slot = 0; slot < RLOCKSLOT; slot++) compact_if_sparse(slot);
  }
  tranlogs_.clear();
  trigger_end_transaction(mtrigger_, commit);
  return true;
}

StashDB::Cursor* StashDB::cursor() { return new Cursor(this); }

void StashDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                  const char* message) {
  pass_log(&mlock_, logger_, file, line, func, kind, message);
}

bool StashDB::tune_logger(Logger* logger, uint32_t kinds) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_logger", [&] {
    logger_ = logger;
    logkinds_ = kinds;
  });
}

bool StashDB::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

bool StashDB::tune_buckets(int64_t bnum) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_buckets", [&] {
    if (bnum < 1) {
      bnum_ = DEFBNUM;
    } else if (bnum > INT16MAX) {
      bnum_ = nearbyprime(bnum);
    } else {
      bnum_ = bnum;
    }
  });
}

// ---- Cursor -----------------------------------------------------------------------------------

StashDB::Cursor::Cursor(StashDB* db) : db_(db), bidx_(-1), rbuf_(nullptr) {
  ScopedRWLock lock(&db_->mlock_, true);
  db_->curs_.push_back(this);
}

StashDB::Cursor::~Cursor() {
  if (!db_) return;
  ScopedRWLock lock(&db_->mlock_, true);
  auto& curs = db_->curs_;
  curs.erase(std::remove(curs.begin(), curs.end(), this), curs.end());
}

bool StashDB::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_cursor_visit(db_, db_->omode_, writable, bidx_ >= 0, UNIT, __LINE__)) return false;
  Record rec(rbuf_);
  size_t vsiz;
  const char* vbuf = visitor->visit_full(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, &vsiz);
  if (vbuf == Visitor::NOP) {
    if (step) step_impl();
    return true;
  }
  // A removal moves this cursor on through escape_cursors; a rebuild repoints it.
  FixedVisitor repeater(vbuf, vsiz);
  const int64_t bidx = bidx_;
  db_->accept_impl(rec.kbuf, rec.ksiz, &repeater, bidx, false);
  db_->compact_if_sparse(bidx % RLOCKSLOT);  // may move this cursor's buffer: it follows
  if (vbuf != Visitor::REMOVE && step && bidx_ >= 0) step_impl();
  return true;
}

bool StashDB::Cursor::jump() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  bidx_ = -1;
  rbuf_ = nullptr;
  for (int64_t bidx = 0; bidx < db_->bnum_; bidx++) {
    if (db_->buckets_[bidx]) {
      bidx_ = bidx;
      rbuf_ = db_->buckets_[bidx];
      return true;
    }
  }
  return no_record(db_, UNIT, __LINE__, "jump");
}

bool StashDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  bidx_ = -1;
  rbuf_ = nullptr;
  int64_t bidx = db_->bucket_of(kbuf, ksiz);
  for (char* rbuf = db_->buckets_[bidx]; rbuf; rbuf = Record::next_of(rbuf)) {
    if (Record::has_key(rbuf, kbuf, ksiz)) {
      bidx_ = bidx;
      rbuf_ = rbuf;
      return true;
    }
  }
  return no_record(db_, UNIT, __LINE__, "jump");
}

bool StashDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

bool StashDB::Cursor::jump_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "jump_back");
}

bool StashDB::Cursor::jump_back(const char*, size_t) { return jump_back(); }

bool StashDB::Cursor::jump_back(const std::string&) { return jump_back(); }

bool StashDB::Cursor::step() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "step")) return false;
  if (bidx_ < 0) return no_record(db_, UNIT, __LINE__, "step");
  return step_impl();
}

bool StashDB::Cursor::step_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "step_back");
}

StashDB* StashDB::Cursor::db() { return db_; }

bool StashDB::Cursor::step_impl() {
  char* next = Record::next_of(rbuf_);
  if (next) {
    rbuf_ = next;
    return true;
  }
  while (++bidx_ < db_->bnum_) {
    if (db_->buckets_[bidx_]) {
      rbuf_ = db_->buckets_[bidx_];
      return true;
    }
  }
  db_->set_error(UNIT, __LINE__, "step", Error::EC_NO_RECORD, "no record");
  bidx_ = -1;
  rbuf_ = nullptr;
  return false;
}

}  // namespace zembra
