// zbthread_test.cc: threads, locks, condition variables, thread-specific data and atomics.
#include "zbthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembra {
namespace {

// A thread that runs a function. Joined by its user: its run() uses the member function object.
class FuncThread : public Thread {
 public:
  explicit FuncThread(std::function<void()> func) : func_(std::move(func)) {}
  void run() override { func_(); }

 private:
  std::function<void()> func_;
};

// Runs func(i) on threads i = 0 .. n-1 at once and joins them all.
void run_threads(int n, const std::function<void(int)>& func) {
  std::vector<std::unique_ptr<FuncThread>> ths;
  for (int i = 0; i < n; i++) ths.emplace_back(new FuncThread([&func, i] { func(i); }));
  for (auto& th : ths) th->start();
  for (auto& th : ths) th->join();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits until flag is set, at most about ten seconds; false when it never was.
bool await(const AtomicInt64& flag) {
  for (int i = 0; i < 10000 && flag.get() == 0; i++) Thread::sleep(0.001);
  return flag.get() != 0;
}

// Expects func to throw E whose message is msg.
template <class E>
void expect_throw(const std::function<void()>& func, const char* msg) {
  try {
    func();
    ADD_FAILURE() << "no exception, expected " << msg;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), msg);
  }
}

// ---- Thread -----------------------------------------------------------------------------------

// A thread whose body touches no member: once its body has begun, the object may go even while
// the thread goes on (a detached one). Before that, the new thread still needs the object.
AtomicInt64 g_quick_starts, g_quick_runs, g_quick_hold;
class QuickThread : public Thread {
 public:
  void run() override {
    g_quick_starts.add(1);
    while (g_quick_hold.get() != 0) Thread::yield();
    g_quick_runs.add(1);
  }
};

TEST(Thread, ThreadsMisuseThrowsInvalidArgument) {
  const struct {
    const char* what;
    std::function<void(Thread*)> before;  // brings the thread into the state under test
    std::function<void(Thread*)> misuse;
    const char* msg;
  } cases[] = {
      {"join never started", [](Thread*) {}, [](Thread* th) { th->join(); }, "not alive"},
      {"detach never started", [](Thread*) {}, [](Thread* th) { th->detach(); }, "not alive"},
      {"join after join", [](Thread* th) { th->start(); th->join(); },
       [](Thread* th) { th->join(); }, "not alive"},
      {"detach after join", [](Thread* th) { th->start(); th->join(); },
       [](Thread* th) { th->detach(); }, "not alive"},
      {"join after detach", [](Thread* th) { th->start(); th->detach(); },
       [](Thread* th) { th->join(); }, "not alive"},
      {"detach after detach", [](Thread* th) { th->start(); th->detach(); },
       [](Thread* th) { th->detach(); }, "not alive"},
  };
  int64_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuickThread th;
    c.before(&th);
    expect_throw<std::invalid_argument>([&] { c.misuse(&th); }, c.msg);
    if (std::string(c.what) != "join never started" && std::string(c.what) != "detach never started") {
      starts++;
    }
    while (g_quick_runs.get() < starts) Thread::yield();  // the detached ones end too
  }
}

TEST(Thread, ThreadsStartTwiceThrowsAndAJoinedThreadStartsAgain) {
  AtomicInt64 gate, runs;
  FuncThread th([&] {
    while (gate.get() == 0) Thread::yield();
    runs.add(1);
  });
  th.start();
  expect_throw<std::invalid_argument>([&] { th.start(); }, "already started");
  gate.set(1);
  th.join();
  th.start();
  th.join();
  EXPECT_EQ(runs.get(), 2);
}

TEST(Thread, ThreadsDestroyingAnAliveThreadJoinsIt) {
  AtomicInt64 started, release, finished;
  // The body reads only what it copied before announcing its start, so the object may go.
  class Waiter : public Thread {
   public:
    Waiter(AtomicInt64* started, AtomicInt64* release, AtomicInt64* finished)
        : started_(started), release_(release), finished_(finished) {}
    void run() override {
      AtomicInt64* release = release_;
      AtomicInt64* finished = finished_;
      started_->set(1);
      while (release->get() == 0) Thread::yield();
      Thread::sleep(0.02);
      finished->set(1);
    }

   private:
    AtomicInt64* started_;
    AtomicInt64* release_;
    AtomicInt64* finished_;
  };
  Waiter* th = new Waiter(&started, &release, &finished);
  th->start();
  ASSERT_TRUE(await(started));
  release.set(1);
  delete th;
  EXPECT_EQ(finished.get(), 1);
}

TEST(Thread, ThreadsDetachedThreadRunsToTheEnd) {
  int64_t before = g_quick_runs.get(), started = g_quick_starts.get();
  {
    g_quick_hold.set(1);
    QuickThread th;
    th.start();
    th.detach();
    while (g_quick_starts.get() == started) Thread::yield();
    // Destroying a detached thread does not wait for it.
  }
  EXPECT_EQ(g_quick_runs.get(), before);
  g_quick_hold.set(0);
  while (g_quick_runs.get() == before) Thread::yield();
  EXPECT_EQ(g_quick_runs.get(), before + 1);
}

