// zbengine.cc: the failures, reports, scan worker runner and status keys the engines share.
#include "zbengine.h"

#include <memory>
#include <vector>

#include "zbutil.h"

namespace zembra {

namespace {

// BasicDB keeps the report formatting and the kind of an error report as protected helpers of
// the engines; the helpers here reach them through this scope.
struct BasicDBAccess : BasicDB {
  using BasicDB::error_kind;
  using BasicDB::report_valist;
};

}  // namespace

// Its constant false result lets a caller record the error and leave in one statement, return
// fail(...). The error lands in the record of the thread that runs this call.
bool fail(BasicDB* db, const char* unit, int32_t line, const char* func,
          BasicDB::Error::Code code, const char* message) {
  db->set_error(unit, line, func, code, message);
  return false;
}

void report_format(BasicDB::Logger* logger, uint32_t kinds, const std::string& path,
                   const char* file, int32_t line, const char* func, BasicDB::Logger::Kind kind,
                   const char* format, ...) {
  // Tested before va_start, so a report nobody receives costs no formatting and the early return
  // leaves no open va_list.
  if (!logger || !(kinds & kind)) return;
  va_list ap;
  va_start(ap, format);
  BasicDBAccess::report_valist(logger, kinds, path, file, line, func, kind, format, ap);
  va_end(ap);
}

void report_binary(BasicDB::Logger* logger, uint32_t kinds, const std::string& path,
                   const char* file, int32_t line, const char* func, BasicDB::Logger::Kind kind,
                   const char* name, const char* buf, size_t size) {
  if (!logger || !(kinds & kind)) return;
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    // Where plain char is signed, byte 0xff would be -1 and index outside digits. As unsigned it
    // splits into 15 and 15, so the bytes 0a ff become "0aff".
    unsigned char c = static_cast<unsigned char>(buf[i]);
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 0x0f]);
  }
  report_format(logger, kinds, path, file, line, func, kind, "%s=%s", name, hex.c_str());
}

// The record is set before and apart from any report, so a missing logger or a masked kind never
// hides the error from the caller. Message must outlive the record, which keeps only the pointer.
void record_error(TSD<BasicDB::Error>* error, BasicDB::Logger* logger, uint32_t kinds,
                  const std::string& path, const char* file, int32_t line, const char* func,
                  BasicDB::Error::Code code, const char* message) {
  (*error)->set(code, message);
  if (logger) {
    report_format(logger, kinds, path, file, line, func, BasicDBAccess::error_kind(code),
                  "%d: %s: %s", static_cast<int>(code), BasicDB::Error::codename(code), message);
  }
}

namespace {

// One worker thread of run_scan_workers: runs its share of the scan and keeps its thread's
// error record when the share fails.
class ScanWorker : public Thread {
 public:
  ScanWorker(BasicDB* db, const std::function<bool(size_t)>& work, size_t idx)
      : db_(db), work_(work), idx_(idx), started_(false), failed_(false), error_() {}
  // run() uses the members, so a thread still running (a later worker failed to start and the
  // workers are being dropped) must end before they go.
  ~ScanWorker() override {
    if (started_) join();
  }
  void begin() {
    start();
    // Set only once start() has returned: if it throws, the destructor must not join a thread that
    // never ran.
    started_ = true;
  }
  void finish() {
    // Cleared before the join so that the destructor does not join the same thread a second time.
    started_ = false;
    join();
  }
  void run() override {
    if (!work_(idx_)) {
      // Error records belong to threads, so this one must be read here, on the worker's own
      // thread; the caller would see its own record instead. The members written here need no lock
      // because they are read only after finish() has joined.
      error_ = db_->error();
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }
  const BasicDB::Error& error() const { return error_; }

 private:
  BasicDB* db_;
  // A reference, not a copy: the function must outlive the worker, which holds because
  // run_scan_workers destroys its workers before it returns.
  const std::function<bool(size_t)>& work_;
  size_t idx_;
  bool started_;  // started and not joined yet
  bool failed_;
  BasicDB::Error error_;
};

}  // namespace

bool run_scan_workers(BasicDB* db, TSD<BasicDB::Error>* error, size_t thnum,
                      const std::function<bool(size_t)>& work) {
  std::vector<std::unique_ptr<ScanWorker>> workers;
  workers.reserve(thnum);
  for (size_t i = 0; i < thnum; i++) workers.emplace_back(new ScanWorker(db, work, i));
  // All workers begin before the first is joined; beginning and finishing in one loop would run
  // the shares one after another.
  for (auto& worker : workers) worker->begin();
  for (auto& worker : workers) worker->finish();
  bool ok = true;
  for (auto& worker : workers) {
    // Workers are checked in index order and each failure overwrites the last, so if 1 and 3 fail
    // the caller sees the error of 3. The record is assigned directly, which sends no second
    // report to the logger.
    if (worker->failed()) {
      **error = worker->error();
      ok = false;
    }
  }
  return ok;
}

bool run_processor(BasicDB* db, const char* unit, int32_t line, BasicDB::FileProcessor* proc,
                   const char* func, const char* message, const std::string& path, int64_t count,
                   int64_t size) {
  // A null processor counts as success.
  if (!proc || proc->process(path, count, size)) return true;
  return fail(db, unit, line, func, BasicDB::Error::EC_LOGICAL_INCONSISTENCY, message);
}

bool synchronize_in_memory(BasicDB* db, const char* unit, uint32_t omode,
                           BasicDB::MetaTrigger* trigger, BasicDB::FileProcessor* proc,
                           BasicDB::ProgressChecker* checker, const std::string& path,
                           int64_t count, int64_t size) {
  // Only a writer announces this step; a reader goes straight on to the processor. A refusing
  // checker returns before the processor runs and before the trigger fires.
  if ((omode & BasicDB::MODE_WRITER) &&
      !check_progress(db, unit, __LINE__, "synchronize", checker, "synchronize",
                      "nothing to be synchronized", -1, -1)) {
    return false;
  }
  if (proc && !check_progress(db, unit, __LINE__, "synchronize", checker, "synchronize",
                              "running the post processor", -1, -1)) {
    return false;
  }
  bool ok = run_processor(db, unit, __LINE__, proc, "synchronize", "postprocessing failed", path,
                          count, size);
  // Fires after the processor whatever it answered; its refusal travels in ok.
  trigger_meta(trigger, BasicDB::MetaTrigger::TRIGGER_SYNCHRONIZE, "synchronize");
  return ok;
}

void fill_status(std::map<std::string, std::string>* strmap, uint32_t type, uint32_t realtype,
                 const std::string& path, const char* opaque, size_t opsiz) {
  (*strmap)["type"] = strprintf("%u", static_cast<unsigned>(type));
  (*strmap)["realtype"] = strprintf("%u", static_cast<unsigned>(realtype));
  (*strmap)["path"] = path;
  // Looked up with count, since operator[] would create the key. The explicit size keeps zero
  // bytes inside the opaque data.
  if (opaque && strmap->count("opaque") > 0) (*strmap)["opaque"] = std::string(opaque, opsiz);
}

void fill_status_counts(std::map<std::string, std::string>* strmap, int64_t count,
                        int64_t size) {
  (*strmap)["count"] = strprintf("%lld", static_cast<long long>(count));
  (*strmap)["size"] = strprintf("%lld", static_cast<long long>(size));
}

}  // namespace zembra
