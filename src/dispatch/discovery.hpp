#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch/warmed_up_flag.hpp"

namespace adapter {

struct DiscoveryResponse {
  std::uint16_t status = 200;
  std::string body;  // compact JSON, no line break
};

// The answer to a discovery GET for `target` (the request line's second token). Cannot fail.
DiscoveryResponse discovery_response(const WarmedUpFlag& warmed_up, std::string_view target);

}  // namespace adapter
