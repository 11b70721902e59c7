// zbcachedb.cc: CacheDB, 16 slots of bucket trees and access lists with eviction.
#include "zbcachedb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "zbengine.h"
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

// A move to the newest end that a read-only visit left, with the time of the visit.
struct CacheDB::QueuedMove {
  Record* rec;
  uint64_t stamp;  // steady clock in nanoseconds, taken inside the visit
};

// The moves queued by the threads of one stripe number in one slot, oldest first: its own cache
// lines, so that readers on different cores write no shared line. Stamps never decrease along
// the array, since each is taken under the lock.
struct alignas(64) CacheDB::MoveStripe {
  SpinLock lock;
  uint32_t num = 0;
  QueuedMove moves[MOVEBUF];
};

struct CacheDB::Slot {
  // Guards the members below for single-record operations: as writer for a visit that may
  // change the slot, as reader for a read-only visit, whose move to the newest end waits in
  // stripes until a drain applies it (drain_moves).
  StripedRWLock lock;
  Record** buckets;    // roots of the bucket trees
  uint64_t bnum;
  uint64_t capcnt;     // count capacity of the slot
  uint64_t capsiz;     // size capacity of the slot
  // On a line of their own: drains write them beside readers, who read the members above.
  alignas(64) Record* first;  // oldest record
  Record* last;        // newest record
  uint64_t count;
  uint64_t size;       // invariant (2)
  std::vector<TranLog> trlogs;  // oldest first
  // Queued moves. A reader fills the stripe of its thread and, when that is full, drains every
  // stripe of the slot under the reader lock and drainlock: a read-only visit follows no access
  // link, so the drain changes the list while other reads go on. Every change of the slot and
  // every walk of its list (under the slot's writer lock or the method lock as writer) drains
  // first, so a queued record is never freed or moved in memory while it waits.
  Mutex drainlock;
  alignas(64) std::atomic<uint32_t> pending{0};  // bit i: stripe i holds moves
  MoveStripe stripes[MOVESTRIPES];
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

// Points *vbuf and *vsiz at the value compressed (compress) or decompressed by comp, which
// *holder keeps, when comp is set; a value comp refuses stays as it is.
void convert_value(Compressor* comp, bool compress, const char** vbuf, size_t* vsiz,
                   std::unique_ptr<char[]>* holder) {
  if (!comp) return;
  size_t rsiz;
  holder->reset(compress ? comp->compress(*vbuf, *vsiz, &rsiz)
                         : comp->decompress(*vbuf, *vsiz, &rsiz));
  if (*holder) {
    *vbuf = holder->get();
    *vsiz = rsiz;
  }
}

// A value as stored, decompressed for a visitor.
void decompress_stored(Compressor* comp, const char** vbuf, size_t* vsiz,
                       std::unique_ptr<char[]>* holder) {
  convert_value(comp, false, vbuf, vsiz, holder);
}

// A new value from a visitor, compressed to be stored.
void compress_new(Compressor* comp, const char** vbuf, size_t* vsiz,
                  std::unique_ptr<char[]>* holder) {
  convert_value(comp, true, vbuf, vsiz, holder);
}

// Holds the writer locks of a set of slots, given in ascending order, for a scope.
template <class SLOT>
class ScopedSlotWriters {
 public:
  ScopedSlotWriters(SLOT* slots, const std::vector<int32_t>& idxs)
      : slots_(slots), idxs_(idxs), held_(0) {
    for (int32_t idx : idxs_) {
      slots_[idx].lock.lock_writer();
      held_++;
    }
  }
  ~ScopedSlotWriters() {
    for (size_t i = 0; i < held_; i++) slots_[idxs_[i]].lock.unlock();
  }
  ScopedSlotWriters(const ScopedSlotWriters&) = delete;
  ScopedSlotWriters& operator=(const ScopedSlotWriters&) = delete;

