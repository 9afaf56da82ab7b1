#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace adapter::testing_support {

using namespace std::chrono_literals;

struct ServiceOptions {
  // VEXA_ADAPTER_ADDR for the child. Unset: "127.0.0.1:<a free port picked by the test>".
  std::optional<std::string> address;
  // Leave VEXA_ADAPTER_ADDR out of the child's environment altogether.
  bool without_address = false;
  // The child's working directory; empty: the test's own.
  std::filesystem::path working_directory;
  // Further environment variables for the child.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The real binary as a child process, with its standard output and error captured.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::string binary, ServiceOptions options = {});
  ~ServiceProcess();  // stops the child if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the child and waits, with a deadline, until it has written its start line. False
  // when it exited first or the deadline passed (stderr_text() then tells why).
  bool start(std::chrono::milliseconds deadline = 20s);

  // The port picked for the child (0 when the test chose the address itself).
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string stdout_text();
  std::string stderr_text();
  // Waits until standard error contains `text`.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline = 10s);
  // Waits for the child to exit by itself; its exit status, or nothing on timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = 10s);
  // Kills the child by its pid and reaps it.
  void stop();

 private:
  void drain_pipes(std::chrono::milliseconds wait);

  std::string binary_;
  ServiceOptions options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exit_status_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t pick_free_port();

}  // namespace adapter::testing_support
