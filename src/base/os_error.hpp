#pragma once

#include <string>
#include <system_error>

namespace adapter {

// The one rendering of an operating-system error: the system's description, then
// " (os error N)", e.g. "Address already in use (os error 98)".
std::string os_error_text(int error_number);

// As above for system and generic errors; errors of other kinds (end of stream, a resolver
// failure) are rendered by their own description alone.
std::string os_error_text(const std::error_code& error);

}  // namespace adapter
