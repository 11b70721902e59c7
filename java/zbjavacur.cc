// zbjavacur.cc: the native methods of zembra.Cursor, zembra.Utility and zembra.Error. A Java
// cursor keeps in ptr_ the address of a one-pointer cell holding its PolyDB::Cursor (null once
// disabled) and in db_ its database, through which its failures are reported.
#include <memory>
#include <string>

#include "zbfile.h"
#include "zbjava.h"
#include "zbutil.h"

using namespace zbjava;

namespace {

using Cell = PolyDB::Cursor*;

// Looks the field up afresh through the object's own class on each call, so no field ID is kept
// between calls. The class reference is dropped before the result is tested, so the failing path
// does not hold on to it either.
jfieldID dbfield(JNIEnv* env, jobject self) {
  jclass cls = env->GetObjectClass(self);
  jfieldID fid = env->GetFieldID(cls, "db_", "Lzembra/DB;");
  env->DeleteLocalRef(cls);
  // A null ID means that GetFieldID has already raised a Java error. Throwing leaves the whole
  // operation at once, so callers can use the result without testing it.
  if (!fid) throw std::bad_alloc();
  return fid;
}

// The database object of a cursor, as a local reference.
class CursorDB {
 public:
  // The initializer does both the lookup and the read. If dbfield throws, the object was never
  // constructed and its destructor does not run, so no reference is left to release.
  CursorDB(JNIEnv* env, jobject self) : env_(env), jdb_(env->GetObjectField(self, dbfield(env, self))) {}
  ~CursorDB() {
    if (jdb_) env_->DeleteLocalRef(jdb_);
  }
  // Each object owns one local reference; a copy would delete the same reference a second time.
  CursorDB(const CursorDB&) = delete;
  CursorDB& operator=(const CursorDB&) = delete;
  jobject get() const { return jdb_; }

