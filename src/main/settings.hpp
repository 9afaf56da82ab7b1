#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace adapter {

// Every setting of the service, read from the environment once, at start, and handed down from
// there: nothing below main reads the environment.
struct ServiceSettings {
  std::string address;  // VEXA_ADAPTER_ADDR, see listen_address
  std::string roots;    // VEXA_ADAPTER_ROOTS as set; empty: paths are not confined
  unsigned event_loops = 1;  // one per processor the process may run on
  std::size_t memory_budget = 0;
  std::chrono::milliseconds line_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds write_timeout{std::chrono::minutes(5)};
  std::size_t answer_window = std::size_t{4} << 20;
  // VEXA_ADAPTER_WALK_ENTRIES: entries a walk may visit in directories it reached before.
  std::uint64_t walk_entries = 1'000'000;
  // VEXA_ADAPTER_REGISTRY_BYTES: memory the warm-up registry's tables may hold together.
  std::size_t registry_bytes = std::size_t{256} << 20;
};

// Reads each setting's text through `get` (getenv's shape). VEXA_ADAPTER_LOOPS,
// VEXA_ADAPTER_MEMORY_BUDGET (bytes), VEXA_ADAPTER_LINE_TIMEOUT_MS,
// VEXA_ADAPTER_WRITE_TIMEOUT_MS, VEXA_ADAPTER_ANSWER_WINDOW (bytes, at least 64 KiB),
// VEXA_ADAPTER_WALK_ENTRIES and VEXA_ADAPTER_REGISTRY_BYTES are positive decimal numbers; one
// that is absent or is not keeps its default.
ServiceSettings read_settings(const char* (*get)(const char* name));

}  // namespace adapter
