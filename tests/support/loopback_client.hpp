#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace adapter::testing_support {

using namespace std::chrono_literals;

// A TCP client for tests on 127.0.0.1 or another literal address ("::1", brackets allowed);
// every connect, send and read has a deadline. Not connected when the address is not a literal
// or the connection failed.
class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port, std::string_view host = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool is_connected() const { return fd_ >= 0; }
  // Sends every byte; false when the connection failed.
  bool send(std::string_view bytes);
  // Shuts down the sending direction (the service sees end of input).
  void shutdown_write();
  // Closes at once with a reset instead of an orderly end, as a vanished peer does.
  void reset();
  // The client's own port: the one the service names in its connection-error line.
  std::uint16_t local_port() const;
  // The socket, for questions to the kernel about it.
  int native_handle() const { return fd_; }
  // The next line without its line feed (at end of stream: the bytes after the last line feed,
  // if any); nothing at end of stream or when the deadline passes.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = 10s);
  // Everything until the service closes the connection (or the deadline passes).
  std::string read_to_end(std::chrono::milliseconds deadline = 10s);
  // True when the service has closed the connection, within the deadline.
  bool wait_for_close(std::chrono::milliseconds deadline = 10s);
  // True once the service has ended the stream (a reset counts).
  bool is_closed() const { return closed_; }
  // Bytes received and not yet given out as a line: how far a line that never ended got.
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  // Appends what arrives before `until` to pending_; false at end of stream or on timeout.
  bool receive_some(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// A complete request line (no line feed) for `action` with `payload_json` as the payload.
inline std::string request_line(std::string_view action, std::string_view payload_json = "null",
                                std::string_view request_id = "r-1") {
  std::string line = R"({"version":"v0","request_id":")";
  line.append(request_id);
  line.append(R"(","trace_id":"t-1","source":"test","target":"repo","action":")");
  line.append(action);
  line.append(R"(","payload":)");
  line.append(payload_json);
  line.push_back('}');
  return line;
}

}  // namespace adapter::testing_support
