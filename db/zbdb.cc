// zbdb.cc: the record operations, bulk operations, cursor conveniences, snapshots and copy that
// BasicDB builds on an engine's accept, accept_bulk, iterate and synchronize.
#include "zbdb.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "zbfile.h"


namespace zembra {

namespace {

const char* const UNIT = "zbdb";

// Units of the fractional part of a decimal record: 10^-15.
const int64_t DECUNIT = 1000000000000000LL;

// Writes a 64-bit integer big-endian into 8 bytes.
void write_int64(char* buf, int64_t num) {
  uint64_t un = static_cast<uint64_t>(num);
  for (int i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(un & 0xff);
    un >>= 8;
  }
}

// Reads a 64-bit big-endian integer from 8 bytes.
int64_t read_int64(const char* buf) {
  uint64_t un = 0;
  for (int i = 0; i < 8; i++) un = (un << 8) | static_cast<unsigned char>(buf[i]);
  return static_cast<int64_t>(un);
}

// Copies bytes into a new array with one uncounted zero byte after them.
char* dup_bytes(const char* buf, size_t size) {
  char* res = new char[size + 1];
  std::memcpy(res, buf, size);
  res[size] = '\0';
  return res;
}

// Copies a key and a value into one new array: the key, a zero byte, the value, a zero byte.
char* dup_record(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  char* res = new char[ksiz + 1 + vsiz + 1];
  std::memcpy(res, kbuf, ksiz);
  res[ksiz] = '\0';
  std::memcpy(res + ksiz + 1, vbuf, vsiz);
  res[ksiz + 1 + vsiz] = '\0';
  return res;
}

// Magic data at the head of a snapshot stream: "ZBSS\n" and a zero byte; frozen.
const char SSMAGIC[] = "ZBSS\n";
const size_t SSMAGICSIZ = sizeof(SSMAGIC);  // the terminator is the sixth byte
const unsigned char SSRECMARK = 0x00;       // before every record
const unsigned char SSENDMARK = 0xFF;       // after the last record
const size_t SSIOBUFSIZ = 8192;             // records up to this size load without allocation
const size_t SSMAXVNUM = 10;                // bytes of the longest varnum of a 64-bit number

// Stores one value into an existing record (when full is set) and into an absent one (when
// empty is set), leaving the other case alone, and notes whether it stored: set, add, replace
// and a cursor's set_value.
class StoreVisitor : public DB::Visitor {
 public:
  StoreVisitor(const char* vbuf, size_t vsiz, bool full, bool empty)
      : vbuf_(vbuf), vsiz_(vsiz), full_(full), empty_(empty), ok_(false) {}
  bool ok() const { return ok_; }
  const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
    return full_ ? store(sp) : NOP;
  }
  const char* visit_empty(const char*, size_t, size_t* sp) override {
    return empty_ ? store(sp) : NOP;
  }

 private:
  const char* store(size_t* sp) {
    ok_ = true;
    *sp = vsiz_;
    return vbuf_;
  }
  const char* vbuf_;
  size_t vsiz_;
  bool full_;
  bool empty_;
  bool ok_;
};

// Whether two paths name one file: the same text, or the same device and inode (links
// followed), so that a hard or symbolic link to a file is that file.
bool samefile(const std::string& apath, const std::string& bpath) {
  if (apath == bpath) return true;
  struct stat abuf, bbuf;
  return ::stat(apath.c_str(), &abuf) == 0 && ::stat(bpath.c_str(), &bbuf) == 0 &&
         abuf.st_dev == bbuf.st_dev && abuf.st_ino == bbuf.st_ino;
}

// Whether dest, a path that does not exist yet, would be made inside the directory dir: its
// parent, with links followed, is dir or lies below it. A dest that exists, or whose parent
// cannot be resolved, cannot be made by the copy at all, so it is not inside.
bool insidedir(const std::string& dir, const std::string& dest) {
  struct stat sbuf;
  if (::stat(dir.c_str(), &sbuf) != 0 || !S_ISDIR(sbuf.st_mode)) return false;
  if (::lstat(dest.c_str(), &sbuf) == 0) return false;
  std::string parent = dest;
  while (parent.size() > 1 && parent.back() == File::PATHCHR) parent.pop_back();
  size_t pos = parent.rfind(File::PATHCHR);
  parent = pos == std::string::npos ? File::CDIRSTR
           : pos == 0               ? File::PATHSTR
                                    : parent.substr(0, pos);
  const std::string rdir = File::absolute_path(dir);
  const std::string rparent = File::absolute_path(parent);
  if (rdir.empty() || rparent.empty()) return false;
  const std::string prefix = rdir.back() == File::PATHCHR ? rdir : rdir + File::PATHCHR;
  return rparent == rdir || rparent.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const char* const DB::Visitor::NOP = reinterpret_cast<const char*>(0);
const char* const DB::Visitor::REMOVE = reinterpret_cast<const char*>(1);

const char* DB::Visitor::visit_full(const char*, size_t, const char*, size_t, size_t*) {
  return NOP;
}

const char* DB::Visitor::visit_empty(const char*, size_t, size_t*) { return NOP; }

void DB::Visitor::visit_before() {}

void DB::Visitor::visit_after() {}

const char* BasicDB::Error::codename(Code code) {
  switch (code) {
    case EC_SUCCESS: return "success";
    case EC_NOT_IMPLEMENTED: return "not implemented";
    case EC_INVALID_OPERATION: return "invalid operation";
    case EC_NO_REPOSITORY: return "no repository";
    case EC_NO_PERMISSION: return "no permission";
    case EC_BROKEN_FILE: return "broken file";
    case EC_RECORD_DUPLICATION: return "record duplication";
    case EC_NO_RECORD: return "no record";
    case EC_LOGICAL_INCONSISTENCY: return "logical inconsistency";
    case EC_SYSTEM_ERROR: return "system error";
    default: break;
  }
  return "miscellaneous error";
}

void BasicDB::report_valist(Logger* logger, uint32_t kinds, const std::string& path,
                            const char* file, int32_t line, const char* func, Logger::Kind kind,
                            const char* format, va_list ap) {
  if (!logger || !(kinds & kind)) return;
  std::string message = path.empty() ? "-" : path;
  message.append(": ");
  vstrprintf(&message, format, ap);
  logger->log(file, line, func, kind, message.c_str());
}

BasicDB::Logger::Kind BasicDB::error_kind(Error::Code code) {
  return code == Error::EC_BROKEN_FILE || code == Error::EC_SYSTEM_ERROR ? Logger::LOGKIND_ERROR
                                                                          : Logger::LOGKIND_INFO;
}

bool BasicDB::set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  StoreVisitor visitor(vbuf, vsiz, true, true);
  return accept(kbuf, ksiz, &visitor, true);
}

bool BasicDB::set(const std::string& key, const std::string& value) {
  return set(key.data(), key.size(), value.data(), value.size());
}

bool BasicDB::add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  StoreVisitor visitor(vbuf, vsiz, false, true);
  if (!accept(kbuf, ksiz, &visitor, true)) return false;
  if (!visitor.ok()) {
    set_error(UNIT, __LINE__, "add", Error::EC_RECORD_DUPLICATION, "record duplication");
    return false;
  }
  return true;
}