TEST(Thread, ThreadsExitEndsTheBodyAndTheThreadIsJoined) {
  AtomicInt64 before, after;
  FuncThread th([&] {
    before.set(1);
    Thread::exit();
    after.set(1);
  });
  th.start();
  th.join();
  EXPECT_EQ(before.get(), 1);
  EXPECT_EQ(after.get(), 0);
}

TEST(Thread, ThreadsJoinFromItsOwnThreadThrowsPthreadJoin) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support a thread joining itself";
#endif
  AtomicInt64 thrown;
  Thread* self = nullptr;
  FuncThread th([&] {
    try {
      self->join();
    } catch (const std::runtime_error& e) {
      pthread_detach(pthread_self());  // nobody can join it now
      thrown.set(std::string(e.what()) == "pthread_join" ? 1 : 2);
      return;
    }
    pthread_detach(pthread_self());
    thrown.set(3);
  });
  self = &th;
  th.start();
  ASSERT_TRUE(await(thrown));
  EXPECT_EQ(thrown.get(), 1);
  // The flag was cleared before the failed call.
  expect_throw<std::invalid_argument>([&] { th.join(); }, "not alive");
}

TEST(Thread, ThreadsHashIsStablePerThreadAndDistinctAcrossLiveThreads) {
  const int n = 8;
  AtomicInt64 hashes[n], ready;
  run_threads(n, [&](int i) {
    int64_t h = Thread::hash();
    EXPECT_EQ(Thread::hash(), h);
    hashes[i].set(h);
    ready.add(1);
    while (ready.get() < n) Thread::yield();  // all alive at once: handles are distinct
  });
  std::set<int64_t> seen;
  for (auto& h : hashes) {
    EXPECT_GE(h.get(), 0);
    seen.insert(h.get());
  }
  EXPECT_EQ(seen.size(), (size_t)n);
  EXPECT_GE(Thread::hash(), 0);
}

TEST(Thread, SleepOfNothingReturnsAtOnceAndAShortSleepLastsItsTime) {
  for (double sec : {0.0, -1.0, -1e300, std::nan("")}) {
    SCOPED_TRACE(sec);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Thread::sleep(sec));
    EXPECT_LT(seconds_since(start), 1.0);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Thread::sleep(0.05));
  EXPECT_GE(seconds_since(start), 0.05 * 0.999999);
  start = std::chrono::steady_clock::now();
  Thread::chill();
  EXPECT_GE(seconds_since(start), 0.021);
}

std::atomic<int> g_signals(0);
void count_signal(int) { g_signals.fetch_add(1); }

TEST(Thread, ThreadsSleepInterruptedBySignalsSleepsItsWholeTime) {
  struct sigaction act = {}, old = {};
  act.sa_handler = count_signal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no restart: nanosleep fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
  g_signals = 0;
  AtomicInt64 sleeping, done, ok;
  std::atomic<double> elapsed(0);
  pthread_t target;
  FuncThread th([&] {
    target = pthread_self();
    sleeping.set(1);
    auto start = std::chrono::steady_clock::now();
    ok.set(Thread::sleep(0.3) ? 1 : 0);
    elapsed = seconds_since(start);
    done.set(1);
  });
  th.start();
  ASSERT_TRUE(await(sleeping));
  for (int i = 0; i < 10 && done.get() == 0; i++) {
    pthread_kill(target, SIGUSR1);
    Thread::sleep(0.01);
  }
  th.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(ok.get(), 1);
  EXPECT_GE(elapsed.load(), 0.3 * 0.999999);
}

// ---- Locks held by many threads ---------------------------------------------------------------

// One lock kind under test: lock and unlock for the shared critical section.
struct LockKind {
  const char* name;
  std::function<void()> lock;
  std::function<void()> unlock;
};

