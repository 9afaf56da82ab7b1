/*
 * Drives WorkerPool through its public interface: which indices parallel_for runs and which
 * exception it rethrows, how heavy and light tasks share the threads, how tasks with common keys
 * follow one another, and what destruction does with a queue. Latches, promises and HeldTasks
 * bring the pool into a known state before anything is asserted, so no test depends on a fixed
 * sleep. Most pools are declared before the locals that their tasks capture by reference, and
 * those tests wait for the tasks' results before they return.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace adapter {
namespace {

using namespace std::chrono_literals;

// The counts cover an empty range, fewer indices than the four threads, and far more. One counter
// per index shows a repeated index as well as a missed one.
TEST(WorkerPool, ParallelForRunsEveryIndexExactlyOnce) {
  WorkerPool pool(4);
  for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    pool.parallel_for(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// Both pool threads sit inside a task when parallel_for is called, so no thread is idle to help
// and each caller has to get through its 100 indices itself.
TEST(WorkerPool, NestedParallelForFinishesWhileEveryThreadIsBusy) {
  WorkerPool pool(2);
  std::latch all_busy(2);
  std::vector<std::future<std::size_t>> sums;
  for (int task = 0; task < 2; ++task) {
    // std::function needs a copyable callable and a promise can only be moved, so the task holds
    // it through a shared_ptr.
    auto done = std::make_shared<std::promise<std::size_t>>();
    sums.push_back(done->get_future());
    pool.post([&pool, &all_busy, done] {
      all_busy.arrive_and_wait();  // both pool threads are now inside a task
      std::atomic<std::size_t> sum{0};
      pool.parallel_for(100, [&](std::size_t i) { sum.fetch_add(i); });
      done->set_value(sum.load());
    });
  }
  // 0 + 1 + ... + 99 = 100 * 99 / 2 = 4950.
  for (auto& sum : sums) EXPECT_EQ(sum.get(), 4950u);
}

// Index 41 or 150 may well throw before 40 does on another thread; the result must still be 40,
// whatever the timing.
TEST(WorkerPool, RethrowsTheLowestIndexFailureAfterEveryIndexRan) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  try {
    pool.parallel_for(200, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 150 || i == 40 || i == 41) throw std::runtime_error(std::to_string(i));
    });
    // Reached only if parallel_for returns normally. ADD_FAILURE does not end the test, so the
    // counts below are checked too.
    ADD_FAILURE() << "nothing was rethrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "40");
  }
  // Counted before the throw, so the three failing indices are included in the 200.
  EXPECT_EQ(ran.load(), 200);
  std::atomic<int> again{0};
  pool.parallel_for(50, [&](std::size_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 50);
}

// With a single thread, the second task can run only if that thread outlived the first one's
// exception.
TEST(WorkerPool, PostedTaskThatThrowsLeavesTheThreadServing) {
  WorkerPool pool(1);
  pool.post([] { throw std::runtime_error("lost on purpose"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  ran.get_future().get();
}

// Heavy tasks that hold their threads until released, and count how many run at once.
struct HeldTasks {
  // Guards the three fields below, which are touched from pool threads and from the test.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  // The peak of `running`; it is not lowered when tasks leave, so it can be checked at the end.
  int most = 0;
  bool released = false;

  // The wait gives up the mutex while it blocks, so further tasks can enter and be counted. Once
  // `released` is set it stays set, and tasks that start later pass straight through.
  void hold() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --running;
  }
  // Blocks without a time limit until `count` tasks are inside hold() together.
  void wait_until_running(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Six heavy tasks meet a limit of two: two hold their threads, four stay queued, and the third
// thread has to serve the light ones.
TEST(WorkerPool, HeavyTasksLeaveAThreadForLightOnes) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.heavy_limit(), 2u);
  HeldTasks held;
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&] { held.hold(); finished.fetch_add(1); }, TaskWeight::heavy);
  }
  held.wait_until_running(2);
  // Kept in a flag and checked after release(), because the held tasks must be let go before the
  // pool can join its threads.
  bool light_ran = true;
  for (int i = 0; i < 3 && light_ran; ++i) {
    // Shared with the task, which may still be queued when the wait below times out and this
    // iteration ends.
    auto light = std::make_shared<std::promise<void>>();
    pool.post([light] { light->set_value(); });
    // While both heavy ones still hold their threads.
    light_ran = light->get_future().wait_for(10s) == std::future_status::ready;
  }
  EXPECT_EQ(finished.load(), 0);
  held.release();
  EXPECT_TRUE(light_ran);
  while (finished.load() < 6) std::this_thread::yield();
  EXPECT_EQ(held.most, 2);
}

// Four bodies block in hold(): the calling heavy task runs one and a helper another, which uses up
// the limit of two. The last two indices get their turn only after release().
TEST(WorkerPool, ParallelForOfAHeavyTaskStaysWithinTheHeavyShare) {
  WorkerPool pool(3);
  HeldTasks held;
  std::promise<void> scanned;
  pool.post(
      [&] {
        pool.parallel_for(4, [&](std::size_t) { held.hold(); });
        scanned.set_value();
      },
      TaskWeight::heavy);
  held.wait_until_running(2);
  auto light = std::make_shared<std::promise<void>>();
  pool.post([light] { light->set_value(); });
  const bool light_ran = light->get_future().wait_for(10s) == std::future_status::ready;
  held.release();
  EXPECT_TRUE(light_ran);
  scanned.get_future().get();
  EXPECT_EQ(held.most, 2);
}

// All threads but one would be none here, so the limit stays at one, and the caller adds up the
// whole range alone.
TEST(WorkerPool, AOneThreadPoolStillRunsHeavyTasksAndTheirScans) {
  WorkerPool pool(1);
  EXPECT_EQ(pool.heavy_limit(), 1u);
  std::promise<std::size_t> sum;
  pool.post(
      [&] {
        std::atomic<std::size_t> total{0};
        pool.parallel_for(100, [&](std::size_t i) { total.fetch_add(i); });
        sum.set_value(total.load());
      },
      TaskWeight::heavy);
  EXPECT_EQ(sum.get_future().get(), 4950u);
}

// Tasks that name a key run one at a time, in the order posted, and one that waits for its key
// holds no thread: other work goes on.
TEST(WorkerPool, TasksOfOneKeyWaitHoldingNoThread) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto record = [&](std::string what) {
    const std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> first_started;
  pool.post(
      [&] {
        first_started.set_value();
        released.wait();
        record("first of F");
      },
      TaskWeight::light, {"F.java"});
  first_started.get_future().wait();
  std::promise<void> second_done;
  pool.post(
      [&] {
        record("second of F");
        second_done.set_value();
      },
      TaskWeight::light, {"F.java"});
  std::promise<void> other_done;
  pool.post(
      [&] {
        record("G");
        other_done.set_value();
      },
      TaskWeight::light, {"G.java"});
  std::promise<void> plain_done;
  pool.post([&] { plain_done.set_value(); });
  // With the second task of F holding the other thread, neither of these could run.
  other_done.get_future().wait();
  plain_done.get_future().wait();
  // Set only after G and the plain task are done, which fixes "G" as the first entry of `order`.
  release.set_value();
  second_done.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"G", "first of F", "second of F"}));
}

// Tasks that name several keys take them in order and cannot wait for one another, whichever
// order they name them in.
TEST(WorkerPool, TasksOfSeveralKeysNeitherOverlapNorDeadlock) {
  WorkerPool pool(4);
  std::atomic<int> inside_a{0};
  std::atomic<int> inside_b{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  constexpr int k_tasks = 400;
  for (int i = 0; i < k_tasks; ++i) {
    // The second form names the keys in reverse and "b" twice: a repeated key must not leave a
    // task waiting for itself.
    std::vector<std::string> keys = i % 3 == 0   ? std::vector<std::string>{"a", "b"}
                                    : i % 3 == 1 ? std::vector<std::string>{"b", "a", "b"}
                                                 : std::vector<std::string>{"a"};
    const bool uses_b = i % 3 != 2;
    pool.post(
        [&, uses_b] {
          // fetch_add returns the value before the addition, so anything but 0 means that another
          // task holding the same key is inside.
          if (inside_a.fetch_add(1) != 0) overlapped = true;
          if (uses_b && inside_b.fetch_add(1) != 0) overlapped = true;
          std::this_thread::yield();
          if (uses_b) inside_b.fetch_sub(1);
          inside_a.fetch_sub(1);
          done.fetch_add(1);
        },
        i % 2 == 0 ? TaskWeight::light : TaskWeight::heavy, std::move(keys));
  }
  while (done.load() < k_tasks) std::this_thread::yield();
  EXPECT_FALSE(overlapped.load());
}

TEST(WorkerPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    // The inner scope destroys the pool before `ran` is read, so the count shows what the
    // destructor ran.
    WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) {
      pool.post([&] { ran.fetch_add(1); }, i % 2 == 0 ? TaskWeight::light : TaskWeight::heavy);
    }
  }
  EXPECT_EQ(ran.load(), 100);
  EXPECT_GE(WorkerPool(0).size(), 1u);  // a pool asked for no threads still has one
}

}  // namespace
}  // namespace adapter
