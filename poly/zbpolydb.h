// zbpolydb.h: PolyDB, the polymorphic database: one object that opens any of the ten engines by
// a name with tuning parameters, forwards every operation to it, reports to streams, and adds
// merging of several databases and key searches by prefix, regular expression and similarity.
#ifndef ZEMBRA_ZBPOLYDB_H
#define ZEMBRA_ZBPOLYDB_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "zbcompare.h"
#include "zbcompress.h"
#include "zbdb.h"
#include "zbthread.h"

namespace zembra {

// The polymorphic database. open takes a name: a path, then parameters each introduced by '#'
// and written as name=value. The engine is chosen by the path's base name ("-" ProtoUnorderedDB,
// "+" ProtoOrderedDB, ":" StashDB, "*" CacheDB, "%" the B+ tree over CacheDB), else by its file
// suffix ("zbh" HashDB, "zbt" the tree over HashDB, "zbd" DirDB, "zbf" the tree over DirDB,
// "zbx" TextDB and their aliases), else by the parameter "type"; the whole path goes to the
// engine's open.
//
// Parameters (aliases after the slash; unknown names are ignored, numbers take unit suffixes
// and a value that is no number reads as 0):
//   type                                  engine word, overrides the path
//   log/logger, logkinds/logkind,         stream logger: "-" standard output, "+" standard
//   logpx/lpx                             error, else a file appended to; kind mask; prefix
//   mtrg/metatrigger/meta_trigger,        stream meta trigger and its prefix
//   mtrgpx/mtpx
//   bnum/buckets, capcnt/capcount/cap_count, capsiz/capsize/cap_size, apow/alignment,
//   fpow/fbp, opts/options (letters s, l, c), msiz/map, dfunit/defrag, psiz/page,
//   pccap/cache                           tuning of the engines that take them
//   zcomp/compressor                      "zlib", "def", "gz", "lzo", "lzocrc", "lzma",
//                                         "lzmacrc", "lzmasha", "arc", "arcz" and aliases
//   zkey/pass/password                    the key of the "arc" compressors
//   rcomp/comparator                      "lex", "dec", "lexdesc", "decdesc" and long forms
//
// Locks: none of its own; every forwarded call takes the engine's locks. open, close and
// destruction must not run while other threads use the object, and tuning only before open.
//
// Errors: while an engine is open, every error goes to the engine's per-thread record; while
// closed, to one record of the PolyDB shared by all threads (guarded by its own lock) and to no
// logger. Operations on a closed database fail with EC_INVALID_OPERATION "not opened".
class PolyDB : public BasicDB {
 public:
  // A cursor of a PolyDB: forwards to a cursor of the engine. It is usable only during the open
  // period of the database in which it was made; made while closed, or used after that period
  // ended (also once the database is open again), every operation fails with
  // EC_INVALID_OPERATION "not opened" set on the database. It may always be deleted, also after
  // the database is gone.
  class Cursor : public BasicDB::Cursor {
    friend class PolyDB;

   public:
    explicit Cursor(PolyDB* db);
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
    PolyDB* db() override;

   private:
    // True when the cursor belongs to the database's current open period; else sets
    // "not opened" on the database.
    bool usable(int32_t line, const char* func);

    PolyDB* db_;                 // not owned
    BasicDB::Cursor* cur_;       // the engine's cursor, owned; null when made while closed
    uint64_t ocnt_;              // the open period it was made in
  };

  // Writes each log report as one line to a stream (not owned), flushed at once:
  //   [prefix ": "] "[" kind "]: " file ": " line ": " func ": " message "\n"
  // kind is "DEBUG", "INFO", "WARN", "ERROR", or "MISC" for any other value. Lines of loggers
  // and triggers sharing a stream never interleave. It applies no kind mask of its own.
  class StreamLogger : public Logger {
   public:
    StreamLogger(std::ostream* strm, const std::string& prefix);
    void log(const char* file, int32_t line, const char* func, Kind kind,
             const char* message) override;

   private:
    std::ostream* strm_;
    std::string prefix_;
  };

  // Writes each meta operation as one line to a stream (not owned), flushed at once:
  //   [prefix ": "] "[" kind "]: " message "\n"
  // kind is "OPEN", "CLOSE", "CLEAR", "ITERATE", "SYNCHRONIZE", "OCCUPY", "BEGINTRAN",
  // "COMMITTRAN", "ABORTTRAN", "MISC", or "unknown" for any other value.
  class StreamMetaTrigger : public MetaTrigger {
   public:
    StreamMetaTrigger(std::ostream* strm, const std::string& prefix);
    void trigger(Kind kind, const char* message) override;

   private:
    std::ostream* strm_;
    std::string prefix_;
  };

  // How merge stores a record: set, add (present keys skipped), replace (absent keys skipped),
  // append.
  enum MergeMode { MERGE_SET = 0, MERGE_ADD = 1, MERGE_REPLACE = 2, MERGE_APPEND = 3 };

