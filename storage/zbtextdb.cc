// zbtextdb.cc: the text database: appends of lines, iteration, parallel scans over ranges that
// begin at line starts, and forward cursors.
#include "zbtextdb.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "zbengine.h"
#include "zbutil.h"

namespace zembra {

namespace {

// Keeps records as the lines of a plain text file, a line's byte offset serving as its key. Visits
// that return a value, from accept, iterate or a cursor, end in append_line, which writes at the
// file's end under alock_ and then publishes the new end in csiz_. Walks take csiz_ once when they
// begin and cut blocks up to that end into lines with split_lines, so later appends stay out of
// their range. mlock_ separates open, close and clear from running operations, while plock_ guards
// path_ alone. Cursors are listed in curs_ so that close, clear and the destructor can reach them.
const char* const UNIT = "zbtextdb";

const size_t KEYSIZ = 16;         // a key: 16 hexadecimal digits of the line's offset
const size_t IOBUFSIZ = 4096;     // block of iterate and the scan workers
const size_t CURBUFSIZ = 1024;    // block of cursors and of the search for range cuts
const size_t LINEBUFSIZ = 1024;   // an appended line up to this size is built on the stack
const size_t MAXTHNUM = 127;      // scan workers at most

// The offset written in a key as hexadecimal digits, either case: leading bytes 0x00 to 0x20
// are passed over, then an optional sign, then digits up to the first other byte or the key's
// end. An offset too large for 64 bits gives INT64MAX (past every file's end), or -1 when the
// key is negative (before its start).
int64_t read_key(const char* kbuf, size_t ksiz) {
  // Bytes are compared as unsigned: where char is signed, a byte of 0x80 or more would be negative
  // and pass the test against ' ' as if it were leading space.
  const unsigned char* rp = reinterpret_cast<const unsigned char*>(kbuf);
  const unsigned char* ep = rp + ksiz;
  while (rp < ep && *rp <= ' ') rp++;
  bool neg = false;
  if (rp < ep && (*rp == '-' || *rp == '+')) {
    neg = *rp == '-';
    rp++;
  }
  // Each digit shifts num by 4 bits, so "1A" gives 1, then 1 * 16 + 10 = 26. A key without digits
  // gives 0, the start of the file.
  uint64_t num = 0;
  bool over = false;
  for (; rp < ep; rp++) {
    int dig;
    if (*rp >= '0' && *rp <= '9') {
      dig = *rp - '0';
    } else if (*rp >= 'A' && *rp <= 'F') {
      dig = *rp - 'A' + 10;
    } else if (*rp >= 'a' && *rp <= 'f') {
      dig = *rp - 'a' + 10;
    } else {
      break;
    }
    // Tested before the shift: the largest num let through is INT64MAX >> 4, which with a last
    // digit of 15 gives exactly INT64MAX. So num always fits int64_t and can be negated below.
    // Once over is set num no longer changes, and the digits left are just passed over.
    if (num > static_cast<uint64_t>(INT64MAX) >> 4) {
      over = true;
    } else {
      num = (num << 4) | dig;
    }
  }
  if (over) return neg ? -1 : INT64MAX;
  return neg ? -static_cast<int64_t>(num) : static_cast<int64_t>(num);
}

// Splits one block, read at offset off, into lines. *line holds the part of a line carried
// over from the blocks before and *loff the offset where that line began. Calls
// proc(loff, lbuf, lsiz) for every line completed in the block; the bytes after the block's
// last '\n' are carried into *line. A false answer of proc stops the split with false.
template <class PROC>
bool split_lines(const char* buf, size_t size, int64_t off, std::string* line, int64_t* loff,
                 PROC proc) {
  // With off 4096 and the first '\n' at index 10 of the block, the line is reported at the old
  // *loff, and *loff then becomes 4096 + 11 = 4107, the start of the next line.
  const char* rp = buf;
  const char* ep = buf + size;
  while (rp < ep) {
    const char* pv = static_cast<const char*>(std::memchr(rp, '\n', ep - rp));
    if (!pv) {
      line->append(rp, ep - rp);
      break;
    }
    bool ok;
    // With nothing carried over, proc gets a pointer straight into the block and no copy is made.
    // Otherwise the line is joined in *line, which is cleared right after the call. In both cases
    // the bytes last only for the call, so a proc that keeps them must copy them.
    if (line->empty()) {
      ok = proc(*loff, rp, static_cast<size_t>(pv - rp));
    } else {
      line->append(rp, pv - rp);
      ok = proc(*loff, line->data(), line->size());
      line->clear();
    }
    *loff = off + (pv + 1 - buf);
    if (!ok) return false;
    rp = pv + 1;
  }
  return true;
}

}  // namespace

TextDB::TextDB()
    : logger_(nullptr),
      logkinds_(0),
      mtrigger_(nullptr),
      omode_(0),
      writer_(false),
      autotran_(false),
      autosync_(false) {}

TextDB::~TextDB() {
  // close takes mlock_ itself, so it has to run before the lock below is taken.
  if (omode_ != 0) close();
  ScopedRWLock lock(&mlock_, true);
  // The cursors are not deleted here, only cut loose: with db_ null their operations answer false
  // and their destructors leave the lock of the destroyed database alone.
  for (Cursor* cur : curs_) cur->db_ = nullptr;
  curs_.clear();
}

// Key: the offset as 16 upper-case hexadecimal digits, most significant first; frozen.
void TextDB::write_key(char* kbuf, int64_t off) {
  static const char DIGITS[] = "0123456789ABCDEF";
  uint64_t num = static_cast<uint64_t>(off);
  // Fills from the last digit backwards, 4 bits at a time, so offset 26 becomes
  // "000000000000001A". The fixed width and the digits' ascending byte values make keys sort
  // bytewise in the same order as their lines lie in the file.
  for (int i = KEYSIZ - 1; i >= 0; i--) {
    kbuf[i] = DIGITS[num & 0xf];
    num >>= 4;
  }
}

// The method lock is held as reader even for a writable visit, so several threads can append at
// once; append_line puts their writes in order with alock_.
bool TextDB::accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept")) return false;
  if (writable && !check_permission(this, writer_, UNIT, __LINE__, "accept")) return false;
  return accept_impl(kbuf, ksiz, visitor);
}