 private:
  SLOT* slots_;
  const std::vector<int32_t>& idxs_;
  size_t held_;
};

}  // namespace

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
  if (!check_open(this, omode_, UNIT, __LINE__, "accept")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "accept")) return false;
  if (ksiz > KSIZMAX) ksiz = KSIZMAX;
  uint64_t hash = hashmurmur(kbuf, ksiz);
  Slot* slot = slots_ + (hash & (SLOTNUM - 1));
  const bool move = scnt_.load(std::memory_order_acquire) == 0;
  if (!writable) {
    std::string change;
    const ReadResult res = read_shared(slot, hash >> 4, kbuf, ksiz, visitor, move, &change);
    if (res == READ_DONE) return true;
    // The change that the read-only visitor returned is applied as a visit of its own under
    // the writer lock: the value it returned, or REMOVE.
    ScopedRWLock slock(&slot->lock, true);
    FixedVisitor repeat(change.data(), change.size(), true);
    FixedVisitor remover(Visitor::REMOVE, 0);
    return accept_impl(slot, hash >> 4, kbuf, ksiz, res == READ_REMOVE ? &remover : &repeat,
                       comp_, move, false);
  }
  ScopedRWLock slock(&slot->lock, true);
  return accept_impl(slot, hash >> 4, kbuf, ksiz, visitor, comp_, move, false);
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

// A read-only visit under the slot's reader lock. A found record that the visitor leaves as
// it is gets its move to the newest end queued when move is set. A change the visitor returns
// is copied to *change (READ_SET) or told as READ_REMOVE, for the caller to apply under the
// writer lock.
CacheDB::ReadResult CacheDB::read_shared(Slot* slot, uint64_t x, const char* kbuf, size_t ksiz,
                                         Visitor* visitor, bool move, std::string* change) {
  ScopedRWLock slock(&slot->lock, false);
  Record* rec = find_record(slot, x, kbuf, ksiz);
  size_t vsiz;
  if (!rec) {
    const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
    if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) return READ_DONE;
    change->assign(vbuf, vsiz);
    return READ_SET;
  }
  const char* rvbuf = rec->vbuf();
  size_t rvsiz = rec->vsiz;
  std::unique_ptr<char[]> dbuf;
  decompress_stored(comp_, &rvbuf, &rvsiz, &dbuf);
  const char* vbuf = visitor->visit_full(rec->kbuf(), rec->key_size(), rvbuf, rvsiz, &vsiz);
  if (vbuf == Visitor::REMOVE) return READ_REMOVE;
  if (vbuf != Visitor::NOP) {
    change->assign(vbuf, vsiz);
    return READ_SET;
  }
  if (move) queue_move(slot, rec);
  return READ_DONE;
}

