// zbthread.h: threads, blocking and spinning locks, condition variables, thread-specific data,
// atomic 64-bit integers and scoped lock guards, a thin layer over POSIX threads.
//
// Failures of the thread library are thrown, never returned: std::runtime_error whose message is
// the name of the failing call (e.g. "pthread_mutex_lock"), and std::invalid_argument for misuse
// of a Thread ("already started", "not alive"). A busy lock in a _try form is a result (false).
// Every class is a non-copyable holder of its platform object; a lock must be unlocked before it
// is destroyed, which is not checked.
#ifndef ZEMBRA_ZBTHREAD_H
#define ZEMBRA_ZBTHREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zembra {

// A thread object: subclasses put the body in run(), start() runs it on a new thread.
// Alive from a successful start() until join() or detach() begins; it may be started again after.
class Thread {
 public:
  Thread();
  // Joins the thread first when it is still alive. Join a subclass whose run() uses its own
  // members before destroying it: by the time this destructor runs, those members are gone.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The body, executed on the new thread.
  virtual void run() = 0;

  // Starts run() on a new thread with default attributes. Throws std::invalid_argument
  // "already started" when alive, std::runtime_error "pthread_create" when creation fails.
  void start();
  // Waits for the thread to end. Throws std::invalid_argument "not alive" when not alive,
  // std::runtime_error "pthread_join" on failure. The object is not alive afterwards either way.
  void join();
  // Lets the thread run on unjoined. Throws "not alive" (invalid argument) or "pthread_detach".
  // The object must live until run() has begun; from then on the thread needs only what run()
  // itself touches.
  void detach();

  // Gives up the processor.
  static void yield();
  // Sleeps 21 milliseconds: the pause of every back-off loop once its yields are spent.
  static void chill();
  // Sleeps the seconds given (at most INT32MAX). Seconds <= 0 only yield. An interrupted sleep
  // goes on with the time left. False when the sleep fails otherwise.
  static bool sleep(double sec);
  // The calling thread's platform handle as a number, never negative.
  static int64_t hash();
  // Ends the calling thread.
  [[noreturn]] static void exit();

 private:
  void* opq_;  // ThreadCore: the platform handle and the alive flag
};

// A blocking mutex. Fits std::lock_guard<Mutex>.
class Mutex {
  friend class CondVar;

 public:
  // Kinds of mutex.
  enum Type {
    FAST = 0,        // default attributes
    ERRORCHECK = 1,  // relocking or unlocking from the wrong thread fails (and throws)
    RECURSIVE = 2,   // the owner may lock again; it unlocks as often as it locked
  };
  // Throws "pthread_mutexattr_init", "pthread_mutexattr_settype" or "pthread_mutex_init".
  Mutex();
  explicit Mutex(Type type);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Throws "pthread_mutex_lock".
  void lock();
  // True when acquired, false when busy; throws "pthread_mutex_trylock" on other failures.
  bool lock_try();
  // Tries until acquired (true) or until the wall clock passes now + sec (false), with the spin
  // back-off between attempts.
  bool lock_try(double sec);
  // Throws "pthread_mutex_unlock".
  void unlock();

 private:
  void* opq_;  // pthread_mutex_t
};

// A fixed array of default mutexes. The caller picks a slot below the count; indices are not
// reduced modulo the count.
class SlottedMutex {
 public:
  // Throws "pthread_mutex_init".
  explicit SlottedMutex(size_t slotnum);
  ~SlottedMutex();
  SlottedMutex(const SlottedMutex&) = delete;
  SlottedMutex& operator=(const SlottedMutex&) = delete;

  // Throws "pthread_mutex_lock".
  void lock(size_t idx);
  // Throws "pthread_mutex_unlock".
  void unlock(size_t idx);
  // Every slot in index order; a failure part-way throws with the earlier slots still held.
  void lock_all();
  void unlock_all();

