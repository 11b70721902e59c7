// zbprotodb.cc: the operations of the prototype databases, which go through the engines' shared
// guards, error record and logger plumbing, scan runner and status keys, and the two forms of
// the engine, instantiated once in the library. The members defined here are declared in
// zbprotodb.h, whose extern template declarations keep users of the two forms linking against
// these instantiations.
#include "zbprotodb.h"

#include <cstring>
#include <iterator>
#include <mutex>

#include "zbengine.h"

namespace zembra {

namespace {
// Keeps string records in an in-memory map and serves visitors, cursors, walks and transactions
// over it. A visitor's change ends in accept_impl, replace_value or remove_record, which keep the
// byte total size_ current and write an undo entry while a transaction runs. Aborting replays
// those entries backwards through accept_impl. Operations on records take mlock_ themselves, while
// the helpers they share run under that lock; begin_transaction_impl is the exception and locks on
// its own. A cursor whose iterator equals end() stands on no record.
const char* const UNIT = "zbprotodb";
}  // namespace

// ---- Cursor -----------------------------------------------------------------------------------

template <class STRMAP, uint8_t DBTYPE>
template <class OP>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::locked_open(const char* func, OP op) {
  // A cursor without a database fails with no error record, as there is no engine to hold one.
  // Otherwise op runs under the writer lock, because it moves it_, which remove_record may also
  // move on behalf of another thread. op must therefore not call an operation that takes mlock_
  // again.
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, func)) return false;
  return op();
}

// Turns the position a move has just reached into its result. The caller holds the lock, and on
// failure the cursor simply stays at end().
template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::on_record(const char* func) {
  if (it_ == db_->recs_.end()) return no_record(db_, UNIT, __LINE__, func);
  return true;
}