bool BasicDB::add(const std::string& key, const std::string& value) {
  return add(key.data(), key.size(), value.data(), value.size());
}

bool BasicDB::replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  StoreVisitor visitor(vbuf, vsiz, true, false);
  if (!accept(kbuf, ksiz, &visitor, true)) return false;
  if (!visitor.ok()) {
    set_error(UNIT, __LINE__, "replace", Error::EC_NO_RECORD, "no record");
    return false;
  }
  return true;
}

bool BasicDB::replace(const std::string& key, const std::string& value) {
  return replace(key.data(), key.size(), value.data(), value.size());
}

bool BasicDB::append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl(const char* vbuf, size_t vsiz) : vbuf_(vbuf), vsiz_(vsiz) {}
    const char* visit_full(const char*, size_t, const char* ovbuf, size_t ovsiz,
                           size_t* sp) override {
      nbuf_.reserve(ovsiz + vsiz_);
      nbuf_.assign(ovbuf, ovsiz);
      nbuf_.append(vbuf_, vsiz_);
      *sp = nbuf_.size();
      return nbuf_.data();
    }
    const char* visit_empty(const char*, size_t, size_t* sp) override {
      *sp = vsiz_;
      return vbuf_;
    }

   private:
    const char* vbuf_;
    size_t vsiz_;
    std::string nbuf_;  // the concatenation, alive until the operation returns
  };
  VisitorImpl visitor(vbuf, vsiz);
  return accept(kbuf, ksiz, &visitor, true);
}

bool BasicDB::append(const std::string& key, const std::string& value) {
  return append(key.data(), key.size(), value.data(), value.size());
}

// Integer record, 8 bytes: a signed 64-bit big-endian integer.
int64_t BasicDB::increment(const char* kbuf, size_t ksiz, int64_t num, int64_t orig) {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl(int64_t num, int64_t orig) : num_(num), orig_(orig), res_(INT64MIN) {}
    int64_t result() const { return res_; }
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      if (vsiz != sizeof(buf_)) return NOP;
      if (orig_ == INT64MAX) {
        res_ = num_;
      } else {
        int64_t onum = read_int64(vbuf);
        if (num_ == 0) {
          res_ = onum;
          return NOP;
        }
        res_ = wrap_add(onum, num_);
      }
      write_int64(buf_, res_);
      *sp = sizeof(buf_);
      return buf_;
    }
    const char* visit_empty(const char*, size_t, size_t* sp) override {
      if (orig_ == INT64MIN) return NOP;
      res_ = orig_ == INT64MAX ? num_ : wrap_add(orig_, num_);
      write_int64(buf_, res_);
      *sp = sizeof(buf_);
      return buf_;
    }

   private:
    static int64_t wrap_add(int64_t a, int64_t b) {
      return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }
    int64_t num_;
    int64_t orig_;
    int64_t res_;
    char buf_[sizeof(int64_t)];
  };
  VisitorImpl visitor(num, orig);
  bool writable = !(num == 0 && orig == INT64MIN);
  if (!accept(kbuf, ksiz, &visitor, writable)) return INT64MIN;
  int64_t res = visitor.result();
  if (res == INT64MIN) {
    set_error(UNIT, __LINE__, "increment", Error::EC_LOGICAL_INCONSISTENCY,
              "logical inconsistency");
    return INT64MIN;
  }
  return res;
}

