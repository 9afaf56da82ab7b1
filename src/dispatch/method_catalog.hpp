#pragma once

#include <string_view>

#include "base/json.hpp"

namespace adapter {

// The identifier the service reports for itself in its health and catalogue documents.
inline constexpr std::string_view k_service_name = "mirevault-vexa-adapter";

// The service's description of itself, built afresh on every call; "warmed_up" is the flag as
// one atomic load saw it.
JsonValue build_method_catalog();

}  // namespace adapter