// Moves to the record before pos. Passing end() yields the last record; in an empty map begin()
// equals end(), so the same test also covers that case. On failure the cursor is left on no record
// rather than at its old place.
template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::move_before(Iter pos, const char* func) {
  if constexpr (ORDERED) {
    if (pos != db_->recs_.begin()) {
      it_ = std::prev(pos);
      return true;
    }
  }
  it_ = db_->recs_.end();
  return no_record(db_, UNIT, __LINE__, func);
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;
  // The writer lock is needed even for a plain read, since step moves it_ and the visitor's answer
  // is applied in place.
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_cursor_visit(db_, db_->omode_, writable, it_ != db_->recs_.end(), UNIT, __LINE__)) {
    return false;
  }
  // Both are references into the map's own record, so they must not be used once remove_record has
  // run below.
  const std::string& key = it_->first;
  std::string& value = it_->second;
  // Left unset on purpose of the protocol: it is read only when the visitor returns a value, and a
  // visitor that does so must have filled it.
  size_t vsiz;
  const char* vbuf = visitor->visit_full(key.data(), key.size(), value.data(), value.size(),
                                         &vsiz);
  if (vbuf == Visitor::REMOVE) {
    // remove_record already puts the cursor on the following record, so step is not applied again.
    // With records a, b, c and the cursor on b, removal leaves it on c; a further increment would
    // skip c.
    db_->remove_record(it_);  // moves this cursor too
  } else {
    if (vbuf != Visitor::NOP) db_->replace_value(it_, vbuf, vsiz);
    // Stepping off the last record still counts as success here; the next visit is the one that
    // reports "no record".
    if (step) ++it_;
  }
  return true;
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::jump() {
  return locked_open("jump", [&] {
    // In an empty database begin() is end(), which on_record reports as "no record".
    it_ = db_->recs_.begin();
    return on_record("jump");
  });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::jump(const char* kbuf, size_t ksiz) {
  return locked_open("jump", [&] {
    std::string key(kbuf, ksiz);
    // The ordered form accepts the first key not less than the given one; the unordered form has
    // no neighbouring key to offer and needs an exact match. A miss leaves the cursor on no
    // record.
    if constexpr (ORDERED) {
      it_ = db_->recs_.lower_bound(key);
    } else {
      it_ = db_->recs_.find(key);
    }
    return on_record("jump");
  });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::jump_back() {
  return locked_open("jump_back", [&] {
    // Set first so that each failure below leaves the cursor on no record. The ordered branch then
    // decrements from end(), which is valid only because the empty map has been ruled out.
    it_ = db_->recs_.end();
    if (db_->recs_.empty()) return no_record(db_, UNIT, __LINE__, "jump_back");
    if constexpr (ORDERED) {
      --it_;
      return true;
    } else {
      return not_implemented(db_, db_->omode_, UNIT, __LINE__, "jump_back");
    }
  });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::jump_back(const char* kbuf, size_t ksiz) {
  return locked_open("jump_back", [&] {
    std::string key(kbuf, ksiz);
    if constexpr (ORDERED) {
      // The record before the first greater key is the last one not greater than key. With keys a,
      // c, e, both "c" and "d" find e as the upper bound and land on c; a key below a gets begin()
      // and fails.
      return move_before(db_->recs_.upper_bound(key), "jump_back");
    } else {
      // An exact hit needs no order, so it works here too. On a miss an empty database answers "no
      // record" as the ordered form does, and only a filled one answers "not implemented".
      it_ = db_->recs_.find(key);
      if (it_ != db_->recs_.end()) return true;
      if (db_->recs_.empty()) return no_record(db_, UNIT, __LINE__, "jump_back");
      return not_implemented(db_, db_->omode_, UNIT, __LINE__, "jump_back");
    }
  });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::step() {
  return locked_open("step", [&] {
    // Incrementing end() is undefined, so a cursor on no record is turned away before the move.
    if (it_ == db_->recs_.end()) return no_record(db_, UNIT, __LINE__, "step");
    ++it_;
    return on_record("step");
  });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::Cursor::step_back() {
  return locked_open("step_back", [&] {
    if constexpr (ORDERED) {
      return move_before(it_, "step_back");  // from no record: the last one
    } else {
      // Must be read before it_ is overwritten. Nothing precedes the first record, so that case
      // can be answered as "no record" without any order; other positions in a filled map get "not
      // implemented".
      bool first = it_ == db_->recs_.begin();
      it_ = db_->recs_.end();
      if (db_->recs_.empty() || first) return no_record(db_, UNIT, __LINE__, "step_back");
      return not_implemented(db_, db_->omode_, UNIT, __LINE__, "step_back");
    }
  });
}

// ---- Record access ----------------------------------------------------------------------------

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::accept(const char* kbuf, size_t ksiz, Visitor* visitor,
                                     bool writable) {
  // Reading visits share the lock with each other and look the key up with find, so an absent key
  // is never inserted on this path. The visitor runs under the lock and must not call back into an
  // operation that needs it.
  if (!writable) {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open(this, omode_, UNIT, __LINE__, "accept")) return false;
    auto it = recs_.find(std::string(kbuf, ksiz));
    size_t vsiz;
    const char* vbuf;
    if (it == recs_.end()) {
      vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
    } else {
      vbuf = visitor->visit_full(kbuf, ksiz, it->second.data(), it->second.size(), &vsiz);
    }
    // A reading visit changes nothing: a new value is refused, REMOVE is ignored.
    return check_permission(this, vbuf == Visitor::NOP || vbuf == Visitor::REMOVE, UNIT,
                            __LINE__, "accept");
  }
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept") ||
      !check_writer(this, omode_, UNIT, __LINE__, "accept")) {
    return false;
  }
  // Success means the visit took place, whatever the visitor chose, including NOP.
  accept_impl(kbuf, ksiz, visitor);
  return true;
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                                          bool) {
  // One writer lock spans all keys, so no other operation comes between them. The keys are visited
  // in the given order, and a key listed twice is visited twice, the second visit seeing what the
  // first one left. The unnamed flag is ignored: a writer is required either way.
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept_bulk") ||
      !check_writer(this, omode_, UNIT, __LINE__, "accept_bulk")) {
    return false;
  }
  visitor->visit_before();
  for (const std::string& key : keys) accept_impl(key.data(), key.size(), visitor);
  visitor->visit_after();
  return true;
}

template <class STRMAP, uint8_t DBTYPE>
void ProtoDB<STRMAP, DBTYPE>::accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor) {
  // One lookup serves both cases: an absent key gets an empty placeholder record, which is filled
  // or erased below, while an existing key is left untouched. The caller holds the writer lock, so
  // no other thread sees the placeholder.
  auto ins = recs_.try_emplace(std::string(kbuf, ksiz));
  Iter it = ins.first;
  size_t vsiz;
  if (ins.second) {
    // If the visitor, the undo entry or the assignment throws, the placeholder must go, or an
    // empty record nobody stored would remain. An undo entry already written for it changes
    // nothing on replay, since removing an absent key is a NOP there.
    try {
      const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
      if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) {
        recs_.erase(it);
        return;
      }
      // The entry says the key had no record before, so an abort removes it; no old value is
      // needed.
      if (tran_) trlogs_.push_back(TranLog{false, it->first, std::string()});
      it->second.assign(vbuf, vsiz);
    } catch (...) {
      recs_.erase(it);
      throw;
    }
    // Counted only after the value is stored, so a throw above leaves the total unchanged. Key
    // "ab" with value "xyz" adds 5.
    size_ += static_cast<int64_t>(ksiz + vsiz);
    return;
  }
  const char* vbuf = visitor->visit_full(kbuf, ksiz, it->second.data(), it->second.size(),
                                         &vsiz);
  if (vbuf == Visitor::REMOVE) {
    remove_record(it);
  } else if (vbuf != Visitor::NOP) {
    replace_value(it, vbuf, vsiz);
  }
}

