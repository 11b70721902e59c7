// zbdbext.h: IndexDB, the index database: it collects the values written to keys in an
// in-memory cache, flushes the cache in key order into an embedded polymorphic database or into
// temporary B+ tree databases, merges those back at synchronize and close, and reads a key by
// joining the parts found in all of them.
#ifndef ZEMBRA_ZBDBEXT_H
#define ZEMBRA_ZBDBEXT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zbcompare.h"
#include "zbdb.h"
#include "zbmap.h"
#include "zbpolydb.h"
#include "zbthread.h"

namespace zembra {

// The index database. open takes a PolyDB name; besides the embedded database's own parameters
// it reads:
//   idxclim/idxcachelimit    cache limit in bytes; 0 or less gives 256 MiB
//   idxcbnum/idxcachebuckets buckets of the cache map; 0 or less gives 1048583
//   idxdbnum                 temporary databases, at most 256 (a negative value gives 256);
//                            unset or 0: every flush appends straight to the embedded database
//   idxtmppath               an existing directory for the temporaries' files; unset or empty:
//                            the temporaries live in memory
//
// Data moves cache -> (flush, when the bytes written since the last flush exceed the limit)
// -> embedded database or the next temporary in turn -> (merge at synchronize and close) ->
// embedded database, always appended. A read joins the parts in this order: embedded database,
// cache, temporaries by index; that is not necessarily the order in which they were written.
//
// Errors: those of the embedded database (reveal_inner_db()->error()); every failure returns
// false, -1 or null. Reports go to the embedded database's log at LOGKIND_INFO.
//
// Locks: the index database's lock is outermost. Writes, open, close, clear and synchronize
// take it as writer, get, count and size as reader; the embedded database and the temporaries
// take their own locks inside it.
//
// Temporary files are named idx-PPPP-TTTT-MMMMMMMM-CCCCCCCC-NNN.zbt inside the directory, from
// the process id, the thread's hash, the time in milliseconds (each in hexadecimal, their low
// 16, 16 and 32 bits), a process-wide counter and the temporary's number from 1. Each is
// created exclusively, so two index databases never share a file; all are removed at close.
class IndexDB {
 public:
  // The most temporary databases.
  static const size_t TMPDBMAX = 256;

  // A closed index database.
  IndexDB();
  // Closes an open index database (a failure is not reported).
  virtual ~IndexDB();
  IndexDB(const IndexDB&) = delete;
  IndexDB& operator=(const IndexDB&) = delete;

  // Opens the embedded database with the name and mode; with MODE_WRITER also the cache and the
  // temporaries. Errors: EC_INVALID_OPERATION "already opened", EC_NO_REPOSITORY "no such
  // directory" (idxtmppath is no directory), a temporary's or the embedded database's own.
  // After a failure the index database is closed.
  bool open(const std::string& path,
            uint32_t mode = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE);
  // Flushes the cache, merges and removes the temporaries and closes the embedded database.
  // The index database is closed afterwards even when a step failed; then false, with the
  // last failure in the embedded database's error record.
  bool close();

  // Writes; each fails with EC_INVALID_OPERATION "not opened" when closed and "permission
  // denied" when opened without MODE_WRITER. A write that fills the cache past its limit
  // flushes it; the records a flush could not store stay in the cache for the next one.
  // set: the value replaces every older part of the key; false when an older part could not
  // be removed or the flush failed (the value is kept in the cache either way).
  bool set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // add: only when no part of the key exists (else EC_RECORD_DUPLICATION); true once the value
  // is in the cache, whatever the flush then does.
  bool add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // replace: only when a part exists (else EC_NO_RECORD), then as set.
  bool replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // append: adds one more part; true once the value is in the cache.
  bool append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
  // Removes every part of the key; true also when there was none.
  bool remove(const char* kbuf, size_t ksiz);
  // A new array (delete[]) with the parts joined and a zero byte, the size without it in *sp;
  // null and size 0 when no part exists (EC_NO_RECORD) or a part could not be read (its error).
  char* get(const char* kbuf, size_t ksiz, size_t* sp);
  // Flushes the cache, merges the temporaries and synchronizes the embedded database with proc
  // (may be null). A failed merge keeps the records it did not store in the temporaries.
  bool synchronize(bool hard = false, BasicDB::FileProcessor* proc = nullptr);
  // Empties the cache, the embedded database and every temporary.
  bool clear();
  // Estimates: the embedded database's count (-1 on failure), raised to the cache's count when
  // that is larger; its size plus the bytes written to the cache since the last flush. The
  // temporaries are not counted.
  int64_t count();
  int64_t size();

  // The embedded database, owned by the index database, also while closed. Its path, status
  // and error are those of the index database; calls on it bypass the index database's lock.
  PolyDB* reveal_inner_db();

 private:
  // The cache's records in key order into the next temporary, or the embedded database.
  bool flush_cache();
  // The temporaries into the embedded database in one ordered pass, appending.
  bool merge_tmpdbs();
  // Removes the key from the embedded database and every temporary.
  bool clean_dbs(const char* kbuf, size_t ksiz);
  // 1 when some part of the key exists, 0 when none, -1 when a part could not be read.
  int32_t check_impl(const char* kbuf, size_t ksiz);
  int64_t count_impl();
  // Stores a temporary's error in the embedded database's record.
  void copy_error(BasicDB* db, int32_t line, const char* func);
  // False with "not opened" or "permission denied" unless open for writing.
  bool check_writable(int32_t line, const char* func);
  // Stores the value in the cache and flushes when over the limit.
  bool store_cache(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz, bool append);
  // Makes and opens the temporaries; false with the error set.
  bool open_tmpdbs();
  // Closes and deletes the temporaries, removing their files.
  bool close_tmpdbs();
  void report(const char* file, int32_t line, const char* func, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  RWLock mlock_;                                // the method lock; guards everything below
  PolyDB db_;                                   // the embedded database and the error record
  uint32_t omode_;                              // the open mode; 0 while closed
  Comparator* rcomp_;                           // order of the temporaries, not owned
  std::string tmppath_;                         // directory of the temporaries; empty: memory
  std::vector<std::unique_ptr<BasicDB>> tmpdbs_;  // the temporaries; empty without them
  size_t tmpdbnum_;                             // the temporaries asked for
  size_t tmpdbsel_;                             // the temporary of the next flush
  std::unique_ptr<TinyHashMap> cache_;          // the write cache; only with MODE_WRITER
  int64_t csiz_;                                // bytes written to the cache since the flush
  int64_t clim_;                                // flush when csiz_ exceeds it
  size_t cbnum_;                                // buckets of the cache map
};

}  // namespace zembra

#endif  // ZEMBRA_ZBDBEXT_H
