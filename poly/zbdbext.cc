// zbdbext.cc: IndexDB: the write cache, its flushes into the temporaries or the embedded
// database, the merge of the temporaries and reads joining every part.
#include "zbdbext.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <queue>

#include "zbcachedb.h"
#include "zbfile.h"
#include "zbhashdb.h"
#include "zbplantdb.h"
#include "zbutil.h"

namespace zembra {

namespace {

// Buffers writes to an index database in a hash map and joins the parts of a value when it is
// read. A store goes into the cache, and once the counted bytes pass the limit the cache is
// flushed in key order, into one of the temporaries if there are some and otherwise straight into
// the embedded database. Synchronizing and closing flush first and then merge the temporaries into
// the embedded database. Public operations take mlock_, exclusively when they change anything, and
// the private helpers expect it to be held already. Errors from the temporaries are copied into
// the embedded database's record, the one place callers look.
const char* const UNIT = "zbdbext";

typedef PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE> CacheTreeDB;
typedef PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE> HashTreeDB;
typedef PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE> DirTreeDB;
typedef BasicDB::Error Error;

// 256 MiB (2 to the 28th), compared with the bytes of keys and values stored since the last flush.
const int64_t DEFCLIM = 268435456;       // cache limit
const size_t DEFCBNUM = 1048583;         // cache buckets
// Truncation makes a temporary start empty, also when create_tmpfile has just made its file.
const uint32_t TMPMODE = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE | BasicDB::MODE_TRUNCATE;
const int32_t TMPNAMETRIES = 1024;       // names tried for one temporary file

// Tuning of the temporaries in memory and in files.
const int8_t MEMOPTS = CacheDB::OPT_COMPRESS;
const int64_t MEMBNUM = 262144;
const int8_t FILEOPTS = HashDB::OPT_SMALL | HashDB::OPT_LINEAR;
const int64_t FILEBNUM = 524288;
const int64_t FILEMSIZ = 2113536;
const int32_t TMPPSIZ = 32768;
const int64_t TMPPCCAP = 16777216;

// Counts the temporary files named by this process, so that names made within one millisecond
// by one thread still differ.
std::atomic<uint32_t> tmpcounter{0};

// The index parameters of a name; the other parameters belong to the embedded database.
struct IndexParams {
  int64_t clim = 0;
  int64_t cbnum = 0;
  size_t dbnum = 0;
  std::string tmppath;
};

// Splits a name such as "casket.zbt#idxclim=64M#idxdbnum=4" at '#' and starts at element 1,
// because element 0 is the path itself. Elements without a '=' are skipped, and a parameter given
// twice keeps its last value. Fields left at 0 or empty mean "not given"; open then applies the
// defaults.
IndexParams read_params(const std::string& path) {
  IndexParams params;
  std::vector<std::string> elems, fields;
  strsplit(path, '#', &elems);
  for (size_t i = 1; i < elems.size(); i++) {
    if (strsplit(elems[i], '=', &fields) < 2) continue;
    const std::string& name = fields[0];
    const char* value = fields[1].c_str();
    if (name == "idxclim" || name == "idxcachelimit") {
      params.clim = atoix(value);
    } else if (name == "idxcbnum" || name == "idxcachebuckets") {
      params.cbnum = atoix(value);
    } else if (name == "idxdbnum") {
      int64_t num = atoix(value);
      // A negative count is treated like one that is too large: both "-1" and anything above
      // TMPDBMAX give TMPDBMAX temporaries, while 0 gives none.
      params.dbnum = num < 0 || num > static_cast<int64_t>(IndexDB::TMPDBMAX)
                         ? IndexDB::TMPDBMAX
                         : static_cast<size_t>(num);
    } else if (name == "idxtmppath") {
      params.tmppath = fields[1];
    }
  }
  return params;
}

// Creates a fresh temporary file of number num (from 1) exclusively and stores its path in
// *path; false when no name was free or the file could not be made.
bool create_tmpfile(const std::string& dir, size_t num, std::string* path) {
  for (int32_t i = 0; i < TMPNAMETRIES; i++) {
    // The cast keeps the low 32 bits of the milliseconds, so this part of the name repeats after
    // about 49.7 days; exclusive creation below, not the clock, is what rules out a clash.
    uint32_t msec = static_cast<uint32_t>(static_cast<int64_t>(time() * 1000));
    *path = strprintf("%s%cidx-%04x-%04x-%08x-%08x-%03d%czbt", dir.c_str(), File::PATHCHR,
                      static_cast<unsigned>(getpid() & 0xFFFF),
                      static_cast<unsigned>(Thread::hash() & 0xFFFF), msec,
                      tmpcounter.fetch_add(1), static_cast<int>(num), File::EXTCHR);
    // O_EXCL makes the check for an existing file and its creation one step, so two processes
    // can't both take the same name. The descriptor is closed at once, since the engine opens the
    // file again by its path.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Only a taken name is worth another try, which gets a new counter value. Other errors, such
    // as a directory without write permission, would come back for every name.
    if (errno != EEXIST) return false;
  }
  return false;
}

// The record comparator of a B+ tree engine, else null.
Comparator* tree_comparator(BasicDB* db) {
  if (auto* tdb = dynamic_cast<CacheTreeDB*>(db)) return tdb->rcomp();
  if (auto* tdb = dynamic_cast<HashTreeDB*>(db)) return tdb->rcomp();
  if (auto* tdb = dynamic_cast<DirTreeDB*>(db)) return tdb->rcomp();
  return nullptr;
}

// One temporary during a merge: its cursor and the record it stands on.
struct MergeLine {
  // Position of the temporary in tmpdbs_; it decides between equal keys and finds the database
  // whose error is to be read.
  size_t idx;
  // Owned by the merge, which deletes it at its end on success and on failure alike.
  BasicDB::Cursor* cur;
  std::string key;
  std::string value;
};

}  // namespace

// An omode_ of 0 means closed; the other methods test it before they touch the databases.
IndexDB::IndexDB()
    : omode_(0), rcomp_(nullptr), tmpdbnum_(0), tmpdbsel_(0), csiz_(0), clim_(0), cbnum_(0) {}

IndexDB::~IndexDB() {
  // The test avoids setting a "not opened" error on an object that was never opened or is already
  // closed.
  if (omode_ != 0) close();
}

// The order matters: the embedded database is opened first because its engine supplies the
// comparator, and the comparator and the number of temporaries must be set before open_tmpdbs uses
// them. omode_ is set last, so a failed open leaves the object closed.
bool IndexDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock<> lock(&mlock_, true);
  if (omode_ != 0) {
    db_.set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "already opened");
    return false;
  }
  IndexParams params = read_params(path);
  if (!db_.open(path, mode)) return false;
  tmppath_ = params.tmppath;
  rcomp_ = tree_comparator(db_.reveal_inner_db());
  // An engine that isn't a B+ tree has no comparator to offer, yet the temporaries and the merge
  // still need one order to share, so byte order is used.
  if (!rcomp_) rcomp_ = LEXICALCOMP;
  tmpdbnum_ = params.dbnum;
  tmpdbsel_ = 0;
  if ((mode & BasicDB::MODE_WRITER) && tmpdbnum_ > 0 && !open_tmpdbs()) {
    // The embedded database's record goes with its engine, so the failure is set again once
    // it is closed.
    Error err = db_.error();
    db_.close();
    db_.set_error(UNIT, __LINE__, "open", err.code(), err.message());
    return false;
  }
  // Only a writer gets a cache, and check_writable relies on that: a null cache_ on an open
  // database means read-only.
  if (mode & BasicDB::MODE_WRITER) {
    cbnum_ = params.cbnum > 0 ? static_cast<size_t>(params.cbnum) : DEFCBNUM;
    cache_.reset(new TinyHashMap(cbnum_));
  }
  clim_ = params.clim > 0 ? params.clim : DEFCLIM;
  csiz_ = 0;
  omode_ = mode;
  return true;
}