 private:
  JNIEnv* env_;
  jobject jdb_;
};

// The native cursor of a Java cursor; null once disabled or destructed.
PolyDB::Cursor* getcursor(JNIEnv* env, jobject self) {
  // Two kinds of null become one result: ptr_ is zero after destruct, and the cell itself holds
  // null after disable.
  Cell* cell = reinterpret_cast<Cell*>(getptr(env, self));
  return cell ? *cell : nullptr;
}

// Runs op (cursor, database object) -> R; a disabled cursor gives fail without raising.
template <typename R, typename OP>
R curop(JNIEnv* env, jobject self, R fail, OP op) {
  return guarded<R>(fail, [&]() -> R {
    PolyDB::Cursor* cur = getcursor(env, self);
    if (!cur) return fail;
    // The reference lives until op has returned, so op may use the object it is handed but must
    // not keep it.
    CursorDB jdb(env, self);
    // Destructing a database zeroes its own ptr_, whereas a cursor's cell is emptied by disable.
    // So cur can be non-null here although the database is gone, and this test has to come before
    // op touches cur.
    if (!getdb(env, jdb.get())) return fail;  // its database was destructed
    return op(cur, jdb.get());
  });
}

// Operations with a boolean result.
template <typename OP>
jboolean boolop(JNIEnv* env, jobject self, OP op) {
  return curop<jboolean>(env, self, false, [&](PolyDB::Cursor* cur, jobject jdb) -> jboolean {
    bool ok = op(cur);
    // The result is returned unchanged after this call, so whether a failure shows as an exception
    // or as a plain false is left to throwdberror.
    if (!ok) throwdberror(env, jdb);
    return ok;
  });
}

// get_key and get_value: a buffer allocated by the cursor, or null.
template <typename OP>
jbyteArray fetchop(JNIEnv* env, jobject self, OP op) {
  return curop<jbyteArray>(env, self, nullptr, [&](PolyDB::Cursor* cur, jobject jdb) -> jbyteArray {
    size_t size;
    // size is filled in by op and is read only after buf has proved non-null.
    char* buf = op(cur, &size);
    if (!buf) {
      throwdberror(env, jdb);
      return nullptr;
    }
    // From here the buffer is released with delete[] on every way out, also when making the Java
    // array throws. The array must hold its own copy of the bytes, since the buffer is gone after
    // the return.
    std::unique_ptr<char[]> owner(buf);
    return newarray(env, buf, size);
  });
}

// get and seize: the key and the value from one buffer that holds both.
template <typename OP>
jobjectArray pairop(JNIEnv* env, jobject self, OP op) {
  return curop<jobjectArray>(env, self, nullptr,
                             [&](PolyDB::Cursor* cur, jobject jdb) -> jobjectArray {
    size_t ksiz, vsiz;
    const char* vbuf;
    // vbuf points into the block that starts at kbuf. Only kbuf is therefore freed, and both Java
    // arrays have to be filled before owner goes out of scope.
    char* kbuf = op(cur, &ksiz, &vbuf, &vsiz);
    if (!kbuf) {
      throwdberror(env, jdb);
      return nullptr;
    }
    std::unique_ptr<char[]> owner(kbuf);
    // "[B" is the JNI name of byte[], so the result is a byte[][] of two elements, the key at
    // index 0 and the value at index 1.
    jclass cls = env->FindClass("[B");
    if (!cls) return nullptr;
    jobjectArray pair = env->NewObjectArray(2, cls, nullptr);
    env->DeleteLocalRef(cls);
    // failoutmem must not return, because the lines below store into pair.
    if (!pair) failoutmem(env);
    jbyteArray jkey = newarray(env, kbuf, ksiz);
    env->SetObjectArrayElement(pair, 0, jkey);
    env->DeleteLocalRef(jkey);
    jbyteArray jvalue = newarray(env, vbuf, vsiz);
    env->SetObjectArrayElement(pair, 1, jvalue);
    env->DeleteLocalRef(jvalue);
    return pair;
  });
}

// jump and jump_back to a key.
template <typename OP>
jboolean keyop(JNIEnv* env, jobject self, jbyteArray key, OP op) {
  // Tested ahead of boolop, so a null key is rejected even on a disabled cursor, where boolop
  // alone would quietly return false.
  if (!key) {
    throwillegal(env);
    return false;
  }
  return boolop(env, self, [&](PolyDB::Cursor* cur) {
    // The key is borrowed only once the cursor and its database have been checked, and it is given
    // back before boolop looks at the result.
    SoftArray kbuf(env, key);
    return op(cur, kbuf.ptr(), kbuf.size());
  });
}

// A Utility function of one required string, handed over borrowed.
template <typename R, typename OP>
R textop(JNIEnv* env, jstring text, R fail, OP op) {
  return guarded<R>(fail, [&]() -> R {
    if (!text) {
      throwillegal(env);
      return fail;
    }
    // str is released when this lambda returns, so the result of op must not point into the text.
    SoftString str(env, text);
    return op(str);
  });
}

// A Utility hash of one required byte array.
template <typename OP>
jlong hashop(JNIEnv* env, jbyteArray data, OP op) {
  return guarded<jlong>(0, [&]() -> jlong {
    if (!data) {
      throwillegal(env);
      return 0;
    }
    SoftArray buf(env, data);
    // jlong is signed, so a 64-bit hash with its top bit set reaches Java as a negative number
    // with the same bits: 0xFFFFFFFFFFFFFFFF becomes -1.
    return static_cast<jlong>(op(buf.ptr(), buf.size()));
  });
}

}  // namespace

