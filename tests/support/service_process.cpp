/*
 * Runs a binary as a child process and captures its output. A launch builds the environment,
 * limits and pipes, forks, and hands the read ends to a reader thread, which appends to the two
 * texts under `mutex_` and signals each change, so that start, text and exit waits share one
 * condition variable. The end of both pipes sets `output_ended_`, and reaping waits for that
 * before it joins the reader and collects the exit status. A stored exit status therefore means
 * that the reader is joined, which a further launch relies on.
 */
#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace adapter::testing_support {

namespace {

constexpr std::string_view k_address_variable = "VEXA_ADAPTER_ADDR";
constexpr std::string_view k_start_line = "vexa_adapter listening on ";
constexpr std::string_view k_start_report = "readable waits: ";
constexpr int k_launch_attempts = 4;

// Resets the descriptor to -1, so a second call, or one on a pipe that was never opened, does
// nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Output arrives in arbitrary pieces, so the text counts only once its line end is there too:
// "vexa_adapter listening on 127.0" is not yet a start line.
bool has_start_line(const std::string& out) {
  const std::size_t at = out.find(k_start_line);
  return at != std::string::npos && out.find('\n', at) != std::string::npos;
}

// Without a '=' the find gives npos, and the whole entry is the name.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// False as soon as the test settles the address in any of three ways: a value, its absence, or an
// entry of that name in `environment`. The constructor and launch_once() both ask this, so a port
// is picked exactly when it is also passed on.
bool picks_address(const ServiceOptions& options) {
  if (options.address || options.without_address) return false;
  for (const auto& [key, value] : options.environment) {
    if (key == k_address_variable) return false;
  }
  return true;
}

// Async-signal-safe: reports why the child could not become the service, and ends it.
template <std::size_t N>
[[noreturn]] void exit_child(const char (&message)[N]) {
  // N counts the literal's terminating null, which N - 1 leaves out.
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, message, N - 1);
  ::_exit(127);
}

// Only async-signal-safe calls from here on: the test process has other threads.
[[noreturn]] void exec_child(const char* binary, char* const argv[], char* const envp[],
                             const char* directory, const rlimit* open_files,
                             const rlimit* address_space,
                             const ServiceOptions::Credentials* credentials,
                             const cpu_set_t* processors, int null_fd, int out_fd, int err_fd) {
  // The copies that dup2 makes do not inherit close-on-exec, so they survive execve although the
  // pipes were opened with O_CLOEXEC. No message on failure, since standard error may not be in
  // place yet.
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // The test's sockets and pipes are not the child's business, and a listening socket held by
  // the child would outlive the test that opened it.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // Limits come before the change of user, because raising a hard limit takes privileges that the
  // new user may lack.
  if (open_files != nullptr && ::setrlimit(RLIMIT_NOFILE, open_files) != 0) {
    exit_child("test support: setrlimit failed\n");
  }
  if (address_space != nullptr && ::setrlimit(RLIMIT_AS, address_space) != 0) {
    exit_child("test support: setrlimit failed\n");
  }
  if (processors != nullptr && ::sched_setaffinity(0, sizeof *processors, processors) != 0) {
    exit_child("test support: sched_setaffinity failed\n");
  }
  // Groups and group before the user: once it is not root, the child may change neither.
  if (credentials != nullptr &&
      (::setgroups(credentials->groups.size(), credentials->groups.data()) != 0 ||
       ::setresgid(credentials->gid, credentials->gid, credentials->gid) != 0 ||
       ::setresuid(credentials->uid, credentials->uid, credentials->uid) != 0)) {
    exit_child("test support: cannot change the user\n");
  }
  // Runs as the new user already, so that user needs access to the directory.
  if (directory != nullptr && ::chdir(directory) != 0) {
    exit_child("test support: chdir failed\n");
  }
  ::execve(binary, argv, envp);
  exit_child("test support: exec failed\n");
}

}  // namespace

