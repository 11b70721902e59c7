// zbmap.h: small in-memory containers: TinyHashMap (byte strings, one allocation a record),
// LinkedHashMap (a hash map with an order list, for least-recently-used caches) and
// TinyArrayList (a list of byte strings). None of them locks: users serialise access; a
// TinyHashMap may be written in distinct buckets at once (see below).
#ifndef ZEMBRA_ZBMAP_H
#define ZEMBRA_ZBMAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "zbutil.h"

namespace zembra {

// A hash map of byte strings with a fixed number of buckets.
//
// Record, one allocation (in memory only, native byte order for the pointer):
//   8 bytes     the next record of the same bucket, or null
//   varnum      key size, then the key bytes
//   varnum      value size, then the value bytes
//   varnum      spare size, then that many spare bytes
// The spare room lets a value be rewritten or extended in place. A null buffer with a zero size
// is an empty key or value.
// (1) A key lives in bucket hashmurmur(key) % bnum_, in one chain linked at its end.
// Writers serialised per bucket (set, add, replace, append and remove of keys that the caller
// knows to map to buckets under its own locks) may run at once on distinct buckets: they share
// only the record count, which is atomic for them. Everything else needs the map to itself.
// (2) The bytes written never reach past the allocation. A spare size may claim a few bytes
//     more than the allocation holds, when a shrinking value left it a longer varnum than the
//     record was made with; but spare room is only used by shrinking the spare size, whose
//     varnum then shrinks too, so those bytes are never written.
class TinyHashMap {
 public:
  static const size_t DEFBNUM = 31;      // buckets when 0 is asked for
  class Iterator;
  class Sorter;
  // bnum buckets (0 gives DEFBNUM); the count never changes.
  explicit TinyHashMap(size_t bnum = DEFBNUM);
  ~TinyHashMap();
  TinyHashMap(const TinyHashMap&) = delete;
  TinyHashMap& operator=(const TinyHashMap&) = delete;
  // Inserts or overwrites.
  void set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // Inserts only when the key is absent; false otherwise.
  bool add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // Overwrites only when the key is present; false otherwise.
  bool replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // Appends to the value, inserting when the key is absent.
  void append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // False when the key is absent.
  bool remove(const char* kbuf, size_t ksiz);
  // The value inside its record (valid until the record changes), or null when absent.
  const char* get(const char* kbuf, size_t ksiz, size_t* sp) const;
  // Frees every record; the buckets stay.
  void clear();
  size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Record;
  void initialize();
  void destroy();
  // The link that points at the record of the key (or the null link ending its chain).
  char** find(const char* kbuf, size_t ksiz) const;
  // Stores a new value in the record the link points at.
  void rewrite(char** link, const char* vbuf, size_t vsiz);
  size_t bnum_;       // bucket count
  char** buckets_;    // bucket heads, each a record chain
  std::atomic<size_t> count_;  // records; atomic for writers of distinct buckets
};

// Walks the records bucket by bucket over copies of the current bucket, so changing the map
// never invalidates it; changes show only in buckets not yet reached.
class TinyHashMap::Iterator {
 public:
  // Positions on the first record.
  explicit Iterator(const TinyHashMap* map);
  // The current key; the value's pointer and size go through the outputs. Null at the end.
  const char* get(size_t* ksp, const char** vbp, size_t* vsp);
  const char* get_key(size_t* sp);
  const char* get_value(size_t* sp);
  void step();

 private:
  const TinyHashMap* map_;
  int64_t bidx_;                     // current bucket, -1 before the first step
  std::vector<std::string> recs_;    // the bucket's records from the key size to the spare size
  size_t ridx_;                      // position in recs_
};

// Visits the records in key order (unsigned bytes, a proper prefix first). It points into the
// live records, so the map must not change while a sorter is in use.
class TinyHashMap::Sorter {
 public:
  explicit Sorter(const TinyHashMap* map);
  const char* get(size_t* ksp, const char** vbp, size_t* vsp);
  const char* get_key(size_t* sp);
  const char* get_value(size_t* sp);
  void step();

