#include "support/tcp_counts.hpp"

// The kernel's own tcp_info: the C library's stops before the segment counts.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace adapter::testing_support {

namespace {

std::optional<std::size_t> queued(int fd, unsigned long request) {
  int bytes = 0;
  if (::ioctl(fd, request, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::optional<tcp_info> info_of(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less; the counts are the last members read here.
  if (size < offsetof(tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::optional<std::uint64_t> data_segments_sent(int fd) {
  const std::optional<tcp_info> info = info_of(fd);
  if (!info) return std::nullopt;
  return info->tcpi_data_segs_out;
}

std::optional<std::uint64_t> data_segments_received(int fd) {
  const std::optional<tcp_info> info = info_of(fd);
  if (!info) return std::nullopt;
  return info->tcpi_data_segs_in;
}

std::optional<std::size_t> unacknowledged_bytes(int fd) { return queued(fd, SIOCOUTQ); }

std::optional<std::size_t> unread_bytes(int fd) { return queued(fd, SIOCINQ); }

}  // namespace adapter::testing_support