int64_t BasicDB::increment(const std::string& key, int64_t num, int64_t orig) {
  return increment(key.data(), key.size(), num, orig);
}

// Decimal record, 16 bytes, big-endian; the value is integral + fractional / 10^15:
//   0 8 integral part, signed
//   8 8 fractional part, signed, in units of 10^-15, carrying the sign of the value
// Not-a-number is (INT64MIN, INT64MIN); positive infinity is integral INT64MAX (written with
// fraction 0, read with any); negative infinity is integral INT64MIN with any other fraction.
// A finite value therefore keeps its integral part strictly between INT64MIN and INT64MAX; one
// beyond is stored as the infinity of its sign.
double BasicDB::increment_double(const char* kbuf, size_t ksiz, double num, double orig) {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl(double num, double orig)
        : num_(num), orig_(orig), res_(std::numeric_limits<double>::quiet_NaN()) {}
    double result() const { return res_; }
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      if (vsiz != sizeof(buf_)) return NOP;
      int64_t onum = 0, ofrac = 0;
      bool reset = std::isinf(orig_) && orig_ > 0;
      if (!reset) {
        onum = read_int64(vbuf);
        ofrac = read_int64(vbuf + sizeof(int64_t));
        if (onum == INT64MIN && ofrac == INT64MIN) return NOP;
        if (onum == INT64MAX) {
          res_ = HUGE_VAL;
          return NOP;
        }
        if (onum == INT64MIN) {
          res_ = -HUGE_VAL;
          return NOP;
        }
        if (num_ == 0.0) {
          res_ = onum + ofrac / static_cast<double>(DECUNIT);
          return NOP;
        }
      }
      if (std::isnan(num_)) return write_nan(sp);
      if (std::isinf(num_)) return write_inf(num_ > 0, sp);
      // Every part is summed in extended precision and normalised both ways, so that the
      // fraction stays below 10^15 in magnitude; a stored fraction beyond that (written by an
      // older build that never borrowed) is folded into the integral part first.
      long double ipart;
      long double fpart = std::modf(static_cast<long double>(num_), &ipart);
      long double nnum =
          static_cast<long double>(onum) + static_cast<long double>(ofrac / DECUNIT) + ipart;
      int64_t nfrac = ofrac % DECUNIT + static_cast<int64_t>(fpart * DECUNIT);
      if (nfrac >= DECUNIT) {
        nnum += 1;
        nfrac -= DECUNIT;
      } else if (nfrac <= -DECUNIT) {
        nnum -= 1;
        nfrac += DECUNIT;
      }
      if (!in_range(nnum)) return write_inf(nnum > 0, sp);
      int64_t inum = static_cast<int64_t>(nnum);
      res_ = inum + nfrac / static_cast<double>(DECUNIT);
      return write_parts(inum, nfrac, sp);
    }
    const char* visit_empty(const char*, size_t, size_t* sp) override {
      if (std::isnan(orig_)) return NOP;
      if (std::isinf(orig_) && orig_ < 0) return NOP;
      double val = std::isinf(orig_) ? num_ : orig_ + num_;
      if (std::isnan(val)) return write_nan(sp);
      if (std::isinf(val)) return write_inf(val > 0, sp);
      long double ipart;
      long double fpart = std::modf(static_cast<long double>(val), &ipart);
      if (!in_range(ipart)) return write_inf(val > 0, sp);
      res_ = val;
      return write_parts(static_cast<int64_t>(ipart), static_cast<int64_t>(fpart * DECUNIT), sp);
    }

   private:
    // Whether an integral part is a finite one: strictly between the two infinity marks.
    static bool in_range(long double inum) {
      return inum > static_cast<long double>(INT64MIN) && inum < static_cast<long double>(INT64MAX);
    }
    const char* write_parts(int64_t inum, int64_t frac, size_t* sp) {
      write_int64(buf_, inum);
      write_int64(buf_ + sizeof(int64_t), frac);
      *sp = sizeof(buf_);
      return buf_;
    }
    const char* write_nan(size_t* sp) {
      res_ = std::numeric_limits<double>::quiet_NaN();
      return write_parts(INT64MIN, INT64MIN, sp);
    }
    const char* write_inf(bool positive, size_t* sp) {
      res_ = positive ? HUGE_VAL : -HUGE_VAL;
      return write_parts(positive ? INT64MAX : INT64MIN, 0, sp);
    }
    double num_;
    double orig_;
    double res_;
    char buf_[sizeof(int64_t) * 2];
  };
  VisitorImpl visitor(num, orig);
  if (!accept(kbuf, ksiz, &visitor, true)) return std::numeric_limits<double>::quiet_NaN();
  double res = visitor.result();
  if (std::isnan(res)) {
    set_error(UNIT, __LINE__, "increment_double", Error::EC_LOGICAL_INCONSISTENCY,
              "logical inconsistency");
    return std::numeric_limits<double>::quiet_NaN();
  }
  return res;
}

