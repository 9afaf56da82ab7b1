#pragma once

// answer: what an answer is, as the envelope encodes it, dispatch plans it and the transport
// writes it: encoded bytes in pieces, the refill that makes further pieces while its client
// reads, the HTTP answer of a discovery GET, and what a request line needs before its answer
// can be made. Bytes and plain callables only; no protocol, no socket.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task_weight.hpp"

namespace adapter {

// Makes the next part of an answer that is written as its client takes it: appends blocks of
// about `room` bytes in all (a piece is never split, so the last may go past it) and says
// whether the answer is then complete. Called off the event loops, one call at a time, on any
// thread. A failure means the answer cannot be completed: its connection ends with that text.
using AnswerRefill =
    std::function<Result<bool>(std::vector<std::string>& blocks, std::size_t room)>;

// Encoded bytes in pieces: `text`, then each of `blocks`, then whatever `more` makes, then
// `tail`. A large document comes in blocks so that it is sent from where it was written, with
// no joined copy; one too large to hold comes with `more`, which makes the rest as the client
// takes it. As an answer line it is complete, line feed included.
struct EncodedAnswer {
  std::string text;
  std::vector<std::string> blocks;
  std::string tail;
  AnswerRefill more = {};

  bool is_whole() const { return blocks.empty() && tail.empty() && !more; }
  void clear() {
    text.clear();
    blocks.clear();
    tail.clear();
    more = nullptr;
  }
};

// The answer to a discovery GET: a status and a compact JSON body, framed in HTTP/1.1 by the
// connection.
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string body;
};

// What a request line needs before its answer can be made, when it is not ready at once.
struct PendingAnswer {
  // Bytes to set aside from the memory budget before `plan` runs (what a large request's
  // decoded payload will take).
  std::size_t memory = 0;
  // When set: the rest of the planning, on the line's event loop (on the blocking pool for a
  // long line), given the line again (the same text, not always where it was) once `memory` is
  // set aside (`granted`), or once it is clear that it never can be, being more than the whole
  // budget. Appends a ready answer line
  // to `ready` and returns nothing, or returns the work; never another plan.
  std::function<std::optional<PendingAnswer>(std::string_view line, std::string& ready,
                                             bool granted)>
      plan = {};
  // Otherwise the work that gives the answer line; run once, on a thread where blocking on the
  // file system is fine. `first_window`: the bytes set aside for the answer's first window,
  // which an answer made as its client takes it makes no larger (0: none, and it is made whole).
  std::function<EncodedAnswer(std::size_t first_window)> work = {};
  // The work's, or with `plan`, that of the work it will give, so that a heavy one's window is
  // set aside with `memory` in one wait: a request that held one grant while it waited for
  // another could wait on those that wait on it.
  TaskWeight weight = TaskWeight::light;
  // Work that names a key (the file a patch writes) never runs at once with other work that
  // names it: it waits behind that work without holding a thread, so that a patch queued behind
  // another of the same file holds up nothing else.
  std::vector<std::string> exclusive_keys = {};
};

}  // namespace adapter
