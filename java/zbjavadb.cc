// zbjavadb.cc: the native methods of zembra.DB. Each Java database owns one PolyDB, whose address
// is in its field ptr_; every method forwards to it or to the record operations built on accept.
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zbjava.h"

using namespace zbjava;
using zembra::INT64MIN;

namespace {

// The common tail of an operation with a boolean result.
jboolean boolresult(JNIEnv* env, jobject self, bool ok) {
  // Must run straight after the operation, before another call on the same database can replace
  // the error that is to be reported.
  if (!ok) throwdberror(env, self);
  return ok;
}

// set, add, replace and append: key and value required.
template <typename OP>
jboolean recordop(JNIEnv* env, jobject self, jbyteArray key, jbyteArray value, OP op) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    // The arguments are tested before the database, so a null key or value counts as illegal even
    // if the database has been destructed.
    if (!key || !value) {
      throwillegal(env);
      return false;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    // Both arrays stay borrowed until the lambda returns, so the pointers that op takes from them
    // hold for the whole native call. op must not store them.
    SoftArray kbuf(env, key);
    SoftArray vbuf(env, value);
    return boolresult(env, self, op(db, kbuf, vbuf));
  });
}

// accept, accept_bulk and iterate: runs op with a visitor adaptor.
template <typename OP>
jboolean visitop(JNIEnv* env, jobject self, jobject visitor, jboolean writable, OP op) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    if (!visitor) {
      throwillegal(env);
      return false;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    // The adaptor lives on this stack frame and op receives its address, so the native operation
    // has to be done with it by the time op returns.
    SoftVisitor adaptor(env, visitor, writable);
    bool ok = op(db, &adaptor);
    // finish stands in for boolresult here: Java code ran inside op, and the adaptor combines what
    // happened there with the native result.
    return adaptor.finish(self, ok);
  });
}

// synchronize and occupy: runs op with a processor adaptor, or with none.
template <typename OP>
jboolean procop(JNIEnv* env, jobject self, jobject proc, OP op) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    // A null processor is allowed, unlike a null visitor. op then gets a null pointer, and the
    // result goes directly to boolresult since there is no adaptor to finish.
    if (!proc) return boolresult(env, self, op(db, nullptr));
    SoftFileProcessor adaptor(env, proc);
    bool ok = op(db, &adaptor);
    return adaptor.finish(self, ok);
  });
}

// copy, dump_snapshot, load_snapshot and open: a required path.
template <typename OP>
jboolean pathop(JNIEnv* env, jobject self, jstring path, OP op) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    if (!path) {
      throwillegal(env);
      return false;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    // str owns the converted text that op sees by reference, so it has to stay in scope until the
    // native call is over. The path is checked after conversion and before op, so a refused path
    // never reaches the database.
    SoftString str(env, path);
    if (!needpath(env, str)) return false;
    return boolresult(env, self, op(db, str.str()));
  });
}

// Operations without arguments that report success.
template <typename OP>
jboolean plainop(JNIEnv* env, jobject self, OP op) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    // op is called only with a non-null database, so the lambdas passed in use their pointer
    // without a test.
    return boolresult(env, self, op(db));
  });
}

// get and seize: a byte string allocated by the operation, or null.
template <typename OP>
jbyteArray fetchop(JNIEnv* env, jobject self, jbyteArray key, OP op) {
  return guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    if (!key) {
      throwillegal(env);
      return nullptr;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return nullptr;
    SoftArray kbuf(env, key);
    // Left unset on purpose of the call below: op writes it, and it is read only when a buffer
    // came back.
    size_t vsiz;
    char* vbuf = op(db, kbuf.ptr(), kbuf.size(), &vsiz);
    if (!vbuf) {
      throwdberror(env, self);
      return nullptr;
    }
    // The buffer was made with new[] by the operation and now belongs to this function. owner
    // frees it after newarray has copied the bytes, or when newarray throws.
    std::unique_ptr<char[]> owner(vbuf);
    return newarray(env, vbuf, vsiz);
  });
}

