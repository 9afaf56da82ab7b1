#include "dispatch/method_catalog.hpp"

namespace adapter {

JsonValue build_method_catalog() { return JsonValue::object(); }

}  // namespace adapter
