/*
 * Runs the built binary with different arguments and compares its exit status and both output
 * streams with exact text. The rows from `setting_rows()` are the reference for the help text and
 * for the README's table, so a changed row has to show in both. The README check only reads the
 * file and does not start the binary.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/settings.hpp"
#include "support/command_runner.hpp"

namespace adapter::testing_support {
namespace {

constexpr std::string_view k_usage_line = "Usage: vexa_adapter [--help | --version]\n";

// Takes the arguments by value because it inserts the program's path in front of them. The
// deadline bounds a run that does not exit by itself.
CommandOutcome vexa_adapter(std::vector<std::string> args) {
  args.insert(args.begin(), ADAPTER_BINARY);
  return run_command(args, {.deadline = 10s});
}

// Runs of white space as one space: --help wraps its lines where a terminal needs it.
std::string flattened(std::string_view text) {
  // Leading white space is dropped and a trailing run shrinks to one space: "a\n  b " becomes "a b
  // ".
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

TEST(VexaAdapterCommandLine, HelpNamesEverySettingWithItsDefaultAndExitsZero) {
  const CommandOutcome help = vexa_adapter({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.stderr_text, "");
  ASSERT_TRUE(help.stdout_text.starts_with(k_usage_line)) << help.stdout_text;
  const std::string flat = flattened(help.stdout_text);
  for (const SettingRow& row : setting_rows()) {
    SCOPED_TRACE(row.name);
    // The newlines on both sides require the name to stand alone on its line, so a longer name
    // that contains it does not count.
    EXPECT_NE(help.stdout_text.find("\n  " + std::string(row.name) + "\n"), std::string::npos);
    // The expected sentence is flattened too, so a line break or double space in a row's text
    // cannot cause a mismatch.
    EXPECT_NE(flat.find(flattened(std::string(row.meaning) + ". Default: " + row.default_text +
                                  "; " + row.form + ".")),
              std::string::npos);
  }
  // No line wider than a terminal.
  std::istringstream lines(help.stdout_text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 92u) << line;
}

TEST(VexaAdapterCommandLine, VersionIsTheProjectVersion) {
  const CommandOutcome version = vexa_adapter({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.stdout_text, std::string("vexa_adapter ") + ADAPTER_VERSION + "\n");
  EXPECT_EQ(version.stderr_text, "");
}

TEST(VexaAdapterCommandLine, AnyOtherArgumentIsRefusedWithTheUsageLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // An unfinished `--versio` must not pass as an abbreviation, and an empty argument is still an
  // argument. A known option followed by anything else is refused under the option's own name.
  const std::vector<Case> cases = {
      {{"-h"}, "unknown argument '-h'"},
      {{"--versio"}, "unknown argument '--versio'"},
      {{"serve"}, "unknown argument 'serve'"},
      {{""}, "unknown argument ''"},
      {{"--help", "--version"}, "'--help' takes no further arguments"},
      {{"--version", "x"}, "'--version' takes no further arguments"},
      {{"127.0.0.1:8787"}, "unknown argument '127.0.0.1:8787'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandOutcome outcome = vexa_adapter(c.args);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.stdout_text, "");  // nothing served: no start line
    EXPECT_EQ(outcome.stderr_text,
              "vexa_adapter: " + c.complaint + "\n" + std::string(k_usage_line));
  }
}

// The README's table of settings is the settings table, row for row, in its order.
TEST(VexaAdapterCommandLine, ReadmeTableIsTheSettingsTable) {
  std::ifstream readme(std::string(ADAPTER_DOCS) + "/../README.md");
  ASSERT_TRUE(readme) << "no README.md";
  std::vector<std::string> table;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    // The header must match character for character; if it does not, no rows are collected and the
    // final comparison fails.
    if (line == "| Variable | Default | Meaning | Read as |") inside = true;
    if (!inside) continue;
    // The first line without a leading bar ends the table, which keeps later tables out.
    if (!line.starts_with("|")) break;
    // Only rows whose first cell opens with a backtick are settings; this passes over the header
    // and the separator row.
    if (line.starts_with("| `")) table.push_back(line);
  }
  std::vector<std::string> expected;
  for (const SettingRow& row : setting_rows()) {
    expected.push_back("| `" + std::string(row.name) + "` | " + row.default_text + " | " +
                       std::string(row.meaning) + " | " + row.form + " |");
  }
  EXPECT_EQ(table, expected);
}

}  // namespace
}  // namespace adapter::testing_support
