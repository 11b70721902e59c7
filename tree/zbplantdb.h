// zbplantdb.h: PlantDB, the B+ tree database: records in key order, kept in leaf and inner nodes
// that are stored as records of an embedded base engine (CacheDB, HashDB or DirDB), with two
// node caches, ordered cursors and pluggable key comparators. The node and cache machinery is
// defined here; the operations that go through the engines' shared guards (tuning calls,
// accessors, open and close, visits, scans, transactions, the cursor's guarded moves) are
// defined in zbplantdb.cc, which instantiates the template over the three bases, so users
// include this header and link.
#ifndef ZEMBRA_ZBPLANTDB_H
#define ZEMBRA_ZBPLANTDB_H

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "zbcachedb.h"
#include "zbcompare.h"
#include "zbdb.h"
#include "zbdirdb.h"
#include "zbhashdb.h"
#include "zbmap.h"
#include "zbthread.h"
#include "zbutil.h"

namespace zembra {

namespace plantdb_detail {

// The first eight bytes of a key as a big-endian number, zero bytes in place of missing ones.
// Where two keys' prefixes differ, the keys are in the same order in the lexical order (a proper
// prefix first) and in the reverse order in the descending lexical one.
inline uint64_t key_prefix(const char* kbuf, size_t ksiz) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (ksiz >= 8) {
    uint64_t word;
    std::memcpy(&word, kbuf, sizeof(word));
    return __builtin_bswap64(word);
  }
#endif
  unsigned char head[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (ksiz > 0) std::memcpy(head, kbuf, ksiz < sizeof(head) ? ksiz : sizeof(head));
  uint64_t num = 0;
  for (unsigned char c : head) num = (num << 8) | c;
  return num;
}

// How a comparator orders differing prefixes: 1 as they are, -1 reversed, 0 not at all (any
// comparator but the two lexical singletons, whose keys are always compared whole).
inline int32_t prefix_order(Comparator* comp) {
  if (comp == LEXICALCOMP) return 1;
  if (comp == LEXICALDESCCOMP) return -1;
  return 0;
}

// Copies a key of 8 to 16 bytes as two words that may overlap, or any other one byte-wise.
inline void copy_key(char* dest, const char* kbuf, size_t ksiz) {
  if (ksiz >= 8 && ksiz <= 16) {
    std::memcpy(dest, kbuf, 8);
    std::memcpy(dest + ksiz - 8, kbuf + ksiz - 8, 8);
  } else {
    std::memcpy(dest, kbuf, ksiz);
  }
}

// Whether the comparator orders two keys as equal. Under the lexical orders only equal bytes
// are, so they are compared in place, the first eight as one word.
inline bool same_key(Comparator* comp, const char* abuf, size_t asiz, const char* bbuf,
                     size_t bsiz) {
  if (prefix_order(comp) == 0) return comp->compare(abuf, asiz, bbuf, bsiz) == 0;
  if (asiz != bsiz) return false;
  if (asiz < 8) return std::memcmp(abuf, bbuf, asiz) == 0;
  uint64_t aword, bword;
  std::memcpy(&aword, abuf, sizeof(aword));
  std::memcpy(&bword, bbuf, sizeof(bword));
  return aword == bword && (asiz == 8 || std::memcmp(abuf + 8, bbuf + 8, asiz - 8) == 0);
}

// The binary searches over an array of slots in key order, each slot holding the prefix of its
// entry's key (pfx) beside the means to reach the entry (entry_at(slot) gives it; it has ksiz
// and kbuf()). Under the lexical orders a probe whose prefixes differ reads the slot alone;
// otherwise, and under any other comparator, the whole keys are compared, with the arguments
// that a search over the entries alone would pass.

// Asks for the slots that the first four rounds of a binary search probe, all at once, so that
// their cache misses overlap instead of following one another.
template <class SLOT>
void prefetch_probes(const std::vector<SLOT>& slots) {
  const size_t num = slots.size();
  if (num < 32) return;
  for (size_t i = 1; i < 16; i++) __builtin_prefetch(slots.data() + num * i / 16);
}

// The index of the first entry whose key is not less than the key (upper false) or greater
// than it (upper true); the slot count when there is none. The last entry is probed first, so
// that a key past every entry (an append in key order) costs one probe.
template <class SLOT, class ENTRYAT>
size_t prefix_bound(const std::vector<SLOT>& slots, ENTRYAT entry_at, Comparator* comp,
                    const char* kbuf, size_t ksiz, bool upper) {
  const int32_t order = prefix_order(comp);
  const uint64_t pfx = order ? key_prefix(kbuf, ksiz) : 0;
  // Whether the entry comes before the place searched for. Under the lexical orders two keys
  // of at most eight bytes with one prefix differ only in their sizes: the shorter one, a
  // proper prefix of the other, comes first in the ascending order.
  auto before = [&](const SLOT& slot) {
    if (order != 0 && slot.pfx != pfx) return (slot.pfx < pfx) == (order > 0);
    auto* entry = entry_at(slot);
    if (order != 0 && ksiz <= 8 && entry->ksiz <= 8) {
      const int64_t diff = static_cast<int64_t>(entry->ksiz) - static_cast<int64_t>(ksiz);
      const int64_t cmp = order > 0 ? diff : -diff;  // the entry's key against the key
      return upper ? cmp <= 0 : cmp < 0;
    }
    if (upper) return comp->compare(kbuf, ksiz, entry->kbuf(), entry->ksiz) >= 0;
    return comp->compare(entry->kbuf(), entry->ksiz, kbuf, ksiz) < 0;
  };
  size_t high = slots.size();
  if (high == 0) return 0;
  if (before(slots[high - 1])) return high;
  high--;
  size_t low = 0;
  prefetch_probes(slots);
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (before(slots[mid])) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// The links of an inner node in key order: an array of their addresses, each beside the prefix
// of its key. ENTRY has ksiz and kbuf(); the array does not own the entries.
template <class ENTRY>
class KeyArray {
  struct Slot {
    uint64_t pfx;
    ENTRY* entry;
  };

 public:
  class const_iterator {
   public:
    explicit const_iterator(const Slot* slot) : slot_(slot) {}
    ENTRY* operator*() const { return slot_->entry; }
    const_iterator& operator++() {
      ++slot_;
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return slot_ != other.slot_; }

   private:
    const Slot* slot_;
  };

  const_iterator begin() const { return const_iterator(slots_.data()); }
  const_iterator end() const { return const_iterator(slots_.data() + slots_.size()); }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  ENTRY* operator[](size_t idx) const { return slots_[idx].entry; }
  ENTRY* front() const { return slots_.front().entry; }
  void reserve(size_t num) { slots_.reserve(num); }
  void push_back(ENTRY* entry) { slots_.push_back(Slot{prefix(entry), entry}); }
  void insert(size_t idx, ENTRY* entry) {
    slots_.insert(slots_.begin() + idx, Slot{prefix(entry), entry});
  }
  void erase(size_t idx) { slots_.erase(slots_.begin() + idx); }
  // Drops the entries from idx on.
  void truncate(size_t idx) { slots_.resize(idx); }
  size_t lower_bound(Comparator* comp, const char* kbuf, size_t ksiz) const {
    return prefix_bound(slots_, entry_at, comp, kbuf, ksiz, false);
  }
  size_t upper_bound(Comparator* comp, const char* kbuf, size_t ksiz) const {
    return prefix_bound(slots_, entry_at, comp, kbuf, ksiz, true);
  }

 private:
  static ENTRY* entry_at(const Slot& slot) { return slot.entry; }
  static uint64_t prefix(ENTRY* entry) { return key_prefix(entry->kbuf(), entry->ksiz); }

  std::vector<Slot> slots_;
};

// The records of a leaf in key order, owned and stored together: each record (RECORD, which
// has ksiz, vsiz, kbuf() and vbuf() and is followed by the key and value bytes) lies 8-aligned
// in one buffer, and an array of slots holds each record's key prefix and offset in key order.
// New and grown records go to the buffer's end, leaving the space of removed and outgrown ones
// unused until the buffer is full; then it is rebuilt with the live records in key order, so a
// walk through the leaf reads the buffer front to back. A record's address stays valid until
// the next change of the array.
template <class RECORD>
class RecordArray {
  struct Slot {
    uint64_t pfx;
    size_t off;
  };

 public:
  class const_iterator {
   public:
    const_iterator(const RecordArray* array, size_t idx) : array_(array), idx_(idx) {}
    RECORD* operator*() const { return (*array_)[idx_]; }
    const_iterator& operator++() {
      ++idx_;
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return idx_ != other.idx_; }

   private:
    const RecordArray* array_;
    size_t idx_;
  };

  RecordArray() = default;
  ~RecordArray() { std::free(buf_); }
  RecordArray(const RecordArray&) = delete;
  RecordArray& operator=(const RecordArray&) = delete;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  RECORD* operator[](size_t idx) const { return at(slots_[idx].off); }
  RECORD* front() const { return (*this)[0]; }
  RECORD* back() const { return (*this)[slots_.size() - 1]; }
  void reserve(size_t num) { slots_.reserve(num); }
  size_t lower_bound(Comparator* comp, const char* kbuf, size_t ksiz) const {
    return prefix_bound(slots_, [this](const Slot& slot) { return at(slot.off); }, comp, kbuf,
                        ksiz, false);
  }

  // Adds a record at index idx (size() appends); the caller keeps the key order.
  void insert(size_t idx, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
    const size_t off = append(kbuf, ksiz, vbuf, vsiz);
    slots_.insert(slots_.begin() + idx, Slot{key_prefix(kbuf, ksiz), off});
  }
  void push_back(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
    insert(slots_.size(), kbuf, ksiz, vbuf, vsiz);
  }
  void erase(size_t idx) {
    RECORD* rec = (*this)[idx];
    live_ -= footprint(rec->ksiz, rec->vsiz);
    slots_.erase(slots_.begin() + idx);
  }
  // Gives record idx a new value: in place when it fits, else in a new copy at the end.
  void set_value(size_t idx, const char* vbuf, size_t vsiz) {
    RECORD* rec = (*this)[idx];
    if (vsiz <= rec->vsiz) {
      live_ -= footprint(rec->ksiz, rec->vsiz) - footprint(rec->ksiz, vsiz);
      if (vsiz > 0) std::memmove(rec->vbuf(), vbuf, vsiz);
      rec->vsiz = static_cast<uint32_t>(vsiz);
      return;
    }
    // The value may lie in this buffer, which growing may move: take a copy first then.
    std::string copy;
    if (vbuf >= buf_ && vbuf < buf_ + cap_) {
      copy.assign(vbuf, vsiz);
      vbuf = copy.data();
    }
    const size_t ksiz = rec->ksiz;
    const size_t osiz = rec->vsiz;
    reserve_bytes(footprint(ksiz, vsiz));
    rec = (*this)[idx];
    const size_t off = append(rec->kbuf(), ksiz, vbuf, vsiz);
    live_ -= footprint(ksiz, osiz);
    slots_[idx].off = off;
  }
  // Moves the records from index idx on, in order, to the end of another array. Records that
  // lie one after another in key order (as appends leave them) move in one copy.
  void move_tail(size_t idx, RecordArray* dest) {
    if (idx >= slots_.size()) return;
    size_t bytes = 0;
    const bool packed = packed_from(idx);
    const size_t base = slots_[idx].off;
    for (size_t i = idx; i < slots_.size(); i++) {
      RECORD* rec = (*this)[i];
      bytes += footprint(rec->ksiz, rec->vsiz);
    }
    dest->reserve_bytes(bytes);
    dest->slots_.reserve(dest->slots_.size() + slots_.size() - idx);
    if (packed) {
      std::memcpy(dest->buf_ + dest->used_, buf_ + base, bytes);
      for (size_t i = idx; i < slots_.size(); i++) {
        dest->slots_.push_back(Slot{slots_[i].pfx, dest->used_ + slots_[i].off - base});
      }
      dest->used_ += bytes;
      dest->live_ += bytes;
    } else {
      for (size_t i = idx; i < slots_.size(); i++) {
        RECORD* rec = (*this)[i];
        const size_t fsiz = footprint(rec->ksiz, rec->vsiz);
        std::memcpy(dest->buf_ + dest->used_, rec, sizeof(RECORD) + rec->ksiz + rec->vsiz);
        dest->slots_.push_back(Slot{slots_[i].pfx, dest->used_});
        dest->used_ += fsiz;
        dest->live_ += fsiz;
      }
    }
    live_ -= bytes;
    slots_.resize(idx);
  }

 private:
  static size_t footprint(size_t ksiz, size_t vsiz) {
    return (sizeof(RECORD) + ksiz + vsiz + 7) & ~static_cast<size_t>(7);
  }
  RECORD* at(size_t off) const { return reinterpret_cast<RECORD*>(buf_ + off); }

  // Whether the records from index idx on lie one after another in key order.
  bool packed_from(size_t idx) const {
    if (idx >= slots_.size()) return true;
    size_t off = slots_[idx].off;
    for (size_t i = idx; i < slots_.size(); i++) {
      if (slots_[i].off != off) return false;
      RECORD* rec = at(off);
      off += footprint(rec->ksiz, rec->vsiz);
    }
    return true;
  }

  // Makes room for bytes more at the end, rebuilding the buffer when it lacks them. A buffer
  // whose records already lie packed in key order (as appends in key order leave them) is
  // grown as it is.
  void reserve_bytes(size_t bytes) {
    if (cap_ - used_ >= bytes) return;
    size_t ncap = live_ + bytes;
    ncap += ncap / 2;
    if (ncap < MINCAP) ncap = MINCAP;
    if (live_ == used_ && packed_from(0)) {
      char* gbuf = static_cast<char*>(std::realloc(buf_, ncap));
      if (!gbuf) throw std::bad_alloc();
      buf_ = gbuf;
      cap_ = ncap;
      return;
    }
    char* nbuf = static_cast<char*>(std::malloc(ncap));
    if (!nbuf) throw std::bad_alloc();
    size_t off = 0;
    for (Slot& slot : slots_) {
      RECORD* rec = at(slot.off);
      std::memcpy(nbuf + off, rec, sizeof(RECORD) + rec->ksiz + rec->vsiz);
      slot.off = off;
      off += footprint(rec->ksiz, rec->vsiz);
    }
    std::free(buf_);
    buf_ = nbuf;
    cap_ = ncap;
    used_ = off;
    live_ = off;
  }

  // Writes a record at the end and returns its offset.
  size_t append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
    const size_t fsiz = footprint(ksiz, vsiz);
    reserve_bytes(fsiz);
    const size_t off = used_;
    RECORD* rec = at(off);
    rec->ksiz = static_cast<uint32_t>(ksiz);
    rec->vsiz = static_cast<uint32_t>(vsiz);
    if (ksiz > 0) std::memcpy(rec->kbuf(), kbuf, ksiz);
    if (vsiz > 0) std::memcpy(rec->vbuf(), vbuf, vsiz);
    used_ += fsiz;
    live_ += fsiz;
    return off;
  }

  static constexpr size_t MINCAP = 256;

  std::vector<Slot> slots_;
  char* buf_ = nullptr;
  size_t cap_ = 0;   // bytes allocated
  size_t used_ = 0;  // bytes written, live or not
  size_t live_ = 0;  // bytes of the records in slots_
};

}  // namespace plantdb_detail

// The B+ tree database over the base engine BASEDB, with the type code DBTYPE. Three forms exist:
//   PlantDB<CacheDB, 0x21>  on memory; always writable
//   PlantDB<HashDB, 0x31>   in one hash file
//   PlantDB<DirDB, 0x41>    in a directory
//
// Records stored in the base engine (frozen; every integer of the meta record is big-endian,
// every number of a node value a variable-length number):
//   "@"              the meta record, 80 bytes (layout above dump_meta)
//   'L' hex(id)      a leaf: prev id, next id, then per record key size, value size, key, value
//   'I' hex(id-2^48) an inner node: heir id, then per link child id, key size, key
// hex is upper-case hexadecimal without leading zeros. Leaf ids are 1, 2, 3, ...; inner ids are
// 2^48 + 1, 2^48 + 2, ...; an id above 2^48 names an inner node, 0 no neighbour.
//
// Shape: (1) every path from the root to a leaf passes the same number of inner nodes (at most
// 16); (2) a leaf's records are in ascending key order, no key twice in the tree, and the leaves
// chained by prev and next from first to last hold ascending key ranges; (3) an inner node sends
// a key to the child of its last link whose key is not greater, or to its heir; (4) the accounted
// size of every node is exact, and cusage is the sum of the sizes of all cached nodes.
//
// Locks, outermost first: the method lock mlock_ (as reader for single-record visits, count,
// size and path; as writer for everything that changes the tree's shape, evicts nodes, opens,
// closes, tunes or walks), a cache-slot mutex, a node lock, then the base engine's own locks.
// Errors and log reports are those of the base engine (its per-thread error record).
template <class BASEDB, uint8_t DBTYPE>
class PlantDB : public BasicDB {
 private:
  struct Record;
  struct Link;
  struct LeafNode;
  struct InnerNode;
  struct LeafSlot;
  struct InnerSlot;
  class MethodLock;

