#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "client/mcp_tools.hpp"
#include "client/service_call.hpp"

namespace adapter {

// The MCP protocol revisions this bridge speaks, newest first.
inline constexpr std::string_view k_mcp_protocol_versions[] = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
// A message line longer than this is refused as a parse error and skipped.
inline constexpr std::size_t k_max_mcp_message_bytes = std::size_t{64} << 20;
// Tool calls served at the same time; later ones wait for a free worker.
inline constexpr std::size_t k_mcp_call_workers = 8;
// A batch's answers go out as one message: this many tool results of the largest budget stay
// well inside the 10 MiB that clients take in one message.
inline constexpr std::size_t k_max_tool_calls_per_batch = 4;
// A call that carries a progress token and runs longer than this gets a progress notification,
// and another at least as often as this afterwards.
inline constexpr std::chrono::milliseconds k_mcp_progress_after{1000};
inline constexpr std::chrono::milliseconds k_mcp_progress_every{900};

// One MCP session over newline-delimited JSON-RPC 2.0: the bridge's tools, each call served on a
// worker of its own so that a slow one does not hold back the others.
//
// Threads: handle_line() is called by one reader thread. Answers to everything but tool calls
// are made there; tool calls (and batches holding one) run on the workers; a ticker sends
// progress notifications. Every outgoing line goes through one queue to one writer thread,
// which hands it to `write_line`, so that lines never interleave. A call's answer is queued
// under the same lock that the ticker and cancellation take, so that no progress notification
// follows the answer and a cancelled call sends nothing.
//
// Ids and progress tokens are echoed as the text the client wrote (a number keeps its digits).
class McpServer {
 public:
  // `write_line` gets one message at a time without its line feed; false when the output is
  // gone, after which messages are dropped.
  using LineWriter = std::function<bool(std::string_view line)>;

  McpServer(CallSettings settings, LineWriter write_line, std::size_t workers = k_mcp_call_workers);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  void handle_line(std::string_view line);
  // Answers a line that was too long to read as the parse error it is.
  void refuse_oversized_line();

  // Waits until every message read so far is answered or cancelled and every line is written.
  void wait_until_idle();
  // wait_until_idle(), then stops the threads; later lines are not handled.
  void finish();

  bool output_failed() const;
  // The revision agreed at initialize; the newest until then.
  std::string protocol_version() const;

 private:
  struct Call;
  struct Job;
  using Clock = std::chrono::steady_clock;

  void dispatch(std::string_view line);
  // The answer to one message, or nothing; a tool call is queued in `calls` instead.
  std::optional<std::string> answer_now(std::string_view raw, const JsonValue& message,
                                        std::vector<std::shared_ptr<Call>>& calls);
  void run_worker();
  void run_ticker();
  void run_writer();
  // The call's answer line, or nothing when it was cancelled; `queue` sends it at once.
  std::optional<std::string> run_call(Call& call, bool queue);
  void push_line(std::string line);  // with mutex_ held
  bool is_idle() const;              // with mutex_ held

  ToolSession tools_;
  LineWriter write_line_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::string protocol_version_;
  std::map<std::string, std::shared_ptr<Call>> in_flight_;  // by id (see id_key)
  std::deque<std::shared_ptr<Job>> jobs_;
  std::size_t running_jobs_ = 0;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool output_failed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Serves one session from `input_fd` to `output_fd` until end of input, then waits for the
// calls in flight; 0 then, 1 when the output could no longer be written.
int run_mcp_server(const CallSettings& settings, int input_fd, int output_fd);

}  // namespace adapter
