#include "dispatch/graph_calls_action.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "envelope/payload.hpp"

namespace adapter {

namespace {

constexpr std::uint64_t k_default_depth = 1;

}  // namespace

ResponseEnvelope handle_graph_calls(const ServiceState&, RequestEnvelope&& request) {
  const std::string* symbol = payload_text(request.payload, "symbol");
  if (symbol == nullptr) return error_response(std::move(request), errors::k_missing_symbol);
  // There is no call-graph provider: the query is echoed with an empty list, and the depth is
  // reported as received (0 included, no upper bound) so clients can tell it was understood.
  JsonValue data = JsonValue::object();
  data.set("calls", JsonValue::array());
  data.set("depth", payload_unsigned(request.payload, "depth").value_or(k_default_depth));
  data.set("provider", "vexa.graph.calls.v0");
  data.set("symbol", *symbol);
  return success_response(std::move(request), std::move(data));
}

}  // namespace adapter
