// zbdb.h: the database interface every engine implements: DB, BasicDB, visitors, cursors, the
// per-thread error record, logger, meta trigger, progress checker and file processor, with the
// record operations, bulk operations, snapshots and copy that BasicDB builds on accept.
#ifndef ZEMBRA_ZBDB_H
#define ZEMBRA_ZBDB_H

// Lock order, outermost first; a thread holding a lock takes only locks further down:
//   1 IndexDB lock
//   2 PlantDB method lock
//   3 PlantDB cache-slot mutex
//   4 PlantDB node lock
//   5 engine method lock (RWLock; every engine has one)
//   6 engine record slot (slotted RWLock, or one of CacheDB's 16 slot mutexes;
//     bulk operations take their slots in ascending order)
//   7 HashDB auto-transaction mutex
//   8 HashDB free-block mutex
//   9 File mutex
// PolyDB and the C interface take no lock of their own. Visitors, checkers, triggers, loggers
// and file processors run while the engine holds its locks, so they must not call back into
// the database they serve.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "zbthread.h"
#include "zbutil.h"

namespace zembra {

// The root of every database. Keys and values are a pointer and a size (kbuf/ksiz, vbuf/vsiz)
// and may hold any bytes; the string forms behave like the pointer forms on the string's bytes.
// Arrays returned to the caller hold the bytes and one uncounted zero byte; the caller releases
// them with delete[].
class DB {
 public:
  // Visits one record (accept) or several (accept_bulk, iterate, scan_parallel).
  class Visitor {
   public:
    // Results other than a new value: NOP leaves the record unchanged, REMOVE deletes it (for an
    // absent record nothing happens). Their values are 0 and 1; a result is recognised by
    // comparing with them, never by reading through it, so a null result is NOP.
    static const char* const NOP;
    static const char* const REMOVE;
    virtual ~Visitor() = default;
    // An existing record. Returns a new value (its size stored through sp), NOP or REMOVE. The
    // engine copies a new value before its next call, so the visitor may reuse its buffer. The
    // key and value pointers are valid only during the call.
    virtual const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                                   size_t* sp);
    // An absent key; results as for visit_full.
    virtual const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp);
    // Once before a multi-record visit.
    virtual void visit_before();
    // Once after a multi-record visit, also when it ends early.
    virtual void visit_after();
  };

  // The root of every cursor; defined below. A new cursor stands on no record.
  class Cursor;

  virtual ~DB() = default;
  // Visits the record of a key: visit_full when present, visit_empty when absent, exactly once,
  // and applies the result. False with the error set when the visit could not take place or its
  // result was refused (closed database, missing permission, storage failure).
  virtual bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) = 0;
  virtual bool set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) = 0;
  virtual bool set(const std::string& key, const std::string& value) = 0;
  virtual bool add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) = 0;
  virtual bool add(const std::string& key, const std::string& value) = 0;
  virtual bool replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) = 0;
  virtual bool replace(const std::string& key, const std::string& value) = 0;
  virtual bool append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) = 0;
  virtual bool append(const std::string& key, const std::string& value) = 0;
  // The pointer forms of increment and increment_double take every argument, so that a call
  // with a literal key, increment("n", 5, 10), can only mean the string form.
  virtual int64_t increment(const char* kbuf, size_t ksiz, int64_t num, int64_t orig) = 0;
  virtual int64_t increment(const std::string& key, int64_t num, int64_t orig = 0) = 0;
  virtual double increment_double(const char* kbuf, size_t ksiz, double num, double orig) = 0;
  virtual double increment_double(const std::string& key, double num, double orig = 0) = 0;
  virtual bool cas(const char* kbuf, size_t ksiz, const char* ovbuf, size_t ovsiz,
                   const char* nvbuf, size_t nvsiz) = 0;
  virtual bool cas(const std::string& key, const std::string& oval, const std::string& nval) = 0;
  virtual bool remove(const char* kbuf, size_t ksiz) = 0;
  virtual bool remove(const std::string& key) = 0;
  virtual char* get(const char* kbuf, size_t ksiz, size_t* sp) = 0;
  virtual bool get(const std::string& key, std::string* value) = 0;
  virtual int32_t get(const char* kbuf, size_t ksiz, char* vbuf, size_t max) = 0;
  virtual int32_t check(const char* kbuf, size_t ksiz) = 0;
  virtual int32_t check(const std::string& key) = 0;
  // Removes every record.
  virtual bool clear() = 0;
  // The number of records, -1 on failure.
  virtual int64_t count() = 0;
  // A new cursor of the engine's own class, owned by the caller (delete).
  virtual Cursor* cursor() = 0;
};

