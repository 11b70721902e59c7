// zbhashdb.h: HashDB, the single-file hash database: a header, a saved free-block pool, a bucket
// array and records that hang from their bucket as binary trees (or chains), with free-block
// reuse, incremental defragmentation, transactions over the data file's undo log and repair of
// an uncleanly closed file.
#ifndef ZEMBRA_ZBHASHDB_H
#define ZEMBRA_ZBHASHDB_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zbcompress.h"
#include "zbdb.h"
#include "zbfile.h"
#include "zbthread.h"
#include "zbutil.h"

namespace zembra {

class HashDB : public BasicDB {
 private:
  struct Record;

 public:
  // A position in the file, walking records in offset order (not key order). It stays valid
  // while records are freed, reused, moved or cut away. Every operation takes the method lock
  // as writer. The backward moves fail with 1 "not implemented". At the end of the records and
  // on failure the operations answer as DB::Cursor says: step from the last record and every
  // read past it fail with 7 "no record"; jump fails so on an empty file, jump(key) for an
  // absent key.
  class Cursor : public BasicDB::Cursor {
    friend class HashDB;

   public:
    explicit Cursor(HashDB* db);
    // Unregisters from the database unless it was detached.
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
    // The database, null once it was destroyed.
    HashDB* db() override;

   private:
    bool step_impl(Record* rec, char* rbuf, int64_t skip);
    bool back_impl();

    HashDB* db_;
    int64_t off_;  // current region, 0 when not positioned
    int64_t end_;  // end of the walk
  };

  // Option bits of tune_options; frozen (stored in the header). Other bits are kept and ignored.
  enum Option {
    OPT_SMALL = 1 << 0,     // 4-byte offsets instead of 6
    OPT_LINEAR = 1 << 1,    // each bucket is a chain instead of a binary tree
    OPT_COMPRESS = 1 << 2,  // values are stored compressed by the tuned compressor
  };
  // Status flags of header byte 24; frozen.
  enum Flag {
    FLAG_OPEN = 1 << 0,   // a writer may have changed the file since the last full header write
    FLAG_FATAL = 1 << 1,  // a broken-file or system error happened
  };

  // A closed database with the default tuning.
  HashDB();
  // Closes an open database (its result is not reported) and detaches the cursors left.
  ~HashDB() override;
  HashDB(const HashDB&) = delete;
  HashDB& operator=(const HashDB&) = delete;

  // Visits the record of a key under the method lock as reader and the key's record slot (as
  // writer when writable). A read-only visit that returns a change leaves the record as it is.
  // Errors: 2 "not opened", 4 "permission denied", 5 and 9 from the file, 8 "the file reached
  // its size limit" when a record would lie beyond the offsets a link can hold.
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  // Visits the keys in the given order holding each distinct record slot once, taken in
  // ascending order; stops at the first failure.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  // Visits every record in file order under the method lock as writer; a record that grows is
  // moved behind the end taken at the start, so it is visited once.
  bool iterate(Visitor* visitor, bool writable = true, ProgressChecker* checker = nullptr) override;
  // Visits every record read-only from up to thnum threads (1 for 0, at most 127, at most the
  // bucket number) over ranges of the file, holding the method lock and every slot as reader.
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;

