// zbtextdb.h: TextDB, the text database: a plain text file of lines, each line a record whose key
// is the line's offset in the file. Values are only ever appended, as new lines.
#ifndef ZEMBRA_ZBTEXTDB_H
#define ZEMBRA_ZBTEXTDB_H

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zbdb.h"
#include "zbfile.h"
#include "zbthread.h"

namespace zembra {

// The file has no header: any bytes. A record is a line, the bytes from the start of the file or
// from the byte after a '\n' up to the next '\n', without it; bytes after the last '\n' are no
// record and every reader leaves them out. A value holding '\n' reads back as several records.
//
// The key of a line is its offset, written by write_key as 16 upper-case hexadecimal digits
// (frozen: keys handed out are stored by callers). No record is ever found by key: accept offers
// every key as absent, and a value the visitor returns is appended as a line. So set and add
// append, get and replace find nothing, remove removes nothing.
//
// Invariants:
//   (1) every byte below csiz_ belongs to a finished append (or was there at open); readers
//       never read at or beyond it, so they never see a line that is still being written;
//   (2) csiz_ only grows while open, except by clear, which holds the method lock as writer.
class TextDB : public BasicDB {
 public:
  // A cursor that reads the lines forward from a position; backward moves are not offered.
  // Used by one thread at a time.
  class Cursor : public BasicDB::Cursor {
    friend class TextDB;

   public:
    // Enters the cursor into the database's list, under its method lock as writer.
    explicit Cursor(TextDB* db);
    // Leaves the list, under the method lock as writer, when the database still exists.
    ~Cursor() override;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Visits the current line with visit_full; a returned value is appended as a new line.
    // Method lock as reader. Errors: "not opened" (2), "permission denied" (4) when writable on
    // a reader, "no record" (7) when no line is left, the File's message (9) for a failed read
    // or append.
    bool accept(Visitor* visitor, bool writable = true, bool step = false) override;
    // To the first line: reading starts at offset 0 and ends at the size of the finished
    // appends now. Method lock as reader. "no record" (7) for an empty file.
    bool jump() override;
    // To the offset written in the key as hexadecimal digits (as write_key writes it; lower
    // case is read too), after leading bytes 0x00 to 0x20 and an optional sign; a key handed
    // out by a visitor thus leads back to its line. Any other offset starts reading in the
    // middle of a line, whose rest is then the first record, under that offset. Method lock as
    // writer. "no record" (7) for an offset that is negative or not below the end.
    bool jump(const char* kbuf, size_t ksiz) override;
    bool jump(const std::string& key) override;
    // Not offered: "not implemented" (1), or "not opened" (2) while closed.
    bool jump_back() override;
    bool jump_back(const char* kbuf, size_t ksiz) override;
    bool jump_back(const std::string& key) override;
    // Drops the current line. Method lock as reader. Dropping the last line succeeds and leaves
    // the cursor on no line, so the next accept, get or step fails with "no record" (7); a
    // cursor that reached the end fails at once the same way.
    bool step() override;
    // Not offered: "not implemented" (1), or "not opened" (2) while closed.
    bool step_back() override;
    // The database, or null once it was destroyed.
    BasicDB* db() override;

   private:
    // A decoded line: its offset and its text.
    typedef std::pair<int64_t, std::string> Line;
    // Reads 1024-byte blocks from off_ until a line is queued or end_ is reached.
    bool read_next();
    // Forgets every position and queued line.
    void reset(int64_t off, int64_t end);

    TextDB* db_;              // null once the database is destroyed
    int64_t off_;             // next byte to read; INT64MAX: no position, nothing more to read
    int64_t end_;             // the end of the finished appends at the last jump
    std::deque<Line> queue_;  // lines read ahead, the current one first
    std::string line_;        // the partial line read so far
    int64_t loff_;            // the offset at which line_ began
  };

  // A closed database.
  TextDB();
  // Closes an open database, then detaches every cursor still registered.
  ~TextDB() override;
  TextDB(const TextDB&) = delete;
  TextDB& operator=(const TextDB&) = delete;

  // Writes the 16 upper-case hexadecimal digits of an offset into kbuf (no terminator).
  static void write_key(char* kbuf, int64_t off);

  // Offers the key to visit_empty; a returned value is appended followed by '\n' in one append
  // (then a device sync with MODE_AUTO_SYNC). Method lock as reader. Errors: "not opened" (2),
  // "permission denied" (4) when writable on a reader, the File's message (9).
  bool accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable = true) override;
  // Empties the file; every cursor loses its position (lines it queued stay). Method lock as
  // writer. Errors: "not opened", "permission denied", the File's message.
  bool clear() override;
  // Not offered: "not implemented" (1), -1; "not opened" while closed.
  int64_t count() override;
  // A new cursor (delete); no lock.
  Cursor* cursor() override;

