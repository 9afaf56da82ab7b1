#pragma once

#include "dispatch/service_state.hpp"
#include "transport/services.hpp"

namespace adapter {

// The collaborators a connection is handed: the dispatch pipeline and the discovery documents
// bound to `service`, and blocking work posted to its pool. `service` must outlive every
// connection.
ConnectionServices connection_services(const ServiceState& service);

}  // namespace adapter
