#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace adapter {

// Completion token for awaited socket and timer calls: an error comes back as a value beside
// the result, never as an exception, so a reset connection is ordinary control flow.
inline constexpr auto k_as_values = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace adapter
