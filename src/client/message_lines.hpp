#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace adapter {

// Cuts the bytes of a stream into lines at each line feed, as the service reads its requests: the
// line feed and one carriage return right before it are not part of the line, and a line may be
// at most `max_bytes` long without them. A longer line is not kept: its bytes are dropped as they
// come, and it is reported once its line feed (or the end of the stream) arrives, so that memory
// stays within the bound however long it is.
class MessageLines {
 public:
  // A line, or nothing for one that exceeded the bound. The text lives until the next call.
  using Take = std::function<void(std::optional<std::string_view> line)>;

  explicit MessageLines(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Hands every line that `bytes` completes to `take`, in order.
  void feed(std::string_view bytes, const Take& take);
  // At the end of the stream: the last line, when it has no line feed.
  void finish(const Take& take);

 private:
  void take_pending(const Take& take);

  std::size_t max_bytes_;
  // The start of the line being read: at most max_bytes_ + 1 bytes, the last maybe a carriage
  // return that a line feed will strip.
  std::string pending_;
  bool oversized_ = false;
};

}  // namespace adapter
