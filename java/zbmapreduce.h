// zbmapreduce.h: MapReduce, a map-reduce job over any database: a map phase over every record of
// a source, intermediate records sorted through temporary B+ trees, a reduce phase per key.
#ifndef ZEMBRA_ZBMAPREDUCE_H
#define ZEMBRA_ZBMAPREDUCE_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zbcompare.h"
#include "zbdb.h"
#include "zbmap.h"
#include "zbtaskqueue.h"
#include "zbthread.h"

namespace zembra {

// A map-reduce job. A subclass supplies map and reduce and may override the hooks; execute runs
// the job once:
//   1 the temporaries are opened: B+ trees in memory (empty temporary path) or files under a
//     directory, all ordered by the source's comparator (a B+ tree source's, else lexical);
//   2 the map phase visits every source record (preprocess first); map calls emit, which
//     gathers the intermediate records in an in-memory cache; a cache that reaches its limit,
//     and the last one, is flushed in key order into the next temporary in turn;
//   3 midprocess, then the reduce phase merges the temporaries by key and hands each distinct
//     key (grouped by bytes) with all its values to reduce; postprocess follows in any case;
//   4 the temporaries are cleared, closed, deleted, and their files removed.
// The source is never changed. With the cursor scan the source's lock is not held during the
// callbacks; otherwise the whole job after preprocess runs inside the source's iterate or
// scan_parallel, so callbacks must not call operations of the source that take its lock.
//
// Intermediate records: the cache holds per key the concatenation of its record values, each
// the value's length as a variable-length number and then its bytes; a flush appends that
// concatenation to the key's record in one temporary, so that every temporary record is again
// such a concatenation (a blob). ValueIterator reads the values back out of the blobs.
//
// Threads, each group 8 by default: with MR_PARALLEL_MAP the map workers of scan_parallel call
// map (and emit) at once; with MR_PARALLEL_FLUSH flush threads write full caches while the map
// goes on with an empty one; with MR_PARALLEL_REDUCE reduce runs on a TaskQueue of workers for
// different keys at once. All of them end within execute.
class MapReduce {
 public:
  class ValueIterator;

  // Option bits of execute; other bits are ignored.
  enum Option : uint32_t {
    MR_CURSOR_SCAN = 1 << 0,       // walk the source with a cursor (wins over MR_PARALLEL_MAP)
    MR_PARALLEL_MAP = 1 << 1,      // map through scan_parallel on the map threads
    MR_PARALLEL_REDUCE = 1 << 2,   // run reduce calls on a task queue of the reduce threads
    MR_PARALLEL_FLUSH = 1 << 3,    // flush full caches on flush threads
    MR_NO_COMPRESSION = 1 << 8,    // do not compress the temporaries
  };

  // A job with the default settings.
  MapReduce();
  virtual ~MapReduce();
  MapReduce(const MapReduce&) = delete;
  MapReduce& operator=(const MapReduce&) = delete;

  // Called once per source record, on a map worker with MR_PARALLEL_MAP. False fails the job
  // ("mapper failed") and stops the scan, except that the cursor scan maps every record first.
  virtual bool map(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) = 0;
  // Called once per distinct intermediate key, in the order of the source's comparator (in no
  // fixed order with MR_PARALLEL_REDUCE); values is valid during the call only. False fails the
  // job ("reducer failed") and no later key is reduced.
  virtual bool reduce(const char* kbuf, size_t ksiz, ValueIterator* values) = 0;
  // Before the map phase; may emit. Default: true. False fails the job.
  virtual bool preprocess();
  // Between the map and the reduce phase; may emit. Default: true. False fails the job.
  virtual bool midprocess();
  // After the reduce phase, also when an earlier step failed. Default: true. False fails the
  // job.
  virtual bool postprocess();
  // Receives the progress messages, by phase name ("prepare", "map", "reduce", "clean"), also
  // from flush threads. Default: ignores them and returns true. False fails the step that
  // logged.
  virtual bool log(const char* name, const char* message);

  // Runs the job over src (not owned; open) with the temporaries under the directory tmppath
  // (empty: in memory) and a set of Option bits. True when every step succeeded. On failure
  // the calling thread's error record of src says why:
  //   - the error of src's count, unless its code is EC_NOT_IMPLEMENTED (the job then runs
  //     with scale 0);
  //   - EC_NO_REPOSITORY "no such directory" when tmppath is not a directory;
  //   - a temporary's error when it fails to open, to be written, cleared or closed;
  //   - EC_LOGICAL_INCONSISTENCY "mapper failed" when map, a flush or the scan failed (with the
  //     cursor scan and iterate also for any later failure of the map visitor: midprocess,
  //     the reduce phase, postprocess), "reducer failed" when reduce returned false;
  //   - unchanged when only a hook or log returned false (parallel map).
  // Every temporary is gone when it returns; only files of a failed preparation stay. Failures
  // of thread creation pass through as exceptions of zbthread.h.
  bool execute(BasicDB* db, const std::string& tmppath = "", uint32_t opts = 0);