double BasicDB::increment_double(const std::string& key, double num, double orig) {
  return increment_double(key.data(), key.size(), num, orig);
}

bool BasicDB::cas(const char* kbuf, size_t ksiz, const char* ovbuf, size_t ovsiz,
                  const char* nvbuf, size_t nvsiz) {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl(const char* ovbuf, size_t ovsiz, const char* nvbuf, size_t nvsiz)
        : ovbuf_(ovbuf), ovsiz_(ovsiz), nvbuf_(nvbuf), nvsiz_(nvsiz), ok_(false) {}
    bool ok() const { return ok_; }
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t* sp) override {
      if (!ovbuf_ || vsiz != ovsiz_ || std::memcmp(vbuf, ovbuf_, vsiz) != 0) return NOP;
      ok_ = true;
      if (!nvbuf_) return REMOVE;
      *sp = nvsiz_;
      return nvbuf_;
    }
    const char* visit_empty(const char*, size_t, size_t* sp) override {
      if (ovbuf_) return NOP;
      ok_ = true;
      if (!nvbuf_) return NOP;
      *sp = nvsiz_;
      return nvbuf_;
    }

   private:
    const char* ovbuf_;
    size_t ovsiz_;
    const char* nvbuf_;
    size_t nvsiz_;
    bool ok_;
  };
  VisitorImpl visitor(ovbuf, ovsiz, nvbuf, nvsiz);
  if (!accept(kbuf, ksiz, &visitor, true)) return false;
  if (!visitor.ok()) {
    set_error(UNIT, __LINE__, "cas", Error::EC_LOGICAL_INCONSISTENCY, "status conflict");
    return false;
  }
  return true;
}

bool BasicDB::cas(const std::string& key, const std::string& oval, const std::string& nval) {
  return cas(key.data(), key.size(), oval.data(), oval.size(), nval.data(), nval.size());
}

bool BasicDB::remove(const char* kbuf, size_t ksiz) {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl() : ok_(false) {}
    bool ok() const { return ok_; }
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      ok_ = true;
      return REMOVE;
    }

   private:
    bool ok_;
  };
  VisitorImpl visitor;
  if (!accept(kbuf, ksiz, &visitor, true)) return false;
  if (!visitor.ok()) {
    set_error(UNIT, __LINE__, "remove", Error::EC_NO_RECORD, "no record");
    return false;
  }
  return true;
}

bool BasicDB::remove(const std::string& key) { return remove(key.data(), key.size()); }

namespace {

// Copies the value of a visited record into a new array, and removes the record when asked.
class CopyValueVisitor : public DB::Visitor {
 public:
  explicit CopyValueVisitor(bool remove) : remove_(remove), vbuf_(nullptr), vsiz_(0) {}
  ~CopyValueVisitor() override { delete[] vbuf_; }
  // Hands the array over to the caller.
  char* release(size_t* sp) {
    char* res = vbuf_;
    *sp = vsiz_;
    vbuf_ = nullptr;
    vsiz_ = 0;
    return res;
  }
  const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz, size_t*) override {
    vbuf_ = dup_bytes(vbuf, vsiz);
    vsiz_ = vsiz;
    return remove_ ? REMOVE : NOP;
  }

 private:
  bool remove_;
  char* vbuf_;
  size_t vsiz_;
};

// Notes the size of a visited value and copies its first bytes into a caller's buffer.
class SizeVisitor : public DB::Visitor {
 public:
  SizeVisitor(char* vbuf, size_t max) : vbuf_(vbuf), max_(max), vsiz_(-1) {}
  int64_t size() const { return vsiz_; }
  const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz, size_t*) override {
    vsiz_ = static_cast<int64_t>(vsiz);
    if (vbuf_ && vsiz <= static_cast<size_t>(INT32MAX)) {
      std::memcpy(vbuf_, vbuf, vsiz < max_ ? vsiz : max_);
    }
    return NOP;
  }

 private:
  char* vbuf_;
  size_t max_;
  int64_t vsiz_;
};

}  // namespace

char* BasicDB::get(const char* kbuf, size_t ksiz, size_t* sp) {
  CopyValueVisitor visitor(false);
  *sp = 0;
  if (!accept(kbuf, ksiz, &visitor, false)) return nullptr;
  char* vbuf = visitor.release(sp);
  if (!vbuf) {
    set_error(UNIT, __LINE__, "get", Error::EC_NO_RECORD, "no record");
    return nullptr;
  }
  return vbuf;
}

bool BasicDB::get(const std::string& key, std::string* value) {
  class VisitorImpl : public Visitor {
   public:
    explicit VisitorImpl(std::string* value) : value_(value), ok_(false) {}
    bool ok() const { return ok_; }
    const char* visit_full(const char*, size_t, const char* vbuf, size_t vsiz,
                           size_t*) override {
      value_->assign(vbuf, vsiz);
      ok_ = true;
      return NOP;
    }

   private:
    std::string* value_;
    bool ok_;
  };
  VisitorImpl visitor(value);
  if (!accept(key.data(), key.size(), &visitor, false)) return false;
  if (!visitor.ok()) {
    set_error(UNIT, __LINE__, "get", Error::EC_NO_RECORD, "no record");
    return false;
  }
  return true;
}

