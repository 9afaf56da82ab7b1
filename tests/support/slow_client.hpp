#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

// Shared by the tests only; nothing in the library includes this.
namespace adapter::testing_support {

using namespace std::chrono_literals;

// A client that sends its request and then reads only when asked, with a small receive buffer
// so that little of the answer waits in the kernel on its side: a client that never reads, or
// one that reads slowly.
class SlowClient {
 public:
  SlowClient(std::uint16_t port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~SlowClient() { ::close(fd_); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool is_connected() const { return connected_; }
  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // True once the first bytes of the answer have arrived (looked at, not taken).
  bool wait_for_answer_start(std::chrono::milliseconds deadline) {
    pollfd readable{fd_, POLLIN, 0};
    char byte;
    return ::poll(&readable, 1, static_cast<int>(deadline.count())) == 1 &&
           ::recv(fd_, &byte, 1, MSG_PEEK) == 1;
  }
  // Up to `bytes` of what has arrived, without waiting.
  std::string read_some(std::size_t bytes) {
    std::string taken(bytes, '\0');
    const ssize_t n = ::recv(fd_, taken.data(), bytes, MSG_DONTWAIT);
    taken.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return taken;
  }
  // Appends what has arrived to `bytes`, without waiting; false once the service has closed.
  bool take_waiting(std::string& bytes) {
    char buffer[1 << 16];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  // Everything from now to the first line end, or until the service closes, read at last.
  std::string read_rest(std::chrono::milliseconds deadline = 60s) {
    std::string bytes;
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[1 << 16];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.back() == '\n') break;
    }
    return bytes;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace adapter::testing_support
