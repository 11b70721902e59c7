// zbcachedb.cc: CacheDB, 16 slots of bucket trees and access lists with eviction.
#include "zbcachedb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "zbutil.h"

namespace zembra {

namespace {

const char* const UNIT = "zbcachedb";
const uint64_t NOCAP = 1ULL << 63;  // the per-slot capacity of "no limit"

}  // namespace

// Record block, one malloc'd block per record: a 40-byte header, the key bytes, then the stored
// value bytes (compressed with OPT_COMPRESS). Header, in host byte order:
//   0   4  bits 0-19 key size, bits 20-31 the record's hash fold
//   4   4  stored value size
//   8   8  left child in the bucket tree      16  8  right child
//   24  8  older neighbour in the access list 32  8  newer neighbour
// Invariants: (1) a record hangs from exactly one bucket tree of its slot and sits once in the
// slot's access list, oldest first; (2) the slot's record bytes are the sum over its records of
// key size + stored size + 40; (3) while cursors are registered, access-list links and the
// slot's first/last change only under curlock_, since cursors step across slots under it.
struct CacheDB::Record {
  uint32_t ksiz;  // key size and fold
  uint32_t vsiz;
  Record* left;
  Record* right;
  Record* prev;
  Record* next;

  static const uint32_t KSIZMASK = 0xFFFFF;
  uint32_t key_size() const { return ksiz & KSIZMASK; }
  uint32_t fold() const { return ksiz & ~KSIZMASK; }
  char* kbuf() { return reinterpret_cast<char*>(this) + sizeof(Record); }
  char* vbuf() { return kbuf() + key_size(); }
  size_t block_size() const { return sizeof(Record) + key_size() + vsiz; }
};

struct CacheDB::Slot {
  Mutex lock;          // guards the members below for single-record operations
  Record** buckets;    // roots of the bucket trees
  uint64_t bnum;
  uint64_t capcnt;     // count capacity of the slot
  uint64_t capsiz;     // size capacity of the slot
  Record* first;       // oldest record
  Record* last;        // newest record
  uint64_t count;
  uint64_t size;       // invariant (2)
  std::vector<TranLog> trlogs;  // oldest first
};

namespace {

// The fold of x (the hash shifted right by 4), stored in bits 20 to 31 of the first header word.
uint32_t fold_of(uint64_t x) {
  uint32_t fold = static_cast<uint32_t>(x << 16) ^ static_cast<uint32_t>(x) ^
                  static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x >> 16);
  return fold & 0xFFF00000U;
}

// Bucket tree order of (fold, key) against a record: >0 goes left, <0 goes right, 0 is a hit.
// A larger fold, a shorter key or a smaller key goes left.
int compare_node(uint32_t fold, const char* kbuf, size_t ksiz, uint32_t rfold, const char* rkbuf,
                 size_t rksiz) {
  if (fold > rfold) return 1;
  if (fold < rfold) return -1;
  if (ksiz < rksiz) return 1;
  if (ksiz > rksiz) return -1;
  int cmp = std::memcmp(kbuf, rkbuf, ksiz);
  if (cmp < 0) return 1;
  if (cmp > 0) return -1;
  return 0;
}

// Holds the mutexes of a set of slots, given in ascending order, for a scope.
template <class SLOT>
class ScopedSlotMutexes {
 public:
  ScopedSlotMutexes(SLOT* slots, const std::vector<int32_t>& idxs)
      : slots_(slots), idxs_(idxs), held_(0) {
    for (int32_t idx : idxs_) {
      slots_[idx].lock.lock();
      held_++;
    }
  }
  ~ScopedSlotMutexes() {
    for (size_t i = 0; i < held_; i++) slots_[idxs_[i]].lock.unlock();
  }
  ScopedSlotMutexes(const ScopedSlotMutexes&) = delete;
  ScopedSlotMutexes& operator=(const ScopedSlotMutexes&) = delete;

 private:
  SLOT* slots_;
  const std::vector<int32_t>& idxs_;
  size_t held_;
};

}  // namespace

// One worker of scan_parallel over the slots given to it.
class CacheDB::ScanWorker : public Thread {
 public:
  ScanWorker(CacheDB* db, Visitor* visitor, ProgressChecker* checker, int64_t allcnt)
      : db_(db), visitor_(visitor), checker_(checker), allcnt_(allcnt), sidxs_(),
        failed_(false), error_() {}
  void add_slot(int32_t sidx) { sidxs_.push_back(sidx); }
  void run() override {
    for (int32_t sidx : sidxs_) {
      Slot* slot = db_->slots_ + sidx;
      std::lock_guard<Mutex> lock(slot->lock);
      for (Record* rec = slot->first; rec; rec = rec->next) {
        const char* vbuf = rec->vbuf();
        size_t vsiz = rec->vsiz;
        std::unique_ptr<char[]> zbuf;
        if (db_->comp_) {
          size_t zsiz;
          zbuf.reset(db_->comp_->decompress(vbuf, vsiz, &zsiz));
          if (zbuf) {
            vbuf = zbuf.get();
            vsiz = zsiz;
          }
        }
        size_t rsiz;
        visitor_->visit_full(rec->kbuf(), rec->key_size(), vbuf, vsiz, &rsiz);
        if (checker_ && !checker_->check("scan_parallel", "processing", -1, allcnt_)) {
          db_->set_error(UNIT, __LINE__, "scan_parallel", Error::EC_LOGICAL_INCONSISTENCY,
                         "checker failed");
          error_ = db_->error();
          failed_ = true;
          break;
        }
      }
    }
  }
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

