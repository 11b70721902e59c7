// zbfile.cc: the data file with its mapped prefix and undo write-ahead log, and the static
// file-system helpers.
#include "zbfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zbthread.h"
#include "zbutil.h"

namespace zembra {

const char* const File::PATHSTR = "/";
const char* const File::EXTSTR = ".";
const char* const File::CDIRSTR = ".";
const char* const File::PDIRSTR = "..";

namespace {

const char* const WALEXT = "wal";           // the log is the data file's path, ".", "wal"
const char WALMAGIC[] = {'Z', 'W', '\n', 0};  // frozen: first 4 bytes of a log
const int64_t WALHDRSIZ = 12;               // magic and the starting logical size
const int64_t WALMSGHSIZ = 17;              // marker, offset and length of one message
const unsigned char WALMSGMAGIC = 0xEE;     // frozen: marker of a message
const int64_t WALCLRMAX = 1 << 20;          // a log up to this long is zero-filled at commit
const int64_t WALMINCAP = 1 << 16;          // the first pre-sized length of a log

// Writes a signed 64-bit integer big-endian.
void writebe64(char* buf, int64_t num) {
  uint64_t unum = static_cast<uint64_t>(num);
  for (int i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(unum & 0xff);
    unum >>= 8;
  }
}

int64_t readbe64(const char* buf) {
  uint64_t unum = 0;
  for (int i = 0; i < 8; i++) unum = (unum << 8) | static_cast<unsigned char>(buf[i]);
  return static_cast<int64_t>(unum);
}

// Writes all bytes at the offset, repeating after partial writes and interruptions.
bool mywrite(int fd, int64_t off, const void* buf, size_t size) {
  const char* rp = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t wb = ::pwrite(fd, rp, size, off);
    if (wb < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wb == 0) return false;
    rp += wb;
    off += wb;
    size -= wb;
  }
  return true;
}

// Reads all bytes at the offset; false at an error or at the end of the file.
bool myread(int fd, int64_t off, void* buf, size_t size) {
  char* wp = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t rb = ::pread(fd, wp, size, off);
    if (rb < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (rb == 0) return false;
    wp += rb;
    off += rb;
    size -= rb;
  }
  return true;
}

// Sets the whole-file record lock (start 0, length 0: to the end) of the descriptor's open file
// description: F_WRLCK, F_RDLCK or F_UNLCK. Such a lock belongs to the open file description,
// not to the process, so closing another descriptor of the same file keeps it; between
// processes it works as a classic record lock. An interrupted wait is repeated.
bool setlock(int fd, short type, bool wait) {
  struct flock flbuf;
  std::memset(&flbuf, 0, sizeof(flbuf));
  flbuf.l_type = type;
  flbuf.l_whence = SEEK_SET;
  flbuf.l_start = 0;
  flbuf.l_len = 0;
  flbuf.l_pid = 0;
#if defined(F_OFD_SETLK)
  int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
#else
  int cmd = wait ? F_SETLKW : F_SETLK;  // systems without them: a lock of the process
#endif
  while (::fcntl(fd, cmd, &flbuf) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The message of a failed open(2) of the data file.
const char* openerror(int err) {
  switch (err) {
    case ENOENT: return "open failed (file not found)";
    case EACCES: return "open failed (permission denied)";
    case ENOTDIR: return "open failed (invalid path)";
    case EISDIR: return "open failed (directory)";
    case ENOSPC: return "open failed (no space)";
    default: return "open failed";
  }
}

// The message of a failed open(2) of the log, which names no directory or lack of space.
const char* walopenerror(int err) {
  return err == EISDIR || err == ENOSPC ? "open failed" : openerror(err);
}

// Cuts or extends a file, repeating after interruptions.
bool mytruncate(int fd, int64_t size) {
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Extends the file from its physical size psiz to size, with the blocks of every byte below
// min(size, msiz) (the mapped part) reserved first: a write through a shared mapping into a hole
// that a full file system cannot fill kills the process with SIGBUS, while a reservation that
// fails is an error here (errno ENOSPC on a full file system). Bytes below psiz are reserved
// already. A file system that cannot reserve blocks in advance is extended as it is.
bool myextend(int fd, int64_t psiz, int64_t size, int64_t msiz) {
  int64_t rend = std::min(size, msiz);
  if (psiz < rend) {
    int err;
    while ((err = ::posix_fallocate(fd, psiz, rend - psiz)) == EINTR) {
    }
    if (err != 0 && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) {
      errno = err;
      return false;
    }
  }
  return mytruncate(fd, size);
}

// Rounds up to a multiple of the page size; down where up would overflow.
int64_t roundpage(int64_t num) {
  int64_t psiz = PAGESIZ;
  int64_t rem = num % psiz;
  if (rem <= 0) return num;
  return num > INT64MAX - (psiz - rem) ? num - rem : num + psiz - rem;
}

// Whether [off, off + size) lies inside [0, limit), without overflow.
bool inside(int64_t off, size_t size, int64_t limit) {
  return off >= 0 && off <= limit && size <= static_cast<uint64_t>(limit - off);
}

// One message of the log during a replay.
struct WALMessage {
  int64_t off;
  std::string body;
};

}  // namespace

// The state of an open file.
//   Invariants while open: (1) lsiz <= psiz; beyond the mapping the file on disk may be shorter
//   than psiz while a positioned write is in flight (inflight > 0) or after one failed; write
//   and append raise lsiz over their range before writing it, so that an append never reserves
//   a range a write beyond the end is filling, and a failed write lowers it back when nothing
//   was reserved after it (a failed append leaves it inside lsiz); (2) the file on disk is at least
//   min(psiz, msiz) bytes long, so every mapped byte below psiz is backed, and for a
//   writer the blocks of those bytes are reserved (every extension goes through myextend), so
//   that no write through the mapping meets a hole on a full file system; (3) the mapping and
//   the descriptor never change until close.
struct File::Core {
  Mutex alock;            // 9: guards the size updates and the log fields
  TSDKey errmsg;          // per thread: the static text of the last error
  int fd = -1;
  char* map = nullptr;    // shared mapping of the first msiz bytes
  int64_t msiz = 0;
  // The sizes change under alock only; they are atomic so that read_fast can check a range
  // and size() can answer without the mutex.
  std::atomic<int64_t> lsiz{0};     // logical size
  std::atomic<int64_t> psiz{0};     // physical size, may run ahead of lsiz
  std::atomic<int64_t> inflight{0};  // positioned writes that may extend the file, in progress
  std::string path;
  bool recov = false;
  uint32_t omode = 0;
  int walfd = -1;         // log descriptor, opened by the first transaction of an open period
  // The log is written through a shared mapping: a store is in the file's pages at once, so a
  // process killed right after the change a message guards still leaves the message in the
  // file, and logging costs no system call. The mapping stays until close; the log beneath it
  // may be shorter (wallen < walcap after a long log was cut at its commit, or after a short
  // step), and the bytes past wallen are never touched until walreserve extends the log.
  char* walmap = nullptr;
  int64_t walcap = 0;     // mapped bytes of the log
  int64_t walsiz = 0;     // bytes of the log written whole in this transaction
  bool walkeep = false;   // the last abort failed: its log must survive close for the next open
  std::atomic<bool> tran{false};  // set last by begin_transaction, read by writers unlocked
  bool trhard = false;
  int64_t trbase = 0;     // changes below this offset are not logged (except write_transaction)
  // Logical size at the start of the transaction, lowered by truncate; atomic so that a write
  // past it skips the log without alock.
  std::atomic<int64_t> trmsiz{0};
  // Flushes of a hard transaction. Messages are written at once but reach the device only
  // before the first change of a byte that the file held at the start (a byte below trmsiz),
  // so one flush covers every message logged since the last one.
  bool waldirty = false;  // messages written since the log last reached the device
  int64_t wallen = 0;     // the log's length on disk
  int64_t walsynced = -1; // the log's length at its last flush (-1: never flushed)
  int64_t synced = -1;    // the data file's physical size at its last flush (-1: never)

  void seterr(const char* msg) { errmsg.set(const_cast<char*>(msg)); }
  bool writer() const { return (omode & FMWRITER) != 0; }
  std::string walpath() const { return path + EXTCHR + WALEXT; }

  // Growth inside the mapping: when a range ending at end <= msiz passes the physical size, the
  // file is extended by half its physical size beyond end, page-rounded, at most to the mapped
  // size. Called under alock.
  bool growmapped(int64_t end) {
    int64_t cur = psiz.load();
    if (end <= cur) return true;
    int64_t nsiz = std::min(msiz, roundpage(end + cur / 2));
    if (!myextend(fd, cur, nsiz, msiz)) {
      // A file system without room for the whole step may still hold the range itself.
      nsiz = std::min(msiz, roundpage(end));
      if (!myextend(fd, cur, nsiz, msiz)) {
        seterr("ftruncate failed");
        return false;
      }
    }
#ifdef MADV_POPULATE_WRITE
    // The new pages are mapped writable at once, by this one thread: writers appending side by
    // side into fresh pages would otherwise each take a page fault on them, queueing on the
    // page-table lock. Only advice: a system that refuses it faults the pages in as before.
    const int64_t pbeg = roundpage(cur);
    if (nsiz > pbeg) ::madvise(map + pbeg, nsiz - pbeg, MADV_POPULATE_WRITE);
#endif
    psiz.store(nsiz);
    return true;
  }

  // Called under alock.
  void raiselsiz(int64_t end) {
    if (end > lsiz.load()) lsiz.store(end);
  }

  // Flushes the data file to the device: fdatasync while its size is the one flushed last,
  // fsync when it changed. Either also writes the pages changed through the shared mapping,
  // so no msync is needed beside it. Called under alock.
  bool flushdata() {
    const int64_t size = psiz.load();
    if ((size == synced ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
      seterr("fsync failed");
      return false;
    }
    synced = size;
    return true;
  }

  // Makes the first need bytes of the log writable through walmap. The log is pre-sized in
  // steps that double, from WALMINCAP, with its blocks reserved: a full file system fails the
  // logging step instead of a store into a hole of the mapping, and the bytes past the last
  // message read as the end of the log (a zero marker). Called under alock.
  bool walreserve(int64_t need) {
    if (need <= walcap && need <= wallen) return true;
    int64_t cap = std::max(walcap, WALMINCAP);
    while (cap < need) cap = cap > INT64MAX / 2 ? need : cap * 2;
    cap = roundpage(cap);
    if (wallen < cap && !myextend(walfd, wallen, cap, cap)) {
      // A file system or a file size limit without room for the whole step may still hold the
      // message itself.
      cap = roundpage(need);
      if (wallen < cap && !myextend(walfd, wallen, cap, cap)) {
        seterr("ftruncate failed");
        return false;
      }
    }
    wallen = std::max(wallen, cap);
    if (cap > walcap) {
      // The old mapping goes only once the new one stands: a running transaction always has
      // one to clear its log through.
      void* map = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_SHARED, walfd, 0);
      if (map == MAP_FAILED) {
        seterr("mmap failed");
        return false;
      }
      if (walmap) ::munmap(walmap, walcap);
      walmap = static_cast<char*>(map);
      walcap = cap;
    }
    return true;
  }

  // Flushes the log the same way: fdatasync while its pre-sized length stays, which also writes
  // the pages stored through walmap. Called under alock.
  bool flushlog() {
    if ((wallen == walsynced ? ::fdatasync(walfd) : ::fsync(walfd)) != 0) {
      seterr("fsync failed");
      return false;
    }
    walsynced = wallen;
    waldirty = false;
    return true;
  }

  // In a hard transaction, before a change that reaches below end of the bytes the file held at
  // the start: the messages written so far reach the device first. Takes alock.
  bool flushbefore(int64_t off) {
    if (!tran || !trhard) return true;
    std::lock_guard<Mutex> lk(alock);
    if (!waldirty || off >= trmsiz) return true;
    return flushlog();
  }
};

File::File() : core_(new Core) {}

File::~File() {
  if (core_->fd >= 0) close();
  delete core_;
}

const char* File::error() const {
  const char* msg = static_cast<const char*>(core_->errmsg.get());
  return msg ? msg : "no error";
}

bool File::open(const std::string& path, uint32_t mode, int64_t msiz) {
  Core* core = core_;
  if (core->fd >= 0) {
    core->seterr("already opened");
    return false;
  }
  bool writer = (mode & FMWRITER) != 0;
  bool trunc = writer && (mode & FMTRUNCATE);
  bool lock = !(mode & FMNOLOCK);
  // The file is never opened with O_TRUNC: it is cut only once the lock is held, so a failed
  // lock cannot empty a file that another process uses.
  int oflags = O_CLOEXEC;
  if (writer) {
    oflags |= O_RDWR;
    if (mode & FMCREATE) oflags |= O_CREAT;
  } else {
    oflags |= O_RDONLY;
  }
  int fd = ::open(path.c_str(), oflags, 0644);
  if (fd < 0) {
    core->seterr(openerror(errno));
    return false;
  }
  auto fail = [&](const char* msg) {
    core->seterr(msg);
    if (core->map) ::munmap(core->map, core->msiz);
    core->map = nullptr;
    core->msiz = 0;
    core->lsiz.store(0);
    core->psiz.store(0);
    core->path.clear();
    ::close(fd);  // releases the lock of this open file description too
    return false;
  };
  if (lock && !setlock(fd, writer ? F_WRLCK : F_RDLCK, !(mode & FMTRYLOCK))) {
    return fail("fcntl failed");
  }
  struct stat sbuf;
  if (::fstat(fd, &sbuf) != 0) return fail("fstat failed");
  if (!S_ISREG(sbuf.st_mode)) return fail("not a regular file");
  core->path = path;
  core->psiz.store(sbuf.st_size);
  core->lsiz.store(sbuf.st_size);
  bool recov = false;
  if (trunc) {
    // A log of the old content must never be replayed over the new one.
    ::unlink(core->walpath().c_str());
    if (!mytruncate(fd, 0)) return fail("ftruncate failed");
  } else if (lock) {
    core->fd = fd;
    core->omode = mode;
    recov = recover();
    core->fd = -1;
    core->omode = 0;
  }
  if (::fstat(fd, &sbuf) != 0) return fail("fstat failed");
  int64_t fsiz = sbuf.st_size;
  if (msiz > 0) {
    msiz = roundpage(msiz);
    if (!writer) msiz = std::min(msiz, fsiz);
  }
  if (writer && msiz > 0 && fsiz > 0) {
    // The mapped part of the file may hold holes (a file extended by other means, or a log
    // replayed before the mapping): their blocks are reserved before anything is written
    // through the mapping, so a full file system fails the open instead of a later write.
    if (!myextend(fd, 0, fsiz, msiz)) return fail(openerror(errno));
  }
  if (msiz > 0) {
    void* map = ::mmap(nullptr, msiz, writer ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                       fd, 0);
    if (map == MAP_FAILED) return fail("mmap failed");
    core->map = static_cast<char*>(map);
    core->msiz = msiz;
  } else {
    core->map = nullptr;
    core->msiz = 0;
  }
  core->fd = fd;
  core->lsiz.store(fsiz);
  core->psiz.store(fsiz);
  core->recov = recov;
  core->omode = mode;
  core->walfd = -1;
  core->walmap = nullptr;
  core->walcap = 0;
  core->walsiz = 0;
  core->walkeep = false;
  core->synced = -1;
  core->tran = false;
  return true;
}

bool File::close() {
  Core* core = core_;
  if (core->fd < 0) {
    core->seterr("not opened");
    return false;
  }
  bool err = false;
  if (core->tran && !end_transaction(false)) err = true;
  bool keepwal = core->walkeep;
  if (core->walmap && ::munmap(core->walmap, core->walcap) != 0) {
    core->seterr("munmap failed");
    err = true;
  }
  if (core->walfd >= 0) {
    if (::close(core->walfd) != 0) {
      core->seterr("close failed");
      err = true;
    }
    struct stat sbuf;
    std::string walpath = core->walpath();
    if (!keepwal && ::lstat(walpath.c_str(), &sbuf) == 0 && S_ISREG(sbuf.st_mode) &&
        ::unlink(walpath.c_str()) != 0) {
      core->seterr("unlink failed");
      err = true;
    }
  }
  if (core->map && ::munmap(core->map, core->msiz) != 0) {
    core->seterr("munmap failed");
    err = true;
  }
  if (core->lsiz.load() != core->psiz.load() && !mytruncate(core->fd, core->lsiz.load())) {
    core->seterr("ftruncate failed");
    err = true;
  }
  if (!(core->omode & FMNOLOCK) && !setlock(core->fd, F_UNLCK, false)) {
    core->seterr("fcntl failed");
    err = true;
  }
  if (::close(core->fd) != 0) {
    core->seterr("close failed");
    err = true;
  }
  core->fd = -1;
  core->map = nullptr;
  core->msiz = 0;
  core->lsiz.store(0);
  core->psiz.store(0);
  core->path.clear();
  core->recov = false;
  core->omode = 0;
  core->walfd = -1;
  core->walmap = nullptr;
  core->walcap = 0;
  core->walsiz = 0;
  core->walkeep = false;
  core->tran = false;
  return !err;
}

bool File::write(int64_t off, const void* buf, size_t size) {
  Core* core = core_;
  if (size == 0) return true;
  if (!core->writer()) {
    core->seterr("not opened for writing");
    return false;
  }
  if (off < 0 || size > static_cast<uint64_t>(INT64MAX - off)) {
    core->seterr("out of bounds");
    return false;
  }
  if (core->tran && !(walwrite(off, size, core->trbase) && core->flushbefore(off))) return false;
  int64_t end = off + static_cast<int64_t>(size);
  if (end <= core->msiz) {
    {
      std::lock_guard<Mutex> lk(core->alock);
      if (!core->growmapped(end)) return false;
      core->raiselsiz(end);
    }
    std::memcpy(core->map + off, buf, size);
    return true;
  }
  const char* rp = static_cast<const char*>(buf);
  int64_t oldlsiz = 0;
  {
    std::lock_guard<Mutex> lk(core->alock);
    if (off < core->msiz) {
      if (core->psiz.load() < end) {
        if (!myextend(core->fd, core->psiz.load(), end, core->msiz)) {
          core->seterr("ftruncate failed");
          return false;
        }
        core->psiz.store(end);
      }
      size_t hsiz = core->msiz - off;
      std::memcpy(core->map + off, rp, hsiz);
      rp += hsiz;
      size -= hsiz;
      off = core->msiz;
    }
    if (core->psiz.load() < end) {
      if (core->psiz.load() < core->msiz) {
        if (!myextend(core->fd, core->psiz.load(), core->msiz, core->msiz)) {
          core->seterr("ftruncate failed");
          return false;
        }
      }
      core->psiz.store(end);
    }
    oldlsiz = core->lsiz.load();
    core->raiselsiz(end);  // only once the range can be written: a failed extension keeps it
    core->inflight.fetch_add(1);
  }
  bool ok = mywrite(core->fd, off, rp, size);
  if (!ok) {
    // A write that failed (a full file system) gives its range back unless a later write or
    // append has reserved beyond it since.
    std::lock_guard<Mutex> lk(core->alock);
    if (core->lsiz.load() == end && oldlsiz < end) core->lsiz.store(oldlsiz);
  }
  core->inflight.fetch_sub(1);
  if (!ok) {
    core->seterr("mywrite failed");
    return false;
  }
  return true;
}

bool File::write_fast(int64_t off, const void* buf, size_t size) {
  Core* core = core_;
  if (size == 0) return true;
  if (!core->writer()) {
    core->seterr("not opened for writing");
    return false;
  }
  if (!inside(off, size, core->lsiz.load())) {
    core->seterr("out of bounds");
    return false;
  }
  if (core->tran && !(walwrite(off, size, core->trbase) && core->flushbefore(off))) return false;
  const char* rp = static_cast<const char*>(buf);
  if (off < core->msiz) {
    size_t hsiz = std::min<uint64_t>(size, core->msiz - off);
    std::memcpy(core->map + off, rp, hsiz);
    rp += hsiz;
    size -= hsiz;
    off += hsiz;
  }
  if (size > 0 && !mywrite(core->fd, off, rp, size)) {
    core->seterr("mywrite failed");
    return false;
  }
  return true;
}

bool File::append(const void* buf, size_t size) {
  Core* core = core_;
  if (size == 0) return true;
  if (!core->writer()) {
    core->seterr("not opened for writing");
    return false;
  }
  int64_t off, end;
  {
    std::lock_guard<Mutex> lk(core->alock);
    off = core->lsiz.load();
    if (size > static_cast<uint64_t>(INT64MAX - off)) {
      core->seterr("out of bounds");
      return false;
    }
    end = off + static_cast<int64_t>(size);
    if (end <= core->msiz) {
      if (!core->growmapped(end)) return false;
    } else {
      if (off < core->msiz && core->psiz.load() < end) {
        if (!myextend(core->fd, core->psiz.load(), end, core->msiz)) {
          core->seterr("ftruncate failed");
          return false;
        }
      }
      if (core->psiz.load() < end) core->psiz.store(end);
      core->inflight.fetch_add(1);
    }
    core->lsiz.store(end);
  }
  const char* rp = static_cast<const char*>(buf);
  if (off < core->msiz) {
    size_t hsiz = std::min<uint64_t>(size, core->msiz - off);
    std::memcpy(core->map + off, rp, hsiz);
    rp += hsiz;
    size -= hsiz;
    off += hsiz;
  }
  if (end <= core->msiz) return true;
  bool ok = size == 0 || mywrite(core->fd, off, rp, size);
  core->inflight.fetch_sub(1);
  if (!ok) {
    core->seterr("pwrite failed");
    return false;
  }
  return true;
}

// Reads the part of [off, off + size) at or beyond the mapping with positioned reads. The end of
// the file inside the logical size means that a concurrent writer has reserved the range and not
// written it yet: the reader yields and reads again while such a write is in flight, and gives up
// with "pread failed" once none is (the write failed, or another process cut the file).
bool File::readrest(int64_t off, char* wp, size_t size) {
  Core* core = core_;
  bool last = false;
  while (size > 0) {
    ssize_t rb = ::pread(core->fd, wp, size, off);
    if (rb > 0) {
      wp += rb;
      off += rb;
      size -= rb;
      last = false;
      continue;
    }
    if (rb < 0 && errno == EINTR) continue;
    if (rb < 0) {
      core->seterr("pread failed");
      return false;
    }
    if (!inside(off, size, core->lsiz.load())) {
      core->seterr("out of bounds");
      return false;
    }
    if (core->inflight.load() > 0) {
      Thread::yield();
    } else if (!last) {
      last = true;  // the write may have ended between the read and the check: read once more
    } else {
      core->seterr("pread failed");
      return false;
    }
  }
  return true;
}

bool File::read(int64_t off, void* buf, size_t size) {
  Core* core = core_;
  if (size == 0) return true;
  {
    std::lock_guard<Mutex> lk(core->alock);
    if (!inside(off, size, core->lsiz.load())) {
      core->seterr("out of bounds");
      return false;
    }
  }
  return readdata(off, buf, size);
}

bool File::read_fast(int64_t off, void* buf, size_t size) {
  Core* core = core_;
  if (size == 0) return true;
  if (!inside(off, size, core->lsiz.load())) {
    core->seterr("out of bounds");
    return false;
  }
  return readdata(off, buf, size);
}

const char* File::view(int64_t off, size_t size) const {
  const Core* core = core_;
  const int64_t limit = std::min({core->lsiz.load(), core->psiz.load(), core->msiz});
  return inside(off, size, limit) ? core->map + off : nullptr;
}

// Copies the mapped part of a range checked against the logical size, then reads the rest.
bool File::readdata(int64_t off, void* buf, size_t size) {
  Core* core = core_;
  char* wp = static_cast<char*>(buf);
  if (off < core->msiz) {
    size_t hsiz = std::min<uint64_t>(size, core->msiz - off);
    std::memcpy(wp, core->map + off, hsiz);
    wp += hsiz;
    size -= hsiz;
    off += hsiz;
  }
  return size == 0 || readrest(off, wp, size);
}

bool File::truncate(int64_t size) {
  Core* core = core_;
  if (!core->writer()) {
    core->seterr("not opened for writing");
    return false;
  }
  if (size < 0) {
    core->seterr("out of bounds");
    return false;
  }
  if (core->tran && size < core->trmsiz) {
    if (!walwrite(size, core->trmsiz.load() - size, core->trbase) || !core->flushbefore(size)) {
      return false;
    }
    std::lock_guard<Mutex> lk(core->alock);
    core->trmsiz.store(size);
  }
  std::lock_guard<Mutex> lk(core->alock);
  int64_t psiz = core->psiz.load();
  if (size > psiz ? !myextend(core->fd, psiz, size, core->msiz) : !mytruncate(core->fd, size)) {
    core->seterr("ftruncate failed");
    return false;
  }
  core->lsiz.store(size);
  core->psiz.store(size);
  return true;
}

bool File::synchronize(bool hard) {
  Core* core = core_;
  bool err = false;
  std::lock_guard<Mutex> lk(core->alock);
  if (core->writer()) {
    int64_t lsiz = core->lsiz.load();
    if (!mytruncate(core->fd, lsiz)) {
      core->seterr("ftruncate failed");
      err = true;
    }
    if (core->psiz.load() > lsiz) core->psiz.store(lsiz);
  }
  if (hard && !core->flushdata()) err = true;
  return !err;
}

bool File::refresh() {
  Core* core = core_;
  std::lock_guard<Mutex> lk(core->alock);
  struct stat sbuf;
  if (::fstat(core->fd, &sbuf) != 0) {
    core->seterr("fstat failed");
    return false;
  }
  core->lsiz.store(sbuf.st_size);
  core->psiz.store(sbuf.st_size);
  int64_t ssiz = std::min<int64_t>(sbuf.st_size, core->msiz);
  if (ssiz > 0 && ::msync(core->map, ssiz, MS_INVALIDATE) != 0) {
    core->seterr("msync failed");
    return false;
  }
  return true;
}

int64_t File::size() const { return core_->lsiz.load(); }

std::string File::path() const { return core_->path; }

bool File::recovered() const { return core_->recov; }

// Write-ahead log: the data file's path with ".wal" added. Multi-byte integers are big-endian.
//   header, 12 bytes:
//     0  4  magic "ZW\n\0"
//     4  8  logical size of the data file when the transaction began (signed)
//   then messages, each 17 + n bytes:
//     0  1  marker 0xEE
//     1  8  offset of the range in the data file (signed, never negative)
//     9  8  n, the length of the range (signed, never negative)
//    17  n  the bytes of the range before the change
// The log ends at the end of the file or at a zero byte where a marker would stand; a log whose
// first byte is zero holds nothing. A running process keeps the log pre-sized ahead of its last
// message, so zero bytes (or, beyond the first of them, anything) follow it; a reader of either
// shape stops at the zero marker. Every message lies inside the size of the header: changes
// beyond it are undone by cutting the file back.

bool File::begin_transaction(bool hard, int64_t base) {
  Core* core = core_;
  std::lock_guard<Mutex> lk(core->alock);
  if (core->walfd < 0) {
    int walfd = ::open(core->walpath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (walfd < 0) {
      core->seterr(walopenerror(errno));
      return false;
    }
    core->walfd = walfd;
    core->wallen = 0;
    core->walsynced = -1;
  }
  // The header is followed by a zero byte where the first marker stands, so that messages left
  // by a failed abort are never read as part of this transaction. Its first byte is zero while
  // the rest is stored and becomes the magic last: a process killed in between leaves a log
  // that holds nothing.
  if (!core->walreserve(WALHDRSIZ + 1)) return false;
  char* hp = core->walmap;
  hp[0] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(hp + 1, WALMAGIC + 1, sizeof(WALMAGIC) - 1);
  writebe64(hp + sizeof(WALMAGIC), core->lsiz.load());
  hp[WALHDRSIZ] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  hp[0] = WALMAGIC[0];
  std::atomic_signal_fence(std::memory_order_seq_cst);
  core->walsiz = WALHDRSIZ;
  core->waldirty = hard;
  core->walkeep = false;  // the new header ends the failed abort's log
  core->trhard = hard;
  core->trbase = base;
  core->trmsiz.store(core->lsiz.load());
  core->tran = true;
  return true;
}

bool File::write_transaction(int64_t off, size_t size) {
  if (!core_->tran) return true;
  return walwrite(off, size, 0);
}

// Logs the old bytes of [off, off + size), clipped below to base and above to the starting size.
bool File::walwrite(int64_t off, size_t size, int64_t base) {
  Core* core = core_;
  if (size == 0 || off < 0 || size > static_cast<uint64_t>(INT64MAX - off)) return true;
  int64_t end = off + static_cast<int64_t>(size);
  if (end <= base) return true;
  if (off < base) off = base;
  // A range at or past the starting size needs no undo: the abort cuts the file back. That size
  // only falls while the transaction runs, so a range past a value read here is past it still.
  if (off >= core->trmsiz.load()) return true;
  std::lock_guard<Mutex> lk(core->alock);
  if (off >= core->trmsiz.load()) return true;
  end = std::min(end, core->trmsiz.load());
  int64_t len = end - off;
  if (!core->walreserve(core->walsiz + WALMSGHSIZ + len + 1)) return false;
  // The message is stored straight into the log's mapping at the end of the log, where a zero
  // byte stands: the body first, with a zero byte after it where the next marker stands, then
  // the offset and the length, and the marker last. Until the marker is stored the log ends
  // before the message, so a process killed at any store leaves a log of whole messages, and
  // stale bytes of an older log are never read as old bytes.
  char* mp = core->walmap + core->walsiz;
  char* wp = mp + WALMSGHSIZ;
  // Only the mapped bytes backed by the file are copied (invariant 2); the rest is read.
  int64_t mend = std::min(core->msiz, core->psiz.load());
  int64_t cur = off;
  if (cur < mend) {
    int64_t hsiz = std::min(end, mend) - cur;
    std::memcpy(wp, core->map + cur, hsiz);
    wp += hsiz;
    cur += hsiz;
  }
  if (cur < end && !myread(core->fd, cur, wp, end - cur)) {
    core->seterr("pread failed");
    return false;
  }
  mp[WALMSGHSIZ + len] = 0;
  writebe64(mp + 1, off);
  writebe64(mp + 9, len);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  mp[0] = static_cast<char>(WALMSGMAGIC);
  // The change this message guards is stored only after it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  core->walsiz += WALMSGHSIZ + len;
  core->waldirty = core->trhard;
  return true;
}

bool File::end_transaction(bool commit) {
  Core* core = core_;
  std::lock_guard<Mutex> lk(core->alock);
  if (!core->tran) {
    core->seterr("not in transaction");
    return false;
  }
  bool err = false;
  bool clear = true;
  if (!commit) {
    bool damaged = false;
    if (!walapply(core->walfd, core->fd, &damaged)) {
      err = true;
      clear = false;
      core->walkeep = true;
    }
  }
  // The data file reaches the device before the log is cleared: a power loss in between
  // leaves a log that undoes nothing but still matches the data.
  if (core->trhard && !core->flushdata()) err = true;
  if (clear) {
    if (core->walsiz <= WALCLRMAX) {
      // The first byte goes first: from then on the log holds nothing, however far the zeros
      // behind it got when the process is killed.
      core->walmap[0] = 0;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      std::memset(core->walmap + 1, 0, core->walsiz - 1);
    } else if (!mytruncate(core->walfd, 0)) {
      core->seterr("ftruncate failed");
      err = true;
    } else {
      core->wallen = 0;
    }
  }
  if (core->trhard && !core->flushlog()) err = true;
  core->tran = false;
  return !err;
}

// Replays the log read from walfd onto the data file through datafd, newest message first, and
// restores the size of the header. Called under alock (or before the file counts as open).
// *damaged tells that reading stopped at damaged log content rather than at a failed read.
bool File::walapply(int walfd, int datafd, bool* damaged) {
  Core* core = core_;
  *damaged = false;
  off_t lend = ::lseek(walfd, 0, SEEK_END);
  if (lend < WALHDRSIZ) {
    core->seterr("lseek failed");
    return false;
  }
  char hbuf[WALHDRSIZ];
  if (!myread(walfd, 0, hbuf, sizeof(hbuf))) {
    core->seterr("myread failed");
    return false;
  }
  if (hbuf[0] == 0) return true;
  if (std::memcmp(hbuf, WALMAGIC, sizeof(WALMAGIC)) != 0) {
    core->seterr("invalid magic data of WAL");
    *damaged = true;
    return false;
  }
  int64_t tsiz = readbe64(hbuf + sizeof(WALMAGIC));
  if (tsiz < 0) {
    core->seterr("invalid meta data of WAL");
    *damaged = true;
    return false;
  }
  bool err = false;
  std::vector<WALMessage> msgs;
  int64_t pos = WALHDRSIZ;
  int64_t rem = lend - WALHDRSIZ;
  while (rem >= WALMSGHSIZ) {
    char mbuf[WALMSGHSIZ];
    if (!myread(walfd, pos, mbuf, sizeof(mbuf))) {
      core->seterr("myread failed");
      err = true;
      break;
    }
    if (mbuf[0] == 0) {
      rem = 0;
      break;
    }
    if (static_cast<unsigned char>(mbuf[0]) != WALMSGMAGIC) {
      core->seterr("invalid magic data of WAL message");
      err = true;
      *damaged = true;
      break;
    }
    int64_t off = readbe64(mbuf + 1);
    int64_t len = readbe64(mbuf + 9);
    // Every message lies inside the size of the header; a damaged log must never write outside
    // it, and off + len must not overflow.
    if (off < 0 || len < 0 || off > tsiz || len > tsiz - off) {
      core->seterr("invalid meta data of WAL message");
      err = true;
      *damaged = true;
      break;
    }
    rem -= WALMSGHSIZ;
    pos += WALMSGHSIZ;
    if (rem == 0) break;  // a head that ends exactly at the end of the log is ignored
    if (len > rem) {
      core->seterr("too short WAL message");
      err = true;
      *damaged = true;
      break;
    }
    WALMessage msg;
    msg.off = off;
    msg.body.resize(len);
    if (len > 0 && !myread(walfd, pos, &msg.body[0], len)) {
      core->seterr("myread failed");
      err = true;
      break;
    }
    msgs.push_back(std::move(msg));
    pos += len;
    rem -= len;
  }
  if (!err && rem > 0 && rem < WALMSGHSIZ) {
    char cbuf;
    if (!myread(walfd, pos, &cbuf, 1)) {
      core->seterr("myread failed");
      err = true;
    } else if (cbuf != 0) {
      core->seterr("too few messages of WAL");
      err = true;
      *damaged = true;
    }
  }
  // The recorded size and the message ends may lie beyond the file: a transaction that cut
  // the file below its starting size leaves such a log (the cut bytes below its base were not
  // logged). The file is extended over the mapped part first, the messages are written back and
  // the recorded size is restored, so the cut bytes nobody logged return as zeros.
  int64_t mend = 0;
  for (const auto& msg : msgs) mend = std::max<int64_t>(mend, msg.off + msg.body.size());
  int64_t gsiz = std::min(mend, core->msiz);
  if (core->psiz.load() < gsiz) {
    if (myextend(datafd, core->psiz.load(), gsiz, core->msiz)) {
      core->psiz.store(gsiz);
    } else {
      core->seterr("ftruncate failed");
      err = true;
      *damaged = false;
    }
  }
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    int64_t off = it->off;
    const char* rp = it->body.data();
    int64_t size = it->body.size();
    // Only the mapped bytes backed by the file are copied (invariant 2); the rest is written.
    int64_t cend = std::min(core->msiz, core->psiz.load());
    if (off < cend) {
      int64_t hsiz = std::min(size, cend - off);
      std::memcpy(core->map + off, rp, hsiz);
      rp += hsiz;
      size -= hsiz;
      off += hsiz;
    }
    if (size > 0 && !mywrite(datafd, off, rp, size)) {
      core->seterr("pwrite failed");
      err = true;
      *damaged = false;
    }
  }
  int64_t psiz = core->psiz.load();
  if (tsiz > psiz ? !myextend(datafd, psiz, tsiz, core->msiz) : !mytruncate(datafd, tsiz)) {
    core->seterr("ftruncate failed");
    err = true;
    *damaged = false;
  } else {
    core->lsiz.store(tsiz);
    core->psiz.store(tsiz);
  }
  return !err;
}

// Recovers a log left by a crash, before the file is mapped. Returns the recovered flag; every
// message only sets the error text.
bool File::recover() {
  Core* core = core_;
  std::string walpath = core->walpath();
  int walfd = ::open(walpath.c_str(), O_RDWR | O_CLOEXEC);
  if (walfd < 0) return false;
  struct stat dbuf, wbuf;
  if (::fstat(core->fd, &dbuf) != 0 || ::fstat(walfd, &wbuf) != 0 ||
      wbuf.st_uid != dbuf.st_uid) {
    ::close(walfd);
    ::unlink(walpath.c_str());
    return false;
  }
  char mbuf[sizeof(WALMAGIC)];
  if (wbuf.st_size < WALHDRSIZ || !myread(walfd, 0, mbuf, sizeof(mbuf)) ||
      std::memcmp(mbuf, WALMAGIC, sizeof(WALMAGIC)) != 0) {
    // A cleared log, or one cut before its header was whole: its transaction changed nothing.
    ::close(walfd);
    ::unlink(walpath.c_str());
    return true;
  }
  int datafd = core->fd;
  if (!core->writer()) {
    datafd = ::open(core->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (datafd < 0) {
      core->seterr("open failed");
      ::close(walfd);
      return true;
    }
  }
  bool damaged = false;
  bool ok = walapply(walfd, datafd, &damaged);
  if (datafd != core->fd) ::close(datafd);
  if (ok || damaged) {
    if (!mytruncate(walfd, 0)) core->seterr("ftruncate failed");
    if (::close(walfd) != 0) core->seterr("close failed");
    if (::unlink(walpath.c_str()) != 0) core->seterr("unlink failed");
  } else {
    ::close(walfd);
  }
  return true;
}

char* File::read_file(const std::string& path, int64_t* sp, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat sbuf;
  if (::fstat(fd, &sbuf) != 0 || !S_ISREG(sbuf.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (limit < 0) limit = INT64MAX;
  int64_t rsiz = std::min<int64_t>(sbuf.st_size, limit);
  char* buf = new char[rsiz + 1];
  int64_t cnt = 0;
  while (cnt < rsiz) {
    ssize_t rb = ::read(fd, buf + cnt, rsiz - cnt);
    if (rb < 0 && errno == EINTR) continue;
    if (rb <= 0) break;
    cnt += rb;
  }
  buf[cnt] = '\0';
  *sp = cnt;
  ::close(fd);
  return buf;
}

bool File::write_file(const std::string& path, const char* buf, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool err = false;
  while (size > 0) {
    ssize_t wb = ::write(fd, buf, size);
    if (wb < 0 && errno == EINTR) continue;
    if (wb <= 0) {
      err = true;
      break;
    }
    buf += wb;
    size -= wb;
  }
  if (::close(fd) != 0) err = true;
  return !err;
}

bool File::status(const std::string& path, Status* buf) {
  struct stat sbuf;
  if (::lstat(path.c_str(), &sbuf) != 0) return false;
  if (buf) {
    buf->is_directory = S_ISDIR(sbuf.st_mode);
    buf->size = sbuf.st_size;
    buf->mtime = sbuf.st_mtime;
  }
  return true;
}

std::string File::absolute_path(const std::string& path) {
  char* rbuf = ::realpath(path.c_str(), nullptr);
  if (!rbuf) return "";
  std::string apath(rbuf);
  std::free(rbuf);
  return apath;
}

bool File::remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool File::rename(const std::string& opath, const std::string& npath) {
  return ::rename(opath.c_str(), npath.c_str()) == 0;
}

bool File::read_directory(const std::string& path, std::vector<std::string>* strvec) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  struct dirent* dp;
  while ((dp = ::readdir(dir)) != nullptr) {
    if (std::strcmp(dp->d_name, CDIRSTR) && std::strcmp(dp->d_name, PDIRSTR))
      strvec->push_back(dp->d_name);
  }
  return ::closedir(dir) == 0;
}

bool File::make_directory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool File::remove_directory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool File::remove_recursively(const std::string& path) {
  // Each entry is a path and whether its entries were already handled: a directory is listed
  // at most once, so the walk ends even when something resists removal.
  std::vector<std::pair<std::string, bool>> stack;
  stack.emplace_back(path, false);
  bool err = false;
  while (!stack.empty()) {
    std::string cpath = stack.back().first;
    bool listed = stack.back().second;
    struct stat sbuf;
    if (::lstat(cpath.c_str(), &sbuf) != 0) {
      stack.pop_back();
      err = true;
      continue;
    }
    if (!S_ISDIR(sbuf.st_mode)) {
      if (::unlink(cpath.c_str()) != 0) err = true;
      stack.pop_back();
      continue;
    }
    if (::rmdir(cpath.c_str()) == 0) {
      stack.pop_back();
      continue;
    }
    if (listed) {
      stack.pop_back();
      err = true;
      continue;
    }
    stack.back().second = true;
    DirStream dir;
    if (!dir.open(cpath)) {
      stack.pop_back();
      err = true;
      continue;
    }
    std::string name;
    while (dir.read(&name)) {
      std::string npath = cpath + PATHCHR + name;
      if (::unlink(npath.c_str()) != 0) stack.emplace_back(npath, false);
    }
    if (!dir.close()) err = true;
  }
  return !err;
}

std::string File::get_current_directory() {
  char buf[8192];
  if (!::getcwd(buf, sizeof(buf))) return "";
  return buf;
}

bool File::set_current_directory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

bool File::synchronize_whole() {
  ::sync();
  return true;
}

struct DirStream::Core {
  Mutex alock;
  DIR* dir = nullptr;
};

DirStream::DirStream() : core_(new Core) {}

DirStream::~DirStream() {
  if (core_->dir) close();
  delete core_;
}

bool DirStream::open(const std::string& path) {
  std::lock_guard<Mutex> lk(core_->alock);
  if (core_->dir) return false;
  core_->dir = ::opendir(path.c_str());
  return core_->dir != nullptr;
}

bool DirStream::close() {
  std::lock_guard<Mutex> lk(core_->alock);
  if (!core_->dir) return false;
  bool ok = ::closedir(core_->dir) == 0;
  core_->dir = nullptr;
  return ok;
}

bool DirStream::read(std::string* path) {
  std::lock_guard<Mutex> lk(core_->alock);
  if (!core_->dir) return false;
  struct dirent* dp;
  while ((dp = ::readdir(core_->dir)) != nullptr) {
    if (std::strcmp(dp->d_name, File::CDIRSTR) && std::strcmp(dp->d_name, File::PDIRSTR)) {
      *path = dp->d_name;
      return true;
    }
  }
  return false;
}

}  // namespace zembra
