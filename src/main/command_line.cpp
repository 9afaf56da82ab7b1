/*
 * Turns the program's arguments into one of four modes and builds the texts that go with them.
 * read_command_line decides the mode first; help_text, version_text and misuse_text then return
 * complete strings and print nothing themselves, so the caller picks the stream and exit status.
 * Help is part fixed text and part generated from the settings table, whose explanations pass
 * through wrapped.
 */
#include "main/command_line.hpp"

#include <cstddef>
#include <string_view>

#include "main/settings.hpp"

namespace adapter {

namespace {

// Ends in its own newline, which help_text and misuse_text both rely on.
constexpr std::string_view k_usage = "Usage: vexa_adapter [--help | --version]\n";
// Settings are explained below their names, indented, in lines that fit a terminal.
constexpr std::string_view k_indent = "      ";
// Counts the indent too, so 73 characters are left for words.
constexpr std::size_t k_columns = 79;

// `text` broken at spaces into lines of at most k_columns (a longer word keeps its own line),
// each after k_indent.
std::string wrapped(std::string_view text) {
  std::string out;
  std::size_t line_length = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // The last word needs its own case: npos + 1 wraps to 0, and substr(0) would return the same
    // text forever.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The 1 is the joining space. At length 70 an 8-letter word just fits (79), while a 9-letter
    // one makes 80 and starts a new line.
    if (line_length > 0 && line_length + 1 + word.size() > k_columns) {
      out += '\n';
      line_length = 0;
    }
    if (line_length == 0) {
      out += k_indent;
      line_length = k_indent.size();
    } else {
      out += ' ';
      ++line_length;
    }
    out += word;
    line_length += word.size();
  }
  return out + '\n';
}

}  // namespace

// An option counts only when it stands alone and matches exactly, so "--help --version" is a
// misuse.
CommandLine read_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return CommandLine::serve;
  if (arguments.size() == 1 && arguments[0] == "--help") return CommandLine::help;
  if (arguments.size() == 1 && arguments[0] == "--version") return CommandLine::version;
  return CommandLine::misuse;
}

std::string help_text() {
  std::string text(k_usage);
  text +=
      "\n"
      "Serve a Java repository to coding agents, editors and scripts on one TCP port: a map of\n"
      "its classes and methods, where a name is declared, the Java files changed since the\n"
      "last warm-up, and search/replace patches applied with a backup beside the file.\n"
      "Clients send one JSON envelope per line and get one answer line each; GET /health and\n"
      "GET /methods answer plain HTTP on the same port. Without arguments the service starts,\n"
      "prints \"vexa_adapter listening on ADDRESS\" and serves until SIGTERM, SIGINT or SIGHUP.\n"
      "\n"
      "Options:\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Environment:\n"
      "  Each setting is read once, at start; a number that is absent, or is not a decimal\n"
      "  number within its range, keeps its default.\n"
      "\n";
  // A row added to the table shows up here without a change to this function.
  for (const SettingRow& row : setting_rows()) {
    text.append("  ").append(row.name).append("\n");
    std::string meaning(row.meaning);
    // The full stops are added here, so a row's meaning and form should not end with one.
    meaning.append(". Default: ")
        .append(row.default_text)
        .append("; ")
        .append(row.form)
        .append(".");
    text += wrapped(meaning);
  }
  text +=
      "\n"
      "Exit status: 0 after a stop signal; 1 when the address cannot be used (\"Error: ...\" on\n"
      "standard error); 2 for arguments other than these.\n";
  return text;
}

std::string version_text() { return std::string("vexa_adapter ") + ADAPTER_VERSION + "\n"; }

// Looks at the first argument only: a known option there means that something followed it, as in
// "--help x".
std::string misuse_text(std::span<const std::string_view> arguments) {
  std::string text = "vexa_adapter: ";
  // Indexing an empty span is undefined, so no arguments are read as an empty name.
  const std::string_view first = arguments.empty() ? std::string_view() : arguments[0];
  if (first == "--help" || first == "--version") {
    text += "'" + std::string(first) + "' takes no further arguments";
  } else {
    text += "unknown argument '" + std::string(first) + "'";
  }
  return text + "\n" + std::string(k_usage);
}

}  // namespace adapter
