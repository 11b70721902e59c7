// zbcachedb.h: CacheDB, the in-memory hash database with least-recently-used eviction and
// capacity limits, kept in 16 independent slots so that operations on different slots run in
// parallel. It is also the node store of the B+ tree on memory.
#ifndef ZEMBRA_ZBCACHEDB_H
#define ZEMBRA_ZBCACHEDB_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zbcompress.h"
#include "zbdb.h"
#include "zbthread.h"

namespace zembra {

// The cache database (type code DBTYPE_CACHE unless tune_type sets another). It reads and
// writes no file: the path given to open is only a name for log lines, the status key "path"
// and file-processor calls.
//
// Records live in 16 slots (slot = hashmurmur(key) & 15), each with its own lock, bucket
// table of binary trees, access list from the least recently used record to the most recently
// used one, share of the capacity limits and undo log. Every visit through accept and
// accept_bulk, reads included, makes the record the newest of its slot (except while a parallel
// scan runs). After an insertion or a value growth outside a transaction, a slot above its
// count or size capacity evicts its oldest record: one per check, so a slot may stay above.
// Nothing is evicted inside a transaction; its end runs one check per slot.
//
// Keys longer than 1,048,575 bytes (2^20 - 1) are cut to their first 1,048,575 bytes by accept,
// accept_bulk and Cursor::jump, without error: two keys that agree in those bytes address the
// same record, and the stored key is the cut one. A stored value (compressed or not) of
// 4,294,967,296 bytes or more is refused with EC_INVALID_OPERATION "too long value".
//
// Locks: the method lock mlock_ as writer for open, close, clear, iterate, status, tuning,
// transactions and every cursor operation; as reader for accept and accept_bulk (with the
// key's slot lock, bulk visits with all their slots in ascending order), scan_parallel, count,
// size, path, synchronize, type and log. The cursor mutex curlock_ sits below the slot locks.
// Both the method lock and the slot locks count readers on per-thread cache lines. A slot lock
// is taken as writer by every visit that may change the slot (accept with writable true,
// accept_bulk, the walk of a parallel scan worker) and as reader by accept with writable false,
// so reads of one slot run side by side. The move to the newest end that such a read makes is
// queued, with the time of the read, on the cache lines of the reading thread's stripe of the
// slot; a reader that fills its stripe drains all of the slot's stripes under the reader lock
// (the reads follow no access-list link), and the next change or walk of the slot's list (its
// next writer, iterate, clear, a cursor operation, the end of a transaction) drains them first.
// Drains apply the moves in the order of their times, so the access order is the one in which
// every visit made its record the newest: a read that ended before another began is older.
//
// A visit with writable false skips the permission check; a change its visitor returns is
// applied all the same, as a visit of its own under the slot's writer lock right after the
// read (as in iterate and cursor visits, it is applied through the record path).
//
// Failures: EC_INVALID_OPERATION "not opened" on a closed database (count and size give -1,
// path an empty string, type 0), "already opened" for open and tuning on an open one,
// "invalid mode" for an open with mode 0; EC_NO_PERMISSION "permission denied" for writing
// without MODE_WRITER; EC_LOGICAL_INCONSISTENCY "checker failed", "competition avoided",
// "postprocessing failed", "processing failed"; EC_INVALID_OPERATION "not in transaction".
// A value that fails to compress is stored raw; one that fails to decompress is handed over as
// stored. Memory exhaustion throws std::bad_alloc with every lock released.
class CacheDB : public BasicDB {
 private:
  struct Record;

 public:
  // A cursor of a CacheDB: slots 0 to 15, each from its oldest record to its newest. Every
  // operation takes the method lock as writer. The backward moves fail with EC_NOT_IMPLEMENTED
  // "not implemented". A record operation that removes its record, or moves it to the newest end,
  // moves the cursor to the next record first; clear, close and an abort leave it on no record.
  // At the end of the records and on failure the operations answer as DB::Cursor says: step
  // from the last record and every read past it fail with EC_NO_RECORD "no record". Once its
  // database is destroyed every operation fails, with no error record to set, and the cursor may
  // only be deleted.
  class Cursor : public BasicDB::Cursor {
    friend class CacheDB;

   public:
    explicit Cursor(CacheDB* db);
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
    CacheDB* db() override;

   private:
    // To the newer neighbour, else the oldest record of the next non-empty slot; none:
    // EC_NO_RECORD "no record" and no position. Called with mlock_ as writer or curlock_.
    bool step_impl();

    CacheDB* db_;   // null once the database is destroyed
    int32_t sidx_;  // slot index, -1 for no position
    Record* rec_;   // the record the cursor stands on
  };

  // Option bits of tune_options; only OPT_COMPRESS has an effect here.
  enum Option {
    OPT_SMALL = 1 << 0,
    OPT_LINEAR = 1 << 1,
    OPT_COMPRESS = 1 << 2,  // values are stored through the tuned compressor
  };

