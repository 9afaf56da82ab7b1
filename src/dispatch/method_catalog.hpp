#pragma once

#include "base/json.hpp"

namespace adapter {

// The service's description of itself, built afresh on every call; "warmed_up" is the flag as
// one atomic load saw it.
JsonValue build_method_catalog();

}  // namespace adapter
