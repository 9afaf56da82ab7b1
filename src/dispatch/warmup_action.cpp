#include "dispatch/handlers.hpp"

namespace adapter {

ResponseEnvelope handle_system_warmup(RequestEnvelope request) {
  return error_response(std::move(request), errors::k_route_failed);
}

}  // namespace adapter
