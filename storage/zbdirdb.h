// zbdirdb.h: DirDB, the directory database: one file per record inside a directory, named from
// the key's hash, with transactions kept in a sibling directory and a recount after an unclean end.
#ifndef ZEMBRA_ZBDIRDB_H
#define ZEMBRA_ZBDIRDB_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zbcompress.h"
#include "zbdb.h"
#include "zbfile.h"
#include "zbthread.h"

namespace zembra {

// The directory P given to open holds:
//   "__ZBDIR__"  marker file: its whole-file lock is the database lock; after a clean close it
//                holds the magic data (count and total size), while a writer has it open it is
//                empty, so that an unclean end is recounted at the next open
//   "__meta__"   versions, module checksum, type and option bits
//   "__opq__"    the 16-byte opaque area
//   name         one file per record, name = hashpath(key) (never begins with '_')
//   "_x" name    temporary file of a write under auto-transaction, renamed over the record
// Beside it, P.wal holds the prior state of every record a running transaction changed, and
// P.tmp is the name under which a commit disposes of P.wal. An entry of P whose name begins
// with '_' is never a record.
class DirDB : public BasicDB {
 public:
  class Cursor;

  // Option bits of tune_options; only OPT_COMPRESS changes this engine, the whole byte is stored.
  enum Option {
    OPT_SMALL = 1 << 0,
    OPT_LINEAR = 1 << 1,
    OPT_COMPRESS = 1 << 2,  // record files hold the compressor's output
  };
  // Record-lock slots; a key's slot is its hashpath value & (RLOCKSLOT - 1).
  static const int32_t RLOCKSLOT = 2048;

  DirDB();
  // Closes an open database, then detaches the cursors still registered.
  ~DirDB() override;
  DirDB(const DirDB&) = delete;
  DirDB& operator=(const DirDB&) = delete;

  // Visits the record of a key under its slot (exclusive when writable). A result returned by
  // a read-only visit (writable false) is not applied. Errors: 2 "not opened", 4 "permission
  // denied", 8 "collision of the hash values" (the file holds another key), 9 on file failures.
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  // Removes every record file; inside a transaction they are saved into P.wal first.
  bool clear() override;
  // The record count, -1 when closed.
  int64_t count() override;
  // A new DirDB::Cursor (delete it); usable once the database is open.
  BasicDB::Cursor* cursor() override;
  Error error() const override;
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  // Opens (or with MODE_CREATE makes) the directory. Errors: 2 "already opened", 2 "invalid
  // mode" (mode 0), 3 "open failed (file not found)", 4 "invalid path (not directory)",
  // 5 "invalid magic data" (no marker file), 5 "invalid meta data file", 2 "invalid module
  // checksum", 9 on file failures. Rolls back a leftover P.wal and recounts after an unclean end.
  // Waits for the lock of the marker file while another process or database object holds it in
  // a conflicting mode (a writer excludes everyone, readers exclude writers); with
  // MODE_TRY_LOCK fails at once with 9.
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  // Aborts a running transaction, writes the magic data and the opaque file (writer) and
  // releases the marker. The database is closed afterwards even when a step failed.
  bool close() override;
  // Visits the keys in the given order under their slots, taken once each in ascending order.
  // The first failing key stops the rest; visit_after runs in every case.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  // Visits every record in directory order under the exclusive method lock. A record file that
  // does not decode is 5 "missing record" and the walk goes on.
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  // Reads every record with thnum workers (1 to 127) sharing one directory stream, all record
  // slots held shared so that no record changes meanwhile. Results are ignored.
  bool scan_parallel(Visitor* visitor, size_t thnum,
                     ProgressChecker* checker = nullptr) override;
  // A writer writes the magic data, syncs the file systems when hard, runs proc while the marker
  // holds valid magic data, then empties the marker again.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  // Runs proc under the method lock; works on a closed database too.
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  bool end_transaction(bool commit = true) override;
  // Total size of the record files + 32 per record, -1 when closed.
  int64_t size() override;
  std::string path() override;
  bool status(std::map<std::string, std::string>* strmap) override;
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  bool tune_meta_trigger(MetaTrigger* trigger) override;

