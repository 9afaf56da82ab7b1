#pragma once

#include <functional>

#include "dispatch/service_state.hpp"
#include "transport/answer.hpp"

namespace adapter {

// The collaborators a connection is handed, made of the dispatch pipeline: transport gets
// encoded answers and HTTP answers of its own types and never sees an envelope. Blocking work
// goes to `run_blocking`; `service` must outlive every connection.
ConnectionServices connection_services(const ServiceState& service,
                                       std::function<void(std::function<void()>)> run_blocking);

}  // namespace adapter
