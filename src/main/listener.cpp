#include "main/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "base/address.hpp"
#include "base/os_error.hpp"
#include "transport/as_values.hpp"

namespace adapter {

namespace {

using asio::ip::tcp;

constexpr auto k_accept_pause = std::chrono::milliseconds(75);
// A shortage of descriptors comes in bursts; one line per burst says enough.
constexpr auto k_shortage_report_interval = std::chrono::seconds(10);

// What a failed accept means for the listener.
enum class AcceptFailure {
  lost_peer,  // that connection is gone before it was taken: take the next
  shortage,   // out of descriptors or memory for now: wait a little, keep serving
  fatal,      // the listener is broken
};

AcceptFailure accept_failure_of(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall refused it
    case EINTR:
      return AcceptFailure::lost_peer;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::shortage;
    default:
      return AcceptFailure::fatal;
  }
}

// Gives an accepted descriptor to `loop`, where its connection runs. The socket is made here,
// so that the reactor's record of it comes from this thread's heap; the connection's coroutine
// is made on the loop's thread, so that its memory comes from that thread's heap. This thread's
// heap then holds little but those records, which are kept for reuse, and memory freed after a
// burst is not pinned by them. A failure for want of memory closes this connection only.
void hand_over(EventLoop& loop, int fd, const tcp::endpoint& peer) {
  std::optional<tcp::socket> socket;
  try {
    socket.emplace(loop.context());
    std::error_code error;
    socket->assign(peer.protocol(), fd, error);
    if (error) {
      ::close(fd);
      return;
    }
  } catch (...) {
    if (!socket || !socket->is_open()) ::close(fd);
    throw;
  }
  loop.connection_handed_over();
  try {
    asio::post(loop.context(), [&loop, peer, accepted = std::move(*socket)]() mutable {
      try {
        asio::co_spawn(loop.context(), handle_connection(std::move(accepted), peer, loop),
                       [&loop](const std::exception_ptr&) noexcept { loop.connection_ended(); });
      } catch (const std::bad_alloc&) {
        loop.connection_ended();
        loop.report("accept failed: out of memory; the connection was closed\n");
      }
    });
  } catch (...) {
    loop.connection_ended();
    throw;
  }
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> listen_candidates(std::string_view text) {
  if (std::optional<SocketAddress> literal = parse_socket_address(text)) {
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), literal->data(), literal->size);
    endpoint.resize(literal->size);
    co_return std::vector<tcp::endpoint>{endpoint};
  }
  Result<HostAndPort> named = split_host_and_port(text);
  if (!named) co_return std::move(named).failure();
  // Asio resolves on its own thread, so the event loop does not stall on the name service.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(
      named->host, std::to_string(named->port), tcp::resolver::numeric_service, k_as_values);
  if (error) co_return fail(os_error_text(error));
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : results) candidates.push_back(entry.endpoint());
  co_return candidates;
}

Result<void> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // A restart must not be refused while connections of the previous run sit in TIME_WAIT;
  // a second live listener on the port is still refused.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(k_listen_backlog, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
    return fail(os_error_text(error));
  }
  return {};
}

asio::awaitable<Result<tcp::acceptor>> bind_listener(std::string_view text) {
  Result<std::vector<tcp::endpoint>> candidates = co_await listen_candidates(text);
  if (!candidates) co_return std::move(candidates).failure();
  if (candidates->empty()) co_return fail("could not resolve to any address");
  std::string last_error;
  for (const tcp::endpoint& candidate : *candidates) {
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    Result<void> opened = open_listener(acceptor, candidate);
    if (opened) co_return std::move(acceptor);
    last_error = std::move(opened).error();
  }
  co_return fail(std::move(last_error));
}

}  // namespace

std::size_t loop_for_new_connection(std::span<const std::size_t> open, std::size_t fill) {
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (open[i] < fill) return i;
    if (open[i] < open[fewest]) fewest = i;
  }
  return fewest;
}

std::uint64_t descriptor_reserve(std::uint64_t open_files_limit) {
  return std::clamp<std::uint64_t>(open_files_limit / 10, 16, 1024);
}

std::uint64_t walk_descriptor_share(std::uint64_t open_files_limit) {
  return descriptor_reserve(open_files_limit) / 4;
}