// No line is looked up by the key: the visitor is told that the record is absent, and a value it
// returns becomes a new line. The key is not stored, as the new line's key is the offset where it
// lands. NOP and REMOVE leave the file as it is.
bool TextDB::accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor) {
  size_t vsiz = 0;
  const char* vbuf = visitor->visit_empty(kbuf, ksiz, &vsiz);
  if (vbuf == Visitor::NOP || vbuf == Visitor::REMOVE) return true;
  return append_line(vbuf, vsiz, "accept");
}

// Joins value and '\n' in one buffer so that the line goes out in a single append call made under
// alock_. A value of up to 1023 bytes fits the stack buffer with its '\n'; a longer one goes to
// the heap. Callers hold mlock_ as reader or writer, and this method must not take it again.
bool TextDB::append_line(const char* vbuf, size_t vsiz, const char* func) {
  char stack[LINEBUFSIZ];
  std::unique_ptr<char[]> heap;
  char* buf = stack;
  size_t rsiz = vsiz + 1;
  if (rsiz > sizeof(stack)) {
    heap.reset(new char[rsiz]);
    buf = heap.get();
  }
  std::memcpy(buf, vbuf, vsiz);
  buf[vsiz] = '\n';
  bool ok;
  {
    // While alock_ is held no other append is running, so the file's size is the end of this
    // finished append (1).
    std::lock_guard<Mutex> lk(alock_);
    ok = file_.append(buf, rsiz);
    // csiz_ moves only after the append has succeeded, since scans and cursors read up to it
    // without taking alock_. After a failed append it keeps the old end.
    if (ok) csiz_.set(file_.size());
  }
  if (!ok) {
    set_error(UNIT, __LINE__, func, Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  // Runs after alock_ is released, so other threads can append while this one waits for the
  // device. When it fails, the call answers false although the line is already in the file and
  // counted in csiz_.
  if (autosync_ && !file_.synchronize(true)) {
    set_error(UNIT, __LINE__, func, Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  return true;
}

bool TextDB::clear() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "clear")) return false;
  if (!check_permission(this, writer_, UNIT, __LINE__, "clear")) return false;
  // Done before the cut because the cursors' offsets refer to bytes that are about to disappear.
  disable_cursors();
  if (!file_.truncate(0)) {
    set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  csiz_.set(0);
  if (autosync_ && !file_.synchronize(true)) {
    set_error(UNIT, __LINE__, "clear", Error::EC_SYSTEM_ERROR, file_.error());
    return false;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLEAR, "clear");
  return true;
}

int64_t TextDB::count() {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "count")) return -1;
  set_error(UNIT, __LINE__, "count", Error::EC_NOT_IMPLEMENTED, "not implemented");
  return -1;
}

