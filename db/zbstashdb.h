// zbstashdb.h: StashDB, the economical in-memory hash database: each record is one packed
// buffer hung in a singly linked chain per bucket, with transactions, cursors and parallel scans.
#ifndef ZEMBRA_ZBSTASHDB_H
#define ZEMBRA_ZBSTASHDB_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zbarena.h"
#include "zbdb.h"
#include "zbthread.h"

namespace zembra {

// The stash database (type code DBTYPE_STASH). It reads and writes no file: the path given to
// open is only a name for log lines, the status key "path" and file-processor calls.
//
// Locks: the method lock mlock_ as writer for open, close, clear, iterate, status, tuning,
// transactions and every cursor operation; as reader for single-record and bulk visits (with
// the record-lock slot of each key's bucket), scan_parallel, count, size, path, synchronize and
// log. The cursor mutex curlock_ sits below the record slots.
//
// A visit with writable false holds its record slot as reader only, so its visitor must not
// change the record: a new value it returns fails the visit with EC_NO_PERMISSION "permission
// denied" and a REMOVE is ignored. iterate and cursor visits hold the method lock as writer and
// apply what the visitor returns whatever writable says (writable only asks for the permission
// check).
//
// Failures: EC_INVALID_OPERATION "not opened" on a closed database (count and size give -1,
// path an empty string), "already opened" for open and tuning on an open one, "invalid mode"
// for an open with mode 0; EC_NO_PERMISSION "permission denied" for writing without
// MODE_WRITER; EC_LOGICAL_INCONSISTENCY "checker failed", "competition avoided",
// "postprocessing failed", "processing failed"; EC_INVALID_OPERATION "not in transaction".
// Memory exhaustion throws std::bad_alloc with every lock released.
//
// Memory: record buffers of up to Arena::MAXSMALL bytes come from one Arena per record slot,
// larger ones from the heap. Once a slot's arena holds more free room than records, a writing
// visit of that slot copies the slot's small buffers into a new arena (cursors follow), so the
// key and value pointers a visitor receives are valid during the visit only.
class StashDB : public BasicDB {
 private:
  struct Record;

 public:
  // A cursor of a StashDB: bucket order, then chain order. Every operation takes the method lock
  // as writer. The backward moves fail with EC_NOT_IMPLEMENTED "not implemented". A removal of
  // its record moves it to the next record; a rebuilt record keeps it; clear, close and an abort
  // leave it on no record. At the end of the records and on failure the operations answer as
  // DB::Cursor says: step from the last record and every read past it fail with EC_NO_RECORD
  // "no record". Once its database is destroyed every operation fails, with no error record to
  // set, and the cursor may only be deleted.
  class Cursor : public BasicDB::Cursor {
    friend class StashDB;

   public:
    explicit Cursor(StashDB* db);
    ~Cursor() override;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Visits the record. REMOVE removes it and moves the cursor on whatever step says. The
    // visitor's change is applied even when writable is false.
    bool accept(Visitor* visitor, bool writable = true, bool step = false) override;
    bool jump() override;
    bool jump(const char* kbuf, size_t ksiz) override;
    bool jump(const std::string& key) override;
    bool jump_back() override;
    bool jump_back(const char* kbuf, size_t ksiz) override;
    bool jump_back(const std::string& key) override;
    bool step() override;
    bool step_back() override;
    StashDB* db() override;

   private:
    // To the next record: the chain's next buffer, else the head of the next non-empty bucket;
    // none: EC_NO_RECORD "no record" and no position. Called with mlock_ as writer or curlock_.
    bool step_impl();

    StashDB* db_;   // null once the database is destroyed
    int64_t bidx_;  // bucket index, -1 for no position
    char* rbuf_;    // the record buffer the cursor stands on
  };

