#include "dispatch/method_catalog.hpp"

#include <cstdint>
#include <utility>

#include "dispatch/actions.hpp"
#include "dispatch/warmed_up_flag.hpp"

namespace adapter {

JsonValue method_descriptors() {
  JsonValue::Array methods;
  methods.reserve(actions().size());
  for (const Action& action : actions()) {
    JsonValue entry = JsonValue::object();
    entry.set("action", action.name);
    entry.set("available", true);
    entry.set("category", action.category);
    entry.set("description", action.description);
    entry.set("requires_warmup", action.gate == Gate::requires_warmup);
    methods.push_back(std::move(entry));
  }
  return methods;
}

JsonValue method_summary() {
  std::uint64_t gated = 0;
  for (const Action& action : actions()) {
    if (action.gate == Gate::requires_warmup) ++gated;
  }
  JsonValue summary = JsonValue::object();
  summary.set("requires_warmup_methods", gated);
  summary.set("total_methods", static_cast<std::uint64_t>(actions().size()));
  return summary;
}

JsonValue build_method_catalog() {
  JsonValue catalog = JsonValue::object();
  catalog.set("methods", method_descriptors());
  catalog.set("protocol_version", k_protocol_version);
  catalog.set("service", k_service_name);
  catalog.set("status", "ok");
  catalog.set("summary", method_summary());
  catalog.set("warmed_up", warmed_up_flag().load());
  return catalog;
}

ResponseEnvelope handle_system_health(RequestEnvelope request) {
  return success_response(std::move(request), build_method_catalog());
}

}  // namespace adapter
