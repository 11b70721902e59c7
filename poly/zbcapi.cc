// zbcapi.cc: the C interface: thin wrappers that turn C arguments into calls of PolyDB, its
// cursors, IndexDB, TinyHashMap and TinyArrayList, and results into arrays released by zbfree.
#include "zbcapi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zbdb.h"
#include "zbdbext.h"
#include "zbmap.h"
#include "zbpolydb.h"
#include "zbutil.h"

using zembra::BasicDB;
using zembra::DB;
using zembra::IndexDB;
using zembra::PolyDB;
using zembra::TinyArrayList;
using zembra::TinyHashMap;

namespace {

// The code points of texts of up to UCSBUFSIZ bytes are decoded on the stack.
const size_t UCSBUFSIZ = 128;

// A C handle is the C++ object's own address under an opaque type, so these helpers cast back and
// check nothing. A handle must go to the functions of the kind that made it: a zb_index passed as
// a zb_db would be used as a PolyDB, which it is not. A null handle stays null.
PolyDB* pdb(zb_db* db) { return reinterpret_cast<PolyDB*>(db); }
PolyDB::Cursor* pcur(zb_cursor* cur) { return reinterpret_cast<PolyDB::Cursor*>(cur); }
IndexDB* pidx(zb_index* idx) { return reinterpret_cast<IndexDB*>(idx); }
TinyHashMap* pmap(zb_map* map) { return reinterpret_cast<TinyHashMap*>(map); }
TinyHashMap::Iterator* piter(zb_map_iter* iter) {
  return reinterpret_cast<TinyHashMap::Iterator*>(iter);
}
TinyHashMap::Sorter* psorter(zb_map_sorter* sorter) {
  return reinterpret_cast<TinyHashMap::Sorter*>(sorter);
}
TinyArrayList* plist(zb_list* list) { return reinterpret_cast<TinyArrayList*>(list); }

// A visitor calling the C procedures; a missing one leaves the record unchanged. The C markers
// have the values of NOP and REMOVE, so the procedures' results pass through as they are.
class VisitorAdaptor : public DB::Visitor {
 public:
  // Keeps the two procedures and opq as given. The wrappers below build an adaptor on their own
  // stack for one call, so it holds nothing that must be freed.
  VisitorAdaptor(zb_visit_full_fn fullproc, zb_visit_empty_fn emptyproc, void* opq)
      : fullproc_(fullproc), emptyproc_(emptyproc), opq_(opq) {}
  // The procedure's pointer is returned without a copy, so the bytes of a new value must stay
  // valid after the procedure returns. Nothing here writes sp: a procedure that returns a new
  // value must store its size there itself.
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override {
    if (!fullproc_) return NOP;
    return fullproc_(kbuf, ksiz, vbuf, vsiz, sp, opq_);
  }
  // The iterate, scan and cursor wrappers pass null for emptyproc, so with them a call here
  // answers NOP.
  const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override {
    if (!emptyproc_) return NOP;
    return emptyproc_(kbuf, ksiz, sp, opq_);
  }

 private:
  zb_visit_full_fn fullproc_;
  zb_visit_empty_fn emptyproc_;
  void* opq_;
};

// A file processor calling the C procedure; none given succeeds.
class FileProcAdaptor : public BasicDB::FileProcessor {
 public:
  FileProcAdaptor(zb_file_proc_fn proc, void* opq) : proc_(proc), opq_(opq) {}
  // The path text belongs to the string passed in, so a procedure that needs it after returning
  // must copy it. Any nonzero result of the procedure counts as success.
  bool process(const std::string& path, int64_t count, int64_t size) override {
    if (!proc_) return true;
    return proc_(path.c_str(), count, size, opq_) != 0;
  }