 private:
  CacheDB* db_;
  Visitor* visitor_;
  ProgressChecker* checker_;
  int64_t allcnt_;
  std::vector<int32_t> sidxs_;
  bool failed_;
  Error error_;
};

CacheDB::CacheDB()
    : mlock_(), curlock_(), error_(), logger_(nullptr), logkinds_(0), mtrigger_(nullptr),
      omode_(0), curs_(), path_(), type_(DBTYPE_CACHE), opts_(0), bnum_(DEFBNUM), capcnt_(-1),
      capsiz_(-1), opaque_(), tcomp_(ZLIBRAWCOMP), comp_(nullptr), slots_(new Slot[SLOTNUM]),
      scnt_(0), tran_(false) {
  static_assert(sizeof(void*) != 8 || sizeof(Record) == 40, "a record header of 40 bytes");
  for (int32_t i = 0; i < SLOTNUM; i++) {
    Slot* slot = slots_ + i;
    slot->buckets = nullptr;
    slot->bnum = 0;
    slot->capcnt = NOCAP;
    slot->capsiz = NOCAP;
    slot->first = nullptr;
    slot->last = nullptr;
    slot->count = 0;
    slot->size = 0;
  }
}

CacheDB::~CacheDB() {
  if (omode_ != 0) close();
  {
    ScopedRWLock lock(&mlock_, true);
    for (Cursor* cur : curs_) cur->db_ = nullptr;
    curs_.clear();
  }
  delete[] slots_;
}

bool CacheDB::accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "accept")) return false;
  if (writable && !(omode_ & MODE_WRITER)) {
    set_error(UNIT, __LINE__, "accept", Error::EC_NO_PERMISSION, "permission denied");
    return false;
  }
  if (ksiz > KSIZMAX) ksiz = KSIZMAX;
  uint64_t hash = hashmurmur(kbuf, ksiz);
  Slot* slot = slots_ + (hash & (SLOTNUM - 1));
  std::lock_guard<Mutex> slock(slot->lock);
  return accept_impl(slot, hash >> 4, kbuf, ksiz, visitor, comp_,
                     scnt_.load(std::memory_order_acquire) == 0, false);
}

CacheDB::Record* CacheDB::find_record(Slot* slot, uint64_t x, const char* kbuf,
                                      size_t ksiz) const {
  uint32_t fold = fold_of(x);
  Record* rec = slot->buckets[x % slot->bnum];
  while (rec) {
    int cmp = compare_node(fold, kbuf, ksiz, rec->fold(), rec->kbuf(), rec->key_size());
    if (cmp == 0) return rec;
    rec = cmp > 0 ? rec->left : rec->right;
  }
  return nullptr;
}

