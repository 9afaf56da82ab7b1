/*
 * Runs a child process with its three standard streams on pipes and matches its output lines to
 * what a test asks for. The test's thread writes requests straight to the input pipe, while a
 * reader thread splits standard output into lines_ and collects standard error. The two meet under
 * mutex_: the reader signals changed_ for new lines and at the end of output, and take_line waits
 * on it. Closing the input, waiting for the output to end, reaping the child and joining the
 * reader is the orderly way down, done by close_and_wait.
 */
#include "support/mcp_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace adapter::testing_support {

McpProcess::McpProcess(std::string vexa_call, std::string address) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child, which gets only the copies made by
  // dup2 below. If the child held the write end of its own input, it would never see that input
  // end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> entries;
  // An inherited address is left out, so the child's environment holds just the one added below.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("VEXA_ADAPTER_ADDR=")) entries.emplace_back(*entry);
  }
  entries.push_back("VEXA_ADAPTER_ADDR=" + address);
  // These pointers lead into the strings of entries, which must not change or grow until the spawn
  // is done.
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string mcp = "mcp";
  char* argv[] = {vexa_call.data(), mcp.data(), nullptr};
  // The result is an error number rather than -1 with errno. The path is used as given, with no
  // search through PATH.
  const int spawned = ::posix_spawn(&pid_, vexa_call.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  input_fd_ = in_pipe[1];
  // The thread takes over both read ends and closes them itself.
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
}

McpProcess::~McpProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // Killing comes before joining: the reader leaves its loop when the pipes close, and a child
  // still running would hold them open.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
}

void McpProcess::read_output(int stdout_fd, int stderr_fd) {
  int fds[2] = {stdout_fd, stderr_fd};
  char block[65536];
  // A closed stream is marked -1, which poll skips, so the other one can be read to its end.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd entries[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (entries[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i], block, sizeof block);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // The lock is taken only once data is there, so callers are not held up while the reader
      // waits for the child.
      const std::lock_guard lock(mutex_);
      if (i == 1) {
        stderr_.append(block, static_cast<std::size_t>(got));
        continue;
      }
      pending_.append(block, static_cast<std::size_t>(got));
      // One block may hold several lines or part of one: "a\nb\nc" adds "a" and "b" and leaves "c"
      // pending. taken_ grows together with lines_, so an index means the same line in both.
      for (std::size_t lf = pending_.find('\n'); lf != std::string::npos;
           lf = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, lf));
        taken_.push_back(false);
        pending_.erase(0, lf + 1);
      }
      changed_.notify_all();
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // Set last, so whoever sees ended_ also sees all the lines. Final bytes without a line feed
  // remain in pending_ and are not given out.
  const std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool McpProcess::send(std::string_view line) {
  if (input_fd_ < 0) return false;
  std::string bytes(line);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t put = ::write(input_fd_, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Looks through the lines oldest first and leaves those that do not match for other calls, so
// answers may be taken in a different order from their arrival. `matches` runs with mutex_ held
// and may see a line more than once; it must not call methods of this object that lock.
std::optional<std::string> McpProcess::take_line(
    const std::function<bool(const std::string&)>& matches, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  const auto look = [&] {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!taken_[i] && matches(lines_[i])) {
        taken_[i] = true;
        found = lines_[i];
        return true;
      }
    }
    // The end of output stops the wait too, so `found` and not the wait's result tells whether a
    // line matched.
    return ended_;
  };
  changed_.wait_for(lock, deadline, look);
  return found;
}

std::optional<std::string> McpProcess::take_answer(std::string_view id,
                                                   std::chrono::milliseconds deadline) {
  // For id 7 these are {"id":7, and ,"id":7,"jsonrpc". The comma after the id keeps 7 from
  // matching 70. A string id must be passed with its quotes.
  const std::string key = R"({"id":)" + std::string(id) + ",";
  const std::string error_key = R"(,"id":)" + std::string(id) + R"(,"jsonrpc")";
  return take_line(
      [&](const std::string& line) {
        return line.starts_with(key) || line.find(error_key) != std::string::npos;
      },
      deadline);
}

std::vector<std::string> McpProcess::all_lines() {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<int> McpProcess::close_and_wait(std::chrono::milliseconds deadline) {
  if (input_fd_ >= 0) {
    ::close(input_fd_);
    input_fd_ = -1;
  }
  if (pid_ <= 0) return std::nullopt;
  {
    // The child's output ends when it exits.
    std::unique_lock lock(mutex_);
    // On a timeout pid_ is kept, so the destructor can still kill and reap the child.
    if (!changed_.wait_for(lock, deadline, [&] { return ended_; })) return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The reaped pid may be given to another process, so the destructor must not signal it.
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  // A child ended by a signal has no exit status and gives nothing.
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

std::string McpProcess::stderr_text() {
  const std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace adapter::testing_support
