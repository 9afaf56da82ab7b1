#pragma once

// main: the process entry, which reads every setting once, and the listener; the only folder
// that sees both transport and dispatch, and wires one into the other.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "main/output_lines.hpp"
#include "transport/connection.hpp"

namespace adapter {

inline constexpr int k_listen_backlog = 128;

// Of an open-files limit, the descriptors kept for the files that handlers open: connections
// are refused before they would take these.
std::uint64_t descriptor_reserve(std::uint64_t open_files_limit);

// Of those kept for files, the directory descriptors that walks may keep open together beyond
// the few each has open at a time (DescriptorAllowance): a quarter, so that however many walks
// run and however deep they go, the rest is left to the files that other requests open.
std::uint64_t walk_descriptor_share(std::uint64_t open_files_limit);

// The loop for a new connection, of loops with `open` connections each: the first that has
// fewer than `fill`, or else the first of those with the fewest.
std::size_t loop_for_new_connection(std::span<const std::size_t> open, std::size_t fill);

// Why serve returned: a stop signal, or a failure of the listener.
struct ServeEnd {
  int stop_signal = 0;  // SIGTERM, SIGINT or SIGHUP; 0 after a failure
  std::string failure;
};

// Binds `address` (the text as configured), writes the start line to `output`, then
// `start_report` to `errors`, and accepts, handing each connection to one of `loops`
// (loop_for_new_connection, `loop_fill` to a loop), where it stays. Returns when binding or
// accepting fails, or when SIGTERM, SIGINT or SIGHUP arrives (accepting has stopped then). A
// shortage of descriptors or memory pauses accepting, and ends nothing; connections are capped
// below `open_files_limit` (the process's), keeping its descriptor_reserve; what that and a
// shortage are reported with goes to `errors`. The loops must outlive their connections.
asio::awaitable<ServeEnd> serve(std::string address,
                                std::span<const std::unique_ptr<EventLoop>> loops,
                                std::size_t loop_fill, std::uint64_t open_files_limit,
                                std::string_view start_report, OutputLines& output,
                                OutputLines& errors);

}  // namespace adapter
