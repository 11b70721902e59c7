// zbthread.cc: the POSIX threads layer behind zbthread.h.
#include "zbthread.h"

#include "zbutil.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zembra {

namespace {

const int32_t SPINWRITER = INT32MAX;    // SpinRWLock counter value while a writer holds it
const int64_t BACKOFFYIELDS = 8192;     // yields of one acquisition before it starts sleeping
// 21,000,000 nanoseconds, below the one second that nanosleep accepts in its nanosecond field.
const long CHILLNSEC = 21 * 1000 * 1000;
// 2147483647 seconds. Thread::sleep and the timed CondVar::wait clamp to it before they cast to
// time_t, as casting an infinite or huge double to an integer is undefined.
const double SLEEPMAX = INT32MAX;       // longest sleep or timed wait, in seconds

// The message is the bare name of the call; the error code is dropped.
[[noreturn]] void fail(const char* call) { throw std::runtime_error(call); }

// The waiting step of one acquisition: yields for the first BACKOFFYIELDS failures, then 21 ms
// sleeps. One object per acquisition, so the count is never reset within it.
class Backoff {
 public:
  Backoff() : cnt_(0) {}
  void step() {
    if (cnt_ < BACKOFFYIELDS) {
      sched_yield();
      cnt_++;
    } else {
      // From here on cnt_ stays at 8192, so each further step sleeps. A lock released just after
      // such a sleep began is noticed up to about 21 ms later.
      Thread::chill();
    }
  }

