/*
 * Turns environment variables and the machine's facts into one filled settings struct, and builds
 * a table that describes the same variables. Both uses walk one array of numeric settings, so the
 * range that is enforced is also the range that is described; the address and the roots are text
 * and are handled apart from it. A number that is refused falls back to its entry's default,
 * either fixed or computed from MachineFacts, which is why the facts have to be read first. The
 * answer window is settled after the loop, because it depends on the memory budget stored there.
 */
#include "main/settings.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/address.hpp"

namespace adapter {

namespace {

// A window too small to hold a few entries would make a large answer in countless pieces.
constexpr std::uint64_t k_smallest_window = std::uint64_t{4} << 10;
// The most memory the budget takes by default, however much the machine has.
constexpr std::uint64_t k_largest_default_budget = std::uint64_t{4} << 30;
// More loops than this would be a typing error, not a machine.
constexpr std::uint64_t k_most_loops = 1024;
// A longer timeout would overflow the loops' clocks; it is 34 years.
constexpr std::uint64_t k_longest_timeout_ms = std::uint64_t{1} << 40;
// Also reported when the limit cannot be read back. A finite limit passes through as it is, even
// above this number.
constexpr std::uint64_t k_unlimited_open_files = std::uint64_t{1} << 20;

// A numeric setting: its range, its default (a fixed number, or one the machine gives, whose
// rule `default_words` states), and where read_settings stores it.
struct NumberSetting {
  const char* name = nullptr;  // getenv takes it as it is
  std::string_view meaning = {};
  // With 1 here a text of "0" is refused and the default applies, unless an entry sets another
  // bound.
  std::uint64_t smallest = 1;
  // The maximum doubles as "no upper bound": form_of then words the range as "of at least".
  std::uint64_t largest = UINT64_MAX;
  std::uint64_t fixed_default = 0;
  // Written by hand, so it has to change together with from_machine or fixed_default.
  std::string_view default_words = {};  // after the number, or in its place with from_machine
  // Wins over fixed_default when set. Its result is not checked against smallest and largest, so
  // the function has to keep to the range itself.
  std::uint64_t (*from_machine)(const MachineFacts&) = nullptr;
  // Called without a null check, so every entry needs one.
  void (*store)(ServiceSettings&, std::uint64_t) = nullptr;
};

// The order here is the order of the rows in the table, after the two text settings.
const NumberSetting k_number_settings[] = {
    {.name = "VEXA_ADAPTER_LOOPS",
     .meaning = "event loops (threads serving connections)",
     .largest = k_most_loops,
     .default_words = "processors the process may run on",
     .from_machine = [](const MachineFacts& machine) -> std::uint64_t {
       // A mask of 2000 processors gives 1024 loops, the same ceiling that a number set by hand
       // has.
       return std::clamp<std::uint64_t>(machine.processors, 1, k_most_loops);
     },
     .store = [](ServiceSettings& s,
                 std::uint64_t v) { s.event_loops = static_cast<unsigned>(v); }},
    {.name = "VEXA_ADAPTER_LOOP_FILL",
     .meaning = "connections a loop takes before the next loop takes any; 1 gives new "
                "connections to the loops in turn",
     .fixed_default = 8,
     .store = [](ServiceSettings& s, std::uint64_t v) { s.loop_fill = v; }},
    {.name = "VEXA_ADAPTER_MEMORY_BUDGET",
     .meaning = "bytes that unfinished request lines, the decoded payloads of large requests, "
                "answers not yet taken by their clients and the file lists of walks may hold "
                "together; requests wait for it",
     .default_words = "a quarter of physical memory, at most 4 GiB",
     .from_machine = [](const MachineFacts& machine) -> std::uint64_t {
       // Zero means the size is unknown; without this case the clamp below would turn it into a
       // budget of one byte.
       if (machine.physical_memory == 0) return k_largest_default_budget;
       // 8 GiB of memory gives 2 GiB; 64 GiB would give 16 GiB and is held to 4 GiB.
       return std::clamp<std::uint64_t>(machine.physical_memory / 4, 1, k_largest_default_budget);
     },
     .store = [](ServiceSettings& s, std::uint64_t v) { s.memory_budget = v; }},
    {.name = "VEXA_ADAPTER_LINE_TIMEOUT_MS",
     .meaning = "how long an unfinished line may go without a byte",
     .largest = k_longest_timeout_ms,
     .fixed_default = 300'000,
     .default_words = "(5 minutes)",
     .store =
         [](ServiceSettings& s, std::uint64_t v) {
           // The cast keeps the value, since the entry's largest, 2^40, fits a signed 64-bit
           // number.
           s.line_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(v));
         }},
    {.name = "VEXA_ADAPTER_WRITE_TIMEOUT_MS",
     .meaning = "how long an answer may wait for its client to take a byte of it",
     .largest = k_longest_timeout_ms,
     .fixed_default = 300'000,
     .default_words = "(5 minutes)",
     .store =
         [](ServiceSettings& s, std::uint64_t v) {
           s.write_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(v));
         }},
    {.name = "VEXA_ADAPTER_ANSWER_WINDOW",
     .meaning = "bytes of a large answer made before its client takes them; the window in effect "
                "is at most a quarter of the memory budget, and never below 4096 bytes (so under "
                "a budget below 16 KiB it is more than the quarter)",
     .smallest = k_smallest_window,
     .fixed_default = std::uint64_t{4} << 20,
     .default_words = "(4 MiB)",
     .store = [](ServiceSettings& s, std::uint64_t v) { s.answer_window = v; }},
    {.name = "VEXA_ADAPTER_WALK_ENTRIES",
     .meaning = "entries a warm-up, map or lookup may visit in directories it has reached before "
                "(through links or mounts); past it the request fails",
     .fixed_default = 1'000'000,
     .store = [](ServiceSettings& s, std::uint64_t v) { s.walk_entries = v; }},
    {.name = "VEXA_ADAPTER_REGISTRY_BYTES",
     .meaning = "memory the remembered warm-ups may hold together; past it the least recently "
                "warmed-up roots are forgotten",
     .fixed_default = std::uint64_t{256} << 20,
     .default_words = "(256 MiB)",
     .store = [](ServiceSettings& s, std::uint64_t v) { s.registry_bytes = v; }},
};

