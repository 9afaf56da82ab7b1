/*
 * Drives runtime_settings through a map in place of the environment, so the test decides what each
 * variable holds. The results for an empty map are taken first and serve as the reference for the
 * rejected texts at the end.
 */
#include "main/runtime_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace adapter {
namespace {

// Global because the getter is a plain function pointer, which cannot carry captured state.
std::map<std::string, std::string> g_variables;

// The pointer leads into the map's own string, so it holds only until g_variables is assigned
// again.
const char* lookup(const char* name) {
  const auto found = g_variables.find(name);
  return found == g_variables.end() ? nullptr : found->second.c_str();
}

TEST(RuntimeSettings, TakesPositiveNumbersAndKeepsDefaultsOtherwise) {
  g_variables = {};
  const RuntimeSettings defaults = runtime_settings(lookup);
  EXPECT_EQ(defaults.event_loops, available_processors());
  EXPECT_EQ(defaults.line_timeout, std::chrono::minutes(5));

  g_variables = {{"VEXA_ADAPTER_LOOPS", "1"},
                 {"VEXA_ADAPTER_MEMORY_BUDGET", "4096"},
                 {"VEXA_ADAPTER_LINE_TIMEOUT_MS", "250"}};
  const RuntimeSettings set = runtime_settings(lookup);
  EXPECT_EQ(set.event_loops, 1u);
  EXPECT_EQ(set.memory_budget, 4096u);
  EXPECT_EQ(set.line_timeout, std::chrono::milliseconds(250));

  // The last text is about 1e23, past the largest 64-bit number.
  for (const char* bad : {"", "0", "-1", "1x", " 2", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    g_variables = {{"VEXA_ADAPTER_LOOPS", bad},
                   {"VEXA_ADAPTER_MEMORY_BUDGET", bad},
                   {"VEXA_ADAPTER_LINE_TIMEOUT_MS", bad}};
    const RuntimeSettings kept = runtime_settings(lookup);
    EXPECT_EQ(kept.event_loops, defaults.event_loops);
    EXPECT_EQ(kept.memory_budget, defaults.memory_budget);
    EXPECT_EQ(kept.line_timeout, defaults.line_timeout);
  }
}

}  // namespace
}  // namespace adapter