// The int32 results of get into a buffer and check cannot hold a size of 2^31 or more; such a
// value fails rather than report a truncated or negative size.
int32_t BasicDB::get(const char* kbuf, size_t ksiz, char* vbuf, size_t max) {
  SizeVisitor visitor(vbuf, max);
  if (!accept(kbuf, ksiz, &visitor, false)) return -1;
  int64_t vsiz = visitor.size();
  if (vsiz < 0) {
    set_error(UNIT, __LINE__, "get", Error::EC_NO_RECORD, "no record");
    return -1;
  }
  if (vsiz > INT32MAX) {
    set_error(UNIT, __LINE__, "get", Error::EC_INVALID_OPERATION, "too long value");
    return -1;
  }
  return static_cast<int32_t>(vsiz);
}

int32_t BasicDB::check(const char* kbuf, size_t ksiz) {
  SizeVisitor visitor(nullptr, 0);
  if (!accept(kbuf, ksiz, &visitor, false)) return -1;
  int64_t vsiz = visitor.size();
  if (vsiz < 0) {
    set_error(UNIT, __LINE__, "check", Error::EC_NO_RECORD, "no record");
    return -1;
  }
  if (vsiz > INT32MAX) {
    set_error(UNIT, __LINE__, "check", Error::EC_INVALID_OPERATION, "too long value");
    return -1;
  }
  return static_cast<int32_t>(vsiz);
}

int32_t BasicDB::check(const std::string& key) { return check(key.data(), key.size()); }

char* BasicDB::seize(const char* kbuf, size_t ksiz, size_t* sp) {
  CopyValueVisitor visitor(true);
  *sp = 0;
  if (!accept(kbuf, ksiz, &visitor, true)) return nullptr;
  char* vbuf = visitor.release(sp);
  if (!vbuf) {
    set_error(UNIT, __LINE__, "seize", Error::EC_NO_RECORD, "no record");
    return nullptr;
  }
  return vbuf;
}

int64_t BasicDB::set_bulk(const std::map<std::string, std::string>& recs, bool atomic) {
  if (!atomic) {
    int64_t cnt = 0;
    for (const auto& rec : recs) {
      if (!set(rec.first, rec.second)) return -1;
      cnt++;
    }
    return cnt;
  }
  class VisitorImpl : public Visitor {
   public:
    explicit VisitorImpl(const std::map<std::string, std::string>& recs) : recs_(recs) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char*, size_t,
                           size_t* sp) override {
      return value_of(kbuf, ksiz, sp);
    }
    const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
      return value_of(kbuf, ksiz, sp);
    }

   private:
    const char* value_of(const char* kbuf, size_t ksiz, size_t* sp) {
      auto it = recs_.find(std::string(kbuf, ksiz));
      if (it == recs_.end()) return NOP;
      *sp = it->second.size();
      return it->second.data();
    }
    const std::map<std::string, std::string>& recs_;
  };
  std::vector<std::string> keys;
  keys.reserve(recs.size());
  for (const auto& rec : recs) keys.push_back(rec.first);
  VisitorImpl visitor(recs);
  if (!accept_bulk(keys, &visitor, true)) return -1;
  return static_cast<int64_t>(keys.size());
}

int64_t BasicDB::remove_bulk(const std::vector<std::string>& keys, bool atomic) {
  if (!atomic) {
    int64_t cnt = 0;
    for (const auto& key : keys) {
      if (remove(key)) {
        cnt++;
      } else if (error().code() != Error::EC_NO_RECORD) {
        return -1;
      }
    }
    return cnt;
  }
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl() : cnt_(0) {}
    int64_t count() const { return cnt_; }
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      cnt_++;
      return REMOVE;
    }

   private:
    int64_t cnt_;
  };
  VisitorImpl visitor;
  if (!accept_bulk(keys, &visitor, true)) return -1;
  return visitor.count();
}

int64_t BasicDB::get_bulk(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>* recs, bool atomic) {
  if (!atomic) {
    for (const auto& key : keys) {
      size_t vsiz;
      char* vbuf = get(key.data(), key.size(), &vsiz);
      if (vbuf) {
        (*recs)[key] = std::string(vbuf, vsiz);
        delete[] vbuf;
      } else if (error().code() != Error::EC_NO_RECORD) {
        return -1;
      }
    }
    return static_cast<int64_t>(recs->size());
  }
  class VisitorImpl : public Visitor {
   public:
    explicit VisitorImpl(std::map<std::string, std::string>* recs) : recs_(recs) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      (*recs_)[std::string(kbuf, ksiz)] = std::string(vbuf, vsiz);
      return NOP;
    }

   private:
    std::map<std::string, std::string>* recs_;
  };
  VisitorImpl visitor(recs);
  if (!accept_bulk(keys, &visitor, false)) return -1;
  return static_cast<int64_t>(recs->size());
}

bool BasicDB::Cursor::set_value(const char* vbuf, size_t vsiz, bool step) {
  StoreVisitor visitor(vbuf, vsiz, true, false);
  return accept(&visitor, true, step) && visitor.ok();
}

bool BasicDB::Cursor::set_value_str(const std::string& value, bool step) {
  return set_value(value.data(), value.size(), step);
}