 public:
  // A cursor of the tree, in key order. It remembers its place by the key of its record and,
  // as a hint, the leaf where it last saw it, so it survives splits, unlinks and evictions.
  class Cursor : public BasicDB::Cursor {
    friend class PlantDB;

   public:
    explicit Cursor(PlantDB* db);
    ~Cursor() override;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    bool accept(Visitor* visitor, bool writable = true, bool step = false) override;
    bool jump() override;
    bool jump(const char* kbuf, size_t ksiz) override;
    bool jump(const std::string& key) override;
    bool jump_back() override;
    bool jump_back(const char* kbuf, size_t ksiz) override;
    bool jump_back(const std::string& key) override;
    bool step() override;
    bool step_back() override;
    // The database; null once it was destroyed.
    PlantDB* db() override;

   private:
    static constexpr size_t KBUFSIZ = 128;  // keys up to this size live in the cursor

    // Drops the key (freeing it when it was allocated) and the leaf id.
    void clear_position();
    // Takes a copy of a key as the cursor key.
    void set_key(const char* kbuf, size_t ksiz);
    bool set_position(int64_t id);
    bool set_position_back(int64_t id);
    bool adjust_position();
    bool back_position_spec(bool* hitp);
    bool back_position_atom();
    // Moves to the record before the cursor's key: in the remembered leaf under the lock as
    // given, else by a search with the lock raised to writer; func names the caller's errors.
    bool back_from_key(MethodLock* lock, const char* func);
    bool accept_spec(Visitor* visitor, bool writable, bool step, bool* hitp, MethodLock* lock);
    bool accept_atom(Visitor* visitor, bool writable, bool step, bool* retryp);

    PlantDB* db_;              // null once the database is destroyed
    char stack_[KBUFSIZ];      // holds keys of up to KBUFSIZ bytes
    char* kbuf_;               // the current key (stack_ or an allocation); null: no position
    size_t ksiz_;
    int64_t lid_;              // the leaf where the key was last found, 0 for none
    size_t lidx_;              // the key's index in that leaf then: a hint, checked before use
    bool back_;                // moving backward (after jump_back or step_back)
  };

  // The comparator codes of the meta record's first byte; frozen.
  enum ComparatorCode {
    CMPCODE_LEXICAL = 0x10,
    CMPCODE_DECIMAL = 0x11,
    CMPCODE_LEXICAL_DESC = 0x18,
    CMPCODE_DECIMAL_DESC = 0x19,
    CMPCODE_EXTERNAL = 0xFF,
  };

  // A closed tree with the default tuning over a closed base engine.
  PlantDB();
  // Closes an open tree and detaches the cursors still registered (they may only be deleted).
  ~PlantDB() override;
  PlantDB(const PlantDB&) = delete;
  PlantDB& operator=(const PlantDB&) = delete;

  // Visits the record of a key under the method lock as reader (as writer for a writing visit
  // inside a transaction or with auto-transaction) and the leaf's node lock. A visit with
  // writable false changes nothing whatever its visitor returns. Errors: 2 "not opened", 4
  // "permission denied", 2 "too long key" / "too long value" (4 GiB or more), 5 "search failed",
  // "missing inner node", "missing leaf node", "missing node", "invalid tree", and the base's.
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;
  // The base engine's error record.
  Error error() const override;
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  // Opens the base with the tree's tuning and loads or creates the tree. Errors: 2 "already
  // opened", 2 "invalid database type", 7 "no record" (a reader on a store without a tree),
  // 5 "invalid meta data record", 2 "the custom comparator is not given", 5 "comparator is
  // invalid", 5 "invalid meta data", and the base's.
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  // Saves every cached node and the meta record, then closes the base. The tree is closed
  // afterwards even when a step failed. Errors: 5 "invalid cache usage", "remaining cache".
  bool close() override;
  // Removes every record; the tree is one empty leaf again and keeps its comparator.
  bool clear() override;
  int64_t count() override;
  // A new cursor registered with the database (method lock as writer); the caller deletes it.
  Cursor* cursor() override;
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  bool end_transaction(bool commit = true) override;
  // The base's size and path.
  int64_t size() override;
  std::string path() override;
  // The base's entries, then the tree's: "type", "psiz", "pccap", "rcomp", "root", "first",
  // "last", "lcnt", "icnt", "count", "bnum", "pnum", "cusage"; "cusage_lcnt", "cusage_lsiz",
  // "cusage_icnt", "cusage_isiz" and "tree_level" only when the map holds them already.
  bool status(std::map<std::string, std::string>* strmap) override;
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  // Forwarded to the base at once: the tree reports through the base's logger.
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  // Kept by the tree (not the base); not owned.
  bool tune_meta_trigger(MetaTrigger* trigger) override;

  // Tuning, only while closed (else 2 "already opened"), method lock as writer.
  // The alignment power handed to the base HashDB; negative gives 8.
  template <class B = BASEDB, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type = 0>
  bool tune_alignment(int8_t apow);
  // The free-block pool power handed to the base HashDB; negative gives 10.
  template <class B = BASEDB, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type = 0>
  bool tune_fbp(int8_t fpow);
  // The option bits handed to the base, unchanged.
  bool tune_options(int8_t opts);
  // The bucket number: sizes the node-cache maps, goes to the base (not a DirDB) and into the
  // meta record; 0 or less gives 65536.
  bool tune_buckets(int64_t bnum);
  // The page size: a node whose accounted size exceeds it is split; 0 or less gives 8192.
  bool tune_page(int32_t psiz);
  // The byte budget of the node caches; 0 or less gives 64 MiB.
  bool tune_page_cache(int64_t pccap);
  // The key order (not owned); null gives LEXICALCOMP to a new tree. A stored tree's built-in
  // order replaces it at open; a tree stored with a custom order needs it tuned.
  bool tune_comparator(Comparator* rcomp);
  // Forwarded to the base HashDB at once; its result is returned.
  template <class B = BASEDB, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type = 0>
  bool tune_map(int64_t msiz);
  template <class B = BASEDB, typename std::enable_if<std::is_same<B, HashDB>::value, int>::type = 0>
  bool tune_defrag(int64_t dfunit);
  // Forwarded to the base at once.
  bool tune_compressor(Compressor* comp);

  // The record comparator; null with 2 "not opened" when closed. Method lock as writer.
  Comparator* rcomp();

  // A formatted report through the base's logger.
  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

