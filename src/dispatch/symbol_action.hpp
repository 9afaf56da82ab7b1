#pragma once

#include <string_view>

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Answers "symbol.lookup", "symbol.lookup.static" and "symbol.resolve" once the gate has
// passed: where the payload's symbol is declared under its root. They differ only in that
// "symbol.lookup" honours the simulated language-server time-out.
ResponseEnvelope handle_symbol_action(const ServiceState& service, RequestEnvelope&& request,
                                      std::string_view action);

}  // namespace adapter