// Every lock kind, each guarding the same critical section; slotted kinds use one shared slot,
// or take every slot.
struct AllLocks {
  Mutex fast, errorcheck{Mutex::ERRORCHECK}, recursive{Mutex::RECURSIVE};
  SlottedMutex smutex{8};
  RWLock rwlock;
  SlottedRWLock srwlock{8};
  SpinLock spin;
  SlottedSpinLock sspin{8};
  SpinRWLock spinrw;
  SlottedSpinRWLock sspinrw{300};  // beyond 256 counters, so flags are shared
  std::vector<LockKind> kinds() {
    return {
        {"Mutex", [&] { fast.lock(); }, [&] { fast.unlock(); }},
        {"Mutex error-checking", [&] { errorcheck.lock(); }, [&] { errorcheck.unlock(); }},
        {"Mutex recursive twice",
         [&] { recursive.lock(); recursive.lock(); },
         [&] { recursive.unlock(); recursive.unlock(); }},
        {"Mutex lock_try", [&] { while (!fast.lock_try()) Thread::yield(); },
         [&] { fast.unlock(); }},
        {"Mutex timed lock_try", [&] { while (!fast.lock_try(0.001)) {} },
         [&] { fast.unlock(); }},
        {"SlottedMutex slot", [&] { smutex.lock(5); }, [&] { smutex.unlock(5); }},
        {"SlottedMutex all", [&] { smutex.lock_all(); }, [&] { smutex.unlock_all(); }},
        {"RWLock writer", [&] { rwlock.lock_writer(); }, [&] { rwlock.unlock(); }},
        {"RWLock writer try", [&] { while (!rwlock.lock_writer_try()) Thread::yield(); },
         [&] { rwlock.unlock(); }},
        {"SlottedRWLock slot writer", [&] { srwlock.lock_writer(3); },
         [&] { srwlock.unlock(3); }},
        {"SlottedRWLock all writer", [&] { srwlock.lock_writer_all(); },
         [&] { srwlock.unlock_all(); }},
        {"SpinLock", [&] { spin.lock(); }, [&] { spin.unlock(); }},
        {"SpinLock try", [&] { while (!spin.lock_try()) Thread::yield(); },
         [&] { spin.unlock(); }},
        {"SlottedSpinLock slot", [&] { sspin.lock(7); }, [&] { sspin.unlock(7); }},
        {"SlottedSpinLock all", [&] { sspin.lock_all(); }, [&] { sspin.unlock_all(); }},
        {"SpinRWLock writer", [&] { spinrw.lock_writer(); }, [&] { spinrw.unlock(); }},
        {"SpinRWLock writer try", [&] { while (!spinrw.lock_writer_try()) Thread::yield(); },
         [&] { spinrw.unlock(); }},
        {"SlottedSpinRWLock slot writer", [&] { sspinrw.lock_writer(290); },
         [&] { sspinrw.unlock(290); }},
        {"SlottedSpinRWLock all writer", [&] { sspinrw.lock_writer_all(); },
         [&] { sspinrw.unlock_all(); }},
    };
  }
};

TEST(Locks, ThreadsCounterUnderEachLockKindEndsExact) {
  const int threads = 8;
  AllLocks locks;
  for (const LockKind& kind : locks.kinds()) {
    SCOPED_TRACE(kind.name);
    // The forms that take every slot do more work per round.
    const int rounds = std::string(kind.name).find(" all") != std::string::npos ? 200 : 2000;
    int64_t counter = 0;  // plain: only the lock orders the increments
    run_threads(threads, [&](int) {
      for (int r = 0; r < rounds; r++) {
        kind.lock();
        int64_t seen = counter;
        if (r % 64 == 0) Thread::yield();  // widen the window for a lost update
        counter = seen + 1;
        kind.unlock();
      }
    });
    EXPECT_EQ(counter, (int64_t)threads * rounds);
  }
}

TEST(Locks, ThreadsScopedGuardsReleaseAtTheEndOfTheirScope) {
  const int threads = 12, rounds = 2000;
  RWLock rwlock;
  SlottedRWLock srwlock(16);
  SlottedSpinRWLock sspinrw(16);
  SlottedMutex smutex(16);
  SlottedSpinLock sspin(16);
  int64_t counter = 0, total = 0;
  run_threads(threads, [&](int t) {
    for (int r = 0; r < rounds; r++) {
      // Writers bump the counter; readers only read it, and all of them share.
      bool writer = (r + t) % 3 == 0;
      {
        ScopedRWLock guard(&rwlock, writer);
        if (writer) {
          counter++;
        } else {
          EXPECT_LE(counter, (int64_t)threads * rounds);
        }
      }
      ScopedSlot s1(&srwlock, 9, true);
      ScopedSlot<SlottedSpinRWLock> s2(&sspinrw, 9, true);
      ScopedSlot<SlottedMutex> s3(&smutex, 9);
      ScopedSlot<SlottedSpinLock> s4(&sspin, 9);
      total++;
    }
  });
  int64_t writes = 0;
  for (int t = 0; t < threads; t++) {
    for (int r = 0; r < rounds; r++) writes += (r + t) % 3 == 0;
  }
  EXPECT_EQ(counter, writes);
  EXPECT_EQ(total, (int64_t)threads * rounds);
  // Every guard let go: each lock is free again.
  EXPECT_TRUE(rwlock.lock_writer_try());
  rwlock.unlock();
}

// A reader-writer kind: blocking reader and writer of one shared lock (or slot).
struct RWKind {
  const char* name;
  std::function<void(bool)> lock;  // true: writer
  std::function<void()> unlock;
};

