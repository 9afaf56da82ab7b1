#include "base/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>

namespace adapter {

namespace {

// The weight of the task this thread runs; light on threads outside any pool.
thread_local TaskWeight current_weight = TaskWeight::light;

// What one parallel_for shares with the helpers it posted. Held by shared_ptr: a helper that
// starts only after the caller has returned still finds it alive, sees nothing left to claim
// and ends.
struct ParallelRun {
  ParallelRun(std::size_t n, const std::function<void(std::size_t)>& f) : count(n), body(f) {}

  // Claims and runs indices until none is left.
  void take_part() {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (i < failed_index) {
          failed_index = i;
          failure = std::current_exception();
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        const std::lock_guard lock(mutex);
        all_done.notify_all();
      }
    }
  }

  const std::size_t count;
  // Valid until every index is done, which is before the caller returns; helpers that start
  // later never call it.
  const std::function<void(std::size_t)>& body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;  // guards failure and failed_index; all_done waits on it
  std::condition_variable all_done;
  std::exception_ptr failure;
  std::size_t failed_index = std::numeric_limits<std::size_t>::max();
};

}  // namespace

WorkerPool::WorkerPool(unsigned threads)
    : heavy_limit_(std::max(threads, 2u) - 1) {
  threads_.reserve(std::max(threads, 1u));
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    threads_.emplace_back([this] { run_tasks(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

struct WorkerPool::KeyedTask {
  std::function<void()> task;
  TaskWeight weight;
  std::vector<std::string> keys;  // sorted, without repeats
  std::size_t held = 0;           // keys[0, held) are this task's
};

void WorkerPool::queue_locked(std::function<void()> task, TaskWeight weight) {
  (weight == TaskWeight::heavy ? heavy_ : light_).push_back(std::move(task));
}

void WorkerPool::post(std::function<void()> task, TaskWeight weight) {
  {
    const std::lock_guard lock(mutex_);
    queue_locked(std::move(task), weight);
  }
  // Idle threads all wait for the same thing, so any one of them can take the task; none can
  // when it is heavy and the heavy share is taken, and then the end of a heavy task wakes one.
  wake_.notify_one();
}

void WorkerPool::post(std::function<void()> task, TaskWeight weight,
                      std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto keyed = std::make_shared<KeyedTask>(KeyedTask{std::move(task), weight, std::move(keys)});
  {
    const std::lock_guard lock(mutex_);
    take_keys(keyed);
  }
  wake_.notify_one();
}

void WorkerPool::take_keys(const std::shared_ptr<KeyedTask>& task) {
  while (task->held < task->keys.size()) {
    std::deque<std::shared_ptr<KeyedTask>>& holders = keys_[task->keys[task->held]];
    holders.push_back(task);
    if (holders.size() > 1) return;  // waits behind the holder, which hands the key over
    ++task->held;
  }
  // Every key is this task's: it runs, and gives them back however it ends.
  queue_locked(
      [this, task] {
        struct GiveBack {
          WorkerPool& pool;
          const std::shared_ptr<KeyedTask>& task;
          ~GiveBack() { pool.give_back_keys(task); }
        } give_back{*this, task};
        std::function<void()> run = std::move(task->task);
        run();
      },
      task->weight);
}

void WorkerPool::give_back_keys(const std::shared_ptr<KeyedTask>& task) {
  bool queued = false;
  {
    const std::lock_guard lock(mutex_);
    for (const std::string& key : task->keys) {
      const auto holders = keys_.find(key);
      holders->second.pop_front();
      if (holders->second.empty()) {
        keys_.erase(holders);
        continue;
      }
      const std::shared_ptr<KeyedTask> next = holders->second.front();
      ++next->held;
      take_keys(next);
      queued = true;
    }
  }
  if (queued) wake_.notify_all();
}

bool WorkerPool::has_runnable_task() const {
  return !light_.empty() || (!heavy_.empty() && running_heavy_ < heavy_limit_);
}

void WorkerPool::run_tasks() {
  for (;;) {
    std::function<void()> task;
    TaskWeight weight = TaskWeight::light;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] {
        return has_runnable_task() || (stopping_ && light_.empty() && heavy_.empty());
      });
      if (!has_runnable_task()) return;  // stopping, and everything queued has run
      if (!light_.empty()) {
        task = std::move(light_.front());
        light_.pop_front();
      } else {
        task = std::move(heavy_.front());
        heavy_.pop_front();
        weight = TaskWeight::heavy;
        ++running_heavy_;
      }
    }
    current_weight = weight;
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    current_weight = TaskWeight::light;
    if (weight == TaskWeight::heavy) {
      bool waiting;
      {
        const std::lock_guard lock(mutex_);
        --running_heavy_;
        waiting = !heavy_.empty();
      }
      if (waiting) wake_.notify_one();
    }
  }
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  auto run = std::make_shared<ParallelRun>(count, body);
  // The caller runs indices too, so one helper fewer than indices is enough.
  const std::size_t helpers = std::min<std::size_t>(count - 1, threads_.size());
  const TaskWeight weight = current_weight;
  for (std::size_t h = 0; h < helpers; ++h) post([run] { run->take_part(); }, weight);
  run->take_part();
  std::exception_ptr failure;
  {
    std::unique_lock lock(run->mutex);
    run->all_done.wait(lock, [&] { return run->done.load(std::memory_order_acquire) == count; });
    // Taken out of the run, so that a helper that drops the run last does not also free the
    // exception the caller is still reading: the exception's own count is invisible to TSan.
    failure = std::move(run->failure);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace adapter