// The cursor interface. Every operation fails (false, or null with sizes 0) with the error
// set in the database's record: EC_INVALID_OPERATION "not opened" on a closed database,
// EC_NO_RECORD "no record" on a cursor that stands on no record. A `step` argument asks to move
// to the next record after the operation; on the last record the operation still succeeds and
// leaves the cursor on no record, so the next one fails with EC_NO_RECORD. A walk thus reads
//   if (cur->jump()) while (cur->get(&key, &value, true)) { ... }
// and ends with EC_NO_RECORD in error(); any other code is a real failure. A cursor whose
// database was destroyed fails every operation without an error record; it may only be deleted.
class DB::Cursor {
 public:
  virtual ~Cursor() = default;
  // Visits the record the cursor stands on. True when the visit took place and its result was
  // applied; false on no record (EC_NO_RECORD "no record") or when the visit failed.
  virtual bool accept(Visitor* visitor, bool writable = true, bool step = false) = 0;
  // Replaces the value; true when done, false on no record or failure.
  virtual bool set_value(const char* vbuf, size_t vsiz, bool step = false) = 0;
  virtual bool set_value_str(const std::string& value, bool step = false) = 0;
  // Removes the record; true when done, false on no record or failure.
  virtual bool remove() = 0;
  // The key, value or both of the record; null (or false) on no record, that is also past the
  // last record, or on failure.
  virtual char* get_key(size_t* sp, bool step = false) = 0;
  virtual bool get_key(std::string* key, bool step = false) = 0;
  virtual char* get_value(size_t* sp, bool step = false) = 0;
  virtual bool get_value(std::string* value, bool step = false) = 0;
  virtual char* get(size_t* ksp, const char** vbp, size_t* vsp, bool step = false) = 0;
  virtual bool get(std::string* key, std::string* value, bool step = false) = 0;
  // To the first record; false with EC_NO_RECORD "no record" on an empty database.
  virtual bool jump() = 0;
  // To the record of a key; ordered engines: the first record whose key is not less. False with
  // EC_NO_RECORD "no record" when there is none.
  virtual bool jump(const char* kbuf, size_t ksiz) = 0;
  virtual bool jump(const std::string& key) = 0;
  // To the last record; false with EC_NO_RECORD "no record" on an empty database. Engines
  // without backward moves fail the backward operations with EC_NOT_IMPLEMENTED
  // "not implemented".
  virtual bool jump_back() = 0;
  // To the record of a key; ordered engines: the last record whose key is not greater. False
  // with EC_NO_RECORD "no record" when there is none.
  virtual bool jump_back(const char* kbuf, size_t ksiz) = 0;
  virtual bool jump_back(const std::string& key) = 0;
  // To the next record. From the last record it moves off every record and returns false with
  // EC_NO_RECORD "no record" (the text engine's cursor returns true there and fails the next
  // call instead); on no record it fails the same way.
  virtual bool step() = 0;
  // To the previous record; from the first record false with EC_NO_RECORD "no record" and no
  // position.
  virtual bool step_back() = 0;
  // The database the cursor belongs to; null once that database was destroyed.
  virtual DB* db() = 0;
};

