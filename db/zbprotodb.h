// zbprotodb.h: ProtoDB, the prototype on-memory database over a standard map of strings, with
// cursors, parallel scans and transactions by undo list; ProtoUnorderedDB and ProtoOrderedDB.
#ifndef ZEMBRA_ZBPROTODB_H
#define ZEMBRA_ZBPROTODB_H

#include <cfloat>
#include <cstdarg>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zbdb.h"
#include "zbthread.h"
#include "zbutil.h"

namespace zembra {

// The map of ProtoUnorderedDB: a hash map of strings, created with PROTOHASHBNUM buckets and a
// load factor that never grows, so that it never rehashes and positions stay valid.
typedef std::unordered_map<std::string, std::string> StringHashMap;
// The map of ProtoOrderedDB: keys in ascending unsigned byte order.
typedef std::map<std::string, std::string> StringTreeMap;

// An on-memory database over a map STRMAP of strings with the type code DBTYPE. Nothing is
// written to a file: the path of open is only a name for log lines, status and file processors.
//
// Locking: one method lock. Reader: accept with writable false, scan_parallel, synchronize,
// count, size, path, log, occupy with writable false. Writer: everything else, including every
// cursor operation and the making and deleting of cursors.
template <class STRMAP, uint8_t DBTYPE>
class ProtoDB : public BasicDB {
 public:
  class Cursor;

 private:
  // One undo entry of a transaction: whether the key had a record before the change, the key,
  // and the value it had (empty when absent).
  struct TranLog {
    bool full;
    std::string key;
    std::string value;
  };
  typedef typename STRMAP::iterator Iter;
  // Whether the map is ordered: then cursors jump to neighbours and walk backwards.
  static constexpr bool ORDERED = !std::is_same<STRMAP, StringHashMap>::value;
  static constexpr size_t PROTOHASHBNUM = 1048583;
  static constexpr size_t OPAQUESIZ = 16;

 public:
  // A position in the map; the map's end stands for no record. The cursor registers with its
  // database; a database destroyed first detaches it (db() then returns null), after which it
  // may only be deleted. At the end of the records and on failure the operations answer as
  // DB::Cursor says: step from the last record and every read past it fail with EC_NO_RECORD
  // "no record". In the unordered engine jump_back(key) finds the key's record as jump does;
  // jump_back() and step_back() fail with EC_NOT_IMPLEMENTED "not implemented" (EC_NO_RECORD
  // on an empty database and, for step_back, on the first record), leaving no position.
  class Cursor : public BasicDB::Cursor {
    friend class ProtoDB;