  CacheDB();
  // Closes an open database; cursors still registered lose their database and may then only be
  // deleted.
  ~CacheDB() override;
  CacheDB(const CacheDB&) = delete;
  CacheDB& operator=(const CacheDB&) = delete;

  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  // The visits run in the order of the keys with all their slots held.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  // Slots 0 to 15, each from its oldest record to its newest; moves no record in access order.
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  // 2^floor(log2(thnum x sqrt 2)) workers, at most 16, dealt the slots round-robin; while it
  // runs, visits of other threads move no record in access order.
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;
  Error error() const override;
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  bool close() override;
  bool clear() override;
  int64_t count() override;
  // The object's own size plus, per slot, its record bytes (key, stored value and 40 bytes a
  // record) and 8 bytes a bucket.
  int64_t size() override;
  std::string path() override;
  bool status(std::map<std::string, std::string>* strmap) override;
  // Writes nothing; runs the checker and proc.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  // An abort undoes every record change of the transaction, clears included, and leaves every
  // cursor on no record.
  bool end_transaction(bool commit = true) override;
  // A new cursor registered with the database (taking the method lock as writer); delete it.
  Cursor* cursor() override;
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  bool tune_meta_trigger(MetaTrigger* trigger) override;

  // Tuning, only while closed: each call returns true, or false with "already opened" on an
  // open database, which keeps its tuning.
  // Option bits, stored unchanged; only OPT_COMPRESS has an effect.
  bool tune_options(int8_t opts);
  // The total bucket number; negative gives 1,048,583. Each slot gets nearbyprime(bnum / 16).
  bool tune_buckets(int64_t bnum);
  // The compressor of OPT_COMPRESS (not owned); null stores values raw even with the option.
  bool tune_compressor(Compressor* comp);
  // The record-count capacity of the whole database; <= 0 means none.
  bool cap_count(int64_t count);
  // The size capacity in bytes of the whole database; <= 0 means none.
  bool cap_size(int64_t size);
  // The type code reported by type() and as "realtype".
  bool tune_type(int8_t type);

  // The tuned type code; 0 with "not opened" when closed.
  uint8_t type();
  // Always false (with "not opened" when closed).
  bool reorganized();
  bool recovered();

  // Formats a report line for the logger when one is set and kind is in its mask: the path
  // ("-" while closed), ": " and the message. No lock.
  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
  void report_valist(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* format, va_list ap);

 private:
  struct QueuedMove;
  struct MoveStripe;
  struct Slot;

  // One undo record: full says the key existed with the stored bytes value before the change
  // (abort sets them back); not full says it was absent (abort removes it).
  struct TranLog {
    bool full;
    std::string key;
    std::string value;
  };

  static constexpr int32_t SLOTNUM = 16;
  static constexpr int64_t DEFBNUM = 1048583;    // default total bucket number
  static constexpr size_t KSIZMAX = 0xFFFFF;     // largest key; longer ones are cut
  static constexpr int64_t MAPALLOCMIN = 32768;  // tables of this many buckets from mapalloc
  static constexpr size_t MOVESTRIPES = 16;      // per-thread queues of moves in each slot
  static constexpr uint32_t MOVEBUF = 31;        // moves a queue holds before it is drained

  // Visits the key in its slot with the slot's mutex held (or the method lock as writer); x is
  // the key's hash shifted right by 4. comp decompresses and compresses values (or null); move
  // makes the record the newest of its slot; replay writes no undo record and runs no capacity
  // check (undo replay and eviction). False only for a refused value size.
  bool accept_impl(Slot* slot, uint64_t x, const char* kbuf, size_t ksiz, Visitor* visitor,
                   Compressor* comp, bool move, bool replay);
  // What a read-only visit under a slot's reader lock leaves to do.
  enum ReadResult { READ_DONE, READ_SET, READ_REMOVE };
  ReadResult read_shared(Slot* slot, uint64_t x, const char* kbuf, size_t ksiz, Visitor* visitor,
                         bool move, std::string* change);
  // Queued moves to the newest end of read-only visits, applied in the order of the visits by
  // a reader that fills its queue (drain_moves with shared set) and before any change or walk
  // of a slot's list (settle_moves).
  void queue_move(Slot* slot, Record* rec);
  void drain_moves(Slot* slot, bool shared);
  void settle_moves(Slot* slot);
  void settle_all_moves();
  void move_newest(Slot* slot, Record* rec);
  // The record of a key in a slot, or null.
  Record* find_record(Slot* slot, uint64_t x, const char* kbuf, size_t ksiz) const;
  // Evicts the oldest record of a slot above its capacity.
  void adjust_slot_capacity(Slot* slot);
  // Cursor moves; escape_cursors and adjust_cursors run with curlock_ held by the caller,
  // disable_cursors takes it.
  void escape_cursors(Record* rec);
  void adjust_cursors(uintptr_t oaddr, Record* nrec);  // oaddr: the freed block's address
  void disable_cursors();
  void free_slot(Slot* slot);
  bool begin_transaction_impl(bool wait, const char* func);
  int64_t count_impl();
  int64_t size_impl();

  StripedRWLock mlock_;        // 5: method lock; guards the members below unless noted
  Mutex curlock_;              // below 6: cursor moves, and access lists while cursors exist
  TSD<Error> error_;           // per-thread error record
  Logger* logger_;             // not owned
  uint32_t logkinds_;
  MetaTrigger* mtrigger_;      // not owned
  uint32_t omode_;             // 0 while closed; only MODE_WRITER is tested
  std::vector<Cursor*> curs_;  // changed under mlock_ as writer only
  std::string path_;
  uint8_t type_;
  uint8_t opts_;
  int64_t bnum_;
  int64_t capcnt_;
  int64_t capsiz_;
  char opaque_[16];
  Compressor* tcomp_;          // tuned compressor, not owned
  Compressor* comp_;           // active compressor: tcomp_ with OPT_COMPRESS while open
  Slot* slots_;                // SLOTNUM slots; each guarded by its own lock
  std::atomic<int32_t> scnt_;  // running parallel scans: records are not moved meanwhile
  bool tran_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBCACHEDB_H
