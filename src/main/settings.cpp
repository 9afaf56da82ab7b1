#include "main/settings.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/address.hpp"
#include "base/worker_pool.hpp"
#include "base/memory_budget.hpp"

namespace adapter {

namespace {

std::optional<std::uint64_t> positive_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ServiceSettings read_settings(const char* (*get)(const char* name)) {
  ServiceSettings settings;
  settings.address = listen_address(get("VEXA_ADAPTER_ADDR"));
  if (const char* roots = get("VEXA_ADAPTER_ROOTS")) settings.roots = roots;
  settings.event_loops = available_processors();
  settings.memory_budget = default_memory_budget();
  // More loops than this would be a typing error, not a machine.
  constexpr std::uint64_t k_most_loops = 1024;
  if (const auto loops = positive_number(get("VEXA_ADAPTER_LOOPS")); loops && *loops <= k_most_loops) {
    settings.event_loops = static_cast<unsigned>(*loops);
  }
  if (const auto fill = positive_number(get("VEXA_ADAPTER_LOOP_FILL"))) {
    settings.loop_fill = static_cast<std::size_t>(*fill);
  }
  if (const auto budget = positive_number(get("VEXA_ADAPTER_MEMORY_BUDGET"))) {
    settings.memory_budget = static_cast<std::size_t>(*budget);
  }
  constexpr std::uint64_t k_longest_timeout_ms = std::uint64_t{1} << 40;
  if (const auto timeout = positive_number(get("VEXA_ADAPTER_LINE_TIMEOUT_MS"));
      timeout && *timeout <= k_longest_timeout_ms) {
    settings.line_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*timeout));
  }
  if (const auto timeout = positive_number(get("VEXA_ADAPTER_WRITE_TIMEOUT_MS"));
      timeout && *timeout <= k_longest_timeout_ms) {
    settings.write_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*timeout));
  }
  // A smaller window would cut a map into so many pieces that writing it would be all overhead.
  constexpr std::uint64_t k_smallest_window = std::uint64_t{64} << 10;
  if (const auto window = positive_number(get("VEXA_ADAPTER_ANSWER_WINDOW"));
      window && *window >= k_smallest_window) {
    settings.answer_window = static_cast<std::size_t>(*window);
  }
  if (const auto entries = positive_number(get("VEXA_ADAPTER_WALK_ENTRIES"))) {
    settings.walk_entries = *entries;
  }
  if (const auto bytes = positive_number(get("VEXA_ADAPTER_REGISTRY_BYTES"))) {
    settings.registry_bytes = static_cast<std::size_t>(*bytes);
  }
  return settings;
}

}  // namespace adapter