  // Tuning, only while closed: each call returns true, or false with 2 "already opened" on an
  // open database. The options and the type shape a new directory only: an existing one brings
  // its own from "__meta__".
  // The option bits stored in a new "__meta__"; only OPT_COMPRESS changes this engine.
  bool tune_options(int8_t opts);
  // The compressor used with OPT_COMPRESS (not owned); ZLIBRAWCOMP by default.
  bool tune_compressor(Compressor* comp);
  // The type code stored in a new "__meta__" and reported by type().
  bool tune_type(int8_t type);
  // The type of the open database; 0 and 2 "not opened" when closed.
  uint8_t type();
  // Whether the last open recounted the directory; false and 2 "not opened" when closed.
  bool reorganized();
  // Whether the last open rolled back a leftover transaction; false and 2 "not opened" when closed.
  bool recovered();

  // A report line when a logger is set and kind is in its mask: P (or "-"), ": ", the message.
  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...);
  void report_valist(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* format, va_list ap);
  // Reports "name=hex" with the bytes in lower-case hexadecimal.
  void report_binary(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* name, const char* buf, size_t size);

 private:
  friend class Cursor;

  // One decoded record file; rbuf is owned by the reader and released with delete[].
  struct Record {
    char* rbuf = nullptr;     // the decoded (decompressed) bytes
    int64_t rsiz = 0;         // size of the file on disk
    const char* kbuf = nullptr;
    size_t ksiz = 0;
    const char* vbuf = nullptr;
    size_t vsiz = 0;
  };
  // Outcome of reading a record file.
  enum ReadResult { RR_MISSING, RR_BROKEN, RR_FOUND };

  static const char* const MARKERNAME;
  static const char* const METANAME;
  static const char* const OPAQUENAME;
  static const size_t OPAQUESIZ = 16;
  static const size_t NAMEBUFSIZ = 32;  // hashpath writes at most 20 characters and a zero byte

  bool open_impl(const std::string& path, uint32_t mode);
  uint8_t calc_checksum();
  bool load_meta(const std::string& mpath);
  bool dump_meta(const std::string& mpath);
  bool load_magic();
  bool dump_magic();
  // Recounts the record files of dpath into the counters (after an unclean end).
  bool calc_magic(const std::string& dpath, const std::string& cpath, uint32_t mode);
  void load_opaque(const std::string& opath);
  bool dump_opaque();
  // Puts a leftover P.wal back into P.
  void rollback_wal(const std::string& dpath, const std::string& cpath,
                    const std::string& wpath);
  // Removes the record files of a directory (names beginning with '_' stay).
  bool remove_files(const std::string& dpath);
  // Removes a leftover sibling directory with its entries, ignoring failures.
  void remove_sibling(const std::string& dpath);

  // Reads and decodes P/name. RR_BROKEN has recorded its error; rec->rsiz is set for both
  // RR_BROKEN and RR_FOUND.
  ReadResult read_record(const std::string& name, Record* rec);
  // Encodes and writes P/name; *wsp receives the size written.
  bool write_record(const std::string& name, const char* kbuf, size_t ksiz, const char* vbuf,
                    size_t vsiz, int64_t* wsp);
  // Visits the record of a key, steps 3 to 7 of a single-record access. The caller holds the
  // method lock and the key's slot.
  bool accept_impl(const char* kbuf, size_t ksiz, const char* name, Visitor* visitor,
                   bool apply);
  // Visits a decoded record and applies the result when apply is true; *changed (when given)
  // is set when a change was attempted.
  bool visit_found(const std::string& name, const Record& rec, Visitor* visitor, bool apply,
                   bool* changed = nullptr);
  // The changes of a record file, each with the first touch of a running transaction.
  bool remove_record(const std::string& name, int64_t osiz);
  bool rewrite_record(const std::string& name, const char* kbuf, size_t ksiz, const char* vbuf,
                      size_t vsiz, int64_t osiz);
  bool create_record(const std::string& name, const char* kbuf, size_t ksiz, const char* vbuf,
                     size_t vsiz);
  bool wal_has(const std::string& name);

