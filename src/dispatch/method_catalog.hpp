#pragma once

#include <string_view>

#include "base/json.hpp"
#include "dispatch/actions.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// The identifier the service reports for itself in its health and catalogue documents.
inline constexpr std::string_view k_service_name = "mirevault-vexa-adapter";

// One descriptor per action of `listing`, in the action table's order.
JsonValue method_descriptors(Listing listing = Listing::v0);
// {"requires_warmup_methods","total_methods"}, counted from the rows of `listing`.
JsonValue method_summary(Listing listing = Listing::v0);

// The service's description of itself, built afresh on every call; "warmed_up" is the flag as
// one atomic load saw it.
JsonValue build_method_catalog(const WarmedUpFlag& warmed_up);

// Answers "system.health" with the catalogue, as the bytes build_method_catalog() encodes to;
// reads no payload member and never fails.
ResponseEnvelope handle_system_health(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
