// zbmapreduce.cc: the phases of a map-reduce job: temporaries, map visitor and cache flushes,
// merge of the temporaries and the reduce calls, clean-up.
#include "zbmapreduce.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <queue>
#include <utility>

#include "zbcachedb.h"
#include "zbdirdb.h"
#include "zbfile.h"
#include "zbhashdb.h"
#include "zbplantdb.h"
#include "zbpolydb.h"
#include "zbutil.h"

namespace zembra {

namespace {

using Error = BasicDB::Error;

const char* const UNIT = "zbmapreduce";

// Default settings of a job.
const size_t DEFDBNUM = 8;               // temporaries
const size_t DEFTHNUM = 8;               // map, reduce and flush threads each
const int64_t DEFCLIM = 536870912;       // 512 MiB of counted cache bytes
const int64_t DEFCBNUM = 1048583;        // buckets of a cache
const size_t RLOCKSLOT = 256;            // record mutexes of a parallel map phase
const size_t RECBUFSIZ = 128;            // record values up to this size are built on the stack
const size_t NUMBUFSIZ = 16;             // room for a variable-length number (at most 10 bytes)

// Tuning of the temporaries: B+ trees over the cache engine in memory, over the file hash
// engine in files.
typedef PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE> MemTreeDB;
typedef PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE> FileTreeDB;
typedef PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE> DirTreeDB;
const int64_t MEMBNUM = 262144;
const int64_t FILEBNUM = 524288;
const int32_t TMPPSIZ = 32768;
const int64_t TMPMSIZ = 2113536;
const int64_t TMPPCCAP = 16777216;
const uint32_t TMPMODE = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | BasicDB::MODE_TRUNCATE;

// The order of the source's records: a B+ tree's comparator (also one inside a PolyDB), else
// the lexical order.
Comparator* source_comparator(BasicDB* db) {
  BasicDB* inner = db;
  if (PolyDB* poly = dynamic_cast<PolyDB*>(db)) inner = poly->reveal_inner_db();
  Comparator* comp = nullptr;
  if (MemTreeDB* tree = dynamic_cast<MemTreeDB*>(inner)) {
    comp = tree->rcomp();
  } else if (FileTreeDB* tree = dynamic_cast<FileTreeDB*>(inner)) {
    comp = tree->rcomp();
  } else if (DirTreeDB* tree = dynamic_cast<DirTreeDB*>(inner)) {
    comp = tree->rcomp();
  }
  return comp ? comp : LEXICALCOMP;
}

// Copies the calling thread's last error of a temporary to the source.
void pass_error(BasicDB* src, BasicDB* tmpdb, int32_t line) {
  const Error e = tmpdb->error();
  src->set_error(UNIT, line, "execute", e.code(), e.message());
}

// Holds every record slot for a scope.
class AllSlots {
 public:
  explicit AllSlots(SlottedMutex* locks) : locks_(locks) { locks_->lock_all(); }
  ~AllSlots() { locks_->unlock_all(); }
  AllSlots(const AllSlots&) = delete;
  AllSlots& operator=(const AllSlots&) = delete;

 private:
  SlottedMutex* locks_;
};

}  // namespace

// ---- Pieces of a job ------------------------------------------------------------------------

struct MapReduce::Temporaries {
  std::vector<BasicDB*> dbs;        // owned
  std::vector<std::string> paths;   // the file of each opened file temporary, else empty
  ~Temporaries() {
    for (size_t i = 0; i < dbs.size(); i++) {
      delete dbs[i];
      if (!paths[i].empty()) File::remove(paths[i]);
    }
  }
};

// Stops the scan once the map visitor has failed. stop_ is set by map workers, hence atomic.
class MapReduce::MapChecker : public BasicDB::ProgressChecker {
 public:
  MapChecker() : stop_(false) {}
  bool check(const char*, const char*, int64_t, int64_t) override { return !stop_.load(); }
  void stop() { stop_.store(true); }

 private:
  std::atomic<bool> stop_;
};

// Maps every source record; visit_before opens the map phase and visit_after closes it and runs
// the reduce phase. failed_ is set by map workers at once, hence atomic.
class MapReduce::MapVisitor : public DB::Visitor {
 public:
  MapVisitor(MapReduce* mr, MapChecker* checker, int64_t scale)
      : mr_(mr), checker_(checker), scale_(scale), stime_(0), failed_(false) {}

  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override {
    *sp = 0;
    if (!mr_->map(kbuf, ksiz, vbuf, vsiz)) fail();
    if (mr_->rlocks_) {
      if (mr_->csiz_.get() < mr_->clim_) return NOP;
      bool ok = true;
      {
        AllSlots slots(mr_->rlocks_);
        if (mr_->csiz_.get() >= mr_->clim_) ok = mr_->flush_cache();
      }
      if (!ok) fail();
    } else if (mr_->csiz_.get() >= mr_->clim_ && !mr_->flush_cache()) {
      fail();
    }
    return NOP;
  }