TEST(Locks, ThreadsWritersNeverMeetReadersOrWriters) {
  const int threads = 12;
  RWLock rwlock;
  SlottedRWLock srwlock(4);
  SpinRWLock spinrw;
  SlottedSpinRWLock sspinrw(260);  // beyond 256 counters, so flags are shared
  StripedRWLock striped;           // 12 threads over its 32 stripes
  const RWKind kinds[] = {
      {"StripedRWLock", [&](bool w) { w ? striped.lock_writer() : striped.lock_reader(); },
       [&] { striped.unlock(); }},
      {"RWLock", [&](bool w) { w ? rwlock.lock_writer() : rwlock.lock_reader(); },
       [&] { rwlock.unlock(); }},
      {"RWLock try",
       [&](bool w) {
         while (!(w ? rwlock.lock_writer_try() : rwlock.lock_reader_try())) Thread::yield();
       },
       [&] { rwlock.unlock(); }},
      {"SlottedRWLock", [&](bool w) { w ? srwlock.lock_writer(2) : srwlock.lock_reader(2); },
       [&] { srwlock.unlock(2); }},
      {"SlottedRWLock all",
       [&](bool w) { w ? srwlock.lock_writer_all() : srwlock.lock_reader_all(); },
       [&] { srwlock.unlock_all(); }},
      {"SpinRWLock", [&](bool w) { w ? spinrw.lock_writer() : spinrw.lock_reader(); },
       [&] { spinrw.unlock(); }},
      {"SpinRWLock try",
       [&](bool w) {
         while (!(w ? spinrw.lock_writer_try() : spinrw.lock_reader_try())) Thread::yield();
       },
       [&] { spinrw.unlock(); }},
      {"SlottedSpinRWLock",
       [&](bool w) { w ? sspinrw.lock_writer(259) : sspinrw.lock_reader(259); },
       [&] { sspinrw.unlock(259); }},
      {"SlottedSpinRWLock all",
       [&](bool w) { w ? sspinrw.lock_writer_all() : sspinrw.lock_reader_all(); },
       [&] { sspinrw.unlock_all(); }},
  };
  for (const RWKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const int rounds = std::string(kind.name).find(" all") != std::string::npos ? 120 : 1200;
    AtomicInt64 readers, writers, clashes;
    int64_t value = 0;  // plain: written by writers only, read by readers
    run_threads(threads, [&](int t) {
      for (int r = 0; r < rounds; r++) {
        bool writer = (r + t) % 4 == 0;
        kind.lock(writer);
        if (writer) {
          if (writers.add(1) != 0 || readers.get() != 0) clashes.add(1);
          value++;
          if (r % 16 == 0) Thread::yield();
          if (readers.get() != 0) clashes.add(1);
          writers.add(-1);
        } else {
          readers.add(1);
          int64_t seen = value;
          if (r % 16 == 0) Thread::yield();
          if (writers.get() != 0 || value != seen) clashes.add(1);
          readers.add(-1);
        }
        kind.unlock();
      }
    });
    EXPECT_EQ(clashes.get(), 0);
    EXPECT_EQ(value, (int64_t)threads * rounds / 4);
  }
}

TEST(Locks, ThreadsReadersShareAndKeepWritersOut) {
  RWLock rwlock;
  SlottedRWLock srwlock(4);
  SpinRWLock spinrw;
  SlottedSpinRWLock sspinrw(4);
  StripedRWLock striped;
  const RWKind kinds[] = {
      {"RWLock", [&](bool w) { w ? rwlock.lock_writer() : rwlock.lock_reader(); },
       [&] { rwlock.unlock(); }},
      {"StripedRWLock", [&](bool w) { w ? striped.lock_writer() : striped.lock_reader(); },
       [&] { striped.unlock(); }},
      {"SlottedRWLock", [&](bool w) { w ? srwlock.lock_writer(1) : srwlock.lock_reader(1); },
       [&] { srwlock.unlock(1); }},
      {"SpinRWLock", [&](bool w) { w ? spinrw.lock_writer() : spinrw.lock_reader(); },
       [&] { spinrw.unlock(); }},
      {"SlottedSpinRWLock",
       [&](bool w) { w ? sspinrw.lock_writer(1) : sspinrw.lock_reader(1); },
       [&] { sspinrw.unlock(1); }},
  };
  for (const RWKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The main thread holds the lock as reader while a second reader gets in and out, and a
    // writer waits until the main thread lets go.
    kind.lock(false);
    AtomicInt64 reader_in, writer_in;
    FuncThread reader([&] {
      kind.lock(false);
      reader_in.set(1);
      kind.unlock();
    });
    FuncThread writer([&] {
      kind.lock(true);
      writer_in.set(1);
      kind.unlock();
    });
    reader.start();
    EXPECT_TRUE(await(reader_in));
    writer.start();
    Thread::sleep(0.05);
    EXPECT_EQ(writer_in.get(), 0);
    kind.unlock();
    EXPECT_TRUE(await(writer_in));
    reader.join();
    writer.join();
  }
}

TEST(RWLock, ThreadsTryFormsReportBusyLocks) {
  RWLock rwlock;
  AtomicInt64 step, reader_ok, writer_ok;
  // Held as reader by the main thread: another reader gets in, a writer does not.
  rwlock.lock_reader();
  FuncThread th1([&] {
    if (rwlock.lock_reader_try()) {
      reader_ok.set(1);
      rwlock.unlock();
    }
    writer_ok.set(rwlock.lock_writer_try() ? 1 : 0);
    step.set(1);
  });
  th1.start();
  th1.join();
  rwlock.unlock();
  EXPECT_EQ(reader_ok.get(), 1);
  EXPECT_EQ(writer_ok.get(), 0);
  // Held as writer: neither gets in.
  rwlock.lock_writer();
  FuncThread th2([&] {
    reader_ok.set(rwlock.lock_reader_try() ? 1 : 0);
    writer_ok.set(rwlock.lock_writer_try() ? 1 : 0);
  });
  th2.start();
  th2.join();
  rwlock.unlock();
  EXPECT_EQ(reader_ok.get(), 0);
  EXPECT_EQ(writer_ok.get(), 0);
}