// Refuses rather than clamps: 2000 for a setting that ends at 1024 gives nullopt, and the caller
// then uses the default, not 1024.
std::optional<std::uint64_t> number_within(const char* text, const NumberSetting& setting) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is not a digit, so "5m" parses as 5 and only the
  // check on `end` refuses it. Empty text, a sign, a leading space and a number beyond 64 bits are
  // refused too.
  if (error != std::errc() || end != digits.data() + digits.size() || value < setting.smallest ||
      value > setting.largest) {
    return std::nullopt;
  }
  return value;
}

// A fixed default gives "300000 (5 minutes)", or just "8" where there are no words; one from the
// machine gives its words alone.
std::string default_text_of(const NumberSetting& setting) {
  if (setting.from_machine != nullptr) return std::string(setting.default_words);
  std::string text = std::to_string(setting.fixed_default);
  if (!setting.default_words.empty()) text.append(" ").append(setting.default_words);
  return text;
}

std::string form_of(const NumberSetting& setting) {
  std::string form = "a decimal number ";
  if (setting.largest == UINT64_MAX)
    return form + "of at least " + std::to_string(setting.smallest);
  return form + "from " + std::to_string(setting.smallest) + " to " +
         std::to_string(setting.largest);
}

// Names and meanings are views of string literals and need no owner; the texts put together here
// are owned by their row.
std::vector<SettingRow> make_rows() {
  std::vector<SettingRow> rows;
  rows.push_back({.name = "VEXA_ADAPTER_ADDR",
                  .default_text = std::string(k_default_address),
                  .meaning = "the address to listen on: an IPv4 or bracketed IPv6 address and a "
                             "port, or a host name and a port",
                  .form = "text, as set; not valid UTF-8 keeps the default"});
  rows.push_back({.name = "VEXA_ADAPTER_ROOTS",
                  .default_text = "unset (paths are not confined)",
                  .meaning = "directories, separated by colons, that every path an action reads or "
                             "writes must resolve inside",
                  .form = "text, as set"});
  for (const NumberSetting& setting : k_number_settings) {
    rows.push_back({.name = setting.name,
                    .default_text = default_text_of(setting),
                    .meaning = setting.meaning,
                    .form = form_of(setting)});
  }
  return rows;
}

}  // namespace

MachineFacts read_machine_facts() {
  MachineFacts facts;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    facts.processors = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    // hardware_concurrency may return 0 when it cannot tell, hence the lower bound.
    facts.processors = std::max(std::thread::hardware_concurrency(), 1u);
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which would become a huge number once cast to unsigned;
  // physical_memory then stays 0.
  if (pages > 0 && page_size > 0) {
    facts.physical_memory =
        static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read again because the result of setrlimit is not checked: if raising failed, this reports the
  // old soft limit, which is still the one in force.
  facts.open_files_limit =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? limit.rlim_cur
          : k_unlimited_open_files;
  return facts;
}

std::span<const SettingRow> setting_rows() {
  // Built on the first call and kept for the rest of the process, so the returned span stays valid
  // and later calls share the same rows.
  static const std::vector<SettingRow> rows = make_rows();
  return rows;
}

ServiceSettings read_settings(const char* (*get)(const char* name), const MachineFacts& machine) {
  ServiceSettings settings;
  settings.address = listen_address(get("VEXA_ADAPTER_ADDR"));
  // A std::string must not be assigned from null, so an unset variable leaves `roots` empty.
  if (const char* roots = get("VEXA_ADAPTER_ROOTS")) settings.roots = roots;
  for (const NumberSetting& setting : k_number_settings) {
    // The text is parsed before the next call of `get`, so its pointer need not outlive that call.
    const std::optional<std::uint64_t> set = number_within(get(setting.name), setting);
    setting.store(settings, set                               ? *set
                            : setting.from_machine != nullptr ? setting.from_machine(machine)
                                                              : setting.fixed_default);
  }
  // Last: the budget bounds it.
  settings.answer_window = answer_window_in_effect(settings.answer_window, settings.memory_budget);
  return settings;
}

std::size_t answer_window_in_effect(std::size_t configured, std::size_t budget) {
  // The lower bound is applied last so that it wins. A budget of 8 MiB cuts a configured 4 MiB to
  // 2 MiB; one of 8 KiB cuts it to 2 KiB, which is raised to 4 KiB. std::clamp would not do, as
  // its bounds would be crossed in the second case.
  return std::max<std::size_t>(std::min(configured, budget / 4), k_smallest_window);
}

}  // namespace adapter
