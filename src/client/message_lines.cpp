#include "client/message_lines.hpp"

namespace adapter {

namespace {

// Storage of a long line is given back once it is taken; up to this much is kept for the next.
constexpr std::size_t k_kept_capacity = std::size_t{1} << 20;

std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void MessageLines::feed(std::string_view bytes, const Take& take) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (!oversized_) {
      if (pending_.size() + part.size() > max_bytes_ + 1) {
        // Even a carriage return at the end would leave more than the bound.
        oversized_ = true;
        std::string().swap(pending_);
      } else if (lf != std::string_view::npos && pending_.empty()) {
        // A whole line within the block needs no copy.
        const std::string_view line = without_carriage_return(part);
        take(line.size() > max_bytes_ ? std::nullopt : std::optional<std::string_view>(line));
        bytes.remove_prefix(lf + 1);
        continue;
      } else {
        pending_.append(part);
      }
    }
    if (lf == std::string_view::npos) return;
    take_pending(take);
    bytes.remove_prefix(lf + 1);
  }
}

void MessageLines::finish(const Take& take) {
  if (oversized_ || !pending_.empty()) take_pending(take);
}

void MessageLines::take_pending(const Take& take) {
  const std::string_view line = without_carriage_return(pending_);
  if (oversized_ || line.size() > max_bytes_) {
    take(std::nullopt);
  } else {
    take(line);
  }
  oversized_ = false;
  if (pending_.capacity() > k_kept_capacity) {
    std::string().swap(pending_);  // clear() would keep the whole block
  } else {
    pending_.clear();
  }
}

}  // namespace adapter
