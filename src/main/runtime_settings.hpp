#pragma once

#include <chrono>
#include <cstddef>

namespace adapter {

// How the process runs, read once at start.
struct RuntimeSettings {
  unsigned event_loops = 1;  // one per processor the process may run on
  std::size_t memory_budget = 0;
  std::chrono::milliseconds line_timeout{std::chrono::minutes(5)};
};

// Reads a setting's text through `get` (getenv's shape): VEXA_ADAPTER_LOOPS,
// VEXA_ADAPTER_MEMORY_BUDGET (bytes) and VEXA_ADAPTER_LINE_TIMEOUT_MS. Each is a positive
// decimal number; one that is absent or is not keeps its default.
RuntimeSettings runtime_settings(const char* (*get)(const char* name));

// The processors this process may run on (its affinity mask), at least 1.
unsigned available_processors();

}  // namespace adapter
