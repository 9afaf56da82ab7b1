#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace adapter {

// One answer line, already encoded, line feed included: `text`, then each of `blocks`, then
// `tail`. A large document comes in blocks so that it is sent from where it was written, with
// no joined copy.
struct EncodedAnswer {
  std::string text;
  std::vector<std::string> blocks;
  std::string tail;

  void clear() {
    text.clear();
    blocks.clear();
    tail.clear();
  }
};

// The answer to a discovery GET: a status and a body, which the connection frames in HTTP/1.1.
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string body;
};

// Work that gives an answer and may block on the file system; run once, where blocking is fine.
using AnswerWork = std::function<EncodedAnswer()>;

// What a connection asks of the rest of the service. `answer_line` and `discovery` are called
// on the connection's event loop, concurrently for connections of different loops; the work
// `answer_line` returns goes to `run_blocking`.
struct ConnectionServices {
  // Writes the answer to one request line into `answer` (handed over cleared) when it is ready
  // at once; otherwise leaves it and returns the work that gives it.
  std::function<std::optional<AnswerWork>(std::string_view line, EncodedAnswer& answer)>
      answer_line;
  std::function<HttpAnswer(std::string_view target)> discovery;
  // Receives each connection-error line (with its line feed); empty: standard error.
  std::function<void(std::string_view line)> report_failure;
  // Runs a task on a thread where blocking is fine, never on an event loop; the task hands its
  // answer back to the loop itself. Empty: blocking work runs on the loop.
  std::function<void(std::function<void()> task)> run_blocking;
};

}  // namespace adapter
