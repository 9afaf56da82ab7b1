#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace adapter::testing_support {

using namespace std::chrono_literals;

// `vexa_call mcp` as a child process that a test talks to line by line, as an agent harness
// does: requests go to its standard input while its answers are read as they come.
class McpProcess {
 public:
  // Starts `vexa_call mcp` with VEXA_ADAPTER_ADDR set to `address`.
  McpProcess(std::string vexa_call, std::string address);
  ~McpProcess();  // kills the child by its pid if it still runs
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  bool is_running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends one message line (the line feed is added).
  bool send(std::string_view line);
  // The next output line not taken yet that `matches`, waiting for it until the deadline.
  std::optional<std::string> take_line(const std::function<bool(const std::string&)>& matches,
                                       std::chrono::milliseconds deadline = 20s);
  // The next line (of any kind) not taken yet.
  std::optional<std::string> take_line(std::chrono::milliseconds deadline = 20s) {
    return take_line([](const std::string&) { return true; }, deadline);
  }
  // The answer to the request with this id, as written (id text compared as JSON text).
  std::optional<std::string> take_answer(std::string_view id,
                                         std::chrono::milliseconds deadline = 20s);
  // Every line written so far, taken or not.
  std::vector<std::string> all_lines();
  // Ends the input and waits for the exit status.
  std::optional<int> close_and_wait(std::chrono::milliseconds deadline = 30s);
  std::string stderr_text();

 private:
  void read_output(int stdout_fd, int stderr_fd);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  std::string pending_;
  std::string stderr_;
  bool ended_ = false;
};

}  // namespace adapter::testing_support
