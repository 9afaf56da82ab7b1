#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/pipeline.hpp"
#include "main/listener.hpp"
#include "dispatch/discovery.hpp"

namespace {

// Every connection holds a descriptor; the soft limit is often far below what is allowed.
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void write_error(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  raise_open_files_limit();
  // A peer that vanishes mid-answer must end only its own connection.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the io_context: connection coroutines refer to it until the context is gone.
  const adapter::ConnectionServices services{
      adapter::process_request_line, adapter::discovery_response, {}};
  std::string failure;
  {
    std::unique_ptr<asio::io_context> context;
    std::vector<std::thread> workers;
    try {
      context = std::make_unique<asio::io_context>();
      asio::co_spawn(*context, adapter::serve(services),
                     [&](std::exception_ptr fault, std::string text) {
                       failure = fault ? std::string("listener aborted") : std::move(text);
                       context->stop();
                     });
      // One thread per logical processor, this one among them.
      const unsigned processors = std::thread::hardware_concurrency();
      for (unsigned i = 1; i < processors; ++i) workers.emplace_back([&] { context->run(); });
    } catch (const std::system_error& error) {
      if (context) context->stop();
      for (std::thread& worker : workers) worker.join();
      write_error(std::string("Failed building the Runtime: ") + error.what());
      return 1;
    }
    context->run();
    // Connections still open are dropped with the context.
    context->stop();
    for (std::thread& worker : workers) worker.join();
  }
  write_error("Error: " + failure);
  return 1;
}
