#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer/answer.hpp"

namespace adapter {

// What a connection asks of the rest of the service. `answer_line` and `discovery` are called
// on the connection's event loop, concurrently for connections of different loops, except that
// `answer_line` of a long line, and the plan it returns, run through `run_blocking`, as heavy
// tasks; the work `answer_line` returns goes to `run_blocking` too.
struct ConnectionServices {
  // Appends the answer line to one request line to `ready` when it is ready at once (`ready`
  // may hold answers before it); otherwise leaves `ready` as it is and returns what the answer
  // needs.
  std::function<std::optional<PendingAnswer>(std::string_view line, std::string& ready)>
      answer_line;
  std::function<HttpAnswer(std::string_view target)> discovery;
  // Receives each connection-error line (with its line feed); empty: standard error.
  std::function<void(std::string_view line)> report_failure;
  // Runs a task on a thread where blocking is fine, never on an event loop; the task hands its
  // answer back to the loop itself. No two tasks with a key in common run at once. Empty:
  // blocking work runs on the loop.
  std::function<void(std::function<void()> task, TaskWeight weight, std::vector<std::string> keys)>
      run_blocking;
};

}  // namespace adapter
