/*
 * Answers each request with the route-failed error, handing the request over to build the
 * response.
 */
#include "symbols/call_graph.hpp"

namespace adapter {

ResponseEnvelope handle_graph_calls(RequestEnvelope request) {
  return error_response(std::move(request), errors::k_route_failed);
}

}  // namespace adapter