bool CacheDB::accept_impl(Slot* slot, uint64_t x, const char* kbuf, size_t ksiz,
                          Visitor* visitor, Compressor* comp, bool move, bool replay) {
  const bool curmove = !curs_.empty();
  const bool logging = tran_ && !replay;
  const uint32_t fold = fold_of(x);
  Record** entp = slot->buckets + x % slot->bnum;  // the link that points at rec
  Record* rec = *entp;
  while (rec) {
    int cmp = compare_node(fold, kbuf, ksiz, rec->fold(), rec->kbuf(), rec->key_size());
    if (cmp == 0) break;
    entp = cmp > 0 ? &rec->left : &rec->right;
    rec = *entp;
  }
  if (!rec) {
    size_t vsiz;
    const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
    if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) return true;
    std::unique_ptr<char[]> zbuf;
    if (comp) {
      size_t zsiz;
      zbuf.reset(comp->compress(vbuf, vsiz, &zsiz));
      if (zbuf) {
        vbuf = zbuf.get();
        vsiz = zsiz;
      }
    }
    if (vsiz > UINT32MAX) {
      set_error(UNIT, __LINE__, "accept", Error::EC_INVALID_OPERATION, "too long value");
      return false;
    }
    if (logging) slot->trlogs.push_back(TranLog{false, std::string(kbuf, ksiz), std::string()});
    rec = static_cast<Record*>(std::malloc(sizeof(Record) + ksiz + vsiz));
    if (!rec) throw std::bad_alloc();
    rec->ksiz = fold | static_cast<uint32_t>(ksiz);
    rec->vsiz = static_cast<uint32_t>(vsiz);
    rec->left = nullptr;
    rec->right = nullptr;
    rec->next = nullptr;
    std::memcpy(rec->kbuf(), kbuf, ksiz);
    std::memcpy(rec->vbuf(), vbuf, vsiz);
    *entp = rec;
    {
      std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
      if (curmove) culk.lock();
      rec->prev = slot->last;
      if (slot->last) {
        slot->last->next = rec;
      } else {
        slot->first = rec;
      }
      slot->last = rec;
    }
    slot->count++;
    slot->size += sizeof(Record) + ksiz + vsiz;
    if (!tran_ && !replay) adjust_slot_capacity(slot);
    return true;
  }
  const char* rvbuf = rec->vbuf();
  size_t rvsiz = rec->vsiz;
  std::unique_ptr<char[]> dbuf;
  if (comp) {
    size_t dsiz;
    dbuf.reset(comp->decompress(rvbuf, rvsiz, &dsiz));
    if (dbuf) {
      rvbuf = dbuf.get();
      rvsiz = dsiz;
    }
  }
  size_t vsiz;
  const char* vbuf = visitor->visit_full(rec->kbuf(), rec->key_size(), rvbuf, rvsiz, &vsiz);
  if (vbuf == Visitor::REMOVE) {
    if (logging) {
      slot->trlogs.push_back(TranLog{true, std::string(rec->kbuf(), rec->key_size()),
                                     std::string(rec->vbuf(), rec->vsiz)});
    }
    {
      std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
      if (curmove) {
        culk.lock();
        escape_cursors(rec);
      }
      if (rec->prev) {
        rec->prev->next = rec->next;
      } else {
        slot->first = rec->next;
      }
      if (rec->next) {
        rec->next->prev = rec->prev;
      } else {
        slot->last = rec->prev;
      }
    }
    // Unlink from the tree: a lone child takes the node's place; with two children, the
    // rightmost node of the left subtree does (the left child itself when it has no right one).
    if (!rec->left) {
      *entp = rec->right;
    } else if (!rec->right) {
      *entp = rec->left;
    } else if (!rec->left->right) {
      *entp = rec->left;
      rec->left->right = rec->right;
    } else {
      Record** pentp = &rec->left;
      Record* pivot = rec->left;
      while (pivot->right) {
        pentp = &pivot->right;
        pivot = pivot->right;
      }
      *pentp = pivot->left;
      pivot->left = rec->left;
      pivot->right = rec->right;
      *entp = pivot;
    }
    slot->count--;
    slot->size -= rec->block_size();
    std::free(rec);
    return true;
  }
  bool grown = false;
  if (vbuf != Visitor::NOP) {
    std::unique_ptr<char[]> zbuf;
    if (comp) {
      size_t zsiz;
      zbuf.reset(comp->compress(vbuf, vsiz, &zsiz));
      if (zbuf) {
        vbuf = zbuf.get();
        vsiz = zsiz;
      }
    }
    if (vsiz > UINT32MAX) {
      set_error(UNIT, __LINE__, "accept", Error::EC_INVALID_OPERATION, "too long value");
      return false;
    }
    if (logging) {
      slot->trlogs.push_back(TranLog{true, std::string(rec->kbuf(), rec->key_size()),
                                     std::string(rec->vbuf(), rec->vsiz)});
    }
    if (vsiz > rec->vsiz) {
      // The new value may lie inside the block that is about to move.
      std::string vcopy;
      const char* bbeg = reinterpret_cast<const char*>(rec);
      if (vbuf >= bbeg && vbuf < bbeg + rec->block_size()) {
        vcopy.assign(vbuf, vsiz);
        vbuf = vcopy.data();
      }
      std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
      if (curmove) culk.lock();
      // The old address is kept as a number: after realloc it may only be compared.
      const uintptr_t oaddr = reinterpret_cast<uintptr_t>(rec);
      Record* nrec =
          static_cast<Record*>(std::realloc(rec, sizeof(Record) + rec->key_size() + vsiz));
      if (!nrec) throw std::bad_alloc();
      if (reinterpret_cast<uintptr_t>(nrec) != oaddr) {
        if (curmove) adjust_cursors(oaddr, nrec);
        *entp = nrec;
        if (nrec->prev) {
          nrec->prev->next = nrec;
        } else {
          slot->first = nrec;
        }
        if (nrec->next) {
          nrec->next->prev = nrec;
        } else {
          slot->last = nrec;
        }
        rec = nrec;
      }
      slot->size += vsiz - rec->vsiz;
      std::memcpy(rec->vbuf(), vbuf, vsiz);
      grown = !tran_ && !replay;
    } else {
      slot->size -= rec->vsiz - vsiz;
      std::memmove(rec->vbuf(), vbuf, vsiz);
    }
    rec->vsiz = static_cast<uint32_t>(vsiz);
  }
  if (move && rec != slot->last) {
    std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
    if (curmove) {
      culk.lock();
      escape_cursors(rec);
    }
    if (rec->prev) {
      rec->prev->next = rec->next;
    } else {
      slot->first = rec->next;
    }
    rec->next->prev = rec->prev;
    rec->prev = slot->last;
    rec->next = nullptr;
    slot->last->next = rec;
    slot->last = rec;
  }
  if (grown) adjust_slot_capacity(slot);
  return true;
}