 private:
  static constexpr int32_t SLOTNUM = 16;                // slots of each node cache
  static constexpr int64_t INIDBASE = 1LL << 48;        // inner ids are above it
  static constexpr int32_t LEVELMAX = 16;               // inner levels of a search path
  static constexpr int64_t DEFBNUM = 65536;
  static constexpr int32_t DEFPSIZ = 8192;
  static constexpr int64_t DEFPCCAP = 64LL << 20;
  static constexpr int8_t DEFAPOW = 8;
  static constexpr int8_t DEFFPOW = 10;
  static constexpr size_t LEAFRESV = 64;                // records reserved by a new leaf
  static constexpr size_t INNERRESV = 128;              // links reserved by a new inner node
  static constexpr size_t INLINKMIN = 9;                // an inner node splits from this many
  static constexpr int32_t METASIZ = 80;
  static constexpr size_t NODEKEYSIZ = 20;              // room for a node key (17 bytes)
  static constexpr int64_t CACHEBNUMMAX = 1LL << 24;    // bound of the bnum that sizes the maps
  static constexpr uint64_t SIZEMAX = 0xFFFFFFFFULL;    // largest key or value

  // One record of a leaf, inside its leaf's record buffer: this header, the key bytes, then
  // the value bytes. Accounted size: ksiz + vsiz + 8.
  struct Record {
    uint32_t ksiz;
    uint32_t vsiz;
    char* kbuf() { return reinterpret_cast<char*>(this) + sizeof(*this); }
    char* vbuf() { return kbuf() + ksiz; }
  };

  // One separator of an inner node, one allocation: this header, then the key bytes.
  // Accounted size: ksiz + 16.
  struct Link {
    int64_t child;
    uint32_t ksiz;
    char* kbuf() { return reinterpret_cast<char*>(this) + sizeof(*this); }
  };

  // A leaf. Its lock guards recs, size, prev and next while the method lock is held as reader;
  // hot is guarded by the slot mutex. dirty is atomic: savers under the leaf's reader lock
  // clear it while other readers look at it.
  struct LeafNode {
    RWLock lock;
    int64_t id = 0;
    plantdb_detail::RecordArray<Record> recs;  // ascending, no key twice
    int64_t size = 8;            // accounted: 8 + the records' sizes
    int64_t prev = 0;
    int64_t next = 0;
    bool hot = false;            // in the slot's hot map, else in its warm map
    std::atomic<bool> dirty{false};  // set under the leaf lock or the writer lock
    bool dead = false;           // unlinked: its stored record goes at the next save
  };

  // An inner node; changed only under the method lock as writer.
  struct InnerNode {
    RWLock lock;
    int64_t id = 0;
    int64_t heir = 0;            // the child of every key below the first link's
    plantdb_detail::KeyArray<Link> links;   // ascending; equal keys allowed, a new one after
                                            // its equals
    int64_t size = 8;            // accounted: 8 + the links' sizes
    bool dirty = false;
    bool dead = false;
  };

  typedef LinkedHashMap<int64_t, LeafNode*> LeafMap;
  typedef LinkedHashMap<int64_t, InnerNode*> InnerMap;

  // A slot of the leaf cache: leaves whose id % SLOTNUM is the slot's number, each in exactly
  // one of the two maps (its hot flag says which); oldest first in each map.
  // hotend and warmend name the leaf at the last (young) end of each map, null when it is
  // empty; they change with the maps, under the mutex or the method lock as writer. A lookup of
  // a leaf that one of them names would move nothing, so it reads them without the mutex: the
  // leaf stays alive while the caller holds the method lock, since only a writer frees leaves.
  struct LeafSlot {
    Mutex lock;
    LeafMap* hot = nullptr;
    LeafMap* warm = nullptr;
    std::atomic<LeafNode*> hotend{nullptr};
    std::atomic<LeafNode*> warmend{nullptr};
  };

  // end names the node at the young end of the map, as in LeafSlot.
  struct InnerSlot {
    Mutex lock;
    InnerMap* warm = nullptr;
    std::atomic<InnerNode*> end{nullptr};
  };

  // Records which nodes now stand at the young ends of a slot's maps.
  static void mark_ends(LeafSlot* slot) {
    LeafNode** hp = slot->hot->last_value();
    LeafNode** wp = slot->warm->last_value();
    slot->hotend.store(hp ? *hp : nullptr, std::memory_order_release);
    slot->warmend.store(wp ? *wp : nullptr, std::memory_order_release);
  }
  static void mark_ends(InnerSlot* slot) {
    InnerNode** np = slot->warm->last_value();
    slot->end.store(np ? *np : nullptr, std::memory_order_release);
  }

  // The outcome of removing a child from its parent.
  enum SubLinkOutcome { SUBLINK_UNLINKED, SUBLINK_COLLAPSED, SUBLINK_FAILED };

  // Holds the method lock for a scope and can trade a reader's hold for a writer's one (by
  // releasing it first, so the tree may change in between).
  class MethodLock {
   public:
    MethodLock(RWLock* lock, bool writer) : lock_(lock), writer_(writer), held_(true) {
      if (writer) {
        lock_->lock_writer();
      } else {
        lock_->lock_reader();
      }
    }
    ~MethodLock() {
      if (held_) lock_->unlock();
    }
    MethodLock(const MethodLock&) = delete;
    MethodLock& operator=(const MethodLock&) = delete;
    bool writer() const { return writer_; }
    void to_writer() {
      if (held_ && writer_) return;
      if (held_) lock_->unlock();
      lock_->lock_writer();
      writer_ = true;
      held_ = true;
    }
    void unlock() {
      if (held_) lock_->unlock();
      held_ = false;
    }

   private:
    RWLock* lock_;
    bool writer_;
    bool held_;
  };

  // Records and nodes.
  static Link* new_link(int64_t child, const char* kbuf, size_t ksiz);
  static size_t write_key(char* kbuf, int32_t lnum, int64_t num);
  static void write_fixnum(char* buf, uint64_t num);
  static uint64_t read_fixnum(const char* buf);
  bool dump_meta();
  bool load_meta();
  bool save_leaf_node(LeafNode* node);
  bool save_inner_node(InnerNode* node);
  static LeafNode* decode_leaf_node(const char* vbuf, size_t vsiz);
  static InnerNode* decode_inner_node(const char* vbuf, size_t vsiz);
  static void free_leaf_node(LeafNode* node);
  static void free_inner_node(InnerNode* node);
  // Node caches.
  void create_leaf_cache();
  void delete_leaf_cache();
  void create_inner_cache();
  void delete_inner_cache();
  // Finds a leaf in its slot or loads it from the base (below). A leaf already at the young end
  // of the map that the lookup would find it in is returned here without the mutex, since the
  // lookup would change nothing: a hot leaf is found in the hot map by every lookup, a warm one
  // so only by a lookup that does not promote.
  LeafNode* load_leaf_node(int64_t id, bool promote) {
    if (id < 1) return nullptr;
    LeafSlot* slot = lslots_ + id % SLOTNUM;
    LeafNode* end = slot->hotend.load(std::memory_order_acquire);
    if (end && end->id == id) return end;
    if (!promote) {
      end = slot->warmend.load(std::memory_order_acquire);
      if (end && end->id == id) return end;
    }
    return find_leaf_node(slot, id, promote);
  }
  LeafNode* find_leaf_node(LeafSlot* slot, int64_t id, bool promote);
  // Finds an inner node or loads it; the node at the young end needs no move, so no mutex.
  InnerNode* load_inner_node(int64_t id) {
    if (id <= INIDBASE) return nullptr;
    InnerSlot* slot = islots_ + id % SLOTNUM;
    InnerNode* end = slot->end.load(std::memory_order_acquire);
    if (end && end->id == id) return end;
    return find_inner_node(slot, id);
  }
  InnerNode* find_inner_node(InnerSlot* slot, int64_t id);
  LeafNode* create_leaf_node(int64_t prev, int64_t next);
  InnerNode* create_inner_node(int64_t heir);
  bool clean_leaf_cache();
  bool clean_inner_cache();
  bool clean_leaf_cache_part(int32_t sidx);
  bool flush_leaf_node(LeafNode* node, bool save);
  bool flush_inner_node(InnerNode* node, bool save);
  bool flush_leaf_cache(bool save);
  bool flush_inner_cache(bool save);
  bool flush_leaf_cache_part(int32_t sidx);
  bool flush_inner_cache_part(int32_t sidx);
  int64_t calc_leaf_cache_size();
  int64_t calc_inner_cache_size();
  int64_t calc_leaf_cache_count();
  int64_t calc_inner_cache_count();
  // The eviction after a visit of a leaf of slot sidx, under the method lock as writer.
  bool evict_after_visit(int32_t sidx);
  // Search, record access, split and unlink.
  LeafNode* search_tree(const char* kbuf, size_t ksiz, bool promote, int64_t* hist,
                        int32_t* hnp);
  // Visits a record inside a leaf and applies the result (only when writable). False on a
  // refused result (too long value, error set); *reorgp says whether the leaf needs a split or
  // an unlink. With hintp, *hintp is where the key is likely to be (checked before use) and
  // becomes the index of the first record after the key, for a walk through the leaf.
  bool accept_impl(LeafNode* node, const char* kbuf, size_t ksiz, Visitor* visitor,
                   bool writable, bool* reorgp, size_t* hintp = nullptr);
  bool reorganize_tree(LeafNode* node, int64_t* hist, int32_t hnum);
  LeafNode* divide_leaf_node(LeafNode* node);
  // False with EC_BROKEN_FILE "missing node" for a neighbour that an unlink cannot load.
  bool missing_neighbour(int64_t id);
  void add_link_inner_node(InnerNode* node, int64_t child, const char* kbuf, size_t ksiz);
  SubLinkOutcome sub_link_tree(InnerNode* node, int64_t child, int64_t* hist, int32_t hnum);
  // Cursor hooks: an unlink of leaf id moves its cursors to the next leaf; a split moves those
  // at or after rec to the new leaf.
  bool escape_cursors(int64_t id, int64_t next);
  void escape_cursors(int64_t id, int64_t newid, Record* rec);
  void disable_cursors();
  // Applies a cursor visit's result to record idx of a leaf held by the caller.
  bool apply_visit(LeafNode* node, size_t idx, const char* vbuf, size_t vsiz, bool* removedp,
                   bool* reorgp);
  // Bulk visits, transactions, recount and rebuild.
  void evict_transaction_slots(int64_t limit);
  bool begin_transaction_impl(bool hard);
  bool commit_transaction();
  bool abort_transaction();
  bool fix_auto_transaction_tree();
  bool fix_auto_synchronization();
  bool recalc_count();
  bool reorganize_file(uint32_t mode);
  // Open and tuning.
  bool tune_base();
  uint32_t base_mode(uint32_t mode) const;
  bool create_tree();
  void reset_tree();
  static uint8_t comparator_code(Comparator* comp);
  static const char* comparator_name(Comparator* comp);

