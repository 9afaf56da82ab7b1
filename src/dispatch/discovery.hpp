#pragma once

#include <string_view>

#include "answer/answer.hpp"
#include "dispatch/warmed_up_flag.hpp"

namespace adapter {

// The answer to a discovery GET for `target` (the request line's second token). Cannot fail.
HttpAnswer discovery_response(const WarmedUpFlag& warmed_up, std::string_view target);

}  // namespace adapter