 private:
  int64_t cnt_;
};

// The internal spin of the reader-writer spin locks: held for a few instructions only, so it
// yields between attempts without limit and never sleeps.
void spin_lock(std::atomic<int32_t>* spin) {
  int32_t expected = 0;
  while (!spin->compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed exchange writes the value it found, 1, into expected. Without this reset the next
    // attempt would swap 1 for 1 and so "take" a flag that another thread holds.
    expected = 0;
    sched_yield();
  }
}

// Release pairs with the acquire in spin_lock. The counters are plain integers, so this pair is
// what shows a counter change, and the data the caller wrote under the lock, to the next thread.
void spin_unlock(std::atomic<int32_t>* spin) { spin->store(0, std::memory_order_release); }

// One pass of a reader's acquisition of a spin reader-writer counter under its spin flag.
bool spin_reader_try(std::atomic<int32_t>* spin, int32_t* cnt) {
  spin_lock(spin);
  bool ok = *cnt < SPINWRITER;
  if (ok) (*cnt)++;
  spin_unlock(spin);
  return ok;
}

// One pass of a writer's acquisition: only a free counter is taken.
bool spin_writer_try(std::atomic<int32_t>* spin, int32_t* cnt) {
  spin_lock(spin);
  bool ok = *cnt == 0;
  if (ok) *cnt = SPINWRITER;
  spin_unlock(spin);
  return ok;
}

// A reader leaves (below SPINWRITER) or the writer leaves (SPINWRITER).
void spin_rw_unlock(std::atomic<int32_t>* spin, int32_t* cnt) {
  spin_lock(spin);
  // The counter alone tells who leaves: 3 readers become 2, SPINWRITER becomes 0. The caller must
  // hold the lock, since a free counter would drop to -1, which spin_writer_try never takes.
  if (*cnt < SPINWRITER) {
    (*cnt)--;
  } else {
    *cnt = 0;
  }
  spin_unlock(spin);
}

// Each failed pass has released the spin flag before the back-off, so a waiter that yields or
// sleeps never keeps the holder from getting in to unlock.
void spin_reader_lock(std::atomic<int32_t>* spin, int32_t* cnt) {
  Backoff backoff;
  while (!spin_reader_try(spin, cnt)) backoff.step();
}

// A waiting writer leaves no mark in the counter. New readers are still let in meanwhile, and the
// writer gets its turn only when a pass finds the counter at 0.
void spin_writer_lock(std::atomic<int32_t>* spin, int32_t* cnt) {
  Backoff backoff;
  while (!spin_writer_try(spin, cnt)) backoff.step();
}

bool flag_try(std::atomic<int32_t>* flag) {
  int32_t expected = 0;
  // The strong exchange, because flag_try reports a single attempt: the weak one may fail on a
  // free flag, which suits only a loop.
  return flag->compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void flag_lock(std::atomic<int32_t>* flag) {
  Backoff backoff;
  while (!flag_try(flag)) backoff.step();
}

// alive means that a thread still has to be joined or detached, not that its body is running: it
// stays true after run() has returned.
struct ThreadCore {
  pthread_t th;
  bool alive;
};

// The entry function of every Thread: runs the object's body.
extern "C" void* threadrun(void* arg) {
  // start() passes its this pointer, a Thread*, so the cast back is to the very type that went in;
  // the virtual call then reaches the subclass.
  static_cast<Thread*>(arg)->run();
  return nullptr;
}

}  // namespace

// ---- Thread -----------------------------------------------------------------------------------

Thread::Thread() : opq_(new ThreadCore{pthread_t(), false}) {}

Thread::~Thread() {
  ThreadCore* core = static_cast<ThreadCore*>(opq_);
  // Skipped after a join() or detach(), when join() would throw "not alive". The join comes before
  // the delete because the handle lives in the core.
  if (core->alive) join();
  delete core;
}

void Thread::start() {
  ThreadCore* core = static_cast<ThreadCore*>(opq_);
  if (core->alive) throw std::invalid_argument("already started");
  // Alive before the thread exists, so that its body sees the flag set.
  core->alive = true;
  if (pthread_create(&core->th, nullptr, threadrun, this) != 0) {
    // No thread came into being, so the flag is taken back: start() may be tried again, and the
    // destructor does not join a handle that was never filled.
    core->alive = false;
    fail("pthread_create");
  }
}

void Thread::join() {
  ThreadCore* core = static_cast<ThreadCore*>(opq_);
  if (!core->alive) throw std::invalid_argument("not alive");
  // Cleared before the call, so that even when the join fails neither the destructor nor a second
  // join() uses the handle again.
  core->alive = false;
  if (pthread_join(core->th, nullptr) != 0) fail("pthread_join");
}

void Thread::detach() {
  ThreadCore* core = static_cast<ThreadCore*>(opq_);
  if (!core->alive) throw std::invalid_argument("not alive");
  core->alive = false;
  if (pthread_detach(core->th) != 0) fail("pthread_detach");
}

void Thread::yield() { sched_yield(); }

void Thread::chill() {
  struct timespec req = {0, CHILLNSEC};
  // A signal may cut the pause short, and it is not resumed: the back-off loops look at their lock
  // again anyway.
  nanosleep(&req, nullptr);
}

bool Thread::sleep(double sec) {
  if (!(sec > 0)) {  // also a NaN, which no integer can hold
    sched_yield();
    return true;
  }
  if (sec > SLEEPMAX) sec = SLEEPMAX;
  double whole = std::floor(sec);
  struct timespec req, rem;
  req.tv_sec = (time_t)whole;
  // The factor lies a little below 1e9, so the field stays under the limit of nanosleep even for a
  // fraction next to 1. For 2.5 seconds this gives 2 s and 499,999,500 ns.
  req.tv_nsec = (long)((sec - whole) * 999999000.0);
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return false;
    req = rem;
  }
  return true;
}

int64_t Thread::hash() {
  pthread_t th = pthread_self();
  uint64_t num = 0;
  // The handle's type differs between platforms, so its bytes are copied, at most eight of them; a
  // shorter handle leaves the other bytes of num zero.
  std::memcpy(&num, &th, sizeof(th) < sizeof(num) ? sizeof(th) : sizeof(num));
  // Clears the top bit, which keeps the result from being negative.
  return (int64_t)(num & (uint64_t)INT64MAX);
}

void Thread::exit() { pthread_exit(nullptr); }

// ---- Mutex ------------------------------------------------------------------------------------

Mutex::Mutex() : Mutex(FAST) {}