namespace {

// A socket bound to 127.0.0.1 at a port the system picked, listening when `backlog` is set.
int bind_loopback(std::optional<int> backlog, std::uint16_t& port) {
  // Stays 0 on every failure path; the real port is stored only after all calls have succeeded.
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog && ::listen(fd, *backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is closed before the return, so another process may take the port before the child
// binds it; start() answers that with a new pick. Returns 0 when no socket could be bound.
std::uint16_t pick_free_port() {
  std::uint16_t port = 0;
  const int fd = bind_loopback(std::nullopt, port);
  if (fd >= 0) ::close(fd);
  return port;
}

int listen_on_loopback(int backlog, std::uint16_t& port) { return bind_loopback(backlog, port); }

ServiceProcess::ServiceProcess(std::string binary, ServiceOptions options)
    : binary_(std::move(binary)), options_(std::move(options)) {
  if (picks_address(options_)) port_ = pick_free_port();
}

ServiceProcess::~ServiceProcess() { stop(); }

// One end time is shared by all attempts, so retries do not extend the caller's deadline. Only a
// taken port leads to another attempt; each other failure ends the start at once.
bool ServiceProcess::start(std::chrono::milliseconds deadline) {
  if (pid_ > 0 && !exit_status_) return true;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (int attempt = 1; attempt <= k_launch_attempts; ++attempt) {
    switch (launch_once(until)) {
      case Launch::started:
        return true;
      case Launch::failed:
        return false;
      case Launch::port_taken:
        // The picked port was taken between the pick and the bind; only a port the test did
        // not choose itself is picked again.
        if (port_ == 0) return false;
        port_ = pick_free_port();
        break;
    }
  }
  return false;
}

// Everything the child needs is allocated before the fork, because another thread may hold the
// allocator's lock at that moment and the child could then never get it.
ServiceProcess::Launch ServiceProcess::launch_once(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = variable_name(*entry);
    // The test's own value is dropped in every case, so it cannot reach the child even with
    // `without_address`.
    if (name == k_address_variable) continue;
    bool overridden = false;
    for (const auto& [key, value] : options_.environment) overridden = overridden || key == name;
    if (!overridden) entries.emplace_back(*entry);
  }
  if (options_.address) {
    entries.push_back(std::string(k_address_variable) + "=" + *options_.address);
  } else if (picks_address(options_)) {
    entries.push_back(std::string(k_address_variable) + "=127.0.0.1:" + std::to_string(port_));
  }
  for (const auto& [key, value] : options_.environment) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `entries` is complete: a later push_back could move the strings
  // and leave them dangling.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = binary_;
  char* argv[] = {binary.data(), nullptr};
  const std::string directory = options_.working_directory.string();
  rlimit open_files{};
  if (options_.open_files_limit) {
    open_files.rlim_cur = static_cast<rlim_t>(*options_.open_files_limit);
    open_files.rlim_max = open_files.rlim_cur;
  }
  rlimit address_space{};
  if (options_.address_space_limit) {
    address_space.rlim_cur = static_cast<rlim_t>(*options_.address_space_limit);
    address_space.rlim_max = address_space.rlim_cur;
  }

  // -1 marks an end not yet opened, so the failure path can close all of them whichever call
  // failed.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (options_.unread_stderr && ::fcntl(err_pipe[1], F_SETPIPE_SZ, 4096) < 0)) {
    close_fd(null_fd);
    for (int& fd : out_pipe) close_fd(fd);
    for (int& fd : err_pipe) close_fd(fd);
    std::lock_guard lock(mutex_);
    stderr_ += "test support: cannot create pipes: " + std::string(std::strerror(errno)) + "\n";
    return Launch::failed;
  }

  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (options_.processors) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ::sched_getaffinity(0, sizeof own, &own);
    unsigned taken = 0;
    // Takes the lowest numbered processors the test may use: with 2, 3 and 6 allowed and two asked
    // for, the child gets 2 and 3. Asking for more than there are gives them all.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < *options_.processors; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &processors);
        ++taken;
      }
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(binary.c_str(), argv, envp.data(), directory.empty() ? nullptr : directory.c_str(),
               options_.open_files_limit ? &open_files : nullptr,
               options_.address_space_limit ? &address_space : nullptr,
               options_.credentials ? &*options_.credentials : nullptr,
               options_.processors ? &processors : nullptr, null_fd, out_pipe[1], err_pipe[1]);
  }
  // The parent must drop its write ends, or the reader would never see end of file and
  // `output_ended_` would stay false.
  close_fd(null_fd);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    std::lock_guard lock(mutex_);
    stderr_ += "test support: fork failed: " + std::string(std::strerror(errno)) + "\n";
    return Launch::failed;
  }

  pid_ = pid;
  exit_status_.reset();
  stderr_unread_ = options_.unread_stderr;
  {
    std::lock_guard lock(mutex_);
    stdout_.clear();
    stderr_.clear();
    output_ended_ = false;
  }
  // Assigning to a thread that is still joinable would terminate the program; on a retry, reap()
  // has already joined the previous reader.
  reader_ = std::thread(&ServiceProcess::read_output, this, out_pipe[0], err_pipe[0]);

  bool started = false;
  {
    std::unique_lock lock(mutex_);
    // The start line, and the line on standard error that follows it at once, which says how
    // the service waits for sockets: it is kept apart, so that standard error is what the
    // service reports of its work.
    const auto has_report = [&] {
      // The report has to be the very first text on standard error; anything before it keeps this
      // false until the deadline or the end of output.
      return options_.unread_stderr ||
             (stderr_.starts_with(k_start_report) && stderr_.find('\n') != std::string::npos);
    };
    output_changed_.wait_until(
        lock, deadline, [&] { return (has_start_line(stdout_) && has_report()) || output_ended_; });
    // Checked again because the wait also ends on the deadline or the end of output. A child that
    // wrote both lines and then exited still counts as started.
    started = has_start_line(stdout_) && has_report();
    if (started && !options_.unread_stderr) {
      // From "readable waits: x\nwarning\n" the report keeps "readable waits: x" and `stderr_`
      // keeps "warning\n"; the 1 added below removes the line end.
      start_report_ = stderr_.substr(0, stderr_.find('\n'));
      stderr_.erase(0, start_report_.size() + 1);
    }
  }
  if (started) return Launch::started;
  // The condition is tested even when the time is already past, so this succeeds exactly when the
  // output has ended. Otherwise the child is left running for stop() to kill.
  if (!reap(std::chrono::steady_clock::now())) return Launch::failed;  // deadline passed
  std::lock_guard lock(mutex_);
  return stderr_.find("Address already in use") != std::string::npos ? Launch::port_taken
                                                                     : Launch::failed;
}