// The constructor registers the cursor in curs_ and its destructor removes it. The database never
// deletes it, so that is left to the caller.
TextDB::Cursor* TextDB::cursor() { return new Cursor(this); }

BasicDB::Error TextDB::error() const { return error_; }

// Stores the error first and then logs it through report. report takes plock_, so a caller must
// not hold that lock here.
void TextDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                       const char* message) {
  error_->set(code, message);
  report(file, line, func, error_kind(code), "%d: %s: %s", static_cast<int>(code),
         Error::codename(code), message);
}

bool TextDB::open(const std::string& path, uint32_t mode) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_closed(this, omode_, UNIT, __LINE__, "open")) return false;
  if (!check_mode(this, mode, UNIT, __LINE__)) return false;
  report(UNIT, __LINE__, "open", Logger::LOGKIND_DEBUG, "opening the database (path=%s)",
         path.c_str());
  // Reset on every open, because an earlier writer session, or an open that failed halfway, may
  // have left them set.
  writer_ = false;
  autotran_ = false;
  autosync_ = false;
  uint32_t fmode = File::FMREADER;
  // Creating, truncating and the automatic modes are looked at only together with MODE_WRITER; a
  // reader's mode bits for them have no effect.
  if (mode & MODE_WRITER) {
    writer_ = true;
    autotran_ = (mode & MODE_AUTO_TRANSACTION) != 0;
    autosync_ = (mode & MODE_AUTO_SYNC) != 0;
    fmode = File::FMWRITER;
    if (mode & MODE_CREATE) fmode |= File::FMCREATE;
    if (mode & MODE_TRUNCATE) fmode |= File::FMTRUNCATE;
  }
  if (mode & MODE_NO_LOCK) fmode |= File::FMNOLOCK;
  if (mode & MODE_TRY_LOCK) fmode |= File::FMTRYLOCK;
  if (!file_.open(path, fmode, 0)) {
    const char* emsg = file_.error();
    Error::Code code = Error::EC_SYSTEM_ERROR;
    // The cause is known only from the parenthesised text in the file's message, so these strings
    // must match the wording that File uses. A message that matches none stays a system error.
    if (std::strstr(emsg, "(permission denied)") || std::strstr(emsg, "(directory)")) {
      code = Error::EC_NO_PERMISSION;
    } else if (std::strstr(emsg, "(file not found)") || std::strstr(emsg, "(invalid path)")) {
      code = Error::EC_NO_REPOSITORY;
    }
    set_error(UNIT, __LINE__, "open", code, emsg);
    return false;
  }
  if (autosync_ && !File::synchronize_whole()) {
    set_error(UNIT, __LINE__, "open", Error::EC_SYSTEM_ERROR,
              "synchronizing the file system failed");
    file_.close();
    return false;
  }
  // The lines already in the file lie below this end, so walks cover them together with lines
  // appended later.
  csiz_.set(file_.size());
  {
    std::lock_guard<Mutex> lk(plock_);
    path_ = path;
  }
  // A non-zero omode_ is what marks the database open. It is set after the last step that can
  // fail, so each failed return above leaves the object closed.
  omode_ = mode;
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OPEN, "open");
  return true;
}

bool TextDB::close() {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "close")) return false;
  report(UNIT, __LINE__, "close", Logger::LOGKIND_DEBUG, "closing the database (path=%s)",
         path_.c_str());
  disable_cursors();
  bool err = false;
  if (!file_.close()) {
    set_error(UNIT, __LINE__, "close", Error::EC_SYSTEM_ERROR, file_.error());
    err = true;
  }
  // Reset even when closing the file failed: the object then counts as closed and can be opened
  // again, and the failure shows only in the result.
  omode_ = 0;
  {
    std::lock_guard<Mutex> lk(plock_);
    path_.clear();
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_CLOSE, "close");
  return !err;
}