bool BasicDB::Cursor::remove() {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl() : ok_(false) {}
    bool ok() const { return ok_; }
    const char* visit_full(const char*, size_t, const char*, size_t, size_t*) override {
      ok_ = true;
      return REMOVE;
    }

   private:
    bool ok_;
  };
  VisitorImpl visitor;
  return accept(&visitor, true, false) && visitor.ok();
}

namespace {

// Copies the key or the value of the record a cursor visits into a new array.
class CursorCopyVisitor : public DB::Visitor {
 public:
  explicit CursorCopyVisitor(bool key) : key_(key), buf_(nullptr), size_(0) {}
  ~CursorCopyVisitor() override { delete[] buf_; }
  char* release(size_t* sp) {
    char* res = buf_;
    *sp = size_;
    buf_ = nullptr;
    size_ = 0;
    return res;
  }
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t*) override {
    if (key_) {
      buf_ = dup_bytes(kbuf, ksiz);
      size_ = ksiz;
    } else {
      buf_ = dup_bytes(vbuf, vsiz);
      size_ = vsiz;
    }
    return NOP;
  }

 private:
  bool key_;
  char* buf_;
  size_t size_;
};

// Copies the record a cursor visits into one array (key, zero, value, zero), and removes the
// record when asked.
class CursorRecordVisitor : public DB::Visitor {
 public:
  explicit CursorRecordVisitor(bool remove)
      : remove_(remove), buf_(nullptr), ksiz_(0), vsiz_(0) {}
  ~CursorRecordVisitor() override { delete[] buf_; }
  char* release(size_t* ksp, const char** vbp, size_t* vsp) {
    char* res = buf_;
    *ksp = ksiz_;
    *vbp = res ? res + ksiz_ + 1 : nullptr;
    *vsp = vsiz_;
    buf_ = nullptr;
    return res;
  }
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t*) override {
    buf_ = dup_record(kbuf, ksiz, vbuf, vsiz);
    ksiz_ = ksiz;
    vsiz_ = vsiz;
    return remove_ ? REMOVE : NOP;
  }

 private:
  bool remove_;
  char* buf_;
  size_t ksiz_;
  size_t vsiz_;
};

}  // namespace

char* BasicDB::Cursor::get_key(size_t* sp, bool step) {
  CursorCopyVisitor visitor(true);
  *sp = 0;
  if (!accept(&visitor, false, step)) return nullptr;
  return visitor.release(sp);
}

bool BasicDB::Cursor::get_key(std::string* key, bool step) {
  size_t ksiz;
  char* kbuf = get_key(&ksiz, step);
  if (!kbuf) return false;
  key->assign(kbuf, ksiz);
  delete[] kbuf;
  return true;
}

char* BasicDB::Cursor::get_value(size_t* sp, bool step) {
  CursorCopyVisitor visitor(false);
  *sp = 0;
  if (!accept(&visitor, false, step)) return nullptr;
  return visitor.release(sp);
}

bool BasicDB::Cursor::get_value(std::string* value, bool step) {
  size_t vsiz;
  char* vbuf = get_value(&vsiz, step);
  if (!vbuf) return false;
  value->assign(vbuf, vsiz);
  delete[] vbuf;
  return true;
}

char* BasicDB::Cursor::get(size_t* ksp, const char** vbp, size_t* vsp, bool step) {
  CursorRecordVisitor visitor(false);
  *ksp = 0;
  *vbp = nullptr;
  *vsp = 0;
  if (!accept(&visitor, false, step)) return nullptr;
  return visitor.release(ksp, vbp, vsp);
}

bool BasicDB::Cursor::get(std::string* key, std::string* value, bool step) {
  class VisitorImpl : public Visitor {
   public:
    VisitorImpl(std::string* key, std::string* value) : key_(key), value_(value), ok_(false) {}
    bool ok() const { return ok_; }
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      key_->assign(kbuf, ksiz);
      value_->assign(vbuf, vsiz);
      ok_ = true;
      return NOP;
    }

   private:
    std::string* key_;
    std::string* value_;
    bool ok_;
  };
  VisitorImpl visitor(key, value);
  return accept(&visitor, false, step) && visitor.ok();
}

char* BasicDB::Cursor::seize(size_t* ksp, const char** vbp, size_t* vsp) {
  CursorRecordVisitor visitor(true);
  *ksp = 0;
  *vbp = nullptr;
  *vsp = 0;
  if (!accept(&visitor, true, false)) return nullptr;
  return visitor.release(ksp, vbp, vsp);
}

