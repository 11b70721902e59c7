// zbtaskqueue_test.cc: the worker pool of TaskQueue: order, ids, draining, stopping.
#include "zbtaskqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zembra {
namespace {

// A task that notes how it ran.
class NoteTask : public TaskQueue::Task {
 public:
  explicit NoteTask(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~NoteTask() override {
    if (deleted_) deleted_->fetch_add(1);
  }
  std::atomic<int>* deleted_;
};

// What ran, in the order it ran: (task id, worker id, aborted).
struct Seen {
  uint64_t id;
  uint64_t thid;
  bool aborted;
};

// Records every task and marker it sees. A task whose id is gate_id_ waits in do_task until
// open_gate, so that a worker is held busy.
class NoteQueue : public TaskQueue {
 public:
  ~NoteQueue() override { open_gate(); }
  void do_task(Task* task) override {
    if (task->id() == gate_id_) {
      entered_.store(true);
      while (!gate_.load()) std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back({task->id(), task->thread_id(), task->aborted()});
    }
    done_.fetch_add(1);
    delete task;
  }
  void do_start(const Task* task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back({task->id(), task->thread_id(), task->aborted()});
  }
  void do_finish(const Task* task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finishes_.push_back({task->id(), task->thread_id(), task->aborted()});
  }
  void open_gate() { gate_.store(true); }
  void wait_entered() {
    while (!entered_.load()) std::this_thread::yield();
  }
  void wait_done(int n) {
    while (done_.load() < n) std::this_thread::yield();
  }