// Holding the method lock as writer keeps other threads' appends from falling between those of
// this call.
bool TextDB::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor, bool writable) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "accept_bulk")) return false;
  if (writable && !check_permission(this, writer_, UNIT, __LINE__, "accept_bulk")) return false;
  visitor->visit_before();
  bool err = false;
  for (const std::string& key : keys) {
    // A failure is remembered but does not end the loop, so the remaining keys are still visited.
    if (!accept_impl(key.data(), key.size(), visitor)) err = true;
  }
  visitor->visit_after();
  return !err;
}

bool TextDB::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "iterate")) return false;
  if (writable && !check_permission(this, writer_, UNIT, __LINE__, "iterate")) return false;
  visitor->visit_before();
  bool err = false;
  if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "beginning", 0, -1)) {
    err = true;
  }
  // Lines the visitor appends lie at or beyond end, so the walk does not meet them.
  int64_t end = csiz_.get();
  char buf[IOBUFSIZ];
  std::string line;
  int64_t loff = 0;
  int64_t cnt = 0;
  // The key handed to the visitor is the line's own offset, which Cursor::jump accepts to return
  // to that line.
  auto proc = [&](int64_t off, const char* lbuf, size_t lsiz) {
    char kbuf[KEYSIZ];
    write_key(kbuf, off);
    size_t vsiz = 0;
    const char* vbuf = visitor->visit_full(kbuf, sizeof(kbuf), lbuf, lsiz, &vsiz);
    // A line is never changed in place: a returned value is added at the end of the file and the
    // visited line stays, and REMOVE does the same as NOP. append_line takes alock_ but not
    // mlock_, which this thread already holds as writer.
    if (vbuf != Visitor::NOP && vbuf != Visitor::REMOVE && !append_line(vbuf, vsiz, "iterate")) {
      return false;
    }
    cnt++;
    if (!check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "processing", cnt,
                        -1)) {
      return false;
    }
    return true;
  };
  for (int64_t off = 0; !err && off < end;) {
    // The last block is cut at end: with end at 5000 the reads are 4096 and then 904 bytes. A line
    // that spans both is carried from one to the other in line.
    size_t rsiz = static_cast<size_t>(std::min<int64_t>(sizeof(buf), end - off));
    if (!file_.read_fast(off, buf, rsiz)) {
      set_error(UNIT, __LINE__, "iterate", Error::EC_SYSTEM_ERROR, file_.error());
      err = true;
    } else if (!split_lines(buf, rsiz, off, &line, &loff, proc)) {
      err = true;
    }
    off += rsiz;
  }
  if (!err && !check_progress(this, UNIT, __LINE__, "iterate", checker, "iterate", "ending", -1,
                              -1)) {
    err = true;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "iterate");
  visitor->visit_after();
  return !err;
}

// Splits [0, size) into at most num ranges that touch without overlapping. For size 100 and num 4
// chunk is 25: the search starts at 25, and a '\n' at 30 ends the first range at 31; the next
// search starts at 31 + 25 = 56. num must not be 0, since it divides size.
bool TextDB::cut_ranges(int64_t size, size_t num,
                        std::vector<std::pair<int64_t, int64_t>>* ranges) {
  int64_t chunk = size / static_cast<int64_t>(num);
  char buf[CURBUFSIZ];
  int64_t beg = 0;
  while (beg < size) {
    // The next range starts after the first '\n' at or beyond beg + chunk; each range is thus
    // longer than chunk, which keeps their number within num.
    int64_t next = size;
    // The last range allowed takes the rest of the file without a search. With fewer bytes than
    // num chunk is 0, yet a range still ends after a '\n' at or beyond its start, so it holds at
    // least one byte and the loop moves on.
    if (ranges->size() + 1 < num) {
      for (int64_t off = beg + chunk; off < size;) {
        size_t rsiz = static_cast<size_t>(std::min<int64_t>(sizeof(buf), size - off));
        if (!file_.read_fast(off, buf, rsiz)) {
          set_error(UNIT, __LINE__, "scan_parallel", Error::EC_SYSTEM_ERROR, file_.error());
          return false;
        }
        const char* pv = static_cast<const char*>(std::memchr(buf, '\n', rsiz));
        if (pv) {
          next = off + (pv + 1 - buf);
          break;
        }
        off += rsiz;
      }
    }
    ranges->emplace_back(beg, next);
    beg = next;
  }
  return true;
}