TEST(Locks, ThreadsAllFormsHoldEverySlot) {
  // Writers of single slots count each increment first, then do it, inside their slot; a
  // thread holding every slot must find the counts agree, as no increment can be half done.
  const int threads = 8, rounds = 3000;
  const size_t slots = 16;
  SlottedMutex smutex(slots);
  SlottedRWLock srwlock(slots);
  SlottedSpinLock sspin(slots);
  SlottedSpinRWLock sspinrw(slots);
  struct SlotKind {
    const char* name;
    std::function<void(size_t)> lock;
    std::function<void(size_t)> unlock;
    std::function<void()> lock_all;
    std::function<void()> unlock_all;
  } kinds[] = {
      {"SlottedMutex", [&](size_t i) { smutex.lock(i); }, [&](size_t i) { smutex.unlock(i); },
       [&] { smutex.lock_all(); }, [&] { smutex.unlock_all(); }},
      {"SlottedRWLock writer", [&](size_t i) { srwlock.lock_writer(i); },
       [&](size_t i) { srwlock.unlock(i); }, [&] { srwlock.lock_writer_all(); },
       [&] { srwlock.unlock_all(); }},
      {"SlottedRWLock reader", [&](size_t i) { srwlock.lock_writer(i); },
       [&](size_t i) { srwlock.unlock(i); }, [&] { srwlock.lock_reader_all(); },
       [&] { srwlock.unlock_all(); }},
      {"SlottedSpinLock", [&](size_t i) { sspin.lock(i); }, [&](size_t i) { sspin.unlock(i); },
       [&] { sspin.lock_all(); }, [&] { sspin.unlock_all(); }},
      {"SlottedSpinRWLock writer", [&](size_t i) { sspinrw.lock_writer(i); },
       [&](size_t i) { sspinrw.unlock(i); }, [&] { sspinrw.lock_writer_all(); },
       [&] { sspinrw.unlock_all(); }},
      {"SlottedSpinRWLock reader", [&](size_t i) { sspinrw.lock_writer(i); },
       [&](size_t i) { sspinrw.unlock(i); }, [&] { sspinrw.lock_reader_all(); },
       [&] { sspinrw.unlock_all(); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<int64_t> cnts(slots, 0);
    AtomicInt64 done, mismatches;
    run_threads(threads, [&](int t) {
      for (int r = 0; r < rounds; r++) {
        if (t == 0 && r % 50 == 0) {
          kind.lock_all();
          int64_t sum = 0;
          for (int64_t c : cnts) sum += c;
          if (sum != done.get()) mismatches.add(1);
          kind.unlock_all();
        } else {
          size_t idx = (size_t)(r * 7 + t) % slots;
          kind.lock(idx);
          done.add(1);  // counted first: a slot left out by the _all form shows half done
          int64_t seen = cnts[idx];
          if (r % 4 == 0) Thread::yield();
          cnts[idx] = seen + 1;
          kind.unlock(idx);
        }
      }
    });
    EXPECT_EQ(mismatches.get(), 0);
    int64_t sum = 0;
    for (int64_t c : cnts) sum += c;
    EXPECT_EQ(sum, done.get());
  }
}

TEST(Locks, ThreadsManyLocksAllSlotsOfALargeLockExcludeSlotWriters) {
  // The record locks of an engine: a thousand slots, scans holding all of them as readers.
  const int threads = 8, rounds = 300;
  const size_t slots = 1024;
  SlottedRWLock srwlock(slots);
  std::vector<int64_t> cnts(slots, 0);
  AtomicInt64 done, mismatches;
  run_threads(threads, [&](int t) {
    for (int r = 0; r < rounds; r++) {
      if (t < 2 && r % 30 == 0) {
        srwlock.lock_reader_all();
        int64_t sum = 0;
        for (int64_t c : cnts) sum += c;
        if (sum != done.get()) mismatches.add(1);
        srwlock.unlock_all();
      } else {
        size_t idx = (size_t)(r * 131 + t * 17) % slots;
        ScopedSlot<SlottedRWLock> slot(&srwlock, idx, true);
        cnts[idx]++;
        done.add(1);
      }
    }
  });
  EXPECT_EQ(mismatches.get(), 0);
}

// ---- Lock failures and single-thread semantics ------------------------------------------------

TEST(Mutex, KindsDifferOnRelockByTheOwner) {
  Mutex fast;
  fast.lock();
  EXPECT_FALSE(fast.lock_try());  // busy, even for its owner
  fast.unlock();
  EXPECT_TRUE(fast.lock_try());
  fast.unlock();

  Mutex check(Mutex::ERRORCHECK);
  check.lock();
  expect_throw<std::runtime_error>([&] { check.lock(); }, "pthread_mutex_lock");
  check.unlock();
  expect_throw<std::runtime_error>([&] { check.unlock(); }, "pthread_mutex_unlock");

  Mutex rec(Mutex::RECURSIVE);
  rec.lock();
  rec.lock();
  EXPECT_TRUE(rec.lock_try());
  EXPECT_TRUE(rec.lock_try(1.0));
  for (int i = 0; i < 4; i++) rec.unlock();
  expect_throw<std::runtime_error>([&] { rec.unlock(); }, "pthread_mutex_unlock");
}

TEST(Mutex, TimedLockTryOnABusyMutexGivesUpAfterItsTime) {
  Mutex mutex;
  mutex.lock();
  for (double sec : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(sec);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mutex.lock_try(sec));
    EXPECT_LT(seconds_since(start), 1.0);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mutex.lock_try(0.05));
  EXPECT_GE(seconds_since(start), 0.045);  // the deadline is on the wall clock
  mutex.unlock();
  EXPECT_TRUE(mutex.lock_try(0.05));
  mutex.unlock();
}

TEST(Mutex, ThreadsTimedLockTryGetsAMutexReleasedDuringTheWait) {
  Mutex mutex;
  AtomicInt64 held;
  FuncThread th([&] {
    mutex.lock();
    held.set(1);
    Thread::sleep(0.05);
    mutex.unlock();
  });
  th.start();
  ASSERT_TRUE(await(held));
  EXPECT_TRUE(mutex.lock_try(30.0));
  mutex.unlock();
  th.join();
}

TEST(RWLock, RelockByTheWriterThrows) {
  RWLock rwlock;
  rwlock.lock_writer();
  expect_throw<std::runtime_error>([&] { rwlock.lock_writer(); }, "pthread_rwlock_lock");
  expect_throw<std::runtime_error>([&] { rwlock.lock_reader(); }, "pthread_rwlock_lock");
  rwlock.unlock();
  rwlock.lock_reader();
  rwlock.lock_reader();  // readers may hold it more than once
  rwlock.unlock();
  rwlock.unlock();
  EXPECT_TRUE(rwlock.lock_writer_try());
  rwlock.unlock();
}

TEST(SlottedRWLock, FailedAllFormThrowsWithEarlierSlotsHeld) {
  SlottedRWLock srwlock(4);
  srwlock.lock_writer(2);
  expect_throw<std::runtime_error>([&] { srwlock.lock_writer_all(); }, "pthread_rwlock_wrlock");
  // Slots 0 and 1 are held by this thread as writer now; slot 3 was never reached.
  expect_throw<std::runtime_error>([&] { srwlock.lock_reader(0); }, "pthread_rwlock_rdlock");
  expect_throw<std::runtime_error>([&] { srwlock.lock_reader(1); }, "pthread_rwlock_rdlock");
  srwlock.lock_reader(3);
  srwlock.unlock_all();
  srwlock.lock_writer_all();
  srwlock.unlock_all();
}

TEST(SpinLock, TryFailsWhileHeld) {
  SpinLock spin;
  EXPECT_TRUE(spin.lock_try());
  EXPECT_FALSE(spin.lock_try());
  spin.unlock();
  {
    std::lock_guard<SpinLock> guard(spin);
    EXPECT_FALSE(spin.lock_try());
  }
  EXPECT_TRUE(spin.lock_try());
  spin.unlock();
}

TEST(SpinRWLock, PromoteOnlyTheSoleReaderAndDemoteToOneReader) {
  SpinRWLock lock;
  lock.lock_reader();
  lock.lock_reader();
  EXPECT_FALSE(lock.promote());  // two readers
  lock.unlock();
  EXPECT_TRUE(lock.promote());
  EXPECT_FALSE(lock.lock_reader_try());
  EXPECT_FALSE(lock.lock_writer_try());
  lock.demote();
  EXPECT_TRUE(lock.lock_reader_try());  // the demoted writer and this one read
  EXPECT_FALSE(lock.lock_writer_try());
  lock.unlock();
  EXPECT_FALSE(lock.lock_writer_try());
  lock.unlock();
  EXPECT_TRUE(lock.lock_writer_try());
  lock.unlock();
  EXPECT_TRUE(lock.lock_reader_try());
  lock.unlock();
}

TEST(SpinRWLock, ThreadsPromotedReaderKeepsOtherThreadsOut) {
  SpinRWLock lock;
  lock.lock_reader();
  ASSERT_TRUE(lock.promote());
  AtomicInt64 reader_ok(-1), writer_ok(-1);
  FuncThread th([&] {
    reader_ok.set(lock.lock_reader_try() ? 1 : 0);
    writer_ok.set(lock.lock_writer_try() ? 1 : 0);
  });
  th.start();
  th.join();
  EXPECT_EQ(reader_ok.get(), 0);
  EXPECT_EQ(writer_ok.get(), 0);
  lock.demote();
  FuncThread th2([&] {
    reader_ok.set(lock.lock_reader_try() ? 1 : 0);
    if (reader_ok.get()) lock.unlock();
  });
  th2.start();
  th2.join();
  EXPECT_EQ(reader_ok.get(), 1);
  lock.unlock();
}

TEST(SlottedSpinRWLock, CountersSharingASpinFlagStayIndependent) {
  // Counters 1, 257 and 513 share one internal spin flag but are separate locks.
  SlottedSpinRWLock lock(600);
  lock.lock_writer(1);
  lock.lock_writer(257);
  lock.lock_reader(513);
  lock.lock_reader(513);
  lock.unlock(1);
  lock.lock_reader(1);
  lock.unlock(1);
  lock.unlock(257);
  lock.unlock(513);
  lock.unlock(513);
  lock.lock_writer_all();
  lock.unlock_all();
  lock.lock_reader_all();
  lock.lock_reader_all();
  lock.unlock_all();
  lock.unlock_all();
  lock.lock_writer(513);
  lock.unlock(513);
}

// ---- CondVar ----------------------------------------------------------------------------------

TEST(CondVar, TimedWaitGivesFalseWhenTheTimeRunsOut) {
  CondVar cond;
  Mutex mutex;
  std::lock_guard<Mutex> guard(mutex);
  for (double sec : {0.0, -3.0, std::nan("")}) {
    SCOPED_TRACE(sec);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cond.wait(&mutex, sec));
    EXPECT_LT(seconds_since(start), 1.0);
  }
  // Fractions near a whole second carry into the seconds of the deadline.
  for (double sec : {0.05, 0.999}) {
    SCOPED_TRACE(sec);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cond.wait(&mutex, sec));
    EXPECT_GE(seconds_since(start), sec - 0.005);
  }
  // The mutex is held again after each wait: a second lock of it is busy.
  EXPECT_FALSE(mutex.lock_try());
}