  RWLock mlock_;                 // 2: method lock; guards the members below unless noted
  BASEDB base_;                  // stores every node and the meta record
  MetaTrigger* mtrigger_;        // not owned
  uint32_t omode_;               // 0 while closed
  bool writer_;
  bool autotran_;
  bool autosync_;
  int8_t apow_;
  int8_t fpow_;
  int8_t opts_;
  int64_t bnum_;
  int32_t psiz_;
  int64_t pccap_;
  int64_t root_;
  int64_t first_;
  int64_t last_;
  int64_t lcnt_;
  int64_t icnt_;
  AtomicInt64 count_;            // changed by visits under the reader lock
  AtomicInt64 cusage_;           // invariant (4); changed under the reader lock
  Comparator* reccomp_;          // record comparator: tuned, then the tree's once open
  Comparator* linkcomp_;         // the same object, for links
  LeafSlot lslots_[SLOTNUM];     // 3: each under its own mutex while readers share the tree
  InnerSlot islots_[SLOTNUM];
  std::atomic<bool> tran_;       // a transaction of this tree runs; read before locking
  int64_t trclock_;              // chooses the slot pair evicted at a transaction's start
  int64_t trlcnt_;               // lcnt_ and count_ as last written or read in the meta record
  int64_t trcount_;
  std::vector<Cursor*> curs_;    // registered and walked under mlock_ as writer
};

// ---- Construction, errors and logging -------------------------------------------------------

namespace plantdb_detail {
inline const char* const UNIT = "zbplantdb";
}  // namespace plantdb_detail

template <class BASEDB, uint8_t DBTYPE>
PlantDB<BASEDB, DBTYPE>::PlantDB()
    : mlock_(), base_(), mtrigger_(nullptr), omode_(0), writer_(false), autotran_(false),
      autosync_(false), apow_(DEFAPOW), fpow_(DEFFPOW), opts_(0), bnum_(DEFBNUM),
      psiz_(DEFPSIZ), pccap_(DEFPCCAP), root_(0), first_(0), last_(0), lcnt_(0), icnt_(0),
      count_(0), cusage_(0), reccomp_(nullptr), linkcomp_(nullptr), tran_(false), trclock_(0),
      trlcnt_(0), trcount_(0), curs_() {}

template <class BASEDB, uint8_t DBTYPE>
PlantDB<BASEDB, DBTYPE>::~PlantDB() {
  if (omode_ != 0) close();
  ScopedRWLock<RWLock> lock(&mlock_, true);
  for (Cursor* cur : curs_) cur->db_ = nullptr;
  curs_.clear();
}

template <class BASEDB, uint8_t DBTYPE>
BasicDB::Error PlantDB<BASEDB, DBTYPE>::error() const {
  return base_.error();
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::set_error(const char* file, int32_t line, const char* func,
                                        Error::Code code, const char* message) {
  base_.set_error(file, line, func, code, message);
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::log(const char* file, int32_t line, const char* func,
                                  Logger::Kind kind, const char* message) {
  ScopedRWLock<RWLock> lock(&mlock_, false);
  base_.log(file, line, func, kind, message);
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::report(const char* file, int32_t line, const char* func,
                                     Logger::Kind kind, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  base_.report_valist(file, line, func, kind, format, ap);
  va_end(ap);
}

// ---- Records, nodes and their stored forms --------------------------------------------------

template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::Link* PlantDB<BASEDB, DBTYPE>::new_link(int64_t child,
                                                                         const char* kbuf,
                                                                         size_t ksiz) {
  Link* link = static_cast<Link*>(std::malloc(sizeof(Link) + ksiz));
  if (!link) throw std::bad_alloc();
  link->child = child;
  link->ksiz = static_cast<uint32_t>(ksiz);
  if (ksiz > 0) std::memcpy(link->kbuf(), kbuf, ksiz);
  return link;
}

// A node key: the letter, then the number in upper-case hexadecimal without leading zeros (the
// letter alone for 0). At most 17 bytes; no terminator.
template <class BASEDB, uint8_t DBTYPE>
size_t PlantDB<BASEDB, DBTYPE>::write_key(char* kbuf, int32_t lnum, int64_t num) {
  char* wp = kbuf;
  *(wp++) = static_cast<char>(lnum);
  uint64_t unum = static_cast<uint64_t>(num);
  bool hit = false;
  for (int32_t shift = 60; shift >= 0; shift -= 4) {
    uint32_t c = static_cast<uint32_t>((unum >> shift) & 0xF);
    if (c == 0 && !hit) continue;
    hit = true;
    *(wp++) = static_cast<char>(c < 10 ? '0' + c : 'A' + c - 10);
  }
  return wp - kbuf;
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::write_fixnum(char* buf, uint64_t num) {
  for (int32_t i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(num & 0xFF);
    num >>= 8;
  }
}

template <class BASEDB, uint8_t DBTYPE>
uint64_t PlantDB<BASEDB, DBTYPE>::read_fixnum(const char* buf) {
  uint64_t num = 0;
  for (int32_t i = 0; i < 8; i++) num = (num << 8) | static_cast<unsigned char>(buf[i]);
  return num;
}

template <class BASEDB, uint8_t DBTYPE>
uint8_t PlantDB<BASEDB, DBTYPE>::comparator_code(Comparator* comp) {
  if (comp == LEXICALCOMP) return CMPCODE_LEXICAL;
  if (comp == DECIMALCOMP) return CMPCODE_DECIMAL;
  if (comp == LEXICALDESCCOMP) return CMPCODE_LEXICAL_DESC;
  if (comp == DECIMALDESCCOMP) return CMPCODE_DECIMAL_DESC;
  return CMPCODE_EXTERNAL;
}

template <class BASEDB, uint8_t DBTYPE>
const char* PlantDB<BASEDB, DBTYPE>::comparator_name(Comparator* comp) {
  switch (comparator_code(comp)) {
    case CMPCODE_LEXICAL: return "lexical";
    case CMPCODE_DECIMAL: return "decimal";
    case CMPCODE_LEXICAL_DESC: return "lexicaldesc";
    case CMPCODE_DECIMAL_DESC: return "decimaldesc";
    default: return "external";
  }
}

// Meta record "@", 80 bytes; every number big-endian:
//   0  1 comparator code           24 8 first: leftmost leaf     56 8 count: records
//   1  7 zero                      32 8 last: rightmost leaf     64 8 bnum: bucket number
//   8  8 psiz, sign-extended       40 8 lcnt: leaf ids handed out 72 8 "\nVobly!\n"
//   16 8 root: the root node       48 8 icnt: inner ids handed out
// Reading ignores bytes 1-7 and the trailer; open judges the numbers.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::dump_meta() {
  char head[METASIZ];
  std::memset(head, 0, sizeof(head));
  head[0] = static_cast<char>(comparator_code(reccomp_));
  int64_t cnt = count_.get();
  write_fixnum(head + 8, static_cast<uint64_t>(static_cast<int64_t>(psiz_)));
  write_fixnum(head + 16, root_);
  write_fixnum(head + 24, first_);
  write_fixnum(head + 32, last_);
  write_fixnum(head + 40, lcnt_);
  write_fixnum(head + 48, icnt_);
  write_fixnum(head + 56, cnt);
  write_fixnum(head + 64, bnum_);
  std::memcpy(head + 72, "\nVobly!\n", 8);
  if (!base_.set("@", 1, head, sizeof(head))) return false;
  trlcnt_ = lcnt_;
  trcount_ = cnt;
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::load_meta() {
  char head[METASIZ];
  int32_t hsiz = base_.get("@", 1, head, sizeof(head));
  if (hsiz < 0) return false;
  if (hsiz != METASIZ) {
    set_error(plantdb_detail::UNIT, __LINE__, "load_meta", Error::EC_BROKEN_FILE,
              "invalid meta data record");
    report(plantdb_detail::UNIT, __LINE__, "load_meta", Logger::LOGKIND_WARN, "hsiz=%d",
           static_cast<int>(hsiz));
    return false;
  }
  switch (static_cast<int8_t>(head[0])) {
    case static_cast<int8_t>(CMPCODE_LEXICAL): reccomp_ = LEXICALCOMP; break;
    case static_cast<int8_t>(CMPCODE_DECIMAL): reccomp_ = DECIMALCOMP; break;
    case static_cast<int8_t>(CMPCODE_LEXICAL_DESC): reccomp_ = LEXICALDESCCOMP; break;
    case static_cast<int8_t>(CMPCODE_DECIMAL_DESC): reccomp_ = DECIMALDESCCOMP; break;
    case static_cast<int8_t>(CMPCODE_EXTERNAL):
      if (!reccomp_) {
        set_error(plantdb_detail::UNIT, __LINE__, "load_meta", Error::EC_INVALID_OPERATION,
                  "the custom comparator is not given");
        return false;
      }
      break;
    default:
      set_error(plantdb_detail::UNIT, __LINE__, "load_meta", Error::EC_BROKEN_FILE,
                "comparator is invalid");
      return false;
  }
  linkcomp_ = reccomp_;
  psiz_ = static_cast<int32_t>(static_cast<uint32_t>(read_fixnum(head + 8)));
  root_ = static_cast<int64_t>(read_fixnum(head + 16));
  first_ = static_cast<int64_t>(read_fixnum(head + 24));
  last_ = static_cast<int64_t>(read_fixnum(head + 32));
  lcnt_ = static_cast<int64_t>(read_fixnum(head + 40));
  icnt_ = static_cast<int64_t>(read_fixnum(head + 48));
  count_.set(static_cast<int64_t>(read_fixnum(head + 56)));
  bnum_ = static_cast<int64_t>(read_fixnum(head + 64));
  trlcnt_ = lcnt_;
  trcount_ = count_.get();
  return true;
}

// Leaf value: varnum prev, varnum next, then per record varnum key size, varnum value size, the
// key bytes, the value bytes. A value is rejected (null) when a neighbour id does not fit a
// signed id, when a record's size does not fit 32 bits or the bytes left, or when bytes remain
// after the last whole record.
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::LeafNode* PlantDB<BASEDB, DBTYPE>::decode_leaf_node(
    const char* vbuf, size_t vsiz) {
  uint64_t prev, next;
  size_t step = parsevarnum(vbuf, vsiz, &prev);
  if (step < 1 || prev > static_cast<uint64_t>(INT64MAX)) return nullptr;
  vbuf += step;
  vsiz -= step;
  step = parsevarnum(vbuf, vsiz, &next);
  if (step < 1 || next > static_cast<uint64_t>(INT64MAX)) return nullptr;
  vbuf += step;
  vsiz -= step;
  std::unique_ptr<LeafNode> node(new LeafNode);
  node->prev = static_cast<int64_t>(prev);
  node->next = static_cast<int64_t>(next);
  while (vsiz > 1) {
    uint64_t rksiz, rvsiz;
    size_t kstep = parsevarnum(vbuf, vsiz, &rksiz);
    if (kstep < 1) break;
    size_t vstep = parsevarnum(vbuf + kstep, vsiz - kstep, &rvsiz);
    if (vstep < 1) break;
    size_t rest = vsiz - kstep - vstep;
    if (rksiz > SIZEMAX || rvsiz > SIZEMAX || rksiz > rest || rvsiz > rest - rksiz) break;
    const char* kbuf = vbuf + kstep + vstep;
    node->recs.push_back(kbuf, rksiz, kbuf + rksiz, rvsiz);
    node->size += rksiz + rvsiz + sizeof(Record);
    vbuf = kbuf + rksiz + rvsiz;
    vsiz = rest - rksiz - rvsiz;
  }
  if (vsiz > 0) {
    free_leaf_node(node.release());
    return nullptr;
  }
  return node.release();
}

// Inner value: varnum heir, then per link varnum child id, varnum key size, the key bytes.
// Rejected (null) when an id is not a positive signed id, a key size does not fit 32 bits or
// the bytes left, or bytes remain after the last whole link.
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::InnerNode* PlantDB<BASEDB, DBTYPE>::decode_inner_node(
    const char* vbuf, size_t vsiz) {
  uint64_t heir;
  size_t step = parsevarnum(vbuf, vsiz, &heir);
  if (step < 1 || heir < 1 || heir > static_cast<uint64_t>(INT64MAX)) return nullptr;
  vbuf += step;
  vsiz -= step;
  std::unique_ptr<InnerNode> node(new InnerNode);
  node->heir = static_cast<int64_t>(heir);
  bool bad = false;
  while (vsiz > 1) {
    uint64_t child, rksiz;
    size_t cstep = parsevarnum(vbuf, vsiz, &child);
    if (cstep < 1) break;
    size_t kstep = parsevarnum(vbuf + cstep, vsiz - cstep, &rksiz);
    if (kstep < 1) break;
    size_t rest = vsiz - cstep - kstep;
    if (rksiz > SIZEMAX || rksiz > rest) break;
    if (child < 1 || child > static_cast<uint64_t>(INT64MAX)) {
      bad = true;
      break;
    }
    const char* kbuf = vbuf + cstep + kstep;
    node->links.push_back(new_link(static_cast<int64_t>(child), kbuf, rksiz));
    node->size += rksiz + sizeof(Link);
    vbuf = kbuf + rksiz;
    vsiz = rest - rksiz;
  }
  if (bad || vsiz > 0) {
    free_inner_node(node.release());
    return nullptr;
  }
  return node.release();
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::free_leaf_node(LeafNode* node) {
  delete node;
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::free_inner_node(InnerNode* node) {
  for (Link* link : node->links) std::free(link);
  delete node;
}

// Writes a dirty leaf (or removes the record of a dead one) under its reader lock. The dirty
// flag is cleared only when the write succeeded, so a later save tries again.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::save_leaf_node(LeafNode* node) {
  ScopedRWLock<RWLock> lock(&node->lock, false);
  if (!node->dirty.load()) return true;
  char kbuf[NODEKEYSIZ];
  size_t ksiz = write_key(kbuf, 'L', node->id);
  bool ok = true;
  if (node->dead) {
    if (!base_.remove(kbuf, ksiz) && base_.error().code() != Error::EC_NO_RECORD) ok = false;
  } else {
    size_t vsiz = 20;
    for (Record* rec : node->recs) vsiz += 10 + rec->ksiz + rec->vsiz;
    std::unique_ptr<char[]> vbuf(new char[vsiz]);
    char* wp = vbuf.get();
    wp += writevarnum(wp, node->prev);
    wp += writevarnum(wp, node->next);
    for (Record* rec : node->recs) {
      wp += writevarnum(wp, rec->ksiz);
      wp += writevarnum(wp, rec->vsiz);
      std::memcpy(wp, rec->kbuf(), rec->ksiz);
      wp += rec->ksiz;
      std::memcpy(wp, rec->vbuf(), rec->vsiz);
      wp += rec->vsiz;
    }
    if (!base_.set(kbuf, ksiz, vbuf.get(), wp - vbuf.get())) ok = false;
  }
  if (ok) node->dirty.store(false);
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::save_inner_node(InnerNode* node) {
  if (!node->dirty) return true;
  char kbuf[NODEKEYSIZ];
  size_t ksiz = write_key(kbuf, 'I', node->id - INIDBASE);
  bool ok = true;
  if (node->dead) {
    if (!base_.remove(kbuf, ksiz) && base_.error().code() != Error::EC_NO_RECORD) ok = false;
  } else {
    size_t vsiz = 10;
    for (Link* link : node->links) vsiz += 20 + link->ksiz;
    std::unique_ptr<char[]> vbuf(new char[vsiz]);
    char* wp = vbuf.get();
    wp += writevarnum(wp, node->heir);
    for (Link* link : node->links) {
      wp += writevarnum(wp, link->child);
      wp += writevarnum(wp, link->ksiz);
      std::memcpy(wp, link->kbuf(), link->ksiz);
      wp += link->ksiz;
    }
    if (!base_.set(kbuf, ksiz, vbuf.get(), wp - vbuf.get())) ok = false;
  }
  if (ok) node->dirty = false;
  return ok;
}

// ---- Node caches ----------------------------------------------------------------------------

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::create_leaf_cache() {
  int64_t bnum = std::min<int64_t>(bnum_, CACHEBNUMMAX);
  size_t mbnum = nearbyprime(std::max<int64_t>(bnum / SLOTNUM + 1, 127));
  for (int32_t i = 0; i < SLOTNUM; i++) {
    lslots_[i].hot = new LeafMap(mbnum);
    lslots_[i].warm = new LeafMap(mbnum);
  }
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::delete_leaf_cache() {
  for (int32_t i = 0; i < SLOTNUM; i++) {
    delete lslots_[i].warm;
    delete lslots_[i].hot;
    lslots_[i].warm = nullptr;
    lslots_[i].hot = nullptr;
    lslots_[i].hotend.store(nullptr);
    lslots_[i].warmend.store(nullptr);
  }
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::create_inner_cache() {
  int64_t bnum = std::min<int64_t>(bnum_, CACHEBNUMMAX);
  size_t mbnum = nearbyprime(std::max<int64_t>(bnum / (SLOTNUM * SLOTNUM) + 1, 127));
  for (int32_t i = 0; i < SLOTNUM; i++) islots_[i].warm = new InnerMap(mbnum);
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::delete_inner_cache() {
  for (int32_t i = 0; i < SLOTNUM; i++) {
    delete islots_[i].warm;
    islots_[i].warm = nullptr;
    islots_[i].end.store(nullptr);
  }
}

// Finds a leaf in its slot, under the slot's mutex, or loads it from the base. A promoting
// lookup moves a warm leaf to the hot map, first demoting the oldest hot leaf while the hot map
// holds more than about a fifth of the slot. A loaded leaf enters the warm map. Null for a
// record that is missing or malformed (nothing is reported).
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::LeafNode* PlantDB<BASEDB, DBTYPE>::find_leaf_node(
    LeafSlot* slot, int64_t id, bool promote) {
  std::lock_guard<Mutex> lock(slot->lock);
  LeafNode** np = slot->hot->get(id, LeafMap::MOVE_TO_LAST);
  if (np) {
    mark_ends(slot);
    return *np;
  }
  if (promote) {
    if (slot->hot->count() * 4 > slot->warm->count() + 4) {
      LeafNode* old = *slot->hot->first_value();
      old->hot = false;
      slot->hot->migrate(old->id, slot->warm, LeafMap::MOVE_TO_LAST);
    }
    np = slot->warm->migrate(id, slot->hot, LeafMap::MOVE_TO_LAST);
    mark_ends(slot);
    if (np) {
      (*np)->hot = true;
      return *np;
    }
  } else {
    np = slot->warm->get(id, LeafMap::MOVE_TO_LAST);
    if (np) {
      mark_ends(slot);
      return *np;
    }
  }
  char kbuf[NODEKEYSIZ];
  size_t ksiz = write_key(kbuf, 'L', id);
  // Decodes the stored value and changes nothing.
  class Loader : public DB::Visitor {
   public:
    LeafNode* node = nullptr;
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t*) override {
      node = decode_leaf_node(vbuf, vsiz);
      return NOP;
    }
  } loader;
  if (!base_.accept(kbuf, ksiz, &loader, false) || !loader.node) {
    if (loader.node) free_leaf_node(loader.node);
    return nullptr;
  }
  LeafNode* node = loader.node;
  node->id = id;
  slot->warm->set(id, node, LeafMap::MOVE_TO_LAST);
  mark_ends(slot);
  cusage_.add(node->size);
  return node;
}

// Finds an inner node in its slot, under the slot's mutex, or loads it from the base.
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::InnerNode* PlantDB<BASEDB, DBTYPE>::find_inner_node(
    InnerSlot* slot, int64_t id) {
  std::lock_guard<Mutex> lock(slot->lock);
  InnerNode** np = slot->warm->get(id, InnerMap::MOVE_TO_LAST);
  if (np) {
    mark_ends(slot);
    return *np;
  }
  char kbuf[NODEKEYSIZ];
  size_t ksiz = write_key(kbuf, 'I', id - INIDBASE);
  class Loader : public DB::Visitor {
   public:
    InnerNode* node = nullptr;
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t*) override {
      node = decode_inner_node(vbuf, vsiz);
      return NOP;
    }
  } loader;
  if (!base_.accept(kbuf, ksiz, &loader, false) || !loader.node) {
    if (loader.node) free_inner_node(loader.node);
    return nullptr;
  }
  InnerNode* node = loader.node;
  node->id = id;
  slot->warm->set(id, node, InnerMap::MOVE_TO_LAST);
  mark_ends(slot);
  cusage_.add(node->size);
  return node;
}

template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::LeafNode* PlantDB<BASEDB, DBTYPE>::create_leaf_node(
    int64_t prev, int64_t next) {
  LeafNode* node = new LeafNode;
  node->id = ++lcnt_;
  node->recs.reserve(LEAFRESV);
  node->prev = prev;
  node->next = next;
  node->dirty.store(true, std::memory_order_relaxed);
  LeafSlot* slot = lslots_ + node->id % SLOTNUM;
  slot->warm->set(node->id, node, LeafMap::MOVE_TO_LAST);
  mark_ends(slot);
  cusage_.add(node->size);
  return node;
}

template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::InnerNode* PlantDB<BASEDB, DBTYPE>::create_inner_node(
    int64_t heir) {
  InnerNode* node = new InnerNode;
  node->id = INIDBASE + ++icnt_;
  node->links.reserve(INNERRESV);
  node->heir = heir;
  node->dirty = true;
  InnerSlot* slot = islots_ + node->id % SLOTNUM;
  slot->warm->set(node->id, node, InnerMap::MOVE_TO_LAST);
  mark_ends(slot);
  cusage_.add(node->size);
  return node;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::clean_leaf_cache() {
  bool ok = true;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    LeafSlot* slot = lslots_ + i;
    std::lock_guard<Mutex> lock(slot->lock);
    for (auto it = slot->warm->begin(); it != slot->warm->end(); ++it) {
      if (!save_leaf_node(it.value())) ok = false;
    }
    for (auto it = slot->hot->begin(); it != slot->hot->end(); ++it) {
      if (!save_leaf_node(it.value())) ok = false;
    }
  }
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::clean_inner_cache() {
  bool ok = true;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    InnerSlot* slot = islots_ + i;
    std::lock_guard<Mutex> lock(slot->lock);
    for (auto it = slot->warm->begin(); it != slot->warm->end(); ++it) {
      if (!save_inner_node(it.value())) ok = false;
    }
  }
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::clean_leaf_cache_part(int32_t sidx) {
  LeafSlot* slot = lslots_ + sidx;
  std::lock_guard<Mutex> lock(slot->lock);
  if (slot->warm->count() > 0) return save_leaf_node(*slot->warm->first_value());
  if (slot->hot->count() > 0) return save_leaf_node(*slot->hot->first_value());
  return true;
}

// Saves (when asked) and evicts a leaf; a failed save still evicts it, dropping its changes.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::flush_leaf_node(LeafNode* node, bool save) {
  bool ok = save ? save_leaf_node(node) : true;
  LeafSlot* slot = lslots_ + node->id % SLOTNUM;
  (node->hot ? slot->hot : slot->warm)->remove(node->id);
  mark_ends(slot);
  cusage_.add(-node->size);
  free_leaf_node(node);
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::flush_inner_node(InnerNode* node, bool save) {
  bool ok = save ? save_inner_node(node) : true;
  InnerSlot* slot = islots_ + node->id % SLOTNUM;
  slot->warm->remove(node->id);
  mark_ends(slot);
  cusage_.add(-node->size);
  free_inner_node(node);
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::flush_leaf_cache(bool save) {
  bool ok = true;
  for (int32_t i = SLOTNUM - 1; i >= 0; i--) {
    LeafSlot* slot = lslots_ + i;
    while (slot->warm->count() > 0) {
      if (!flush_leaf_node(*slot->warm->first_value(), save)) ok = false;
    }
    while (slot->hot->count() > 0) {
      if (!flush_leaf_node(*slot->hot->first_value(), save)) ok = false;
    }
  }
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::flush_inner_cache(bool save) {
  bool ok = true;
  for (int32_t i = SLOTNUM - 1; i >= 0; i--) {
    InnerSlot* slot = islots_ + i;
    while (slot->warm->count() > 0) {
      if (!flush_inner_node(*slot->warm->first_value(), save)) ok = false;
    }
  }
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::flush_leaf_cache_part(int32_t sidx) {
  LeafSlot* slot = lslots_ + sidx;
  if (slot->warm->count() > 0) return flush_leaf_node(*slot->warm->first_value(), true);
  if (slot->hot->count() > 0) return flush_leaf_node(*slot->hot->first_value(), true);
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::flush_inner_cache_part(int32_t sidx) {
  InnerSlot* slot = islots_ + sidx;
  if (slot->warm->count() > 0) return flush_inner_node(*slot->warm->first_value(), true);
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
int64_t PlantDB<BASEDB, DBTYPE>::calc_leaf_cache_size() {
  int64_t sum = 0;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    LeafSlot* slot = lslots_ + i;
    std::lock_guard<Mutex> lock(slot->lock);
    for (auto it = slot->warm->begin(); it != slot->warm->end(); ++it) sum += it.value()->size;
    for (auto it = slot->hot->begin(); it != slot->hot->end(); ++it) sum += it.value()->size;
  }
  return sum;
}

template <class BASEDB, uint8_t DBTYPE>
int64_t PlantDB<BASEDB, DBTYPE>::calc_inner_cache_size() {
  int64_t sum = 0;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    InnerSlot* slot = islots_ + i;
    std::lock_guard<Mutex> lock(slot->lock);
    for (auto it = slot->warm->begin(); it != slot->warm->end(); ++it) sum += it.value()->size;
  }
  return sum;
}

template <class BASEDB, uint8_t DBTYPE>
int64_t PlantDB<BASEDB, DBTYPE>::calc_leaf_cache_count() {
  int64_t sum = 0;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    LeafSlot* slot = lslots_ + i;
    std::lock_guard<Mutex> lock(slot->lock);
    sum += slot->warm->count() + slot->hot->count();
  }
  return sum;
}

template <class BASEDB, uint8_t DBTYPE>
int64_t PlantDB<BASEDB, DBTYPE>::calc_inner_cache_count() {
  int64_t sum = 0;
  for (int32_t i = 0; i < SLOTNUM; i++) {
    InnerSlot* slot = islots_ + i;
    std::lock_guard<Mutex> lock(slot->lock);
    sum += slot->warm->count();
  }
  return sum;
}

// Evicts the oldest leaf of the slot, and the oldest inner node of the same-numbered inner slot
// when that holds more nodes than the leaf slot (plus one), so the upper levels stay cached.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::evict_after_visit(int32_t sidx) {
  bool ok = flush_leaf_cache_part(sidx);
  LeafSlot* lslot = lslots_ + sidx;
  InnerSlot* islot = islots_ + sidx;
  if (islot->warm->count() > lslot->hot->count() + lslot->warm->count() + 1) {
    if (!flush_inner_cache_part(sidx)) ok = false;
  }
  return ok;
}

// ---- Search, record access, split and unlink ------------------------------------------------

// Descends from the root to the leaf whose range holds the key, recording the inner ids passed
// in hist (at most LEVELMAX). Null when an inner node is missing (error set) or the path would
// be deeper than LEVELMAX or the leaf cannot be loaded (the caller reports).
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::LeafNode* PlantDB<BASEDB, DBTYPE>::search_tree(
    const char* kbuf, size_t ksiz, bool promote, int64_t* hist, int32_t* hnp) {
  int64_t id = root_;
  int32_t hnum = 0;
  while (id > INIDBASE) {
    if (hnum >= LEVELMAX) {
      *hnp = hnum;
      return nullptr;
    }
    InnerNode* node = load_inner_node(id);
    if (!node) {
      set_error(plantdb_detail::UNIT, __LINE__, "search_tree", Error::EC_BROKEN_FILE,
                "missing inner node");
      report(plantdb_detail::UNIT, __LINE__, "search_tree", Logger::LOGKIND_WARN, "id=%lld",
             static_cast<long long>(id));
      *hnp = hnum;
      return nullptr;
    }
    hist[hnum++] = id;
    size_t idx = node->links.upper_bound(linkcomp_, kbuf, ksiz);
    id = idx == 0 ? node->heir : node->links[idx - 1]->child;
  }
  *hnp = hnum;
  return load_leaf_node(id, promote);
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::accept_impl(LeafNode* node, const char* kbuf, size_t ksiz,
                                          Visitor* visitor, bool writable, bool* reorgp,
                                          size_t* hintp) {
  *reorgp = false;
  plantdb_detail::RecordArray<Record>& recs = node->recs;
  size_t idx;
  bool hit;
  if (hintp && *hintp < recs.size() &&
      plantdb_detail::same_key(reccomp_, recs[*hintp]->kbuf(), recs[*hintp]->ksiz, kbuf, ksiz)) {
    idx = *hintp;
    hit = true;
  } else {
    idx = recs.lower_bound(reccomp_, kbuf, ksiz);
    hit = idx < recs.size() &&
          plantdb_detail::same_key(reccomp_, kbuf, ksiz, recs[idx]->kbuf(), recs[idx]->ksiz);
  }
  // The record after the key: at idx + 1 while the key's record is there, else at idx.
  if (hintp) *hintp = hit ? idx + 1 : idx;
  size_t vsiz;
  if (hit) {
    Record* orec = recs[idx];
    const char* vbuf = visitor->visit_full(orec->kbuf(), orec->ksiz, orec->vbuf(), orec->vsiz,
                                           &vsiz);
    if (!writable || vbuf == Visitor::NOP) return true;
    if (vbuf == Visitor::REMOVE) {
      if (hintp) *hintp = idx;
      int64_t rsiz = orec->ksiz + orec->vsiz + sizeof(Record);
      count_.add(-1);
      node->size -= rsiz;
      cusage_.add(-rsiz);
      node->dirty.store(true, std::memory_order_relaxed);
      recs.erase(idx);
      *reorgp = recs.empty();
      return true;
    }
    if (vsiz > SIZEMAX) {
      set_error(plantdb_detail::UNIT, __LINE__, "accept", Error::EC_INVALID_OPERATION,
                "too long value");
      return false;
    }
    int64_t diff = static_cast<int64_t>(vsiz) - static_cast<int64_t>(orec->vsiz);
    node->size += diff;
    cusage_.add(diff);
    node->dirty.store(true, std::memory_order_relaxed);
    recs.set_value(idx, vbuf, vsiz);
    *reorgp = node->size > psiz_ && recs.size() > 1;
    return true;
  }
  const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
  if (!writable || vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) return true;
  if (vsiz > SIZEMAX) {
    set_error(plantdb_detail::UNIT, __LINE__, "accept", Error::EC_INVALID_OPERATION,
              "too long value");
    return false;
  }
  recs.insert(idx, kbuf, ksiz, vbuf, vsiz);
  int64_t rsiz = ksiz + vsiz + sizeof(Record);
  if (hintp) *hintp = idx + 1;
  count_.add(1);
  node->size += rsiz;
  cusage_.add(rsiz);
  node->dirty.store(true, std::memory_order_relaxed);
  *reorgp = node->size > psiz_ && recs.size() > 1;
  return true;
}

// Splits an oversized leaf and carries the split up the path, or unlinks an empty leaf that is
// not the root. Runs under the method lock as writer.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::reorganize_tree(LeafNode* node, int64_t* hist, int32_t hnum) {
  if (node->size > psiz_ && node->recs.size() > 1) {
    LeafNode* newnode = divide_leaf_node(node);
    if (!newnode) return false;
    if (node->id == last_) last_ = newnode->id;
    Record* frec = newnode->recs.front();
    std::string sep(frec->kbuf(), frec->ksiz);
    int64_t heir = node->id;
    int64_t child = newnode->id;
    for (int32_t i = hnum - 1; i >= 0; i--) {
      InnerNode* inode = load_inner_node(hist[i]);
      if (!inode) {
        set_error(plantdb_detail::UNIT, __LINE__, "reorganize_tree", Error::EC_BROKEN_FILE,
                  "missing inner node");
        report(plantdb_detail::UNIT, __LINE__, "reorganize_tree", Logger::LOGKIND_WARN,
               "id=%lld", static_cast<long long>(hist[i]));
        return false;
      }
      add_link_inner_node(inode, child, sep.data(), sep.size());
      plantdb_detail::KeyArray<Link>& links = inode->links;
      if (inode->size <= psiz_ || links.size() < INLINKMIN) return true;
      // Split: the middle link's child becomes the new node's heir and its key moves up.
      size_t mid = links.size() / 2;
      Link* mlink = links[mid];
      InnerNode* newinode = create_inner_node(mlink->child);
      for (size_t j = mid + 1; j < links.size(); j++) {
        Link* mvlink = links[j];
        int64_t lsiz = mvlink->ksiz + sizeof(Link);
        newinode->links.push_back(mvlink);
        newinode->size += lsiz;
        inode->size -= lsiz;
      }
      sep.assign(mlink->kbuf(), mlink->ksiz);
      int64_t msiz = mlink->ksiz + sizeof(Link);
      inode->size -= msiz;
      cusage_.add(-msiz);
      std::free(mlink);
      links.truncate(mid);
      inode->dirty = true;
      heir = inode->id;
      child = newinode->id;
    }
    InnerNode* newroot = create_inner_node(heir);
    add_link_inner_node(newroot, child, sep.data(), sep.size());
    root_ = newroot->id;
    return true;
  }
  if (node->recs.empty() && hnum > 0) {
    if (!escape_cursors(node->id, node->next)) return false;
    InnerNode* parent = load_inner_node(hist[hnum - 1]);
    if (!parent) {
      set_error(plantdb_detail::UNIT, __LINE__, "reorganize_tree", Error::EC_BROKEN_FILE,
                "missing inner node");
      report(plantdb_detail::UNIT, __LINE__, "reorganize_tree", Logger::LOGKIND_WARN,
             "id=%lld", static_cast<long long>(hist[hnum - 1]));
      return false;
    }
    SubLinkOutcome outcome = sub_link_tree(parent, node->id, hist, hnum - 1);
    if (outcome == SUBLINK_COLLAPSED) return true;
    if (outcome == SUBLINK_FAILED) return false;
    if (node->prev > 0) {
      LeafNode* pnode = load_leaf_node(node->prev, false);
      if (!pnode) return missing_neighbour(node->prev);
      pnode->next = node->next;
      pnode->dirty.store(true, std::memory_order_relaxed);
      if (node->id == last_) last_ = node->prev;
    }
    if (node->next > 0) {
      LeafNode* nnode = load_leaf_node(node->next, false);
      if (!nnode) return missing_neighbour(node->next);
      nnode->prev = node->prev;
      nnode->dirty.store(true, std::memory_order_relaxed);
      if (node->id == first_) first_ = node->next;
    }
    // Dirty as well as dead, so that the next save removes the stored record.
    node->dead = true;
    node->dirty.store(true, std::memory_order_relaxed);
  }
  return true;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::missing_neighbour(int64_t id) {
  set_error(plantdb_detail::UNIT, __LINE__, "reorganize_tree", Error::EC_BROKEN_FILE,
            "missing node");
  report(plantdb_detail::UNIT, __LINE__, "reorganize_tree", Logger::LOGKIND_WARN, "id=%lld",
         static_cast<long long>(id));
  return false;
}

// Moves the upper half of the leaf's records into a new right neighbour and returns it; null
// when the old right neighbour is missing (error set; the tree is left unchanged).
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::LeafNode* PlantDB<BASEDB, DBTYPE>::divide_leaf_node(
    LeafNode* node) {
  LeafNode* nextnode = nullptr;
  if (node->next > 0) {
    nextnode = load_leaf_node(node->next, false);
    if (!nextnode) {
      set_error(plantdb_detail::UNIT, __LINE__, "divide_leaf_node", Error::EC_BROKEN_FILE,
                "missing leaf node");
      report(plantdb_detail::UNIT, __LINE__, "divide_leaf_node", Logger::LOGKIND_WARN,
             "id=%lld", static_cast<long long>(node->next));
      return nullptr;
    }
  }
  LeafNode* newnode = create_leaf_node(node->id, node->next);
  if (nextnode) {
    nextnode->prev = newnode->id;
    nextnode->dirty.store(true, std::memory_order_relaxed);
  }
  node->next = newnode->id;
  node->dirty.store(true, std::memory_order_relaxed);
  plantdb_detail::RecordArray<Record>& recs = node->recs;
  size_t mid = recs.size() / 2;
  for (size_t i = mid; i < recs.size(); i++) {
    Record* rec = recs[i];
    int64_t rsiz = rec->ksiz + rec->vsiz + sizeof(Record);
    newnode->size += rsiz;
    node->size -= rsiz;
  }
  recs.move_tail(mid, &newnode->recs);
  escape_cursors(node->id, newnode->id, newnode->recs.front());
  return newnode;
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::add_link_inner_node(InnerNode* node, int64_t child,
                                                  const char* kbuf, size_t ksiz) {
  Link* link = new_link(child, kbuf, ksiz);
  int64_t lsiz = link->ksiz + sizeof(Link);
  plantdb_detail::KeyArray<Link>& links = node->links;
  links.insert(links.upper_bound(linkcomp_, link->kbuf(), link->ksiz), link);
  node->size += lsiz;
  cusage_.add(lsiz);
  node->dirty = true;
}

// Removes a child from its parent node; a node left without children is removed from its own
// parent in turn, and a root left so collapses onto its only remaining descendant.
template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::SubLinkOutcome PlantDB<BASEDB, DBTYPE>::sub_link_tree(
    InnerNode* node, int64_t child, int64_t* hist, int32_t hnum) {
  while (true) {
    node->dirty = true;
    plantdb_detail::KeyArray<Link>& links = node->links;
    if (node->heir == child) {
      if (!links.empty()) {
        Link* link = links.front();
        int64_t lsiz = link->ksiz + sizeof(Link);
        node->heir = link->child;
        node->size -= lsiz;
        cusage_.add(-lsiz);
        std::free(link);
        links.erase(0);
        return SUBLINK_UNLINKED;
      }
      if (hnum < 1) break;
      InnerNode* parent = load_inner_node(hist[hnum - 1]);
      if (!parent) {
        set_error(plantdb_detail::UNIT, __LINE__, "sub_link_tree", Error::EC_BROKEN_FILE,
                  "missing inner node");
        report(plantdb_detail::UNIT, __LINE__, "sub_link_tree", Logger::LOGKIND_WARN,
               "id=%lld", static_cast<long long>(hist[hnum - 1]));
        return SUBLINK_FAILED;
      }
      node->dead = true;
      child = node->id;
      node = parent;
      hnum--;
      continue;
    }
    for (size_t idx = 0; idx < links.size(); idx++) {
      Link* link = links[idx];
      if (link->child != child) continue;
      int64_t lsiz = link->ksiz + sizeof(Link);
      node->size -= lsiz;
      cusage_.add(-lsiz);
      std::free(link);
      links.erase(idx);
      return SUBLINK_UNLINKED;
    }
    set_error(plantdb_detail::UNIT, __LINE__, "sub_link_tree", Error::EC_BROKEN_FILE,
              "invalid tree");
    return SUBLINK_FAILED;
  }
  // The root lost its last child: the child becomes the root, and dead inner nodes on the way
  // down give way to their heirs.
  node->dead = true;
  root_ = child;
  while (root_ > INIDBASE) {
    InnerNode* rnode = load_inner_node(root_);
    if (!rnode) {
      set_error(plantdb_detail::UNIT, __LINE__, "sub_link_tree", Error::EC_BROKEN_FILE,
                "missing inner node");
      report(plantdb_detail::UNIT, __LINE__, "sub_link_tree", Logger::LOGKIND_WARN, "id=%lld",
             static_cast<long long>(root_));
      return SUBLINK_FAILED;
    }
    if (!rnode->dead) break;
    root_ = rnode->heir;
  }
  return SUBLINK_COLLAPSED;
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::escape_cursors(int64_t id, int64_t next) {
  bool ok = true;
  for (Cursor* cur : curs_) {
    if (cur->lid_ != id) continue;
    cur->clear_position();
    if (!cur->set_position(next) && error().code() != Error::EC_NO_RECORD) ok = false;
  }
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::escape_cursors(int64_t id, int64_t newid, Record* rec) {
  for (Cursor* cur : curs_) {
    if (cur->lid_ != id || !cur->kbuf_) continue;
    if (reccomp_->compare(cur->kbuf_, cur->ksiz_, rec->kbuf(), rec->ksiz) >= 0) cur->lid_ = newid;
  }
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::disable_cursors() {
  for (Cursor* cur : curs_) cur->clear_position();
}

// ---- Cursors --------------------------------------------------------------------------------

template <class BASEDB, uint8_t DBTYPE>
PlantDB<BASEDB, DBTYPE>::Cursor::Cursor(PlantDB* db)
    : db_(db), stack_(), kbuf_(nullptr), ksiz_(0), lid_(0), lidx_(0), back_(false) {
  ScopedRWLock<RWLock> lock(&db_->mlock_, true);
  db_->curs_.push_back(this);
}

template <class BASEDB, uint8_t DBTYPE>
PlantDB<BASEDB, DBTYPE>::Cursor::~Cursor() {
  if (!db_) {
    clear_position();
    return;
  }
  ScopedRWLock<RWLock> lock(&db_->mlock_, true);
  clear_position();
  auto it = std::find(db_->curs_.begin(), db_->curs_.end(), this);
  if (it != db_->curs_.end()) db_->curs_.erase(it);
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::Cursor::clear_position() {
  if (kbuf_ != stack_) delete[] kbuf_;
  kbuf_ = nullptr;
  ksiz_ = 0;
  lid_ = 0;
  lidx_ = 0;
}

template <class BASEDB, uint8_t DBTYPE>
void PlantDB<BASEDB, DBTYPE>::Cursor::set_key(const char* kbuf, size_t ksiz) {
  if (kbuf_ != stack_) delete[] kbuf_;
  kbuf_ = ksiz > KBUFSIZ ? new char[ksiz] : stack_;
  plantdb_detail::copy_key(kbuf_, kbuf, ksiz);
  ksiz_ = ksiz;
}

template <class BASEDB, uint8_t DBTYPE>
PlantDB<BASEDB, DBTYPE>* PlantDB<BASEDB, DBTYPE>::Cursor::db() {
  return db_;
}

// A cursor's key and leaf id change under the method lock, which may be a shared reader lock:
// one cursor serves one thread at a time. No cursor routine holds a leaf's lock while it loads
// another node, since loading takes a cache-slot mutex, which comes before the node locks.

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::jump(const std::string& key) {
  return jump(key.data(), key.size());
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::jump_back(const std::string& key) {
  return jump_back(key.data(), key.size());
}

template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::step() {
  back_ = false;
  DB::Visitor nop;
  if (!accept(&nop, false, true)) return false;
  if (!kbuf_) {
    db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::step", Error::EC_NO_RECORD,
                   "no record");
    return false;
  }
  return true;
}

// Takes the first key of the first non-empty leaf from id rightward.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::set_position(int64_t id) {
  while (id > 0) {
    LeafNode* node = db_->load_leaf_node(id, false);
    if (!node) {
      db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::set_position",
                     Error::EC_BROKEN_FILE, "missing leaf node");
      db_->report(plantdb_detail::UNIT, __LINE__, "Cursor::set_position", Logger::LOGKIND_WARN,
                  "id=%lld", static_cast<long long>(id));
      return false;
    }
    ScopedRWLock<RWLock> nlock(&node->lock, false);
    if (!node->recs.empty()) {
      Record* rec = node->recs.front();
      set_key(rec->kbuf(), rec->ksiz);
      lid_ = id;
      lidx_ = 0;
      return true;
    }
    id = node->next;
  }
  db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::set_position", Error::EC_NO_RECORD,
                 "no record");
  return false;
}

// Takes the last key of the first non-empty leaf from id leftward.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::set_position_back(int64_t id) {
  while (id > 0) {
    LeafNode* node = db_->load_leaf_node(id, false);
    if (!node) {
      db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::set_position_back",
                     Error::EC_BROKEN_FILE, "missing leaf node");
      db_->report(plantdb_detail::UNIT, __LINE__, "Cursor::set_position_back",
                  Logger::LOGKIND_WARN, "id=%lld", static_cast<long long>(id));
      return false;
    }
    ScopedRWLock<RWLock> nlock(&node->lock, false);
    if (!node->recs.empty()) {
      Record* rec = node->recs.back();
      set_key(rec->kbuf(), rec->ksiz);
      lid_ = id;
      lidx_ = node->recs.size() - 1;
      return true;
    }
    id = node->prev;
  }
  db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::set_position_back",
                 Error::EC_NO_RECORD, "no record");
  return false;
}

// Moves the cursor to the first record not less than its key.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::adjust_position() {
  int64_t hist[LEVELMAX];
  int32_t hnum = 0;
  LeafNode* node = db_->search_tree(kbuf_, ksiz_, true, hist, &hnum);
  if (!node) {
    db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::adjust_position",
                   Error::EC_BROKEN_FILE, "search failed");
    return false;
  }
  int64_t next;
  {
    ScopedRWLock<RWLock> nlock(&node->lock, false);
    const plantdb_detail::RecordArray<Record>& recs = node->recs;
    size_t idx = recs.lower_bound(db_->reccomp_, kbuf_, ksiz_);
    if (idx < recs.size()) {
      set_key(recs[idx]->kbuf(), recs[idx]->ksiz);
      lid_ = node->id;
      lidx_ = idx;
      return true;
    }
    next = node->next;
  }
  clear_position();
  return set_position(next);
}

// A backward step inside the remembered leaf. Not hit (true with *hitp false) when the leaf is
// gone, empty, or holds only keys less than the cursor's.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::back_position_spec(bool* hitp) {
  *hitp = false;
  LeafNode* node = db_->load_leaf_node(lid_, false);
  if (!node) return true;
  Comparator* comp = db_->reccomp_;
  int64_t prev;
  {
    ScopedRWLock<RWLock> nlock(&node->lock, false);
    const plantdb_detail::RecordArray<Record>& recs = node->recs;
    if (recs.empty() || comp->compare(recs.back()->kbuf(), recs.back()->ksiz, kbuf_, ksiz_) < 0) {
      return true;
    }
    *hitp = true;
    size_t idx = recs.lower_bound(comp, kbuf_, ksiz_);
    if (idx > 0) {
      Record* prec = recs[idx - 1];
      set_key(prec->kbuf(), prec->ksiz);
      lid_ = node->id;
      return true;
    }
    prev = node->prev;
  }
  clear_position();
  return set_position_back(prev);
}

// A backward step by a full search for the cursor's key; under the method lock as writer.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::back_position_atom() {
  int64_t hist[LEVELMAX];
  int32_t hnum = 0;
  LeafNode* node = db_->search_tree(kbuf_, ksiz_, true, hist, &hnum);
  if (!node) {
    db_->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::back_position_atom",
                   Error::EC_BROKEN_FILE, "search failed");
    return false;
  }
  const plantdb_detail::RecordArray<Record>& recs = node->recs;
  size_t idx = recs.lower_bound(db_->reccomp_, kbuf_, ksiz_);
  if (idx > 0) {
    Record* prec = recs[idx - 1];
    set_key(prec->kbuf(), prec->ksiz);
    lid_ = node->id;
    return true;
  }
  int64_t prev = node->prev;
  clear_position();
  return set_position_back(prev);
}

// Applies a visitor's result to the record at index idx of a locked leaf, as accept_impl does.
// Returns false for a refused value; *removedp tells a removal, *reorgp a leaf that now needs a
// split or an unlink.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::apply_visit(LeafNode* node, size_t idx, const char* vbuf,
                                          size_t vsiz, bool* removedp, bool* reorgp) {
  *removedp = false;
  *reorgp = false;
  plantdb_detail::RecordArray<Record>& recs = node->recs;
  Record* orec = recs[idx];
  if (vbuf == Visitor::NOP) return true;
  if (vbuf == Visitor::REMOVE) {
    int64_t rsiz = orec->ksiz + orec->vsiz + sizeof(Record);
    count_.add(-1);
    node->size -= rsiz;
    cusage_.add(-rsiz);
    node->dirty.store(true, std::memory_order_relaxed);
    recs.erase(idx);
    *removedp = true;
    *reorgp = recs.empty();
    return true;
  }
  if (vsiz > SIZEMAX) {
    set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_INVALID_OPERATION,
              "too long value");
    return false;
  }
  int64_t diff = static_cast<int64_t>(vsiz) - static_cast<int64_t>(orec->vsiz);
  node->size += diff;
  cusage_.add(diff);
  node->dirty.store(true, std::memory_order_relaxed);
  recs.set_value(idx, vbuf, vsiz);
  *reorgp = node->size > psiz_ && recs.size() > 1;
  return true;
}

// The slow path by a full search for the cursor's key, under the method lock as writer. Asks
// for a retry when the cursor had to cross to another leaf before it found a record.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::Cursor::accept_atom(Visitor* visitor, bool writable, bool step,
                                                  bool* retryp) {
  *retryp = false;
  PlantDB* db = db_;
  int64_t hist[LEVELMAX];
  int32_t hnum = 0;
  LeafNode* node = db->search_tree(kbuf_, ksiz_, true, hist, &hnum);
  if (!node) {
    db->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_BROKEN_FILE,
                  "search failed");
    return false;
  }
  if (node->recs.empty()) {
    int64_t next = node->next;
    clear_position();
    if (!set_position(next)) return false;
    LeafNode* lnode = db->load_leaf_node(lid_, false);
    node = lnode ? db->search_tree(kbuf_, ksiz_, true, hist, &hnum) : nullptr;
    if (!node) {
      db->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_BROKEN_FILE,
                    "search failed");
      return false;
    }
    if (node != lnode) {
      db->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_BROKEN_FILE,
                    "invalid tree");
      return false;
    }
  }
  plantdb_detail::RecordArray<Record>& recs = node->recs;
  Comparator* comp = db->reccomp_;
  size_t idx = recs.lower_bound(comp, kbuf_, ksiz_);
  if (idx == recs.size()) {
    // The cursor's record has gone and nothing greater is left in its leaf: the next greater
    // record opens the next leaf, in either direction, as on the fast path (a backward cursor
    // that went to the previous leaf instead would pass over this leaf's smaller records).
    int64_t next = node->next;
    clear_position();
    if (!set_position(next)) {
      db->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_NO_RECORD,
                    "no record");
      return false;
    }
    if (lid_ == node->id) {
      db->set_error(plantdb_detail::UNIT, __LINE__, "Cursor::accept", Error::EC_BROKEN_FILE,
                    "invalid leaf node");
      return false;
    }
    *retryp = true;
    return true;
  }
  Record* orec = recs[idx];
  if (comp->compare(kbuf_, ksiz_, orec->kbuf(), orec->ksiz) < 0) {
    set_key(orec->kbuf(), orec->ksiz);
  }
  lid_ = node->id;
  lidx_ = idx;
  size_t vsiz = 0;
  const char* vbuf = visitor->visit_full(orec->kbuf(), orec->ksiz, orec->vbuf(), orec->vsiz,
                                         &vsiz);
  bool removed = false;
  bool reorg = false;
  if (writable && !db->apply_visit(node, idx, vbuf, vsiz, &removed, &reorg)) return false;
  if (removed || step) {
    size_t nidx = removed ? idx : idx + 1;
    if (back_) {
      if (idx > 0) {
        set_key(recs[idx - 1]->kbuf(), recs[idx - 1]->ksiz);
        lidx_ = idx - 1;
      } else {
        clear_position();
        set_position_back(node->prev);
      }
    } else if (nidx < recs.size()) {
      set_key(recs[nidx]->kbuf(), recs[nidx]->ksiz);
      lidx_ = nidx;
    } else {
      clear_position();
      set_position(node->next);
    }
  }
  bool ok = true;
  bool atran = false;
  bool async = false;
  if (writable && !db->tran_ && node->dirty.load()) {
    atran = db->autotran_;
    async = db->autosync_ && !db->autotran_;
  }
  if (atran && !reorg && !db->save_leaf_node(node)) ok = false;
  if (reorg) {
    if (!db->reorganize_tree(node, hist, hnum)) ok = false;
    if (atran && !db->tran_ && !db->fix_auto_transaction_tree()) ok = false;
  } else if (db->cusage_.load() > db->pccap_) {
    if (!db->evict_after_visit(node->id % SLOTNUM)) ok = false;
  }
  if (async && !db->fix_auto_synchronization()) ok = false;
  return ok;
}