void CacheDB::adjust_slot_capacity(Slot* slot) {
  if ((slot->count > slot->capcnt || slot->size > slot->capsiz) && slot->first) {
    Record* rec = slot->first;
    uint64_t hash = hashmurmur(rec->kbuf(), rec->key_size());
    FixedVisitor remover(Visitor::REMOVE, 0);
    accept_impl(slot, hash >> 4, rec->kbuf(), rec->key_size(), &remover, nullptr, false, true);
  }
}

void CacheDB::escape_cursors(Record* rec) {
  for (Cursor* cur : curs_) {
    if (cur->rec_ == rec) cur->step_impl();
  }
}

void CacheDB::adjust_cursors(uintptr_t oaddr, Record* nrec) {
  for (Cursor* cur : curs_) {
    if (reinterpret_cast<uintptr_t>(cur->rec_) == oaddr) cur->rec_ = nrec;
  }
}

void CacheDB::disable_cursors() {
  std::lock_guard<Mutex> lock(curlock_);
  for (Cursor* cur : curs_) {
    cur->sidx_ = -1;
    cur->rec_ = nullptr;
  }
}

bool CacheDB::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                          bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "accept_bulk")) return false;
  if (writable && !(omode_ & MODE_WRITER)) {
    set_error(UNIT, __LINE__, "accept_bulk", Error::EC_NO_PERMISSION, "permission denied");
    return false;
  }
  visitor->visit_before();
  std::vector<uint64_t> hashes;
  std::vector<int32_t> sidxs;
  hashes.reserve(keys.size());
  sidxs.reserve(keys.size());
  for (const std::string& key : keys) {
    uint64_t hash = hashmurmur(key.data(), std::min(key.size(), KSIZMAX));
    hashes.push_back(hash);
    sidxs.push_back(hash & (SLOTNUM - 1));
  }
  std::sort(sidxs.begin(), sidxs.end());
  sidxs.erase(std::unique(sidxs.begin(), sidxs.end()), sidxs.end());
  bool ok = true;
  {
    ScopedSlotMutexes<Slot> held(slots_, sidxs);
    const bool move = scnt_.load(std::memory_order_acquire) == 0;
    for (size_t i = 0; i < keys.size(); i++) {
      Slot* slot = slots_ + (hashes[i] & (SLOTNUM - 1));
      if (!accept_impl(slot, hashes[i] >> 4, keys[i].data(), std::min(keys[i].size(), KSIZMAX),
                       visitor, comp_, move, false)) {
        ok = false;
      }
    }
  }
  visitor->visit_after();
  return ok;
}

bool CacheDB::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(__LINE__, "iterate")) return false;
  if (writable && !(omode_ & MODE_WRITER)) {
    set_error(UNIT, __LINE__, "iterate", Error::EC_NO_PERMISSION, "permission denied");
    return false;
  }
  visitor->visit_before();
  bool ok = true;
  int64_t allcnt = count_impl();
  if (checker && !checker->check("iterate", "beginning", 0, allcnt)) {
    set_error(UNIT, __LINE__, "iterate", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    ok = false;
  }
  int64_t curcnt = 0;
  for (int32_t sidx = 0; ok && sidx < SLOTNUM; sidx++) {
    Slot* slot = slots_ + sidx;
    Record* rec = slot->first;
    while (rec) {
      // Taken first: the visit may remove rec or move it, and an eviction after a growth
      // removes the slot's oldest record, which is never the next one.
      Record* next = rec->next;
      const char* vbuf = rec->vbuf();
      size_t vsiz = rec->vsiz;
      std::unique_ptr<char[]> dbuf;
      if (comp_) {
        size_t dsiz;
        dbuf.reset(comp_->decompress(vbuf, vsiz, &dsiz));
        if (dbuf) {
          vbuf = dbuf.get();
          vsiz = dsiz;
        }
      }
      size_t rsiz;
      const char* rbuf = visitor->visit_full(rec->kbuf(), rec->key_size(), vbuf, vsiz, &rsiz);
      if (rbuf != Visitor::NOP) {
        FixedVisitor repeater(rbuf, rsiz);
        uint64_t hash = hashmurmur(rec->kbuf(), rec->key_size());
        if (!accept_impl(slot, hash >> 4, rec->kbuf(), rec->key_size(), &repeater, comp_, false,
                         false)) {
          ok = false;
        }
      }
      curcnt++;
      if (checker && !checker->check("iterate", "processing", curcnt, allcnt)) {
        set_error(UNIT, __LINE__, "iterate", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
        ok = false;
        break;
      }
      rec = next;
    }
  }
  if (ok && checker && !checker->check("iterate", "ending", -1, allcnt)) {
    set_error(UNIT, __LINE__, "iterate", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    ok = false;
  }
  if (ok) trigger_meta(MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return ok;
}

bool CacheDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "scan_parallel")) return false;
  if (thnum < 1) thnum = 1;
  if (thnum > static_cast<size_t>(SLOTNUM)) thnum = SLOTNUM;  // gives 16 all the same
  // 2 raised to the integer part of log2(thnum x sqrt 2): 1 -> 1, 2 -> 2, 3..5 -> 4, 6..11 -> 8.
  size_t wnum = static_cast<size_t>(1) << static_cast<int>(std::log2(thnum * std::sqrt(2.0)));
  if (wnum > static_cast<size_t>(SLOTNUM)) wnum = SLOTNUM;
  visitor->visit_before();
  int64_t allcnt = count_impl();
  if (checker && !checker->check("scan_parallel", "beginning", -1, allcnt)) {
    set_error(UNIT, __LINE__, "scan_parallel", Error::EC_LOGICAL_INCONSISTENCY,
              "checker failed");
    visitor->visit_after();
    return false;
  }
  bool ok = true;
  scnt_.fetch_add(1);
  {
    std::vector<std::unique_ptr<ScanWorker>> workers;
    for (size_t i = 0; i < wnum; i++) {
      workers.emplace_back(new ScanWorker(this, visitor, checker, allcnt));
    }
    for (int32_t sidx = 0; sidx < SLOTNUM; sidx++) workers[sidx % wnum]->add_slot(sidx);
    for (auto& worker : workers) worker->start();
    for (auto& worker : workers) worker->join();
    for (auto& worker : workers) {
      if (worker->failed()) {
        *error_ = worker->error();
        ok = false;
      }
    }
  }
  scnt_.fetch_sub(1);
  if (ok && checker && !checker->check("scan_parallel", "ending", -1, allcnt)) {
    set_error(UNIT, __LINE__, "scan_parallel", Error::EC_LOGICAL_INCONSISTENCY,
              "checker failed");
    ok = false;
  }
  if (ok) trigger_meta(MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return ok;
}

BasicDB::Error CacheDB::error() const { return error_; }

void CacheDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                        const char* message) {
  error_->set(code, message);
  if (logger_) {
    report(file, line, func, error_kind(code), "%d: %s: %s", static_cast<int>(code),
           Error::codename(code), message);
  }
}