// The engine interface. Every engine derives from it and implements its pure operations;
// BasicDB builds the record operations of DB (set to check) on accept and no engine replaces
// them. An engine that overrides an operation with default arguments repeats the same defaults.
// Results: an operation returning bool returns true on success and false on failure, other
// results fail as their comments say (-1, null, INT64MIN, NaN, an empty string); a failure sets
// the calling thread's error record (error()). Every operation but the constructor, the tune_*
// calls, cursor(), error(), set_error(), log() and occupy() needs an open database and fails
// with EC_INVALID_OPERATION "not opened" on a closed one.
class BasicDB : public DB {
 public:
  // One error: a code and a static message text (a string literal of the library, never copied
  // nor freed). The default value is EC_SUCCESS "no error".
  class Error {
   public:
    enum Code {
      EC_SUCCESS = 0,
      EC_NOT_IMPLEMENTED = 1,
      EC_INVALID_OPERATION = 2,
      EC_NO_REPOSITORY = 3,
      EC_NO_PERMISSION = 4,
      EC_BROKEN_FILE = 5,
      EC_RECORD_DUPLICATION = 6,
      EC_NO_RECORD = 7,
      EC_LOGICAL_INCONSISTENCY = 8,
      EC_SYSTEM_ERROR = 9,
      EC_MISCELLANEOUS = 15,
    };
    Error() : code_(EC_SUCCESS), message_("no error") {}
    Error(Code code, const char* message) : code_(code), message_(message) {}
    void set(Code code, const char* message) {
      code_ = code;
      message_ = message;
    }
    Code code() const { return code_; }
    // The name of the code.
    const char* name() const { return codename(code_); }
    const char* message() const { return message_; }
    // The name of a code; every value outside 0 to 9 is "miscellaneous error".
    static const char* codename(Code code);

   private:
    Code code_;
    const char* message_;
  };

  // Receives log reports. The engine holds its locks while it calls it.
  class Logger {
   public:
    // Bits, so that a mask selects kinds.
    enum Kind {
      LOGKIND_DEBUG = 1 << 0,  // opening, closing, steps of long operations
      LOGKIND_INFO = 1 << 1,   // ordinary failures (every code but 5 and 9)
      LOGKIND_WARN = 1 << 2,   // details reported beside a failure
      LOGKIND_ERROR = 1 << 3,  // serious failures (codes 5 and 9)
    };
    virtual ~Logger() = default;
    // file: the reporting source unit; func: the reporting operation; message: finished text.
    virtual void log(const char* file, int32_t line, const char* func, Kind kind,
                     const char* message) = 0;
  };

  // Receives meta operations after they took effect; it cannot fail them.
  class MetaTrigger {
   public:
    enum Kind {
      TRIGGER_OPEN = 0,
      TRIGGER_CLOSE = 1,
      TRIGGER_CLEAR = 2,
      TRIGGER_ITERATE = 3,
      TRIGGER_SYNCHRONIZE = 4,
      TRIGGER_OCCUPY = 5,
      TRIGGER_BEGIN_TRANSACTION = 6,
      TRIGGER_COMMIT_TRANSACTION = 7,
      TRIGGER_ABORT_TRANSACTION = 8,
      TRIGGER_MISC = 15,
    };
    virtual ~MetaTrigger() = default;
    // message: the name of the operation that fires it.
    virtual void trigger(Kind kind, const char* message) = 0;
  };

  // Watches a multi-record operation: "beginning" before the first step, "processing" after
  // each step, "ending" after the last; -1 stands for a number not given. False stops the
  // operation, which then fails with EC_LOGICAL_INCONSISTENCY "checker failed".
  class ProgressChecker {
   public:
    virtual ~ProgressChecker() = default;
    virtual bool check(const char* name, const char* message, int64_t curcnt,
                       int64_t allcnt) = 0;
  };

  // Runs while the database is synchronized (synchronize, copy) or occupied (occupy), with the
  // database's path, record count and size as the engine sees them then.
  class FileProcessor {
   public:
    virtual ~FileProcessor() = default;
    virtual bool process(const std::string& path, int64_t count, int64_t size) = 0;
  };

  // The engines' cursor base: builds the conveniences on accept.
  class Cursor : public DB::Cursor {
   public:
    ~Cursor() override = default;
    // Replaces the value; true when the visit happened.
    bool set_value(const char* vbuf, size_t vsiz, bool step = false) override;
    bool set_value_str(const std::string& value, bool step = false) override;
    // Removes the record; the cursor stands where the engine puts it (the next record).
    bool remove() override;
    // A new array (delete[]) with the key; null and size 0 on failure.
    char* get_key(size_t* sp, bool step = false) override;
    bool get_key(std::string* key, bool step = false) override;
    char* get_value(size_t* sp, bool step = false) override;
    bool get_value(std::string* value, bool step = false) override;
    // One new array (delete[]): the key, a zero byte, the value, a zero byte; *vbp points at the
    // value inside it. On failure null, sizes 0 and a null *vbp.
    char* get(size_t* ksp, const char** vbp, size_t* vsp, bool step = false) override;
    bool get(std::string* key, std::string* value, bool step = false) override;
    // Like get, then removes the record.
    char* seize(size_t* ksp, const char** vbp, size_t* vsp);
    BasicDB* db() override = 0;
  };

