#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace adapter::testing_support {

using namespace std::chrono_literals;

struct ServiceOptions {
  // VEXA_ADAPTER_ADDR for the child. Unset: "127.0.0.1:<a free port picked by the test>".
  std::optional<std::string> address{};
  // Leave VEXA_ADAPTER_ADDR out of the child's environment altogether.
  bool without_address = false;
  // The child's working directory; empty: the test's own.
  std::filesystem::path working_directory{};
  // Further environment variables for the child; they replace the test's own of the same name
  // (VEXA_ADAPTER_ADDR given here is used as is, even when not valid UTF-8).
  std::vector<std::pair<std::string, std::string>> environment{};
  // Soft and hard RLIMIT_NOFILE of the child; unset: inherited.
  std::optional<std::uint64_t> open_files_limit{};
  // Soft and hard RLIMIT_AS (bytes of address space) of the child; unset: inherited.
  std::optional<std::uint64_t> address_space_limit{};
  // The user the child runs as (the tests run as root); unset: the test's own.
  struct Credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary groups
  };
  std::optional<Credentials> credentials{};
  // The child may run on the first this many processors of the test's own, as on a small
  // machine: the service sizes its pool and loops by them. Unset: the test's own.
  std::optional<unsigned> processors{};
  // Standard error is a pipe of one page that nobody reads until read_stderr_again(); start()
  // then waits for the start line alone.
  bool unread_stderr = false;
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
  // Standard error after the line that follows the start line (see start_report).
  std::string stderr_text();
  // The line the service writes on standard error right after its start line: which wait for
  // readable sockets it uses.
  std::string start_report();
  // Waits until standard error contains `text`.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline = 10s);
  // With ServiceOptions::unread_stderr: standard error is read from now on.
  void read_stderr_again() { stderr_unread_ = false; }
  // Waits for the child to exit by itself; its exit status, or nothing on timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = 10s);
  // Kills the child by its pid and reaps it.
  void stop();

 private:
  enum class Launch { started, port_taken, failed };
  Launch launch_once(std::chrono::steady_clock::time_point deadline);
  void read_output(int stdout_fd, int stderr_fd);
  // Reaps the child once its output has ended; the exit status, or nothing while it runs.
  std::optional<int> reap(std::chrono::steady_clock::time_point deadline);

  std::string binary_;
  ServiceOptions options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;

  // A reader thread drains both pipes at once, so that the child never blocks on a full pipe
  // while the test is busy elsewhere. `mutex_` guards the texts and `output_ended_`.
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string stdout_;
  std::string stderr_;
  std::string start_report_;
  bool output_ended_ = true;
  std::atomic<bool> stderr_unread_{false};
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t pick_free_port();

// A socket listening on 127.0.0.1 at a port the system picked, for a stand-in peer; -1 (and
// `port` 0) when that failed. The caller closes it.
int listen_on_loopback(int backlog, std::uint16_t& port);

}  // namespace adapter::testing_support
