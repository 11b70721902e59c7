// zbengine.h: the mechanisms every engine repeats, in one place: the guards of operations on an
// open or a closed database, the error record and the logger plumbing, progress checks, the
// worker runner of scan_parallel, the keys every status map holds, and the fixed-result visitor
// of the engines' own replays. Private to the library's sources: it is not installed, so no
// installed header includes it.
//
// Every helper that records an error does it through the engine's own set_error with the unit
// and line of the engine's call and the name of the operation, so an engine's error records and
// log lines are the same whether it reports a failure itself or through a helper.
#ifndef ZEMBRA_ZBENGINE_H
#define ZEMBRA_ZBENGINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "zbdb.h"
#include "zbthread.h"

namespace zembra {

// A visitor that hands back one fixed result: a value, NOP or REMOVE, for an existing record and,
// when empty_too is set, for an absent one as well (otherwise NOP). The engines replay undo
// records and apply values they computed themselves through it.
class FixedVisitor : public DB::Visitor {
 public:
  FixedVisitor(const char* vbuf, size_t vsiz, bool empty_too = false)
      : vbuf_(vbuf), vsiz_(vsiz), empty_too_(empty_too) {}
  const char* visit_full(const char*, size_t, const char*, size_t, size_t* sp) override {
    *sp = vsiz_;
    return vbuf_;
  }
  const char* visit_empty(const char*, size_t, size_t* sp) override {
    if (!empty_too_) return NOP;
    *sp = vsiz_;
    return vbuf_;
  }