// Opens tmpdbnum_ trees, in memory when tmppath_ is empty and otherwise as files in that
// directory. It works all or nothing: on a failure the ones already opened are closed again and
// their files removed.
bool IndexDB::open_tmpdbs() {
  double stime = time();
  if (tmppath_.empty()) {
    report(UNIT, __LINE__, "open", "started to open temporary databases on memory");
  } else {
    File::Status sbuf;
    if (!File::status(tmppath_, &sbuf) || !sbuf.is_directory) {
      db_.set_error(UNIT, __LINE__, "open", Error::EC_NO_REPOSITORY, "no such directory");
      return false;
    }
    report(UNIT, __LINE__, "open", "started to open temporary databases under %s",
           tmppath_.c_str());
  }
  bool err = false;
  for (size_t i = 0; i < tmpdbnum_ && !err; i++) {
    if (tmppath_.empty()) {
      CacheTreeDB* tdb = new CacheTreeDB;
      tmpdbs_.emplace_back(tdb);
      tdb->tune_options(MEMOPTS);
      tdb->tune_buckets(MEMBNUM);
      tdb->tune_page(TMPPSIZ);
      tdb->tune_page_cache(TMPPCCAP);
      // The temporaries must sort as the merge compares, or their cursors would not deliver keys
      // in the order the heap expects.
      tdb->tune_comparator(rcomp_);
      if (!tdb->open("%", TMPMODE)) {
        copy_error(tdb, __LINE__, "open");
        err = true;
      }
    } else {
      std::string tpath;
      if (!create_tmpfile(tmppath_, i + 1, &tpath)) {
        db_.set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR, "open failed");
        err = true;
        break;
      }
      HashTreeDB* tdb = new HashTreeDB;
      tmpdbs_.emplace_back(tdb);
      tdb->tune_options(FILEOPTS);
      tdb->tune_buckets(FILEBNUM);
      tdb->tune_page(TMPPSIZ);
      tdb->tune_map(FILEMSIZ);
      tdb->tune_page_cache(TMPPCCAP);
      tdb->tune_comparator(rcomp_);
      if (!tdb->open(tpath, TMPMODE)) {
        copy_error(tdb, __LINE__, "open");
        // The file and the list entry are both dropped here, so close_tmpdbs below handles only
        // temporaries that were really opened.
        File::remove(tpath);
        tmpdbs_.pop_back();
        err = true;
      }
    }
  }
  report(UNIT, __LINE__, "open", "opening temporary databases finished: time=%.6f",
         time() - stime);
  if (err) {
    // close_tmpdbs may set errors of its own, so the first failure is saved and set again
    // afterwards.
    Error keep = db_.error();
    close_tmpdbs();
    db_.set_error(UNIT, __LINE__, "open", keep.code(), keep.message());
    return false;
  }
  return true;
}