  void visit_before() override {
    mr_->dbclock_ = 0;
    mr_->cache_ = new TinyHashMap(mr_->cbnum_);
    mr_->csiz_.set(0);
    if (!mr_->preprocess()) fail();
    if (mr_->csiz_.get() > 0 && !mr_->flush_cache()) fail();
    if (!mr_->logf("map", "started the map process: scale=%lld", (long long)scale_)) fail();
    stime_ = time();
  }

  void visit_after() override {
    if (mr_->csiz_.get() > 0 && !mr_->flush_cache()) fail();
    if (!mr_->logf("map", "the map process finished: time=%.6f", time() - stime_)) fail();
    if (!mr_->midprocess()) fail();
    if (mr_->csiz_.get() > 0 && !mr_->flush_cache()) fail();
    delete mr_->cache_;
    mr_->cache_ = nullptr;
    if (!mr_->join_flushes()) fail();
    if (!failed() && !mr_->execute_reduce()) fail();
    if (!mr_->postprocess()) fail();
  }

  void fail() {
    failed_.store(true);
    checker_->stop();
  }
  bool failed() const { return failed_.load(); }

 private:
  MapReduce* mr_;
  MapChecker* checker_;
  int64_t scale_;      // record count of the source
  double stime_;       // start of the map phase
  std::atomic<bool> failed_;
};

// Writes one cache image in key order into one temporary. A failure is kept in err_ and
// copied to the source by whoever joins (or ran) the flush, on that thread's error record.
class MapReduce::FlushThread : public Thread {
 public:
  FlushThread(MapReduce* mr, BasicDB* target, TinyHashMap* cache, int64_t csiz, bool owner)
      : mr_(mr), target_(target), cache_(cache), csiz_(csiz), owner_(owner), failed_(false) {}
  ~FlushThread() override {
    if (owner_) delete cache_;
  }

  void run() override {
    double stime = time();
    if (!mr_->logf("map", "started to flushing the cache: count=%lld size=%lld",
                   (long long)cache_->count(), (long long)csiz_)) {
      failed_ = true;
    }
    {
      // The sorter points into the live records: nothing is removed until the walk ends.
      TinyHashMap::Sorter sorter(cache_);
      const char* kbuf;
      const char* vbuf;
      size_t ksiz, vsiz;
      while ((kbuf = sorter.get(&ksiz, &vbuf, &vsiz)) != nullptr) {
        if (!target_->append(kbuf, ksiz, vbuf, vsiz)) {
          err_ = target_->error();
          failed_ = true;
        }
        sorter.step();
      }
    }
    if (!mr_->logf("map", "flushing the cache finished: time=%.6f", time() - stime)) {
      failed_ = true;
    }
    if (owner_) {
      delete cache_;
      cache_ = nullptr;
    }
  }

  bool failed() const { return failed_; }
  const Error& error() const { return err_; }

 private:
  MapReduce* mr_;
  BasicDB* target_;
  TinyHashMap* cache_;   // the cache image; freed here when owner_
  int64_t csiz_;         // its counted size at hand-over
  bool owner_;
  bool failed_;          // read by the joining thread after join
  Error err_;            // the last failed append's error; EC_SUCCESS when none
};

// The reduce workers of MR_PARALLEL_REDUCE.
class MapReduce::ReduceTaskQueue : public TaskQueue {
 public:
  // One key with its blobs.
  class ReduceTask : public Task {
   public:
    ReduceTask(const char* kbuf, size_t ksiz, std::vector<std::string>&& blobs)
        : key(kbuf, ksiz), blobs(std::move(blobs)) {}
    std::string key;
    std::vector<std::string> blobs;
  };

  explicit ReduceTaskQueue(MapReduce* mr) : mr_(mr) {}

  void do_task(Task* task) override {
    ReduceTask* rtask = static_cast<ReduceTask*>(task);
    ValueIterator iter(&rtask->blobs);
    if (!mr_->reduce(rtask->key.data(), rtask->key.size(), &iter)) mr_->redaborted_.store(true);
    delete rtask;
  }

