#pragma once

// Drives the real connection handler over a loopback connection inside the fuzz process: the
// bytes go in from the client's side exactly as a peer sends them, and whatever the service
// writes back comes out. File actions are confined to an empty scratch directory, so that no
// input can make a patch write or a map walk anywhere else.
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "dispatch/confinement.hpp"
#include "dispatch/service_state.hpp"
#include "main/connection_services.hpp"
#include "main/output_lines.hpp"
#include "transport/connection.hpp"
#include "transport/event_loop.hpp"

namespace fuzzing {

[[noreturn]] inline void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class ConnectionHarness {
 public:
  ConnectionHarness() {
    services_.report_failure = [this](std::string_view line) {
      if (failure_ != nullptr) failure_->append(line);
    };
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
  }

  struct Outcome {
    std::string written;  // what the service sent back
    std::string failure;  // its connection-error line, if any
  };

  Outcome run(std::string_view input) {
    Outcome outcome;
    failure_ = &outcome.failure;
    asio::io_context& context = loop_.context();
    // Connected without blocking calls, which libFuzzer's own timer signals would interrupt.
    asio::ip::tcp::socket client(context);
    asio::ip::tcp::socket server(context);
    asio::ip::tcp::endpoint peer;
    std::error_code connected = asio::error::would_block;
    std::error_code accepted = asio::error::would_block;
    client.async_connect(acceptor_.local_endpoint(), [&](std::error_code e) { connected = e; });
    acceptor_.async_accept(server, peer, [&](std::error_code e) { accepted = e; });
    while (connected == asio::error::would_block || accepted == asio::error::would_block) {
      context.run_one_for(std::chrono::milliseconds(100));
    }
    if (connected) finding("cannot connect", connected.message());
    if (accepted) finding("cannot accept", accepted.message());
    bool served = false;
    asio::co_spawn(context, adapter::handle_connection(std::move(server), peer, loop_),
                   [&served](std::exception_ptr fault) {
                     if (fault) finding("the connection handler threw", "");
                     served = true;
                   });
    bool sent = false;
    asio::async_write(client, asio::buffer(input), [&](std::error_code, std::size_t) {
      std::error_code ignored;
      client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      sent = true;
    });
    bool read = false;
    asio::async_read(client, asio::dynamic_buffer(outcome.written),
                     [&read](std::error_code, std::size_t) { read = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(served && read)) {
      // The answer to a line is written before the next is read; a client that stopped reading
      // would hold the service, so the harness keeps reading until the service closes.
      context.run_one_for(std::chrono::milliseconds(100));
      if (std::chrono::steady_clock::now() > deadline) finding("connection never ended", input);
    }
    (void)sent;
    failure_ = nullptr;
    // A connection that has ended holds no part of the budget any more.
    if (state_.budget().in_use() != 0) finding("budget not given back", input);
    return outcome;
  }

 private:
  // Whatever a fuzzed line names, files outside a fresh scratch directory are refused.
  static std::string scratch_root() {
    char scratch[] = "/tmp/connection-fuzz-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) finding("no scratch directory", "");
    return scratch;
  }
  adapter::WarmedUpFlag warmed_up_{false};
  const adapter::Confinement confinement_{scratch_root()};
  adapter::WarmupSnapshot warmup_snapshot_{std::size_t{256} << 20};
  adapter::PatchLocks patch_locks_;
  adapter::WorkerPool pool_{2};
  adapter::MemoryBudget budget_{std::size_t{256} << 20};
  adapter::DescriptorAllowance walk_descriptors_{64};
  // Window 0: a map is made whole; the walk bound is the service's default.
  const adapter::ServiceState service_{
      warmed_up_, confinement_, warmup_snapshot_, patch_locks_, pool_, budget_,
      0,          1'000'000,    walk_descriptors_};
  // Connection errors go to the run's outcome instead (the constructor says so).
  adapter::OutputLines errors_{STDERR_FILENO, 4096};
  // Blocking work runs on the loop itself, so that a run of the harness is one thread.
  adapter::ConnectionServices services_ = [this] {
    adapter::ConnectionServices services = adapter::connection_services(service_, errors_);
    services.run_blocking = nullptr;
    return services;
  }();
  adapter::TransportState state_{budget_};
  adapter::EventLoop loop_{services_, state_,
                           adapter::ConnectionLimits{.line_timeout = std::chrono::minutes(5),
                                                     .write_timeout = std::chrono::minutes(5),
                                                     .answer_window = std::size_t{4} << 20}};
  asio::ip::tcp::acceptor acceptor_{loop_.context()};
  std::string* failure_ = nullptr;
};

// Every answer line is one JSON envelope in valid UTF-8; a discovery answer is one HTTP/1.1
// response whose length header is the body's; at most one answer per line sent.
inline void check_outcome(std::string_view input, const ConnectionHarness::Outcome& outcome) {
  const std::string_view written = outcome.written;
  if (!adapter::is_valid_utf8(written)) finding("answer bytes are not UTF-8", written);
  if (!outcome.failure.empty() && !outcome.failure.starts_with("connection error from 127.0.0.1:")) {
    finding("malformed connection-error line", outcome.failure);
  }
  std::size_t lines_sent = 1;
  for (const char c : input) lines_sent += c == '\n' ? 1 : 0;
  std::size_t answers = 0;
  std::size_t at = 0;
  while (at < written.size()) {
    if (written.substr(at).starts_with("HTTP/1.1 ")) {
      const std::size_t head_end = written.find("\r\n\r\n", at);
      if (head_end == std::string_view::npos) finding("HTTP answer without its head", written);
      const std::string_view head = written.substr(at, head_end - at);
      const std::size_t length_at = head.find("Content-Length: ");
      if (length_at == std::string_view::npos) finding("HTTP answer without a length", head);
      const std::size_t length = std::strtoull(std::string(head.substr(length_at + 16)).c_str(),
                                               nullptr, 10);
      const std::string_view body = written.substr(head_end + 4);
      if (body.size() != length) finding("HTTP body length differs", written);
      if (!adapter::decode_json(body)) finding("HTTP body is not JSON", body);
      ++answers;
      break;  // the connection ends with it
    }
    const std::size_t end = written.find('\n', at);
    if (end == std::string_view::npos) finding("answer without its line feed", written.substr(at));
    const std::string_view line = written.substr(at, end - at);
    adapter::Result<adapter::JsonValue> envelope = adapter::decode_json(line);
    if (!envelope || !envelope->is_object() || envelope->find("status") == nullptr) {
      finding("answer line is not an envelope", line);
    }
    ++answers;
    at = end + 1;
  }
  if (answers > lines_sent) finding("more answers than lines", written);
}

}  // namespace fuzzing
