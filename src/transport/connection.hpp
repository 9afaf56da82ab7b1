#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "envelope/response.hpp"
#include "dispatch/discovery.hpp"

namespace adapter {

inline constexpr std::size_t k_max_line_bytes = std::size_t{64} << 20;
inline constexpr std::size_t k_max_header_lines = 100;
inline constexpr std::size_t k_max_header_bytes = std::size_t{64} << 10;

// What a connection asks of the rest of the service. Both are called synchronously on the
// worker thread that serves the connection, concurrently for different connections.
struct ConnectionServices {
  std::function<ResponseEnvelope(std::string_view line)> process_request_line;
  std::function<DiscoveryResponse(std::string_view target)> discovery_response;
  // Receives each connection-error line (with its line feed); empty: standard error.
  std::function<void(std::string_view line)> report_failure;
};

// Serves one accepted connection until it ends: envelope lines answered in order, or one
// discovery GET answered in HTTP. A failure is reported on standard error as
// "connection error from {peer}: {err}". `services` must outlive the coroutine.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        const ConnectionServices& services);

// True for a line that would make an HTTP request other than a discovery GET run as an
// envelope: an HTTP/1.x request line with another method, or a Host header.
bool is_refused_http_line(std::string_view line);

// "a.b.c.d:port", or "[v6]:port".
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace adapter
