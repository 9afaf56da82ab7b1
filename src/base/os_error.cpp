#include "base/os_error.hpp"

#include <cstring>
#include <string_view>

namespace adapter {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
  // Socket errors arrive in Asio's own system category, which carries errno values all the
  // same. It is known by its name, so that base, which the client links too, needs no Asio.
  if (error.category() == std::system_category() || error.category() == std::generic_category() ||
      std::string_view(error.category().name()) == "asio.system") {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace adapter
