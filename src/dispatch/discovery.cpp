#include "dispatch/discovery.hpp"

#include <utility>

#include "base/json.hpp"
#include "dispatch/method_catalog.hpp"
#include "envelope/response.hpp"

namespace adapter {

namespace {

JsonValue health_document(bool warmed_up) {
  JsonValue health = JsonValue::object();
  health.set("protocol_version", k_protocol_version);
  health.set("service", k_service_name);
  health.set("status", "ok");
  health.set("warmed_up", warmed_up);
  return health;
}

// The catalogue's list, summary and flag; the rest would repeat the health answer. The
// extensions are listed in the same shape, apart from the eight.
JsonValue methods_document(bool warmed_up, Listing listing) {
  JsonValue methods = JsonValue::object();
  methods.set("methods", method_descriptors(listing));
  methods.set("status", "ok");
  methods.set("summary", method_summary(listing));
  methods.set("warmed_up", warmed_up);
  return methods;
}

JsonValue not_found_document() {
  JsonValue available = JsonValue::array();
  available.push_back("/health");
  available.push_back("/methods");
  JsonValue not_found = JsonValue::object();
  not_found.set("available", std::move(available));
  not_found.set("error_code", "HTTP_NOT_FOUND");
  not_found.set("message", "endpoint not found");
  not_found.set("status", "error");
  return not_found;
}

}  // namespace

HttpAnswer discovery_response(const WarmedUpFlag& warmed_up, std::string_view target) {
  // The query is dropped and nothing else: no decoding, no case folding, no trailing-slash
  // forgiveness, so "/health/" and "/%68ealth" are unknown targets.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/health") return {200, to_compact_json(health_document(warmed_up.load()))};
  if (path == "/methods") {
    return {200, to_compact_json(methods_document(warmed_up.load(), Listing::v0))};
  }
  if (path == "/extensions") {
    return {200, to_compact_json(methods_document(warmed_up.load(), Listing::extension))};
  }
  return {404, to_compact_json(not_found_document())};
}

}  // namespace adapter
