#pragma once

#include <functional>

#include "base/worker_pool.hpp"
#include "dispatch/service_state.hpp"
#include "transport/answer.hpp"

namespace adapter {

// The collaborators a connection is handed, made of the dispatch pipeline: transport gets
// encoded answers and HTTP answers of its own types and never sees an envelope. Blocking work
// goes to `run_blocking` with its weight; `service` must outlive every connection.
ConnectionServices connection_services(
    const ServiceState& service,
    std::function<void(std::function<void()> task, TaskWeight weight)> run_blocking);

}  // namespace adapter