 private:
  zb_file_proc_fn proc_;
  void* opq_;
};

int32_t boolean(bool ok) { return ok ? 1 : 0; }

// A new array (zbfree) with the bytes and a zero byte.
char* copy_bytes(const char* buf, size_t size) {
  // The extra byte holds the terminator and is not part of the size: 2 bytes of data give an array
  // of 3, and empty data gives an array of 1 holding just the zero byte. It has to be new char[]
  // because zbfree uses delete[] on a char pointer.
  char* rbuf = new char[size + 1];
  std::memcpy(rbuf, buf, size);
  rbuf[size] = '\0';
  return rbuf;
}

// Takes the length from the string and not from a terminator, so zero bytes inside it are copied
// too. A caller such as zbdbgetbulk reports the size separately for that reason.
char* copy_text(const std::string& str) { return copy_bytes(str.data(), str.size()); }

// Copies the keys into strings by their explicit sizes, so they may contain zero bytes. Order and
// duplicates are kept, and with knum 0 the array is not read.
std::vector<std::string> slice_keys(const zb_slice* keys, size_t knum) {
  std::vector<std::string> kvec;
  kvec.reserve(knum);
  for (size_t i = 0; i < knum; i++) kvec.emplace_back(keys[i].buf, keys[i].size);
  return kvec;
}

// One "key\tvalue\n" line per entry (zbfree); null when status fails.
char* status_text(PolyDB* db) {
  // The ordered map makes the lines come out sorted by name. A status without entries gives an
  // empty text, which differs from the null of a failure.
  std::map<std::string, std::string> status;
  if (!db->status(&status)) return nullptr;
  std::string text;
  for (const auto& rec : status) {
    text += rec.first;
    text += '\t';
    text += rec.second;
    text += '\n';
  }
  return copy_text(text);
}

// The caller's array holds max pointers, so a search never looks for more keys than max, and a
// negative max, which would ask the search for no limit, finds none.
int64_t search_limit(int64_t max) { return max < 0 ? 0 : max; }

// Copies the found keys (at most search_limit(max) of them) into the caller's array; the
// number stored, or -1 storing nothing when the search failed.
int64_t store_keys(int64_t rv, const std::vector<std::string>& keys, char** strary,
                   int64_t max) {
  // A failed search is answered before strary is touched, so the caller has nothing to free after
  // -1.
  if (rv < 0) return -1;
  // search_limit must run before the cast, since a negative max turned into size_t would be huge.
  // With max -1 the bound is 0, nothing is stored and the result is 0.
  size_t num = std::min(keys.size(), static_cast<size_t>(search_limit(max)));
  // Every stored pointer is a new array for the caller to release with zbfree. Elements of strary
  // from num onwards keep their old contents.
  for (size_t i = 0; i < num; i++) strary[i] = copy_text(keys[i]);
  return static_cast<int64_t>(num);
}

}  // namespace

