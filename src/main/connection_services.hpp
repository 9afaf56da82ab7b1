#pragma once

#include "dispatch/service_state.hpp"
#include "main/output_lines.hpp"
#include "transport/services.hpp"

namespace adapter {

// The collaborators a connection is handed: the dispatch pipeline and the discovery documents
// bound to `service`, blocking work posted to its pool, and connection errors queued for
// `errors`. Both must outlive every connection.
ConnectionServices connection_services(const ServiceState& service, OutputLines& errors);

}  // namespace adapter
