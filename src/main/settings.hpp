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
  // VEXA_ADAPTER_LOOP_FILL: connections a loop takes before the next loop takes any. A loop
  // that sleeps between the few connections it has wakes for nearly every request, and a
  // wake-up costs about as much CPU as the request itself; a loop kept busier takes several
  // ready connections per wake-up. With one request in flight on each of 50 connections, eight
  // to a loop spent 12.7-13.2 us of CPU per answer where fifteen loops taking them in turn spent
  // 15.7-18.6 us, and answered more. The price is paid by a few heavy pipelining clients, which
  // share one loop where they would have had one each (8 connections of 16 in flight: a third
  // fewer answers, at half the CPU each); 1 gives the loops new connections in turn.
  std::size_t loop_fill = 8;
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
// VEXA_ADAPTER_LOOP_FILL, VEXA_ADAPTER_MEMORY_BUDGET (bytes), VEXA_ADAPTER_LINE_TIMEOUT_MS,
// VEXA_ADAPTER_WRITE_TIMEOUT_MS, VEXA_ADAPTER_ANSWER_WINDOW (bytes, at least 64 KiB),
// VEXA_ADAPTER_WALK_ENTRIES and VEXA_ADAPTER_REGISTRY_BYTES are positive decimal numbers; one
// that is absent or is not keeps its default.
ServiceSettings read_settings(const char* (*get)(const char* name));

}  // namespace adapter