template <class STRMAP, uint8_t DBTYPE>
void ProtoDB<STRMAP, DBTYPE>::replace_value(Iter it, const char* vbuf, size_t vsiz) {
  // The old value has to be copied before assign overwrites it.
  if (tran_) trlogs_.push_back(TranLog{true, it->first, it->second});
  // Each size is cast before subtracting, so that a shrinking value gives a negative difference
  // instead of an unsigned wrap: going from 3 bytes to 1 adds -2. The key's bytes stay counted.
  size_ += static_cast<int64_t>(vsiz) - static_cast<int64_t>(it->second.size());
  it->second.assign(vbuf, vsiz);
}

template <class STRMAP, uint8_t DBTYPE>
typename ProtoDB<STRMAP, DBTYPE>::Iter ProtoDB<STRMAP, DBTYPE>::remove_record(Iter it) {
  // The undo entry, the size and the cursors all need the record, so erase comes last.
  if (tran_) trlogs_.push_back(TranLog{true, it->first, it->second});
  size_ -= static_cast<int64_t>(it->first.size() + it->second.size());
  // Cursors on the doomed record go to its successor, or to end() after the last one; left alone
  // they would hold an invalid iterator. The same successor is returned, which lets iterate_impl
  // continue its walk.
  Iter next = std::next(it);
  for (Cursor* cur : curs_) {
    if (cur->it_ == it) cur->it_ = next;
  }
  return recs_.erase(it);
}

// ---- Walks ------------------------------------------------------------------------------------

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "iterate")) return false;
  if (writable && !check_writer(this, omode_, UNIT, __LINE__, "iterate")) return false;
  // Taken once before the walk, so the total shown to the checker does not shrink when the visitor
  // removes records.
  int64_t allcnt = static_cast<int64_t>(recs_.size());
  visitor->visit_before();
  bool ok = iterate_impl(visitor, checker, allcnt);
  // The trigger fires only after a complete walk, but visit_after runs on failure as well, so it
  // pairs with visit_before.
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return ok;
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::iterate_impl(Visitor* visitor, ProgressChecker* checker,
                                           int64_t allcnt) {
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "beginning", 0,
                      allcnt)) {
    return false;
  }
  int64_t curcnt = 0;
  Iter it = recs_.begin();
  while (it != recs_.end()) {
    size_t vsiz;
    const char* vbuf = visitor->visit_full(it->first.data(), it->first.size(),
                                           it->second.data(), it->second.size(), &vsiz);
    if (vbuf == Visitor::REMOVE) {
      // The returned iterator is already the next record; incrementing again would skip one.
      it = remove_record(it);
    } else {
      if (vbuf != Visitor::NOP) replace_value(it, vbuf, vsiz);
      ++it;
    }
    curcnt++;
    // Asked after the change is applied, so a refusal stops the walk but keeps what was done so
    // far. For three records the counts passed are 0, then 1, 2, 3, then -1 at the end.
    if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "processing",
                        curcnt, allcnt)) {
      return false;
    }
  }
  return check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "ending", -1,
                        allcnt);
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::scan_parallel(Visitor* visitor, size_t thnum,
                                            ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "scan_parallel")) return false;
  // Only the fixed limit applies, not the record count: 0 becomes 1 and 500 becomes 127. Workers
  // beyond the number of records find the position at end() and succeed at once.
  thnum = scan_thread_count(thnum, INT8MAX);
  int64_t allcnt = static_cast<int64_t>(recs_.size());
  visitor->visit_before();
  bool ok = scan_parallel_impl(visitor, thnum, checker, allcnt);
  if (ok) trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return ok;
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::scan_parallel_impl(Visitor* visitor, size_t thnum,
                                                 ProgressChecker* checker, int64_t allcnt) {
  if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                      "beginning", -1, allcnt)) {
    return false;
  }
  // Workers take records one by one from the shared position; the caller's reader lock keeps
  // every writer out for the whole scan. A refused step ends its worker; the others go on.
  Iter next = recs_.begin();
  // Guards next alone. Visits run outside it, so the visitor and the checker are called from
  // several threads at the same time and must allow that.
  Mutex nextmutex;
  bool ok = run_scan_workers(this, &error_, thnum, [&](size_t) {
    while (true) {
      Iter it;
      {
        std::lock_guard<Mutex> guard(nextmutex);
        if (next == recs_.end()) return true;
        // Taking the record and advancing are one step under the mutex, so each record goes to
        // exactly one worker.
        it = next++;
      }
      size_t vsiz;
      // The visitor's answer is dropped: a parallel scan holds only the reader lock and changes no
      // record.
      visitor->visit_full(it->first.data(), it->first.size(), it->second.data(),
                          it->second.size(), &vsiz);
      if (!check_scan_step(this, UNIT, __LINE__, "run", checker, allcnt)) return false;
    }
  });
  // The failed worker's error has been copied to the calling thread by now, so nothing is set
  // here.
  if (!ok) return false;
  return check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                        "ending", -1, allcnt);
}