  // Open-mode bits. Engines count themselves open exactly while the recorded mode is not zero,
  // so a read-only open passes MODE_READER (a bit no engine tests) rather than 0; an open with
  // a mode of 0 fails with EC_INVALID_OPERATION "invalid mode" and changes nothing.
  enum OpenMode {
    MODE_READER = 1 << 0,             // read-only open; tested by no engine
    MODE_WRITER = 1 << 1,             // without it every writing visit: "permission denied"
    MODE_CREATE = 1 << 2,             // create when missing (with MODE_WRITER)
    MODE_TRUNCATE = 1 << 3,           // start empty (with MODE_WRITER)
    MODE_AUTO_TRANSACTION = 1 << 4,   // every update its own transaction (with MODE_WRITER)
    MODE_AUTO_SYNC = 1 << 5,          // synchronize after every update (with MODE_WRITER)
    MODE_NO_LOCK = 1 << 6,            // take no file lock
    MODE_TRY_LOCK = 1 << 7,           // fail at once instead of waiting for the file lock
    MODE_NO_REPAIR = 1 << 8,          // do not repair an uncleanly closed file
  };

  // Database type codes, one byte; frozen (stored in files).
  enum Type {
    DBTYPE_NONE = 0x00,              // no database (a closed PolyDB)
    DBTYPE_PROTO_UNORDERED = 0x10,   // ProtoUnorderedDB
    DBTYPE_PROTO_ORDERED = 0x11,     // ProtoOrderedDB
    DBTYPE_STASH = 0x18,             // StashDB
    DBTYPE_CACHE = 0x20,             // CacheDB
    DBTYPE_CACHE_TREE = 0x21,        // PlantDB over CacheDB
    DBTYPE_HASH = 0x30,              // HashDB
    DBTYPE_HASH_TREE = 0x31,         // PlantDB over HashDB
    DBTYPE_DIR = 0x40,               // DirDB
    DBTYPE_DIR_TREE = 0x41,          // PlantDB over DirDB
    DBTYPE_TEXT = 0x50,              // TextDB
  };

  ~BasicDB() override = default;

  // A new cursor of the engine's own class, owned by the caller (delete).
  Cursor* cursor() override = 0;

