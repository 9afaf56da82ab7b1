#include "main/connection_services.hpp"

#include <utility>

#include "dispatch/discovery.hpp"
#include "dispatch/pipeline.hpp"

namespace adapter {

ConnectionServices connection_services(const ServiceState& service,
                                       std::function<void(std::function<void()>)> run_blocking) {
  ConnectionServices services;
  services.answer_line = [&service](std::string_view line,
                                    EncodedAnswer& answer) -> std::optional<AnswerWork> {
    std::optional<LineWork> work = answer_request_line(service, line, answer.text);
    if (!work) return std::nullopt;
    return AnswerWork([work = std::move(*work)] {
      EncodedLine encoded = work();
      return EncodedAnswer{std::move(encoded.text), std::move(encoded.blocks),
                           std::move(encoded.tail)};
    });
  };
  services.discovery = [&service](std::string_view target) {
    DiscoveryResponse response = discovery_response(service.warmed_up, target);
    return HttpAnswer{response.status, std::move(response.body)};
  };
  services.run_blocking = std::move(run_blocking);
  return services;
}

}  // namespace adapter
