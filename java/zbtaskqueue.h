// zbtaskqueue.h: TaskQueue, a fixed pool of worker threads that take tasks from one first-in,
// first-out queue and run them through a subclass's do_task.
#ifndef ZEMBRA_ZBTASKQUEUE_H
#define ZEMBRA_ZBTASKQUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "zbthread.h"

namespace zembra {

// A pool of workers over one queue:
//   constructed -> start(n) -> add_task from any thread -> finish() -> destroyed, or start again.
// Tasks belong to the caller until add_task, to the queue while they wait, and to do_task once a
// worker has taken them. Failures of the thread library are exceptions of zbthread.h and pass to
// the caller of start, add_task and finish; a worker has no error path of its own.
//
// Locking: mutex_ guards queue_, the workers' stop flags and lastid_; do_task, do_start and
// do_finish run outside it, on the worker threads, several at once.
class TaskQueue {
 public:
  class Task;

  TaskQueue();
  // A queue that is still started is stopped here: its workers take no further task and are
  // joined, and the tasks still waiting are deleted without running. By the time this base
  // destructor runs the subclass is gone, so a subclass whose do_task uses its own members calls
  // finish in its own destructor (as every user should before destroying a started queue).
  virtual ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Runs one task on a worker thread; it owns the task and must delete it.
  virtual void do_task(Task* task) = 0;
  // Called by each worker as it starts, with a marker task (id 0, the worker's id). Default:
  // nothing.
  virtual void do_start(const Task* task);
  // Called by each worker as it stops, with a marker task (id 0, the worker's id, aborted).
  // Default: nothing.
  virtual void do_finish(const Task* task);

  // Makes thnum workers with the ids 0 to thnum - 1 and starts them in id order. Only while not
  // started.
  void start(size_t thnum);
  // Gives the task the next id of this queue (1, 2, 3, ...), appends it and wakes one idle
  // worker. Returns the number of tasks waiting after the append.
  int64_t add_task(Task* task);
  // The number of tasks waiting, not yet taken by a worker.
  int64_t count();
  // Marks the tasks still waiting as aborted, lets the workers drain the queue, then stops,
  // joins and frees them. When it returns, every task added before it has been run by do_task.
  // Called once after each start; a queue started with no worker runs what waits on the
  // calling thread.
  void finish();

 private:
  class WorkerThread;
  // Sets every worker's stop flag and wakes them, joins them in id order and frees them.
  void stop_workers();

  std::vector<WorkerThread*> workers_;  // none until start
  std::list<Task*> queue_;              // oldest first
  Mutex mutex_;
  CondVar cond_;
  uint64_t lastid_;                     // the last id given by add_task
};

// One unit of work; subclasses add their payload.
class TaskQueue::Task {
  friend class TaskQueue;

 public:
  Task() : id_(0), thid_(0), aborted_(false) {}
  virtual ~Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The id add_task gave (0 for the markers of do_start and do_finish).
  uint64_t id() const { return id_; }
  // The id of the worker that took the task.
  uint64_t thread_id() const { return thid_; }
  // Set by finish while the task still waited; the task runs all the same.
  bool aborted() const { return aborted_.load(); }

 private:
  uint64_t id_;                 // written under the queue's mutex, before a worker takes it
  uint64_t thid_;
  std::atomic<bool> aborted_;   // atomic: anyone holding the task may look while finish marks
};

}  // namespace zembra

#endif  // ZEMBRA_ZBTASKQUEUE_H
