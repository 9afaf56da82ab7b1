#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace adapter::testing_support {

// How many TCP segments with data the socket `fd` has sent so far; nothing when the kernel
// does not say. With Nagle's algorithm off, each write of a few kilobytes is one segment, so
// this counts the writes of a connection's answers.
std::optional<std::uint64_t> data_segments_sent(int fd);

// How many TCP segments with data the socket `fd` has received so far.
std::optional<std::uint64_t> data_segments_received(int fd);

// Bytes the kernel holds for the socket `fd`: written but not yet acknowledged by the peer,
// and received but not yet read.
std::optional<std::size_t> unacknowledged_bytes(int fd);
std::optional<std::size_t> unread_bytes(int fd);

}  // namespace adapter::testing_support
