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
// A message line longer than this (its line end not counted) is refused as a parse error and
// skipped.
inline constexpr std::size_t k_max_mcp_message_bytes = std::size_t{64} << 20;
// Tool calls served at the same time; later ones wait for a free worker.
inline constexpr std::size_t k_mcp_call_workers = 8;
// Tool calls that may wait for a worker, beyond those that run. A call past this, or past the
// byte total below, is refused at once with k_mcp_server_busy.
inline constexpr std::size_t k_max_waiting_tool_calls = 32;
// The message text of the tool calls held (waiting or running) together; a call alone is taken
// whatever its size, which the line bound limits.
inline constexpr std::size_t k_max_held_call_bytes = std::size_t{64} << 20;
// The JSON-RPC error of a tool call refused because the bridge holds too many (an
// implementation-defined server error).
inline constexpr int k_mcp_server_busy = -32000;
// Answers not yet written to a client that does not read them: past this, no further message is
// read until they drain, and progress notifications are left out.
inline constexpr std::size_t k_max_unwritten_bytes = std::size_t{16} << 20;
// A batch's answers go out as one message: this many tool results of the largest budget stay
// well inside the 10 MiB that clients take in one message.
inline constexpr std::size_t k_max_tool_calls_per_batch = 4;
// A call that carries a progress token and runs longer than this gets a progress notification,
// and another at least as often as this afterwards.
inline constexpr std::chrono::milliseconds k_mcp_progress_after{1000};
inline constexpr std::chrono::milliseconds k_mcp_progress_every{900};

// One MCP session over newline-delimited JSON-RPC 2.0: the bridge's tools, each call served on a
// worker of its own so that a slow one does not hold back the others. The methods are rows of
// one table (in the .cpp): a new method is a row and its handler.
//
// Threads: handle_line() is called by one reader thread. Answers to everything but tool calls
// are made there; tool calls (and batches holding one) run on the workers; a ticker sends
// progress notifications. Every outgoing line goes through one queue to one writer thread,
// which hands it to `write_line`, so that lines never interleave. A call's answer is queued
// under the same lock that the ticker and cancellation take, so that no progress notification
// follows the answer and a cancelled call sends nothing.
//
// Bounds: at most k_mcp_call_workers + k_max_waiting_tool_calls tool calls are held, with at
// most k_max_held_call_bytes of message text between them; an extra call is answered at once
// with a k_mcp_server_busy error, so that the reader never stops for it and cancellations and
// pings still get through. Only a client that leaves its answers unread makes handle_line()
// wait, until fewer than k_max_unwritten_bytes of them are left.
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

  // One message line without its line end.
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
  struct Incoming;
  struct Method;
  using Clock = std::chrono::steady_clock;

  void dispatch(std::string_view line);
  // The answer to one message, or nothing: for a notification, a response, and a tool call,
  // which is added to `job` to run on a worker.
  std::optional<std::string> answer_or_queue(std::string_view raw, JsonValue& message, Job& job);
  static const Method* find_method(std::string_view name);

  // The handlers of the methods' rows.
  std::optional<std::string> answer_ping(const Incoming& message, Job& job);
  std::optional<std::string> answer_initialize(const Incoming& message, Job& job);
  std::optional<std::string> answer_tools_list(const Incoming& message, Job& job);
  std::optional<std::string> queue_tool_call(const Incoming& message, Job& job);
  std::optional<std::string> cancel_call(const Incoming& message, Job& job);

  void run_worker();
  void run_ticker();
  void run_writer();
  // The call's answer line, or nothing when it was cancelled; `queue` sends it at once.
  std::optional<std::string> run_call(Call& call, bool queue);
  // Gives back what an accepted call holds of the bounds; once only (with mutex_ held).
  void release_call(Call& call);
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
  std::size_t worker_count_ = 0;
  // Accepted tool calls whose answer is not made yet, and their message bytes.
  std::size_t held_calls_ = 0;
  std::size_t held_bytes_ = 0;
  std::deque<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool writing_ = false;
  bool output_failed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Serves one session from `input_fd` to `output_fd` until end of input, then waits for the
// calls in flight; 0 then, 1 when the output could no longer be written.
int run_mcp_server(const CallSettings& settings, int input_fd, int output_fd);

}  // namespace adapter