namespace {

uint64_t move_stamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Called with the slot's reader lock held. The stamp is taken under the stripe's lock, after
// the visit and before the reader lock is released: within the visit's own span of time.
void CacheDB::queue_move(Slot* slot, Record* rec) {
  const size_t sidx = thread_stripe() % MOVESTRIPES;
  MoveStripe* st = slot->stripes + sidx;
  bool queued = false;
  while (!queued) {
    bool full;
    {
      std::lock_guard<SpinLock> lock(st->lock);
      if (st->num < MOVEBUF) {
        if (st->num == 0) slot->pending.fetch_or(1U << sidx);
        st->moves[st->num++] = QueuedMove{rec, move_stamp()};
        queued = true;
      }
      full = st->num == MOVEBUF;
    }
    // A stripe shared with another thread may be full before this move got in: drain, retry.
    if (full) drain_moves(slot, true);
  }
}

// Applies queued moves of a slot in the order of their stamps. With shared set the caller holds
// the slot's reader lock, other readers go on queueing, and the drain takes what was queued
// before its own start: every move stamped earlier is already in its stripe (its stamp was
// taken under the stripe's lock, which the drain takes after reading the clock), and every move
// it leaves is stamped no earlier than a move it applies, so no later drain can place a visit
// that ended before another began behind it. Without shared set the caller holds the slot's
// writer lock or the method lock as writer: no reader is inside, and every queued move goes.
void CacheDB::drain_moves(Slot* slot, bool shared) {
  std::unique_lock<Mutex> dlock(slot->drainlock, std::defer_lock);
  uint64_t limit = UINT64_MAX;
  uint32_t stripes = ~0U;
  if (shared) {
    dlock.lock();
    limit = move_stamp();
  } else {
    stripes = slot->pending.load(std::memory_order_relaxed);
    if (stripes == 0) return;
  }
  // Each stripe's moves are merged into the batch as they come, from the back: equal stamps
  // (visits at one time) keep the earlier stripe's first, and a stripe keeps its own order.
  QueuedMove batch[MOVESTRIPES * MOVEBUF];
  size_t num = 0;
  for (size_t i = 0; i < MOVESTRIPES; i++) {
    if (!(stripes & (1U << i))) continue;
    MoveStripe* st = slot->stripes + i;
    std::lock_guard<SpinLock> lock(st->lock);
    uint32_t take = 0;
    while (take < st->num && st->moves[take].stamp < limit) take++;
    if (take == 0) continue;
    size_t old = num, run = take;
    num += take;
    for (size_t out = num; run > 0;) {
      if (old > 0 && batch[old - 1].stamp > st->moves[run - 1].stamp) {
        batch[--out] = batch[--old];
      } else {
        batch[--out] = st->moves[--run];
      }
    }
    std::copy(st->moves + take, st->moves + st->num, st->moves);
    st->num -= take;
    if (st->num == 0) slot->pending.fetch_and(~(1U << i));
  }
  if (num == 0) return;
  // The records and their list neighbours are fetched from memory side by side first: the
  // moves themselves then meet no cache miss one after another.
  for (size_t i = 0; i < num; i++) __builtin_prefetch(batch[i].rec, 1);
  for (size_t i = 0; i < num; i++) {
    __builtin_prefetch(batch[i].rec->prev, 1);
    __builtin_prefetch(batch[i].rec->next, 1);
  }
  std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
  if (!curs_.empty()) culk.lock();
  for (size_t i = 0; i < num; i++) move_newest(slot, batch[i].rec);
}

void CacheDB::settle_moves(Slot* slot) { drain_moves(slot, false); }

void CacheDB::settle_all_moves() {
  for (int32_t i = 0; i < SLOTNUM; i++) settle_moves(slots_ + i);
}

// Makes a record the newest of its slot, moving the cursors that stand on it on first; nothing
// when it is the newest already. The caller holds curlock_ while cursors are registered.
void CacheDB::move_newest(Slot* slot, Record* rec) {
  if (rec == slot->last) return;
  if (!curs_.empty()) escape_cursors(rec);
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

bool CacheDB::accept_impl(Slot* slot, uint64_t x, const char* kbuf, size_t ksiz,
                          Visitor* visitor, Compressor* comp, bool move, bool replay) {
  settle_moves(slot);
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
    compress_new(comp, &vbuf, &vsiz, &zbuf);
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
  decompress_stored(comp, &rvbuf, &rvsiz, &dbuf);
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
    compress_new(comp, &vbuf, &vsiz, &zbuf);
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
  if (move) {
    std::unique_lock<Mutex> culk(curlock_, std::defer_lock);
    if (curmove) culk.lock();
    move_newest(slot, rec);
  }
  if (grown) adjust_slot_capacity(slot);
  return true;
}

void CacheDB::adjust_slot_capacity(Slot* slot) {
  settle_moves(slot);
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
  if (!check_open(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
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
    ScopedSlotWriters<Slot> held(slots_, sidxs);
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
  if (!check_open(this, omode_, UNIT, __LINE__, "iterate")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "iterate")) return false;
  settle_all_moves();
  visitor->visit_before();
  bool ok = true;
  int64_t allcnt = count_impl();
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "beginning", 0,
                      allcnt)) {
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
      decompress_stored(comp_, &vbuf, &vsiz, &dbuf);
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
      if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "processing",
                          curcnt, allcnt)) {
        ok = false;
        break;
      }
      rec = next;
    }
  }
  if (ok && !check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "ending", -1,
                            allcnt)) {
    ok = false;
  }
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return ok;
}