  StashDB();
  // Closes an open database; cursors still registered lose their database and may then only be
  // deleted.
  ~StashDB() override;
  StashDB(const StashDB&) = delete;
  StashDB& operator=(const StashDB&) = delete;

  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  // The keys' record slots are taken in ascending order, as writer when writable; the visits
  // run in the order of the keys.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  // Bucket order, then chain order (insertion order inside a bucket).
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  // At most 127 workers and at most one per bucket, each over a contiguous range of buckets;
  // every record slot is held as reader meanwhile, so writing visits of other threads wait.
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;
  Error error() const override;
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  bool close() override;
  bool clear() override;
  int64_t count() override;
  // 8 x bucket number + 12 x record count + the key and value bytes of the records.
  int64_t size() override;
  std::string path() override;
  // "type" and "realtype" (24), "path", "count", "size"; "opaque" (16 zero bytes) and
  // "bnum_used" (non-empty buckets) only when the map already holds those keys.
  bool status(std::map<std::string, std::string>* strmap) override;
  // Writes nothing; runs the checker and proc.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  bool end_transaction(bool commit = true) override;
  // A new cursor registered with the database (taking the method lock as writer); delete it.
  Cursor* cursor() override;
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  bool tune_meta_trigger(MetaTrigger* trigger) override;
  // The bucket number of the next open: below 1 gives 1,048,583; 1 to 32,767 are kept; larger
  // numbers are raised to nearbyprime. True; false with "already opened" on an open database.
  bool tune_buckets(int64_t bnum);
  // Formats a report line for the logger when one is set and kind is in its mask. No lock.
  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...) __attribute__((format(printf, 6, 7)));

 private:
  // One undo record: full says the key existed with value before the change (abort sets it
  // back); not full says it was absent (abort removes it).
  struct TranLog {
    bool full;
    std::string key;
    std::string value;
  };

  static constexpr int64_t DEFBNUM = 1048583;  // default bucket number
  static constexpr size_t RLOCKSLOT = 1024;    // record-lock slots; slot = bucket % RLOCKSLOT
  static constexpr int64_t MAPALLOCMIN = 32768;  // arrays of this many buckets from mapalloc
  static constexpr int64_t RECOVERHEAD = 12;   // per-record bytes counted by size()
  static constexpr size_t OPAQUESIZ = 16;
  static constexpr size_t COMPACTMIN = 4096;   // free arena bytes that never start compacting

  int64_t bucket_of(const char* kbuf, size_t ksiz) const;
  // Visits the record of a key in bucket bidx with its slot held (or the method lock as
  // writer). With rdonly a new value is refused (false) and REMOVE ignored.
  bool accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor, int64_t bidx, bool rdonly);
  // Cursor moves; all three hold curlock_.
  void escape_cursors(char* rbuf);
  void adjust_cursors(char* obuf, char* nbuf);
  void disable_cursors();
  // The arena of the record slot of bucket bidx, made on first use; called with that slot held
  // as writer (or the method lock as writer).
  Arena* arena_of(int64_t bidx);
  // Copies the small buffers of a record slot into a new arena and drops the old one when its
  // free room has outgrown the records; chains and cursors follow. Called with the slot held as
  // writer (or the method lock as writer) and no buffer of the slot held across the call.
  void compact_if_sparse(size_t slot);
  void append_undo(bool full, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  void free_records();
  bool begin_transaction_impl(bool wait, const char* func);
  int64_t size_impl() const;

  StripedRWLock mlock_;       // 5: method lock; guards the members below unless noted
  SlottedRWLock rlock_;       // 6: record slots; guard the chains of their buckets
  Mutex curlock_;             // below 6: cursor moves, chain links while cursors exist, tranlogs_
  TSD<Error> error_;          // per-thread error record
  Logger* logger_;            // not owned
  uint32_t logkinds_;
  MetaTrigger* mtrigger_;     // not owned
  uint32_t omode_;            // 0 while closed; only MODE_WRITER is tested
  std::vector<Cursor*> curs_; // changed under mlock_ as writer only
  std::string path_;
  int64_t bnum_;
  char opaque_[OPAQUESIZ];
  AtomicInt64 count_;         // changed under mlock_ as reader, hence atomic
  AtomicInt64 bytes_;         // key and value bytes of all records; atomic as count_
  char** buckets_;            // bnum_ chain heads
  // One arena a record slot, holding the buffers of the slot's buckets; each is used under its
  // slot as writer (or the method lock as writer) and dropped at clear and close.
  std::vector<std::unique_ptr<Arena>> arenas_;
  bool tran_;
  std::vector<TranLog> tranlogs_;  // oldest first; appended under curlock_
  int64_t trcount_;           // count_ and bytes_ at the start of the transaction
  int64_t trbytes_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBSTASHDB_H
