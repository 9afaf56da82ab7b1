#include "main/output_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace adapter {

namespace {

// A write of at most this much to a pipe that has room for it is whole, and not mixed with
// another writer's.
constexpr std::size_t k_most_written = PIPE_BUF;
// How often a writer that waits for the stream looks whether the process is ending.
constexpr int k_poll_ms = 100;

}  // namespace

OutputLines::OutputLines(int fd, std::size_t bound)
    : fd_(fd),
      bound_(bound),
      capacity_(bound + k_other_room),
      ring_(std::make_unique_for_overwrite<char[]>(capacity_)) {
  writer_ = std::thread([this] { write_queued(); });
}

OutputLines::~OutputLines() {
  {
    const std::lock_guard lock(mutex_);
    give_up_at_ = std::chrono::steady_clock::now() + k_exit_wait;
    ending_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void OutputLines::add(std::string_view line, Kind kind) noexcept {
  const std::lock_guard lock(mutex_);
  const std::size_t room = kind == Kind::connection_error ? bound_ : capacity_;
  const std::uint64_t used = queued_to_ - written_to_;
  if (used > room || line.size() > room - used) {
    if (!dropped_) dropped_ = Dropped{.at = queued_to_};
    ++(kind == Kind::connection_error ? dropped_->connection_errors : dropped_->others);
    queued_.notify_one();
    return;
  }
  const std::size_t at = static_cast<std::size_t>(queued_to_ % capacity_);
  const std::size_t first = std::min(line.size(), capacity_ - at);
  std::memcpy(ring_.get() + at, line.data(), first);
  std::memcpy(ring_.get(), line.data() + first, line.size() - first);
  queued_to_ += line.size();
  queued_.notify_one();
}

bool OutputLines::flush(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, wait, [&] { return written_to_ == queued_to_ && !dropped_; });
}

void OutputLines::write_queued() {
  char count[128];
  for (;;) {
    const char* bytes = nullptr;
    std::size_t size = 0;
    bool is_count = false;
    {
      std::unique_lock lock(mutex_);
      const auto at_count = [&] { return dropped_ && dropped_->at == written_to_; };
      queued_.wait(lock, [&] { return written_to_ < queued_to_ || at_count() || ending_; });
      if (at_count()) {
        int length = 0;
        if (dropped_->connection_errors > 0) {
          length = std::snprintf(count, sizeof count, "%llu connection errors not reported\n",
                                 static_cast<unsigned long long>(dropped_->connection_errors));
        }
        if (dropped_->others > 0) {
          length += std::snprintf(count + length, sizeof count - static_cast<std::size_t>(length),
                                  "%llu other lines not reported\n",
                                  static_cast<unsigned long long>(dropped_->others));
        }
        dropped_.reset();
        bytes = count;
        size = static_cast<std::size_t>(length);
        is_count = true;
      } else if (written_to_ < queued_to_) {
        const std::uint64_t end = dropped_ ? dropped_->at : queued_to_;
        const std::size_t at = static_cast<std::size_t>(written_to_ % capacity_);
        const std::size_t waiting = static_cast<std::size_t>(end - written_to_);
        size = std::min({waiting, capacity_ - at, k_most_written});
        bytes = ring_.get() + at;
        // Whole lines where they fit, so that no line is split between two writes.
        if (size < waiting) {
          const void* const feed = ::memrchr(bytes, '\n', size);
          if (feed != nullptr) size = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
        }
      } else {
        written_.notify_all();
        return;  // ending, and everything is written
      }
    }
    const bool taken = write_out(bytes, size);
    const std::lock_guard lock(mutex_);
    if (!is_count) written_to_ += size;
    if (!taken && ending_) {
      // The stream did not take it before the process ends: the rest is given up on.
      written_to_ = queued_to_;
      dropped_.reset();
    }
    written_.notify_all();
  }
}

bool OutputLines::write_out(const char* bytes, std::size_t size) {
  while (size > 0) {
    pollfd ready{fd_, POLLOUT, 0};
    const int events = ::poll(&ready, 1, k_poll_ms);
    if (events < 0 && errno != EINTR) return false;
    if (events <= 0) {
      const std::lock_guard lock(mutex_);
      if (ending_ && std::chrono::steady_clock::now() >= give_up_at_) return false;
      continue;
    }
    if ((ready.revents & POLLNVAL) != 0) return false;
    // With room for it, a pipe takes a write of this size at once: the thread never waits
    // inside write, only in poll, where it sees the end of the process coming.
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // the stream is gone (a closed pipe, a bad descriptor)
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace adapter
