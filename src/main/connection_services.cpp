/*
 * Binds the callbacks that a connection uses to the dispatch functions, the worker pool and the
 * error queue. Each lambda holds references, so it works on the live service.
 */
#include "main/connection_services.hpp"

#include <utility>

#include "dispatch/discovery.hpp"
#include "dispatch/pipeline.hpp"

namespace adapter {

ConnectionServices connection_services(const ServiceState& service, OutputLines& errors) {
  ConnectionServices services;
  services.answer_line = [&service](std::string_view line, std::string& ready) {
    return process_request_line(service, line, ready);
  };
  // The warmed-up flag is looked up at each request, not when the callbacks are made.
  services.discovery = [&service](std::string_view target) {
    return discovery_response(service.warmed_up, target);
  };
  services.run_blocking = [&service](std::function<void()> task, TaskWeight weight,
                                     std::vector<std::string> keys) {
    // Work without keys takes the shorter overload; otherwise the keys move into the pool with the
    // task.
    if (keys.empty()) {
      service.pool.post(std::move(task), weight);
    } else {
      service.pool.post(std::move(task), weight, std::move(keys));
    }
  };
  // A loop never waits for a reader of standard error: the line is queued, or counted.
  services.report_failure = [&errors](std::string_view line) {
    errors.add(line, OutputLines::Kind::connection_error);
  };
  return services;
}

}  // namespace adapter