Mutex::Mutex(Type type) : opq_(nullptr) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) fail("pthread_mutexattr_init");
  int kind = PTHREAD_MUTEX_DEFAULT;
  if (type == ERRORCHECK) kind = PTHREAD_MUTEX_ERRORCHECK;
  if (type == RECURSIVE) kind = PTHREAD_MUTEX_RECURSIVE;
  // FAST leaves the attribute object as initialized, so kind counts only for the other two types.
  if (type != FAST && pthread_mutexattr_settype(&attr, kind) != 0) {
    pthread_mutexattr_destroy(&attr);
    fail("pthread_mutexattr_settype");
  }
  pthread_mutex_t* mutex = new pthread_mutex_t;
  // When a constructor throws, its destructor does not run, so the failure path has to release
  // both the attribute object and the allocated mutex itself.
  if (pthread_mutex_init(mutex, &attr) != 0) {
    pthread_mutexattr_destroy(&attr);
    delete mutex;
    fail("pthread_mutex_init");
  }
  pthread_mutexattr_destroy(&attr);
  opq_ = mutex;
}

Mutex::~Mutex() {
  pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(opq_);
  pthread_mutex_destroy(mutex);
  delete mutex;
}

void Mutex::lock() {
  if (pthread_mutex_lock(static_cast<pthread_mutex_t*>(opq_)) != 0) fail("pthread_mutex_lock");
}

bool Mutex::lock_try() {
  int ecode = pthread_mutex_trylock(static_cast<pthread_mutex_t*>(opq_));
  if (ecode == 0) return true;
  // EBUSY also comes back when the calling thread itself holds a mutex that is not recursive.
  if (ecode != EBUSY) fail("pthread_mutex_trylock");
  return false;
}

bool Mutex::lock_try(double sec) {
  // A free mutex is taken without reading the clock. Even with sec zero or negative a busy one
  // gets a second attempt, after the yield below.
  if (lock_try()) return true;
  double deadline = time() + sec;
  Thread::yield();
  Backoff backoff;
  while (true) {
    // The attempt comes before the look at the clock, so there is one more try after the last
    // pause even if the deadline passed during it. A false result may therefore come up to about
    // one 21 ms sleep late.
    if (lock_try()) return true;
    if (!(time() <= deadline)) return false;  // a NaN deadline counts as passed
    backoff.step();
  }
}

void Mutex::unlock() {
  if (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(opq_)) != 0) {
    fail("pthread_mutex_unlock");
  }
}

// ---- SlottedMutex -----------------------------------------------------------------------------

SlottedMutex::SlottedMutex(size_t slotnum) : opq_(nullptr), slotnum_(slotnum) {
  pthread_mutex_t* mutexes = new pthread_mutex_t[slotnum];
  for (size_t i = 0; i < slotnum; i++) {
    // Undoes only what was initialized: if slot 3 fails, slots 2, 1 and 0 are destroyed, and slot
    // 3 itself is left alone.
    if (pthread_mutex_init(mutexes + i, nullptr) != 0) {
      while (i > 0) pthread_mutex_destroy(mutexes + --i);
      delete[] mutexes;
      fail("pthread_mutex_init");
    }
  }
  opq_ = mutexes;
}

SlottedMutex::~SlottedMutex() {
  pthread_mutex_t* mutexes = static_cast<pthread_mutex_t*>(opq_);
  for (size_t i = 0; i < slotnum_; i++) pthread_mutex_destroy(mutexes + i);
  delete[] mutexes;
}

void SlottedMutex::lock(size_t idx) {
  if (pthread_mutex_lock(static_cast<pthread_mutex_t*>(opq_) + idx) != 0) {
    fail("pthread_mutex_lock");
  }
}

void SlottedMutex::unlock(size_t idx) {
  if (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(opq_) + idx) != 0) {
    fail("pthread_mutex_unlock");
  }
}

void SlottedMutex::lock_all() {
  // The fixed order keeps two threads in lock_all() from deadlocking, as each waits only for a
  // slot above those it holds. The caller must hold no slot yet, or it would wait for itself.
  for (size_t i = 0; i < slotnum_; i++) lock(i);
}