 private:
  void* opq_;      // array of pthread_mutex_t
  size_t slotnum_;
};

// A blocking reader-writer lock with the platform's default preference.
class RWLock {
 public:
  // Throws "pthread_rwlock_init".
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // Both throw "pthread_rwlock_lock".
  void lock_writer();
  void lock_reader();
  // False when busy; both throw "pthread_rwlock_trylock" on other failures.
  bool lock_writer_try();
  bool lock_reader_try();
  // Throws "pthread_rwlock_unlock".
  void unlock();

 private:
  void* opq_;  // pthread_rwlock_t
};

// A small number of the calling thread, dealt to threads round-robin at their first call and
// fixed for the thread's life: an index into per-thread arrays (stripes) that keep threads on
// different cores off each other's cache lines. Two threads may share a number.
size_t thread_stripe();

// A blocking reader-writer lock for data read from many threads at once: a reader counts itself
// in one of STRIPENUM counters, each on its own cache line and picked by the calling thread, so
// that readers on different cores share no written line. A writer takes an inner RWLock, raises
// its flag and waits until every counter drains; readers that meet the flag step back and wait
// on the inner lock, so a waiting writer is served before new readers. Hence a holder must not
// take it again as reader. Fits ScopedRWLock.
class StripedRWLock {
 public:
  StripedRWLock();
  StripedRWLock(const StripedRWLock&) = delete;
  StripedRWLock& operator=(const StripedRWLock&) = delete;

  // Both throw "pthread_rwlock_lock".
  void lock_writer();
  void lock_reader();
  // The writer's hold when it needs no wait: false while another writer holds the inner lock or
  // any reader is counted; throws "pthread_rwlock_trylock" on other failures.
  bool lock_writer_try();
  // Releases a reader's or the writer's hold; throws "pthread_rwlock_unlock".
  void unlock();

 private:
  static constexpr size_t STRIPENUM = 32;
  struct alignas(64) Stripe {
    std::atomic<int64_t> readers;
  };
  // The stripe of the calling thread: threads are dealt stripes round-robin at their first use.
  Stripe* stripe();

  Stripe stripes_[STRIPENUM];
  RWLock wlock_;               // held as writer by the writer; readers that met wflag_ wait on it
  std::atomic<bool> wflag_;    // a writer holds the lock or waits for the readers to drain
  std::atomic<bool> wheld_;    // the writer holds it: unlock() then releases the writer
};

// A fixed array of reader-writer locks; slots as in SlottedMutex.
class SlottedRWLock {
 public:
  // Throws "pthread_rwlock_init".
  explicit SlottedRWLock(size_t slotnum);
  ~SlottedRWLock();
  SlottedRWLock(const SlottedRWLock&) = delete;
  SlottedRWLock& operator=(const SlottedRWLock&) = delete;

  // Throw "pthread_rwlock_wrlock", "pthread_rwlock_rdlock" and "pthread_rwlock_unlock".
  void lock_writer(size_t idx);
  void lock_reader(size_t idx);
  void unlock(size_t idx);
  // Every slot in index order; a failure part-way throws with the earlier slots still held.
  void lock_writer_all();
  void lock_reader_all();
  void unlock_all();

 private:
  void* opq_;      // array of pthread_rwlock_t, each on its own cache line
  size_t slotnum_;
};

// A spin lock for very short critical sections: 8192 yields, then 21 ms sleeps between attempts.
// Fits std::lock_guard<SpinLock>.
class SpinLock {
 public:
  SpinLock() : word_(0) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock();
  // One compare-and-swap: true when acquired.
  bool lock_try();
  void unlock();

 private:
  std::atomic<intptr_t> word_;  // 0 free, 1 held
};

// A fixed array of spin locks; slots as in SlottedMutex.
class SlottedSpinLock {
 public:
  explicit SlottedSpinLock(size_t slotnum);
  ~SlottedSpinLock();
  SlottedSpinLock(const SlottedSpinLock&) = delete;
  SlottedSpinLock& operator=(const SlottedSpinLock&) = delete;

