#include "envelope/request.hpp"

namespace adapter {

Result<RequestEnvelope> decode_request(std::string_view) { return fail("not decoded yet"); }
Result<JsonValue> decode_json(std::string_view) { return fail("not decoded yet"); }

}  // namespace adapter
