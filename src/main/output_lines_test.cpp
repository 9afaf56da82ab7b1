#include "main/output_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace adapter {
namespace {

using namespace std::chrono_literals;
using Kind = OutputLines::Kind;

// A pipe of one page, as small as a pipe gets: a stream that fills at once when nobody reads.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    close_reading();
    ::close(ends_[1]);
  }
  int writing() const { return ends_[1]; }
  void close_reading() {
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
  // What the pipe holds by now, and what comes until `quiet` passes without a byte.
  std::string read_all(std::chrono::milliseconds quiet = 300ms) {
    std::string text;
    char buffer[65536];
    for (;;) {
      pollfd ready{ends_[0], POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return text;
      const ssize_t got = ::read(ends_[0], buffer, sizeof buffer);
      if (got <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

std::string error_line(int i) { return "connection error from 127.0.0.1:" + std::to_string(i) + ": reset\n"; }

// Runs `add` on a thread of its own and says whether it returned within a while: a writer that
// blocked on the stream would never return.
bool returns(const std::function<void()>& add) {
  auto done = std::async(std::launch::async, add);
  return done.wait_for(20s) == std::future_status::ready;
}

TEST(OutputLines, WritesLinesInOrder) {
  Pipe pipe;
  std::string expected;
  {
    OutputLines lines(pipe.writing(), 1 << 20);
    for (int i = 0; i < 3000; ++i) {
      const std::string line = error_line(i);
      expected += line;
      lines.add(line, i % 7 == 0 ? Kind::other : Kind::connection_error);
    }
    std::string got;
    while (got.size() < expected.size()) {
      const std::string more = pipe.read_all();
      if (more.empty()) break;
      got += more;
    }
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(lines.flush(1s));
  }
}

// Nobody reads: the queue fills, what does not fit is counted, and once the stream is read
// again the count comes where the first line was dropped.
TEST(OutputLines, CountsWhatAFullQueueDropsAndSaysSoOnceItDrains) {
  Pipe pipe;
  constexpr int k_lines = 5000;
  OutputLines lines(pipe.writing(), 16 << 10);
  ASSERT_TRUE(returns([&] {
    for (int i = 0; i < k_lines; ++i) lines.add(error_line(i), Kind::connection_error);
  }));
  // The listener's lines have room of their own.
  lines.add("too many connections\n", Kind::other);
  EXPECT_FALSE(lines.flush(200ms));
  std::string got;
  for (std::string more = pipe.read_all(); !more.empty(); more = pipe.read_all()) got += more;
  EXPECT_TRUE(lines.flush(1s));
  // The lines that were written, in order, and the one count of those that were not.
  int written = 0;
  int next = 0;
  std::uint64_t dropped = 0;
  std::size_t counts = 0;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at) + 1;
    const std::string line = got.substr(at, end - at);
    at = end;
    if (line.ends_with(" connection errors not reported\n")) {
      dropped = std::stoull(line);
      ++counts;
      continue;
    }
    if (line == "too many connections\n") {
      EXPECT_EQ(counts, 1u) << "before the count";
      continue;
    }
    while (next < k_lines && error_line(next) != line) ++next;
    ASSERT_LT(next, k_lines) << "not a line added, or out of order: " << line;
    ++next;
    ++written;
  }
  EXPECT_EQ(counts, 1u);
  EXPECT_GT(written, 100);  // what the queue and the pipe held
  EXPECT_EQ(written + dropped, static_cast<std::uint64_t>(k_lines));
}

TEST(OutputLines, CountsOtherLinesApartOnceTheirRoomIsFull) {
  Pipe pipe;
  OutputLines lines(pipe.writing(), 1024);
  const std::string other = std::string(1000, 'o') + "\n";
  ASSERT_TRUE(returns([&] {
    for (int i = 0; i < 100; ++i) lines.add(other, Kind::other);
    for (int i = 0; i < 100; ++i) lines.add(error_line(i), Kind::connection_error);
  }));
  std::string got;
  for (std::string more = pipe.read_all(); !more.empty(); more = pipe.read_all()) got += more;
  const std::size_t count = got.find(" connection errors not reported\n");
  ASSERT_NE(count, std::string::npos);
  const std::size_t count_start = got.rfind('\n', count) + 1;
  const std::size_t count_end = got.find('\n', got.find('\n', count) + 1) + 1;
  // Lines that found room once the writer had taken some come after the count.
  const std::string rest = got.substr(0, count_start) + got.substr(count_end);
  const std::size_t written = rest.size() / other.size();
  EXPECT_EQ(rest, [&] {
    std::string expected;
    for (std::size_t i = 0; i < written; ++i) expected += other;
    return expected;
  }());
  EXPECT_EQ(got.substr(count_start, count_end - count_start),
            "100 connection errors not reported\n" + std::to_string(100 - written) +
                " other lines not reported\n");
}

TEST(OutputLines, GivesUpOnAStreamThatIsNeverReadOrGone) {
  std::signal(SIGPIPE, SIG_IGN);  // as the service does
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "never read");
    Pipe pipe;
    if (gone) pipe.close_reading();
    ASSERT_TRUE(returns([&] {
      OutputLines lines(pipe.writing(), 64 << 10);
      for (int i = 0; i < 5000; ++i) lines.add(error_line(i), Kind::connection_error);
      lines.add("vexa_adapter stopping: signal 15\n", Kind::other);
      // The process ends; the lines left are given up on after a while.
    }));
  }
}

}  // namespace
}  // namespace adapter
