// zbjni_check.cc: runs the Java binding inside a virtual machine that this program starts, with
// the database behind a zembra.DB replaced by one whose operations throw std::bad_alloc (as an
// allocation or thread-library failure would): every native method must then return its own
// failure value (-1 for counts, the minimum long for increment, NaN for increment_double, null,
// false) and raise nothing.
//
//   zbjni_check JAR LIBDIR     exit status 0 when every check passed
#include <jni.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "zbpolydb.h"

using namespace zembra;

namespace {

// A database whose record operations, bulk visits, count and size throw.
class ThrowingDB : public PolyDB {
 public:
  bool accept(const char*, size_t, Visitor*, bool) override { throw std::bad_alloc(); }
  bool accept_bulk(const std::vector<std::string>&, Visitor*, bool) override {
    throw std::bad_alloc();
  }
  int64_t count() override { throw std::bad_alloc(); }
  int64_t size() override { throw std::bad_alloc(); }
};

int failures = 0;

// A failed check is only reported and counted, so the run goes on and one execution can list
// several failures; main turns the count into the exit status.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zbjni_check: FAILED: %s\n", what);
    failures++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s JAR LIBDIR\n", argv[0]);
    return 2;
  }
  std::string cp = std::string("-Djava.class.path=") + argv[1];
  std::string lp = std::string("-Djava.library.path=") + argv[2];
  // The option strings point into cp and lp without copying, so both must stay alive and
  // unmodified until JNI_CreateJavaVM has returned.
  JavaVMOption options[3];
  options[0].optionString = const_cast<char*>(cp.c_str());
  options[1].optionString = const_cast<char*>(lp.c_str());
  // Makes the virtual machine verify the JNI calls themselves, such as their arguments and calls
  // made while an exception is pending.
  options[2].optionString = const_cast<char*>("-Xcheck:jni");
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = 3;
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm;
  JNIEnv* env;
  // On success env belongs to the calling thread, so every JNI call below has to stay on this
  // thread.
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    std::fprintf(stderr, "zbjni_check: the virtual machine did not start\n");
    return 1;
  }
  jclass cls = env->FindClass("zembra/DB");
  check(cls != nullptr, "zembra/DB found");
  if (!cls) return 1;
  jobject jdb = env->NewObject(cls, env->GetMethodID(cls, "<init>", "(I)V"), 1);
  check(jdb != nullptr && !env->ExceptionCheck(), "a DB with exceptions made");
  jfieldID ptr = env->GetFieldID(cls, "ptr_", "J");
  // ptr_ carries the address of the native PolyDB as a long. The object the constructor put there
  // is deleted first, because overwriting the field loses the only address this program has for
  // it.
  delete reinterpret_cast<PolyDB*>(env->GetLongField(jdb, ptr));
  env->SetLongField(jdb, ptr, reinterpret_cast<jlong>(new ThrowingDB));

  jbyteArray key = env->NewByteArray(1);
  jclass bytes = env->FindClass("[B");
  // The third argument fills every slot, so both elements refer to the same one-byte array and the
  // bulk calls receive a duplicate key.
  jobjectArray keys = env->NewObjectArray(2, bytes, key);
  auto method = [&](const char* name, const char* sig) { return env->GetMethodID(cls, name, sig); };
  // Has to follow each call directly: a pending exception is noted, then cleared, since most JNI
  // functions must not be called while one is pending and the next lookup would be affected.
  auto clean = [&](const char* what) {
    bool pending = env->ExceptionCheck();
    if (pending) env->ExceptionClear();
    check(!pending, what);
  };

  check(env->CallLongMethod(jdb, method("count", "()J")) == -1, "count is -1");
  clean("count raises nothing");
  check(env->CallLongMethod(jdb, method("size", "()J")) == -1, "size is -1");
  clean("size raises nothing");
  // The LL suffixes matter: these pass through C varargs, where a J parameter is read as 64 bits
  // and a plain int would be too narrow.
  check(env->CallLongMethod(jdb, method("increment", "([BJJ)J"), key, 1LL, 0LL) ==
            std::numeric_limits<int64_t>::min(),
        "increment is the minimum long");
  clean("increment raises nothing");
  // NaN compares unequal even to itself, so an == test could not detect it.
  check(std::isnan(env->CallDoubleMethod(jdb, method("increment_double", "([BDD)D"), key, 1.0,
                                         0.0)),
        "increment_double is NaN");
  clean("increment_double raises nothing");
  check(env->CallLongMethod(jdb, method("set_bulk", "([[BZ)J"), keys, JNI_TRUE) == -1,
        "set_bulk is -1");
  clean("set_bulk raises nothing");
  check(env->CallLongMethod(jdb, method("remove_bulk", "([[BZ)J"), keys, JNI_TRUE) == -1,
        "remove_bulk is -1");
  clean("remove_bulk raises nothing");
  check(env->CallObjectMethod(jdb, method("get", "([B)[B"), key) == nullptr, "get is null");
  clean("get raises nothing");
  check(!env->CallBooleanMethod(jdb, method("set", "([B[B)Z"), key, key), "set is false");
  clean("set raises nothing");
  check(env->CallObjectMethod(jdb, method("get_bulk", "([[BZ)[[B"), keys, JNI_FALSE) == nullptr,
        "get_bulk is null");
  clean("get_bulk raises nothing");

  env->CallVoidMethod(jdb, method("destruct", "()V"));
  clean("destruct");
  vm->DestroyJavaVM();
  if (failures == 0) std::printf("zbjni_check: ok\n");
  // Status 1 covers failed checks and a virtual machine or class that was unavailable; wrong usage
  // gives 2.
  return failures == 0 ? 0 : 1;
}
