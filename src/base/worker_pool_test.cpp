#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

namespace adapter {
namespace {

TEST(WorkerPool, ParallelForRunsEveryIndexExactlyOnce) {
  WorkerPool pool(4);
  for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    pool.parallel_for(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(WorkerPool, NestedParallelForFinishesWhileEveryThreadIsBusy) {
  WorkerPool pool(2);
  std::latch all_busy(2);
  std::vector<std::future<std::size_t>> sums;
  for (int task = 0; task < 2; ++task) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    sums.push_back(done->get_future());
    pool.post([&pool, &all_busy, done] {
      all_busy.arrive_and_wait();  // both pool threads are now inside a task
      std::atomic<std::size_t> sum{0};
      pool.parallel_for(100, [&](std::size_t i) { sum.fetch_add(i); });
      done->set_value(sum.load());
    });
  }
  for (auto& sum : sums) EXPECT_EQ(sum.get(), 4950u);
}

TEST(WorkerPool, RethrowsTheLowestIndexFailureAfterEveryIndexRan) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  try {
    pool.parallel_for(200, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 150 || i == 40 || i == 41) throw std::runtime_error(std::to_string(i));
    });
    ADD_FAILURE() << "nothing was rethrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "40");
  }
  EXPECT_EQ(ran.load(), 200);
  std::atomic<int> again{0};
  pool.parallel_for(50, [&](std::size_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 50);
}

TEST(WorkerPool, PostedTaskThatThrowsLeavesTheThreadServing) {
  WorkerPool pool(1);
  pool.post([] { throw std::runtime_error("lost on purpose"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  ran.get_future().get();
}

TEST(WorkerPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) pool.post([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
  EXPECT_GE(WorkerPool(0).size(), 1u);  // a pool asked for no threads still has one
}

}  // namespace
}  // namespace adapter