// Runs every step even after a failure and reports false if one failed. The cache is flushed
// before the merge because, with temporaries in use, its records land in one of them and reach the
// embedded database only through the merge.
bool IndexDB::close() {
  ScopedRWLock<> lock(&mlock_, true);
  if (omode_ == 0) {
    db_.set_error(UNIT, __LINE__, "close", Error::EC_INVALID_OPERATION, "not opened");
    return false;
  }
  bool err = false;
  if (cache_) {
    if (!flush_cache()) err = true;
    cache_.reset();
  }
  if (!tmpdbs_.empty()) {
    if (!merge_tmpdbs()) err = true;
    if (!close_tmpdbs()) err = true;
  }
  // The engine's record goes with it, so a failure of an earlier step is set again on the
  // closed database, where error() then finds it.
  Error keep = db_.error();
  // When this close itself fails, its own error is kept; the earlier one is put back only if it
  // succeeds.
  if (!db_.close()) {
    err = true;
  } else if (err) {
    db_.set_error(UNIT, __LINE__, "close", keep.code(), keep.message());
  }
  // Set even after a failure: the cache and the temporaries are gone by now, so the object counts
  // as closed.
  omode_ = 0;
  return !err;
}

bool IndexDB::close_tmpdbs() {
  report(UNIT, __LINE__, "close", "closing the temporary databases");
  double stime = time();
  bool err = false;
  for (auto& tdb : tmpdbs_) {
    // The path is taken while the database is still open, and the file is removed only after
    // closing it.
    std::string tpath = tdb->path();
    if (!tdb->close()) {
      copy_error(tdb.get(), __LINE__, "close");
      err = true;
    }
    // An empty tmppath_ means the temporaries live in memory and have no file to remove.
    if (!tmppath_.empty() && !File::remove(tpath)) {
      db_.set_error(UNIT, __LINE__, "close", Error::EC_SYSTEM_ERROR, "removing a file failed");
      err = true;
    }
    tdb.reset();
  }
  tmpdbs_.clear();
  report(UNIT, __LINE__, "close", "closing the temporary databases finished: %.6f",
         time() - stime);
  return !err;
}