TEST(CondVar, ThreadsSignalWakesAWaiterAndBroadcastWakesAll) {
  const int waiters = 8;
  CondVar cond;
  Mutex mutex;
  int64_t tokens = 0, woken = 0;
  bool open = false;
  AtomicInt64 waiting;
  std::vector<std::unique_ptr<FuncThread>> ths;
  for (int i = 0; i < waiters; i++) {
    ths.emplace_back(new FuncThread([&, i] {
      std::lock_guard<Mutex> guard(mutex);
      waiting.add(1);
      if (i % 2 == 0) {
        // Consumers of one token each, woken by signal.
        while (tokens == 0) cond.wait(&mutex);
        tokens--;
      } else {
        // Waiters for the gate, woken by broadcast; a huge time-out still waits and wakes.
        while (!open) cond.wait(&mutex, i == 1 ? 1e300 : 30.0);
      }
      woken++;
    }));
  }
  for (auto& th : ths) th->start();
  while (waiting.get() < waiters) Thread::yield();
  for (int i = 0; i < waiters / 2; i++) {
    std::lock_guard<Mutex> guard(mutex);
    tokens++;
    cond.signal();
  }
  {
    std::lock_guard<Mutex> guard(mutex);
    open = true;
    cond.broadcast();
  }
  for (auto& th : ths) th->join();
  EXPECT_EQ(woken, waiters);
  EXPECT_EQ(tokens, 0);
}

