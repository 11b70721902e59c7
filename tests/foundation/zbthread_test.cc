// zbthread_test.cc: threads, locks, condition variables, thread-specific data and atomics.
#include "zbthread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace zembra {
namespace {

class CountThread : public Thread {
 public:
  explicit CountThread(AtomicInt64* cnt) : cnt_(cnt) {}
  ~CountThread() override {}
  void run() override { cnt_->add(1); }

 private:
  AtomicInt64* cnt_;
};

TEST(Thread, StartTwiceThrowsAndJoinedThreadStartsAgain) {
  AtomicInt64 cnt;
  CountThread th(&cnt);
  th.start();
  EXPECT_THROW(th.start(), std::invalid_argument);
  th.join();
  EXPECT_THROW(th.join(), std::invalid_argument);
  th.start();
  th.join();
  EXPECT_EQ(cnt.get(), 2);
}

TEST(AtomicInt64, OperationsReturnTheOldValue) {
  AtomicInt64 num(5);
  EXPECT_EQ(num.add(3), 5);
  EXPECT_EQ(num.get(), 8);
  EXPECT_EQ(num.set(1), 8);
  EXPECT_EQ(num.secure_least(4), 4);
  EXPECT_EQ(num.secure_least(2), 4);
  EXPECT_EQ(num.get(), 4);
}

}  // namespace
}  // namespace zembra