extern "C" {

// ---- zembra.Cursor ------------------------------------------------------------------------------

JNIEXPORT void JNICALL Java_zembra_Cursor_initialize(JNIEnv* env, jobject self, jobject jdb) {
  guarded<bool>(false, [&] {
    PolyDB* db = needdb(env, jdb);
    if (!db) return false;
    // Gives g_curbur a turn on this database before another cursor is made. The other turns come
    // when the database is closed or destructed, so a program that keeps it open while creating
    // many cursors relies on this one.
    g_curbur.sweap(db);
    // cur owns the cursor until the cell exists: if allocating the cell throws, the cursor is
    // deleted. After release the cell is its only holder, and disable or destruct takes it from
    // there.
    std::unique_ptr<PolyDB::Cursor> cur(db->cursor());
    Cell* cell = new Cell(cur.get());
    cur.release();
    setptr(env, self, reinterpret_cast<jlong>(cell));
    env->SetObjectField(self, dbfield(env, self), jdb);
    return true;
  });
}

// ptr_ is zeroed before anything is given up, so a second call finds no cell and returns. A cursor
// that is still enabled goes to g_curbur instead of being deleted here; after disable the cell
// holds null and only the cell is freed.
JNIEXPORT void JNICALL Java_zembra_Cursor_destruct(JNIEnv* env, jobject self) {
  guarded<bool>(false, [&] {
    Cell* cell = reinterpret_cast<Cell*>(getptr(env, self));
    if (!cell) return true;
    setptr(env, self, 0);
    if (*cell) g_curbur.deposit(*cell);
    delete cell;
    return true;
  });
}

// Deletes the cursor at once but leaves the cell in place, so ptr_ stays non-zero and destruct can
// still free the cell. Once the cell holds null, getcursor reports the cursor as disabled and a
// repeated call does nothing.
JNIEXPORT void JNICALL Java_zembra_Cursor_disable(JNIEnv* env, jobject self) {
  guarded<bool>(false, [&] {
    Cell* cell = reinterpret_cast<Cell*>(getptr(env, self));
    if (!cell || !*cell) return true;
    delete *cell;
    *cell = nullptr;
    return true;
  });
}

JNIEXPORT jobject JNICALL Java_zembra_Cursor_db(JNIEnv* env, jobject self) {
  // Reads the field without curop, so a disabled cursor still gives its database.
  return guarded<jobject>(nullptr,
                          [&] { return env->GetObjectField(self, dbfield(env, self)); });
}

JNIEXPORT jobject JNICALL Java_zembra_Cursor_error(JNIEnv* env, jobject self) {
  return curop<jobject>(env, self, nullptr, [&](PolyDB::Cursor*, jobject jdb) -> jobject {
    // The cursor itself is not used, yet curop tests it, so a disabled one gives null. getdb needs
    // no test here because curop has just made the same call and found a database.
    return newerror(env, getdb(env, jdb)->error());
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_accept(JNIEnv* env, jobject self, jobject visitor,
                                                     jboolean writable, jboolean step) {
  if (!visitor) {
    throwillegal(env);
    return false;
  }
  return curop<jboolean>(env, self, false, [&](PolyDB::Cursor* cur, jobject jdb) -> jboolean {
    SoftVisitor adaptor(env, visitor, writable);
    bool ok = cur->accept(&adaptor, writable, step);
    // The outcome goes through the adaptor instead of boolop, because the Java visitor ran inside
    // accept and finish needs both the database object and the native result.
    return adaptor.finish(jdb, ok);
  });
}

// In a JNI function name "_1" stands for an underscore, so this binds to set_value. Renaming
// either side alone breaks the link at run time.
JNIEXPORT jboolean JNICALL Java_zembra_Cursor_set_1value(JNIEnv* env, jobject self,
                                                         jbyteArray value, jboolean step) {
  if (!value) {
    throwillegal(env);
    return false;
  }
  return boolop(env, self, [&](PolyDB::Cursor* cur) {
    SoftArray vbuf(env, value);
    return cur->set_value(vbuf.ptr(), vbuf.size(), step);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_remove(JNIEnv* env, jobject self) {
  return boolop(env, self, [](PolyDB::Cursor* cur) { return cur->remove(); });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_Cursor_get_1key(JNIEnv* env, jobject self,
                                                         jboolean step) {
  return fetchop(env, self, [&](PolyDB::Cursor* cur, size_t* sp) { return cur->get_key(sp, step); });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_Cursor_get_1value(JNIEnv* env, jobject self,
                                                           jboolean step) {
  return fetchop(env, self,
                 [&](PolyDB::Cursor* cur, size_t* sp) { return cur->get_value(sp, step); });
}

JNIEXPORT jobjectArray JNICALL Java_zembra_Cursor_get(JNIEnv* env, jobject self, jboolean step) {
  return pairop(env, self, [&](PolyDB::Cursor* cur, size_t* ksp, const char** vbp, size_t* vsp) {
    return cur->get(ksp, vbp, vsp, step);
  });
}

JNIEXPORT jobjectArray JNICALL Java_zembra_Cursor_seize(JNIEnv* env, jobject self) {
  return pairop(env, self, [](PolyDB::Cursor* cur, size_t* ksp, const char** vbp, size_t* vsp) {
    return cur->seize(ksp, vbp, vsp);
  });
}

// jump is overloaded, so its JNI names carry the argument signature after a double underscore:
// nothing follows for the version without arguments, and "_3B" spells "[B", a byte array, for the
// other.
JNIEXPORT jboolean JNICALL Java_zembra_Cursor_jump__(JNIEnv* env, jobject self) {
  return boolop(env, self, [](PolyDB::Cursor* cur) { return cur->jump(); });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_jump___3B(JNIEnv* env, jobject self,
                                                        jbyteArray key) {
  return keyop(env, self, key, [](PolyDB::Cursor* cur, const char* kbuf, size_t ksiz) {
    return cur->jump(kbuf, ksiz);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_jump_1back__(JNIEnv* env, jobject self) {
  return boolop(env, self, [](PolyDB::Cursor* cur) { return cur->jump_back(); });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_jump_1back___3B(JNIEnv* env, jobject self,
                                                              jbyteArray key) {
  return keyop(env, self, key, [](PolyDB::Cursor* cur, const char* kbuf, size_t ksiz) {
    return cur->jump_back(kbuf, ksiz);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_step(JNIEnv* env, jobject self) {
  return boolop(env, self, [](PolyDB::Cursor* cur) { return cur->step(); });
}

JNIEXPORT jboolean JNICALL Java_zembra_Cursor_step_1back(JNIEnv* env, jobject self) {
  return boolop(env, self, [](PolyDB::Cursor* cur) { return cur->step_back(); });
}

// ---- zembra.Utility -----------------------------------------------------------------------------

JNIEXPORT jstring JNICALL Java_zembra_Utility_version(JNIEnv* env, jclass) {
  return guarded<jstring>(nullptr, [&] { return newstring(env, std::string(zembra::VERSION)); });
}

JNIEXPORT jlong JNICALL Java_zembra_Utility_atoi(JNIEnv* env, jclass, jstring text) {
  return textop<jlong>(env, text, 0,
                       [](const SoftString& str) { return zembra::atoi(str.ptr()); });
}

JNIEXPORT jlong JNICALL Java_zembra_Utility_atoix(JNIEnv* env, jclass, jstring text) {
  return textop<jlong>(env, text, 0,
                       [](const SoftString& str) { return zembra::atoix(str.ptr()); });
}

JNIEXPORT jdouble JNICALL Java_zembra_Utility_atof(JNIEnv* env, jclass, jstring text) {
  return textop<jdouble>(env, text, 0.0,
                         [](const SoftString& str) { return zembra::atof(str.ptr()); });
}

JNIEXPORT jlong JNICALL Java_zembra_Utility_hash_1murmur(JNIEnv* env, jclass, jbyteArray data) {
  return hashop(env, data, [](const char* buf, size_t size) { return zembra::hashmurmur(buf, size); });
}

JNIEXPORT jlong JNICALL Java_zembra_Utility_hash_1fnv(JNIEnv* env, jclass, jbyteArray data) {
  return hashop(env, data, [](const char* buf, size_t size) { return zembra::hashfnv(buf, size); });
}

JNIEXPORT jboolean JNICALL Java_zembra_Utility_remove_1files_1recursively(JNIEnv* env, jclass,
                                                                          jstring path) {
  return textop<jboolean>(env, path, false, [&](const SoftString& str) -> jboolean {
    // needpath comes first and stops the evaluation when it fails, so no removal starts with a
    // path it has refused.
    return needpath(env, str) && zembra::File::remove_recursively(str.str());
  });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_Utility_init_1visitor_1NOP(JNIEnv* env, jclass) {
  // The flag is the one difference from the REMOVE marker below, which passes true.
  return guarded<jbyteArray>(nullptr,
                             [&] { return static_cast<jbyteArray>(visitor_marker(env, false)); });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_Utility_init_1visitor_1REMOVE(JNIEnv* env, jclass) {
  return guarded<jbyteArray>(nullptr,
                             [&] { return static_cast<jbyteArray>(visitor_marker(env, true)); });
}

// ---- zembra.Error -------------------------------------------------------------------------------

JNIEXPORT jstring JNICALL Java_zembra_Error_codename(JNIEnv* env, jclass, jint code) {
  return guarded<jstring>(nullptr, [&] {
    using Code = BasicDB::Error::Code;
    // Only 0 to 9 are cast to the enum. Any other number, such as -1 or 10, is named as
    // EC_MISCELLANEOUS, so codename gets no value outside that range.
    Code c = code >= 0 && code <= 9 ? static_cast<Code>(code) : Code::EC_MISCELLANEOUS;
    return newstring(env, std::string(BasicDB::Error::codename(c)));
  });
}

}  // extern "C"
