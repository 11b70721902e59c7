// zbfile.h: File, the data file under the file engines: a whole-file lock, a memory-mapped
// prefix, positioned I/O beyond it and an undo write-ahead log beside it; the static file-system
// helpers of File, and DirStream, a directory listing that threads may share.
//
// Every operation returns false on failure and stores a static message for the calling thread,
// read back with error(). The engines parse the text of a failed open: "(permission denied)" and
// "(directory)" mean no permission, "(file not found)" and "(invalid path)" no repository.
#ifndef ZEMBRA_ZBFILE_H
#define ZEMBRA_ZBFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zembra {

class File {
 public:
  // The status of a path, filled by status().
  struct Status {
    bool is_directory;  // a directory (a symbolic link is reported as itself)
    int64_t size;       // bytes
    int64_t mtime;      // last modification, seconds since the epoch
  };

  static constexpr char PATHCHR = '/';  // separates path components
  static constexpr char EXTCHR = '.';   // starts a file name's extension
  static const char* const PATHSTR;     // "/"
  static const char* const EXTSTR;      // "."
  static const char* const CDIRSTR;     // ".", the current directory
  static const char* const PDIRSTR;     // "..", the parent directory

  // Open-mode bits of open(); the values are fixed.
  enum OpenMode : uint32_t {
    FMREADER = 1 << 0,    // read only (any mode without FMWRITER is read only)
    FMWRITER = 1 << 1,    // read and write
    FMCREATE = 1 << 2,    // create a missing file (with FMWRITER)
    FMTRUNCATE = 1 << 3,  // cut the file to 0 bytes (with FMWRITER)
    FMNOLOCK = 1 << 4,    // take no whole-file lock
    FMTRYLOCK = 1 << 5,   // fail at once instead of waiting while the lock is held elsewhere
  };

  // A closed file.
  File();
  // Closes an open file first.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The calling thread's last error on this file, or "no error". The text is static.
  const char* error() const;

  // Opens the file under a whole-file lock (exclusive for a writer, shared for a reader; waiting
  // unless FMTRYLOCK, none with FMNOLOCK), recovers a write-ahead log left by a crash, and maps
  // its first msiz bytes (rounded up to pages; for a reader at most the file's size; nothing
  // when msiz <= 0). Every mapped byte of a writer's file has its blocks reserved, at open and
  // at every extension, so that a full file system fails an operation ("open failed (no
  // space)", "ftruncate failed") instead of killing the process through the mapping. The lock is held by the open file description, so it is not lost when
  // another descriptor of the same file closes, and a second File on the same file excludes
  // this one even inside one process. A truncating open empties the file and drops its log only
  // once the lock is held. Messages: "open failed (file not found)", "open failed (permission
  // denied)", "open failed (invalid path)", "open failed (directory)", "open failed (no space)",
  // "open failed", "fcntl failed", "fstat failed", "not a regular file", "mmap failed".
  bool open(const std::string& path, uint32_t mode, int64_t msiz);
  // Aborts a running transaction, removes the log (unless the last abort failed: the next open
  // applies it), unmaps, cuts the file to its logical size, releases the lock and closes. Every
  // step runs even after a failure; false if any failed.
  bool close();

  // Reads [off, off + size). Fails with "out of bounds" when the range is not inside the logical
  // size. Takes the file mutex for the bound check only.
  bool read(int64_t off, void* buf, size_t size);
  // Like read, without the mutex. Still fails with "out of bounds" outside the logical size, so
  // a damaged offset never touches the mapping past the file's end.
  bool read_fast(int64_t off, void* buf, size_t size);
  // The mapped bytes of [off, off + size) when the whole range lies inside the logical size and
  // inside the mapped part backed by the file, else null; no mutex. The pointer stays valid
  // until close, but writers may change the bytes it shows.
  const char* view(int64_t off, size_t size) const;
  // Writes [off, off + size), growing the file as needed; inside a transaction the old bytes
  // below the transaction's starting size are logged first. A file opened for reading fails with
  // "not opened for writing".
  bool write(int64_t off, const void* buf, size_t size);
  // Like write, without the mutex and without changing the sizes: the caller guarantees that the
  // range lies inside the file. Fails with "out of bounds" otherwise.
  bool write_fast(int64_t off, const void* buf, size_t size);
  // Writes at the end of the file; concurrent appends receive disjoint ranges. Never logged.
  bool append(const void* buf, size_t size);
  // Cuts or extends the file; inside a transaction the bytes cut below the starting size are
  // logged first.
  bool truncate(int64_t size);
  // Cuts the file to its logical size; when hard, flushes the mapping and the file to the device.
  bool synchronize(bool hard);
  // Takes the file's size anew and makes changes of other processes visible in the mapping.
  bool refresh();