bool CacheDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "scan_parallel")) return false;
  thnum = scan_thread_count(thnum, SLOTNUM);  // more than 16 gives 16 all the same
  // 2 raised to the integer part of log2(thnum x sqrt 2): 1 -> 1, 2 -> 2, 3..5 -> 4, 6..11 -> 8.
  size_t wnum = static_cast<size_t>(1) << static_cast<int>(std::log2(thnum * std::sqrt(2.0)));
  if (wnum > static_cast<size_t>(SLOTNUM)) wnum = SLOTNUM;
  visitor->visit_before();
  int64_t allcnt = count_impl();
  if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                      "beginning", -1, allcnt)) {
    visitor->visit_after();
    return false;
  }
  bool ok;
  scnt_.fetch_add(1);
  {
    // Worker i walks the slots i, i + wnum, i + 2 x wnum and so on, each with its mutex held.
    ok = run_scan_workers(this, &error_, wnum, [&](size_t i) {
      // A refused step ends the worker: it visits nothing more, in this slot or the next.
      for (size_t sidx = i; sidx < static_cast<size_t>(SLOTNUM); sidx += wnum) {
        Slot* slot = slots_ + sidx;
        ScopedRWLock slock(&slot->lock, true);
        settle_moves(slot);
        for (Record* rec = slot->first; rec; rec = rec->next) {
          const char* vbuf = rec->vbuf();
          size_t vsiz = rec->vsiz;
          std::unique_ptr<char[]> zbuf;
          decompress_stored(comp_, &vbuf, &vsiz, &zbuf);
          size_t rsiz;
          visitor->visit_full(rec->kbuf(), rec->key_size(), vbuf, vsiz, &rsiz);
          if (!check_scan_step(this, UNIT, __LINE__, "scan_parallel", checker, allcnt)) {
            return false;
          }
        }
      }
      return true;
    });
  }
  scnt_.fetch_sub(1);
  if (ok && !check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                            "ending", -1, allcnt)) {
    ok = false;
  }
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return ok;
}

BasicDB::Error CacheDB::error() const { return error_; }

void CacheDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                        const char* message) {
  record_error(&error_, logger_, logkinds_, path_, file, line, func, code, message);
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

bool CacheDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(this, omode_, UNIT, __LINE__, "open")) return false;
  if (!check_mode(this, mode, UNIT, __LINE__)) return false;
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
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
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
  // Queued moves of the freed records are dropped (the caller holds the method lock as writer).
  for (MoveStripe& st : slot->stripes) st.num = 0;
  slot->pending.store(0, std::memory_order_relaxed);
}

bool CacheDB::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "close")) return false;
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
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return true;
}

bool CacheDB::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "clear")) return false;
  settle_all_moves();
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
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return true;
}

int64_t CacheDB::count_impl() {
  int64_t cnt = 0;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    ScopedRWLock lock(&slots_[i].lock, false);
    cnt += slots_[i].count;
  }
  return cnt;
}

int64_t CacheDB::size_impl() {
  int64_t sum = sizeof(*this);
  for (int32_t i = 0; i < SLOTNUM; i++) {
    ScopedRWLock lock(&slots_[i].lock, false);
    sum += slots_[i].size + slots_[i].bnum * sizeof(Record*);
  }
  return sum;
}

int64_t CacheDB::count() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "count", int64_t{-1},
                   [&] { return count_impl(); });
}

int64_t CacheDB::size() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "size", int64_t{-1},
                   [&] { return size_impl(); });
}

std::string CacheDB::path() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "path", std::string(),
                   [&] { return path_; });
}

bool CacheDB::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "status")) return false;
  fill_status(strmap, DBTYPE_CACHE, type_, path_, opaque_, sizeof(opaque_));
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
  fill_status_counts(strmap, count_impl(), size_impl());
  return true;
}

bool CacheDB::synchronize(bool, FileProcessor* proc, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "synchronize")) return false;
  return synchronize_in_memory(this, UNIT, omode_, mtrigger_, proc, checker, path_, count_impl(),
                               size_impl());
}

bool CacheDB::occupy(bool writable, FileProcessor* proc) {
  ScopedRWLock lock(&mlock_, writable);
  // A closed database hands its empty path, no records and the object's own size.
  bool ok = run_processor(this, UNIT, __LINE__, proc, "occupy", "processing failed", path_,
                          count_impl(), size_impl());
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

bool CacheDB::begin_transaction_impl(bool wait, const char* func) {
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock lock(&mlock_, true);
      if (!check_open(this, omode_, UNIT, __LINE__, func)) return false;
      if (!check_writer(this, omode_, UNIT, __LINE__, func)) return false;
      if (!tran_) {
        tran_ = true;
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

bool CacheDB::begin_transaction(bool) { return begin_transaction_impl(true, "begin_transaction"); }

bool CacheDB::begin_transaction_try(bool) {
  return begin_transaction_impl(false, "begin_transaction_try");
}

bool CacheDB::end_transaction(bool commit) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "end_transaction")) return false;
  if (!check_transaction(this, tran_, UNIT, __LINE__)) return false;
  settle_all_moves();
  if (!commit) disable_cursors();
  for (int32_t i = 0; i < SLOTNUM; i++) {
    Slot* slot = slots_ + i;
    if (!commit) {
      // Stored bytes go back as they were: no compressor, no move, no undo record.
      for (auto it = slot->trlogs.rbegin(); it != slot->trlogs.rend(); ++it) {
        uint64_t hash = hashmurmur(it->key.data(), it->key.size());
        FixedVisitor undo = undo_visitor(it->full, it->value);
        accept_impl(slot, hash >> 4, it->key.data(), it->key.size(), &undo, nullptr, false, true);
      }
    }
    slot->trlogs.clear();
    adjust_slot_capacity(slot);
  }
  tran_ = false;
  trigger_end_transaction(mtrigger_, commit);
  return true;
}

