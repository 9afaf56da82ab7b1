#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <span>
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

// Of an open-files limit, the descriptors kept for the files that handlers open: connections
// are refused before they would take these.
std::uint64_t descriptor_reserve(std::uint64_t open_files_limit);

// Why serve returned: a stop signal, or a failure of the listener.
struct ServeEnd {
  int stop_signal = 0;  // SIGTERM or SIGINT; 0 after a failure
  std::string failure;
};

// Binds `address` (the text as configured), writes the start line and accepts, handing each connection to
// the next of `loops` in turn, where it stays. Returns when binding or accepting fails, or
// when SIGTERM or SIGINT arrives (accepting has stopped then). The loops must outlive their
// connections.
asio::awaitable<ServeEnd> serve(std::string address,
                                std::span<const std::unique_ptr<EventLoop>> loops);

}  // namespace adapter