TEST(CondVar, ThreadsTimedWaitReturnsTrueWhenSignalled) {
  // Time-outs too long for a deadline on the clock still wait, and wake when signalled.
  for (double sec : {30.0, 1e300, 4.0 * INT32_MAX, HUGE_VAL}) {
    SCOPED_TRACE(sec);
    CondVar cond;
    Mutex mutex;
    bool waiting = false, ready = false, result = false;
    FuncThread th([&] {
      std::lock_guard<Mutex> guard(mutex);
      waiting = true;
      while (!ready) {
        result = cond.wait(&mutex, sec);
        if (!result) return;
      }
    });
    th.start();
    // Once the waiter has set its flag, it waits as soon as it lets go of the mutex.
    while (true) {
      std::lock_guard<Mutex> guard(mutex);
      if (waiting) {
        ready = true;
        cond.signal();
        break;
      }
    }
    th.join();
    EXPECT_TRUE(result);
  }
}

// ---- Thread-specific data ---------------------------------------------------------------------

std::atomic<int> g_released(0);
void release_value(void* ptr) {
  g_released.fetch_add(1);
  delete static_cast<int*>(ptr);
}

TEST(TSDKey, ThreadsEachThreadSeesItsOwnValueReleasedAtItsEnd) {
  const int threads = 8;
  g_released = 0;
  {
    TSDKey key(release_value);
    int mine = 0;
    key.set(&mine);
    AtomicInt64 errors;
    run_threads(threads, [&](int t) {
      if (key.get() != nullptr) errors.add(1);
      if (t % 2 == 0) {
        key.set(new int(t));
        Thread::yield();
        int* val = static_cast<int*>(key.get());
        if (!val || *val != t) errors.add(1);
      }
      // Odd threads leave their value null: nothing to release for them.
    });
    EXPECT_EQ(errors.get(), 0);
    EXPECT_EQ(g_released.load(), threads / 2);
    EXPECT_EQ(key.get(), &mine);
    key.set(nullptr);
  }
  TSDKey plain;
  EXPECT_EQ(plain.get(), nullptr);
}