// Holds the method lock as reader, so appends may go on during the scan. visit_full is called from
// several worker threads, so the visitor must stand concurrent calls. Its answers are ignored,
// which makes the scan read-only.
bool TextDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "scan_parallel")) return false;
  thnum = scan_thread_count(thnum, MAXTHNUM);
  visitor->visit_before();
  bool err = false;
  if (!check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                      "beginning", -1, -1)) {
    err = true;
  }
  // Appends running meanwhile lie at or beyond end (1), so no worker reads a line half written.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (!err && !cut_ranges(csiz_.get(), thnum, &ranges)) err = true;
  if (!err) {
    // Worker i visits the lines of the i-th range, which begins at a line start. Its failure is
    // kept in its own slot of werrs, not in its thread's record; the caller sets it after the
    // join.
    std::vector<Error> werrs(ranges.size());
    run_scan_workers(this, &error_, ranges.size(), [&](size_t i) {
      const int64_t beg = ranges[i].first;
      const int64_t end = ranges[i].second;
      Error* werr = &werrs[i];
      char buf[IOBUFSIZ];
      std::string line;
      int64_t loff = beg;
      auto proc = [&](int64_t off, const char* lbuf, size_t lsiz) {
        char kbuf[KEYSIZ];
        write_key(kbuf, off);
        size_t vsiz;
        visitor->visit_full(kbuf, sizeof(kbuf), lbuf, lsiz, &vsiz);
        // Called from the workers at the same time. They share no line counter, so the count is
        // passed as -1.
        if (checker && !checker->check("scan_parallel", "processing", -1, -1)) {
          werr->set(Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
          return false;
        }
        return true;
      };
      for (int64_t off = beg; off < end;) {
        size_t rsiz = static_cast<size_t>(std::min<int64_t>(sizeof(buf), end - off));
        if (!file_.read_fast(off, buf, rsiz)) {
          werr->set(Error::EC_SYSTEM_ERROR, file_.error());
          return true;
        }
        if (!split_lines(buf, rsiz, off, &line, &loff, proc)) return true;
        off += rsiz;
      }
      return true;
    });
    // Runs in the calling thread, whose error record is the one its caller will read. Failures are
    // set in the order of the ranges.
    for (const Error& werr : werrs) {
      if (werr.code() != Error::EC_SUCCESS) {
        set_error(UNIT, __LINE__, "scan_parallel", werr.code(), werr.message());
        err = true;
      }
    }
  }
  if (!err && !check_progress(this, UNIT, __LINE__, "scan_parallel", checker, "scan_parallel",
                              "ending", -1, -1)) {
    err = true;
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_ITERATE, "scan_parallel");
  visitor->visit_after();
  return !err;
}

bool TextDB::synchronize(bool hard, FileProcessor* proc, ProgressChecker* checker) {
  ScopedRWLock lock(&mlock_, false);
  if (!check_open(this, omode_, UNIT, __LINE__, "synchronize")) return false;
  bool err = false;
  // A reader has nothing to flush, but its post processor below still runs.
  if (writer_) {
    if (!check_progress(this, UNIT, __LINE__, "synchronize", checker, "synchronize",
                        "synchronizing the file", -1, -1)) {
      return false;
    }
    if (!file_.synchronize(hard)) {
      set_error(UNIT, __LINE__, "synchronize", Error::EC_SYSTEM_ERROR, file_.error());
      err = true;
    }
  }
  if (proc) {
    if (!check_progress(this, UNIT, __LINE__, "synchronize", checker, "synchronize",
                        "running the post processor", -1, -1)) {
      return false;
    }
    if (!run_processor(this, UNIT, __LINE__, proc, "synchronize", "postprocessing failed", path_,
                       -1, file_.size())) {
      err = true;
    }
  }
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
  return !err;
}