 private:
  std::vector<const char*> recs_;    // records sorted by key
  size_t ridx_;                      // position in recs_
};

// A hash map with an order list running from the first end to the last end, every lookup,
// insertion, move and removal O(1) besides the bucket chain. The map does not own the values:
// removing a record or destroying the map frees only the records.
// (1) Each record hangs from exactly one bucket, HASH(key) % bnum_, and sits once in the list.
// (2) first_ has no previous record and last_ no next one; both are null exactly when empty.
template <class KEY, class VALUE, class HASH = std::hash<KEY>, class EQUALTO = std::equal_to<KEY>>
class LinkedHashMap {
 public:
  static const size_t DEFBNUM = 31;      // buckets when 0 is asked for
  enum MoveMode { MOVE_KEEP = 0, MOVE_TO_FIRST = 1, MOVE_TO_LAST = 2 };

 private:
  struct Record {
    KEY key;
    VALUE value;
    Record* child;    // next record of the bucket
    Record* prev;     // toward the first end
    Record* next;     // toward the last end
  };

 public:
  // A position in the order list; end() is past both ends.
  class Iterator {
   public:
    const KEY& key() const { return rec_->key; }
    VALUE& value() const { return rec_->value; }
    // Toward the last end; past it, end().
    Iterator& operator++() {
      rec_ = rec_->next;
      return *this;
    }
    // Toward the first end; past it, end().
    Iterator& operator--() {
      rec_ = rec_->prev;
      return *this;
    }
    bool operator==(const Iterator& other) const { return rec_ == other.rec_; }
    bool operator!=(const Iterator& other) const { return rec_ != other.rec_; }

   private:
    friend class LinkedHashMap;
    explicit Iterator(Record* rec) : rec_(rec) {}
    Record* rec_;
  };

  // bnum buckets (0 gives DEFBNUM); the count never changes.
  explicit LinkedHashMap(size_t bnum = DEFBNUM)
      : bnum_(bnum > 0 ? bnum : DEFBNUM), buckets_(nullptr), first_(nullptr), last_(nullptr),
        count_(0) {
    initialize();
  }
  ~LinkedHashMap() { destroy(); }
  LinkedHashMap(const LinkedHashMap&) = delete;
  LinkedHashMap& operator=(const LinkedHashMap&) = delete;

  // The value of the key, or null; a found record is moved per the mode.
  VALUE* get(const KEY& key, MoveMode mode) {
    Record* rec = *find(key);
    if (!rec) return nullptr;
    move(rec, mode);
    return &rec->value;
  }

  // Overwrites the value of an existing record and moves it per the mode; a new record goes
  // to the first end with MOVE_TO_FIRST, else to the last end. Returns the stored value.
  VALUE* set(const KEY& key, const VALUE& value, MoveMode mode) {
    Record** link = find(key);
    Record* rec = *link;
    if (rec) {
      rec->value = value;
      move(rec, mode);
      return &rec->value;
    }
    rec = new Record{key, value, nullptr, nullptr, nullptr};
    *link = rec;
    link_end(rec, mode == MOVE_TO_FIRST);
    count_++;
    return &rec->value;
  }

  // Frees the record of the key; false when absent.
  bool remove(const KEY& key) {
    Record** link = find(key);
    Record* rec = *link;
    if (!rec) return false;
    *link = rec->child;
    unlink(rec);
    delete rec;
    count_--;
    return true;
  }

  // Moves the record of the key into the destination map and returns its value there, or null
  // when the key is absent here. A record of the same key in the destination is replaced in
  // place (its record freed, not its value) and the moved one then moved per the mode; else
  // the moved record goes to the first end with MOVE_TO_FIRST and to the last end otherwise.
  VALUE* migrate(const KEY& key, LinkedHashMap* dest, MoveMode mode) {
    Record** link = find(key);
    Record* rec = *link;
    if (!rec) return nullptr;
    *link = rec->child;
    unlink(rec);
    count_--;
    rec->child = nullptr;
    Record** dlink = dest->find(key);
    Record* old = *dlink;
    if (old) {
      // Take the old record's place in its chain and in the order list.
      rec->child = old->child;
      *dlink = rec;
      rec->prev = old->prev;
      rec->next = old->next;
      if (rec->prev) {
        rec->prev->next = rec;
      } else {
        dest->first_ = rec;
      }
      if (rec->next) {
        rec->next->prev = rec;
      } else {
        dest->last_ = rec;
      }
      delete old;
      dest->move(rec, mode);
    } else {
      *dlink = rec;
      dest->link_end(rec, mode == MOVE_TO_FIRST);
      dest->count_++;
    }
    return &rec->value;
  }