  // Hands one intermediate record to the running job; for map, preprocess and midprocess.
  // Safe from several map workers at once. True, or false when no job takes records.
  bool emit(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);

  // Formats a message (vstrprintf) and returns the result of log.
  bool logf(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Settings, only while no job runs. A value below 1 keeps the setting as it was.
  // The number of temporaries (default 8) and the cache: flushed when its counted size reaches
  // climit bytes (default 512 MiB), made with cbnum buckets (default 1048583).
  void tune_storage(int64_t dbnum, int64_t climit, int64_t cbnum);
  // Threads asked of scan_parallel, reduce workers and most flush threads at once (8 each).
  void tune_threads(int64_t mapthnum, int64_t redthnum, int64_t flsthnum);

 private:
  class MapVisitor;
  class MapChecker;
  class FlushThread;
  class ReduceTaskQueue;
  struct MergeLine;

  // The temporaries of one job; deletes those still held when it goes (an exception passing
  // through execute), removing their files.
  struct Temporaries;

  // Frees whatever of a job is left: joins flush threads, stops the reduce workers, deletes the
  // cache, the record mutexes and the temporaries (removing their files).
  void release_job();
  // Opens the temporaries in memory or under tmppath; false with src's error set.
  bool open_temporaries(const std::string& tmppath, uint32_t opts);
  // Clears, closes and deletes the temporaries, removing their files; false when one failed.
  bool close_temporaries();
  // The map phase with its visitor and checker, as the options choose; scale is the source's
  // record count.
  bool run_map(uint32_t opts, int64_t scale);
  // Writes the cache into the next temporary, or hands it to a flush thread.
  bool flush_cache();
  // Joins a flush thread, copies its failure to the source and deletes it; false when it
  // failed.
  bool join_flush(FlushThread* thread);
  // Joins every running flush thread in order; false when one failed.
  bool join_flushes();
  // Merges the temporaries by key and calls the reducer per key.
  bool execute_reduce();
  // Reduces one key now, or queues it with MR_PARALLEL_REDUCE.
  bool call_reducer(const char* kbuf, size_t ksiz, std::vector<std::string>* blobs);

  BasicDB* db_;                          // the source, not owned; set by execute
  Comparator* rcomp_;                    // the source's record order
  std::unique_ptr<Temporaries> tmpdbs_;  // during execute
  size_t dbnum_;                         // number of temporaries
  size_t dbclock_;                       // the temporary that receives the next flush
  size_t mapthnum_;
  size_t redthnum_;
  size_t flsthnum_;
  TinyHashMap* cache_;                   // intermediate records since the last flush
  AtomicInt64 csiz_;                     // bytes counted into cache_ since the last flush
  int64_t clim_;                         // cache_ is flushed when csiz_ reaches this
  int64_t cbnum_;                        // buckets of every cache
  std::deque<FlushThread*>* flsths_;     // running flush threads, oldest first (parallel flush)
  ReduceTaskQueue* redtasks_;            // with MR_PARALLEL_REDUCE
  std::atomic<bool> redaborted_;         // a queued reduce returned false; set by workers
  SlottedMutex* rlocks_;                 // record slots of emit during a parallel map phase
};

// The values of one key: the blobs of the temporaries that held it, in merge order, each a
// concatenation of length-prefixed values in the order they were emitted.
class MapReduce::ValueIterator {
 public:
  // Over blobs (not owned), which must live while the iterator is used.
  explicit ValueIterator(const std::vector<std::string>* blobs);
  ValueIterator(const ValueIterator&) = delete;
  ValueIterator& operator=(const ValueIterator&) = delete;
  // The next value, its size through sp: a pointer into the blobs, valid while they live; null
  // after the last one. A length that runs past the end of its blob ends that blob: the rest
  // of it is skipped.
  const char* next(size_t* sp);

 private:
  const std::vector<std::string>* blobs_;
  size_t bidx_;        // the next blob to take
  const char* rp_;     // read position in the current blob; null: take the next blob
  size_t rsiz_;        // bytes left after rp_
};

}  // namespace zembra

#endif  // ZEMBRA_ZBMAPREDUCE_H