  uint64_t gate_id_ = 0;
  std::atomic<bool> gate_{false};
  std::atomic<bool> entered_{false};
  std::atomic<int> done_{0};
  std::mutex mutex_;
  std::vector<Seen> runs_, starts_, finishes_;
};

// Counts the worker threads that have ended: each worker makes one of these for itself in
// do_start, and the thread's exit runs its destructor before a join of that thread returns.
std::atomic<int> workers_ended{0};
struct EndNote {
  ~EndNote() { workers_ended.fetch_add(1); }
};

class EndNoteQueue : public NoteQueue {
 public:
  void do_start(const Task* task) override {
    thread_local EndNote note;
    (void)&note;
    NoteQueue::do_start(task);
  }
};

TEST(TaskQueue, FinishRightAfterStartStartsAndStopsEveryWorkerThreads) {
  NoteQueue queue;
  queue.start(4);
  queue.finish();
  std::set<uint64_t> started, finished;
  for (const Seen& r : queue.starts_) {
    EXPECT_EQ(r.id, 0u);
    EXPECT_FALSE(r.aborted);
    started.insert(r.thid);
  }
  for (const Seen& r : queue.finishes_) {
    EXPECT_EQ(r.id, 0u);
    EXPECT_TRUE(r.aborted);
    finished.insert(r.thid);
  }
  EXPECT_EQ(queue.starts_.size(), 4u);
  EXPECT_EQ(queue.finishes_.size(), 4u);
  EXPECT_EQ(started, (std::set<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(finished, started);
  EXPECT_TRUE(queue.runs_.empty());
}

TEST(TaskQueue, OneWorkerRunsTasksInOrderAddedThreads) {
  NoteQueue queue;
  queue.start(1);
  for (int i = 0; i < 200; i++) queue.add_task(new NoteTask);
  queue.finish();
  ASSERT_EQ(queue.runs_.size(), 200u);
  for (size_t i = 0; i < queue.runs_.size(); i++) {
    EXPECT_EQ(queue.runs_[i].id, i + 1);
    EXPECT_EQ(queue.runs_[i].thid, 0u);
  }
  // Started again after finish: the ids go on.
  queue.start(2);
  queue.add_task(new NoteTask);
  queue.finish();
  ASSERT_EQ(queue.runs_.size(), 201u);
  EXPECT_EQ(queue.runs_.back().id, 201u);
  EXPECT_EQ(queue.starts_.size(), 3u);
  EXPECT_EQ(queue.finishes_.size(), 3u);
}

TEST(TaskQueue, AddTaskReturnsTasksWaitingWhileWorkerBusyThreads) {
  NoteQueue queue;
  queue.gate_id_ = 1;
  queue.start(1);
  EXPECT_EQ(queue.add_task(new NoteTask), 1);
  queue.wait_entered();  // the only worker holds task 1: the queue is empty again
  EXPECT_EQ(queue.count(), 0);
  EXPECT_EQ(queue.add_task(new NoteTask), 1);
  EXPECT_EQ(queue.add_task(new NoteTask), 2);
  EXPECT_EQ(queue.count(), 2);
  queue.open_gate();
  queue.finish();
  EXPECT_EQ(queue.count(), 0);
  ASSERT_EQ(queue.runs_.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(queue.runs_[i].id, i + 1);
}

// The gate task holds the only worker until the last waiting task has been marked by finish;
// the marked tasks still run, each exactly once, and finish returns only after them.
class AbortQueue : public NoteQueue {
 public:
  void do_task(Task* task) override {
    if (task->id() == 1) {
      entered_.store(true);
      while (!last_->aborted()) std::this_thread::yield();
    }
    NoteQueue::do_task(task);
  }
  NoteTask* last_ = nullptr;
};

TEST(TaskQueue, FinishMarksWaitingTasksAbortedAndRunsThemThreads) {
  AbortQueue queue;
  std::vector<NoteTask*> tasks;
  for (int i = 0; i < 6; i++) tasks.push_back(new NoteTask);
  queue.last_ = tasks.back();
  queue.start(1);
  for (NoteTask* task : tasks) queue.add_task(task);
  queue.wait_entered();  // task 1 was taken before finish began
  queue.finish();
  ASSERT_EQ(queue.runs_.size(), 6u);
  EXPECT_FALSE(queue.runs_[0].aborted);
  for (size_t i = 1; i < 6; i++) {
    EXPECT_EQ(queue.runs_[i].id, i + 1);
    EXPECT_TRUE(queue.runs_[i].aborted);
  }
}

TEST(TaskQueue, ProducersOnManyThreadsGetEveryTaskRunOnceThreads) {
  const int producers = 4, per = 1000;
  NoteQueue queue;
  queue.start(4);
  std::vector<std::thread> ths;
  for (int p = 0; p < producers; p++) {
    ths.emplace_back([&] {
      for (int i = 0; i < per; i++) ASSERT_GE(queue.add_task(new NoteTask), 1);
    });
  }
  for (auto& th : ths) th.join();
  queue.finish();
  ASSERT_EQ(queue.runs_.size(), (size_t)(producers * per));
  std::set<uint64_t> ids;
  for (const Seen& r : queue.runs_) {
    ids.insert(r.id);
    EXPECT_LT(r.thid, 4u);
  }
  EXPECT_EQ(ids.size(), (size_t)(producers * per));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), (uint64_t)(producers * per));
}

TEST(TaskQueue, NoWorkerFinishRunsWaitingTasksOnCaller) {
  NoteQueue queue;
  queue.start(0);
  for (int i = 0; i < 3; i++) queue.add_task(new NoteTask);
  queue.finish();
  ASSERT_EQ(queue.runs_.size(), 3u);
  for (const Seen& r : queue.runs_) {
    EXPECT_TRUE(r.aborted);
  }
}

// Destroying a started queue without finish used to leave its workers polling a freed mutex;
// now the destructor stops and joins them, and deletes the tasks that never ran.
TEST(TaskQueue, DestroyWithoutFinishJoinsWorkersThreads) {
  workers_ended.store(0);
  std::unique_ptr<EndNoteQueue> queue(new EndNoteQueue);
  queue->start(4);
  for (int i = 0; i < 10; i++) queue->add_task(new NoteTask);
  queue->wait_done(10);
  while (true) {  // every worker past its do_start, so that none is about to call it
    std::lock_guard<std::mutex> lock(queue->mutex_);
    if (queue->starts_.size() == 4) break;
  }
  EXPECT_EQ(workers_ended.load(), 0);
  queue.reset();
  EXPECT_EQ(workers_ended.load(), 4);
}

TEST(TaskQueue, DestroyWithoutFinishDeletesWaitingTasks) {
  std::atomic<int> deleted{0};
  {
    NoteQueue queue;
    queue.start(0);
    for (int i = 0; i < 7; i++) queue.add_task(new NoteTask(&deleted));
  }
  EXPECT_EQ(deleted.load(), 7);
}

}  // namespace
}  // namespace zembra
