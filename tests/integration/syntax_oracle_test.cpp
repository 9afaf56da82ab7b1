// The syntax engine against the JDK compiler's own parser (tests/tools/SyntaxOracle.java, run
// as a single-file program on the compiler's tree API, parse only): over the hard cases in
// tests/data/syntax both must see the same declarations (path, line of the name, kind group,
// name) and the same call and creation sites (path, line).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_runner.hpp"
#include "syntax/java_syntax.hpp"

namespace adapter {
namespace {

using testing_support::CommandOptions;
using testing_support::CommandOutcome;
using testing_support::run_command;

// Walks the PATH entries in order and returns the first regular file named java that this user may
// execute. A symbolic link to such a file counts, because the file check follows links, and the
// error code keeps an unreadable entry from throwing. The result is empty when PATH is unset or
// nothing fits, and the test then skips.
std::string java_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path == nullptr ? "" : path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(directory) / "java";
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return "";
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// These words are one side of a text comparison, so they must be spelled as the oracle prints
// them. Whatever is neither a type, a method nor a constructor falls through to "field".
std::string group_of(JavaDeclarationKind kind) {
  if (is_type_kind(kind)) return "type";
  if (kind == JavaDeclarationKind::method || kind == JavaDeclarationKind::constructor) {
    return "method";
  }
  return "field";
}

std::vector<std::string> engine_lines(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    const JavaOutline outline = java_outline(read_whole(path));
    for (const JavaDeclaration& d : outline.declarations) {
      lines.push_back(path + "\t" + std::to_string(d.line) + "\t" + group_of(d.kind) + "\t" +
                      d.name);
    }
    for (const JavaCall& call : outline.calls) {
      lines.push_back(path + "\t" + std::to_string(call.line) + "\t" +
                      std::string(wire_name(call.kind)));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SyntaxOracle, EngineAndCompilerAgreeOnTheHardCases) {
  const std::string java = java_on_path();
  if (java.empty()) GTEST_SKIP() << "java is not installed, and the oracle is a Java program";
  const std::string data = std::string(ADAPTER_TEST_DATA) + "/syntax";
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(data, error)) {
    if (entry.path().extension() == ".java") paths.push_back(entry.path().string());
  }
  // A directory that can't be opened gives an empty loop rather than an exception, so the error is
  // checked here.
  ASSERT_FALSE(error) << error.message();
  std::sort(paths.begin(), paths.end());
  ASSERT_GE(paths.size(), 5u);

  // The single-file program runs in the unnamed module, and these compiler packages are not
  // exported to it by default.
  std::vector<std::string> argv = {java,
                                   "--add-exports",
                                   "jdk.compiler/com.sun.tools.javac.tree=ALL-UNNAMED",
                                   "--add-exports",
                                   "jdk.compiler/com.sun.tools.javac.code=ALL-UNNAMED",
                                   std::string(ADAPTER_TEST_DATA) + "/../tools/SyntaxOracle.java"};
  // The oracle gets the same path strings as engine_lines, so the first field can match.
  argv.insert(argv.end(), paths.begin(), paths.end());
  CommandOptions options;
  options.deadline = std::chrono::seconds(180);
  const CommandOutcome oracle = run_command(argv, options);
  ASSERT_EQ(oracle.exit_status, 0) << oracle.stderr_text;

  const std::vector<std::string> expected = sorted_lines(oracle.stdout_text);
  const std::vector<std::string> found = engine_lines(paths);
  // Two empty lists would agree perfectly, so a minimum size is required first.
  ASSERT_GT(expected.size(), 200u) << "the oracle saw too little to judge by";
  std::vector<std::string> missed;
  std::vector<std::string> extra;
  // Duplicates count: if the oracle prints the same line twice and the engine once, one copy lands
  // in missed. A wrong line number shows up in both lists.
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::back_inserter(missed));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::string report;
  for (const std::string& line : missed) report += "  missed: " + line + "\n";
  for (const std::string& line : extra) report += "  extra:  " + line + "\n";
  EXPECT_TRUE(missed.empty() && extra.empty()) << report;
}

}  // namespace
}  // namespace adapter