// Snapshot stream; frozen:
//   magic   6 bytes "ZBSS\n" and a zero byte
//   records, each: mark 0x00, key size (varnum), value size (varnum), key, value
//   end     1 byte 0xFF
// A varnum is big-endian groups of 7 bits, 0x80 set on every byte but the last, 1 to 10 bytes.
bool BasicDB::dump_snapshot(std::ostream* dest, ProgressChecker* checker) {
  if (dest->fail()) {
    set_error(UNIT, __LINE__, "dump_snapshot", Error::EC_INVALID_OPERATION, "invalid stream");
    return false;
  }
  class VisitorImpl : public Visitor {
   public:
    explicit VisitorImpl(std::ostream* dest) : dest_(dest) {}
    const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                           size_t*) override {
      char head[1 + SSMAXVNUM * 2];
      char* wp = head;
      *wp++ = static_cast<char>(SSRECMARK);
      wp += writevarnum(wp, ksiz);
      wp += writevarnum(wp, vsiz);
      dest_->write(head, wp - head);
      dest_->write(kbuf, ksiz);
      dest_->write(vbuf, vsiz);
      return NOP;
    }

   private:
    std::ostream* dest_;
  };
  dest->write(SSMAGIC, SSMAGICSIZ);
  VisitorImpl visitor(dest);
  if (!iterate(&visitor, false, checker)) return false;
  dest->put(static_cast<char>(SSENDMARK));
  if (dest->fail()) {
    set_error(UNIT, __LINE__, "dump_snapshot", Error::EC_SYSTEM_ERROR, "stream output error");
    return false;
  }
  return true;
}

bool BasicDB::dump_snapshot(const std::string& dest, ProgressChecker* checker) {
  std::ofstream ofs(dest.c_str(), std::ios_base::out | std::ios_base::binary |
                                      std::ios_base::trunc);
  if (!ofs) {
    set_error(UNIT, __LINE__, "dump_snapshot", Error::EC_NO_REPOSITORY, "open failed");
    return false;
  }
  bool ok = dump_snapshot(&ofs, checker);
  ofs.close();
  if (ofs.fail()) {
    set_error(UNIT, __LINE__, "dump_snapshot", Error::EC_SYSTEM_ERROR, "close failed");
    return false;
  }
  return ok;
}

namespace {

// Reads one varnum of a snapshot record. False at the end of the stream inside it, on more
// than 10 bytes, or on a number beyond 64 bits.
bool read_snapshot_varnum(std::istream* src, uint64_t* np) {
  uint64_t num = 0;
  for (size_t i = 0; i < SSMAXVNUM; i++) {
    int c = src->get();
    if (c == std::char_traits<char>::eof()) return false;
    if (num > (std::numeric_limits<uint64_t>::max() >> 7)) return false;
    num = (num << 7) | static_cast<uint64_t>(c & 0x7f);
    if (c < 0x80) {
      *np = num;
      return true;
    }
  }
  return false;
}

}  // namespace

bool BasicDB::load_snapshot(std::istream* src, ProgressChecker* checker) {
  if (src->fail()) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_INVALID_OPERATION, "invalid stream");
    return false;
  }
  char stack[SSIOBUFSIZ];
  src->read(stack, SSMAGICSIZ);
  if (src->gcount() != static_cast<std::streamsize>(SSMAGICSIZ)) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_SYSTEM_ERROR, "stream input error");
    return false;
  }
  if (std::memcmp(stack, SSMAGIC, SSMAGICSIZ) != 0) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_INVALID_OPERATION,
              "invalid magic data of input stream");
    return false;
  }
  bool ok = false;
  if (checker && !checker->check("load_snapshot", "beginning", 0, -1)) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_LOGICAL_INCONSISTENCY,
              "checker failed");
  } else {
    std::string heap;  // holds a record larger than the stack buffer
    for (int64_t cnt = 1;; cnt++) {
      int c = src->get();
      if (c == std::char_traits<char>::eof()) {
        set_error(UNIT, __LINE__, "load_snapshot", Error::EC_SYSTEM_ERROR, "stream input error");
        break;
      }
      if (c == SSENDMARK) {
        ok = true;
        break;
      }
      if (c != SSRECMARK) {
        set_error(UNIT, __LINE__, "load_snapshot", Error::EC_INVALID_OPERATION,
                  "invalid magic data of input stream");
        break;
      }
      // Sizes come from the stream: each is checked against the largest in-memory object
      // before anything is allocated, and a large record's buffer grows only as its bytes
      // arrive, so a lying size costs no more memory than the stream holds.
      uint64_t ksiz, vsiz;
      if (!read_snapshot_varnum(src, &ksiz) || !read_snapshot_varnum(src, &vsiz) ||
          ksiz > static_cast<uint64_t>(MEMMAXSIZ) || vsiz > static_cast<uint64_t>(MEMMAXSIZ)) {
        set_error(UNIT, __LINE__, "load_snapshot", Error::EC_SYSTEM_ERROR, "stream input error");
        break;
      }
      size_t rsiz = ksiz + vsiz;
      const char* rbuf;
      if (rsiz <= SSIOBUFSIZ) {
        src->read(stack, rsiz);
        if (src->gcount() != static_cast<std::streamsize>(rsiz)) {
          set_error(UNIT, __LINE__, "load_snapshot", Error::EC_SYSTEM_ERROR,
                    "stream input error");
          break;
        }
        rbuf = stack;
      } else {
        heap.clear();
        while (heap.size() < rsiz) {
          size_t csiz = std::min(rsiz - heap.size(), std::max(SSIOBUFSIZ, heap.size()));
          size_t osiz = heap.size();
          heap.resize(osiz + csiz);
          src->read(&heap[osiz], csiz);
          if (src->gcount() != static_cast<std::streamsize>(csiz)) break;
        }
        if (src->fail() || heap.size() != rsiz) {
          set_error(UNIT, __LINE__, "load_snapshot", Error::EC_SYSTEM_ERROR,
                    "stream input error");
          break;
        }
        rbuf = heap.data();
      }
      if (!set(rbuf, ksiz, rbuf + ksiz, vsiz)) break;
      if (heap.capacity() > SSIOBUFSIZ * 16) std::string().swap(heap);
      if (checker && !checker->check("load_snapshot", "processing", cnt, -1)) {
        set_error(UNIT, __LINE__, "load_snapshot", Error::EC_LOGICAL_INCONSISTENCY,
                  "checker failed");
        break;
      }
    }
  }
  if (checker && !checker->check("load_snapshot", "ending", -1, -1)) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_LOGICAL_INCONSISTENCY,
              "checker failed");
    ok = false;
  }
  return ok;
}