template <class BASEDB, uint8_t DBTYPE>
typename PlantDB<BASEDB, DBTYPE>::Cursor* PlantDB<BASEDB, DBTYPE>::cursor() {
  return new Cursor(this);
}

// ---- Recount and rebuild --------------------------------------------------------------------

// Recounts the records from the stored leaves after the base rolled back an interrupted
// transaction. A leaf that a stored leaf names as its neighbour but that is not stored leaves
// the count at INT64MAX, the signal for open to rebuild; that signal is kept in memory only,
// so a rebuild that fails leaves the stored count as it was.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::recalc_count() {
  if (!load_meta()) return false;
  class Counter : public DB::Visitor {
   public:
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      if (ksiz < 2 || ksiz > 31 || kbuf[0] != 'L') return NOP;
      // The id: hexadecimal after the letter, blanks and a 0x prefix allowed before it.
      const char* rp = kbuf + 1;
      const char* ep = kbuf + ksiz;
      while (rp < ep && static_cast<unsigned char>(*rp) <= 0x20) rp++;
      if (ep - rp >= 2 && rp[0] == '0' && (rp[1] == 'x' || rp[1] == 'X')) rp += 2;
      int64_t id = 0;
      for (; rp < ep; rp++) {
        int32_t digit;
        if (*rp >= '0' && *rp <= '9') {
          digit = *rp - '0';
        } else if (*rp >= 'a' && *rp <= 'f') {
          digit = *rp - 'a' + 10;
        } else if (*rp >= 'A' && *rp <= 'F') {
          digit = *rp - 'A' + 10;
        } else {
          break;
        }
        id = id * 16 + digit;
      }
      uint64_t prev, next;
      size_t step = parsevarnum(vbuf, vsiz, &prev);
      if (step == 0) return NOP;
      vbuf += step;
      vsiz -= step;
      step = parsevarnum(vbuf, vsiz, &next);
      if (step == 0) return NOP;
      vbuf += step;
      vsiz -= step;
      stored.push_back(id);
      if (prev > 0) referenced.push_back(static_cast<int64_t>(prev));
      if (next > 0) referenced.push_back(static_cast<int64_t>(next));
      while (vsiz > 1) {
        uint64_t rksiz, rvsiz;
        step = parsevarnum(vbuf, vsiz, &rksiz);
        if (step == 0) break;
        vbuf += step;
        vsiz -= step;
        step = parsevarnum(vbuf, vsiz, &rvsiz);
        if (step == 0) break;
        vbuf += step;
        vsiz -= step;
        if (rksiz > vsiz || rvsiz > vsiz - rksiz) break;
        vbuf += rksiz + rvsiz;
        vsiz -= rksiz + rvsiz;
        count++;
      }
      return NOP;
    }
    std::vector<int64_t> stored;
    std::vector<int64_t> referenced;
    int64_t count = 0;
  } counter;
  bool ok = base_.iterate(&counter, false);
  report(plantdb_detail::UNIT, __LINE__, "recalc_count", Logger::LOGKIND_WARN,
         "recalculated the record count from %lld to %lld",
         static_cast<long long>(count_.get()), static_cast<long long>(counter.count));
  std::sort(counter.stored.begin(), counter.stored.end());
  std::sort(counter.referenced.begin(), counter.referenced.end());
  counter.referenced.erase(std::unique(counter.referenced.begin(), counter.referenced.end()),
                           counter.referenced.end());
  bool missing = false;
  for (int64_t id : counter.referenced) {
    if (std::binary_search(counter.stored.begin(), counter.stored.end(), id)) continue;
    report(plantdb_detail::UNIT, __LINE__, "recalc_count", Logger::LOGKIND_WARN,
           "detected missing leaf: %lld", static_cast<long long>(id));
    missing = true;
  }
  if (missing) {
    count_.set(INT64MAX);
    return ok;
  }
  count_.set(counter.count);
  if (!dump_meta()) ok = false;
  return ok;
}

