#include <malloc.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/descriptor_allowance.hpp"
#include "base/worker_pool.hpp"
#include "dispatch/confinement.hpp"
#include "dispatch/service_state.hpp"
#include "dispatch/warmed_up_flag.hpp"
#include "main/command_line.hpp"
#include "main/connection_services.hpp"
#include "main/listener.hpp"
#include "main/output_lines.hpp"
#include "main/settings.hpp"
#include "transport/event_loop.hpp"
#include "transport/readable_wait.hpp"

namespace {

using namespace std::chrono_literals;

// Connections still busy this long after a stop signal are dropped with the process.
constexpr auto k_stop_deadline = 9s;
// How often the process looks whether a burst of load has left memory to give back.
constexpr auto k_memory_check_interval = 1s;
// What the queues of standard error and output hold while nobody reads them: some 800
// connection errors, and the start line.
constexpr std::size_t k_error_queue_bytes = std::size_t{64} << 10;
constexpr std::size_t k_output_queue_bytes = std::size_t{4} << 10;

// Before there is a queue for it, or once the loops have gone.
void write_error(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void queue_error(adapter::OutputLines& errors, const std::string& text) {
  errors.add(text + "\n", adapter::OutputLines::Kind::other);
}

// 0 once `text` is all on `stream`, 1 when it could not be written (a closed pipe).
int write_all(std::FILE* stream, const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written ? 0 : 1;
}

// Memory kept back for the small allocations that keep the service going once memory runs out
// (an I/O operation's record, a coroutine's frame, an error's text): given back at the first
// allocation that fails, so that those still fit while the large request that ran out fails
// alone, and taken again once memory is back. Mapped and never touched, it costs address space,
// not resident memory.
constexpr std::size_t k_reserve_bytes = std::size_t{32} << 20;
std::atomic<void*> g_reserve{nullptr};

// The new-handler: the first failure frees the reserve and lets the allocation try again;
// without a reserve it fails.
void give_back_reserve() {
  void* const reserve = g_reserve.exchange(nullptr);
  if (reserve == nullptr) throw std::bad_alloc();
  std::free(reserve);
}

void take_reserve() {
  if (g_reserve.load() != nullptr) return;
  if (void* const reserve = std::malloc(k_reserve_bytes)) {
    void* expected = nullptr;
    if (!g_reserve.compare_exchange_strong(expected, reserve)) std::free(reserve);
  }
}

// malloc_trim gives back the free pages of every arena but, of the arenas besides the main one,
// not their top chunk, and what a loop's connections leave when they end (each loop thread
// allocates from an arena of its own) lies there: small blocks are freed into the arena's
// fast lists and only merge into its top when malloc_trim consolidates them. An arena gives its
// top back when a large block is freed into it, so each loop, on its own thread, frees one: a
// block this large comes from the arena itself (below the mmap threshold) and is large enough
// to make the allocator trim the arena's top when it goes back.
constexpr std::size_t k_arena_trim_block = std::size_t{128} << 10;

void trim_this_threads_arena() {
  void* const block = std::malloc(k_arena_trim_block);
  // Kept from being optimised away with the free below.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

// Gives memory back to the system once a burst of connections, a long line or a large answer
// is over; off the loops, and at most once per interval. Takes the reserve again after a
// shortage.
asio::awaitable<void> return_memory_after_load(
    adapter::TransportState& state, const std::vector<std::unique_ptr<adapter::EventLoop>>& loops) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_memory_check_interval);
    try {
      auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (error) co_return;
    } catch (const std::bad_alloc&) {
      // When memory is short is just when it is worth giving back.
    }
    if (state.should_return_memory()) {
      ::malloc_trim(0);
      for (const auto& loop : loops) asio::post(loop->context(), trim_this_threads_arena);
    }
    take_reserve();
  }
}

