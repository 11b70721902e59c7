// zbjava.h: the frame that every native method of the Java binding shares: the native objects
// behind Java objects, borrowed arrays and strings, results copied into Java objects, failures
// turned into Java exceptions, the adaptors that let Java objects serve as visitors and file
// processors, and the queue of cursors awaiting deletion. Private to libjzembra (not installed:
// it needs jni.h).
//
// A native method runs in this order: required arguments tested for null (IllegalArgumentException
// "illegal argument" and the failure value), the native object read from ptr_, arrays and strings
// borrowed (released on every path by their destructors), the operation, results copied into new
// Java objects, a failure reported by throwdberror. The whole body runs inside guarded(), which
// turns a C++ exception (thread library, out of memory) into the failure value.
#ifndef ZEMBRA_ZBJAVA_H
#define ZEMBRA_ZBJAVA_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zbpolydb.h"
#include "zbthread.h"

namespace zbjava {

using zembra::BasicDB;
using zembra::DB;
using zembra::PolyDB;

// Exception mask of a database made with exceptions: codes 1 to 5, 9 and 15.
inline constexpr jint EXBITS_DEFAULT = 0x823e;

// Runs body and returns its result; a C++ exception makes it return fail instead. A Java
// exception raised before (an OutOfMemoryError) stays pending.
template <typename R, typename F>
R guarded(R fail, F body) {
  try {
    return body();
  } catch (...) {
    return fail;
  }
}

// ---- Java exceptions and new Java objects -------------------------------------------------------

// Raises a new exception of the named class with a message.
void throwexception(JNIEnv* env, const char* cls, const char* message);
// Raises IllegalArgumentException "illegal argument".
void throwillegal(JNIEnv* env);
// Raises OutOfMemoryError "out of memory", unless an exception is already pending.
void throwoutmem(JNIEnv* env);
// Raises OutOfMemoryError and throws std::bad_alloc, which guarded() turns into the failure value.
[[noreturn]] void failoutmem(JNIEnv* env);

// A new Java byte array holding a copy of the bytes.
jbyteArray newarray(JNIEnv* env, const char* buf, size_t size);
// A new Java String from size bytes of standard UTF-8, as new String(bytes, UTF_8) makes it: a
// zero byte is U+0000, a character beyond U+FFFF a surrogate pair, and a byte that is not part
// of a well-formed UTF-8 sequence U+FFFD. The bytes are decoded here, never handed to the
// virtual machine as they are.
jstring newstring(JNIEnv* env, const char* buf, size_t size);
jstring newstring(JNIEnv* env, const std::string& str);
// A new java.util.ArrayList of Strings made by newstring.
jobject vectortojlist(JNIEnv* env, const std::vector<std::string>& strs);
// A new zembra.Error of a code and message.
jobject newerror(JNIEnv* env, const BasicDB::Error& err);

// ---- Native objects -----------------------------------------------------------------------------

// The long field ptr_ of a Java object.
jlong getptr(JNIEnv* env, jobject obj);
void setptr(JNIEnv* env, jobject obj, jlong ptr);
// The PolyDB of a zembra.DB; null when the object is null or was destructed.
PolyDB* getdb(JNIEnv* env, jobject jdb);
// The PolyDB of a zembra.DB that a method needs: for a null or destructed object it raises
// IllegalArgumentException "illegal argument" and gives null.
PolyDB* needdb(JNIEnv* env, jobject jdb);

// Raises the exception of the calling thread's last error of the database behind jdb when the
// database's mask exbits_ holds its code: the class Error$X... of the code, the message "%u: %s".
void throwdberror(JNIEnv* env, jobject jdb);

// ---- Borrowed arguments -------------------------------------------------------------------------

// The elements of a Java byte array for one call, released (not copied back) at the end. A null
// array gives a null pointer and size 0; an empty one a non-null pointer.
class SoftArray {
 public:
  SoftArray(JNIEnv* env, jbyteArray array);
  ~SoftArray();
  SoftArray(const SoftArray&) = delete;
  SoftArray& operator=(const SoftArray&) = delete;
  const char* ptr() const { return ptr_; }
  size_t size() const { return size_; }
  std::string str() const { return std::string(ptr_ ? ptr_ : "", size_); }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* elems_;     // from GetByteArrayElements; null for a null or empty array
  const char* ptr_;
  size_t size_;
};

// The characters of a Java String as standard UTF-8 for one call: the bytes that
// String.getBytes(UTF_8) gives, so that a text and the byte array made from it name the same
// key. U+0000 is a zero byte, a character beyond U+FFFF four bytes, an unpaired surrogate '?'.
// The bytes are followed by a zero byte; a null string gives a null pointer and size 0.
class SoftString {
 public:
  SoftString(JNIEnv* env, jstring str);
  SoftString(const SoftString&) = delete;
  SoftString& operator=(const SoftString&) = delete;
  const char* ptr() const { return null_ ? nullptr : bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
  bool null_;
};

// Whether a borrowed text can name a file: one holding U+0000 cannot, since the system would
// take only its part before the zero byte for the name. Raises IllegalArgumentException
// "illegal argument" when it cannot.
bool needpath(JNIEnv* env, const SoftString& str);

// The elements of a Java byte[][] copied in order into byte strings; null elements are skipped.
std::vector<std::string> arraytovector(JNIEnv* env, jobjectArray array);

// ---- Calls back into Java -----------------------------------------------------------------------

// The JNIEnv of the calling thread. A thread the virtual machine does not know (a worker of a
// parallel scan or of a task queue) is attached here once and detached when it ends.
JNIEnv* threadenv();

// Marks the calling thread as running Java code called back from inside a database call, for
// as long as it lives. While a thread is inside a database call, the cursor queue is not swept
// on it (a queued cursor's deletion takes its database's lock as a writer, which that call may
// hold, or waits for a scan that waits for this thread).
class JavaCallback {
 public:
  JavaCallback();
  ~JavaCallback();
  JavaCallback(const JavaCallback&) = delete;
  JavaCallback& operator=(const JavaCallback&) = delete;
  static bool active();
};

// The Java exception a callback raised, held as a global reference until the database call has
// returned. Several threads may hold into one; the last one wins.
class HeldException {
 public:
  HeldException() : held_(nullptr) {}
  ~HeldException();
  HeldException(const HeldException&) = delete;
  HeldException& operator=(const HeldException&) = delete;
  // Takes the pending exception of env, if any, and clears it there; true when there was one.
  bool take(JNIEnv* env);
  // True when an exception is held.
  bool held();
  // Raises the held exception in env and drops it; false when none was held.
  bool rethrow(JNIEnv* env);

