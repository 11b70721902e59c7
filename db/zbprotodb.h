// zbprotodb.h: ProtoDB, the prototype on-memory database over a standard map of strings, with
// cursors, parallel scans and transactions by undo list; ProtoUnorderedDB and ProtoOrderedDB.
// The operations are defined in zbprotodb.cc, which instantiates both forms in the library.
#ifndef ZEMBRA_ZBPROTODB_H
#define ZEMBRA_ZBPROTODB_H

#include <cfloat>
#include <cstdarg>
#include <cstdint>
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
    bool accept(Visitor* visitor, bool writable = true, bool step = false) override;
    bool jump() override;
    bool jump(const char* kbuf, size_t ksiz) override;
    bool jump(const std::string& key) override { return jump(key.data(), key.size()); }
    bool jump_back() override;
    bool jump_back(const char* kbuf, size_t ksiz) override;
    bool jump_back(const std::string& key) override {
      return jump_back(key.data(), key.size());
    }
    bool step() override;
    bool step_back() override;
    ProtoDB* db() override { return db_; }

   private:
    // The frame of every move: fails on a destroyed database, takes the method lock as writer,
    // fails with "not opened" under func while closed, else runs op.
    template <class OP>
    bool locked_open(const char* func, OP op);
    // True on a record, else "no record" under func.
    bool on_record(const char* func);
    // The ordered engine's move to the record before pos (before the map's end: the last one);
    // from the first record or in an empty map "no record" under func, on no record.
    bool move_before(Iter pos, const char* func);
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
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  // Writer lock whatever writable says; needs MODE_WRITER even for a reading visit. Visits the
  // keys in the order given; a repeated key sees the effect of its earlier visit.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  // Writer lock; results are applied even when writable is false (it only decides whether
  // MODE_WRITER is required).
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  // Reader lock; worker threads (thnum, at least 1, at most 127) share one position under a
  // mutex and visit each record once. Results are ignored. A worker's failure is copied into the
  // calling thread's error record.
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;
  // Reader lock; nothing is written. Runs the checker and proc as the protocol asks.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  // Writer lock when writable, else reader; needs no open database.
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  // Waits, with the lock released between tries, while another transaction runs: 8192
  // processor yields, then 21 ms pauses.
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  // An abort leaves every cursor on no record and undoes the changes newest first.
  bool end_transaction(bool commit = true) override;
  // Does not need MODE_WRITER. Inside a transaction every record is logged first.
  bool clear() override;
  int64_t count() override;
  // The sum of the key and value sizes of every record.
  int64_t size() override;
  std::string path() override;
  bool status(std::map<std::string, std::string>* strmap) override;
  // A new cursor on no record; the caller deletes it.
  Cursor* cursor() override { return new Cursor(this); }
  Error error() const override { return error_; }
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  // Fails on an open database with "already opened", and with a mode of 0, which would leave
  // the database counted as closed, with "invalid mode"; any path is accepted.
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  // Ends a running transaction without undoing it and drops every record.
  bool close() override;
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  bool tune_meta_trigger(MetaTrigger* trigger) override;

 private:
  // The write path shared by accept, accept_bulk, iterate and the undo of an abort, under the
  // writer lock: one lookup that inserts an empty record for an absent key, dropped again
  // unless the visitor stores a value, also when the visitor throws.
  void accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor);
  // Logs, accounts and replaces the value of a record.
  void replace_value(Iter it, const char* vbuf, size_t vsiz);
  // Logs, accounts and erases a record; every cursor on it moves to the next record first.
  Iter remove_record(Iter it);
  bool iterate_impl(Visitor* visitor, ProgressChecker* checker, int64_t allcnt);
  bool scan_parallel_impl(Visitor* visitor, size_t thnum, ProgressChecker* checker,
                          int64_t allcnt);
  // Starts a transaction under func; with wait, waits while another one runs, else fails with
  // "competition avoided".
  bool begin_transaction_impl(bool wait, const char* func);
  // Moves every cursor to no record.
  void reset_cursors() {
    for (Cursor* cur : curs_) cur->it_ = recs_.end();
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

// Both forms are instantiated once, in the library (zbprotodb.cc).
extern template class ProtoDB<StringHashMap, BasicDB::DBTYPE_PROTO_UNORDERED>;
extern template class ProtoDB<StringTreeMap, BasicDB::DBTYPE_PROTO_ORDERED>;

}  // namespace zembra

#endif  // ZEMBRA_ZBPROTODB_H