// Works on a closed database too, passing -1 as the size. With writable the lock shuts out other
// operations while proc runs; without it, other readers of the lock, appends included, go on.
bool TextDB::occupy(bool writable, FileProcessor* proc) {
  ScopedRWLock lock(&mlock_, writable);
  bool ok = run_processor(this, UNIT, __LINE__, proc, "occupy", "processing failed", path_, -1,
                          omode_ != 0 ? file_.size() : -1);
  trigger_meta(mtrigger_, MetaTrigger::TRIGGER_OCCUPY, "occupy");
  return ok;
}

// The common answer of the transaction calls and of the cursors' backward moves. It takes mlock_,
// so it must not be called with that lock held.
bool TextDB::refuse(const char* func) {
  ScopedRWLock lock(&mlock_, true);
  return not_implemented(this, omode_, UNIT, __LINE__, func);
}

bool TextDB::begin_transaction(bool) { return refuse("begin_transaction"); }

bool TextDB::begin_transaction_try(bool) { return refuse("begin_transaction_try"); }

bool TextDB::end_transaction(bool) { return refuse("end_transaction"); }

int64_t TextDB::size() {
  return read_open(&mlock_, this, omode_, UNIT, __LINE__, "size", int64_t{-1},
                   [&] { return file_.size(); });
}

// Takes only plock_, so a callback that runs while its thread holds mlock_, such as a file
// processor, can call it without locking mlock_ twice.
std::string TextDB::path() {
  std::lock_guard<Mutex> lk(plock_);
  return path_;
}

bool TextDB::status(std::map<std::string, std::string>* strmap) {
  ScopedRWLock lock(&mlock_, true);
  if (!check_open(this, omode_, UNIT, __LINE__, "status")) return false;
  fill_status(strmap, DBTYPE_TEXT, DBTYPE_TEXT, path_, nullptr, 0);
  (*strmap)["size"] = strprintf("%lld", static_cast<long long>(file_.size()));
  return true;
}

void TextDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                 const char* message) {
  pass_log(&mlock_, logger_, file, line, func, kind, message);
}

bool TextDB::tune_logger(Logger* logger, uint32_t kinds) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_logger", [&] {
    logger_ = logger;
    logkinds_ = kinds;
  });
}

bool TextDB::tune_meta_trigger(MetaTrigger* trigger) {
  return tune_closed(&mlock_, this, omode_, UNIT, __LINE__, "tune_meta_trigger",
                     [&] { mtrigger_ = trigger; });
}

void TextDB::report(const char* file, int32_t line, const char* func, Logger::Kind kind,
                    const char* format, ...) {
  // Tested first, so that an unwanted message costs neither the copy of the path nor the
  // formatting.
  if (!logger_ || !(logkinds_ & kind)) return;
  // The path is copied so that plock_ is free again before the logger runs; a logger that asks for
  // path() would otherwise meet the lock held by its own thread.
  std::string path;
  {
    std::lock_guard<Mutex> lk(plock_);
    path = path_;
  }
  va_list ap;
  va_start(ap, format);
  report_valist(logger_, logkinds_, path, file, line, func, kind, format, ap);
  va_end(ap);
}

// INT64MAX is never below a cursor's end_, so read_next fetches no further block until a jump sets
// a new range. The caller holds mlock_ as writer, which keeps cursors from moving meanwhile.
void TextDB::disable_cursors() {
  for (Cursor* cur : curs_) cur->off_ = INT64MAX;
}

// Starts without a position: off_ lies past end_, so accept and step report that there is no
// record until a jump succeeds.
TextDB::Cursor::Cursor(TextDB* db) : db_(db), off_(INT64MAX), end_(0), loff_(0) {
  ScopedRWLock lock(&db_->mlock_, true);
  db_->curs_.push_back(this);
}

TextDB::Cursor::~Cursor() {
  if (!db_) return;
  ScopedRWLock lock(&db_->mlock_, true);
  db_->curs_.remove(this);
}