// Older parts are removed from the databases before the new value is cached, because get joins
// whatever it finds. With "ab" embedded and "c" in a temporary, setting "x" must read back as "x";
// without the cleaning the old parts would be joined to it. The cached part needs no cleaning, as
// the cache's set replaces it.
bool IndexDB::set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "set")) return false;
  bool err = !clean_dbs(kbuf, ksiz);
  if (!store_cache(kbuf, ksiz, vbuf, vsiz, false)) err = true;
  return !err;
}

bool IndexDB::add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "add")) return false;
  int32_t found = check_impl(kbuf, ksiz);
  if (found < 0) return false;
  if (found > 0) {
    db_.set_error(UNIT, __LINE__, "add", Error::EC_RECORD_DUPLICATION, "record duplication");
    return false;
  }
  // No cleaning is needed as in set: check_impl has just found no part of the key anywhere, and
  // the exclusive lock keeps it so.
  store_cache(kbuf, ksiz, vbuf, vsiz, false);
  return true;
}

bool IndexDB::replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "replace")) return false;
  int32_t found = check_impl(kbuf, ksiz);
  if (found < 0) return false;
  if (found == 0) {
    db_.set_error(UNIT, __LINE__, "replace", Error::EC_NO_RECORD, "no record");
    return false;
  }
  bool err = !clean_dbs(kbuf, ksiz);
  if (!store_cache(kbuf, ksiz, vbuf, vsiz, false)) err = true;
  return !err;
}

// Reads nothing: the cache takes only the new part, and the parts already in the databases are
// joined to it by get. That keeps an append cheap however long the value has grown.
bool IndexDB::append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "append")) return false;
  store_cache(kbuf, ksiz, vbuf, vsiz, true);
  return true;
}

bool IndexDB::remove(const char* kbuf, size_t ksiz) {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "remove")) return false;
  // A missing record doesn't count as a failure here, so removing an absent key returns true.
  bool ok = clean_dbs(kbuf, ksiz);
  cache_->remove(kbuf, ksiz);
  return ok;
}

char* IndexDB::get(const char* kbuf, size_t ksiz, size_t* sp) {
  ScopedRWLock<> lock(&mlock_, false);
  *sp = 0;
  if (omode_ == 0) {
    db_.set_error(UNIT, __LINE__, "get", Error::EC_INVALID_OPERATION, "not opened");
    return nullptr;
  }
  // A reader has neither cache nor temporaries, so the embedded value is the whole value.
  if (!cache_) return db_.get(kbuf, ksiz, sp);
  size_t esiz = 0;
  std::unique_ptr<char[]> ebuf(db_.get(kbuf, ksiz, &esiz));
  // A null result is normal when the key has no embedded part yet; any other error ends the read.
  if (!ebuf && db_.error().code() != Error::EC_NO_RECORD) return nullptr;
  size_t csiz = 0;
  // Points into the cache. The shared lock keeps writers out, so it stays valid until it is copied
  // below.
  const char* cbuf = cache_->get(kbuf, ksiz, &csiz);
  // The temporaries' parts, read before anything is joined: a part that cannot be read fails
  // the whole read rather than leaving a value with a hole in it.
  std::vector<std::unique_ptr<char[]>> tbufs(tmpdbs_.size());
  std::vector<size_t> tsizs(tmpdbs_.size(), 0);
  bool tfound = false;
  for (size_t i = 0; i < tmpdbs_.size(); i++) {
    tbufs[i].reset(tmpdbs_[i]->get(kbuf, ksiz, &tsizs[i]));
    if (tbufs[i]) {
      tfound = true;
    } else if (tmpdbs_[i]->error().code() != Error::EC_NO_RECORD) {
      copy_error(tmpdbs_[i].get(), __LINE__, "get");
      return nullptr;
    }
  }
  if (!cbuf && !tfound) {
    // Only the embedded part, or none (its get has set "no record" then).
    *sp = esiz;
    // Hands over the embedded buffer without another copy, or returns null if that is missing too.
    return ebuf.release();
  }
  size_t total = esiz + csiz;
  for (size_t tsiz : tsizs) total += tsiz;
  // One byte more than the total, for the closing zero byte that the returned size leaves out.
  char* rbuf = new char[total + 1];
  char* wp = rbuf;
  if (ebuf) {
    std::memcpy(wp, ebuf.get(), esiz);
    wp += esiz;
  }
  if (cbuf) {
    std::memcpy(wp, cbuf, csiz);
    wp += csiz;
  }
  for (size_t i = 0; i < tbufs.size(); i++) {
    if (!tbufs[i]) continue;
    std::memcpy(wp, tbufs[i].get(), tsizs[i]);
    wp += tsizs[i];
  }
  *wp = '\0';
  *sp = total;
  return rbuf;
}

