/*
 * Checks read_settings against a map that plays the environment, in two parts: the numeric
 * variables, and the texts of the address and roots. Each case replaces the whole map before
 * reading, so nothing set by an earlier case carries over. The defaults read from an empty map are
 * kept and compared again after each unacceptable value.
 */
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/worker_pool.hpp"
#include "files/walk_root.hpp"
#include "warmup/registry.hpp"

namespace adapter {
namespace {

std::map<std::string, std::string> g_variables;

// Returns nullptr for a missing name, as getenv does, which keeps unset apart from set but empty.
// The text belongs to the map and is gone once the map is replaced.
const char* lookup(const char* name) {
  const auto found = g_variables.find(name);
  return found == g_variables.end() ? nullptr : found->second.c_str();
}

TEST(ReadSettings, TakesPositiveNumbersAndKeepsDefaultsOtherwise) {
  g_variables = {};
  const ServiceSettings defaults = read_settings(lookup);
  EXPECT_EQ(defaults.event_loops, available_processors());
  EXPECT_EQ(defaults.loop_fill, 8u);
  EXPECT_EQ(defaults.line_timeout, std::chrono::minutes(5));
  EXPECT_EQ(defaults.write_timeout, std::chrono::minutes(5));
  EXPECT_EQ(defaults.answer_window, std::size_t{4} << 20);
  // The header writes this default and the next as plain numbers; these checks tie them to the
  // constants of the walk and the registry, so changing one side alone fails here.
  EXPECT_EQ(defaults.walk_entries, k_default_walk_bound);
  EXPECT_EQ(defaults.registry_bytes, k_default_registry_bytes);

  // The two timeouts differ so that reading one into the other's field would show. The window is
  // exactly the smallest accepted, 64 KiB.
  g_variables = {{"VEXA_ADAPTER_LOOPS", "1"},
                 {"VEXA_ADAPTER_LOOP_FILL", "1"},
                 {"VEXA_ADAPTER_MEMORY_BUDGET", "4096"},
                 {"VEXA_ADAPTER_LINE_TIMEOUT_MS", "250"},
                 {"VEXA_ADAPTER_WRITE_TIMEOUT_MS", "300"},
                 {"VEXA_ADAPTER_ANSWER_WINDOW", "65536"},
                 {"VEXA_ADAPTER_WALK_ENTRIES", "12"},
                 {"VEXA_ADAPTER_REGISTRY_BYTES", "65536"}};
  const ServiceSettings set = read_settings(lookup);
  EXPECT_EQ(set.event_loops, 1u);
  EXPECT_EQ(set.loop_fill, 1u);
  EXPECT_EQ(set.memory_budget, 4096u);
  EXPECT_EQ(set.line_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(set.write_timeout, std::chrono::milliseconds(300));
  EXPECT_EQ(set.answer_window, 65536u);
  EXPECT_EQ(set.walk_entries, 12u);
  EXPECT_EQ(set.registry_bytes, 65536u);

  // One bad text goes to all eight variables at once, and SCOPED_TRACE names it in a failure,
  // since the comparisons alone would not tell which text was in use.
  for (const char* bad : {"", "0", "-1", "1x", " 2", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    g_variables = {{"VEXA_ADAPTER_LOOPS", bad},
                   {"VEXA_ADAPTER_LOOP_FILL", bad},
                   {"VEXA_ADAPTER_MEMORY_BUDGET", bad},
                   {"VEXA_ADAPTER_LINE_TIMEOUT_MS", bad},
                   {"VEXA_ADAPTER_WRITE_TIMEOUT_MS", bad},
                   {"VEXA_ADAPTER_ANSWER_WINDOW", bad},
                   {"VEXA_ADAPTER_WALK_ENTRIES", bad},
                   {"VEXA_ADAPTER_REGISTRY_BYTES", bad}};
    const ServiceSettings kept = read_settings(lookup);
    EXPECT_EQ(kept.event_loops, defaults.event_loops);
    EXPECT_EQ(kept.loop_fill, defaults.loop_fill);
    EXPECT_EQ(kept.memory_budget, defaults.memory_budget);
    EXPECT_EQ(kept.line_timeout, defaults.line_timeout);
    EXPECT_EQ(kept.write_timeout, defaults.write_timeout);
    EXPECT_EQ(kept.answer_window, defaults.answer_window);
    EXPECT_EQ(kept.walk_entries, defaults.walk_entries);
    EXPECT_EQ(kept.registry_bytes, defaults.registry_bytes);
  }
  g_variables = {{"VEXA_ADAPTER_ANSWER_WINDOW", "65535"}};  // below the smallest window
  EXPECT_EQ(read_settings(lookup).answer_window, defaults.answer_window);
}

TEST(ReadSettings, TakesTheAddressAndRootsAsTheyAreSet) {
  g_variables = {};
  EXPECT_EQ(read_settings(lookup).address, "127.0.0.1:8787");
  EXPECT_EQ(read_settings(lookup).roots, "");
  g_variables = {{"VEXA_ADAPTER_ADDR", " [::1]:9"}, {"VEXA_ADAPTER_ROOTS", "/a::/b/"}};
  // The leading space survives, unlike in the numbers, where it makes the value unacceptable.
  EXPECT_EQ(read_settings(lookup).address, " [::1]:9");
  // Neither the empty entry between the colons nor the trailing slash is tidied away at this
  // stage.
  EXPECT_EQ(read_settings(lookup).roots, "/a::/b/");
  // The byte 0xff cannot occur in valid UTF-8, and an address holding it gives way to the default.
  g_variables = {{"VEXA_ADAPTER_ADDR", "\xff:1"}};
  EXPECT_EQ(read_settings(lookup).address, "127.0.0.1:8787");
}

}  // namespace
}  // namespace adapter