  void lock(size_t idx);
  void unlock(size_t idx);
  // Every slot in index order, each with its own back-off.
  void lock_all();
  void unlock_all();

 private:
  std::atomic<int32_t>* flags_;  // 0 free, 1 held
  size_t slotnum_;
};

// A spinning reader-writer lock. A writer may demote itself to the only reader, and the only
// reader may try to promote itself to the writer.
class SpinRWLock {
 public:
  SpinRWLock() : spin_(0), cnt_(0) {}
  SpinRWLock(const SpinRWLock&) = delete;
  SpinRWLock& operator=(const SpinRWLock&) = delete;

  void lock_writer();
  void lock_reader();
  // One attempt: true when acquired.
  bool lock_writer_try();
  bool lock_reader_try();
  // Releases a reader's or the writer's hold.
  void unlock();
  // The caller holds it as reader: when it is the only reader, it becomes the writer (true);
  // otherwise nothing changes (false). Never waits.
  bool promote();
  // The caller holds it as writer and goes on as the only reader.
  void demote();

 private:
  std::atomic<int32_t> spin_;  // 0/1, guards cnt_ for a few instructions
  int32_t cnt_;                // 0 free, 1 .. INT32MAX-1 readers, INT32MAX a writer
};

// A fixed array of spinning reader-writer counters, as SpinRWLock each, sharing 256 internal
// spin flags: counter i is guarded by flag i % 256. Slots as in SlottedMutex.
class SlottedSpinRWLock {
 public:
  explicit SlottedSpinRWLock(size_t slotnum);
  ~SlottedSpinRWLock();
  SlottedSpinRWLock(const SlottedSpinRWLock&) = delete;
  SlottedSpinRWLock& operator=(const SlottedSpinRWLock&) = delete;

  void lock_writer(size_t idx);
  void lock_reader(size_t idx);
  void unlock(size_t idx);
  // Every slot in index order, each with its own back-off.
  void lock_writer_all();
  void lock_reader_all();
  void unlock_all();

 private:
  static const size_t SPINSLOTNUM = 256;
  std::atomic<int32_t> spins_[SPINSLOTNUM];
  int32_t* cnts_;  // guarded by spins_[i % SPINSLOTNUM]
  size_t slotnum_;
};

// A condition variable used with a Mutex.
class CondVar {
 public:
  // Throws "pthread_cond_init".
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits for a signal with the mutex held. Throws "pthread_cond_wait".
  void wait(Mutex* mutex);
  // Waits at most sec seconds (at most INT32MAX): true when woken, false when the time ran out
  // or the wait was interrupted; sec <= 0 gives false at once. Throws "pthread_cond_timedwait"
  // on other failures.
  bool wait(Mutex* mutex, double sec);
  // Wakes one waiter. Throws "pthread_cond_signal".
  void signal();
  // Wakes every waiter. Throws "pthread_cond_broadcast".
  void broadcast();

 private:
  void* opq_;  // pthread_cond_t
};

// A thread-specific data key: one pointer per thread, null until that thread sets it.
class TSDKey {
 public:
  // Throws "pthread_key_create".
  TSDKey();
  // The platform calls dstr with a thread's value, when not null, as that thread ends.
  explicit TSDKey(void (*dstr)(void*));
  // Deletes the key; the threads' values are not released.
  ~TSDKey();
  TSDKey(const TSDKey&) = delete;
  TSDKey& operator=(const TSDKey&) = delete;

  // The calling thread's value, or nullptr.
  void* get() const;
  // Throws "pthread_setspecific".
  void set(void* ptr);

 private:
  void* opq_;  // pthread_key_t
};