asio::awaitable<ServeEnd> serve(std::string address,
                                std::span<const std::unique_ptr<EventLoop>> loops,
                                std::size_t loop_fill, std::uint64_t open_files_limit,
                                std::string_view start_report, OutputLines& output,
                                OutputLines& errors) {
  using Kind = OutputLines::Kind;
  Result<tcp::acceptor> acceptor = co_await bind_listener(address);
  if (!acceptor) co_return ServeEnd{.failure = std::move(acceptor).error()};
  output.add("vexa_adapter listening on " + address + "\n", Kind::other);
  errors.add(std::string(start_report) + "\n", Kind::other);
  const auto executor = co_await asio::this_coro::executor;

  int stop_signal = 0;
  // Made once, up front, so that nothing about pausing is set up in the middle of a shortage.
  asio::steady_timer pause(executor);
  asio::signal_set signals(executor, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const std::error_code& error, int number) {
    if (error) return;
    stop_signal = number;
    std::error_code ignored;
    acceptor->close(ignored);
    pause.cancel();
  });

  // Descriptors are numbered lowest free first, so a new connection's number tells how many
  // are open: past the cap it is closed at once, and the client sees that instead of a hang.
  const std::uint64_t open_files = open_files_limit;
  const std::uint64_t reserve = descriptor_reserve(open_files);
  const std::uint64_t descriptor_cap = open_files > reserve ? open_files - reserve : 0;
  std::optional<std::chrono::steady_clock::time_point> last_shortage_report;
  const auto report_shortage = [&](const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (last_shortage_report && now - *last_shortage_report < k_shortage_report_interval) return;
    last_shortage_report = now;
    errors.add(line, Kind::other);
  };

  // Connections are taken with accept4 once the listener is readable, and handed to a loop as
  // descriptors: nothing of a new connection is made on this thread, whose reactor would
  // otherwise have to take every socket in first.
  std::error_code ignored;
  acceptor->non_blocking(true, ignored);
  // Made once: the counts are read afresh for every connection.
  std::vector<std::size_t> open_connections(loops.size());
  for (;;) {
    bool short_of_memory = false;
    try {
      auto [error] = co_await acceptor->async_wait(tcp::acceptor::wait_read, k_as_values);
      if (stop_signal != 0) co_return ServeEnd{.stop_signal = stop_signal, .failure = {}};
      if (error) co_return ServeEnd{.failure = os_error_text(error)};
      for (;;) {
        sockaddr_storage peer_address{};
        socklen_t length = sizeof peer_address;
        const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer_address),
                                 &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          const int failure = errno;
          if (failure == EAGAIN || failure == EWOULDBLOCK) break;
          const AcceptFailure kind = accept_failure_of(failure);
          if (kind == AcceptFailure::lost_peer) continue;
          if (kind == AcceptFailure::fatal) co_return ServeEnd{.failure = os_error_text(failure)};
          report_shortage("accept failed: " + os_error_text(failure) + "\n");
          pause.expires_after(k_accept_pause);
          co_await pause.async_wait(k_as_values);
          if (stop_signal != 0) co_return ServeEnd{.stop_signal = stop_signal, .failure = {}};
          break;
        }
        if (static_cast<std::uint64_t>(fd) >= descriptor_cap) {
          ::close(fd);
          report_shortage("too many connections: closing new ones (open-files limit " +
                          std::to_string(open_files) + ", " + std::to_string(reserve) +
                          " kept for files)\n");
          continue;
        }
        tcp::endpoint peer;
        std::memcpy(peer.data(), &peer_address, std::min<std::size_t>(length, sizeof peer_address));
        peer.resize(length);
        for (std::size_t i = 0; i < loops.size(); ++i) {
          open_connections[i] = loops[i]->connection_count();
        }
        hand_over(*loops[loop_for_new_connection(open_connections, loop_fill)], fd, peer);
      }
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
    }
    if (short_of_memory) {
      // Nothing is built for the report: memory is what is short.
      static constexpr std::string_view k_report = "accept failed: out of memory\n";
      errors.add(k_report, Kind::other);
      std::this_thread::sleep_for(k_accept_pause);
      if (stop_signal != 0) co_return ServeEnd{.stop_signal = stop_signal, .failure = {}};
    }
  }
}

}  // namespace adapter
