#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "answer/answer.hpp"
#include "dispatch/pipeline.hpp"
#include "dispatch/router.hpp"
#include "envelope/response.hpp"

// Shared by the tests only; nothing in the library includes this.
namespace adapter::testing_support {

// Every byte of an answer line in pieces, its refill asked for `room` bytes at a time, as a
// connection writes it.
inline std::string joined(EncodedAnswer&& answer, std::size_t room = SIZE_MAX) {
  std::string bytes = std::move(answer.text);
  for (const std::string& block : answer.blocks) bytes += block;
  for (bool done = !answer.more; !done;) {
    std::vector<std::string> blocks;
    Result<bool> made = answer.more(blocks, room);
    EXPECT_TRUE(made) << made.error();
    if (!made) break;
    for (const std::string& block : blocks) bytes += block;
    done = *made;
  }
  return bytes + answer.tail;
}

// The answer line to `line`, without its line feed, as the service makes it on the path every
// answer takes: planned, its memory granted, its work run and its rest made, all on the
// caller's thread.
inline std::string answer_line_of(const ServiceState& service, std::string_view line,
                                  std::size_t room = SIZE_MAX) {
  std::string ready;
  std::optional<PendingAnswer> pending = process_request_line(service, line, ready);
  if (pending && pending->plan) pending = pending->plan(line, ready, true);
  std::string bytes = pending ? joined(pending->work(service.answer_window), room) : ready;
  EXPECT_TRUE(bytes.ends_with('\n')) << bytes;
  if (bytes.ends_with('\n')) bytes.pop_back();
  return bytes;
}

// The answer the router gives `request`, any blocking work run at once on the caller's thread.
inline ResponseEnvelope routed_answer(const ServiceState& service, RequestEnvelope&& request) {
  RoutedRequest routed = route_action(service, std::move(request));
  if (BlockingWork* work = std::get_if<BlockingWork>(&routed)) {
    return work->run(service.answer_window);
  }
  return std::move(std::get<ResponseEnvelope>(routed));
}

}  // namespace adapter::testing_support
