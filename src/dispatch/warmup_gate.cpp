#include "dispatch/warmup_gate.hpp"

namespace adapter {

std::optional<ResponseEnvelope> require_warmup(RequestEnvelope&, std::string_view) {
  return std::nullopt;
}

}  // namespace adapter
