#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace adapter {

// Makes the next part of an answer that is written as its client takes it: appends blocks of
// about `room` bytes in all (a piece is never split, so the last may go past it) and says
// whether the answer is then complete. Called off the loop, one call at a time. A failure means
// the answer cannot be completed: the connection ends with that text.
using AnswerRefill = std::function<Result<bool>(std::vector<std::string>& blocks, std::size_t room)>;

// One answer line, already encoded, line feed included: `text`, then each of `blocks`, then
// whatever `more` makes, then `tail`. A large document comes in blocks so that it is sent from
// where it was written, with no joined copy; one too large to hold comes with `more`, which
// makes the rest as the client takes it.
struct EncodedAnswer {
  std::string text;
  std::vector<std::string> blocks;
  std::string tail;
  AnswerRefill more = {};

  void clear() {
    text.clear();
    blocks.clear();
    tail.clear();
    more = nullptr;
  }
};

// The answer to a discovery GET: a status and a body, which the connection frames in HTTP/1.1.
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string body;
};

// How much of the blocking pool a task may hold: heavy work (a walk of a whole tree) may not
// take its last thread, which stays for light work. Heavy work also gets an answer window set
// aside before it runs, since its answer may be large.
enum class WorkWeight { light, heavy };

// Work that gives an answer and may block on the file system; run once, where blocking is fine.
using AnswerWork = std::function<EncodedAnswer()>;

// What becomes of a line whose answer was not ready at once.
struct PendingAnswer {
  // Bytes to set aside from the memory budget before `plan` runs (what a large request's
  // decoded payload will take).
  std::size_t memory = 0;
  // When set: the rest of the planning, on the loop, given the line again (the same text, not
  // always where it was) once `memory` is set aside (`granted`), or once it is clear that it
  // never can be, being more than the whole budget. Writes a ready answer into `ready` (handed
  // over cleared) and returns nothing, or returns the work; never another plan.
  std::function<std::optional<PendingAnswer>(std::string_view line, EncodedAnswer& ready,
                                             bool granted)>
      plan = {};
  // Otherwise the work that gives the answer. `weight`: the work's, or with `plan`, that of the
  // work it will give, so that its window is set aside with `memory` in one wait: a request that
  // held one grant while it waited for another could wait on those that wait on it.
  AnswerWork work = {};
  WorkWeight weight = WorkWeight::light;
};

// What a connection asks of the rest of the service. `answer_line` and `discovery` are called
// on the connection's event loop, concurrently for connections of different loops; the work
// `answer_line` returns goes to `run_blocking`.
struct ConnectionServices {
  // Appends the answer to one request line to `ready.text` when it is ready at once (the text
  // may hold answers before it; the other members are handed over cleared); otherwise leaves
  // `ready` as it is and returns what the answer needs.
  std::function<std::optional<PendingAnswer>(std::string_view line, EncodedAnswer& ready)>
      answer_line;
  std::function<HttpAnswer(std::string_view target)> discovery;
  // Receives each connection-error line (with its line feed); empty: standard error.
  std::function<void(std::string_view line)> report_failure;
  // Runs a task on a thread where blocking is fine, never on an event loop; the task hands its
  // answer back to the loop itself. Empty: blocking work runs on the loop.
  std::function<void(std::function<void()> task, WorkWeight weight)> run_blocking;
};

}  // namespace adapter
