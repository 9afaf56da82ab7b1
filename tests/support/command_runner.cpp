/*
 * Starts a program with posix_spawn, then moves its input and both outputs through one poll loop,
 * so that neither side blocks the other on a full pipe. The loop normally ends when both outputs
 * have closed or the deadline has passed; the child is then reaped, and its exit status is kept if
 * it ended by itself. A descriptor of -1 means closed: close_fd() sets it and poll() skips it.
 */
#include "support/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace adapter::testing_support {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Inherited entries come first, without those that are unset or replaced; the requested ones
// follow. A name in both lists is therefore set.
std::vector<std::string> child_environment(const CommandOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    const bool replaced =
        std::any_of(options.environment.begin(), options.environment.end(),
                    [&](const auto& pair) { return pair.first == name; }) ||
        std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end();
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

CommandOutcome run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandOutcome outcome;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting extra pipe ends; with its own copy of the
  // input's write end it would never read end-of-file. The copies made by dup2 lack the flag and
  // stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return outcome;
  if (options.stdout_is_terminal) {
    out_pipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out_pipe[0] < 0 || ::grantpt(out_pipe[0]) != 0 || ::unlockpt(out_pipe[0]) != 0) {
      return outcome;
    }
    out_pipe[1] = ::open(::ptsname(out_pipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (out_pipe[1] < 0 || ::tcgetattr(out_pipe[1], &raw) != 0) return outcome;
    ::cfmakeraw(&raw);
    ::tcsetattr(out_pipe[1], TCSANOW, &raw);
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return outcome;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;

  // A child that exits without reading its input must fail the write, not end the test binary;
  // the child itself gets the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> arguments = argv;
  // These pointers refer into `arguments`, which must stay unchanged until the spawn; the null
  // pointer ends the array.
  std::vector<char*> argv_pointers;
  for (std::string& argument : arguments) argv_pointers.push_back(argument.data());
  argv_pointers.push_back(nullptr);
  std::vector<std::string> entries = child_environment(options);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, arguments[0].c_str(), &actions, &attributes,
                                    argv_pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its copies of the child's ends, or the output pipes would never reach
  // end-of-file and the loop would run to the deadline.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawned != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    outcome.stderr_text = "test support: spawn failed";
    return outcome;
  }

  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  std::string_view input = options.stdin_text;
  if (input.empty()) close_fd(in_pipe[1]);
  const auto until = std::chrono::steady_clock::now() + options.deadline;
  bool killed = false;
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Rounding down to milliseconds turns a last 0.4 ms into 0, which counts as expired, so poll()
    // never gets a negative timeout, which would wait without end.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd entries_to_poll[3] = {
        {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    // An interrupted poll leaves revents at 0, so the pass does nothing and the time left is
    // worked out again.
    if (::poll(entries_to_poll, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char block[65536];
    int* readers[2] = {&out_pipe[0], &err_pipe[0]};
    std::string* texts[2] = {&outcome.stdout_text, &outcome.stderr_text};
    for (int i = 0; i < 2; ++i) {
      // A hangup also gets past this test, and the read that finds no more data then closes the
      // descriptor.
      if (entries_to_poll[i].revents == 0) continue;
      const ssize_t got = ::read(*readers[i], block, sizeof block);
      if (got > 0) {
        texts[i]->append(block, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // a terminal reports EIO once the child is gone
        close_fd(*readers[i]);
      }
    }
    if (entries_to_poll[2].revents != 0) {
      // The write end is non-blocking, so a write takes what fits and the rest waits for a later
      // pass. Closing it after the last byte gives the child its end-of-file.
      const ssize_t put = ::write(in_pipe[1], input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) close_fd(in_pipe[1]);
    }
  }
  close_fd(in_pipe[1]);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

}  // namespace adapter::testing_support