// A value type that counts its live instances.
struct Counted {
  static std::atomic<int> live;
  int32_t code = 0;
  std::string message = "no error";
  Counted() { live++; }
  Counted(const Counted& other) : code(other.code), message(other.message) { live++; }
  ~Counted() { live--; }
};
std::atomic<int> Counted::live(0);

TEST(TSD, ConversionGivesTheDefaultWithoutCreatingAValue) {
  Counted::live = 0;
  {
    TSD<Counted> tsd;
    Counted copy = tsd;
    EXPECT_EQ(copy.code, 0);
    EXPECT_EQ(copy.message, "no error");
    EXPECT_EQ(Counted::live.load(), 1);  // only the copy
    tsd->code = 7;
    (*tsd).message = "no record";
    EXPECT_EQ(Counted::live.load(), 2);
    Counted again = tsd;
    EXPECT_EQ(again.code, 7);
    EXPECT_EQ(again.message, "no record");
  }
  // The destructor released the calling thread's value.
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(TSD, ThreadsKeepTheirOwnValuesReleasedAtThreadEnd) {
  const int threads = 16, rounds = 200;
  Counted::live = 0;
  {
    TSD<Counted> tsd;
    tsd->code = -1;
    AtomicInt64 errors;
    run_threads(threads, [&](int t) {
      Counted fresh = tsd;
      if (fresh.code != 0) errors.add(1);  // another thread's value never shows
      for (int r = 0; r < rounds; r++) {
        tsd->code = t * 1000 + r;
        tsd->message = std::to_string(t);
        Thread::yield();
        Counted now = tsd;
        if (now.code != t * 1000 + r || now.message != std::to_string(t)) errors.add(1);
      }
    });
    EXPECT_EQ(errors.get(), 0);
    EXPECT_EQ(tsd->code, -1);
    EXPECT_EQ(Counted::live.load(), 1);  // the threads' values went with their threads
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

// ---- AtomicInt64 ------------------------------------------------------------------------------

TEST(AtomicInt64, OperationsReturnTheOldValue) {
  AtomicInt64 num(5);
  EXPECT_EQ(num.add(3), 5);
  EXPECT_EQ(num.get(), 8);
  EXPECT_EQ(num.set(1), 8);
  EXPECT_EQ(num.secure_least(4), 4);
  EXPECT_EQ(num.secure_least(2), 4);
  EXPECT_EQ(num.get(), 4);
  EXPECT_FALSE(num.cas(3, 9));
  EXPECT_EQ(num.get(), 4);
  EXPECT_TRUE(num.cas(4, 9));
  EXPECT_EQ(num.get(), 9);
  EXPECT_EQ(num.add(-10), 9);
  EXPECT_EQ(num.secure_least(-5), -1);
  EXPECT_EQ(num.set(INT64_MIN), -1);
  EXPECT_EQ(num.secure_least(INT64_MAX), INT64_MAX);

  AtomicInt64 other(42), zero;
  EXPECT_EQ(zero.get(), 0);
  num = other;
  EXPECT_EQ(num.get(), 42);
  other.set(1);
  EXPECT_EQ(num.get(), 42);  // a copy of the value, not a link
  AtomicInt64& self = num;
  num = self;
  EXPECT_EQ(num.get(), 42);
}

TEST(AtomicInt64, ThreadsAddCasAndSetLoseNothing) {
  const int threads = 16, rounds = 5000;
  AtomicInt64 sum, cassed, least, slot(-1);
  std::vector<std::vector<int64_t>> olds(threads);
  run_threads(threads, [&](int t) {
    for (int r = 0; r < rounds; r++) {
      sum.add(2);
      int64_t cur = cassed.get();
      while (!cassed.cas(cur, cur + 1)) cur = cassed.get();
      int64_t want = (int64_t)t * rounds + r;
      if (least.secure_least(want) < want) ADD_FAILURE() << "secure_least fell short";
      olds[t].push_back(slot.set(want));
    }
  });
  EXPECT_EQ(sum.get(), 2LL * threads * rounds);
  EXPECT_EQ(cassed.get(), (int64_t)threads * rounds);
  EXPECT_EQ(least.get(), (int64_t)threads * rounds - 1);
  // Every stored value came back exactly once from a later set, except the one still there.
  std::multiset<int64_t> seen;
  for (auto& v : olds) seen.insert(v.begin(), v.end());
  seen.insert(slot.get());
  std::multiset<int64_t> expected{-1};
  for (int64_t i = 0; i < (int64_t)threads * rounds; i++) expected.insert(i);
  EXPECT_TRUE(seen == expected);
}

}  // namespace
}  // namespace zembra