  Error error() const override;
  // Records the calling thread's error, then reports "%d: %s: %s" (code, name, message).
  void set_error(const char* file, int32_t line, const char* func, Error::Code code,
                 const char* message) override;
  // Opens the file of lines: MODE_WRITER (with MODE_CREATE and MODE_TRUNCATE as asked),
  // MODE_AUTO_SYNC, MODE_NO_LOCK and MODE_TRY_LOCK are honoured. Method lock as writer.
  // Errors: "already opened" (2), "invalid mode" (2) for a mode of 0, which changes nothing;
  // the File's message as 4 (permission denied, a directory), 3 (file not found, invalid path)
  // or 9; "synchronizing the file system failed" (9) with MODE_AUTO_SYNC. Waits for the file
  // lock while another process or database object holds it in a conflicting mode (a writer
  // excludes everyone, readers exclude writers); with MODE_TRY_LOCK fails at once with
  // "fcntl failed" (9).
  bool open(const std::string& path, uint32_t mode = MODE_WRITER | MODE_CREATE) override;
  // Every cursor loses its position; the database ends closed even when closing the file
  // fails (the File's message, 9). Method lock as writer.
  bool close() override;
  // visit_before, the keys in order as accept (going on after a failing key), visit_after.
  // Method lock as writer. True when no key failed.
  bool accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                   bool writable = true) override;
  // visit_full for every line up to the end of the finished appends at the start; a returned
  // value is appended (beyond that end, so not visited). Method lock as writer. Progress as
  // "iterate"; "checker failed" (8), the File's message (9).
  bool iterate(Visitor* visitor, bool writable = true,
               ProgressChecker* checker = nullptr) override;
  // visit_full for every line from one worker per newline-aligned range (at most thnum, at
  // least 1 asked, at most 127; none for an empty file); results are ignored. Method lock as
  // reader, so appends may run meanwhile; they lie beyond the end taken at the start.
  bool scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker = nullptr) override;
  // A writer flushes the file (to the device when hard); then proc runs with (path, -1, size).
  // Method lock as reader. "checker failed", "postprocessing failed" (8), the File's message.
  bool synchronize(bool hard = false, FileProcessor* proc = nullptr,
                   ProgressChecker* checker = nullptr) override;
  // Runs proc with (path, -1, size) under the method lock (as writer when writable), also
  // while closed. "processing failed" (8).
  bool occupy(bool writable = true, FileProcessor* proc = nullptr) override;
  // Transactions are not offered: "not implemented" (1); "not opened" while closed.
  bool begin_transaction(bool hard = false) override;
  bool begin_transaction_try(bool hard = false) override;
  bool end_transaction(bool commit = true) override;
  // The file's size, -1 while closed. Method lock as reader.
  int64_t size() override;
  // The path given to open; empty while closed, with no error. No method lock.
  std::string path() override;
  // "type" and "realtype" "80", "path", "size". Method lock as writer.
  bool status(std::map<std::string, std::string>* strmap) override;
  // Hands the message to the logger, whatever its mask. Method lock as reader.
  void log(const char* file, int32_t line, const char* func, Logger::Kind kind,
           const char* message) override;
  // True; false with "already opened" (2) on an open database. Method lock as writer.
  bool tune_logger(Logger* logger,
                   uint32_t kinds = Logger::LOGKIND_WARN | Logger::LOGKIND_ERROR) override;
  bool tune_meta_trigger(MetaTrigger* trigger) override;

 private:
  // Hands the logger the path ("-" when empty), ": " and the formatted message, when the mask
  // has the kind.
  void report(const char* file, int32_t line, const char* func, Logger::Kind kind,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
  // Refuses an operation the engine does not offer: "not implemented" (1), or "not opened" (2)
  // while closed; always false. Method lock as writer.
  bool refuse(const char* func);
  // Appends a value and '\n' as one line, advancing csiz_ (invariant 1); then, with
  // MODE_AUTO_SYNC, syncs the file to the device. The caller holds the method lock. Sets the
  // File's message (9) on failure, with func as the failing operation.
  bool append_line(const char* vbuf, size_t vsiz, const char* func);
  // Calls visit_empty for a key and appends what it returns.
  bool accept_impl(const char* kbuf, size_t ksiz, Visitor* visitor);
  // Lets every registered cursor lose its position. The caller holds the method lock as
  // writer.
  void disable_cursors();
  // Cuts [0, size) into ranges that each begin at the start of a line, at most num of them.
  bool cut_ranges(int64_t size, size_t num, std::vector<std::pair<int64_t, int64_t>>* ranges);

  RWLock mlock_;                 // 5: method lock; guards the members below unless noted
  TSD<Error> error_;             // per thread; needs no lock
  Logger* logger_;               // not owned
  uint32_t logkinds_;
  MetaTrigger* mtrigger_;        // not owned
  uint32_t omode_;               // the open mode; 0 while closed
  bool writer_;
  bool autotran_;                // recorded from MODE_AUTO_TRANSACTION, without effect
  bool autosync_;
  File file_;                    // mapping size 0; appends reserve their range under its mutex
  Mutex alock_;                  // 6: serialises appends so that csiz_ can follow them
  AtomicInt64 csiz_;             // end of the finished appends (1); written under alock_
  std::list<Cursor*> curs_;      // live cursors, not owned
  Mutex plock_;                  // leaf: guards path_, which path() and reports read unlocked
  std::string path_;             // empty while closed
};

}  // namespace zembra

#endif  // ZEMBRA_ZBTEXTDB_H