CacheDB::Cursor* CacheDB::cursor() { return new Cursor(this); }

void CacheDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                  const char* message) {
  pass_log(&mlock_, logger_, file, line, func, kind, message);
}

bool CacheDB::tune_logger(Logger* logger, uint32_t kinds) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_logger", [&] {
    logger_ = logger;
    logkinds_ = kinds;
  });
}

bool CacheDB::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

bool CacheDB::tune_options(int8_t opts) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_options",
                     [&] { opts_ = static_cast<uint8_t>(opts); });
}

bool CacheDB::tune_buckets(int64_t bnum) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_buckets",
                     [&] { bnum_ = bnum < 0 ? DEFBNUM : bnum; });
}

bool CacheDB::tune_compressor(Compressor* comp) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_compressor",
                     [&] { tcomp_ = comp; });
}

bool CacheDB::cap_count(int64_t count) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "cap_count",
                     [&] { capcnt_ = count; });
}

bool CacheDB::cap_size(int64_t size) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "cap_size",
                     [&] { capsiz_ = size; });
}

bool CacheDB::tune_type(int8_t type) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_type",
                     [&] { type_ = static_cast<uint8_t>(type); });
}

uint8_t CacheDB::type() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "type", uint8_t{0},
                   [&] { return type_; });
}

bool CacheDB::reorganized() {
  ScopedRWLock lock(&mlock_, false);
  check_open(this, omode_, UNIT, __LINE__, "reorganized");
  return false;
}

bool CacheDB::recovered() {
  ScopedRWLock lock(&mlock_, false);
  check_open(this, omode_, UNIT, __LINE__, "recovered");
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
  db_->settle_all_moves();  // a queued move may move this cursor on
  if (!check_cursor_visit(db_, db_->omode_, writable, sidx_ >= 0, UNIT, __LINE__)) return false;
  Record* rec = rec_;
  const char* vbuf = rec->vbuf();
  size_t vsiz = rec->vsiz;
  std::unique_ptr<char[]> dbuf;
  decompress_stored(db_->comp_, &vbuf, &vsiz, &dbuf);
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
  db_->settle_all_moves();  // a queued move may move this cursor on
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  sidx_ = -1;
  rec_ = nullptr;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    if (db_->slots_[i].first) {
      sidx_ = i;
      rec_ = db_->slots_[i].first;
      return true;
    }
  }
  return no_record(db_, UNIT, __LINE__, "jump");
}

bool CacheDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  db_->settle_all_moves();  // a queued move may move this cursor on
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  sidx_ = -1;
  rec_ = nullptr;
  if (ksiz > KSIZMAX) ksiz = KSIZMAX;
  uint64_t hash = hashmurmur(kbuf, ksiz);
  int32_t sidx = hash & (SLOTNUM - 1);
  Record* rec = db_->find_record(db_->slots_ + sidx, hash >> 4, kbuf, ksiz);
  if (!rec) return no_record(db_, UNIT, __LINE__, "jump");
  sidx_ = sidx;
  rec_ = rec;
  return true;
}

bool CacheDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

bool CacheDB::Cursor::jump_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "jump_back");
}

bool CacheDB::Cursor::jump_back(const char*, size_t) { return jump_back(); }

bool CacheDB::Cursor::jump_back(const std::string&) { return jump_back(); }

bool CacheDB::Cursor::step() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  db_->settle_all_moves();  // a queued move may move this cursor on
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "step")) return false;
  if (sidx_ < 0) return no_record(db_, UNIT, __LINE__, "step");
  return step_impl();
}

bool CacheDB::Cursor::step_back() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  return not_implemented(db_, db_->omode_, UNIT, __LINE__, "step_back");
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