// Flushes, merges and then synchronizes, in that order, so that cached records and those in
// temporaries are in the embedded database before it is made durable. A failing step doesn't stop
// the later ones, but the result is false.
bool IndexDB::synchronize(bool hard, BasicDB::FileProcessor* proc) {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "synchronize")) return false;
  bool err = false;
  if (!flush_cache()) err = true;
  if (!tmpdbs_.empty() && !merge_tmpdbs()) err = true;
  if (!db_.synchronize(hard, proc, nullptr)) err = true;
  return !err;
}

// Empties all three places a part can be in; one left out would make old values reappear in get.
bool IndexDB::clear() {
  ScopedRWLock<> lock(&mlock_, true);
  if (!check_writable(__LINE__, "clear")) return false;
  bool err = false;
  cache_->clear();
  csiz_ = 0;
  if (!db_.clear()) err = true;
  for (auto& tdb : tmpdbs_) {
    if (!tdb->clear()) {
      copy_error(tdb.get(), __LINE__, "clear");
      err = true;
    }
  }
  return !err;
}

int64_t IndexDB::count() {
  ScopedRWLock<> lock(&mlock_, false);
  if (omode_ == 0) {
    db_.set_error(UNIT, __LINE__, "count", Error::EC_INVALID_OPERATION, "not opened");
    return -1;
  }
  return count_impl();
}

// Gives a lower bound, not an exact count, since finding which cached keys are already embedded
// would take a lookup per key. With 100 embedded records and 150 cached keys the answer is 150,
// though up to 250 keys may exist. Keys held only in temporaries are not considered.
int64_t IndexDB::count_impl() {
  int64_t cnt = db_.count();
  if (cnt < 0) return -1;
  if (cache_ && static_cast<int64_t>(cache_->count()) > cnt) {
    cnt = static_cast<int64_t>(cache_->count());
  }
  return cnt;
}

int64_t IndexDB::size() {
  ScopedRWLock<> lock(&mlock_, false);
  if (omode_ == 0) {
    db_.set_error(UNIT, __LINE__, "size", Error::EC_INVALID_OPERATION, "not opened");
    return -1;
  }
  int64_t dsiz = db_.size();
  if (dsiz < 0) return -1;
  // Adds the bytes counted for the cache to the embedded size; the temporaries are not included.
  return dsiz + csiz_;
}

// Points at a member, so it stays valid as long as this object. Records still in the cache or the
// temporaries can't be seen through it until a flush or a merge has moved them.
PolyDB* IndexDB::reveal_inner_db() { return &db_; }

// Takes the caller's line and function name so that the error points at the public operation and
// not at this helper.
bool IndexDB::check_writable(int32_t line, const char* func) {
  if (omode_ == 0) {
    db_.set_error(UNIT, line, func, Error::EC_INVALID_OPERATION, "not opened");
    return false;
  }
  if (!cache_) {
    db_.set_error(UNIT, line, func, Error::EC_INVALID_OPERATION, "permission denied");
    return false;
  }
  return true;
}

