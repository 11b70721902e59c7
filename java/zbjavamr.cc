// zbjavamr.cc: the native methods of zembra.MapReduce and zembra.ValueIterator, and SoftMapReduce,
// through which a Java map-reduce object drives a MapReduce job.
//
// Threads: with the parallel map and reduce options the framework calls map and reduce on its
// worker threads. Each callback uses the JNIEnv of the thread that makes it (threadenv attaches
// a worker once and detaches it when it ends), reaches the Java object through a global reference
// and holds a Java exception in a HeldException shared by all threads of the job.
//
// ptr_ of the Java MapReduce object holds the adaptor only while execute runs, and ptr_ of a
// ValueIterator only while its reduce call runs; both are set back to 0 then, so that emit and
// next called at any other time fail cleanly (false, null) instead of reaching freed memory.
#include <string>

#include "zbjava.h"
#include "zbmapreduce.h"

using namespace zbjava;
using zembra::MapReduce;

namespace {

class SoftMapReduce : public MapReduce {
 public:
  SoftMapReduce(JNIEnv* env, jobject self)
      : env_(env), self_(nullptr), itercls_(nullptr), iterinit_(nullptr) {
    jclass cls = env->GetObjectClass(self);
    midmap_ = env->GetMethodID(cls, "map", "([B[B)Z");
    midreduce_ = midmap_ ? env->GetMethodID(cls, "reduce", "([BLzembra/ValueIterator;)Z") : nullptr;
    midpre_ = midreduce_ ? env->GetMethodID(cls, "preprocess", "()Z") : nullptr;
    midmid_ = midpre_ ? env->GetMethodID(cls, "midprocess", "()Z") : nullptr;
    midpost_ = midmid_ ? env->GetMethodID(cls, "postprocess", "()Z") : nullptr;
    env->DeleteLocalRef(cls);
    if (!midpost_) throw std::bad_alloc();  // NoSuchMethodError is pending
    jclass itercls = env->FindClass("zembra/ValueIterator");
    if (!itercls) throw std::bad_alloc();
    itercls_ = static_cast<jclass>(env->NewGlobalRef(itercls));
    env->DeleteLocalRef(itercls);
    iterinit_ = env->GetMethodID(itercls_, "<init>", "()V");
    self_ = env->NewGlobalRef(self);
    if (!itercls_ || !iterinit_ || !self_) {
      release();
      failoutmem(env);
    }
    setptr(env, self, reinterpret_cast<jlong>(this));
  }

  ~SoftMapReduce() override {
    detach();
    release();
  }

  bool map(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz) override {
    return guarded<bool>(false, [&] {
      JNIEnv* env = threadenv();
      jbyteArray jkey = newarray(env, kbuf, ksiz);
      jbyteArray jvalue = newarray(env, vbuf, vsiz);
      JavaCallback call;
      bool rv = env->CallBooleanMethod(self_, midmap_, jkey, jvalue);
      held_.take(env);
      env->DeleteLocalRef(jkey);
      env->DeleteLocalRef(jvalue);
      return rv;
    });
  }

  bool reduce(const char* kbuf, size_t ksiz, ValueIterator* values) override {
    return guarded<bool>(false, [&] {
      JNIEnv* env = threadenv();
      jbyteArray jkey = newarray(env, kbuf, ksiz);
      jobject iter = env->NewObject(itercls_, iterinit_);
      if (!iter) {
        env->DeleteLocalRef(jkey);
        failoutmem(env);
      }
      setptr(env, iter, reinterpret_cast<jlong>(values));
      bool rv;
      {
        JavaCallback call;
        rv = env->CallBooleanMethod(self_, midreduce_, jkey, iter);
        held_.take(env);
      }
      // The Java code may keep the iterator; its values end with this call.
      setptr(env, iter, 0);
      env->DeleteLocalRef(iter);
      env->DeleteLocalRef(jkey);
      return rv;
    });
  }

  bool preprocess() override { return hook(midpre_); }
  bool midprocess() override { return hook(midmid_); }
  bool postprocess() override { return hook(midpost_); }
  // The framework's progress messages are not passed to Java.
  bool log(const char*, const char*) override { return true; }

  // After the job: raises a held exception (false), else reports a failure through jdb.
  bool finish(jobject jdb, bool ok) {
    detach();
    if (held_.rethrow(env_)) return false;
    if (!ok) {
      throwdberror(env_, jdb);
      return false;
    }
    return true;
  }

 private:
  bool hook(jmethodID mid) {
    return guarded<bool>(false, [&] {
      JNIEnv* env = threadenv();
      JavaCallback call;
      bool rv = env->CallBooleanMethod(self_, mid);
      held_.take(env);
      return rv;
    });
  }

  // Sets ptr_ of the Java job back to 0, once; a pending exception (an OutOfMemoryError on the
  // way out) is set aside for the field access and raised again.
  void detach() {
    if (!self_ || detached_) return;
    detached_ = true;
    jthrowable pending = env_->ExceptionOccurred();
    if (pending) env_->ExceptionClear();
    guarded<bool>(false, [&] {
      setptr(env_, self_, 0);
      return true;
    });
    if (pending) {
      env_->Throw(pending);
      env_->DeleteLocalRef(pending);
    }
  }

  void release() {
    if (itercls_) env_->DeleteGlobalRef(itercls_);
    if (self_) env_->DeleteGlobalRef(self_);
    itercls_ = nullptr;
    self_ = nullptr;
  }

  JNIEnv* env_;       // of the thread that runs execute
  jobject self_;      // the Java job, a global reference for the worker threads
  jmethodID midmap_;
  jmethodID midreduce_;
  jmethodID midpre_;
  jmethodID midmid_;
  jmethodID midpost_;
  jclass itercls_;    // zembra/ValueIterator, a global reference
  jmethodID iterinit_;
  bool detached_ = false;  // ptr_ of the Java job was set back to 0
  HeldException held_;
};

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_zembra_MapReduce_execute(JNIEnv* env, jobject self, jobject jdb,
                                                         jstring tmppath, jint opts) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    PolyDB* db = needdb(env, jdb);
    if (!db) return false;
    SoftString path(env, tmppath);  // null: temporaries in memory
    if (!needpath(env, path)) return false;
    SoftMapReduce job(env, self);
    bool ok = job.execute(db, path.str(), static_cast<uint32_t>(opts));
    return job.finish(jdb, ok);
  });
}

JNIEXPORT jboolean JNICALL Java_zembra_MapReduce_emit(JNIEnv* env, jobject self, jbyteArray key,
                                                      jbyteArray value) {
  return guarded<jboolean>(false, [&]() -> jboolean {
    MapReduce* job = reinterpret_cast<MapReduce*>(getptr(env, self));
    if (!job) return false;  // no job runs on this object
    SoftArray kbuf(env, key);
    SoftArray vbuf(env, value);
    return job->emit(kbuf.ptr() ? kbuf.ptr() : "", kbuf.size(), vbuf.ptr() ? vbuf.ptr() : "",
                     vbuf.size());
  });
}

JNIEXPORT jbyteArray JNICALL Java_zembra_ValueIterator_next(JNIEnv* env, jobject self) {
  return guarded<jbyteArray>(nullptr, [&]() -> jbyteArray {
    auto* iter = reinterpret_cast<MapReduce::ValueIterator*>(getptr(env, self));
    if (!iter) return nullptr;  // its reduce call has returned
    size_t vsiz;
    const char* vbuf = iter->next(&vsiz);
    if (!vbuf) return nullptr;
    return newarray(env, vbuf, vsiz);
  });
}

}  // extern "C"