 private:
  const char* vbuf_;
  size_t vsiz_;
  bool empty_too_;
};

// The visitor that undoes one change of a transaction: it puts value back when the key had a
// record before the change (full), else it removes the record.
inline FixedVisitor undo_visitor(bool full, const std::string& value) {
  return full ? FixedVisitor(value.data(), value.size(), true)
              : FixedVisitor(DB::Visitor::REMOVE, 0);
}

// ---- Failures and guards ----------------------------------------------------------------------
//
// Each takes the engine (db), its unit name, the line of the call and the operation's name; a
// failed guard has set the error and returns false, so a caller writes
//   if (!check_open(this, omode_, UNIT, __LINE__, "count")) return -1;
// Engines count themselves open exactly while their recorded open mode is not zero.

// Sets the error and returns false.
bool fail(BasicDB* db, const char* unit, int32_t line, const char* func,
          BasicDB::Error::Code code, const char* message);

// EC_INVALID_OPERATION "not opened" while closed (omode 0).
inline bool check_open(BasicDB* db, uint32_t omode, const char* unit, int32_t line,
                       const char* func) {
  if (omode != 0) return true;
  return fail(db, unit, line, func, BasicDB::Error::EC_INVALID_OPERATION, "not opened");
}

// EC_INVALID_OPERATION "already opened" while open: open and every tuning call.
inline bool check_closed(BasicDB* db, uint32_t omode, const char* unit, int32_t line,
                         const char* func) {
  if (omode == 0) return true;
  return fail(db, unit, line, func, BasicDB::Error::EC_INVALID_OPERATION, "already opened");
}

// EC_INVALID_OPERATION "invalid mode" for an open with mode 0: the recorded mode tells open from
// closed, so such an open would report success and leave the database closed.
inline bool check_mode(BasicDB* db, uint32_t mode, const char* unit, int32_t line) {
  if (mode != 0) return true;
  return fail(db, unit, line, "open", BasicDB::Error::EC_INVALID_OPERATION, "invalid mode");
}

// EC_INVALID_OPERATION "not in transaction" for end_transaction without a transaction (tran
// false).
inline bool check_transaction(BasicDB* db, bool tran, const char* unit, int32_t line) {
  if (tran) return true;
  return fail(db, unit, line, "end_transaction", BasicDB::Error::EC_INVALID_OPERATION,
              "not in transaction");
}

// EC_NO_PERMISSION "permission denied" unless allowed (the engine was opened as a writer).
inline bool check_permission(BasicDB* db, bool allowed, const char* unit, int32_t line,
                             const char* func) {
  if (allowed) return true;
  return fail(db, unit, line, func, BasicDB::Error::EC_NO_PERMISSION, "permission denied");
}

// EC_NO_PERMISSION "permission denied" without MODE_WRITER in omode.
inline bool check_writer(BasicDB* db, uint32_t omode, const char* unit, int32_t line,
                         const char* func) {
  return check_permission(db, (omode & BasicDB::MODE_WRITER) != 0, unit, line, func);
}

// EC_NO_RECORD "no record"; always false: a cursor standing on no record, a walk that ended.
inline bool no_record(BasicDB* db, const char* unit, int32_t line, const char* func) {
  return fail(db, unit, line, func, BasicDB::Error::EC_NO_RECORD, "no record");
}

// An operation the engine does not offer: "not opened" while closed, else EC_NOT_IMPLEMENTED
// "not implemented"; always false. The backward moves of the unordered engines' cursors.
inline bool not_implemented(BasicDB* db, uint32_t omode, const char* unit, int32_t line,
                            const char* func) {
  if (!check_open(db, omode, unit, line, func)) return false;
  return fail(db, unit, line, func, BasicDB::Error::EC_NOT_IMPLEMENTED, "not implemented");
}

// The guard of a cursor's visit, in this order: the database is open ("not opened"), a
// writable visit has MODE_WRITER ("permission denied"), the cursor stands on a record
// ("no record"). The function name is "accept".
inline bool check_cursor_visit(BasicDB* db, uint32_t omode, bool writable, bool on_record,
                               const char* unit, int32_t line) {
  if (!check_open(db, omode, unit, line, "accept")) return false;
  if (writable && !check_writer(db, omode, unit, line, "accept")) return false;
  if (!on_record) return no_record(db, unit, line, "accept");
  return true;
}

// A tuning call: under the method lock as writer, runs set when the database is closed, else
// fails with "already opened".
template <class LOCK, class SET>
bool tune_closed(LOCK* mlock, BasicDB* db, const uint32_t& omode, const char* unit, int32_t line,
                 const char* func, SET set) {
  ScopedRWLock<LOCK> lock(mlock, true);
  if (!check_closed(db, omode, unit, line, func)) return false;
  set();
  return true;
}

// An accessor: under the method lock as reader, the result of get while the database is open,
// else fallback with "not opened".
template <class T, class LOCK, class GET>
T read_open(LOCK* mlock, BasicDB* db, const uint32_t& omode, const char* unit, int32_t line,
            const char* func, T fallback, GET get) {
  ScopedRWLock<LOCK> lock(mlock, false);
  if (!check_open(db, omode, unit, line, func)) return fallback;
  return get();
}

// ---- Error record and logger ------------------------------------------------------------------

// Whether an error code marks the database as failed for good: EC_BROKEN_FILE, EC_SYSTEM_ERROR.
inline bool fatal_error(BasicDB::Error::Code code) {
  return code == BasicDB::Error::EC_BROKEN_FILE || code == BasicDB::Error::EC_SYSTEM_ERROR;
}

// Hands one report line to logger when it is set and kind is in kinds: the path ("-" when
// empty), ": ", then the message formatted from format and the arguments (BasicDB's
// report_valist, which engines call with a va_list).
void report_format(BasicDB::Logger* logger, uint32_t kinds, const std::string& path,
                   const char* file, int32_t line, const char* func, BasicDB::Logger::Kind kind,
                   const char* format, ...) __attribute__((format(printf, 8, 9)));

// Reports "name=" and the bytes as lower-case hexadecimal digits.
void report_binary(BasicDB::Logger* logger, uint32_t kinds, const std::string& path,
                   const char* file, int32_t line, const char* func, BasicDB::Logger::Kind kind,
                   const char* name, const char* buf, size_t size);

// The body of every engine's set_error: records the error in the calling thread's record, then
// reports "%d: %s: %s" (code, code name, message) at LOGKIND_ERROR for codes 5 and 9, else at
// LOGKIND_INFO.
void record_error(TSD<BasicDB::Error>* error, BasicDB::Logger* logger, uint32_t kinds,
                  const std::string& path, const char* file, int32_t line, const char* func,
                  BasicDB::Error::Code code, const char* message);

// The body of every engine's log: passes one message to logger (when set) unchanged, whatever
// its mask, under the method lock as reader.
template <class LOCK>
void pass_log(LOCK* mlock, BasicDB::Logger* const& logger, const char* file, int32_t line,
              const char* func, BasicDB::Logger::Kind kind, const char* message) {
  ScopedRWLock<LOCK> lock(mlock, false);
  if (logger) logger->log(file, line, func, kind, message);
}

// Fires the meta trigger when one is set.
inline void trigger_meta(BasicDB::MetaTrigger* trigger, BasicDB::MetaTrigger::Kind kind,
                         const char* message) {
  if (trigger) trigger->trigger(kind, message);
}

// Fires TRIGGER_COMMIT_TRANSACTION or TRIGGER_ABORT_TRANSACTION "end_transaction".
inline void trigger_end_transaction(BasicDB::MetaTrigger* trigger, bool commit) {
  trigger_meta(trigger,
               commit ? BasicDB::MetaTrigger::TRIGGER_COMMIT_TRANSACTION
                      : BasicDB::MetaTrigger::TRIGGER_ABORT_TRANSACTION,
               "end_transaction");
}

// ---- Progress and parallel scans --------------------------------------------------------------

// Asks checker (when set) about one step of the operation name; a refusal sets
// EC_LOGICAL_INCONSISTENCY "checker failed" under func and returns false.
inline bool check_progress(BasicDB* db, const char* unit, int32_t line, const char* func,
                           BasicDB::ProgressChecker* checker, const char* name,
                           const char* message, int64_t curcnt, int64_t allcnt) {
  if (!checker || checker->check(name, message, curcnt, allcnt)) return true;
  return fail(db, unit, line, func, BasicDB::Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
}

// The check a scan worker makes after each visit: "scan_parallel" "processing", current count
// not given.
inline bool check_scan_step(BasicDB* db, const char* unit, int32_t line, const char* func,
                            BasicDB::ProgressChecker* checker, int64_t allcnt) {
  return check_progress(db, unit, line, func, checker, "scan_parallel", "processing", -1, allcnt);
}

// The number of workers of a parallel scan: thnum, at least 1, at most 127 and at most most.
inline size_t scan_thread_count(size_t thnum, uint64_t most) {
  if (thnum < 1) thnum = 1;
  if (thnum > static_cast<size_t>(INT8MAX)) thnum = INT8MAX;
  if (thnum > most) thnum = static_cast<size_t>(most);
  return thnum;
}

// Runs thnum workers of a parallel scan at once, work(i) on the i-th one's own thread, and waits
// for all of them. A worker whose work returns false has failed with its thread's error record
// (db->error() on that thread) set; after the join that record is copied into *error, the
// caller's, the last failed worker's winning. True when every worker succeeded.
bool run_scan_workers(BasicDB* db, TSD<BasicDB::Error>* error, size_t thnum,
                      const std::function<bool(size_t)>& work);

// ---- File processors and transactions ---------------------------------------------------------

// Runs proc (when given) with the database's path, record count and size; a refusal sets
// EC_LOGICAL_INCONSISTENCY message under func and returns false. occupy passes
// "processing failed", synchronize "postprocessing failed".
bool run_processor(BasicDB* db, const char* unit, int32_t line, BasicDB::FileProcessor* proc,
                   const char* func, const char* message, const std::string& path, int64_t count,
                   int64_t size);

// The synchronize of an engine that writes no file, under the caller's method lock: a writer
// (MODE_WRITER in omode) asks checker about "nothing to be synchronized"; proc, when given, runs
// after "running the post processor" as run_processor does. A refusing checker fails at once;
// otherwise TRIGGER_SYNCHRONIZE "synchronize" fires, also after a refusing proc.
bool synchronize_in_memory(BasicDB* db, const char* unit, uint32_t omode,
                           BasicDB::MetaTrigger* trigger, BasicDB::FileProcessor* proc,
                           BasicDB::ProgressChecker* checker, const std::string& path,
                           int64_t count, int64_t size);

// One wait of a transaction start that found another transaction running, made with the method
// lock released: the first 8192 waits (wcnt counts from 0) yield the processor, later ones
// pause 21 ms.
inline void wait_for_transaction(int64_t wcnt) {
  if (wcnt < 8192) {
    Thread::yield();
  } else {
    Thread::chill();
  }
}

// ---- Status -----------------------------------------------------------------------------------

// Adds the keys every engine reports: "type" and "realtype" ("%u"), "path", and "opaque" (the
// opaque bytes) only when *strmap already holds that key and the engine has opaque bytes (not
// null).
void fill_status(std::map<std::string, std::string>* strmap, uint32_t type, uint32_t realtype,
                 const std::string& path, const char* opaque, size_t opsiz);

// Adds "count" and "size" ("%lld").
void fill_status_counts(std::map<std::string, std::string>* strmap, int64_t count, int64_t size);

}  // namespace zembra

#endif  // ZEMBRA_ZBENGINE_H
