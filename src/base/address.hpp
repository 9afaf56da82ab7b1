#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace adapter {

// The one address text that both the service and the client speak: HOST:PORT, a literal IPv4
// address, a bracketed IPv6 one or a host name.
inline constexpr std::string_view k_default_address = "127.0.0.1:8787";

// The address text: `value` (VEXA_ADAPTER_ADDR's) verbatim when present and valid UTF-8,
// otherwise the default.
std::string listen_address(const char* value);

// A literal IPv4 or IPv6 socket address, held as the socket calls take it. The service's
// listener and the client's own socket code each hand it to theirs.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;  // of the sockaddr_in or sockaddr_in6 at the start of `storage`

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address when the whole text is a literal socket address ("a.b.c.d:port", "[v6]:port").
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The port, and the address as inet_ntop writes it ("127.0.0.1", "::1").
std::uint16_t socket_port(const SocketAddress& address);
std::string socket_host_text(const SocketAddress& address);

struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits a text that is not a literal address at its last ':' for name resolution; fails with
// "invalid socket address" or "invalid port value".
Result<HostAndPort> split_host_and_port(std::string_view text);

}  // namespace adapter
