#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace adapter {

// What the machine gives the process, read once at start and handed to whatever sizes itself by
// it: nothing below main asks the system for these.
struct MachineFacts {
  unsigned processors = 1;             // the process may run on (its affinity mask), at least 1
  std::uint64_t physical_memory = 0;   // bytes; 0 when the system does not say
  std::uint64_t open_files_limit = 0;  // the soft limit in force, after raising it
};

// Raises the soft open-files limit to the hard one (every connection holds a descriptor, and
// the soft limit is often far below what is allowed), then reads the facts. An unlimited
// open-files limit reads as 2^20.
MachineFacts read_machine_facts();

// Every setting of the service, read from the environment once, at start, and handed down from
// there: nothing below main reads the environment or keeps a default of its own.
struct ServiceSettings {
  std::string address;  // VEXA_ADAPTER_ADDR, see listen_address
  std::string roots;    // VEXA_ADAPTER_ROOTS as set; empty: paths are not confined
  unsigned event_loops = 0;
  // VEXA_ADAPTER_LOOP_FILL: connections a loop takes before the next loop takes any. A loop
  // that sleeps between the few connections it has wakes for nearly every request, and a
  // wake-up costs about as much CPU as the request itself; a loop kept busier takes several
  // ready connections per wake-up. With one request in flight on each of 50 connections, eight
  // to a loop spent 12.7-13.2 us of CPU per answer where fifteen loops taking them in turn spent
  // 15.7-18.6 us, and answered more. The price is paid by a few heavy pipelining clients, which
  // share one loop where they would have had one each (8 connections of 16 in flight: a third
  // fewer answers, at half the CPU each); 1 gives the loops new connections in turn.
  std::size_t loop_fill = 0;
  std::size_t memory_budget = 0;
  std::chrono::milliseconds line_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  // The window in effect (answer_window_in_effect), not the text as set.
  std::size_t answer_window = 0;
  std::uint64_t walk_entries = 0;
  std::size_t registry_bytes = 0;
};

// One row of the settings table, in the words that --help and the README's table use: the
// variable, its default, what it means, and how its text is read.
struct SettingRow {
  std::string_view name;
  std::string default_text;
  std::string_view meaning;
  std::string form;
};

// Every VEXA_ADAPTER_* variable the service reads, in the order --help and the README list them.
// read_settings reads each by the same rule its row states.
std::span<const SettingRow> setting_rows();

// Reads each setting's text through `get` (getenv's shape); a number that is absent, or is not
// a decimal number within its row's range, keeps its default, some of which `machine` gives.
ServiceSettings read_settings(const char* (*get)(const char* name), const MachineFacts& machine);

// The window of a large answer that is set aside for it: `configured`, but at most a quarter of
// a memory budget of `budget` bytes, and never below the smallest window (4 KiB), which then
// wins over the quarter.
std::size_t answer_window_in_effect(std::size_t configured, std::size_t budget);

}  // namespace adapter