// Queued lines and the carried part belong to the old position and would otherwise be mixed with
// the new one. off is taken as the start of a line. end stays fixed until the next jump, so lines
// appended later are not seen before that.
void TextDB::Cursor::reset(int64_t off, int64_t end) {
  off_ = off;
  end_ = end;
  queue_.clear();
  line_.clear();
  loff_ = off;
}

// Reads blocks until at least one line is queued or the range ends; a line of 3000 bytes starting
// at a block's start takes three blocks of 1024. True with an empty queue means the end was
// reached, so callers test the queue again. False means a read error, already recorded. An
// unfinished tail waits in line_ for the next call.
bool TextDB::Cursor::read_next() {
  char buf[CURBUFSIZ];
  auto proc = [&](int64_t off, const char* lbuf, size_t lsiz) {
    // Copied, because the bytes lie in buf or line_, which do not keep them beyond this call.
    queue_.emplace_back(off, std::string(lbuf, lsiz));
    return true;
  };
  while (queue_.empty() && off_ < end_) {
    size_t rsiz = static_cast<size_t>(std::min<int64_t>(sizeof(buf), end_ - off_));
    if (!db_->file_.read_fast(off_, buf, rsiz)) {
      db_->set_error(UNIT, __LINE__, "read_next", Error::EC_SYSTEM_ERROR, db_->file_.error());
      return false;
    }
    split_lines(buf, rsiz, off_, &line_, &loff_, proc);
    off_ += rsiz;
  }
  return true;
}

bool TextDB::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "accept")) return false;
  if (writable && !check_permission(db_, db_->writer_, UNIT, __LINE__, "accept")) return false;
  if (queue_.empty() && !read_next()) return false;
  if (queue_.empty()) return no_record(db_, UNIT, __LINE__, "accept");
  // A reference into the queue, so the line must not be popped before the visitor and the append
  // are done with it.
  const Line& rec = queue_.front();
  char kbuf[KEYSIZ];
  write_key(kbuf, rec.first);
  size_t vsiz = 0;
  const char* vbuf = visitor->visit_full(kbuf, sizeof(kbuf), rec.second.data(),
                                         rec.second.size(), &vsiz);
  bool err = false;
  if (vbuf != Visitor::NOP && vbuf != Visitor::REMOVE && !db_->append_line(vbuf, vsiz, "accept")) {
    err = true;
  }
  // The step is made even when the append failed.
  if (step) queue_.pop_front();
  return !err;
}

bool TextDB::Cursor::jump() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  reset(0, db_->csiz_.get());
  if (end_ < 1) return no_record(db_, UNIT, __LINE__, "jump");
  return true;
}

// An offset need not be a line's start: for a line "abcdef" at offset 0, the key 3 finds "def",
// reported under key 3. An offset at or beyond the current end, or a negative one, gives no
// record.
bool TextDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, true);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "jump")) return false;
  int64_t off = read_key(kbuf, ksiz);
  reset(off, db_->csiz_.get());
  if (off < 0 || off >= end_) {
    off_ = INT64MAX;  // a negative offset must never be read
    return no_record(db_, UNIT, __LINE__, "jump");
  }
  return true;
}

bool TextDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

// A detached cursor answers false without recording an error, as there is no database left to hold
// it.
bool TextDB::Cursor::jump_back() { return db_ && db_->refuse("jump_back"); }

bool TextDB::Cursor::jump_back(const char*, size_t) { return jump_back(); }

bool TextDB::Cursor::jump_back(const std::string& key) {
  return jump_back(key.data(), key.size());
}

bool TextDB::Cursor::step() {
  if (!db_) return false;
  ScopedRWLock lock(&db_->mlock_, false);
  if (!check_open(db_, db_->omode_, UNIT, __LINE__, "step")) return false;
  // The queue may be empty right after a jump, so a block is read first; the step then drops the
  // line at the jump's position rather than nothing.
  if (queue_.empty() && !read_next()) return false;
  if (queue_.empty()) return no_record(db_, UNIT, __LINE__, "step");
  queue_.pop_front();
  return true;
}

bool TextDB::Cursor::step_back() { return db_ && db_->refuse("step_back"); }

BasicDB* TextDB::Cursor::db() { return db_; }

}  // namespace zembra