  // Record operations on accept. Own failures are set with the unit "zbdb" and the operation's
  // name; a failing accept leaves the engine's error.
  // set: stores the value whatever was there.
  bool set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) override;
  bool set(const std::string& key, const std::string& value) override;
  // add: stores only when absent; else EC_RECORD_DUPLICATION "record duplication".
  bool add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) override;
  bool add(const std::string& key, const std::string& value) override;
  // replace: stores only when present; else EC_NO_RECORD "no record".
  bool replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) override;
  bool replace(const std::string& key, const std::string& value) override;
  // append: the old value followed by the given one (or the given one alone).
  bool append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) override;
  bool append(const std::string& key, const std::string& value) override;
  // increment: adds num to an 8-byte big-endian integer record; a missing record starts at
  // orig (INT64MIN: it must exist; INT64MAX: num is stored as is); num 0 with orig INT64MIN is a
  // pure read. Returns the new number, INT64MIN on failure (EC_LOGICAL_INCONSISTENCY
  // "logical inconsistency" for a record that is not 8 bytes, a missing required record, or a
  // result of exactly INT64MIN, which is still written).
  int64_t increment(const char* kbuf, size_t ksiz, int64_t num, int64_t orig) override;
  int64_t increment(const std::string& key, int64_t num, int64_t orig = 0) override;
  // increment_double: adds num to a 16-byte decimal record (integral part, then units of
  // 10^-15, both signed 64-bit big-endian). Returns the new number, NaN on failure
  // (EC_LOGICAL_INCONSISTENCY "logical inconsistency").
  double increment_double(const char* kbuf, size_t ksiz, double num, double orig) override;
  double increment_double(const std::string& key, double num, double orig = 0) override;
  // cas: swaps when the record holds the old value. A null ovbuf requires absence, a null nvbuf
  // asks for removal. A mismatch: EC_LOGICAL_INCONSISTENCY "status conflict".
  bool cas(const char* kbuf, size_t ksiz, const char* ovbuf, size_t ovsiz, const char* nvbuf,
           size_t nvsiz) override;
  bool cas(const std::string& key, const std::string& oval, const std::string& nval) override;
  // remove: EC_NO_RECORD "no record" when absent.
  bool remove(const char* kbuf, size_t ksiz) override;
  bool remove(const std::string& key) override;
  // get: a new array (delete[]) with the value, its size through sp; null and size 0 on
  // failure (EC_NO_RECORD "no record" when absent).
  char* get(const char* kbuf, size_t ksiz, size_t* sp) override;
  // get: assigns the value to *value; false leaves it untouched.
  bool get(const std::string& key, std::string* value) override;
  // get: copies the first min(size, max) bytes into vbuf (no terminator) and returns the full
  // size; -1 on failure, also for a value of 2^31 bytes or more (EC_INVALID_OPERATION
  // "too long value", nothing copied).
  int32_t get(const char* kbuf, size_t ksiz, char* vbuf, size_t max) override;
  // check: the value size; -1 on failure, as for get into a buffer.
  int32_t check(const char* kbuf, size_t ksiz) override;
  int32_t check(const std::string& key) override;

  // The calling thread's last error on this database (EC_SUCCESS "no error" when it never
  // failed); no success resets it.
  virtual Error error() const = 0;
  // Records an error in the calling thread's record, then reports "%d: %s: %s" (code, code
  // name, message) at LOGKIND_ERROR for codes 5 and 9, else at LOGKIND_INFO.
  virtual void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                         const char* message) = 0;
  // Opens the database with a set of OpenMode bits. Reports "opening the database (path=%s)"
  // at LOGKIND_DEBUG before recording the path and fires TRIGGER_OPEN "open". The file engines
  // take a lock on the whole file, exclusive for a writer and shared for a reader, and wait for
  // it while another process (or another database object) holds it in a conflicting mode: a
  // writer makes every other open wait, readers make writers wait. With MODE_TRY_LOCK open
  // fails at once instead (EC_SYSTEM_ERROR "fcntl failed"); MODE_NO_LOCK takes no lock. The
  // in-memory engines take none. False on failure: EC_INVALID_OPERATION "already opened" on an
  // open database, "invalid mode" for a mode of 0, and the engine's own errors.
  virtual bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) = 0;
  // Reports "closing the database (path=%s)" at LOGKIND_DEBUG and fires TRIGGER_CLOSE "close".
  // False on failure ("not opened" on a closed database; for the file engines a failed write
  // of their state, after which the database counts as closed all the same).
  virtual bool close() = 0;
  // visit_before, one visit per key, visit_after, with no other thread's operation between.
  virtual bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                           bool writable = true) = 0;
  // visit_before, visit_full for every record in the engine's order, visit_after; progress as
  // "iterate". Fires TRIGGER_ITERATE "iterate".
  virtual bool iterate(Visitor* visitor, bool writable = true,
                       ProgressChecker* checker = nullptr) = 0;
  // visit_full for every record from thnum worker threads at once, read-only (results are
  // ignored); visitor and checker must be thread-safe. A worker's error reaches the caller's
  // error record.
  virtual bool scan_parallel(Visitor* visitor, size_t thnum,
                             ProgressChecker* checker = nullptr) = 0;
  // Makes the contents durable (a device sync when hard), then runs proc (may be null) with the
  // database still locked; a refusing proc: EC_LOGICAL_INCONSISTENCY "postprocessing failed".
  virtual bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                           ProgressChecker* checker = nullptr) = 0;
  // Runs proc while holding the method lock (as writer when writable); a refusing proc:
  // EC_LOGICAL_INCONSISTENCY "processing failed".
  virtual bool occupy(bool writable = true, FileProcessor* proc = nullptr) = 0;
  // Starts a transaction of the database object, waiting while another one runs (8192
  // processor yields, then 21 ms pauses).
  virtual bool begin_transaction(bool hard = false) = 0;
  // Starts a transaction or fails at once with EC_LOGICAL_INCONSISTENCY "competition avoided".
  virtual bool begin_transaction_try(bool hard = false) = 0;
  // Commits (true) or aborts (false); without a transaction EC_INVALID_OPERATION
  // "not in transaction".
  virtual bool end_transaction(bool commit = true) = 0;
  // The size of the database in bytes, -1 on failure.
  virtual int64_t size() = 0;
  // The path given to open; empty on failure.
  virtual std::string path() = 0;
  // Adds the engine's entries to *strmap, keeping the others: "type", "realtype" ("%u"),
  // "path", usually "count" and "size" ("%lld"), and "opaque" only when *strmap holds it.
  virtual bool status(std::map<std::string, std::string>* strmap) = 0;
  // Passes one message to the logger unchanged, whatever its mask; nothing without a logger.
  virtual void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                   const char* message) = 0;
  // Sets the logger (not owned) and the mask of Logger::Kind bits it receives. True; false
  // with EC_INVALID_OPERATION "already opened" on an open database, which keeps its logger. The
  // engines' own tune_* calls answer the same way.
  virtual bool tune_logger(Logger* logger,
                           uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) = 0;
  // Sets the meta trigger (not owned). True; false with EC_INVALID_OPERATION "already opened"
  // on an open database.
  virtual bool tune_meta_trigger(MetaTrigger* trigger) = 0;

  // seize: like get, then removes the record.
  char* seize(const char* kbuf, size_t ksiz, size_t* sp);
  // set_bulk: atomic: one accept_bulk over the keys in ascending order; else set after set,
  // stopping at the first failure. The number of records, -1 on failure.
  int64_t set_bulk(const std::map<std::string, std::string>& recs, bool atomic = true);
  // remove_bulk: atomic: one accept_bulk; else remove after remove, skipping absent keys. The
  // number of records removed, -1 on failure.
  int64_t remove_bulk(const std::vector<std::string>& keys, bool atomic = true);
  // get_bulk: stores the found records into *recs (its other entries stay). The number of
  // entries in *recs afterwards, -1 on failure.
  int64_t get_bulk(const std::vector<std::string>& keys, std::map<std::string, std::string>* recs,
                   bool atomic = true);

  // Writes every record to a stream in the snapshot format (iterate, read-only). Errors:
  // EC_INVALID_OPERATION "invalid stream", EC_SYSTEM_ERROR "stream output error".
  bool dump_snapshot(std::ostream* dest, ProgressChecker* checker = nullptr);
  // The same into a file, truncated first; EC_NO_REPOSITORY "open failed",
  // EC_SYSTEM_ERROR "close failed".
  bool dump_snapshot(const std::string& dest, ProgressChecker* checker = nullptr);
  // Stores the records of a snapshot stream with set, without clearing first; records stored
  // before a failure stay. Errors: "invalid stream", EC_SYSTEM_ERROR "stream input error",
  // EC_INVALID_OPERATION "invalid magic data of input stream", "checker failed".
  bool load_snapshot(std::istream* src, ProgressChecker* checker = nullptr);
  // The same from a file; "open failed", "close failed".
  bool load_snapshot(const std::string& src, ProgressChecker* checker = nullptr);
  // Copies the database's file (or the files of its directory) to dest while the database is
  // synchronized; a failure ends as EC_LOGICAL_INCONSISTENCY "postprocessing failed". A dest
  // that is the database's own file or directory (the same path, or the same device and inode)
  // fails with EC_INVALID_OPERATION before anything is opened.
  bool copy(const std::string& dest, ProgressChecker* checker = nullptr);

 protected:
  // Helpers for the engines' own report and set_error.
  // Hands one report line to logger when it is set and kind is in kinds: the path ("-" when
  // empty), ": ", then the message formatted from format and ap.
  static void report_valist(Logger* logger, uint32_t kinds, const std::string& path,
                            const char* file, int32_t line, const char* func, Logger::Kind kind,
                            const char* format, va_list ap);
  // The kind of an error report: LOGKIND_ERROR for codes 5 and 9, else LOGKIND_INFO.
  static Logger::Kind error_kind(Error::Code code);
};

}  // namespace zembra

#endif  // ZEMBRA_ZBDB_H