  Error error() const override;
  // Records the error for the calling thread; codes 5 and 9 also mark the database fatal, so
  // that a writer's next header write stores the mark and the next open rebuilds the file.
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  // Opens or creates the file. The header of an existing file replaces the tuned type,
  // alignment, pool power, options and bucket number. A file marked open or fatal is rebuilt
  // unless MODE_NO_REPAIR or MODE_NO_LOCK; a file longer than its records is cut. Errors: 2
  // "invalid mode" (mode 0), 2 "already opened", 2 "missing magic data of the file", 2 "invalid
  // magic data of the file", 2 "invalid module checksum", 5 "invalid meta data", 5
  // "inconsistent file size", 3/4/9 from the file. Waits for the file lock while another
  // process or database object holds it in a conflicting mode (a writer excludes everyone,
  // readers exclude writers); with MODE_TRY_LOCK fails at once with 9 "fcntl failed".
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  // Aborts a running transaction; a writer saves the pool list and the header. The database is
  // closed afterwards even when a step failed (false).
  bool close() override;
  // Removes every record: the file is cut back to its empty layout and the opaque bytes zeroed.
  bool clear() override;
  int64_t count() override;
  // A new cursor, registered under the method lock as writer; the caller deletes it.
  Cursor* cursor() override;
  // A writer saves the pool list (when hard) and the header and flushes the file (to the
  // device when hard); then proc runs with the path, count and size, all slots held as reader.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  // Transactions over the data file's undo log; one per database object. begin_transaction
  // waits (8192 yields, then 21 ms pauses) while another runs; the _try form fails with 8
  // "competition avoided". A hard transaction syncs the log and the file to the device.
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  bool end_transaction(bool commit = true) override;
  // The logical size of the file, -1 when closed.
  int64_t size() override;
  std::string path() override;
  bool status(std::map<std::string, std::string>* strmap) override;
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  bool tune_meta_trigger(MetaTrigger* trigger) override;

  // Tuning, only while closed: each call returns true, or false with 2 "already opened" on an
  // open database, which keeps its tuning. The type, alignment power, pool power, options and
  // bucket number shape a new file only; an existing file keeps those of its header.
  // The type byte of a new file's header.
  bool tune_type(uint8_t type);
  // Alignment 2^apow; negative gives 3, above 15 gives 15.
  bool tune_alignment(int8_t apow);
  // Free-block pool capacity 2^fpow (0: no pool); negative gives 10, above 20 gives 20.
  bool tune_fbp(int8_t fpow);
  // The option bits of a new file (OPT_SMALL, OPT_LINEAR, OPT_COMPRESS); other bits are stored
  // and ignored.
  bool tune_options(uint8_t opts);
  // The bucket number of a new file, 6 bytes a bucket (4 with OPT_SMALL) of the file from the
  // start. Below 1 gives 1048583; above 32767 the nearest table prime not below it.
  bool tune_buckets(int64_t bnum);
  // The size of the memory-mapped prefix; negative gives 64 MiB.
  bool tune_map(int64_t msiz);
  // The automatic defragmentation unit; 0 (or negative) is off.
  bool tune_defrag(int64_t dfunit);
  // The value compressor of OPT_COMPRESS (not owned); default ZLIBRAWCOMP.
  bool tune_compressor(Compressor* comp);

  // The header's type byte; 0 when closed.
  uint8_t type();
  // Whether open rebuilt the file; false when closed.
  bool reorganized();
  // Whether open found and applied a write-ahead log; false when closed.
  bool recovered();
  // Hands a formatted report to the logger when its mask holds the kind, after the path
  // ("-" when closed) and ": ".
  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
  void report_valist(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* format, va_list ap);
  // Reports "name=hex" with the bytes as lower-case hex pairs.
  void report_binary(const char* file, int32_t line, const char* func, Logger::Kind kind,
                     const char* name, const char* buf, size_t size);

 private:
  // A record or free block as decoded from the file (memory only). kbuf and vbuf point into
  // the caller's read-ahead buffer or into bbuf; vbuf is null until the value has been read.
  struct Record {
    int64_t off = 0;     // offset of the region
    int64_t rsiz = 0;    // total size of the region
    int64_t psiz = 0;    // padding size; FREEPSIZ marks a free block
    uint64_t ksiz = 0;   // key size
    uint64_t vsiz = 0;   // stored value size
    int64_t left = 0;    // left child (or next in the chain), 0 for none
    int64_t right = 0;   // right child, 0 for none
    const char* kbuf = nullptr;
    const char* vbuf = nullptr;
    int64_t boff = 0;    // offset of the first key byte
    std::unique_ptr<char[]> bbuf;  // the body (key, value, mark) when it was read apart
  };
  // A free region: pool order is by size ascending, equal sizes by offset descending.
  struct FreeBlock {
    int64_t off;
    uint64_t rsiz;
    bool operator<(const FreeBlock& other) const {
      if (rsiz != other.rsiz) return rsiz < other.rsiz;
      return off > other.off;
    }
  };
  // Orders free blocks by offset ascending (for the saved list).
  struct FreeBlockComparator {
    bool operator()(const FreeBlock& a, const FreeBlock& b) const { return a.off < b.off; }
  };
  typedef std::set<FreeBlock> FBP;
  // Sends one decided result through the record path again (the value already compressed).
  // The direction of a tree search path so far.
  enum Depth { DEPTHNONE, DEPTHLEFT, DEPTHRIGHT, DEPTHMIXED };