  bool begin_transaction_impl(bool hard);
  bool commit_transaction();
  bool abort_transaction();

  // Moves every cursor standing on name to the next record; false when a disable failed.
  bool escape_cursors(const std::string& name);
  // Leaves every cursor without a position; false when a stream failed to close.
  bool disable_cursors();

  std::string rpath(const std::string& name) const { return path_ + File::PATHCHR + name; }
  bool is_open() const { return omode_ != 0; }

  RWLock mlock_;                 // 5: method lock; guards the members below unless noted
  SlottedRWLock rlock_;          // 6: record slots, RLOCKSLOT of them
  TSD<Error> error_;             // per-thread error record
  Logger* logger_;
  uint32_t logkinds_;
  MetaTrigger* mtrigger_;
  uint32_t omode_;               // 0 while closed
  bool writer_;
  bool autotran_;
  bool autosync_;
  bool recov_;
  bool reorg_;
  File file_;                    // the marker file; holds the database lock
  std::vector<Cursor*> curs_;    // live cursors, not owned; changed under mlock_ as writer
  Mutex curmtx_;                 // 6a: serialises cursor escapes of writers under mlock_ as reader
  std::string path_;
  uint8_t libver_;
  uint8_t librev_;
  uint8_t fmtver_;
  uint8_t chksum_;
  uint8_t type_;
  std::atomic<uint8_t> flags_;   // FLAG_FATAL; set by set_error under any lock, hence atomic
  uint8_t opts_;
  AtomicInt64 count_;            // changed under mlock_ as reader, hence atomic
  AtomicInt64 size_;             // sum of the record files' sizes; atomic as count_
  char opaque_[OPAQUESIZ];
  Compressor* embcomp_;          // the tuned compressor
  Compressor* comp_;             // embcomp_ with OPT_COMPRESS, else null
  bool tran_;                    // a transaction runs
  bool trhard_;
  int64_t trcount_;              // count_ and size_ at begin_transaction
  int64_t trsize_;
  std::string walpath_;          // P.wal
  std::string tmppath_;          // P.tmp
};

// A forward-only cursor in directory order. Every operation takes the database's method lock
// exclusively. It survives the removal of its record (it moves on to the next one) and loses
// its position at clear, close and an aborted transaction. At the end of the records and on
// failure the operations answer as DB::Cursor says: step from the last record and every read
// past it fail with 7 "no record", and so does jump on an empty directory.
class DirDB::Cursor : public BasicDB::Cursor {
  friend class DirDB;

 public:
  explicit Cursor(DirDB* db);
  ~Cursor() override;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Visits the current record; with step, moves on unless the visit removed it (the removal
  // already moved the cursor). A record that no longer decodes is passed over.
  bool accept(Visitor* visitor, bool writable = true, bool step = false) override;
  bool jump() override;
  // A linear scan of the record files for the key; 7 "no record" when it is absent.
  bool jump(const char* kbuf, size_t ksiz) override;
  bool jump(const std::string& key) override;
  // Backward moves are not offered: 1 "not implemented".
  bool jump_back() override;
  bool jump_back(const char* kbuf, size_t ksiz) override;
  bool jump_back(const std::string& key) override;
  bool step() override;
  bool step_back() override;
  // The database, or null once the database was destroyed.
  DirDB* db() override;

 private:
  // Reads on to the next entry that is not '_'-prefixed; false at the end of the directory.
  bool read_next();
  bool disable();

  DirDB* db_;
  DirStream dir_;
  bool alive_;
  std::string name_;  // the entry the cursor stands on
};

}  // namespace zembra

#endif  // ZEMBRA_ZBDIRDB_H