void CacheDB::report(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* format, ...) {
  if (!logger_ || !(logkinds_ & kind)) return;
  va_list ap;
  va_start(ap, format);
  report_valist(file, line, func, kind, format, ap);
  va_end(ap);
}

void CacheDB::report_valist(const char* file, int32_t line, const char* func, Logger::Kind kind,
                            const char* format, va_list ap) {
  BasicDB::report_valist(logger_, logkinds_, path_, file, line, func, kind, format, ap);
}

void CacheDB::trigger_meta(MetaTrigger::Kind kind, const char* message) {
  if (mtrigger_) mtrigger_->trigger(kind, message);
}

bool CacheDB::check_open(int32_t line, const char* func) {
  if (omode_ != 0) return true;
  set_error(UNIT, line, func, Error::EC_INVALID_OPERATION, "not opened");
  return false;
}

bool CacheDB::check_closed(int32_t line, const char* func) {
  if (omode_ == 0) return true;
  set_error(UNIT, line, func, Error::EC_INVALID_OPERATION, "already opened");
  return false;
}

bool CacheDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "open")) return false;
  if (mode == 0) {
    // A recorded mode of 0 means closed: such an open would report success yet stay closed.
    set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "invalid mode");
    return false;
  }
  report(UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG, "opening the database (path=%s)",
         path.c_str());
  const uint64_t bnum = nearbyprime(bnum_ / SLOTNUM);
  const uint64_t share = sizeof(*this) / SLOTNUM;  // the slot's share of the base of size()
  uint64_t capcnt = capcnt_ > 0 ? capcnt_ / SLOTNUM + 1 : NOCAP;
  uint64_t capsiz = capsiz_ > 0 ? capsiz_ / SLOTNUM + 1 : NOCAP;
  if (capsiz > share) capsiz -= share;
  if (capsiz > bnum * sizeof(Record*)) capsiz -= bnum * sizeof(Record*);
  int32_t done = 0;
  try {
    for (; done < SLOTNUM; done++) {
      Slot* slot = slots_ + done;
      if (static_cast<int64_t>(bnum) >= MAPALLOCMIN) {
        slot->buckets = static_cast<Record**>(mapalloc(bnum * sizeof(Record*)));
      } else {
        slot->buckets = new Record*[bnum]();
      }
      slot->bnum = bnum;
    }
  } catch (...) {
    for (int32_t i = 0; i < done; i++) {
      Slot* slot = slots_ + i;
      if (static_cast<int64_t>(slot->bnum) >= MAPALLOCMIN) {
        mapfree(slot->buckets);
      } else {
        delete[] slot->buckets;
      }
      slot->buckets = nullptr;
      slot->bnum = 0;
    }
    throw;
  }
  for (int32_t i = 0; i < SLOTNUM; i++) {
    Slot* slot = slots_ + i;
    slot->capcnt = capcnt;
    slot->capsiz = capsiz;
    slot->first = nullptr;
    slot->last = nullptr;
    slot->count = 0;
    slot->size = 0;
  }
  comp_ = (opts_ & OPT_COMPRESS) ? tcomp_ : nullptr;
  omode_ = mode;
  path_ = path;
  std::memset(opaque_, 0, sizeof(opaque_));
  trigger_meta(MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

void CacheDB::free_slot(Slot* slot) {
  Record* rec = slot->last;
  while (rec) {
    Record* prev = rec->prev;
    std::free(rec);
    rec = prev;
  }
  slot->first = nullptr;
  slot->last = nullptr;
  slot->count = 0;
  slot->size = 0;
}

bool CacheDB::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(__LINE__, "close")) return false;
  report(UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG, "closing the database (path=%s)",
         path_.c_str());
  tran_ = false;
  disable_cursors();
  for (int32_t i = 0; i < SLOTNUM; i++) {
    Slot* slot = slots_ + i;
    slot->trlogs.clear();
    free_slot(slot);
    if (static_cast<int64_t>(slot->bnum) >= MAPALLOCMIN) {
      mapfree(slot->buckets);
    } else {
      delete[] slot->buckets;
    }
    slot->buckets = nullptr;
    slot->bnum = 0;
  }
  comp_ = nullptr;
  path_.clear();
  omode_ = 0;
  trigger_meta(MetaTrigger::TRIGGER_CLOSE, "close");
  return true;
}