  // A closed database: type 0, no engine, error EC_SUCCESS "no error".
  PolyDB();
  // Closes an open database (a close failure is not reported) and deletes what open made.
  ~PolyDB() override;
  PolyDB(const PolyDB&) = delete;
  PolyDB& operator=(const PolyDB&) = delete;

  // Forwarded to the engine; while closed they fail with "not opened": false, -1 for count and
  // size, an empty path, status leaving the map as it was.
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  bool clear() override;
  int64_t count() override;
  // A new cursor (delete it); never fails.
  Cursor* cursor() override;
  // While open the engine's error for the calling thread, else the database's own record.
  Error error() const override;
  // While open passed to the engine (which reports it to its logger); while closed stored in
  // the own record only.
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  // Opens the engine a name chooses (above) with mode. Fails with EC_INVALID_OPERATION
  // "already opened" when open and "unknown database type" when no engine is chosen; a failed
  // engine open leaves its code and message in the own record.
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  // Closes and deletes the engine and what open made (compressor, trigger, logger and their
  // files). The database is closed afterwards even when the engine's close fails; then false,
  // with the engine's error in the own record.
  bool close() override;
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  bool end_transaction(bool commit = true) override;
  int64_t size() override;
  std::string path() override;
  // Exactly what the engine reports.
  bool status(std::map<std::string, std::string>* strmap) override;
  // To the logger given by tune_logger when there is one (whatever its mask), else to the
  // engine's log while open, else dropped.
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  // Only while closed: the logger (not owned) and mask the next open hands to the engine unless
  // the name asks for a stream logger.
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  // Only while closed: the trigger (not owned) the next open hands to the engine unless the
  // name asks for a stream trigger.
  bool tune_meta_trigger(MetaTrigger* trigger) override;

  // The engine itself, for callers that need its own operations; null with "not opened" while
  // closed. Owned by the PolyDB and valid until close.
  BasicDB* reveal_inner_db();

  // Stores the records of the sources (srcnum of them, read through their own cursors) in key
  // order by mode: the order of a B+ tree engine's comparator when one is open here, else the
  // lexical order. Records with equal keys are all stored. Progress as "merge". False on a
  // closed database ("not opened"), a mode outside MergeMode (EC_INVALID_OPERATION
  // "invalid mode"), a failing store (its error; MERGE_ADD skips present keys, MERGE_REPLACE
  // absent ones) or a refusing checker.
  bool merge(BasicDB** srcary, size_t srcnum, MergeMode mode = MERGE_SET,
             ProgressChecker* checker = nullptr);
  // Fills *strvec with at most max keys (negative: no limit) beginning with prefix: in key order
  // when the engine keeps the lexical order, else in visiting order. Progress as
  // "match_prefix". The number of keys, -1 on failure (a failing cursor, a refusing checker),
  // *strvec then keeping what was found before.
  int64_t match_prefix(const std::string& prefix, std::vector<std::string>* strvec,
                       int64_t max = -1, ProgressChecker* checker = nullptr);
  // The same for the keys in which a POSIX extended regular expression matches, in visiting
  // order; progress as "match_regex". A pattern that does not compile: -1 with
  // EC_LOGICAL_INCONSISTENCY "compilation failed", *strvec untouched.
  int64_t match_regex(const std::string& regex, std::vector<std::string>* strvec,
                      int64_t max = -1, ProgressChecker* checker = nullptr);
  // The same for the at most max keys within the edit distance range of origin, counted in
  // bytes, or in code points when utf is set (origin then ends at its first zero byte): the
  // nearest first, equal distances in key order. Progress as "match_similar".
  int64_t match_similar(const std::string& origin, size_t range, bool utf,
                        std::vector<std::string>* strvec, int64_t max = -1,
                        ProgressChecker* checker = nullptr);

 private:
  struct MergeLine;
  struct SimilarKey;
  // Deletes the owned compressor, trigger, logger and their files.
  void free_owned();
  // The comparator of the open engine's order: a B+ tree's record comparator, else null.
  Comparator* tree_comparator();
  // False with EC_INVALID_OPERATION "not opened" while closed, set at the caller's line.
  bool check_open(int32_t line, const char* func);
  void set_own_error(Error::Code code, const char* message);

  uint32_t type_;                    // code of the open engine; 0 while closed
  BasicDB* db_;                      // the engine, owned; null while closed
  mutable SpinLock errlock_;         // guards error_
  Error error_;                      // the record used while closed, one for all threads
  std::ostream* logstrm_;            // owned file behind stdlogger_; null for standard streams
  StreamLogger* stdlogger_;          // owned, from "log"
  Logger* logger_;                   // from tune_logger, not owned
  uint32_t logkinds_;
  std::ostream* mtrgstrm_;           // owned file behind stdmtrigger_
  StreamMetaTrigger* stdmtrigger_;   // owned, from "mtrg"
  MetaTrigger* mtrigger_;            // from tune_meta_trigger, not owned
  Compressor* zcomp_;                // owned, from "zcomp"
  uint64_t ocnt_;                    // successful opens so far: the open period of cursors
};

}  // namespace zembra

#endif  // ZEMBRA_ZBPOLYDB_H