   public:
    explicit Cursor(ProtoDB* db) : db_(db), it_() {
      ScopedRWLock lock(&db_->mlock_, true);
      it_ = db_->recs_.end();
      db_->curs_.push_back(this);
    }
    ~Cursor() override {
      if (!db_) return;
      ScopedRWLock lock(&db_->mlock_, true);
      db_->curs_.remove(this);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Visits the record; results are applied whatever writable says (the writer lock is held).
    // REMOVE moves this cursor and every other one on the record to the next record.
    bool accept(Visitor* visitor, bool writable = true, bool step = false) override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (db_->omode_ == 0) {
        db_->set_error(UNITNAME, __LINE__, "accept", Error::EC_INVALID_OPERATION, "not opened");
        return false;
      }
      if (writable && !(db_->omode_ & MODE_WRITER)) {
        db_->set_error(UNITNAME, __LINE__, "accept", Error::EC_NO_PERMISSION,
                       "permission denied");
        return false;
      }
      if (it_ == db_->recs_.end()) {
        db_->set_error(UNITNAME, __LINE__, "accept", Error::EC_NO_RECORD, "no record");
        return false;
      }
      const std::string& key = it_->first;
      std::string& value = it_->second;
      size_t vsiz;
      const char* vbuf = visitor->visit_full(key.data(), key.size(), value.data(), value.size(),
                                             &vsiz);
      if (vbuf == Visitor::REMOVE) {
        db_->remove_record(it_);  // moves this cursor too
      } else {
        if (vbuf != Visitor::NOP) db_->replace_value(it_, vbuf, vsiz);
        if (step) ++it_;
      }
      return true;
    }
    bool jump() override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (!db_->check_open("jump")) return false;
      it_ = db_->recs_.begin();
      return on_record("jump");
    }
    bool jump(const char* kbuf, size_t ksiz) override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (!db_->check_open("jump")) return false;
      std::string key(kbuf, ksiz);
      if constexpr (ORDERED) {
        it_ = db_->recs_.lower_bound(key);
      } else {
        it_ = db_->recs_.find(key);
      }
      return on_record("jump");
    }
    bool jump(const std::string& key) override { return jump(key.data(), key.size()); }
    bool jump_back() override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (!db_->check_open("jump_back")) return false;
      it_ = db_->recs_.end();
      if (db_->recs_.empty()) return no_record("jump_back");
      if constexpr (ORDERED) {
        --it_;
        return true;
      } else {
        return not_implemented("jump_back");
      }
    }
    bool jump_back(const char* kbuf, size_t ksiz) override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (!db_->check_open("jump_back")) return false;
      std::string key(kbuf, ksiz);
      if constexpr (ORDERED) {
        it_ = db_->recs_.upper_bound(key);
        if (it_ == db_->recs_.begin()) {
          it_ = db_->recs_.end();
          return no_record("jump_back");
        }
        --it_;
        return true;
      } else {
        it_ = db_->recs_.find(key);
        if (it_ != db_->recs_.end()) return true;
        if (db_->recs_.empty()) return no_record("jump_back");
        return not_implemented("jump_back");
      }
    }
    bool jump_back(const std::string& key) override {
      return jump_back(key.data(), key.size());
    }
    bool step() override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (!db_->check_open("step")) return false;
      if (it_ == db_->recs_.end()) return no_record("step");
      ++it_;
      return on_record("step");
    }
    bool step_back() override {
      if (!db_) return false;
      ScopedRWLock lock(&db_->mlock_, true);
      if (!db_->check_open("step_back")) return false;
      if constexpr (ORDERED) {
        if (db_->recs_.empty()) return no_record("step_back");
        if (it_ == db_->recs_.begin()) {
          it_ = db_->recs_.end();
          return no_record("step_back");
        }
        --it_;
        return true;
      } else {
        bool first = it_ == db_->recs_.begin();
        it_ = db_->recs_.end();
        if (db_->recs_.empty() || first) return no_record("step_back");
        return not_implemented("step_back");
      }
    }
    ProtoDB* db() override { return db_; }

   private:
    bool on_record(const char* func) {
      if (it_ == db_->recs_.end()) return no_record(func);
      return true;
    }
    bool no_record(const char* func) {
      db_->set_error(UNITNAME, __LINE__, func, Error::EC_NO_RECORD, "no record");
      return false;
    }
    bool not_implemented(const char* func) {
      db_->set_error(UNITNAME, __LINE__, func, Error::EC_NOT_IMPLEMENTED, "not implemented");
      return false;
    }
    ProtoDB* db_;  // null once the database is destroyed
    Iter it_;      // guarded by db_->mlock_
  };

  ProtoDB()
      : mlock_(), error_(), logger_(nullptr), logkinds_(0), mtrigger_(nullptr), omode_(0),
        recs_(), curs_(), path_(), size_(0), opaque_(), tran_(false), trlogs_(), trsize_(0) {
    if constexpr (!ORDERED) {
      recs_.rehash(PROTOHASHBNUM);
      recs_.max_load_factor(FLT_MAX);
    }
  }
  // Closes an open database, then detaches the cursors left.
  ~ProtoDB() override {
    if (omode_ != 0) close();
    for (Cursor* cur : curs_) cur->db_ = nullptr;
  }
  ProtoDB(const ProtoDB&) = delete;
  ProtoDB& operator=(const ProtoDB&) = delete;

  // Reader lock for a reading visit, writer lock for a writing one. A reading visit whose
  // visitor returns a new value is refused with "permission denied" and changes nothing; a
  // REMOVE result is ignored. A writing visit needs MODE_WRITER.
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override {
    if (!writable) {
      ScopedRWLock lock(&mlock_, false);
      if (!check_open("accept")) return false;
      auto it = recs_.find(std::string(kbuf, ksiz));
      size_t vsiz;
      const char* vbuf;
      if (it == recs_.end()) {
        vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
      } else {
        vbuf = visitor->visit_full(kbuf, ksiz, it->second.data(), it->second.size(), &vsiz);
      }
      if (vbuf != Visitor::NOP && vbuf != Visitor::REMOVE) {
        set_error(UNITNAME, __LINE__, "accept", Error::EC_NO_PERMISSION, "permission denied");
        return false;
      }
      return true;
    }
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("accept") || !check_writer("accept")) return false;
    accept_impl(kbuf, ksiz, visitor);
    return true;
  }

  // Writer lock whatever writable says; needs MODE_WRITER even for a reading visit. Visits the
  // keys in the order given; a repeated key sees the effect of its earlier visit.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override {
    (void)writable;
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("accept_bulk") || !check_writer("accept_bulk")) return false;
    visitor->visit_before();
    for (const std::string& key : keys) accept_impl(key.data(), key.size(), visitor);
    visitor->visit_after();
    return true;
  }

  // Writer lock; results are applied even when writable is false (it only decides whether
  // MODE_WRITER is required).
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override {
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("iterate")) return false;
    if (writable && !check_writer("iterate")) return false;
    int64_t allcnt = static_cast<int64_t>(recs_.size());
    visitor->visit_before();
    bool ok = iterate_impl(visitor, checker, allcnt);
    if (ok) trigger_meta(MetaTrigger::TRIGGER_ITERATE, "iterate");
    visitor->visit_after();
    return ok;
  }

  // Reader lock; worker threads (thnum, at least 1, at most 127) share one position under a
  // mutex and visit each record once. Results are ignored. A worker's failure is copied into the
  // calling thread's error record.
  bool scan_parallel(Visitor* visitor, size_t thnum,
                     ProgressChecker* checker = nullptr) override {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open("scan_parallel")) return false;
    if (thnum < 1) thnum = 1;
    if (thnum > static_cast<size_t>(INT8MAX)) thnum = static_cast<size_t>(INT8MAX);
    int64_t allcnt = static_cast<int64_t>(recs_.size());
    visitor->visit_before();
    bool ok = scan_parallel_impl(visitor, thnum, checker, allcnt);
    if (ok) trigger_meta(MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
    visitor->visit_after();
    return ok;
  }

  // Reader lock; nothing is written. Runs the checker and proc as the protocol asks.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override {
    (void)hard;
    ScopedRWLock lock(&mlock_, false);
    if (!check_open("synchronize")) return false;
    bool ok = true;
    if ((omode_ & MODE_WRITER) && checker &&
        !checker->check("synchronize", "nothing to be synchronized", -1, -1)) {
      set_error(UNITNAME, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY,
                "checker failed");
      return false;
    }
    if (proc) {
      if (checker && !checker->check("synchronize", "running the post processor", -1, -1)) {
        set_error(UNITNAME, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY,
                  "checker failed");
        return false;
      }
      if (!proc->process(path_, static_cast<int64_t>(recs_.size()), size_)) {
        set_error(UNITNAME, __LINE__, "synchronize", Error::EC_LOGICAL_INCONSISTENCY,
                  "postprocessing failed");
        ok = false;
      }
    }
    trigger_meta(MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
    return ok;
  }

  // Writer lock when writable, else reader; needs no open database.
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override {
    ScopedRWLock lock(&mlock_, writable);
    bool ok = true;
    if (proc && !proc->process(path_, static_cast<int64_t>(recs_.size()), size_)) {
      set_error(UNITNAME, __LINE__, "occupy", Error::EC_LOGICAL_INCONSISTENCY,
                "processing failed");
      ok = false;
    }
    trigger_meta(MetaTrigger::TRIGGER_OCCUPY, "occupy");
    return ok;
  }

  // Waits, with the lock released between tries, while another transaction runs: 8192
  // processor yields, then 21 ms pauses.
  bool begin_transaction(bool hard = false) override {
    (void)hard;
    for (int64_t wcnt = 0;; wcnt++) {
      {
        ScopedRWLock lock(&mlock_, true);
        if (!check_open("begin_transaction") || !check_writer("begin_transaction")) return false;
        if (!tran_) {
          begin_transaction_impl();
          trigger_meta(MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction");
          return true;
        }
      }
      if (wcnt < 8192) {
        Thread::yield();
      } else {
        Thread::chill();
      }
    }
  }

  bool begin_transaction_try(bool hard = false) override {
    (void)hard;
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("begin_transaction_try") || !check_writer("begin_transaction_try")) {
      return false;
    }
    if (tran_) {
      set_error(UNITNAME, __LINE__, "begin_transaction_try", Error::EC_LOGICAL_INCONSISTENCY,
                "competition avoided");
      return false;
    }
    begin_transaction_impl();
    trigger_meta(MetaTrigger::TRIGGER_BEGIN_TRANSACTION, "begin_transaction_try");
    return true;
  }

  // An abort leaves every cursor on no record and undoes the changes newest first.
  bool end_transaction(bool commit = true) override {
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("end_transaction")) return false;
    if (!tran_) {
      set_error(UNITNAME, __LINE__, "end_transaction", Error::EC_INVALID_OPERATION,
                "not in transaction");
      return false;
    }
    if (!commit) {
      reset_cursors();
      for (auto it = trlogs_.rbegin(); it != trlogs_.rend(); ++it) {
        if (it->full) {
          recs_[it->key] = it->value;
        } else {
          recs_.erase(it->key);
        }
      }
      size_ = trsize_;
    }
    trlogs_.clear();
    tran_ = false;
    trigger_meta(commit ? MetaTrigger::TRIGGER_COMMIT_TRANSACTION
                        : MetaTrigger::TRIGGER_ABORT_TRANSACTION,
                 "end_transaction");
    return true;
  }

  // Does not need MODE_WRITER. Inside a transaction every record is logged first.
  bool clear() override {
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("clear")) return false;
    if (tran_) {
      for (const auto& rec : recs_) trlogs_.push_back(TranLog{true, rec.first, rec.second});
    }
    recs_.clear();
    size_ = 0;
    reset_cursors();
    std::memset(opaque_, 0, sizeof(opaque_));
    trigger_meta(MetaTrigger::TRIGGER_CLEAR, "clear");
    return true;
  }

  int64_t count() override {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open("count")) return -1;
    return static_cast<int64_t>(recs_.size());
  }

  // The sum of the key and value sizes of every record.
  int64_t size() override {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open("size")) return -1;
    return size_;
  }

  std::string path() override {
    ScopedRWLock lock(&mlock_, false);
    if (!check_open("path")) return "";
    return path_;
  }

  bool status(std::map<std::string, std::string>* strmap) override {
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("status")) return false;
    (*strmap)["type"] = strprintf("%u", static_cast<unsigned>(DBTYPE));
    (*strmap)["realtype"] = strprintf("%u", static_cast<unsigned>(DBTYPE));
    (*strmap)["path"] = path_;
    if (strmap->count("opaque") > 0) (*strmap)["opaque"] = std::string(opaque_, sizeof(opaque_));
    (*strmap)["count"] = strprintf("%lld", static_cast<long long>(recs_.size()));
    (*strmap)["size"] = strprintf("%lld", static_cast<long long>(size_));
    return true;
  }

  // A new cursor on no record; the caller deletes it.
  Cursor* cursor() override { return new Cursor(this); }

  Error error() const override { return error_; }

  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override {
    error_->set(code, message);
    report(file, line, func, error_kind(code), "%d: %s: %s", static_cast<int>(code),
           Error::codename(code), message);
  }

  // Fails on an open database with "already opened", and with a mode of 0, which would leave
  // the database counted as closed, with "invalid mode"; any path is accepted.
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override {
    ScopedRWLock lock(&mlock_, true);
    if (omode_ != 0) {
      set_error(UNITNAME, __LINE__, "open", Error::EC_INVALID_OPERATION, "already opened");
      return false;
    }
    if (mode == 0) {
      set_error(UNITNAME, __LINE__, "open", Error::EC_INVALID_OPERATION, "invalid mode");
      return false;
    }
    report(UNITNAME, __LINE__, "open", Logger::LOGKIND_DEBUG, "opening the database (path=%s)",
           path.c_str());
    omode_ = mode;
    path_ = path;
    std::memset(opaque_, 0, sizeof(opaque_));
    trigger_meta(MetaTrigger::TRIGGER_OPEN, "open");
    return true;
  }

  // Ends a running transaction without undoing it and drops every record.
  bool close() override {
    ScopedRWLock lock(&mlock_, true);
    if (!check_open("close")) return false;
    report(UNITNAME, __LINE__, "close", Logger::LOGKIND_DEBUG, "closing the database (path=%s)",
           path_.c_str());
    tran_ = false;
    trlogs_.clear();
    recs_.clear();
    size_ = 0;
    reset_cursors();
    path_.clear();
    omode_ = 0;
    trigger_meta(MetaTrigger::TRIGGER_CLOSE, "close");
    return true;
  }

  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override {
    ScopedRWLock lock(&mlock_, false);
    if (logger_) logger_->log(file, line, func, kind, message);
  }

  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override {
    ScopedRWLock lock(&mlock_, true);
    if (omode_ != 0) {
      set_error(UNITNAME, __LINE__, "tune_logger", Error::EC_INVALID_OPERATION,
                "already opened");
      return false;
    }
    logger_ = logger;
    logkinds_ = kinds;
    return true;
  }

  bool tune_meta_trigger(MetaTrigger* trigger) override {
    ScopedRWLock lock(&mlock_, true);
    if (omode_ != 0) {
      set_error(UNITNAME, __LINE__, "tune_meta_trigger", Error::EC_INVALID_OPERATION,
                "already opened");
      return false;
    }
    mtrigger_ = trigger;
    return true;
  }

 private:
  static constexpr const char* UNITNAME = "zbprotodb";

  // The write path shared by accept, accept_bulk and iterate, under the writer lock: one
  // lookup that inserts an empty record for an absent key, dropped again unless the visitor
  // stores a value, also when the visitor throws.
  void accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor) {
    auto ins = recs_.try_emplace(std::string(kbuf, ksiz));
    Iter it = ins.first;
    size_t vsiz;
    if (ins.second) {
      try {
        const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
        if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) {
          recs_.erase(it);
          return;
        }
        if (tran_) trlogs_.push_back(TranLog{false, it->first, std::string()});
        it->second.assign(vbuf, vsiz);
      } catch (...) {
        recs_.erase(it);
        throw;
      }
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

  // Logs, accounts and replaces the value of a record.
  void replace_value(Iter it, const char* vbuf, size_t vsiz) {
    if (tran_) trlogs_.push_back(TranLog{true, it->first, it->second});
    size_ += static_cast<int64_t>(vsiz) - static_cast<int64_t>(it->second.size());
    it->second.assign(vbuf, vsiz);
  }

  // Logs, accounts and erases a record; every cursor on it moves to the next record first.
  Iter remove_record(Iter it) {
    if (tran_) trlogs_.push_back(TranLog{true, it->first, it->second});
    size_ -= static_cast<int64_t>(it->first.size() + it->second.size());
    Iter next = std::next(it);
    for (Cursor* cur : curs_) {
      if (cur->it_ == it) cur->it_ = next;
    }
    return recs_.erase(it);
  }

  bool iterate_impl(Visitor* visitor, ProgressChecker* checker, int64_t allcnt) {
    if (checker && !checker->check("iterate", "beginning", 0, allcnt)) {
      return checker_failed("iterate");
    }
    int64_t curcnt = 0;
    Iter it = recs_.begin();
    while (it != recs_.end()) {
      size_t vsiz;
      const char* vbuf = visitor->visit_full(it->first.data(), it->first.size(),
                                             it->second.data(), it->second.size(), &vsiz);
      if (vbuf == Visitor::REMOVE) {
        it = remove_record(it);
      } else {
        if (vbuf != Visitor::NOP) replace_value(it, vbuf, vsiz);
        ++it;
      }
      curcnt++;
      if (checker && !checker->check("iterate", "processing", curcnt, allcnt)) {
        return checker_failed("iterate");
      }
    }
    if (checker && !checker->check("iterate", "ending", -1, allcnt)) {
      return checker_failed("iterate");
    }
    return true;
  }

  bool scan_parallel_impl(Visitor* visitor, size_t thnum, ProgressChecker* checker,
                          int64_t allcnt) {
    if (checker && !checker->check("scan_parallel", "beginning", -1, allcnt)) {
      return checker_failed("scan_parallel");
    }
    // Workers take records one by one from the shared position; the caller's reader lock
    // keeps every writer out for the whole scan.
    class ThreadImpl : public Thread {
     public:
      ThreadImpl(ProtoDB* db, Visitor* visitor, ProgressChecker* checker, int64_t allcnt,
                 Iter* itp, Mutex* itmutex)
          : db_(db), visitor_(visitor), checker_(checker), allcnt_(allcnt), itp_(itp),
            itmutex_(itmutex), failed_(false), error_() {}
      bool failed() const { return failed_; }
      const Error& error() const { return error_; }
      void run() override {
        while (true) {
          Iter it;
          {
            std::lock_guard<Mutex> guard(*itmutex_);
            if (*itp_ == db_->recs_.end()) break;
            it = (*itp_)++;
          }
          size_t vsiz;
          visitor_->visit_full(it->first.data(), it->first.size(), it->second.data(),
                               it->second.size(), &vsiz);
          if (checker_ && !checker_->check("scan_parallel", "processing", -1, allcnt_)) {
            db_->set_error(UNITNAME, __LINE__, "run", Error::EC_LOGICAL_INCONSISTENCY,
                           "checker failed");
            error_ = db_->error();
            failed_ = true;
            break;
          }
        }
      }

     private:
      ProtoDB* db_;
      Visitor* visitor_;
      ProgressChecker* checker_;
      int64_t allcnt_;
      Iter* itp_;
      Mutex* itmutex_;
      bool failed_;
      Error error_;
    };
    Iter it = recs_.begin();
    Mutex itmutex;
    std::vector<ThreadImpl*> threads;
    threads.reserve(thnum);
    for (size_t i = 0; i < thnum; i++) {
      threads.push_back(new ThreadImpl(this, visitor, checker, allcnt, &it, &itmutex));
    }
    for (ThreadImpl* th : threads) th->start();
    bool ok = true;
    for (ThreadImpl* th : threads) {
      th->join();
      if (th->failed()) {
        error_->set(th->error().code(), th->error().message());
        ok = false;
      }
      delete th;
    }
    if (!ok) return false;
    if (checker && !checker->check("scan_parallel", "ending", -1, allcnt)) {
      return checker_failed("scan_parallel");
    }
    return true;
  }

  void begin_transaction_impl() {
    tran_ = true;
    trsize_ = size_;
  }

  void reset_cursors() {
    for (Cursor* cur : curs_) cur->it_ = recs_.end();
  }

  bool check_open(const char* func) {
    if (omode_ != 0) return true;
    set_error(UNITNAME, __LINE__, func, Error::EC_INVALID_OPERATION, "not opened");
    return false;
  }

  bool check_writer(const char* func) {
    if (omode_ & MODE_WRITER) return true;
    set_error(UNITNAME, __LINE__, func, Error::EC_NO_PERMISSION, "permission denied");
    return false;
  }

  bool checker_failed(const char* func) {
    set_error(UNITNAME, __LINE__, func, Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    return false;
  }

  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...) {
    if (!logger_ || !(logkinds_ & kind)) return;
    va_list ap;
    va_start(ap, format);
    report_valist(logger_, logkinds_, path_, file, line, func, kind, format, ap);
    va_end(ap);
  }

  void trigger_meta(MetaTrigger::Kind kind, const char* message) {
    if (mtrigger_) mtrigger_->trigger(kind, message);
  }

  RWLock mlock_;                // method lock; guards every member below but error_
  TSD<Error> error_;            // per thread; needs no lock
  Logger* logger_;              // not owned
  uint32_t logkinds_;
  MetaTrigger* mtrigger_;       // not owned
  uint32_t omode_;              // 0 while closed
  STRMAP recs_;
  std::list<Cursor*> curs_;     // live cursors, in creation order; not owned
  std::string path_;
  int64_t size_;                // sum of key and value sizes of every record
  char opaque_[OPAQUESIZ];      // zeroed at construction, open and clear
  bool tran_;                   // a transaction runs
  std::vector<TranLog> trlogs_; // undo entries, oldest first
  int64_t trsize_;              // size_ when the transaction began
};

// The prototype database over a hash map; its walks follow the map's own order, and its cursors
// neither jump to neighbours nor walk backwards.
typedef ProtoDB<StringHashMap, BasicDB::DBTYPE_PROTO_UNORDERED> ProtoUnorderedDB;
// The prototype database over an ordered map; walks in ascending key order.
typedef ProtoDB<StringTreeMap, BasicDB::DBTYPE_PROTO_ORDERED> ProtoOrderedDB;

}  // namespace zembra

#endif  // ZEMBRA_ZBPROTODB_H
