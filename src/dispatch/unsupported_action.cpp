/*
 * Turns whatever request it is given into the fixed route-failure error.
 */
#include "dispatch/unsupported_action.hpp"

#include <utility>

namespace adapter {

ResponseEnvelope handle_unsupported_action(RequestEnvelope request) {
  return error_response(std::move(request), errors::k_route_failed);
}

}  // namespace adapter