bool CacheDB::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(__LINE__, "clear")) return false;
  disable_cursors();
  for (int32_t i = 0; i < SLOTNUM; i++) {
    Slot* slot = slots_ + i;
    if (tran_) {
      // Newest first, so that the replay, newest undo record first, restores the old order.
      for (Record* rec = slot->last; rec; rec = rec->prev) {
        slot->trlogs.push_back(TranLog{true, std::string(rec->kbuf(), rec->key_size()),
                                       std::string(rec->vbuf(), rec->vsiz)});
      }
    }
    free_slot(slot);
    std::memset(slot->buckets, 0, slot->bnum * sizeof(Record*));
  }
  std::memset(opaque_, 0, sizeof(opaque_));
  trigger_meta(MetaTrigger::TRIGGER_CLEAR, "clear");
  return true;
}

int64_t CacheDB::count_impl() {
  int64_t cnt = 0;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    std::lock_guard<Mutex> lock(slots_[i].lock);
    cnt += slots_[i].count;
  }
  return cnt;
}

int64_t CacheDB::size_impl() {
  int64_t sum = sizeof(*this);
  for (int32_t i = 0; i < SLOTNUM; i++) {
    std::lock_guard<Mutex> lock(slots_[i].lock);
    sum += slots_[i].size + slots_[i].bnum * sizeof(Record*);
  }
  return sum;
}

int64_t CacheDB::count() {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "count")) return -1;
  return count_impl();
}

int64_t CacheDB::size() {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "size")) return -1;
  return size_impl();
}

std::string CacheDB::path() {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "path")) return std::string();
  return path_;
}

bool CacheDB::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(__LINE__, "status")) return false;
  (*strmap)["type"] = strprintf("%u", static_cast<unsigned>(DBTYPE_CACHE));
  (*strmap)["realtype"] = strprintf("%u", static_cast<unsigned>(type_));
  (*strmap)["path"] = path_;
  (*strmap)["libver"] = strprintf("%u", static_cast<unsigned>(LIBVER));
  (*strmap)["librev"] = strprintf("%u", static_cast<unsigned>(LIBREV));
  (*strmap)["fmtver"] = strprintf("%u", static_cast<unsigned>(FMTVER));
  (*strmap)["chksum"] = strprintf("%u", 255U);
  (*strmap)["opts"] = strprintf("%u", static_cast<unsigned>(opts_));
  (*strmap)["bnum"] = strprintf("%lld", static_cast<long long>(bnum_));
  (*strmap)["capcnt"] = strprintf("%lld", static_cast<long long>(capcnt_));
  (*strmap)["capsiz"] = strprintf("%lld", static_cast<long long>(capsiz_));
  (*strmap)["recovered"] = strprintf("%d", 0);
  (*strmap)["reorganized"] = strprintf("%d", 0);
  if (strmap->count("opaque") > 0) (*strmap)["opaque"] = std::string(opaque_, sizeof(opaque_));
  if (strmap->count("bnum_used") > 0) {
    int64_t cnt = 0;
    for (int32_t i = 0; i < SLOTNUM; i++) {
      const Slot* slot = slots_ + i;
      for (uint64_t bidx = 0; bidx < slot->bnum; bidx++) {
        if (slot->buckets[bidx]) cnt++;
      }
    }
    (*strmap)["bnum_used"] = strprintf("%lld", static_cast<long long>(cnt));
  }
  (*strmap)["count"] = strprintf("%lld", static_cast<long long>(count_impl()));
  (*strmap)["size"] = strprintf("%lld", static_cast<long long>(size_impl()));
  return true;
}