// ---- Synchronization and transactions ---------------------------------------------------------

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::synchronize(bool, FileProcessor* proc, ProgressChecker* checker) {
  // The reader lock is enough, as no record changes. The unnamed flag has no effect because there
  // is no file to write.
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "synchronize")) return false;
  return synchronize_in_memory(this, UNIT, omode_, mtrigger_, proc, checker, path_,
                               static_cast<int64_t>(recs_.size()), size_);
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::occupy(bool writable, FileProcessor* proc) {
  // writable selects the lock: true keeps other users of mlock_ out while proc runs, false lets
  // readers continue beside it. The trigger fires even when proc refuses.
  ScopedRWLock lock(&mlock_, writable);
  bool ok = run_processor(this, UNIT, __LINE__, proc, "occupy", "processing failed", path_,
                          static_cast<int64_t>(recs_.size()), size_);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::begin_transaction_impl(bool wait, const char* func) {
  // Each pass checks again, under a fresh lock, that the database is open, since it may have been
  // closed during the wait. The inner scope releases the lock before waiting; otherwise
  // end_transaction could never get it and the loop would not end.
  for (int64_t wcnt = 0;; wcnt++) {
    {
      ScopedRWLock lock(&mlock_, true);
      if (!check_open(this, omode_, UNIT, __LINE__, func) ||
          !check_writer(this, omode_, UNIT, __LINE__, func)) {
        return false;
      }
      if (!tran_) {
        // The flag belongs to the database, not to a thread: changes by other threads are logged
        // too and undone by an abort. For the same reason a thread that begins twice waits until
        // another thread ends the transaction.
        tran_ = true;
        trsize_ = size_;
        trigger_meta(mtrigger_, MetaTrigger::TRIGGER_BEGIN_TRANSACTION, func);
        return true;
      }
      if (!wait) {
        return fail(this, UNIT, __LINE__, func, Error::EC_LOGICAL_INCONSISTENCY,
                    "competition avoided");
      }
    }
    wait_for_transaction(wcnt);  // another transaction runs
  }
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::begin_transaction(bool) {
  return begin_transaction_impl(true, "begin_transaction");
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::begin_transaction_try(bool) {
  return begin_transaction_impl(false, "begin_transaction_try");
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::end_transaction(bool commit) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "end_transaction")) return false;
  if (!check_transaction(this, tran_, UNIT, __LINE__)) return false;
  tran_ = false;  // the replay below writes no undo entries
  if (!commit) {
    reset_cursors();
    // Newest first, so the oldest state wins: a value going 1, 2, 3 logged 1 and then 2, and the
    // replay stores 2, then 1. Had the replay logged again, it would append to the very list it is
    // walking. The visitor points into the entry's value, so the log is cleared only afterwards.
    for (auto it = trlogs_.rbegin(); it != trlogs_.rend(); ++it) {
      FixedVisitor undo = undo_visitor(it->full, it->value);
      accept_impl(it->key.data(), it->key.size(), &undo);
    }
    size_ = trsize_;
  }
  trlogs_.clear();
  trigger_end_transaction(mtrigger_, commit);
  return true;
}

// ---- Whole database ---------------------------------------------------------------------------

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "clear")) return false;
  // Inside a transaction every record is copied to the log as if removed singly, so an abort can
  // put it back. A record set after the clear is undone first, by the reverse replay, before these
  // entries restore the old contents.
  if (tran_) {
    for (const auto& rec : recs_) trlogs_.push_back(TranLog{true, rec.first, rec.second});
  }
  recs_.clear();
  size_ = 0;
  // Clearing the map invalidated every iterator the cursors held, so they are reset before the
  // lock is released.
  reset_cursors();
  std::memset(opaque_, 0, sizeof(opaque_));
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return true;
}