 private:
  MapReduce* mr_;
};

// One temporary's cursor in the merge, standing on its current record.
struct MapReduce::MergeLine {
  explicit MergeLine(BasicDB* tmpdb)
      : db(tmpdb), cur(tmpdb->cursor()), rbuf(nullptr), ksiz(0), vbuf(nullptr), vsiz(0) {}
  ~MergeLine() { delete[] rbuf; }
  MergeLine(const MergeLine&) = delete;
  MergeLine& operator=(const MergeLine&) = delete;
  // Reads the record under the cursor and steps; false at the end or on a failure.
  bool read() {
    delete[] rbuf;
    rbuf = cur->get(&ksiz, &vbuf, &vsiz, true);
    return rbuf != nullptr;
  }
  BasicDB* db;         // the temporary
  std::unique_ptr<BasicDB::Cursor> cur;
  char* rbuf;          // key, a zero byte, value, a zero byte (from get)
  size_t ksiz;
  const char* vbuf;    // inside rbuf
  size_t vsiz;
};

// ---- The job --------------------------------------------------------------------------------

MapReduce::MapReduce()
    : db_(nullptr),
      rcomp_(nullptr),
      dbnum_(DEFDBNUM),
      dbclock_(0),
      mapthnum_(DEFTHNUM),
      redthnum_(DEFTHNUM),
      flsthnum_(DEFTHNUM),
      cache_(nullptr),
      csiz_(0),
      clim_(DEFCLIM),
      cbnum_(DEFCBNUM),
      flsths_(nullptr),
      redtasks_(nullptr),
      redaborted_(false),
      rlocks_(nullptr) {}

MapReduce::~MapReduce() { release_job(); }

bool MapReduce::preprocess() { return true; }

bool MapReduce::midprocess() { return true; }

bool MapReduce::postprocess() { return true; }

bool MapReduce::log(const char*, const char*) { return true; }

bool MapReduce::logf(const char* name, const char* format, ...) {
  std::string msg;
  va_list ap;
  va_start(ap, format);
  vstrprintf(&msg, format, ap);
  va_end(ap);
  return log(name, msg.c_str());
}

void MapReduce::tune_storage(int64_t dbnum, int64_t climit, int64_t cbnum) {
  if (dbnum > 0) dbnum_ = (size_t)dbnum;
  if (climit > 0) clim_ = climit;
  if (cbnum > 0) cbnum_ = cbnum;
}

void MapReduce::tune_threads(int64_t mapthnum, int64_t redthnum, int64_t flsthnum) {
  if (mapthnum > 0) mapthnum_ = (size_t)mapthnum;
  if (redthnum > 0) redthnum_ = (size_t)redthnum;
  if (flsthnum > 0) flsthnum_ = (size_t)flsthnum;
}

bool MapReduce::execute(BasicDB* db, const std::string& tmppath, uint32_t opts) {
  int64_t scale = db->count();
  if (scale < 0) {
    if (db->error().code() != Error::EC_NOT_IMPLEMENTED) return false;
    scale = 0;
  }
  db_ = db;
  rcomp_ = source_comparator(db);
  // Whatever leaves early (an exception of the thread layer) still frees the job's pieces.
  struct Release {
    MapReduce* mr;
    ~Release() { mr->release_job(); }
  } release{this};
  if (!open_temporaries(tmppath, opts)) return false;
  bool err = false;
  if (opts & MR_PARALLEL_REDUCE) redtasks_ = new ReduceTaskQueue(this);
  if (opts & MR_PARALLEL_FLUSH) flsths_ = new std::deque<FlushThread*>;
  if (!run_map(opts, scale)) err = true;
  delete flsths_;
  flsths_ = nullptr;
  delete redtasks_;
  redtasks_ = nullptr;
  if (!close_temporaries()) err = true;
  return !err;
}

void MapReduce::release_job() {
  if (flsths_) {
    for (FlushThread* thread : *flsths_) delete thread;  // joins it
    delete flsths_;
    flsths_ = nullptr;
  }
  delete redtasks_;
  redtasks_ = nullptr;
  delete rlocks_;
  rlocks_ = nullptr;
  delete cache_;
  cache_ = nullptr;
  tmpdbs_.reset();
  db_ = nullptr;
}

bool MapReduce::open_temporaries(const std::string& tmppath, uint32_t opts) {
  double stime = time();
  tmpdbs_.reset(new Temporaries);
  bool ok = true;
  if (tmppath.empty()) {
    if (!logf("prepare", "started to open temporary databases on memory")) ok = false;
    int8_t topts = (opts & MR_NO_COMPRESSION) ? 0 : CacheDB::OPT_COMPRESS;
    for (size_t i = 0; i < dbnum_; i++) {
      MemTreeDB* tmpdb = new MemTreeDB;
      tmpdbs_->dbs.push_back(tmpdb);
      tmpdbs_->paths.emplace_back();
      tmpdb->tune_options(topts);
      tmpdb->tune_buckets(MEMBNUM);
      tmpdb->tune_page(TMPPSIZ);
      tmpdb->tune_page_cache(TMPPCCAP);
      tmpdb->tune_comparator(rcomp_);
      tmpdb->open("%", TMPMODE);
    }
  } else {
    File::Status sbuf;
    if (!File::status(tmppath, &sbuf) || !sbuf.is_directory) {
      db_->set_error(UNIT, __LINE__, "execute", Error::EC_NO_REPOSITORY, "no such directory");
      tmpdbs_.reset();
      return false;
    }
    if (!logf("prepare", "started to open temporary databases under %s", tmppath.c_str())) {
      ok = false;
    }
    uint8_t topts = HashDB::OPT_SMALL | HashDB::OPT_LINEAR;
    if (!(opts & MR_NO_COMPRESSION)) topts |= HashDB::OPT_COMPRESS;
    uint32_t pid = (uint32_t)getpid() & 0xFFFF;
    uint32_t tid = (uint32_t)Thread::hash() & 0xFFFF;
    uint32_t stamp = (uint32_t)(uint64_t)(time() * 1000);
    for (size_t i = 0; i < dbnum_; i++) {
      std::string path = strprintf("%s%cmr-%04x-%04x-%08x-%03d%czbt", tmppath.c_str(),
                                   File::PATHCHR, pid, tid, stamp, (int)(i + 1), File::EXTCHR);
      FileTreeDB* tmpdb = new FileTreeDB;
      tmpdbs_->dbs.push_back(tmpdb);
      tmpdbs_->paths.emplace_back();
      tmpdb->tune_options(topts);
      tmpdb->tune_buckets(FILEBNUM);
      tmpdb->tune_page(TMPPSIZ);
      tmpdb->tune_map(TMPMSIZ);
      tmpdb->tune_page_cache(TMPPCCAP);
      tmpdb->tune_comparator(rcomp_);
      if (tmpdb->open(path, TMPMODE)) {
        tmpdbs_->paths.back() = path;  // ours now: removed with the temporary
      } else {
        pass_error(db_, tmpdb, __LINE__);
        ok = false;
      }
    }
  }
  if (!logf("prepare", "opening temporary databases finished: time=%.6f", time() - stime)) {
    ok = false;
  }
  if (!ok) tmpdbs_.reset();
  return ok;
}

bool MapReduce::close_temporaries() {
  double stime = time();
  bool ok = logf("clean", "closing the temporary databases");
  Temporaries* tmps = tmpdbs_.get();
  for (size_t i = 0; i < tmps->dbs.size(); i++) {
    BasicDB* tmpdb = tmps->dbs[i];
    if (!tmpdb->clear()) {
      pass_error(db_, tmpdb, __LINE__);
      ok = false;
    }
    if (!tmpdb->close()) {
      pass_error(db_, tmpdb, __LINE__);
      ok = false;
    }
  }
  tmpdbs_.reset();  // deletes them and removes their files
  if (!logf("clean", "closing the temporary databases finished: time=%.6f", time() - stime)) {
    ok = false;
  }
  return ok;
}

bool MapReduce::run_map(uint32_t opts, int64_t scale) {
  MapChecker checker;
  MapVisitor visitor(this, &checker, scale);
  bool ok = true;
  if (opts & MR_CURSOR_SCAN) {
    visitor.visit_before();
    std::unique_ptr<BasicDB::Cursor> cur(db_->cursor());
    bool scanned = true;
    if (cur->jump()) {
      // A failing map does not stop the walk: every record is mapped.
      while (cur->accept(&visitor, false, true)) {
      }
    }
    if (db_->error().code() != Error::EC_NO_RECORD) scanned = false;
    cur.reset();
    if (!scanned) visitor.fail();  // no reduce over a part of the source; its error stays
    visitor.visit_after();
    if (!scanned) {
      ok = false;
    } else if (visitor.failed()) {
      db_->set_error(UNIT, __LINE__, "execute", Error::EC_LOGICAL_INCONSISTENCY, "mapper failed");
      ok = false;
    }
  } else if (opts & MR_PARALLEL_MAP) {
    rlocks_ = new SlottedMutex(RLOCKSLOT);
    if (!db_->scan_parallel(&visitor, mapthnum_, &checker)) {
      db_->set_error(UNIT, __LINE__, "execute", Error::EC_LOGICAL_INCONSISTENCY, "mapper failed");
      ok = false;
    }
    delete rlocks_;
    rlocks_ = nullptr;
    if (visitor.failed()) ok = false;
  } else {
    if (!db_->iterate(&visitor, false, &checker)) ok = false;
    if (visitor.failed()) {
      db_->set_error(UNIT, __LINE__, "execute", Error::EC_LOGICAL_INCONSISTENCY, "mapper failed");
      ok = false;
    }
  }
  return ok;
}

bool MapReduce::emit(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  char stack[RECBUFSIZ];
  char nbuf[NUMBUFSIZ];
  size_t nsiz = writevarnum(nbuf, vsiz);
  size_t rsiz = nsiz + vsiz;
  char* rbuf = rsiz <= sizeof(stack) ? stack : new char[rsiz];
  std::memcpy(rbuf, nbuf, nsiz);
  if (vsiz > 0) std::memcpy(rbuf + nsiz, vbuf, vsiz);
  int64_t add = (int64_t)(ksiz + writevarnum(nbuf, ksiz) + rsiz);
  // cache_ is swapped by a flush holding every slot, so it is read under the key's slot.
  auto put = [&]() {
    if (!cache_) return false;  // no job in a phase that takes records
    cache_->append(kbuf, ksiz, rbuf, rsiz);
    csiz_.add(add);
    return true;
  };
  bool ok;
  if (rlocks_) {
    // Keys of one cache bucket share a slot, so that each bucket has one writer at a time.
    size_t slot = hashmurmur(kbuf, ksiz) % (uint64_t)cbnum_ % RLOCKSLOT;
    ScopedSlot<SlottedMutex> lock(rlocks_, slot);
    ok = put();
  } else {
    ok = put();
  }
  if (rbuf != stack) delete[] rbuf;
  return ok;
}

bool MapReduce::flush_cache() {
  BasicDB* target = tmpdbs_->dbs[dbclock_];
  dbclock_ = (dbclock_ + 1) % dbnum_;
  if (flsths_) {
    // At most min(flush threads, temporaries) run: the oldest one wrote the temporary that
    // comes round next, so it has finished before that temporary is written again.
    bool ok = true;
    if (flsths_->size() >= flsthnum_ || flsths_->size() >= dbnum_) {
      FlushThread* oldest = flsths_->front();
      flsths_->pop_front();
      ok = join_flush(oldest);
    }
    std::unique_ptr<FlushThread> thread(new FlushThread(this, target, cache_, csiz_.get(), true));
    cache_ = new TinyHashMap(cbnum_);
    csiz_.set(0);
    thread->start();
    flsths_->push_back(thread.release());
    return ok;
  }
  FlushThread thread(this, target, cache_, csiz_.get(), false);
  thread.run();
  cache_->clear();
  csiz_.set(0);
  if (!thread.failed()) return true;
  if (thread.error().code() != Error::EC_SUCCESS) {
    db_->set_error(UNIT, __LINE__, "flush", thread.error().code(), thread.error().message());
  }
  return false;
}

bool MapReduce::join_flush(FlushThread* thread) {
  thread->join();
  bool ok = !thread->failed();
  if (!ok && thread->error().code() != Error::EC_SUCCESS) {
    db_->set_error(UNIT, __LINE__, "flush", thread->error().code(), thread->error().message());
  }
  delete thread;
  return ok;
}

bool MapReduce::join_flushes() {
  if (!flsths_) return true;
  bool ok = true;
  while (!flsths_->empty()) {
    FlushThread* thread = flsths_->front();
    flsths_->pop_front();
    if (!join_flush(thread)) ok = false;
  }
  return ok;
}

bool MapReduce::execute_reduce() {
  double stime = time();
  int64_t scale = 0;
  for (BasicDB* tmpdb : tmpdbs_->dbs) {
    int64_t cnt = tmpdb->count();
    if (cnt > 0) scale += cnt;
  }
  if (!logf("reduce", "started the reduce process: scale=%lld", (long long)scale)) return false;
  if (redtasks_) redtasks_->start(redthnum_);
  // The top of the heap holds the line with the smallest key.
  Comparator* comp = rcomp_;
  auto later = [comp](const MergeLine* a, const MergeLine* b) {
    return comp->compare(a->rbuf, a->ksiz, b->rbuf, b->ksiz) > 0;
  };
  std::priority_queue<MergeLine*, std::vector<MergeLine*>, decltype(later)> heap(later);
  bool err = false;
  // A cursor read that fails otherwise than at the end would lose records: the job fails.
  auto read_or_fail = [&](MergeLine* line) {
    if (line->read()) return true;
    if (line->db->error().code() != Error::EC_NO_RECORD) {
      pass_error(db_, line->db, __LINE__);
      err = true;
    }
    return false;
  };
  for (BasicDB* tmpdb : tmpdbs_->dbs) {
    MergeLine* line = new MergeLine(tmpdb);
    bool jumped = line->cur->jump();
    if (!jumped && tmpdb->error().code() != Error::EC_NO_RECORD) {
      pass_error(db_, tmpdb, __LINE__);
      err = true;
    }
    if (jumped && read_or_fail(line)) {
      heap.push(line);
    } else {
      delete line;
    }
  }
  std::string curkey;
  bool hascur = false;
  std::vector<std::string> blobs;
  while (!err && !heap.empty()) {
    MergeLine* line = heap.top();
    heap.pop();
    if (hascur && (curkey.size() != line->ksiz ||
                   std::memcmp(curkey.data(), line->rbuf, line->ksiz) != 0)) {
      if (!call_reducer(curkey.data(), curkey.size(), &blobs)) {
        db_->set_error(UNIT, __LINE__, "execute", Error::EC_LOGICAL_INCONSISTENCY,
                       "reducer failed");
        err = true;
      }
      blobs.clear();
    }
    curkey.assign(line->rbuf, line->ksiz);
    hascur = true;
    blobs.emplace_back(line->vbuf, line->vsiz);
    if (read_or_fail(line)) {
      heap.push(line);
    } else {
      delete line;
    }
  }
  if (hascur && !err && !call_reducer(curkey.data(), curkey.size(), &blobs)) {
    db_->set_error(UNIT, __LINE__, "execute", Error::EC_LOGICAL_INCONSISTENCY, "reducer failed");
    err = true;
  }
  while (!heap.empty()) {
    delete heap.top();
    heap.pop();
  }
  if (redtasks_) {
    redtasks_->finish();
    // A queued reduce that failed after the last key was handed over is noticed only here.
    if (redaborted_.load() && !err) {
      db_->set_error(UNIT, __LINE__, "execute", Error::EC_LOGICAL_INCONSISTENCY,
                     "reducer failed");
      err = true;
    }
  }
  if (!logf("reduce", "the reduce process finished: time=%.6f", time() - stime)) err = true;
  return !err;
}

bool MapReduce::call_reducer(const char* kbuf, size_t ksiz, std::vector<std::string>* blobs) {
  if (redtasks_) {
    if (redaborted_.load()) return false;
    redtasks_->add_task(new ReduceTaskQueue::ReduceTask(kbuf, ksiz, std::move(*blobs)));
    return true;
  }
  ValueIterator iter(blobs);
  return reduce(kbuf, ksiz, &iter);
}

// ---- ValueIterator ----------------------------------------------------------------------

MapReduce::ValueIterator::ValueIterator(const std::vector<std::string>* blobs)
    : blobs_(blobs), bidx_(0), rp_(nullptr), rsiz_(0) {}

const char* MapReduce::ValueIterator::next(size_t* sp) {
  while (true) {
    if (!rp_) {
      if (bidx_ >= blobs_->size()) {
        *sp = 0;
        return nullptr;
      }
      const std::string& blob = (*blobs_)[bidx_++];
      if (blob.empty()) continue;
      rp_ = blob.data();
      rsiz_ = blob.size();
    }
    uint64_t vsiz;
    size_t step = parsevarnum(rp_, rsiz_, &vsiz);
    if (step == 0 || vsiz > rsiz_ - step) {
      rp_ = nullptr;  // a length past the blob's end: the rest of the blob is not trusted
      continue;
    }
    const char* vbuf = rp_ + step;
    rp_ += step + vsiz;
    rsiz_ -= step + vsiz;
    if (rsiz_ == 0) rp_ = nullptr;
    *sp = (size_t)vsiz;
    return vbuf;
  }
}

}  // namespace zembra