bool IndexDB::store_cache(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                          bool append) {
  if (append) {
    cache_->append(kbuf, ksiz, vbuf, vsiz);
  } else {
    cache_->set(kbuf, ksiz, vbuf, vsiz);
  }
  // Counts bytes stored since the last flush, not bytes held: writing a 4-byte key with a 6-byte
  // value twice adds 20, even though the second set replaced the first.
  csiz_ += ksiz + vsiz;
  // Reaching the limit exactly doesn't flush. With a limit of 100, a count of 100 stays cached and
  // 101 triggers the flush, whose result becomes the result of the store.
  return csiz_ <= clim_ || flush_cache();
}

// Appends the cached records to one destination in key order, which suits the trees they go into.
// It has to append rather than set, because the destination may already hold earlier parts of the
// same key.
bool IndexDB::flush_cache() {
  report(UNIT, __LINE__, "flush_cache", "flushing the cache");
  double stime = time();
  BasicDB* dest = &db_;
  if (!tmpdbs_.empty()) {
    dest = tmpdbs_[tmpdbsel_].get();
    // Takes the temporaries in turn: with three of them, successive flushes go to 0, 1, 2 and then
    // 0 again.
    tmpdbsel_ = (tmpdbsel_ + 1) % tmpdbs_.size();
  }
  // Records whose append failed stay in the cache for the next flush; the sorter points into
  // the live records, so they are copied out and put back after the walk.
  std::vector<std::pair<std::string, std::string>> kept;
  {
    TinyHashMap::Sorter sorter(cache_.get());
    const char* kbuf;
    const char* vbuf;
    size_t ksiz, vsiz;
    while ((kbuf = sorter.get(&ksiz, &vbuf, &vsiz)) != nullptr) {
      if (!dest->append(kbuf, ksiz, vbuf, vsiz)) {
        // A failure in the embedded database is already in its own record; only a temporary's
        // error has to be copied there.
        if (dest != &db_) copy_error(dest, __LINE__, "flush_cache");
        kept.emplace_back(std::string(kbuf, ksiz), std::string(vbuf, vsiz));
      }
      sorter.step();
    }
  }
  cache_->clear();
  csiz_ = 0;
  for (const auto& rec : kept) {
    cache_->set(rec.first.data(), rec.first.size(), rec.second.data(), rec.second.size());
    // The count restarts from the records put back, so if they alone exceed the limit, the next
    // store tries to flush again.
    csiz_ += rec.first.size() + rec.second.size();
  }
  report(UNIT, __LINE__, "flush_cache", "flushing the cache finished: time=%.6f",
         time() - stime);
  return kept.empty();
}

