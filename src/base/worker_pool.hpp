#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/task_weight.hpp"

namespace adapter {

// A fixed set of threads that run posted tasks, each weight in the order its tasks were posted.
// The service has one, owned by main and handed to what blocks on the file system.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);  // at least 1
  // Runs what is queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread: a light one as soon as a thread is free, a heavy one once
  // fewer than heavy_limit() heavy ones run. A task has nowhere to report to: an exception it
  // throws is caught and dropped so that the thread keeps serving.
  void post(std::function<void()> task, TaskWeight weight = TaskWeight::light);

  // Runs `task` as post does, but never at once with another task that names one of the same
  // `keys` (patches of the same file): until those are done it waits queued behind them, in
  // the order of posting, holding no thread, so that other work goes on meanwhile. A task takes
  // its keys in sorted order, so tasks that name several cannot wait for one another.
  void post(std::function<void()> task, TaskWeight weight, std::vector<std::string> keys);

  // Runs body(i) for every i in [0, count) on idle pool threads and on the caller, and returns
  // when all are done. Indices are handed out in ascending order. The caller takes part, so a
  // task already running on the pool may call it without deadlock even when every pool thread
  // is busy. Helpers have the weight of the task that calls, light outside the pool, so a scan
  // spread over the pool stays within the heavy tasks' share. When bodies throw, every index
  // still runs and the exception of the lowest index is rethrown here.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // How many heavy tasks may run at once: all threads but one, and at least one.
  unsigned heavy_limit() const { return heavy_limit_; }

 private:
  struct KeyedTask;

  void run_tasks();
  bool has_runnable_task() const;
  void queue_locked(std::function<void()> task, TaskWeight weight);
  // Takes the next of the task's keys while they are free; queues it to run once it has them
  // all, or leaves it waiting behind a key's holder. Under mutex_.
  void take_keys(const std::shared_ptr<KeyedTask>& task);
  // The task is done: each of its keys goes to the first task waiting for it. Locks mutex_.
  void give_back_keys(const std::shared_ptr<KeyedTask>& task);

  std::mutex mutex_;  // guards the queues, the keys, running_heavy_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> light_;
  std::deque<std::function<void()>> heavy_;
  unsigned running_heavy_ = 0;
  unsigned heavy_limit_ = 1;
  bool stopping_ = false;
  // For each key named by a task that has not ended: its holder first, then those waiting.
  std::unordered_map<std::string, std::deque<std::shared_ptr<KeyedTask>>> keys_;
  std::vector<std::thread> threads_;
};

}  // namespace adapter