  // Starts a transaction: changes below the current logical size at or above base are logged
  // to the write-ahead log (the data file's path with ".wal" added) before they are made. A hard
  // transaction flushes the log after every message and both files at the end. The caller keeps
  // transactions from overlapping.
  bool begin_transaction(bool hard, int64_t base);
  // Logs the current bytes of [off, off + size) explicitly, ignoring the base (for headers that
  // lie below it). Does nothing outside a transaction.
  bool write_transaction(int64_t off, size_t size);
  // Commits (the log is cleared) or aborts (the logged bytes are written back newest first and
  // the starting size restored; the log is kept when that fails).
  bool end_transaction(bool commit);

  // The logical size: where append writes and the end of what may be read.
  int64_t size() const;
  // The path given to open.
  std::string path() const;
  // Whether open found a write-ahead log left behind.
  bool recovered() const;

  // Reads a whole file, at most limit bytes (no limit when negative), into a new array with a
  // zero byte after the data; *sp gets the number of bytes read. Null when the path is not a
  // readable regular file. The caller frees the array with delete[].
  static char* read_file(const std::string& path, int64_t* sp, int64_t limit);
  // Writes a whole file, created with permissions 0644 or truncated.
  static bool write_file(const std::string& path, const char* buf, int64_t size);
  // The status of the path itself (a final symbolic link is not followed); buf may be null.
  static bool status(const std::string& path, Status* buf = nullptr);
  // The canonical absolute path, or an empty text when it cannot be resolved.
  static std::string absolute_path(const std::string& path);
  // Removes a file (not a directory).
  static bool remove(const std::string& path);
  // Renames, replacing an existing target.
  static bool rename(const std::string& opath, const std::string& npath);
  // Appends the entry names of a directory, without "." and "..", to *strvec (not cleared).
  static bool read_directory(const std::string& path, std::vector<std::string>* strvec);
  // Creates one directory with permissions 0755.
  static bool make_directory(const std::string& path);
  // Removes an empty directory.
  static bool remove_directory(const std::string& path);
  // Removes a file, or a directory with everything in it; symbolic links are never followed.
  // False when anything could not be removed (what could be is removed).
  static bool remove_recursively(const std::string& path);
  // The working directory, or an empty text on failure.
  static std::string get_current_directory();
  static bool set_current_directory(const std::string& path);
  // Asks the system to flush all file systems; always true.
  static bool synchronize_whole();


 private:
  struct Core;  // the state of an open file, defined in the .cc
  bool readdata(int64_t off, void* buf, size_t size);
  bool readrest(int64_t off, char* wp, size_t size);
  bool walwrite(int64_t off, size_t size, int64_t base);
  bool walapply(int walfd, int datafd, bool* damaged);
  bool recover();

  Core* core_;
};

// A directory listing. Each operation holds the stream's mutex, so threads may share one
// stream; each entry is delivered once.
class DirStream {
 public:
  DirStream();
  // Closes an open stream.
  ~DirStream();
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  // False when already open or when the directory cannot be opened.
  bool open(const std::string& path);
  // False when not open or when closing fails; closed afterwards in either case.
  bool close();
  // The next entry name, skipping "." and ".."; false at the end or when not open.
  bool read(std::string* path);

 private:
  struct Core;
  Core* core_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBFILE_H
