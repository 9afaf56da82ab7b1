#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace adapter::testing_support {

using namespace std::chrono_literals;

struct CommandOutcome {
  // The exit status; nothing when the command was killed at the deadline or by a signal.
  std::optional<int> exit_status;
  std::string stdout_text;
  std::string stderr_text;
};

struct CommandOptions {
  std::string stdin_text{};
  // Set in the child's environment, replacing the test's own of the same name.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Names left out of the child's environment.
  std::vector<std::string> unset{};
  std::chrono::milliseconds deadline = 30s;
  // Standard output on a pseudo-terminal (without line-end translation) instead of a pipe.
  bool stdout_is_terminal = false;
};

// Runs `argv` (argv[0] is the program's path) to its end with pipes on all three standard
// streams; a child still running at the deadline is killed by its pid.
CommandOutcome run_command(const std::vector<std::string>& argv,
                           const CommandOptions& options = {});

}  // namespace adapter::testing_support