// remove_bulk and set_bulk: a count, -1 on failure.
template <typename OP>
jlong countop(JNIEnv* env, jobject self, jobjectArray array, OP op) {
  return guarded<jlong>(-1, [&]() -> jlong {
    // array is only tested here and not handed to op, which reaches it through its own capture.
    // That is why the lambdas can convert the array without a null test.
    if (!array) {
      throwillegal(env);
      return -1;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return -1;
    // The conversion of the array happens inside op, after both tests have passed. A negative
    // count is returned as it is once the error has been handed to throwdberror.
    int64_t cnt = op(db);
    if (cnt < 0) throwdberror(env, self);
    return cnt;
  });
}

// match_prefix and match_regex: the keys found as a list of Strings.
template <typename OP>
jobject matchop(JNIEnv* env, jobject self, jstring text, OP op) {
  return guarded<jobject>(nullptr, [&]() -> jobject {
    if (!text) {
      throwillegal(env);
      return nullptr;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return nullptr;
    SoftString str(env, text);
    std::vector<std::string> keys;
    // Only a negative count is a failure. Zero matches go on with an empty vector, so callers can
    // tell "nothing found" from an error.
    if (op(db, str.str(), &keys) < 0) {
      throwdberror(env, self);
      return nullptr;
    }
    return vectortojlist(env, keys);
  });
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_zembra_DB_initialize(JNIEnv* env, jobject self, jint opts) {
  guarded<bool>(false, [&] {
    PolyDB* db = new PolyDB;
    // From here the Java object holds the only pointer to the database, and the native destruct is
    // what deletes it.
    setptr(env, self, reinterpret_cast<jlong>(db));
    jclass cls = env->GetObjectClass(self);
    jfieldID fid = env->GetFieldID(cls, "exbits_", "I");
    env->DeleteLocalRef(cls);
    // Only the lowest bit of opts counts: 1 and 3 both store EXBITS_DEFAULT, 0 and 2 both store 0.
    // If the field is missing, fid is null, nothing is stored and the error raised by GetFieldID
    // stays pending.
    if (fid) env->SetIntField(self, fid, (opts & 1) ? EXBITS_DEFAULT : 0);
    return true;
  });
}

// The order matters. Zeroing ptr_ first makes a repeated call return early and lets the cursor
// methods see that their database is gone. sweap has to come before delete because it is handed
// the pointer and the cursors deposited for this database belong to it.
JNIEXPORT void JNICALL Java_zembra_DB_destruct(JNIEnv* env, jobject self) {
  guarded<bool>(false, [&] {
    PolyDB* db = getdb(env, self);
    if (!db) return true;
    setptr(env, self, 0);
    g_curbur.sweap(db);
    delete db;
    return true;
  });
}

JNIEXPORT jobject JNICALL Java_zembra_DB_error(JNIEnv* env, jobject self) {
  return guarded<jobject>(nullptr, [&]() -> jobject {
    PolyDB* db = needdb(env, self);
    if (!db) return nullptr;
    return newerror(env, db->error());
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_open(JNIEnv* env, jobject self, jstring path,
                                               jint mode) {
  return pathop(env, self, path, [&](PolyDB* db, const std::string& str) {
    // The cast keeps the bits of the Java int, so flags in the top bit survive: -1 becomes
    // 4294967295.
    return db->open(str, static_cast<uint32_t>(mode));
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_close(JNIEnv* env, jobject self) {
  return plainop(env, self, [](PolyDB* db) {
    // Deposited cursors are dealt with while the database is still open. Java cursors that have
    // not been destructed are not in g_curbur and keep their native cursor across the close.
    g_curbur.sweap(db);
    return db->close();
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_accept(JNIEnv* env, jobject self, jbyteArray key,
                                                 jobject visitor, jboolean writable) {
  if (!key) {
    throwillegal(env);
    return false;
  }
  return visitop(env, self, visitor, writable, [&](PolyDB* db, SoftVisitor* adaptor) {
    // The key is borrowed inside op, so it is held throughout the visitor's call and given back
    // before finish runs.
    SoftArray kbuf(env, key);
    return db->accept(kbuf.ptr(), kbuf.size(), adaptor, writable);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_accept_1bulk(JNIEnv* env, jobject self,
                                                       jobjectArray keys, jobject visitor,
                                                       jboolean writable) {
  if (!keys) {
    throwillegal(env);
    return false;
  }
  return visitop(env, self, visitor, writable, [&](PolyDB* db, SoftVisitor* adaptor) {
    // The vector is a temporary that lasts until the end of this statement, so the keys stay valid
    // for the whole of accept_bulk, including the calls to the visitor.
    return db->accept_bulk(arraytovector(env, keys), adaptor, writable);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_iterate(JNIEnv* env, jobject self, jobject visitor,
                                                  jboolean writable) {
  return visitop(env, self, visitor, writable, [&](PolyDB* db, SoftVisitor* adaptor) {
    return db->iterate(adaptor, writable);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_set(JNIEnv* env, jobject self, jbyteArray key,
                                              jbyteArray value) {
  // Sizes travel with the pointers, here and in add, replace and append, so keys and values may
  // contain zero bytes.
  return recordop(env, self, key, value, [](PolyDB* db, SoftArray& k, SoftArray& v) {
    return db->set(k.ptr(), k.size(), v.ptr(), v.size());
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_add(JNIEnv* env, jobject self, jbyteArray key,
                                              jbyteArray value) {
  return recordop(env, self, key, value, [](PolyDB* db, SoftArray& k, SoftArray& v) {
    return db->add(k.ptr(), k.size(), v.ptr(), v.size());
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_replace(JNIEnv* env, jobject self, jbyteArray key,
                                                  jbyteArray value) {
  return recordop(env, self, key, value, [](PolyDB* db, SoftArray& k, SoftArray& v) {
    return db->replace(k.ptr(), k.size(), v.ptr(), v.size());
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_append(JNIEnv* env, jobject self, jbyteArray key,
                                                 jbyteArray value) {
  return recordop(env, self, key, value, [](PolyDB* db, SoftArray& k, SoftArray& v) {
    return db->append(k.ptr(), k.size(), v.ptr(), v.size());
  });
}

JNIEXPORT jlong JNICALL Java_zembra_DB_increment(JNIEnv* env, jobject self, jbyteArray key,
                                                 jlong num, jlong orig) {
  // INT64MIN serves as the failure value on each path: a null key, no database, or a failed
  // increment. Any other number, negative ones included, is a real result.
  return guarded<jlong>(INT64MIN, [&]() -> jlong {
    if (!key) {
      throwillegal(env);
      return INT64MIN;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return INT64MIN;
    SoftArray kbuf(env, key);
    int64_t rv = db->increment(kbuf.ptr(), kbuf.size(), num, orig);
    if (rv == INT64MIN) throwdberror(env, self);
    return rv;
  });
}

JNIEXPORT jdouble JNICALL Java_zembra_DB_increment_1double(JNIEnv* env, jobject self,
                                                          jbyteArray key, jdouble num,
                                                          jdouble orig) {
  // NaN takes the part that INT64MIN has in the integer version, as every ordinary double could be
  // a valid sum.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return guarded<jdouble>(nan, [&]() -> jdouble {
    if (!key) {
      throwillegal(env);
      return nan;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return nan;
    SoftArray kbuf(env, key);
    double rv = db->increment_double(kbuf.ptr(), kbuf.size(), num, orig);
    // NaN compares unequal to everything, itself included, so rv == nan would never be true and
    // isnan is needed.
    if (std::isnan(rv)) throwdberror(env, self);
    return rv;
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_cas(JNIEnv* env, jobject self, jbyteArray key,
                                              jbyteArray oval, jbyteArray nval) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    // Only the key is required. A null oval or nval has a meaning of its own and must reach cas as
    // a null pointer, so it is not rejected here.
    if (!key) {
      throwillegal(env);
      return false;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    SoftArray kbuf(env, key);
    SoftArray obuf(env, oval);  // null: the record must be absent
    SoftArray nbuf(env, nval);  // null: the record is removed
    return boolresult(env, self, db->cas(kbuf.ptr(), kbuf.size(), obuf.ptr(), obuf.size(),
                                         nbuf.ptr(), nbuf.size()));
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_remove(JNIEnv* env, jobject self, jbyteArray key) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    if (!key) {
      throwillegal(env);
      return false;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    SoftArray kbuf(env, key);
    // kbuf is borrowed for this one call, and the status is reported before it is released.
    return boolresult(env, self, db->remove(kbuf.ptr(), kbuf.size()));
  });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_DB_get(JNIEnv* env, jobject self, jbyteArray key) {
  return fetchop(env, self, key, [](PolyDB* db, const char* kbuf, size_t ksiz, size_t* sp) {
    return db->get(kbuf, ksiz, sp);
  });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_DB_seize(JNIEnv* env, jobject self, jbyteArray key) {
  return fetchop(env, self, key, [](PolyDB* db, const char* kbuf, size_t ksiz, size_t* sp) {
    return db->seize(kbuf, ksiz, sp);
  });
}

JNIEXPORT jobjectArray JNICALL Java_zembra_DB_get_1bulk(JNIEnv* env, jobject self,
                                                        jobjectArray keys, jboolean atomic) {
  return guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
    if (!keys) {
      throwillegal(env);
      return nullptr;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return nullptr;
    // Being a std::map, recs holds each key once and in byte order, so the result follows that
    // order and not the order of the keys asked for. A key given twice appears once.
    std::map<std::string, std::string> recs;
    if (db->get_bulk(arraytovector(env, keys), &recs, atomic) < 0) {
      throwdberror(env, self);
      return nullptr;
    }
    jclass cls = env->FindClass("[B");
    if (!cls) return nullptr;
    // Keys sit at even indexes with their values right after them. Three records need 6 slots, and
    // the second record takes 2 and 3. With no records the array is empty, not null.
    jobjectArray result = env->NewObjectArray(static_cast<jsize>(recs.size() * 2), cls, nullptr);
    env->DeleteLocalRef(cls);
    // The loop below stores into result, so failoutmem must not come back when the allocation
    // failed.
    if (!result) failoutmem(env);
    jsize idx = 0;
    for (const auto& rec : recs) {
      jbyteArray jkey = newarray(env, rec.first.data(), rec.first.size());
      env->SetObjectArrayElement(result, idx++, jkey);
      // result already refers to the new array. Dropping the local reference on each pass keeps
      // their number constant, where a large result would otherwise exhaust the JVM's local
      // reference table.
      env->DeleteLocalRef(jkey);
      jbyteArray jvalue = newarray(env, rec.second.data(), rec.second.size());
      env->SetObjectArrayElement(result, idx++, jvalue);
      env->DeleteLocalRef(jvalue);
    }
    return result;
  });
}

JNIEXPORT jlong JNICALL Java_zembra_DB_set_1bulk(JNIEnv* env, jobject self, jobjectArray recs,
                                                 jboolean atomic) {
  return countop(env, self, recs, [&](PolyDB* db) {
    // Keys and values alternate; a trailing unpaired element is ignored, a pair holding a null
    // is skipped, and for a key given twice the later value wins.
    std::map<std::string, std::string> map;
    jsize num = env->GetArrayLength(recs);
    // Testing i + 1 leaves out an odd last element: with 5 elements, i takes 0 and 2, then 4 + 1 <
    // 5 fails and element 4 is never read. An empty array gives no pass at all.
    for (jsize i = 0; i + 1 < num; i += 2) {
      jbyteArray jkey = static_cast<jbyteArray>(env->GetObjectArrayElement(recs, i));
      jbyteArray jvalue = static_cast<jbyteArray>(env->GetObjectArrayElement(recs, i + 1));
      // The two SoftArrays are confined to this block so that they give their arrays back before
      // the references they were built on are deleted below.
      if (jkey && jvalue) {
        SoftArray kbuf(env, jkey);
        SoftArray vbuf(env, jvalue);
        map[kbuf.str()] = vbuf.str();
      }
      if (jkey) env->DeleteLocalRef(jkey);
      if (jvalue) env->DeleteLocalRef(jvalue);
    }
    // Called even if no pair was usable; an empty map is left for set_bulk to handle, and its
    // count goes back through countop.
    return db->set_bulk(map, atomic);
  });
}

JNIEXPORT jlong JNICALL Java_zembra_DB_remove_1bulk(JNIEnv* env, jobject self, jobjectArray keys,
                                                    jboolean atomic) {
  // The keys are converted within op, so this runs only after countop has found the array and the
  // database non-null.
  return countop(env, self, keys,
                 [&](PolyDB* db) { return db->remove_bulk(arraytovector(env, keys), atomic); });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_clear(JNIEnv* env, jobject self) {
  return plainop(env, self, [](PolyDB* db) { return db->clear(); });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_synchronize(JNIEnv* env, jobject self, jboolean hard,
                                                      jobject proc) {
  return procop(env, self, proc, [&](PolyDB* db, BasicDB::FileProcessor* adaptor) {
    // adaptor is null when the Java caller gave no processor, and is passed on like that.
    return db->synchronize(hard, adaptor);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_occupy(JNIEnv* env, jobject self, jboolean writable,
                                                 jobject proc) {
  return procop(env, self, proc, [&](PolyDB* db, BasicDB::FileProcessor* adaptor) {
    return db->occupy(writable, adaptor);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_copy(JNIEnv* env, jobject self, jstring dest) {
  return pathop(env, self, dest,
                [](PolyDB* db, const std::string& str) { return db->copy(str); });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_begin_1transaction(JNIEnv* env, jobject self,
                                                             jboolean hard) {
  // Pairs with end_transaction, whose flag decides between commit and abort. No state is kept on
  // this side, so the database alone knows whether a transaction is open.
  return plainop(env, self, [&](PolyDB* db) { return db->begin_transaction(hard); });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_end_1transaction(JNIEnv* env, jobject self,
                                                           jboolean commit) {
  return plainop(env, self, [&](PolyDB* db) { return db->end_transaction(commit); });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_dump_1snapshot(JNIEnv* env, jobject self,
                                                         jstring dest) {
  return pathop(env, self, dest,
                [](PolyDB* db, const std::string& str) { return db->dump_snapshot(str); });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_load_1snapshot(JNIEnv* env, jobject self, jstring src) {
  return pathop(env, self, src,
                [](PolyDB* db, const std::string& str) { return db->load_snapshot(str); });
}

JNIEXPORT jlong JNICALL Java_zembra_DB_count(JNIEnv* env, jobject self) {
  return guarded<jlong>(-1, [&]() -> jlong {
    PolyDB* db = needdb(env, self);
    if (!db) return -1;
    int64_t cnt = db->count();
    // Zero is a valid count for an empty database, so only negative numbers are reported as
    // errors. The same holds for size.
    if (cnt < 0) throwdberror(env, self);
    return cnt;
  });
}

JNIEXPORT jlong JNICALL Java_zembra_DB_size(JNIEnv* env, jobject self) {
  return guarded<jlong>(-1, [&]() -> jlong {
    PolyDB* db = needdb(env, self);
    if (!db) return -1;
    int64_t size = db->size();
    if (size < 0) throwdberror(env, self);
    return size;
  });
}

JNIEXPORT jstring JNICALL Java_zembra_DB_path(JNIEnv* env, jobject self) {
  return guarded<jstring>(nullptr, [&]() -> jstring {
    PolyDB* db = needdb(env, self);
    if (!db) return nullptr;
    std::string path = db->path();
    // An empty path is the only sign of failure that path() gives here, so it is reported as an
    // error and never returned as an empty string.
    if (path.empty()) {
      throwdberror(env, self);
      return nullptr;
    }
    return newstring(env, path);
  });
}

JNIEXPORT jobject JNICALL Java_zembra_DB_status(JNIEnv* env, jobject self) {
  return guarded<jobject>(nullptr, [&]() -> jobject {
    PolyDB* db = needdb(env, self);
    if (!db) return nullptr;
    std::map<std::string, std::string> status;
    if (!db->status(&status)) {
      throwdberror(env, self);
      return nullptr;
    }
    jclass cls = env->FindClass("java/util/HashMap");
    if (!cls) return nullptr;
    jmethodID init = env->GetMethodID(cls, "<init>", "(I)V");
    jmethodID put =
        env->GetMethodID(cls, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    if (!init || !put) return nullptr;
    // A capacity of twice the entries plus one keeps HashMap from growing during the loop at its
    // default load factor of 0.75. For 10 entries it is 21, which HashMap rounds up to 32 buckets,
    // enough for 24 entries. The added one keeps the capacity positive when status is empty.
    jobject map = env->NewObject(cls, init, static_cast<jint>(status.size() * 2 + 1));
    env->DeleteLocalRef(cls);
    if (!map) failoutmem(env);
    for (const auto& entry : status) {
      jstring jkey = newstring(env, entry.first);
      jstring jvalue = newstring(env, entry.second);
      jobject old = env->CallObjectMethod(map, put, jkey, jvalue);
      // put returns the value that was there before, as a new local reference. The keys come from
      // a std::map and differ, so null is expected, but a reference that does come back must not
      // pile up.
      if (old) env->DeleteLocalRef(old);
      env->DeleteLocalRef(jkey);
      env->DeleteLocalRef(jvalue);
      // Checked after the deletions, since DeleteLocalRef is allowed while an exception is pending
      // but creating strings or calling put again is not. Throwing leaves the loop before the next
      // pass.
      if (env->ExceptionCheck()) throw std::bad_alloc();  // OutOfMemoryError is pending
    }
    return map;
  });
}

JNIEXPORT jobject JNICALL Java_zembra_DB_match_1prefix(JNIEnv* env, jobject self, jstring prefix,
                                                       jlong max) {
  return matchop(env, self, prefix,
                 [&](PolyDB* db, const std::string& str, std::vector<std::string>* keys) {
                   // max is handed on as it came from Java, without a range check on this side;
                   // the same goes for match_regex.
                   return db->match_prefix(str, keys, max);
                 });
}

JNIEXPORT jobject JNICALL Java_zembra_DB_match_1regex(JNIEnv* env, jobject self, jstring regex,
                                                      jlong max) {
  return matchop(env, self, regex,
                 [&](PolyDB* db, const std::string& str, std::vector<std::string>* keys) {
                   return db->match_regex(str, keys, max);
                 });
}

JNIEXPORT jboolean JNICALL Java_zembra_DB_merge(JNIEnv* env, jobject self, jobjectArray srcary,
                                                jint mode) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    if (!srcary) {
      throwillegal(env);
      return false;
    }
    PolyDB* db = needdb(env, self);
    if (!db) return false;
    jsize num = env->GetArrayLength(srcary);
    // Nothing to merge counts as success, and the database is not touched.
    if (num < 1) return true;
    // These are borrowed pointers: each source stays owned by its Java object, and the vector
    // frees none of them. None may be destructed while the merge runs.
    std::vector<BasicDB*> srcs;
    for (jsize i = 0; i < num; i++) {
      jobject elem = env->GetObjectArrayElement(srcary, i);
      PolyDB* src = getdb(env, elem);
      if (elem) env->DeleteLocalRef(elem);
      // All sources are resolved before merge is called, so one without a native database ends the
      // call with the target unchanged.
      if (!src) return false;
      srcs.push_back(src);
    }
    return boolresult(env, self, db->merge(srcs.data(), srcs.size(),
                                           static_cast<PolyDB::MergeMode>(mode)));
  });
}

JNIEXPORT jobject JNICALL Java_zembra_DB_cursor(JNIEnv* env, jobject self) {
  return guarded<jobject>(nullptr, [&]() -> jobject {
    jclass cls = env->FindClass("zembra/Cursor");
    if (!cls) return nullptr;
    // The signature names the Java constructor that takes a zembra.DB. If it is missing,
    // GetMethodID has raised an error, and the null returned below goes with it.
    jmethodID init = env->GetMethodID(cls, "<init>", "(Lzembra/DB;)V");
    if (!init) return nullptr;
    // The cursor is built by its Java constructor and not assembled here. If that constructor
    // throws, NewObject gives null, which is returned with the exception still pending.
    jobject cur = env->NewObject(cls, init, self);
    env->DeleteLocalRef(cls);
    return cur;
  });
}

}  // extern "C"