bool IndexDB::merge_tmpdbs() {
  report(UNIT, __LINE__, "merge_tmpdbs", "merging the temporary databases");
  double stime = time();
  // One ordered pass over all temporaries: the smallest key first, equal keys by the index of
  // their temporary, so that the parts keep the order a read joins them in. Each record is
  // removed from its temporary once appended, so a failed merge leaves exactly the records
  // not yet stored, and the next merge neither loses nor repeats any.
  Comparator* comp = rcomp_;
  // A priority_queue keeps its greatest element on top, so the comparison is reversed: true means
  // a comes after b. With key "a" in temporaries 0 and 2 and "b" in 1, the records come out as a
  // from 0, a from 2, b from 1.
  auto later = [comp](const MergeLine* a, const MergeLine* b) {
    int32_t rv = comp->compare(a->key.data(), a->key.size(), b->key.data(), b->key.size());
    return rv != 0 ? rv > 0 : a->idx > b->idx;
  };
  std::priority_queue<MergeLine*, std::vector<MergeLine*>, decltype(later)> heap(later);
  // Sized once and never grown, because the heap holds pointers to its elements.
  std::vector<MergeLine> lines(tmpdbs_.size());
  bool err = false;
  // False when the temporary's cursor failed for another reason than its end.
  auto advance = [&](MergeLine* line) {
    // Reads without stepping: the record is removed after its append, and the loop relies on the
    // cursor then standing on the next one.
    if (line->cur->get(&line->key, &line->value, false)) {
      heap.push(line);
      return true;
    }
    // The end of a temporary is no error; its line simply isn't pushed again and drops out of the
    // merge.
    if (tmpdbs_[line->idx]->error().code() == Error::EC_NO_RECORD) return true;
    copy_error(tmpdbs_[line->idx].get(), __LINE__, "merge_tmpdbs");
    return false;
  };
  for (size_t i = 0; i < tmpdbs_.size(); i++) {
    lines[i].idx = i;
    lines[i].cur = tmpdbs_[i]->cursor();
    if (lines[i].cur->jump()) {
      if (!advance(&lines[i])) err = true;
    } else if (tmpdbs_[i]->error().code() != Error::EC_NO_RECORD) {
      copy_error(tmpdbs_[i].get(), __LINE__, "merge_tmpdbs");
      err = true;
    }
  }
  // Doesn't start at all if a cursor failed above, since a line missing from the heap would break
  // the order of the parts.
  while (!err && !heap.empty()) {
    MergeLine* line = heap.top();
    heap.pop();
    if (!db_.append(line->key.data(), line->key.size(), line->value.data(),
                    line->value.size())) {
      err = true;
      break;
    }
    if (!line->cur->remove()) {
      copy_error(tmpdbs_[line->idx].get(), __LINE__, "merge_tmpdbs");
      err = true;
      break;
    }
    if (!advance(line)) err = true;
  }
  // The callers close or reuse the temporaries after this, so no cursor may outlive the merge.
  for (auto& line : lines) delete line.cur;
  tmpdbsel_ = 0;
  report(UNIT, __LINE__, "merge_tmpdbs", "merging the temporary databases finished: %.6f",
         time() - stime);
  return !err;
}

// Removes the embedded part and those in the temporaries, but not the cached one, which the
// callers replace or remove themselves. It goes on after a failure so that as many parts as
// possible are gone, and absence counts as success.
bool IndexDB::clean_dbs(const char* kbuf, size_t ksiz) {
  bool err = false;
  if (!db_.remove(kbuf, ksiz) && db_.error().code() != Error::EC_NO_RECORD) err = true;
  for (auto& tdb : tmpdbs_) {
    if (!tdb->remove(kbuf, ksiz) && tdb->error().code() != Error::EC_NO_RECORD) {
      copy_error(tdb.get(), __LINE__, "clean_dbs");
      err = true;
    }
  }
  return !err;
}

// Returns 1 if some part of the key exists, 0 if none does and -1 on an error. The caller must not
// take -1 for absence, or add could store over a record that merely couldn't be read.
int32_t IndexDB::check_impl(const char* kbuf, size_t ksiz) {
  // check returns the size of the value, so 0 is an existing empty record and still counts as
  // found.
  if (db_.check(kbuf, ksiz) >= 0) return 1;
  if (db_.error().code() != Error::EC_NO_RECORD) return -1;
  size_t vsiz;
  if (cache_ && cache_->get(kbuf, ksiz, &vsiz)) return 1;
  for (auto& tdb : tmpdbs_) {
    if (tdb->check(kbuf, ksiz) >= 0) return 1;
    if (tdb->error().code() != Error::EC_NO_RECORD) {
      copy_error(tdb.get(), __LINE__, "check_impl");
      return -1;
    }
  }
  return 0;
}

void IndexDB::copy_error(BasicDB* db, int32_t line, const char* func) {
  Error err = db->error();
  db_.set_error(UNIT, line, func, err.code(), err.message());
}

// Formats the message and sends it as an informational entry through the embedded database's log,
// so index and engine messages arrive in one place.
void IndexDB::report(const char* file, int32_t line, const char* func, const char* format, ...) {
  std::string message;
  va_list ap;
  va_start(ap, format);
  vstrprintf(&message, format, ap);
  va_end(ap);
  db_.log(file, line, func, BasicDB::Logger::LOGKIND_INFO, message.c_str());
}

}  // namespace zembra