bool CacheDB::synchronize(bool, FileProcessor* proc, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "synchronize")) return false;
  bool ok = true;
  if ((omode_ & MODE_WRITER) && checker &&
      !checker->check("synchronize", "nothing to be synchronized", -1, -1)) {
    set_error(UNIT, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    return false;
  }
  if (proc) {
    if (checker && !checker->check("synchronize", "running the post processor", -1, -1)) {
      set_error(UNIT, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY,
                "checker failed");
      return false;
    }
    if (!proc->process(path_, count_impl(), size_impl())) {
      set_error(UNIT, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY,
                "postprocessing failed");
      ok = false;
    }
  }
  trigger_meta(MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
  return ok;
}

bool CacheDB::occupy(bool writable, FileProcessor* proc) {
  ScopedRWLock lock(&mlock_, writable);
  bool ok = true;
  // A closed database hands its empty path, no records and the object's own size.
  if (proc && !proc->process(path_, count_impl(), size_impl())) {
    set_error(UNIT, __LINE__, "occupy", Error::EC_LOGICAL_INCONSISTENCY, "processing failed");
    ok = false;
  }
  trigger_meta(MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

bool CacheDB::begin_transaction_impl(bool wait, const char* func) {
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock lock(&mlock_, true);
      if (!check_open(__LINE__, func)) return false;
      if (!(omode_ & MODE_WRITER)) {
        set_error(UNIT, __LINE__, func, Error::EC_NO_PERMISSION, "permission denied");
        return false;
      }
      if (!tran_) {
        tran_ = true;
        trigger_meta(MetaTrigger::TRIGGER_BEGIN_TRANSACTION, func);
        return true;
      }
      if (!wait) {
        set_error(UNIT, __LINE__, func, Error::EC_LOGICAL_INCONSISTENCY, "competition avoided");
        return false;
      }
    }
    // Another transaction runs: wait with the method lock released, 8192 processor yields and
    // then 21 ms pauses between attempts.
    if (wcnt < 8192) {
      Thread::yield();
    } else {
      Thread::chill();
    }
  }
}

bool CacheDB::begin_transaction(bool) { return begin_transaction_impl(true, "begin_transaction"); }

bool CacheDB::begin_transaction_try(bool) {
  return begin_transaction_impl(false, "begin_transaction_try");
}

bool CacheDB::end_transaction(bool commit) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(__LINE__, "end_transaction")) return false;
  if (!tran_) {
    set_error(UNIT, __LINE__, "end_transaction", Error::EC_INVALID_OPERATION,
              "not in transaction");
    return false;
  }
  if (!commit) disable_cursors();
  for (int32_t i = 0; i < SLOTNUM; i++) {
    Slot* slot = slots_ + i;
    if (!commit) {
      // Stored bytes go back as they were: no compressor, no move, no undo record.
      for (auto it = slot->trlogs.rbegin(); it != slot->trlogs.rend(); ++it) {
        uint64_t hash = hashmurmur(it->key.data(), it->key.size());
        if (it->full) {
          FixedVisitor setter(it->value.data(), it->value.size(), true);
          accept_impl(slot, hash >> 4, it->key.data(), it->key.size(), &setter, nullptr, false,
                      true);
        } else {
          FixedVisitor remover(Visitor::REMOVE, 0);
          accept_impl(slot, hash >> 4, it->key.data(), it->key.size(), &remover, nullptr, false,
                      true);
        }
      }
    }
    slot->trlogs.clear();
    adjust_slot_capacity(slot);
  }
  tran_ = false;
  trigger_meta(commit ? MetaTrigger::TRIGGER_COMMIT_TRANSACTION
                      : MetaTrigger::TRIGGER_ABORT_TRANSACTION,
               "end_transaction");
  return true;
}

CacheDB::Cursor* CacheDB::cursor() { return new Cursor(this); }

void CacheDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                  const char* message) {
  ScopedRWLock lock(&mlock_, false);
  if (logger_) logger_->log(file, line, func, kind, message);
}

bool CacheDB::tune_logger(Logger* logger, uint32_t kinds) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "tune_logger")) return false;
  logger_ = logger;
  logkinds_ = kinds;
  return true;
}

bool CacheDB::tune_meta_trigger(MetaTrigger* trigger) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "tune_meta_trigger")) return false;
  mtrigger_ = trigger;
  return true;
}

bool CacheDB::tune_options(int8_t opts) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "tune_options")) return false;
  opts_ = static_cast<uint8_t>(opts);
  return true;
}

bool CacheDB::tune_buckets(int64_t bnum) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "tune_buckets")) return false;
  bnum_ = bnum < 0 ? DEFBNUM : bnum;
  return true;
}

bool CacheDB::tune_compressor(Compressor* comp) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "tune_compressor")) return false;
  tcomp_ = comp;
  return true;
}

bool CacheDB::cap_count(int64_t count) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "cap_count")) return false;
  capcnt_ = count;
  return true;
}

bool CacheDB::cap_size(int64_t size) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "cap_size")) return false;
  capsiz_ = size;
  return true;
}

bool CacheDB::tune_type(int8_t type) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(__LINE__, "tune_type")) return false;
  type_ = static_cast<uint8_t>(type);
  return true;
}

uint8_t CacheDB::type() {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(__LINE__, "type")) return 0;
  return type_;
}

bool CacheDB::reorganized() {
  ScopedRWLock lock(&mlock_, false);
  check_open(__LINE__, "reorganized");
  return false;
}