template <class STRMAP, uint8_t DBTYPE>
int64_t ProtoDB<STRMAP, DBTYPE>::count() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "count", int64_t{-1},
                   [&] { return static_cast<int64_t>(recs_.size()); });
}

template <class STRMAP, uint8_t DBTYPE>
int64_t ProtoDB<STRMAP, DBTYPE>::size() {
  // The total of key and value bytes, without the map's own overhead; -1 while closed.
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "size", int64_t{-1},
                   [&] { return size_; });
}

template <class STRMAP, uint8_t DBTYPE>
std::string ProtoDB<STRMAP, DBTYPE>::path() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "path", std::string(),
                   [&] { return path_; });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "status")) return false;
  fill_status(strmap, DBTYPE, DBTYPE, path_, opaque_, sizeof(opaque_));
  fill_status_counts(strmap, static_cast<int64_t>(recs_.size()), size_);
  return true;
}

// ---- Errors, logging, open and close ----------------------------------------------------------

template <class STRMAP, uint8_t DBTYPE>
void ProtoDB<STRMAP, DBTYPE>::set_error(const char* file, int32_t line, const char* func,
                                        Error::Code code, const char* message) {
  // Takes no lock, because the guards call it while their caller already holds mlock_; locking
  // here would ask for the same lock twice.
  record_error(&error_, logger_, logkinds_, path_, file, line, func, code, message);
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(this, omode_, UNIT, __LINE__, "open")) return false;
  if (!check_mode(this, mode, UNIT, __LINE__)) return false;
  // Reported before path_ is assigned, so the line's prefix is still the old path, which close
  // leaves empty; the new one appears in the message.
  report_format(logger_, logkinds_, path_, UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG,
                "opening the database (path=%s)", path.c_str());
  omode_ = mode;
  path_ = path;
  std::memset(opaque_, 0, sizeof(opaque_));
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "close")) return false;
  report_format(logger_, logkinds_, path_, UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG,
                "closing the database (path=%s)", path_.c_str());
  // An unfinished transaction is dropped without replay, since all records go with it. Nothing is
  // kept, so a later open starts empty.
  tran_ = false;
  trlogs_.clear();
  recs_.clear();
  size_ = 0;
  reset_cursors();
  // The path is cleared only after the report above has used it.
  path_.clear();
  omode_ = 0;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return true;
}

template <class STRMAP, uint8_t DBTYPE>
void ProtoDB<STRMAP, DBTYPE>::log(const char* file, int32_t line, const char* func,
                                  Logger::Kind kind, const char* message) {
  // Unlike set_error this takes the reader lock, so it is meant for callers outside the engine's
  // own locked sections, which use report_format instead.
  pass_log(&mlock_, logger_, file, line, func, kind, message);
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::tune_logger(Logger* logger, uint32_t kinds) {
  // Only the pointer is kept, so the logger must outlive its use by the database. Null turns
  // reporting off.
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_logger", [&] {
    logger_ = logger;
    logkinds_ = kinds;
  });
}

template <class STRMAP, uint8_t DBTYPE>
bool ProtoDB<STRMAP, DBTYPE>::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

// These two lines generate the code of all members for each form, with the ORDERED branches
// settled at compile time. Another form would need its own line here, as the member bodies are in
// this source and not in the header.
template class ProtoDB<StringHashMap, BasicDB::DBTYPE_PROTO_UNORDERED>;
template class ProtoDB<StringTreeMap, BasicDB::DBTYPE_PROTO_ORDERED>;

}  // namespace zembra