void SlottedMutex::unlock_all() {
  for (size_t i = 0; i < slotnum_; i++) unlock(i);
}

// ---- RWLock -----------------------------------------------------------------------------------

RWLock::RWLock() : opq_(nullptr) {
  pthread_rwlock_t* rwlock = new pthread_rwlock_t;
  if (pthread_rwlock_init(rwlock, nullptr) != 0) {
    delete rwlock;
    fail("pthread_rwlock_init");
  }
  opq_ = rwlock;
}

RWLock::~RWLock() {
  pthread_rwlock_t* rwlock = static_cast<pthread_rwlock_t*>(opq_);
  pthread_rwlock_destroy(rwlock);
  delete rwlock;
}

void RWLock::lock_writer() {
  if (pthread_rwlock_wrlock(static_cast<pthread_rwlock_t*>(opq_)) != 0) {
    fail("pthread_rwlock_lock");
  }
}

void RWLock::lock_reader() {
  if (pthread_rwlock_rdlock(static_cast<pthread_rwlock_t*>(opq_)) != 0) {
    fail("pthread_rwlock_lock");
  }
}

bool RWLock::lock_writer_try() {
  int ecode = pthread_rwlock_trywrlock(static_cast<pthread_rwlock_t*>(opq_));
  if (ecode == 0) return true;
  if (ecode != EBUSY) fail("pthread_rwlock_trylock");
  return false;
}

bool RWLock::lock_reader_try() {
  int ecode = pthread_rwlock_tryrdlock(static_cast<pthread_rwlock_t*>(opq_));
  if (ecode == 0) return true;
  // Running out of reader counts is reported as EAGAIN, not EBUSY, so it throws instead of looking
  // like a busy lock.
  if (ecode != EBUSY) fail("pthread_rwlock_trylock");
  return false;
}

void RWLock::unlock() {
  if (pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(opq_)) != 0) {
    fail("pthread_rwlock_unlock");
  }
}

size_t thread_stripe() {
  static std::atomic<size_t> next(0);
  // The initializer runs once per thread, so later calls return the stored number. Relaxed order
  // is enough, since only the distinct numbers matter.
  thread_local size_t idx = next.fetch_add(1, std::memory_order_relaxed);
  return idx;
}

// ---- StripedRWLock ----------------------------------------------------------------------------

// Readers and the writer meet as in Dekker's protocol: a reader raises its counter and then reads
// wflag_, a writer raises wflag_ and then reads the counters, all sequentially consistent, so at
// least one of them sees the other and the reader steps back.
StripedRWLock::StripedRWLock() : wlock_(), wflag_(false), wheld_(false) {
  for (Stripe& st : stripes_) st.readers.store(0);
}

// The first 32 threads to ask get a stripe each; the 40th has number 39 and shares stripe 39 % 32
// = 7 with the 8th.
StripedRWLock::Stripe* StripedRWLock::stripe() { return stripes_ + thread_stripe() % STRIPENUM; }

void StripedRWLock::lock_reader() {
  Stripe* st = stripe();
  for (;;) {
    st->readers.fetch_add(1);
    if (!wflag_.load()) return;
    // The count must go down before the wait: the writer keeps wlock_ while it waits for the
    // counters to drain, so a reader waiting with its count raised would deadlock with it.
    st->readers.fetch_sub(1);
    wlock_.lock_reader();  // waits for the writer to release
    // The inner lock serves only as a place to wait. Another writer may have come by now, so the
    // loop starts again with the counter and the flag.
    wlock_.unlock();
  }
}

