#include "dispatch/method_catalog.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "dispatch/warmed_up_flag.hpp"
#include "envelope/response.hpp"

namespace adapter {

namespace {

struct Descriptor {
  std::string_view action;
  std::string_view category;
  bool requires_warmup;
  std::string_view description;
};

// The order of this table is the order of the "methods" array; clients read it as listed.
constexpr std::array<Descriptor, 8> k_descriptors{{
    {"system.health", "system", false, "service health and capability listing"},
    {"system.warmup", "system", false, "preheat runtime and semantic index"},
    {"repo.map", "context", false, "repository skeleton map"},
    {"symbol.lookup", "context", true, "symbol resolution (LSP preferred)"},
    {"symbol.lookup.static", "context", true, "symbol resolution from static index"},
    {"symbol.resolve", "context", true, "canonical symbol resolve alias"},
    {"patch.apply", "edit", false, "apply search/replace patch"},
    {"graph.calls", "graph", true, "call graph query"},
}};

JsonValue descriptor_document(const Descriptor& descriptor) {
  JsonValue entry = JsonValue::object();
  entry.set("action", descriptor.action);
  entry.set("available", true);
  entry.set("category", descriptor.category);
  entry.set("description", descriptor.description);
  entry.set("requires_warmup", descriptor.requires_warmup);
  return entry;
}

bool requires_warmup(const JsonValue& entry) {
  const JsonValue* flag = entry.find("requires_warmup");
  return flag != nullptr && flag->is_bool() && *flag->if_bool();
}

}  // namespace

JsonValue build_method_catalog() {
  JsonValue::Array methods;
  methods.reserve(k_descriptors.size());
  for (const Descriptor& descriptor : k_descriptors) {
    methods.push_back(descriptor_document(descriptor));
  }
  // Counted from the documents themselves, so the summary cannot disagree with the entries.
  std::uint64_t gated = 0;
  for (const JsonValue& entry : methods) {
    if (requires_warmup(entry)) ++gated;
  }
  JsonValue summary = JsonValue::object();
  summary.set("requires_warmup_methods", gated);
  summary.set("total_methods", static_cast<std::uint64_t>(methods.size()));

  JsonValue catalog = JsonValue::object();
  catalog.set("methods", std::move(methods));
  catalog.set("protocol_version", k_protocol_version);
  catalog.set("service", k_service_name);
  catalog.set("status", "ok");
  catalog.set("summary", std::move(summary));
  catalog.set("warmed_up", warmed_up_flag().load());
  return catalog;
}

}  // namespace adapter
