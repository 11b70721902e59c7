// zbmap.cc: TinyHashMap with its iterator and sorter, and TinyArrayList.
#include "zbmap.h"

#include <algorithm>
#include <cstring>

namespace zembra {

namespace {

// Bucket arrays this large come from mapalloc, smaller ones from new.
const size_t MAPALLOCMIN = 32768;
// The next-record pointer that opens every record.
const size_t NEXTSIZ = sizeof(char*);
// Varnums written here never take more bytes than this.
const size_t VNUMMAX = 10;

size_t sizevarnum(uint64_t num) {
  char buf[VNUMMAX];
  return writevarnum(buf, num);
}

char** next_link(char* rbuf) { return reinterpret_cast<char**>(rbuf); }

}  // namespace

// The fields of a record body, which starts after the next pointer; the iterator's copies hold
// only the body up to the spare size.
struct TinyHashMap::Record {
  const char* kbuf;
  size_t ksiz;
  char* vsp;      // the value-size varnum
  const char* vbuf;
  size_t vsiz;
  char* psp;      // the spare-size varnum
  size_t psiz;

  explicit Record(const char* body) {
    char* rp = const_cast<char*>(body);
    uint64_t num;
    rp += parsevarnum(rp, VNUMMAX, &num);
    kbuf = rp;
    ksiz = num;
    rp += ksiz;
    vsp = rp;
    rp += parsevarnum(rp, VNUMMAX, &num);
    vbuf = rp;
    vsiz = num;
    rp += vsiz;
    psp = rp;
    parsevarnum(rp, VNUMMAX, &num);
    psiz = num;
  }
  // Bytes from the value size to the end of the spare room its size claims (2).
  size_t room() const { return psp + sizevarnum(psiz) + psiz - vsp; }
};

namespace {

// A new record, linked to nothing, whose value is the concatenation of two parts, with psiz
// spare bytes.
char* new_record(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz, const char* xbuf,
                 size_t xsiz, size_t psiz) {
  size_t tsiz = vsiz + xsiz;
  size_t rsiz = NEXTSIZ + sizevarnum(ksiz) + ksiz + sizevarnum(tsiz) + tsiz + sizevarnum(psiz) +
                psiz;
  char* rbuf = new char[rsiz];
  *next_link(rbuf) = nullptr;
  char* wp = rbuf + NEXTSIZ;
  wp += writevarnum(wp, ksiz);
  if (ksiz > 0) std::memcpy(wp, kbuf, ksiz);
  wp += ksiz;
  wp += writevarnum(wp, tsiz);
  if (vsiz > 0) std::memcpy(wp, vbuf, vsiz);
  wp += vsiz;
  if (xsiz > 0) std::memcpy(wp, xbuf, xsiz);
  wp += xsiz;
  writevarnum(wp, psiz);
  return rbuf;
}

// Orders record pointers by key: unsigned bytes over the common length, then the shorter first.
bool key_less(const char* arec, const char* brec) {
  size_t aksiz, bksiz;
  uint64_t num;
  const char* akbuf = arec + NEXTSIZ + parsevarnum(arec + NEXTSIZ, VNUMMAX, &num);
  aksiz = num;
  const char* bkbuf = brec + NEXTSIZ + parsevarnum(brec + NEXTSIZ, VNUMMAX, &num);
  bksiz = num;
  int rv = std::memcmp(akbuf, bkbuf, std::min(aksiz, bksiz));
  return rv != 0 ? rv < 0 : aksiz < bksiz;
}

}  // namespace

TinyHashMap::TinyHashMap(size_t bnum)
    : bnum_(bnum > 0 ? bnum : DEFBNUM), buckets_(nullptr), count_(0) {
  initialize();
}

TinyHashMap::~TinyHashMap() { destroy(); }

void TinyHashMap::initialize() {
  if (bnum_ >= MAPALLOCMIN) {
    buckets_ = static_cast<char**>(mapalloc(sizeof(*buckets_) * bnum_));
  } else {
    buckets_ = new char*[bnum_]();
  }
}

void TinyHashMap::destroy() {
  clear();
  if (bnum_ >= MAPALLOCMIN) {
    mapfree(buckets_);
  } else {
    delete[] buckets_;
  }
}

char** TinyHashMap::find(const char* kbuf, size_t ksiz) const {
  char** link = buckets_ + hashmurmur(kbuf, ksiz) % bnum_;
  while (*link) {
    Record rec(*link + NEXTSIZ);
    if (rec.ksiz == ksiz && (ksiz == 0 || std::memcmp(rec.kbuf, kbuf, ksiz) == 0)) break;
    link = next_link(*link);
  }
  return link;
}

void TinyHashMap::set(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  char** link = find(kbuf, ksiz);
  if (*link) {
    rewrite(link, vbuf, vsiz);
  } else {
    *link = new_record(kbuf, ksiz, vbuf, vsiz, nullptr, 0, 0);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool TinyHashMap::add(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  char** link = find(kbuf, ksiz);
  if (*link) return false;
  *link = new_record(kbuf, ksiz, vbuf, vsiz, nullptr, 0, 0);
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool TinyHashMap::replace(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  char** link = find(kbuf, ksiz);
  if (!*link) return false;
  rewrite(link, vbuf, vsiz);
  return true;
}

// Rewrites in place while the old value and spare room hold the new value (the value may
// be the record's own bytes); otherwise a new record without spare room takes the old place.
void TinyHashMap::rewrite(char** link, const char* vbuf, size_t vsiz) {
  char* rbuf = *link;
  Record rec(rbuf + NEXTSIZ);
  size_t nvsiz = sizevarnum(vsiz);
  size_t opsiz = sizevarnum(rec.psiz);
  size_t room = rec.room();
  if (nvsiz + vsiz + opsiz <= room) {
    size_t psiz = room - nvsiz - vsiz - opsiz;  // may need a longer varnum than before (2)
    if (vsiz > 0) std::memmove(rec.vsp + nvsiz, vbuf, vsiz);
    writevarnum(rec.vsp, vsiz);
    writevarnum(rec.vsp + nvsiz + vsiz, psiz);
    return;
  }
  char* nbuf = new_record(rec.kbuf, rec.ksiz, vbuf, vsiz, nullptr, 0, 0);
  *next_link(nbuf) = *next_link(rbuf);
  *link = nbuf;
  delete[] rbuf;
}

void TinyHashMap::append(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  char** link = find(kbuf, ksiz);
  if (!*link) {
    *link = new_record(kbuf, ksiz, vbuf, vsiz, nullptr, 0, 0);
    count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  char* rbuf = *link;
  Record rec(rbuf + NEXTSIZ);
  size_t tsiz = rec.vsiz + vsiz;
  size_t otsiz = sizevarnum(rec.vsiz);
  size_t ntsiz = sizevarnum(tsiz);
  if (vsiz + (ntsiz - otsiz) <= rec.psiz) {
    size_t psiz = rec.psiz - vsiz - (ntsiz - otsiz);
    // The appended bytes may be the record's own value; keep a copy before it moves.
    std::string own;
    if (vbuf >= rec.vbuf && vbuf < rec.vbuf + rec.vsiz) {
      own.assign(vbuf, vsiz);
      vbuf = own.data();
    }
    std::memmove(rec.vsp + ntsiz, rec.vbuf, rec.vsiz);
    if (vsiz > 0) std::memcpy(rec.vsp + ntsiz + rec.vsiz, vbuf, vsiz);
    writevarnum(rec.vsp, tsiz);
    writevarnum(rec.vsp + ntsiz + tsiz, psiz);
    return;
  }
  // Room for about half the value again, so that a value growing by appends reallocates only
  // a logarithmic number of times.
  size_t psiz = tsiz / 2 - (ntsiz - 1);
  char* nbuf = new_record(rec.kbuf, rec.ksiz, rec.vbuf, rec.vsiz, vbuf, vsiz, psiz);
  *next_link(nbuf) = *next_link(rbuf);
  *link = nbuf;
  delete[] rbuf;
}

bool TinyHashMap::remove(const char* kbuf, size_t ksiz) {
  char** link = find(kbuf, ksiz);
  char* rbuf = *link;
  if (!rbuf) return false;
  *link = *next_link(rbuf);
  delete[] rbuf;
  count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

const char* TinyHashMap::get(const char* kbuf, size_t ksiz, size_t* sp) const {
  char** link = find(kbuf, ksiz);
  if (!*link) return nullptr;
  Record rec(*link + NEXTSIZ);
  *sp = rec.vsiz;
  return rec.vbuf;
}

void TinyHashMap::clear() {
  for (size_t i = 0; i < bnum_; i++) {
    char* rbuf = buckets_[i];
    while (rbuf) {
      char* next = *next_link(rbuf);
      delete[] rbuf;
      rbuf = next;
    }
    buckets_[i] = nullptr;
  }
  count_.store(0, std::memory_order_relaxed);
}

TinyHashMap::Iterator::Iterator(const TinyHashMap* map) : map_(map), bidx_(-1), ridx_(0) {
  step();
}

const char* TinyHashMap::Iterator::get(size_t* ksp, const char** vbp, size_t* vsp) {
  if (ridx_ >= recs_.size()) return nullptr;
  Record rec(recs_[ridx_].data());
  *ksp = rec.ksiz;
  *vbp = rec.vbuf;
  *vsp = rec.vsiz;
  return rec.kbuf;
}

const char* TinyHashMap::Iterator::get_key(size_t* sp) {
  const char* vbuf;
  size_t vsiz;
  return get(sp, &vbuf, &vsiz);
}

const char* TinyHashMap::Iterator::get_value(size_t* sp) {
  size_t ksiz;
  const char* vbuf;
  if (!get(&ksiz, &vbuf, sp)) return nullptr;
  return vbuf;
}

void TinyHashMap::Iterator::step() {
  if (++ridx_ < recs_.size()) return;
  recs_.clear();
  ridx_ = 0;
  const int64_t bnum = map_->bnum_;
  while (++bidx_ < bnum) {
    for (char* rbuf = map_->buckets_[bidx_]; rbuf; rbuf = *next_link(rbuf)) {
      const char* body = rbuf + NEXTSIZ;
      Record rec(body);
      recs_.emplace_back(body, rec.psp + sizevarnum(rec.psiz) - body);
    }
    if (!recs_.empty()) return;
  }
  bidx_ = bnum;
}

TinyHashMap::Sorter::Sorter(const TinyHashMap* map) : ridx_(0) {
  recs_.reserve(map->count());
  for (size_t i = 0; i < map->bnum_; i++) {
    for (char* rbuf = map->buckets_[i]; rbuf; rbuf = *next_link(rbuf)) recs_.push_back(rbuf);
  }
  std::sort(recs_.begin(), recs_.end(), key_less);
}

const char* TinyHashMap::Sorter::get(size_t* ksp, const char** vbp, size_t* vsp) {
  if (ridx_ >= recs_.size()) return nullptr;
  Record rec(recs_[ridx_] + NEXTSIZ);
  *ksp = rec.ksiz;
  *vbp = rec.vbuf;
  *vsp = rec.vsiz;
  return rec.kbuf;
}

const char* TinyHashMap::Sorter::get_key(size_t* sp) {
  const char* vbuf;
  size_t vsiz;
  return get(sp, &vbuf, &vsiz);
}

const char* TinyHashMap::Sorter::get_value(size_t* sp) {
  size_t ksiz;
  const char* vbuf;
  if (!get(&ksiz, &vbuf, sp)) return nullptr;
  return vbuf;
}

void TinyHashMap::Sorter::step() {
  if (ridx_ < recs_.size()) ridx_++;
}

namespace {

char* new_element(const char* buf, size_t size) {
  char* ebuf = new char[sizevarnum(size) + size];
  size_t step = writevarnum(ebuf, size);
  if (size > 0) std::memcpy(ebuf + step, buf, size);
  return ebuf;
}

}  // namespace

TinyArrayList::~TinyArrayList() { clear(); }

void TinyArrayList::push(const char* buf, size_t size) { elems_.push_back(new_element(buf, size)); }

bool TinyArrayList::pop() {
  if (elems_.empty()) return false;
  delete[] elems_.back();
  elems_.pop_back();
  return true;
}

void TinyArrayList::unshift(const char* buf, size_t size) {
  elems_.push_front(new_element(buf, size));
}

bool TinyArrayList::shift() {
  if (elems_.empty()) return false;
  delete[] elems_.front();
  elems_.pop_front();
  return true;
}

void TinyArrayList::insert(const char* buf, size_t size, size_t idx) {
  elems_.insert(elems_.begin() + idx, new_element(buf, size));
}

void TinyArrayList::remove(size_t idx) {
  delete[] elems_[idx];
  elems_.erase(elems_.begin() + idx);
}

const char* TinyArrayList::get(size_t idx, size_t* sp) const {
  const char* ebuf = elems_[idx];
  uint64_t num;
  size_t step = parsevarnum(ebuf, sizeof(uint64_t), &num);
  *sp = num;  // a size varnum not ending within 8 bytes reads as 0 at the element's start
  return ebuf + step;
}

void TinyArrayList::clear() {
  for (char* ebuf : elems_) delete[] ebuf;
  elems_.clear();
}

}  // namespace zembra
