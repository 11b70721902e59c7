// zbtaskqueue.cc: the workers of TaskQueue and the order of draining and stopping.
#include "zbtaskqueue.h"

#include <mutex>

#include "zbutil.h"

namespace zembra {

namespace {

// The longest an idle worker waits for a wake-up before it looks at the queue again; it bounds
// the delay when a signal is missed.
const double WAITMAX = 1.0;

}  // namespace

// One worker: takes the oldest task while its stop flag is clear. stop_ is guarded by the
// queue's mutex.
class TaskQueue::WorkerThread : public Thread {
 public:
  WorkerThread(TaskQueue* queue, uint32_t id) : queue_(queue), id_(id), stop_(false) {}
  void run() override;

  TaskQueue* queue_;
  uint32_t id_;
  bool stop_;
};

void TaskQueue::WorkerThread::run() {
  {
    Task marker;
    marker.thid_ = id_;
    queue_->do_start(&marker);
  }
  bool empty = false;
  std::unique_lock<Mutex> lock(queue_->mutex_);
  while (!stop_) {
    if (empty) {
      queue_->cond_.wait(&queue_->mutex_, WAITMAX);
      // The destructor stops workers while tasks may still wait: take none after that.
      if (stop_) break;
    }
    if (queue_->queue_.empty()) {
      // Drop the mutex between passes so that add_task and finish get their turn.
      lock.unlock();
      empty = true;
      lock.lock();
      continue;
    }
    Task* task = queue_->queue_.front();
    queue_->queue_.pop_front();
    task->thid_ = id_;
    lock.unlock();
    queue_->do_task(task);
    empty = false;
    lock.lock();
  }
  lock.unlock();
  Task marker;
  marker.thid_ = id_;
  marker.aborted_ = true;
  queue_->do_finish(&marker);
}

TaskQueue::TaskQueue() : lastid_(0) {}

TaskQueue::~TaskQueue() {
  if (!workers_.empty()) stop_workers();
  for (Task* task : queue_) delete task;
}

void TaskQueue::do_start(const Task*) {}

void TaskQueue::do_finish(const Task*) {}

void TaskQueue::start(size_t thnum) {
  workers_.reserve(thnum);
  for (size_t i = 0; i < thnum; i++) workers_.push_back(new WorkerThread(this, (uint32_t)i));
  for (WorkerThread* worker : workers_) worker->start();
}

int64_t TaskQueue::add_task(Task* task) {
  std::lock_guard<Mutex> lock(mutex_);
  task->id_ = ++lastid_;
  queue_.push_back(task);
  cond_.signal();
  return (int64_t)queue_.size();
}

int64_t TaskQueue::count() {
  std::lock_guard<Mutex> lock(mutex_);
  return (int64_t)queue_.size();
}

void TaskQueue::finish() {
  {
    std::lock_guard<Mutex> lock(mutex_);
    for (Task* task : queue_) task->aborted_ = true;
    cond_.broadcast();
  }
  if (workers_.empty()) {
    // Nobody would drain the queue: run what waits here, so that finish keeps its promise
    // instead of waiting for ever.
    while (true) {
      Task* task;
      {
        std::lock_guard<Mutex> lock(mutex_);
        if (queue_.empty()) break;
        task = queue_.front();
        queue_.pop_front();
      }
      do_task(task);
    }
    return;
  }
  Thread::yield();
  double wsec = 1.0 / CLOCKTICK;
  while (true) {
    {
      std::lock_guard<Mutex> lock(mutex_);
      if (queue_.empty()) break;
    }
    if (wsec > 1.0) wsec = 1.0;
    Thread::sleep(wsec);
    wsec *= 2;
  }
  stop_workers();
}

void TaskQueue::stop_workers() {
  {
    std::lock_guard<Mutex> lock(mutex_);
    for (WorkerThread* worker : workers_) worker->stop_ = true;
    cond_.broadcast();
  }
  for (WorkerThread* worker : workers_) worker->join();
  for (WorkerThread* worker : workers_) delete worker;
  workers_.clear();
}

}  // namespace zembra