  static const int32_t RLOCKSLOT = 1024;  // record-lock slots; slot = bucket % RLOCKSLOT

  // File layout. False, with the layout values undefined, when the record section would begin
  // beyond 63 bits.
  bool calc_meta();
  uint8_t calc_checksum();
  bool dump_meta(bool keepopen = false);
  bool load_meta();
  bool check_meta(int64_t fsiz);
  bool dump_auto_meta();
  bool set_flag(uint8_t flag, bool sign);
  bool set_open_flag();
  int64_t get_bucket(int64_t bidx);
  bool set_bucket(int64_t bidx, int64_t off);
  bool set_chain(int64_t entoff, int64_t off);
  size_t calc_record_size(size_t ksiz, size_t vsiz);
  int64_t padding_size(int64_t rsiz);
  bool write_record(Record* rec, bool over);
  // Decodes the region at rec->off, its head read ahead into rbuf (RECBUFSIZ bytes). With
  // inplace, kbuf and vbuf point into the mapping instead wherever the bytes lie in it: for
  // read-only walks, whose visitors read the record where it stands; a walk follows no link,
  // so left and right are left 0.
  bool read_record(Record* rec, char* rbuf, bool inplace = false);
  bool read_record_body(Record* rec);
  bool write_free_block(int64_t off, int64_t rsiz, char* rbuf);
  bool adjust_record(Record* rec);
  bool dump_free_blocks();
  bool dump_empty_free_blocks();
  bool load_free_blocks(FBP* fbp);
  bool check_free_block(int64_t off, int64_t rsiz, bool* marked);
  // Record access.
  void hash_key(const char* kbuf, size_t ksiz, int64_t* bidxp, uint32_t* pivp);
  int compare_node(const char* kbuf, size_t ksiz, uint32_t pivot, const Record& rec);
  bool check_hops(int64_t* hops, const char* func);
  int search_tree(const char* kbuf, size_t ksiz, uint32_t pivot, int64_t top, Record* rec,
                  char* rbuf, int64_t* entoffp, Depth* dptp, const char* func);
  bool accept_found(Record* rec, Visitor* visitor, int64_t bidx, int64_t entoff, bool isiter);
  bool accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor, int64_t bidx, uint32_t pivot,
                   bool isiter);
  bool place_record(Record* rec, bool isiter);
  bool rewrite_in_place(Record* rec, const char* vbuf, size_t vsiz);
  bool cut_chain(Record* rec, int64_t bidx, int64_t entoff);
  bool free_region(int64_t off, int64_t rsiz);
  void insert_free_block(int64_t off, uint64_t rsiz);
  bool fetch_free_block(uint64_t rsiz, FreeBlock* res);
  void trim_free_blocks(int64_t begin, int64_t end);
  bool begin_change(bool* atran);
  bool end_change(bool atran, bool ok);
  bool defrag_after_accept();
  // Walks.
  bool iterate_impl(Visitor* visitor, ProgressChecker* checker, bool inplace);
  bool scan_parallel_impl(Visitor* visitor, size_t thnum, ProgressChecker* checker);
  // The root offsets of the first non-empty buckets, at most cap of them, sorted ascending.
  bool collect_roots(size_t cap, std::vector<int64_t>* roots);
  // Records code 5 "bucket root inside a region": the region [off, off + rsiz) covers the
  // offset root that a bucket points at.
  void set_hidden_root(int64_t off, int64_t rsiz, int64_t root);
  void escape_cursors(int64_t off, int64_t dest);
  void trim_cursors();
  void disable_cursors();
  bool decompress_value(Record* rec, std::unique_ptr<char[]>* zbuf, const char** vbufp,
                        size_t* vsizp, const char* func);
  // Open, close and transactions.
  bool open_impl(const std::string& path, uint32_t mode);
  bool begin_transaction_impl(bool hard);
  bool commit_file_transaction(const char* func);
  bool commit_transaction();
  bool abort_transaction();
  bool begin_auto_transaction();
  bool commit_auto_transaction();
  bool abort_auto_transaction();
  bool reload_counters();
  bool synchronize_meta();
  // Defragmentation and repair.
  bool defrag_impl(int64_t step);
  bool shift_record(Record* rec, int64_t dest);
  bool trim_file(const std::string& path);
  bool reorganize_file(const std::string& path);
  bool copy_records(HashDB* dest);
  bool salvage_region_ok(int64_t off, int64_t limit, int64_t maxsiz, int64_t* rsizp);