void StripedRWLock::lock_writer() {
  // Taken first, so that only one writer at a time touches wflag_ and wheld_.
  wlock_.lock_writer();
  wflag_.store(true);
  // Readers hold it briefly as a rule but a parallel scan holds it for its whole run: spin a
  // little, then yield 8192 times, then sleep 21 ms between looks, as the spin locks do.
  int64_t wcnt = 0;
  // One pass is enough: a reader that raises an already drained counter later finds wflag_ set and
  // steps back. wcnt runs on across the stripes, so a writer that has begun to yield or sleep does
  // not return to spinning at the next one.
  for (Stripe& st : stripes_) {
    for (; st.readers.load() != 0; wcnt++) {
      if (wcnt < 64) continue;
      if (wcnt < 64 + 8192) {
        Thread::yield();
      } else {
        Thread::chill();
      }
    }
  }
  // Set only after every counter has drained; a reader still leaving would otherwise take the
  // writer's branch in unlock().
  wheld_.store(true, std::memory_order_relaxed);
}

bool StripedRWLock::lock_writer_try() {
  if (!wlock_.lock_writer_try()) return false;
  wflag_.store(true);
  for (Stripe& st : stripes_) {
    if (st.readers.load() != 0) {
      // The flag goes down while wlock_ is still held. The other way round, the next writer could
      // raise it and then have it cleared by this thread.
      wflag_.store(false);
      wlock_.unlock();
      return false;
    }
  }
  wheld_.store(true, std::memory_order_relaxed);
  return true;
}

void StripedRWLock::unlock() {
  // While a reader holds the lock its counter is not zero, so wheld_ is false for it.
  if (wheld_.load(std::memory_order_relaxed)) {
    // Cleared before wflag_, so that a reader let in by the lowered flag sees false here when it
    // unlocks.
    wheld_.store(false, std::memory_order_relaxed);
    wflag_.store(false);
    wlock_.unlock();
    return;
  }
  // Finds the counter through the calling thread's number, so a reader's hold must be released by
  // the thread that took it.
  stripe()->readers.fetch_sub(1, std::memory_order_release);
}

// ---- SlottedRWLock ----------------------------------------------------------------------------

namespace {

// One slot of a SlottedRWLock on its own cache line, so that readers of neighbouring slots
// write no shared line.
struct alignas(64) PaddedRWLock {
  pthread_rwlock_t rwlock;
};

// Steps by the padded size, so opq_ must not be indexed as a plain pthread_rwlock_t array: where
// that type has 56 bytes, slot 2 starts at byte 128, not 112.
pthread_rwlock_t* slot_of(void* opq, size_t idx) {
  return &static_cast<PaddedRWLock*>(opq)[idx].rwlock;
}

}  // namespace

SlottedRWLock::SlottedRWLock(size_t slotnum) : opq_(nullptr), slotnum_(slotnum) {
  PaddedRWLock* rwlocks = new PaddedRWLock[slotnum];
  for (size_t i = 0; i < slotnum; i++) {
    if (pthread_rwlock_init(&rwlocks[i].rwlock, nullptr) != 0) {
      while (i > 0) pthread_rwlock_destroy(&rwlocks[--i].rwlock);
      delete[] rwlocks;
      fail("pthread_rwlock_init");
    }
  }
  opq_ = rwlocks;
}

SlottedRWLock::~SlottedRWLock() {
  for (size_t i = 0; i < slotnum_; i++) pthread_rwlock_destroy(slot_of(opq_, i));
  delete[] static_cast<PaddedRWLock*>(opq_);
}

void SlottedRWLock::lock_writer(size_t idx) {
  if (pthread_rwlock_wrlock(slot_of(opq_, idx)) != 0) fail("pthread_rwlock_wrlock");
}

void SlottedRWLock::lock_reader(size_t idx) {
  if (pthread_rwlock_rdlock(slot_of(opq_, idx)) != 0) fail("pthread_rwlock_rdlock");
}

void SlottedRWLock::unlock(size_t idx) {
  if (pthread_rwlock_unlock(slot_of(opq_, idx)) != 0) fail("pthread_rwlock_unlock");
}

void SlottedRWLock::lock_writer_all() {
  // Same index order as lock_reader_all(), so whole-array writers and readers cannot deadlock each
  // other.
  for (size_t i = 0; i < slotnum_; i++) lock_writer(i);
}

void SlottedRWLock::lock_reader_all() {
  for (size_t i = 0; i < slotnum_; i++) lock_reader(i);
}

