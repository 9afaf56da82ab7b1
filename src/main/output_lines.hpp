#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace adapter {

// Lines for one of the process's output streams (standard error, standard output), written in
// the order they come by a thread of their own. A stream that nobody reads (a pipe left full)
// then holds that thread alone, never a loop or the listener, which only copy their lines into
// a queue of fixed size. A line that finds the queue full is counted and dropped; once what was
// queued before it is written, one line says how many: "N connection errors not reported", and
// "N other lines not reported" for the rest. Connection errors, which come by the thousand,
// have `bound` bytes of the queue; other lines (the listener's, the start report) have room
// beyond it, so that a flood of the first does not crowd out the second.
//
// Thread-safe. add() never blocks on the stream and allocates nothing.
class OutputLines {
 public:
  enum class Kind { connection_error, other };

  // Room the other lines have beyond `bound`.
  static constexpr std::size_t k_other_room = std::size_t{16} << 10;
  // How long the destructor waits for a stream that does not take what is queued.
  static constexpr std::chrono::milliseconds k_exit_wait{2000};

  // Writes to `fd`, which must stay open as long as this lives.
  OutputLines(int fd, std::size_t bound);
  // Writes what is queued, waiting for the stream at most k_exit_wait, then ends the thread.
  ~OutputLines();
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // Queues `line` (with its line feed) whole, or counts it as dropped.
  void add(std::string_view line, Kind kind) noexcept;
  // Waits until everything added so far is written, or given up on (the stream is gone), or
  // until `wait` has passed; false then.
  bool flush(std::chrono::milliseconds wait);

 private:
  // Lines that were dropped since the last count line, counted there.
  struct Dropped {
    std::uint64_t connection_errors = 0;
    std::uint64_t others = 0;
    // Where the count goes: what was queued when the first of them was dropped.
    std::uint64_t at = 0;
  };

  void write_queued();
  // Writes `bytes` whole, waiting for the stream while it takes them; false when it is gone,
  // or when the process is ending and the stream has not taken them in time.
  bool write_out(const char* bytes, std::size_t size);

  const int fd_;
  const std::size_t bound_;
  const std::size_t capacity_;
  const std::unique_ptr<char[]> ring_;
  std::mutex mutex_;  // guards everything below but the thread
  std::condition_variable queued_;   // the writer waits on it for lines or the end
  std::condition_variable written_;  // flush waits on it
  // Positions in the stream of bytes queued so far: [written_to_, queued_to_) waits in ring_.
  std::uint64_t written_to_ = 0;
  std::uint64_t queued_to_ = 0;
  std::optional<Dropped> dropped_;
  bool ending_ = false;
  std::chrono::steady_clock::time_point give_up_at_{};
  std::thread writer_;
};

}  // namespace adapter
