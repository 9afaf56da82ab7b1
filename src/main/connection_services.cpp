/*
 * Connects the dispatch pipeline to the connection layer by turning the values of one into the
 * values of the other. A request line yields its answer at once or a pending step; steps and
 * answers are moved across, not interpreted. The lambdas keep a reference to the service state.
 */
#include "main/connection_services.hpp"

#include <optional>
#include <utility>

#include "dispatch/discovery.hpp"
#include "dispatch/pipeline.hpp"

namespace adapter {

namespace {

EncodedAnswer answer_of(EncodedLine&& line) {
  return EncodedAnswer{std::move(line.text), std::move(line.blocks), std::move(line.tail),
                       std::move(line.more)};
}

std::optional<PendingAnswer> pending_answer(std::optional<PendingLine>&& line) {
  if (!line) return std::nullopt;
  PendingAnswer pending;
  pending.memory = line->memory;
  pending.weight = line->weight == TaskWeight::heavy ? WorkWeight::heavy : WorkWeight::light;
  if (line->plan) {
    // A plan may return a further pending line, which is converted the same way, so a request can
    // pass through several plans before its work runs.
    pending.plan = [plan = std::move(line->plan)](std::string_view text, EncodedAnswer& ready,
                                                  bool granted) {
      return pending_answer(plan(text, ready.text, granted));
    };
  } else {
    pending.work = [work = std::move(line->work)] { return answer_of(work()); };
  }
  return pending;
}

}  // namespace

ConnectionServices connection_services(
    const ServiceState& service,
    std::function<void(std::function<void()> task, TaskWeight weight)> run_blocking) {
  ConnectionServices services;
  services.answer_line = [&service](std::string_view line, EncodedAnswer& answer) {
    return pending_answer(answer_request_line(service, line, answer.text));
  };
  services.discovery = [&service](std::string_view target) {
    DiscoveryResponse response = discovery_response(service.warmed_up, target);
    return HttpAnswer{response.status, std::move(response.body)};
  };
  // An empty function is not wrapped: the wrapper would look callable and throw
  // std::bad_function_call when used.
  if (run_blocking) {
    services.run_blocking = [run = std::move(run_blocking)](std::function<void()> task,
                                                            WorkWeight weight) {
      run(std::move(task), weight == WorkWeight::heavy ? TaskWeight::heavy : TaskWeight::light);
    };
  }
  return services;
}

}  // namespace adapter
