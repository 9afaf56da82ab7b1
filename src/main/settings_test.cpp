/*
 * Checks how read_settings turns named variables and MachineFacts into ServiceSettings, and that
 * setting_rows describes the same variables. Apart from the last test, the tests put values in
 * g_variables, pass lookup as the source, and compare the resulting fields. That map is shared and
 * outlives a test, so each of them assigns it whole before its first read. The last test passes a
 * callback of its own that records the names asked for, and compares them with the table.
 */
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace adapter {
namespace {

// lookup receives nothing but a name, so the values it answers from have to live outside it.
std::map<std::string, std::string> g_variables;

// An absent variable gives nullptr, which is distinct from one set to some text. The pointer
// returned points into the map's own string, so g_variables must not change while a caller still
// reads it.
const char* lookup(const char* name) {
  const auto found = g_variables.find(name);
  return found == g_variables.end() ? nullptr : found->second.c_str();
}

constexpr std::uint64_t k_gib = std::uint64_t{1} << 30;
// With 8 GiB the expected default budget is a quarter, 2 GiB, and the six processors give six
// loops. Changing these facts changes the defaults expected below.
constexpr MachineFacts k_machine{
    .processors = 6, .physical_memory = 8 * k_gib, .open_files_limit = 1024};

TEST(ReadSettings, TakesPositiveNumbersAndKeepsDefaultsOtherwise) {
  g_variables = {};
  const ServiceSettings defaults = read_settings(lookup, k_machine);
  EXPECT_EQ(defaults.event_loops, 6u);
  EXPECT_EQ(defaults.loop_fill, 8u);
  EXPECT_EQ(defaults.memory_budget, 2 * k_gib);
  EXPECT_EQ(defaults.line_timeout, std::chrono::minutes(5));
  EXPECT_EQ(defaults.write_timeout, std::chrono::minutes(5));
  EXPECT_EQ(defaults.answer_window, std::size_t{4} << 20);
  EXPECT_EQ(defaults.walk_entries, 1'000'000u);
  EXPECT_EQ(defaults.registry_bytes, std::size_t{256} << 20);

  // The values differ from the defaults, so a variable that is ignored shows up. The budget of
  // 1048576 has a quarter of 262144, which leaves the window of 65536 uncut.
  g_variables = {{"VEXA_ADAPTER_LOOPS", "1"},
                 {"VEXA_ADAPTER_LOOP_FILL", "1"},
                 {"VEXA_ADAPTER_MEMORY_BUDGET", "1048576"},
                 {"VEXA_ADAPTER_LINE_TIMEOUT_MS", "250"},
                 {"VEXA_ADAPTER_WRITE_TIMEOUT_MS", "300"},
                 {"VEXA_ADAPTER_ANSWER_WINDOW", "65536"},
                 {"VEXA_ADAPTER_WALK_ENTRIES", "12"},
                 {"VEXA_ADAPTER_REGISTRY_BYTES", "65536"}};
  const ServiceSettings set = read_settings(lookup, k_machine);
  EXPECT_EQ(set.event_loops, 1u);
  EXPECT_EQ(set.loop_fill, 1u);
  EXPECT_EQ(set.memory_budget, 1048576u);
  EXPECT_EQ(set.line_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(set.write_timeout, std::chrono::milliseconds(300));
  EXPECT_EQ(set.answer_window, 65536u);
  EXPECT_EQ(set.walk_entries, 12u);
  EXPECT_EQ(set.registry_bytes, 65536u);

  // Zero, signs, a leading space, trailing letters and a number too large for 64 bits must each be
  // refused as a whole: "1x" does not count as 1. All eight numeric variables get the same bad
  // text, so a single lenient one fails under the traced value.
  for (const char* bad : {"", "0", "-1", "1x", " 2", "+3", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    g_variables = {{"VEXA_ADAPTER_LOOPS", bad},
                   {"VEXA_ADAPTER_LOOP_FILL", bad},
                   {"VEXA_ADAPTER_MEMORY_BUDGET", bad},
                   {"VEXA_ADAPTER_LINE_TIMEOUT_MS", bad},
                   {"VEXA_ADAPTER_WRITE_TIMEOUT_MS", bad},
                   {"VEXA_ADAPTER_ANSWER_WINDOW", bad},
                   {"VEXA_ADAPTER_WALK_ENTRIES", bad},
                   {"VEXA_ADAPTER_REGISTRY_BYTES", bad}};
    const ServiceSettings kept = read_settings(lookup, k_machine);
    EXPECT_EQ(kept.event_loops, defaults.event_loops);
    EXPECT_EQ(kept.loop_fill, defaults.loop_fill);
    EXPECT_EQ(kept.memory_budget, defaults.memory_budget);
    EXPECT_EQ(kept.line_timeout, defaults.line_timeout);
    EXPECT_EQ(kept.write_timeout, defaults.write_timeout);
    EXPECT_EQ(kept.answer_window, defaults.answer_window);
    EXPECT_EQ(kept.walk_entries, defaults.walk_entries);
    EXPECT_EQ(kept.registry_bytes, defaults.registry_bytes);
  }
  // Just past each range.
  g_variables = {{"VEXA_ADAPTER_LOOPS", "1025"},
                 {"VEXA_ADAPTER_ANSWER_WINDOW", "4095"},
                 {"VEXA_ADAPTER_LINE_TIMEOUT_MS", "1099511627777"}};
  // 1025 loops is one above the largest accepted count, 4095 one below the smallest window, and
  // 1099511627777 is 2^40 + 1 milliseconds. A value out of range falls back to the default and is
  // not clamped to the nearest limit.
  const ServiceSettings past = read_settings(lookup, k_machine);
  EXPECT_EQ(past.event_loops, defaults.event_loops);
  EXPECT_EQ(past.answer_window, defaults.answer_window);
  EXPECT_EQ(past.line_timeout, defaults.line_timeout);
  // The limits themselves are accepted, which together with the case above pins both boundaries
  // exactly.
  g_variables = {{"VEXA_ADAPTER_LOOPS", "1024"}, {"VEXA_ADAPTER_ANSWER_WINDOW", "4096"}};
  EXPECT_EQ(read_settings(lookup, k_machine).event_loops, 1024u);
  EXPECT_EQ(read_settings(lookup, k_machine).answer_window, 4096u);
}

TEST(ReadSettings, DefaultsFollowTheMachine) {
  struct Case {
    MachineFacts machine;
    unsigned loops;
    std::size_t budget;
  };
  // The budget is a quarter of physical memory up to 4 GiB: 2 GiB gives 512 MiB, while 64 GiB
  // would give 16 GiB and is cut to 4. Memory of 0 also gives 4 GiB, not a budget of zero. Loops
  // follow the processors up to 1024, so 4096 processors give 1024.
  const Case cases[] = {
      {{.processors = 1, .physical_memory = 2 * k_gib, .open_files_limit = 1024}, 1, k_gib / 2},
      {{.processors = 64, .physical_memory = 64 * k_gib, .open_files_limit = 1024}, 64, 4 * k_gib},
      {{.processors = 4096, .physical_memory = 0, .open_files_limit = 1024}, 1024, 4 * k_gib},
  };
  g_variables = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine.processors);
    const ServiceSettings settings = read_settings(lookup, c.machine);
    EXPECT_EQ(settings.event_loops, c.loops);
    EXPECT_EQ(settings.memory_budget, c.budget);
  }
}

TEST(ReadSettings, TheWindowInEffectIsWithinAQuarterOfTheBudgetAndNeverBelow4KiB) {
  struct Case {
    const char* window;  // as set; nullptr for the default
    const char* budget;
    std::size_t in_effect;
  };
  // The expected value is the smaller of the window and a quarter of the budget, then raised to
  // 4096 if below it. A window of 65536 in 131072 becomes 32768; a budget of 1 has a quarter of 0
  // and still yields 4096.
  const Case cases[] = {
      {nullptr, "1073741824", std::size_t{4} << 20},
      {nullptr, "8388608", std::size_t{2} << 20},  // a quarter of 8 MiB
      {"65536", "8388608", 65536},
      {"65536", "131072", 32768},
      {nullptr, "16384", 4096},
      {nullptr, "4096", 4096},  // the smallest window wins over the quarter
      {"4096", "1", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.window ? c.window : "default") << " in " << c.budget);
    // Assigning the whole map drops the window left by the previous case, so a row with nullptr
    // really runs with that variable unset.
    g_variables = {{"VEXA_ADAPTER_MEMORY_BUDGET", c.budget}};
    if (c.window != nullptr) g_variables["VEXA_ADAPTER_ANSWER_WINDOW"] = c.window;
    EXPECT_EQ(read_settings(lookup, k_machine).answer_window, c.in_effect);
  }
}

TEST(ReadSettings, TakesTheAddressAndRootsAsTheyAreSet) {
  g_variables = {};
  EXPECT_EQ(read_settings(lookup, k_machine).address, "127.0.0.1:8787");
  EXPECT_EQ(read_settings(lookup, k_machine).roots, "");
  // The leading space and the empty entry between the two colons must survive: neither text is
  // trimmed or split here.
  g_variables = {{"VEXA_ADAPTER_ADDR", " [::1]:9"}, {"VEXA_ADAPTER_ROOTS", "/a::/b/"}};
  EXPECT_EQ(read_settings(lookup, k_machine).address, " [::1]:9");
  EXPECT_EQ(read_settings(lookup, k_machine).roots, "/a::/b/");
  // The escape ends at the colon, which is no hex digit, so the address starts with the single
  // byte 0xFF. That byte cannot occur in UTF-8, and the default address is expected in its place.
  g_variables = {{"VEXA_ADAPTER_ADDR", "\xff:1"}};
  EXPECT_EQ(read_settings(lookup, k_machine).address, "127.0.0.1:8787");
}

// The table says what read_settings does: every variable it reads has a row, and a row's
// default is the value taken when the variable is unset.
TEST(SettingRows, NameEveryVariableReadAndItsDefault) {
  std::vector<std::string> asked;
  // A lambda without captures can still use a static local, so it reaches the vector through this
  // pointer. The pointer must be set before read_settings runs.
  static std::vector<std::string>* g_asked = nullptr;
  g_asked = &asked;
  (void)read_settings(
      [](const char* name) -> const char* {
        g_asked->push_back(name);
        return nullptr;
      },
      k_machine);
  std::vector<std::string> listed;
  for (const SettingRow& row : setting_rows()) listed.emplace_back(row.name);
  // Sorting makes the order of reads and rows irrelevant, but duplicates still count: a variable
  // read twice with one row would fail.
  std::sort(asked.begin(), asked.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(asked, listed);

  std::map<std::string, std::string> defaults;
  for (const SettingRow& row : setting_rows()) defaults[std::string(row.name)] = row.default_text;
  // A name without a row makes operator[] insert an empty string, so the comparison fails cleanly.
  // These texts are written out by hand, so a changed default has to be changed here as well as in
  // the first test.
  EXPECT_EQ(defaults["VEXA_ADAPTER_ADDR"], "127.0.0.1:8787");
  EXPECT_EQ(defaults["VEXA_ADAPTER_LOOP_FILL"], "8");
  EXPECT_EQ(defaults["VEXA_ADAPTER_LINE_TIMEOUT_MS"], "300000 (5 minutes)");
  EXPECT_EQ(defaults["VEXA_ADAPTER_ANSWER_WINDOW"], "4194304 (4 MiB)");
  EXPECT_EQ(defaults["VEXA_ADAPTER_REGISTRY_BYTES"], "268435456 (256 MiB)");
}

}  // namespace
}  // namespace adapter