// A value of T per thread, made with T's default constructor on the thread's first use and
// deleted when that thread ends.
template <class T>
class TSD {
 public:
  TSD() : key_(delete_value) {}
  // Deletes the calling thread's value, then the key. Other threads' values are not released.
  ~TSD() {
    T* obj = static_cast<T*>(key_.get());
    if (obj) {
      key_.set(nullptr);
      delete obj;
    }
  }
  TSD(const TSD&) = delete;
  TSD& operator=(const TSD&) = delete;

  // The calling thread's value, created on first use.
  T& operator*() { return *own(); }
  T* operator->() { return own(); }
  // A copy of the calling thread's value, or the default value when it has none yet (none is
  // created).
  operator T() const {
    const T* obj = static_cast<const T*>(key_.get());
    return obj ? *obj : T();
  }

 private:
  static void delete_value(void* obj) { delete static_cast<T*>(obj); }
  T* own() {
    T* obj = static_cast<T*>(key_.get());
    if (!obj) {
      obj = new T();
      key_.set(obj);
    }
    return obj;
  }
  TSDKey key_;
};

// A signed 64-bit integer changed only by sequentially consistent read-modify-write steps.
// Counters that writers change under a reader lock are of this type.
class AtomicInt64 {
 public:
  AtomicInt64() : value_(0) {}
  explicit AtomicInt64(int64_t num) : value_(num) {}
  AtomicInt64(const AtomicInt64&) = delete;
  // Stores the other's current value.
  AtomicInt64& operator=(const AtomicInt64& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  // The current value, read with a full barrier.
  int64_t get() const { return value_.fetch_add(0); }
  // The current value by a sequentially consistent load, which writes nothing: for paths that
  // many threads read at once and that need no barrier beside the value, since the locked
  // instruction of get() takes the value's cache line away from every other reader.
  int64_t load() const { return value_.load(); }
  // Stores num; returns the old value.
  int64_t set(int64_t num) { return value_.exchange(num); }
  // Adds num; returns the old value.
  int64_t add(int64_t num) { return value_.fetch_add(num); }
  // Stores newval when the value is oldval: true when it did.
  bool cas(int64_t oldval, int64_t newval) { return value_.compare_exchange_strong(oldval, newval); }
  // Raises the value to at least num; returns the value that results.
  int64_t secure_least(int64_t num) {
    int64_t cur = get();
    while (cur < num) {
      if (value_.compare_exchange_strong(cur, num)) return num;
    }
    return cur;
  }

 private:
  mutable std::atomic<int64_t> value_;
};

// Holds an RWLock (or a StripedRWLock) for a scope: as writer when writer is true, else as
// reader.
template <class RWLOCK = RWLock>
class ScopedRWLock {
 public:
  ScopedRWLock(RWLOCK* rwlock, bool writer) : rwlock_(rwlock) {
    if (writer) {
      rwlock_->lock_writer();
    } else {
      rwlock_->lock_reader();
    }
  }
  ~ScopedRWLock() { rwlock_->unlock(); }
  ScopedRWLock(const ScopedRWLock&) = delete;
  ScopedRWLock& operator=(const ScopedRWLock&) = delete;

 private:
  RWLOCK* rwlock_;
};

// Holds one slot of a slotted lock for a scope. Reader-writer slots (SlottedRWLock,
// SlottedSpinRWLock) take the writer flag; mutex slots (SlottedMutex, SlottedSpinLock) do not:
//   ScopedSlot slot(&rlock_, bidx % RLOCKSLOT, true);
template <class SLOTTED>
class ScopedSlot {
 public:
  ScopedSlot(SLOTTED* lock, size_t idx, bool writer) : lock_(lock), idx_(idx) {
    if (writer) {
      lock_->lock_writer(idx_);
    } else {
      lock_->lock_reader(idx_);
    }
  }
  ScopedSlot(SLOTTED* lock, size_t idx) : lock_(lock), idx_(idx) { lock_->lock(idx_); }
  ~ScopedSlot() { lock_->unlock(idx_); }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

 private:
  SLOTTED* lock_;
  size_t idx_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBTHREAD_H
