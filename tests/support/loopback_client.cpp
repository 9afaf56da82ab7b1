/*
 * Talks TCP over one non-blocking socket, using poll against absolute deadlines where a blocking
 * call would hang. The constructor either connects or leaves fd_ at -1, and the other methods test
 * for that before they touch the socket. The reading methods all loop over receive_some, which
 * appends to pending_ and sets closed_ once the stream has ended. Bytes beyond the line just
 * returned stay in pending_ for the next read, so the reading calls can be mixed.
 */
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace adapter::testing_support {

namespace {

// A connect or send that cannot finish within these is a test failure, not a wait forever.
constexpr auto k_connect_deadline = 30s;
// Covers a whole send call, however many partial writes it takes.
constexpr auto k_send_deadline = 60s;

using Clock = std::chrono::steady_clock;

// Turns a deadline into a timeout for poll. A passed deadline gives 0, which makes poll check once
// and return; it must not go negative, since poll takes that as waiting forever. The upper bound
// keeps the cast within int. With 1.5 s left the result is 1500.
int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point until) {
  // The deadline is absolute, so a retry after a signal waits only for the time that is left.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(until));
    // An error or hang-up also counts as ready; the caller's next socket call then finds out which
    // it was.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

LoopbackClient::LoopbackClient(std::uint16_t port, std::string_view host) {
  std::string name(host);
  // "[::1]" becomes "::1", the form inet_pton reads. The size check keeps a lone bracket from
  // making size() - 2 wrap around.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Both pointers view the same storage, which is large enough for either family; the family that
  // parses sets the length passed to connect.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    // No name lookup is done, so a host name such as "localhost" ends here with fd_ still -1.
    return;
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  // Non-blocking, so that a handshake the kernel keeps retrying cannot hold a test for minutes.
  bool connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  // A connect in progress, or one interrupted by a signal, goes on in the kernel. Writability says
  // only that it has finished; SO_ERROR says whether it succeeded.
  if (!connected && (errno == EINPROGRESS || errno == EINTR) &&
      wait_for(fd_, POLLOUT, Clock::now() + k_connect_deadline)) {
    int error = 0;
    socklen_t error_length = sizeof error;
    connected = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
  }
  if (!connected) {
    ::close(fd_);
    // Keeps the destructor from closing the same number twice, when it may already belong to
    // another descriptor.
    fd_ = -1;
    return;
  }
  // Small request lines must leave at once, as a real client's would.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  const auto until = Clock::now() + k_send_deadline;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return; without it SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The kernel's send buffer is full, so wait until the peer has taken some of it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLOUT, until)) {
      continue;
    }
    return false;
  }
  return true;
}

void LoopbackClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  fd_ = -1;
  // Later reads fail at once, though bytes received before the reset can still be taken from
  // pending_.
  closed_ = true;
}

// Gives the port in host byte order, or 0 when there is no socket to ask.
std::uint16_t LoopbackClient::local_port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

bool LoopbackClient::receive_some(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || closed_) return false;
  char buffer[65536];
  for (;;) {
    // Reading comes before waiting, so data that has already arrived is delivered even when the
    // deadline has passed.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      closed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd_, POLLIN, until)) return false;
      continue;
    }
    // A reset is how a service that closed with unread input ends the stream.
    closed_ = true;
    return false;
  }
}

std::optional<std::string> LoopbackClient::read_line(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // Marks how much of pending_ is known to hold no line feed, so a long line is not scanned again
  // with each block. With "ab" pending it becomes 2; when "c\nd" arrives the search finds index 3,
  // "abc" is returned and "d" stays.
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    searched = pending_.size();
    if (!receive_some(until)) break;
  }
  // The stream's last line may end without a line feed.
  if (closed_ && !pending_.empty()) {
    std::string line = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
    pending_.clear();
    return line;
  }
  return std::nullopt;
}

std::string LoopbackClient::read_to_end(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (receive_some(until)) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

// What arrives during the wait is kept in pending_ and can still be read afterwards.
bool LoopbackClient::wait_for_close(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (receive_some(until)) {
  }
  return closed_;
}

}  // namespace adapter::testing_support