 private:
  zembra::SpinLock lock_;
  jthrowable held_;  // global reference or null
};

// The visitor markers of Visitor.NOP and Visitor.REMOVE: made once, on the first request, and
// the same array for every later one; null until then.
jobject visitor_marker(JNIEnv* env, bool remove);
// The current marker, or null when it was never made.
jobject current_marker(bool remove);

// A Java object with "visit_full" "([B[B)[B" and "visit_empty" "([B)[B" as a database visitor.
class SoftVisitor : public DB::Visitor {
 public:
  SoftVisitor(JNIEnv* env, jobject visitor, bool writable);
  ~SoftVisitor() override;
  SoftVisitor(const SoftVisitor&) = delete;
  SoftVisitor& operator=(const SoftVisitor&) = delete;
  const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                         size_t* sp) override;
  const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp) override;
  // Releases the result of the last visit.
  void cleanup();
  // After the database call: raises a held exception (false), else reports a failure of the
  // call through throwdberror (false), else true.
  bool finish(jobject jdb, bool ok);

 private:
  const char* answer(jbyteArray result, size_t* sp);

  JNIEnv* env_;
  jobject visitor_;
  bool writable_;
  jmethodID midfull_;
  jmethodID midempty_;
  jbyteArray result_;   // local reference of the last result, pinned by rbuf_
  SoftArray* rbuf_;
  HeldException held_;
};

// A Java object with "process" "(Ljava/lang/String;JJ)Z" as a file processor.
class SoftFileProcessor : public BasicDB::FileProcessor {
 public:
  SoftFileProcessor(JNIEnv* env, jobject proc);
  bool process(const std::string& path, int64_t count, int64_t size) override;
  // As SoftVisitor::finish.
  bool finish(jobject jdb, bool ok);

 private:
  JNIEnv* env_;
  jobject proc_;
  jmethodID mid_;
  HeldException held_;
};

// ---- The cursor queue ---------------------------------------------------------------------------

// Cursors whose Java objects were discarded, awaiting deletion. A queued cursor is deleted only
// on a thread that works on its own database (making a cursor on it, closing or destructing it)
// and is not inside a database call, so its deletion never races with the close or destruction
// of its database on another thread, nor waits for a lock that the deleting thread holds.
class CursorBurrow {
 public:
  CursorBurrow() = default;
  // Deletes every cursor still queued (at unload, when no Java code runs).
  ~CursorBurrow();
  CursorBurrow(const CursorBurrow&) = delete;
  CursorBurrow& operator=(const CursorBurrow&) = delete;
  void deposit(PolyDB::Cursor* cur);
  // Deletes the queued cursors of db, when the calling thread is not inside a database call.
  void sweap(PolyDB* db);

 private:
  zembra::SpinLock lock_;
  std::vector<PolyDB::Cursor*> curs_;
};

extern CursorBurrow g_curbur;

}  // namespace zbjava

#endif  // ZEMBRA_ZBJAVA_H