  // Frees every record; the buckets stay.
  void clear() {
    free_records();
    for (size_t i = 0; i < bnum_; i++) buckets_[i] = nullptr;
  }

  size_t count() const { return count_; }
  // The key and value at the first end, or null when empty.
  const KEY* first_key() const { return first_ ? &first_->key : nullptr; }
  VALUE* first_value() const { return first_ ? &first_->value : nullptr; }
  // The key and value at the last end, or null when empty.
  const KEY* last_key() const { return last_ ? &last_->key : nullptr; }
  VALUE* last_value() const { return last_ ? &last_->value : nullptr; }
  // Walks: begin() from the first end with ++, last() from the last end with --.
  Iterator begin() const { return Iterator(first_); }
  Iterator last() const { return Iterator(last_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  // Bucket arrays this large come from mapalloc, smaller ones from new.
  static const size_t MAPALLOCMIN = 32768;

  void initialize() {
    if (bnum_ >= MAPALLOCMIN) {
      buckets_ = static_cast<Record**>(mapalloc(sizeof(*buckets_) * bnum_));
    } else {
      buckets_ = new Record*[bnum_]();
    }
  }

  void destroy() {
    free_records();
    if (bnum_ >= MAPALLOCMIN) {
      mapfree(buckets_);
    } else {
      delete[] buckets_;
    }
  }

  void free_records() {
    Record* rec = first_;
    while (rec) {
      Record* next = rec->next;
      delete rec;
      rec = next;
    }
    first_ = nullptr;
    last_ = nullptr;
    count_ = 0;
  }

  Record** find(const KEY& key) const {
    Record** link = buckets_ + static_cast<size_t>(HASH()(key)) % bnum_;
    while (*link && !EQUALTO()((*link)->key, key)) link = &(*link)->child;
    return link;
  }

  void link_end(Record* rec, bool tofirst) {
    if (tofirst) {
      rec->prev = nullptr;
      rec->next = first_;
      if (first_) first_->prev = rec;
      first_ = rec;
      if (!last_) last_ = rec;
    } else {
      rec->prev = last_;
      rec->next = nullptr;
      if (last_) last_->next = rec;
      last_ = rec;
      if (!first_) first_ = rec;
    }
  }

  void unlink(Record* rec) {
    if (rec->prev) {
      rec->prev->next = rec->next;
    } else {
      first_ = rec->next;
    }
    if (rec->next) {
      rec->next->prev = rec->prev;
    } else {
      last_ = rec->prev;
    }
  }

  void move(Record* rec, MoveMode mode) {
    if (mode == MOVE_TO_FIRST && rec != first_) {
      unlink(rec);
      link_end(rec, true);
    } else if (mode == MOVE_TO_LAST && rec != last_) {
      unlink(rec);
      link_end(rec, false);
    }
  }

  size_t bnum_;        // bucket count
  Record** buckets_;   // bucket heads
  Record* first_;      // first end of the order list
  Record* last_;       // last end of the order list
  size_t count_;       // records
};

// A double-ended list of byte strings; each element is one allocation holding its size as a
// varnum followed by its bytes. Indices are not checked: the caller keeps them in the list.
class TinyArrayList {
 public:
  TinyArrayList() {}
  ~TinyArrayList();
  TinyArrayList(const TinyArrayList&) = delete;
  TinyArrayList& operator=(const TinyArrayList&) = delete;
  // Appends a copy at the back.
  void push(const char* buf, size_t size);
  // Frees the last element; false when the list is empty.
  bool pop();
  // Inserts a copy at the front.
  void unshift(const char* buf, size_t size);
  // Frees the first element; false when the list is empty.
  bool shift();
  // Inserts a copy before the element at the index (at most count()).
  void insert(const char* buf, size_t size, size_t idx);
  // Frees the element at the index (below count()).
  void remove(size_t idx);
  // The bytes of the element at the index (below count()), inside the list.
  const char* get(size_t idx, size_t* sp) const;
  // Frees every element.
  void clear();
  size_t count() const { return elems_.size(); }

 private:
  std::deque<char*> elems_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBMAP_H
