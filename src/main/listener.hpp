#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "transport/connection.hpp"

namespace adapter {

inline constexpr std::string_view k_default_address = "127.0.0.1:8787";
inline constexpr int k_listen_backlog = 128;

// The listen address text: `value` (VEXA_ADAPTER_ADDR's) verbatim when present and valid UTF-8,
// otherwise the default.
std::string listen_address(const char* value);

// The address when the whole text is a literal socket address ("a.b.c.d:port", "[v6]:port").
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits a text that is not a literal address at its last ':' for name resolution; fails with
// "invalid socket address" or "invalid port value".
Result<HostAndPort> split_host_and_port(std::string_view text);

// Binds the configured address, writes the start line and accepts until accepting fails; the
// result is that failure's text. Each connection runs detached on the socket's executor.
// `services` must outlive the io_context.
asio::awaitable<std::string> serve(const ConnectionServices& services);

}  // namespace adapter