bool CacheDB::recovered() {
  ScopedRWLock lock(&mlock_, false);
  check_open(__LINE__, "recovered");
  return false;
}

// ---- Cursor -----------------------------------------------------------------------------------

CacheDB::Cursor::Cursor(CacheDB* db) : db_(db), sidx_(-1), rec_(nullptr) {
  ScopedRWLock lock(&db_->mlock_, true);
  db_->curs_.push_back(this);
}

CacheDB::Cursor::~Cursor() {
  if (!db_) return;
  ScopedRWLock lock(&db_->mlock_, true);
  auto& curs = db_->curs_;
  curs.erase(std::remove(curs.begin(), curs.end(), this), curs.end());
}

bool CacheDB::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!db_->check_open(__LINE__, "accept")) return false;
  if (writable && !(db_->omode_ & MODE_WRITER)) {
    db_->set_error(UNIT, __LINE__, "accept", Error::EC_NO_PERMISSION, "permission denied");
    return false;
  }
  if (sidx_ < 0) {
    db_->set_error(UNIT, __LINE__, "accept", Error::EC_NO_RECORD, "no record");
    return false;
  }
  Record* rec = rec_;
  const char* vbuf = rec->vbuf();
  size_t vsiz = rec->vsiz;
  std::unique_ptr<char[]> dbuf;
  if (db_->comp_) {
    size_t dsiz;
    dbuf.reset(db_->comp_->decompress(vbuf, vsiz, &dsiz));
    if (dbuf) {
      vbuf = dbuf.get();
      vsiz = dsiz;
    }
  }
  size_t rsiz;
  const char* rbuf = visitor->visit_full(rec->kbuf(), rec->key_size(), vbuf, vsiz, &rsiz);
  if (rbuf == Visitor::NOP) {
    if (step) step_impl();
    return true;
  }
  // A removal moves this cursor on through escape_cursors; a moved block repoints it; an
  // eviction after a growth may already have moved it off its own record.
  Slot* slot = db_->slots_ + sidx_;
  uint64_t hash = hashmurmur(rec->kbuf(), rec->key_size());
  FixedVisitor repeater(rbuf, rsiz);
  bool ok = db_->accept_impl(slot, hash >> 4, rec->kbuf(), rec->key_size(), &repeater,
                             db_->comp_, false, false);
  if (rbuf != Visitor::REMOVE && step && sidx_ >= 0) step_impl();
  return ok;
}

bool CacheDB::Cursor::jump() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!db_->check_open(__LINE__, "jump")) return false;
  sidx_ = -1;
  rec_ = nullptr;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    if (db_->slots_[i].first) {
      sidx_ = i;
      rec_ = db_->slots_[i].first;
      return true;
    }
  }
  db_->set_error(UNIT, __LINE__, "jump", Error::EC_NO_RECORD, "no record");
  return false;
}

bool CacheDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!db_->check_open(__LINE__, "jump")) return false;
  sidx_ = -1;
  rec_ = nullptr;
  if (ksiz > KSIZMAX) ksiz = KSIZMAX;
  uint64_t hash = hashmurmur(kbuf, ksiz);
  int32_t sidx = hash & (SLOTNUM - 1);
  Record* rec = db_->find_record(db_->slots_ + sidx, hash >> 4, kbuf, ksiz);
  if (!rec) {
    db_->set_error(UNIT, __LINE__, "jump", Error::EC_NO_RECORD, "no record");
    return false;
  }
  sidx_ = sidx;
  rec_ = rec;
  return true;
}

bool CacheDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

bool CacheDB::Cursor::jump_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!db_->check_open(__LINE__, "jump_back")) return false;
  db_->set_error(UNIT, __LINE__, "jump_back", Error::EC_NOT_IMPLEMENTED, "not implemented");
  return false;
}

bool CacheDB::Cursor::jump_back(const char*, size_t) { return jump_back(); }

bool CacheDB::Cursor::jump_back(const std::string&) { return jump_back(); }

bool CacheDB::Cursor::step() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!db_->check_open(__LINE__, "step")) return false;
  if (sidx_ < 0) {
    db_->set_error(UNIT, __LINE__, "step", Error::EC_NO_RECORD, "no record");
    return false;
  }
  return step_impl();
}

bool CacheDB::Cursor::step_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!db_->check_open(__LINE__, "step_back")) return false;
  db_->set_error(UNIT, __LINE__, "step_back", Error::EC_NOT_IMPLEMENTED, "not implemented");
  return false;
}

CacheDB* CacheDB::Cursor::db() { return db_; }

bool CacheDB::Cursor::step_impl() {
  if (rec_->next) {
    rec_ = rec_->next;
    return true;
  }
  while (++sidx_ < SLOTNUM) {
    if (db_->slots_[sidx_].first) {
      rec_ = db_->slots_[sidx_].first;
      return true;
    }
  }
  db_->set_error(UNIT, __LINE__, "step", Error::EC_NO_RECORD, "no record");
  sidx_ = -1;
  rec_ = nullptr;
  return false;
}

}  // namespace zembra
