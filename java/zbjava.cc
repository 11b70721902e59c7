// zbjava.cc: the frame of the native methods: Java exceptions and objects, borrowed arguments,
// the visitor and file-processor adaptors, the JNIEnv of worker threads and the cursor queue.
#include "zbjava.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>

namespace zbjava {

namespace {

JavaVM* g_vm = nullptr;  // set when the library is loaded

// The exception class of each error code; codes outside 0 to 9 are "miscellaneous".
const char* const p_err_children[] = {
    "zembra/Error$XSUCCESS", "zembra/Error$XNOIMPL",  "zembra/Error$XINVALID",
    "zembra/Error$XNOREPOS", "zembra/Error$XNOPERM",  "zembra/Error$XBROKEN",
    "zembra/Error$XDUPREC",  "zembra/Error$XNOREC",   "zembra/Error$XLOGIC",
    "zembra/Error$XSYSTEM",  "zembra/Error$XMISC",
};

// Keeps the index within the table for whatever code arrives: 7 gives "zembra/Error$XNOREC", while
// 10 and above, such as 15, give the last entry, "zembra/Error$XMISC".
const char* errclass(uint32_t code) {
  return code <= 9 ? p_err_children[code] : p_err_children[10];
}

// Depth of Java callbacks running on this thread inside database calls.
thread_local int t_callbacks = 0;

// A thread this library attached to the virtual machine; detached when the thread ends.
struct Attachment {
  // Set by threadenv() after it has attached the thread itself. It stays false on threads the
  // virtual machine already knew, so those are never detached from here.
  bool attached = false;
  ~Attachment() {
    if (attached && g_vm) g_vm->DetachCurrentThread();
  }
};
thread_local Attachment t_attachment;

// The visitor markers, made once under g_markerlock.
std::mutex g_markerlock;
// Global references that are kept once made. They are atomic because current_marker() reads them
// without taking g_markerlock.
std::atomic<jobject> g_vis_nop{nullptr};
std::atomic<jobject> g_vis_remove{nullptr};

// Appends a code point as UTF-16.
void pushutf16(std::vector<jchar>* out, uint32_t c) {
  if (c >= 0x10000) {
    // Removing the 0x10000 offset leaves 20 bits, split ten and ten over the pair. For U+1F600 the
    // rest is 0xf600: its high bits 0x3d give 0xd83d and its low bits 0x200 give 0xde00.
    c -= 0x10000;
    out->push_back(static_cast<jchar>(0xd800 + (c >> 10)));
    out->push_back(static_cast<jchar>(0xdc00 + (c & 0x3ff)));
  } else {
    out->push_back(static_cast<jchar>(c));
  }
}

// Decodes well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF) into UTF-16;
// every byte that does not start a well-formed sequence becomes U+FFFD.
std::vector<jchar> utf8toutf16(const unsigned char* rp, size_t size) {
  std::vector<jchar> out;
  out.reserve(size);
  size_t i = 0;
  while (i < size) {
    uint32_t c = rp[i];
    // The lead byte alone fixes the length. 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1
    // could start only overlong forms, and 0xf5 upward would pass U+10FFFF, so all of these get
    // length 0.
    size_t len = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3
               : c >= 0xf0 && c < 0xf5 ? 4 : 0;
    if (len == 1) {
      out.push_back(static_cast<jchar>(c));
      i++;
      continue;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the buffer
    // is rejected without reading past it.
    bool ok = len > 0 && i + len <= size;
    uint32_t code = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t j = 1; ok && j < len; j++) {
      if ((rp[i + j] & 0xc0) != 0x80) ok = false;
      code = (code << 6) | (rp[i + j] & 0x3f);
    }
    // The lead byte 0xe0 still allows overlong forms and 0xed surrogates, so the decoded value has
    // to be checked: e0 80 80 decodes to 0 and is rejected for being below 0x800.
    if (ok && len == 3 && (code < 0x800 || (code >= 0xd800 && code < 0xe000))) ok = false;
    if (ok && len == 4 && (code < 0x10000 || code > 0x10ffff)) ok = false;
    if (ok) {
      pushutf16(&out, code);
      i += len;
    } else {
      out.push_back(0xfffd);
      i++;
    }
  }
  return out;
}

// Encodes UTF-16 as standard UTF-8, as Java's own encoder does: a surrogate pair becomes one
// four-byte sequence, an unpaired surrogate the byte '?'.
std::string utf16toutf8(const jchar* rp, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; i++) {
    uint32_t c = rp[i];
    if (c >= 0xd800 && c < 0xe000) {
      // A pair needs a high surrogate directly followed by a low one. A low surrogate that comes
      // first, or a high one at the end of the text, falls to the '?' branch.
      if (c < 0xdc00 && i + 1 < size && rp[i + 1] >= 0xdc00 && rp[i + 1] < 0xe000) {
        // Inverse of pushutf16: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra
        // i++ consumes the low half, which would otherwise be met again as unpaired.
        c = 0x10000 + ((c - 0xd800) << 10) + (rp[i + 1] - 0xdc00);
        i++;
      } else {
        out.push_back('?');
        continue;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace

CursorBurrow g_curbur;

// ---- Java exceptions and new Java objects -------------------------------------------------------

void throwexception(JNIEnv* env, const char* cls, const char* message) {
  jclass c = env->FindClass(cls);
  if (!c) return;  // NoClassDefFoundError is pending
  env->ThrowNew(c, message);
  env->DeleteLocalRef(c);
}

void throwillegal(JNIEnv* env) {
  throwexception(env, "java/lang/IllegalArgumentException", "illegal argument");
}

void throwoutmem(JNIEnv* env) {
  // An exception that is already pending is kept, being the earlier cause. The test is also needed
  // because FindClass and ThrowNew must not be called while one is pending.
  if (env->ExceptionCheck()) return;
  throwexception(env, "java/lang/OutOfMemoryError", "out of memory");
}

// Signals on two channels: the Java exception stays pending for the caller in Java, and the C++
// exception unwinds the native frames, running their destructors on the way to guarded().
void failoutmem(JNIEnv* env) {
  throwoutmem(env);
  throw std::bad_alloc();
}

jbyteArray newarray(JNIEnv* env, const char* buf, size_t size) {
  // Array lengths in Java are 32-bit signed, so a larger size would change its value in the cast
  // to jsize below.
  if (size > static_cast<size_t>(INT32_MAX)) failoutmem(env);
  jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
  if (!array) failoutmem(env);
  if (size > 0) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(buf));
  }
  return array;
}

jstring newstring(JNIEnv* env, const char* buf, size_t size) {
  const unsigned char* rp = reinterpret_cast<const unsigned char*>(buf);
  // Decoding happens here because the JNI function NewStringUTF expects modified UTF-8, which
  // encodes U+0000 and characters beyond U+FFFF differently from the standard form.
  std::vector<jchar> chars = utf8toutf16(rp, size);
  jstring str = env->NewString(chars.data(), static_cast<jsize>(chars.size()));
  if (!str) failoutmem(env);
  return str;
}

jstring newstring(JNIEnv* env, const std::string& str) {
  return newstring(env, str.data(), str.size());
}

jobject vectortojlist(JNIEnv* env, const std::vector<std::string>& strs) {
  jclass cls = env->FindClass("java/util/ArrayList");
  // bad_alloc serves only to reach guarded() here. The Java exception that the failed lookup
  // raised is already pending and is the one the caller sees.
  if (!cls) throw std::bad_alloc();
  jmethodID init = env->GetMethodID(cls, "<init>", "(I)V");
  jmethodID add = env->GetMethodID(cls, "add", "(Ljava/lang/Object;)Z");
  if (!init || !add) throw std::bad_alloc();
  jobject list = env->NewObject(cls, init, static_cast<jint>(strs.size()));
  env->DeleteLocalRef(cls);
  if (!list) failoutmem(env);
  for (const std::string& s : strs) {
    jstring js = newstring(env, s);
    env->CallBooleanMethod(list, add, js);
    // Released in each round, so that a long list does not pile up local references until the
    // native method returns. The list itself keeps the string alive.
    env->DeleteLocalRef(js);
    if (env->ExceptionCheck()) throw std::bad_alloc();  // OutOfMemoryError is pending
  }
  return list;
}

// A failed lookup returns null with a Java exception pending, but newstring may throw bad_alloc,
// so callers still need to run inside guarded().
jobject newerror(JNIEnv* env, const BasicDB::Error& err) {
  jclass cls = env->FindClass("zembra/Error");
  if (!cls) return nullptr;
  jmethodID init = env->GetMethodID(cls, "<init>", "(ILjava/lang/String;)V");
  if (!init) return nullptr;
  jstring msg = newstring(env, err.message(), std::char_traits<char>::length(err.message()));
  jobject obj = env->NewObject(cls, init, static_cast<jint>(err.code()), msg);
  env->DeleteLocalRef(msg);
  env->DeleteLocalRef(cls);
  return obj;
}

// ---- Native objects -----------------------------------------------------------------------------

jlong getptr(JNIEnv* env, jobject obj) {
  jclass cls = env->GetObjectClass(obj);
  jfieldID fid = env->GetFieldID(cls, "ptr_", "J");
  // The field ID does not depend on this local reference: it stays valid while the class is
  // loaded, and obj keeps the class loaded.
  env->DeleteLocalRef(cls);
  if (!fid) throw std::bad_alloc();  // NoSuchFieldError is pending
  return env->GetLongField(obj, fid);
}

void setptr(JNIEnv* env, jobject obj, jlong ptr) {
  jclass cls = env->GetObjectClass(obj);
  jfieldID fid = env->GetFieldID(cls, "ptr_", "J");
  env->DeleteLocalRef(cls);
  if (!fid) throw std::bad_alloc();
  env->SetLongField(obj, fid, ptr);
}

PolyDB* getdb(JNIEnv* env, jobject jdb) {
  if (!jdb) return nullptr;
  return reinterpret_cast<PolyDB*>(getptr(env, jdb));
}

// After a null return an exception is pending, so the caller should give back its failure value at
// once without further JNI work.
PolyDB* needdb(JNIEnv* env, jobject jdb) {
  PolyDB* db = getdb(env, jdb);
  if (!db) throwillegal(env);
  return db;
}

void throwdberror(JNIEnv* env, jobject jdb) {
  // A pending exception, for instance one raised by a callback, takes precedence over the
  // database's error code.
  if (!jdb || env->ExceptionCheck()) return;
  jclass cls = env->GetObjectClass(jdb);
  jfieldID fid = env->GetFieldID(cls, "exbits_", "I");
  env->DeleteLocalRef(cls);
  if (!fid) return;
  uint32_t exbits = static_cast<uint32_t>(env->GetIntField(jdb, fid));
  if (exbits == 0) return;
  PolyDB* db = getdb(env, jdb);
  if (!db) return;
  BasicDB::Error err = db->error();
  uint32_t code = static_cast<uint32_t>(err.code());
  // Bit n of the mask enables code n. With the default mask 0x823e, code 9 (bit 0x200) raises,
  // while code 7 (bit 0x80) is silent and shows only in the method's return value. Codes above 31
  // are turned away first, since shifting a 32-bit value that far is undefined.
  if (code > 31 || !(exbits & (1u << code))) return;
  std::string message = std::to_string(code) + ": " + err.message();
  throwexception(env, errclass(code), message.c_str());
}

// ---- Borrowed arguments -------------------------------------------------------------------------

SoftArray::SoftArray(JNIEnv* env, jbyteArray array)
    : env_(env), array_(array), elems_(nullptr), ptr_(nullptr), size_(0) {
  if (!array) return;
  size_ = static_cast<size_t>(env->GetArrayLength(array));
  if (size_ == 0) {
    // A non-null pointer lets callers tell an empty array from a null one. elems_ stays null, so
    // the destructor has nothing to release.
    ptr_ = "";
    return;
  }
  elems_ = env->GetByteArrayElements(array, nullptr);
  // Throwing from the constructor means the destructor will not run, which is fine because no
  // elements were obtained.
  if (!elems_) failoutmem(env);
  ptr_ = reinterpret_cast<const char*>(elems_);
}

SoftArray::~SoftArray() {
  // JNI_ABORT frees the buffer without writing it back, as the elements are only read. array_ must
  // still be a valid reference at this point, so a SoftArray has to end before its array's local
  // reference is deleted.
  if (elems_) env_->ReleaseByteArrayElements(array_, elems_, JNI_ABORT);
}

SoftString::SoftString(JNIEnv* env, jstring str) : null_(true) {
  if (!str) return;
  jsize len = env->GetStringLength(str);
  std::vector<jchar> chars(static_cast<size_t>(len));
  // The characters are copied out, so nothing remains borrowed from the virtual machine and no
  // destructor is needed.
  if (len > 0) env->GetStringRegion(str, 0, len, chars.data());
  bytes_ = utf16toutf8(chars.data(), chars.size());
  null_ = false;
}

bool needpath(JNIEnv* env, const SoftString& str) {
  // A null string has empty bytes and passes this test, so callers must check for null separately.
  if (str.str().find('\0') == std::string::npos) return true;
  throwillegal(env);
  return false;
}

std::vector<std::string> arraytovector(JNIEnv* env, jobjectArray array) {
  std::vector<std::string> strs;
  jsize num = env->GetArrayLength(array);
  strs.reserve(num);
  for (jsize i = 0; i < num; i++) {
    jbyteArray elem = static_cast<jbyteArray>(env->GetObjectArrayElement(array, i));
    // Skipped elements leave no gap: { a, null, b } gives two strings, and later positions no
    // longer match the Java indexes.
    if (!elem) continue;
    {
      // The inner block makes arg release its elements before the local reference to elem is
      // deleted below.
      SoftArray arg(env, elem);
      strs.push_back(arg.str());
    }
    env->DeleteLocalRef(elem);
  }
  return strs;
}

// ---- Calls back into Java -----------------------------------------------------------------------

JNIEnv* threadenv() {
  JNIEnv* env = nullptr;
  if (!g_vm) throw std::bad_alloc();
  jint rc = g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  // A thread that is already known leaves here without being marked. This covers Java's own
  // threads as well as workers attached by an earlier call.
  if (rc == JNI_OK) return env;
  // Only the detached state can be cured by attaching; any other answer from GetEnv is a failure.
  if (rc != JNI_EDETACHED ||
      g_vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    throw std::bad_alloc();
  }
  // Makes the destructor of this thread's t_attachment detach it when the thread ends.
  t_attachment.attached = true;
  return env;
}

// A depth rather than a flag, because a callback may itself start a database call that calls back
// again: when the inner one ends, the count goes from 2 to 1 and the thread still counts as
// active.
JavaCallback::JavaCallback() { t_callbacks++; }

JavaCallback::~JavaCallback() { t_callbacks--; }

bool JavaCallback::active() { return t_callbacks > 0; }

HeldException::~HeldException() {
  // Read without the lock, so no other thread may still be using this object when it is destroyed.
  if (!held_) return;
  // Dropped without being raised (a C++ exception unwound the call).
  JNIEnv* env = nullptr;
  if (g_vm && g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) {
    env->DeleteGlobalRef(held_);
  }
}

bool HeldException::take(JNIEnv* env) {
  jthrowable exc = env->ExceptionOccurred();
  if (!exc) return false;
  // Cleared so that later callbacks on this thread can make JNI calls, few of which are allowed
  // while an exception is pending.
  env->ExceptionClear();
  // Local references are valid only on their own thread and within their native frame. A global
  // one lets a worker's exception be raised later by the thread that made the database call.
  jthrowable ref = static_cast<jthrowable>(env->NewGlobalRef(exc));
  env->DeleteLocalRef(exc);
  jthrowable old;
  {
    std::lock_guard<zembra::SpinLock> lock(lock_);
    old = held_;
    held_ = ref;
  }
  // The replaced reference is deleted after the lock is dropped, so the spin lock covers only the
  // pointer swap and never a JNI call.
  if (old) env->DeleteGlobalRef(old);
  return true;
}

bool HeldException::held() {
  std::lock_guard<zembra::SpinLock> lock(lock_);
  return held_ != nullptr;
}

bool HeldException::rethrow(JNIEnv* env) {
  jthrowable exc;
  {
    std::lock_guard<zembra::SpinLock> lock(lock_);
    // Emptying held_ under the lock hands the reference to this call alone, so it is raised once
    // and the destructor will not delete it again.
    exc = held_;
    held_ = nullptr;
  }
  if (!exc) return false;
  env->Throw(exc);
  env->DeleteGlobalRef(exc);
  return true;
}

jobject visitor_marker(JNIEnv* env, bool remove) {
  std::atomic<jobject>& slot = remove ? g_vis_remove : g_vis_nop;
  // Held across the creation, so two first requests cannot make two different arrays. That matters
  // because markers are recognized by identity, not by their bytes. If creation fails the slot
  // stays null and the next request tries again.
  std::lock_guard<std::mutex> lock(g_markerlock);
  jobject marker = slot.load();
  if (!marker) {
    const char* text = remove ? "[REMOVE]" : "[NOP]";
    jbyteArray array = newarray(env, text, std::char_traits<char>::length(text));
    marker = env->NewGlobalRef(array);
    env->DeleteLocalRef(array);
    if (!marker) failoutmem(env);
    slot.store(marker);
  }
  // The caller gets a local reference of its own and may delete it without touching the shared
  // global one.
  return env->NewLocalRef(marker);
}

// Returns the shared global reference itself, which callers must not delete.
jobject current_marker(bool remove) { return (remove ? g_vis_remove : g_vis_nop).load(); }

// Keeps env and visitor as they are given. Both belong to the calling thread, so the visits have
// to run on that same thread and within the native call that built the object.
SoftVisitor::SoftVisitor(JNIEnv* env, jobject visitor, bool writable)
    : env_(env), visitor_(visitor), writable_(writable), midfull_(nullptr), midempty_(nullptr),
      result_(nullptr), rbuf_(nullptr) {
  jclass cls = env->GetObjectClass(visitor);
  midfull_ = env->GetMethodID(cls, "visit_full", "([B[B)[B");
  // The second lookup is skipped when the first failed, because GetMethodID must not be called
  // with NoSuchMethodError pending. Testing midempty_ then covers both failures.
  midempty_ = midfull_ ? env->GetMethodID(cls, "visit_empty", "([B)[B") : nullptr;
  env->DeleteLocalRef(cls);
  if (!midempty_) throw std::bad_alloc();  // NoSuchMethodError is pending
}

SoftVisitor::~SoftVisitor() { cleanup(); }

void SoftVisitor::cleanup() {
  // The order matters: deleting rbuf_ gives the elements back through result_, which must still be
  // a valid reference. Resetting both pointers makes repeated calls harmless.
  delete rbuf_;
  rbuf_ = nullptr;
  if (result_) env_->DeleteLocalRef(result_);
  result_ = nullptr;
}

const char* SoftVisitor::visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                                    size_t* sp) {
  // Frees the previous answer only now, so bytes returned by one visit stay readable until the
  // next visit, or until finish() or destruction.
  cleanup();
  jbyteArray result;
  {
    jbyteArray jkey = newarray(env_, kbuf, ksiz);
    jbyteArray jvalue = newarray(env_, vbuf, vsiz);
    JavaCallback call;
    result = static_cast<jbyteArray>(env_->CallObjectMethod(visitor_, midfull_, jkey, jvalue));
    // Taken straight after the call, so that the exception does not stay pending while the
    // database goes on working. finish() raises it once the database call is over.
    held_.take(env_);
    // One native call may visit many records, and without this each visit would leave its
    // references behind until that call returns.
    env_->DeleteLocalRef(jkey);
    env_->DeleteLocalRef(jvalue);
  }
  return answer(result, sp);
}

const char* SoftVisitor::visit_empty(const char* kbuf, size_t ksiz, size_t* sp) {
  cleanup();
  jbyteArray result;
  {
    jbyteArray jkey = newarray(env_, kbuf, ksiz);
    JavaCallback call;
    result = static_cast<jbyteArray>(env_->CallObjectMethod(visitor_, midempty_, jkey));
    held_.take(env_);
    env_->DeleteLocalRef(jkey);
  }
  return answer(result, sp);
}

const char* SoftVisitor::answer(jbyteArray result, size_t* sp) {
  if (!result) return NOP;
  // Null when nobody has asked for the marker yet, in which case no result can be that marker.
  jobject nop = current_marker(false);
  if (nop && env_->IsSameObject(result, nop)) {
    env_->DeleteLocalRef(result);
    return NOP;
  }
  // Tested after null and NOP, so a read-only visitor may still return those. REMOVE and
  // replacement values both count as changes and are refused.
  if (!writable_) {
    env_->DeleteLocalRef(result);
    throwexception(env_, "java/lang/RuntimeException", "confliction with the read-only parameter");
    // The exception is moved into held_ at once, so the database call can finish normally before
    // finish() raises it.
    held_.take(env_);
    return NOP;
  }
  jobject remove = current_marker(true);
  if (remove && env_->IsSameObject(result, remove)) {
    env_->DeleteLocalRef(result);
    return REMOVE;
  }
  // Recorded before the elements are borrowed, so cleanup() deletes the reference even if
  // SoftArray throws.
  result_ = result;
  rbuf_ = new SoftArray(env_, result);
  *sp = rbuf_->size();
  // An empty array gives a non-null pointer with size 0, which makes it an empty replacement value
  // instead of NOP or REMOVE.
  return rbuf_->ptr();
}

bool SoftVisitor::finish(jobject jdb, bool ok) {
  cleanup();
  // An exception from the callback comes first and makes the result false even when the database
  // call itself succeeded.
  if (held_.rethrow(env_)) return false;
  if (!ok) {
    throwdberror(env_, jdb);
    return false;
  }
  return true;
}

// As with SoftVisitor, env and proc are kept as given, so process() has to run on the thread that
// made the object.
SoftFileProcessor::SoftFileProcessor(JNIEnv* env, jobject proc)
    : env_(env), proc_(proc), mid_(nullptr) {
  jclass cls = env->GetObjectClass(proc);
  mid_ = env->GetMethodID(cls, "process", "(Ljava/lang/String;JJ)Z");
  env->DeleteLocalRef(cls);
  if (!mid_) throw std::bad_alloc();
}

bool SoftFileProcessor::process(const std::string& path, int64_t count, int64_t size) {
  jstring jpath = newstring(env_, path);
  JavaCallback call;
  jboolean rv = env_->CallBooleanMethod(proc_, mid_, jpath, static_cast<jlong>(count),
                                        static_cast<jlong>(size));
  // Held until finish(), so that the database call which invoked the processor can return first.
  held_.take(env_);
  env_->DeleteLocalRef(jpath);
  return rv;
}

bool SoftFileProcessor::finish(jobject jdb, bool ok) {
  if (held_.rethrow(env_)) return false;
  if (!ok) {
    throwdberror(env_, jdb);
    return false;
  }
  return true;
}

// ---- The cursor queue ---------------------------------------------------------------------------

CursorBurrow::~CursorBurrow() {
  for (PolyDB::Cursor* cur : curs_) delete cur;
}

// Takes ownership: the caller must not use the cursor afterwards. The lock lets Java objects be
// discarded on different threads at the same time.
void CursorBurrow::deposit(PolyDB::Cursor* cur) {
  std::lock_guard<zembra::SpinLock> lock(lock_);
  curs_.push_back(cur);
}

void CursorBurrow::sweap(PolyDB* db) {
  // Nothing is lost by leaving: the cursors stay queued for a later sweep of the same database, or
  // for the destructor.
  if (JavaCallback::active()) return;
  std::vector<PolyDB::Cursor*> dead;
  {
    std::lock_guard<zembra::SpinLock> lock(lock_);
    if (curs_.empty()) return;
    // db() only reads the cursor's own field: the database itself may be gone.
    auto mine = [db](PolyDB::Cursor* cur) { return cur->db() == db; };
    // The copy has to come first, since remove_if leaves unspecified values behind the end of the
    // kept part. Cursors of other databases stay queued in their order.
    std::copy_if(curs_.begin(), curs_.end(), std::back_inserter(dead), mine);
    curs_.erase(std::remove_if(curs_.begin(), curs_.end(), mine), curs_.end());
  }
  // Deleted outside the lock, because a deletion may wait for its database's lock, and meanwhile
  // every thread that deposits a cursor would be spinning.
  for (PolyDB::Cursor* cur : dead) delete cur;
}

}  // namespace zbjava

// The virtual machine that loaded the library, for the threads it has to attach.
extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  // Runs while the library is being loaded, before its native methods can be called, so they find
  // g_vm already set.
  zbjava::g_vm = vm;
  return JNI_VERSION_1_6;
}
