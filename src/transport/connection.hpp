#pragma once

// transport: connections, lines, HTTP framing and writes, on Asio; it moves the bytes the
// pipeline it is handed gives it, uses base alone and knows no envelope or action.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "transport/event_loop.hpp"

namespace adapter {

inline constexpr std::size_t k_max_line_bytes = std::size_t{64} << 20;
inline constexpr std::size_t k_max_header_lines = 100;
inline constexpr std::size_t k_max_header_bytes = std::size_t{64} << 10;

// Serves one accepted connection until it ends: envelope lines answered in order, or one
// discovery GET answered in HTTP. A failure is reported on standard error as
// "connection error from {peer}: {err}". Runs on `loop` for its whole life; `loop` and its
// services must outlive the coroutine.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        EventLoop& loop);

// True for a line that would make an HTTP request other than a discovery GET run as an
// envelope: an HTTP/1.x request line with another method, or a Host header.
bool is_refused_http_line(std::string_view line);

// "a.b.c.d:port", or "[v6]:port".
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace adapter
