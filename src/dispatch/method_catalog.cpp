#include "dispatch/method_catalog.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "dispatch/actions.hpp"

namespace adapter {

JsonValue method_descriptors(Listing listing) {
  JsonValue::Array methods;
  for (const Action& action : actions()) {
    if (action.listing != listing) continue;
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

JsonValue method_summary(Listing listing) {
  std::uint64_t gated = 0;
  std::uint64_t total = 0;
  for (const Action& action : actions()) {
    if (action.listing != listing) continue;
    ++total;
    if (action.gate == Gate::requires_warmup) ++gated;
  }
  JsonValue summary = JsonValue::object();
  summary.set("requires_warmup_methods", gated);
  summary.set("total_methods", total);
  return summary;
}

namespace {

JsonValue catalog_document(bool warmed_up) {
  JsonValue catalog = JsonValue::object();
  catalog.set("methods", method_descriptors());
  catalog.set("protocol_version", k_protocol_version);
  catalog.set("service", k_service_name);
  catalog.set("status", "ok");
  catalog.set("summary", method_summary());
  catalog.set("warmed_up", warmed_up);
  return catalog;
}

// Everything in the catalogue but "warmed_up" comes from the constant action table, so both of
// its texts are written once, on first use; an answer copies the one the flag selects instead of
// building the tree again. Both are immutable after their thread-safe initialisation.
const std::string& encoded_catalog(bool warmed_up) {
  static const std::array<std::string, 2> texts = {to_compact_json(catalog_document(false)),
                                                   to_compact_json(catalog_document(true))};
  return texts[warmed_up ? 1 : 0];
}

}  // namespace

JsonValue build_method_catalog(const WarmedUpFlag& warmed_up) {
  return catalog_document(warmed_up.load());
}

ResponseEnvelope handle_system_health(const ServiceState& service, RequestEnvelope&& request) {
  EncodedJson catalog;
  catalog.constant = encoded_catalog(service.warmed_up.load());
  return success_response(std::move(request), std::move(catalog));
}

}  // namespace adapter
