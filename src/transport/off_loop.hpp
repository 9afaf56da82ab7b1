#pragma once

// Inside transport only: running work where blocking is fine and resuming on the loop.

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answer/answer.hpp"
#include "base/result.hpp"
#include "transport/services.hpp"

namespace adapter {

// The task's result, or the failure it threw: "out of memory" (short enough to need no memory
// of its own), or "request failed: " and the exception's text.
template <typename T>
Result<T> run_caught(std::function<T()>& task) {
  try {
    return task();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& fault) {
    try {
      return fail(std::string("request failed: ") + fault.what());
    } catch (...) {
      return fail("out of memory");
    }
  }
}

// Posts `resume` to `loop`, trying again until it fits: a way back that is lost for want of
// memory would leave its connection waiting for ever, and memory comes back as requests end.
template <typename Executor, typename Resume>
void post_back(const Executor& loop, const Resume& resume) noexcept {
  for (;;) {
    try {
      asio::post(loop, resume);
      return;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// g++ 12 at -O2 takes the coroutine frame's own operator delete for a mismatch with its new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Runs `task` through `services.run_blocking` and resumes on the calling loop with its result
// (see run_caught). The loop serves its other connections meanwhile. Without run_blocking the
// task runs here. `keys`: see PendingAnswer::exclusive_keys.
template <typename T>
asio::awaitable<Result<T>> run_off_loop(std::function<T()> task, const ConnectionServices& services,
                                        TaskWeight weight, std::vector<std::string> keys = {}) {
  if (!services.run_blocking) co_return run_caught(task);
  // Untracked: the loop runs until it is stopped, and stopping waits for the connections.
  const auto loop = co_await asio::this_coro::executor;
  // Made here, where a failure to allocate reaches the connection, so that the worker's way
  // back needs nothing but copies of these.
  auto result = std::make_shared<std::optional<Result<T>>>();
  auto work = std::make_shared<std::function<T()>>(std::move(task));
  auto named = std::make_shared<std::vector<std::string>>(std::move(keys));
  // The shared state goes in as arguments rather than captures: g++ 12 destroys copies that a
  // lambda inside a co_await captures twice.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      [&services, loop, weight](auto handler, std::shared_ptr<std::optional<Result<T>>> slot,
                                std::shared_ptr<std::function<T()>> job,
                                std::shared_ptr<std::vector<std::string>> exclusive) {
        using Handler = decltype(handler);
        // std::function wants a copyable task; the handler can only be moved.
        std::shared_ptr<Handler> resume;
        try {
          resume = std::make_shared<Handler>(std::move(handler));
          // The task goes over whole, and is destroyed where it ran, before the loop resumes:
          // what it holds (a request's trees, which take as long to free as to build) must not
          // be freed on the loop, which it would be whenever the worker finished before this
          // returned, nor while the loop frees the answer, whose memory is of the same heap.
          services.run_blocking(
              [resume, loop, slot, job = std::move(job)]() mutable {
                slot->emplace(run_caught(*job));
                job.reset();
                post_back(loop, [resume, slot] { std::move(*resume)(std::move(**slot)); });
              },
              weight, std::move(*exclusive));
          return;
        } catch (...) {
        }
        // The work could not be handed over for want of memory. Nothing may throw from here:
        // the coroutine is suspended inside this call, and resumes from the loop instead.
        slot->emplace(fail("out of memory"));
        if (resume) {
          post_back(loop, [resume, slot] { std::move(*resume)(std::move(**slot)); });
        } else {
          post_back(loop, [waiting = std::make_shared<Handler>(std::move(handler)), slot] {
            std::move(*waiting)(std::move(**slot));
          });
        }
      },
      asio::use_awaitable, std::move(result), std::move(work), std::move(named));
}
#pragma GCC diagnostic pop

}  // namespace adapter