void SlottedRWLock::unlock_all() {
  for (size_t i = 0; i < slotnum_; i++) unlock(i);
}

// ---- SpinLock ---------------------------------------------------------------------------------

void SpinLock::lock() {
  Backoff backoff;
  while (!lock_try()) backoff.step();
}

bool SpinLock::lock_try() {
  // No owner is recorded: a holder that calls lock() again finds 1 and waits forever.
  intptr_t expected = 0;
  return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void SpinLock::unlock() { word_.store(0, std::memory_order_release); }

// ---- SlottedSpinLock --------------------------------------------------------------------------

SlottedSpinLock::SlottedSpinLock(size_t slotnum)
    : flags_(new std::atomic<int32_t>[slotnum]), slotnum_(slotnum) {
  for (size_t i = 0; i < slotnum; i++) flags_[i].store(0);
}

SlottedSpinLock::~SlottedSpinLock() { delete[] flags_; }

void SlottedSpinLock::lock(size_t idx) { flag_lock(flags_ + idx); }

void SlottedSpinLock::unlock(size_t idx) { flags_[idx].store(0, std::memory_order_release); }

void SlottedSpinLock::lock_all() {
  for (size_t i = 0; i < slotnum_; i++) flag_lock(flags_ + i);
}

void SlottedSpinLock::unlock_all() {
  for (size_t i = 0; i < slotnum_; i++) flags_[i].store(0, std::memory_order_release);
}

// ---- SpinRWLock -------------------------------------------------------------------------------

void SpinRWLock::lock_writer() { spin_writer_lock(&spin_, &cnt_); }

void SpinRWLock::lock_reader() { spin_reader_lock(&spin_, &cnt_); }

bool SpinRWLock::lock_writer_try() { return spin_writer_try(&spin_, &cnt_); }

bool SpinRWLock::lock_reader_try() { return spin_reader_try(&spin_, &cnt_); }

void SpinRWLock::unlock() { spin_rw_unlock(&spin_, &cnt_); }

bool SpinRWLock::promote() {
  spin_lock(&spin_);
  // The caller's own hold is the 1. Two readers that both ask see 2 and are both refused; if each
  // retried without unlocking first, they would wait for each other forever.
  bool ok = cnt_ < 2;
  if (ok) cnt_ = SPINWRITER;
  spin_unlock(&spin_);
  return ok;
}

void SpinRWLock::demote() {
  spin_lock(&spin_);
  // Goes straight from SPINWRITER to 1, so the lock is never free in between and no other writer
  // can slip in.
  cnt_ = 1;
  spin_unlock(&spin_);
}

// ---- SlottedSpinRWLock ------------------------------------------------------------------------

SlottedSpinRWLock::SlottedSpinRWLock(size_t slotnum)
    : cnts_(new int32_t[slotnum]()), slotnum_(slotnum) {
  for (size_t i = 0; i < SPINSLOTNUM; i++) spins_[i].store(0);
}

SlottedSpinRWLock::~SlottedSpinRWLock() { delete[] cnts_; }

void SlottedSpinRWLock::lock_writer(size_t idx) {
  // Slots 44 and 300 share flag 44, as 300 % 256 = 44, but not a lock: the flag is held only while
  // a counter is looked at or changed, so holding one slot does not block the other.
  spin_writer_lock(spins_ + idx % SPINSLOTNUM, cnts_ + idx);
}

void SlottedSpinRWLock::lock_reader(size_t idx) {
  spin_reader_lock(spins_ + idx % SPINSLOTNUM, cnts_ + idx);
}

void SlottedSpinRWLock::unlock(size_t idx) {
  spin_rw_unlock(spins_ + idx % SPINSLOTNUM, cnts_ + idx);
}

void SlottedSpinRWLock::lock_writer_all() {
  for (size_t i = 0; i < slotnum_; i++) lock_writer(i);
}

void SlottedSpinRWLock::lock_reader_all() {
  for (size_t i = 0; i < slotnum_; i++) lock_reader(i);
}

void SlottedSpinRWLock::unlock_all() {
  for (size_t i = 0; i < slotnum_; i++) unlock(i);
}

// ---- CondVar ----------------------------------------------------------------------------------

CondVar::CondVar() : opq_(nullptr) {
  pthread_cond_t* cond = new pthread_cond_t;
  if (pthread_cond_init(cond, nullptr) != 0) {
    delete cond;
    fail("pthread_cond_init");
  }
  opq_ = cond;
}

CondVar::~CondVar() {
  pthread_cond_t* cond = static_cast<pthread_cond_t*>(opq_);
  pthread_cond_destroy(cond);
  delete cond;
}

// The mutex is released during the wait and held again on return. A wake-up may come without any
// signal, so the caller has to test its condition in a loop.
void CondVar::wait(Mutex* mutex) {
  if (pthread_cond_wait(static_cast<pthread_cond_t*>(opq_),
                        static_cast<pthread_mutex_t*>(mutex->opq_)) != 0) {
    fail("pthread_cond_wait");
  }
}

bool CondVar::wait(Mutex* mutex, double sec) {
  if (!(sec > 0)) return false;  // also a NaN
  if (sec > SLEEPMAX) sec = SLEEPMAX;
  // The absolute deadline on the wall clock, which the default condition variable waits by.
  struct timespec ts;
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) == 0) {
    double whole = std::floor(sec);
    ts.tv_sec = tv.tv_sec + (time_t)whole;
    // Both parts are below one second, so a single carry is enough. At 0.7 s past the second, a
    // wait of 1.5 s gives 700,000,000 + 499,999,500 = 1,199,999,500 ns, which becomes 199,999,500
    // ns and one second more.
    ts.tv_nsec = (long)(tv.tv_usec * 1000 + (long)((sec - whole) * 999999000.0));
    if (ts.tv_nsec >= 1000000000) {
      ts.tv_nsec -= 1000000000;
      ts.tv_sec++;
    }
  } else {
    // Without a time of day from gettimeofday, the wait lasts about one second at most, whatever
    // sec is.
    ts.tv_sec = ::time(nullptr) + 1;
    ts.tv_nsec = 0;
  }
  int ecode = pthread_cond_timedwait(static_cast<pthread_cond_t*>(opq_),
                                     static_cast<pthread_mutex_t*>(mutex->opq_), &ts);
  if (ecode == 0) return true;
  // The mutex is held again after a timeout too, so the caller unlocks it in either case.
  if (ecode == ETIMEDOUT || ecode == EINTR) return false;
  fail("pthread_cond_timedwait");
}