// Runs `context` until it stops. A handler that throws (out of memory in the reactor) costs its
// own work only: the loop goes on.
void run_surviving_failures(asio::io_context& context, adapter::OutputLines& errors) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception&) {
      errors.add("control loop: a handler failed; its work was dropped\n",
                 adapter::OutputLines::Kind::other);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  switch (adapter::read_command_line(arguments)) {
    case adapter::CommandLine::help:
      return write_all(stdout, adapter::help_text());
    case adapter::CommandLine::version:
      return write_all(stdout, adapter::version_text());
    case adapter::CommandLine::misuse:
      write_all(stderr, adapter::misuse_text(arguments));
      return 2;
    case adapter::CommandLine::serve:
      break;
  }
  // Blocks this large are mapped and unmapped on their own, so that a long line or a large
  // answer goes back to the system when it is freed. Fixing the threshold also stops the
  // allocator from raising it after the first such block, which would keep every later one.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  take_reserve();
  std::set_new_handler(give_back_reserve);
  // A peer that vanishes mid-answer must end only its own connection.
  std::signal(SIGPIPE, SIG_IGN);
  // The one place the machine and the environment are read; everything below gets what it
  // needs from here.
  const adapter::MachineFacts machine = adapter::read_machine_facts();
  const adapter::ServiceSettings settings = adapter::read_settings(
      [](const char* name) -> const char* { return std::getenv(name); }, machine);

  // From here on every line goes out through these, and no thread but theirs waits for a reader
  // of the streams. Declared first: they are written to until the loops are gone.
  std::optional<adapter::OutputLines> standard_output;
  std::optional<adapter::OutputLines> standard_error;
  try {
    standard_output.emplace(STDOUT_FILENO, k_output_queue_bytes);
    standard_error.emplace(STDERR_FILENO, k_error_queue_bytes);
  } catch (const std::system_error& error) {
    write_error(std::string("Failed building the Runtime: ") + error.what());
    return 1;
  }

  // Declared before the loops: their connections refer to these until the loops are gone. Work
  // that blocks on the file system goes to the process's worker pool, which the index also
  // spreads its reading over, so that the event loops never wait for a disk.
  adapter::WarmedUpFlag warmed_up{false};
  adapter::MemoryBudget budget(settings.memory_budget);
  const adapter::Confinement confinement(settings.roots);
  adapter::WarmupSnapshot warmup_snapshot(settings.registry_bytes);
  adapter::PatchLocks patch_locks;
  adapter::WorkerPool pool(machine.processors);
  adapter::TransportState state(budget);
  adapter::DescriptorAllowance walk_descriptors(
      adapter::walk_descriptor_share(machine.open_files_limit));
  // A map's first window, made by its handler, is the one its loop set aside.
  const adapter::ServiceState service{warmed_up,
                                      confinement,
                                      warmup_snapshot,
                                      patch_locks,
                                      pool,
                                      budget,
                                      settings.answer_window,
                                      settings.walk_entries,
                                      walk_descriptors};
  const adapter::ConnectionServices services =
      adapter::connection_services(service, *standard_error);

  std::vector<std::unique_ptr<adapter::EventLoop>> loops;
  std::vector<std::thread> threads;
  const auto stop_loops = [&] {
    for (const auto& loop : loops) loop->stop();
    for (std::thread& thread : threads) thread.join();
  };
  // The listener, the signals and the memory check run here, on the main thread; every
  // connection on one of the loops.
  asio::io_context control(1);
  adapter::ServeEnd outcome{.failure = "listener aborted"};
  try {
    for (unsigned i = 0; i < settings.event_loops; ++i) {
      loops.push_back(std::make_unique<adapter::EventLoop>(
          services, state,
          adapter::ConnectionLimits{.line_timeout = settings.line_timeout,
                                    .write_timeout = settings.write_timeout,
                                    .answer_window = settings.answer_window}));
    }
    for (const auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  } catch (const std::system_error& error) {
    stop_loops();
    queue_error(*standard_error, std::string("Failed building the Runtime: ") + error.what());
    return 1;
  }
  asio::co_spawn(control,
                 adapter::serve(settings.address, loops, settings.loop_fill,
                                machine.open_files_limit, adapter::k_readable_wait,
                                *standard_output, *standard_error),
                 [&](std::exception_ptr fault, adapter::ServeEnd end) {
                   if (!fault) outcome = std::move(end);
                   control.stop();
                 });
  asio::co_spawn(control, return_memory_after_load(state, loops), asio::detached);
  run_surviving_failures(control, *standard_error);

  if (outcome.stop_signal == 0) {
    // Connections still open are dropped with the loops.
    stop_loops();
    queue_error(*standard_error, "Error: " + outcome.failure);
    return 1;
  }
  // Queued: a standard error that nobody reads must not keep the service from stopping.
  queue_error(*standard_error,
              "vexa_adapter stopping: signal " + std::to_string(outcome.stop_signal));
  for (const auto& loop : loops) loop->begin_stop();
  const auto deadline = std::chrono::steady_clock::now() + k_stop_deadline;
  while (state.live_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const bool drained = state.live_connections() == 0;
  stop_loops();
  // Work still running would keep the pool from ending; the process ends without it, once what
  // it has to say is written or given up on.
  if (!drained) {
    standard_output->flush(adapter::OutputLines::k_exit_wait);
    standard_error->flush(adapter::OutputLines::k_exit_wait);
    std::_Exit(0);
  }
  return 0;
}