  // Locks, outermost first (the global order is in zbdb.h).
  StripedRWLock mlock_;   // 5: method lock; guards the members below unless noted; readers
                          //    count themselves on per-thread cache lines
  SlottedRWLock rlock_;   // 6: record slots, RLOCKSLOT of them
  Mutex atlock_;          // 7: held across one auto transaction
  Mutex flock_;           // 8: guards fbp_, the cursor walk of the pool and header writes of
                          //    writers under the method lock as reader
  TSD<Error> error_;      // the calling thread's last error
  Logger* logger_;
  uint32_t logkinds_;
  MetaTrigger* mtrigger_;
  uint32_t omode_;        // open mode, 0 while closed
  bool writer_;
  bool autotran_;
  bool autosync_;
  bool reorg_;            // open rebuilt the file
  bool trim_;             // open cut the file
  File file_;
  FBP fbp_;               // guarded by flock_
  std::vector<Cursor*> curs_;  // registered under mlock_ as writer; walked under flock_
  std::string path_;
  // Header bytes 4 to 11.
  uint8_t libver_;
  uint8_t librev_;
  uint8_t fmtver_;
  uint8_t chksum_;
  uint8_t type_;
  uint8_t apow_;
  uint8_t fpow_;
  uint8_t opts_;
  int64_t bnum_;
  std::atomic<uint8_t> flags_;  // FLAG_OPEN may be set by writers under the reader lock
  bool flagopen_;               // the loaded header had FLAG_OPEN (opened without repair)
  AtomicInt64 count_;           // record count
  AtomicInt64 lsiz_;            // logical size: where the next appended region begins
  AtomicInt64 psiz_;            // physical end: readers read up to it
  char opq_[16];
  // Tuning that applies to every open.
  int64_t msiz_;
  int64_t dfunit_;
  Compressor* embcomp_;
  // Derived by calc_meta.
  int64_t align_;    // 2^apow
  int64_t fbpnum_;   // pool capacity
  int32_t width_;    // bytes of a stored offset
  bool linear_;
  Compressor* comp_;  // value compressor, null without OPT_COMPRESS
  int64_t rhsiz_;    // minimum record size, also the smallest free block
  int64_t boff_;     // bucket-array offset
  int64_t roff_;     // record-section offset
  int64_t dfcur_;    // defragmentation position
  AtomicInt64 frgcnt_;  // regions freed since the last automatic defragmentation
  bool tran_;        // a transaction runs
  bool trhard_;
  FBP trfbp_;        // the largest pooled blocks at the start of the transaction
  AtomicInt64 trcount_;  // record count and logical size as last written to the header
  AtomicInt64 trsize_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBHASHDB_H