// A signal is not stored: with no thread waiting it has no effect, so the condition itself must be
// kept in data guarded by the mutex.
void CondVar::signal() {
  if (pthread_cond_signal(static_cast<pthread_cond_t*>(opq_)) != 0) fail("pthread_cond_signal");
}

void CondVar::broadcast() {
  if (pthread_cond_broadcast(static_cast<pthread_cond_t*>(opq_)) != 0) {
    fail("pthread_cond_broadcast");
  }
}

// ---- TSDKey -----------------------------------------------------------------------------------

TSDKey::TSDKey() : TSDKey(nullptr) {}

TSDKey::TSDKey(void (*dstr)(void*)) : opq_(nullptr) {
  pthread_key_t* key = new pthread_key_t;
  // The platform limits the number of keys per process, so this can fail while memory is
  // plentiful.
  if (pthread_key_create(key, dstr) != 0) {
    delete key;
    fail("pthread_key_create");
  }
  opq_ = key;
}

TSDKey::~TSDKey() {
  pthread_key_t* key = static_cast<pthread_key_t*>(opq_);
  pthread_key_delete(*key);
  delete key;
}

void* TSDKey::get() const { return pthread_getspecific(*static_cast<pthread_key_t*>(opq_)); }

void TSDKey::set(void* ptr) {
  // Replaces the thread's earlier pointer without calling the destructor function on it; releasing
  // that one is up to the caller.
  if (pthread_setspecific(*static_cast<pthread_key_t*>(opq_), ptr) != 0) {
    fail("pthread_setspecific");
  }
}

}  // namespace zembra