extern "C" {

// ---- Exported data ------------------------------------------------------------------------

const char* const ZBVERSION = zembra::VERSION;
// Being null, this marker makes a procedure that returns null leave the record as it is.
const char* const ZBVISNOP = nullptr;
// Address 1 serves purely as a marker: it differs from null and from the address of a real value
// array, and must not be read through.
const char* const ZBVISREMOVE = reinterpret_cast<const char*>(1);

// ---- Utilities and memory -----------------------------------------------------------------

int64_t zbatoi(const char* str) { return zembra::atoi(str); }

int64_t zbatoix(const char* str) { return zembra::atoix(str); }

double zbatof(const char* str) { return zembra::atof(str); }

uint64_t zbhashmurmur(const void* buf, size_t size) { return zembra::hashmurmur(buf, size); }

uint64_t zbhashfnv(const void* buf, size_t size) { return zembra::hashfnv(buf, size); }

// With utf 0 the texts are compared as bytes, otherwise as code points, so a character of two
// UTF-8 bytes counts as two elements in the first case and as one in the second.
size_t zblevdist(const void* abuf, size_t asiz, const void* bbuf, size_t bsiz, int32_t utf) {
  if (!utf) return zembra::memdist(abuf, asiz, bbuf, bsiz);
  uint32_t astack[UCSBUFSIZ], bstack[UCSBUFSIZ];
  std::unique_ptr<uint32_t[]> aheap, bheap;
  uint32_t* aary = astack;
  uint32_t* bary = bstack;
  // A text of n bytes holds at most n code points, so an array with one element per byte is large
  // enough. A text of 128 bytes still fits the stack array; one of 129 goes to the heap, and the
  // unique_ptr frees it on return.
  if (asiz > UCSBUFSIZ) {
    aheap.reset(new uint32_t[asiz]);
    aary = aheap.get();
  }
  if (bsiz > UCSBUFSIZ) {
    bheap.reset(new uint32_t[bsiz]);
    bary = bheap.get();
  }
  // Set by the decoding below to the numbers of code points. The distance must use these and not
  // asiz and bsiz, which count bytes.
  size_t anum, bnum;
  zembra::strutftoucs(static_cast<const char*>(abuf), asiz, aary, &anum);
  zembra::strutftoucs(static_cast<const char*>(bbuf), bsiz, bary, &bnum);
  return zembra::strucsdist(aary, anum, bary, bnum);
}

double zbnan(void) {
  // In the IEEE 754 double format an exponent of all ones with a nonzero fraction is a NaN; the
  // highest fraction bit, set here, makes it a quiet one.
  const uint64_t bits = 0x7FF8000000000000ULL;
  double num;
  // Copying the bytes keeps the bit pattern exactly. Assigning bits to num would convert the
  // integer to its numeric value instead.
  std::memcpy(&num, &bits, sizeof(num));
  return num;
}

double zbinf(void) { return HUGE_VAL; }

int32_t zbchknan(double num) { return boolean(std::isnan(num)); }

int32_t zbchkinf(double num) { return boolean(std::isinf(num)); }

const char* zbecodename(int32_t code) {
  // Codes outside 0 to 9 are no value of the code type, so they are not converted to it.
  if (code < BasicDB::Error::EC_SUCCESS || code > BasicDB::Error::EC_SYSTEM_ERROR) {
    // A code such as -1 or 10 thus gets the name of EC_MISCELLANEOUS.
    return BasicDB::Error::codename(BasicDB::Error::EC_MISCELLANEOUS);
  }
  return BasicDB::Error::codename(static_cast<BasicDB::Error::Code>(code));
}

double zbtime(void) { return zembra::time(); }

// Uses new char[] and not malloc, so that zbfree can release this memory and the result arrays in
// the same way.
void* zbmalloc(size_t size) { return new char[size]; }

// Takes arrays made with new char[], or null, which delete[] ignores. Memory from malloc must not
// come here, nor handles, which have delete functions of their own that run the destructors.
void zbfree(void* ptr) { delete[] static_cast<char*>(ptr); }

// ---- Databases ----------------------------------------------------------------------------

zb_db* zbdbnew(void) { return reinterpret_cast<zb_db*>(new PolyDB); }

void zbdbdel(zb_db* db) { delete pdb(db); }

// The mode bits pass through untranslated, so the values used by C callers must equal those of
// PolyDB.
int32_t zbdbopen(zb_db* db, const char* path, uint32_t mode) {
  return boolean(pdb(db)->open(path, mode));
}

int32_t zbdbclose(zb_db* db) { return boolean(pdb(db)->close()); }

// BasicDB keeps an error record per calling thread, so ask on the thread whose call failed.
int32_t zbdbecode(zb_db* db) { return pdb(db)->error().code(); }

const char* zbdbemsg(zb_db* db) { return pdb(db)->error().message(); }

int32_t zbdbaccept(zb_db* db, const char* kbuf, size_t ksiz, zb_visit_full_fn fullproc,
                   zb_visit_empty_fn emptyproc, void* opq, int32_t writable) {
  // The adaptor ends with this function, so the procedures and opq are used during accept and not
  // afterwards. Both procedures receive the same opq.
  VisitorAdaptor visitor(fullproc, emptyproc, opq);
  return boolean(pdb(db)->accept(kbuf, ksiz, &visitor, writable != 0));
}

// The keys are copied into strings before the visit, duplicates included, so the procedures may
// change or reuse the caller's key array without affecting which keys are visited.
int32_t zbdbacceptbulk(zb_db* db, const zb_slice* keys, size_t knum, zb_visit_full_fn fullproc,
                       zb_visit_empty_fn emptyproc, void* opq, int32_t writable) {
  VisitorAdaptor visitor(fullproc, emptyproc, opq);
  return boolean(pdb(db)->accept_bulk(slice_keys(keys, knum), &visitor, writable != 0));
}

int32_t zbdbiterate(zb_db* db, zb_visit_full_fn fullproc, void* opq, int32_t writable) {
  // Iteration meets existing records, so there is no procedure to give for an empty one.
  VisitorAdaptor visitor(fullproc, nullptr, opq);
  return boolean(pdb(db)->iterate(&visitor, writable != 0, nullptr));
}

// The procedure may run on several threads at once, so it and whatever opq points to must cope
// with concurrent calls. The one adaptor is shared by them, which works because its fields do not
// change after construction.
int32_t zbdbscanpara(zb_db* db, zb_visit_full_fn fullproc, void* opq, size_t thnum) {
  VisitorAdaptor visitor(fullproc, nullptr, opq);
  return boolean(pdb(db)->scan_parallel(&visitor, thnum, nullptr));
}

int32_t zbdbset(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pdb(db)->set(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbdbadd(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pdb(db)->add(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbdbreplace(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pdb(db)->replace(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbdbappend(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pdb(db)->append(kbuf, ksiz, vbuf, vsiz));
}

// The number passes through as it is, including whatever value increment uses to report a failure;
// there is no separate success flag.
int64_t zbdbincrint(zb_db* db, const char* kbuf, size_t ksiz, int64_t num, int64_t orig) {
  return pdb(db)->increment(kbuf, ksiz, num, orig);
}

double zbdbincrdouble(zb_db* db, const char* kbuf, size_t ksiz, double num, double orig) {
  return pdb(db)->increment_double(kbuf, ksiz, num, orig);
}

int32_t zbdbcas(zb_db* db, const char* kbuf, size_t ksiz, const char* ovbuf, size_t ovsiz,
                const char* nvbuf, size_t nvsiz) {
  return boolean(pdb(db)->cas(kbuf, ksiz, ovbuf, ovsiz, nvbuf, nvsiz));
}

int32_t zbdbremove(zb_db* db, const char* kbuf, size_t ksiz) {
  return boolean(pdb(db)->remove(kbuf, ksiz));
}

// The array made by get goes to the caller without another copy. That relies on PolyDB allocating
// it with new char[], the form that zbfree deletes.
char* zbdbget(zb_db* db, const char* kbuf, size_t ksiz, size_t* sp) {
  return pdb(db)->get(kbuf, ksiz, sp);
}

int32_t zbdbcheck(zb_db* db, const char* kbuf, size_t ksiz) {
  return pdb(db)->check(kbuf, ksiz);
}

// Writes into the caller's own buffer of max bytes, so unlike zbdbget it hands out nothing to
// release.
int32_t zbdbgetbuf(zb_db* db, const char* kbuf, size_t ksiz, char* vbuf, size_t max) {
  return pdb(db)->get(kbuf, ksiz, vbuf, max);
}

char* zbdbseize(zb_db* db, const char* kbuf, size_t ksiz, size_t* sp) {
  return pdb(db)->seize(kbuf, ksiz, sp);
}

int64_t zbdbsetbulk(zb_db* db, const zb_pair* recs, size_t rnum, int32_t atomic) {
  std::map<std::string, std::string> rmap;
  for (size_t i = 0; i < rnum; i++) {
    // Assignment lets the last of several records with the same key win, where an insert would
    // keep the first. The pairs (a,1), (b,2), (a,3) reach set_bulk as a=3 and b=2, two records.
    rmap[std::string(recs[i].key.buf, recs[i].key.size)] =
        std::string(recs[i].value.buf, recs[i].value.size);
  }
  return pdb(db)->set_bulk(rmap, atomic != 0);
}

int64_t zbdbremovebulk(zb_db* db, const zb_slice* keys, size_t knum, int32_t atomic) {
  return pdb(db)->remove_bulk(slice_keys(keys, knum), atomic != 0);
}

// recs must have room for knum pairs. They are filled in key order and once per distinct key, not
// in the order asked for, so match them by key and not by index: asking for b, a, b with both
// present stores a in recs[0] and b in recs[1] and returns 2.
int64_t zbdbgetbulk(zb_db* db, const zb_slice* keys, size_t knum, zb_pair* recs,
                    int32_t atomic) {
  std::map<std::string, std::string> rmap;
  // Returns before recs is written, so after -1 there are no arrays to release.
  if (pdb(db)->get_bulk(slice_keys(keys, knum), &rmap, atomic != 0) < 0) return -1;
  size_t num = 0;
  for (const auto& rec : rmap) {
    // Keeps the writes inside the caller's array, whatever number of records the map holds.
    if (num >= knum) break;
    // Key and value are two separate arrays, and the caller releases both with zbfree. The size
    // fields do not count the added zero byte.
    recs[num].key.buf = copy_text(rec.first);
    recs[num].key.size = rec.first.size();
    recs[num].value.buf = copy_text(rec.second);
    recs[num].value.size = rec.second.size();
    num++;
  }
  return static_cast<int64_t>(num);
}

int32_t zbdbclear(zb_db* db) { return boolean(pdb(db)->clear()); }

int32_t zbdbsync(zb_db* db, int32_t hard, zb_file_proc_fn proc, void* opq) {
  // The adaptor is passed on even when proc is null; its process then answers true, so a missing
  // procedure does not make the synchronization fail.
  FileProcAdaptor adaptor(proc, opq);
  return boolean(pdb(db)->synchronize(hard != 0, &adaptor, nullptr));
}

int32_t zbdboccupy(zb_db* db, int32_t writable, zb_file_proc_fn proc, void* opq) {
  FileProcAdaptor adaptor(proc, opq);
  return boolean(pdb(db)->occupy(writable != 0, &adaptor));
}

int32_t zbdbcopy(zb_db* db, const char* dest) { return boolean(pdb(db)->copy(dest, nullptr)); }

int32_t zbdbbegintran(zb_db* db, int32_t hard) {
  return boolean(pdb(db)->begin_transaction(hard != 0));
}

int32_t zbdbbegintrantry(zb_db* db, int32_t hard) {
  return boolean(pdb(db)->begin_transaction_try(hard != 0));
}

int32_t zbdbendtran(zb_db* db, int32_t commit) {
  return boolean(pdb(db)->end_transaction(commit != 0));
}

// dest must be a non-null text ending in a zero byte, because std::string reads up to that byte.
int32_t zbdbdumpsnap(zb_db* db, const char* dest) {
  return boolean(pdb(db)->dump_snapshot(std::string(dest), nullptr));
}

int32_t zbdbloadsnap(zb_db* db, const char* src) {
  return boolean(pdb(db)->load_snapshot(std::string(src), nullptr));
}

int64_t zbdbcount(zb_db* db) { return pdb(db)->count(); }

int64_t zbdbsize(zb_db* db) { return pdb(db)->size(); }

// A copy is returned so that the text does not depend on the database handle afterwards; the
// caller releases it with zbfree.
char* zbdbpath(zb_db* db) { return copy_text(pdb(db)->path()); }

char* zbdbstatus(zb_db* db) { return status_text(pdb(db)); }

int64_t zbdbmatchprefix(zb_db* db, const char* prefix, char** strary, int64_t max) {
  std::vector<std::string> keys;
  // The search gets the same limit that store_keys applies. With max 2 it looks for at most two
  // keys, and with max -1 the limit is 0 and not a request for every match.
  int64_t rv = pdb(db)->match_prefix(prefix, &keys, search_limit(max), nullptr);
  return store_keys(rv, keys, strary, max);
}

int64_t zbdbmatchregex(zb_db* db, const char* regex, char** strary, int64_t max) {
  std::vector<std::string> keys;
  int64_t rv = pdb(db)->match_regex(regex, &keys, search_limit(max), nullptr);
  return store_keys(rv, keys, strary, max);
}

int64_t zbdbmatchsimilar(zb_db* db, const char* origin, uint32_t range, int32_t utf,
                         char** strary, int64_t max) {
  std::vector<std::string> keys;
  int64_t rv =
      pdb(db)->match_similar(origin, range, utf != 0, &keys, search_limit(max), nullptr);
  // The keys are stored in the order in which the search put them into the vector.
  return store_keys(rv, keys, strary, max);
}

int32_t zbdbmerge(zb_db* db, zb_db** srcary, size_t srcnum, uint32_t mode) {
  // The handles are converted one by one into a new array, because an array of PolyDB pointers
  // cannot be reinterpreted as one of BasicDB pointers: a conversion to the base class may change
  // the address.
  std::vector<BasicDB*> srcs;
  srcs.reserve(srcnum);
  for (size_t i = 0; i < srcnum; i++) srcs.push_back(pdb(srcary[i]));
  // The cast does not check mode, so the caller must pass one of the values of MergeMode.
  return boolean(pdb(db)->merge(srcs.data(), srcnum, static_cast<PolyDB::MergeMode>(mode)));
}

// The cursor belongs to the caller, who deletes it with zbcurdel; zbfree is not meant for it.
zb_cursor* zbdbcursor(zb_db* db) { return reinterpret_cast<zb_cursor*>(pdb(db)->cursor()); }

// ---- Cursors ------------------------------------------------------------------------------

void zbcurdel(zb_cursor* cur) { delete pcur(cur); }

int32_t zbcuraccept(zb_cursor* cur, zb_visit_full_fn fullproc, void* opq, int32_t writable,
                    int32_t step) {
  // A cursor visits the record it stands on, so as in zbdbiterate there is no procedure for an
  // empty one.
  VisitorAdaptor visitor(fullproc, nullptr, opq);
  return boolean(pcur(cur)->accept(&visitor, writable != 0, step != 0));
}

int32_t zbcursetvalue(zb_cursor* cur, const char* vbuf, size_t vsiz, int32_t step) {
  return boolean(pcur(cur)->set_value(vbuf, vsiz, step != 0));
}

int32_t zbcurremove(zb_cursor* cur) { return boolean(pcur(cur)->remove()); }

char* zbcurgetkey(zb_cursor* cur, size_t* sp, int32_t step) {
  return pcur(cur)->get_key(sp, step != 0);
}

char* zbcurgetvalue(zb_cursor* cur, size_t* sp, int32_t step) {
  return pcur(cur)->get_value(sp, step != 0);
}

char* zbcurget(zb_cursor* cur, size_t* ksp, const char** vbp, size_t* vsp, int32_t step) {
  return pcur(cur)->get(ksp, vbp, vsp, step != 0);
}

char* zbcurseize(zb_cursor* cur, size_t* ksp, const char** vbp, size_t* vsp) {
  return pcur(cur)->seize(ksp, vbp, vsp);
}

int32_t zbcurjump(zb_cursor* cur) { return boolean(pcur(cur)->jump()); }

int32_t zbcurjumpkey(zb_cursor* cur, const char* kbuf, size_t ksiz) {
  return boolean(pcur(cur)->jump(kbuf, ksiz));
}

int32_t zbcurjumpback(zb_cursor* cur) { return boolean(pcur(cur)->jump_back()); }

int32_t zbcurjumpbackkey(zb_cursor* cur, const char* kbuf, size_t ksiz) {
  return boolean(pcur(cur)->jump_back(kbuf, ksiz));
}

int32_t zbcurstep(zb_cursor* cur) { return boolean(pcur(cur)->step()); }

int32_t zbcurstepback(zb_cursor* cur) { return boolean(pcur(cur)->step_back()); }

zb_db* zbcurdb(zb_cursor* cur) { return reinterpret_cast<zb_db*>(pcur(cur)->db()); }

// A cursor has no error record of its own here: the code is read from its database, so a later
// operation on that database may replace it.
int32_t zbcurecode(zb_cursor* cur) { return pcur(cur)->db()->error().code(); }

const char* zbcuremsg(zb_cursor* cur) { return pcur(cur)->db()->error().message(); }

// ---- Index databases ----------------------------------------------------------------------

zb_index* zbidxnew(void) { return reinterpret_cast<zb_index*>(new IndexDB); }

// An index handle must be deleted here and not with zbdbdel, which would run the destructor of
// PolyDB on an IndexDB.
void zbidxdel(zb_index* idx) { delete pidx(idx); }

int32_t zbidxopen(zb_index* idx, const char* path, uint32_t mode) {
  return boolean(pidx(idx)->open(path, mode));
}

int32_t zbidxclose(zb_index* idx) { return boolean(pidx(idx)->close()); }

// Index errors are read from the inner database, as are the path and the status text below.
int32_t zbidxecode(zb_index* idx) { return pidx(idx)->reveal_inner_db()->error().code(); }

const char* zbidxemsg(zb_index* idx) { return pidx(idx)->reveal_inner_db()->error().message(); }

int32_t zbidxset(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pidx(idx)->set(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbidxadd(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pidx(idx)->add(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbidxreplace(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf,
                     size_t vsiz) {
  return boolean(pidx(idx)->replace(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbidxappend(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf,
                    size_t vsiz) {
  return boolean(pidx(idx)->append(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbidxremove(zb_index* idx, const char* kbuf, size_t ksiz) {
  return boolean(pidx(idx)->remove(kbuf, ksiz));
}

char* zbidxget(zb_index* idx, const char* kbuf, size_t ksiz, size_t* sp) {
  return pidx(idx)->get(kbuf, ksiz, sp);
}

int32_t zbidxsync(zb_index* idx, int32_t hard, zb_file_proc_fn proc, void* opq) {
  FileProcAdaptor adaptor(proc, opq);
  return boolean(pidx(idx)->synchronize(hard != 0, &adaptor));
}

int32_t zbidxclear(zb_index* idx) { return boolean(pidx(idx)->clear()); }

int64_t zbidxcount(zb_index* idx) { return pidx(idx)->count(); }

int64_t zbidxsize(zb_index* idx) { return pidx(idx)->size(); }

char* zbidxpath(zb_index* idx) { return copy_text(pidx(idx)->reveal_inner_db()->path()); }

char* zbidxstatus(zb_index* idx) { return status_text(pidx(idx)->reveal_inner_db()); }

// Nothing new is created: the handle is the index's own inner database, borrowed for use with the
// zbdb functions. It must not be passed to zbdbdel.
zb_db* zbidxrevealinnerdb(zb_index* idx) {
  return reinterpret_cast<zb_db*>(pidx(idx)->reveal_inner_db());
}

// ---- String maps --------------------------------------------------------------------------

zb_map* zbmapnew(size_t bnum) { return reinterpret_cast<zb_map*>(new TinyHashMap(bnum)); }

void zbmapdel(zb_map* map) { delete pmap(map); }

void zbmapset(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  pmap(map)->set(kbuf, ksiz, vbuf, vsiz);
}

int32_t zbmapadd(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  return boolean(pmap(map)->add(kbuf, ksiz, vbuf, vsiz));
}

int32_t zbmapreplace(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf,
                     size_t vsiz) {
  return boolean(pmap(map)->replace(kbuf, ksiz, vbuf, vsiz));
}

void zbmapappend(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) {
  pmap(map)->append(kbuf, ksiz, vbuf, vsiz);
}

int32_t zbmapremove(zb_map* map, const char* kbuf, size_t ksiz) {
  return boolean(pmap(map)->remove(kbuf, ksiz));
}

// The pointer is handed on without a copy and is const, so unlike the array from zbdbget it is not
// one for zbfree.
const char* zbmapget(zb_map* map, const char* kbuf, size_t ksiz, size_t* sp) {
  return pmap(map)->get(kbuf, ksiz, sp);
}

// Empties the map but keeps the object, so the handle stays usable and still needs zbmapdel.
void zbmapclear(zb_map* map) { pmap(map)->clear(); }

size_t zbmapcount(zb_map* map) { return pmap(map)->count(); }

// The iterator is an object of its own built on this map: it needs zbmapiterdel, and the map must
// still exist while it is used.
zb_map_iter* zbmapiterator(zb_map* map) {
  return reinterpret_cast<zb_map_iter*>(new TinyHashMap::Iterator(pmap(map)));
}

void zbmapiterdel(zb_map_iter* iter) { delete piter(iter); }

const char* zbmapitergetkey(zb_map_iter* iter, size_t* sp) { return piter(iter)->get_key(sp); }

const char* zbmapitergetvalue(zb_map_iter* iter, size_t* sp) {
  return piter(iter)->get_value(sp);
}

const char* zbmapiterget(zb_map_iter* iter, size_t* ksp, const char** vbp, size_t* vsp) {
  return piter(iter)->get(ksp, vbp, vsp);
}

void zbmapiterstep(zb_map_iter* iter) { piter(iter)->step(); }

// Like the iterator a separate object over the map, released with zbmapsortdel. The two handle
// kinds are not interchangeable, since their classes differ and the casts would not notice.
zb_map_sorter* zbmapsorter(zb_map* map) {
  return reinterpret_cast<zb_map_sorter*>(new TinyHashMap::Sorter(pmap(map)));
}

void zbmapsortdel(zb_map_sorter* sorter) { delete psorter(sorter); }

const char* zbmapsortgetkey(zb_map_sorter* sorter, size_t* sp) {
  return psorter(sorter)->get_key(sp);
}

const char* zbmapsortgetvalue(zb_map_sorter* sorter, size_t* sp) {
  return psorter(sorter)->get_value(sp);
}

const char* zbmapsortget(zb_map_sorter* sorter, size_t* ksp, const char** vbp, size_t* vsp) {
  return psorter(sorter)->get(ksp, vbp, vsp);
}

void zbmapsortstep(zb_map_sorter* sorter) { psorter(sorter)->step(); }

// ---- String lists -------------------------------------------------------------------------

zb_list* zblistnew(void) { return reinterpret_cast<zb_list*>(new TinyArrayList); }

void zblistdel(zb_list* list) { delete plist(list); }

void zblistpush(zb_list* list, const char* buf, size_t size) { plist(list)->push(buf, size); }

int32_t zblistpop(zb_list* list) { return boolean(plist(list)->pop()); }

void zblistunshift(zb_list* list, const char* buf, size_t size) {
  plist(list)->unshift(buf, size);
}

int32_t zblistshift(zb_list* list) { return boolean(plist(list)->shift()); }

// The index comes last here, while zblistget takes it before the size pointer. It is passed on
// without a range check in this wrapper.
void zblistinsert(zb_list* list, const char* buf, size_t size, size_t idx) {
  plist(list)->insert(buf, size, idx);
}

void zblistremove(zb_list* list, size_t idx) { plist(list)->remove(idx); }

// Returns the list's const pointer without a copy, so it must not go to zbfree.
const char* zblistget(zb_list* list, size_t idx, size_t* sp) {
  return plist(list)->get(idx, sp);
}

// Removes the elements but not the list object, which still needs zblistdel.
void zblistclear(zb_list* list) { plist(list)->clear(); }

size_t zblistcount(zb_list* list) { return plist(list)->count(); }

}  // extern "C"