bool BasicDB::load_snapshot(const std::string& src, ProgressChecker* checker) {
  std::ifstream ifs(src.c_str(), std::ios_base::in | std::ios_base::binary);
  if (!ifs) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_NO_REPOSITORY, "open failed");
    return false;
  }
  bool ok = load_snapshot(&ifs, checker);
  ifs.close();
  if (ifs.bad()) {
    set_error(UNIT, __LINE__, "load_snapshot", Error::EC_SYSTEM_ERROR, "close failed");
    return false;
  }
  return ok;
}

bool BasicDB::copy(const std::string& dest, ProgressChecker* checker) {
  // Copies the database's storage from inside synchronize, whose lock keeps it consistent:
  // a single file in 8192-byte chunks, or every file of a directory (one level).
  class FileProcessorImpl : public FileProcessor {
   public:
    FileProcessorImpl(const std::string& dest, ProgressChecker* checker, BasicDB* db)
        : dest_(dest), checker_(checker), db_(db) {}
    bool process(const std::string& path, int64_t, int64_t size) override {
      File::Status sbuf;
      if (!File::status(path, &sbuf)) return false;
      return sbuf.is_directory ? copy_directory(path) : copy_file(path, size);
    }

   private:
    bool check(const char* message, int64_t curcnt, int64_t allcnt) {
      if (!checker_ || checker_->check("copy", message, curcnt, allcnt)) return true;
      db_->set_error(UNIT, __LINE__, "process", Error::EC_LOGICAL_INCONSISTENCY,
                     "checker failed");
      return false;
    }
    bool copy_file(const std::string& path, int64_t size) {
      std::ofstream ofs(dest_.c_str(), std::ios_base::out | std::ios_base::binary |
                                           std::ios_base::trunc);
      if (!ofs) return false;
      std::ifstream ifs(path.c_str(), std::ios_base::in | std::ios_base::binary);
      bool err = false;
      if (!check("beginning", 0, size)) err = true;
      if (ifs) {
        char buf[SSIOBUFSIZ];
        int64_t total = 0;
        // Ends at the end of the input, and also when it fails without reaching it.
        while (!err) {
          ifs.read(buf, sizeof(buf));
          std::streamsize rsiz = ifs.gcount();
          if (rsiz > 0) ofs.write(buf, rsiz);
          if (ofs.fail()) {
            err = true;
            break;
          }
          total += rsiz;
          if (!check("processing", total, size)) err = true;
          if (ifs.fail()) break;
        }
        ifs.close();
        if (ifs.bad()) err = true;
      } else {
        err = true;
      }
      if (!check("ending", -1, size)) err = true;
      ofs.close();
      return !err && !ofs.fail();
    }
    bool copy_directory(const std::string& path) {
      if (!File::make_directory(dest_)) return false;
      DirStream dir;
      if (!dir.open(path)) return false;
      bool err = false;
      if (!check("beginning", 0, -1)) err = true;
      std::string name;
      for (int64_t cnt = 1; !err && dir.read(&name); cnt++) {
        int64_t rsiz;
        char* rbuf = File::read_file(path + File::PATHCHR + name, &rsiz, -1);
        if (rbuf) {
          if (!File::write_file(dest_ + File::PATHCHR + name, rbuf, rsiz)) err = true;
          delete[] rbuf;
        } else {
          err = true;
        }
        if (!check("processing", cnt, -1)) err = true;
      }
      if (!check("ending", -1, -1)) err = true;
      if (!dir.close()) err = true;
      return !err;
    }
    const std::string& dest_;
    ProgressChecker* checker_;
    BasicDB* db_;
  };
  // Opening the destination truncates it: a destination that is the database's own storage
  // would empty it, so it is refused before anything is opened.
  const std::string path = this->path();
  if (!path.empty() && samefile(path, dest)) {
    set_error(UNIT, __LINE__, "copy", Error::EC_INVALID_OPERATION,
              "copying onto the database itself");
    return false;
  }
  // A directory copied into itself would gain the new directory as an entry, which no walk
  // can read as a record, and the copy would fail on it: refused before anything is made.
  if (!path.empty() && insidedir(path, dest)) {
    set_error(UNIT, __LINE__, "copy", Error::EC_INVALID_OPERATION,
              "copying into the database's own directory");
    return false;
  }
  FileProcessorImpl proc(dest, checker, this);
  return synchronize(false, &proc, checker);
}

}  // namespace zembra