// Rebuilds the store: every record of every readable leaf is copied into a fresh tree beside
// it (the base's path with ".tmpzbt" added), which then takes the base's place: the file is
// renamed over the hash file; the directory trades places with the old one, kept as a backup
// (".tmpzbt" once more) until the swap succeeded. Only the comparator carries over.
template <class BASEDB, uint8_t DBTYPE>
bool PlantDB<BASEDB, DBTYPE>::reorganize_file(uint32_t mode) {
  if (!load_meta()) {
    // A tree stored in a custom order is never rebuilt in another one.
    if (error().code() == Error::EC_INVALID_OPERATION) return false;
    if (!reccomp_) reccomp_ = LEXICALCOMP;
    linkcomp_ = reccomp_;
  }
  const std::string path = base_.path();
  const std::string npath = path + File::EXTCHR + "tmpzbt";
  bool ok = true;
  {
    PlantDB tdb;
    tdb.tune_comparator(reccomp_);
    if (!tdb.open(npath, MODE_WRITER | MODE_CREATE | MODE_TRUNCATE)) {
      set_error(plantdb_detail::UNIT, __LINE__, "reorganize_file", tdb.error().code(),
                "opening the destination failed");
      return false;
    }
    report(plantdb_detail::UNIT, __LINE__, "reorganize_file", Logger::LOGKIND_WARN,
           "reorganizing the database");
    create_leaf_cache();
    create_inner_cache();
    std::unique_ptr<BasicDB::Cursor> cur(base_.cursor());
    std::string key;
    bool more = cur->jump();
    while (ok && more && cur->get_key(&key, true)) {
      if (key.size() < 2 || key[0] != 'L') continue;
      int64_t id = std::strtol(key.c_str() + 1, nullptr, 16);
      if (id < 1 || id >= INIDBASE) continue;
      LeafNode* node = load_leaf_node(id, false);
      if (!node) continue;
      for (Record* rec : node->recs) {
        if (!tdb.set(rec->kbuf(), rec->ksiz, rec->vbuf(), rec->vsiz)) {
          set_error(plantdb_detail::UNIT, __LINE__, "reorganize_file", tdb.error().code(),
                    "opening the destination failed");
          ok = false;
          break;
        }
      }
      flush_leaf_node(node, false);
    }
    cur.reset();
    flush_leaf_cache(false);
    flush_inner_cache(false);
    delete_leaf_cache();
    delete_inner_cache();
    cusage_.set(0);
    if (!tdb.close() && ok) {
      set_error(plantdb_detail::UNIT, __LINE__, "reorganize_file", tdb.error().code(),
                "opening the destination failed");
      ok = false;
    }
  }
  if (!ok) {
    File::remove_recursively(npath);
    File::remove(npath);
    return false;
  }
  // The base is closed before the swap, so that its closing writes land in the old store.
  bool reopen = base_.close();
  if (!reopen) ok = false;
  if constexpr (std::is_same<BASEDB, HashDB>::value) {
    if (!File::rename(npath, path)) {
      set_error(plantdb_detail::UNIT, __LINE__, "reorganize_file", Error::EC_SYSTEM_ERROR,
                "renaming the destination failed");
      ok = false;
    }
    File::remove(npath);
  } else {
    const std::string bpath = npath + File::EXTCHR + "tmpzbt";
    File::remove_recursively(bpath);
    if (!File::rename(path, bpath)) {
      set_error(plantdb_detail::UNIT, __LINE__, "reorganize_file", Error::EC_SYSTEM_ERROR,
                "renaming the source failed");
      ok = false;
    } else if (!File::rename(npath, path)) {
      set_error(plantdb_detail::UNIT, __LINE__, "reorganize_file", Error::EC_SYSTEM_ERROR,
                "renaming the destination failed");
      File::rename(bpath, path);
      ok = false;
    }
    File::remove_recursively(bpath);
    File::remove_recursively(npath);
  }
  if (reopen && !base_.open(path, mode)) ok = false;
  if (ok) ok = load_meta();
  return ok;
}

// The three forms, instantiated once in the library.
extern template class PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE>;
extern template class PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE>;
extern template class PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE>;

}  // namespace zembra

#endif  // ZEMBRA_ZBPLANTDB_H