void ServiceProcess::read_output(int stdout_fd, int stderr_fd) {
  // Non-blocking, so the inner loop can drain one pipe until EAGAIN without getting stuck there
  // while the other fills up.
  for (int fd : {stdout_fd, stderr_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
  std::string* targets[2] = {&stdout_, &stderr_};
  char buffer[65536];
  // The child's death closes both pipes, so this ends once the child has gone.
  const int descriptors[2] = {stdout_fd, stderr_fd};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // A standard error left unread stays out of the poll (a negative descriptor), until the
    // child has gone.
    const bool unread = stderr_unread_ && open[0];
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] && !(i == 1 && unread) ? descriptors[i] : -1;
    // Clearing `stderr_unread_` does not wake the poll, so the short timeout is what makes
    // read_stderr_again() take effect, within about 20 ms.
    if (::poll(fds, 2, unread ? 20 : 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // must still happen to see the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      for (;;) {
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          targets[i]->append(buffer, static_cast<std::size_t>(n));
          output_changed_.notify_all();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // Reached on end of file (0) and on any other error; both finish this stream.
        open[i] = false;
        break;
      }
    }
  }
  for (const int fd : descriptors) ::close(fd);
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  output_changed_.notify_all();
}

std::optional<int> ServiceProcess::reap(std::chrono::steady_clock::time_point deadline) {
  // A child can be waited for only once, so later calls get the stored status.
  if (exit_status_) return exit_status_;
  if (pid_ < 0) return std::nullopt;
  {
    std::unique_lock lock(mutex_);
    if (!output_changed_.wait_until(lock, deadline, [&] { return output_ended_; })) {
      return std::nullopt;
    }
  }
  if (reader_.joinable()) reader_.join();
  // The pipes close only as the child exits, so this wait is short.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as shells do: SIGKILL, 9, becomes 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

std::string ServiceProcess::stdout_text() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ServiceProcess::start_report() {
  std::lock_guard lock(mutex_);
  return start_report_;
}

std::string ServiceProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Searches the whole text gathered so far, so it finds text that came earlier or was split over
// two reads. The second search tells a match from a wait that ended with the output.
bool ServiceProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return output_changed_.wait_for(lock, deadline, [&] {
    return stderr_.find(text) != std::string::npos || output_ended_;
  }) && stderr_.find(text) != std::string::npos;
}

std::optional<int> ServiceProcess::wait_for_exit(std::chrono::milliseconds deadline) {
  return reap(std::chrono::steady_clock::now() + deadline);
}

// Does nothing to a child already reaped, whose pid the system may have given to another process.
void ServiceProcess::stop() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so the child's pipes close soon.
    [[maybe_unused]] const std::optional<int> status =
        reap(std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  // Destroying a joinable thread would terminate the test program.
  if (reader_.joinable()) reader_.join();
}

}  // namespace adapter::testing_support
