/*
 * Turns HOST:PORT texts into socket addresses and back without any name lookup. A text is first
 * tried as a literal address; one that is not can be split into host and port for a resolver. Both
 * ways cut at the last ':' and share one port check, so they agree on what a port is. Ports are
 * kept in network byte order inside a socket address and in host order outside it.
 */
#include "base/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/text.hpp"

namespace adapter {

namespace {

// Takes digits alone, so a sign or a blank is refused. Five digits at most keep the sum at 99999
// or below, which cannot overflow before the range test: "65535" passes and "65536" does not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Leading zeros make a longer port text still a number.
std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // One digit is left standing, so "000" becomes "0", while "008787" becomes "8787" and passes the
  // length limit.
  return parse_port(text);
}

}  // namespace

std::string listen_address(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return std::string(k_default_address);
  return value;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon, because an IPv6 host has colons of its own: "[::1]:8787" gives "[::1]" and
  // "8787".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint16_t> port = parse_port_digits(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  SocketAddress address;
  // Brackets alone select IPv6. Without them "::1:80" leaves the host "::1" to the IPv4 parser,
  // which refuses it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.size = sizeof v6;
    return address;
  }
  // inet_pton takes only the full dotted quad, without leading zeros.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.size = sizeof v4;
  return address;
}

std::uint16_t socket_port(const SocketAddress& address) {
  if (address.storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

std::string socket_host_text(const SocketAddress& address) {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator.
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address.storage.ss_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
  } else {
    bytes = &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr;
  }
  if (::inet_ntop(address.storage.ss_family, bytes, text, sizeof text) == nullptr) return "";
  return text;
}

// The host is passed on unchecked and may be empty: ":80" gives "" and 80.
Result<HostAndPort> split_host_and_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const std::optional<std::uint16_t> port = parse_port_digits(text.substr(colon + 1));
  if (!port) return fail("invalid port value");
  return HostAndPort{std::string(text.substr(0, colon)), *port};
}

}  // namespace adapter
